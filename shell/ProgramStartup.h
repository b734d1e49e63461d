#pragma once

class QWidget;

// The fixed name of the lock that lets one copy of Kavro run per session.
inline constexpr char InstanceLockName[] = "{247610B8-DF72-4EF9-8D69-1E9F7789E3EA}";

// The process entry: loads the extraction engine, takes the single-instance
// lock (a second copy asks the running one to bring its window to the front
// and ends silently), shows the main window and runs the event loop until it
// closes. Returns the exit code: 0, or 1 when there is no display to show the
// window on (said on standard error in the user's language).
int RunKavro(int argc, char** argv);

// What a later start asks of the running copy: restores `window` when it is
// minimised (maximised or full screen again if it was), shows it, raises it
// and asks the window system to activate it; a modal dialog open over it comes
// up above it, since that is what waits for the user.
void BringWindowToFront(QWidget* window);

// Tells the user that the crypto library could not be loaded (caption "error",
// an OK button) and ends the process with exit code 0 at once.
[[noreturn]] void RefuseToStartWithoutCryptoLibrary(int argc, char** argv);
