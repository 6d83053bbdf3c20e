#!/usr/bin/env bash
# Builds the queue comparison and, where asio and C++20 coroutines are
# found, the benchmark of the coroutine and asio forms (async_benchmark);
# runs each on every core and then pinned to two cores (taskset -c 0,1), and
# writes docs/benchmarks.md, its charts docs/benchmarks/*.svg and the
# figures behind them, docs/benchmarks/results/.
#
#   benchmarks/run.sh                the whole run (about half an hour)
#   MPD_BENCH_ROUNDS=10 benchmarks/run.sh      a shorter one
#   MPD_BENCH_WHOLE_RUNS=3 benchmarks/run.sh   the comparison three times in a
#                                    row, each on every core and pinned; the
#                                    page gives the last in full and every
#                                    run's figures against the targets
#   benchmarks/run.sh --async-only   async_benchmark alone (about seven
#                                    minutes); the page's other sections
#                                    from the archived results, the charts
#                                    left as they are
#   benchmarks/run.sh --comparison-only   the comparison alone; the page's
#                                    section on async_benchmark from the
#                                    archived results
#   benchmarks/run.sh --report-only  the page again from the last results
#
# On a machine that others share: MPD_BENCH_CPUS=10-14 runs the "all cores"
# configuration on those cores only, and MPD_BENCH_PINNED_CPUS=10,11 the
# pinned one on those two (default 0,1), both with taskset.
#
# async_benchmark's rounds: MPD_BENCH_ASYNC_ROUNDS (30), of which
# MPD_BENCH_IDLE_ROUNDS (10) include the second-long idle case.
#
# When docs/benchmarks/before/ holds the results of an earlier run (copy
# docs/benchmarks/results/ there before changing the queue), the page also
# shows BQueue's figures then and now.
#
# Needs CMake, a C++17 compiler, libbenchmark-dev, python3 and, but for
# --async-only, gnuplot; the peers (libconcurrentqueue-dev,
# libreaderwriterqueue-dev, libtbb-dev, libboost-thread-dev) take part when
# installed, and async_benchmark where asio (libasio-dev, 1.22 or later) and
# C++20 coroutines are.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${MPD_BENCH_BUILD_DIR:-build/benchmarks}
rounds=${MPD_BENCH_ROUNDS:-40}
whole_runs=${MPD_BENCH_WHOLE_RUNS:-1}
all_cpus=${MPD_BENCH_CPUS:-}
pinned_cpus=${MPD_BENCH_PINNED_CPUS:-0,1}
blocked_rounds=${MPD_BENCH_BLOCKED_ROUNDS:-20}
async_rounds=${MPD_BENCH_ASYNC_ROUNDS:-30}
idle_rounds=${MPD_BENCH_IDLE_ROUNDS:-10}
results=$build/results
bin=$build/bin/queue_comparison_benchmark
async_bin=$build/bin/async_benchmark
mode=${1:-}
case $mode in
"" | --async-only | --comparison-only | --report-only) ;;
*) echo "usage: $0 [--async-only | --comparison-only | --report-only]" >&2; exit 2 ;;
esac

