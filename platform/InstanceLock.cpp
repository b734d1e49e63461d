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

} // namespace

QString InstanceLockPath(const QString& name) {
    const QString runtime = RuntimeFolder();
    return (runtime.isEmpty() ? OwnTemporaryFolder() : runtime) + u'/' + name +
           QStringLiteral(".lock");
}

TInstanceLock CreateInstanceLock(const QString& name) {
    if (RuntimeFolder().isEmpty() && !MakeOwnFolder(EncodeFileName(OwnTemporaryFolder())))
        return TInstanceLock::Unavailable;
    const QByteArray path = EncodeFileName(InstanceLockPath(name));
    // Never closed: the lock lives exactly as long as the process.
    const int fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return TInstanceLock::Unavailable;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? TInstanceLock::HeldElsewhere : TInstanceLock::Unavailable;
    }
    return TInstanceLock::Taken;
}
