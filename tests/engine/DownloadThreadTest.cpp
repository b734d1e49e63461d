/*
 * Tests the download job from address resolution through the transfers, the optional muxing step,
 * stops and error reports, against a fake engine and a local media site. MakeJob wires every job
 * event into Record, so each test compares the ordered list from TakeEvents with an expected one.
 * The start and end events reach the test thread only when the test serves synchronize calls, so
 * tests that stop a job mid-run serve those calls by hand, and WaitFor serves any call still
 * pending. The output folder and the recorded events are shared fixture state, and tests that loop
 * over cases clear both before each case.
 */
#include "EngineBridge.h"
#include "FakeEngine.h"
#include "KavroTest.h"
#include "ManagedEngine.h"
#include "MediaSite.h"
#include "ScopedEnv.h"
#include "SyncWait.h"
#include "TestFiles.h"
#include "uDownloadThread.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace {

// Sizes of the site's two files; merged output is checked against the pattern bytes of these
// lengths.
constexpr qsizetype VideoSize = TMediaSite::VideoSize;
constexpr qsizetype AudioSize = TMediaSite::AudioSize;
// A page address with a video key and an extra time parameter; the merge test shows that the
// engine receives it without the time parameter.
const QString PageUrl = QStringLiteral("https://www.youtube.com/watch?v=abc&t=1");

class DownloadThreadTest : public testing::Test {
protected:
    static void SetUpTestSuite() { FakeEngine::Load(); }

    QByteArray Line(const char* path) const { return Site.Line(path); }
    // What the engine prints for one stream, and for video plus audio.
    QByteArrayList SingleAnswer(const char* video = "/files/v.bin") const {
        // Service values, one stream line and the title split over lines; the job then reports one
        // start event of count 1.
        return {NO_SERVICE_VALUES + Line(video) + "\nClip_(\n1012\np)_abc.mp4\n"};
    }
    // Two stream lines, video first and audio second, so the job reports starts 1/2 and 2/2 and
    // then merges.
    QByteArrayList MergeAnswer(const char* video = "/files/v.bin") const {
        return {NO_SERVICE_VALUES + Line(video) + '\n' + Line("/files/a.bin") +
                "\nClip_(\n1080\np)_abc.mp4\n"};
    }

    // An empty dir falls back to the fixture's output folder. Every handler records into the
    // shared event list, and some can be made to throw through ThrowIn.
    std::unique_ptr<TDownloadThread> MakeJob(const QString& url, const char* ext,
                                             const char* height, QString dir = {}) {
        if (dir.isEmpty())
            dir = Out.path();
        auto job = std::make_unique<TDownloadThread>(url, QString(), dir, QString::fromLatin1(ext),
                                                     QString::fromLatin1(height), 0, 0, 0);
        // A throw here ends the run with an error event carrying the exception's text, and the
        // engine never runs; the "address-resolution handler fails" case expects zero engine runs.
        job->SetOnGetDownloadURLEvent([this](TDownloadThread*) {
            Record("url");
            if (ThrowIn == "url")
                throw std::runtime_error("handler failed");
        });
        // The index is stored so that OnProgress can tell the video transfer (1) from the audio
        // transfer (2) of a merge.
        job->SetOnDownloadThreadStartEvent([this](TDownloadThread*, const QString& file,
                                                  int32_t index, int32_t count) {
            Index.store(index);
            Record(QStringLiteral("start %1/%2 %3").arg(index).arg(count).arg(file).toStdString());
            if (ThrowIn == "start")
                throw std::runtime_error("handler failed");
        });
        // Runs on the thread that does the transfer; its id is kept so the merge handler can check
        // that merging happens on that same thread.
        job->SetOnThreadData(
            [this](THttpClient*, int32_t, int32_t, int64_t, int64_t read, bool&, void*) {
                TransferThread.store(std::this_thread::get_id());
                Record("progress");
                if (OnProgress)
                    OnProgress(read);
            });
        job->SetOnErrorEvent(
            [this](TDownloadThread*, const QString& msg) { Record("error " + msg.toStdString()); });
        job->SetOnDownloadThreadEndEvent([this](TDownloadThread*) { Record("end"); });
        job->SetOnWaitEvent([this](TDownloadThread*, int32_t) { Record("wait"); });
        // A merge reported from the test thread, or from a thread other than the transfers', gets
        // an " elsewhere" suffix, so every expected list that holds plain "merge N" entries also
        // checks the thread.
        job->SetOnMergeEvent([this](TDownloadThread*, int32_t percent) {
            // On the job's thread, where its transfers reported.
            const auto here = std::this_thread::get_id();
            const bool jobThread = here != UiThread && here == TransferThread.load();
            Record("merge " + std::to_string(percent) + (jobThread ? "" : " elsewhere"));
        });
        // The refused-address case relies on this limit: it expects a run of waits, recorded once,
        // and then the 403 error after a single engine run.
        job->FreshRefusalLimit = 2;
        return job;
    }

