"""A 3-D Yee grid split along x into slabs over torch.distributed, bit-identical to one process:
the layer a driver of one's own imports (docs/distributed.md is the recipe behind it).

- `parse_split`, `Slab`: which x node planes and cells a rank owns, and the halo planes its
  arrays hold besides.
- `SlabGrid`: one rank's fields, psi and coefficients, sliced from the global grid's (the x
  CPML and spacing vectors from the local origin), checked before the first operator call,
  its forward step (CPML H, halo exchange of hy and hz, E by full-psi CPML or by the x-slab
  bounded update with corrections, exchange of ey and ez; full or compact psi), the reverse
  CPML chain with its difference-adjoint exchanges and a hook after each reverse E step,
  owner-only point sources, patches and observer rows, and the owned planes for `gather`.
  Its docstring lists the attributes a subclass may use.
- `plane_flux`: a plane DFT's flux (any normal, any tangential pair with its signed scale,
  weights the sample areas from the spacing vectors, a closed box's face), each global row in
  a slot of its owner, exact under all_reduce and the same for every split.
- `check_cpml_arguments`, `check_grid_vectors`: the CPML and spacing vectors and psi against
  the grid and each operator, with messages naming the operator's argument and both sizes.
- `Comm`: the exchanges and reductions (a no-op set for one process). Every call counts as
  progress, which a heartbeat file shows to the other ranks and the launcher.
- `launch`: runs a rank function under torchrun, as N local processes (`--ranks N`) or as one
  process, and returns rank 0's result. Spawned ranks need a picklable, module-level rank
  function (TypeError else). A failing run raises RunFailed naming the rank that failed
  first: the one that raised, the one that died or was stopped, or the one that stopped
  answering while its neighbours timed out; it ends in bounded time and leaves no rank
  behind, and under torchrun the agent's root cause is the rank that raised (or, for one
  that stopped answering, a neighbour whose error names it).
- `check_finite`: every k steps, which rank went non-finite first and at which step.

    from fdtd_operators import slabs
    def rank_main(args, comm):
        slab = slabs.Slab(slabs.parse_split("", nx, comm.world), comm.rank, nx)
        grid = slabs.SlabGrid(ops, global_grid, slab, comm)
        for n in range(steps):
            comm.step = n
            grid.update_h(); grid.exchange_h()
            grid.update_e(); grid.add_point_source("ez", node, value); grid.exchange_e()
        return grid.gather()
    result = slabs.launch(rank_main, args, ranks=args.ranks, timeout=args.timeout)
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
                    "beat": time.time(),
                    "error_file": os.environ.get("TORCHELASTIC_ERROR_FILE")})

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


def gather(comm, arrays, axes=None):
    """The owned planes of every rank, joined along x on rank 0 (None elsewhere).

    `arrays` maps names to this rank's owned planes (numpy arrays); `axes` maps a name to the
    array's x axis, the one the ranks' pieces are joined along: 0 where a name is not in it
    (fields, gradients), 1 for plane DFT accumulators of shape (frequencies, x, ...). The
    names mean nothing to it; `SlabGrid.owned_axes` gives the axes of `owned_arrays`."""
    axes = axes or {}
    parts = comm.gather_object(arrays)
    if parts is None:
        return None
    return {k: np.concatenate([q[k] for q in parts], axis=axes.get(k, 0)) for k in arrays}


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
    """The run failed; the message names the rank that failed first. `culprit` is that
    rank (None where no record names one)."""

    def __init__(self, message, culprit=None):
        super().__init__(message)
        self.culprit = culprit


def process_cpus():
    """The CPUs this process may run on (its affinity mask, as taskset or a batch system
    sets it), not the machine's count."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def rank_threads(ranks):
    """Host-runtime threads per rank when `ranks` ranks share this process's CPUs."""
    return max(1, process_cpus() // ranks)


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
            if culprit != rank and "stopped answering" not in what:
                outlive(directory, culprit, min(timeout, 30.0))
            raise RunFailed(failure_message(culprit, what, "", []), culprit) from error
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


def outlive(directory, culprit, patience):
    """Under torchrun, a rank that fails because `culprit` did waits, up to `patience`
    seconds, until the culprit's process has ended, and then into the next whole second
    after the culprit's error file was written. torchrun's agent takes the failure with the
    earliest timestamp, in whole seconds, as the root cause, and among equal ones the first
    it saw: a neighbour that ended first, or in the same second, would be named in place of
    the rank that raised. Waiting, this rank is either still running when the agent sees the
    culprit fail (the agent then ends it, and it is no failure of its own), or it fails
    strictly later. A culprit on another node (no heartbeat here) is not waited for."""
    progress = read_json(os.path.join(directory, f"progress{culprit}"))
    if not progress:
        return
    deadline = time.time() + patience
    while process_state(progress["pid"]) != "gone" and time.time() < deadline:
        time.sleep(0.05)
    record = read_json(progress["error_file"]) if progress.get("error_file") else None
    try:
        stamp = int(record["message"]["extraInfo"]["timestamp"])
    except (KeyError, TypeError, ValueError):
        stamp = int(time.time())
    wait = stamp + 1.05 - time.time()
    if wait > 0:
        time.sleep(wait)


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


def check_picklable(target, args):
    """Spawned ranks are new interpreters: the rank function reaches them pickled, by its
    module and name, and so do its arguments. Raises TypeError, before any rank starts, for
    a function they could not import (a lambda, a nested function, one defined in
    `python -c` or an interactive session) or arguments that do not pickle."""
    name = getattr(target, "__qualname__", repr(target))
    module = getattr(target, "__module__", None)
    if module == "__main__" and not getattr(sys.modules.get("__main__"), "__file__", None):
        raise TypeError(f"the rank function {name} is defined in __main__ without a file "
                        "(python -c or an interactive session): spawned ranks cannot import "
                        "it; define it at module level in a file")
    try:
        pickle.dumps((target, args))
    except Exception as error:
        raise TypeError(f"the rank function {name} and its arguments must be picklable for "
                        f"spawned ranks (a module-level function in an importable file): "
                        f"{type(error).__name__}: {error}") from error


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
    """Runs `world` ranks as local processes and returns rank 0's result. When one fails,
    the others get a little time to end by themselves (a lost connection ends them at once,
    a timeout after `timeout` seconds); then the first failure is named from the records,
    the ranks still running are killed, and RunFailed is raised."""
    check_picklable(target, args)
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
                return result
            culprit, what, text = diagnose(directory, world, exits)
        finally:
            for p in procs:
                if p.exitcode is None:
                    p.kill()
                p.join()
        failed = sorted(r for r, code in exits.items() if code != 0)
        raise RunFailed(failure_message(culprit, what, text, failed), culprit)


def torchrun_directory():
    """A directory every local rank of a torchrun attempt shares (the agent's log directory
    of the attempt, removed by it at the end), or None."""
    error_file = os.environ.get("TORCHELASTIC_ERROR_FILE")
    if not error_file:
        return None
    return os.path.dirname(os.path.dirname(error_file))


def launch(target, args, ranks=None, timeout=120.0, device="cpu", report=None, name="slabs"):
    """Runs target(args, comm) on every rank: under torchrun (RANK and WORLD_SIZE set), as
    `ranks` local processes, or as one process (ranks None or 1), and returns rank 0's
    result (what target returned there; under torchrun, each rank gets its own back). Rank 0
    also passes it to report(args, result, world) if given.

    Spawned ranks (`ranks` > 1) are new interpreters: `target` must be a module-level
    function of an importable file and `args` picklable (TypeError before any rank starts,
    else). Each rank runs FDTD_HOST_THREADS = (this process's CPUs) / (local ranks) host
    threads unless the variable is set. A failed run raises RunFailed naming the rank that
    failed first (its `culprit`); a non-finite field in a one-process run raises
    NonFiniteField; under torchrun the RunFailed propagates from every failing rank, for
    the agent's error records. Nothing here exits the process: that is the caller's."""
    under_launcher = "RANK" in os.environ and "WORLD_SIZE" in os.environ
    if ranks is not None and ranks < 1:
        raise ValueError(f"{name}: --ranks must be 1 or more, not {ranks}")
    if ranks is not None and under_launcher:
        raise ValueError(f"{name}: --ranks spawns its own processes: leave it out under "
                         "torchrun")
    if under_launcher:
        rank, world = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
        local = int(os.environ.get("LOCAL_WORLD_SIZE", world))
        os.environ.setdefault("FDTD_HOST_THREADS", str(rank_threads(local)))
        result = run_rank(target, args, rank, world, "env://", torchrun_directory(), device,
                          timeout, decide=True)
        if rank == 0 and report is not None:
            report(args, result, world)
        return result
    world = ranks or 1
    if world == 1:
        result = run_rank(target, args, 0, 1)
        if report is not None:
            report(args, result, 1)
        return result
    return spawn(target, args, world, rank_threads(world), device, timeout, report)


def record(main):
    """torch's `errors.record` for a script's entry point under torchrun, with SIGTERM held
    off from the moment `main` raises until the process ends. When one rank fails, the agent
    sends SIGTERM to the others; one that is failing too at that moment would be ended while
    `record` writes its error file, and the agent, finding the file empty, fails itself and
    names no root cause. Held off, the signal takes effect once the file is whole, at exit.
    Use as `sys.exit(record(main)())`: the hold lasts until the process ends."""
    from torch.distributed.elastic.multiprocessing.errors import record as torch_record

    def held(*args, **kwargs):
        try:
            return main(*args, **kwargs)
        except SystemExit as error:
            if error.code not in (None, 0):
                hold_sigterm()
            raise
        except BaseException:
            hold_sigterm()
            raise

    return torch_record(held)


def hold_sigterm():
    """Defers SIGTERM to the end of the process (see `record`); the main thread only."""
    if threading.current_thread() is not threading.main_thread():
        return
    pending = []

    def deliver():
        if pending:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGTERM)

    signal.signal(signal.SIGTERM, lambda signum, frame: pending.append(signum))
    import atexit
    atexit.register(deliver)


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


