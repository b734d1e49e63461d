#include "InstanceLock.h"
#include "InstancePeer.h"
#include "KavroTest.h"
#include "LocalSockets.h"
#include "ModalAnswer.h"
#include "ProgramStartup.h"
#include "SyncWait.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The real executable as a user starts it, on Qt's offscreen platform, with a
// home, configuration and session folder of its own.
class ProgramTest : public testing::Test {
protected:
    std::unique_ptr<QProcess> Start(const QString& program = QStringLiteral(KAVRO_PATH)) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), Home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), Home.filePath(QStringLiteral("config")));
        if (WithRuntimeFolder)
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Session.path());
        else
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("TMPDIR"), Temporary.path());
        env.remove(QStringLiteral("KAVRO_LANGUAGE_DIR"));
        // The engine's daily check goes to a port where nothing answers.
        env.insert(QStringLiteral("XDG_DATA_HOME"), Home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("KAVRO_ENGINE_RELEASES"), QStringLiteral("http://127.0.0.1:9/"));
        env.insert(QStringLiteral("KAVRO_RUNTIME_RELEASES"), QStringLiteral("http://127.0.0.1:9/"));
        env.insert(QStringLiteral("KAVRO_UPDATE_URL"),
                   QStringLiteral("http://127.0.0.1:9/update/zephupdate.php"));
        env.insert(Environment);
        for (const QString& name : Removed)
            env.remove(name);
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(CaptureErrors ? QProcess::SeparateChannels : Channels);
        if (Launcher.isEmpty())
            process->start(program, {});
        else
            process->start(Launcher.first(), Launcher.mid(1) + QStringList{program});
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // Where the lock is: in the session's runtime folder, else in the user's
    // own folder of the temporary folder.
    QString LockFolder() const {
        return WithRuntimeFolder ? Session.path()
                                 : Temporary.filePath(QStringLiteral("kavro-%1").arg(getuid()));
    }
    // Whether `process` holds the session's instance lock, as /proc/locks shows it.
    bool HoldsLock(const QProcess& process) const {
        struct stat info {};
        const QByteArray path = QFile::encodeName(
            LockFolder() + u'/' + QString::fromLatin1(InstanceLockName) + QStringLiteral(".lock"));
        if (stat(path.constData(), &info) != 0)
            return false;
        const QByteArray pid = QByteArray::number(process.processId());
        const QByteArray inode =
            ':' + QByteArray::number(static_cast<qulonglong>(info.st_ino)) + ' ';
        for (const QByteArray& line : ReadTestFile(QStringLiteral("/proc/locks")).split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 5 && fields[1] == "FLOCK" && fields[4] == pid &&
                (fields[5] + ' ').endsWith(inode))
                return true;
        }
        return false;
    }
    // Where the running copy listens for later starts: beside the lock.
    QString SocketPath() const {
        return LockFolder() + u'/' + QString::fromLatin1(InstanceLockName) +
               QStringLiteral(".socket");
    }
    bool WaitForLock(const QProcess& process) const {
        return WaitUntil(
                   [&] { return HoldsLock(process) || process.state() != QProcess::Running; }) &&
               HoldsLock(process);
    }
    static int EndWith(QProcess& process, int signal) {
        ::kill(static_cast<pid_t>(process.processId()), signal);
        EXPECT_TRUE(process.waitForFinished(30000));
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -signal;
    }

    QTemporaryDir Home;
    QTemporaryDir Session;
    QTemporaryDir Temporary; // stands for the one all users share
    bool WithRuntimeFolder = true;
    QProcess::ProcessChannelMode Channels = QProcess::ForwardedErrorChannel;
    QProcessEnvironment Environment; // set for the programs started from now on
    QStringList Removed;             // unset for them
    bool CaptureErrors = false;      // else their standard error goes to the test's
    QStringList Launcher;            // a command that runs the program it is given
};

