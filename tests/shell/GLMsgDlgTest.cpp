/*
 * Checks the message dialogs made by GLMessageDlg, GLMessageDlgCaption and CreateMessageDialog. It
 * covers the title, sound and icon for each type; the order, captions and results of the buttons;
 * which buttons act as default and for Escape; and the text Ctrl+C copies. SetUp writes the
 * language setting and a German.ini language file, and routes beeps into Sounds. Each test
 * installs a TModalAnswer whose callback inspects and presses the dialog while it runs modally,
 * then checks what the callback captured after the call returns.
 */
#include "GLMsgDlg.h"
#include "ModalAnswer.h"
#include "SettingsFixture.h"
#include "SyncWait.h"

#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTest>

namespace {

class GLMsgDlgTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        // This language setting, together with the German.ini file written next, makes the
        // dialogs' titles and captions come from that file.
        WriteConfig("[GlobalLanguage]\nLangID=3079\n");
        // "Confirm" and "&OK" are missing: their keys stand for themselves.
        WriteLanguage(QStringLiteral("German.ini"), "[LanguageString]\n"
                                                    "Warning=Warnung\n"
                                                    "Error=Fehler\n"
                                                    "Information=Hinweis\n"
                                                    "&Yes=&Ja\n"
                                                    "&No=&Nein\n"
                                                    "&Cancel=Abbrechen\n"
                                                    "&NoToAll=N&ein f\xC3\xBCr alle\n");
        // Beeps go to this handler instead of the system, which records each sound type in order.
        SetMessageBeepHandler([this](uint32_t type) { Sounds.append(type); });
    }
    void TearDown() override {
        // Cleared before the fixture ends, so no later beep calls into a destroyed test.
        SetMessageBeepHandler(nullptr);
        SettingsTest::TearDown();
    }

    QList<uint32_t> Sounds;
};

// Sorted by x, because the order findChildren returns is not the order on screen.
QStringList ButtonNamesLeftToRight(const QDialog* dialog) {
    QList<QPushButton*> buttons = dialog->findChildren<QPushButton*>();
    std::sort(buttons.begin(), buttons.end(),
              [](const QPushButton* a, const QPushButton* b) { return a->x() < b->x(); });
    QStringList names;
    for (const QPushButton* button : buttons)
        names.append(button->objectName());
    return names;
}

TEST_F(GLMsgDlgTest, EachTypeHasItsTitleSoundAndIcon) {
    // mtCustom is the only type here with an empty title, no icon and sound 0xFFFFFFFF.
    struct Case {
        TMsgDlgType Type;
        QString Title;
        uint32_t Sound;
        int Icon; // -1: none
    } const cases[] = {
        {mtWarning, QStringLiteral("Warnung"), 48, QStyle::SP_MessageBoxWarning},
        {mtError, QStringLiteral("Fehler"), 16, QStyle::SP_MessageBoxCritical},
        {mtInformation, QStringLiteral("Hinweis"), 64, QStyle::SP_MessageBoxInformation},
        {mtConfirmation, QStringLiteral("Confirm"), 32, QStyle::SP_MessageBoxQuestion},
        {mtCustom, QString(), 0xFFFFFFFF, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sound);
        // Cleared for each case, so each expectation sees only this dialog's sounds.
        Sounds.clear();
        QString title, message;
        QVariant icon;
        QList<uint32_t> soundsBeforeShown;
        const TModalAnswer answer([&](QDialog* dialog) {
            // Copied as the dialog comes up, so a beep made only after showing would be missing
            // here.
            soundsBeforeShown = Sounds;
            title = dialog->windowTitle();
            message = dialog->findChild<QLabel*>(QStringLiteral("Message"))->text();
            // The Image label carries the standard icon as a property. An invalid value means no
            // icon and maps to -1 below.
            icon = dialog->findChild<QLabel*>(QStringLiteral("Image"))->property("StandardIcon");
            dialog->findChild<QPushButton*>(QStringLiteral("OK"))->click();
        });
        // Only OK is offered and the callback clicks it, so mrOk must come back.
        EXPECT_EQ(mrOk, GLMessageDlg(QStringLiteral("Text"), c.Type, MsgDlgButtons({mbOK})));
        EXPECT_EQ(c.Title, title);
        EXPECT_EQ(QStringLiteral("Text"), message);
        EXPECT_EQ(QList<uint32_t>{c.Sound}, soundsBeforeShown) << "the sound comes first";
        EXPECT_EQ(c.Icon, icon.isValid() ? icon.toInt() : -1);
    }
}

