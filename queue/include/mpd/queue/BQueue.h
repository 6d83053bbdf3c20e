// BQueue<T>: a first-in-first-out queue that threads share, unbounded or
// bounded, which the producer side can close; and Lock, the critical section
// it is built on.
//
// Inside: producers append under a lock of their own and consumers take under
// theirs, so a put and a take do not wait for each other; the values live in
// blocks of slots that are reused as they drain. A call that has to wait
// spins first for a few microseconds at most, holding no lock, for the value
// or the room it waits for, then sleeps in the kernel until another thread
// wakes it: it never polls, and a thread blocked on an empty queue uses no
// processor time. A put or take that nobody waits for makes no system call.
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
// Forms: most operations come in a form that throws BQueueClosed (or the
// reason the queue was closed with) and one that reports through a
// std::error_code (BQueueErrc, in the category "BQueue") and never throws
// either. Both pass on what T's constructors throw and std::bad_alloc. The
// error_code forms clear the code on success; when a call cannot go ahead,
// `closed` (a closed queue for a put, a closed and drained one for a take)
// wins over every other code.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/queue/BQueueErrc.h>
#include <mpd/queue/detail/Reentry.h>
#include <mpd/queue/detail/Waiting.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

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
    void lock() noexcept {
        platform::enterCriticalSection(section_);
        detail::ValueCode::checkEntry(this);
    }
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

namespace detail {
template <class... T>
class AnyTake;
}  // namespace detail

template <typename T>
class BQueue {
    using NoLimit = detail::NoLimit;
    using NoWait = detail::NoWait;

public:
    class ValueRange;

    // ---- Construction -----------------------------------------------------

    // An unbounded queue: puts never wait for room.
    BQueue() : BQueue(unbounded) {}

    // A queue that holds at most `capacity` values; puts on a full one wait
    // for room. Throws std::invalid_argument ("BQueue capacity must be at
    // least 1") for 0, and std::runtime_error ("CreateEvent failed in
    // BQueue<T>::BQueue()") when the kernel cannot make an event; whatever it
    // had built is released first.
    explicit BQueue(std::size_t capacity)
        : capacity_(checkedCapacity(capacity)), notEmpty_(true), notFull_(capacity != unbounded) {
        head_ = tail_ = markBlock_ = new Block;
        forEachAtomic([](const void* word, std::size_t size) { platform::ignoreRaces(word, size); });
    }

    ~BQueue() {
        const std::size_t left = pushed_.load(std::memory_order_relaxed) - taken_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < left; ++i) {
            frontSlot()->~T();
            ++headSlot_;
        }
        while (head_) {
            Block* next = head_->next.load(std::memory_order_relaxed);
            delete head_;
            head_ = next;
        }
        delete spare_.load(std::memory_order_relaxed);
        freeRetired();
        forEachAtomic([](const void* word, std::size_t size) { platform::watchRaces(word, size); });
    }

    BQueue(const BQueue&) = delete;
    BQueue& operator=(const BQueue&) = delete;

    // ---- Puts ---------------------------------------------------------------
    //
    // Each put adds one value at the back. On an unbounded queue a put waits
    // only for the producers' lock; on a full bounded queue it blocks, holding
    // no lock and never polling, until a take makes room, the queue closes, or
    // the form gives up. On a closed queue, or one that closes while the put
    // waits, a put adds nothing: the throwing forms throw BQueueClosed, the
    // error_code forms report `closed`. A put that adds nothing leaves its
    // argument untouched.

    // Blocks while the queue is full.
    void enqueue(const T& value) { throwIfClosed(put(NoLimit{}, value)); }
    void enqueue(T&& value) { throwIfClosed(put(NoLimit{}, std::move(value))); }
    // False with `closed`.
    bool enqueue(const T& value, std::error_code& ec) {
        return report(put(NoLimit{}, value), BQueueErrc::closed, ec);
    }
    bool enqueue(T&& value, std::error_code& ec) {
        return report(put(NoLimit{}, std::move(value)), BQueueErrc::closed, ec);
    }

    // As enqueue, constructing the value in place from args.
    template <class... Args>
    void emplace(Args&&... args) {
        throwIfClosed(put(NoLimit{}, std::forward<Args>(args)...));
    }

    // Never waits for room: false at once when the queue is full (the
    // error_code form: with `full`, or `closed`).
    bool tryEnqueue(const T& value) { return throwIfClosed(put(NoWait{}, value)); }
    bool tryEnqueue(T&& value) { return throwIfClosed(put(NoWait{}, std::move(value))); }
    bool tryEnqueue(const T& value, std::error_code& ec) {
        return report(put(NoWait{}, value), BQueueErrc::full, ec);
    }
    bool tryEnqueue(T&& value, std::error_code& ec) {
        return report(put(NoWait{}, std::move(value)), BQueueErrc::full, ec);
    }

    // Waits for room at most `limit` on a monotonic clock; false once the
    // limit has passed with no room (with `timedOut`, even for a limit of
    // zero or less, which waits not at all).
    template <class Rep, class Period>
    bool enqueueFor(const T& value, std::chrono::duration<Rep, Period> limit) {
        return throwIfClosed(put(detail::after(limit), value));
    }
    template <class Rep, class Period>
    bool enqueueFor(T&& value, std::chrono::duration<Rep, Period> limit) {
        return throwIfClosed(put(detail::after(limit), std::move(value)));
    }
    template <class Rep, class Period>
    bool enqueueFor(const T& value, std::chrono::duration<Rep, Period> limit, std::error_code& ec) {
        return report(put(detail::after(limit), value), BQueueErrc::timedOut, ec);
    }
    template <class Rep, class Period>
    bool enqueueFor(T&& value, std::chrono::duration<Rep, Period> limit, std::error_code& ec) {
        return report(put(detail::after(limit), std::move(value)), BQueueErrc::timedOut, ec);
    }

    // Waits for room until `deadline` on its own clock, which is read again
    // after every wake-up: false (with `timedOut`) never before the deadline
    // has passed on that clock. A deadline already past: as the try form.
    template <class Clock, class Duration>
    bool enqueueUntil(const T& value, const std::chrono::time_point<Clock, Duration>& deadline) {
        return throwIfClosed(put(detail::Until<Clock, Duration>(deadline), value));
    }
    template <class Clock, class Duration>
    bool enqueueUntil(T&& value, const std::chrono::time_point<Clock, Duration>& deadline) {
        return throwIfClosed(put(detail::Until<Clock, Duration>(deadline), std::move(value)));
    }
    template <class Clock, class Duration>
    bool enqueueUntil(const T& value, const std::chrono::time_point<Clock, Duration>& deadline,
                      std::error_code& ec) {
        return report(put(detail::Until<Clock, Duration>(deadline), value), BQueueErrc::timedOut, ec);
    }
    template <class Clock, class Duration>
    bool enqueueUntil(T&& value, const std::chrono::time_point<Clock, Duration>& deadline,
                      std::error_code& ec) {
        return report(put(detail::Until<Clock, Duration>(deadline), std::move(value)),
                      BQueueErrc::timedOut, ec);
    }