// The scripted HTTP server (testserver.py) in a network of its own: its
// default route leaves through a veth interface with a private address (its
// only peer is its twin in the same namespace), so that a program joined to
// it finds the machine identity the update check needs and asks its service,
// on 127.0.0.1 there. Running() is false where the system makes no namespace.
class TPrivateNetworkServer {
public:
    explicit TPrivateNetworkServer(const QString& root) : Root(root) {
        // sysfs is mounted again so that it shows this network's interfaces.
        const QString script = QStringLiteral(
            "PATH=$PATH:/usr/sbin:/sbin; ip link add kavro0 type veth peer name kavro1 && "
            "ip addr add 10.0.0.5/24 dev kavro0 && ip link set kavro0 up && "
            "ip link set kavro1 up && ip link set lo up && ip route add default dev kavro0 && "
            "mount -t sysfs sysfs /sys && exec python3 \"$1\" \"$2\"");
        Process.start(QStringLiteral("unshare"),
                      {QStringLiteral("-rnm"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                       QStringLiteral("sh"),
                       QStringLiteral(KAVRO_TEST_SUPPORT_DIR "/testserver.py"), root});
        if (Process.waitForReadyRead(10000))
            Port = Process.readLine().trimmed().toInt();
    }
    ~TPrivateNetworkServer() {
        Process.closeWriteChannel(); // the server ends with its input
        if (!Process.waitForFinished(10000))
            Process.kill();
        Process.waitForFinished();
    }
    TPrivateNetworkServer(const TPrivateNetworkServer&) = delete;
    TPrivateNetworkServer& operator=(const TPrivateNetworkServer&) = delete;

    bool Running() const { return Port > 0; }
    QByteArray Errors() { return Process.readAllStandardError(); }
    QString Url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(Port).arg(path);
    }
    QByteArray RequestLog() const { return ReadTestFile(Root + QStringLiteral("/requests.log")); }
    // Runs a program in the server's network (and its view of /sys).
    QStringList Launcher() const {
        return {
            QStringLiteral("nsenter"), QStringLiteral("-t"), QString::number(Process.processId()),
            QStringLiteral("-U"),      QStringLiteral("-n"), QStringLiteral("-m"),
            QStringLiteral("--")};
    }

private:
    QString Root;
    QProcess Process;
    int Port = 0;
};

TEST_F(ProgramTest, OneCopyPerSessionAndAQuietEnd) {
    auto first = Start();
    ASSERT_TRUE(WaitForLock(*first));

    auto second = Start();
    ASSERT_TRUE(second->waitForFinished(30000)) << "a second copy ends at once";
    EXPECT_EQ(QProcess::NormalExit, second->exitStatus());
    EXPECT_EQ(0, second->exitCode());
    EXPECT_EQ(QProcess::Running, first->state()) << "the first copy runs on";

    // Ending the session closes the window as the user would: settings are kept.
    EXPECT_EQ(0, EndWith(*first, SIGTERM));
    const QByteArray config =
        ReadTestFile(Home.filePath(QStringLiteral("config/Kavro/Config.ini")));
    EXPECT_TRUE(config.contains("[TfrmMain]\n")) << config.toStdString();
    EXPECT_TRUE(config.contains("\nLeft=")) << config.toStdString();
    EXPECT_TRUE(config.contains("\nYoutubeQualityExt=mp4\n")) << config.toStdString();

    // After a crash the lock is gone with the process.
    auto crashed = Start();
    ASSERT_TRUE(WaitForLock(*crashed));
    EXPECT_EQ(-SIGKILL, EndWith(*crashed, SIGKILL));
    auto next = Start();
    EXPECT_TRUE(WaitForLock(*next));
    EXPECT_EQ(0, EndWith(*next, SIGTERM));
}

