#include "MainUnit.h"

#include "ConfigurationPlacement.h"
#include "ConfigurationUnit.h"
#include "DesktopNotifier.h"
#include "DownloadStatus.h"
#include "EngineInstaller.h"
#include "GLMsgDlg.h"
#include "GlobalLanguage.h"
#include "KavroError.h"
#include "PathUtils.h"
#include "SpeculativeResolver.h"
#include "uDownloadThread.h"
#include "ui_MainUnit.h"

#include "MediaResolution.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeData>
#include <QStyle>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>

namespace {

const QEvent::Type StopDownloadEvent = static_cast<QEvent::Type>(QEvent::User + WM_STOPDOWNLOAD);

class TStopDownloadEvent : public QEvent {
public:
    explicit TStopDownloadEvent(uint64_t download)
        : QEvent(StopDownloadEvent), Download(download) {}
    const uint64_t Download;
};

const QString QualitySection = QStringLiteral("frmMain");
const QString QualityExtKey = QStringLiteral("YoutubeQualityExt");
const QString QualityHeightKey = QStringLiteral("YoutubeQualityHeight");

QString Text(const char* key) {
    return GetLanguageString(QString::fromLatin1(key));
}

QString Message(const char* key, const QStringList& values) {
    return TranslateMessage(KavroMessage(QString::fromLatin1(key), values));
}

// A caption as a screen reader says it: the accelerator's mark dropped, a
// doubled one kept as the character.
QString WithoutAccelerator(QString caption) {
    caption.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    caption.remove(u'&');
    return caption.replace(QStringLiteral("\x01"), QStringLiteral("&"));
}

TfrmMain::TFolderChooser& FolderChooser() {
    static TfrmMain::TFolderChooser chooser = [](QWidget* parent, const QString& title,
                                                 const QString& start) {
        // The desktop's own chooser (through its portal where there is one).
        return QFileDialog::getExistingDirectory(parent, title, start);
    };
    return chooser;
}

// The first address a drop or the clipboard offers, as text.
QString OfferedAddress(const QMimeData* data) {
    if (!data)
        return {};
    if (data->hasUrls() && !data->urls().isEmpty() && !data->urls().first().isLocalFile())
        return data->urls().first().toString();
    return data->hasText() ? CleanAddress(data->text()) : QString();
}

} // namespace

TfrmMain::TfrmMain(QWidget* parent) : TForm(parent), FUi(std::make_unique<Ui::frmMain>()) {
    FUi->setupUi(this);
    // A fixed single border: no resizing and no maximise box.
    setFixedSize(546, 216);
    setAcceptDrops(true);
    FUi->btnBrowse->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    tmrDownloadStatus = new QTimer(this);
    tmrDownloadStatus->setObjectName(QStringLiteral("tmrDownloadStatus"));
    tmrDownloadStatus->setInterval(500);
    connect(tmrDownloadStatus, &QTimer::timeout, this, &TfrmMain::tmrDownloadStatusTimer);
    FSpeculation = std::make_unique<TSpeculativeResolver>();
    tmrResolveAhead = new QTimer(this);
    tmrResolveAhead->setObjectName(QStringLiteral("tmrResolveAhead"));
    tmrResolveAhead->setSingleShot(true);
    tmrResolveAhead->setInterval(400);
    connect(tmrResolveAhead, &QTimer::timeout, this, &TfrmMain::ResolveAhead);
    // The user's own edits and choices; the window's own changes tell it themselves.
    connect(FUi->ledtURL, &QLineEdit::textEdited, this, &TfrmMain::ResolveAheadSoon);
    connect(FUi->cbxVideoQuality, &QComboBox::activated, this, &TfrmMain::ResolveAheadSoon);
    connect(FUi->btnDownload, &QPushButton::clicked, this, &TfrmMain::btnDownloadClick);
    connect(FUi->btnOpen, &QPushButton::clicked, this, &TfrmMain::btnOpenClick);
    connect(FUi->btnBrowse, &QToolButton::clicked, this, &TfrmMain::btnBrowseClick);
    // Enter in either field is the Download button; during a download it does nothing.
    for (QLineEdit* field :
         {static_cast<QLineEdit*>(FUi->ledtURL), static_cast<QLineEdit*>(FUi->ledtOutputFolder)}) {
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (!FDownloading)
                btnDownloadClick();
        });
    }
}

