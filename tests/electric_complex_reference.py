"""NumPy references of the modulated, Bloch and mixed Bloch/standard-z E updates.

Every operation is a float32 operation in the order the kernels use; `fma32` is a correctly
rounded single-precision fused multiply-add, so the references are bit-exact except where
sine and cosine enter.
"""
import numpy as np
import torch

import electric_reference
import face_codes
from helpers import fma32

# Per E component: (field, first H, second H, lower derivative axis A, higher axis B).
# The second H partner is differenced along A, the first along B; the curl term is
# g_A - g_B for ex and ez and g_B - g_A for ey.
COMPONENTS = {
    "ex": ("ex", "hy", "hz", 1, 2),
    "ey": ("ey", "hx", "hz", 0, 2),
    "ez": ("ez", "hx", "hy", 0, 1),
}
AXIS_NAME = "xyz"
FLOOR = np.float32(1e-6)
F32 = np.float32


def np32(t):
    return t.detach().cpu().numpy().astype(np.float32)


def shapes(component, n):
    """Shapes of the E component and its first and second H partner for E sizes n."""
    _, _, _, a, b = COMPONENTS[component]
    first = list(n)
    first[b] -= 1
    second = list(n)
    second[a] -= 1
    return tuple(n), tuple(first), tuple(second)


def face_difference(h, axis, n, inv, low, high):
    """Face-aware spacing-scaled backward difference of H along `axis` at every E node (the
    standard update's face rules, electric_reference.py)."""
    return electric_reference.face_difference(h, axis, n, inv.astype(np.float32), low, high)


def face_masks(shape, a, b, codes):
    """(zeroed, held) node masks of the E face rules; codes = (A low, A high, B low, B high)."""
    za, ha = electric_reference.face_masks(shape, a, codes[0], codes[1])
    zb, hb = electric_reference.face_masks(shape, b, codes[2], codes[3])
    zeroed = za | zb
    return zeroed, (ha | hb) & ~zeroed


def sincos32(phase):
    p = phase.astype(np.float64)
    return np.sin(p).astype(np.float32), np.cos(p).astype(np.float32)


def modulation_factor(mod_cos, mod_sin, mod_omega, t):
    s, c = sincos32(mod_omega * F32(t))
    return fma32(-mod_sin, s, fma32(mod_cos, c, F32(1)))


def modulated_step(e, term, decay, curl, mod_cos, mod_sin, mod_omega, clock):
    m0 = modulation_factor(mod_cos, mod_sin, mod_omega, clock[0])
    m1 = modulation_factor(mod_cos, mod_sin, mod_omega, clock[1])
    with np.errstate(invalid="ignore"):
        r = F32(1) / np.fmax(m1, FLOOR)
    a = (m0 * decay) * r
    c = curl * r
    return fma32(e, a, term * c)


def modulated_update(component, e, first, second, decay, curl, mod, clock, inv_a, inv_b, codes):
    """Modulated standard E update; `mod` = (mod_cos, mod_sin, mod_omega)."""
    _, _, _, a, b = COMPONENTS[component]
    g_a = face_difference(second, a, e.shape[a], inv_a, codes[0], codes[1])
    g_b = face_difference(first, b, e.shape[b], inv_b, codes[2], codes[3])
    term = g_b - g_a if component == "ey" else g_a - g_b
    new = modulated_step(e, term, decay, curl, *mod, clock)
    zeroed, held = face_masks(e.shape, a, b, codes)
    new = np.where(held, e, new)
    return np.where(zeroed, F32(0), new).astype(np.float32)


def compact_index(m, low, high_start, high_length):
    """Compact psi position of node index m, or -1 (unsigned 32-bit comparisons)."""
    def u(v):
        return int(v) & 0xFFFFFFFF
    m, low, hs, hl = u(m), u(low), u(high_start), u(high_length)
    if m < low:
        return m
    if m < hs or m >= u(hs + hl):
        return -1
    return low + (m - hs)


