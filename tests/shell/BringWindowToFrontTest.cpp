#include "InstancePeer.h"
#include "KavroTest.h"
#include "LaterStart.h"
#include "ProgramStartup.h"
#include "SyncWait.h"

#include <QApplication>
#include <QDialog>
#include <QTemporaryDir>
#include <QWidget>

#include <functional>

namespace {

bool WaitForEvents(const std::function<bool()>& done) {
    return WaitUntil([&] {
        QApplication::processEvents();
        return done();
    });
}

// The running copy's window, listening as the program does, and a later start
// that asks for it through a real local socket. The user left the window in
// some state and works in another program's window (here one of this process).
TEST(BringWindowToFrontTest, ALaterStartBringsTheWindowBackAsTheUserLeftIt) {
    struct Case {
        const char* Name;
        std::function<void(QWidget&)> Leave;
        Qt::WindowStates Expected; // minimised, maximised and full screen only
    } const cases[] = {
        {"minimised", [](QWidget& w) { w.showMinimized(); }, Qt::WindowNoState},
        {"minimised while maximised",
         [](QWidget& w) {
             w.showMaximized();
             w.showMinimized();
         },
         Qt::WindowMaximized},
        {"hidden", [](QWidget& w) { w.hide(); }, Qt::WindowNoState},
        {"behind another window", [](QWidget&) {}, Qt::WindowNoState},
    };
    const Qt::WindowStates kept = Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir folder;
        QWidget window;
        window.resize(300, 200);
        window.show();
        QWidget elsewhere;
        elsewhere.show();
        elsewhere.activateWindow();
        ASSERT_TRUE(WaitForEvents([&] { return QApplication::activeWindow() == &elsewhere; }));
        c.Leave(window);
        QApplication::processEvents();

        TInstancePeer peer;
        peer.OnActivate = [&window] {
            BringWindowToFront(&window);
        };
        ASSERT_TRUE(peer.Listen(folder.filePath(QStringLiteral("kavro.socket"))));
        ASSERT_TRUE(AskAsALaterStart(folder.filePath(QStringLiteral("kavro.socket"))).Answered);

        EXPECT_TRUE(WaitForEvents([&] { return QApplication::activeWindow() == &window; }));
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isMinimized());
        EXPECT_EQ(c.Expected, window.windowState() & kept);
    }
}

// A message waits over the window: it is what comes up for the user.
TEST(BringWindowToFrontTest, AModalDialogOverTheWindowComesUpWithIt) {
    QWidget window;
    window.show();
    QDialog dialog(&window);
    dialog.setModal(true);
    dialog.show();
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(WaitForEvents([&] { return QApplication::activeWindow() == &elsewhere; }));
    window.showMinimized();
    QApplication::processEvents();

    BringWindowToFront(&window);
    EXPECT_TRUE(WaitForEvents([&] { return QApplication::activeWindow() == &dialog; }));
    EXPECT_FALSE(window.isMinimized());
}

} // namespace
