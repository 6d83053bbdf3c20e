// One side of a queue, its lock and its waiters; and the wake-up protocol by
// which the threads of one side wait and those of the other wake them.
//
// A queue has two sides, each a Side with a lock of its own: the consumers,
// who wait for a value, and the producers, who wait for room in a bounded
// queue (the callers of waitDone wait on a third, for every value to be
// done). A thread acts on a side only holding its lock, so the threads of one
// side take turns, while the two sides go on side by side, meeting only in
// atomics: what the other side has published, and who waits here.
//
// The wake-up protocol. A waiter that cannot go ahead, holding its side's
// lock, resets the side's shared auto-reset event, registers on it, looks
// again for what it waits for, and only then lets the lock go and waits on
// the event. A thread of the other side that makes it ready (a put, for the
// consumers; a take of a bounded queue, for the producers) publishes the
// change with a sequentially consistent write and only then looks, also
// sequentially consistently, for registered waiters, holding no lock of this
// side; if it finds one, it sets the event. Either the waiter's second look
// sees the change, or the changer sees the registration and sets the event;
// and since the reset came before the registration that the changer saw, the
// set comes after the reset, stays pending, and the wait returns at once. A
// reset by a later waiter may clear that signal, but that waiter's own second
// look then sees the change and takes it. The signal stays pending on either
// backend's events: on Windows' and on the POSIX backend's (mpd/platform).
//
// One signal wakes one waiter. So a waiter that leaves behind what others wait
// for passes the wake-up on, under the side's lock: a take that leaves values
// or finds the queue closed, a put that leaves room, a waiter that gives up
// or finds the end. A side that nobody waits on is never signalled: a change
// with no waiter costs two loads and no call to the kernel.
//
// A waiter that needs an event of its own (a wait that a stop request may
// end, a wait on several queues) or holds no thread (a coroutine, an asio
// operation) is listed on the side by name (ListedWaiter, Waiters.h) instead
// of registering, and looks again after listing just as well. The list is
// the side's: a changer that finds anyone listed takes the side's lock to
// wake the first one, and every signal under the lock wakes the first listed
// waiter beside a waiter of the shared event. A side that few calls wait on
// has no shared event, and its waiters all wait on events of their own.
//
// tests/model/bqueue.pml checks this protocol with spin, step by step, over
// every interleaving of a few threads (tests/model/README.md). The spin
// before a wait, and the way that a chasing consumer may ask the producers
// to give it (Spin.h), are no part of it: they only delay a look or a put,
// by a bounded time, and change nothing that the protocol reads.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/queue/detail/BiasedLock.h>
#include <mpd/queue/detail/Spin.h>
#include <mpd/queue/detail/ThisThread.h>
#include <mpd/queue/detail/ThreadSafety.h>
#include <mpd/queue/detail/UnwatchedAtomic.h>
#include <mpd/queue/detail/WaitResult.h>
#include <mpd/queue/detail/Waiters.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace mpd::detail {

// An event of one waiting call's own, made when it first has to wait.
class OwnEvent {
public:
    OwnEvent() = default;
    ~OwnEvent() { platform::closeEvent(event_); }
    OwnEvent(const OwnEvent&) = delete;
    OwnEvent& operator=(const OwnEvent&) = delete;

    // Throws std::runtime_error when the kernel cannot make an event.
    platform::Event get() {
        if (!event_) {
            event_ = platform::createEvent(false);
            if (!event_) throw std::runtime_error("CreateEvent failed in a BQueue<T> wait");
        }
        return event_;
    }

private:
    platform::Event event_ = nullptr;
};

// A side of a queue: its lock, which the Side itself is to the compiler's
// analysis (lock() and unlock(), and what is guarded by it), its waiters and
// the spin they make before they wait. Its last members, the waiters'
// counts, which the other side reads at every change, start a cache line;
// a side derived from it starts its own members on the next line, as a
// compiler may place them in the Side's tail padding.
class MPD_CAPABILITY("mutex") Side {
public:
    // With a shared event or without one. Throws std::runtime_error when the
    // kernel cannot make the event.
    explicit Side(bool sharedEvent) : event_(sharedEvent ? platform::createEvent(true) : nullptr) {
        if (sharedEvent && !event_) throw std::runtime_error("CreateEvent failed in BQueue<T>::BQueue()");
    }
    ~Side() { platform::closeEvent(event_); }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // The side's lock: blocks while another thread holds it. Recursive, as
    // Lock is, but nothing of the queue takes it again while it holds it.
    // Biased to the first thread that takes it (BiasedLock.h).
    void lock() const noexcept MPD_ACQUIRE() { lock_.lock(); }
    void unlock() const noexcept MPD_RELEASE() { lock_.unlock(); }
    // Tells the analysis that the lock is held, where it cannot see it (a
    // callback run under the lock). Checks nothing.
    void assertHeld() const noexcept MPD_ASSERT_CAPABILITY(this) {}
    // What a value's code must not lock again (ValueCode, Reentry.h).
    const void* lockAddress() const noexcept { return &lock_; }

