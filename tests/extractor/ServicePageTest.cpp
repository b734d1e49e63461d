/*
 * Before any test, the suite copies the current extractor into a release folder with a SHA-256
 * checksum file and a signature over it. It serves that folder from a local TestServer and
 * installs the extractor through UpdateExtractor into a temporary XDG data folder, so every later
 * job uses that verified copy through the worker. Each test then runs TDownloadThread jobs on
 * TServiceSite watch pages. It checks the file written with TServiceSite::Probe and a full ffmpeg
 * decode, and reads the server's request and response logs for headers, 403 answers and repeated
 * resolutions. When the extractor file is absent, suite setup stops early and every test skips.
 */
#include "EngineBridge.h"
#include "EngineInstaller.h"
#include "KavroError.h"
#include "KavroTest.h"
#include "QualityCatalogue.h"
#include "ServiceSite.h"
#include "SigningKey.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "uDownloadThread.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

// Downloads as users make them today: the current extractor, installed as
// Kavro's own verified copy from a signed release and run by the resident
// worker, on watch addresses answered by pages shaped like today's video
// service (see ServiceSite.h). Debian's older extractor runs the same pages.

namespace {

// The path comes from a build-time macro. A missing file makes the suite skip rather than fail.
const QString CurrentExtractor = QStringLiteral(KAVRO_CURRENT_EXTRACTOR);

// Collects what one job reported. An empty Error means the error event never fired, and Waits
// keeps each countdown value in the order shown.
struct TOutcome {
    QString Error;
    QString File;
    bool Completed = false;
    std::vector<int32_t> Waits; // the countdown the job showed
};

class ServicePageTest : public testing::Test {
protected:
    // LoadEngine is asserted before the existence check, so a broken engine fails even when the
    // extractor is missing. Data is created only when the extractor exists, and SetUp skips every
    // test while Data is null. The checksum line follows the "<hex>  name" form with two spaces.
    // UpdateExtractor must report Changed because the engine folder starts empty.
    static void SetUpTestSuite() {
        ASSERT_TRUE(LoadEngine(KAVRO_ENGINE_PATH)) << EngineLoadError().toStdString();
        if (!QFileInfo::exists(CurrentExtractor))
            return;
        Data = new QTemporaryDir;
        qputenv("XDG_DATA_HOME", Data->path().toUtf8());
        qputenv("XDG_CONFIG_HOME", TServiceSite::ProcessConfigHome().toUtf8());
        qputenv("XDG_CACHE_HOME", Data->filePath(QStringLiteral("cache")).toUtf8());
        qunsetenv("KAVRO_EXTRACTOR");
        // The release as its makers publish it: the program, its checksums
        // and their signature.
        const TSigningKey makers;
        QTemporaryDir site;
        QDir().mkpath(site.filePath(QStringLiteral("release")));
        const QString program = site.filePath(QStringLiteral("release/yt-dlp"));
        ASSERT_TRUE(QFile::copy(CurrentExtractor, program));
        const QString sums = site.filePath(QStringLiteral("release/SHA2-256SUMS"));
        WriteTestFile(sums, Sha256(ReadTestFile(program)) + "  yt-dlp\n");
        makers.Sign(sums, sums + QStringLiteral(".sig"));
        // The release site and its server exist only inside this function. The installed copy
        // lives under Data, which lasts for the whole suite.
        const TestServer server(site.path());
        TEngineInstallOptions options;
        options.EngineFolder = Data->filePath(QStringLiteral("kavro/engine"));
        options.ExtractorReleases = server.Url(QStringLiteral("/tree/release/"));
        options.ExtractorKey = makers.PublicKey();
        ASSERT_TRUE(UpdateExtractor(options).Changed);
    }
    static void TearDownTestSuite() {
        delete Data;
        Data = nullptr;
    }

    void SetUp() override {
        if (!Data)
            GTEST_SKIP() << "the current extractor is not at " << CurrentExtractor.toStdString();
        qunsetenv("KAVRO_EXTRACTOR");
    }
    void TearDown() override { qunsetenv("KAVRO_EXTRACTOR"); }

