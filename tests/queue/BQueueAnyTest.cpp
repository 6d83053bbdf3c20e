// Taking from whichever of several queues has a value first: dequeueAny,
// tryDequeueAny, dequeueAnyFor, dequeueAnyUntil, their error_code and stop
// forms, and QueueSet, which reports each queue's end once. Built as C++20,
// where stop tokens exist, and as C++17, without them.
#include <mpd/queue/BQueue.h>

#include <Bounded.h>
#include <Eventually.h>
#include <Toolchain.h>
#include <WaitGate.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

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

// Argument order beats arrival order here: 10 is put into work before 1 goes into control, yet the
// first call gives 1. Each call takes one value, so 11 is still waiting in work at the end.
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
    // Both queues now hold a value, 2 in control and 11 in work. Index 0 shows that the search
    // starts again from the first argument, rather than going on from the queue that gave the last
    // value.
    control.enqueue(2);
    got = dequeueAny(control, work);
    EXPECT_EQ(got.index(), 0u) << "control first whenever it has a value";
}

// The variant has one alternative per queue, in argument order, so its index tells which queue
// gave the value. The lookup by type compiles because std::string occurs once among the
// alternatives; two queues of int would need the index.
TEST(BQueueAnyTest, QueuesOfDifferentValueTypes) {
    BQueue<int> numbers;
    BQueue<std::string> words;
    BQueue<std::unique_ptr<int>> boxes;
    words.enqueue("word");
    boxes.enqueue(std::make_unique<int>(7));
    auto got = dequeueAny(numbers, words, boxes);
    ASSERT_EQ(got.index(), 1u);
    EXPECT_EQ(std::get<std::string>(got), "word");
    // The unique_ptr alternative makes the variant move-only, so this line also needs the result
    // to move out of the queue and into got.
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
    // The put may come before the call or during its wait. Both orders must give 3 at index 1, so
    // no gate is needed to fix one.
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
    // Without an error_code the end and a merely empty queue look the same, both nullopt. The
    // overloads below tell them apart.
    EXPECT_EQ(tryDequeueAny(first, second), std::nullopt);
    // An hour's limit makes the return itself the check: a call that waited out its limit would
    // hold the test up for that long.
    EXPECT_EQ(dequeueAnyFor(1h, first, second), std::nullopt) << "at once";
    std::error_code ec;
    EXPECT_EQ(dequeueAny(ec, first, second), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::closed);
    // Cleared before each call, so that the code left by the one before cannot satisfy the next
    // check.
    ec.clear();
    EXPECT_EQ(tryDequeueAny(ec, first, second), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::closed);
    ec.clear();
    EXPECT_EQ(dequeueAnyFor(1h, ec, first, second), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::closed);
    // dequeueAny threw BQueueClosed above, not the runtime_error given to close(), so a caller who
    // wants the reason has to ask the queue that was closed with it.
    EXPECT_NE(second.closeReason(), nullptr) << "the reason stays with its queue";
}

TEST(BQueueAnyTest, EmptyOpenQueuesGiveUpWithTheirCodes) {
    const testing_support::ScopeBound bound("dequeueAnyFor with limits up to 20 ms");
    BQueue<int> first;
    // A bounded queue that has been filled and emptied again: open and empty, but with a put and a
    // take behind it.
    BQueue<std::string> second(1);
    second.enqueue("s");
    ASSERT_EQ(second.dequeue(), "s");
    first.close();  // one closed, one open: not the end
    // Preset to a code that none of these takes gives, so a call that left ec untouched would fail
    // the check.
    std::error_code ec = BQueueErrc::full;
    EXPECT_EQ(tryDequeueAny(ec, first, second), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::empty);
    // A zero or negative limit gives timedOut, where tryDequeueAny on the same queues gives empty.
    // The elapsed time is measured from before the call, and the comparison has force for 20 ms,
    // since no steady clock difference falls below 0 or -5 ms.
    for (const auto limit : {0ms, -5ms, 20ms}) {
        ec = BQueueErrc::full;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dequeueAnyFor(limit, ec, first, second), std::nullopt);
        EXPECT_EQ(ec, BQueueErrc::timedOut);
        EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
    }
    EXPECT_EQ(dequeueAnyFor(10ms, first, second), std::nullopt);
    second.enqueue("t");
    // The value is there before the call, so the limit does not matter. ec still holds timedOut
    // from the loop, and success has to clear it.
    EXPECT_EQ(std::get<1>(*dequeueAnyFor(10ms, ec, first, second)), "t");
    EXPECT_FALSE(ec);
}

