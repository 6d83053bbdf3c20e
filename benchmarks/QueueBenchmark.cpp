// BQueue beside the queues people pick instead, on the same work.
//
// Every benchmark is named case/queue. The queues: BQueue; handwritten, the
// std::mutex + std::condition_variable + std::queue that a program would
// otherwise write itself (the baseline of every ratio); and, where the build
// found them, moodycamel's BlockingConcurrentQueue, TBB's
// concurrent_bounded_queue and Boost's sync_queue.
//
// Each iteration starts its threads, passes a fixed number of values and joins
// them; wall-clock time is what counts. Every run ends by counts: each
// consumer takes a known number of values, so no end marker can overtake a
// real value on a queue that keeps no order between producers.
#include <mpd/queue/BQueue.h>

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef MPD_HAVE_MOODYCAMEL
#include <blockingconcurrentqueue.h>
#endif
#ifdef MPD_HAVE_TBB
#include <tbb/concurrent_queue.h>
#endif
#ifdef MPD_HAVE_BOOST
#include <boost/thread/concurrent_queues/sync_bounded_queue.hpp>
#include <boost/thread/concurrent_queues/sync_queue.hpp>

using namespace mpd;
#endif

namespace {

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Each adapter: constructed with a capacity (kUnbounded: none), push(T&&)
// blocks while full, pop() blocks while empty. bounded says whether the
// queue can block a producer at all.

template <class T>
class OnBQueue {
public:
    static constexpr bool bounded = true;
    explicit OnBQueue(std::size_t capacity) : queue_(capacity) {}
    void push(T&& value) { queue_.enqueue(std::move(value)); }
    T pop() { return queue_.dequeue(); }

private:
    BQueue<T> queue_;
};

// The queue a program writes by hand: notify after unlocking, so the woken
// thread does not run straight into the held mutex.
template <class T>
class Handwritten {
public:
    static constexpr bool bounded = true;
    explicit Handwritten(std::size_t capacity) : capacity_(capacity) {}
    void push(T&& value) {
        {
            std::unique_lock<std::mutex> held(mutex_);
            if (capacity_ != kUnbounded)
                notFull_.wait(held, [&] { return values_.size() < capacity_; });
            values_.push(std::move(value));
        }
        notEmpty_.notify_one();
    }
    T pop() {
        std::unique_lock<std::mutex> held(mutex_);
        notEmpty_.wait(held, [&] { return !values_.empty(); });
        T value = std::move(values_.front());
        values_.pop();
        held.unlock();
        if (capacity_ != kUnbounded) notFull_.notify_one();
        return value;
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::queue<T> values_;
};

#ifdef MPD_HAVE_MOODYCAMEL
// No blocking put on a full queue: it only takes part where nothing is bounded.
template <class T>
class Moodycamel {
public:
    static constexpr bool bounded = false;
    explicit Moodycamel(std::size_t) {}
    void push(T&& value) { queue_.enqueue(std::move(value)); }
    T pop() {
        T value{};
        queue_.wait_dequeue(value);
        return value;
    }

private:
    moodycamel::BlockingConcurrentQueue<T> queue_;
};
#endif

#ifdef MPD_HAVE_TBB
template <class T>
class Tbb {
public:
    static constexpr bool bounded = true;
    explicit Tbb(std::size_t capacity) {
        if (capacity != kUnbounded) queue_.set_capacity(static_cast<std::ptrdiff_t>(capacity));
    }
    void push(T&& value) { queue_.push(std::move(value)); }
    T pop() {
        T value{};
        queue_.pop(value);
        return value;
    }

private:
    tbb::concurrent_bounded_queue<T> queue_;
};
#endif

#ifdef MPD_HAVE_BOOST
template <class T>
class Boost {
public:
    static constexpr bool bounded = false;
    explicit Boost(std::size_t) {}
    void push(T&& value) { queue_.push(std::move(value)); }
    T pop() { return queue_.pull(); }

private:
    boost::concurrent::sync_queue<T> queue_;
};

// Boost's bounded queue is a class of its own.
template <class T>
class BoostBounded {
public:
    static constexpr bool bounded = true;
    explicit BoostBounded(std::size_t capacity) : queue_(capacity) {}
    void push(T&& value) { queue_.push(std::move(value)); }
    T pop() { return queue_.pull(); }

private:
    boost::concurrent::sync_bounded_queue<T> queue_;
};
#endif

constexpr int kSpscValues = 100000;
constexpr int kPingPongRounds = 2000;
constexpr int kMpmcValues = 40000;  // divisible by every thread count used

// One producer (this thread) and one consumer of strings of the given size;
// each put moves in a fresh copy, as a program that hands messages on would.
template <template <class> class Queue>
void spsc(benchmark::State& state, std::size_t bytes, std::size_t capacity) {
    const std::string message(bytes, 'm');
    for (auto _ : state) {
        Queue<std::string> queue(capacity);
        std::thread consumer([&] {
            for (int i = 0; i < kSpscValues; ++i) benchmark::DoNotOptimize(queue.pop());
        });
        for (int i = 0; i < kSpscValues; ++i) {
            std::string copy = message;
            queue.push(std::move(copy));
        }
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * kSpscValues);
}

// A round trip: this thread sends a number out on one queue, the echo thread
// sends it back on the other, and only then goes the next.
template <template <class> class Queue>
void pingpong(benchmark::State& state) {
    for (auto _ : state) {
        Queue<int> out(kUnbounded);
        Queue<int> back(kUnbounded);
        std::thread echo([&] {
            for (int i = 0; i < kPingPongRounds; ++i) back.push(out.pop() + 1);
        });
        for (int i = 0; i < kPingPongRounds; ++i) {
            out.push(int{i});
            benchmark::DoNotOptimize(back.pop());
        }
        echo.join();
    }
    state.SetItemsProcessed(state.iterations() * kPingPongRounds);
}

template <template <class> class Queue>
void mpmc(benchmark::State& state, int producers, int consumers) {
    const std::string message(16, 'm');
    for (auto _ : state) {
        Queue<std::string> queue(kUnbounded);
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; ++c)
            threads.emplace_back([&] {
                for (int i = 0; i < kMpmcValues / consumers; ++i)
                    benchmark::DoNotOptimize(queue.pop());
            });
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&] {
                for (int i = 0; i < kMpmcValues / producers; ++i) {
                    std::string copy = message;
                    queue.push(std::move(copy));
                }
            });
        for (auto& thread : threads) thread.join();
    }
    state.SetItemsProcessed(state.iterations() * kMpmcValues);
}

double threadCpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A consumer blocked for a second on an empty queue: the processor time its
// own thread uses meanwhile, in microseconds per second blocked.
template <template <class> class Queue>
void blockedConsumer(benchmark::State& state) {
    double cpuSeconds = 0;
    double blockedSeconds = 0;
    for (auto _ : state) {
        Queue<int> queue(kUnbounded);
        double used = 0;
        std::thread consumer([&] {
            const double before = threadCpuSeconds();
            benchmark::DoNotOptimize(queue.pop());
            used = threadCpuSeconds() - before;
        });
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        queue.push(1);
        consumer.join();
        cpuSeconds += used;
        blockedSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["cpu_us_per_s"] = cpuSeconds / blockedSeconds * 1e6;
}

template <template <class> class Queue, template <class> class BoundedQueue = Queue>
void registerQueue(const std::string& name) {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark(("spsc_16/" + name).c_str(), spsc<Queue>, 16, kUnbounded)->UseRealTime();
    RegisterBenchmark(("spsc_100/" + name).c_str(), spsc<Queue>, 100, kUnbounded)->UseRealTime();
    RegisterBenchmark(("pingpong/" + name).c_str(), pingpong<Queue>)->UseRealTime();
    RegisterBenchmark(("mpmc_4x4/" + name).c_str(), mpmc<Queue>, 4, 4)->UseRealTime();
    RegisterBenchmark(("mpmc_8x8/" + name).c_str(), mpmc<Queue>, 8, 8)->UseRealTime();
    if (BoundedQueue<std::string>::bounded)
        RegisterBenchmark(("bounded_spsc/" + name).c_str(), spsc<BoundedQueue>, 16, 64)
            ->UseRealTime();
    RegisterBenchmark(("blocked_consumer/" + name).c_str(), blockedConsumer<Queue>)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    registerQueue<OnBQueue>("BQueue");
    registerQueue<Handwritten>("handwritten");
#ifdef MPD_HAVE_MOODYCAMEL
    registerQueue<Moodycamel>("moodycamel");
#endif
#ifdef MPD_HAVE_TBB
    registerQueue<Tbb>("tbb");
#endif
#ifdef MPD_HAVE_BOOST
    registerQueue<Boost, BoostBounded>("boost");
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
