// BQueue<T>: a first-in-first-out queue that threads share, unbounded or
// bounded, which the producer side can close; and Lock, the critical section
// it is built on.
//
// Inside: producers append under a lock of their own and consumers take under
// theirs, so a put and a take do not wait for each other; the values live in
// blocks of slots that are reused as they drain, a backlog's blocks by the
// next backlog. A call that has to wait spins first for a few microseconds at
// most, holding no lock, for the value or the room it waits for, then sleeps
// in the kernel until another thread wakes it: it never polls, and a thread
// blocked on an empty queue uses no processor time. A waiter that keeps
// catching up with a streaming other side (a consumer right behind a fast
// producer) first holds off without looking, for up to some 64 us (slept
// away, where the wait has no limit), so that a burst builds up and the two
// threads stop trading cache lines value by value; a ping-pong, or values
// that come one at a time, keep the spin's latency. A put or take that
// nobody waits for makes no system call.
//
// Construct a queue before any other thread can reach it; from then on any
// thread may call any operation, in any order, until it is destroyed, which
// happens only when no thread is inside an operation or will call one again.
// The queue owns the values it holds: those still queued when it is destroyed
// are destroyed undelivered.
//
// Order: values leave in the order in which their puts took the producers'
// lock, each through exactly one take. No consumer stays blocked while a value is
// queued, nor a producer while there is room.
//
// Memory: everything a producer did before a put happens before everything a
// consumer does after the take that returns that value; and a close happens
// before every take that reports the end (BQueueClosed or no value from a
// closed, drained queue) and every put that it makes throw.
//
// Values: T must be move-constructible (or copy-constructible). An exception
// from copying, moving or constructing T leaves the queue as it was and its
// locks free: a failed put adds nothing, a failed take keeps the front value.
// The queue runs T's constructors, assignments and destructor (and the
// iterators of enqueueRange and the batch takes) holding one of its locks, in the
// middle of an operation: that code must not call any operation of the same
// queue but capacity(). A build with MPD_QUEUE_CHECKS (by default where
// NDEBUG is not defined) ends the process with a message when it does. What
// the caller runs itself may: the destructor of a value that a take gave it,
// or of the argument it put. Nor may the destructors of the values still
// queued when the queue is destroyed call it.
//
// Forms: every put, and dequeue(), come in a form that throws BQueueClosed
// (dequeue() the reason the queue was closed with, if it has one) and one
// that reports through a std::error_code (BQueueErrc, in the category
// "BQueue") and never throws either. The other takes (tryDequeue,
// dequeueFor, dequeueUntil, the batch takes) never throw BQueueClosed: on a
// closed, drained queue they give no value, and their error_code forms say
// `closed`. Every form passes on what T's constructors throw and
// std::bad_alloc. The error_code forms clear the code on success; when a
// call cannot go ahead, `closed` (a closed queue for a put, a closed and
// drained one for a take) wins over every other code, and it is all they say
// of a close with a reason: closeReason() tells why.
#pragma once

#include <mpd/queue/BQueueErrc.h>
#include <mpd/queue/Lock.h>
#include <mpd/queue/detail/CoreOf.h>
#include <mpd/queue/detail/Features.h>
#include <mpd/queue/detail/Limits.h>
#include <mpd/queue/detail/QueueCore.h>
#include <mpd/queue/detail/WaitResult.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

namespace mpd {

template <typename T>
class BQueue {
    using NoLimit = detail::NoLimit;
    using NoWait = detail::NoWait;
    using WaitResult = detail::WaitResult;

public:
    // ---- Construction -----------------------------------------------------

    // An unbounded queue: puts never wait for room.
    BQueue() : BQueue(detail::kUnbounded) {}

    // A queue that holds at most `capacity` values; puts on a full one wait
    // for room. Throws std::invalid_argument ("BQueue capacity must be at
    // least 1") for 0, and std::runtime_error ("CreateEvent failed in
    // BQueue<T>::BQueue()") when the kernel cannot make an event; whatever it
    // had built is released first.
    explicit BQueue(std::size_t capacity) : core_(capacity) {}

    BQueue(const BQueue&) = delete;
    BQueue& operator=(const BQueue&) = delete;

    // ---- Puts ---------------------------------------------------------------
    //
    // Each put adds one value at the back. On an unbounded queue a put waits
    // only for the producers' lock, and, where the values' destructor is not
    // trivial, a blocking put (enqueue, emplace, enqueueRange) may first hold
    // back, spinning for at most 64 microseconds, while the queue's one
    // consumer takes a burst: one that frees what the producers allocate
    // would otherwise slow both threads down (detail/Spin.h, Giving way). On
    // a full bounded queue a put blocks, holding no lock and never polling,
    // until a take makes room, the queue closes, or the form gives up. On a
    // closed queue, or one that closes while the put waits, a put adds
    // nothing: the throwing forms throw BQueueClosed, the error_code forms
    // report `closed`. A put that adds nothing leaves its argument untouched.

