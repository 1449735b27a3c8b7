"""CPML E updates (full and compact psi) and the CPML corrections of E sub-blocks: NumPy
references, layout equivalences, the argument checks, and an absorbing-layer physics check."""

import numpy as np
import pytest
import torch

import face_codes
from electric_reference import AXIS, LAYOUT, face_difference, face_masks, make_case, t
from helpers import F32, SHARED, assert_bits, fma32, message_pattern, noncontiguous

UNIT = "fdtd/cuda/kernels/electric.cu"

COMPS = ["ex", "ey", "ez"]
AXIS_NAME = "xyz"


def axis_names(comp):
    _, _, A, B, _ = LAYOUT[comp]
    return AXIS_NAME[A], AXIS_NAME[B]


def bcast(vec, ax):
    return vec.reshape([-1 if d == ax else 1 for d in range(3)])


# --------------------------------------------------------------------------------------
# References
# --------------------------------------------------------------------------------------

def classify(comp, shape, codes):
    _, _, A, B, _ = LAYOUT[comp]
    za, ha = face_masks(shape, A, codes[0], codes[1])
    zb, hb = face_masks(shape, B, codes[2], codes[3])
    zeroed = za | zb
    return zeroed, (ha | hb) & ~zeroed


def compact_map(n, low, start, length):
    """Compact index of each node index m (-1 when it owns no psi); unsigned 32-bit rule."""
    out = np.full(n, -1)
    for m in range(n):
        if m < low:
            out[m] = m
        elif start & 0xFFFFFFFF <= m < ((start & 0xFFFFFFFF) + length) & 0xFFFFFFFF:
            out[m] = low + (m - (start & 0xFFFFFFFF))
    return out


def reference_cpml(comp, c, codes, uniform=(None, None), slabs=None):
    """One CPML E step. slabs None: full psi; else ((L, S, H) first, (L, S, H) second)."""
    _, _, A, B, _ = LAYOUT[comp]
    e = c["e"]
    zeroed, held = classify(comp, e.shape, codes)
    update = ~(zeroed | held)
    g_f = face_difference(c["second"], A, e.shape[A], c["inv_a"], codes[0], codes[1])
    g_s = face_difference(c["first"], B, e.shape[B], c["inv_b"], codes[2], codes[3])
    psis, new_psis = [], []
    for ax, g, key, sl in ((A, g_f, "f", None if slabs is None else slabs[0]),
                           (B, g_s, "s", None if slabs is None else slabs[1])):
        b, cc = bcast(c["b_" + key], ax), bcast(c["c_" + key], ax)
        psi = c["psi_" + key]
        if sl is None:
            nxt = fma32(b, psi, g * cc)
            psis.append(nxt)
            new_psis.append(np.where(update, nxt, psi))
            continue
        q = compact_map(e.shape[ax], *sl)
        owned = bcast(q >= 0, ax)
        gathered = np.take(psi, np.maximum(q, 0), axis=ax) if psi.shape[ax] else np.zeros_like(e)
        nxt = np.where(owned, fma32(b, gathered, g * cc), F32(0))
        psis.append(nxt)
        stored = np.moveaxis(psi.copy(), ax, 0)
        moved_new, moved_upd = np.moveaxis(nxt, ax, 0), np.moveaxis(update, ax, 0)
        for m in np.nonzero(q >= 0)[0]:
            stored[q[m]] = np.where(moved_upd[m], moved_new[m], stored[q[m]])
        new_psis.append(np.moveaxis(stored, 0, ax))
    pf, ps = psis
    kf, ks = bcast(c["ik_f"], A), bcast(c["ik_s"], B)
    if slabs is None:
        tf, ts = fma32(g_f, kf, pf), fma32(g_s, ks, ps)
        term = (ts - tf) if comp == "ey" else (tf - ts)
        D, C = (c["decay"], c["curl"]) if None in uniform else (F32(uniform[0]), F32(uniform[1]))
    else:
        if comp == "ey":
            term = fma32(-g_f, kf, fma32(g_s, ks, ps)) - pf
        else:
            term = fma32(-g_s, ks, fma32(g_f, kf, pf)) - ps
        D = c["decay"] if uniform[0] is None else F32(uniform[0])
        C = c["curl"] if uniform[1] is None else F32(uniform[1])
    new = fma32(D, e, np.asarray(C, F32) * term)
    e_out = np.where(update, new, np.where(zeroed, F32(0), e))
    return e_out, new_psis[0], new_psis[1]


def cpml_case(comp, shape, rng, dyadic=True, slabs=None):
    case = make_case(comp, shape, rng, dyadic=dyadic)
    _, _, A, B, _ = LAYOUT[comp]

    def vec(n, choices):
        return rng.choice(np.array(choices, F32), size=n) if dyadic else \
            rng.uniform(min(choices), max(choices), size=n).astype(F32)

    for key, ax in (("f", A), ("s", B)):
        n = shape[ax]
        case["ik_" + key] = vec(n, [0.25, 0.5, 1.0])
        case["b_" + key] = vec(n, [0.0, 0.5, 0.75, 1.0])
        case["c_" + key] = vec(n, [-0.5, -0.25, 0.0])
        psi_shape = list(shape)
        if slabs is not None:
            sl = slabs[0 if key == "f" else 1]
            psi_shape[ax] = sl[0] + sl[2]
        case["psi_" + key] = (rng.integers(-4, 5, size=psi_shape) * 0.5).astype(F32)
    return case