# -- CPML layout and argument checks ----------------------------------------------------------

def compact_runs(vectors):
    """(low_length, high_start, high_length) of the compact psi runs along one axis from its
    CPML vectors (inv_kappa, b, c): the rows where b or c is nonzero, the low run up to the
    last such row in the lower half, the high run from the first in the upper half to the
    last. Elsewhere b = c = 0 and a psi would stay zero."""
    _, b, c = (torch.as_tensor(v).cpu().numpy() for v in vectors)
    rows = np.flatnonzero((b != 0) | (c != 0))
    half = len(b) / 2
    low, high = rows[rows < half], rows[rows >= half]
    low_length = int(low.max()) + 1 if low.size else 0
    if not high.size:
        return low_length, 0, 0
    return low_length, int(high.min()), int(high.max()) + 1 - int(high.min())


def cut_runs(runs, lo, count):
    """The runs (low_length, high_start, high_length) of global indices 0 ... on the local
    planes [lo, lo + count): the same psi rows, in the same order, as runs of local
    indices. Raises ValueError for runs whose local rows no low and high run can hold."""
    low, start, length = runs
    rows = [m - lo for m in range(lo, lo + count) if m < low or start <= m < start + length]
    spans = []
    for r in rows:
        if spans and spans[-1][1] == r:
            spans[-1][1] = r + 1
        else:
            spans.append([r, r + 1])
    if not spans:
        return 0, 0, 0
    if spans[0][0] == 0:
        first = spans.pop(0)[1]
    else:
        first = 0
    if len(spans) > 1:
        raise ValueError(f"compact psi runs {runs} leave {len(spans) + (first > 0)} separate "
                         f"runs on local planes [{lo}, {lo + count})")
    if not spans:
        return first, 0, 0
    return first, spans[0][0], spans[0][1] - spans[0][0]