void TfrmMain::FitToContents() {
    Ui::frmMain& ui = *FUi;
    // The least width of the right-hand buttons: their widest caption, the
    // Download button's two captions both counted.
    int buttonWidth = qMax(98, ui.btnOpen->sizeHint().width());
    for (const QString& caption : {Text("Download"), Text("Stop"), ui.btnDownload->text()}) {
        QPushButton probe(caption);
        probe.setFont(ui.btnDownload->font());
        buttonWidth = qMax(buttonWidth, probe.sizeHint().width());
    }
    // The left column: the widest of the fields' labels and the longest quality.
    int columnWidth = qMax(385, ui.cbxVideoQuality->sizeHint().width());
    for (const TLabeledEdit* edit : {ui.ledtURL, ui.ledtOutputFolder})
        columnWidth = qMax(columnWidth, edit->EditLabel()->sizeHint().width());
    columnWidth = qMax(columnWidth, ui.lblYoutubeQuality->sizeHint().width());

    // Top to bottom each control keeps its place unless the one above has grown
    // into it; then it moves down by as much, with the same least gap.
    int bottom = 0;
    const auto place = [&bottom](int top, int gap) {
        top = qMax(top, bottom + gap);
        return top;
    };
    const int labelHeight = [&] {
        int height = 13;
        for (const TLabeledEdit* edit : {ui.ledtURL, ui.ledtOutputFolder})
            height = qMax(height, edit->EditLabel()->sizeHint().height());
        return qMax(height, ui.lblYoutubeQuality->sizeHint().height());
    }();
    const int fieldHeight =
        std::max({21, ui.ledtURL->sizeHint().height(), ui.cbxVideoQuality->sizeHint().height(),
                  ui.btnBrowse->sizeHint().height()});
    const int gap = TLabeledEdit::LabelSpacing;

    const int urlTop = place(36, 8 + labelHeight + gap);
    ui.ledtURL->setGeometry(24, urlTop, columnWidth, fieldHeight);
    bottom = urlTop + fieldHeight;
    const int qualityLabelTop = place(urlTop + 33, 6);
    ui.lblYoutubeQuality->setGeometry(
        24, qualityLabelTop, qMax(84, ui.lblYoutubeQuality->sizeHint().width()), labelHeight);
    bottom = qualityLabelTop + labelHeight;
    const int qualityTop = place(qualityLabelTop + 20, gap);
    ui.cbxVideoQuality->setGeometry(24, qualityTop, columnWidth, fieldHeight);
    bottom = qualityTop + fieldHeight;
    const int outputTop = place(qualityTop + 47, 6 + labelHeight + gap);
    const int browseWidth = qMax(23, ui.btnBrowse->sizeHint().width());
    ui.ledtOutputFolder->setGeometry(24, outputTop, columnWidth - browseWidth - 4, fieldHeight);
    ui.btnBrowse->setGeometry(24 + columnWidth - browseWidth, outputTop, browseWidth, fieldHeight);
    bottom = outputTop + fieldHeight;

    // The buttons span the fields beside them: from below the address field's
    // top to the output field's bottom, in two halves.
    const int buttonsLeft = 24 + columnWidth + 17;
    const int openTop = urlTop + 9;
    const int buttonHeight =
        std::max({53, ui.btnOpen->sizeHint().height(), (bottom + 3 - openTop - 9) / 2});
    ui.btnOpen->setGeometry(buttonsLeft, openTop, buttonWidth, buttonHeight);
    ui.btnDownload->setGeometry(buttonsLeft, openTop + buttonHeight + 9, buttonWidth, buttonHeight);
    bottom = qMax(bottom, openTop + 2 * buttonHeight + 9);

    const int rowWidth = buttonsLeft + buttonWidth - 24;
    const int statusHeight = qMax(18, ui.lblStatus->sizeHint().height());
    const int statusTop = place(outputTop + 32, 8);
    ui.lblStatus->setGeometry(24, statusTop, rowWidth, statusHeight);
    bottom = statusTop + statusHeight;
    const int barHeight = qMax(17, ui.pbDownload->sizeHint().height());
    const int barTop = place(statusTop + 22, 4);
    ui.pbDownload->setGeometry(24, barTop, rowWidth, barHeight);
    setFixedSize(qMax(546, buttonsLeft + buttonWidth + 22), qMax(216, barTop + barHeight + 9));
}