def run_cpml(ops, comp, c, codes, uniform=(None, None), slabs=None):
    e, pf, ps = t(c["e"]).clone(), t(c["psi_f"]).clone(), t(c["psi_s"]).clone()
    args = [e, t(c["first"]), t(c["second"]), t(c["decay"]), t(c["curl"]), pf, ps,
            t(c["ik_f"]), t(c["b_f"]), t(c["c_f"]), t(c["ik_s"]), t(c["b_s"]), t(c["c_s"]),
            t(c["inv_a"]), t(c["inv_b"]), *codes]
    if slabs is None:
        getattr(ops, f"update_electric_{comp}_cpml")(*args, *uniform)
    else:
        getattr(ops, f"update_electric_{comp}_cpml_compressed")(*args, *slabs[0], *slabs[1],
                                                                *uniform)
    return e.numpy(), pf.numpy(), ps.numpy()


# Then each code of the one list (and unlisted ones) on every face, and mixes of them.
CODE_SETS = face_codes.with_every_code(
    [(0, 1, 0, 1), (3, 3, 3, 3), (2, 5, 5, 2), (4, 0, 1, 4), (-1, 6, 2, 2), (5, 4, 3, 0)])
FULL_UNIFORMS = {"both": (1.5, -0.75), "curl only": (None, -0.75), "none": (None, None)}
COMPACT_UNIFORMS = {"both": (1.5, -0.75), "decay only": (1.5, None), "curl only": (None, -0.75),
                    "none": (None, None)}
# Compact layouts over extents (first axis 6, second axis 7) of the shape below.
LAYOUTS = {
    "whole axis": ((6, 0, 0), (7, 0, 0)),
    "two slabs": ((2, 4, 2), (3, 5, 2)),
    "overlap": ((3, 1, 4), (2, 2, 3)),
    "empty": ((0, 0, 0), (0, 9, 0)),
    "high past end": ((1, 5, 3), (0, -1, 2)),
}


def shape_for(comp):
    """A component shape with extents 6 and 7 along its first and second derivative axes."""
    _, _, A, B, _ = LAYOUT[comp]
    s = [5, 5, 5]
    s[A], s[B] = 6, 7
    return tuple(s)


@pytest.mark.parametrize("comp", COMPS)
@pytest.mark.parametrize("codes", CODE_SETS, ids=str)
@pytest.mark.parametrize("uniform", FULL_UNIFORMS.values(), ids=FULL_UNIFORMS.keys())
def test_full_psi_matches_reference(ops, comp, codes, uniform):
    rng = np.random.default_rng(abs(hash((comp, codes))) % 2**32)
    c = cpml_case(comp, shape_for(comp), rng)
    assert_bits(run_cpml(ops, comp, c, codes, uniform), reference_cpml(comp, c, codes, uniform))


@pytest.mark.parametrize("comp", COMPS)
@pytest.mark.parametrize("codes", CODE_SETS[:4], ids=str)
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("uniform", COMPACT_UNIFORMS.values(), ids=COMPACT_UNIFORMS.keys())
def test_compact_psi_matches_reference(ops, comp, codes, layout, uniform):
    compact_psi_matches_reference(ops, comp, codes, layout, uniform)


@pytest.mark.parametrize("comp", COMPS)
@pytest.mark.parametrize("codes", CODE_SETS[4:], ids=str)
@pytest.mark.parametrize("layout", [LAYOUTS["two slabs"], LAYOUTS["high past end"]],
                         ids=["two slabs", "high past end"])
def test_compact_psi_every_face_code_matches_reference(ops, comp, codes, layout):
    # The other code sets: each code of the one list on every face, and mixes.
    compact_psi_matches_reference(ops, comp, codes, layout, (None, None))


def compact_psi_matches_reference(ops, comp, codes, layout, uniform):
    rng = np.random.default_rng(abs(hash((comp, codes, layout))) % 2**32)
    c = cpml_case(comp, shape_for(comp), rng, slabs=layout)
    got = run_cpml(ops, comp, c, codes, uniform, slabs=layout)
    assert_bits(got, reference_cpml(comp, c, codes, uniform, slabs=layout))


# high_start is read as an unsigned 32-bit value: (axis, start, the start it acts as), over the
# extents 6 and 7 of shape_for's axes; a start past the end gives no high run.
HIGH_STARTS = [
    (1, -1, 7),                 # 2^32 - 1: no high run, whatever the length
    (0, -3, 6),
    (1, (1 << 32) + 4, 4),      # 2^32 + s acts as s
    (0, (1 << 32) + 2, 2),
    (1, -(1 << 32) + 5, 5),
    (0, (1 << 32) - 2, 6),
]


@pytest.mark.parametrize("comp", COMPS)
@pytest.mark.parametrize("axis, start, same_as", HIGH_STARTS, ids=str)
def test_high_start_is_read_as_unsigned_32_bits(ops, comp, axis, start, same_as):
    slabs = [[2, 4, 2], [2, 5, 2]]
    for codes in [(0, 1, 0, 1), (2, 3, 5, 4)]:
        rng = np.random.default_rng(31)
        c = cpml_case(comp, shape_for(comp), rng, slabs=slabs)
        slabs[axis][1] = start
        got = run_cpml(ops, comp, c, codes, slabs=slabs)
        assert_bits(got, reference_cpml(comp, c, codes, slabs=slabs))
        slabs[axis][1] = same_as
        assert_bits(got, run_cpml(ops, comp, c, codes, slabs=slabs))
        if same_as >= shape_for(comp)[LAYOUT[comp][2 + axis]]:
            # No high run: its psi rows are never touched.
            psi = got[1 + axis]
            high = [slice(None)] * 3
            high[LAYOUT[comp][2 + axis]] = slice(slabs[axis][0], None)
            assert_bits(psi[tuple(high)], c["psi_" + "fs"[axis]][tuple(high)])


