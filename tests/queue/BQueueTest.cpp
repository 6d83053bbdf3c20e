#include <mpd/queue/BQueue.h>

#include <mpd/platform/TestSeams.h>

#include <Bounded.h>
#include <CpuTime.h>
#include <Eventually.h>
#include <OnAnotherThread.h>
#include <Tracked.h>
#include <WaitGate.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace mpd;

using testing_support::BoundedThread;
using testing_support::BoundedThreads;
using testing_support::eventually;
using testing_support::FailingCopies;
using testing_support::FailingMoves;
using testing_support::holdsFor;
using testing_support::kStuck;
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
    BoundedThread consumer("dequeue() on an empty queue, then a put", [&] {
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
    // Runs on the consumer's thread after dequeue has found the queue empty,
    // reset the event and let go of the lock, right before it waits.
    platform::seams::setBeforeEventWait(
        [](void* context) {
            auto* l = static_cast<Late*>(context);
            if (++l->waits == 1) l->queue->enqueue("late");
        },
        &late);
    std::string taken;
    // A lost wake-up leaves it blocked: the bounded join ends the test.
    BoundedThread("dequeue() with a put just before its wait", [&] { taken = queue.dequeue(); }).join();
    platform::seams::setBeforeEventWait(nullptr, nullptr);
    EXPECT_EQ(taken, "late");
    EXPECT_EQ(late.waits, 1);
}

TEST(BQueueTest, ABurstWhileTheConsumerWaitsWakesItOnce) {
    WaitGate gate(false);
    BQueue<int> queue;
    std::vector<int> taken;
    BoundedThread consumer("five dequeue() calls for a burst of five puts", [&] {
        for (int i = 0; i < 5; ++i) taken.push_back(queue.dequeue());
    });

    gate.awaitArrivals(1);
    for (int value = 1; value <= 5; ++value) queue.enqueue(value);
    gate.open();
    consumer.join();
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(gate.arrivals(), 1);
}

// A waiting take spins for some microseconds at most, then sleeps in the
// kernel: a second of waiting costs it next to no processor time. The bound
// is a hundred times what it should use, for slow and instrumented builds.
TEST(BQueueTest, AConsumerBlockedForASecondUsesAlmostNoProcessorTime) {
    WaitGate gate(false);
    BQueue<int> queue;
    std::chrono::microseconds used{};
    BoundedThread consumer("dequeue() on a queue empty for a second", [&] {
        const std::chrono::microseconds before = testing_support::threadCpuTime();
        (void)queue.dequeue();
        used = testing_support::threadCpuTime() - before;
    });
    gate.awaitArrivals(1);  // asleep, or about to be
    gate.open();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    queue.enqueue(1);
    consumer.join();
    RecordProperty("cpuMicroseconds", std::to_string(used.count()));
    EXPECT_LT(used, std::chrono::milliseconds(50)) << "a blocked consumer should sleep, not spin";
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
        EXPECT_THROW((void)queue.dequeue(), testing_support::CopyFailure);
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
    {
        WaitGate gate(false);
        BoundedThreads consumers;
        for (auto& slot : taken)
            consumers.start("dequeue() beside another consumer", [&] {
                slot = queue.dequeue();
                ++returned;
            });
        gate.awaitArrivals(2);
        queue.enqueue("a");
        queue.enqueue("b");
        gate.open();
        EXPECT_TRUE(eventually([&] { return returned == 2; }, kStuck))
            << "a consumer stayed blocked beside a queued value";
        // Let a stuck consumer go, so that the test can end; one that no put
        // frees ends it at the join.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (returned < 2 && std::chrono::steady_clock::now() < giveUp) {
            queue.enqueue("unstick");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        consumers.join();
    }
    EXPECT_EQ(std::multiset<std::string>(taken.begin(), taken.end()), (std::multiset<std::string>{"a", "b"}));
}

// --- Values of every size and alignment ----------------------------------------

// The queue packs values with the word that publishes them on one cache
// line, as many as fit, or one to a line (or more) for large ones. Each
// type's i-th value, and a way to tell them apart.
struct alignas(128) OverAligned {
    int id;
    bool operator==(const OverAligned& other) const { return id == other.id; }
};

// Numbered<T>::of(i) is a type's i-th value; name() names the type in the
// test's name.
template <class T>
struct Numbered;
template <>
struct Numbered<char> {
    static std::string name() { return "char"; }
    static char of(int i) { return static_cast<char>(i % 128); }
};
template <>
struct Numbered<double> {
    static std::string name() { return "double"; }
    static double of(int i) { return i + 0.5; }
};
template <>
struct Numbered<std::string> {
    static std::string name() { return "string"; }
    static std::string of(int i) { return "a value long enough to allocate, " + std::to_string(i); }
};
template <>
struct Numbered<OverAligned> {
    static std::string name() { return "overAligned"; }
    static OverAligned of(int i) { return {i}; }
};
template <std::size_t N>
struct Numbered<std::array<unsigned char, N>> {
    static std::string name() { return "bytes" + std::to_string(N); }
    static std::array<unsigned char, N> of(int i) {
        std::array<unsigned char, N> bytes{};
        for (std::size_t b = 0; b < N; ++b) bytes[b] = static_cast<unsigned char>(i >> (8 * (b % 3)));
        return bytes;
    }
};
template <class T>
T valueNumber(int i) {
    return Numbered<T>::of(i);
}

template <class T>
class BQueueValueTypeTest : public ::testing::Test {};
using ValueTypes = ::testing::Types<char, std::array<unsigned char, 3>, double, std::array<unsigned char, 60>,
                                    std::array<unsigned char, 61>, OverAligned, std::string>;
struct ValueTypeNames {
    template <class T>
    static std::string GetName(int) {
        return Numbered<T>::name();
    }
};
TYPED_TEST_SUITE(BQueueValueTypeTest, ValueTypes, ValueTypeNames);

// Many blocks' worth of values, put singly and in ranges and taken singly and
// in batches, first all queued at once and then one in, one out, through the
// same queue: each comes out whole and in order.
TYPED_TEST(BQueueValueTypeTest, ValuesComeOutWholeAndInOrderAcrossGroupsAndBlocks) {
    using T = TypeParam;
    constexpr int kValues = 10000;  // more than two blocks of the smallest values
    BQueue<T> queue;
    for (int put = 0; put < kValues;) {
        if (put % 3 == 0) {
            std::vector<T> range;
            for (int i = 0; i < 7 && put < kValues; ++i) range.push_back(valueNumber<T>(put++));
            queue.enqueueRange(range.begin(), range.end());
        } else {
            queue.enqueue(valueNumber<T>(put++));
        }
    }
    EXPECT_EQ(queue.size(), static_cast<std::size_t>(kValues));
    // Takes that never wait, so that a queue that loses values fails here
    // rather than blocks.
    std::vector<T> out;
    for (int taken = 0; taken < kValues;) {
        out.clear();
        if (taken % 2 == 0) {
            if (std::optional<T> value = queue.tryDequeue()) out.push_back(std::move(*value));
        } else {
            (void)queue.tryDequeueSome(std::back_inserter(out), 13);
        }
        ASSERT_FALSE(out.empty()) << "no value " << taken << " of " << kValues;
        for (const T& value : out) {
            ASSERT_TRUE(value == valueNumber<T>(taken)) << "value " << taken;
            ++taken;
        }
    }
    ASSERT_FALSE(queue.tryDequeue().has_value()) << "a value after the last";
    for (int i = kValues; i < 2 * kValues; ++i) {
        queue.enqueue(valueNumber<T>(i));
        const std::optional<T> value = queue.tryDequeue();
        ASSERT_TRUE(value.has_value() && *value == valueNumber<T>(i)) << "value " << i;
        ASSERT_FALSE(queue.tryDequeue().has_value()) << "a value after value " << i;
    }
    EXPECT_EQ(queue.size(), 0u);
}

// Consumers that spin for a value watch the slot it will go in, without a
// lock, while others may take it and move on past its block; more spinning
// consumers than processors, so that some are preempted mid-spin while a
// batch consumer drains several blocks at a time. A block freed under a
// spinner is read after its release, which AddressSanitizer reports.
TEST(BQueueTest, ConsumersSpinningWhileOthersDrainWholeBlocksReadOnlyLiveBlocks) {
    constexpr int kRounds = 2000;
    constexpr int kBurst = 3000;  // values a round: a few blocks
    const int spinners = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
    BQueue<int> queue;
    std::atomic<long long> sum{0};
    {
        BoundedThreads consumers;
        for (int c = 0; c < spinners; ++c)
            consumers.start("dequeue() among spinning consumers", [&] {
                long long mine = 0;
                try {
                    for (;;) mine += queue.dequeue();
                } catch (const BQueueClosed&) {
                }
                sum += mine;
            });
        consumers.start("dequeueSome() draining blocks", [&] {
            std::vector<int> out;
            long long mine = 0;
            while (queue.dequeueSome(std::back_inserter(out), kBurst) > 0) {
                for (int v : out) mine += v;
                out.clear();
            }
            sum += mine;
        });
        std::vector<int> burst(kBurst, 1);
        for (int round = 0; round < kRounds; ++round) {
            queue.enqueueRange(burst.begin(), burst.end());
            // Lets the consumers drain the queue and start spinning again.
            while (queue.size() != 0) std::this_thread::yield();
        }
        queue.close();
    }
    EXPECT_EQ(sum, static_cast<long long>(kRounds) * kBurst);
}

}  // namespace

