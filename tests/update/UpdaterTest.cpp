/*
 * These tests drive TZephUpdater end to end against a local TestServer that serves files from a
 * temporary site folder. Each case writes an answer page, and often a signed package. It then
 * builds the updater with an environment whose machine lookup, public key, temporary folder and
 * installer start are replaced. Finally it waits and checks the exception flag, the fake window's
 * messages, the saved file and the recorded starts. An offer sits between "###!" and "!###" as the
 * version field followed directly by the package URL. Further tests cover the request query,
 * ending stalled or trickling checks, a real detached installer, the installer parameter text and
 * the folder SaveInstaller may use.
 */
#include "KavroTest.h"
#include "Process.h"
#include "SyncWait.h"
#include "SystemLanguage.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "UpdateHttpClient.h"
#include "UpdateProtocol.h"
#include "UpdateSigning.h"
#include "UpdateUnit.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The running program's version given to every updater. Answers offering "2015073002" count as
// newer, while equal or smaller versions are refused in the first test.
constexpr int32_t Version = 2015073001;

// The main window's side: counts the questions and gives a fixed answer.
class TFakeWindow : public TMessageWindow {
public:
    explicit TFakeWindow(intptr_t answer) : FAnswer(answer) {}
    // The counters are atomic because the check may run on the worker thread while the test reads
    // them afterwards. The fixed answer steers the updater: 1 lets the installer start and 0 stops
    // after saving, as the "a download runs" case shows.
    intptr_t SendMessage(uint32_t message) override {
        Messages.fetch_add(1);
        LastMessage.store(message);
        return FAnswer;
    }
    std::atomic<int> Messages{0};
    std::atomic<uint32_t> LastMessage{0};

private:
    intptr_t FAnswer;
};

struct TStart {
    QString File;
    QStringList Arguments;
};

class UpdaterTest : public testing::Test {
protected:
    void SetUp() override { Server = std::make_unique<TestServer>(Site.path()); }

    // Pins the machine lookup so the request digest is fixed, and sets the test key so test
    // packages verify. Points the temporary folder at Temp so LeftFiles sees every file, and
    // records installer starts instead of running them.
    TUpdaterEnvironment Environment() {
        TUpdaterEnvironment environment = TUpdaterEnvironment::Default();
        // Returning 1 reports the identity as found; NoMachineIdentityMeansNoRequest shows that 0
        // suppresses the request.
        environment.MachineLookup = [](char* first, char* second) {
            strcpy(first, "10.0.0.5");
            strcpy(second, "00:11:22:33:44:55");
            return uint8_t{1};
        };
        environment.PublicKey = TUpdateTestKeys::Get().PublicKey();
        environment.TemporaryFolder = Temp.path();
        environment.InactivityTimeout = std::chrono::seconds(10);
        environment.StartInstaller = [this](const QString& file, const QStringList& arguments) {
            Starts.push_back({file, arguments});
        };
        return environment;
    }

    // The service's answer, naming a package of the site when it has "%1".
    QString Service(const QString& name, const QByteArray& answer) {
        // Overwrites any earlier file of the same name, so loops that reuse "answer.txt" replace
        // the answer on each pass.
        WriteTestFile(Site.filePath(name), answer);
        return Server->Url(QStringLiteral("/files/") + name);
    }

    // Every file the check left in the temporary folder.
    QStringList LeftFiles() const {
        QStringList files;
        // Hidden files and subfolders are included so a saved file in a per-user subfolder or with
        // a leading dot still counts as left behind.
        QDirIterator it(Temp.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(it.next());
        return files;
    }

    QTemporaryDir Site;
    QTemporaryDir Temp;
    std::unique_ptr<TestServer> Server;
    std::vector<TStart> Starts; // written by the worker, read after it ended
};

} // namespace

