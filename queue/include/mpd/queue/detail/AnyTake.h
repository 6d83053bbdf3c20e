// The wait of dequeueAny, its kin and QueueSet on several queues: a waiter
// that lists an event of its own on every queue that it waits on. Included by BQueue.h,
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
//
// A closed, drained queue is either passed over, as by dequeueAny, or, for
// a QueueSet, reported once: the look stops at it as at a value, and from
// then on this waiter passes it over without taking its lock. Between runs
// the waiter is on no list, so one AnyTake may run again and again, on one
// thread at a time.
template <class... T>
class AnyTake {
public:
    using Result = std::variant<T...>;
    // ended: the queue endedQueue() is closed and drained, reported now;
    // closed: every queue is closed and drained, or passed over.
    enum class Outcome { took, ended, closed, gaveUp };
    struct ReportEnds {};

    // Passes over every queue closed and drained.
    explicit AnyTake(BQueue<T>&... queues) noexcept : queues_(coreOf(queues)...) {
        checkDistinct("mpd::dequeueAny", queues...);
    }
    // Reports the end of each queue once, then passes it over.
    AnyTake(ReportEnds, BQueue<T>&... queues) noexcept : queues_(coreOf(queues)...), reportEnds_(true) {
        checkDistinct("mpd::QueueSet", queues...);
    }
    AnyTake(const AnyTake&) = delete;
    AnyTake& operator=(const AnyTake&) = delete;

    // Takes into `out`, or says why not: a queue's end reported, every queue
    // closed and drained, or the limit passed. Throws std::runtime_error
    // when the kernel cannot make the event, and passes on what building the
    // result throws; the waiter is off every list then.
    template <class Limit>
    Outcome run(Limit&& limit, std::optional<Result>& out) {
        try {
            for (;;) {
                std::size_t drained = 0;
                drained_ = {};
                switch (lookFrom<0>(out, drained)) {
                case Found::value: return Outcome::took;
                case Found::end: return Outcome::ended;
                case Found::nothing: break;
                }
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

    // The queue whose end the last run reported.
    std::size_t endedQueue() const noexcept { return ended_; }
    // Whether a run has reported queue `index`'s end, and passes it over.
    bool passesOver(std::size_t index) const noexcept { return passOver_[index]; }

private:
    static constexpr std::size_t kCount = sizeof...(T);

    // What a look at the queues found first.
    enum class Found { nothing, value, end };

    static void checkDistinct(const char* caller, BQueue<T>&... queues) noexcept {
        static_assert(sizeof...(T) >= 2, "dequeueAny waits on two queues or more");
        // A few comparisons of addresses, beside the locks taken: always made.
        const void* addresses[] = {static_cast<const void*>(&queues)...};
        for (std::size_t i = 0; i < kCount; ++i)
            for (std::size_t j = i + 1; j < kCount; ++j)
                if (addresses[i] == addresses[j]) {
                    std::fprintf(stderr,
                                 "%s: queues %zu and %zu are the same queue; each queue may be given once\n",
                                 caller, i + 1, j + 1);
                    std::abort();
                }
    }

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

    // Queues I and after, in order, until one gives its front value or, when
    // ends are reported, has newly ended; counts in `drained` those closed
    // and drained or passed over.
    template <std::size_t I>
    Found lookFrom(std::optional<Result>& out, std::size_t& drained) {
        if constexpr (I == kCount) {
            return Found::nothing;
        } else {
            if (passOver_[I]) {
                ++drained;
                return lookFrom<I + 1>(out, drained);
            }
            auto& queue = std::get<I>(queues_);
            Found found = Found::nothing;
            {
                typename Core<I>::TakeTurn turn(queue);
                const bool hasValue = queue.hasValue();
                delistLocked<I>(queue, turn, hasValue);
                if (hasValue) {
                    out.emplace(queue.template buildFront<Result>(turn, std::in_place_index<I>));
                    found = Found::value;
                } else if (queue.isClosedLocked()) {
                    if (reportEnds_) {
                        // Closed and drained for good: no later look needs its lock.
                        passOver_[I] = true;
                        ended_ = I;
                        found = Found::end;
                    } else {
                        drained_[I] = true;
                        ++drained;
                    }
                }
            }
            if (found != Found::nothing) {
                leaveFrom<I + 1>();
                return found;
            }
            return lookFrom<I + 1>(out, drained);
        }
    }

    // Lists the event on queues I and after that are still open and not
    // passed over; false, with no wait to make, once one of them holds a
    // value or has closed since the look (a wait with no queue left to end
    // it would never end).
    template <std::size_t I>
    bool enlistFrom(platform::Event event) noexcept {
        if constexpr (I == kCount) {
            return true;
        } else {
            if (passOver_[I]) return enlistFrom<I + 1>(event);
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
    const bool reportEnds_ = false;
    std::array<bool, sizeof...(T)> passOver_{};  // ends reported: never looked at again
    std::size_t ended_ = 0;
};

}  // namespace mpd::detail
