/*
 * Tests the engine installer: signed and checksummed extractor releases, the pinned runtime,
 * rollback and cleanup, the folder lock, and the background update thread's progress, stop and
 * daily stamp. The fixture serves a temporary site folder through a local server; Publish and
 * PublishRuntime write releases into it, and tests then call UpdateExtractor and UpdateRuntime
 * directly or run TEngineUpdateThread through RunCheck. Options point the installer at a temporary
 * home and at that server, so each test starts with no engine installed. Refusals are compared by
 * error name through RefusalOf, and stray files by the full listing from Tree.
 */
#include "EngineInstaller.h"
#include "KavroError.h"
#include "KavroTest.h"
#include "ManagedEngine.h"
#include "Process.h"
#include "SigningKey.h"
#include "SyncWait.h"
#include "TestFiles.h"
#include "TestServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

class EngineInstallerTest : public testing::Test {
protected:
    // Created once and shared by every test; Options trusts the maintainers' public key, and the
    // stranger's key signs releases that must be refused.
    static void SetUpTestSuite() {
        Maintainers = new TSigningKey;
        Stranger = new TSigningKey;
    }
    static void TearDownTestSuite() {
        delete Maintainers;
        delete Stranger;
    }

    // The release folder must exist before Publish writes into it. Server paths under /tree/ map
    // to files under the site folder, so /tree/release/ is Release().
    void SetUp() override {
        QDir().mkpath(Release());
        Server = std::make_unique<TestServer>(Site.path());
        Options.EngineFolder = Home.filePath(QStringLiteral("data/kavro/engine"));
        Options.ExtractorReleases = Server->Url(QStringLiteral("/tree/release/"));
        Options.ExtractorKey = Maintainers->PublicKey();
        Options.RuntimeReleases = Server->Url(QStringLiteral("/tree/runtime/"));
    }

    QString Release(const QString& name = {}) const {
        return Site.filePath(QStringLiteral("release/") + name);
    }
    // A stand-in extractor of the given version as the maintainers publish it:
    // the program, and the signed list of checksums. `mainScript` replaces the
    // program's code.
    QByteArray Publish(const QString& version, const QStringList& extraEntries = {},
                       const QByteArray& mainScript = {}) {
        const QString main = Site.filePath(QStringLiteral("__main__.py"));
        // The default program prints the version when run with --version, which is how an
        // installed release is checked.
        WriteTestFile(main, !mainScript.isEmpty()
                                ? mainScript
                                : "import sys\nprint('" + version.toUtf8() +
                                      "' if '--version' in sys.argv else 'answer')\n");
        RunChecked(QStringList{QStringLiteral("/usr/bin/python3"), MakeZipScript(),
                               Release(QStringLiteral("yt-dlp")), QStringLiteral("--shebang"),
                               QStringLiteral("__main__.py=") + main} +
                   extraEntries);
        const QByteArray program = ReadTestFile(Release(QStringLiteral("yt-dlp")));
        SignSums("0123  yt-dlp.exe\n" + Sha256(program) + "  yt-dlp\n");
        return program;
    }
    // Writes the list and signs it with the given key, or the maintainers' key when none is given.
    void SignSums(const QByteArray& sums, const TSigningKey* key = nullptr) const {
        WriteTestFile(Release(QStringLiteral("SHA2-256SUMS")), sums);
        (key ? key : Maintainers)
            ->Sign(Release(QStringLiteral("SHA2-256SUMS")),
                   Release(QStringLiteral("SHA2-256SUMS.sig")));
    }

    // A stand-in runtime published as the runtime's makers publish it, and pinned.
    void PublishRuntime() {
        // The pin's digest covers the unpacked binary and not the zip around it.
        const QByteArray binary = "#!/bin/sh\necho 'deno 9.9.9 (stand-in)'\n";
        const QString file = Site.filePath(QStringLiteral("deno"));
        WriteTestFile(file, binary, true);
        QDir().mkpath(Site.filePath(QStringLiteral("runtime/v9.9.9")));
        RunChecked({QStringLiteral("/usr/bin/python3"), MakeZipScript(),
                    Site.filePath(QStringLiteral("runtime/v9.9.9/deno-test-target.zip")),
                    QStringLiteral("deno=") + file});
        Options.RuntimePin = {QStringLiteral("9.9.9"), QStringLiteral("test-target"),
                              Sha256(binary)};
    }

