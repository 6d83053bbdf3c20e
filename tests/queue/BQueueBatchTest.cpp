// Batches and completion: takes and puts of many values within one critical
// section of the lock, and waiting until every value put has been processed.
#include <mpd/queue/BQueue.h>

#include <Bounded.h>
#include <Eventually.h>
#include <OnAnotherThread.h>
#include <Tracked.h>
#include <WaitGate.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace mpd;
using namespace std::chrono_literals;

using testing_support::BoundedThread;
using testing_support::BoundedThreads;
using testing_support::CopyFailure;
using testing_support::eventually;
using testing_support::holdsFor;
using testing_support::kStuck;
using testing_support::onAnotherThread;
using testing_support::WaitGate;
using testing_support::withinBound;

namespace {

// Empties the queue without blocking: the loop ends at the first tryDequeue that returns nothing,
// so it works on open and closed queues alike. Values come out in queue order, which lets callers
// compare the result with upTo().
std::vector<int> drain(BQueue<int>& queue) {
    std::vector<int> values;
    while (std::optional<int> value = queue.tryDequeue()) values.push_back(*value);
    return values;
}

// Makes `count` consecutive integers starting at `from`: upTo(3, 3) is 3, 4, 5. A count of 0 gives
// an empty vector, which is how the tests express that nothing was taken or nothing is left. A
// negative count would become a huge size in the cast.
std::vector<int> upTo(int count, int from = 1) {
    std::vector<int> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), from);
    return values;
}

// --- Batch takes ---------------------------------------------------------------

enum class Batch { blocking, tryOnly, timed };

const char* name(Batch batch) {
    switch (batch) {
    case Batch::blocking: return "dequeueSome";
    case Batch::tryOnly: return "tryDequeueSome";
    case Batch::timed: return "dequeueSomeFor";
    }
    return "?";
}

// Appends to `out` through the chosen form and returns the number that form reports, so the caller
// can check the count and the values separately. Only the timed form has a limit here: on an open,
// empty queue it gives up after 10 ms and returns 0.
std::size_t takeSome(Batch batch, BQueue<int>& queue, std::vector<int>& out, std::size_t most) {
    switch (batch) {
    case Batch::blocking: return queue.dequeueSome(std::back_inserter(out), most);
    case Batch::tryOnly: return queue.tryDequeueSome(std::back_inserter(out), most);
    case Batch::timed: return queue.dequeueSomeFor(std::back_inserter(out), most, 10ms);
    }
    return 0;
}

// The test fills the queue with 1 to `queued`, so `expected` alone fixes both results: 1 to
// `expected` are taken and the rest stay.
struct BatchCase {
    const char* name;
    int queued;
    bool closed;
    std::size_t most;
    std::size_t expected;  // values taken, the oldest ones, in order
};

const BatchCase kBatchCases[] = {
    {"most 0", 3, false, 0, 0},
    {"most 1", 3, false, 1, 1},
    {"fewer than queued", 5, false, 2, 2},
    {"more than queued", 3, false, 10, 3},
    {"closed with values", 3, true, 10, 3},
    {"closed with values, most 2", 3, true, 2, 2},
    {"closed and drained", 0, true, 10, 0},
    {"empty, most 0", 0, false, 0, 0},
    {"empty and open", 0, false, 4, 0},  // not for the blocking form
};

TEST(BQueueBatchTest, EachBatchTakeInEachCase) {
    const testing_support::ScopeBound bound("the batch takes, timed ones among them");
    for (const Batch batch : {Batch::blocking, Batch::tryOnly, Batch::timed})
        for (const BatchCase& c : kBatchCases) {
            // The blocking form would wait forever on an open, empty queue, as nobody puts here.
            // With `most` 0 it returns without waiting, so that case stays in for all three forms.
            if (batch == Batch::blocking && c.queued == 0 && !c.closed && c.most > 0) continue;
            SCOPED_TRACE(std::string(name(batch)) + ", " + c.name);
            BQueue<int> queue;
            for (int v = 1; v <= c.queued; ++v) queue.enqueue(v);
            // The close carries a reason that a throwing take could report. A batch take reports
            // the end as a count of 0 instead, which the closed and drained case checks.
            if (c.closed) queue.close(std::make_exception_ptr(std::runtime_error("reason")));
            std::vector<int> out;
            const std::size_t taken = takeSome(batch, queue, out, c.most);  // never throws
            EXPECT_EQ(taken, c.expected);
            EXPECT_EQ(out, upTo(static_cast<int>(c.expected)));
            // What was not taken must still be there, in order. For three values and a `most` of
            // 2, the take gets 1 and 2, and this expects upTo(1, 3), which is just 3.
            EXPECT_EQ(drain(queue),
                      upTo(c.queued - static_cast<int>(c.expected), static_cast<int>(c.expected) + 1));
        }
}

