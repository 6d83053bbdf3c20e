// bqueue_fairness: how evenly 8 producers and 8 consumers share one queue
// under heavy contention; a report, not a measure of speed.
//
//   bqueue_fairness [seconds-per-run [seconds-of-starvation]]
//
// Each run lets 8 producers put and 8 consumers take, as fast as they can,
// for seconds-per-run (default 3, 8 on Windows), on a bounded queue: of
// capacity 1, where every value is a hand-over, and of capacity 64; once
// with the blocking enqueue and dequeue, once with tryEnqueue and
// tryDequeue, which never wait and so contend for the lock all the time.
// Run it on fewer cores than threads (CI runs it on 4) to make them fight
// for the processors too.
//
// It prints each thread's count of values and its share of the average, and
// the longest time it made no progress. It fails (exit status 1) only on
// starvation: a thread that made no progress at all for
// seconds-of-starvation (default 2, 5 on Windows) while the others made
// some. A share below a tenth of the average is reported, not failed: the
// lock is not fair, and the operating system's scheduler decides the rest.
// It also checks that every value put was taken once. Exit status 2 when no
// thread moves for a minute, 64 for a command line it does not understand.
// Built with ThreadSanitizer it runs four times as long as it is told and
// allows a stall four times as long (see kSlowdown). ctest runs it with the
// defaults: each build's bounds are chosen here, nowhere else.
#include <mpd/queue/BQueue.h>

#include <Toolchain.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace mpd;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kProducers = 8, kConsumers = 8, kThreads = kProducers + kConsumers;

// The default seconds per run and seconds of starvation. Under Wine, where the
// Windows builds are tested, a run beside every other CI stage passed a
// twentieth of the values it passes alone, and a thread of the try forms went
// 2.2 s without one: there the runs last longer, and so does the stall that
// counts as starvation.
#ifdef _WIN32
constexpr unsigned long kDefaultLength = 8, kDefaultStarvation = 5;
#else
constexpr unsigned long kDefaultLength = 3, kDefaultStarvation = 2;
#endif
// What both are multiplied by, given or not. Under ThreadSanitizer every
// atomic operation and every lock costs many times more (a tenth of the
// values or less pass in the same time): four times as long keeps the bound
// as generous as in a plain build.
constexpr unsigned long kSlowdown = testing_support::kThreadSanitizer ? 4 : 1;

// A thread's count, alone on its cache line, so that counting costs no
// contention of its own.
struct alignas(64) Count {
    std::atomic<std::uint64_t> value{0};
};

struct Run {
    std::size_t capacity;
    bool tryForms;
};

std::string describe(const Run& run) {
    return "8 producers, 8 consumers, capacity " + std::to_string(run.capacity) +
           (run.tryForms ? ", tryEnqueue and tryDequeue" : ", enqueue and dequeue");
}

// What the watcher learns about one thread.
struct Watched {
    std::uint64_t last = 0;
    Clock::time_point since{};       // when its count last moved
    std::uint64_t totalThen = 0;     // everyone's count at that moment
    Clock::duration longestStall{};  // its longest time without progress
    bool starved = false;            // that long, while the others moved
};

