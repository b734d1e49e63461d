/*
 * Runs the built kavro-cli as a child process against a local TestServer that serves a signed
 * extractor release, and checks what --engine and --update-engine print and leave on disk. SetUp
 * packs the system's installed yt_dlp package into one executable zip. It publishes that zip with
 * a SHA-256 checksum file and its signature. It then points the CLI at the server and a temporary
 * home through environment variables. Each test may change Env or republish, then calls Cli, which
 * refills Stdout and Stderr for the assertions after it. The runtime's release URL names an empty
 * tree, so the runtime's install fails unless a test redirects it.
 */
#include "KavroTest.h"
#include "ManagedEngine.h"
#include "SigningKey.h"
#include "SyncWait.h"
#include "TestServer.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>

namespace {

// kavro-cli --update-engine and --engine as a user runs them, against a
// release of the real extractor (Debian's, packed as the maintainers pack
// theirs) served on 127.0.0.1 and signed with the tests' key.
class EngineCliTest : public testing::Test {
protected:
    void SetUp() override {
        // Publish copies into release/, so the directory must exist first.
        QDir().mkpath(Site.filePath(QStringLiteral("release")));
        const QString main = Site.filePath(QStringLiteral("__main__.py"));
        // Entry point of the zip: it imports the packaged yt_dlp and hands control to its main.
        WriteTestFile(main, "import yt_dlp\nyt_dlp.main()\n");
        const QString program = Site.filePath(QStringLiteral("debian-yt-dlp"));
        // The script from MakeZipScript is run with the system Python to pack the entry point and
        // the system's yt_dlp package into one program with a shebang line. That program becomes
        // the release the CLI installs.
        RunChecked({QStringLiteral("/usr/bin/python3"), MakeZipScript(), program,
                    QStringLiteral("--shebang"), QStringLiteral("__main__.py=") + main,
                    QStringLiteral("yt_dlp/=/usr/lib/python3/dist-packages/yt_dlp")});
        Publish(program);
        // The server serves Site's directory and is created only after the release files exist.
        // The URLs placed in Env below come from it, so it must exist before them.
        Server = std::make_unique<TestServer>(Site.path());
        // Starts from the system environment so PATH and the rest stay usable. HOME and the XDG
        // directories are then moved into the temporary home, which keeps the user's real config
        // and data untouched. Engine() builds its paths under data/kavro in that home.
        Env = QProcessEnvironment::systemEnvironment();
        Env.insert(QStringLiteral("HOME"), Home.path());
        Env.insert(QStringLiteral("XDG_CONFIG_HOME"), Home.filePath(QStringLiteral("config")));
        Env.insert(QStringLiteral("XDG_DATA_HOME"), Home.filePath(QStringLiteral("data")));
        // Pins the locale so messages compared byte for byte do not change with the user's
        // settings.
        Env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        Env.insert(QStringLiteral("KAVRO_ENGINE_RELEASES"),
                   Server->Url(QStringLiteral("/tree/release/")));
        // The public half of the key that signs SHA2-256SUMS in Publish.
        Env.insert(QStringLiteral("KAVRO_ENGINE_KEY"), Key.PublicKey());
        // The runtime's site has nothing: its install fails on its own.
        Env.insert(QStringLiteral("KAVRO_RUNTIME_RELEASES"),
                   Server->Url(QStringLiteral("/tree/none/")));
        // Unset so a value from the caller's environment does not reach the CLI.
        Env.remove(QStringLiteral("KAVRO_EXTRACTOR"));
    }

    // The program as the release's single file, beside its signed checksums.
    void Publish(const QString& program) const {
        // QFile::copy does not overwrite an existing file, so the old copy is removed first.
        // Without that, a second Publish would leave the earlier program in place.
        const QString published = Site.filePath(QStringLiteral("release/yt-dlp"));
        QFile::remove(published);
        QFile::copy(program, published);
        const QString sums = Site.filePath(QStringLiteral("release/SHA2-256SUMS"));
        // The checksum is taken from the published copy and written as the digest, two spaces and
        // the file name, in sha256sum's layout.
        WriteTestFile(sums, Sha256(ReadTestFile(published)) + "  yt-dlp\n");
        // The signature is written beside the sums as SHA2-256SUMS.sig and has to be redone after
        // any change to the sums.
        Key.Sign(sums, sums + QStringLiteral(".sig"));
    }

