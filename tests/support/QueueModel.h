// The queue's sequential behaviour, for the linearizability checker
// (Linearizability.h): one or two first-in-first-out queues, each unbounded
// or with a capacity, which a close ends for good; and every call that
// BQueue<T>, dequeueAny and QueueSet offer, described by what it did and
// what it returned.
//
// A call that ends without a value or room (a try call, a timed one whose
// time ran out, a stoppable one whose stop came) takes no effect; it fits
// only a moment at which the queue gave it no reason to go ahead: open and
// empty for a take, open and full for a put. A coroutine's call whose stop
// came before it took or put takes no effect either, whatever the queue
// held: it fits any moment at which the queue had no end to report to it
// (open, or, for a take, closed with values left). A take from whichever of two
// queues has a value looks at them in turn, each at a moment of its own, and
// takes from the first that has one (two steps when it gets past the first);
// a thread's QueueSet looks the same way, and stops at a closed, drained
// queue too, to report its end, once for that thread.
// A range put on a bounded queue goes in piece by piece: each step fills the
// room there is, until the range is in or the queue is found closed.
//
// A queue may also be a channel, reached through its ends (Channel.h), whose
// going is a call too: the last Sender's going is a close (with the reason
// kAbandoned when it went by an exception), the last Receiver's a close and
// then the taking out of each value left, one step each; the going of any
// other end changes nothing but its count.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <Linearizability.h>

namespace testing_support::queue_model {

using linearizability::kDone;

inline constexpr std::size_t kQueues = 2;
inline constexpr std::size_t kMaxThreads = 8;
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Values are small numbers, distinct within a history, so that each names
// its put.
using Value = std::uint8_t;

enum class Kind : std::uint8_t {
    put,          // values: the one value
    range,        // values: the range, in order (none for an empty range)
    take,         // values: the value taken, if any
    batch,        // values: the values taken, in order; number: at most how many
    loop,         // the values() loop to its end; values: what it took, in order
    size,         // number: what it read
    isClosed,     // number: 1 for true
    closeReason,  // number: the reason's number, 0 for none
    close,        // number: the reason's number, 0 for a plain close
    taskDone,
    waitDone,  // a timed waitDoneFor; number: 1 when it returned true
    takeAny,   // over queues 0 and 1; values: the value taken; number: from which queue
    takeSet,   // the thread's QueueSet over queues 0 and 1; values: the value taken; number: which
               // queue gave it, or (closed) whose end it reported; closedPlain: every end reported

    // A channel's ends.
    senderGone,    // one of its Senders goes; number: the reason its going closes with
    receiverGone,  // one of its Receivers goes
};

// How a call ended, read from what it returned or threw.
enum class Ending : std::uint8_t {
    done,         // went ahead: a put added, a take took (a batch of 0 with a most of 0 too),
                  // an observer read, a close closed or found the queue closed
    gaveUp,       // try, timed or stoppable, and could not go ahead: an open queue, empty or full
    stopped,      // a coroutine's call, stopped before it took or put: no end to report, whatever it held
    noValue,      // a take that tells no reason: the queue empty, open or closed
    closed,       // a put on a closed queue; a take from a closed, drained one (any reason)
    closedPlain,  // BQueueClosed from a take: closed with no reason, and drained
    reason,       // a take rethrew the reason numbered `number`: closed with it, and drained
    refused,      // taskDone threw: no value was unfinished
};

struct Call {
    Kind kind = Kind::size;
    Ending ending = Ending::done;
    std::uint8_t queue = 0;
    std::uint8_t thread = 0;
    std::uint8_t number = 0;
    std::vector<Value> values;
};

struct QueueState {
    std::vector<Value> values;  // front first
    bool closed = false;
    std::uint8_t reason = 0;
    std::uint16_t unfinished = 0;  // put and not yet marked done
    // A channel's ends of each kind not yet gone (none for a plain queue).
    // Left out of the key: they follow from which of the history's calls
    // have been placed.
    std::uint8_t senders = 0;
    std::uint8_t receivers = 0;
};

// The reason number of a close that the last Sender's going by an exception
// makes: reasonNumber's for an exception not its own, ChannelAbandoned.
inline constexpr std::uint8_t kAbandoned = 255;

struct State {
    std::array<QueueState, kQueues> queues;
    // A take from two queues that has looked at the first: whether it found
    // that one closed and drained. By thread, as each thread has at most one
    // call under way.
    std::array<std::uint8_t, kMaxThreads> anyLook{};
    // By thread, the queues whose end its QueueSet has reported: bit 0 for
    // queue 0, bit 1 for queue 1.
    std::array<std::uint8_t, kMaxThreads> setEnded{};
};

class Model {
public:
    using State = queue_model::State;
    using Call = queue_model::Call;

    // The capacity of each queue, kUnbounded for none.
    explicit Model(std::array<std::size_t, kQueues> capacities) : capacities_(capacities) {}

