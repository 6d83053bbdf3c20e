// Signals at a high rate while threads wait in the queue: SIGALRM, its
// handler installed without SA_RESTART, sent about every 100 microseconds to
// each thread in a blocking, timed or stoppable wait, put or take. An
// interrupted kernel wait must neither end the call early nor lose, add or
// duplicate a value: a blocking wait ends with what it waited for and waits
// once for it, a timed one never before its limit. Built as C++20, so that
// the stoppable waits take part. Skipped where there are no signals.
#include <mpd/platform/Platform.h>
#include <mpd/queue/BQueue.h>
#include <mpd/threads/Thread.h>

#include <Eventually.h>
#include <SignalStorm.h>
#include <WaitGate.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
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

using testing_support::eventually;
using testing_support::kGenerous;
using testing_support::SignalStorm;
using testing_support::WaitGate;

namespace {

using Queue = BQueue<int>;

// Signals a waiting thread must have handled, inside its wait, before the
// test gives it what it waits for.
constexpr int kSignalsInTheWait = 20;

// Joins with single spaces: the separator is empty while out is still empty, so {7, 8} gives "7 8"
// with no leading space and an empty list gives "".
std::string text(const std::vector<int>& values) {
    std::string out;
    for (const int v : values) out += (out.empty() ? "" : " ") + std::to_string(v);
    return out;
}

// An empty optional becomes the word "none", which the tables of cases below name as the expected
// result of a timed take that got nothing.
std::string text(const std::optional<int>& value) { return value ? std::to_string(*value) : "none"; }

// Takes without waiting until the queue has nothing to give, keeping the queue's order. The tests
// call it after joining the waiting thread, so nobody else is adding or taking meanwhile.
std::vector<int> drain(Queue& queue) {
    std::vector<int> values;
    while (const std::optional<int> value = queue.tryDequeue()) values.push_back(*value);
    return values;
}

// A thread that must end once released; one that does not, within a bound
// that only a hang reaches, ends the test program, naming the case, rather
// than hang it.
void joinOrEnd(std::thread& thread, const std::atomic<bool>& returned, const std::string& what) {
    // The flag is polled before the join because join itself has no limit: joining a thread stuck
    // in its wait would block the whole program.
    if (!eventually([&] { return returned.load(); })) {
        std::fprintf(stderr, "%s: the wait did not end once released\n", what.c_str());
        std::abort();
    }
    // Reached once the thread has set its flag, so what it wrote before that can be read after
    // this call.
    thread.join();
}

// --- Waits that end with what they wait for -------------------------------

// Two queues, for the waits on several; `queue` is bounded when a case says so.
struct Queues {
    // Capacity 0 selects the default constructor, so a case can ask for an unbounded queue without
    // a second type. The other queue is default-constructed in either case.
    explicit Queues(std::size_t capacity) : queue(capacity ? Queue(capacity) : Queue()) {}
    Queue queue;
    Queue other;
};

// One row of the table that the first test runs: setUp on the test's thread, wait on the signalled
// thread, then release on the test's thread once the signals have arrived. The result and the
// leftovers are compared after the thread is joined.
struct BlockingCase {
    const char* name;
    std::size_t capacity;  // 0: unbounded
    std::function<void(Queues&)> setUp;
    std::function<std::string(Queues&)> wait;  // on the signalled thread
    std::function<void(Queues&)> release;      // gives what the wait waits for
    std::string result;                        // what the wait gives
    std::vector<int> left;                     // in the queue at the end
};

// Puts 1, 2 and so on until the queue is at its capacity: with capacity 2, size 0 puts 1 and size
// 1 puts 2. The cases that use it give a capacity of 1 or 2, so the next put has to wait.
void fill(Queues& q) {
    while (q.queue.size() < q.queue.capacity()) q.queue.enqueue(static_cast<int>(q.queue.size()) + 1);
}

std::vector<BlockingCase> blockingCases() {
    const auto put7 = [](Queues& q) { q.queue.enqueue(7); };
    // Frees one slot by taking the oldest value. With capacity 2 the queue goes from 1, 2 to 2,
    // and the waiting put of 9 then leaves {2, 9}.
    const auto takeOne = [](Queues& q) { (void)q.queue.dequeue(); };
    const auto nothing = [](Queues&) {};
    std::vector<BlockingCase> cases = {
        {"dequeue", 0, nothing, [](Queues& q) { return std::to_string(q.queue.dequeue()); }, put7, "7", {}},
        {"dequeue with a code",
         0,
         nothing,
         [](Queues& q) {
             // An error is returned as its message, so a wait that fails shows up as a mismatch
             // with the expected "7" and the trace says why.
             std::error_code ec;
             const std::optional<int> value = q.queue.dequeue(ec);
             return ec ? ec.message() : text(value);
         },
         put7,
         "7",
         {}},
        {"dequeueFor", 0, nothing, [](Queues& q) { return text(q.queue.dequeueFor(kGenerous)); }, put7, "7", {}},
        {"dequeueUntil, system clock",
         0,
         nothing,
         [](Queues& q) { return text(q.queue.dequeueUntil(std::chrono::system_clock::now() + kGenerous)); },
         put7,
         "7",
         {}},
        {"dequeueSome",
         0,
         nothing,
         [](Queues& q) {
             std::vector<int> out;
             (void)q.queue.dequeueSome(std::back_inserter(out), 4);
             return text(out);
         },
         [](Queues& q) {
             // Both values go in with one call, since the case expects "7 8" from a single
             // dequeueSome; with two separate puts the waiter could wake after the first and
             // return 7 alone.
             const int values[] = {7, 8};
             q.queue.enqueueRange(std::begin(values), std::end(values));
         },
         "7 8",
         {}},
        {"dequeueSomeFor",
         0,
         nothing,
         [](Queues& q) {
             std::vector<int> out;
             (void)q.queue.dequeueSomeFor(std::back_inserter(out), 4, kGenerous);
             return text(out);
         },
         put7,
         "7",
         {}},
        {"values loop",
         0,
         nothing,
         [](Queues& q) {
             // Leaves the loop at its first value, so the case covers one wait of the iteration;
             // "ended" comes back if the loop finishes without giving any.
             for (const int value : q.queue.values()) return std::to_string(value);
             return std::string("ended");
         },
         put7,
         "7",
         {}},
        {"dequeueAny",
         0,
         nothing,
         [](Queues& q) { return std::to_string(std::get<1>(dequeueAny(q.queue, q.other))); },
         [](Queues& q) { q.other.enqueue(7); },
         "7",
         {}},
        {"dequeueAnyFor",
         0,
         nothing,
         [](Queues& q) {
             // Index 0 stands for the first queue passed, which is where put7 puts its value. The
             // dequeueAny case above reads index 1 instead, because its release puts into q.other.
             const auto got = dequeueAnyFor(kGenerous, q.queue, q.other);
             return got ? std::to_string(std::get<0>(*got)) : "none";
         },
         put7,
         "7",
         {}},
        {"enqueue on a full queue",
         1,
         fill,
         [](Queues& q) {
             q.queue.enqueue(9);
             return std::string("added");
         },
         takeOne,
         "added",
         {9}},
        {"enqueue with a code on a full queue",
         2,
         fill,
         [](Queues& q) {
             // The queue holds 1 and 2, so this put waits. Once takeOne has removed the 1, the 9
             // goes in behind the 2.
             std::error_code ec;
             return q.queue.enqueue(9, ec) ? std::string("added") : ec.message();
         },
         takeOne,
         "added",
         {2, 9}},
        {"enqueueFor on a full queue",
         1,
         fill,
         [](Queues& q) { return q.queue.enqueueFor(9, kGenerous) ? "added" : "gave up"; },
         takeOne,
         "added",
         {9}},
        {"enqueueUntil on a full queue",
         1,
         fill,
         [](Queues& q) {
             return q.queue.enqueueUntil(9, std::chrono::system_clock::now() + kGenerous) ? "added" : "gave up";
         },
         takeOne,
         "added",
         {9}},
        {"enqueueRange on a full queue",
         2,
         fill,
         [](Queues& q) {
             const int values[] = {9, 10};
             q.queue.enqueueRange(std::begin(values), std::end(values));
             return std::string("added");
         },
         [](Queues& q) {
             // Takes up to two values, and the queue holds exactly 1 and 2, so there is room for
             // the whole range at once and {9, 10} is left.
             std::vector<int> out;
             (void)q.queue.tryDequeueSome(std::back_inserter(out), 2);
         },
         "added",
         {9, 10}},
        {"waitDone",
         0,
         [](Queues& q) {
             // One value is put and taken but not reported done, which gives waitDone something to
             // wait for. The queue is already empty, and the taskDone in the release settles the
             // count.
             q.queue.enqueue(1);
             (void)q.queue.dequeue();
         },
         [](Queues& q) {
             q.queue.waitDone();
             return std::string("done");
         },
         [](Queues& q) { q.queue.taskDone(); },
         "done",
         {}},
        {"waitDoneFor",
         0,
         [](Queues& q) {
             q.queue.enqueue(1);
             (void)q.queue.dequeue();
         },
         [](Queues& q) { return q.queue.waitDoneFor(kGenerous) ? "done" : "gave up"; },
         [](Queues& q) { q.queue.taskDone(); },
         "done",
         {}},
    };
#if defined(__cpp_lib_jthread)
    // Their stop sources live as long as the program, as the cases do.
    static std::stop_source neverStopped;
    // The lambda can name neverStopped without a capture because it is static. No stop is ever
    // requested on it, so the value is what should end the wait; an error would return its message
    // and not match "7".
    cases.push_back({"stoppable dequeue",
                     0,
                     nothing,
                     [](Queues& q) {
                         std::error_code ec;
                         const std::optional<int> value = q.queue.dequeue(neverStopped.get_token(), ec);
                         return ec ? ec.message() : text(value);
                     },
                     put7,
                     "7",
                     {}});
    cases.push_back({"stoppable enqueue on a full queue",
                     1,
                     fill,
                     [](Queues& q) {
                         std::error_code ec;
                         return q.queue.enqueue(9, neverStopped.get_token(), ec) ? std::string("added")
                                                                                 : ec.message();
                     },
                     takeOne,
                     "added",
                     {9}});
#endif
    // Lambdas kept in the rows capture nothing, so the cases stay valid after this function's
    // locals are gone.
    return cases;
}

// Each case gets fresh queues, a fresh gate and a new thread. The order matters: wait until the
// thread is in its wait, let signals hit it there, check that it is still waiting, and only then
// release it.
TEST(BQueueSignalTest, AnInterruptedWaitEndsOnlyWithWhatItWaitsForAndWaitsOnce) {
    if (!testing_support::kSignalsExist) GTEST_SKIP() << "this system has no signals";
    SignalStorm storm;
    for (const BlockingCase& c : blockingCases()) {
        SCOPED_TRACE(c.name);
        Queues q(c.capacity);
        c.setUp(q);
        // A plain string shared by two threads: the waiter writes it before setting returned, and
        // the test reads it after the join.
        std::string result;
        std::atomic<bool> returned{false};
        // Points at an object on the waiter's stack, and doubles as the sign that lets the waiter
        // finish: it stays enrolled until the test sets this back to null.
        std::atomic<const SignalStorm::Target*> target{nullptr};
        {
            WaitGate gate;  // open: it counts the waits
            std::thread waiter([&] {
                SignalStorm::Target enrolled(storm);
                // Published before the wait begins, so once the gate has seen the thread arrive,
                // the test can use the pointer without checking for null.
                target = &enrolled;
                result = c.wait(q);
                returned = true;
                // Enrolled until the test has read its count.
                while (target.load()) std::this_thread::sleep_for(1ms);
            });
            // Returns once the waiter has come to its wait; counting signals before that would
            // include ones handled on the way there.
            gate.awaitArrivals(1);
            // The starting point for the count. If the thread has already handled 5 signals here,
            // the next check holds out for 25.
            const int before = target.load()->received();
            EXPECT_TRUE(eventually([&] { return target.load()->received() >= before + kSignalsInTheWait; }))
                << "the waiting thread got no signals";
            // Checked before the release, while nothing has been provided that could end the wait.
            // An ASSERT here would return from the test with the thread still joinable, and the
            // std::thread destructor would then end the program.
            EXPECT_FALSE(returned) << "the wait ended with nothing to end it";
            c.release(q);
            // Does the work of joinOrEnd by hand, because the target must be cleared between
            // seeing returned and joining. With joinOrEnd the waiter would go on sleeping until
            // target is null, and the join would not finish.
            if (!eventually([&] { return returned.load(); })) {
                std::fprintf(stderr, "%s: the wait did not end once released\n", c.name);
                std::abort();
            }
            // Lets the waiter leave its sleep loop and destroy its enrolment. The test must not
            // use the pointer after this.
            target = nullptr;
            waiter.join();
            // Read after the join, so the waiter can add no more arrivals. A second one would mean
            // that a signal had sent the call round its wait again.
            EXPECT_EQ(gate.arrivals(), 1) << "an interrupted wait went back to the queue and waited again";
        }
        EXPECT_EQ(result, c.result);
        // Checks order as well as content: a value lost, added twice or put in the wrong place
        // makes the lists differ.
        EXPECT_EQ(drain(q.queue), c.left);
        // Expected empty in every case, including dequeueAny, where the 7 put here must have been
        // taken by the waiter.
        EXPECT_EQ(drain(q.other), std::vector<int>{});
    }
}

// --- Waits that give up ------------------------------------------------------

constexpr auto kLimit = 200ms;

// Like BlockingCase but without a release: nothing arrives, so the limit has to end the wait. The
// result shows that it gave up, and left shows that a put which gave up did not add its 9.
struct GivingUpCase {
    const char* name;
    std::size_t capacity;
    std::function<void(Queues&)> setUp;
    // Waits kLimit (or until a deadline kLimit ahead) for what never comes;
    // returns what it got, and the moment it had to reach on its own clock.
    std::function<std::string(Queues&)> wait;
    std::string result;
    std::vector<int> left;
    // When true, the test skips its steady-clock check, since the system clock can be set while
    // the wait runs and the two clocks may then disagree on the time passed.
    bool onSystemClock = false;  // judged on that clock alone, by the wait itself
};

// Checks that a wait on the system clock has reached its deadline.
std::string untilChecked(std::chrono::system_clock::time_point deadline, bool gaveUp) {
    // The caller's wait is evaluated as an argument, so it has returned before the clock is read
    // below.
    if (!gaveUp) return "did not give up";
    return std::chrono::system_clock::now() >= deadline ? "gave up" : "gave up before its deadline";
}

std::vector<GivingUpCase> givingUpCases() {
    const auto nothing = [](Queues&) {};
    // Leaves one value taken but not reported done, so that waitDoneFor has something outstanding
    // and must run to its limit.
    const auto unfinished = [](Queues& q) {
        q.queue.enqueue(1);
        (void)q.queue.dequeue();
    };
    return {
        {"dequeueFor", 0, nothing, [](Queues& q) { return text(q.queue.dequeueFor(kLimit)); }, "none", {}},
        {"dequeueFor with a code",
         0,
         nothing,
         [](Queues& q) {
             // The value is ignored and the message compared, so this case checks that the
             // time-out is reported through the code.
             std::error_code ec;
             (void)q.queue.dequeueFor(kLimit, ec);
             return ec.message();
         },
         "BQueue wait timed out",
         {}},
        {"dequeueUntil, system clock",
         0,
         nothing,
         [](Queues& q) {
             // Kept in a variable so that the wait and the check use the very same moment; a
             // second now() + kLimit would be later than the one waited for.
             const auto deadline = std::chrono::system_clock::now() + kLimit;
             return untilChecked(deadline, !q.queue.dequeueUntil(deadline));
         },
         "gave up",
         {},
         true},
        {"dequeueUntil, steady clock",
         0,
         nothing,
         [](Queues& q) { return text(q.queue.dequeueUntil(std::chrono::steady_clock::now() + kLimit)); },
         "none",
         {}},
        {"dequeueSomeFor",
         0,
         nothing,
         [](Queues& q) {
             std::vector<int> out;
             return std::to_string(q.queue.dequeueSomeFor(std::back_inserter(out), 4, kLimit));
         },
         "0",
         {}},
        {"dequeueAnyFor",
         0,
         nothing,
         [](Queues& q) { return dequeueAnyFor(kLimit, q.queue, q.other) ? "a value" : "none"; },
         "none",
         {}},
        {"enqueueFor on a full queue",
         1,
         fill,
         [](Queues& q) { return q.queue.enqueueFor(9, kLimit) ? "added" : "gave up"; },
         "gave up",
         {1}},
        {"enqueueUntil on a full queue, system clock",
         2,
         fill,
         [](Queues& q) {
             // The queue holds 1 and 2 and nobody takes from it, so the put must give up and leave
             // {1, 2}.
             const auto deadline = std::chrono::system_clock::now() + kLimit;
             return untilChecked(deadline, !q.queue.enqueueUntil(9, deadline));
         },
         "gave up",
         {1, 2},
         true},
        {"waitDoneFor",
         0,
         unfinished,
         [](Queues& q) { return q.queue.waitDoneFor(kLimit) ? "done" : "gave up"; },
         "gave up",
         {}},
    };
}

// No gate or release here: each wait runs for about 200 ms and ends by itself, and the test then
// checks what it returned and how long it took.
TEST(BQueueSignalTest, AnInterruptedTimedWaitNeverEndsBeforeItsLimit) {
    if (!testing_support::kSignalsExist) GTEST_SKIP() << "this system has no signals";
    SignalStorm storm;
    // Summed over the cases: the final check asks for at least one signal in all of them together,
    // not in each.
    int signalsInTheWaits = 0;
    for (const GivingUpCase& c : givingUpCases()) {
        SCOPED_TRACE(c.name);
        Queues q(c.capacity);
        c.setUp(q);
        std::string result;
        std::chrono::steady_clock::duration took{};
        std::atomic<bool> returned{false};
        int received = 0;
        std::thread waiter([&] {
            SignalStorm::Target enrolled(storm);
            // Taken before the call, so the limit starts to run at or after this moment and a wait
            // that keeps it cannot measure less than kLimit.
            const auto start = std::chrono::steady_clock::now();
            result = c.wait(q);
            took = std::chrono::steady_clock::now() - start;
            // Read while enrolled still exists, and stored before returned is set, so the test can
            // add it up after the join.
            received = enrolled.received();
            returned = true;
        });
        joinOrEnd(waiter, returned, c.name);
        signalsInTheWaits += received;
        EXPECT_EQ(result, c.result);
        if (!c.onSystemClock) {
            EXPECT_GE(took, kLimit) << "the wait ended early";
        }
        EXPECT_EQ(drain(q.queue), c.left);
    }
    EXPECT_GT(signalsInTheWaits, 0) << "no signal reached a wait";
}

// The platform's own timed waits and sleep, beneath the queue and Thread.
// An event's timed wait may end up to a tick (under 20 ms) early, as the
// platform's contract allows; one that took a signal for its end would end
// at the first one.
TEST(BQueueSignalTest, ThePlatformsTimedWaitsAndSleepLastTheirTime) {
    if (!testing_support::kSignalsExist) GTEST_SKIP() << "this system has no signals";
    SignalStorm storm;
    // One primitive with the shortest time it may take. The event's 180 ms is its 200 ms less the
    // 20 ms tick allowed above; the other two have to last the full 200 ms.
    struct PlatformWait {
        const char* name;
        std::chrono::milliseconds atLeast;
        std::function<bool()> wait;  // true: it ended as though what it waits for came
    };
    // clang-format off: a table, laid out by hand
    const PlatformWait waits[] = {
        {"waitForEventFor", 180ms,
         [] {
             // Nothing signals this event, so a result of true means that something other than its
             // time was taken for the end.
             platform::Event event = platform::createEvent(false);
             const bool signalled = platform::waitForEventFor(event, 200);
             platform::closeEvent(event);
             return signalled;
         }},
        {"Thread::waitFor", kLimit,
         [] {
             // Declared before the thread that refers to it, so that it is destroyed after it.
             std::atomic<bool> letGo{false};
             Thread held([&letGo] {
                 while (!letGo) std::this_thread::sleep_for(1ms);
             });
             held.start();
             const bool ended = held.waitFor(kLimit);
             // Order matters: the thread loops until it sees this flag, so waiting for it first
             // would not return. The wait then makes sure the thread is finished with letGo before
             // both go out of scope.
             letGo = true;
             held.wait();
             return ended;
         }},
        {"sleep", kLimit,
         [] {
             platform::sleep(200);
             // A sleep has no outcome to report, so this satisfies the check on ended and leaves
             // the measured time to decide.
             return false;
         }},
    };
    // clang-format on
    for (const PlatformWait& w : waits) {
        SCOPED_TRACE(w.name);
        bool ended = true;
        std::chrono::steady_clock::duration took{};
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            SignalStorm::Target enrolled(storm);
            const auto start = std::chrono::steady_clock::now();
            ended = w.wait();
            took = std::chrono::steady_clock::now() - start;
            returned = true;
        });
        joinOrEnd(waiter, returned, w.name);
        EXPECT_FALSE(ended) << "the wait ended as though signalled";
        EXPECT_GE(took, w.atLeast);
    }
}

