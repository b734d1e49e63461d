/*
 * Drives the main window TfrmMain end to end against a FakeEngine and a local TMediaSite. It
 * covers layout and translations, starting and stopping downloads, merging jobs, checks on the
 * address and the output folder, restored settings, notifications, clipboard and drops, and
 * addresses resolved ahead. SetUp points HOME, XDG_DATA_HOME and the release and update addresses
 * at the test's folder and an unanswered port, routes notifications and show-in-folder into lists,
 * and writes the language files. Tests set the engine's answer with AnswerSingle or AnswerMerged,
 * open the window with Open, act through Download, clicks and key events, and wait with Until.
 * TearDown destroys the window before putting the environment back.
 */
#include "DesktopNotifier.h"
#include "FakeEngine.h"
#include "GLMsgDlg.h"
#include "GlobalLanguage.h"
#include "IniFile.h"
#include "LabeledEdit.h"
#include "MainUnit.h"
#include "MediaSite.h"
#include "ModalAnswer.h"
#include "SettingsFixture.h"
#include "SyncWait.h"

#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <sys/stat.h>

namespace {

const QString PageUrl = QStringLiteral("https://www.youtube.com/watch?v=abc");
constexpr int Mp4At1080 = 3; // merged from video and audio
constexpr int Mp4At720 = 4;  // one stream

// Receives the folder the window asks the desktop to open.
class TFolderOpener : public QObject {
    Q_OBJECT
public slots:
    // Must stay a slot called Open, because QDesktopServices::setUrlHandler calls the handler by
    // that method name.
    void Open(const QUrl& url) { Opened.append(url); }

public:
    QList<QUrl> Opened;
};

class MainWindowTest : public SettingsTest {
protected:
    // FakeEngine::Load runs once for the whole suite, before the first test.
    static void SetUpTestSuite() { FakeEngine::Load(); }

    void SetUp() override {
        SettingsTest::SetUp();
        // HOME is saved so TearDown can restore it, then pointed at the test's folder so the
        // default output folder is made there.
        FormerHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(Home.path()));
        // The engine's daily check goes to a port where nothing answers.
        qputenv("XDG_DATA_HOME", QFile::encodeName(Home.filePath(QStringLiteral("data"))));
        qputenv("KAVRO_ENGINE_RELEASES", "http://127.0.0.1:9/");
        qputenv("KAVRO_RUNTIME_RELEASES", "http://127.0.0.1:9/");
        qputenv("KAVRO_UPDATE_URL", "http://127.0.0.1:9/update/zephupdate.php");
        // The desktop's notifications and file manager are the test's.
        SetNotificationSender([this](const TNotification& n) { Notified.append(n); });
        SetShowInFolderHandler([this](const QString& file) { ShownInFolder.append(file); });
        // This language setting selects the German.ini file written next. Its frmMain section
        // gives the window caption and the control captions by object name.
        WriteConfig("[GlobalLanguage]\nLangID=3079\n");
        WriteLanguage(QStringLiteral("German.ini"), "[LanguageString]\n"
                                                    "Resolution=Aufl\xC3\xB6sung#32\n"
                                                    "Download=Herunterladen\n"
                                                    "Stop=Anhalten\n"
                                                    "Ready=Bereit\n"
                                                    "Saved=Gespeichert: %1\n"
                                                    "DownloadFinished=Fertig\n"
                                                    "NotifyOpen=\xC3\x96"
                                                    "ffnen\n"
                                                    "ShowInFolder=Im Ordner zeigen\n"
                                                    "StoppedKept=Angehalten bei %1%.\n"
                                                    "PartialKept=Der Teil bleibt.\n"
                                                    "ProgressText=%1% von %2, noch %3\n"
                                                    "Merging=Zusammenf\xC3\xBChren %1%\n"
                                                    "EmptyAddress=Leere Adresse.\n"
                                                    "OtherSite=Andere Seite.\n"
                                                    "CreateOutputFolder=%1 anlegen?\n"
                                                    "OutputFolderUnusable=%1 geht nicht.\n"
                                                    "GetDownloadURL=Adresse wird ermittelt...\n"
                                                    "PreparingEngine=Vorbereitung %1%\n"
                                                    "Confirm=Best\xC3\xA4tigen\n"
                                                    "Speed=Tempo\n"
                                                    "Error=Fehler\n"
                                                    "InvalidYoutubeURL=Keine Videoadresse.\n"
                                                    "UpdateNewVersion=Neue Version.\n"
                                                    "[frmMain]\n"
                                                    "Caption=Kavro (de)\n"
                                                    "ledtURL.Caption=Adresse:\n"
                                                    "ledtOutputFolder.Caption=Zielordner:\n"
                                                    "btnOpen.Caption=Ordner \xC3\xB6"
                                                    "ffnen\n"
                                                    "lblYoutubeQuality.Caption=&Qualit\xC3\xA4t:\n"
                                                    "btnDownload.Caption=replaced at creation\n");
    }
    void TearDown() override {
        // The window goes first, while the handlers and environment it may use still point at this
        // fixture.
        Window.reset();
        SetNotificationSender(nullptr);
        SetShowInFolderHandler(nullptr);
        qputenv("HOME", FormerHome);
        for (const char* name : {"XDG_DATA_HOME", "KAVRO_ENGINE_RELEASES", "KAVRO_RUNTIME_RELEASES",
                                 "KAVRO_UPDATE_URL"})
            qunsetenv(name);
        SettingsTest::TearDown();
    }

