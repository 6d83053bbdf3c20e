// The inside of a BQueue<T>: its two sides, their locks and what each lock
// guards, and the protocol by which puts and takes wait for and wake each
// other. BQueue.h holds the contracts and forwards every operation here.
//
// Two sides: producers append under a lock of their own and consumers take
// under theirs, so a put and a take do not wait for each other. Each side
// has a WaitingSide (Waiting.h) on which its threads wait. When both locks
// are taken, the producers' lock is taken first; the queue never takes it
// inside the consumers' one.
//
// Every operation runs as one turn of its side: a PutTurn or a TakeTurn
// takes the side's lock, and its end, finishPut() or finishTake(), does what
// ends the operation in one stated order: publish (count and mark values, or
// count what was taken), pass a wake-up on to the same side, let the lock go,
// wake the other side. Destructors only call those sequences, so that they run
// as well when a value's code throws.
#pragma once

#include <mpd/queue/BQueueErrc.h>
#include <mpd/queue/Lock.h>
#include <mpd/queue/detail/Reentry.h>
#include <mpd/queue/detail/Storage.h>
#include <mpd/queue/detail/ThreadSafety.h>
#include <mpd/queue/detail/Waiting.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

namespace mpd::detail {

// How a wait for a turn ended: the caller may act, the queue is closed, or
// the caller's limit has passed.
enum class Turn { ready, closed, gaveUp };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Hooks: what a test may run at a few points of the protocol (NoHooks).
template <class T, class Hooks = NoHooks>
class QueueCore {
    using Blocks = Storage<T, Hooks>;

    // The consumers' side, on cache lines of its own.
    struct alignas(64) Consumers {
        mutable Lock lock;
        typename Blocks::Front front MPD_GUARDED_BY(lock);
        WaitingSide waiting;      // consumers wait here for a value
        WaitingSide done{false};  // waitDone() waits here for every value to be finished

        explicit Consumers(typename Blocks::Spare& spare) : front(spare), waiting(true) {}
    };

    // The producers' side, on cache lines of their own.
    struct alignas(64) Producers {
        mutable Lock lock;
        typename Blocks::Back back MPD_GUARDED_BY(lock);
        std::size_t takenSeen MPD_GUARDED_BY(lock) = 0;  // taken_ as last read: so much room was made at least
        WaitingSide waiting;                             // producers of a bounded queue wait here for room

        Producers(typename Blocks::Block* first, typename Blocks::Spare& spare, bool bounded)
            : back(first, spare), waiting(bounded) {}
    };

public:
    class PutTurn;
    class TakeTurn;

    // Throws std::invalid_argument for a capacity of 0, std::runtime_error
    // when an event cannot be made, std::bad_alloc; releases what it built.
    explicit QueueCore(std::size_t capacity)
        : capacity_(checkedCapacity(capacity)),
          consumers_(spare_),
          producers_(consumers_.front.firstBlock(), spare_, capacity != kUnbounded) {
        forEachAtomic([](const void* word, std::size_t size) { platform::ignoreRaces(word, size); });
    }

    ~QueueCore() {
        const std::size_t left = pushed_.load(std::memory_order_relaxed) - taken_.load(std::memory_order_relaxed);
        consumers_.front.destroy(left);
        forEachAtomic([](const void* word, std::size_t size) { platform::watchRaces(word, size); });
    }

    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    // ---- Puts ---------------------------------------------------------------

    // One value, constructed from args, once there is room.
    template <class Limit, class... Args>
    Turn put(Limit&& limit, Args&&... args) {
        PutTurn turn(*this);
        const Turn ready = awaitRoom(limit);
        if (ready != Turn::ready) return ready;
        turn.appending_ = true;
        const ValueCode valueCode(&producers_.lock, &consumers_.lock);
        producers_.back.append(std::forward<Args>(args)...);
        return Turn::ready;
    }

