"""examples/distributed_slabs.py on examples/slabs.py: a CPML grid split along x over
torch.distributed (gloo on localhost) gives the one-process run's fields, plane DFTs, flux and
permittivity gradient bit for bit, under torchrun and with --ranks, for unequal slabs and slabs
of one plane; a rank that raises, dies, stops or stops answering ends the run in bounded time,
named as the first failure (tests/slab_faults.py injects the faults).

Every child runs with FDTD_HOST_THREADS=1 so that N ranks do not oversubscribe the cores.
Each subprocess timeout is three times the run's time on two cores, and at least 90 s: with
make test's workers and other jobs on the cores, a run's processes wait for a CPU far longer."""
import importlib.util
import json
import os
import pathlib
import re
import struct
import subprocess
import sys

import numpy as np
import pytest
import torch

from helpers import MODULE

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "distributed_slabs.py"
FAULTS = ROOT / "tests" / "slab_faults.py"
sys.path.insert(0, str(EXAMPLE.parent))

import distributed_slabs  # noqa: E402
from fdtd_operators import slabs  # noqa: E402

TORCHRUN = [sys.executable, "-m", "torch.distributed.run", "--standalone"]
# Seconds a run of N ranks takes on two cores beside another test (N = 1: the one-process
# reference); torchrun adds 1.5 s.
TWO_CORE_SECONDS = {1: 4.0, 2: 6.0, 3: 7.5, 4: 9.0}
# Under the sanitizer build (make test-sanitize) every run takes up to twice as long.
SLOWDOWN = 2.0 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1.0
# A run of three ranks took 4.5 s on two cores at a load of 22, and over 22 s on eight cores
# beside seven other tests of this file and other jobs: no timeout below this.
MIN_TIMEOUT = 90.0


def run(args, ranks, tmp_path, torchrun=False, check=True, seconds=None, fault=None):
    """Runs the example (with `fault`, MODE:RANK:STEP, through tests/slab_faults.py) and
    returns its --out arrays, or with check=False the finished process."""
    env = dict(os.environ, FDTD_HOST_THREADS="1", FDTD_MODULE=str(MODULE))
    if fault:
        env["SLAB_FAULT"] = fault
    env["SLAB_TEST_RUN"] = str(tmp_path)        # to find the run's processes (left_behind)
    out = tmp_path / f"run{len(list(tmp_path.iterdir()))}.npz"
    launcher = TORCHRUN + ["--nproc-per-node", str(ranks)] if torchrun else [sys.executable]
    spawn = [] if torchrun or ranks == 1 else ["--ranks", str(ranks)]
    cmd = launcher + [str(FAULTS if fault else EXAMPLE), *spawn, *args, "--out", str(out)]
    two_core = seconds or TWO_CORE_SECONDS[ranks] + 1.5 * torchrun
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True,
                          timeout=max(MIN_TIMEOUT, 3 * SLOWDOWN * two_core))
    if not check:
        return proc
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return dict(np.load(out))


_references = {}


def reference(args, tmp_path):
    key = tuple(args)
    if key not in _references:
        _references[key] = run(args, 1, tmp_path)
    return _references[key]


def differing(ref, got, keys):
    """Names of the results that are not bit-identical (float32 compared as bit patterns)."""
    bad = []
    for k in keys:
        a, b = ref[k], got[k]
        same = a.shape == b.shape and (np.array_equal(a.view(np.uint32), b.view(np.uint32))
                                       if a.dtype == np.float32 else np.array_equal(a, b))
        if not same:
            bad.append(k)
    return bad


def result_keys(ref, gradient=True):
    return [k for k in ref if k not in ("seconds", "split") and (gradient or "grad" not in k)]


GRADIENT = ["--gradient"]
BOUNDED = ["--e-update", "bounded"]
COMPACT = ["--psi", "compact", "--gradient"]

