"""Recipes of the user's guide that the operators must bear out: the sign with which the TF/SF
line's H enters the 3-D grid for every propagation axis, direction and polarisation, the
wrap axes and phases of the Bloch source patch, the flux through a plane of the Yee grid and
through a closed box, the power of a soft source against the lattice's dipole formula, the
static residue of a pulse, the Bloch update with phase 1 as the periodic one, what the pole
reverses add into the E adjoint, and the gradients of pole parameters."""
import math
import pathlib
import sys

import numpy as np
import pytest
import torch

from helpers import ROOT, dot, dot_and_scale, yee_shapes

sys.path.insert(0, str(pathlib.Path(ROOT) / "examples"))
import lattice_dipole  # noqa: E402
from fdtd_operators import poles  # noqa: E402
from fdtd_operators.cpml import cpml_profile  # noqa: E402

X = "xyz"
# (propagation axis, E component, H component) -> s, with H_h = s * line H
# (docs/operators.md, "Sources and the TF/SF line").
LINE_H_SIGN = {
    ("x", "ez", "hy"): -1, ("x", "ey", "hz"): +1,
    ("y", "ex", "hz"): -1, ("y", "ez", "hx"): +1,
    ("z", "ey", "hx"): -1, ("z", "ex", "hy"): +1,
}


def others(axis):
    return [a for a in X if a != axis]


def run_tfsf(ops, p, c, h, sign, direction=1, steps=60, n=48, lead=4, dt=0.5):
    """A plane wave along +p (direction 1) or -p (direction -1), polarised along c, fed
    through a TF/SF plane from an auxiliary line whose node `lead` sits on E node a: the
    first total-field node (16) along +p, the last one (31) along -p. 3-D node i is line
    node i - a + lead along +p and lead + a - i along -p. Transverse faces are periodic; the
    p faces are held (PEC), and so is the line's far end, so the line carries the whole
    incident field, reflection included. `sign` multiplies the H-side coefficient s of the
    +p table (the guide flips it along -p). Returns the E and H profiles along p in the
    wave's order, the line's E and H, the plane's index in those profiles, and lead."""
    nodes = [3, 3, 3]
    nodes[X.index(p)] = n
    shapes = yee_shapes(*nodes)
    f = {k: torch.zeros(s) for k, s in shapes.items()}
    pi = X.index(p)
    a = 16 if direction > 0 else n - 17
    m = (n - a if direction > 0 else a + 1) + lead       # line E samples
    line_e, line_h = torch.zeros(m), torch.zeros(m - 1)
    one_e, one_h = torch.ones(m), torch.ones(m - 1)
    curl_e, curl_h = torch.full((m,), dt), torch.full((m - 1,), dt)

    def vectors(comp):
        return [torch.ones(shapes[comp][X.index(ax)]) for ax in others(comp[1])]

    ones = {k: torch.ones(s) for k, s in shapes.items()}
    h_partners = [f["e" + ax] for ax in others(h[1])]
    e_partners = [f["h" + ax] for ax in others(c[1])]
    codes = [code for ax in others(c[1]) for code in ((0, 0) if ax == p else (2, 2))]
    # Injection patches: one plane normal to p; E side +curl*inv*line H[lead - 1] into
    # E[a], H side sign*direction*curl*inv*line E[lead] into H[a - 1] (+p) or H[a] (-p).
    patch_e = torch.full([1 if i == pi else s for i, s in enumerate(shapes[c])], dt)
    patch_h = torch.full([1 if i == pi else s for i, s in enumerate(shapes[h])],
                         sign * direction * dt)
    off_e = [a if i == pi else 0 for i in range(3)]
    off_h = [(a - 1 if direction > 0 else a) if i == pi else 0 for i in range(3)]
    for step in range(steps):
        ops.update_auxiliary_magnetic(line_h, line_e, one_h, curl_h)
        getattr(ops, f"update_magnetic_{h}_standard")(f[h], *h_partners, ones[h], ones[h],
                                                     *vectors(h), 1.0, dt)
        ops.add_scaled_slice_source_patch(f[h], patch_h, line_e, lead, *off_h, 1.0)
        pulse = math.exp(-(((step + 1) - 20) / 6.0) ** 2)
        ops.update_auxiliary_electric(line_e, line_h, one_e, curl_e, 0, pulse)
        getattr(ops, f"update_electric_{c}_standard")(f[c], *e_partners, ones[c], ones[c],
                                                     *vectors(c), *codes, 1.0, dt)
        ops.add_scaled_slice_source_patch(f[c], patch_e, line_h, lead - 1, *off_e, 1.0)

    def profile(t):
        line = t.movedim(pi, 0).reshape(t.shape[pi], -1)[:, 0].numpy()
        return line if direction > 0 else line[::-1]

    # Along -p the reversed E profile starts at node n - 1 and the H profile at cell n - 2:
    # index n - 1 - a of both is the plane's (E node a, H cell a).
    plane = a if direction > 0 else n - 1 - a
    return profile(f[c]), profile(f[h]), line_e.numpy(), line_h.numpy(), plane, lead


