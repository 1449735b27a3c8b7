"""Off-diagonal E update of fully anisotropic media: a loop-by-loop NumPy reference of the
sample averaging (bit-exact on random float32 data), the zero-coefficient and face rules,
periodic images, the argument checks and the kernel limits.

The reference helpers here are shared by the CPML and conduction-current tests."""
import numpy as np
import pytest
import torch

from aniso_reference import (
    AXIS,
    COMPS,
    PERIODIC,
    curl_terms,
    full_aniso_args,
    huge,
    make_case,
    node_counts,
    others,
    periodic_axes,
    run_full_aniso,
    t,
    valid_samples,
)
from helpers import (
    F32,
    LAUNCH_ERROR,
    SHARED,
    assert_bits,
    cpu_kernel,
    fma32,
    message_pattern,
    noncontiguous,
    yee_shapes,
)

UNIT = "fdtd/cuda/kernels/aniso.cu"
LETTER = "xyz"


# --------------------------------------------------------------------------------------
# Reference
# --------------------------------------------------------------------------------------

















def full_aniso_reference(comp, case, flags):
    c = AXIS[comp]
    e = case["e"].copy()
    nodes = node_counts(comp, e.shape)
    periodic = periodic_axes(flags)
    for idx in np.ndindex(e.shape):
        coeffs = (case["coeff_a"][idx], case["coeff_b"][idx])
        if coeffs[0] == 0 and coeffs[1] == 0:
            continue
        sums = []
        for s, coeff in zip(others(c), coeffs):
            total = F32(0)
            if coeff != 0:
                for pos in valid_samples(comp, s, idx, nodes, periodic):
                    plus, minus = curl_terms(case, s, pos, nodes)
                    total = F32(total + F32(plus - minus))
            sums.append(total)
        e[idx] = fma32(fma32(coeffs[0], sums[0], F32(coeffs[1] * sums[1])), 0.25, e[idx])
    return e


# --------------------------------------------------------------------------------------
# Cases and runners
# --------------------------------------------------------------------------------------











# --------------------------------------------------------------------------------------
# Values
# --------------------------------------------------------------------------------------

@pytest.mark.parametrize("flags", PERIODIC)
@pytest.mark.parametrize("comp", COMPS)
def test_full_aniso_matches_reference(ops, comp, flags):
    rng = np.random.default_rng([AXIS[comp], *flags])
    case = make_case(comp, (4, 5, 6), rng)
    assert_bits(run_full_aniso(ops, comp, case, flags), full_aniso_reference(comp, case, flags))


@pytest.mark.parametrize("comp", COMPS)
def test_full_aniso_single_cell_axis_and_two_node_grid(ops, comp):
    # Two nodes along x: every x node is a face node; three along y and z.
    rng = np.random.default_rng(7 + AXIS[comp])
    for flags in ((0, 0, 0), (1, 1, 1)):
        case = make_case(comp, (2, 3, 3), rng)
        out = run_full_aniso(ops, comp, case, flags)
        assert_bits(out, full_aniso_reference(comp, case, flags))


def test_full_aniso_two_x_nodes_open(ops):
    # With Nx = 2 and x open, ex gets only zero increments; for ey and ez only the S_x sum
    # (whose x index is a cell) can be nonzero.
    rng = np.random.default_rng(11)
    case = make_case("ex", (2, 4, 4), rng)
    case["coeff_a"][:] = 1.5
    case["coeff_b"][:] = -0.5
    out = run_full_aniso(ops, "ex", case, (0, 0, 0))
    assert_bits(out, case["e"])
    for comp in ("ey", "ez"):
        case = make_case(comp, (2, 4, 4), rng)
        case["coeff_a"][:] = 1.0
        case["coeff_b"][:] = 1.0
        base = run_full_aniso(ops, comp, case, (0, 0, 0))
        case["coeff_b"][:] = 0.0
        only_x = run_full_aniso(ops, comp, case, (0, 0, 0))
        assert_bits(base, only_x)
        assert not np.array_equal(only_x, case["e"])


