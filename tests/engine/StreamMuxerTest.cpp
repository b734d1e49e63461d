/*
 * Tests the steps that join a downloaded video stream and audio stream with ffmpeg: building and
 * splitting its command line, running a child process while streaming its combined output to a
 * receiver, turning ffmpeg's progress report into rising percentages, and MuxStreams, which uses
 * these to write a merged file. MuxStreamsTest makes real test media in a folder whose name has a
 * space and renames the inputs to extensionless temporary names. The real muxer is used unless a
 * test names a shell script through KAVRO_FFMPEG, which fails in set ways or records the arguments
 * it was given. Checks cover the exact files left in the folder, the prefixes of error messages
 * and the order of reported percentages.
 */
#include "StreamMuxer.h"
#include "KavroError.h"
#include "KavroTest.h"
#include "TestFiles.h"
#include "TestMedia.h"

#include <QDir>

#include <csignal>

#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(CommandLine, QuotedArgumentsSplitBackToThemselves) {
    // Covers spaces, double quotes, a trailing backslash, a backslash before a quote, a tab,
    // non-ASCII text and an empty argument; each is quoted alone, and splitting the joined line
    // must give back the same list.
    const QStringList arguments{
        QStringLiteral("/usr/bin/ffmpeg"),  QStringLiteral("/tmp/a b/kavro_tmp.video"),
        QStringLiteral("say \"hi\".mp4"),   QStringLiteral("ends in \\"),
        QStringLiteral("back\\\"quote"),    QStringLiteral("tab\there"),
        QStringLiteral("Caf\u00e9 \u266a"), QString(),
    };
    QStringList quoted;
    for (const QString& argument : arguments)
        quoted.append(QuoteArgument(argument));
    EXPECT_EQ(arguments, SplitCommandLine(quoted.join(u' ')));
    // A path whose only special character is a space is just wrapped in double quotes.
    EXPECT_EQ(QStringLiteral("\"/tmp/a b/kavro_tmp.video\""), quoted[1]);
}

TEST(CommandLine, MuxerLineHasEveryPathQuotedWriteErrorsFatalAndProgressInThePipe) {
    EXPECT_EQ(
        QStringLiteral("\"/opt/kavro/ffmpeg\" -i \"/home/u/My Videos/kavro_tmp.video\" -i "
                       "\"/home/u/My Videos/kavro_tmp.audio\" -codec copy -xerror \"/home/u/My "
                       "Videos/Clip_(1080p)_id.mp4\" -y -nostats -progress pipe:1"),
        MuxCommandLine(QStringLiteral("/opt/kavro/ffmpeg"),
                       QStringLiteral("/home/u/My Videos/kavro_tmp.video"),
                       QStringLiteral("/home/u/My Videos/kavro_tmp.audio"),
                       QStringLiteral("/home/u/My Videos/Clip_(1080p)_id.mp4")));
}

