// BiasedLock: the lock of a queue's side, which the side's first thread
// takes and lets go without a locked instruction for as long as no other
// thread takes it.
//
// One producer and one consumer is the queue's commonest use, and there each
// side's lock is only ever taken by one thread: the locked instructions of
// taking and letting go a critical section are then most of what a put or a
// take costs. So the first thread to take the lock becomes its owner, and
// takes it by raising a count of its own (depth_), then looking whether the
// lock has been revoked; it lets go by lowering the count again. Another
// thread takes the critical section beneath, revokes the bias once, for the
// lock's lifetime, and waits until the owner has let go; from then on every
// thread, the owner too, takes the critical section.
//
// The owner's raising of depth_ and its look at revoked_ are ordered only
// against the compiler; the revoker sets revoked_, makes every thread of the
// process execute a full barrier (platform::flushProcessWriteBuffers), and
// only then looks at depth_. So either the owner sees the revocation and
// takes the critical section instead, or the revoker sees the owner inside
// and waits for it to leave (tests/model/bias.pml checks this on a model of
// a processor that buffers its stores). The owner's letting go releases
// everything it did holding the lock to the revoker's look, and to a later
// thread that reuses the owner's thread-local storage and so takes its place.
// Where the process has no such barrier, no lock is ever biased.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/queue/Lock.h>
#include <mpd/queue/detail/Reentry.h>
#include <mpd/queue/detail/ThisThread.h>
#include <mpd/queue/detail/ThreadSafety.h>

#include <atomic>

namespace mpd::detail {

class MPD_CAPABILITY("mutex") BiasedLock {
public:
    BiasedLock() noexcept = default;
    BiasedLock(const BiasedLock&) = delete;
    BiasedLock& operator=(const BiasedLock&) = delete;

    // Blocks while another thread holds the lock, or, to revoke the bias, for
    // as long as its owner holds it; the first revocation asks every
    // processor that runs a thread of the process for a barrier, a few
    // microseconds. Recursive, as Lock is: the holder may lock again, and
    // unlocks as often.
    void lock() noexcept MPD_ACQUIRE() MPD_NO_THREAD_SAFETY_ANALYSIS {
        ValueCode::checkEntry(this);
        const void* const me = thisThread();
        if (owner_.load(std::memory_order_relaxed) == me) {
            // Acquires what an earlier thread with this address did.
            const int depth = depth_.load(std::memory_order_acquire);
            if (depth > 0) {  // inside already, which a revoker waits for
                depth_.store(depth + 1, std::memory_order_relaxed);
                return;
            }
            if (!revoked_.load(std::memory_order_relaxed)) {
                depth_.store(1, std::memory_order_relaxed);
                std::atomic_signal_fence(std::memory_order_seq_cst);
                if (!revoked_.load(std::memory_order_relaxed)) return;
                depth_.store(0, std::memory_order_release);
            }
        }
        section_.lock();
        if (revoked_.load(std::memory_order_relaxed)) return;
        const void* const owner = owner_.load(std::memory_order_relaxed);
        if (!owner)
            owner_.store(me, std::memory_order_relaxed);
        else if (owner != me)
            revoke();
    }

    // Only by the holding thread. Never blocks.
    void unlock() noexcept MPD_RELEASE() MPD_NO_THREAD_SAFETY_ANALYSIS {
        if (owner_.load(std::memory_order_relaxed) == thisThread()) {
            const int depth = depth_.load(std::memory_order_relaxed);
            if (depth > 0) {
                depth_.store(depth - 1, std::memory_order_release);
                return;
            }
            // The owner's holding of the critical section, the one in which
            // it took the bias: a thread in its place later acquires what
            // this holding did from depth_, as from a holding on the fast path.
            if (!revoked_.load(std::memory_order_relaxed)) depth_.store(0, std::memory_order_release);
        }
        section_.unlock();
    }

    // Whether a thread other than the first has taken the lock: from then on
    // every thread takes the critical section.
    bool revoked() const noexcept { return revoked_.load(std::memory_order_relaxed); }

private:
    // Holding the critical section, with the bias not yet revoked.
    void revoke() noexcept {
        revoked_.store(true, std::memory_order_seq_cst);
        platform::flushProcessWriteBuffers();
        for (int round = 0; depth_.load(std::memory_order_acquire) != 0; ++round) {
            // The owner is inside: as long as it would hold the lock.
            if (round < 256)
                platform::spinPause();
            else if (!platform::nap(20))
                platform::sleep(0);
        }
    }

    Lock section_;
    // Beside the section's own state, where each thread that takes it looks
    // first. Measured against a line of their own (no writes once revoked)
    // and one at the end of the side: many threads a side ran fastest so.
    std::atomic<const void*> owner_{nullptr};  // written once, holding section_
    std::atomic<int> depth_{0};                // the owner's holdings on the fast path
    std::atomic<bool> revoked_{!platform::canFlushProcessWriteBuffers()};
};

}  // namespace mpd::detail
