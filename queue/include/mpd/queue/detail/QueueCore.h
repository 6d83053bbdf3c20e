// The inside of a BQueue<T>: its two sides (Sides.h), the operations that
// puts and takes make on them, and its completion (Completion.h). BQueue.h
// holds the contracts and forwards every operation here.
//
// Producers append under a lock of their own and consumers take under
// theirs, so a put and a take do not wait for each other; how they wait for
// and wake each other is the protocol that Side.h describes. When both locks
// are taken, the producers' one is taken first; nothing takes it inside the
// consumers' one.
//
// Each operation reads top to bottom: it takes its side's lock with a turn,
// waits for its turn to act (awaitTurn), stores or takes, publishes (counts
// and marks the values put, or counts those taken), passes a wake-up on to
// its own side, lets the lock go, and wakes the other side. The turn's
// destructor ends an operation only when a value's code threw part-way,
// with what the turn recorded of it.
#pragma once

#include <mpd/platform/detail/Diagnostics.h>
#include <mpd/queue/BQueueErrc.h>
#include <mpd/queue/Lock.h>
#include <mpd/queue/detail/Completion.h>
#include <mpd/queue/detail/Limits.h>
#include <mpd/queue/detail/Reentry.h>
#include <mpd/queue/detail/Side.h>
#include <mpd/queue/detail/Sides.h>
#include <mpd/queue/detail/Storage.h>
#include <mpd/queue/detail/ThreadSafety.h>
#include <mpd/queue/detail/WaitResult.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

namespace mpd::detail {

// How a look of a waiter that waits by name goes on when it finds nothing:
// it leaves it there, or it registers the waiter and looks once more.
enum class Listing { none, registers };

// What a function must not hold is stated with EXCLUDES. Clang's stricter
// negative capabilities would have every caller of a put or a take, a
// user's code too, name the queue's locks: not asked for here.
MPD_CLANG_ALLOW_BEGIN("-Wthread-safety-negative")

// Hooks: what a test may run at a few points of the protocol (NoHooks).
template <class T, class Hooks = NoHooks>
class QueueCore {
    using Blocks = Storage<T, Hooks>;
    using Consumers = ConsumerSide<T, Hooks>;
    using Producers = ProducerSide<T, Hooks>;

public:
    // Throws std::invalid_argument for a capacity of 0, std::runtime_error
    // when an event cannot be made, std::bad_alloc; releases what it built.
    explicit QueueCore(std::size_t capacity)
        : state_(checkedCapacity(capacity)),
          consumers_(spare_, state_),
          producers_(consumers_.front.firstBlock(), spare_, state_, consumers_) {}

    ~QueueCore() MPD_NO_THREAD_SAFETY_ANALYSIS {  // no other thread may be in the queue now
        consumers_.front.destroy(producers_.pushed(std::memory_order_relaxed) -
                                 consumers_.taken(std::memory_order_relaxed));
    }

    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;

    std::size_t capacity() const noexcept { return state_.capacity; }

    // ---- The producers' side -------------------------------------------------

    // One value, constructed from args, once there is room.
    template <class Limit, class... Args>
    WaitResult put(Limit&& limit, Args&&... args) {
        giveWay<Limit>();
        PutTurn turn(*this);
        const WaitResult waited = awaitRoom(limit);
        if (waited != WaitResult::ready) {
            turn.unlock();
            return waited;
        }
        turn.tookRoom();
        append(std::forward<Args>(args)...);
        const bool published = producers_.publish();
        turn.passRoomOn();
        turn.unlock();
        if (published) consumers_.wake();
        return WaitResult::ready;
    }

