"""Transmission and reflection of a dielectric slab, beside the Airy formula.

A pulsed plane wave enters a quasi-one-dimensional grid through the total-field/scattered-
field plane of the auxiliary line, crosses a slab of permittivity eps (n = sqrt(eps)) and
is absorbed by CPML at both ends. Plane DFTs of ez and hy give the power flux through a plane
behind the slab (transmitted) and one in the scattered-field region in front of the TF/SF
plane (reflected); a second run without the slab gives the incident power. The script prints
T and R per frequency beside the Airy formula in the scheme's own dispersion (wavenumbers and
admittances of the leapfrog difference equation), which the run should meet to about 1e-5,
and beside the continuum Airy formula, from which the scheme differs by its dispersion error.
It draws R and T beside both closed forms, with the residual below
(build/figures/slab_transmission.png, or --plot PATH).

    python examples/slab_transmission.py                 # host build, CPU tensors
    python examples/slab_transmission.py --device cuda   # cuda build on a GPU
"""
import math
import sys
import time

import numpy as np

from fdtd_operators import load_operators
from output import against_closed_form, plot_arguments, run_main, save_figure
from planewave import PlaneWave, common_arguments, discrete_admittance


def airy(y1, y2, k2, thickness):
    """Power transmission and reflection of a slab between two half-spaces of admittance y1,
    the slab of admittance y2 and wavenumber k2 per cell."""
    r12 = (y1 - y2) / (y1 + y2)
    t12, t21 = 2 * y1 / (y1 + y2), 2 * y2 / (y1 + y2)
    phase = np.exp(2j * k2 * thickness)
    t = t12 * t21 * np.exp(1j * k2 * thickness) / (1 - r12 ** 2 * phase)
    r = r12 - t12 * t21 * r12 * phase / (1 - r12 ** 2 * phase)
    return abs(t) ** 2, abs(r) ** 2


def closed_forms(f, eps, thickness, dt):
    """T and R of the slab at frequency f by the Airy formula in the scheme's dispersion,
    then in the continuum."""
    y1, _ = discrete_admittance(1.0, f, dt)
    y2, k2 = discrete_admittance(eps, f, dt)
    n = math.sqrt(eps)
    return (*airy(y1, y2, k2, thickness), *airy(1.0, n, 2 * math.pi * f * n, thickness))


def main(argv=None):
    p = common_arguments(__doc__.splitlines()[0], steps=3000)
    p.add_argument("--eps", type=float, default=4.0, help="relative permittivity of the slab")
    p.add_argument("--thickness", type=int, default=30, help="slab thickness in cells")
    p.add_argument("--dt", type=float, default=0.5, help="time step (cell size 1, c = 1)")
    plot_arguments(p, "slab_transmission")
    args = p.parse_args(argv)
    ops = load_operators(args.device, args.module)

    pml, dt, d = 20, args.dt, args.thickness
    refl = pml + 10                 # flux plane in the scattered-field region
    tfsf = refl + 10                # first total-field ez node
    slab = tfsf + 20                # first ez node inside the slab
    trans = slab + d + 20           # flux plane behind the slab
    nx = trans + 10 + pml + 1
    freqs = np.linspace(0.03, 0.06, 9)
    eps = np.ones(nx)
    eps[slab:slab + d] = args.eps   # E nodes slab .. slab+d-1: faces at slab-1/2, slab+d-1/2

    started = time.perf_counter()
    runs = {}
    for name, profile in (("incident", np.ones(nx)), ("slab", eps)):
        grid = PlaneWave(ops, profile, dt, args.steps, freqs, tfsf, (refl, trans), pml,
                         args.device, f0=0.045, width=32.0)
        grid.run(args.steps, label=f"{name} run")
        runs[name] = {plane: grid.flux(plane) for plane in (refl, trans)}
    elapsed = time.perf_counter() - started

    incident = runs["incident"][trans]
    T = runs["slab"][trans] / incident
    R = -runs["slab"][refl] / incident
    rows = []
    print(f"slab eps = {args.eps}, {d} cells; dt = {dt}; {nx} x 2 x 2 nodes, {args.steps} steps "
          f"per run on the {'host' if args.device == 'cpu' else 'cuda'} build")
    print(f"{'f':>6} {'T':>10} {'T Airy':>10} {'diff':>9} {'R':>10} {'R Airy':>10} {'diff':>9}"
          f" {'T contin.':>10} {'R contin.':>10}")
    for i, f in enumerate(freqs):
        t_d, r_d, t_c, r_c = closed_forms(f, args.eps, d, dt)
        rows.append((f, T[i], t_d, R[i], r_d, t_c, r_c))
        print(f"{f:6.4f} {T[i]:10.6f} {t_d:10.6f} {T[i] - t_d:9.1e} {R[i]:10.6f} {r_d:10.6f} "
              f"{R[i] - r_d:9.1e} {t_c:10.6f} {r_c:10.6f}")
    worst = max(max(abs(r[1] - r[2]), abs(r[3] - r[4])) for r in rows)
    print(f"largest |FDTD - discrete Airy| = {worst:.1e}; R + T - 1 within "
          f"{max(abs(r[1] + r[3] - 1) for r in rows):.1e}; {elapsed:.1f} s for both runs")
    result = {"freqs": freqs, "T": T, "R": R, "T_airy": np.array([r[2] for r in rows]),
              "R_airy": np.array([r[4] for r in rows]), "seconds": elapsed}
    fine = np.linspace(freqs[0], freqs[-1], 301)
    curves = np.array([closed_forms(f, args.eps, d, dt) for f in fine]).T
    series = [("T", "C0", T, result["T_airy"], fine, curves[0], curves[2]),
              ("R", "C3", R, result["R_airy"], fine, curves[1], curves[3])]
    title = (f"slab of eps = {args.eps:g}, {d} cells thick; dt = {dt:g}, {args.steps} steps "
             f"per run")
    save_figure(args.plot, "R and T spectrum",
                lambda plt: against_closed_form(plt, title, freqs, series, "Airy"))
    return result


if __name__ == "__main__":
    sys.exit(run_main(main))
