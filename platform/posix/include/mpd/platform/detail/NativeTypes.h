// Storage of the POSIX backend's primitives. Include <mpd/platform/Platform.h>
// rather than this header.
#pragma once

#include <atomic>
#include <cstdint>

// The calling convention of a thread routine: the platform's default.
#define MPD_PLATFORM_THREAD_CALL

namespace mpd::platform {

// A recursive lock in four words: state is free, held, held with threads
// asleep waiting for it, or handed over to one of them; starving counts the
// sleepers that have waited too long; owner is the holding thread's id (0:
// none), written only by the holder; recursion, how often the holder has
// entered, is touched only by the holder. Free when value-initialised ({}),
// without any code run.
struct CriticalSection {
    std::atomic<std::int32_t> state{0};
    std::atomic<std::int32_t> starving{0};
    std::atomic<std::uintptr_t> owner{0};
    std::int32_t recursion = 0;
};

// Zero when value-initialised ({}), without any code run: a static count is
// ready before static initialisation begins.
struct AtomicCount {
    std::atomic<std::int32_t> value{0};
};

}  // namespace mpd::platform
