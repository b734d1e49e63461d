#include "EngineInstaller.h"

#include "EngineLocation.h"
#include "HttpClient.h"
#include "KavroError.h"
#include "Process.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef KAVRO_ENGINE_RELEASES_DEFAULT
#define KAVRO_ENGINE_RELEASES_DEFAULT "https://github.com/yt-dlp/yt-dlp/releases/latest/download/"
#endif
#ifndef KAVRO_RUNTIME_RELEASES_DEFAULT
#define KAVRO_RUNTIME_RELEASES_DEFAULT "https://github.com/denoland/deno/releases/download/"
#endif

namespace {

// Changed with each Kavro release: the runtime publishes no signed sums, so the
// digest of the unpacked binary is Kavro's own (read from the same binary in
// deno's npm platform packages).
struct TPinEntry {
    const char* Machine;
    const char* Version;
    const char* Target;
    const char* Sha256;
};
constexpr TPinEntry RuntimePins[] = {
    {"x86_64", "2.9.6", "x86_64-unknown-linux-gnu",
     "bceb5b6a6239b0b010418406d8c77a508f67cf4337d94288f1c19fe71304aab0"},
    {"aarch64", "2.9.6", "aarch64-unknown-linux-gnu",
     "d08d392418df53f4e6e88a08909c0e1bccbf9adcead7232df72b6ad6075ec416"},
};

constexpr qint64 SumsLimit = 1024 * 1024;
constexpr qint64 SignatureLimit = 64 * 1024;
constexpr qint64 ExtractorLimit = 64 * 1024 * 1024;
constexpr qint64 RuntimeArchiveLimit = 256 * 1024 * 1024;
constexpr qint64 UnpackedLimit = 512 * 1024 * 1024;
constexpr int StallSeconds = 30;
constexpr int LockRetryMilliseconds = 50;

// Unpacks a zip archive (also one behind a script line, as the extractor's
// single-file program is) with Python's zipfile. Every entry is checked before
// anything is written: no absolute path, no "..", no link, no more than the
// limit in all; with `only`, just that entry is written.
constexpr char UnpackScript[] = R"PY(
import os, stat, sys, zipfile
archive, target, only, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with zipfile.ZipFile(archive) as z:
    entries, total = [], 0
    for info in z.infolist():
        parts = info.filename.split("/")
        if (info.filename.startswith("/") or ".." in parts or "\\" in info.filename
                or stat.S_ISLNK(info.external_attr >> 16)):
            sys.exit("unsafe entry: " + info.filename)
        if only and info.filename != only:
            continue
        total += info.file_size
        if total > limit:
            sys.exit("the archive unpacks to more than %d bytes" % limit)
        entries.append(info)
    if only and not entries:
        sys.exit("no entry " + only)
    for info in entries:
        path = os.path.join(target, *[p for p in info.filename.split("/") if p])
        if info.is_dir():
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        written = 0
        with z.open(info) as source, open(path, "xb") as sink:
            while True:
                chunk = source.read(1 << 20)
                if not chunk:
                    break
                written += len(chunk)
                if written > info.file_size:
                    sys.exit("entry larger than it says: " + info.filename)
                sink.write(chunk)
)PY";

[[noreturn]] void Refuse(const char* key, const QStringList& values = {}) {
    throw EKavroError(QString::fromLatin1(key), values);
}

QString SystemReason() {
    return QString::fromLocal8Bit(strerror(errno));
}

void Report(const TEngineInstallOptions& options, const char* key, const QStringList& values) {
    if (options.Progress)
        options.Progress(KavroMessage(QString::fromLatin1(key), values));
}

// Every attempt stages its files under the engine folder's lock and removes
// them before it lets go, so a staging folder found while holding the lock was
// left by an attempt that was killed (or lost its machine) half-way.
void RemoveLeftStagings(const QString& engineFolder) {
    for (const char* kind : {"extractor", "runtime"}) {
        const QDir kindFolder(engineFolder + u'/' + QLatin1StringView(kind));
        for (const QString& name :
             kindFolder.entryList({QStringLiteral(".staging-*")}, // TStaging's names
                                  QDir::Dirs | QDir::Hidden | QDir::NoSymLinks))
            QDir(kindFolder.filePath(name)).removeRecursively();
    }
}

bool StopAsked(const TEngineInstallOptions& options) {
    return options.Stopped && options.Stopped();
}

