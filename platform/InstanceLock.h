#pragma once

#include <QString>

// A named lock for the user's session, held until it is released or the
// process ends (the kernel drops it then, also after a crash): a `flock` on
// "<name>.lock" in $XDG_RUNTIME_DIR, or, when the session has no runtime
// folder, in the user's own folder of the temporary folder (OwnTemporaryFolder),
// never in the shared folder itself, where another user could make the file
// first. The descriptor is close-on-exec, so child processes never keep the
// lock alive.
QString InstanceLockPath(const QString& name);

// Where the copy that holds the lock listens for later starts: "<name>.socket"
// beside the lock, so under the same rules. A full path, so that the socket
// never lands in a shared folder.
QString InstanceSocketPath(const QString& name);

enum class TInstanceLock {
    Taken,         // this process holds it from now on
    HeldElsewhere, // another process holds it (or this one already does)
    Unavailable,   // it cannot be made: no folder for it, or one that is not the user's own
};

TInstanceLock CreateInstanceLock(const QString& name);

// Gives up the lock this process took, so that a new copy may start while this
// one still ends; nothing when it holds none.
void ReleaseInstanceLock();
