#pragma once

#include "Process.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

// The streams a merging job downloads before the merge, named after the file
// they become, so that jobs in one folder never share them.
inline QString MuxTempVideoFile(const QString& outputFile) {
    return outputFile + QStringLiteral(".video");
}
inline QString MuxTempAudioFile(const QString& outputFile) {
    return outputFile + QStringLiteral(".audio");
}

// A command line as one text: blank-separated, double quotes around arguments
// with blanks, a quote inside an argument escaped with a backslash.
QString QuoteArgument(const QString& argument);
QStringList SplitCommandLine(const QString& commandLine);

// Runs a command line in workingDir and returns everything the program wrote to
// standard output and standard error. exitCode receives the exit status, or -1
// when the program could not be started (the text is then empty).
// While it runs, the program's process id is in `running` (see StopChild).
QString RunAndCapture(const QString& commandLine, const QString& workingDir,
                      int* exitCode = nullptr, TChildControl* running = nullptr,
                      const TOutputReceiver& receiver = {});

// The muxer: `ffmpeg` beside the executable, else on PATH; KAVRO_FFMPEG names another.
QString MuxerProgram();
QString MuxCommandLine(const QString& muxer, const QString& videoFile, const QString& audioFile,
                       const QString& outputFile);

using TMuxProgressEvent = std::function<void(int32_t percent)>;

// How far a merge is, read from what the muxer writes with "-progress pipe:1"
// among its messages: out_time_us against the longest input's "Duration:".
// The longest, because a copy runs until its longest stream ends and out_time
// is where its furthest stream is; against the first input alone, a longer
// audio stream would reach 100 early. An input of unknown length ("N/A")
// leaves the whole length unknown: then only "progress=end" moves the value.
class TMuxProgress {
public:
    // `rose` gets each higher value as the line that tells it arrives, also
    // when one piece holds several.
    explicit TMuxProgress(TMuxProgressEvent rose) : FRose(std::move(rose)) {}
    // Takes the next piece of the output, cut anywhere.
    void Feed(QByteArrayView piece);
    // 0..100, never lower than before.
    int32_t Percent() const { return FPercent; }

private:
    void TakeLine(QByteArrayView line);

    TMuxProgressEvent FRose;
    QByteArray FPartial;   // the start of a line whose end has not come yet
    double FLength = 0;    // seconds of the longest input
    bool FUnknown = false; // an input did not tell its length
    int32_t FPercent = 0;
};

// Copies the video and the audio stream into outputFile without re-encoding;
// with an empty audioFile, the video file's streams into another container.
// The result appears under its final name only when the muxer succeeded, and
// never replaces a file: it is "name (2).ext" when outputFile exists. Returns
// the name taken. On failure an EKavroError says why and the input files are
// left alone; so it is when the muxer is stopped through `running`.
// `progress`, on the calling thread, gets 0 as the merge begins, rising
// percentages below 100 while the muxer tells them, and 100 once the file is
// in place.
QString MuxStreams(const QString& videoFile, const QString& audioFile, const QString& outputFile,
                   TChildControl* running = nullptr, const TMuxProgressEvent& progress = {});