TEST(RunAndCapture, ReturnsBothStreamsInOrderAndTheExitCode) {
    struct Case {
        const char* Name;
        // Each script runs under /bin/sh inside double quotes, so none of them contains a double
        // quote.
        const char* Script;
        int ExitCode;
        QString Output;
    } const cases[] = {
        {"pieces in order", "printf one; printf two >&2; printf three; exit 4", 4,
         QStringLiteral("onetwothree")},
        {"more than a pipe holds on standard error", "head -c 300000 /dev/zero | tr '\\0' x >&2", 0,
         QString(300000, u'x')},
        {"runs in the given folder", "pwd", 0, QStringLiteral("/\n")},
        {"text above 127", "printf 'Caf\\303\\251'", 0, QStringLiteral("Caf\u00e9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Starts at -2 so the test sees the exit code was actually written.
        int exitCode = -2;
        QByteArray received;
        // The second case sends 300000 bytes to standard error, more than a Linux pipe buffers, so
        // the child finishes only if both streams are drained while it runs.
        const QString output =
            RunAndCapture(QStringLiteral("\"/bin/sh\" -c \"%1\"").arg(QString::fromUtf8(c.Script)),
                          QStringLiteral("/"), &exitCode, nullptr,
                          [&](QByteArrayView piece) { received += piece; });
        EXPECT_EQ(c.ExitCode, exitCode);
        EXPECT_EQ(c.Output, output);
        // The receiver's pieces joined together must equal the returned text, so no piece was
        // dropped or repeated.
        EXPECT_EQ(c.Output, QString::fromUtf8(received)) << "the receiver saw every piece";
    }
}

// The receiver sees output while the child runs: this child would run for ten
// minutes after its first line, so the test ends in time only if the
// receiver's failure ends it.
TEST(RunAndCapture, AReceiverThatFailsEndsTheChildAndPassesItsErrorOn) {
    TChildControl control;
    pid_t child = 0;
    try {
        RunAndCapture(QStringLiteral("\"/bin/sh\" -c \"echo started; exec sleep 600\""),
                      QStringLiteral("/"), nullptr, &control, [&](QByteArrayView) {
                          // Read inside the receiver, while the child is surely alive, to learn
                          // its pid for the checks after the call.
                          child = control.Pid.load();
                          throw std::runtime_error("receiver failed");
                      });
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ("receiver failed", error.what());
    }
    ASSERT_GT(child, 0);
    // kill with signal 0 still succeeds for a zombie, so -1 shows the child was both ended and
    // reaped.
    EXPECT_EQ(-1, kill(child, 0)) << "the child is reaped, not left a zombie";
    // Pid goes back to 0 once the child has been reaped.
    EXPECT_EQ(0, control.Pid.load());
}

TEST(RunAndCapture, AProgramThatCannotStartGivesEmptyTextAtOnce) {
    int exitCode = 0;
    EXPECT_EQ(QString(), RunAndCapture(QStringLiteral("\"/no/such/ffmpeg\" -i \"x\""),
                                       QStringLiteral("/"), &exitCode));
    // A program that never started reports -1 rather than an exit code of its own.
    EXPECT_EQ(-1, exitCode);
}

// What ffmpeg writes with "-progress pipe:1", its messages in the same pipe.
TEST(MuxProgress, FollowsTheReportInPiecesCutAnywhere) {
    struct Case {
        const char* Name;
        const char* Output;
        // The first case traces as follows: Durations of 3s and 4s make 4s the whole; out_time_us
        // of 98 stays at 0, 1000000 gives 25, out_time_ms of 3000000 is counted the same way and
        // gives 75, and 4017052 is capped at 100.
        std::vector<int32_t> Rises; // each higher value, in order
    } const cases[] = {
        {"two inputs: the longer one is the whole",
         "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'v':\n"
         "  Duration: 00:00:03.00, start: 0.000000, bitrate: 34 kb/s\n"
         "Input #1, mov,mp4,m4a,3gp,3g2,mj2, from 'a':\n"
         "  Duration: 00:00:04.00, start: 0.000000, bitrate: 72 kb/s\n"
         "frame=1\nbitrate=3591.8kbits/s\nout_time_us=98\nout_time_ms=98\n"
         "out_time=00:00:00.000098\nprogress=continue\n"
         "out_time_us=1000000\nprogress=continue\n"
         "out_time_ms=3000000\nspeed=   1x\nprogress=continue\n"
         "out_time_us=4017052\nprogress=end\n",
         {25, 75, 100}},
        {"hours, and a tag named DURATION that is no input's length",
         "  Duration: 01:02:03.50, start: 0.000000, bitrate: 1 kb/s\n"
         "      DURATION        : 02:04:07.000000000\n"
         "out_time_us=1861750000\n",
         {50}},
        {"a length of N/A: only the end counts",
         "  Duration: N/A, start: 0.000000, bitrate: N/A\n"
         "out_time_us=5000000\nprogress=continue\nprogress=end\n",
         {100}},
        {"one input of unknown length leaves the whole unknown",
         "  Duration: 00:00:10.00, start: 0.000000, bitrate: 1 kb/s\n"
         "  Duration: N/A, start: 0.000000, bitrate: N/A\n"
         "out_time_us=5000000\nprogress=end\n",
         {100}},
        {"no length told at all", "out_time_us=5000000\nprogress=continue\n", {}},
        {"progress before the length counts only after it",
         "out_time_us=2000000\n  Duration: 00:00:04.00, start: 0.000000\n"
         "out_time_us=3000000\n",
         {75}},
        {"never back, never below 0 or past 100",
         "  Duration: 00:00:10.00, start: 0.000000\n"
         "out_time_us=-23220\nout_time_us=N/A\nout_time_us=6000000\nout_time_us=3000000\n"
         "out_time_us=99999999\nprogress=end\n",
         {60, 100}},
        {"carriage returns end lines too",
         "  Duration: 00:00:10.00, start: 0.000000\r\n"
         "frame=   30 fps=0.0 q=-1.0 size=1kB time=00:00:04.01\rout_time_us=5000000\r\n",
         {50}},
        {"a line whose end has not come yet is not read",
         "  Duration: 00:00:10.00, start: 0.000000\nout_time_us=5000000",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const QByteArray output(c.Output);
        // Feeds the pieces to a fresh TMuxProgress, collects each percentage it reports, and
        // checks that Percent ends at the last one reported, or 0 if none was.
        const auto follow = [](const std::vector<QByteArrayView>& pieces) {
            std::vector<int32_t> rises;
            TMuxProgress progress([&](int32_t percent) { rises.push_back(percent); });
            for (const QByteArrayView piece : pieces)
                progress.Feed(piece);
            EXPECT_EQ(rises.empty() ? 0 : rises.back(), progress.Percent());
            return rises;
        };
        // The other cases trace likewise: 01:02:03.50 is 3723.5s and 1861750000us is 1861.75s,
        // hence 50; in the seventh case -23220 and N/A are ignored, 6s of 10 gives 60, the later
        // 3s would go back and is ignored, and 99999999 is capped at 100.
        EXPECT_EQ(c.Rises, follow({output}));
        std::vector<QByteArrayView> bytes;
        // One byte per piece, so a line split anywhere, even inside a carriage return and newline
        // pair, must still be read once and whole.
        for (qsizetype i = 0; i < output.size(); ++i)
            bytes.push_back(QByteArrayView(output).sliced(i, 1));
        EXPECT_EQ(c.Rises, follow(bytes)) << "a byte at a time";
        // Every two-piece split, with an empty piece at either end included; ASSERT stops at the
        // first bad cut instead of reporting hundreds.
        for (qsizetype cut = 0; cut <= output.size(); ++cut)
            ASSERT_EQ(c.Rises, follow({QByteArrayView(output).first(cut),
                                       QByteArrayView(output).sliced(cut)}))
                << "cut at " << cut;
    }
}

class MuxStreamsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Dir.isValid());
        Folder = Dir.filePath(QStringLiteral("My Videos"));
        ASSERT_TRUE(QDir().mkpath(Folder));
        Video = Folder + QStringLiteral("/kavro_tmp.video");
        Audio = Folder + QStringLiteral("/kavro_tmp.audio");
        // The output name adds double quotes to the folder's space, so any unquoted or wrongly
        // escaped path breaks the command.
        Output = Folder + QStringLiteral("/Clip \"live\"_(1080p)_id.mp4");
        // ffmpeg tells formats by content, so the temporary names need no extension.
        MakeTestMedia(Folder + QStringLiteral("/v.mp4"), Folder + QStringLiteral("/a.m4a"));
        ASSERT_TRUE(QFile::rename(Folder + QStringLiteral("/v.mp4"), Video));
        ASSERT_TRUE(QFile::rename(Folder + QStringLiteral("/a.m4a"), Audio));
        // Unset so the real muxer runs unless a test names a script; TearDown unsets it again so a
        // script never leaks into a later test.
        qunsetenv("KAVRO_FFMPEG");
    }
    void TearDown() override { qunsetenv("KAVRO_FFMPEG"); }

    QStringList FolderEntries() const { return QDir(Folder).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir Dir;
    QString Folder, Video, Audio, Output;
};

TEST_F(MuxStreamsTest, RealMuxerJoinsVideoAndAudioAndNeverReplacesAFile) {
    // An existing file at the final name must not be replaced, so the merge is expected under the
    // " (2)" name.
    WriteTestFile(Output, "an older download");
    // A link planted where the muxer writes its partial output is not followed.
    const QString elsewhere = Output + QStringLiteral(".elsewhere");
    WriteTestFile(elsewhere, "not Kavro's");
    const QString partial =
        QString(Output).replace(QStringLiteral(".mp4"), QStringLiteral(".part.mp4"));
    // The symlink sits at the name the muxer writes its partial output to and points at a file
    // that must stay untouched.
    ASSERT_TRUE(QFile::link(elsewhere, partial));

    const QString saved = MuxStreams(Video, Audio, Output);
    const QString second =
        QString(Output).replace(QStringLiteral(".mp4"), QStringLiteral(" (2).mp4"));
    EXPECT_EQ(second, saved);
    // The merged file holds both a video and an audio stream.
    EXPECT_EQ(QStringLiteral("video,audio"), StreamKinds(second));
    EXPECT_EQ("an older download", ReadTestFile(Output));
    // The link's target is unchanged, so the partial output went to a new file rather than through
    // the link.
    EXPECT_EQ("not Kavro's", ReadTestFile(elsewhere));
    QFile::remove(elsewhere);
    // Nothing else is left behind; the inputs are the job's to delete.
    EXPECT_EQ(QStringList({QStringLiteral("Clip \"live\"_(1080p)_id (2).mp4"),
                           QStringLiteral("Clip \"live\"_(1080p)_id.mp4"),
                           QStringLiteral("kavro_tmp.audio"), QStringLiteral("kavro_tmp.video")}),
              FolderEntries());
}

// A copy runs far faster than ffmpeg's report, which comes every half second;
// so the video arrives through a pipe, its second half only once a report
// from the middle was seen, as from a slow disk. ffmpeg reads two inputs on
// threads of their own and goes on reporting while one of them waits.
TEST_F(MuxStreamsTest, RealMuxerReportsItsProgressFromZeroToHundred) {
    const QString longVideo = Folder + QStringLiteral("/long.mp4");
    const QString longAudio = Folder + QStringLiteral("/long.m4a");
    // Longer media than the other tests use, so the run lasts long enough for a report from the
    // middle.
    MakeTestMedia(longVideo, longAudio, 20);
    const QByteArray video = ReadTestFile(longVideo);
    const QString pipe = Folder + QStringLiteral("/video.pipe");
    ASSERT_EQ(0, mkfifo(QFile::encodeName(pipe).constData(), 0600));

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> seen;
    bool merged = false;
    // True once any report lies strictly between 0 and 100.
    const auto middleSeen = [&] {
        return std::any_of(seen.begin(), seen.end(), [](int32_t p) { return p > 0 && p < 100; });
    };
    // One deadline bounds both the writer's sends and its wait, so a muxer that stalls cannot keep
    // the test running forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::thread writer([&] {
        // Opened for reading too (as Linux allows), so the open does not wait
        // for the muxer; non-blocking, so a muxer that never reads cannot hang
        // the test.
        const int fd = open(QFile::encodeName(pipe).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // If the FIFO cannot be opened the muxer gets no video and fails, and the error check
        // below reports it.
        if (fd < 0)
            return;
        const auto over = [&] {
            std::lock_guard lock(mutex);
            return merged || std::chrono::steady_clock::now() > deadline;
        };
        // Waits up to 100 ms for room in the pipe, then writes what fits; a short or refused write
        // on the non-blocking descriptor simply retries until the range is sent or the run is
        // over.
        const auto send = [&](qsizetype from, qsizetype to) {
            while (from < to && !over()) {
                pollfd ready{fd, POLLOUT, 0};
                poll(&ready, 1, 100);
                const ssize_t written = write(fd, video.constData() + from, to - from);
                if (written > 0)
                    from += written;
            }
        };
        // Half the video is sent, then the writer waits for a middle report before sending the
        // rest, so a middle value is seen even though a copy is fast.
        send(0, video.size() / 2);
        {
            std::unique_lock lock(mutex);
            changed.wait_until(lock, deadline, [&] { return merged || middleSeen(); });
        }
        send(video.size() / 2, video.size());
        // Closing gives the muxer end of file on its video input.
        close(fd);
    });
    QString saved, error;
    try {
        // Records each percentage and wakes the writer, which is waiting for a middle value.
        saved = MuxStreams(pipe, longAudio, Output, nullptr, [&](int32_t percent) {
            std::lock_guard lock(mutex);
            seen.push_back(percent);
            changed.notify_all();
        });
    } catch (const EKavroError& failure) {
        error = ErrorMessage(failure);
    }
    {
        std::lock_guard lock(mutex);
        // Set even when the merge failed, so a writer still sending or waiting stops.
        merged = true;
    }
    changed.notify_all();
    writer.join();

    ASSERT_EQ(QString(), error);
    EXPECT_EQ(QStringLiteral("video,audio"), StreamKinds(saved));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(0, seen.front());
    EXPECT_EQ(100, seen.back());
    // adjacent_find with greater_equal finds a pair whose first value is not below the second;
    // finding none means every value rose.
    EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<>()) == seen.end())
        << "each value higher than the one before: " << testing::PrintToString(seen);
    EXPECT_TRUE(middleSeen()) << testing::PrintToString(seen);
}

