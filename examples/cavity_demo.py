"""A first simulation through the operators: a PEC-walled rectangular cavity.

The cavity's tangential E is held at zero on every wall (boundary code 0 on every face), the
fields start in the lowest mode (TM110: ez ~ sin(pi x/Lx) sin(pi y/Ly)), and the standard H
and E operators step the fields in time. The script prints the field energy while it runs
(it stays bounded, exchanging between E and H) and, at the end, the resonance frequency
measured from a probe next to the analytic and the discrete-dispersion values.

    python examples/cavity_demo.py                 # host build, CPU tensors
    python examples/cavity_demo.py --device cuda   # cuda build on a GPU with a CUDA torch

Units: c = eps0 = mu0 = 1; lengths in cells of size 1 along x, y and z.
"""
import argparse
import math
import pathlib
import sys
import time

import numpy as np
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULES = {"cpu": ROOT / "build" / "host" / "fdtd_operators.so",
           "cuda": ROOT / "build" / "cuda" / "fdtd_operators.so"}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--device", choices=sorted(MODULES), default="cpu",
                   help="cpu: host build; cuda: GPU build (needs a CUDA torch)")
    p.add_argument("--nodes", type=int, nargs=3, default=(25, 19, 9), metavar=("NX", "NY", "NZ"),
                   help="node counts of the grid along x, y, z")
    p.add_argument("--steps", type=int, default=800)
    p.add_argument("--courant", type=float, default=0.95, help="dt as a fraction of the limit")
    return p.parse_args()


class Cavity:
    def __init__(self, ops, nodes, courant, device):
        self.ops = ops
        nx, ny, nz = nodes
        self.nodes = nodes
        self.dt = courant / math.sqrt(3.0)
        f = dict(dtype=torch.float32, device=device)
        shapes = {"ex": (nx - 1, ny, nz), "ey": (nx, ny - 1, nz), "ez": (nx, ny, nz - 1),
                  "hx": (nx, ny - 1, nz - 1), "hy": (nx - 1, ny, nz - 1), "hz": (nx - 1, ny - 1, nz)}
        self.f = {k: torch.zeros(s, **f) for k, s in shapes.items()}
        # Uniform media: E <- E + dt curl H, H <- H - dt curl E; the scalars replace the
        # coefficient tensors, which are still passed (and checked) per component.
        self.coef = {k: torch.ones(s, **f) for k, s in shapes.items()}
        self.inv_e = [torch.ones(n, **f) for n in nodes]      # E-node spacing vectors
        self.inv_h = [torch.ones(n - 1, **f) for n in nodes]  # H-node spacing vectors
        self.h_ops = self._magnetic_steps()

    def _magnetic_steps(self):
        """The standard H operators; a torch stand-in when this build does not bind them."""
        probe = self.f["hx"].clone()
        try:
            self.ops.update_magnetic_hx_standard(probe, self.f["ey"], self.f["ez"],
                                                 self.coef["hx"], self.coef["hx"], self.inv_h[1],
                                                 self.inv_h[2], 1.0, self.dt)
            return True
        except NotImplementedError:
            print("note: this build binds no standard H operator yet; H is stepped by a torch "
                  "stand-in of the same update", file=sys.stderr)
            return False

    def step_h(self):
        f, c, dt = self.f, self.coef, self.dt
        ix, iy, iz = self.inv_h
        if self.h_ops:
            self.ops.update_magnetic_hx_standard(f["hx"], f["ey"], f["ez"], c["hx"], c["hx"],
                                                 iy, iz, 1.0, dt)
            self.ops.update_magnetic_hy_standard(f["hy"], f["ex"], f["ez"], c["hy"], c["hy"],
                                                 ix, iz, 1.0, dt)
            self.ops.update_magnetic_hz_standard(f["hz"], f["ex"], f["ey"], c["hz"], c["hz"],
                                                 ix, iy, 1.0, dt)
            return
        ex, ey, ez = f["ex"], f["ey"], f["ez"]
        f["hx"] -= dt * ((ez[:, 1:, :] - ez[:, :-1, :]) - (ey[:, :, 1:] - ey[:, :, :-1]))
        f["hy"] -= dt * ((ex[:, :, 1:] - ex[:, :, :-1]) - (ez[1:, :, :] - ez[:-1, :, :]))
        f["hz"] -= dt * ((ey[1:, :, :] - ey[:-1, :, :]) - (ex[:, 1:, :] - ex[:, :-1, :]))

    def step_e(self):
        f, c, dt = self.f, self.coef, self.dt
        ix, iy, iz = self.inv_e
        held = (0, 0, 0, 0)  # PEC walls: tangential E stays at its initial zero
        self.ops.update_electric_ex_standard(f["ex"], f["hy"], f["hz"], c["ex"], c["ex"], iy, iz,
                                             *held, 1.0, dt)
        self.ops.update_electric_ey_standard(f["ey"], f["hx"], f["hz"], c["ey"], c["ey"], ix, iz,
                                             *held, 1.0, dt)
        self.ops.update_electric_ez_standard(f["ez"], f["hx"], f["hy"], c["ez"], c["ez"], ix, iy,
                                             *held, 1.0, dt)

    def magnetic_copy(self):
        return {k: self.f[k].clone() for k in ("hx", "hy", "hz")}

    def energies(self, h_before):
        """Electric energy, and magnetic energy from the H values half a step either side."""
        e = sum(float((self.f[k].double() ** 2).sum()) for k in ("ex", "ey", "ez")) / 2
        h = sum(float((self.f[k].double() * h_before[k].double()).sum())
                for k in ("hx", "hy", "hz")) / 2
        return e, h


