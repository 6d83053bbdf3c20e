// The pieces of BQueue's waits that a user never calls: when a wait gives up,
// and the event on which one side of the queue waits.
#pragma once

#include <mpd/platform/Platform.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace mpd::detail {

// When a wait gives up: never, at once, or at a point on the monotonic clock.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline never() noexcept { return Deadline(Kind::never); }
    static Deadline now() noexcept { return Deadline(Kind::now); }

    template <class Rep, class Period>
    static Deadline after(std::chrono::duration<Rep, Period> limit) {
        if (limit <= limit.zero()) return now();
        // Far enough to be no limit in practice, near enough not to overflow.
        constexpr std::chrono::hours kFar(24 * 365 * 100);
        Deadline deadline(Kind::at);
        deadline.at_ = Clock::now() +
                       (std::chrono::duration<double>(limit) < kFar
                            ? std::chrono::ceil<Clock::duration>(limit)
                            : std::chrono::duration_cast<Clock::duration>(kFar));
        return deadline;
    }

    bool passed() const noexcept {
        return kind_ == Kind::now || (kind_ == Kind::at && Clock::now() >= at_);
    }

    // Waits on the event until it is signalled or this deadline comes. The
    // caller checks passed() again afterwards: the kernel's timer may end a
    // timed wait a little early.
    void waitOn(platform::Event event) const noexcept {
        if (kind_ == Kind::never) {
            platform::waitForEvent(event);
            return;
        }
        using Milliseconds = std::chrono::duration<std::int64_t, std::milli>;
        const std::int64_t left = std::chrono::ceil<Milliseconds>(at_ - Clock::now()).count();
        const std::int64_t longest = platform::kLongestEventWait;
        platform::waitForEventFor(
            event, static_cast<std::uint32_t>(left <= 0 ? 0 : left < longest ? left : longest));
    }

private:
    enum class Kind { never, now, at };
    explicit Deadline(Kind kind) noexcept : kind_(kind) {}

    Kind kind_;
    Clock::time_point at_{};
};

// The auto-reset event on which one side waits: consumers for a value, or the
// producers of a bounded queue for room. An unbounded queue's producers never
// wait, so their side has no event and signalling it does nothing.
class WaitingSide {
public:
    explicit WaitingSide(bool needed) : event_(needed ? platform::createEvent(true) : nullptr) {
        if (needed && !event_) throw std::runtime_error("CreateEvent failed in BQueue<T>::BQueue()");
    }
    ~WaitingSide() {
        if (event_) platform::closeEvent(event_);
    }
    WaitingSide(const WaitingSide&) = delete;
    WaitingSide& operator=(const WaitingSide&) = delete;

    void signal() noexcept {
        if (event_) platform::setEvent(event_);
    }
    void reset() noexcept { platform::resetEvent(event_); }
    void wait(const Deadline& deadline) noexcept { deadline.waitOn(event_); }

private:
    platform::Event event_;
};

}  // namespace mpd::detail
