// Holds threads at the point just before an event wait begins.
//
// While a WaitGate lives, every thread that reaches an event wait counts
// itself in and, while the gate is closed, stays there until it is opened.
// So a test can act in the window between a consumer's last look at the queue
// and the start of its wait, and count how often consumers wait. Create and
// destroy a gate only while no thread can be waiting.
#pragma once

#include <mpd/platform/TestSeams.h>

#include <Bounded.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace testing_support {

namespace platform = mpd::platform;

class WaitGate {
public:
    explicit WaitGate(bool open = true) : open_(open) {
        platform::seams::setBeforeEventWait(&WaitGate::arrive, this);
    }
    ~WaitGate() { platform::seams::setBeforeEventWait(nullptr, nullptr); }
    WaitGate(const WaitGate&) = delete;
    WaitGate& operator=(const WaitGate&) = delete;

    int arrivals() {
        std::lock_guard<std::mutex> held(mutex_);
        return arrivals_;
    }

    // Blocks until at least that many threads have arrived; ends the
    // program (Bounded.h) when they have not within kStuck: a thread that
    // never reaches its wait has returned early or is blocked elsewhere.
    void awaitArrivals(int count) {
        std::unique_lock<std::mutex> held(mutex_);
        if (!changed_.wait_for(held, kStuck, [&] { return arrivals_ >= count; })) {
            const std::string what =
                std::to_string(arrivals_) + " of " + std::to_string(count) + " threads reached an event wait";
            held.unlock();
            endStuck(what);
        }
    }

    void open() {
        std::lock_guard<std::mutex> held(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    static void arrive(void* context) {
        auto* gate = static_cast<WaitGate*>(context);
        std::unique_lock<std::mutex> held(gate->mutex_);
        ++gate->arrivals_;
        gate->changed_.notify_all();
        gate->changed_.wait(held, [&] { return gate->open_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int arrivals_ = 0;
    bool open_;
};

}  // namespace testing_support
