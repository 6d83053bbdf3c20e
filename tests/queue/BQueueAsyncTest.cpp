// Coroutines that take from and put on a BQueue, beside threads that block on
// the same queue: each step in an order the test chooses (HeldResumptions),
// and many at once on a loop thread (RunLoop).
#include <Coroutines.h>
#include <Eventually.h>
#include <OnAnotherThread.h>
#include <Tracked.h>

#include <gtest/gtest.h>
#include <mpd/queue/Async.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#if __has_include(<stop_token>)
#include <stop_token>
#endif
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::HeldResumptions;
using testing_support::onAnotherThread;
using testing_support::RunLoop;
using testing_support::Task;

using Scheduler = HeldResumptions::Scheduler;

// Takes one value into `got`, or the end's code into `ec`.
Task takeOne(mpd::BQueue<int>& queue, Scheduler scheduler, std::optional<int>& got, std::error_code& ec) {
    got = co_await queue.dequeueAsync(scheduler, ec);
}

Task takeOrThrow(mpd::BQueue<int>& queue, Scheduler scheduler, std::optional<int>& got) {
    got = co_await queue.dequeueAsync(scheduler);
}

Task putOne(mpd::BQueue<int>& queue, int value, Scheduler scheduler, bool& put, std::error_code& ec) {
    put = co_await queue.enqueueAsync(value, scheduler, ec);
}

class AsyncTake : public ::testing::Test {
protected:
    mpd::BQueue<int> queue;
    HeldResumptions held;
    std::optional<int> got;
    std::error_code ec;
};

TEST_F(AsyncTake, TakesAQueuedValueWithoutSuspending) {
    queue.enqueue(7);
    Task task = takeOne(queue, held.scheduler(), got, ec);
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(got, 7);
    EXPECT_FALSE(ec);
    EXPECT_EQ(held.pending(), 0u);
}

// The put that readies a waiting coroutine only hands its scheduler a
// resumption: the coroutine runs when the scheduler runs it, not inside the
// put, and the queue's locks are free by then.
TEST_F(AsyncTake, ResumesThroughItsSchedulerNotInsideThePut) {
    Task task = takeOne(queue, held.scheduler(), got, ec);
    EXPECT_FALSE(task.finished());
    EXPECT_EQ(held.pending(), 0u);

    onAnotherThread([&] { queue.enqueue(1); });
    EXPECT_FALSE(task.finished());
    ASSERT_EQ(held.pending(), 1u);

    held.runOne();
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(got, 1);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(onAnotherThread([&] { return queue.tryDequeue(); }) == std::nullopt);  // locks free
}

// A coroutine woken for a value that a thread takes before the coroutine
// runs looks again and waits again; the next value is its own.
TEST_F(AsyncTake, WokenForAValueTakenMeanwhileWaitsAgain) {
    Task task = takeOne(queue, held.scheduler(), got, ec);
    queue.enqueue(1);
    ASSERT_EQ(held.pending(), 1u);
    EXPECT_EQ(queue.tryDequeue(), 1);

    held.runOne();
    EXPECT_FALSE(task.finished());
    queue.enqueue(2);
    held.runAll();
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(got, 2);
}

// One publication wakes one waiter; the coroutine that takes a value passes
// the wake-up on to the next while values are left, as a thread does.
TEST_F(AsyncTake, PassesTheWakeUpOnToTheNextWaiter) {
    std::optional<int> second;
    std::error_code secondEc;
    Task first = takeOne(queue, held.scheduler(), got, ec);
    Task next = takeOne(queue, held.scheduler(), second, secondEc);
    const std::vector<int> values{1, 2};
    queue.enqueueRange(values.begin(), values.end());
    ASSERT_EQ(held.pending(), 1u);

    held.runOne();
    EXPECT_TRUE(first.finished());
    EXPECT_EQ(held.pending(), 1u);
    held.runOne();
    EXPECT_TRUE(next.finished());
    EXPECT_EQ(got, 1);
    EXPECT_EQ(second, 2);
}