    TfrmMain* Open() {
        // Assigning replaces and destroys any window a previous Open made.
        Window = TForm::Create<TfrmMain>();
        Window->show();
        return Window.get();
    }
    template <class T> T* Find(const char* name) const {
        // A missing child is reported by name, and the null pointer is still returned.
        T* child = Window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(nullptr, child) << name;
        return child;
    }
    QString Status() const { return Find<QLabel>("lblStatus")->text(); }
    QString Button() const { return Find<QPushButton>("btnDownload")->text(); }
    void Download(const QString& url, int quality) {
        // All three inputs are set before the click, because the click starts the checks on the
        // address, the folder and the quality.
        Find<TLabeledEdit>("ledtURL")->setText(url);
        Find<TLabeledEdit>("ledtOutputFolder")->setText(Out.path());
        Find<QComboBox>("cbxVideoQuality")->setCurrentIndex(quality);
        Find<QPushButton>("btnDownload")->click();
    }
    static void PressEnter(QWidget* field) {
        // Only the key press is sent, straight to the field, so the result does not depend on
        // focus.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(field, &press);
    }
    // Each poll processes pending events first, so replies, timers and queued signals can change
    // the state being waited for.
    bool Until(const std::function<bool()>& done) {
        return WaitUntil([&] {
            QCoreApplication::processEvents();
            return done();
        });
    }

    QByteArray Line(const char* path) const { return Site.Line(path); }
    // NO_SERVICE_VALUES comes first, then the site's line for the stream, then the file name in
    // pieces; the tests expect the file to be saved as Clip_(720p)_abc.mp4.
    void AnswerSingle(const char* video) {
        Engine.SetAnswer({NO_SERVICE_VALUES + Line(video) + "\nClip_(\n720\np)_abc.mp4\n"});
    }
    // Two stream lines, video before audio, make a merging job whose file the tests expect as
    // Clip_(1080p)_abc.mp4.
    void AnswerMerged(const char* video, const char* audio) {
        Engine.SetAnswer({NO_SERVICE_VALUES + Line(video) + '\n' + Line(audio) +
                          "\nClip_(\n1080\np)_abc.mp4\n"});
    }

    QByteArray FormerHome;
    QList<TNotification> Notified;
    QStringList ShownInFolder;
    TMediaSite Site;
    QTemporaryDir Out;
    FakeEngine Engine;
    // Owned by the fixture, so TearDown can destroy the window before the environment is put back.
    std::unique_ptr<TfrmMain> Window;
};

TEST_F(MainWindowTest, TheWindowIsBuiltFromItsLayoutInTheUsersLanguage) {
    TfrmMain* window = Open();
    EXPECT_EQ(QStringLiteral("Kavro (de)"), window->windowTitle());
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "fixed size";
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));

    // Each control where the layout puts it, or further down and wider where
    // the fonts need room, never smaller; the window never below 546 x 216.
    struct Control {
        const char* Name;
        QRect Geometry;
    } const controls[] = {
        {"lblStatus", QRect(24, 168, 500, 18)},  {"lblYoutubeQuality", QRect(24, 69, 84, 13)},
        {"ledtURL", QRect(24, 36, 385, 21)},     {"btnDownload", QRect(426, 107, 98, 53)},
        {"pbDownload", QRect(24, 190, 500, 17)}, {"ledtOutputFolder", QRect(24, 136, 340, 21)},
        {"btnOpen", QRect(426, 45, 98, 53)},     {"cbxVideoQuality", QRect(24, 89, 385, 21)},
    };
    EXPECT_GE(window->width(), 546);
    EXPECT_GE(window->height(), 216);
    // Left edges must match exactly, tops may move down by up to 12 pixels, and sizes may only
    // grow. For example, ledtURL may sit anywhere from 36 to 48 and be 385 wide or wider.
    for (const Control& control : controls) {
        SCOPED_TRACE(control.Name);
        const QRect shown = Find<QWidget>(control.Name)->geometry();
        EXPECT_EQ(control.Geometry.left(), shown.left());
        EXPECT_GE(shown.top(), control.Geometry.top());
        EXPECT_LE(shown.top(), control.Geometry.top() + 12) << "moved only as far as needed";
        EXPECT_GE(shown.width(), control.Geometry.width());
        EXPECT_GE(shown.height(), control.Geometry.height());
    }

    // The folder button ends the output field's row where the address field ends.
    const QRect browse = Find<QWidget>("btnBrowse")->geometry();
    // right() is the last pixel column, so the browse button and the address field end in the same
    // column.
    EXPECT_EQ(Find<QWidget>("ledtURL")->geometry().right(), browse.right());
    EXPECT_EQ(Find<QWidget>("ledtOutputFolder")->geometry().top(), browse.top());
    EXPECT_LT(Find<QWidget>("ledtOutputFolder")->geometry().right(), browse.left());

    // Tab goes through the inputs in the order they are filled in.
    const QStringList tabOrder{
        QStringLiteral("ledtURL"),          QStringLiteral("cbxVideoQuality"),
        QStringLiteral("ledtOutputFolder"), QStringLiteral("btnBrowse"),
        QStringLiteral("btnDownload"),      QStringLiteral("btnOpen")};
    QStringList chain;
    QWidget* widget = Find<QWidget>("ledtURL");
    // Walks the focus chain from the address field and keeps widgets that take Tab focus and are
    // visible and enabled. It stops when the chain returns to the start, or after 20 entries so
    // that a chain that never returns cannot keep the test looping.
    do {
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisible() && widget->isEnabled())
            chain.append(widget->objectName());
        widget = widget->nextInFocusChain();
    } while (widget != Find<QWidget>("ledtURL") && chain.size() < 20);
    EXPECT_EQ(tabOrder, chain);

    // The quality label's accelerator focuses the list, which is named by it.
    EXPECT_EQ(Find<QWidget>("cbxVideoQuality"), Find<QLabel>("lblYoutubeQuality")->buddy());
    // The accessible name is the label's text without its accelerator ampersand.
    EXPECT_EQ(QStringLiteral("Qualit\u00E4t:"), Find<QWidget>("cbxVideoQuality")->accessibleName());
    EXPECT_FALSE(Find<QWidget>("btnBrowse")->accessibleName().isEmpty());
    // The browse button's accessible name must be present and equal to its tooltip.
    EXPECT_EQ(Find<QWidget>("btnBrowse")->accessibleName(), Find<QWidget>("btnBrowse")->toolTip());

    // The creation handler replaces the translated design texts of two controls.
    EXPECT_EQ(QStringLiteral("Herunterladen"), Button());
    EXPECT_EQ(QStringLiteral("Bereit"), Status());
    EXPECT_EQ(QStringLiteral("Adresse:"), Find<TLabeledEdit>("ledtURL")->labelText());
    EXPECT_EQ(QStringLiteral("Ordner \u00F6ffnen"), Find<QPushButton>("btnOpen")->text());
    EXPECT_EQ(QStringLiteral("Choose the output folder"), Find<QWidget>("btnBrowse")->toolTip())
        << "a missing key keeps the design text";

    auto* quality = Find<QComboBox>("cbxVideoQuality");
    // 23 entries, all of them visible at once when the list opens.
    ASSERT_EQ(23, quality->count());
    EXPECT_EQ(23, quality->maxVisibleItems());
    EXPECT_EQ(0, quality->currentIndex());
    EXPECT_EQ(QStringLiteral("Aufl\u00F6sung <=UHD 8K - 4320p (MP4)"), quality->itemText(0));
    EXPECT_EQ(QStringLiteral("Audio - (m4a)"), quality->itemText(22));
    // A Tag of -1 keeps the box out of the placement section; its choice is stored separately, as
    // the closing test shows.
    EXPECT_EQ(-1, quality->property("Tag").toInt());

    // The default output folder lies under the test's HOME and is made at start.
    const QString folder = Home.filePath(QStringLiteral("Documents/Kavro"));
    EXPECT_EQ(folder, Find<TLabeledEdit>("ledtOutputFolder")->text());
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST_F(MainWindowTest, TheUpdateNoticeComesOnlyWhileNoDownloadRuns) {
    // A stalling stream keeps the download running while the update message arrives.
    AnswerSingle("/stall/v.bin");
    QStringList shown;
    // Records each dialog's message together with its number of buttons.
    const TModalAnswer dialogs([&](QDialog* dialog) {
        shown.append(dialog->findChild<QLabel*>(QStringLiteral("Message"))->text() + u' ' +
                     QString::number(dialog->findChildren<QPushButton*>().size()));
        dialog->findChild<QPushButton*>(QStringLiteral("OK"))->click();
    });
    Open();
    Download(PageUrl, Mp4At720);
    ASSERT_TRUE(Window->Downloading());
    EXPECT_EQ(0, Window->SendMessage(UpdateMessageNumber)) << "declined during a download";
    EXPECT_TRUE(shown.isEmpty());
    EXPECT_TRUE(Window->Downloading());
    // Stopped, so the next messages find no download running.
    Window->StopDownload();

    // Only UpdateMessageNumber itself is handled; the next number returns 0.
    EXPECT_EQ(0, Window->SendMessage(UpdateMessageNumber + 1)) << "another message";
    EXPECT_EQ(1, Window->SendMessage(UpdateMessageNumber));
    EXPECT_EQ(QStringList({QStringLiteral("Neue Version. 1")}), shown) << "the notice, OK only";
    EXPECT_FALSE(Window->isVisible()) << "the window closes for the installer";
}

