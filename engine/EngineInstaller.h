#pragma once

#include <QByteArray>
#include <QString>

#include "TThread.h"

#include "Process.h"

#include <atomic>
#include <functional>

// Kavro's own copies of the extractor and of its JavaScript runtime, installed
// and updated only after verification, into ManagedEngineFolder():
//   extractor/<version>/   the release's single-file program, unpacked
//   runtime/<version>/deno
//   <kind>/current         a link to the version in use, switched atomically
// The version before stays for one rollback; a version folder counts only with
// its verified marker, written last. A lock keeps two updating Kavros apart.

// The runtime version Kavro pins, with the SHA-256 of the unpacked binary.
struct TRuntimePin {
    QString Version;   // "2.9.6"
    QString Target;    // the release's name for the machine, "x86_64-unknown-linux-gnu"
    QByteArray Sha256; // hexadecimal, lower case
};
// The pin compiled into Kavro for this machine's architecture; empty Version
// when Kavro pins no runtime for it.
TRuntimePin PinnedRuntime();

struct TEngineInstallOptions {
    QString EngineFolder;      // ManagedEngineFolder()
    QString ExtractorReleases; // base address of the extractor's release files, ending in "/"
    QString ExtractorKey;      // the maintainers' armored OpenPGP public key
    QString RuntimeReleases;   // base address of the runtime's releases, ending in "/"
    TRuntimePin RuntimePin;
    // Progress for the terminal: a language key with its values (KavroMessage).
    std::function<void(const QString& message)> Progress;
    // Asked during downloads and while another Kavro holds the engine
    // folder; true ends the attempt ("EngineUpdateStopped").
    std::function<bool()> Stopped;
    // When set, the programs an install runs (the signature check, the
    // unpacking, the test runs) are started under it, so that a stop can end them.
    TChildControl* Children = nullptr;
};

// The options from the build's defaults and the environment
// (KAVRO_ENGINE_RELEASES, KAVRO_ENGINE_KEY, KAVRO_RUNTIME_RELEASES).
TEngineInstallOptions DefaultEngineInstallOptions();

struct TInstallOutcome {
    bool Changed = false; // a new version was installed
    QString Version;      // the version now in use
};

// Install or update one program. Throws EKavroError (a language key with its
// values) when anything is refused or fails; the installed version is then
// left exactly as it was, and nothing of the attempt stays behind.
TInstallOutcome UpdateExtractor(const TEngineInstallOptions& options);
TInstallOutcome UpdateRuntime(const TEngineInstallOptions& options);

// The version in use of a managed program ("extractor" or "runtime"), or empty.
QString ManagedVersion(const QString& engineFolder, const QString& kind);

// Whether Kavro's own engine must be installed before it can serve: its
// extractor is missing or older than MinimumExtractorVersion, or (where Kavro
// pins a runtime for the machine) its runtime is missing. Reads the folder only.
bool EngineInstallNeeded(const QString& engineFolder);

// Whether the extractor a download would use now (as ChooseExtractor picks it)
// is missing or older than MinimumExtractorVersion, or is Kavro's own copy
// without its runtime. Never for one that KAVRO_EXTRACTOR names: that choice is
// the user's. May run the extractor once with --version, so it is asked only
// after a resolution failed.
bool ExtractorInUseOutdated();

// Updates both programs on a thread of its own: at once when the engine cannot
// serve (EngineInstallNeeded), otherwise when the last completed check is a day
// old or more (or there was none). It never reports an error: a failed check
// leaves the working engine as it was and is tried again at the next start.
// Terminate() ends whatever the check waits for (a download, another Kavro's
// hold on the folder, a program it runs) within a fraction of a second.
class TEngineUpdateThread : public TThread {
public:
    explicit TEngineUpdateThread(TEngineInstallOptions options);
    ~TEngineUpdateThread() override;
    void Terminate() override;
    // Whether a check is due now: a day since the last completed one.
    static bool CheckDue(const QString& engineFolder);

    // From any thread. The install's progress over both programs, 0 to 100.
    int Progress() const { return FProgress.load(); }
    // An install the engine needs before it can serve is under way (decided
    // when the thread is made, until its end).
    bool Installing() const { return FInstalling.load(); }
    // Set before Start(). Called on the worker thread when Execute ends,
    // whatever the outcome, also during the destructor's wait.
    std::function<void()> OnFinished;

protected:
    void Execute() override;

private:
    void Check();
    void Advance(int percent);

    TEngineInstallOptions FOptions;
    std::function<void(const QString&)> FOwnerProgress;
    std::atomic<int> FProgress{0};
    std::atomic<bool> FInstalling{false};
    TChildControl FChildren;
};

// The first line a program prints for `--version`, or empty when it does not
// run (or was ended through `control`).
QString VersionLine(const QStringList& program, TChildControl* control = nullptr);

// Dotted version numbers compared part by part: -1, 0 or 1.
int CompareVersions(const QString& a, const QString& b);

// The extractor version the video service needs at least.
inline constexpr char MinimumExtractorVersion[] = "2025.11.12";
