#include "DesktopNotifier.h"
#include "KavroTest.h"
#include "PrivateBus.h"
#include "SyncWait.h"

#include <QCoreApplication>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;

const QString NotificationsName = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationsPath = QStringLiteral("/org/freedesktop/Notifications");

// Polls with the event loop running, up to a bound.
bool WaitForEvents(const std::function<bool()>& done) {
    // Events are processed before each check so that queued D-Bus replies and signals reach the
    // fakes and the notifier; without this the condition could never change.
    return WaitUntil([&] {
        QCoreApplication::processEvents();
        return done();
    });
}

// The desktop's notification service as the test plays it: records each call
// and gives out ids from 42 on; with `Answering` false it never answers.
class TFakeNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // One record per Notify call, with the fields in the order of the D-Bus method's arguments.
    struct TCall {
        QString App;
        uint Replaces = 0;
        QString Icon, Summary, Body;
        QStringList Actions;
        QVariantMap Hints;
        int Timeout = 0;
    };
    QList<TCall> Calls;
    // The tests rely on the first notification getting 42 and the next one 43.
    uint NextId = 42;
    bool Answering = true;

public Q_SLOTS:
    // Exported through ExportAllSlots, so this slot's name and signature are the D-Bus Notify
    // method. The call is recorded before anything else. With Answering false,
    // setDelayedReply(true) keeps the return value from being sent, so the caller's call stays
    // pending.
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout) {
        Calls.append({app, replaces, icon, summary, body, actions, hints, timeout});
        if (!Answering)
            setDelayedReply(true);
        return NextId++;
    }
};

// The file manager: records what it was asked to show; with `Failing` it
// answers with an error.
class TFakeFileManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QList<QStringList> Shown;
    bool Failing = false;

public Q_SLOTS:
    // The notifier is expected to pass an empty startup id. When Failing is set, sendErrorReply
    // sends a Failed error in place of the normal empty reply.
    void ShowItems(const QStringList& uris, const QString& startupId) {
        Shown.append(uris);
        EXPECT_EQ(QString(), startupId);
        if (Failing)
            sendErrorReply(QDBusError::Failed, QStringLiteral("cannot show"));
    }
};

// Stands for the desktop's handler of file addresses.
class TOpenedUrls : public QObject {
    Q_OBJECT

public:
    QList<QUrl> Urls;

public Q_SLOTS:
    // Installed in SetUp as the handler for file URLs, so QDesktopServices::openUrl on a file
    // address lands here instead of starting a program.
    void Open(const QUrl& url) { Urls.append(url); }
};

// A private bus; the services are registered on connections of their own,
// as if they were other programs.
class DesktopNotifierTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Bus.Address().isEmpty())
            << "dbus-daemon did not start: " << Bus.Errors().toStdString();
        ASSERT_TRUE(Kavro.isConnected());
        // The slot is found by its name "Open". TearDown removes the handler so that it does not
        // outlive this fixture's Opened object.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &Opened, "Open");
    }
    void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    // Registers `service` at `path` on a connection of its own.
    QDBusConnection Offer(QObject* service, const QString& name, const QString& path) {
        // A fresh connection gets its own unique bus name, so anything sent from it comes from the
        // service's owner and not from the notifier's connection.
        QDBusConnection connection = Bus.Connect();
        EXPECT_TRUE(connection.registerObject(path, service, QDBusConnection::ExportAllSlots));
        EXPECT_TRUE(connection.registerService(name));
        return connection;
    }
    QDBusConnection OfferNotifications() {
        return Offer(&Notifications, NotificationsName, NotificationsPath);
    }
    void OfferFileManager() {
        Offer(&FileManager, QStringLiteral("org.freedesktop.FileManager1"),
              QStringLiteral("/org/freedesktop/FileManager1"));
    }
    // Signals carry the notification service's path and interface, as the real service's would.
    static void Signal(QDBusConnection& from, const QString& name, const QVariantList& arguments) {
        QDBusMessage signal =
            QDBusMessage::createSignal(NotificationsPath, NotificationsName, name);
        signal.setArguments(arguments);
        EXPECT_TRUE(from.send(signal));
    }

    QTemporaryDir Folder;
    // A name that needs escaping in an address.
    const QString File = Folder.filePath(QStringLiteral("Caf\u00E9 clip.mp4"));
    // toEncoded percent-encodes the space and the UTF-8 bytes of the é, so FileUri is the exact
    // form the file manager should receive, not the plain path.
    const QString FileUri = QString::fromUtf8(QUrl::fromLocalFile(File).toEncoded());
    // Declaration order matters: Bus must be constructed before Kavro calls Bus.Connect(), and
    // Folder before File and FileUri use it.
    TPrivateBus Bus;
    QDBusConnection Kavro = Bus.Connect();
    TFakeNotifications Notifications;
    TFakeFileManager FileManager;
    TOpenedUrls Opened;
};

