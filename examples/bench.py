"""Times the host build, side by side in one run, against what a CPU user would pick instead.

- The standard H + E step (six component updates, per-cell coefficient tensors) at 64^3 and
  128^3 nodes: the host build's operators, the same step written with PyTorch's own CPU
  tensor ops (in place where PyTorch allows), and the machine's copy-bandwidth limit for it
  (a large torch copy's bytes read and written per second over the 144 bytes a cell moves:
  per component the field read and written, two coefficients and two curl operands).
  Rates are grid cells per second, one whole H + E step per cell.
- One call of a field update on a 4^3 grid beside torch's own add_ on an 8-element tensor,
  each the best of eight interleaved rounds.
"""
import os
import pathlib
import sys
import time

import numpy as np
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULE = pathlib.Path(
    os.environ.get("FDTD_MODULE", ROOT / "build" / "host" / "fdtd_operators.so"))
torch.ops.load_library(str(MODULE))
ops = torch.ops.ostrel_tessane_fdtd_cuda
BYTES_PER_CELL = 144
SHAPES = lambda nx, ny, nz: {  # noqa: E731
    "ex": (nx - 1, ny, nz), "ey": (nx, ny - 1, nz), "ez": (nx, ny, nz - 1),
    "hx": (nx, ny - 1, nz - 1), "hy": (nx - 1, ny, nz - 1), "hz": (nx - 1, ny - 1, nz)}


def grid_state(n):
    rng = np.random.default_rng(0)
    f = {k: torch.from_numpy(rng.standard_normal(s, dtype=np.float32))
         for k, s in SHAPES(n, n, n).items()}
    # Lossless medium at a stable time step: the fields stay finite however long it runs.
    d = {k: torch.ones(v.shape) for k, v in f.items()}
    c = {k: torch.full(v.shape, 0.4) for k, v in f.items()}
    return f, d, c


def operator_step(n):
    f, d, c = grid_state(n)
    inv_e = torch.ones(n)
    inv_h = torch.ones(n - 1)
    held = (0, 0, 0, 0)

    # (operator, field, its two curl partners) in the order of one step: H, then E.
    magnetic = [(ops.update_magnetic_hx_standard, "hx", "ey", "ez"),
                (ops.update_magnetic_hy_standard, "hy", "ex", "ez"),
                (ops.update_magnetic_hz_standard, "hz", "ex", "ey")]
    electric = [(ops.update_electric_ex_standard, "ex", "hy", "hz"),
                (ops.update_electric_ey_standard, "ey", "hx", "hz"),
                (ops.update_electric_ez_standard, "ez", "hx", "hy")]

    def step():
        for op, k, a, b in magnetic:
            op(f[k], f[a], f[b], d[k], c[k], inv_h, inv_h, None, None)
        for op, k, a, b in electric:
            op(f[k], f[a], f[b], d[k], c[k], inv_e, inv_e, *held, None, None)
    return step


def torch_step(n):
    """The same step with torch ops: differences scaled by the per-node inverse spacings, then
    field = decay * field -/+ curl * term, on the interior E nodes (the faces are held)."""
    f, d, c = grid_state(n)
    ex, ey, ez, hx, hy, hz = (f[k] for k in ("ex", "ey", "ez", "hx", "hy", "hz"))
    inv_e, inv_h = torch.ones(n), torch.ones(n - 1)
    def along(axis, v):
        return v.view([-1 if a == axis else 1 for a in range(3)])

    # Views of the regions each update touches: (field, decay, curl, sign, a_hi, a_lo, inv_a,
    # b_hi, b_lo, inv_b); term = (a_hi - a_lo) * inv_a - (b_hi - b_lo) * inv_b.
    i = slice(1, -1)
    inner = inv_e[i]
    updates = [
        (hx, d["hx"], c["hx"], -1, ez[:, 1:, :], ez[:, :-1, :], along(1, inv_h),
         ey[:, :, 1:], ey[:, :, :-1], along(2, inv_h)),
        (hy, d["hy"], c["hy"], -1, ex[:, :, 1:], ex[:, :, :-1], along(2, inv_h),
         ez[1:, :, :], ez[:-1, :, :], along(0, inv_h)),
        (hz, d["hz"], c["hz"], -1, ey[1:, :, :], ey[:-1, :, :], along(0, inv_h),
         ex[:, 1:, :], ex[:, :-1, :], along(1, inv_h)),
        (ex[:, i, i], d["ex"][:, i, i], c["ex"][:, i, i], 1, hz[:, 1:, i], hz[:, :-1, i],
         along(1, inner), hy[:, i, 1:], hy[:, i, :-1], along(2, inner)),
        (ey[i, :, i], d["ey"][i, :, i], c["ey"][i, :, i], 1, hx[i, :, 1:], hx[i, :, :-1],
         along(2, inner), hz[1:, :, i], hz[:-1, :, i], along(0, inner)),
        (ez[i, i, :], d["ez"][i, i, :], c["ez"][i, i, :], 1, hy[1:, i, :], hy[:-1, i, :],
         along(0, inner), hx[i, 1:, :], hx[i, :-1, :], along(1, inner)),
    ]
    scratch = [(torch.empty(u[0].shape), torch.empty(u[0].shape)) for u in updates]

    def step():
        for update, (ta, tb) in zip(updates, scratch):
            field, decay, curl, sign, a_hi, a_lo, inv_a, b_hi, b_lo, inv_b = update
            torch.sub(a_hi, a_lo, out=ta)
            ta.mul_(inv_a)
            torch.sub(b_hi, b_lo, out=tb)
            ta.addcmul_(tb, inv_b, value=-1)
            field.mul_(decay)
            field.addcmul_(curl, ta, value=sign)
    return step