    // Handlers run on job threads while the test thread reads, hence the lock. Repeated reports
    // collapse: progress, progress, progress records one "progress", but progress, start, progress
    // keeps both because a start event sits between them.
    void Record(const std::string& event) {
        std::lock_guard lock(EventsMutex);
        if ((event == "progress" || event == "wait") && !Recorded.empty() &&
            Recorded.back() == event)
            return; // a run of reports counts once
        Recorded.push_back(event);
    }
    // Swaps in an empty list, so the next case or check starts from nothing.
    std::vector<std::string> TakeEvents() {
        std::lock_guard lock(EventsMutex);
        return std::exchange(Recorded, {});
    }
    // Builds the expected start event with the full path in the output folder; for example
    // Start(1, 2) gives "start 1/2 <out>/Clip_(1080p)_abc.mp4".
    std::string Start(int index, int count, const char* file = "Clip_(1080p)_abc.mp4") const {
        return QStringLiteral("start %1/%2 %3/%4")
            .arg(index)
            .arg(count)
            .arg(Out.path(), QString::fromLatin1(file))
            .toStdString();
    }
    // Plain files only, sorted by name, so expected lists must be given in alphabetical order.
    QStringList OutFiles() const { return QDir(Out.path()).entryList(QDir::Files, QDir::Name); }

    FakeEngine Engine;
    TMediaSite Site;
    QTemporaryDir Out;
    std::mutex EventsMutex;
    std::vector<std::string> Recorded;
    std::string ThrowIn;
    // Written on the job's thread by the start handler and read in OnProgress, hence atomic.
    std::atomic<int> Index{0};
    // Captured while the fixture is built on the test thread, which serves the synchronize calls.
    const std::thread::id UiThread = std::this_thread::get_id();
    std::atomic<std::thread::id> TransferThread;
    // Optional hook called with the bytes read at each progress report; only the stop-during-video
    // test sets it.
    std::function<void(int64_t)> OnProgress;
};

using EventList = std::vector<std::string>;

} // namespace

