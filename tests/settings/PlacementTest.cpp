/*
 * Checks that LoadPlacement and SavePlacement carry a window's place, size, maximized state and
 * control values through the TfrmPlacement section of the settings file. Each test writes the file
 * with WriteConfig, builds a TfrmPlacement and calls LoadPlacement, mostly with the fixed screen
 * geometry Screens and sometimes with a platform name, then compares the window or its controls
 * with what was stored. Some tests then move or resize the window, call SavePlacement and read the
 * stored integers back through Stored. SettingsTest supplies ConfigFile and the file helpers, and
 * TModalAnswer answers the dialog that a failed save opens.
 */
#include "ConfigurationPlacement.h"
#include "IniFile.h"
#include "LabeledEdit.h"
#include "ModalAnswer.h"
#include "SettingsFixture.h"
#include "SyncWait.h"

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QScrollBar>
#include <QToolButton>

namespace {

// A window with one component of each kind that keeps a state.
class TfrmPlacement : public QWidget {
    Q_OBJECT
public:
    // With fixedSize the minimum and maximum size are both 300 x 200, so LoadPlacement leaves any
    // stored Width and Height unused. Otherwise 300 x 200 is only the starting size, which the
    // tests call the size before the read.
    explicit TfrmPlacement(bool fixedSize = true) {
        setObjectName(QStringLiteral("frmPlacement"));
        if (fixedSize)
            setFixedSize(300, 200);
        else
            resize(300, 200);
        // Each control gets an object name because its stored state is looked up by that name in
        // the window's section; the round-trip test reads keys such as btnSpeed and edtSecret.
        ledtURL = new TLabeledEdit(this);
        ledtURL->setObjectName(QStringLiteral("ledtURL"));
        ledtURL->setText(QStringLiteral("design url"));
        edtSecret = new QLineEdit(this);
        edtSecret->setObjectName(QStringLiteral("edtSecret"));
        // In password mode the round-trip test expects SavePlacement to write no value for this
        // field, while LoadPlacement still fills it from a value present in the file.
        edtSecret->setEchoMode(QLineEdit::Password);
        edtSecret->setText(QStringLiteral("hunter2"));
        cbxVideoQuality = new QComboBox(this);
        cbxVideoQuality->setObjectName(QStringLiteral("cbxVideoQuality"));
        // The round-trip test relies on a Tag of -1 to keep this box out of both saving and
        // restoring. cbxOther has the same items and no Tag, and it is stored and restored
        // normally.
        cbxVideoQuality->setProperty("Tag", -1);
        cbxVideoQuality->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        cbxOther = new QComboBox(this);
        cbxOther->setObjectName(QStringLiteral("cbxOther"));
        cbxOther->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        sbVolume = new QScrollBar(this);
        sbVolume->setObjectName(QStringLiteral("sbVolume"));
        sbVolume->setRange(0, 100);
        // Every valueChanged is recorded, so a test can tell how often, and with which values, the
        // handler ran during a restore.
        connect(sbVolume, &QScrollBar::valueChanged, this,
                [this](int value) { Changes.append(value); });
        btnSpeed = new QToolButton(this);
        btnSpeed->setObjectName(QStringLiteral("btnSpeed"));
        // Being checkable lets the checked state be stored; the round-trip test expects it in the
        // file as the string 1.
        btnSpeed->setCheckable(true);
    }