    // One run of the background check to its end, as the window starts it.
    struct TCheckRun {
        QStringList Progress; // each message with the thread's Progress() when it came
        bool InstallingSeen = false;
        int FinalProgress = -1;
    };
    TCheckRun RunCheck() {
        // Set before Start, so the progress callback never reads a null thread.
        TCheckRun run;
        TEngineUpdateThread* running = nullptr;
        TEngineInstallOptions options = Options;
        // Each message becomes "name arg1 arg2 -> progress"; an empty argument leaves a double
        // space, as in "EngineChecking yt-dlp  -> 0".
        options.Progress = [&](const QString& message) {
            run.InstallingSeen = run.InstallingSeen || running->Installing();
            run.Progress.append(message.section(MessageArgumentSeparator, 0, 0) + u' ' +
                                message.section(MessageArgumentSeparator, 1, 1) + u' ' +
                                message.section(MessageArgumentSeparator, 2, 2) +
                                QStringLiteral(" -> %1").arg(running->Progress()));
        };
        std::atomic<bool> finished{false};
        TEngineUpdateThread check(options);
        running = &check;
        check.OnFinished = [&] {
            finished.store(true);
        };
        check.Start();
        // Waits for OnFinished first, then joins, so a hung thread fails the test within the
        // minute rather than blocking it.
        EXPECT_TRUE(WaitUntil([&] { return finished.load(); }, std::chrono::seconds(60)));
        check.WaitFor();
        EXPECT_FALSE(check.Installing()) << "not once it has ended";
        run.FinalProgress = check.Progress();
        return run;
    }
    QString Stamp() const { return Options.EngineFolder + QStringLiteral("/.last-check"); }
    // Creates or truncates the stamp and backdates its modification time; CheckDue treats a stamp
    // of 0 seconds as not due and one of 25 hours as due.
    void SetStampAge(qint64 seconds) const {
        QDir().mkpath(Options.EngineFolder);
        QFile stamp(Stamp());
        ASSERT_TRUE(stamp.open(QIODevice::WriteOnly));
        stamp.setFileTime(QDateTime::currentDateTime().addSecs(-seconds),
                          QFileDevice::FileModificationTime);
    }
    // Callers include the trailing space of the request line, so that a path does not also match
    // longer paths that begin with it.
    qsizetype Requests(const char* what) const { return Server->RequestLog().count(what); }

    // Resolves the current link to its folder; an empty string means nothing of that kind is
    // installed.
    QString Current(const char* kind) const {
        return QFileInfo(Options.EngineFolder + u'/' + QString::fromLatin1(kind) +
                         QStringLiteral("/current"))
            .canonicalFilePath();
    }
    // Everything below the home folder, so that a stray file shows.
    QStringList Tree() const {
        QStringList files;
        QDirIterator it(Home.path(), QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.contains(QStringLiteral("/__pycache__")))
                files.append(path.mid(Home.path().size()));
        }
        files.sort();
        return files;
    }
    // Gives the error name, the first section of the message, or "accepted" when the update does
    // not throw.
    QString RefusalOf(TInstallOutcome (*update)(const TEngineInstallOptions&)) const {
        try {
            update(Options);
        } catch (const EKavroError& error) {
            return ErrorMessage(error).section(MessageArgumentSeparator, 0, 0);
        }
        return QStringLiteral("accepted");
    }

    static inline TSigningKey* Maintainers = nullptr;
    static inline TSigningKey* Stranger = nullptr;
    QTemporaryDir Home;
    QTemporaryDir Site;
    std::unique_ptr<TestServer> Server;
    TEngineInstallOptions Options;
};