// The close ends every waiting coroutine, one after another, each as its form
// reports the end; values queued before the close are taken first.
TEST_F(AsyncTake, CloseEndsEveryWaiterAfterTheQueuedValues) {
    std::optional<int> thrown;
    Task reporting = takeOne(queue, held.scheduler(), got, ec);
    Task throwing = takeOrThrow(queue, held.scheduler(), thrown);
    queue.close(std::make_exception_ptr(std::runtime_error("input failed")));
    held.runAll();

    ASSERT_TRUE(reporting.finished());
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(ec, mpd::BQueueErrc::closed);
    ASSERT_TRUE(throwing.finished());
    ASSERT_TRUE(throwing.error());
    EXPECT_THROW(std::rethrow_exception(throwing.error()), std::runtime_error);
}

TEST_F(AsyncTake, PlainCloseThrowsBQueueClosed) {
    Task task = takeOrThrow(queue, held.scheduler(), got);
    queue.close();
    held.runAll();
    ASSERT_TRUE(task.finished());
    ASSERT_TRUE(task.error());
    EXPECT_THROW(std::rethrow_exception(task.error()), mpd::BQueueClosed);
}

// A coroutine destroyed while it waits is taken off the list: the next value
// goes to a thread, and no resumption is made for the destroyed one.
TEST_F(AsyncTake, DestroyedWaiterLosesNoValue) {
    {
        Task task = takeOne(queue, held.scheduler(), got, ec);
        EXPECT_FALSE(task.finished());
    }
    std::thread consumer([&] { got = queue.dequeue(); });
    queue.enqueue(3);
    consumer.join();
    EXPECT_EQ(got, 3);
    EXPECT_EQ(held.pending(), 0u);
}

// A scheduler that drops the resumption of a woken coroutine (its loop is
// gone) passes the value on to the next waiter; the dropped coroutine can
// then be destroyed.
TEST_F(AsyncTake, DroppedResumptionPassesTheValueOn) {
    std::optional<int> second;
    std::error_code secondEc;
    Task dropped = takeOne(queue, held.scheduler(), got, ec);
    Task next = takeOne(queue, held.scheduler(), second, secondEc);
    queue.enqueue(5);
    ASSERT_EQ(held.pending(), 1u);

    held.dropOne();
    ASSERT_EQ(held.pending(), 1u);  // the next waiter's
    held.runOne();
    EXPECT_TRUE(next.finished());
    EXPECT_EQ(second, 5);
    EXPECT_FALSE(dropped.finished());
    dropped.destroy();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(held.pending(), 0u);
}

// What a destroyed or stopped coroutine leaves behind: nothing that the
// queue refers to, so the queue can go right after (ASan and LSan builds
// see any use after free or leak).
TEST(AsyncLifetimes, QueueDestroyedAfterItsDestroyedWaiterLeavesNothingBehind) {
    HeldResumptions held;
    std::optional<int> got;
    std::error_code ec;
    auto queue = std::make_unique<mpd::BQueue<int>>();
    auto bounded = std::make_unique<mpd::BQueue<int>>(1);
    bounded->enqueue(1);
    bool put = false;
    {
        Task take = takeOne(*queue, held.scheduler(), got, ec);
        Task waitingPut = putOne(*bounded, 2, held.scheduler(), put, ec);
    }
    queue.reset();
    bounded.reset();
    EXPECT_EQ(held.pending(), 0u);
}

// A value whose copy throws while the resumed coroutine takes it stays at the
// front; the coroutine gets the exception.
TEST(AsyncTakeValues, ACopyThatThrowsLeavesTheValueQueued) {
    using testing_support::RiskyMove;
    mpd::BQueue<RiskyMove> queue;
    HeldResumptions held;
    std::exception_ptr error;
    auto take = [](mpd::BQueue<RiskyMove>& q, Scheduler s, std::exception_ptr& error) -> Task {
        try {
            (void)co_await q.dequeueAsync(s);
        } catch (...) {
            error = std::current_exception();
        }
    };
    Task task = take(queue, held.scheduler(), error);
    queue.enqueue(RiskyMove(5));
    {
        const testing_support::FailingCopies failing;
        held.runAll();
    }
    ASSERT_TRUE(task.finished());
    EXPECT_THROW(std::rethrow_exception(error), testing_support::CopyFailure);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.dequeue().value(), 5);
}

