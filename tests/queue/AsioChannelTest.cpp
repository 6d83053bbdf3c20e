// The asio operations on a channel's ends: a waiting async_dequeue completes
// with the values sent and then `closed` when the last Sender goes, a
// waiting async_enqueue with `closed` when the last Receiver goes, and a
// coroutine and a thread that end each other's streams by letting their
// ends go, with no close anywhere.
#include <mpd/asio/Channel.h>

#include <Tracked.h>

#include <gtest/gtest.h>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testing_support::Tracked;

TEST(AsioChannel, WaitingTakesGetTheValuesSentThenClosedWhenTheLastSenderGoes) {
    ::asio::io_context io;
    auto [sender, receiver] = mpd::makeChannel<std::string>();
    std::vector<std::pair<std::error_code, std::string>> got;
    for (int i = 0; i < 2; ++i)
        mpd::asio::async_dequeue(receiver, ::asio::bind_executor(io, [&got](std::error_code ec, std::string v) {
                                     got.emplace_back(ec, std::move(v));
                                 }));
    sender.enqueue("sent");
    try {
        const mpd::Sender<std::string> failing = std::move(sender);
        throw std::runtime_error("the producer failed");
    } catch (const std::runtime_error&) {
    }
    io.run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(std::error_code(), std::string("sent")));
    EXPECT_EQ(got[1].first, mpd::BQueueErrc::closed);
    EXPECT_THROW(std::rethrow_exception(receiver.closeReason()), mpd::ChannelAbandoned);
}

TEST(AsioChannel, AWaitingPutGetsClosedWhenTheLastReceiverGoes) {
    const int liveBefore = Tracked::live;
    {
        ::asio::io_context io;
        auto [sender, receiver] = mpd::makeChannel<Tracked>(1);
        sender.enqueue(Tracked(1));
        std::optional<std::error_code> put;
        mpd::asio::async_enqueue(sender, Tracked(2),
                                 ::asio::bind_executor(io, [&put](std::error_code ec) { put = ec; }));
        receiver = {};
        EXPECT_EQ(Tracked::live, liveBefore + 1) << "the queued value went with the Receiver; the put's waits";
        io.run();
        EXPECT_EQ(put, mpd::BQueueErrc::closed);
    }
    EXPECT_EQ(Tracked::live, liveBefore);
}

// A coroutine sends requests to a worker thread and takes its replies; each
// stream ends as its Sender goes: the coroutine's when it has sent them all,
// the worker's when its loop has ended.
TEST(AsioChannel, ACoroutineAndAThreadEndEachOthersStreamsByLettingTheirSendersGo) {
    ::asio::io_context io;
    auto [requests, requestsIn] = mpd::makeChannel<int>(2);
    auto [repliesOut, replies] = mpd::makeChannel<int>(2);
    std::thread worker([in = std::move(requestsIn), out = std::move(repliesOut)]() mutable {
        for (int request : in.values()) out.enqueue(request * 2);
    });
    std::vector<int> got;
    std::optional<std::error_code> end;
    ::asio::co_spawn(
        io,
        [&, requests = std::move(requests), &replies = replies]() mutable -> ::asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                co_await mpd::asio::async_enqueue(requests, i, ::asio::use_awaitable);
                got.push_back(co_await mpd::asio::async_dequeue(replies, ::asio::use_awaitable));
            }
            requests = {};
            try {
                co_await mpd::asio::async_dequeue(replies, ::asio::use_awaitable);
            } catch (const std::system_error& e) {
                end = e.code();
            }
        },
        ::asio::detached);
    io.run();
    worker.join();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], 2 * i);
    EXPECT_EQ(end, mpd::BQueueErrc::closed);
}

}  // namespace
