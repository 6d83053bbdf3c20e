// The queue's asio operations: with the completion tokens asio's users write
// (callbacks bound to an executor, use_awaitable, deferred, use_future),
// cancellation through a slot, the end reported as an error code, and
// operations whose io_context goes away while they wait.
#include <mpd/asio/BQueue.h>

#include <Coroutines.h>
#include <Eventually.h>
#include <OnAnotherThread.h>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

namespace {

using testing_support::onAnotherThread;

struct Outcome {
    std::optional<std::error_code> ec;
    std::string value;
    std::thread::id thread;
};

class AsioBQueue : public ::testing::Test {
protected:
    // Starts a take whose callback records what it got, bound to io.
    void takeInto(Outcome& outcome) {
        mpd::asio::async_dequeue(queue, ::asio::bind_executor(io, [&outcome](std::error_code ec, std::string v) {
                                     outcome.ec = ec;
                                     outcome.value = std::move(v);
                                     outcome.thread = std::this_thread::get_id();
                                 }));
    }

    mpd::BQueue<std::string> queue;
    ::asio::io_context io;
};

// The callback never runs inside the initiating call, even with a value
// queued, nor inside the put that readies it: only in the executor's run().
TEST_F(AsioBQueue, CallbackRunsOnlyInTheExecutorsRun) {
    queue.enqueue("first");
    Outcome at;
    takeInto(at);
    EXPECT_FALSE(at.ec);

    Outcome later;
    takeInto(later);
    onAnotherThread([&] { queue.enqueue("second"); });
    EXPECT_FALSE(later.ec);

    io.run();
    EXPECT_EQ(at.ec, std::error_code());
    EXPECT_EQ(at.value, "first");
    EXPECT_EQ(later.value, "second");
    EXPECT_EQ(later.thread, std::this_thread::get_id());
}

// A waiting operation keeps the io_context's run() going, and a value from
// another thread ends it.
TEST_F(AsioBQueue, WaitingOperationIsOutstandingWork) {
    Outcome outcome;
    takeInto(outcome);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.enqueue("late");
    });
    io.run();  // returns only once the take has completed
    producer.join();
    EXPECT_EQ(outcome.value, "late");
}

TEST_F(AsioBQueue, CloseCompletesWaitersWithClosed) {
    Outcome first, second;
    takeInto(first);
    takeInto(second);
    queue.close(std::make_exception_ptr(std::runtime_error("input failed")));
    io.run();
    EXPECT_EQ(first.ec, mpd::BQueueErrc::closed);
    EXPECT_EQ(second.ec, mpd::BQueueErrc::closed);
    EXPECT_TRUE(queue.closeReason());
}

