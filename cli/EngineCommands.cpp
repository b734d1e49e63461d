/*
 * Reports and installs the engine's two programs for the command line. ShowEngine picks the
 * extractor through ChooseExtractor, asks it and the managed runtime for their version lines,
 * prints where each comes from, and ends with a hint on what to do when either is missing, too old
 * or gives no answer. UpdateEngine and PrepareEngineForDownload both go through InstallEngine,
 * which updates the extractor and then the runtime, printing translated progress. Every line
 * printed here passes through VisibleControls first.
 */
#include "EngineCommands.h"

#include "EngineInstaller.h"
#include "EngineLocation.h"
#include "GlobalLanguage.h"
#include "KavroError.h"
#include "TerminalText.h"
#include "TerminationSignal.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <cstdio>
#include <functional>

namespace {

// The lines hold paths and error messages from outside the program.
void Print(FILE* stream, const QString& text) {
    // Flushed at once so these lines keep their order with the installers' progress and with the
    // other stream.
    fputs((VisibleControls(text) + u'\n').toLocal8Bit().constData(), stream);
    fflush(stream);
}

QString Text(const char* key, const QStringList& values = {}) {
    return TranslateMessage(KavroMessage(QString::fromLatin1(key), values));
}

const char* SourceKey(const std::string& source) {
    if (source == "managed")
        return "EngineSourceManaged";
    if (source == "beside the executable")
        return "EngineSourceBeside";
    if (source == "PATH")
        return "EngineSourcePath";
    return "EngineSourceOverride";
}

// Installs or updates both programs, each on its own: a failure of one never
// undoes the other. True when both are installed and current.
bool InstallEngine(std::function<bool()> stopped = {}) {
    TEngineInstallOptions options = DefaultEngineInstallOptions();
    options.Progress = [](const QString& message) {
        Print(stdout, TranslateMessage(message));
    };
    options.Stopped = std::move(stopped);
    bool complete = true;
    // The table fixes the order: the extractor is updated before the runtime.
    const std::pair<const char*, TInstallOutcome (*)(const TEngineInstallOptions&)> programs[] = {
        {"yt-dlp", &UpdateExtractor},
        {"deno", &UpdateRuntime},
    };
    for (const auto& [name, update] : programs) {
        try {
            const TInstallOutcome outcome = update(options);
            Print(stdout, Text(outcome.Changed ? "EngineInstalled" : "EngineCurrent",
                               {QString::fromLatin1(name), outcome.Version}));
        } catch (const std::exception& error) {
            // A failure is printed and marks the result incomplete, but the loop still goes on to
            // the other program.
            Print(stderr, QStringLiteral("kavro-cli: ") + TranslateMessage(ErrorMessage(error)));
            complete = false;
        }
        // Checked after each program, so a stop skips the remaining one and yields false even when
        // the first succeeded.
        if (options.Stopped && options.Stopped())
            return false;
    }
    return complete;
}

} // namespace

int ShowEngine() {
    const TExtractorChoice choice = ChooseExtractor("yt-dlp", "KAVRO_EXTRACTOR");
    QStringList program;
    for (const std::string& part : choice.Argv)
        program.append(QFile::decodeName(part.c_str()));
    const QString version = VersionLine(program);
    QString location = QFile::decodeName(choice.Location.c_str());
    // For a source found on PATH the location is only a name; findExecutable turns it into a full
    // path, or an empty string when nothing is found.
    if (choice.Source == "PATH")
        location = QStandardPaths::findExecutable(location);
    bool fine = true;
    if (version.isEmpty()) {
        Print(stdout, Text("EngineReportNoExtractor"));
        fine = false;
    } else {
        Print(stdout,
              Text("EngineReportExtractor", {version, Text(SourceKey(choice.Source)), location}));
        if (CompareVersions(version, QString::fromLatin1(MinimumExtractorVersion)) < 0) {
            Print(stdout,
                  Text("EngineReportTooOld", {QString::fromLatin1(MinimumExtractorVersion)}));
            fine = false;
        }
    }

    // The runtime that Kavro's own extractor is handed, run as it would be.
    const std::string managedRuntime = ManagedCurrent("runtime");
    // Only the managed runtime is checked; when no managed copy is current the path stays empty
    // and the report says there is none.
    const QString runtime = managedRuntime.empty() ? QString()
                                                   : QFile::decodeName(managedRuntime.c_str()) +
                                                         QStringLiteral("/deno");
    const QString runtimeVersion = runtime.isEmpty() ? QString() : VersionLine({runtime});
    if (runtime.isEmpty()) {
        Print(stdout, Text("EngineReportNoRuntime"));
        fine = false;
    } else if (runtimeVersion.isEmpty()) {
        Print(stdout, Text("EngineReportRuntimeBroken", {runtime}));
        fine = false;
    } else {
        Print(stdout, Text("EngineReportRuntime", {runtimeVersion, runtime}));
    }
    if (!fine)
        Print(stdout, Text("EngineReportFix"));
    // The report exits with 0 even when it printed the closing hint.
    return 0;
}

int UpdateEngine() {
    return InstallEngine() ? 0 : 1;
}

int PrepareEngineForDownload() {
    if (!qEnvironmentVariableIsEmpty("KAVRO_EXTRACTOR") ||
        !EngineInstallNeeded(QFile::decodeName(ManagedEngineFolder().c_str())))
        return 0;
    // Ctrl-C during the install ends it cleanly, as it ends a download; the
    // signal stays caught for the download's own handling.
    if (!CatchTerminationSignals()) {
        // Without the signal catch the install runs with no stop check, and its outcome never
        // stops the download.
        InstallEngine();
        return 0;
    }
    InstallEngine(TerminationSignalPending);
    // 130 is the usual exit status after an interrupt; a failed install alone still returns 0.
    return TerminationSignalPending() ? 130 : 0;
}