if [[ $mode != --report-only ]]; then
    # Without the valgrind annotations, whatever an earlier configuration of
    # this folder chose: each costs a few instructions at every lock and
    # hand-over, and a cached ON measured BQueue slower than it is.
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMPD_BUILD_TESTS=OFF \
        -DMPD_BUILD_BENCHMARKS=ON -DMPD_VALGRIND_ANNOTATIONS=OFF >/dev/null
    targets=()
    [[ $mode == --async-only ]] || targets+=(queue_comparison_benchmark)
    if [[ $mode == --comparison-only ]]; then
        :
    elif grep -q '^MPD_ASYNC_BENCHMARK:INTERNAL=ON' "$build/CMakeCache.txt"; then
        targets+=(async_benchmark)
    elif [[ $mode == --async-only ]]; then
        echo "async_benchmark is not built here: it needs asio (libasio-dev) and C++20 coroutines" >&2
        exit 1
    fi
    cmake --build "$build" --target "${targets[@]}" -j "${MPD_BENCH_JOBS:-4}"
    mkdir -p "$results"
    if [[ $mode == --async-only ]]; then
        rm -f "$results"/async-*.json "$results"/async-*.log
    elif [[ $mode == --comparison-only ]]; then
        rm -rf "$results"/all.* "$results"/pinned.* "$results"/run-*
    else
        rm -rf "$results"/*.json "$results"/*.log "$results"/run-*
    fi

    # The commit measured, and an identity of the code whose speed is
    # measured (the libraries and the benchmark, not the report), so that two
    # runs of the same code can be told apart from a change; either is marked
    # when it has changes not yet committed.
    commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
    git diff --quiet HEAD -- . ':(exclude)docs' 2>/dev/null || commit+="+changes"
    identity() {
        local code
        code=$(git ls-tree -r HEAD -- "$@" 2>/dev/null | git hash-object --stdin |
            cut -c1-10 || echo unknown)
        git diff --quiet HEAD -- "$@" 2>/dev/null || code+="+changes"
        echo "$code"
    }
    shared=(CMakeLists.txt platform threads queue benchmarks/CMakeLists.txt benchmarks/Harness.h)
    code=$(identity "${shared[@]}" benchmarks/QueueBenchmark.cpp)
    async_code=$(identity "${shared[@]}" benchmarks/AsyncBenchmark.cpp)

    # One process per configuration; inside it the benchmark itself
    # interleaves the queues round by round. Google Benchmark's console
    # output goes to a .log beside the JSON.
    run() {
        local out=$1 log=${1%.json}.log
        shift
        echo "$(date +%T) ${out##*/}"
        "$@" --benchmark_out="$out" --benchmark_out_format=json >"$log" 2>&1 ||
            { tail -n 20 "$log"; exit 1; }
    }
    everywhere=()
    [[ -n $all_cpus ]] && everywhere=(taskset -c "$all_cpus")
    pinned=()
    if (($(nproc) >= 2)); then pinned=(taskset -c "$pinned_cpus"); fi

    if [[ $mode != --async-only ]]; then
        comparison=("$bin" --rounds="$rounds" --blocked_rounds="$blocked_rounds"
            --benchmark_context=commit="$commit",code="$code")
        # The earlier whole runs go to run-1, run-2, ...; the last one is
        # the page's.
        for ((k = 1; k <= whole_runs; ++k)); do
            into=$results
            ((k < whole_runs)) && into=$results/run-$k && mkdir -p "$into"
            run "$into/all.json" "${everywhere[@]}" "${comparison[@]}"
            if ((${#pinned[@]})); then run "$into/pinned.json" "${pinned[@]}" "${comparison[@]}"; fi
        done
    fi
    if [[ -x $async_bin && " ${targets[*]} " == *" async_benchmark "* ]]; then
        asynchronous=("$async_bin" --rounds="$async_rounds" --idle_rounds="$idle_rounds"
            --benchmark_context=commit="$commit",code="$async_code")
        run "$results/async-all.json" "${everywhere[@]}" "${asynchronous[@]}"
        if ((${#pinned[@]})); then run "$results/async-pinned.json" "${pinned[@]}" "${asynchronous[@]}"; fi
    fi
    echo "$(date +%T) done"
fi

# Without new results (--report-only on a fresh build folder), the archived
# ones; --async-only leaves the comparison's archived results as they are.
[[ -f $results/all.json && $mode != --async-only ]] || comparison_results=docs/benchmarks/results
earlier_runs=()
for folder in "${comparison_results:-$results}"/run-*/; do
    [[ -f $folder/all.json ]] && earlier_runs+=("$folder")
done
async_results=$results
[[ -f $async_results/async-all.json && $mode != --comparison-only ]] || async_results=docs/benchmarks/results
before=()
[[ -f docs/benchmarks/before/all.json ]] && before=(--before docs/benchmarks/before)
# The comparison's charts are drawn again unless only async_benchmark ran,
# whose figures they do not show.
chart=(--charts docs/benchmarks)
[[ $mode == --async-only ]] && chart=()
runs=()
((${#earlier_runs[@]})) && runs=(--runs "${earlier_runs[@]}")
python3 benchmarks/report.py --results "${comparison_results:-$results}" "${before[@]}" "${runs[@]}" \
    --async-results "$async_results" --archive docs/benchmarks/results \
    --markdown docs/benchmarks.md "${chart[@]}"
echo "wrote docs/benchmarks.md${chart:+, its charts in docs/benchmarks/} and docs/benchmarks/results/"
