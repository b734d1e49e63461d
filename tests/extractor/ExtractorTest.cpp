/*
 * Loads the engine library with dlopen and calls its Init export once per suite. Each test then
 * calls its Run export with an argument vector and compares the result with the text that came
 * back through the Collect callback into Printed. The tests choose the extractor the engine runs
 * in one of three ways: an executable script named in KAVRO_EXTRACTOR, a managed copy laid out
 * under XDG_DATA_HOME, or a program placed on PATH. RealExtractorTest uses the yt-dlp found on
 * PATH on DASH and HLS manifests served by a local TestServer, and inspects the worker processes
 * through /proc. Printed, the library handle and the two export pointers are shared by every test
 * in the process, and SetUp points HOME and the XDG config and cache folders at a fresh temporary
 * folder for each test.
 */
#include "EngineBridge.h"
#include "KavroError.h"
#include "ManagedEngine.h"
#include "MediaResolution.h"
#include "QualityCatalogue.h"
#include "ScopedEnv.h"
#include "SyncWait.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "uDownloadThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QResource>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "KavroTest.h"

#include <initializer_list>

#include <dlfcn.h>
#include <unistd.h>

namespace {

// Holds everything the engine hands to Collect. All tests share it, so it is cleared in SetUp and
// again before every run inside a loop; otherwise the text of the previous run would stay in
// front.
QByteArray Printed;
// Declared extern "C" so that it matches the plain C callback type Run takes. It appends each
// chunk exactly as delivered and adds no separator, so Printed keeps the engine's order byte for
// byte.
extern "C" void Collect(const char* text) {
    Printed.append(text);
}

// The real engine library, driven through its two exports as the program drives it.
class ExtractorTest : public testing::Test {
protected:
    // Runs once per suite. RTLD_NOW resolves every symbol at load time, so a library with an
    // unresolved symbol fails here rather than inside a later test. Init must return 0 when given
    // the bytes of the compiled-in resource ":/MemDll2". All tests afterwards reuse Library, Init
    // and Run.
    static void SetUpTestSuite() {
        Library = dlopen(KAVRO_ENGINE_PATH, RTLD_NOW);
        ASSERT_NE(nullptr, Library) << dlerror();
        Init = reinterpret_cast<TEngineInitProc>(dlsym(Library, "Init"));
        Run = reinterpret_cast<TEngineRunProc>(dlsym(Library, "Run"));
        ASSERT_TRUE(Init && Run);
        ASSERT_EQ(0, Init(0, QResource(QStringLiteral(":/MemDll2")).data()));
    }

