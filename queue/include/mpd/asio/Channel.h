// Channels for asio: async_dequeue(receiver, token) and async_enqueue(sender,
// value, token), the operations of mpd/asio/BQueue.h on the ends of a channel
// (mpd/queue/Channel.h), for standalone asio (1.22 or later). A header of its
// own, as the queue's library does not need asio: include it for the two.
//
// Each operation is the queue's, on the queue behind the end, with all that
// mpd/asio/BQueue.h says of it: its completion signature, its executor,
// outstanding work, cancellation through the handler's slot, an io_context
// destroyed while it waits. What the ends add is the end of the stream: an
// async_dequeue completes with BQueueErrc::closed once the last Sender has
// gone and the values put before have been taken (receiver.closeReason()
// holds a ChannelAbandoned if that Sender went by an exception); an
// async_enqueue completes with BQueueErrc::closed, having put nothing, once
// the last Receiver has gone, one that waits on a full channel too. The end
// an operation was started through outlives it, as the queue outlives its
// operations.
#pragma once

#include <mpd/asio/BQueue.h>
#include <mpd/queue/Channel.h>

#include <utility>

namespace mpd::asio {

// Takes the oldest value of the receiver's channel, waiting while it is
// empty and open. Completion signature void(std::error_code, T).
template <class T, class CompletionToken>
auto async_dequeue(Receiver<T>& receiver, CompletionToken&& token) {
    return mpd::asio::async_dequeue(mpd::detail::ChannelAccess::queueOf(receiver),
                                    std::forward<CompletionToken>(token));
}

// Puts `value` at the back of the sender's channel, waiting while it is full
// and open. Completion signature void(std::error_code). A put that does not
// go ahead destroys its value.
template <class T, class CompletionToken>
auto async_enqueue(Sender<T>& sender, typename Sender<T>::value_type value, CompletionToken&& token) {
    return mpd::asio::async_enqueue(mpd::detail::ChannelAccess::queueOf(sender), std::move(value),
                                    std::forward<CompletionToken>(token));
}

}  // namespace mpd::asio
