// BQueue beside the queues people pick instead, on the same work: the
// instrument that the queue's speed is judged by.
//
// Every benchmark is named case/queue, for instance spsc/BQueue,
// spsc/string16/textbook or bounded_spsc/16/tbb. The queues: BQueue;
// textbook, the std::mutex + std::condition_variable + std::deque that a
// program would otherwise write itself (the baseline of every ratio); where
// the build found them, moodycamel's BlockingConcurrentQueue, oneTBB's
// concurrent_bounded_queue and Boost's sync_queue and sync_bounded_queue;
// in the cases of one producer and one consumer, moodycamel's
// BlockingReaderWriterQueue (readerwriterqueue), which serves no more
// threads than that; and in the streaming ones of those, ring, a ring of
// 4096 slots whose threads only spin: the limit that a queue whose threads
// may sleep can approach, not a peer to beat.
//
// Rounds. The program registers every case over every queue once per round
// (--rounds=N), and Google Benchmark runs them in that order: round r runs
// each case over every queue once, the queues in an order shuffled afresh for
// every case and round (the same on every machine), so a noisy moment on the
// machine falls on all queues of a round alike and no queue always runs just
// before or after another. Every measurement is one run (Iterations(1)) on a
// queue of its own, built for it and destroyed after it; the report
// (report.py) pairs each queue's run with the textbook queue's run of the
// same case and round.
//
// What a run measures. In most cases its threads are started first and wait
// at a gate; the measured region runs from opening the gate until every
// thread has been joined; the queue is built before it and destroyed after
// it. The no_gate cases measure as a program that uses a queue runs: the
// region runs from building the queue, through starting the consumer with a
// plain std::thread and producing on the calling thread at once, to joining
// the consumer and destroying the queue. Of them, the copy_drop cases are the
// program most users write first: the producer copies one const value in
// again and again, and the consumer drops each value it takes unread. Over
// the region, wall-clock time (steady_clock) and the processor time of the
// whole process (CLOCK_PROCESS_CPUTIME_ID), both per value passed (per round
// trip for pingpong), go into the counters wall_ns and cpu_ns; and others is
// the share of the time of the processors this process may use that other
// processes (or the hypervisor) took meanwhile, the sign of a disturbed run. The
// blocked consumer is the exception: its counter cpu_us_per_s is the
// processor time of the waiting thread alone (CLOCK_THREAD_CPUTIME_ID), in
// microseconds per second of waiting.
//
// Values are ints, or in the cases named .../string16 and .../string100
// std::strings of 16 or 100 characters, which the producer builds for each
// value (copy_drop: copies from one const string) and the consumer destroys:
// with libstdc++, which keeps at most 15 characters in place, each of them
// allocates (the context's string_in_place says how many this build keeps).
//
// Every run ends by counts (each consumer takes a known number of values, so
// no end marker can overtake a real value on a queue that keeps no order
// between producers), and, but for copy_drop, whose consumer reads nothing,
// checks the sum of what it took.
#include <mpd/queue/BQueue.h>

#include "Harness.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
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
#endif
#ifdef MPD_HAVE_READERWRITERQUEUE
#include <readerwriterqueue/readerwriterqueue.h>
#endif

