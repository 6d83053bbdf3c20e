#!/usr/bin/env python3
"""Turns the comparison benchmark's results into docs/benchmarks.md and a chart.

Reads all.json (a run on every core) and pinned.json (a run pinned to two
cores) from --results: Google Benchmark's JSON as queue_comparison_benchmark
writes it, or the compact form this script archives (--archive). For each
configuration, case and queue it pairs every run with the textbook queue's run
of the same round and takes the ratio, for wall time and for processor time;
the page shows the median of those ratios with the interquartile range and
the worst round beside it, and the median time per value with its
interquartile range and worst round. In the cases where the spin-only ring
takes part, it also gives each queue's wall time as a ratio to the ring's, the
limit, round by round. With
--before (a folder of the same two files from an earlier run) it adds
BQueue's figures then and now. The text that explains the numbers comes from
benchmarks/analysis.md.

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
QUEUE_ORDER = ["BQueue", "textbook", "moodycamel", "tbb", "boost", LIMIT]
QUEUE_TEXT = {
    "BQueue": "`mpd::BQueue`",
    "textbook": "std::mutex + std::condition_variable + std::deque",
    "moodycamel": "moodycamel::BlockingConcurrentQueue",
    "tbb": "tbb::concurrent_bounded_queue",
    "boost": "boost::concurrent::sync_queue / sync_bounded_queue",
    LIMIT: "a ring of 4096 slots for one producer and one consumer whose threads only spin "
           "(no lock, no sleep)",
}
# The queues that cannot block a producer on a full queue.
UNBOUNDED_ONLY = {"moodycamel"}
CPU_CASE = "blocked_consumer"
NO_GATE = ("; the consumer started with a plain `std::thread` just before the calling thread "
           "puts, with no start gate, and the queue built, the thread started and joined and "
           "the queue destroyed inside the measured time, as a program does it")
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
    ("pingpong", "a round trip over two unbounded queues, {values} of them one after "
                 "another; figures per round trip"),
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
    return f"all {cpus} cores"


def short_label(ctx, config):
    return f"{ctx.get('cpus_available', '?')} cores" + (" pinned" if config == "pinned" else "")


# --- Chart ----------------------------------------------------------------------

def draw_chart(stats, contexts, path):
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
                f"'{table}' using {k + 2}:xtic(1) title columnheader({k + 2})"
                for k in range(len(queues)))
            plots.append(f"set title '{title}'\nplot {columns}\n")
        rows = 2
        cols = len(configs)
        terminal = "pngcairo" if path.endswith(".png") else "svg dynamic"
        script = f"""
set terminal {terminal} size {640 * cols},{560 * rows} font 'sans,11' background '#ffffff'
set output '{path}'
set termoption noenhanced
set multiplot layout {rows},{cols} title 'Median ratio to the textbook queue, round by round (below 1: faster)' margins 0.06,0.90,0.12,0.93 spacing 0.09,0.17
set datafile missing '-'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [{low}:{high}]
set ytics ({tics})
set grid ytics
set key inside bottom right vertical opaque box
set xtics rotate by -35 left
set xzeroaxis linetype -1 linewidth 2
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

