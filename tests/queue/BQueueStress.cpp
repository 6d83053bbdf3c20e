// bqueue_stress: many producers and consumers on one queue, for as long as
// its size says; not a unit test, a program of its own.
//
//   bqueue_stress [values-per-run [seconds-without-progress]]
//
// Each run puts values-per-run values (default 100000) through one queue, shared
// out among its producers, with a mix of producers and consumers: 1x1, 4x4,
// 8x2, 2x8, 1x4, 4x1 and twice as many threads as the machine has cores; on
// an unbounded queue and bounded ones of capacity 1 and 64. Producers and
// consumers mix every form of put and take: blocking, try, timed, with a
// deadline, with an error code, and (where the library has stop tokens)
// stoppable, their stops requested every few hundred microseconds, and batch
// takes and range puts; where a run has two consumers or more, every other
// producer puts into a second queue and every other consumer takes from both
// with the forms of dequeueAny. The stream ends by close. Each unbounded run is also made with
// enqueue and dequeue alone, ended by an end marker for each consumer, and
// each queue once more closed while its producers are still putting.
//
// Each value holds its producer and its sequence number. The program checks
// that every value put is taken exactly once, that every consumer sees each
// producer's values in order, and that nothing put after the close arrives.
// A watchdog ends the program (status 2) when no value has moved for
// seconds-without-progress (default 60), naming the run, each thread not yet
// finished and what it is doing, and the counts so far. Exit status 0 when
// every run passes, 1 when a check fails.
#include <mpd/queue/BQueue.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

using namespace mpd;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A value: producer in the high half, sequence number in the low half; the
// end marker of the plain runs is kEnd.
using Value = std::uint64_t;
constexpr Value kEnd = ~Value{0};
Value encode(std::uint32_t producer, std::uint32_t sequence) { return (Value{producer} << 32) | sequence; }
std::uint32_t producerOf(Value value) { return static_cast<std::uint32_t>(value >> 32); }
std::uint32_t sequenceOf(Value value) { return static_cast<std::uint32_t>(value); }

// A small random choice per thread, the same on every platform.
class Choice {
public:
    explicit Choice(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
    unsigned operator()(unsigned n) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_ % n;
    }

private:
    std::uint32_t state_;
};

enum class Ending { close, endMarkers, closeWhilePutting };

struct Run {
    unsigned producers;
    unsigned consumers;
    std::size_t capacity;  // 0: unbounded
    Ending ending;
};

std::string describe(const Run& run) {
    std::ostringstream out;
    out << "producers " << run.producers << ", consumers " << run.consumers << ", ";
    if (run.capacity == 0)
        out << "unbounded";
    else
        out << "capacity " << run.capacity;
    switch (run.ending) {
    case Ending::close: out << ", every operation, ended by close"; break;
    case Ending::endMarkers: out << ", enqueue and dequeue, ended by end markers"; break;
    case Ending::closeWhilePutting: out << ", every operation, closed while putting"; break;
    }
    return out.str();
}

// What each thread is doing, for the watchdog's message.
enum class Doing : int { starting, putting, taking, finished };
const char* nameOf(Doing doing) {
    switch (doing) {
    case Doing::starting: return "starting";
    case Doing::putting: return "in a put";
    case Doing::taking: return "in a take";
    case Doing::finished: return "finished";
    }
    return "?";
}

struct Progress {
    const BQueue<Value>& queue;
    std::atomic<std::uint64_t> put{0};
    std::atomic<std::uint64_t> taken{0};
    std::vector<std::atomic<Doing>> producers;
    std::vector<std::atomic<Doing>> consumers;
    Progress(const BQueue<Value>& q, unsigned p, unsigned c) : queue(q), producers(p), consumers(c) {
        for (auto& d : producers) d = Doing::starting;
        for (auto& d : consumers) d = Doing::starting;
    }
};

// Ends the program when the counts stop moving while a run is going on.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds patience) : patience_(patience), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> held(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void begin(const std::string& name, Progress& progress) {
        std::lock_guard<std::mutex> held(mutex_);
        name_ = name;
        progress_ = &progress;
    }
    void end() {
        std::lock_guard<std::mutex> held(mutex_);
        progress_ = nullptr;
    }

