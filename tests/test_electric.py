"""Standard E update (whole component and x-slab): NumPy reference over components, boundary
codes, uniform scalars and slabs; the argument checks and their messages; slab splits."""
import numpy as np
import pytest
import torch

import face_codes
from electric_reference import AXIS, LAYOUT, face_difference, face_masks, make_case, t
from helpers import F32, LAUNCH_ERROR, SHARED, fma32, message_pattern

UNIT = "fdtd/cuda/kernels/electric.cu"



# --------------------------------------------------------------------------------------
# NumPy reference
# --------------------------------------------------------------------------------------



def raw_differences(h, ax, n):
    """(H[m] - H[m-1]) at interior nodes m = 1 .. n-2 along axis ax, node-shaped, zero elsewhere."""
    h = np.moveaxis(h, ax, -1)
    out = np.zeros(h.shape[:-1] + (n,), F32)
    if n >= 3:
        out[..., 1:n - 1] = h[..., 1:] - h[..., :-1]
    return np.moveaxis(out, -1, ax)






def reference_standard(comp, e, first, second, decay, curl, inv_a, inv_b, codes,
                       uniform=(None, None), x_range=None, x_offset=0, x_extent=None):
    """One standard E step of the local arrays, updating x planes in x_range."""
    _, _, A, B, _ = LAYOUT[comp]
    e = e.copy()
    nx = e.shape[0]
    x_extent = nx if x_extent is None else x_extent
    begin, end = (0, nx) if x_range is None else x_range
    a_low, a_high, b_low, b_high = codes
    if comp != "ex":
        a_low = a_low if x_offset == 0 else 0
        a_high = a_high if x_offset + nx == x_extent else 0
    D, C = (decay, curl) if None in uniform else (F32(uniform[0]), F32(uniform[1]))
    za, ha = face_masks(e.shape, A, a_low, a_high)
    zb, hb = face_masks(e.shape, B, b_low, b_high)
    zeroed, held = za | zb, (ha | hb) & ~(za | zb)
    sign = -1 if comp == "ey" else 1
    shape_a = [-1 if d == A else 1 for d in range(3)]
    shape_b = [-1 if d == B else 1 for d in range(3)]
    if all(int(np.uint64(c & 0xFFFFFFFFFFFFFFFF)) <= 1 for c in (a_low | a_high, b_low | b_high)):
        # Interior path: the plus product is fused into the term.
        da, db = raw_differences(second, A, e.shape[A]), raw_differences(first, B, e.shape[B])
        sa, sb = inv_a.reshape(shape_a), inv_b.reshape(shape_b)
        term = fma32(da, sa, -(db * sb)) if sign > 0 else fma32(db, sb, -(da * sa))
        interior = np.ones(e.shape, bool)
        for ax in (A, B):
            sl = [slice(None)] * 3
            sl[ax] = [0, e.shape[ax] - 1] if e.shape[ax] > 0 else []
            interior[tuple(sl)] = False
        update = interior
    else:
        ga = face_difference(second, A, e.shape[A], inv_a, a_low, a_high)
        gb = face_difference(first, B, e.shape[B], inv_b, b_low, b_high)
        term = (ga - gb) if sign > 0 else (gb - ga)
        update = ~(zeroed | held)
    new = fma32(D, e, np.asarray(C, F32) * term)
    planes = np.zeros(e.shape, bool)
    planes[begin:end] = True
    e = np.where(update & planes, new, e)
    e = np.where(zeroed & planes & ~update, F32(0), e)
    return e


# --------------------------------------------------------------------------------------
# Fixtures
# --------------------------------------------------------------------------------------





def run_standard(ops, comp, case, codes, uniform=(None, None), bounded=None):
    e = t(case["e"]).clone()
    args = [t(case[k]) for k in ("first", "second", "decay", "curl", "inv_a", "inv_b")]
    if bounded is None:
        getattr(ops, f"update_electric_{comp}_standard")(e, *args, *codes, *uniform)
    else:
        getattr(ops, f"update_electric_{comp}_standard_bounded")(e, *args, *codes, *bounded,
                                                                  *uniform)
    return e.numpy()


