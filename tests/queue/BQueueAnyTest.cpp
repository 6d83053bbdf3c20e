// Taking from whichever of several queues has a value first: dequeueAny,
// tryDequeueAny, dequeueAnyFor and their error_code forms.
#include <mpd/queue/BQueue.h>

#include <Bounded.h>
#include <Eventually.h>
#include <WaitGate.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

using namespace mpd;
using namespace std::chrono_literals;

using testing_support::BoundedThread;
using testing_support::BoundedThreads;
using testing_support::eventually;
using testing_support::holdsFor;
using testing_support::kStuck;
using testing_support::WaitGate;
using testing_support::withinBound;

namespace {

TEST(BQueueAnyTest, TheFirstQueueWithAValueInArgumentOrderGivesIt) {
    BQueue<int> control, work;
    work.enqueue(10);
    work.enqueue(11);
    control.enqueue(1);
    std::variant<int, int> got = dequeueAny(control, work);
    EXPECT_EQ(got.index(), 0u);
    EXPECT_EQ(std::get<0>(got), 1);
    got = dequeueAny(control, work);
    EXPECT_EQ(got.index(), 1u);
    EXPECT_EQ(std::get<1>(got), 10);
    control.enqueue(2);
    got = dequeueAny(control, work);
    EXPECT_EQ(got.index(), 0u) << "control first whenever it has a value";
}

TEST(BQueueAnyTest, QueuesOfDifferentValueTypes) {
    BQueue<int> numbers;
    BQueue<std::string> words;
    BQueue<std::unique_ptr<int>> boxes;
    words.enqueue("word");
    boxes.enqueue(std::make_unique<int>(7));
    auto got = dequeueAny(numbers, words, boxes);
    ASSERT_EQ(got.index(), 1u);
    EXPECT_EQ(std::get<std::string>(got), "word");
    got = dequeueAny(numbers, words, boxes);
    ASSERT_EQ(got.index(), 2u);
    EXPECT_EQ(*std::get<2>(got), 7);
}

TEST(BQueueAnyTest, ClosedQueuesArePassedOverOnceDrained) {
    BQueue<int> first, second;
    first.enqueue(1);
    first.close();
    second.enqueue(2);
    EXPECT_EQ(std::get<0>(dequeueAny(first, second)), 1) << "a closed queue still gives its values";
    EXPECT_EQ(std::get<1>(dequeueAny(first, second)), 2);

    // Closed and drained: a wait goes on for the open one.
    std::thread producer([&] { second.enqueue(3); });
    EXPECT_EQ(std::get<1>(withinBound("dequeueAny beside a closed queue, for a put on the open one",
                                      [&] { return dequeueAny(first, second); })),
              3);
    producer.join();
}

TEST(BQueueAnyTest, TheEndComesOnceEveryQueueIsClosedAndDrained) {
    BQueue<int> first, second;
    first.close();
    second.close(std::make_exception_ptr(std::runtime_error("reason")));
    EXPECT_THROW((void)dequeueAny(first, second), BQueueClosed);
    EXPECT_EQ(tryDequeueAny(first, second), std::nullopt);
    EXPECT_EQ(dequeueAnyFor(1h, first, second), std::nullopt) << "at once";
    std::error_code ec;
    EXPECT_EQ(dequeueAny(ec, first, second), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::closed);
    ec.clear();
    EXPECT_EQ(tryDequeueAny(ec, first, second), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::closed);
    ec.clear();
    EXPECT_EQ(dequeueAnyFor(1h, ec, first, second), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::closed);
    EXPECT_NE(second.closeReason(), nullptr) << "the reason stays with its queue";
}

TEST(BQueueAnyTest, EmptyOpenQueuesGiveUpWithTheirCodes) {
    const testing_support::ScopeBound bound("dequeueAnyFor with limits up to 20 ms");
    BQueue<int> first;
    BQueue<std::string> second(1);
    second.enqueue("s");
    ASSERT_EQ(second.dequeue(), "s");
    first.close();  // one closed, one open: not the end
    std::error_code ec = BQueueErrc::full;
    EXPECT_EQ(tryDequeueAny(ec, first, second), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::empty);
    for (const auto limit : {0ms, -5ms, 20ms}) {
        ec = BQueueErrc::full;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dequeueAnyFor(limit, ec, first, second), std::nullopt);
        EXPECT_EQ(ec, BQueueErrc::timedOut);
        EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
    }
    EXPECT_EQ(dequeueAnyFor(10ms, first, second), std::nullopt);
    second.enqueue("t");
    EXPECT_EQ(std::get<1>(*dequeueAnyFor(10ms, ec, first, second)), "t");
    EXPECT_FALSE(ec);
}

TEST(BQueueAnyTest, ABlockedWaiterWakesForAValueOnAnyQueueOrTheLastClose) {
    BQueue<int> first, second, third;
    std::optional<std::variant<int, int, int>> got;
    {
        WaitGate gate;
        BoundedThread waiter("dequeueAny on three empty queues, then a put on the third",
                             [&] { got = dequeueAny(first, second, third); });
        gate.awaitArrivals(1);
        third.enqueue(3);
        waiter.join();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->index(), 2u);

    WaitGate gate;
    std::atomic<bool> ended{false};
    BoundedThread waiter("dequeueAny on three empty queues, then their closes", [&] {
        try {
            (void)dequeueAny(first, second, third);
        } catch (const BQueueClosed&) {
            ended = true;
        }
    });
    gate.awaitArrivals(1);
    first.close();
    second.close();
    EXPECT_TRUE(holdsFor([&] { return first.isClosed() && !ended; })) << "one queue is still open";
    third.close();
    waiter.join();
    EXPECT_TRUE(ended);
}