// Holds the engine folder's lock while alive.
class TFolderLock {
public:
    explicit TFolderLock(const TEngineInstallOptions& options) {
        const QString& folder = options.EngineFolder;
        if (!QDir().mkpath(folder))
            Refuse("EngineInstallFailed", {folder, SystemReason()});
        FFd = open(QFile::encodeName(folder + QStringLiteral("/.lock")).constData(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (FFd < 0)
            Refuse("EngineInstallFailed", {folder, SystemReason()});
        // Another Kavro updating at the same time finishes first; asked again
        // in short turns, so that a stop is not held up by it.
        while (flock(FFd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                const QString reason = SystemReason();
                close(FFd);
                Refuse("EngineInstallFailed", {folder, reason});
            }
            if (StopAsked(options)) {
                close(FFd);
                Refuse("EngineUpdateStopped");
            }
            poll(nullptr, 0, LockRetryMilliseconds);
        }
        RemoveLeftStagings(folder);
    }
    ~TFolderLock() { close(FFd); }
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

private:
    int FFd = -1;
};

// Runs one of the install's programs; a stop ends it and the attempt.
TCapturedRun Run(const TEngineInstallOptions& options, const QStringList& argv) {
    TCapturedRun run = SpawnAndCapture(argv, QStringLiteral("/"), options.Children);
    if (StopAsked(options))
        Refuse("EngineUpdateStopped");
    return run;
}

// A folder for one attempt beside the versions; removed with everything in it
// unless it was taken over.
class TStaging {
public:
    explicit TStaging(const QString& kindFolder) {
        if (!QDir().mkpath(kindFolder))
            Refuse("EngineInstallFailed", {kindFolder, SystemReason()});
        QByteArray name = QFile::encodeName(kindFolder + QStringLiteral("/.staging-XXXXXX"));
        if (!mkdtemp(name.data()))
            Refuse("EngineInstallFailed", {kindFolder, SystemReason()});
        FPath = QFile::decodeName(name);
    }
    ~TStaging() { QDir(FPath).removeRecursively(); }
    QString File(const QString& name) const { return FPath + u'/' + name; }

private:
    QString FPath;
};

QString FileName(const QString& url) {
    return url.mid(url.lastIndexOf(u'/') + 1);
}

// The transfer's own messages speak of a video download (another quality, the
// output folder); the cause of a failed install says what fits an install.
QString InstallCause(const EKavroError& error, const QString& path) {
    const QStringList parts = ErrorMessage(error).split(MessageArgumentSeparator);
    const QString& key = parts.front();
    if (key == u"HttpStatusError")
        return KavroMessage(QStringLiteral("EngineHttpStatusError"), parts.mid(1));
    if (key == u"EmptyAnswer")
        return KavroMessage(QStringLiteral("EngineEmptyAnswer"));
    if (key == u"FileWriteError")
        return KavroMessage(QStringLiteral("EngineInstallFailed"), {path, parts.value(1)});
    return ErrorMessage(error); // the connection's failures, worded for any transfer
}

// Fetches `url` into a new file, refusing more than `limit` bytes.
void Fetch(const TEngineInstallOptions& options, const QString& url, const QString& path,
           qint64 limit) {
    const int fd =
        open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        Refuse("EngineInstallFailed", {path, SystemReason()});
    bool tooLarge = false;
    int lastTenth = -1;
    THttpClient client;
    client.SetStallTimeout(StallSeconds);
    if (options.Stopped)
        client.SetStopCheck(options.Stopped);
    client.SetProgress([&](THttpClient*, int64_t length, int64_t read, bool& abort) {
        if (options.Stopped && options.Stopped()) {
            abort = true;
            return;
        }
        if (length > limit || read > limit) {
            tooLarge = true;
            abort = true;
            return;
        }
        const int tenth = length > 0 ? static_cast<int>(read * 10 / length) : -1;
        if (tenth != lastTenth && tenth >= 0) {
            lastTenth = tenth;
            Report(options, "EngineDownloading", {FileName(url), QString::number(tenth * 10)});
        }
    });
    try {
        client.Get(url, fd);
    } catch (const EKavroError& error) {
        close(fd);
        throw EKavroError(KavroMessage(QStringLiteral("EngineDownloadFailed"), {url}) +
                          MessageCauseSeparator + InstallCause(error, path));
    }
    const bool closed = close(fd) == 0;
    if (options.Stopped && options.Stopped())
        Refuse("EngineUpdateStopped");
    if (tooLarge)
        Refuse("EngineTooLarge", {url});
    if (!closed)
        Refuse("EngineInstallFailed", {path, SystemReason()});
}

QByteArray Sha256OfFile(const QString& path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex();
}

// The binary key inside an armored OpenPGP key block, for gpgv's keyring.
QByteArray Dearmor(const QByteArray& armored) {
    const QList<QByteArray> lines = armored.split('\n');
    QByteArray base64;
    bool inBlock = false, inBody = false;
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.startsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----")) {
            inBlock = true;
        } else if (line.startsWith("-----END")) {
            break;
        } else if (inBlock && !inBody) {
            inBody = line.isEmpty(); // armor headers end with a blank line
        } else if (inBody && !line.startsWith('=')) {
            base64 += line;
        }
    }
    return QByteArray::fromBase64(base64);
}

