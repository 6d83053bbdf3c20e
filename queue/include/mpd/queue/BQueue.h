// BQueue<T>: a first-in-first-out queue that threads share, unbounded or
// bounded, which the producer side can close; and Lock, its critical section.
//
// Construct a queue before any other thread can reach it; from then on any
// thread may call any operation, in any order, until it is destroyed, which
// happens only when no thread is inside an operation or will call one again.
// The queue owns the values it holds: those still queued when it is destroyed
// are destroyed undelivered.
//
// Order: values leave in the order in which their puts took the lock, each
// through exactly one take. No consumer stays blocked while a value is
// queued, nor a producer while there is room.
//
// Memory: everything a producer did before a put happens before everything a
// consumer does after the take that returns that value; and a close happens
// before every take that reports the end (BQueueClosed or no value from a
// closed, drained queue) and every put that it makes throw.
//
// Values: T must be move-constructible (or copy-constructible). An exception
// from copying, moving or constructing T leaves the queue as it was and its
// lock free: a failed put adds nothing, a failed take keeps the front value.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/queue/detail/Waiting.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <utility>

namespace mpd {

// A recursive critical section, owned by one object and not copyable; meets
// the standard Lockable requirements without try_lock, so std::lock_guard and
// std::unique_lock take it.
class Lock {
public:
    Lock() noexcept { platform::initializeCriticalSection(section_); }
    // Only while no thread holds it.
    ~Lock() { platform::deleteCriticalSection(section_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Blocks while another thread holds the section; the holder may lock
    // again, and must unlock as often.
    void lock() noexcept { platform::enterCriticalSection(section_); }
    // Only by the holding thread.
    void unlock() noexcept { platform::leaveCriticalSection(section_); }

private:
    platform::CriticalSection section_;
};

// Thrown by a put on a closed queue, and by dequeue() on one that is closed
// and drained. what(): "BQueue is closed".
class BQueueClosed : public std::exception {
public:
    const char* what() const noexcept override { return "BQueue is closed"; }
};

template <typename T>
class BQueue {
public:
    // ---- Construction -----------------------------------------------------

    // An unbounded queue: puts never wait for room.
    BQueue() : BQueue(unbounded) {}

    // A queue that holds at most `capacity` values; puts on a full one wait
    // for room. Throws std::invalid_argument ("BQueue capacity must be at
    // least 1") for 0, and std::runtime_error ("CreateEvent failed in
    // BQueue<T>::BQueue()") when the kernel cannot make an event; whatever it
    // had built is released first.
    explicit BQueue(std::size_t capacity)
        : capacity_(checkedCapacity(capacity)), notEmpty_(true), notFull_(capacity != unbounded) {}

    BQueue(const BQueue&) = delete;
    BQueue& operator=(const BQueue&) = delete;

    // ---- Puts ---------------------------------------------------------------
    //
    // Each put adds one value at the back. On an unbounded queue a put waits
    // only for the queue's lock; on a full bounded queue it blocks, holding no
    // lock and never polling, until a take makes room or the queue closes. A
    // put on a closed queue, or one blocked when the queue closes, throws
    // BQueueClosed and adds nothing. A put that returns false or throws
    // BQueueClosed leaves its argument untouched.

    // Blocks while the queue is full. Throws BQueueClosed once closed.
    void enqueue(const T& value) { put(Deadline::never(), value); }
    void enqueue(T&& value) { put(Deadline::never(), std::move(value)); }

    // As enqueue, constructing the value in place from args.
    template <class... Args>
    void emplace(Args&&... args) {
        put(Deadline::never(), std::forward<Args>(args)...);
    }

    // Never blocks for room: false at once when the queue is full. Throws
    // BQueueClosed once closed.
    bool tryEnqueue(const T& value) { return put(Deadline::now(), value); }
    bool tryEnqueue(T&& value) { return put(Deadline::now(), std::move(value)); }

    // Blocks for room at most `limit`, measured on a monotonic clock (zero or
    // less: as tryEnqueue); false once the limit has passed with no room.
    // Throws BQueueClosed once closed.
    template <class Rep, class Period>
    bool enqueueFor(const T& value, std::chrono::duration<Rep, Period> limit) {
        return put(Deadline::after(limit), value);
    }
    template <class Rep, class Period>
    bool enqueueFor(T&& value, std::chrono::duration<Rep, Period> limit) {
        return put(Deadline::after(limit), std::move(value));
    }

    // ---- Takes --------------------------------------------------------------
    //
    // Each take removes and returns the oldest value: moved out where T's move
    // constructor cannot throw, copied otherwise. A closed queue still gives
    // the values queued before the close, in order; once they are gone it is
    // drained, and no take blocks any more. A single consumer wakes once for
    // a burst of puts, and one take waits at most once for each value it
    // misses.

    // Blocks, without time limit, while the queue is empty and open. Throws
    // BQueueClosed once the queue is closed and drained.
    T dequeue() {
        std::unique_lock<Lock> held(lock_);
        if (awaitTurn(held, notEmpty_, Deadline::never(), [&] { return !elements_.empty(); }) !=
            Turn::ready)
            throw BQueueClosed();
        return takeFront<T>();
    }

    // Never blocks: no value at once on an empty queue, open or closed.
    std::optional<T> tryDequeue() { return take(Deadline::now()); }

    // Blocks at most `limit`, measured on a monotonic clock (zero or less: as
    // tryDequeue); a wake-up that finds nothing waits only for what is left.
    // No value once the limit has passed, or at once on a closed, drained
    // queue.
    template <class Rep, class Period>
    std::optional<T> dequeueFor(std::chrono::duration<Rep, Period> limit) {
        return take(Deadline::after(limit));
    }

    // ---- Close --------------------------------------------------------------

    // Final: every later put throws BQueueClosed, and every thread blocked in
    // the queue is released (a blocked put throws and adds nothing; a blocked
    // take reports the end). No later call blocks. Closing a closed queue
    // changes nothing.
    void close() noexcept {
        std::lock_guard<Lock> held(lock_);
        if (closed_) return;
        closed_ = true;
        // One waiter of each side wakes, finds the queue closed and passes the
        // wake-up on before it leaves, until every waiter has gone.
        notEmpty_.signal();
        notFull_.signal();
    }

    // ---- Observers ----------------------------------------------------------
    //
    // size() and isClosed() are snapshots taken under the lock: true when
    // taken, perhaps stale when read.

    bool isClosed() const noexcept {
        std::lock_guard<Lock> held(lock_);
        return closed_;
    }

    std::size_t size() const noexcept {
        std::lock_guard<Lock> held(lock_);
        return elements_.size();
    }

    // Fixed at construction; the largest std::size_t for an unbounded queue.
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
