#include <queue/BQueue.h>

#include <platform/TestSeams.h>

#include <Eventually.h>
#include <OnAnotherThread.h>
#include <Tracked.h>
#include <WaitGate.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using testing_support::eventually;
using testing_support::FailingCopies;
using testing_support::holdsFor;
using testing_support::onAnotherThread;
using testing_support::RiskyMove;
using testing_support::Tracked;
using testing_support::WaitGate;

namespace {

TEST(BQueueTest, ValuesQueuedBeforeDequeueComeOutInOrderWithoutWaiting) {
    WaitGate gate;
    BQueue<int> queue;
    for (int value = 1; value <= 5; ++value) queue.enqueue(value);
    for (int value = 1; value <= 5; ++value) EXPECT_EQ(queue.dequeue(), value);
    EXPECT_EQ(gate.arrivals(), 0);
}

TEST(BQueueTest, DequeueOnAnEmptyQueueBlocksDespiteTheInitialSignal) {
    WaitGate gate;
    BQueue<std::string> queue;
    std::atomic<bool> returned{false};
    std::string taken;
    std::thread consumer([&] {
        taken = queue.dequeue();
        returned = true;
    });

    gate.awaitArrivals(1);
    EXPECT_TRUE(holdsFor([&] { return !returned; }));
    queue.enqueue("x");
    consumer.join();
    EXPECT_EQ(taken, "x");
    EXPECT_EQ(gate.arrivals(), 1) << "one dequeue waits at most once";
}

TEST(BQueueTest, EnqueueBetweenTheResetAndTheWaitIsNotMissed) {
    BQueue<std::string> queue;
    struct Late {
        BQueue<std::string>* queue;
        int waits = 0;
    } late{&queue};
    // Runs on this thread after dequeue has found the queue empty, reset the
    // event and let go of the lock, right before it waits.
    platform::seams::setBeforeEventWait(
        [](void* context) {
            auto* l = static_cast<Late*>(context);
            if (++l->waits == 1) l->queue->enqueue("late");
        },
        &late);
    const std::string taken = queue.dequeue();  // a lost wake-up hangs here
    platform::seams::setBeforeEventWait(nullptr, nullptr);
    EXPECT_EQ(taken, "late");
    EXPECT_EQ(late.waits, 1);
}

TEST(BQueueTest, ABurstWhileTheConsumerWaitsWakesItOnce) {
    WaitGate gate(false);
    BQueue<int> queue;
    std::vector<int> taken;
    std::thread consumer([&] {
        for (int i = 0; i < 5; ++i) taken.push_back(queue.dequeue());
    });

    gate.awaitArrivals(1);
    for (int value = 1; value <= 5; ++value) queue.enqueue(value);
    gate.open();
    consumer.join();
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(gate.arrivals(), 1);
}

TEST(BQueueTest, ValuesAreCopiedInAndOut) {
    BQueue<std::string> queue;
    std::string message = "first";
    queue.enqueue(message);
    message[0] = 'F';
    queue.enqueue(message);

    std::string taken = queue.dequeue();
    EXPECT_EQ(taken, "first");
    taken += " changed";
    EXPECT_EQ(queue.dequeue(), "First");
}

TEST(BQueueTest, DestroyingAQueueDestroysEachQueuedValueOnce) {
    const int before = Tracked::live;
    {
        BQueue<Tracked> queue;
        for (int value = 1; value <= 3; ++value) queue.enqueue(Tracked(value));
        EXPECT_EQ(queue.dequeue().value(), 1);
        EXPECT_EQ(Tracked::live, before + 2);
    }
    EXPECT_EQ(Tracked::live, before);
}

TEST(BQueueTest, FailedEventCreationThrowsAfterDeletingTheLock) {
    const auto sections = platform::seams::liveCriticalSections();
    platform::seams::failNext(platform::seams::Call::createEvent);
    try {
        BQueue<std::string> queue;
        FAIL() << "constructed without an event";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "CreateEvent failed in BQueue<T>::BQueue()");
        EXPECT_EQ(platform::seams::liveCriticalSections(), sections);
    }
}

TEST(BQueueTest, AThrowingCopyInEnqueueAddsNothingAndFreesTheLock) {
    const int before = Tracked::live;
    {
        BQueue<Tracked> queue;
        queue.enqueue(Tracked(1));
        {
            const Tracked two(2);
            FailingCopies failing;
            EXPECT_THROW(queue.enqueue(two), testing_support::CopyFailure);
        }
        onAnotherThread([&] { queue.enqueue(Tracked(3)); });
        EXPECT_EQ(queue.dequeue().value(), 1);
        EXPECT_EQ(queue.dequeue().value(), 3);
    }
    EXPECT_EQ(Tracked::live, before);
}