// Whether `signature` is a good signature of `data` by the key in `keyFile`,
// checked by gpgv against a keyring that holds that key alone.
bool GoodSignature(const TEngineInstallOptions& options, const QString& signature,
                   const QString& data, const TStaging& staging) {
    QFile key(options.ExtractorKey);
    if (!key.open(QIODevice::ReadOnly))
        return false;
    const QByteArray binary = Dearmor(key.readAll());
    const QString keyring = staging.File(QStringLiteral("keyring.gpg"));
    QFile ring(keyring);
    if (binary.isEmpty() || !ring.open(QIODevice::WriteOnly) || ring.write(binary) != binary.size())
        return false;
    ring.close();
    const TCapturedRun run =
        Run(options, {QStringLiteral("gpgv"), QStringLiteral("--status-fd"), QStringLiteral("1"),
                      QStringLiteral("--keyring"), keyring, signature, data});
    return run.Started && run.ExitCode == 0 && run.Output.contains("[GNUPG:] GOODSIG ");
}

// The digest that a verified sums file gives for `name`, or empty.
QByteArray DigestInSums(const QString& sumsFile, const QString& name) {
    QFile file(sumsFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() == 2 && (fields[1] == name.toUtf8() || fields[1] == '*' + name.toUtf8()))
            return fields[0].toLower();
    }
    return {};
}

void Unpack(const TEngineInstallOptions& options, const QString& archive, const QString& target,
            const QString& only) {
    if (!QDir().mkpath(target))
        Refuse("EngineInstallFailed", {target, SystemReason()});
    const TCapturedRun run = Run(options, {QStringLiteral("python3"), QStringLiteral("-I"),
                                           QStringLiteral("-c"), QString::fromLatin1(UnpackScript),
                                           archive, target, only, QString::number(UnpackedLimit)});
    if (!run.Started || run.ExitCode != 0)
        Refuse("EngineUnpackFailed", {FileName(archive), QString::fromUtf8(run.Output).trimmed()});
}

} // namespace

QString VersionLine(const QStringList& program, TChildControl* control) {
    const TCapturedRun run = SpawnAndCapture(program + QStringList{QStringLiteral("--version")},
                                             QStringLiteral("/"), control);
    if (!run.Started || run.ExitCode != 0)
        return {};
    return QString::fromUtf8(run.Output).section(u'\n', 0, 0).trimmed();
}

