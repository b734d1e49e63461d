/*
 * Exercises TDownloadThread::DownloadFile against a local TestServer that serves the files written
 * into Site and records every request it gets. Each test builds a job with MakeJob. The job's
 * progress callback appends a Report and then calls OnReport, so a test can throw, pause or
 * terminate the job part-way through a transfer. Tests then check the saved file, the ".part" and
 * ".origin" files left beside it, the headers in the server's request log (Range, If-Range,
 * browser headers) and the key at the start of each error message. The server's behaviour is
 * chosen by the path prefix, such as /files, /slow, /gate, /flaky, /redirect and /status.
 */
#include "FileNameBytes.h"
#include "KavroError.h"
#include "KavroTest.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "uDownloadThread.h"

#include <QDir>
#include <QFileInfo>

#include <QTemporaryDir>
#include <algorithm>

#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// Values from one progress callback: the speed, the total length (-1 when the server sends none),
// and the bytes received so far.
struct Report {
    int32_t Speed;
    int64_t ContentLength;
    int64_t ReadCount;
};

// 3 MiB plus 17 is 3145745 bytes, so the 256 KiB pieces used below split it into 12 full pieces
// and a last one of 17 bytes. Half of it is 1572872, and two thirds is 2097163.
constexpr qsizetype MediaSize = 3 * 1024 * 1024 + 17;

class HttpTransferTest : public testing::Test {
protected:
    // Each test gets a fresh site folder holding media.bin and its own server rooted at that
    // folder, so request logs and files never carry over between tests.
    void SetUp() override {
        Media = PatternBytes(MediaSize);
        WriteTestFile(Site.filePath(QStringLiteral("media.bin")), Media);
        Server = std::make_unique<TestServer>(Site.path());
    }

    // A start and end of 0 mean no byte range. The callback appends the Report before it calls
    // OnReport, so the report during which a test throws or stops the job is already recorded.
    // PauseAndStop relies on this when it reads Reports[1].
    std::unique_ptr<TDownloadThread> MakeJob(int64_t start = 0, int64_t end = 0,
                                             const QString& ext = QStringLiteral("mp4")) {
        auto job = std::make_unique<TDownloadThread>(
            QStringLiteral("https://www.youtube.com/watch?v=x"), QString(), Out.path(), ext,
            QStringLiteral("720"), 0, start, end);
        job->SetOnThreadData([this](THttpClient*, int32_t, int32_t speed, int64_t length,
                                    int64_t read, bool&, void*) {
            Reports.push_back({speed, length, read});
            if (OnReport)
                OnReport(read);
        });
        return job;
    }

    // Each case its own name: a partial file left by one would be continued by the next.
    QString Target(const QString& name = QStringLiteral("video.mp4")) const {
        return Out.filePath(name);
    }
    // Paths are relative to the server; the failure table passes full URLs (those containing ':')
    // straight to the job instead.
    QString Url(const char* path) const { return Server->Url(QString::fromLatin1(path)); }

    // The served folder. The /gate paths also write a file named "peak" into it.
    QTemporaryDir Site;
    // Where every job saves its media, partial files and origin records.
    QTemporaryDir Out;
    QByteArray Media;
    std::unique_ptr<TestServer> Server;
    // Cleared by tests that run several transfers, so each check sees only the current transfer.
    std::vector<Report> Reports;
    // Reset to nullptr after each use that captures a job pointer, so a later job never calls into
    // a job that has already been destroyed.
    std::function<void(int64_t)> OnReport;
};

} // namespace

// The bodies are recognised as playlists or manifests from their content. bare.mpd starts with a
// newline and carries no XML declaration. Since nothing is kept in any case, all three can share
// the same target name.
TEST_F(HttpTransferTest, APlaylistOrManifestIsNeverSavedAsTheMedia) {
    const std::pair<const char*, QByteArray> bodies[] = {
        {"list.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:10,\nsegment0.ts\n"},
        {"manifest.mpd", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MPD "
                         "xmlns=\"urn:mpeg:dash:schema:mpd:2011\">"},
        {"bare.mpd", "\n<MPD type=\"static\">"},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        WriteTestFile(Site.filePath(QString::fromLatin1(name)), body);
        auto job = MakeJob();
        // ADD_FAILURE instead of FAIL, so the file checks after the try block still run for this
        // body.
        try {
            job->DownloadFile(Url((std::string("/files/") + name).c_str()), Target(), 0, 0);
            ADD_FAILURE() << "no error";
        } catch (const EKavroError& error) {
            EXPECT_EQ(QStringLiteral("PlaylistNotMedia"), ErrorMessage(error));
        }
        EXPECT_FALSE(QFileInfo::exists(Target()));
        EXPECT_FALSE(QFileInfo::exists(Target() + QStringLiteral(".part")));
    }
}

