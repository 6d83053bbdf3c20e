// Critical sections and events of the POSIX backend, on atomics.
//
// Both keep their whole state in atomic words and enter the kernel only to
// sleep or to wake a sleeper: an uncontended critical section costs one atomic
// operation to enter and one to leave, and a set that finds the event already
// signalled, or no thread waiting, changes a word and returns. The memory
// ordering lives in the atomics, so ThreadSanitizer sees every hand-over, and
// helgrind, which follows only pthread calls, is told of them
// (detail/RaceAnnotations.h); the kernel is only where threads sleep (a futex
// on Linux, elsewhere a small table of mutexes and condition variables that
// sleepers share).
#include <mpd/platform/Platform.h>

#include "PosixSupport.h"
#include "SeamsInternal.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#if defined(__linux__) && !defined(MPD_POSIX_NO_FUTEX)
#include <linux/futex.h>
#include <sys/syscall.h>
#define MPD_POSIX_FUTEX 1
#endif
#ifdef __linux__
#include <sched.h>  // the processors this process may run on
#endif
#include <unistd.h>

namespace mpd::platform {
namespace {

using posix::fatal;

// The misuse checks of MPD_PLATFORM_CHECKS: each costs a load of a word that
// the call touches anyway, or, for a wait, an uncontended count up and down.
#ifdef MPD_PLATFORM_CHECKS
constexpr bool kChecks = true;
#else
constexpr bool kChecks = false;
#endif

static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t) &&
                  std::atomic<std::int32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit integer");

#ifdef MPD_POSIX_FUTEX

// Sleeps while word holds expected, until woken or (when deadline is not
// null) the monotonic clock reaches it. May return early for no reason: the
// caller checks its word again. False only once the deadline has passed. A
// nonzero `injected` is the error the kernel call fails with instead of
// sleeping: a failure that the test seams asked for.
bool sleepWhile(std::atomic<std::int32_t>& word, std::int32_t expected, const timespec* deadline,
                int injected = 0) noexcept {
    // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock.
    const long result = injected
                            ? (errno = injected, -1L)
                            : syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE,
                                      expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (result == 0) return true;
    switch (errno) {
    case EAGAIN:  // the word had already changed
    case EINTR: return true;
    case ETIMEDOUT: return false;
    default: fatal("futex wait", errno);
    }
}

// Its result is of no use: the word may already be gone, as a thread released
// by the change that came before the wake may have destroyed it, which a futex
// wake survives.
void wakeOne(std::atomic<std::int32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAKE_PRIVATE, 1);
}

#else

// Without futexes, sleepers park on a fixed table of monitors, chosen by the
// word's address. A waker takes the monitor after changing the word, so a
// sleeper either sees the change before it parks or is parked already and is
// woken. Words that share a monitor wake each other now and then, which only
// costs a check.
posix::Monitor& parkingFor(const void* word) noexcept {
    constexpr std::uintptr_t kMonitors = 64;
    struct Table {
        posix::Monitor monitors[kMonitors];
    };
    // Never destroyed: a thread may still sleep on a word while the process
    // exits.
    alignas(Table) static unsigned char storage[sizeof(Table)];
    static Table* const table = new (storage) Table;
    return table->monitors[(reinterpret_cast<std::uintptr_t>(word) >> 4) % kMonitors];
}

bool sleepWhile(std::atomic<std::int32_t>& word, std::int32_t expected, const timespec* deadline,
                int injected = 0) noexcept {
    posix::Monitor& monitor = parkingFor(&word);
    posix::Held held(monitor);
    if (word.load(std::memory_order_relaxed) != expected) return true;
    return monitor.park(deadline, injected);
}

void wakeOne(std::atomic<std::int32_t>& word) noexcept {
    posix::Monitor& monitor = parkingFor(&word);
    monitor.lock();
    monitor.unlock();
    // All of them: the one this word wants may share the monitor with others.
    monitor.wakeAll();
}

#endif

// Who holds a critical section: the address of a per-thread object, unique
// among live threads and never zero.
std::uintptr_t self() noexcept {
    thread_local char marker;
    return reinterpret_cast<std::uintptr_t>(&marker);
}

// The section's lock word.
constexpr std::int32_t kFree = 0;
constexpr std::int32_t kHeld = 1;
constexpr std::int32_t kHeldWithSleepers = 2;  // the leave must wake one
constexpr std::int32_t kHandedOver = 3;        // held, given by a leave to a sleeper

// How long a sleeper may wait before it counts as starving. A spinner may
// take the section from under a sleeper that its leave has just woken, so
// without a limit one thread could lose every race for seconds; while any
// sleeper starves, each leave hands the section straight to a sleeper instead
// of freeing it, in the order in which they went to sleep.
constexpr std::int64_t kStarvingAfterNanoseconds = 1000000;

std::int64_t nowNanoseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How many processors this process may run on.
long processorsAllowed() noexcept {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed);
#endif
    return sysconf(_SC_NPROCESSORS_ONLN);
}

