// The pieces of BQueue's waits that a user never calls: how long a wait may
// last, and the events on which one side of the queue waits.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/platform/detail/TimeLimits.h>
#include <mpd/queue/Lock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

// Whether this translation unit has C++20 coroutines: the awaitable puts and
// takes of mpd/queue/Async.h.
#if defined(__cpp_impl_coroutine) && defined(__cpp_lib_coroutine)
#define MPD_QUEUE_COROUTINES 1
#else
#define MPD_QUEUE_COROUTINES 0
#endif

namespace mpd::detail {

// A thread that waits on an event of its own rather than on the side's shared
// event (a wait that something besides the queue may end, such as a stop
// request). It is listed on the side while it waits; a signal of the side
// wakes the first one listed, as well as a waiter of the shared event.
//
// A waiter that holds no thread (a coroutine, an asio operation) has no event
// but a wake function instead, which a signal calls, holding the side's lock,
// once it has taken the waiter off the list. It must neither throw, nor call
// the queue, nor run the waiter's next attempt itself: it hands that attempt
// to whatever is to run it later. Such a waiter holds the wake-up from then
// on (`woken`) until its next attempt uses it, or passes it on when that
// attempt is not to take or put (it was cancelled meanwhile, or will never
// run); a waiter taken off the list by anything else holds none.
struct ListedWaiter {
    platform::Event event = nullptr;
    void (*wake)(ListedWaiter&) noexcept = nullptr;
    ListedWaiter* next = nullptr;
    ListedWaiter* previous = nullptr;
    bool listed = false;
    bool woken = false;  // a signal took it off the list; under the side's lock
};

// A spin before a wait sleeps: it looks, holding no lock, for the change that
// the waiter waits for, with a pause between looks, for a time that adapts to
// how long such changes have taken to come.
//
// The budget is the longest spin: it never grows past kLongest, which is
// about what sleeping and being woken again cost the waiting thread. A spin
// that sees the change within it keeps the budget at least twice as long as
// that spin took; one that sees nothing halves it, down to kShortest, so a
// side whose waits are long spends little on spinning. Every kProbeEvery-th
// spin tries the whole of kLongest again, so a side whose changes come sooner
// again finds out. Nothing spins where the process has one processor.
//
// Chasing: a waiter whose change keeps coming within kQuick of its first look
// is most likely chasing the other side value by value, as a consumer that
// has caught up with a streaming producer does. Each of its looks then takes
// the cache line that the other side is about to write again, and each
// value it takes is freed next to the memory that the other side allocates,
// so both threads pay transfers of cache lines for every value. So a spin
// that follows a quick one first holds off without looking: a burst builds
// up meanwhile, and the calls after it go ahead without spinning, with the
// other side running alone. The hold-off starts at kSettle, spun. While the
// bursts after it come whole (kServedToKeep calls or more went ahead before
// the next spin) and short of the burst the side asks for, it doubles, up to
// kLongestHoldOff; from kNapFrom on the waiter sleeps it away (platform::nap)
// rather than spin, where the wait has no limit and the kernel can sleep so
// briefly, so that a streaming consumer uses no more processor than one that
// sleeps in the kernel between bursts. A burst more than twice what the side
// asks for halves it again. Where the bursts do not come whole (as in a
// ping-pong, where the other side waits for this one), holding off only cost
// time: the next kQuietSpins spins do without it, and it starts again at
// kSettle. Only a lone chaser holds off: the one thread of its side that
// spins, and the same thread as the side's last spin (where several threads
// of a side take turns, the others take the burst and this one only waits
// longer), on a queue with room for a burst (kRoomForBurst: one with less
// fills up or drains within kSettle, and its other side then waits for
// this one).
class AdaptiveSpin {
public:
    static constexpr std::int64_t kLongest = 20000;  // nanoseconds
    static constexpr std::int64_t kShortest = 500;
    static constexpr std::uint32_t kProbeEvery = 32;
    static constexpr std::int64_t kQuick = 1000;
    static constexpr std::int64_t kSettle = 2000;
    static constexpr std::int64_t kNapFrom = 8000;
    static constexpr std::int64_t kLongestHoldOff = 64000;
    static constexpr std::uint32_t kServedToKeep = 8;
    static constexpr std::uint32_t kQuietSpins = 256;
    static constexpr std::size_t kRoomForBurst = 256;

