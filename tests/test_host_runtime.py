"""The host runtime under process forks and many host threads: a forked child (a bare fork, a
fork while another thread is inside a launch, DataLoader fork workers) runs multi-block plain
and synchronising operators with the parent's results and exits cleanly; hundreds of host
threads running synchronising operators, and a pool of 64 host threads, keep the process's
memory mappings within the documented bound; a process whose pool helpers cannot start, or
run short of memory as they start, keeps running operators; OpenMP's binding of the main
thread leaves the pool the process's CPUs.

The fork cases run in a fresh interpreter under a deadline, so a hang fails the test instead
of stalling the run."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULE = pathlib.Path(os.environ.get("FDTD_MODULE", ROOT / "build" / "host" / "fdtd_operators.so"))

# The runtime's documented bound: at most this many fiber stacks mapped at once, two mappings
# each (host_runtime/include/host_runtime/cuda_host.h, kMaxFiberStacks).
MAX_FIBER_STACKS = 8192

# Operators shared by the scripts: a plain and a synchronising (512-thread blocks) operator on
# grids large enough to run on the worker pool, with deterministic inputs.
PRELUDE = textwrap.dedent(f"""
    import os, sys, threading, time
    import numpy as np
    import torch
    torch.ops.load_library({str(MODULE)!r})
    ops = torch.ops.ostrel_tessane_fdtd_cuda
    SHAPE = (32, 64, 64)

    def inputs(seed):
        rng = np.random.default_rng(seed)
        # Small integers times a power of two: the sums are exact in any order.
        return [torch.from_numpy((rng.integers(-8, 9, size=SHAPE) * 0.25).astype(np.float32))
                for _ in range(3)]

    def plain(seed):
        field, patch, _ = inputs(seed)
        ops.add_source_patch(field, patch, 0, 0, 0, 1.5)
        return field.numpy()

    def synchronising(seed):
        _, adj, coeff = inputs(seed)
        aux = torch.zeros(4)
        ops.accumulate_tfsf_scalar_sample_adjoint(aux, adj, coeff, 2, 0.5)
        return aux.numpy()

    def results(seed):
        return plain(seed), synchronising(seed)

    def same(a, b):
        return all(np.array_equal(x, y) for x, y in zip(a, b))

    sys.path.insert(0, {str(ROOT / "tests")!r})
    from helpers import wait_child