TEST_F(MainWindowTest, AFirstDownloadWaitsForKavrosOwnEngineToBeInstalled) {
    // The release site answers slowly, so the install that a fresh machine
    // needs is still under way when Download is pressed; its signature is
    // refused, and the download then goes on with the engine there is.
    WriteTestFile(Site.Path("SHA2-256SUMS"), PatternBytes(4000));
    WriteTestFile(Site.Path("SHA2-256SUMS.sig"), PatternBytes(400));
    // Engine releases now come from the site's slow path, instead of the unanswered port set in
    // SetUp.
    qputenv("KAVRO_ENGINE_RELEASES", Site.Server->Url(QStringLiteral("/slow/")).toUtf8());
    AnswerSingle("/files/v.bin");
    // Any dialog is rejected, and the count checked below must stay 0.
    const TModalAnswer dialogs([](QDialog* dialog) { dialog->reject(); });
    Open();

    Download(PageUrl, Mp4At720);
    // The first Download waits in the preparing phase, and its button already offers Stop.
    EXPECT_TRUE(Status().startsWith(QStringLiteral("Vorbereitung "))) << Status().toStdString();
    EXPECT_EQ(QStringLiteral("Anhalten"), Button());
    Find<QPushButton>("btnDownload")->click();
    EXPECT_FALSE(Window->Downloading()) << "Stop ends the wait";
    EXPECT_EQ(QStringLiteral("Bereit"), Status());

    Download(PageUrl, Mp4At720);
    EXPECT_TRUE(Window->Downloading());
    EXPECT_TRUE(Status().startsWith(QStringLiteral("Vorbereitung "))) << Status().toStdString();
    EXPECT_EQ(0, Engine.RunCount()) << "nothing is resolved before the engine is ready";
    // Waits until the install attempt has ended and the download has finished with the engine that
    // was already there.
    ASSERT_TRUE(Until([&] { return !Window->Downloading(); }));
    EXPECT_EQ(1, Engine.RunCount());
    EXPECT_EQ(0, dialogs.Count());
    EXPECT_EQ(PatternBytes(TMediaSite::VideoSize),
              ReadTestFile(Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4"))));
    // The request log shows that the signature was really fetched from the slow path.
    EXPECT_TRUE(Site.Server->RequestLog().contains("GET /slow/SHA2-256SUMS.sig"));
}

TEST_F(MainWindowTest, ASingleStreamDownloadEndsSayingWhereTheFileWentWithoutADialog) {
    AnswerSingle("/files/v.bin");
    const TModalAnswer dialogs([](QDialog* dialog) { dialog->reject(); });
    Open();
    Download(PageUrl, Mp4At720);
    EXPECT_TRUE(Window->Downloading());
    EXPECT_EQ(QStringLiteral("Anhalten"), Button());

    ASSERT_TRUE(Until([&] { return !Window->Downloading(); }));
    EXPECT_EQ(QStringLiteral("Herunterladen"), Button());
    const QString first = Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4"));
    // The status names the full path of the saved file.
    EXPECT_EQ(QStringLiteral("Gespeichert: ") + first, Status());
    // Afterwards the bar is back at 0 and the status timer has stopped.
    EXPECT_EQ(0, Find<QProgressBar>("pbDownload")->value());
    EXPECT_FALSE(Find<QTimer>("tmrDownloadStatus")->isActive());
    EXPECT_EQ(0, dialogs.Count());
    EXPECT_EQ(PatternBytes(TMediaSite::VideoSize), ReadTestFile(first));

    // The same video again never replaces the first file, and says so.
    WriteTestFile(first, "the user's earlier download");
    Download(PageUrl, Mp4At720);
    ASSERT_TRUE(Until([&] { return !Window->Downloading(); }));
    // The second copy gets the same name with (2) before the extension.
    const QString second = Out.filePath(QStringLiteral("Clip_(720p)_abc (2).mp4"));
    EXPECT_EQ(QStringLiteral("Gespeichert: ") + second, Status());
    EXPECT_EQ("the user's earlier download", ReadTestFile(first));
    EXPECT_EQ(PatternBytes(TMediaSite::VideoSize), ReadTestFile(second));
}

TEST_F(MainWindowTest, AMergingJobCountsItsTransfersAndStopEndsItQuietly) {
    // A stalled video keeps the first transfer running, so the counter reads (1/2). With the video
    // complete and the audio stalled, it reads (2/2).
    struct Case {
        const char* Video;
        const char* Audio;
        const char* Counter;
    } const cases[] = {
        {"/stall/v.bin", "/files/a.bin", "(1/2) "},
        {"/files/v.bin", "/stall/a.bin", "(2/2) "},
    };
    // Any dialog here is a failure and is reported with its message.
    const TModalAnswer dialogs([](QDialog* dialog) {
        ADD_FAILURE()
            << dialog->findChild<QLabel*>(QStringLiteral("Message"))->text().toStdString();
        dialog->reject();
    });
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Counter);
        AnswerMerged(c.Video, c.Audio);
        Download(PageUrl, Mp4At1080);
        const QString counter = QString::fromLatin1(c.Counter);
        // Before any progress arrives, the status is the counter followed by the file name.
        ASSERT_TRUE(Until([&] {
            return Status() == counter + QStringLiteral("Clip_(1080p)_abc.mp4");
        })) << Status().toStdString();
        // Once progress arrives, the timer shows the speed line with the counter.
        ASSERT_TRUE(Until([&] { return Status().startsWith(counter + QStringLiteral("Tempo: ")); }))
            << Status().toStdString();
        EXPECT_TRUE(Status().endsWith(QStringLiteral(" KB/s,Clip_(1080p)_abc.mp4")) ||
                    Status().endsWith(QStringLiteral(" MB/s,Clip_(1080p)_abc.mp4")))
            << Status().toStdString();
        // The stream stalls after half its body; the bar and its text tell it.
        auto* bar = Find<QProgressBar>("pbDownload");
        ASSERT_TRUE(Until([&] { return bar->value() == 50; })) << bar->value();
        EXPECT_TRUE(bar->isTextVisible());
        // The bar text gives the percent, the total size in KB or MB, and the time left as minutes
        // and seconds, or --:-- when unknown.
        EXPECT_TRUE(QRegularExpression(
                        QStringLiteral("^50% von [0-9.,]+ [MK]B, noch (--:--|[0-9]+:[0-9]{2})$"))
                        .match(bar->text())
                        .hasMatch())
            << bar->text().toStdString();
        // Kept to compare with the message the stop shows.
        const int percent = bar->value();

        Find<QPushButton>("btnDownload")->click();
        EXPECT_FALSE(Window->Downloading());
        // Half of the stalled stream arrived and stays for the next Download.
        EXPECT_EQ(QStringLiteral("Angehalten bei %1%.").arg(percent), Status());
        EXPECT_EQ(QStringLiteral("Herunterladen"), Button());
        EXPECT_EQ(0, Find<QProgressBar>("pbDownload")->value());
        EXPECT_FALSE(Find<QTimer>("tmrDownloadStatus")->isActive());
    }
    // Pending events are processed, so a dialog posted by the stop would still be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(0, dialogs.Count()) << "a stop is no error";
}

