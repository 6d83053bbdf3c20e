// The spin before a wait: when it holds off to let a burst build up before its
// first look (a waiter chasing the other side), for how long, and when it
// leaves that off again (a ping-pong, where the other side waits for this
// one); when such a waiter asks the other side for the way, and how the
// other side gives it.
#include <mpd/queue/detail/Spin.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using mpd::detail::AdaptiveSpin;
using mpd::detail::steadyNanos;
using mpd::detail::Way;

// One spin as the side saw it: how many calls went ahead without spinning
// before it, whether its waiter was a lone chaser (the one spinner of its
// side, the thread of the side's last spin, on a queue with room for a
// burst), and whether the spin before it saw its change quickly.
struct Step {
    std::uint32_t wentAhead;
    bool loneChaser;
    bool lastWasQuick;
};

constexpr std::int64_t kSettle = AdaptiveSpin::kSettle;
constexpr std::int64_t kLongest = AdaptiveSpin::kLongestHoldOff;
// The burst the side asks for in these patterns.
constexpr std::size_t kBurst = 512;

struct Pattern {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::int64_t> holdOffs;  // what holdOffFirst() must give at each step, 0: none
};

// GoogleTest prints a parameter it cannot print otherwise byte by byte,
// padding included, which memcheck reports as a read of uninitialised memory.
void PrintTo(const Pattern& pattern, std::ostream* out) { *out << pattern.name; }

std::vector<Step> repeat(std::uint32_t times, Step step) { return std::vector<Step>(times, step); }

std::vector<Pattern> patterns() {
    const std::uint32_t keep = AdaptiveSpin::kServedToKeep;
    std::vector<Pattern> all;
    // A consumer caught up with a streaming producer: every spin is quick,
    // and each hold-off is followed by a whole burst short of what the side
    // asks for, so the hold-off doubles up to the longest, and stays there.
    all.push_back({"StreamShortOfTheBurst",
                   repeat(8, {keep, true, true}),
                   {kSettle, 2 * kSettle, 4 * kSettle, 8 * kSettle, 16 * kSettle, kLongest, kLongest, kLongest}});
    // Bursts of what the side asks for keep the hold-off; longer ones than
    // twice that halve it, down to kSettle.
    all.push_back({"BurstsAsAskedFor",
                   {{keep, true, true}, {keep, true, true}, {kBurst, true, true}, {kBurst, true, true}},
                   {kSettle, 2 * kSettle, 2 * kSettle, 2 * kSettle}});
    all.push_back(
        {"BurstsTooLong",
         {{keep, true, true}, {keep, true, true}, {2 * kBurst + 1, true, true}, {3 * kBurst, true, true}},
         {kSettle, 2 * kSettle, kSettle, kSettle}});
    // The change comes slowly, or the waiter is not a lone chaser.
    all.push_back({"SlowChanges", repeat(3, {keep, true, false}), {0, 0, 0}});
    all.push_back({"NotALoneChaser", repeat(3, {keep, false, true}), {0, 0, 0}});
    // A burst too short to pay for the hold-off ends it at once, and the
    // next one, after the quiet spins, starts again at kSettle.
    all.push_back({"ShortBurst",
                   {{keep, true, true}, {keep, true, true}, {keep - 1, true, true}, {keep, true, true}},
                   {kSettle, 2 * kSettle, 0, 0}});
    return all;
}

class SpinHoldOff : public ::testing::TestWithParam<Pattern> {};