# (ranks, slabs in x node planes, driver arguments)
RANKS_CASES = [
    (2, "9,11", GRADIENT),                 # unequal slabs
    (4, "1,6,6,7", GRADIENT),              # a first slab of one plane
    (4, "5,5,9,1", GRADIENT),              # a last slab of one plane: it owns no x cell
    (3, "7,1,12", BOUNDED),                # x-slab updates and CPML corrections, one-plane slab
    (3, "3,14,3", COMPACT),                # compact psi: slabs inside the low and high x runs
]


@pytest.mark.slow
@pytest.mark.parametrize("ranks,split,args", RANKS_CASES)
def test_spawned_ranks_reproduce_the_one_process_run(tmp_path, ranks, split, args):
    ref = reference(args, tmp_path)
    got = run(args + ["--split", split], ranks, tmp_path)
    assert list(got["split"]) == [int(v) for v in split.split(",")]
    assert differing(ref, got, result_keys(ref)) == []


@pytest.mark.slow
@pytest.mark.parametrize("ranks,split,args", [(1, "20", GRADIENT), (3, "7,1,12", GRADIENT),
                                              (3, "7,1,12", COMPACT)])
def test_torchrun_reproduces_the_one_process_run(tmp_path, ranks, split, args):
    ref = reference(args, tmp_path)
    got = run(args + ["--split", split], ranks, tmp_path, torchrun=True)
    assert list(got["split"]) == [int(v) for v in split.split(",")]
    assert differing(ref, got, result_keys(ref)) == []


@pytest.mark.slow
def test_sending_difference_adjoints_back_to_their_owner_rounds_the_gradient_differently(
        tmp_path):
    # With --adjoint-exchange sum the owner adds a neighbour's share of its boundary plane
    # after its own terms: (own + H) + share where one process forms (own + share) + H in one
    # kernel call, so the gradient near the slab boundaries moves by float32 rounding. The
    # forward results do not depend on it.
    ref = reference(GRADIENT, tmp_path)
    got = run(GRADIENT + ["--split", "7,1,12", "--adjoint-exchange", "sum"], 3, tmp_path)
    assert differing(ref, got, result_keys(ref, gradient=False)) == []
    grads = [f"grad_{e}" for e in ("ex", "ey", "ez")]
    assert differing(ref, got, grads) != []
    scale = max(np.abs(ref[k]).max() for k in grads)
    for k in grads:
        np.testing.assert_allclose(got[k], ref[k], rtol=0, atol=2e-6 * scale)


QUICK = ["--gradient", "--steps", "12"]


def test_two_ranks_reproduce_the_one_process_run_bit_for_bit(tmp_path):
    # The quick suite's distributed case: a halo plane sent or sliced wrongly moves the
    # fields, DFTs, flux or gradient near the slab face.
    ref = reference(QUICK, tmp_path)
    got = run(QUICK + ["--split", "9,11"], 2, tmp_path)
    assert list(got["split"]) == [9, 11]
    assert differing(ref, got, result_keys(ref)) == []


def named_first(output):
    """The ranks a failed run names as its first failure."""
    return {int(r) for r in re.findall(r"rank (\d+) failed first", output)}


def root_cause_rank(output):
    """The rank torchrun's agent names as the root cause, or None."""
    found = re.search(r"Root Cause.*?rank\s*: (\d+)", output, re.S)
    return int(found.group(1)) if found else None


# (launcher, fault, driver arguments, two-core seconds, what the message says of the rank)
FAULT_CASES = [
    (False, "raise:1:1", [], 7.0, "rank 1: failure injected at step 1"),
    (True, "raise:2:1", [], 8.0, "rank 2: failure injected at step 1"),
    (True, "raise:1:1", [], 8.0, "rank 1: failure injected at step 1"),
    # The rank that raised ends 2.5 s after its neighbours lost it: they wait for it, so that
    # torchrun's root cause (the earliest failure, in whole seconds) is the rank that raised.
    (True, "slowraise:1:1", [], 11.0, "rank 1: failure injected at step 1"),
    (False, "kill:1:2", [], 7.0, "was killed by SIGKILL"),
    (True, "kill:1:2", [], 8.0, ""),
    # A rank that stops answering: its neighbours time out after --timeout seconds, and the
    # run names it, not the neighbour whose wait ended first.
    (False, "hang:1:1", ["--timeout", "3"], 14.0, "stopped answering"),
    (True, "hang:1:1", ["--timeout", "3"], 14.0, "stopped answering"),
    (False, "stop:1:1", ["--timeout", "3"], 14.0, "was stopped (SIGSTOP)"),
    (True, "stop:1:1", ["--timeout", "3"], 14.0, ""),
    (False, "hang:2:3", ["--timeout", "3"], 16.0, "stopped answering"),
]


