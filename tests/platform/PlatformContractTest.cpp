// The contract of the platform layer, run against whichever backend is built.
#include <mpd/platform/Platform.h>
#include <mpd/platform/TestSeams.h>

#include <Eventually.h>
#include <Toolchain.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace mpd;

using testing_support::eventually;
using testing_support::holdsFor;

namespace {

// --- Critical sections -----------------------------------------------------

class CriticalSectionTest : public ::testing::Test {
protected:
    // The section is set up and deleted around each test, as GoogleTest builds a new fixture
    // object for every one. A test must have left it and joined its threads before the destructor
    // runs.
    CriticalSectionTest() { platform::initializeCriticalSection(section); }
    ~CriticalSectionTest() override { platform::deleteCriticalSection(section); }

    platform::CriticalSection section;
};

TEST_F(CriticalSectionTest, ExcludesOtherThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    // Being a plain long, it loses updates as soon as two threads are inside the section together.
    long counter = 0;  // deliberately not atomic: only the section guards it
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                platform::enterCriticalSection(section);
                const long seen = counter;
                // Yielding between the read and the write invites another thread in at the worst
                // moment. If two threads both read 7, both write 8, and the final sum comes out
                // one short.
                std::this_thread::yield();
                counter = seen + 1;
                platform::leaveCriticalSection(section);
            }
        });
    for (auto& thread : threads) thread.join();
    // With nothing lost the sum is 4 * 5000 = 20000.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// The section counts its holder's entries: two enters need two leaves. A second thread shows from
// outside when it really becomes free, since the holder itself could enter at any time.
TEST_F(CriticalSectionTest, HolderReentersAndFreesItAfterAsManyLeaves) {
    platform::enterCriticalSection(section);
    platform::enterCriticalSection(section);  // must not block
    platform::leaveCriticalSection(section);

    std::atomic<bool> otherEntered{false};
    std::thread other([&] {
        platform::enterCriticalSection(section);
        otherEntered = true;
        platform::leaveCriticalSection(section);
    });
    // One entry is still held here, so the other thread has to stay blocked for the whole watching
    // period.
    EXPECT_TRUE(holdsFor([&] { return !otherEntered; })) << "free after one leave of two";

    platform::leaveCriticalSection(section);
    EXPECT_TRUE(eventually([&] { return otherEntered.load(); }));
    other.join();
}

TEST(CriticalSectionSeamTest, CountsLiveSections) {
    // Compared as a difference, so sections that are alive elsewhere in the process do not disturb
    // the test.
    const auto before = platform::seams::liveCriticalSections();
    platform::CriticalSection section;
    platform::initializeCriticalSection(section);
    EXPECT_EQ(platform::seams::liveCriticalSections(), before + 1);
    platform::deleteCriticalSection(section);
    EXPECT_EQ(platform::seams::liveCriticalSections(), before);
}

// --- Atomic count ----------------------------------------------------------

TEST(AtomicCountTest, ReturnsNewValuesAndLosesNoUpdate) {
    // Each call returns the value after its change, so the steps read 1, 0, -1, 0. The count may
    // go below zero, and it ends at zero, which the threaded part below starts from.
    platform::AtomicCount count{};
    EXPECT_EQ(platform::interlockedRead(count), 0);
    EXPECT_EQ(platform::interlockedIncrement(count), 1);
    EXPECT_EQ(platform::interlockedDecrement(count), 0);
    EXPECT_EQ(platform::interlockedDecrement(count), -1);
    EXPECT_EQ(platform::interlockedIncrement(count), 0);

    constexpr int kThreads = 4;
    constexpr int kRounds = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                platform::interlockedIncrement(count);
                // Threads 0 and 2 take back each increment and add nothing in the end, while
                // threads 1 and 3 add 50000 each. Both operations thus compete, and the total must
                // be 4 / 2 * 50000 = 100000.
                if (t % 2 == 0) platform::interlockedDecrement(count);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(platform::interlockedRead(count), kThreads / 2 * kRounds);
}

// --- Events ----------------------------------------------------------------