    // --- For the other side's threads, holding no lock of this side ---------

    // After publishing a change with a sequentially consistent write: wakes
    // a waiter of the shared event and the first listed one, each if there is
    // one; takes this side's lock only to wake a listed one.
    void wake() noexcept MPD_EXCLUDES(this) {
        if (!wakeShared()) return;
        lock();
        wakeFirstListed();
        unlock();
    }

    // Before a call that may wait: gives this side's lone chaser the way it
    // asked for (Way, Spin.h), waiting at most Way::kLongest.
    void giveWay() noexcept { way_.give(); }

    // --- Holding this side's lock -----------------------------------------------

    // The same, holding the lock: a pass-on, the close, a waiter that finds
    // the end.
    void wakeHolding() noexcept MPD_REQUIRES(this) {
        if (wakeShared()) wakeFirstListed();
    }

    // Whether a waiter has registered on the shared event or is listed. Both
    // counts change only under the lock, so what it says holds while the
    // caller keeps the lock: a waiter that comes later registers and then
    // looks again.
    bool hasWaiters() const noexcept MPD_REQUIRES(this) {
        return registered_.load(std::memory_order_relaxed) != 0 ||
               listedCount_.load(std::memory_order_relaxed) != 0;
    }

    // Lists a waiter, which counts as registered from then on (so it looks
    // again before it waits), and takes it off again; a waiter that a signal
    // took off reads listed() == false and woken == true. Unlisting a waiter
    // that is not listed changes nothing.
    void registerWaiter(ListedWaiter& waiter) noexcept MPD_REQUIRES(this) {
        listed_.pushBack(waiter);
        waiter.woken = false;
        listedCount_.fetch_add(1, std::memory_order_seq_cst);
    }
    void unregisterWaiter(ListedWaiter& waiter) noexcept MPD_REQUIRES(this) {
        if (listed_.remove(waiter)) listedCount_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Waits while blocked() (asked under the lock) is true: resets the
    // shared event, registers, asks blocked() once more, and while it is
    // still true waits with waitOn(event), letting the lock go; returns with
    // the lock held again and the waiter gone. A side without a shared event
    // lists a waiter of the call's own instead.
    template <class WaitOn, class Blocked>
    void wait(WaitOn waitOn, Blocked blocked) MPD_REQUIRES(this) {
        if (!event_) {
            OwnEvent own;
            ListedWaiter waiter;
            waiter.event = own.get();
            waitListed(waiter, waitOn, blocked);
            return;
        }
        // Clears only signals of no use to this waiter: any set from here on
        // stays pending for its wait.
        platform::resetEvent(event_);
        registered_.fetch_add(1, std::memory_order_seq_cst);
        if (blocked()) {
            unlock();
            waitOn(event_);
            lock();
        }
        registered_.fetch_sub(1, std::memory_order_relaxed);
    }

    // The same for a waiter with an event of its own: lists it, asks
    // blocked() once more, and while it is still true waits with waitOn on
    // its event; returns with the lock held again and the waiter unlisted.
    template <class WaitOn, class Blocked>
    void waitListed(ListedWaiter& waiter, WaitOn waitOn, Blocked blocked) MPD_REQUIRES(this) {
        registerWaiter(waiter);
        if (blocked()) {
            unlock();
            waitOn(waiter.event);
            lock();
        }
        unregisterWaiter(waiter);
    }

    // Spins before the caller's wait, letting the lock go meanwhile (Spin.h):
    // `room` is what the queue can hold, `burst` what a hold-off is to let
    // build up, `mayNap` whether the wait has no limit, `mayAskWay` whether
    // a lone chaser may ask the other side for the way. Returns with the
    // lock held again: true when ready() was seen.
    template <class Ready, class Stop>
    bool spin(const Ready& ready, Stop stop, std::size_t room, std::size_t burst, bool mayNap, bool mayAskWay)
        MPD_REQUIRES(this) {
        if (!AdaptiveSpin::enabled()) return false;
        const void* const me = thisThread();
        const bool loneChaser = spinners_ == 0 && lastSpinner_ == me && room >= AdaptiveSpin::kRoomForBurst;
        const bool sole = mayAskWay && soleCaller(me);
        lastSpinner_ = me;
        ++spinners_;
        // A thread of the side spins: the burst is taken.
        if (mayAskWay) way_.letGo();
        unlock();
        const bool soon = spin_.run(
            ready, stop, AdaptiveSpin::HoldOff{loneChaser, burst, mayNap, sole && loneChaser ? &way_ : nullptr});
        lock();
        --spinners_;
        return soon;
    }

    // A call of the side found what it waited for at its first look (Spin.h);
    // `mayAskWay` as in spin().
    void wentAhead(bool mayAskWay) noexcept MPD_REQUIRES(this) {
        spin_.wentAhead(
            mayAskWay && AdaptiveSpin::enabled() && soleCaller(thisThread()) && spinners_ == 0 ? &way_ : nullptr);
    }

private:
    // Counts a call of `me` that may ask for the way: true once the side's
    // last kBacklogCalls calls, this one too, were all this thread's, so that
    // only a side with one thread asks (its others would take their turns
    // while the producers wait).
    bool soleCaller(const void* me) noexcept MPD_REQUIRES(this) {
        if (lastCaller_ != me) {
            lastCaller_ = me;
            callsInARow_ = 0;
        }
        if (callsInARow_ < AdaptiveSpin::kBacklogCalls) ++callsInARow_;
        return callsInARow_ == AdaptiveSpin::kBacklogCalls;
    }

    // Sets the shared event if a waiter has registered on it; true when
    // listed waiters wait too, whom only wakeFirstListed() wakes.
    bool wakeShared() noexcept {
        if (registered_.load(std::memory_order_seq_cst) != 0) platform::setEvent(event_);
        return listedCount_.load(std::memory_order_seq_cst) != 0;
    }

    void wakeFirstListed() noexcept MPD_REQUIRES(this) {
        if (ListedWaiter* first = listed_.front()) {
            unregisterWaiter(*first);
            first->woken = true;
            if (first->wake)
                first->wake(*first);
            else
                platform::setEvent(first->event);
        }
    }

    mutable BiasedLock lock_;
    platform::Event event_;
    IntrusiveList<ListedWaiter> listed_ MPD_GUARDED_BY(this);
    AdaptiveSpin spin_;
    int spinners_ MPD_GUARDED_BY(this) = 0;                   // waiters in spin()
    const void* lastSpinner_ MPD_GUARDED_BY(this) = nullptr;  // the thread of the last spin
    const void* lastCaller_ MPD_GUARDED_BY(this) = nullptr;   // of the last call that may ask for the way
    std::uint32_t callsInARow_ MPD_GUARDED_BY(this) = 0;      // its calls in a row, up to kBacklogCalls
    // Read by the other side's threads at every change they make: on a cache
    // line of their own, which only waiters write, under the lock, and the
    // lone chaser twice a burst.
    alignas(64) UnwatchedAtomic<int> registered_{0};  // waiters registered on the shared event
    UnwatchedAtomic<int> listedCount_{0};             // waiters listed
    Way way_;
};

// The wait that every take and put of a thread shares, whatever its limit,
// on its side S (ConsumerSide, ProducerSide: Sides.h), holding the side's
// lock; returns with it held: ready when the caller may act, closed when
// the queue has its end to report (the wake-up is then passed on to the
// next waiter of the side), or gaveUp once the limit says so. A waiter looks
// for readiness first, so one that a signal woke takes the value or room
// that it was woken for even when its limit has run out meanwhile; before
// it gives up, it asks lastLook() whether it may go ahead after all.
//
// A call that is ready at its first look tells the side's spin so (Spin.h).
// Otherwise, before its first wait, it spins, holding no lock, for the change
// it waits for, and looks again under the lock whatever the spin saw; a spin
// that saw the change but lost it to another thread of the side may spin
// again, a few times. Then it waits as the protocol above says.
template <class S, class Limit, class LastLook>
WaitResult awaitTurn(S& side, Limit&& limit, LastLook lastLook) MPD_REQUIRES(side) {
    constexpr int kSpinsPerCall = 4;
    if (side.ready()) {
        side.wentAhead(side.mayAskWay());
        return WaitResult::ready;
    }
    for (int spins = kSpinsPerCall;;) {
        if (side.ready()) return WaitResult::ready;
        if (side.closed()) {
            side.wakeHolding();
            return WaitResult::closed;
        }
        if (limit.givesUp()) return lastLook() ? WaitResult::ready : WaitResult::gaveUp;
        if (spins > 0) {
            // A spin that saw nothing may not spin again. Whatever it saw,
            // the lock was let go: look again.
            const bool soon = side.spin(
                side.hint(), [&limit] { return limit.givesUp(); }, side.room(), side.burst(),
                std::decay_t<Limit>::kEndless, side.mayAskWay());
            spins = soon ? spins - 1 : 0;
            continue;
        }
        limit.wait(side, [&side] {
            side.assertHeld();  // the wait asks under the lock
            return !side.ready();
        });
    }
}

// Holds a side's lock from its construction to its destruction, in a form
// that the compiler's analysis follows.
class MPD_SCOPED_CAPABILITY HeldSide {
public:
    explicit HeldSide(const Side& side) noexcept MPD_ACQUIRE(side) : side_(side) { side.lock(); }
    ~HeldSide() MPD_RELEASE() { side_.unlock(); }
    HeldSide(const HeldSide&) = delete;
    HeldSide& operator=(const HeldSide&) = delete;

private:
    const Side& side_;
};

}  // namespace mpd::detail
