#!/usr/bin/env python3
"""Turns the comparison benchmark's results into docs/benchmarks.md and its charts.

Reads all.json (a run on every core) and pinned.json (a run pinned to two
cores) from --results: Google Benchmark's JSON as queue_comparison_benchmark
writes it, or the compact form this script archives (--archive). For each
configuration, case and queue it pairs every run with the textbook queue's run
of the same round and takes the ratio, for wall time and for processor time;
the page shows the median of those ratios with the interquartile range and
the worst round beside it, and the median time per value with its
interquartile range and worst round. In the cases where the spin-only ring
takes part, it also gives each queue's wall time as a ratio to the ring's, the
limit, round by round. --runs names the folders of earlier whole runs of
the same code, and the targets are judged in each of them and in this one.
With --charts it draws, with gnuplot, the time per value against threads per
side, the median ratios, and BQueue's worst round beside its median run by
run; the page leads with them. With --before (a folder of the same two files
from an earlier run) it adds BQueue's figures then and now. The text that
explains the numbers comes from benchmarks/analysis.md.

From --async-results (async-all.json and async-pinned.json, as
async_benchmark writes them, or archived) it adds a section of its own on
BQueue's coroutine and asio forms, with ratios to the asio::post way, the
idle processor time, and the text of benchmarks/async-analysis.md.
"""
import argparse
import glob
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import tempfile

BASELINE = "textbook"
# The spin-only ring: the limit of the one-to-one cases, not a peer.
LIMIT = "ring"
QUEUE_ORDER = ["BQueue", "textbook", "moodycamel", "readerwriterqueue", "tbb", "boost", LIMIT]
QUEUE_TEXT = {
    "BQueue": "`mpd::BQueue`",
    "textbook": "std::mutex + std::condition_variable + std::deque",
    "moodycamel": "moodycamel::BlockingConcurrentQueue",
    "readerwriterqueue": "moodycamel::BlockingReaderWriterQueue, for one producer and one consumer "
                         "only (in the cases of one thread at each end)",
    "tbb": "tbb::concurrent_bounded_queue",
    "boost": "boost::concurrent::sync_queue / sync_bounded_queue",
    LIMIT: "a ring of 4096 slots for one producer and one consumer whose threads only spin "
           "(no lock, no sleep)",
}
# Each queue's colour in every chart.
QUEUE_COLOUR = {"BQueue": "#d62728", "textbook": "#222222", "moodycamel": "#1f77b4",
                "readerwriterqueue": "#17becf", "tbb": "#2ca02c", "boost": "#ff7f0e",
                LIMIT: "#9467bd"}
# The queues that cannot block a producer on a full queue, and of them those
# that serve one producer and one consumer only.
UNBOUNDED_ONLY = {"moodycamel", "readerwriterqueue"}
ONE_TO_ONE_ONLY = {"readerwriterqueue"}
CPU_CASE = "blocked_consumer"
NO_GATE = ("; the consumer started with a plain `std::thread` just before the calling thread "
           "puts, with no start gate, and the queue built, the thread started and joined and "
           "the queue destroyed inside the measured time, as a program does it")
# The program most users write first, with ints and with strings: the cases
# of the one-to-one targets.
ONE_INTS = "spsc/no_gate/copy_drop"
ONE_STRINGS = "spsc/no_gate/copy_drop/string16"
COPY_DROP = (", each a copy of one const {what}, which the calling thread copies in; the consumer "
             "takes each value and drops it unread" + NO_GATE + ": the program most users write "
             "first")
STRINGS = ("`std::string`s of {length} characters, which the producer builds for each value "
           "and the consumer destroys (each allocates)")
CASES = [
    ("spsc", "one producer, one consumer, {values} ints through an unbounded queue"),
    ("spsc/string16", "one producer, one consumer, {values} " + STRINGS.format(length=16) +
     ", through an unbounded queue"),
    ("spsc/string100", "one producer, one consumer, {values} " + STRINGS.format(length=100) +
     ", through an unbounded queue"),
    ("spsc/no_gate", "one producer, one consumer, {values} ints through an unbounded queue" +
     NO_GATE),
    ("spsc/no_gate/string16", "one producer, one consumer, {values} " +
     STRINGS.format(length=16) + ", through an unbounded queue" + NO_GATE),
    (ONE_INTS, "one producer, one consumer, {values} ints through an unbounded queue" +
     COPY_DROP.format(what="int")),
    (ONE_STRINGS, "one producer, one consumer, {values} `std::string`s of 16 characters "
     "through an unbounded queue" + COPY_DROP.format(what="string (each copy allocates, and "
                                                       "each drop frees)")),
    ("pingpong", "a round trip over two unbounded queues, {values} of them one after "
                 "another; figures per round trip"),
    ("mpmc_2x2", "2 producers, 2 consumers, {values} ints through an unbounded queue"),
    ("mpmc_2x2/string16", "2 producers, 2 consumers, {values} " + STRINGS.format(length=16) +
     ", through an unbounded queue"),
    ("mpmc_4x4", "4 producers, 4 consumers, {values} ints through an unbounded queue"),
    ("mpmc_4x4/string16", "4 producers, 4 consumers, {values} " + STRINGS.format(length=16) +
     ", through an unbounded queue"),
    ("mpmc_8x8", "8 producers, 8 consumers, {values} ints through an unbounded queue"),
    ("mpmc_8x8/string16", "8 producers, 8 consumers, {values} " + STRINGS.format(length=16) +
     ", through an unbounded queue"),
    ("bounded_spsc/16", "one producer, one consumer, {values} ints, capacity 16"),
    ("bounded_spsc/1024", "one producer, one consumer, {values} ints, capacity 1024"),
    ("bounded_mpmc_4x4/16", "4 producers, 4 consumers, {values} ints, capacity 16"),
    ("bounded_mpmc_4x4/1024", "4 producers, 4 consumers, {values} ints, capacity 1024"),
    ("batch_take", "one producer, one consumer that takes up to 64 at a time, {values} ints"),
    (CPU_CASE, "a consumer waits about a second on an empty queue until a value comes: "
               "the processor time of its own thread, in µs per second of waiting"),
]
CASE_ORDER = [name for name, _ in CASES]
CASE_TEXT = dict(CASES)
# Threads a side, and the cases of ints and of strings with that many.
SCALING = [(1, "spsc", "spsc/string16"), (2, "mpmc_2x2", "mpmc_2x2/string16"),
           (4, "mpmc_4x4", "mpmc_4x4/string16"), (8, "mpmc_8x8", "mpmc_8x8/string16")]
CHARTS = {"ratios": "ratios.svg", "scaling": "scaling.svg", "worst": "worst.svg"}
CONFIGS = [("all", "all.json"), ("pinned", "pinned.json")]
CONTEXT_KEYS = ["date", "num_cpus", "mhz_per_cpu", "load_avg", "cpus_available", "cpu_list",
                "cpu_model", "kernel", "os", "compiler", "commit", "code", "rounds",
                "blocked_rounds", "string_in_place", "idle_rounds", "idle_us", "shrink",
                "channel_room"]