private:
    void watch() {
        std::unique_lock<std::mutex> held(mutex_);
        Progress* watched = nullptr;
        std::uint64_t last = 0;
        auto since = Clock::now();
        while (!stop_) {
            wake_.wait_for(held, 250ms);
            if (!progress_) {
                watched = nullptr;
                continue;
            }
            const std::uint64_t moved = progress_->put + progress_->taken;
            if (progress_ != watched || moved != last) {
                watched = progress_;
                last = moved;
                since = Clock::now();
            } else if (Clock::now() - since > patience_) {
                report(*progress_);
                std::fflush(stdout);
                std::_Exit(2);
            }
        }
    }

    void report(Progress& progress) const {
        std::ostringstream out;
        out << "bqueue_stress: STUCK, no value moved for " << patience_.count() << " s in run: " << name_ << "\n  "
            << progress.put << " values put, " << progress.taken << " taken so far, " << progress.queue.size()
            << " queued\n";
        for (std::size_t i = 0; i < progress.producers.size(); ++i)
            if (progress.producers[i] != Doing::finished)
                out << "  producer " << i << ": " << nameOf(progress.producers[i]) << "\n";
        for (std::size_t i = 0; i < progress.consumers.size(); ++i)
            if (progress.consumers[i] != Doing::finished)
                out << "  consumer " << i << ": " << nameOf(progress.consumers[i]) << "\n";
        std::fputs(out.str().c_str(), stderr);
    }

    const std::chrono::seconds patience_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::string name_;
    Progress* progress_ = nullptr;
    std::thread thread_;
};

// Stop tokens for the stoppable calls: every few hundred microseconds it
// requests the stop of every call that took a token since the last time.
class Stopper {
public:
#if defined(__cpp_lib_jthread)
    std::stop_token token() {
        std::lock_guard<std::mutex> held(mutex_);
        return source_.get_token();
    }

private:
    void requestStops(const std::stop_token& end) {
        while (!end.stop_requested()) {
            std::this_thread::sleep_for(300us);
            std::lock_guard<std::mutex> held(mutex_);
            source_.request_stop();
            source_ = std::stop_source();
        }
    }

    std::mutex mutex_;
    std::stop_source source_;
    std::jthread thread_{[this](std::stop_token end) { requestStops(end); }};  // last
#endif
};

// The wait of a timed or deadline call: none, or up to a millisecond.
std::chrono::microseconds someWait(Choice& choose) { return std::chrono::microseconds(choose(3) * 500); }

// Puts one value with an operation chosen at random, trying again where the
// operation gives up; false once the queue is closed.
bool putOne(BQueue<Value>& queue, Value value, Choice& choose, Stopper& stopper) {
    (void)stopper;
    try {
        for (;;) {
            std::error_code ec;
            switch (choose(8)) {
            case 0:
                if (queue.tryEnqueue(value)) return true;
                std::this_thread::yield();
                continue;
            case 1:
                if (queue.enqueueFor(value, someWait(choose))) return true;
                continue;
            case 2:
                if (queue.enqueueUntil(value, std::chrono::system_clock::now() + someWait(choose))) return true;
                continue;
            case 3: (void)queue.enqueue(value, ec); break;
            case 4: (void)queue.enqueueFor(value, someWait(choose), ec); break;
            case 5:
#if defined(__cpp_lib_jthread)
                (void)queue.enqueue(value, stopper.token(), ec);
                break;
#endif
            default: queue.enqueue(value); return true;
            }
            if (!ec) return true;
            if (ec == BQueueErrc::closed) return false;
        }
    } catch (const BQueueClosed&) {
        return false;
    }
}

// Takes one value with an operation chosen at random; no value once the
// queue is closed and empty.
std::optional<Value> takeOne(BQueue<Value>& queue, Choice& choose, Stopper& stopper) {
    (void)stopper;
    for (;;) {
        std::optional<Value> value;
        std::error_code ec;
        switch (choose(8)) {
        case 0: value = queue.tryDequeue(); break;
        case 1: value = queue.dequeueFor(someWait(choose)); break;
        case 2: value = queue.dequeueUntil(std::chrono::system_clock::now() + someWait(choose)); break;
        case 3:
            value = queue.dequeue(ec);
            if (ec == BQueueErrc::closed) return std::nullopt;
            return value;
        case 4:
            value = queue.dequeueFor(someWait(choose), ec);
            if (ec == BQueueErrc::closed) return std::nullopt;
            break;
        case 5:
#if defined(__cpp_lib_jthread)
            value = queue.dequeue(stopper.token(), ec);
            if (ec == BQueueErrc::closed) return std::nullopt;
            break;
#endif
        default: try { return queue.dequeue();
            } catch (const BQueueClosed&) {
                return std::nullopt;
            }
        }
        if (value) return value;
        // Empty just now. Only a blocking dequeue tells closed and empty
        // from a value that was still on its way.
        if (queue.isClosed()) {
            try {
                return queue.dequeue();
            } catch (const BQueueClosed&) {
                return std::nullopt;
            }
        }
        std::this_thread::yield();
    }
}