    // The values of [first, last), in as many rounds as the room asks for.
    // Each round, holding the producers' lock all along, fills what room it
    // has and publishes what it appended, waking a consumer holding the lock:
    // so no other put falls between these values. A bounded queue fills its
    // room holding the consumers' lock too, where no take is half done and
    // the room it sees is all there is until it lets go.
    template <class InputIt>
    WaitResult putRange(InputIt first, InputIt last) {
        giveWay<NoLimit>();
        PutTurn turn(*this);
        if (first == last) {
            turn.unlock();
            return state_.isClosed() ? WaitResult::closed : WaitResult::ready;
        }
        for (;;) {
            if (awaitRoom(NoLimit{}) == WaitResult::closed) {
                turn.unlock();
                return WaitResult::closed;
            }
            turn.tookRoom();
            if (state_.bounded()) {
                const HeldSide consumers(consumers_);
                producers_.takenSeen = consumers_.taken(std::memory_order_relaxed);
                appendWhileRoom(first, last);
                const bool published = producers_.publish();
                turn.passRoomOn();
                if (published) consumers_.wakeHolding();
            } else {
                appendWhileRoom(first, last);
                if (producers_.publish()) consumers_.wake();
                turn.passRoomOn();
            }
            if (first == last) {
                turn.unlock();
                return WaitResult::ready;
            }
        }
    }

    // ---- The consumers' side -------------------------------------------------

    // The oldest value, waiting as the limit says; ec as the error_code forms
    // report it.
    template <class Limit>
    std::optional<T> take(Limit&& limit, std::error_code gaveUp, std::error_code& ec) {
        TakeTurn turn(*this);
        const WaitResult waited = awaitValue(limit);
        ec = errorOf(waited, gaveUp);
        std::optional<T> value;
        if (waited != WaitResult::ready) {
            turn.unlock();
            return value;
        }
        takeFrontInto(value);
        turn.removedOne();
        turn.end();
        return value;
    }

    // The oldest value, waiting without limit; once the queue is closed and
    // drained, rethrows the close's reason or throws BQueueClosed.
    T takeOrThrow() {
        TakeTurn turn(*this);
        if (awaitValue(NoLimit{}) != WaitResult::ready) {
            const std::exception_ptr reason = consumers_.reason;
            turn.unlock();
            if (reason) std::rethrow_exception(reason);
            throw BQueueClosed();
        }
        T value = takeFront<T>();
        turn.removedOne();
        turn.end();
        return value;
    }

    // A take into `slot`, waiting as the limit says: for values().
    template <class Limit>
    WaitResult takeInto(std::optional<T>& slot, Limit&& limit) {
        TakeTurn turn(*this);
        const WaitResult waited = awaitValue(limit);
        if (waited != WaitResult::ready) {
            turn.unlock();
            return waited;
        }
        takeFrontInto(slot);
        turn.removedOne();
        turn.end();
        return WaitResult::ready;
    }

    // Up to `most` values, in order, to `out`, within one turn: the values
    // marked in one run from the front, which, as a put marks its first value
    // last, is what one look would find whenever the run ends.
    template <class OutputIt, class Limit>
    std::size_t takeSome(OutputIt& out, std::size_t most, Limit&& limit) {
        if (most == 0) return 0;
        TakeTurn turn(*this);
        if (awaitValue(limit) != WaitResult::ready) {
            turn.unlock();
            return 0;
        }
        {
            const ValueCode valueCode(producers_.lockAddress(), consumers_.lockAddress());
            while (turn.removed() < most && consumers_.front.hasValue()) {
                *out = std::move_if_noexcept(consumers_.front.front());
                ++out;
                consumers_.front.dropFront();
                turn.removedOne();
            }
        }
        const std::size_t removed = turn.removed();
        turn.end();
        return removed;
    }

    // ---- Close, completion, observers ----------------------------------------

    void close(std::exception_ptr reason) noexcept {
        // Both locks, in the queue's one order: each side sees the close
        // under its own lock.
        const HeldSide producers(producers_);
        const HeldSide consumers(consumers_);
        if (state_.isClosed()) return;
        consumers_.reason = std::move(reason);
        state_.closed.store(true, std::memory_order_release);
        // One waiter of each side wakes, finds the queue closed and passes the
        // wake-up on before it leaves, until every waiter has gone.
        consumers_.wakeHolding();
        producers_.wakeHolding();
    }