TEST_F(MainWindowTest, AnAddressIsTrimmedAndOneThatCannotBeAskedForIsRefusedAtOnce) {
    struct Case {
        const char* Name;
        QString Typed;
        QString Used;    // what the field holds afterwards
        QString Message; // the dialog; empty when the download starts
    } const cases[] = {
        {"empty", QString(), QString(), QStringLiteral("Leere Adresse.")},
        {"blanks and breaks", QStringLiteral(" \n\t "), QString(),
         QStringLiteral("Leere Adresse.")},
        {"another site", QStringLiteral("https://vimeo.com/watch?v=abc"),
         QStringLiteral("https://vimeo.com/watch?v=abc"), QStringLiteral("Andere Seite.")},
        {"pasted with blanks", u' ' + PageUrl + QStringLiteral("\r\n"), PageUrl, QString()},
    };
    // A stalling stream, so the pasted address is still downloading when its checks are made.
    AnswerSingle("/stall/v.bin");
    QString title, message;
    const TModalAnswer dialogs([&](QDialog* dialog) {
        title = dialog->windowTitle();
        message = dialog->findChild<QLabel*>(QStringLiteral("Message"))->text();
        dialog->accept();
    });
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        message.clear();
        Download(c.Typed, Mp4At720);
        // The field is rewritten with the trimmed address; blanks and line breaks alone leave it
        // empty.
        EXPECT_EQ(c.Used, Find<TLabeledEdit>("ledtURL")->text());
        EXPECT_EQ(c.Message, message);
        // A download runs exactly when no dialog came up.
        EXPECT_EQ(c.Message.isEmpty(), Window->Downloading());
        if (!c.Message.isEmpty()) {
            EXPECT_EQ(0, Engine.RunCount()) << "nothing is resolved";
            EXPECT_EQ(QStringLiteral("Fehler"), title);
            EXPECT_EQ(QStringLiteral("Bereit"), Status());
        }
        // Called in every case, so the next one starts with no download running.
        Window->StopDownload();
    }

    // A broken address of the service is still the worker's to report.
    message.clear();
    // This address belongs to the right site and passes the checks made before the engine. The
    // engine's run reports it later, so the test waits for the message.
    Download(QStringLiteral("https://www.youtube.com/feed/library"), Mp4At720);
    ASSERT_TRUE(Until([&] { return !message.isEmpty() && !Window->Downloading(); }));
    EXPECT_EQ(QStringLiteral("Keine Videoadresse."), message);
}

