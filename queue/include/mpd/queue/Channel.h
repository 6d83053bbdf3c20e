// Channels: a BQueue<T> reached only through its two kinds of end, Sender<T>
// and Receiver<T>, which close it as they go, so that neither side waits for
// ever on a side that is gone.
//
//     auto [sender, receiver] = mpd::makeChannel<Job>(64);
//
// A Sender puts, a Receiver takes, each with every form the queue has, under
// the same names and with the same contracts (BQueue.h): order, the close
// and its reason, what blocks and for how long, what each form returns and
// throws, the rules for values. What the ends add is who closes:
//
// - The last Sender goes: the channel closes as by close(). Takes drain what
//   is queued, then see the end, and every blocked take is released to do
//   so. If that Sender was destroyed by stack unwinding (more uncaught
//   exceptions than when it was made), the close has a ChannelAbandoned for
//   its reason: dequeue() and a values() loop throw it after the values
//   sent, and a consumer tells a producer that failed from one that ended.
// - The last Receiver goes: the channel is closed for puts. Every blocked
//   put is released, adding nothing, and every put from then on fails as on
//   a closed queue (BQueueClosed, or `closed` in the error_code forms). The
//   values still queued are destroyed there and then, by the thread that
//   lets that Receiver go, holding no lock of the channel: each is taken out
//   as tryDequeue() takes one and destroyed before the next, so a value's
//   destructor may use the channel through an end it holds. Should taking
//   one out throw (a T copied out, as its move may throw), those left go
//   with the channel's last end.
//
// Ends: both kinds are copyable and movable. A copy is one more end of its
// kind. A moved-from end, or a default-constructed one, is an end of no
// channel: it counts for nothing, and it may only be copied, moved, assigned
// to, destroyed and asked operator bool (a build with MPD_QUEUE_CHECKS ends
// the process with a message on any other use). Assigning one end to
// another lets the old channel go as destruction would, though never as by
// an exception. The counting is race-free: ends of one channel may be
// copied, assigned and destroyed on any threads at once. Copies of an end
// may be used by different threads at once; one end object is used by one
// thread at a time, and a call, a coroutine's co_await or an asio operation
// made through it is a use: the end outlives it. So when the last end of a
// kind goes, no call of that kind is under way, and the close releases only
// the other side's waiters. The channel itself lives until the last end, of
// either kind, has gone. A value that holds an end of its own channel is
// such an end while it is queued: a Receiver inside a queued value keeps the
// channel open for puts, and a Sender inside one goes with the value.
//
// Memory: what a thread did before it let an end go happens before what the
// going of the last end of that kind does, and so, through the close, before
// every take that reports the end.
//
// Also: coroutines' forms on the ends (defined in mpd/queue/Async.h, to
// include); dequeueAny and QueueSet over Receivers, mixed with queues
// (DequeueAny.h); the asio operations (mpd/asio/Channel.h).
#pragma once

#include <mpd/platform/detail/Diagnostics.h>
#include <mpd/queue/BQueue.h>
#include <mpd/queue/detail/ChannelState.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

namespace mpd {

// Defined whole in this header, so its vtable is emitted where it is used.
MPD_CLANG_ALLOW_BEGIN("-Wweak-vtables")

// The reason a channel closes with when its last Sender is destroyed by stack
// unwinding. what(): "the last mpd::Sender of the channel was destroyed by an
// exception".
class ChannelAbandoned : public std::runtime_error {
public:
    ChannelAbandoned() : std::runtime_error("the last mpd::Sender of the channel was destroyed by an exception") {}
};

MPD_CLANG_ALLOW_END

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> makeChannel();
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> makeChannel(std::size_t capacity);

// ---- Sender ---------------------------------------------------------------------

// The end that puts. Its forms are BQueue<T>'s puts (see there for each);
// each adds that the channel is closed for puts once its last Receiver has
// gone: a put waiting on a full channel is then released, adding nothing,
// as by a close, and every put after fails at once.
template <class T>
class Sender {
public:
    using value_type = T;

