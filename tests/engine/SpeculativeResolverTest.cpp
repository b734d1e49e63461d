/*
 * Tests that a TSpeculativeResolver, told through Want which address, container and height a
 * download will ask for, runs the fake engine ahead of time and hands its result to the
 * TDownloadThread that later asks for the same choice. A job that takes a stored result must end
 * with the same events and files as one that resolves for itself. The fixture's job callbacks
 * append short event strings to a mutex-guarded list, and the resolver reads its clock from the
 * atomic Now, which tests move forward to age a result. Engine run counts before and after each
 * step show who resolved what, and FIFOs in the engine's folder keep a resolution in flight while
 * a test acts on it.
 */
#include "SpeculativeResolver.h"
#include "FakeEngine.h"
#include "KavroTest.h"
#include "MediaSite.h"
#include "SyncWait.h"
#include "TestFiles.h"
#include "uDownloadThread.h"

#include <QDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;
using EventList = std::vector<std::string>;

const QString PageUrl = QStringLiteral("https://www.youtube.com/watch?v=abc&t=1");

class SpeculativeResolverTest : public testing::Test {
protected:
    // Loaded once for the whole suite rather than per test; each test or case then makes its own
    // FakeEngine.
    static void SetUpTestSuite() { FakeEngine::Load(); }

    QByteArray Answer(const char* video, const char* name = "Clip") const {
        // The engine's answer is NO_SERVICE_VALUES, the site's line for the given path, and a name
        // split over lines; the expected events show these parts joined, so Answer("/files/v.bin")
        // yields the file Clip_(720p)_abc.mp4.
        return NO_SERVICE_VALUES + Site.Line(video) + '\n' + name + "_(\n720\np)_abc.mp4\n";
    }
    // Two site lines, one for each stream, give the case named merging; the name carries 1080p to
    // match the height that case asks for.
    QByteArray MergeAnswer() const {
        return NO_SERVICE_VALUES + Site.Line("/files/v.bin") + '\n' + Site.Line("/files/a.bin") +
               "\nClip_(\n1080\np)_abc.mp4\n";
    }

    // A resolver whose clock the test moves on.
    std::unique_ptr<TSpeculativeResolver> MakeResolver() {
        // The clock turns Now into a time point on the steady clock, so a test ages a stored
        // result by adding to Now instead of sleeping.
        return std::make_unique<TSpeculativeResolver>(
            [this] { return std::chrono::steady_clock::time_point(Now.load()); });
    }
    static void WaitResolved(TSpeculativeResolver& resolver) {
        // Busy is polled, and the assertion fails the test if WaitUntil gives up while the
        // resolver still works.
        ASSERT_TRUE(WaitUntil([&] { return !resolver.Busy(); }));
    }