@pytest.mark.slow
@pytest.mark.parametrize("torchrun,fault,args,seconds,message", FAULT_CASES)
def test_a_failing_rank_is_named_as_the_first_failure(tmp_path, torchrun, fault, args, seconds,
                                                      message):
    ranks = 4 if fault == "hang:2:3" else 3
    proc = run(args, ranks, tmp_path, torchrun=torchrun, check=False, seconds=seconds,
               fault=fault)
    output = proc.stdout + proc.stderr
    culprit = int(fault.split(":")[1])
    assert proc.returncode != 0
    assert message in output
    named = named_first(output)
    if torchrun:
        # Every rank's error names the culprit; one killed by a signal writes none, and the
        # agent names it itself.
        assert named <= {culprit}, output
        assert named == {culprit} or root_cause_rank(output) == culprit, output
        if "raise" in fault:
            # A rank that ends because a neighbour failed is no root cause.
            assert root_cause_rank(output) == culprit, output
    else:
        assert named == {culprit}, output
        assert f"distributed run failed: rank {culprit} failed first" in output
    assert not any(tmp_path.glob("*.npz"))
    assert left_behind(tmp_path) == []


def left_behind(tmp_path):
    """Processes still running with the run's SLAB_TEST_RUN in their environment."""
    token = f"SLAB_TEST_RUN={tmp_path}".encode()
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        try:
            if proc.name.isdigit() and token in (proc / "environ").read_bytes().split(b"\0"):
                found.append(int(proc.name))
        except OSError:
            pass
    return found


@pytest.mark.parametrize("ranks,fault,args,message", [
    (1, "nan:0:3", ["--check-finite", "1"], "non-finite field: rank 0 first, at step 3"),
    pytest.param(3, "nan:1:3", ["--check-finite", "1"],
                 "non-finite field: rank 1 first, at step 3", marks=pytest.mark.slow),
    # The default checks every 10 steps: the rank is still the first, the step a bound.
    pytest.param(3, "nan:1:3", [], "non-finite field: rank 1 first", marks=pytest.mark.slow),
])
def test_a_non_finite_field_names_the_first_rank_and_step(tmp_path, ranks, fault, args, message):
    # The NaN lies away from the observer plane: the flux would stay finite.
    proc = run(args, ranks, tmp_path, check=False, fault=fault)
    output = proc.stdout + proc.stderr
    assert proc.returncode != 0
    assert message in output, output
    if ranks > 1:
        assert named_first(output) == {1}, output
    assert not any(tmp_path.glob("*.npz"))


