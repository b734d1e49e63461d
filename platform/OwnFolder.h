#pragma once

#include <QByteArray>
#include <QString>

// A folder of the user's own inside one that others can write to (the shared
// temporary folder), so that nobody else can place, hold or swap what is kept
// in it. Made with mode 0700 when missing; one that exists must be a real
// folder (not a symbolic link), owned by the user and closed to others, since
// anyone could have made it first. False when it is not, or cannot be made.
bool MakeOwnFolder(const QByteArray& path);

// "kavro-<uid>" in $TMPDIR, or in /tmp when that names no absolute folder, as
// DecodeFileName gives it; the update installer's folder too.
QString OwnTemporaryFolder();
