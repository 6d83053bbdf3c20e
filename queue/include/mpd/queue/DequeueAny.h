// Taking from whichever of several queues has a value first: the dequeueAny
// functions, which pass over a queue once it is closed and drained, and
// QueueSet, which reports each queue's end once, so that a consumer of a
// work queue and a control queue learns that the work has ended while
// control is still open. BQueue.h includes this header.
//
// Both wait on two or more queues at once, of the same value type or of
// different ones, and take the front value of the first queue, in the order
// given, that has one; the result's index() says which. Priority follows
// that order on purpose, so that a control queue given first is always
// served before work; a queue given later can starve while an earlier one
// never empties.
//
// The queues may be waited on at the same time by plain consumers and by
// other such waits: each value goes to exactly one taker, and no waiter of
// either kind stays blocked while a value that it could take is queued. Each
// queue may be given once: one given twice ends the program with a message.
// Each queue's own lock is taken in turn, never two at once, so the first
// queue with a value is the first found so when each was looked at. The
// wait lists an event of its own on each queue (a design that needs no wait
// on several kernel objects, and so no limit on their number): it costs no
// processor time while it waits, and throws std::runtime_error when the
// kernel cannot make that event. What building the result throws is passed
// on, and the value stays at the front of its queue.
// A channel's Receivers may stand for their queues (Channel.h).
//
// BQueue.h includes this header after BQueue<T>; it needs no more of it.
#pragma once

#include <mpd/queue/BQueueErrc.h>
#include <mpd/queue/detail/AnyTake.h>
#include <mpd/queue/detail/CoreOf.h>
#include <mpd/queue/detail/Features.h>
#include <mpd/queue/detail/Limits.h>
#include <mpd/queue/detail/WaitResult.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

