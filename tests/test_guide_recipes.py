"""Recipes of the user's guide that the operators must bear out: the sign with which the TF/SF
line's H enters the 3-D grid for every propagation axis and polarisation, and the wrap axes
and phases of the Bloch source patch."""
import math

import numpy as np
import pytest
import torch

from helpers import yee_shapes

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
@pytest.mark.parametrize("which", ["a", "b"])
@pytest.mark.parametrize("corner", ["first", "last"])
def test_bloch_source_wraps_along_the_documented_axes(ops, comp, which, corner):
    shapes = yee_shapes(4, 5, 6)
    fields = [torch.zeros(shapes[f"e{ax}"]) for ax in X for _ in (0, 1)]
    target = fields[2 * X.index(comp[1])], fields[2 * X.index(comp[1]) + 1]
    shape = shapes[comp]
    cell = (0, 0, 0) if corner == "first" else tuple(s - 1 for s in shape)
    pa, pb = (0.6, 0.8), (0.28, -0.96)
    ops.add_source_patch_bloch(*fields, torch.ones(1, 1, 1), *cell, 1.0, 0.0,
                               X.index(comp[1]), *pa, *pb, int(which == "a"), int(which == "b"))
    axis = X.index(BLOCH_AXES[comp][which == "b"])
    image = list(cell)
    image[axis] = shape[axis] - 1 - cell[axis]
    phase = complex(*(pa if which == "a" else pb))
    if corner == "last":
        phase = phase.conjugate()    # last plane -> first: conj(p)
    expected = np.zeros(shape, np.complex64)
    expected[cell] = 1.0
    expected[tuple(image)] = phase
    got = target[0].numpy() + 1j * target[1].numpy()
    np.testing.assert_allclose(got, expected, atol=1e-7)
    untouched = [t for i, t in enumerate(fields) if i // 2 != X.index(comp[1])]
    assert all(not t.any() for t in untouched)