    // Runs a job to its end and returns its events.
    EventList RunJob(const QString& url, const char* ext, const char* height,
                     TSpeculativeResolver* resolver) {
        auto job = MakeJob(url, ext, height, resolver);
        // WaitFor blocks until the job's thread ends, so every event it sends is recorded before
        // TakeEvents empties the list.
        job->Start();
        job->WaitFor();
        return TakeEvents();
    }
    std::unique_ptr<TDownloadThread> MakeJob(const QString& url, const char* ext,
                                             const char* height, TSpeculativeResolver* resolver) {
        auto job =
            std::make_unique<TDownloadThread>(url, QString(), Out.path(), QString::fromLatin1(ext),
                                              QString::fromLatin1(height), 0, 0, 0);
        // A null resolver makes the job resolve on its own, which gives each case its baseline
        // events and engine run.
        job->SetSpeculation(resolver);
        job->SetOnGetDownloadURLEvent([this](TDownloadThread*) { Record("url"); });
        job->SetOnDownloadThreadStartEvent(
            [this](TDownloadThread*, const QString& file, int32_t index, int32_t count) {
                Record(QStringLiteral("start %1/%2 %3")
                           .arg(index)
                           .arg(count)
                           .arg(QFileInfo(file).fileName())
                           .toStdString());
            });
        // Progress fires once per chunk received, so Record folds repeats together and the
        // expected lists do not depend on chunk sizes.
        job->SetOnThreadData([this](THttpClient*, int32_t, int32_t, int64_t, int64_t, bool&,
                                    void*) { Record("progress"); });
        job->SetOnErrorEvent(
            [this](TDownloadThread*, const QString& msg) { Record("error " + msg.toStdString()); });
        job->SetOnDownloadThreadEndEvent([this](TDownloadThread*) { Record("end"); });
        job->SetOnWaitEvent([this](TDownloadThread*, int32_t) { Record("wait"); });
        job->SetOnMergeEvent([this](TDownloadThread*, int32_t percent) {
            Record("merge " + std::to_string(percent));
        });
        job->FreshRefusalLimit = 2;
        return job;
    }
    void Record(const std::string& event) {
        std::lock_guard lock(EventsMutex);
        // Only back-to-back repeats of progress or wait are dropped, so progress, progress, end is
        // kept as progress, end, while progress, wait, progress keeps all three.
        if ((event == "progress" || event == "wait") && !Recorded.empty() &&
            Recorded.back() == event)
            return;
        Recorded.push_back(event);
    }
    bool AnyEvent() {
        std::lock_guard lock(EventsMutex);
        return !Recorded.empty();
    }
    EventList TakeEvents() {
        std::lock_guard lock(EventsMutex);
        // exchange returns the events and leaves the list empty under the same lock, so no event
        // can slip in between reading and clearing.
        return std::exchange(Recorded, {});
    }
    // Sorted by name, so listings from two runs compare equal whatever order the directory
    // returns.
    QStringList OutFiles() const { return QDir(Out.path()).entryList(QDir::Files, QDir::Name); }
    void ClearOut() const {
        // Emptied between runs so each run's files can be compared with the baseline's by name and
        // content.
        for (const QString& file : OutFiles())
            QFile::remove(Out.filePath(file));
    }
    // A FIFO in the engine's folder that holds its runs until opened.
    static QString MakeFifo(const FakeEngine& engine, const char* name) {
        const QString path = engine.Path(QString::fromLatin1(name));
        // EXPECT rather than ASSERT, since a fatal gtest assertion cannot be used in a function
        // that returns a value.
        EXPECT_EQ(0, mkfifo(QFile::encodeName(path).constData(), 0600));
        return path;
    }
    static void Release(const QString& fifo) {
        // Opening a FIFO for writing blocks until a reader has it open, so this returns only once
        // the engine's run holds it; closing at once gives that reader end of file.
        const int fd = open(QFile::encodeName(fifo).constData(), O_WRONLY);
        ASSERT_GE(fd, 0);
        close(fd);
    }

    TMediaSite Site;
    FakeEngine Engine;
    QTemporaryDir Out;
    // Written by the test and read through the resolver's clock lambda, so it is atomic and
    // neither side takes a lock.
    std::atomic<std::chrono::steady_clock::duration> Now{std::chrono::hours(1)};
    // Guards Recorded, since job callbacks and the test's reads may run on different threads.
    std::mutex EventsMutex;
    EventList Recorded;
};

} // namespace

