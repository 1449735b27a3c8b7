"""`make bench` (examples/bench.py and examples/benchmarks/): every row is a valid call, the bytes
it counts per cell are those the docs' table gives, and a short run prints its table. Nothing
here times anything."""
import json
import os
import pathlib
import subprocess
import sys

import pytest
import torch

from helpers import MODULE

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

import bench  # noqa: E402
from benchmarks import calls, families, steps  # noqa: E402


def test_every_row_builds_a_valid_call_and_counts_its_traffic(ops):
    # build() makes one call of the row (a rejected call raises); the timed call runs again.
    for row in families.rows() + steps.rows(12):
        fn, cells, moved, torch_fn = row.build(ops, 12)
        fn()
        if torch_fn is not None:
            torch_fn()
        assert cells > 0 and 4 <= moved / cells < 1000, row.name


# Bytes per cell of 128^3 rows, as docs/maintaining.md lists them; at 32^3 the partners are a
# few percent smaller than the component and the small vectors count, hence the tolerance.
TRAFFIC = [
    ("update_electric_ex_standard", {}, 24),
    ("update_electric_ex_standard", {"uniform_decay": 1.0, "uniform_curl": 0.5}, 16),
    ("update_electric_ex_standard", {"uniform_curl": 0.5}, 24),          # both or neither
    # ex, hy, hz, decay (curl replaced on its own); psi of 16 rows of 32 along y and z.
    ("update_electric_ex_cpml_compressed", {"uniform_curl": 0.5}, 20 + 2 * 8 * 16 / 32),
    ("update_magnetic_hx_cpml", {}, 40),
    ("update_kerr_ex_curl", {}, 28),                                     # curl overwritten
    ("update_debye_current", {}, 20),                                    # J overwritten
    ("reverse_electric_component_ex_cpml", {}, 64),
    ("reverse_electric_component_cpml_nonlinear", {}, 100),
    ("reverse_dispersive_correction", {}, 28),
]


@pytest.mark.parametrize("name, overrides, expected", TRAFFIC)
def test_traffic_follows_what_the_call_reads_and_writes(ops, name, overrides, expected):
    grid = calls.Grid(32)
    args = grid.call(ops, name, **overrides)
    cells = next(a for a in args if hasattr(a, "numel")).numel()
    assert calls.traffic(ops, name, args) / cells == pytest.approx(expected, rel=0.05)


# Rows that sample a plane of a field, bytes per plane element at 32^3: a contiguous plane
# moves its 4 B, where one normal to z (test_sampled_tensors_count_the_elements_touched) moves
# a 64-byte line; the accumulators are read and written (16 B), the seeds' four entries of
# two gradients read (32 B).
SAMPLED = [
    ("DFT plane, normal x", 4 + 16),
    ("seed plane", 8 + 32),
]


@pytest.mark.parametrize("label, expected", SAMPLED)
def test_sampling_rows_count_the_lines_they_move(ops, label, expected):
    [row] = [r for r in families.rows() if r.name == label]
    _, cells, moved, _ = row.build(ops, 32)
    assert moved / cells == pytest.approx(expected, rel=0.05)


# The open box at 64^3 (10-cell CPML slabs), bytes per node: six full-psi CPML updates of 32 B
# with uniform coefficients, 40 B with per-cell ones; compact psi 16 B plus 8 B for each of
# its two psi tensors' 20 rows of 64. Every component is (n - 1)/n of the nodes or fewer.
BOX = [
    ("full-psi CPML, uniform coefficients", 6 * 32),
    ("full-psi CPML, per-cell coefficients", 6 * 40),
    ("compact-psi CPML, uniform coefficients", 6 * (16 + 2 * 8 * 20 / 64)),
]


@pytest.mark.parametrize("label, expected", BOX)
def test_open_box_rows_count_their_traffic(ops, label, expected):
    [row] = [r for r in steps.rows(12, 64) if r.name == f"open box 64^3: {label}"]
    assert row.memory and row.kind == "step"
    _, cells, moved, _ = row.build(ops, 12)          # the box keeps its own size
    assert cells == 64 ** 3
    assert moved / cells == pytest.approx(expected, rel=0.05)