# async_benchmark: its ways, its baseline, its cases.
ASYNC_CONFIGS = [("all", "async-all.json"), ("pinned", "async-pinned.json")]
ASYNC_BASELINE = "post"
ASYNC_IDLE = "idle"
ASYNC_FLOOR = "nothing"
ASYNC_WAY_ORDER = ["BQueue", "dequeueAsync", "post", "channel", "channel_1M", "thread", ASYNC_FLOOR]
ASYNC_WAY_TEXT = {
    "BQueue": "the coroutine (an `asio::awaitable`) takes with `co_await mpd::asio::async_dequeue(queue, "
              "asio::use_awaitable)`; the threads `enqueue()`, and in `roundtrip` wait for the reply "
              "in `dequeue()` on a second BQueue, on which the coroutine `enqueue()`s",
    "dequeueAsync": "the same with `co_await queue.dequeueAsync(mpd::asio::resumeOn(executor), ec)` "
                    "(`mpd/queue/Async.h`), in a minimal coroutine type of the benchmark's, since "
                    "`asio::awaitable` accepts only asio's operations; a work guard keeps the "
                    "io_context's `run()` going while it waits",
    "post": "the baseline, as a program does it without either: each value `asio::post()`ed to "
            "the io_context, to a handler that hands it to the coroutine (resuming it when it waits, "
            "else keeping it in a `std::deque` that only the io_context's thread touches); the reply "
            "through a `std::mutex` + `std::condition_variable` + `std::deque` that the thread "
            "waits on",
    "channel": "`asio::experimental::concurrent_channel<void(std::error_code, int)>` with room for "
               "{room} values: the threads `try_send()`, yielding (`std::this_thread::yield()`) and "
               "trying again while it is full; the coroutine `co_await`s "
               "`async_receive(asio::use_awaitable)`; the reply as for `post` (a plain thread can wait "
               "on a channel only by running an io_context of its own), so that `channel` and `post` "
               "differ in the way there only",
    "channel_1M": "(`stream_4` only) the same channel with room for 1,048,576 values, more than a "
                  "whole stream, so that no sender ever finds it full: unbounded, as BQueue and "
                  "`post` are",
    "thread": "(`idle` only) a `std::thread` blocked in `dequeue()` on an empty BQueue",
    ASYNC_FLOOR: "(`idle` only) no waiter at all, only the measuring thread's own sleep and the "
                 "clocks: the floor of the measurement",
}
ASYNC_CASES = [
    ("roundtrip", "a `std::thread` sends a number to the coroutine, which answers with the number "
                  "plus one, and sends the next only once it has the answer: {values} round trips; "
                  "figures per round trip"),
    ("stream_4", "four `std::thread`s send {each} ints each to one coroutine, which sums them; "
                 "figures per value"),
    (ASYNC_IDLE, "a coroutine (or thread) waits about a second for a value that comes only then: "
                 "the processor time of the whole process meanwhile, in µs per second of waiting"),
]


# --- Reading -----------------------------------------------------------------

def split_name(name):
    """'bounded_spsc/16/tbb/iterations:1/process_time/manual_time' ->
    ('bounded_spsc/16', 'tbb')."""
    parts = [p for p in name.split("/")
             if ":" not in p and p not in ("process_time", "manual_time", "real_time")]
    return "/".join(parts[:-1]), parts[-1]


def load(path):
    """The compact form: {"context": {...}, "runs": [{case, queue, round, ...}]}."""
    with open(path) as f:
        data = json.load(f)
    if "runs" in data:
        return data
    runs = []
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        case, queue = split_name(b["run_name"])
        run = {"case": case, "queue": queue, "round": int(b["round"])}
        for key in ("wall_ns", "cpu_ns", "cpu_us_per_s", "values", "others", "full_per_value"):
            if key in b:
                run[key] = b[key]
        runs.append(run)
    context = {k: data["context"][k] for k in CONTEXT_KEYS if k in data["context"]}
    return {"context": context, "runs": runs}


def archive(data, path):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        f.write('{"context": ' + json.dumps(data["context"], sort_keys=True) + ',\n"runs": [\n')
        f.write(",\n".join(json.dumps(r, sort_keys=True) for r in data["runs"]))
        f.write("\n]}\n")


def load_folder(folder, configs=CONFIGS):
    found = {}
    for config, file in configs:
        path = os.path.join(folder, file)
        if os.path.exists(path):
            found[config] = load(path)
    return found


# --- Statistics ----------------------------------------------------------------

class Stat:
    """Median, quartiles and the largest (for a time or a ratio: the worst) of
    a list of numbers."""

    def __init__(self, values):
        self.n = len(values)
        self.median = statistics.median(values)
        self.worst = max(values)
        if len(values) >= 2:
            q = statistics.quantiles(values, n=4, method="inclusive")
            self.low, self.high = q[0], q[2]
        else:
            self.low = self.high = values[0]

    def spread(self):
        return (self.high - self.low) / self.median if self.median else 0.0


def measures(case, cpu_cases=(CPU_CASE,)):
    return ["cpu_us_per_s"] if case in cpu_cases else ["wall_ns", "cpu_ns"]


def analyse(data, baseline=BASELINE, cpu_cases=(CPU_CASE,)):
    """{case: {queue: {measure: Stat, "ratio_" + measure: Stat,
    "limit_" + measure: Stat, "values": n}}}. Ratios are taken round by round
    against the baseline's run, the textbook queue's unless told otherwise
    ("ratio_"), and, where it took part, the ring's ("limit_")."""
    by = {}
    for r in data["runs"]:
        by.setdefault(r["case"], {}).setdefault(r["queue"], {})[r["round"]] = r
    out = {}
    for case, queues in by.items():
        out[case] = {}
        for queue, rounds in queues.items():
            entry = {"values": next(iter(rounds.values())).get("values")}
            full = [r["full_per_value"] for r in rounds.values() if "full_per_value" in r]
            if full:
                entry["full_per_value"] = Stat(full + [0.0] * (len(rounds) - len(full)))
            for m in measures(case, cpu_cases):
                entry[m] = Stat([r[m] for r in rounds.values()])
                for prefix, other in (("ratio_", baseline), ("limit_", LIMIT)):
                    base = queues.get(other, {})
                    pairs = [r[m] / base[k][m] for k, r in rounds.items()
                             if k in base and base[k][m] > 0]
                    if pairs:
                        entry[prefix + m] = Stat(pairs)
            out[case][queue] = entry
    return out


def others_load(data):
    """The share of the processors' time that other processes took during the
    runs (median and quartiles over every run), or None."""
    values = [r["others"] for r in data["runs"] if "others" in r]
    return Stat(values) if values else None


def fmt_load(stat):
    if stat is None:
        return "not measured"
    # The kernel counts in clock ticks, so a quiet machine can come out a
    # point or two below nothing.
    def pct(x):
        return f"{max(x, 0) * 100:.0f}"
    return f"{pct(stat.median)}% ({pct(stat.low)}–{pct(stat.high)}%)"


def ordered(keys, order):
    return [k for k in order if k in keys] + sorted(k for k in keys if k not in order)


# --- Formatting ----------------------------------------------------------------

