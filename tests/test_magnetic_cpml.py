"""CPML H updates with full and compact psi: references, layout rule, checks."""
import numpy as np
import pytest
import torch

from helpers import (
    LAUNCH_ERROR,
    SHARED,
    as_float64,
    assert_bits,
    fma32,
    message_pattern,
    meta,
    noncontiguous,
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
    random_data,
)

UNIT = "fdtd/cuda/kernels/magnetic.cu"

AXIS = "xyz"
NAN = float("nan")


def cpml_names(comp):
    fa, sa = COMPONENTS[comp]["axes"]
    return [f"{n}_{AXIS[a]}" for a in (fa, sa) for n in ("inv_kappa", "b", "c")]


def add_cpml(comp, case, seed=1, psi_shapes=None):
    """Adds psi of both derivative axes and the six coefficient vectors to a case."""
    rng = np.random.default_rng(seed)
    fa, sa = COMPONENTS[comp]["axes"]
    shape = tuple(case["field"].shape)
    shapes = psi_shapes or (shape, shape)
    case[f"psi_{AXIS[fa]}"] = random_data(shapes[0], rng, exact=False)
    case[f"psi_{AXIS[sa]}"] = random_data(shapes[1], rng, exact=False)
    for a in (fa, sa):
        n = shape[a]
        case[f"inv_kappa_{AXIS[a]}"] = torch.from_numpy(rng.uniform(0.2, 1.0, n).astype(np.float32))
        case[f"b_{AXIS[a]}"] = torch.from_numpy(rng.uniform(0.0, 0.9, n).astype(np.float32))
        case[f"c_{AXIS[a]}"] = torch.from_numpy(rng.uniform(-0.5, 0.0, n).astype(np.float32))
    return case


def cpml_args(comp, case):
    first, second = COMPONENTS[comp]["partners"]
    fa, sa = COMPONENTS[comp]["axes"]
    sf, ss = COMPONENTS[comp]["spacing"]
    return ([case["field"], case[first], case[second], case["decay"], case["curl"],
             case[f"psi_{AXIS[fa]}"], case[f"psi_{AXIS[sa]}"]]
            + [case[n] for n in cpml_names(comp)] + [case[sf], case[ss]])


def call_cpml(ops, comp, case, uniform_decay=None, uniform_curl=None):
    invoke(ops, f"update_magnetic_{comp}_cpml", *cpml_args(comp, case), uniform_decay,
           uniform_curl)


def call_compressed(ops, comp, case, layouts, uniform_decay=None, uniform_curl=None):
    ints = [v for layout in layouts for v in layout]
    invoke(ops, f"update_magnetic_{comp}_cpml_compressed", *cpml_args(comp, case), *ints,
           uniform_decay, uniform_curl)


def compact_map(n, low, start, high):
    """Compact index of each axis index m (or -1 for no psi), with unsigned 32-bit tests."""
    u = 0xFFFFFFFF
    low, start, high = low & u, start & u, high & u
    q = []
    for m in range(n):
        if m < low:
            q.append(m)
        elif m < start or m >= (start + high) & u:
            q.append(-1)
        else:
            q.append(low + (m - start))
    return np.array(q, dtype=np.int64)


