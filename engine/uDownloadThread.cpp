#include "uDownloadThread.h"

#include "EngineBridge.h"
#include "EngineInstaller.h"
#include "FileNameBytes.h"
#include "HttpClient.h"
#include "KavroError.h"
#include "MediaResolution.h"
#include "PartialFile.h"
#include "Process.h"
#include "QualityCatalogue.h"
#include "SpeculativeResolver.h"
#include "StreamMuxer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int ResolveAttempts = 3;

QString WithSeparator(const QString& folder) {
    return folder.endsWith(u'/') ? folder : folder + u'/';
}

QString SystemReason(int error) {
    return QString::fromLocal8Bit(strerror(error));
}

EKavroError CannotCreate(const QString& path, int error) {
    return EKavroError(QStringLiteral("CannotCreateFile"), {path, SystemReason(error)});
}

// The status of an HTTP answer that failed a transfer, or 0 for other failures.
long FailedStatus(const EKavroError& error) {
    const QString message = ErrorMessage(error);
    const QString key = QStringLiteral("HttpStatusError") + MessageArgumentSeparator;
    return message.startsWith(key)
               ? message.mid(key.size()).section(MessageArgumentSeparator, 0, 0).toLong()
               : 0;
}

QString Extension(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot > fileName.lastIndexOf(u'/') ? fileName.mid(dot + 1) : QString();
}

} // namespace

TDownloadThread::TDownloadThread(const QString& URL, const QString& FileName,
                                 const QString& DownloadDir, const QString& FormatExt,
                                 const QString& FormatHeight, int32_t ThreadNo, int64_t StartPoint,
                                 int64_t EndPoint)
    : FURL(URL), FFileName(FileName), FDownloadDir(DownloadDir), FFormatExt(FormatExt.toLower()),
      FFormatHeight(FormatHeight), FStartPoint(StartPoint), FEndPoint(EndPoint),
      FThreadNo(ThreadNo) {
    if (FDownloadType == 1)
        FNeedYoutubeMux = CheckNeedYoutubeMux(FFormatExt, FFormatHeight);
}

TDownloadThread::~TDownloadThread() {
    // The thread must end while this object's members still exist.
    if (Started()) {
        Terminate();
        WaitFor();
    }
}

void TDownloadThread::DoError(const QString& Msg) {
    if (FOnErrorEvent)
        FOnErrorEvent(this, Msg);
}

void TDownloadThread::RaiseDownloadStart(int32_t index, int32_t count) {
    if (FOnDownloadThreadStartEvent)
        Synchronize([&] { FOnDownloadThreadStartEvent(this, FFileName, index, count); });
}

void TDownloadThread::RaiseDownloadEnd() {
    if (FOnDownloadThreadEndEvent)
        Synchronize([&] { FOnDownloadThreadEndEvent(this); });
}

QString TDownloadThread::Merge(const QString& videoFile, const QString& audioFile) {
    TMuxProgressEvent progress;
    if (FOnMergeEvent)
        progress = [this](int32_t percent) {
            FOnMergeEvent(this, percent);
        };
    return MuxStreams(videoFile, audioFile, FFileName, &FMuxer, progress);
}

void TDownloadThread::TakeResolved(const TResolvedMedia& media) {
    FVideoURL = media.VideoURL;
    FAudioURL = media.AudioURL;
    FVideoHeaders = media.VideoHeaders;
    FAudioHeaders = media.AudioHeaders;
    FAvailableAt = media.AvailableAt;
}

void TDownloadThread::AdoptResolution(const TResolvedMedia& media) {
    TakeResolved(media);
    FFileName = WithSeparator(FDownloadDir) + media.FileName;
    // The service offers no FLV or 3GP: what it gives is copied into the
    // container the entry names.
    const QString got = Extension(media.FileName);
    FRemux = (FFormatExt == u"flv" || FFormatExt == u"3gp") &&
             got.compare(FFormatExt, Qt::CaseInsensitive) != 0;
    if (FRemux)
        FFileName = FFileName.left(FFileName.size() - got.size()) +
                    (got.isEmpty() ? QStringLiteral(".") : QString()) + FFormatExt;
}