def fmt_ratio(stat):
    if stat is None:
        return "–"
    return f"{stat.median:.2f} ({stat.low:.2f}–{stat.high:.2f})"


def fmt_worst(stat):
    return "–" if stat is None else f"{stat.worst:.2f}"


def time_unit(stats):
    """ns, or µs where the times run into tens of thousands of nanoseconds."""
    return ("µs", 1e-3) if max(s.median for s in stats) >= 10000 else ("ns", 1.0)


def fmt_time(stat, unit):
    name, scale = unit
    digits = 1 if name == "µs" or stat.median * scale < 100 else 0
    f = f"{{:,.{digits}f}}"
    return (f"{f.format(stat.median * scale)} {name} "
            f"({f.format(stat.low * scale)}–{f.format(stat.high * scale)})")


def fmt_time_worst(stat, unit):
    name, scale = unit
    digits = 1 if name == "µs" or stat.worst * scale < 100 else 0
    return f"{stat.worst * scale:,.{digits}f} {name}"


def config_label(ctx, config):
    cpus = ctx.get("cpus_available", "?")
    if config == "pinned":
        return f"pinned to {cpus} cores ({ctx.get('cpu_list', '?')}, with `taskset`)"
    if str(cpus) != str(ctx.get("num_cpus", cpus)):
        # A run confined to some of the cores (MPD_BENCH_CPUS).
        return (f"{cpus} of the machine's {ctx.get('num_cpus')} cores "
                f"({ctx.get('cpu_list', '?')}, with `taskset`)")
    return f"all {cpus} cores"


def anchor(title):
    """The anchor that GitHub gives a heading."""
    return re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")


def short_label(ctx, config):
    return f"{ctx.get('cpus_available', '?')} cores" + (" pinned" if config == "pinned" else "")


# --- Charts ---------------------------------------------------------------------

def gnuplot_head(path, width, height):
    """The terminal, output and common settings of a chart: SVG, or PNG where
    the path says so (to look at a chart without a browser)."""
    kind = "pngcairo" if path.endswith(".png") else "svg dynamic"
    return (f"set terminal {kind} size {width},{height} font 'sans,11' background '#ffffff'\n"
            f"set output '{path}'\nset termoption noenhanced\n")


def log2_tics(low, high):
    """Tics at the powers of two from 2**low to 2**high, read as ratios."""
    return ", ".join(f'"{2.0 ** e:g}" {2.0 ** e}' if e >= 0 else f'"1/{2 ** -e}" {2.0 ** e}'
                     for e in range(low, high + 1))


def series_tics(low, high):
    """Tics of 1, 2, 5, 10, 20, ... between low and high."""
    tics = []
    decade = 10 ** math.floor(math.log10(low))
    while decade <= high * 10:
        tics += [m * decade for m in (1, 2, 5) if low <= m * decade <= high]
        decade *= 10
    return ", ".join(f'"{t:g}" {t}' for t in tics)


def colour(queue):
    return QUEUE_COLOUR.get(queue, "#777777")


def draw_ratios(stats, contexts, path):
    """Four panels, wall and processor time on every core and pinned: bars of
    log2 of BQueue's and each peer's median ratio to the textbook queue, so
    that faster (down) and slower (up) read alike from the line at 1."""
    configs = [c for c, _ in CONFIGS if c in stats]
    panels = [(m, c) for m in ("wall_ns", "cpu_ns") for c in configs]
    queues = ordered({q for c in configs for case in stats[c] for q in stats[c][case]},
                     QUEUE_ORDER)
    queues = [q for q in queues if q not in (BASELINE, LIMIT)]

    def cases_for(measure, config):
        keys = ordered(stats[config].keys(), CASE_ORDER)
        return [k for k in keys if k != CPU_CASE or measure == "cpu_ns"]

    def ratio(config, case, queue, measure):
        entry = stats[config].get(case, {}).get(queue)
        if not entry:
            return None
        key = "ratio_" + ("cpu_us_per_s" if case == CPU_CASE else measure)
        s = entry.get(key)
        return s.median if s and s.median > 0 else None

    logs = [math.log2(r) for m, c in panels for case in cases_for(m, c) for q in queues
            for r in [ratio(c, case, q, m)] if r]
    low = math.floor(min(logs + [0]) - 0.25)
    high = math.ceil(max(logs + [0]) + 0.25)
    tics = ", ".join(f'"{2.0 ** e:g}" {e}' if e >= 0 else f'"1/{2 ** -e}" {e}'
                     for e in range(low, high + 1))
    width = max(640, 40 * max(len(cases_for("cpu_ns", c)) for c in configs))
    with tempfile.TemporaryDirectory() as tmp:
        plots = []
        for i, (measure, config) in enumerate(panels):
            table = os.path.join(tmp, f"panel{i}.dat")
            with open(table, "w") as f:
                f.write("case " + " ".join(queues) + "\n")
                for case in cases_for(measure, config):
                    cells = [ratio(config, case, q, measure) for q in queues]
                    f.write(case + " " + " ".join("-" if not r else f"{math.log2(r):.4f}"
                                                  for r in cells) + "\n")
            what = "wall time" if measure == "wall_ns" else "processor time"
            title = f"{what}, {short_label(contexts[config], config)}"
            columns = ", ".join(
                f"'{table}' using {k + 2}:xtic(1) title columnheader({k + 2}) "
                f"lc rgb '{colour(q)}'" for k, q in enumerate(queues))
            # One key for all panels, under the chart's title.
            key = "set key" if i == 0 else "unset key"
            plots.append(f"set title '{title}'\n{key}\nplot {columns}\n")
        rows = 2
        cols = len(configs)
        script = gnuplot_head(path, width * cols, 560 * rows) + f"""
set multiplot layout {rows},{cols} title 'Median ratio to the textbook queue, round by round (below 1: faster)' margins 0.05,0.92,0.14,0.9 spacing 0.08,0.2
set datafile missing '-'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [{low}:{high}]
set ytics ({tics})
set grid ytics
set key at screen 0.5, screen 0.945 center horizontal maxcols {len(queues)} maxrows 1 width 1
set xtics rotate by -35 left
set xzeroaxis linetype -1 linewidth 2
{''.join(plots)}
unset multiplot
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def draw_scaling(stats, contexts, path):
    """The median wall time per value with 1, 2, 4 and 8 threads a side, a
    line for each queue; ints and strings, on every core and pinned. A queue
    that serves one thread a side only is a point at 1."""
    configs = [c for c, _ in CONFIGS if c in stats]
    kinds = [("ints", 1), ("strings of 16 characters", 2)]
    panels = [(kind, column, c) for kind, column in kinds for c in configs]
    cases = [case for row in SCALING for case in row[1:]]
    queues = ordered({q for c in configs for case in cases for q in stats[c].get(case, {})},
                     QUEUE_ORDER)
    with tempfile.TemporaryDirectory() as tmp:
        plots, values = [], []
        for n, (kind, column, config) in enumerate(panels):
            curves = []
            for q in queues:
                points = [(row[0], stats[config][row[column]][q]["wall_ns"].median)
                          for row in SCALING
                          if q in stats[config].get(row[column], {})]
                if not points:
                    continue
                values += [v for _, v in points]
                table = os.path.join(tmp, f"panel{n}-{q}.dat")
                with open(table, "w") as f:
                    f.write("".join(f"{t} {v:.3f}\n" for t, v in points))
                name = f"{q} (the limit)" if q == LIMIT else q
                width = 3 if q == "BQueue" else 1.5
                curves.append(f"'{table}' using 1:2 with linespoints lw {width} pt 7 ps 0.9 "
                              f"lc rgb '{colour(q)}' title '{name}'")
            title = f"{kind}, {short_label(contexts[config], config)}"
            # One key, beside the last panel of each row.
            key = "set key" if config == configs[-1] else "unset key"
            plots.append(f"set title '{title}'\n{key}\nplot " + ", ".join(curves) + "\n")
        if not values:
            return
        low, high = min(values) / 1.3, max(values) * 1.3
        script = gnuplot_head(path, 600 * len(configs), 440 * len(kinds)) + f"""
