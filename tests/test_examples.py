"""The worked examples of examples/, each run with a reduced step count, agree with the
values they print beside their results: an operator that computes a wrong field, flux,
permittivity or adjoint moves them far outside these tolerances."""
import cmath
import math
import pathlib
import sys

import numpy as np
import pytest
import torch

from helpers import MODULE

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

import dispersive_reflection  # noqa: E402
import permittivity_gradient  # noqa: E402
import planewave  # noqa: E402
import poles  # noqa: E402
import slab_transmission  # noqa: E402


def run(example, steps):
    return example.main(["--steps", str(steps), "--module", str(MODULE)])


@pytest.mark.slow
def test_slab_transmission_and_reflection_meet_the_discrete_airy_formula():
    # 1600 steps leave about 2e-4 of the slab's ringing outside the DFT; 3000 meet 1e-5.
    r = run(slab_transmission, 1600)
    assert np.abs(r["T"] - r["T_airy"]).max() < 1e-3
    assert np.abs(r["R"] - r["R_airy"]).max() < 1e-3


@pytest.mark.slow
def test_drude_reflection_meets_fresnel_with_the_recursions_permittivity():
    r = run(dispersive_reflection, 1300)
    assert np.abs(r["R"] - r["R_scheme"]).max() < 3e-4


@pytest.mark.slow
def test_adjoint_permittivity_gradient_meets_central_differences():
    r = run(permittivity_gradient, 150)
    assert np.all(np.abs(r["adjoint"] - r["fd"]) < 3e-3 * np.abs(r["fd"]))


def test_scheme_references_tend_to_the_continuum_formulas():
    # Far below the grid's resolution limit the discrete Airy and Fresnel values the
    # examples compare with become the textbook ones.
    f, dt, eps, cells = 1 / 2400, 0.5, 4.0, 300   # a quarter-wave slab: T = 0.64
    y1, _ = planewave.discrete_admittance(1.0, f, dt)
    y2, k2 = planewave.discrete_admittance(eps, f, dt)
    t_scheme, r_scheme = slab_transmission.airy(y1, y2, k2, cells)
    t_cont, r_cont = slab_transmission.airy(1.0, 2.0, 2 * np.pi * f * 2.0, cells)
    assert t_scheme + r_scheme == pytest.approx(1.0, abs=1e-12)
    assert (t_scheme, r_scheme) == pytest.approx((t_cont, r_cont), abs=1e-5)
    wp, gamma = 2 * np.pi * 0.05, 2 * np.pi * 0.004
    w, dt = 2 * np.pi * 0.03, 1e-3
    decay = (1 - gamma * dt / 2) / (1 + gamma * dt / 2)
    drive = wp * wp * dt / (1 + gamma * dt / 2)
    eps_d = dispersive_reflection.recursion_permittivity(w / (2 * np.pi), dt, 1.0, decay, drive)
    assert eps_d == pytest.approx(1.0 - wp * wp / (w * w - 1j * gamma * w), rel=1e-5)


DT = 0.5
WP, G_DRUDE = 2 * math.pi * 0.05, 2 * math.pi * 0.004
W0, G_LORENTZ = 2 * math.pi * 0.05, 2 * math.pi * 0.01
# Per pole kind: its physical parameters, its continuous permittivity less eps_inf, and the
# closed form the guide gives for the realised one (docs/operators.md, "Pole coefficients")
# with W = 2 sin(w dt/2)/dt, C = cos(w dt/2).
POLES = {
    "debye": ((2.0, 5.0),
              lambda w: 2.0 / (1 + 5.0j * w),
              lambda w, W, C: 2.0 * cmath.exp(-0.5j * w * DT) / (C + 5.0j * W)),
    "drude": ((WP, G_DRUDE),
              lambda w: -WP ** 2 / (w * w - 1j * G_DRUDE * w),
              lambda w, W, C: -WP ** 2 / (W * W - 1j * G_DRUDE * W * C)),
    "lorentz": ((2.0, W0, G_LORENTZ),
                lambda w: 2.0 * W0 ** 2 / (W0 ** 2 - w * w + 1j * G_LORENTZ * w),
                lambda w, W, C: 2.0 * W0 ** 2 / (W0 ** 2 - W * W + 1j * G_LORENTZ * W * C)),
}


