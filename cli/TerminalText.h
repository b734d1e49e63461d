#pragma once

#include <QString>

// Text from outside the program (a page's title, a path, an error message that
// holds either) may carry control characters that a terminal would obey: an
// escape sequence in a title could retitle the window, move the cursor or
// rewrite what was shown. These come out as the four characters \xNN instead:
// C0, DEL and C1 (U+0080..U+009F). Everything else stays, the lone surrogates
// of DecodeFileName included, so a folder's own bytes are still printed.
QString VisibleControls(const QString& text);
