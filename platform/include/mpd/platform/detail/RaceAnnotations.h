// What race detectors cannot see for themselves, described to them.
//
// Valgrind's helgrind follows only the pthread calls it intercepts, so the
// hand-overs made through atomics, and the locks built on atomics, are
// described to it here. Whether these calls are valgrind's client requests is
// decided once, when the platform library is configured
// (MPD_VALGRIND_ANNOTATIONS in <mpd/platform/Config.h>, off unless the build
// asks for it), so that the library and every program built against it
// agree: a client request is a few instructions that do nothing outside
// valgrind; without them, nothing.
//
// ThreadSanitizer follows the atomics of whatever it instruments, so a build
// whose platform library is instrumented needs none of this. A program that
// is built with -fsanitize=thread against an uninstrumented platform library
// cannot see the acquires and releases made inside the library:
// syncAcquired and syncReleasing tell it of them, where the including
// translation unit is instrumented, and do nothing elsewhere.
//
// Include <mpd/platform/Platform.h> rather than this header.
#pragma once

#include <mpd/platform/Config.h>

#include <cstddef>

#if MPD_VALGRIND_ANNOTATIONS
// The library's build asked for the annotations: install valgrind's headers
// here too, or use a library configured without -DMPD_VALGRIND_ANNOTATIONS=ON.
#if !__has_include(<valgrind/helgrind.h>)
#error "this platform library was built with MPD_VALGRIND_ANNOTATIONS=ON, and <valgrind/helgrind.h> is missing"
#else
#include <valgrind/helgrind.h>
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define MPD_PLATFORM_DETAIL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MPD_PLATFORM_DETAIL_TSAN 1
#endif
#endif
#ifndef MPD_PLATFORM_DETAIL_TSAN
#define MPD_PLATFORM_DETAIL_TSAN 0
#endif

#if MPD_PLATFORM_DETAIL_TSAN
#if __has_include(<sanitizer/tsan_interface.h>)
#include <sanitizer/tsan_interface.h>
#else
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif
#endif

namespace mpd::platform {

// --- For valgrind ------------------------------------------------------------

// Everything the calling thread did before announceHandOver(object) happens
// before everything another thread does after an acceptHandOver(object) that
// comes later (as the atomic that makes the hand-over says).
inline void announceHandOver([[maybe_unused]] const void* object) noexcept {
#if MPD_VALGRIND_ANNOTATIONS
    ANNOTATE_HAPPENS_BEFORE(object);
#endif
}
inline void acceptHandOver([[maybe_unused]] const void* object) noexcept {
#if MPD_VALGRIND_ANNOTATIONS
    ANNOTATE_HAPPENS_AFTER(object);
#endif
}

// Memory whose words are atomics, or guarded by locks and atomics together,
// which the detector should not check: from ignoreRaces until watchRaces, which
// comes before the memory is freed.
inline void ignoreRaces([[maybe_unused]] const void* start, [[maybe_unused]] std::size_t size) noexcept {
#if MPD_VALGRIND_ANNOTATIONS
    VALGRIND_HG_DISABLE_CHECKING(start, size);
#endif
}
inline void watchRaces([[maybe_unused]] const void* start, [[maybe_unused]] std::size_t size) noexcept {
#if MPD_VALGRIND_ANNOTATIONS
    VALGRIND_HG_ENABLE_CHECKING(start, size);
#endif
}

// A lock that the detector does not know, at address lock, described to it
// as an exclusive lock that it checks as it checks a pthread mutex: just
// made ready (lockCreated), about to be put out of use (lockDestroying), just
// taken by the calling thread (lockAcquired, an acquire), and about to be left
// by it (lockReleasing, a release). A recursive lock reports only its
// outermost enter and leave.
inline void lockCreated([[maybe_unused]] const void* lock) noexcept {
#if MPD_VALGRIND_ANNOTATIONS
    ANNOTATE_RWLOCK_CREATE(lock);
#endif
}
inline void lockDestroying([[maybe_unused]] const void* lock) noexcept {
#if MPD_VALGRIND_ANNOTATIONS
    ANNOTATE_RWLOCK_DESTROY(lock);
#endif
}
inline void lockAcquired([[maybe_unused]] const void* lock) noexcept {
#if MPD_VALGRIND_ANNOTATIONS
    ANNOTATE_RWLOCK_ACQUIRED(lock, 1);
#endif
}
inline void lockReleasing([[maybe_unused]] const void* lock) noexcept {
#if MPD_VALGRIND_ANNOTATIONS
    ANNOTATE_RWLOCK_RELEASED(lock, 1);
#endif
}

// --- For ThreadSanitizer -----------------------------------------------------

// Unlike everything above, these two differ between translation units of one
// program, as an instrumented program may link an uninstrumented library: the
// inline namespace, named after the mode, gives each variant a name of its
// own, where one name with two definitions would break the one-definition
// rule and leave the linker to keep either.
#if MPD_PLATFORM_DETAIL_TSAN
inline namespace tsan {
#else
inline namespace plain {
#endif

// The platform, uninstrumented, has just made an acquire on object: a
// critical section entered, or an event wait that consumed a signal. What
// the thread does from here on happens after everything that came before an
// earlier syncReleasing(object). Never blocks.
inline void syncAcquired([[maybe_unused]] const void* object) noexcept {
#if MPD_PLATFORM_DETAIL_TSAN
    __tsan_acquire(const_cast<void*>(object));
#endif
}

// The platform, uninstrumented, is about to make a release on object: a
// critical section left, or an event set. Call it before the platform call,
// so that the call's acquire on the other side comes after it. Never blocks.
inline void syncReleasing([[maybe_unused]] const void* object) noexcept {
#if MPD_PLATFORM_DETAIL_TSAN
    __tsan_release(const_cast<void*>(object));
#endif
}

}  // inline namespace
}  // namespace mpd::platform
