#include "StreamMuxer.h"

#include "FileNameBytes.h"
#include "KavroError.h"
#include "PartialFile.h"
#include "Process.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

QString QuoteArgument(const QString& argument) {
    // Backslashes only need doubling where they come before a quote, as in the
    // usual quoting of Windows command lines; everything else stands as it is.
    QString quoted = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"')
            quoted += QString(backslashes * 2 + 1, u'\\');
        else
            quoted += QString(backslashes, u'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted += QString(backslashes * 2, u'\\');
    quoted += u'"';
    return quoted;
}

QStringList SplitCommandLine(const QString& commandLine) {
    QStringList arguments;
    QString current;
    bool inArgument = false;
    bool quoted = false;
    for (qsizetype i = 0; i < commandLine.size(); ++i) {
        const QChar c = commandLine[i];
        if (c == u'\\') {
            qsizetype count = 0;
            while (i < commandLine.size() && commandLine[i] == u'\\') {
                ++count;
                ++i;
            }
            if (i < commandLine.size() && commandLine[i] == u'"') {
                current += QString(count / 2, u'\\');
                if (count % 2 == 1)
                    current += u'"';
                else
                    quoted = !quoted;
            } else {
                current += QString(count, u'\\');
                --i;
            }
            inArgument = true;
        } else if (c == u'"') {
            quoted = !quoted;
            inArgument = true;
        } else if ((c == u' ' || c == u'\t') && !quoted) {
            if (inArgument)
                arguments.append(current);
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument)
        arguments.append(current);
    return arguments;
}

QString RunAndCapture(const QString& commandLine, const QString& workingDir, int* exitCode,
                      TChildControl* running, const TOutputReceiver& receiver) {
    const TCapturedRun run =
        SpawnAndCapture(SplitCommandLine(commandLine), workingDir, running, receiver);
    if (exitCode)
        *exitCode = run.Started ? run.ExitCode : -1;
    // Decoded as a whole, so a character split between two reads arrives intact.
    return QString::fromUtf8(run.Output);
}

QString MuxerProgram() {
    const QString named = qEnvironmentVariable("KAVRO_FFMPEG");
    if (!named.isEmpty())
        return named;
    const QString found = FindProgram(QStringLiteral("ffmpeg"));
    return found.isEmpty() ? ExecutableFolder() + QStringLiteral("ffmpeg") : found;
}

QString MuxCommandLine(const QString& muxer, const QString& videoFile, const QString& audioFile,
                       const QString& outputFile) {
    // -xerror: ffmpeg 5.1 exits 0 after "Error writing trailer" (a full disk)
    // unless write errors are fatal, and the broken file would pass as merged.
    // Without an audio file, the one input changes container only. The
    // progress report goes to standard output, in the pipe with the messages;
    // -nostats drops the human form of the same report. Both are global
    // options, which ffmpeg takes anywhere on the line.
    return QuoteArgument(muxer) + QStringLiteral(" -i ") + QuoteArgument(videoFile) +
           (audioFile.isEmpty() ? QString() : QStringLiteral(" -i ") + QuoteArgument(audioFile)) +
           QStringLiteral(" -codec copy -xerror ") + QuoteArgument(outputFile) +
           QStringLiteral(" -y -nostats -progress pipe:1");
}

namespace {

// Beside the final file, keeping its extension so the muxer still knows the
// container. Cut as text: QFileInfo would change bytes that are not UTF-8.
QString PartialOutputName(const QString& outputFile) {
    const qsizetype dot = outputFile.lastIndexOf(u'.');
    if (dot <= outputFile.lastIndexOf(u'/'))
        return outputFile + QStringLiteral(".part");
    const QString suffix = outputFile.mid(dot + 1);
    return outputFile.left(dot) + QStringLiteral(".part") +
           (suffix.isEmpty() ? QString() : u'.' + suffix);
}

// A line of the progress report: "key=value", the key in lower case.
bool IsProgressLine(QStringView line) {
    qsizetype i = 0;
    while (i < line.size() && ((line[i] >= u'a' && line[i] <= u'z') ||
                               (line[i] >= u'0' && line[i] <= u'9') || line[i] == u'_'))
        ++i;
    return i > 0 && i < line.size() && line[i] == u'=';
}

// The muxer's last word, passing over the progress report that follows it.
QString FailureReason(const QString& text) {
    const QStringList lines = text.split(u'\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QString trimmed = line->trimmed();
        if (!trimmed.isEmpty() && !IsProgressLine(trimmed))
            return trimmed;
    }
    return {};
}

// Seconds of "HH:MM:SS.xx"; 0 for anything else ("N/A").
double ClockSeconds(QByteArrayView clock) {
    const QList<QByteArray> parts = clock.toByteArray().split(':');
    if (parts.size() != 3)
        return 0;
    bool hoursOk = false, minutesOk = false, secondsOk = false;
    const double seconds = parts[0].toLongLong(&hoursOk) * 3600.0 +
                           parts[1].toLongLong(&minutesOk) * 60.0 + parts[2].toDouble(&secondsOk);
    return hoursOk && minutesOk && secondsOk && std::isfinite(seconds) ? seconds : 0;
}

} // namespace

void TMuxProgress::Feed(QByteArrayView piece) {
    for (;;) {
        // ffmpeg ends its human status lines with a carriage return.
        qsizetype end = 0;
        while (end < piece.size() && piece[end] != '\n' && piece[end] != '\r')
            ++end;
        if (end == piece.size()) {
            FPartial += piece;
            break;
        }
        FPartial += piece.first(end);
        TakeLine(FPartial);
        FPartial.clear();
        piece = piece.sliced(end + 1);
    }
}

void TMuxProgress::TakeLine(QByteArrayView line) {
    line = line.trimmed();
    // Only inputs have their duration printed.
    if (line.startsWith("Duration: ")) {
        const QByteArrayView value = line.sliced(10);
        const qsizetype comma = value.indexOf(',');
        const double seconds = ClockSeconds(comma < 0 ? value : value.first(comma));
        if (seconds > 0)
            FLength = std::max(FLength, seconds);
        else
            FUnknown = true;
        return;
    }
    int32_t percent = -1;
    if (line == "progress=end") {
        percent = 100;
    } else if (line.startsWith("out_time_us=") || line.startsWith("out_time_ms=")) {
        // Both in microseconds, whatever the second's name says.
        bool ok = false;
        const qlonglong at = line.sliced(12).toLongLong(&ok);
        if (!ok || FUnknown || FLength <= 0)
            return;
        percent = static_cast<int32_t>(std::clamp(at / (FLength * 1e4), 0.0, 100.0));
    }
    if (percent > FPercent) {
        FPercent = percent;
        if (FRose)
            FRose(percent);
    }
}

QString MuxStreams(const QString& videoFile, const QString& audioFile, const QString& outputFile,
                   TChildControl* running, const TMuxProgressEvent& progress) {
    const QString muxer = MuxerProgram();
    const QString partial = PartialOutputName(outputFile);
    // The muxer follows a link it finds there: whatever is there goes first
    // (a link itself, never its target).
    unlink(EncodeFileName(partial).constData());
    // 100 waits for the file under its final name.
    TMuxProgress report([&](int32_t percent) {
        if (percent < 100)
            progress(percent);
    });
    TOutputReceiver receiver;
    if (progress) {
        progress(0);
        receiver = [&](QByteArrayView piece) {
            report.Feed(piece);
        };
    }
    int exitCode = -1;
    const QString output = RunAndCapture(MuxCommandLine(muxer, videoFile, audioFile, partial),
                                         QStringLiteral("/"), &exitCode, running, receiver);
    if (exitCode == -1)
        throw EKavroError(QStringLiteral("MuxerStartFailed"), {muxer});
    const QByteArray partialPath = EncodeFileName(partial);
    if (exitCode != 0) {
        unlink(partialPath.constData());
        const QString reason = FailureReason(output);
        // A muxer that says nothing still has its exit code told, not an empty reason.
        if (reason.isEmpty())
            throw EKavroError(QStringLiteral("MuxFailedSilently"), {QString::number(exitCode)});
        throw EKavroError(QStringLiteral("MuxFailed"), {QString::number(exitCode), reason});
    }
    struct stat info {};
    if (stat(partialPath.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        throw EKavroError(QStringLiteral("MuxNoOutput"));
    const QString saved = CommitUnderFreeName(partialPath, outputFile);
    if (progress)
        progress(100);
    return saved;
}