// Takes a batch of up to 16 values with a batch take chosen at random into
// out; false once the queue is closed and empty.
bool takeBatch(BQueue<Value>& queue, Choice& choose, std::vector<Value>& out) {
    const std::size_t most = 1 + choose(16);
    auto into = std::back_inserter(out);
    switch (choose(3)) {
    case 0:
        if (queue.tryDequeueSome(into, most) > 0) return true;
        break;
    case 1:
        if (queue.dequeueSomeFor(into, most, someWait(choose)) > 0) return true;
        break;
    default: return queue.dequeueSome(into, most) > 0;
    }
    // Nothing just now: only a blocking take tells closed and empty from a
    // value still on its way.
    return !queue.isClosed() || queue.dequeueSome(into, most) > 0;
}

// Takes one value from whichever of the two queues has one, with a form of
// dequeueAny chosen at random; no value once both are closed and empty.
std::optional<Value> takeAny(BQueue<Value>& first, BQueue<Value>& second, Choice& choose) {
    const auto value = [](const std::variant<Value, Value>& got) {
        return std::visit([](Value v) { return v; }, got);
    };
    for (;;) {
        std::optional<std::variant<Value, Value>> got;
        std::error_code ec;
        switch (choose(4)) {
        case 0: got = tryDequeueAny(first, second); break;
        case 1:
            got = dequeueAnyFor(someWait(choose), ec, first, second);
            if (ec == BQueueErrc::closed) return std::nullopt;
            break;
        case 2:
            got = dequeueAny(ec, first, second);
            if (!got) return std::nullopt;
            break;
        default: try { return value(dequeueAny(first, second));
            } catch (const BQueueClosed&) {
                return std::nullopt;
            }
        }
        if (got) return value(*got);
        if (first.isClosed() && second.isClosed()) {
            try {
                return value(dequeueAny(first, second));
            } catch (const BQueueClosed&) {
                return std::nullopt;
            }
        }
        std::this_thread::yield();
    }
}

