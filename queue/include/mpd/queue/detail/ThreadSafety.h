// Clang's thread-safety analysis (-Wthread-safety): the queue's locks are
// capabilities, its fields name the lock that guards them, and its functions
// the lock they need, so that the compiler checks the lock discipline. The
// macros expand to nothing for other compilers.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define MPD_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef MPD_THREAD_ANNOTATION
#define MPD_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define MPD_CAPABILITY(name) MPD_THREAD_ANNOTATION(capability(name))
// An object that holds a lock for its lifetime (a guard).
#define MPD_SCOPED_CAPABILITY MPD_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only holding the lock.
#define MPD_GUARDED_BY(lock) MPD_THREAD_ANNOTATION(guarded_by(lock))
// A function called only holding the locks, which it holds again on return.
#define MPD_REQUIRES(...) MPD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks (returning with them held) or lets them go.
#define MPD_ACQUIRE(...) MPD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MPD_RELEASE(...) MPD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function called only without the locks, which it may take itself.
#define MPD_EXCLUDES(...) MPD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns the lock named.
#define MPD_RETURN_CAPABILITY(lock) MPD_THREAD_ANNOTATION(lock_returned(lock))
// A function that tells the analysis that the lock is held.
#define MPD_ASSERT_CAPABILITY(lock) MPD_THREAD_ANNOTATION(assert_capability(lock))
// Locks taken in an order: this one before (after) those named, never the
// other way round (checked by -Wthread-safety-beta).
#define MPD_ACQUIRED_BEFORE(...) MPD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define MPD_ACQUIRED_AFTER(...) MPD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function whose locking the analysis cannot follow, said at its
// declaration with why.
#define MPD_NO_THREAD_SAFETY_ANALYSIS MPD_THREAD_ANNOTATION(no_thread_safety_analysis)
