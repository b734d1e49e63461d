/*
 * Sends desktop notifications and shows files in the file manager over the session D-Bus, never
 * waiting for an answer. Notify() sends the notification and, once the server replies with an id,
 * records that id with its file in FFiles. The ActionInvoked and NotificationClosed signals look
 * that id up or drop it, so a button press reaches the file only while its notification is open.
 * ShowInFolder() asks the file manager first and opens the plain folder when that call errors or
 * no bus is connected. Test hooks held in function-local statics replace both D-Bus paths while
 * they are set.
 */
#include "DesktopNotifier.h"

#include "DesktopEntry.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

namespace {

const QString NotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString FileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString FileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");

// A file manager started on demand may take a while; past this the folder opens instead.
constexpr int ShowItemsTimeout = 10000;

// An empty std::function means no hook is set. Being a function-local static, it exists on first
// use whatever the order of static initialisation.
TNotificationSender& Sender() {
    static TNotificationSender sender;
    return sender;
}

TShowInFolderHandler& ShowHandler() {
    static TShowInFolderHandler handler;
    return handler;
}

} // namespace

void ShowInFolder(const QString& file) {
    ShowInFolder(file, QDBusConnection::sessionBus());
}

void ShowInFolder(const QString& file, const QDBusConnection& bus) {
    if (ShowHandler()) {
        ShowHandler()(file);
        return;
    }
    const QFileInfo info(file);
    const QUrl url = QUrl::fromLocalFile(info.absoluteFilePath());
    const QUrl folder = QUrl::fromLocalFile(info.absolutePath());
    const auto openFolder = [folder] {
        QDesktopServices::openUrl(folder);
    };
    // Without a bus the call would fail before it is sent, and its watcher
    // would never tell.
    if (!bus.isConnected()) {
        // Queued with zero delay, so even without a bus the folder opens from the event loop, the
        // same as after a failed call, and never inside the caller.
        QTimer::singleShot(0, QCoreApplication::instance(), openFolder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        FileManagerService, FileManagerPath, FileManagerService, QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id; the empty string passes none.
    call << QStringList{QString::fromUtf8(url.toEncoded())} << QString();
    // Parented to the application so that a call still open at exit is not leaked.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, ShowItemsTimeout),
                                                QCoreApplication::instance());
    // The watcher is also the context object, so the lambda goes away with it. An error reply, a
    // missing service or the 10 s timeout all lead to opening the folder.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, openFolder] {
        if (watcher->isError())
            openFolder();
        watcher->deleteLater();
    });
}

TDesktopNotifier::TDesktopNotifier(QObject* parent)
    : TDesktopNotifier(QDBusConnection::sessionBus(), parent) {}

TDesktopNotifier::TDesktopNotifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), FBus(bus) {
    // Bound to the service's name: only its owner's signals arrive, so no
    // other program can press our buttons. Without a bus these fail quietly.
    FBus.connect(NotificationsService, NotificationsPath, NotificationsService,
                 QStringLiteral("ActionInvoked"), this, SLOT(ActionInvoked(uint, QString)));
    FBus.connect(NotificationsService, NotificationsPath, NotificationsService,
                 QStringLiteral("NotificationClosed"), this, SLOT(NotificationClosed(uint, uint)));
}

void TDesktopNotifier::Notify(const TNotification& notification) {
    if (Sender()) {
        Sender()(notification);
        return;
    }
    if (!FBus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        NotificationsService, NotificationsPath, NotificationsService, QStringLiteral("Notify"));
    // Arguments in the order Notify expects: app name; replaces id 0, asking for a new
    // notification; icon; summary; body; actions as key/label pairs; hints; and expiry -1, which
    // leaves the timeout to the server.
    call << QStringLiteral("Kavro") << uint(0) << QStringLiteral("kavro") << notification.Title
         << notification.Body
         << QStringList{QStringLiteral("open"), notification.OpenLabel, QStringLiteral("show"),
                        notification.ShowLabel}
         << QVariantMap{{QStringLiteral("desktop-entry"), QString::fromLatin1(DesktopEntryId)},
                        {QStringLiteral("category"), QStringLiteral("transfer.complete")}}
         << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    // Copied so the lambda holds its own value, because the caller's notification may be gone
    // before the reply arrives.
    const QString file = notification.File;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, file] {
        // An error reply is not valid, so no id is recorded and that notification's buttons do
        // nothing.
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isValid())
            FFiles.insert(reply.value(), file);
        watcher->deleteLater();
    });
}

// Ids not in FFiles belong to other programs or to notifications already closed. A hit is kept
// rather than removed, so the buttons keep working until NotificationClosed arrives.
void TDesktopNotifier::ActionInvoked(uint id, const QString& action) {
    const auto found = FFiles.constFind(id);
    if (found == FFiles.constEnd())
        return;
    if (action == QStringLiteral("open"))
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(*found).absoluteFilePath()));
    else if (action == QStringLiteral("show"))
        ShowInFolder(*found, FBus);
}

// Any close reason forgets the id.
void TDesktopNotifier::NotificationClosed(uint id, uint) {
    FFiles.remove(id);
}

void SetNotificationSender(TNotificationSender sender) {
    Sender() = std::move(sender);
}

void SetShowInFolderHandler(TShowInFolderHandler handler) {
    ShowHandler() = std::move(handler);
}
