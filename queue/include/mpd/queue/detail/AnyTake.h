// The wait of dequeueAny and its kin on several queues: a waiter that lists
// an event of its own on every queue that it waits on. Included by BQueue.h,
// after BQueue<T>; works on each queue's QueueCore, through its turns and
// the few calls that QueueCore offers for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace mpd::detail {

// One call's take from whichever of its queues has a value first, in the
// order of the queues.
//
// Each round looks at every queue in turn, each within a critical section of that
// queue's consumers' lock, and takes the front value of the first that has
// one. When none has, the waiter lists an event of its own on every queue
// that is not closed and drained, looking at each once more after the
// listing, in the same holding of its lock (so a value or a close that came
// after the first look stops the round, and one that comes after the listing
// signals the event), and waits on that event. A put on any of them sets it,
// under that queue's consumers' lock, as it wakes a waiter of that queue's
// shared event: so nothing waits for a value that it could take.
// The next round takes the waiter off every list again. A queue that set the
// event but is not the one taken from passes the wake-up on, as a plain
// consumer passes on what it does not use.
template <class... T>
class AnyTake {
public:
    using Result = std::variant<T...>;
    enum class Outcome { took, closed, gaveUp };

    explicit AnyTake(BQueue<T>&... queues) noexcept : queues_(coreOf(queues)...) {
        static_assert(sizeof...(T) >= 2, "dequeueAny waits on two queues or more");
        // A few comparisons of addresses, beside the locks taken: always made.
        const void* addresses[] = {static_cast<const void*>(&queues)...};
        for (std::size_t i = 0; i < kCount; ++i)
            for (std::size_t j = i + 1; j < kCount; ++j)
                if (addresses[i] == addresses[j]) {
                    std::fprintf(stderr,
                                 "mpd::dequeueAny: queues %zu and %zu are the same queue; "
                                 "each queue may be given once\n",
                                 i + 1, j + 1);
                    std::abort();
                }
    }
    AnyTake(const AnyTake&) = delete;
    AnyTake& operator=(const AnyTake&) = delete;

    // Takes into `out`, or says why not: every queue closed and drained, or
    // the limit passed. Throws std::runtime_error when the kernel cannot make
    // the event, and passes on what building the result throws; the waiter
    // is off every list then.
    template <class Limit>
    Outcome run(Limit&& limit, std::optional<Result>& out) {
        try {
            for (;;) {
                std::size_t drained = 0;
                drained_ = {};
                if (lookFrom<0>(out, drained)) return Outcome::took;
                if (drained == kCount) return Outcome::closed;
                if (limit.givesUp()) return Outcome::gaveUp;
                const platform::Event event = own_.get();
                if (enlistFrom<0>(event)) limit.waitOn(event);
            }
        } catch (...) {
            leaveFrom<0>();
            throw;
        }
    }

private:
    static constexpr std::size_t kCount = sizeof...(T);

    template <std::size_t I>
    using Core = QueueCore<std::tuple_element_t<I, std::tuple<T...>>>;

    // Takes the waiter off queue I's list, with its lock held; passes on a
    // wake-up from it that this call does not use. Whether the caller is
    // going to take from it says which: a take passes on for itself.
    template <std::size_t I>
    void delistLocked(Core<I>& queue, typename Core<I>::TakeTurn& turn, bool taking) noexcept
        MPD_REQUIRES(queue.consumersLock()) {
        const bool woken = queue.delist(waiters_[I]) && enlisted_[I];
        enlisted_[I] = false;
        if (woken && !taking) turn.passOn();
    }

    // Queues I and after, in order: true once one has given its front value.
    template <std::size_t I>
    bool lookFrom(std::optional<Result>& out, std::size_t& drained) {
        if constexpr (I == kCount) {
            return false;
        } else {
            auto& queue = std::get<I>(queues_);
            bool took = false;
            {
                typename Core<I>::TakeTurn turn(queue);
                const bool hasValue = queue.hasValue();
                delistLocked<I>(queue, turn, hasValue);
                if (hasValue) {
                    out.emplace(queue.template buildFront<Result>(turn, std::in_place_index<I>));
                    took = true;
                } else if (queue.isClosedLocked()) {
                    drained_[I] = true;
                    ++drained;
                }
            }
            if (took) {
                leaveFrom<I + 1>();
                return true;
            }
            return lookFrom<I + 1>(out, drained);
        }
    }

    // Lists the event on queues I and after that are still open; false, with
    // no wait to make, once one of them holds a value or has closed since
    // the look (a wait with no queue left to end it would never end).
    template <std::size_t I>
    bool enlistFrom(platform::Event event) noexcept {
        if constexpr (I == kCount) {
            return true;
        } else {
            auto& queue = std::get<I>(queues_);
            {
                const typename Core<I>::TakeTurn turn(queue);
                if (queue.isClosedLocked()) {
                    if (!drained_[I] || queue.hasValue()) return false;
                } else {
                    // Listed first, then looked at: a put that this look
                    // misses sees the listing and signals.
                    waiters_[I].event = event;
                    queue.enlist(waiters_[I]);
                    enlisted_[I] = true;
                    if (queue.hasValue()) return false;
                }
            }
            return enlistFrom<I + 1>(event);
        }
    }

    // Takes the waiter off the lists of queues I and after.
    template <std::size_t I>
    void leaveFrom() noexcept {
        if constexpr (I < kCount) {
            if (enlisted_[I]) {
                Core<I>& queue = std::get<I>(queues_);
                typename Core<I>::TakeTurn turn(queue);
                delistLocked<I>(queue, turn, false);
            }
            leaveFrom<I + 1>();
        }
    }

    std::tuple<QueueCore<T>&...> queues_;
    OwnEvent own_;  // outlives the lists that name it
    std::array<ListedWaiter, sizeof...(T)> waiters_{};
    std::array<bool, sizeof...(T)> enlisted_{};
    std::array<bool, sizeof...(T)> drained_{};  // closed and drained at the last look
};

}  // namespace mpd::detail