TEST_P(SpinHoldOff, HoldsOffOnlyWhileItPaysAndAsLongAsTheBurstsAskFor) {
    AdaptiveSpin spin;
    const Pattern& pattern = GetParam();
    for (std::size_t i = 0; i < pattern.steps.size(); ++i) {
        const Step& step = pattern.steps[i];
        for (std::uint32_t k = 0; k < step.wentAhead; ++k) spin.wentAhead();
        spin.sawQuickly(step.lastWasQuick);
        EXPECT_EQ(spin.holdOffFirst(step.loneChaser, kBurst), pattern.holdOffs[i]) << "at spin " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, SpinHoldOff, ::testing::ValuesIn(patterns()),
                         [](const ::testing::TestParamInfo<Pattern>& info) { return info.param.name; });

// A ping-pong: every spin is quick, and no call goes ahead between two of
// them. Holding off is tried once, then left off for kQuietSpins spins, then
// tried again, each time for kSettle only.
TEST(SpinHoldOffTest, PingPongTriesHoldingOffOnlyEveryQuietSpins) {
    AdaptiveSpin spin;
    std::vector<std::uint32_t> heldAt;
    for (std::uint32_t i = 0; i < 2 * AdaptiveSpin::kQuietSpins + 4; ++i) {
        spin.sawQuickly(true);
        const std::int64_t holdOff = spin.holdOffFirst(true, kBurst);
        if (holdOff != 0) {
            heldAt.push_back(i);
            EXPECT_EQ(holdOff, kSettle) << "at spin " << i;
        }
    }
    const std::vector<std::uint32_t> expected = {0, AdaptiveSpin::kQuietSpins + 1,
                                                 2 * AdaptiveSpin::kQuietSpins + 2};
    EXPECT_EQ(heldAt, expected);
}

// A spin that holds off first still reports the change it waits for, one
// asked to stop while it holds off stops without spinning out its budget,
// and one that holds off long, in a wait with no limit, sleeps the hold-off
// away where the platform can nap (or spins part of it where it cannot).
TEST(SpinHoldOffTest, HeldOffSpinSeesTheChangeAndHearsAStop) {
    if (!AdaptiveSpin::enabled()) GTEST_SKIP() << "nothing spins on one processor";
    AdaptiveSpin spin;
    spin.sawQuickly(true);
    EXPECT_TRUE(spin.run([] { return true; }, [] { return false; }, {true, kBurst, false, nullptr}));

    spin.sawQuickly(true);
    int stopsAsked = 0;
    EXPECT_FALSE(spin.run([] { return false; },
                          [&stopsAsked] {
                              ++stopsAsked;
                              return true;
                          },
                          {true, kBurst, false, nullptr}));
    // Asked once while holding off and once in the spin that follows it.
    EXPECT_LE(stopsAsked, 2);
}

TEST(SpinHoldOffTest, ALongHoldOffInAWaitWithoutLimitNaps) {
    if (!AdaptiveSpin::enabled()) GTEST_SKIP() << "nothing spins on one processor";
    AdaptiveSpin spin;
    // Whole bursts short of the one asked for, until the hold-off is long.
    for (int i = 0; i < 8; ++i) {
        for (std::uint32_t k = 0; k < AdaptiveSpin::kServedToKeep; ++k) spin.wentAhead();
        spin.sawQuickly(true);
        (void)spin.holdOffFirst(true, kBurst);
    }
    for (std::uint32_t k = 0; k < AdaptiveSpin::kServedToKeep; ++k) spin.wentAhead();
    spin.sawQuickly(true);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(spin.run([] { return true; }, [] { return false; }, {true, kBurst, true, nullptr}));
    const auto held = std::chrono::steady_clock::now() - begin;
    // At least the hold-off where the platform naps, at least the part that
    // is spun where it does not.
    const std::int64_t least = mpd::platform::nap(0) ? kLongest : AdaptiveSpin::kNapFrom;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count(), least);
}

// Giving way: whether a lone chaser asks the other side for the way, from
// the time that the first calls of its bursts took each, asking and not:
// for its next burst, and after a stretch of calls that never caught up.
struct WayPattern {
    std::string name;
    std::vector<std::pair<bool, std::int64_t>> paced;  // asked or not, nanoseconds per call
    bool asks;
    bool asksInBacklog;
};

void PrintTo(const WayPattern& pattern, std::ostream* out) { *out << pattern.name; }

class SpinGivingWay : public ::testing::TestWithParam<WayPattern> {};

TEST_P(SpinGivingWay, AsksOnlyWhileBurstsWithoutTheWayTakeHalfAsLongAgain) {
    AdaptiveSpin spin;
    for (const auto& [asked, pace] : GetParam().paced) spin.paced(asked, pace);
    EXPECT_EQ(spin.asksWay(), GetParam().asks);
    EXPECT_EQ(spin.asksWayInBacklog(), GetParam().asksInBacklog);
}