# Then each code of the one list (and unlisted ones) on every face, and mixes of them.
CODE_SETS = face_codes.with_every_code([
    (0, 1, 1, 0),      # every face held: interior path
    (3, 3, 3, 3),      # dropped differences everywhere
    (2, 2, 5, 5),      # periodic first axis, mirrored second axis
    (5, 2, 2, 5),
    (4, 0, 1, 4),      # zeroed beats held at the corners
    (0, 5, 4, 2),
    (-1, 6, 100, 3),   # unknown codes drop the difference
    (1, 1, 2, 3),
])
UNIFORMS = {"both": (1.5, -0.75), "decay only": (1.5, None), "none": (None, None)}
SLABS = {"whole": None, "slab": (1, 3)}


@pytest.mark.parametrize("comp", ["ex", "ey", "ez"])
@pytest.mark.parametrize("codes", CODE_SETS, ids=str)
@pytest.mark.parametrize("uniform", UNIFORMS.values(), ids=UNIFORMS.keys())
@pytest.mark.parametrize("slab", SLABS.values(), ids=SLABS.keys())
def test_standard_matches_reference_bit_exact(ops, comp, codes, uniform, slab):
    rng = np.random.default_rng(abs(hash((comp, codes, slab))) % 2**32)
    shape = (5, 4, 6)
    case = make_case(comp, shape, rng)
    if slab is None:
        got = run_standard(ops, comp, case, codes, uniform)
        want = reference_standard(comp, **case, codes=codes, uniform=uniform)
    else:
        # A slab of the whole arrays: only its planes change; the x codes still apply since
        # the local arrays are the global component.
        got = run_standard(ops, comp, case, codes, uniform, bounded=(*slab, 0, shape[0]))
        want = reference_standard(comp, **case, codes=codes, uniform=uniform, x_range=slab)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("comp", ["ex", "ey", "ez"])
@pytest.mark.parametrize("codes", [(0, 1, 0, 1), (2, 5, 3, 2)], ids=str)
def test_standard_rounding_on_general_data(ops, comp, codes):
    rng = np.random.default_rng(7)
    case = make_case(comp, (6, 7, 9), rng, dyadic=False)
    got = run_standard(ops, comp, case, codes)
    want = reference_standard(comp, **case, codes=codes)
    np.testing.assert_array_max_ulp(got, want, maxulp=1)


@pytest.mark.parametrize("comp", ["ex", "ey", "ez"])
@pytest.mark.parametrize("uniform", [(None, None), (1.5, -0.75)], ids=["tensors", "scalars"])
def test_interior_path_on_rows_wider_than_a_block(ops, comp, uniform):
    """301 nodes along z: several blocks per row, full, partial and idle vector lanes."""
    rng = np.random.default_rng(29)
    case = make_case(comp, (3, 5, 301), rng)
    got = run_standard(ops, comp, case, (0, 1, 1, 0), uniform)
    want = reference_standard(comp, **case, codes=(0, 1, 1, 0), uniform=uniform)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("comp", ["ex", "ey", "ez"])
