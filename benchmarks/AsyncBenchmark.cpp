// BQueue's coroutine and asio forms beside what a program writes without
// them, between plain threads and a coroutine on an asio::io_context that a
// thread of its own runs.
//
// Every benchmark is named case/way. The cases:
//   roundtrip  a std::thread sends a number to the coroutine, which sends it
//              back, one more, and only then goes the next; figures per
//              round trip.
//   stream_4   four std::threads send 250,000 ints each to one coroutine,
//              which sums them; figures per value.
//   idle       a coroutine waits about a second for a value that comes only
//              then: the processor time of the whole process meanwhile, per
//              second of waiting.
// The ways:
//   BQueue        the coroutine, an asio::awaitable, takes with
//                 co_await mpd::asio::async_dequeue(queue, asio::use_awaitable);
//                 the threads enqueue(), and in roundtrip wait for the reply
//                 in dequeue() on a second BQueue, on which the coroutine
//                 enqueue()s.
//   dequeueAsync  the same with mpd/queue/Async.h's form,
//                 co_await queue.dequeueAsync(mpd::asio::resumeOn(executor), ec),
//                 in a coroutine type of this file's (asio's awaitable
//                 accepts asio's operations only); the reply as for BQueue.
//   post          the baseline of every ratio, as a program does it without
//                 either: each value asio::post()ed to the io_context, to a
//                 handler that hands it to the coroutine (resuming it when it
//                 waits, else keeping it in a std::deque that only the
//                 io_context's thread touches); the reply through a
//                 std::mutex + std::condition_variable + std::deque that the
//                 thread waits on.
//   channel       asio::experimental::concurrent_channel<void(std::error_code,
//                 int)> with room for kChannelRoom values: the threads
//                 try_send(), yielding and trying again while it is full, the
//                 coroutine co_awaits async_receive(asio::use_awaitable); the
//                 reply as for post, since a plain thread can wait on a
//                 channel only by running an io_context of its own. The
//                 counter full_per_value says how often a sender found it
//                 full.
//   channel_1M    (stream_4 only) the same channel with room for a whole
//                 stream, so that no sender finds it full: unbounded, as
//                 BQueue and post are.
//   thread        (idle only) a std::thread blocked in dequeue() on an empty
//                 BQueue: what the coroutine's wait is set beside.
//   nothing       (idle only) no waiter at all: the floor of the
//                 measurement, the measuring thread's own sleep.
//
// Rounds, as in the queue comparison: round r runs each case over every way
// once, the ways in an order shuffled afresh for every case and round (the
// same on every machine); every run has its own io_context, queues and
// threads (Iterations(1)). In roundtrip and stream_4 the sending threads and
// the thread that runs the io_context wait at a gate, the coroutine already
// spawned; the measured region runs from opening the gate until they have
// been joined; its wall time and the processor time of the whole process,
// per round trip or value, go into wall_ns and cpu_ns, and the share of the
// allowed processors' time that other processes took meanwhile into others.
// In idle, the region is the second of waiting, begun once the coroutine (or
// thread) has started waiting and the io_context's thread has had time to
// go to sleep; cpu_us_per_s is the process's processor time meanwhile, in
// microseconds per second.
//
// Flags besides Google Benchmark's: --rounds=N (1), --idle_rounds=N (as
// many; the rounds that include idle), --idle_us=N (1000000, the wait of
// idle) and --shrink=N (1; divides the round trips and values, for a quick
// pass that only shows that everything runs).
#include <mpd/asio/BQueue.h>
#include <mpd/queue/Async.h>

#include "Harness.h"

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace harness;

// The channel's buffer: enough that a sender seldom finds it full while the
// coroutine keeps up, as a program would size it.
constexpr std::size_t kChannelRoom = 1024;
// Room for every value of a stream.
constexpr std::size_t kRoomForAll = 1 << 20;

// How long the idle case waits, in microseconds (--idle_us), and what every
// other case's round trips and values are divided by (--shrink: a quick pass
// that only shows that it runs).
std::int64_t idleMicroseconds = 1000000;
std::int64_t shrink = 1;