def cpml_reference(comp, case, uniform_decay=None, uniform_curl=None, layouts=None):
    """(field, psi_first, psi_second) after one update; full psi when `layouts` is None."""
    fa, sa = COMPONENTS[comp]["axes"]
    sf, ss = COMPONENTS[comp]["spacing"]
    df, ds = differences(comp, case)
    shape = tuple(case["field"].shape)
    terms, psis = [], []
    for axis, diff, spacing, k in ((fa, df, sf, 0), (sa, ds, ss, 1)):
        g = diff * along(case[spacing], axis)
        b, c = along(case[f"b_{AXIS[axis]}"], axis), along(case[f"c_{AXIS[axis]}"], axis)
        kappa = along(case[f"inv_kappa_{AXIS[axis]}"], axis)
        psi = a32(case[f"psi_{AXIS[axis]}"]).copy()
        if layouts is None:
            new = fma32(b, psi, g * c)
            psi = new
        else:
            q = compact_map(shape[axis], *layouts[k])
            mapped = np.nonzero(q >= 0)[0]
            moved_psi = np.moveaxis(psi, axis, 0)
            moved = np.zeros(np.moveaxis(g, axis, 0).shape, np.float32)
            with np.errstate(invalid="ignore"):
                bm, cm = np.moveaxis(b, axis, 0), np.moveaxis(c, axis, 0)
                gm = np.moveaxis(g, axis, 0)
                moved[mapped] = fma32(bm[mapped], moved_psi[q[mapped]], gm[mapped] * cm[mapped])
            moved_psi[q[mapped]] = moved[mapped]
            new = np.moveaxis(moved, 0, axis)
        terms.append(fma32(g, kappa, new))
        psis.append(psi)
    term = terms[1] - terms[0] if COMPONENTS[comp]["flip"] else terms[0] - terms[1]
    d, c = coefficients(case, uniform_decay, uniform_curl, separately=layouts is not None)
    return fma32(d, a32(case["field"]), -(c * term)), psis[0], psis[1]


def state(comp, case):
    fa, sa = COMPONENTS[comp]["axes"]
    return a32(case["field"]), a32(case[f"psi_{AXIS[fa]}"]), a32(case[f"psi_{AXIS[sa]}"])


def assert_state(comp, case, expected):
    for actual, want in zip(state(comp, case), expected):
        assert_bits(actual, want)


SCALARS = {"both": (0.875, 0.3), "decay only": (0.875, None), "curl only": (None, 0.3),
           "none": (None, None)}


def poison_replaced(case, uniform_decay, uniform_curl, separately):
    """Fills the coefficient tensors that the scalars replace with NaN."""
    both = uniform_decay is not None and uniform_curl is not None
    if uniform_decay is not None and (separately or both):
        case["decay"].fill_(NAN)
    if uniform_curl is not None and (separately or both):
        case["curl"].fill_(NAN)


# ---------------------------------------------------------------------------------------
# Full psi
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("scalars", list(SCALARS))
@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_cpml_update_matches_reference(ops, comp, scalars):
    ud, uc = SCALARS[scalars]
    case = add_cpml(comp, make_case(comp, seed=21, exact=False))
    poison_replaced(case, ud, uc, separately=False)
    for _ in range(2):  # the recursion advances once per call
        expected = cpml_reference(comp, case, ud, uc)
        call_cpml(ops, comp, case, ud, uc)
        assert_state(comp, case, expected)


@pytest.mark.parametrize("scalars", ["both", "none"])
@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_cpml_rows_wider_than_a_block(ops, comp, scalars):
    """301 nodes along z: several blocks per row, full, partial and idle vector lanes."""
    ud, uc = SCALARS[scalars]
    case = add_cpml(comp, make_case(comp, shape=(3, 4, 301), seed=23, exact=False))
    poison_replaced(case, ud, uc, separately=False)
    expected = cpml_reference(comp, case, ud, uc)
    call_cpml(ops, comp, case, ud, uc)
    assert_state(comp, case, expected)


@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_cpml_accumulating_psi(ops, comp):
    """b = c = 1, inv_kappa = 0: psi sums g every call and the curl uses psi alone."""
    case = add_cpml(comp, make_case(comp, seed=2))
    for name in cpml_names(comp):
        case[name].fill_(0.0 if name.startswith("inv_kappa") else 1.0)
    fa, sa = COMPONENTS[comp]["axes"]
    case[f"psi_{AXIS[fa]}"].zero_()
    case[f"psi_{AXIS[sa]}"].zero_()
    case["decay"].fill_(1.0)
    case["curl"].fill_(1.0)
    h0 = a32(case["field"]).copy()
    df, ds = differences(comp, case)
    sf, ss = COMPONENTS[comp]["spacing"]
    gf, gs = df * along(case[sf], fa), ds * along(case[ss], sa)
    call_cpml(ops, comp, case)
    call_cpml(ops, comp, case)
    _, pf, ps = state(comp, case)
    # Dyadic data: every value is exact (compared by value, psi's zeros may carry either sign).
    assert np.array_equal(pf, 2 * gf) and np.array_equal(ps, 2 * gs)
    once = gs - gf if COMPONENTS[comp]["flip"] else gf - gs
    assert np.array_equal(a32(case["field"]), h0 - once - 2 * once)


