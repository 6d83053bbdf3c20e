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
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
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