INSTANTIATE_TEST_SUITE_P(
    Timings, SpinGivingWay,
    ::testing::Values(
        // First a burst with the way, then one without, each to be timed; a
        // chaser that has not caught up since its first burst cannot time
        // one without, and goes on asking.
        WayPattern{"NothingTimedYet", {}, true, true}, WayPattern{"OnlyWithTimed", {{true, 70}}, false, true},
        // A consumer that frees what the producer allocates beside it.
        WayPattern{"MeetingSidesWithout", {{true, 70}, {false, 150}}, true, true},
        // Values whose taking meets nothing of the producer's.
        WayPattern{"LittleSlowerWithout", {{true, 14}, {false, 17}}, false, false},
        WayPattern{"HalfAsLongAgainIsNotEnough", {{true, 100}, {false, 150}}, false, false},
        // The latest timings count most: a change of pace that lasts is
        // followed, one burst that something else disturbed is not.
        WayPattern{"WithoutBecomesFast", {{true, 70}, {false, 150}, {false, 40}, {false, 40}}, false, false},
        WayPattern{"WithBecomesFast", {{true, 100}, {false, 140}, {true, 20}}, true, true},
        WayPattern{"OneSlowBurstWith", {{true, 70}, {false, 150}, {true, 70}, {true, 200}}, true, true},
        WayPattern{"OneQuickBurstWithout", {{true, 70}, {false, 150}, {false, 150}, {false, 60}}, true, true},
        WayPattern{"OnlyLastThree", {{true, 200}, {true, 200}, {true, 70}, {true, 70}, {false, 150}}, true, true}),
    [](const ::testing::TestParamInfo<WayPattern>& info) { return info.param.name; });

// Whichever way the timings say, every kWayProbeEvery-th burst does the
// other, so that a change of pace is seen.
TEST(SpinGivingWayTest, EveryProbeBurstDoesTheOther) {
    for (const bool timedAsks : {true, false}) {
        AdaptiveSpin spin;
        spin.paced(true, 70);
        spin.paced(false, timedAsks ? 150 : 70);
        ASSERT_EQ(spin.asksWay(), timedAsks);
        for (std::uint32_t burst = 1; burst <= 2 * AdaptiveSpin::kWayProbeEvery; ++burst) {
            const bool probe = burst % AdaptiveSpin::kWayProbeEvery == 0;
            EXPECT_EQ(spin.wayForBurst(), timedAsks != probe) << "at burst " << burst;
        }
    }
}

// The other side's give(): at once where the way is not asked, and for the
// thread that asked for it; otherwise not before the way is let go or its
// time has passed, and then it clears the way.
TEST(WayTest, NotAskedOrAskedByTheCallerGoesOnAtOnce) {
    Way way;
    EXPECT_FALSE(way.asked());
    way.give();
    // A consumer that puts too: it never waits for itself. Some of a few
    // tries finish well inside the time asked, however the machine is busy.
    bool early = false;
    for (int i = 0; i < 10 && !early; ++i) {
        way.ask();
        const std::int64_t asked = steadyNanos();
        way.give();
        early = steadyNanos() - asked < Way::kLongest / 2;
    }
    EXPECT_TRUE(early);
    EXPECT_TRUE(way.asked());
    way.letGo();
    EXPECT_FALSE(way.asked());
}

// A thread of the other side that gives the way, and when its give() returned.
class Giver {
public:
    explicit Giver(Way& way)
        : thread_([&way, this] {
              way.give();
              gone_ = steadyNanos();
          }) {}
    std::int64_t joined() {
        thread_.join();
        return gone_;
    }

private:
    std::int64_t gone_ = 0;
    std::thread thread_;
};

TEST(WayTest, AnotherThreadWaitsUntilTheWayIsLetGo) {
    Way way;
    way.ask();
    const std::int64_t asked = steadyNanos();
    Giver other(way);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::int64_t letGo = steadyNanos();
    way.letGo();
    EXPECT_GE(other.joined(), std::min(letGo, asked + Way::kLongest));
}

TEST(WayTest, AnotherThreadWaitsNoLongerThanTheTimeAsked) {
    Way way;
    way.ask();
    const std::int64_t asked = steadyNanos();
    // Never let go: returns once the time has passed,
    EXPECT_GE(Giver(way).joined(), asked + Way::kLongest);
    // and clears the way, so that later calls go on at once.
    EXPECT_FALSE(way.asked());
}

}  // namespace