# ---------------------------------------------------------------------------------------
# Compact psi
# ---------------------------------------------------------------------------------------

def layout(kind, n):
    """(low length, high start, high length) of one axis of extent n."""
    return {
        "slabs": (2, n - 2, 2),
        "whole": (n, n, 0),
        "empty": (0, 0, 0),
        "overlap": (3, 1, 3),          # low wins for 1, 2; positions 3, 4 never mapped
        "past end": (1, n - 1, 3),     # high slab's tail beyond the axis never mapped
        "negative start": (2, -1, 2),  # -1 as unsigned exceeds every index: high unused
        "far start": (1, n + 10, 2),
    }[kind]


LAYOUTS = [("slabs", "slabs"), ("whole", "whole"), ("empty", "slabs"), ("overlap", "past end"),
           ("negative start", "far start"), ("past end", "empty")]


def compact_case(comp, kinds, seed=31):
    case = make_case(comp, seed=seed, exact=False)
    fa, sa = COMPONENTS[comp]["axes"]
    shape = tuple(case["field"].shape)
    layouts, psi_shapes = [], []
    for axis, kind in zip((fa, sa), kinds):
        lay = layout(kind, shape[axis])
        layouts.append(lay)
        s = list(shape)
        s[axis] = lay[0] + lay[2]
        psi_shapes.append(tuple(s))
    add_cpml(comp, case, psi_shapes=psi_shapes)
    # Sentinels: NaN in every psi position no index maps to, and in b and c at every index
    # without psi; reading any of them would turn H into NaN.
    for axis, lay in zip((fa, sa), layouts):
        q = compact_map(shape[axis], *lay)
        unused = sorted(set(range(lay[0] + lay[2])) - set(q[q >= 0].tolist()))
        psi = case[f"psi_{AXIS[axis]}"]
        psi.index_fill_(axis, torch.tensor(unused, dtype=torch.long), NAN)
        for name in ("b", "c"):
            case[f"{name}_{AXIS[axis]}"][torch.from_numpy(q < 0)] = NAN
    return case, layouts


@pytest.mark.parametrize("scalars", list(SCALARS))
@pytest.mark.parametrize("kinds", LAYOUTS, ids=["-".join(k) for k in LAYOUTS])
@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_compact_update_matches_reference(ops, comp, kinds, scalars):
    ud, uc = SCALARS[scalars]
    case, layouts = compact_case(comp, kinds)
    poison_replaced(case, ud, uc, separately=True)
    for _ in range(2):
        expected = cpml_reference(comp, case, ud, uc, layouts)
        call_compressed(ops, comp, case, layouts, ud, uc)
        assert not np.isnan(a32(case["field"])).any()
        assert_state(comp, case, expected)


def test_compact_index_rule_examples(ops):
    """Axis of extent 10: which component index lands on which psi position."""
    assert compact_map(10, 3, 7, 3).tolist() == [0, 1, 2, -1, -1, -1, -1, 3, 4, 5]
    assert compact_map(10, 4, 2, 4).tolist() == [0, 1, 2, 3, 6, 7, -1, -1, -1, -1]
    assert compact_map(10, 2, -1, 3).tolist() == [0, 1] + [-1] * 8
    # The operator follows it: hz along x (extent 10) with psi_x marking each position.
    case = add_cpml("hz", make_case("hz", shape=(10, 2, 3), seed=8, exact=False),
                    psi_shapes=((6, 2, 3), (10, 2, 3)))
    case["b_x"].fill_(1.0)
    case["c_x"].fill_(0.0)
    case["psi_x"].copy_(torch.arange(6, dtype=torch.float32).reshape(6, 1, 1).expand(6, 2, 3))
    case["inv_kappa_x"].fill_(0.0)
    case["inv_kappa_y"].fill_(0.0)
    case["psi_y"].zero_()
    case["b_y"].fill_(0.0)
    case["c_y"].fill_(0.0)
    case["decay"].fill_(0.0)
    call_compressed(ops, "hz", case, [(3, 7, 3), (2, 0, 0)], 0.0, -1.0)
    # H = curl term = psi_x' = psi position (0 where no psi), constant over y and z.
    assert a32(case["field"])[:, 0, 0].tolist() == [0, 1, 2, 0, 0, 0, 0, 3, 4, 5]


