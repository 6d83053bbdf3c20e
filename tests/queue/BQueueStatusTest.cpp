// The ways a take or put ends without a value or room: status codes,
// deadlines on any clock, stop requests, the values() loop, and a close that
// carries a reason. Built as C++20, where stop tokens exist, and as C++17,
// where the rest must work without them.
#include <mpd/queue/BQueue.h>

#include <Bounded.h>
#include <Eventually.h>
#include <OnAnotherThread.h>
#include <Toolchain.h>
#include <WaitGate.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif
#if defined(__cpp_lib_concepts)
#include <concepts>
#endif

using namespace mpd;
using namespace std::chrono_literals;

using testing_support::BoundedThread;
using testing_support::BoundedThreads;
using testing_support::eventually;
using testing_support::holdsFor;
using testing_support::kStuck;
using testing_support::onAnotherThread;
using testing_support::WaitGate;
using testing_support::withinBound;

namespace {

TEST(BQueueErrcTest, CodesHaveTheirCategoryMessagesAndGenericEquivalents) {
    // This trait lets a BQueueErrc turn into a std::error_code by itself. The rest of the file
    // leans on it, both to initialise codes and to compare them, as in EXPECT_EQ(ec,
    // BQueueErrc::closed).
    static_assert(std::is_error_code_enum<BQueueErrc>::value);
    EXPECT_STREQ(bqueueCategory().name(), "BQueue");
    // clang-format off: a table, laid out by hand
    const std::pair<BQueueErrc, const char*> messages[] = {
        {BQueueErrc::empty, "BQueue is empty"},       {BQueueErrc::full, "BQueue is full"},
        {BQueueErrc::closed, "BQueue is closed"},     {BQueueErrc::timedOut, "BQueue wait timed out"},
        {BQueueErrc::stopped, "BQueue wait stopped"},
    };
    // clang-format on
    for (const auto& [code, message] : messages) {
        const std::error_code ec = code;  // through make_error_code, found by ADL
        // Error categories are equal only when they are the same object, so the address is what
        // counts. A second category object with the same name would make codes of equal value
        // compare unequal.
        EXPECT_EQ(&ec.category(), &bqueueCategory());
        EXPECT_EQ(ec.value(), static_cast<int>(code));
        EXPECT_EQ(ec.message(), message);
        // An error_code is true when its value is not 0, so none of the enumerators may be 0. The
        // tests below read a false code as success.
        EXPECT_TRUE(ec) << "no code means success";
    }
    // std::errc values are conditions, not codes, so these comparisons ask the category for an
    // equivalent instead of comparing value and category. A caller can thus test for a timeout or
    // a cancelled wait without naming BQueueErrc.
    EXPECT_EQ(std::error_code(BQueueErrc::timedOut), std::errc::timed_out);
    EXPECT_EQ(std::error_code(BQueueErrc::stopped), std::errc::operation_canceled);
    EXPECT_NE(std::error_code(BQueueErrc::closed), std::errc::timed_out);
    EXPECT_NE(std::error_code(BQueueErrc::empty), std::errc::operation_canceled);
}

// --- Every form in every state -----------------------------------------------

using Queue = BQueue<std::string>;

// A queue of capacity two; where it holds values, the front one is "1".
struct State {
    const char* name;
    // From 0 to 2, the capacity that both table tests give their queue. With 3, the plain enqueue
    // that fills the queue would wait for room that nobody makes.
    int values;
    // The close comes after the values are put, so a closed queue can still hold some and must
    // hand them out before it reports closed.
    bool closed;
};
// clang-format off: a table, laid out by hand
constexpr State kStates[] = {
    {"empty", 0, false},          {"holding a value", 1, false},
    {"full", 2, false},           {"closed with values", 1, true},
    {"closed and full", 2, true}, {"closed and drained", 0, true},
};
// clang-format on

// A take form: returns the value it took, if any, and sets ec.
struct TakeForm {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing: the queue and the
    // code both come in as arguments, so each table row can run on a fresh queue.
    std::optional<std::string> (*run)(Queue&, std::error_code&);
    BQueueErrc givesUpWith;  // on an open, empty queue
};

// The two helpers return time points of different clock types, so the tables put the deadline
// forms through both a steady clock and one that can be set.
std::chrono::steady_clock::time_point steadyPast() { return std::chrono::steady_clock::now() - 1s; }
std::chrono::system_clock::time_point systemPast() { return std::chrono::system_clock::now() - 1s; }

// clang-format off: a table, laid out by hand
const TakeForm kTakeForms[] = {
    {"tryDequeue", [](Queue& q, std::error_code& ec) { return q.tryDequeue(ec); }, BQueueErrc::empty},
    {"dequeueFor 0", [](Queue& q, std::error_code& ec) { return q.dequeueFor(0s, ec); }, BQueueErrc::timedOut},
    {"dequeueFor -1 s", [](Queue& q, std::error_code& ec) { return q.dequeueFor(-1s, ec); }, BQueueErrc::timedOut},
    {"dequeueFor 10 ms", [](Queue& q, std::error_code& ec) { return q.dequeueFor(10ms, ec); },
     BQueueErrc::timedOut},
    {"dequeueUntil a past steady time",
     [](Queue& q, std::error_code& ec) { return q.dequeueUntil(steadyPast(), ec); }, BQueueErrc::timedOut},
    {"dequeueUntil a past system time",
     [](Queue& q, std::error_code& ec) { return q.dequeueUntil(systemPast(), ec); }, BQueueErrc::timedOut},
#if defined(__cpp_lib_jthread)
    {"dequeue with a stop already requested",
     [](Queue& q, std::error_code& ec) {
         // The stop comes before the call, so no second thread is needed. A value that is there
         // still wins over the stop: on "holding a value" this row must return "1" with no error,
         // and only on the open, empty queue does it give stopped.
         std::stop_source source;
         source.request_stop();
         return q.dequeue(source.get_token(), ec);
     },
     BQueueErrc::stopped},
#endif
};
// clang-format on

TEST(BQueueStatusTest, EachTakeFormInEachState) {
    const testing_support::ScopeBound bound("the take forms, timed ones among them");
    // The blocking dequeue(ec) has no row here: on the open, empty queue it would wait for a put
    // that never comes. The next test runs it on a closed queue instead.
    for (const TakeForm& form : kTakeForms)
        for (const State& state : kStates) {
            SCOPED_TRACE(std::string(form.name) + " on a queue " + state.name);
            Queue queue(2);
            for (int v = 1; v <= state.values; ++v) queue.enqueue(std::to_string(v));
            if (state.closed) queue.close();

            // No take is expected to report full, so a form that leaves the code alone fails in
            // both branches below.
            std::error_code ec = BQueueErrc::full;  // stale: must be overwritten
            const std::optional<std::string> taken = form.run(queue, ec);
            if (state.values > 0) {
                EXPECT_EQ(taken, "1");
                EXPECT_FALSE(ec) << ec.message();
            } else {
                EXPECT_EQ(taken, std::nullopt);
                // A close outranks the form's own reason to give up. On "closed and drained",
                // dequeueFor 0 must give closed and not timedOut, and the stopped dequeue must
                // give closed and not stopped.
                EXPECT_EQ(ec, state.closed ? BQueueErrc::closed : form.givesUpWith);
            }
            // One value fewer if there was one: 2 leaves 1 and 1 leaves 0. The max keeps the empty
            // states at 0, where 0 - 1 would turn into a huge std::size_t.
            EXPECT_EQ(queue.size(), static_cast<std::size_t>(std::max(state.values - 1, 0)));
        }
}

TEST(BQueueStatusTest, BlockingTakeWithACodeEndsOnlyWithAValueOrTheDrainedEnd) {
    Queue queue;
    queue.enqueue("1");
    // Closing before the takes keeps the test on one thread: the first take finds a value and the
    // second a drained, closed queue, so neither has anything to wait for.
    queue.close();
    std::error_code ec;
    EXPECT_EQ(queue.dequeue(ec), "1");
    EXPECT_FALSE(ec);
    EXPECT_EQ(queue.dequeue(ec), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::closed);
}

// A put form, given its value as an rvalue (Move) or an lvalue (Copy):
// returns whether it added the value, and sets ec.
struct PutForm {
    const char* name;
    // The value comes in as an lvalue reference even for the moving forms, so that the test can
    // look at its own string after the call and see whether it was moved from.
    bool (*run)(Queue&, std::string&, std::error_code&);
    // In the two blocking enqueue rows this code is never compared, since the test skips them on
    // an open, full queue. Their closed is only there to fill the field.
    BQueueErrc givesUpWith;  // on an open, full queue
    bool blocksWhenFull;     // so not run on one
};

// clang-format off: a table, laid out by hand
const PutForm kPutForms[] = {
    {"enqueue, copied", [](Queue& q, std::string& v, std::error_code& ec) { return q.enqueue(v, ec); },
     BQueueErrc::closed, true},
    {"enqueue, moved", [](Queue& q, std::string& v, std::error_code& ec) { return q.enqueue(std::move(v), ec); },
     BQueueErrc::closed, true},
    {"tryEnqueue, copied", [](Queue& q, std::string& v, std::error_code& ec) { return q.tryEnqueue(v, ec); },
     BQueueErrc::full, false},
    {"tryEnqueue, moved",
     [](Queue& q, std::string& v, std::error_code& ec) { return q.tryEnqueue(std::move(v), ec); },
     BQueueErrc::full, false},
    {"enqueueFor 0, moved",
     [](Queue& q, std::string& v, std::error_code& ec) { return q.enqueueFor(std::move(v), 0s, ec); },
     BQueueErrc::timedOut, false},
    {"enqueueFor -1 s, copied",
     [](Queue& q, std::string& v, std::error_code& ec) { return q.enqueueFor(v, -1s, ec); }, BQueueErrc::timedOut,
     false},
    {"enqueueFor 10 ms, moved",
     [](Queue& q, std::string& v, std::error_code& ec) { return q.enqueueFor(std::move(v), 10ms, ec); },
     BQueueErrc::timedOut, false},
    {"enqueueUntil a past steady time, moved",
     [](Queue& q, std::string& v, std::error_code& ec) { return q.enqueueUntil(std::move(v), steadyPast(), ec); },
     BQueueErrc::timedOut, false},
    {"enqueueUntil a past system time, copied",
     [](Queue& q, std::string& v, std::error_code& ec) { return q.enqueueUntil(v, systemPast(), ec); },
     BQueueErrc::timedOut, false},
#if defined(__cpp_lib_jthread)
    {"enqueue with a stop already requested, moved",
     [](Queue& q, std::string& v, std::error_code& ec) {
         // With room in the queue the value goes in although the stop was requested first; only
         // the open, full queue gives stopped.
         std::stop_source source;
         source.request_stop();
         return q.enqueue(std::move(v), source.get_token(), ec);
     },
     BQueueErrc::stopped, false},
#endif
};
// clang-format on

TEST(BQueueStatusTest, EachPutFormInEachStateLeavesARefusedArgumentUntouched) {
    const testing_support::ScopeBound bound("the put forms, timed ones among them");
    for (const PutForm& form : kPutForms)
        for (const State& state : kStates) {
            const bool full = state.values == 2;
            if (form.blocksWhenFull && full && !state.closed) continue;  // the blocking tests
            SCOPED_TRACE(std::string(form.name) + " on a queue " + state.name);
            Queue queue(2);
            for (int v = 1; v <= state.values; ++v) queue.enqueue(std::to_string(v));
            if (state.closed) queue.close();

            // Long enough that a move would take its buffer.
            std::string value(100, 'v');
            // No put is expected to report empty, so a code left as it was shows up whether the
            // put succeeds or is refused.
            std::error_code ec = BQueueErrc::empty;
            const bool added = form.run(queue, value, ec);
            // Only "empty" and "holding a value" have room. The other four states must refuse the
            // value, whichever form is used.
            if (!state.closed && !full) {
                EXPECT_TRUE(added);
                EXPECT_FALSE(ec) << ec.message();
                EXPECT_EQ(queue.size(), static_cast<std::size_t>(state.values + 1));
            } else {
                EXPECT_FALSE(added);
                // On "closed and full" both reasons hold, and closed must win: trying again later
                // could help on a full queue but not on a closed one.
                EXPECT_EQ(ec, state.closed ? BQueueErrc::closed : form.givesUpWith);
                // A form that moved the string before it knew there was room would leave it moved
                // from, and a caller who tried again would put the wrong value.
                EXPECT_EQ(value, std::string(100, 'v')) << "a refused argument stays as it was";
                EXPECT_EQ(queue.size(), static_cast<std::size_t>(state.values));
            }
        }
}

TEST(BQueueStatusTest, ThrowingFormsOfDeadlinesKeepTheirOldMeanings) {
    const testing_support::ScopeBound bound("takes and puts with deadlines");
    Queue queue(1);
    // Without a code, a timeout shows only in the result: an empty optional from a take, false
    // from a put. A closed queue still makes a put throw, even when its deadline has passed.
    EXPECT_EQ(queue.dequeueUntil(steadyPast()), std::nullopt);
    // The deadline is already past, but there is room, so the put succeeds. A deadline limits the
    // waiting, not the attempt.
    EXPECT_TRUE(queue.enqueueUntil(std::string("a"), systemPast()));
    // The queue of capacity one holds "a", so this waits its 5 ms and gives up. The next take
    // returns "a".
    EXPECT_FALSE(queue.enqueueUntil(std::string("b"), std::chrono::steady_clock::now() + 5ms));
    EXPECT_EQ(queue.dequeueUntil(std::chrono::system_clock::now() + 1h), "a");
    queue.close();
    EXPECT_THROW((void)queue.enqueueUntil(std::string("c"), steadyPast()), BQueueClosed);
    // The queue is closed and drained, so the take must end at once and not after the hour.
    EXPECT_EQ(queue.dequeueUntil(std::chrono::steady_clock::now() + 1h), std::nullopt);
}

// --- Deadlines on any clock ----------------------------------------------------

// A clock that moves only when the test moves it.
struct ManualClock {
    using rep = std::int64_t;
    using period = std::milli;
    using duration = std::chrono::milliseconds;
    using time_point = std::chrono::time_point<ManualClock>;
    [[maybe_unused]] static constexpr bool is_steady = false;  // a clock's requirement

