"""Times the operators on the host build (CPU threads standing in for the GPU)."""
import pathlib
import time

import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
torch.ops.load_library(str(ROOT / "build" / "host" / "fdtd_operators.so"))
ops = torch.ops.ostrel_tessane_fdtd_cuda


def bench(name, fn, repeat=20):
    fn()
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    ms = (time.perf_counter() - start) / repeat * 1e3
    print(f"{name:<40s} {ms:9.3f} ms")


bench("synchronize_noop", ops.synchronize_noop, 200)
bench("debug_linear_indices 64^3", lambda: ops.debug_linear_indices(64, 64, 64))
