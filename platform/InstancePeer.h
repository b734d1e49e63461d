#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

// How a later start of Kavro hands its request to the copy that runs: the
// running copy listens on a local socket at a full path in the user's own
// folder (InstanceSocketPath, beside the session lock; a path, not an abstract
// name, because only the folder's permissions keep other users from taking or
// answering the name); a later start connects, says "activate" and ends.
//
// The running copy's side, served by the event loop of the thread that made it.
class TInstancePeer {
public:
    TInstancePeer();
    ~TInstancePeer();
    TInstancePeer(const TInstancePeer&) = delete;
    TInstancePeer& operator=(const TInstancePeer&) = delete;

    // Listens at `path`. A socket file there that nobody answers on (left by a
    // copy that crashed) is removed first; one that somebody answers on is left
    // alone and this copy does not listen. False when it cannot listen.
    bool Listen(const QString& path);
    // Stops listening and removes the socket file; nothing when not listening.
    // Called before the session lock is given up, so that the next copy finds
    // the path free.
    void Close();

    // Raised for each later start that asks, before it gets its answer. An
    // unassigned event is ignored (the start is still answered).
    std::function<void()> OnActivate;

private:
    void Serve(QLocalSocket* socket);

    std::unique_ptr<QLocalServer> FServer;
    QByteArray FPath; // as the system names it, while listening
};

// A later start's side: asks the copy listening at `path` to bring its window
// to the front and waits for its answer, at most `bound` in all (a copy that
// hangs does not hold this one). True when the running copy answered. Blocks
// the calling thread; needs no event loop and no application object.
bool AskRunningCopyToActivate(const QString& path,
                              std::chrono::milliseconds bound = std::chrono::seconds(2));