    // Blocks while the queue is full.
    void enqueue(const T& value) { throwIfClosed(core_.put(NoLimit{}, value)); }
    void enqueue(T&& value) { throwIfClosed(core_.put(NoLimit{}, std::move(value))); }
    // False with `closed`.
    [[nodiscard]] bool enqueue(const T& value, std::error_code& ec) {
        return report(core_.put(NoLimit{}, value), BQueueErrc::closed, ec);
    }
    [[nodiscard]] bool enqueue(T&& value, std::error_code& ec) {
        return report(core_.put(NoLimit{}, std::move(value)), BQueueErrc::closed, ec);
    }

    // As enqueue, constructing the value in place from args.
    template <class... Args>
    void emplace(Args&&... args) {
        throwIfClosed(core_.put(NoLimit{}, std::forward<Args>(args)...));
    }

    // Never waits for room: false at once when the queue is full (the
    // error_code form: with `full`, or `closed`).
    [[nodiscard]] bool tryEnqueue(const T& value) { return throwIfClosed(core_.put(NoWait{}, value)); }
    [[nodiscard]] bool tryEnqueue(T&& value) { return throwIfClosed(core_.put(NoWait{}, std::move(value))); }
    [[nodiscard]] bool tryEnqueue(const T& value, std::error_code& ec) {
        return report(core_.put(NoWait{}, value), BQueueErrc::full, ec);
    }
    [[nodiscard]] bool tryEnqueue(T&& value, std::error_code& ec) {
        return report(core_.put(NoWait{}, std::move(value)), BQueueErrc::full, ec);
    }

    // Waits for room at most `limit` on a monotonic clock; false once the
    // limit has passed with no room (with `timedOut`, even for a limit of
    // zero or less, which waits not at all).
    template <class Rep, class Period>
    [[nodiscard]] bool enqueueFor(const T& value, std::chrono::duration<Rep, Period> limit) {
        return throwIfClosed(core_.put(detail::after(limit), value));
    }
    template <class Rep, class Period>
    [[nodiscard]] bool enqueueFor(T&& value, std::chrono::duration<Rep, Period> limit) {
        return throwIfClosed(core_.put(detail::after(limit), std::move(value)));
    }
    template <class Rep, class Period>
    [[nodiscard]] bool enqueueFor(const T& value, std::chrono::duration<Rep, Period> limit, std::error_code& ec) {
        return report(core_.put(detail::after(limit), value), BQueueErrc::timedOut, ec);
    }
    template <class Rep, class Period>
    [[nodiscard]] bool enqueueFor(T&& value, std::chrono::duration<Rep, Period> limit, std::error_code& ec) {
        return report(core_.put(detail::after(limit), std::move(value)), BQueueErrc::timedOut, ec);
    }

    // Waits for room until `deadline` on its own clock, which is read again
    // after every wake-up: false (with `timedOut`) never before the deadline
    // has passed on that clock. A deadline already past: as the try form.
    template <class Clock, class Duration>
    [[nodiscard]] bool enqueueUntil(const T& value, const std::chrono::time_point<Clock, Duration>& deadline) {
        return throwIfClosed(core_.put(detail::Until<Clock, Duration>(deadline), value));
    }
    template <class Clock, class Duration>
    [[nodiscard]] bool enqueueUntil(T&& value, const std::chrono::time_point<Clock, Duration>& deadline) {
        return throwIfClosed(core_.put(detail::Until<Clock, Duration>(deadline), std::move(value)));
    }
    template <class Clock, class Duration>
    [[nodiscard]] bool enqueueUntil(const T& value, const std::chrono::time_point<Clock, Duration>& deadline,
                                    std::error_code& ec) {
        return report(core_.put(detail::Until<Clock, Duration>(deadline), value), BQueueErrc::timedOut, ec);
    }
    template <class Clock, class Duration>
    [[nodiscard]] bool enqueueUntil(T&& value, const std::chrono::time_point<Clock, Duration>& deadline,
                                    std::error_code& ec) {
        return report(core_.put(detail::Until<Clock, Duration>(deadline), std::move(value)), BQueueErrc::timedOut,
                      ec);
    }

#if defined(__cpp_lib_jthread)
    // Waits for room until a stop is requested through `stop`: false with
    // `stopped` then, adding nothing. A put that can go ahead at once does,
    // stop or not. The stop wakes this call alone. Throws std::runtime_error
    // when the kernel cannot make the event that the wait needs.
    [[nodiscard]] bool enqueue(const T& value, std::stop_token stop, std::error_code& ec) {
        return report(core_.put(detail::UntilStopped(std::move(stop)), value), BQueueErrc::stopped, ec);
    }
    [[nodiscard]] bool enqueue(T&& value, std::stop_token stop, std::error_code& ec) {
        return report(core_.put(detail::UntilStopped(std::move(stop)), std::move(value)), BQueueErrc::stopped, ec);
    }
#endif