// Where std::stop_callback cannot be destroyed while another thread runs it,
// a coroutine's wait cannot be stoppable (a static_assert says so).
#if defined(__cpp_lib_jthread) && MPD_QUEUE_STOP_CALLBACKS_SAFE
class AsyncStop : public AsyncTake {
protected:
    Task takeStoppable(std::stop_token stop, std::optional<int>& into, std::error_code& code) {
        return [](mpd::BQueue<int>& q, Scheduler s, std::stop_token st, std::optional<int>& got,
                  std::error_code& ec) -> Task {
            got = co_await q.dequeueAsync(s, std::move(st), ec);
        }(queue, held.scheduler(), std::move(stop), into, code);
    }
};

// A stop resumes the stopped coroutine alone, with `stopped`; the other
// waiters stay listed and the next value is theirs.
TEST_F(AsyncStop, StopsOnlyItsOwnWait) {
    std::stop_source stop;
    std::optional<int> other;
    std::error_code otherEc;
    Task stopped = takeStoppable(stop.get_token(), got, ec);
    Task waiting = takeOne(queue, held.scheduler(), other, otherEc);

    onAnotherThread([&] { stop.request_stop(); });
    ASSERT_EQ(held.pending(), 1u);
    held.runOne();
    ASSERT_TRUE(stopped.finished());
    EXPECT_EQ(ec, mpd::BQueueErrc::stopped);
    EXPECT_EQ(ec, std::errc::operation_canceled);
    EXPECT_FALSE(waiting.finished());

    queue.enqueue(4);
    held.runAll();
    EXPECT_EQ(other, 4);
}

// A stop that comes after a value woke the coroutine, but before its
// resumption ran, ends it with nothing taken: a coroutine stopped is often
// dropped with what it awaited. The wake-up goes on to the next waiter.
TEST_F(AsyncStop, StopAfterTheWakeUpTakesNothingAndPassesTheValueOn) {
    std::stop_source stop;
    std::optional<int> other;
    std::error_code otherEc;
    Task stopped = takeStoppable(stop.get_token(), got, ec);
    Task waiting = takeOne(queue, held.scheduler(), other, otherEc);
    queue.enqueue(1);
    ASSERT_EQ(held.pending(), 1u);
    stop.request_stop();
    EXPECT_EQ(held.pending(), 1u);  // already woken: the stop makes no second resumption

    held.runAll();
    ASSERT_TRUE(stopped.finished());
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(ec, mpd::BQueueErrc::stopped);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(queue.size(), 0u);
}

// A stop requested before the call takes nothing, even from a queue that
// holds a value; on a closed, drained queue the call reports the end.
TEST_F(AsyncStop, StopRequestedBeforeTheCallTakesNothing) {
    std::stop_source stop;
    stop.request_stop();
    Task onEmpty = takeStoppable(stop.get_token(), got, ec);
    EXPECT_TRUE(onEmpty.finished());
    EXPECT_EQ(ec, mpd::BQueueErrc::stopped);

    queue.enqueue(1);
    Task onValue = takeStoppable(stop.get_token(), got, ec);
    EXPECT_TRUE(onValue.finished());
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(ec, mpd::BQueueErrc::stopped);
    EXPECT_EQ(queue.size(), 1u);

    queue.close();
    EXPECT_EQ(queue.dequeue(), 1);
    Task onEnd = takeStoppable(stop.get_token(), got, ec);
    EXPECT_EQ(ec, mpd::BQueueErrc::closed);
}

#endif

class AsyncPut : public ::testing::Test {
protected:
    mpd::BQueue<int> queue{1};
    HeldResumptions held;
    bool put = false;
    std::error_code ec;
};

TEST_F(AsyncPut, WaitsForRoomThatATakeMakes) {
    queue.enqueue(1);
    Task task = putOne(queue, 2, held.scheduler(), put, ec);
    EXPECT_FALSE(task.finished());

    EXPECT_EQ(onAnotherThread([&] { return queue.dequeue(); }), 1);
    ASSERT_EQ(held.pending(), 1u);
    EXPECT_EQ(queue.size(), 0u);  // not put inside the take
    held.runOne();
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(put);
    EXPECT_EQ(queue.dequeue(), 2);
}