// A first install reports Changed with the program's version, and running the installed program
// confirms it.
TEST_F(EngineInstallerTest, AVerifiedExtractorIsInstalledOnceAndKeepsOneRollback) {
    Publish(QStringLiteral("2099.01.02"));
    TInstallOutcome outcome = UpdateExtractor(Options);
    EXPECT_TRUE(outcome.Changed);
    EXPECT_EQ(QStringLiteral("2099.01.02"), outcome.Version);
    const QString first = Current("extractor");
    EXPECT_TRUE(first.endsWith(QStringLiteral("/extractor/2099.01.02")));
    EXPECT_EQ(QByteArray("2099.01.02\n"),
              RunChecked({QStringLiteral("python3"), first, QStringLiteral("--version")}));
    EXPECT_EQ(QStringLiteral("2099.01.02"),
              ManagedVersion(Options.EngineFolder, QStringLiteral("extractor")));

    // The same release again: the signed sums show it is in place; the program
    // itself is not fetched again.
    const int fetched = Server->RequestLog().count("GET /tree/release/yt-dlp ");
    // The signed sums match what is installed, so the program itself is not downloaded.
    outcome = UpdateExtractor(Options);
    EXPECT_FALSE(outcome.Changed);
    EXPECT_EQ(fetched, Server->RequestLog().count("GET /tree/release/yt-dlp "));

    // An older release is never installed over a newer one.
    Publish(QStringLiteral("2098.12.31"));
    // An older version is refused without error and leaves the link where it was.
    EXPECT_FALSE(UpdateExtractor(Options).Changed);
    EXPECT_EQ(first, Current("extractor"));

    Publish(QStringLiteral("2099.02.03"));
    EXPECT_TRUE(UpdateExtractor(Options).Changed);
    Publish(QStringLiteral("2099.03.04"));
    EXPECT_TRUE(UpdateExtractor(Options).Changed);
    EXPECT_TRUE(Current("extractor").endsWith(QStringLiteral("/2099.03.04")));
    // After two more installs, the folder holds the previous version, the current one and the
    // link, and nothing older.
    EXPECT_EQ(QStringList({QStringLiteral("2099.02.03"), QStringLiteral("2099.03.04"),
                           QStringLiteral("current")}),
              QDir(Options.EngineFolder + QStringLiteral("/extractor"))
                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name))
        << "the version before stays for a rollback, older ones and attempts go";
}

TEST_F(EngineInstallerTest, EveryTamperedReleaseIsRefusedWithoutATrace) {
    struct Case {
        const char* Name;
        std::function<void()> Tamper;
        const char* Refusal;
    } const cases[] = {
        {"sums changed after signing",
         [&] {
             const QByteArray program = Publish(QStringLiteral("2099.01.02"));
             WriteTestFile(Release(QStringLiteral("SHA2-256SUMS")),
                           Sha256(program + 'x') + "  yt-dlp\n");
         },
         "EngineSignatureRefused"},
        {"signed with another key",
         [&] {
             const QByteArray program = Publish(QStringLiteral("2099.01.02"));
             SignSums(Sha256(program) + "  yt-dlp\n", Stranger);
         },
         "EngineSignatureRefused"},
        {"no signature",
         [&] {
             Publish(QStringLiteral("2099.01.02"));
             QFile::remove(Release(QStringLiteral("SHA2-256SUMS.sig")));
         },
         "EngineDownloadFailed"},
        {"program bytes changed",
         [&] {
             QByteArray program = Publish(QStringLiteral("2099.01.02"));
             program[program.size() / 2] = static_cast<char>(program[program.size() / 2] ^ 1);
             WriteTestFile(Release(QStringLiteral("yt-dlp")), program);
         },
         "EngineDigestMismatch"},
        {"program truncated",
         [&] {
             const QByteArray program = Publish(QStringLiteral("2099.01.02"));
             WriteTestFile(Release(QStringLiteral("yt-dlp")), program.left(program.size() / 2));
         },
         "EngineDigestMismatch"},
        {"sums without the program",
         [&] {
             Publish(QStringLiteral("2099.01.02"));
             SignSums("0123  yt-dlp.exe\n");
         },
         "EngineNotInSums"},
        {"an entry that climbs out",
         [&] {
             const QString evil = Site.filePath(QStringLiteral("evil.py"));
             WriteTestFile(evil, "print('escaped')\n");
             Publish(QStringLiteral("2099.01.02"),
                     {QStringLiteral("../../../../escaped.py=") + evil});
             QFile::remove(evil);
         },
         "EngineUnpackFailed"},
        {"an oversized answer",
         [&] {
             Publish(QStringLiteral("2099.01.02"));
             // A two-megabyte sums file is refused by size before its signature matters.
             SignSums(QByteArray(2 * 1024 * 1024, '#'));
         },
         "EngineTooLarge"},
        {"a program that does not run",
         [&] {
             WriteTestFile(Release(QStringLiteral("yt-dlp")), "not an archive");
             SignSums(Sha256("not an archive") + "  yt-dlp\n");
         },
         "EngineUnpackFailed"},
    };
    // Each refusal must leave only the lock file and the empty extractor folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Tamper();
        EXPECT_EQ(QString::fromLatin1(c.Refusal), RefusalOf(&UpdateExtractor));
        EXPECT_EQ(QStringList({QStringLiteral("/data"), QStringLiteral("/data/kavro"),
                               QStringLiteral("/data/kavro/engine"),
                               QStringLiteral("/data/kavro/engine/.lock"),
                               QStringLiteral("/data/kavro/engine/extractor")}),
                  Tree());
    }
    // The entry that climbs out of the unpack folder must not have been written, even outside the
    // home.
    EXPECT_FALSE(QFileInfo::exists(Site.filePath(QStringLiteral("escaped.py"))));
}

