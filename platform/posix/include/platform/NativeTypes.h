// Storage of the POSIX backend's primitives. Include <platform/Platform.h>
// rather than this header.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#define PLATFORM_THREAD_CALL

namespace platform {

struct CriticalSection {
    pthread_mutex_t mutex;  // recursive
};

// Zero when value-initialised ({}), without any code run: a static count is
// ready before static initialisation begins.
struct AtomicCount {
    std::atomic<std::int32_t> value{0};
};

}  // namespace platform
