"""The power a point source radiates on the Yee lattice, to check a source against theory.

A soft source adds `amplitude[c]·s_n` into E component c (ex, ey, ez) at one node index after
the E update of step n: currents at three staggered points, in vacuum (eps = mu = 1) on unit
cells with time step dt (docs/operators.md, "What a soft source adds"). The grid radiates
more than the continuum's dipole formula says, the more so the higher the frequency, because
its waves are the lattice's: leapfrog in time turns ω into Ω = (2/dt)·sin(ω·dt/2), the
differences turn k into K = 2·sin(k/2) per axis, and the power is an integral over the
lattice's isofrequency surface |K(k)| = Ω in the Brillouin zone:

    P / |S|² = (π·Ω / (2·dt²)) ∫ d³k/(2π)³ δ(|K|² − Ω²)
               · Σ_cd a_c a_d (δ_cd − K_c K_d/|K|²) cos(k·(r_c − r_d)),

with S the DFT of s referenced to (n + ½)·dt (S = Σ dt·s_n·exp(−iω(n+½)dt)), a the
amplitudes and r_c the position of component c in the cell (ex at (½, 0, 0), ey at
(0, ½, 0), ez at (0, 0, ½)). It is the guide's P = (1/(2·dt))·Re(E·S*) of an infinite grid,
for Ω below 2 (a closed surface inside the zone). The continuum's dipole,
P / |S|² = Ω²·|a|²/(12π·dt²) with ω for Ω, is its limit at small frequency.

    python examples/lattice_dipole.py [--dt 0.5] [--amplitudes 1 0.6 -0.8] [f ...]

prints both at each frequency f (cycles per unit time).
"""
import argparse
import math
import sys

import numpy as np

from output import run_main

OFFSETS = np.array([[0.5, 0.0, 0.0], [0.0, 0.5, 0.0], [0.0, 0.0, 0.5]])


def lattice_omega(f, dt):
    """The leapfrog's frequency Ω = (2/dt)·sin(π·f·dt) for f cycles per unit time."""
    return 2.0 / dt * math.sin(math.pi * f * dt)


def lattice_dipole_power(f, dt, amplitudes=(0.0, 0.0, 1.0), points=96):
    """P/|S|² of the soft source `amplitudes` (ex, ey, ez) at frequency f on the lattice: the
    isofrequency surface found along rays from the zone's centre, `points` Gauss-Legendre
    nodes in cos θ and 2·points in φ (converged to about 1e-10 by 96)."""
    omega = lattice_omega(f, dt)
    if not 0.0 < omega < 2.0:
        raise ValueError("the surface is closed inside the zone only for 0 < Ω < 2")
    mu, mu_weights = np.polynomial.legendre.leggauss(points)
    phi = (np.arange(2 * points) + 0.5) * math.pi / points
    sin_theta = np.sqrt(1.0 - mu**2)
    n = np.stack(np.broadcast_arrays(sin_theta[:, None] * np.cos(phi), sin_theta[:, None] *
                                     np.sin(phi), mu[:, None]), axis=-1)       # ray directions
    # |K(r·n)|² = Σ 4 sin²(r n_i/2) grows along each ray up to r·|n_i| = π: bisect for Ω².
    lo, hi = np.zeros(n.shape[:2]), np.full(n.shape[:2], math.pi / np.abs(n).max(axis=-1))
    for _ in range(60):
        r = 0.5 * (lo + hi)
        below = (4.0 * np.sin(r[..., None] * n / 2.0) ** 2).sum(axis=-1) < omega**2
        lo, hi = np.where(below, r, lo), np.where(below, hi, r)
    r = 0.5 * (lo + hi)
    k = r[..., None] * n
    K = 2.0 * np.sin(k / 2.0)
    slope = (2.0 * K * np.cos(k / 2.0) * n).sum(axis=-1)    # d|K|²/dr along the ray
    a = np.asarray(amplitudes, float)
    integrand = np.zeros(r.shape)
    for c in range(3):
        for d in range(3):
            if a[c] == 0.0 or a[d] == 0.0:
                continue
            transverse = float(c == d) - K[..., c] * K[..., d] / omega**2
            phase = np.cos(k @ (OFFSETS[c] - OFFSETS[d]))
            integrand += a[c] * a[d] * transverse * phase
    surface = (integrand * r**2 / slope * mu_weights[:, None]).sum() * (math.pi / points)
    return math.pi * omega / (2.0 * dt**2) * surface / (2.0 * math.pi) ** 3


def continuum_dipole_power(f, dt, amplitudes=(0.0, 0.0, 1.0)):
    """The continuum's dipole formula for the same source, P/|S|² = ω²|a|²/(12π·dt²)."""
    w = 2.0 * math.pi * f
    return w**2 * float(np.dot(amplitudes, amplitudes)) / (12.0 * math.pi * dt**2)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("frequencies", nargs="*", type=float, default=[0.05, 0.1, 0.16, 0.2])
    parser.add_argument("--dt", type=float, default=0.5)
    parser.add_argument("--amplitudes", nargs=3, type=float, default=[0.0, 0.0, 1.0])
    args = parser.parse_args(argv)
    print("      f    lattice P/|S|^2    continuum    lattice/continuum")
    for f in args.frequencies:
        lattice = lattice_dipole_power(f, args.dt, args.amplitudes)
        continuum = continuum_dipole_power(f, args.dt, args.amplitudes)
        print(f"{f:7.3f}   {lattice:14.6e}   {continuum:11.6e}   {lattice / continuum:10.6f}")


if __name__ == "__main__":
    sys.exit(run_main(main))