namespace mpd {

// ---- dequeueAny: a closed, drained queue is passed over -----------------------
//
// Once every queue is closed and drained, the call reports the end
// (closeReason() of each tells why, if they were closed with one).

// Blocks, without time limit, while every queue is empty and at least one is
// open. Throws BQueueClosed once every queue is closed and drained.
template <class... T>
[[nodiscard]] std::variant<T...> dequeueAny(BQueue<T>&... queues) {
    std::optional<std::variant<T...>> out;
    if (detail::AnyTake<T...>(queues...).run(detail::NoLimit{}, out) != detail::WaitResult::ready)
        throw BQueueClosed();
    return std::move(*out);
}

// Never waits: no value at once when every queue is empty.
template <class... T>
[[nodiscard]] std::optional<std::variant<T...>> tryDequeueAny(BQueue<T>&... queues) {
    std::optional<std::variant<T...>> out;
    (void)detail::AnyTake<T...>(queues...).run(detail::NoWait{}, out);
    return out;
}

// Waits at most `limit`, on a monotonic clock: no value once it has passed,
// or at once when every queue is closed and drained.
template <class Rep, class Period, class... T>
[[nodiscard]] std::optional<std::variant<T...>> dequeueAnyFor(std::chrono::duration<Rep, Period> limit,
                                                              BQueue<T>&... queues) {
    std::optional<std::variant<T...>> out;
    (void)detail::AnyTake<T...>(queues...).run(detail::after(limit), out);
    return out;
}

// Waits until `deadline` on its own clock, which is read again after every
// wake-up: no value never before the deadline has passed on that clock, or
// at once when every queue is closed and drained. A deadline already past:
// as the try form.
template <class Clock, class Duration, class... T>
[[nodiscard]] std::optional<std::variant<T...>> dequeueAnyUntil(
    const std::chrono::time_point<Clock, Duration>& deadline, BQueue<T>&... queues) {
    std::optional<std::variant<T...>> out;
    (void)detail::AnyTake<T...>(queues...).run(detail::Until<Clock, Duration>(deadline), out);
    return out;
}

namespace detail {

template <class... T, class Limit>
std::optional<std::variant<T...>> takeAny(Limit&& limit, BQueueErrc gaveUp, std::error_code& ec,
                                          BQueue<T>&... queues) {
    std::optional<std::variant<T...>> out;
    ec = errorOf(AnyTake<T...>(queues...).run(limit, out), gaveUp);
    return out;
}

}  // namespace detail

// The same, reporting through ec instead of throwing BQueueClosed: no value
// with `closed` once every queue is closed and drained; the try form with
// `empty`, the timed and deadline forms with `timedOut` (even for a limit of
// zero or less).
template <class... T>
[[nodiscard]] std::optional<std::variant<T...>> dequeueAny(std::error_code& ec, BQueue<T>&... queues) {
    return detail::takeAny(detail::NoLimit{}, BQueueErrc::closed, ec, queues...);
}
template <class... T>
[[nodiscard]] std::optional<std::variant<T...>> tryDequeueAny(std::error_code& ec, BQueue<T>&... queues) {
    return detail::takeAny(detail::NoWait{}, BQueueErrc::empty, ec, queues...);
}
template <class Rep, class Period, class... T>
[[nodiscard]] std::optional<std::variant<T...>> dequeueAnyFor(std::chrono::duration<Rep, Period> limit,
                                                              std::error_code& ec, BQueue<T>&... queues) {
    return detail::takeAny(detail::after(limit), BQueueErrc::timedOut, ec, queues...);
}
template <class Clock, class Duration, class... T>
[[nodiscard]] std::optional<std::variant<T...>> dequeueAnyUntil(
    const std::chrono::time_point<Clock, Duration>& deadline, std::error_code& ec, BQueue<T>&... queues) {
    return detail::takeAny(detail::Until<Clock, Duration>(deadline), BQueueErrc::timedOut, ec, queues...);
}

#if defined(__cpp_lib_jthread)
// Waits until a value comes on any queue or a stop is requested through
// `stop`: no value, with `stopped`, then; with `closed` once every queue is
// closed and drained. A take that can go ahead at once does, stop or not.
// The stop wakes this call alone, and a wake-up that it had taken is passed
// on.
template <class... T>
[[nodiscard]] std::optional<std::variant<T...>> dequeueAny(std::stop_token stop, std::error_code& ec,
                                                           BQueue<T>&... queues) {
    return detail::takeAny(detail::UntilStopped(std::move(stop)), BQueueErrc::stopped, ec, queues...);
}
#endif

namespace detail {

// What the takes from several sources are given: a queue, or a channel's
// Receiver (Channel.h says which queue that is), each the source of the
// values of one type.
template <class Source>
struct TakeSource {};

template <class T>
struct TakeSource<BQueue<T>> {
    using Value = T;
    static constexpr bool kIsReceiver = false;
    static BQueue<T>& queueOf(BQueue<T>& queue) noexcept { return queue; }
};

// The forms that take Receivers: every source a queue or a Receiver, and at
// least one a Receiver, so that those of queues alone stay the ones above.
template <class... Sources>
using IfSomeReceiver = std::enable_if_t<(TakeSource<Sources>::kIsReceiver || ...), int>;

}  // namespace detail

// ---- Receivers among the sources ---------------------------------------------------
//
// dequeueAny and its kin (above) take a channel's Receivers as well, mixed with
// queues in any order: dequeueAny(controlQueue, receiver). Each form is the
// one of the same name over the queues behind them, and a Receiver's channel
// counts as closed once its last Sender has gone; each Receiver outlives the
// call. QueueSet takes them the same way (below).

// Blocks while every source is empty and one is open; throws BQueueClosed
// once all are closed and drained.
template <class... Sources, detail::IfSomeReceiver<Sources...> = 0>
[[nodiscard]] std::variant<typename detail::TakeSource<Sources>::Value...> dequeueAny(Sources&... sources) {
    return mpd::dequeueAny(detail::TakeSource<Sources>::queueOf(sources)...);
}
template <class... Sources, detail::IfSomeReceiver<Sources...> = 0>
[[nodiscard]] std::optional<std::variant<typename detail::TakeSource<Sources>::Value...>> tryDequeueAny(
    Sources&... sources) {
    return mpd::tryDequeueAny(detail::TakeSource<Sources>::queueOf(sources)...);
}
template <class Rep, class Period, class... Sources, detail::IfSomeReceiver<Sources...> = 0>
[[nodiscard]] std::optional<std::variant<typename detail::TakeSource<Sources>::Value...>> dequeueAnyFor(
    std::chrono::duration<Rep, Period> limit, Sources&... sources) {
    return mpd::dequeueAnyFor(limit, detail::TakeSource<Sources>::queueOf(sources)...);
}
template <class Clock, class Duration, class... Sources, detail::IfSomeReceiver<Sources...> = 0>
[[nodiscard]] std::optional<std::variant<typename detail::TakeSource<Sources>::Value...>> dequeueAnyUntil(
    const std::chrono::time_point<Clock, Duration>& deadline, Sources&... sources) {
    return mpd::dequeueAnyUntil(deadline, detail::TakeSource<Sources>::queueOf(sources)...);
}

// The error_code forms.
template <class... Sources, detail::IfSomeReceiver<Sources...> = 0>
[[nodiscard]] std::optional<std::variant<typename detail::TakeSource<Sources>::Value...>> dequeueAny(
    std::error_code& ec, Sources&... sources) {
    return mpd::dequeueAny(ec, detail::TakeSource<Sources>::queueOf(sources)...);
}
template <class... Sources, detail::IfSomeReceiver<Sources...> = 0>
[[nodiscard]] std::optional<std::variant<typename detail::TakeSource<Sources>::Value...>> tryDequeueAny(
    std::error_code& ec, Sources&... sources) {
    return mpd::tryDequeueAny(ec, detail::TakeSource<Sources>::queueOf(sources)...);
}
template <class Rep, class Period, class... Sources, detail::IfSomeReceiver<Sources...> = 0>
[[nodiscard]] std::optional<std::variant<typename detail::TakeSource<Sources>::Value...>> dequeueAnyFor(
    std::chrono::duration<Rep, Period> limit, std::error_code& ec, Sources&... sources) {
    return mpd::dequeueAnyFor(limit, ec, detail::TakeSource<Sources>::queueOf(sources)...);
}
template <class Clock, class Duration, class... Sources, detail::IfSomeReceiver<Sources...> = 0>
[[nodiscard]] std::optional<std::variant<typename detail::TakeSource<Sources>::Value...>> dequeueAnyUntil(
    const std::chrono::time_point<Clock, Duration>& deadline, std::error_code& ec, Sources&... sources) {
    return mpd::dequeueAnyUntil(deadline, ec, detail::TakeSource<Sources>::queueOf(sources)...);
}

#if defined(__cpp_lib_jthread)
template <class... Sources, detail::IfSomeReceiver<Sources...> = 0>
[[nodiscard]] std::optional<std::variant<typename detail::TakeSource<Sources>::Value...>> dequeueAny(
    std::stop_token stop, std::error_code& ec, Sources&... sources) {
    return mpd::dequeueAny(std::move(stop), ec, detail::TakeSource<Sources>::queueOf(sources)...);
}
#endif

// ---- QueueSet: each queue's end is reported once ------------------------------
//
// A consumer's lasting wait on the same queues, in the same order: as
// dequeueAny, except that a queue found closed and drained is reported,
// once, as the end of that queue, in its place in the order, and passed over
// from then on without taking its lock. Once every queue's end has been
// reported, the set reports the end of all: dequeue() throws BQueueClosed,
// the other forms give nothing (the error_code forms with `closed`).
//
//     mpd::QueueSet set(control, work);
//     for (;;) {
//         auto next = set.dequeue();
//         if (next.ended()) { if (next.index() == 1) break; continue; }  // work ended
//         ...std::get<0>(next.value()) or std::get<1>(next.value())...
//     }
//
// A set is one consumer's: one thread at a time may call it. Several sets
// (one for each worker, say) and plain consumers may take from the same
// queues at once, and each set reports each end once. The queues outlive
// the set. The set keeps its event from one wait to the next.
template <class... T>
class QueueSet {
public:
    // What a take from the set gives: the front value of queue index(), or
    // that queue's end.
    class Next {
    public:
        // The queue, counted from 0 in the order given to the set.
        [[nodiscard]] std::size_t index() const noexcept { return index_; }
        // True when this reports that queue index() is closed and drained.
        [[nodiscard]] bool ended() const noexcept { return !value_; }
        // The value, whose index() is the queue's; throws
        // std::bad_optional_access for an end.
        [[nodiscard]] std::variant<T...>& value() & { return value_.value(); }
        [[nodiscard]] const std::variant<T...>& value() const& { return value_.value(); }
        [[nodiscard]] std::variant<T...>&& value() && { return std::move(value_.value()); }