    AdaptiveSpin() noexcept {
        forEachWord([](const void* word, std::size_t size) { platform::ignoreRaces(word, size); });
    }
    ~AdaptiveSpin() {
        forEachWord([](const void* word, std::size_t size) { platform::watchRaces(word, size); });
    }
    AdaptiveSpin(const AdaptiveSpin&) = delete;
    AdaptiveSpin& operator=(const AdaptiveSpin&) = delete;

    static bool enabled() noexcept { return platform::spinningHelps(); }

    // How a spin may hold off: whether its waiter may (a lone chaser, as
    // Chasing above says), the burst its side asks for, and whether it may
    // sleep while it does (a wait without a limit, which no deadline or stop
    // may cut short).
    struct HoldOff {
        bool loneChaser;
        std::size_t burst;
        bool mayNap;
    };

    // Spins until ready() (which reads only atomics) or stop() (asked now and
    // then, for a deadline or a stop request) is true, or the budget has
    // passed; true when ready() was.
    template <class Ready, class Stop>
    bool run(const Ready& ready, Stop stop, const HoldOff& holdOff) noexcept {
        using Clock = std::chrono::steady_clock;
        const std::uint32_t spins = spins_.load(std::memory_order_relaxed) + 1;
        spins_.store(spins, std::memory_order_relaxed);
        const std::int64_t budget = spins % kProbeEvery == 0 ? kLongest : budget_.load(std::memory_order_relaxed);
        Clock::time_point start = Clock::now();
        if (const std::int64_t length = holdOffFirst(holdOff.loneChaser, holdOff.burst)) {
            if (length < kNapFrom || !holdOff.mayNap ||
                !platform::nap(static_cast<std::uint32_t>(length / 1000))) {
                // Spun, never past kNapFrom; the wait's own limit is asked as
                // often as in the spin itself.
                const std::int64_t spun = length < kNapFrom ? length : kNapFrom;
                for (std::uint32_t round = 1; since(start) < spun; ++round) {
                    platform::spinPause();
                    if (round % kRoundsPerLook == 0 && stop()) break;
                }
            }
            start = Clock::now();
        }
        for (std::uint32_t round = 1;; ++round) {
            platform::spinPause();
            if (ready()) {
                const std::int64_t spent = since(start);
                quick_.store(spent < kQuick, std::memory_order_relaxed);
                learn(spent);
                return true;
            }
            if (round % kRoundsPerLook == 0) {
                if (since(start) >= budget || stop()) {
                    quick_.store(false, std::memory_order_relaxed);
                    forget();
                    return false;
                }
            }
        }
    }

