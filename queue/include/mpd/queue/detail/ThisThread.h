// thisThread(): what tells the threads that use a queue apart, for the
// biased lock's owner and the spin's lone chaser.
#pragma once

namespace mpd::detail {

// An address of the calling thread's own, which a thread started after this
// one has ended may have again.
inline const void* thisThread() noexcept {
    static thread_local const char marker = 0;
    return &marker;
}

}  // namespace mpd::detail
