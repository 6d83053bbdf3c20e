// The platform's critical section and event under load: many short hand-offs,
// which is where a lost wake-up or a hole in the exclusion would show.
#include <mpd/platform/Platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace mpd;

namespace {

// --- Critical sections -----------------------------------------------------

struct Contention {
    int threads;
    bool yieldInside;  // long holds put the others to sleep; short ones let them spin
};

class CriticalSectionStressTest : public ::testing::TestWithParam<Contention> {};

TEST_P(CriticalSectionStressTest, NestedEntriesExcludeEveryOtherThread) {
    constexpr int kRounds = 20000;
    const Contention contention = GetParam();
    platform::CriticalSection section;
    platform::initializeCriticalSection(section);
    long counter = 0;  // deliberately not atomic: only the section guards it
    std::vector<std::thread> threads;
    for (int t = 0; t < contention.threads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                platform::enterCriticalSection(section);
                platform::enterCriticalSection(section);
                const long seen = counter;
                if (contention.yieldInside && i % 16 == 0) std::this_thread::yield();
                platform::leaveCriticalSection(section);  // still held once
                counter = seen + 1;
                platform::leaveCriticalSection(section);
            }
        });
    for (auto& thread : threads) thread.join();
    platform::deleteCriticalSection(section);
    EXPECT_EQ(counter, static_cast<long>(contention.threads) * kRounds);
}

INSTANTIATE_TEST_SUITE_P(Contention, CriticalSectionStressTest,
                         ::testing::Values(Contention{2, false}, Contention{8, false}, Contention{8, true}));

// --- Events ----------------------------------------------------------------

// Two threads hand a plain value back and forth, each set answered by the
// other thread's wait. A lost signal leaves a wait to run out its limit; a
// set that did not order the value before the wake-up is a data race that
// ThreadSanitizer reports.
TEST(EventStressTest, HandOffsLoseNoSignalAndOrderWhatCameBefore) {
    constexpr int kRounds = 20000;
    constexpr std::uint32_t kGenerousMs = 60000;
    platform::Event ping = platform::createEvent(false);
    platform::Event pong = platform::createEvent(false);
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);
    // Deliberately not atomic: the events order it. Unsigned, so that it may
    // wrap around.
    unsigned long value = 0;
    std::atomic<bool> stop{false};
    int partnerMisses = 0;

    // The partner waits without a limit on even rounds and with one on odd
    // rounds, so both waits meet sets that come before, during and after
    // they begin to sleep.
    std::thread partner([&] {
        for (int i = 0; i < kRounds && !stop; ++i) {
            if (i % 2 == 0)
                platform::waitForEvent(ping);
            else if (!platform::waitForEventFor(ping, kGenerousMs))
                ++partnerMisses;
            if (stop) break;
            value = value * 3 + 1;
            platform::setEvent(pong);
        }
    });

    unsigned long expected = 0;
    int round = 0;
    for (; round < kRounds; ++round) {
        value += 1;
        expected = (expected + 1) * 3 + 1;
        platform::setEvent(ping);
        if (!platform::waitForEventFor(pong, kGenerousMs)) break;
    }
    EXPECT_EQ(round, kRounds) << "a signal to the main thread was lost";
    if (round == kRounds) {
        EXPECT_EQ(value, expected);
    }
    stop = true;
    platform::setEvent(ping);  // lets a partner still waiting go
    partner.join();
    EXPECT_EQ(partnerMisses, 0) << "a signal to the partner was lost";
    platform::closeEvent(ping);
    platform::closeEvent(pong);
}

}  // namespace