@pytest.mark.parametrize("comp", COMPS)
@pytest.mark.parametrize("codes", [(0, 0, 1, 1), (2, 3, 5, 4)], ids=str)
def test_full_psi_rounding_on_general_data(ops, comp, codes):
    rng = np.random.default_rng(17)
    c = cpml_case(comp, shape_for(comp), rng, dyadic=False)
    got = run_cpml(ops, comp, c, codes)
    want = reference_cpml(comp, c, codes)
    for g, w in zip(got, want):
        np.testing.assert_array_max_ulp(g, w, maxulp=1)


@pytest.mark.parametrize("comp", COMPS)
@pytest.mark.parametrize("codes", [(0, 1, 1, 0), (3, 2, 5, 3)], ids=str)
@pytest.mark.parametrize("uniform", [(None, None), (1.25, 0.5)], ids=["tensors", "scalars"])
def test_compact_over_whole_axes_equals_full_psi(ops, comp, codes, uniform):
    shape = shape_for(comp)
    _, _, A, B, _ = LAYOUT[comp]
    whole = ((shape[A], 0, 0), (shape[B], 0, 0))
    # psi is bit-identical on any data; E too where every product is exact (dyadic data).
    for dyadic in (False, True):
        rng = np.random.default_rng(23)
        c = cpml_case(comp, shape, rng, dyadic=dyadic)
        full = run_cpml(ops, comp, c, codes, uniform)
        compact = run_cpml(ops, comp, c, codes, uniform, slabs=whole)
        assert_bits(compact[1:], full[1:])
        if dyadic:
            assert_bits(compact[:1], full[:1])
        else:
            # The two families order the curl term differently: last-bit differences.
            np.testing.assert_allclose(compact[0], full[0], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("comp", COMPS)
def test_compact_and_full_psi_e_agree_to_a_few_ulps_on_general_data(ops, comp):
    """The guide's bound: the two families round the curl term differently, so on general
    data E may differ, by at most 4 ulp of the component's largest value."""
    shape = shape_for(comp)
    _, _, A, B, _ = LAYOUT[comp]
    whole = ((shape[A], 0, 0), (shape[B], 0, 0))
    for seed in range(10):
        c = cpml_case(comp, shape, np.random.default_rng(seed), dyadic=False)
        full = run_cpml(ops, comp, c, (3, 3, 3, 3))
        compact = run_cpml(ops, comp, c, (3, 3, 3, 3), slabs=whole)
        e_full, e_compact = np.asarray(full[0]), np.asarray(compact[0])
        ulp = np.spacing(np.abs(e_full).max())
        assert np.abs(e_compact.astype(np.float64) - e_full).max() <= 4 * ulp


@pytest.mark.parametrize("comp", COMPS)
def test_compact_slabs_equal_full_psi_with_zero_coefficients_between(ops, comp):
    shape = shape_for(comp)
    _, _, A, B, _ = LAYOUT[comp]
    slabs = ((2, 4, 2), (3, 5, 2))
    rng = np.random.default_rng(29)
    c = cpml_case(comp, shape, rng, slabs=slabs)
    full = dict(c)
    for key, ax, sl in (("f", A, slabs[0]), ("s", B, slabs[1])):
        q = compact_map(shape[ax], *sl)
        for name in ("b_", "c_"):
            full[name + key] = np.where(q >= 0, c[name + key], F32(0)).astype(F32)
        c["b_" + key], c["c_" + key] = full["b_" + key], full["c_" + key]
        full["psi_" + key] = np.where(bcast(q >= 0, ax),
                                      np.take(c["psi_" + key], np.maximum(q, 0), axis=ax),
                                      F32(0)).astype(F32)
    codes = (3, 2, 5, 3)
    e_full, pf_full, ps_full = run_cpml(ops, comp, full, codes)
    e_c, pf_c, ps_c = run_cpml(ops, comp, c, codes, slabs=slabs)
    np.testing.assert_array_equal(e_c, e_full)
    for psi_c, psi_full, ax, sl in ((pf_c, pf_full, A, slabs[0]), (ps_c, ps_full, B, slabs[1])):
        q = compact_map(shape[ax], *sl)
        owners = np.nonzero(q >= 0)[0]
        np.testing.assert_array_equal(np.take(psi_c, q[owners], axis=ax),
                                      np.take(psi_full, owners, axis=ax))


@pytest.mark.parametrize("comp", COMPS)
def test_compact_positions_no_node_maps_to_stay_untouched(ops, comp):
    shape = shape_for(comp)
    _, _, A, B, _ = LAYOUT[comp]
    # First axis: slabs overlap (positions 4, 5 unmapped); second: high slab past the end.
    slabs = ((4, 2, 4), (2, 5, 4))
    rng = np.random.default_rng(31)
    c = cpml_case(comp, shape, rng, slabs=slabs)
    sentinel = np.float32(np.nan)
    unmapped = []
    for key, ax, sl in (("f", A, slabs[0]), ("s", B, slabs[1])):
        q = compact_map(shape[ax], *sl)
        free = sorted(set(range(sl[0] + sl[2])) - set(q[q >= 0].tolist()))
        assert free
        idx = [slice(None)] * 3
        idx[ax] = free
        c["psi_" + key][tuple(idx)] = sentinel
        unmapped.append(tuple(idx))
    e, pf, ps = run_cpml(ops, comp, c, (3, 3, 3, 3), slabs=slabs)
    assert np.all(np.isfinite(e))
    for psi, idx in ((pf, unmapped[0]), (ps, unmapped[1])):
        assert np.all(np.isnan(psi[idx]))


@pytest.mark.parametrize("comp", COMPS)
def test_zeroed_and_held_faces_keep_psi(ops, comp):
    rng = np.random.default_rng(37)
    c = cpml_case(comp, shape_for(comp), rng)
    e, pf, ps = run_cpml(ops, comp, c, (4, 0, 1, 4))
    _, _, A, B, _ = LAYOUT[comp]
    face = np.zeros(e.shape, bool)
    for ax in (A, B):
        idx = [slice(None)] * 3
        idx[ax] = [0, -1]
        face[tuple(idx)] = True
    np.testing.assert_array_equal(pf[face], c["psi_f"][face])
    np.testing.assert_array_equal(ps[face], c["psi_s"][face])


@pytest.mark.parametrize("comp", COMPS)
def test_interior_path_with_short_axis_launches_nothing(ops, comp):
    _, _, A, B, _ = LAYOUT[comp]
    shape = [4, 4, 4]
    shape[A] = 2
    rng = np.random.default_rng(41)
    c = cpml_case(comp, tuple(shape), rng)
    got = run_cpml(ops, comp, c, (0, 1, 0, 1))
    assert_bits(got, (c["e"], c["psi_f"], c["psi_s"]))


@pytest.mark.parametrize("comp", COMPS)
@pytest.mark.parametrize("axis_index", [0, 1], ids=["first axis", "second axis"])
@pytest.mark.parametrize("compact", [False, True], ids=["full", "compact"])
def test_single_node_axis_reads_no_h_entry(ops, comp, axis_index, compact):
    # The H partner has extent 0 along a single-node axis; codes 2 and 5 take the difference
    # as 0 there instead of reading outside it.
    _, _, A, B, _ = LAYOUT[comp]
    shape = list(shape_for(comp))
    shape[(A, B)[axis_index]] = 1
    slabs = ((shape[A], 0, 0), (shape[B], 0, 0)) if compact else None
    rng = np.random.default_rng(53)
    c = cpml_case(comp, tuple(shape), rng, slabs=slabs)
    for codes in ((2, 2, 5, 5), (5, 5, 2, 2)):
        got = run_cpml(ops, comp, c, codes, slabs=slabs)
        assert_bits(got, reference_cpml(comp, c, codes, slabs=slabs))


# --------------------------------------------------------------------------------------
# Corrections
# --------------------------------------------------------------------------------------

# (component, normal axis) in registration order, with the H partner and the sign.
CORRECTIONS = [("ex", 2, "hy", -1), ("ey", 2, "hx", 1), ("ex", 1, "hz", 1), ("ez", 1, "hx", -1),
               ("ey", 0, "hz", -1), ("ez", 0, "hy", 1)]


def correction_name(comp, normal):
    return f"apply_electric_{comp}_cpml_{AXIS_NAME[normal]}_correction"


def correction_case(comp, normal, glob, block, offsets, rng, dyadic=True):
    tangent = 3 - AXIS[comp] - normal
    h_shape = list(glob)
    h_shape[normal] -= 1

    def values(s, lo=-8, hi=8):
        if dyadic:
            return (rng.integers(lo, hi + 1, size=s) * 0.25).astype(F32)
        return rng.standard_normal(s).astype(F32)

    n = glob[normal]
    return dict(
        e=values(block), h=values(tuple(h_shape)), curl=values(block, -4, 4),
        psi=values(block), ik=(2.0 ** rng.integers(-2, 1, size=n)).astype(F32),
        b=rng.choice(np.array([0, 0.5, 1], F32), size=n), c=values(n, -2, 0),
        inv=(2.0 ** rng.integers(-1, 2, size=n)).astype(F32),
        offsets=offsets, full=(glob[tangent], glob[normal]), tangent=tangent)


def reference_correction(comp, normal, sign, c, modes):
    e, psi = c["e"].copy(), c["psi"].copy()
    tangent = c["tangent"]
    full_t, full_n = c["full"]
    for i, j, k in np.ndindex(e.shape):
        g_idx = np.array(c["offsets"]) + (i, j, k)
        gn, gt = g_idx[normal], g_idx[tangent]
        if not 1 <= gn <= full_n - 2:
            continue
        # The correction skips a tangent face that holds or zeroes its nodes.
        if gt == 0 and face_codes.rule(modes[0]) in ("held", "zeroed"):
            continue
        if gt + 1 == full_t and face_codes.rule(modes[1]) in ("held", "zeroed"):
            continue
        back = g_idx.copy()
        back[normal] -= 1
        g = (c["h"][tuple(g_idx)] - c["h"][tuple(back)]) * c["inv"][gn]
        nxt = fma32(c["b"][gn], psi[i, j, k], g * c["c"][gn])
        psi[i, j, k] = nxt
        term = fma32(g, c["ik"][gn] - F32(1), nxt)
        e[i, j, k] = fma32(F32(sign) * c["curl"][i, j, k], term, e[i, j, k])
    return e, psi


def run_correction(ops, comp, normal, c, modes):
    e, psi = t(c["e"]).clone(), t(c["psi"]).clone()
    getattr(ops, correction_name(comp, normal))(
        e, t(c["h"]), t(c["curl"]), psi, t(c["ik"]), t(c["b"]), t(c["c"]), t(c["inv"]),
        *c["offsets"], *modes, *c["full"])
    return e.numpy(), psi.numpy()


PLACEMENTS = {
    # global component shape, block shape, offsets
    "whole": ((5, 6, 7), (5, 6, 7), (0, 0, 0)),
    "inner block": ((6, 7, 8), (3, 4, 5), (2, 1, 3)),
    "touching high faces": ((5, 6, 7), (2, 3, 4), (3, 3, 3)),
}


@pytest.mark.parametrize("comp, normal, h_name, sign", CORRECTIONS,
                         ids=[correction_name(c, n) for c, n, _, _ in CORRECTIONS])
@pytest.mark.parametrize("modes", [(0, 4), (2, -1), (1, 5), (3, 6)], ids=str)
@pytest.mark.parametrize("placement", PLACEMENTS.values(), ids=PLACEMENTS.keys())
def test_correction_matches_reference(ops, comp, normal, h_name, sign, modes, placement):
    glob, block, offsets = placement
    rng = np.random.default_rng(abs(hash((comp, normal, modes))) % 2**32)
    c = correction_case(comp, normal, glob, block, offsets, rng)
    assert_bits(run_correction(ops, comp, normal, c, modes),
                reference_correction(comp, normal, sign, c, modes))


@pytest.mark.parametrize("comp, normal, h_name, sign", CORRECTIONS[:2])
def test_correction_negative_normal_offset_starts_at_global_one(ops, comp, normal, h_name, sign):
    glob = (5, 6, 7)
    block = list(glob)
    block[normal] = 4
    offsets = [0, 0, 0]
    offsets[normal] = -2
    rng = np.random.default_rng(43)
    c = correction_case(comp, normal, glob, tuple(block), tuple(offsets), rng)
    got = run_correction(ops, comp, normal, c, (3, 3))
    assert_bits(got, reference_correction(comp, normal, sign, c, (3, 3)))
    untouched = [slice(None)] * 3
    untouched[normal] = slice(0, 3)   # global planes -2, -1, 0
    np.testing.assert_array_equal(got[0][tuple(untouched)], c["e"][tuple(untouched)])


@pytest.mark.parametrize("comp", COMPS)
@pytest.mark.parametrize("codes", [(0, 1, 1, 0), (3, 3, 3, 3)], ids=str)
def test_standard_plus_corrections_equals_cpml_update(ops, comp, codes):
    shape = shape_for(comp)
    _, _, A, B, _ = LAYOUT[comp]
    rng = np.random.default_rng(47)
    c = cpml_case(comp, shape, rng, dyadic=False)
    # Fields well away from zero, so a few ulps of the result measure the operation order
    # rather than cancellation.
    c["e"] = rng.uniform(4.0, 8.0, size=shape).astype(F32)
    c["decay"] = rng.uniform(0.5, 1.0, size=shape).astype(F32)
    c["curl"] = rng.uniform(0.1, 0.5, size=shape).astype(F32)
    e_cpml, pf_cpml, ps_cpml = run_cpml(ops, comp, c, codes)

    e = t(c["e"]).clone()
    getattr(ops, f"update_electric_{comp}_standard")(
        e, t(c["first"]), t(c["second"]), t(c["decay"]), t(c["curl"]), t(c["inv_a"]),
        t(c["inv_b"]), *codes, None, None)
    psi = {}
    for normal, key, h, tangent_codes in ((A, "f", c["second"], codes[2:]),
                                          (B, "s", c["first"], codes[:2])):
        tangent = 3 - AXIS[comp] - normal
        psi[key] = t(c["psi_" + key]).clone()
        getattr(ops, correction_name(comp, normal))(
            e, t(h), t(c["curl"]), psi[key], t(c["ik_" + key]), t(c["b_" + key]),
            t(c["c_" + key]), t(c["inv_a" if key == "f" else "inv_b"]), 0, 0, 0, *tangent_codes,
            shape[tangent], shape[normal])
    inner = np.zeros(shape, bool)
    sl = [slice(None)] * 3
    sl[A], sl[B] = slice(1, -1), slice(1, -1)
    inner[tuple(sl)] = True
    np.testing.assert_array_max_ulp(e.numpy()[inner], e_cpml[inner], maxulp=4)
    np.testing.assert_array_equal(psi["f"].numpy()[inner].view(np.uint32),
                                  pf_cpml[inner].view(np.uint32))
    np.testing.assert_array_equal(psi["s"].numpy()[inner].view(np.uint32),
                                  ps_cpml[inner].view(np.uint32))


def test_correction_with_empty_normal_range_validates_nothing(ops):
    # Block covering only global plane 0 along z: returns before any check.
    e = torch.zeros(3, 4, 1)
    before = e.clone()
    ops.apply_electric_ex_cpml_z_correction(e, torch.zeros(1, dtype=torch.float64), torch.zeros(2),
                                            torch.zeros(1), torch.zeros(1), torch.zeros(1),
                                            torch.zeros(1), torch.zeros(99), 0, 0, 0, 3, 3, 4, 6)
    assert torch.equal(e, before)


# --------------------------------------------------------------------------------------
# Argument checks
# --------------------------------------------------------------------------------------

def cpml_args(comp, slabs=None):
    rng = np.random.default_rng(0)
    c = cpml_case(comp, shape_for(comp), rng, slabs=slabs)
    return {k: t(v) for k, v in c.items()}


def call_cpml(ops, comp, a, codes=(3, 3, 3, 3), slabs=None, uniform=(1.0, 1.0)):
    args = [a[k] for k in ("e", "first", "second", "decay", "curl", "psi_f", "psi_s", "ik_f",
                           "b_f", "c_f", "ik_s", "b_s", "c_s", "inv_a", "inv_b")]
    if slabs is None:
        getattr(ops, f"update_electric_{comp}_cpml")(*args, *codes, *uniform)
    else:
        getattr(ops, f"update_electric_{comp}_cpml_compressed")(*args, *codes, *slabs[0],
                                                                *slabs[1], *uniform)


def cpml_names(comp):
    first, second, _, _, (sa, sb) = LAYOUT[comp]
    return dict(e=comp, first=first, second=second, inv_a=sa, inv_b=sb)


CHECKER = "check_electric_cpml_inputs"
COMPACT_LAYOUT = ((2, 4, 2), (3, 5, 2))
COMMON_CHECKS = [
    ("field dtype", lambda a: a.update(e=a["e"].double()), "check_float32_tensor", SHARED,
     "{e} must be float32"),
    ("first rank", lambda a: a.update(first=a["first"][None]), "check_electric_inputs", UNIT,
     "first must be rank 3"),
    ("decay shape", lambda a: a.update(decay=a["decay"][..., None]), "check_electric_inputs",
     UNIT, "decay must match field shape"),
    ("inv_kappa_first length", lambda a: a.update(ik_f=a["ik_f"][:-1].contiguous()),
     "check_vector_input", UNIT, "inv_kappa_first length must match CPML field axis"),
    ("b_first dtype", lambda a: a.update(b_f=a["b_f"].double()), "check_float32_tensor", SHARED,
     "b_first must be float32"),
    ("c_second rank", lambda a: a.update(c_s=a["c_s"][None]), "check_vector_input", UNIT,
     "c_second must be rank 1"),
    ("inv_kappa_second contiguity", lambda a: a.update(ik_s=noncontiguous(a["ik_s"])),
     "check_contiguous_tensor", SHARED, "inv_kappa_second must be contiguous"),
    ("first partner shape", lambda a: a.update(first=torch.cat([a["first"]] * 2, 1)),
     "check_rank3_shape", UNIT, "{first} has an incompatible Yee-grid shape"),
    ("second partner shape", lambda a: a.update(second=torch.cat([a["second"]] * 2, 0)),
     "check_rank3_shape", UNIT, "{second} has an incompatible Yee-grid shape"),
    ("spacing length", lambda a: a.update(inv_b=torch.ones(1)), "check_vector_input", UNIT,
     "{inv_b} length must match CPML field axis"),
    ("spacing rank", lambda a: a.update(inv_a=a["inv_a"][:, None]), "check_vector_input", UNIT,
     "{inv_a} must be rank 1"),
]


FULL_PSI_CHECKS = [
    ("psi_first dtype", lambda a: a.update(psi_f=a["psi_f"].double()), "check_float32_tensor",
     SHARED, "psi_first must be float32"),
    ("psi_second contiguity", lambda a: a.update(psi_s=noncontiguous(a["psi_s"])),
     "check_contiguous_tensor", SHARED, "psi_second must be contiguous"),
    ("psi_first shape", lambda a: a.update(psi_f=a["psi_f"][:-1].contiguous()), CHECKER, UNIT,
     "psi_first must match field shape"),
    ("psi_second shape", lambda a: a.update(psi_s=a["psi_s"][..., None]), CHECKER, UNIT,
     "psi_second must match field shape"),
]
CPML_CHECK_CASES = ([(c, False) for c in COMMON_CHECKS + FULL_PSI_CHECKS]
                    + [(c, True) for c in COMMON_CHECKS])


@pytest.mark.parametrize("comp", COMPS)
@pytest.mark.parametrize("case, compact", CPML_CHECK_CASES,
                         ids=[("compact " if k else "full ") + c[0] for c, k in CPML_CHECK_CASES])
def test_cpml_check_messages(ops, comp, case, compact):
    label, mutate, function, path, sentence = case
    slabs = COMPACT_LAYOUT if compact else None
    a = cpml_args(comp, slabs)
    mutate(a)
    pattern = message_pattern(function, path, sentence.format(**cpml_names(comp)))
    with pytest.raises(RuntimeError, match=pattern):
        call_cpml(ops, comp, a, slabs=slabs)


COMPACT_CHECKS = [
    ("psi_first extent", lambda a: a.update(psi_f=torch.cat([a["psi_f"]] * 2, 0)),
     (COMPACT_LAYOUT), "check_compact_psi_input", UNIT,
     "psi_first shape does not match compact CPML layout"),
    ("psi_second rank", lambda a: a.update(psi_s=a["psi_s"][0]), COMPACT_LAYOUT,
     "check_compact_psi_input", UNIT, "psi_second must be rank 3"),
    ("psi_second contiguity", lambda a: a.update(psi_s=noncontiguous(a["psi_s"])),
     COMPACT_LAYOUT, "check_contiguous_tensor", SHARED, "psi_second must be contiguous"),
    ("psi_first dtype", lambda a: a.update(psi_f=a["psi_f"].double()), COMPACT_LAYOUT,
     "check_float32_tensor", SHARED, "psi_first must be float32"),
    # Lengths whose sum matches the psi extent but that would address outside psi.
    ("negative low length", lambda a: None, ((-1, 4, 5), (3, 5, 2)), "check_compact_psi_lengths",
     UNIT, "psi_first compact lengths must be nonnegative with a sum below 2^31"),
    ("negative high length", lambda a: None, ((2, 4, 2), (7, 0, -2)),
     "check_compact_psi_lengths", UNIT,
     "psi_second compact lengths must be nonnegative with a sum below 2^31"),
]


@pytest.mark.parametrize("comp", COMPS)
@pytest.mark.parametrize("label, mutate, slabs, function, path, sentence", COMPACT_CHECKS,
                         ids=[c[0] for c in COMPACT_CHECKS])
def test_compact_check_messages(ops, comp, label, mutate, slabs, function, path, sentence):
    a = cpml_args(comp, COMPACT_LAYOUT)
    mutate(a)
    before = a["e"].clone()
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call_cpml(ops, comp, a, slabs=slabs)
    assert torch.equal(a["e"], before)


def test_compact_length_rejection_follows_the_existing_checks(ops):
    a = cpml_args("ex", COMPACT_LAYOUT)
    a["inv_b"] = torch.ones(2)
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_vector_input", UNIT, "inv_dz length must match CPML field axis")):
        call_cpml(ops, "ex", a, slabs=((-1, 4, 5), (3, 5, 2)))


def test_compact_lengths_beyond_32_bits_rejected(ops):
    # An empty component lets a psi of extent 2^31 along y exist without memory.
    nx, ny, nz = 0, 6, 7
    a = {"e": torch.zeros(nx, ny, nz), "first": torch.zeros(nx, ny, nz - 1),
         "second": torch.zeros(nx, ny - 1, nz), "decay": torch.zeros(nx, ny, nz),
         "curl": torch.zeros(nx, ny, nz), "psi_f": torch.zeros(nx, 2**31, nz),
         "psi_s": torch.zeros(nx, ny, 0)}
    for key, n in (("f", ny), ("s", nz)):
        for name in ("ik_", "b_", "c_"):
            a[name + key] = torch.ones(n)
    a["inv_a"], a["inv_b"] = torch.ones(ny), torch.ones(nz)
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_compact_psi_lengths", UNIT,
            "psi_first compact lengths must be nonnegative with a sum below 2^31")):
        call_cpml(ops, "ex", a, slabs=((2**31 - 1, 0, 1), (0, 0, 0)))


