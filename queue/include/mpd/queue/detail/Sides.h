// The two sides of a BQueue as QueueCore keeps them: the consumers, at the
// front of the storage, and the producers, at its back. Each is a Side (its
// lock, to the compiler's analysis too, and its waiters), with what that
// lock guards, the counter it publishes to the other side, and how a caller
// of the side tells whether it may go ahead.
#pragma once

#include <mpd/queue/detail/Side.h>
#include <mpd/queue/detail/Storage.h>
#include <mpd/queue/detail/ThreadSafety.h>
#include <mpd/queue/detail/UnwatchedAtomic.h>
#include <mpd/queue/detail/WaitResult.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <type_traits>

namespace mpd::detail {

// What both sides read: the bound, and whether the queue is closed.
struct QueueState {
    explicit QueueState(std::size_t bound) noexcept : capacity(bound) {}
    bool bounded() const noexcept { return capacity != kUnbounded; }
    bool isClosed() const noexcept { return closed.load(std::memory_order_relaxed); }
    // What a waiter that holds off before it looks lets build up (Spin.h):
    // half the spare blocks' worth, so that a backlog drains into blocks that
    // the next one fills again, and half the queue's room at most.
    template <class Blocks>
    std::size_t burst() const noexcept {
        constexpr std::size_t kSpareSlots = Blocks::kBlockSlots * Blocks::Spare::kSpares / 2;
        return capacity / 2 < kSpareSlots ? capacity / 2 : kSpareSlots;
    }

    const std::size_t capacity;
    UnwatchedAtomic<bool> closed{false};  // written holding both sides' locks
};

// The consumers' side, on cache lines of its own.
template <class T, class Hooks>
class alignas(64) MPD_CAPABILITY("mutex") ConsumerSide : public Side {
    using Blocks = Storage<T, Hooks>;

public:
    ConsumerSide(typename Blocks::Spare& spare, const QueueState& state)
        : Side(true), front(spare), state_(state) {}

    // On a line of its own, apart from the waiters' counts (Side.h), which
    // the producers read at every put.
    alignas(64) typename Blocks::Front front MPD_GUARDED_BY(this);
    std::exception_ptr reason MPD_GUARDED_BY(this);  // the first close's; written holding both locks

    // Values ever taken: what a take has published, read by the producers.
    std::size_t taken(std::memory_order order = std::memory_order_acquire) const noexcept {
        return taken_.load(order);
    }

    // ---- For the wait (awaitTurn, Side.h) ----------------------------------

    // The caller may take: the oldest slot holds a published value.
    bool ready() noexcept MPD_REQUIRES(this) { return front.hasValue(); }
    bool closed() const noexcept { return state_.isClosed(); }
    std::size_t room() const noexcept { return state_.capacity; }
    std::size_t burst() const noexcept { return state_.template burst<Blocks>(); }
    // Whether a lone chaser may ask the producers for the way (Spin.h,
    // Giving way): on a queue without a bound, where the producers never
    // wait for this side anyway, for values whose destruction runs code of
    // their own (for most, freeing what the producer allocated), which a
    // consumer's taking meets. An int leaves its consumer nothing to do that
    // could meet the producer's work.
    static constexpr bool kMayAskWay = !std::is_trivially_destructible_v<T>;
    bool mayAskWay() const noexcept { return kMayAskWay && !state_.bounded(); }
    // What a spinning consumer watches, holding no lock: the oldest slot's
    // mark, or the close. Made under the lock, it looks only at what the
    // producers write, so spinners do not slow down the consumer that holds
    // the lock.
    struct ValueOrClose {
        typename Blocks::Watch watch;
        const QueueState& state;
        bool operator()() const noexcept { return watch() || state.isClosed(); }
    };
    ValueOrClose hint() noexcept MPD_REQUIRES(this) { return {front.watch(), state_}; }

    // ---- The end of a take ----------------------------------------------------

    // Counts `count` more values taken. On a bounded queue the store is
    // sequentially consistent, as producers may wait for the room it makes.
    void publishTaken(std::size_t count) noexcept MPD_REQUIRES(this) {
        const std::size_t taken = taken_.load(std::memory_order_relaxed) + count;
        if (state_.bounded())
            taken_.store(taken, std::memory_order_seq_cst);
        else
            taken_.store(taken, std::memory_order_release);
    }