    // An end of no channel.
    Sender() noexcept = default;

    // One more Sender of other's channel (none if other has none).
    Sender(const Sender& other) noexcept : state_(other.state_) {
        if (state_) detail::ChannelState<T>::addEnd(state_->senders);
    }
    // Takes other's place: other is left an end of no channel.
    Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

    // This end takes other's channel, and lets its own go as its destruction
    // would, except that it is never taken for a Sender lost to an
    // exception: a channel closes plainly when its last Sender is assigned
    // over. Self-assignment changes nothing.
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;  // other takes the old channel with it
    }

    // When this is the channel's last Sender, closes it: as by close(), or,
    // when the destructor runs while the stack unwinds past where this end
    // was made, with a ChannelAbandoned for its reason (or, should making
    // that exception throw, with what it threw).
    ~Sender() { release(std::uncaught_exceptions() > exceptions_); }

    // Whether this end belongs to a channel.
    explicit operator bool() const noexcept { return state_ != nullptr; }

    // ---- Puts -------------------------------------------------------------------
    //
    // Blocks while the channel is full.
    void enqueue(const T& value) { queue().enqueue(value); }
    void enqueue(T&& value) { queue().enqueue(std::move(value)); }
    [[nodiscard]] bool enqueue(const T& value, std::error_code& ec) { return queue().enqueue(value, ec); }
    [[nodiscard]] bool enqueue(T&& value, std::error_code& ec) { return queue().enqueue(std::move(value), ec); }

    template <class... Args>
    void emplace(Args&&... args) {
        queue().emplace(std::forward<Args>(args)...);
    }

    // Never waits for room.
    [[nodiscard]] bool tryEnqueue(const T& value) { return queue().tryEnqueue(value); }
    [[nodiscard]] bool tryEnqueue(T&& value) { return queue().tryEnqueue(std::move(value)); }
    [[nodiscard]] bool tryEnqueue(const T& value, std::error_code& ec) { return queue().tryEnqueue(value, ec); }
    [[nodiscard]] bool tryEnqueue(T&& value, std::error_code& ec) {
        return queue().tryEnqueue(std::move(value), ec);
    }

    // Waits for room at most `limit`, on a monotonic clock.
    template <class Rep, class Period>
    [[nodiscard]] bool enqueueFor(const T& value, std::chrono::duration<Rep, Period> limit) {
        return queue().enqueueFor(value, limit);
    }
    template <class Rep, class Period>
    [[nodiscard]] bool enqueueFor(T&& value, std::chrono::duration<Rep, Period> limit) {
        return queue().enqueueFor(std::move(value), limit);
    }
    template <class Rep, class Period>
    [[nodiscard]] bool enqueueFor(const T& value, std::chrono::duration<Rep, Period> limit, std::error_code& ec) {
        return queue().enqueueFor(value, limit, ec);
    }
    template <class Rep, class Period>
    [[nodiscard]] bool enqueueFor(T&& value, std::chrono::duration<Rep, Period> limit, std::error_code& ec) {
        return queue().enqueueFor(std::move(value), limit, ec);
    }

    // Waits for room until `deadline`, on its own clock.
    template <class Clock, class Duration>
    [[nodiscard]] bool enqueueUntil(const T& value, const std::chrono::time_point<Clock, Duration>& deadline) {
        return queue().enqueueUntil(value, deadline);
    }
    template <class Clock, class Duration>
    [[nodiscard]] bool enqueueUntil(T&& value, const std::chrono::time_point<Clock, Duration>& deadline) {
        return queue().enqueueUntil(std::move(value), deadline);
    }
    template <class Clock, class Duration>
    [[nodiscard]] bool enqueueUntil(const T& value, const std::chrono::time_point<Clock, Duration>& deadline,
                                    std::error_code& ec) {
        return queue().enqueueUntil(value, deadline, ec);
    }
    template <class Clock, class Duration>
    [[nodiscard]] bool enqueueUntil(T&& value, const std::chrono::time_point<Clock, Duration>& deadline,
                                    std::error_code& ec) {
        return queue().enqueueUntil(std::move(value), deadline, ec);
    }

#if defined(__cpp_lib_jthread)
    // Waits for room until a stop is requested through `stop`.
    [[nodiscard]] bool enqueue(const T& value, std::stop_token stop, std::error_code& ec) {
        return queue().enqueue(value, std::move(stop), ec);
    }
    [[nodiscard]] bool enqueue(T&& value, std::stop_token stop, std::error_code& ec) {
        return queue().enqueue(std::move(value), std::move(stop), ec);
    }
#endif