class EventTest : public ::testing::Test {
protected:
    // Sets that come before a waiter wakes merge into one signal, so one set per waiter might not
    // be enough; the loop sets again until the count of releases reaches the number of waiters.
    // The event is closed after the joins, because a waiter may still be inside its wait until
    // then.
    ~EventTest() override {
        // Let go any waiter that a failed expectation left blocked.
        while (released < static_cast<int>(waiters.size())) {
            platform::setEvent(event);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& waiter : waiters) waiter.join();
        platform::closeEvent(event);
    }

    // A thread that waits once on the event and then counts its release.
    void startWaiter() {
        waiters.emplace_back([this] {
            platform::waitForEvent(event);
            // Counted after the wait has returned, so the number tells how many waiters got
            // through, not how many started.
            ++released;
        });
    }

    // The event holds no signal: a new waiter blocks, and the next set lets it go.
    void expectTheNextWaitToBlockUntilASet() {
        // Needs a test that has started no waiter yet, since it expects the count to go from 0 to
        // exactly 1. Call it at most once in a test. The waiter is watched while blocked first;
        // otherwise a leftover signal could pass for the one set here.
        startWaiter();
        EXPECT_TRUE(holdsFor([&] { return released == 0; }));
        platform::setEvent(event);
        EXPECT_TRUE(eventually([&] { return released == 1; }));
    }

    // Created without a signal. A test may put another event in its place, after closing this one;
    // the destructor closes whichever is here at the end.
    platform::Event event = platform::createEvent(false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
};

TEST_F(EventTest, CreatedSignalledLetsOneWaitThroughThenResetsItself) {
    // The fixture's event starts without a signal, so it is closed and replaced by one that starts
    // with it.
    platform::closeEvent(event);
    event = platform::createEvent(true);
    // Checked before waiting, because a wait on a null handle also returns at once and would look
    // like a kept signal.
    ASSERT_NE(event, nullptr);
    platform::waitForEvent(event);        // returns at once
    expectTheNextWaitToBlockUntilASet();  // reset itself after that wait
}

TEST_F(EventTest, SetWithNoWaiterStaysPendingForTheNextWait) {
    ASSERT_NE(event, nullptr);
    platform::setEvent(event);
    platform::waitForEvent(event);  // returns at once: the signal was kept
}

TEST_F(EventTest, SeveralSetsLeaveOnePendingSignal) {
    platform::setEvent(event);
    platform::setEvent(event);
    platform::setEvent(event);
    // Takes the single signal that the three sets merged into. Had the event counted its sets, two
    // would remain and the waiter started next would not block.
    platform::waitForEvent(event);
    expectTheNextWaitToBlockUntilASet();
}

TEST_F(EventTest, ResetClearsAPendingSignal) {
    platform::setEvent(event);
    platform::resetEvent(event);
    expectTheNextWaitToBlockUntilASet();
}

TEST_F(EventTest, EachSetReleasesExactlyOneOfSeveralWaiters) {
    constexpr int kWaiters = 3;
    for (int i = 0; i < kWaiters; ++i) startWaiter();
    // The first check sees the release arrive, and the second sees that no other follows. After
    // set 1 the count must reach 1 and stay there while two threads remain blocked; a set that
    // woke them all would show 3.
    for (int set = 1; set <= kWaiters; ++set) {
        platform::setEvent(event);
        // Giving up here leaves threads blocked on the event, and the fixture's destructor lets
        // them go.
        ASSERT_TRUE(eventually([&] { return released == set; }));
        EXPECT_TRUE(holdsFor([&] { return released == set; }));
    }
}

TEST_F(EventTest, HookRunsOnTheWaitingThreadBeforeTheWait) {
    // The hook is a plain function with an untyped pointer, so its lambda can capture nothing.
    // Whatever it needs to read or record travels in this struct.
    struct Context {
        platform::Event event;
        std::thread::id thread;
    } context{event, {}};
    platform::seams::setBeforeEventWait(
        [](void* raw) {
            auto* c = static_cast<Context*>(raw);
            c->thread = std::this_thread::get_id();
            platform::setEvent(c->event);  // so the wait that follows returns
        },
        &context);
    // The event holds no signal at this point, so the wait can return only because the hook set it
    // first.
    platform::waitForEvent(event);
    // Removed before the context goes out of scope, as a later wait would otherwise call the hook
    // with a pointer to a dead object.
    platform::seams::setBeforeEventWait(nullptr, nullptr);
    EXPECT_EQ(context.thread, std::this_thread::get_id());
}

// The timed wait: a pending signal is taken at once; without one it waits
// out its limit and consumes nothing; a set during the wait ends it.
TEST_F(EventTest, TimedWaitTakesAPendingSignalAtOnceEvenWithZero) {
    // With 0 there is no time to wait, so success proves that a pending signal is looked at before
    // the limit. With 60000 a wait that sat out its limit would take a minute and miss the
    // 30-second bound.
    for (std::uint32_t limit : {0u, 60000u}) {
        platform::setEvent(event);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(platform::waitForEventFor(event, limit)) << "limit " << limit;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // A limit of zero makes this a probe: it reports whether a signal is left and does not
        // block.
        EXPECT_FALSE(platform::waitForEventFor(event, 0)) << "the signal was consumed";
    }
}

TEST_F(EventTest, TimedWaitWithoutASignalTimesOutAfterItsLimit) {
    using std::chrono::milliseconds;
    // The accepted range is from 80 ms up to, but not including, 5100 ms. The wide upper side
    // leaves room for a loaded machine.
    constexpr std::uint32_t kLimit = 100;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::waitForEventFor(event, kLimit));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The contract allows a timer tick either way; anything else is a fault.
    EXPECT_GE(waited, milliseconds(kLimit - 20));
    EXPECT_LT(waited, milliseconds(kLimit + 5000));
    expectTheNextWaitToBlockUntilASet();  // a time-out leaves no signal behind
}