// Worked out once, during static initialisation, while only one thread runs
// (a function's own static would be guarded by a flag that valgrind cannot
// follow). Before that, zero-initialised, nothing spins.
const long kProcessors = processorsAllowed();

// Whether a thread that waits for another spins at all (spinningHelps): not
// where the process may run on one processor only, as the thread it waits for
// cannot run while it spins (a Windows critical section ignores its spin
// count there too).
const bool kSpinningHelps = kProcessors > 1;

// Whether a contended enter spins: only where the process may run on more
// than two processors. With two, the holder and one other thread that has work
// fill them, and a spinner only keeps one of the two from running: a queue's
// two sides each have a holder at work, so four threads a side on two
// processors went three to eight times as fast with no spin here as with it,
// and no case with two processors went slower (benchmarks/analysis.md).
const bool kSectionSpins = kProcessors > 2;

// A contended enter spins for at most kSpinNanoseconds (a time, as pauses
// differ in length between processors) before it sleeps, looking at the lock
// word after 1, 2, 4, ... and then every kMostPausesBetweenLooks pauses, so that
// its looks seldom take the lock's cache line from the holder. Measured in
// benchmarks/analysis.md.
constexpr int kMostPausesBetweenLooks = 256;
constexpr std::int64_t kSpinNanoseconds = 100000;