// Runs one mix and checks what it delivered; returns the failures found.
int runOnce(const Run& run, std::uint64_t valuesPerRun, Watchdog& watchdog) {
    BQueue<Value> queue = run.capacity ? BQueue<Value>(run.capacity) : BQueue<Value>();
    // Where there are two consumers or more in a run of every operation,
    // every other producer puts into a second queue, and every other
    // consumer takes from both with dequeueAny.
    BQueue<Value> side = run.capacity ? BQueue<Value>(run.capacity) : BQueue<Value>();
    Progress progress(queue, run.producers, run.consumers);
    watchdog.begin(describe(run), progress);

    // The sequence numbers each producer sends; its puts that succeeded.
    std::vector<std::uint32_t> share(run.producers, static_cast<std::uint32_t>(valuesPerRun / run.producers));
    for (std::uint64_t i = 0; i < valuesPerRun % run.producers; ++i) ++share[i];
    std::vector<std::uint32_t> sent(run.producers, 0);
    std::vector<std::vector<Value>> received(run.consumers);
    const bool plain = run.ending == Ending::endMarkers;
    const bool twoQueues = !plain && run.consumers >= 2;
    const auto closeAll = [&] {
        queue.close();
        side.close();
    };
    Stopper stopper;

    std::vector<std::thread> consumers;
    for (unsigned c = 0; c < run.consumers; ++c)
        consumers.emplace_back([&, c] {
            Choice choose(1000 + c);
            auto& doing = progress.consumers[c];
            if (twoQueues && c % 2 == 1) {
                for (;;) {
                    doing = Doing::taking;
                    const std::optional<Value> value = takeAny(side, queue, choose);
                    if (!value) break;
                    received[c].push_back(*value);
                    ++progress.taken;
                }
                doing = Doing::finished;
                return;
            }
            for (;;) {
                doing = Doing::taking;
                if (!plain && choose(5) == 0) {
                    const std::size_t before = received[c].size();
                    if (!takeBatch(queue, choose, received[c])) break;
                    progress.taken += received[c].size() - before;
                    continue;
                }
                const std::optional<Value> value = plain ? queue.dequeue() : takeOne(queue, choose, stopper);
                if (!value || *value == kEnd) break;
                received[c].push_back(*value);
                ++progress.taken;
            }
            doing = Doing::finished;
        });

    std::vector<std::thread> producers;
    for (unsigned p = 0; p < run.producers; ++p)
        producers.emplace_back([&, p] {
            Choice choose(p + 1);
            auto& doing = progress.producers[p];
            BQueue<Value>& target = twoQueues && p % 2 == 1 ? side : queue;
            const std::uint32_t count = run.ending == Ending::closeWhilePutting ? UINT32_MAX : share[p];
            // A range put on a bounded queue may be cut short by a close,
            // leaving no telling how much of it went in: only where the close
            // cannot come while it puts.
            const bool ranges = !plain && (run.capacity == 0 || run.ending != Ending::closeWhilePutting);
            for (std::uint32_t s = 0; s < count; ++s) {
                doing = Doing::putting;
                if (ranges && choose(5) == 0) {
                    const std::uint32_t length = std::min<std::uint32_t>(1 + choose(8), count - s);
                    std::vector<Value> range;
                    for (std::uint32_t i = 0; i < length; ++i) range.push_back(encode(p, s + i));
                    try {
                        target.enqueueRange(range.begin(), range.end());
                    } catch (const BQueueClosed&) {
                        break;  // nothing of it went in: the queue is unbounded
                    }
                    s += length - 1;
                    sent[p] = s + 1;
                    progress.put += length;
                    continue;
                }
                const Value value = encode(p, s);
                if (plain)
                    target.enqueue(value);
                else if (!putOne(target, value, choose, stopper))
                    break;
                sent[p] = s + 1;
                ++progress.put;
            }
            doing = Doing::finished;
        });

    if (run.ending == Ending::closeWhilePutting) {
        while (progress.taken < valuesPerRun) std::this_thread::sleep_for(1ms);
        closeAll();
    }
    for (auto& producer : producers) producer.join();
    if (plain)
        for (unsigned c = 0; c < run.consumers; ++c) queue.enqueue(kEnd);
    else
        closeAll();
    for (auto& consumer : consumers) consumer.join();
    watchdog.end();

    // Every value put taken exactly once, each producer's in order.
    int failures = 0;
    auto fail = [&](const std::string& what) {
        if (++failures <= 10) std::fprintf(stderr, "FAILED (%s): %s\n", describe(run).c_str(), what.c_str());
    };
    std::vector<std::vector<std::uint8_t>> seen(run.producers);
    for (unsigned p = 0; p < run.producers; ++p) seen[p].assign(sent[p], 0);
    for (unsigned c = 0; c < run.consumers; ++c) {
        std::vector<std::int64_t> last(run.producers, -1);
        for (const Value value : received[c]) {
            const std::uint32_t p = producerOf(value), s = sequenceOf(value);
            if (p >= run.producers || s >= sent[p]) {
                fail("consumer " + std::to_string(c) + " took a value never put: producer " + std::to_string(p) +
                     " #" + std::to_string(s));
                continue;
            }
            if (static_cast<std::int64_t>(s) <= last[p])
                fail("consumer " + std::to_string(c) + " took producer " + std::to_string(p) + " #" +
                     std::to_string(s) + " after #" + std::to_string(last[p]));
            last[p] = s;
            ++seen[p][s];
        }
    }
    std::uint64_t total = 0;
    for (unsigned p = 0; p < run.producers; ++p) {
        total += sent[p];
        for (std::uint32_t s = 0; s < sent[p]; ++s)
            if (seen[p][s] != 1)
                fail("producer " + std::to_string(p) + " #" + std::to_string(s) + " taken " +
                     std::to_string(seen[p][s]) + " times");
    }
    if (queue.size() + side.size() != 0)
        fail(std::to_string(queue.size() + side.size()) + " values left in the queues");
    if (run.ending != Ending::closeWhilePutting && total != valuesPerRun)
        fail("only " + std::to_string(total) + " values put");
    std::printf("%-78s %9llu values  %s\n", describe(run).c_str(), static_cast<unsigned long long>(total),
                failures ? "FAILED" : "ok");
    std::fflush(stdout);
    return failures;
}

bool parse(const char* text, std::uint64_t& number) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value == 0) return false;
    number = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t valuesPerRun = 100000, patience = 60;
    if (argc > 3 || (argc > 1 && !parse(argv[1], valuesPerRun)) || (argc > 2 && !parse(argv[2], patience))) {
        std::fprintf(stderr, "usage: %s [values-per-run [seconds-without-progress]]\n", argv[0]);
        return 64;
    }
    const unsigned many = std::max(2u, std::thread::hardware_concurrency());
    const unsigned mixes[][2] = {{1, 1}, {4, 4}, {8, 2}, {2, 8}, {1, 4}, {4, 1}, {many, many}};
    std::vector<Run> runs;
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{64}}) {
        for (const auto& mix : mixes) runs.push_back({mix[0], mix[1], capacity, Ending::close});
        if (capacity == 0)
            for (const auto& mix : mixes) runs.push_back({mix[0], mix[1], 0, Ending::endMarkers});
        runs.push_back({4, 4, capacity, Ending::closeWhilePutting});
    }

    const auto start = Clock::now();
    Watchdog watchdog{std::chrono::seconds(patience)};
    int failures = 0;
    for (const Run& run : runs) failures += runOnce(run, valuesPerRun, watchdog);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%zu runs of %llu values, %.1f s: %s\n", runs.size(),
                static_cast<unsigned long long>(valuesPerRun), seconds,
                failures ? "FAILED" : "every value taken exactly once, in each producer's order");
    return failures ? 1 : 0;
}
