// How long a waiting operation of a BQueue may wait: not at all, without
// limit, until a deadline on any clock, or until a stop is requested.
//
// Each kind answers givesUp(), asked under the side's lock once the caller has
// found that it cannot go ahead (and now and then while it spins), and waits
// with wait(side, blocked) for at most what is left, on the side's shared
// event or on an event of its own (Side.h). A wait on several queues waits on
// an event of the caller's own with waitOn(event). kEndless says that no
// deadline or stop can cut the wait short, so a hold-off may sleep (Spin.h).
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/platform/detail/TimeLimits.h>
#include <mpd/queue/detail/Features.h>
#include <mpd/queue/detail/Side.h>
#include <mpd/queue/detail/ThreadSafety.h>
#include <mpd/queue/detail/Waiters.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace mpd::detail {

// Waits without limit.
struct NoLimit {
    static constexpr bool kEndless = true;
    bool givesUp() const noexcept { return false; }
    void waitOn(platform::Event event) const noexcept { platform::waitForEvent(event); }
    template <class Blocked>
    void wait(Side& side, Blocked blocked) const MPD_REQUIRES(side) {
        side.wait([this](platform::Event event) { waitOn(event); }, blocked);
    }
};

// Never waits.
struct NoWait {
    static constexpr bool kEndless = false;
    bool givesUp() const noexcept { return true; }
    void waitOn(platform::Event) const noexcept {}
    template <class Blocked>
    void wait(Side&, Blocked) const noexcept {}
};

// Waits until a point on any clock. The kernel's timer runs on a monotonic
// clock and may end a wait a little early, and Clock may be set back or
// forward meanwhile: so the deadline is checked on Clock itself after every
// wake-up, and a wait that ends early waits again for what is left.
template <class Clock, class Duration>
class Until {
public:
    static constexpr bool kEndless = false;
    explicit Until(const std::chrono::time_point<Clock, Duration>& deadline) noexcept : deadline_(deadline) {}
    bool givesUp() const noexcept { return Clock::now() >= deadline_; }
    void waitOn(platform::Event event) const noexcept {
        platform::waitForEventFor(event, waitMilliseconds(deadline_ - Clock::now()));
    }
    template <class Blocked>
    void wait(Side& side, Blocked blocked) const MPD_REQUIRES(side) {
        side.wait([this](platform::Event event) { waitOn(event); }, blocked);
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
// Where a stop callback may not be destroyed safely while another thread
// runs it (Features.h), a stoppable wait looks at its token every
// kStopPollMilliseconds instead of registering a callback.
inline constexpr bool kStopCallbacksAreSafe = MPD_QUEUE_STOP_CALLBACKS_SAFE;
inline constexpr std::uint32_t kStopPollMilliseconds = 10;

// Waits without limit until a stop is requested through the token. The wait
// is on an event of the call's own, listed on the side, which the stop
// callback sets: so a stop wakes this waiter alone.
class UntilStopped {
public:
    static constexpr bool kEndless = false;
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
    void wait(Side& side, Blocked blocked) MPD_REQUIRES(side) {
        if (!waiter_.event) waiter_.event = event_.get();
        if constexpr (kStopCallbacksAreSafe) {
            // Runs at once if the stop came after givesUp() looked.
            if (!callback_) callback_.emplace(stop_, Wake{waiter_.event});
            side.waitListed(
                waiter_, [](platform::Event event) { platform::waitForEvent(event); }, blocked);
        } else {
            side.waitListed(
                waiter_, [](platform::Event event) { platform::waitForEventFor(event, kStopPollMilliseconds); },
                blocked);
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
