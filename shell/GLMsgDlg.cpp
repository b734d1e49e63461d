/*
 * Builds and runs modal message boxes from a set of buttons and a dialog kind, with a Windows-like
 * result number for each button. CreateMessageDialog gives the bare dialog with the builder's
 * captions; GLMessageDlgCaption sounds a beep through the replaceable beep handler, sets the
 * title, swaps each caption for its language-file text and runs the dialog; GLMessageDlg also
 * takes the title from the dialog kind. Enter goes to a preferred default button, while Escape and
 * the title bar's close button give a cancel result. Ctrl+C copies the selected text, or else the
 * whole box as plain text.
 */
#include "GLMsgDlg.h"

#include "GlobalLanguage.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

#include <array>

namespace {

// Entry i describes the button whose bit in TMsgDlgButtons is 1 << i, so this order must follow
// TMsgDlgBtn.
struct TButtonKind {
    const char* Name;
    const char* Caption; // the builder's own, before the language file's
    int Result;
};
// The Result is what exec() returns when that button is clicked; Help's result is 0.
constexpr std::array<TButtonKind, 12> ButtonKinds{{
    {"Yes", "&Yes", 6},
    {"No", "&No", 7},
    {"OK", "OK", 1},
    {"Cancel", "Cancel", 2},
    {"Abort", "&Abort", 3},
    {"Retry", "&Retry", 4},
    {"Ignore", "&Ignore", 5},
    {"All", "&All", 12},
    {"NoToAll", "N&o to All", 13},
    {"YesToAll", "Yes to &All", 14},
    {"Help", "&Help", 0},
    {"Close", "&Close", 8},
}};

// Indexed by TMsgDlgType, so this order must follow that type.
struct TDialogKind {
    const char* TitleKey; // nullptr: no title
    uint32_t Sound;
    QStyle::StandardPixmap Icon;
};
// The last kind has no title and no icon: with SP_CustomBase the icon label stays empty.
constexpr TDialogKind DialogKinds[] = {
    {"Warning", 0x30, QStyle::SP_MessageBoxWarning},
    {"Error", 0x10, QStyle::SP_MessageBoxCritical},
    {"Information", 0x40, QStyle::SP_MessageBoxInformation},
    {"Confirm", 0x20, QStyle::SP_MessageBoxQuestion},
    {nullptr, 0xFFFFFFFF, QStyle::SP_CustomBase},
};

// A function-local static, so the default handler exists before any caller sets its own; the
// default ignores the type it is given.
TMessageBeepHandler& BeepHandler() {
    static TMessageBeepHandler handler = [](uint32_t) {
        QApplication::beep();
    };
    return handler;
}

// Tests the button's bit: mbYes|mbNo holds mbNo when bit mbNo is set.
bool Holds(TMsgDlgButtons buttons, TMsgDlgBtn button) {
    return (buttons & (1u << button)) != 0;
}

// The first kind of `order` that the set holds, or -1.
int FirstHeld(TMsgDlgButtons buttons, std::initializer_list<TMsgDlgBtn> order) {
    for (const TMsgDlgBtn button : order) {
        if (Holds(buttons, button))
            return button;
    }
    return -1;
}

// A caption as it reads: "&Yes" is "Yes", "&&" is "&".
QString WithoutAccelerators(const QString& caption) {
    QString text;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        // A "&" skips to the next character and copies that one: "N&o to All" reads "No to All",
        // and a "&" that ends the caption is dropped.
        if (caption[i] == u'&' && ++i == caption.size())
            break;
        text += caption[i];
    }
    return text;
}

class TMessageDialog : public QDialog {
public:
    // The parent is the active window at the moment of creation; with none active, the dialog
    // stands alone.
    TMessageDialog(const QString& msg, TMsgDlgType type, TMsgDlgButtons buttons)
        : QDialog(QApplication::activeWindow()) {
        setModal(true);
        auto* icon = new QLabel(this);
        icon->setObjectName(QStringLiteral("Image"));
        const TDialogKind& kind = DialogKinds[type];
        if (kind.Icon != QStyle::SP_CustomBase) {
            icon->setPixmap(style()->standardIcon(kind.Icon).pixmap(32, 32));
            icon->setProperty("StandardIcon", static_cast<int>(kind.Icon));
        }
        auto* message = new QLabel(msg, this);
        message->setObjectName(QStringLiteral("Message"));
        message->setWordWrap(true);
        // Wide enough that a sentence or two reads as lines, not as a column.
        message->setMinimumWidth(320);
        message->setMaximumWidth(560);
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);

