/*
 * Copies the text one UTF-16 unit at a time, writing each C0, DEL or C1 unit as a backslash, x and
 * two lowercase hex digits, so ESC (0x1B) becomes \x1b.
 */
#include "TerminalText.h"

namespace {

bool IsControl(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

} // namespace

QString VisibleControls(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (IsControl(c.unicode()))
            shown += QStringLiteral("\\x%1").arg(uint(c.unicode()), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}