    // A call of the side found what it waited for at its first look, and went
    // ahead without spinning.
    void wentAhead() noexcept {
        served_.store(served_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    // How long this spin is to hold off before it looks, in nanoseconds, as
    // Chasing above says (0: not at all), given the burst its side asks for;
    // learns from the calls that went ahead since the last spin how the last
    // hold-off did.
    std::int64_t holdOffFirst(bool loneChaser, std::size_t burst) noexcept {
        const std::uint32_t served = served_.load(std::memory_order_relaxed);
        served_.store(0, std::memory_order_relaxed);
        std::uint32_t quiet = quiet_.load(std::memory_order_relaxed);
        std::int64_t length = holdOff_.load(std::memory_order_relaxed);
        if (held_.load(std::memory_order_relaxed)) {
            if (served < kServedToKeep) {
                quiet = kQuietSpins;
                length = kSettle;
            } else if (served < burst) {
                length = std::min(kLongestHoldOff, 2 * length);
            } else if (served > 2 * burst) {
                length = std::max(kSettle, length / 2);
            }
        }
        bool holds = false;
        if (quiet > 0)
            --quiet;
        else
            holds = loneChaser && quick_.load(std::memory_order_relaxed);
        quiet_.store(quiet, std::memory_order_relaxed);
        held_.store(holds, std::memory_order_relaxed);
        holdOff_.store(length, std::memory_order_relaxed);
        return holds ? length : 0;
    }

    // Records what a spin saw, as run() does: its change within kQuick of its
    // first look, or not. For a test that drives holdOffFirst() alone.
    void sawQuickly(bool quick) noexcept { quick_.store(quick, std::memory_order_relaxed); }

private:
    static constexpr std::uint32_t kRoundsPerLook = 8;  // pauses between two looks at the clock

    template <class TimePoint>
    static std::int64_t since(TimePoint start) noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count();
    }

    void learn(std::int64_t spent) noexcept {
        const std::int64_t budget = budget_.load(std::memory_order_relaxed);
        const std::int64_t wanted = std::min(kLongest, 2 * spent);
        if (wanted > budget) budget_.store(wanted, std::memory_order_relaxed);
    }
    void forget() noexcept {
        const std::int64_t budget = budget_.load(std::memory_order_relaxed);
        if (budget > kShortest) budget_.store(std::max(kShortest, budget / 2), std::memory_order_relaxed);
    }

    template <class Each>
    void forEachWord(Each each) const noexcept {
        each(&budget_, sizeof budget_);
        each(&spins_, sizeof spins_);
        each(&served_, sizeof served_);
        each(&quiet_, sizeof quiet_);
        each(&quick_, sizeof quick_);
        each(&held_, sizeof held_);
        each(&holdOff_, sizeof holdOff_);
    }

    // Shared by the side's waiters; races between them only blur the budget
    // and the hold-off.
    std::atomic<std::int64_t> budget_{kLongest};
    std::atomic<std::uint32_t> spins_{0};
    std::atomic<std::uint32_t> served_{0};  // calls that went ahead at once since the last spin
    std::atomic<std::uint32_t> quiet_{0};   // spins left to do without holding off
    std::atomic<bool> quick_{false};        // the last spin saw its change within kQuick
    std::atomic<bool> held_{false};         // the last spin held off first
    std::atomic<std::int64_t> holdOff_{kSettle};
};

// One side of a queue: the consumers, who wait for a value, or the producers
// of a bounded queue, who wait for room; or the callers of waitDone. Each side
// has a lock of its own, the side's lock, under which its waiters wait and
// its listed waiters are woken.
//
// Waiting: a waiter resets the shared event, registers, looks again for what
// it waits for, and only then waits, all within one critical section of the
// side's lock. The thread that makes it ready, holding whatever lock, publishes the
// change with a sequentially consistent write and only then looks for
// registered waiters, also sequentially consistently; if it finds one, it
// sets the shared event. Either the waiter's second look sees the change, or
// the changer sees the registration and sets the event; and since the reset
// came before the registration that the changer saw, the set comes after the
// reset, stays pending, and the wait returns at once. A reset by another
// waiter that comes later may clear that signal, but that waiter's own
// second look then sees the change and takes it.
//
// Listed waiters wait on events of their own, each set once, but the list is
// the side's, so they are woken under its lock: a changer that finds any
// listed takes the side's lock to wake the first. A side that nobody waits on
// is never signalled: a change with no waiter costs two loads and no call to
// the kernel.
//
// A side that few calls wait on (the callers of waitDone) has no shared event:
// its waiters all wait on events of their own.
class WaitingSide {
public:
    // With a shared event or without one. Throws std::runtime_error when the
    // kernel cannot make the event.
    explicit WaitingSide(bool sharedEvent) : event_(sharedEvent ? platform::createEvent(true) : nullptr) {
        if (sharedEvent && !event_) throw std::runtime_error("CreateEvent failed in BQueue<T>::BQueue()");
        platform::ignoreRaces(&shared_, sizeof shared_);
        platform::ignoreRaces(&listed_, sizeof listed_);
    }
    ~WaitingSide() {
        platform::watchRaces(&shared_, sizeof shared_);
        platform::watchRaces(&listed_, sizeof listed_);
        platform::closeEvent(event_);
    }
    WaitingSide(const WaitingSide&) = delete;
    WaitingSide& operator=(const WaitingSide&) = delete;

