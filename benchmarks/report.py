#!/usr/bin/env python3
"""Turns the comparison benchmark's JSON into docs/benchmarks.md and a chart.

Reads all.json (every case over every queue) and scaling-N.json (mpmc_4x4
pinned to N cores) from --results, and the same files of an earlier run from
--before when given. For each case and queue: the median over the
repetitions, its ratio to the handwritten queue's median, and the spread (the
interquartile range as a share of the median). The chart (SVG, drawn by
gnuplot) shows the ratios. The text that explains the numbers comes from
benchmarks/analysis.md.
"""
import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import tempfile

BASELINE = "handwritten"
QUEUE_ORDER = ["BQueue", "handwritten", "moodycamel", "tbb", "boost"]
CASE_ORDER = ["spsc_16", "spsc_100", "pingpong", "mpmc_4x4", "mpmc_8x8", "bounded_spsc",
              "blocked_consumer"]
CASE_TEXT = {
    "spsc_16": "one producer, one consumer, 16-byte strings",
    "spsc_100": "one producer, one consumer, 100-byte strings",
    "pingpong": "a round trip through two queues",
    "mpmc_4x4": "4 producers, 4 consumers, 16-byte strings",
    "mpmc_8x8": "8 producers, 8 consumers, 16-byte strings",
    "bounded_spsc": "one producer, one consumer, capacity 64",
    "blocked_consumer": "a consumer blocked 1 s on an empty queue",
}
CPU_CASE = "blocked_consumer"


def load(path):
    with open(path) as f:
        return json.load(f)


