/*
 * Decides whether a graphical display can be reached by reading Qt's platform choice and the
 * display names, first from argv and then from the environment, and then probing the display
 * server's sockets. HasGraphicalSession resolves -platform/QT_QPA_PLATFORM, -display/DISPLAY and
 * WAYLAND_DISPLAY. With no platform chosen it tries X, then Wayland; otherwise it walks the
 * platform list in order. Every probe ends in ConnectsTo, which opens a non-blocking socket, tries
 * to connect and closes it again.
 */
#include "GraphicalSession.h"

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The value after `option` in argv, as Qt reads it (also with "--"); null when absent.
QByteArray OptionValue(int argc, char** argv, const char* option) {
    // A null result means the option was absent, which callers tell apart from an empty value with
    // isNull(). The loop stops one short of argc because an option needs a following value;
    // "--platform" loses one dash and then matches "-platform".
    QByteArray value;
    for (int i = 1; i + 1 < argc; ++i) {
        const char* argument = argv[i];
        if (!argument || argument[0] != '-')
            continue;
        if (argument[1] == '-')
            ++argument;
        if (std::strcmp(argument, option) == 0)
            value = argv[++i]; // the last one wins, as in Qt
    }
    return value;
}

bool ConnectsTo(const sockaddr* address, socklen_t length, Clock::time_point deadline) {
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // The server counts as listening on immediate success, on EAGAIN for a Unix socket, or on
    // EINPROGRESS that completes before the deadline. The descriptor is closed in every case.
    bool connected = connect(fd, address, length) == 0;
    // A local server whose backlog is full is there all the same.
    if (!connected && errno == EAGAIN && address->sa_family == AF_UNIX)
        connected = true;
    if (!connected && errno == EINPROGRESS) {
        pollfd ready{fd, POLLOUT, 0};
        // Rounded up, so a fraction of a millisecond left still polls for 1 ms. A deadline already
        // passed gives left <= 0, so the connect fails without polling; local probes pass now() as
        // their deadline.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int error = 0;
        socklen_t size = sizeof(error);
        // POLLOUT only says the attempt finished; SO_ERROR tells whether it succeeded.
        connected = left > 0 && poll(&ready, 1, static_cast<int>(left)) == 1 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    close(fd);
    return connected;
}

// `abstract`: in Linux's abstract name space, where the X server listens first.
bool LocalSocketListens(const QByteArray& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name begins with a NUL byte, which the zeroed address already holds. The length
    // covers the name alone, and the size check keeps a terminator free for ordinary paths.
    const qsizetype offset = abstract ? 1 : 0;
    if (path.isEmpty() || offset + path.size() >= qsizetype(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path + offset, path.constData(), static_cast<size_t>(path.size()));
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    return ConnectsTo(reinterpret_cast<const sockaddr*>(&address), length, Clock::now());
}

bool TcpListens(const QByteArray& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return false;
    // A single two-second deadline is shared by every address the host resolves to.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    bool listens = false;
    for (const addrinfo* entry = found; entry && !listens; entry = entry->ai_next)
        listens = ConnectsTo(entry->ai_addr, entry->ai_addrlen, deadline);
    freeaddrinfo(found);
    return listens;
}

// An X display name: "[protocol/][host]:number[.screen]".
bool XDisplayReachable(const QByteArray& name) {
    // A slash counts only before the last colon. For example, "tcp/host:1.0" gives protocol "tcp",
    // host "host" and display "1"; the screen part is dropped.
    QByteArray protocol, rest = name;
    const qsizetype slash = rest.indexOf('/');
    const qsizetype colon = rest.lastIndexOf(':');
    if (slash >= 0 && slash < colon) {
        protocol = rest.left(slash);
        rest = rest.mid(slash + 1);
    }
    const qsizetype separator = rest.lastIndexOf(':');
    if (separator < 0)
        return false;
    const QByteArray host = rest.left(separator);
    const QByteArray display = rest.mid(separator + 1).split('.').first();
    bool isNumber = false;
    const int number = display.toInt(&isNumber);
    if (!isNumber || number < 0 || number > 59535)
        return false;
    if ((host.isEmpty() || host == "unix") && (protocol.isEmpty() || protocol == "unix")) {
        const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
        // ":0" tries the abstract name "/tmp/.X11-unix/X0" first, then the file with that path.
        return LocalSocketListens(path, true) || LocalSocketListens(path, false);
    }
    // An X server listens on TCP port 6000 plus the display number, so "localhost:1" probes port
    // 6001.
    return TcpListens(host.isEmpty() || host == "unix" ? QByteArray("localhost") : host,
                      6000 + number);
}

// `name`: the socket's name in the runtime folder, or a full path.
bool WaylandReachable(QByteArray name) {
    // WAYLAND_SOCKET names a connection already open, so there is nothing to probe.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_SOCKET"))
        return true;
    if (!name.startsWith('/')) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (!runtime.startsWith('/'))
            return false;
        name = runtime + '/' + name;
    }
    return LocalSocketListens(name, false);
}

} // namespace

bool HasGraphicalSession(int argc, char** argv) {
    QByteArray platforms = OptionValue(argc, argv, "-platform");
    if (platforms.isNull())
        platforms = qgetenv("QT_QPA_PLATFORM");
    QByteArray xDisplay = OptionValue(argc, argv, "-display");
    if (xDisplay.isNull())
        xDisplay = qgetenv("DISPLAY");
    const QByteArray waylandDisplay = qgetenv("WAYLAND_DISPLAY");

    // Wayland is probed only when WAYLAND_DISPLAY or WAYLAND_SOCKET is set.
    if (platforms.trimmed().isEmpty()) {
        return (!xDisplay.isEmpty() && XDisplayReachable(xDisplay)) ||
               ((!waylandDisplay.isEmpty() || !qEnvironmentVariableIsEmpty("WAYLAND_SOCKET")) &&
                WaylandReachable(waylandDisplay));
    }
    // Entries such as "wayland;xcb" are tried in order, and text after ':' holds plugin options. A
    // Wayland plugin falls back to the socket "wayland-0". Any other non-empty plugin counts as
    // reachable without a probe.
    for (const QByteArray& entry : platforms.split(';')) {
        const qsizetype options = entry.indexOf(':');
        const QByteArray plugin = (options < 0 ? entry : entry.left(options)).trimmed();
        if (plugin == "xcb") {
            if (!xDisplay.isEmpty() && XDisplayReachable(xDisplay))
                return true;
        } else if (plugin.startsWith("wayland")) {
            if (WaylandReachable(waylandDisplay.isEmpty() ? QByteArray("wayland-0")
                                                          : waylandDisplay))
                return true;
        } else if (!plugin.isEmpty()) {
            return true;
        }
    }
    return false;
}