// Without a runtime folder the lock goes to the temporary folder, which all
// users share: nothing another user made there first keeps Kavro from starting.
TEST_F(ProgramTest, WithoutARuntimeFolderNoOtherUserKeepsKavroFromStarting) {
    WithRuntimeFolder = false;
    // Another user's program holds a lock file of this user's name in the shared folder.
    const QByteArray shared = QFile::encodeName(Temporary.filePath(
        QStringLiteral("%1-%2.lock").arg(QString::fromLatin1(InstanceLockName)).arg(getuid())));
    const int other = open(shared.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));

    auto first = Start();
    ASSERT_TRUE(WaitForLock(*first)) << "the lock is in the user's own folder";
    auto second = Start();
    ASSERT_TRUE(second->waitForFinished(30000)) << "still one copy";
    EXPECT_EQ(0, EndWith(*first, SIGTERM));

    // Someone else made the user's folder, open to all: Kavro starts without the lock.
    const QByteArray folder = QFile::encodeName(LockFolder());
    ASSERT_TRUE(QDir(LockFolder()).removeRecursively());
    ASSERT_EQ(0, mkdir(folder.constData(), 0700));
    ASSERT_EQ(0, chmod(folder.constData(), 0777));
    QFile::remove(Home.filePath(QStringLiteral("config/Kavro/Config.ini")));
    Channels = QProcess::SeparateChannels;
    auto unlocked = Start();
    unlocked->setReadChannel(QProcess::StandardError);
    // Said after termination signals are caught, so the end below is orderly.
    QByteArray said;
    while (!said.contains("cannot lock") && unlocked->waitForReadyRead(30000))
        said += unlocked->readAllStandardError();
    ASSERT_TRUE(said.contains("cannot lock " + folder + '/')) << said.toStdString();
    EXPECT_EQ(0, EndWith(*unlocked, SIGTERM));
    EXPECT_TRUE(ReadTestFile(Home.filePath(QStringLiteral("config/Kavro/Config.ini")))
                    .contains("[TfrmMain]\n"))
        << "the window was there";
    EXPECT_EQ(QByteArrayList(), RawEntries(folder)) << "nothing placed in that folder";
    close(other);
}

TEST_F(ProgramTest, TheWindowOpensEvenWithoutItsEngine) {
    // A copy of the program without the engine library beside it.
    const QString lonely = Home.filePath(QStringLiteral("kavro"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KAVRO_PATH), lonely));
    QFile::setPermissions(lonely, QFile::permissions(lonely) | QFileDevice::ExeOwner);
    auto program = Start(lonely);
    ASSERT_TRUE(WaitForLock(*program));
    EXPECT_EQ(QProcess::Running, program->state());
    EXPECT_EQ(0, EndWith(*program, SIGTERM)) << "the engine message is closed with the window";
}

// The update service and the engine's release site both stall half-way
// through an answer. SIGTERM closes the window: the lock is free at once, so a
// new start works right away, and the process ends without waiting for the
// checks' time-outs.
TEST_F(ProgramTest, ClosingWhileTheUpdateChecksStallFreesTheLockAndEndsAtOnce) {
    using namespace std::chrono_literals;
    QTemporaryDir site;
    WriteTestFile(site.filePath(QStringLiteral("zephupdate.php")), QByteArray(4096, '#'));
    WriteTestFile(site.filePath(QStringLiteral("SHA2-256SUMS")), QByteArray(4096, '#'));
    TPrivateNetworkServer server(site.path());
    if (!server.Running())
        GTEST_SKIP() << "no network namespace: " << server.Errors().toStdString();
    Launcher = server.Launcher();
    Environment.insert(QStringLiteral("KAVRO_UPDATE_URL"),
                       server.Url(QStringLiteral("/stall/zephupdate.php")));
    Environment.insert(QStringLiteral("KAVRO_ENGINE_RELEASES"),
                       server.Url(QStringLiteral("/stall/")));

    auto first = Start();
    ASSERT_TRUE(WaitForLock(*first));
    ASSERT_TRUE(WaitUntil([&] {
        const QByteArray log = server.RequestLog();
        return log.contains("GET /stall/zephupdate.php") && log.contains("GET /stall/SHA2-256SUMS");
    })) << server.RequestLog().toStdString();

    const auto signalled = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return !HoldsLock(*first); }));
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s) << "the lock went with the window";
    Launcher.clear();
    Environment.clear(); // its checks go where nothing answers, as in the other tests
    auto next = Start();
    EXPECT_TRUE(WaitForLock(*next)) << "a new start right after the close runs";

    ASSERT_TRUE(first->waitForFinished(5000)) << "the stalled checks do not hold the process";
    EXPECT_EQ(QProcess::NormalExit, first->exitStatus());
    EXPECT_EQ(0, first->exitCode());
    EXPECT_EQ(0, EndWith(*next, SIGTERM));
}