bool TDownloadThread::ResolveDownload() {
    if (FSpeculation) {
        if (std::optional<TResolvedMedia> ahead = FSpeculation->Take(
                FURL, FFormatExt, FFormatHeight, [this] { return Terminated(); })) {
            AdoptResolution(*ahead);
            FResolvedAhead = true;
            return true;
        }
        if (Terminated())
            return false;
    }
    for (int attempt = 0; attempt < ResolveAttempts; ++attempt) {
        TResolvedMedia media;
        if (ResolveMedia(FURL, FFormatExt, FFormatHeight, FNeedYoutubeMux, media)) {
            AdoptResolution(media);
            return true;
        }
        if (Terminated())
            return false;
    }
    // An engine too old for the service fails every video; saying so points at the cure.
    DoError(ExtractorInUseOutdated() ? QStringLiteral("EngineOutdated")
                                     : QStringLiteral("FailedToGetDownloadURL"));
    return false;
}

bool TDownloadThread::WaitSeconds(int seconds) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = deadline - steady_clock::now();
        if (Terminated())
            return false;
        if (left <= steady_clock::duration::zero())
            return true;
        const auto secondsLeft = duration_cast<std::chrono::seconds>(left + 999ms).count();
        if (FOnWaitEvent)
            Synchronize([&] { FOnWaitEvent(this, static_cast<int32_t>(secondsLeft)); });
        // Wakes on the second's turn, or at once for a stop.
        std::unique_lock lock(FWaitMutex);
        FWaitChanged.wait_until(lock, deadline - std::chrono::seconds(secondsLeft - 1),
                                [this] { return Terminated(); });
    }
}

bool TDownloadThread::WaitForService(int64_t until) {
    const int64_t left = until - static_cast<int64_t>(std::time(nullptr));
    if (left <= 0)
        return !Terminated();
    return WaitSeconds(static_cast<int>(std::min<int64_t>(left, MaxServiceWait)));
}

bool TDownloadThread::RefreshAddress(QString& url, QList<QByteArray>& headers, bool counted) {
    if (FActiveStream < 0 || (counted && FRefreshes >= MaxRefreshes) || Terminated())
        return false;
    if (counted)
        ++FRefreshes;
    TResolvedMedia media;
    if (!ResolveMedia(FURL, FFormatExt, FFormatHeight, FNeedYoutubeMux, media) ||
        media.AudioURL.isEmpty() != FAudioURL.isEmpty())
        return false;
    TakeResolved(media);
    url = FActiveStream == 0 ? FVideoURL : FAudioURL;
    headers = FActiveStream == 0 ? FVideoHeaders : FAudioHeaders;
    return WaitForService(FAvailableAt);
}