    // The values of [first, last), in order; a range cut short by the last
    // Receiver's going throws BQueueClosed, as by a close.
    template <class InputIt>
    void enqueueRange(InputIt first, InputIt last) {
        queue().enqueueRange(first, last);
    }

#if MPD_QUEUE_COROUTINES
    // A coroutine's puts (C++20; mpd/queue/Async.h, to include). One that
    // waits on a full channel is resumed through its scheduler when the last
    // Receiver goes, and ends as on a closed queue, having put nothing.
    template <class Scheduler>
    [[nodiscard]] auto enqueueAsync(T value, Scheduler scheduler) {
        return queue().enqueueAsync(std::move(value), std::move(scheduler));
    }
    template <class Scheduler>
    [[nodiscard]] auto enqueueAsync(T value, Scheduler scheduler, std::error_code& ec) {
        return queue().enqueueAsync(std::move(value), std::move(scheduler), ec);
    }
#if defined(__cpp_lib_jthread)
    template <class Scheduler>
    [[nodiscard]] auto enqueueAsync(T value, Scheduler scheduler, std::stop_token stop, std::error_code& ec) {
        return queue().enqueueAsync(std::move(value), std::move(scheduler), std::move(stop), ec);
    }
#endif
#endif

    // ---- Close ----------------------------------------------------------------
    //
    // Closes the channel for every end, not for this Sender alone, as
    // BQueue::close() and close(reason) do: the other Senders' puts fail from
    // then on too, the Receivers drain what is queued and then see the end,
    // and the first close wins (a later one, or the last Sender's going,
    // changes nothing). To let this Sender alone go, destroy it or assign it
    // an empty end: sender = {}.
    void close() noexcept { queue().close(); }
    void close(std::exception_ptr reason) noexcept { queue().close(std::move(reason)); }

    // ---- Observers ------------------------------------------------------------

