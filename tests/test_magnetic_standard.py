"""Standard H updates (whole component and x-slab) and the magnetic unit's input checks."""
import numpy as np
import pytest
import torch

from helpers import (
    LAUNCH_ERROR,
    SHARED,
    as_float64,
    assert_bits,
    bits,
    fma32,
    message_pattern,
    meta,
    noncontiguous,
    set_,
    transposed,
    wrong_length,
)
from magnetic_reference import (
    COMPONENTS,
    SHAPE,
    a32,
    along,
    coefficients,
    differences,
    invoke,
    make_case,
    one_fewer_plane,
)

UNIT = "fdtd/cuda/kernels/magnetic.cu"

















def standard_reference(comp, case, uniform_decay=None, uniform_curl=None, planes=None):
    fa, sa = COMPONENTS[comp]["axes"]
    sf, ss = COMPONENTS[comp]["spacing"]
    df, ds = differences(comp, case)
    inv_f, inv_s = along(case[sf], fa), along(case[ss], sa)
    if COMPONENTS[comp]["flip"]:
        term = fma32(ds, inv_s, -(df * inv_f))
    else:
        term = fma32(df, inv_f, -(ds * inv_s))
    d, c = coefficients(case, uniform_decay, uniform_curl, separately=False)
    h = a32(case["field"])
    new = fma32(d, h, -(c * term))
    if planes is not None:
        out = h.copy()
        out[planes[0]:planes[1]] = new[planes[0]:planes[1]]
        new = out
    return new




def call_standard(ops, comp, case, uniform_decay=None, uniform_curl=None):
    first, second = COMPONENTS[comp]["partners"]
    sf, ss = COMPONENTS[comp]["spacing"]
    invoke(ops, f"update_magnetic_{comp}_standard",
        case["field"], case[first], case[second], case["decay"], case["curl"], case[sf],
        case[ss], uniform_decay, uniform_curl)


def call_bounded(ops, comp, case, begin, end, offset, extent, uniform_decay=None,
                 uniform_curl=None):
    first, second = COMPONENTS[comp]["partners"]
    sf, ss = COMPONENTS[comp]["spacing"]
    invoke(ops, f"update_magnetic_{comp}_standard_bounded",
        case["field"], case[first], case[second], case["decay"], case["curl"], case[sf],
        case[ss], begin, end, offset, extent, uniform_decay, uniform_curl)


# ---------------------------------------------------------------------------------------
# Update arithmetic
# ---------------------------------------------------------------------------------------

SCALARS = {"both": (0.75, -0.5), "decay only": (0.75, None), "curl only": (None, -0.5),
           "none": (None, None)}


@pytest.mark.parametrize("mode", ["whole", "slab"])
@pytest.mark.parametrize("scalars", list(SCALARS))
@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_standard_update_matches_reference(ops, comp, scalars, mode):
    case = make_case(comp)
    ud, uc = SCALARS[scalars]
    if ud is not None and uc is not None:
        # With both scalars the tensors are never read: poison them.
        case["decay"].fill_(float("nan"))
        case["curl"].fill_(float("nan"))
    planes = (2, 5) if mode == "slab" else None
    expected = standard_reference(comp, case, ud, uc, planes)
    if mode == "slab":
        call_bounded(ops, comp, case, 2, 5, 3, 20, ud, uc)
    else:
        call_standard(ops, comp, case, ud, uc)
    assert_bits(a32(case["field"]), expected)


# 301 nodes along z: three blocks per row, the last one partial, so the host build's vector
# lanes run full, partial and idle vectors, and blockIdx.x reaches 2.
WIDE_SHAPE = (3, 4, 301)


@pytest.mark.parametrize("scalars", ["both", "none"])
@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_rows_wider_than_a_block(ops, comp, scalars):
    case = make_case(comp, shape=WIDE_SHAPE, seed=17, exact=False)
    ud, uc = SCALARS[scalars]
    expected = standard_reference(comp, case, ud, uc)
    call_standard(ops, comp, case, ud, uc)
    assert_bits(a32(case["field"]), expected)


