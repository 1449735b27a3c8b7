"""A 3-D Yee grid split along x into slabs over torch.distributed, bit-identical to one process:
the layer a driver of one's own imports (docs/distributed.md is the recipe behind it).

- `parse_split`, `Slab`: which x node planes and cells a rank owns, and the halo planes its
  arrays hold besides.
- `SlabGrid`: one rank's fields, psi and coefficients, sliced from the global grid's (the x
  CPML and spacing vectors from the local origin), its forward step (CPML H, halo exchange of
  hy and hz, E by full-psi CPML or by the x-slab bounded update with corrections, exchange of
  ey and ez), the reverse CPML chain with its difference-adjoint exchanges, owner-only point
  sources and observer rows, and the owned planes for `gather`.
- `plane_flux`: a plane DFT's flux, each global row in a slot of its owner, exact under
  all_reduce and the same for every split.
- `Comm`: the exchanges and reductions (a no-op set for one process). Every call counts as
  progress, which a heartbeat file shows to the other ranks and the launcher.
- `launch`: runs a rank function under torchrun, as N local processes (`--ranks N`) or as one
  process. A failing run names the rank that failed first: the one that raised, the one that
  died or was stopped, or the one that stopped answering while its neighbours timed out; it
  ends in bounded time and leaves no rank behind.
- `check_finite`: every k steps, which rank went non-finite first and at which step.

    from fdtd_operators import slabs
    def rank_main(args, comm):
        slab = slabs.Slab(slabs.parse_split("", nx, comm.world), comm.rank, nx)
        grid = slabs.SlabGrid(ops, global_grid, slab, comm)
        for n in range(steps):
            comm.step = n
            grid.update_h(); grid.exchange_h()
            grid.update_e(); grid.add_point_source("ez", node, value); grid.exchange_e()
        return slabs.gather(comm, grid.owned_arrays())
    slabs.launch(rank_main, args, ranks=args.ranks, timeout=args.timeout, report=print)
"""
import datetime
import json
import multiprocessing
import multiprocessing.connection
import os
import pickle
import signal
import sys
import tempfile
import threading
import time
import traceback

import numpy as np
import torch
import torch.distributed as dist

X = "xyz"
E_PARTNERS = {"ex": ("hy", "hz"), "ey": ("hx", "hz"), "ez": ("hx", "hy")}
H_PARTNERS = {"hx": ("ey", "ez"), "hy": ("ex", "ez"), "hz": ("ex", "ey")}
COMPONENTS = tuple(E_PARTNERS) + tuple(H_PARTNERS)
CPU = torch.device("cpu")


def derivative_axes(c):
    return [a for a in X if a != c[1]]


def pos_neg(c):
    """Derivative axes of component c named as the reverse operators name them."""
    i = X.index(c[1])
    return X[(i + 1) % 3], X[(i + 2) % 3]


def x_is_node_indexed(c):
    """True for the components whose x index counts nodes (ey, ez, hx), false for cells."""
    return (c[0] == "e") != (c[1] == "x")


def shape(c, n):
    nx, ny, nz = n
    if c[0] == "e":
        return tuple(m - (a == c[1]) for a, m in zip(X, (nx, ny, nz)))
    return tuple(m - (a != c[1]) for a, m in zip(X, (nx, ny, nz)))


