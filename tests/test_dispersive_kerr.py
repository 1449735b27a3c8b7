"""Kerr curl coefficients and the nonlinear decay/curl coefficients of one E component."""
import numpy as np
import pytest
import torch

from helpers import (
    F32,
    LAUNCH_ERROR,
    SHARED,
    as_float64,
    assert_bits,
    bits,
    cpu_kernel,
    fma32,
    message_pattern,
    meta,
    untouched_tensor,
    yee_shapes,
)

UNIT = "fdtd/cuda/kernels/dispersive.cu"

NAMES = ("ex", "ey", "ez")
FLOOR_FACTOR = F32(1e-12)


# --- NumPy reference ----------------------------------------------------------------------

def clamp(v, n):
    return np.where(v <= 0, 0, np.minimum(v, n - 1))


def partner_average(partner, own_axis, d_axis, node):
    """0.25 * (((s1 + s2) + s3) + s4) of the partner's four samples, each index clamped."""
    rest_axis = 3 - own_axis - d_axis
    n = partner.shape
    own_lo = clamp(node[own_axis], n[own_axis])
    own_hi = clamp(node[own_axis] + 1, n[own_axis])
    d_lo = clamp(node[d_axis] - 1, n[d_axis])
    d_hi = clamp(node[d_axis], n[d_axis])
    rest = clamp(node[rest_axis], n[rest_axis])

    def sample(o, d):
        idx = [None] * 3
        idx[own_axis], idx[d_axis], idx[rest_axis] = o, d, rest
        return partner[tuple(idx)]

    total = ((sample(own_lo, d_hi) + sample(own_lo, d_lo)) + sample(own_hi, d_lo)) + sample(own_hi,
                                                                                            d_hi)
    return F32(0.25) * total


def field_square(c, fields, swap_nesting=False):
    own = fields[c]
    node = np.indices(own.shape)
    a_axis, b_axis = [d for d in range(3) if d != c]
    e = own
    a = partner_average(fields[a_axis], c, a_axis, node)
    b = partner_average(fields[b_axis], c, b_axis, node)
    if (c == 2) != swap_nesting:
        return fma32(e, e, fma32(a, a, b * b))
    return fma32(b, b, fma32(e, e, a * a))


def floored(eps, eps0):
    floor = F32(eps0) * FLOOR_FACTOR
    return np.where(eps < floor, floor, eps).astype(F32)


def kerr_ref(c, fields, lin, decay, chi3, dt, eps0, **kw):
    s = field_square(c, fields, **kw)
    eps = floored(fma32(F32(eps0) * chi3, s, lin), eps0)
    return decay * (F32(dt) / eps)


def nonlinear_ref(c, fields, lin, ext, sigma0, chi2, chi3, tpa, dt, eps0):
    s = field_square(c, fields)
    e = fields[c]
    eps = floored(fma32(F32(eps0), fma32(e, chi2, chi3 * s), lin), eps0)
    sigma = fma32(s, tpa, sigma0)
    sigma = np.where(sigma < 0, F32(0), sigma).astype(F32)
    with np.errstate(invalid="ignore", divide="ignore"):
        a = (F32(dt) * (sigma * F32(0.5))) / eps
        r = F32(1) / (a + F32(1))
        return (ext * (F32(1) - a)) * r, (ext * (F32(dt) / eps)) * r


# --- fixtures and runners -----------------------------------------------------------------

def t(a):
    return torch.from_numpy(np.array(a, dtype=np.float32, copy=True))


def yee_fields(rng, n):
    shapes = yee_shapes(*n)
    return [rng.standard_normal(shapes[name]).astype(F32) for name in NAMES]


def materials(rng, shape):
    return dict(
        lin=(1.0 + rng.random(shape)).astype(F32),
        decay=(0.5 + 0.5 * rng.random(shape)).astype(F32),
        ext=(0.5 + 0.5 * rng.random(shape)).astype(F32),
        sigma0=(rng.random(shape) - 0.2).astype(F32),
        chi2=(0.3 * rng.standard_normal(shape)).astype(F32),
        chi3=(0.2 * rng.standard_normal(shape)).astype(F32),
        tpa=(0.5 * rng.random(shape)).astype(F32),
    )


def run_kerr(ops, c, fields, m, dt, eps0):
    out = torch.full(fields[c].shape, -7.0)
    getattr(ops, f"update_kerr_{NAMES[c]}_curl")(out, *map(t, fields), t(m["lin"]), t(m["decay"]),
                                                 t(m["chi3"]), dt, eps0)
    return out.numpy()