#if defined(__cpp_lib_jthread)
    // Waits for room until a stop is requested through `stop`: false with
    // `stopped` then, adding nothing. A put that can go ahead at once does,
    // stop or not. The stop wakes this call alone. Throws std::runtime_error
    // when the kernel cannot make the event that the wait needs.
    bool enqueue(const T& value, std::stop_token stop, std::error_code& ec) {
        return report(put(detail::UntilStopped(std::move(stop)), value), BQueueErrc::stopped, ec);
    }
    bool enqueue(T&& value, std::stop_token stop, std::error_code& ec) {
        return report(put(detail::UntilStopped(std::move(stop)), std::move(value)),
                      BQueueErrc::stopped, ec);
    }
#endif

    // Puts the values of [first, last) in order. On an unbounded queue they go
    // in within one holding of the producers' lock, so no other put falls
    // between them, and become visible to consumers at once;
    // a bounded queue takes as many as it has room for in each holding and
    // waits for room for the rest. An empty range on an open queue returns at
    // once, full or not. Throws BQueueClosed on a closed queue (for an empty
    // range too) or once it closes meanwhile; the values put before stay
    // queued. A value whose copy throws is not added, and those before it
    // stay queued.
    template <class InputIt>
    void enqueueRange(InputIt first, InputIt last) {
        std::unique_lock<Lock> held(putLock_);
        if (first == last) {
            if (closed_.load(std::memory_order_relaxed)) throw BQueueClosed();
            return;
        }
        for (;;) {
            if (awaitRoom(held, NoLimit{}) == Turn::closed) throw BQueueClosed();
            // A bounded queue fills what room it has in this holding, all of
            // it: so it holds the consumers' lock too, where no take is half
            // done and the room it sees is all there is until it lets go.
            std::unique_lock<Lock> consumers(takeLock_, std::defer_lock);
            if (capacity_ != unbounded) {
                consumers.lock();
                takenSeen_ = taken_.load(std::memory_order_relaxed);
            }
            // Wakes a consumer holding the producers' lock, so that no other
            // put falls between these values.
            const Appended appended(*this, Appended::wakeHolding);
            const detail::ValueCode valueCode(&putLock_, &takeLock_);
            while (first != last && roomLocked()) {
                appendBack(*first);
                ++first;
            }
            if (first == last) return;
        }
    }

    // ---- Takes --------------------------------------------------------------
    //
    // Each take removes and returns the oldest value: moved out where T's move
    // constructor cannot throw, copied otherwise. A closed queue still gives
    // the values queued before the close, in order; once they are gone it is
    // drained, and no take waits any more: dequeue() throws, the other forms
    // give no value (the error_code forms with `closed`). A single consumer
    // wakes once for a burst of puts; now and then a take wakes for nothing
    // (a signal that came late, for a value it had already taken), looks
    // again and waits again.

    // Blocks, without time limit, while the queue is empty and open. Once it
    // is closed and drained, rethrows the close's reason, or throws
    // BQueueClosed after a plain close.
    T dequeue() {
        std::unique_lock<Lock> held(takeLock_);
        if (awaitValue(held, NoLimit{}) != Turn::ready) throwEnd();
        const RoomTold told(*this, held);
        return takeFront<T>();
    }
    // No value, with `closed`, once the queue is closed and drained.
    std::optional<T> dequeue(std::error_code& ec) { return take(NoLimit{}, BQueueErrc::closed, ec); }

    // Never waits: no value at once on an empty queue (with `empty`, or
    // `closed` once closed and drained).
    std::optional<T> tryDequeue() { return take(NoWait{}); }
    std::optional<T> tryDequeue(std::error_code& ec) { return take(NoWait{}, BQueueErrc::empty, ec); }

    // Waits at most `limit` on a monotonic clock; a wake-up that finds
    // nothing waits only for what is left. No value once the limit has
    // passed (with `timedOut`, even for a limit of zero or less, which waits
    // not at all).
    template <class Rep, class Period>
    std::optional<T> dequeueFor(std::chrono::duration<Rep, Period> limit) {
        return take(detail::after(limit));
    }
    template <class Rep, class Period>
    std::optional<T> dequeueFor(std::chrono::duration<Rep, Period> limit, std::error_code& ec) {
        return take(detail::after(limit), BQueueErrc::timedOut, ec);
    }

    // Waits until `deadline` on its own clock, which is read again after
    // every wake-up: no value (with `timedOut`) never before the deadline has
    // passed on that clock. A deadline already past: as the try form.
    template <class Clock, class Duration>
    std::optional<T> dequeueUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
        return take(detail::Until<Clock, Duration>(deadline));
    }
    template <class Clock, class Duration>
    std::optional<T> dequeueUntil(const std::chrono::time_point<Clock, Duration>& deadline,
                                  std::error_code& ec) {
        return take(detail::Until<Clock, Duration>(deadline), BQueueErrc::timedOut, ec);
    }