TEST(BQueueAnyTest, ABlockedWaiterWakesForAValueOnAnyQueueOrTheLastClose) {
    BQueue<int> first, second, third;
    std::optional<std::variant<int, int, int>> got;
    {
        // Declared before the waiter, so the gate outlives the thread that reports to it. Once one
        // arrival is counted, the put below meets a waiter at its wait instead of a call yet to
        // start.
        WaitGate gate;
        BoundedThread waiter("dequeueAny on three empty queues, then a put on the third",
                             [&] { got = dequeueAny(first, second, third); });
        gate.awaitArrivals(1);
        // The put goes to the last argument: a waiter listed on the first queue alone would sleep
        // through it.
        third.enqueue(3);
        waiter.join();
    }
    // The waiter writes got without a lock; the join above orders that write before this read.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->index(), 2u);

    WaitGate gate;
    std::atomic<bool> ended{false};
    BoundedThread waiter("dequeueAny on three empty queues, then their closes", [&] {
        try {
            (void)dequeueAny(first, second, third);
        } catch (const BQueueClosed&) {
            // Set in the handler alone, so a wait that came back with a value would leave it false
            // and fail the last check.
            ended = true;
        }
    });
    gate.awaitArrivals(1);
    first.close();
    second.close();
    // That something does not happen can only be watched for a while. Two of three queues are
    // closed by now, and a waiter that took either close for the end would set ended during this
    // time.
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
    // The first waiter has to be listed on shared before the second starts. Otherwise the put of
    // 20 could wake the second one directly, and nothing would need passing on.
    gate.awaitArrivals(1);
    BoundedThread second("dequeueAny(other, shared)", [&] {
        secondGot = dequeueAny(other, shared);
        ++returned;
    });
    gate.awaitArrivals(2);
    shared.enqueue(20);     // wakes the first waiter listed on it
    preferred.enqueue(10);  // and this wakes it too
    // Opened after both puts, so the first waiter finds both values when it looks. It takes 10
    // from preferred, although the put of 20 spent its wake-up on it. Unless that wake-up is
    // handed on, the second waiter sleeps while 20 lies in shared.
    gate.open();
    // Each waiter raises the count after storing its result, so a count of 2 means that both
    // optionals are filled and may be dereferenced below.
    ASSERT_TRUE(eventually([&] { return returned == 2; }, kStuck)) << "a waiter stayed blocked beside a value";
    first.join();
    second.join();
    EXPECT_EQ(std::get<0>(*firstGot), 10);
    EXPECT_EQ(std::get<1>(*secondGot), 20);
}

// The parameter is the number of waiters of each kind, so a run has twice as many threads and as
// many values: with 4, eight threads share the values 0 to 7.
class BQueueAnyMixTest : public ::testing::TestWithParam<int> {};

// Waiters on two queues beside plain consumers of one of them, in lock step:
// all blocked, then one value for each waiter on the queue they share; every
// waiter gets one, and every value reaches one taker.
TEST_P(BQueueAnyMixTest, MultiQueueWaitersBesidePlainConsumersEachGetAValue) {
    const int each = GetParam();  // waiters of each kind
    BQueue<int> shared, other;
    std::mutex mutex;
    std::vector<int> taken;
    // Called from the consumer threads at once, hence the lock. It also serves as the visitor of a
    // variant<int, int>: both alternatives are int, so one overload covers them.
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
        // Everyone has reached a wait before the first put. Puts and waiters are equal in number,
        // so a single lost wake-up shows as one blocked thread and one value left over.
        gate.awaitArrivals(2 * each);
        for (int v = 0; v < 2 * each; ++v) shared.enqueue(v);
        ASSERT_TRUE(eventually(
            [&] {
                // The takers may still be appending while this polls, so even reading the size
                // needs the lock.
                std::lock_guard<std::mutex> held(mutex);
                return taken.size() == static_cast<std::size_t>(2 * each);
            },
            kStuck))
            << "a waiter stayed blocked beside a value";
        threads.join();
    }
    // The order in which threads record is up to the scheduler. Once sorted, a comparison with 0
    // to 2 * each - 1 finds a lost value as well as one taken twice.
    std::sort(taken.begin(), taken.end());
    std::vector<int> all(static_cast<std::size_t>(2 * each));
    for (int v = 0; v < 2 * each; ++v) all[static_cast<std::size_t>(v)] = v;
    EXPECT_EQ(taken, all);
    EXPECT_EQ(shared.size() + other.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Waiters, BQueueAnyMixTest, ::testing::Values(1, 2, 4));

