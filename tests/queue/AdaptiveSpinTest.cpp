// The spin before a wait: when it lets a burst build up before its first look
// (a waiter chasing the other side), and when it leaves that off again (a
// ping-pong, where the other side waits for this one).
#include <mpd/queue/detail/Waiting.h>

#include <gtest/gtest.h>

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

struct Pattern {
    std::string name;
    std::vector<Step> steps;
    std::vector<bool> settles;  // what settlesFirst() must say at each step
};

// GoogleTest prints a parameter it cannot print otherwise byte by byte,
// padding included, which memcheck reports as a read of uninitialised memory.
void PrintTo(const Pattern& pattern, std::ostream* out) { *out << pattern.name; }

std::vector<Step> repeat(std::uint32_t times, Step step) { return std::vector<Step>(times, step); }

std::vector<Pattern> patterns() {
    const std::uint32_t keep = AdaptiveSpin::kServedToKeep;
    std::vector<Pattern> all;
    // A consumer caught up with a streaming producer: every spin is quick, and
    // a settled one is followed by a burst taken without spinning.
    all.push_back({"Stream", repeat(5, {keep, true, true}), {true, true, true, true, true}});
    // The change comes slowly, or the waiter is not a lone chaser.
    all.push_back({"SlowChanges", repeat(3, {keep, true, false}), {false, false, false}});
    all.push_back({"NotALoneChaser", repeat(3, {keep, false, true}), {false, false, false}});
    // A burst too short to pay for the settling ends it at once.
    all.push_back(
        {"ShortBurst", {{keep, true, true}, {keep - 1, true, true}, {keep, true, true}}, {true, false, false}});
    return all;
}

class SpinSettling : public ::testing::TestWithParam<Pattern> {};

TEST_P(SpinSettling, SettlesOnlyWhileItPays) {
    AdaptiveSpin spin;
    const Pattern& pattern = GetParam();
    for (std::size_t i = 0; i < pattern.steps.size(); ++i) {
        const Step& step = pattern.steps[i];
        for (std::uint32_t k = 0; k < step.wentAhead; ++k) spin.wentAhead();
        spin.sawQuickly(step.lastWasQuick);
        EXPECT_EQ(spin.settlesFirst(step.loneChaser), pattern.settles[i]) << "at spin " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, SpinSettling, ::testing::ValuesIn(patterns()),
                         [](const ::testing::TestParamInfo<Pattern>& info) { return info.param.name; });

// A ping-pong: every spin is quick, and no call goes ahead between two of
// them. Settling is tried once, then left off for kQuietSpins spins, then
// tried again.
TEST(SpinSettlingTest, PingPongTriesSettlingOnlyEveryQuietSpins) {
    AdaptiveSpin spin;
    std::vector<std::uint32_t> settledAt;
    for (std::uint32_t i = 0; i < 2 * AdaptiveSpin::kQuietSpins + 4; ++i) {
        spin.sawQuickly(true);
        if (spin.settlesFirst(true)) settledAt.push_back(i);
    }
    const std::vector<std::uint32_t> expected = {0, AdaptiveSpin::kQuietSpins + 1,
                                                 2 * AdaptiveSpin::kQuietSpins + 2};
    EXPECT_EQ(settledAt, expected);
}

// A spin that settles first still reports the change it waits for, and one
// asked to stop while it settles stops without spinning out its budget.
TEST(SpinSettlingTest, SettledSpinSeesTheChangeAndHearsAStop) {
    if (!AdaptiveSpin::enabled()) GTEST_SKIP() << "nothing spins on one processor";
    AdaptiveSpin spin;
    spin.sawQuickly(true);
    EXPECT_TRUE(spin.run([] { return true; }, [] { return false; }, true));

    spin.sawQuickly(true);
    int stopsAsked = 0;
    EXPECT_FALSE(spin.run([] { return false; },
                          [&stopsAsked] {
                              ++stopsAsked;
                              return true;
                          },
                          true));
    // Asked once while settling and once in the spin that follows it.
    EXPECT_LE(stopsAsked, 2);
}

}  // namespace