@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_standard_update_fuses_exactly_where_stated(ops, comp):
    # Inexact data: the fused curl term and fused final update differ in the last bit from
    # the all-rounded form at many elements, and the operator must give the fused one.
    case = make_case(comp, seed=3, exact=False)
    expected = standard_reference(comp, case)
    fa, sa = COMPONENTS[comp]["axes"]
    sf, ss = COMPONENTS[comp]["spacing"]
    df, ds = differences(comp, case)
    pf, ps = df * along(case[sf], fa), ds * along(case[ss], sa)
    rounded_term = ps - pf if COMPONENTS[comp]["flip"] else pf - ps
    rounded = a32(case["decay"]) * a32(case["field"]) - a32(case["curl"]) * rounded_term
    assert not np.array_equal(bits(rounded), bits(expected))
    call_standard(ops, comp, case)
    assert_bits(a32(case["field"]), expected)


def test_scalars_round_to_nearest_float(ops):
    case = make_case("hz", seed=5, exact=False)
    expected = standard_reference("hz", case, 0.1, 0.3)
    call_standard(ops, "hz", case, 0.1, 0.3)
    assert_bits(a32(case["field"]), expected)


@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_slab_split_equals_whole_update(ops, comp):
    """Two x-slabs (the second with one ghost plane in front) reproduce the whole update."""
    whole = make_case(comp, shape=(9, 4, 5), seed=7, exact=False)
    s0 = whole["field"].shape[0]
    cut = 4

    def slab(lo, hi):
        local = {}
        for name, t in whole.items():
            if t.dim() == 3:
                extra = 1 if t.shape[0] == s0 + 1 else 0
                local[name] = t[lo:hi + extra].clone()
            elif name == "inv_dx":
                local[name] = t[lo:hi].clone()
            else:
                local[name] = t.clone()
        return local

    low, high = slab(0, cut), slab(cut - 1, s0)
    call_bounded(ops, comp, low, 0, cut, 0, s0)
    call_bounded(ops, comp, high, 1, s0 - cut + 1, cut - 1, s0)
    call_standard(ops, comp, whole)
    joined = torch.cat([low["field"], high["field"][1:]])
    assert_bits(a32(joined), a32(whole["field"]))


def test_slab_updates_exactly_the_launched_planes(ops):
    case = make_case("hy", seed=11)
    before = a32(case["field"]).copy()
    call_bounded(ops, "hy", case, 2, 5, 0, 8)
    after = a32(case["field"])
    changed = sorted({int(i) for i in np.nonzero(after != before)[0]})
    assert changed == [2, 3, 4]


def test_slab_position_does_not_change_values(ops):
    a, b = make_case("hx", seed=2), make_case("hx", seed=2)
    call_bounded(ops, "hx", a, 1, 7, 0, 8)
    call_bounded(ops, "hx", b, 1, 7, 30, 100)
    assert_bits(a32(a["field"]), a32(b["field"]))


@pytest.mark.parametrize("begin", [0, 3, 8])
def test_empty_slab_range_launches_nothing(ops, begin):
    # s2 = 0 would make any launch fail: an empty range must return before launching.
    case = make_case("hx", shape=(8, 3, 0))
    call_bounded(ops, "hx", case, begin, begin, 0, 8)
    bad = make_case("hx")
    bad["curl"] = bad["curl"][..., :-1].clone()
    with pytest.raises(RuntimeError, match="curl must match field shape"):
        call_bounded(ops, "hx", bad, begin, begin, 0, 8)


def test_single_node_axis(ops):
    """H has no face rule, so a single-node axis reads nothing outside the E arrays: a
    component along that axis updates normally, the others are empty and are rejected."""
    nx, ny, nz = 1, 4, 5
    hx = make_case("hx", shape=(nx, ny - 1, nz - 1), seed=4)
    expected = standard_reference("hx", hx)
    call_standard(ops, "hx", hx)
    assert_bits(a32(hx["field"]), expected)
    for comp in ("hy", "hz"):
        empty = make_case(comp, shape=(nx - 1, ny - (comp == "hz"), nz - (comp == "hy")))
        with pytest.raises(RuntimeError, match=message_pattern(
                "check_bounded_x_launch", SHARED, f"{comp} global x extent must be positive")):
            call_standard(ops, comp, empty)
    # One node along z: hz updates, hx has no z cells and its launch is rejected.
    hz = make_case("hz", shape=(3, 3, 1), seed=6)
    expected = standard_reference("hz", hz)
    call_standard(ops, "hz", hz)
    assert_bits(a32(hz["field"]), expected)
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        call_standard(ops, "hx", make_case("hx", shape=(4, 3, 0)))