void TDownloadThread::Execute() {
    // Every way out of the first steps ends in an event or in a stop, so the
    // owner never waits for an event that does not come.
    try {
        if (FOnGetDownloadURLEvent)
            Synchronize([this] { FOnGetDownloadURLEvent(this); });
        // Another site's address would name a video of the service by its "v=".
        if (const QString problem = AddressProblem(FURL); !problem.isEmpty()) {
            DoError(problem);
            return;
        }
        const QString videoId = ExtractVideoID(FURL);
        FURL = CanonicalWatchURL(videoId);
        if (!ResolveDownload() || Terminated())
            return;
    } catch (const std::exception& error) {
        DoError(ErrorMessage(error));
        return;
    } catch (...) {
        DoError(QStringLiteral("UnexpectedError"));
        return;
    }

    try {
        FTransferIncomplete = false;
        if (!WaitForService(FAvailableAt))
            return;
        if (FNeedYoutubeMux || !FAudioURL.isEmpty()) {
            const QString videoFile = MuxTempVideoFile(FFileName);
            const QString audioFile = MuxTempAudioFile(FFileName);
            RaiseDownloadStart(1, 2);
            FActiveStream = 0;
            DownloadFile(FVideoURL, videoFile, FStartPoint, FEndPoint, false);
            // A stopped job sends no further request.
            if (!FTransferIncomplete) {
                RaiseDownloadStart(2, 2);
                FActiveStream = 1;
                DownloadFile(FAudioURL, audioFile, FStartPoint, FEndPoint, false);
            }
            // Partial streams are never merged: what arrived stays for the user.
            if (!FTransferIncomplete && !Terminated()) {
                FFileName = Merge(videoFile, audioFile);
                for (const QString& stream : {videoFile, audioFile}) {
                    unlink(EncodeFileName(stream).constData());
                    unlink(EncodeFileName(stream + QStringLiteral(".origin")).constData());
                }
                FCompleted.store(true);
            }
        } else if (FRemux) {
            const QString videoFile = MuxTempVideoFile(FFileName);
            RaiseDownloadStart(1, 1);
            FActiveStream = 0;
            DownloadFile(FVideoURL, videoFile, FStartPoint, FEndPoint, false);
            if (!FTransferIncomplete && !Terminated()) {
                FFileName = Merge(videoFile, QString());
                unlink(EncodeFileName(videoFile).constData());
                unlink(EncodeFileName(videoFile + QStringLiteral(".origin")).constData());
                FCompleted.store(true);
            }
        } else {
            RaiseDownloadStart(1, 1);
            FActiveStream = 0;
            const QString saved = DownloadFile(FVideoURL, FFileName, FStartPoint, FEndPoint);
            if (!saved.isEmpty())
                FFileName = saved;
            FCompleted.store(!FTransferIncomplete);
        }
        RaiseDownloadEnd();
    } catch (const std::exception& error) {
        // A merge ended by Stop fails as a merge; for the user it is a stop.
        if (Terminated())
            RaiseDownloadEnd();
        else
            DoError(ErrorMessage(error));
    } catch (...) {
        DoError(QStringLiteral("UnexpectedError"));
    }
}

void TDownloadThread::Terminate() {
    TThread::Terminate();
    { std::lock_guard lock(FWaitMutex); }
    FWaitChanged.notify_all();
    StopEngine();
    if (FSpeculation)
        FSpeculation->Interrupt(); // a wait for the resolution made ahead
    StopChild(FMuxer);
}

QByteArray TDownloadThread::OriginText() const {
    return "url=" + FURL.toUtf8() + "\nformat=" + FFormatExt.toUtf8() + ':' +
           FFormatHeight.toUtf8() + '\n';
}

