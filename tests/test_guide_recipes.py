"""Recipes of the user's guide that the operators must bear out: the sign with which the TF/SF
line's H enters the 3-D grid for every propagation axis and polarisation, the wrap axes
and phases of the Bloch source patch, and the flux through a plane of the Yee grid."""
import math
import pathlib
import sys

import numpy as np
import pytest
import torch

from helpers import ROOT, yee_shapes

sys.path.insert(0, str(pathlib.Path(ROOT) / "examples"))
from planewave import cpml_profile  # noqa: E402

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


def run_tfsf(ops, p, c, h, sign, steps=60, n=48, a=16, lead=4, dt=0.5):
    """A plane wave along +p, polarised along c, fed through a TF/SF plane at E node a (the
    first total-field node) from an auxiliary line whose node `lead` sits on that plane.
    Transverse faces are periodic; the p faces are held (PEC), and so is the line's far end,
    so the line carries the whole incident field, reflection included. Returns the E and H
    profiles along p and the line's E and H."""
    nodes = [3, 3, 3]
    nodes[X.index(p)] = n
    shapes = yee_shapes(*nodes)
    f = {k: torch.zeros(s) for k, s in shapes.items()}
    pi = X.index(p)
    m = n - a + lead                      # line E samples: node t is 3-D node t + a - lead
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
    # E[a], H side sign*curl*inv*line E[lead] into H[a - 1].
    patch_e = torch.full([1 if i == pi else s for i, s in enumerate(shapes[c])], dt)
    patch_h = torch.full([1 if i == pi else s for i, s in enumerate(shapes[h])], sign * dt)
    off_e = [a if i == pi else 0 for i in range(3)]
    off_h = [a - 1 if i == pi else 0 for i in range(3)]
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
        return t.movedim(pi, 0).reshape(t.shape[pi], -1)[:, 0].numpy()

    return profile(f[c]), profile(f[h]), line_e.numpy(), line_h.numpy(), a, lead


@pytest.mark.parametrize("p, c, h", LINE_H_SIGN, ids=lambda v: str(v))
def test_tfsf_line_h_enters_with_the_documented_sign(ops, p, c, h):
    sign = LINE_H_SIGN[p, c, h]
    e, hh, line_e, line_h, a, lead = run_tfsf(ops, p, c, h, sign)
    peak = np.abs(line_e).max()
    assert peak > 0.5
    # Scattered-field region (E below node a, H below a + 1/2) empty; total field equal to
    # the line's incident field.
    assert np.abs(e[:a]).max() < 1e-6 * peak
    assert np.abs(hh[:a]).max() < 1e-6 * peak
    np.testing.assert_allclose(e[a:], line_e[lead:], atol=1e-6 * peak)
    np.testing.assert_allclose(hh[a:], sign * line_h[lead:], atol=1e-6 * peak)
    # The other sign leaks the incident wave into the scattered-field region.
    e, *_ = run_tfsf(ops, p, c, h, -sign)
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
