// Console output that several threads share without mixing their text.
//
// syncOut writes to std::cout under one class-wide lock (StaticLock), so that
// no insertion is broken by another thread's output, and a chain between the
// manipulators lock and unlock is written whole:
//     syncOut << lock << a << b << unlock;
// Any thread may print through syncOut from the start of main until main
// returns; SyncOutput does not own the stream it writes to.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/platform/detail/Diagnostics.h>

#include <cstdint>
#include <iostream>
#include <mutex>
#include <ostream>

namespace mpd {

// A recursive critical section shared by every StaticLock object, which
// exists while at least one of them lives. Constructing the first and
// destroying the last are not synchronised with other uses of the class: they
// happen here only for syncOut, during static initialisation and at exit,
// when no other thread runs. Every other StaticLock lives while syncOut does.
class StaticLock {
public:
    StaticLock() noexcept {
        if (platform::interlockedRead(instances_) == 0) platform::initializeCriticalSection(section_);
        platform::interlockedIncrement(instances_);
    }

    ~StaticLock() {
        if (platform::interlockedDecrement(instances_) == 0) platform::deleteCriticalSection(section_);
    }

    StaticLock(const StaticLock&) = delete;
    StaticLock& operator=(const StaticLock&) = delete;

    // Blocks while another thread holds the class-wide section; the holder
    // may lock again, through any StaticLock, and must unlock as often.
    void lock() noexcept {
        platform::enterCriticalSection(section_);
        // For a program built with ThreadSanitizer over a platform library
        // built without it, which the sanitizer cannot see into.
        platform::syncAcquired(&section_);
    }
    // Only by the holding thread.
    void unlock() noexcept {
        platform::syncReleasing(&section_);
        platform::leaveCriticalSection(section_);
    }

    // How many StaticLock objects live now.
    static std::int32_t instanceCount() noexcept { return platform::interlockedRead(instances_); }

private:
    // Value-initialised without code, so both are ready, zero, before any
    // static object's constructor can make the first StaticLock.
    inline static platform::CriticalSection section_{};
    inline static platform::AtomicCount instances_{};
};

// Inserts into a stream, each insertion under the class-wide lock and flushed
// at once.
class SyncOutput {
public:
    // `stream` must outlive this object.
    explicit SyncOutput(std::ostream& stream) noexcept : stream_(&stream) {}

    SyncOutput(const SyncOutput&) = delete;
    SyncOutput& operator=(const SyncOutput&) = delete;

    // Writes value with the stream's own operator<< and flushes, blocking
    // while another thread holds the lock. Passes on what the stream throws,
    // with the lock released; a failed write shows only in the stream's own
    // state, which this does not examine.
    template <typename Value>
    SyncOutput& operator<<(const Value& value) {
        std::lock_guard<StaticLock> held(lock_);
        *stream_ << value;
        stream_->flush();
        return *this;
    }

    // Applies lock or unlock (or another manipulator of this form).
    SyncOutput& operator<<(SyncOutput& (*manipulator)(SyncOutput&)) { return manipulator(*this); }

private:
    // Keeps the class-wide section in existence while this object lives.
    StaticLock lock_;
    std::ostream* stream_;
};

// Opens a chain: blocks until the calling thread holds the output lock, which
// it keeps until its unlock. Inside a chain the thread only inserts: it
// neither blocks on anything else nor waits for another thread. An insertion
// that throws inside a chain leaves the lock held, for the thread's unlock.
inline SyncOutput& lock(SyncOutput& out) {
    StaticLock().lock();
    return out;
}

// Closes a chain opened by lock on the same thread.
inline SyncOutput& unlock(SyncOutput& out) {
    StaticLock().unlock();
    return out;
}

// The one SyncOutput over std::cout: built during static initialisation,
// before main, and destroyed at exit, by design.
MPD_CLANG_ALLOW_BEGIN("-Wglobal-constructors")
MPD_CLANG_ALLOW_BEGIN("-Wexit-time-destructors")
inline SyncOutput syncOut(std::cout);
MPD_CLANG_ALLOW_END
MPD_CLANG_ALLOW_END

}  // namespace mpd
