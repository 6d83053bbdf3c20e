// The wait of dequeueAny, its kin and QueueSet on several queues: a waiter
// that lists an event of its own on every queue that it waits on, through
// each queue's NamedWaiters.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/queue/detail/CoreOf.h>
#include <mpd/queue/detail/NamedWaiters.h>
#include <mpd/queue/detail/QueueCore.h>
#include <mpd/queue/detail/Side.h>
#include <mpd/queue/detail/WaitResult.h>
#include <mpd/queue/detail/Waiters.h>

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
// Each round looks at every queue in turn, each with a look of its own
// (lookToTake), which first takes the waiter off that queue's list: the
// first queue with a value gives its front value, and the waiter passes on
// the wake-ups of the queues after it, which it will not use. When none had
// one, the waiter registers its event on every queue that is not closed and
// drained, each registration a look of its own (so a value or a close that
// came after the first look stops the round, and one that comes after the
// registration signals the event), and waits on that event: a put on any of
// the queues wakes it, as it wakes a waiter of that queue's shared event.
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

    // Takes into `out` (ready), or reports, with `out` empty, the end of the
    // queue endedQueue() (ready, for a QueueSet), the end of every queue
    // (closed) or the limit passed (gaveUp). Throws std::runtime_error when
    // the kernel cannot make the event, and passes on what building the
    // result throws; the waiter is off every list then.
    template <class Limit>
    WaitResult run(Limit&& limit, std::optional<Result>& out) {
        try {
            for (;;) {
                std::size_t drained = 0;
                drained_ = {};
                if (lookFrom<0>(out, drained)) return WaitResult::ready;
                if (drained == kCount) return WaitResult::closed;
                if (limit.givesUp()) return WaitResult::gaveUp;
                const platform::Event event = own_.get();
                if (registerFrom<0>(event)) limit.waitOn(event);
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
    using Value = std::tuple_element_t<I, std::tuple<T...>>;
    template <std::size_t I>
    NamedWaiters<Value<I>> queue() noexcept {
        return NamedWaiters<Value<I>>(std::get<I>(queues_));
    }

    // Queues I and after, in order, until one gives its front value or, when
    // ends are reported, has newly ended (true); counts in `drained` those
    // closed and drained or passed over.
    template <std::size_t I>
    bool lookFrom(std::optional<Result>& out, std::size_t& drained) {
        if constexpr (I == kCount) {
            return false;
        } else {
            if (passOver_[I]) {
                ++drained;
                return lookFrom<I + 1>(out, drained);
            }
            const auto never = [] { return false; };
            const std::optional<WaitResult> found =
                queue<I>().lookToTake(waiters_[I], out, never, Listing::none, std::in_place_index<I>);
            registered_[I] = false;
            if (found == WaitResult::ready) {
                leaveFrom<I + 1>();
                return true;
            }
            if (found == WaitResult::closed) {
                if (reportEnds_) {
                    // Closed and drained for good: no later look needs its lock.
                    passOver_[I] = true;
                    ended_ = I;
                    leaveFrom<I + 1>();
                    return true;
                }
                drained_[I] = true;
                ++drained;
            }
            return lookFrom<I + 1>(out, drained);
        }
    }

    // Registers the event on queues I and after that were open at the look,
    // each registration looking once more; false, with no wait to make, once
    // one of them holds a value or has closed since (a wait with no queue
    // left to end it would never end).
    template <std::size_t I>
    bool registerFrom(platform::Event event) noexcept {
        if constexpr (I == kCount) {
            return true;
        } else {
            if (passOver_[I] || drained_[I]) return registerFrom<I + 1>(event);
            waiters_[I].event = event;
            registered_[I] = queue<I>().registerTaker(waiters_[I]);
            if (!registered_[I]) return false;
            return registerFrom<I + 1>(event);
        }
    }

    // Takes the waiter off the lists of queues I and after where it
    // registered, passing on a wake-up that one of them gave it, which this
    // call will not use.
    template <std::size_t I>
    void leaveFrom() noexcept {
        if constexpr (I < kCount) {
            if (registered_[I]) queue<I>().leaveTaker(waiters_[I]);
            registered_[I] = false;
            leaveFrom<I + 1>();
        }
    }

    std::tuple<QueueCore<T>&...> queues_;
    OwnEvent own_;  // outlives the lists that name it
    std::array<ListedWaiter, sizeof...(T)> waiters_{};
    std::array<bool, sizeof...(T)> registered_{};  // since the last look at that queue
    std::array<bool, sizeof...(T)> drained_{};     // closed and drained at the last look
    const bool reportEnds_ = false;
    std::array<bool, sizeof...(T)> passOver_{};  // ends reported: never looked at again
    std::size_t ended_ = 0;
};

}  // namespace mpd::detail