TEST_F(MuxStreamsTest, AMergeThatRunsOutOfDiskIsAFailure) {
    // The size of a good merge, then a disk that holds a little less: the
    // muxer fails while writing its trailer, as on a full disk.
    MuxStreams(Video, Audio, Output);
    const qint64 whole = QFileInfo(Output).size();
    QFile::remove(Output);
    struct rlimit old {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of killing the
    // process; an ignored signal stays ignored across exec, so the muxer child inherits it.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN); // the child inherits it
    struct rlimit small = old;
    // 64 bytes below a whole output, so the muxer's last writes fail.
    small.rlim_cur = static_cast<rlim_t>(whole - 64);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    QString message;
    try {
        MuxStreams(Video, Audio, Output);
    } catch (const EKavroError& error) {
        message = ErrorMessage(error);
    }
    // The old limit and handler come back before the checks, so later tests can write files of any
    // size.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(message.startsWith(QStringLiteral("MuxFailed\x1f"))) << message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(Output)) << "no broken file under the final name";
    // Only the inputs are left: the partial output was removed and no final file was made.
    EXPECT_EQ(QStringList({QStringLiteral("kavro_tmp.audio"), QStringLiteral("kavro_tmp.video")}),
              FolderEntries())
        << "both streams stay, the partial output goes";
}

TEST_F(MuxStreamsTest, AFailedMergeIsAnErrorAndLeavesNoFinalFile) {
    struct Case {
        const char* Name;
        // A null script leaves no program at the path named by KAVRO_FFMPEG, giving a start
        // failure.
        const char* Script; // empty: no program at all
        const char* Message;
    } const cases[] = {
        {"muxer missing", nullptr, "MuxerStartFailed\x1f"},
        {"muxer fails", "#!/bin/sh\necho 'Invalid data found' >&2\nexit 1\n",
         "MuxFailed\x1f"
         "1\x1fInvalid data found"},
        {"muxer writes half and fails", "#!/bin/sh\nshift 7\necho x > \"$1\"\nexit 1\n",
         "MuxFailedSilently\x1f"
         "1"},
        {"muxer writes nothing", "#!/bin/sh\nexit 0\n", "MuxNoOutput"},
        {"muxer fails without a word", "#!/bin/sh\nexit 3\n",
         "MuxFailedSilently\x1f"
         "3"},
        {"muxer fails, then ends its progress report",
         "#!/bin/sh\necho 'Invalid data found' >&2\n"
         "printf 'out_time_us=0\\nbitrate=  98.5kbits/s\\nspeed=N/A\\nprogress=end\\n'\nexit 1\n",
         "MuxFailed\x1f"
         "1\x1fInvalid data found"},
        {"muxer reports its progress only, and fails",
         "#!/bin/sh\nprintf 'out_time_us=0\\nprogress=end\\n'\nexit 1\n",
         "MuxFailedSilently\x1f"
         "1"},
    };
    // In the "writes half" case the script drops 7 arguments, leaving the partial output path as
    // $1, writes a line there and exits 1 with nothing on standard error; the partial file must
    // still be removed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString muxer = Dir.filePath(QStringLiteral("fake-ffmpeg"));
        // Removed first in every case, so the missing-muxer case finds no script left by the one
        // before.
        QFile::remove(muxer);
        if (c.Script)
            WriteTestFile(muxer, c.Script, true);
        qputenv("KAVRO_FFMPEG", muxer.toUtf8());
        try {
            MuxStreams(Video, Audio, Output);
            ADD_FAILURE() << "no error";
        } catch (const EKavroError& error) {
            EXPECT_TRUE(ErrorMessage(error).startsWith(QString::fromUtf8(c.Message)))
                << error.what();
        }
        // Whatever the failure, only the two inputs remain in the folder.
        EXPECT_EQ(
            QStringList({QStringLiteral("kavro_tmp.audio"), QStringLiteral("kavro_tmp.video")}),
            FolderEntries());
    }
}

