#pragma once

// Whether Qt's platform plugin will find a window system to connect to, asked
// before QApplication exists, since Qt aborts when it finds none. The plugins
// are those QGuiApplication would try: "-platform" in argv, else
// QT_QPA_PLATFORM (a list "a;b", options after ':'), else X11 or Wayland.
//  - xcb needs an X display ("-display" in argv, else DISPLAY) whose socket
//    takes a connection: /tmp/.X11-unix/X<n> (abstract or in the file system)
//    for a local one, port 6000+n for "host:n";
//  - wayland needs WAYLAND_SOCKET, or a compositor's socket at WAYLAND_DISPLAY
//    (default "wayland-0" when wayland is asked for by name), taken from
//    $XDG_RUNTIME_DIR unless it is a full path;
//  - any other plugin (offscreen, minimal, eglfs, vnc, ...) counts as a display.
// Without a platform named, a reachable X display or WAYLAND_DISPLAY will do.
// A display that takes the connection but refuses the client (no authorisation)
// still counts: Qt then reports it itself. Waits at most about two seconds for
// a remote X display.
bool HasGraphicalSession(int argc, char** argv);