    // Each test gets a new Home folder, and it is removed when the fixture is destroyed, together
    // with every script and data folder a test writes under it. Clearing KAVRO_EXTRACTOR means a
    // test sees an override only if it sets one itself.
    void SetUp() override {
        ASSERT_TRUE(Home.isValid());
        // yt-dlp must not read the user's configuration or cache.
        qputenv("HOME", Home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", Home.path().toUtf8());
        qputenv("XDG_CACHE_HOME", Home.path().toUtf8());
        qunsetenv("KAVRO_EXTRACTOR");
        Printed.clear();
    }
    // The environment belongs to the whole process, so an override left set here would redirect
    // the engine in every test that follows.
    void TearDown() override { qunsetenv("KAVRO_EXTRACTOR"); }

    // The pointers in argv point into the QByteArrays held by arguments, which outlive the Run
    // call. argc is the vector's size and no null entry is appended. For example, {"Hello
    // world.exe", "-g"} gives argc 2, and the engine drops the first entry.
    int RunWith(const QByteArrayList& arguments) {
        std::vector<const char*> argv;
        for (const QByteArray& argument : arguments)
            argv.push_back(argument.constData());
        return Run(static_cast<int32_t>(argv.size()), argv.data(), Collect);
    }

    // Static members, so RealExtractorTest, which derives from this class, uses the same handle
    // and the same export pointers.
    static inline void* Library = nullptr;
    static inline TEngineInitProc Init = nullptr;
    static inline TEngineRunProc Run = nullptr;
    QTemporaryDir Home;
};

} // namespace

// Two bad images, a null pointer and a short byte string that is not an image, must each make Init
// return non-zero. Both calls come after the suite's successful Init.
TEST_F(ExtractorTest, InitRefusesAnImageItCannotRead) {
    EXPECT_NE(0, Init(0, nullptr));
    EXPECT_NE(0, Init(0, "MZ\x90\x00 not a runtime description"));
}

// The script prints each argument it receives on a line of its own. Run is given four entries; the
// result shows that the first is dropped, that "two words" arrives as one argument, and that the
// non-ASCII UTF-8 bytes arrive unchanged. The script's exit status 3 becomes Run's result, and the
// line it writes to standard error is absent from Printed.
TEST_F(ExtractorTest, RunsTheNamedExtractorWithTheVectorAfterItsFirstEntry) {
    const QString script = Home.filePath(QStringLiteral("stand-in"));
    // Prints its arguments one per line, complains on standard error, exits 3.
    WriteTestFile(script,
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                  "echo 'WARNING: not for the answer' >&2\nexit 3\n",
                  true);
    qputenv("KAVRO_EXTRACTOR", script.toUtf8());

    EXPECT_EQ(3, RunWith({"Hello world.exe", "-g", "two words", "Caf\xc3\xa9"}));
    EXPECT_EQ(QByteArray("-g\ntwo words\nCaf\xc3\xa9\n"), Printed);
}

// seq writes about 1.29 million bytes, far more than a pipe buffers. The engine therefore has to
// keep reading while the child is still writing, and the expected text is built the same way to
// check that nothing is lost or reordered.
TEST_F(ExtractorTest, PassesOutputLargerThanAPipeInOrder) {
    const QString script = Home.filePath(QStringLiteral("stand-in"));
    WriteTestFile(script, "#!/bin/sh\nseq 1 200000\n", true);
    qputenv("KAVRO_EXTRACTOR", script.toUtf8());

    EXPECT_EQ(0, RunWith({"Hello world.exe"}));
    QByteArray expected;
    for (int i = 1; i <= 200000; ++i)
        expected += QByteArray::number(i) + '\n';
    EXPECT_EQ(expected, Printed);
}

// The path names no file, so the program cannot start. Run returns -1, which no exit status
// between 0 and 255 can produce, and nothing is printed.
TEST_F(ExtractorTest, AnExtractorThatCannotStartIsReportedAsSuch) {
    qputenv("KAVRO_EXTRACTOR", Home.filePath(QStringLiteral("missing")).toUtf8());
    EXPECT_EQ(-1, RunWith({"Hello world.exe", "-g"}));
    EXPECT_TRUE(Printed.isEmpty());
}

// The cases show how a failure is read. The "Requested format is not available" text on standard
// error, combined with exit status 1, becomes EngineFormatUnavailable. The same words with exit
// status 0 give 0, so the text counts only when the run fails. Any other failure passes exit
// status 1 through. Output without end becomes EngineAnswerTooLong, and Printed never grows past
// EngineAnswerLimit.
TEST_F(ExtractorTest, TheReasonOfAFailureComesBackAsTheResult) {
    struct Case {
        const char* Name;
        const char* Script;
        int Result;
    } const cases[] = {
        {"format not available",
         "#!/bin/sh\necho 'ERROR: [youtube] abc: Requested format is not available. Use "
         "--list-formats for a list of available formats' >&2\nexit 1\n",
         EngineFormatUnavailable},
        {"the same words, but success", "#!/bin/sh\necho 'Requested format is not available' >&2\n",
         0},
        {"another failure", "#!/bin/sh\necho 'ERROR: Unable to download webpage' >&2\nexit 1\n", 1},
        // The shell's child keeps printing after the shell itself is gone, so
        // only stopping the whole group ends the run.
        {"prints without end", "#!/bin/sh\nyes 'no end' &\nwait\n", EngineAnswerTooLong},
    };
    // One script path is rewritten for each case, and the override naming it is set once for the
    // whole loop.
    const QString script = Home.filePath(QStringLiteral("stand-in"));
    qputenv("KAVRO_EXTRACTOR", script.toUtf8());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Printed.clear();
        WriteTestFile(script, c.Script, true);
        EXPECT_EQ(c.Result, RunWith({"Hello world.exe", "-g"}));
        // Each script writes "ERROR" only to standard error, so finding it in Printed would mean
        // standard error had been mixed into the answer.
        EXPECT_FALSE(Printed.contains("ERROR")) << "standard error never joins the answer";
        EXPECT_LE(Printed.size(), EngineAnswerLimit);
    }
}