    // The values of [first, last), in as many rounds as the room asks for.
    // Each round, holding the producers' lock all along, fills what room it
    // has and publishes what it appended, waking a consumer holding the lock:
    // so no other put falls between these values. A bounded queue fills its
    // room holding the consumers' lock too, where no take is half done and
    // the room it sees is all there is until it lets go.
    template <class InputIt>
    Turn putRange(InputIt first, InputIt last) {
        PutTurn turn(*this);
        if (first == last) return closed_.load(std::memory_order_relaxed) ? Turn::closed : Turn::ready;
        for (;;) {
            if (awaitRoom(NoLimit{}) == Turn::closed) return Turn::closed;
            turn.appending_ = true;
            if (capacity_ != kUnbounded) {
                const Held consumers(consumers_.lock);
                producers_.takenSeen = taken_.load(std::memory_order_relaxed);
                appendWhileRoom(first, last);
                endRound(turn);
            } else {
                appendWhileRoom(first, last);
                endRound(turn);
            }
            if (first == last) return Turn::ready;
        }
    }

    // ---- Takes --------------------------------------------------------------

    // The oldest value, waiting as the limit says; ec as the error_code forms
    // report it.
    template <class Limit>
    std::optional<T> take(Limit&& limit, BQueueErrc gaveUp, std::error_code& ec) {
        TakeTurn turn(*this);
        const Turn ready = awaitValue(limit);
        if (ready != Turn::ready) {
            ec = ready == Turn::closed ? BQueueErrc::closed : gaveUp;
            return std::nullopt;
        }
        ec.clear();
        return buildFront<std::optional<T>>(turn);
    }

    // The oldest value, waiting without limit; once the queue is closed and
    // drained, rethrows the close's reason or throws BQueueClosed.
    T takeOrThrow() {
        TakeTurn turn(*this);
        if (awaitValue(NoLimit{}) != Turn::ready) throwEnd();
        return buildFront<T>(turn);
    }

    // A take into `slot`, waiting as the limit says: for values().
    template <class Limit>
    Turn takeInto(std::optional<T>& slot, Limit&& limit) {
        TakeTurn turn(*this);
        const Turn ready = awaitValue(limit);
        if (ready != Turn::ready) return ready;
        const ValueCode valueCode(&producers_.lock, &consumers_.lock);
        slot.emplace(frontToTake(turn));
        return Turn::ready;
    }

    // Up to `most` values, in order, to `out`, within one turn: the values
    // marked in one run from the front, which, as a put marks its first value
    // last, is what one look would find whenever the run ends.
    template <class OutputIt, class Limit>
    std::size_t takeSome(OutputIt& out, std::size_t most, Limit&& limit) {
        if (most == 0) return 0;
        TakeTurn turn(*this);
        if (awaitValue(limit) != Turn::ready) return 0;
        turn.passOn_ = true;
        const ValueCode valueCode(&producers_.lock, &consumers_.lock);
        while (turn.removed_ < most && consumers_.front.hasValue()) {
            *out = std::move_if_noexcept(consumers_.front.front());
            ++out;
            consumers_.front.dropFront();
            ++turn.removed_;
        }
        return turn.removed_;
    }

    // ---- Close, completion, observers ----------------------------------------

    void close(std::exception_ptr reason) noexcept {
        // Both locks, in the queue's one order: each side sees the close
        // under its own lock.
        const Held producers(producers_.lock);
        const Held consumers(consumers_.lock);
        if (closed_.load(std::memory_order_relaxed)) return;
        reason_ = std::move(reason);
        closed_.store(true, std::memory_order_release);
        // One waiter of each side wakes, finds the queue closed and passes the
        // wake-up on before it leaves, until every waiter has gone.
        consumers_.waiting.signal(consumers_.lock);
        producers_.waiting.signal(producers_.lock);
    }

    bool isClosed() const noexcept {
        ValueCode::checkEntry(&consumers_.lock);  // it takes no lock
        return closed_.load(std::memory_order_acquire);
    }

    std::exception_ptr closeReason() const noexcept {
        const Held held(consumers_.lock);
        return reason_;
    }

    std::size_t size() const noexcept {
        const Held producers(producers_.lock);
        const Held consumers(consumers_.lock);
        return pushed_.load(std::memory_order_acquire) - taken_.load(std::memory_order_relaxed);
    }