def samples(data):
    """{case: {queue: [value per repetition]}}: ns per value, or for the
    blocked consumer its thread's CPU microseconds per second blocked."""
    out = {}
    for run in data["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        case, queue = run["run_name"].split("/")[:2]
        if case == CPU_CASE:
            value = run["cpu_us_per_s"]
        else:
            value = 1e9 / run["items_per_second"]
        out.setdefault(case, {}).setdefault(queue, []).append(value)
    return out


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def summary(values):
    median = statistics.median(values)
    low, high = quartiles(values)
    return median, (high - low) / median if median else 0.0


def ordered(keys, order):
    return [k for k in order if k in keys] + sorted(k for k in keys if k not in order)


def medians(data):
    return {case: {q: statistics.median(v) for q, v in queues.items()}
            for case, queues in samples(data).items()}


def ratio(meds, case, queue):
    base = meds.get(case, {}).get(BASELINE)
    value = meds.get(case, {}).get(queue)
    if base is None or value is None or base == 0:
        return None
    return value / base


def fmt_ratio(r):
    return "–" if r is None else f"{r:.2f}"


def scaling_files(folder):
    found = {}
    if not folder or not os.path.isdir(folder):
        return found
    for name in os.listdir(folder):
        if name.startswith("scaling-") and name.endswith(".json"):
            found[int(name[len("scaling-"):-len(".json")])] = os.path.join(folder, name)
    return dict(sorted(found.items()))


def first_line_with(path, key):
    """The value after "key" and a separator on the first line of path that
    starts with it, or None."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(key):
                    return line[len(key):].lstrip(" \t:=").strip().strip('"') or None
    except OSError:
        pass
    return None


def compiler(build):
    """The first line of --version of the C++ compiler in the benchmarks'
    build folder, or None."""
    path = first_line_with(os.path.join(build, "CMakeCache.txt"), "CMAKE_CXX_COMPILER:FILEPATH")
    if not path:
        return None
    try:
        out = subprocess.run([path, "--version"], capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return out.stdout.splitlines()[0].strip() if out.stdout else None


def machine(context, build):
    """The machine the figures come from, in words: processor, cores and
    clock, operating system, compiler. Read where the report is written, which
    run.sh does on the machine it has just measured."""
    cpu = first_line_with("/proc/cpuinfo", "model name") or platform.processor() or "processor"
    system = first_line_with("/etc/os-release", "PRETTY_NAME") or platform.platform()
    parts = [f"{cpu} ({platform.machine()}), {context['num_cpus']} cores at "
             f"{context['mhz_per_cpu']} MHz", system]
    cxx = compiler(build)
    if cxx:
        parts.append(cxx)
    return ", ".join(parts)


def draw_chart(meds, path):
    """Bars of log2(ratio), so that faster (down) and slower (up) read alike
    from the line at 1; the axis is labelled in ratios."""
    cases = [c for c in ordered(meds.keys(), CASE_ORDER) if c != CPU_CASE]
    queues = [q for q in ordered({q for c in cases for q in meds[c]}, QUEUE_ORDER)
              if q != BASELINE]
    logs = [math.log2(r) for c in cases for q in queues
            for r in [ratio(meds, c, q)] if r]
    low = math.floor(min(logs + [0]) - 0.25)
    high = math.ceil(max(logs + [0]) + 0.25)
    tics = ", ".join(f'"{2.0 ** e:g}" {e}' if e >= 0 else f'"1/{2 ** -e}" {e}'
                     for e in range(low, high + 1))
    with tempfile.TemporaryDirectory() as tmp:
        table = os.path.join(tmp, "ratios.dat")
        with open(table, "w") as f:
            f.write("case " + " ".join(queues) + "\n")
            for case in cases:
                cells = [ratio(meds, case, q) for q in queues]
                f.write(case + " " + " ".join("-" if not r else f"{math.log2(r):.4f}"
                                              for r in cells) + "\n")
        columns = ", ".join(
            f"'{table}' using {i + 2}:xtic(1) title columnheader({i + 2})"
            for i in range(len(queues)))
        script = f"""
set terminal svg size 900,480 dynamic font 'sans,12' background '#ffffff'
set output '{path}'
set termoption noenhanced
set title 'Time per value as a multiple of the hand-written queue (below 1: faster)'
set datafile missing '-'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [{low}:{high}]
set ytics ({tics})
set grid ytics
set key top left
set xzeroaxis linetype -1 linewidth 2
plot {columns}
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--before")
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--machine", help="the machine measured, in words; found out when not given")
    parser.add_argument("--chart", required=True)
    parser.add_argument("--analysis", default=os.path.join(os.path.dirname(__file__),
                                                           "analysis.md"))
    args = parser.parse_args()

    data = load(os.path.join(args.results, "all.json"))
    context = data["context"]
    runs = samples(data)
    meds = medians(data)
    before = medians(load(os.path.join(args.before, "all.json"))) if args.before else None

    lines = []
    add = lines.append
    add("# BQueue beside the queues people use instead")
    add("")
    add("Written by `benchmarks/run.sh` from Google Benchmark's JSON; run it again to")
    add("reproduce on another machine (it builds in `build/benchmarks`).")
    add("")
    described = args.machine or machine(context, os.path.dirname(os.path.abspath(args.results)))
    add(f"- Machine: {described}; host `{context['host_name']}`, run on "
        f"{context['date']}, load average at the start "
        f"{', '.join(f'{x:.1f}' for x in context['load_avg'])}. Every ratio comes from "
        "repetitions of all benchmarks interleaved in random order in one process, so "
        "that load from elsewhere on the machine falls on every queue alike.")
    reps = max(len(v) for c in runs for k, v in runs[c].items() if c != CPU_CASE)
    add(f"- Each case: {reps} repetitions (the blocked consumer: "
        f"{max(len(v) for v in runs.get(CPU_CASE, {'': [0]}).values())}); "
        "median, ratio of medians to `handwritten` (below 1: faster), and spread "
        "(interquartile range as a share of the median).")
    add("- Time is wall-clock time per value passed (per round trip for pingpong); "
        "`blocked_consumer` is the processor time the blocked thread itself uses, in "
        "microseconds per second blocked.")
    add("")
    add("![Ratios to the hand-written queue](benchmarks/ratios.svg)")
    add("")
    add("| case | queue | median | ratio to handwritten | spread |")
    add("|---|---|---:|---:|---:|")
    for case in ordered(runs.keys(), CASE_ORDER):
        unit = "µs CPU/s" if case == CPU_CASE else "ns"
        for queue in ordered(runs[case].keys(), QUEUE_ORDER):
            median, spread = summary(runs[case][queue])
            shown = f"{median:.1f} {unit}" if case == CPU_CASE else f"{median:,.0f} {unit}"
            name = f"**{queue}**" if queue == "BQueue" else queue
            add(f"| {case} | {name} | {shown} | {fmt_ratio(ratio(meds, case, queue))} | "
                f"±{spread * 100:.0f}% |")
    add("")
    add("Cases: " + "; ".join(f"`{c}`, {CASE_TEXT[c]}" for c in CASE_ORDER if c in runs) + ".")
    add("")

    scaling = scaling_files(args.results)
    if scaling:
        before_scaling = scaling_files(args.before) if args.before else {}
        add("## Scaling: mpmc_4x4 pinned to 1, 2, 4 and all cores")
        add("")
        add("`taskset -c 0-(N-1)`, one process per core count, BQueue and handwritten "
            "interleaved.")
        add("")
        header = "| cores | BQueue | handwritten | ratio |"
        rule = "|---:|---:|---:|---:|"
        if before_scaling:
            header += " ratio before |"
            rule += "---:|"
        add(header)
        add(rule)
        for cores, path in scaling.items():
            m = medians(load(path)).get("mpmc_4x4", {})
            row = (f"| {cores} | {m.get('BQueue', 0):,.0f} ns | {m.get(BASELINE, 0):,.0f} ns | "
                   f"{fmt_ratio(ratio({'mpmc_4x4': m}, 'mpmc_4x4', 'BQueue'))} |")
            if before_scaling:
                b = medians(load(before_scaling[cores])) if cores in before_scaling else {}
                row += f" {fmt_ratio(ratio(b, 'mpmc_4x4', 'BQueue'))} |"
            add(row)
        add("")

    if before:
        add("## Before and after")
        add("")
        add("BQueue's ratio to handwritten, measured the same way on the code before this "
            "change (`docs/benchmarks/before/`) and now; and for the blocked consumer its "
            "CPU time.")
        add("")
        add("| case | before | after |")
        add("|---|---:|---:|")
        for case in ordered(meds.keys(), CASE_ORDER):
            if case == CPU_CASE:
                b = before.get(case, {}).get("BQueue")
                a = meds[case].get("BQueue")
                add(f"| {case} (µs CPU/s) | {'–' if b is None else f'{b:.1f}'} | "
                    f"{'–' if a is None else f'{a:.1f}'} |")
            else:
                add(f"| {case} | {fmt_ratio(ratio(before, case, 'BQueue'))} | "
                    f"{fmt_ratio(ratio(meds, case, 'BQueue'))} |")
        add("")

    add("## Targets")
    add("")

    def verdict(ok):
        return "met" if ok else "**missed**"

    for case in ["spsc_16", "spsc_100", "pingpong", "mpmc_4x4"]:
        r = ratio(meds, case, "BQueue")
        if r is None:
            continue
        need_faster = case.startswith("spsc")
        ok = r < 1 if need_faster else r <= 1
        goal = "faster than" if need_faster else "no slower than"
        spread = max(summary(runs[case]["BQueue"])[1], summary(runs[case][BASELINE])[1])
        add(f"- {case}: BQueue {goal} handwritten: ratio {r:.3f}, {verdict(ok)} "
            f"(spread of the two up to ±{spread * 100:.0f}%).")
    behind = []
    for case in ordered(meds.keys(), CASE_ORDER):
        b, q = meds[case].get("boost"), meds[case].get("BQueue")
        if b is not None and q is not None and q >= b:
            behind.append(f"{case} ({q / b:.2f}× boost)")
    if any("boost" in meds[c] for c in meds):
        add("- Ahead of boost on every case: " +
            (verdict(True) + "." if not behind else verdict(False) + ": " + ", ".join(behind)
             + "."))
    cpu = meds.get(CPU_CASE, {}).get("BQueue")
    if cpu is not None:
        add(f"- blocked_consumer under 1 ms of CPU per second blocked: {cpu:.1f} µs, "
            f"{verdict(cpu < 1000)}.")
    if scaling:
        worse = []
        for cores, path in scaling.items():
            r = ratio(medians(load(path)), "mpmc_4x4", "BQueue")
            if r is not None and r > 1:
                worse.append(f"{cores} cores ({r:.2f})")
        add("- mpmc_4x4 no worse than handwritten at 1, 2, 4 and all cores: " +
            (verdict(True) + "." if not worse else verdict(False) + ": " + ", ".join(worse)
             + "."))
    add("")

    if os.path.exists(args.analysis):
        with open(args.analysis) as f:
            add(f.read().rstrip())
        add("")

    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    with open(args.markdown, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.makedirs(os.path.dirname(os.path.abspath(args.chart)), exist_ok=True)
    draw_chart(meds, args.chart)


if __name__ == "__main__":
    main()
