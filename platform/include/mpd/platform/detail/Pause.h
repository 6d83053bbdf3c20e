// One round of a busy wait, on the processors that have an instruction for it.
// Include <mpd/platform/Platform.h> rather than this header.
#pragma once

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#endif

namespace mpd::platform {

// Tells the processor that the calling thread spins, waiting for another: on
// x86 the pause instruction, which lets a sibling hardware thread run and
// spares the pipeline the wrong guess that ends a spin; elsewhere a yield
// hint, or nothing.
inline void spinPause() noexcept {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_pause();
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace mpd::platform