    void taskDone() {
        ValueCode::checkEntry(&consumers_.lock);  // a value's code may not call it
        std::size_t finished = finished_.load(std::memory_order_relaxed);
        do {
            if (!unfinishedBeyond(finished))
                throw std::logic_error("BQueue::taskDone called more times than values were put");
        } while (!finished_.compare_exchange_weak(finished, finished + 1, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed));
        // The last unfinished value, as far as this call can tell: a put
        // since then leaves the signal to that value's taskDone.
        if (finished + 1 == pushed_.load(std::memory_order_seq_cst) && consumers_.done.signalShared()) {
            const Held held(consumers_.lock);
            consumers_.done.wakeListed(consumers_.lock);
        }
    }

    template <class Limit>
    bool awaitDone(Limit&& limit) {
        const Held held(consumers_.lock);
        // Only this wait goes on past a close.
        for (;;) {
            if (allDone()) {
                consumers_.done.signal(consumers_.lock);  // the next caller of waitDone, if any, returns too
                return true;
            }
            if (limit.givesUp()) return false;
            limit.wait(consumers_.lock, consumers_.done, [this] { return !allDone(); });
        }
    }

    // ---- For the waits on several queues (AnyTake.h) ---------------------------
    //
    // All with a TakeTurn of this queue held.

    Lock& consumersLock() const noexcept MPD_RETURN_CAPABILITY(consumers_.lock) { return consumers_.lock; }
    bool hasValue() const noexcept MPD_REQUIRES(consumers_.lock) { return consumers_.front.hasValue(); }
    bool isClosedLocked() const noexcept MPD_REQUIRES(consumers_.lock) {
        return closed_.load(std::memory_order_relaxed);
    }
    // Lists and delists a waiter on the consumers' side; delist() is true
    // when a signal of this queue had taken it off, that is, woken it.
    void enlist(ListedWaiter& waiter) noexcept MPD_REQUIRES(consumers_.lock) {
        consumers_.waiting.enlist(consumers_.lock, waiter);
    }
    bool delist(ListedWaiter& waiter) noexcept MPD_REQUIRES(consumers_.lock) {
        const bool woken = !waiter.listed;
        consumers_.waiting.delist(consumers_.lock, waiter);
        return woken;
    }

    // ---- For waiters that hold no thread (Async.h, asio/BQueue.h) ---------------
    //
    // Such a waiter (a coroutine, an asio operation) makes attempts. One
    // attempt, under its side's lock, first asks stopped(): once that is
    // true it takes and puts nothing, whatever the queue holds, and ends:
    // closed where the queue has its end to report (closed, and for a take
    // drained; passing the wake-up on, as every waiter that finds the end
    // does), otherwise gaveUp, passing on the wake-up that a signal had given
    // it (`woken`), if any. Otherwise it acts if it
    // can: takes the oldest value into `slot`, or puts a value constructed
    // from args (ready); or reports the close, passing the wake-up on
    // (closed). Otherwise, if mayList, it lists `waiter` on its side and
    // looks once more, and returns nothing with the waiter listed; a waiter
    // not allowed to list returns nothing, unlisted. A listed waiter stays so
    // until a signal of its side takes it off and calls its wake, or until
    // cancelTake() / cancelPut() does: either way it is then to make its next
    // attempt, as a waiter woken for what may be gone again. So a waiter
    // whose stop comes before the attempt that would act leaves the queue as
    // it was. Throws what building the value throws, which leaves the waiter
    // unlisted and the queue as it was.

    template <class Stopped>
    std::optional<Turn> takeOrList(std::optional<T>& slot, ListedWaiter& waiter, bool mayList,
                                   const Stopped& stopped) {
        TakeTurn turn(*this);
        const std::optional<Turn> end = attemptOrList(consumers_, waiter, mayList, stopped);
        if (end == Turn::ready) {
            const ValueCode valueCode(&producers_.lock, &consumers_.lock);
            slot.emplace(frontToTake(turn));
        }
        return end;
    }