    int Cli(const QString& command) { return Cli(QStringList{command}); }
    // Runs the CLI with Env and waits up to 120 s. It returns the exit code, or -1 for a crash or
    // kill, so a crashed run never matches an expected code. Stdout and Stderr are replaced on
    // every call.
    int Cli(const QStringList& arguments) {
        QProcess cli;
        cli.setProcessEnvironment(Env);
        cli.start(QStringLiteral(KAVRO_CLI_PATH), arguments);
        EXPECT_TRUE(cli.waitForFinished(120000));
        Stdout = cli.readAllStandardOutput();
        Stderr = cli.readAllStandardError();
        return cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    }
    // A non-empty path must start with "/": Engine("/runtime") gives
    // <home>/data/kavro/engine/runtime.
    QString Engine(const char* path = "") const {
        return Home.filePath(QStringLiteral("data/kavro/engine") + QString::fromLatin1(path));
    }

    QProcessEnvironment Env;
    const TSigningKey Key;
    QTemporaryDir Home;
    QTemporaryDir Site;
    std::unique_ptr<TestServer> Server;
    QByteArray Stdout, Stderr;
};

} // namespace

TEST_F(EngineCliTest, UpdateInstallsTheVerifiedExtractorAndEngineTellsTheTruth) {
    // Before any install, the CLI falls back to the extractor found on the system.
    ASSERT_EQ(0, Cli(QStringLiteral("--engine")));
    EXPECT_TRUE(Stdout.contains("found on the system")) << Stdout.toStdString();

    // The extractor is installed although the runtime is not; the command says
    // so and does not claim success.
    EXPECT_EQ(1, Cli(QStringLiteral("--update-engine")));
    EXPECT_TRUE(Stdout.contains("yt-dlp 2023.03.04 is installed.")) << Stdout.toStdString();
    // The runtime's archive is not on its site: said as what it means for an install.
    EXPECT_TRUE(Stderr.contains("Could not download " +
                                Server->Url(QStringLiteral("/tree/none/")).toUtf8()))
        << Stderr.toStdString();
    EXPECT_TRUE(Stderr.contains(" The release site answered with HTTP status 404. Nothing was "
                                "installed; try again later.\n"))
        << Stderr.toStdString();
    EXPECT_FALSE(Stderr.contains("quality")) << Stderr.toStdString();
    // canonicalFilePath resolves current to the versioned directory actually installed. It returns
    // an empty string when nothing is there, so the isFile check below then fails.
    const QString current =
        QFileInfo(Home.filePath(QStringLiteral("data/kavro/engine/extractor/current")))
            .canonicalFilePath();
    // The package was unpacked from the zip, so its __init__.py exists as a plain file.
    EXPECT_TRUE(QFileInfo(current + QStringLiteral("/yt_dlp/__init__.py")).isFile());

    // --engine exits 0 even while it reports problems.
    ASSERT_EQ(0, Cli(QStringLiteral("--engine")));
    EXPECT_TRUE(Stdout.contains("Extractor: yt-dlp 2023.03.04, Kavro's own copy (" +
                                QFile::encodeName(current) + ")"))
        << Stdout.toStdString();
    // The installed version is below the one the CLI demands, so the report also names the update
    // command.
    EXPECT_TRUE(Stdout.contains("too old for the video service, which needs version 2025.11.12"))
        << Stdout.toStdString();
    EXPECT_TRUE(Stdout.contains("JavaScript runtime: none.")) << Stdout.toStdString();
    EXPECT_TRUE(Stdout.contains("kavro-cli --update-engine")) << Stdout.toStdString();

    // Nothing new: the extractor is current, the runtime still missing.
    EXPECT_EQ(1, Cli(QStringLiteral("--update-engine")));
    // The second run fetches no new extractor, yet the exit code stays 1 because the runtime
    // install still fails.
    EXPECT_TRUE(Stdout.contains("yt-dlp 2023.03.04 is up to date.")) << Stdout.toStdString();
}