""")


def run_script(body, timeout=240, env=None, cpus=None):
    """Runs PRELUDE + body in a fresh interpreter (with environment `env` if given, on `cpus`
    as taskset does if given); fails on a non-zero exit or a hang."""
    preexec = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, env=env, preexec_fn=preexec)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"script hung\nstdout:\n{out}\nstderr:\n{err}") from None
    assert proc.returncode == 0, f"exit {proc.returncode}\nstdout:\n{out}\nstderr:\n{err}"
    return out


FORK_CASES = {
    # The parent has started the pool; the child forks with nothing else running.
    "idle parent": "",
    # Another parent thread is inside pooled launches (holding the launch lock, its helpers
    # busy) when the fork happens.
    "launch in flight": """
        stop = threading.Event()
        def busy():
            while not stop.is_set():
                results(7)
        worker = threading.Thread(target=busy)
        worker.start()
        time.sleep(0.2)
    """,
}


# AddressSanitizer's allocator (GCC 12) takes no lock around fork: a child forked while
# another thread is inside it inherits that lock held and deadlocks on its first allocation.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.slow
@pytest.mark.parametrize("case", FORK_CASES)
def test_forked_child_runs_operators_and_exits_cleanly(case):
    if case == "launch in flight" and UNDER_ASAN:
        pytest.skip("AddressSanitizer's allocator is not fork-safe while other threads allocate")
    run_script(FORK_CASES[case] + """
        expected = [results(seed) for seed in (1, 2)]  # also starts the parent's pool
        statuses = []
        for attempt in range(4):
            pid = os.fork()
            if pid == 0:
                # Plain and synchronising grids, twice each, then a normal interpreter exit.
                ok = all(same(results(seed), expected[i]) for i, seed in enumerate((1, 2)))
                sys.exit(0 if ok else 3)
            statuses.append(wait_child(pid, 90))  # 6 s under ASan on 2 cores
            if statuses[-1] != 0:
                break
        # The parent is unaffected.
        parent_same = same(results(1), expected[0])
        if "worker" in globals():  # stopped first, so a failure below ends the script
            stop.set()
            worker.join()
        assert statuses == [0] * 4, statuses
        assert parent_same
        print("ok")
    """)


@pytest.mark.slow
def test_dataloader_fork_workers_call_operators():
    run_script("""
        class Grids(torch.utils.data.Dataset):
            def __len__(self):
                return 8
            def __getitem__(self, i):
                p, s = results(i)
                return torch.from_numpy(p), torch.from_numpy(s)

        expected = [results(i) for i in range(8)]  # starts the parent's pool
        loader = torch.utils.data.DataLoader(Grids(), batch_size=None, num_workers=2,
                                             multiprocessing_context="fork", timeout=90)
        for epoch in range(2):
            got = [(p.numpy(), s.numpy()) for p, s in loader]
            assert len(got) == 8
            for i in range(8):
                assert same(got[i], expected[i]), (epoch, i)
        print("ok")
    """)


def mapping_count():
    with open("/proc/self/maps") as maps:
        return sum(1 for _ in maps)


def test_many_threads_keep_the_mappings_bounded(ops):
    """200 host threads, half of them kept alive to the end, each run a single 512-thread
    synchronising block (on its own thread, all at once): every call gives the serial result
    and the mappings the process gains stay within the runtime's bound plus the threads'
    own stacks."""
    rng = np.random.default_rng(5)
    adj = torch.from_numpy(rng.uniform(-1, 1, size=(8, 8, 8)).astype(np.float32))
    coeff = torch.from_numpy(rng.uniform(-1, 1, size=(8, 8, 8)).astype(np.float32))

    def call():
        aux = torch.zeros(3)
        ops.accumulate_tfsf_scalar_sample_adjoint(aux, adj, coeff, 1, 0.75)
        return aux

    expected = call()
    before = mapping_count()
    long_lived, short_lived = 100, 100
    release = threading.Event()
    lock = threading.Lock()
    outcomes = []
    peak = [before]

    def run(keep_alive):
        try:
            got = [call() for _ in range(3)]
            ok = all(torch.equal(g, expected) for g in got)
            with lock:
                outcomes.append(ok)
                peak[0] = max(peak[0], mapping_count())
        except Exception as e:  # reported below with the others
            with lock:
                outcomes.append(repr(e))
        if keep_alive:
            release.wait()

    threads = [threading.Thread(target=run, args=(i < long_lived,))
               for i in range(long_lived + short_lived)]
    for t in threads:
        t.start()
    while len(outcomes) < len(threads) and any(t.is_alive() for t in threads):
        peak[0] = max(peak[0], mapping_count())
        time.sleep(0.002)
    peak[0] = max(peak[0], mapping_count())
    release.set()
    for t in threads:
        t.join()
    assert outcomes == [True] * len(threads), [o for o in outcomes if o is not True][:5]
    # Each live Python thread adds its stack and guard page (and a few more under the
    # sanitizers); the runtime adds at most two mappings per fiber stack.
    allowance = 2 * MAX_FIBER_STACKS + 8 * len(threads) + 512
    assert peak[0] - before <= allowance, (before, peak[0])
    # Still bounded for later launches from new threads.
    assert torch.equal(call(), expected)


# Address space left above what the child has mapped when it lowers its limit: none for a
# helper's stack, or room for a few of the 1,023 helpers it asks for.
HELPER_HEADROOM = {"no helper": 0, "a few helpers": 40 << 20}


@pytest.mark.parametrize("case", HELPER_HEADROOM)
def test_helpers_that_cannot_start_leave_the_process_running(case):
    """Under an address-space limit that stops the pool's helpers from starting, a pooled
    plain call gives the right result (a synchronising one, whose fiber stacks cannot be
    mapped either, may raise RuntimeError), the process lives, and later calls work once the
    limit is lifted."""
    if UNDER_ASAN:
        pytest.skip("AddressSanitizer aborts the process when the limit refuses its own mappings")
    run_script(f"""
        import resource
        field, patch, _ = inputs(1)
        expected = field.numpy() + np.float32(1.5) * patch.numpy()
        _, adj, coeff = inputs(2)
        # Nothing left to allocate under the limit.
        fields = [field.clone() for _ in range(4)]
        auxes = [torch.zeros(4) for _ in range(3)]
        def vm_size():
            with open("/proc/self/status") as status:
                line = next(l for l in status if l.startswith("VmSize:"))
            return int(line.split()[1]) * 1024
        os.environ["FDTD_HOST_THREADS"] = "1024"
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + {HELPER_HEADROOM[case]}, hard))
        plain_ok, errors = [], []
        for f, aux in zip(fields, auxes):
            ops.add_source_patch(f, patch, 0, 0, 0, 1.5)
            plain_ok.append(np.array_equal(f.numpy(), expected))
            try:
                ops.accumulate_tfsf_scalar_sample_adjoint(aux, adj, coeff, 2, 0.5)
            except RuntimeError as e:
                errors.append(str(e))
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        ops.add_source_patch(fields[3], patch, 0, 0, 0, 1.5)
        assert plain_ok == [True] * 3 and np.array_equal(fields[3].numpy(), expected), plain_ok
        assert all("fiber stack" in e for e in errors), errors
        computed = [a.numpy() for a in auxes if not np.array_equal(a.numpy(), np.zeros(4))]
        assert all(np.array_equal(a, synchronising(2)) for a in computed)
        print(len(errors), "synchronising calls raised")
        print("ok")
    """)


def test_helpers_short_of_memory_never_end_the_process():
    """20 forked children, each under an address-space limit 10 to 67 MiB above its size,
    make their first pooled calls with 8 host threads: the batched reference sources
    (synchronising), the scalar TFSF sample adjoint (synchronising, with __shared__ arrays)
    and a plain operator. Helpers then run out of memory as they start, take their per-thread
    state or map fiber stacks. Every child must give the right results (a synchronising call
    may instead raise RuntimeError naming the fiber stacks) and exit by itself: a helper
    that meets the limit is left out, it never ends the process (glibc does when a thread's
    lazily allocated TLS or exception state cannot be had)."""
    if UNDER_ASAN:
        pytest.skip("AddressSanitizer aborts the process when the limit refuses its own mappings")
    run_script("""
        import resource
        import pickle
        field, patch, _ = inputs(1)
        expected_field = field.numpy() + np.float32(1.5) * patch.numpy()
        _, adj, coeff = inputs(2)
        n = 1 << 16
        rng = np.random.default_rng(3)
        codes = torch.from_numpy(rng.integers(0, 3, n).astype(np.int32))
        offsets = torch.from_numpy(rng.integers(0, 8 * 16 * 16, n).astype(np.int32))
        samples = torch.from_numpy(rng.integers(0, 64, n).astype(np.int32))
        coeff_data, incident = torch.ones(n), torch.ones(64)
        def batched(out):
            ops.add_batched_reference_source_patches(*out, coeff_data, incident, codes, offsets,
                                                     samples)
        # The expected results, from a child without a limit: this process starts no pool
        # (its helpers' malloc arenas would serve the children's helpers).
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            out = [torch.zeros(8, 16, 16) for _ in range(3)]
            batched(out)
            os.write(w, pickle.dumps(([t.numpy() for t in out], synchronising(2))))
            os._exit(0)
        os.close(w)
        with os.fdopen(r, "rb") as pipe:
            expected_batched, expected_aux = pickle.loads(pipe.read())
        expected_batched = [torch.from_numpy(a) for a in expected_batched]
        assert wait_child(pid, 60) == 0
        def vm_size():
            with open("/proc/self/status") as status:
                line = next(l for l in status if l.startswith("VmSize:"))
            return int(line.split()[1]) * 1024
        statuses = {}
        for k, headroom in enumerate(range(10 << 20, 70 << 20, 3 << 20)):
            headroom += k * (17 << 10)  # and a page offset that differs between children
            # Everything a child needs, made before it lowers its limit.
            f, aux = field.clone(), torch.zeros(4)
            out = [torch.zeros(8, 16, 16) for _ in range(3)]
            pid = os.fork()
            if pid == 0:
                os.environ["FDTD_HOST_THREADS"] = "8"
                resource.setrlimit(resource.RLIMIT_AS,
                                   (vm_size() + headroom, resource.RLIM_INFINITY))
                ok = True
                # The synchronising calls first: the first pooled launch starts the helpers.
                for call, check in ((lambda: batched(out),
                                     lambda: all(torch.equal(a, b)
                                                 for a, b in zip(out, expected_batched))),
                                    (lambda: ops.accumulate_tfsf_scalar_sample_adjoint(
                                        aux, adj, coeff, 2, 0.5),
                                     lambda: np.array_equal(aux.numpy(), expected_aux))):
                    try:
                        call()
                        ok = ok and check()
                    except RuntimeError as e:
                        ok = ok and "fiber stack" in str(e)
                ops.add_source_patch(f, patch, 0, 0, 0, 1.5)
                ok = ok and np.array_equal(f.numpy(), expected_field)
                os._exit(0 if ok else 3)
            statuses[headroom >> 10] = wait_child(pid, 60)
        assert all(s == 0 for s in statuses.values()), statuses
        print("ok")
    """)


# Settings common on clusters under which `import torch` (GNU OpenMP) binds the main thread to
# one CPU before the module loads. GOMP_CPU_AFFINITY lists the process's CPUs ("0-7" on an
# 8-CPU machine): libgomp moves threads onto listed CPUs even outside the process's mask.
PROCESS_CPUS = sorted(os.sched_getaffinity(0))
OPENMP_BINDINGS = {
    "OMP_PROC_BIND=true": {"OMP_PROC_BIND": "true"},
    "OMP_PROC_BIND=close": {"OMP_PROC_BIND": "close"},
    "OMP_PLACES=cores": {"OMP_PLACES": "cores"},
    "GOMP_CPU_AFFINITY=0-7": {"GOMP_CPU_AFFINITY": ",".join(map(str, PROCESS_CPUS))},
}
OPENMP_VARIABLES = ("OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY", "FDTD_HOST_THREADS")

# Prints the main thread's CPUs and those of each pool helper (the threads a pooled call
# starts), first in a forked child with FDTD_HOST_THREADS=4, then here without it.
POOL_PLACEMENT = """
    import json
    def tasks():
        return set(os.listdir("/proc/self/task"))
    def masks(tids):
        return [sorted(os.sched_getaffinity(int(t))) for t in sorted(tids)]
    def helpers_of_a_pooled_call():
        before = tasks()
        field, patch, _ = inputs(1)
        ops.add_source_patch(field, patch, 0, 0, 0, 1.5)
        return masks(tasks() - before)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.environ["FDTD_HOST_THREADS"] = "4"
        os.write(w, json.dumps(helpers_of_a_pooled_call()).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as pipe:
        four = json.loads(pipe.read())
    assert wait_child(pid, 60) == 0
    main = sorted(os.sched_getaffinity(0))
    print(json.dumps({"main": main, "helpers": helpers_of_a_pooled_call(), "four": four}))
"""


def pool_placement(env, cpus=None):
    """Runs POOL_PLACEMENT with `env` added, on `cpus` (as taskset does) if given."""
    full = {k: v for k, v in os.environ.items() if k not in OPENMP_VARIABLES}
    full.update(env)
    return json.loads(run_script(POOL_PLACEMENT, env=full, cpus=cpus).splitlines()[-1])


@pytest.fixture(scope="module")
def unbound_placement():
    return pool_placement({})


@pytest.mark.parametrize("binding", OPENMP_BINDINGS)
def test_openmp_binding_leaves_the_pool_the_process_cpus(binding, unbound_placement):
    """With each OpenMP binding setting, `import torch` leaves the main thread on one CPU;
    the pool still has as many helpers as without it, each on all of the process's CPUs,
    and with FDTD_HOST_THREADS=4 its three helpers are not all pinned to one CPU."""
    control = unbound_placement
    cpus = control["main"]
    assert control["helpers"] == [cpus] * (len(cpus) - 1), control
    assert control["four"] == [cpus] * 3, control
    got = pool_placement(OPENMP_BINDINGS[binding])
    if len(cpus) > 1:
        assert len(got["main"]) == 1, got  # the binding took effect
    assert got["helpers"] == control["helpers"], got
    assert got["four"] == control["four"], got


@pytest.mark.parametrize("binding", ["none", "OMP_PROC_BIND=true"])
def test_a_process_started_on_two_cpus_has_a_pool_of_two(binding):
    """A process started on two CPUs (as `taskset -c` does), with or without OpenMP's
    binding, has one helper, on those two CPUs."""
    cpus = PROCESS_CPUS[:2]
    if len(cpus) < 2:
        pytest.skip("one CPU")
    got = pool_placement(OPENMP_BINDINGS.get(binding, {}), cpus)
    assert got["helpers"] == [cpus], got
    assert got["four"] == [cpus] * 3, got


def test_helpers_add_two_mappings_each():
    """A pool of 64 host threads, then synchronising calls that map all 8,192 fiber stacks:
    the process gains at most the documented 2 x 8,192 + 2 x 63 mappings, plus the C
    library's malloc arenas that the helpers allocate from (at most eight per CPU)."""
    out = run_script("""
        def mappings():
            with open("/proc/self/maps") as maps:
                return sum(1 for _ in maps)
        field, patch, _ = inputs(1)
        _, adj, coeff = inputs(2)
        big_adj, big_coeff = adj.repeat(4, 1, 1), coeff.repeat(4, 1, 1)
        before = mappings()
        os.environ["FDTD_HOST_THREADS"] = "64"
        ops.add_source_patch(field, patch, 0, 0, 0, 1.5)  # starts 63 helpers
        helpers = mappings() - before
        peak = before
        for _ in range(3):
            aux = torch.zeros(4)
            ops.accumulate_tfsf_scalar_sample_adjoint(aux, big_adj, big_coeff, 2, 0.5)
            peak = max(peak, mappings())
        print(helpers, peak - before)
    """)
    helpers, total = (int(v) for v in out.split())
    print(f"mappings gained: {helpers} with the helpers, {total} at the peak")
    arenas = 3 * 8 * os.cpu_count()  # a heap of two or three mappings per arena
    assert helpers <= 2 * 63 + arenas, helpers
    assert total <= 2 * MAX_FIBER_STACKS + 2 * 63 + arenas, total