TEST_F(DownloadThreadTest, RunsRaiseTheirEventsInOrder) {
    // The user's own extractor: a failed resolution is not the engine's age.
    const QByteArray extractor = "/usr/bin/false";
    // Held for the whole test, so each case below resolves with this extractor.
    const ScopedEnv named("KAVRO_EXTRACTOR", &extractor);
    struct Case {
        const char* Name;
        QByteArrayList Answer;
        QString Url;
        const char* Ext;
        const char* Height;
        std::string ThrowIn;
        EventList Expected;
        int EngineRuns;
        QStringList Files;
    };
    // Cases that reject the address before resolution expect zero engine runs; the engine that
    // never answers is asked three times before the job gives up; a single stream into another
    // container still goes through the merge events.
    const Case cases[] = {
        {"single stream",
         SingleAnswer(),
         PageUrl,
         "mp4",
         "720",
         "",
         {"url", Start(1, 1), "progress", "end"},
         1,
         {QStringLiteral("Clip_(1080p)_abc.mp4")}},
        {"merging",
         MergeAnswer(),
         PageUrl,
         "mp4",
         "1080",
         "",
         {"url", Start(1, 2), "progress", Start(2, 2), "progress", "merge 0", "merge 50",
          "merge 100", "end"},
         1,
         {QStringLiteral("Clip_(1080p)_abc.mp4")}},
        {"one stream into another container",
         SingleAnswer(),
         PageUrl,
         "flv",
         "240",
         "",
         {"url", Start(1, 1, "Clip_(1080p)_abc.flv"), "progress", "merge 0", "merge 50",
          "merge 100", "end"},
         1,
         {QStringLiteral("Clip_(1080p)_abc.flv")}},
        {"address that names no video",
         SingleAnswer(),
         QStringLiteral("https://www.youtube.com/channel/abc"),
         "mp4",
         "720",
         "",
         {"url", "error InvalidYoutubeURL"},
         0,
         {}},
        {"address of another site, even one with a v= key",
         SingleAnswer(),
         QStringLiteral("https://vimeo.com/watch?v=abc"),
         "mp4",
         "720",
         "",
         {"url", "error OtherSite"},
         0,
         {}},
        {"no address at all",
         SingleAnswer(),
         QStringLiteral("  "),
         "mp4",
         "720",
         "",
         {"url", "error EmptyAddress"},
         0,
         {}},
        {"engine never answers",
         {},
         PageUrl,
         "mp4",
         "720",
         "",
         {"url", "error FailedToGetDownloadURL"},
         3,
         {}},
        {"video missing while merging",
         MergeAnswer("/files/gone.bin"),
         PageUrl,
         "webm",
         "720",
         "",
         {"url", Start(1, 2),
          "error HttpStatusError\x1f"
          "404"},
         1,
         {}},
        {"a fresh address the service refuses for good",
         SingleAnswer("/status/403"),
         PageUrl,
         "mp4",
         "720",
         "",
         {"url", Start(1, 1), "wait",
          "error HttpStatusError\x1f"
          "403"},
         1,
         {}},
        {"address-resolution handler fails",
         SingleAnswer(),
         PageUrl,
         "mp4",
         "720",
         "url",
         {"url", "error handler failed"},
         0,
         {}},
        {"start handler fails",
         SingleAnswer(),
         PageUrl,
         "mp4",
         "720",
         "start",
         {"url", Start(1, 1), "error handler failed"},
         1,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh engine per case, so the run count and the answer belong to this case alone.
        FakeEngine engine;
        engine.SetAnswer(c.Answer);
        ThrowIn = c.ThrowIn;
        // Files of an earlier case would otherwise show up in this case's file list.
        for (const QString& file : OutFiles())
            QFile::remove(Out.filePath(file));

        auto job = MakeJob(c.Url, c.Ext, c.Height);
        job->Start();
        job->WaitFor();

        EXPECT_EQ(c.Expected, TakeEvents());
        EXPECT_EQ(c.EngineRuns, engine.RunCount());
        QStringList files = OutFiles();
        // A failed video transfer may leave its part file behind; the comparison ignores it.
        files.removeAll(QStringLiteral("Clip_(1080p)_abc.mp4.video.part"));
        EXPECT_EQ(c.Files, files);
        // Completion must match exactly the cases that leave a finished file.
        EXPECT_EQ(!c.Files.isEmpty(), job->Completed())
            << "complete exactly when the file is there";
    }
}

// A resolution that fails with an extractor too old for the service, or with
// Kavro's own copy lacking its runtime, says so instead of blaming the address.
TEST_F(DownloadThreadTest, AFailedResolutionNamesAnOutdatedEngine) {
    // A private home whose bin folder becomes the whole PATH, so only the script written below can
    // be found there.
    QTemporaryDir home;
    const QString engine = home.filePath(QStringLiteral("data/kavro/engine"));
    const QByteArray data = QFile::encodeName(home.filePath(QStringLiteral("data")));
    const QByteArray path = QFile::encodeName(home.filePath(QStringLiteral("bin")));
    QDir().mkpath(home.filePath(QStringLiteral("bin")));
    struct Case {
        const char* Name;
        const char* Named;   // KAVRO_EXTRACTOR, or none
        const char* OnPath;  // the version yt-dlp on PATH prints, or none there
        const char* Managed; // the managed extractor's version, or none
        bool Runtime;        // the managed runtime is there
        const char* Error;
    } const cases[] = {
        {"the user's own extractor", "/usr/bin/false", "2023.03.04", nullptr, false,
         "FailedToGetDownloadURL"},
        {"Debian's on PATH", nullptr, "2023.03.04", nullptr, false, "EngineOutdated"},
        {"none at all", nullptr, nullptr, nullptr, false, "EngineOutdated"},
        {"a current one on PATH", nullptr, "2099.01.01", nullptr, false, "FailedToGetDownloadURL"},
        {"Kavro's own without its runtime", nullptr, "2099.01.01", "2099.01.02", false,
         "EngineOutdated"},
        {"Kavro's own, too old", nullptr, "2099.01.01", "2023.03.04", true, "EngineOutdated"},
        {"Kavro's own, ready", nullptr, "2023.03.04", "2099.01.02", true, "FailedToGetDownloadURL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts with no managed extractor or runtime and no program on the search path.
        QDir(engine).removeRecursively();
        QFile::remove(home.filePath(QStringLiteral("bin/yt-dlp")));
        // An executable script that prints only the version, which is all the job learns from it.
        if (c.OnPath)
            WriteTestFile(home.filePath(QStringLiteral("bin/yt-dlp")),
                          QByteArray("#!/bin/sh\necho ") + c.OnPath + '\n', true);
        // The managed extractor's main script must never run, since the engine fails resolution
        // before it matters.
        if (c.Managed)
            PlaceManagedVersion(engine, QStringLiteral("extractor"), QString::fromLatin1(c.Managed),
                                {{QStringLiteral("__main__.py"), "print('never run')\n"}});
        if (c.Runtime)
            PlaceManagedVersion(engine, QStringLiteral("runtime"), QStringLiteral("9.9.9"),
                                {{QStringLiteral("deno"), "#!/bin/sh\n"}});
        // Kept alive in this scope, since the variable below is given its address.
        const QByteArray named = c.Named;
        // With no named extractor the variable is given no value, and the job picks an extractor
        // from the managed folder or PATH.
        const ScopedEnv override("KAVRO_EXTRACTOR", c.Named ? &named : nullptr);
        const ScopedEnv dataHome("XDG_DATA_HOME", &data);
        const ScopedEnv searchPath("PATH", &path);

        // The table reads as: a resolution failure blames an outdated engine unless the extractor
        // in use is named by the user, or is current and, when managed, has its runtime.
        auto job = MakeJob(PageUrl, "mp4", "720");
        job->Start();
        job->WaitFor();
        EXPECT_EQ(EventList({"url", std::string("error ") + c.Error}), TakeEvents());
    }
}

TEST_F(DownloadThreadTest, MergedFileHoldsVideoThenAudioAndTheTemporariesAreGone) {
    Engine.SetAnswer(MergeAnswer());
    // Upper-case extension and a trailing slash on the folder; both must come out normalized in
    // FormatExt and FileName.
    auto job = MakeJob(PageUrl, "MP4", "1080", Out.path() + u'/');
    job->Start();
    job->WaitFor();

    EXPECT_EQ(QStringLiteral("mp4"), job->FormatExt());
    // The format selector caps height at the requested 1080, asks for mp4 video and m4a audio, and
    // prefers http(s) streams before falling back to any protocol.
    EXPECT_EQ("(bestvideo[height<=?1080][ext=mp4][protocol~='^https?$']/"
              "bestvideo[height<=?1080][ext=mp4])+(bestaudio[ext=m4a][protocol~='^https?$']/"
              "bestaudio[ext=m4a])",
              Engine.Arguments(1)[8]);
    EXPECT_EQ(QByteArray("https://www.youtube.com/watch?v=abc"), Engine.Arguments(1)[9]);
    EXPECT_EQ(Out.path() + QStringLiteral("/Clip_(1080p)_abc.mp4"), job->FileName());
    // The merged file is the video pattern followed by the audio pattern, so the order of the two
    // streams is checked.
    EXPECT_EQ(PatternBytes(VideoSize) + PatternBytes(AudioSize), ReadTestFile(job->FileName()));
    EXPECT_EQ(QStringList{QStringLiteral("Clip_(1080p)_abc.mp4")}, OutFiles());
    EXPECT_TRUE(job->Completed());
}

TEST_F(DownloadThreadTest, AFailedMergeKeepsTheDownloadedStreamsForTheNextRun) {
    Engine.SetAnswer(MergeAnswer());
    // Saved so it can be restored before the second run below.
    const QByteArray muxer = qgetenv("KAVRO_FFMPEG");
    // A muxer path that does not exist, so the merge fails at its start after both streams have
    // arrived.
    qputenv("KAVRO_FFMPEG", Site.Path("no-such-ffmpeg").toUtf8());
    auto job = MakeJob(PageUrl, "webm", "1080");
    job->Start();
    job->WaitFor();

    const EventList events = TakeEvents();
    ASSERT_FALSE(events.empty());
    // The error name must open the last event, followed by a separator and its details.
    EXPECT_EQ(0u, events.back().rfind("error MuxerStartFailed\x1f", 0)) << events.back();
    // Both streams stay under the engine's file name with their origin records, even though the
    // requested container is webm.
    EXPECT_EQ(QStringList({QStringLiteral("Clip_(1080p)_abc.mp4.audio"),
                           QStringLiteral("Clip_(1080p)_abc.mp4.audio.origin"),
                           QStringLiteral("Clip_(1080p)_abc.mp4.video"),
                           QStringLiteral("Clip_(1080p)_abc.mp4.video.origin")}),
              OutFiles());
    EXPECT_EQ(PatternBytes(VideoSize),
              ReadTestFile(Out.filePath(QStringLiteral("Clip_(1080p)_abc.mp4.video"))));

    // The next run merges what is there and fetches nothing again.
    const qsizetype requests = Site.Server->RequestLog().count("GET ");
    // With the real muxer back, the second run must find the kept streams and send no new GET.
    qputenv("KAVRO_FFMPEG", muxer);
    auto again = MakeJob(PageUrl, "webm", "1080");
    again->Start();
    again->WaitFor();
    EXPECT_EQ("end", TakeEvents().back());
    EXPECT_EQ(requests, Site.Server->RequestLog().count("GET "));
    EXPECT_EQ(QStringList{QStringLiteral("Clip_(1080p)_abc.mp4")}, OutFiles());
    EXPECT_EQ(PatternBytes(VideoSize) + PatternBytes(AudioSize),
              ReadTestFile(Out.filePath(QStringLiteral("Clip_(1080p)_abc.mp4"))));
}

TEST_F(DownloadThreadTest, ReasonsThatNoRetryCanChangeAreReportedAfterOneRun) {
    // Each engine result maps to a fixed error, and the engine must run exactly once for each.
    const std::pair<int, const char*> cases[] = {
        {EngineCannotStart, "error ExtractorStartFailed"},
        {EngineFormatUnavailable, "error QualityUnavailable"},
    };
    for (const auto& [result, error] : cases) {
        SCOPED_TRACE(error);
        FakeEngine engine;
        engine.SetResult(result);
        auto job = MakeJob(PageUrl, "flv", "240");
        job->Start();
        job->WaitFor();
        EXPECT_EQ(EventList({"url", error}), TakeEvents());
        EXPECT_EQ(1, engine.RunCount());
    }
}

TEST_F(DownloadThreadTest, StopDuringTheEngineRunEndsSilentlyAfterThatAttempt) {
    Engine.SetAnswer(SingleAnswer());
    // The fake engine waits on this FIFO before answering, which holds the run open until the test
    // has called Terminate.
    const QString gate = Engine.Path(QStringLiteral("gate"));
    ASSERT_EQ(0, mkfifo(QFile::encodeName(gate).constData(), 0600));
    auto job = MakeJob(PageUrl, "mp4", "720");
    job->Start();
    // Serving synchronize calls lets the address-resolution event through while the engine starts.
    ASSERT_TRUE(WaitUntil([&] {
        TThread::ServeSynchronizeCalls();
        return Engine.RunCount() == 1;
    }));
    job->Terminate();
    // Opening the FIFO for writing blocks until the engine has it open for reading, and then
    // releases it.
    const int fd = open(QFile::encodeName(gate).constData(), O_WRONLY); // lets the engine go on
    ASSERT_GE(fd, 0);
    close(fd);
    job->WaitFor();

    // Only the resolution event remains: the stopped run reports no start, error or end.
    EXPECT_EQ(EventList({"url"}), TakeEvents());
    EXPECT_EQ(1, Engine.RunCount());
    EXPECT_TRUE(OutFiles().isEmpty());
}

TEST_F(DownloadThreadTest, StopDuringTheVideoOfAMergeKeepsWhatArrivedAndMergesNothing) {
    Engine.SetAnswer(MergeAnswer());
    auto job = MakeJob(PageUrl, "mp4", "1080");
    TDownloadThread* raw = job.get();
    // Stops the job as soon as the video transfer has read some bytes, before the audio request
    // can go out.
    OnProgress = [this, raw](int64_t read) {
        if (Index.load() == 1 && read > 0)
            raw->Terminate();
    };
    job->Start();
    job->WaitFor();

    // After the stop no further request goes out and no empty audio file appears.
    EXPECT_EQ(EventList({"url", Start(1, 2), "progress", "end"}), TakeEvents());
    // The partial video stays as a part file with its origin record; no audio file is created.
    EXPECT_EQ(QStringList({QStringLiteral("Clip_(1080p)_abc.mp4.video.origin"),
                           QStringLiteral("Clip_(1080p)_abc.mp4.video.part")}),
              OutFiles());
    const QByteArray video =
        ReadTestFile(Out.filePath(QStringLiteral("Clip_(1080p)_abc.mp4.video.part")));
    // The reported byte count matches what is on disk, and those bytes are the start of the site's
    // video.
    EXPECT_EQ(job->LastDownloaded(), video.size());
    EXPECT_EQ(PatternBytes(VideoSize).left(video.size()), video);
    EXPECT_FALSE(Site.Server->RequestLog().contains("GET /files/a.bin"));
    EXPECT_FALSE(job->Completed());
}

TEST_F(DownloadThreadTest, StopEndsAMergeThatWouldRunForMinutesAndKeepsTheStreams) {
    Engine.SetAnswer(MergeAnswer());
    const QString marker = Site.Path("muxer-started");
    const QString muxer = Site.Path("slow-ffmpeg");
    // The muxer touches the marker, writes into its eighth argument and then sleeps ten minutes;
    // only a kill ends it early.
    WriteTestFile(muxer,
                  "#!/bin/sh\ntouch '" + QFile::encodeName(marker) +
                      "'\necho partial > \"$8\"\nsleep 600\n",
                  true);
    qputenv("KAVRO_FFMPEG", muxer.toUtf8());
    auto job = MakeJob(PageUrl, "mp4", "1080");
    job->Start();
    // Serving calls during the wait lets the start events pass, so the job can reach the muxer.
    ASSERT_TRUE(WaitUntil([&] {
        TThread::ServeSynchronizeCalls(); // the job's start events
        return QFileInfo::exists(marker);
    }));
    job->Terminate();
    job->WaitFor(); // would wait for the muxer's ten minutes

    const EventList events = TakeEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ("end", events.back()) << "a stop is no error";
    // The stop must remove the muxer's partial output while keeping both streams and their origin
    // records.
    EXPECT_EQ(QStringList({QStringLiteral("Clip_(1080p)_abc.mp4.audio"),
                           QStringLiteral("Clip_(1080p)_abc.mp4.audio.origin"),
                           QStringLiteral("Clip_(1080p)_abc.mp4.video"),
                           QStringLiteral("Clip_(1080p)_abc.mp4.video.origin")}),
              OutFiles())
        << "both streams stay with their records; the muxer's partial output goes";
}

TEST_F(DownloadThreadTest, AStopThatMeetsAWaitingEventDoesNotDeadlock) {
    // The call to serve last before stopping: 1 the address-resolution event,
    // 2 the start event; the stop then meets the start event or the end event.
    struct Case {
        const char* Name;
        // How many synchronize calls are served before the stop; the call left pending is the one
        // the stop meets.
        int Served;
        EventList Expected;
    } const cases[] = {
        {"stop meets the start event", 1, {"url", Start(1, 1), "end"}},
        {"stop meets the end event", 2, {"url", Start(1, 1), "progress", "end"}},
    };
    // A tiny file, so the transfer ends at once and the job soon waits on its next event.
    WriteTestFile(Site.Path("small.bin"), "tiny");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeEngine engine;
        engine.SetAnswer(SingleAnswer("/files/small.bin"));
        for (const QString& file : OutFiles())
            QFile::remove(Out.filePath(file));
        auto job = MakeJob(PageUrl, "mp4", "720");
        job->Start();
        // With Served 1: wait for the resolution call and serve it, then wait for the start call
        // and leave it pending. With Served 2 the start call is served too, and the end call is
        // left pending.
        for (int served = 0; served <= c.Served; ++served) {
            ASSERT_TRUE(WaitUntil(&TThread::SynchronizeCallPending, std::chrono::seconds(5)))
                << testing::PrintToString(TakeEvents());
            if (served < c.Served)
                TThread::ServeSynchronizeCalls();
        }
        job->Terminate();
        job->WaitFor(); // hangs, and the test times out, unless the wait serves the event
        // When the stop meets the start event, the expected list still holds that start but no
        // progress: the transfer never runs.
        EXPECT_EQ(c.Expected, TakeEvents());
    }
}