TEST_F(EngineInstallerTest, ARefusedUpdateLeavesTheWorkingVersion) {
    Publish(QStringLiteral("2099.01.02"));
    ASSERT_TRUE(UpdateExtractor(Options).Changed);
    const QString working = Current("extractor");
    QByteArray program = Publish(QStringLiteral("2099.02.03"));
    // Cut to 100 bytes, so the digest cannot match; the installed version and its link must stay.
    WriteTestFile(Release(QStringLiteral("yt-dlp")), program.left(100));
    EXPECT_EQ(QStringLiteral("EngineDigestMismatch"), RefusalOf(&UpdateExtractor));
    EXPECT_EQ(working, Current("extractor"));
    EXPECT_EQ(QStringList({QStringLiteral("2099.01.02"), QStringLiteral("current")}),
              QDir(Options.EngineFolder + QStringLiteral("/extractor"))
                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name));
}

// An install killed half-way (or cut off with its machine) leaves its staging
// folder behind; the next one, under the same lock, removes it.
TEST_F(EngineInstallerTest, StagingFoldersOfAnInterruptedInstallGoAtTheNextOne) {
    Publish(QStringLiteral("2099.01.02"));
    ASSERT_TRUE(UpdateExtractor(Options).Changed);
    QStringList kept = Tree();
    // Creating the runtime leftover makes the runtime folder, and that folder stays after its
    // staging goes.
    kept.append(QStringLiteral("/data/kavro/engine/runtime")); // made for a leftover below
    kept.sort();
    for (const char* left :
         {"extractor/.staging-a1B2c3/SHA2-256SUMS",
          "extractor/.staging-d4E5f6/unpacked/yt_dlp/x.py", "runtime/.staging-g7H8i9/deno.zip"}) {
        const QString path = Options.EngineFolder + u'/' + QString::fromLatin1(left);
        QDir().mkpath(QFileInfo(path).path());
        WriteTestFile(path, "left by a killed install");
    }

    // Nothing new to install; the leftovers go all the same.
    EXPECT_FALSE(UpdateExtractor(Options).Changed);
    // The two extractor staging folders and the runtime staging folder are gone, while everything
    // installed before is kept.
    EXPECT_EQ(kept, Tree());
}