    // Passes a wake-up on to the next consumer while values are left or the
    // queue is closed: what a take that took a value, or used a wake-up,
    // does (the event holds one signal, so a burst of puts may have woken
    // one consumer for several values). Looks for values only when a
    // consumer waits, so that a take nobody waits beside reads no other
    // line.
    void passWakeUpOn() noexcept MPD_REQUIRES(this) {
        if (hasWaiters() && (front.hasValue() || state_.isClosed())) wakeHolding();
    }

private:
    const QueueState& state_;
    alignas(64) UnwatchedAtomic<std::size_t> taken_{0};  // written holding this side's lock
};

// The producers' side, on cache lines of its own.
template <class T, class Hooks>
class alignas(64) MPD_CAPABILITY("mutex") ProducerSide : public Side {
    using Blocks = Storage<T, Hooks>;

public:
    ProducerSide(typename Blocks::Block* first, typename Blocks::Spare& spare, const QueueState& state,
                 const ConsumerSide<T, Hooks>& consumers)
        : Side(state.bounded()), back(first, spare), state_(state), consumers_(consumers) {}

    // On a line of its own, apart from the waiters' counts (Side.h), which
    // the consumers of a bounded queue read at every take.
    alignas(64) typename Blocks::Back back MPD_GUARDED_BY(this);
    // The consumers' count as last read: so much room was made at least.
    std::size_t takenSeen MPD_GUARDED_BY(this) = 0;

    // Values ever put: what a put has counted, which may be ahead of its
    // marks, read by the consumers.
    std::size_t pushed(std::memory_order order = std::memory_order_acquire) const noexcept {
        return pushed_.load(order);
    }

    // ---- For the wait (awaitTurn, Side.h) ----------------------------------

    // The caller may put: the queue is open and has room.
    bool ready() noexcept MPD_REQUIRES(this) { return !state_.isClosed() && hasRoom(); }
    bool closed() const noexcept { return state_.isClosed(); }
    std::size_t room() const noexcept { return state_.capacity; }
    std::size_t burst() const noexcept { return state_.template burst<Blocks>(); }
    // A producer never asks the consumers for the way (Spin.h).
    static constexpr bool mayAskWay() noexcept { return false; }
    // What a spinning producer watches, holding no lock: room made, or the
    // close.
    auto hint() const noexcept MPD_REQUIRES(this) {
        return [this, pushed = pushed_.load(std::memory_order_relaxed)] {
            return pushed - consumers_.taken() < state_.capacity || state_.isClosed();
        };
    }

    // Whether the queue has room for one more value, counting what this
    // side has appended and not yet published. The room is known from
    // takenSeen, and read again from the consumers' count only when that
    // says it is full.
    bool hasRoom() noexcept MPD_REQUIRES(this) {
        if (!state_.bounded()) return true;
        const std::size_t pushed = pushed_.load(std::memory_order_relaxed) + back.appended();
        if (pushed - takenSeen < state_.capacity) return true;
        takenSeen = consumers_.taken(std::memory_order_seq_cst);
        return pushed - takenSeen < state_.capacity;
    }

    // ---- The end of a put -----------------------------------------------------

    // Counts the values appended since the last publish in pushed_, then
    // marks them, the first group last: so the consumers' count never passes
    // this one. False when there was nothing to publish.
    bool publish() noexcept MPD_REQUIRES(this) {
        const std::size_t count = back.appended();
        if (count == 0) return false;
        pushed_.store(pushed_.load(std::memory_order_relaxed) + count, std::memory_order_release);
        Hooks::beforeMarking();
        back.publish();
        return true;
    }

    // Passes room on to the next full producer while room is left, or the
    // close: what a put that had room does, whether or not it used it, and a
    // waiter that gives up a wake-up it had.
    void passWakeUpOn() noexcept MPD_REQUIRES(this) {
        if (state_.bounded() && hasWaiters() && (state_.isClosed() || hasRoom())) wakeHolding();
    }

private:
    const QueueState& state_;
    const ConsumerSide<T, Hooks>& consumers_;
    alignas(64) UnwatchedAtomic<std::size_t> pushed_{0};  // written holding this side's lock
};

}  // namespace mpd::detail