    template <class Stopped, class... Args>
    std::optional<Turn> putOrList(ListedWaiter& waiter, bool mayList, const Stopped& stopped, Args&&... args) {
        PutTurn turn(*this);
        const std::optional<Turn> end = attemptOrList(producers_, waiter, mayList, stopped);
        if (end == Turn::ready) {
            turn.appending_ = true;
            const ValueCode valueCode(&producers_.lock, &consumers_.lock);
            producers_.back.append(std::forward<Args>(args)...);
        }
        return end;
    }

    // An asio operation's first step, in its initiating call, which is not to
    // take or put (that happens on its executor): lists `waiter` and looks
    // once more, as an attempt does, unless the waiter need not wait (it
    // could act, the queue is closed, or stopped() is true). True when it is
    // listed; false when its attempt is due now, with the waiter unlisted.
    template <class Stopped>
    bool listTakeUnlessDue(ListedWaiter& waiter, const Stopped& stopped) noexcept {
        const Held held(consumers_.lock);
        return listUnlessDue(consumers_, waiter, stopped);
    }
    template <class Stopped>
    bool listPutUnlessDue(ListedWaiter& waiter, const Stopped& stopped) noexcept {
        const Held held(producers_.lock);
        return listUnlessDue(producers_, waiter, stopped);
    }

    // Takes a listed waiter off its side's list: true when it was listed, and
    // the caller then owns its next attempt (for a stop or a cancellation).
    // False when a signal had taken it off already, or it was never listed.
    bool cancelTake(ListedWaiter& waiter) noexcept {
        const Held held(consumers_.lock);
        return delistIfListed(consumers_, waiter);
    }
    bool cancelPut(ListedWaiter& waiter) noexcept {
        const Held held(producers_.lock);
        return delistIfListed(producers_, waiter);
    }

    // For a waiter that will never make its next attempt (the executor that
    // was to run it is gone): passes on the wake-up that a signal gave it, if
    // one did, as a take or a put that used it would. A put may have been
    // woken by the close, which leaves no room to pass on: that wake-up goes
    // on as a put that finds the queue closed passes it.
    void passOnTake(const ListedWaiter& waiter) noexcept {
        const Held held(consumers_.lock);
        if (waiter.woken) passWakeUpOn(consumers_);
    }
    void passOnPut(const ListedWaiter& waiter) noexcept {
        const Held held(producers_.lock);
        if (waiter.woken) passWakeUpOn(producers_);
    }

    // Builds the result (T, std::optional<T>, a variant) from the front value,
    // moved out where T's move constructor cannot throw and copied otherwise,
    // straight in the caller's object. The value is removed as the turn ends,
    // unless building the result threw; the turn passes the wake-up on either
    // way.
    template <class Result, class... Tag>
    Result buildFront(TakeTurn& turn, Tag... tag) MPD_REQUIRES(consumers_.lock) {
        const ValueCode valueCode(&producers_.lock, &consumers_.lock);
        return Result(tag..., frontToTake(turn));
    }

    // A turn of the producers' side: the producers' lock from construction to
    // destruction, which ends the put with finishPut().
    class MPD_SCOPED_CAPABILITY PutTurn {
    public:
        explicit PutTurn(QueueCore& core) noexcept MPD_ACQUIRE(core.producers_.lock) : core_(core) {
            core.producers_.lock.lock();
        }
        ~PutTurn() MPD_RELEASE() { core_.finishPut(*this); }
        PutTurn(const PutTurn&) = delete;
        PutTurn& operator=(const PutTurn&) = delete;

    private:
        friend class QueueCore;
        QueueCore& core_;
        bool appending_ = false;  // the put has its room, and may have appended
    };

    // A turn of the consumers' side: the consumers' lock from construction to
    // destruction, which ends the take with finishTake().
    class MPD_SCOPED_CAPABILITY TakeTurn {
    public:
        explicit TakeTurn(QueueCore& core) noexcept MPD_ACQUIRE(core.consumers_.lock)
            : core_(core), exceptions_(kBuildMayThrow ? std::uncaught_exceptions() : 0) {
            core.consumers_.lock.lock();
        }
        ~TakeTurn() MPD_RELEASE() {
            core_.finishTake(*this, !kBuildMayThrow || std::uncaught_exceptions() == exceptions_);
        }
        TakeTurn(const TakeTurn&) = delete;
        TakeTurn& operator=(const TakeTurn&) = delete;