def test_interior_path_keeps_faces_and_fuses_the_term(ops, comp):
    rng = np.random.default_rng(11)
    case = make_case(comp, (6, 7, 9), rng, dyadic=False)
    held = run_standard(ops, comp, case, (0, 1, 1, 0))
    general = run_standard(ops, comp, case, (0, 1, 1, 3))  # one non-held code: general kernel
    _, _, A, B, _ = LAYOUT[comp]
    faces = np.zeros(held.shape, bool)
    for ax in (A, B):
        sl = [slice(None)] * 3
        sl[ax] = [0, held.shape[ax] - 1]
        faces[tuple(sl)] = True
    if comp != "ex":
        faces[[0, -1]] = True
    np.testing.assert_array_equal(held[faces].view(np.uint32), case["e"][faces].view(np.uint32))
    # Interior nodes take the fused term (reference to float32 rounding); the general
    # kernel's rounded term gives nearly the same values there.
    inner = ~faces
    want = reference_standard(comp, **case, codes=(0, 1, 1, 0))
    np.testing.assert_array_max_ulp(held[inner], want[inner], maxulp=1)
    np.testing.assert_allclose(held[inner], general[inner], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("comp, shape", [
    ("ex", (3, 1, 5)), ("ex", (3, 4, 1)), ("ey", (1, 3, 5)), ("ey", (4, 3, 1)),
    ("ez", (1, 4, 3)), ("ez", (4, 1, 3)),
])
@pytest.mark.parametrize("codes", [(2, 2, 2, 2), (5, 5, 5, 5), (2, 5, 5, 2)], ids=str)
def test_single_node_axis_reads_nothing_and_drops_the_difference(ops, comp, shape, codes):
    # The H partner has no entry along a single-node axis: its difference is taken as 0.
    rng = np.random.default_rng(3)
    case = make_case(comp, shape, rng)
    got = run_standard(ops, comp, case, codes)
    want = reference_standard(comp, **case, codes=codes)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


def test_codes_zero_and_one_agree_and_unknown_codes_drop(ops):
    rng = np.random.default_rng(5)
    case = make_case("ez", (5, 6, 4), rng, dyadic=False)
    assert np.array_equal(run_standard(ops, "ez", case, (0, 0, 0, 0)),
                          run_standard(ops, "ez", case, (1, 1, 1, 1)))
    dropped = [run_standard(ops, "ez", case, (c, c, c, c)) for c in (3, 6, 100, -1, 2**32 + 3)]
    for other in dropped[1:]:
        np.testing.assert_array_equal(other, dropped[0])


# Only a code's low 32 bits select its rule: (code, the listed code it acts as).
WIDE_CODES = [((1 << 32) + c, c) for c in face_codes.LISTED] + \
    [(-(1 << 32) + 5, 5), ((1 << 33) + 2, 2), ((1 << 32) + face_codes.UNLISTED[0], 3)]


@pytest.mark.parametrize("comp", ["ex", "ey", "ez"])
@pytest.mark.parametrize("wide, code", WIDE_CODES, ids=str)
def test_only_the_low_32_bits_of_a_code_select_its_rule(ops, comp, wide, code):
    # Dyadic data: every product is exact, so the interior and general kernels agree, and a
    # held wide code (which takes the general kernel) must give the listed code's bits.
    rng = np.random.default_rng(11)
    case = make_case(comp, (5, 6, 4), rng)
    for faces in [(wide,) * 4, (wide, 3, 2, wide), (4, wide, wide, 5)]:
        same = tuple(code if c == wide else c for c in faces)
        got = run_standard(ops, comp, case, faces)
        np.testing.assert_array_equal(got.view(np.uint32),
                                      run_standard(ops, comp, case, same).view(np.uint32))
        want = reference_standard(comp, **case, codes=faces)
        np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("comp", ["ex", "ey", "ez"])
@pytest.mark.parametrize("codes", [((1 << 32) + 1,) * 4, (1 << 32, 0, 1, 1), (0, 0, 1, 1 << 32)],
                         ids=str)
def test_a_wide_held_code_holds_but_takes_the_general_kernel(ops, comp, codes):
    # The kernel is chosen from all 64 bits: only exact 0 and 1 take the interior kernel,
    # whose fused curl term rounds otherwise than the general kernel's on general data.
    rng = np.random.default_rng(12)
    case = make_case(comp, (6, 7, 5), rng, dyadic=False)
    got = run_standard(ops, comp, case, codes)
    want = reference_standard(comp, **case, codes=codes)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
    interior = run_standard(ops, comp, case, (1, 1, 1, 1))
    np.testing.assert_array_equal(interior.view(np.uint32),
                                  reference_standard(comp, **case, codes=(1, 1, 1, 1))
                                  .view(np.uint32))
    assert not np.array_equal(got.view(np.uint32), interior.view(np.uint32))
    faces = np.zeros(got.shape, bool)
    for axis in LAYOUT[comp][2:4]:
        faces[tuple(slice(None) if d != axis else [0, -1] for d in range(3))] = True
    np.testing.assert_array_equal(got[faces].view(np.uint32), case["e"][faces].view(np.uint32))


def test_zeroed_face_is_positive_zero_whatever_its_value(ops):
    rng = np.random.default_rng(2)
    case = make_case("ex", (3, 4, 5), rng)
    case["e"][:, 0, :] = np.float32(-np.nan)
    case["e"][:, :, 0] = np.float32(-3.0)
    got = run_standard(ops, "ex", case, (4, 3, 4, 3))
    assert np.all(got[:, 0, :].view(np.uint32) == 0) and np.all(got[:, :, 0].view(np.uint32) == 0)


def test_uniform_curl_zero_scales_by_decay_only(ops):
    rng = np.random.default_rng(9)
    case = make_case("ey", (4, 5, 6), rng)
    case["second"][...] = 1e30
    got = run_standard(ops, "ey", case, (3, 0, 4, 3), uniform=(0.5, 0.0))
    want = case["e"] * np.float32(0.5)
    want[-1] = case["e"][-1]      # held high x face
    want[:, :, 0] = 0.0           # zeroed low z face
    np.testing.assert_array_equal(got, want)


# --------------------------------------------------------------------------------------
# x-slabs
# --------------------------------------------------------------------------------------

def slab_case(comp, case, x0, x1):
    """Local arrays of global E planes [x0, x1): partners follow the local x size."""
    first_name, second_name, A, B, _ = LAYOUT[comp]
    out = {k: case[k][x0:x1] for k in ("e", "decay", "curl")}
    for key, ax in (("first", A), ("second", B)):
        reduced = 3 - AXIS[comp] - ax == 0
        out[key] = case[key][x0:x1 - 1] if reduced else case[key][x0:x1]
    out["inv_a"] = case["inv_a"][x0:x1] if A == 0 else case["inv_a"]
    out["inv_b"] = case["inv_b"]
    return out


@pytest.mark.parametrize("comp", ["ex", "ey", "ez"])
@pytest.mark.parametrize("codes", [(4, 5, 2, 3), (5, 4, 3, 5), (0, 1, 0, 1)], ids=str)
@pytest.mark.parametrize("uniform", [(None, None), (0.75, 1.25)], ids=["tensors", "scalars"])
def test_two_slabs_update_like_the_whole_component(ops, comp, codes, uniform):
    rng = np.random.default_rng(21)
    nx = 7
    case = make_case(comp, (nx, 5, 6), rng, dyadic=False)
    whole = run_standard(ops, comp, case, codes, uniform)
    split = 3
    result = case["e"].copy()
    # Slab 1 holds planes [0, split] and updates [0, split); slab 2 starts one plane earlier
    # (the halo its first difference needs) and updates global [split, nx).
    for x0, x1, begin, end in ((0, split + 1, 0, split), (split - 1, nx, 1, nx - split + 1)):
        local = slab_case(comp, case, x0, x1)
        got = run_standard(ops, comp, local, codes, uniform, bounded=(begin, end, x0, nx))
        result[x0 + begin:x0 + end] = got[begin:end]
    np.testing.assert_array_equal(result.view(np.uint32), whole.view(np.uint32))


def test_slab_x_codes_apply_only_on_global_faces(ops):
    rng = np.random.default_rng(4)
    case = make_case("ey", (5, 4, 6), rng)
    # Offset 3 in a global extent of 9: neither local x plane is a global face -> held.
    got = run_standard(ops, "ey", case, (4, 4, 3, 3), bounded=(0, 5, 3, 9))
    np.testing.assert_array_equal(got[[0, -1]], case["e"][[0, -1]])
    # Offset 0 and offset + nx = extent: both local faces are global faces -> zeroed.
    got = run_standard(ops, "ey", case, (4, 4, 3, 3), bounded=(0, 5, 0, 5))
    assert np.all(got[[0, -1]] == 0)
    got = run_standard(ops, "ey", case, (3, 4, 3, 3), bounded=(0, 5, 4, 9))
    np.testing.assert_array_equal(got[0], case["e"][0])
    assert np.all(got[-1] == 0)


def test_partial_slab_periodic_x_wraps_within_local_arrays(ops):
    # A periodic x face of a slab takes its neighbour from the other end of the local H.
    rng = np.random.default_rng(8)
    case = make_case("ez", (4, 5, 3), rng)
    got = run_standard(ops, "ez", case, (2, 3, 3, 3), bounded=(0, 4, 0, 10))
    want = reference_standard("ez", **case, codes=(2, 3, 3, 3), x_offset=0, x_extent=10)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("comp", ["ex", "ey", "ez"])
def test_standard_equals_bounded_over_the_whole_component(ops, comp):
    rng = np.random.default_rng(13)
    case = make_case(comp, (4, 5, 6), rng, dyadic=False)
    codes = (2, 4, 5, 3)
    np.testing.assert_array_equal(run_standard(ops, comp, case, codes),
                                  run_standard(ops, comp, case, codes, bounded=(0, 4, 0, 4)))


@pytest.mark.parametrize("comp", ["ex", "ey", "ez"])
def test_empty_slab_returns_before_any_launch(ops, comp):
    rng = np.random.default_rng(1)
    case = make_case(comp, (3, 4, 5), rng)
    got = run_standard(ops, comp, case, (3, 3, 3, 3), bounded=(2, 2, 0, 3))
    np.testing.assert_array_equal(got, case["e"])
    # A local slab of x size 0 inside a larger component: nothing runs either.
    empty = {k: v[:0] if k in ("e", "decay", "curl") else v for k, v in case.items()}
    first_name, second_name, A, B, _ = LAYOUT[comp]
    for key, ax in (("first", A), ("second", B)):
        if 3 - AXIS[comp] - ax == 0:
            empty[key] = np.zeros((0,) + case[key].shape[1:], F32)
        else:
            empty[key] = case[key][:0]
    if A == 0:
        empty["inv_a"] = case["inv_a"][:0]
    if comp == "ex":
        got = run_standard(ops, comp, empty, (3, 3, 3, 3), bounded=(0, 0, 1, 4))
        assert got.shape[0] == 0


def test_interior_path_with_too_few_nodes_launches_nothing(ops):
    rng = np.random.default_rng(6)
    case = make_case("ex", (3, 2, 5), rng)
    got = run_standard(ops, "ex", case, (0, 1, 0, 1))
    np.testing.assert_array_equal(got, case["e"])


def test_zero_grid_extent_fails_in_the_launch_check(ops):
    rng = np.random.default_rng(6)
    case = make_case("ey", (3, 0, 5), rng)
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        run_standard(ops, "ey", case, (3, 3, 3, 3))


# --------------------------------------------------------------------------------------
# Argument checks
# --------------------------------------------------------------------------------------

def valid_args(comp, shape=(4, 5, 6)):
    rng = np.random.default_rng(0)
    case = make_case(comp, shape, rng)
    return {k: t(v) for k, v in case.items()}


def call(ops, comp, args, codes=(3, 3, 3, 3), uniform=(None, None), bounded=None):
    tensors = [args[k] for k in ("e", "first", "second", "decay", "curl", "inv_a", "inv_b")]
    if bounded is None:
        getattr(ops, f"update_electric_{comp}_standard")(*tensors, *codes, *uniform)
    else:
        getattr(ops, f"update_electric_{comp}_standard_bounded")(*tensors, *codes, *bounded,
                                                                  *uniform)


def names(comp):
    first, second, _, _, (sa, sb) = LAYOUT[comp]
    return dict(e=comp, first=first, second=second, inv_a=sa, inv_b=sb)


# (label, mutation(args) -> None, function, path, sentence with {e} {first} ... placeholders)
CHECKS = [
    ("field dtype", lambda a: a.update(e=a["e"].double()),
     "check_float32_tensor", SHARED, "{e} must be float32"),
    ("first dtype", lambda a: a.update(first=a["first"].double()),
     "check_float32_tensor", SHARED, "first must be float32"),
    ("second dtype", lambda a: a.update(second=a["second"].half()),
     "check_float32_tensor", SHARED, "second must be float32"),
    ("decay dtype", lambda a: a.update(decay=a["decay"].double()),
     "check_float32_tensor", SHARED, "decay must be float32"),
    ("curl dtype", lambda a: a.update(curl=a["curl"].int()),
     "check_float32_tensor", SHARED, "curl must be float32"),
    ("field contiguity", lambda a: a.update(e=a["e"].transpose(1, 2).contiguous().transpose(1, 2)),
     "check_contiguous_tensor", SHARED, "{e} must be contiguous"),
    ("decay contiguity",
     lambda a: a.update(decay=a["decay"].transpose(0, 2).contiguous().transpose(0, 2)),
     "check_contiguous_tensor", SHARED, "decay must be contiguous"),
    ("curl contiguity", lambda a: a.update(curl=a["curl"].transpose(0, 1).contiguous().transpose(0,
                                                                                                 1)),
     "check_contiguous_tensor", SHARED, "curl must be contiguous"),
    ("first rank", lambda a: a.update(first=a["first"][None]),
     "check_electric_inputs", UNIT, "first must be rank 3"),
    ("second rank", lambda a: a.update(second=a["second"][..., None]),
     "check_electric_inputs", UNIT, "second must be rank 3"),
    ("decay shape", lambda a: a.update(decay=a["decay"][..., None]),
     "check_electric_inputs", UNIT, "decay must match field shape"),
    ("curl shape", lambda a: a.update(curl=a["curl"][:, :-1].contiguous()),
     "check_electric_inputs", UNIT, "curl must match field shape"),
    ("first partner order", lambda a: a.update(first=a["first"].permute(2, 1, 0).contiguous()),
     "check_rank3_shape", UNIT, "{first} has an incompatible Yee-grid shape"),
    ("second partner size", lambda a: a.update(second=torch.cat([a["second"], a["second"]], 2)),
     "check_rank3_shape", UNIT, "{second} has an incompatible Yee-grid shape"),
    ("spacing rank", lambda a: a.update(inv_a=a["inv_a"][None]),
     "check_vector_input", UNIT, "{inv_a} must be rank 1"),
    ("spacing length", lambda a: a.update(inv_b=torch.ones(a["inv_b"].shape[0] + 1)),
     "check_vector_input", UNIT, "{inv_b} length must match CPML field axis"),
    ("spacing contiguity", lambda a: a.update(inv_a=torch.ones(2 * a["inv_a"].shape[0])[::2]),
     "check_contiguous_tensor", SHARED, "{inv_a} must be contiguous"),
    ("spacing dtype", lambda a: a.update(inv_b=a["inv_b"].double()),
     "check_float32_tensor", SHARED, "{inv_b} must be float32"),
]


@pytest.mark.parametrize("comp", ["ex", "ey", "ez"])
@pytest.mark.parametrize("label, mutate, function, path, sentence", CHECKS,
                         ids=[c[0] for c in CHECKS])
@pytest.mark.parametrize("bounded", [None, (0, 4, 0, 4)], ids=["standard", "bounded"])
def test_check_messages(ops, comp, label, mutate, function, path, sentence, bounded):
    args = valid_args(comp)
    before = args["e"].clone()
    mutate(args)
    with pytest.raises(RuntimeError, match=message_pattern(function, path,
                                                           sentence.format(**names(comp)))):
        call(ops, comp, args, uniform=(1.0, 1.0), bounded=bounded)
    if args["e"].dtype == torch.float32 and args["e"].shape == before.shape:
        assert torch.equal(args["e"], before)


@pytest.mark.parametrize("comp", ["ex", "ey", "ez"])
@pytest.mark.parametrize("bounded, sentence", [
    ((-1, 2, 0, 4), " local x launch interval must satisfy 0 <= begin <= end <= field.size(0)"),
    ((3, 2, 0, 4), " local x launch interval must satisfy 0 <= begin <= end <= field.size(0)"),
    ((0, 5, 0, 4), " local x launch interval must satisfy 0 <= begin <= end <= field.size(0)"),
    ((0, 4, -1, 4), " global x offset must be nonnegative"),
    ((0, 4, 0, 0), " global x extent must be positive"),
    ((0, 4, 2, 5), " padded local x allocation must fit within the component global x extent"),
])
def test_bounded_x_checks(ops, comp, bounded, sentence):
    with pytest.raises(RuntimeError, match=message_pattern("check_bounded_x_launch", SHARED,
                                                           comp + sentence)):
        call(ops, comp, valid_args(comp), bounded=bounded)


@pytest.mark.parametrize("comp, sentence, function", [
    ("ex", "ex global x extent must be positive", "check_bounded_x_launch"),
    ("ey", "hz has an incompatible Yee-grid shape", "check_rank3_shape"),
    ("ez", "hy has an incompatible Yee-grid shape", "check_rank3_shape"),
])
def test_zero_x_extent_rejected(ops, comp, sentence, function):
    first_name, second_name, A, B, _ = LAYOUT[comp]
    shape = (0, 4, 5)
    args = {"e": torch.zeros(shape), "decay": torch.zeros(shape), "curl": torch.zeros(shape)}
    for key, ax in (("first", A), ("second", B)):
        s = list(shape)
        s[3 - AXIS[comp] - ax] = max(s[3 - AXIS[comp] - ax] - 1, 0)
        args[key] = torch.zeros(s)
    args["inv_a"] = torch.ones(shape[A])
    args["inv_b"] = torch.ones(shape[B])
    path = SHARED if function == "check_bounded_x_launch" else UNIT
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call(ops, comp, args)


def test_field_of_zero_derivative_extent_fails_at_partner(ops):
    # ex of z extent 0: hy would need z extent -1.
    args = {"e": torch.zeros(3, 4, 0), "first": torch.zeros(3, 4, 0), "second": torch.zeros(3, 3,
                                                                                            0),
            "decay": torch.zeros(3, 4, 0), "curl": torch.zeros(3, 4, 0),
            "inv_a": torch.ones(4), "inv_b": torch.ones(0)}
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_rank3_shape", UNIT, "hy has an incompatible Yee-grid shape")):
        call(ops, "ex", args)


def test_field_rank_checked_by_the_set_checker(ops):
    args = valid_args("ex")
    args["e"] = args["e"][None]
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_electric_inputs", UNIT, "ex must be rank 3")):
        call(ops, "ex", args)