    private:
        friend class QueueSet;
        Next(std::size_t index, std::optional<std::variant<T...>> value) noexcept(
            std::is_nothrow_move_constructible_v<std::variant<T...>>)
            : index_(index), value_(std::move(value)) {}

        std::size_t index_;
        std::optional<std::variant<T...>> value_;
    };

    explicit QueueSet(BQueue<T>&... queues) noexcept : take_(typename Take::ReportEnds{}, queues...) {}
    // The same over channels' Receivers (Channel.h) as well, mixed with
    // queues in any order: QueueSet set(control, receiver). The Receivers
    // outlive the set, as the queues do.
    template <class... Sources, detail::IfSomeReceiver<Sources...> = 0>
    explicit QueueSet(Sources&... sources) noexcept : QueueSet(detail::TakeSource<Sources>::queueOf(sources)...) {}
    QueueSet(const QueueSet&) = delete;
    QueueSet& operator=(const QueueSet&) = delete;

    // Blocks, without time limit, while every queue whose end has not been
    // reported is empty and open. Throws BQueueClosed once every queue's end
    // has been reported.
    [[nodiscard]] Next dequeue() {
        std::error_code ec;
        std::optional<Next> next = run(detail::NoLimit{}, BQueueErrc::closed, ec);
        if (!next) throw BQueueClosed();
        return std::move(*next);
    }
    // Nothing, with `closed`, once every queue's end has been reported.
    [[nodiscard]] std::optional<Next> dequeue(std::error_code& ec) {
        return run(detail::NoLimit{}, BQueueErrc::closed, ec);
    }