namespace {

struct TInstalled {
    QString Version;
    QByteArray Sha256;
};

QString CurrentVersionFolder(const QString& kindFolder) {
    return QFileInfo(kindFolder + QStringLiteral("/current")).canonicalFilePath();
}

// The version and digest a version folder's marker records; empty without one.
TInstalled VerifiedAs(const QString& versionFolder) {
    QFile marker(versionFolder + u'/' + QString::fromLatin1(VerifiedMarker));
    if (versionFolder.isEmpty() || !marker.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = marker.readAll().split('\n');
    return {QString::fromUtf8(lines.value(0)), lines.value(1)};
}

TInstalled Installed(const QString& kindFolder) {
    return VerifiedAs(CurrentVersionFolder(kindFolder));
}

// The digest of the last verified release that was not newer than the version
// in use. Remembered so that a release published again under the same version
// is not fetched again at every check.
QString DeclinedFile(const QString& kindFolder) {
    return kindFolder + QStringLiteral("/.declined");
}

QByteArray Declined(const QString& kindFolder) {
    QFile file(DeclinedFile(kindFolder));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

void Decline(const QString& kindFolder, const QByteArray& digest) {
    QFile file(DeclinedFile(kindFolder));
    if (file.open(QIODevice::WriteOnly))
        file.write(digest + '\n'); // at worst fetched once more
}

// Makes a verified version folder the one in use: the marker is written last
// into the staged folder, which then takes its version's name, and the
// "current" link is replaced in one rename. Keeps the version before it.
void Activate(const QString& kindFolder, const QString& staged, const QString& version,
              const QByteArray& sha256) {
    QFile marker(staged + u'/' + QString::fromLatin1(VerifiedMarker));
    const QByteArray content = version.toUtf8() + '\n' + sha256 + '\n';
    if (!marker.open(QIODevice::WriteOnly) || marker.write(content) != content.size() ||
        !marker.flush() || fsync(marker.handle()) != 0)
        Refuse("EngineInstallFailed", {kindFolder, marker.errorString()});
    marker.close();

    const QString previous = QFileInfo(kindFolder + QStringLiteral("/current")).canonicalFilePath();
    const QString target = kindFolder + u'/' + version;
    if (QFileInfo(target).canonicalFilePath() != previous)
        QDir(target).removeRecursively(); // an earlier attempt's leftover, never in use
    const QByteArray link = QFile::encodeName(kindFolder + QStringLiteral("/.current-new"));
    unlink(link.constData());
    if (rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) != 0 ||
        symlink(QFile::encodeName(version).constData(), link.constData()) != 0 ||
        rename(link.constData(),
               QFile::encodeName(kindFolder + QStringLiteral("/current")).constData()) != 0)
        Refuse("EngineInstallFailed", {kindFolder, SystemReason()});

    // One rollback: the version before stays, older ones go.
    const QStringList versions = QDir(kindFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : versions) {
        const QString path = QFileInfo(kindFolder + u'/' + name).canonicalFilePath();
        if (path != QFileInfo(target).canonicalFilePath() && path != previous)
            QDir(path).removeRecursively();
    }
}

} // namespace

TRuntimePin PinnedRuntime() {
    utsname machine{};
    uname(&machine);
    for (const TPinEntry& pin : RuntimePins) {
        if (qstrcmp(machine.machine, pin.Machine) == 0)
            return {QString::fromLatin1(pin.Version), QString::fromLatin1(pin.Target),
                    QByteArray(pin.Sha256)};
    }
    return {};
}

TEngineInstallOptions DefaultEngineInstallOptions() {
    TEngineInstallOptions options;
    options.EngineFolder = QFile::decodeName(ManagedEngineFolder().c_str());
    options.ExtractorReleases = qEnvironmentVariable("KAVRO_ENGINE_RELEASES",
                                                     QStringLiteral(KAVRO_ENGINE_RELEASES_DEFAULT));
    options.ExtractorKey =
        qEnvironmentVariable("KAVRO_ENGINE_KEY", QStringLiteral(":/yt-dlp-release-key.asc"));
    options.RuntimeReleases = qEnvironmentVariable("KAVRO_RUNTIME_RELEASES",
                                                   QStringLiteral(KAVRO_RUNTIME_RELEASES_DEFAULT));
    options.RuntimePin = PinnedRuntime();
    return options;
}

TEngineUpdateThread::TEngineUpdateThread(TEngineInstallOptions options)
    : FOptions(std::move(options)) {
    // Decided here, so that a download asked for right after the start finds
    // the install under way and waits for it.
    FInstalling.store(!FOptions.EngineFolder.isEmpty() &&
                      EngineInstallNeeded(FOptions.EngineFolder));
    FOptions.Stopped = [this] {
        return Terminated();
    };
    FOptions.Children = &FChildren;
    FOwnerProgress = std::move(FOptions.Progress);
    FOptions.Progress = [this](const QString& message) {
        // The two downloads that take time: the extractor's program is the
        // first half, the runtime's archive the second.
        const QStringList parts = message.split(MessageArgumentSeparator);
        if (parts.size() == 3 && parts[0] == QStringLiteral("EngineDownloading")) {
            if (parts[1] == QStringLiteral("yt-dlp"))
                Advance(parts[2].toInt() / 2);
            else if (parts[1].startsWith(QStringLiteral("deno-")))
                Advance(50 + parts[2].toInt() / 2);
        }
        if (FOwnerProgress)
            FOwnerProgress(message);
    };
}

TEngineUpdateThread::~TEngineUpdateThread() {
    Terminate();
    if (Started())
        WaitFor();
}

void TEngineUpdateThread::Terminate() {
    TThread::Terminate();
    StopChild(FChildren);
}

bool TEngineUpdateThread::CheckDue(const QString& engineFolder) {
    const QFileInfo stamp(engineFolder + QStringLiteral("/.last-check"));
    return !stamp.exists() ||
           stamp.lastModified().secsTo(QDateTime::currentDateTime()) >= 24 * 60 * 60 ||
           stamp.lastModified() > QDateTime::currentDateTime(); // a clock set back
}

void TEngineUpdateThread::Advance(int percent) {
    // Only this thread writes it.
    if (percent > FProgress.load())
        FProgress.store(qMin(percent, 100));
}

void TEngineUpdateThread::Execute() {
    try {
        Check();
    } catch (...) {
        // Never reported: the working engine stays as it was.
    }
    FInstalling.store(false);
    if (OnFinished)
        OnFinished();
}

void TEngineUpdateThread::Check() {
    const QString& folder = FOptions.EngineFolder;
    if (folder.isEmpty())
        return;
    const bool needed = FInstalling.load();
    if (!needed && !CheckDue(folder))
        return;
    bool completed = true;
    const bool runtime = !FOptions.RuntimePin.Version.isEmpty();
    for (auto update : {&UpdateExtractor, &UpdateRuntime}) {
        if (Terminated())
            return;
        if (update == &UpdateRuntime && !runtime)
            continue; // nothing Kavro could install here
        try {
            update(FOptions);
        } catch (...) {
            completed = false; // the next start tries again
        }
        Advance(update == &UpdateExtractor ? 50 : 100);
    }
    if (!completed || Terminated())
        return;
    QFile stamp(folder + QStringLiteral("/.last-check"));
    if (stamp.open(QIODevice::WriteOnly))
        stamp.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime);
}