def write_records(directory, errors, progress):
    for r, (stamp, lost) in errors.items():
        slabs.write_json(directory / f"error{r}", {"stamp": stamp, "lost": lost, "culprit": r,
                                                   "what": f"error of rank {r}", "text": ""})
    for r, calls in progress.items():
        slabs.write_json(directory / f"progress{r}", {"pid": os.getpid(), "calls": calls,
                                                      "step": calls // 2, "beat": 0.0})


@pytest.mark.parametrize("errors,progress,exits,culprit", [
    # A rank's own error is the cause, even stamped after a lost connection.
    ({0: (1.0, True), 1: (2.0, False), 2: (1.5, True)}, {}, {}, 1),
    # Only lost connections: the rank that died without an error.
    ({0: (1.0, True), 2: (1.5, True)}, {}, {1: -9}, 1),
    # Only timeouts, a rank still running without an error: the one that made the fewest
    # calls, not the one whose wait ended first.
    ({0: (1.0, True), 1: (1.1, True), 3: (1.2, True)}, {0: 7, 1: 7, 2: 6, 3: 7}, {}, 2),
])
def test_the_first_failure_is_told_from_the_records(tmp_path, errors, progress, exits, culprit):
    write_records(tmp_path, errors, progress)
    assert slabs.diagnose(str(tmp_path), 4, exits)[0] == culprit


# The agent's SIGTERM reaching a failing rank while torch's `record` writes its error file:
# the exception's text is made while the file is written, so sending the signal from there
# lands inside the write. Without the hold the rank dies with no file or half of one.
RECORD_SCRIPT = """
import os, signal, sys, time
from fdtd_operators import slabs

class Failure(RuntimeError):
    def __str__(self):
        if {terminate}:
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(0.2)
        return "failure of this rank"

def main():
    raise Failure()

sys.exit(slabs.record(main)())
"""


@pytest.mark.parametrize("terminate,exit_code", [(True, -15), (False, 1)])
def test_a_failing_rank_writes_its_whole_error_file_before_sigterm_ends_it(tmp_path,
                                                                            terminate,
                                                                            exit_code):
    error_file = tmp_path / "error.json"
    env = dict(os.environ, TORCHELASTIC_ERROR_FILE=str(error_file))
    proc = subprocess.run([sys.executable, "-c", RECORD_SCRIPT.format(terminate=terminate)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == exit_code, proc.stderr
    record = json.loads(error_file.read_text())
    assert record["message"]["message"] == "Failure: failure of this rank"


@pytest.mark.parametrize("argv,message", [
    (["--ranks", "0"], "--ranks must be 1 or more, not 0"),
    (["--ranks", "-1"], "--ranks must be 1 or more, not -1"),
])
def test_ranks_below_one_are_refused(argv, message, capsys):
    with pytest.raises(SystemExit):
        distributed_slabs.arguments(argv)
    assert message in capsys.readouterr().err


def limited_run(tmp_path, limit, args):
    """The one-process run with a file size limit (ulimit -f) of `limit` bytes."""
    import resource
    import signal

    def limit_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)      # a write past it fails: EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    env = dict(os.environ, FDTD_HOST_THREADS="1", FDTD_MODULE=str(MODULE),
               PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, str(EXAMPLE), *args], env=env, capture_output=True,
                          text=True, timeout=MIN_TIMEOUT, preexec_fn=limit_files)


@pytest.mark.parametrize("option,limit,what", [
    ("--out", 16384, "results"),
    pytest.param("--plot", 4096, "slabs and halos", marks=pytest.mark.skipif(
        importlib.util.find_spec("matplotlib") is None, reason="needs matplotlib")),
])
def test_a_file_that_cannot_be_written_whole_leaves_the_old_one(tmp_path, option, limit, what):
    path = tmp_path / "kept"
    path.write_bytes(b"old contents")
    proc = limited_run(tmp_path, limit, ["--steps", "4", option, str(path)])
    assert proc.returncode != 0
    assert f"could not write the {what} {path}" in proc.stderr
    assert "the old one is left as it was" in proc.stderr
    assert path.read_bytes() == b"old contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept"]      # no temporary left


@pytest.mark.parametrize("split,ranks,message", [
    ("", 21, "21 ranks cannot split 20 x node planes"),
    ("5,0,15", 3, "every slab needs at least one x node plane"),
    ("9,11", 3, "--split lists 2 slabs for 3 ranks"),
    ("9,10", 2, "--split sums to 19 planes, the grid has 20"),
])
def test_a_split_the_grid_cannot_take_is_refused(split, ranks, message):
    with pytest.raises(ValueError, match=message):
        slabs.parse_split(split, 20, ranks)


@pytest.mark.parametrize("argv,message", [
    (["--gradient", "--e-update", "bounded"], "--gradient needs --e-update cpml"),
    (["--psi", "compact", "--e-update", "bounded"], "--psi compact needs --e-update cpml"),
    (["--gradient", "--codes", "4", "4", "5", "5", "0", "0"], "mirrored (5) faces"),
    (["--codes", "2", "2", "0", "0", "0", "0"], "a periodic x face needs a wrap-around"),
])
def test_a_run_the_slabs_cannot_reproduce_is_refused(argv, message, capsys):
    with pytest.raises(SystemExit):
        distributed_slabs.arguments(argv)
    assert message in capsys.readouterr().err


