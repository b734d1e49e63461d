#include "OwnFolder.h"

#include "FileNameBytes.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

bool MakeOwnFolder(const QByteArray& path) {
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // lstat: a link to a folder of ours would still let its maker swap it.
    struct stat info {};
    return lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

QString OwnTemporaryFolder() {
    const QByteArray temporary = qgetenv("TMPDIR");
    const QString parent =
        temporary.startsWith('/') ? DecodeFileName(temporary) : QStringLiteral("/tmp");
    return parent + QStringLiteral("/kavro-") + QString::number(getuid());
}