// Cancellation through the handler's slot completes a waiting take with
// operation_aborted, and the value put later goes to the next waiter.
TEST_F(AsioBQueue, CancellationAbortsAWaitingTakeAndLosesNothing) {
    ::asio::cancellation_signal signal;
    std::optional<std::error_code> cancelledEc;
    mpd::asio::async_dequeue(
        queue,
        ::asio::bind_cancellation_slot(
            signal.slot(), ::asio::bind_executor(io, [&](std::error_code ec, std::string) { cancelledEc = ec; })));
    Outcome next;
    takeInto(next);
    signal.emit(::asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(cancelledEc, ::asio::error::operation_aborted);

    queue.enqueue("kept");
    io.run();
    EXPECT_EQ(next.value, "kept");
}

// A cancellation emitted before the take has run, whether the take was due
// at once (a value queued as it started) or woken by a put since: it
// completes with operation_aborted and takes nothing, and the value goes to
// the next waiter. asio's operators emit it so, from the completion of the
// branch that won, on the same executor as the take's next step.
TEST_F(AsioBQueue, CancellationBeforeTheTakeRanTakesNothing) {
    for (const bool woken : {false, true}) {
        SCOPED_TRACE(woken ? "woken by a put" : "a value queued as it started");
        if (!woken) queue.enqueue("kept");
        ::asio::cancellation_signal signal;
        std::optional<std::error_code> cancelledEc;
        mpd::asio::async_dequeue(
            queue, ::asio::bind_cancellation_slot(
                       signal.slot(),
                       ::asio::bind_executor(io, [&](std::error_code ec, std::string) { cancelledEc = ec; })));
        Outcome next;
        takeInto(next);
        if (woken) queue.enqueue("kept");  // wakes the first take: its next step is posted
        signal.emit(::asio::cancellation_type::terminal);
        io.restart();
        io.poll();
        EXPECT_EQ(cancelledEc, ::asio::error::operation_aborted);
        EXPECT_EQ(next.value, "kept");
        EXPECT_EQ(queue.size(), 0u);
        io.restart();
    }
}

// The same for a put: due at once on a queue with room, or woken by a take
// that made room; the room goes to the next waiting put.
TEST_F(AsioBQueue, CancellationBeforeThePutRanPutsNothing) {
    for (const bool woken : {false, true}) {
        SCOPED_TRACE(woken ? "woken by a take" : "room as it started");
        mpd::BQueue<int> bounded(1);
        if (woken) bounded.enqueue(1);
        ::asio::cancellation_signal signal;
        std::optional<std::error_code> cancelledEc;
        mpd::asio::async_enqueue(
            bounded, 2,
            ::asio::bind_cancellation_slot(
                signal.slot(), ::asio::bind_executor(io, [&](std::error_code e) { cancelledEc = e; })));
        std::optional<std::error_code> nextEc;
        mpd::asio::async_enqueue(bounded, 3, ::asio::bind_executor(io, [&](std::error_code e) { nextEc = e; }));
        if (woken) {
            EXPECT_EQ(bounded.dequeue(), 1);  // wakes the first put
        }
        signal.emit(::asio::cancellation_type::total);
        io.restart();
        io.poll();
        EXPECT_EQ(cancelledEc, ::asio::error::operation_aborted);
        EXPECT_EQ(nextEc, std::error_code());
        ASSERT_EQ(bounded.size(), 1u);
        EXPECT_EQ(bounded.dequeue(), 3);
        io.restart();
    }
}

TEST_F(AsioBQueue, CancellationAbortsAWaitingPut) {
    mpd::BQueue<int> bounded(1);
    bounded.enqueue(1);
    ::asio::cancellation_signal signal;
    std::optional<std::error_code> ec;
    mpd::asio::async_enqueue(bounded, 2,
                             ::asio::bind_cancellation_slot(
                                 signal.slot(), ::asio::bind_executor(io, [&](std::error_code e) { ec = e; })));
    io.poll();
    EXPECT_FALSE(ec);
    signal.emit(::asio::cancellation_type::total);
    io.run();
    EXPECT_EQ(ec, ::asio::error::operation_aborted);
    EXPECT_EQ(bounded.size(), 1u);
}

// Coroutines on asio's executor and a thread, one bounded queue each way.
TEST_F(AsioBQueue, UseAwaitableRoundTripsWithAThread) {
    mpd::BQueue<int> requests(2), replies(2);
    std::thread worker([&] {
        for (int request : requests.values()) replies.enqueue(request * 2);
        replies.close();
    });
    std::vector<int> got;
    ::asio::co_spawn(
        io,
        [&]() -> ::asio::awaitable<void> {
            for (int i = 0; i < 100; ++i) {
                co_await mpd::asio::async_enqueue(requests, i, ::asio::use_awaitable);
                got.push_back(co_await mpd::asio::async_dequeue(replies, ::asio::use_awaitable));
            }
            requests.close();
            try {
                co_await mpd::asio::async_dequeue(replies, ::asio::use_awaitable);
            } catch (const std::system_error& end) {
                EXPECT_EQ(end.code(), mpd::BQueueErrc::closed);
                got.push_back(-1);
            }
        },
        ::asio::detached);
    io.run();
    worker.join();
    ASSERT_EQ(got.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], 2 * i);
    EXPECT_EQ(got.back(), -1);
}

TEST_F(AsioBQueue, DeferredStartsWhenInvoked) {
    queue.enqueue("deferred");
    auto operation = mpd::asio::async_dequeue(queue, ::asio::experimental::deferred);
    EXPECT_EQ(queue.size(), 1u);  // nothing taken yet
    Outcome outcome;
    std::move(operation)(::asio::bind_executor(io, [&](std::error_code ec, std::string v) {
        outcome.ec = ec;
        outcome.value = std::move(v);
    }));
    io.run();
    EXPECT_EQ(outcome.value, "deferred");
}

