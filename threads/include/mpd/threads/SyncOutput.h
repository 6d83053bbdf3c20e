// Console output that several threads share without mixing their text.
//
// StaticLock: every object locks the same class-wide recursive critical
// section, which exists while at least one StaticLock lives. lock() blocks
// while another thread holds the section; its holder may lock again and must
// unlock as often. Constructing the first StaticLock and destroying the last
// are not synchronised with other uses of the class: they happen here only
// for syncOut, during static initialisation and at exit, when no other thread
// runs. Every other StaticLock lives while syncOut does.
//
// SyncOutput wraps a stream it does not own. Each insertion is made under the
// class-wide lock and flushed at once, so one insertion is never broken by
// another thread's output. A chain held together by the manipulators,
//     syncOut << lock << a << b << unlock;
// is written with no other thread's output inside it. The thread that opened
// a chain with lock closes it with unlock, and in between only inserts: it
// neither blocks on anything else nor waits for another thread. An insertion
// that throws inside a chain leaves the chain's lock held.
//
// An insertion does not examine the stream's state: a failed write shows only
// in the stream's own flags.
//
// syncOut is the one SyncOutput over std::cout. It is built during static
// initialisation, before main, and destroyed at exit; nothing may print
// through it after main has returned.
#pragma once

#include <mpd/platform/Platform.h>

#include <cstdint>
#include <iostream>
#include <mutex>
#include <ostream>

namespace mpd {

class StaticLock {
public:
    StaticLock() noexcept {
        if (platform::interlockedRead(instances_) == 0)
            platform::initializeCriticalSection(section_);
        platform::interlockedIncrement(instances_);
    }

    ~StaticLock() {
        if (platform::interlockedDecrement(instances_) == 0)
            platform::deleteCriticalSection(section_);
    }

    StaticLock(const StaticLock&) = delete;
    StaticLock& operator=(const StaticLock&) = delete;

    void lock() noexcept { platform::enterCriticalSection(section_); }
    void unlock() noexcept { platform::leaveCriticalSection(section_); }

    // How many StaticLock objects live now.
    static std::int32_t instanceCount() noexcept { return platform::interlockedRead(instances_); }

private:
    // Value-initialised without code, so both are ready, zero, before any
    // static object's constructor can make the first StaticLock.
    inline static platform::CriticalSection section_{};
    inline static platform::AtomicCount instances_{};
};

class SyncOutput {
public:
    explicit SyncOutput(std::ostream& stream) noexcept : stream_(&stream) {}

    SyncOutput(const SyncOutput&) = delete;
    SyncOutput& operator=(const SyncOutput&) = delete;

    template <typename Value>
    SyncOutput& operator<<(const Value& value) {
        std::lock_guard<StaticLock> held(lock_);
        *stream_ << value;
        stream_->flush();
        return *this;
    }

    SyncOutput& operator<<(SyncOutput& (*manipulator)(SyncOutput&)) {
        return manipulator(*this);
    }

private:
    // Keeps the class-wide section in existence while this object lives.
    StaticLock lock_;
    std::ostream* stream_;
};

// Opens a chain: the calling thread holds the output lock after this returns.
inline SyncOutput& lock(SyncOutput& out) {
    StaticLock().lock();
    return out;
}

// Closes a chain opened by lock on the same thread.
inline SyncOutput& unlock(SyncOutput& out) {
    StaticLock().unlock();
    return out;
}

inline SyncOutput syncOut(std::cout);

}  // namespace mpd
