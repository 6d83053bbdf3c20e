// The spin before a wait sleeps, and the hold-off before it of a waiter that
// chases the other side: how long each lasts, learnt from how long the side's
// changes have taken to come; and the way that such a waiter may ask the
// other side to give it while it takes a burst. Shared by a side's waiters,
// reading only what the other side writes.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/queue/detail/ThisThread.h>
#include <mpd/queue/detail/UnwatchedAtomic.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mpd::detail {

inline std::int64_t steadyNanos() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The way that a side's lone chaser (AdaptiveSpin below) asks the other side
// to give it while it takes a burst: the other side's calls that may wait
// hold back before they begin, until the chaser lets the way go or kLongest
// has passed since it asked. Nothing waits on it longer than that, and what
// the queue holds never depends on it: a call that does not hold back only
// goes on beside the chaser. The chaser writes it twice a burst; the other
// side reads it at every call, beside the waiters' counts that it reads
// anyway (Side.h).
class Way {
public:
    static constexpr std::int64_t kLongest = 64000;  // nanoseconds

    Way() noexcept = default;
    Way(const Way&) = delete;
    Way& operator=(const Way&) = delete;

    // The chaser asks for the way, for kLongest from now; or lets it go.
    void ask() noexcept {
        by_.store(thisThread(), std::memory_order_relaxed);
        until_.store(steadyNanos() + kLongest, std::memory_order_release);
    }
    void letGo() noexcept {
        if (until_.load(std::memory_order_relaxed) != 0) until_.store(0, std::memory_order_relaxed);
    }
    bool asked() const noexcept { return until_.load(std::memory_order_relaxed) != 0; }

    // The other side, before a call: returns once the way is let go or its
    // time has passed, spinning meanwhile; at once where it is not asked, and
    // for the thread that asked for it (a consumer that puts too). The first
    // call to find the time passed clears the way, for a chaser that has gone
    // on to other things.
    void give() noexcept {
        if (until_.load(std::memory_order_relaxed) != 0) giveSlowly();
    }

private:
    static constexpr std::uint32_t kRoundsPerLook = 8;  // pauses between two looks at the clock

    void giveSlowly() noexcept {
        std::int64_t until = until_.load(std::memory_order_acquire);
        if (until == 0 || by_.load(std::memory_order_relaxed) == thisThread()) return;
        for (;;) {
            if (steadyNanos() >= until) {
                until_.compare_exchange_strong(until, 0, std::memory_order_relaxed);
                return;
            }
            for (std::uint32_t round = 0; round < kRoundsPerLook; ++round) platform::spinPause();
            if (until_.load(std::memory_order_relaxed) != until) return;
        }
    }

    UnwatchedAtomic<std::int64_t> until_{0};  // steady clock, nanoseconds; 0: not asked
    UnwatchedAtomic<const void*> by_{nullptr};
};

