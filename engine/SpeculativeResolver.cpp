#include "SpeculativeResolver.h"

#include "EngineBridge.h"
#include "QualityCatalogue.h"

TSpeculativeResolver::TSpeculativeResolver(TClock clock)
    : FClock(std::move(clock)), FThread([this] { Execute(); }) {}

TSpeculativeResolver::~TSpeculativeResolver() {
    {
        std::lock_guard lock(FMutex);
        FQuit.store(true);
        DropLocked();
    }
    FChanged.notify_all();
    FThread.join();
}

std::optional<TSpeculativeResolver::TKey>
TSpeculativeResolver::MakeKey(const QString& url, const QString& ext, const QString& height) {
    const QString clean = CleanAddress(url);
    const QString videoId = ExtractVideoID(clean);
    if (videoId.isEmpty() || !AddressProblem(clean).isEmpty())
        return std::nullopt;
    // As the job asks for it, so that both name the same resolution.
    return TKey{CanonicalWatchURL(videoId), ext.toLower(), height};
}

void TSpeculativeResolver::DropLocked() {
    // Under the lock, the run in progress can only be the one dropped: the
    // thread needs the lock to begin the next.
    if (FState == TState::Running)
        StopEngineRunOf(FThread.get_id());
    FState = TState::Empty;
    FMedia = {};
    FGeneration.fetch_add(1);
}

bool TSpeculativeResolver::Busy() const {
    std::lock_guard lock(FMutex);
    return FState == TState::Pending || FState == TState::Running;
}

void TSpeculativeResolver::Want(const QString& url, const QString& ext, const QString& height) {
    const std::optional<TKey> key = MakeKey(url, ext, height);
    {
        std::lock_guard lock(FMutex);
        if (key && *key == FKey &&
            (FState == TState::Pending || FState == TState::Running ||
             (FState == TState::Ready && FClock() - FResolvedAt < FreshFor)))
            return;
        DropLocked();
        if (key) {
            FKey = *key;
            FState = TState::Pending;
        }
    }
    FChanged.notify_all();
}

void TSpeculativeResolver::KeepOnly(const QString& url, const QString& ext, const QString& height) {
    const std::optional<TKey> key = MakeKey(url, ext, height);
    {
        std::lock_guard lock(FMutex);
        if (key && *key == FKey)
            return;
        DropLocked();
    }
    FChanged.notify_all();
}

void TSpeculativeResolver::Drop() {
    {
        std::lock_guard lock(FMutex);
        DropLocked();
    }
    FChanged.notify_all();
}

void TSpeculativeResolver::Interrupt() {
    { std::lock_guard lock(FMutex); }
    FChanged.notify_all();
}

std::optional<TResolvedMedia> TSpeculativeResolver::Take(const QString& url, const QString& ext,
                                                         const QString& height,
                                                         const std::function<bool()>& stopped) {
    const std::optional<TKey> key = MakeKey(url, ext, height);
    std::unique_lock lock(FMutex);
    const uint64_t generation = FGeneration.load();
    FChanged.wait(lock, [&] {
        return stopped() || FGeneration.load() != generation ||
               (FState != TState::Pending && FState != TState::Running);
    });
    if (!key || *key != FKey || FState != TState::Ready || FGeneration.load() != generation ||
        stopped())
        return std::nullopt;
    const bool fresh = FClock() - FResolvedAt < FreshFor;
    // Used once, or dropped as stale: the next job for it resolves anew.
    std::optional<TResolvedMedia> media;
    if (fresh)
        media = std::move(FMedia);
    DropLocked();
    return media;
}

void TSpeculativeResolver::Execute() {
    // A run that a newer request or the end made stale ends before it starts.
    uint64_t current = 0;
    SetEngineStopCheck([this, &current] { return FQuit.load() || FGeneration.load() != current; });
    std::unique_lock lock(FMutex);
    for (;;) {
        FChanged.wait(lock, [this] { return FQuit.load() || FState == TState::Pending; });
        if (FQuit.load())
            break;
        const TKey key = FKey;
        current = FGeneration.load();
        FState = TState::Running;
        FStarted.fetch_add(1);
        const auto startedAt = FClock();
        lock.unlock();
        TResolvedMedia media;
        bool resolved = false;
        try {
            resolved = ResolveMedia(key.Url, key.Ext, key.Height,
                                    CheckNeedYoutubeMux(key.Ext, key.Height), media);
        } catch (...) {
            // Remembered as a failure: the job meets it again and reports it.
        }
        lock.lock();
        if (FGeneration.load() == current) {
            FState = resolved ? TState::Ready : TState::Failed;
            FMedia = std::move(media);
            // The addresses age from the moment the service gave them out.
            FResolvedAt = startedAt;
        }
        FChanged.notify_all();
    }
    SetEngineStopCheck(nullptr);
}
