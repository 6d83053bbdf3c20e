// The queue's inside at the points where one side's half-done step meets the
// other side: hooks hold a put there while another thread acts.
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
    ASSERT_EQ(core.put(mpd::detail::NoLimit{}, 5), mpd::detail::Turn::ready);
    other.join();
    if (doneReturned) {
        ASSERT_TRUE(takeFoundValue.has_value());
        EXPECT_TRUE(*takeFoundValue) << "taskDone counted a value that a take after it could not find";
    }
}

// A waiter that holds no thread (a coroutine's take or put) looks, finds
// nothing, and lists itself. A put (for a full queue's put, a take) that
// comes between the look and the listing finds no one listed and wakes no
// one, so the waiter has to look once more once listed, or it waits for a
// value or room that is there already. The attempt asks its stop predicate
// after the look and before the listing: the predicate below makes the
// change there, from another thread, which needs only the other side's lock.
template <class Change>
auto changeOnce(Change change, int& asked) {
    return [change, &asked] {
        if (asked++ == 0) testing_support::onAnotherThread(change);
        return false;
    };
}

std::optional<int> takeNow(Core& core) {
    std::error_code ec;
    return core.take(mpd::detail::NoWait{}, mpd::BQueueErrc::empty, ec);
}

TEST(QueueCoreTest, ATakeThatListsItselfLooksAgainForAValuePutMeanwhile) {
    Core core(mpd::detail::kUnbounded);
    mpd::detail::ListedWaiter waiter;
    std::optional<int> slot;
    int asked = 0;
    const std::optional<mpd::detail::Turn> turn =
        core.takeOrList(slot, waiter, true, changeOnce([&] { core.put(mpd::detail::NoLimit{}, 5); }, asked));
    ASSERT_EQ(asked, 1) << "the stop predicate was not asked between the look and the listing";
    EXPECT_EQ(turn, mpd::detail::Turn::ready) << "the take stayed listed with a value queued";
    if (!turn) core.cancelTake(waiter);
    EXPECT_EQ(slot, 5);
    EXPECT_EQ(takeNow(core), std::nullopt);
}

TEST(QueueCoreTest, APutThatListsItselfLooksAgainForRoomMadeMeanwhile) {
    Core core(1);
    ASSERT_EQ(core.put(mpd::detail::NoLimit{}, 1), mpd::detail::Turn::ready);
    mpd::detail::ListedWaiter waiter;
    int asked = 0;
    const std::optional<mpd::detail::Turn> turn =
        core.putOrList(waiter, true, changeOnce([&] { EXPECT_EQ(takeNow(core), 1); }, asked), 2);
    ASSERT_EQ(asked, 1) << "the stop predicate was not asked between the look and the listing";
    EXPECT_EQ(turn, mpd::detail::Turn::ready) << "the put stayed listed with room there";
    if (!turn) core.cancelPut(waiter);
    EXPECT_EQ(takeNow(core), 2);
    EXPECT_EQ(takeNow(core), std::nullopt);
}

}  // namespace