TEST_F(GLMsgDlgTest, ButtonsComeInTheirOrderWithTranslatedCaptionsAndTheirResults) {
    // 0xFFF sets the twelve lowest bits, one for each of the twelve buttons named below.
    const TMsgDlgButtons all = 0xFFF;
    QStringList names, captions;
    {
        const TModalAnswer answer([&](QDialog* dialog) {
            names = ButtonNamesLeftToRight(dialog);
            for (const QString& name : names)
                captions.append(dialog->findChild<QPushButton*>(name)->text());
            // Close ends the dialog. Its result is 8, the same as in the table further down.
            dialog->findChild<QPushButton*>(QStringLiteral("Close"))->click();
        });
        EXPECT_EQ(8, GLMessageDlgCaption(QStringLiteral("T"), QStringLiteral("M"), mtCustom, all));
    }
    EXPECT_EQ(QStringLiteral("Yes No OK Cancel Abort Retry Ignore All NoToAll YesToAll Help Close"),
              names.join(u' '));
    // &Cancel is translated without an ampersand, and NoToAll keeps the file's own ampersand. &OK,
    // &Abort and the others fall back to their keys.
    EXPECT_EQ(QStringLiteral("&Ja|&Nein|&OK|Abbrechen|&Abort|&Retry|&Ignore|&All|"
                             "N&ein f\u00FCr alle|&YesToAll|&Help|&Close"),
              captions.join(u'|'))
        << "a caption missing from the file is its key";

    const std::pair<TMsgDlgBtn, int> results[] = {
        {mbYes, 6},    {mbNo, 7},   {mbOK, 1},       {mbCancel, 2},    {mbAbort, 3}, {mbRetry, 4},
        {mbIgnore, 5}, {mbAll, 12}, {mbNoToAll, 13}, {mbYesToAll, 14}, {mbClose, 8},
    };
    // Each dialog below offers one button, so clicking every push button presses that one and ends
    // the dialog.
    const TModalAnswer press([&](QDialog* dialog) {
        for (auto* button : dialog->findChildren<QPushButton*>())
            button->click();
    });
    // Each returned number is compared as it is; the table fixes the result for each single
    // button.
    for (const auto& [button, result] : results) {
        SCOPED_TRACE(result);
        EXPECT_EQ(result,
                  GLMessageDlg(QStringLiteral("M"), mtInformation, MsgDlgButtons({button})));
    }
}

TEST_F(GLMsgDlgTest, HelpDoesNotCloseAndTheTitleBarGivesCancel) {
    bool openAfterHelp = false;
    const TModalAnswer answer([&](QDialog* dialog) {
        dialog->findChild<QPushButton*>(QStringLiteral("Help"))->click();
        // Read right after the Help click, while the callback still runs inside the modal loop.
        openAfterHelp = dialog->isVisible();
        dialog->close(); // the title bar's close box
    });
    // Help and Yes are offered, but neither ends the dialog here; the close box yields mrCancel.
    EXPECT_EQ(mrCancel,
              GLMessageDlg(QStringLiteral("M"), mtWarning, MsgDlgButtons({mbHelp, mbYes})));
    EXPECT_TRUE(openAfterHelp);
}