TEST_F(AsioBQueue, UseFutureGivesTheValueOrTheError) {
    auto work = ::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::future<std::string> value =
        mpd::asio::async_dequeue(queue, ::asio::bind_executor(io, ::asio::use_future));
    queue.enqueue("future");
    EXPECT_EQ(value.get(), "future");
    std::future<std::string> end = mpd::asio::async_dequeue(queue, ::asio::bind_executor(io, ::asio::use_future));
    queue.close();
    EXPECT_THROW(end.get(), std::system_error);
    work.reset();
    runner.join();
}

// An io_context destroyed with a take woken but not yet run: the woken take
// passes its wake-up on, so the value reaches the next waiter, and the
// dropped take's handler never runs.
TEST_F(AsioBQueue, WokenOperationDroppedWithItsContextPassesTheValueOn) {
    Outcome next;
    {
        ::asio::io_context doomed;
        mpd::asio::async_dequeue(queue, ::asio::bind_executor(doomed, [](std::error_code, std::string) {
                                     ADD_FAILURE() << "a dropped operation ran";
                                 }));
        takeInto(next);              // listed second, on io
        queue.enqueue("passed on");  // wakes the first listed: its look is posted to `doomed`
    }                                // destroys the look unrun
    io.run_for(testing_support::kGenerous);
    EXPECT_EQ(next.value, "passed on");
}

// The same for a put woken by the close of a full queue: the dropped put
// passes the close on, though it leaves no room, so the next waiting put
// completes with closed.
TEST_F(AsioBQueue, WokenPutDroppedWithItsContextPassesTheCloseOn) {
    mpd::BQueue<int> full(1);
    full.enqueue(1);
    std::optional<std::error_code> next;
    {
        ::asio::io_context doomed;
        mpd::asio::async_enqueue(full, 2, ::asio::bind_executor(doomed, [](std::error_code) {
                                     ADD_FAILURE() << "a dropped operation ran";
                                 }));
        mpd::asio::async_enqueue(full, 3, ::asio::bind_executor(io, [&next](std::error_code ec) { next = ec; }));
        full.close();  // wakes the first listed put only: its look is posted to `doomed`
    }                  // destroys the look unrun
    io.run_for(testing_support::kGenerous);
    EXPECT_EQ(next, mpd::BQueueErrc::closed);
    EXPECT_EQ(full.size(), 1u);
}

// An io_context destroyed while operations wait on queues that outlive it:
// they are taken off their queues and destroyed, their handlers unrun, so a
// later put or close touches nothing of the context, and nothing leaks.
TEST_F(AsioBQueue, ContextDestroyedWhileOperationsWaitEndsThem) {
    mpd::BQueue<int> full(1);
    full.enqueue(1);
    int handlersAlive = 0;
    struct Counted {
        int* alive;
        explicit Counted(int* a) : alive(a) { ++*alive; }
        Counted(const Counted& other) : alive(other.alive) { ++*alive; }
        ~Counted() { --*alive; }
    };
    {
        ::asio::io_context doomed;
        mpd::asio::async_dequeue(
            queue, ::asio::bind_executor(doomed, [counted = Counted(&handlersAlive)](
                                                     std::error_code, std::string) { ADD_FAILURE(); }));
        mpd::asio::async_enqueue(
            full, 2, ::asio::bind_executor(doomed, [counted = Counted(&handlersAlive)](std::error_code) {
                ADD_FAILURE();
            }));
        doomed.poll();
        EXPECT_EQ(handlersAlive, 2);
    }
    EXPECT_EQ(handlersAlive, 0);
    queue.enqueue("after");
    EXPECT_EQ(queue.tryDequeue(), "after");
    EXPECT_EQ(full.dequeue(), 1);
    full.enqueue(3);  // the room is the thread's: the destroyed put is gone
    queue.close();
    full.close();
}

// A take listed on a queue that its io_context outlives, cancelled so that
// its handler, and the coroutine in it, are freed: no leak, no value lost.
TEST_F(AsioBQueue, CancelledCoroutineFreesItsFrame) {
    ::asio::cancellation_signal signal;
    bool ended = false;
    ::asio::co_spawn(
        io,
        [&]() -> ::asio::awaitable<void> {
            try {
                co_await mpd::asio::async_dequeue(queue, ::asio::use_awaitable);
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), ::asio::error::operation_aborted);
                ended = true;
            }
        },
        ::asio::bind_cancellation_slot(signal.slot(), ::asio::detached));
    io.poll();
    signal.emit(::asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(ended);
    queue.enqueue("kept");
    EXPECT_EQ(queue.tryDequeue(), "kept");
}