void TfrmMain::SetFolderChooser(TFolderChooser chooser) {
    FolderChooser() = std::move(chooser);
}

TfrmMain::~TfrmMain() {
    FormDestroy();
}

void TfrmMain::FormCreate() {
    BuildQualityList();
    SetDefaultOutputFolder();
    FUi->btnDownload->setText(Text("Download"));
    FUi->lblStatus->setText(Text("Ready"));
    LoadPlacement(this);
    LoadYoutubeQuality();
    setFont(QApplication::font("QMenu"));
    // The icon-only folder button is named by its caption; the list by its label.
    FUi->btnBrowse->setToolTip(FUi->btnBrowse->text());
    FUi->btnBrowse->setAccessibleName(FUi->btnBrowse->text());
    FUi->cbxVideoQuality->setAccessibleName(WithoutAccelerator(FUi->lblYoutubeQuality->text()));
    FUi->lblStatus->setAccessibleName(FUi->lblStatus->text());
    FCreated = true;
    FitToContents();
    FEngineUpdate = std::make_unique<TEngineUpdateThread>(DefaultEngineInstallOptions());
    FEngineUpdate->Start();
    // KAVRO_UPDATE_URL points a build at another service (a test's, a mirror).
    const QString updateUrl = qEnvironmentVariableIsSet("KAVRO_UPDATE_URL")
                                  ? qEnvironmentVariable("KAVRO_UPDATE_URL")
                                  : QString::fromUtf8(UpdateServiceUrl);
    FZephUpdater = std::make_unique<TZephUpdater>(KavroVersion, UpdateMessageNumber, updateUrl,
                                                  QByteArray("kavro"), this, true, true);
}

intptr_t TfrmMain::SendMessage(uint32_t message) {
    return message == UpdateMessageNumber ? WMUpdateMessage() : 0;
}

intptr_t TfrmMain::WMUpdateMessage() {
    if (FDownloading)
        return 0;
    GLMessageDlg(Text("UpdateNewVersion"), mtInformation, MsgDlgButtons({mbOK}));
    close();
    return 1;
}

void TfrmMain::FormDestroy() {
    // A window destroyed without closing still never leaves a worker running.
    if (FDownloadThread) {
        FDownloadThread->Terminate();
        FDownloadThread->WaitFor();
        FDownloadThread.reset();
    }
    FSpeculation.reset(); // stops its engine run
    FYoutubeQualityItem.reset();
    // Both are told first, so that they end together rather than in turn.
    if (FZephUpdater)
        FZephUpdater->Terminate();
    if (FEngineUpdate)
        FEngineUpdate->Terminate();
    FZephUpdater.reset();  // waits for the check to end
    FEngineUpdate.reset(); // waits for the thread
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    if (FDownloadThread)
        StopDownload();
    // Closing never waits for a resolution nobody asked for, nor starts one.
    tmrResolveAhead->stop();
    FSpeculation->Drop();
    // Each reason once: both saves fail alike when the file cannot be written.
    QString told;
    const auto tellOnStandardError = [&told](const QString& reason) {
        if (reason != told)
            fprintf(stderr, "%s\n", qPrintable(reason));
        told = reason;
    };
    if (FClosingOnSignal)
        SavePlacement(this, tellOnStandardError);
    else
        SavePlacement(this);
    try {
        SaveYoutubeQuality();
    } catch (const std::exception& error) {
        // The window closes all the same; the user learns the choice was not kept.
        const QString reason = TranslateMessage(ErrorMessage(error));
        if (FClosingOnSignal)
            tellOnStandardError(reason);
        else
            GLMessageDlg(reason, mtError, MsgDlgButtons({mbOK}));
    }
    event->accept();
}

void TfrmMain::customEvent(QEvent* event) {
    if (event->type() == StopDownloadEvent)
        WMStopDownload(static_cast<TStopDownloadEvent*>(event)->Download);
    else
        TForm::customEvent(event);
}

void TfrmMain::BuildQualityList() {
    FYoutubeQualityItem = std::make_unique<QList<TYoutubeQualityItem>>();
    for (const TQualityCatalogueEntry& entry : QualityCatalogue()) {
        FUi->cbxVideoQuality->addItem(GetLanguageString(QString::fromLatin1(entry.PrefixKey)) +
                                      QString::fromLatin1(entry.Literal));
        FYoutubeQualityItem->append(entry.Item());
    }
    FUi->cbxVideoQuality->setMaxVisibleItems(FUi->cbxVideoQuality->count());
    FUi->cbxVideoQuality->setCurrentIndex(0);
}

