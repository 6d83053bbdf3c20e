// The one way in to a queue for a waiter that waits by name (ListedWaiter,
// Waiters.h) rather than blocking a thread on the side's event: a
// coroutine's take or put (Async.h), an asio operation (asio/BQueue.h), a
// wait on several queues (AnyTake.h). Such a waiter looks, registers and
// looks once more, waits however it waits, and looks again when a signal of
// the side, or its own canceller, takes it off the list. Each call below
// takes one side's lock once and leaves it free.
#pragma once

#include <mpd/queue/detail/QueueCore.h>
#include <mpd/queue/detail/Side.h>
#include <mpd/queue/detail/ThreadSafety.h>
#include <mpd/queue/detail/WaitResult.h>
#include <mpd/queue/detail/Waiters.h>

#include <optional>
#include <utility>

namespace mpd::detail {

template <class T, class Hooks = NoHooks>
class NamedWaiters {
    using Core = QueueCore<T, Hooks>;

public:
    explicit NamedWaiters(Core& core) noexcept : core_(core) {}

    // ---- Takes ----------------------------------------------------------------

    // A look of a waiter that takes. First it takes the waiter off the
    // consumers' list, if a signal has not; a wake-up that a signal gave it
    // is this look's to use or pass on. Then:
    //  - stopped() (asked first, as a stopped or cancelled waiter is often
    //    dropped with its result, asio's `||` drops the loser's): nothing is
    //    taken; closed where the queue is closed and drained (passing the
    //    wake-up on, as every waiter that finds the end does), else gaveUp,
    //    passing on the wake-up that the waiter held;
    //  - a value: slot.emplace(tag..., value), the value moved out where T's
    //    move constructor cannot throw and copied otherwise: ready;
    //  - closed and drained: closed, passing the wake-up on;
    //  - otherwise nothing. With Listing::registers the waiter is then
    //    registered (registerTaker) and, if something came meanwhile, looks
    //    again, until it stays listed; with Listing::none it stays off.
    // A canceller takes the side's lock to unregister the waiter after it
    // has made stopped() true, so a waiter registered after a stop either is
    // unregistered by its canceller or sees the stop at its next look.
    // Throws what building the value throws, with the waiter unlisted, the
    // value at the front and the wake-up passed on.
    template <class Slot, class Stopped, class... Tag>
    std::optional<WaitResult> lookToTake(ListedWaiter& waiter, Slot& slot, const Stopped& stopped, Listing listing,
                                         Tag... tag) {
        for (;;) {
            typename Core::TakeTurn turn(core_);
            core_.consumers_.unregisterWaiter(waiter);
            const bool woken = std::exchange(waiter.woken, false);  // this look uses it or passes it on
            const bool stop = stopped();
            const bool value = core_.consumers_.ready();
            const bool drained = !value && core_.state_.isClosed();
            if (stop && !drained) {
                // Leaves the value it may have been woken for to the next waiter.
                if (woken) core_.consumers_.passWakeUpOn();
                turn.unlock();
                return WaitResult::gaveUp;
            }
            if (drained) {
                core_.consumers_.wakeHolding();
                turn.unlock();
                return WaitResult::closed;
            }
            if (value) {
                core_.takeFrontInto(slot, tag...);
                turn.removedOne();
                turn.end();
                return WaitResult::ready;
            }
            turn.unlock();
            if (listing == Listing::none || registerTaker(waiter)) return std::nullopt;
        }
    }

    // Lists a taker and looks once more: true when it is to wait, listed;
    // false, unlisted, when a value or the end is there for it already.
    bool registerTaker(ListedWaiter& waiter) noexcept MPD_EXCLUDES(core_.consumers_) {
        const HeldSide held(core_.consumers_);
        return registerUnlessDue(core_.consumers_, waiter);
    }

    // Takes a taker off the list: true when it was listed, and the caller
    // then owns its next look (for a stop or a cancellation); false when a
    // signal had taken it off already (it holds that wake-up), or it never
    // was listed.
    bool unregisterTaker(ListedWaiter& waiter) noexcept MPD_EXCLUDES(core_.consumers_) {
        const HeldSide held(core_.consumers_);
        return unregisterIfListed(core_.consumers_, waiter);
    }

