"""Reflection of a plane wave from a Drude half-space, beside the Fresnel formula.

The quasi-one-dimensional grid of slab_transmission.py is filled, from an interface on,
with a Drude medium eps(w) = eps_inf - wp^2 / (w^2 - i gamma w) that runs through the
CPML at the far end. Its polarization current J is one more array beside ez: after each E
update, `apply_polarization_current` subtracts dt J / eps_inf from ez and
`update_drude_current` advances J with the new ez (the same recursion as the pole update
before the E update, see docs/operators.md),

    J <- decay J + drive E,   decay = (1 - gamma dt/2) / (1 + gamma dt/2),
                              drive = wp^2 dt / (1 + gamma dt/2)

(`poles.drude`).

The reflected power, from plane DFTs and plane flux in the scattered-field region and a
second run without the medium for the incident power, is printed beside Fresnel,
R = |(1 - n) / (1 + n)|^2, n = sqrt(eps(w)), and beside Fresnel for the scheme: the
permittivity that the recursion realises at the sampled frequency (computed from the float32
decay and drive the operators use) with the admittances of the leapfrog difference equation,
which the run should meet to about 1e-5. It draws R beside both closed forms, with the
residual below (build/figures/dispersive_reflection.png, or --plot PATH).

    python examples/dispersive_reflection.py                 # host build, CPU tensors
    python examples/dispersive_reflection.py --device cuda   # cuda build on a GPU
"""
import math
import sys
import time

import numpy as np
import torch

from fdtd_operators import load_operators
from fdtd_operators.poles import Pole, drude, realised_permittivity
from output import against_closed_form, plot_arguments, run_main, save_figure
from planewave import PlaneWave, common_arguments, discrete_admittance


def recursion_permittivity(f, dt, eps_inf, decay, drive):
    """Permittivity of E <- E + dt/eps_inf (curl H - J), J <- decay J + drive E at frequency f
    (`poles.realised_permittivity` of a Drude pole)."""
    return realised_permittivity(Pole("drude", drive, decay), eps_inf, 2 * math.pi * f, dt)


def closed_forms(f, dt, eps_inf, wp, gamma, decay, drive):
    """The medium's permittivity at frequency f, and R by Fresnel with it, then by Fresnel
    for the scheme (the recursion's permittivity, the leapfrog admittances)."""
    w = 2 * math.pi * f
    eps_c = eps_inf - wp * wp / (w * w - 1j * gamma * w)
    n = np.sqrt(eps_c)
    fresnel = abs((1 - n) / (1 + n)) ** 2
    eps_d = recursion_permittivity(f, dt, eps_inf, decay, drive)
    y1, _ = discrete_admittance(1.0, f, dt)
    y2, _ = discrete_admittance(eps_d, f, dt)
    return eps_c, fresnel, abs((y1 - y2) / (y1 + y2)) ** 2


def main(argv=None):
    p = common_arguments(__doc__.splitlines()[0], steps=3000)
    p.add_argument("--eps-inf", type=float, default=1.0)
    p.add_argument("--f-plasma", type=float, default=0.05, help="plasma frequency wp / 2 pi")
    p.add_argument("--f-collision", type=float, default=0.004, help="gamma / 2 pi")
    p.add_argument("--dt", type=float, default=0.5, help="time step (cell size 1, c = 1)")
    plot_arguments(p, "dispersive_reflection")
    args = p.parse_args(argv)
    ops = load_operators(args.device, args.module)

    pml, dt = 20, args.dt
    refl = pml + 10                 # flux plane in the scattered-field region
    tfsf = refl + 10                # first total-field ez node
    probe = tfsf + 10               # incident flux plane (run without the medium)
    interface = tfsf + 20           # first ez node of the medium
    nx = interface + 60 + pml + 1
    freqs = np.linspace(0.03, 0.08, 11)
    wp, gamma = 2 * math.pi * args.f_plasma, 2 * math.pi * args.f_collision
    pole = drude(wp, gamma, dt)
    decay, drive = np.float32(pole.decay), np.float32(pole.drive)

    started = time.perf_counter()
    vacuum = PlaneWave(ops, np.ones(nx), dt, args.steps, freqs, tfsf, (probe,), pml,
                       args.device, f0=0.055, width=22.0)
    vacuum.run(args.steps, label="incident run")
    incident = vacuum.flux(probe)

    eps = np.ones(nx)
    eps[interface:] = args.eps_inf
    grid = PlaneWave(ops, eps, dt, args.steps, freqs, tfsf, (refl,), pml, args.device,
                     f0=0.055, width=22.0)
    # The pole lives on the medium's part of ez: a contiguous slice along x.
    e_medium = grid.ez[interface:]
    current = torch.zeros_like(e_medium)
    drive_t = torch.full_like(e_medium, float(drive))
    inv_eps = torch.full_like(e_medium, 1 / args.eps_inf)

    def drude_step():
        ops.apply_polarization_current(e_medium, current, inv_eps, dt)
        ops.update_drude_current(e_medium, current, drive_t, float(decay))

    grid.run(args.steps, after_e_update=drude_step, label="Drude run")
    R = -grid.flux(refl) / incident
    elapsed = time.perf_counter() - started

    print(f"Drude half-space: eps_inf = {args.eps_inf}, f_p = {args.f_plasma}, "
          f"gamma / 2 pi = {args.f_collision}; dt = {dt}; {nx} x 2 x 2 nodes, {args.steps} steps "
          f"per run on the {'host' if args.device == 'cpu' else 'cuda'} build")
    print(f"{'f':>6} {'eps(f)':>17} {'R':>10} {'R scheme':>10} {'diff':>9} {'R Fresnel':>10}")
    expected = []
    medium = (dt, args.eps_inf, wp, gamma, float(decay), float(drive))
    for i, f in enumerate(freqs):
        eps_c, fresnel, scheme = closed_forms(f, *medium)
        expected.append(scheme)
        print(f"{f:6.4f} {eps_c.real:8.4f}{eps_c.imag:+8.4f}i {R[i]:10.6f} {scheme:10.6f} "
              f"{R[i] - scheme:9.1e} {fresnel:10.6f}")
    expected = np.array(expected)
    print(f"largest |FDTD - scheme Fresnel| = {np.abs(R - expected).max():.1e}; "
          f"{elapsed:.1f} s for both runs")
    fine = np.linspace(freqs[0], freqs[-1], 301)
    curves = [closed_forms(f, *medium) for f in fine]
    series = [("R", "C3", R, expected, fine, [c[2] for c in curves], [c[1] for c in curves])]
    title = (f"Drude half-space: eps_inf = {args.eps_inf:g}, f_p = {args.f_plasma:g}, "
             f"gamma / 2 pi = {args.f_collision:g}; dt = {dt:g}, {args.steps} steps per run")
    save_figure(args.plot, "R spectrum",
                lambda plt: against_closed_form(plt, title, freqs, series, "Fresnel"))
    return {"freqs": freqs, "R": R, "R_scheme": expected, "seconds": elapsed}


if __name__ == "__main__":
    sys.exit(run_main(main))