TEST_F(EventTest, SetDuringATimedWaitEndsItSignalled) {
    // Starts at -1 for a wait that has not returned, then becomes 1 for a signal or 0 for a
    // time-out, so the test can tell a blocked wait from either result.
    std::atomic<int> outcome{-1};
    // The limit is ten minutes, so that a return soon after the set comes from the signal and not
    // from the limit.
    std::thread waiter([&] { outcome = platform::waitForEventFor(event, 600000) ? 1 : 0; });
    EXPECT_TRUE(holdsFor([&] { return outcome == -1; }));
    platform::setEvent(event);
    EXPECT_TRUE(eventually([&] { return outcome != -1; }));
    waiter.join();
    EXPECT_EQ(outcome, 1);
}

TEST_F(EventTest, HookRunsBeforeATimedWaitToo) {
    int calls = 0;
    platform::seams::setBeforeEventWait([](void* raw) { ++*static_cast<int*>(raw); }, &calls);
    // Even a wait that cannot block runs the hook, once. The event has no signal, so the result is
    // false.
    EXPECT_FALSE(platform::waitForEventFor(event, 0));
    platform::seams::setBeforeEventWait(nullptr, nullptr);
    EXPECT_EQ(calls, 1);
}

TEST(EventSeamTest, FailedCreationReturnsNullOnceAskedFor) {
    // The request is used up by the creation it fails. That is why the next call, with the same
    // argument, succeeds.
    platform::seams::failNext(platform::seams::Call::createEvent);
    EXPECT_EQ(platform::createEvent(true), nullptr);
    platform::Event event = platform::createEvent(true);
    EXPECT_NE(event, nullptr) << "only the next creation fails";
    platform::closeEvent(event);

    // The second argument is the number of calls to let through first: with 1, the next creation
    // succeeds and the one after it returns null.
    platform::seams::failNext(platform::seams::Call::createEvent, 1);
    event = platform::createEvent(true);
    EXPECT_NE(event, nullptr) << "the first creation succeeds";
    EXPECT_EQ(platform::createEvent(true), nullptr) << "the one after it fails";
    platform::closeEvent(event);
}