// Lays out extractor/<version> and runtime/<version> folders under XDG_DATA_HOME/kavro/engine,
// each with a "current" link to its version folder. A copy is used only while its folder holds the
// .kavro-verified marker. The cases fix the order of choice: the KAVRO_EXTRACTOR override first,
// then a verified managed copy, then whatever is found on PATH.
TEST_F(ExtractorTest, KavrosOwnVerifiedCopyComesAfterTheOverrideAndBeforePath) {
    // A managed extractor that prints the arguments it was given, and a runtime.
    const QString engine = Home.filePath(QStringLiteral("data/kavro/engine"));
    const QString version = engine + QStringLiteral("/extractor/2099.01.02");
    QDir().mkpath(version);
    WriteTestFile(version + QStringLiteral("/__main__.py"),
                  "import sys\nprint('managed', *sys.argv[1:], sep='\\n')\n");
    // The link target is relative, so "current" resolves inside the extractor folder itself.
    QFile::link(QStringLiteral("2099.01.02"), engine + QStringLiteral("/extractor/current"));
    const QString runtime = engine + QStringLiteral("/runtime/9.9.9");
    QDir().mkpath(runtime);
    WriteTestFile(runtime + QStringLiteral("/deno"), "#!/bin/sh\n", true);
    QFile::link(QStringLiteral("9.9.9"), engine + QStringLiteral("/runtime/current"));
    // Set with qputenv rather than a scoped object. The loop below has no ASSERT that could return
    // early, so the unset at the end of the test is always reached.
    qputenv("XDG_DATA_HOME", Home.filePath(QStringLiteral("data")).toUtf8());
    const QString override = Home.filePath(QStringLiteral("override"));
    WriteTestFile(override, "#!/bin/sh\necho override\n", true);

    struct Case {
        const char* Name;
        bool ExtractorVerified;
        bool RuntimeVerified;
        bool Override;
        QByteArray Printed; // empty: the extractor on PATH answered
    } const cases[] = {
        {"managed with its runtime", true, true, false,
         "managed\n--no-update\n--js-runtimes\ndeno:" + QFile::encodeName(runtime) + "/deno\n-g\n"},
        {"managed without a verified runtime", true, false, false, "managed\n--no-update\n-g\n"},
        {"the override wins", true, true, true, "override\n"},
        {"an unverified copy is never run", false, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Writes the marker when verified and removes it otherwise. The ternary needs both
        // branches to be void, so the bool that remove returns is cast away.
        const auto mark = [](const QString& folder, bool verified) {
            const QString marker = folder + QStringLiteral("/.kavro-verified");
            verified ? WriteTestFile(marker, "verified\n") : void(QFile::remove(marker));
        };
        mark(version, c.ExtractorVerified);
        mark(runtime, c.RuntimeVerified);
        if (c.Override)
            qputenv("KAVRO_EXTRACTOR", override.toUtf8());
        else
            qunsetenv("KAVRO_EXTRACTOR");
        Printed.clear();
        const int result = RunWith({"Hello world.exe", "-g"});
        // Which yt-dlp is on PATH, if any, decides what that case prints and returns. For that
        // case, only the absence of the managed copy's "managed" line is checked.
        if (c.Printed.isEmpty()) {
            EXPECT_FALSE(Printed.startsWith("managed")) << Printed.toStdString();
        } else {
            EXPECT_EQ(0, result);
            EXPECT_EQ(c.Printed, Printed);
        }
    }
    qunsetenv("XDG_DATA_HOME");
}

// A current release advises an update on every run unless told --no-update;
// every extractor but the one the user names is told so, whichever way it runs.
TEST_F(ExtractorTest, EveryExtractorButTheNamedOneRunsWithoutUpdateAdvice) {
    // The runtime stays in place for every case. Its deno path is handed to the managed extractor
    // as "--js-runtimes" "deno:<path>".
    const QString engine = Home.filePath(QStringLiteral("data/kavro/engine"));
    const QString runtime =
        PlaceManagedVersion(engine, QStringLiteral("runtime"), QStringLiteral("9.9.9"),
                            {{QStringLiteral("deno"), "#!/bin/sh\n"}});
    const QByteArray handedRuntime =
        "--js-runtimes\ndeno:" + QFile::encodeName(runtime) + "/deno\n";
    // PATH is cut down to this folder, /usr/bin and /bin, so this script is the yt-dlp found
    // there. It prints "path" followed by its arguments.
    const QString bin = Home.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    WriteTestFile(bin + QStringLiteral("/yt-dlp"),
                  "#!/bin/sh\necho path\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n", true);
    const QString named = Home.filePath(QStringLiteral("named"));
    WriteTestFile(named, "#!/bin/sh\necho named\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n",
                  true);
    // The one-shot program prints "one-shot"; the package the worker imports,
    // "worker", or it cannot be imported and the worker never serves.
    const QByteArray oneShot = "import sys\nprint('one-shot', *sys.argv[1:], sep='\\n')\n";
    // The package defines main(argv) for the worker to call. The broken variant raises on import,
    // so the same managed copy has to answer through its __main__.py instead.
    const QByteArray package =
        "import sys\ndef main(argv):\n    print('worker', *argv, sep='\\n')\n";
    const QByteArray broken = "raise ImportError('no worker here')\n";

    // The expected outputs trace the rule. Both managed forms receive "--no-update" and the
    // runtime; the program on PATH receives "--no-update" only; the program the user names
    // receives just "-g".
    struct Case {
        const char* Name;
        const char* Managed; // the managed version, or none
        QByteArray Package;  // its yt_dlp/__init__.py
        bool Named;          // KAVRO_EXTRACTOR names `named`
        QByteArray Printed;
    } const cases[] = {
        {"Kavro's own through its worker", "2099.01.02", package, false,
         "worker\n--no-update\n" + handedRuntime + "-g\n"},
        {"Kavro's own one-shot", "2099.01.03", broken, false,
         "one-shot\n--no-update\n" + handedRuntime + "-g\n"},
        {"on PATH", nullptr, {}, false, "path\n--no-update\n-g\n"},
        {"named by the user", "2099.01.02", package, true, "named\n-g\n"},
    };
    const QByteArray data = QFile::encodeName(Home.filePath(QStringLiteral("data")));
    const QByteArray path = QFile::encodeName(bin) + ":/usr/bin:/bin";
    const ScopedEnv dataHome("XDG_DATA_HOME", &data);
    const ScopedEnv searchPath("PATH", &path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removing the extractor folder before each case leaves at most the one version that case
        // places. A case with no managed copy therefore falls through to PATH.
        QDir(engine + QStringLiteral("/extractor")).removeRecursively();
        if (c.Managed)
            PlaceManagedVersion(engine, QStringLiteral("extractor"), QString::fromLatin1(c.Managed),
                                {{QStringLiteral("__main__.py"), oneShot},
                                 {QStringLiteral("yt_dlp/__init__.py"), c.Package}});
        if (c.Named)
            qputenv("KAVRO_EXTRACTOR", QFile::encodeName(named));
        else
            qunsetenv("KAVRO_EXTRACTOR");
        Printed.clear();
        EXPECT_EQ(0, RunWith({"Hello world.exe", "-g"}));
        EXPECT_EQ(c.Printed, Printed);
    }
}

// Python imports the package it finds, which need not be the program found on
// PATH: here an installed package of version 2000.01.01 (first on PYTHONPATH)
// beside a yt-dlp whose script line names Python but which is another program.
TEST_F(ExtractorTest, TheWorkerServesOnlyAProgramOfThePackagesVersion) {
    // The package reports version 2000.01.01 and is first on PYTHONPATH. bin/yt-dlp is rewritten
    // for each case as a Python script that appends every invocation's arguments to the log. It
    // prints its version only when called with exactly --version and the answer is set; otherwise
    // it prints "one-shot" and its arguments. The worker is used only when that version equals the
    // package's.
    const QString site = Home.filePath(QStringLiteral("site-packages"));
    QDir().mkpath(site + QStringLiteral("/yt_dlp"));
    WriteTestFile(site + QStringLiteral("/yt_dlp/__init__.py"),
                  "def main(argv):\n    print('worker', *argv, sep='\\n')\n");
    WriteTestFile(site + QStringLiteral("/yt_dlp/version.py"), "__version__ = '2000.01.01'\n");
    const QString bin = Home.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    const QString log = Home.filePath(QStringLiteral("runs"));

    struct Case {
        const char* Name;
        const char* Version; // what the program prints for --version; none: its usual answer
        QByteArray Printed;
    } const cases[] = {
        {"a stand-in", nullptr, "one-shot\n--no-update\n-g\n"},
        {"a second installation of another version", "2001.01.01", "one-shot\n--no-update\n-g\n"},
        {"the installation of the package", "2000.01.01", "worker\n--no-update\n-g\n"},
    };
    const QByteArray data = QFile::encodeName(Home.filePath(QStringLiteral("data")));
    const QByteArray path = QFile::encodeName(bin) + ":/usr/bin:/bin";
    const QByteArray pythonPath = QFile::encodeName(site);
    const ScopedEnv dataHome("XDG_DATA_HOME", &data);
    const ScopedEnv searchPath("PATH", &path);
    const ScopedEnv packages("PYTHONPATH", &pythonPath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QFile::remove(log);
        // The answer becomes a Python literal: the quoted version or None. With None the script
        // answers --version like any other call, printing "one-shot" and "--version", which
        // matches no version.
        const QByteArray answer = c.Version ? "'" + QByteArray(c.Version) + "'" : "None";
        WriteTestFile(bin + QStringLiteral("/yt-dlp"),
                      "#!/usr/bin/env python3\nimport sys\nanswer = " + answer + "\nopen('" +
                          QFile::encodeName(log) +
                          "', 'a').write(' '.join(sys.argv[1:]) + '\\n')\n"
                          "if sys.argv[1:] == ['--version'] and answer:\n    print(answer)\n"
                          "else:\n    print('one-shot', *sys.argv[1:], sep='\\n')\n",
                      true);
        // The second run must give the same output while the log gains no new "--version" line.
        // The engine therefore remembers the answer between runs.
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            Printed.clear();
            EXPECT_EQ(0, RunWith({"Hello world.exe", "-g"}));
            EXPECT_EQ(c.Printed, Printed);
        }
        // The log is removed at the start of each case and the program is rewritten at the same
        // path. Expecting exactly one query per case therefore shows that a changed program is
        // asked again.
        EXPECT_EQ(1, ReadTestFile(log).count("--version\n")) << "asked once per program";
    }
}