// --- Producers and consumers under the storm -------------------------------

using Value = std::uint64_t;
// With three producers this makes 60000 values in all.
constexpr Value kPerProducer = 20000;

// Puts the producer in the upper 32 bits and the sequence in the lower: producer 2 with sequence 5
// gives 2 * 4294967296 + 5 = 8589934597. Sequences must stay below 2^32 or they would run into the
// producer's bits. Sorted values come out by producer, then by sequence.
Value encode(Value producer, Value sequence) { return producer << 32 | sequence; }

// Every form of put and take, chosen in turn; a timed call that gives up
// must have reached its limit.
struct Mix {
    // Both members are references, so each thread makes its own Mix while all of them work on one
    // queue and one count.
    BQueue<Value>& queue;
    std::atomic<int>& early;

    // The 1 ms must match the limit passed in put and take; start is read just before the call, so
    // a call that kept its limit measures at least that much.
    bool timedOut(std::chrono::steady_clock::time_point start) const {
        return std::chrono::steady_clock::now() - start >= 1ms;
    }

    // Retries with the next form until the value is in. Starting at form 5, 5 % 4 picks
    // enqueueFor; if that gives up, enqueueUntil, tryEnqueue and at last the blocking enqueue
    // follow. The value is therefore put exactly once, by whichever call succeeds.
    void put(Value value, unsigned form) {
        for (;;) {
            const auto start = std::chrono::steady_clock::now();
            switch (form++ % 4) {
            // Cannot meet a closed queue in this test, which closes it after joining the
            // producers.
            case 0: queue.enqueue(value); return;
            case 1:
                if (queue.enqueueFor(value, 1ms)) return;
                if (!timedOut(start)) ++early;
                break;
            case 2:
                if (queue.enqueueUntil(value, start + 1ms)) return;
                if (!timedOut(start)) ++early;
                break;
            default:
                // Does not wait, so there is no limit to check; the yield gives a consumer the
                // chance to make room.
                if (queue.tryEnqueue(value)) return;
                std::this_thread::yield();
            }
        }
    }