    // Any thread, holding any lock or none, after publishing a change with a
    // sequentially consistent write: sets the shared event if a waiter of it
    // has registered. True when listed waiters wait too, whom only
    // wakeListed() under the side's lock wakes.
    bool signalShared() noexcept {
        if (shared_.load(std::memory_order_seq_cst) != 0) platform::setEvent(event_);
        return listed_.load(std::memory_order_seq_cst) != 0;
    }

    // The functions below are called holding the side's lock, `sideLock`.

    // Whether a waiter has registered for the shared event or is listed.
    // Both counts change only under the side's lock, so what it says holds
    // while the caller keeps the lock: a waiter that comes later registers
    // and then looks again.
    bool hasWaiters([[maybe_unused]] const Lock& sideLock) const noexcept MPD_REQUIRES(sideLock) {
        return shared_.load(std::memory_order_relaxed) != 0 || listed_.load(std::memory_order_relaxed) != 0;
    }

    // Wakes the first listed waiter, if any.
    void wakeListed(const Lock& sideLock) noexcept MPD_REQUIRES(sideLock) {
        if (ListedWaiter* first = first_) {
            delist(sideLock, *first);
            first->woken = true;
            if (first->wake)
                first->wake(*first);
            else
                platform::setEvent(first->event);
        }
    }

    // Wakes a waiter of the shared event and the first listed waiter, each if
    // there is one.
    void signal(const Lock& sideLock) noexcept MPD_REQUIRES(sideLock) {
        if (signalShared()) wakeListed(sideLock);
    }

    // Resets the shared event, registers, asks blocked() (under the lock)
    // once more, and while it is still true waits on the event with
    // waitOn(event), letting the lock go; returns with the lock held again and
    // the waiter gone. A side without a shared event lists a waiter of the
    // call's own instead.
    template <class WaitOn, class Blocked>
    void wait(Lock& sideLock, WaitOn waitOn, Blocked blocked) MPD_REQUIRES(sideLock);

    // Lists the waiter, asks blocked() once more, and while it is still true
    // waits with waitOn on the waiter's own event, letting the lock go;
    // returns with the lock held again and the waiter no longer listed.
    template <class WaitOn, class Blocked>
    void waitListed(Lock& sideLock, ListedWaiter& waiter, WaitOn waitOn, Blocked blocked) MPD_REQUIRES(sideLock) {
        enlist(sideLock, waiter);
        if (blocked()) {
            sideLock.unlock();
            waitOn(waiter.event);
            sideLock.lock();
        }
        delist(sideLock, waiter);
    }

    // Lists a waiter whose event a signal of this side is to set, and takes
    // it off again; a waiter that a signal took off reads listed == false. A
    // listed waiter counts as registered: once listed, it looks again before
    // it waits.
    void enlist([[maybe_unused]] const Lock& sideLock, ListedWaiter& waiter) noexcept MPD_REQUIRES(sideLock) {
        waiter.previous = last_;
        waiter.next = nullptr;
        (last_ ? last_->next : first_) = &waiter;
        last_ = &waiter;
        waiter.listed = true;
        waiter.woken = false;
        listed_.fetch_add(1, std::memory_order_seq_cst);
    }

