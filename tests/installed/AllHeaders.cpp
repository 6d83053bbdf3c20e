// Every public header, for a compile under a user's strictest warnings.
#include <mpd/platform/Platform.h>
#include <mpd/queue/BQueue.h>
#include <mpd/queue/BQueueErrc.h>
#include <mpd/queue/Channel.h>
#include <mpd/queue/DequeueAny.h>
#include <mpd/queue/Lock.h>
#include <mpd/threads/SyncOutput.h>
#include <mpd/threads/Thread.h>
#if MPD_QUEUE_COROUTINES
#include <mpd/queue/Async.h>
#endif
#if __has_include(<asio.hpp>)
#include <mpd/asio/BQueue.h>
#include <mpd/asio/Channel.h>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
// Set only if asio was found, so that main can leave out its asio calls under the same condition;
// an undefined name counts as 0 in an #if.
#define MPD_ALL_HEADERS_ASIO 1
#endif

#include <string>

#if MPD_QUEUE_COROUTINES
namespace {

// A coroutine type, just enough to co_await the queue's awaitables.
struct Detached {
    // Neither end suspends: the body starts inside the call, and the frame frees itself when the
    // body finishes. The caller gets no handle, so it can neither wait for nor destroy the
    // coroutine.
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept {}
    };
};

// Discards the resumption it is given, so it fits a compile check, not a program that needs a
// suspended coroutine to go on.
struct PostNowhere {
    void operator()(mpd::Resumption) const noexcept {}
};

// The frame keeps only a reference, so the queue must outlive the coroutine. The put is reached
// only if the take gave a value.
Detached takeAndPut(mpd::BQueue<std::string>& queue) {
    std::error_code ec;
    if (std::optional<std::string> value = co_await queue.dequeueAsync(PostNowhere{}, ec))
        (void)co_await queue.enqueueAsync(std::move(*value), PostNowhere{}, ec);
}

Detached takeAndSend(mpd::Receiver<std::string>& receiver, mpd::Sender<std::string>& sender) {
    std::error_code ec;
    if (std::optional<std::string> value = co_await receiver.dequeueAsync(PostNowhere{}, ec))
        (void)co_await sender.enqueueAsync(std::move(*value), PostNowhere{}, ec);
}

}  // namespace
#endif

// Instantiates what the headers leave as templates.
int main() {
    mpd::BQueue<std::string> queue(4);
    mpd::BQueue<int> other;
    queue.enqueue("a");
    std::error_code ec;
    const int range[] = {1, 2};
    // A half-open pointer range: range + 2 is one past the end, so 1 and 2 go in.
    other.enqueueRange(range, range + 2);
    (void)mpd::tryDequeueAny(queue, other);
    mpd::QueueSet set(queue, other);
    (void)set.tryDequeue(ec);
    (void)queue.tryDequeue(ec);
    // Closed before the loop, which would otherwise wait for further values instead of ending.
    queue.close();
    for (std::string value : queue.values()) (void)value;
    auto [sender, receiver] = mpd::makeChannel<std::string>(2);
    sender.enqueue("b");
    (void)mpd::tryDequeueAny(receiver, other);
    // Queue first and receiver second, the reverse of the call above.
    mpd::QueueSet channelSet(other, receiver);
    (void)channelSet.tryDequeue(ec);
    (void)receiver.tryDequeue(ec);
    mpd::Thread thread([] {});
    thread.start();
    thread.wait();
#if MPD_QUEUE_COROUTINES
    mpd::BQueue<std::string> coroutines;
    coroutines.enqueue("c");
    takeAndPut(coroutines);
    takeAndSend(receiver, sender);
#endif
#if MPD_ALL_HEADERS_ASIO
    asio::io_context io;
    // Binding to io makes the handler run inside io.run() below.
    mpd::asio::async_dequeue(other, asio::bind_executor(io, [](std::error_code, int) {}));
    mpd::asio::async_enqueue(other, 3, asio::bind_executor(io, [](std::error_code) {}));
    mpd::asio::async_enqueue(sender, "c", asio::bind_executor(io, [](std::error_code) {}));
    mpd::asio::async_dequeue(receiver, asio::bind_executor(io, [](std::error_code, std::string) {}));
    io.run();
#endif
    mpd::syncOut << mpd::lock << "done\n" << mpd::unlock;
    return 0;
}