def measured_frequency(signal, dt):
    """Frequency of the dominant line: Hann-windowed spectrum peak, refined by golden search."""
    n = len(signal)
    x = (signal - signal.mean()) * np.hanning(n)
    t = np.arange(n) * dt

    def power(freq):
        return abs(np.sum(x * np.exp(-2j * np.pi * freq * t)))

    spectrum = np.abs(np.fft.rfft(x))
    k = int(np.argmax(spectrum[1:]) + 1)
    df = 1.0 / (n * dt)
    lo, hi = (k - 1) * df, (k + 1) * df
    g = (math.sqrt(5) - 1) / 2
    a, b = hi - g * (hi - lo), lo + g * (hi - lo)
    for _ in range(80):
        if power(a) > power(b):
            hi, b = b, a
            a = hi - g * (hi - lo)
        else:
            lo, a = a, b
            b = lo + g * (hi - lo)
    return (lo + hi) / 2


def main():
    args = parse_args()
    if args.device == "cuda" and not torch.cuda.is_available():
        sys.exit("--device cuda needs a CUDA build of torch and a GPU")
    module = MODULES[args.device]
    if not module.exists():
        sys.exit(f"{module} is missing: build it first ('make host' or 'make cuda')")
    torch.ops.load_library(str(module))
    ops = torch.ops.ostrel_tessane_fdtd_cuda

    nx, ny, nz = args.nodes
    cav = Cavity(ops, args.nodes, args.courant, args.device)
    lx, ly = nx - 1, ny - 1
    # TM110 on the nodes: zero on the x and y walls, uniform along z.
    xs = torch.arange(nx, dtype=torch.float64)
    ys = torch.arange(ny, dtype=torch.float64)
    mode = torch.outer(torch.sin(math.pi * xs / lx), torch.sin(math.pi * ys / ly))
    cav.f["ez"][:] = mode[:, :, None].to(cav.f["ez"])
    probe = (nx // 3, ny // 3, (nz - 1) // 2)

    f_analytic = 0.5 * math.sqrt(1 / lx ** 2 + 1 / ly ** 2)
    dt = cav.dt
    s = math.sqrt(math.sin(math.pi / (2 * lx)) ** 2 + math.sin(math.pi / (2 * ly)) ** 2)
    f_discrete = math.asin(dt * s) / (math.pi * dt)

    print(f"PEC cavity {lx} x {ly} x {nz - 1} cells, dt = {dt:.4f}, {args.steps} steps "
          f"on the {'host' if args.device == 'cpu' else 'cuda'} build")
    print(f"{'step':>6} {'W_E':>12} {'W_H':>12} {'W_total':>12}")
    samples = np.empty(args.steps)
    report_every = max(args.steps // 10, 1)
    show_bar = sys.stdout.isatty()
    started = time.perf_counter()
    w0 = None
    w_min, w_max = math.inf, -math.inf
    for n in range(args.steps):
        report = n % report_every == 0 or n + 1 == args.steps
        h_before = cav.magnetic_copy() if report else None
        cav.step_h()
        if report:
            # E at step n with H at n - 1/2 and n + 1/2: the energy the Yee scheme conserves.
            we, wh = cav.energies(h_before)
            w0 = we + wh if w0 is None else w0
            w_min, w_max = min(w_min, we + wh), max(w_max, we + wh)
            print(f"\r{n:>6} {we:12.5f} {wh:12.5f} {we + wh:12.5f}")
        cav.step_e()
        samples[n] = float(cav.f["ez"][probe])
        if show_bar and (n * 100) // args.steps != ((n + 1) * 100) // args.steps:
            done = (n + 1) / args.steps
            print(f"\r  [{'#' * int(30 * done):<30}] {100 * done:3.0f}%", end="", flush=True)
    elapsed = time.perf_counter() - started

    f_measured = measured_frequency(samples, dt)
    print(f"energy: initial {w0:.6f}, range over the run [{w_min:.6f}, {w_max:.6f}], "
          f"relative spread {(w_max - w_min) / w0:.1e}")
    print(f"TM110 resonance: measured {f_measured:.6f}, discrete dispersion {f_discrete:.6f} "
          f"(relative difference {abs(f_measured / f_discrete - 1):.1e}), "
          f"analytic {f_analytic:.6f}")
    print(f"{args.steps} steps in {elapsed:.1f} s")


if __name__ == "__main__":
    main()