    // One download of a catalogue entry, run as the window runs it.
    TOutcome Download(const QString& url, const QString& ext, const QString& height,
                      const std::function<void(TDownloadThread&, int32_t)>& onWait = {}) {
        // The error handler takes the lock because it may be called from the job's thread. The
        // wait handler passes the job itself on, so a test can call Terminate from inside the
        // countdown. Start followed by WaitFor makes the call blocking, and FileName and Completed
        // are read only after that.
        TOutcome outcome;
        std::mutex lock;
        TDownloadThread job(url, QString(), Out.path(), ext, height, 0, 0, 0);
        job.SetOnErrorEvent([&](TDownloadThread*, const QString& message) {
            std::lock_guard guard(lock);
            outcome.Error = message;
        });
        job.SetOnWaitEvent([&](TDownloadThread* sender, int32_t left) {
            outcome.Waits.push_back(left);
            if (onWait)
                onWait(*sender, left);
        });
        job.Start();
        job.WaitFor();
        outcome.File = job.FileName();
        outcome.Completed = job.Completed();
        return outcome;
    }
    // Decodes the whole file into ffmpeg's null output and reports only errors. A result of empty
    // QString means exit code 0 with nothing printed; any error text, even with exit code 0, makes
    // the result non-empty.
    static QString Plays(const QString& file) {
        const TCapturedRun run =
            SpawnAndCapture({QStringLiteral("ffmpeg"), QStringLiteral("-v"),
                             QStringLiteral("error"), QStringLiteral("-i"), file,
                             QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")},
                            QString());
        return run.ExitCode == 0 ? QString::fromUtf8(run.Output)
                                 : QStringLiteral("exit code %1: %2")
                                       .arg(run.ExitCode)
                                       .arg(QString::fromUtf8(run.Output));
    }
    // The media requests the server answered, by status.
    static int Answers(const TServiceSite& site, const char* status) {
        // Each matching line adds the bool's value, 1. For example, "403 GET /media/a" counts when
        // status is "403".
        int count = 0;
        for (const QByteArray& line : site.ResponseLog().split('\n'))
            count += line.startsWith(QByteArray(status) + " GET /media/");
        return count;
    }

    // The heads of the media requests the server received.
    static QByteArrayList MediaRequests(const TServiceSite& site) {
        // The log is line by line, and each line starting with GET, POST or HEAD opens a new
        // request. Only GET /media/ requests are collected, each with every following header line
        // up to the next request line. Lines before the first request line are dropped because
        // media starts false.
        QByteArrayList heads;
        bool media = false;
        for (const QByteArray& line : site.RequestLog().split('\n')) {
            if (line.startsWith("GET ") || line.startsWith("POST ") || line.startsWith("HEAD ")) {
                media = line.startsWith("GET /media/");
                if (media)
                    heads.append(QByteArray());
            }
            if (media)
                heads.back() += line + '\n';
        }
        return heads;
    }

    // Held on the heap so the folder lasts the whole suite; null tells SetUp to skip. Out is a new
    // output folder for each test.
    static inline QTemporaryDir* Data = nullptr;
    QTemporaryDir Out;
};

} // namespace

// Downloads every catalogue entry from the plain page. The expected table is indexed the same way
// as QualityCatalogue(): a file name suffix and the Probe summary. Each file is removed after its
// checks. The suite then expects no leftover .part, .video or .audio files and no 403 answers from
// the server.
TEST_F(ServicePageTest, EveryEntryDeliversWhatItNamesOnTodaysService) {
    const TServiceSite site;
    // The page offers H.264 video without audio at 144p to 1080p, VP9 at 144p,
    // 360p and 720p, AAC and Opus audio, and one combined MP4 at 360p.
    const char* const expected[QualityCatalogueSize][2] = {
        {"_(1080p)_kavro-plain.mp4", "mp4 h264 1920x1080,aac"},
        {"_(1080p)_kavro-plain.mp4", "mp4 h264 1920x1080,aac"},
        {"_(1080p)_kavro-plain.mp4", "mp4 h264 1920x1080,aac"},
        {"_(1080p)_kavro-plain.mp4", "mp4 h264 1920x1080,aac"},
        {"_(720p)_kavro-plain.mp4", "mp4 h264 1280x720,aac"}, // not the combined 360p
        {"_(480p)_kavro-plain.mp4", "mp4 h264 854x480,aac"},
        {"_(360p)_kavro-plain.mp4", "mp4 h264 640x360,aac"}, // the combined file
        {"_(240p)_kavro-plain.mp4", "mp4 h264 426x240,aac"},
        {"_(144p)_kavro-plain.mp4", "mp4 h264 256x144,aac"},
        {"_(720p)_kavro-plain.webm", "webm vp9 1280x720,opus"},
        {"_(720p)_kavro-plain.webm", "webm vp9 1280x720,opus"},
        {"_(720p)_kavro-plain.webm", "webm vp9 1280x720,opus"},
        {"_(720p)_kavro-plain.webm", "webm vp9 1280x720,opus"},
        {"_(720p)_kavro-plain.webm", "webm vp9 1280x720,opus"},
        {"_(360p)_kavro-plain.webm", "webm vp9 640x360,opus"},
        {"_(360p)_kavro-plain.webm", "webm vp9 640x360,opus"},
        {"_(144p)_kavro-plain.webm", "webm vp9 256x144,opus"},
        {"_(144p)_kavro-plain.webm", "webm vp9 256x144,opus"},
        {"_(240p)_kavro-plain.flv", "flv h264 426x240,aac"}, // copied from MP4 streams
        {"_(240p)_kavro-plain.3gp", "3gp h264 426x240,aac"},
        {"_(144p)_kavro-plain.3gp", "3gp h264 256x144,aac"},
        {"_kavro-plain.webm", "webm opus"},
        {"_kavro-plain.m4a", "mp4 aac"},
    };
    for (int i = 0; i < QualityCatalogueSize; ++i) {
        const TQualityCatalogueEntry& entry = QualityCatalogue()[i];
        SCOPED_TRACE(testing::Message() << i << ' ' << entry.Literal);
        const TOutcome outcome =
            Download(TServiceSite::WatchUrl(TServiceSite::PlainPage),
                     QString::fromLatin1(entry.Ext), QString::fromLatin1(entry.Height));
        ASSERT_TRUE(outcome.Error.isEmpty()) << outcome.Error.toStdString();
        EXPECT_TRUE(outcome.Completed);
        EXPECT_TRUE(outcome.File.endsWith(QString::fromLatin1(expected[i][0])))
            << outcome.File.toStdString();
        EXPECT_EQ(QString::fromLatin1(expected[i][1]), TServiceSite::Probe(outcome.File));
        EXPECT_EQ(QString(), Plays(outcome.File));
        // Entries that give the same file would otherwise be numbered.
        QFile::remove(outcome.File);
    }
    EXPECT_EQ(QStringList(), QDir(Out.path())
                                 .entryList({QStringLiteral("*.part"), QStringLiteral("*.video"),
                                             QStringLiteral("*.audio")},
                                            QDir::Files))
        << "nothing of the work stays behind";
    EXPECT_EQ(0, Answers(site, "403")) << site.ResponseLog().toStdString();
}

// Each case runs first through the installed copy and then through /usr/bin/yt-dlp named in
// KAVRO_EXTRACTOR. The override is set only for the second extractor, which is why "current" has
// to come first; TearDown clears it. A new TServiceSite for each case keeps its logs separate. The
// countdown must never rise except in the refusal case, where another wait may start over. Every
// media request must carry the site's token header and user agent.
TEST_F(ServicePageTest, WaitsHeadersCookiesAndRefusalsAreMetByEitherExtractor) {
    struct Case {
        const char* Name;
        QString Page;
        const char* Ext;
        const char* Height;
        const char* Probe;
        bool Waits;   // the job has to wait
        bool Refused; // the page refuses fresh addresses for a while
    } const cases[] = {
        {"a wait before merged streams", TServiceSite::WaitPage, "mp4", "720",
         "mp4 h264 1280x720,aac", true, false},
        {"a wait before one stream", TServiceSite::WaitPage, "mp4", "360", "mp4 h264 640x360,aac",
         true, false},
        {"a cookie the service set", TServiceSite::CookiePage, "mp4", "240", "mp4 h264 426x240,aac",
         false, false},
        {"fresh addresses refused for two seconds", TServiceSite::LiftPage, "m4a", "", "mp4 aac",
         true, true},
    };
    for (const char* extractor : {"current", "/usr/bin/yt-dlp"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << extractor << ", " << c.Name);
            if (qstrcmp(extractor, "current") != 0)
                qputenv("KAVRO_EXTRACTOR", extractor);
            const TServiceSite site;
            const TOutcome outcome =
                Download(TServiceSite::WatchUrl(c.Page), QString::fromLatin1(c.Ext),
                         QString::fromLatin1(c.Height));
            ASSERT_TRUE(outcome.Error.isEmpty()) << outcome.Error.toStdString();
            EXPECT_EQ(QString::fromLatin1(c.Probe), TServiceSite::Probe(outcome.File));
            // What the service asked for is shown as a countdown.
            EXPECT_EQ(c.Waits, !outcome.Waits.empty());
            for (size_t i = 1; i < outcome.Waits.size() && !c.Refused; ++i)
                EXPECT_GE(outcome.Waits[i - 1], outcome.Waits[i]) << "one countdown";
            EXPECT_EQ(c.Refused, Answers(site, "403") > 0) << site.ResponseLog().toStdString();
            // Every media request carried what the address demands.
            const QString token =
                site.Settings()[QStringLiteral("token_header")].toString() + QStringLiteral(": ");
            for (const QByteArray& head : MediaRequests(site)) {
                EXPECT_TRUE(head.contains(token.toUtf8())) << head.toStdString();
                EXPECT_TRUE(head.contains(
                    "User-Agent: " +
                    site.Settings()[QStringLiteral("user_agent")].toString().toUtf8()))
                    << head.toStdString();
            }
        }
    }
}