@pytest.mark.parametrize("comp, shape", [("hx", (4, 3, 0)), ("hy", (4, 0, 3)),
                                         ("hz", (65536, 1, 1))])
def test_rejected_launch_raises_and_writes_nothing(ops, comp, shape):
    case = make_case(comp, shape=shape)
    before = case["field"].clone()
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        call_bounded(ops, comp, case, 0, shape[0], 0, shape[0])
    assert torch.equal(case["field"], before)


# ---------------------------------------------------------------------------------------
# Argument checks
# ---------------------------------------------------------------------------------------

def swap_last(t):
    return t.transpose(1, 2).contiguous()


def reversed_dims(t):
    return t.permute(2, 1, 0).contiguous()




# (case label, mutation, function, path, sentence) for hz, whose partners are ex, ey.
CHECKS_HZ = [
    ("field float64", set_("field", as_float64), "check_float32_tensor", SHARED,
     "hz must be float32"),
    ("field meta", set_("field", meta), "check_cuda_tensor", SHARED, "hz must be a CUDA tensor"),
    ("first float64", set_("ex", as_float64), "check_float32_tensor", SHARED,
     "first must be float32"),
    ("second meta", set_("ey", meta), "check_cuda_tensor", SHARED,
     "second must be a CUDA tensor"),
    ("decay float64", set_("decay", as_float64), "check_float32_tensor", SHARED,
     "decay must be float32"),
    ("curl meta", set_("curl", meta), "check_cuda_tensor", SHARED, "curl must be a CUDA tensor"),
    ("field transposed", set_("field", transposed), "check_contiguous_tensor", SHARED,
     "hz must be contiguous"),
    ("second transposed", set_("ey", transposed), "check_contiguous_tensor", SHARED,
     "second must be contiguous"),
    ("curl transposed", set_("curl", transposed), "check_contiguous_tensor", SHARED,
     "curl must be contiguous"),
    ("dtype before contiguity", lambda c: (set_("field", transposed)(c),
                                           set_("curl", as_float64)(c)),
     "check_float32_tensor", SHARED, "curl must be float32"),
    ("field rank 2", set_("field", lambda t: t[0].clone()), "check_magnetic_inputs", UNIT,
     "hz must be rank 3"),
    ("first rank 4", set_("ex", lambda t: t[None].clone()), "check_magnetic_inputs", UNIT,
     "first must be rank 3"),
    ("second rank 2", set_("ey", lambda t: t[0].clone()), "check_magnetic_inputs", UNIT,
     "second must be rank 3"),
    ("decay extra dim", set_("decay", lambda t: t[..., None].clone()), "check_magnetic_inputs",
     UNIT, "decay must match field shape"),
    ("decay before curl", lambda c: (set_("decay", one_fewer_plane)(c),
                                     set_("curl", one_fewer_plane)(c)),
     "check_magnetic_inputs", UNIT, "decay must match field shape"),
    ("curl shape", set_("curl", swap_last), "check_magnetic_inputs", UNIT,
     "curl must match field shape"),
    ("first dims reversed", set_("ex", reversed_dims), "check_rank3_shape", UNIT,
     "ex has an incompatible Yee-grid shape"),
    ("second without its extra plane", set_("ey", one_fewer_plane), "check_rank3_shape", UNIT,
     "ey has an incompatible Yee-grid shape"),
    ("spacing float64", set_("inv_dx", as_float64), "check_float32_tensor", SHARED,
     "inv_dx must be float32"),
    ("spacing strided", set_("inv_dy", noncontiguous), "check_contiguous_tensor", SHARED,
     "inv_dy must be contiguous"),
    ("spacing rank 2", set_("inv_dx", lambda t: t[None].clone()), "check_vector_input", UNIT,
     "inv_dx must be rank 1"),
    ("spacing length", set_("inv_dy", wrong_length), "check_vector_input", UNIT,
     "inv_dy length must match CPML field axis"),
    ("spacing meta", set_("inv_dy", meta), "check_cuda_tensor", SHARED,
     "inv_dy must be a CUDA tensor"),
]


@pytest.mark.parametrize("variant", ["whole", "bounded"])
@pytest.mark.parametrize("label, mutate, function, path, sentence", CHECKS_HZ,
                         ids=[c[0] for c in CHECKS_HZ])