// The real yt-dlp, found on PATH, resolving pages served on 127.0.0.1.
class RealExtractorTest : public ExtractorTest {
protected:
    // The base setup opens the library for the direct Run calls. LoadEngine then loads it by path
    // for ResolveMedia, EngineOutput, OutputTemplate and FormatSelector, which these tests use.
    static void SetUpTestSuite() {
        ExtractorTest::SetUpTestSuite();
        ASSERT_TRUE(LoadEngine(KAVRO_ENGINE_PATH)) << EngineLoadError().toStdString();
    }
};

namespace {

// One Representation of a DASH manifest. With a file it is that file and its index
// (SegmentBase), which yt-dlp lists with protocol http; without one it is numbered
// segments (SegmentTemplate), protocol http_dash_segments. Resolving reads only the
// manifest, so the files themselves need not exist.
struct TRepresentation {
    const char* Id;
    const char* MimeType;
    const char* Codecs;
    int Width; // 0 for audio
    int Height;
    int Bandwidth;
    // A name sets the form with a BaseURL. It is relative to the manifest's address, so "high.mp4"
    // resolves to /files/high.mp4 beside the manifest. Null selects the SegmentTemplate form.
    const char* File;
};

// Builds a static ten-second MPD with one AdaptationSet holding one Representation for each entry,
// in the order given. For example, {"low", "video/mp4", Muxed, 640, 360, 800000, "low.mp4"} gives
// bandwidth 800000, width 640, height 360 and a BaseURL of low.mp4, with bytes 0-699 as the
// initialisation and 700-795 as the index. Without a file, two-second segments (duration 2000 at
// timescale 1000) are named low-1.m4s, low-2.m4s and so on.
QByteArray DashManifest(std::initializer_list<TRepresentation> representations) {
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                      "mediaPresentationDuration=\"PT10S\" minBufferTime=\"PT1S\" "
                      "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n<Period>\n";
    for (const TRepresentation& r : representations) {
        text += "<AdaptationSet mimeType=\"" + QByteArray(r.MimeType) +
                "\">\n<Representation id=\"" + r.Id + "\" codecs=\"" + r.Codecs +
                "\" bandwidth=\"" + QByteArray::number(r.Bandwidth) + '"';
        // A width of 0 marks audio, which gets a sampling rate instead of dimensions.
        if (r.Width > 0)
            text += " width=\"" + QByteArray::number(r.Width) + "\" height=\"" +
                    QByteArray::number(r.Height) + '"';
        else
            text += " audioSamplingRate=\"44100\"";
        text += ">\n";
        if (r.File)
            text += "<BaseURL>" + QByteArray(r.File) +
                    "</BaseURL>\n<SegmentBase indexRange=\"700-795\">"
                    "<Initialization range=\"0-699\"/></SegmentBase>\n";
        else
            text += "<SegmentTemplate timescale=\"1000\" duration=\"2000\" startNumber=\"1\" "
                    "initialization=\"" +
                    QByteArray(r.Id) + "-init.m4s\" media=\"" + r.Id + "-$Number$.m4s\"/>\n";
        text += "</Representation>\n</AdaptationSet>\n";
    }
    return text + "</Period>\n</MPD>\n";
}

// Names a video codec and an audio codec together, so a representation using it is one stream
// carrying both. The tests that use it expect an empty AudioURL.
constexpr char Muxed[] = "avc1.64001f,mp4a.40.2";

} // namespace