TEST_F(MainWindowTest, ClosingDuringADownloadStopsItThenKeepsPlacementAndQuality) {
    AnswerSingle("/stall/v.bin");
    Open();
    Download(PageUrl, Mp4At720);
    // Waits until the stream is being written, which the status shows as the file name.
    ASSERT_TRUE(Until([&] { return Status() == QStringLiteral("Clip_(720p)_abc.mp4"); }));
    // close returns true even with a download running, which is stopped on the way.
    EXPECT_TRUE(Window->close());
    EXPECT_FALSE(Window->Downloading());
    // The partial file stays beside the target name after closing.
    EXPECT_TRUE(QFileInfo::exists(Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4.part"))));

    const TIniFile config(ConfigFile());
    EXPECT_EQ(PageUrl,
              config.ReadString(QStringLiteral("TfrmMain"), QStringLiteral("ledtURL"), {}));
    EXPECT_EQ(Out.path(), config.ReadString(QStringLiteral("TfrmMain"),
                                            QStringLiteral("ledtOutputFolder"), {}));
    EXPECT_TRUE(config.ValueExists(QStringLiteral("TfrmMain"), QStringLiteral("Left")));
    // No Width, as the main window is fixed size; no cbxVideoQuality, as its Tag is -1.
    EXPECT_FALSE(config.ValueExists(QStringLiteral("TfrmMain"), QStringLiteral("Width")));
    EXPECT_FALSE(config.ValueExists(QStringLiteral("TfrmMain"), QStringLiteral("cbxVideoQuality")));
    // The quality is stored instead as an extension and a height under frmMain, here mp4 and 720
    // for index Mp4At720.
    EXPECT_EQ(QStringLiteral("mp4"), config.ReadString(QStringLiteral("frmMain"),
                                                       QStringLiteral("YoutubeQualityExt"), {}));
    EXPECT_EQ(QStringLiteral("720"), config.ReadString(QStringLiteral("frmMain"),
                                                       QStringLiteral("YoutubeQualityHeight"), {}));
}

TEST_F(MainWindowTest, TheStoredQualityAndTextsComeBack) {
    // Matching ignores the extension's case: WEBM with no height gives 21, Mp4 with 720 gives
    // Mp4At720. A height no entry has, such as 999, and an empty pair both fall back to index 0.
    struct Case {
        const char* Ext;
        const char* Height;
        int Index;
    } const cases[] = {
        {"WEBM", "", 21}, {"mp4", "1080", Mp4At1080}, {"Mp4", "720", Mp4At720}, {"mp4", "999", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Ext) + ":" + c.Height);
        // The file is rewritten for each case with the language, the quality and the two texts
        // stored under TfrmMain.
        WriteConfig(QByteArray("[GlobalLanguage]\nLangID=3079\n[frmMain]\nYoutubeQualityExt=") +
                    c.Ext + "\nYoutubeQualityHeight=" + c.Height + "\n[TfrmMain]\nledtURL=" +
                    PageUrl.toUtf8() + "\nledtOutputFolder=/elsewhere\n");
        Open();
        EXPECT_EQ(c.Index, Find<QComboBox>("cbxVideoQuality")->currentIndex());
        EXPECT_EQ(PageUrl, Find<TLabeledEdit>("ledtURL")->text());
        EXPECT_EQ(QStringLiteral("/elsewhere"), Find<TLabeledEdit>("ledtOutputFolder")->text());
        // Destroyed for each case, so each Open reads the file afresh.
        Window.reset();
    }
    EXPECT_TRUE(QFileInfo(Home.filePath(QStringLiteral("Documents/Kavro"))).isDir())
        << "the default folder is made at every start";
}

TEST_F(MainWindowTest, OpenFolderAsksTheDesktopToShowTheOutputFolder) {
    TFolderOpener opener;
    // File URLs opened through QDesktopServices now reach opener.Open.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "Open");
    Open();
    // The folder does not exist, and it is still passed on as it is.
    Find<TLabeledEdit>("ledtOutputFolder")->setText(QStringLiteral("/no/such folder"));
    Find<QPushButton>("btnOpen")->click();
    // Removed right after the click, so nothing later in the process is routed to this test's
    // opener.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_EQ(QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/no/such folder"))}, opener.Opened);
}

TEST_F(MainWindowTest, TheFolderButtonAsksTheDesktopsChooserStartingAtTheCurrentFolder) {
    QStringList asked;
    QString answer;
    // The chooser receives the window, a title and the start folder; an empty return means the
    // user cancelled.
    TfrmMain::SetFolderChooser([&](QWidget*, const QString& title, const QString& start) {
        asked.append(title + u'|' + start);
        return answer;
    });
    Open();
    auto* folder = Find<TLabeledEdit>("ledtOutputFolder");
    folder->setText(Out.path());
    answer = Home.filePath(QStringLiteral("chosen"));
    Find<QToolButton>("btnBrowse")->click();
    EXPECT_EQ(answer, folder->text());
    answer.clear(); // cancelled
    // A cancelled choice leaves the field as it was.
    Find<QToolButton>("btnBrowse")->click();
    EXPECT_EQ(Home.filePath(QStringLiteral("chosen")), folder->text());
    // Reset so that later tests use the default chooser.
    TfrmMain::SetFolderChooser({});
    // The second call starts at the folder the first one chose.
    EXPECT_EQ(QStringList({QStringLiteral("Choose the output folder|") + Out.path(),
                           QStringLiteral("Choose the output folder|") +
                               Home.filePath(QStringLiteral("chosen"))}),
              asked);
}

TEST_F(MainWindowTest, TheOutputFolderIsCheckedBeforeAnythingIsResolved) {
    AnswerSingle("/files/v.bin");
    const QString missing = Out.filePath(QStringLiteral("new/deeper"));
    const QString file = Out.filePath(QStringLiteral("a file"));
    WriteTestFile(file, "not a folder");
    struct Case {
        const char* Name;
        QString Folder;
        int Answer; // to the question whether to make it
        QStringList Dialogs;
        bool Starts;
    } const cases[] = {
        {"missing, not made",
         missing,
         mrNo,
         {QStringLiteral("Best\u00E4tigen: %1 anlegen?").arg(missing)},
         false},
        {"missing, made",
         missing,
         mrYes,
         {QStringLiteral("Best\u00E4tigen: %1 anlegen?").arg(missing)},
         true},
        {"not a folder", file, mrYes, {QStringLiteral("Fehler: %1 geht nicht.").arg(file)}, false},
    };
    QStringList shown;
    int answer = 0;
    // The button named after the case's answer is pressed. A dialog without it, like the error
    // that offers only OK, gets OK.
    const TModalAnswer dialogs([&](QDialog* dialog) {
        shown.append(dialog->windowTitle() + QStringLiteral(": ") +
                     dialog->findChild<QLabel*>(QStringLiteral("Message"))->text());
        const char* button = answer == mrYes ? "Yes" : answer == mrNo ? "No" : "OK";
        if (auto* push = dialog->findChild<QPushButton*>(QString::fromLatin1(button)))
            push->click();
        else
            dialog->findChild<QPushButton*>(QStringLiteral("OK"))->click();
    });
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        shown.clear();
        answer = c.Answer;
        Find<TLabeledEdit>("ledtURL")->setText(PageUrl);
        Find<TLabeledEdit>("ledtOutputFolder")->setText(c.Folder);
        Find<QComboBox>("cbxVideoQuality")->setCurrentIndex(Mp4At720);
        // The click itself runs the folder check and any question, so the dialogs are recorded by
        // the time it returns.
        Find<QPushButton>("btnDownload")->click();
        EXPECT_EQ(c.Dialogs, shown);
        EXPECT_EQ(c.Starts, Window->Downloading());
        // Each case waits until nothing runs, so the next click starts fresh.
        ASSERT_TRUE(Until([&] { return !Window->Downloading(); }));
    }
    EXPECT_TRUE(QFileInfo(missing).isDir());
    EXPECT_TRUE(PatternBytes(TMediaSite::VideoSize) ==
                ReadTestFile(missing + QStringLiteral("/Clip_(720p)_abc.mp4")));
    // Only the case where the folder was made got as far as resolving the address.
    EXPECT_EQ(1, Engine.RunCount());
}