def check_cpml_arguments(op, c, field, psis, cpml, spacing, axes, runs=None):
    """Checks the CPML arguments of one update of component c (operator `op`) before it is
    called: per derivative axis a of `axes`, psi_a (the field's shape, or with runs[a] given
    its extent along a low_length + high_length), inv_kappa_a, b_a, c_a (cpml[a]) and
    inv_da (spacing[a]), each of the field's extent along a. Raises ValueError naming the
    operator's argument with the expected and found size; the operators' own messages name
    them by position (psi_first, inv_kappa_second) and give no size."""
    runs = runs or [None] * len(axes)
    size = tuple(field.shape)
    for a, psi, vectors, inv, run in zip(axes, psis, cpml, spacing, runs):
        along = size[X.index(a)]
        want = list(size)
        if run is not None:
            want[X.index(a)] = run[0] + run[2]
        if tuple(psi.shape) != tuple(want):
            layout = (f"compact: {run[0]} + {run[2]} rows along {a}" if run is not None
                      else f"{c}'s shape")
            raise ValueError(f"{op}: psi_{a} has shape {tuple(psi.shape)}, expected "
                             f"{tuple(want)} ({layout})")
        for name, v in zip((f"inv_kappa_{a}", f"b_{a}", f"c_{a}", f"inv_d{a}"),
                           (*vectors, inv)):
            if v.dim() != 1 or v.shape[0] != along:
                raise ValueError(f"{op}: {name} has {tuple(v.shape)} elements, expected "
                                 f"({along},) ({c}'s extent along {a})")


