"""NumPy reference of the fully anisotropic E update (sample averaging, face and periodic
rules) and the cases and runners the anisotropic tests share."""
import numpy as np
import torch

from helpers import F32, untouched_tensor, yee_shapes

COMPS = ("ex", "ey", "ez")
AXIS = {"ex": 0, "ey": 1, "ez": 2}
# A mix of open and periodic axes; every component meets each kind on each axis.
PERIODIC = [(0, 0, 0), (1, 1, 1), (1, 0, 0), (0, 1, 0), (0, 0, 1), (0, 1, 1)]


def others(c):
    return [d for d in range(3) if d != c]


def node_counts(comp, shape):
    n = list(shape)
    n[AXIS[comp]] += 1
    return tuple(n)


def periodic_axes(flags):
    return [(int(f) & 0xFFFFFFFF) != 0 for f in flags]


def sample_positions(c, s, idx):
    """The four positions for source axis s around node idx of component c, in order: node
    idx_c or idx_c + 1 along c, cell idx_s - 1 or idx_s along s, the lower axis outermost."""
    if c < s:
        steps = [(dc, ds) for dc in (0, 1) for ds in (-1, 0)]
    else:
        steps = [(dc, ds) for ds in (-1, 0) for dc in (0, 1)]
    out = []
    for dc, ds in steps:
        p = list(idx)
        p[c] += dc
        p[s] += ds
        out.append(p)
    return out


def map_position(c, s, pos, nodes, periodic, faces_valid):
    """Node rule on c and the third axis, cell rule on s; None for an invalid sample."""
    p = list(pos)
    for d in (c, 3 - c - s):
        if periodic[d]:
            if p[d] == nodes[d] - 1:
                p[d] = 0
        elif not faces_valid and not 1 <= p[d] <= nodes[d] - 2:
            return None
    cells = nodes[s] - 1
    if p[s] < 0 or p[s] >= cells:
        if not periodic[s]:
            return None
        p[s] += cells if p[s] < 0 else -cells
    return tuple(p)


def spacing_difference(h, q, r, pos, nodes, inv):
    low = list(pos)
    low[r] = pos[r] - 1 if pos[r] > 0 else nodes[r] - 2
    return (h[q][pos] - h[q][tuple(low)]) * inv[r][pos[r]]


def curl_terms(case, s, pos, nodes):
    """(plus, minus) terms of curl component s at a mapped position."""
    h = [case["hx"], case["hy"], case["hz"]]
    inv = [case["inv_dx"], case["inv_dy"], case["inv_dz"]]
    r1, r2 = (s + 1) % 3, (s + 2) % 3
    return (spacing_difference(h, r2, r1, pos, nodes, inv),
            spacing_difference(h, r1, r2, pos, nodes, inv))


def valid_samples(comp, s, idx, nodes, periodic, faces_valid=False):
    c = AXIS[comp]
    for pos in sample_positions(c, s, idx):
        mapped = map_position(c, s, pos, nodes, periodic, faces_valid)
        if mapped is not None:
            yield mapped


def random_coefficients(shape, rng):
    """Two coefficient tensors with every zero pattern present: both, either or neither."""
    a = rng.standard_normal(shape).astype(F32)
    b = rng.standard_normal(shape).astype(F32)
    pattern = rng.integers(0, 4, size=shape)
    a[(pattern == 1) | (pattern == 3)] = 0
    b[(pattern == 2) | (pattern == 3)] = 0
    return a, b


def make_case(comp, nodes, rng):
    shapes = yee_shapes(*nodes)
    shape = shapes[comp]
    case = {name: rng.standard_normal(shapes[name]).astype(F32) for name in ("hx", "hy", "hz")}
    case["e"] = rng.standard_normal(shape).astype(F32)
    case["coeff_a"], case["coeff_b"] = random_coefficients(shape, rng)
    for d, name in enumerate(("inv_dx", "inv_dy", "inv_dz")):
        case[name] = rng.uniform(0.5, 2.0, size=nodes[d]).astype(F32)
    return case


def t(a):
    return torch.from_numpy(np.ascontiguousarray(a))


def full_aniso_args(case, e):
    return [e, t(case["hx"]), t(case["hy"]), t(case["hz"]), t(case["coeff_a"]),
            t(case["coeff_b"]), t(case["inv_dx"]), t(case["inv_dy"]), t(case["inv_dz"])]


def run_full_aniso(ops, comp, case, flags):
    e = t(case["e"]).clone()
    getattr(ops, f"update_electric_{comp}_full_aniso")(*full_aniso_args(case, e), *flags)
    return e.numpy()


def huge(shape):
    return untouched_tensor(shape if isinstance(shape, tuple) else (shape,))