def rate(step, count_per_call, seconds=1.5):
    step()
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        step()
        count += 1
    return count_per_call * count / (time.perf_counter() - start)


def copy_bandwidth():
    """Bytes read plus written per second by a large torch copy."""
    src = torch.ones(64 << 20)  # 256 MiB
    dst = torch.empty_like(src)
    return rate(lambda: dst.copy_(src), 2 * src.numel() * src.element_size(), seconds=1.0)


def per_call(call, seconds=1.0):
    return 1.0 / rate(call, 1, seconds)


def tiny_update():
    n = 4
    f, d, c = grid_state(n)
    inv_e = torch.ones(n)
    return lambda: ops.update_electric_ex_standard(f["ex"], f["hy"], f["hz"], d["ex"], c["ex"],
                                                   inv_e, inv_e, 0, 0, 0, 0, None, None)


def main():
    bandwidth = copy_bandwidth()
    limit = bandwidth / BYTES_PER_CELL
    print(f"torch copy: {bandwidth / 1e9:.1f} GB/s read + written; copy limit of the step: "
          f"{limit / 1e6:.0f} Mcells/s ({BYTES_PER_CELL} B per cell)")
    # PyTorch at its default thread count, and at the count (powers of two up to it) that
    # runs the step fastest: on a busy machine its thread pool can fall far behind.
    default_threads = torch.get_num_threads()
    counts = sorted({1 << k for k in range(default_threads.bit_length())
                     if 1 << k < default_threads} | {default_threads})
    print(f"{'grid':>6} {'host build':>11} {'PyTorch':>9} {'ratio':>6} {'PyTorch best':>17}"
          f" {'ratio':>6} {'host/limit':>11}   (Mcells/s, one H + E step per cell; PyTorch at"
          f" {default_threads} threads)")
    for n in (64, 128):
        cells = n ** 3
        host = rate(operator_step(n), cells)
        by_count = {}
        for threads in counts:
            torch.set_num_threads(threads)
            by_count[threads] = rate(torch_step(n), cells, seconds=0.75)
        torch.set_num_threads(default_threads)
        ref = by_count[default_threads]
        best_threads = max(by_count, key=by_count.get)
        best = by_count[best_threads]
        print(f"{n:>4}^3 {host / 1e6:11.0f} {ref / 1e6:9.0f} {host / ref:6.2f} {best / 1e6:8.0f} "
              f"({best_threads:>2} thr.) {host / best:6.2f} {host / limit:11.2f}")
        sys.stdout.flush()
    # Interleaved short rounds, the best of each: on a shared machine a single long round of
    # either call can be slowed by the other tenants.
    call = tiny_update()
    a, b = torch.ones(8), torch.ones(8)
    rounds = [(per_call(call, 0.2), per_call(lambda: a.add_(b), 0.2)) for _ in range(8)]
    update = min(r[0] for r in rounds)
    add = min(r[1] for r in rounds)
    print(f"4^3 grid: update_electric_ex_standard {update * 1e6:.2f} us per call, torch add_ on 8 "
          f"elements {add * 1e6:.2f} us: {update / add:.1f}x add_")


if __name__ == "__main__":
    main()
