// What the toolchain that built the tests can and cannot do, for the tests
// that have to skip a case it cannot run.
#pragma once

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace testing_support {

// Whether the test runs under valgrind.
inline bool underValgrind() {
#if defined(RUNNING_ON_VALGRIND)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// Whether a race detector follows a stop requested by one thread while
// another waits on it. Not under valgrind: libstdc++'s stop token hands its
// callbacks over with atomics, which helgrind cannot follow, so that it
// takes the waiter's later use of the stack that held its callback for a
// race. ThreadSanitizer follows them.
inline bool stopsFromOtherThreadsAreFollowed() { return !underValgrind(); }

// Built with ThreadSanitizer, whose runtime wants the address space laid out
// its own way.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// A thread_local object's destructor runs safely on a thread that the
// platform layer created. Not with MinGW-w64: on a thread that its pthread
// library did not start (one from _beginthreadex), the destructor may run
// after the emulated thread-local storage holding the object has been freed
// and reused, so it reads garbage members and writes through them,
// corrupting the heap (seen under Wine with a two-function program, 32-bit);
// and in the 64-bit build under Wine, a thread's other waiters were seen to
// return before such a destructor had finished, now and then, and then the
// heap was corrupt too.
#if defined(__MINGW32__)
inline constexpr bool kThreadLocalDestructorsOnPlatformThreads = false;
#else
inline constexpr bool kThreadLocalDestructorsOnPlatformThreads = true;
#endif

}  // namespace testing_support