def run_nonlinear(ops, c, fields, m, dt, eps0, component=None):
    dec = torch.full(fields[c].shape, -7.0)
    curl = torch.full(fields[c].shape, -7.0)
    ops.update_nonlinear_coefficients(dec, curl, *map(t, fields), t(m["lin"]), t(m["ext"]),
                                      t(m["sigma0"]), t(m["chi2"]), t(m["chi3"]), t(m["tpa"]),
                                      c if component is None else component, dt, eps0)
    return dec.numpy(), curl.numpy()


@pytest.fixture
def rng():
    return np.random.default_rng(151226)


# Node counts: one block and less, several blocks on every axis, a single cell across, and
# whole block rows along z up to both ends of the lines (the rows the host build runs as
# vector lanes, whose first and last nodes take the clamped samples).
GRIDS = [(3, 4, 5), (6, 11, 70), (2, 2, 2), (5, 2, 33), (3, 5, 64), (4, 3, 33)]
SCALARS = [(0.4, 1.0), (0.9, 0.75)]


# --- values -------------------------------------------------------------------------------

@pytest.mark.parametrize("n", GRIDS)
@pytest.mark.parametrize("c", range(3), ids=NAMES)
@pytest.mark.parametrize("dt, eps0", SCALARS)
def test_kerr_matches_reference_on_yee_grid(ops, rng, n, c, dt, eps0):
    fields = yee_fields(rng, n)
    m = materials(rng, fields[c].shape)
    assert_bits(run_kerr(ops, c, fields, m, dt, eps0),
                kerr_ref(c, fields, m["lin"], m["decay"], m["chi3"], dt, eps0))


@pytest.mark.parametrize("n", GRIDS)
@pytest.mark.parametrize("c", range(3), ids=NAMES)
@pytest.mark.parametrize("dt, eps0", SCALARS)
def test_nonlinear_matches_reference_on_yee_grid(ops, rng, n, c, dt, eps0):
    fields = yee_fields(rng, n)
    m = materials(rng, fields[c].shape)
    decay, curl = run_nonlinear(ops, c, fields, m, dt, eps0)
    want_decay, want_curl = nonlinear_ref(c, fields, m["lin"], m["ext"], m["sigma0"], m["chi2"],
                                          m["chi3"], m["tpa"], dt, eps0)
    assert_bits(decay, want_decay)
    assert_bits(curl, want_curl)


@pytest.mark.parametrize("c", range(3), ids=NAMES)
@pytest.mark.parametrize("partners", [
    [(2, 7, 3), (1, 1, 1)],
    [(9, 1, 40), (4, 3, 2)],
    [(1, 12, 1), (7, 8, 9)],
])
def test_partners_of_any_shape_are_clamped_into_their_extents(ops, rng, c, partners):
    own_shape = (4, 5, 36)
    shapes = list(partners)
    shapes.insert(c, own_shape)
    fields = [rng.standard_normal(s).astype(F32) for s in shapes]
    m = materials(rng, own_shape)
    assert_bits(run_kerr(ops, c, fields, m, 0.3, 0.8),
                kerr_ref(c, fields, m["lin"], m["decay"], m["chi3"], 0.3, 0.8))
    decay, curl = run_nonlinear(ops, c, fields, m, 0.3, 0.8)
    want_decay, want_curl = nonlinear_ref(c, fields, m["lin"], m["ext"], m["sigma0"], m["chi2"],
                                          m["chi3"], m["tpa"], 0.3, 0.8)
    assert_bits(decay, want_decay)
    assert_bits(curl, want_curl)


def test_ez_square_nests_its_fused_steps_differently(ops, rng):
    # The reference with the nesting of ex and ey differs on this data, so the kernel's
    # agreement with the ez nesting is not an accident of the values.
    fields = yee_fields(rng, (6, 7, 8))
    m = materials(rng, fields[2].shape)
    m["chi3"] = np.full(fields[2].shape, 1.0e3, F32)
    out = run_kerr(ops, 2, fields, m, 0.5, 1.0)
    assert_bits(out, kerr_ref(2, fields, m["lin"], m["decay"], m["chi3"], 0.5, 1.0))
    other = kerr_ref(2, fields, m["lin"], m["decay"], m["chi3"], 0.5, 1.0, swap_nesting=True)
    assert np.any(bits(out) != bits(other))


