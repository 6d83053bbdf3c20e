// Storage of the Win32 backend's primitives. Include <platform/Platform.h>
// rather than this header.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The convention _beginthreadex requires of a thread routine.
#define PLATFORM_THREAD_CALL __stdcall

namespace platform {

struct CriticalSection {
    CRITICAL_SECTION section;
};

// Zero when value-initialised ({}), without any code run: a static count is
// ready before static initialisation begins.
struct AtomicCount {
    LONG value;
};

}  // namespace platform