    // False once the queue is closed and drained.
    bool take(std::vector<Value>& into, unsigned form) {
        // A timed form that gets nothing moves on to the next, so it reaches a blocking form after
        // two failures at most. The blocking forms decide whether the queue is at its end.
        for (;;) {
            const auto start = std::chrono::steady_clock::now();
            switch (form++ % 4) {
            case 0: {
                std::error_code ec;
                if (const std::optional<Value> value = queue.dequeue(ec)) {
                    into.push_back(*value);
                    return true;
                }
                // The blocking take came back without a value, which is read as closed and drained
                // and ends the consumer's loop.
                return false;
            }
            case 1:
                if (const std::optional<Value> value = queue.dequeueFor(1ms)) {
                    into.push_back(*value);
                    return true;
                }
                // A closed queue may end a timed take before its limit, so such a return is not
                // counted as early.
                if (!timedOut(start) && !queue.isClosed()) ++early;
                break;
            case 2:
                // May append several values, up to 8, in one call; the caller looks at the whole
                // vector at the end, not at one value per call.
                if (queue.dequeueSomeFor(std::back_inserter(into), 8, 1ms) > 0) return true;
                if (!timedOut(start) && !queue.isClosed()) ++early;
                break;
            // Blocks until there is something to take, so a count of 0 stands for closed and
            // drained and gives false.
            default: return queue.dequeueSome(std::back_inserter(into), 8) > 0;
            }
        }
    }
};