QString TDownloadThread::DownloadFile(const QString& URL, const QString& FileName,
                                      int64_t StartPoint, int64_t EndPoint, bool finalName) {
    // A large file comes in pieces of PieceSize: the video service slows long
    // single requests down, each connection on its own. The first request is a
    // plain GET; when its answer names a length above one piece and takes
    // ranges, the file comes as Range requests over up to Connections
    // connections at once. For the job's events it stays one transfer: the
    // whole length, the bytes so far. A partial file left by an earlier
    // attempt at the same video and quality is continued where its record says
    // it is complete (TPartialFile).
    bool inPieces = EndPoint == 0 && FEndPoint == 0 && PieceSize > 0;
    // A stream that arrived whole before its merge failed is not fetched again.
    int64_t kept = 0;
    if (!finalName && inPieces && TPartialFile::Complete(FileName, OriginText(), kept)) {
        FResumedBytes = kept;
        FTimeStart = TickSource();
        bool abort = false;
        DoReceiveData(nullptr, kept, kept, abort);
        return FileName;
    }
    TPartialFile part(FileName, OriginText());
    int64_t offset = 0; // bytes in the file before the current request
    int64_t total = -1; // the whole length
    THttpClient client;
    if (inPieces) {
        const TPartialFile::TResume resume = part.Resume();
        offset = resume.Done;
        total = resume.Total;
        client.SetIfRange(resume.Validator);
    } else {
        part.StartOver();
    }
    FResumedBytes = offset;
    const int fd = part.Fd();

    bool ranged = offset > 0; // requests of pieces, not the first plain GET
    bool toPieces = false;    // the first answer asked for pieces
    bool delivered = false;   // the current address has given bytes
    bool acceptsRanges = false;
    QString address = URL;
    QList<QByteArray> headers = FActiveStream == 1
                                    ? FAudioHeaders
                                    : (FActiveStream == 0 ? FVideoHeaders : QList<QByteArray>());
    client.SetStallTimeout(StallTimeout);
    client.SetRequestHeaders(headers);
    client.SetProgress(
        [&](THttpClient* sender, int64_t contentLength, int64_t readCount, bool& abort) {
            if (readCount > 0)
                delivered = true;
            if (ranged) {
                DoReceiveData(sender, total, offset + readCount, abort);
                return;
            }
            total = contentLength;
            acceptsRanges = sender->AcceptsRanges();
            if (readCount == 0 && inPieces && total > 0 && acceptsRanges)
                part.Begin(total, sender->Validator());
            DoReceiveData(sender, contentLength, readCount, abort);
            // A large file that the server gives in ranges comes in pieces from
            // the start, all connections at once, so the first answer only
            // tells the length.
            if (!abort && readCount == 0 && inPieces && total > PieceSize && acceptsRanges) {
                toPieces = true;
                abort = true;
            }
        });
    client.SetStopCheck([this] { return Terminated() || FPauseDownload.load(); });

    client.SetOnContiguous([&](int64_t end) { part.Reached(end); });
    // Pieces arrive out of order: after a stop or a failure only the part
    // without a gap stays, so that a later job can continue it.
    auto keepContiguous = [&] {
        part.KeepTo(client.ContiguousEnd());
    };

    // What the service does to addresses: a fresh one may be refused for a
    // few seconds, and one that has served may expire or be withdrawn. Both
    // are met by asking again (after a pause, or with the page resolved anew)
    // from the end of what arrived. True when the transfer goes on.
    std::optional<std::chrono::steady_clock::time_point> refusedSince;
    int pause = 1;
    auto recover = [&](const EKavroError& error, bool progressed) {
        if (FEndPoint != 0 || EndPoint != 0 || Terminated())
            return false;
        const long status = FailedStatus(error);
        // Addresses resolved ahead may have aged past what the service
        // accepts: once, they are resolved anew rather than waited for.
        if (status == 403 && !delivered && FResolvedAhead) {
            FResolvedAhead = false;
            if (!RefreshAddress(address, headers, false))
                return false;
            client.SetRequestHeaders(headers);
            refusedSince.reset();
            pause = 1;
            return true;
        }
        if (status == 403 && !delivered) {
            const auto now = std::chrono::steady_clock::now();
            if (!refusedSince)
                refusedSince = now;
            const auto waited = static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(now - *refusedSince).count());
            if (waited >= FreshRefusalLimit)
                return false;
            const int seconds = std::min(pause, FreshRefusalLimit - waited);
            pause = std::min(pause * 2, 4);
            return WaitSeconds(seconds);
        }
        if (!delivered)
            return false;
        if (status == 403 || status == 404 || status == 410) {
            if (!RefreshAddress(address, headers))
                return false;
            client.SetRequestHeaders(headers);
            delivered = false;
            refusedSince.reset();
            pause = 1;
            return true;
        }
        // A plain answer cut short goes on in ranges from where it ends
        // (pieces are asked for again by the client itself).
        return status == 0 && progressed && !ranged && acceptsRanges && total > 0;
    };

    FTimeStart = TickSource();
    bool restarted = false;
    for (;;) {
        if (!ranged) {
            QByteArray range;
            if (FEndPoint != 0) {
                if (StartPoint > 0 && lseek(fd, StartPoint, SEEK_SET) < 0)
                    throw CannotCreate(part.PartialName(), errno);
                range =
                    "bytes=" + (StartPoint >= 0 ? QByteArray::number(StartPoint) : QByteArray()) +
                    '-' + (EndPoint >= 0 ? QByteArray::number(EndPoint) : QByteArray());
            }
            toPieces = false;
            try {
                client.Get(address, fd, range);
            } catch (const EKavroError& error) {
                const bool going = recover(error, client.ReadCount() > 0);
                // What arrived in one request has no gap.
                if (FEndPoint == 0 && EndPoint == 0)
                    part.KeepTo(client.ReadCount());
                if (!going) {
                    part.RemoveIfEmpty();
                    throw;
                }
                if (Terminated() || FPauseDownload.load()) {
                    FTransferIncomplete = true;
                    return {};
                }
                offset = client.ReadCount();
                ranged = offset > 0 && acceptsRanges;
                if (!ranged)
                    part.StartOver();
                continue;
            }
            if (client.Aborted() && !toPieces) {
                if (FEndPoint == 0 && EndPoint == 0)
                    part.KeepTo(client.ReadCount());
                FTransferIncomplete = true;
                return {};
            }
            if (!toPieces)
                break; // the whole body
            offset = client.ReadCount();
            ranged = true;
        }
        THttpClient::TRangesResult result;
        try {
            result =
                client.GetRanges(address, fd, offset, total, PieceSize, std::max(1, Connections));
        } catch (const EKavroError& error) {
            keepContiguous();
            if (!recover(error, client.ContiguousEnd() > offset)) {
                part.RemoveIfEmpty();
                throw;
            }
            if (Terminated() || FPauseDownload.load()) {
                FTransferIncomplete = true;
                return {};
            }
            offset = client.ContiguousEnd();
            continue;
        }
        if (result == THttpClient::TRangesResult::Complete)
            break;
        if (result == THttpClient::TRangesResult::Aborted) {
            keepContiguous();
            FTransferIncomplete = true;
            return {};
        }
        // The server ignores ranges, or the resource is not the one begun:
        // once more from the start, in one request.
        if (restarted)
            throw EKavroError(QStringLiteral("HttpStatusError"),
                              {QString::number(client.Status())});
        restarted = true;
        part.StartOver();
        client.SetIfRange({});
        offset = FResumedBytes = 0;
        ranged = inPieces = false;
    }
    // A playlist or manifest is an address list, not the media: the selector
    // found no file to fetch directly.
    char head[512] = {};
    const ssize_t headSize = StartPoint > 0 ? 0 : pread(fd, head, sizeof(head) - 1, 0);
    const QByteArray start = QByteArray(head, headSize > 0 ? headSize : 0).trimmed();
    if (start.startsWith("#EXTM3U") || start.startsWith("<MPD") ||
        (start.startsWith("<?xml") && start.contains("<MPD"))) {
        part.StartOver();
        part.RemoveIfEmpty();
        throw EKavroError(QStringLiteral("PlaylistNotMedia"));
    }
    return part.Commit(!finalName);
}

void TDownloadThread::DoReceiveData(THttpClient* Sender, int64_t AContentLength, int64_t AReadCount,
                                    bool& Abort) {
    if (Terminated() || FPauseDownload.load()) {
        Abort = true;
        FLastDownloaded += AReadCount - FResumedBytes; // what this transfer added
        return;
    }
    if (!FOnThreadData)
        return;
    int32_t speed = 0;
    if (AReadCount != 0) {
        // Unsigned 32-bit difference: right across a wrap of the tick counter.
        const uint32_t elapsed = TickSource() - FTimeStart;
        if (elapsed != 0)
            speed = static_cast<int32_t>((AReadCount - FResumedBytes) * 1000 /
                                         static_cast<int64_t>(elapsed));
    }
    FOnThreadData(Sender, FThreadNo, speed, FLastDownloaded + AContentLength,
                  FLastDownloaded + AReadCount, Abort, FVisualObject);
}