TEST_F(GLMsgDlgTest, DefaultAndCancelButtonsFollowTheSet) {
    struct Case {
        const char* Name;
        TMsgDlgButtons Buttons;
        const char* Default; // empty: none
        int Escape;          // -1: Escape does nothing
    } const cases[] = {
        {"OK only", MsgDlgButtons({mbOK}), "OK", 1},
        {"OK and Cancel", MsgDlgButtons({mbOK, mbCancel}), "OK", 2},
        {"Yes and No", MsgDlgButtons({mbYes, mbNo}), "Yes", 7},
        {"Yes, No and Cancel", MsgDlgButtons({mbYes, mbNo, mbCancel}), "Yes", 2},
        {"Retry and Abort", MsgDlgButtons({mbRetry, mbAbort}), "Retry", -1},
        {"Abort and Ignore", MsgDlgButtons({mbAbort, mbIgnore}), "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Built but not run modally, so the test can inspect the default flags and send keys
        // itself.
        const auto dialog = CreateMessageDialog(QStringLiteral("M"), mtConfirmation, c.Buttons);
        QStringList defaults;
        // All default buttons are collected, so a second one would show up in the comparison.
        for (const QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->isDefault())
                defaults.append(button->objectName());
        }
        EXPECT_EQ(*c.Default ? QStringList{QString::fromLatin1(c.Default)} : QStringList(),
                  defaults);

        // Set to -1 first, so an Escape that does nothing leaves -1 as the result.
        dialog->setResult(-1);
        dialog->show();
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(dialog.get(), &escape);
        EXPECT_EQ(c.Escape, dialog->result());
        // The dialog stays open exactly when Escape has no button to give.
        EXPECT_EQ(c.Escape < 0, dialog->isVisible());
        // Shown again, since Escape may have closed it, then closed the way the title bar does.
        dialog->show();
        dialog->close();
        EXPECT_EQ(mrCancel, dialog->result()) << "closed by the title bar";
    }
}

// Ctrl+C copies the box as text in the form the platform's message boxes use,
// with the captions as they read; a part of the message the user selected is
// copied alone.
TEST_F(GLMsgDlgTest, CtrlCCopiesTheBoxAsText) {
    // Each rule line is 27 dashes. The expected text is rule, title, rule, message, rule, the
    // button captions without accelerator ampersands and three spaces apart, rule, and a final
    // line break.
    const QString rule(27, u'-');
    struct Case {
        const char* Name;
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
        int Selection; // characters of the message selected from its start; 0: none
        QString Expected;
    } const cases[] = {
        {"a question with three buttons", mtConfirmation, MsgDlgButtons({mbYes, mbNo, mbCancel}), 0,
         QStringList{rule, QStringLiteral("Confirm"), rule,
                     QStringLiteral("Delete the file?\nIt is gone then."), rule,
                     QStringLiteral("Ja   Nein   Abbrechen"), rule, QString()}
             .join(u'\n')},
        {"no title, a caption with a literal &", mtCustom, MsgDlgButtons({mbAbort, mbOK}), 0,
         QStringList{rule, QString(), rule, QStringLiteral("Delete the file?\nIt is gone then."),
                     rule, QStringLiteral("OK   Ab&bruch"), rule, QString()}
             .join(u'\n')},
        {"a selection", mtConfirmation, MsgDlgButtons({mbYes, mbNo}), 6, QStringLiteral("Delete")},
    };
    const QString german = LanguageDir() + QStringLiteral("/German.ini");
    // Appending to the fixture's file gives Abort a caption with a doubled ampersand, which the
    // copy must show as one literal &.
    WriteTestFile(german, ReadTestFile(german) + "&Abort=Ab&&bruch\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The clipboard is set to a known text first, so a copy that did nothing would fail the
        // comparison.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QString copied;
        const TModalAnswer answer([&](QDialog* dialog) {
            // Keys go to the active window, as the user's do.
            EXPECT_TRUE(WaitUntil([&] {
                QApplication::processEvents();
                return QApplication::activeWindow() == dialog;
            }));
            if (c.Selection > 0)
                dialog->findChild<QLabel*>(QStringLiteral("Message"))->setSelection(0, c.Selection);
            QTest::keyClick(dialog, Qt::Key_C, Qt::ControlModifier);
            copied = QApplication::clipboard()->text();
            // Closing through the title bar ends the modal call.
            dialog->close();
        });
        GLMessageDlg(QStringLiteral("Delete the file?\nIt is gone then."), c.Type, c.Buttons);
        EXPECT_EQ(c.Expected, copied);
    }
}

} // namespace
