"""Physics of the standard E update in a closed PEC box (zeroed faces): the discrete energy
is conserved to float32 rounding and the lowest resonance follows the Yee dispersion relation.

H is stepped by the standard H operators when the build binds them, otherwise by a torch
transcription of the same update, so the E operator is exercised either way."""
import math

import numpy as np
import pytest
import torch

pytestmark = pytest.mark.slow  # time-stepped physics runs

NODES = (11, 9, 5)
DT = 0.95 / math.sqrt(3.0)


def magnetic_step(ops, f, coef, inv_h):
    ops.update_magnetic_hx_standard(f["hx"], f["ey"], f["ez"], coef["hx"], coef["hx"],
                                    inv_h[1], inv_h[2], 1.0, DT)
    ops.update_magnetic_hy_standard(f["hy"], f["ex"], f["ez"], coef["hy"], coef["hy"],
                                    inv_h[0], inv_h[2], 1.0, DT)
    ops.update_magnetic_hz_standard(f["hz"], f["ex"], f["ey"], coef["hz"], coef["hz"],
                                    inv_h[0], inv_h[1], 1.0, DT)


def electric_step(ops, f, coef, inv_e, codes):
    ix, iy, iz = inv_e
    ops.update_electric_ex_standard(f["ex"], f["hy"], f["hz"], coef["ex"], coef["ex"], iy, iz,
                                    *codes, 1.0, DT)
    ops.update_electric_ey_standard(f["ey"], f["hx"], f["hz"], coef["ey"], coef["ey"], ix, iz,
                                    *codes, 1.0, DT)
    ops.update_electric_ez_standard(f["ez"], f["hx"], f["hy"], coef["ez"], coef["ez"], ix, iy,
                                    *codes, 1.0, DT)


def run_box(ops, steps, codes):
    nx, ny, nz = NODES
    shapes = {"ex": (nx - 1, ny, nz), "ey": (nx, ny - 1, nz), "ez": (nx, ny, nz - 1),
              "hx": (nx, ny - 1, nz - 1), "hy": (nx - 1, ny, nz - 1), "hz": (nx - 1, ny - 1, nz)}
    f = {k: torch.zeros(s) for k, s in shapes.items()}
    coef = {k: torch.ones(s) for k, s in shapes.items()}
    inv_e = [torch.ones(n) for n in NODES]
    inv_h = [torch.ones(n - 1) for n in NODES]
    # The two lowest TM_mn0 modes of the box, zero on every wall.
    x = torch.arange(nx, dtype=torch.float64)[:, None] / (nx - 1)
    y = torch.arange(ny, dtype=torch.float64)[None, :] / (ny - 1)
    shape = torch.sin(math.pi * x) * torch.sin(math.pi * y) \
        + 0.3 * torch.sin(2 * math.pi * x) * torch.sin(math.pi * y)
    f["ez"][:] = shape[:, :, None].float()
    probe = (nx // 3, ny // 3, 2)
    energies, samples = [], []
    for _ in range(steps):
        h_before = {k: f[k].clone() for k in ("hx", "hy", "hz")}
        magnetic_step(ops, f, coef, inv_h)
        # E at step n with H half a step either side: the energy the scheme conserves.
        we = sum(float((f[k].double() ** 2).sum()) for k in ("ex", "ey", "ez"))
        wh = sum(float((f[k].double() * h_before[k].double()).sum()) for k in ("hx", "hy", "hz"))
        energies.append(0.5 * (we + wh))
        electric_step(ops, f, coef, inv_e, codes)
        samples.append(float(f["ez"][probe]))
    return np.array(energies), np.array(samples)


def lowest_line(signal, dt):
    n = len(signal)
    x = (signal - signal.mean()) * np.hanning(n)
    tt = np.arange(n) * dt
    spectrum = np.abs(np.fft.rfft(x, 16 * n))
    peaks = [k for k in range(1, len(spectrum) - 1)
             if spectrum[k] > spectrum[k - 1] and spectrum[k] >= spectrum[k + 1]
             and spectrum[k] > 0.2 * spectrum.max()]
    df = 1.0 / (16 * n * dt)
    lo, hi = (peaks[0] - 1) * df, (peaks[0] + 1) * df

    def power(freq):
        return abs(np.sum(x * np.exp(-2j * np.pi * freq * tt)))

    for _ in range(60):
        a, b = lo + (hi - lo) / 3, hi - (hi - lo) / 3
        lo, hi = (lo, b) if power(a) > power(b) else (a, hi)
    return (lo + hi) / 2


@pytest.mark.parametrize("codes", [(4, 4, 4, 4), (0, 0, 0, 0)], ids=["zeroed", "held"])
def test_pec_box_conserves_energy_and_rings_at_the_discrete_resonance(ops, codes):
    energies, samples = run_box(ops, 600, codes)
    drift = np.max(np.abs(energies / energies[0] - 1))
    lx, ly = NODES[0] - 1, NODES[1] - 1
    s = math.sqrt(math.sin(math.pi / (2 * lx)) ** 2 + math.sin(math.pi / (2 * ly)) ** 2)
    f_yee = math.asin(DT * s) / (math.pi * DT)
    f_measured = lowest_line(samples, DT)
    print(f"\nenergy drift {drift:.1e}; lowest resonance {f_measured:.6f} vs Yee {f_yee:.6f}")
    assert drift < 1e-5
    assert abs(f_measured / f_yee - 1) < 1e-3
    # The continuum value differs by more than the tolerance on this coarse grid.
    assert abs(0.5 * math.sqrt(1 / lx ** 2 + 1 / ly ** 2) / f_yee - 1) > 1e-3