@pytest.mark.parametrize("psi", ["full", "compact"])
def test_open_box_with_uniform_scalars_never_reads_its_coefficient_tensors(ops, psi):
    # What lets the uniform rows pass torch.empty (docs/operators.md): NaN in every element of
    # decay and curl gives the bits of the per-cell box with the same values.
    def nan(shape):
        return torch.full(shape, float("nan"))

    results = []
    for make in (steps.open_box(psi, uniform_tensor=nan), steps.open_box(psi, "per-cell")):
        step = make(ops, 16)
        for _ in range(3):
            step()
        results.append(step.fields)
    for k, field in results[0].items():
        assert torch.equal(field, results[1][k]), k
        assert torch.isfinite(field).all(), k


# The peak RSS method sets glibc's malloc (its mmap threshold, malloc_trim); under
# AddressSanitizer, whose allocator replaces it and keeps freed blocks in quarantine, that
# setting does nothing. The bench does not run there.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator replaces glibc's malloc")
def test_peak_rss_counts_the_pages_written_after_it_starts():
    # Blocks of the size a 160^3 component takes, written and freed first: the heap would
    # hand their resident pages to the next tensor, and a torch.empty tensor would count.
    size = 4 << 20
    for _ in range(3):
        torch.ones(size)
    base = bench.start_peak_rss()
    empty = torch.empty(size)
    assert bench.resident_bytes("VmHWM") - base < 1 << 20
    ones = torch.ones(size)
    assert bench.resident_bytes("VmHWM") - base == pytest.approx(4 * size, rel=0.05)
    del empty, ones


def test_sampled_tensors_count_the_elements_touched(ops):
    # A point observer reads one element per point of its large field, not the whole field,
    # and a plane observer one plane: normal to z, a 64-byte line per element.
    [row] = [r for r in families.rows() if r.name == "DFT points"]
    _, cells, moved, _ = row.build(ops, 32)
    assert moved / cells == pytest.approx(32, rel=0.01)
    [row] = [r for r in families.rows() if r.name == "DFT plane, normal z"]
    _, cells, moved, _ = row.build(ops, 32)
    assert moved / cells == pytest.approx(80, rel=0.01)


