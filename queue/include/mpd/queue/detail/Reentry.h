// The check that a value's own code, which the queue runs holding its lock,
// does not call back into the same queue (BQueue.h, "Values"). On where
// MPD_QUEUE_CHECKS is 1: by default where NDEBUG is not defined; a build may
// define it to 0 or 1 itself, the same in every file that includes BQueue.h.
#pragma once

#include <cstdio>
#include <cstdlib>

#if !defined(MPD_QUEUE_CHECKS)
#if defined(NDEBUG)
#define MPD_QUEUE_CHECKS 0
#else
#define MPD_QUEUE_CHECKS 1
#endif
#endif

namespace mpd::detail {

inline constexpr bool kQueueChecks = MPD_QUEUE_CHECKS != 0;

// Marks, for its lifetime and on the calling thread, that this thread runs a
// value's code (T's constructors, assignments and destructor, and the
// iterators of a range put or a batch take) for the queue whose locks are
// `lock` and `otherLock`, holding one of them. A thread that then locks
// either is calling back into that queue in the middle of its operation,
// which the lock, being recursive, would let through, or which would take the
// queue's locks in an order that it never takes them in: checkEntry ends the
// process with a message instead. Marks nest, one queue's value code calling
// another queue's operations.
class ValueCode {
public:
    ValueCode(const void* lock, const void* otherLock) noexcept : lock_(lock), otherLock_(otherLock) {
        if constexpr (kQueueChecks) {
            previous_ = innermost_;
            innermost_ = this;
        }
    }
    ~ValueCode() {
        if constexpr (kQueueChecks) innermost_ = previous_;
    }
    ValueCode(const ValueCode&) = delete;
    ValueCode& operator=(const ValueCode&) = delete;

    // Called as the lock is taken; costs a thread-local read where no value
    // code runs.
    static void checkEntry(const void* lock) noexcept {
        if constexpr (kQueueChecks) {
            for (const ValueCode* mark = innermost_; mark; mark = mark->previous_)
                if (mark->lock_ == lock || mark->otherLock_ == lock) {
                    std::fputs(
                        "mpd::BQueue: a value's constructor, assignment or destructor, or an "
                        "iterator given to the queue, called back into the same queue, which "
                        "was running it holding its lock; see \"Values\" in BQueue.h\n",
                        stderr);
                    std::abort();
                }
        }
    }

private:
    static inline thread_local const ValueCode* innermost_ = nullptr;
    const void* lock_;
    const void* otherLock_;
    const ValueCode* previous_ = nullptr;
};

}  // namespace mpd::detail
