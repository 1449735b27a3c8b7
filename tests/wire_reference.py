"""NumPy references of the thin-wire operators in single and double precision, and small
network builders shared by the wire tests."""
from fractions import Fraction

import numpy as np
import torch

from helpers import fma32

DTYPES = {torch.float32: np.float32, torch.float64: np.float64}


def fma(a, b, c, np_dtype):
    """a*b + c with one rounding in the given precision."""
    if np_dtype == np.float32:
        return np.float32(fma32(a, b, c))
    exact = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    return np.float64(float(exact))


def owner_range(offsets, x, entries):
    """Entries of owner x, cut to those that exist."""
    return range(max(int(offsets[x]), 0), min(int(offsets[x + 1]), entries))


def component(code, fields):
    return fields[0] if code == 0 else fields[1] if code == 1 else fields[2]


def sample_reference(fields, segment_offsets, edge_components, edge_offsets, weights):
    flat = [f.numpy().reshape(-1) for f in fields]
    dt = flat[0].dtype.type
    w = weights.numpy()
    out = np.zeros(len(segment_offsets) - 1, dtype=dt)
    for s in range(len(out)):
        acc = dt(0)
        for k in owner_range(segment_offsets, s, len(w)):
            field = component(int(edge_components[k]), flat)
            offset = int(edge_offsets[k])
            if 0 <= offset < field.size:
                acc = fma(field[offset], w[k], acc, dt)
        out[s] = acc
    return out


def deposit_reference(fields, edge_group_offsets, target_components, target_offsets,
                      contribution_segments, contribution_scales, current):
    flat = [f.numpy().reshape(-1).copy() for f in fields]
    dt = flat[0].dtype.type
    scales, cur = contribution_scales.numpy(), current.numpy()
    for g in range(len(target_components)):
        field = component(int(target_components[g]), flat)
        offset = int(target_offsets[g])
        if not 0 <= offset < field.size:
            continue
        acc = dt(0)
        for c in owner_range(edge_group_offsets, g, len(scales)):
            seg = int(contribution_segments[c])
            if 0 <= seg < len(cur):
                acc = fma(scales[c], cur[seg], acc, dt)
        field[offset] = field[offset] - acc
    return [f.reshape(src.shape) for f, src in zip(flat, fields)]


def state_reference(emf, tail, head, inductance, node_capacitance, grounded, node_offsets,
                    node_segments, node_signs, dt, current, charge):
    """One circuit step: currents from the old charges, then charges from the new currents."""
    emf, ind, cap = emf.numpy(), inductance.numpy(), node_capacitance.numpy()
    ground = grounded.view(torch.uint8).numpy() != 0
    cur, q_old = current.numpy().copy(), charge.numpy()
    t = cur.dtype.type
    step = t(dt)
    nodes = len(q_old)

    def potential(n):
        if not 0 <= n < nodes or ground[n]:
            return t(0)
        return q_old[n] / cap[n]

    with np.errstate(all="ignore"):
        for s in range(len(cur)):
            b = (potential(int(tail[s])) + emf[s]) - potential(int(head[s]))
            cur[s] = cur[s] + (step * b) / ind[s]
        q = q_old.copy()
        for n in range(nodes):
            if ground[n]:
                q[n] = t(0)
                continue
            acc = t(0)
            for k in owner_range(node_offsets, n, len(node_segments)):
                seg = int(node_segments[k])
                if 0 <= seg < len(cur):
                    acc = fma(cur[seg], t(node_signs[k]), acc, t)
            q[n] = fma(-step, acc, q_old[n], t)
    return cur, q


def longs(values):
    return torch.tensor(values, dtype=torch.int64)


def ints(values):
    return torch.tensor(values, dtype=torch.int32)


def padded(shape, dtype, rng, fill=float("nan"), pad=8):
    """A random contiguous field inside a larger buffer of `fill` (NaN by default, so that an
    element read outside the field turns a result into NaN; a finite fill shows writes)."""
    n = int(np.prod(shape))
    buffer = torch.full((n + 2 * pad,), fill, dtype=dtype)
    buffer[pad:pad + n] = torch.from_numpy(rng.standard_normal(n)).to(dtype)
    return buffer, buffer[pad:pad + n].view(shape)


def padded_vector(values, dtype, fill, pad=8):
    """`values` as a contiguous vector inside a larger buffer filled with `fill`."""
    values = torch.as_tensor(values, dtype=dtype)
    buffer = torch.full((len(values) + 2 * pad,), fill, dtype=dtype)
    buffer[pad:pad + len(values)] = values
    return buffer, buffer[pad:pad + len(values)]
