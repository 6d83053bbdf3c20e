// The spin before a wait: when it holds off to let a burst build up before its
// first look (a waiter chasing the other side), for how long, and when it
// leaves that off again (a ping-pong, where the other side waits for this
// one).
#include <mpd/queue/detail/Spin.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using mpd::detail::AdaptiveSpin;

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
    EXPECT_TRUE(spin.run([] { return true; }, [] { return false; }, {true, kBurst, false}));

    spin.sawQuickly(true);
    int stopsAsked = 0;
    EXPECT_FALSE(spin.run([] { return false; },
                          [&stopsAsked] {
                              ++stopsAsked;
                              return true;
                          },
                          {true, kBurst, false}));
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
    EXPECT_TRUE(spin.run([] { return true; }, [] { return false; }, {true, kBurst, true}));
    const auto held = std::chrono::steady_clock::now() - begin;
    // At least the hold-off where the platform naps, at least the part that
    // is spun where it does not.
    const std::int64_t least = mpd::platform::nap(0) ? kLongest : AdaptiveSpin::kNapFrom;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count(), least);
}

}  // namespace