namespace {

using namespace harness;

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// ---------------------------------------------------------------------------
// The queues. Each adapter is constructed with a capacity (kUnbounded: none);
// push(T) blocks while the queue is full, pop() while it is empty. supports
// Bound says whether it can block a producer at all; where it cannot, it
// takes no part in the bounded cases (n/a in the report). supportsBatch says
// whether it has a blocking batch take, takeSome(out, most), which waits for
// a first value and then takes as many as are there, at most `most`; the
// others take no part in the batch case. oneToOneOnly says that it serves
// one producer and one consumer only; such a queue takes part in the cases
// of one thread at each end, and in no other. spinsOnly says that its
// threads never sleep; such a queue takes part in the unbounded streaming
// cases (flow, no_gate, copy_drop), not in a ping-pong or the blocked
// consumer's wait.

template <class T>
class OnBQueue {
public:
    static constexpr bool supportsBound = true;
    static constexpr bool supportsBatch = true;
    static constexpr bool oneToOneOnly = false;
    static constexpr bool spinsOnly = false;
    explicit OnBQueue(std::size_t capacity) : queue_(capacity) {}
    template <class V>
    void push(V&& value) {
        queue_.enqueue(std::forward<V>(value));
    }
    T pop() { return queue_.dequeue(); }
    std::size_t takeSome(T* out, std::size_t most) { return queue_.dequeueSome(out, most); }

private:
    mpd::BQueue<T> queue_;
};

// The queue a program writes by hand from the textbook: one mutex, one
// condition variable per side, notified after unlocking so that the woken
// thread does not run straight into the held mutex.
template <class T>
class Textbook {
public:
    static constexpr bool supportsBound = true;
    static constexpr bool supportsBatch = true;
    static constexpr bool oneToOneOnly = false;
    static constexpr bool spinsOnly = false;
    explicit Textbook(std::size_t capacity) : capacity_(capacity) {}
    template <class V>
    void push(V&& value) {
        {
            std::unique_lock<std::mutex> held(mutex_);
            if (capacity_ != kUnbounded) notFull_.wait(held, [&] { return values_.size() < capacity_; });
            values_.push_back(std::forward<V>(value));
        }
        notEmpty_.notify_one();
    }
    T pop() {
        std::unique_lock<std::mutex> held(mutex_);
        notEmpty_.wait(held, [&] { return !values_.empty(); });
        T value = std::move(values_.front());
        values_.pop_front();
        held.unlock();
        if (capacity_ != kUnbounded) notFull_.notify_one();
        return value;
    }
    // The same wait, then as many as are there in one critical section.
    std::size_t takeSome(T* out, std::size_t most) {
        std::unique_lock<std::mutex> held(mutex_);
        notEmpty_.wait(held, [&] { return !values_.empty(); });
        std::size_t taken = 0;
        for (; taken < most && !values_.empty(); ++taken) {
            out[taken] = std::move(values_.front());
            values_.pop_front();
        }
        held.unlock();
        if (capacity_ != kUnbounded) notFull_.notify_all();
        return taken;
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> values_;
};

#ifdef MPD_HAVE_MOODYCAMEL
// BlockingConcurrentQueue has no put that blocks on a full queue, and the
// packaged library has no multi-producer queue that does: no bounded cases.
template <class T>
class Moodycamel {
public:
    static constexpr bool supportsBound = false;
    static constexpr bool supportsBatch = true;
    static constexpr bool oneToOneOnly = false;
    static constexpr bool spinsOnly = false;
    explicit Moodycamel(std::size_t) {}
    template <class V>
    void push(V&& value) {
        queue_.enqueue(std::forward<V>(value));
    }
    T pop() {
        T value{};
        queue_.wait_dequeue(value);
        return value;
    }
    std::size_t takeSome(T* out, std::size_t most) { return queue_.wait_dequeue_bulk(out, most); }

private:
    moodycamel::BlockingConcurrentQueue<T> queue_;
};
#endif

#ifdef MPD_HAVE_TBB
// Unbounded: the default capacity; bounded: set_capacity.
template <class T>
class Tbb {
public:
    static constexpr bool supportsBound = true;
    static constexpr bool supportsBatch = false;
    static constexpr bool oneToOneOnly = false;
    static constexpr bool spinsOnly = false;
    explicit Tbb(std::size_t capacity) {
        if (capacity != kUnbounded) queue_.set_capacity(static_cast<std::ptrdiff_t>(capacity));
    }
    template <class V>
    void push(V&& value) {
        queue_.push(std::forward<V>(value));
    }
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
// sync_queue for the unbounded cases, sync_bounded_queue for the bounded ones.
template <class T>
class Boost {
public:
    static constexpr bool supportsBound = false;
    static constexpr bool supportsBatch = false;
    static constexpr bool oneToOneOnly = false;
    static constexpr bool spinsOnly = false;
    explicit Boost(std::size_t) {}
    template <class V>
    void push(V&& value) {
        queue_.push(std::forward<V>(value));
    }
    T pop() { return queue_.pull(); }

private:
    boost::concurrent::sync_queue<T> queue_;
};

template <class T>
class BoostBounded {
public:
    static constexpr bool supportsBound = true;
    static constexpr bool supportsBatch = false;
    static constexpr bool oneToOneOnly = false;
    static constexpr bool spinsOnly = false;
    explicit BoostBounded(std::size_t capacity) : queue_(capacity) {}
    template <class V>
    void push(V&& value) {
        queue_.push(std::forward<V>(value));
    }
    T pop() { return queue_.pull(); }

private:
    boost::concurrent::sync_bounded_queue<T> queue_;
};
#endif

#ifdef MPD_HAVE_READERWRITERQUEUE
// The queue a program with exactly one producer and one consumer picks: it
// grows by blocks and has no put that waits on a full queue (no bounded
// cases), nor a batch take.
template <class T>
class ReaderWriter {
public:
    static constexpr bool supportsBound = false;
    static constexpr bool supportsBatch = false;
    static constexpr bool oneToOneOnly = true;
    static constexpr bool spinsOnly = false;
    explicit ReaderWriter(std::size_t) {}
    template <class V>
    void push(V&& value) {
        // False only where a new block could not be allocated.
        if (!queue_.enqueue(std::forward<V>(value))) throw std::bad_alloc();
    }
    T pop() {
        T value{};
        queue_.wait_dequeue(value);
        return value;
    }

private:
    moodycamel::BlockingReaderWriterQueue<T> queue_;
};
#endif

// The limit, not a peer: a ring of 4096 slots for one producer and one
// consumer, with no lock and no sleep. Each side owns its index and keeps a
// copy of the other side's, read again only when the copy says the ring is
// full (producer) or empty (consumer); a side that has to wait spins, a
// pause between looks, for as long as it takes. Its threads never leave the
// processor, so no queue whose threads may sleep can beat it on one-to-one
// work: a ratio to it says how near a queue comes. Pushing onto a full ring
// waits for room, so it passes any number of values.
template <class T>
class SpinRing {
public:
    static constexpr bool supportsBound = false;
    static constexpr bool supportsBatch = false;
    static constexpr bool oneToOneOnly = true;
    static constexpr bool spinsOnly = true;
    explicit SpinRing(std::size_t) : slots_(kSlots) {}
    template <class V>
    void push(V&& value) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        while (tail - headSeen_ == kSlots) {
            headSeen_ = head_.load(std::memory_order_acquire);
            if (tail - headSeen_ == kSlots) pause();
        }
        slots_[tail & (kSlots - 1)] = std::forward<V>(value);
        tail_.store(tail + 1, std::memory_order_release);
    }
    T pop() {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        while (head == tailSeen_) {
            tailSeen_ = tail_.load(std::memory_order_acquire);
            if (head == tailSeen_) pause();
        }
        T value = std::move(slots_[head & (kSlots - 1)]);
        head_.store(head + 1, std::memory_order_release);
        return value;
    }

private:
    static constexpr std::size_t kSlots = 4096;  // a power of two: indices wrap with a mask
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::vector<T> slots_;
    // The consumer's line: its index, which the producer reads, and its copy
    // of the producer's; then the producer's, the other way round.
    alignas(64) std::atomic<std::size_t> head_{0};
    std::size_t tailSeen_ = 0;
    alignas(64) std::atomic<std::size_t> tail_{0};
    std::size_t headSeen_ = 0;
};

// The sum of 0, 1, ..., n - 1.
std::int64_t sumBelow(std::int64_t n) { return n * (n - 1) / 2; }

// What a producer puts for its i-th value, and what a consumer reads back
// from it: i itself, or a string of `length` characters (at least 8) that
// carries i in its first bytes, built afresh for every value.
template <class T>
struct Values;

template <>
struct Values<int> {
    static int make(std::int64_t i, int) { return static_cast<int>(i); }
    static std::int64_t read(int value) { return value; }
};

template <>
struct Values<std::string> {
    static std::string make(std::int64_t i, int length) {
        std::string value(static_cast<std::size_t>(length), 'v');
        std::memcpy(&value[0], &i, sizeof i);
        return value;
    }
    static std::int64_t read(const std::string& value) {
        std::int64_t i;
        std::memcpy(&i, value.data(), sizeof i);
        return i;
    }
};

// ---------------------------------------------------------------------------
// The cases.

enum class Kind { flow, noGate, copyDrop, pingpong, batchTake, blockedConsumer };

struct Case {
    const char* name;
    Kind kind;
    int producers;
    int consumers;
    std::size_t capacity;  // kUnbounded: an unbounded queue
    std::int64_t units;    // values passed, round trips, or microseconds blocked
    int length = 0;        // 0: the values are ints; otherwise strings of this many characters
};

// Ints measure the queue's own cost; strings add what a program's values
// bring, an allocation by the producer and a release by the consumer for
// each. The counts give nearly every queue runs of 50 ms or more on the
// machine of docs/benchmarks.md; the flow counts divide by every thread
// count used.
const Case kCases[] = {
    {"spsc", Kind::flow, 1, 1, kUnbounded, 1000000},
    {"spsc/string16", Kind::flow, 1, 1, kUnbounded, 500000, 16},
    {"spsc/string100", Kind::flow, 1, 1, kUnbounded, 500000, 100},
    {"spsc/no_gate", Kind::noGate, 1, 1, kUnbounded, 1000000},
    {"spsc/no_gate/string16", Kind::noGate, 1, 1, kUnbounded, 500000, 16},
    // The program most users write first, with ints and with strings.
    {"spsc/no_gate/copy_drop", Kind::copyDrop, 1, 1, kUnbounded, 1000000},
    {"spsc/no_gate/copy_drop/string16", Kind::copyDrop, 1, 1, kUnbounded, 500000, 16},
    {"pingpong", Kind::pingpong, 1, 1, kUnbounded, 10000},
    // With spsc, mpmc_4x4 and mpmc_8x8: 1, 2, 4 and 8 threads a side.
    {"mpmc_2x2", Kind::flow, 2, 2, kUnbounded, 200000},
    {"mpmc_2x2/string16", Kind::flow, 2, 2, kUnbounded, 200000, 16},
    {"mpmc_4x4", Kind::flow, 4, 4, kUnbounded, 200000},
    {"mpmc_4x4/string16", Kind::flow, 4, 4, kUnbounded, 200000, 16},
    {"mpmc_8x8", Kind::flow, 8, 8, kUnbounded, 200000},
    {"mpmc_8x8/string16", Kind::flow, 8, 8, kUnbounded, 200000, 16},
    {"bounded_spsc/16", Kind::flow, 1, 1, 16, 100000},
    {"bounded_spsc/1024", Kind::flow, 1, 1, 1024, 1000000},
    {"bounded_mpmc_4x4/16", Kind::flow, 4, 4, 16, 100000},
    {"bounded_mpmc_4x4/1024", Kind::flow, 4, 4, 1024, 200000},
    // One producer, one consumer that takes up to 64 values a call: BQueue's
    // dequeueSome, moodycamel's wait_dequeue_bulk and the textbook queue's
    // own; beside spsc, BQueue's single take, on the same values.
    {"batch_take", Kind::batchTake, 1, 1, kUnbounded, 1000000},
    {"blocked_consumer", Kind::blockedConsumer, 0, 1, kUnbounded, 1000000},
};

// producers × consumers threads pass `units` values through one queue; the
// producers' values are 0, 1, ... in each, and the consumers' sums must add
// up to what was sent.
template <class Queue>
void flow(benchmark::State& state, const Case& c, int round) {
    using T = decltype(std::declval<Queue&>().pop());
    for (auto _ : state) {
        Queue queue(c.capacity);
        const std::int64_t perProducer = c.units / c.producers;
        const std::int64_t perConsumer = c.units / c.consumers;
        std::vector<std::int64_t> sums(static_cast<std::size_t>(c.consumers) * 8, 0);
        std::vector<std::function<void()>> bodies;
        for (int p = 0; p < c.producers; ++p)
            bodies.emplace_back([&] {
                for (std::int64_t i = 0; i < perProducer; ++i) queue.push(Values<T>::make(i, c.length));
            });
        for (int k = 0; k < c.consumers; ++k)
            bodies.emplace_back([&, k] {
                std::int64_t sum = 0;
                for (std::int64_t i = 0; i < perConsumer; ++i) sum += Values<T>::read(queue.pop());
                sums[static_cast<std::size_t>(k) * 8] = sum;  // a cache line apart
            });
        const Cost cost = runThreads(bodies);
        std::int64_t total = 0;
        for (std::int64_t sum : sums) total += sum;
        if (total != c.producers * sumBelow(perProducer)) state.SkipWithError("values lost");
        record(state, cost, c.units, round);
    }
}

// As a program passes values to a thread of its own: build the queue, start
// the consumer with a plain std::thread and put `units` values at once, with
// no gate between the two, then join the consumer and destroy the queue; all
// of it measured. The consumer's sum must be what was sent.
template <class Queue>
void noGate(benchmark::State& state, const Case& c, int round) {
    using T = decltype(std::declval<Queue&>().pop());
    for (auto _ : state) {
        std::int64_t sum = 0;
        const Stopwatch stopwatch;
        {
            Queue queue(c.capacity);
            std::thread consumer([&] {
                for (std::int64_t i = 0; i < c.units; ++i) sum += Values<T>::read(queue.pop());
            });
            for (std::int64_t i = 0; i < c.units; ++i) queue.push(Values<T>::make(i, c.length));
            consumer.join();
        }
        const Cost cost = stopwatch.stop();
        if (sum != sumBelow(c.units)) state.SkipWithError("values lost");
        record(state, cost, c.units, round);
    }
}

// The program most users write first: build the queue, start the consumer
// with a plain std::thread, and on the calling thread at once copy one const
// value in `units` times; the consumer takes each value and drops it unread.
// Then join the consumer and destroy the queue; all of it measured. The run
// ends by count: the values are all alike, and the consumer reads none.
template <class Queue>
void copyDrop(benchmark::State& state, const Case& c, int round) {
    using T = decltype(std::declval<Queue&>().pop());
    const T message = Values<T>::make(7, c.length);
    for (auto _ : state) {
        const Stopwatch stopwatch;
        {
            Queue queue(c.capacity);
            std::thread consumer([&] {
                for (std::int64_t i = 0; i < c.units; ++i) queue.pop();
            });
            for (std::int64_t i = 0; i < c.units; ++i) queue.push(message);
            consumer.join();
        }
        record(state, stopwatch.stop(), c.units, round);
    }
}

// One producer puts `units` values, one consumer takes them in batches of up
// to 64; the consumer's sum must be what was sent.
template <class Queue>
void batchTake(benchmark::State& state, const Case& c, int round) {
    for (auto _ : state) {
        Queue queue(c.capacity);
        std::int64_t sum = 0;
        const Cost cost = runThreads({
            [&] {
                for (std::int64_t i = 0; i < c.units; ++i) queue.push(static_cast<int>(i));
            },
            [&] {
                int batch[64];
                for (std::int64_t taken = 0; taken < c.units;) {
                    const std::size_t n = queue.takeSome(batch, 64);
                    for (std::size_t i = 0; i < n; ++i) sum += batch[i];
                    taken += static_cast<std::int64_t>(n);
                }
            },
        });
        if (sum != sumBelow(c.units)) state.SkipWithError("values lost");
        record(state, cost, c.units, round);
    }
}

// A round trip: one thread sends a number out on one queue, the echo thread
// sends it back, one more, on the other, and only then goes the next.
template <class Queue>
void pingpong(benchmark::State& state, const Case& c, int round) {
    for (auto _ : state) {
        Queue out(c.capacity);
        Queue back(c.capacity);
        bool echoed = true;
        const Cost cost = runThreads({
            [&] {
                for (std::int64_t i = 0; i < c.units; ++i) {
                    out.push(static_cast<int>(i));
                    echoed = back.pop() == static_cast<int>(i) + 1 && echoed;
                }
            },
            [&] {
                for (std::int64_t i = 0; i < c.units; ++i) back.push(out.pop() + 1);
            },
        });
        if (!echoed) state.SkipWithError("wrong echo");
        record(state, cost, c.units, round);
    }
}

// A consumer waits about a second on an empty queue until this thread puts a
// value: the processor time of the consumer's own thread meanwhile, per
// second of waiting.
template <class Queue>
void blockedConsumer(benchmark::State& state, const Case& c, int round) {
    for (auto _ : state) {
        Queue queue(c.capacity);
        double cpu = 0;
        double waited = 0;
        int taken = 0;
        std::thread consumer([&] {
            const double wall0 = wallSeconds();
            const double cpu0 = seconds(CLOCK_THREAD_CPUTIME_ID);
            taken = queue.pop();
            cpu = seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
            waited = wallSeconds() - wall0;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(c.units));
        queue.push(7);
        consumer.join();
        if (taken != 7) state.SkipWithError("wrong value");
        state.SetIterationTime(waited);
        state.counters["cpu_us_per_s"] = cpu / waited * 1e6;
        state.counters["round"] = round;
    }
}

// ---------------------------------------------------------------------------
// Registration.

using Registrar = void (*)(const std::string& queue, const Case& c, int round);

// Queue and BoundedQueue over the case's value type.
template <class Queue, class BoundedQueue>
benchmark::internal::Benchmark* registerTyped(const std::string& name, const Case& c, int round) {
    constexpr bool ints = std::is_same_v<decltype(std::declval<Queue&>().pop()), int>;
    // The blocked consumer's producer is the registering thread.
    const bool oneToOne = c.producers <= 1 && c.consumers == 1;
    const bool streaming =
        c.capacity == kUnbounded && (c.kind == Kind::flow || c.kind == Kind::noGate || c.kind == Kind::copyDrop);
    if ((Queue::oneToOneOnly && !oneToOne) || (Queue::spinsOnly && !streaming)) return nullptr;
    switch (c.kind) {
    case Kind::flow:
        if (c.capacity == kUnbounded) return benchmark::RegisterBenchmark(name.c_str(), flow<Queue>, c, round);
        if (BoundedQueue::supportsBound)
            return benchmark::RegisterBenchmark(name.c_str(), flow<BoundedQueue>, c, round);
        return nullptr;
    case Kind::noGate: return benchmark::RegisterBenchmark(name.c_str(), noGate<Queue>, c, round);
    case Kind::copyDrop: return benchmark::RegisterBenchmark(name.c_str(), copyDrop<Queue>, c, round);
    case Kind::pingpong:
        if constexpr (ints) return benchmark::RegisterBenchmark(name.c_str(), pingpong<Queue>, c, round);
        return nullptr;
    case Kind::batchTake:
        if constexpr (ints && Queue::supportsBatch)
            return benchmark::RegisterBenchmark(name.c_str(), batchTake<Queue>, c, round);
        return nullptr;
    case Kind::blockedConsumer:
        if constexpr (ints) return benchmark::RegisterBenchmark(name.c_str(), blockedConsumer<Queue>, c, round);
        return nullptr;
    }
    return nullptr;
}

template <template <class> class Queue, template <class> class BoundedQueue = Queue>
void registerCase(const std::string& queue, const Case& c, int round) {
    const std::string name = std::string(c.name) + "/" + queue;
    benchmark::internal::Benchmark* b =
        c.length == 0 ? registerTyped<Queue<int>, BoundedQueue<int>>(name, c, round)
                      : registerTyped<Queue<std::string>, BoundedQueue<std::string>>(name, c, round);
    if (b) b->Iterations(1)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

struct QueueEntry {
    const char* name;
    Registrar registrar;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = takeIntFlag(argc, argv, "rounds", 1);
    const int blockedRounds = takeIntFlag(argc, argv, "blocked_rounds", rounds);

    // clang-format off: a table, laid out by hand
    std::vector<QueueEntry> queues = {
        {"BQueue", registerCase<OnBQueue>},
        {"textbook", registerCase<Textbook>},
#ifdef MPD_HAVE_MOODYCAMEL
        {"moodycamel", registerCase<Moodycamel>},
#endif
#ifdef MPD_HAVE_TBB
        {"tbb", registerCase<Tbb>},
#endif
#ifdef MPD_HAVE_BOOST
        {"boost", registerCase<Boost, BoostBounded>},
#endif
#ifdef MPD_HAVE_READERWRITERQUEUE
        {"readerwriterqueue", registerCase<ReaderWriter>},
#endif
    };
    // clang-format on
    // The ring's threads only spin: on one processor, each wait of one for
    // the other would last until the scheduler took the spinner off.
    if (cpusAllowed() >= 2) queues.push_back({"ring", registerCase<SpinRing>});
    for (int round = 0; round < rounds; ++round)
        for (const Case& c : kCases) {
            if (c.kind == Kind::blockedConsumer && round >= blockedRounds) continue;
            const std::uint64_t seed =
                static_cast<std::uint64_t>(round) * 64 + static_cast<std::uint64_t>(&c - kCases);
            for (std::size_t k : shuffled(queues.size(), seed)) queues[k].registrar(queues[k].name, c, round);
        }

    addMachineContext();
    benchmark::AddCustomContext("rounds", std::to_string(rounds));
    benchmark::AddCustomContext("blocked_rounds", std::to_string(blockedRounds));
    benchmark::AddCustomContext("string_in_place", std::to_string(std::string().capacity()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