TEST(BQueueAnyTest, ManyValuesThroughMultiQueueAndPlainConsumersArriveOnce) {
    // Even values go left and odd ones right, 2000 each through a capacity of 8, so producers can
    // block on full queues while consumers block on empty ones.
    constexpr int kValues = 4000;
    BQueue<int> left(8), right(8);
    std::mutex mutex;
    std::vector<int> taken;
    BoundedThreads consumers;
    for (int c = 0; c < 3; ++c)
        consumers.start("dequeueAny(left, right) until both close", [&] {
            // Declared outside the try, so what was taken survives the exception that ends the
            // loop. Collecting locally also keeps the shared mutex out of the takes, where it
            // would hold the consumers apart.
            std::vector<int> mine;
            try {
                for (;;) std::visit([&](int v) { mine.push_back(v); }, dequeueAny(left, right));
            } catch (const BQueueClosed&) {
            }
            std::lock_guard<std::mutex> held(mutex);
            taken.insert(taken.end(), mine.begin(), mine.end());
        });
    // This loop competes with the three others for left and ends when left is closed and drained,
    // whatever right still holds.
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
    // Closed after both producers are done, so no put meets a closed queue. Values still queued
    // are taken before the consumers see the end.
    left.close();
    right.close();
    consumers.join();
    std::sort(taken.begin(), taken.end());
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kValues));
    for (int v = 0; v < kValues; ++v) ASSERT_EQ(taken[static_cast<std::size_t>(v)], v);
}

// Every form that can give up, on a closed, drained queue beside an open,
// empty one: none waits past its limit, and each says why it gave up.
// A set's first result is the closed queue's end; then `again` gives nothing.
template <class First, class Again>
bool endThenNothing(const First& first, Again again) {
    // The order matters: `again` runs only after the first result proved to be an end, and it
    // overwrites ec, so the code that the test compares comes from the second call.
    return first && first->ended() && !again();
}

// One signature for free functions and sets lets a single loop run them all. Each entry leaves its
// code in ec for that loop to compare with expected.
struct GiveUpCase {
    const char* name;
    // True when the form gave nothing (a set: the closed queue's end, then nothing).
    std::function<bool(BQueue<int>& closed, BQueue<int>& open, std::error_code& ec)> gaveUp;
    BQueueErrc expected;
};

// The closed queue is passed first in each entry. A form that took one closed queue for the end of
// all would report closed, which no entry expects.
const GiveUpCase kGiveUpCases[] = {
    {"tryDequeueAny", [](auto& c, auto& o, auto& ec) { return !tryDequeueAny(ec, c, o); }, BQueueErrc::empty},
    {"dequeueAnyFor 10 ms", [](auto& c, auto& o, auto& ec) { return !dequeueAnyFor(10ms, ec, c, o); },
     BQueueErrc::timedOut},
    {"dequeueAnyUntil 10 ms ahead on the system clock",
     [](auto& c, auto& o, auto& ec) {
         return !dequeueAnyUntil(std::chrono::system_clock::now() + 10ms, ec, c, o);
     },
     BQueueErrc::timedOut},
    {"dequeueAnyUntil a deadline already past",
     [](auto& c, auto& o, auto& ec) { return !dequeueAnyUntil(std::chrono::steady_clock::now() - 1h, ec, c, o); },
     BQueueErrc::timedOut},
#if defined(__cpp_lib_jthread)
    {"dequeueAny with a stop already requested",
     [](auto& c, auto& o, auto& ec) {
         // The stop is requested before the call, so the wait has no chance to block and no second
         // thread is needed.
         std::stop_source stop;
         stop.request_stop();
         return !dequeueAny(stop.get_token(), ec, c, o);
     },
     BQueueErrc::stopped},
#endif
    // A set reports the closed queue's end first, then gives up on the other.
    {"QueueSet::tryDequeue",
     [](auto& c, auto& o, auto& ec) {
         // Built anew for each case, since a set remembers which ends it has reported.
         QueueSet set(c, o);
         return endThenNothing(set.tryDequeue(ec), [&] { return set.tryDequeue(ec); });
     },
     BQueueErrc::empty},
    {"QueueSet::dequeueFor 10 ms",
     [](auto& c, auto& o, auto& ec) {
         // The first call returns the end without using its limit; the second is the one that
         // waits 10 ms.
         QueueSet set(c, o);
         return endThenNothing(set.dequeueFor(10ms, ec), [&] { return set.dequeueFor(10ms, ec); });
     },
     BQueueErrc::timedOut},
    {"QueueSet::dequeueUntil a deadline already past",
     [](auto& c, auto& o, auto& ec) {
         QueueSet set(c, o);
         // A deadline already past does not hide an end that is ready: the first call still
         // reports it, and the second gives timedOut.
         const auto past = std::chrono::steady_clock::now() - 1h;
         return endThenNothing(set.dequeueUntil(past, ec), [&] { return set.dequeueUntil(past, ec); });
     },
     BQueueErrc::timedOut},
#if defined(__cpp_lib_jthread)
    {"QueueSet::dequeue with a stop already requested",
     [](auto& c, auto& o, auto& ec) {
         // As with a past deadline, the end that is ready comes before the stop: the first call
         // reports it although the stop is already requested, and the second gives stopped.
         QueueSet set(c, o);
         std::stop_source stop;
         stop.request_stop();
         return endThenNothing(set.dequeue(stop.get_token(), ec),
                               [&] { return set.dequeue(stop.get_token(), ec); });
     },
     BQueueErrc::stopped},
#endif
};