// The receiver's exception reaches the caller as it is, not wrapped in an EKavroError. The part
// file then holds exactly the bytes counted up to the throw.
TEST_F(HttpTransferTest, AReceiverThatThrowsStopsTheTransferAndKeepsWhatArrived) {
    auto job = MakeJob();
    int64_t atThrow = -1;
    OnReport = [&](int64_t read) {
        if (read > 0) {
            atThrow = read;
            throw std::runtime_error("receiver failed");
        }
    };
    try {
        job->DownloadFile(Url("/files/media.bin"), Target(), 0, 0);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ("receiver failed", error.what()) << "the receiver's own exception";
    }
    // Shows that a report with data was delivered, so the prefix comparison below checks at least
    // one byte.
    ASSERT_GT(atThrow, 0);
    EXPECT_EQ(Media.left(atThrow), ReadTestFile(Target() + QStringLiteral(".part")));
    EXPECT_FALSE(QFileInfo::exists(Target()));
}

// With start and end both 0 the request carries no Range header. The first report comes before any
// data, with 0 bytes read and speed 0. Every report, the first included, already carries the full
// length.
TEST_F(HttpTransferTest, WholeResourceArrivesUnderItsFinalName) {
    auto job = MakeJob();
    job->DownloadFile(Url("/files/media.bin"), Target(), 0, 0);

    EXPECT_EQ(Media, ReadTestFile(Target()));
    EXPECT_FALSE(QFileInfo::exists(Target() + QStringLiteral(".part")));
    ASSERT_GE(Reports.size(), 2u);
    EXPECT_EQ(0, Reports.front().ReadCount);
    EXPECT_EQ(0, Reports.front().Speed);
    EXPECT_EQ(MediaSize, Reports.back().ReadCount);
    for (const Report& report : Reports)
        EXPECT_EQ(MediaSize, report.ContentLength);
    const QByteArray request = Server->RequestLog();
    EXPECT_FALSE(request.contains("Range:"));
    // The header set of a desktop browser, as the extractor sends it, and no compression.
    for (const char* header :
         {"\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)", "\r\nAccept: text/html,",
          "\r\nAccept-Language: en-us,en;q=0.5\r\n", "\r\nSec-Fetch-Mode: navigate\r\n",
          "\r\nAccept-Encoding: identity\r\n"})
        EXPECT_TRUE(request.contains(header)) << header << " in " << request.toStdString();
}

