#pragma once

#include "TestFiles.h"

#include <QDBusConnection>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include <sys/prctl.h>

// A D-Bus daemon of the test's own on a socket in a temporary folder, never
// the user's session bus. It starts no service on demand: only what a test
// registers on it is there. Address() is empty when the daemon did not start.
class TPrivateBus {
public:
    TPrivateBus() {
        const QString config = Folder.filePath(QStringLiteral("bus.conf"));
        WriteTestFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                              "Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig>\n"
                              "  <type>session</type>\n"
                              "  <listen>unix:path=" +
                                  QFile::encodeName(Folder.filePath(QStringLiteral("bus"))) +
                                  "</listen>\n"
                                  "  <auth>EXTERNAL</auth>\n"
                                  "  <policy context=\"default\">\n"
                                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                  "    <allow eavesdrop=\"true\"/>\n"
                                  "    <allow own=\"*\"/>\n"
                                  "  </policy>\n"
                                  "</busconfig>\n");
        // Ends with the test, also when the test crashes.
        Daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        Daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                      QStringLiteral("--print-address=1")});
        // The address is printed once the daemon listens.
        while (!Daemon.canReadLine() && Daemon.waitForReadyRead(10000)) {
        }
        FAddress = QString::fromUtf8(Daemon.readLine().trimmed());
    }
    ~TPrivateBus() {
        for (const QString& name : FConnections)
            QDBusConnection::disconnectFromBus(name);
        Daemon.terminate();
        if (!Daemon.waitForFinished(10000))
            Daemon.kill();
        Daemon.waitForFinished();
    }
    TPrivateBus(const TPrivateBus&) = delete;
    TPrivateBus& operator=(const TPrivateBus&) = delete;

    QString Address() const { return FAddress; }
    // What the daemon said on standard error (it warns of limits it cannot raise).
    QByteArray Errors() { return Daemon.readAllStandardError(); }

    // A new connection of its own (a program of its own, to the daemon),
    // closed with the bus.
    QDBusConnection Connect() {
        static int count = 0;
        const QString name = QStringLiteral("private-bus-%1").arg(++count);
        FConnections.append(name);
        return QDBusConnection::connectToBus(FAddress, name);
    }

private:
    QTemporaryDir Folder;
    QProcess Daemon;
    QString FAddress;
    QStringList FConnections;
};