def test_short_run_prints_the_table_and_writes_json(tmp_path):
    out = tmp_path / "bench.json"
    env = dict(os.environ, FDTD_MODULE=str(MODULE))
    r = subprocess.run(
        [sys.executable, str(EXAMPLES / "bench.py"), "--size", "12", "--repeats", "1",
         "--filter", r"^E standard c[02]$|^standard H\+E step 12|small call|box.*per-cell",
         "--json", str(out)],
        capture_output=True, text=True, env=env, timeout=180)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    rows = {line.split("|")[1].strip(): line for line in lines if line.startswith("| ")}
    box = "open box 12^3: full-psi CPML, per-cell coefficients"
    assert set(rows) == {"row", "E standard c0", "E standard c2", "standard H+E step 12^3", box}
    assert "codes" in rows["E standard c2"] and "pool" in rows["standard H+E step 12^3"]
    assert sum("4^3 grid" in line for line in lines) == 2      # one per worker
    # The box's rate and its bound's, both workers, and its peak RSS.
    [rate] = [line for line in lines if line.startswith(f"# {box}: Mcells")]
    assert "1 thread" in rate and "pool" in rate and "B per node" in rate
    assert r.stderr == ""                                      # no progress off a terminal
    meta, results = (json.loads(out.read_text())[k] for k in ("meta", "results"))
    assert set(results) == {"one", "pool"} and meta["size"] == meta["box_size"] == 12
    assert "torch_ns" in results["pool"]["rows"]["standard H+E step 12^3"]
    assert results["one"]["rows"][box]["rss"] > 0             # 12^3 is too small to pin
    # Each row's x comes from its own window: its repeat (one here) beside the copy rounds
    # either side, and the table prints that x and the bound of the window's copy rate.
    for kind in ("one", "pool"):
        rec = results[kind]["rows"]["E standard c0"]
        [(ns, bound)] = rec["pairs"]
        assert rec["x"] == pytest.approx(ns / bound)
        assert rec["bytes"] / rec["paired_copy"] * 1e9 == pytest.approx(bound)
    cells = rows["E standard c0"].split("|")
    one = results["one"]["rows"]["E standard c0"]
    assert float(cells[4]) == pytest.approx(one["bytes"] / one["paired_copy"] * 1e9, abs=0.051)
    assert float(cells[5]) == pytest.approx(one["x"], abs=0.051)
    # The docs' compact table from that file: the E codes of a family in one cell, an after
    # column for a second file (here the same run again).
    r = subprocess.run([sys.executable, str(EXAMPLES / "bench.py"), "--doc-table", str(out),
                        str(out)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    [line] = [x for x in r.stdout.splitlines() if x.startswith("| E standard ")]
    cells = line.split("|")
    assert cells[4].count(" / ") == 1 and cells[11] == cells[4]
    # The box in the family table and in its own, before and after (the same run: ratio 1).
    [line] = [x for x in r.stdout.splitlines() if x.startswith(f"| {box} |") and "(" in x]
    assert line.rstrip().endswith("| 1.00 | 1.00 |")


def test_no_matching_row_is_an_error():
    r = subprocess.run([sys.executable, str(EXAMPLES / "bench.py"), "--filter", "no such row"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0 and "no row matches" in r.stderr


def test_no_progress_bar_without_tqdm_even_on_a_terminal(monkeypatch):
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)
    monkeypatch.setitem(sys.modules, "tqdm", None)          # import tqdm raises ImportError
    assert bench.progress_bar(10) is None


def test_gradient_rows_count_their_traffic_and_give_each_reverse_familys_share(ops):
    rows = {r.name: r for r in steps.rows(12) if r.name.startswith("CPML gradient")}
    built = {name.split(": ")[1]: row.build(ops, 24) for name, row in rows.items()}
    assert set(built) == {"forward step", "reverse step", "forward + reverse step"}
    moved = {part: b[2] / b[1] for part, b in built.items()}
    # The docstring's 216, 492 and 780 B per node, a little lower at 24^3 (components have
    # (n - 1)/n of the nodes or fewer); both parts and the forward's records (72 B).
    assert moved["forward step"] == pytest.approx(216, rel=0.1)
    assert moved["reverse step"] == pytest.approx(492, rel=0.1)
    records = moved["forward + reverse step"] - moved["forward step"] - moved["reverse step"]
    assert records == pytest.approx(72, rel=0.1)
    shares = built["reverse step"][0].shares(1)
    assert set(shares) == {"seeds", "reverse E", "difference adjoints", "gradient sum",
                           "reverse H"}
    assert sum(shares.values()) == pytest.approx(1.0)
    # The report's line: the shares, largest first, and the reverse over the forward step.
    records = {"CPML gradient: forward step": {"one": {"ns": 2.0}},
               "CPML gradient: reverse step": {"one": {"ns": 5.0, "shares": shares}}}
    [line] = bench.gradient_lines(list(rows.values()), records)
    assert line.endswith("; 2.50x the forward step") and "reverse E" in line


def test_against_takes_an_existing_module_and_at_least_one_round(tmp_path, capsys):
    assert bench.parse_args([]).against is None                 # the plain run is unchanged
    module = tmp_path / "old.so"
    module.write_bytes(b"")
    args = bench.parse_args(["--against", str(module), "--rounds", "3"])
    assert args.against == module and args.rounds == 3
    for argv, message in [(["--against", str(tmp_path / "none.so")], "no module at"),
                          (["--against", str(module), "--rounds", "0"], "at least 1")]:
        with pytest.raises(SystemExit):
            bench.parse_args(argv)
        assert message in capsys.readouterr().err


def fake_result(copy, **ns):
    return {"copy": copy, "rows": {name: {"row": name, "ns": v, "bytes": 8.0}
                                   for name, v in ns.items()}}


def test_against_alternates_the_modules_and_keeps_each_rows_least_round(monkeypatch, tmp_path,
                                                                        capsys):
    old_module = tmp_path / "old.so"
    old_module.write_bytes(b"")
    rows, _, _ = bench.all_rows(12, r"^E standard c[02]$")
    # Each worker's ns: new's second round of c0 is its least, old's first; c2 is 10% slower
    # in the new module with one thread and the same with the pool.
    ns = {("one", "new"): [(2.0, 3.3), (1.0, 3.4)], ("one", "old"): [(1.25, 3.0), (1.5, 3.1)],
          ("pool", "new"): [(0.5, 0.8), (0.6, 0.9)], ("pool", "old"): [(0.5, 0.8), (0.5, 0.8)]}
    calls = []

    def run_worker(kind, args, cpus, bar, module=None):
        which = "old" if module == old_module else "new"
        calls.append((kind, which))
        c0, c2 = ns[kind, which][sum(1 for c in calls if c == (kind, which)) - 1]
        return fake_result(1e10 + len(calls), **{"E standard c0": c0, "E standard c2": c2})

    monkeypatch.setattr(bench, "run_worker", run_worker)
    new, old = bench.main(["--size", "12", "--filter", r"^E standard c[02]$",
                           "--against", str(old_module)])
    # In turn, the order swapped each round: a load rising through the run meets both alike.
    one, pool = [("one", "new"), ("one", "old")], [("pool", "new"), ("pool", "old")]
    assert calls == one + one[::-1] + pool + pool[::-1]
    assert new["one"]["rows"]["E standard c0"]["ns"] == 1.0
    assert old["one"]["rows"]["E standard c0"]["ns"] == 1.25
    assert new["one"]["copy"] == 1e10 + 4                       # the better copy rate
    lines = capsys.readouterr().out.splitlines()
    table = {line.split("|")[1].strip(): line.split("|")[2:-1] for line in lines
             if line.startswith("| E ")}
    assert [c.strip() for c in table["E standard c0"]] == ["1.0", "1.2", "0.800 ✗",
                                                           "0.50", "0.50", "1.000"]
    assert [c.strip() for c in table["E standard c2"]] == ["3.3", "3.0", "1.100 ✗",
                                                           "0.80", "0.80", "1.000"]
    assert "# 1 thread: 2 row(s) outside 5%: E standard c0, E standard c2" in lines
    assert "# pool: 0 row(s) outside 5%" in lines


# (new ns, old ns, the ratio cell): the mark at 5% either side, a row one module lacks.
RATIOS = [
    (1.05, 1.0, "1.050"),
    (0.951, 1.0, "0.951"),
    (1.051, 1.0, "1.051 ✗"),
    (0.949, 1.0, "0.949 ✗"),
    (None, 1.0, "-"),
]


@pytest.mark.parametrize("new_ns, old_ns, expected", RATIOS)
def test_comparison_marks_the_rows_outside_five_percent(new_ns, old_ns, expected):
    rows, _, _ = bench.all_rows(12, r"^E standard c0$")
    new = {"one": fake_result(1e10, **({} if new_ns is None else {"E standard c0": new_ns})),
           "pool": fake_result(1e10, **{"E standard c0": 1.0})}
    old = {"one": fake_result(1e10, **{"E standard c0": old_ns}),
           "pool": fake_result(1e10, **{"E standard c0": 1.0})}
    lines = bench.comparison_lines(rows, new, old)
    [row] = [line for line in lines if line.startswith("| E standard c0 ")]
    assert row.split("|")[4].strip() == expected
    assert lines[-2].startswith(f"# 1 thread: {int(expected.endswith('✗'))} row(s)")


class LoadedMachine:
    """A fake clock and memory bus for `measure_paired`: a row call costs `row_ms` and a copy
    `copy_ms` at load 1; `load(t)` scales both at the clock's time t (ms), as neighbours on the
    bus would."""

    def __init__(self, load, row_ms=1.0, copy_ms=5.0):
        self.now, self.load, self.row_ms, self.copy_ms = 0.0, load, row_ms, copy_ms
        self.moved = 1000                         # bytes a copy reads and writes

    def clock(self):
        return self.now / 1e3

    def row(self):
        self.now += self.row_ms * self.load(self.now)

    def round(self, count):
        start = self.now
        for _ in range(count):
            self.now += self.copy_ms * self.load(self.now)
        return (self.now - start) / count / 1e3


# (load over time in ms, the row's median ms per call). The row moves 100 B, a tenth of a
# copy: its bound is 0.5 ms at load 1, so its x is 2 whatever the load, once paired. Rounds
# take 10 ms (ten row calls, two copies at load 1); on a quiet bus the repeats start at 17,
# 37, 57, 77 and 97 ms, after the calls that size the rounds. A load may start after those,
# come and go, or meet only part of the rows' repeats (a step at 45 ms falls inside the
# second); the copy rate of the start, which `load(0)` sets, would read 2x to 4x.
LOADS = [
    ("quiet", lambda t: 1.0, 1.0),
    ("loaded throughout", lambda t: 2.0, 2.0),
    ("loaded from the first round", lambda t: 1.0 if t < 7 else 2.0, 2.0),
    ("loaded from the second repeat", lambda t: 1.0 if t < 45 else 2.0, 2.0),
    ("quiet again from the fifth", lambda t: 2.0 if t < 95 else 1.0, 2.0),
    ("a spike in the third repeat", lambda t: 3.0 if 57 <= t < 67 else 1.0, 1.0),
]


@pytest.mark.parametrize("name, load, row_ms", LOADS, ids=[c[0] for c in LOADS])
def test_paired_x_is_the_rows_cost_against_the_bus_of_the_same_moment(monkeypatch, name, load,
                                                                      row_ms):
    machine = LoadedMachine(load)
    monkeypatch.setattr(bench, "CLOCK", machine.clock)
    seconds, pairs = bench.measure_paired(machine.row, 100, machine, 5, 0.01)
    assert len(pairs) == 5
    assert seconds * 1e3 == pytest.approx(row_ms)
    assert bench.paired_x(pairs) == pytest.approx(2.0)
    # Each repeat's bound is the row's bytes at the rate of the faster copy round either side.
    assert all(bound == pytest.approx(0.5e-3) or bound == pytest.approx(1e-3)
               for _, bound in pairs)
    # What the median against the copy rate of the start gives instead.
    start = 0.5e-3 * load(0.0)
    assert seconds / start == pytest.approx(2.0 * row_ms / load(0.0))


# A worker record with its paired x (and the best copy rate of its window), and one without
# (a record of an older bench): the bound, x, and the one-thread target. 8 B per cell at the
# worker's 8 GB/s is a bound of 1.
RECORDS = [
    ({"ns": 3.0, "x": 1.2, "paired_copy": 4e9}, 2.0, 1.2, "1t ✓"),   # a loaded window
    ({"ns": 1.2, "x": 1.6, "paired_copy": 1e10}, 0.8, 1.6, "1t ✗"),  # quiet, but slow
    ({"ns": 1.4}, 1.0, 1.4, "1t ✓"),
    ({"ns": 1.6}, 1.0, 1.6, "1t ✗"),
]


@pytest.mark.parametrize("record, bound, x, mark", RECORDS)
def test_the_bound_and_target_of_a_row_come_from_its_own_window(record, bound, x, mark):
    rows, _, _ = bench.all_rows(12, r"^E standard c0$")
    results = {"one": {"copy": 8e9, "rows": {"E standard c0": dict(record, bytes=8.0)}}}
    rec = bench.measured(rows, results)["E standard c0"]["one"]
    assert rec["bound"] == pytest.approx(bound) and rec["x"] == pytest.approx(x)
    assert bench.targets(rows[0], rec, None, None) == mark


def paired_result(copy, **rows):
    """A worker result whose rows have a paired x: name=(ns, x)."""
    return {"copy": copy, "rows": {name: {"row": name, "ns": ns, "x": x, "bytes": 8.0,
                                          "paired_copy": copy}
                                   for name, (ns, x) in rows.items()}}


def test_against_compares_each_modules_least_paired_x_beside_ns():
    rows, _, _ = bench.all_rows(12, r"^E standard c[02]$")
    # Two rounds of each module. c0: the new module's least ns and least x are in different
    # rounds; its ns ratio is 10% off while its x is level (the old module's rounds ran on a
    # busier bus). c2: the other way round.
    new = bench.least_of_rounds([paired_result(1e10, **{"E standard c0": (1.1, 1.25),
                                                        "E standard c2": (2.0, 1.0)}),
                                 paired_result(1e10, **{"E standard c0": (1.2, 1.2),
                                                        "E standard c2": (2.1, 1.1)})])
    old = bench.least_of_rounds([paired_result(1e10, **{"E standard c0": (1.0, 1.3),
                                                        "E standard c2": (2.0, 0.9)}),
                                 paired_result(1e10, **{"E standard c0": (1.1, 1.2),
                                                        "E standard c2": (2.05, 0.95)})])
    assert new["rows"]["E standard c0"]["ns"] == 1.1
    assert new["rows"]["E standard c0"]["least_x"] == 1.2
    lines = bench.comparison_lines(rows, {"one": new}, {"one": old})
    assert lines[0].endswith("| new / old | x new / old |")
    table = {line.split("|")[1].strip(): [c.strip() for c in line.split("|")[2:-1]]
             for line in lines if line.startswith("| E ")}
    assert table["E standard c0"] == ["1.1", "1.0", "1.100 ✗", "1.000"]
    assert table["E standard c2"] == ["2.0", "2.0", "1.000", "1.111 ✗"]
    assert lines[-2:] == ["# 1 thread: 1 row(s) outside 5%: E standard c0",
                          "# 1 thread: 1 row(s) outside 5% by x: E standard c2"]


def test_the_rows_of_a_group_take_their_repeats_in_turn_between_copy_rounds(monkeypatch):
    # Two rows of 1 ms and 2 ms a call at load 1, bounds 0.5 ms and 1 ms (100 B and 200 B),
    # under a spell of load 2 over the first 150 ms: back to back, the first row's five
    # repeats would all fall in it; taking turns, each row gets quiet repeats after it.
    machine = LoadedMachine(lambda t: 2.0 if t < 150 else 1.0)
    order = []

    def row(name, ms):
        def call():
            if not order or order[-1] != name:
                order.append(name)
            machine.now += ms * machine.load(machine.now)
        return call

    copy_round = machine.round

    def logged_round(count):
        order.append("copy")
        return copy_round(count)

    machine.round = logged_round
    monkeypatch.setattr(bench, "CLOCK", machine.clock)
    timed = bench.measure_group([(row("a", 1.0), 100), (row("b", 2.0), 200)], machine, 5, 0.01)
    # The calls that size the rounds (a, b, one copy), then copy, a, copy, b, copy, a, ...
    assert order[:3] == ["a", "b", "copy"]
    assert order[3:] == ["copy"] + ["a", "copy", "b", "copy"] * 5
    for (seconds, pairs), quiet_ms in zip(timed, (1.0, 2.0)):
        assert len(pairs) == 5
        assert seconds * 1e3 == pytest.approx(2 * quiet_ms)     # the median: three in the spell
        assert min(t for t, _ in pairs) * 1e3 == pytest.approx(quiet_ms)
        assert bench.paired_x(pairs) == pytest.approx(2.0)
