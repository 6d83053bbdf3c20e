// Signals at a high rate, aimed at chosen threads.
//
// A SignalStorm sends SIGALRM, from a thread of its own, to every thread that
// a Target has enrolled, one signal to each about every interval. The handler
// is installed without SA_RESTART, so that a system call the signal
// interrupts while it blocks fails with EINTR instead of being restarted: a
// wait that takes EINTR for its end would show. The handler only counts, on
// the thread it interrupts; it stays installed once a storm has installed it,
// so that a signal still on its way when a storm ends is counted too.
//
// Where there are no signals (Windows) kSignalsExist is false, and a storm
// sends nothing: a test skips itself there.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace testing_support {

#ifdef _WIN32
inline constexpr bool kSignalsExist = false;
#else
inline constexpr bool kSignalsExist = true;
#endif

namespace detail {

// The interrupted thread's own count, set while a Target enrols it; a
// lock-free atomic, so the handler may touch it.
inline thread_local std::atomic<std::atomic<int>*> signalCount{nullptr};
inline std::atomic<long> signalsHandled{0};

#ifndef _WIN32
extern "C" inline void countSignal(int) {
    signalsHandled.fetch_add(1, std::memory_order_relaxed);
    if (std::atomic<int>* count = signalCount.load(std::memory_order_relaxed))
        count->fetch_add(1, std::memory_order_relaxed);
}

inline void installCountingHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = &countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
        sigaction(SIGALRM, &action, nullptr);
        return true;
    }();
    (void)installed;
}
#endif

}  // namespace detail

class SignalStorm {
public:
    explicit SignalStorm(std::chrono::microseconds interval = std::chrono::microseconds(100))
        : interval_(interval) {
#ifndef _WIN32
        detail::installCountingHandler();
        sender_ = std::thread([this] { send(); });
#endif
    }
    ~SignalStorm() {
        {
            std::lock_guard<std::mutex> held(mutex_);
            stop_ = true;
        }
        if (sender_.joinable()) sender_.join();
    }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    // Signals handled in the whole process since the first storm began.
    static long handled() { return detail::signalsHandled.load(); }

    // Enrols the constructing thread for its lifetime: it gets signals until
    // the Target is destroyed, on that thread, before it ends.
    class Target {
    public:
        explicit Target(SignalStorm& storm) : storm_(storm) {
            detail::signalCount.store(&received_);
#ifndef _WIN32
            std::lock_guard<std::mutex> held(storm_.mutex_);
            storm_.targets_.push_back(pthread_self());
#endif
        }
        ~Target() {
#ifndef _WIN32
            {
                std::lock_guard<std::mutex> held(storm_.mutex_);
                auto& targets = storm_.targets_;
                for (auto it = targets.begin(); it != targets.end(); ++it)
                    if (pthread_equal(*it, pthread_self())) {
                        targets.erase(it);
                        break;
                    }
            }
#endif
            detail::signalCount.store(nullptr);
        }
        Target(const Target&) = delete;
        Target& operator=(const Target&) = delete;

        // Signals this thread has handled while enrolled; any thread may read it.
        int received() const { return received_.load(); }

    private:
        SignalStorm& storm_;
        std::atomic<int> received_{0};
    };

private:
#ifndef _WIN32
    void send() {
        for (;;) {
            {
                std::lock_guard<std::mutex> held(mutex_);
                if (stop_) return;
                for (const pthread_t target : targets_) pthread_kill(target, SIGALRM);
            }
            std::this_thread::sleep_for(interval_);
        }
    }
    std::vector<pthread_t> targets_;
#endif

    const std::chrono::microseconds interval_;
    std::mutex mutex_;
    bool stop_ = false;
    std::thread sender_;
};

}  // namespace testing_support