// Settings that cannot be saved: a close that SIGTERM asked for has nobody to
// answer a dialog, so the program ends with the reason on standard error.
TEST_F(ProgramTest, ASignalledCloseTellsAFailedSaveOnStandardErrorInsteadOfADialog) {
    QDir().mkpath(Home.filePath(QStringLiteral("config")));
    WriteTestFile(Home.filePath(QStringLiteral("config/Kavro")), "a file, not a folder");
    CaptureErrors = true;
    auto program = Start();
    ASSERT_TRUE(WaitForLock(*program));

    ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
    ASSERT_TRUE(program->waitForFinished(10000)) << "no dialog waits for an answer";
    EXPECT_EQ(QProcess::NormalExit, program->exitStatus());
    EXPECT_EQ(0, program->exitCode());
    const QByteArray errors = program->readAllStandardError();
    const QByteArray reason =
        "Unable to write to " +
        QFile::encodeName(Home.filePath(QStringLiteral("config/Kavro/Config.ini")));
    EXPECT_EQ(1, errors.count(reason + '\n')) << errors.toStdString();
}

// A second termination signal ends the program at once, also when the first
// has not been served yet (the program is held stopped while both arrive).
TEST_F(ProgramTest, ASecondSignalEndsTheProgramAtOnce) {
    auto program = Start();
    ASSERT_TRUE(WaitForLock(*program));
    const auto pid = static_cast<pid_t>(program->processId());

    ::kill(pid, SIGSTOP);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGINT);
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(program->waitForFinished(10000));
    EXPECT_EQ(QProcess::CrashExit, program->exitStatus()) << "ended by the signal itself";
}

// A later start hands its request to the running copy over the socket beside
// the lock, also where a copy that crashed left its socket file; the running
// copy answers (the test asks as a later start does) and an orderly end
// leaves no socket behind. The window's coming up is shown by
// BringWindowToFrontTest.
TEST_F(ProgramTest, ALaterStartReachesTheRunningCopyEvenOverASocketLeftByACrash) {
    using namespace std::chrono_literals;
    for (const bool runtimeFolder : {true, false}) {
        SCOPED_TRACE(runtimeFolder ? "in the runtime folder"
                                   : "in the user's own temporary folder");
        WithRuntimeFolder = runtimeFolder;
        const QByteArray folder = QFile::encodeName(LockFolder());
        ASSERT_TRUE(QDir().mkpath(LockFolder()));
        ASSERT_EQ(0, chmod(folder.constData(), 0700));
        ASSERT_TRUE(PlantStaleSocket(QFile::encodeName(SocketPath())));

        auto first = Start();
        ASSERT_TRUE(WaitForLock(*first));
        EXPECT_TRUE(WaitUntil([&] { return AskRunningCopyToActivate(SocketPath(), 1s); }));
        auto second = Start();
        ASSERT_TRUE(second->waitForFinished(30000));
        EXPECT_EQ(QProcess::NormalExit, second->exitStatus());
        EXPECT_EQ(0, second->exitCode());
        EXPECT_EQ(QProcess::Running, first->state());

        EXPECT_EQ(0, EndWith(*first, SIGTERM));
        EXPECT_FALSE(QFileInfo::exists(SocketPath()));
    }
}

// The copy that holds the lock does not answer: a later start still ends,
// with 0, once its bound (2 s) has passed.
TEST_F(ProgramTest, ALaterStartEndsInTimeWhenTheRunningCopyDoesNotAnswer) {
    using namespace std::chrono_literals;
    // The lock held and the socket left as a copy that crashed would leave
    // them (here the lock is held by this process).
    {
        SCOPED_TRACE("a socket file nobody answers on");
        const QByteArray lock = QFile::encodeName(
            LockFolder() + u'/' + QString::fromLatin1(InstanceLockName) + QStringLiteral(".lock"));
        const int held = open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
        ASSERT_TRUE(PlantStaleSocket(QFile::encodeName(SocketPath())));
        const auto started = std::chrono::steady_clock::now();
        auto later = Start();
        ASSERT_TRUE(later->waitForFinished(30000));
        EXPECT_EQ(QProcess::NormalExit, later->exitStatus());
        EXPECT_EQ(0, later->exitCode());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        close(held);
        QFile::remove(QFile::decodeName(lock));
        QFile::remove(SocketPath());
    }
    {
        SCOPED_TRACE("a running copy that hangs");
        auto first = Start();
        ASSERT_TRUE(WaitForLock(*first));
        ASSERT_TRUE(WaitUntil([&] { return AskRunningCopyToActivate(SocketPath(), 1s); }));
        const auto pid = static_cast<pid_t>(first->processId());
        ::kill(pid, SIGSTOP);
        const auto started = std::chrono::steady_clock::now();
        auto later = Start();
        ASSERT_TRUE(later->waitForFinished(30000));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(QProcess::NormalExit, later->exitStatus());
        EXPECT_EQ(0, later->exitCode());
        EXPECT_GE(took, 2s) << "it waited for an answer";
        EXPECT_LT(took, 12s);
        // The session ends while the request still waits: the copy, once it
        // runs again, closes and does not bring its window back for it.
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
        ASSERT_TRUE(first->waitForFinished(30000));
        EXPECT_EQ(QProcess::NormalExit, first->exitStatus());
        EXPECT_EQ(0, first->exitCode());
    }
}