TEST(BQueueBatchTest, ABlockingBatchTakeWaitsForAFirstValueThenTakesWhatIsThere) {
    BQueue<int> queue;
    std::vector<int> out;
    std::size_t taken = 0;
    {
        // Declared before the consumer, so it is destroyed after it: the gate outlives the thread
        // whose arrival it counts.
        WaitGate gate;
        BoundedThread consumer("dequeueSome on an empty queue, then a range put",
                               [&] { taken = queue.dequeueSome(std::back_inserter(out), 10); });
        // Without this the put could come before the take, which would then find values at once
        // and never test the wait.
        gate.awaitArrivals(1);
        const std::vector<int> values = upTo(3);
        // The take asked for 10 but must return with the 3 that are there; it does not wait for
        // the batch to fill. The range enters an unbounded queue as one put, so the woken take
        // sees all three values.
        queue.enqueueRange(values.begin(), values.end());
        consumer.join();
    }
    EXPECT_EQ(taken, 3u);
    EXPECT_EQ(out, upTo(3));

    // The end of stream, for a blocked batch take, is 0.
    WaitGate gate;
    // `taken` still holds 3 from the first half, so the 0 checked at the end can only come from
    // this call.
    BoundedThread consumer("dequeueSome on an empty queue, then the close",
                           [&] { taken = queue.dequeueSome(std::back_inserter(out), 10); });
    gate.awaitArrivals(1);
    queue.close();
    consumer.join();
    EXPECT_EQ(taken, 0u);
}

// A unique_ptr cannot be copied, so this compiles only if values are moved from the queue into the
// output. Three of the four are taken, and the last of those holds 2.
TEST(BQueueBatchTest, MoveOnlyValuesTravelInBatches) {
    BQueue<std::unique_ptr<int>> queue;
    for (int v = 0; v < 4; ++v) queue.enqueue(std::make_unique<int>(v));
    std::vector<std::unique_ptr<int>> out;
    EXPECT_EQ(queue.dequeueSome(std::back_inserter(out), 3), 3u);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(*out[2], 2);
}

// Writes values until its countdown runs out, then throws.
struct ThrowingOutput {
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;

    // Both are pointers because output iterators are passed by value: every copy then shares one
    // countdown and one list, and the test can read them after the throw.
    std::vector<int>* written;
    int* writesLeft;

    // Returns the iterator itself, so that `*it = value` ends up in operator=(int), where the
    // writing and the throwing happen.
    ThrowingOutput& operator*() { return *this; }
    ThrowingOutput& operator++() { return *this; }
    ThrowingOutput operator++(int) { return *this; }
    ThrowingOutput& operator=(int value) {
        // The test comes before the decrement: starting from 2, the first two writes succeed and
        // the third throws before anything is added to `written`.
        if ((*writesLeft)-- == 0) throw std::runtime_error("output failed");
        written->push_back(value);
        return *this;
    }
};

TEST(BQueueBatchTest, AThrowingOutputKeepsTheValueItFailedOnAndThoseAfterIt) {
    BQueue<int> queue;
    for (int v = 1; v <= 5; ++v) queue.enqueue(v);
    std::vector<int> written;
    int writesLeft = 2;
    EXPECT_THROW((void)queue.dequeueSome(ThrowingOutput{&written, &writesLeft}, 5), std::runtime_error);
    EXPECT_EQ(written, upTo(2));
    // Writing 3 failed, so 3, 4 and 5 must remain. Draining from another thread matters: a lock
    // left held by the throwing take would block that thread, while a second lock by the holder
    // itself proves nothing.
    onAnotherThread([&] { EXPECT_EQ(drain(queue), upTo(3, 3)) << "the lock is free"; });
}

// --- Range puts ------------------------------------------------------------------