@pytest.mark.parametrize("scalars", ["both", "none"])
@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_compact_covering_axis_equals_full(ops, comp, scalars):
    ud, uc = SCALARS[scalars]
    full = add_cpml(comp, make_case(comp, seed=41, exact=False))
    compact = {k: v.clone() for k, v in full.items()}
    fa, sa = COMPONENTS[comp]["axes"]
    shape = SHAPE
    layouts = [(shape[fa], 0, 0), (shape[sa], 0, 0)]
    for _ in range(2):
        call_cpml(ops, comp, full, ud, uc)
        call_compressed(ops, comp, compact, layouts, ud, uc)
    for a, b in zip(state(comp, full), state(comp, compact)):
        assert_bits(a, b)


@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_compact_slabs_equal_full_with_zero_coefficients_between(ops, comp):
    """Full psi whose b and c are zero between the slabs keeps psi 0 there and gives the
    same H as compact psi, whose b and c between the slabs are NaN and never read."""
    kinds = ("slabs", "overlap")
    compact, layouts = compact_case(comp, kinds, seed=51)
    fa, sa = COMPONENTS[comp]["axes"]
    full = {k: v.clone() for k, v in compact.items()}
    for axis, lay in zip((fa, sa), layouts):
        q = compact_map(SHAPE[axis], *lay)
        name = f"psi_{AXIS[axis]}"
        psi_full = torch.zeros(SHAPE)
        moved = psi_full.movedim(axis, 0)
        moved[torch.from_numpy(np.nonzero(q >= 0)[0])] = compact[name].movedim(axis, 0)[
            torch.from_numpy(q[q >= 0])]
        full[name] = psi_full
        for v in ("b", "c"):
            full[f"{v}_{AXIS[axis]}"][torch.from_numpy(q < 0)] = 0.0
    for _ in range(3):
        call_cpml(ops, comp, full)
        call_compressed(ops, comp, compact, layouts)
    assert_bits(a32(compact["field"]), a32(full["field"]))
    for axis, lay in zip((fa, sa), layouts):
        q = compact_map(SHAPE[axis], *lay)
        name = f"psi_{AXIS[axis]}"
        f = np.moveaxis(a32(full[name]), axis, 0)
        c = np.moveaxis(a32(compact[name]), axis, 0)
        assert_bits(c[q[q >= 0]], f[q >= 0])
        assert not f[q < 0].any()
        # Sentinels at psi positions no index maps to are still NaN.
        unused = sorted(set(range(c.shape[0])) - set(q[q >= 0].tolist()))
        assert np.isnan(c[unused]).all()


# ---------------------------------------------------------------------------------------
# Checks
# ---------------------------------------------------------------------------------------

def set_(name, fn):
    def mutate(case):
        case[name] = fn(case[name])
    return mutate


def rank2(t):
    return t[None].clone() if t.dim() == 1 else t[0].clone()