// A spin before a wait sleeps: it looks, holding no lock, for the change that
// the waiter waits for, with a pause between looks, for a time that adapts to
// how long such changes have taken to come.
//
// The budget is the longest spin: it never grows past kLongest, which is
// about what sleeping and being woken again cost the waiting thread. A spin
// that sees the change within it keeps the budget at least twice as long as
// that spin took; one that sees nothing halves it, down to kShortest, so a
// side whose waits are long spends little on spinning. Every kProbeEvery-th
// spin tries the whole of kLongest again, so a side whose changes come sooner
// again finds out. Nothing spins where the process has one processor.
//
// Chasing: a waiter whose change keeps coming within kQuick of its first look
// is most likely chasing the other side value by value, as a consumer that
// has caught up with a streaming producer does. Each of its looks then takes
// the cache line that the other side is about to write again, and each
// value it takes is freed next to the memory that the other side allocates,
// so both threads pay transfers of cache lines for every value. So a spin
// that follows a quick one first holds off without looking: a burst builds
// up meanwhile, and the calls after it go ahead without spinning, with the
// other side running alone. The hold-off starts at kSettle, spun. While the
// bursts after it come whole (kServedToKeep calls or more went ahead before
// the next spin) and short of the burst the side asks for, it doubles, up to
// kLongestHoldOff; from kNapFrom on the waiter sleeps it away (platform::nap)
// rather than spin, where the wait has no limit and the kernel can sleep so
// briefly, so that a streaming consumer uses no more processor than one that
// sleeps in the kernel between bursts. A burst more than twice what the side
// asks for halves it again. Where the bursts do not come whole (as in a
// ping-pong, where the other side waits for this one), holding off only cost
// time: the next kQuietSpins spins do without it, and it starts again at
// kSettle. Only a lone chaser holds off: the one thread of its side that
// spins, and the same thread as the side's last spin (where several threads
// of a side take turns, the others take the burst and this one only waits
// longer), on a queue with room for a burst (kRoomForBurst: one with less
// fills up or drains within kSettle, and its other side then waits for
// this one).
//
// Giving way. While a lone chaser takes its burst, the other side goes on
// beside it. Where what the two sides do for each value meets, most often in
// the allocator (a consumer that frees each value next to a producer that
// allocates the next one), both go several times slower than either alone,
// and a consumer that never catches up never holds off either. So a chaser
// whose side may ask for it (HoldOff::way) asks the other side for the way
// (Way above) while it takes a burst: at the end of each hold-off, and after
// each kBacklogCalls calls that went ahead without a spin. It asks only
// while that has paid: it times the first kBacklogCalls calls after each
// hold-off, asking and not, and asks while those that did not take more than
// half as long again as those that did; every kWayProbeEvery-th burst does the
// other, so that a change is seen. Each pace is the median of its last three
// timings, so that one burst that something else slowed or sped up (an
// interrupt, a thread of the other side that lost its processor) does not
// turn the choice for the kWayProbeEvery bursts until the next probe.
class AdaptiveSpin {
public:
    static constexpr std::int64_t kLongest = 20000;  // nanoseconds
    static constexpr std::int64_t kShortest = 500;
    static constexpr std::uint32_t kProbeEvery = 32;
    static constexpr std::int64_t kQuick = 1000;
    static constexpr std::int64_t kSettle = 2000;
    static constexpr std::int64_t kNapFrom = 8000;
    static constexpr std::int64_t kLongestHoldOff = 64000;
    static constexpr std::uint32_t kServedToKeep = 8;
    static constexpr std::uint32_t kQuietSpins = 256;
    static constexpr std::size_t kRoomForBurst = 256;
    static constexpr std::uint32_t kBacklogCalls = 256;
    static constexpr std::uint32_t kWayProbeEvery = 16;

    AdaptiveSpin() noexcept = default;
    AdaptiveSpin(const AdaptiveSpin&) = delete;
    AdaptiveSpin& operator=(const AdaptiveSpin&) = delete;

    static bool enabled() noexcept { return platform::spinningHelps(); }

    // How a spin may hold off: whether its waiter may (a lone chaser, as
    // Chasing above says), the burst its side asks for, whether it may sleep
    // while it does (a wait without a limit, which no deadline or stop may
    // cut short), and the way it may ask the other side for (Giving way
    // above), if its side may.
    struct HoldOff {
        bool loneChaser;
        std::size_t burst;
        bool mayNap;
        Way* way;
    };

    // Spins until ready() (which reads only atomics) or stop() (asked now and
    // then, for a deadline or a stop request) is true, or the budget has
    // passed; true when ready() was.
    template <class Ready, class Stop>
    bool run(const Ready& ready, Stop stop, const HoldOff& holdOff) noexcept {
        using Clock = std::chrono::steady_clock;
        const std::uint32_t spins = spins_.load(std::memory_order_relaxed) + 1;
        spins_.store(spins, std::memory_order_relaxed);
        const std::int64_t budget = spins % kProbeEvery == 0 ? kLongest : budget_.load(std::memory_order_relaxed);
        Clock::time_point start = Clock::now();
        // A burst not timed by now was too short to time (and the side has let
        // the way go: Side::spin).
        if (burstStart_.load(std::memory_order_relaxed) != 0) burstStart_.store(0, std::memory_order_relaxed);
        if (const std::int64_t length = holdOffFirst(holdOff.loneChaser, holdOff.burst)) {
            if (length < kNapFrom || !holdOff.mayNap ||
                !platform::nap(static_cast<std::uint32_t>(length / 1000))) {
                // Spun, never past kNapFrom; the wait's own limit is asked as
                // often as in the spin itself.
                const std::int64_t spun = length < kNapFrom ? length : kNapFrom;
                for (std::uint32_t round = 1; since(start) < spun; ++round) {
                    platform::spinPause();
                    if (round % kRoundsPerLook == 0 && stop()) break;
                }
            }
            start = Clock::now();
            if (holdOff.way) startBurst(*holdOff.way);
        }
        for (std::uint32_t round = 1;; ++round) {
            platform::spinPause();
            if (ready()) {
                const std::int64_t spent = since(start);
                quick_.store(spent < kQuick, std::memory_order_relaxed);
                learn(spent);
                return true;
            }
            if (round % kRoundsPerLook == 0) {
                if (since(start) >= budget || stop()) {
                    quick_.store(false, std::memory_order_relaxed);
                    forget();
                    return false;
                }
            }
        }
    }