// ---------------------------------------------------------------------------
// What the coroutine replies on when the thread is to wait for it without a
// BQueue: the textbook queue, one mutex and one condition variable, notified
// after unlocking so that the woken thread does not run into the held mutex.
class Replies {
public:
    void push(int value) {
        {
            const std::lock_guard<std::mutex> held(mutex_);
            values_.push_back(value);
        }
        ready_.notify_one();
    }
    int pop() {
        std::unique_lock<std::mutex> held(mutex_);
        ready_.wait(held, [&] { return !values_.empty(); });
        const int value = values_.front();
        values_.pop_front();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<int> values_;
};

// A coroutine that runs at once until it first waits and frees itself at
// its end: the Async.h forms are awaited in one of these.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

// ---------------------------------------------------------------------------
// The ways. Each is built on the run's io_context and gives:
//   send(v)              from any thread: a value for the coroutine;
//   reply()              the thread's wait for the coroutine's reply;
//   startEcho(trips)     spawns the coroutine that replies v + 1 to each v;
//   startSum(n, sum, s)  spawns the coroutine that takes n values and adds
//                        them into sum, after setting s just before its
//                        first wait;
//   full()               how many times a sender found no room.

class WithBQueue {
public:
    explicit WithBQueue(asio::io_context& io) : io_(io) {}
    void send(int value) { requests_.enqueue(value); }
    int reply() { return replies_.dequeue(); }
    void startEcho(std::int64_t trips) { asio::co_spawn(io_, echo(trips), asio::detached); }
    void startSum(std::int64_t count, std::int64_t& sum, std::atomic<bool>& started) {
        asio::co_spawn(io_, add(count, sum, started), asio::detached);
    }
    std::int64_t full() const { return 0; }

private:
    asio::awaitable<void> echo(std::int64_t trips) {
        for (std::int64_t i = 0; i < trips; ++i) {
            const int value = co_await mpd::asio::async_dequeue(requests_, asio::use_awaitable);
            replies_.enqueue(value + 1);
        }
    }
    asio::awaitable<void> add(std::int64_t count, std::int64_t& sum, std::atomic<bool>& started) {
        started = true;
        for (std::int64_t i = 0; i < count; ++i)
            sum += co_await mpd::asio::async_dequeue(requests_, asio::use_awaitable);
    }

    asio::io_context& io_;
    mpd::BQueue<int> requests_;
    mpd::BQueue<int> replies_;
};

class WithDequeueAsync {
public:
    explicit WithDequeueAsync(asio::io_context& io) : io_(io) {}
    void send(int value) { requests_.enqueue(value); }
    int reply() { return replies_.dequeue(); }
    void startEcho(std::int64_t trips) {
        asio::post(io_, [this, trips] { echo(trips); });
    }
    void startSum(std::int64_t count, std::int64_t& sum, std::atomic<bool>& started) {
        asio::post(io_, [this, count, &sum, &started] { add(count, sum, started); });
    }
    std::int64_t full() const { return 0; }

private:
    // A coroutine that waits through resumeOn holds nothing on the
    // io_context, so each keeps its run() going with a work guard.
    Detached echo(std::int64_t trips) {
        const auto work = asio::make_work_guard(io_);
        const auto resume = mpd::asio::resumeOn(io_.get_executor());
        std::error_code ec;
        for (std::int64_t i = 0; i < trips; ++i) {
            const std::optional<int> value = co_await requests_.dequeueAsync(resume, ec);
            if (!value) break;
            replies_.enqueue(*value + 1);
        }
    }
    Detached add(std::int64_t count, std::int64_t& sum, std::atomic<bool>& started) {
        const auto work = asio::make_work_guard(io_);
        const auto resume = mpd::asio::resumeOn(io_.get_executor());
        std::error_code ec;
        started = true;
        for (std::int64_t i = 0; i < count; ++i) {
            const std::optional<int> value = co_await requests_.dequeueAsync(resume, ec);
            if (!value) break;
            sum += *value;
        }
    }

    asio::io_context& io_;
    mpd::BQueue<int> requests_;
    mpd::BQueue<int> replies_;
};

// Values posted to the io_context one handler each, for one coroutine.
class WithPost {
public:
    explicit WithPost(asio::io_context& io) : io_(io) {}
    void send(int value) {
        asio::post(io_, [this, value] { deliver(value); });
    }
    int reply() { return replies_.pop(); }
    void startEcho(std::int64_t trips) { asio::co_spawn(io_, echo(trips), asio::detached); }
    void startSum(std::int64_t count, std::int64_t& sum, std::atomic<bool>& started) {
        asio::co_spawn(io_, add(count, sum, started), asio::detached);
    }
    std::int64_t full() const { return 0; }

private:
    // The coroutine's take: a value already handed over, or a wait that the
    // next one ends.
    asio::awaitable<int> receive() {
        if (!values_.empty()) {
            const int value = values_.front();
            values_.pop_front();
            co_return value;
        }
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(int)>(
            [this](auto handler) { waiting_ = std::make_unique<Waiting<decltype(handler)>>(std::move(handler)); },
            asio::use_awaitable);
    }
    // On the io_context's thread.
    void deliver(int value) {
        if (waiting_) {
            const std::unique_ptr<Waiter> waiter = std::move(waiting_);
            waiter->complete(value);  // resumes the coroutine here, as asio's own completions do
        } else {
            values_.push_back(value);
        }
    }

