// Threads that nobody waits for: a Thread destroyed without wait(), once
// waitFor() has shown that its work has returned, as its destructor allows,
// must leave nothing of its thread behind once that thread has ended. A
// thread that is neither joined nor detached keeps its stack for as long as
// the process lives, so hundreds of them show in the process's address space.
// Read from /proc/self/status; skipped where there is none.
#include <mpd/threads/Thread.h>

#include <Eventually.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace mpd;

using testing_support::eventually;
using testing_support::kGenerous;

namespace {

struct ProcessStatus {
    std::int64_t addressSpaceKiB = 0;  // VmSize
    std::int64_t threads = 0;          // Threads
};

std::optional<ProcessStatus> readStatus() {
    std::ifstream file("/proc/self/status");
    if (!file) return std::nullopt;
    ProcessStatus status;
    bool size = false, threads = false;
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "VmSize:") size = static_cast<bool>(fields >> status.addressSpaceKiB);
        if (name == "Threads:") threads = static_cast<bool>(fields >> status.threads);
    }
    if (!size || !threads) return std::nullopt;
    return status;
}

TEST(ThreadResourcesTest, ThreadsDestroyedWithoutAWaitLeaveNothingBehind) {
    if (!readStatus()) GTEST_SKIP() << "no /proc/self/status with VmSize and Threads here";
    // One thread first, waited for, so that what a runtime starts beside the
    // first thread of a process (ThreadSanitizer's own thread) is there
    // from the start.
    {
        Thread first([] {});
        first.start();
        first.wait();
    }
    const std::optional<ProcessStatus> start = readStatus();
    ASSERT_TRUE(start);

    constexpr int kWaves = 6, kPerWave = 50;
    std::atomic<int> ran{0};
    std::int64_t firstWaveKiB = start->addressSpaceKiB, mostKiB = start->addressSpaceKiB;
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::unique_ptr<Thread>> threads;
        for (int i = 0; i < kPerWave; ++i) threads.push_back(std::make_unique<Thread>([&ran] { ++ran; }));
        for (auto& thread : threads) thread->start();
        for (auto& thread : threads) ASSERT_TRUE(thread->waitFor(kGenerous)) << "a thread's work did not return";
        if (const std::optional<ProcessStatus> now = readStatus()) {
            if (wave == 0) firstWaveKiB = now->addressSpaceKiB;
            mostKiB = std::max(mostKiB, now->addressSpaceKiB);
        }
        threads.clear();  // destroyed with no wait(): their threads may still be ending
    }
    EXPECT_EQ(ran, kWaves * kPerWave);

    // What the first wave of live threads took, each with its stack, and so
    // what every thread created would keep if none were detached.
    const std::int64_t perThreadKiB = (firstWaveKiB - start->addressSpaceKiB) / kPerWave;
    const std::int64_t keptIfNotDetachedKiB = perThreadKiB * kWaves * kPerWave;
    // The C library may keep some stacks for threads to come (glibc up to
    // 40 MiB), and the process's own allocations move a little.
    const std::int64_t slackKiB = 64 * 1024 + keptIfNotDetachedKiB / 10;
    std::optional<ProcessStatus> end;
    const bool gaveBack = eventually(
        [&] {
            end = readStatus();
            return end && end->threads <= start->threads &&
                   end->addressSpaceKiB <= start->addressSpaceKiB + slackKiB;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(end);
    EXPECT_TRUE(gaveBack) << "threads: " << start->threads << " at the start, " << end->threads
                          << " at the end; address space: " << start->addressSpaceKiB << " KiB at the start, "
                          << mostKiB << " KiB at most, " << end->addressSpaceKiB << " KiB at the end ("
                          << perThreadKiB << " KiB a thread)";
    std::printf("%d threads, %lld KiB of address space each: %lld KiB more at the end than at the start\n",
                kWaves * kPerWave, static_cast<long long>(perThreadKiB),
                static_cast<long long>(end->addressSpaceKiB - start->addressSpaceKiB));
}

}  // namespace