    TLabeledEdit* ledtURL;
    QLineEdit* edtSecret;
    QComboBox* cbxVideoQuality;
    QComboBox* cbxOther;
    QScrollBar* sbVolume;
    QToolButton* btnSpeed;
    QList<int> Changes;
};

// Screens where the primary screen, its work area and the virtual screen all differ.
const TScreenGeometry Screens{QRect(0, 0, 1000, 800), QRect(0, 30, 1000, 740),
                              QRect(0, 0, 1600, 800)};

class PlacementTest : public SettingsTest {
protected:
    // A stored integer of the test window's section, -1 when missing.
    int Stored(const char* key) const {
        // A fresh TIniFile is opened on each call, so the value read is whatever the last save put
        // in the file.
        return TIniFile(ConfigFile())
            .ReadInteger(QStringLiteral("TfrmPlacement"), QString::fromLatin1(key), -1);
    }
};

// With no config file the window is centred: (1000 - 300) / 2 = 350 and (800 - 200) / 2 = 300. The
// work area gives the same top, since 30 + (740 - 200) / 2 = 300.
TEST_F(PlacementTest, FirstStartCentresOnTheWholePrimaryScreen) {
    TfrmPlacement window;
    LoadPlacement(&window, Screens);
    EXPECT_EQ(QRect(350, 300, 300, 200), window.frameGeometry());
    EXPECT_FALSE(window.isMaximized());
    // Nothing is stored, so the controls keep their design texts.
    EXPECT_EQ(QStringLiteral("design url"), window.ledtURL->text());
    EXPECT_EQ(QStringLiteral("hunter2"), window.edtSecret->text());
}

TEST_F(PlacementTest, AStoredPositionIsKeptOnlyWhenEnoughOfTheWindowShows) {
    const QPoint recentred(350, 300); // on the work area, not the whole screen
    // The window is 300 x 200 and the virtual screen is 1600 x 800. Left 1550 leaves 1600 - 1550 =
    // 50 pixels on screen and 1551 leaves 49; Top 750 leaves 50 and 751 leaves 49; Left -251
    // leaves -251 + 300 = 49. Fifty pixels are kept and 49 are recentred. Top 0x10 shows that the
    // value is read as an integer that accepts hexadecimal, giving 16.
    struct Case {
        const char* Name;
        const char* Left;
        const char* Top;
        QPoint Expected;
    } const cases[] = {
        {"fully visible", "100", "0x10", QPoint(100, 16)},
        {"49 pixels wide on screen", "1551", "100", recentred},
        {"50 pixels wide on screen", "1550", "100", QPoint(1550, 100)},
        {"49 pixels high on screen", "100", "751", recentred},
        {"50 pixels high on screen", "100", "750", QPoint(100, 750)},
        {"left of the screens", "-251", "100", recentred},
        {"on a monitor since removed", "2500", "100", recentred},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case rewrites the whole file, so nothing from the previous case is read.
        WriteConfig(QByteArray("[TfrmPlacement]\nLeft=") + c.Left + "\nTop=" + c.Top +
                    "\nWidth=500\nHeight=400\n");
        TfrmPlacement window;
        LoadPlacement(&window, Screens);
        EXPECT_EQ(QRect(c.Expected, QSize(300, 200)), window.frameGeometry())
            << "a fixed-size window never takes a stored size";
    }
}

// A sizeable window stores the size inside its frame, so that a frame added by
// the window manager never makes it grow from one start to the next.
TEST_F(PlacementTest, ASizeableWindowTakesItsStoredSizeAndStoresItAgain) {
    // Left 10, Top 20 and 500 x 400 lie fully on the 1600 x 800 virtual screen, so the sizeable
    // window takes them as they are.
    WriteConfig("[TfrmPlacement]\nLeft=10\nTop=20\nWidth=500\nHeight=400\n");
    {
        TfrmPlacement window(false);
        LoadPlacement(&window, Screens);
        EXPECT_EQ(QRect(10, 20, 500, 400), window.frameGeometry());
    }
    // Recentred with the size it had before the read, as the stored one did not fit.
    WriteConfig("[TfrmPlacement]\nLeft=5000\nTop=20\nWidth=500\nHeight=400\n");
    TfrmPlacement window(false);
    LoadPlacement(&window, Screens);
    // 5000 is beyond the 1600-pixel virtual screen. Recentring 300 x 200 gives 350, 300, the same
    // as on a first start.
    EXPECT_EQ(QRect(350, 300, 300, 200), window.frameGeometry());

    window.show();
    window.move(40, 50);
    window.resize(320, 240);
    SavePlacement(&window);
    // The 40 comes from move and the 320 x 240 from resize, which are the values the next start
    // gives back.
    EXPECT_EQ(40, Stored("Left"));
    EXPECT_EQ(320, Stored("Width"));
    EXPECT_EQ(240, Stored("Height"));
}

// Values near the integer limits must neither overflow the rectangle arithmetic
// (the sanitizer build stops there) nor leave the window off the screens.
TEST_F(PlacementTest, HostileStoredNumbersLeaveTheWindowOnTheScreens) {
    const QRect recentred(350, 300, 300, 200); // the size before the read, on the work area
    // Expected is recentred whenever the stored place, or the place plus the stored size, leaves
    // too little of the window on the screens. For example, -2147483648 + 2147483647 = -1 ends
    // left of the screens. A huge size at a visible place is cut to the 1600 x 800 virtual screen.
    // A size of zero or below is dropped in favour of 300 x 200 at the stored place.
    struct Case {
        const char* Name;
        const char* Left;
        const char* Top;
        const char* Width;
        const char* Height;
        QRect Expected;
    } const cases[] = {
        {"left near the largest integer", "2147483646", "100", "500", "400", recentred},
        {"top near the largest integer", "100", "2147483646", "500", "400", recentred},
        {"left at the smallest integer", "-2147483648", "100", "500", "400", recentred},
        {"top at the smallest integer", "100", "-2147483648", "500", "400", recentred},
        {"largest size from the smallest place", "-2147483648", "-2147483648", "2147483647",
         "2147483647", recentred},
        {"largest size", "100", "50", "2147483647", "2147483647", QRect(100, 50, 1600, 800)},
        {"largest size near the largest place", "2147483646", "2147483646", "2147483647",
         "2147483647", recentred},
        {"negative size", "100", "50", "-500", "-2147483648", QRect(100, 50, 300, 200)},
        {"no size", "100", "50", "0", "0", QRect(100, 50, 300, 200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteConfig(QByteArray("[TfrmPlacement]\nLeft=") + c.Left + "\nTop=" + c.Top +
                    "\nWidth=" + c.Width + "\nHeight=" + c.Height + '\n');
        TfrmPlacement window(false);
        LoadPlacement(&window, Screens);
        EXPECT_EQ(c.Expected, window.frameGeometry());
    }
}

// The values 1 and 0x1 are nonzero integers and maximize the window. The value yes is not a number
// and reads as not maximized, like 0.
TEST_F(PlacementTest, TheMaximizedValueIsReadAsAnInteger) {
    struct Case {
        const char* Value;
        bool Maximized;
    } const cases[] = {{"1", true}, {"0x1", true}, {"yes", false}, {"0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value);
        // A fixed-size window with only a place stored; no size is needed for Maximized to be
        // read.
        WriteConfig(QByteArray("[TfrmPlacement]\nLeft=100\nTop=120\nMaximized=") + c.Value + '\n');
        TfrmPlacement window;
        LoadPlacement(&window, Screens);
        EXPECT_EQ(c.Maximized, window.windowState().testFlag(Qt::WindowMaximized));
        // The stored place is applied whichever state is read.
        EXPECT_EQ(QPoint(100, 120), window.pos());
    }
}

TEST_F(PlacementTest, AMaximizedWindowReturnsToItsStoredRectangle) {
    WriteConfig("[TfrmPlacement]\nLeft=100\nTop=120\nWidth=400\nHeight=300\nMaximized=1\n");
    TfrmPlacement window(false);
    // Called without a screen geometry, unlike the other tests.
    LoadPlacement(&window);
    window.show();
    // State changes arrive asynchronously, so each step polls, processing events, until
    // isMaximized reports the change.
    ASSERT_TRUE(WaitUntil([&] {
        QCoreApplication::processEvents();
        return window.isMaximized();
    }));
    window.showNormal();
    ASSERT_TRUE(WaitUntil([&] {
        QCoreApplication::processEvents();
        return !window.isMaximized();
    }));
    // Leaving the maximized state gives back the stored rectangle: the frame's top left at 100,
    // 120 and the size inside the frame at 400 x 300.
    EXPECT_EQ(QPoint(100, 120), window.frameGeometry().topLeft());
    EXPECT_EQ(QSize(400, 300), window.size());

    // Saved while maximized, the normal rectangle is what is stored.
    window.showMaximized();
    ASSERT_TRUE(WaitUntil([&] {
        QCoreApplication::processEvents();
        return window.isMaximized();
    }));
    // Saving while maximized stores the normal rectangle's Left and Width together with
    // Maximized=1, so the next start can restore both.
    SavePlacement(&window);
    EXPECT_EQ(100, Stored("Left"));
    EXPECT_EQ(400, Stored("Width"));
    EXPECT_EQ(1, Stored("Maximized"));
}

TEST_F(PlacementTest, AnAlreadyMaximizedWindowKeepsItsRectangle) {
    WriteConfig("[TfrmPlacement]\nLeft=5\nTop=6\nMaximized=0\n");
    TfrmPlacement window;
    window.move(70, 80);
    window.setWindowState(Qt::WindowMaximized);
    // Before the read the window is maximized and at 70, 80. The file's Left 5 and Top 6 are not
    // applied to it, but its Maximized=0 still clears the state.
    LoadPlacement(&window, Screens);
    EXPECT_EQ(QPoint(70, 80), window.pos());
    EXPECT_EQ(Qt::WindowNoState, window.windowState()) << "the state still comes from the file";
}

// A Wayland window can neither place itself nor learn where it is: it is never
// moved, and the position an X11 session stored is kept for the next one
// rather than overwritten with whatever Qt believes. The size is the window's
// own on every platform.
TEST_F(PlacementTest, OnlyAPlatformWithWindowPositionsRestoresAndStoresOne) {
    struct Case {
        const char* Platform;
        bool Positions;
    } const cases[] = {
        {"xcb", true},
        {"offscreen", true},
        {"wayland", false},
        {"wayland-egl", false},
        {"wayland-xcomposite-glx", false},
    };
    // Passed to SavePlacement as its way of reporting a problem. Any call fails the test, so none
    // of these platforms may report one.
    const auto failOnTell = [](const QString& reason) {
        ADD_FAILURE() << reason.toStdString();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Platform);
        const QString platform = QString::fromLatin1(c.Platform);
        WriteConfig("[TfrmPlacement]\nLeft=100\nTop=120\nWidth=500\nHeight=400\n");
        TfrmPlacement window(false);
        // The point 7, 8 marks where the window stood before the read, so a platform without
        // positions must leave it there.
        window.move(7, 8);
        LoadPlacement(&window, Screens, platform);
        EXPECT_EQ(QSize(500, 400), window.size());
        EXPECT_EQ(c.Positions ? QPoint(100, 120) : QPoint(7, 8), window.pos());

        window.show();
        window.move(40, 50);
        window.resize(320, 240);
        SavePlacement(&window, failOnTell, platform);
        // Where positions are not known, Left and Top keep the 100 and 120 the file already held,
        // not the 40 and 50 of the move; size and state are written on every platform.
        EXPECT_EQ(c.Positions ? 40 : 100, Stored("Left"));
        EXPECT_EQ(c.Positions ? 50 : 120, Stored("Top"));
        EXPECT_EQ(320, Stored("Width"));
        EXPECT_EQ(240, Stored("Height"));
        EXPECT_EQ(0, Stored("Maximized"));
    }
}

// Sessions only ever on Wayland: the file holds a size and a state but no
// position, and the size still comes back; the window is not centred either.
TEST_F(PlacementTest, OnWaylandTheSizeAndStateComeBackWithoutAPosition) {
    const QString wayland = QStringLiteral("wayland");
    const auto failOnTell = [](const QString& reason) {
        ADD_FAILURE() << reason.toStdString();
    };
    {
        TfrmPlacement window(false);
        window.move(7, 8);
        LoadPlacement(&window, Screens, wayland);
        EXPECT_EQ(QRect(7, 8, 300, 200), window.geometry()) << "a first start stays put";
        window.show();
        window.resize(320, 240);
        window.showMaximized();
        ASSERT_TRUE(WaitUntil([&] {
            QCoreApplication::processEvents();
            return window.isMaximized();
        }));
        // Saved while maximized after a resize to 320 x 240, so the file should get that normal
        // size and Maximized=1, but no Left or Top.
        SavePlacement(&window, failOnTell, wayland);
    }
    // -1 is what Stored returns for a missing key, so no position was written at all.
    EXPECT_EQ(-1, Stored("Left"));
    EXPECT_EQ(-1, Stored("Top"));
    EXPECT_EQ(320, Stored("Width"));
    EXPECT_EQ(1, Stored("Maximized"));

    TfrmPlacement window(false);
    window.move(7, 8);
    LoadPlacement(&window, Screens, wayland);
    // geometry is the size inside the frame, so the stored 320 x 240 comes back exactly, at the
    // unmoved 7, 8.
    EXPECT_EQ(QRect(7, 8, 320, 240), window.geometry());
    EXPECT_TRUE(window.windowState().testFlag(Qt::WindowMaximized));
}

TEST_F(PlacementTest, ControlStatesRoundTripByKind) {
    {
        TfrmPlacement window;
        window.ledtURL->setText(QStringLiteral("https://example.invalid/watch?v=1"));
        // Index 2 would be stored if the box's Tag did not exclude it.
        window.cbxVideoQuality->setCurrentIndex(2);
        window.cbxOther->setCurrentIndex(1);
        window.sbVolume->setValue(42);
        window.btnSpeed->setChecked(true);
        window.show();
        SavePlacement(&window);
    }
    const TIniFile store(ConfigFile());
    const QString section = QStringLiteral("TfrmPlacement");
    EXPECT_FALSE(store.ValueExists(section, QStringLiteral("cbxVideoQuality"))) << "Tag -1";
    EXPECT_FALSE(store.ValueExists(section, QStringLiteral("edtSecret"))) << "password";
    EXPECT_EQ(QStringLiteral("1"), store.ReadString(section, QStringLiteral("btnSpeed"), {}));

    // A password typed into the file by hand is still loaded; the excluded box
    // is neither restored from the file.
    store.WriteString(section, QStringLiteral("edtSecret"), QStringLiteral("from file"));
    store.WriteInteger(section, QStringLiteral("cbxVideoQuality"), 0);
    TfrmPlacement window;
    // Set to 1 before the load, so index 1 afterwards proves the file's 0 was not applied.
    window.cbxVideoQuality->setCurrentIndex(1);
    LoadPlacement(&window, Screens);
    EXPECT_EQ(QStringLiteral("https://example.invalid/watch?v=1"), window.ledtURL->text());
    EXPECT_EQ(QStringLiteral("from file"), window.edtSecret->text());
    EXPECT_EQ(1, window.cbxVideoQuality->currentIndex());
    EXPECT_EQ(1, window.cbxOther->currentIndex());
    EXPECT_EQ(42, window.sbVolume->value());
    // The connection exists from construction, with the value at 0. A single 42 therefore means
    // the restore set the value once and caused exactly one change.
    EXPECT_EQ(QList<int>{42}, window.Changes) << "the change handler runs once, after the restore";
    EXPECT_TRUE(window.btnSpeed->isChecked());
}

TEST_F(PlacementTest, AFailedSaveIsShownInTheUsersLanguageAndTheWindowStillCloses) {
    // The language file supplies the message text, with %1 standing for the config file's path.
    WriteLanguage(QStringLiteral("English.ini"),
                  "[LanguageString]\nUnableToWrite=Cannot save the settings in %1.\n");
    QDir().mkpath(Home.filePath(QStringLiteral("config")));
    // A plain file stands where a folder is needed on the way to the config file, so the save
    // fails.
    WriteTestFile(Home.filePath(QStringLiteral("config/Kavro")), "a file, not a folder");
    TfrmPlacement window;
    window.show();

    QString shown;
    // Each dialog opened while the answer is alive is handed to this callback. It keeps a message
    // box's text and accepts the dialog, so the modal call returns.
    const TModalAnswer answer([&](QDialog* dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(dialog))
            shown = box->text();
        dialog->accept();
    });
    SavePlacement(&window);
    // Exactly one dialog came up for the failed save.
    EXPECT_EQ(1, answer.Count());
    EXPECT_EQ(QStringLiteral("Cannot save the settings in %1.").arg(ConfigFile()), shown);
}

} // namespace

#include "PlacementTest.moc"