    // A call of the side found what it waited for at its first look, and went
    // ahead without spinning; `way` as in HoldOff, where the side may ask for
    // it: it has one thread, and no other spins.
    void wentAhead(Way* way = nullptr) noexcept {
        const std::uint32_t served = served_.load(std::memory_order_relaxed) + 1;
        served_.store(served, std::memory_order_relaxed);
        if (!way || served % kBacklogCalls != 0) return;
        const std::int64_t now = steadyNanos();
        if (const std::int64_t start = burstStart_.load(std::memory_order_relaxed)) {
            burstStart_.store(0, std::memory_order_relaxed);
            paced(burstAsked_.load(std::memory_order_relaxed), (now - start) / kBacklogCalls);
        }
        // A backlog that the chaser has not caught up with.
        if (!way->asked() && asksWayInBacklog()) way->ask();
    }

    // Whether a burst after a hold-off is to ask for the way (Giving way
    // above), counting it as one: as asksWay() says, but the other way every
    // kWayProbeEvery-th burst.
    bool wayForBurst() noexcept {
        const std::uint32_t bursts = bursts_.load(std::memory_order_relaxed) + 1;
        bursts_.store(bursts, std::memory_order_relaxed);
        return asksWay() != (bursts % kWayProbeEvery == 0);
    }
    // Whether what has been timed says to ask for the way: first to find out
    // how fast a burst goes with it, then how fast without, and from then on
    // while without takes more than half as long again.
    bool asksWay() const noexcept {
        const std::int64_t with = pacedWith_.pace();
        const std::int64_t without = pacedWithout_.pace();
        if (with == 0) return true;
        if (without == 0) return false;
        return 2 * without > 3 * with;
    }
    // Whether a chaser that has not caught up, and so times no burst, asks
    // for the way after kBacklogCalls calls: as asksWay() says once bursts
    // have been timed both ways; until then it asks, as one that has not
    // caught up since its first burst cannot time one without the way.
    bool asksWayInBacklog() const noexcept { return pacedWithout_.pace() == 0 || asksWay(); }
    // Records the time that the first kBacklogCalls calls of a burst took
    // each, in nanoseconds, asking for the way or not.
    void paced(bool asked, std::int64_t nanosPerCall) noexcept {
        (asked ? pacedWith_ : pacedWithout_).add(std::max<std::int64_t>(1, nanosPerCall));
    }

    // How long this spin is to hold off before it looks, in nanoseconds, as
    // Chasing above says (0: not at all), given the burst its side asks for;
    // learns from the calls that went ahead since the last spin how the last
    // hold-off did.
    std::int64_t holdOffFirst(bool loneChaser, std::size_t burst) noexcept {
        const std::uint32_t served = served_.load(std::memory_order_relaxed);
        served_.store(0, std::memory_order_relaxed);
        std::uint32_t quiet = quiet_.load(std::memory_order_relaxed);
        std::int64_t length = holdOff_.load(std::memory_order_relaxed);
        if (held_.load(std::memory_order_relaxed)) {
            if (served < kServedToKeep) {
                quiet = kQuietSpins;
                length = kSettle;
            } else if (served < burst) {
                length = std::min(kLongestHoldOff, 2 * length);
            } else if (served > 2 * burst) {
                length = std::max(kSettle, length / 2);
            }
        }
        bool holds = false;
        if (quiet > 0)
            --quiet;
        else
            holds = loneChaser && quick_.load(std::memory_order_relaxed);
        quiet_.store(quiet, std::memory_order_relaxed);
        held_.store(holds, std::memory_order_relaxed);
        holdOff_.store(length, std::memory_order_relaxed);
        return holds ? length : 0;
    }