// Deadlines as asio's users give them: a take or a put raced against a timer
// on one single-threaded io_context, with `||` and with a parallel group that
// waits for one, while another thread puts or takes at odd moments. Whichever
// wins, every value reaches the other side exactly once.
enum class Race { orOperator, parallelGroup };

class AsioRace : public ::testing::TestWithParam<Race> {
protected:
    static constexpr int kValues = 2000;

    // 0 to 100 µs: the timers' deadlines, on the io_context's thread, and
    // the other thread's pauses, each drawn by its own thread.
    static std::chrono::microseconds brief(std::minstd_rand& random) {
        return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100)(random));
    }
    std::chrono::microseconds deadline() { return brief(timerRandom_); }
    void pause() {
        const auto until = std::chrono::steady_clock::now() + brief(threadRandom_);
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    // Every kHoldEvery-th value but the last, after which nothing is left to
    // race, the other thread holds back until a timer has won once more, so
    // that every run has timers that win however the threads are scheduled:
    // a run whose other thread always kept ahead of the io_context's had none.
    static constexpr int kHoldEvery = 250;
    static void holdForATimeout(int value, const std::atomic<int>& timeouts) {
        if (value % kHoldEvery != 0 || value == kValues) return;
        const int seen = timeouts.load();
        EXPECT_TRUE(testing_support::eventually([&] { return timeouts.load() != seen; }));
    }

    ::asio::io_context io;

private:
    std::minstd_rand timerRandom_{12345};
    std::minstd_rand threadRandom_{54321};
};

// The take, or the timer: what the race gave, where 0 is the timer's win and
// -1 the end of the stream. An operation deferred into a parallel group is
// bound to the executor it is to run on: the group gives it a handler with
// none, which would run it on asio's system executor, another thread.
::asio::awaitable<int> takeOrTimeout(Race race, mpd::BQueue<int>& queue, ::asio::steady_timer& timer) {
    using namespace ::asio::experimental::awaitable_operators;
    using ::asio::experimental::as_tuple;
    if (race == Race::orOperator) {
        std::variant<std::tuple<std::error_code, int>, std::monostate> won =
            co_await (mpd::asio::async_dequeue(queue, as_tuple(::asio::use_awaitable)) ||
                      timer.async_wait(::asio::use_awaitable));
        if (won.index() == 1) co_return 0;
        const auto [ec, value] = std::get<0>(won);
        co_return ec ? -1 : value;
    }
    auto [order, takeEc, value, timerEc] =
        co_await ::asio::experimental::make_parallel_group(
            mpd::asio::async_dequeue(queue,
                                     ::asio::bind_executor(timer.get_executor(), ::asio::experimental::deferred)),
            timer.async_wait(::asio::experimental::deferred))
            .async_wait(::asio::experimental::wait_for_one(), ::asio::use_awaitable);
    static_cast<void>(timerEc);
    if (order[0] == 1) co_return 0;  // the timer won: what the take gave is dropped
    co_return takeEc ? -1 : value;
}

// The put of `value`, or the timer: whether the put won.
::asio::awaitable<bool> putOrTimeout(Race race, mpd::BQueue<int>& queue, int value, ::asio::steady_timer& timer) {
    using namespace ::asio::experimental::awaitable_operators;
    if (race == Race::orOperator)
        co_return (co_await (mpd::asio::async_enqueue(queue, value, ::asio::use_awaitable) ||
                             timer.async_wait(::asio::use_awaitable)))
                .index() == 0;
    auto [order, putEc, timerEc] =
        co_await ::asio::experimental::make_parallel_group(
            mpd::asio::async_enqueue(queue, value,
                                     ::asio::bind_executor(timer.get_executor(), ::asio::experimental::deferred)),
            timer.async_wait(::asio::experimental::deferred))
            .async_wait(::asio::experimental::wait_for_one(), ::asio::use_awaitable);
    static_cast<void>(timerEc);
    co_return order[0] == 0 && !putEc;
}

