#pragma once

#include "MediaResolution.h"
#include "Process.h"
#include "TThread.h"

#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class THttpClient;
class TDownloadThread;
class TSpeculativeResolver;

// Progress, raised on the job's thread per report of a transfer.
using TDownloadThreadDataEvent = std::function<void(
    THttpClient* Sender, int32_t ThreadNo, int32_t ASpeed, int64_t AContentLength,
    int64_t AReadCount, bool& Abort, void* VisualObject)>;
using TGetDownloadURLEvent = std::function<void(TDownloadThread* Sender)>;
using TGetMediaInfoEvent = std::function<void(TDownloadThread* Sender)>;
using TErrorEvent = std::function<void(TDownloadThread* Sender, const QString& Msg)>;
using TDownloadThreadStartEvent =
    std::function<void(TDownloadThread* Sender, const QString& FileName, int32_t DownloadIndex,
                       int32_t DownloadCount)>;
using TDownloadThreadEndEvent = std::function<void(TDownloadThread* Sender)>;
// The video service asks the job to wait before it fetches: raised on the UI
// thread while the job waits, once a second, with the seconds still to wait.
using TDownloadThreadWaitEvent = std::function<void(TDownloadThread* Sender, int32_t SecondsLeft)>;
// ffmpeg joins the streams (or copies the one stream into another container):
// raised on the job's thread, not synchronised, with 0 as the merge begins,
// rising percentages while ffmpeg tells how far it is (none when it cannot
// know the length), and 100 once the file is in place. A merge that fails or
// is stopped ends without 100, in the error or end event.
using TDownloadThreadMergeEvent = std::function<void(TDownloadThread* Sender, int32_t Percent)>;

// One download job on a thread of its own: from a page address and a catalogue
// entry to a finished file in the download folder. Created suspended; the owner
// assigns the events, starts it, and ends it by Terminate() then WaitFor().
//
// The address-resolution, start, wait and end events run on the UI thread while
// the job waits; progress, merge and error events run on the job's thread.
class TDownloadThread : public TThread {
public:
    TDownloadThread(const QString& URL, const QString& FileName, const QString& DownloadDir,
                    const QString& FormatExt, const QString& FormatHeight, int32_t ThreadNo,
                    int64_t StartPoint, int64_t EndPoint);
    ~TDownloadThread() override;

    // Also ends an extraction or a merge under way, not only a transfer.
    void Terminate() override;

    void PauseDownload() { FPauseDownload.store(true); }
    void ResumeDownload() { FShouldResume.store(true); }
    bool IsPaused() const { return FPauseDownload.load(); }
    void* VisualObject() const { return FVisualObject; }
    void SetVisualObject(void* value) { FVisualObject = value; }
    bool CanResume() const { return FCanResume.load(); }
    void SetCanResume(bool value) { FCanResume.store(value); }

    void SetOnThreadData(TDownloadThreadDataEvent e) { FOnThreadData = std::move(e); }
    void SetOnGetDownloadURLEvent(TGetDownloadURLEvent e) { FOnGetDownloadURLEvent = std::move(e); }
    void SetOnGetMediaInfoEvent(TGetMediaInfoEvent e) { FOnGetMediaInfoEvent = std::move(e); }
    void SetOnErrorEvent(TErrorEvent e) { FOnErrorEvent = std::move(e); }
    void SetOnDownloadThreadStartEvent(TDownloadThreadStartEvent e) {
        FOnDownloadThreadStartEvent = std::move(e);
    }
    void SetOnDownloadThreadEndEvent(TDownloadThreadEndEvent e) {
        FOnDownloadThreadEndEvent = std::move(e);
    }
    void SetOnWaitEvent(TDownloadThreadWaitEvent e) { FOnWaitEvent = std::move(e); }
    void SetOnMergeEvent(TDownloadThreadMergeEvent e) { FOnMergeEvent = std::move(e); }
    // Where a resolution made ahead for this address and quality is taken
    // from (or waited for while it runs); it must outlive the job. Set before Start.
    void SetSpeculation(TSpeculativeResolver* resolver) { FSpeculation = resolver; }

    // Fetches URL into FileName: the body goes to FileName + ".part", which takes
    // the final name only when the transfer completed. A stopped or paused
    // transfer returns normally and leaves what arrived under the partial name,
    // with FileName + ".origin" beside it, from which a later job continues.
    // A fresh address the service still refuses (403) is asked again for a
    // while; within a job, an address that expires half-way is resolved anew.
    // Returns the name the complete file took: FileName, or "name (2).ext" when
    // a file of that name exists (a stream that waits for its merge, with
    // `finalName` false, takes FileName); empty when the transfer was stopped.
    QString DownloadFile(const QString& URL, const QString& FileName, int64_t StartPoint,
                         int64_t EndPoint, bool finalName = true);