TEST_F(AsyncPut, CloseEndsAWaitingPutWithoutPutting) {
    queue.enqueue(1);
    Task task = putOne(queue, 2, held.scheduler(), put, ec);
    queue.close();
    held.runAll();
    ASSERT_TRUE(task.finished());
    EXPECT_FALSE(put);
    EXPECT_EQ(ec, mpd::BQueueErrc::closed);
    EXPECT_EQ(queue.size(), 1u);
}

// A dropped put woken by the close of a full queue passes the close on, so
// the next waiting put ends too.
TEST_F(AsyncPut, DroppedResumptionPassesTheCloseOn) {
    queue.enqueue(1);
    bool secondPut = true;
    std::error_code secondEc;
    Task dropped = putOne(queue, 2, held.scheduler(), put, ec);
    Task next = putOne(queue, 3, held.scheduler(), secondPut, secondEc);
    queue.close();
    ASSERT_EQ(held.pending(), 1u);

    held.dropOne();
    held.runAll();
    EXPECT_TRUE(next.finished());
    EXPECT_FALSE(secondPut);
    EXPECT_EQ(secondEc, mpd::BQueueErrc::closed);
    EXPECT_FALSE(dropped.finished());
    dropped.destroy();
    EXPECT_EQ(queue.size(), 1u);
}

TEST_F(AsyncPut, ThrowingFormThrowsBQueueClosed) {
    queue.close();
    auto putOrThrow = [](mpd::BQueue<int>& q, Scheduler s) -> Task { co_await q.enqueueAsync(1, s); };
    Task task = putOrThrow(queue, held.scheduler());
    ASSERT_TRUE(task.finished());
    EXPECT_THROW(std::rethrow_exception(task.error()), mpd::BQueueClosed);
}

#if defined(__cpp_lib_jthread) && MPD_QUEUE_STOP_CALLBACKS_SAFE
TEST_F(AsyncPut, StopEndsAWaitingPut) {
    queue.enqueue(1);
    std::stop_source stop;
    auto putStoppable = [](mpd::BQueue<int>& q, Scheduler s, std::stop_token st, bool& put,
                           std::error_code& ec) -> Task {
        put = co_await q.enqueueAsync(2, s, std::move(st), ec);
    };
    Task task = putStoppable(queue, held.scheduler(), stop.get_token(), put, ec);
    stop.request_stop();
    held.runAll();
    ASSERT_TRUE(task.finished());
    EXPECT_FALSE(put);
    EXPECT_EQ(ec, mpd::BQueueErrc::stopped);
    EXPECT_EQ(queue.size(), 1u);
}

// A put woken by a take and stopped before its resumption ran puts nothing,
// and the room goes to the next waiting put.
TEST_F(AsyncPut, StopAfterTheWakeUpPutsNothingAndPassesTheRoomOn) {
    queue.enqueue(1);
    std::stop_source stop;
    auto putStoppable = [](mpd::BQueue<int>& q, Scheduler s, std::stop_token st, bool& put,
                           std::error_code& ec) -> Task {
        put = co_await q.enqueueAsync(2, s, std::move(st), ec);
    };
    bool nextPut = false;
    std::error_code nextEc;
    Task stopped = putStoppable(queue, held.scheduler(), stop.get_token(), put, ec);
    Task next = putOne(queue, 3, held.scheduler(), nextPut, nextEc);
    EXPECT_EQ(queue.dequeue(), 1);
    ASSERT_EQ(held.pending(), 1u);
    stop.request_stop();

    held.runAll();
    ASSERT_TRUE(stopped.finished());
    EXPECT_FALSE(put);
    EXPECT_EQ(ec, mpd::BQueueErrc::stopped);
    EXPECT_TRUE(nextPut);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.dequeue(), 3);
}
#endif

TEST_F(AsyncPut, DestroyedWaitingPutPutsNothingAndFreesItsValue) {
    mpd::BQueue<testing_support::Tracked> tracked{1};
    tracked.enqueue(testing_support::Tracked(1));
    const int before = testing_support::Tracked::live;
    {
        auto putTracked = [](mpd::BQueue<testing_support::Tracked>& q, Scheduler s) -> Task {
            co_await q.enqueueAsync(testing_support::Tracked(2), s);
        };
        Task task = putTracked(tracked, held.scheduler());
        EXPECT_FALSE(task.finished());
    }
    EXPECT_EQ(testing_support::Tracked::live, before);
    EXPECT_EQ(tracked.dequeue().value(), 1);
    EXPECT_EQ(held.pending(), 0u);
    EXPECT_EQ(tracked.size(), 0u);
}

