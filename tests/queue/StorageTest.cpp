// The queue's storage on its own: publication by marks, laps of recycled
// blocks, and blocks kept alive for a consumer that watches a slot without
// the lock. Single-threaded: the hooks stand in for the other threads, at the
// exact point where they would do harm.
#include <mpd/queue/detail/Storage.h>

#include "Tracked.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <set>

namespace {

using testing_support::Tracked;

// Runs what a test puts in duringLook() once, in the middle of the next
// Watch's look, and records every block allocated for the tail and freed.
struct TestHooks {
    static inline std::function<void()> duringLookOnce;
    static inline std::set<const void*> allocated_;
    static inline std::set<const void*> freed;

    static void duringLook() noexcept {
        if (duringLookOnce) {
            const std::function<void()> run = std::move(duringLookOnce);
            duringLookOnce = nullptr;
            run();
        }
    }
    static void allocated(const void* block) noexcept { allocated_.insert(block); }
    static void freeing(const void* block) noexcept { freed.insert(block); }
};

template <class T>
struct Ends {
    using Blocks = mpd::detail::Storage<T, TestHooks>;
    typename Blocks::Spare spare;
    typename Blocks::Front front{spare};
    typename Blocks::Back back{front.firstBlock(), spare};

    static constexpr std::size_t kBlock = Blocks::kBlockSlots;
    static constexpr std::size_t kSpares = Blocks::Spare::kSpares;

    void put(std::size_t count, int first = 0) {
        for (std::size_t i = 0; i < count; ++i) back.append(first + static_cast<int>(i));
        back.publish();
    }
    // Takes `count` values, which must be there, checking that they count on
    // from `first`.
    void take(std::size_t count, int first = 0) {
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(front.hasValue()) << "value " << i << " of " << count;
            ASSERT_EQ(value(front.front()), first + static_cast<int>(i));
            front.dropFront();
        }
    }
    static int value(const int& v) { return v; }
    static int value(const Tracked& v) { return v.value(); }
};

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestHooks::allocated_.clear();
        TestHooks::freed.clear();
    }
    void TearDown() override { TestHooks::duringLookOnce = nullptr; }
};

TEST_F(StorageTest, AppendedValuesAreSeenOnlyOncePublishedAndAllAtOnce) {
    Ends<int> ends;
    // Across a group and a block boundary: the first group is marked last.
    const std::size_t count = ends.kBlock + 3;
    for (std::size_t i = 0; i < count; ++i) ends.back.append(static_cast<int>(i));
    EXPECT_EQ(ends.back.appended(), count);
    EXPECT_FALSE(ends.front.hasValue());
    ends.back.publish();
    EXPECT_EQ(ends.back.appended(), 0u);
    ends.take(count);
    EXPECT_FALSE(ends.front.hasValue());
}

// A drained block comes back as the spare, with marks of its old lap still
// in it: they must not pass for marks of its new one.
TEST_F(StorageTest, ARecycledBlockHoldsNothingUntilMarkedInItsNewLap) {
    Ends<int> ends;
    const std::size_t block = ends.kBlock;
    ends.put(block);  // block A, full
    ends.take(block);
    ends.put(block, 100);   // block B
    ends.take(block, 100);  // A leaves the queue as the spare
    EXPECT_TRUE(TestHooks::freed.empty()) << "a drained block was freed, not kept as the spare";

    ends.back.append(7);  // B is full: the tail takes the spare, A
    EXPECT_FALSE(ends.front.hasValue()) << "the recycled block's old marks read as a value";
    ends.back.publish();
    ends.take(1, 7);
    EXPECT_TRUE(TestHooks::freed.empty());
}

// A consumer finds the queue empty and watches the oldest slot without the
// lock. In the middle of its look, other consumers take so many values that
// the watched block leaves the queue, becomes a spare and is pushed out of
// the spares: the storage must keep it until the watch ends, or the look
// reads freed memory.
TEST_F(StorageTest, AWatchedBlockOutlivesTheLookThatOthersDrainPast) {
    Ends<int> ends;
    const std::size_t block = ends.kBlock;
    ends.put(3);
    ends.take(3);
    {
        const auto watch = ends.front.watch();
        std::size_t freedDuringLook = 0;
        TestHooks::duringLookOnce = [&] {
            // More blocks' worth than the spares hold, put before any is
            // taken, so that the tail finds no spare: the watched block and
            // the ones after it leave the queue in turn, and the last ones
            // find the spares full, so that blocks leave the storage.
            const std::size_t blocks = ends.kSpares + 4;
            ends.put(blocks * block);
            ends.take(blocks * block);
            freedDuringLook = TestHooks::freed.size();
        };
        EXPECT_TRUE(watch()) << "the watched slot's value was published";
        EXPECT_EQ(freedDuringLook, 0u) << "a block was freed while a watch could still read it";
    }
    EXPECT_FALSE(TestHooks::freed.empty()) << "the blocks kept for the watch were not freed when it ended";
    ends.put(1, 5);
    ends.take(1, 5);
}

// A backlog of as many blocks as the spares hold drains into the spares, and
// the next backlogs fill those blocks again: once the storage has held that
// many blocks (the head block stays until the head moves past it, so after
// two backlogs), they allocate none, and the storage frees none.
TEST_F(StorageTest, ABacklogDrainsIntoTheSparesThatTheNextOneFills) {
    Ends<int> ends;
    const std::size_t backlog = ends.kSpares * ends.kBlock;
    for (int round = 0; round < 2; ++round) {
        ends.put(backlog, round);
        ends.take(backlog, round);
    }
    const std::size_t held = TestHooks::allocated_.size();
    EXPECT_EQ(held, ends.kSpares) << "blocks allocated for the tail in the first two backlogs";
    for (int round = 2; round < 5; ++round) {
        ends.put(backlog, round);
        ends.take(backlog, round);
        EXPECT_EQ(TestHooks::allocated_.size(), held) << "backlog " << round << " allocated a block";
    }
    EXPECT_TRUE(TestHooks::freed.empty()) << "a drained block was freed, not kept as a spare";
}

TEST_F(StorageTest, AWatchSeesAValueThatComesAfterTheBlockWasTakenWhole) {
    Ends<int> ends;
    ends.put(ends.kBlock);
    ends.take(ends.kBlock);  // the head sits at the end of its block
    const auto watch = ends.front.watch();
    EXPECT_FALSE(watch());
    ends.back.append(9);  // links the next block
    EXPECT_FALSE(watch()) << "linked but not yet published";
    ends.back.publish();
    EXPECT_TRUE(watch());
}

TEST_F(StorageTest, DestroyDestroysEachValueLeftOnce) {
    {
        Ends<Tracked> ends;
        const std::size_t count = 2 * ends.kBlock + 5;
        for (std::size_t i = 0; i < count; ++i) ends.back.append(static_cast<int>(i));
        ends.back.publish();
        ends.take(4);
        EXPECT_EQ(Tracked::live, static_cast<int>(count - 4));
        ends.front.destroy(count - 4);
        EXPECT_EQ(Tracked::live, 0);
    }
    EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