// 256 KiB pieces over the 3145745-byte file give 13 pieces, and only 3 requests are required. With
// one connection the plain path is still fetched in ranges. /slow ignores Range, so one request
// brings the whole file. /gate/4 writes the highest number of pieces it served at once into
// Site/peak.
TEST_F(HttpTransferTest, ALargeFileComesInCheckedPiecesAsOneTransfer) {
    struct Case {
        const char* Path;
        bool InPieces; // the server takes Range requests
        int Connections;
        const char* Peak; // the most pieces in flight at once, where the server counts
    } const cases[] = {{"/files/media.bin", true, 1, nullptr},
                       {"/slow/media.bin", false, 4, nullptr},
                       {"/gate/4/media.bin", true, 4, "4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        Reports.clear();
        // All cases share one target name, so the previous case's finished file is removed first.
        QFile::remove(Target());
        // The log keeps growing across cases; counting GET lines before the job isolates this
        // case's requests.
        const int before = Server->RequestLog().count("GET ");
        auto job = MakeJob();
        job->PieceSize = 256 * 1024;
        job->Connections = c.Connections;
        job->DownloadFile(Url(c.Path), Target(), 0, 0);

        EXPECT_EQ(Media, ReadTestFile(Target()));
        const QByteArray log = Server->RequestLog();
        const int requests = log.count("GET ") - before;
        if (c.InPieces) {
            EXPECT_GE(requests, 3) << log.toStdString();
            EXPECT_TRUE(log.contains("\r\nRange: bytes=")) << log.toStdString();
        } else {
            EXPECT_EQ(1, requests) << "a server without ranges gives the whole file at once";
        }
        if (c.Peak) {
            EXPECT_EQ(QByteArray(c.Peak), ReadTestFile(Site.filePath(QStringLiteral("peak"))));
        }
        // The origin record exists only while a download is unfinished; a completed one leaves
        // none behind.
        EXPECT_FALSE(QFileInfo::exists(Target() + QStringLiteral(".origin")));
        // One continuous transfer for the job's events.
        int64_t last = -1;
        for (const Report& report : Reports) {
            EXPECT_EQ(MediaSize, report.ContentLength);
            EXPECT_GE(report.ReadCount, last);
            last = report.ReadCount;
        }
        EXPECT_EQ(MediaSize, last);
    }
}

// Each piece may be requested three times in all. /flaky/2 breaks the first two attempts and the
// third completes the piece. /flaky/3 breaks all three, so the job fails and keeps its partial
// file and origin record.
TEST_F(HttpTransferTest, AFailedPieceIsAskedForAgainFromWhereItStoppedThreeTimesInAll) {
    constexpr int64_t Piece = 1024 * 1024;
    struct Case {
        const char* Path; // the first so many Range requests break off half-way
        bool Succeeds;
    } const cases[] = {{"/flaky/2/media.bin", true}, {"/flaky/3/media.bin", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        // The case's index in the array (0 or 1) names its target, so the second case does not
        // pick up the first case's partial file.
        const QString target = Target(QString::number(&c - cases) + QStringLiteral(".mp4"));
        // The log's byte length at this point lets mid(before) cut out only this case's requests.
        const qsizetype before = Server->RequestLog().size();
        auto job = MakeJob();
        job->PieceSize = Piece;
        job->Connections = 1;
        try {
            job->DownloadFile(Url(c.Path), target, 0, 0);
            EXPECT_TRUE(c.Succeeds);
            EXPECT_EQ(Media, ReadTestFile(target));
        } catch (const EKavroError& error) {
            EXPECT_FALSE(c.Succeeds) << error.what();
            // A key written with a trailing \x1f matches only that exact key, not a longer key
            // that begins the same way.
            EXPECT_TRUE(ErrorMessage(error).startsWith(QStringLiteral("ReceiveError\x1f")))
                << error.what();
            // What stays is the media's start without a gap, ready to be continued.
            const QByteArray partial = ReadTestFile(target + QStringLiteral(".part"));
            EXPECT_GT(partial.size(), 0);
            EXPECT_EQ(Media.left(partial.size()), partial);
            EXPECT_TRUE(QFileInfo::exists(target + QStringLiteral(".origin")));
        }
        // The second attempt at a piece asks from where the first broke off.
        const QByteArray log = Server->RequestLog().mid(before);
        const QByteArray rangeHeader = "\r\nRange: bytes=";
        const qsizetype at = log.indexOf(rangeHeader);
        ASSERT_GE(at, 0) << log.toStdString();
        const qsizetype from = at + rangeHeader.size();
        const QList<QByteArray> range = log.mid(from, log.indexOf('\r', from) - from).split('-');
        ASSERT_EQ(2, range.size());
        const int64_t first = range[0].toLongLong(), last = range[1].toLongLong();
        EXPECT_TRUE(log.contains(
            "\r\nRange: bytes=" + QByteArray::number(first + (last - first + 1) / 2) + '-'))
            << log.toStdString();
    }
}

TEST_F(HttpTransferTest, AStoppedDownloadIsContinuedOnlyFromItsOwnPartialFile) {
    // A download over four connections, stopped after about two thirds: by
    // then the first piece has bytes even when its connection was the slowest
    // to start (stopped after a third, a loaded machine sometimes kept none).
    auto stopped = [this](const QString& target) {
        auto job = MakeJob();
        job->PieceSize = 256 * 1024;
        TDownloadThread* raw = job.get();
        OnReport = [raw](int64_t read) {
            // Stops the job once more than 2097163 bytes are reported.
            if (read > MediaSize * 2 / 3)
                raw->Terminate();
        };
        job->DownloadFile(Url("/files/media.bin"), target, 0, 0);
        OnReport = nullptr;
        const QByteArray partial = ReadTestFile(target + QStringLiteral(".part"));
        EXPECT_GT(partial.size(), 0);
        EXPECT_LT(partial.size(), MediaSize);
        EXPECT_EQ(Media.left(partial.size()), partial) << "no gap, no foreign byte";
        return partial.size();
    };
    // The two cases with Continues false lead to a fresh start, because the origin record does not
    // match or is missing. The server that ignores ranges is still asked for the rest.
    struct Case {
        const char* Name;
        QString Ext = QStringLiteral("mp4"); // of the second job
        const char* Path = "/files/media.bin";
        bool DropOrigin = false;
        bool Continues = true; // asks for the rest first
    } const cases[] = {
        {"the same video and quality"},
        {"another quality", QStringLiteral("webm"), "/files/media.bin", false, false},
        {"no record of the origin", QStringLiteral("mp4"), "/files/media.bin", true, false},
        // Its answer is the whole file, which then comes from the start.
        {"a server that ignores ranges", QStringLiteral("mp4"), "/slow/media.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case needs its own target; a partial file left by an earlier case would otherwise
        // be continued.
        const QString target = Target(QString::number(&c - cases) + QStringLiteral(".mp4"));
        const qsizetype kept = stopped(target);
        if (c.DropOrigin) {
            ASSERT_TRUE(QFile::remove(target + QStringLiteral(".origin")));
        }
        Reports.clear();
        auto job = MakeJob(0, 0, c.Ext);
        job->PieceSize = 256 * 1024;
        // Its own address tells its requests from late ones of the stopped job.
        const QByteArray again = c.Path + ("?again" + QByteArray::number(&c - cases));
        job->DownloadFile(Url(again.constData()), target, 0, 0);

        EXPECT_EQ(Media, ReadTestFile(target));
        EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".part")));
        EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".origin")));
        // Pieces go out together and may be logged in any order; a fresh start
        // is one plain request first.
        QByteArrayList heads;
        // Splitting on '\n' leaves each header line ending in '\r'. Lines are grouped under the
        // GET line before them, and rejoining with '\n' restores the "\r\n" that the Range checks
        // below look for.
        for (const QByteArray& head : Server->RequestLog().split('\n'))
            if (head.startsWith("GET "))
                heads.append(head);
            else if (!heads.isEmpty())
                heads.last() += '\n' + head;
        // Keeps only the requests whose path is this job's own address.
        heads.removeIf([&](const QByteArray& head) { return !head.startsWith("GET " + again); });
        ASSERT_FALSE(heads.isEmpty());
        const QByteArray log = heads.join(), firstRequest = heads.first();
        if (c.Continues) {
            EXPECT_TRUE(log.contains("\r\nRange: bytes=" + QByteArray::number(kept) + '-'))
                << log.toStdString();
        } else {
            EXPECT_FALSE(firstRequest.contains("\r\nRange:")) << firstRequest.toStdString();
        }
        ASSERT_FALSE(Reports.empty());
        EXPECT_EQ(MediaSize, Reports.back().ReadCount);
        // Compares by content through std::string; the Path pointers are not compared.
        if (c.Continues && c.Path == std::string("/files/media.bin")) {
            EXPECT_GE(Reports.front().ReadCount, kept) << "progress goes on from what was there";
            EXPECT_EQ(MediaSize, Reports.front().ContentLength);
        }
    }
}