        // Passes a wake-up on as the turn ends, as a take does: for a wait on
        // several queues that this queue woke but did not take from.
        void passOn() noexcept { passOn_ = true; }

    private:
        friend class QueueCore;
        // Whether building a result from the front value may throw: only then
        // does the turn ask whether an exception is leaving it, which costs
        // two lookups of thread-local storage a take.
        static constexpr bool kBuildMayThrow = !std::is_nothrow_move_constructible_v<T>;

        QueueCore& core_;
        int exceptions_;
        bool frontBuilt_ = false;  // a result was built from the front value
        bool passOn_ = false;
        std::size_t removed_ = 0;  // values taken and destroyed in this turn
    };

private:
    static constexpr int kSpinsPerCall = 4;

    static std::size_t checkedCapacity(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("BQueue capacity must be at least 1");
        return capacity;
    }

    // ---- The ends of the turns ---------------------------------------------------

    // Ends a put, in this order:
    //  1. a put released for room passes what it leaves on to the next full
    //     producer, also when its value threw and nothing was appended;
    //  2. the values appended are counted in pushed_ and then marked, the
    //     first group last, so that taken_ never passes pushed_;
    //  3. the producers' lock goes;
    //  4. a waiting consumer, if any, is woken.
    void finishPut(PutTurn& turn) noexcept MPD_RELEASE(producers_.lock) {
        passRoomOn(turn);
        const bool published = publish();
        producers_.lock.unlock();
        if (published) wakeConsumer();
    }

    // Ends a round of a range put, holding the producers' lock on: as
    // finishPut() but for the lock, and the wake-up made holding it.
    void endRound(PutTurn& turn) noexcept MPD_REQUIRES(producers_.lock) {
        passRoomOn(turn);
        if (publish()) wakeConsumer();
    }

    void passRoomOn(PutTurn& turn) noexcept MPD_REQUIRES(producers_.lock) {
        // The room counts what this turn appended, published or not.
        if (turn.appending_ && capacity_ != kUnbounded && producers_.waiting.hasWaiters(producers_.lock) &&
            roomLocked(producers_))
            producers_.waiting.signal(producers_.lock);
        turn.appending_ = false;
    }

    bool publish() noexcept MPD_REQUIRES(producers_.lock) {
        const std::size_t count = producers_.back.appended();
        if (count == 0) return false;
        pushed_.store(pushed_.load(std::memory_order_relaxed) + count, std::memory_order_release);
        Hooks::beforeMarking();
        producers_.back.publish();
        return true;
    }

    // Ends a take, in this order:
    //  1. the value that the result was built from is removed, unless
    //     building the result threw (the value then stays at the front);
    //  2. what the turn removed is counted in taken_;
    //  3. a take that took a value, or used a wake-up, passes a wake-up on to
    //     the next consumer while values are left or the queue is closed (the
    //     event holds at most one signal, so a burst of puts may have woken
    //     one consumer for several values);
    //  4. the consumers' lock goes;
    //  5. a producer waiting for the room that the take made is told.
    void finishTake(TakeTurn& turn, bool built) noexcept MPD_RELEASE(consumers_.lock) {
        std::size_t removed = turn.removed_;
        if (turn.frontBuilt_ && built) {
            const ValueCode valueCode(&producers_.lock, &consumers_.lock);
            consumers_.front.dropFront();
            ++removed;
        }
        if (removed > 0) publishTaken(removed);
        if (turn.passOn_) passOnAfterTake();
        consumers_.lock.unlock();
        if (removed > 0 && capacity_ != kUnbounded) tellRoom();
    }

    // On a bounded queue the store is sequentially consistent, as producers
    // may wait for the room it makes.
    void publishTaken(std::size_t count) noexcept MPD_REQUIRES(consumers_.lock) {
        const std::size_t taken = taken_.load(std::memory_order_relaxed) + count;
        if (capacity_ == kUnbounded)
            taken_.store(taken, std::memory_order_release);
        else
            taken_.store(taken, std::memory_order_seq_cst);
    }

