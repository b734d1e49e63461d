#pragma once

#include "InstancePeer.h"

#include <QCoreApplication>

#include <chrono>
#include <future>
#include <thread>

// What a later start of Kavro (another process) does, on a thread of its own,
// while this thread serves its event loop as the running copy's does. Returns
// what the asking side got, and how long it waited.
struct TLaterStart {
    bool Answered = false;
    std::chrono::steady_clock::duration Took{};
};
inline TLaterStart AskAsALaterStart(const QString& path,
                                    std::chrono::milliseconds bound = std::chrono::seconds(2)) {
    auto asked = std::async(std::launch::async, [path, bound] {
        const auto start = std::chrono::steady_clock::now();
        const bool answered = AskRunningCopyToActivate(path, bound);
        return TLaterStart{answered, std::chrono::steady_clock::now() - start};
    });
    // The asking side gives up within its bound, so this ends.
    while (asked.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        QCoreApplication::processEvents();
        std::this_thread::yield();
    }
    return asked.get();
}