    void key(const State& state, std::string& out) const {
        for (const QueueState& queue : state.queues) {
            out += static_cast<char>(queue.closed);
            out += static_cast<char>(queue.reason);
            out += static_cast<char>(queue.unfinished & 0xff);
            out += static_cast<char>(queue.unfinished >> 8);
            out += static_cast<char>(queue.values.size());
            out.append(queue.values.begin(), queue.values.end());
        }
        out.append(state.anyLook.begin(), state.anyLook.end());
        out.append(state.setEnded.begin(), state.setEnded.end());
    }

    template <class Next>
    void steps(const Call& call, std::uint8_t progress, const State& state, Next next) const {
        const QueueState& queue = state.queues[call.queue];
        const bool empty = queue.values.empty();
        const bool full = queue.values.size() >= capacities_[call.queue];
        switch (call.kind) {
        case Kind::put:
            switch (call.ending) {
            case Ending::done:
                if (!queue.closed && !full) next(kDone, appended(state, call, call.values.size()));
                return;
            case Ending::gaveUp:
                if (!queue.closed && full) next(kDone, state);
                return;
            case Ending::stopped:
                if (!queue.closed) next(kDone, state);
                return;
            case Ending::closed:
                if (queue.closed) next(kDone, state);
                return;
            default: return;
            }
        case Kind::range: rangeStep(call, progress, state, next); return;
        case Kind::take:
            if (call.ending == Ending::done) {
                if (!empty && queue.values.front() == call.values.at(0)) next(kDone, removed(state, call, 1));
            } else if (endingFits(call, queue)) {
                next(kDone, state);
            }
            return;
        case Kind::batch: {
            const std::size_t count = call.values.size();
            if (count > 0) {
                const std::size_t expected = std::min<std::size_t>(call.number, queue.values.size());
                if (count == expected && std::equal(call.values.begin(), call.values.end(), queue.values.begin()))
                    next(kDone, removed(state, call, count));
            } else if (call.number == 0 ? call.ending == Ending::done : endingFits(call, queue)) {
                next(kDone, state);
            }
            return;
        }
        case Kind::loop:
            // Progress: how many values the loop has taken.
            if (progress < call.values.size()) {
                if (!empty && queue.values.front() == call.values[progress])
                    next(static_cast<std::uint8_t>(progress + 1), removed(state, call, 1));
            } else if (endingFits(call, queue)) {
                next(kDone, state);
            }
            return;
        case Kind::size:
            if (queue.values.size() == call.number) next(kDone, state);
            return;
        case Kind::isClosed:
            if (queue.closed == (call.number != 0)) next(kDone, state);
            return;
        case Kind::closeReason:
            if (queue.reason == call.number) next(kDone, state);
            return;
        case Kind::close: {
            if (queue.closed) {
                next(kDone, state);
                return;
            }
            State after = state;
            after.queues[call.queue].closed = true;
            after.queues[call.queue].reason = call.number;
            next(kDone, after);
            return;
        }
        case Kind::taskDone:
            if (call.ending == Ending::refused) {
                if (queue.unfinished == 0) next(kDone, state);
            } else if (queue.unfinished > 0) {
                State after = state;
                --after.queues[call.queue].unfinished;
                next(kDone, after);
            }
            return;
        case Kind::waitDone:
            if ((queue.unfinished == 0) == (call.number != 0)) next(kDone, state);
            return;
        case Kind::takeAny: anyStep(call, progress, state, next); return;
        case Kind::takeSet: setStep(call, progress, state, next); return;
        case Kind::senderGone: {
            if (queue.senders == 0) return;
            State after = state;
            QueueState& changed = after.queues[call.queue];
            if (--changed.senders == 0 && !changed.closed) {
                changed.closed = true;
                changed.reason = call.number;
            }
            next(kDone, after);
            return;
        }
        case Kind::receiverGone: receiverGoneStep(call, progress, state, next); return;
        }
    }

private:
    // Whether a call that took nothing fits the queue as it is.
    static bool endingFits(const Call& call, const QueueState& queue) {
        const bool empty = queue.values.empty();
        switch (call.ending) {
        case Ending::gaveUp: return empty && !queue.closed;
        case Ending::stopped: return !(empty && queue.closed);
        case Ending::noValue: return empty;
        case Ending::closed: return empty && queue.closed;
        case Ending::closedPlain: return empty && queue.closed && queue.reason == 0;
        case Ending::reason: return empty && queue.closed && queue.reason == call.number && call.number != 0;
        default: return false;
        }
    }

    static State appended(const State& state, const Call& call, std::size_t count, std::size_t from = 0) {
        State after = state;
        QueueState& queue = after.queues[call.queue];
        queue.values.insert(queue.values.end(), call.values.begin() + static_cast<std::ptrdiff_t>(from),
                            call.values.begin() + static_cast<std::ptrdiff_t>(from + count));
        queue.unfinished = static_cast<std::uint16_t>(queue.unfinished + count);
        return after;
    }