// Returns the failures: starvation, or values lost or duplicated.
int runOnce(const Run& run, std::chrono::seconds length, std::chrono::seconds starvation) {
    BQueue<std::uint64_t> queue(run.capacity);
    std::vector<Count> counts(kThreads);
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> sums(kConsumers, 0);

    std::vector<std::thread> consumers;
    for (unsigned c = 0; c < kConsumers; ++c)
        consumers.emplace_back([&, c] {
            auto& count = counts[kProducers + c].value;
            std::uint64_t sum = 0;
            for (;;) {
                std::optional<std::uint64_t> value;
                if (run.tryForms) {
                    value = queue.tryDequeue();
                    if (!value) {
                        if (queue.isClosed() && queue.size() == 0) break;
                        continue;
                    }
                } else {
                    try {
                        value = queue.dequeue();
                    } catch (const BQueueClosed&) {
                        break;
                    }
                }
                sum += *value;
                count.fetch_add(1, std::memory_order_relaxed);
            }
            sums[c] = sum;
        });
    std::vector<std::thread> producers;
    std::vector<std::uint64_t> putSums(kProducers, 0);
    for (unsigned p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            auto& count = counts[p].value;
            std::uint64_t sum = 0;
            for (std::uint64_t v = 1; !stop.load(std::memory_order_relaxed); ++v) {
                const std::uint64_t value = std::uint64_t{p} << 40 | v;
                if (run.tryForms) {
                    bool in = false;
                    while (!(in = queue.tryEnqueue(value)) && !stop.load(std::memory_order_relaxed)) {
                    }
                    if (!in) break;
                } else {
                    queue.enqueue(value);
                }
                sum += value;
                count.fetch_add(1, std::memory_order_relaxed);
            }
            putSums[p] = sum;
        });

    // Watches every thread's count until the run's time is up.
    std::vector<Watched> watched(kThreads);
    const Clock::time_point start = Clock::now();
    for (auto& w : watched) w.since = start;
    std::uint64_t lastTotal = 0;
    Clock::time_point lastMove = start;
    const auto look = [&](Clock::time_point now) {
        std::uint64_t total = 0;
        std::vector<std::uint64_t> counted(kThreads);
        for (unsigned t = 0; t < kThreads; ++t)
            total += counted[t] = counts[t].value.load(std::memory_order_relaxed);
        for (unsigned t = 0; t < kThreads; ++t) {
            Watched& w = watched[t];
            const Clock::duration stalled = now - w.since;
            w.longestStall = std::max(w.longestStall, stalled);
            const std::uint64_t othersMoved = (total - counted[t]) - (w.totalThen - w.last);
            if (stalled >= starvation && othersMoved > 0) w.starved = true;
            if (counted[t] != w.last) {
                w.last = counted[t];
                w.since = now;
                w.totalThen = total;
            }
        }
        if (total != lastTotal) {
            lastTotal = total;
            lastMove = now;
        } else if (now - lastMove > 60s) {
            std::fprintf(stderr, "bqueue_fairness: STUCK, no thread moved for a minute in run: %s\n",
                         describe(run).c_str());
            std::_Exit(2);
        }
    };
    for (Clock::time_point now = start; now - start < length; now = Clock::now()) {
        std::this_thread::sleep_for(10ms);
        look(Clock::now());
    }
    stop = true;
    for (auto& producer : producers) producer.join();
    queue.close();
    for (auto& consumer : consumers) consumer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    int failures = 0;
    std::uint64_t put = 0, taken = 0, putSum = 0, takenSum = 0;
    for (unsigned p = 0; p < kProducers; ++p) put += counts[p].value, putSum += putSums[p];
    for (unsigned c = 0; c < kConsumers; ++c) taken += counts[kProducers + c].value, takenSum += sums[c];
    std::printf("%s: %llu values in %.1f s\n", describe(run).c_str(), static_cast<unsigned long long>(taken),
                seconds);
    if (put != taken || putSum != takenSum) {
        std::printf("  FAILED: %llu values put, %llu taken, or not the same values\n",
                    static_cast<unsigned long long>(put), static_cast<unsigned long long>(taken));
        ++failures;
    }
    const double average[2] = {static_cast<double>(put) / kProducers, static_cast<double>(taken) / kConsumers};
    double lowest = 1e300, highest = 0;
    for (unsigned t = 0; t < kThreads; ++t) {
        const bool producer = t < kProducers;
        const double mean = average[producer ? 0 : 1];
        const double share = mean > 0 ? static_cast<double>(counts[t].value) / mean : 1;
        lowest = std::min(lowest, share);
        highest = std::max(highest, share);
        const long long stallMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(watched[t].longestStall).count();
        std::printf("  %-8s %u: %10llu values, %5.0f%% of the average, longest without progress %5lld ms%s\n",
                    producer ? "producer" : "consumer", producer ? t : t - kProducers,
                    static_cast<unsigned long long>(counts[t].value.load()), 100 * share, stallMs,
                    watched[t].starved ? "  STARVED"
                    : share < 0.1      ? "  below a tenth of the average"
                                       : "");
        if (watched[t].starved) ++failures;
    }
    std::printf("  shares from %.0f%% to %.0f%% of the average: %s\n", 100 * lowest, 100 * highest,
                failures ? "FAILED" : "no thread starved");
    std::fflush(stdout);
    return failures;
}

bool parse(const char* text, unsigned long& number) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value == 0) return false;
    number = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long length = kDefaultLength, starvation = kDefaultStarvation;
    if (argc > 3 || (argc > 1 && !parse(argv[1], length)) || (argc > 2 && !parse(argv[2], starvation))) {
        std::fprintf(stderr, "usage: %s [seconds-per-run [seconds-of-starvation]]\n", argv[0]);
        return 64;
    }
    length *= kSlowdown;
    starvation *= kSlowdown;
    std::printf("bqueue_fairness: %u threads on %u processors, %lu s a run, starved after %lu s\n", kThreads,
                std::thread::hardware_concurrency(), length, starvation);
    int failures = 0;
    for (const Run& run : {Run{1, false}, Run{64, false}, Run{1, true}, Run{64, true}})
        failures += runOnce(run, std::chrono::seconds(length), std::chrono::seconds(starvation));
    std::printf("%s\n", failures ? "FAILED" : "no thread starved, and every value put was taken once");
    return failures ? 1 : 0;
}