TEST_F(SpeculativeResolverTest, AJobResolvedAheadRunsNoEngineAndEndsAsAResolvingJobWould) {
    struct Case {
        const char* Name;
        QByteArray Answer;
        const char* Ext;
        const char* Height;
    } const cases[] = {
        {"single stream", Answer("/files/v.bin"), "mp4", "720"},
        {"merging", MergeAnswer(), "mp4", "1080"},
        {"one stream into another container", Answer("/files/v.bin"), "FLV", "240"},
    };
    // Each case first runs a job with no resolver to record its events, files and content, then
    // repeats the same job with a result resolved ahead and expects all three unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeEngine engine;
        engine.SetAnswer({c.Answer});
        ClearOut();
        const EventList resolving = RunJob(PageUrl, c.Ext, c.Height, nullptr);
        const QStringList files = OutFiles();
        const QByteArray content = ReadTestFile(Out.filePath(files.value(0)));
        // Exactly one engine run shows the baseline job resolved for itself; a failure here would
        // make every later count in the case off by one.
        ASSERT_EQ(1, engine.RunCount());
        ASSERT_EQ("end", resolving.back());

        ClearOut();
        auto resolver = MakeResolver();
        // As the window passes them: the field's text and the entry's letters.
        resolver->Want(u' ' + PageUrl + u'\n', QString::fromLatin1(c.Ext),
                       QString::fromLatin1(c.Height));
        WaitResolved(*resolver);
        EXPECT_EQ(2, engine.RunCount());
        // Run 1 is the baseline job's and run 2 the resolver's; they must match even though Want
        // was given the address with a space before it and a newline after.
        EXPECT_EQ(engine.Arguments(1), engine.Arguments(2)) << "asked as the job asks";
        EXPECT_EQ(resolving, RunJob(PageUrl, c.Ext, c.Height, resolver.get()));
        // Still two runs after the job finishes, so the job took the stored result instead of
        // running the engine.
        EXPECT_EQ(2, engine.RunCount()) << "the job ran no engine of its own";
        EXPECT_EQ(files, OutFiles());
        EXPECT_EQ(content, ReadTestFile(Out.filePath(files.value(0))));

        // Used once: the next job resolves for itself.
        ClearOut();
        // A stored result is used at most once: this second job finds none and makes the third
        // engine run.
        EXPECT_EQ(resolving, RunJob(PageUrl, c.Ext, c.Height, resolver.get()));
        EXPECT_EQ(3, engine.RunCount());
    }
}