    // Whether the channel is closed: by a close, by the last Receiver's going.
    [[nodiscard]] bool isClosed() const noexcept { return queue().isClosed(); }
    // Values put and not yet taken.
    [[nodiscard]] std::size_t size() const noexcept { return queue().size(); }
    // As made; the largest std::size_t for an unbounded channel.
    [[nodiscard]] std::size_t capacity() const noexcept { return queue().capacity(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> makeChannel<T>();
    friend std::pair<Sender<T>, Receiver<T>> makeChannel<T>(std::size_t);
    friend struct detail::ChannelAccess;

    explicit Sender(detail::ChannelState<T>* state) noexcept : state_(state) {}

    BQueue<T>& queue() const noexcept {
        if constexpr (detail::kQueueChecks) {
            if (!state_) detail::usedWithoutChannel("mpd::Sender");
        }
        return state_->queue;
    }

    void release(bool abandoned) noexcept {
        detail::ChannelState<T>* state = std::exchange(state_, nullptr);
        if (!state || !state->dropEnd(state->senders)) return;
        if (abandoned)
            state->queue.close(abandonment());
        else
            state->queue.close();
        detail::ChannelState<T>::dropSide(state);
    }

    static std::exception_ptr abandonment() noexcept {
        try {
            return std::make_exception_ptr(ChannelAbandoned());
        } catch (...) {
            return std::current_exception();  // std::bad_alloc: a reason still
        }
    }

    detail::ChannelState<T>* state_ = nullptr;
    int exceptions_ = std::uncaught_exceptions();  // as this end was made
};

// ---- Receiver -------------------------------------------------------------------

// The end that takes. Its forms are BQueue<T>'s takes (see there for each);
// each adds that the channel closes once its last Sender has gone: a take
// waiting on an empty channel is then released and reports the end as on a
// closed, drained queue, after every value put before; dequeue() and a
// values() loop throw ChannelAbandoned then if that Sender went by an
// exception, and closeReason() holds it.
template <class T>
class Receiver {
public:
    using value_type = T;

    // An end of no channel.
    Receiver() noexcept = default;

    // One more Receiver of other's channel (none if other has none).
    Receiver(const Receiver& other) noexcept : state_(other.state_) {
        if (state_) detail::ChannelState<T>::addEnd(state_->receivers);
    }
    // Takes other's place: other is left an end of no channel.
    Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

    // This end takes other's channel, and lets its own go as its destruction
    // would. Self-assignment changes nothing.
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;  // other takes the old channel with it
    }

    // When this is the channel's last Receiver: closes the channel, which
    // releases every blocked put and fails every later one, and then
    // destroys the values still queued, as the overview says. Closed first,
    // so that no put can add a value once the emptying has begun.
    ~Receiver() { release(); }

    // Whether this end belongs to a channel.
    explicit operator bool() const noexcept { return state_ != nullptr; }

    // ---- Takes ------------------------------------------------------------------
    //
    // Blocks while the channel is empty and open; once closed and drained,
    // rethrows the close's reason (a ChannelAbandoned, say) or throws
    // BQueueClosed.
    [[nodiscard]] T dequeue() { return queue().dequeue(); }
    [[nodiscard]] std::optional<T> dequeue(std::error_code& ec) { return queue().dequeue(ec); }

    // Never waits.
    [[nodiscard]] std::optional<T> tryDequeue() { return queue().tryDequeue(); }
    [[nodiscard]] std::optional<T> tryDequeue(std::error_code& ec) { return queue().tryDequeue(ec); }

    // Waits at most `limit`, on a monotonic clock.
    template <class Rep, class Period>
    [[nodiscard]] std::optional<T> dequeueFor(std::chrono::duration<Rep, Period> limit) {
        return queue().dequeueFor(limit);
    }
    template <class Rep, class Period>
    [[nodiscard]] std::optional<T> dequeueFor(std::chrono::duration<Rep, Period> limit, std::error_code& ec) {
        return queue().dequeueFor(limit, ec);
    }

    // Waits until `deadline`, on its own clock.
    template <class Clock, class Duration>
    [[nodiscard]] std::optional<T> dequeueUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
        return queue().dequeueUntil(deadline);
    }
    template <class Clock, class Duration>
    [[nodiscard]] std::optional<T> dequeueUntil(const std::chrono::time_point<Clock, Duration>& deadline,
                                                std::error_code& ec) {
        return queue().dequeueUntil(deadline, ec);
    }

#if defined(__cpp_lib_jthread)
    // Waits until a value comes or a stop is requested through `stop`.
    [[nodiscard]] std::optional<T> dequeue(std::stop_token stop, std::error_code& ec) {
        return queue().dequeue(std::move(stop), ec);
    }
#endif

    // Batch takes: up to `most` values, in order, to `out`.
    template <class OutputIt>
    [[nodiscard]] std::size_t dequeueSome(OutputIt out, std::size_t most) {
        return queue().dequeueSome(out, most);
    }
    template <class OutputIt>
    [[nodiscard]] std::size_t tryDequeueSome(OutputIt out, std::size_t most) {
        return queue().tryDequeueSome(out, most);
    }
    template <class OutputIt, class Rep, class Period>
    [[nodiscard]] std::size_t dequeueSomeFor(OutputIt out, std::size_t most,
                                             std::chrono::duration<Rep, Period> limit) {
        return queue().dequeueSomeFor(out, most, limit);
    }