def make_pole(kind, dt=DT):
    return getattr(poles, kind)(*POLES[kind][0], dt)


def pole_step(ops, pole, e, p, j):
    drive = torch.full_like(e, pole.drive)
    if pole.kind == "debye":
        ops.update_debye_current(e, p, j, drive, pole.decay, DT)
    elif pole.kind == "drude":
        ops.update_drude_current(e, j, drive, pole.decay)
    else:
        ops.update_lorentz_current(e, p, j, drive, pole.decay, pole.restoring, DT)


def as_float32(pole):
    return pole._replace(**{k: float(np.float32(getattr(pole, k)))
                            for k in ("drive", "decay", "restoring")})


@pytest.mark.parametrize("kind", POLES)
@pytest.mark.parametrize("f", [0.02, 0.045])
def test_pole_operator_realises_the_documented_permittivity(ops, kind, f):
    """E^n = exp(i w n dt) as a (cos, sin) pair: the steady current J^n = J z^n gives the
    permittivity eps_inf + J / (i W E^(n+1/2)) that the E update sees."""
    pole = as_float32(make_pole(kind))
    w, steps, window = 2 * math.pi * f, 4000, 1000
    e, p, j = torch.zeros(2), torch.zeros(2), torch.zeros(2)
    phasors = []
    for n in range(steps):
        e[0], e[1] = math.cos(w * n * DT), math.sin(w * n * DT)
        pole_step(ops, pole, e, p, j)
        if n >= steps - window:
            phasors.append(complex(j[0], j[1]) * cmath.exp(-1j * w * n * DT))
    big_w = 2 * math.sin(w * DT / 2) / DT
    measured = np.mean(phasors) / (1j * big_w * cmath.exp(0.5j * w * DT))
    assert measured == pytest.approx(poles.realised_permittivity(pole, 0.0, w, DT), rel=1e-5)


@pytest.mark.parametrize("kind", POLES)
def test_pole_closed_forms_and_continuum_limit(kind):
    _, continuous, closed = POLES[kind]
    for f in (0.01, 0.03, 0.045, 0.07):
        w = 2 * math.pi * f
        W, C = 2 * math.sin(w * DT / 2) / DT, math.cos(w * DT / 2)
        assert poles.realised_permittivity(make_pole(kind), 1.5, w, DT) == pytest.approx(
            1.5 + closed(w, W, C), rel=1e-12)
    # Far below the grid's limit the recursion is the continuous medium (Debye to first order
    # in dt: its current lags the E update by half a step).
    w, fine = 2 * math.pi * 0.03, 1e-5
    assert poles.realised_permittivity(make_pole(kind, fine), 0.0, w, fine) == pytest.approx(
        continuous(w), rel=1e-5)


@pytest.mark.parametrize("kind", POLES)
def test_pole_before_the_e_update_and_after_the_correction_are_one_recursion(ops, kind):
    """The dispersive chain's order (pole from E^n, E update, apply_polarization_current) and
    the Drude example's (E update, apply_polarization_current, pole from E^(n+1)) give
    bit-identical fields from a zero start; a stand-in curl term drives E."""
    pole = as_float32(make_pole(kind))
    inv_eps = torch.full((3,), 0.5)
    runs = []
    for before in (True, False):
        e, p, j = torch.zeros(3), torch.zeros(3), torch.zeros(3)
        history = []
        for n in range(200):
            if before:
                pole_step(ops, pole, e, p, j)
            e += torch.tensor([math.sin(0.2 * n), math.cos(0.13 * n), 0.01 * n]) * 0.25
            ops.apply_polarization_current(e, j, inv_eps, DT)
            if not before:
                pole_step(ops, pole, e, p, j)
            history.append(e.clone())
        runs.append(torch.stack(history))
    assert runs[0].abs().max() > 0.1
    assert torch.equal(runs[0], runs[1])