TEST(BQueueAnyTest, EveryFormThatGivesUpSaysWhy) {
    const testing_support::ScopeBound bound("waits of 10 ms at most");
    for (const GiveUpCase& test : kGiveUpCases) {
        SCOPED_TRACE(test.name);
        BQueue<int> closed, open;
        closed.close();
        // No case expects full, so a form that never wrote its code is caught.
        std::error_code ec = BQueueErrc::full;
        EXPECT_TRUE(test.gaveUp(closed, open, ec));
        EXPECT_EQ(ec, test.expected);
    }
}

TEST(QueueSetTest, EachQueuesEndIsReportedOnceInItsPlaceThenPassedOver) {
    BQueue<int> control;
    BQueue<std::string> work;
    work.enqueue("w");
    work.close();
    control.enqueue(1);
    // The set works on the queues themselves: the put and the close made on control further down
    // reach it.
    QueueSet set(control, work);

    auto next = set.dequeue();
    ASSERT_FALSE(next.ended());
    EXPECT_EQ(next.index(), 0u);
    EXPECT_EQ(std::get<0>(next.value()), 1);
    next = set.dequeue();
    ASSERT_FALSE(next.ended()) << "a closed queue still gives its values first";
    EXPECT_EQ(std::get<std::string>(next.value()), "w");

    // work is closed and drained by now, but ended() tells what the set has reported, not the
    // state of the queue. It turns true with the next dequeue().
    EXPECT_FALSE(set.ended(1));
    next = set.dequeue();
    EXPECT_TRUE(next.ended());
    EXPECT_EQ(next.index(), 1u);
    EXPECT_THROW((void)next.value(), std::bad_optional_access);
    EXPECT_TRUE(set.ended(1));
    EXPECT_FALSE(set.ended(0));

    std::error_code ec;
    // With work's end already reported and control open, the code is empty, not closed.
    EXPECT_FALSE(set.tryDequeue(ec)) << "the end is reported once";
    EXPECT_EQ(ec, BQueueErrc::empty);
    control.enqueue(2);
    EXPECT_EQ(std::get<0>(set.dequeue().value()), 2);

    control.close();
    next = set.dequeue();
    EXPECT_TRUE(next.ended());
    EXPECT_EQ(next.index(), 0u);
    // Two queues gave two ends as ordinary results. The call after the last of them throws, and
    // its error_code form below gives an empty result with closed.
    EXPECT_THROW((void)set.dequeue(), BQueueClosed) << "every end reported: the end of all";
    EXPECT_FALSE(set.dequeue(ec));
    EXPECT_EQ(ec, BQueueErrc::closed);
    EXPECT_FALSE(set.dequeueFor(1h, ec)) << "at once";
    EXPECT_EQ(ec, BQueueErrc::closed);
}

// A set treats an end as a result with a place in the order, so it comes before the 7 already
// waiting. dequeueAny, by contrast, skips a closed, drained queue and gives the next one's value.
TEST(QueueSetTest, AnEndComesInTheOrderOfTheQueues) {
    BQueue<int> first, second;
    first.close();
    second.enqueue(7);
    QueueSet set(first, second);
    auto next = set.dequeue();
    EXPECT_TRUE(next.ended()) << "the first queue's end before the second's value";
    EXPECT_EQ(next.index(), 0u);
    EXPECT_EQ(std::get<1>(set.dequeue().value()), 7);
}

// Workers, each with a set over its own control queue and the shared work
// queue, take the work until its end while their control queues stay open:
// each learns of the end once, after every value, and no value is lost.
class QueueSetWorkersTest : public ::testing::TestWithParam<int> {};

