// Lock: a recursive critical section owned by one object, on which BQueue is
// built; and detail::Held, the guard that the queue takes it with.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/queue/detail/Reentry.h>
#include <mpd/queue/detail/ThreadSafety.h>

namespace mpd {

// A recursive critical section, owned by one object and not copyable; meets
// the standard BasicLockable requirements, so std::lock_guard and
// std::unique_lock take it.
class MPD_CAPABILITY("mutex") Lock {
public:
    Lock() noexcept { platform::initializeCriticalSection(section_); }
    // Only while no thread holds it.
    ~Lock() { platform::deleteCriticalSection(section_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Blocks while another thread holds the section; the holder may lock
    // again, and must unlock as often.
    void lock() noexcept MPD_ACQUIRE() {
        platform::enterCriticalSection(section_);
        // For a program built with ThreadSanitizer over a platform library
        // built without it, which the sanitizer cannot see into.
        platform::syncAcquired(&section_);
        detail::ValueCode::checkEntry(this);
    }
    // Only by the holding thread.
    void unlock() noexcept MPD_RELEASE() {
        platform::syncReleasing(&section_);
        platform::leaveCriticalSection(section_);
    }

    // Tells the compiler's analysis that the calling thread holds the lock,
    // where the analysis cannot see it (a callback run under the lock that
    // its caller holds). Checks nothing, and costs nothing.
    void assertHeld() const noexcept MPD_ASSERT_CAPABILITY(this) {}

private:
    platform::CriticalSection section_;
};

namespace detail {

// Holds a Lock from its construction to its destruction, as std::lock_guard
// does, in a form that the compiler's analysis follows.
class MPD_SCOPED_CAPABILITY Held {
public:
    explicit Held(Lock& lock) noexcept MPD_ACQUIRE(lock) : lock_(lock) { lock.lock(); }
    ~Held() MPD_RELEASE() { lock_.unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    Lock& lock_;
};

}  // namespace detail
}  // namespace mpd