#if defined(__cpp_lib_jthread)
    // Waits until a value comes or a stop is requested through `stop`: no
    // value, with `stopped`, then. A take that can go ahead at once does,
    // stop or not. The stop wakes this call alone, and a wake-up that it had
    // taken is passed on. Throws std::runtime_error when the kernel cannot
    // make the event that the wait needs.
    std::optional<T> dequeue(std::stop_token stop, std::error_code& ec) {
        return take(detail::UntilStopped(std::move(stop)), BQueueErrc::stopped, ec);
    }
#endif

    // Batch takes: move the oldest values, as many as are queued and at most
    // `most`, in order, to `out`, within one holding of the consumers' lock,
    // and return how many. They return 0 at once for a `most` of 0, and
    // otherwise only when they give up or the queue is closed and drained:
    // they never throw BQueueClosed nor a close's reason (closeReason() tells
    // why the stream ended). If writing a value to `out` throws, the values
    // before it have been taken, it and those after it stay at the front, and
    // the lock is free.

    // Blocks, without time limit, while the queue is empty and open.
    template <class OutputIt>
    std::size_t dequeueSome(OutputIt out, std::size_t most) {
        return takeSome(out, most, NoLimit{});
    }
    // Never waits: 0 at once on an empty queue.
    template <class OutputIt>
    std::size_t tryDequeueSome(OutputIt out, std::size_t most) {
        return takeSome(out, most, NoWait{});
    }
    // Waits at most `limit`, on a monotonic clock, for a first value.
    template <class OutputIt, class Rep, class Period>
    std::size_t dequeueSomeFor(OutputIt out, std::size_t most, std::chrono::duration<Rep, Period> limit) {
        return takeSome(out, most, detail::after(limit));
    }

    // The values as a range for range-for, each taken with a blocking take
    // and moved out:
    //     for (T value : queue.values()) ...
    // The loop ends once the queue is closed and drained, by rethrowing the
    // close's reason if it has one. Several threads may loop over one queue;
    // each value reaches one of them. The range is for one loop, on the
    // thread that made it.
    ValueRange values() { return ValueRange(*this); }

    // ---- Close --------------------------------------------------------------

    // Final: every later put adds nothing (and throws BQueueClosed), and every
    // thread blocked in the queue is released (a blocked put adds nothing; a
    // blocked take reports the end). No later call blocks. The first close
    // wins: a later one, with or without a reason, changes nothing.
    void close() noexcept { close(nullptr); }

    // As close(), keeping `reason` (if it is not null) for the consumers: once
    // the values queued before the close are taken, dequeue() and a values()
    // loop rethrow it instead of throwing BQueueClosed.
    void close(std::exception_ptr reason) noexcept {
        // Both locks, in the queue's one order: each side sees the close
        // under its own lock.
        std::lock_guard<Lock> producers(putLock_);
        std::lock_guard<Lock> consumers(takeLock_);
        if (closed_.load(std::memory_order_relaxed)) return;
        reason_ = std::move(reason);
        closed_.store(true, std::memory_order_release);
        // One waiter of each side wakes, finds the queue closed and passes the
        // wake-up on before it leaves, until every waiter has gone.
        notEmpty_.signal();
        notFull_.signal();
    }

    // ---- Completion -----------------------------------------------------------
    //
    // Every value put counts as unfinished until a consumer that took it
    // calls taskDone(). waitDone() lets a producer wait until all its work
    // has been processed, not just taken. A close does not end the wait: the
    // values still queued can still be taken and done.

    // Marks one value taken earlier as finished. Throws std::logic_error
    // ("BQueue::taskDone called more times than values were put"), changing
    // nothing, when no value is unfinished.
    void taskDone() {
        detail::ValueCode::checkEntry(&takeLock_);  // it may take no lock
        std::size_t finished = finished_.load(std::memory_order_relaxed);
        do {
            if (finished == pushed_.load(std::memory_order_acquire))
                throw std::logic_error("BQueue::taskDone called more times than values were put");
        } while (!finished_.compare_exchange_weak(finished, finished + 1, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed));
        // The last unfinished value, as far as this call can tell: a put
        // since then leaves the signal to that value's taskDone.
        if (finished + 1 == pushed_.load(std::memory_order_seq_cst) && done_.signalShared()) {
            std::lock_guard<Lock> held(takeLock_);
            done_.wakeListed();
        }
    }

    // Blocks, without time limit, until every value ever put has had its
    // taskDone(); a put while it waits extends the wait. At once when none is
    // unfinished. Throws std::runtime_error when the kernel cannot make the
    // event that the wait needs.
    void waitDone() { awaitDone(NoLimit{}); }

    // As waitDone(), waiting at most `limit` on a monotonic clock; false once
    // the limit has passed with values unfinished.
    template <class Rep, class Period>
    bool waitDoneFor(std::chrono::duration<Rep, Period> limit) {
        return awaitDone(detail::after(limit));
    }

    // ---- Observers ----------------------------------------------------------
    //
    // Snapshots: true when taken, perhaps stale when read. A close that
    // isClosed() reports, or whose reason closeReason() gives, happens before
    // the call returns.

    bool isClosed() const noexcept {
        detail::ValueCode::checkEntry(&takeLock_);  // it takes no lock
        return closed_.load(std::memory_order_acquire);
    }

    // The reason the queue was closed with; null while it is open and after a
    // plain close.
    std::exception_ptr closeReason() const noexcept {
        std::lock_guard<Lock> held(takeLock_);
        return reason_;
    }

    // Values put and not yet taken. Takes both locks, so that it never sees
    // half a put or half a batch take.
    std::size_t size() const noexcept {
        std::lock_guard<Lock> producers(putLock_);
        std::lock_guard<Lock> consumers(takeLock_);
        return pushed_.load(std::memory_order_acquire) - taken_.load(std::memory_order_relaxed);
    }

    // Fixed at construction; the largest std::size_t for an unbounded queue.
    std::size_t capacity() const noexcept { return capacity_; }

    // The range that values() returns: neither copied nor moved, alive for
    // its loop. Its iterator is an input iterator whose *it is the taken
    // value as an rvalue, so move-only values loop too.
    class ValueRange {
    public:
        struct Sentinel {};

        class iterator {
        public:
            using iterator_category = std::input_iterator_tag;
            using value_type = T;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = T&&;

            iterator() = default;

            T&& operator*() const { return std::move(*range_->current_); }
            iterator& operator++() {
                range_->advance();
                return *this;
            }
            void operator++(int) { ++*this; }

            friend bool operator==(const iterator& it, Sentinel) noexcept { return it.atEnd(); }
            friend bool operator!=(const iterator& it, Sentinel) noexcept { return !it.atEnd(); }
            friend bool operator==(Sentinel, const iterator& it) noexcept { return it.atEnd(); }
            friend bool operator!=(Sentinel, const iterator& it) noexcept { return !it.atEnd(); }

        private:
            friend class ValueRange;
            explicit iterator(ValueRange* range) noexcept : range_(range) {}
            bool atEnd() const noexcept { return !range_->current_; }

            ValueRange* range_ = nullptr;
        };

        ValueRange(const ValueRange&) = delete;
        ValueRange& operator=(const ValueRange&) = delete;

        // Takes the first value: blocks as dequeue() does.
        iterator begin() {
            advance();
            return iterator(this);
        }
        Sentinel end() const noexcept { return {}; }

    private:
        friend class BQueue;
        explicit ValueRange(BQueue& queue) noexcept : queue_(&queue) {}

        void advance() {
            current_.reset();
            if (!queue_->takeInto(current_)) {
                if (std::exception_ptr reason = queue_->closeReason()) std::rethrow_exception(reason);
            }
        }

        BQueue* queue_;
        std::optional<T> current_;
    };