// The notification for a finished download of file: the two labels become the button texts paired
// with the keys "open" and "show", as the first test checks.
TNotification Finished(const QString& file) {
    return {QStringLiteral("Download finished"), QStringLiteral("Saved: ") + file, file,
            QStringLiteral("Open"), QStringLiteral("Show in folder")};
}

TEST_F(DesktopNotifierTest, ANotificationCarriesItsTextsButtonsAndDesktopEntry) {
    OfferNotifications();
    TDesktopNotifier notifier(Kavro);
    notifier.Notify(Finished(File));
    ASSERT_TRUE(WaitForEvents([&] { return !Notifications.Calls.isEmpty(); }));

    const TFakeNotifications::TCall& call = Notifications.Calls.first();
    EXPECT_EQ(QStringLiteral("Kavro"), call.App);
    EXPECT_EQ(0u, call.Replaces);
    EXPECT_EQ(QStringLiteral("kavro"), call.Icon);
    EXPECT_EQ(QStringLiteral("Download finished"), call.Summary);
    EXPECT_EQ(QStringLiteral("Saved: ") + File, call.Body);
    // Actions alternate key and label, as the notification protocol lays them out.
    EXPECT_EQ((QStringList{QStringLiteral("open"), QStringLiteral("Open"), QStringLiteral("show"),
                           QStringLiteral("Show in folder")}),
              call.Actions);
    // The installed entry's file name, which the desktop looks the hint up by.
    EXPECT_EQ(QStringLiteral("io.github.kavro.Kavro"),
              call.Hints.value(QStringLiteral("desktop-entry")).toString());
    EXPECT_EQ(QStringLiteral("transfer.complete"),
              call.Hints.value(QStringLiteral("category")).toString());
    EXPECT_EQ(-1, call.Timeout) << "the server's own expiry";
}

// The service tells every client of every button pressed: only those of the
// notifier's own notifications count, and only from the service itself.
TEST_F(DesktopNotifierTest, OnlyTheButtonsOfItsOwnNotificationsAreServed) {
    QDBusConnection service = OfferNotifications();
    OfferFileManager();
    TDesktopNotifier notifier(Kavro);
    notifier.Notify(Finished(File)); // gets id 42
    ASSERT_TRUE(WaitForEvents([&] { return Notifications.Calls.size() == 1; }));

    // Id 7 was never given to this notifier, so both of these are ignored.
    Signal(service, QStringLiteral("ActionInvoked"), {7u, QStringLiteral("open")});
    Signal(service, QStringLiteral("ActionInvoked"), {7u, QStringLiteral("show")});
    QDBusConnection impostor = Bus.Connect();
    // Right id but wrong sender: the impostor has its own unique name, so this "open" must be
    // ignored and Opened.Urls stays empty.
    Signal(impostor, QStringLiteral("ActionInvoked"), {42u, QStringLiteral("open")});
    Signal(service, QStringLiteral("ActionInvoked"), {42u, QStringLiteral("show")});
    // Only the "show" for 42 from the service counts, so Shown ends up holding exactly one list
    // with the encoded address.
    ASSERT_TRUE(WaitForEvents([&] { return !FileManager.Shown.isEmpty(); }));
    EXPECT_EQ(QList<QStringList>{{FileUri}}, FileManager.Shown);
    EXPECT_EQ(QList<QUrl>(), Opened.Urls) << "other ids and other senders are ignored";

    Signal(service, QStringLiteral("ActionInvoked"), {42u, QStringLiteral("open")});
    ASSERT_TRUE(WaitForEvents([&] { return !Opened.Urls.isEmpty(); }));
    EXPECT_EQ(QList<QUrl>{QUrl::fromLocalFile(File)}, Opened.Urls);

    // Once closed, its id is forgotten; a newer notification still works.
    Signal(service, QStringLiteral("NotificationClosed"), {42u, 2u});
    // Had id 42 still been remembered, this would be served and Shown would reach size 2 holding
    // File twice, failing the check on Shown.last() below.
    Signal(service, QStringLiteral("ActionInvoked"), {42u, QStringLiteral("show")});
    const QString next = Folder.filePath(QStringLiteral("next.mp4"));
    notifier.Notify(Finished(next)); // gets id 43
    ASSERT_TRUE(WaitForEvents([&] { return Notifications.Calls.size() == 2; }));
    Signal(service, QStringLiteral("ActionInvoked"), {43u, QStringLiteral("show")});
    ASSERT_TRUE(WaitForEvents([&] { return FileManager.Shown.size() == 2; }));
    EXPECT_EQ(QStringList{QString::fromUtf8(QUrl::fromLocalFile(next).toEncoded())},
              FileManager.Shown.last());
    // The earlier "open" is still the only one; nothing since asked to open the file.
    EXPECT_EQ(1, Opened.Urls.size());
}

