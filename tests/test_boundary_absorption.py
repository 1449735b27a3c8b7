"""Mur faces absorb normally incident pulses: a 1-D leapfrog line and a 3-D plane wave."""
import numpy as np
import pytest
import torch

pytestmark = pytest.mark.slow  # time-stepped physics runs


def gaussian(u, width):
    return np.exp(-(u / width) ** 2)


def mur_coefficient(courant):
    return (courant - 1.0) / (courant + 1.0)


# ---------------------------------------------------------------------------------------
# 1-D: E on nodes 0..n-1, H on the n-1 cells between them, c = dx = 1
# ---------------------------------------------------------------------------------------

def run_line(ops, courant, n, steps, high_face="mur", x0=150.0, width=12.0):
    """Launches a right-going pulse and returns (peak of E, E after `steps` steps)."""
    field = torch.zeros(n, 1, 1)
    e = field.numpy().reshape(-1)  # shares memory with `field`
    x = np.arange(n, dtype=np.float64)
    s = np.float32(courant)
    e[:] = gaussian(x - x0, width)
    # H half a cell right and half a step back: E = f(x - t), H = -f(x - t).
    h = (-gaussian(x[:-1] + 0.5 + 0.5 * courant - x0, width)).astype(np.float32)
    coef = mur_coefficient(courant)
    low = (torch.zeros(1), torch.zeros(1))
    high = (torch.zeros(1), torch.zeros(1))
    peak = float(np.abs(e).max())
    for _ in range(steps):
        h += s * (e[1:] - e[:-1])
        e[1:-1] += s * (h[1:] - h[:-1])
        ops.mur_abc_face(field, 0, 0, 1, coef, *low)
        if high_face == "mur":
            ops.mur_abc_face(field, 0, n - 1, n - 2, coef, *high)
        else:
            e[n - 1] = 0.0  # conductor: total reflection
    return peak, e.copy()


def test_mur_face_at_magic_step_absorbs_1d_pulse(ops):
    # At c·dt = dx the first-order Mur face is the exact one-way condition.
    n = 400
    # The incident pulse has left by step 320; a reflection would be near node 330.
    peak, e = run_line(ops, 1.0, n, 320)
    assert np.abs(e).max() < 1e-6 * peak
    _, e_conductor = run_line(ops, 1.0, n, 320, high_face="pec")
    assert np.abs(e_conductor).max() > 0.9 * peak


def test_mur_face_below_magic_step_absorbs_most_of_1d_pulse(ops):
    # c·dt = dx/2: the face is first order only, a small dispersive reflection remains.
    peak, e = run_line(ops, 0.5, 400, 640)
    assert np.abs(e).max() < 1e-2 * peak


# ---------------------------------------------------------------------------------------
# 3-D: a plane pulse (Ey, Hz) along x through the standard updates, periodic in y and z
# ---------------------------------------------------------------------------------------

HELD, PERIODIC = 0, 2


def yee_fields(nx, ny, nz):
    shapes = {
        "ex": (nx - 1, ny, nz), "ey": (nx, ny - 1, nz), "ez": (nx, ny, nz - 1),
        "hx": (nx, ny - 1, nz - 1), "hy": (nx - 1, ny, nz - 1), "hz": (nx - 1, ny - 1, nz),
    }
    return {name: torch.zeros(shape) for name, shape in shapes.items()}


def run_plane_wave(ops, high_face="mur", nx=160, ny=4, nz=4, courant=0.5, steps=304,
                   x0=50.0, width=8.0):
    """Returns (peak of Ey, Ey after `steps` steps); Mur faces on both x faces of Ey, Ez."""
    f = yee_fields(nx, ny, nz)
    ones = {n: torch.ones(n_) for n, n_ in (("x", nx), ("y", ny), ("z", nz))}
    ones_h = {n: torch.ones(n_ - 1) for n, n_ in (("x", nx), ("y", ny), ("z", nz))}
    coeff = {name: (torch.ones_like(t), torch.full_like(t, courant)) for name, t in f.items()}
    x_nodes = np.arange(nx, dtype=np.float64).reshape(nx, 1, 1)
    x_cells = x_nodes[:-1] + 0.5
    # Right-going: Ey = Hz = f(x - t), with Hz half a step back.
    f["ey"].numpy()[:] = gaussian(x_nodes - x0, width)
    f["hz"].numpy()[:] = gaussian(x_cells + 0.5 * courant - x0, width)
    coef = mur_coefficient(courant)
    faces = {}
    for name in ("ey", "ez"):
        area = f[name].shape[1] * f[name].shape[2]
        faces[name] = [(0, 1, torch.zeros(area), torch.zeros(area)),
                       (nx - 1, nx - 2, torch.zeros(area), torch.zeros(area))]
    peak = float(f["ey"].abs().max())
    for _ in range(steps):
        ops.update_magnetic_hx_standard(f["hx"], f["ey"], f["ez"], *coeff["hx"], ones_h["y"],
                                        ones_h["z"], 1.0, courant)
        ops.update_magnetic_hy_standard(f["hy"], f["ex"], f["ez"], *coeff["hy"], ones_h["x"],
                                        ones_h["z"], 1.0, courant)
        ops.update_magnetic_hz_standard(f["hz"], f["ex"], f["ey"], *coeff["hz"], ones_h["x"],
                                        ones_h["y"], 1.0, courant)
        ops.update_electric_ex_standard(f["ex"], f["hy"], f["hz"], *coeff["ex"], ones["y"],
                                        ones["z"], PERIODIC, PERIODIC, PERIODIC, PERIODIC,
                                        1.0, courant)
        ops.update_electric_ey_standard(f["ey"], f["hx"], f["hz"], *coeff["ey"], ones["x"],
                                        ones["z"], HELD, HELD, PERIODIC, PERIODIC, 1.0, courant)
        ops.update_electric_ez_standard(f["ez"], f["hx"], f["hy"], *coeff["ez"], ones["x"],
                                        ones["y"], HELD, HELD, PERIODIC, PERIODIC, 1.0, courant)
        for name in ("ey", "ez"):
            for index, (boundary, adjacent, prev_b, prev_a) in enumerate(faces[name]):
                if index == 1 and high_face != "mur":
                    continue  # the held high face stays 0: a conductor
                ops.mur_abc_face(f[name], 0, boundary, adjacent, coef, prev_b, prev_a)
    return peak, f["ey"].clone()


def test_mur_face_absorbs_3d_plane_pulse(ops):
    # The incident pulse has left by step 304; a reflection would be near x = 117.
    peak, ey = run_plane_wave(ops)
    assert float(ey.abs().max()) < 0.05 * peak
    _, ey_conductor = run_plane_wave(ops, high_face="pec")
    assert float(ey_conductor.abs().max()) > 0.5 * peak