    void passOnAfterTake() noexcept MPD_REQUIRES(consumers_.lock) { passWakeUpOn(consumers_); }

    // After publishing values, holding no lock, the producers' one or both:
    // wakes a consumer if one waits, taking the consumers' lock only for a
    // listed one.
    void wakeConsumer() noexcept {
        if (!consumers_.waiting.signalShared()) return;
        const Held held(consumers_.lock);
        consumers_.waiting.wakeListed(consumers_.lock);
    }

    // After a take made room, holding no lock: the same for producers.
    void tellRoom() noexcept MPD_EXCLUDES(consumers_.lock, producers_.lock) {
        if (!producers_.waiting.signalShared()) return;
        const Held held(producers_.lock);
        producers_.waiting.wakeListed(producers_.lock);
    }

    // What a waiter that holds off before it looks lets build up (AdaptiveSpin):
    // half the spare blocks' worth, so that a backlog drains into blocks that
    // the next one fills again, and half the queue's room at most.
    std::size_t holdOffBurst() const noexcept {
        constexpr std::size_t kSpareSlots = Blocks::kBlockSlots * Blocks::Spare::kSpares / 2;
        return capacity_ / 2 < kSpareSlots ? capacity_ / 2 : kSpareSlots;
    }

    // ---- Readiness ----------------------------------------------------------------

    // Whether the queue has room for one more value. The room is known from
    // takenSeen, and read again from taken_ only when that says it is full.
    bool roomLocked(Producers& side) noexcept MPD_REQUIRES(side.lock) {
        if (capacity_ == kUnbounded) return true;
        const std::size_t pushed = pushed_.load(std::memory_order_relaxed) + side.back.appended();
        if (pushed - side.takenSeen < capacity_) return true;
        side.takenSeen = taken_.load(std::memory_order_seq_cst);
        return pushed - side.takenSeen < capacity_;
    }

    // Whether more than `finished` values have been put. A put counts its
    // values in pushed_ before it marks them, so pushed_ may count values that
    // no take can see yet, which a taskDone must not count against. So it
    // counts against the values taken, whose puts have ended, and past them
    // against pushed_ under the producers' lock, where no put is half done.
    bool unfinishedBeyond(std::size_t finished) noexcept MPD_EXCLUDES(producers_.lock) {
        if (finished < taken_.load(std::memory_order_acquire)) return true;
        const Held producers(producers_.lock);
        return finished < pushed_.load(std::memory_order_relaxed);
    }

    bool allDone() const noexcept {
        return finished_.load(std::memory_order_seq_cst) == pushed_.load(std::memory_order_seq_cst);
    }

    // The front value, to build a result from, as buildFront() says; run
    // under a ValueCode.
    decltype(auto) frontToTake(TakeTurn& turn) noexcept MPD_REQUIRES(consumers_.lock) {
        turn.frontBuilt_ = true;
        turn.passOn_ = true;
        return std::move_if_noexcept(consumers_.front.front());
    }

    template <class InputIt>
    void appendWhileRoom(InputIt& first, InputIt last) MPD_REQUIRES(producers_.lock) {
        const ValueCode valueCode(&producers_.lock, &consumers_.lock);
        while (first != last && roomLocked(producers_)) {
            producers_.back.append(*first);
            ++first;
        }
    }

    // What a spinning waiter looks at, holding no lock: a value queued, room
    // made, or the queue closed. Made under the lock just before the spin,
    // each looks only at what the other side writes, so that spinners do not
    // slow down the thread of their side that holds the lock.
    struct ValueOrClose {
        typename Blocks::Watch watch;
        const std::atomic<bool>& closed;
        bool operator()() const noexcept { return watch() || closed.load(std::memory_order_relaxed); }
    };
    ValueOrClose hint(Consumers& side) noexcept MPD_REQUIRES(side.lock) { return {side.front.watch(), closed_}; }
    auto hint(Producers&) const noexcept {
        return [this, pushed = pushed_.load(std::memory_order_relaxed)] {
            return pushed - taken_.load(std::memory_order_acquire) < capacity_ ||
                   closed_.load(std::memory_order_relaxed);
        };
    }