def correction_args(comp, normal):
    rng = np.random.default_rng(0)
    c = correction_case(comp, normal, (5, 6, 7), (3, 4, 5), (1, 1, 1), rng)
    return {k: (t(v) if isinstance(v, np.ndarray) else v) for k, v in c.items()}


def call_correction(ops, comp, normal, a, modes=(3, 3)):
    getattr(ops, correction_name(comp, normal))(
        a["e"], a["h"], a["curl"], a["psi"], a["ik"], a["b"], a["c"], a["inv"], *a["offsets"],
        *modes, *a["full"])


CORR_CHECKER = "check_electric_cpml_correction_inputs"
CORRECTION_CHECKS = [
    ("spacing length", lambda a: a.update(inv=a["inv"][:-1].contiguous()), "check_vector_input",
     UNIT, "{inv} length must match CPML field axis"),
    ("spacing rank", lambda a: a.update(inv=a["inv"][None]), "check_vector_input", UNIT,
     "{inv} must be rank 1"),
    ("block dtype", lambda a: a.update(e=a["e"].double()), "check_float32_tensor", SHARED,
     "{e} must be float32"),
    ("H dtype", lambda a: a.update(h=a["h"].double()), "check_float32_tensor", SHARED,
     "{h} must be float32"),
    ("psi contiguity", lambda a: a.update(psi=noncontiguous(a["psi"])), "check_contiguous_tensor",
     SHARED, "{psi} must be contiguous"),
    ("b contiguity", lambda a: a.update(b=noncontiguous(a["b"])), "check_contiguous_tensor",
     SHARED, "{b} must be contiguous"),
    ("H rank", lambda a: a.update(h=a["h"][0]), CORR_CHECKER, UNIT, "{h} must be rank 3"),
    ("curl shape", lambda a: a.update(curl=a["curl"][:, :-1].contiguous()), CORR_CHECKER, UNIT,
     "curl must match field shape"),
    ("psi shape", lambda a: a.update(psi=a["psi"][..., None]), CORR_CHECKER, UNIT,
     "{psi} must match field shape"),
    ("inv_kappa length", lambda a: a.update(ik=a["ik"][:-1].contiguous()), CORR_CHECKER, UNIT,
     "{ik} length must cover the global normal axis"),
    ("c rank", lambda a: a.update(c=a["c"][:, None]), CORR_CHECKER, UNIT, "{c} must be rank 1"),
    ("offset beyond 32 bits", lambda a: a.update(offsets=(2**32 + 1, 1, 1) if a["tangent"] == 0
                                                 else (1, 1, 2**32 + 1) if a["tangent"] == 2
                                                 else (1, 2**32 + 1, 1)),
     CORR_CHECKER, UNIT, "offsets and full sizes must fit 32-bit signed integers"),
    ("H too small", lambda a: a.update(h=a["h"][:2].contiguous() if a["tangent"] != 0
                                       else a["h"][:, :2].contiguous()),
     CORR_CHECKER, UNIT, "{h} does not cover the global nodes of the correction block"),
    ("negative tangent offset", lambda a: a.update(
        offsets=tuple(-1 if d == a["tangent"] else 1 for d in range(3))),
     CORR_CHECKER, UNIT, "{h} does not cover the global nodes of the correction block"),
]