// A wait whose kernel call fails is neither a signal nor a time-out: the
// process ends, naming the call.
TEST(EventSeamDeathTest, AWaitWhoseKernelCallFailsEndsTheProcessWithAMessage) {
    // This style runs the test program afresh for the child process instead of going on in a plain
    // fork, which matters in a program whose tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lambdas capture nothing, so they convert to one plain function pointer type. The
    // wrappers also hide that one wait returns a result and the other does not.
    const struct {
        const char* name;
        void (*wait)(platform::Event);
    } waits[] = {
        {"waitForEvent", [](platform::Event event) { platform::waitForEvent(event); }},
        {"waitForEventFor", [](platform::Event event) { platform::waitForEventFor(event, 60000); }},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.name);
        // The statement runs in the child process, so the failure armed there never reaches the
        // parent's later tests. The event has no signal, and the text printed after the wait shows
        // up in the report if the wait returns instead of ending the process.
        EXPECT_DEATH(
            {
                platform::Event event = platform::createEvent(false);
                platform::seams::failNext(platform::seams::Call::waitForEvent);
                w.wait(event);
                std::fputs("the wait returned\n", stderr);
            },
            "fatal: .* failed with error");
    }
}

// --- Threads ---------------------------------------------------------------

// What a test thread does: blocks until let go, then records that it ran.
struct Work {
    // Set once the routine has begun. A test waits for it to know that the thread is past its
    // start and in the holding loop or about to enter it.
    std::atomic<bool> started{false};
    // True from the start, so a thread begun directly runs straight through; startHeld clears it
    // to hold the routine.
    std::atomic<bool> letGo{true};
    std::atomic<bool> finished{false};
    // A count and not a flag, so that a routine run twice is noticed.
    std::atomic<int> runs{0};
    // Not atomic: a test writes it before the thread is resumed, and the routine only reads it.
    unsigned result = 0;
};