TEST_F(MainWindowTest, EnterStartsADownloadWhoseInputsStayAsTheyAreUntilItEnds) {
    AnswerSingle("/stall/v.bin");
    Open();
    auto* url = Find<TLabeledEdit>("ledtURL");
    auto* folder = Find<TLabeledEdit>("ledtOutputFolder");
    url->setText(PageUrl);
    folder->setText(Out.path());
    Find<QComboBox>("cbxVideoQuality")->setCurrentIndex(Mp4At720);
    url->setFocus();
    // Enter in the address field starts the download, like the button does.
    PressEnter(url);
    ASSERT_TRUE(Window->Downloading());
    // While the download runs the inputs cannot be changed, so the job keeps the values it started
    // with.
    EXPECT_TRUE(url->isReadOnly());
    EXPECT_TRUE(folder->isReadOnly());
    EXPECT_FALSE(Find<QComboBox>("cbxVideoQuality")->isEnabled());
    EXPECT_FALSE(Find<QToolButton>("btnBrowse")->isEnabled());
    // Enter during the download neither stops it nor starts another.
    ASSERT_TRUE(Until([&] { return Engine.RunCount() == 1; }));
    PressEnter(folder);
    EXPECT_TRUE(Window->Downloading());

    Find<QPushButton>("btnDownload")->click();
    EXPECT_FALSE(url->isReadOnly());
    EXPECT_FALSE(folder->isReadOnly());
    EXPECT_TRUE(Find<QComboBox>("cbxVideoQuality")->isEnabled());
    EXPECT_TRUE(Find<QToolButton>("btnBrowse")->isEnabled());

    // The folder field's Enter starts the download too.
    PressEnter(folder);
    EXPECT_TRUE(Window->Downloading());
    ASSERT_TRUE(Until([&] { return Engine.RunCount() == 2; }));
    // Ends the second download so TearDown finds none running.
    Window->StopDownload();
}

TEST_F(MainWindowTest, AFailureAfterSomeBytesSaysThatDownloadContinuesThem) {
    struct Case {
        const char* Path;
        bool Kept;
    } const cases[] = {{"/reset/v.bin", true}, {"/status/404", false}};
    QString message;
    const TModalAnswer dialogs([&](QDialog* dialog) {
        message = dialog->findChild<QLabel*>(QStringLiteral("Message"))->text();
        dialog->accept();
    });
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        message.clear();
        AnswerSingle(c.Path);
        Download(PageUrl, Mp4At720);
        ASSERT_TRUE(Until([&] { return !message.isEmpty() && !Window->Downloading(); }));
        // The note follows a blank line, and only when bytes were kept.
        EXPECT_EQ(c.Kept, message.endsWith(QStringLiteral("\n\nDer Teil bleibt.")))
            << message.toStdString();
        EXPECT_EQ(QStringLiteral("Bereit"), Status());
    }
}

TEST_F(MainWindowTest, ScreenReadersHearEachPhaseOnceNotEverySpeedFigure) {
    QStringList heard;
    // A trickling stream produces speed lines for a while before Stop.
    AnswerSingle("/trickle/v.bin");
    Open();
    // Every StatusAnnounced emission is recorded, since that signal is what the test treats as
    // heard.
    QObject::connect(Window.get(), &TfrmMain::StatusAnnounced,
                     [&](const QString& text) { heard.append(text); });
    Download(PageUrl, Mp4At720);
    auto* status = Find<QLabel>("lblStatus");
    // Several speed lines go by.
    int lines = 0;
    QString last;
    // Counts distinct speed lines until three have gone by, while the announcements are collected
    // alongside.
    ASSERT_TRUE(Until([&] {
        if (status->text() != last && status->text().startsWith(QStringLiteral("Tempo: ")))
            ++lines;
        last = status->text();
        return lines >= 3;
    }));
    Find<QPushButton>("btnDownload")->click();
    const QString stopped = Status();
    // Preparing the engine may come first, as the engine's check at start goes.
    if (!heard.isEmpty() && heard.first().startsWith(QStringLiteral("Vorbereitung ")))
        heard.removeFirst();
    // Only the phases were announced: resolving, the file name, then the stop message.
    EXPECT_EQ(QStringList({QStringLiteral("Adresse wird ermittelt..."),
                           QStringLiteral("Clip_(720p)_abc.mp4"), stopped}),
              heard);
    EXPECT_TRUE(stopped.startsWith(QStringLiteral("Angehalten bei "))) << stopped.toStdString();
    // What assistive technology reads is the phase, not the last speed figure.
    EXPECT_EQ(stopped, status->accessibleName());
}