# (label, mutation of an hz case, function, path, sentence); hz psi are psi_x, psi_y.
CPML_CHECKS = [
    ("set checker first", lambda c: (set_("decay", one_fewer_plane)(c),
                                     set_("psi_x", one_fewer_plane)(c)),
     "check_magnetic_inputs", UNIT, "decay must match field shape"),
    ("partner float64", set_("ex", as_float64), "check_float32_tensor", SHARED,
     "first must be float32"),
    ("psi_first float64", set_("psi_x", as_float64), "check_float32_tensor", SHARED,
     "psi_first must be float32"),
    ("psi_second meta", set_("psi_y", meta), "check_cuda_tensor", SHARED,
     "psi_second must be a CUDA tensor"),
    ("psi_first transposed", set_("psi_x", transposed), "check_contiguous_tensor", SHARED,
     "psi_first must be contiguous"),
    ("b_first float64", set_("b_x", as_float64), "check_float32_tensor", SHARED,
     "b_first must be float32"),
    ("c_second strided", set_("c_y", noncontiguous),
     "check_contiguous_tensor", SHARED, "c_second must be contiguous"),
    ("inv_kappa_second rank 2", set_("inv_kappa_y", rank2), "check_vector_input", UNIT,
     "inv_kappa_second must be rank 1"),
    ("inv_kappa_first length", set_("inv_kappa_x", wrong_length), "check_vector_input", UNIT,
     "inv_kappa_first length must match CPML field axis"),
    ("c_first before b_second", lambda c: (set_("c_x", wrong_length)(c),
                                           set_("b_y", wrong_length)(c)),
     "check_vector_input", UNIT, "c_first length must match CPML field axis"),
    ("vectors before partner shape", lambda c: (set_("ey", one_fewer_plane)(c),
                                                set_("c_y", wrong_length)(c)),
     "check_vector_input", UNIT, "c_second length must match CPML field axis"),
    ("partner shape", set_("ey", one_fewer_plane), "check_rank3_shape", UNIT,
     "ey has an incompatible Yee-grid shape"),
    ("spacing length", set_("inv_dy", wrong_length), "check_vector_input", UNIT,
     "inv_dy length must match CPML field axis"),
]

FULL_ONLY = [
    ("psi_first shape", set_("psi_x", one_fewer_plane), "check_magnetic_cpml_inputs", UNIT,
     "psi_first must match field shape"),
    ("psi_first before psi_second", lambda c: (set_("psi_x", rank2)(c),
                                               set_("psi_y", rank2)(c)),
     "check_magnetic_cpml_inputs", UNIT, "psi_first must match field shape"),
    ("psi_second shape", set_("psi_y", lambda t: t[..., None].clone()),
     "check_magnetic_cpml_inputs", UNIT, "psi_second must match field shape"),
]

COMPACT_ONLY = [
    ("psi_first extent", set_("psi_x", one_fewer_plane), "check_compact_psi_input", UNIT,
     "psi_first shape does not match compact CPML layout"),
    ("psi_second other axis", set_("psi_y", lambda t: t[:, :, :-1].clone()),
     "check_compact_psi_input", UNIT, "psi_second shape does not match compact CPML layout"),
    ("psi_second rank 2", set_("psi_y", rank2), "check_compact_psi_input", UNIT,
     "psi_second must be rank 3"),
    ("psi_first before vectors", lambda c: (set_("psi_x", one_fewer_plane)(c),
                                            set_("b_x", wrong_length)(c)),
     "check_compact_psi_input", UNIT, "psi_first shape does not match compact CPML layout"),
]

HZ_LAYOUTS = [(2, 6, 2), (1, 3, 2)]  # hz: x extent 8 -> psi_x 4 planes; y extent 5 -> 3


def hz_case(compact):
    case = make_case("hz", seed=61, exact=False)
    shapes = ((4, 5, 6), (8, 3, 6)) if compact else None
    return add_cpml("hz", case, psi_shapes=shapes)


@pytest.mark.parametrize("label, mutate, function, path, sentence", CPML_CHECKS + FULL_ONLY,
                         ids=[c[0] for c in CPML_CHECKS + FULL_ONLY])
def test_cpml_check_messages(ops, label, mutate, function, path, sentence):
    case = hz_case(compact=False)
    mutate(case)
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call_cpml(ops, "hz", case, 1.0, 1.0)


@pytest.mark.parametrize("label, mutate, function, path, sentence",
                         CPML_CHECKS + COMPACT_ONLY,
                         ids=[c[0] for c in CPML_CHECKS + COMPACT_ONLY])
def test_compact_check_messages(ops, label, mutate, function, path, sentence):
    case = hz_case(compact=True)
    mutate(case)
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call_compressed(ops, "hz", case, HZ_LAYOUTS, 1.0, 1.0)


