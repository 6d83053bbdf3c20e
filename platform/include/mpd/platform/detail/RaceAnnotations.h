// Hand-overs made through atomics, described to race detectors that follow
// only the pthread calls they intercept (valgrind's helgrind). Where
// valgrind's header is there, each call is a few instructions that do nothing
// outside valgrind; elsewhere, or with MPD_NO_VALGRIND_ANNOTATIONS, nothing.
// ThreadSanitizer follows the atomics themselves and needs none of this.
// Include <mpd/platform/Platform.h> rather than this header.
#pragma once

#include <cstddef>

#if defined(__has_include)
#if __has_include(<valgrind/helgrind.h>) && !defined(MPD_NO_VALGRIND_ANNOTATIONS)
#include <valgrind/helgrind.h>
#define MPD_RACE_ANNOTATIONS 1
#endif
#endif

namespace mpd::platform {

// Everything the calling thread did before announceHandOver(object) happens
// before everything another thread does after an acceptHandOver(object) that
// comes later (as the atomic that makes the hand-over says).
inline void announceHandOver([[maybe_unused]] const void* object) noexcept {
#ifdef MPD_RACE_ANNOTATIONS
    ANNOTATE_HAPPENS_BEFORE(object);
#endif
}
inline void acceptHandOver([[maybe_unused]] const void* object) noexcept {
#ifdef MPD_RACE_ANNOTATIONS
    ANNOTATE_HAPPENS_AFTER(object);
#endif
}

// Memory whose words are atomics, or guarded by locks and atomics together,
// which the detector should not check: from ignoreRaces until watchRaces, which
// comes before the memory is freed.
inline void ignoreRaces([[maybe_unused]] const void* start, [[maybe_unused]] std::size_t size) noexcept {
#ifdef MPD_RACE_ANNOTATIONS
    VALGRIND_HG_DISABLE_CHECKING(start, size);
#endif
}
inline void watchRaces([[maybe_unused]] const void* start, [[maybe_unused]] std::size_t size) noexcept {
#ifdef MPD_RACE_ANNOTATIONS
    VALGRIND_HG_ENABLE_CHECKING(start, size);
#endif
}

}  // namespace mpd::platform