TEST_F(MainWindowTest, AVideoAddressOnTheClipboardOrDroppedFillsTheEmptyField) {
    AnswerSingle("/stall/v.bin");
    Open();
    auto* url = Find<TLabeledEdit>("ledtURL");
    // The window becomes active after another one was.
    QWidget other;
    other.show();
    // The clipboard is looked at when the window becomes active, so the helper switches to the
    // other window and back, awaiting each step.
    const auto activate = [&] {
        other.activateWindow();
        ASSERT_TRUE(Until([&] { return other.isActiveWindow(); }));
        Window->activateWindow();
        ASSERT_TRUE(Until([&] { return Window->isActiveWindow(); }));
        QCoreApplication::processEvents();
    };
    // Only a trimmed address of the video site fills the field, and only when the field is empty;
    // a filled field is left alone.
    struct Case {
        const char* Name;
        QString Clipboard;
        QString Before;
        QString After;
    } const cases[] = {
        {"a video's address", u' ' + PageUrl + u'\n', QString(), PageUrl},
        {"not an address", QStringLiteral("hello"), QString(), QString()},
        {"another site", QStringLiteral("https://example.com/watch?v=abc"), QString(), QString()},
        {"the field is not empty", PageUrl, QStringLiteral("typed"), QStringLiteral("typed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        url->setText(c.Before);
        QApplication::clipboard()->setText(c.Clipboard);
        activate();
        EXPECT_EQ(c.After, url->text());
        // A filled-in address is selected, so typing replaces it.
        EXPECT_EQ(!c.After.isEmpty() && c.Before.isEmpty(), url->hasSelectedText());
    }
    EXPECT_FALSE(Window->Downloading()) << "never started by itself";

    // A link dropped on the window.
    url->clear();
    QMimeData link;
    link.setUrls({QUrl(PageUrl)});
    // The drag enter must be accepted for the drop to count. The dropped link then fills the field
    // but starts nothing.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &link, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Window.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &link, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Window.get(), &drop);
    EXPECT_EQ(PageUrl, url->text());
    EXPECT_FALSE(Window->Downloading());
}

TEST_F(MainWindowTest, EveryCaptionFitsInEveryLanguageAtSmallAndLargeFonts) {
    // KAVRO_LANGUAGE_DIR points at the program's own language files, so every real translation is
    // measured.
    qputenv("KAVRO_LANGUAGE_DIR", KAVRO_SOURCE_LANGUAGE_DIR);
    const QFont former = QApplication::font();
    const int languages[] = {1033, 1026, 1027, 1028, 1029, 1030, 1032, 1035, 1038,
                             1040, 1041, 1042, 1044, 1045, 1046, 1048, 1049, 1050,
                             1051, 1060, 1079, 2052, 2060, 2067, 2115, 3079, 11274};
    // Every layout is checked at 9 and at 12 points.
    for (const int points : {9, 12}) {
        QFont font = former;
        font.setPointSize(points);
        QApplication::setFont(font);
        for (const int language : languages) {
            SCOPED_TRACE(std::to_string(language) + " at " + std::to_string(points) + " pt");
            // Each language ID is written as the setting in turn.
            WriteConfig("[GlobalLanguage]\nLangID=" + QByteArray::number(language) + '\n');
            // The cached language is dropped, so the next Open reads the new setting.
            ResetLanguageCache();
            Open();
            const QRect client = Window->rect();
            EXPECT_EQ(Window->minimumSize(), Window->maximumSize()) << "fixed size";
            EXPECT_GE(client.width(), 546);
            EXPECT_GE(client.height(), 216);

            // Every control and caption label at least as large as its text
            // needs, inside the window and clear of the others.
            QList<QWidget*> shown;
            for (const char* name :
                 {"lblYoutubeQuality", "ledtURL", "cbxVideoQuality", "ledtOutputFolder",
                  "btnBrowse", "btnOpen", "btnDownload", "pbDownload"})
                shown.append(Find<QWidget>(name));
            // The field labels are separate widgets and are checked like the controls.
            for (const char* name : {"ledtURL", "ledtOutputFolder"})
                shown.append(Find<TLabeledEdit>(name)->EditLabel());
            for (QWidget* control : shown) {
                // An unnamed label is traced by its text.
                const QString name =
                    control->objectName().isEmpty()
                        ? QStringLiteral("label ") + qobject_cast<QLabel*>(control)->text()
                        : control->objectName();
                SCOPED_TRACE(name.toStdString());
                // sizeHint is the room the text needs in the current font.
                const QSize needed = control->sizeHint();
                EXPECT_GE(control->width(), needed.width());
                EXPECT_GE(control->height(), needed.height());
                EXPECT_TRUE(client.contains(control->geometry())) << "inside the window";
                // Every pair is checked, and any overlap is reported with the other control's
                // name.
                for (QWidget* other : shown) {
                    if (other != control) {
                        EXPECT_FALSE(control->geometry().intersects(other->geometry()))
                            << "overlaps " << other->objectName().toStdString();
                    }
                }
            }
            // The Download button's other caption fits too.
            auto* button = Find<QPushButton>("btnDownload");
            // A button built with the Stop caption and the real button's font measures the caption
            // Download shows while a download runs.
            QPushButton stop(GetLanguageString(QStringLiteral("Stop")));
            stop.setFont(button->font());
            EXPECT_GE(button->width(), stop.sizeHint().width());
            auto* status = Find<QLabel>("lblStatus");
            // The status label must be at least one line of its font high.
            EXPECT_GE(status->height(), status->fontMetrics().height());
            Window.reset();
        }
    }
    // The application font is restored for the tests that follow.
    QApplication::setFont(former);
}

TEST_F(MainWindowTest, ASuccessIsShownInTheFolderAndToldByANotificationWhenTheUserIsElsewhere) {
    TFolderOpener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "Open");
    AnswerSingle("/files/v.bin");
    Open();
    const QString file = Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4"));
    struct Case {
        const char* Name;
        bool Elsewhere;
    } const cases[] = {{"in front", false}, {"behind another window", true}};
    QWidget other;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Notified.clear();
        QFile::remove(file);
        // The cast gives both branches of the conditional the same type.
        QWidget* front = c.Elsewhere ? &other : static_cast<QWidget*>(Window.get());
        front->show();
        front->activateWindow();
        ASSERT_TRUE(Until([&] { return front->isActiveWindow(); }));
        Download(PageUrl, Mp4At720);
        ASSERT_TRUE(Until([&] { return !Window->Downloading(); }));
        // A notification comes only when another window was active during the download.
        ASSERT_EQ(c.Elsewhere ? 1 : 0, Notified.size());
        if (c.Elsewhere) {
            EXPECT_EQ(QStringLiteral("Fertig"), Notified[0].Title);
            EXPECT_EQ(QStringLiteral("Gespeichert: ") + file, Notified[0].Body);
            EXPECT_EQ(file, Notified[0].File);
            EXPECT_EQ(QStringLiteral("\u00D6ffnen"), Notified[0].OpenLabel);
            EXPECT_EQ(QStringLiteral("Im Ordner zeigen"), Notified[0].ShowLabel);
        }
    }

    // Open Folder shows the file just saved, selected; once the folder field
    // names another folder, or the file is gone, it opens the folder.
    Find<QPushButton>("btnOpen")->click();
    // The file just saved is shown, selected, and the folder is not opened.
    EXPECT_EQ(QStringList{file}, ShownInFolder);
    EXPECT_TRUE(opener.Opened.isEmpty());
    // With another folder in the field, that folder itself is opened.
    Find<TLabeledEdit>("ledtOutputFolder")->setText(Home.path());
    Find<QPushButton>("btnOpen")->click();
    Find<TLabeledEdit>("ledtOutputFolder")->setText(Out.path());
    // With the file gone, the output folder is opened.
    QFile::remove(file);
    Find<QPushButton>("btnOpen")->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_EQ(QStringList{file}, ShownInFolder);
    EXPECT_EQ(QList<QUrl>({QUrl::fromLocalFile(Home.path()), QUrl::fromLocalFile(Out.path())}),
              opener.Opened);
}

