#!/usr/bin/env bash
# Builds the queue comparison, runs every case over every queue found, then
# mpmc_4x4 pinned to 1, 2, 4 and all cores, and writes docs/benchmarks.md and
# the chart docs/benchmarks/ratios.svg from Google Benchmark's JSON.
#
#   benchmarks/run.sh             the whole run (a few minutes)
#   MPD_BENCH_REPETITIONS=10 benchmarks/run.sh   a shorter one
#
# Needs CMake, a C++17 compiler, libbenchmark-dev, python3 and gnuplot; the
# peers (libconcurrentqueue-dev, libtbb-dev, libboost-thread-dev) take part
# when installed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${MPD_BENCH_BUILD_DIR:-build/benchmarks}
repetitions=${MPD_BENCH_REPETITIONS:-30}
results=$build/results
bin=$build/bin/queue_comparison_benchmark

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMPD_BUILD_TESTS=OFF \
    -DMPD_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target queue_comparison_benchmark -j "${MPD_BENCH_JOBS:-8}"
mkdir -p "$results"

# Repetitions of all benchmarks interleaved in random order in one process,
# so that a burst of load from elsewhere on the machine falls on every queue
# alike rather than on whichever was running.
run() {
    local out=$1
    shift
    "$@" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
        --benchmark_min_time=0.05 --benchmark_out="$out" --benchmark_out_format=json
}

run "$results/all.json" "$bin"

cores=$(nproc)
for n in 1 2 4 "$cores"; do
    ((n <= cores)) || continue
    run "$results/scaling-$n.json" taskset -c "0-$((n - 1))" "$bin" \
        --benchmark_filter='^mpmc_4x4/(BQueue|handwritten)/'
done

before=()
[[ -f docs/benchmarks/before/all.json ]] && before=(--before docs/benchmarks/before)
python3 benchmarks/report.py --results "$results" "${before[@]}" \
    --markdown docs/benchmarks.md --chart docs/benchmarks/ratios.svg
echo "wrote docs/benchmarks.md and docs/benchmarks/ratios.svg"