// Qt would abort without a window system; the user is told why, in their
// language, and the program ends with 1. A later start still only hands its
// request over and ends with 0.
TEST_F(ProgramTest, WithoutADisplayItSaysSoInTheUsersLanguage) {
    QTemporaryDir languages;
    WriteTestFile(languages.filePath(QStringLiteral("English.ini")),
                  "[LanguageString]\nNeedsGraphicalSession=No desktop here.\n");
    WriteTestFile(languages.filePath(QStringLiteral("German.ini")),
                  "[LanguageString]\nNeedsGraphicalSession=Kein Desktop.\n");
    const int unserved = FreeXDisplayNumber();
    ASSERT_GE(unserved, 0);
    struct Case {
        const char* Name;
        std::optional<QString> Display;
        int Language;
        bool LaterStart;
        QByteArray Said;
        int ExitCode;
    } const cases[] = {
        {"no display at all", {}, 1033, false, "No desktop here.\n", 1},
        {"a display nobody serves", QStringLiteral(":%1").arg(unserved), 3079, false,
         "Kein Desktop.\n", 1},
        {"a later start without a display", {}, 3079, true, "", 0},
    };
    const QStringList noDisplay = {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("DISPLAY"),
                                   QStringLiteral("WAYLAND_DISPLAY"),
                                   QStringLiteral("WAYLAND_SOCKET")};
    Environment.insert(QStringLiteral("KAVRO_LANGUAGE_DIR"), languages.path());
    CaptureErrors = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QDir().mkpath(Home.filePath(QStringLiteral("config/Kavro")));
        WriteTestFile(Home.filePath(QStringLiteral("config/Kavro/Config.ini")),
                      "[GlobalLanguage]\nLangID=" + QByteArray::number(c.Language) + '\n');
        std::unique_ptr<QProcess> first;
        if (c.LaterStart) {
            Removed.clear();
            first = Start();
            ASSERT_TRUE(WaitForLock(*first));
        }
        Removed = noDisplay;
        if (c.Display) {
            Removed.removeAll(QStringLiteral("DISPLAY"));
            Environment.insert(QStringLiteral("DISPLAY"), *c.Display);
        }

        auto program = Start();
        ASSERT_TRUE(program->waitForFinished(30000)) << "no abort, no wait";
        EXPECT_EQ(QProcess::NormalExit, program->exitStatus());
        EXPECT_EQ(c.ExitCode, program->exitCode());
        EXPECT_EQ(c.Said, program->readAllStandardError());
        EXPECT_EQ(QByteArray(), program->readAllStandardOutput());
        if (first) {
            EXPECT_EQ(0, EndWith(*first, SIGTERM));
        }
    }
}

// Runs the program with its crypto library missing, answering the refusal and
// reporting what it showed; returns only if the program went on.
void StartWithoutCryptoLibrary() {
    qputenv("KAVRO_CRYPTO_LIBRARY", "/nonexistent/libcrypto.so.3");
    const TModalAnswer answer([](QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        fprintf(stderr, "[%s] %s, %d button(s)\n", qPrintable(box->windowTitle()),
                qPrintable(box->text()), static_cast<int>(box->buttons().size()));
        box->button(QMessageBox::Ok)->click();
    });
    char name[] = "kavro";
    char* argv[] = {name, nullptr};
    RunKavro(1, argv);
    fprintf(stderr, "the program went on\n");
    std::exit(3);
}

TEST(ProgramStartDeathTest, WithoutTheCryptoLibraryOnlyItsRefusalIsShown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartWithoutCryptoLibrary(), testing::ExitedWithCode(0),
                "\\[error\\] Can't load a libeay32.dll, 1 button");
}

} // namespace
