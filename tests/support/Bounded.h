// Waits that only a broken queue or platform would make endless, bounded.
//
// Past the bound, the test program ends at once with a message naming the
// test and what it waited for, instead of hanging until ctest's time limit:
// nothing can free a thread that a broken queue leaves blocked, and a test
// that goes on would hang at its next join. The bound is generous (what it
// waits for happens at once on a working queue, in any build), so only a
// fault reaches it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testing_support {

inline constexpr std::chrono::seconds kStuck{10};

// Ends the program: what the current test waited for did not come.
[[noreturn]] inline void endStuck(const std::string& what) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s%s%s: %s within %lld s; ending here rather than hanging\n",
                 test ? test->test_suite_name() : "", test ? "." : "", test ? test->name() : "", what.c_str(),
                 static_cast<long long>(kStuck.count()));
    std::fflush(stderr);
    std::abort();
}

// A thread that runs a call and is joined with a bound: `what` names what it
// does, for the message when it does not end.
class BoundedThread {
public:
    template <class Call>
    BoundedThread(std::string what, Call call)
        : what_(std::move(what)), thread_([this, call = std::move(call)]() mutable {
              call();
              std::lock_guard<std::mutex> held(mutex_);
              ended_ = true;
              changed_.notify_all();
          }) {}
    // Joins, if join() has not.
    ~BoundedThread() {
        if (thread_.joinable()) join();
    }
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;

    // Waits for the call to return, at most kStuck, then joins the thread.
    void join() {
        {
            std::unique_lock<std::mutex> held(mutex_);
            if (!changed_.wait_for(held, kStuck, [this] { return ended_; })) {
                held.unlock();
                endStuck("the thread that runs " + what_ + " did not end");
            }
        }
        thread_.join();
    }

    bool ended() {
        std::lock_guard<std::mutex> held(mutex_);
        return ended_;
    }

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::thread thread_;  // last: it starts once the rest is built
};

// Several BoundedThreads, joined in the order they were started.
class BoundedThreads {
public:
    template <class Call>
    void start(std::string what, Call call) {
        threads_.emplace_back(std::move(what), std::move(call));
    }
    void join() {
        for (BoundedThread& thread : threads_) thread.join();
        threads_.clear();
    }
    ~BoundedThreads() { join(); }

private:
    std::deque<BoundedThread> threads_;
};

// Ends the program when the scope it lives in has not been left within
// kStuck: for what a test's own thread does that only a fault would make
// endless, such as timed calls that never time out. `what` names it.
class ScopeBound {
public:
    explicit ScopeBound(std::string what)
        : what_(std::move(what)), watcher_([this] {
              std::unique_lock<std::mutex> held(mutex_);
              if (!changed_.wait_for(held, kStuck, [this] { return left_; })) {
                  held.unlock();
                  endStuck(what_ + " did not end");
              }
          }) {}
    ~ScopeBound() {
        {
            // Notified under the lock, which helgrind wants to see.
            std::lock_guard<std::mutex> held(mutex_);
            left_ = true;
            changed_.notify_all();
        }
        watcher_.join();
    }
    ScopeBound(const ScopeBound&) = delete;
    ScopeBound& operator=(const ScopeBound&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool left_ = false;
    std::thread watcher_;  // last: it starts once the rest is built
};

// Runs a call on a thread of its own and gives back its result (or its
// exception), waiting at most kStuck for it.
template <class Call>
auto withinBound(const std::string& what, Call call) {
    std::packaged_task<decltype(call())()> task(std::move(call));
    auto result = task.get_future();
    std::thread thread(std::move(task));
    if (result.wait_for(kStuck) != std::future_status::ready) endStuck(what + " did not return");
    thread.join();
    return result.get();
}

}  // namespace testing_support
