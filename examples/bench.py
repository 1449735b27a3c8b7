"""Times one standard H + E step on the host build against a vectorised NumPy step.

Cell updates per second count the six components' elements updated per second. The ratio is
host build over NumPy (above 1: the host build is faster).
"""
import pathlib
import sys
import time

import numpy as np
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
torch.ops.load_library(str(ROOT / "build" / "host" / "fdtd_operators.so"))
ops = torch.ops.ostrel_tessane_fdtd_cuda
SHAPES = lambda nx, ny, nz: {  # noqa: E731
    "ex": (nx - 1, ny, nz), "ey": (nx, ny - 1, nz), "ez": (nx, ny, nz - 1),
    "hx": (nx, ny - 1, nz - 1), "hy": (nx - 1, ny, nz - 1), "hz": (nx - 1, ny - 1, nz)}


def operator_step(n):
    rng = np.random.default_rng(0)
    f = {k: torch.from_numpy(rng.standard_normal(s, dtype=np.float32)) for k, s in SHAPES(n, n, n).items()}
    # Lossless medium at a stable time step: the fields stay finite however long it runs.
    d = {k: torch.ones(v.shape) for k, v in f.items()}
    c = {k: torch.full(v.shape, 0.4) for k, v in f.items()}
    inv_e = torch.ones(n)
    inv_h = torch.ones(n - 1)
    held = (0, 0, 0, 0)

    def step():
        ops.update_magnetic_hx_standard(f["hx"], f["ey"], f["ez"], d["hx"], c["hx"], inv_h, inv_h, None, None)
        ops.update_magnetic_hy_standard(f["hy"], f["ex"], f["ez"], d["hy"], c["hy"], inv_h, inv_h, None, None)
        ops.update_magnetic_hz_standard(f["hz"], f["ex"], f["ey"], d["hz"], c["hz"], inv_h, inv_h, None, None)
        ops.update_electric_ex_standard(f["ex"], f["hy"], f["hz"], d["ex"], c["ex"], inv_e, inv_e, *held, None, None)
        ops.update_electric_ey_standard(f["ey"], f["hx"], f["hz"], d["ey"], c["ey"], inv_e, inv_e, *held, None, None)
        ops.update_electric_ez_standard(f["ez"], f["hx"], f["hy"], d["ez"], c["ez"], inv_e, inv_e, *held, None, None)
    return step, sum(v.numel() for v in f.values())


def numpy_step(n):
    rng = np.random.default_rng(0)
    f = {k: rng.standard_normal(s, dtype=np.float32) for k, s in SHAPES(n, n, n).items()}
    d = {k: np.ones(v.shape, dtype=np.float32) for k, v in f.items()}
    c = {k: np.full(v.shape, 0.4, dtype=np.float32) for k, v in f.items()}
    inv = np.float32(1)

    def step():
        ex, ey, ez, hx, hy, hz = (f[k] for k in ("ex", "ey", "ez", "hx", "hy", "hz"))
        hx *= d["hx"]; hx -= c["hx"] * (((ez[:, 1:, :] - ez[:, :-1, :]) * inv) - ((ey[:, :, 1:] - ey[:, :, :-1]) * inv))  # noqa: E702
        hy *= d["hy"]; hy -= c["hy"] * (((ex[:, :, 1:] - ex[:, :, :-1]) * inv) - ((ez[1:, :, :] - ez[:-1, :, :]) * inv))  # noqa: E702
        hz *= d["hz"]; hz -= c["hz"] * (((ey[1:, :, :] - ey[:-1, :, :]) * inv) - ((ex[:, 1:, :] - ex[:, :-1, :]) * inv))  # noqa: E702
        # interior E nodes (the faces are held)
        ex[:, 1:-1, 1:-1] = d["ex"][:, 1:-1, 1:-1] * ex[:, 1:-1, 1:-1] + c["ex"][:, 1:-1, 1:-1] * (
            (hz[:, 1:, 1:-1] - hz[:, :-1, 1:-1]) * inv - (hy[:, 1:-1, 1:] - hy[:, 1:-1, :-1]) * inv)
        ey[1:-1, :, 1:-1] = d["ey"][1:-1, :, 1:-1] * ey[1:-1, :, 1:-1] + c["ey"][1:-1, :, 1:-1] * (
            (hx[1:-1, :, 1:] - hx[1:-1, :, :-1]) * inv - (hz[1:, :, 1:-1] - hz[:-1, :, 1:-1]) * inv)
        ez[1:-1, 1:-1, :] = d["ez"][1:-1, 1:-1, :] * ez[1:-1, 1:-1, :] + c["ez"][1:-1, 1:-1, :] * (
            (hy[1:, 1:-1, :] - hy[:-1, 1:-1, :]) * inv - (hx[1:-1, 1:, :] - hx[1:-1, :-1, :]) * inv)
    return step


def rate(step, cells, seconds=1.5):
    step()
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        step()
        count += 1
    return cells * count / (time.perf_counter() - start)


def main():
    print(f"{'grid':>6} {'host build':>16} {'NumPy':>16} {'ratio':>7}   (cell updates per second)")
    for n in (64, 128):
        step, cells = operator_step(n)
        host = rate(step, cells)
        ref = rate(numpy_step(n), cells)
        print(f"{n:>4}^3 {host:16.3e} {ref:16.3e} {host / ref:7.2f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
