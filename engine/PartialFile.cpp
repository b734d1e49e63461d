/*
 * Manages one download's "<name>.part" file and its "<name>.origin" record so that a later run can
 * resume it or recognize it as complete. The constructor opens the partial file without following
 * a link and takes an exclusive flock, which is held until Commit closes the descriptor. Resume
 * and Begin set the length and validator, and Reached hands progress to a syncer thread that
 * flushes the file and then rewrites the record. Every call that changes the file or the record
 * first joins that thread through StopSyncer, so the thread never writes a stale end over a newer
 * one.
 */
#include "PartialFile.h"

#include "FileNameBytes.h"
#include "KavroError.h"

#include <QList>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString SystemReason(int error) {
    return QString::fromLocal8Bit(strerror(error));
}

[[noreturn]] void CannotCreate(const QString& path, int error) {
    throw EKavroError(QStringLiteral("CannotCreateFile"), {path, SystemReason(error)});
}

// A small file read without following a link; empty when it is none.
QByteArray ReadRecord(const QByteArray& path) {
    // With O_NOFOLLOW a link at the path makes open fail, and the result is the same as having no
    // record.
    const int fd = open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    QByteArray text;
    struct stat info {};
    // Only a regular file under 64 KiB is read; anything else yields empty text.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size < 64 * 1024) {
        text.resize(info.st_size);
        const ssize_t count = read(fd, text.data(), static_cast<size_t>(text.size()));
        // A failed read (-1) leaves the text empty, and a short read keeps only the bytes that
        // arrived.
        text.resize(count > 0 ? count : 0);
    }
    close(fd);
    return text;
}

// "name (n).ext" for "name.ext", within the same folder.
QString Numbered(const QString& fileName, int number) {
    const qsizetype slash = fileName.lastIndexOf(u'/');
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // The dot counts only if it falls after the first character of the last path part, so
    // "a/b.mp4" with 2 gives "a/b (2).mp4", while ".bashrc" gives ".bashrc (2)".
    const qsizetype cut = dot > slash + 1 ? dot : fileName.size();
    return fileName.left(cut) + QStringLiteral(" (%1)").arg(number) + fileName.mid(cut);
}

} // namespace

QString CommitUnderFreeName(const QByteArray& from, const QString& fileName) {
    // Number 1 is the plain name, so the first numbered try is "(2)".
    for (int number = 1; number < 10000; ++number) {
        const QString name = number == 1 ? fileName : Numbered(fileName, number);
        const QByteArray to = EncodeFileName(name);
        if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return name;
        if (errno == EEXIST)
            continue;
        // EINVAL or ENOSYS means the kernel or file system lacks RENAME_NOREPLACE; any other error
        // is final.
        if (errno != EINVAL && errno != ENOSYS)
            CannotCreate(name, errno);
        // A file system without the atomic form: a second link, where it has them.
        if (link(from.constData(), to.constData()) == 0) {
            // The complete file already has its new name, so a failed unlink only leaves a second
            // name for it.
            unlink(from.constData());
            return name;
        }
        if (errno == EEXIST)
            continue;
        // Link failed for another reason, so lstat checks whether anything at all (even a dangling
        // link) holds the name; if so, the next number is tried.
        struct stat info {};
        if (lstat(to.constData(), &info) == 0)
            continue;
        if (std::rename(from.constData(), to.constData()) == 0)
            return name;
        CannotCreate(name, errno);
    }
    // All 9999 names are taken, which is reported as "file exists".
    CannotCreate(fileName, EEXIST);
}

