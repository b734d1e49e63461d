#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// The life of one download's file before it is complete: "<name>.part" with
// its record "<name>.origin" beside it, from creation or resumption to the
// final name.
//
// The record says where the bytes come from (the page and the quality, given
// as `origin`), the whole length, the first answer's validator (ETag, else
// Last-Modified) and how far the file is complete without a gap. The file's
// data reaches the disk before the record names it, so after a crash, a kill or
// a power cut a resumption starts only from bytes known to be there and
// fetches every gap after them.
//
// Nothing is written through a link: the partial file is opened without
// following one and must be a regular file, the record is replaced as a whole,
// and the complete file takes a free name and never replaces another file.
class TPartialFile {
public:
    // Opens or creates "<fileName>.part" and locks it; throws EKavroError
    // ("CannotCreateFile", "FileInUse") when that cannot be done.
    TPartialFile(const QString& fileName, QByteArray origin);
    ~TPartialFile();
    TPartialFile(const TPartialFile&) = delete;
    TPartialFile& operator=(const TPartialFile&) = delete;

    int Fd() const { return FFd; }
    const QString& PartialName() const { return FPartial; }

    // Where a resumption may go on, from a record of the same origin: the
    // gap-free end, the whole length and the validator to ask with (If-Range).
    // Without one (or with another origin, or a file shorter than its record)
    // the file starts over: it is emptied and the record removed.
    struct TResume {
        int64_t Done = 0;
        int64_t Total = -1;
        QByteArray Validator;
    };
    TResume Resume();

    // Records the whole length and the validator of a transfer that can be
    // resumed, with nothing complete yet.
    void Begin(int64_t total, const QByteArray& validator);
    // The file is complete up to `done` without a gap. A thread of its own
    // flushes the file to the disk about once a second and then records the
    // end it had reached, so the transfer never waits for the disk; a record a
    // little behind only costs a little fetched again.
    void Reached(int64_t done);
    // Keeps only [0, done) (what follows has gaps) and records it.
    void KeepTo(int64_t done);
    // Empties the file and forgets the record.
    void StartOver();
    // Nothing arrived: neither the file nor its record stays.
    void RemoveIfEmpty();
    void ForgetRecord();

    // Gives the complete file its final name, or "name (2).ext" (the next free
    // number) when a file of that name exists, and removes the record. Returns
    // the name it took. A stream of the job's own that waits for its merge
    // (`replace`) takes its name whatever is there, without writing through it,
    // and keeps its record: a merge that fails leaves it for the next run.
    QString Commit(bool replace = false);

    // Whether `fileName` is a complete stream that a record of this origin
    // names whole (kept by Commit(true)); its length then goes to `total`.
    static bool Complete(const QString& fileName, const QByteArray& origin, int64_t& total);

private:
    void WriteRecord(int64_t done);
    // Flushes, then records `done` now (the transfer has ended or stopped).
    void RecordNow(int64_t done);
    void StopSyncer();
    void Sync();

    QString FFileName;
    QString FPartial;
    QByteArray FPartialPath;
    QByteArray FRecordPath;
    QByteArray FOrigin;
    int64_t FTotal = -1;
    QByteArray FValidator;
    // The flushing thread and what it shares with the transfer's.
    std::thread FSyncer;
    std::mutex FSyncMutex;
    std::condition_variable FSyncWake;
    bool FSyncStop = false;        // under FSyncMutex
    std::atomic<int64_t> FDone{0}; // the gap-free end the transfer reached
    int64_t FRecorded = 0;         // the end the record names; the syncer's while it runs
    int FFd = -1;
};

// Moves `from` to `fileName`, or to "name (N).ext" with the lowest free N when
// something of that name exists (a file, a folder, a link): nothing is ever
// replaced. Returns the name taken; throws EKavroError ("CannotCreateFile").
QString CommitUnderFreeName(const QByteArray& from, const QString& fileName);
