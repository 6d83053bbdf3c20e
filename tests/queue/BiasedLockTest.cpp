// The lock of a queue's side on its own: mutual exclusion while its first
// thread takes it on the fast path and others come to revoke the bias, its
// recursion on either path, and what a process without the barrier on
// every thread gets. Run under ThreadSanitizer too, which sees every holder's
// writes to the guarded count ordered by the lock, or reports them.
#include <mpd/queue/detail/BiasedLock.h>

#include <mpd/platform/Platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

bool biasable() { return mpd::platform::canFlushProcessWriteBuffers(); }

using mpd::detail::BiasedLock;

// A holding nested in another, and the letting go of one: the compiler's
// analysis, which knows no recursive locks, would take them for errors.
void lockTwice(BiasedLock& lock) MPD_NO_THREAD_SAFETY_ANALYSIS {
    lock.lock();
    lock.lock();
}
void unlockOnce(BiasedLock& lock) MPD_NO_THREAD_SAFETY_ANALYSIS { lock.unlock(); }

// A count that only holders of the lock touch, with a check that no two
// threads hold it at once.
struct Guarded {
    BiasedLock lock;
    long count = 0;
    std::atomic<int> holders{0};

    void add(int times) {
        for (int i = 0; i < times; ++i) {
            lock.lock();
            EXPECT_EQ(holders.fetch_add(1, std::memory_order_relaxed), 0);
            ++count;
            holders.fetch_sub(1, std::memory_order_relaxed);
            lock.unlock();
        }
    }
};

TEST(BiasedLockTest, OnlyWhereTheProcessHasTheBarrierIsItEverBiased) {
    BiasedLock lock;
    EXPECT_EQ(lock.revoked(), !biasable());
    lock.lock();
    lock.unlock();
    EXPECT_EQ(lock.revoked(), !biasable());
    std::thread([&] {
        lock.lock();
        lock.unlock();
    }).join();
    EXPECT_TRUE(lock.revoked());
}

// The owner keeps taking the lock on its fast path while the others come,
// each revoking or finding it revoked, then all take it together.
class BiasedLockRevocationTest : public testing::TestWithParam<int> {};

TEST_P(BiasedLockRevocationTest, OwnerAndRevokersNeverHoldItAtOnce) {
    const int others = GetParam();
    constexpr int kTimes = 20000;
    Guarded guarded;
    guarded.add(1);  // the calling thread is the owner
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < others; ++t)
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            guarded.add(kTimes);
        });
    go = true;
    guarded.add(kTimes);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(guarded.count, 1 + kTimes * (others + 1L));
    EXPECT_TRUE(guarded.lock.revoked());
}

INSTANTIATE_TEST_SUITE_P(Revokers, BiasedLockRevocationTest, testing::Values(1, 3),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Others";
                         });

// A revoker that comes while the owner holds the lock on its fast path waits
// until the owner has let go of every holding, its nested ones too.
TEST(BiasedLockTest, ARevokerWaitsForTheOwnersOutermostUnlock) {
    if (!biasable()) GTEST_SKIP() << "this process has no barrier on every thread, so no lock is biased";
    BiasedLock lock;
    long count = 0;
    lockTwice(lock);
    std::atomic<bool> starting{false}, holding{false};
    std::thread revoker([&] {
        starting = true;
        lock.lock();
        holding = true;
        ++count;
        lock.unlock();
    });
    while (!starting) std::this_thread::yield();
    // Long enough that a revoker that did not wait would be in by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(holding);
    ++count;
    unlockOnce(lock);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(holding);
    ++count;
    unlockOnce(lock);
    revoker.join();
    EXPECT_TRUE(holding);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(lock.revoked());
}

// Once revoked the owner takes the critical section, recursively as before.
TEST(BiasedLockTest, AfterTheRevocationTheOwnerTakesItRecursively) {
    Guarded guarded;
    guarded.add(1);
    std::thread([&] { guarded.add(1); }).join();
    ASSERT_TRUE(guarded.lock.revoked());
    lockTwice(guarded.lock);
    ++guarded.count;
    unlockOnce(guarded.lock);
    unlockOnce(guarded.lock);
    std::thread([&] { guarded.add(1); }).join();
    EXPECT_EQ(guarded.count, 4);
}

// Threads that come one after another, each after the last has ended: one
// that has an ended owner's thread-local storage again takes its place and
// sees what it wrote.
TEST(BiasedLockTest, ThreadsOneAfterAnotherEachSeeWhatTheLastWrote) {
    Guarded guarded;
    for (int t = 0; t < 8; ++t) std::thread([&] { guarded.add(100); }).join();
    EXPECT_EQ(guarded.count, 800);
}

}  // namespace
