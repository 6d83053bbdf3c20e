// What the coroutine tests run on: Task, a coroutine that starts at once and
// records how it ended; HeldResumptions, a scheduler whose resumptions the
// test runs itself, one by one, to put a coroutine's steps in a chosen order;
// and RunLoop, a thread that runs the resumptions it is handed, as an event
// loop would.
#pragma once

#include <mpd/queue/Async.h>

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace testing_support {

// A coroutine that runs at once until its first suspension, and stays
// suspended at its end until the Task is destroyed, which destroys the frame
// wherever it is.
class Task {
public:
    struct promise_type {
        bool finished = false;
        std::exception_ptr error;

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_never initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct Finish {
                bool await_ready() const noexcept { return false; }
                void await_suspend(std::coroutine_handle<promise_type> handle) const noexcept {
                    handle.promise().finished = true;
                }
                void await_resume() const noexcept {}
            };
            return Finish{};
        }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&&) = delete;
    ~Task() { destroy(); }

    // Whether the coroutine has run to its end; true as soon as the thread
    // that ran its last step has left it.
    bool finished() const noexcept { return handle_.promise().finished; }
    std::exception_ptr error() const noexcept { return handle_.promise().error; }
    void destroy() noexcept {
        if (handle_) std::exchange(handle_, nullptr).destroy();
    }

private:
    explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

// Keeps the resumptions it is handed until the test runs them.
class HeldResumptions {
public:
    // The scheduler to give the queue: hands resumptions to this object.
    struct Scheduler {
        HeldResumptions* held;
        void operator()(mpd::Resumption resumption) const noexcept { held->hold(resumption); }
    };
    Scheduler scheduler() noexcept { return Scheduler{this}; }

    std::size_t pending() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }
    // Runs the oldest resumption held; false when none is.
    bool runOne() { return takeOne(&mpd::Resumption::operator()); }
    // Drops it instead, as a scheduler destroyed with it does.
    bool dropOne() { return takeOne(&mpd::Resumption::drop); }
    void runAll() {
        while (runOne()) {
        }
    }

private:
    bool takeOne(void (mpd::Resumption::*use)() const noexcept) {
        mpd::Resumption next(nullptr, nullptr);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (held_.empty()) return false;
            next = held_.front();
            held_.pop_front();
        }
        (next.*use)();
        return true;
    }
    void hold(mpd::Resumption resumption) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(resumption);
    }

    mutable std::mutex mutex_;
    std::deque<mpd::Resumption> held_;
};

// A thread that runs every resumption handed to it, in order, until it is
// destroyed. Coroutines can also be started on it with run(), so that all
// their steps run on the loop's thread.
class RunLoop {
public:
    struct Scheduler {
        RunLoop* loop;
        void operator()(mpd::Resumption resumption) const noexcept { loop->post(Step{resumption, {}}); }
    };

    RunLoop() : thread_([this] { loop(); }) {}
    ~RunLoop() {
        steps_.close();
        thread_.join();
    }
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    Scheduler scheduler() noexcept { return Scheduler{this}; }

    // Runs `start` on the loop's thread.
    template <class Call>
    void run(Call start) {
        post(Step{mpd::Resumption(nullptr, nullptr), std::function<void()>(std::move(start))});
    }

private:
    struct Step {
        mpd::Resumption resumption;
        std::function<void()> call;
    };
    void post(Step step) noexcept { steps_.enqueue(std::move(step)); }
    void loop() {
        for (auto&& step : steps_.values()) {
            if (step.call)
                step.call();
            else
                step.resumption();
        }
    }

    mpd::BQueue<Step> steps_;
    std::thread thread_;
};

}  // namespace testing_support