// A folder named under a Latin-1 locale holds the byte 0xE9, which is not
// UTF-8: the partial file and its origin record are found there again.
TEST_F(HttpTransferTest, AStoppedDownloadInAFolderNamedNotInUtf8IsContinued) {
    // TRawFolder creates the folder from raw bytes. DecodeFileName turns those bytes into the
    // QString path the job is given, and the raw byte path is used to read the results back.
    const TRawFolder made(Out.path().toUtf8() + "/caf\xe9");
    const QByteArray& folder = made.Path;
    const QString target = DecodeFileName(folder) + QStringLiteral("/video.mp4");
    auto stopped = MakeJob();
    stopped->PieceSize = 256 * 1024;
    TDownloadThread* raw = stopped.get();
    OnReport = [raw](int64_t read) {
        if (read > MediaSize * 2 / 3)
            raw->Terminate();
    };
    stopped->DownloadFile(Url("/files/media.bin"), target, 0, 0);
    OnReport = nullptr;
    const qsizetype kept = ReadRawFile(folder + "/video.mp4.part").size();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, MediaSize);
    // After the stop the folder holds exactly the partial file and its origin record.
    EXPECT_EQ(QByteArrayList({"video.mp4.origin", "video.mp4.part"}), RawEntries(folder));

    auto job = MakeJob();
    job->PieceSize = 256 * 1024;
    job->DownloadFile(Url("/files/media.bin?again"), target, 0, 0);
    EXPECT_EQ(Media, ReadRawFile(folder + "/video.mp4"));
    // After the continued download only the finished file remains, and no second folder appears
    // under a re-encoded name.
    EXPECT_EQ(QByteArrayList{"video.mp4"}, RawEntries(folder));
    EXPECT_EQ(QByteArrayList{"caf\xe9"}, RawEntries(Out.path().toUtf8()));
    // The stopped job's late requests may be logged among these: only the second job's count.
    const QByteArray range = "Range: bytes=" + QByteArray::number(kept) + '-';
    // again tells whether the most recent GET line came from the second job, so a Range line
    // counts only when it follows one of that job's requests. The lines come from a split on '\n',
    // so a header line begins directly with "Range:".
    bool again = false, continued = false;
    for (const QByteArray& line : Server->RequestLog().split('\n')) {
        if (line.startsWith("GET "))
            again = line.startsWith("GET /files/media.bin?again");
        else if (again && line.startsWith(range))
            continued = true;
    }
    EXPECT_TRUE(continued) << Server->RequestLog().toStdString();
}

