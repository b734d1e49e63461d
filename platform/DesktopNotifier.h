#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

// The desktop's own services over D-Bus. Every call is asynchronous: a desktop
// without the service (or without a session bus) costs nothing and blocks
// nothing. The interface is never tested for validity first, since the bus may
// start the service on demand.

// Shows `file` selected in the user's file manager: calls
// org.freedesktop.FileManager1.ShowItems([the file's URI], "") on the session
// bus (or on `bus`) and returns at once. When that call fails (no such service,
// an error answer, no bus) the folder holding the file is opened with
// QDesktopServices::openUrl instead, from the event loop. A relative path is
// taken from the current folder.
void ShowInFolder(const QString& file);
void ShowInFolder(const QString& file, const QDBusConnection& bus);

// One finished download to tell the user of.
struct TNotification {
    QString Title;     // e.g. GetLanguageString("DownloadFinished")
    QString Body;      // e.g. "Saved: <file>"
    QString File;      // what the actions open and show
    QString OpenLabel; // caption of the "open" action, e.g. GetLanguageString("NotifyOpen")
    QString ShowLabel; // caption of the "show" action, e.g. GetLanguageString("ShowInFolder")
};

// Sends desktop notifications and answers their buttons. Notify() calls
// org.freedesktop.Notifications.Notify without waiting, with app name "Kavro",
// app icon "kavro", the title as summary, the body, the actions
// ["open", OpenLabel, "show", ShowLabel], the hints {"desktop-entry": DesktopEntryId,
// "category": "transfer.complete"} and the server's own expiry. It remembers
// the ids the server gives back; an ActionInvoked signal of the notification
// service for one of them runs the action: "open" opens the file
// (QDesktopServices::openUrl), "show" calls ShowInFolder(file). Signals for
// other ids (other programs' notifications) or from any other sender are
// ignored; an id is forgotten when its notification closes. Lives on the UI
// thread; the window owns one for its life, since a notification's buttons
// work only while their notifier exists.
class TDesktopNotifier : public QObject {
    Q_OBJECT

public:
    // On the session bus.
    explicit TDesktopNotifier(QObject* parent = nullptr);
    explicit TDesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr);

    void Notify(const TNotification& notification);

private Q_SLOTS:
    void ActionInvoked(uint id, const QString& action);
    void NotificationClosed(uint id, uint reason);

private:
    QDBusConnection FBus;
    QHash<uint, QString> FFiles; // the file of each notification sent and not closed
};

// Hooks for widget tests: while set, Notify() hands the notification to the
// sender and ShowInFolder() hands the file to the handler, and nothing goes to
// D-Bus. Set them back to nullptr afterwards.
using TNotificationSender = std::function<void(const TNotification& notification)>;
void SetNotificationSender(TNotificationSender sender);
using TShowInFolderHandler = std::function<void(const QString& file)>;
void SetShowInFolderHandler(TShowInFolderHandler handler);