    static State removed(const State& state, const Call& call, std::size_t count) {
        State after = state;
        auto& values = after.queues[call.queue].values;
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
        return after;
    }

    // Progress: how many of the range's values are in. An unbounded queue
    // takes them all in one step.
    template <class Next>
    void rangeStep(const Call& call, std::uint8_t progress, const State& state, Next next) const {
        const QueueState& queue = state.queues[call.queue];
        const std::size_t capacity = capacities_[call.queue];
        if (queue.closed) {
            if (call.ending == Ending::closed) next(kDone, state);
            return;
        }
        const std::size_t left = call.values.size() - progress;
        if (left == 0) {
            // An empty range on an open queue.
            if (call.ending == Ending::done) next(kDone, state);
            return;
        }
        if (queue.values.size() >= capacity) return;  // waits for room
        const std::size_t count = std::min(left, capacity - queue.values.size());
        const std::size_t after = progress + count;
        if (after < call.values.size())
            next(static_cast<std::uint8_t>(after), appended(state, call, count, progress));
        else if (call.ending == Ending::done)
            next(kDone, appended(state, call, count, progress));
        // A range that threw once it was all in could only have thrown for
        // its own values, which ints never do.
    }

    // Progress: 0 before the look at the first queue, 1 between the two.
    template <class Next>
    void anyStep(const Call& call, std::uint8_t progress, const State& state, Next next) const {
        const std::size_t index = progress;
        const QueueState& queue = state.queues[index];
        const bool empty = queue.values.empty();
        if (call.ending == Ending::done && call.number == index) {
            if (!empty && queue.values.front() == call.values.at(0)) {
                Call from = call;
                from.queue = static_cast<std::uint8_t>(index);
                State after = removed(state, from, 1);
                after.anyLook[call.thread] = 0;
                next(kDone, after);
            }
            return;
        }
        if (!empty) return;  // it would have taken this one
        const bool drained = queue.closed;
        if (index == 0) {
            State after = state;
            after.anyLook[call.thread] = drained ? 1 : 0;
            next(1, after);
            return;
        }
        const bool bothDrained = drained && state.anyLook[call.thread] != 0;
        bool fits = false;
        switch (call.ending) {
        case Ending::gaveUp: fits = !bothDrained; break;
        case Ending::noValue: fits = true; break;
        case Ending::closed: fits = bothDrained; break;
        default: break;
        }
        if (!fits) return;
        State after = state;
        after.anyLook[call.thread] = 0;
        next(kDone, after);
    }

    // Progress: 0 before the look at the first queue, 1 between the two. A
    // queue whose end the thread's set has reported is passed over without a
    // look; the first other queue that has a value gives it, and the first
    // that is closed and drained has its end reported.
    template <class Next>
    void setStep(const Call& call, std::uint8_t progress, const State& state, Next next) const {
        const std::size_t index = progress;
        const std::uint8_t ended = state.setEnded[call.thread];
        const auto bit = static_cast<std::uint8_t>(1u << index);
        const QueueState& queue = state.queues[index];
        if ((ended & bit) == 0 && (!queue.values.empty() || queue.closed)) {
            if (!queue.values.empty()) {
                if (call.ending == Ending::done && call.number == index &&
                    queue.values.front() == call.values.at(0)) {
                    Call from = call;
                    from.queue = static_cast<std::uint8_t>(index);
                    next(kDone, removed(state, from, 1));
                }
            } else if (call.ending == Ending::closed && call.number == index) {
                State after = state;
                after.setEnded[call.thread] = static_cast<std::uint8_t>(ended | bit);
                next(kDone, after);
            }
            return;  // it stops at the first value or end it finds
        }
        if (index == 0) {
            next(1, state);
            return;
        }
        const bool allEnded = ended == 3;
        bool fits = false;
        switch (call.ending) {
        case Ending::gaveUp: fits = !allEnded; break;
        case Ending::noValue: fits = true; break;
        case Ending::closedPlain: fits = allEnded; break;
        default: break;
        }
        if (fits) next(kDone, state);
    }

    // Progress: 0 before the count of Receivers goes down; 1 while the last
    // one's going, having closed the channel, takes out what is left.
    template <class Next>
    void receiverGoneStep(const Call& call, std::uint8_t progress, const State& state, Next next) const {
        const QueueState& queue = state.queues[call.queue];
        if (progress == 0) {
            if (queue.receivers == 0) return;
            State after = state;
            QueueState& changed = after.queues[call.queue];
            if (--changed.receivers > 0) {
                next(kDone, after);
                return;
            }
            changed.closed = true;
            next(changed.values.empty() ? kDone : 1, after);
            return;
        }
        if (queue.values.empty()) return;  // never: the step before left a value
        next(queue.values.size() == 1 ? kDone : 1, removed(state, call, 1));
    }

    std::array<std::size_t, kQueues> capacities_;
};

}  // namespace testing_support::queue_model