// The range is written at its own offset. The 100 bytes before it read back as zeros, so the file
// is 200 bytes long.
TEST_F(HttpTransferTest, RangeIsAskedForAndWrittenAtItsOffset) {
    auto job = MakeJob(100, 199);
    job->DownloadFile(Url("/files/media.bin"), Target(), 100, 199);

    EXPECT_TRUE(Server->RequestLog().contains("\r\nRange: bytes=100-199\r\n"))
        << Server->RequestLog().toStdString();
    const QByteArray file = ReadTestFile(Target());
    ASSERT_EQ(200, file.size());
    EXPECT_EQ(QByteArray(100, '\0'), file.left(100));
    EXPECT_EQ(Media.mid(100, 100), file.mid(100));
}

// A start without an end sends no Range, and the whole file is written from offset 0.
TEST_F(HttpTransferTest, NoEndPointMeansAPlainGetFromTheStart) {
    auto job = MakeJob(100, 0);
    job->DownloadFile(Url("/files/media.bin"), Target(), 100, 0);
    EXPECT_FALSE(Server->RequestLog().contains("Range:"));
    EXPECT_EQ(Media, ReadTestFile(Target()));
}

// The /nolength answer carries no Content-Length; the whole body still arrives, and every report
// gives -1 as the length.
TEST_F(HttpTransferTest, UnknownLengthIsReportedAsMinusOne) {
    auto job = MakeJob();
    job->DownloadFile(Url("/nolength/media.bin"), Target(), 0, 0);
    EXPECT_EQ(Media, ReadTestFile(Target()));
    ASSERT_FALSE(Reports.empty());
    for (const Report& report : Reports)
        EXPECT_EQ(-1, report.ContentLength);
}

// Three redirects are followed. Thirty exceed the limit, and that second transfer on the same job
// fails without leaving a final file.
TEST_F(HttpTransferTest, RedirectsAreFollowedWithinALimit) {
    auto job = MakeJob();
    job->DownloadFile(Url("/redirect/3/media.bin"), Target(), 0, 0);
    EXPECT_EQ(Media, ReadTestFile(Target()));
    EXPECT_THROW(job->DownloadFile(Url("/redirect/30/media.bin"), Target() + u'2', 0, 0),
                 EKavroError);
    EXPECT_FALSE(QFileInfo::exists(Target() + u'2'));
}

