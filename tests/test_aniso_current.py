"""Anisotropic conduction currents: the element-wise diagonal capture (flat, any rank, its
own empty-input rule) and the subtraction of the averaged off-diagonal currents from E
(bit-exact NumPy reference, face and periodic rules), with their argument checks."""
import numpy as np
import pytest
import torch

from aniso_reference import (
    AXIS,
    COMPS,
    PERIODIC,
    huge,
    node_counts,
    others,
    periodic_axes,
    random_coefficients,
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

LAUNCHER = "capture_aniso_conduction_current_cuda"


# --------------------------------------------------------------------------------------
# Capture
# --------------------------------------------------------------------------------------

def capture_case(shapes, rng):
    case = {}
    for axis, shape in zip("xyz", shapes):
        case[f"sigma_{axis}"] = rng.standard_normal(shape).astype(F32)
        case[f"e{axis}"] = rng.standard_normal(shape).astype(F32)
        case[f"j{axis}"] = np.full(shape, np.nan, F32)
    return case


CAPTURE_ORDER = ["sigma_x", "sigma_y", "sigma_z", "ex", "ey", "ez", "jx", "jy", "jz"]


def run_capture(ops, case, direct=False, **replace):
    args = {key: t(case[key]).clone() for key in CAPTURE_ORDER}
    args.update(replace)
    op = ops.capture_aniso_conduction_current
    if direct:
        cpu_kernel(op, *[args[key] for key in CAPTURE_ORDER])
    else:
        op(*[args[key] for key in CAPTURE_ORDER])
    return {key: args[key].numpy() for key in ("jx", "jy", "jz")}


@pytest.mark.parametrize("shapes", [
    [(4, 5, 6)] * 3,
    [(2, 5), (3, 4), (12,)],          # 10, 12, 12 elements: total 12
    [(7,), (1, 1, 1, 300), (0, 3)],   # any rank; an empty triple
    [(0,), (0, 2), (513,)],
])
def test_capture_overwrites_each_current_with_its_products(ops, shapes):
    case = capture_case(shapes, np.random.default_rng(1))
    out = run_capture(ops, case)
    for axis in "xyz":
        assert_bits(out[f"j{axis}"], case[f"sigma_{axis}"] * case[f"e{axis}"])


def test_capture_with_every_component_empty_is_a_no_op(ops):
    case = capture_case([(0, 4), (3, 0), (0,)], np.random.default_rng(2))
    out = run_capture(ops, case)
    assert all(v.size == 0 for v in out.values())


CAPTURE_CHECKS = [
    ({"sigma_x": lambda a: t(a).to("meta")}, "check_cuda_tensor", SHARED,
     "sigma_x must be a CUDA tensor"),
    ({"jz": lambda a: t(a.astype(np.float64))}, "check_float32_tensor", SHARED,
     "jz must be float32"),
    ({"ex": noncontiguous}, "check_contiguous_tensor", SHARED, "ex must be contiguous"),
    ({"sigma_y": lambda a: t(a.reshape(-1))}, LAUNCHER, UNIT, "sigma_y and jy must match ey"),
    ({"jy": lambda a: t(a[:, :-1])}, LAUNCHER, UNIT, "sigma_y and jy must match ey"),
    ({"jx": lambda a: t(a[None])}, LAUNCHER, UNIT, "sigma_x and jx must match ex"),
    ({"sigma_z": lambda a: t(a[1:])}, LAUNCHER, UNIT, "sigma_z and jz must match ez"),
    # Every tensor check runs before the shape checks, and the triples in x, y, z order.
    ({"sigma_x": lambda a: t(a[1:]), "jz": lambda a: t(a.astype(np.float64))},
     "check_float32_tensor", SHARED, "jz must be float32"),
    ({"jy": lambda a: t(a[1:]), "sigma_z": lambda a: t(a[1:])}, LAUNCHER, UNIT,
     "sigma_y and jy must match ey"),
]


@pytest.mark.parametrize("replace,function,path,sentence", CAPTURE_CHECKS)
def test_capture_checks(ops, replace, function, path, sentence):
    case = capture_case([(3, 4, 5)] * 3, np.random.default_rng(3))
    args = {key: make(case[key]) for key, make in replace.items()}
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        run_capture(ops, case, direct=True, **args)


def test_capture_checks_run_before_the_empty_return(ops):
    case = capture_case([(0,), (0,), (0,)], np.random.default_rng(4))
    with pytest.raises(RuntimeError, match=message_pattern(LAUNCHER, UNIT,
                                                           "sigma_z and jz must match ez")):
        run_capture(ops, case, jz=torch.zeros(1))


# --------------------------------------------------------------------------------------
# Off-diagonal application
# --------------------------------------------------------------------------------------

CURRENTS = {"ex": ("jy", "jz"), "ey": ("jx", "jz"), "ez": ("jx", "jy")}


def apply_case(comp, nodes, rng):
    shapes = yee_shapes(*nodes)
    shape = shapes[comp]
    ja, jb = CURRENTS[comp]
    case = {"e": rng.standard_normal(shape).astype(F32),
            "j_a": rng.standard_normal(shapes["e" + ja[1]]).astype(F32),
            "j_b": rng.standard_normal(shapes["e" + jb[1]]).astype(F32)}
    case["coeff_a"], case["coeff_b"] = random_coefficients(shape, rng)
    return case


def apply_reference(comp, case, flags):
    c = AXIS[comp]
    e = case["e"].copy()
    nodes = node_counts(comp, e.shape)
    periodic = periodic_axes(flags)
    for idx in np.ndindex(e.shape):
        coeffs = (case["coeff_a"][idx], case["coeff_b"][idx])
        if coeffs[0] == 0 and coeffs[1] == 0:
            continue
        sums = []
        for s, coeff, current in zip(others(c), coeffs, (case["j_a"], case["j_b"])):
            total = F32(0)
            if coeff != 0:
                for pos in valid_samples(comp, s, idx, nodes, periodic, faces_valid=True):
                    total = total + current[pos]
            sums.append(total)
        e[idx] = fma32(fma32(coeffs[0], sums[0], coeffs[1] * sums[1]), -0.25, e[idx])
    return e


APPLY_ORDER = ["e", "j_a", "j_b", "coeff_a", "coeff_b"]


def run_apply(ops, comp, case, flags, direct=False, **replace):
    args = {key: t(case[key]) for key in APPLY_ORDER}
    args["e"] = args["e"].clone()
    args.update(replace)
    op = getattr(ops, f"apply_aniso_offdiag_current_{comp}")
    call = (lambda *a: cpu_kernel(op, *a)) if direct else op
    call(*[args[key] for key in APPLY_ORDER], *flags)
    return args["e"].numpy()


@pytest.mark.parametrize("flags", PERIODIC)
@pytest.mark.parametrize("comp", COMPS)
def test_apply_matches_reference(ops, comp, flags):
    rng = np.random.default_rng([20 + AXIS[comp], *flags])
    case = apply_case(comp, (4, 5, 6), rng)
    assert_bits(run_apply(ops, comp, case, flags), apply_reference(comp, case, flags))


def test_apply_counts_face_nodes_and_drops_missing_cells(ops):
    # ex with jy = 1, coeff_y = 1: x and z face nodes are sampled like any other node, while
    # the faces j = 0 and Ny - 1 miss one y cell each; the factor stays 0.25.
    nodes = (4, 5, 3)
    shapes = yee_shapes(*nodes)
    case = {"e": np.zeros(shapes["ex"], F32), "j_a": np.ones(shapes["ey"], F32),
            "j_b": np.full(shapes["ez"], np.nan, F32),
            "coeff_a": np.ones(shapes["ex"], F32), "coeff_b": np.zeros(shapes["ex"], F32)}
    out = run_apply(ops, "ex", case, (0, 0, 0))
    expected = np.full(shapes["ex"], -1.0, F32)
    expected[:, [0, -1], :] = -0.5
    assert_bits(out, expected)
    # Periodic y: the wrapped cells complete the face nodes.
    assert_bits(run_apply(ops, "ex", case, (0, 1, 0)), np.full(shapes["ex"], -1.0, F32))


def test_apply_periodic_image_planes_get_equal_increments(ops):
    rng = np.random.default_rng(30)
    case = apply_case("ey", (4, 4, 5), rng)
    for key in ("e", "coeff_a", "coeff_b"):
        case[key][:, :, -1] = case[key][:, :, 0]
    out = run_apply(ops, "ey", case, (0, 0, 1))
    assert_bits(out[:, :, -1], out[:, :, 0])
    assert not np.array_equal(out, case["e"])


@pytest.mark.parametrize("comp", COMPS)
def test_apply_zero_coefficients_skip_their_current(ops, comp):
    rng = np.random.default_rng(40 + AXIS[comp])
    case = apply_case(comp, (4, 4, 4), rng)
    case["e"].flat[::5] = -0.0
    case["j_a"][:] = np.nan
    case["j_b"][:] = np.inf
    case["coeff_a"][:] = 0.0
    case["coeff_b"][:] = -0.0
    assert_bits(run_apply(ops, comp, case, (1, 1, 1)), case["e"])
    case = apply_case(comp, (4, 4, 4), rng)
    case["coeff_a"][:] = 0.0
    case["j_a"][:] = np.nan
    out = run_apply(ops, comp, case, (0, 1, 0))
    assert np.isfinite(out).all()
    assert_bits(out, apply_reference(comp, case, (0, 1, 0)))


def apply_check_case(comp, nodes=(3, 4, 5)):
    return apply_case(comp, nodes, np.random.default_rng(50))


APPLY_CHECKS = [
    ("ex", {"j_b": lambda a: t(a[:, :-1])}, "check_current_field", UNIT,
     "ex_offdiag_current jz has an incompatible Yee-grid shape"),
    ("ey", {"j_a": lambda a: t(a[None])}, "check_current_field", UNIT,
     "ey_offdiag_current jx has an incompatible Yee-grid shape"),
    ("ez", {"j_b": lambda a: t(a.astype(np.float64))}, "check_float32_tensor", SHARED,
     "ez_offdiag_current jy must be float32"),
    ("ex", {"j_b": noncontiguous}, "check_contiguous_tensor", SHARED,
     "ex_offdiag_current jz must be contiguous"),
    ("ey", {"coeff_b": lambda a: t(a[:, :, 1:])}, "check_aniso_offdiag_current_inputs", UNIT,
     "ey_offdiag_current coeff must match field shape"),
    ("ez", {"coeff_a": lambda a: t(a).to("meta")}, "check_cuda_tensor", SHARED,
     "ez_offdiag_current must be a CUDA tensor"),
    ("ex", {"e": lambda a: t(a[0])}, "check_aniso_offdiag_current_inputs", UNIT,
     "ex_offdiag_current must be rank 3"),
    # The field set first, then j_a, then j_b.
    ("ez", {"j_a": lambda a: t(a[1:]), "coeff_b": lambda a: t(a[1:])},
     "check_aniso_offdiag_current_inputs", UNIT,
     "ez_offdiag_current coeff must match field shape"),
    ("ez", {"j_a": lambda a: t(a[1:]), "j_b": lambda a: t(a.astype(np.float64))},
     "check_current_field", UNIT, "ez_offdiag_current jx has an incompatible Yee-grid shape"),
]


@pytest.mark.parametrize("comp,replace,function,path,sentence", APPLY_CHECKS)
def test_apply_checks(ops, comp, replace, function, path, sentence):
    case = apply_check_case(comp)
    args = {key: make(case[key]) for key, make in replace.items()}
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        run_apply(ops, comp, case, (0, 0, 0), direct=True, **args)


@pytest.mark.parametrize("comp,nodes,flags", [("ex", (3, 3, 1), (0, 0, 1)),
                                              ("ez", (1, 3, 3), (-1, 0, 0))])
def test_apply_rejects_periodic_axis_with_one_node(ops, comp, nodes, flags):
    # The wrapped cell indices would address a current of extent 0 along that axis.
    case = apply_check_case(comp, nodes)
    pattern = message_pattern("check_aniso_kernel_limits", UNIT,
                              f"{comp}_offdiag_current periodic axis must have at least two nodes")
    with pytest.raises(RuntimeError, match=pattern):
        run_apply(ops, comp, case, flags)
    open_flags = tuple(f << 32 for f in flags)
    assert_bits(run_apply(ops, comp, case, open_flags), apply_reference(comp, case, open_flags))


def test_apply_empty_field_fails_in_the_launch_check(ops):
    case = apply_check_case("ey", (3, 1, 4))
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        run_apply(ops, "ey", case, (0, 1, 0))


def test_apply_rejects_sizes_beyond_32_bits(ops):
    size = 1 << 32
    ez, ca, cb = huge((1, 1, size)), huge((1, 1, size)), huge((1, 1, size))
    jx, jy = torch.empty(0, 1, size + 1), torch.empty(1, 0, size + 1)
    pattern = message_pattern("check_aniso_kernel_limits", UNIT,
                              "ez_offdiag_current sizes must fit 32-bit unsigned integers")
    with pytest.raises(RuntimeError, match=pattern):
        ops.apply_aniso_offdiag_current_ez(ez, jx, jy, ca, cb, 0, 0, 0)