TEST_F(MuxStreamsTest, MuxerGetsTheInputsAndOverwriteFlag) {
    const QString muxer = Dir.filePath(QStringLiteral("fake-ffmpeg"));
    const QString record = Dir.filePath(QStringLiteral("args"));
    // Records its arguments one per line, then writes the last-but-one (the output).
    WriteTestFile(
        muxer,
        QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\nshift 7\necho muxed > \"$1\"\n")
            .arg(record)
            .toUtf8(),
        true);
    // The script writes its arguments one per line to the record file, drops 7, and writes to what
    // is then $1, the partial output path.
    qputenv("KAVRO_FFMPEG", muxer.toUtf8());
    MuxStreams(Video, Audio, Output);

    const QStringList args = QString::fromUtf8(ReadTestFile(record)).split(u'\n');
    // Twelve arguments plus the empty string after the final newline make 13.
    ASSERT_EQ(13, args.size());
    EXPECT_EQ(
        QStringList({QStringLiteral("-i"), Video, QStringLiteral("-i"), Audio,
                     QStringLiteral("-codec"), QStringLiteral("copy"), QStringLiteral("-xerror")}),
        args.mid(0, 7));
    // Written beside the final file under a partial name, then renamed.
    EXPECT_EQ(Folder + QStringLiteral("/Clip \"live\"_(1080p)_id.part.mp4"), args[7]);
    EXPECT_EQ(QStringList({QStringLiteral("-y"), QStringLiteral("-nostats"),
                           QStringLiteral("-progress"), QStringLiteral("pipe:1")}),
              args.mid(8, 4));
    // The final file holds what the script wrote to the partial path, so the partial file was
    // renamed into place.
    EXPECT_EQ(QByteArray("muxed\n"), ReadTestFile(Output));
}