TEST_F(EngineCliTest, EngineReportsARuntimeThatDoesNotStart) {
    // An extractor whose version is far above any requirement, so only the runtime can make
    // --engine report a problem.
    PlaceManagedVersion(Engine(), QStringLiteral("extractor"), QStringLiteral("2099.01.02"),
                        {{QStringLiteral("__main__.py"), "print('2099.01.02')\n"}});
    struct Case {
        const char* Name;
        const char* Runtime; // the runtime's content, or none installed
        const char* Line;    // what --engine says of it, "PATH" for the runtime's path
    } const cases[] = {
        {"none installed", nullptr, "JavaScript runtime: none. The video service needs one."},
        {"not a program",
         "\x7f"
         "ELF broken\n",
         "JavaScript runtime: PATH does not start."},
        {"one that fails at once", "#!/bin/sh\nexit 1\n",
         "JavaScript runtime: PATH does not start."},
        {"one that runs", "#!/bin/sh\necho 'deno 9.9.9 (stand-in)'\n",
         "JavaScript runtime: deno 9.9.9 (stand-in) (PATH)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears the runtime left by the previous case, so each case sees only its own.
        QDir(Engine("/runtime")).removeRecursively();
        QString deno;
        // PlaceManagedVersion returns the version's directory; the runtime file is deno inside it.
        // For the case with nothing installed, deno stays empty.
        if (c.Runtime)
            deno = PlaceManagedVersion(Engine(), QStringLiteral("runtime"), QStringLiteral("9.9.9"),
                                       {{QStringLiteral("deno"), c.Runtime}}) +
                   QStringLiteral("/deno");
        ASSERT_EQ(0, Cli(QStringLiteral("--engine")));
        // Puts the runtime's file-system path in place of PATH. The "none installed" line has no
        // placeholder, so its empty deno is never used.
        const QByteArray line = QByteArray(c.Line).replace("PATH", QFile::encodeName(deno));
        EXPECT_TRUE(Stdout.contains(line + '\n')) << Stdout.toStdString();
        // Only the runtime whose script echoes a version hides the update hint. Every other case
        // must show it.
        EXPECT_EQ(c.Runtime && QByteArray(c.Runtime).contains("echo"),
                  !Stdout.contains("kavro-cli --update-engine"))
            << "the way out is shown whenever the engine cannot serve";
    }
}

// A download through the managed extractor, on a watch address that an
// extractor plug-in answers with a file served here (see TESTING.md).
TEST_F(EngineCliTest, ADownloadInstallsTheEngineItNeedsFirstAndGoesOnWhenThatFails) {
    if (!QFileInfo::exists(QStringLiteral(KAVRO_CURRENT_EXTRACTOR)))
        GTEST_SKIP() << "no current release at " KAVRO_CURRENT_EXTRACTOR;
    // Replaces the packed system extractor with the current release, so an install yields a
    // version new enough to download with.
    Publish(QStringLiteral(KAVRO_CURRENT_EXTRACTOR));
    // 64 KiB of pattern bytes, compared byte for byte after the download.
    WriteTestFile(Site.filePath(QStringLiteral("song.m4a")), PatternBytes(64 * 1024));
    const QString plugins =
        Home.filePath(QStringLiteral("config/yt-dlp/plugins/kavro/yt_dlp_plugins/extractor"));
    QDir().mkpath(plugins);
    // The plug-in answers the watch address with a single m4a audio format that points at the
    // local file. No outside service is contacted.
    WriteTestFile(
        plugins + QStringLiteral("/localwatch.py"),
        "from yt_dlp.extractor.common import InfoExtractor\n\n"
        "class LocalWatchIE(InfoExtractor):\n"
        "    _VALID_URL = r'https?://www\\.youtube\\.com/watch\\?v=(?P<id>[\\w-]{11})'\n\n"
        "    def _real_extract(self, url):\n"
        "        return {'id': self._match_id(url), 'title': 'Test clip', 'formats': [{\n"
        "            'format_id': '140', 'url': '" +
            Server->Url(QStringLiteral("/files/song.m4a")).toUtf8() +
            "', 'ext': 'm4a', 'vcodec': 'none', 'acodec': 'mp4a.40.2'}]}\n");
    // The system's Python, which the engine's programs are run with.
    Env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    const QString releases = Server->Url(QStringLiteral("/tree/release/"));

    struct Case {
        const char* Name;
        QString Releases;
        bool Option;           // --no-engine-update
        const char* Installed; // the managed extractor afterwards, or none
        const char* Warning;   // on standard error, or none
    } const cases[] = {
        {"nothing installed", releases, false, "2026.08.19", "Could not download"},
        {"asked not to", releases, true, nullptr, nullptr},
        {"the release site cannot be reached", QStringLiteral("http://127.0.0.1:9/"), false,
         nullptr, "Could not download http://127.0.0.1:9/SHA2-256SUMS."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removing data drops any engine installed by the previous case, so every case starts with
        // nothing managed. out is emptied so the file check reads only this run's download.
        QDir(Home.filePath(QStringLiteral("data"))).removeRecursively();
        QDir(Home.filePath(QStringLiteral("out"))).removeRecursively();
        QDir().mkpath(Home.filePath(QStringLiteral("out")));
        Env.insert(QStringLiteral("KAVRO_ENGINE_RELEASES"), c.Releases);
        // Counted before the run, so the check after it is per case: one fetch of the program when
        // an install happens, none otherwise.
        const qsizetype fetched = Server->RequestLog().count("GET /tree/release/yt-dlp ");
        QStringList arguments{QStringLiteral("--quality"), QStringLiteral("m4a:"),
                              QStringLiteral("--output"), Home.filePath(QStringLiteral("out")),
                              QStringLiteral("https://www.youtube.com/watch?v=abcdefghijk")};
        if (c.Option)
            arguments.prepend(QStringLiteral("--no-engine-update"));

        const auto start = std::chrono::steady_clock::now();
        // Exit 0 in all three cases: the download goes on whether the install succeeds, is skipped
        // or fails.
        ASSERT_EQ(0, Cli(arguments)) << Stdout.toStdString() << Stderr.toStdString();
        // Well within the install's inactivity limit of 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // The plug-in's title and id give the file name "Test clip_abcdefghijk.m4a".
        EXPECT_EQ(PatternBytes(64 * 1024),
                  ReadTestFile(Home.filePath(QStringLiteral("out/Test clip_abcdefghijk.m4a"))));
        // The last path section is the installed version's directory name. It is empty when
        // nothing is installed, because the canonical path of a missing entry is empty.
        EXPECT_EQ(c.Installed ? QString::fromLatin1(c.Installed) : QString(),
                  QFileInfo(Engine("/extractor/current")).canonicalFilePath().section(u'/', -1));
        EXPECT_EQ(fetched + (c.Installed ? 1 : 0),
                  Server->RequestLog().count("GET /tree/release/yt-dlp "));
        EXPECT_EQ(c.Installed != nullptr, Stdout.contains("yt-dlp 2026.08.19 is installed."))
            << Stdout.toStdString();
        // When no warning is expected, no "kavro-cli:" message may appear on standard error at
        // all.
        EXPECT_EQ(c.Warning != nullptr, Stderr.contains(c.Warning ? c.Warning : "kavro-cli:"))
            << Stderr.toStdString();
        EXPECT_FALSE(Stderr.contains("older than 90 days")) << Stderr.toStdString();
    }
}

TEST_F(EngineCliTest, CtrlCDuringTheInstallBeforeADownloadEndsItAtOnce) {
    // A release site that stalls: only the stop ends the install.
    WriteTestFile(Site.filePath(QStringLiteral("SHA2-256SUMS")), QByteArray(4096, '#'));
    Env.insert(QStringLiteral("KAVRO_ENGINE_RELEASES"), Server->Url(QStringLiteral("/stall/")));
    QProcess cli;
    cli.setProcessEnvironment(Env);
    cli.start(QStringLiteral(KAVRO_CLI_PATH),
              {QStringLiteral("--output"), Home.path(),
               QStringLiteral("https://www.youtube.com/watch?v=abcdefghijk")});
    ASSERT_TRUE(cli.waitForStarted(10000));
    // Waits until the server has logged the stalled request, so the signal lands during the
    // install and not before it starts.
    ASSERT_TRUE(WaitUntil([&] { return Server->RequestLog().contains("GET /stall/"); }));
    const auto start = std::chrono::steady_clock::now();
    // Sends SIGINT as Ctrl+C in a terminal would.
    kill(static_cast<pid_t>(cli.processId()), SIGINT);
    ASSERT_TRUE(cli.waitForFinished(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A normal exit means the CLI handled the signal and ended by itself rather than being killed
    // by it.
    EXPECT_EQ(QProcess::NormalExit, cli.exitStatus());
    EXPECT_EQ(130, cli.exitCode());
    const QByteArray errors = cli.readAllStandardError();
    EXPECT_TRUE(errors.contains("The update was stopped.")) << errors.toStdString();
    // Hidden is included so leftover dot-files of the interrupted attempt count as well.
    EXPECT_EQ(QStringList(), QDir(Engine("/extractor"))
                                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        << "nothing of the attempt stays";
}