// PartialBytes of -1 leaves the size unchecked, because a reset can cut the body at any point. A
// value of 0 also requires that no part file exists. StallTimeout is 1 for /stall only, so that
// case fails after one second instead of sixty.
TEST_F(HttpTransferTest, FailuresRaiseAnErrorAndNeverShowTheFinalName) {
    struct Case {
        const char* Path;
        QString Message;        // the start of the message: its key and first values
        qsizetype PartialBytes; // what may stay under the partial name
        int StallTimeout = 60;
    } const cases[] = {
        {"/status/404", KavroMessage(QStringLiteral("HttpStatusError"), {QStringLiteral("404")}),
         0},
        {"/status/500", KavroMessage(QStringLiteral("HttpStatusError"), {QStringLiteral("500")}),
         0},
        {"/files/missing.bin",
         KavroMessage(QStringLiteral("HttpStatusError"), {QStringLiteral("404")}), 0},
        {"/truncate/media.bin", QStringLiteral("ReceiveError\x1f"), MediaSize / 2},
        {"/reset/media.bin", QStringLiteral("ReceiveError\x1f"), -1},
        {"/stall/media.bin", QStringLiteral("ReceiveError\x1f"), MediaSize / 2, 1},
        {"http://127.0.0.1:1/refused", QStringLiteral("SendError\x1f"), 0},
        // A redirect that is not followed, or an empty answer, is no media.
        {"/emptyredirect", KavroMessage(QStringLiteral("HttpStatusError"), {QStringLiteral("302")}),
         0},
        {"/empty", QStringLiteral("EmptyAnswer"), 0},
        // A header far beyond any real one: a malformed answer, not a lack of memory.
        {"/hugeheader", QStringLiteral("MalformedAnswer\x1f"), 0},
        // Media comes over HTTP only.
        {"file:///etc/hostname", QStringLiteral("SendError\x1f"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        Reports.clear();
        auto job = MakeJob();
        job->StallTimeout = c.StallTimeout;
        const QString target = Target(QString::number(&c - cases) + QStringLiteral(".mp4"));
        const QString url =
            QString::fromLatin1(c.Path).contains(u':') ? QString::fromLatin1(c.Path) : Url(c.Path);
        try {
            job->DownloadFile(url, target, 0, 0);
            ADD_FAILURE() << "no error";
        } catch (const EKavroError& error) {
            EXPECT_TRUE(ErrorMessage(error).startsWith(c.Message)) << error.what();
        }
        EXPECT_FALSE(QFileInfo::exists(target));
        // When no part file exists, partial is expected to be empty for the size and prefix checks
        // below.
        const QByteArray partial = ReadTestFile(target + QStringLiteral(".part"));
        // What arrived stays, and it is the start of the media, never an error page.
        if (c.PartialBytes >= 0) {
            EXPECT_EQ(c.PartialBytes, partial.size());
        }
        if (c.PartialBytes == 0) {
            EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".part")))
                << "nothing arrived, so no empty file stays";
        }
        // Whatever stays under the part name must be the start of the media, never an error body.
        EXPECT_EQ(Media.left(partial.size()), partial);
        // An HTTP status error arrives before the first progress report, so none is delivered.
        if (c.Message.startsWith(u"HttpStatusError")) {
            EXPECT_TRUE(Reports.empty());
        }
    }
}

