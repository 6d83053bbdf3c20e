// The queue's inside at the points where one side's half-done step meets the
// other side: hooks hold a put there while another thread acts.
#include <mpd/queue/detail/NamedWaiters.h>
#include <mpd/queue/detail/QueueCore.h>

#include <OnAnotherThread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace {

struct Hooks : mpd::detail::NoHooks {
    static inline std::function<void()> beforeMarkingOnce;

    static void beforeMarking() noexcept {
        if (beforeMarkingOnce) {
            const std::function<void()> run = std::move(beforeMarkingOnce);
            beforeMarkingOnce = nullptr;
            run();
        }
    }
};

using Core = mpd::detail::QueueCore<int, Hooks>;

// A put has counted its value and not yet marked it, so no take can see it.
// A taskDone then must not count against it: if it returned, a take after it
// would find nothing, and no order of the three calls explains that. Taken
// from another thread while the put is held there, for as long as a taskDone
// that does not wait needs to return.
TEST(QueueCoreTest, TaskDoneCountsNoPutThatATakeCannotSeeYet) {
    Core core(mpd::detail::kUnbounded);
    std::atomic<bool> doneReturned{false};
    std::optional<bool> takeFoundValue;
    std::thread other;
    Hooks::beforeMarkingOnce = [&] {
        other = std::thread([&] {
            try {
                core.taskDone();
            } catch (const std::logic_error&) {
                return;  // counted against nothing: a history that is fine too
            }
            doneReturned = true;
            std::error_code ec;
            takeFoundValue = core.take(mpd::detail::NoWait{}, mpd::BQueueErrc::empty, ec).has_value();
        });
        // Long enough for a taskDone that does not wait for the put to
        // return; one that waits returns after the put.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!doneReturned && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    };
    ASSERT_EQ(core.put(mpd::detail::NoLimit{}, 5), mpd::detail::WaitResult::ready);
    other.join();
    if (doneReturned) {
        ASSERT_TRUE(takeFoundValue.has_value());
        EXPECT_TRUE(*takeFoundValue) << "taskDone counted a value that a take after it could not find";
    }
}

// A waiter that holds no thread (a coroutine's take or put) looks, finds
// nothing, and registers. A put (for a full queue's put, a take) that comes
// between the look and the registration finds no one listed and wakes no one,
// so the registration must look once more, or the waiter waits for a value or
// room that is there already.
using Waiters = mpd::detail::NamedWaiters<int, Hooks>;
using mpd::detail::Listing;
using mpd::detail::WaitResult;

std::optional<int> takeNow(Core& core) {
    std::error_code ec;
    return core.take(mpd::detail::NoWait{}, mpd::BQueueErrc::empty, ec);
}

constexpr auto kNeverStopped = [] { return false; };

TEST(QueueCoreTest, ATakeThatRegistersLooksAgainForAValuePutMeanwhile) {
    Core core(mpd::detail::kUnbounded);
    mpd::detail::ListedWaiter waiter;
    std::optional<int> slot;
    EXPECT_EQ(Waiters(core).lookToTake(waiter, slot, kNeverStopped, Listing::none), std::nullopt);
    ASSERT_EQ(core.put(mpd::detail::NoLimit{}, 5), WaitResult::ready);
    EXPECT_FALSE(Waiters(core).registerTaker(waiter)) << "the take stayed listed with a value queued";
    EXPECT_FALSE(waiter.listed());
    EXPECT_EQ(Waiters(core).lookToTake(waiter, slot, kNeverStopped, Listing::none), WaitResult::ready);
    EXPECT_EQ(slot, 5);
    EXPECT_EQ(takeNow(core), std::nullopt);
}

TEST(QueueCoreTest, APutThatRegistersLooksAgainForRoomMadeMeanwhile) {
    Core core(1);
    ASSERT_EQ(core.put(mpd::detail::NoLimit{}, 1), WaitResult::ready);
    mpd::detail::ListedWaiter waiter;
    EXPECT_EQ(Waiters(core).lookToPut(waiter, kNeverStopped, Listing::none, 2), std::nullopt);
    EXPECT_EQ(takeNow(core), 1);
    EXPECT_FALSE(Waiters(core).registerPutter(waiter)) << "the put stayed listed with room there";
    EXPECT_FALSE(waiter.listed());
    EXPECT_EQ(Waiters(core).lookToPut(waiter, kNeverStopped, Listing::none, 2), WaitResult::ready);
    EXPECT_EQ(takeNow(core), 2);
    EXPECT_EQ(takeNow(core), std::nullopt);
}

}  // namespace