PEERS = ["moodycamel", "tbb", "boost"]
TARGETS = [
    # (label, kind, cases, bound)
    ("`{case}` at most {bound} and ahead of every peer", "lead",
     ["spsc", "spsc/string16", "spsc/string100"], 0.6),
    ("`{case}` at most {bound} and ahead of every peer", "lead",
     ["mpmc_4x4", "mpmc_8x8", "mpmc_4x4/string16", "mpmc_8x8/string16"], 0.4),
    ("`pingpong` at most {bound}", "lead_only_bound", ["pingpong"], 0.03),
    ("`pingpong` processor time per round trip no more than moodycamel's", "cpu_vs",
     ["pingpong"], "moodycamel"),
    ("`spsc` within {bound}× the ring's wall time", "limit", ["spsc"], 5.0),
    ("`{case}` ahead of tbb and boost", "ahead_of", ["bounded_spsc/16", "bounded_spsc/1024",
                                                     "bounded_mpmc_4x4/16",
                                                     "bounded_mpmc_4x4/1024"], ["tbb", "boost"]),
    ("`batch_take` per value ahead of moodycamel's `wait_dequeue_bulk`", "ahead_of",
     ["batch_take"], ["moodycamel"]),
    ("a blocked consumer under 1 ms of processor time per second, in every round", "cpu_bound",
     [CPU_CASE], 1000.0),
    ("no round of any case slower than the textbook queue's round beside it", "robust", None, 1.0),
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
    if kind in ("lead", "lead_only_bound"):
        r = bq.get("ratio_wall_ns")
        if r is None:
            return None
        best = best_of(cases, PEERS)
        met = r.median <= bound and (kind == "lead_only_bound" or not best or r.median < best[1])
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
    if kind == "cpu_bound":
        s = bq.get("cpu_us_per_s")
        return None if s is None else (s.worst < bound, f"worst {s.worst:.0f} µs")
    if kind == "robust":
        worst = [(e["BQueue"]["ratio_wall_ns"].worst, k) for k, e in stats.items()
                 if "BQueue" in e and "ratio_wall_ns" in e["BQueue"]]
        if not worst:
            return None
        w = max(worst)
        return w[0] <= bound, f"worst {w[0]:.2f} ({w[1]})"
    raise ValueError(kind)


def targets_section(runs):
    """The targets in each whole run: runs is a list of (label, {config:
    stats}, {config: context})."""
    columns = [(label, c, stats[c], contexts[c]) for label, stats, contexts in runs
               for c, _ in CONFIGS if c in stats]
    lines = ["## The targets, run by run", "",
             f"BQueue against each target in each of the {len(runs)} whole runs of this page's "
             "code (medians of ratios to the textbook queue unless said otherwise; the best "
             "peer in brackets). A target is met in a run only if it is met both on all cores "
             "and pinned; **bold** marks a miss.", ""]
    lines.append("| target | " + " | ".join(f"{label}, {short_label(ctx, c)}"
                                          for label, c, _, ctx in columns) +
                 " | met in every run |")
    lines.append("|---|" + "---:|" * len(columns) + "---|")
    for label, kind, cases, bound in TARGETS:
        for case in cases or [None]:
            cells, verdicts = [], []
            for _, _, stats, _ in columns:
                j = judge(stats, kind, case, bound)
                if j is None:
                    cells.append("–")
                    continue
                verdicts.append(j[0])
                cells.append(j[1] if j[0] else f"**{j[1]}**")
            every = "yes" if verdicts and all(verdicts) else \
                f"**no** ({verdicts.count(False)} of {len(verdicts)} missed)" if verdicts else "–"
            name = label.format(case=case, bound=bound)
            lines.append(f"| {name} | " + " | ".join(cells) + f" | {every} |")
    lines.append("")
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--before")
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--chart", help="draw the chart of the comparison's ratios here (gnuplot); "
                        "without it the chart is left as it is")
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

    lines = []
    add = lines.append
    add("# BQueue beside the queues people use instead")
    add("")
    add("Written by `benchmarks/run.sh` (with `benchmarks/report.py`) from the runs of "
        "`queue_comparison_benchmark`; run it again to reproduce on another machine. The "
        "figures behind this page are in `docs/benchmarks/results/`.")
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
        ". One process each, one after the other.")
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
        "the calling thread, to joining it and destroying the queue. Over the region: "
        "**wall** time (steady clock) and **CPU**, the processor time of the whole process "
        "(`CLOCK_PROCESS_CPUTIME_ID`), both per value passed (per round trip for "
        "`pingpong`). The blocked consumer's figure is the processor time of the waiting "
        "thread alone.")
    if "string_in_place" in ctx:
        add("- Values: ints, or in the cases named `…/string16` and `…/string100` "
            "`std::string`s of 16 or 100 characters, built by the producer for each value "
            "and destroyed by the consumer; the standard library of this build keeps at most "
            f"{ctx['string_in_place']} characters in place, so each of them allocates.")
    add(f"- **×{BASELINE}**: a queue's run divided by the {BASELINE} queue's run of the same "
        "case and round, then the median over the rounds; below 1 is faster (or cheaper). "
        "Beside every median, in brackets, the interquartile range (the middle half of the "
        "rounds), and in a column of its own the **worst** round: the largest ratio, or "
        "the longest time per value.")
    has_limit = any(LIMIT in stats[c].get(k, {}) for c in configs for k in stats[c])
    if has_limit:
        add(f"- **{LIMIT}**, the limit and not a peer: {QUEUE_TEXT[LIMIT]}. It takes part "
            "only in the unbounded cases with one thread at each end; its threads never leave the "
            "processor, so no queue whose threads may sleep is expected to reach it. "
            f"**×{LIMIT}**: a queue's wall time divided by the ring's of the same round, "
            "median and interquartile range.")
    add("- Queues: " + "; ".join(f"`{q}`, {QUEUE_TEXT[q]}" for q in QUEUE_ORDER
                                 if q != LIMIT and
                                 any(q in stats['all'].get(c, {}) for c in stats['all'])) +
        ". moodycamel's queue has no put that waits on a full queue, so it has no bounded "
        "figures (n/a).")
    add("")

    add(f"## BQueue at a glance (×{BASELINE})")
    add("")
    add("Medians over the rounds, the interquartile range in brackets, and the worst "
        "round beside the wall ratio" +
        (f"; in the cases with one thread at each end, also the wall time against the "
         f"spin-only ring (×{LIMIT}, the limit)" if has_limit else "") + ".")
    add("")
    header = "| case |"
    rule = "|---|"
    for c in configs:
        label = short_label(contexts[c], c)
        header += f" wall, {label} | worst | CPU, {label} |" + \
                  (f" wall ×{LIMIT}, {label} |" if has_limit else "")
        rule += "---:|---:|---:|" + ("---:|" if has_limit else "")
    add(header)
    add(rule)
    for case in ordered(stats["all"].keys(), CASE_ORDER):
        row = f"| {case} |"
        for c in configs:
            entry = stats[c].get(case, {}).get("BQueue", {})
            if case == CPU_CASE:
                cpu = entry.get("ratio_cpu_us_per_s")
                row += f" – | – | {fmt_ratio(cpu)}, worst {fmt_worst(cpu)} |"
            else:
                row += f" {fmt_ratio(entry.get('ratio_wall_ns'))} | " \
                       f"{fmt_worst(entry.get('ratio_wall_ns'))} | " \
                       f"{fmt_ratio(entry.get('ratio_cpu_ns'))} |"
            if has_limit:
                row += f" {fmt_ratio(entry.get('limit_wall_ns'))} |"
        add(row)
    add("")
    add(f"![Median ratios to the {BASELINE} queue](benchmarks/ratios.svg)")
    add("")

    if earlier:
        runs = [(f"run {k}", {c: analyse(d) for c, d in run.items()},
                 {c: d["context"] for c, d in run.items()}) for k, run in enumerate(earlier, 1)]
        runs.append((f"run {len(earlier) + 1}", stats, contexts))
        lines.extend(targets_section(runs))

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
            present = {q for c in configs for k in stats[c] for q in stats[c][k]}
            queues = ordered(set(queues) | (UNBOUNDED_ONLY & present), QUEUE_ORDER)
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

    # The analysis, less its history, which stays in analysis.md.
    if os.path.exists(args.analysis):
        with open(args.analysis) as f:
            text = re.sub(r"^## History of the results\n.*?(?=^## |\Z)", "", f.read(), flags=re.S | re.M)
            add(text.rstrip())
        add("")

    if "all" in async_data:
        lines.extend(async_section(async_data, args.async_analysis))

    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    with open(args.markdown, "w") as f:
        f.write("\n".join(lines) + "\n")
    if args.chart:
        os.makedirs(os.path.dirname(os.path.abspath(args.chart)), exist_ok=True)
        draw_chart(stats, contexts, args.chart)


if __name__ == "__main__":
    main()