TEST_P(QueueSetWorkersTest, EveryWorkerLearnsThatTheWorkEndedWhileControlStaysOpen) {
    const int workers = GetParam();
    constexpr int kValues = 2000;
    // Far smaller than the 2000 values, so the puts below can block until the workers take some.
    BQueue<int> work(16);
    std::vector<BQueue<int>> control(static_cast<std::size_t>(workers));
    std::vector<std::vector<int>> taken(static_cast<std::size_t>(workers));
    std::vector<int> ends(static_cast<std::size_t>(workers), 0);
    {
        WaitGate gate;
        BoundedThreads threads;
        // Each worker writes to its own slots of taken and ends, so no lock is needed, and the
        // join comes before they are read. w is captured by value because the loop goes on
        // changing it.
        for (std::size_t w = 0; w < control.size(); ++w)
            threads.start("a worker on its set, until the work's end", [&, w] {
                QueueSet set(control[w], work);
                for (;;) {
                    auto next = set.dequeue();
                    if (next.ended()) {
                        // Counted before the index is looked at, so the later check for exactly 1
                        // also shows that no control queue was reported as ended.
                        ++ends[w];
                        if (next.index() == 1) return;
                        continue;
                    }
                    taken[w].push_back(std::get<1>(next.value()));
                }
            });
        gate.awaitArrivals(workers);  // all blocked on empty queues at first
        for (int v = 0; v < kValues; ++v) work.enqueue(v);
        // One close has to reach every worker, blocked or not. The values still queued, up to 16,
        // go out first.
        work.close();
        threads.join();
    }
    std::vector<int> all;
    for (std::size_t w = 0; w < taken.size(); ++w) {
        EXPECT_EQ(ends[w], 1) << "worker " << w;
        // One thread puts rising values into a queue that gives them in order, so each worker's
        // share must rise too, however the values are split.
        EXPECT_TRUE(std::is_sorted(taken[w].begin(), taken[w].end())) << "worker " << w;
        all.insert(all.end(), taken[w].begin(), taken[w].end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kValues));
    for (int v = 0; v < kValues; ++v) ASSERT_EQ(all[static_cast<std::size_t>(v)], v);
}

INSTANTIATE_TEST_SUITE_P(Workers, QueueSetWorkersTest, ::testing::Values(1, 3));

#if defined(__cpp_lib_jthread)
// A stop ends one stoppable wait on two queues, with `stopped`, and wakes no
// one else: a plain consumer of the same queue still takes the next value.
TEST(BQueueAnyStopTest, AStopEndsOnlyItsOwnWaitAndNoValueIsLost) {
    if (!testing_support::stopsFromOtherThreadsAreFollowed())
        GTEST_SKIP() << "a stop from another thread, which this race detector cannot follow";
    for (const bool useSet : {false, true}) {
        SCOPED_TRACE(useSet ? "QueueSet::dequeue(stop, ec)" : "dequeueAny(stop, ec, ...)");
        BQueue<int> control, work;
        std::stop_source stop;
        std::error_code stoppedCode;
        // Starts as true, so a wait that never stored its result would fail the check for false.
        bool stoppedGot = true;
        std::optional<int> plainGot;
        WaitGate gate;
        BoundedThread stoppable("a stoppable wait on two queues", [&] {
            if (useSet) {
                QueueSet set(control, work);
                stoppedGot = set.dequeue(stop.get_token(), stoppedCode).has_value();
            } else {
                stoppedGot = dequeueAny(stop.get_token(), stoppedCode, control, work).has_value();
            }
        });
        gate.awaitArrivals(1);
        BoundedThread plain("a plain dequeue of the work", [&] { plainGot = work.dequeue(); });
        // The count includes the first arrival, so 2 means that both threads are waiting when the
        // stop comes.
        gate.awaitArrivals(2);
        stop.request_stop();
        // Joined before the put, so the stopped wait cannot take the 5. If it were still listed on
        // work, the wake-up for 5 could go to it and leave the plain consumer blocked.
        stoppable.join();
        EXPECT_FALSE(stoppedGot);
        EXPECT_EQ(stoppedCode, BQueueErrc::stopped);
        work.enqueue(5);
        plain.join();
        EXPECT_EQ(plainGot, 5);
    }
}
#endif

TEST(BQueueAnyDeathTest, TheSameQueueTwiceEndsTheProgramWithAMessage) {
    // In this style the child process runs the test program afresh up to the death statement,
    // instead of going on from a fork, which suits a program whose tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BQueue<int> queue, other;
    // The repeated queue is first and third, with another between them, so comparing neighbours
    // would miss it. The message counts the queues from 1, unlike the variant's index.
    EXPECT_DEATH((void)tryDequeueAny(queue, other, queue), "queues 1 and 3 are the same queue");
}

}  // namespace
