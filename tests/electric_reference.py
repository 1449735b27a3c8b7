"""NumPy reference of the standard E update (face differences and masks by boundary code) and
the case builder the E-update tests share."""
import numpy as np
import torch

from helpers import F32

# component -> (first H, second H, first derivative axis A, second axis B, spacing names)
LAYOUT = {
    "ex": ("hy", "hz", 1, 2, ("inv_dy", "inv_dz")),
    "ey": ("hx", "hz", 0, 2, ("inv_dx", "inv_dz")),
    "ez": ("hx", "hy", 0, 1, ("inv_dx", "inv_dy")),
}
AXIS = {"ex": 0, "ey": 1, "ez": 2}


def partner_shape(comp, shape, partner_axis):
    s = list(shape)
    s[3 - AXIS[comp] - partner_axis] -= 1
    return tuple(s)


def face_difference(h, ax, n, inv, low, high):
    """Spacing-scaled backward difference along ax with the face rules of the E update."""
    hm = np.moveaxis(h, ax, -1)
    out = np.zeros(hm.shape[:-1] + (n,), F32)
    if n >= 3:
        out[..., 1:n - 1] = inv[1:n - 1] * (hm[..., 1:] - hm[..., :-1])
    if n >= 2:
        first, last = hm[..., 0], hm[..., n - 2]
        if low == 5:
            out[..., 0] = inv[0] * (first + first)
        elif low == 2:
            out[..., 0] = inv[0] * (first - last)
        if high == 5:
            out[..., n - 1] = inv[n - 1] * (last * F32(-2))
        elif high == 2:
            out[..., n - 1] = inv[n - 1] * (first - last)
    return np.moveaxis(out, -1, ax)


def face_masks(shape, ax, low, high):
    n = shape[ax]
    idx = np.arange(n).reshape([-1 if d == ax else 1 for d in range(3)])
    lo = np.broadcast_to(idx == 0, shape)
    hi = np.broadcast_to(idx == n - 1, shape)
    zeroed = (lo & (low == 4)) | (hi & (high == 4))
    held = (lo & (np.uint32(low & 0xFFFFFFFF) < 2)) | (hi & (np.uint32(high & 0xFFFFFFFF) < 2))
    return zeroed, held


def make_case(comp, shape, rng, dyadic=True):
    first_name, second_name, A, B, _ = LAYOUT[comp]

    def values(s, lo=-8, hi=8):
        if dyadic:
            return (rng.integers(lo, hi + 1, size=s) * 0.25).astype(F32)
        return rng.standard_normal(s).astype(F32)

    def spacing(n):
        if dyadic:
            return (2.0 ** rng.integers(-2, 3, size=n)).astype(F32)
        return rng.uniform(0.5, 2.0, size=n).astype(F32)

    return dict(
        e=values(shape),
        first=values(partner_shape(comp, shape, A)),
        second=values(partner_shape(comp, shape, B)),
        decay=values(shape, 1, 4),
        curl=values(shape, -4, 4),
        inv_a=spacing(shape[A]),
        inv_b=spacing(shape[B]),
    )


def t(a):
    return torch.from_numpy(np.ascontiguousarray(a))