        auto* row = new QHBoxLayout;
        row->addStretch();
        // Buttons are added in table order, not in the order the caller named them.
        for (size_t i = 0; i < ButtonKinds.size(); ++i) {
            if (!Holds(buttons, static_cast<TMsgDlgBtn>(i)))
                continue;
            const TButtonKind& button = ButtonKinds[i];
            auto* push = new QPushButton(QString::fromLatin1(button.Caption), this);
            push->setObjectName(QString::fromLatin1(button.Name));
            // Only the default button answers Enter, as in the platform's dialogs.
            push->setAutoDefault(false);
            const int result = button.Result;
            connect(push, &QPushButton::clicked, this, [this, result] {
                // A button whose result equals mrNone leaves the dialog open when clicked.
                if (result != mrNone)
                    done(result);
            });
            row->addWidget(push);
        }
        row->addStretch();

        auto* body = new QHBoxLayout;
        body->addWidget(icon, 0, Qt::AlignTop);
        body->addWidget(message, 1);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(body);
        layout->addLayout(row);

        // For Yes|No|Cancel the default is Yes; for Abort|Ignore there is none, and Enter presses
        // no button.
        const int defaultButton = FirstHeld(buttons, {mbOK, mbYes, mbRetry});
        if (defaultButton >= 0) {
            auto* push =
                findChild<QPushButton*>(QString::fromLatin1(ButtonKinds[defaultButton].Name));
            push->setDefault(true);
            push->setFocus();
        }
        // For Yes|No the cancel result is No's 7; OK alone makes Escape give 1.
        const int cancelButton = FirstHeld(buttons, {mbCancel, mbNo, mbOK});
        FCancelResult = cancelButton >= 0 ? ButtonKinds[cancelButton].Result : -1;

        // Ctrl+C copies the whole box, as the platform's message boxes do, so a
        // user can paste an error into a report; a part of the message that the
        // user selected is copied alone, as from any text.
        auto* copy = new QShortcut(QKeySequence::Copy, this);
        connect(copy, &QShortcut::activated, this, [this, message] {
            QApplication::clipboard()->setText(
                message->hasSelectedText() ? message->selectedText() : AsText(message->text()));
        });
    }

    // Escape presses the cancel button; without one it does nothing.
    void reject() override {
        // With FCancelResult at -1 the dialog stays open on Escape.
        if (FCancelResult >= 0)
            done(FCancelResult);
    }

protected:
    // Closed by the title bar.
    void closeEvent(QCloseEvent* event) override {
        // The title bar gives mrCancel even when the box has no Cancel button.
        event->accept();
        setResult(mrCancel);
        QDialog::done(mrCancel);
    }

private:
    // The title, the message and the captions as they read at the moment,
    // between rules, each on its own line.
    QString AsText(const QString& message) const {
        // The rule is 27 hyphens; the final empty entry makes the text end in a line break.
        const QString rule(27, u'-');
        QStringList captions;
        for (const QPushButton* button : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
            captions.append(WithoutAccelerators(button->text()));
        return QStringList{rule,    windowTitle(), rule,
                           message, rule,          captions.join(QStringLiteral("   ")),
                           rule,    QString()}
            .join(u'\n');
    }

    // The result Escape gives, or -1 when Escape is ignored.
    int FCancelResult = -1;
};

} // namespace

// The captions are the builder's own and the title is empty; no beep is sounded.
std::unique_ptr<QDialog> CreateMessageDialog(const QString& Msg, TMsgDlgType DlgType,
                                             TMsgDlgButtons Buttons) {
    return std::make_unique<TMessageDialog>(Msg, DlgType, Buttons);
}

int GLMessageDlgCaption(const QString& Caption, const QString& Msg, TMsgDlgType DlgType,
                        TMsgDlgButtons Buttons) {
    // The beep comes before the dialog is built, so it sounds even while the box is being
    // prepared.
    MessageBeep(DialogKinds[DlgType].Sound);
    const std::unique_ptr<QDialog> dialog = CreateMessageDialog(Msg, DlgType, Buttons);
    dialog->setWindowTitle(Caption);
    for (const TButtonKind& kind : ButtonKinds) {
        const QString name = QString::fromLatin1(kind.Name);
        // The key is the button's name with a leading "&", so "Yes" looks up "&Yes"; without a
        // translation the caption becomes that key, so OK reads "&OK", shown as "OK".
        if (auto* button = dialog->findChild<QPushButton*>(name))
            button->setText(GetLanguageString(u'&' + name));
    }
    // The result is the clicked button's Result, FCancelResult for Escape, or mrCancel for the
    // title bar.
    return dialog->exec();
}

int GLMessageDlg(const QString& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons) {
    // The last dialog kind has no title key, and its box gets an empty title.
    const char* titleKey = DialogKinds[DlgType].TitleKey;
    const QString title = titleKey ? GetLanguageString(QString::fromLatin1(titleKey)) : QString();
    return GLMessageDlgCaption(title, Msg, DlgType, Buttons);
}

// An empty handler turns MessageBeep off entirely.
void SetMessageBeepHandler(TMessageBeepHandler handler) {
    BeepHandler() = std::move(handler);
}

void MessageBeep(uint32_t type) {
    // The handler is tested first, because calling an empty std::function throws.
    if (BeepHandler())
        BeepHandler()(type);
}