unsigned MPD_PLATFORM_THREAD_CALL doWork(void* argument) {
    auto* work = static_cast<Work*>(argument);
    ++work->runs;
    work->started = true;
    while (!work->letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Copied out before finished is set. A test that sees finished may return and destroy the Work
    // object, so reading the result from it afterwards would come too late.
    const unsigned result = work->result;
    work->finished = true;  // the last touch of work
    return result;
}

// Starts a thread that runs doWork and returns once the routine has begun;
// the routine then holds until work.letGo. Null if it cannot be created.
platform::ThreadHandle startHeld(Work& work) {
    // Cleared before the thread exists, so the routine cannot slip past its loop.
    work.letGo = false;
    platform::ThreadHandle thread = platform::beginThreadSuspended(&doWork, &work, nullptr);
    if (thread) {
        platform::resumeThread(thread);
        // The outcome is not passed on: a handle comes back even if the routine has not begun in
        // time. Callers therefore check work.started themselves.
        eventually([&] { return work.started.load(); });
    }
    return thread;
}

TEST(ThreadContractTest, DoesNotRunBeforeResumeAndGivesTheRoutinesExitCode) {
    Work work;
    work.result = 42;
    std::uint32_t id = 0;
    platform::ThreadHandle thread = platform::beginThreadSuspended(&doWork, &work, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);

    std::uint32_t exitCode = 0;
    // Watched for 300 ms, since a thread that wrongly started at once would need a moment to show
    // it.
    EXPECT_TRUE(holdsFor([&] { return !work.started; }, std::chrono::milliseconds(300)));
    // There is no exit code before the routine has ended, and the call says so with false. The
    // same call succeeds after the wait below.
    EXPECT_FALSE(platform::threadExitCode(thread, exitCode)) << "suspended";

    platform::resumeThread(thread);
    platform::waitForThread(thread);
    EXPECT_TRUE(work.finished);
    ASSERT_TRUE(platform::threadExitCode(thread, exitCode));
    EXPECT_EQ(exitCode, 42u);
    platform::closeThread(thread);
}

TEST(ThreadContractTest, ResumingAgainAndWaitingAgainChangeNothing) {
    Work work;
    platform::ThreadHandle thread = startHeld(work);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(work.started);
    // The thread was resumed once already by startHeld, so this second resume finds nothing
    // suspended.
    platform::resumeThread(thread);  // running: nothing changes

    std::uint32_t exitCode = 0;
    EXPECT_FALSE(platform::threadExitCode(thread, exitCode)) << "still running";
    work.letGo = true;
    platform::waitForThread(thread);
    platform::waitForThread(thread);  // ended: returns at once, every time
    platform::resumeThread(thread);   // ended: nothing changes
    platform::waitForThread(thread);
    // Three waits and three resumes later the routine has still run a single time.
    EXPECT_EQ(work.runs, 1);
    ASSERT_TRUE(platform::threadExitCode(thread, exitCode));
    EXPECT_EQ(exitCode, 0u);
    platform::closeThread(thread);
}

TEST(ThreadContractTest, TimedWaitSaysWhetherTheRoutineHasReturned) {
    Work work;
    platform::ThreadHandle thread = startHeld(work);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(work.started);
    // A limit of zero only asks, while the 50 below really waits; both must say no as long as
    // letGo is false.
    EXPECT_FALSE(platform::waitForThreadFor(thread, 0));
    EXPECT_FALSE(platform::waitForThreadFor(thread, 50)) << "held in its routine";
    work.letGo = true;
    EXPECT_TRUE(platform::waitForThreadFor(thread, 60000));
    EXPECT_TRUE(platform::waitForThreadFor(thread, 0)) << "ended: at once";
    // A wait without a limit is still allowed after timed ones have reported the end, and must
    // return.
    platform::waitForThread(thread);
    platform::closeThread(thread);
}

TEST(ThreadContractTest, ClosingTheHandleNeitherWaitsForNorStopsTheThread) {
    Work work;
    platform::ThreadHandle thread = startHeld(work);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(work.started);

    // Gives up the handle only. From here on the thread can be followed through the Work object
    // alone, as no wait on it is possible any more.
    platform::closeThread(thread);  // returns while the thread still runs
    EXPECT_FALSE(work.finished);
    work.letGo = true;
    // Also keeps work alive for long enough: the thread goes on using it after the handle is
    // closed, and finished is its last touch.
    EXPECT_TRUE(eventually([&] { return work.finished.load(); }));
}

// A thread-local object of the routine, destroyed in the thread's own
// teardown after the routine has returned; it takes its time, so that a wait
// that returned before the teardown would see it unfinished.
struct SlowTeardown {
    // Stays null until the routine fills it in, so the destructor checks it before writing.
    std::atomic<bool>* done = nullptr;
    ~SlowTeardown() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (done) *done = true;
    }
};

unsigned MPD_PLATFORM_THREAD_CALL endSlowly(void* argument) {
    // Constructed when the thread reaches this line, which registers its destructor for the
    // thread's end. The routine returns 7 first, and the flag is set about 200 ms later, so the
    // two moments are easy to tell apart.
    thread_local SlowTeardown teardown;
    teardown.done = static_cast<std::atomic<bool>*>(argument);
    return 7;
}

TEST(ThreadContractTest, EveryWaitReturnsOnlyOnceTheThreadHasEndedWholly) {
    if (!testing_support::kThreadLocalDestructorsOnPlatformThreads)
        GTEST_SKIP() << "this toolchain cannot run thread_local destructors on these threads";
    // The number includes the test's own thread: 1 means that it waits alone, 3 that two others
    // wait beside it on the same handle.
    for (int waiters : {1, 3}) {
        SCOPED_TRACE(testing::Message() << waiters << " waiters");
        std::atomic<bool> tornDown{false};
        platform::ThreadHandle thread = platform::beginThreadSuspended(&endSlowly, &tornDown, nullptr);
        ASSERT_NE(thread, nullptr);
        std::atomic<int> sawItEnded{0};
        std::vector<std::thread> others;
        for (int i = 1; i < waiters; ++i)
            others.emplace_back([&] {
                platform::waitForThread(thread);
                // Read right after the wait returns. A waiter released when the routine returned,
                // but before the teardown was over, would find false and go uncounted.
                if (tornDown) ++sawItEnded;
                platform::waitForThread(thread);  // and again, at once
            });
        // Resumed after the other waiters are started, so their waits may begin while the thread
        // is still suspended.
        platform::resumeThread(thread);
        platform::waitForThread(thread);
        EXPECT_TRUE(tornDown);
        // Joined before the handle is closed and the locals go away, because these threads use
        // both.
        for (auto& other : others) other.join();
        EXPECT_EQ(sawItEnded, waiters - 1);
        std::uint32_t exitCode = 0;
        EXPECT_TRUE(platform::threadExitCode(thread, exitCode));
        EXPECT_EQ(exitCode, 7u);
        platform::closeThread(thread);
    }
}