private:
    template <class... Q>
    friend class detail::AnyTake;

    using WaitingSide = detail::WaitingSide;
    enum class Turn { ready, closed, gaveUp };

    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    static constexpr int kSpinsPerCall = 4;

    static std::size_t checkedCapacity(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("BQueue capacity must be at least 1");
        return capacity;
    }

    // ---- Storage --------------------------------------------------------------
    //
    // The values live in blocks of slots, linked from the oldest block to the
    // newest. Producers construct each value in the slot after the last one
    // (the tail), under the producers' lock; consumers take from the oldest
    // slot (the head), under the consumers' lock. A block whose slots have
    // all been taken goes to a spare place, where the next producer to need
    // a block takes it: a steady stream allocates nothing, and a burst's
    // blocks are freed as they drain.
    //
    // Values are published by marks on their own cache lines: each line of
    // a block (a group) holds a mark and the values after it, and the mark
    // says how many of them are published. A consumer waiting for the next
    // value watches that line alone, which the producer writes anyway, and
    // never the producers' counter. A mark counts within its block's lap
    // (each block linked at the tail gets the next lap), so a group of a
    // recycled block, or of a new one, reads as holding nothing until the
    // producer marks it again. The values of one holding of the producers'
    // lock are marked with their first group last, so consumers, who never
    // look past the last value marked, see all of them at once. The link to
    // a new block is made before the first value in it.
    //
    // pushed_ counts the values ever put and taken_ those ever taken; each is
    // written under its own side's lock. A put counts its values in pushed_
    // before it marks them, so that taken_ never passes pushed_.

    using Mark = std::uint32_t;
    static constexpr std::size_t kLine = 64;
    static constexpr std::size_t kValuesAt =
        (sizeof(Mark) + alignof(T) - 1) / alignof(T) * alignof(T);  // offset of the first value
    static constexpr std::size_t kGroupValues =
        kValuesAt + sizeof(T) <= kLine ? (kLine - kValuesAt) / sizeof(T) : 1;
    static constexpr Mark kLapStep = 64;  // more than kGroupValues: a mark is lap * kLapStep + count
    static_assert(kGroupValues < kLapStep);

    struct alignas(kLine > alignof(T) ? kLine : alignof(T)) Group {
        std::atomic<Mark> mark{0};
        alignas(T) unsigned char bytes[kGroupValues][sizeof(T)];
    };

    static constexpr std::size_t kGroups = sizeof(Group) >= 512 ? 8 : 4096 / sizeof(Group);
    static constexpr std::size_t kBlockSlots = kGroups * kGroupValues;

    struct Block {
        Block() noexcept {
            for (Group& group : groups) platform::ignoreRaces(&group.mark, sizeof group.mark);
            platform::ignoreRaces(&next, sizeof next);
        }
        ~Block() {
            for (Group& group : groups) platform::watchRaces(&group.mark, sizeof group.mark);
            platform::watchRaces(&next, sizeof next);
        }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;

        std::atomic<Block*> next{nullptr};
        Mark lap = 1;  // written by producers before the block's first mark
        Group groups[kGroups];

        void* address(std::size_t slot) noexcept {
            return groups[slot / kGroupValues].bytes[slot % kGroupValues];
        }
        T* value(std::size_t slot) noexcept { return std::launder(reinterpret_cast<T*>(address(slot))); }
        std::atomic<Mark>& markOf(std::size_t slot) noexcept { return groups[slot / kGroupValues].mark; }
        const std::atomic<Mark>& markOf(std::size_t slot) const noexcept {
            return groups[slot / kGroupValues].mark;
        }
    };

    // Whether a group's mark says that the value in `slot` of a block in lap
    // `lap` is published. A mark made in another lap gives a count beyond
    // kGroupValues, unless the laps are a multiple of 2^26 apart: for a
    // recycled block, that would take a queue of 2^26 blocks, as a drained
    // block is recycled as the next block linked or freed. A new block's
    // marks, 0, never say so: their count is beyond kGroupValues, or 0.
    static bool marks(Mark mark, Mark lap, std::size_t slot) noexcept {
        const Mark count = mark - lap * kLapStep;
        return count > slot % kGroupValues && count <= kGroupValues;
    }

    // A block for the tail: the spare one, or a new one (which may throw
    // std::bad_alloc, changing nothing).
    Block* freshBlock() {
        Block* block = spare_.exchange(nullptr, std::memory_order_acquire);
        if (!block) return new Block;
        platform::acceptHandOver(&spare_);
        block->next.store(nullptr, std::memory_order_relaxed);
        return block;
    }

    // Under the producers' lock: constructs a value after the last one, not
    // yet published (Appended publishes it). If constructing it throws,
    // nothing has changed but, perhaps, an empty block linked at the tail.
    template <class... Args>
    void appendBack(Args&&... args) {
        if (tailSlot_ == kBlockSlots) {
            Block* block = freshBlock();
            block->lap = tail_->lap + 1;  // wrapping around is harmless: see marks()
            // Sequentially consistent, as a mark is: a waiter's last look
            // before it sleeps may be at this link.
            platform::announceHandOver(&tail_->next);
            tail_->next.store(block, std::memory_order_seq_cst);
            tail_ = block;
            tailSlot_ = 0;
        }
        ::new (tail_->address(tailSlot_)) T(std::forward<Args>(args)...);
        ++tailSlot_;
        ++appended_;
    }

    // Under the consumers' lock, with a value queued: the oldest one. Moves
    // the head to the next block when the head block has been taken whole.
    T* frontSlot() noexcept {
        if (headSlot_ == kBlockSlots) {
            Block* taken = head_;
            head_ = taken->next.load(std::memory_order_relaxed);
            headSlot_ = 0;
            platform::announceHandOver(&spare_);
            retire(spare_.exchange(taken, std::memory_order_acq_rel));
        }
        return head_->value(headSlot_);
    }

    // Under the consumers' lock: frees a block that has left the queue, or,
    // while a consumer spins watching a slot that may be in it, keeps it
    // until the last such spin has ended.
    void retire(Block* block) noexcept {
        if (!block) return;
        if (watchers_ == 0) {
            delete block;
            return;
        }
        block->next.store(retired_, std::memory_order_relaxed);
        retired_ = block;
    }
    void freeRetired() noexcept {
        while (Block* block = retired_) {
            retired_ = block->next.load(std::memory_order_relaxed);
            delete block;
        }
    }

    // Under the consumers' lock: destroys the oldest value, whose result has
    // been built, without yet counting it as taken.
    void dropFront() noexcept {
        head_->value(headSlot_)->~T();
        ++headSlot_;
    }

    // Under the consumers' lock: counts `count` more values as taken. On a
    // bounded queue the store is sequentially consistent, as producers may
    // wait for the room it makes.
    void publishTaken(std::size_t count) noexcept {
        const std::size_t taken = taken_.load(std::memory_order_relaxed) + count;
        if (capacity_ == unbounded)
            taken_.store(taken, std::memory_order_release);
        else
            taken_.store(taken, std::memory_order_seq_cst);
    }

    // The queue's own atomics, which race detectors that follow only locks
    // should leave alone; what they hand over is described to them.
    template <class Each>
    void forEachAtomic(Each each) const noexcept {
        each(&closed_, sizeof closed_);
        each(&spare_, sizeof spare_);
        each(&taken_, sizeof taken_);
        each(&finished_, sizeof finished_);
        each(&pushed_, sizeof pushed_);
    }

    // ---- Readiness --------------------------------------------------------------

    // Under the consumers' lock: whether a value is queued, from the front
    // slot's mark (or the link to the next block, when the head block has
    // been taken whole). Sequentially consistent, as a registered waiter's
    // second look must be.
    bool hasValue() noexcept {
        const Block* block = head_;
        std::size_t slot = headSlot_;
        if (slot == kBlockSlots) {
            block = block->next.load(std::memory_order_seq_cst);
            if (!block) return false;
            platform::acceptHandOver(&head_->next);
            slot = 0;
        }
        const std::atomic<Mark>& mark = block->markOf(slot);
        if (!marks(mark.load(std::memory_order_seq_cst), block->lap, slot)) return false;
        platform::acceptHandOver(&mark);
        return true;
    }

    // Under the producers' lock: whether a put may append now. The same
    // with taken_.
    bool hasRoom() noexcept { return !closed_.load(std::memory_order_relaxed) && roomLocked(); }
    bool roomLocked() noexcept {
        if (capacity_ == unbounded) return true;
        const std::size_t pushed = pushed_.load(std::memory_order_relaxed) + appended_;
        if (pushed - takenSeen_ < capacity_) return true;
        takenSeen_ = taken_.load(std::memory_order_seq_cst);
        return pushed - takenSeen_ < capacity_;
    }

    // What a spinning waiter looks at, holding no lock: a value queued, room
    // made, or the queue closed. Made under the lock just before the spin,
    // each looks only at what the other side writes, so that spinners do not
    // slow down the thread of their side that holds the lock.
    //
    // A consumer's spin watches the mark of the front slot's group, which
    // the producer of the next value writes; once the head block has been
    // taken whole, the link to the next block and then the mark of its first
    // group. Other consumers may take the value meanwhile and the block leave
    // the queue, so while any such spin runs, no block that has left is freed
    // (see retire()).
    class ValueHint {
    public:
        explicit ValueHint(BQueue& queue) noexcept : queue_(queue), link_(&queue.head_->next) {
            ++queue.watchers_;
            if (queue.headSlot_ < kBlockSlots) {
                block_ = queue.head_;
                lap_ = queue.head_->lap;
                slot_ = queue.headSlot_;
            } else {
                lap_ = queue.head_->lap + 1;  // the next block's
            }
        }
        // Under the consumers' lock again.
        ~ValueHint() {
            if (--queue_.watchers_ == 0) queue_.freeRetired();
        }
        ValueHint(const ValueHint&) = delete;
        ValueHint& operator=(const ValueHint&) = delete;

        // Reads only atomics: the laps were known under the lock, and a
        // block recycled meanwhile gets a new one.
        bool operator()() const noexcept {
            const Block* block = block_ ? block_ : link_->load(std::memory_order_acquire);
            return (block && marks(block->markOf(slot_).load(std::memory_order_acquire), lap_, slot_)) ||
                   queue_.closed_.load(std::memory_order_relaxed);
        }

    private:
        BQueue& queue_;
        const std::atomic<Block*>* link_;
        const Block* block_ = nullptr;
        Mark lap_ = 0;
        std::size_t slot_ = 0;
    };
    auto roomHint() const noexcept {
        return [this, pushed = pushed_.load(std::memory_order_relaxed)] {
            return pushed - taken_.load(std::memory_order_acquire) < capacity_ ||
                   closed_.load(std::memory_order_relaxed);
        };
    }

    // ---- Waiting ------------------------------------------------------------------

    // The wait that every take and put shares, whatever its limit, under
    // the lock of its side. Returns with the lock held: ready when the caller
    // may act, closed when the queue is closed (the wake-up is then passed on
    // to the next waiter of the same side), or gaveUp once the limit says so.
    //
    // Before its first wait it spins, holding no lock, for the change it waits
    // for, and looks again under the lock whatever the spin saw; a spin that
    // saw the change but lost it to another thread of its side may spin
    // again, a few times. Then it waits as WaitingSide tells: it resets,
    // registers, looks once more and waits within one holding of its side's
    // lock, and whoever makes it ready publishes that first and then looks
    // for registered waiters, so no wake-up falls between its look and its
    // wait. A close, made holding both locks, cannot come while it looks. A waiter looks for readiness first,
    // so one that a signal woke takes the value or room that it was woken for
    // even when its limit has run out meanwhile.
    //
    // Before it gives up, it asks lastLook() whether it may go ahead after all.
    template <class Limit, class Ready, class Hint, class LastLook>
    Turn awaitTurn(std::unique_lock<Lock>& held, WaitingSide& side, Limit&& limit, Ready ready, Hint hint,
                   LastLook lastLook) {
        int spins = kSpinsPerCall;
        for (;;) {
            if (ready()) return Turn::ready;
            if (closed_.load(std::memory_order_relaxed)) {
                side.signal();
                return Turn::closed;
            }
            if (limit.givesUp()) return lastLook() ? Turn::ready : Turn::gaveUp;
            if (spins > 0) {
                // A spin that saw the change and lost it to another thread of
                // the same side may spin again; one that saw nothing may not.
                // Whatever it saw, the lock was let go: look again.
                spins = side.spin(held, hint(), [&limit] { return limit.givesUp(); }) ? spins - 1 : 0;
                continue;
            }
            limit.wait(held, side, [&ready] { return !ready(); });
        }
    }

    template <class Limit>
    Turn awaitValue(std::unique_lock<Lock>& held, Limit&& limit) {
        return awaitTurn(
            held, notEmpty_, limit, [this] { return hasValue(); }, [this] { return ValueHint(*this); },
            [] { return false; });
    }

    // A put finds the queue full from taken_, which a batch take counts up
    // only as it ends: so one that would give up looks at taken_ once more
    // under the consumers' lock (taken inside the producers' one, the queue's
    // one order of the two), where no take is half done.
    template <class Limit>
    Turn awaitRoom(std::unique_lock<Lock>& held, Limit&& limit) {
        return awaitTurn(
            held, notFull_, limit, [this] { return hasRoom(); }, [this] { return roomHint(); },
            [this] {
                {
                    std::lock_guard<Lock> consumers(takeLock_);
                    takenSeen_ = taken_.load(std::memory_order_relaxed);
                }
                return hasRoom();
            });
    }

    // ---- Puts and takes ------------------------------------------------------------

    template <class Limit, class... Args>
    Turn put(Limit&& limit, Args&&... args) {
        std::unique_lock<Lock> held(putLock_);
        const Turn turn = awaitRoom(held, limit);
        if (turn != Turn::ready) return turn;
        const Appended appended(*this, Appended::wakeAfter, &held);
        const detail::ValueCode valueCode(&putLock_, &takeLock_);
        appendBack(std::forward<Args>(args)...);
        return Turn::ready;
    }

    template <class Limit>
    std::optional<T> take(Limit&& limit) {
        std::error_code ignored;
        return take(limit, BQueueErrc::empty, ignored);
    }

    template <class Limit>
    std::optional<T> take(Limit&& limit, BQueueErrc gaveUp, std::error_code& ec) {
        std::unique_lock<Lock> held(takeLock_);
        const Turn turn = awaitValue(held, limit);
        if (turn == Turn::ready) {
            ec.clear();
            const RoomTold told(*this, held);
            return takeFront<std::optional<T>>();
        }
        ec = turn == Turn::closed ? BQueueErrc::closed : gaveUp;
        return std::nullopt;
    }

    template <class OutputIt, class Limit>
    std::size_t takeSome(OutputIt& out, std::size_t most, Limit&& limit) {
        if (most == 0) return 0;
        std::unique_lock<Lock> held(takeLock_);
        if (awaitValue(held, limit) != Turn::ready) return 0;
        const RoomTold told(*this, held);
        Removed removed(*this);
        const detail::ValueCode valueCode(&putLock_, &takeLock_);
        // The values marked in one run from the front: as a put marks its
        // first value last, that is what one look would find, whenever the
        // run ends.
        while (removed.count < most && hasValue()) {
            *out = std::move_if_noexcept(*frontSlot());
            ++out;
            dropFront();
            ++removed.count;
        }
        return removed.count;
    }

    template <class Limit>
    bool awaitDone(Limit&& limit) {
        std::unique_lock<Lock> held(takeLock_);
        const auto allDone = [this] {
            return finished_.load(std::memory_order_seq_cst) == pushed_.load(std::memory_order_seq_cst);
        };
        // Only this wait goes on past a close.
        for (;;) {
            if (allDone()) {
                done_.signal();  // the next caller of waitDone, if any, returns too
                return true;
            }
            if (limit.givesUp()) return false;
            limit.wait(held, done_, [&allDone] { return !allDone(); });
        }
    }

    // A blocking take into `slot`; false once the queue is closed and drained.
    bool takeInto(std::optional<T>& slot) {
        std::unique_lock<Lock> held(takeLock_);
        if (awaitValue(held, NoLimit{}) != Turn::ready) return false;
        const RoomTold told(*this, held);
        const detail::ValueCode valueCode(&putLock_, &takeLock_);
        FrontRemoval removal(*this);
        slot.emplace(std::move_if_noexcept(*frontSlot()));
        return true;
    }

    static bool throwIfClosed(Turn turn) {
        if (turn == Turn::closed) throw BQueueClosed();
        return turn == Turn::ready;
    }

    static bool report(Turn turn, BQueueErrc gaveUp, std::error_code& ec) noexcept {
        if (turn == Turn::ready)
            ec.clear();
        else
            ec = turn == Turn::closed ? BQueueErrc::closed : gaveUp;
        return turn == Turn::ready;
    }

    // The end that dequeue() reports, with the consumers' lock held.
    [[noreturn]] void throwEnd() const {
        if (reason_) std::rethrow_exception(reason_);
        throw BQueueClosed();
    }

    // Builds the result (T or std::optional<T>) straight from the front value,
    // in the caller's object, and only then removes the front value. With the
    // consumers' lock held.
    template <class Result, class... Tag>
    Result takeFront(Tag... tag) {
        const detail::ValueCode valueCode(&putLock_, &takeLock_);
        FrontRemoval removal(*this);
        return Result(tag..., std::move_if_noexcept(*frontSlot()));
    }

    // ---- Signals --------------------------------------------------------------------

    // Publishes the values that a put appended, even when a later value of
    // the same put threw, and then wakes a consumer if one waits: after
    // letting the producers' lock go (wakeAfter), or holding it (wakeHolding,
    // for a range put that may wait for room with values appended). A
    // producer released for room it leaves partly unused passes the wake-up
    // on to the next full producer, under the producers' lock.
    struct Appended {
        enum When { wakeAfter, wakeHolding };
        Appended(BQueue& queue, When when, std::unique_lock<Lock>* held = nullptr) noexcept
            : queue(queue), when(when), held(held) {}
        ~Appended() {
            // Also when nothing was appended, as the value threw: a put that
            // a take's signal released passes the room on all the same. The
            // room counts what this holding appended, published or not.
            if (queue.capacity_ != unbounded && queue.notFull_.hasWaiters() && queue.roomLocked())
                queue.notFull_.signal();
            const std::size_t count = queue.appended_;
            if (count == 0) return;
            queue.appended_ = 0;
            queue.pushed_.store(queue.pushed_.load(std::memory_order_relaxed) + count,
                                std::memory_order_release);
            queue.markAppended(count);
            if (when == wakeAfter) held->unlock();
            queue.wakeConsumer();
        }
        Appended(const Appended&) = delete;
        Appended& operator=(const Appended&) = delete;

        BQueue& queue;
        When when;
        std::unique_lock<Lock>* held;
    };

    // Under the producers' lock: publishes the `count` values appended after
    // the last one marked, marking the first of them last. Its mark is
    // sequentially consistent, before the caller looks for waiters.
    void markAppended(std::size_t count) noexcept {
        std::atomic<Mark>* first = nullptr;
        Mark firstMark = 0;
        while (count > 0) {
            if (markSlot_ == kBlockSlots) {
                markBlock_ = markBlock_->next.load(std::memory_order_relaxed);
                markSlot_ = 0;
            }
            const std::size_t at = markSlot_ % kGroupValues;
            const std::size_t here = count < kGroupValues - at ? count : kGroupValues - at;
            std::atomic<Mark>& mark = markBlock_->markOf(markSlot_);
            const Mark marked = markBlock_->lap * kLapStep + static_cast<Mark>(at + here);
            markSlot_ += here;
            count -= here;
            platform::announceHandOver(&mark);
            if (!first) {
                first = &mark;
                firstMark = marked;
            } else {
                mark.store(marked, std::memory_order_relaxed);
            }
        }
        first->store(firstMark, std::memory_order_seq_cst);
    }

    // After publishing values, holding no lock or the producers' one: wakes a
    // consumer if one waits, taking the consumers' lock only for a listed one.
    void wakeConsumer() noexcept {
        if (!notEmpty_.signalShared()) return;
        std::lock_guard<Lock> held(takeLock_);
        notEmpty_.wakeListed();
    }

    // Tells full producers of room that a take made, once the take has let
    // the consumers' lock go (the queue never takes the producers' lock
    // inside the consumers' one).
    class RoomTold {
    public:
        RoomTold(BQueue& queue, std::unique_lock<Lock>& held) noexcept
            : queue_(queue), held_(held), taken_(queue.taken_.load(std::memory_order_relaxed)) {}
        ~RoomTold() {
            if (queue_.capacity_ == unbounded) return;
            const bool madeRoom = queue_.taken_.load(std::memory_order_relaxed) != taken_;
            held_.unlock();
            if (!madeRoom || !queue_.notFull_.signalShared()) return;
            std::lock_guard<Lock> held(queue_.putLock_);
            queue_.notFull_.wakeListed();
        }
        RoomTold(const RoomTold&) = delete;
        RoomTold& operator=(const RoomTold&) = delete;

    private:
        BQueue& queue_;
        std::unique_lock<Lock>& held_;
        std::size_t taken_;
    };

    // Counts what a batch take took and passes the wake-up on when it ends,
    // normally or by an exception from its output.
    struct Removed {
        explicit Removed(BQueue& queue) noexcept : queue(queue) {}
        ~Removed() {
            queue.publishTaken(count);
            queue.passOnAfterTake();
        }
        Removed(const Removed&) = delete;
        Removed& operator=(const Removed&) = delete;

        BQueue& queue;
        std::size_t count = 0;
    };

    // With the consumers' lock held, after a take: the event holds at most one
    // signal, so a burst of puts may have woken one consumer for several
    // values; the consumer passes the wake-up on while any value is left, or
    // once the queue is closed.
    void passOnAfterTake() noexcept {
        // Looks for values only when a consumer waits, so that a take nobody
        // waits beside does not read the producers' counter again.
        if (notEmpty_.hasWaiters() && (hasValue() || closed_.load(std::memory_order_relaxed))) notEmpty_.signal();
    }

    // Removes the front value once the result has been built from it, unless
    // building the result threw, and passes the wake-up on.
    class FrontRemoval {
    public:
        explicit FrontRemoval(BQueue& queue) noexcept
            : queue_(queue), exceptions_(std::uncaught_exceptions()) {}
        ~FrontRemoval() {
            // A take whose copy threw leaves the value at the front, and still
            // passes on the wake-up that it may have used, so that another
            // waiting consumer can take the value.
            if (std::uncaught_exceptions() == exceptions_) {
                queue_.dropFront();
                queue_.publishTaken(1);
            }
            queue_.passOnAfterTake();
        }
        FrontRemoval(const FrontRemoval&) = delete;
        FrontRemoval& operator=(const FrontRemoval&) = delete;

    private:
        BQueue& queue_;
        int exceptions_;
    };

    // ---- State ------------------------------------------------------------------------
    //
    // Each side's lock sits with what only that side writes, on cache lines
    // of its own, apart from the counter the other side reads.

    const std::size_t capacity_;
    std::atomic<bool> closed_{false};  // written holding both locks
    std::exception_ptr reason_;  // set by the first close, if it had one; holding both locks
    std::atomic<Block*> spare_{nullptr};

    // The consumers' side.
    alignas(64) mutable Lock takeLock_;
    Block* head_ = nullptr;
    std::size_t headSlot_ = 0;
    int watchers_ = 0;  // consumers spinning on a slot's mark or a block's link
    Block* retired_ = nullptr;  // blocks that left while a consumer spun, linked by next
    WaitingSide notEmpty_;  // consumers wait here for a value
    WaitingSide done_{false};  // waitDone() waits here for every value to be finished
    alignas(64) std::atomic<std::size_t> taken_{0};
    std::atomic<std::size_t> finished_{0};  // values marked done by taskDone()

    // The producers' side.
    alignas(64) mutable Lock putLock_;
    Block* tail_ = nullptr;
    std::size_t tailSlot_ = 0;
    std::size_t takenSeen_ = 0;  // taken_ as last read: so much room was made at least
    std::size_t appended_ = 0;  // values appended in this holding and not yet published
    Block* markBlock_ = nullptr;  // where the first value appended and not yet marked goes
    std::size_t markSlot_ = 0;
    WaitingSide notFull_;  // producers of a bounded queue wait here for room
    alignas(64) std::atomic<std::size_t> pushed_{0};
};

}  // namespace mpd

