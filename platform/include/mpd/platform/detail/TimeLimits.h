// Turning a time limit into what the platform's timed waits take: a point on
// the monotonic clock, and the milliseconds left until it. For the queue's
// and the thread support's timed waits alike.
#pragma once

#include <mpd/platform/Platform.h>

#include <chrono>
#include <cstdint>

namespace mpd::detail {

using Milliseconds = std::chrono::duration<std::int64_t, std::milli>;

// Milliseconds to wait for `left`, rounded up, within what the platform takes.
template <class Rep, class Period>
std::uint32_t waitMilliseconds(std::chrono::duration<Rep, Period> left) noexcept {
    if (left <= left.zero()) return 0;
    const std::int64_t longest = platform::kLongestEventWait;
    if (std::chrono::duration<double, std::milli>(left).count() >= static_cast<double>(longest))
        return platform::kLongestEventWait;
    return static_cast<std::uint32_t>(std::chrono::ceil<Milliseconds>(left).count());
}

// `limit` from now on the monotonic clock (now itself for zero or less): far
// enough to be no limit in practice for huge limits, near enough not to
// overflow.
template <class Rep, class Period>
std::chrono::steady_clock::time_point steadyDeadlineAfter(std::chrono::duration<Rep, Period> limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (limit <= limit.zero()) return now;
    constexpr std::chrono::hours kFar(24 * 365 * 100);
    return now + (std::chrono::duration<double>(limit) < kFar ? std::chrono::ceil<Clock::duration>(limit)
                                                              : std::chrono::duration_cast<Clock::duration>(kFar));
}

}  // namespace mpd::detail
