"""A first simulation through the operators: a PEC-walled rectangular cavity.

The cavity's tangential E is held at zero on every wall (boundary code 0 on every face), the
fields start as a narrow ez bump off every symmetry plane (exciting many TM_mn0 modes), and
the standard H and E operators step the fields in time. The script prints the field energy
while it runs
(it stays bounded, exchanging between E and H), records the spectrum at a few probe cells
with the point observers (a running DFT), and prints the resonance peaks next to the
discrete-dispersion prediction of the cavity's modes. It writes a figure of the spectrum,
with the discrete and continuum TM modes marked, and of the energy over the run
(build/figures/cavity_spectrum.png, or --plot PATH; none without matplotlib).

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

from fdtd_operators import load_operators
from output import plot_arguments, progress, run_main, save_figure, say
from planewave import MODULES


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--device", choices=sorted(MODULES), default="cpu",
                   help="cpu: host build; cuda: GPU build (needs a CUDA torch)")
    p.add_argument("--module", type=pathlib.Path, default=None,
                   help="operator library to load (default: the build of --device)")
    p.add_argument("--nodes", type=int, nargs=3, default=(25, 19, 9), metavar=("NX", "NY", "NZ"),
                   help="node counts of the grid along x, y, z")
    p.add_argument("--steps", type=int, default=1600)
    p.add_argument("--freqs", type=int, default=120, help="frequencies of the running DFT")
    p.add_argument("--f-max", type=float, default=0.12, help="highest recorded frequency")
    p.add_argument("--peaks", type=int, default=6, help="how many resonance peaks to list")
    p.add_argument("--courant", type=float, default=0.95, help="dt as a fraction of the limit")
    plot_arguments(p, "cavity_spectrum")
    return p.parse_args(argv)


class Cavity:
    def __init__(self, ops, nodes, courant, device):
        self.ops = ops
        nx, ny, nz = nodes
        self.nodes = nodes
        self.dt = courant / math.sqrt(3.0)
        f = dict(dtype=torch.float32, device=device)
        shapes = {"ex": (nx - 1, ny, nz), "ey": (nx, ny - 1, nz), "ez": (nx, ny, nz - 1),
                  "hx": (nx, ny - 1, nz - 1), "hy": (nx - 1, ny, nz - 1),
                  "hz": (nx - 1, ny - 1, nz)}
        self.f = {k: torch.zeros(s, **f) for k, s in shapes.items()}
        # Uniform media: E <- E + dt curl H, H <- H - dt curl E; the scalars replace the
        # coefficient tensors, which are still passed (and checked) per component but never
        # read: torch.empty leaves their pages untouched (docs/operators.md, Conventions).
        self.coef = {k: torch.empty(s, **f) for k, s in shapes.items()}
        self.inv_e = [torch.ones(n, **f) for n in nodes]      # E-node spacing vectors
        self.inv_h = [torch.ones(n - 1, **f) for n in nodes]  # H-node spacing vectors

    def step_h(self):
        f, c, dt = self.f, self.coef, self.dt
        ix, iy, iz = self.inv_h
        self.ops.update_magnetic_hx_standard(f["hx"], f["ey"], f["ez"], c["hx"], c["hx"],
                                             iy, iz, 1.0, dt)
        self.ops.update_magnetic_hy_standard(f["hy"], f["ex"], f["ez"], c["hy"], c["hy"],
                                             ix, iz, 1.0, dt)
        self.ops.update_magnetic_hz_standard(f["hz"], f["ex"], f["ey"], c["hz"], c["hz"],
                                             ix, iy, 1.0, dt)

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


def tm_modes(lx, ly, dt, f_max):
    """TM_mn0 resonances of the box from the discrete Yee dispersion relation."""
    modes = []
    for m in range(1, lx):
        for n in range(1, ly):
            s = math.sqrt(math.sin(math.pi * m / (2 * lx)) ** 2
                          + math.sin(math.pi * n / (2 * ly)) ** 2)
            if dt * s < 1:
                f = math.asin(dt * s) / (math.pi * dt)
                if f <= f_max:
                    modes.append((f, m, n))
    return sorted(modes)


def spectral_peaks(freqs, power, count):
    """The `count` strongest local maxima, refined by a parabola through the three samples."""
    peaks = []
    for i in range(1, len(power) - 1):
        if power[i] > power[i - 1] and power[i] >= power[i + 1]:
            a, b, c = np.log(power[i - 1:i + 2])
            shift = 0.5 * (a - c) / (a - 2 * b + c)
            peaks.append((power[i], freqs[i] + shift * (freqs[1] - freqs[0])))
    peaks.sort(reverse=True)
    return sorted(f for _, f in peaks[:count])


def main(argv=None):
    args = parse_args(argv)
    ops = load_operators(args.device, args.module)

    nx, ny, nz = args.nodes
    cav = Cavity(ops, args.nodes, args.courant, args.device)
    lx, ly = nx - 1, ny - 1
    dt = cav.dt
    # A narrow ez bump off every symmetry plane, uniform along z: it excites many TM_mn0
    # modes at once, whose resonances the point observers pick out.
    xs = torch.arange(nx, dtype=torch.float64)
    ys = torch.arange(ny, dtype=torch.float64)
    bump = torch.outer(torch.exp(-((xs - 0.37 * lx) / 1.5) ** 2),
                       torch.exp(-((ys - 0.29 * ly) / 1.5) ** 2))
    bump[0, :] = bump[-1, :] = 0
    bump[:, 0] = bump[:, -1] = 0
    cav.f["ez"][:] = bump[:, :, None].to(cav.f["ez"])

    # Probe cells for the point observers (int32 index triplets into ez).
    probes = [(nx // 3, ny // 3), (nx // 2 + 1, ny // 4), (2 * nx // 3, 2 * ny // 3 + 1),
              (nx // 5, 3 * ny // 4)]
    kz = (nz - 1) // 2
    idx = dict(dtype=torch.int32, device=args.device)
    pi = torch.tensor([p[0] for p in probes], **idx)
    pj = torch.tensor([p[1] for p in probes], **idx)
    pk = torch.tensor([kz] * len(probes), **idx)
    f_max = args.f_max
    freqs = np.linspace(f_max / args.freqs, f_max, args.freqs)
    real = torch.zeros(len(freqs), len(probes), dtype=torch.float32, device=args.device)
    imag = torch.zeros_like(real)
    window = np.hanning(args.steps)

    print(f"PEC cavity {lx} x {ly} x {nz - 1} cells, dt = {dt:.4f}, {args.steps} steps, "
          f"{len(freqs)} frequencies x {len(probes)} point observers "
          f"on the {'host' if args.device == 'cpu' else 'cuda'} build")
    print(f"{'step':>6} {'W_E':>12} {'W_H':>12} {'W_total':>12}")
    report_every = max(args.steps // 8, 1)
    sample_every = max(args.steps // 400, 1)   # energy samples for the figure
    energy = []                                # (t, W_E, W_H)
    started = time.perf_counter()
    for n in progress(args.steps, "cavity"):
        report = n % report_every == 0 or n + 1 == args.steps
        sample = report or n % sample_every == 0
        h_before = cav.magnetic_copy() if sample else None
        cav.step_h()
        if sample:
            # E at step n with H at n - 1/2 and n + 1/2: the energy the Yee scheme conserves.
            we, wh = cav.energies(h_before)
            energy.append((n * dt, we, wh))
        if report:
            say(f"{n:>6} {we:12.5f} {wh:12.5f} {we + wh:12.5f}")
        cav.step_e()
        # Running DFT at t = (n + 1) dt: the caller's weights carry the time factor, the
        # window and the step length.
        t = (n + 1) * dt
        w = window[n] * dt
        for f_index, f in enumerate(freqs):
            ops.accumulate_point_observers(cav.f["ez"], pi, pj, pk, real[f_index], imag[f_index],
                                           w * math.cos(2 * math.pi * f * t),
                                           -w * math.sin(2 * math.pi * f * t))
    elapsed = time.perf_counter() - started

    power = (real.double() ** 2 + imag.double() ** 2).sum(dim=1).cpu().numpy()
    modes = tm_modes(lx, ly, dt, f_max)
    peaks = spectral_peaks(freqs, power, args.peaks)
    # The spread printed and drawn: every energy sample of the run (the rows above and the
    # samples between them).
    total = np.array([we + wh for _, we, wh in energy])
    w0, w_min, w_max = float(total[0]), float(total.min()), float(total.max())
    print(f"energy: initial {w0:.6f}, range over the run [{w_min:.6f}, {w_max:.6f}] "
          f"({len(total)} samples, every {sample_every} steps), relative spread "
          f"{(w_max - w_min) / w0:.1e}")
    print("resonance peaks of the recorded spectrum beside the discrete-dispersion TM_mn0 modes:")
    print(f"{'measured':>10} {'mode':>6} {'discrete':>10} {'rel. diff':>10} {'analytic':>10}")
    matched = []
    for f in peaks:
        fp, m, nn = min(modes, key=lambda mode: abs(mode[0] - f))
        analytic = 0.5 * math.sqrt((m / lx) ** 2 + (nn / ly) ** 2)
        matched.append((f, m, nn, fp, analytic))
        print(f"{f:10.5f} {f'{m},{nn}':>6} {fp:10.5f} {abs(f / fp - 1):10.1e} {analytic:10.5f}")
    print(f"{args.steps} steps in {elapsed:.1f} s")
    energy = np.array(energy)
    title = f"PEC cavity {lx} x {ly} x {nz - 1} cells, dt = {dt:.4f}, {args.steps} steps"
    save_figure(args.plot, "spectrum",
                lambda plt: spectrum_figure(plt, title, freqs, power, modes, matched, energy,
                                            sample_every, lx, ly))
    return {"peaks": np.array([r[0] for r in matched]),
            "discrete": np.array([r[3] for r in matched]), "modes": modes,
            "energy": (w0, w_min, w_max), "seconds": elapsed}


def spectrum_figure(plt, title, freqs, power, modes, matched, energy, sample_every, lx, ly):
    """The recorded spectrum with every TM_mn0 mode of the range marked (discrete dispersion
    solid, continuum dashed) and the listed peaks named, above the energy over the run."""
    fig, (ax, ax_w) = plt.subplots(2, 1, figsize=(9, 7), height_ratios=(3, 2))
    relative = power / power.max()
    ax.semilogy(freqs, relative, color="C0", lw=1.5, label="power at the point observers")
    for i, (f, m, n) in enumerate(modes):
        ax.axvline(f, color="0.4", lw=0.8,
                   label="TM$_{mn0}$ modes, discrete dispersion" if i == 0 else None)
        analytic = 0.5 * math.sqrt((m / lx) ** 2 + (n / ly) ** 2)
        ax.axvline(analytic, color="C3", lw=0.8, ls=(0, (3, 3)),
                   label="TM$_{mn0}$ modes, continuum" if i == 0 else None)
    for i, (f, m, n, _, _) in enumerate(matched):
        level = np.interp(f, freqs, relative)
        ax.plot(f, level, "v", color="C1", ms=6, label="listed peaks (m,n)" if i == 0 else None)
        ax.annotate(f"{m},{n}", (f, level), textcoords="offset points", xytext=(0, 7),
                    ha="center", fontsize=8)
    ax.set_xlim(freqs[0], freqs[-1])
    ax.set_ylim(top=20)
    ax.set_xlabel("frequency f (cycles per unit time; c = 1, cell = 1)")
    ax.set_ylabel("power / peak power")
    ax.set_title(title)
    ax.legend(loc="lower right", fontsize=8, framealpha=0.9)

    t, we, wh = energy.T
    total = we + wh
    ax_w.plot(t, we, color="C0", lw=1, label="electric $W_E$")
    ax_w.plot(t, wh, color="C2", lw=1, label="magnetic $W_H$")
    ax_w.plot(t, total, color="k", lw=1.5, label="total")
    spread = (total.max() - total.min()) / total[0]
    ax_w.set_title(f"field energy, {len(total)} samples every {sample_every} steps: the total "
                   f"stays within a relative spread of {spread:.1e}", fontsize=10)
    ax_w.set_xlim(t[0], t[-1])
    ax_w.set_ylim(0, 1.3 * total.max())
    ax_w.set_xlabel("time t (units of cell / c)")
    ax_w.set_ylabel("field energy")
    ax_w.legend(loc="upper right", fontsize=8, ncol=3)
    fig.tight_layout()
    return fig


if __name__ == "__main__":
    sys.exit(run_main(main))