def test_ex_face_sample_repeats_its_neighbour(ops):
    # ex at j = 0 sums ((ey(i,0,k) + ey(i,0,k)) + ey(i+1,0,k)) + ey(i+1,0,k) with divisor 0.25.
    shapes = yee_shapes(3, 3, 2)
    ex = np.zeros(shapes["ex"], F32)
    ey = np.zeros(shapes["ey"], F32)
    ez = np.zeros(shapes["ez"], F32)
    ey[0, 0, 0], ey[1, 0, 0], ey[0, 1, 0] = 1.0, 3.0, 100.0
    # chi3 = 1, eps0 = 1, lin = 1, decay = dt = 1: curl = 1 / (1 + S), S = A^2.
    ones = np.ones(shapes["ex"], F32)
    out = run_kerr(ops, 0, [ex, ey, ez], dict(lin=ones, decay=ones, chi3=ones), 1.0, 1.0)
    a = F32(0.25) * F32(1 + 1 + 3 + 3)
    assert out[0, 0, 0] == F32(1) / (F32(1) + a * a)


@pytest.mark.parametrize("c", range(3), ids=NAMES)
def test_kerr_with_zero_chi3_gives_static_coefficient(ops, rng, c):
    fields = yee_fields(rng, (5, 6, 7))
    m = materials(rng, fields[c].shape)
    m["chi3"] = np.zeros(fields[c].shape, F32)
    assert_bits(run_kerr(ops, c, fields, m, 0.35, 0.9), m["decay"] * (F32(0.35) / m["lin"]))


@pytest.mark.parametrize("c", range(3), ids=NAMES)
def test_zero_fields_give_linear_coefficients(ops, rng, c):
    shapes = yee_shapes(4, 5, 6)
    fields = [np.zeros(shapes[name], F32) for name in NAMES]
    m = materials(rng, fields[c].shape)
    assert_bits(run_kerr(ops, c, fields, m, 0.35, 0.9), m["decay"] * (F32(0.35) / m["lin"]))
    m.update(ext=np.ones_like(m["ext"]), sigma0=np.zeros_like(m["sigma0"]))
    decay, curl = run_nonlinear(ops, c, fields, m, 0.35, 0.9)
    assert_bits(decay, np.ones_like(decay))
    assert_bits(curl, F32(0.35) / m["lin"])


@pytest.mark.parametrize("case", ["zero", "negative-chi3", "nan"])
def test_effective_permittivity_floor(ops, rng, case):
    eps0 = 8.8541878128e-12
    shapes = yee_shapes(4, 4, 4)
    fields = [np.full(shapes[name], 2.0, F32) for name in NAMES]
    shape = fields[0].shape
    m = materials(rng, shape)
    m.update(chi2=np.zeros(shape, F32), sigma0=np.zeros(shape, F32), tpa=np.zeros(shape, F32),
             ext=np.ones(shape, F32))
    floor = F32(eps0) * FLOOR_FACTOR
    if case == "zero":
        m.update(lin=np.zeros(shape, F32), chi3=np.zeros(shape, F32))
        want = m["decay"] * (F32(0.5) / floor)
        want_nl = F32(0.5) / floor
    elif case == "negative-chi3":
        m.update(lin=np.full(shape, 3.0 * eps0, F32), chi3=np.full(shape, -1.0, F32))
        want = m["decay"] * (F32(0.5) / floor)
        want_nl = F32(0.5) / floor
    else:
        m.update(lin=np.full(shape, np.nan, F32), chi3=np.zeros(shape, F32))
        want = np.full(shape, np.nan, F32)
        want_nl = want
    out = run_kerr(ops, 0, fields, m, 0.5, eps0)
    np.testing.assert_array_equal(out, want)
    decay, curl = run_nonlinear(ops, 0, fields, m, 0.5, eps0)
    np.testing.assert_array_equal(curl, np.broadcast_to(want_nl, shape))


def test_negative_static_conductivity_is_clamped_to_zero(ops, rng):
    shapes = yee_shapes(4, 5, 6)
    fields = [np.zeros(shapes[name], F32) for name in NAMES]
    m = materials(rng, fields[1].shape)
    m["sigma0"] = -np.abs(m["sigma0"]) - F32(0.5)
    decay, curl = run_nonlinear(ops, 1, fields, m, 0.35, 0.9)
    assert_bits(decay, m["ext"])
    assert_bits(curl, m["ext"] * (F32(0.35) / m["lin"]))


