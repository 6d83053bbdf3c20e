// The Thread's misuse checks on whatever the build type, so that the cases
// below see what they catch, and that they let correct use through.
#if !defined(MPD_THREAD_CHECKS)
#define MPD_THREAD_CHECKS 1
#endif
#include <mpd/threads/Thread.h>

#include <mpd/platform/TestSeams.h>

#include <Bounded.h>
#include <Eventually.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using namespace mpd;

using testing_support::eventually;
using testing_support::holdsFor;

namespace {

// Waits for run() to return, at most kStuck (Bounded.h), then for the
// thread's end: a thread that never runs or never ends fails the test
// instead of hanging it.
void awaitEnd(Thread& thread) {
    if (!thread.waitFor(testing_support::kStuck)) testing_support::endStuck("run() did not return");
    // The thread must have been started: waitFor() on one that never was returns false, which
    // would be reported here as stuck.
    thread.wait();
}

// What the test sees of a Probe's runs; shared by a Probe and its copies.
struct Record {
    // Atomic because the test polls it while run() is going on in another thread.
    std::atomic<int> runs{0};
    // True by default, so run() returns at once. A test that wants the work held sets this to
    // false before start() and back to true before it waits for the end.
    std::atomic<bool> letGo{true};
    // A plain field: run() writes it before it raises runs, and the tests read it after waiting
    // for the thread's end, so the two accesses never overlap.
    std::thread::id ranOn;
};

// A processing object whose run() reports to a Record outside itself, so the outcome can be read
// whichever copy ran. The Record is not owned and must outlive the runs of the Probe and of its
// copies.
class Probe : public Thread_Processing<Probe> {
public:
    static inline std::atomic<int> live{0};

    Probe(Record& record, int label) : record_(&record), label_(label) { ++live; }
    // Written out so that a copy is counted too: the destructor lowers live for copies as well,
    // and an uncounted one would leave the total too low.
    Probe(const Probe& other) : Thread_Processing<Probe>(other), record_(other.record_), label_(other.label_) {
        ++live;
    }
    ~Probe() override { --live; }