// ResolveMedia passes over the 2160-line stream and picks "high", whose 1012 lines are the most
// not above 1080. The name comes back as "Concert_(1080p)_Concert.mp4" although the engine printed
// 1012, so FileName is not the printed height copied as it stands.
TEST_F(RealExtractorTest, HeightTemplateGivesTheFourLineLayout) {
    QTemporaryDir site;
    // Streams at three heights; the best under 1080 lines is 1012 lines high.
    WriteTestFile(site.filePath(QStringLiteral("Concert.mpd")),
                  DashManifest({
                      {"low", "video/mp4", Muxed, 640, 360, 800000, "low.mp4"},
                      {"high", "video/mp4", Muxed, 1800, 1012, 3000000, "high.mp4"},
                      {"uhd", "video/mp4", Muxed, 3840, 2160, 9000000, "uhd.mp4"},
                  }));
    TestServer server(site.path());

    TResolvedMedia media;
    ASSERT_TRUE(ResolveMedia(server.Url(QStringLiteral("/files/Concert.mpd")),
                             QStringLiteral("mp4"), QStringLiteral("1080"), false, media))
        << EngineOutput().toStdString();
    EXPECT_EQ(server.Url(QStringLiteral("/files/high.mp4")), media.VideoURL);
    EXPECT_EQ(QString(), media.AudioURL);
    EXPECT_EQ(QStringLiteral("Concert_(1080p)_Concert.mp4"), media.FileName);
    // The engine printed the height on a line of its own, as the template asks.
    EXPECT_TRUE(EngineOutput().contains(u"Concert_(\r\n1012\r\np)_Concert.mp4"))
        << EngineOutput().toStdString();
}