TEST_F(UpdaterTest, OnlyANewerSignedPackageIsSavedAndStartedWhenTheWindowAgrees) {
    const QByteArray installer = "MZP" + PatternBytes(5000);
    const QByteArray good = TUpdateTestKeys::Get().Package(installer);
    // Flips one bit of byte 100, inside the installer body, and one bit of the tenth byte from the
    // end, which the case names treat as the signature.
    QByteArray bodyChanged = good;
    bodyChanged[100] = static_cast<char>(bodyChanged[100] ^ 1);
    QByteArray signatureChanged = good;
    signatureChanged[good.size() - 10] = static_cast<char>(signatureChanged[good.size() - 10] ^ 1);
    // The defaults describe the accepted path, and cases override them positionally from
    // WindowAnswer on. For example, "larger than any installer" sets MaxPackageSize to 4096, below
    // the package of more than 5000 bytes, so it is refused with an exception.
    struct Case {
        const char* Name;
        QByteArray Version; // the answer's version field
        QByteArray Package;
        intptr_t WindowAnswer = 1;
        bool Asked = true;   // the window got the update message
        bool Started = true; // the installer was started
        bool Exception = false;
        int64_t MaxPackageSize = 256 * 1024 * 1024;
    } const cases[] = {
        {"newer, the window agrees", "2015073002", good},
        {"newer, a download runs", "2015073002", good, 0, true, false},
        {"the same version", "2015073001", good, 1, false, false},
        {"an older version", "2015063001", good, 1, false, false},
        {"a body byte changed", "2015073002", bodyChanged, 1, false, false},
        {"a signature byte changed", "2015073002", signatureChanged, 1, false, false},
        {"no installer", "2015073002", TUpdateTestKeys::Get().Package("MZX" + installer), 1, false,
         false},
        {"too short to hold a signature", "2015073002", "MZP" + PatternBytes(200), 1, false, false,
         true},
        {"larger than any installer", "2015073002", good, 1, false, false, true, 4096},
        {"a version that is no number", "20150730x2", good, 1, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Starts.clear();
        // Empties the temporary folder between cases so the "leaves no trace" check only sees
        // files from the current case.
        for (const QString& file : LeftFiles())
            QFile::remove(file);
        // The case's position in the array gives it its own package and answer file names, so no
        // case can read a file written by an earlier one.
        const QString index = QString::number(&c - cases);
        WriteTestFile(Site.filePath(QStringLiteral("package") + index), c.Package);
        const QString url = Service(
            QStringLiteral("answer") + index,
            "<html>###!" + c.Version +
                Server->Url(QStringLiteral("/files/package") + index).toUtf8() + "!###</html>");
        TFakeWindow window(c.WindowAnswer);
        TUpdaterEnvironment environment = Environment();
        environment.MaxPackageSize = c.MaxPackageSize;
        // 5120 is the message the window must receive (checked below). The last two flags ask for
        // the client on the constructing thread and no language signature.
        TZephUpdater updater(Version, 5120, url, "kavro", &window, true, false, environment);
        updater.WaitFor();

        EXPECT_EQ(c.Exception, updater.UpdateException());
        EXPECT_EQ(c.Asked ? 1 : 0, window.Messages.load());
        if (c.Asked) {
            EXPECT_EQ(5120u, window.LastMessage.load());
            // Saved before the question, and it stays whatever the answer.
            ASSERT_FALSE(updater.UpdateFileName().isEmpty());
            EXPECT_TRUE(updater.UpdateFileName().endsWith(QStringLiteral(".tmp.exe")));
            EXPECT_EQ(installer, ReadTestFile(updater.UpdateFileName()));
            // The saved installer must be readable, writable and executable only by its owner,
            // whatever the window answered.
            struct stat info {};
            ASSERT_EQ(0, stat(QFile::encodeName(updater.UpdateFileName()).constData(), &info));
            EXPECT_EQ(0700u, info.st_mode & 0777) << "the owner's alone, and executable";
        } else {
            EXPECT_TRUE(updater.UpdateFileName().isEmpty());
            EXPECT_TRUE(LeftFiles().isEmpty()) << "a refused package leaves no trace";
        }
        ASSERT_EQ(c.Started ? 1u : 0u, Starts.size());
        if (c.Started) {
            EXPECT_EQ(updater.UpdateFileName(), Starts[0].File);
            // The switches come from InstallerParameters, with the executable's folder as the
            // install directory.
            EXPECT_EQ(QStringList({QStringLiteral("/SP-"), QStringLiteral("/silent"),
                                   QStringLiteral("/noicons"),
                                   QStringLiteral("/dir=") + ExecutableFolder()}),
                      Starts[0].Arguments);
        }
    }
}

TEST_F(UpdaterTest, AFailedOrEmptyAnswerEndsTheCheckWithoutAnything) {
    struct Case {
        const char* Name;
        QString Url;
        bool Exception;
    } const cases[] = {
        {"the service fails", Server->Url(QStringLiteral("/status/500")), true},
        {"no such script", Server->Url(QStringLiteral("/status/404")), true},
        {"no markers", Service(QStringLiteral("plain"), "no update today"), false},
        {"markers hidden behind a zero byte",
         Service(QStringLiteral("zero"), QByteArray("x\0###!2015073002http://a!###", 28)), false},
        {"an offer without a package address",
         Service(QStringLiteral("noaddress"), "###!2015073002!###"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeWindow window(1);
        TZephUpdater updater(Version, 5120, c.Url, "kavro", &window, true, false, Environment());
        updater.WaitFor();
        EXPECT_EQ(c.Exception, updater.UpdateException());
        EXPECT_EQ(0, window.Messages.load());
        EXPECT_TRUE(LeftFiles().isEmpty());
    }
}

TEST_F(UpdaterTest, TheRequestNamesTheProgramAndTheMachineDigest) {
    // The expected program value depends on what GetSystemDefaultLangID returns, so the test holds
    // on any system.
    const QByteArray language =
        GetSystemDefaultLangID() == 1042 ? "a2F2cm9fa28%3D" : "a2F2cm9fZW4%3D";
    struct Case {
        bool AddLangSignature;
        QByteArray Program; // its value in the query
        bool UseMainThread; // else the worker makes the client
    } const cases[] = {{true, language, true}, {false, "a2F2cm8%3D", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.AddLangSignature);
        const QString url = Service(QStringLiteral("answer.txt"), "nothing new");
        // The request log grows across cases, so only the part after this point belongs to the
        // current case.
        const qsizetype before = Server->RequestLog().size();
        TZephUpdater updater(Version, 5120, url, "kavro", nullptr, c.UseMainThread,
                             c.AddLangSignature, Environment());
        updater.WaitFor();
        EXPECT_NE(nullptr, updater.HttpClient());
        // MD5 of "10.0.0.5[00:11:22:33:44:55]", upper case, in Base64 made URL-safe.
        EXPECT_TRUE(Server->RequestLog().mid(before).startsWith(
            "GET /files/answer.txt?program=" + c.Program +
            "&q=MDVEREFDRjY5NDYwNTk1QkMyRjg5ODI3MkExNEVFRTg%3D HTTP/1.0\r\n"))
            << Server->RequestLog().mid(before).toStdString();
    }
}

// With no machine identity the check ends quietly: no exception and not a single request reaches
// the server.
TEST_F(UpdaterTest, NoMachineIdentityMeansNoRequest) {
    const QString url = Service(QStringLiteral("answer.txt"), "nothing new");
    TUpdaterEnvironment environment = Environment();
    environment.MachineLookup = [](char*, char*) {
        return uint8_t{0};
    };
    TZephUpdater updater(Version, 5120, url, "kavro", nullptr, true, true, environment);
    updater.WaitFor();
    EXPECT_FALSE(updater.UpdateException());
    EXPECT_TRUE(Server->RequestLog().isEmpty());
}

TEST_F(UpdaterTest, WaitingForTheUpdaterLetsTheWholeCheckRunAndServesItsQuestion) {
    const QByteArray installer = "MZP" + PatternBytes(3000);
    WriteTestFile(Site.filePath(QStringLiteral("package")),
                  TUpdateTestKeys::Get().Package(installer));
    for (const bool useMainThread : {true, false}) {
        SCOPED_TRACE(useMainThread);
        const QString url = Service(
            QStringLiteral("answer.txt"),
            "###!2015073002" + Server->Url(QStringLiteral("/files/package")).toUtf8() + "!###");
        // Answering 0 means nothing is started, but the saved installer stays in the temporary
        // folder; the loop removes it so the second pass again expects exactly one ".exe".
        TFakeWindow window(0);
        {
            // Scoped so the updater is destroyed before the checks, which shows that destruction
            // after WaitFor undoes neither the question nor the saved file.
            TZephUpdater updater(Version, 5120, url, "kavro", &window, useMainThread, true,
                                 Environment());
            // Made by the constructing thread when asked for; otherwise the
            // worker makes it, and it is read only once the check has ended.
            if (useMainThread) {
                EXPECT_NE(nullptr, updater.HttpClient());
            }
            updater.WaitFor();
        }
        // The check ran to its question while WaitFor waited (and served it).
        EXPECT_EQ(1, window.Messages.load());
        EXPECT_EQ(1, LeftFiles().filter(QRegularExpression(QStringLiteral("\\.exe$"))).size());
        for (const QString& file : LeftFiles())
            QFile::remove(file);
    }
}

// The window destroys the updater when it closes: a service that stalls, or a
// package that trickles in (never silent long enough for the inactivity
// time-out), must not hold the program up. Without a stop, the package's time
// limit ends a trickle.
TEST_F(UpdaterTest, AStalledOrTricklingCheckEndsAtOnceWhenDestroyedOrAtItsTimeLimit) {
    using namespace std::chrono_literals;
    WriteTestFile(Site.filePath(QStringLiteral("package")),
                  TUpdateTestKeys::Get().Package("MZP" + PatternBytes(200)));
    const QString offer = Service(
        QStringLiteral("answer.txt"),
        "###!2015073002" + Server->Url(QStringLiteral("/trickle/package")).toUtf8() + "!###");
    const struct {
        const char* Name;
        QString Service;
        QByteArray Awaited; // the request the check is in when it is ended
        bool Destroyed;     // else it runs into the package's time limit
    } cases[] = {
        {"the answer stalls", Server->Url(QStringLiteral("/stall/answer.txt")),
         "GET /stall/answer.txt", true},
        {"the package trickles", offer, "GET /trickle/package", true},
        {"the package trickles past its time limit", offer, "GET /trickle/package", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const qsizetype before = Server->RequestLog().size();
        TFakeWindow window(1);
        TUpdaterEnvironment environment = Environment();
        // Destroyed cases get a ten-minute limit so only destruction can end them quickly. The
        // last case gets one second, and its five-second bound leaves room for slow machines.
        environment.PackageTimeLimit = c.Destroyed ? std::chrono::milliseconds(10min) : 1s;
        auto updater = std::make_unique<TZephUpdater>(Version, 5120, c.Service, "kavro", &window,
                                                      false, true, environment);
        // Waits until the server has logged the awaited request, so the updater is inside that
        // request when it is ended.
        ASSERT_TRUE(
            WaitUntil([&] { return Server->RequestLog().mid(before).contains(c.Awaited); }));

        const auto start = std::chrono::steady_clock::now();
        if (c.Destroyed) {
            // Destroying the updater must interrupt the running request; the 1500 ms bound checks
            // that it does not wait for a time-out.
            updater.reset();
        } else {
            updater->WaitFor();
            EXPECT_TRUE(updater->UpdateException());
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, c.Destroyed ? 1500ms : 5s);
        EXPECT_EQ(0, window.Messages.load());
        EXPECT_TRUE(LeftFiles().isEmpty()) << LeftFiles().join(u' ').toStdString();
        EXPECT_TRUE(Starts.empty());
    }
}

TEST_F(UpdaterTest, TheInstallerRunsDetachedWithTheInstallSwitches) {
    // Writing to a ".new" file and then renaming it means the arguments file only appears once it
    // is complete, so reading it right after it appears never sees partial text.
    const QString argumentsFile = Temp.filePath(QStringLiteral("arguments"));
    // A shell reads the installer: "MZP=1" is an assignment, the rest records
    // the arguments it was given.
    const QByteArray installer =
        "MZP=1\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(argumentsFile) + ".new' && mv '" +
        QFile::encodeName(argumentsFile) + ".new' '" + QFile::encodeName(argumentsFile) + "'\n";
    WriteTestFile(Site.filePath(QStringLiteral("package")),
                  TUpdateTestKeys::Get().Package(installer));
    const QString url =
        Service(QStringLiteral("answer.txt"),
                "###!2015073002" + Server->Url(QStringLiteral("/files/package")).toUtf8() + "!###");
    TFakeWindow window(1);
    TUpdaterEnvironment environment = Environment();
    // Restores the real start so the installer actually runs, unlike the recording start the other
    // tests use.
    environment.StartInstaller = TUpdaterEnvironment::Default().StartInstaller;
    TZephUpdater updater(Version, 5120, url, "kavro", &window, true, true, environment);
    updater.WaitFor();
    ASSERT_FALSE(updater.UpdateException());

    // The installer runs detached and may finish after WaitFor returns, so the test polls for its
    // output.
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(argumentsFile); }));
    EXPECT_EQ("/SP-\n/silent\n/noicons\n/dir=" + QFile::encodeName(ExecutableFolder()) + '\n',
              ReadTestFile(argumentsFile));
}

// The dir switch is quoted as one argument, so spaces, even doubled ones, and the trailing
// separator survive the round trip through SplitParameters.
TEST(InstallerParameters, TheFolderStaysOneArgumentWithItsTrailingSeparator) {
    struct Case {
        QString Folder;
        QString Text;
    } const cases[] = {
        {QStringLiteral("/opt/kavro/"),
         QStringLiteral("/SP- /silent /noicons \"/dir=/opt/kavro/\"")},
        {QStringLiteral("/home/a b/my  kavro/"),
         QStringLiteral("/SP- /silent /noicons \"/dir=/home/a b/my  kavro/\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Folder.toStdString());
        EXPECT_EQ(c.Text, InstallerParameters(c.Folder));
        EXPECT_EQ(QStringList({QStringLiteral("/SP-"), QStringLiteral("/silent"),
                               QStringLiteral("/noicons"), QStringLiteral("/dir=") + c.Folder}),
                  SplitParameters(InstallerParameters(c.Folder)));
    }
}

// SaveInstaller writes into the "kavro-<uid>" folder under the given path, creating it when
// missing. It throws EUpdateError when that name is taken by a folder others can write to, a
// symbolic link or a plain file.
TEST(SaveInstaller, OnlyAFolderOfTheUsersOwnIsEverWrittenTo) {
    struct Case {
        const char* Name;
        std::function<void(const QString& folder)> Prepare; // the user's folder before
        bool Saved;
    } const cases[] = {
        {"a fresh folder", [](const QString&) {}, true},
        {"the user's own folder",
         [](const QString& folder) {
             ASSERT_EQ(0, mkdir(QFile::encodeName(folder).constData(), 0700));
         },
         true},
        {"a folder others can write to",
         [](const QString& folder) {
             ASSERT_EQ(0, mkdir(QFile::encodeName(folder).constData(), 0700));
             ASSERT_EQ(0, chmod(QFile::encodeName(folder).constData(), 0777));
         },
         false},
        {"a link to another folder",
         [](const QString& folder) {
             ASSERT_EQ(0, symlink("/tmp", QFile::encodeName(folder).constData()));
         },
         false},
        {"a file in its place",
         [](const QString& folder) { WriteTestFile(folder, "not a folder"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir temp;
        const QString folder = temp.filePath(QStringLiteral("kavro-") + QString::number(getuid()));
        c.Prepare(folder);
        // If a refused case returns normally, EXPECT_TRUE(c.Saved) fails; if an accepted case
        // throws, the catch fails it with the error text.
        try {
            const QString saved = SaveInstaller("MZP installer", temp.path());
            EXPECT_TRUE(c.Saved);
            EXPECT_EQ(folder, QFileInfo(saved).path());
            EXPECT_EQ(QByteArray("MZP installer"), ReadTestFile(saved));
            struct stat info {};
            // lstat rather than stat, so a link in place of the file or folder would not pass as a
            // regular file or a 0700 folder.
            ASSERT_EQ(0, lstat(QFile::encodeName(saved).constData(), &info));
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(0700u, info.st_mode & 0777);
            ASSERT_EQ(0, lstat(QFile::encodeName(folder).constData(), &info));
            EXPECT_EQ(0700u, info.st_mode & 0777);
        } catch (const EUpdateError& error) {
            EXPECT_FALSE(c.Saved) << error.what();
        }
    }
}
