"""Times the host build's hot operator families and the examples' whole steps, each beside its
own copy bound, on one thread and with the pool, in one run.

For each row the bench gives ns per cell (per element of the row's component, per node for a
whole step) measured in two worker processes, one after the other:
- one thread: FDTD_HOST_THREADS=1, pinned to one CPU of this process's set, torch at one
  thread;
- the pool: every CPU of this process's set, FDTD_HOST_THREADS unset.
Beside it stands the row's bound: the bytes the call must move per cell (benchmarks/calls.py:
every tensor read once, each written one written once) over the bandwidth of a large torch
`copy_` (bytes read plus written per second) measured in rounds between the row's own repeats,
and x, the row's best repeat over that bound (measure_group, paired_x). The standard H + E
step also runs in PyTorch's own ops, and a call on a 4^3 grid is timed
beside torch's add_ on 8 elements (the cost of a small call).

The open-box rows (a vacuum box with CPML on all six faces and a point source, the step a user
writes from docs/operators.md, at 160^3 unless --size is given) also give their rate in
Mcells·steps/s beside that of their bound, and their peak RSS per node: the growth of the
worker's resident memory while the row's tensors are made and its step runs once.

The CPML gradient rows (docs/adjoint.md's CPML chain on an open box with per-node permittivity,
examples/cpml_gradient.py) time its forward step, its reverse step and both; the reverse row
also gives each reverse family's share of its time and its time over the forward step's.

    python examples/bench.py                      # every row, 128^3 (box 160^3), a short run
    python examples/bench.py --filter 'CPML E'    # rows whose name matches a regex
    python examples/bench.py --size 96 --full     # another grid (every row), more repeats
    python examples/bench.py --threads one        # one column only (one, pool)
    python examples/bench.py --list               # the row names
    python examples/bench.py --json a.json        # also a record of the run, from which
    python examples/bench.py --doc-table before.json a.json   # docs/maintaining.md's table
    python examples/bench.py --against OLD.so     # this module beside another, in one run

With --against, each worker (one thread, pool) runs for this module (FDTD_MODULE) and for the
other in turn, --rounds times (new, old, old, new, ...), and the table gives each row's ns for
both, the least of its rounds, and their ratio new / old, marking the rows outside 5%, and
the ratio of the two modules' x (each the least of its rounds). On a
machine others load, `--threads one --clock cpu` (the worker's CPU time, not wall time) keeps
a descheduled worker's waits out of its figures.

Rows' ns are medians of a few repeats; the machine may be shared, so compare ratios within one
run.
"""
import argparse
import ctypes
import gc
import json
import math
import os
import pathlib
import platform
import re
import statistics
import subprocess
import sys
import time

import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULE = pathlib.Path(
    os.environ.get("FDTD_MODULE", ROOT / "build" / "host" / "fdtd_operators.so"))
