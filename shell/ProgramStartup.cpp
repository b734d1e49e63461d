#include "ProgramStartup.h"

#include "DesktopEntry.h"
#include "EngineBridge.h"
#include "FileNameBytes.h"
#include "GLMsgDlg.h"
#include "GlobalLanguage.h"
#include "GraphicalSession.h"
#include "InstanceLock.h"
#include "InstancePeer.h"
#include "MainUnit.h"
#include "OpensslVerifyHelper.h"
#include "Process.h"
#include "TerminationSignal.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int RunKavro(int argc, char** argv) {
    // A session that ends while Kavro starts still ends it the orderly way, once
    // the window is there.
    CatchTerminationSignals();
    RestoreChildSignal();

    // The engine's start-up hook comes first. A failure does not stop the
    // program: the user is told once, and a download then fails with the reason.
    const bool engineLoaded = LoadEngine();

    // Update packages cannot be verified without the crypto library: the
    // program refuses to start, before the single-instance check.
    if (!LoadCryptoLibrary())
        RefuseToStartWithoutCryptoLibrary(argc, argv);

    // Only another running copy ends this one: a lock that cannot be made (its
    // folder made first by someone else, say) must not keep Kavro from starting.
    const QString lockName = QString::fromLatin1(InstanceLockName);
    const TInstanceLock lock = CreateInstanceLock(lockName);
    switch (lock) {
    case TInstanceLock::Taken:
        break;
    case TInstanceLock::HeldElsewhere:
        // The running copy comes to the front instead. One that does not answer
        // in time (it hangs, or it is ending) ends this one all the same.
        AskRunningCopyToActivate(InstanceSocketPath(lockName));
        return 0;
    case TInstanceLock::Unavailable:
        std::fprintf(stderr, "kavro: cannot lock %s, so more than one copy may run\n",
                     EncodeFileName(InstanceLockPath(lockName)).constData());
        break;
    }

    // Qt aborts when its platform plugin finds no window system; the user is
    // told why instead.
    if (!HasGraphicalSession(argc, argv)) {
        std::fprintf(
            stderr, "%s\n",
            GetLanguageString(QStringLiteral("NeedsGraphicalSession")).toUtf8().constData());
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kavro"));
    QApplication::setDesktopFileName(QString::fromLatin1(DesktopEntryId));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kavro.svg")));

    std::unique_ptr<TfrmMain> window = TForm::Create<TfrmMain>();
    window->show();
    TInstancePeer peer;
    peer.OnActivate = [&window] {
        BringWindowToFront(window.get());
    };
    // A request that comes while the window closes (the session ends, say)
    // must not bring it back and keep the program from ending.
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, [&peer] { peer.Close(); });
    if (lock == TInstanceLock::Taken && !peer.Listen(InstanceSocketPath(lockName))) {
        std::fprintf(stderr,
                     "kavro: cannot listen on %s, so a new start cannot bring this window up\n",
                     EncodeFileName(InstanceSocketPath(lockName)).constData());
    }
    if (!engineLoaded) {
        QTimer::singleShot(0, window.get(), [&window] {
            if (window->isVisible())
                GLMessageDlg(TranslateMessage(EngineLoadError()), mtError, MsgDlgButtons({mbOK}));
        });
    }
    // The session ending (or a kill) closes the window as the user would, so
    // the download is stopped and the settings are kept; nobody is asked.
    OnTerminationSignal(window.get(), [&window] {
        window->SetClosingOnSignal();
        QApplication::closeAllWindows();
    });

    QApplication::exec();
    // The window is gone: a new start must find the lock free, and its socket
    // path too, while this process still waits for its workers.
    peer.Close();
    ReleaseInstanceLock();
    // Windows are destroyed before the modules shut down; the update check,
    // which uses the crypto library, has ended with the window.
    window.reset();
    ReleaseCryptoLibrary();
    return 0;
}

void BringWindowToFront(QWidget* window) {
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != window) {
        modal->raise();
        modal->activateWindow();
    }
}

void RefuseToStartWithoutCryptoLibrary(int argc, char** argv) {
    {
        // A program that already has its application object (a test) keeps it.
        std::unique_ptr<QApplication> app;
        if (!QApplication::instance())
            app = std::make_unique<QApplication>(argc, argv);
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("error"),
                        QStringLiteral("Can't load a libeay32.dll"), QMessageBox::Ok);
        box.exec();
    }
    // At once: no window, no shut-down hooks.
    std::_Exit(0);
}