// Checks three things: that no timed call gave up early, that each consumer sees a producer's
// values in rising order, and that all consumers together got each value exactly once.
TEST(BQueueSignalTest, ProducersAndConsumersUnderSignalsLoseAndDuplicateNothing) {
    if (!testing_support::kSignalsExist) GTEST_SKIP() << "this system has no signals";
    constexpr unsigned kProducers = 3, kConsumers = 3;
    SignalStorm storm;
    // Four slots between three producers and three consumers keep the queue close to both full and
    // empty, so both sides come to wait.
    BQueue<Value> queue(4);
    std::atomic<int> early{0};
    std::atomic<long> received{0};
    // One vector for each consumer, all created before the threads start, so each thread appends
    // to its own without a lock.
    std::vector<std::vector<Value>> taken(kConsumers);
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            SignalStorm::Target enrolled(storm);
            Mix mix{queue, early};
            // Starts at the consumer's number, so the three begin with different forms. take works
            // on a copy of form, so its retries do not disturb this sequence.
            for (unsigned form = c; mix.take(taken[c], form); ++form) {
            }
            received += enrolled.received();
        });
    std::vector<std::thread> producers;
    for (unsigned p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            SignalStorm::Target enrolled(storm);
            Mix mix{queue, early};
            // The offset p makes the producers use different forms for the same sequence: at s = 0
            // they start with forms 0, 1 and 2.
            for (Value s = 0; s < kPerProducer; ++s) mix.put(encode(p, s), static_cast<unsigned>(s) + p);
            received += enrolled.received();
        });
    for (auto& producer : producers) producer.join();
    // Must follow the producers' joins, or a put could meet a closed queue, and come before the
    // consumers' joins, as closing is what makes take return false and lets them end.
    queue.close();
    for (auto& consumer : threads) consumer.join();

    EXPECT_EQ(early, 0) << "timed calls gave up before their limit";
    EXPECT_GT(received, 0) << "no signal reached a producer or consumer";
    std::vector<Value> all;
    for (unsigned c = 0; c < kConsumers; ++c) {
        // The largest sequence seen from each producer, valid where any is set. The flag is needed
        // because 0 is also a real sequence: the first value, #0, is not greater than the initial
        // 0.
        std::vector<Value> last(kProducers, 0);
        std::vector<bool> any(kProducers, false);
        for (const Value v : taken[c]) {
            const Value p = v >> 32, s = v & 0xFFFFFFFFu;
            // Stops before p is used as an index below. Returning here is possible because every
            // thread has been joined.
            ASSERT_LT(p, kProducers);
            // Holds for one consumer at a time: gaps are fine, as others take the values between,
            // but 7 after 7 or 7 after 9 fails.
            EXPECT_TRUE(!any[p] || s > last[p])
                << "consumer " << c << " took producer " << p << "'s #" << s << " after #" << last[p];
            any[p] = true;
            last[p] = s;
        }
        all.insert(all.end(), taken[c].begin(), taken[c].end());
    }
    // How the consumers share the values varies from run to run; sorting removes that and matches
    // the order in which expected is built.
    std::sort(all.begin(), all.end());
    std::vector<Value> expected;
    for (Value p = 0; p < kProducers; ++p)
        for (Value s = 0; s < kPerProducer; ++s) expected.push_back(encode(p, s));
    // Shows by how many values the lists differ in length. The comparison after it also catches
    // one value lost and another doubled, where the sizes agree.
    EXPECT_EQ(all.size(), expected.size());
    EXPECT_TRUE(all == expected) << "values lost or duplicated";
}

}  // namespace