def cpml_modulated_update(component, e, first, second, decay, curl, mod, clock, psi, coeffs,
                          inv_a, inv_b, codes, slabs=None):
    """Modulated CPML E update. psi = (psi_A, psi_B); coeffs = ((inv_kappa, b, c) of A, of B);
    slabs = ((low, high_start, high_length) of A, of B) for the compact layout, None for full.
    Returns (E, psi_A, psi_B)."""
    _, _, _, a, b = COMPONENTS[component]
    g = {a: face_difference(second, a, e.shape[a], inv_a, codes[0], codes[1]),
         b: face_difference(first, b, e.shape[b], inv_b, codes[2], codes[3])}
    zeroed, held = face_masks(e.shape, a, b, codes)
    active = ~(zeroed | held)
    psi_out = []
    psi_new = {}
    for axis, p, (_ik, bb, cc), slab in zip((a, b), psi, coeffs, slabs or (None, None)):
        n = e.shape[axis]
        q = np.arange(n) if slab is None else np.array([compact_index(m, *slab) for m in range(n)])
        has = q >= 0
        gm = np.moveaxis(g[axis], axis, 0)
        pm = np.moveaxis(p.copy(), axis, 0)
        am = np.moveaxis(active, axis, 0)
        new = np.zeros_like(gm)
        for m in range(n):
            if not has[m]:
                continue
            val = fma32(bb[m], pm[q[m]], gm[m] * cc[m])
            new[m] = val
            pm[q[m]] = np.where(am[m], val, pm[q[m]])
        psi_new[axis] = np.moveaxis(new, 0, axis)
        psi_out.append(np.moveaxis(pm, 0, axis))
    plus, minus = (b, a) if component == "ey" else (a, b)
    ik = {a: coeffs[0][0], b: coeffs[1][0]}

    def along(vec, axis):
        shape = [1, 1, 1]
        shape[axis] = -1
        return vec.reshape(shape)

    inner = fma32(g[plus], along(ik[plus], plus), psi_new[plus])
    term = fma32(-g[minus], along(ik[minus], minus), inner) - psi_new[minus]
    new = modulated_step(e, term, decay, curl, *mod, clock)
    new = np.where(held, e, new)
    new = np.where(zeroed, F32(0), new).astype(np.float32)
    return new, psi_out[0], psi_out[1]


def bloch_difference(h_re, h_im, axis, n, phase):
    """Complex backward difference along a Bloch axis with the ghost values
    H[-1] = conj(phase) H[n-2] and H[n-1] = phase H[0]; zero on a single-node axis."""
    c, s = F32(phase[0]), F32(phase[1])
    hr = np.moveaxis(h_re, axis, 0)
    hi = np.moveaxis(h_im, axis, 0)
    dr = np.zeros((n,) + hr.shape[1:], dtype=np.float32)
    di = np.zeros_like(dr)
    if n >= 2:
        dr[1:n - 1] = hr[1:] - hr[:-1]
        di[1:n - 1] = hi[1:] - hi[:-1]
        ar, ai = hr[n - 2], hi[n - 2]
        dr[0] = hr[0] - fma32(c, ar, s * ai)
        di[0] = hi[0] - fma32(c, ai, -(s * ar))
        ar, ai = hr[0], hi[0]
        dr[n - 1] = fma32(c, ar, -(s * ai)) - hr[n - 2]
        di[n - 1] = fma32(s, ar, c * ai) - hi[n - 2]
    return np.moveaxis(dr, 0, axis), np.moveaxis(di, 0, axis)


def _along(vec, axis):
    shape = [1, 1, 1]
    shape[axis] = -1
    return vec.astype(np.float32).reshape(shape)


def bloch_update(component, e, first, second, decay, curl, phase_a, phase_b, inv_a, inv_b):
    """Bloch E update; e, first, second are (real, imag) pairs. Returns (real, imag)."""
    _, _, _, a, b = COMPONENTS[component]
    da = bloch_difference(*second, a, e[0].shape[a], phase_a)
    db = bloch_difference(*first, b, e[0].shape[b], phase_b)
    sa, sb = _along(inv_a, a), _along(inv_b, b)
    out = []
    for part in range(2):
        if component == "ey":
            t = fma32(-sa, da[part], sb * db[part])
        else:
            t = fma32(-sb, db[part], sa * da[part])
        out.append(fma32(decay, e[part], t * curl))
    return tuple(out)


def bloch_standard_z_update(component, e, first, second, decay, curl, phase, inv_bloch, inv_dz,
                            z_low, z_high):
    """Mixed update of ex (Bloch y) or ey (Bloch x) with z face codes."""
    _, _, _, a, b = COMPONENTS[component]
    d = bloch_difference(*second, a, e[0].shape[a], phase)
    s = _along(inv_bloch, a)
    out = []
    for part in range(2):
        # Only the rules that change the difference act on z (periodic and mirrored): a held
        # or zeroed face drops the difference at its face, and no node is held or zeroed.
        lo, hi = (z_rule(c) for c in (z_low, z_high))
        z = electric_reference.rule_difference(first[part], 2, e[0].shape[2],
                                               inv_dz.astype(np.float32), lo, hi)
        if component == "ex":
            t = s * d[part] - z
        else:
            t = fma32(-s, d[part], z)
        out.append(fma32(decay, e[part], t * curl))
    return tuple(out)


def z_rule(code):
    """The rule a z face code takes in the mixed Bloch/standard-z updates."""
    rule = face_codes.rule(code)
    return "dropped" if rule in ("held", "zeroed") else rule


def to_torch(*arrays):
    return [torch.from_numpy(np.array(x, dtype=np.float32, copy=True)) for x in arrays]


def ulp_distance(x, y):
    """Distance in float32 units in the last place (ordered-integer difference)."""
    def ordered(v):
        i = np.asarray(v, dtype=np.float32).view(np.int32).astype(np.int64)
        return np.where(i < 0, -(i & 0x7FFFFFFF), i)
    return np.abs(ordered(x) - ordered(y))