#include <mpd/queue/detail/AnyTake.h>

namespace mpd {

// ---- Taking from whichever of several queues has a value ----------------------
//
// dequeueAny and its kin wait on two or more queues at once, of the same value
// type or of different ones, and take the front value of the first queue, in
// the order given, that has one; the result's index() says which. Priority
// follows that order on purpose, so that a control queue given first is
// always served before work; a queue given later can starve while an earlier
// one never empties. A queue that is closed and drained is passed over; once
// every queue is, the call reports the end (closeReason() of each tells why,
// if they were closed with one).
//
// The queues may be waited on at the same time by plain consumers and by
// other such calls: each value goes to exactly one taker, and no waiter of
// either kind stays blocked while a value that it could take is queued. Each
// queue may be given once in a call: one given twice ends the program with
// a message. Each queue's own lock is taken in turn, never two at
// once, so the first queue with a value is the first found so when each was
// looked at. The wait lists an event of the call's own on each queue (a
// design that needs no wait on several kernel objects, and so no limit on
// their number): it costs no processor time while it waits, and throws
// std::runtime_error when the kernel cannot make that event. What building
// the result throws is passed on, and the value stays at the front of its
// queue.

// Blocks, without time limit, while every queue is empty and at least one is
// open. Throws BQueueClosed once every queue is closed and drained.
template <class... T>
std::variant<T...> dequeueAny(BQueue<T>&... queues) {
    std::optional<std::variant<T...>> out;
    if (detail::AnyTake<T...>(queues...).run(detail::NoLimit{}, out) !=
        detail::AnyTake<T...>::Outcome::took)
        throw BQueueClosed();
    return std::move(*out);
}

// Never waits: no value at once when every queue is empty.
template <class... T>
std::optional<std::variant<T...>> tryDequeueAny(BQueue<T>&... queues) {
    std::optional<std::variant<T...>> out;
    detail::AnyTake<T...>(queues...).run(detail::NoWait{}, out);
    return out;
}

// Waits at most `limit`, on a monotonic clock: no value once it has passed,
// or at once when every queue is closed and drained.
template <class Rep, class Period, class... T>
std::optional<std::variant<T...>> dequeueAnyFor(std::chrono::duration<Rep, Period> limit,
                                                BQueue<T>&... queues) {
    std::optional<std::variant<T...>> out;
    detail::AnyTake<T...>(queues...).run(detail::after(limit), out);
    return out;
}

namespace detail {

template <class... T, class Limit>
std::optional<std::variant<T...>> takeAny(Limit&& limit, BQueueErrc gaveUp, std::error_code& ec,
                                          BQueue<T>&... queues) {
    std::optional<std::variant<T...>> out;
    switch (AnyTake<T...>(queues...).run(limit, out)) {
    case AnyTake<T...>::Outcome::took: ec.clear(); break;
    case AnyTake<T...>::Outcome::closed: ec = BQueueErrc::closed; break;
    case AnyTake<T...>::Outcome::gaveUp: ec = gaveUp; break;
    }
    return out;
}

}  // namespace detail

// The same three, reporting through ec instead of throwing BQueueClosed:
// no value with `closed` once every queue is closed and drained; the try
// form with `empty`, the timed form with `timedOut` (even for a limit of zero
// or less).
template <class... T>
std::optional<std::variant<T...>> dequeueAny(std::error_code& ec, BQueue<T>&... queues) {
    return detail::takeAny(detail::NoLimit{}, BQueueErrc::closed, ec, queues...);
}
template <class... T>
std::optional<std::variant<T...>> tryDequeueAny(std::error_code& ec, BQueue<T>&... queues) {
    return detail::takeAny(detail::NoWait{}, BQueueErrc::empty, ec, queues...);
}
template <class Rep, class Period, class... T>
std::optional<std::variant<T...>> dequeueAnyFor(std::chrono::duration<Rep, Period> limit,
                                                std::error_code& ec, BQueue<T>&... queues) {
    return detail::takeAny(detail::after(limit), BQueueErrc::timedOut, ec, queues...);
}

}  // namespace mpd