@pytest.mark.parametrize("comp", COMPS)
def test_full_aniso_zero_coefficients_shield_the_node(ops, comp):
    # Both zero: the node keeps its exact bits although every H value is NaN. One zero: the
    # H component that feeds only that sum may be NaN without reaching the node.
    c = AXIS[comp]
    _, b = others(c)
    rng = np.random.default_rng(21 + c)
    case = make_case(comp, (4, 4, 4), rng)
    case["e"].flat[::3] = -0.0
    case["e"].flat[1::7] = np.float32("nan")
    saved = case["e"].copy()
    for name in ("hx", "hy", "hz"):
        case[name][:] = np.nan
    case["coeff_a"][:] = 0.0
    case["coeff_b"][:] = -0.0
    assert_bits(run_full_aniso(ops, comp, case, (1, 0, 1)), saved)

    case = make_case(comp, (4, 4, 4), rng)
    case["coeff_a"][:] = 0.0
    case[("hx", "hy", "hz")[b]][:] = np.nan   # read by curl_a only
    out = run_full_aniso(ops, comp, case, (0, 0, 0))
    assert np.isfinite(out).all()
    assert_bits(out, full_aniso_reference(comp, case, (0, 0, 0)))
    case["coeff_a"][:] = 1.0
    interior = run_full_aniso(ops, comp, case, (1, 1, 1))
    assert np.isnan(interior).all()


def test_full_aniso_nan_coefficient_is_not_zero(ops):
    rng = np.random.default_rng(5)
    case = make_case("ey", (4, 4, 4), rng)
    case["coeff_a"][:] = np.nan
    case["coeff_b"][:] = 0.0
    assert np.isnan(run_full_aniso(ops, "ey", case, (0, 0, 0))).all()


def test_full_aniso_periodic_image_planes_get_equal_increments(ops):
    rng = np.random.default_rng(31)
    case = make_case("ex", (4, 5, 4), rng)
    for key in ("e", "coeff_a", "coeff_b"):
        case[key][:, -1, :] = case[key][:, 0, :]
    out = run_full_aniso(ops, "ex", case, (0, 1, 0))
    assert_bits(out[:, -1, :], out[:, 0, :])
    assert not np.array_equal(out, case["e"])


@pytest.mark.parametrize("flags,same_as", [((1 << 32, 0, 0), (0, 0, 0)),
                                           ((-1, 0, 0), (1, 0, 0)),
                                           ((0, 0, (1 << 32) + 2), (0, 0, 1))])
def test_full_aniso_periodic_flag_uses_its_low_32_bits(ops, flags, same_as):
    rng = np.random.default_rng(41)
    case = make_case("ey", (4, 4, 5), rng)
    assert_bits(run_full_aniso(ops, "ey", case, flags), run_full_aniso(ops, "ey", case, same_as))


def test_full_aniso_couples_like_a_discrete_curl(ops):
    # A linear H profile: hz = x and hy = 0, hx = 0 gives curl_y = -d(hz)/dx = -1 and
    # curl_z = 0 everywhere, so every ex node with all samples valid gains -0.25 * 4 * c_y.
    nodes = (5, 5, 5)
    shapes = yee_shapes(*nodes)
    case = {"hx": np.zeros(shapes["hx"], F32), "hy": np.zeros(shapes["hy"], F32),
            "hz": np.broadcast_to(np.arange(4, dtype=F32)[:, None, None], shapes["hz"]).copy(),
            "e": np.zeros(shapes["ex"], F32), "coeff_a": np.full(shapes["ex"], 2.0, F32),
            "coeff_b": np.full(shapes["ex"], 3.0, F32)}
    for d, name in enumerate(("inv_dx", "inv_dy", "inv_dz")):
        case[name] = np.ones(nodes[d], F32)
    out = run_full_aniso(ops, "ex", case, (0, 0, 0))
    # A sample counts when its x node (i or i + 1) and its z node k are interior and its y
    # cell (j - 1 or j) exists; the factor stays 0.25 whatever the count.
    valid_x = np.array([1, 2, 2, 1], F32)       # interior nodes among i, i + 1
    valid_y = np.array([1, 2, 2, 2, 1], F32)    # cells among j - 1, j
    expected = np.zeros_like(out)
    expected[:, :, 1:4] = (-0.5 * valid_x[:, None] * valid_y[None, :])[:, :, None]
    np.testing.assert_array_equal(out, expected)


# --------------------------------------------------------------------------------------
# Checks
# --------------------------------------------------------------------------------------

def checked_case(comp, nodes=(3, 4, 5)):
    return make_case(comp, nodes, np.random.default_rng(99))


def call_full_aniso(ops, comp, case, flags=(0, 0, 0), **replace):
    names = ["e", "hx", "hy", "hz", "coeff_a", "coeff_b", "inv_dx", "inv_dy", "inv_dz"]
    args = full_aniso_args(case, t(case["e"]).clone())
    for key, value in replace.items():
        args[names.index(key)] = value
    cpu_kernel(getattr(ops, f"update_electric_{comp}_full_aniso"), *args, *flags)