    bool ready(Consumers& side) noexcept MPD_REQUIRES(side.lock) { return side.front.hasValue(); }
    bool ready(Producers& side) noexcept MPD_REQUIRES(side.lock) {
        return !closed_.load(std::memory_order_relaxed) && roomLocked(side);
    }

    // A take that would give up gives up. A put finds the queue full from
    // taken_, which a batch take counts up only as it ends: so one that would
    // give up looks at taken_ once more under the consumers' lock (taken
    // inside the producers' one, the queue's one order of the two), where no
    // take is half done.
    bool lastLook(Consumers&) noexcept { return false; }
    bool lastLook(Producers& side) noexcept MPD_REQUIRES(side.lock) {
        {
            const Held consumers(consumers_.lock);
            side.takenSeen = taken_.load(std::memory_order_relaxed);
        }
        return ready(side);
    }

    // ---- Waiting ------------------------------------------------------------------

    // The wait that every take and put shares, whatever its limit, under the
    // lock of its side. Returns with the lock held: ready when the caller may
    // act, closed when the queue is closed (the wake-up is then passed on to
    // the next waiter of the same side), or gaveUp once the limit says so.
    //
    // Before its first wait it spins, holding no lock, for the change it
    // waits for, and looks again under the lock whatever the spin saw; a spin
    // that saw the change but lost it to another thread of its side may spin
    // again, a few times. Then it waits as WaitingSide tells: it resets,
    // registers, looks once more and waits within one critical section of
    // its side's lock, and whoever makes it ready publishes that first and
    // then looks for registered waiters, so no wake-up falls between its look
    // and its wait. A close, made holding both locks, cannot come while it
    // looks. A call that is ready at its first look tells the side's spin,
    // which learns from it whether letting a burst build up before looking
    // pays (AdaptiveSpin). A waiter looks for readiness first, so one that a signal woke
    // takes the value or room that it was woken for even when its limit has
    // run out meanwhile. Before it gives up, it asks lastLook() whether it may
    // go ahead after all.
    template <class Side, class Limit>
    Turn awaitTurn(Side& side, Limit&& limit) MPD_REQUIRES(side.lock) {
        if (ready(side)) {
            side.waiting.wentAhead(side.lock);
            return Turn::ready;
        }
        int spins = kSpinsPerCall;
        for (;;) {
            if (ready(side)) return Turn::ready;
            if (closed_.load(std::memory_order_relaxed)) {
                side.waiting.signal(side.lock);
                return Turn::closed;
            }
            if (limit.givesUp()) return lastLook(side) ? Turn::ready : Turn::gaveUp;
            if (spins > 0) {
                // A spin that saw the change and lost it to another thread of
                // the same side may spin again; one that saw nothing may not.
                // Whatever it saw, the lock was let go: look again.
                const bool soon = side.waiting.spin(
                    side.lock, hint(side), [&limit] { return limit.givesUp(); }, capacity_, holdOffBurst(),
                    std::is_same_v<std::decay_t<Limit>, NoLimit>);
                spins = soon ? spins - 1 : 0;
                continue;
            }
            limit.wait(side.lock, side.waiting, [this, &side] {
                side.lock.assertHeld();  // the wait asks under the lock
                return !ready(side);
            });
        }
    }