    // The values as a range for range-for, until the channel is closed and
    // drained:
    //     for (T value : receiver.values()) ...
    // The loop ends once the last Sender has gone and every value has been
    // taken, by throwing ChannelAbandoned if that Sender went by an
    // exception. The Receiver outlives the loop.
    [[nodiscard]] typename BQueue<T>::ValueRange values() { return queue().values(); }
#if defined(__cpp_lib_jthread)
    [[nodiscard]] typename BQueue<T>::ValueRange values(std::stop_token stop) {
        return queue().values(std::move(stop));
    }
#endif

#if MPD_QUEUE_COROUTINES
    // A coroutine's takes (C++20; mpd/queue/Async.h, to include). One that
    // waits on an empty channel is resumed through its scheduler when the
    // last Sender goes, and ends as on a closed, drained queue.
    template <class Scheduler>
    [[nodiscard]] auto dequeueAsync(Scheduler scheduler) {
        return queue().dequeueAsync(std::move(scheduler));
    }
    template <class Scheduler>
    [[nodiscard]] auto dequeueAsync(Scheduler scheduler, std::error_code& ec) {
        return queue().dequeueAsync(std::move(scheduler), ec);
    }
#if defined(__cpp_lib_jthread)
    template <class Scheduler>
    [[nodiscard]] auto dequeueAsync(Scheduler scheduler, std::stop_token stop, std::error_code& ec) {
        return queue().dequeueAsync(std::move(scheduler), std::move(stop), ec);
    }
#endif
#endif

    // ---- Observers ------------------------------------------------------------

    // Whether the channel is closed: by a Sender's close(), or by the last
    // Sender's going.
    [[nodiscard]] bool isClosed() const noexcept { return queue().isClosed(); }
    // The reason the channel was closed with: a close(reason)'s, a
    // ChannelAbandoned; null while open and after a plain close.
    [[nodiscard]] std::exception_ptr closeReason() const noexcept { return queue().closeReason(); }
    // Values put and not yet taken.
    [[nodiscard]] std::size_t size() const noexcept { return queue().size(); }
    // As made; the largest std::size_t for an unbounded channel.
    [[nodiscard]] std::size_t capacity() const noexcept { return queue().capacity(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> makeChannel<T>();
    friend std::pair<Sender<T>, Receiver<T>> makeChannel<T>(std::size_t);
    friend struct detail::ChannelAccess;

    explicit Receiver(detail::ChannelState<T>* state) noexcept : state_(state) {}

    BQueue<T>& queue() const noexcept {
        if constexpr (detail::kQueueChecks) {
            if (!state_) detail::usedWithoutChannel("mpd::Receiver");
        }
        return state_->queue;
    }

    void release() noexcept {
        detail::ChannelState<T>* state = std::exchange(state_, nullptr);
        if (!state || !state->dropEnd(state->receivers)) return;
        state->queue.close();
        try {
            // Each value is destroyed as its optional goes, with no lock held.
            while (state->queue.tryDequeue()) {
            }
        } catch (...) {
            // Taking a value out threw: the rest go with the channel.
        }
        detail::ChannelState<T>::dropSide(state);
    }

    detail::ChannelState<T>* state_ = nullptr;
};

// ---- Making a channel -------------------------------------------------------------

// An unbounded channel, and its first Sender and Receiver:
//     auto [sender, receiver] = mpd::makeChannel<T>();
// Throws what BQueue's constructor throws, and std::bad_alloc.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> makeChannel() {
    return makeChannel<T>(detail::kUnbounded);
}

// A channel that holds at most `capacity` values: puts on a full one wait
// for room. Throws std::invalid_argument for 0, as BQueue's constructor.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> makeChannel(std::size_t capacity) {
    auto* state = new detail::ChannelState<T>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace mpd