CHECK_CASES = [
    # (component, tensor to replace, replacement maker, function, path, sentence)
    ("ex", "hx", lambda a: torch.from_numpy(a.astype(np.float64)), "check_float32_tensor",
     SHARED, "ex must be float32"),
    ("ex", "hx", noncontiguous, "check_contiguous_tensor", SHARED, "ex must be contiguous"),
    ("ey", "inv_dz", lambda a: t(a).to("meta"), "check_cuda_tensor", SHARED,
     "ey must be a CUDA tensor"),
    ("ez", "e", lambda a: t(a[0]), "check_full_aniso_inputs", UNIT, "ez must be rank 3"),
    ("ez", "e", lambda a: t(a[None]), "check_full_aniso_inputs", UNIT, "ez must be rank 3"),
    ("ex", "coeff_b", lambda a: t(a[:, :, :-1]), "check_full_aniso_inputs", UNIT,
     "ex coeff must match field shape"),
    ("ey", "hx", lambda a: t(a[:-1]), "check_full_aniso_inputs", UNIT,
     "ey hx has an incompatible Yee-grid shape"),
    ("ey", "hy", lambda a: t(a[:, :-1]), "check_full_aniso_inputs", UNIT,
     "ey hy has an incompatible Yee-grid shape"),
    ("ez", "hz", lambda a: t(a[None]), "check_full_aniso_inputs", UNIT,
     "ez hz has an incompatible Yee-grid shape"),
    ("ez", "inv_dz", lambda a: t(a[:-1]), "check_full_aniso_inputs", UNIT,
     "ez inv_dz length must be the node count"),
    ("ex", "inv_dx", lambda a: t(a[None]), "check_full_aniso_inputs", UNIT,
     "ex inv_dx length must be the node count"),
]


@pytest.mark.parametrize("comp,key,make,function,path,sentence", CHECK_CASES)
def test_full_aniso_checks(ops, comp, key, make, function, path, sentence):
    case = checked_case(comp)
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call_full_aniso(ops, comp, case, **{key: make(case[key])})


def test_full_aniso_checks_run_in_tensor_order(ops):
    # A float64 field is reported before a non-contiguous hx, and a bad coefficient before
    # a bad H shape.
    case = checked_case("ex")
    with pytest.raises(RuntimeError, match=message_pattern("check_float32_tensor", SHARED,
                                                           "ex must be float32")):
        call_full_aniso(ops, "ex", case, e=t(case["e"].astype(np.float64)),
                        hx=noncontiguous(case["hx"]))
    with pytest.raises(RuntimeError, match=message_pattern("check_full_aniso_inputs", UNIT,
                                                           "ex coeff must match field shape")):
        call_full_aniso(ops, "ex", case, coeff_a=t(case["coeff_a"][:-1]), hx=t(case["hx"][:-1]))


@pytest.mark.parametrize("comp,nodes,flags", [
    ("ex", (3, 1, 4), (0, 1, 0)),
    ("ey", (1, 3, 4), (1, 0, 0)),
    ("ez", (3, 1, 3), (0, -1, 0)),
])
def test_full_aniso_rejects_periodic_axis_with_one_node(ops, comp, nodes, flags):
    # The wrapped sample indices would address H arrays of extent 0 along that axis.
    case = checked_case(comp, nodes)
    pattern = message_pattern("check_aniso_kernel_limits", UNIT,
                              f"{comp} periodic axis must have at least two nodes")
    with pytest.raises(RuntimeError, match=pattern):
        call_full_aniso(ops, comp, case, flags)
    # Flags whose low 32 bits are zero leave the axis open, and the update runs.
    open_flags = tuple(f * (1 << 32) for f in flags)
    assert_bits(run_full_aniso(ops, comp, case, open_flags),
                full_aniso_reference(comp, case, open_flags))


@pytest.mark.parametrize("flags", [(0, 0, 0), (1, 0, 0)])
def test_full_aniso_empty_field_fails_in_the_launch_check(ops, flags):
    # ex with a single x node is empty; its periodic flag is left to the launch check too.
    case = checked_case("ex", (1, 3, 4))
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        call_full_aniso(ops, "ex", case, flags)




def test_full_aniso_rejects_sizes_beyond_32_bits(ops):
    # ez of z extent 2^32: the kernel's 32-bit sizes would wrap; nothing is touched.
    size = 1 << 32
    ez, ca, cb, inv_dz = huge((1, 1, size)), huge((1, 1, size)), huge((1, 1, size)), huge(size + 1)
    hx, hy, hz = torch.empty(1, 0, size), torch.empty(0, 1, size), torch.empty(0, 0, size + 1)
    pattern = message_pattern("check_aniso_kernel_limits", UNIT,
                              "ez sizes must fit 32-bit unsigned integers")
    with pytest.raises(RuntimeError, match=pattern):
        ops.update_electric_ez_full_aniso(ez, hx, hy, hz, ca, cb, torch.ones(1), torch.ones(1),
                                          inv_dz, 0, 0, 0)