// At the first report with data, the job is either paused or terminated. No report follows the one
// that asked. The part file may hold more than that report's count, since bytes already received
// are still written. LastDownloaded matches the part file's size.
TEST_F(HttpTransferTest, PauseAndStopEndTheTransferWithExactlyTheBytesRead) {
    for (const bool pause : {true, false}) {
        SCOPED_TRACE(pause ? "pause" : "stop");
        Reports.clear();
        auto job = MakeJob();
        TDownloadThread* raw = job.get();
        OnReport = [raw, pause](int64_t read) {
            if (read > 0)
                pause ? raw->PauseDownload() : raw->Terminate();
        };
        const QString target =
            Target(pause ? QStringLiteral("paused.mp4") : QStringLiteral("stopped.mp4"));
        job->DownloadFile(Url("/files/media.bin"), target, 0, 0);

        ASSERT_GE(Reports.size(), 2u);
        const int64_t readWhenAsked = Reports[1].ReadCount;
        EXPECT_EQ(2u, Reports.size()) << "no report after the request";
        EXPECT_LT(readWhenAsked, MediaSize);
        EXPECT_FALSE(QFileInfo::exists(target));
        const QByteArray partial = ReadTestFile(target + QStringLiteral(".part"));
        EXPECT_EQ(job->LastDownloaded(), partial.size());
        EXPECT_GE(partial.size(), readWhenAsked);
        EXPECT_EQ(Media.left(partial.size()), partial);

        // A later transfer of the same job aborts at its first report and adds nothing.
        const int64_t before = job->LastDownloaded();
        Reports.clear();
        job->DownloadFile(Url("/files/media.bin"), target, 0, 0);
        EXPECT_TRUE(Reports.empty());
        EXPECT_EQ(before, job->LastDownloaded());
        OnReport = nullptr;
    }
}