// Two waiters listed on the same queue, the first also on a queue it
// prefers: when a value comes on both, the first takes the one it prefers
// and passes the wake-up of the other queue on to the second waiter.
TEST(BQueueAnyTest, AWakeUpThatTheWaiterDoesNotUseIsPassedOn) {
    BQueue<int> preferred, shared, other;
    std::atomic<int> returned{0};
    std::optional<std::variant<int, int>> firstGot, secondGot;
    WaitGate gate(false);  // holds each waiter before its wait
    BoundedThread first("dequeueAny(preferred, shared)", [&] {
        firstGot = dequeueAny(preferred, shared);
        ++returned;
    });
    gate.awaitArrivals(1);
    BoundedThread second("dequeueAny(other, shared)", [&] {
        secondGot = dequeueAny(other, shared);
        ++returned;
    });
    gate.awaitArrivals(2);
    shared.enqueue(20);     // wakes the first waiter listed on it
    preferred.enqueue(10);  // and this wakes it too
    gate.open();
    ASSERT_TRUE(eventually([&] { return returned == 2; }, kStuck)) << "a waiter stayed blocked beside a value";
    first.join();
    second.join();
    EXPECT_EQ(std::get<0>(*firstGot), 10);
    EXPECT_EQ(std::get<1>(*secondGot), 20);
}

class BQueueAnyMixTest : public ::testing::TestWithParam<int> {};

// Waiters on two queues beside plain consumers of one of them, in lock step:
// all blocked, then one value for each waiter on the queue they share; every
// waiter gets one, and every value reaches one taker.
TEST_P(BQueueAnyMixTest, MultiQueueWaitersBesidePlainConsumersEachGetAValue) {
    const int each = GetParam();  // waiters of each kind
    BQueue<int> shared, other;
    std::mutex mutex;
    std::vector<int> taken;
    auto record = [&](int value) {
        std::lock_guard<std::mutex> held(mutex);
        taken.push_back(value);
    };
    {
        WaitGate gate;
        BoundedThreads threads;
        for (int i = 0; i < each; ++i) {
            threads.start("dequeueAny(other, shared)", [&] { std::visit(record, dequeueAny(other, shared)); });
            threads.start("a plain dequeue() of shared", [&] { record(shared.dequeue()); });
        }
        gate.awaitArrivals(2 * each);
        for (int v = 0; v < 2 * each; ++v) shared.enqueue(v);
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard<std::mutex> held(mutex);
                return taken.size() == static_cast<std::size_t>(2 * each);
            },
            kStuck))
            << "a waiter stayed blocked beside a value";
        threads.join();
    }
    std::sort(taken.begin(), taken.end());
    std::vector<int> all(static_cast<std::size_t>(2 * each));
    for (int v = 0; v < 2 * each; ++v) all[static_cast<std::size_t>(v)] = v;
    EXPECT_EQ(taken, all);
    EXPECT_EQ(shared.size() + other.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Waiters, BQueueAnyMixTest, ::testing::Values(1, 2, 4));

TEST(BQueueAnyTest, ManyValuesThroughMultiQueueAndPlainConsumersArriveOnce) {
    constexpr int kValues = 4000;
    BQueue<int> left(8), right(8);
    std::mutex mutex;
    std::vector<int> taken;
    BoundedThreads consumers;
    for (int c = 0; c < 3; ++c)
        consumers.start("dequeueAny(left, right) until both close", [&] {
            std::vector<int> mine;
            try {
                for (;;) std::visit([&](int v) { mine.push_back(v); }, dequeueAny(left, right));
            } catch (const BQueueClosed&) {
            }
            std::lock_guard<std::mutex> held(mutex);
            taken.insert(taken.end(), mine.begin(), mine.end());
        });
    consumers.start("a values() loop on left", [&] {
        std::vector<int> mine;
        for (int v : left.values()) mine.push_back(v);
        std::lock_guard<std::mutex> held(mutex);
        taken.insert(taken.end(), mine.begin(), mine.end());
    });
    BoundedThread leftProducer("2000 puts into left, of capacity 8", [&] {
        for (int v = 0; v < kValues; v += 2) left.enqueue(v);
    });
    BoundedThread rightProducer("2000 puts into right, of capacity 8", [&] {
        for (int v = 1; v < kValues; v += 2) right.enqueue(v);
    });
    leftProducer.join();
    rightProducer.join();
    left.close();
    right.close();
    consumers.join();
    std::sort(taken.begin(), taken.end());
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kValues));
    for (int v = 0; v < kValues; ++v) ASSERT_EQ(taken[static_cast<std::size_t>(v)], v);
}

TEST(BQueueAnyDeathTest, TheSameQueueTwiceEndsTheProgramWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BQueue<int> queue, other;
    EXPECT_DEATH((void)tryDequeueAny(queue, other, queue), "queues 1 and 3 are the same queue");
}

}  // namespace