TEST(ThreadContractTest, FailedCreationReturnsNullAndRunsNothing) {
    Work work;
    platform::seams::failNext(platform::seams::Call::beginThread);
    EXPECT_EQ(platform::beginThreadSuspended(&doWork, &work, nullptr), nullptr);
    // Watched for a while, since a thread created in spite of the null result might start late.
    EXPECT_TRUE(holdsFor([&] { return work.runs == 0; }));
}

// --- Null handles ----------------------------------------------------------

// A call on a null handle does nothing: a wait returns at once, without
// running the wait hook, and what a call returns says no.
struct NullHandleCall {
    const char* name;
    // For a call with a result, true means that it wrongly claimed success. The test expects false
    // from every entry.
    bool (*call)();  // what the call returned; false for a call without a result
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it, a failure would show the struct as raw bytes.
void PrintTo(const NullHandleCall& call, std::ostream* out) { *out << call.name; }

class NullHandleTest : public ::testing::TestWithParam<NullHandleCall> {};

TEST_P(NullHandleTest, DoesNothingAndReturnsAtOnce) {
    int hookRuns = 0;
    // Counts waits that got as far as the hook. A wait on a null handle must turn back earlier, so
    // the count has to stay 0.
    platform::seams::setBeforeEventWait([](void* raw) { ++*static_cast<int*>(raw); }, &hookRuns);
    const auto start = std::chrono::steady_clock::now();
    const bool result = GetParam().call();
    const auto took = std::chrono::steady_clock::now() - start;
    platform::seams::setBeforeEventWait(nullptr, nullptr);
    EXPECT_FALSE(result);
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(hookRuns, 0);
}

// A value to put into an output argument beforehand, so that a write to it can be noticed.
constexpr std::uint32_t kUntouched = 12345;

// The last argument turns each entry's name into part of the test's name, so a new entry needs a
// unique name made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    EventAndThreadCalls, NullHandleTest,
    ::testing::Values(
        NullHandleCall{"setEvent",
                       [] {
                           // This call returns nothing, so the wrapper supplies the false that the
                           // test expects. What remains to be checked is that it comes back
                           // promptly and without running the hook.
                           platform::setEvent(nullptr);
                           return false;
                       }},
        NullHandleCall{"resetEvent",
                       [] {
                           platform::resetEvent(nullptr);
                           return false;
                       }},
        NullHandleCall{"waitForEvent",
                       [] {
                           platform::waitForEvent(nullptr);
                           return false;
                       }},
        NullHandleCall{"waitForEventForZero", [] { return platform::waitForEventFor(nullptr, 0); }},
        NullHandleCall{"waitForEventForLongest",
                       [] { return platform::waitForEventFor(nullptr, platform::kLongestEventWait); }},
        NullHandleCall{"closeEvent",
                       [] {
                           platform::closeEvent(nullptr);
                           return false;
                       }},
        NullHandleCall{"resumeThread",
                       [] {
                           platform::resumeThread(nullptr);
                           return false;
                       }},
        NullHandleCall{"waitForThread",
                       [] {
                           platform::waitForThread(nullptr);
                           return false;
                       }},
        NullHandleCall{"waitForThreadForZero", [] { return platform::waitForThreadFor(nullptr, 0); }},
        NullHandleCall{"waitForThreadForLongest",
                       [] { return platform::waitForThreadFor(nullptr, platform::kLongestEventWait); }},
        NullHandleCall{"threadExitCode",
                       [] {
                           std::uint32_t exitCode = kUntouched;
                           // True if the call claims an exit code or changes the output argument,
                           // so either fault fails the test.
                           return platform::threadExitCode(nullptr, exitCode) || exitCode != kUntouched;
                       }},
        NullHandleCall{"closeThread",
                       [] {
                           platform::closeThread(nullptr);
                           return false;
                       }}),
    [](const ::testing::TestParamInfo<NullHandleCall>& info) { return std::string(info.param.name); });