// Each case traces the preference. In Both.mpd the direct video (2 Mbit/s) and audio beat the
// segmented ones at 5 Mbit/s and 256 kbit/s. In Segmented.mpd no video is direct, so the video
// falls back on the manifest's own address while the audio stays direct. Asking for m4a without
// muxing returns the audio alone as VideoURL. On Show.html the direct hd.mp4 beats the HLS variant
// at the same 720 lines. With HLS alone, the 1280x720 variant's playlist is chosen.
TEST_F(RealExtractorTest, AStreamFetchedDirectlyWinsOverPlaylistsAndSegments) {
    QTemporaryDir site;
    // In every pair at one height the playlist or the segments carry more bits,
    // so that they would win if the protocol did not count.
    WriteTestFile(site.filePath(QStringLiteral("Both.mpd")),
                  DashManifest({
                      {"v", "video/mp4", "avc1.64002a", 1800, 1012, 2000000, "video.mp4"},
                      {"vs", "video/mp4", "avc1.64002a", 1800, 1012, 5000000, nullptr},
                      {"a", "audio/mp4", "mp4a.40.2", 0, 0, 128000, "audio.m4a"},
                      {"as", "audio/mp4", "mp4a.40.2", 0, 0, 256000, nullptr},
                  }));
    WriteTestFile(site.filePath(QStringLiteral("Segmented.mpd")),
                  DashManifest({
                      {"vs", "video/mp4", "avc1.64002a", 1800, 1012, 5000000, nullptr},
                      {"a", "audio/mp4", "mp4a.40.2", 0, 0, 128000, "audio.m4a"},
                      {"as", "audio/mp4", "mp4a.40.2", 0, 0, 256000, nullptr},
                  }));
    WriteTestFile(site.filePath(QStringLiteral("Direct.mpd")),
                  DashManifest({{"hd", "video/mp4", Muxed, 1280, 720, 1500000, "hd.mp4"}}));
    WriteTestFile(site.filePath(QStringLiteral("Show.m3u8")),
                  "#EXTM3U\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,"
                  "CODECS=\"avc1.64001f,mp4a.40.2\"\nlow.m3u8\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,"
                  "CODECS=\"avc1.64001f,mp4a.40.2\"\nhigh.m3u8\n");
    // A page that offers the same show both ways, as players with a fallback do.
    WriteTestFile(site.filePath(QStringLiteral("Show.html")),
                  "<!DOCTYPE html>\n<html><head><title>Show</title></head><body>\n"
                  "<video controls>\n"
                  "<source src=\"Direct.mpd\" type=\"application/dash+xml\">\n"
                  "<source src=\"Show.m3u8\" type=\"application/x-mpegURL\">\n"
                  "</video>\n</body></html>\n");
    TestServer server(site.path());

    struct Case {
        const char* Name;
        const char* Page;
        const char* Ext;
        const char* Height;
        bool Mux;
        const char* Video;
        const char* Audio; // empty: one stream
    } const cases[] = {
        {"direct and segmented video and audio, merged", "Both.mpd", "mp4", "1080", true,
         "video.mp4", "audio.m4a"},
        // A stream with nothing direct falls back on the best of any kind: the manifest's or the
        // playlist's address, which the job then refuses as no media.
        {"each stream falls back on its own", "Segmented.mpd", "mp4", "1080", true, "Segmented.mpd",
         "audio.m4a"},
        {"audio only", "Both.mpd", "m4a", "", false, "audio.m4a", ""},
        {"a direct stream beside HLS on one page", "Show.html", "mp4", "720", false, "hd.mp4", ""},
        {"HLS only", "Show.m3u8", "mp4", "720", false, "high.m3u8", ""},
    };
    // Maps a name in the served folder to its address under /files/, the form in which the server
    // and the resolved URLs spell it.
    const auto url = [&](const char* name) {
        return server.Url(QStringLiteral("/files/") + QString::fromLatin1(name));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TResolvedMedia media;
        ASSERT_TRUE(ResolveMedia(url(c.Page), QString::fromLatin1(c.Ext),
                                 QString::fromLatin1(c.Height), c.Mux, media))
            << EngineOutput().toStdString();
        EXPECT_EQ(url(c.Video), media.VideoURL) << EngineOutput().toStdString();
        // An empty Audio string in a case means one stream, so AudioURL must be empty.
        EXPECT_EQ(*c.Audio ? url(c.Audio) : QString(), media.AudioURL);
    }
}