// A desktop without these services: nothing waits for them, and Show in
// folder opens the file's folder instead.
TEST_F(DesktopNotifierTest, WithoutTheServicesNothingWaitsAndTheFolderOpensInstead) {
    // Every case expects the same outcome: the folder opened through the URL handler within a
    // second.
    struct Case {
        const char* Name;
        bool Bus;                 // false: no bus at all
        bool SilentNotifications; // a notification service that never answers
        bool FailingFileManager;
    } const cases[] = {
        {"a bus without the services", true, false, false},
        {"a notification service that never answers", true, true, false},
        {"a file manager that answers with an error", true, false, true},
        {"no bus at all", false, false, false},
    };
    // Each case gets a fresh private bus and cleared records, so one case's services and results
    // cannot leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Opened.Urls.clear();
        FileManager.Shown.clear();
        TPrivateBus bus;
        // Without a bus, the connection goes to a socket path in the temporary folder where
        // nothing listens. It is named "no-bus" so that it can be dropped by name at the end of
        // the case.
        QDBusConnection connection =
            c.Bus ? bus.Connect()
                  : QDBusConnection::connectToBus(QStringLiteral("unix:path=") +
                                                      Folder.filePath(QStringLiteral("nobus")),
                                                  QStringLiteral("no-bus"));
        if (c.SilentNotifications) {
            Notifications.Answering = false;
            QDBusConnection service = bus.Connect();
            service.registerObject(NotificationsPath, &Notifications,
                                   QDBusConnection::ExportAllSlots);
            service.registerService(NotificationsName);
        }
        if (c.FailingFileManager) {
            FileManager.Failing = true;
            QDBusConnection service = bus.Connect();
            service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &FileManager,
                                   QDBusConnection::ExportAllSlots);
            service.registerService(QStringLiteral("org.freedesktop.FileManager1"));
        }

        // The notifier is destroyed inside the timed block, so waiting in its destructor would
        // also count against the one-second limit.
        const auto start = std::chrono::steady_clock::now();
        {
            TDesktopNotifier notifier(connection);
            notifier.Notify(Finished(File));
            ShowInFolder(File, connection);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        ASSERT_TRUE(WaitForEvents([&] { return !Opened.Urls.isEmpty(); }));
        EXPECT_EQ(QList<QUrl>{QUrl::fromLocalFile(Folder.path())}, Opened.Urls);
        // The file manager records a request only when one is registered, and only the failing
        // case registers one, so only it shows the file's address.
        EXPECT_EQ(c.FailingFileManager ? QList<QStringList>{{FileUri}} : QList<QStringList>(),
                  FileManager.Shown)
            << "the file manager was asked first";
        if (!c.Bus)
            QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
        // The fakes are fixture members shared by all cases, so their switches are reset for the
        // next case.
        Notifications.Answering = true;
        FileManager.Failing = false;
    }
}

} // namespace

#include "DesktopNotifierTest.moc"