    void delist([[maybe_unused]] const Lock& sideLock, ListedWaiter& waiter) noexcept MPD_REQUIRES(sideLock) {
        if (!waiter.listed) return;
        (waiter.previous ? waiter.previous->next : first_) = waiter.next;
        (waiter.next ? waiter.next->previous : last_) = waiter.previous;
        waiter.next = waiter.previous = nullptr;
        waiter.listed = false;
        listed_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Spins before the caller's wait, letting the lock go meanwhile: see
    // AdaptiveSpin. `room`: what the queue can hold; `burst`: what a hold-off
    // is to let build up; `mayNap`: whether the wait has no limit. Returns
    // with the lock held again.
    template <class Ready, class Stop>
    bool spin(Lock& sideLock, const Ready& ready, Stop stop, std::size_t room, std::size_t burst, bool mayNap)
        MPD_REQUIRES(sideLock) {
        if (!AdaptiveSpin::enabled()) return false;
        const void* const me = thisThread();
        const bool loneChaser = spinners_ == 0 && lastSpinner_ == me && room >= AdaptiveSpin::kRoomForBurst;
        lastSpinner_ = me;
        ++spinners_;
        sideLock.unlock();
        const bool soon = spin_.run(ready, stop, AdaptiveSpin::HoldOff{loneChaser, burst, mayNap});
        sideLock.lock();
        --spinners_;
        return soon;
    }

    // A call of the side found what it waited for at its first look: see
    // AdaptiveSpin.
    void wentAhead([[maybe_unused]] const Lock& sideLock) noexcept MPD_REQUIRES(sideLock) { spin_.wentAhead(); }

private:
    platform::Event event_;
    ListedWaiter* first_ = nullptr;
    ListedWaiter* last_ = nullptr;
    // Tells threads apart: an address of the calling thread's own.
    static const void* thisThread() noexcept {
        static thread_local const char marker = 0;
        return &marker;
    }

    AdaptiveSpin spin_;
    // Under the side's lock: waiters in spin(), and the thread of the last
    // spin.
    int spinners_ = 0;
    const void* lastSpinner_ = nullptr;
    // Read by the other side's threads at every change they make: on a cache
    // line of their own, which only waiters write.
    alignas(64) std::atomic<int> shared_{0};  // registered waiters of the shared event
    std::atomic<int> listed_{0};
};

// An event of one waiting call's own, made when it first has to wait.
class OwnEvent {
public:
    OwnEvent() = default;
    ~OwnEvent() { platform::closeEvent(event_); }
    OwnEvent(const OwnEvent&) = delete;
    OwnEvent& operator=(const OwnEvent&) = delete;