    // Read only on the job's thread, or after it has ended.
    int64_t LastDownloaded() const { return FLastDownloaded; }
    bool NeedYoutubeMux() const { return FNeedYoutubeMux; }
    // The file is complete under its final name (a stop that came later changes nothing).
    bool Completed() const { return FCompleted.load(); }
    const QString& FormatExt() const { return FFormatExt; }
    const QString& FileName() const { return FFileName; }

    // Where the job reads the millisecond tick; tests replace it.
    std::function<uint32_t()> TickSource = GetTickCount;
    // Seconds without a received byte before a transfer fails.
    int StallTimeout = 60;
    // The size of the pieces a large file is fetched in (0: in one request).
    int64_t PieceSize = 10 * 1024 * 1024;
    // Pieces in flight at once, each over its own connection (1: one at a time).
    int Connections = 4;
    // The longest the job waits for the time the service names (seconds).
    int MaxServiceWait = 60;
    // How long a fresh address may answer 403 before the job gives up (seconds).
    int FreshRefusalLimit = 15;
    // Resolutions of expired addresses a job makes at most.
    int MaxRefreshes = 2;

protected:
    void Execute() override;

private:
    void DoReceiveData(THttpClient* Sender, int64_t AContentLength, int64_t AReadCount,
                       bool& Abort);
    void DoError(const QString& Msg);
    bool ResolveDownload();
    void RaiseDownloadStart(int32_t index, int32_t count);
    void RaiseDownloadEnd();
    // Runs the muxer on what was fetched, reporting to the merge event.
    QString Merge(const QString& videoFile, const QString& audioFile);
    // What a partial file records of where it comes from.
    QByteArray OriginText() const;
    void TakeResolved(const TResolvedMedia& media);
    // The job's state from a first resolution: addresses, file name, container.
    void AdoptResolution(const TResolvedMedia& media);
    // Waits until the Unix time `until` (at most MaxServiceWait seconds) or
    // for `seconds`, showing the countdown; false when the job was stopped.
    bool WaitForService(int64_t until);
    bool WaitSeconds(int seconds);
    // Resolves the page again after its address expired; false when that
    // failed or the job was stopped.
    // `counted`: one of the MaxRefreshes (not for addresses resolved ahead).
    bool RefreshAddress(QString& url, QList<QByteArray>& headers, bool counted = true);

    TDownloadThreadDataEvent FOnThreadData;
    TGetDownloadURLEvent FOnGetDownloadURLEvent;
    TGetMediaInfoEvent FOnGetMediaInfoEvent;
    TErrorEvent FOnErrorEvent;
    TDownloadThreadStartEvent FOnDownloadThreadStartEvent;
    TDownloadThreadEndEvent FOnDownloadThreadEndEvent;
    TDownloadThreadWaitEvent FOnWaitEvent;
    TDownloadThreadMergeEvent FOnMergeEvent;
    void* FVisualObject = nullptr;
    std::atomic<bool> FCanResume{false};
    std::atomic<bool> FShouldResume{false};
    int64_t FLastDownloaded = 0;
    std::atomic<bool> FPauseDownload{false};
    int32_t FDownloadType = 1;
    QString FURL;
    QString FFileName;
    QString FDownloadDir;
    QString FFormatExt;
    QString FFormatHeight;
    int64_t FStartPoint;
    int64_t FEndPoint;
    int32_t FThreadNo;
    uint32_t FTimeStart = 0;
    int64_t FResumedBytes = 0; // already in the file when the transfer began
    bool FNeedYoutubeMux = false;
    QString FVideoURL;
    QString FAudioURL;
    QList<QByteArray> FVideoHeaders; // what the service demands for each address
    QList<QByteArray> FAudioHeaders;
    int64_t FAvailableAt = 0; // Unix time before which the service refuses them
    int FActiveStream = -1;   // the stream being fetched: 0 video, 1 audio
    int FRefreshes = 0;
    TSpeculativeResolver* FSpeculation = nullptr;
    // The addresses were resolved ahead and not yet refused: a refusal
    // resolves once more before the usual handling.
    bool FResolvedAhead = false;
    // The streams, fetched in one container, go into another (FLV, 3GP).
    bool FRemux = false;
    std::mutex FWaitMutex;
    std::condition_variable FWaitChanged; // a stop ends a wait at once
    // A transfer of this run was stopped, paused or aborted by its receiver.
    bool FTransferIncomplete = false;
    TChildControl FMuxer; // the merging muxer
    std::atomic<bool> FCompleted{false};
};
