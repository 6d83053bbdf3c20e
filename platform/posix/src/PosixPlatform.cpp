// The platform primitives on pthreads: atomic counts, threads and sleep.
// Critical sections and events are in PosixSync.cpp.
//
// A pthread call that fails here could only fail through a broken program or
// an exhausted system; the Win32 counterparts report nothing in that case
// either, so the process ends with a message rather than run on unprotected.
#include <mpd/platform/Platform.h>

#include "SeamsInternal.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

namespace mpd::platform {
namespace {

void check(int result, const char* call) noexcept {
    if (result != 0) {
        std::fprintf(stderr, "fatal: %s failed with error %d\n", call, result);
        std::abort();
    }
}

// A mutex and condition variable pair, the base of threads.
struct Monitor {
    pthread_mutex_t mutex;
    pthread_cond_t changed;

    Monitor() noexcept {
        check(pthread_mutex_init(&mutex, nullptr), "pthread_mutex_init");
        // Timed waits run on the monotonic clock, which a change of the wall
        // clock does not touch.
        pthread_condattr_t attributes;
        check(pthread_condattr_init(&attributes), "pthread_condattr_init");
        check(pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC), "pthread_condattr_setclock");
        check(pthread_cond_init(&changed, &attributes), "pthread_cond_init");
        pthread_condattr_destroy(&attributes);
    }
    ~Monitor() {
        pthread_cond_destroy(&changed);
        pthread_mutex_destroy(&mutex);
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void lock() noexcept { check(pthread_mutex_lock(&mutex), "pthread_mutex_lock"); }
    void unlock() noexcept { check(pthread_mutex_unlock(&mutex), "pthread_mutex_unlock"); }
    void wait() noexcept { check(pthread_cond_wait(&changed, &mutex), "pthread_cond_wait"); }
    // False once the monotonic clock has reached the deadline.
    bool waitUntil(const timespec& deadline) noexcept {
        const int result = pthread_cond_timedwait(&changed, &mutex, &deadline);
        if (result == ETIMEDOUT) return false;
        check(result, "pthread_cond_timedwait");
        return true;
    }
    void signalAll() noexcept { check(pthread_cond_broadcast(&changed), "pthread_cond_broadcast"); }
};

class Held {
public:
    explicit Held(Monitor& monitor) noexcept : monitor_(monitor) { monitor_.lock(); }
    ~Held() { monitor_.unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    Monitor& monitor_;
};

}  // namespace

// Atomic count

std::int32_t interlockedIncrement(AtomicCount& count) noexcept { return ++count.value; }
std::int32_t interlockedDecrement(AtomicCount& count) noexcept { return --count.value; }
std::int32_t interlockedRead(AtomicCount& count) noexcept { return count.value.load(); }

// Threads

// Shared by the handle and the running thread; whichever lets go last frees it,
// so closing the handle neither waits for the thread nor stops it.
//
// The pthread is joinable, so that a wait can last until the thread has ended
// wholly, its own teardown included, as a wait on a Windows thread handle
// does. The first waiter joins it; waiters that come meanwhile wait on the
// monitor for that join. A handle closed before any join detaches it instead.
struct ThreadObject {
    Monitor monitor;
    ThreadRoutine routine = nullptr;
    void* argument = nullptr;
    pthread_t native{};
    bool resumed = false;
    bool ended = false;    // the routine has returned
    bool joining = false;  // a waiter is in pthread_join
    bool joined = false;   // the pthread is gone
    std::uint32_t exitCode = 0;
    int owners = 2;
};

namespace {

std::atomic<std::uint32_t> lastThreadId{0};

void release(ThreadHandle thread) noexcept {
    bool last;
    {
        Held held(thread->monitor);
        last = --thread->owners == 0;
    }
    if (last) delete thread;
}

// noexcept: an exception that leaves the routine ends the process.
void* threadMain(void* parameter) noexcept {
    auto* thread = static_cast<ThreadHandle>(parameter);
    {
        Held held(thread->monitor);
        while (!thread->resumed) thread->monitor.wait();
    }
    const std::uint32_t exitCode = thread->routine(thread->argument);
    {
        Held held(thread->monitor);
        thread->exitCode = exitCode;
        thread->ended = true;
        thread->monitor.signalAll();  // for timed waits
    }
    release(thread);
    return nullptr;
}

extern "C" void* posixThreadEntry(void* parameter) { return threadMain(parameter); }

}  // namespace

ThreadHandle beginThreadSuspended(ThreadRoutine routine, void* argument,
                                  std::uint32_t* id) noexcept {
    if (seams::detail::takeFailure(seams::Call::beginThread)) return nullptr;
    ThreadHandle thread = new (std::nothrow) ThreadObject;
    if (!thread) return nullptr;
    thread->routine = routine;
    thread->argument = argument;

    // Joinable, the default: a wait joins it, or closing the handle detaches it.
    const int created = pthread_create(&thread->native, nullptr, posixThreadEntry, thread);
    if (created != 0) {
        delete thread;
        return nullptr;
    }
    if (id) *id = ++lastThreadId;
    return thread;
}

void resumeThread(ThreadHandle thread) noexcept {
    if (!thread) return;
    Held held(thread->monitor);
    thread->resumed = true;
    thread->monitor.signalAll();
}

void waitForThread(ThreadHandle thread) noexcept {
    if (!thread) return;
    thread->monitor.lock();
    if (!thread->joined && !thread->joining) {
        thread->joining = true;
        // Joined outside the monitor: the ending thread takes it on its way out.
        thread->monitor.unlock();
        check(pthread_join(thread->native, nullptr), "pthread_join");
        thread->monitor.lock();
        thread->joined = true;
        thread->monitor.signalAll();
    }
    while (!thread->joined) thread->monitor.wait();
    thread->monitor.unlock();
}

bool waitForThreadFor(ThreadHandle thread, std::uint32_t milliseconds) noexcept {
    if (!thread) return false;
    const std::uint32_t limit = milliseconds < kLongestEventWait ? milliseconds : kLongestEventWait;
    timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) check(errno, "clock_gettime");
    deadline.tv_sec += static_cast<std::time_t>(limit / 1000);
    deadline.tv_nsec += static_cast<long>(limit % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    Held held(thread->monitor);
    while (!thread->ended)
        if (!thread->monitor.waitUntil(deadline)) break;
    return thread->ended;
}

bool threadExitCode(ThreadHandle thread, std::uint32_t& exitCode) noexcept {
    if (!thread) return false;
    Held held(thread->monitor);
    if (thread->ended) exitCode = thread->exitCode;
    return thread->ended;
}

void closeThread(ThreadHandle thread) noexcept {
    if (!thread) return;
    {
        Held held(thread->monitor);
        // Nobody has joined it and, the handle being closed, nobody will: the
        // system reclaims the thread when it ends.
        if (!thread->joined && !thread->joining) check(pthread_detach(thread->native), "pthread_detach");
    }
    release(thread);
}

// Sleep

void sleep(std::uint32_t milliseconds) noexcept {
    timespec remaining{static_cast<std::time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace mpd::platform
