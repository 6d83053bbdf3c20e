// What the benchmarks share: the clocks and the stopwatch of a measured
// region, the gate that releases a run's threads together, the counters a
// run records, the round order, and the machine's description for the
// results' context.
#pragma once

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

inline double seconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The threads of a run wait here, asleep, until all have started.
class StartGate {
public:
    explicit StartGate(std::size_t threads) : missing_(threads) {}

    void arriveAndWait() {
        std::unique_lock<std::mutex> held(mutex_);
        if (--missing_ == 0) arrived_.notify_one();
        opened_.wait(held, [&] { return open_; });
    }
    void awaitAll() {
        std::unique_lock<std::mutex> held(mutex_);
        arrived_.wait(held, [&] { return missing_ == 0; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> held(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::condition_variable opened_;
    std::size_t missing_;
    bool open_ = false;
};

// The busy time, in seconds, of the processors this process may run on, as
// the kernel counts it in /proc/stat (user, nice, system, interrupts and time
// stolen by the hypervisor; in clock ticks), or a negative number where there
// is no such file. Less this process's own processor time, it is the load
// from elsewhere on those processors while a run went on.
inline double busySeconds() {
#ifdef __linux__
    static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    cpu_set_t allowed;
    if (ticksPerSecond <= 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    std::ifstream stat("/proc/stat");
    double ticks = 0;
    bool found = false;
    for (std::string line; std::getline(stat, line);) {
        int cpu = -1;
        unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
        if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system,
                        &idle, &iowait, &irq, &softirq, &steal) != 9 ||
            cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
            continue;
        ticks += static_cast<double>(user + nice + system + irq + softirq + steal);
        found = true;
    }
    return found ? ticks / static_cast<double>(ticksPerSecond) : -1;
#else
    return -1;
#endif
}

inline int cpusAllowed() {
#ifdef __linux__
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed);
#endif
    return static_cast<int>(std::thread::hardware_concurrency());
}

struct Cost {
    double wall;    // seconds
    double cpu;     // seconds of processor time, all threads of the process
    double others;  // share of the allowed processors' time that others used, or -1
};

// The cost of what happens between its construction and stop().
class Stopwatch {
public:
    Stopwatch() : busy0_(busySeconds()), wall0_(wallSeconds()), cpu0_(seconds(CLOCK_PROCESS_CPUTIME_ID)) {}
    Cost stop() const {
        const double cpu1 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double wall1 = wallSeconds();
        const double busy1 = busySeconds();
        const double others =
            busy0_ < 0 || busy1 < 0 ? -1 : (busy1 - busy0_ - (cpu1 - cpu0_)) / ((wall1 - wall0_) * cpusAllowed());
        return {wall1 - wall0_, cpu1 - cpu0_, others};
    }

private:
    double busy0_;
    double wall0_;
    double cpu0_;
};

// Runs each body on a thread of its own, all released at once; the cost from
// the release until the last has been joined.
inline Cost runThreads(const std::vector<std::function<void()>>& bodies) {
    StartGate gate(bodies.size());
    std::vector<std::thread> threads;
    threads.reserve(bodies.size());
    for (const auto& body : bodies)
        threads.emplace_back([&gate, &body] {
            gate.arriveAndWait();
            body();
        });
    gate.awaitAll();
    const Stopwatch stopwatch;
    gate.open();
    for (auto& thread : threads) thread.join();
    return stopwatch.stop();
}

inline void record(benchmark::State& state, const Cost& cost, std::int64_t units, int round) {
    state.SetIterationTime(cost.wall);
    state.counters["wall_ns"] = cost.wall * 1e9 / static_cast<double>(units);
    state.counters["cpu_ns"] = cost.cpu * 1e9 / static_cast<double>(units);
    state.counters["round"] = round;
    state.counters["values"] = static_cast<double>(units);
    if (cost.others >= -0.5) state.counters["others"] = cost.others;
}

// 0, 1, ..., n - 1 in an order that depends only on the seed: Fisher-Yates
// over splitmix64, so every machine runs the same order.
inline std::vector<std::size_t> shuffled(std::size_t n, std::uint64_t seed) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::uint64_t state = seed;
    const auto next = [&state] {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[next() % i]);
    return order;
}

// Takes --name=N out of argv (Google Benchmark rejects flags it does not
// know) and returns N, or fallback when the flag is absent.
inline int takeIntFlag(int& argc, char** argv, const char* name, int fallback) {
    const std::string prefix = std::string("--") + name + "=";
    int value = fallback;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            value = std::atoi(argv[i] + prefix.size());
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return value;
}

inline std::string compiler() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "g++ " __VERSION__;
#elif defined(_MSC_VER)
    return "MSVC " + std::to_string(_MSC_VER);
#else
    return "unknown";
#endif
}

// The machine, for the report: the processors this process may run on (as
// taskset leaves them), the processor's model, the kernel and the system.
struct Machine {
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    std::string cpuList = "?";
    std::string cpuModel = "?";
    std::string kernel = "?";
    std::string os = "?";
};

// The value of the first line of the file that starts with key, after the
// separator, without quotes.
inline std::string lookUp(const char* path, const std::string& key, char separator) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value = line.substr(line.find(separator) + 1);
        value.erase(0, value.find_first_not_of(" \t\""));
        value.erase(value.find_last_not_of(" \t\"") + 1);
        return value;
    }
    return "?";
}

inline Machine machine() {
    Machine m;
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        m.cpus = CPU_COUNT(&set);
        std::string list;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) continue;
            int last = cpu;
            while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
            if (!list.empty()) list += ' ';
            // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) of
            // "-" + std::string in C++20.
            list += std::to_string(cpu);
            if (last > cpu) {
                list += '-';
                list += std::to_string(last);
            }
            cpu = last;
        }
        m.cpuList = list;
    }
    m.cpuModel = lookUp("/proc/cpuinfo", "model name", ':');
    m.os = lookUp("/etc/os-release", "PRETTY_NAME=", '=');
#endif
    utsname names;
    if (uname(&names) == 0) m.kernel = std::string(names.sysname) + " " + names.release;
    return m;
}

// The machine and the build, as the results' context, for the report.
inline void addMachineContext() {
    benchmark::AddCustomContext("compiler", compiler());
    const Machine m = machine();
    benchmark::AddCustomContext("cpus_available", std::to_string(m.cpus));
    benchmark::AddCustomContext("cpu_list", m.cpuList);
    benchmark::AddCustomContext("cpu_model", m.cpuModel);
    benchmark::AddCustomContext("kernel", m.kernel);
    benchmark::AddCustomContext("os", m.os);
}

}  // namespace harness
