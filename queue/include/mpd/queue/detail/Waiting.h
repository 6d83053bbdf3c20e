// The pieces of BQueue's waits that a user never calls: how long a wait may
// last, and the events on which one side of the queue waits.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/platform/detail/TimeLimits.h>

#include <chrono>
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

namespace mpd::detail {


// A thread that waits on an event of its own rather than on the side's shared
// event (a wait that something besides the queue may end, such as a stop
// request). It is listed on the side while it waits; a signal of the side
// wakes the first one listed, as well as a waiter of the shared event.
struct ListedWaiter {
    platform::Event event = nullptr;
    ListedWaiter* next = nullptr;
    ListedWaiter* previous = nullptr;
    bool listed = false;
};

// One side of a queue: the consumers, who wait for a value, or the producers
// of a bounded queue, who wait for room. Every call is made under the queue's
// lock.
//
// Waiters of the shared event follow the queue's protocol: check, reset and
// start to wait within one holding of the lock, so that a signal that comes
// after the reset stays pending in the event and the wait returns at once.
// Listed waiters follow the same protocol on their own events: they enlist
// under the lock, and a signal clears them from the list and sets their
// event, which stays set until they wait on it.
//
// A side that few calls wait on (the producers of an unbounded queue, who
// never wait, and the callers of waitDone) has no shared event: its waiters
// all wait on events of their own, and signalling it with none listed does
// nothing (the platform's event calls take a null event and do nothing).
class WaitingSide {
public:
    // With a shared event or without one. Throws std::runtime_error when the
    // kernel cannot make the event.
    explicit WaitingSide(bool sharedEvent)
        : event_(sharedEvent ? platform::createEvent(true) : nullptr) {
        if (sharedEvent && !event_) throw std::runtime_error("CreateEvent failed in BQueue<T>::BQueue()");
    }
    ~WaitingSide() { platform::closeEvent(event_); }
    WaitingSide(const WaitingSide&) = delete;
    WaitingSide& operator=(const WaitingSide&) = delete;

    // Wakes one waiter of the shared event, if any waits (or leaves the event
    // signalled for the next one), and the first listed waiter.
    void signal() noexcept {
        platform::setEvent(event_);
        if (ListedWaiter* first = first_) {
            delist(*first);
            platform::setEvent(first->event);
        }
    }

    // Resets the shared event, then waits on it with waitOn(event) holding
    // no lock; returns with the lock held again. A side without a shared
    // event lists a waiter of the call's own instead.
    template <class Held, class WaitOn>
    void wait(Held& held, WaitOn waitOn);

    // Waits with waitOn on the waiter's own event, listed on this side
    // meanwhile; returns with the lock held again and the waiter no longer
    // listed.
    template <class Held, class WaitOn>
    void waitListed(Held& held, ListedWaiter& waiter, WaitOn waitOn) {
        enlist(waiter);
        held.unlock();
        waitOn(waiter.event);
        held.lock();
        delist(waiter);
    }

    // Lists a waiter whose event a signal of this side is to set, and takes
    // it off again; a waiter that a signal took off reads listed == false.
    void enlist(ListedWaiter& waiter) noexcept {
        waiter.previous = last_;
        waiter.next = nullptr;
        (last_ ? last_->next : first_) = &waiter;
        last_ = &waiter;
        waiter.listed = true;
    }

    void delist(ListedWaiter& waiter) noexcept {
        if (!waiter.listed) return;
        (waiter.previous ? waiter.previous->next : first_) = waiter.next;
        (waiter.next ? waiter.next->previous : last_) = waiter.previous;
        waiter.next = waiter.previous = nullptr;
        waiter.listed = false;
    }

private:

    platform::Event event_;
    ListedWaiter* first_ = nullptr;
    ListedWaiter* last_ = nullptr;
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

template <class Held, class WaitOn>
void WaitingSide::wait(Held& held, WaitOn waitOn) {
    if (event_) {
        platform::resetEvent(event_);
        held.unlock();
        waitOn(event_);
        held.lock();
        return;
    }
    OwnEvent own;
    ListedWaiter waiter;
    waiter.event = own.get();
    waitListed(held, waiter, waitOn);
}

// How long a waiting operation may wait. Each kind answers givesUp(), asked
// under the queue's lock once the caller has found that it cannot go ahead,
// and waits with wait(held, side) for at most what is left, on the side's
// shared event or on an event of its own. The kinds that a wait on several
// queues may have also wait on a given event with waitOn(event).

// Waits without limit.
struct NoLimit {
    bool givesUp() const noexcept { return false; }
    void waitOn(platform::Event event) const noexcept { platform::waitForEvent(event); }
    template <class Held>
    void wait(Held& held, WaitingSide& side) const {
        side.wait(held, [this](platform::Event event) { waitOn(event); });
    }
};

// Never waits.
struct NoWait {
    bool givesUp() const noexcept { return true; }
    void waitOn(platform::Event) const noexcept {}
    template <class Held>
    void wait(Held&, WaitingSide&) const noexcept {}
};

// Waits until a point on any clock. The kernel's timer runs on a monotonic
// clock and may end a wait a little early, and Clock may be set back or
// forward meanwhile: so the deadline is checked on Clock itself after every
// wake-up, and a wait that ends early waits again for what is left.
template <class Clock, class Duration>
class Until {
public:
    explicit Until(const std::chrono::time_point<Clock, Duration>& deadline) noexcept
        : deadline_(deadline) {}
    bool givesUp() const noexcept { return Clock::now() >= deadline_; }
    void waitOn(platform::Event event) const noexcept {
        platform::waitForEventFor(event, waitMilliseconds(deadline_ - Clock::now()));
    }
    template <class Held>
    void wait(Held& held, WaitingSide& side) const {
        side.wait(held, [this](platform::Event event) { waitOn(event); });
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
inline constexpr bool kStopCallbacksAreSafe = false;
#else
inline constexpr bool kStopCallbacksAreSafe = true;
#endif
inline constexpr std::uint32_t kStopPollMilliseconds = 10;

// Waits without limit until a stop is requested through the token. The wait
// is on an event of the call's own, listed on the side, which the stop
// callback sets: so a stop wakes this waiter alone.
class UntilStopped {
public:
    explicit UntilStopped(std::stop_token stop) noexcept : stop_(std::move(stop)) {}
    bool givesUp() const noexcept { return stop_.stop_requested(); }
    template <class Held>
    void wait(Held& held, WaitingSide& side) {
        if (!waiter_.event) waiter_.event = event_.get();
        if constexpr (kStopCallbacksAreSafe) {
            // Runs at once if the stop came after givesUp() looked.
            if (!callback_) callback_.emplace(stop_, Wake{waiter_.event});
            side.waitListed(held, waiter_, [](platform::Event event) { platform::waitForEvent(event); });
        } else {
            side.waitListed(held, waiter_, [](platform::Event event) {
                platform::waitForEventFor(event, kStopPollMilliseconds);
            });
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
