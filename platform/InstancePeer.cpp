#include "InstancePeer.h"

#include "FileNameBytes.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char Request[] = "activate\n";
constexpr char Answer[] = "ok\n";
// Longer than any request: a peer that sends more is not a copy of Kavro.
constexpr qsizetype MaxRequest = 64;

// The socket address of `path`; false when the path does not fit.
bool AddressOf(const QByteArray& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || path.size() >= qsizetype(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    return true;
}

// A local stream socket at `path`, attached by `attach` (connect, or bind and
// listen); -1 (with errno) when the path does not fit or either step fails.
template <class Attach> int SocketAt(const QByteArray& path, Attach attach) {
    sockaddr_un address;
    if (!AddressOf(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (!attach(fd, reinterpret_cast<const sockaddr*>(&address), socklen_t(sizeof(address)))) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Connected to the socket at `path`. A local connect completes at once or
// fails: EAGAIN (a full backlog) is a listener that does not take its connections.
int ConnectTo(const QByteArray& path) {
    return SocketAt(path, [](int fd, const sockaddr* address, socklen_t size) {
        return connect(fd, address, size) == 0;
    });
}

// Listening at `path`. Bound here rather than by QLocalServer::listen(QString),
// which would re-encode a file name that is not UTF-8 into another one.
int ListenAt(const QByteArray& path) {
    return SocketAt(path, [](int fd, const sockaddr* address, socklen_t size) {
        return bind(fd, address, size) == 0 && listen(fd, SOMAXCONN) == 0;
    });
}

// Waits until `fd` is ready for `events` (or closed) or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready{fd, events, 0};
        const int count = poll(&ready, 1, static_cast<int>(left));
        if (count > 0)
            return true;
        if (count < 0 && errno != EINTR)
            return false;
    }
}

bool Ask(int fd, Clock::time_point deadline) {
    const QByteArray request(Request);
    qsizetype sent = 0;
    while (sent < request.size()) {
        if (!WaitFor(fd, POLLOUT, deadline))
            return false;
        const ssize_t count = send(fd, request.constData() + sent,
                                   static_cast<size_t>(request.size() - sent), MSG_NOSIGNAL);
        if (count < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        sent += count > 0 ? count : 0;
    }
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < MaxRequest) {
        if (!WaitFor(fd, POLLIN, deadline))
            return false;
        char buffer[MaxRequest];
        const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
        if (count == 0)
            return false;
        if (count < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (count > 0)
            answer.append(buffer, count);
    }
    return answer == Answer;
}

} // namespace

TInstancePeer::TInstancePeer() = default;

TInstancePeer::~TInstancePeer() {
    Close();
}

bool TInstancePeer::Listen(const QString& path) {
    Close();
    const QByteArray bytes = EncodeFileName(path);
    int fd = ListenAt(bytes);
    if (fd < 0 && errno == EADDRINUSE) {
        // Somebody is there, if only too busy to take the connection.
        const int live = ConnectTo(bytes);
        if (live >= 0 || errno == EAGAIN) {
            if (live >= 0)
                close(live);
            return false;
        }
        unlink(bytes.constData());
        fd = ListenAt(bytes);
    }
    if (fd < 0)
        return false;
    auto server = std::make_unique<QLocalServer>();
    if (!server->listen(fd)) {
        close(fd);
        unlink(bytes.constData());
        return false;
    }
    QLocalServer* listening = server.get();
    QObject::connect(listening, &QLocalServer::newConnection, listening, [this, listening] {
        while (QLocalSocket* socket = listening->nextPendingConnection())
            Serve(socket);
    });
    FServer = std::move(server);
    FPath = bytes;
    return true;
}

void TInstancePeer::Close() {
    if (!FServer)
        return;
    FServer->close();
    FServer.reset();
    unlink(FPath.constData());
    FPath.clear();
}

void TInstancePeer::Serve(QLocalSocket* socket) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > MaxRequest)
                socket->abort();
            return;
        }
        const QByteArray line = socket->readLine(MaxRequest);
        if (line == Request) {
            if (OnActivate)
                OnActivate();
            socket->write(Answer);
            socket->flush();
        }
        socket->disconnectFromServer();
    });
}

bool AskRunningCopyToActivate(const QString& path, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    const int fd = ConnectTo(EncodeFileName(path));
    if (fd < 0)
        return false;
    const bool answered = Ask(fd, deadline);
    close(fd);
    return answered;
}
