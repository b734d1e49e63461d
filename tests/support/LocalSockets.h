#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Raw local sockets for tests that stand for other programs: a listener that
// never answers, a socket file left by a program that crashed, an X server.

// A local stream socket bound at `path` (in Linux's abstract name space when
// `abstract`), listening when `listening`; -1 when it cannot be made.
inline int BindLocalSocket(const QByteArray& path, bool listening, bool abstract = false) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const qsizetype offset = abstract ? 1 : 0;
    if (offset + path.size() >= qsizetype(sizeof(address.sun_path)))
        return -1;
    std::memcpy(address.sun_path + offset, path.constData(), static_cast<size_t>(path.size()));
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        (listening && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The socket file a program leaves behind when it dies while listening.
inline bool PlantStaleSocket(const QByteArray& path) {
    const int fd = BindLocalSocket(path, true);
    if (fd < 0)
        return false;
    close(fd);
    struct stat info {};
    return stat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// An X display number nobody serves on this machine, from `first` on; -1 when
// none is found. Held free only for the moment it is checked.
inline int FreeXDisplayNumber(int first = 4000) {
    for (int number = first; number < first + 100; ++number) {
        const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
        if (access(path.constData(), F_OK) == 0)
            continue;
        const int fd = BindLocalSocket(path, false, true);
        if (fd >= 0) {
            close(fd);
            return number;
        }
    }
    return -1;
}