// The transfer's own messages speak of a video download (another quality, the
// output folder); a failed download of the engine gives a cause fitting an install.
TEST_F(EngineInstallerTest, AFailedDownloadGivesACauseFittingAnInstall) {
    // The cause a missing file should give.
    const QString notThere =
        KavroMessage(QStringLiteral("EngineHttpStatusError"), {QStringLiteral("404")});
    struct Case {
        const char* Name;
        const char* File; // the one that fails, on the extractor's release site
        std::function<void()> Break;
        QString Cause;
    } const cases[] = {
        {"no signed list", "SHA2-256SUMS",
         [&] { QFile::remove(Release(QStringLiteral("SHA2-256SUMS"))); }, notThere},
        {"no program", "yt-dlp", [&] { QFile::remove(Release(QStringLiteral("yt-dlp"))); },
         notThere},
        {"an empty signed list", "SHA2-256SUMS",
         [&] { WriteTestFile(Release(QStringLiteral("SHA2-256SUMS")), QByteArray()); },
         KavroMessage(QStringLiteral("EngineEmptyAnswer"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Publish(QStringLiteral("2099.01.02"));
        c.Break();
        try {
            UpdateExtractor(Options);
            ADD_FAILURE() << "installed";
        } catch (const EKavroError& error) {
            // The message names the URL that failed, then the cause after the cause separator.
            EXPECT_EQ(KavroMessage(QStringLiteral("EngineDownloadFailed"),
                                   {Options.ExtractorReleases + QString::fromLatin1(c.File)}) +
                          MessageCauseSeparator + c.Cause,
                      ErrorMessage(error));
        }
    }
}

TEST_F(EngineInstallerTest, AnUnwritableEngineFolderIsAClearError) {
    Publish(QStringLiteral("2099.01.02"));
    // A plain file where the data folder should be, so no engine folder can be made.
    WriteTestFile(Home.filePath(QStringLiteral("data")), "a file where the folder belongs");
    // A pin, so the runtime update has something to install.
    Options.RuntimePin = {QStringLiteral("9.9.9"), QStringLiteral("test-target"), Sha256("deno")};
    EXPECT_EQ(QStringLiteral("EngineInstallFailed"), RefusalOf(&UpdateExtractor));
    EXPECT_EQ(QStringLiteral("EngineInstallFailed"), RefusalOf(&UpdateRuntime));
}

TEST_F(EngineInstallerTest, TwoUpdatesAtOnceLeaveOneSoundInstallation) {
    Publish(QStringLiteral("2099.01.02"));
    std::atomic<int> installed{0}, failed{0};
    // Counts changed installs and failures from two threads running the same update at once; the
    // lock must serialize them into exactly one install and no failure.
    auto update = [&] {
        try {
            installed += UpdateExtractor(Options).Changed ? 1 : 0;
        } catch (...) {
            ++failed;
        }
    };
    std::thread other(update);
    update();
    other.join();
    EXPECT_EQ(1, installed.load());
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(
        QByteArray("2099.01.02\n"),
        RunChecked({QStringLiteral("python3"), Current("extractor"), QStringLiteral("--version")}));
}

TEST_F(EngineInstallerTest, TheRuntimeIsTheBinaryKavroPinsAndNothingElse) {
    // A stand-in runtime published as the runtime's makers publish it.
    const QByteArray binary = "#!/bin/sh\necho 'deno 9.9.9 (stand-in)'\n";
    const QString file = Site.filePath(QStringLiteral("deno"));
    WriteTestFile(file, binary, true);
    const QString folder = Site.filePath(QStringLiteral("runtime/v9.9.9"));
    QDir().mkpath(folder);
    const QString archive = folder + QStringLiteral("/deno-test-target.zip");
    // Replaces the archive with one holding the given name=path entries.
    auto publish = [&](const QStringList& entries) {
        QFile::remove(archive);
        RunChecked(QStringList{QStringLiteral("/usr/bin/python3"), MakeZipScript(), archive} +
                   entries);
    };
    Options.RuntimePin = {QStringLiteral("9.9.9"), QStringLiteral("test-target"), Sha256(binary)};

    // The right binary alongside an entry that climbs out: the whole archive is refused, and
    // nothing appears outside the engine folder.
    publish({QStringLiteral("deno=") + file, QStringLiteral("../../deno=") + file});
    EXPECT_EQ(QStringLiteral("EngineUnpackFailed"), RefusalOf(&UpdateRuntime));
    EXPECT_FALSE(QFileInfo::exists(Options.EngineFolder + QStringLiteral("/deno")));

    // The binary is present but the pin's digest differs, so nothing is installed.
    publish({QStringLiteral("README.md=") + file, QStringLiteral("deno=") + file});
    Options.RuntimePin.Sha256 = Sha256("other bytes");
    EXPECT_EQ(QStringLiteral("EngineDigestMismatch"), RefusalOf(&UpdateRuntime));
    EXPECT_TRUE(Current("runtime").isEmpty());

    Options.RuntimePin.Sha256 = Sha256(binary);
    const TInstallOutcome outcome = UpdateRuntime(Options);
    EXPECT_TRUE(outcome.Changed);
    // The extra README entry is not unpacked; only the binary and the verification marker are.
    EXPECT_EQ(QStringList({QString::fromLatin1(".kavro-verified"), QStringLiteral("deno")}),
              QDir(Current("runtime")).entryList(QDir::Files | QDir::Hidden, QDir::Name))
        << "only the binary is unpacked";
    EXPECT_FALSE(UpdateRuntime(Options).Changed) << "in place already";
}

TEST_F(EngineInstallerTest, AStoppedInstallEndsPromptlyAndIsNoCompletedCheck) {
    // With no stamp, a check is due.
    EXPECT_TRUE(TEngineUpdateThread::CheckDue(Options.EngineFolder)) << "never checked";
    // A release site that stops answering half-way: the install stalls until it is stopped.
    WriteTestFile(Site.filePath(QStringLiteral("SHA2-256SUMS")), QByteArray(4096, '#'));
    Options.ExtractorReleases = Server->Url(QStringLiteral("/stall/"));
    std::atomic<bool> finished{false};
    {
        TEngineUpdateThread check(Options);
        check.OnFinished = [&] {
            finished.store(true);
        };
        check.Start();
        ASSERT_TRUE(WaitUntil([&] { return Server->RequestLog().contains("GET /stall/"); }));
        // Nothing is installed, so the thread reports installing while it waits.
        EXPECT_TRUE(check.Installing()) << "nothing is installed: the engine cannot serve";
        check.Terminate();
        EXPECT_TRUE(WaitUntil([&] { return finished.load(); }, std::chrono::seconds(10)));
        EXPECT_FALSE(check.Installing());
    }
    // A stopped check leaves no stamp, so the next start checks again.
    EXPECT_TRUE(TEngineUpdateThread::CheckDue(Options.EngineFolder)) << "tried again next start";
    EXPECT_TRUE(Current("extractor").isEmpty());

    SetStampAge(0);
    EXPECT_FALSE(TEngineUpdateThread::CheckDue(Options.EngineFolder)) << "checked today";
    SetStampAge(25 * 60 * 60);
    EXPECT_TRUE(TEngineUpdateThread::CheckDue(Options.EngineFolder)) << "a day later";
}

// How many descriptors of this process name `path`.
int OpenCount(const QString& path) {
    // Counts entries of this process's descriptor folder whose link target equals the path;
    // readlink gives no terminating null, so only its returned length is compared.
    int count = 0;
    const QByteArray wanted = QFile::encodeName(path);
    for (const QString& fd :
         QDir(QStringLiteral("/proc/self/fd"))
             .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[4096];
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/self/fd/") + fd);
        const ssize_t length = readlink(link.constData(), target, sizeof target);
        count += length > 0 && QByteArray(target, length) == wanted ? 1 : 0;
    }
    return count;
}

// Closing the window stops the background check: whatever it waits for, it
// ends within a fraction of a second, and nothing is installed.
TEST_F(EngineInstallerTest, AStoppedCheckEndsWithinAFractionOfASecondWhateverItWaitsFor) {
    using namespace std::chrono_literals;
    // The lock file that another running instance would hold, and a file where the hanging program
    // writes its process id.
    const QString lockFile = Options.EngineFolder + QStringLiteral("/.lock");
    const QString testRun = Home.filePath(QStringLiteral("test-run-pid"));
    const QString releases = Options.ExtractorReleases;
    int held = -1; // this test's hold on the engine folder, as another Kavro's
    const struct {
        const char* Name;
        std::function<void()> Arrange;
        // Each case arranges a wait, detects that the check has reached it, and can release it if
        // the stop failed.
        std::function<bool()> Reached; // the check waits where the case wants it
        std::function<void()> Unblock; // lets a check that did not stop end after all
    } cases[] = {
        {"a download stalls",
         [&] {
             WriteTestFile(Site.filePath(QStringLiteral("SHA2-256SUMS")), QByteArray(4096, '#'));
             Options.ExtractorReleases = Server->Url(QStringLiteral("/stall/"));
         },
         [&] { return Server->RequestLog().contains("GET /stall/"); },
         [] {
         }},
        {"another Kavro holds the engine folder",
         [&] {
             QDir().mkpath(Options.EngineFolder);
             // A lock held by this test on the engine folder, as another instance would hold it.
             held =
                 open(QFile::encodeName(lockFile).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_EQ(0, flock(held, LOCK_EX));
         },
         [&] { return OpenCount(lockFile) == 2; },
         [&] {
             flock(held, LOCK_UN);
         }},
        {"the release's test run hangs",
         [&] {
             // The published program writes its process id and then sleeps until a signal arrives.
             Publish(QStringLiteral("2099.01.02"), {},
                     "import os, signal\nwith open('" + QFile::encodeName(testRun) +
                         "', 'w') as f:\n    f.write(str(os.getpid()))\nsignal.pause()\n");
         },
         [&] { return QFileInfo(testRun).size() > 0; },
         [&] {
             kill(ReadTestFile(testRun).toInt(), SIGKILL);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The stall case changes the releases address; every case starts from the working one.
        Options.ExtractorReleases = releases;
        c.Arrange();
        std::atomic<bool> finished{false};
        {
            TEngineUpdateThread check(Options);
            check.OnFinished = [&] {
                finished.store(true);
            };
            check.Start();
            EXPECT_TRUE(WaitUntil(c.Reached));

            const auto start = std::chrono::steady_clock::now();
            check.Terminate();
            EXPECT_TRUE(WaitUntil([&] { return finished.load(); }, 10s));
            // The stop must take effect in under 1500 ms whatever the check was waiting for.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
            // Releases a check that did not stop, so the scope can end and the next case can run.
            if (!finished.load())
                c.Unblock();
        }
        // The descriptor is closed only after the check has ended, and is reset for the next case.
        if (held >= 0)
            close(std::exchange(held, -1));
        EXPECT_TRUE(Current("extractor").isEmpty());
        EXPECT_TRUE(TEngineUpdateThread::CheckDue(Options.EngineFolder));
    }
}

TEST_F(EngineInstallerTest, AnEngineThatCannotServeIsInstalledAtOnceAndACompletedCheckIsStamped) {
    Publish(QStringLiteral("2099.01.02"));
    PublishRuntime();
    // A recent stamp is not enough when nothing is installed: the check installs at once.
    SetStampAge(60); // checked a minute ago, but nothing is installed
    const TCheckRun first = RunCheck();
    EXPECT_TRUE(Current("extractor").endsWith(QStringLiteral("/extractor/2099.01.02")));
    EXPECT_TRUE(Current("runtime").endsWith(QStringLiteral("/runtime/9.9.9")));
    EXPECT_TRUE(first.InstallingSeen);
    EXPECT_EQ(100, first.FinalProgress);
    // The program is the first half of the way, the runtime's archive the second.
    EXPECT_TRUE(first.Progress.contains(QStringLiteral("EngineDownloading yt-dlp 100 -> 50")))
        << first.Progress.join(u'\n').toStdString();
    EXPECT_TRUE(first.Progress.contains(
        QStringLiteral("EngineDownloading deno-test-target.zip 100 -> 100")))
        << first.Progress.join(u'\n').toStdString();
    EXPECT_FALSE(TEngineUpdateThread::CheckDue(Options.EngineFolder)) << "stamped when it ended";
    EXPECT_FALSE(EngineInstallNeeded(Options.EngineFolder));

    // Within the day, nothing is asked again.
    const QByteArray log = Server->RequestLog();
    const TCheckRun second = RunCheck();
    // A second run within the day sends no request and reports nothing.
    EXPECT_EQ(log, Server->RequestLog());
    EXPECT_TRUE(second.Progress.isEmpty());

    // A day later the daily check asks the site, and finds nothing new to fetch.
    SetStampAge(25 * 60 * 60);
    const qsizetype sums = Requests("GET /tree/release/SHA2-256SUMS ");
    const qsizetype programs = Requests("GET /tree/release/yt-dlp ");
    const TCheckRun third = RunCheck();
    EXPECT_FALSE(third.InstallingSeen) << "an engine that serves is only checked";
    // After a day, one more fetch of the sums and no download of the program, since the release is
    // in place.
    EXPECT_EQ(sums + 1, Requests("GET /tree/release/SHA2-256SUMS "));
    EXPECT_EQ(programs, Requests("GET /tree/release/yt-dlp "));
    EXPECT_FALSE(TEngineUpdateThread::CheckDue(Options.EngineFolder));
}

TEST_F(EngineInstallerTest, AFailedCheckLeavesNoStampAndIsTriedAgainAtTheNextStart) {
    Publish(QStringLiteral("2099.01.02"));
    PublishRuntime();
    ASSERT_TRUE(UpdateExtractor(Options).Changed);
    ASSERT_TRUE(UpdateRuntime(Options).Changed);
    struct Case {
        const char* Name;
        std::function<void()> Break;
    } const cases[] = {
        {"the site cannot be reached",
         [&] {
             Options.ExtractorReleases = QStringLiteral("http://127.0.0.1:9/");
         }},
        {"the site answers with an error",
         [&] {
             Options.ExtractorReleases = Server->Url(QStringLiteral("/tree/gone/"));
         }},
        {"the release is refused",
         [&] {
             const QByteArray program = Publish(QStringLiteral("2099.02.03"));
             SignSums(Sha256(program) + "  yt-dlp\n", Stranger);
         }},
    };
    const QString working = Options.ExtractorReleases;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts with no stamp, so every check runs.
        QFile::remove(Stamp());
        c.Break();
        // Two starts in a row must both check and both leave the check due, since a failure writes
        // no stamp.
        for (int start = 0; start < 2; ++start) {
            const TCheckRun run = RunCheck();
            EXPECT_TRUE(run.Progress.contains(QStringLiteral("EngineChecking yt-dlp  -> 0")))
                << "checked at start " << start << ": " << run.Progress.join(u'\n').toStdString();
            EXPECT_TRUE(TEngineUpdateThread::CheckDue(Options.EngineFolder));
        }
        // The version installed before the failures stays in place.
        EXPECT_TRUE(Current("extractor").endsWith(QStringLiteral("/2099.01.02")));
        Options.ExtractorReleases = working;
        // Republishes the working release so that the next case starts from a good site.
        Publish(QStringLiteral("2099.01.02"));
    }
}

TEST_F(EngineInstallerTest, AReleasePublishedAgainUnderItsVersionIsFetchedOnce) {
    Publish(QStringLiteral("2099.01.02"));
    ASSERT_TRUE(UpdateExtractor(Options).Changed);
    const QString installed = Current("extractor");
    const QByteArray marker = ReadTestFile(installed + QStringLiteral("/.kavro-verified"));

    // The same version again with other bytes (another digest), and an older one.
    const QString notes = Site.filePath(QStringLiteral("notes.txt"));
    WriteTestFile(notes, "published again\n");
    for (const QString& version : {QStringLiteral("2099.01.02"), QStringLiteral("2098.12.31")}) {
        SCOPED_TRACE(version.toStdString());
        // A republished version has other bytes, so the signed digest no longer matches the
        // installed one.
        Publish(version, {QStringLiteral("notes.txt=") + notes});
        const qsizetype fetched = Requests("GET /tree/release/yt-dlp ");
        for (int check = 0; check < 3; ++check) {
            const TInstallOutcome outcome = UpdateExtractor(Options);
            EXPECT_FALSE(outcome.Changed);
            EXPECT_EQ(QStringLiteral("2099.01.02"), outcome.Version);
        }
        // Three checks download the program only once for the new digest; its version is no newer,
        // so the installed version and its marker stay unchanged.
        EXPECT_EQ(fetched + 1, Requests("GET /tree/release/yt-dlp "));
        EXPECT_EQ(installed, Current("extractor"));
        EXPECT_EQ(marker, ReadTestFile(installed + QStringLiteral("/.kavro-verified")));
    }

    Publish(QStringLiteral("2099.02.03"));
    EXPECT_TRUE(UpdateExtractor(Options).Changed) << "a newer release still comes";
}

TEST_F(EngineInstallerTest, AnInstallIsNeededUntilTheEngineCanServe) {
    // Without a pinned runtime in the build, a missing runtime does not make an install needed.
    const bool pinned = !PinnedRuntime().Version.isEmpty();
    struct Case {
        const char* Name;
        const char* Extractor; // the managed extractor's version, or none
        bool Verified;         // its marker is there
        const char* Runtime;   // the runtime's content, or none
        bool Needed;
    } const cases[] = {
        {"nothing installed", nullptr, false, nullptr, true},
        {"a current extractor, no runtime", "2099.01.02", true, nullptr, pinned},
        {"a current extractor and a runtime", "2099.01.02", true, "#!/bin/sh\n", false},
        {"an extractor older than the service needs", "2023.03.04", true, "#!/bin/sh\n", true},
        {"the oldest the service takes", MinimumExtractorVersion, true, "#!/bin/sh\n", false},
        {"an unverified extractor", "2099.01.02", false, "#!/bin/sh\n", true},
    };
    // An empty engine folder means there is no home, so an install cannot be needed.
    EXPECT_FALSE(EngineInstallNeeded(QString())) << "no home: nowhere to install";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QDir(Options.EngineFolder).removeRecursively();
        if (c.Extractor) {
            const QString folder = PlaceManagedVersion(
                Options.EngineFolder, QStringLiteral("extractor"), QString::fromLatin1(c.Extractor),
                {{QStringLiteral("__main__.py"), "print('stand-in')\n"}});
            // Without the marker, an extractor counts as not installed, whatever its version.
            if (!c.Verified)
                QFile::remove(folder + QStringLiteral("/.kavro-verified"));
        }
        if (c.Runtime)
            PlaceManagedVersion(Options.EngineFolder, QStringLiteral("runtime"),
                                QStringLiteral("9.9.9"), {{QStringLiteral("deno"), c.Runtime}});
        EXPECT_EQ(c.Needed, EngineInstallNeeded(Options.EngineFolder));
    }
}

TEST(EngineVersions, CompareAsNumbersPartByPart) {
    EXPECT_EQ(0, CompareVersions(QStringLiteral("2025.11.12"), QStringLiteral("2025.11.12")));
    EXPECT_EQ(-1, CompareVersions(QStringLiteral("2023.03.04"), QStringLiteral("2025.11.12")));
    // When all shared parts are equal, the version with an extra part is greater.
    EXPECT_EQ(1, CompareVersions(QStringLiteral("2025.11.12.1"), QStringLiteral("2025.11.12")));
    // Parts compare as numbers from the left; 12 against 11 decides before 1 against 30 is looked
    // at.
    EXPECT_EQ(1, CompareVersions(QStringLiteral("2025.12.1"), QStringLiteral("2025.11.30")));
}

} // namespace