TEST(BQueueRangeTest, AnUnboundedQueueTakesARangeWithNoOtherPutBetweenItsValues) {
    constexpr int kProducers = 4, kEach = 2000;
    BQueue<int> queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            // Each producer has its own span of numbers: producer 1 puts 2000 to 3999. The spans
            // do not overlap, so a value tells who put it.
            const std::vector<int> values = upTo(kEach, p * kEach);
            queue.enqueueRange(values.begin(), values.end());
        });
    for (auto& producer : producers) producer.join();
    const std::vector<int> all = drain(queue);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kEach));
    // The producers may come in any order, so only the values within each block of 2000 are
    // compared, with the first of that block. If a block starts with 4000, the next value must be
    // 4001, and so on.
    for (std::size_t run = 0; run < all.size(); run += kEach)
        for (std::size_t i = 1; i < kEach; ++i)
            ASSERT_EQ(all[run + i], all[run] + static_cast<int>(i)) << "a range was split";
}

TEST(BQueueRangeTest, ABoundedQueueTakesARangeLargerThanItsCapacityPieceByPiece) {
    BQueue<int> queue(4);
    const std::vector<int> values = upTo(50);
    BoundedThread producer("a range of 50 into a queue of capacity 4",
                           [&] { queue.enqueueRange(values.begin(), values.end()); });
    std::vector<int> taken;
    // Each take blocks until there is at least one value and gets at most 3, so the producer has
    // to wait for room and go on many times. The loop stops once 50 values are in, and as only 50
    // are put, no take is left waiting for a 51st.
    withinBound("batch takes of the range", [&] {
        while (taken.size() < values.size()) {
            EXPECT_LE(queue.size(), 4u);
            (void)queue.dequeueSome(std::back_inserter(taken), 3);
        }
    });
    producer.join();
    EXPECT_EQ(taken, values);
}

TEST(BQueueRangeTest, EmptyRangesAndClosedQueues) {
    const std::vector<int> none, some = upTo(3);
    BQueue<int> full(1);
    full.enqueue(0);
    full.enqueueRange(none.begin(), none.end());  // returns at once, though full
    EXPECT_EQ(full.size(), 1u);

    BQueue<int> closed;
    closed.close();
    // The closed state counts even when there is nothing to put: an empty range returns quietly on
    // a full queue but throws on a closed one.
    EXPECT_THROW(closed.enqueueRange(none.begin(), none.end()), BQueueClosed);
    EXPECT_THROW(closed.enqueueRange(some.begin(), some.end()), BQueueClosed);
    EXPECT_EQ(closed.size(), 0u);
}

