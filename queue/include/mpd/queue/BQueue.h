// BQueue<T>: a first-in-first-out queue that threads share, unbounded or
// bounded, which the producer side can close.
//
// Construct the queue before any other thread can reach it; after that any
// thread may call any operation, any number of times, in any order. Destroy it
// only when no thread is inside an operation or will call one again.
//
// Puts. enqueue copies or moves its argument in, emplace constructs the value
// in place. On an unbounded queue (the default) they wait only for the
// queue's own lock. On a bounded queue (BQueue(capacity)) that is full they
// block, holding no lock and never polling, until a take makes room.
// tryEnqueue returns false at once on a full queue, enqueueFor after its time
// limit; a put that returns false leaves its argument untouched.
//
// Takes. dequeue removes and returns the oldest value, blocking without time
// limit while the queue is empty. tryDequeue returns the oldest value or, on
// an empty queue, no value at once; dequeueFor waits at most its limit (zero
// or below: like tryDequeue). Limits run on a monotonic clock, and a wake-up
// that finds nothing waits only for what is left of the limit.
//
// Order: values leave in the order in which their puts took the lock, each
// through exactly one take. No consumer stays blocked while a value is
// queued, nor a producer while there is room, however many of each there are;
// a single consumer wakes once for a burst of puts, and one take waits at
// most once for each value it misses.
//
// Close. close() is final: every put from then on throws BQueueClosed and adds
// nothing. The values queued before it are still taken, in order; once they
// are gone, dequeue throws BQueueClosed, and tryDequeue and dequeueFor return
// no value at once. Every thread blocked in the queue when it closes is
// released (a blocked put throws, and its value is not added), and no later
// call blocks. A second close changes nothing.
//
// size() and isClosed() are snapshots, taken under the lock; capacity() is
// fixed, and the largest std::size_t for an unbounded queue.
//
// The queue owns the values it holds; values still queued when it is
// destroyed are destroyed without being delivered.
//
// Failure: construction throws std::invalid_argument ("BQueue capacity must
// be at least 1") for a capacity of 0, and std::exception ("CreateEvent failed
// in BQueue<T>::BQueue()") when an event cannot be created; whatever it had
// built is released first. An exception from copying, moving or constructing
// T leaves the queue as it was and its lock free: a failed put adds nothing
// and signals nothing; a failed take keeps the front value, which a take
// moves out only where the move cannot throw, and copies otherwise.
//
// Lock: the queue's critical section, owned by one queue, entered and left
// through lock() and unlock().
#pragma once

#include <mpd/platform/Platform.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <utility>