    // Throws std::runtime_error when the kernel cannot make an event.
    platform::Event get() {
        if (!event_) {
            event_ = platform::createEvent(false);
            if (!event_) throw std::runtime_error("CreateEvent failed in a BQueue<T> wait");
        }
        return event_;
    }

private:
    platform::Event event_ = nullptr;
};

template <class WaitOn, class Blocked>
void WaitingSide::wait(Lock& sideLock, WaitOn waitOn, Blocked blocked) MPD_REQUIRES(sideLock) {
    if (event_) {
        // Clears only signals of no use to this waiter: any set from here on
        // stays pending for its wait.
        platform::resetEvent(event_);
        shared_.fetch_add(1, std::memory_order_seq_cst);
        if (blocked()) {
            sideLock.unlock();
            waitOn(event_);
            sideLock.lock();
        }
        shared_.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    OwnEvent own;
    ListedWaiter waiter;
    waiter.event = own.get();
    waitListed(sideLock, waiter, waitOn, blocked);
}

// How long a waiting operation may wait. Each kind answers givesUp(), asked
// under the side's lock once the caller has found that it cannot go ahead
// (and now and then while it spins), and waits with wait(sideLock, side,
// blocked) for at most what is left, on the side's shared event or on an
// event of its own. The kinds that a wait on several queues may have also
// wait on a given event with waitOn(event).

// Waits without limit.
struct NoLimit {
    bool givesUp() const noexcept { return false; }
    void waitOn(platform::Event event) const noexcept { platform::waitForEvent(event); }
    template <class Blocked>
    void wait(Lock& sideLock, WaitingSide& side, Blocked blocked) const MPD_REQUIRES(sideLock) {
        side.wait(
            sideLock, [this](platform::Event event) { waitOn(event); }, blocked);
    }
};

// Never waits.
struct NoWait {
    bool givesUp() const noexcept { return true; }
    void waitOn(platform::Event) const noexcept {}
    template <class Blocked>
    void wait(Lock&, WaitingSide&, Blocked) const noexcept {}
};

// Waits until a point on any clock. The kernel's timer runs on a monotonic
// clock and may end a wait a little early, and Clock may be set back or
// forward meanwhile: so the deadline is checked on Clock itself after every
// wake-up, and a wait that ends early waits again for what is left.
template <class Clock, class Duration>
class Until {
public:
    explicit Until(const std::chrono::time_point<Clock, Duration>& deadline) noexcept : deadline_(deadline) {}
    bool givesUp() const noexcept { return Clock::now() >= deadline_; }
    void waitOn(platform::Event event) const noexcept {
        platform::waitForEventFor(event, waitMilliseconds(deadline_ - Clock::now()));
    }
    template <class Blocked>
    void wait(Lock& sideLock, WaitingSide& side, Blocked blocked) const MPD_REQUIRES(sideLock) {
        side.wait(
            sideLock, [this](platform::Event event) { waitOn(event); }, blocked);
    }

private:
    std::chrono::time_point<Clock, Duration> deadline_;
};

using SteadyUntil = Until<std::chrono::steady_clock, std::chrono::steady_clock::duration>;

// A deadline `limit` from now on the monotonic clock.
template <class Rep, class Period>
SteadyUntil after(std::chrono::duration<Rep, Period> limit) {
    return SteadyUntil(steadyDeadlineAfter(limit));
}

#if defined(__cpp_lib_jthread)
// libstdc++ before GCC 13, where std::atomic waits have no futex beneath them
// (on Windows, for one), can lose the wake-up that ~stop_callback waits for
// when the callback is still running on the thread that requested the stop,
// and hang the waiter for good. There a stoppable wait looks at its token
// every kStopPollMilliseconds instead of registering a callback.
#if defined(__GLIBCXX__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13 && \
    !defined(_GLIBCXX_HAVE_PLATFORM_WAIT)
#define MPD_QUEUE_STOP_CALLBACKS_SAFE 0
#else
#define MPD_QUEUE_STOP_CALLBACKS_SAFE 1
#endif
inline constexpr bool kStopCallbacksAreSafe = MPD_QUEUE_STOP_CALLBACKS_SAFE;
inline constexpr std::uint32_t kStopPollMilliseconds = 10;

// Waits without limit until a stop is requested through the token. The wait
// is on an event of the call's own, listed on the side, which the stop
// callback sets: so a stop wakes this waiter alone.
class UntilStopped {
public:
    explicit UntilStopped(std::stop_token stop) noexcept : stop_(std::move(stop)) {}
    bool givesUp() const noexcept { return stop_.stop_requested(); }
    // A wait on several queues, on the caller's own event: the callback is
    // registered for this one wait, so that it is gone before the caller's
    // event is. A stop that comes as the wait ends may leave the event set,
    // for a spurious wake-up of the caller's next wait.
    void waitOn(platform::Event event) const {
        if constexpr (kStopCallbacksAreSafe) {
            // Runs at once if the stop came after givesUp() looked.
            const std::stop_callback<Wake> wake(stop_, Wake{event});
            platform::waitForEvent(event);
        } else {
            platform::waitForEventFor(event, kStopPollMilliseconds);
        }
    }
    template <class Blocked>
    void wait(Lock& sideLock, WaitingSide& side, Blocked blocked) MPD_REQUIRES(sideLock) {
        if (!waiter_.event) waiter_.event = event_.get();
        if constexpr (kStopCallbacksAreSafe) {
            // Runs at once if the stop came after givesUp() looked.
            if (!callback_) callback_.emplace(stop_, Wake{waiter_.event});
            side.waitListed(
                sideLock, waiter_, [](platform::Event event) { platform::waitForEvent(event); }, blocked);
        } else {
            side.waitListed(
                sideLock, waiter_,
                [](platform::Event event) { platform::waitForEventFor(event, kStopPollMilliseconds); }, blocked);
        }
    }

private:
    struct Wake {
        platform::Event event;
        void operator()() const noexcept { platform::setEvent(event); }
    };

    std::stop_token stop_;
    OwnEvent event_;  // outlives the callback, which may be setting it
    ListedWaiter waiter_;
    std::optional<std::stop_callback<Wake>> callback_;
};
#endif

}  // namespace mpd::detail
