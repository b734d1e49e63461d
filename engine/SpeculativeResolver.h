#pragma once

#include "MediaResolution.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// Resolves the address the user is about to download while they still choose,
// on a thread of its own, so that Download can start the transfer at once.
// Quiet: a failure is only remembered, and the job then resolves as ever.
// At most one resolution runs; a new address or quality drops the one before.
// The owner tells it what the window holds (Want), narrows it to what a job is
// started for (KeepOnly), and hands it to that job, which takes the result.
class TSpeculativeResolver {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    // How long a result is used: the service's addresses expire.
    static constexpr std::chrono::minutes FreshFor{5};

    explicit TSpeculativeResolver(TClock clock = &std::chrono::steady_clock::now);
    // Stops a run in progress and waits only for the engine to return from it.
    ~TSpeculativeResolver();
    TSpeculativeResolver(const TSpeculativeResolver&) = delete;
    TSpeculativeResolver& operator=(const TSpeculativeResolver&) = delete;

    // The address (as typed or pasted) and quality the user has chosen. Starts
    // a resolution unless one for the same runs or a fresh result is held; an
    // address that cannot be asked for drops everything.
    void Want(const QString& url, const QString& ext, const QString& height);
    // A job starts for this address and quality: whatever is held or running
    // for anything else is dropped and its run stopped, so the job never waits
    // behind it.
    void KeepOnly(const QString& url, const QString& ext, const QString& height);
    // Drops what is held and stops the run in progress (the window closes).
    void Drop();

    // The job's side: the result for this address and quality, used once.
    // While its resolution still runs, waits for it until `stopped` holds
    // (checked whenever Interrupt() is called). Nothing when none was made,
    // it failed, or it is older than FreshFor; the job then resolves itself.
    std::optional<TResolvedMedia> Take(const QString& url, const QString& ext,
                                       const QString& height, const std::function<bool()>& stopped);
    // Wakes a Take that waits, so that it looks at its `stopped` again.
    void Interrupt();

    // Resolutions started so far (one per address and quality wanted).
    int Started() const { return FStarted.load(); }
    // A resolution is running or about to.
    bool Busy() const;

private:
    enum class TState { Empty, Pending, Running, Ready, Failed };
    struct TKey {
        QString Url; // the canonical watch address
        QString Ext;
        QString Height;
        bool operator==(const TKey&) const = default;
    };
    static std::optional<TKey> MakeKey(const QString& url, const QString& ext,
                                       const QString& height);
    // Forgets the current request; its run, if any, is told to stop. Under FMutex.
    void DropLocked();
    void Execute();

    TClock FClock;
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    TKey FKey;
    TState FState = TState::Empty;
    TResolvedMedia FMedia;
    std::chrono::steady_clock::time_point FResolvedAt;
    // Rises with every request or drop: a run whose number is behind is stale.
    std::atomic<uint64_t> FGeneration{0};
    std::atomic<bool> FQuit{false};
    std::atomic<int> FStarted{0};
    std::thread FThread; // last: started once the members above exist
};