TPartialFile::TPartialFile(const QString& fileName, QByteArray origin)
    : FFileName(fileName), FPartial(fileName + QStringLiteral(".part")),
      FPartialPath(EncodeFileName(FPartial)),
      FRecordPath(EncodeFileName(fileName + QStringLiteral(".origin"))),
      FOrigin(std::move(origin)) {
    // Never through Qt's file classes: they would change bytes that are not UTF-8.
    FFd = open(FPartialPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (FFd < 0)
        CannotCreate(FPartial, errno);
    struct stat info {};
    // A FIFO or device at the path is refused with EINVAL. The descriptor is closed here because a
    // constructor that throws gets no destructor run.
    if (fstat(FFd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(FFd);
        FFd = -1;
        CannotCreate(FPartial, EINVAL);
    }
    // Truncated only once this job holds the file, so another download of the
    // same name is never cut short underneath.
    if (flock(FFd, LOCK_EX | LOCK_NB) != 0) {
        close(FFd);
        FFd = -1;
        throw EKavroError(QStringLiteral("FileInUse"), {FPartial});
    }
}

TPartialFile::~TPartialFile() {
    // The syncer uses FFd, so it must be joined before the descriptor closes.
    StopSyncer();
    if (FFd >= 0)
        close(FFd);
}

TPartialFile::TResume TPartialFile::Resume() {
    const QByteArray record = ReadRecord(FRecordPath);
    TResume resume;
    // An empty origin never resumes; otherwise the record must begin with exactly these origin
    // bytes.
    if (!FOrigin.isEmpty() && record.startsWith(FOrigin)) {
        const QList<QByteArray> lines = record.mid(FOrigin.size()).split('\n');
        // Three lines that each end in a newline split into four parts; the empty last part proves
        // that the final newline was written.
        if (lines.size() == 4 && lines[0].startsWith("length=") &&
            lines[1].startsWith("validator=") && lines[2].startsWith("done=") &&
            lines[3].isEmpty()) {
            // Digits that do not parse give 0, which fails the check below and leads to StartOver.
            resume.Total = lines[0].mid(7).toLongLong();
            resume.Validator = lines[1].mid(10);
            resume.Done = lines[2].mid(5).toLongLong();
        }
    }
    struct stat info {};
    if (resume.Total > 0 && resume.Done > 0 && resume.Done <= resume.Total &&
        fstat(FFd, &info) == 0 && info.st_size >= resume.Done) {
        // What follows the recorded end may have gaps: it is fetched again.
        if (ftruncate(FFd, resume.Done) == 0 && lseek(FFd, resume.Done, SEEK_SET) == resume.Done) {
            FTotal = resume.Total;
            FValidator = resume.Validator;
            // The recorded end is already on disk, so the syncer has nothing to rewrite until
            // progress passes it.
            FRecorded = resume.Done;
            return resume;
        }
    }
    StartOver();
    return {};
}

void TPartialFile::Begin(int64_t total, const QByteArray& validator) {
    // WriteRecord reads FTotal and FValidator without the mutex, so the thread is stopped before
    // they change.
    StopSyncer();
    FTotal = total;
    FValidator = validator;
    WriteRecord(0);
    FRecorded = 0;
}

void TPartialFile::Reached(int64_t done) {
    // Without Begin (FTotal of -1 after StartOver), progress is neither recorded nor is a thread
    // started.
    if (FTotal <= 0)
        return;
    FDone.store(done);
    if (!FSyncer.joinable()) {
        {
            std::lock_guard lock(FSyncMutex);
            // A previous StopSyncer left the flag true, and a new thread would otherwise exit at
            // once.
            FSyncStop = false;
        }
        FSyncer = std::thread(&TPartialFile::Sync, this);
    }
}

void TPartialFile::Sync() {
    std::unique_lock lock(FSyncMutex);
    for (;;) {
        FSyncWake.wait_for(lock, std::chrono::seconds(1), [this] { return FSyncStop; });
        if (FSyncStop)
            return;
        const int64_t done = FDone.load();
        if (done <= FRecorded)
            continue;
        // The mutex is released during the disk work so that StopSyncer can set the flag without
        // waiting for fdatasync.
        lock.unlock();
        // Only what is on the disk is recorded: after a power cut the record
        // never names bytes that are not there.
        const bool flushed = fdatasync(FFd) == 0;
        if (flushed)
            WriteRecord(done);
        lock.lock();
        // A failed flush leaves FRecorded as it was, so the same end is tried again a second
        // later.
        if (flushed)
            FRecorded = done;
    }
}

void TPartialFile::StopSyncer() {
    if (!FSyncer.joinable())
        return;
    {
        std::lock_guard lock(FSyncMutex);
        FSyncStop = true;
    }
    FSyncWake.notify_all();
    FSyncer.join();
}

void TPartialFile::RecordNow(int64_t done) {
    // Joining first keeps the thread from writing an older end after this record.
    StopSyncer();
    if (FTotal <= 0)
        return;
    if (fdatasync(FFd) != 0)
        throw EKavroError(QStringLiteral("FileWriteError"), {SystemReason(errno)});
    WriteRecord(done);
    FRecorded = done;
}

void TPartialFile::KeepTo(int64_t done) {
    StopSyncer();
    if (ftruncate(FFd, done) != 0)
        throw EKavroError(QStringLiteral("FileWriteError"), {SystemReason(errno)});
    RecordNow(done);
}

void TPartialFile::StartOver() {
    StopSyncer();
    ForgetRecord();
    // A negative FTotal also makes Reached and RecordNow do nothing until Begin runs.
    FTotal = -1;
    FValidator.clear();
    if (ftruncate(FFd, 0) != 0 || lseek(FFd, 0, SEEK_SET) != 0)
        throw EKavroError(QStringLiteral("FileWriteError"), {SystemReason(errno)});
}

void TPartialFile::RemoveIfEmpty() {
    StopSyncer();
    struct stat info {};
    if (fstat(FFd, &info) == 0 && info.st_size == 0) {
        unlink(FPartialPath.constData());
        ForgetRecord();
    }
}

void TPartialFile::ForgetRecord() {
    unlink(FRecordPath.constData());
}

// Best effort: without a record a later attempt only starts over. Written
// beside and renamed, so the record is never half a record and never a link's
// target.
void TPartialFile::WriteRecord(int64_t done) {
    // For example, origin + "length=100\nvalidator=abc\ndone=40\n" is the four-part shape that
    // Resume and Complete parse.
    const QByteArray text = FOrigin + "length=" + QByteArray::number(FTotal) +
                            "\nvalidator=" + FValidator + "\ndone=" + QByteArray::number(done) +
                            '\n';
    const QByteArray fresh = FRecordPath + ".new";
    // A leftover ".new" is removed so that O_EXCL succeeds; O_EXCL with O_NOFOLLOW never writes
    // through a link placed there.
    unlink(fresh.constData());
    const int fd =
        open(fresh.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    const bool written =
        write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
    // The rename replaces the record in one step; on any failure the temporary file goes and the
    // old record stays.
    if (close(fd) != 0 || !written || std::rename(fresh.constData(), FRecordPath.constData()) != 0)
        unlink(fresh.constData());
}

QString TPartialFile::Commit(bool replace) {
    StopSyncer();
    // Named while still locked, so nobody can truncate the complete file
    // between the two steps.
    const QString name = replace ? FFileName : CommitUnderFreeName(FPartialPath, FFileName);
    // rename replaces a link at the name itself, never its target.
    if (replace && std::rename(FPartialPath.constData(), EncodeFileName(name).constData()) != 0)
        CannotCreate(name, errno);
    if (close(FFd) != 0) {
        const int error = errno;
        FFd = -1;
        // A failed close may mean lost data, so the file returns to its partial name rather than
        // stand as complete.
        std::rename(EncodeFileName(name).constData(), FPartialPath.constData());
        throw EKavroError(QStringLiteral("FileWriteError"), {SystemReason(error)});
    }
    FFd = -1;
    if (replace && FTotal > 0)
        WriteRecord(FTotal);
    else
        ForgetRecord();
    return name;
}

bool TPartialFile::Complete(const QString& fileName, const QByteArray& origin, int64_t& total) {
    const QByteArray record = ReadRecord(EncodeFileName(fileName + QStringLiteral(".origin")));
    if (origin.isEmpty() || !record.startsWith(origin))
        return false;
    const QList<QByteArray> lines = record.mid(origin.size()).split('\n');
    // Unlike Resume, the validator line is not examined here.
    if (lines.size() != 4 || !lines[0].startsWith("length=") || !lines[2].startsWith("done="))
        return false;
    const int64_t length = lines[0].mid(7).toLongLong();
    struct stat info {};
    // The file must be whole by its record (done equals length), and the name, not followed
    // through a link, must hold a regular file of exactly that size.
    if (length <= 0 || lines[2].mid(5).toLongLong() != length ||
        lstat(EncodeFileName(fileName).constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != length)
        return false;
    total = length;
    return true;
}
