"""NumPy reference of the standard E update (face differences and masks by boundary code) and
the case builder the E-update tests share."""
import numpy as np
import torch

import face_codes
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


# What each face rule of the one list (face_codes.py) makes of a node on its face: the
# difference across the low face and across the high face, from the H line's first and last
# entries (None: the difference is taken as 0), and the node's class ("held", "zeroed", or
# None: updated). A rule the list names and this table lacks fails
# test_face_codes.py::test_references_know_every_rule.
FACE_RULES = {
    "held": (None, None, "held"),
    "zeroed": (None, None, "zeroed"),
    "dropped": (None, None, None),
    "periodic": (lambda first, last: first - last, lambda first, last: first - last, None),
    "mirrored": (lambda first, last: first + first, lambda first, last: last * F32(-2), None),
}


def face_difference(h, ax, n, inv, low, high):
    """Spacing-scaled backward difference along ax with the face rules of the E update."""
    return rule_difference(h, ax, n, inv, face_codes.rule(low), face_codes.rule(high))


def rule_difference(h, ax, n, inv, low_rule, high_rule):
    """face_difference with the rules of the two faces given instead of their codes."""
    hm = np.moveaxis(h, ax, -1)
    out = np.zeros(hm.shape[:-1] + (n,), F32)
    if n >= 3:
        out[..., 1:n - 1] = inv[1:n - 1] * (hm[..., 1:] - hm[..., :-1])
    if n >= 2:
        first, last = hm[..., 0], hm[..., n - 2]
        low_difference, high_difference = FACE_RULES[low_rule][0], FACE_RULES[high_rule][1]
        if low_difference is not None:
            out[..., 0] = inv[0] * low_difference(first, last)
        if high_difference is not None:
            out[..., n - 1] = inv[n - 1] * high_difference(first, last)
    return np.moveaxis(out, -1, ax)


def face_masks(shape, ax, low, high):
    """(zeroed, held) masks of the nodes on the two faces of ax, each by its face's rule."""
    n = shape[ax]
    idx = np.arange(n).reshape([-1 if d == ax else 1 for d in range(3)])
    lo = np.broadcast_to(idx == 0, shape)
    hi = np.broadcast_to(idx == n - 1, shape)
    low_class, high_class = (FACE_RULES[face_codes.rule(c)][2] for c in (low, high))
    zeroed = (lo & (low_class == "zeroed")) | (hi & (high_class == "zeroed"))
    held = (lo & (low_class == "held")) | (hi & (high_class == "held"))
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
