// The platform primitives as direct calls of the Windows kernel.
//
// Event and thread handles are kernel HANDLEs, carried in the interface's
// handle types; nothing here is emulated. A null handle never reaches the
// kernel: each call turns it away first, before a wait's hook runs.
#include <mpd/platform/Platform.h>

#include "SeamsInternal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace mpd::platform {

// The public storage must hold the kernel's types exactly as they are.
static_assert(sizeof(CriticalSection::storage) == sizeof(CRITICAL_SECTION),
              "CriticalSection's storage must have the size of a CRITICAL_SECTION");
static_assert(alignof(CriticalSection) >= alignof(CRITICAL_SECTION),
              "CriticalSection's storage must be aligned as a CRITICAL_SECTION");
static_assert(std::is_same_v<decltype(AtomicCount::value), LONG>,
              "AtomicCount must hold the LONG that the Interlocked calls take");

namespace {

CRITICAL_SECTION* native(CriticalSection& section) noexcept {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(section.storage));
}
HANDLE native(Event event) noexcept { return reinterpret_cast<HANDLE>(event); }
HANDLE native(ThreadHandle thread) noexcept { return reinterpret_cast<HANDLE>(thread); }

// A wait whose kernel call fails would otherwise return as though signalled
// or timed out; it ends the process instead, as the POSIX backend's does.
DWORD waitOn(HANDLE handle, DWORD milliseconds, bool seamMayFail = false) noexcept {
    DWORD result;
    if (seamMayFail && seams::detail::takeFailure(seams::Call::waitForEvent)) {
        SetLastError(ERROR_INVALID_HANDLE);
        result = WAIT_FAILED;
    } else {
        result = WaitForSingleObject(handle, milliseconds);
    }
    if (result == WAIT_FAILED) {
        std::fprintf(stderr, "fatal: WaitForSingleObject failed with error %lu\n",
                     static_cast<unsigned long>(GetLastError()));
        std::abort();
    }
    return result;
}

// Whether this process may run on more than one processor.
bool severalProcessors() noexcept {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return true;
    return (process & (process - 1)) != 0;  // more than one bit set
}

// Worked out once, during static initialisation, while only one thread runs.
const bool kSpinningHelps = severalProcessors();

// Rounds that a contended enter spins before it sleeps. A Windows critical
// section looks at its lock at every round, and with a look at every pause
// 30 looks were what the POSIX backend measured best; more, so spaced, slowed
// the holder. The kernel ignores the count where the machine has one
// processor.
constexpr DWORD kSpinsBeforeSleep = 30;

}  // namespace

// Critical sections

void initializeCriticalSection(CriticalSection& section) noexcept {
    // Begins the CRITICAL_SECTION's lifetime in the storage; the kernel fills
    // it. Never fails on the Windows versions that this backend supports.
    InitializeCriticalSectionAndSpinCount(new (section.storage) CRITICAL_SECTION, kSpinsBeforeSleep);
    seams::detail::criticalSectionInitialized();
}

void enterCriticalSection(CriticalSection& section) noexcept { EnterCriticalSection(native(section)); }

void leaveCriticalSection(CriticalSection& section) noexcept { LeaveCriticalSection(native(section)); }

void deleteCriticalSection(CriticalSection& section) noexcept {
    DeleteCriticalSection(native(section));
    seams::detail::criticalSectionDeleted();
}

bool spinningHelps() noexcept { return kSpinningHelps; }

// Atomic count

std::int32_t interlockedIncrement(AtomicCount& count) noexcept { return InterlockedIncrement(&count.value); }

std::int32_t interlockedDecrement(AtomicCount& count) noexcept { return InterlockedDecrement(&count.value); }

std::int32_t interlockedRead(AtomicCount& count) noexcept {
    return InterlockedCompareExchange(&count.value, 0, 0);
}

// Events

Event createEvent(bool initiallySignalled) noexcept {
    if (seams::detail::takeFailure(seams::Call::createEvent)) return nullptr;
    // No security attributes, auto-reset, unnamed.
    HANDLE event = CreateEventW(nullptr, FALSE, initiallySignalled ? TRUE : FALSE, nullptr);
    return reinterpret_cast<Event>(event);
}

void setEvent(Event event) noexcept {
    if (event) SetEvent(native(event));
}

void resetEvent(Event event) noexcept {
    if (event) ResetEvent(native(event));
}

void waitForEvent(Event event) noexcept {
    if (!event) return;
    seams::detail::beforeEventWait();
    waitOn(native(event), INFINITE, true);
}

bool waitForEventFor(Event event, std::uint32_t milliseconds) noexcept {
    if (!event) return false;
    seams::detail::beforeEventWait();
    // INFINITE is 0xFFFFFFFF: the longest finite limit is one less.
    const DWORD limit = milliseconds < kLongestEventWait ? milliseconds : kLongestEventWait;
    return waitOn(native(event), limit, limit > 0) == WAIT_OBJECT_0;
}

void closeEvent(Event event) noexcept {
    if (event) CloseHandle(native(event));
}

// Threads

ThreadHandle beginThreadSuspended(ThreadRoutine routine, void* argument, std::uint32_t* id) noexcept {
    if (seams::detail::takeFailure(seams::Call::beginThread)) return nullptr;
    unsigned threadId = 0;
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, routine, argument, CREATE_SUSPENDED, &threadId);
    if (id) *id = threadId;
    return reinterpret_cast<ThreadHandle>(thread);
}

void resumeThread(ThreadHandle thread) noexcept {
    // A thread created suspended has a suspend count of one, so one resume
    // lets it run and any further resume finds the count at zero.
    if (thread) ResumeThread(native(thread));
}

void waitForThread(ThreadHandle thread) noexcept {
    if (thread) waitOn(native(thread), INFINITE);
}

bool waitForThreadFor(ThreadHandle thread, std::uint32_t milliseconds) noexcept {
    if (!thread) return false;
    const DWORD limit = milliseconds < kLongestEventWait ? milliseconds : kLongestEventWait;
    return waitOn(native(thread), limit) == WAIT_OBJECT_0;
}

bool threadExitCode(ThreadHandle thread, std::uint32_t& exitCode) noexcept {
    if (!thread) return false;
    // STILL_ACTIVE is also a routine's possible result, so ask the handle
    // itself whether the thread has ended.
    if (WaitForSingleObject(native(thread), 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    if (!GetExitCodeThread(native(thread), &code)) return false;
    exitCode = code;
    return true;
}

void closeThread(ThreadHandle thread) noexcept {
    if (thread) CloseHandle(native(thread));
}

// Barrier on every thread

// FlushProcessWriteBuffers would give it; but Wine returns from it without
// reaching the other threads, and these are the tests that would have to
// show it works.
bool canFlushProcessWriteBuffers() noexcept { return false; }

void flushProcessWriteBuffers() noexcept {
    std::fputs("fatal: flushProcessWriteBuffers: not offered in this process\n", stderr);
    std::abort();
}

// Sleep

void sleep(std::uint32_t milliseconds) noexcept { Sleep(milliseconds); }

// Sleep() and the kernel's timed waits last whole timer ticks.
bool nap(std::uint32_t) noexcept { return false; }

// Misuse goes to the kernel as it is.
bool seams::catchesMisuse() noexcept { return false; }

}  // namespace mpd::platform