def test_standard_check_messages(ops, variant, label, mutate, function, path, sentence):
    case = make_case("hz")
    mutate(case)
    before = case["field"].clone() if case["field"].device.type == "cpu" else None
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        if variant == "whole":
            call_standard(ops, "hz", case, 0.5, 0.25)
        else:
            call_bounded(ops, "hz", case, 0, SHAPE[0], 0, SHAPE[0], 0.5, 0.25)
    if before is not None and before.shape == case["field"].shape:
        assert torch.equal(case["field"], before)


@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_partner_and_spacing_names_per_component(ops, comp):
    """Partners keep their own names in the Yee-shape test, spacing vectors in theirs."""
    first, second = COMPONENTS[comp]["partners"]
    sf, ss = COMPONENTS[comp]["spacing"]
    cases = [
        (first, reversed_dims, "check_rank3_shape", f"{first} has an incompatible Yee-grid shape"),
        (second, one_fewer_plane, "check_rank3_shape",
         f"{second} has an incompatible Yee-grid shape"),
        (sf, wrong_length, "check_vector_input", f"{sf} length must match CPML field axis"),
        (ss, wrong_length, "check_vector_input", f"{ss} length must match CPML field axis"),
    ]
    for name, fn, function, sentence in cases:
        case = make_case(comp)
        case[name] = fn(case[name])
        with pytest.raises(RuntimeError, match=message_pattern(function, UNIT, sentence)):
            call_standard(ops, comp, case)


def test_partner_checked_for_rank_before_shape(ops):
    case = make_case("hx")
    case["ez"] = case["ez"][None].clone()
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_magnetic_inputs", UNIT, "second must be rank 3")):
        call_standard(ops, "hx", case)


def test_slab_partner_needs_one_more_plane(ops):
    case = make_case("hy")
    case["ez"] = case["ez"][:-1].clone()
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_rank3_shape", UNIT, "ez has an incompatible Yee-grid shape")):
        call_bounded(ops, "hy", case, 0, 4, 0, 8)


INTERVAL = " local x launch interval must satisfy 0 <= begin <= end <= field.size(0)"
OFFSET = " global x offset must be nonnegative"
EXTENT = " global x extent must be positive"
PADDED = " padded local x allocation must fit within the component global x extent"

# (begin, end, offset, extent, text or None when the call passes); field x extent 8.
SLAB_ARGS = [
    (-1, 4, 0, 8, INTERVAL),
    (5, 4, 0, 8, INTERVAL),
    (0, 9, 0, 8, INTERVAL),
    (-1, 4, -1, 0, INTERVAL),
    (0, 8, -1, 8, OFFSET),
    (0, 8, -1, 0, OFFSET),
    (0, 8, 0, 0, EXTENT),
    (0, 8, 0, -3, EXTENT),
    (0, 8, 9, 8, PADDED),
    (0, 8, 3, 10, PADDED),
    (0, 8, 2, 7, PADDED),
    (0, 8, 2, 10, None),
    (8, 8, 0, 8, None),
    (0, 8, 0, 8, None),
]


@pytest.mark.parametrize("comp", list(COMPONENTS))
@pytest.mark.parametrize("begin, end, offset, extent, text", SLAB_ARGS)
def test_x_slab_argument_checks(ops, comp, begin, end, offset, extent, text):
    case = make_case(comp)
    expected = standard_reference(comp, case, planes=(begin, end)) if text is None else None
    before = case["field"].clone()
    if text is None:
        call_bounded(ops, comp, case, begin, end, offset, extent)
        assert_bits(a32(case["field"]), expected)
    else:
        with pytest.raises(RuntimeError, match=message_pattern(
                "check_bounded_x_launch", SHARED, comp + text)):
            call_bounded(ops, comp, case, begin, end, offset, extent)
        assert torch.equal(case["field"], before)


def test_x_slab_of_zero_extent(ops):
    case = make_case("hz", shape=(0, 4, 5))
    call_bounded(ops, "hz", case, 0, 0, 0, 3)
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_bounded_x_launch", SHARED, "hz" + EXTENT)):
        call_bounded(ops, "hz", case, 0, 0, 0, 0)
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_bounded_x_launch", SHARED, "hz" + EXTENT)):
        call_standard(ops, "hz", case)