SMALL_CALL = "small call (4^3 update vs torch add_)"
# Default grids: every row's, and the open box's (the size of the figures in issue reports).
SIZE, BOX_SIZE = 128, 160
# Targets on an 8-core machine at 128^3 (docs/maintaining.md): one thread within ONE_THREAD x
# its bound; every E face code within CODES x code 0 of its family; with the pool every whole
# step at POOL or more of its copy bound, and ahead of the same step in torch ops.
ONE_THREAD, CODES, POOL = 1.5, 1.25, 0.75


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--filter", "-k", default="", help="regex over row names (default: all)")
    p.add_argument("--size", type=int, default=None,
                   help=f"nodes per axis of every row (default {SIZE}, the open box {BOX_SIZE})")
    p.add_argument("--full", action="store_true",
                   help="11 repeats of at least 50 ms each (default: 3 of 20 ms)")
    p.add_argument("--repeats", type=int, default=None, help="timed repeats per row")
    p.add_argument("--threads", choices=("both", "one", "pool"), default="both")
    p.add_argument("--cpu", type=int, default=None,
                   help="the CPU of the one-thread worker (default: the last of the set)")
    p.add_argument("--json", type=pathlib.Path, default=None, help="also write the results here")
    p.add_argument("--list", action="store_true", help="print the row names and stop")
    p.add_argument("--doc-table", type=pathlib.Path, nargs="+", metavar="JSON",
                   help="print docs/maintaining.md's compact table from the --json files of a "
                        "run before and (optionally) one after a change, and stop")
    p.add_argument("--against", type=pathlib.Path, default=None, metavar="MODULE",
                   help="also time this module (e.g. an older build), alternating with "
                        "FDTD_MODULE, and print both and their ratio per row")
    p.add_argument("--rounds", type=int, default=2,
                   help="with --against: workers per module and kind, alternating (default 2)")
    p.add_argument("--clock", choices=("wall", "cpu"), default="wall",
                   help="what a row's time is: wall time (default), or the worker's CPU time, "
                        "all its threads (with --threads one, steadier on a loaded machine)")
    p.add_argument("--worker", choices=("one", "pool"), help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.against is not None and not args.against.is_file():
        p.error(f"--against: no module at {args.against}")
    if args.rounds < 1:
        p.error("--rounds must be at least 1")
    args.repeats = args.repeats or (11 if args.full else 3)
    args.min_time = 0.05 if args.full else 0.02
    args.grid, args.box = args.size or SIZE, args.size or BOX_SIZE
    return args


def all_rows(size, pattern="", box=None):
    """(rows matching `pattern`, whether the small-call line does, every row name); the open
    box at `box` nodes a side (default `size`)."""
    from benchmarks import families, steps
    rows = families.rows() + steps.rows(size, box)
    names = [r.name for r in rows] + [SMALL_CALL]
    regex = re.compile(pattern)
    return [r for r in rows if regex.search(r.name)], bool(regex.search(SMALL_CALL)), names


# ---------------------------------------------------------------------------------------------
# Worker: times the rows in this process and prints one JSON line per result
# ---------------------------------------------------------------------------------------------

# The clock of the rows' times (--clock): wall time, or the process's CPU time.
CLOCK = time.perf_counter


def calls_per_round(fn, min_time):
    """How many calls of `fn` make a round of at least `min_time`: after an untimed call, the
    time of one."""
    fn()
    start = CLOCK()
    fn()
    return max(1, math.ceil(min_time / max(CLOCK() - start, 1e-9)))


def measure(fn, repeats, min_time, reduce=statistics.median):
    """Median (or `reduce`) seconds per call over `repeats` rounds of at least `min_time`
    each (calls_per_round)."""
    count = calls_per_round(fn, min_time)
    samples = []
    for _ in range(repeats):
        start = CLOCK()
        for _ in range(count):
            fn()
        samples.append((CLOCK() - start) / count)
    return reduce(samples)


# torch's thread count at the worker's start (its default: the CPUs of the set). Between its
# timed figures torch runs at one thread: on a busy machine its OpenMP pool can fall far behind
# with every thread (a descheduled thread holds up each parallel loop), which would make
# building a row's tensors take seconds.
TORCH_THREADS = torch.get_num_threads()


def thread_counts():
    """torch's thread counts to try: powers of two up to its default, and the default; a
    torch figure is that of its best count."""
    top = TORCH_THREADS
    return sorted({1 << k for k in range(top.bit_length()) if 1 << k < top} | {top})


def best_over_threads(fn, repeats, min_time, reduce=statistics.median):
    """(seconds per call, thread count) of `fn` at its fastest torch thread count, picked by one
    short round at each count."""
    default = torch.get_num_threads()
    times = {}
    for count in thread_counts():
        torch.set_num_threads(count)
        times[count] = measure(fn, 1, min_time, reduce)
    best = min(times, key=times.get)
    torch.set_num_threads(best)
    seconds = measure(fn, repeats, min_time, reduce)
    torch.set_num_threads(default)
    return seconds, best


class Copy:
    """torch's copy_ of 64 MiB (beyond the caches) at a torch thread count: the rate the memory
    system gives, `moved` bytes read plus written per call."""

    def __init__(self):
        self.src = torch.ones(16 << 20)
        self.dst = torch.empty_like(self.src)
        self.moved = 2 * self.src.numel() * self.src.element_size()
        self.threads = 1

    def __call__(self):
        self.dst.copy_(self.src)

    def bandwidth(self, repeats):
        """Bytes per second, the best of its rounds at its best thread count, which the paired
        rounds (`measure_paired`) then keep."""
        seconds, self.threads = best_over_threads(self, max(repeats, 5), 0.05, min)
        return self.moved / seconds

    def round(self, count):
        """Seconds per copy over `count` copies at the thread count `bandwidth` picked."""
        default = torch.get_num_threads()
        torch.set_num_threads(self.threads)
        start = CLOCK()
        for _ in range(count):
            self()
        seconds = (CLOCK() - start) / count
        torch.set_num_threads(default)
        return seconds


def measure_paired(fn, moved, copy, repeats, min_time):
    """`measure_group` of one row: (its median seconds per call, its pairs)."""
    return measure_group([(fn, moved)], copy, repeats, min_time)[0]


def measure_group(entries, copy, repeats, min_time):
    """Rows' repeats, each beside the rate the memory system gives at that moment: rounds of
    each row (fn, bytes it moves per call) in turn with rounds of `copy` between, each of at
    least `min_time` (copy, row 1, copy, row 2, copy, ..., row 1, copy, ...). Returns per row
    its median seconds per call and, per repeat, (seconds per call, the bound in seconds: its
    bytes at the rate of the faster of the copy rounds either side of it).

    On a shared machine (a VM) the rate a row gets moves by up to 2x within a run, in spells
    of a second or two, and a rate measured once at the worker's start says nothing about the
    moment a row ran. Each repeat here has copy rounds of its own moment, and the rows of a
    group take their repeats in turn, so that each row's repeats spread over the group's whole
    time rather than one spell."""
    counts = [calls_per_round(fn, min_time) for fn, _ in entries]
    copy_count = max(1, math.ceil(min_time / max(copy.round(1), 1e-9)))
    before = copy.round(copy_count)
    samples = [[] for _ in entries]
    for _ in range(repeats):
        for (fn, moved), count, got in zip(entries, counts, samples):
            start = CLOCK()
            for _ in range(count):
                fn()
            seconds = (CLOCK() - start) / count
            after = copy.round(copy_count)
            got.append((seconds, moved * min(before, after) / copy.moved))
            before = after
    return [(statistics.median(t for t, _ in got), got) for got in samples]


def paired_x(pairs):
    """A row's x: its best repeat over the bound of the best copy round beside its repeats.

    Others' work only ever adds time, to a row round and to a copy round alike, so the best
    of each is the nearest to its undisturbed cost. On the 8-CPU Xeon VM a row's rate moved up
    to 2x in spells of a second or two that the copy rounds beside it hardly felt (their rate
    moved some 10%): the median of per-repeat ratios then moves with the spells, and the best
    repeat escapes them when the repeats spread over several (measure_group)."""
    return min(row for row, _ in pairs) / min(bound for _, bound in pairs)


def small_call(ops, repeats):
    """One E update on a 4^3 grid and torch's add_ on 8 elements, interleaved short rounds,
    the best of each: on a shared machine one long round of either can be slowed by others."""
    from benchmarks.calls import Grid
    g = Grid(4)
    args = g.call(ops, "update_electric_ex_standard")
    a, b = torch.ones(8), torch.ones(8)
    rounds = [(measure(lambda: ops.update_electric_ex_standard(*args), 1, 0.05),
               measure(lambda: a.add_(b), 1, 0.05)) for _ in range(max(repeats, 8))]
    return min(r[0] for r in rounds), min(r[1] for r in rounds)


def resident_bytes(key):
    """VmRSS (resident now) or VmHWM (its peak) of this process, in bytes."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(key)


def start_peak_rss():
    """Makes the peak RSS that of what follows, and returns the resident bytes now (Linux,
    glibc). glibc's heap would hand a new tensor pages an earlier row left resident, and a
    tensor never written (torch.empty) would then count: with a fixed mmap threshold every
    large block is a fresh mapping, returned when freed. clear_refs 5 resets VmHWM."""
    gc.collect()
    libc = ctypes.CDLL(None)
    libc.mallopt(-3, 128 << 10)           # M_MMAP_THRESHOLD: fixed, glibc's initial value
    libc.malloc_trim(0)
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    return resident_bytes("VmRSS")


def emit(**record):
    print(json.dumps(record), flush=True)


# The bytes per call of the rows timed together (measure_group): about their tensors' size,
# which the worker then holds at once.
GROUP_BYTES = 1.5e9


def time_group(group, copy, args):
    """Times a group of built rows together and prints each one's record; `group` holds per
    row (row, call, cells, bytes per call, torch call, peak RSS, seconds spent building)."""
    started = time.perf_counter()
    timed = measure_group([(g[1], g[3]) for g in group], copy, args.repeats, args.min_time)
    share = (time.perf_counter() - started) / len(group)
    for (row, fn, cells, moved, torch_fn, peak, built), (seconds, pairs) in zip(group, timed):
        started = time.perf_counter()
        # pairs: ns per cell of each repeat and the bound of the same moment; x: the best
        # repeat over the best bound (paired_x); paired_copy: the best copy rate of the row's
        # own repeats (bytes per second).
        record = dict(row=row.name, ns=seconds / cells * 1e9, bytes=moved / cells,
                      x=paired_x(pairs), paired_copy=moved / min(b for _, b in pairs),
                      pairs=[[t / cells * 1e9, b / cells * 1e9] for t, b in pairs])
        if peak is not None:
            record.update(rss=peak / cells)
        if torch_fn is not None:
            seconds, count = best_over_threads(torch_fn, args.repeats, args.min_time)
            record.update(torch_ns=seconds / cells * 1e9, torch_threads=count)
        if hasattr(fn, "shares"):
            record.update(shares=fn.shares())
        emit(**record, seconds=built + share + time.perf_counter() - started)


def worker(args):
    global TORCH_THREADS, CLOCK
    if args.worker == "one":
        TORCH_THREADS = 1
    if args.clock == "cpu":
        CLOCK = time.process_time
    torch.set_num_threads(1)
    torch.ops.load_library(str(MODULE))
    ops = torch.ops.ostrel_tessane_fdtd_cuda
    rows, small, _ = all_rows(args.grid, args.filter, args.box)
    copy = Copy()
    emit(copy=copy.bandwidth(args.repeats))
    # The rows with a peak RSS first: freed blocks of earlier rows left in glibc's heap can
    # serve their tensors even past the mmap threshold, and a few of them did (up to 16 B a
    # node more at 160^3). The table keeps the rows' own order. Rows are built and timed in
    # groups of up to GROUP_BYTES (measure_group), a row larger than that on its own.
    group = []
    for row in sorted(rows, key=lambda r: not r.memory):
        started = time.perf_counter()
        resident = start_peak_rss() if row.memory else None
        # build() makes the row's tensors and runs its call once: the peak covers both.
        fn, cells, moved, torch_fn = row.build(ops, args.grid)
        peak = resident_bytes("VmHWM") - resident if row.memory else None
        if group and sum(g[3] for g in group) + moved > GROUP_BYTES:
            time_group(group, copy, args)
            group = []
        group.append((row, fn, cells, moved, torch_fn, peak, time.perf_counter() - started))
        del fn, torch_fn
    if group:
        time_group(group, copy, args)
    if small:
        update, add = small_call(ops, args.repeats)
        emit(small=[update, add])
    emit(copy=copy.bandwidth(args.repeats))


# ---------------------------------------------------------------------------------------------
# Parent: runs the workers, shows progress, prints the table
# ---------------------------------------------------------------------------------------------

def progress_bar(total):
    """A one-line tqdm bar on a terminal; nothing where the output is not one, or without
    tqdm."""
    if not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="row", dynamic_ncols=True, leave=False)


def run_worker(kind, args, cpus, bar, module=None):
    env = dict(os.environ)
    env.pop("FDTD_HOST_THREADS", None)
    if module is not None:
        env["FDTD_MODULE"] = str(module)
    if kind == "one":
        env.update(FDTD_HOST_THREADS="1", OMP_NUM_THREADS="1")
    command = [sys.executable, str(pathlib.Path(__file__).resolve()), "--worker", kind,
               f"--filter={args.filter}", "--repeats", str(args.repeats)]
    if args.size:
        command += ["--size", str(args.size)]
    if args.full:
        command.append("--full")
    if args.clock != "wall":
        command += ["--clock", args.clock]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, env=env, text=True,
                            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    result = {"copy": [], "rows": {}}
    for line in proc.stdout:
        record = json.loads(line)
        if "copy" in record:
            result["copy"].append(record["copy"])
        elif "small" in record:
            result["small"] = record["small"]
        else:
            result["rows"][record["row"]] = record
            if bar is not None:
                bar.set_postfix_str(f"{kind}: {record['row']}"[:40])
                bar.update(1)
    if proc.wait() != 0:
        sys.exit(f"bench: the {kind} worker failed (exit {proc.returncode})")
    result["copy"] = max(result["copy"])       # the better of the start and the end
    return result


def cell(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def targets(row, one, pool, code_zero):
    """The targets a row is held to and whether it meets them, e.g. '1t ✓, codes ✗'."""
    def mark(name, ok):
        return f"{name} {'✓' if ok else '✗'}"
    if row.kind == "step":
        if not pool:
            return ""
        return mark("pool", 1 / pool["x"] >= POOL and
                    pool["ns"] < pool.get("torch_ns", math.inf))
    marks = []
    if one:
        marks.append(mark("1t", one["x"] <= ONE_THREAD))
        if row.code not in (None, 0) and code_zero:
            marks.append(mark("codes", one["ns"] <= CODES * code_zero["ns"]))
    return ", ".join(marks)


def report(args, rows, results, seconds):
    print(f"# make bench: {platform.node()}, {cpu_model()}, {len(os.sched_getaffinity(0))} CPUs, "
          f"{time.strftime('%Y-%m-%d %H:%M')}; {args.grid}^3 nodes (open box {args.box}^3), "
          f"median of {args.repeats} repeats; {MODULE}")
    for kind, r in results.items():
        print(f"# {kind}: torch copy_ {r['copy'] / 1e9:.1f} GB/s read + written"
              f"{paired_range(r)}; {seconds[kind]:.0f} s")
    print("# ns per cell (an element of the row's component; a node for a whole step); bound: "
          "B/cell over the best copy rate beside the row's repeats; x: the row's best repeat over "
          "that bound; torch: the same step in torch ops")
    head, rule = "| row | B/cell ", "|---|---:"
    for kind in results:
        head += f"| {'1 thread' if kind == 'one' else 'pool'} ns | bound | x | torch "
        rule += "|---:" * 4
    print(head + "| targets |")
    print(rule + "|---|")
    code_zero = {}
    records = measured(rows, results)
    for row in rows:
        got = records.get(row.name)
        if not got:
            continue
        one, pool = got.get("one"), got.get("pool")
        if row.code == 0:
            code_zero[row.family] = one
        line = f"| {row.name} | {cell(next(iter(got.values()))['bytes'], 0)} "
        for kind in results:
            rec = got.get(kind)
            digits = 1 if kind == "one" else 2
            line += (f"| {cell(rec and rec['ns'], digits)} | {cell(rec and rec['bound'], digits)} "
                     f"| {cell(rec and rec['x'])} "
                     f"| {cell(rec and rec.get('torch_ns'), digits)} ")
        print(line + f"| {targets(row, one, pool, code_zero.get(row.family))} |")
    for line in rate_lines(rows, records):
        print(line)
    for line in gradient_lines(rows, records):
        print(line)
    for kind, r in results.items():
        if "small" in r:
            update, add = r["small"]
            print(f"# {kind}: 4^3 grid: update_electric_ex_standard {update * 1e6:.2f} us per "
                  f"call, torch add_ on 8 elements {add * 1e6:.2f} us: {update / add:.1f}x add_")


def paired_range(result):
    """', beside the rows a-b GB/s': the least and greatest copy rate of the rows' own windows
    in a worker's result, or nothing if it has none."""
    rates = [rec["paired_copy"] for rec in result["rows"].values() if "paired_copy" in rec]
    if not rates:
        return ""
    return f", beside the rows {min(rates) / 1e9:.1f}-{max(rates) / 1e9:.1f} GB/s"


def rate(rec, key="ns"):
    """Mcells·steps/s (nodes updated per microsecond) of a record's ns per node, or of its
    bound with key="bound"."""
    return rec and 1e3 / rec[key]


def rate_lines(rows, records):
    """One line per row with a peak RSS (the open box): its rate beside its bound's, one thread
    and pool, and its peak RSS per node."""
    out = []
    for row in rows:
        got = records.get(row.name)
        if not row.memory or not got:
            continue
        parts = [f"{'1 thread' if kind == 'one' else 'pool'} {cell(rate(rec))} "
                 f"(bound {cell(rate(rec, 'bound'))})" for kind, rec in got.items()]
        rss = next(iter(got.values())).get("rss")
        out.append(f"# {row.name}: Mcells·steps/s {', '.join(parts)}; peak RSS "
                   f"{cell(rss, 0)} B per node")
    return out


def gradient_lines(rows, records):
    """For a row with family shares (the CPML gradient's reverse step): each family's share of
    its time per worker, and its time over that of the forward step of the same box."""
    out = []
    for row in rows:
        got = records.get(row.name)
        if not got or not any("shares" in rec for rec in got.values()):
            continue
        forward = records.get(row.name.replace("reverse step", "forward step"), {})
        for kind, rec in got.items():
            parts = ", ".join(f"{family} {share:.0%}" for family, share in
                              sorted(rec["shares"].items(), key=lambda item: -item[1]))
            line = f"# {row.name}, {'1 thread' if kind == 'one' else 'pool'}: {parts}"
            if kind in forward:
                line += f"; {rec['ns'] / forward[kind]['ns']:.2f}x the forward step"
            out.append(line)
    return out


def measured(rows, results):
    """Per row name and worker kind: its record with its bound (ns per cell) and x. A record
    with a paired x keeps it, and its bound is that of the copy's best round in the row's own
    window (so x need not be ns / bound: ns is the median repeat, x the best against the
    best); a record without one (a file of an older bench) gets the bytes over the worker's
    copy rate and x = ns / bound."""
    out = {}
    for row in rows:
        for kind, r in results.items():
            if row.name in r["rows"]:
                rec = out.setdefault(row.name, {})[kind] = dict(r["rows"][row.name])
                if "x" in rec:
                    rec["bound"] = rec["bytes"] / rec["paired_copy"] * 1e9
                else:
                    rec["bound"] = rec["bytes"] / r["copy"] * 1e9
                    rec["x"] = rec["ns"] / rec["bound"]
    return out


def doc_table(paths):
    """One line per family (its E codes 0/2/3/4/5 in one cell) or whole step, from a run
    before a change and optionally one after: the table of docs/maintaining.md."""
    runs = [json.loads(pathlib.Path(p).read_text()) for p in paths]
    meta = runs[0]["meta"]
    rows, _, _ = all_rows(meta["size"], box=meta.get("box_size"))
    got = [measured(rows, run["results"]) for run in runs]
    families = {}
    for row in rows:
        if all(row.name in g for g in got[:1]):
            families.setdefault(row.family, []).append(row)
    print("| family | B/cell | 1 thread bound | 1 thread ns (codes 0/2/3/4/5) | x | pool bound "
          "| pool ns | x | pool torch ns | meets | after: 1 thread ns | pool ns | meets |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---|")

    def columns(g, members):
        one = [g[r.name].get("one") for r in members]
        pool = [g[r.name].get("pool") for r in members]
        first_one, first_pool = one[0], pool[0]
        ns_one = " / ".join(cell(o and o["ns"]) for o in one)
        ns_pool = " / ".join(cell(q and q["ns"], 2) for q in pool)
        status = {}                     # a target is met when every member meets it
        for r, o, q in zip(members, one, pool):
            for mark in filter(None, targets(r, o, q, first_one).split(", ")):
                name, ok = mark.rsplit(" ", 1)
                status[name] = status.get(name, True) and ok == "✓"
        meets = ", ".join(f"{name} {'✓' if ok else '✗'}" for name, ok in status.items())
        return first_one, first_pool, ns_one, ns_pool, meets

    for family, members in families.items():
        one, pool, ns_one, ns_pool, meets = columns(got[0], members)
        rec = one or pool
        line = (f"| {family} | {rec['bytes']:.0f} | {cell(one and one['bound'])} | {ns_one} "
                f"| {cell(one and one['x'])} | {cell(pool and pool['bound'], 2)} "
                f"| {ns_pool} | {cell(pool and pool['x'])} "
                f"| {cell(pool and pool.get('torch_ns'), 2)} | {meets} ")
        if len(got) > 1 and all(r.name in got[1] for r in members):
            _, _, after_one, after_pool, after_meets = columns(got[1], members)
            line += f"| {after_one} | {after_pool} | {after_meets} |"
        else:
            line += "| | | |"
        print(line)
    box_table(rows, got)


def box_table(rows, got):
    """The open-box rows of a run before and optionally one after: Mcells·steps/s, one thread
    and pool, beside the bound's, the peak RSS per node, and after over before."""
    boxes = [r for r in rows if r.memory and r.name in got[0]]
    if not boxes:
        return
    print()
    print("| open box | B/node | peak RSS B/node | 1 thread Mcells·steps/s (bound) "
          "| pool (bound) | after: peak RSS | 1 thread | pool | after / before: 1 thread "
          "| pool |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")

    def figures(rec):
        one, pool = rec.get("one"), rec.get("pool")
        first = one or pool
        return (first.get("rss"), f"{cell(rate(one))} ({cell(rate(one, 'bound'))})",
                f"{cell(rate(pool))} ({cell(rate(pool, 'bound'))})", one, pool)

    for row in boxes:
        rss, one_text, pool_text, one, pool = figures(got[0][row.name])
        line = (f"| {row.name} | {next(iter(got[0][row.name].values()))['bytes']:.0f} "
                f"| {cell(rss, 0)} | {one_text} | {pool_text} ")
        if len(got) > 1 and row.name in got[1]:
            rss2, _, _, one2, pool2 = figures(got[1][row.name])
            ratio = [cell(a and b and rate(b) / rate(a), 2) for a, b in ((one, one2),
                                                                        (pool, pool2))]
            line += (f"| {cell(rss2, 0)} | {cell(rate(one2))} | {cell(rate(pool2))} "
                     f"| {ratio[0]} | {ratio[1]} |")
        else:
            line += "| | | | | |"
        print(line)


# ---------------------------------------------------------------------------------------------
# --against: two modules in one run
# ---------------------------------------------------------------------------------------------

# A row's ratio new / old outside [1 - LIMIT, 1 + LIMIT] is marked.
LIMIT = 0.05


def least_of_rounds(rounds):
    """One worker result from several of the same module and kind: per row the record of its
    least ns (the round least disturbed by the machine's other work), the best copy rate; and
    per row its least paired x over the rounds (`least_x`), which may be another round's."""
    rows, least_x = {}, {}
    for r in rounds:
        for name, rec in r["rows"].items():
            if name not in rows or rec["ns"] < rows[name]["ns"]:
                rows[name] = rec
            if "x" in rec:
                least_x[name] = min(least_x.get(name, math.inf), rec["x"])
    rows = {name: dict(rec, **({"least_x": least_x[name]} if name in least_x else {}))
            for name, rec in rows.items()}
    return {"copy": max(r["copy"] for r in rounds), "rows": rows}


def comparison_lines(rows, new, old, limit=LIMIT):
    """The table of --against: per row and worker kind the ns of both modules and new / old,
    marked ✗ outside 1 ± limit; where both modules' records have a paired x (`least_x`), also
    new x / old x, marked the same way; then per kind the count of rows outside, by ns and by
    x. `new` and `old` map a worker kind to its result (least_of_rounds).

    The ratio of x is the steadier on a shared machine: the two modules' workers run one after
    the other, and the memory bus may give one of them less than the other; each x is a row's
    time against the copy rate of its own moment, so that difference drops out of it."""
    kinds = [kind for kind in new if kind in old]
    paired = {kind: any("least_x" in rec for rec in new[kind]["rows"].values()) and
              any("least_x" in rec for rec in old[kind]["rows"].values()) for kind in kinds}
    head, rule = "| row ", "|---"
    for kind in kinds:
        label = "1 thread" if kind == "one" else "pool"
        head += f"| {label}: new ns | old ns | new / old "
        rule += "|---:|---:|---:"
        if paired[kind]:
            head += "| x new / old "
            rule += "|---:"
    out = [head + "|", rule + "|"]
    outside = {kind: [] for kind in kinds}
    outside_x = {kind: [] for kind in kinds}

    def ratio_cell(ratio, name, names):
        mark = "" if abs(ratio - 1) <= limit + 1e-9 else " ✗"    # 1.05 / 1.0 is within
        if mark:
            names.append(name)
        return f"{ratio:.3f}{mark}"

    for row in rows:
        got = [(kind, new[kind]["rows"].get(row.name), old[kind]["rows"].get(row.name))
               for kind in kinds]
        if not any(a and b for _, a, b in got):
            continue
        line = f"| {row.name} "
        for kind, a, b in got:
            digits = 1 if kind == "one" else 2
            if not (a and b):
                line += f"| {cell(a and a['ns'], digits)} | {cell(b and b['ns'], digits)} | - "
                line += "| - " if paired[kind] else ""
                continue
            line += (f"| {cell(a['ns'], digits)} | {cell(b['ns'], digits)} "
                     f"| {ratio_cell(a['ns'] / b['ns'], row.name, outside[kind])} ")
            if paired[kind]:
                x = "least_x" in a and "least_x" in b
                line += (f"| {ratio_cell(a['least_x'] / b['least_x'], row.name, outside_x[kind])} "
                         if x else "| - ")
        out.append(line + "|")
    for kind in kinds:
        label = "1 thread" if kind == "one" else "pool"
        for names, by in ((outside[kind], ""), (outside_x[kind], " by x")):
            if by and not paired[kind]:
                continue
            out.append(f"# {label}: {len(names)} row(s) outside {limit:.0%}{by}"
                       + (f": {', '.join(names)}" if names else ""))
    return out


def compare_report(args, rows, new, old, seconds):
    print(f"# make bench --against: {platform.node()}, {cpu_model()}, "
          f"{len(os.sched_getaffinity(0))} CPUs, {time.strftime('%Y-%m-%d %H:%M')}; {args.grid}^3 "
          f"nodes (open box {args.box}^3), median of {args.repeats} repeats, least of "
          f"{args.rounds} round(s) per module, {args.clock} time")
    print(f"# new: {MODULE}")
    print(f"# old: {args.against}")
    for kind in new:
        print(f"# {kind}: torch copy_ {new[kind]['copy'] / 1e9:.1f} GB/s (new's workers"
              f"{paired_range(new[kind])}), {old[kind]['copy'] / 1e9:.1f} GB/s (old's"
              f"{paired_range(old[kind])}); {seconds[kind]:.0f} s")
    print(f"# ns per cell (an element of the row's component; a node for a whole step); x new "
          f"/ old: the ratio of each module's least x over its rounds (a row's best repeat over "
          f"the bound of the copy rounds beside it); ✗: outside {1 - LIMIT:.2f}-{1 + LIMIT:.2f}")
    for line in comparison_lines(rows, new, old):
        print(line)


def run_against(args, rows, kinds, one_cpu, cpus, bar):
    """Each kind's workers for both modules, alternating (new first, then old first), --rounds
    of each: (new, old, seconds per kind), each result the least of its rounds."""
    new, old, seconds = {}, {}, {}
    for kind in kinds:
        start = time.perf_counter()
        runs = {"new": [], "old": []}
        pair = (("new", MODULE), ("old", args.against))
        # new, old, old, new, ...: a load that grows or falls through the run meets both alike.
        for round_index in range(args.rounds):
            for which, module in pair if round_index % 2 == 0 else pair[::-1]:
                runs[which].append(run_worker(kind, args, one_cpu if kind == "one" else set(cpus),
                                              bar, module))
        new[kind], old[kind] = least_of_rounds(runs["new"]), least_of_rounds(runs["old"])
        new[kind]["rounds"], old[kind]["rounds"] = runs["new"], runs["old"]
        seconds[kind] = time.perf_counter() - start
    return new, old, seconds


def cpu_model():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main(argv=None):
    args = parse_args(argv)
    if args.worker:
        return worker(args)
    if args.doc_table:
        return doc_table(args.doc_table)
    rows, small, names = all_rows(args.grid, args.filter, args.box)
    if args.list:
        print("\n".join(names))
        return None
    if not rows and not small:
        sys.exit(f"bench: no row matches {args.filter!r} (--list shows them)")
    cpus = sorted(os.sched_getaffinity(0))
    if args.cpu is not None and args.cpu not in cpus:
        sys.exit(f"bench: CPU {args.cpu} is not one of this process's ({cpus})")
    one_cpu = {args.cpu if args.cpu is not None else cpus[-1]}
    kinds = ("one", "pool") if args.threads == "both" else (args.threads,)
    if args.against is not None:
        bar = progress_bar(len(rows) * len(kinds) * 2 * args.rounds)
        try:
            new, old, seconds = run_against(args, rows, kinds, one_cpu, cpus, bar)
        finally:
            if bar is not None:
                bar.close()
        compare_report(args, rows, new, old, seconds)
        if args.json:
            meta = dict(size=args.grid, box_size=args.box, repeats=args.repeats,
                        rounds=args.rounds, date=time.strftime("%Y-%m-%d %H:%M"),
                        cpu=cpu_model(), cpus=len(cpus), module=str(MODULE),
                        against=str(args.against), seconds=seconds)
            from output import write_atomically
            text = json.dumps(dict(meta=meta, results=new, against=old), indent=1).encode()
            write_atomically(args.json, lambda f: f.write(text), "record of the run")
        return new, old
    bar = progress_bar(len(rows) * len(kinds))
    results, seconds = {}, {}
    try:
        for kind in kinds:
            start = time.perf_counter()
            results[kind] = run_worker(kind, args, one_cpu if kind == "one" else set(cpus), bar)
            seconds[kind] = time.perf_counter() - start
    finally:
        if bar is not None:
            bar.close()
    report(args, rows, results, seconds)
    if args.json:
        meta = dict(size=args.grid, box_size=args.box, repeats=args.repeats,
                    date=time.strftime("%Y-%m-%d %H:%M"),
                    cpu=cpu_model(), cpus=len(cpus), module=str(MODULE), seconds=seconds)
        from output import write_atomically
        text = json.dumps(dict(meta=meta, results=results), indent=1).encode()
        write_atomically(args.json, lambda f: f.write(text), "record of the run")
    return results


if __name__ == "__main__":
    from output import run_main
    sys.exit(run_main(main))