TEST(BQueueTest, AThrowingCopyInDequeueKeepsTheFrontValueAndFreesTheLock) {
    BQueue<RiskyMove> queue;  // copied out, since its move may throw
    queue.enqueue(RiskyMove(1));
    queue.enqueue(RiskyMove(2));
    {
        FailingCopies failing;
        EXPECT_THROW(queue.dequeue(), testing_support::CopyFailure);
    }
    EXPECT_EQ(onAnotherThread([&] { return queue.dequeue().value(); }), 1);
    EXPECT_EQ(queue.dequeue().value(), 2);
}

// Two consumers find the queue empty and both are about to wait when two
// values arrive: the event holds one signal for both values.
TEST(BQueueTest, NoConsumerStaysBlockedWhileAValueIsQueued) {
    BQueue<std::string> queue;
    std::vector<std::string> taken(2);
    std::atomic<int> returned{0};
    std::vector<std::thread> consumers;
    {
        WaitGate gate(false);
        for (auto& slot : taken)
            consumers.emplace_back([&] {
                slot = queue.dequeue();
                ++returned;
            });
        gate.awaitArrivals(2);
        queue.enqueue("a");
        queue.enqueue("b");
        gate.open();
        EXPECT_TRUE(eventually([&] { return returned == 2; }))
            << "a consumer stayed blocked beside a queued value";
        // Let a stuck consumer go, so that the test can end.
        while (returned < 2) {
            queue.enqueue("unstick");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (auto& consumer : consumers) consumer.join();
    }
    EXPECT_EQ(std::multiset<std::string>(taken.begin(), taken.end()),
              (std::multiset<std::string>{"a", "b"}));
}

// Two consumers wait and one value comes: one consumer takes it, and the
// other sleeps on. A wake-up passed on after the last value is taken would
// wake it to an empty queue, and it would wait a second time.
TEST(BQueueTest, OneValueForTwoWaitingConsumersWakesOnlyOne) {
    BQueue<int> queue;
    WaitGate gate;  // open: it only counts the waits
    std::atomic<int> returned{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 2; ++c)
        consumers.emplace_back([&] {
            try {
                queue.dequeue();
            } catch (const BQueueClosed&) {
            }
            ++returned;
        });
    gate.awaitArrivals(2);
    queue.enqueue(1);
    EXPECT_TRUE(eventually([&] { return returned >= 1; }));
    EXPECT_TRUE(holdsFor([&] { return gate.arrivals() == 2 && returned == 1; }))
        << "the second consumer woke to an empty queue";
    queue.close();
    for (auto& consumer : consumers) consumer.join();
    EXPECT_EQ(returned, 2);
}

// Two producers find a bounded queue full and both are about to wait when two
// takes make room: the event holds one signal for both.
TEST(BQueueTest, NoFullProducerStaysBlockedWhileThereIsRoom) {
    BQueue<int> queue(2);
    queue.enqueue(0);
    queue.enqueue(0);
    std::atomic<int> returned{0};
    std::vector<std::thread> producers;
    {
        WaitGate gate(false);
        for (int p = 1; p <= 2; ++p)
            producers.emplace_back([&, p] {
                queue.enqueue(p);
                ++returned;
            });
        gate.awaitArrivals(2);
        EXPECT_TRUE(queue.tryDequeue().has_value());
        EXPECT_TRUE(queue.tryDequeue().has_value());
        gate.open();
        EXPECT_TRUE(eventually([&] { return returned == 2; }))
            << "a producer stayed blocked beside free room";
        while (returned < 2) {  // let a stuck producer go, so that the test can end
            (void)queue.tryDequeue();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (auto& producer : producers) producer.join();
    }
    EXPECT_EQ(queue.size(), 2u);
}

// close releases every thread blocked in the queue, on either side.
struct Blocked {
    const char* side;
    int threads;
};

std::ostream& operator<<(std::ostream& out, const Blocked& blocked) {
    return out << blocked.threads << " blocked in " << blocked.side;
}

class BQueueCloseTest : public ::testing::TestWithParam<Blocked> {};

TEST_P(BQueueCloseTest, CloseReleasesEveryBlockedThread) {
    const bool consumers = std::string(GetParam().side) == "dequeue";
    BQueue<int> queue(1);
    if (!consumers) queue.enqueue(0);  // full: every enqueue blocks
    WaitGate gate;
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < GetParam().threads; ++t)
        threads.emplace_back([&] {
            try {
                if (consumers)
                    queue.dequeue();
                else
                    queue.enqueue(1);
            } catch (const BQueueClosed&) {
                ++released;
            }
        });
    gate.awaitArrivals(GetParam().threads);
    queue.close();
    EXPECT_TRUE(eventually([&] { return released == GetParam().threads; }))
        << released << " of " << GetParam().threads << " released";
    if (released < GetParam().threads) std::abort();  // the rest can never return
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(queue.size(), consumers ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Sides, BQueueCloseTest,
                         ::testing::Values(Blocked{"dequeue", 1}, Blocked{"dequeue", 3},
                                           Blocked{"enqueue", 1}, Blocked{"enqueue", 3}));

}  // namespace