@pytest.mark.parametrize("component, c", [(2 ** 32, 0), (2 ** 33 + 1, 1), (-(2 ** 32) + 2, 2)])
def test_only_low_32_bits_of_component_are_used(ops, rng, component, c):
    fields = yee_fields(rng, (4, 5, 6))
    m = materials(rng, fields[c].shape)
    got = run_nonlinear(ops, c, fields, m, 0.2, 0.7, component=component)
    want = run_nonlinear(ops, c, fields, m, 0.2, 0.7)
    assert_bits(got[0], want[0])
    assert_bits(got[1], want[1])


# --- checks -------------------------------------------------------------------------------

KERR_NAMES = ["dynamic_curl", "ex", "ey", "ez", "linear_permittivity", "decay", "chi3"]
NONLINEAR_NAMES = ["dynamic_decay", "dynamic_curl", "ex", "ey", "ez", "linear_permittivity",
                   "external_decay", "sigma_static", "chi2", "chi3", "tpa_sigma"]
GRID = yee_shapes(3, 4, 5)


def kerr_args(c):
    own = GRID[NAMES[c]]
    fields = [torch.zeros(GRID[name]) for name in NAMES]
    return [torch.zeros(own), *fields, torch.ones(own), torch.ones(own), torch.zeros(own), 0.1, 1.0]


def nonlinear_args(c):
    own = GRID[NAMES[c]]
    fields = [torch.zeros(GRID[name]) for name in NAMES]
    return [torch.zeros(own), torch.zeros(own), *fields,
            *[torch.ones(own) for _ in range(6)], c, 0.1, 1.0]


FIELD_BREAKS = [
    ("meta", meta, "check_cuda_tensor", SHARED, " must be a CUDA tensor"),
    ("float64", as_float64, "check_float32_tensor", SHARED, " must be float32"),
    ("strided", lambda x: torch.zeros(x.shape[0], x.shape[1], 2 * x.shape[2])[:, :, ::2],
     "check_contiguous_tensor", SHARED, " must be contiguous"),
]
RANK_BREAK = ("rank2", lambda x: x[0], "check_field3d", UNIT, " must be a 3D tensor")
SHAPE_BREAK = ("shape", lambda x: x[:, :, :1].contiguous(), "check_matching_field", UNIT,
               " must match field shape")


def check_cases(names, field3d):
    for c in range(3):
        for name in names:
            breaks = FIELD_BREAKS + [RANK_BREAK if name in field3d else SHAPE_BREAK]
            for label, breaker, function, path, text in breaks:
                yield pytest.param(c, name, breaker, function, path, name + text,
                                   id=f"{NAMES[c]}-{name}-{label}")


@pytest.mark.parametrize("c, name, breaker, function, path, sentence",
                         list(check_cases(KERR_NAMES, {"dynamic_curl", "ex", "ey", "ez"})))
def test_kerr_checks(ops, c, name, breaker, function, path, sentence):
    args = kerr_args(c)
    i = KERR_NAMES.index(name)
    args[i] = breaker(args[i])
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        cpu_kernel(getattr(ops, f"update_kerr_{NAMES[c]}_curl"), *args)
    if i != 0:
        assert torch.all(args[0] == 0)


@pytest.mark.parametrize("c, name, breaker, function, path, sentence",
                         list(check_cases(NONLINEAR_NAMES, {"dynamic_curl", "ex", "ey", "ez"})))
def test_nonlinear_checks(ops, c, name, breaker, function, path, sentence):
    args = nonlinear_args(c)
    i = NONLINEAR_NAMES.index(name)
    args[i] = breaker(args[i])
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        cpu_kernel(ops.update_nonlinear_coefficients, *args)


def test_checks_run_in_documented_order(ops):
    # dynamic_decay is listed first in the schema but checked after the four fields.
    args = nonlinear_args(0)
    args[0] = torch.zeros(2, 2, 2)
    args[3] = args[3][0]
    with pytest.raises(RuntimeError, match=message_pattern("check_field3d", UNIT,
                                                           "ey must be a 3D tensor")):
        ops.update_nonlinear_coefficients(*args)
    args = nonlinear_args(0)
    args[0] = torch.zeros(2, 2, 2)
    args[11] = 3
    with pytest.raises(RuntimeError, match=message_pattern("check_matching_field", UNIT,
                                                           "dynamic_decay must match field shape")):
        ops.update_nonlinear_coefficients(*args)


@pytest.mark.parametrize("component", [3, -1, 2 ** 31, 2 ** 32 - 1, 7])
def test_nonlinear_component_range(ops, component):
    args = nonlinear_args(0)
    args[11] = component
    with pytest.raises(RuntimeError, match=message_pattern("launch_nonlinear_coefficients", UNIT,
                                                           "component must be in [0, 3)")):
        ops.update_nonlinear_coefficients(*args)