def check_grid_vectors(g):
    """The global grid's CPML and spacing vectors against its node counts: E vectors over
    the nodes along each axis, H vectors over the cells. Raises ValueError naming the
    operator arguments a vector becomes, with the expected and found length."""
    for i, a in enumerate(X):
        for kind, what, count in (("e", "nodes", g.n[i]), ("h", "cells", g.n[i] - 1)):
            cpml = getattr(g, f"cpml_{kind}")[a]
            inv = getattr(g, f"inv_{kind}")[a]
            field = "E" if kind == "e" else "H"
            for name, v in zip((f"inv_kappa_{a}", f"b_{a}", f"c_{a}", f"inv_d{a}"),
                               (*cpml, inv)):
                length = torch.as_tensor(v).numel()
                if length != count:
                    raise ValueError(f"grid: {name} of the {field} updates (g.cpml_{kind}"
                                     f"['{a}'] / g.inv_{kind}['{a}']) has {length} elements, "
                                     f"expected {count} (the grid's {what} along {a})")


# -- one rank's grid -------------------------------------------------------------------------

class SlabGrid:
    """One rank's arrays of the global grid `g`, and its forward and reverse steps.

    `g` describes the whole grid as every rank builds it: n (nodes), dt, eps (per E
    component, a numpy array of the global shape), cpml_e / cpml_h (per axis: inv_kappa, b,
    c of E nodes and of H cells), inv_e / inv_h (per axis: the spacing vectors), codes (per
    axis: the E face codes of the global grid); with psi='compact', optionally compact_e /
    compact_h (per axis: (low_length, high_start, high_length) of the psi runs over the E
    nodes / H cells, else `compact_runs` of the CPML vectors). `mode` is 'cpml' (CPML E
    updates on the local arrays) or 'bounded' (x-slab standard updates and the CPML
    corrections); `psi` is 'full' (psi of each component's shape) or 'compact' (the
    `_compressed` H and E updates, psi only in the absorbing runs; mode 'cpml' only);
    `adjoint_exchange` is 'difference' (bit-identical) or 'sum'. The CPML and spacing
    vectors are checked against the grid and every operator's arguments before any call
    (`check_cpml_arguments`: ValueError naming the argument and both sizes).

    Attributes a subclass or driver may read and change (local arrays, x planes [lo, hi) of
    the slab, see `Slab`; component names 'ex' ... 'hz', axes 'x', 'y', 'z'):

    - ops, g, slab, comm, device, mode, psi_layout, adjoint_exchange, record: as given.
    - f[c]: the fields. decay[c], curl[c]: the update coefficients (curl = dt/eps for E, dt
      for H); eps[e]: the permittivity of E component e. Changing decay, curl or eps before
      the first step changes the medium; the gradient reads eps and curl.
    - psi[c, a]: CPML psi of component c along derivative axis a (full or compact layout);
      runs[c, a]: its local (low_length, high_start, high_length) with psi='compact'.
    - cpml_e[a], cpml_h[a]: local (inv_kappa, b, c) of E nodes and H cells along a (x sliced
      from lo); inv_e[a], inv_h[a]: the local spacing vectors.
    - codes[e]: the four face codes the E update of e is given (inner slab faces held).
    - history: with record, per step (H after its exchange, E psi before the E update,
      full layout), what gradient reads.
    - check_planes, origin_step, bad_received, any_bad: the finiteness state of check_finite.

    Methods a driver calls per step: update_h, exchange_h, update_e, add_point_source (or
    owned_patch for any patch operator), exchange_e; then owned_points, owned_arrays /
    gather, gradient(inject, after_e)."""

    def __init__(self, ops, g, slab, comm, mode="cpml", adjoint_exchange="difference",
                 device=CPU, record=False, psi="full"):
        if psi not in ("full", "compact"):
            raise ValueError(f"SlabGrid: psi must be 'full' or 'compact', not {psi!r}")
        if psi == "compact" and mode != "cpml":
            raise ValueError("SlabGrid: compact psi needs mode 'cpml': the CPML corrections "
                             "of the bounded mode take psi of the block's full shape")
        self.ops, self.g, self.slab, self.comm, self.device = ops, g, slab, comm, device
        self.mode, self.adjoint_exchange, self.record = mode, adjoint_exchange, record
        self.psi_layout = psi
        check_grid_vectors(g)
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
        self.runs = {}
        if psi == "compact":
            for c in COMPONENTS:
                for a in derivative_axes(c):
                    self.runs[c, a] = self.local_runs(c, a)
        self.psi = {}
        for c in COMPONENTS:
            for a in derivative_axes(c):
                size = list(self.f[c].shape)
                if (c, a) in self.runs:
                    size[X.index(a)] = self.runs[c, a][0] + self.runs[c, a][2]
                self.psi[c, a] = torch.zeros(size, **f32)
        self.codes = {c: self.face_codes(c) for c in E_PARTNERS}
        self.check_arguments()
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

    def local_runs(self, c, a):
        """The compact psi runs of component c along axis a on this slab: the global runs
        (g.compact_e / g.compact_h, or compact_runs of the CPML vectors) cut to the local
        planes along x. The psi rows of the local planes are one run from local plane 0 (in
        the global low run, or in the high run when the slab starts inside it) and at most
        one more; each local node keeps the psi of its global node."""
        electric = c[0] == "e"
        given = getattr(self.g, "compact_e" if electric else "compact_h", None)
        vectors = (self.g.cpml_e if electric else self.g.cpml_h)[a]
        runs = tuple(given[a]) if given is not None else compact_runs(vectors)
        if a != "x":
            return runs
        count = self.f[c].shape[0]
        return cut_runs(runs, self.slab.lo, count)

    def full_psi(self, c, a):
        """psi[c, a] in the full layout (a copy): compact rows put back at their nodes."""
        psi = self.psi[c, a]
        if (c, a) not in self.runs:
            return psi.clone()
        low, start, length = self.runs[c, a]
        axis = X.index(a)
        full = torch.zeros_like(self.f[c])
        full.narrow(axis, 0, low).copy_(psi.narrow(axis, 0, low))
        if length:
            full.narrow(axis, start, length).copy_(psi.narrow(axis, low, length))
        return full

    def operator_names(self):
        """{component: name of the operator its forward update calls}."""
        out = {}
        for c in COMPONENTS:
            kind = "magnetic" if c[0] == "h" else "electric"
            if self.psi_layout == "compact":
                out[c] = f"update_{kind}_{c}_cpml_compressed"
            elif c[0] == "e" and self.mode == "bounded":
                out[c] = f"apply_electric_{c}_cpml_*_correction"
            else:
                out[c] = f"update_{kind}_{c}_cpml"
        return out

    def check_arguments(self):
        """Every CPML operator's psi, CPML and spacing vectors against its field, before
        the first call (the operators' own messages name them by position and give no
        size)."""
        names = self.operator_names()
        for c in COMPONENTS:
            cpml, inv = ((self.cpml_e, self.inv_e) if c[0] == "e" else (self.cpml_h, self.inv_h))
            axes = derivative_axes(c)
            check_cpml_arguments(names[c], c, self.f[c], [self.psi[c, a] for a in axes],
                                 [cpml[a] for a in axes], [inv[a] for a in axes], axes,
                                 [self.runs.get((c, a)) for a in axes])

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
            if self.psi_layout == "compact":
                getattr(ops, f"update_magnetic_{h}_cpml_compressed")(
                    f[h], f[e1], f[e2], self.decay[h], self.curl[h], self.psi[h, a1],
                    self.psi[h, a2], *self.cpml_h[a1], *self.cpml_h[a2], self.inv_h[a1],
                    self.inv_h[a2], *self.runs[h, a1], *self.runs[h, a2], None, None)
                continue
            getattr(ops, f"update_magnetic_{h}_cpml")(
                f[h], f[e1], f[e2], self.decay[h], self.curl[h], self.psi[h, a1],
                self.psi[h, a2], *self.cpml_h[a1], *self.cpml_h[a2], self.inv_h[a1],
                self.inv_h[a2], None, None)

    def update_e(self):
        """The E update; with `record`, first the state the reverse pass reads: H^(n+1/2)
        (after its exchange, halo cells included) and the E psi before the update."""
        ops, f = self.ops, self.f
        if self.record:
            psi_e = {(e, a): self.full_psi(e, a) for e in E_PARTNERS
                     for a in derivative_axes(e)}
            self.history.append(({h: self.f[h].clone() for h in H_PARTNERS}, psi_e))
        for e, (h1, h2) in E_PARTNERS.items():
            a1, a2 = derivative_axes(e)
            if self.psi_layout == "compact":
                getattr(ops, f"update_electric_{e}_cpml_compressed")(
                    f[e], f[h1], f[h2], self.decay[e], self.curl[e], self.psi[e, a1],
                    self.psi[e, a2], *self.cpml_e[a1], *self.cpml_e[a2], self.inv_e[a1],
                    self.inv_e[a2], *self.codes[e], *self.runs[e, a1], *self.runs[e, a2],
                    None, None)
            elif self.mode == "cpml":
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

    def owned_patch(self, c, patch, offset):
        """The part of a patch at global offsets (i, j, k) of component c that lies on this
        rank's owned planes: (patch rows, local offsets) for a patch operator, or None. A
        source or TF/SF term is added by the owners of its planes only, before the exchange
        that follows its update, so a halo that is received carries it too."""
        i, j, k = offset
        begin, end = self.slab.owned(c)
        first = max(i - self.slab.lo, begin)
        last = min(i - self.slab.lo + patch.shape[0], end)
        if first >= last:
            return None
        rows = patch[first - (i - self.slab.lo):last - (i - self.slab.lo)].contiguous()
        return rows, (first, j, k)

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
    def gradient(self, inject, after_e=None):
        """Permittivity gradient through the reverse CPML chain, on the slab, from the
        recorded forward; returns {e: gradient} of the local arrays (owned planes are the
        result).

        inject(lam, n) adds the objective's seeds of step n into the E and H adjoints `lam`
        (on the owned rows only), before the reverse E step of step n. after_e(lam, new,
        step_grad, n), if given, runs after the three reverse E steps of step n and before
        step_grad is added to the gradient: lam[e] is the adjoint of E^(n+1) going in,
        new[e] that of E^n just computed, step_grad[e] this step's permittivity gradient;
        the dispersive reverse goes here (docs/adjoint.md, *Dispersive chain*:
        reverse_dispersive_correction reads lam and adds into step_grad, the pole reverse
        adds into new). It runs
        on every rank's local arrays (a node's pole state is its own: no exchange), before
        the difference adjoints of the E step are exchanged."""
        ops, g, s = self.ops, self.g, self.slab
        zeros = {c: torch.zeros_like(self.f[c]) for c in COMPONENTS}
        lam = {c: z.clone() for c, z in zeros.items()}
        # The reverse chain is the full-psi one: with compact psi forward, psi is expanded
        # to the full layout when recorded (docs/adjoint.md, *Compact psi*).
        lam_psi = {k: torch.zeros_like(self.f[k[0]]) for k in self.psi}
        new_psi = {k: torch.zeros_like(self.f[k[0]]) for k in self.psi}
        d = {k: torch.zeros_like(self.f[k[0]]) for k in self.psi}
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
            if after_e is not None:
                after_e(lam, new, step_grad, n)
            for e in E_PARTNERS:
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
    def gather(self, dft=None, grad=None):
        """owned_arrays of every rank joined along x on rank 0 (None elsewhere)."""
        return gather(self.comm, self.owned_arrays(dft, grad), self.owned_axes(dft))

    @staticmethod
    def owned_axes(dft=None):
        """The x axis of each array of owned_arrays(dft, ...) that is not 0: 1 for the plane
        DFT accumulators."""
        return {f"dft_{c}_{part}": 1 for c in (dft or {}) for part in ("re", "im")}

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


