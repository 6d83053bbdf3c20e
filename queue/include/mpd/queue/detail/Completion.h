// A queue's completion: taskDone() marks a value put as finished, and
// waitDone() waits until every value put is. A piece of its own beside the
// two sides, with a side of its own for the callers of waitDone, who wait on
// events of their own.
#pragma once

#include <mpd/queue/detail/Side.h>
#include <mpd/queue/detail/ThreadSafety.h>
#include <mpd/queue/detail/UnwatchedAtomic.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>

namespace mpd::detail {

class Completion {
public:
    Completion() = default;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    // Marks one value finished. `unfinishedBeyond(n)` tells whether more than
    // n values have been put, counting only puts that have ended (a put
    // counts its values before it marks them, and a taskDone must not count
    // against a value no take can see yet); `pushed()` reads the values ever
    // put, sequentially consistently. Throws std::logic_error, changing
    // nothing, when no value is unfinished.
    template <class UnfinishedBeyond, class Pushed>
    void taskDone(UnfinishedBeyond unfinishedBeyond, Pushed pushed) {
        std::size_t finished = finished_.load(std::memory_order_relaxed);
        do {
            if (!unfinishedBeyond(finished))
                throw std::logic_error("BQueue::taskDone called more times than values were put");
        } while (!finished_.compare_exchange_weak(finished, finished + 1, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed));
        // The last unfinished value, as far as this call can tell: a put
        // since then leaves the wake-up to that value's taskDone.
        if (finished + 1 == pushed()) waiters_.wake();
    }

    // Waits, as the limit says, until every value put has been finished; a
    // put meanwhile extends the wait, and a close does not end it. True once
    // all are; false when the limit gives up first.
    template <class Limit, class Pushed>
    bool awaitDone(Limit&& limit, Pushed pushed) MPD_EXCLUDES(waiters_) {
        const HeldSide held(waiters_);
        for (;;) {
            if (finished_.load(std::memory_order_seq_cst) == pushed()) {
                waiters_.wakeHolding();  // the next caller of waitDone, if any, returns too
                return true;
            }
            if (limit.givesUp()) return false;
            limit.wait(waiters_, [&] { return finished_.load(std::memory_order_seq_cst) != pushed(); });
        }
    }

private:
    UnwatchedAtomic<std::size_t> finished_{0};  // values marked done by taskDone()
    Side waiters_{false};                       // the callers of waitDone
};

}  // namespace mpd::detail
