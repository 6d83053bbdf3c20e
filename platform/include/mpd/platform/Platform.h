// The kernel primitives that the queue and the thread support rest on.
//
// One interface, two backends chosen by the build: the Win32 backend calls the
// Windows kernel directly; the POSIX backend builds the same behaviour on
// atomics, futexes and pthreads. Every caller may rely on exactly what is written here, on either.
//
// Critical section: recursive mutual exclusion. Initialise before first use and
// delete when no thread holds it. Enter blocks while another thread holds the
// section; the holder may enter again and the section is free once it has left
// as often as it entered. Only the holder may leave.
//
// Atomic count: a signed 32-bit counter changed atomically from any thread.
//
// Event: auto-reset. With no thread waiting, a set leaves a pending signal
// until a wait (which returns at once and clears it) or a reset consumes it;
// several sets while none waits leave one pending signal. A set while threads
// wait releases one of them, which consumes the signal. The Win32 kernel hands
// it over at once; the POSIX backend lets the released thread take it when it
// runs, so until then a second set may change nothing, a thread that starts
// a wait may take the signal first, or a reset may clear it, and the released
// thread then waits on. Callers rely on neither: one that needs every set to
// release a thread passes the wake-up on, as the queue does.
//
// waitForEvent has no time limit; waitForEventFor gives up after the given
// number of milliseconds, measured on a monotonic clock (a change of the wall
// clock does not touch it), and says whether it was signalled: true when it
// consumed a signal, false when the time ran out first, in which case it
// consumed nothing. With zero it only takes a pending signal. The kernel's
// timer may end a timed wait up to one tick (under 20 ms) early or late, so a
// caller that needs a whole limit checks a clock and waits again for what is
// left.
//
// Thread: created suspended; its routine does not run before resumeThread,
// however long that takes. Resuming a thread that already runs, or has ended,
// changes nothing. waitForThread blocks until the thread has ended wholly,
// its own teardown (the destructors of its thread-local objects) included,
// and returns at once, every time, after that; several threads may wait at
// once. closeThread releases the handle: it neither waits for the thread nor
// stops it. The exit code is the routine's result. An exception that leaves
// the routine ends the process.
//
// Creation calls report failure by returning a null handle; the other calls
// report nothing, as their kernel counterparts' results are not needed here.
// Any thread may call any function on a handle it has been given, until that
// handle is closed.
#pragma once

#include <cstdint>

// The backend's own storage for CriticalSection and AtomicCount, and the
// calling convention that a thread routine must have (MPD_PLATFORM_THREAD_CALL).
#include <mpd/platform/detail/NativeTypes.h>

namespace mpd::platform {

void initializeCriticalSection(CriticalSection& section) noexcept;
void enterCriticalSection(CriticalSection& section) noexcept;
void leaveCriticalSection(CriticalSection& section) noexcept;
void deleteCriticalSection(CriticalSection& section) noexcept;

// Both return the count's new value.
std::int32_t interlockedIncrement(AtomicCount& count) noexcept;
std::int32_t interlockedDecrement(AtomicCount& count) noexcept;
std::int32_t interlockedRead(AtomicCount& count) noexcept;

struct EventObject;
using Event = EventObject*;

// An unnamed auto-reset event; null when it cannot be created.
Event createEvent(bool initiallySignalled) noexcept;
void setEvent(Event event) noexcept;
void resetEvent(Event event) noexcept;
void waitForEvent(Event event) noexcept;
// Limits above kLongestEventWait are taken as kLongestEventWait.
inline constexpr std::uint32_t kLongestEventWait = 0xFFFFFFFEu;
bool waitForEventFor(Event event, std::uint32_t milliseconds) noexcept;
void closeEvent(Event event) noexcept;

struct ThreadObject;
using ThreadHandle = ThreadObject*;
using ThreadRoutine = unsigned(MPD_PLATFORM_THREAD_CALL*)(void* argument);

// Creates a suspended thread that will run routine(argument); stores its id
// through id when id is not null. Null when the thread cannot be created.
ThreadHandle beginThreadSuspended(ThreadRoutine routine, void* argument,
                                  std::uint32_t* id) noexcept;
void resumeThread(ThreadHandle thread) noexcept;
void waitForThread(ThreadHandle thread) noexcept;
// Waits at most the given number of milliseconds (limits above
// kLongestEventWait are taken as kLongestEventWait) for the thread's routine
// to return; true once it has. The thread's own teardown may still be under
// way then: waitForThread waits for that too.
bool waitForThreadFor(ThreadHandle thread, std::uint32_t milliseconds) noexcept;
// True, with the routine's result in exitCode, once the thread has ended;
// false while it is suspended or running.
bool threadExitCode(ThreadHandle thread, std::uint32_t& exitCode) noexcept;
void closeThread(ThreadHandle thread) noexcept;

// Suspends the calling thread for at least the given time.
void sleep(std::uint32_t milliseconds) noexcept;

}  // namespace mpd::platform