@pytest.mark.parametrize("comp", list(COMPONENTS))
def test_psi_names_follow_the_checker_whatever_the_axis(ops, comp):
    fa, sa = COMPONENTS[comp]["axes"]
    case = add_cpml(comp, make_case(comp))
    case[f"psi_{AXIS[sa]}"] = one_fewer_plane(case[f"psi_{AXIS[sa]}"])
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_magnetic_cpml_inputs", UNIT, "psi_second must match field shape")):
        call_cpml(ops, comp, case)
    case = add_cpml(comp, make_case(comp))
    case[f"b_{AXIS[fa]}"] = wrong_length(case[f"b_{AXIS[fa]}"])
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_vector_input", UNIT, "b_first length must match CPML field axis")):
        call_cpml(ops, comp, case)


LENGTHS = " compact lengths must be nonnegative with a sum below 2^31"

# Lengths of hz's x axis (psi_x of 4 planes) that pass the layout's sum test but not the
# range test, and one whose sum fails first with the layout's own message.
BAD_LENGTHS = [
    ((-1, 6, 5), (1, 3, 2), "check_compact_psi_lengths", "psi_first" + LENGTHS),
    ((5, 6, -1), (1, 3, 2), "check_compact_psi_lengths", "psi_first" + LENGTHS),
    ((2, 6, 2), (2 ** 32 + 1, 0, 2 - 2 ** 32), "check_compact_psi_lengths",
     "psi_second" + LENGTHS),
    ((2, 6, 2), (-(2 ** 31), 0, 2 ** 31 + 3), "check_compact_psi_lengths",
     "psi_second" + LENGTHS),
    ((-1, 6, 4), (1, 3, 2), "check_compact_psi_input",
     "psi_first shape does not match compact CPML layout"),
]


@pytest.mark.parametrize("first, second, function, sentence", BAD_LENGTHS)
def test_compact_lengths_outside_the_layout_rejected(ops, first, second, function, sentence):
    case = hz_case(compact=True)
    before = state("hz", case)
    with pytest.raises(RuntimeError, match=message_pattern(function, UNIT, sentence)):
        call_compressed(ops, "hz", case, [first, second])
    for a, b in zip(state("hz", case), before):
        assert_bits(a, b)


def test_compact_lengths_tested_after_every_existing_check(ops):
    case = hz_case(compact=True)
    case["inv_dx"] = wrong_length(case["inv_dx"])
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_vector_input", UNIT, "inv_dx length must match CPML field axis")):
        call_compressed(ops, "hz", case, [(-1, 6, 5), (1, 3, 2)])


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize("comp, shape", [("hx", (0, 3, 4)), ("hy", (3, 4, 0)),
                                         ("hz", (65536, 1, 1))])
def test_cpml_rejected_launch_raises_and_writes_nothing(ops, comp, shape, compact):
    case = add_cpml(comp, make_case(comp, shape=shape))
    before = state(comp, case)
    fa, sa = COMPONENTS[comp]["axes"]
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        if compact:
            call_compressed(ops, comp, case, [(shape[fa], 0, 0), (shape[sa], 0, 0)])
        else:
            call_cpml(ops, comp, case)
    for a, b in zip(state(comp, case), before):
        assert_bits(a, b)


@pytest.mark.parametrize("compact", [False, True])
def test_single_node_x_axis(ops, compact):
    """One node along x: hx has one plane and both partners lie inside their arrays, with no
    face rule needed; full and compact psi both follow the reference."""
    shape = (1, 3, 4)
    if compact:
        layouts = [(1, 2, 1), (1, 3, 1)]
        case = add_cpml("hx", make_case("hx", shape=shape, seed=71, exact=False),
                        psi_shapes=((1, 2, 4), (1, 3, 2)))
        expected = cpml_reference("hx", case, layouts=layouts)
        call_compressed(ops, "hx", case, layouts)
    else:
        case = add_cpml("hx", make_case("hx", shape=shape, seed=71, exact=False))
        expected = cpml_reference("hx", case)
        call_cpml(ops, "hx", case)
    assert_state("hx", case, expected)
