// The queue's inside at the points where one side's half-done step meets the
// other side: hooks hold a put there while another thread acts.
#include <mpd/queue/detail/QueueCore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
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

}  // namespace