TEST_P(AsioRace, TakesThatLoseToATimerLoseNoValue) {
    mpd::BQueue<int> queue;
    std::vector<int> got;
    std::atomic<int> timeouts{0};
    ::asio::co_spawn(
        io,
        [&]() -> ::asio::awaitable<void> {
            ::asio::steady_timer timer(io);
            for (;;) {
                timer.expires_after(deadline());
                const int won = co_await takeOrTimeout(GetParam(), queue, timer);
                if (won < 0) break;
                if (won == 0)
                    ++timeouts;
                else
                    got.push_back(won);
            }
        },
        ::asio::detached);
    std::thread producer([&] {
        for (int value = 1; value <= kValues; ++value) {
            pause();
            holdForATimeout(value, timeouts);
            queue.enqueue(value);
        }
        queue.close();
    });
    io.run();
    producer.join();
    ASSERT_EQ(got.size(), std::size_t{kValues});
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i + 1);
    EXPECT_GT(timeouts.load(), 0);  // the race was run
}

// Each put that lost to its timer is made again with the same value, as a
// user retries: none may have been put as well.
TEST_P(AsioRace, PutsThatLoseToATimerPutNothing) {
    mpd::BQueue<int> queue(1);
    std::atomic<int> timeouts{0};
    ::asio::co_spawn(
        io,
        [&]() -> ::asio::awaitable<void> {
            ::asio::steady_timer timer(io);
            for (int value = 1; value <= kValues; ++value) {
                for (;;) {
                    timer.expires_after(deadline());
                    if (co_await putOrTimeout(GetParam(), queue, value, timer)) break;
                    ++timeouts;
                }
            }
            queue.close();
        },
        ::asio::detached);
    std::vector<int> got;
    std::thread consumer([&] {
        for (int value : queue.values()) {
            got.push_back(value);
            pause();
            holdForATimeout(value, timeouts);
        }
    });
    io.run();
    consumer.join();
    ASSERT_EQ(got.size(), std::size_t{kValues});
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i + 1);
    EXPECT_GT(timeouts.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Races, AsioRace, ::testing::Values(Race::orOperator, Race::parallelGroup),
                         [](const ::testing::TestParamInfo<Race>& info) {
                             return info.param == Race::orOperator ? "OrOperator" : "ParallelGroup";
                         });

// mpd::asio::resumeOn, the scheduler for the awaitable forms: a coroutine
// woken by a put resumes in the executor's run(), not inside the put; and
// one whose resumption is still queued when its context is destroyed passes
// the value on to the next waiter, and can then be destroyed.
testing_support::Task takeResumingOn(mpd::BQueue<std::string>& queue, ::asio::io_context& context,
                                     Outcome& outcome) {
    std::error_code ec;
    std::optional<std::string> value =
        co_await queue.dequeueAsync(mpd::asio::resumeOn(context.get_executor()), ec);
    outcome.ec = ec;
    outcome.value = value.value_or("");
    outcome.thread = std::this_thread::get_id();
}

TEST_F(AsioBQueue, ResumeOnResumesInTheExecutorsRun) {
    Outcome outcome;
    testing_support::Task task = takeResumingOn(queue, io, outcome);
    onAnotherThread([&] { queue.enqueue("resumed"); });
    EXPECT_FALSE(task.finished());
    io.run();
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(outcome.ec, std::error_code());
    EXPECT_EQ(outcome.value, "resumed");
    EXPECT_EQ(outcome.thread, std::this_thread::get_id());
}

TEST_F(AsioBQueue, ResumptionDroppedWithItsContextPassesTheValueOn) {
    Outcome dropped;
    Outcome next;
    auto doomed = std::make_unique<::asio::io_context>();
    testing_support::Task first = takeResumingOn(queue, *doomed, dropped);
    testing_support::Task second = takeResumingOn(queue, io, next);
    queue.enqueue("passed on");  // wakes the first listed: its resumption is posted to `doomed`
    doomed.reset();              // destroys the resumption unrun
    io.run();
    EXPECT_TRUE(second.finished());
    EXPECT_EQ(next.value, "passed on");
    EXPECT_FALSE(first.finished());
    first.destroy();
    EXPECT_FALSE(dropped.ec);
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
