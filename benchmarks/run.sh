#!/usr/bin/env bash
# Builds the queue comparison, runs it on every core and then pinned to two
# cores (taskset -c 0,1), and writes docs/benchmarks.md, its chart
# docs/benchmarks/ratios.svg and the figures behind them,
# docs/benchmarks/results/.
#
#   benchmarks/run.sh                the whole run (about twenty minutes)
#   MPD_BENCH_ROUNDS=10 benchmarks/run.sh      a shorter one
#   benchmarks/run.sh --report-only  the page again from the last results
#
# When docs/benchmarks/before/ holds the results of an earlier run (copy
# docs/benchmarks/results/ there before changing the queue), the page also
# shows BQueue's figures then and now.
#
# Needs CMake, a C++17 compiler, libbenchmark-dev, python3 and gnuplot; the
# peers (libconcurrentqueue-dev, libtbb-dev, libboost-thread-dev) take part
# when installed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${MPD_BENCH_BUILD_DIR:-build/benchmarks}
rounds=${MPD_BENCH_ROUNDS:-40}
blocked_rounds=${MPD_BENCH_BLOCKED_ROUNDS:-20}
results=$build/results
bin=$build/bin/queue_comparison_benchmark

if [[ ${1:-} != --report-only ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMPD_BUILD_TESTS=OFF \
        -DMPD_BUILD_BENCHMARKS=ON >/dev/null
    cmake --build "$build" --target queue_comparison_benchmark -j "${MPD_BENCH_JOBS:-4}"
    mkdir -p "$results"
    rm -f "$results"/*.json "$results"/*.log

    # The commit measured, and an identity of the code whose speed is
    # measured (the libraries and the benchmark, not the report), so that two
    # runs of the same code can be told apart from a change; either is marked
    # when it has changes not yet committed.
    measured=(CMakeLists.txt platform threads queue benchmarks/CMakeLists.txt
        benchmarks/QueueBenchmark.cpp)
    commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
    code=$(git ls-tree -r HEAD -- "${measured[@]}" 2>/dev/null | git hash-object --stdin |
        cut -c1-10 || echo unknown)
    git diff --quiet HEAD -- . ':(exclude)docs' 2>/dev/null || commit+="+changes"
    git diff --quiet HEAD -- "${measured[@]}" 2>/dev/null || code+="+changes"

    # One process per configuration; inside it the benchmark itself
    # interleaves the queues round by round. Google Benchmark's console
    # output goes to a .log beside the JSON.
    run() {
        local out=$1 log=${1%.json}.log
        shift
        echo "$(date +%T) ${out##*/}: $rounds rounds"
        "$@" --rounds="$rounds" --blocked_rounds="$blocked_rounds" \
            --benchmark_context=commit="$commit",code="$code" \
            --benchmark_out="$out" --benchmark_out_format=json >"$log" 2>&1 ||
            { tail -n 20 "$log"; exit 1; }
    }

    run "$results/all.json" "$bin"
    if (($(nproc) >= 2)); then
        run "$results/pinned.json" taskset -c 0,1 "$bin"
    fi
    echo "$(date +%T) done"
fi

# Without new results (--report-only on a fresh build folder), the archived ones.
[[ -f $results/all.json ]] || results=docs/benchmarks/results
before=()
[[ -f docs/benchmarks/before/all.json ]] && before=(--before docs/benchmarks/before)
python3 benchmarks/report.py --results "$results" "${before[@]}" \
    --archive docs/benchmarks/results \
    --markdown docs/benchmarks.md --chart docs/benchmarks/ratios.svg
echo "wrote docs/benchmarks.md, docs/benchmarks/ratios.svg and docs/benchmarks/results/"
