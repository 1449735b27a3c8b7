"""The worked examples of examples/, each run with a reduced step count, agree with the
values they print beside their results: an operator that computes a wrong field, flux,
permittivity or adjoint moves them far outside these tolerances."""
import pathlib
import sys

import numpy as np
import pytest

from helpers import MODULE

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

import dispersive_reflection  # noqa: E402
import permittivity_gradient  # noqa: E402
import planewave  # noqa: E402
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