TEST_F(SpeculativeResolverTest, AChangedAddressOrQualityDropsTheResultBefore) {
    struct Case {
        const char* Name;
        QString SecondUrl;
        const char* SecondHeight;
    } const cases[] = {
        {"another quality", PageUrl, "480"},
        {"another video", QStringLiteral("https://www.youtube.com/watch?v=xyz"), "720"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeEngine engine;
        // Answers are tied to run numbers, so each resolution's file name shows which run served
        // it: First for the first Want, Second for the changed Want, Third for any later run.
        engine.SetAnswer({Answer("/files/v.bin", "First")}, 1);
        engine.SetAnswer({Answer("/files/v.bin", "Second")}, 2);
        engine.SetAnswer({Answer("/files/v.bin", "Third")}, 3);
        ClearOut();
        auto resolver = MakeResolver();
        resolver->Want(PageUrl, QStringLiteral("mp4"), QStringLiteral("720"));
        WaitResolved(*resolver);
        resolver->Want(c.SecondUrl, QStringLiteral("mp4"), QString::fromLatin1(c.SecondHeight));
        WaitResolved(*resolver);
        // WaitResolved between the two Wants lets both resolutions finish, giving one run each.
        ASSERT_EQ(2, engine.RunCount());

        // The first choice is resolved again by its job; the second is ready.
        const auto named = [](const EventList& events) {
            return events.at(1).substr(events.at(1).rfind(' ') + 1);
        };
        // The first choice gets Third, the third run's answer, so its result was dropped when the
        // choice changed; the second choice then reuses Second with no new run.
        EXPECT_EQ("Third_(720p)_abc.mp4", named(RunJob(PageUrl, "mp4", "720", resolver.get())));
        EXPECT_EQ(3, engine.RunCount());
        EXPECT_EQ("Second_(720p)_abc.mp4",
                  named(RunJob(c.SecondUrl, "mp4", c.SecondHeight, resolver.get())));
        EXPECT_EQ(3, engine.RunCount());
    }
}

TEST_F(SpeculativeResolverTest, AResultFiveMinutesOldIsNotUsed) {
    struct Case {
        const char* Name;
        std::chrono::seconds Age;
        // 4min 59s leaves the result usable, so the job adds no run and the count stays at 1; at
        // exactly 5 minutes or later the job resolves again, giving 2.
        int EngineRuns; // in all, after the job
    } const cases[] = {
        {"just fresh", 4min + 59s, 1},
        {"five minutes", 5min, 2},
        {"an hour", 60min, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeEngine engine;
        engine.SetAnswer({Answer("/files/v.bin")});
        ClearOut();
        auto resolver = MakeResolver();
        resolver->Want(PageUrl, QStringLiteral("mp4"), QStringLiteral("720"));
        WaitResolved(*resolver);
        // Moving the fake clock ages the stored result by the case's age without any real wait.
        Now.store(Now.load() + c.Age);
        // The events are the same whether or not the result was used, so only the engine count
        // tells the cases apart.
        EXPECT_EQ(EventList({"url", "start 1/1 Clip_(720p)_abc.mp4", "progress", "end"}),
                  RunJob(PageUrl, "mp4", "720", resolver.get()));
        EXPECT_EQ(c.EngineRuns, engine.RunCount());
        // Wanting it again resolves anew: nothing old is kept for later.
        resolver->Want(PageUrl, QStringLiteral("mp4"), QStringLiteral("720"));
        // After the job, whether it used the result or not, a new Want runs the engine again, one
        // more than the case's count.
        WaitResolved(*resolver);
        EXPECT_EQ(c.EngineRuns + 1, engine.RunCount());
    }
}

// Runs are answered by number: run 1 (ahead) gives an address the service refuses, run 2 (the
// job's own) gives one it serves, and run 3 is refused again.
TEST_F(SpeculativeResolverTest, ARefusedAddressResolvedAheadIsResolvedOnceMoreAndNotUsedAgain) {
    // Ahead: an address the service refuses; the job's own resolution: one it serves.
    Engine.SetAnswer({Answer("/status/403")}, 1);
    Engine.SetAnswer({Answer("/files/v.bin")}, 2);
    Engine.SetAnswer({Answer("/status/403")}, 3);
    auto resolver = MakeResolver();
    resolver->Want(PageUrl, QStringLiteral("mp4"), QStringLiteral("720"));
    WaitResolved(*resolver);
    const EventList events = RunJob(PageUrl, "mp4", "720", resolver.get());
    EXPECT_EQ(2, Engine.RunCount());
    EXPECT_EQ("end", events.back()) << testing::PrintToString(events);
    // With no wait event, the refused stored address led straight to a fresh resolution instead of
    // the back-off used for refusals.
    EXPECT_EQ(std::count(events.begin(), events.end(), "wait"), 0)
        << "resolved again at once, not waited for";
    EXPECT_EQ(PatternBytes(TMediaSite::VideoSize),
              ReadTestFile(Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4"))));

    // An address the job resolved itself that is refused again fails as ever,
    // after its back-off, with no further resolution.
    ClearOut();
    // The resolver holds nothing now, so this job resolves for itself as run 3 and is refused.
    const EventList failed = RunJob(PageUrl, "mp4", "720", resolver.get());
    EXPECT_EQ(3, Engine.RunCount());
    EXPECT_EQ("error HttpStatusError\x1f"
              "403",
              failed.back());
    // Here the refusal goes through the back-off, shown by at least one wait event, before the job
    // fails with the error as its last event.
    EXPECT_NE(std::count(failed.begin(), failed.end(), "wait"), 0);
}

TEST_F(SpeculativeResolverTest, DownloadDuringTheResolutionAheadWaitsForItsResult) {
    Engine.SetAnswer({Answer("/files/v.bin")});
    // The gate FIFO makes the engine's run wait until Release opens it for writing.
    const QString gate = MakeFifo(Engine, "gate");
    auto resolver = MakeResolver();
    resolver->Want(PageUrl, QStringLiteral("mp4"), QStringLiteral("720"));
    // Run 1 has begun and is held at the gate, so the job below starts while the resolution is
    // still in flight.
    ASSERT_TRUE(WaitUntil([&] { return Engine.RunCount() == 1; }));
    auto job = MakeJob(PageUrl, "mp4", "720", resolver.get());
    job->Start();
    // The job's first event comes while the resolution still runs.
    ASSERT_TRUE(WaitUntil([&] {
        // Serving queued synchronize calls inside the wait lets job events that are delivered on
        // the test's thread reach Record.
        TThread::ServeSynchronizeCalls();
        return AnyEvent();
    }));
    // Opening the gate lets the resolution finish; the waiting job then goes on with its result.
    Release(gate);
    job->WaitFor();
    EXPECT_EQ(EventList({"url", "start 1/1 Clip_(720p)_abc.mp4", "progress", "end"}), TakeEvents());
    // A single run in all shows the job waited for the resolution ahead instead of starting its
    // own.
    EXPECT_EQ(1, Engine.RunCount()) << "one engine run in all";
}

TEST_F(SpeculativeResolverTest, AResolutionAheadIsStoppedAtOnceWhenNoLongerWanted) {
    // The engine would hold each run until the test lets it go: only Stop ends it.
    struct Case {
        const char* Name;
        // Takes the resolver by reference so a case can destroy it and leave it null.
        std::function<void(std::unique_ptr<TSpeculativeResolver>&, const FakeEngine&)> End;
        int EngineRuns;
    };
    // Each case's run count is the number of held runs started before the stop: only the case that
    // wants another address starts a second run, which the reset then stops.
    const Case cases[] = {
        {"the resolver is destroyed", [](auto& resolver, const FakeEngine&) { resolver.reset(); },
         1},
        {"another address is wanted",
         [](auto& resolver, const FakeEngine& engine) {
             resolver->Want(QStringLiteral("https://www.youtube.com/watch?v=xyz"),
                            QStringLiteral("mp4"), QStringLiteral("720"));
             ASSERT_TRUE(WaitUntil([&] { return engine.RunCount() == 2; }));
             resolver.reset();
         },
         2},
        {"a job for another address starts",
         [](auto& resolver, const FakeEngine&) {
             // KeepOnly for another address leaves no reason to keep the held run for PageUrl, so
             // WaitResolved returns only if that run is stopped.
             resolver->KeepOnly(QStringLiteral("https://www.youtube.com/watch?v=xyz"),
                                QStringLiteral("mp4"), QStringLiteral("720"));
             WaitResolved(*resolver);
         },
         1},
        {"the job waiting for it is stopped",
         [this](auto& resolver, const FakeEngine&) {
             auto job = MakeJob(PageUrl, "mp4", "720", resolver.get());
             job->Start();
             ASSERT_TRUE(WaitUntil([&] {
                 TThread::ServeSynchronizeCalls();
                 return AnyEvent();
             }));
             // Terminating the job while it waits for the held resolution must also stop that
             // resolution, or the reset below would hang.
             job->Terminate();
             job->WaitFor();
             // Only "url" was recorded: the stopped job never began a download.
             EXPECT_EQ(EventList({"url"}), TakeEvents());
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeEngine engine;
        engine.SetAnswer({Answer("/files/v.bin")});
        // The path is not needed: the FIFO's existence in the engine's folder holds every run
        // until the resolution is stopped.
        MakeFifo(engine, "hold");
        auto resolver = MakeResolver();
        resolver->Want(PageUrl, QStringLiteral("mp4"), QStringLiteral("720"));
        ASSERT_TRUE(WaitUntil([&] { return engine.RunCount() == 1; }));
        c.End(resolver, engine); // hangs, and the test times out, unless the run is stopped
        // For cases that already destroyed the resolver this reset does nothing; for the others it
        // ends any run still held.
        resolver.reset();
        EXPECT_EQ(c.EngineRuns, engine.RunCount());
    }
}
