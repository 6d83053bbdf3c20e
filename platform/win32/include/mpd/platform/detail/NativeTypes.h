// Storage of the Win32 backend's primitives. Include <mpd/platform/Platform.h>
// rather than this header.
//
// It holds the kernel's objects in storage of their size and alignment, so
// that no file that includes a public header sees <windows.h> and its macros;
// the backend checks both against the real types.
#pragma once

// The convention _beginthreadex requires of a thread routine.
#define MPD_PLATFORM_THREAD_CALL __stdcall

namespace mpd::platform {

// A CRITICAL_SECTION: a debug-information pointer, two LONGs, the owning
// thread, a semaphore handle and a spin count, which are pointer-sized.
struct CriticalSection {
    alignas(void*) unsigned char storage[4 * sizeof(void*) + 2 * sizeof(long)];
};

// A LONG, which is a long on Windows. Zero when value-initialised ({}),
// without any code run: a static count is ready before static initialisation
// begins.
struct AtomicCount {
    long value;
};

}  // namespace mpd::platform