namespace mpd {

class Lock {
public:
    Lock() noexcept { platform::initializeCriticalSection(section_); }
    ~Lock() { platform::deleteCriticalSection(section_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() noexcept { platform::enterCriticalSection(section_); }
    void unlock() noexcept { platform::leaveCriticalSection(section_); }

private:
    platform::CriticalSection section_;
};

// Thrown by a put on a closed queue, and by dequeue on one that is closed and
// empty.
class BQueueClosed : public std::exception {
public:
    const char* what() const noexcept override { return "BQueue is closed"; }
};

namespace detail {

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

}  // namespace detail

template <typename T>
class BQueue {
public:
    BQueue() : BQueue(unbounded) {}

    // Members are built in order, so when an event cannot be created the
    // lock, the empty container and any event already made are released
    // before the exception reaches the caller.
    explicit BQueue(std::size_t capacity)
        : capacity_(checkedCapacity(capacity)), notEmpty_(true), notFull_(capacity != unbounded) {}

    BQueue(const BQueue&) = delete;
    BQueue& operator=(const BQueue&) = delete;

    void enqueue(const T& value) { put(Deadline::never(), value); }
    void enqueue(T&& value) { put(Deadline::never(), std::move(value)); }
    template <class... Args>
    void emplace(Args&&... args) {
        put(Deadline::never(), std::forward<Args>(args)...);
    }

    bool tryEnqueue(const T& value) { return put(Deadline::now(), value); }
    bool tryEnqueue(T&& value) { return put(Deadline::now(), std::move(value)); }

    template <class Rep, class Period>
    bool enqueueFor(const T& value, std::chrono::duration<Rep, Period> limit) {
        return put(Deadline::after(limit), value);
    }
    template <class Rep, class Period>
    bool enqueueFor(T&& value, std::chrono::duration<Rep, Period> limit) {
        return put(Deadline::after(limit), std::move(value));
    }

    T dequeue() {
        std::unique_lock<Lock> held(lock_);
        if (awaitTurn(held, notEmpty_, Deadline::never(), [&] { return !elements_.empty(); }) !=
            Turn::ready)
            throw BQueueClosed();
        return takeFront<T>();
    }

    std::optional<T> tryDequeue() { return take(Deadline::now()); }

    template <class Rep, class Period>
    std::optional<T> dequeueFor(std::chrono::duration<Rep, Period> limit) {
        return take(Deadline::after(limit));
    }

    void close() noexcept {
        std::lock_guard<Lock> held(lock_);
        if (closed_) return;
        closed_ = true;
        // One waiter of each side wakes, finds the queue closed and passes the
        // wake-up on before it leaves, until every waiter has gone.
        notEmpty_.signal();
        notFull_.signal();
    }

    bool isClosed() const noexcept {
        std::lock_guard<Lock> held(lock_);
        return closed_;
    }

    std::size_t size() const noexcept {
        std::lock_guard<Lock> held(lock_);
        return elements_.size();
    }

    std::size_t capacity() const noexcept { return capacity_; }

private:
    using Deadline = detail::Deadline;
    using WaitingSide = detail::WaitingSide;
    enum class Turn { ready, closed, timedOut };

    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    static std::size_t checkedCapacity(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("BQueue capacity must be at least 1");
        return capacity;
    }

    // The check, reset and wait that consumers and full producers share.
    // Returns with the lock held: ready when the caller may act, closed when
    // the queue is closed (the wake-up is then passed on to the next waiter
    // of the same side), or timedOut once the deadline has passed.
    //
    // The check and the reset lie within one holding of the lock, and every
    // put or take that could make the caller ready signals inside the lock,
    // so a signal that comes after the reset and before the wait stays
    // pending and the wait returns at once. The reset clears only signals
    // that are no use to this side any more: it is made just after finding
    // the caller cannot proceed, and never on a closed queue.
    template <class Ready>
    Turn awaitTurn(std::unique_lock<Lock>& held, WaitingSide& side, const Deadline& deadline,
                   Ready ready) {
        for (;;) {
            if (ready()) return Turn::ready;
            if (closed_) {
                side.signal();
                return Turn::closed;
            }
            if (deadline.passed()) return Turn::timedOut;
            side.reset();
            held.unlock();
            side.wait(deadline);
            held.lock();
        }
    }

    template <class... Args>
    bool put(const Deadline& deadline, Args&&... args) {
        std::unique_lock<Lock> held(lock_);
        const auto hasRoom = [&] { return !closed_ && elements_.size() < capacity_; };
        switch (awaitTurn(held, notFull_, deadline, hasRoom)) {
        case Turn::closed: throw BQueueClosed();
        case Turn::timedOut: return false;
        case Turn::ready: break;
        }
        elements_.emplace(std::forward<Args>(args)...);
        // Set on every put, inside the lock: no consumer can find the queue
        // empty and reset the event between the append and the signal.
        notEmpty_.signal();
        // A producer released for room it leaves partly unused passes the
        // wake-up on to the next full producer.
        if (elements_.size() < capacity_) notFull_.signal();
        return true;
    }

    std::optional<T> take(const Deadline& deadline) {
        std::unique_lock<Lock> held(lock_);
        if (awaitTurn(held, notEmpty_, deadline, [&] { return !elements_.empty(); }) != Turn::ready)
            return std::nullopt;
        return takeFront<std::optional<T>>();
    }

    // Builds the result (T or std::optional<T>) straight from the front value,
    // in the caller's object, and only then removes the front value. With the
    // lock held.
    template <class Result>
    Result takeFront() {
        FrontRemoval removal(*this);
        return Result(std::move_if_noexcept(elements_.front()));
    }

    // Removes the front value once the result has been built from it, unless
    // building the result threw, and passes the wake-ups on.
    class FrontRemoval {
    public:
        explicit FrontRemoval(BQueue& queue) noexcept
            : queue_(queue), exceptions_(std::uncaught_exceptions()) {}
        ~FrontRemoval() {
            if (std::uncaught_exceptions() != exceptions_) return;
            queue_.elements_.pop();
            // The event holds at most one signal, so a burst of puts may have
            // woken one consumer for several values: pass the wake-up on while
            // any value is left, or once the queue is closed.
            if (!queue_.elements_.empty() || queue_.closed_) queue_.notEmpty_.signal();
            queue_.notFull_.signal();  // room for a full producer
        }
        FrontRemoval(const FrontRemoval&) = delete;
        FrontRemoval& operator=(const FrontRemoval&) = delete;

    private:
        BQueue& queue_;
        int exceptions_;
    };

    const std::size_t capacity_;
    std::queue<T> elements_;
    mutable Lock lock_;
    WaitingSide notEmpty_;  // consumers wait here for a value
    WaitingSide notFull_;   // producers of a bounded queue wait here for room
    bool closed_ = false;
};

}  // namespace mpd