// --- Sleep -----------------------------------------------------------------

TEST(SleepTest, PausesTheCallerForAtLeastTheGivenTime) {
    // The lower bounds are nine tenths of each time, written in microseconds: 20 ms gives 18000
    // and 150 ms gives 135000. For 0 the bound is 0, so that round only shows that the call
    // returns.
    for (std::uint32_t milliseconds : {0u, 20u, 150u}) {
        const auto begin = std::chrono::steady_clock::now();
        platform::sleep(milliseconds);
        const auto slept = std::chrono::steady_clock::now() - begin;
        // A tenth below, for clocks coarser than the millisecond.
        EXPECT_GE(slept, std::chrono::microseconds(milliseconds * 900)) << milliseconds << " ms";
    }
}

// A nap that says it slept slept at least its time; one that says it could
// not is a backend that cannot sleep so briefly, and says so every time.
TEST(SleepTest, ANapLastsAtLeastItsTimeOrSaysItCannotNap) {
    const bool naps = platform::nap(0);
    for (std::uint32_t microseconds : {1u, 50u, 2000u}) {
        const auto begin = std::chrono::steady_clock::now();
        const bool napped = platform::nap(microseconds);
        const auto slept = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(napped, naps) << microseconds << " us";
        if (napped) {
            EXPECT_GE(slept, std::chrono::microseconds(microseconds)) << microseconds << " us";
        }
    }
}

// --- Barrier on every thread --------------------------------------------------

// Where the barrier is not offered, a call ends the process, naming it.
TEST(BarrierDeathTest, WhereNotOfferedACallEndsTheProcess) {
    if (platform::canFlushProcessWriteBuffers()) GTEST_SKIP() << "this process has the barrier";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(platform::flushProcessWriteBuffers(), "flushProcessWriteBuffers: not offered");
}

// Offered or not, the same at every call. Where offered, the store-then-load
// of a thread that orders them only against the compiler, beside the calling
// thread's store, barrier and load: never both loads missing the other's
// store, round after round in lock step. A barrier that did nothing would
// show that only now and then, so this is a check of the usable contract
// more than a proof.
TEST(BarrierTest, WhereOfferedNoStoreAndLaterLoadPassEachOther) {
    const bool offered = platform::canFlushProcessWriteBuffers();
    EXPECT_EQ(platform::canFlushProcessWriteBuffers(), offered);
    if (!offered) GTEST_SKIP() << "this process has no barrier on every thread";
    constexpr int kRounds = 2000;
    std::atomic<int> a{0}, b{0}, round{0}, done{0};
    std::atomic<int> bSeenByOther{0};
    int bothMissed = 0;
    std::thread other([&] {
        for (int r = 1; r <= kRounds; ++r) {
            while (round.load(std::memory_order_acquire) != r) {
            }
            a.store(r, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            bSeenByOther.store(b.load(std::memory_order_relaxed), std::memory_order_relaxed);
            done.store(r, std::memory_order_release);
        }
    });
    for (int r = 1; r <= kRounds; ++r) {
        round.store(r, std::memory_order_release);
        b.store(r, std::memory_order_relaxed);
        platform::flushProcessWriteBuffers();
        const int mine = a.load(std::memory_order_relaxed);
        while (done.load(std::memory_order_acquire) != r) {
        }
        if (mine != r && bSeenByOther.load(std::memory_order_relaxed) != r) ++bothMissed;
    }
    other.join();
    EXPECT_EQ(bothMissed, 0);
}

}  // namespace