    // Never waits: nothing at once when every queue still open is empty
    // (with `empty`).
    [[nodiscard]] std::optional<Next> tryDequeue() {
        std::error_code ignored;
        return run(detail::NoWait{}, BQueueErrc::empty, ignored);
    }
    [[nodiscard]] std::optional<Next> tryDequeue(std::error_code& ec) {
        return run(detail::NoWait{}, BQueueErrc::empty, ec);
    }

    // Waits at most `limit` on a monotonic clock: nothing once it has passed
    // (with `timedOut`, even for a limit of zero or less).
    template <class Rep, class Period>
    [[nodiscard]] std::optional<Next> dequeueFor(std::chrono::duration<Rep, Period> limit) {
        std::error_code ignored;
        return run(detail::after(limit), BQueueErrc::timedOut, ignored);
    }
    template <class Rep, class Period>
    [[nodiscard]] std::optional<Next> dequeueFor(std::chrono::duration<Rep, Period> limit, std::error_code& ec) {
        return run(detail::after(limit), BQueueErrc::timedOut, ec);
    }

    // Waits until `deadline` on its own clock, which is read again after
    // every wake-up: nothing (with `timedOut`) never before it has passed.
    template <class Clock, class Duration>
    [[nodiscard]] std::optional<Next> dequeueUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::error_code ignored;
        return run(detail::Until<Clock, Duration>(deadline), BQueueErrc::timedOut, ignored);
    }
    template <class Clock, class Duration>
    [[nodiscard]] std::optional<Next> dequeueUntil(const std::chrono::time_point<Clock, Duration>& deadline,
                                                   std::error_code& ec) {
        return run(detail::Until<Clock, Duration>(deadline), BQueueErrc::timedOut, ec);
    }

#if defined(__cpp_lib_jthread)
    // Waits until a value or an end comes, or a stop is requested through
    // `stop`: nothing, with `stopped`, then. The stop wakes this call alone,
    // and a wake-up that it had taken is passed on.
    [[nodiscard]] std::optional<Next> dequeue(std::stop_token stop, std::error_code& ec) {
        return run(detail::UntilStopped(std::move(stop)), BQueueErrc::stopped, ec);
    }
#endif

    // Whether queue `index` (counted from 0) has had its end reported.
    [[nodiscard]] bool ended(std::size_t index) const noexcept { return take_.passesOver(index); }

private:
    using Take = detail::AnyTake<T...>;

    template <class Limit>
    std::optional<Next> run(Limit&& limit, BQueueErrc gaveUp, std::error_code& ec) {
        std::optional<std::variant<T...>> out;
        const detail::WaitResult result = take_.run(limit, out);
        ec = detail::errorOf(result, gaveUp);
        if (result != detail::WaitResult::ready) return std::nullopt;
        // A value, or the end of the queue endedQueue().
        const std::size_t index = out ? out->index() : take_.endedQueue();
        return Next(index, std::move(out));
    }

    Take take_;
};

template <class... T>
QueueSet(BQueue<T>&...) -> QueueSet<T...>;
template <class... Sources, detail::IfSomeReceiver<Sources...> = 0>
QueueSet(Sources&...) -> QueueSet<typename detail::TakeSource<Sources>::Value...>;

}  // namespace mpd