    bool isClosed() const noexcept {
        ValueCode::checkEntry(consumers_.lockAddress());  // it takes no lock
        return state_.closed.load(std::memory_order_acquire);
    }

    std::exception_ptr closeReason() const noexcept MPD_EXCLUDES(consumers_) {
        const HeldSide held(consumers_);
        return consumers_.reason;
    }

    // Takes both locks, so that it never sees half a put or half a batch take.
    std::size_t size() const noexcept MPD_EXCLUDES(producers_, consumers_) {
        const HeldSide producers(producers_);
        const HeldSide consumers(consumers_);
        return producers_.pushed() - consumers_.taken(std::memory_order_relaxed);
    }

    void taskDone() {
        ValueCode::checkEntry(consumers_.lockAddress());  // a value's code may not call it
        completion_.taskDone([this](std::size_t finished) { return unfinishedBeyond(finished); },
                             [this] { return producers_.pushed(std::memory_order_seq_cst); });
    }

    template <class Limit>
    bool awaitDone(Limit&& limit) {
        return completion_.awaitDone(limit, [this] { return producers_.pushed(std::memory_order_seq_cst); });
    }

private:
    template <class, class>
    friend class NamedWaiters;

    // ---- The turns: a side's lock, and what the operation did ------------------

    // The producers' lock, from construction until unlock(). A put records
    // tookRoom() once it may put: from then on the room it has goes on to
    // the next full producer, whether or not it used it. Destroyed still
    // locked (a value's code threw), it passes that room on, publishes what
    // was appended before the throw (the values of a range put before the
    // one that threw), lets the lock go and wakes a consumer for them.
    class MPD_SCOPED_CAPABILITY PutTurn {
    public:
        explicit PutTurn(QueueCore& core) noexcept MPD_ACQUIRE(core.producers_) : core_(core) {
            core.producers_.lock();
        }
        ~PutTurn() MPD_RELEASE() {
            if (!locked_) return;
            passRoomOn();
            const bool published = core_.producers_.publish();
            unlock();
            if (published) core_.consumers_.wake();
        }
        PutTurn(const PutTurn&) = delete;
        PutTurn& operator=(const PutTurn&) = delete;

        void tookRoom() noexcept { tookRoom_ = true; }
        void passRoomOn() noexcept {
            core_.producers_.assertHeld();
            if (tookRoom_) core_.producers_.passWakeUpOn();
            tookRoom_ = false;
        }
        void unlock() noexcept MPD_RELEASE() {
            locked_ = false;
            core_.producers_.unlock();
        }

    private:
        QueueCore& core_;
        bool locked_ = true;
        bool tookRoom_ = false;
    };

    // The consumers' lock, from construction until unlock(). A batch take
    // records each value it removes. Destroyed still locked (building a
    // result, or writing one to a batch's output, threw), it counts what was
    // removed, passes the wake-up on, lets the lock go and tells a producer
    // of the room made; the value whose result threw stays at the front.
    class MPD_SCOPED_CAPABILITY TakeTurn {
    public:
        explicit TakeTurn(QueueCore& core) noexcept MPD_ACQUIRE(core.consumers_) : core_(core) {
            core.consumers_.lock();
        }
        ~TakeTurn() MPD_RELEASE() {
            if (locked_) end();
        }
        TakeTurn(const TakeTurn&) = delete;
        TakeTurn& operator=(const TakeTurn&) = delete;

        void removedOne() noexcept { ++removed_; }
        std::size_t removed() const noexcept { return removed_; }
        // Ends the take with what it removed (endTake).
        void end() noexcept MPD_RELEASE() {
            locked_ = false;
            core_.endTake(removed_);
        }
        // Lets the lock go with nothing removed.
        void unlock() noexcept MPD_RELEASE() {
            locked_ = false;
            core_.consumers_.unlock();
        }

    private:
        QueueCore& core_;
        bool locked_ = true;
        std::size_t removed_ = 0;
    };

    static std::size_t checkedCapacity(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("BQueue capacity must be at least 1");
        return capacity;
    }

