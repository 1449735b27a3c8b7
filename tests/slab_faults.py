"""examples/distributed_slabs.py with one rank failing on purpose, for tests/test_distributed.py.

    SLAB_FAULT=MODE:RANK:STEP python tests/slab_faults.py [distributed_slabs options]
    SLAB_FAULT=MODE:RANK:STEP torchrun ... tests/slab_faults.py [options]

At the start of step STEP, rank RANK: raises (raise), raises and takes 2.5 s more to end
(slowraise: its process group is gone at once, its exception reaches torchrun's error record
late, as after a slow teardown), sleeps for ever (hang), kills itself (kill: SIGKILL), stops
itself (stop: SIGSTOP), or puts a NaN into its ez away from the observer plane (nan). The
variable reaches every rank, spawned or under torchrun."""
import os
import pathlib
import signal
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

import distributed_slabs  # noqa: E402
from fdtd_operators import slabs  # noqa: E402
from output import run_main  # noqa: E402


def inject(mode, sim, n):
    sim.comm.step = n
    if mode in ("raise", "slowraise"):
        raise RuntimeError(f"rank {sim.comm.rank}: failure injected at step {n}")
    if mode == "hang":
        while True:
            time.sleep(1)
    if mode in ("kill", "stop"):
        os.kill(os.getpid(), signal.SIGKILL if mode == "kill" else signal.SIGSTOP)
        while True:         # SIGSTOP returns only once someone continues the process
            time.sleep(1)
    if mode == "nan":
        # The middle of the slab's owned planes, at z = 1: the observer plane is far.
        ez = sim.grid.f["ez"]
        begin, end = sim.slab.owned("ez")
        ez[(begin + end) // 2, ez.shape[1] // 2, 1] = float("nan")
        return
    raise ValueError(f"SLAB_FAULT: unknown mode {mode}")


def faulty_rank(args, comm):
    mode, rank, step = os.environ["SLAB_FAULT"].split(":")
    if comm.rank == int(rank):
        original = distributed_slabs.SlabRun.step

        def step_with_fault(sim, n):
            if n == int(step):
                inject(mode, sim, n)
            original(sim, n)

        distributed_slabs.SlabRun.step = step_with_fault
    return distributed_slabs.run_rank(args, comm)


def main(argv):
    try:
        return distributed_slabs.main(argv, rank_main=faulty_rank)
    except BaseException:
        mode, rank, _ = os.environ["SLAB_FAULT"].split(":")
        if mode == "slowraise" and os.environ.get("RANK") == rank:
            time.sleep(2.5)
        raise


if __name__ == "__main__":
    sys.exit(slabs.record(lambda: run_main(main))())