    void run() override {
        // Stored before the increment below, so that whoever sees the new count also finds the id
        // in place.
        record_->ranOn = std::this_thread::get_id();
        ++record_->runs;
        while (!record_->letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    int label() const { return label_; }
    void relabel(int label) { label_ = label; }

private:
    Record* record_;
    int label_;
};

// Its run() always leaves by an exception, for the death test below.
class Thrower : public Thread_Processing<Thrower> {
public:
    void run() override { throw std::runtime_error("out of run"); }
};

// Derives from the base of Probe without being a Probe.
class Impostor : public Thread_Processing<Probe> {
public:
    // Empty, but needed to make the class one that can be instantiated; the clone test at the end
    // of the file never runs it.
    void run() override {}
};

TEST(ThreadTest, RunBeginsOnlyAtStartAndOnAThreadOfItsOwn) {
    Record record;
    Probe probe(record, 1);
    Thread thread(probe);
    // The Thread exists but has not been started. Watching for 300 ms gives a run that wrongly
    // began at construction time to show itself.
    EXPECT_TRUE(holdsFor([&] { return record.runs == 0; }, std::chrono::milliseconds(300)));

    thread.start();
    awaitEnd(thread);
    EXPECT_EQ(record.runs, 1);
    EXPECT_NE(record.ranOn, std::this_thread::get_id());
}

TEST(ThreadTest, SecondStartAndRepeatedWaitsChangeNothing) {
    Record record;
    // Holds run() in its loop, so that the second start() arrives while the first run is still
    // going on.
    record.letGo = false;
    Probe probe(record, 1);
    Thread thread(probe);
    thread.start();
    // Without this the second start() could come before run() had begun, and the case of a start
    // during a run would not be covered.
    ASSERT_TRUE(eventually([&] { return record.runs == 1; }));
    thread.start();
    record.letGo = true;
    awaitEnd(thread);
    // Bounded, because a wait() that blocked on an ended thread would otherwise hang the test
    // program.
    testing_support::withinBound("wait() on an ended thread, again and again", [&] {
        thread.wait();  // ended: returns at once, every time
        thread.wait();
    });
    EXPECT_EQ(record.runs, 1);
}

TEST(ThreadTest, DestroyingTheThreadLeavesTheProcessingObjectUsable) {
    Record record;
    Probe probe(record, 7);
    {
        Thread thread(probe);
        thread.start();
        awaitEnd(thread);
    }
    EXPECT_EQ(probe.label(), 7);
    // A second Thread over the same Probe: one run from each of the two makes the count of 2
    // checked below.
    Thread again(probe);
    again.start();
    awaitEnd(again);
    EXPECT_EQ(record.runs, 2);
}

TEST(ThreadTest, FailedThreadCreationThrowsAndRunsNothing) {
    Record record;
    Probe probe(record, 1);
    // Armed just before the constructor, since it is the constructor that creates the thread and
    // not start(); the failure therefore surfaces as an exception from the declaration below.
    platform::seams::failNext(platform::seams::Call::beginThread);
    try {
        Thread thread(probe);
        FAIL() << "constructed without a thread";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "_beginthreadex failed in Thread::Thread()");
    }
    EXPECT_TRUE(holdsFor([&] { return record.runs == 0; }));
}

TEST(ThreadDeathTest, AnExceptionLeavingRunEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches whatever the child prints, so the test checks just that the
    // process dies. If the exception were swallowed, wait() would return, the child would live on
    // and the test would fail.
    EXPECT_DEATH(
        {
            Thrower thrower;
            Thread thread(thrower);
            thread.start();
            thread.wait();
            std::fprintf(stderr, "survived\n");
        },
        "");
}

// A Thread that is never started, or whose work has returned, may go without
// a wait; the misuse checks let both through.
TEST(ThreadTest, ANeverStartedOrFinishedThreadMayGoWithoutAWait) {
    Record record;
    Probe probe(record, 1);
    { Thread never(probe); }
    {
        Thread finished(probe);
        finished.start();
        // Once waitFor() has returned true the work is over, and that is what lets the destructor
        // at the end of this block pass without a wait().
        ASSERT_TRUE(finished.waitFor(testing_support::kGenerous));
    }
    Thread over(probe);
    over.start();
    ASSERT_TRUE(over.waitFor(testing_support::kGenerous));
    // Permitted because the work of the old value has returned. The next assignment replaces a
    // Thread that was never started, which is permitted as well.
    over = Thread(probe);  // never started, assigned over in turn
    over = Thread([] {});
    // The runs are one from finished and one from over. The two Threads made over probe and never
    // started add none.
    EXPECT_TRUE(holdsFor([&] { return record.runs == 2; })) << "the Threads never started ran nothing";
}

// A started Thread whose work has not returned, destroyed or assigned over:
// what the thread uses may go while it runs.
struct Misuse {
    // Becomes part of the test's name, so it may hold only characters that GoogleTest accepts
    // there.
    const char* name;
    // A plain function pointer, so the lambdas given for it cannot capture; whatever they need is
    // local or static.
    void (*commit)();
    // Matched as a regular expression against what the dying process writes to stderr.
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const Misuse& misuse, std::ostream* out) { *out << misuse.name; }

// Work that does not return until the process ends.
void neverReturns() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class ThreadMisuseTest : public ::testing::TestWithParam<Misuse> {
protected:
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running; without the checks, the misuse would
        // really be carried out.
        if (!detail::kThreadChecks) GTEST_SKIP() << "MPD_THREAD_CHECKS is 0 in this build";
        // Committed with a thread about: the child starts afresh rather than
        // as a fork of this process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_P(ThreadMisuseTest, EndsTheProcessNamingIt) {
    // commit() runs in the child process. For the cases of destruction the process ends as
    // commit() returns and its local Thread is destroyed; the others end inside it. A child that
    // gets past it prints a text that does not match.
    EXPECT_DEATH(
        {
            GetParam().commit();
            std::fprintf(stderr, "survived\n");
        },
        GetParam().message);
}

constexpr const char* kDestroyed = "destroyed while the work it started has not returned";
constexpr const char* kNeverStarted = "on a Thread that was never started";
constexpr const char* kAssignedOver = "assigned over while the work it started has not returned";

INSTANTIATE_TEST_SUITE_P(Checks, ThreadMisuseTest,
                         ::testing::Values(Misuse{"WaitedForWithoutAStart",
                                                  [] {
                                                      // The check has to come from wait() itself: a Thread
                                                      // never started may be destroyed freely, so the end
                                                      // of this lambda would raise nothing.
                                                      Thread thread(&neverReturns);
                                                      thread.wait();
                                                  },
                                                  kNeverStarted},
                                           Misuse{"DestroyedWhileItsCallableRuns",
                                                  [] {
                                                      Thread thread(&neverReturns);
                                                      thread.start();
                                                  },
                                                  kDestroyed},
                                           Misuse{"DestroyedWhileItsProcessingObjectRuns",
                                                  [] {
                                                      // Static, so that the lambda passed to eventually()
                                                      // can name it without a capture.
                                                      static Record record;
                                                      record.letGo = false;
                                                      static Probe probe(record, 1);
                                                      Thread thread(probe);
                                                      thread.start();
                                                      // Makes sure that run() has really been entered, and
                                                      // is held there by letGo, before the Thread goes out
                                                      // of scope.
                                                      eventually([] { return record.runs == 1; });
                                                  },
                                                  kDestroyed},
                                           Misuse{"DestroyedAfterAMoveIntoIt",
                                                  [] {
                                                      Thread thread(&neverReturns);
                                                      thread.start();
                                                      // Destroyed before thread, as locals go in reverse
                                                      // order. It has taken over the running work, so it
                                                      // is this destructor that must end the process.
                                                      Thread moved(std::move(thread));
                                                  },
                                                  kDestroyed},
                                           Misuse{"AssignedOverWhileItsWorkRuns",
                                                  [] {
                                                      Thread thread(&neverReturns);
                                                      thread.start();
                                                      // The Thread on the right was never started and is
                                                      // harmless; the check concerns the work that the
                                                      // left side still has running.
                                                      thread = Thread([] {});
                                                  },
                                                  kAssignedOver}),
                         [](const ::testing::TestParamInfo<Misuse>& info) {
                             return std::string(info.param.name);
                         });

// --- Threads from a callable ------------------------------------------------

// Counts its live copies, so a test sees that the Thread owns one and
// destroys it.
struct CountedWork {
    static inline std::atomic<int> live{0};
    std::shared_ptr<Record> record;
    explicit CountedWork(std::shared_ptr<Record> r) : record(std::move(r)) { ++live; }
    CountedWork(const CountedWork& other) : record(other.record) { ++live; }
    // The source still counts as live until its own destructor runs, so a move raises the count by
    // one and the end of the source lowers it again. The source's record is null afterwards, and
    // it must not be called.
    CountedWork(CountedWork&& other) noexcept : record(std::move(other.record)) { ++live; }
    ~CountedWork() { --live; }
    void operator()() const {
        record->ranOn = std::this_thread::get_id();
        ++record->runs;
        while (!record->letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

TEST(ThreadCallableTest, RunsItsOwnCopyOnceOnlyAfterStartAndDestroysItWithItself) {
    auto record = std::make_shared<Record>();
    // A baseline, as the counter is shared by the whole program; the tests compare against it and
    // not against zero.
    const int before = CountedWork::live;
    {
        CountedWork work(record);
        Thread thread(work);  // an lvalue: copied in
        // One is work and the other is the copy inside the Thread; temporaries made on the way
        // must be gone by now.
        EXPECT_EQ(CountedWork::live, before + 2);
        EXPECT_TRUE(holdsFor([&] { return record->runs == 0; }, std::chrono::milliseconds(300)));
        thread.start();
        awaitEnd(thread);
        EXPECT_EQ(record->runs, 1);
        EXPECT_NE(record->ranOn, std::this_thread::get_id());
    }
    EXPECT_EQ(CountedWork::live, before);
}

TEST(ThreadCallableTest, TakesMoveOnlyCallablesAndLambdas) {
    auto value = std::make_unique<int>(41);
    int seen = 0;
    // Owning a unique_ptr makes this lambda move-only, so it would not compile if Thread needed to
    // copy its callable. The result is 41 + 1 = 42.
    Thread thread([&seen, owned = std::move(value)] { seen = *owned + 1; });
    thread.start();
    awaitEnd(thread);
    // seen is a plain int written by the other thread; reading it is sound because awaitEnd() has
    // waited for that thread's end.
    EXPECT_EQ(seen, 42);
}

TEST(ThreadCallableTest, WaitForTellsWhetherRunHasReturned) {
    auto record = std::make_shared<Record>();
    record->letGo = false;
    Thread thread(CountedWork{record});
    // Unlike wait(), which the misuse checks refuse on a Thread never started, waitFor() simply
    // answers false.
    EXPECT_FALSE(thread.waitFor(std::chrono::milliseconds(0))) << "not started";
    thread.start();
    ASSERT_TRUE(eventually([&] { return record->runs == 1; }));
    EXPECT_FALSE(thread.waitFor(std::chrono::milliseconds(50))) << "held in run()";
    // A negative time counts as already elapsed: the answer is false, as the work is still held.
    EXPECT_FALSE(thread.waitFor(std::chrono::milliseconds(-5)));
    record->letGo = true;
    EXPECT_TRUE(thread.waitFor(testing_support::kGenerous));
    EXPECT_TRUE(thread.waitFor(std::chrono::milliseconds(0))) << "ended: at once";
    thread.wait();
}

TEST(ThreadCallableTest, FailedCreationThrowsRunsNothingAndReleasesTheCallable) {
    auto record = std::make_shared<Record>();
    const int before = CountedWork::live;
    platform::seams::failNext(platform::seams::Call::beginThread);
    try {
        Thread thread(CountedWork{record});
        FAIL() << "constructed without a thread";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "_beginthreadex failed in Thread::Thread()");
    }
    // Both the temporary and whatever the failed constructor had made from it are destroyed by the
    // time the handler has finished.
    EXPECT_EQ(CountedWork::live, before);
    EXPECT_TRUE(holdsFor([&] { return record->runs == 0; }));
}

// --- Moving a Thread ----------------------------------------------------------

static_assert(std::is_nothrow_move_constructible_v<Thread> && std::is_nothrow_move_assignable_v<Thread>);
static_assert(!std::is_copy_constructible_v<Thread> && !std::is_copy_assignable_v<Thread>);

// A Thread over either kind of work, each counting its runs in one Record:
// the processing object lives in the fixture, the callable in the Thread.
class ThreadMoveTest : public ::testing::TestWithParam<bool> {
protected:
    // Returns the Thread on the heap so that a test can destroy the moved-from object at a moment
    // of its choosing, with reset().
    std::unique_ptr<Thread> make() {
        if (GetParam()) return std::make_unique<Thread>(CountedWork{record_});
        return std::make_unique<Thread>(probe_);
    }
    // Declared before probe_, whose initializer dereferences it; members are initialized in the
    // order of declaration.
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    Probe probe_{*record_, 1};
};

// Bool() yields false and true, so each test of the fixture runs once over probe_ and once over a
// CountedWork.
INSTANTIATE_TEST_SUITE_P(Work, ThreadMoveTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "Callable" : "ProcessingObject");
});

// The moved-from Thread is destroyed before the thread starts: the thread
// must not read it.
TEST_P(ThreadMoveTest, MovedBeforeStartRunsWhenTheNewOwnerStartsIt) {
    const int liveBefore = CountedWork::live;
    std::unique_ptr<Thread> source = make();
    Thread moved(std::move(*source));
    // What a moved-from Thread does: nothing, and at once.
    source->start();
    testing_support::withinBound("wait() on a moved-from Thread", [&] { source->wait(); });
    EXPECT_FALSE(source->waitFor(std::chrono::milliseconds(0)));
    EXPECT_FALSE(source->waitFor(std::chrono::milliseconds(50)));
    EXPECT_TRUE(holdsFor([&] { return record_->runs == 0; }));
    source.reset();

    moved.start();
    awaitEnd(moved);
    EXPECT_EQ(record_->runs, 1);
    // With a callable exactly one CountedWork is left, the one now owned by moved. With the
    // processing object there is none, as Probe keeps a count of its own.
    EXPECT_EQ(CountedWork::live, liveBefore + (GetParam() ? 1 : 0)) << "the callable moves with the thread";
}

TEST_P(ThreadMoveTest, MovedWhileRunningIsWaitedForThroughTheNewOwner) {
    record_->letGo = false;
    std::unique_ptr<Thread> source = make();
    source->start();
    ASSERT_TRUE(eventually([&] { return record_->runs == 1; }));
    Thread moved(std::move(*source));
    // Destroys the moved-from Thread while run() is still held. This must not trip the check for
    // unfinished work, which now belongs to moved.
    source.reset();
    EXPECT_FALSE(moved.waitFor(std::chrono::milliseconds(50))) << "held in run()";
    record_->letGo = true;
    awaitEnd(moved);
    EXPECT_EQ(record_->runs, 1);
}

TEST_P(ThreadMoveTest, AssignedOverAThreadNeverStartedItsWorkNeverRuns) {
    const int liveBefore = CountedWork::live;
    auto other = std::make_shared<Record>();
    Thread target([other] { ++other->runs; });
    // The temporary from make() lives until the end of this statement, so the moved-from Thread is
    // already gone when target is started.
    target = std::move(*make());
    EXPECT_EQ(CountedWork::live, liveBefore + (GetParam() ? 1 : 0)) << "the callable taken over, none other";
    target.start();
    awaitEnd(target);
    EXPECT_EQ(record_->runs, 1);
    // The lambda first given to target was dropped with the thread that had never been started, so
    // its count must stay at zero.
    EXPECT_TRUE(holdsFor([&] { return other->runs == 0; }));
}

TEST_P(ThreadMoveTest, AssignedOverAThreadWaitedForAndToItself) {
    Thread target([] {});
    target.start();
    // Needed before the assignment below: assigning over a Thread whose work has not returned ends
    // the process.
    target.wait();
    target = std::move(*make());
    Thread& same = target;
    // Self-assignment must leave the work in place: the start() that follows has to run it, which
    // the count of 1 confirms.
    target = std::move(same);
    target.start();
    awaitEnd(target);
    EXPECT_EQ(record_->runs, 1);

    Thread emptied = std::move(target);
    target = std::move(emptied);  // back into a moved-from Thread
    // The thread that came back has already ended, so this returns without running anything again
    // and the count stays at 1.
    target.wait();
    EXPECT_EQ(record_->runs, 1);
}

// Threads started as they are added, so the vector moves running ones as it
// grows.
TEST(ThreadTest, AVectorOfThreadsGrowsWhileTheyRun) {
    constexpr int kThreads = 40;
    std::atomic<int> ran{0};
    std::atomic<bool> letGo{false};
    // Declared after ran and letGo, which the callables use by reference, so that the vector is
    // destroyed before them.
    std::vector<Thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ran;
        });
        // Started before the next one is added. As letGo is still false, none of the work can
        // finish during the loop, and each time the vector reallocates it moves Threads whose work
        // has not returned.
        threads.back().start();
    }
    letGo = true;
    for (Thread& thread : threads) awaitEnd(thread);
    EXPECT_EQ(ran, kThreads);
}

