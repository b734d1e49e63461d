#include "TerminationSignal.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};
// Signals the handler has seen; touched in the handler, so lock-free.
std::atomic<int> SignalsSeen{0};
static_assert(std::atomic<int>::is_always_lock_free);

void SetAction(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

extern "C" void OnSignal(int signal) {
    const int savedErrno = errno;
    // The orderly end may be held up (a dialog, a worker that does not end): a
    // second signal, also one that comes before the first is served, ends the
    // process at once, as the default action does.
    SetAction(SIGINT, SIG_DFL);
    SetAction(SIGTERM, SIG_DFL);
    if (SignalsSeen.fetch_add(1) > 0) {
        // Blocked until this handler returns, then delivered with the default action.
        raise(signal);
    } else {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = write(SignalPipe[1], &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

bool CatchTerminationSignals() {
    // Once: setting the handler again would forget that a signal came.
    if (SignalPipe[0] >= 0)
        return true;
    if (pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    SetAction(SIGINT, OnSignal);
    SetAction(SIGTERM, OnSignal);
    return true;
}

bool TerminationSignalPending() {
    pollfd pending{SignalPipe[0], POLLIN, 0};
    return SignalPipe[0] >= 0 && poll(&pending, 1, 0) > 0;
}

bool OnTerminationSignal(QObject* context, std::function<void()> handler) {
    if (!CatchTerminationSignals())
        return false;
    auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context,
                     [notifier, handler = std::move(handler)] {
                         notifier->setEnabled(false);
                         handler();
                     });
    return true;
}
