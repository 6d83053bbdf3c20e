// The kernel primitives that the queue and the thread support rest on:
// recursive critical sections, atomic counts, auto-reset events, threads
// created suspended, and sleep.
//
// One interface, two backends chosen by the build: the Win32 backend calls the
// Windows kernel directly; the POSIX backend builds the same behaviour on
// atomics, futexes and pthreads. Every caller may rely on exactly what is
// written here, on either backend.
//
// Threads: any thread may call any function on an object or handle it has
// been given, until that critical section is deleted or that handle closed;
// the calls that only one thread may make say so at their declaration.
//
// Ownership: a CriticalSection or an AtomicCount is the caller's own storage.
// createEvent and beginThreadSuspended hand the caller a handle, which it
// releases once, with closeEvent or closeThread, when no other thread uses it
// any more.
//
// Null handles: every event and thread function accepts a null handle and does
// nothing; a wait on it returns at once (waitForEventFor and waitForThreadFor
// return false) and threadExitCode returns false. So a handle whose creation
// failed may go wherever a valid one would.
//
// Failure: the creation calls report failure by returning a null handle; the
// other calls report nothing, as their kernel counterparts' results are not
// needed here. Nothing throws. A wait whose kernel call fails (on an event or
// a thread), which only a broken program or an exhausted system brings
// about, ends the process with "fatal: <call> failed with error <number>" on
// standard error, on either backend, rather than return as if signalled or
// timed out.
//
// Misuse: built with MPD_PLATFORM_CHECKS (the default except in Release and
// MinSizeRel builds), the POSIX backend ends the process with abort() and a
// message on standard error when a thread leaves a critical section that it
// does not hold, when a critical section is deleted while held, and when an
// event is closed while a thread waits on it. The Win32 backend passes every
// call to the kernel as it is, where such misuse has no defined outcome.
#pragma once

#include <cstdint>

// The backend's own storage for CriticalSection and AtomicCount, and the
// calling convention that a thread routine must have (MPD_PLATFORM_THREAD_CALL).
#include <mpd/platform/detail/NativeTypes.h>
#include <mpd/platform/detail/Pause.h>
#include <mpd/platform/detail/RaceAnnotations.h>