    // Puts the values of [first, last) in order. On an unbounded queue they go
    // in within one critical section of the producers' lock, so no other put falls
    // between them, and become visible to consumers at once;
    // a bounded queue takes as many as it has room for in each critical section and
    // waits for room for the rest. An empty range on an open queue returns at
    // once, full or not. Throws BQueueClosed on a closed queue (for an empty
    // range too) or once it closes meanwhile; the values put before stay
    // queued. A value whose copy throws is not added, and those before it
    // stay queued.
    template <class InputIt>
    void enqueueRange(InputIt first, InputIt last) {
        if (core_.putRange(first, last) == WaitResult::closed) throw BQueueClosed();
    }

    // ---- Takes --------------------------------------------------------------
    //
    // Each take removes and returns the oldest value: moved out where T's move
    // constructor cannot throw, copied otherwise. A closed queue still gives
    // the values queued before the close, in order; once they are gone it is
    // drained, and no take waits any more: dequeue() throws, the other forms
    // give no value (the error_code forms with `closed`). A single consumer
    // wakes once for a burst of puts; now and then a take has a spurious
    // wake-up (a signal that came late, for a value it had already taken),
    // looks again and waits again.

    // Blocks, without time limit, while the queue is empty and open. Once it
    // is closed and drained, rethrows the close's reason, or throws
    // BQueueClosed after a plain close.
    [[nodiscard]] T dequeue() { return core_.takeOrThrow(); }
    // No value, with `closed`, once the queue is closed and drained, whether
    // or not the close had a reason (closeReason() gives it).
    [[nodiscard]] std::optional<T> dequeue(std::error_code& ec) {
        return core_.take(NoLimit{}, BQueueErrc::closed, ec);
    }

    // Never waits: no value at once on an empty queue (with `empty`, or
    // `closed` once closed and drained).
    [[nodiscard]] std::optional<T> tryDequeue() { return take(NoWait{}); }
    [[nodiscard]] std::optional<T> tryDequeue(std::error_code& ec) {
        return core_.take(NoWait{}, BQueueErrc::empty, ec);
    }

    // Waits at most `limit` on a monotonic clock; a wake-up that finds
    // nothing waits only for what is left. No value once the limit has
    // passed (with `timedOut`, even for a limit of zero or less, which waits
    // not at all), and none, without throwing, once the queue is closed and
    // drained (with `closed`, whatever the close's reason).
    template <class Rep, class Period>
    [[nodiscard]] std::optional<T> dequeueFor(std::chrono::duration<Rep, Period> limit) {
        return take(detail::after(limit));
    }
    template <class Rep, class Period>
    [[nodiscard]] std::optional<T> dequeueFor(std::chrono::duration<Rep, Period> limit, std::error_code& ec) {
        return core_.take(detail::after(limit), BQueueErrc::timedOut, ec);
    }

    // Waits until `deadline` on its own clock, which is read again after
    // every wake-up: no value (with `timedOut`) never before the deadline has
    // passed on that clock. A deadline already past: as the try form.
    template <class Clock, class Duration>
    [[nodiscard]] std::optional<T> dequeueUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
        return take(detail::Until<Clock, Duration>(deadline));
    }
    template <class Clock, class Duration>
    [[nodiscard]] std::optional<T> dequeueUntil(const std::chrono::time_point<Clock, Duration>& deadline,
                                                std::error_code& ec) {
        return core_.take(detail::Until<Clock, Duration>(deadline), BQueueErrc::timedOut, ec);
    }

#if defined(__cpp_lib_jthread)
    // Waits until a value comes or a stop is requested through `stop`: no
    // value, with `stopped`, then. A take that can go ahead at once does,
    // stop or not. The stop wakes this call alone, and a wake-up that it had
    // taken is passed on. Throws std::runtime_error when the kernel cannot
    // make the event that the wait needs.
    [[nodiscard]] std::optional<T> dequeue(std::stop_token stop, std::error_code& ec) {
        return core_.take(detail::UntilStopped(std::move(stop)), BQueueErrc::stopped, ec);
    }
#endif