    // One attempt of a waiter that holds no thread: the looks of awaitTurn,
    // without spinning or waiting. Listing is registering: the waiter looks
    // once more after it, so a change published before a signaller looked
    // at the list is seen.
    //
    // The stop is asked first: a coroutine or an operation that has been
    // stopped or cancelled is often abandoned with its result (asio's `||`
    // drops the loser's), so whatever it took or put then would be lost or
    // put twice. It is asked under the side's lock, and a canceller takes
    // that lock to delist the waiter after it has set what stopped() reads:
    // so a waiter listed after a stop came is delisted by its canceller or
    // sees the stop at its look after listing.
    template <class Side, class Stopped>
    std::optional<Turn> attemptOrList(Side& side, ListedWaiter& waiter, bool mayList, const Stopped& stopped)
        MPD_REQUIRES(side.lock) {
        for (bool listed = false;; listed = true) {
            if (stopped()) {
                delistIfListed(side, waiter);
                if (closed_.load(std::memory_order_relaxed) && !ready(side)) {
                    side.waiting.signal(side.lock);
                    return Turn::closed;
                }
                if (waiter.woken) passWakeUpOn(side);
                return Turn::gaveUp;
            }
            if (ready(side)) {
                delistIfListed(side, waiter);
                return Turn::ready;
            }
            if (closed_.load(std::memory_order_relaxed)) {
                delistIfListed(side, waiter);
                side.waiting.signal(side.lock);
                return Turn::closed;
            }
            if (listed || !mayList) return std::nullopt;
            side.waiting.enlist(side.lock, waiter);
        }
    }

    template <class Side, class Stopped>
    bool listUnlessDue(Side& side, ListedWaiter& waiter, const Stopped& stopped) noexcept MPD_REQUIRES(side.lock) {
        for (bool listed = false;; listed = true) {
            if (stopped() || ready(side) || closed_.load(std::memory_order_relaxed)) {
                delistIfListed(side, waiter);
                return false;
            }
            if (listed) return true;
            side.waiting.enlist(side.lock, waiter);
        }
    }

    // Passes on a wake-up that a waiter was given and will not use: to the
    // next waiter of the side, while what the side waits for, or the close,
    // is there for it.
    void passWakeUpOn(Consumers& side) noexcept MPD_REQUIRES(side.lock) {
        // Looks for values only when a consumer waits, so that a take nobody
        // waits beside reads no other line.
        if (side.waiting.hasWaiters(side.lock) && (side.front.hasValue() || closed_.load(std::memory_order_relaxed)))
            side.waiting.signal(side.lock);
    }
    void passWakeUpOn(Producers& side) noexcept MPD_REQUIRES(side.lock) {
        if (side.waiting.hasWaiters(side.lock) && (closed_.load(std::memory_order_relaxed) || roomLocked(side)))
            side.waiting.signal(side.lock);
    }

    template <class Side>
    bool delistIfListed(Side& side, ListedWaiter& waiter) noexcept MPD_REQUIRES(side.lock) {
        if (!waiter.listed) return false;
        side.waiting.delist(side.lock, waiter);
        return true;
    }

    template <class Limit>
    Turn awaitValue(Limit&& limit) MPD_REQUIRES(consumers_.lock) {
        return awaitTurn(consumers_, limit);
    }
    template <class Limit>
    Turn awaitRoom(Limit&& limit) MPD_REQUIRES(producers_.lock) {
        return awaitTurn(producers_, limit);
    }

    // The end that dequeue() reports, with the consumers' lock held.
    [[noreturn]] void throwEnd() const MPD_REQUIRES(consumers_.lock) {
        if (reason_) std::rethrow_exception(reason_);
        throw BQueueClosed();
    }

    // The queue's own atomics, which race detectors that follow only locks
    // should leave alone; what they hand over is described to them.
    template <class Each>
    void forEachAtomic(Each each) const noexcept {
        each(&closed_, sizeof closed_);
        each(&taken_, sizeof taken_);
        each(&finished_, sizeof finished_);
        each(&pushed_, sizeof pushed_);
    }

    // ---- State ------------------------------------------------------------------------
    //
    // Each side's lock sits with what only that side writes, on cache lines
    // of its own, apart from the counter the other side reads.

    const std::size_t capacity_;
    std::atomic<bool> closed_{false};                            // written holding both locks
    std::exception_ptr reason_ MPD_GUARDED_BY(consumers_.lock);  // set by the first close; holding both locks
    typename Blocks::Spare spare_;
    Consumers consumers_;
    alignas(64) std::atomic<std::size_t> taken_{0};  // values ever taken; written under the consumers' lock
    std::atomic<std::size_t> finished_{0};           // values marked done by taskDone()
    Producers producers_;
    alignas(64) std::atomic<std::size_t> pushed_{0};  // values ever put; written under the producers' lock
};

}  // namespace mpd::detail