    // For a waiter that will not look again (the executor that was to run its
    // look is gone): passes on the wake-up that a signal gave it, if one did.
    void passOnTake(const ListedWaiter& waiter) noexcept MPD_EXCLUDES(core_.consumers_) {
        const HeldSide held(core_.consumers_);
        if (waiter.woken) core_.consumers_.passWakeUpOn();
    }

    // Both for a waiter that registered and will not look again (a wait on
    // several queues that took from another): takes it off the list or, if a
    // signal had taken it off, passes that wake-up on.
    void leaveTaker(ListedWaiter& waiter) noexcept MPD_EXCLUDES(core_.consumers_) {
        const HeldSide held(core_.consumers_);
        if (!unregisterIfListed(core_.consumers_, waiter) && waiter.woken) core_.consumers_.passWakeUpOn();
    }

    // ---- Puts -----------------------------------------------------------------

    // A look of a waiter that puts, as lookToTake() for a take: stopped()
    // first (closed on a closed queue, else gaveUp, passing on the room it
    // was woken for); room on an open queue: puts a value constructed from
    // args, with the pass-on and the wake-up of a put: ready; closed: closed,
    // passing the wake-up on; otherwise nothing, args untouched, and with
    // Listing::registers it is registered, as lookToTake() says. Throws what
    // building the value throws, with the waiter unlisted and the queue as it
    // was.
    template <class Stopped, class... Args>
    std::optional<WaitResult> lookToPut(ListedWaiter& waiter, const Stopped& stopped, Listing listing,
                                        Args&&... args) {
        for (;;) {
            typename Core::PutTurn turn(core_);
            core_.producers_.unregisterWaiter(waiter);
            const bool woken = std::exchange(waiter.woken, false);  // this look uses it or passes it on
            if (core_.state_.isClosed()) {
                core_.producers_.wakeHolding();
                turn.unlock();
                return WaitResult::closed;
            }
            if (stopped()) {
                if (woken) core_.producers_.passWakeUpOn();
                turn.unlock();
                return WaitResult::gaveUp;
            }
            if (core_.producers_.ready()) {
                turn.tookRoom();
                core_.append(std::forward<Args>(args)...);
                const bool published = core_.producers_.publish();
                turn.passRoomOn();
                turn.unlock();
                if (published) core_.consumers_.wake();
                return WaitResult::ready;
            }
            turn.unlock();
            if (listing == Listing::none || registerPutter(waiter)) return std::nullopt;
        }
    }

    bool registerPutter(ListedWaiter& waiter) noexcept MPD_EXCLUDES(core_.producers_) {
        const HeldSide held(core_.producers_);
        return registerUnlessDue(core_.producers_, waiter);
    }
    bool unregisterPutter(ListedWaiter& waiter) noexcept MPD_EXCLUDES(core_.producers_) {
        const HeldSide held(core_.producers_);
        return unregisterIfListed(core_.producers_, waiter);
    }
    void passOnPut(const ListedWaiter& waiter) noexcept MPD_EXCLUDES(core_.producers_) {
        const HeldSide held(core_.producers_);
        if (waiter.woken) core_.producers_.passWakeUpOn();
    }

private:
    // Registration is a look of its own: a change published before a
    // signaller looked at the list is seen.
    template <class S>
    static bool registerUnlessDue(S& side, ListedWaiter& waiter) noexcept MPD_REQUIRES(side) {
        if (side.ready() || side.closed()) return false;
        side.registerWaiter(waiter);
        if (!side.ready() && !side.closed()) return true;
        side.unregisterWaiter(waiter);
        return false;
    }

    template <class S>
    static bool unregisterIfListed(S& side, ListedWaiter& waiter) noexcept MPD_REQUIRES(side) {
        if (!waiter.listed()) return false;
        side.unregisterWaiter(waiter);
        return true;
    }

    Core& core_;
};

}  // namespace mpd::detail
