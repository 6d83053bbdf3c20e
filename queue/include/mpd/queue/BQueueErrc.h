// How BQueue reports that it cannot go ahead: the exception BQueueClosed,
// and the status codes that its std::error_code forms report, in the
// category "BQueue".
#pragma once

#include <mpd/platform/detail/Diagnostics.h>

#include <exception>
#include <string>
#include <system_error>
#include <type_traits>

namespace mpd {

// The classes here are defined whole in this header, so their vtables are
// emitted where they are used.
MPD_CLANG_ALLOW_BEGIN("-Wweak-vtables")

// Thrown by a put on a closed queue, and by dequeue() on one that is closed
// and drained. what(): "BQueue is closed".
class BQueueClosed : public std::exception {
public:
    const char* what() const noexcept override { return "BQueue is closed"; }
};

// Why a queue operation did not go ahead.
enum class BQueueErrc {
    empty = 1,  // a try take found no value
    full,       // a try put found no room
    closed,     // a put on a closed queue, or a take on a closed, drained one
    timedOut,   // a timed or deadline wait gave up; equals std::errc::timed_out
    stopped,    // a stop was requested; equals std::errc::operation_canceled
};

namespace detail {

class BQueueCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "BQueue"; }

    std::string message(int code) const override {
        switch (static_cast<BQueueErrc>(code)) {
        case BQueueErrc::empty: return "BQueue is empty";
        case BQueueErrc::full: return "BQueue is full";
        case BQueueErrc::closed: return "BQueue is closed";
        case BQueueErrc::timedOut: return "BQueue wait timed out";
        case BQueueErrc::stopped: return "BQueue wait stopped";
        }
        return "unknown BQueue error";
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<BQueueErrc>(code)) {
        case BQueueErrc::timedOut: return std::errc::timed_out;
        case BQueueErrc::stopped: return std::errc::operation_canceled;
        case BQueueErrc::empty:
        case BQueueErrc::full:
        case BQueueErrc::closed: break;
        }
        return std::error_condition(code, *this);
    }
};

}  // namespace detail

MPD_CLANG_ALLOW_END

// The one category object of BQueue's codes; name() is "BQueue".
inline const std::error_category& bqueueCategory() noexcept {
    // Destroyed at exit, as the standard library's own categories are.
    MPD_CLANG_ALLOW_BEGIN("-Wexit-time-destructors")
    static const detail::BQueueCategory category;
    MPD_CLANG_ALLOW_END
    return category;
}

inline std::error_code make_error_code(BQueueErrc code) noexcept {
    return std::error_code(static_cast<int>(code), bqueueCategory());
}

}  // namespace mpd

template <>
struct std::is_error_code_enum<mpd::BQueueErrc> : std::true_type {};