int CompareVersions(const QString& a, const QString& b) {
    const QStringList left = a.split(u'.');
    const QStringList right = b.split(u'.');
    for (qsizetype i = 0; i < qMax(left.size(), right.size()); ++i) {
        const qlonglong x = left.value(i).toLongLong();
        const qlonglong y = right.value(i).toLongLong();
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

QString ManagedVersion(const QString& engineFolder, const QString& kind) {
    return Installed(engineFolder + u'/' + kind).Version;
}

bool EngineInstallNeeded(const QString& engineFolder) {
    if (engineFolder.isEmpty())
        return false; // nowhere to install
    const QString extractor = CurrentVersionFolder(engineFolder + QStringLiteral("/extractor"));
    const QString version = VerifiedAs(extractor).Version;
    if (version.isEmpty() || !QFileInfo(extractor + QStringLiteral("/__main__.py")).isFile() ||
        CompareVersions(version, QString::fromLatin1(MinimumExtractorVersion)) < 0)
        return true;
    if (PinnedRuntime().Version.isEmpty())
        return false;
    const QString runtime = CurrentVersionFolder(engineFolder + QStringLiteral("/runtime"));
    return VerifiedAs(runtime).Version.isEmpty() ||
           !QFileInfo(runtime + QStringLiteral("/deno")).isExecutable();
}

bool ExtractorInUseOutdated() {
    const TExtractorChoice choice = ChooseExtractor("yt-dlp", "KAVRO_EXTRACTOR");
    if (choice.Source == "KAVRO_EXTRACTOR")
        return false;
    QString version;
    if (choice.Source == "managed") {
        if (choice.Runtime.empty())
            return true;
        version = VerifiedAs(QFile::decodeName(choice.Location.c_str())).Version;
    } else {
        QStringList program;
        for (const std::string& part : choice.Argv)
            program.append(QFile::decodeName(part.c_str()));
        version = VersionLine(program); // empty, and so too old, when it does not run
    }
    return CompareVersions(version, QString::fromLatin1(MinimumExtractorVersion)) < 0;
}

TInstallOutcome UpdateExtractor(const TEngineInstallOptions& options) {
    if (options.EngineFolder.isEmpty())
        Refuse("EngineInstallFailed", {QString(), QStringLiteral("no home folder")});
    const TFolderLock lock(options);
    const QString kindFolder = options.EngineFolder + QStringLiteral("/extractor");
    const TStaging staging(kindFolder);
    const QString sums = staging.File(QStringLiteral("SHA2-256SUMS"));
    const QString signature = staging.File(QStringLiteral("SHA2-256SUMS.sig"));
    const QString program = staging.File(QStringLiteral("yt-dlp"));

    Report(options, "EngineChecking", {QStringLiteral("yt-dlp")});
    Fetch(options, options.ExtractorReleases + QStringLiteral("SHA2-256SUMS"), sums, SumsLimit);
    Fetch(options, options.ExtractorReleases + QStringLiteral("SHA2-256SUMS.sig"), signature,
          SignatureLimit);
    if (!GoodSignature(options, signature, sums, staging))
        Refuse("EngineSignatureRefused", {QStringLiteral("yt-dlp")});
    const QByteArray digest = DigestInSums(sums, QStringLiteral("yt-dlp"));
    if (digest.isEmpty())
        Refuse("EngineNotInSums", {QStringLiteral("yt-dlp")});

    const TInstalled installed = Installed(kindFolder);
    if (!installed.Version.isEmpty() &&
        (installed.Sha256 == digest || Declined(kindFolder) == digest))
        return {false, installed.Version};

    Fetch(options, options.ExtractorReleases + QStringLiteral("yt-dlp"), program, ExtractorLimit);
    if (Sha256OfFile(program) != digest)
        Refuse("EngineDigestMismatch", {QStringLiteral("yt-dlp")});
    const QString unpacked = staging.File(QStringLiteral("unpacked"));
    Unpack(options, program, unpacked, QString());
    if (!QFileInfo(unpacked + QStringLiteral("/__main__.py")).isFile())
        Refuse("EngineUnpackFailed", {QStringLiteral("yt-dlp"), QStringLiteral("no __main__.py")});

    // It runs, and says which version it is, before anything switches to it.
    const QString version = VersionLine({QStringLiteral("python3"), unpacked}, options.Children);
    if (StopAsked(options))
        Refuse("EngineUpdateStopped");
    static const QRegularExpression versionPattern(
        QStringLiteral("^\\d{4}\\.\\d{1,2}\\.\\d{1,2}(\\.\\d+)?$"));
    if (!versionPattern.match(version).hasMatch())
        Refuse("EngineTestRunFailed", {QStringLiteral("yt-dlp"), version});
    if (!installed.Version.isEmpty() && CompareVersions(version, installed.Version) <= 0) {
        Decline(kindFolder, digest);
        return {false, installed.Version};
    }

    Activate(kindFolder, unpacked, version, digest);
    return {true, version};
}

TInstallOutcome UpdateRuntime(const TEngineInstallOptions& options) {
    const TRuntimePin& pin = options.RuntimePin;
    if (pin.Version.isEmpty())
        Refuse("EngineNoRuntimeForMachine");
    if (options.EngineFolder.isEmpty())
        Refuse("EngineInstallFailed", {QString(), QStringLiteral("no home folder")});
    const TFolderLock lock(options);
    const QString kindFolder = options.EngineFolder + QStringLiteral("/runtime");
    const TInstalled installed = Installed(kindFolder);
    if (installed.Version == pin.Version && installed.Sha256 == pin.Sha256)
        return {false, installed.Version};

    const TStaging staging(kindFolder);
    const QString archive = staging.File(QStringLiteral("deno.zip"));
    Report(options, "EngineChecking", {QStringLiteral("deno")});
    Fetch(options,
          options.RuntimeReleases + u'v' + pin.Version + QStringLiteral("/deno-") + pin.Target +
              QStringLiteral(".zip"),
          archive, RuntimeArchiveLimit);
    const QString unpacked = staging.File(QStringLiteral("unpacked"));
    Unpack(options, archive, unpacked, QStringLiteral("deno"));
    const QString binary = unpacked + QStringLiteral("/deno");
    // Checked before it is ever run.
    if (Sha256OfFile(binary) != pin.Sha256)
        Refuse("EngineDigestMismatch", {QStringLiteral("deno")});
    QFile::setPermissions(binary, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                      QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                      QFileDevice::ExeOther);
    const QString version = VersionLine({binary}, options.Children);
    if (StopAsked(options))
        Refuse("EngineUpdateStopped");
    if (!version.startsWith(QStringLiteral("deno ") + pin.Version))
        Refuse("EngineTestRunFailed", {QStringLiteral("deno"), version});

    Activate(kindFolder, unpacked, pin.Version, pin.Sha256);
    return {true, pin.Version};
}