TEST(ThreadProcessingTest, CloneCopiesTheConcreteObjectIntoASeparateOne) {
    Record record;
    Probe original(record, 5);
    // Counts original, so the clone must bring it to exactly one more.
    const int before = Probe::live;

    IThread_Processing* cloned = original.clone();
    auto* copy = dynamic_cast<Probe*>(cloned);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &original);
    EXPECT_EQ(Probe::live, before + 1);
    EXPECT_EQ(copy->label(), 5);

    // Changes the clone alone; original must keep 5, which shows that the two share no label.
    copy->relabel(6);
    EXPECT_EQ(original.label(), 5);
    // The caller owns what clone() returns. Deleting it through the base class must still run
    // ~Probe(), which the return of live to its earlier value shows.
    std::unique_ptr<Thread_Processing<Probe>> owned(copy);
    owned.reset();
    EXPECT_EQ(Probe::live, before);
    EXPECT_EQ(original.label(), 5);
    // Called directly, so it runs on this thread; it returns because letGo is true by default. The
    // count of 1 shows that destroying the clone did the original no harm.
    original.run();
    EXPECT_EQ(record.runs, 1);
}

TEST(ThreadProcessingTest, CloneOfAnObjectThatIsNotItsDerivedTypeThrows) {
    Impostor impostor;
    const int before = Probe::live;
    try {
        // The exception is expected from clone(), before the cast and the delete; these are there
        // to free the object if it does return one.
        delete static_cast<Thread_Processing<Probe>*>(impostor.clone());
        FAIL() << "cloned an impostor";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "class must derive from Thread_Processing<DerivedType>");
    }
    // The refusal must come without a Probe having been built from an object that is not one.
    EXPECT_EQ(Probe::live, before);
}

}  // namespace