    // Batch takes: move the oldest values, as many as are queued and at most
    // `most`, in order, to `out`, within one critical section of the consumers' lock,
    // and return how many. They return 0 at once for a `most` of 0, and
    // otherwise only when they give up or the queue is closed and drained:
    // they never throw BQueueClosed nor a close's reason (closeReason() tells
    // why the stream ended). If writing a value to `out` throws, the values
    // before it have been taken, it and those after it stay at the front, and
    // the lock is free.

    // Blocks, without time limit, while the queue is empty and open.
    template <class OutputIt>
    [[nodiscard]] std::size_t dequeueSome(OutputIt out, std::size_t most) {
        return core_.takeSome(out, most, NoLimit{});
    }
    // Never waits: 0 at once on an empty queue.
    template <class OutputIt>
    [[nodiscard]] std::size_t tryDequeueSome(OutputIt out, std::size_t most) {
        return core_.takeSome(out, most, NoWait{});
    }
    // Waits at most `limit`, on a monotonic clock, for a first value.
    template <class OutputIt, class Rep, class Period>
    [[nodiscard]] std::size_t dequeueSomeFor(OutputIt out, std::size_t most,
                                             std::chrono::duration<Rep, Period> limit) {
        return core_.takeSome(out, most, detail::after(limit));
    }

    // The range that values() returns: neither copied nor moved, alive for
    // its loop. Its iterator is an input iterator whose *it is the taken
    // value as an rvalue, so move-only values loop too. Defined in
    // detail/ValueRange.h.
    class ValueRange;

    // The values as a range for range-for, each taken with a blocking take
    // and moved out:
    //     for (T value : queue.values()) ...
    // The loop ends once the queue is closed and drained, by rethrowing the
    // close's reason if it has one. Several threads may loop over one queue;
    // each value reaches one of them. The range is for one loop, on the
    // thread that made it.
    [[nodiscard]] ValueRange values() { return ValueRange(*this); }

#if defined(__cpp_lib_jthread)
    // As values(), and the loop also ends, without throwing, once a stop is
    // requested through `stop`: a value that can be taken at once is taken
    // first, stop or not, and the values after it stay queued. The stop
    // wakes this loop alone, and a wake-up that it had taken is passed on.
    // Throws std::runtime_error when the kernel cannot make the event that
    // the wait needs.
    [[nodiscard]] ValueRange values(std::stop_token stop) { return ValueRange(*this, std::move(stop)); }
#endif

    // ---- Close --------------------------------------------------------------

    // Final: every later put adds nothing (and throws BQueueClosed), and every
    // thread blocked in the queue is released (a blocked put adds nothing; a
    // blocked take reports the end). No later call blocks. The first close
    // wins: a later one, with or without a reason, changes nothing.
    void close() noexcept { close(nullptr); }

    // As close(), keeping `reason` (if it is not null) for the consumers: once
    // the values queued before the close are taken, dequeue() and a values()
    // loop rethrow it instead of throwing BQueueClosed.
    void close(std::exception_ptr reason) noexcept { core_.close(std::move(reason)); }

    // ---- Completion -----------------------------------------------------------
    //
    // Every value put counts as unfinished until a consumer that took it
    // calls taskDone(). waitDone() lets a producer wait until all its work
    // has been processed, not just taken. A close does not end the wait: the
    // values still queued can still be taken and done.

    // Marks one value taken earlier as finished. Throws std::logic_error
    // ("BQueue::taskDone called more times than values were put"), changing
    // nothing, when no value is unfinished.
    void taskDone() { core_.taskDone(); }

    // Blocks, without time limit, until every value ever put has had its
    // taskDone(); a put while it waits extends the wait. At once when none is
    // unfinished. Throws std::runtime_error when the kernel cannot make the
    // event that the wait needs.
    void waitDone() { core_.awaitDone(NoLimit{}); }