@pytest.mark.parametrize("c", range(3), ids=NAMES)
def test_own_component_must_match_dynamic_curl(ops, c):
    other = NAMES[(c + 1) % 3]
    for launcher, args, offset in (("launch_kerr_curl", kerr_args(c), 1),
                                   ("launch_nonlinear_coefficients", nonlinear_args(c), 2)):
        # The own component takes another component's shape; the partners may be any shape.
        args[offset + c] = torch.zeros(GRID[other])
        sentence = f"{NAMES[c]} must match dynamic_curl shape"
        with pytest.raises(RuntimeError, match=message_pattern(launcher, UNIT, sentence)):
            if launcher == "launch_kerr_curl":
                getattr(ops, f"update_kerr_{NAMES[c]}_curl")(*args)
            else:
                ops.update_nonlinear_coefficients(*args)


@pytest.mark.parametrize("c", range(3), ids=NAMES)
def test_partner_with_zero_extent_is_rejected(ops, c):
    # A partner without elements has nothing to clamp a sample to.
    partner = (c + 1) % 3
    shape = list(GRID[NAMES[partner]])
    shape[c] = 0
    sentence = f"{NAMES[partner]} must have a nonzero extent on every axis"
    args = kerr_args(c)
    args[1 + partner] = torch.zeros(shape)
    with pytest.raises(RuntimeError, match=message_pattern("launch_kerr_curl", UNIT, sentence)):
        getattr(ops, f"update_kerr_{NAMES[c]}_curl")(*args)
    args = nonlinear_args(c)
    args[2 + partner] = torch.zeros(shape)
    with pytest.raises(RuntimeError, match=message_pattern("launch_nonlinear_coefficients", UNIT,
                                                           sentence)):
        ops.update_nonlinear_coefficients(*args)


def test_single_node_grid_rejects_ey_coefficients_reading_empty_ex(ops):
    # One node along x: ex has no cells, ey and ez still have nodes.
    shapes = yee_shapes(1, 3, 3)
    fields = [torch.zeros(shapes[name]) for name in NAMES]
    own = shapes["ey"]
    with pytest.raises(RuntimeError, match=message_pattern(
            "launch_kerr_curl", UNIT, "ex must have a nonzero extent on every axis")):
        ops.update_kerr_ey_curl(torch.zeros(own), *fields, torch.ones(own), torch.ones(own),
                                torch.zeros(own), 0.1, 1.0)


@pytest.mark.parametrize("c", range(3), ids=NAMES)
def test_empty_component_fails_in_launch(ops, c):
    # An empty output keeps the runtime's launch error, even with an empty partner.
    shapes = dict(GRID)
    own = list(shapes[NAMES[c]])
    own[(c + 1) % 3] = 0
    shapes[NAMES[c]] = tuple(own)
    shapes[NAMES[(c + 2) % 3]] = (0, 0, 0)
    fields = [torch.zeros(shapes[name]) for name in NAMES]
    own = tuple(own)
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        getattr(ops, f"update_kerr_{NAMES[c]}_curl")(torch.zeros(own), *fields, torch.ones(own),
                                                     torch.ones(own), torch.zeros(own), 0.1, 1.0)
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.update_nonlinear_coefficients(torch.zeros(own), torch.zeros(own), *fields,
                                          *[torch.ones(own) for _ in range(6)], c, 0.1, 1.0)


def test_partner_sizes_beyond_32_bits_are_rejected(ops):
    # A partner extent of 2^31 would wrap negative in the kernel's 32-bit sizes and clamp a
    # sample to a negative index. The tensor is never touched, so it costs no memory.
    huge = untouched_tensor((1, 1, 2 ** 31))
    args = kerr_args(0)
    args[2] = huge
    with pytest.raises(RuntimeError, match=message_pattern(
            "launch_kerr_curl", UNIT,
            "dynamic_curl, ex, ey and ez sizes must fit 32-bit signed integers")):
        ops.update_kerr_ex_curl(*args)
    args = nonlinear_args(0)
    args[3] = huge
    with pytest.raises(RuntimeError, match=message_pattern(
            "launch_nonlinear_coefficients", UNIT,
            "dynamic_curl, ex, ey and ez sizes must fit 32-bit signed integers")):
        ops.update_nonlinear_coefficients(*args)
