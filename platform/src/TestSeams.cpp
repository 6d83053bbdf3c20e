/*
 * Process-wide atomic counters and a hook, through which tests make chosen platform calls fail,
 * count live critical sections and run code before an event wait.
 */
#include "SeamsInternal.h"

#include <atomic>

namespace mpd::platform::seams {
namespace {

// Constant-initialised, so usable from static initialisation in any unit.
std::atomic<int> pendingFailures[3] = {};
std::atomic<int> successesFirst[3] = {};
std::atomic<std::int32_t> liveSections{0};
std::atomic<WaitHook> waitHook{nullptr};
std::atomic<void*> waitHookContext{nullptr};

int indexOf(Call call) noexcept {
    switch (call) {
    case Call::createEvent: return 0;
    case Call::beginThread: return 1;
    case Call::waitForEvent: return 2;
    }
    return 0;
}

}  // namespace

void failNext(Call call, int succeeding) noexcept {
    // Stored before the request is counted, so a call that sees the request also sees how many
    // successes precede it.
    successesFirst[indexOf(call)].store(succeeding);
    pendingFailures[indexOf(call)].fetch_add(1);
}

std::int32_t liveCriticalSections() noexcept { return liveSections.load(); }

void setBeforeEventWait(WaitHook hook, void* context) noexcept {
    // Context first, so a wait that loads this hook finds its context stored.
    waitHookContext.store(context);
    waitHook.store(hook);
}

namespace detail {

// After failNext(call, 2), two calls return false, the third true and the fourth false.
bool takeFailure(Call call) noexcept {
    auto& pending = pendingFailures[indexOf(call)];
    if (pending.load() == 0) return false;
    auto& successes = successesFirst[indexOf(call)];
    for (int left = successes.load(); left > 0;)
        if (successes.compare_exchange_weak(left, left - 1)) return false;
    // Concurrent calls may have used up the requests since the first check; n is then zero and
    // this call succeeds.
    int n = pending.load();
    while (n > 0 && !pending.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

void criticalSectionInitialized() noexcept { liveSections.fetch_add(1); }
void criticalSectionDeleted() noexcept { liveSections.fetch_sub(1); }

void beforeEventWait() noexcept {
    if (WaitHook hook = waitHook.load()) hook(waitHookContext.load());
}

}  // namespace detail
}  // namespace mpd::platform::seams