    static time_point now() noexcept { return time_point(duration(ticks.load())); }
    static void set(duration to) noexcept { ticks = to.count(); }
    // One time for the whole process, read by the waiting threads while the test thread sets it,
    // hence atomic.
    inline static std::atomic<rep> ticks{0};
};

TEST(BQueueDeadlineTest, ADeadlineIsJudgedOnItsOwnClock) {
    // The ticks are static and keep what was last set, so the test starts them at 0. Had they been
    // left at 30, both deadlines would have passed before the waits began.
    ManualClock::set(0ms);
    Queue queue(1);
    queue.enqueue("full");
    std::atomic<int> ended{0};
    std::error_code takeCode, putCode;
    Queue empty;
    BoundedThread consumer("dequeueUntil a deadline on a manual clock", [&] {
        (void)empty.dequeueUntil(ManualClock::time_point(30ms), takeCode);
        ++ended;
    });
    BoundedThread producer("enqueueUntil a deadline on a manual clock", [&] {
        (void)queue.enqueueUntil(std::string("x"), ManualClock::time_point(30ms), putCode);
        ++ended;
    });
    // However long the kernel's timer runs, the waits go on while the
    // deadline's own clock has not reached it.
    EXPECT_TRUE(holdsFor([&] { return ended == 0; }, 300ms));
    // Setting the clock calls nothing on the queue. Each wait has to read ManualClock::now() again
    // by itself to find that 30 has come.
    ManualClock::set(30ms);
    EXPECT_TRUE(eventually([&] { return ended == 2; }, kStuck));
    // The two codes are plain objects written by these threads, so both are joined before the
    // codes are read.
    consumer.join();
    producer.join();
    EXPECT_EQ(takeCode, BQueueErrc::timedOut);
    EXPECT_EQ(putCode, BQueueErrc::timedOut);
}

TEST(BQueueDeadlineTest, ATimedOutWaitHasReachedItsDeadline) {
    const testing_support::ScopeBound bound("takes with deadlines 30 ms ahead");
    Queue queue;
    std::error_code ec;
    const auto steadyDeadline = std::chrono::steady_clock::now() + 30ms;
    EXPECT_EQ(queue.dequeueUntil(steadyDeadline, ec), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::timedOut);
    // A wait that rounded its 30 ms down would return a little early and leave now() behind the
    // deadline. The comparison uses the deadline's own clock, as the clocks may run apart.
    EXPECT_GE(std::chrono::steady_clock::now(), steadyDeadline);
    const auto systemDeadline = std::chrono::system_clock::now() + 30ms;
    EXPECT_EQ(queue.dequeueUntil(systemDeadline, ec), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::timedOut);
    EXPECT_GE(std::chrono::system_clock::now(), systemDeadline);
}

TEST(BQueueDeadlineTest, AValueEndsADeadlineWait) {
    Queue queue;
    // The put may come before or during the wait, and the test holds either way. With a deadline
    // an hour ahead, a missed wake-up shows as a stuck call and cannot pass for a timeout.
    std::thread producer([&] { queue.enqueue("v"); });
    std::error_code ec;
    EXPECT_EQ(withinBound("dequeueUntil an hour ahead, for a put",
                          [&] { return queue.dequeueUntil(std::chrono::system_clock::now() + 1h, ec); }),
              "v");
    EXPECT_FALSE(ec);
    producer.join();
}

// --- Stopping one waiter ---------------------------------------------------------

#if defined(__cpp_lib_jthread)

TEST(BQueueStopTest, AStopEndsOnlyItsOwnWaitAndNoValueIsLost) {
    Queue queue;
    // Each stoppable wait has a source of its own, so a stop on the first has no way to reach the
    // second through a shared token.
    std::stop_source stopFirst, stopSecond;
    std::error_code firstCode, secondCode;
    std::optional<std::string> firstValue, secondValue, plainValue;
    std::atomic<bool> firstDone{false}, secondDone{false}, plainDone{false};
    {
        WaitGate gate;
        // Joined before its results are read: valgrind's race detectors
        // follow a join, not the atomics.
        BoundedThread first("the first stoppable dequeue", [&] {
            firstValue = queue.dequeue(stopFirst.get_token(), firstCode);
            firstDone = true;
        });
        BoundedThreads waiters;
        waiters.start("the second stoppable dequeue", [&] {
            secondValue = queue.dequeue(stopSecond.get_token(), secondCode);
            secondDone = true;
        });
        waiters.start("a plain dequeue() beside them", [&] {
            plainValue = queue.dequeue();
            plainDone = true;
        });
        // All three must be waiting before the stop. Otherwise the first could see the stop on its
        // way in, which the table of take forms covers already, and no wake-up would be tested.
        gate.awaitArrivals(3);

        stopFirst.request_stop();
        ASSERT_TRUE(eventually([&] { return firstDone.load(); }, kStuck)) << "the stop woke its waiter";
        first.join();
        EXPECT_EQ(firstValue, std::nullopt);
        EXPECT_EQ(firstCode, BQueueErrc::stopped);
        EXPECT_TRUE(holdsFor([&] { return !secondDone && !plainDone; })) << "the other waiters stay blocked";

        // Two values for the two waiters left. If a wake-up were spent on the wait that has ended,
        // one value would stay queued while a taker slept on.
        queue.enqueue("a");
        queue.enqueue("b");
        ASSERT_TRUE(eventually([&] { return secondDone && plainDone; }, kStuck))
            << "a value was stranded beside a waiter";
    }
    EXPECT_FALSE(secondCode);
    std::vector<std::string> taken{*secondValue, *plainValue};
    // Either waiter may get either value, so the two are sorted before they are compared.
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BQueueStopTest, AStopEndsAFullPutAddingNothing) {
    Queue queue(1);
    queue.enqueue("first");
    std::stop_source stop;
    std::error_code ec;
    std::string value(100, 'p');
    std::atomic<bool> done{false};
    // Starts as true, so that the false expected below can only come from the call.
    bool added = true;
    {
        WaitGate gate;
        BoundedThread producer("a stoppable enqueue on a full queue, then its stop", [&] {
            added = queue.enqueue(std::move(value), stop.get_token(), ec);
            done = true;
        });
        gate.awaitArrivals(1);
        stop.request_stop();
        producer.join();
    }
    EXPECT_FALSE(added);
    EXPECT_EQ(ec, BQueueErrc::stopped);
    // The string was offered as an rvalue and the put waited with it, yet the stop must leave it
    // whole: the move may happen only once there is room.
    EXPECT_EQ(value, std::string(100, 'p'));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.dequeue(), "first");
}