@pytest.mark.parametrize("direction", [1, -1], ids=["+p", "-p"])
@pytest.mark.parametrize("p, c, h", LINE_H_SIGN, ids=lambda v: str(v))
def test_tfsf_line_h_enters_with_the_documented_sign(ops, p, c, h, direction):
    sign = LINE_H_SIGN[p, c, h]
    e, hh, line_e, line_h, a, lead = run_tfsf(ops, p, c, h, sign, direction)
    peak = np.abs(line_e).max()
    assert peak > 0.5
    # In the wave's order the scattered-field region (E before node a, H before a + 1/2)
    # is empty and the total field is the line's incident field, times s along +p and -s
    # along -p for H.
    assert np.abs(e[:a]).max() < 1e-6 * peak
    assert np.abs(hh[:a]).max() < 1e-6 * peak
    np.testing.assert_allclose(e[a:], line_e[lead:], atol=1e-6 * peak)
    np.testing.assert_allclose(hh[a:], sign * direction * line_h[lead:], atol=1e-6 * peak)
    # The other sign leaks the incident wave into the scattered-field region.
    e, *_ = run_tfsf(ops, p, c, h, -sign, direction)
    assert np.abs(e[:a]).max() > 0.1 * peak


# Wrap axes of add_source_patch_bloch: the component's two other axes in axis order.
BLOCH_AXES = {"ex": ("y", "z"), "ey": ("x", "z"), "ez": ("x", "y")}


