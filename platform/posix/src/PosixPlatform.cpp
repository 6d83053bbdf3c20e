// The platform primitives on pthreads: atomic counts, threads, the barrier
// on every thread and sleep. Critical sections and events are in
// PosixSync.cpp.
#include <mpd/platform/Config.h>
#include <mpd/platform/Platform.h>

#include "PosixSupport.h"
#include "SeamsInternal.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#if defined(__linux__) && !defined(MPD_POSIX_NO_MEMBARRIER) && !MPD_VALGRIND_ANNOTATIONS && \
    __has_include(<linux/membarrier.h>)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#define MPD_POSIX_MEMBARRIER 1
#else
#define MPD_POSIX_MEMBARRIER 0
#endif

namespace mpd::platform {

using posix::fatal;
using posix::Held;
using posix::Monitor;

// Atomic count

std::int32_t interlockedIncrement(AtomicCount& count) noexcept { return ++count.value; }
std::int32_t interlockedDecrement(AtomicCount& count) noexcept { return --count.value; }
std::int32_t interlockedRead(AtomicCount& count) noexcept { return count.value.load(); }

// Threads

// Shared by the handle and the running thread; whichever lets go last frees it,
// so closing the handle neither waits for the thread nor stops it. Each lets
// go once it has done with the monitor, so the other may free it at once:
// the count of owners is atomic, outside the monitor, for everything the one
// that lets go first did (its last unlock of the monitor included) happens
// before the free.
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
    std::atomic<int> owners{2};
};

namespace {

std::atomic<std::uint32_t> lastThreadId{0};

void release(ThreadHandle thread) noexcept {
    // Helgrind does not follow the atomic count of owners, so the hand-over
    // of the object to the owner that frees it is described to it.
    announceHandOver(thread);
    if (thread->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        acceptHandOver(thread);
        delete thread;
    }
}

// noexcept: an exception that leaves the routine ends the process.
void* threadMain(void* parameter) noexcept {
    auto* thread = static_cast<ThreadHandle>(parameter);
    {
        Held held(thread->monitor);
        while (!thread->resumed) thread->monitor.park(nullptr);
    }
    const std::uint32_t exitCode = thread->routine(thread->argument);
    {
        Held held(thread->monitor);
        thread->exitCode = exitCode;
        thread->ended = true;
        thread->monitor.wakeAll();  // for timed waits
    }
    release(thread);
    return nullptr;
}

extern "C" void* posixThreadEntry(void* parameter) { return threadMain(parameter); }

}  // namespace

ThreadHandle beginThreadSuspended(ThreadRoutine routine, void* argument, std::uint32_t* id) noexcept {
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
    thread->monitor.wakeAll();
}

void waitForThread(ThreadHandle thread) noexcept {
    if (!thread) return;
    thread->monitor.lock();
    if (!thread->joined && !thread->joining) {
        thread->joining = true;
        // Joined outside the monitor: the ending thread takes it on its way out.
        thread->monitor.unlock();
        if (const int error = pthread_join(thread->native, nullptr)) fatal("pthread_join", error);
        thread->monitor.lock();
        thread->joined = true;
        thread->monitor.wakeAll();
    }
    while (!thread->joined) thread->monitor.park(nullptr);
    thread->monitor.unlock();
}

bool waitForThreadFor(ThreadHandle thread, std::uint32_t milliseconds) noexcept {
    if (!thread) return false;
    const timespec deadline = posix::deadlineAfter(milliseconds);
    Held held(thread->monitor);
    while (!thread->ended)
        if (!thread->monitor.park(&deadline)) break;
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
        if (!thread->joined && !thread->joining)
            if (const int error = pthread_detach(thread->native)) fatal("pthread_detach", error);
    }
    release(thread);
}

// Barrier on every thread

#if MPD_POSIX_MEMBARRIER
namespace {
long membarrier(int command) noexcept { return syscall(__NR_membarrier, command, 0, 0); }

// The expedited barrier, which signals the processors that run the process's
// threads, rather than waiting for every processor to pass a grace period
// (milliseconds); a process registers for it once.
bool registerForBarriers() noexcept {
    const long offered = membarrier(MEMBARRIER_CMD_QUERY);
    return offered > 0 && (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}
}  // namespace

bool canFlushProcessWriteBuffers() noexcept {
    static const bool registered = registerForBarriers();
    return registered;
}

void flushProcessWriteBuffers() noexcept {
    if (!canFlushProcessWriteBuffers()) fatal("flushProcessWriteBuffers: not offered in this process");
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) fatal("membarrier", errno);
}
#else
bool canFlushProcessWriteBuffers() noexcept { return false; }

void flushProcessWriteBuffers() noexcept { fatal("flushProcessWriteBuffers: not offered in this process"); }
#endif

// Sleep

void sleep(std::uint32_t milliseconds) noexcept {
    timespec remaining{static_cast<std::time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

bool nap(std::uint32_t microseconds) noexcept {
    timespec remaining{static_cast<std::time_t>(microseconds / 1000000),
                       static_cast<long>(microseconds % 1000000) * 1000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace mpd::platform