// A consumer that chases producers of strings, freeing each as they
// allocate the next, asks them for the way while it takes its bursts: it
// still takes every value once and each producer's in order; a consumer that
// also puts into its own queue goes on; and one that stops taking now and
// then, as a consumer with work of its own does, holds nobody up for good.
class BQueueGivingWayTest : public ::testing::TestWithParam<int> {};

TEST_P(BQueueGivingWayTest, EveryValueOnceAndInOrderWhileTheConsumerAsksForTheWay) {
    const int producers = GetParam();
    constexpr int kValues = 40000;      // a producer's
    constexpr int kOwnEvery = 1000;     // the consumer puts one of its own
    constexpr int kPauseEvery = 10000;  // and stops taking for a moment
    BQueue<std::string> queue;
    const std::string padding(24, '.');  // too long to be kept in place
    std::vector<int> next(static_cast<std::size_t>(producers), 0);
    int own = 0, ownPut = 0, taken = 0;
    bool inOrder = true;
    BoundedThread consumer("dequeue() of strings, putting some of its own", [&] {
        while (taken < producers * kValues || own < ownPut) {
            const std::string value = queue.dequeue();
            if (value[0] == 'c') {
                ++own;
                continue;
            }
            const int producer = value[0] - '0';
            const int number = std::stoi(value.substr(2));
            inOrder = inOrder && number == next[static_cast<std::size_t>(producer)];
            next[static_cast<std::size_t>(producer)] = number + 1;
            if (++taken % kOwnEvery == 0) {
                queue.enqueue("c " + padding);
                ++ownPut;
            }
            if (taken % kPauseEvery == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    {
        BoundedThreads putting;
        for (int p = 0; p < producers; ++p)
            putting.start("enqueue(), emplace() and enqueueRange() of strings", [&queue, &padding, p] {
                const std::string name = std::to_string(p) + " ";
                for (int i = 0; i < kValues;) {
                    if (i % 3 == 0) {
                        queue.enqueue(name + std::to_string(i++) + padding);
                    } else if (i % 3 == 1) {
                        queue.emplace(name + std::to_string(i++) + padding);
                    } else {
                        const std::string two[] = {name + std::to_string(i) + padding,
                                                   name + std::to_string(i + 1) + padding};
                        queue.enqueueRange(std::begin(two), std::end(two));
                        i += 2;
                    }
                }
            });
    }
    consumer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(taken, producers * kValues);
    EXPECT_EQ(own, ownPut);
    EXPECT_EQ(queue.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Producers, BQueueGivingWayTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Producers";
                         });

// Two consumers wait and one value comes: one consumer takes it, and the
// other sleeps on. A wake-up passed on after the last value is taken would
// wake it to an empty queue, and it would wait a second time.
TEST(BQueueTest, OneValueForTwoWaitingConsumersWakesOnlyOne) {
    BQueue<int> queue;
    WaitGate gate;  // open: it only counts the waits
    std::atomic<int> returned{0};
    BoundedThreads consumers;
    for (int c = 0; c < 2; ++c)
        consumers.start("dequeue(), released by a value or the close", [&] {
            try {
                (void)queue.dequeue();
            } catch (const BQueueClosed&) {
            }
            ++returned;
        });
    gate.awaitArrivals(2);
    queue.enqueue(1);
    EXPECT_TRUE(eventually([&] { return returned >= 1; }, kStuck));
    EXPECT_TRUE(holdsFor([&] { return gate.arrivals() == 2 && returned == 1; }))
        << "the second consumer woke to an empty queue";
    queue.close();
    consumers.join();
    EXPECT_EQ(returned, 2);
}

// --- Each operation in each state ------------------------------------------

namespace operations {

// What one operation did, in a form that a table can hold.
enum class Outcome { took1, none, closed, added, refused, blocks };

const char* name(Outcome outcome) {
    switch (outcome) {
    case Outcome::took1: return "took the front value";
    case Outcome::none: return "no value";
    case Outcome::closed: return "BQueueClosed";
    case Outcome::added: return "added";
    case Outcome::refused: return "refused";
    case Outcome::blocks: return "blocks";
    }
    return "?";
}

using namespace std::chrono_literals;
using Queue = BQueue<int>;

// Every state holds at most two values in a queue of capacity two; the front
// value, where there is one, is 1.
struct State {
    const char* name;
    int values;
    bool closed;
};
// clang-format off: a table, laid out by hand
constexpr State kStates[] = {
    {"empty", 0, false},
    {"holding a value", 1, false},
    {"full", 2, false},
    {"closed with values", 1, true},
    {"closed and empty", 0, true},
};
// clang-format on

Outcome took(const std::optional<int>& value) {
    if (!value) return Outcome::none;
    return *value == 1 ? Outcome::took1 : Outcome::blocks;  // blocks: never expected
}
Outcome added(bool accepted) { return accepted ? Outcome::added : Outcome::refused; }

struct Operation {
    const char* name;
    Outcome (*run)(Queue&);
    Outcome expected[5];  // in the order of kStates
};

using O = Outcome;
// clang-format off: a table, laid out by hand
const Operation kOperations[] = {
    {"dequeue", [](Queue& q) { return took(q.dequeue()); }, {O::blocks, O::took1, O::took1, O::took1, O::closed}},
    {"tryDequeue",
     [](Queue& q) { return took(q.tryDequeue()); },
     {O::none, O::took1, O::took1, O::took1, O::none}},
    {"dequeueFor 20 ms",
     [](Queue& q) { return took(q.dequeueFor(20ms)); },
     {O::none, O::took1, O::took1, O::took1, O::none}},
    {"dequeueFor 0",
     [](Queue& q) { return took(q.dequeueFor(0s)); },
     {O::none, O::took1, O::took1, O::took1, O::none}},
    {"dequeueFor -1 s",
     [](Queue& q) { return took(q.dequeueFor(-1s)); },
     {O::none, O::took1, O::took1, O::took1, O::none}},
    {"enqueue",
     [](Queue& q) {
         q.enqueue(9);
         return O::added;
     },
     {O::added, O::added, O::blocks, O::closed, O::closed}},
    {"emplace",
     [](Queue& q) {
         q.emplace(9);
         return O::added;
     },
     {O::added, O::added, O::blocks, O::closed, O::closed}},
    {"tryEnqueue",
     [](Queue& q) { return added(q.tryEnqueue(9)); },
     {O::added, O::added, O::refused, O::closed, O::closed}},
    {"enqueueFor 20 ms",
     [](Queue& q) { return added(q.enqueueFor(9, 20ms)); },
     {O::added, O::added, O::refused, O::closed, O::closed}},
    {"enqueueFor 0",
     [](Queue& q) { return added(q.enqueueFor(9, 0ms)); },
     {O::added, O::added, O::refused, O::closed, O::closed}},
};
// clang-format on

TEST(BQueueOperationsTest, EachOperationInEachState) {
    const testing_support::ScopeBound bound("the calls of the table, timed ones among them");
    for (const Operation& operation : kOperations)
        for (std::size_t s = 0; s < std::size(kStates); ++s) {
            const State& state = kStates[s];
            const Outcome expected = operation.expected[s];
            if (expected == O::blocks) continue;  // the blocking tests below
            SCOPED_TRACE(std::string(operation.name) + " on a queue " + state.name);
            Queue queue(2);
            for (int v = 1; v <= state.values; ++v) queue.enqueue(v);
            if (state.closed) queue.close();

            Outcome outcome;
            try {
                outcome = operation.run(queue);
            } catch (const BQueueClosed& closed) {
                EXPECT_STREQ(closed.what(), "BQueue is closed");
                outcome = O::closed;
            }
            EXPECT_STREQ(name(outcome), name(expected));
            const int change = outcome == O::took1 ? -1 : outcome == O::added ? 1 : 0;
            EXPECT_EQ(queue.size(), static_cast<std::size_t>(state.values + change));
            EXPECT_EQ(queue.isClosed(), state.closed);
            // Whatever happened, the lock is free and what is left is in order.
            onAnotherThread([&] {
                if (outcome != O::took1 && state.values > 0) {
                    EXPECT_EQ(queue.tryDequeue(), 1);
                }
            });
        }
}

TEST(BQueueOperationsTest, CapacityAndSize) {
    BQueue<int> unbounded;
    EXPECT_EQ(unbounded.capacity(), std::numeric_limits<std::size_t>::max());
    BQueue<int> bounded(3);
    EXPECT_EQ(bounded.capacity(), 3u);
    for (int v = 0; v < 3; ++v) bounded.enqueue(v);
    EXPECT_EQ(bounded.size(), 3u);
    EXPECT_FALSE(bounded.tryEnqueue(3));
    (void)bounded.dequeue();
    EXPECT_EQ(bounded.size(), 2u);
}

TEST(BQueueOperationsTest, ValuesQueuedBeforeCloseAreTakenInOrderAndCloseIsFinal) {
    BQueue<int> queue;
    for (int v = 1; v <= 3; ++v) queue.enqueue(v);
    queue.close();
    queue.close();  // changes nothing
    EXPECT_TRUE(queue.isClosed());
    EXPECT_EQ(queue.dequeue(), 1);
    EXPECT_EQ(queue.tryDequeue(), 2);
    EXPECT_EQ(queue.dequeueFor(1h), 3);
    EXPECT_THROW((void)queue.dequeue(), BQueueClosed);
    EXPECT_EQ(queue.dequeueFor(1h), std::nullopt) << "no later call blocks";
    EXPECT_THROW(queue.enqueue(4), BQueueClosed);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BQueueOperationsTest, ConstructionFailures) {
    const auto sections = platform::seams::liveCriticalSections();
    try {
        BQueue<int> queue(0);
        FAIL() << "constructed with capacity 0";
    } catch (const std::invalid_argument& failure) {
        EXPECT_STREQ(failure.what(), "BQueue capacity must be at least 1");
    }
    // A bounded queue makes a second event, for full producers; when that one
    // fails, the first is closed and the lock deleted before the throw.
    platform::seams::failNext(platform::seams::Call::createEvent, 1);
    try {
        BQueue<int> queue(4);
        FAIL() << "constructed without its second event";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "CreateEvent failed in BQueue<T>::BQueue()");
    }
    EXPECT_EQ(platform::seams::liveCriticalSections(), sections);
}

// --- Time limits -------------------------------------------------------------

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = 100ms;
// Far more than a timed call overruns its limit by even on a loaded machine
// under Wine (1.2 s has been seen there), and far less than a limit taken
// in the wrong unit, or not at all, would give.
constexpr auto kWellUnderALimitGoneWrong = kLimit + 2900ms;

TEST(BQueueTimeLimitTest, TimedTakeAndPutWaitTheirLimitAndNoMore) {
    const testing_support::ScopeBound bound("a timed take and a timed put of 100 ms");
    BQueue<std::unique_ptr<int>> queue(1);
    auto start = Clock::now();
    EXPECT_EQ(queue.dequeueFor(kLimit), std::nullopt);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, kLimit);
    EXPECT_LT(waited, kWellUnderALimitGoneWrong);

    queue.enqueue(std::make_unique<int>(1));
    auto refused = std::make_unique<int>(2);
    start = Clock::now();
    EXPECT_FALSE(queue.enqueueFor(std::move(refused), kLimit));
    waited = Clock::now() - start;
    EXPECT_GE(waited, kLimit);
    EXPECT_LT(waited, kWellUnderALimitGoneWrong);
    ASSERT_NE(refused, nullptr) << "a refused put leaves its argument alone";
    EXPECT_EQ(*refused, 2);
}

// A wake-up that finds nothing (here a stale signal, whose value another
// take got first) must not restart the limit: the wait after it is only for
// what is left.
TEST(BQueueTimeLimitTest, AWakeUpThatFindsNothingDoesNotLengthenTheLimit) {
    const testing_support::ScopeBound bound("a timed take of 2 s");
    static constexpr auto kLong = 2000ms;
    static constexpr auto kLostInTheFirstWake = 1500ms;
    BQueue<int> queue;
    struct Context {
        BQueue<int>* queue;
        int waits = 0;
        Clock::time_point secondWaitBegan{};
    } context{&queue};
    platform::seams::setBeforeEventWait(
        [](void* raw) {
            auto* c = static_cast<Context*>(raw);
            if (++c->waits > 1) {
                c->secondWaitBegan = Clock::now();
                return;
            }
            c->queue->enqueue(1);          // signals the event...
            (void)c->queue->tryDequeue();  // ...and takes the value the signal was for
            std::this_thread::sleep_for(kLostInTheFirstWake);
        },
        &context);
    const auto start = Clock::now();
    const auto taken = queue.dequeueFor(kLong);
    const auto end = Clock::now();
    platform::seams::setBeforeEventWait(nullptr, nullptr);
    EXPECT_EQ(taken, std::nullopt);
    EXPECT_GE(end - start, kLong);
    // Woke once to nothing, then waited for the rest; on a machine so busy
    // that the first wake came after the limit, there is no rest to wait for.
    EXPECT_GE(context.waits, 1);
    EXPECT_LE(context.waits, 2);
    if (context.waits == 2) {
        // Only the second wait is timed, so that a sleep overslept on a busy
        // machine cannot count against the queue: its limit is what is left,
        // at most kLong - kLostInTheFirstWake, where a limit begun again
        // would be the whole kLong.
        EXPECT_LT(end - context.secondWaitBegan, kLong - 500ms) << "the limit began again";
    }
}

TEST(BQueueTimeLimitTest, LimitsOfAnyRepresentationAndLength) {
    const testing_support::ScopeBound bound("timed takes of 10 ms and of 1 us");
    BQueue<int> queue;
    EXPECT_EQ(queue.dequeueFor(std::chrono::duration<double>(0.01)), std::nullopt);
    EXPECT_EQ(queue.dequeueFor(std::chrono::microseconds(1)), std::nullopt);
    std::thread producer([&] {
        std::this_thread::sleep_for(kLimit);
        queue.enqueue(7);
    });
    // A put that did not wake it would leave it waiting for ever: bounded.
    EXPECT_EQ(testing_support::withinBound("dequeueFor(hours::max()) for a later put",
                                           [&] { return queue.dequeueFor(std::chrono::hours::max()); }),
              7)
        << "no overflow";
    producer.join();
}

// --- Threads blocked when the releasing call comes ---------------------------

// Each case runs with one thread blocked and with several, all held just
// before their waits while the releasing calls come, so that a single
// pending signal has to reach every one of them.
class BQueueReleaseTest : public ::testing::TestWithParam<int> {
protected:
    // Starts the threads, holds them all at their waits, runs release, then
    // lets them go and expects every one of them to come back.
    template <class Blocked, class Release>
    void releaseAll(Blocked blocked, Release release) {
        const int count = GetParam();
        std::atomic<int> returned{0};
        {
            WaitGate gate(false);
            BoundedThreads threads;
            for (int i = 0; i < count; ++i)
                threads.start("a blocked call", [&, i] {
                    blocked(i);
                    ++returned;
                });
            gate.awaitArrivals(count);
            EXPECT_EQ(returned, 0);
            release();
            gate.open();
            // Nothing in the queue's interface can free a thread that a
            // faulty release left blocked, so end here rather than hang.
            if (!eventually([&] { return returned == count; }, kStuck))
                testing_support::endStuck(std::to_string(count - returned.load()) + " of " +
                                          std::to_string(count) + " threads stayed blocked: they did not return");
            threads.join();
        }
    }
};

TEST_P(BQueueReleaseTest, CloseReleasesBlockedConsumers) {
    BQueue<int> queue;
    std::atomic<int> endedByClose{0};
    releaseAll(
        [&](int i) {
            if (i % 2 == 0) {
                try {
                    (void)queue.dequeue();
                } catch (const BQueueClosed&) {
                    ++endedByClose;
                }
            } else if (queue.dequeueFor(std::chrono::hours(1)) == std::nullopt) {
                ++endedByClose;
            }
        },
        [&] { queue.close(); });
    EXPECT_EQ(endedByClose, GetParam());
}

// The value and the close leave one pending signal between them: the
// consumer that takes the last value of a closed queue passes it on.
TEST_P(BQueueReleaseTest, ALastValueAndACloseReleaseEveryConsumer) {
    BQueue<int> queue;
    std::atomic<int> took{0};
    std::atomic<int> endedByClose{0};
    releaseAll(
        [&](int) {
            try {
                if (queue.dequeue() == 7) ++took;
            } catch (const BQueueClosed&) {
                ++endedByClose;
            }
        },
        [&] {
            queue.enqueue(7);
            queue.close();
        });
    EXPECT_EQ(took, 1);
    EXPECT_EQ(endedByClose, GetParam() - 1);
}

TEST_P(BQueueReleaseTest, CloseReleasesBlockedProducersWithoutAddingTheirValues) {
    BQueue<Tracked> queue(1);
    queue.enqueue(Tracked(-1));
    const int before = Tracked::live;
    std::atomic<int> refused{0};
    releaseAll(
        [&](int i) {
            try {
                if (i % 2 == 0) {
                    queue.emplace(i);
                } else if (!queue.enqueueFor(Tracked(i), std::chrono::hours(1))) {
                    ADD_FAILURE() << "timed out instead";
                }
            } catch (const BQueueClosed&) {
                ++refused;
            }
        },
        [&] { queue.close(); });
    EXPECT_EQ(refused, GetParam());
    EXPECT_EQ(Tracked::live, before) << "a refused value was kept or destroyed twice";
    EXPECT_EQ(queue.dequeue().value(), -1);
}

TEST_P(BQueueReleaseTest, EveryBlockedConsumerGetsAValue) {
    BQueue<int> queue;
    std::vector<std::optional<int>> taken(GetParam());
    releaseAll([&](int i) { taken[i] = i % 2 == 0 ? queue.dequeue() : queue.dequeueFor(std::chrono::hours(1)); },
               [&] {
                   for (int v = 0; v < GetParam(); ++v) queue.enqueue(v);
               });
    std::multiset<int> values;
    for (const auto& value : taken) {
        ASSERT_TRUE(value.has_value());
        values.insert(*value);
    }
    EXPECT_EQ(values.size(), static_cast<std::size_t>(GetParam()));
    EXPECT_EQ(*values.begin(), 0);
    EXPECT_EQ(*values.rbegin(), GetParam() - 1);
}

TEST_P(BQueueReleaseTest, EveryBlockedProducerGetsInAsRoomIsMade) {
    const int count = GetParam();
    BQueue<int> queue(static_cast<std::size_t>(count));
    for (int v = 0; v < count; ++v) queue.enqueue(-1);
    releaseAll(
        [&](int i) {
            if (i % 2 == 0)
                queue.enqueue(i);
            else
                EXPECT_TRUE(queue.enqueueFor(i, std::chrono::hours(1)));
        },
        [&] {
            for (int v = 0; v < count; ++v) EXPECT_EQ(queue.tryDequeue(), -1);
        });
    EXPECT_EQ(queue.size(), static_cast<std::size_t>(count));
}

INSTANTIATE_TEST_SUITE_P(BlockedThreads, BQueueReleaseTest, ::testing::Values(1, 2, 5),
                         [](const auto& info) { return std::to_string(info.param) + "_blocked"; });

// One take makes room for one value, and its signal releases one of two
// full producers; when that one's value throws as it is copied in, the room
// must go on to the other.
TEST(BQueueBoundTest, AProducerReleasedForRoomWhoseValueThrowsPassesTheRoomOn) {
    struct Picky {  // a negative value refuses to be copied
        explicit Picky(int v) : value(v) {}
        Picky(const Picky& other) : value(other.value) {
            if (value < 0) throw std::runtime_error("no copy");
        }
        int value;
    };
    WaitGate gate;
    BQueue<Picky> queue(1);
    queue.enqueue(Picky(0));
    const Picky refused(-1);
    BoundedThread first("a put whose copy throws, released first",
                        [&] { EXPECT_THROW(queue.enqueue(refused), std::runtime_error); });
    gate.awaitArrivals(1);
    BoundedThread second("a put waiting behind it", [&] { queue.enqueue(Picky(2)); });
    gate.awaitArrivals(2);
    // Time to fall asleep in that order, so that the one signal most likely
    // releases the first; the test passes whichever it releases when the
    // queue passes the room on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(queue.dequeue().value, 0);
    // Without the pass-on the second stays blocked beside the room, and the
    // bounded join ends the test.
    second.join();
    EXPECT_EQ(queue.dequeue().value, 2);
    first.join();
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BQueueBoundTest, ACapacityOfOneNeverHoldsMoreThanOneValue) {
    constexpr int kValues = 200;
    BQueue<int> queue(1);
    std::atomic<std::size_t> largest{0};
    BoundedThread producer("200 enqueue() calls into a queue of capacity 1", [&] {
        for (int v = 0; v < kValues; ++v) {
            queue.enqueue(v);
            largest = std::max(largest.load(), queue.size());
        }
    });
    testing_support::withinBound("200 dequeue() calls beside the producer", [&] {
        for (int v = 0; v < kValues; ++v) {
            if (v % 20 == 0) std::this_thread::sleep_for(1ms);  // a slow consumer
            largest = std::max(largest.load(), queue.size());
            EXPECT_EQ(queue.dequeue(), v);
        }
    });
    producer.join();
    EXPECT_EQ(largest, 1u);
}

// --- Element types -------------------------------------------------------------

TEST(BQueueElementTest, MoveOnlyValuesGoInAndOutByEveryOperation) {
    BQueue<std::unique_ptr<int>> queue(4);
    queue.enqueue(std::make_unique<int>(1));
    queue.emplace(new int(2));
    EXPECT_TRUE(queue.tryEnqueue(std::make_unique<int>(3)));
    EXPECT_TRUE(queue.enqueueFor(std::make_unique<int>(4), 1s));
    EXPECT_EQ(*queue.dequeue(), 1);
    EXPECT_EQ(**queue.tryDequeue(), 2);
    EXPECT_EQ(**queue.dequeueFor(1s), 3);
    EXPECT_EQ(*queue.dequeue(), 4);
}

TEST(BQueueElementTest, ValuesNeedNoDefaultConstructor) {
    struct NoDefault {
        explicit NoDefault(int v) : value(v) {}
        int value;
    };
    BQueue<NoDefault> queue;
    queue.emplace(7);
    queue.enqueue(NoDefault(8));
    EXPECT_EQ(queue.dequeue().value, 7);
    EXPECT_EQ(queue.tryDequeue()->value, 8);
}

TEST(BQueueElementTest, EmplaceBuildsInPlaceAndTakesMoveOutWithoutCopying) {
    const int before = Tracked::live;
    {
        BQueue<Tracked> queue;
        FailingCopies noCopies;  // any copy would throw
        queue.emplace(1);
        queue.emplace(2);
        queue.enqueue(Tracked(3));
        EXPECT_EQ(Tracked::live, before + 3);
        EXPECT_EQ(queue.dequeue().value(), 1);
        EXPECT_EQ(queue.tryDequeue()->value(), 2);
        EXPECT_EQ(Tracked::live, before + 1);
    }
    EXPECT_EQ(Tracked::live, before) << "the value left in the queue was not destroyed once";
}

TEST(BQueueElementTest, AValueWhoseMoveMayThrowIsCopiedOut) {
    BQueue<RiskyMove> queue;
    queue.emplace(1);
    FailingMoves failing;
    EXPECT_EQ(queue.dequeue().value(), 1);  // a move would have thrown
    EXPECT_EQ(queue.size(), 0u);
}

// A copy, move or construction that throws inside any put or take: nothing
// is added or lost, and the lock is free.
TEST(BQueueElementTest, AThrowingElementInsideEachOperationChangesNothing) {
    using testing_support::CopyFailure;
    using testing_support::MoveFailure;
    struct Case {
        const char* name;
        void (*run)(BQueue<RiskyMove>&);
    };
    // clang-format off: a table, laid out by hand
    const Case cases[] = {
        {"tryEnqueue copying",
         [](BQueue<RiskyMove>& q) {
             const RiskyMove v(9);
             FailingCopies f;
             (void)q.tryEnqueue(v);
         }},
        {"enqueueFor copying",
         [](BQueue<RiskyMove>& q) {
             const RiskyMove v(9);
             FailingCopies f;
             (void)q.enqueueFor(v, 1s);
         }},
        {"emplace copying",
         [](BQueue<RiskyMove>& q) {
             const RiskyMove v(9);
             FailingCopies f;
             q.emplace(v);
         }},
        {"enqueue moving",
         [](BQueue<RiskyMove>& q) {
             FailingMoves f;
             q.enqueue(RiskyMove(9));
         }},
        {"tryEnqueue moving",
         [](BQueue<RiskyMove>& q) {
             FailingMoves f;
             (void)q.tryEnqueue(RiskyMove(9));
         }},
        {"enqueueFor moving",
         [](BQueue<RiskyMove>& q) {
             FailingMoves f;
             (void)q.enqueueFor(RiskyMove(9), 1s);
         }},
        {"dequeue",
         [](BQueue<RiskyMove>& q) {
             FailingCopies f;
             (void)q.dequeue();
         }},
        {"tryDequeue",
         [](BQueue<RiskyMove>& q) {
             FailingCopies f;
             (void)q.tryDequeue();
         }},
        {"dequeueFor",
         [](BQueue<RiskyMove>& q) {
             FailingCopies f;
             (void)q.dequeueFor(1s);
         }},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = RiskyMove::live;
        {
            BQueue<RiskyMove> queue(3);
            queue.emplace(1);
            queue.emplace(2);
            bool threw = false;
            try {
                c.run(queue);
            } catch (const CopyFailure&) {
                threw = true;
            } catch (const MoveFailure&) {
                threw = true;
            }
            EXPECT_TRUE(threw);
            EXPECT_EQ(queue.size(), 2u);
            EXPECT_EQ(onAnotherThread([&] { return queue.dequeue().value(); }), 1);
            EXPECT_EQ(queue.dequeue().value(), 2);
        }
        EXPECT_EQ(RiskyMove::live, before);
    }
}

}  // namespace operations