TEST_F(MainWindowTest, AnAddressTypedOrPastedIsResolvedAheadQuietlyAndDownloadRunsNoEngine) {
    struct Case {
        const char* Name;
        std::function<void(TLabeledEdit*)> Enter;
    } const cases[] = {
        {"typed",
         [](TLabeledEdit* url) {
             QTest::keyClicks(url, PageUrl);
         }},
        {"pasted",
         [](TLabeledEdit* url) {
             QApplication::clipboard()->setText(PageUrl);
             url->paste();
         }},
    };
    AnswerSingle("/files/v.bin");
    const TModalAnswer dialogs([](QDialog* dialog) { dialog->reject(); });
    Open();
    QStringList heard;
    QObject::connect(Window.get(), &TfrmMain::StatusAnnounced,
                     [&](const QString& text) { heard.append(text); });
    auto* url = Find<TLabeledEdit>("ledtURL");
    Find<TLabeledEdit>("ledtOutputFolder")->setText(Out.path());
    Find<QComboBox>("cbxVideoQuality")->setCurrentIndex(Mp4At720);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QFile::remove(Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4")));
        heard.clear();
        const QString status = Status();
        const int before = Engine.RunCount();
        url->setFocus();
        c.Enter(url);
        // Typing or pasting triggers one engine run in the background.
        ASSERT_TRUE(Until([&] { return Engine.RunCount() == before + 1; }));
        EXPECT_EQ(status, Status()) << "resolved quietly";
        EXPECT_TRUE(heard.isEmpty());
        EXPECT_FALSE(Window->Downloading());

        // Download then uses the result resolved ahead.
        Find<QPushButton>("btnDownload")->click();
        ASSERT_TRUE(Until([&] { return !Window->Downloading(); }));
        EXPECT_EQ(before + 1, Engine.RunCount()) << "one engine run in all";
        EXPECT_EQ(QStringLiteral("Gespeichert: ") +
                      Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4")),
                  Status());
        EXPECT_TRUE(PatternBytes(TMediaSite::VideoSize) ==
                    ReadTestFile(Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4"))));
        // Cleared, so the next case enters into an empty field.
        url->clear();
    }
    EXPECT_EQ(0, dialogs.Count());
}

TEST_F(MainWindowTest, ClosingNeverWaitsForAResolutionAhead) {
    // The engine holds every run until Stop ends it: a close that waited for
    // the run ahead would hang here, and the test's time limit would end it.
    AnswerSingle("/files/v.bin");
    const QString hold = Engine.Path(QStringLiteral("hold"));
    // The named pipe, readable and writable by its owner only (0600), exists before the window
    // starts any run.
    ASSERT_EQ(0, mkfifo(QFile::encodeName(hold).constData(), 0600));
    Open();
    auto* url = Find<TLabeledEdit>("ledtURL");
    url->setFocus();
    QTest::keyClicks(url, PageUrl);
    ASSERT_TRUE(Until([&] { return Engine.RunCount() == 1; }));
    // close must return at once, although the run started by typing is still held.
    EXPECT_TRUE(Window->close());
    // The window is destroyed too, and still no further run starts.
    Window.reset();
    EXPECT_EQ(1, Engine.RunCount()) << "nothing resolved after the close";
}

} // namespace

#include "MainWindowTest.moc"
