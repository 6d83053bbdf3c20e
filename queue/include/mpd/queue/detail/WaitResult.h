// How a wait of a queue operation ended, and the one mapping from that to the
// error code that the error_code forms report.
#pragma once

#include <mpd/queue/BQueueErrc.h>

#include <cstddef>
#include <limits>
#include <system_error>

namespace mpd::detail {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// ready: the caller may act (a value to take, room to put); closed: the queue
// has its end to report (for a put, closed; for a take, closed and drained);
// gaveUp: the caller's own limit (a deadline, a stop, a cancellation) ended
// the wait first.
enum class WaitResult { ready, closed, gaveUp };

// The code for it: none when ready, BQueueErrc::closed at the end, and
// otherwise what the form gives up with (empty, full, timedOut, stopped, or
// asio's operation_aborted). So `closed` wins over every other code.
inline std::error_code errorOf(WaitResult result, std::error_code gaveUp) noexcept {
    switch (result) {
    case WaitResult::ready: return std::error_code();
    case WaitResult::closed: return BQueueErrc::closed;
    case WaitResult::gaveUp: break;
    }
    return gaveUp;
}

}  // namespace mpd::detail
