/*
 * Holds one lock per process for the user's session. CreateInstanceLock opens "<name>.lock" in the
 * runtime folder, or in the user's own temporary folder when the session has none, takes a
 * non-blocking exclusive flock and keeps the descriptor in LockFd until ReleaseInstanceLock closes
 * it. The path functions look up the folder anew on each call.
 */
#include "InstanceLock.h"

#include "FileNameBytes.h"
#include "OwnFolder.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Empty when the session has none.
QString RuntimeFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat info {};
    return runtime.startsWith('/') && stat(runtime.constData(), &info) == 0 && S_ISDIR(info.st_mode)
               ? DecodeFileName(runtime)
               : QString();
}

QString InstanceFolder() {
    const QString runtime = RuntimeFolder();
    return runtime.isEmpty() ? OwnTemporaryFolder() : runtime;
}

// The descriptor that holds the lock, -1 when none is held. Touched by the
// main thread only.
int LockFd = -1;

} // namespace

QString InstanceLockPath(const QString& name) {
    return InstanceFolder() + u'/' + name + QStringLiteral(".lock");
}

QString InstanceSocketPath(const QString& name) {
    return InstanceFolder() + u'/' + name + QStringLiteral(".socket");
}

TInstanceLock CreateInstanceLock(const QString& name) {
    if (LockFd >= 0)
        return TInstanceLock::HeldElsewhere;
    // The fallback folder is made and its ownership checked before anything is opened in it; the
    // runtime folder is used as found.
    if (RuntimeFolder().isEmpty() && !MakeOwnFolder(EncodeFileName(OwnTemporaryFolder())))
        return TInstanceLock::Unavailable;
    const QByteArray path = EncodeFileName(InstanceLockPath(name));
    const int fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return TInstanceLock::Unavailable;
    // Non-blocking, so a held lock is reported at once; EWOULDBLOCK means another open file holds
    // it, and any other failure is Unavailable.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? TInstanceLock::HeldElsewhere : TInstanceLock::Unavailable;
    }
    LockFd = fd;
    return TInstanceLock::Taken;
}

void ReleaseInstanceLock() {
    if (LockFd < 0)
        return;
    close(LockFd);
    LockFd = -1;
}
