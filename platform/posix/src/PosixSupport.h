// What the POSIX backend's two files share: how the process ends when a
// system call fails, deadlines on the monotonic clock, and the monitor, the
// one way in which a thread parks until another wakes it.
#pragma once

#include <mpd/platform/Platform.h>

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace mpd::platform::posix {

// Ends the process: writes "fatal: <what>" on standard error, or, given the
// error number of a failed call named by what, "fatal: <what> failed with
// error <error>", and aborts. A system call fails here only through a broken
// program or an exhausted system; the Win32 counterparts report nothing in
// that case either, so the process ends rather than run on unprotected.
[[noreturn]] inline void fatal(const char* what, int error = 0) noexcept {
    if (error != 0)
        std::fprintf(stderr, "fatal: %s failed with error %d\n", what, error);
    else
        std::fprintf(stderr, "fatal: %s\n", what);
    std::abort();
}

// The moment on the monotonic clock that lies the given number of
// milliseconds ahead (limits above kLongestEventWait taken as that): the
// deadline of a timed wait.
inline timespec deadlineAfter(std::uint32_t milliseconds) noexcept {
    const std::uint32_t limit = milliseconds < kLongestEventWait ? milliseconds : kLongestEventWait;
    timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) fatal("clock_gettime", errno);
    deadline.tv_sec += static_cast<std::time_t>(limit / 1000);
    deadline.tv_nsec += static_cast<long>(limit % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    return deadline;
}

// A mutex and a condition variable on the monotonic clock (which a change of
// the wall clock does not touch): a thread that holds the monitor parks on it
// until another thread, having changed what the first one waits for, wakes
// it. Any thread may use it.
class Monitor {
public:
    Monitor() noexcept {
        if (const int error = pthread_mutex_init(&mutex_, nullptr)) fatal("pthread_mutex_init", error);
        pthread_condattr_t attributes;
        if (const int error = pthread_condattr_init(&attributes)) fatal("pthread_condattr_init", error);
        if (const int error = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC))
            fatal("pthread_condattr_setclock", error);
        if (const int error = pthread_cond_init(&changed_, &attributes)) fatal("pthread_cond_init", error);
        pthread_condattr_destroy(&attributes);
    }
    ~Monitor() {
        pthread_cond_destroy(&changed_);
        pthread_mutex_destroy(&mutex_);
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Blocks while another thread holds the monitor.
    void lock() noexcept {
        if (const int error = pthread_mutex_lock(&mutex_)) fatal("pthread_mutex_lock", error);
    }
    // The caller holds it.
    void unlock() noexcept {
        if (const int error = pthread_mutex_unlock(&mutex_)) fatal("pthread_mutex_unlock", error);
    }

    // The caller holds the monitor: releases it and parks until woken, or
    // until the monotonic clock reaches *deadline (never, when deadline is
    // null); holds it again on return. May also return for no reason, so the
    // caller checks its condition again. False only once the deadline has
    // passed. A nonzero `injected` stands for the wait's result instead of
    // waiting: a failure that the test seams asked for.
    bool park(const timespec* deadline, int injected = 0) noexcept {
        const int result = injected   ? injected
                           : deadline ? pthread_cond_timedwait(&changed_, &mutex_, deadline)
                                      : pthread_cond_wait(&changed_, &mutex_);
        if (result == ETIMEDOUT) return false;
        if (result != 0) fatal(deadline ? "pthread_cond_timedwait" : "pthread_cond_wait", result);
        return true;
    }

    // Wakes every thread parked on the monitor. Never blocks; the caller may
    // hold the monitor or not.
    void wakeAll() noexcept {
        if (const int error = pthread_cond_broadcast(&changed_)) fatal("pthread_cond_broadcast", error);
    }

private:
    pthread_mutex_t mutex_;
    pthread_cond_t changed_;
};

// Holds a monitor for its own lifetime.
class Held {
public:
    explicit Held(Monitor& monitor) noexcept : monitor_(monitor) { monitor_.lock(); }
    ~Held() { monitor_.unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    Monitor& monitor_;
};

}  // namespace mpd::platform::posix