    template <class Limit>
    WaitResult awaitValue(Limit&& limit) MPD_REQUIRES(consumers_) {
        // A take that would give up gives up.
        return awaitTurn(consumers_, limit, [] { return false; });
    }
    template <class Limit>
    WaitResult awaitRoom(Limit&& limit) MPD_REQUIRES(producers_) {
        return awaitTurn(producers_, limit, [this] {
            producers_.assertHeld();  // awaitTurn looks under the lock
            return lastLookForRoom();
        });
    }

    // A put that may wait gives the way that a consumer chasing it may have
    // asked for (Spin.h, Giving way): before it takes its lock, and only for
    // values whose consumers may ask. A put with a limit, which may not wait
    // past it, does not.
    template <class Limit>
    void giveWay() noexcept {
        if constexpr (Consumers::kMayAskWay && std::decay_t<Limit>::kEndless) consumers_.giveWay();
    }

    // A put finds the queue full from the consumers' count, which a batch
    // take counts up only as it ends: so one that would give up looks at it
    // once more under the consumers' lock, where no take is half done.
    bool lastLookForRoom() noexcept MPD_REQUIRES(producers_) MPD_EXCLUDES(consumers_) {
        {
            const HeldSide consumers(consumers_);
            producers_.takenSeen = consumers_.taken(std::memory_order_relaxed);
        }
        return producers_.ready();
    }

    template <class... Args>
    void append(Args&&... args) MPD_REQUIRES(producers_) {
        const ValueCode valueCode(producers_.lockAddress(), consumers_.lockAddress());
        producers_.back.append(std::forward<Args>(args)...);
    }

    template <class InputIt>
    void appendWhileRoom(InputIt& first, InputIt last) MPD_REQUIRES(producers_) {
        const ValueCode valueCode(producers_.lockAddress(), consumers_.lockAddress());
        while (first != last && producers_.hasRoom()) {
            producers_.back.append(*first);
            ++first;
        }
    }

    // Builds a Result from the front value, moved out where T's move
    // constructor cannot throw and copied otherwise, then removes the value:
    // one whose copy throws stays at the front.
    template <class Result>
    Result takeFront() MPD_REQUIRES(consumers_) {
        const ValueCode valueCode(producers_.lockAddress(), consumers_.lockAddress());
        Result result(std::move_if_noexcept(consumers_.front.front()));
        consumers_.front.dropFront();
        return result;
    }
    // The same into a caller's optional or variant, after `tag`.
    template <class Slot, class... Tag>
    void takeFrontInto(Slot& slot, Tag... tag) MPD_REQUIRES(consumers_) {
        const ValueCode valueCode(producers_.lockAddress(), consumers_.lockAddress());
        slot.emplace(tag..., std::move_if_noexcept(consumers_.front.front()));
        consumers_.front.dropFront();
    }

    // The end of every take: counts what it removed, passes the wake-up on
    // (for a value left or the close), lets the lock go and tells a producer
    // waiting for the room it made.
    void endTake(std::size_t removed) noexcept MPD_RELEASE(consumers_) {
        if (removed > 0) consumers_.publishTaken(removed);
        consumers_.passWakeUpOn();
        consumers_.unlock();
        if (removed > 0 && state_.bounded()) producers_.wake();
    }

    // Whether more than `finished` values have been put, counting only puts
    // that have ended: against the values taken, whose puts have ended, and
    // past them against pushed_ under the producers' lock, where no put is
    // half done.
    bool unfinishedBeyond(std::size_t finished) noexcept MPD_EXCLUDES(producers_) {
        if (finished < consumers_.taken()) return true;
        const HeldSide producers(producers_);
        return finished < producers_.pushed(std::memory_order_relaxed);
    }

    // ---- State ------------------------------------------------------------------------

    QueueState state_;
    typename Blocks::Spare spare_;
    Consumers consumers_;
    Producers producers_ MPD_ACQUIRED_BEFORE(consumers_);
    Completion completion_;
};

MPD_CLANG_ALLOW_END

}  // namespace mpd::detail