// TickSource returns 0xFFFFFF00 on its first call and start + Elapsed after that. For 2000 this
// wraps to 1744, but the unsigned difference is still 2000, and 1000000 bytes over 2 seconds gives
// 500000. With no time passed at all, the final speed is 0.
TEST_F(HttpTransferTest, SpeedIsBytesPerSecondSinceTheStartAcrossATickWrap) {
    WriteTestFile(Site.filePath(QStringLiteral("million.bin")), PatternBytes(1000000));
    struct Case {
        const char* Name;
        uint32_t Elapsed;
        int32_t FinalSpeed;
    } const cases[] = {{"two seconds", 2000, 500000}, {"no time at all", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Reports.clear();
        auto job = MakeJob();
        bool started = false;
        // 256 ticks before the 32-bit counter wraps.
        const uint32_t start = 0xFFFFFF00u;
        job->TickSource = [&] {
            const uint32_t now = started ? start + c.Elapsed : start;
            started = true;
            return now;
        };
        job->DownloadFile(Url("/files/million.bin"), Target(), 0, 0);
        ASSERT_GE(Reports.size(), 2u);
        EXPECT_EQ(0, Reports.front().Speed);
        EXPECT_EQ(1000000, Reports.back().ReadCount);
        EXPECT_EQ(c.FinalSpeed, Reports.back().Speed);
    }
}

// Both video.mp4 and "video (2).mp4" exist, so the download is saved as "video (3).mp4" and that
// name is returned. The 'y' part file has no origin record, so it is not continued and the result
// is exactly Media.
TEST_F(HttpTransferTest, AnExistingFileIsNeverReplacedAndAPartialFileWithoutRecordStartsOver) {
    WriteTestFile(Target(), QByteArray(MediaSize * 2, 'x'));
    WriteTestFile(Target(QStringLiteral("video (2).mp4")), QByteArray(10, 'z'));
    WriteTestFile(Target() + QStringLiteral(".part"), QByteArray(MediaSize * 2, 'y'));
    auto job = MakeJob();
    EXPECT_EQ(Target(QStringLiteral("video (3).mp4")),
              job->DownloadFile(Url("/files/media.bin"), Target(), 0, 0));
    EXPECT_EQ(Media, ReadTestFile(Target(QStringLiteral("video (3).mp4"))));
    EXPECT_EQ(QByteArray(MediaSize * 2, 'x'), ReadTestFile(Target()));
    EXPECT_EQ(QByteArray(10, 'z'), ReadTestFile(Target(QStringLiteral("video (2).mp4"))));
}

// Links planted where the job writes are never written through: the download
// fails before it fetches anything, and the link's target stays as it was.
TEST_F(HttpTransferTest, PlantedLinksAreNeverWrittenThrough) {
    const QString elsewhere = Out.filePath(QStringLiteral("elsewhere"));
    // The download may fail with CannotCreateFile or may save under another name. Either way
    // "elsewhere" keeps its text, and whatever was saved is a regular file.
    for (const char* planted : {".part", ".origin.new"}) {
        SCOPED_TRACE(planted);
        WriteTestFile(elsewhere, "not Kavro's");
        const QString link = Target() + QString::fromLatin1(planted);
        ASSERT_TRUE(QFile::link(elsewhere, link));
        auto job = MakeJob();
        job->PieceSize = 256 * 1024;
        QString saved;
        try {
            saved = job->DownloadFile(Url("/files/media.bin"), Target(), 0, 0);
        } catch (const EKavroError& error) {
            EXPECT_TRUE(ErrorMessage(error).startsWith(QStringLiteral("CannotCreateFile")))
                << error.what();
        }
        EXPECT_EQ("not Kavro's", ReadTestFile(elsewhere));
        if (!saved.isEmpty()) {
            EXPECT_EQ(Media, ReadTestFile(saved));
        }
        // When nothing was saved, saved is empty, and QFileInfo on an empty path is not a symlink.
        EXPECT_FALSE(QFileInfo(saved).isSymLink());
        // Removes the link and any saved file so the next planted name starts from the same state.
        QFile::remove(link);
        QFile::remove(Target());
    }
}

// The part file is created before any request is sent. The error carries the part file's path as
// its first value, and the server logs nothing.
TEST_F(HttpTransferTest, AFileThatCannotBeCreatedIsAClearErrorAndFetchesNothing) {
    auto job = MakeJob();
    const QString target = Out.filePath(QStringLiteral("no such folder/video.mp4"));
    try {
        job->DownloadFile(Url("/files/media.bin"), target, 0, 0);
        FAIL() << "no error";
    } catch (const EKavroError& error) {
        EXPECT_TRUE(ErrorMessage(error).startsWith(
            KavroMessage(QStringLiteral("CannotCreateFile"), {target + QStringLiteral(".part")})))
            << error.what();
    }
    EXPECT_TRUE(Reports.empty());
    EXPECT_TRUE(Server->RequestLog().isEmpty());
}

TEST_F(HttpTransferTest, APartialFileInUseByAnotherDownloadIsLeftAlone) {
    const QString partial = Target() + QStringLiteral(".part");
    WriteTestFile(partial, "someone else's bytes");
    // flock locks belong to the open file description. The job's own lock on its separate open of
    // the same file therefore conflicts with this one, even within the same process.
    const int fd = open(QFile::encodeName(partial).constData(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    auto job = MakeJob();
    EXPECT_THROW(job->DownloadFile(Url("/files/media.bin"), Target(), 0, 0), EKavroError);
    close(fd);
    EXPECT_EQ(QByteArray("someone else's bytes"), ReadTestFile(partial));
}

// The server's file changed between the stop and the resumption (same length):
// the resumption asks with the first answer's validator, gets the whole new
// file and starts over, so the result is never half of each.
TEST_F(HttpTransferTest, AFileThatChangedSinceTheStopIsFetchedAgainNotSpliced) {
    const QString source = Site.filePath(QStringLiteral("changing.bin"));
    WriteTestFile(source, Media);
    auto stopped = MakeJob();
    stopped->PieceSize = 256 * 1024;
    TDownloadThread* raw = stopped.get();
    OnReport = [raw](int64_t read) {
        if (read > MediaSize * 2 / 3)
            raw->Terminate();
    };
    EXPECT_TRUE(stopped->DownloadFile(Url("/files/changing.bin"), Target(), 0, 0).isEmpty());
    OnReport = nullptr;
    ASSERT_GT(QFileInfo(Target() + QStringLiteral(".part")).size(), 0);

    QByteArray changed = Media;
    std::reverse(changed.begin(), changed.end());
    WriteTestFile(source, changed);
    auto job = MakeJob();
    job->PieceSize = 256 * 1024;
    EXPECT_EQ(Target(), job->DownloadFile(Url("/files/changing.bin?again"), Target(), 0, 0));
    // Compared with EXPECT_TRUE, so a failure prints the message instead of two 3 MiB arrays.
    EXPECT_TRUE(changed == ReadTestFile(Target())) << "spliced from two files";
    EXPECT_TRUE(Server->RequestLog().contains("\r\nIf-Range: \""));
}