// Producers on threads, consumers of both kinds on one queue: every value is
// taken once, each producer's values in order, and the close ends everyone.
// Bounded and unbounded, with coroutine producers too.
struct Mix {
    int threadProducers;
    int coroutineProducers;
    int threadConsumers;
    int coroutineConsumers;
    std::size_t capacity;
};

class AsyncMix : public ::testing::TestWithParam<Mix> {};

constexpr int kPerProducer = 2000;

// Every producer counts itself out as it ends; the last one closes the queue.
Task produce(mpd::BQueue<int>& queue, RunLoop::Scheduler scheduler, int producer, std::atomic<int>& producing) {
    for (int i = 0; i < kPerProducer; ++i) co_await queue.enqueueAsync(producer * kPerProducer + i, scheduler);
    if (--producing == 0) queue.close();
}

Task consume(mpd::BQueue<int>& queue, RunLoop::Scheduler scheduler, std::vector<int>& got) {
    std::error_code ec;
    while (std::optional<int> value = co_await queue.dequeueAsync(scheduler, ec)) got.push_back(*value);
}

TEST_P(AsyncMix, EveryValueOnceInEachProducersOrder) {
    const Mix mix = GetParam();
    mpd::BQueue<int> queue(mix.capacity);
    const int producers = mix.threadProducers + mix.coroutineProducers;
    const int consumers = mix.threadConsumers + mix.coroutineConsumers;
    std::vector<std::vector<int>> got(static_cast<std::size_t>(consumers));
    std::atomic<int> producing{producers};
    std::vector<Task> tasks;  // made and destroyed on the loop's thread
    {
        RunLoop loop;
        std::vector<std::thread> threads;
        for (int c = 0; c < mix.threadConsumers; ++c)
            threads.emplace_back([&, c] {
                for (int value : queue.values()) got[static_cast<std::size_t>(c)].push_back(value);
            });
        loop.run([&] {
            for (int c = mix.threadConsumers; c < consumers; ++c)
                tasks.push_back(consume(queue, loop.scheduler(), got[static_cast<std::size_t>(c)]));
            for (int p = mix.threadProducers; p < producers; ++p)
                tasks.push_back(produce(queue, loop.scheduler(), p, producing));
        });
        for (int p = 0; p < mix.threadProducers; ++p)
            threads.emplace_back([&, p] {
                for (int i = 0; i < kPerProducer; ++i) queue.enqueue(p * kPerProducer + i);
                if (--producing == 0) queue.close();
            });
        for (std::thread& thread : threads) thread.join();
        std::atomic<bool> allFinished{false};
        ASSERT_TRUE(eventually([&] {
            loop.run([&] {
                bool all = true;
                for (const Task& task : tasks) all = all && task.finished();
                allFinished = all;
            });
            return allFinished.load();
        })) << "a coroutine was left waiting";
        loop.run([&] { tasks.clear(); });
    }

    std::set<int> seen;
    for (const std::vector<int>& taken : got) {
        std::vector<int> last(static_cast<std::size_t>(producers), -1);
        for (int value : taken) {
            EXPECT_TRUE(seen.insert(value).second) << value << " taken twice";
            const auto producer = static_cast<std::size_t>(value / kPerProducer);
            EXPECT_GT(value, last[producer]) << "out of order";
            last[producer] = value;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(producers * kPerProducer));
}

INSTANTIATE_TEST_SUITE_P(Mixes, AsyncMix,
                         ::testing::Values(Mix{1, 0, 0, 1, mpd::detail::kUnbounded},
                                           Mix{2, 0, 2, 2, mpd::detail::kUnbounded}, Mix{2, 0, 2, 2, 4},
                                           Mix{0, 2, 2, 1, 3}, Mix{1, 1, 1, 2, 1}));

}  // namespace