set multiplot layout {len(kinds)},{len(configs)} title 'Wall time per value with 1, 2, 4 and 8 producers and as many consumers (median of the rounds; lower is faster)' margins 0.07,0.84,0.1,0.9 spacing 0.1,0.14
set logscale x 2
set xrange [0.8:10]
set xtics ("1" 1, "2" 2, "4" 4, "8" 8)
set xlabel 'threads a side'
set logscale y 10
set yrange [{low}:{high}]
set ytics ({series_tics(low, high)})
set ylabel 'ns per value'
set grid xtics ytics
set key outside right top vertical Left reverse
{''.join(plots)}
unset multiplot
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


RUN_COLOURS = ["#d62728", "#1f77b4", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"]


def draw_worst(runs, path):
    """BQueue's wall ratio to the textbook queue in every case: a dot at the
    median of the rounds and a bar up to the worst round, for each whole run
    side by side; a panel for each configuration. runs is a list of (label,
    {config: stats}, {config: context})."""
    configs = [c for c, _ in CONFIGS if any(c in st for _, st, _ in runs)]

    def ratio(st, config, case):
        return st.get(config, {}).get(case, {}).get("BQueue", {}).get("ratio_wall_ns")

    cases = ordered({k for _, st, _ in runs for c in configs for k in st.get(c, {})
                     if k != CPU_CASE and ratio(st, c, k)}, CASE_ORDER)
    if not cases:
        return
    step = 0.8 / len(runs)
    with tempfile.TemporaryDirectory() as tmp:
        plots, values = [], [1.0]
        for n, config in enumerate(configs):
            curves = []
            for k, (label, st, ctxs) in enumerate(runs):
                rows = []
                for i, case in enumerate(cases):
                    r = ratio(st, config, case)
                    if r:
                        rows.append(f"{i + (k - (len(runs) - 1) / 2) * step:.3f} "
                                    f"{r.median:.5f} {r.worst:.5f}\n")
                        values += [r.median, r.worst]
                if not rows:
                    continue
                table = os.path.join(tmp, f"panel{n}-run{k}.dat")
                with open(table, "w") as f:
                    f.write("".join(rows))
                c = RUN_COLOURS[k % len(RUN_COLOURS)]
                curves.append(f"'{table}' using 1:2:2:3 with yerrorbars lw 1.5 pt 7 ps 0.8 "
                              f"lc rgb '{c}' title '{label}'")
                curves.append(f"'{table}' using 1:3 with points pt 9 ps 1.1 lc rgb '{c}' notitle")
            label = short_label(runs[-1][2].get(config, {}), config)
            plots.append(f"set title '{label}'\nplot " + ", ".join(curves) + "\n")
        low = math.floor(math.log2(min(values))) - 0
        high = math.ceil(math.log2(max(values)))
        xtics = ", ".join(f'"{case}" {i}' for i, case in enumerate(cases))
        width = max(1000, 50 * len(cases))
        script = gnuplot_head(path, width, 500 * len(configs)) + f"""
set multiplot layout {len(configs)},1 title "BQueue's wall time ×textbook, round by round: the median (dot) and the worst round (triangle) of each whole run" margins 0.05,0.89,0.2,0.92 spacing 0.1,0.24
set logscale y 2
set yrange [{2.0 ** low}:{2.0 ** high * 1.2}]
set ytics ({log2_tics(low, high)})
set xrange [-0.6:{len(cases) - 0.4}]
set xtics ({xtics}) rotate by -35 left
set grid ytics
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb '#222222'
set label 1 'textbook' at graph 0, first 1 offset 0.5,0.6 left
set key outside right top vertical Left reverse
{''.join(plots)}
unset multiplot
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


# --- The async section ---------------------------------------------------------

def async_section(data, analysis):
    """The lines of the section on async_benchmark's runs."""
    configs = [c for c, _ in ASYNC_CONFIGS if c in data]
    contexts = {c: data[c]["context"] for c in configs}
    stats = {c: analyse(data[c], ASYNC_BASELINE, (ASYNC_IDLE,)) for c in configs}
    ctx = contexts["all"]
    lines = []
    add = lines.append
    add("## Coroutines and asio: BQueue's forms beside asio's")
    add("")
    add("Written by `benchmarks/run.sh` from the runs of `async_benchmark`: between plain threads "
        "and one coroutine on an `asio::io_context` that a thread of its own runs, BQueue's "
        "asynchronous forms beside what a program writes without them. The figures are in "
        "`docs/benchmarks/results/async-*.json`.")
    add("")
    add(f"- Run on {ctx.get('date', '?')}, commit {ctx.get('commit', '?')} (measured code "
        f"{ctx.get('code', '?')}), on the machine above, " + "; ".join(
            config_label(contexts[c], c) for c in configs).replace("; ", " and ", 1) +
        ", one process each. The machine's "
        "load average at the start of each: " + "; ".join(
            f"{short_label(contexts[c], c)} "
            f"{', '.join(f'{x:.1f}' for x in contexts[c].get('load_avg', []))}" for c in configs) +
        ". Load from elsewhere, as above: " + "; ".join(
            f"{short_label(contexts[c], c)} {fmt_load(others_load(data[c]))}" for c in configs) + ".")
    add(f"- Rounds: {ctx.get('rounds', '?')} ({ctx.get('idle_rounds', '?')} of `idle`), each "
        "running every case over every way once, the ways in an order shuffled afresh for every "
        "case and round. Every run has its own io_context, queues and threads. In `roundtrip` and "
        "`stream_4` the sending threads and the io_context's thread wait at a gate, the coroutine "
        "already spawned; the measured region runs from opening it until all are joined: wall "
        "time and the processor time of the whole process (every thread's work and spinning), "
        "per round trip or value. In `idle` it is the second of waiting, begun once the waiter "
        "has had time to go to sleep.")
    add(f"- **×{ASYNC_BASELINE}**: a way's run divided by the `{ASYNC_BASELINE}` way's run of the "
        "same case and round, then the median over the rounds (below 1: faster or cheaper), "
        "the interquartile range in brackets and the worst round beside it.")
    room = ctx.get("channel_room", "?")
    try:
        room = f"{int(room):,}"
    except ValueError:
        pass
    add("- Ways:")
    for w in ASYNC_WAY_ORDER:
        text = ASYNC_WAY_TEXT[w].format(room=room)
        # "(`case` only) ..." goes beside the name.
        only = re.match(r"\((`[^`]+` only)\) (.*)", text, flags=re.S)
        name = f"`{w}` ({only.group(1)})" if only else f"`{w}`"
        text = only.group(2) if only else text
        add(f"  - {name}: {text}.")
    add("")
    case_text = dict(ASYNC_CASES)
    for case in ordered(stats["all"].keys(), [k for k, _ in ASYNC_CASES]):
        entries = {c: stats[c].get(case, {}) for c in configs}
        values = next((e.get("values") for e in entries["all"].values() if e.get("values")), 0)
        add(f"### {case}")
        add("")
        desc = case_text.get(case, "").format(values=f"{int(values):,}" if values else "?",
                                              each=f"{int(values) // 4:,}" if values else "?")
        add(desc[:1].upper() + desc[1:] + ".")
        add("")
        ways = ordered({w for e in entries.values() for w in e}, ASYNC_WAY_ORDER)
        if case == ASYNC_IDLE:
            add(f"| cores | way | µs CPU per s of waiting | worst | less `{ASYNC_FLOOR}`'s, "
                "round by round |")
            add("|---|---|---:|---:|---:|")
        else:
            per = "round trip" if case == "roundtrip" else "value"
            add(f"| cores | way | wall ×{ASYNC_BASELINE} | worst | CPU ×{ASYNC_BASELINE} | "
                f"wall per {per} | worst | CPU per {per} |")
            add("|---|---|---:|---:|---:|---:|---:|---:|")
        full_notes = []
        for c in configs:
            label = short_label(contexts[c], c)
            units = {m: time_unit([e[m] for e in entries[c].values() if m in e] or [Stat([1])])
                     for m in measures(case, (ASYNC_IDLE,))}
            # Each idle run less the floor's run of the same round.
            idle_runs = {}
            for r in data[c]["runs"]:
                if r["case"] == ASYNC_IDLE:
                    idle_runs.setdefault(r["queue"], {})[r["round"]] = r["cpu_us_per_s"]
            floor = idle_runs.get(ASYNC_FLOOR, {})
            for w in ways:
                e = entries[c].get(w)
                name = {"BQueue": "**BQueue**", "dequeueAsync": "**dequeueAsync**",
                        ASYNC_FLOOR: f"*{ASYNC_FLOOR}, the floor*"}.get(w, w)
                if not e:
                    continue
                if case == ASYNC_IDLE:
                    st = e["cpu_us_per_s"]
                    pairs = [v - floor[k] for k, v in idle_runs.get(w, {}).items() if k in floor]
                    above = "–"
                    if w != ASYNC_FLOOR and pairs:
                        d = Stat(pairs)
                        above = f"{d.median:+.1f} ({d.low:+.1f} to {d.high:+.1f})"
                    add(f"| {label} | {name} | {st.median:.1f} ({st.low:.1f}–{st.high:.1f}) | "
                        f"{st.worst:.1f} | {above} |")
                    continue
                add(f"| {label} | {name} | {fmt_ratio(e.get('ratio_wall_ns'))} | "
                    f"{fmt_worst(e.get('ratio_wall_ns'))} | {fmt_ratio(e.get('ratio_cpu_ns'))} | "
                    f"{fmt_time(e['wall_ns'], units['wall_ns'])} | "
                    f"{fmt_time_worst(e['wall_ns'], units['wall_ns'])} | "
                    f"{fmt_time(e['cpu_ns'], units['cpu_ns'])} |")
                if "full_per_value" in e and e["full_per_value"].median > 0:
                    f = e["full_per_value"]
                    full_notes.append(f"{label}, `{w}`: {f.median:.2f} ({f.low:.2f}–{f.high:.2f})")
        add("")
        if full_notes:
            add("Failed `try_send()` calls (channel full, the sender yields and tries again) per "
                "value sent, median and interquartile range: " + "; ".join(full_notes) + ".")
            add("")
    if analysis and os.path.exists(analysis):
        with open(analysis) as f:
            add(f.read().rstrip())
        add("")
    return lines


# --- Page -----------------------------------------------------------------------

# --- The targets, run by run ----------------------------------------------------

PEERS = ["moodycamel", "readerwriterqueue", "tbb", "boost"]
BOUNDED = ["bounded_spsc/16", "bounded_spsc/1024", "bounded_mpmc_4x4/16", "bounded_mpmc_4x4/1024"]
TARGETS = [
    # (label, kind, cases, bound)
    ("one-to-one strings, `{case}`, at most {bound} and ahead of every peer", "lead",
     [ONE_STRINGS], 0.9),
    ("one-to-one ints, `{case}`, at most {bound} and ahead of every peer", "lead", [ONE_INTS], 0.6),
    ("`pingpong` at most {bound}", "bound", ["pingpong"], 0.03),
    ("`pingpong` processor time per round trip no more than moodycamel's", "cpu_vs",
     ["pingpong"], "moodycamel"),
    ("`mpmc_4x4` at most {bound}", "bound", ["mpmc_4x4"], 0.4),
    ("no round of `{case}` slower than the textbook queue's round beside it", "robust",
     [ONE_STRINGS, ONE_INTS], 1.0),
    ("`{case}` ahead of every peer", "ahead_of", BOUNDED + ["batch_take"], PEERS),
]
# Shown beside the targets, not counted among them.
STRETCH = [
    ("stretch: one-to-one ints, `{case}`, within {bound}× the ring's wall time", "limit",
     [ONE_INTS], 5.0),
]


def best_of(cases, queues):
    """The queue among `queues` with the lowest median wall ratio in this
    case, and that ratio; or None."""
    ratios = {q: cases[q]["ratio_wall_ns"].median for q in queues
              if q in cases and "ratio_wall_ns" in cases[q]}
    return min(ratios.items(), key=lambda x: x[1]) if ratios else None


def judge(stats, kind, case, bound):
    """(met, text) for one target in one configuration of one run, or None
    where the figures are missing."""
    cases = stats.get(case, {}) if case else {}
    bq = cases.get("BQueue", {})
    if kind in ("lead", "bound"):
        r = bq.get("ratio_wall_ns")
        if r is None:
            return None
        best = best_of(cases, PEERS)
        met = r.median <= bound and (kind == "bound" or not best or r.median < best[1])
        text = f"{r.median:.2f}"
        if kind == "lead" and best:
            text += f" ({best[0]} {best[1]:.2f})"
        return met, text
    if kind == "cpu_vs":
        other = cases.get(bound, {}).get("cpu_ns")
        if "cpu_ns" not in bq or other is None:
            return None
        unit = time_unit([bq["cpu_ns"], other])
        return (bq["cpu_ns"].median <= other.median,
                f"{fmt_time(bq['cpu_ns'], unit).split(' (')[0]} against "
                f"{fmt_time(other, unit).split(' (')[0]}")
    if kind == "limit":
        r = bq.get("limit_wall_ns")
        return None if r is None else (r.median <= bound, f"{r.median:.1f}×")
    if kind == "ahead_of":
        r = bq.get("ratio_wall_ns")
        if r is None:
            return None
        best = best_of(cases, bound)
        return ((not best or r.median < best[1]),
                f"{r.median:.2f}" + (f" ({best[0]} {best[1]:.2f})" if best else ""))
    if kind == "robust":
        r = bq.get("ratio_wall_ns")
        return None if r is None else (r.worst <= bound, f"worst {r.worst:.2f}")
    raise ValueError(kind)


def targets_section(runs, chart=None):
    """The targets in each whole run: runs is a list of (label, {config:
    stats}, {config: context})."""
    columns = [(label, c, stats[c], contexts[c]) for label, stats, contexts in runs
               for c, _ in CONFIGS if c in stats]
    whole = f"each of the {len(runs)} whole runs" if len(runs) > 1 else "the one whole run"
    lines = ["## The targets, run by run", "",
             f"BQueue against each target in {whole} of this page's code (medians of ratios to "
             "the textbook queue unless said otherwise; the best peer in brackets, of "
             + ", ".join(PEERS) + ", where it took part). A target is met only if it is met in "
             "every run, both on all cores and pinned; **bold** marks a miss, and – a case "
             "that the run did not have." +
             (f" The chart of [each case's worst round beside its median](#{chart}) shows the "
              "same runs." if chart else ""), ""]
    lines.append("| target | " + " | ".join(f"{label}, {short_label(ctx, c)}"
                                          for label, c, _, ctx in columns) +
                 " | met in every run |")
    lines.append("|---|" + "---:|" * len(columns) + "---|")
    for label, kind, cases, bound in TARGETS + STRETCH:
        for case in cases:
            cells, verdicts = [], []
            for _, _, stats, _ in columns:
                j = judge(stats, kind, case, bound)
                if j is None:
                    cells.append("–")
                    continue
                verdicts.append(j[0])
                cells.append(j[1] if j[0] else f"**{j[1]}**")
            if not verdicts:
                every = "–"
            elif not all(verdicts):
                every = f"**no** ({verdicts.count(False)} of {len(verdicts)} missed)"
            elif len(verdicts) < len(columns):
                every = f"not measured in every run ({len(verdicts)} of {len(columns)})"
            else:
                every = "yes"
            name = label.format(case=case, bound=bound)
            lines.append(f"| {name} | " + " | ".join(cells) + f" | {every} |")
    lines.append("")
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--before")
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--charts", help="draw the comparison's charts into this folder "
                        "(gnuplot); without it they are left as they are, in the folder "
                        "'benchmarks' beside the page")
    parser.add_argument("--archive", help="write the compact results into this folder")
    parser.add_argument("--analysis", default=os.path.join(os.path.dirname(__file__),
                                                           "analysis.md"))
    parser.add_argument("--async-results", help="a folder with async_benchmark's results")
    parser.add_argument("--runs", nargs="*", default=[],
                        help="folders of earlier whole runs of the same code (all.json and "
                             "pinned.json each), for the table of the targets run by run")
    parser.add_argument("--async-analysis", default=os.path.join(os.path.dirname(__file__),
                                                                 "async-analysis.md"))
    args = parser.parse_args()

    data = load_folder(args.results)
    if "all" not in data:
        raise SystemExit(f"no all.json in {args.results}")
    async_data = load_folder(args.async_results, ASYNC_CONFIGS) if args.async_results else {}
    if args.archive:
        for config, file in CONFIGS:
            if config in data:
                archive(data[config], os.path.join(args.archive, file))
        for config, file in ASYNC_CONFIGS:
            if config in async_data:
                archive(async_data[config], os.path.join(args.archive, file))
    contexts = {c: d["context"] for c, d in data.items()}
    stats = {c: analyse(d) for c, d in data.items()}
    earlier = [load_folder(folder) for folder in args.runs]
    if args.archive:
        # The earlier runs of the run before, which this one replaces.
        for old in glob.glob(os.path.join(args.archive, "run-*")):
            if re.fullmatch(r"run-\d+", os.path.basename(old)):
                shutil.rmtree(old)
        for k, run in enumerate(earlier, start=1):
            for config, file in CONFIGS:
                if config in run:
                    archive(run[config], os.path.join(args.archive, f"run-{k}", file))
    before = load_folder(args.before) if args.before else {}
    before_stats = {c: analyse(d) for c, d in before.items()}
    configs = [c for c, _ in CONFIGS if c in stats]
    ctx = contexts["all"]

    runs = [(f"run {k}", {c: analyse(d) for c, d in run.items()},
             {c: d["context"] for c, d in run.items()}) for k, run in enumerate(earlier, 1)]
    runs.append((f"run {len(earlier) + 1}", stats, contexts))
    chart_dir = args.charts or os.path.join(os.path.dirname(os.path.abspath(args.markdown)),
                                            "benchmarks")
    link = os.path.relpath(chart_dir, os.path.dirname(os.path.abspath(args.markdown)))
    has_limit = any(LIMIT in stats[c].get(k, {}) for c in configs for k in stats[c])
    present = [q for q in QUEUE_ORDER if q != LIMIT and
               any(q in stats["all"].get(k, {}) for k in stats["all"])]
    lone = [q for q in present if q in ONE_TO_ONE_ONLY] + ([LIMIT] if has_limit else [])

    lines = []
    add = lines.append
    add("# BQueue beside the queues people use instead")
    add("")
    add("How long `mpd::BQueue` takes to pass values from thread to thread, beside the queue a "
        "program writes from the textbook (`std::mutex`, `std::condition_variable`, "
        "`std::deque`) and the queues people pick instead: " +
        ", ".join(f"`{q}`" for q in present if q not in ("BQueue", BASELINE)) +
        f". Measured on {ctx.get('cpu_model', '?')} ({ctx.get('num_cpus', '?')} cores), "
        f"{ctx.get('date', '?')[:10]}, commit {ctx.get('commit', '?')}, " +
        " and ".join(config_label(contexts[c], c) for c in configs) +
        "; [Machine and method](#machine-and-method) says how. Written by `benchmarks/run.sh` "
        "(with `benchmarks/report.py`) from the runs of `queue_comparison_benchmark`; the "
        "figures behind this page are in `docs/benchmarks/results/`.")
    add("")
    try:
        short = int(ctx.get("rounds", 0)) < 10
    except ValueError:
        short = False
    if short:
        add(f"**A short run** ({ctx.get('rounds')} rounds): it shows what the page holds, not "
            "figures to judge the queues by; the whole run has 40 rounds.")
        add("")
    add("## The figures at a glance")
    add("")
    add("### How the time per value grows with threads per side")
    add("")
    add(f"![Wall time per value with 1, 2, 4 and 8 threads a side]({link}/{CHARTS['scaling']})")
    add("")
    add("Each queue's median wall time per value with 1, 2, 4 and 8 producers and as many "
        "consumers (" + ", ".join(f"`{row[1]}`" for row in SCALING) + ", and their "
        "`/string16` forms), on a logarithmic scale: a flat line scales, a rising one pays "
        "for every thread added. " +
        ("Pinned to two cores, more threads take turns on the same two processors. " if
         "pinned" in configs else "") +
        ("Queues that serve one thread a side only (" + ", ".join(f"`{q}`" for q in lone) +
         ") are a point at 1." if lone else ""))
    add("")
    add(f"### Each queue beside the {BASELINE} queue")
    add("")
    add(f"![Median ratios to the {BASELINE} queue]({link}/{CHARTS['ratios']})")
    add("")
    add(f"The median of each queue's runs divided by the {BASELINE} queue's run of the same case "
        "and round, wall time and processor time, on a logarithmic scale: a bar down is faster "
        "(or cheaper), a bar up slower. No bar: the queue has no such case (n/a below).")
    add("")
    worst_title = "BQueue's worst round beside its median, run by run"
    add(f"### {worst_title}")
    add("")
    add(f"![{worst_title}]({link}/{CHARTS['worst']})")
    add("")
    add(f"For every case, BQueue's wall time as a ratio to the {BASELINE} queue's in each "
        f"whole run ({len(runs)} here): the dot is the median over the rounds, the triangle "
        f"at the end of its bar the worst round. A triangle above the line at 1 is a round "
        f"slower than the {BASELINE} queue's round beside it.")
    add("")

    add(f"## Summary (×{BASELINE})")
    add("")
    add(f"BQueue's wall and processor time as ratios to the {BASELINE} queue's, round by round "
        "(median, the interquartile range in brackets, and the worst round), and the fastest "
        "peer's median wall ratio"
        + (f", of the last run ({runs[-1][0]})" if len(runs) > 1 else "") +
        ". Below 1 is faster.")
    add("")
    header = "| case |"
    rule = "|---|"
    for c in configs:
        label = short_label(contexts[c], c)
        header += f" wall, {label} | worst | CPU, {label} | best peer, {label} |"
        rule += "---:|---:|---:|---:|"
    add(header)
    add(rule)
    for case in ordered(stats["all"].keys(), CASE_ORDER):
        row = f"| {case} |"
        for c in configs:
            cases = stats[c].get(case, {})
            entry = cases.get("BQueue", {})
            if case == CPU_CASE:
                cpu = entry.get("ratio_cpu_us_per_s")
                row += f" – | – | {fmt_ratio(cpu)}, worst {fmt_worst(cpu)} | – |"
                continue
            best = best_of(cases, PEERS)
            row += (f" {fmt_ratio(entry.get('ratio_wall_ns'))} | "
                    f"{fmt_worst(entry.get('ratio_wall_ns'))} | "
                    f"{fmt_ratio(entry.get('ratio_cpu_ns'))} | " +
                    (f"{best[0]} {best[1]:.2f}" if best else "–") + " |")
        add(row)
    add("")

    lines.extend(targets_section(runs, chart=anchor(worst_title)))

    # The analysis, less its history, which stays in analysis.md.
    if os.path.exists(args.analysis):
        with open(args.analysis) as f:
            text = re.sub(r"^## History of the results\n.*?(?=^## |\Z)", "", f.read(),
                          flags=re.S | re.M)
            add(text.rstrip())
        add("")

    add("## Machine and method")
    add("")
    add(f"- Machine: {ctx.get('cpu_model', '?')}, {ctx.get('num_cpus', '?')} cores at "
        f"{ctx.get('mhz_per_cpu', '?')} MHz; {ctx.get('os', '?')}, {ctx.get('kernel', '?')}; "
        f"{ctx.get('compiler', '?')}, CMake's Release build (`-O3`).")
    add(f"- Run on {ctx.get('date', '?')}, commit {ctx.get('commit', '?')} (measured code "
        f"{ctx.get('code', '?')}); the machine's load average at the start of each "
        "configuration: " + "; ".join(
            f"{short_label(contexts[c], c)} "
            f"{', '.join(f'{x:.1f}' for x in contexts[c].get('load_avg', []))}" for c in configs)
        + ".")
    add("- Configurations: " + "; ".join(config_label(contexts[c], c) for c in configs) +
        ". One process each, one after the other" +
        (f"; {len(runs)} whole runs of both, one after the other, of which the last is given "
         "in full below" if len(runs) > 1 else "") + ".")
    add("- Load from elsewhere: the share of those cores' time that other processes (or the "
        "hypervisor) used while the runs went on, from `/proc/stat`; median and quartiles "
        "over the runs: " + "; ".join(f"{short_label(contexts[c], c)} "
                                      f"{fmt_load(others_load(data[c]))}" for c in configs) +
        ". The higher it is, the less these figures say about the queues alone.")
    disturbed = [short_label(contexts[c], c) for c in configs
                 if (others_load(data[c]) or Stat([0])).median > 0.10]
    if disturbed:
        add(f"- **A disturbed run** ({', '.join(disturbed)}): other processes took more "
            "than a tenth of the cores' time; compare its figures with care.")
    add(f"- Rounds: {ctx.get('rounds', '?')} ({ctx.get('blocked_rounds', '?')} for the blocked "
        "consumer). Each round runs every case over every queue once, the queues in an "
        "order shuffled afresh for every case and round, so that a noisy moment on the "
        "machine falls on all the queues of a round alike.")
    add("- Every run has a queue of its own. A run starts its threads, which wait at a gate; "
        "the measured region runs from opening the gate until every thread has been joined. "
        "The `no_gate` cases measure as a program runs instead: from building the queue, "
        "through starting the consumer with a plain `std::thread` and putting at once on "
        "the calling thread, to joining it and destroying the queue. Of them, the "
        "`no_gate/copy_drop` cases are the program most users write first: the calling thread "
        "copies one const value in again and again, and the consumer drops each value "
        "unread. Over the region: "
        "**wall** time (steady clock) and **CPU**, the processor time of the whole process "
        "(`CLOCK_PROCESS_CPUTIME_ID`), both per value passed (per round trip for "
        "`pingpong`). The blocked consumer's figure is the processor time of the waiting "
        "thread alone.")
    if "string_in_place" in ctx:
        add("- Values: ints, or in the cases named `…/string16` and `…/string100` "
            "`std::string`s of 16 or 100 characters, built by the producer for each value "
            "(in `copy_drop`, copied from one const string) and destroyed by the consumer; the "
            "standard library of this build keeps at most "
            f"{ctx['string_in_place']} characters in place, so each of them allocates.")
    add(f"- **×{BASELINE}**: a queue's run divided by the {BASELINE} queue's run of the same "
        "case and round, then the median over the rounds; below 1 is faster (or cheaper). "
        "Beside every median, in brackets, the interquartile range (the middle half of the "
        "rounds), and in a column of its own the **worst** round: the largest ratio, or "
        "the longest time per value.")
    if has_limit:
        add(f"- **{LIMIT}**, the limit and not a peer: {QUEUE_TEXT[LIMIT]}. It takes part "
            "only in the unbounded streaming cases with one thread at each end; its threads "
            "never leave the processor, so no queue whose threads may sleep is expected to "
            f"reach it. **×{LIMIT}**: a queue's wall time divided by the ring's of the same "
            "round, median and interquartile range.")
    add("- Queues: " + "; ".join(f"`{q}`, {QUEUE_TEXT.get(q, q)}" for q in present) +
        ". " + " and ".join(f"`{q}`" for q in present if q in UNBOUNDED_ONLY) +
        " have no put that waits on a full queue, so no bounded figures (n/a).")
    add("")

    add("## Every case")
    add("")
    for case in ordered(stats["all"].keys(), CASE_ORDER):
        entries = {c: stats[c].get(case, {}) for c in configs}
        values = next((e.get("values") for e in entries["all"].values() if e.get("values")), 0)
        text = CASE_TEXT.get(case, "")
        add(f"### {case}")
        add("")
        desc = text.format(values=f"{int(values):,}" if values else "?")
        add(desc[:1].upper() + desc[1:] + ".")
        add("")
        queues = ordered({q for e in entries.values() for q in e}, QUEUE_ORDER)
        if case.startswith("bounded"):
            taking = {q for c in configs for k in stats[c] for q in stats[c][k]} & UNBOUNDED_ONLY
            if not case.startswith("bounded_spsc"):
                taking -= ONE_TO_ONE_ONLY
            queues = ordered(set(queues) | taking, QUEUE_ORDER)
        per = "round trip" if case == "pingpong" else "value"
        limited = any(LIMIT in e for e in entries.values())
        if case == CPU_CASE:
            add(f"| cores | queue | ×{BASELINE} | worst | µs CPU per s of waiting | worst |")
            add("|---|---|---:|---:|---:|---:|")
        else:
            add(f"| cores | queue | wall ×{BASELINE} | worst | CPU ×{BASELINE} | "
                f"wall per {per} | worst | CPU per {per} |" +
                (f" wall ×{LIMIT} |" if limited else ""))
            add("|---|---|---:|---:|---:|---:|---:|---:|" + ("---:|" if limited else ""))
        for c in configs:
            label = short_label(contexts[c], c)
            units = {m: time_unit([e[m] for e in entries[c].values() if m in e] or [Stat([1])])
                     for m in measures(case)}
            for q in queues:
                name = {"BQueue": "**BQueue**", LIMIT: f"*{LIMIT}, the limit*"}.get(q, q)
                e = entries[c].get(q)
                if not e:
                    add(f"| {label} | {name} |" +
                        " n/a |" * (4 if case == CPU_CASE else 6 + limited))
                elif case == CPU_CASE:
                    s = e["cpu_us_per_s"]
                    add(f"| {label} | {name} | {fmt_ratio(e.get('ratio_cpu_us_per_s'))} | "
                        f"{fmt_worst(e.get('ratio_cpu_us_per_s'))} | "
                        f"{s.median:.1f} ({s.low:.1f}–{s.high:.1f}) | {s.worst:.1f} |")
                else:
                    add(f"| {label} | {name} | {fmt_ratio(e.get('ratio_wall_ns'))} | "
                        f"{fmt_worst(e.get('ratio_wall_ns'))} | "
                        f"{fmt_ratio(e.get('ratio_cpu_ns'))} | "
                        f"{fmt_time(e['wall_ns'], units['wall_ns'])} | "
                        f"{fmt_time_worst(e['wall_ns'], units['wall_ns'])} | "
                        f"{fmt_time(e['cpu_ns'], units['cpu_ns'])} |" +
                        (f" {fmt_ratio(e.get('limit_wall_ns'))} |" if limited else ""))
        add("")

    if before_stats:
        bctx = before["all"]["context"]
        same = (bctx.get("code") is not None and bctx.get("code") == ctx.get("code") and
                "+" not in str(ctx.get("code")))
        add("## Before and now")
        add("")
        add(f"BQueue's figures in the runs of `docs/benchmarks/before/` (commit "
            f"{bctx.get('commit', '?')}, {bctx.get('date', '?')}, {bctx.get('rounds', '?')} "
            f"rounds) and in this one (commit {ctx.get('commit', '?')}). " +
            ("Both runs are of the same code, so the differences are what two whole runs "
             "differ by on this machine." if same else ""))
        add("")
        add("| case | configuration | wall per value, before → now | change | "
            f"wall ×{BASELINE}, before → now | CPU ×{BASELINE}, before → now |")
        add("|---|---|---:|---:|---:|---:|")
        worst = {}
        for case in ordered(stats["all"].keys(), CASE_ORDER):
            for c in configs:
                now = stats[c].get(case, {}).get("BQueue")
                then = before_stats.get(c, {}).get(case, {}).get("BQueue")
                if not now or not then:
                    continue
                label = short_label(contexts[c], c)
                if case == CPU_CASE:
                    a, b = then["cpu_us_per_s"], now["cpu_us_per_s"]
                    change = b.median / a.median - 1
                    add(f"| {case} | {label} | {a.median:.1f} → {b.median:.1f} µs CPU per s | "
                        f"{change * 100:+.0f}% | – | "
                        f"{then['ratio_cpu_us_per_s'].median:.2f} → "
                        f"{now['ratio_cpu_us_per_s'].median:.2f} |")
                    continue
                a, b = then["wall_ns"], now["wall_ns"]
                change = b.median / a.median - 1
                worst.setdefault(c, []).append((abs(change), case, change))
                unit = time_unit([a, b])
                add(f"| {case} | {label} | {fmt_time(a, unit).split(' (')[0]} → "
                    f"{fmt_time(b, unit).split(' (')[0]} | {change * 100:+.0f}% | "
                    f"{then['ratio_wall_ns'].median:.2f} → {now['ratio_wall_ns'].median:.2f} | "
                    f"{then['ratio_cpu_ns'].median:.2f} → {now['ratio_cpu_ns'].median:.2f} |")
        add("")
        for c in configs:
            if c in worst:
                w = max(worst[c])
                within = sum(1 for x in worst[c] if x[0] <= 0.10)
                ratios = [abs(stats[c][k]["BQueue"]["ratio_wall_ns"].median /
                          before_stats[c][k]["BQueue"]["ratio_wall_ns"].median - 1)
                      for _, k, _ in worst[c]]
            add(f"- {config_label(contexts[c], c)}: BQueue's median wall time per value "
                f"moved by at most {w[0] * 100:.0f}% ({w[1]}), and by 10% or less in {within} "
                f"of {len(worst[c])} cases; its wall ratio to {BASELINE} by 10% or less in "
                f"{sum(1 for x in ratios if x <= 0.10)} of {len(ratios)}. Load from elsewhere: "
                f"{fmt_load(others_load(before[c])) if c in before else '–'} before, "
                f"{fmt_load(others_load(data[c]))} now.")
        add("")

    if "all" in async_data:
        lines.extend(async_section(async_data, args.async_analysis))

    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    with open(args.markdown, "w") as f:
        f.write("\n".join(lines) + "\n")
    if args.charts:
        os.makedirs(args.charts, exist_ok=True)
        draw_ratios(stats, contexts, os.path.join(args.charts, CHARTS["ratios"]))
        draw_scaling(stats, contexts, os.path.join(args.charts, CHARTS["scaling"]))
        draw_worst(runs, os.path.join(args.charts, CHARTS["worst"]))


if __name__ == "__main__":
    main()
