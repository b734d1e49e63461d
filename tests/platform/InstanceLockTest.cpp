#include "InstanceLock.h"
#include "FileNameBytes.h"
#include "KavroTest.h"
#include "ScopedEnv.h"
#include "TestFiles.h"

#include <QTemporaryDir>

#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString LockName = QStringLiteral("{lock-test}");

// A session without a runtime folder, with a temporary folder of its own that
// stands for the one all users share.
class TSharedTemporary {
public:
    QByteArray Path(const QByteArray& name) const { return Folder + '/' + name; }
    // Where the lock's folder goes: "kavro-<uid>".
    QByteArray OwnFolder() const { return Path("kavro-" + QByteArray::number(getuid())); }

    QTemporaryDir Dir;
    const QByteArray Folder = QFile::encodeName(Dir.path());
    const ScopedEnv Temporary{"TMPDIR", &Folder};
    const ScopedEnv NoRuntime{"XDG_RUNTIME_DIR", nullptr};
};

mode_t ModeOf(const QByteArray& path) {
    struct stat info {};
    return lstat(path.constData(), &info) == 0 ? info.st_mode : 0;
}

} // namespace

// Another user made the lock file in the shared folder first and holds it
// (here a descriptor of this process stands for theirs).
TEST(InstanceLockTest, TheLockLivesInAFolderOfTheUsersOwn) {
    const TSharedTemporary shared;
    ASSERT_TRUE(shared.Dir.isValid());
    const QByteArray sharedLock =
        shared.Path(LockName.toUtf8() + '-' + QByteArray::number(getuid()) + ".lock");
    const int other = open(sharedLock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));

    EXPECT_EQ(TInstanceLock::Taken, CreateInstanceLock(LockName));
    EXPECT_EQ(shared.OwnFolder() + '/' + LockName.toUtf8() + ".lock",
              EncodeFileName(InstanceLockPath(LockName)));
    EXPECT_EQ(mode_t(S_IFDIR | 0700), ModeOf(shared.OwnFolder()));
    EXPECT_EQ(TInstanceLock::HeldElsewhere, CreateInstanceLock(LockName)) << "a second copy";
    ReleaseInstanceLock();
    EXPECT_EQ(TInstanceLock::Taken, CreateInstanceLock(LockName)) << "free again once released";
    ReleaseInstanceLock();
    close(other);
}

// Anyone can make "kavro-<uid>" first. What is there and is not a closed folder
// of the user's own is left as it is, and nothing is placed in it.
TEST(InstanceLockTest, AFolderThatIsNotTheUsersOwnIsNeverUsed) {
    struct Case {
        const char* Name;
        std::function<void(const TSharedTemporary&)> Plant;
    } const cases[] = {
        {"open to others",
         [](const TSharedTemporary& t) {
             mkdir(t.OwnFolder().constData(), 0700);
             chmod(t.OwnFolder().constData(), 0777);
         }},
        {"readable by the group",
         [](const TSharedTemporary& t) {
             mkdir(t.OwnFolder().constData(), 0700);
             chmod(t.OwnFolder().constData(), 0750);
         }},
        {"a link to a closed folder of the user's",
         [](const TSharedTemporary& t) {
             mkdir(t.Path("real").constData(), 0700);
             symlink(t.Path("real").constData(), t.OwnFolder().constData());
         }},
        {"a file",
         [](const TSharedTemporary& t) {
             WriteTestFile(QFile::decodeName(t.OwnFolder()), "planted");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSharedTemporary shared;
        ASSERT_TRUE(shared.Dir.isValid());
        c.Plant(shared);
        const mode_t planted = ModeOf(shared.OwnFolder());
        ASSERT_NE(0u, planted);
        EXPECT_EQ(TInstanceLock::Unavailable, CreateInstanceLock(LockName));
        EXPECT_EQ(planted, ModeOf(shared.OwnFolder()));
        // Through the link, for the link.
        EXPECT_EQ(QByteArrayList(), RawEntries(shared.OwnFolder()));
    }
}

TEST(InstanceLockTest, AnotherUsersFolderIsNeverUsed) {
    const TSharedTemporary shared;
    ASSERT_TRUE(shared.Dir.isValid());
    ASSERT_EQ(0, mkdir(shared.OwnFolder().constData(), 0700));
    if (chown(shared.OwnFolder().constData(), 65534, 65534) != 0)
        GTEST_SKIP() << "only root can give a folder to another user";
    EXPECT_EQ(TInstanceLock::Unavailable, CreateInstanceLock(LockName));
    EXPECT_EQ(QByteArrayList(), RawEntries(shared.OwnFolder()));
}