TEST(BQueueStopTest, StoppableWaitsTakeValuesRoomAndTheCloseLikeTheOthers) {
    Queue queue(1);
    // Kept alive and never asked to stop, so its token reports stop_possible() throughout while no
    // stop comes. Only the put, the take or the close can end these waits.
    std::stop_source never;
    std::error_code takeCode, putCode;
    std::optional<std::string> taken;
    bool added = false;
    {
        WaitGate gate;
        BoundedThread consumer("a stoppable dequeue, then a put",
                               [&] { taken = queue.dequeue(never.get_token(), takeCode); });
        gate.awaitArrivals(1);
        queue.enqueue("v");
        consumer.join();
        // The consumer has been joined, so "v" is gone and this put finds room. It fills the queue
        // of capacity one, so that the producer below has to wait.
        queue.enqueue("full");
        BoundedThread producer("a stoppable enqueue on a full queue, then a take",
                               [&] { added = queue.enqueue(std::string("w"), never.get_token(), putCode); });
        // The count runs from the making of the gate: the consumer's wait was the first arrival
        // and the producer's is the second.
        gate.awaitArrivals(2);
        EXPECT_EQ(queue.dequeue(), "full");
        producer.join();
    }
    EXPECT_EQ(taken, "v");
    EXPECT_FALSE(takeCode);
    EXPECT_TRUE(added);
    EXPECT_FALSE(putCode);

    // A close releases stoppable waiters on both sides. Each has a token of
    // its own: the callbacks of one token are listed through their waiters'
    // stacks under a lock of atomics that helgrind cannot follow, and it
    // takes the waiter's later use of its stack for a race.
    std::error_code endCode, closedPutCode;
    std::stop_source neverEither;
    {
        WaitGate gate;
        Queue empty;
        BoundedThread consumer("a stoppable dequeue, then the close",
                               [&] { (void)empty.dequeue(never.get_token(), endCode); });
        // The queue still holds "w" from the block above, which fills its capacity of one, so this
        // put has to wait.
        BoundedThread producer("a stoppable enqueue on a full queue, then the close", [&] {
            (void)queue.enqueue(std::string("x"), neverEither.get_token(), closedPutCode);
        });
        gate.awaitArrivals(2);
        empty.close();
        queue.close();
        consumer.join();
        producer.join();
    }
    EXPECT_EQ(endCode, BQueueErrc::closed);
    EXPECT_EQ(closedPutCode, BQueueErrc::closed);
}

