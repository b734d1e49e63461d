#pragma once

#include "GlobalLanguageForm.h"
#include "QualityCatalogue.h"
#include "UpdateUnit.h"

#include <QEvent>
#include <QList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace Ui {
class frmMain;
}
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QTimer;
class TDesktopNotifier;
class TDownloadThread;
class TEngineUpdateThread;
class TSpeculativeResolver;
class THttpClient;

// The private message the window posts to itself when a download has ended;
// it is delivered by the event loop, never while the window waits for a worker.
inline constexpr int WM_STOPDOWNLOAD = 9216;

// The program's only window: address, quality and output folder, one download
// at a time with live status and progress, and the same button to stop it.
class TfrmMain : public TForm, public TMessageWindow {
    Q_OBJECT
    friend class TForm;

public:
    ~TfrmMain() override;

    void StartDownload(const QString& URL, const QString& FileName, const QString& DownloadDir);
    // Ends the download, waiting for its worker; does nothing when none runs.
    void StopDownload();
    // Posts WM_STOPDOWNLOAD for the current download (from the UI thread).
    void PostStopDownload();

    void BuildQualityList();
    void SetDefaultOutputFolder();
    void LoadYoutubeQuality();
    void SaveYoutubeQuality();
    TYoutubeQualityItem GetSelectedQuality() const;

    // A download runs, or waits for Kavro's own engine to be installed.
    bool Downloading() const { return FDownloading; }

    // The desktop's folder chooser; tests replace it. Returns the folder
    // chosen, empty when the user cancelled.
    using TFolderChooser =
        std::function<QString(QWidget* parent, const QString& title, const QString& start)>;
    static void SetFolderChooser(TFolderChooser chooser);

    // Places the controls for the current font and texts: each as large as its
    // text needs, the specified layout as the least. The user cannot resize it.
    void FitToContents();

    // The close that follows was asked for by a termination signal: nobody may
    // be there to answer a dialog, so a failure to keep the settings is written
    // to standard error instead.
    void SetClosingOnSignal() { FClosingOnSignal = true; }

    // The update check's question, on the UI thread: WMUpdateMessage for the
    // update message, 0 for any other.
    intptr_t SendMessage(uint32_t message) override;

signals:
    // A new phase was put in the status line and told to assistive technology.
    void StatusAnnounced(const QString& text);

protected:
    explicit TfrmMain(QWidget* parent = nullptr);

    void FormCreate() override;
    // FormCloseQuery: a running download is stopped, then placement and quality
    // are saved. Closing is always allowed.
    void closeEvent(QCloseEvent* event) override;
    void customEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void FormDestroy();
    void btnDownloadClick();
    void btnOpenClick();
    void btnBrowseClick();
    void tmrDownloadStatusTimer();
    // The address and folder as the download will use them; false (the user
    // told why) when either cannot be used.
    bool CheckInputs(QString& url, QString& folder);
    // Read-only while a download runs, so that what is shown (and saved on
    // close) is what is being downloaded.
    void SetInputsReadOnly(bool readOnly);
    // A new phase for the status line, told to screen readers too; the speed
    // line that the timer refreshes is not.
    void ShowStatus(const QString& text);
    void ShowTransfer();
    // Fills an empty address field from the clipboard when it holds a video's address.
    void TakeAddressFromClipboard();
    // A stop message names its download, so that one left in the queue by a
    // download that has ended never stops the next one.
    void PostStopDownload(uint64_t download);
    void WMStopDownload(uint64_t download);
    // 0 while a download runs; otherwise the notice, the window closes, 1.
    intptr_t WMUpdateMessage();

    // Worker events: progress and errors arrive on the worker, the others on
    // the UI thread while the worker waits.
    void ReceiveThreadDataEvent(THttpClient* Sender, int32_t ThreadNo, int32_t ASpeed,
                                int64_t AContentLength, int64_t AReadCount, bool& Abort,
                                void* VisualObject);
    void ReceiveGetDownloadURLEvent(TDownloadThread* Sender);
    void ReceiveGetMediaInfoEvent(TDownloadThread* Sender);
    void ReceiveErrorEvent(TDownloadThread* Sender, const QString& Msg, uint64_t download);
    void ReceiveThreadStartEvent(TDownloadThread* Sender, const QString& FileName,
                                 int32_t DownloadIndex, int32_t DownloadCount);
    void ReceiveThreadEndEvent(TDownloadThread* Sender, uint64_t download);
    void ReceiveWaitEvent(TDownloadThread* Sender, int32_t SecondsLeft);
    void ReceiveMergeEvent(TDownloadThread* Sender, int32_t Percent);
    void ShowPreparing();
    // The address and quality chosen, once the user paused: resolved ahead
    // while no download runs, so that Download starts at once.
    void ResolveAhead();
    void ResolveAheadSoon();

    std::unique_ptr<Ui::frmMain> FUi;
    QTimer* tmrDownloadStatus;

    // The controls exist and are translated: font changes may lay them out.
    bool FCreated = false;
    bool FDownloading = false;
    bool FClosingOnSignal = false;
    // The download waits for the engine's install; these start it afterwards.
    bool FPreparing = false;
    QString FPendingURL;
    QString FPendingDir;
    uint64_t FDownloadSerial = 0; // which download is the current one
    // Written by the worker's error event, read only after the worker has ended.
    QString FDownloadErrMsg;
    QString FCurrentDownloadFileName;
    int32_t FDownloadIndex = 0;
    int32_t FDownloadCount = 0;
    std::atomic<int32_t> FPosition{0};
    std::atomic<int32_t> FSpeed{0};
    // Seconds the service still asks the job to wait; 0 once bytes flow again.
    std::atomic<int32_t> FWaitSeconds{0};
    std::atomic<bool> FEnabledStatusTimer{false};
    // The current transfer's size (-1 unknown) and bytes on disk, for the bar's text.
    std::atomic<int64_t> FContentLength{-1};
    std::atomic<int64_t> FReadCount{0};
    // Percent of the merge; -1 until it begins.
    std::atomic<int32_t> FMergePercent{-1};
    // The download was ended by the user's Stop, not by its worker.
    bool FStoppedByUser = false;
    // The file the last download saved; Open Folder shows it.
    QString FSavedFile;
    // Tells of a finished download when the window is not in front.
    TDesktopNotifier* FNotifier = nullptr;
    // Resolves the chosen address ahead; outlives every job it is handed to.
    std::unique_ptr<TSpeculativeResolver> FSpeculation;
    // Typing gives one resolution once the user pauses, not one per key.
    QTimer* tmrResolveAhead;
    std::unique_ptr<TDownloadThread> FDownloadThread;
    std::unique_ptr<QList<TYoutubeQualityItem>> FYoutubeQualityItem;
    // Installs the extraction engine at start when it cannot serve, and keeps
    // it current in the background, once a day at most.
    std::unique_ptr<TEngineUpdateThread> FEngineUpdate;
    // Asks for a new version of Kavro once per start, in the background.
    std::unique_ptr<TZephUpdater> FZephUpdater;
};