    // Records what a spin saw, as run() does: its change within kQuick of its
    // first look, or not. For a test that drives holdOffFirst() alone.
    void sawQuickly(bool quick) noexcept { quick_.store(quick, std::memory_order_relaxed); }

private:
    static constexpr std::uint32_t kRoundsPerLook = 8;  // pauses between two looks at the clock

    // The pace of a side's bursts, asking for the way or not: the median of
    // the last three timings, or the mean of fewer; 0 before the first.
    class Paces {
    public:
        void add(std::int64_t nanosPerCall) noexcept {
            const std::uint32_t count = count_.load(std::memory_order_relaxed);
            const std::uint32_t at = count % 3;
            (at == 0 ? a_ : at == 1 ? b_ : c_).store(nanosPerCall, std::memory_order_relaxed);
            // Counts on from 3 to 5 and back, never wrapping to 0.
            count_.store(count < 5 ? count + 1 : 3, std::memory_order_relaxed);
        }
        std::int64_t pace() const noexcept {
            const std::uint32_t count = count_.load(std::memory_order_relaxed);
            const std::int64_t a = a_.load(std::memory_order_relaxed);
            const std::int64_t b = b_.load(std::memory_order_relaxed);
            const std::int64_t c = c_.load(std::memory_order_relaxed);
            if (count == 0) return 0;
            if (count == 1) return a;
            if (count == 2) return (a + b) / 2;
            return std::max(std::min(a, b), std::min(std::max(a, b), c));
        }

    private:
        UnwatchedAtomic<std::int64_t> a_{0};
        UnwatchedAtomic<std::int64_t> b_{0};
        UnwatchedAtomic<std::int64_t> c_{0};
        UnwatchedAtomic<std::uint32_t> count_{0};
    };

    template <class TimePoint>
    static std::int64_t since(TimePoint start) noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count();
    }

    void learn(std::int64_t spent) noexcept {
        const std::int64_t budget = budget_.load(std::memory_order_relaxed);
        const std::int64_t wanted = std::min(kLongest, 2 * spent);
        if (wanted > budget) budget_.store(wanted, std::memory_order_relaxed);
    }
    void forget() noexcept {
        const std::int64_t budget = budget_.load(std::memory_order_relaxed);
        if (budget > kShortest) budget_.store(std::max(kShortest, budget / 2), std::memory_order_relaxed);
    }

    void startBurst(Way& way) noexcept {
        const bool asks = wayForBurst();
        burstAsked_.store(asks, std::memory_order_relaxed);
        burstStart_.store(steadyNanos(), std::memory_order_relaxed);
        if (asks) way.ask();
    }

    // Shared by the side's waiters; races between them only blur the budget
    // and the hold-off.
    UnwatchedAtomic<std::int64_t> budget_{kLongest};
    UnwatchedAtomic<std::uint32_t> spins_{0};
    UnwatchedAtomic<std::uint32_t> served_{0};  // calls that went ahead at once since the last spin
    UnwatchedAtomic<std::uint32_t> quiet_{0};   // spins left to do without holding off
    UnwatchedAtomic<bool> quick_{false};        // the last spin saw its change within kQuick
    UnwatchedAtomic<bool> held_{false};         // the last spin held off first
    UnwatchedAtomic<std::int64_t> holdOff_{kSettle};
    // Giving way: the burst being timed (0: none) and whether it asked; how
    // long its first calls took each, asking and not.
    UnwatchedAtomic<std::int64_t> burstStart_{0};
    UnwatchedAtomic<bool> burstAsked_{false};
    UnwatchedAtomic<std::uint32_t> bursts_{0};
    Paces pacedWith_;
    Paces pacedWithout_;
};

}  // namespace mpd::detail