namespace mpd::platform {

// --- Critical section: recursive mutual exclusion --------------------------

// Makes the section ready, and free. Call it before any other use, and again
// only after deleteCriticalSection. Never blocks.
void initializeCriticalSection(CriticalSection& section) noexcept;

// Blocks, without time limit, while another thread holds the section; returns
// holding it. The holder may enter again without blocking: the section is
// free once it has left as often as it has entered.
void enterCriticalSection(CriticalSection& section) noexcept;

// Gives up one entry of the calling thread, which must hold the section
// (checked: see Misuse above); after its last entry the section is free and
// one thread blocked in enterCriticalSection may take it. Never blocks.
void leaveCriticalSection(CriticalSection& section) noexcept;

// Releases what initializeCriticalSection took. Call it only when no thread
// holds the section (checked: see Misuse above) or is entering it. Never
// blocks.
void deleteCriticalSection(CriticalSection& section) noexcept;

// --- Atomic count: a signed 32-bit counter changed atomically from any thread

// Adds one, or takes one away; returns the count's new value. Neither blocks.
std::int32_t interlockedIncrement(AtomicCount& count) noexcept;
std::int32_t interlockedDecrement(AtomicCount& count) noexcept;
// Returns the count's value. Never blocks.
std::int32_t interlockedRead(AtomicCount& count) noexcept;

// --- Event: auto-reset ------------------------------------------------------
//
// With no thread waiting, a set leaves a pending signal until a wait (which
// returns at once and clears it) or a reset consumes it; several sets while
// none waits leave one pending signal. A set while threads wait releases one
// of them, which consumes the signal. The Win32 kernel hands it over at once;
// the POSIX backend lets the released thread take it when it runs, so until
// then a second set may change nothing, a thread that starts a wait may take
// the signal first, or a reset may clear it, and the released thread then
// waits on. Callers rely on neither: one that needs every set to release a
// thread passes the wake-up on, as the queue does.

struct EventObject;
using Event = EventObject*;

// Creates an unnamed auto-reset event, holding a pending signal when
// initiallySignalled. Never blocks. Returns null when the event cannot be
// created.
Event createEvent(bool initiallySignalled) noexcept;

// Signals the event, as described above. Never blocks.
void setEvent(Event event) noexcept;

// Clears a pending signal; without one, changes nothing. Never blocks.
void resetEvent(Event event) noexcept;

// Blocks, without time limit, until the calling thread consumes a signal;
// returns at once when one is pending.
void waitForEvent(Event event) noexcept;

// The longest time limit of a timed wait: limits above it are taken as it.
inline constexpr std::uint32_t kLongestEventWait = 0xFFFFFFFEu;

// Blocks until the calling thread consumes a signal, or at most the given
// number of milliseconds; with zero it only takes a pending signal and never
// blocks. Returns true when it consumed a signal, false when the time ran out
// first, in which case it consumed nothing. The time runs on a monotonic clock
// (a change of the wall clock does not touch it); the kernel's timer may end
// the wait up to one tick (under 20 ms) early or late, so a caller that needs
// a whole limit checks a clock and waits again for what is left.
bool waitForEventFor(Event event, std::uint32_t milliseconds) noexcept;

// Releases the event; a pending signal goes with it. Call it only when no
// thread waits on the event (checked: see Misuse above) or will use it again.
// Never blocks.
void closeEvent(Event event) noexcept;

// --- Thread ----------------------------------------------------------------

struct ThreadObject;
using ThreadHandle = ThreadObject*;
using ThreadRoutine = unsigned(MPD_PLATFORM_THREAD_CALL*)(void* argument);

// Creates a thread that will run routine(argument), suspended: the routine
// does not run before resumeThread, however long that takes. Stores the
// thread's id through id when id is not null. Never blocks. Returns null when
// the thread cannot be created; then nothing runs. The routine's result
// becomes the thread's exit code; an exception that leaves the routine ends
// the process.
ThreadHandle beginThreadSuspended(ThreadRoutine routine, void* argument, std::uint32_t* id) noexcept;

// Lets a suspended thread run. Resuming a thread that already runs, or has
// ended, changes nothing. Never blocks.
void resumeThread(ThreadHandle thread) noexcept;

// Blocks, without time limit, until the thread has ended wholly, its own
// teardown (the destructors of its thread-local objects) included; returns at
// once, every time, after that. Several threads may wait at once. A thread
// that is never resumed never ends.
void waitForThread(ThreadHandle thread) noexcept;

// Blocks at most the given number of milliseconds (limits above
// kLongestEventWait are taken as kLongestEventWait; zero does not block) until
// the thread's routine has returned; returns true once it has, false when the
// time ran out first. The thread's own teardown may still be under way then:
// waitForThread waits for that too. Timed as waitForEventFor is.
bool waitForThreadFor(ThreadHandle thread, std::uint32_t milliseconds) noexcept;

// True, with the routine's result in exitCode, once the thread has ended;
// false, leaving exitCode as it was, while it is suspended or running. Never
// blocks.
bool threadExitCode(ThreadHandle thread, std::uint32_t& exitCode) noexcept;

// Releases the handle: neither waits for the thread nor stops it, and the
// thread's resources go when it ends. Call it only when no other thread uses
// the handle.
void closeThread(ThreadHandle thread) noexcept;

// --- Spinning --------------------------------------------------------------

// Whether a thread that waits for another may spin briefly before it sleeps:
// false when this process may run on one processor only, where the thread it
// waits for cannot run while it spins. Worked out once, as the process
// starts; never blocks. spinPause() (detail/Pause.h) is one round of a spin.
bool spinningHelps() noexcept;

// --- Barrier on every thread of the process ---------------------------------
//
// For a protocol whose frequent side orders a store before a later load only
// against the compiler (std::atomic_signal_fence), and whose rare side pays
// for both: if another thread stores to A and then, past such a compiler
// fence, loads B, while the calling thread stores to B, calls
// flushProcessWriteBuffers() and then loads A, at least one of the two loads
// sees the other thread's store, as if both threads had made a sequentially
// consistent fence.

// Whether flushProcessWriteBuffers() gives that guarantee in this process:
// the same answer at every call. The first call may ask the kernel; never
// blocks. False where the kernel offers no such barrier (POSIX systems other
// than Linux, Linux before 4.14 or where a sandbox forbids membarrier), in a
// build for valgrind's tools, which cannot follow what it orders, and on
// Windows: FlushProcessWriteBuffers is there, but Wine, where this backend's
// tests run, returns from it without reaching the other threads, so nothing
// would check a protocol built on it.
bool canFlushProcessWriteBuffers() noexcept;

// Makes every other thread of the process that runs at the moment execute a
// full memory barrier, and returns once they all have; a thread not running
// then passes through one as it is scheduled again. Takes a few microseconds,
// more the more threads run (a signal to each of their processors). Call it
// only where canFlushProcessWriteBuffers() is true: elsewhere it ends the
// process with a message on standard error.
void flushProcessWriteBuffers() noexcept;

// --- Sleep -----------------------------------------------------------------

// Suspends the calling thread for at least the given number of milliseconds.
void sleep(std::uint32_t milliseconds) noexcept;

// A sleep of microseconds, for a waiter that lets work build up before it
// looks: suspends the calling thread, using no processor, for at least the
// given number of microseconds and returns true; the kernel may add its
// timer slack (on Linux, 50 us by default). Where the kernel cannot sleep so
// briefly (Windows, whose sleeps last whole timer ticks of up to 16 ms), it
// returns false at once, having not slept.
bool nap(std::uint32_t microseconds) noexcept;

}  // namespace mpd::platform
