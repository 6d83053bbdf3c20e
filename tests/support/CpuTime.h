// The processor time that the calling thread has used so far.
#pragma once

#include <chrono>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <time.h>
#endif

namespace testing_support {

// Time spent blocked or asleep hardly adds to the result, so the difference between two calls on
// one thread shows whether it was spinning or waiting.
inline std::chrono::microseconds threadCpuTime() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME& t) {  // 100 ns each
        // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // Summed before dividing, to round down once: 15 + 15 ticks give 3, not 1 + 1.
    return std::chrono::microseconds((ticks(kernel) + ticks(user)) / 10);
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(now.tv_nsec));
#endif
}

}  // namespace testing_support
