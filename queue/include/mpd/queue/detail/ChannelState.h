// What the ends of a channel (Channel.h) share, and how dequeueAny and
// QueueSet (DequeueAny.h) and the asio operations reach the queue behind an
// end.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/queue/BQueue.h>
#include <mpd/queue/detail/UnwatchedAtomic.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace mpd {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

// What the ends of one channel share: the queue and a count of each kind of
// end. Each kind, while it has ends, holds one of two `sides`; the last end
// of a kind does what its going does and then lets its side go, and the side
// let go last deletes the state. So the state outlives what the last end of
// either kind does, the destructors of values that the last Receiver's going
// destroys included.
template <class T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity) : queue(capacity) {}
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;

    // The end that adds one is a live end of that kind, so a count that has
    // reached 0 never rises again. Relaxed, as a copy hands nothing over.
    static void addEnd(std::atomic<std::size_t>& count) noexcept { count.fetch_add(1, std::memory_order_relaxed); }

    // True for the end that was the last of its kind. Everything each end of
    // that kind did happens before what the last one does next.
    bool dropEnd(std::atomic<std::size_t>& count) noexcept {
        platform::announceHandOver(this);
        if (count.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
        platform::acceptHandOver(this);
        return true;
    }

    // The last end of a kind, once it has done what its going does.
    static void dropSide(ChannelState* state) noexcept {
        platform::announceHandOver(state);
        if (state->sides_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        platform::acceptHandOver(state);
        delete state;
    }

    BQueue<T> queue;
    UnwatchedAtomic<std::size_t> senders{1};
    UnwatchedAtomic<std::size_t> receivers{1};

private:
    UnwatchedAtomic<int> sides_{2};
};

// An end of no channel used for more than copies, moves and assignments.
[[noreturn]] inline void usedWithoutChannel(const char* end) noexcept {
    std::fprintf(
        stderr, "%s: used with no channel (moved from, or default-constructed); see \"Ends\" in Channel.h\n", end);
    std::abort();
}

// The queue behind an end, for dequeueAny, QueueSet and the asio operations.
struct ChannelAccess {
    template <class T>
    static BQueue<T>& queueOf(Sender<T>& sender) noexcept {
        return sender.queue();
    }
    template <class T>
    static BQueue<T>& queueOf(Receiver<T>& receiver) noexcept {
        return receiver.queue();
    }
};

template <class T>
struct TakeSource<Receiver<T>> {
    using Value = T;
    static constexpr bool kIsReceiver = true;
    static BQueue<T>& queueOf(Receiver<T>& receiver) noexcept { return ChannelAccess::queueOf(receiver); }
};

}  // namespace detail

}  // namespace mpd