TEST(BQueueRangeTest, ACloseWhileARangeWaitsForRoomKeepsWhatWentIn) {
    BQueue<int> queue(2);
    const std::vector<int> values = upTo(5);
    // A plain bool is enough: the producer writes it, and the test reads it only after the join.
    bool threw = false;
    {
        WaitGate gate;
        BoundedThread producer("a range waiting for room, then the close", [&] {
            try {
                queue.enqueueRange(values.begin(), values.end());
            } catch (const BQueueClosed&) {
                threw = true;
            }
        });
        // By now 1 and 2 fill the queue and the producer waits for room for 3. The close must end
        // that wait with an exception and leave the first two values to be taken.
        gate.awaitArrivals(1);
        queue.close();
        producer.join();
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(drain(queue), upTo(2));
}

// Copies throw once its countdown runs out.
struct CopyBomb {
    // Shared by all objects of the type, and high at the start so that copies made while a test
    // sets up its values do not throw.
    static inline int copiesLeft = 1000;
    int value;
    explicit CopyBomb(int v) : value(v) {}
    // Declaring a copy constructor means there is no implicit move constructor, so moves fall back
    // to this one and use up the countdown too. From 2, two copies succeed and the third throws.
    CopyBomb(const CopyBomb& other) : value(other.value) {
        if (copiesLeft-- == 0) throw CopyFailure();
    }
    CopyBomb& operator=(const CopyBomb&) = default;
};

TEST(BQueueRangeTest, AValueWhoseCopyThrowsIsNotAddedAndThoseBeforeItStay) {
    BQueue<CopyBomb> queue;
    std::vector<CopyBomb> values;
    for (int v = 1; v <= 5; ++v) values.emplace_back(v);
    // Set only after the vector is filled, because its growth copies elements as well. It goes
    // back to 1000 before the takes, which copy values out again.
    CopyBomb::copiesLeft = 2;
    EXPECT_THROW(queue.enqueueRange(values.begin(), values.end()), CopyFailure);
    CopyBomb::copiesLeft = 1000;
    EXPECT_EQ(queue.size(), 2u);
    onAnotherThread([&] {
        std::vector<CopyBomb> out;
        EXPECT_EQ(queue.tryDequeueSome(std::back_inserter(out), 10), 2u);
        // at() throws if fewer than two values came out, where operator[] would read past the end.
        EXPECT_EQ(out.at(1).value, 2);
    });
}

// --- Wake-ups in lock step -----------------------------------------------------------

class BQueueBatchWakeTest : public ::testing::TestWithParam<int> {};

TEST_P(BQueueBatchWakeTest, ARangeWakesAConsumerForEveryValueItLeaves) {
    const int consumers = GetParam();
    BQueue<int> queue;
    std::atomic<int> returned{0};
    {
        WaitGate gate;
        BoundedThreads threads;
        for (int c = 0; c < consumers; ++c)
            threads.start("a take waiting for a range put", [&, c] {
                // Alternates the single and the batch take, so that both kinds wait on the same
                // queue. Either way each consumer takes exactly one value, so a range with as many
                // values as consumers must release them all.
                if (c % 2 == 0) {
                    (void)queue.dequeue();
                } else {
                    std::vector<int> out;
                    (void)queue.dequeueSome(std::back_inserter(out), 1);
                }
                ++returned;
            });
        // The range goes in only when all the consumers wait. One call then has to release every
        // one of them, since no later put would wake those it missed.
        gate.awaitArrivals(consumers);
        const std::vector<int> values = upTo(consumers);
        queue.enqueueRange(values.begin(), values.end());
        ASSERT_TRUE(eventually([&] { return returned == consumers; }, kStuck))
            << consumers - returned << " consumers stayed blocked beside values";
    }
    EXPECT_EQ(queue.size(), 0u);
}

// The same check from the other side: the queue starts full, every producer blocks, and one batch
// take empties it. With 5 producers, 5 values leave and 5 enter, so the size ends where it began.
TEST_P(BQueueBatchWakeTest, ABatchTakeWakesAProducerForEveryRoomItMakes) {
    const int producers = GetParam();
    BQueue<int> queue(static_cast<std::size_t>(producers));
    for (int v = 0; v < producers; ++v) queue.enqueue(v);
    std::atomic<int> returned{0};
    {
        WaitGate gate;
        BoundedThreads threads;
        for (int p = 0; p < producers; ++p)
            threads.start("enqueue() on a full queue, waiting for a batch take", [&, p] {
                queue.enqueue(100 + p);
                ++returned;
            });
        gate.awaitArrivals(producers);
        std::vector<int> out;
        EXPECT_EQ(queue.dequeueSome(std::back_inserter(out), static_cast<std::size_t>(producers)),
                  static_cast<std::size_t>(producers));
        ASSERT_TRUE(eventually([&] { return returned == producers; }, kStuck))
            << producers - returned << " producers stayed blocked beside room";
    }
    EXPECT_EQ(queue.size(), static_cast<std::size_t>(producers));
}

// One waiter uses the single take only, two give one of each kind, and five give three single and
// two batch takes.
INSTANTIATE_TEST_SUITE_P(Waiters, BQueueBatchWakeTest, ::testing::Values(1, 2, 5));

// --- Completion ----------------------------------------------------------------------

TEST(BQueueDoneTest, WaitDoneReturnsAtOnceWhenNothingIsUnfinished) {
    const testing_support::ScopeBound bound("waitDone with nothing unfinished");
    BQueue<int> queue;
    queue.waitDone();
    EXPECT_TRUE(queue.waitDoneFor(0s));
    queue.enqueue(1);
    EXPECT_EQ(queue.dequeue(), 1);
    // Taking a value does not finish it; only taskDone() lowers the count of unfinished values, so
    // the queue is empty here and the wait still fails.
    EXPECT_FALSE(queue.waitDoneFor(0s)) << "taken is not done";
    queue.taskDone();
    queue.waitDone();
}

TEST(BQueueDoneTest, WaitDoneWaitsForEveryConsumersTaskDone) {
    constexpr int kValues = 500;
    BQueue<int> queue;
    std::atomic<int> done{0};
    BoundedThreads consumers;
    for (int c = 0; c < 3; ++c)
        consumers.start("a values() loop marking each value done", [&] {
            for (int value : queue.values()) {
                (void)value;
                // Counted before taskDone(), so that when waitDone() returns every increment has
                // happened and `done` is exactly 500.
                ++done;
                queue.taskDone();
            }
        });
    for (int v = 0; v < kValues; ++v) queue.enqueue(v);
    // Called after all the puts. Earlier, it could find nothing unfinished for a moment and return
    // before the remaining values were put.
    withinBound("waitDone() for 500 values", [&] { queue.waitDone(); });
    EXPECT_EQ(done, kValues);
    // Ends the values() loops, which would otherwise wait for more values and keep the join from
    // returning.
    queue.close();
    consumers.join();
}

TEST(BQueueDoneTest, APutWhileWaitingExtendsTheWaitAndACloseDoesNotEndIt) {
    BQueue<int> queue;
    queue.enqueue(1);
    std::atomic<bool> returned{false};
    WaitGate gate;
    BoundedThread waiter("waitDone() for two values", [&] {
        queue.waitDone();
        returned = true;
    });
    gate.awaitArrivals(1);
    // Put while the first value is still unfinished, so the count goes from 1 to 2, then to 1 and
    // 0 with the two taskDone() calls. The waiter may return only at 0, although the queue is
    // already closed.
    queue.enqueue(2);
    queue.close();
    EXPECT_EQ(queue.dequeue(), 1);
    queue.taskDone();
    EXPECT_TRUE(holdsFor([&] { return !returned; })) << "the second value is not done";
    EXPECT_EQ(queue.dequeue(), 2);
    queue.taskDone();
    ASSERT_TRUE(eventually([&] { return returned.load(); }, kStuck));
    waiter.join();
}

TEST(BQueueDoneTest, SeveralWaitersAllReturn) {
    BQueue<int> queue;
    queue.enqueue(1);
    std::atomic<int> returned{0};
    {
        WaitGate gate;
        BoundedThreads waiters;
        for (int w = 0; w < 3; ++w)
            waiters.start("waitDoneFor an hour, beside two more", [&] {
                // A wait that runs out returns false and is not counted, so only waiters released
                // by completion add to `returned`. The single taskDone() has to wake all three.
                if (queue.waitDoneFor(1h)) ++returned;
            });
        gate.awaitArrivals(3);
        (void)queue.dequeue();
        queue.taskDone();
        ASSERT_TRUE(eventually([&] { return returned == 3; }, kStuck));
    }
}

TEST(BQueueDoneTest, TooManyTaskDonesThrowAndChangeNothing) {
    const testing_support::ScopeBound bound("taskDone calls and waitDoneFor 0");
    BQueue<int> queue;
    try {
        queue.taskDone();
        FAIL() << "no logic_error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "BQueue::taskDone called more times than values were put");
    }
    queue.enqueue(1);
    queue.enqueue(2);
    queue.taskDone();
    queue.taskDone();
    EXPECT_THROW(queue.taskDone(), std::logic_error);
    // Shows that the failed call did not take the count below zero. Had it gone to -1, this put
    // would bring it to 0 and the wait below would succeed; with the count at 1 it must fail.
    queue.enqueue(3);
    EXPECT_FALSE(queue.waitDoneFor(0s)) << "the failed call left the count as it was";
    queue.taskDone();
    EXPECT_TRUE(queue.waitDoneFor(0s));
    EXPECT_EQ(queue.size(), 3u) << "completion counts values, not takes";
}

TEST(BQueueDoneTest, RangesCountEachValue) {
    const testing_support::ScopeBound bound("waitDoneFor 10 ms");
    BQueue<int> queue;
    const std::vector<int> values = upTo(4);
    queue.enqueueRange(values.begin(), values.end());
    // Three of the four values are marked done, which leaves one unfinished. A range counted as a
    // single put would have made the second of these calls throw.
    for (int i = 0; i < 3; ++i) queue.taskDone();
    EXPECT_FALSE(queue.waitDoneFor(10ms));
    queue.taskDone();
    EXPECT_TRUE(queue.waitDoneFor(0s));
}

}  // namespace