@pytest.mark.parametrize("comp, normal, h_name, sign", CORRECTIONS,
                         ids=[correction_name(c, n) for c, n, _, _ in CORRECTIONS])
@pytest.mark.parametrize("label, mutate, function, path, sentence", CORRECTION_CHECKS,
                         ids=[c[0] for c in CORRECTION_CHECKS])
def test_correction_check_messages(ops, comp, normal, h_name, sign, label, mutate, function,
                                   path, sentence):
    a = correction_args(comp, normal)
    mutate(a)
    n = AXIS_NAME[normal]
    words = dict(e=comp, h=h_name, psi="psi_" + n, ik="inv_kappa_" + n, b="b_" + n, c="c_" + n,
                 inv="inv_d" + n)
    with pytest.raises(RuntimeError, match=message_pattern(function, path,
                                                           sentence.format(**words))):
        call_correction(ops, comp, normal, a)


# --------------------------------------------------------------------------------------
# Physics: a graded CPML absorbs a pulse
# --------------------------------------------------------------------------------------

def run_pulse(ops, nx, cpml_cells, steps, probe):
    """ez/hy pulse travelling along +x, with a graded CPML on the high x end when
    cpml_cells > 0. E through the CPML E operator; H by the same CPML recursion in torch."""
    dt = 0.5
    ez = torch.zeros(nx, 1, 1)
    hy = torch.zeros(nx - 1, 1, 1)
    x_e = np.arange(nx, dtype=np.float64)
    x_h = x_e[:-1] + 0.5

    def pulse(x, time):
        return np.exp(-(((x - 60.0) - time) / 6.0) ** 2)

    ez[:, 0, 0] = torch.from_numpy(pulse(x_e, 0.0).astype(F32))
    hy[:, 0, 0] = torch.from_numpy(-pulse(x_h, 0.5 * dt).astype(F32))

    def profile(x):
        if cpml_cells == 0:
            return np.zeros(x.shape, F32), np.ones(x.shape, F32), np.zeros(x.shape, F32)
        start = nx - 1 - cpml_cells
        depth = np.clip((x - start) / cpml_cells, 0.0, 1.0)
        sigma = 0.8 * 4 * depth ** 3
        kappa = 1.0 + 4.0 * depth ** 3
        alpha = 0.05 * (1.0 - depth)
        b = np.exp(-(sigma / kappa + alpha) * dt)
        with np.errstate(invalid="ignore", divide="ignore"):
            c = np.where(sigma > 0, sigma * (b - 1) / (kappa * (sigma + kappa * alpha)), 0.0)
        return b.astype(F32), (1 / kappa).astype(F32), c.astype(F32)

    b_e, ik_e, c_e = (torch.from_numpy(v) for v in profile(x_e))
    b_h, ik_h, c_h = (torch.from_numpy(v) for v in profile(x_h))
    psi_x, psi_y = torch.zeros_like(ez), torch.zeros_like(ez)
    psi_h = torch.zeros(nx - 1)
    hx = torch.zeros(nx, 0, 1)
    ones = torch.ones_like(ez)
    one, zero = torch.ones(1), torch.zeros(1)
    inv_dx, inv_dy = torch.ones(nx), torch.ones(1)
    trace = []
    for _ in range(steps):
        g = ez[1:, 0, 0] - ez[:-1, 0, 0]
        psi_h = b_h * psi_h + c_h * g
        hy[:, 0, 0] += dt * (ik_h * g + psi_h)
        # PEC at both x ends (held faces), the single y node takes its dropped difference.
        ops.update_electric_ez_cpml(ez, hx, hy, ones, ones, psi_x, psi_y, ik_e, b_e, c_e, one,
                                    zero, zero, inv_dx, inv_dy, 0, 0, 3, 3, 1.0, dt)
        trace.append(float(ez[probe, 0, 0]))
    return np.array(trace)


@pytest.mark.slow
def test_graded_cpml_reflects_less_than_a_thousandth(ops):
    steps, probe = 640, 100
    absorbed = run_pulse(ops, 181, 20, steps, probe)
    reference = run_pulse(ops, 800, 0, steps, probe)
    reflection = np.max(np.abs(absorbed - reference)) / np.max(np.abs(reference))
    print(f"\ngraded CPML (20 cells, cubic grading) peak reflection: {reflection:.2e}")
    assert np.max(np.abs(reference)) > 0.9
    assert reflection < 1e-3