    asio::awaitable<void> echo(std::int64_t trips) {
        for (std::int64_t i = 0; i < trips; ++i) replies_.push(co_await receive() + 1);
    }
    asio::awaitable<void> add(std::int64_t count, std::int64_t& sum, std::atomic<bool>& started) {
        started = true;
        for (std::int64_t i = 0; i < count; ++i) sum += co_await receive();
    }

    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(int value) = 0;
    };
    template <class Handler>
    struct Waiting final : Waiter {
        explicit Waiting(Handler h) : handler(std::move(h)) {}
        void complete(int value) override { std::move(handler)(value); }
        Handler handler;
    };

    asio::io_context& io_;
    std::deque<int> values_;           // the io_context's thread only
    std::unique_ptr<Waiter> waiting_;  // the io_context's thread only
    Replies replies_;
};

template <std::size_t room>
class WithChannel {
public:
    explicit WithChannel(asio::io_context& io) : io_(io), channel_(io, room) {}
    void send(int value) {
        while (!channel_.try_send(std::error_code(), value)) {
            full_.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    }
    int reply() { return replies_.pop(); }
    void startEcho(std::int64_t trips) { asio::co_spawn(io_, echo(trips), asio::detached); }
    void startSum(std::int64_t count, std::int64_t& sum, std::atomic<bool>& started) {
        asio::co_spawn(io_, add(count, sum, started), asio::detached);
    }
    std::int64_t full() const { return full_.load(); }

private:
    asio::awaitable<void> echo(std::int64_t trips) {
        for (std::int64_t i = 0; i < trips; ++i)
            replies_.push(co_await channel_.async_receive(asio::use_awaitable) + 1);
    }
    asio::awaitable<void> add(std::int64_t count, std::int64_t& sum, std::atomic<bool>& started) {
        started = true;
        for (std::int64_t i = 0; i < count; ++i) sum += co_await channel_.async_receive(asio::use_awaitable);
    }

    asio::io_context& io_;
    asio::experimental::concurrent_channel<void(std::error_code, int)> channel_;
    std::atomic<std::int64_t> full_{0};
    Replies replies_;
};

// ---------------------------------------------------------------------------
// The cases.

enum class Kind { roundTrip, stream, idle };

struct Case {
    const char* name;
    Kind kind;
    int senders;
    std::int64_t units;  // round trips or values; the idle case takes --idle_us
};

const Case kCases[] = {
    {"roundtrip", Kind::roundTrip, 1, 10000},
    {"stream_4", Kind::stream, 4, 1000000},
    {"idle", Kind::idle, 1, 1},
};

void recordFull(benchmark::State& state, std::int64_t full, std::int64_t units) {
    if (full > 0) state.counters["full_per_value"] = static_cast<double>(full) / static_cast<double>(units);
}

// The thread sends 0, 1, ... and waits for each reply before the next.
template <class Way>
void roundTrip(benchmark::State& state, const Case& c, int round) {
    const std::int64_t trips = c.units / shrink;
    for (auto _ : state) {
        asio::io_context io;
        Way way(io);
        way.startEcho(trips);
        bool echoed = true;
        const Cost cost = runThreads({
            [&] {
                for (std::int64_t i = 0; i < trips; ++i) {
                    way.send(static_cast<int>(i));
                    echoed = way.reply() == static_cast<int>(i) + 1 && echoed;
                }
            },
            [&] { io.run(); },
        });
        if (!echoed) state.SkipWithError("wrong echo");
        record(state, cost, trips, round);
        recordFull(state, way.full(), trips);
    }
}

// Each sender sends 0, 1, ..., units / senders - 1; the coroutine's sum
// must be what was sent.
template <class Way>
void stream(benchmark::State& state, const Case& c, int round) {
    const std::int64_t each = c.units / shrink / c.senders;
    const std::int64_t values = each * c.senders;
    for (auto _ : state) {
        asio::io_context io;
        Way way(io);
        std::int64_t sum = 0;
        std::atomic<bool> started{false};
        way.startSum(values, sum, started);
        std::vector<std::function<void()>> bodies;
        for (int s = 0; s < c.senders; ++s)
            bodies.emplace_back([&] {
                for (std::int64_t i = 0; i < each; ++i) way.send(static_cast<int>(i));
            });
        bodies.emplace_back([&] { io.run(); });
        const Cost cost = runThreads(bodies);
        if (sum != c.senders * (each * (each - 1) / 2)) state.SkipWithError("values lost");
        record(state, cost, values, round);
        recordFull(state, way.full(), values);
    }
}

// Waits until `started` is set, then a little longer, so that the waiter
// has gone to sleep; then measures a second of its waiting.
Cost measureWait(const std::atomic<bool>& started) {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Stopwatch stopwatch;
    std::this_thread::sleep_for(std::chrono::microseconds(idleMicroseconds));
    return stopwatch.stop();
}

void recordIdle(benchmark::State& state, const Cost& cost, int round) {
    state.SetIterationTime(cost.wall);
    state.counters["cpu_us_per_s"] = cost.cpu / cost.wall * 1e6;
    state.counters["round"] = round;
    if (cost.others >= -0.5) state.counters["others"] = cost.others;
}

// The coroutine waits for one value, which this thread sends after the
// measured second.
template <class Way>
void idle(benchmark::State& state, const Case&, int round) {
    for (auto _ : state) {
        asio::io_context io;
        Way way(io);
        std::int64_t sum = 0;
        std::atomic<bool> started{false};
        way.startSum(1, sum, started);
        std::thread runner([&] { io.run(); });
        const Cost cost = measureWait(started);
        way.send(7);
        runner.join();
        if (sum != 7) state.SkipWithError("wrong value");
        recordIdle(state, cost, round);
    }
}

// A thread blocked in dequeue() instead.
void idleThread(benchmark::State& state, const Case&, int round) {
    for (auto _ : state) {
        mpd::BQueue<int> queue;
        int taken = 0;
        std::atomic<bool> started{false};
        std::thread consumer([&] {
            started = true;
            taken = queue.dequeue();
        });
        const Cost cost = measureWait(started);
        queue.enqueue(7);
        consumer.join();
        if (taken != 7) state.SkipWithError("wrong value");
        recordIdle(state, cost, round);
    }
}

// Nothing waits: the floor of the measurement, what this thread's own sleep
// and the clocks cost.
void idleNothing(benchmark::State& state, const Case&, int round) {
    for (auto _ : state) {
        const std::atomic<bool> started{true};
        recordIdle(state, measureWait(started), round);
    }
}

// ---------------------------------------------------------------------------
// Registration.

using Registrar = void (*)(const std::string& name, const Case& c, int round);

void setUp(benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

template <class Way>
void registerWay(const std::string& name, const Case& c, int round) {
    switch (c.kind) {
    case Kind::roundTrip: setUp(benchmark::RegisterBenchmark(name.c_str(), roundTrip<Way>, c, round)); return;
    case Kind::stream: setUp(benchmark::RegisterBenchmark(name.c_str(), stream<Way>, c, round)); return;
    case Kind::idle: setUp(benchmark::RegisterBenchmark(name.c_str(), idle<Way>, c, round)); return;
    }
}

void registerThread(const std::string& name, const Case& c, int round) {
    if (c.kind == Kind::idle) setUp(benchmark::RegisterBenchmark(name.c_str(), idleThread, c, round));
}

void registerNothing(const std::string& name, const Case& c, int round) {
    if (c.kind == Kind::idle) setUp(benchmark::RegisterBenchmark(name.c_str(), idleNothing, c, round));
}

// The channel with room for a whole stream, so that no sender ever finds
// it full: only in stream_4, where the others' queues are unbounded too.
void registerRoomyChannel(const std::string& name, const Case& c, int round) {
    if (c.kind == Kind::stream)
        setUp(benchmark::RegisterBenchmark(name.c_str(), stream<WithChannel<kRoomForAll>>, c, round));
}

struct WayEntry {
    const char* name;
    Registrar registrar;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = takeIntFlag(argc, argv, "rounds", 1);
    const int idleRounds = takeIntFlag(argc, argv, "idle_rounds", rounds);
    idleMicroseconds = takeIntFlag(argc, argv, "idle_us", static_cast<int>(idleMicroseconds));
    shrink = std::max(1, takeIntFlag(argc, argv, "shrink", 1));

    const std::vector<WayEntry> ways = {
        {"BQueue", registerWay<WithBQueue>},  {"dequeueAsync", registerWay<WithDequeueAsync>},
        {"post", registerWay<WithPost>},      {"channel", registerWay<WithChannel<kChannelRoom>>},
        {"thread", registerThread},           {"nothing", registerNothing},
        {"channel_1M", registerRoomyChannel},
    };
    for (int round = 0; round < rounds; ++round)
        for (const Case& c : kCases) {
            if (c.kind == Kind::idle && round >= idleRounds) continue;
            const std::uint64_t seed =
                static_cast<std::uint64_t>(round) * 64 + static_cast<std::uint64_t>(&c - kCases);
            for (std::size_t k : shuffled(ways.size(), seed))
                ways[k].registrar(std::string(c.name) + "/" + ways[k].name, c, round);
        }

    addMachineContext();
    benchmark::AddCustomContext("rounds", std::to_string(rounds));
    benchmark::AddCustomContext("idle_rounds", std::to_string(idleRounds));
    benchmark::AddCustomContext("idle_us", std::to_string(idleMicroseconds));
    benchmark::AddCustomContext("shrink", std::to_string(shrink));
    benchmark::AddCustomContext("channel_room", std::to_string(kChannelRoom));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