void TfrmMain::SetDefaultOutputFolder() {
    QString folder = GetSpecialFolder(4);
    // Without a documents folder, the home folder takes its place.
    if (folder.isEmpty())
        folder = QDir::homePath() + u'/';
    folder += QStringLiteral("Kavro");
    QDir().mkpath(folder);
    FUi->ledtOutputFolder->setText(folder);
}

void TfrmMain::LoadYoutubeQuality() {
    const QString ext = ReadConfigString(QualitySection, QualityExtKey, QString());
    const QString height = ReadConfigString(QualitySection, QualityHeightKey, QString());
    if (ext.isEmpty() && height.isEmpty())
        return;
    for (qsizetype i = 0; i < FYoutubeQualityItem->size(); ++i) {
        const TYoutubeQualityItem& item = FYoutubeQualityItem->at(i);
        if (item.Ext.compare(ext, Qt::CaseInsensitive) == 0 &&
            item.Height.compare(height, Qt::CaseInsensitive) == 0) {
            FUi->cbxVideoQuality->setCurrentIndex(static_cast<int>(i));
            return;
        }
    }
}

void TfrmMain::SaveYoutubeQuality() {
    const TYoutubeQualityItem item = GetSelectedQuality();
    WriteConfigString(QualitySection, QualityExtKey, item.Ext);
    WriteConfigString(QualitySection, QualityHeightKey, item.Height);
}

TYoutubeQualityItem TfrmMain::GetSelectedQuality() const {
    const int index = FUi->cbxVideoQuality->currentIndex();
    if (!FYoutubeQualityItem || index < 0 || index >= FYoutubeQualityItem->size())
        return QualityCatalogue()[0].Item();
    return FYoutubeQualityItem->at(index);
}

void TfrmMain::btnDownloadClick() {
    if (FDownloading) {
        FStoppedByUser = true;
        StopDownload();
        return;
    }
    QString url;
    QString folder;
    if (!CheckInputs(url, folder))
        return;
    if (FEngineUpdate && FEngineUpdate->Installing()) {
        // The first download on a fresh machine waits for Kavro's own engine:
        // the one the system has is too old for the video service.
        FDownloading = FPreparing = true;
        FStoppedByUser = false;
        ++FDownloadSerial;
        FDownloadErrMsg.clear();
        FPendingURL = url;
        FPendingDir = folder;
        FUi->btnDownload->setText(Text("Stop"));
        SetInputsReadOnly(true);
        ShowPreparing();
        tmrDownloadStatus->start();
    } else {
        StartDownload(url, QString(), folder);
    }
}

bool TfrmMain::CheckInputs(QString& url, QString& folder) {
    url = CleanAddress(FUi->ledtURL->text());
    // What is saved on close and resolved is the address as it will be used.
    if (url != FUi->ledtURL->text())
        FUi->ledtURL->setText(url);
    const QString problem = AddressProblem(url);
    // A broken address of the service is the worker's to report, as ever.
    if (problem == u"EmptyAddress" || problem == u"OtherSite") {
        GLMessageDlg(Text(problem.toLatin1().constData()), mtError, MsgDlgButtons({mbOK}));
        FUi->ledtURL->setFocus();
        return false;
    }
    folder = FUi->ledtOutputFolder->text();
    if (!folder.isEmpty() && !QFileInfo::exists(folder)) {
        if (GLMessageDlg(Message("CreateOutputFolder", {folder}), mtConfirmation,
                         MsgDlgButtons({mbYes, mbNo})) != mrYes)
            return false;
        QDir().mkpath(folder);
    }
    if (!UsableFolder(folder)) {
        GLMessageDlg(Message("OutputFolderUnusable", {folder}), mtError, MsgDlgButtons({mbOK}));
        FUi->ledtOutputFolder->setFocus();
        return false;
    }
    return true;
}

void TfrmMain::SetInputsReadOnly(bool readOnly) {
    FUi->ledtURL->setReadOnly(readOnly);
    FUi->ledtOutputFolder->setReadOnly(readOnly);
    FUi->cbxVideoQuality->setEnabled(!readOnly);
    FUi->btnBrowse->setEnabled(!readOnly);
}