// The only stream is a plain MP4 file, so no 3gp format can match. ResolveMedia must throw an
// EKavroError whose message is "QualityUnavailable". Returning normally reaches ADD_FAILURE; any
// other exception type escapes to the test framework.
TEST_F(RealExtractorTest, AFormatThePageLacksIsReportedAsSuch) {
    QTemporaryDir site;
    WriteTestFile(site.filePath(QStringLiteral("clip.mp4")), QByteArray(4096, '\0'));
    TestServer server(site.path());

    TResolvedMedia media;
    try {
        ResolveMedia(server.Url(QStringLiteral("/files/clip.mp4")), QStringLiteral("3gp"),
                     QStringLiteral("144"), false, media);
        ADD_FAILURE() << "no error: " << EngineOutput().toStdString();
    } catch (const EKavroError& error) {
        EXPECT_EQ(QStringLiteral("QualityUnavailable"), ErrorMessage(error));
    }
}

TEST_F(RealExtractorTest, DirectMediaFileResolvesToItself) {
    QTemporaryDir site;
    WriteTestFile(site.filePath(QStringLiteral("clip.mp4")), QByteArray(4096, '\0'));
    TestServer server(site.path());

    TResolvedMedia media;
    ASSERT_TRUE(ResolveMedia(server.Url(QStringLiteral("/files/clip.mp4")), QStringLiteral("mp4"),
                             QStringLiteral("720"), false, media))
        << EngineOutput().toStdString();
    // The resolved address is the file's own address, unchanged.
    EXPECT_EQ(server.Url(QStringLiteral("/files/clip.mp4")), media.VideoURL);
    // A plain file states no height; the engine prints NA for it.
    EXPECT_EQ(QStringLiteral("clip_(NAp)_clip.mp4"), media.FileName);
}

namespace {

// The worker processes that this process started: children whose command line
// carries the worker's program.
QList<pid_t> WorkersOf(pid_t parent) {
    // Scans the numeric entries of /proc. The command name in stat is in parentheses and may
    // itself contain spaces or ")", so the fields are split after the last ")". The first field
    // after it is the state and the second the parent's id. Only direct children whose command
    // line contains "extractor worker" are kept. That text holds a space, so it must fall inside
    // one NUL-separated argument. A process that exits during the scan reads as empty and is
    // skipped, because the split then gives one field.
    QList<pid_t> workers;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number)
            continue;
        const QByteArray stat = ReadTestFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == parent &&
            ReadTestFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains("extractor worker"))
            workers.append(pid);
    }
    return workers;
}

} // namespace

// Each vector runs twice. The first run goes through the one-shot yt-dlp found on PATH, named in
// KAVRO_EXTRACTOR. The second runs without the override, so the resident worker answers. Result
// and output must match byte for byte. The vectors cover the program's own template and selector,
// a plain template, a selector the clip cannot satisfy, and a 404 page, so failures must match as
// well. At the end exactly one worker child must remain, serving all four vectors.
TEST_F(RealExtractorTest, TheResidentWorkerAnswersAsTheOneShotProgramDoes) {
    QTemporaryDir site;
    WriteTestFile(site.filePath(QStringLiteral("Concert.m3u8")),
                  "#EXTM3U\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow.m3u8\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1800x1012\nhigh.m3u8\n");
    WriteTestFile(site.filePath(QStringLiteral("clip.mp4")), QByteArray(4096, '\0'));
    TestServer server(site.path());
    const QByteArray hls = server.Url(QStringLiteral("/files/Concert.m3u8")).toUtf8();
    const QByteArray clip = server.Url(QStringLiteral("/files/clip.mp4")).toUtf8();
    const QByteArrayList vectors[] = {
        {"Hello world.exe", "-g", "--get-filename", "-o",
         OutputTemplate(QStringLiteral("1080")).toUtf8(), "-f",
         FormatSelector(QStringLiteral("mp4"), QStringLiteral("1080"), false).toUtf8(), hls},
        {"Hello world.exe", "-g", "--get-filename", "-o", "%(title)s.%(ext)s", "-f", "best", clip},
        {"Hello world.exe", "-g", "-f", "bestvideo[ext=webm]", clip},
        {"Hello world.exe", "-g", server.Url(QStringLiteral("/status/404")).toUtf8()},
    };
    const QByteArray oneShot =
        QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("yt-dlp")));
    // findExecutable returns an empty string when yt-dlp is not on PATH, and the comparison would
    // then have no reference to compare against.
    ASSERT_FALSE(oneShot.isEmpty());
    for (const QByteArrayList& vector : vectors) {
        SCOPED_TRACE(vector.join(' ').toStdString());
        qputenv("KAVRO_EXTRACTOR", oneShot);
        Printed.clear();
        const int expectedResult = RunWith(vector);
        const QByteArray expected = Printed;
        qunsetenv("KAVRO_EXTRACTOR");
        Printed.clear();
        EXPECT_EQ(expectedResult, RunWith(vector));
        EXPECT_EQ(expected, Printed);
    }
    EXPECT_EQ(1, WorkersOf(getpid()).size()) << "one worker served every request";
}