    // As waitDone(), waiting at most `limit` on a monotonic clock; false once
    // the limit has passed with values unfinished.
    template <class Rep, class Period>
    [[nodiscard]] bool waitDoneFor(std::chrono::duration<Rep, Period> limit) {
        return core_.awaitDone(detail::after(limit));
    }

#if defined(__cpp_lib_jthread)
    // As waitDone(), until a stop is requested through `stop`: false then,
    // with values unfinished. The stop wakes this call alone.
    [[nodiscard]] bool waitDone(std::stop_token stop) {
        return core_.awaitDone(detail::UntilStopped(std::move(stop)));
    }
#endif

#if MPD_QUEUE_COROUTINES
    // ---- Coroutines (C++20; defined in mpd/queue/Async.h, to include) -------
    //
    // co_await queue.dequeueAsync(scheduler) and queue.enqueueAsync(value,
    // scheduler): a take and a put for a coroutine, with what dequeue() and
    // enqueue() promise of order, close and delivery. One that can go ahead
    // at once does, without suspending. One that has to wait suspends the
    // coroutine, listed on its side of the queue, holding no thread and no
    // event, and resumes it through `scheduler` (see Async.h) when it has
    // finished: never inside another thread's call of the queue, nor with a
    // lock of the queue held. Each returns an awaitable to co_await once, at
    // once, in the coroutine that called it. Each passes on what T's
    // constructors throw, the value staying queued, and std::bad_alloc.

    // The oldest value; once the queue is closed and drained, rethrows the
    // close's reason or throws BQueueClosed, as dequeue() does.
    template <class Scheduler>
    [[nodiscard]] auto dequeueAsync(Scheduler scheduler);
    // The oldest value, or no value with `closed` once the queue is closed
    // and drained, as dequeue(ec) says it.
    template <class Scheduler>
    [[nodiscard]] auto dequeueAsync(Scheduler scheduler, std::error_code& ec);

    // Puts `value` once there is room (at once on an unbounded queue);
    // throws BQueueClosed, putting nothing, on a closed queue.
    template <class Scheduler>
    [[nodiscard]] auto enqueueAsync(T value, Scheduler scheduler);
    // As above, and reports instead: true when it put, false with `closed`.
    template <class Scheduler>
    [[nodiscard]] auto enqueueAsync(T value, Scheduler scheduler, std::error_code& ec);

#if defined(__cpp_lib_jthread)
    // As the error_code forms, and a stop requested through `stop` ends the
    // call: no value, or nothing put, with `stopped`. A stop requested before
    // the call takes or puts wins over a value or room, even one there at
    // once or one it was woken for, so that a coroutine stopped and dropped
    // with what it awaited loses and duplicates nothing; only the end of a
    // closed queue (for a take, closed and drained) is reported before it,
    // as `closed`. The stop resumes this coroutine alone, through its
    // scheduler, and a wake-up that it had been given is passed on. Needs a
    // standard library whose std::stop_callback can be destroyed while
    // another thread runs it (a static_assert says so).
    template <class Scheduler>
    [[nodiscard]] auto dequeueAsync(Scheduler scheduler, std::stop_token stop, std::error_code& ec);
    template <class Scheduler>
    [[nodiscard]] auto enqueueAsync(T value, Scheduler scheduler, std::stop_token stop, std::error_code& ec);
#endif
#endif

    // ---- Observers ----------------------------------------------------------
    //
    // Snapshots: true when taken, perhaps stale when read. A close that
    // isClosed() reports, or whose reason closeReason() gives, happens before
    // the call returns.

    [[nodiscard]] bool isClosed() const noexcept { return core_.isClosed(); }

    // The reason the queue was closed with; null while it is open and after a
    // plain close.
    [[nodiscard]] std::exception_ptr closeReason() const noexcept { return core_.closeReason(); }

    // Values put and not yet taken. Takes both locks, so that it never sees
    // half a put or half a batch take.
    [[nodiscard]] std::size_t size() const noexcept { return core_.size(); }

    // Fixed at construction; the largest std::size_t for an unbounded queue.
    [[nodiscard]] std::size_t capacity() const noexcept { return core_.capacity(); }

private:
    friend detail::QueueCore<T>& detail::coreOf<T>(BQueue<T>& queue) noexcept;

    template <class Limit>
    std::optional<T> take(Limit&& limit) {
        std::error_code ignored;
        return core_.take(limit, BQueueErrc::empty, ignored);
    }

    static bool throwIfClosed(WaitResult result) {
        if (result == WaitResult::closed) throw BQueueClosed();
        return result == WaitResult::ready;
    }

    static bool report(WaitResult result, BQueueErrc gaveUp, std::error_code& ec) noexcept {
        ec = detail::errorOf(result, gaveUp);
        return result == WaitResult::ready;
    }

    detail::QueueCore<T> core_;
};

namespace detail {

// The inside of a queue, for what waits on it by name (NamedWaiters.h).
template <class T>
QueueCore<T>& coreOf(BQueue<T>& queue) noexcept {
    return queue.core_;
}

}  // namespace detail
}  // namespace mpd

#include <mpd/queue/detail/ValueRange.h>
// Taking from whichever of several queues has a value: dequeueAny, QueueSet.
#include <mpd/queue/DequeueAny.h>
