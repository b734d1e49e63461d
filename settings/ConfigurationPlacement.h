#pragma once

#include <QRect>
#include <QString>

#include <functional>

class QObject;
class QWidget;
class TIniFile;

// Window placement and control states in Config.ini, in the section named by
// the window's class ("TfrmMain"). "Left" and "Top" are the position of the
// window's frame; "Width" and "Height" are the size inside the frame, because a
// Linux window manager adds its frame only after the program has set the size
// (stored outer sizes would grow the window by its frame at every start).
//
// On Wayland the compositor alone places windows, and a window never learns
// where it is: there placement neither moves the window nor stores a position,
// and the one an X11 session stored stays for the next X11 session. The size,
// the maximized state and the control states mean the same on both.

// The screen rectangles placement works with.
struct TScreenGeometry {
    QRect PrimaryScreen;   // the primary screen, task bars included
    QRect PrimaryWorkArea; // the primary screen less task bars and panels
    QRect VirtualScreen;   // the bounding rectangle of all screens
};
TScreenGeometry CurrentScreenGeometry();

// Restores the window's control states, then its position (and size, unless
// the window has a fixed size), then its maximized state. A stored size is at
// most the screens' size (a size of nothing or less keeps the current one); a
// stored rectangle that shows less than 50 x 50 pixels on the screens is
// recentred on the work area; without a stored position the window is centred
// on the primary screen. On Wayland a stored size is taken without a stored
// position, and the window is never moved.
void LoadPlacement(QWidget* window);
void LoadPlacement(QWidget* window, const TScreenGeometry& screens);
// As on the platform named `platformName` (QGuiApplication::platformName()).
void LoadPlacement(QWidget* window, const TScreenGeometry& screens, const QString& platformName);

// Stores the same items. A failed write is shown in an error box (or its
// translated reason handed to `tell`) and ends the save; what was written
// before stays. On Wayland "Left" and "Top" keep what the file holds.
void SavePlacement(QWidget* window);
void SavePlacement(QWidget* window, const std::function<void(const QString& reason)>& tell);
void SavePlacement(QWidget* window, const std::function<void(const QString& reason)>& tell,
                   const QString& platformName);

// Gives the window the outer size width x height (frame included where the
// frame is known), centred on the work area.
void CenterOnWorkArea(QWidget* window, int width, int height);
void CenterOnWorkArea(QWidget* window, int width, int height, const TScreenGeometry& screens);

// One control's state under its object name: the index of a combo box, the text
// of a line edit (never written in password mode) or labeled edit, the position
// of a scroll bar (whose valueChanged is then emitted), the checked state of a
// tool button. Other kinds are skipped. A missing key leaves the control as it is.
void LoadComponentState(const TIniFile& store, const QString& section, QObject* component);
void SaveComponentState(const TIniFile& store, const QString& section, QObject* component);