def sample_widths(c, a, spacing):
    """Widths along axis a of the samples of component c, float64: a primary cell (1 /
    inv_h[a], between two E nodes) where c's index along a counts cells (a is E's own axis,
    or H's other ones), a dual cell (1 / inv_e[a], between two cell centres) where it counts
    nodes. `spacing` is (inv_e, inv_h), the global grid's spacing vectors per axis."""
    inv_e, inv_h = spacing
    cells = (c[0] == "e") == (c[1] == a)
    vector = inv_h[a] if cells else inv_e[a]
    return 1.0 / torch.as_tensor(vector).double().cpu().numpy()


def plane_flux(ops, slab, comm, dft, pairs, nx, device=CPU, normal="z", spacing=None,
               box=None, plane=None):
    """Flux through a plane per frequency from plane DFT accumulators dft[c] = (re, im), each
    of shape (frequencies, rows, columns) with rows and columns the plane's two axes in order
    (normal z: x, y; normal y: x, z; normal x: y, z).

    `pairs`: (E component, H component, scale) with the two on the same samples of the plane
    (normal z: ex with hy, ey with hx; normal y: ez with hx, ex with hz; normal x: ey with
    hz, ez with hy); the flux is the sum over pairs of scale * sum(w * (E_re H_re + E_im
    H_im)), so the scale's sign counts: `½ Re(Ex Hy* − Ey Hx*)` is ((ex, hy, 0.5), (ey, hx,
    -0.5)). w is each sample's area, (width along the rows' axis) * (width along the
    columns' axis) as `sample_widths` gives them from `spacing` = (inv_e, inv_h), the global
    spacing vectors; without `spacing`, 1 (unit cells). `box` = {axis: (lo, hi)} (E node
    indices) keeps, along each axis it names, only the samples of a closed box's face: cell
    indices lo ... hi-1 where the pair's index counts cells, nodes lo+1 ... hi where it counts
    nodes (docs/operators.md, *Flux through a closed box*).

    Normal y or z: rows are x, and every rank passes its local accumulators (x index second,
    the local arrays' planes). Normal x: the plane, E node plane `plane` (and H cells of that
    index), lies on the one rank that owns that node; every rank passes accumulators of the
    plane's shape (zeros will do), and only the owner's are read. Each global row of each
    pair has its own slot of one tensor, written by its owner alone, so the all_reduce adds
    zeros to it and is exact; the slots are then summed in one fixed order on every rank:
    the flux is the same for every split."""
    if normal not in X:
        raise ValueError(f"plane_flux: normal must be x, y or z, not {normal!r}")
    rows_axis, cols_axis = [a for a in X if a != normal]
    nf = dft[pairs[0][0]][0].shape[0]
    layout = []                     # (e, h, scale, first slot, global row range, owner rows)
    first = 0
    for e, h, scale in pairs:
        if e[0] != "e" or h[0] != "h" or normal in (e[1], h[1]) or e[1] == h[1]:
            raise ValueError(f"plane_flux: ({e}, {h}) is no tangential E, H pair of a plane "
                             f"normal to {normal}")
        if tuple(dft[e][0].shape) != tuple(dft[h][0].shape):
            raise ValueError(f"plane_flux: {e} and {h} accumulators differ in shape "
                             f"({tuple(dft[e][0].shape)}, {tuple(dft[h][0].shape)}): a pair "
                             f"shares its samples")
        if rows_axis == "x":
            rows = nx - (not x_is_node_indexed(e))
            begin, end = slab.owned(e)
            local = range(begin, end)
            offset = slab.lo
        else:
            rows = dft[e][0].shape[1]
            local = range(rows) if plane_owner(slab, normal, plane) else range(0)
            offset = 0
        kept = window(e, rows_axis, box, rows)
        layout.append((e, h, scale, first, rows, offset,
                       [li for li in local if li + offset in kept]))
        first += rows
    width = first
    out = torch.zeros(nf * 2 * width, dtype=torch.float32, device=device)
    for e, h, scale, first, rows, offset, local_rows in layout:
        columns = dft[e][0].shape[2]
        cut = window(e, cols_axis, box, columns)
        cut = slice(cut.start, cut.stop)
        w_rows = (sample_widths(e, rows_axis, spacing) if spacing is not None
                  else np.ones(rows))
        w_cols = (sample_widths(e, cols_axis, spacing)[cut] if spacing is not None
                  else np.ones(cut.stop - cut.start))
        zero = torch.zeros(cut.stop - cut.start, dtype=torch.float32, device=device)
        weights = {li: torch.from_numpy((w_rows[li + offset] * w_cols).astype(np.float32))
                   .to(device) for li in local_rows}
        for fi in range(nf):
            for part in (0, 1):
                ea, hb = dft[e][part][fi], dft[h][part][fi]
                for li in local_rows:
                    slot = (fi * 2 + part) * width + first + offset + li
                    ops.plane_flux_reduce(ea[li, cut].contiguous(), zero, zero,
                                          hb[li, cut].contiguous(), weights[li], out, slot,
                                          float(scale))
    comm.all_reduce(out)
    return out.double().reshape(nf, -1).sum(dim=1).cpu().numpy()


def window(c, a, box, count):
    """The indices along axis a of component c's samples on a closed box's face (range of
    all `count` without a box or where it names no bound along a)."""
    if not box or a not in box:
        return range(count)
    lo, hi = box[a]
    cells = (c[0] == "e") == (c[1] == a)
    return range(lo, hi) if cells else range(lo + 1, hi + 1)


def plane_owner(slab, normal, plane):
    """Whether this rank holds a plane normal to `normal`: every rank for y and z; for x the
    owner of E node plane `plane` (any rank of a one-slab run)."""
    if normal != "x":
        return True
    if plane is None:
        if slab.ranks > 1:
            raise ValueError("plane_flux: a plane normal to x needs plane=q, its E node "
                             "index, to tell its owner on slabs")
        return True
    return slab.local_index("ey", plane) is not None