void enterContended(CriticalSection& section) noexcept {
    if (kSectionSpins) {
        const std::int64_t start = nowNanoseconds();
        for (int pauses = 1;; pauses = pauses < kMostPausesBetweenLooks ? 2 * pauses : pauses) {
            for (int pause = 0; pause < pauses; ++pause) spinPause();
            // Even while others sleep: one sleeper should not send every
            // later thread to sleep too.
            std::int32_t state = section.state.load(std::memory_order_relaxed);
            if (state == kFree && section.state.compare_exchange_weak(state, kHeld, std::memory_order_acquire,
                                                                      std::memory_order_relaxed))
                return;
            if (nowNanoseconds() - start >= kSpinNanoseconds) break;
        }
    }
    // Marked as having sleepers from here on: whoever takes it this way
    // cannot tell whether others still sleep, so its leave wakes one. A
    // section handed over goes to a thread that has slept, never to one just
    // come.
    std::int64_t since = 0;
    bool slept = false;
    bool starving = false;
    for (;;) {
        std::int32_t state = section.state.load(std::memory_order_relaxed);
        if (state == kFree || (state == kHandedOver && slept)) {
            if (section.state.compare_exchange_weak(state, kHeldWithSleepers, std::memory_order_acquire,
                                                    std::memory_order_relaxed))
                break;
            continue;
        }
        if (state == kHeld) {
            if (!section.state.compare_exchange_weak(state, kHeldWithSleepers, std::memory_order_relaxed,
                                                     std::memory_order_relaxed))
                continue;
            state = kHeldWithSleepers;
        }
        sleepWhile(section.state, state, nullptr);
        slept = true;
        if (!starving) {
            const std::int64_t now = nowNanoseconds();
            if (since == 0) {
                since = now;
            } else if (now - since >= kStarvingAfterNanoseconds) {
                starving = true;
                section.starving.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (starving) section.starving.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

// Critical sections

void initializeCriticalSection(CriticalSection& section) noexcept {
    section.state.store(kFree, std::memory_order_relaxed);
    section.starving.store(0, std::memory_order_relaxed);
    section.owner.store(0, std::memory_order_relaxed);
    section.recursion = 0;
    // Helgrind checks the section as a lock, and its words, which are atomics,
    // not at all.
    ignoreRaces(&section, sizeof section);
    lockCreated(&section);
    seams::detail::criticalSectionInitialized();
}

void enterCriticalSection(CriticalSection& section) noexcept {
    const std::uintptr_t me = self();
    // Only this thread ever stores its own id, so reading it means it holds
    // the section already.
    if (section.owner.load(std::memory_order_relaxed) == me) {
        ++section.recursion;
        return;
    }
    std::int32_t state = kFree;
    if (!section.state.compare_exchange_strong(state, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
        enterContended(section);
    section.owner.store(me, std::memory_order_relaxed);
    section.recursion = 1;
    lockAcquired(&section);
}

void leaveCriticalSection(CriticalSection& section) noexcept {
    // The holder's own id is only ever there while it holds the section.
    if (kChecks && section.owner.load(std::memory_order_relaxed) != self())
        fatal("leaveCriticalSection: the calling thread does not hold the critical section");
    if (--section.recursion > 0) return;
    lockReleasing(&section);
    section.owner.store(0, std::memory_order_relaxed);
    if (section.starving.load(std::memory_order_relaxed) > 0) {
        // Held all along, so no spinner can take it: the sleeper that the
        // wake-up reaches takes it over.
        std::int32_t marked = kHeldWithSleepers;
        if (section.state.compare_exchange_strong(marked, kHandedOver, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
            wakeOne(section.state);
            return;
        }
    }
    if (section.state.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) wakeOne(section.state);
}

void deleteCriticalSection(CriticalSection& section) noexcept {
    // Not free: a thread holds it, or is on its way in or out.
    if (kChecks && section.state.load(std::memory_order_relaxed) != kFree)
        fatal("deleteCriticalSection: the critical section is held");
    lockDestroying(&section);
    watchRaces(&section, sizeof section);
    seams::detail::criticalSectionDeleted();
}

// Events
//
// signalled is the event's state and the word its waiters sleep on; waiters
// counts the threads inside a wait. A waiter that finds no signal at once
// registers, then checks again, and only then sleeps, so that a set which
// signals and then finds no waiter cannot miss one that is about to sleep:
// the registration and the signal are both sequentially consistent, so at
// least one of the two threads sees the other's. The sleep itself is entered
// only while the word still says "not signalled".
//
// callers, kept only for the misuse checks, counts the threads anywhere in a
// wait call, from before the wait hook to the return, which waiters does not:
// a waiter that takes a pending signal at once never registers.

struct EventObject {
    std::atomic<std::int32_t> signalled;
    std::atomic<std::int32_t> waiters{0};
    std::atomic<std::int32_t> callers{0};
};

namespace {

// Counts the calling thread among the event's callers while it lives.
class InWaitCall {
public:
    explicit InWaitCall(EventObject& event) noexcept : event_(event) {
        if constexpr (kChecks) event_.callers.fetch_add(1, std::memory_order_relaxed);
    }
    ~InWaitCall() {
        if constexpr (kChecks) event_.callers.fetch_sub(1, std::memory_order_relaxed);
    }
    InWaitCall(const InWaitCall&) = delete;
    InWaitCall& operator=(const InWaitCall&) = delete;

private:
    EventObject& event_;
};

bool consume(EventObject& event) noexcept {
    std::int32_t expected = 1;
    const bool taken =
        event.signalled.load(std::memory_order_relaxed) == 1 &&
        event.signalled.compare_exchange_strong(expected, 0, std::memory_order_acquire, std::memory_order_relaxed);
    if (taken) acceptHandOver(&event);
    return taken;
}

// Waits until this thread consumes a signal, or until the deadline (when not
// null) has passed; says which.
bool waitOn(EventObject& event, const timespec* deadline) noexcept {
    if (consume(event)) return true;
    // A failure of the kernel call asked for through the seams.
    const int injected = seams::detail::takeFailure(seams::Call::waitForEvent) ? EINVAL : 0;
    event.waiters.fetch_add(1, std::memory_order_seq_cst);
    bool signalled = false;
    for (;;) {
        std::int32_t expected = 1;
        if (event.signalled.compare_exchange_strong(expected, 0, std::memory_order_seq_cst,
                                                    std::memory_order_seq_cst)) {
            acceptHandOver(&event);
            signalled = true;
            break;
        }
        if (!sleepWhile(event.signalled, 0, deadline, injected)) {
            // A set that came as the time ran out still counts.
            signalled = consume(event);
            break;
        }
    }
    event.waiters.fetch_sub(1, std::memory_order_relaxed);
    return signalled;
}

}  // namespace

Event createEvent(bool initiallySignalled) noexcept {
    if (seams::detail::takeFailure(seams::Call::createEvent)) return nullptr;
    Event event = new (std::nothrow) EventObject;
    if (event) {
        ignoreRaces(event, sizeof *event);
        event->signalled.store(initiallySignalled ? 1 : 0, std::memory_order_relaxed);
    }
    return event;
}

void setEvent(Event event) noexcept {
    if (!event) return;
    // Already signalled: this set adds nothing, as one pending signal is all
    // an event holds.
    if (event->signalled.load(std::memory_order_relaxed) == 1) return;
    announceHandOver(event);
    if (event->signalled.exchange(1, std::memory_order_seq_cst) == 1) return;
    // Only a set that may have a sleeper to release enters the kernel.
    if (event->waiters.load(std::memory_order_seq_cst) > 0) wakeOne(event->signalled);
}

void resetEvent(Event event) noexcept {
    if (event) event->signalled.store(0, std::memory_order_relaxed);
}

void waitForEvent(Event event) noexcept {
    if (!event) return;
    const InWaitCall inCall(*event);
    seams::detail::beforeEventWait();
    waitOn(*event, nullptr);
}

bool waitForEventFor(Event event, std::uint32_t milliseconds) noexcept {
    if (!event) return false;
    const InWaitCall inCall(*event);
    seams::detail::beforeEventWait();
    if (milliseconds == 0) return consume(*event);
    const timespec deadline = posix::deadlineAfter(milliseconds);
    return waitOn(*event, &deadline);
}

void closeEvent(Event event) noexcept {
    if (!event) return;
    if (kChecks && event->callers.load(std::memory_order_relaxed) > 0)
        fatal("closeEvent: a thread is waiting on the event");
    watchRaces(event, sizeof *event);
    delete event;
}

bool spinningHelps() noexcept { return kSpinningHelps; }

bool seams::catchesMisuse() noexcept { return kChecks; }

}  // namespace mpd::platform