def parse_split(text, nx, ranks):
    """Node planes owned by each rank: the --split list, or as even as nx allows."""
    if text:
        counts = [int(v) for v in text.split(",")]
        if len(counts) != ranks:
            raise ValueError(f"--split lists {len(counts)} slabs for {ranks} ranks")
    else:
        if ranks > nx:
            raise ValueError(f"{ranks} ranks cannot split {nx} x node planes")
        counts = [nx // ranks + (r < nx % ranks) for r in range(ranks)]
    if min(counts) < 1:
        raise ValueError(f"every slab needs at least one x node plane (--split {text})")
    if sum(counts) != nx:
        raise ValueError(f"--split sums to {sum(counts)} planes, the grid has {nx}")
    return counts


class Slab:
    """Rank r owns nodes [a, b) and cells [a, min(b, nx - 1)); its arrays hold nodes [lo, hi):
    one halo node below a (a rank on its left) and one above b - 1 (a rank on its right)."""

    def __init__(self, counts, rank, nx):
        self.rank, self.ranks, self.nx = rank, len(counts), nx
        self.a = sum(counts[:rank])
        self.b = self.a + counts[rank]
        self.left = rank - 1 if rank > 0 else None
        self.right = rank + 1 if rank + 1 < len(counts) else None
        self.lo = self.a - (self.left is not None)
        self.hi = self.b + (self.right is not None)
        self.nodes = self.hi - self.lo

    def owned(self, c):
        """Local x range [begin, end) of the planes of c this rank owns."""
        end = self.b if x_is_node_indexed(c) else min(self.b, self.nx - 1)
        return self.a - self.lo, end - self.lo

    def x_slice(self, c):
        """Global x planes of c held in the local arrays."""
        n = self.nodes if x_is_node_indexed(c) else self.nodes - 1
        return slice(self.lo, self.lo + n)

    def local_index(self, c, i):
        """Local x index of global plane i of c if this rank owns it, else None."""
        begin, end = self.owned(c)
        li = i - self.lo
        return li if begin <= li < end else None


# -- communication, progress and failures -----------------------------------------------------

class CommError(RuntimeError):
    """A send, receive or collective failed: the cause is on another rank (or the network)."""


class Comm:
    """Point-to-point plane exchange and reductions; a no-op set for a single process.

    Every call adds one to `calls` on entry; with a `directory`, a heartbeat thread writes
    (pid, calls, step, time) to `progress<rank>` there every BEAT seconds, so that a rank
    that stops answering is told from the neighbours that wait for it."""

    BEAT = 0.2

    def __init__(self, rank=0, world=1, directory=None):
        self.rank, self.world, self.active = rank, world, world > 1
        self.directory, self.seconds, self.calls, self.step = directory, 0.0, 0, -1
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        if self.directory is None or self._thread is not None:
            return
        self._beat()
        self._thread = threading.Thread(target=self._beat_loop, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()

    def _beat(self):
        write_json(os.path.join(self.directory, f"progress{self.rank}"),
                   {"pid": os.getpid(), "calls": self.calls, "step": self.step,
                    "beat": time.time()})

    def _beat_loop(self):
        while not self._stop.wait(self.BEAT):
            try:
                self._beat()
            except OSError:
                return

    def _guard(self, what, call):
        self.calls += 1
        try:
            return call()
        except Exception as error:
            raise CommError(f"rank {self.rank}: {what} at step {self.step} failed: {error}") \
                from error

    def exchange(self, sends, recvs):
        """sends: (plane, peer) pairs; recvs: (destination plane, peer) pairs, in the same
        component order on both sides, so the k-th plane a rank sends to a peer is the k-th
        plane that peer receives from it."""
        if not self.active or not (sends or recvs):
            return
        started = time.perf_counter()

        def run():
            works = [dist.isend(t.contiguous(), peer, tag=k) for k, (t, peer) in enumerate(sends)]
            buffers = [(torch.empty_like(dst), dst, peer) for dst, peer in recvs]
            works += [dist.irecv(buf, peer, tag=k) for k, (buf, _, peer) in enumerate(buffers)]
            for w in works:
                w.wait()
            for buf, dst, _ in buffers:
                dst.copy_(buf)

        self._guard("exchange", run)
        self.seconds += time.perf_counter() - started

    def all_reduce(self, tensor, op=None):
        if self.active:
            self._guard("all_reduce", lambda: dist.all_reduce(tensor, op=op or dist.ReduceOp.SUM))
        return tensor

    def gather_object(self, value):
        """[value of every rank] on rank 0, None elsewhere."""
        if not self.active:
            return [value]
        parts = [None] * self.world if self.rank == 0 else None
        self._guard("gather", lambda: dist.gather_object(value, parts, dst=0))
        return parts


def gather(comm, arrays):
    """The owned planes of every rank, joined along x on rank 0 (None elsewhere). Plane DFT
    accumulators (keys starting with 'dft') have their x index second."""
    parts = comm.gather_object(arrays)
    if parts is None:
        return None
    return {k: np.concatenate([q[k] for q in parts], axis=1 if k.startswith("dft") else 0)
            for k in arrays}


def write_json(path, value):
    """Writes `value` to `path` in one piece (a temporary file renamed over it)."""
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class RunFailed(RuntimeError):
    """The run failed; the message names the rank that failed first."""


class NonFiniteField(RuntimeError):
    """A field went non-finite; `culprit` is the rank where it did first."""

    def __init__(self, message, culprit):
        super().__init__(message)
        self.culprit = culprit


def process_state(pid):
    """'gone', 'stopped' or 'running' for a local process id (a zombie is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return "gone"
        except PermissionError:
            pass
        return "running"
    return {"Z": "gone", "X": "gone", "T": "stopped", "t": "stopped"}.get(state, "running")


def diagnose(directory, world, exits=None, me=None):
    """(culprit rank, what it did, its traceback or '') from the error and progress files of
    `directory`, and, from a launcher, the exit codes of the ranks (`exits`: rank -> code for
    the ranks that ended). In order: the first error a rank raised of its own (not a lost
    connection or a timeout); a rank that ended without an error (a signal); a rank that is
    stopped; else the rank that stopped answering: one still running without an error, with
    the fewest communication calls, the oldest heartbeat breaking ties."""
    exits = exits or {}
    errors = {r: read_json(os.path.join(directory, f"error{r}")) for r in range(world)}
    errors = {r: e for r, e in errors.items() if e}
    progress = {r: read_json(os.path.join(directory, f"progress{r}")) for r in range(world)}
    own = sorted((e["stamp"], r) for r, e in errors.items() if not e["lost"])
    if own:
        e = errors[own[0][1]]
        return e["culprit"], e["what"], e["text"]
    states = {}
    for r in range(world):
        if r in exits:
            states[r] = "gone"
        elif progress.get(r) and r != me:
            states[r] = process_state(progress[r]["pid"])
    # Ranks this directory knows of: those with a heartbeat (under torchrun, this node's)
    # and those the launcher saw end.
    silent = [r for r in range(world) if r not in errors and r != me
              and (progress.get(r) or r in exits)]
    for r in silent:
        if states.get(r) == "gone":
            code = exits.get(r)
            how = (f"was killed by {signal.Signals(-code).name}" if code is not None and code < 0
                   else f"exited with status {code} without an error" if code is not None
                   else "ended without an error")
            return r, how, ""
    for r in silent:
        if states.get(r) == "stopped":
            return r, "was stopped (SIGSTOP) and stopped answering", ""
    if silent:
        def rank_key(r):
            p = progress.get(r) or {"calls": -1, "beat": 0.0}
            return p["calls"], p["beat"], r
        r = min(silent, key=rank_key)
        p = progress.get(r) or {}
        return r, (f"stopped answering after {p.get('calls', '?')} exchanges, at step "
                   f"{p.get('step', '?')}"), ""
    if errors:
        r = min(errors, key=lambda q: errors[q]["stamp"])
        return r, errors[r]["what"], errors[r]["text"]
    return None, "", ""


def failure_message(culprit, what, text, others):
    then = ", ".join(str(r) for r in others if r != culprit) or "none"
    return (f"distributed run failed: rank {culprit} failed first: {what} (then ranks: {then})"
            + (f"\n{text}" if text else ""))


def record_error(directory, rank, error):
    """Writes what this rank failed with, stamped now: before its process group goes down,
    so a neighbour's lost connection that follows has a later stamp."""
    if directory is None:
        return
    lost = isinstance(error, CommError)
    what = f"{type(error).__name__}: {error}".splitlines()[0]
    write_json(os.path.join(directory, f"error{rank}"),
               {"stamp": time.time(), "lost": lost, "culprit": getattr(error, "culprit", rank),
                "what": what, "text": traceback.format_exc()})


def run_rank(target, args, rank, world, init_method=None, directory=None, device="cpu",
             timeout=120.0, decide=False):
    """Runs target(args, comm) as rank `rank` of `world`: the process group, the heartbeat,
    the error record before the group goes down. With `decide` (torchrun, where no launcher
    of ours reads the records), a failing rank names the first failure in its own error."""
    comm = Comm(rank, world, directory)
    comm.start()
    try:
        if world > 1:
            if directory is not None:
                # The ranks that share the directory: all of a spawned run, the local ones of
                # a torchrun node.
                local = int(os.environ.get("LOCAL_WORLD_SIZE", world)) if decide else world
                comm._guard("start-up", lambda: wait_for_ranks(directory, local,
                                                               max(300.0, timeout)))
            backend = "nccl" if device == "cuda" else "gloo"
            if device == "cuda":
                torch.cuda.set_device(int(os.environ.get("LOCAL_RANK", rank)))
            comm._guard("init_process_group", lambda: dist.init_process_group(
                backend, init_method=init_method, rank=rank, world_size=world,
                timeout=datetime.timedelta(seconds=timeout)))
        return target(args, comm)
    except BaseException as error:
        record_error(directory, rank, error)
        if decide and directory is not None and world > 1:
            culprit, what, _ = wait_for_diagnosis(directory, world, rank, error)
            raise RunFailed(failure_message(culprit, what, "", [])) from error
        raise
    finally:
        comm.stop()
        if dist.is_initialized():
            dist.destroy_process_group()


def wait_for_ranks(directory, count, patience):
    """Waits until `count` ranks have written their first heartbeat into `directory`: on a
    loaded machine starting the interpreters can take longer than the process group's
    timeout, which should bound the exchanges only."""
    deadline = time.time() + patience
    while True:
        started = sum(name.startswith("progress") and not name.endswith(".tmp")
                      for name in os.listdir(directory))
        if started >= count:
            return
        if time.time() > deadline:
            raise TimeoutError(f"{count - started} of {count} ranks did not start within "
                               f"{patience:g} s")
        time.sleep(0.05)


def wait_for_diagnosis(directory, world, rank, error, patience=2.0):
    """The first failure as seen from this rank: its own error, or for a lost connection the
    neighbour's record, waited for a little while it is not yet conclusive."""
    if not isinstance(error, CommError):
        return getattr(error, "culprit", rank), f"{type(error).__name__}: {error}", ""
    deadline = time.time() + patience
    while True:
        culprit, what, text = diagnose(directory, world, me=rank)
        conclusive = "stopped answering" not in what
        if culprit is not None and (conclusive or time.time() > deadline):
            break
        if time.time() > deadline:
            return rank, f"{type(error).__name__}: {error}", ""
        time.sleep(0.1)
    if what.startswith("was stopped"):
        # A stopped process never ends by itself: the launcher's SIGTERM waits for it.
        progress = read_json(os.path.join(directory, f"progress{culprit}"))
        if progress:
            try:
                os.kill(progress["pid"], signal.SIGKILL)
            except OSError:
                pass
    return culprit, what, text


def _spawned(target, args, rank, world, directory, threads, device, timeout):
    os.environ.setdefault("FDTD_HOST_THREADS", str(threads))
    result = run_rank(target, args, rank, world, f"file://{directory}/init", directory, device,
                      timeout)
    if rank == 0:
        # The launcher reports: its stdout is the one a closed pipe is handled on.
        with open(os.path.join(directory, "result.tmp"), "wb") as f:
            pickle.dump(result, f)
        os.replace(os.path.join(directory, "result.tmp"), os.path.join(directory, "result"))


def spawn(target, args, world, threads, device="cpu", timeout=120.0, report=None):
    """Runs `world` ranks as local processes. When one fails, the others get a little time to
    end by themselves (a lost connection ends them at once, a timeout after `timeout`
    seconds); then the first failure is named from the records and the ranks still running
    are killed."""
    ctx = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as directory:
        procs = [ctx.Process(target=_spawned, args=(target, args, r, world, directory, threads,
                                                    device, timeout))
                 for r in range(world)]
        for p in procs:
            p.start()
        exits, failed_at = {}, None
        grace = min(timeout, 5.0) + 2.0
        try:
            while len(exits) < world:
                multiprocessing.connection.wait(
                    [p.sentinel for r, p in enumerate(procs) if r not in exits], timeout=0.2)
                for r, p in enumerate(procs):
                    if r not in exits and p.exitcode is not None:
                        exits[r] = p.exitcode
                        if p.exitcode != 0 and failed_at is None:
                            failed_at = time.time()
                if failed_at is not None and time.time() - failed_at > grace:
                    break
            if failed_at is None:
                with open(os.path.join(directory, "result"), "rb") as f:
                    result = pickle.load(f)
                if report is not None:
                    report(args, result, world)
                return
            culprit, what, text = diagnose(directory, world, exits)
        finally:
            for p in procs:
                if p.exitcode is None:
                    p.kill()
                p.join()
        failed = sorted(r for r, code in exits.items() if code != 0)
        sys.exit(failure_message(culprit, what, text, failed))


def torchrun_directory():
    """A directory every local rank of a torchrun attempt shares (the agent's log directory
    of the attempt, removed by it at the end), or None."""
    error_file = os.environ.get("TORCHELASTIC_ERROR_FILE")
    if not error_file:
        return None
    return os.path.dirname(os.path.dirname(error_file))


def launch(target, args, ranks=None, timeout=120.0, device="cpu", report=None, name="slabs"):
    """Runs target(args, comm) on every rank: under torchrun (RANK and WORLD_SIZE set), as
    `ranks` local processes, or as one process (ranks None or 1). Rank 0 passes its result
    to report(args, result, world). Returns the result of a one-process run or of rank 0
    under torchrun."""
    under_launcher = "RANK" in os.environ and "WORLD_SIZE" in os.environ
    if ranks is not None and ranks < 1:
        sys.exit(f"{name}: --ranks must be 1 or more, not {ranks}")
    if ranks is not None and under_launcher:
        sys.exit("--ranks spawns its own processes: leave it out under torchrun")
    if under_launcher:
        rank, world = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
        local = int(os.environ.get("LOCAL_WORLD_SIZE", world))
        os.environ.setdefault("FDTD_HOST_THREADS", str(max(1, (os.cpu_count() or 1) // local)))
        result = run_rank(target, args, rank, world, "env://", torchrun_directory(), device,
                          timeout, decide=True)
        if rank == 0 and report is not None:
            report(args, result, world)
        return result
    world = ranks or 1
    if world == 1:
        try:
            result = run_rank(target, args, 0, 1)
        except NonFiniteField as error:
            sys.exit(f"{name}: {error}")
        if report is not None:
            report(args, result, 1)
        return result
    spawn(target, args, world, max(1, (os.cpu_count() or 1) // world), device, timeout, report)
    return None


# -- finiteness ------------------------------------------------------------------------------

def check_finite(comm, grid, step, every, last=False):
    """Every `every` steps (and at the last), all ranks test their owned planes and agree
    on the first rank that went non-finite: the lowest step at which a rank found its own
    field non-finite before any plane it received was, the lowest rank among equals. Raises
    NonFiniteField on every rank naming it, so the run stops at the same check everywhere."""
    if every <= 0 or not (last or (step + 1) % every == 0):
        return
    grid.note_finite(step)
    inf = float("inf")
    # Per rank: the step its own field went non-finite if no bad plane reached it before,
    # and whether it holds any non-finite value.
    status = torch.full((2, comm.world), inf, dtype=torch.float64)
    status[1].zero_()
    if grid.origin_step is not None:
        status[0, comm.rank] = grid.origin_step
    status[1, comm.rank] = float(grid.any_bad)
    comm.all_reduce(status[0:1], dist.ReduceOp.MIN if comm.active else None)
    comm.all_reduce(status[1:2], dist.ReduceOp.MAX if comm.active else None)
    if not status[1].any():
        return
    first = status[0]
    if torch.isfinite(first).any():
        culprit = int(torch.argmin(first))
        at = int(first[culprit])
        where = f"at step {at}"
    else:
        culprit = int(torch.nonzero(status[1])[0])
        where = f"by step {step}"
    bad = [int(r) for r in torch.nonzero(status[1]).flatten()]
    raise NonFiniteField(f"non-finite field: rank {culprit} first, {where} (checked every "
                         f"{every} steps; non-finite at step {step} on ranks "
                         f"{', '.join(map(str, bad))})", culprit)


def all_finite(tensors):
    return all(bool(torch.isfinite(t).all()) for t in tensors)


# -- one rank's grid -------------------------------------------------------------------------

class SlabGrid:
    """One rank's arrays of the global grid `g`, and its forward and reverse steps.

    `g` describes the whole grid as every rank builds it: n (nodes), dt, eps (per E
    component, a numpy array of the global shape), cpml_e / cpml_h (per axis: inv_kappa, b,
    c of E nodes and of H cells), inv_e / inv_h (per axis: the spacing vectors), codes (per
    axis: the E face codes of the global grid). `mode` is 'cpml' (full-psi CPML E updates)
    or 'bounded' (x-slab standard updates and the CPML corrections); `adjoint_exchange` is
    'difference' (bit-identical) or 'sum'."""

    def __init__(self, ops, g, slab, comm, mode="cpml", adjoint_exchange="difference",
                 device=CPU, record=False):
        self.ops, self.g, self.slab, self.comm, self.device = ops, g, slab, comm, device
        self.mode, self.adjoint_exchange, self.record = mode, adjoint_exchange, record
        s = slab
        f32 = dict(dtype=torch.float32, device=device)
        self.n_local = (s.nodes, g.n[1], g.n[2])
        self.f = {c: torch.zeros(shape(c, self.n_local), **f32) for c in COMPONENTS}
        self.decay = {c: torch.ones_like(self.f[c]) for c in COMPONENTS}
        self.eps = {c: torch.from_numpy(np.ascontiguousarray(g.eps[c][s.x_slice(c)])).to(device)
                    for c in E_PARTNERS}
        self.curl = {c: (g.dt / self.eps[c]).contiguous() for c in E_PARTNERS}
        self.curl.update({c: torch.full_like(self.f[c], g.dt) for c in H_PARTNERS})
        self.cpml_e = {a: self.local(g.cpml_e[a], a, s.nodes) for a in X}       # (ik, b, c)
        self.cpml_h = {a: self.local(g.cpml_h[a], a, s.nodes - 1) for a in X}
        self.inv_e = {a: self.local([g.inv_e[a]], a, s.nodes)[0] for a in X}
        self.inv_h = {a: self.local([g.inv_h[a]], a, s.nodes - 1)[0] for a in X}
        self.psi = {(c, a): torch.zeros_like(self.f[c]) for c in COMPONENTS
                    for a in derivative_axes(c)}
        self.codes = {c: self.face_codes(c) for c in E_PARTNERS}
        self.patch = torch.ones(1, 1, 1, **f32)
        self.history = []
        # Finiteness (check_finite): the step at which this rank found a non-finite value of
        # its own (in a plane it sent, or in its owned planes at a check) before any plane it
        # received was non-finite; the step at which a received one first was.
        self.origin_step = self.bad_received = None
        self.any_bad = False
        self.check_planes = False

    def local(self, vectors, a, count):
        """x vectors start at this slab's first local plane; y and z are whole."""
        cut = slice(self.slab.lo, self.slab.lo + count) if a == "x" else slice(None)
        return [torch.as_tensor(v)[cut].contiguous().to(self.device) for v in vectors]

    # -- face codes --------------------------------------------------------------------
    def face_codes(self, c):
        """The four codes of E component c in schema order. The full-psi CPML update holds an
        inner slab face (code 0): a halo node is the neighbour's to update. The bounded update
        gets the global codes and treats the local arrays as a component of their own, with
        the update range cut to the owned planes (see bounded_e)."""
        out = []
        for a in derivative_axes(c):
            low, high = self.g.codes[a]
            if a == "x" and self.mode == "cpml":
                low = low if self.slab.left is None else 0
                high = high if self.slab.right is None else 0
            out += [low, high]
        return out

    # -- forward step --------------------------------------------------------------------
    def update_h(self):
        ops, f = self.ops, self.f
        for h, (e1, e2) in H_PARTNERS.items():
            a1, a2 = derivative_axes(h)
            getattr(ops, f"update_magnetic_{h}_cpml")(
                f[h], f[e1], f[e2], self.decay[h], self.curl[h], self.psi[h, a1],
                self.psi[h, a2], *self.cpml_h[a1], *self.cpml_h[a2], self.inv_h[a1],
                self.inv_h[a2], None, None)

    def update_e(self):
        """The E update; with `record`, first the state the reverse pass reads: H^(n+1/2)
        (after its exchange, halo cells included) and the E psi before the update."""
        ops, f = self.ops, self.f
        if self.record:
            psi_e = {(e, a): self.psi[e, a].clone() for e in E_PARTNERS
                     for a in derivative_axes(e)}
            self.history.append(({h: self.f[h].clone() for h in H_PARTNERS}, psi_e))
        for e, (h1, h2) in E_PARTNERS.items():
            a1, a2 = derivative_axes(e)
            if self.mode == "cpml":
                getattr(ops, f"update_electric_{e}_cpml")(
                    f[e], f[h1], f[h2], self.decay[e], self.curl[e], self.psi[e, a1],
                    self.psi[e, a2], *self.cpml_e[a1], *self.cpml_e[a2], self.inv_e[a1],
                    self.inv_e[a2], *self.codes[e], None, None)
            else:
                self.bounded_e(e, h1, h2, a1, a2)

    def bounded_e(self, e, h1, h2, a1, a2):
        """Standard x-slab update of the owned planes, then the CPML part of each derivative.

        The launcher picks its kernel from the codes it sees: honest offsets would make it
        hold both x faces of an inner slab and take the interior kernel (with its fused
        curl term) where the one-process run, with a global x code 3, 4 or 5, takes the
        general one. So every rank passes the global codes, offset 0 and its local extent,
        and the range of its owned planes: each owned node is computed by the kernel, and
        the formula, the one-process run uses for it. The corrections see the local arrays
        the same way: offsets 0, local full sizes, x vectors sliced from the local origin."""
        ops, f = self.ops, self.f
        begin, end = self.slab.owned(e)
        nx_e = f[e].shape[0]
        getattr(ops, f"update_electric_{e}_standard_bounded")(
            f[e], f[h1], f[h2], self.decay[e], self.curl[e], self.inv_e[a1], self.inv_e[a2],
            *self.codes[e], begin, end, 0, nx_e, None, None)
        sizes = dict(zip(X, f[e].shape))
        for normal in (a1, a2):
            tangent = a2 if normal == a1 else a1
            getattr(ops, f"apply_electric_{e}_cpml_{normal}_correction")(
                f[e], f["h" + tangent], self.curl[e], self.psi[e, normal],
                *self.cpml_e[normal], self.inv_e[normal], 0, 0, 0, *self.g.codes[tangent],
                sizes[tangent], sizes[normal])

    def _exchange(self, sends, recvs):
        check = self.check_planes and self.bad_received is None
        if check and self.origin_step is None and not all_finite(t for t, _ in sends):
            self.origin_step = self.comm.step
        self.comm.exchange(sends, recvs)
        if check and not all_finite(dst for dst, _ in recvs):
            self.bad_received = self.comm.step

    def exchange_h(self):
        """hy and hz of the last owned cell go right: the neighbour's E update of its first
        node reads them as its cell below."""
        s, f = self.slab, self.f
        last = s.owned("hy")[1] - 1
        sends = [(f[c][last], s.right) for c in ("hy", "hz")] if s.right is not None else []
        recvs = [(f[c][0], s.left) for c in ("hy", "hz")] if s.left is not None else []
        self._exchange(sends, recvs)

    def exchange_e(self):
        """ey and ez of the first owned node go left: the neighbour's H update of its last
        cell reads them as its node above."""
        s, f = self.slab, self.f
        first = s.owned("ey")[0]
        sends = [(f[c][first], s.left) for c in ("ey", "ez")] if s.left is not None else []
        recvs = [(f[c][-1], s.right) for c in ("ey", "ez")] if s.right is not None else []
        self._exchange(sends, recvs)

    def add_point_source(self, c, node, value):
        """A soft point source at global node (i, j, k) of c, added by its owner only (before
        the E exchange, so a first owned node reaches the left neighbour's halo too)."""
        i, j, k = node
        li = self.slab.local_index(c, i)
        if li is not None:
            self.ops.add_source_patch(self.f[c], self.patch, li, j, k, value)

    def owned_points(self, c, points):
        """Of global points [(i, j, k), ...] of c, the (position in the list, local point)
        of those this rank owns: a point observer's samples are its owner's alone, and rank 0
        puts the gathered values back in the list's order."""
        out = []
        for q, (i, j, k) in enumerate(points):
            li = self.slab.local_index(c, i)
            if li is not None:
                out.append((q, (li, j, k)))
        return out

    def note_finite(self, step):
        """Tests the owned planes (at a check of check_finite)."""
        owned = (self.f[c][slice(*self.slab.owned(c))] for c in COMPONENTS)
        if not all_finite(owned):
            self.any_bad = True
            if self.origin_step is None and self.bad_received is None:
                self.origin_step = step

    # -- gradient ------------------------------------------------------------------------
    def gradient(self, inject):
        """Permittivity gradient through the reverse CPML chain, on the slab, from the
        recorded forward. inject(lam, n) adds the objective's seeds of step n into the E and
        H adjoints `lam` (on the owned rows only)."""
        ops, g, s = self.ops, self.g, self.slab
        zeros = {c: torch.zeros_like(self.f[c]) for c in COMPONENTS}
        lam = {c: z.clone() for c, z in zeros.items()}
        lam_psi = {k: torch.zeros_like(v) for k, v in self.psi.items()}
        new_psi = {k: torch.zeros_like(v) for k, v in self.psi.items()}
        d = {k: torch.zeros_like(v) for k, v in self.psi.items()}
        new = {c: z.clone() for c, z in zeros.items()}
        grad = {e: torch.zeros_like(self.f[e]) for e in E_PARTNERS}
        step_grad = {e: torch.zeros_like(self.f[e]) for e in E_PARTNERS}
        # The H adjoints hy and hz that take x differences carry one more x plane on a rank
        # with a right neighbour: there the local last node is a halo node, and its
        # difference adjoint (received) must reach the last owned cell as it does in one
        # process. The difference kernel leaves out the last node of the array it is given,
        # so the array is made one plane longer; the extra plane is scratch.
        extend = (s.right is not None and s.b < g.n[0] - 1
                  and self.adjoint_exchange == "difference")
        mu_ext = {h: torch.zeros((self.f[h].shape[0] + extend,) + self.f[h].shape[1:],
                                 dtype=torch.float32, device=self.device) for h in H_PARTNERS}
        mu = {h: mu_ext[h][:self.f[h].shape[0]] for h in H_PARTNERS}
        for n in reversed(range(len(self.history))):
            self.comm.step = n
            h_mid, psi_before = self.history[n]
            inject(lam, n)
            for e, (h1, h2) in E_PARTNERS.items():
                P, Q = pos_neg(e)
                a1, a2 = derivative_axes(e)
                getattr(ops, f"reverse_electric_component_{e}_cpml")(
                    new[e], step_grad[e], new_psi[e, P], new_psi[e, Q], d[e, P], d[e, Q],
                    lam[e], lam_psi[e, P], lam_psi[e, Q], self.decay[e], self.curl[e],
                    self.eps[e], psi_before[e, P], psi_before[e, Q],
                    *self.reverse_vectors(self.cpml_e[P]), *self.reverse_vectors(self.cpml_e[Q]),
                    h_mid[h1], h_mid[h2], self.inv_e[a1], self.inv_e[a2], *self.codes[e])
                ops.accumulate_in_place(grad[e], step_grad[e])
            for h in H_PARTNERS:
                mu[h].copy_(lam[h])
                mu_ext[h][mu[h].shape[0]:].zero_()
            self.backward_differences(d, mu_ext, mu)
            for h in H_PARTNERS:
                P, Q = pos_neg(h)
                getattr(ops, f"reverse_magnetic_component_{h}_cpml")(
                    new[h], new_psi[h, P], new_psi[h, Q], d[h, P], d[h, Q], mu[h],
                    lam_psi[h, P], lam_psi[h, Q], self.decay[h], self.curl[h],
                    *self.reverse_vectors(self.cpml_h[P]), *self.reverse_vectors(self.cpml_h[Q]))
            self.forward_differences(d, new)
            lam, new = new, lam
            lam_psi, new_psi = new_psi, lam_psi
        return grad

    @staticmethod
    def reverse_vectors(vectors):
        inv_kappa, b, c = vectors
        return b, c, inv_kappa

    def backward_differences(self, d, mu_ext, mu):
        """E difference adjoints into the H adjoints. The x differences of the first owned
        node plane (ey's adjoint of D_x hz, ez's of D_x hy) reach the left neighbour's last
        cell: 'difference' sends those planes left into the neighbour's halo node, which
        then runs the same kernel over the same terms as one process; 'sum' adds the share
        into this rank's halo cell and sends that plane back for the owner to add."""
        ops, s = self.ops, self.slab
        x_terms = (("ey", "x"), ("ez", "x"))
        first = s.owned("ey")[0]
        if self.adjoint_exchange == "difference":
            sends = [(d[k][first], s.left) for k in x_terms] if s.left is not None else []
            recvs = [(d[k][-1], s.right) for k in x_terms] if s.right is not None else []
            self.comm.exchange(sends, recvs)
        shares = {}
        for e in E_PARTNERS:
            P, Q = pos_neg(e)
            for axis, h in ((P, "h" + Q), (Q, "h" + P)):
                if axis != "x":
                    ops.accumulate_backward_diff_adjoint(mu[h], d[e, axis], X.index(axis),
                                                         self.inv_e[axis])
                elif self.adjoint_exchange == "difference":
                    ops.accumulate_backward_diff_adjoint(mu_ext[h], d[e, axis], 0,
                                                         self.inv_e[axis])
                else:
                    # The halo cell starts from zero, so after the call it holds the share.
                    if s.left is not None:
                        mu[h][0].zero_()
                    ops.accumulate_backward_diff_adjoint(mu[h], d[e, axis], 0, self.inv_e[axis])
                    shares[h] = mu[h][0].clone()
        if self.adjoint_exchange == "sum":
            self.send_back(shares, ("hz", "hy"), s.left, s.right, s.owned("hy")[1] - 1, mu)

    def forward_differences(self, d, new):
        """H difference adjoints into the E adjoints; the mirror image of
        backward_differences: the x differences of the last owned cell (hy's of D_x ez,
        hz's of D_x ey) reach the right neighbour's first node."""
        ops, s = self.ops, self.slab
        x_terms = (("hy", "x"), ("hz", "x"))
        last = s.owned("hy")[1] - 1
        if self.adjoint_exchange == "difference":
            sends = [(d[k][last], s.right) for k in x_terms] if s.right is not None else []
            recvs = [(d[k][0], s.left) for k in x_terms] if s.left is not None else []
            self.comm.exchange(sends, recvs)
        elif s.left is not None:
            for k in x_terms:       # the halo cell's own terms are the left owner's
                d[k][0].zero_()
        shares = {}
        for h in H_PARTNERS:
            P, Q = pos_neg(h)
            for axis, e in ((P, "e" + Q), (Q, "e" + P)):
                if axis == "x" and self.adjoint_exchange == "sum" and s.right is not None:
                    new[e][-1].zero_()
                    ops.accumulate_forward_diff_adjoint(new[e], d[h, axis], 0, self.inv_h[axis])
                    shares[e] = new[e][-1].clone()
                else:
                    ops.accumulate_forward_diff_adjoint(new[e], d[h, axis], X.index(axis),
                                                        self.inv_h[axis])
        if self.adjoint_exchange == "sum":
            self.send_back(shares, ("ez", "ey"), s.right, s.left, s.owned("ey")[0], new)

    def send_back(self, shares, names, owner, sharer, plane, target):
        """Sends this rank's shares of the owner's plane to it, and adds the shares a
        neighbour computed for this rank's `plane` into it (after this rank's own terms: the
        order that makes the result differ from one process in rounding)."""
        sends = [(shares[c], owner) for c in names] if owner is not None else []
        received = {c: torch.empty_like(target[c][plane]) for c in names}
        recvs = [(received[c], sharer) for c in names] if sharer is not None else []
        self.comm.exchange(sends, recvs)
        if sharer is not None:
            for c in names:
                self.ops.accumulate_in_place(target[c][plane], received[c])

    # -- gathering -----------------------------------------------------------------------
    def owned_arrays(self, dft=None, grad=None):
        """The owned planes of the fields, of plane DFT accumulators {c: (re, im)} whose x
        index is second, and of the gradient {e: tensor}, as numpy arrays for gather."""
        out = {}
        for c in COMPONENTS:
            b, e = self.slab.owned(c)
            out[c] = self.f[c][b:e].cpu().numpy()
        for c, (re, im) in (dft or {}).items():
            b, e = self.slab.owned(c)
            out[f"dft_{c}_re"] = re[:, b:e].cpu().numpy()
            out[f"dft_{c}_im"] = im[:, b:e].cpu().numpy()
        for c, g in (grad or {}).items():
            b, e = self.slab.owned(c)
            out[f"grad_{c}"] = g[b:e].cpu().numpy()
        return out


def plane_flux(ops, slab, comm, dft, pairs, nx, device=CPU):
    """Flux through a z plane per frequency from plane DFT accumulators dft[c] = (re, im) of
    shape (frequencies, local x, y). `pairs`: (E component, H component, signed scale), ex
    with hy and ey with hx. Each global row of each pair has its own slot of `out`, written
    by its owner alone, so the all_reduce adds zeros to it and is exact; the slots are then
    summed in one fixed order on every rank: the flux is the same for every split."""
    nf = dft[pairs[0][0]][0].shape[0]
    width = 2 * nx - 1
    rows = {"ex": 0, "ey": nx - 1}                      # slot offsets of the two pairs
    out = torch.zeros(nf * 2 * width, dtype=torch.float32, device=device)
    for e, h, scale in pairs:
        begin, end = slab.owned(e)
        weights = torch.ones(dft[e][0].shape[2], dtype=torch.float32, device=device)
        zero = torch.zeros_like(weights)
        for fi in range(nf):
            for part in (0, 1):
                ea, hb = dft[e][part][fi], dft[h][part][fi]
                for li in range(begin, end):
                    slot = (fi * 2 + part) * width + rows[e] + slab.lo + li
                    # (ea, eb, ha, hb): ex with hy as (E_a, H_b), ey with hx as (E_b, H_a).
                    args = ((ea[li], zero, zero, hb[li]) if e == "ex"
                            else (zero, ea[li], hb[li], zero))
                    ops.plane_flux_reduce(*args, weights, out, slot, abs(scale))
    comm.all_reduce(out)
    return out.double().reshape(nf, -1).sum(dim=1).cpu().numpy()