void TfrmMain::ShowStatus(const QString& text) {
    FUi->lblStatus->setText(text);
    // The label's accessible name is the phase, so that a screen reader says
    // each phase once, not every speed figure.
    if (FUi->lblStatus->accessibleName() != text) {
        FUi->lblStatus->setAccessibleName(text);
        emit StatusAnnounced(text);
    }
}

void TfrmMain::ShowPreparing() {
    const int percent = FEngineUpdate->Progress();
    ShowStatus(Message("PreparingEngine", {QString::number(percent)}));
    FUi->pbDownload->setValue(percent);
}

void TfrmMain::btnOpenClick() {
    // After a success the file is shown selected, while it is still in the folder shown.
    const QString folder = FUi->ledtOutputFolder->text();
    if (!FSavedFile.isEmpty() && QFileInfo(FSavedFile).dir() == QDir(folder) &&
        QFileInfo::exists(FSavedFile))
        ShowInFolder(FSavedFile);
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void TfrmMain::btnBrowseClick() {
    const QString chosen =
        FolderChooser()(this, FUi->btnBrowse->text(), FUi->ledtOutputFolder->text());
    if (!chosen.isEmpty())
        FUi->ledtOutputFolder->setText(QDir::toNativeSeparators(chosen));
}

void TfrmMain::StartDownload(const QString& URL, const QString& FileName,
                             const QString& DownloadDir) {
    FDownloading = true;
    FStoppedByUser = false;
    const uint64_t download = ++FDownloadSerial;
    FDownloadErrMsg.clear();
    FSavedFile.clear();
    FContentLength.store(-1);
    FReadCount.store(0);
    FMergePercent.store(-1);
    FUi->btnDownload->setText(Text("Stop"));
    SetInputsReadOnly(true);
    const TYoutubeQualityItem quality = GetSelectedQuality();
    // A resolution ahead for anything else would only hold the engine up.
    tmrResolveAhead->stop();
    FSpeculation->KeepOnly(URL, quality.Ext, quality.Height);
    FDownloadThread = std::make_unique<TDownloadThread>(URL, FileName, DownloadDir, quality.Ext,
                                                        quality.Height, 0, 0, 0);
    TDownloadThread* job = FDownloadThread.get();
    job->SetSpeculation(FSpeculation.get());
    job->SetOnThreadData([this](THttpClient* sender, int32_t threadNo, int32_t speed,
                                int64_t contentLength, int64_t readCount, bool& abort,
                                void* visualObject) {
        ReceiveThreadDataEvent(sender, threadNo, speed, contentLength, readCount, abort,
                               visualObject);
    });
    job->SetOnGetDownloadURLEvent([this](TDownloadThread* s) { ReceiveGetDownloadURLEvent(s); });
    job->SetOnGetMediaInfoEvent([this](TDownloadThread* s) { ReceiveGetMediaInfoEvent(s); });
    job->SetOnErrorEvent([this, download](TDownloadThread* s, const QString& msg) {
        ReceiveErrorEvent(s, msg, download);
    });
    job->SetOnDownloadThreadStartEvent(
        [this](TDownloadThread* s, const QString& fileName, int32_t index, int32_t count) {
            ReceiveThreadStartEvent(s, fileName, index, count);
        });
    job->SetOnDownloadThreadEndEvent(
        [this, download](TDownloadThread* s) { ReceiveThreadEndEvent(s, download); });
    job->SetOnWaitEvent([this](TDownloadThread* s, int32_t left) { ReceiveWaitEvent(s, left); });
    job->SetOnMergeEvent(
        [this](TDownloadThread* s, int32_t percent) { ReceiveMergeEvent(s, percent); });
    job->Start();
}

void TfrmMain::StopDownload() {
    if (!FDownloading)
        return;
    FDownloading = FPreparing = false;
    QString saved; // the file a completed download wrote
    if (FDownloadThread) {
        FDownloadThread->Terminate();
        // Serves the worker's waiting calls meanwhile, never posted messages.
        FDownloadThread->WaitFor();
        if (FDownloadThread->Completed())
            saved = FDownloadThread->FileName();
        FDownloadThread.reset();
    }
    FEnabledStatusTimer.store(false);
    FWaitSeconds.store(0);
    tmrDownloadStatus->stop();
    const bool kept = saved.isEmpty() && FReadCount.load() > 0;
    FSavedFile = saved;
    // Success says where the file went (its name may be "name (2).ext" when
    // the first was taken), until the next download; a stop says that what
    // arrived is kept for the next Download.
    if (!saved.isEmpty()) {
        ShowStatus(Message("Saved", {saved}));
        // A user who went to another window learns of it there.
        if (!isActiveWindow()) {
            // Made at the first need: a start never waits for the session bus.
            if (!FNotifier)
                FNotifier = new TDesktopNotifier(this);
            FNotifier->Notify({Text("DownloadFinished"), Message("Saved", {saved}), saved,
                               Text("NotifyOpen"), Text("ShowInFolder")});
        }
    } else if (kept && FStoppedByUser && FDownloadErrMsg.isEmpty())
        ShowStatus(Message("StoppedKept", {QString::number(FPosition.load())}));
    else
        ShowStatus(Text("Ready"));
    FUi->btnDownload->setText(Text("Download"));
    FUi->pbDownload->setValue(0);
    FUi->pbDownload->setTextVisible(false);
    SetInputsReadOnly(false);
    // A Download after a stop or a failure starts at once too.
    ResolveAheadSoon();
    if (!FDownloadErrMsg.isEmpty()) {
        QString text = TranslateMessage(FDownloadErrMsg);
        if (kept)
            text += QStringLiteral("\n\n") + Text("PartialKept");
        GLMessageDlg(text, mtError, MsgDlgButtons({mbOK}));
    }
}

void TfrmMain::PostStopDownload() {
    PostStopDownload(FDownloadSerial);
}

void TfrmMain::PostStopDownload(uint64_t download) {
    // Posted, never sent: the handler runs after the worker's call has returned.
    QCoreApplication::postEvent(this, new TStopDownloadEvent(download));
}

void TfrmMain::WMStopDownload(uint64_t download) {
    if (download == FDownloadSerial)
        StopDownload();
}

void TfrmMain::ReceiveThreadDataEvent(THttpClient*, int32_t, int32_t ASpeed, int64_t AContentLength,
                                      int64_t AReadCount, bool&, void*) {
    // Kept within 0..100 also for an unknown (-1) or zero length and for more
    // bytes than announced.
    FPosition.store(ProgressPercent(AContentLength, AReadCount), std::memory_order_relaxed);
    FSpeed.store(ASpeed, std::memory_order_relaxed);
    FContentLength.store(AContentLength, std::memory_order_relaxed);
    FReadCount.store(AReadCount, std::memory_order_relaxed);
    FWaitSeconds.store(0, std::memory_order_relaxed);
    if (!FEnabledStatusTimer.load()) {
        TThread::Synchronize([this] { tmrDownloadStatus->start(); });
        FEnabledStatusTimer.store(true);
    }
}

void TfrmMain::ReceiveGetDownloadURLEvent(TDownloadThread*) {
    ShowStatus(Text("GetDownloadURL"));
}

void TfrmMain::ReceiveGetMediaInfoEvent(TDownloadThread*) {
    ShowStatus(Text("GetMediaInfo"));
}

void TfrmMain::ReceiveErrorEvent(TDownloadThread*, const QString& Msg, uint64_t download) {
    FDownloadErrMsg = Msg;
    PostStopDownload(download);
}

void TfrmMain::ReceiveThreadStartEvent(TDownloadThread*, const QString& FileName,
                                       int32_t DownloadIndex, int32_t DownloadCount) {
    FDownloadIndex = DownloadIndex;
    FDownloadCount = DownloadCount;
    FCurrentDownloadFileName = BareFileName(FileName);
    ShowStatus(StartStatusLine(FDownloadIndex, FDownloadCount, FCurrentDownloadFileName));
}

void TfrmMain::ReceiveThreadEndEvent(TDownloadThread*, uint64_t download) {
    PostStopDownload(download);
}

void TfrmMain::ReceiveWaitEvent(TDownloadThread*, int32_t SecondsLeft) {
    FWaitSeconds.store(SecondsLeft, std::memory_order_relaxed);
    ShowStatus(Message("WaitingForService", {QString::number(SecondsLeft)}));
}

void TfrmMain::ReceiveMergeEvent(TDownloadThread*, int32_t Percent) {
    // On the worker: the timer shows the merge as it shows the transfer. Its
    // start is shown at once, once per merge: a short merge may end before the
    // timer comes round, and the user still learns what the last seconds were.
    const bool begins = FMergePercent.exchange(Percent, std::memory_order_relaxed) < 0;
    if (begins) {
        TThread::Synchronize([this, Percent] {
            ShowStatus(Message("Merging", {QString::number(Percent)}));
            FUi->pbDownload->setTextVisible(false);
            FUi->pbDownload->setValue(Percent);
            tmrDownloadStatus->start();
        });
        FEnabledStatusTimer.store(true);
    }
}

void TfrmMain::tmrDownloadStatusTimer() {
    if (FPreparing) {
        if (FEngineUpdate->Installing()) {
            ShowPreparing();
            return;
        }
        // Installed, or failed: the download goes on with the engine there is.
        FPreparing = FDownloading = false;
        tmrDownloadStatus->stop();
        FUi->pbDownload->setValue(0);
        StartDownload(FPendingURL, QString(), FPendingDir);
        return;
    }
    if (const int32_t merged = FMergePercent.load(std::memory_order_relaxed); merged >= 0) {
        // Its start was announced; the percentages that follow are not.
        FUi->lblStatus->setText(Message("Merging", {QString::number(merged)}));
        FUi->pbDownload->setTextVisible(false);
        FUi->pbDownload->setValue(merged);
        return;
    }
    // The countdown stands until bytes flow again.
    if (FWaitSeconds.load(std::memory_order_relaxed) > 0)
        return;
    ShowTransfer();
}

void TfrmMain::ShowTransfer() {
    const int32_t speed = FSpeed.load(std::memory_order_relaxed);
    FUi->pbDownload->setValue(FPosition.load(std::memory_order_relaxed));
    const QStringList values =
        ProgressTextValues(FContentLength.load(std::memory_order_relaxed),
                           FReadCount.load(std::memory_order_relaxed), speed);
    // The bar's text is a format in which "%p", "%v" and "%m" are replaced (and
    // "%%" is not a "%"): an invisible word joiner keeps a translation's "%"
    // from forming one.
    QString text = values.isEmpty() ? QString() : Message("ProgressText", values);
    for (const char letter : {'p', 'v', 'm'})
        text.replace(u'%' + QChar::fromLatin1(letter),
                     QStringLiteral("%\u2060") + QChar::fromLatin1(letter));
    FUi->pbDownload->setFormat(text);
    FUi->pbDownload->setTextVisible(!values.isEmpty());
    FUi->lblStatus->setText(SpeedStatusLine(Text("Speed"), speed, FDownloadIndex, FDownloadCount,
                                            FCurrentDownloadFileName));
}

void TfrmMain::changeEvent(QEvent* event) {
    TForm::changeEvent(event);
    // After the activation has given the focus back, which would undo the selection.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        QTimer::singleShot(0, this, &TfrmMain::TakeAddressFromClipboard);
    else if (event->type() == QEvent::FontChange && FCreated)
        FitToContents();
}

void TfrmMain::TakeAddressFromClipboard() {
    if (FDownloading || !FUi->ledtURL->text().trimmed().isEmpty())
        return;
    const QString offered = OfferedAddress(QApplication::clipboard()->mimeData());
    // Only a video's address, never started: the user still chooses.
    if (offered.isEmpty() || !AddressProblem(offered).isEmpty())
        return;
    FUi->ledtURL->setText(offered);
    FUi->ledtURL->setFocus();
    FUi->ledtURL->selectAll();
    ResolveAheadSoon();
}

void TfrmMain::ResolveAheadSoon() {
    if (!FDownloading)
        tmrResolveAhead->start();
}

void TfrmMain::ResolveAhead() {
    // An engine being installed would answer with the one it replaces.
    if (FDownloading || (FEngineUpdate && FEngineUpdate->Installing()))
        return;
    const TYoutubeQualityItem quality = GetSelectedQuality();
    FSpeculation->Want(FUi->ledtURL->text(), quality.Ext, quality.Height);
}

void TfrmMain::dragEnterEvent(QDragEnterEvent* event) {
    if (!FDownloading && !OfferedAddress(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TfrmMain::dropEvent(QDropEvent* event) {
    const QString offered = OfferedAddress(event->mimeData());
    if (FDownloading || offered.isEmpty())
        return;
    FUi->ledtURL->setText(offered);
    event->acceptProposedAction();
    activateWindow();
    FUi->ledtURL->setFocus();
    ResolveAheadSoon();
}