// Run in a process of its own by the test below: starts the worker, says so,
// and waits to be killed.
TEST_F(RealExtractorTest, HoldsAWorker) {
    // Runs only when the parent test sets KAVRO_TEST_HOLD_WORKER. The --version run starts the
    // worker that the parent then looks for. stdout is a pipe to the parent and so is buffered, so
    // "ready" is flushed at once. The read then blocks, because the parent never writes to stdin,
    // and the process ends only when it is killed.
    if (qEnvironmentVariableIsEmpty("KAVRO_TEST_HOLD_WORKER"))
        GTEST_SKIP() << "a helper of TheWorkerEndsWithItsProgram";
    RunWith({"Hello world.exe", "--version"});
    fputs("ready\n", stdout);
    fflush(stdout);
    char byte;
    [[maybe_unused]] const ssize_t ignored = read(STDIN_FILENO, &byte, 1);
}

// Starts this test binary again, filtered to HoldsAWorker. It reads the helper's output until
// "ready" arrives, or until no output has come for 60 seconds or the helper has exited. It then
// requires exactly one worker whose parent is the helper. The kill gives the helper no chance to
// clean up, so the worker must notice on its own that its program is gone.
TEST_F(RealExtractorTest, TheWorkerEndsWithItsProgramEvenWhenThatIsKilled) {
    QProcess holder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KAVRO_TEST_HOLD_WORKER"), QStringLiteral("1"));
    holder.setProcessEnvironment(env);
    holder.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=RealExtractorTest.HoldsAWorker")});
    ASSERT_TRUE(holder.waitForStarted(10000));
    QByteArray output;
    while (!output.contains("ready\n") && holder.waitForReadyRead(60000))
        output += holder.readAllStandardOutput();
    ASSERT_TRUE(output.contains("ready\n")) << output.toStdString();
    const QList<pid_t> workers = WorkersOf(static_cast<pid_t>(holder.processId()));
    ASSERT_EQ(1, workers.size());

    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(10000));
    const QString proc = QStringLiteral("/proc/%1").arg(workers.front());
    EXPECT_TRUE(WaitUntil([&] {
        // Gone, or a zombie waiting for init to reap it.
        const QByteArray stat = ReadTestFile(proc + QStringLiteral("/stat"));
        // In stat, the first character after ") " is the process state; an empty read means the
        // entry no longer exists.
        return stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2).startsWith('Z');
    }));
}

// The script creates the marker and then sleeps 600 seconds. Waiting for the marker ensures
// Terminate arrives while the extractor is actually running. The job must finish within 20
// seconds, far less than the sleep, and raise no error event. The flag is atomic because the event
// handler may run on the job's thread.
TEST_F(RealExtractorTest, StopEndsAnExtractionThatWouldRunForMinutes) {
    const QString marker = Home.filePath(QStringLiteral("started"));
    const QString script = Home.filePath(QStringLiteral("slow-extractor"));
    WriteTestFile(script, "#!/bin/sh\ntouch '" + QFile::encodeName(marker) + "'\nsleep 600\n",
                  true);
    qputenv("KAVRO_EXTRACTOR", script.toUtf8());
    QTemporaryDir out;
    TDownloadThread job(QStringLiteral("https://www.youtube.com/watch?v=abc"), QString(),
                        out.path(), QStringLiteral("mp4"), QStringLiteral("720"), 0, 0, 0);
    std::atomic<bool> failed{false};
    job.SetOnErrorEvent([&](TDownloadThread*, const QString&) { failed.store(true); });
    job.Start();
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(marker); }));
    job.Terminate();
    EXPECT_TRUE(WaitUntil([&] { return job.Finished(); }, std::chrono::seconds(20)))
        << "the extractor was not stopped";
    job.WaitFor();
    EXPECT_FALSE(failed.load()) << "a stop is no error";
}