// A stoppable values() loop takes what is queued, then ends without
// throwing at the stop; the values put after it stay queued.
TEST(BQueueStopTest, AStoppableValuesLoopEndsQuietlyAtTheStop) {
    if (!testing_support::stopsFromOtherThreadsAreFollowed())
        GTEST_SKIP() << "a stop from another thread, which this race detector cannot follow";
    BQueue<int> queue;
    std::stop_source stop;
    std::vector<int> seen;
    queue.enqueue(1);
    queue.enqueue(2);
    {
        WaitGate gate;
        BoundedThread loop("a values(stop) loop, then the stop", [&] {
            for (int value : queue.values(stop.get_token())) seen.push_back(value);
        });
        gate.awaitArrivals(1);  // both taken, and the loop waits for a third
        stop.request_stop();
        loop.join();
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    queue.enqueue(3);
    EXPECT_EQ(queue.size(), 1u);

    // A stop already requested: a value that can be taken at once is, then
    // the loop ends; a close with a reason still ends it by throwing.
    std::vector<int> after;
    for (int value : queue.values(stop.get_token())) after.push_back(value);
    EXPECT_EQ(after, (std::vector<int>{3}));
    queue.close(std::make_exception_ptr(std::runtime_error("reason")));
    std::stop_source never;
    // This token has no stop requested, so the loop cannot end quietly through it: the exception
    // must come from the close.
    EXPECT_THROW(for (int value : queue.values(never.get_token()))(void) value, std::runtime_error);
}

TEST(BQueueStopTest, AStoppableWaitDoneEndsAtTheStopOrWhenAllIsDone) {
    if (!testing_support::stopsFromOtherThreadsAreFollowed())
        GTEST_SKIP() << "a stop from another thread, which this race detector cannot follow";
    BQueue<int> queue;
    std::stop_source never;
    EXPECT_TRUE(queue.waitDone(never.get_token())) << "nothing unfinished: at once";
    // A put and a take with no taskDone leave one value unfinished. The queue is empty, yet
    // waitDone must still wait.
    queue.enqueue(1);
    (void)queue.dequeue();

    std::stop_source stop;
    // True here, so the stopped wait has to write false. That false is then the starting value for
    // the second wait, which has to write true.
    bool done = true;
    {
        WaitGate gate;
        BoundedThread waiter("waitDone(stop), then the stop", [&] { done = queue.waitDone(stop.get_token()); });
        gate.awaitArrivals(1);
        stop.request_stop();
        waiter.join();
    }
    EXPECT_FALSE(done) << "stopped with a value unfinished";

    {
        WaitGate gate;
        BoundedThread waiter("waitDone(stop), then taskDone", [&] { done = queue.waitDone(never.get_token()); });
        gate.awaitArrivals(1);
        // One call settles the one value taken above, and that alone releases the waiter, whose
        // token is never stopped.
        queue.taskDone();
        waiter.join();
    }
    EXPECT_TRUE(done);
}

#endif  // __cpp_lib_jthread

// --- The values() loop -------------------------------------------------------------

#if defined(__cpp_lib_concepts)
static_assert(std::input_iterator<BQueue<std::unique_ptr<int>>::ValueRange::iterator>);
// The end of the range need not have the iterator's type: since C++17 a range-based for only needs
// the two to compare, which this checks.
static_assert(std::sentinel_for<BQueue<int>::ValueRange::Sentinel, BQueue<int>::ValueRange::iterator>);
#endif

// The parameter is the number of loops that share the queue: one, which must see all the values in
// order, or three, which split them.
class BQueueValuesTest : public ::testing::TestWithParam<int> {};

TEST_P(BQueueValuesTest, EveryValueReachesOneLoopAndEveryLoopEndsAtTheClose) {
    const int consumers = GetParam();
    constexpr int kValues = 2000;
    // The values can be moved but not copied, so a loop that needed a copy would not compile. With
    // room for 16 of 2000 values, the puts depend on the loops taking them.
    BQueue<std::unique_ptr<int>> queue(16);
    std::mutex mutex;
    std::vector<int> seen;
    BoundedThreads loops;
    for (int c = 0; c < consumers; ++c)
        loops.start("a values() loop, ended by the close", [&] {
            // Each loop collects into its own vector and takes the mutex once, after its queue has
            // ended, so the lock does not make the loops take turns.
            std::vector<int> mine;
            for (std::unique_ptr<int> value : queue.values()) mine.push_back(*value);
            // Each loop sees its values in the order they were put.
            EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
            std::lock_guard<std::mutex> held(mutex);
            seen.insert(seen.end(), mine.begin(), mine.end());
        });
    // On a queue of capacity 16, the puts wait for the loops: bounded.
    withinBound("2000 puts for the loops", [&] {
        for (int v = 0; v < kValues; ++v) queue.enqueue(std::make_unique<int>(v));
    });
    // Up to 16 values may still be queued here. The loops must take them before they end, or the
    // comparison below finds values missing.
    queue.close();
    loops.join();
    std::sort(seen.begin(), seen.end());
    std::vector<int> all(kValues);
    for (int v = 0; v < kValues; ++v) all[v] = v;
    // One comparison with 0 to 1999 catches both faults: a lost value leaves a gap, and a value
    // delivered twice makes the vector longer.
    EXPECT_EQ(seen, all);
}

INSTANTIATE_TEST_SUITE_P(Consumers, BQueueValuesTest, ::testing::Values(1, 3));

TEST(BQueueValuesTest, AnEmptyClosedQueueLoopsNotAtAll) {
    BQueue<int> queue;
    queue.close();
    int steps = 0;
    // Adding 1 makes a stray value of 0 count as well, so steps stays 0 only if the body never
    // runs.
    for (int value : queue.values()) steps += value + 1;
    EXPECT_EQ(steps, 0);
}

// --- Close with a reason -------------------------------------------------------------

struct ReadFailed : std::runtime_error {
    // A type of its own, so that EXPECT_THROW can tell the reason given to close from the
    // BQueueClosed of a plain close.
    ReadFailed() : std::runtime_error("read failed") {}
};

std::exception_ptr readFailed() { return std::make_exception_ptr(ReadFailed()); }

TEST(BQueueCloseReasonTest, TheReasonComesOnceTheValuesBeforeTheCloseAreTaken) {
    Queue queue;
    queue.enqueue("1");
    queue.enqueue("2");
    EXPECT_EQ(queue.closeReason(), nullptr);
    queue.close(readFailed());
    ASSERT_NE(queue.closeReason(), nullptr);
    EXPECT_THROW(std::rethrow_exception(queue.closeReason()), ReadFailed);
    EXPECT_THROW(queue.enqueue("3"), BQueueClosed) << "puts see a plain close";
    std::error_code ec;
    EXPECT_FALSE(queue.tryEnqueue(std::string("3"), ec));
    EXPECT_EQ(ec, BQueueErrc::closed);

    EXPECT_EQ(queue.dequeue(), "1");
    EXPECT_EQ(queue.dequeue(ec), "2");
    EXPECT_THROW((void)queue.dequeue(), ReadFailed);
    // Throwing the reason does not use it up, so several consumers can each learn why the stream
    // ended.
    EXPECT_THROW((void)queue.dequeue(), ReadFailed) << "every time";
    // With a code the take does not throw the reason but reports closed; a caller who wants the
    // reason asks closeReason().
    EXPECT_EQ(queue.dequeue(ec), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::closed);
    EXPECT_EQ(queue.tryDequeue(), std::nullopt);
    // The forms without a code that may give up return no value here instead of throwing, and at
    // once: the hour is not waited out.
    EXPECT_EQ(queue.dequeueFor(1h), std::nullopt);
}

TEST(BQueueCloseReasonTest, AValuesLoopEndsByRethrowingTheReason) {
    Queue queue;
    queue.enqueue("1");
    queue.close(readFailed());
    std::vector<std::string> seen;
    EXPECT_THROW(
        {
            for (std::string value : queue.values()) seen.push_back(value);
        },
        ReadFailed);
    // The loop body ran for "1" before the exception came, so a reason does not cost the values
    // put before the close.
    EXPECT_EQ(seen, std::vector<std::string>{"1"});
}

TEST(BQueueCloseReasonTest, ABlockedTakeIsReleasedWithTheReason) {
    Queue queue;
    WaitGate gate;
    std::thread closer([&] {
        // The close waits until the take is blocked, so the exception has to reach a sleeping
        // waiter and not one that finds the queue closed on its way in.
        gate.awaitArrivals(1);
        queue.close(readFailed());
    });
    EXPECT_THROW(withinBound("dequeue(), released by a close with a reason", [&] { return queue.dequeue(); }),
                 ReadFailed);
    closer.join();
}

TEST(BQueueCloseReasonTest, TheFirstCloseWinsAndANullReasonIsAPlainClose) {
    Queue plainFirst;
    plainFirst.close();
    // The queue is closed already, so this reason is dropped: closeReason() stays null and takes
    // throw the plain BQueueClosed.
    plainFirst.close(readFailed());
    EXPECT_EQ(plainFirst.closeReason(), nullptr);
    EXPECT_THROW((void)plainFirst.dequeue(), BQueueClosed);

    Queue reasonFirst;
    reasonFirst.close(readFailed());
    reasonFirst.close();
    // Neither the plain close above nor this other reason replaces the first one, so takes still
    // throw ReadFailed.
    reasonFirst.close(std::make_exception_ptr(std::logic_error("later")));
    EXPECT_THROW((void)reasonFirst.dequeue(), ReadFailed);

    Queue nullReason;
    // A null reason still closes the queue. Takes must then throw BQueueClosed, since there is no
    // exception to rethrow.
    nullReason.close(nullptr);
    EXPECT_TRUE(nullReason.isClosed());
    EXPECT_EQ(nullReason.closeReason(), nullptr);
    EXPECT_THROW((void)nullReason.dequeue(), BQueueClosed);
}

TEST(BQueueCloseReasonTest, ErrorCodeFormsLeaveTheLockFree) {
    Queue queue;
    queue.close(readFailed());
    std::error_code ec;
    EXPECT_EQ(queue.dequeue(ec), std::nullopt);
    // Asked from another thread because a lock left behind by dequeue(ec) would belong to this
    // one. The other thread would then be stuck in isClosed().
    onAnotherThread([&] { EXPECT_TRUE(queue.isClosed()); });
}

}  // namespace