// Each GET /watch/ in the request log is one resolution, so the count is the first plus each
// resolution after an expiry. A file that completes needs two or three. When every address dies
// within a second, the job stops after exactly three resolutions. Its error is then the name
// "HttpStatusError" and the status "403", joined by the \x1f separator.
TEST_F(ServicePageTest, AnAddressThatExpiresHalfWayIsResolvedAgainTwiceAtMost) {
    struct Case {
        const char* Name;
        double Expire;
        qint64 Rate;
        bool Completes;
    } const cases[] = {
        // The audio outlasts its address once or twice.
        {"the file completes", 3, 10000, true},
        // Every address serves a second at most: two new ones are not enough.
        {"addresses that die too soon", 1, 4000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TServiceSite site;
        site.SetPage(TServiceSite::ExpiringPage, {.Expire = c.Expire, .Rate = c.Rate});
        const TOutcome outcome = Download(TServiceSite::WatchUrl(TServiceSite::ExpiringPage),
                                          QStringLiteral("mp4"), QStringLiteral("144"));
        const int resolutions = static_cast<int>(site.RequestLog().count("GET /watch/"));
        EXPECT_GE(Answers(site, "403"), 1) << "an address did expire";
        if (c.Completes) {
            ASSERT_TRUE(outcome.Error.isEmpty()) << outcome.Error.toStdString();
            EXPECT_GE(resolutions, 2);
            EXPECT_LE(resolutions, 3);
            EXPECT_EQ(QStringLiteral("mp4 h264 256x144,aac"), TServiceSite::Probe(outcome.File));
            EXPECT_EQ(QString(), Plays(outcome.File));
        } else {
            EXPECT_EQ(QStringLiteral("HttpStatusError\x1f"
                                     "403"),
                      outcome.Error);
            EXPECT_EQ(3, resolutions) << "the first resolution and two more";
            EXPECT_FALSE(outcome.Completed);
        }
    }
}

// The page asks for a 40-second wait. The first countdown callback records the time and calls
// Terminate on the job. Exactly one countdown value, at least 39, must be shown, and the job must
// end within two seconds of the stop. It must end with no error, not completed, and without a
// single media request.
TEST_F(ServicePageTest, StopDuringTheWaitEndsTheJobAtOnceWithoutARequest) {
    const TServiceSite site;
    site.SetPage(TServiceSite::WaitPage, {.Wait = 40});
    std::chrono::steady_clock::time_point stopped;
    const TOutcome outcome =
        Download(TServiceSite::WatchUrl(TServiceSite::WaitPage), QStringLiteral("mp4"),
                 QStringLiteral("720"), [&](TDownloadThread& job, int32_t) {
                     stopped = std::chrono::steady_clock::now();
                     job.Terminate();
                 });
    const auto took = std::chrono::steady_clock::now() - stopped;
    ASSERT_EQ(1u, outcome.Waits.size());
    EXPECT_GE(outcome.Waits.front(), 39);
    EXPECT_LT(took, std::chrono::seconds(2)) << "the stop did not wait for the service";
    EXPECT_TRUE(outcome.Error.isEmpty());
    EXPECT_FALSE(outcome.Completed);
    EXPECT_FALSE(site.RequestLog().contains("GET /media/"));
}