@pytest.mark.parametrize("comp", BLOCH_AXES)
@pytest.mark.parametrize("wrap", ["a", "b", "ab"])
@pytest.mark.parametrize("corner", ["first", "last"])
def test_bloch_source_wraps_along_the_documented_axes(ops, comp, wrap, corner):
    shapes = yee_shapes(4, 5, 6)
    fields = [torch.zeros(shapes[f"e{ax}"]) for ax in X for _ in (0, 1)]
    c = X.index(comp[1])
    shape = shapes[comp]
    cell = (0, 0, 0) if corner == "first" else tuple(s - 1 for s in shape)
    phases = {"a": (0.6, 0.8), "b": (0.28, -0.96)}
    ops.add_source_patch_bloch(*fields, torch.ones(1, 1, 1), *cell, 1.0, 0.0, c,
                               *phases["a"], *phases["b"], int("a" in wrap), int("b" in wrap))
    expected = np.zeros(shape, np.complex64)
    expected[cell] = 1.0
    images = [((), 1.0)]
    for name in wrap:
        axis = X.index(BLOCH_AXES[comp][name == "b"])
        phase = complex(*phases[name])
        if corner == "last":
            phase = phase.conjugate()    # last plane -> first: conj(p)
        images += [(moved + (axis,), value * phase) for moved, value in images]
    for moved, value in images:
        image = list(cell)
        for axis in moved:
            image[axis] = shape[axis] - 1 - cell[axis]
        expected[tuple(image)] = value
    got = fields[2 * c].numpy() + 1j * fields[2 * c + 1].numpy()
    np.testing.assert_allclose(got, expected, atol=1e-7)
    assert all(not t.any() for i, t in enumerate(fields) if i // 2 != c)


def x_flux(ops, dfts, shift_h=1.0):
    """Flux along +x through one E plane by the guide's recipe: ey with hz and ez with hy (each
    pair on shared transverse samples), half weight on the periodic image rows, real and
    imaginary parts reduced separately. `shift_h` multiplies the H spectra."""
    ey, ez, hy, hz = (dfts[c] for c in ("ey", "ez", "hy", "hz"))
    hy, hz = hy * shift_h, hz * shift_h

    def t32(a):
        return torch.from_numpy(np.ascontiguousarray(a, np.float32))

    w_yz, w_zy = np.ones(ey.shape), np.ones(ez.shape)
    w_yz[:, [0, -1]] = 0.5          # ey: z rows 0 and last are one periodic row
    w_zy[[0, -1], :] = 0.5          # ez: y rows likewise
    out = torch.zeros(4)
    zy, zz = t32(np.zeros(ey.shape)), t32(np.zeros(ez.shape))
    for i, part in enumerate((np.real, np.imag)):
        ops.plane_flux_reduce(t32(part(ey)), zy, zy, t32(part(hz)), t32(w_yz), out, i, 0.5)
        ops.plane_flux_reduce(zz, t32(part(ez)), t32(part(hy)), zz, t32(w_zy), out, 2 + i, 0.5)
    return float(out.double().sum())


@pytest.mark.slow
def test_plane_flux_recipe_is_the_same_through_two_planes_of_a_lossless_region(ops):
    """A source of ey and ez with random transverse profiles in a box periodic along y and z
    (period 8: the uniform mode and the first oblique ones propagate) and CPML along x. No
    power is lost between two planes, so the recipe's flux through both agrees; H spectra
    taken at E's time instead of their own give a flux several percent off."""
    nodes, pml, dt, steps, src, planes = (44, 9, 9), 10, 0.5, 1400, 12, (18, 26)
    shapes = yee_shapes(*nodes)
    f = {k: torch.zeros(s) for k, s in shapes.items()}
    psi = {(k, a): torch.zeros(s) for k, s in shapes.items() for a in others(k[1])}
    ones = {k: torch.ones(s) for k, s in shapes.items()}

    def vectors(comp, axis):
        n = shapes[comp][X.index(axis)]
        if axis != "x":
            return [torch.ones(n), torch.zeros(n), torch.zeros(n)]
        half = (comp == "ex") or (comp[0] == "h" and comp != "hx")   # at x = i + 1/2
        return cpml_profile(np.arange(n) + 0.5 * half, pml, nodes[0] - 1 - pml, dt, pml)

    cpml = {(k, a): vectors(k, a) for k in shapes for a in others(k[1])}
    rng = np.random.default_rng(3)
    patches = {}
    for comp, image_axis in (("ez", 1), ("ey", 2)):
        patch = rng.uniform(-1, 1, (1,) + shapes[comp][1:]).astype(np.float32)
        np.moveaxis(patch, image_axis, 0)[-1] = np.moveaxis(patch, image_axis, 0)[0]
        patches[comp] = torch.from_numpy(patch)
    record = {(c, p): [] for c in ("ey", "ez", "hy", "hz") for p in planes}
    for n in range(steps):
        for comp in ("hx", "hy", "hz", "ex", "ey", "ez"):
            a, b = others(comp[1])
            partners = [f[("e" if comp[0] == "h" else "h") + ax] for ax in (a, b)]
            inv = [torch.ones(shapes[comp][X.index(ax)]) for ax in (a, b)]
            codes = [] if comp[0] == "h" else [
                code for ax in (a, b) for code in ((0, 0) if ax == "x" else (2, 2))]
            kind = "magnetic" if comp[0] == "h" else "electric"
            getattr(ops, f"update_{kind}_{comp}_cpml")(
                f[comp], *partners, ones[comp], ones[comp], psi[comp, a], psi[comp, b],
                *cpml[comp, a], *cpml[comp, b], *inv, *codes, 1.0, dt)
        t = (n + 1) * dt
        envelope = math.exp(-(((t - 140) / 40) ** 2))
        ops.add_source_patch(f["ez"], patches["ez"], src, 0, 0,
                             envelope * math.sin(2 * math.pi * 0.15 * (t - 140)))
        ops.add_source_patch(f["ey"], patches["ey"], src, 0, 0,
                             envelope * math.cos(2 * math.pi * 0.15 * (t - 140)))
        for (c, p), samples in record.items():
            samples.append(f[c][p].numpy().astype(np.float64))
    assert max(float(v.abs().max()) for v in f.values()) < 1e-4   # the pulse has left
    samples = {key: np.array(v) for key, v in record.items()}

    def spectra(w, p):
        # E after step n is at (n + 1) dt, H at (n + 1/2) dt.
        return {c: np.tensordot(dt * np.exp(-1j * w * (np.arange(steps) + (
            0.5 if c[0] == "h" else 1.0)) * dt), samples[c, p], axes=1)
            for c in ("ey", "ez", "hy", "hz")}

    for freq in (0.14, 0.15, 0.16):
        w = 2 * math.pi * freq
        near, far = spectra(w, planes[0]), spectra(w, planes[1])
        flux = x_flux(ops, near)
        assert flux > 10.0
        assert x_flux(ops, far) == pytest.approx(flux, rel=1e-4)
        late = np.exp(-0.5j * w * dt)          # H taken at E's time
        assert abs(x_flux(ops, near, late) - flux) > 0.03 * flux


# ---------------------------------------------------------------------------------------
# Dispersive chain: what the pole reverse adds into the E adjoint, and the gradients of the
# pole parameters (docs/adjoint.md, "Dispersive chain")
# ---------------------------------------------------------------------------------------

POLE_DT = 0.5
POLES = {"debye": dict(d_eps=1.5, tau=2.0), "drude": dict(wp=0.6, gamma=0.3),
         "lorentz": dict(d_eps=1.5, w0=2 * math.pi * 0.08, gamma=0.2)}


def pole_forward(ops, kind, e, p, j, drive, pole, dt):
    """The pole operator of `kind`, reading e; writes p (Debye, Lorentz) and j."""
    if kind == "debye":
        ops.update_debye_current(e, p, j, drive, pole.decay, dt)
    elif kind == "drude":
        ops.update_drude_current(e, j, drive, pole.decay)
    else:
        ops.update_lorentz_current(e, p, j, drive, pole.decay, pole.restoring, dt)


def pole_reverse(ops, kind, adj_e, adj_p, adj_j, lam_p, lam_j_total, drive, pole, dt):
    """The pole's reverse: adds into adj_e and the zeroed state adjoints adj_p, adj_j."""
    if kind == "debye":
        ops.reverse_debye_current(adj_e, adj_p, lam_p, lam_j_total, drive, pole.decay, dt)
    elif kind == "drude":
        ops.reverse_drude_current(adj_e, adj_j, lam_j_total, drive, pole.decay)
    else:
        ops.reverse_lorentz_current(adj_e, adj_p, adj_j, lam_p, lam_j_total, drive, pole.decay,
                                    pole.restoring, dt)


def pole_adjoint_factor(kind, lam_p, lam_j_total, dt):
    """L of the guide: the pole reverse adds drive * L into the E adjoint."""
    if kind == "debye":
        return lam_p + lam_j_total / dt
    if kind == "drude":
        return lam_j_total
    return lam_j_total + dt * lam_p


@pytest.mark.parametrize("kind", POLES)
def test_pole_reverse_adds_drive_times_the_guides_factor(ops, kind):
    """One forward step of a pole and its correction, E^n, P^n, J^(n-1/2), E* ->
    E^(n+1) = E* - dt J^(n+1/2)/eps, P^(n+1), J^(n+1/2), is a linear map; its transpose is
    the correction's reverse and the pole's, and what the pole's adds into the E adjoint is
    drive * L with the guide's L of each pole kind."""
    rng = np.random.default_rng(list(POLES).index(kind))
    shape, dt = (3, 4, 5), POLE_DT
    pole = getattr(poles, kind)(dt=dt, **POLES[kind])

    def r(lo=-1.0, hi=1.0):
        return torch.from_numpy(rng.uniform(lo, hi, shape).astype(np.float32))

    drive, eps = r(0.2, 1.0), r(1.0, 3.0)
    x = {k: r() for k in ("e", "p", "j", "e_star")}          # forward inputs
    lam = {k: r() for k in ("e", "p", "j")}                   # adjoints of the outputs
    e, p, j = x["e"].clone(), x["p"].clone(), x["j"].clone()
    pole_forward(ops, kind, e, p, j, drive, pole, dt)
    e_next = x["e_star"].clone()
    ops.apply_polarization_current(e_next, j, 1 / eps, dt)
    lam_j_total, grad_eps = torch.empty(shape), torch.zeros(shape)
    ops.reverse_dispersive_correction(lam_j_total, grad_eps, lam["j"], lam["e"], j, eps, dt)
    adj = {k: torch.zeros(shape) for k in ("e", "p", "j")}
    pole_reverse(ops, kind, adj["e"], adj["p"], adj["j"], lam["p"], lam_j_total, drive, pole, dt)
    factor = pole_adjoint_factor(kind, lam["p"], lam_j_total, dt)
    np.testing.assert_allclose(adj["e"].numpy(), (drive * factor).numpy(), rtol=1e-5, atol=1e-6)
    # <outputs, their adjoints> = <inputs, their adjoints>, with the E adjoint the guide's
    outputs = [(e_next, lam["e"]), (j, lam["j"])] + ([] if kind == "drude" else [(p, lam["p"])])
    inputs = [(x["e_star"], lam["e"]), (x["e"], drive * factor), (x["p"], adj["p"]),
              (x["j"], adj["j"])]
    lhs, scale = dot_and_scale(*outputs)
    assert dot(*inputs) == pytest.approx(lhs, abs=1e-5 * scale)


POLE_NODES = (9, 8, 8)
POLE_BLOCK = (slice(2, 5), slice(2, 6), slice(2, 5))   # pole cells of every E component
POLE_SOURCE, POLE_PROBE = (6, 4, 3), (3, 4, 3)          # ez elements
E_OF_H = {"hx": ("ey", "ez"), "hy": ("ex", "ez"), "hz": ("ex", "ey")}
H_OF_E = {"ex": ("hy", "hz"), "ey": ("hx", "hz"), "ez": ("hx", "hy")}


class PoleBox:
    """A PEC box (held faces) with a block of one pole kind in all three E components,
    eps_inf = 2 there, stepped in the dispersive chain's order (pole from E^n, E update,
    correction), driven by a soft ez source. The objective is J = sum_n w_n ez^(n+1)[probe]."""

    def __init__(self, ops, kind, pole, steps, dt=POLE_DT):
        self.ops, self.kind, self.pole, self.steps, self.dt = ops, kind, pole, steps, dt
        self.shapes = yee_shapes(*POLE_NODES)
        e_comps = list(H_OF_E)
        self.eps = {c: torch.ones(self.shapes[c]) for c in e_comps}
        self.drive = {c: torch.zeros(self.shapes[c]) for c in e_comps}
        for c in e_comps:
            self.eps[c][POLE_BLOCK] = 2.0
            self.drive[c][POLE_BLOCK] = pole.drive
        self.inv_eps = {c: 1 / self.eps[c] for c in e_comps}
        self.curl = {c: dt / self.eps[c] for c in e_comps}
        self.curl.update({h: torch.full(self.shapes[h], dt) for h in E_OF_H})
        self.decay = {c: torch.ones(s) for c, s in self.shapes.items()}
        self.inv_e = {a: torch.ones(n) for a, n in zip(X, POLE_NODES)}
        self.inv_h = {a: torch.ones(n - 1) for a, n in zip(X, POLE_NODES)}
        t = (np.arange(steps) + 1) * dt
        self.weights = dt * np.cos(2 * math.pi * 0.07 * t)
        self.signal = np.exp(-((t - 30) / 8) ** 2) * np.sin(2 * math.pi * 0.07 * t)

    def forward(self, record=False):
        ops, dt, pole = self.ops, self.dt, self.pole
        f = {c: torch.zeros(s) for c, s in self.shapes.items()}
        p = {c: torch.zeros(self.shapes[c]) for c in H_OF_E}
        j = {c: torch.zeros(self.shapes[c]) for c in H_OF_E}
        patch, objective, tape = torch.ones(1, 1, 1), 0.0, []
        for n in range(self.steps):
            for h, (e1, e2) in E_OF_H.items():
                getattr(ops, f"update_magnetic_{h}_standard")(
                    f[h], f[e1], f[e2], self.decay[h], self.curl[h],
                    *(self.inv_h[a] for a in others(h[1])), None, None)
            if record:    # H^(n+1/2), and what the pole reads and the recipe needs
                tape.append({"h": {h: f[h].clone() for h in E_OF_H},
                             "e": {c: f[c].clone() for c in H_OF_E},
                             "p": {c: p[c].clone() for c in H_OF_E},
                             "j": {c: j[c].clone() for c in H_OF_E}})
            for c in H_OF_E:
                pole_forward(ops, self.kind, f[c], p[c], j[c], self.drive[c], pole, dt)
            for c, (h1, h2) in H_OF_E.items():
                getattr(ops, f"update_electric_{c}_standard")(
                    f[c], f[h1], f[h2], self.decay[c], self.curl[c],
                    *(self.inv_e[a] for a in others(c[1])), 0, 0, 0, 0, None, None)
            for c in H_OF_E:
                ops.apply_polarization_current(f[c], j[c], self.inv_eps[c], dt)
            if record:    # J^(n+1/2), the current the correction read
                tape[-1]["j_post"] = {c: j[c].clone() for c in H_OF_E}
            ops.add_source_patch(f["ez"], patch, *POLE_SOURCE, float(self.signal[n]))
            objective += self.weights[n] * float(f["ez"][POLE_PROBE])
        return objective, tape

    def coefficient_gradients(self):
        """dJ/d drive (per cell), dJ/d decay and dJ/d restoring by the guide's recipe."""
        ops, dt, pole, kind = self.ops, self.dt, self.pole, self.kind
        _, tape = self.forward(record=True)

        def zeros(names):
            return {c: torch.zeros(self.shapes[c]) for c in names}

        lam_e, lam_h, lam_p, lam_j = zeros(H_OF_E), zeros(E_OF_H), zeros(H_OF_E), zeros(H_OF_E)
        g_drive, g_decay, g_restoring = zeros(H_OF_E), 0.0, 0.0
        for n in reversed(range(self.steps)):
            rec = tape[n]
            lam_e["ez"][POLE_PROBE] += float(self.weights[n])             # the objective's seed
            mu_h = {}
            for h, (e1, e2) in E_OF_H.items():
                mu_h[h] = torch.empty(self.shapes[h])
                getattr(ops, f"reverse_electric_adjoint_to_{h}_standard")(
                    mu_h[h], lam_h[h], lam_e[e1], lam_e[e2], self.curl[e1], self.curl[e2],
                    *(self.inv_e[a] for a in others(h[1])))
            new_e = {}
            for c, (h1, h2) in H_OF_E.items():
                new_e[c], g = torch.empty(self.shapes[c]), torch.empty(self.shapes[c])
                a1, a2 = others(c[1])
                getattr(ops, f"reverse_magnetic_adjoint_to_{c}_standard")(
                    new_e[c], g, lam_e[c], mu_h[h1], mu_h[h2], self.decay[c], self.curl[c],
                    self.eps[c], rec["h"][h1], rec["h"][h2], self.curl[h1], self.curl[h2],
                    self.inv_e[a1], self.inv_e[a2], self.inv_h[a1], self.inv_h[a2], 0, 0, 0, 0)
            for c in H_OF_E:
                lam_j_total, grad_eps = torch.empty(self.shapes[c]), torch.zeros(self.shapes[c])
                ops.reverse_dispersive_correction(lam_j_total, grad_eps, lam_j[c], lam_e[c],
                                                  rec["j_post"][c], self.eps[c], dt)
                big_l = pole_adjoint_factor(kind, lam_p[c], lam_j_total, dt).double()
                g_drive[c] += big_l.float() * rec["e"][c]
                state = rec["p"] if kind == "debye" else rec["j"]
                g_decay += float((big_l * state[c].double()).sum())
                g_restoring -= float((big_l * rec["p"][c].double()).sum())
                new_p, new_j = torch.zeros(self.shapes[c]), torch.zeros(self.shapes[c])
                pole_reverse(ops, kind, new_e[c], new_p, new_j, lam_p[c], lam_j_total,
                             self.drive[c], pole, dt)
                lam_p[c], lam_j[c] = new_p, new_j
            for h in E_OF_H:
                lam_h[h] = torch.empty(self.shapes[h])
                ops.reverse_magnetic_adjoint_decay(lam_h[h], mu_h[h], self.decay[h])
            lam_e = new_e
        d_drive = sum(float(g_drive[c][POLE_BLOCK].double().sum()) for c in H_OF_E)
        return d_drive, g_decay, (g_restoring if kind == "lorentz" else 0.0)


def central_difference(objective, value, step):
    return (objective(value + step) - objective(value - step)) / (2 * step)


@pytest.mark.parametrize("kind", POLES)
def test_pole_parameter_gradients_match_central_differences(ops, kind):
    """The guide's pole-parameter recipe on the operators (float32) beside central
    differences of the forward run, first of the coefficients (drive over the block, decay,
    restoring), then of the physical parameters through examples/poles.py."""
    steps, params = 160, POLES[kind]
    pole = getattr(poles, kind)(dt=POLE_DT, **params)
    d_drive, d_decay, d_restoring = PoleBox(ops, kind, pole, steps).coefficient_gradients()

    def run(**change):
        return PoleBox(ops, kind, pole._replace(**change), steps).forward()[0]

    coefficient_fd = {"drive": (d_drive, central_difference(
        lambda v: run(drive=v), pole.drive, 0.02 * pole.drive))}
    coefficient_fd["decay"] = (d_decay, central_difference(lambda v: run(decay=v), pole.decay,
                                                           2e-3))
    if kind == "lorentz":
        coefficient_fd["restoring"] = (d_restoring, central_difference(
            lambda v: run(restoring=v), pole.restoring, 0.02 * pole.restoring))
    grads = poles.parameter_gradients(kind, POLE_DT, d_drive, d_decay, d_restoring, **params)
    physical_fd = {name: (grads[name], central_difference(
        lambda v, name=name: PoleBox(ops, kind, getattr(poles, kind)(
            dt=POLE_DT, **dict(params, **{name: v})), steps).forward()[0],
        value, 3e-3 * value)) for name, value in params.items()}
    for name, (adjoint, fd) in {**coefficient_fd, **physical_fd}.items():
        assert adjoint == pytest.approx(fd, rel=3e-3), name
        assert abs(fd) > 1e-3, name                       # a gradient the run depends on


def test_pole_coefficient_jacobian_matches_central_differences():
    """examples/poles.py's derivatives of the coefficients, in float64."""
    for kind, params in POLES.items():
        jac = poles.coefficient_jacobian(kind, POLE_DT, **params)
        assert set(jac) == set(params)
        for name, value in params.items():
            h = 1e-6 * value
            up = getattr(poles, kind)(dt=POLE_DT, **dict(params, **{name: value + h}))
            down = getattr(poles, kind)(dt=POLE_DT, **dict(params, **{name: value - h}))
            fd = [(u - d) / (2 * h) for u, d in zip(up[1:], down[1:])]
            assert jac[name] == pytest.approx(fd, rel=1e-7, abs=1e-9), (kind, name)


# ---------------------------------------------------------------------------------------
# A closed box of flux planes, and the power a soft source delivers
# (docs/operators.md, "Flux through a closed box" and "What a soft source adds")
# ---------------------------------------------------------------------------------------

def open_grid_vectors(shapes, nodes, pml, dt):
    """CPML vectors (inv_kappa, b, c) of every component along each derivative axis, with
    PML slabs of `pml` cells on all six faces."""
    def vectors(comp, axis):
        ax = X.index(axis)
        half = (comp[0] == "e") == (comp[1] == axis)        # sample at index + 1/2
        return cpml_profile(np.arange(shapes[comp][ax]) + 0.5 * half, pml,
                            nodes[ax] - 1 - pml, dt, pml)
    return {(k, a): vectors(k, a) for k in shapes for a in others(k[1])}


def box_face_samples(spectra, p, q, lo, hi, node_shift=0):
    """The guide's samples of the face normal to p on E plane q of the box lo < r <= hi:
    (E_a, E_b, H_a, H_b), (a, b) the axes after p in cyclic order; E_a and H_b on cells
    lo..hi-1 along a and nodes lo+1..hi along b, E_b and H_a the other way round.
    `node_shift` moves the node runs (a wrong sample set, for the test)."""
    P = X.index(p)
    A, B = (P + 1) % 3, (P + 2) % 3

    def index(cells_axis):
        idx = [q, q, q]
        for ax in (A, B):
            idx[ax] = slice(lo[ax], hi[ax]) if ax == cells_axis else \
                slice(lo[ax] + 1 + node_shift, hi[ax] + 1 + node_shift)
        return tuple(idx)

    on_a, on_b = index(A), index(B)
    a, b = X[A], X[B]
    return (spectra["e" + a][on_a], spectra["e" + b][on_b], spectra["h" + a][on_b],
            spectra["h" + b][on_a])


def box_flux(ops, spectra, lo, hi, samples=box_face_samples):
    """Outward flux 1/2 Re sum (E_a H_b* - E_b H_a*) over the six faces, with one
    plane_flux_reduce per face and part (real, imaginary), weights 1, scale -1/2 on the low
    faces."""
    out = torch.zeros(2)
    total = 0.0
    for p in X:
        for q, scale in ((hi[X.index(p)], 0.5), (lo[X.index(p)], -0.5)):
            ea, eb, ha, hb = samples(spectra, p, q, lo, hi)
            for i, part in enumerate((np.real, np.imag)):
                args = [torch.from_numpy(np.ascontiguousarray(part(v), np.float32))
                        for v in (ea, eb, ha, hb)]
                ops.plane_flux_reduce(*args, torch.ones(args[0].shape), out, i, scale)
            total += float(out.double().sum())
    return total


def soft_source_run(ops, nodes, pml, dt, steps, source, amplitude, signal, freqs, region):
    """A box of vacuum with CPML slabs of `pml` cells on every face and soft sources at node
    index `source`: after the E update of step n, `amplitude[c]·signal((n + 1)·dt)` is added
    into each component c of `amplitude`. Returns the fields at the end, the DFTs at `freqs`
    of every component over `region` (each at its own times), the DFT S of the added values
    referenced to (n + 1/2)·dt, and the largest |field| each source element reached."""
    shapes = yee_shapes(*nodes)
    f = {k: torch.zeros(s) for k, s in shapes.items()}
    psi = {(k, a): torch.zeros(s) for k, s in shapes.items() for a in others(k[1])}
    ones = {k: torch.ones(s) for k, s in shapes.items()}
    inv = {(k, a): torch.ones(shapes[k][X.index(a)]) for k in shapes for a in others(k[1])}
    cpml = open_grid_vectors(shapes, nodes, pml, dt)
    w = 2 * math.pi * np.asarray(freqs)
    extent = [len(range(*r.indices(n))) for r, n in zip(region, nodes)]
    spectra = {k: np.zeros((len(w), *extent), np.complex128) for k in shapes}
    s_spectrum = np.zeros(len(w), np.complex128)
    peak = dict.fromkeys(amplitude, 0.0)
    patch = torch.ones(1, 1, 1)
    for n in range(steps):
        for comp in ("hx", "hy", "hz", "ex", "ey", "ez"):
            a, b = others(comp[1])
            kind = "magnetic" if comp[0] == "h" else "electric"
            partners = [f[("e" if kind == "magnetic" else "h") + ax] for ax in (a, b)]
            codes = [] if kind == "magnetic" else [0, 0, 0, 0]
            getattr(ops, f"update_{kind}_{comp}_cpml")(
                f[comp], *partners, ones[comp], ones[comp], psi[comp, a], psi[comp, b],
                *cpml[comp, a], *cpml[comp, b], inv[comp, a], inv[comp, b], *codes, 1.0, dt)
        s = signal((n + 1) * dt)
        for comp, amp in amplitude.items():
            ops.add_source_patch(f[comp], patch, *source, amp * s)
            peak[comp] = max(peak[comp], abs(float(f[comp][source])))
        s_spectrum += dt * s * np.exp(-1j * w * (n + 0.5) * dt)
        for k, spectrum in spectra.items():
            t = (n + (0.5 if k[0] == "h" else 1.0)) * dt
            spectrum += np.multiply.outer(dt * np.exp(-1j * w * t), f[k][region].numpy())
    return f, spectra, s_spectrum, peak


def test_closed_box_flux_is_the_power_the_soft_source_delivers(ops):
    """A tilted point dipole (soft sources in ex, ey, ez at one node index) in vacuum with
    CPML on every face. Through any closed box around it the guide's box flux is the power
    it delivers, (eps/(2 dt)) Re(E S*), S the DFT of the added values referenced to
    (n + 1/2) dt; through a box beside it the flux is zero. Face samples taken one node
    lower along the node axis (a gap on one face and a double count on the other) miss."""
    nodes, pml, dt, steps, f0, width = (24, 24, 24), 6, 0.5, 400, 0.2, 8.0
    source, amplitude = (11, 12, 11), {"ex": 1.0, "ey": 0.6, "ez": -0.8}
    freqs = np.array([0.16, 0.2, 0.24])
    w = 2 * math.pi * freqs
    # DFTs of the samples with index 6 ... 17 along every axis, which hold every box below;
    # box and source indices are counted from index 6 in them.
    region, origin = (slice(6, 18),) * 3, 6

    def signal(t):                                              # centred 5 widths in
        u = (t - 5 * width) / width
        return math.exp(-u * u) * math.sin(2 * math.pi * f0 * t)

    f, spectra, s_spectrum, _ = soft_source_run(ops, nodes, pml, dt, steps, source, amplitude,
                                                signal, freqs, region)
    assert max(float(v.abs().max()) for v in f.values()) < 1e-4    # the pulse has left
    def box(lo, hi):
        return [v - origin for v in lo], [v - origin for v in hi]

    def lower(spectra, p, q, lo, hi):
        return box_face_samples(spectra, p, q, lo, hi, node_shift=-int(p == "x"))

    at_source = tuple(v - origin for v in source)
    for i in range(len(w)):
        one = {k: v[i] for k, v in spectra.items()}
        power = sum(amp * float(np.real(one[k][at_source] * np.conj(s_spectrum[i])))
                    for k, amp in amplitude.items()) / (2 * dt)
        assert power > 1.0
        for lo, hi in (((7, 7, 7), (16, 16, 16)), ((9, 10, 8), (14, 13, 15))):
            assert box_flux(ops, one, *box(lo, hi)) == pytest.approx(power, rel=3e-4)
        assert abs(box_flux(ops, one, *box((13, 7, 7), (16, 16, 16)))) < 3e-4 * power
        shifted = box_flux(ops, one, *box((9, 10, 8), (14, 13, 15)), lower)
        assert abs(shifted - power) > 5e-3 * power


@pytest.mark.slow
def test_point_source_radiates_the_lattice_dipole_power(ops):
    """examples/lattice_dipole.py's power of a point source (docs/operators.md, "The
    lattice's dipole formula") against the power a run delivers, (eps/(2 dt)) Re(E S*), in a
    32^3 box with 8-cell CPML faces: the tilted dipole at f = 0.12 to 0.24, and one ez element
    at f = 0.02 to 0.06, where the reactive part dwarfs P. The continuum's dipole formula
    misses by more than the tolerance at every frequency."""
    nodes, pml, dt, source = (32, 32, 32), 8, 0.5, (16, 16, 16)
    region = tuple(slice(v, v + 1) for v in source)
    runs = [({"ex": 1.0, "ey": 0.6, "ez": -0.8}, 0.2, 8.0, 450, [0.12, 0.16, 0.2, 0.24], 1e-2),
            ({"ez": 1.0}, 0.04, 20.0, 600, [0.02, 0.03, 0.04, 0.06], 5e-4)]
    for amplitude, f0, width, steps, freqs, tolerance in runs:
        def signal(t, f0=f0, width=width):                     # odd about its centre
            u = (t - 5 * width) / width
            return math.exp(-u * u) * math.sin(2 * math.pi * f0 * (t - 5 * width))

        f, spectra, s_spectrum, _ = soft_source_run(ops, nodes, pml, dt, steps, source,
                                                    amplitude, signal, freqs, region)
        assert max(float(v.abs().max()) for v in f.values()) < 2e-5    # the pulse has left
        a = [amplitude.get(c, 0.0) for c in ("ex", "ey", "ez")]
        for i, freq in enumerate(freqs):
            delivered = sum(amp * spectra[k][i].item() * np.conj(s_spectrum[i])
                            for k, amp in amplitude.items()) / (2 * dt)
            norm = abs(s_spectrum[i]) ** 2
            lattice = lattice_dipole.lattice_dipole_power(freq, dt, a) * norm
            continuum = lattice_dipole.continuum_dipole_power(freq, dt, a) * norm
            assert delivered.real == pytest.approx(lattice, rel=tolerance), freq
            assert abs(continuum - lattice) > 3 * tolerance * lattice, freq
            if len(amplitude) == 1 and freq == 0.03:
                assert abs(delivered.imag) > 500 * delivered.real   # |Q|/P, 918 measured


@pytest.mark.slow
def test_a_pulse_odd_about_its_centre_leaves_only_its_cut_tail(ops):
    """docs/operators.md, "Where the pulse starts matters": the static field a soft source
    leaves at its element after the pulse, relative to the element's peak. w = 8, f0 = 0.12
    centred 5 widths in: sin(2 pi f0 t) leaves its own zero-frequency content (1.6e-3
    measured), the pulse odd about its centre almost nothing (6e-8). Started 3.5 widths in
    (w = 12, f0 = 0.11), both leave the cut tail's residue (3e-6 and 5e-6)."""
    def residue(width, f0, centre, odd):
        t0 = centre * width

        def signal(t):
            u = (t - t0) / width
            return math.exp(-u * u) * math.sin(2 * math.pi * f0 * (t - t0 if odd else t))

        f, _, _, peak = soft_source_run(ops, (24, 24, 24), 6, 0.5, 500, (12, 12, 12),
                                        {"ez": 1.0}, signal, [], (slice(0, 0),) * 3)
        return abs(float(f["ez"][12, 12, 12])) / peak["ez"]

    assert residue(8.0, 0.12, 5, odd=False) > 5e-4
    assert residue(8.0, 0.12, 5, odd=True) < 5e-7
    assert residue(12.0, 0.11, 3.5, odd=True) > 1e-6


def test_bloch_with_phase_one_is_the_periodic_update(ops):
    """docs/operators.md, "A gradient of a periodic run": update_electric_e*_bloch with phase
    1 on both axes and zero imaginary parts is the standard update with code 2 on all four
    faces, to float32 rounding, and leaves the imaginary part zero."""
    rng = np.random.default_rng(5)
    shapes = yee_shapes(6, 9, 11)
    field = {k: torch.from_numpy(rng.standard_normal(s).astype(np.float32))
             for k, s in shapes.items()}
    for comp in ("ex", "ey", "ez"):
        a, b = others(comp[1])
        e = field[comp]
        decay, curl = (torch.from_numpy(rng.uniform(0.5, 1.0, e.shape).astype(np.float32))
                       for _ in range(2))
        inv_a, inv_b = (torch.from_numpy(rng.uniform(0.5, 2.0, e.shape[X.index(ax)])
                                         .astype(np.float32)) for ax in (a, b))
        periodic = e.clone()
        getattr(ops, f"update_electric_{comp}_standard")(
            periodic, field["h" + a], field["h" + b], decay, curl, inv_a, inv_b, 2, 2, 2, 2,
            None, None)
        real, imag = e.clone(), torch.zeros_like(e)
        zero = torch.zeros_like
        getattr(ops, f"update_electric_{comp}_bloch")(
            real, imag, field["h" + a], zero(field["h" + a]), field["h" + b],
            zero(field["h" + b]), decay, curl, 1.0, 0.0, 1.0, 0.0, inv_a, inv_b)
        assert torch.equal(imag, torch.zeros_like(e))
        torch.testing.assert_close(real, periodic, rtol=0, atol=4e-6 * float(e.abs().max()))
        assert not torch.equal(real, periodic)    # the same update, not the same bits