def test_slabs_hold_one_halo_plane_per_neighbour():
    nx = 20
    parts = [slabs.Slab([5, 1, 13, 1], r, nx) for r in range(4)]
    assert [(s.lo, s.a, s.b, s.hi) for s in parts] == [(0, 0, 5, 6), (4, 5, 6, 7),
                                                      (5, 6, 19, 20), (18, 19, 20, 20)]
    # Node planes (ey) and cells (hy) owned, in local indices; the last slab owns no cell.
    assert [s.owned("ey") for s in parts] == [(0, 5), (1, 2), (1, 14), (1, 2)]
    assert [s.owned("hy") for s in parts] == [(0, 5), (1, 2), (1, 14), (1, 1)]


def test_the_split_is_drawn_with_its_halos(tmp_path):
    # Four slabs, one of them a single plane: a 900 x 420 PNG (0.6 inch per rank), or, without
    # matplotlib, no file.
    path = tmp_path / "figures" / "slabs.png"
    args = distributed_slabs.arguments(["--plot", str(path)])
    written = distributed_slabs.plot_slabs(args, [5, 1, 13, 1])
    if importlib.util.find_spec("matplotlib") is None:
        assert written is None and not path.exists()
        return
    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", head[16:24]) == (900, 420)


def bits(t):
    return t.contiguous().view(torch.int32)


def test_an_inner_slab_takes_the_interior_kernel_unless_it_sees_the_global_codes(ops):
    # ey with zeroed x faces (code 4) and held z faces: the whole component runs the general
    # kernel. An inner slab whose x faces are inner faces gets them held by the bounded
    # update, so all four codes hold, and the launcher takes the interior kernel, whose fused
    # curl term rounds differently. Given the global codes, offset 0 and its local extent, and
    # the range of its owned planes, the slab computes every node as the whole component does.
    nx, ny, nz = 12, 7, 6
    g = torch.Generator().manual_seed(3)

    def rand(*s):
        return torch.rand(*s, generator=g) + 0.5

    ey, hx, hz = rand(nx, ny - 1, nz), rand(nx, ny - 1, nz - 1), rand(nx - 1, ny - 1, nz)
    decay, curl = rand(nx, ny - 1, nz), rand(nx, ny - 1, nz)
    inv_dx, inv_dz = rand(nx), rand(nz)

    def whole(x_codes):
        out = ey.clone()
        ops.update_electric_ey_standard(out, hx, hz, decay, curl, inv_dx, inv_dz, *x_codes, 0, 0,
                                        None, None)
        return out

    lo, a, b, hi = 3, 4, 8, 9               # owned nodes [a, b), arrays hold nodes [lo, hi)

    def slab(offset, extent):
        out = ey[lo:hi].clone()
        ops.update_electric_ey_standard_bounded(
            out, hx[lo:hi].contiguous(), hz[lo:hi - 1].contiguous(), decay[lo:hi].contiguous(),
            curl[lo:hi].contiguous(), inv_dx[lo:hi].contiguous(), inv_dz, 4, 4, 0, 0, a - lo,
            b - lo, offset, extent, None, None)
        return out[a - lo:b - lo]

    general, interior = whole((4, 4))[a:b], whole((0, 0))[a:b]
    assert torch.equal(bits(slab(0, hi - lo)), bits(general))          # the driver's call
    honest = slab(lo, nx)                                              # true place in the grid
    assert torch.equal(bits(honest), bits(interior))
    differ = bits(honest) != bits(general)
    assert differ.any()
    # Only updated nodes differ (the held z faces are copies), by rounding: a few ulp of the
    # slab's largest value (more of a node's own where its terms cancel).
    assert not differ[:, :, 0].any() and not differ[:, :, -1].any()
    ulp = torch.abs(general).max().double() * 2.0 ** -23
    assert torch.abs(honest - general).max().double() <= 4 * ulp
