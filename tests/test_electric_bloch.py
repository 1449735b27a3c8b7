"""Bloch-periodic and mixed Bloch/standard-z E updates on complex fields."""
import math

import numpy as np
import pytest
import torch

import electric_complex_reference as ref
import face_codes
from helpers import assert_bits, dyadic, message_pattern

UNIT = "fdtd/cuda/kernels/electric.cu"
SHARED = "fdtd/cuda/kernels/../tensors.h"

SIZES = {"ex": (3, 5, 4), "ey": (4, 3, 5), "ez": (5, 4, 3)}


def unit(theta):
    return (math.cos(theta), math.sin(theta))


def make_complex(component, n, rng, exact=False, zero_imag=False):
    """Complex field and partners, real coefficients and spacing vectors. With `exact`, all
    values are short dyadic numbers, so every sum and product is exact."""
    if exact:
        def data(shape):
            return dyadic(shape, rng).numpy()
        def pick(values, shape):
            return rng.choice(np.array(values, np.float32), size=shape)
    else:
        def data(shape):
            return rng.standard_normal(shape).astype(np.float32)
        def pick(values, shape):
            return rng.uniform(min(values), max(values), shape).astype(np.float32)
    _, _, _, a, b = ref.COMPONENTS[component]
    e_shape, first_shape, second_shape = ref.shapes(component, n)

    def pair(shape):
        im = np.zeros(shape, np.float32) if zero_imag else data(shape)
        return (data(shape), im)

    return {
        "e": pair(e_shape),
        "first": pair(first_shape),
        "second": pair(second_shape),
        "decay": pick([0.5, 0.75, 1.0], e_shape),
        "curl": pick([0.25, 0.5, 1.25], e_shape),
        "inv_a": pick([0.5, 1.0, 2.0], n[a]),
        "inv_b": pick([0.5, 1.0, 2.0], n[b]),
    }


def torch_args(d):
    e = ref.to_torch(*d["e"])
    first = ref.to_torch(*d["first"])
    second = ref.to_torch(*d["second"])
    decay, curl, inv_a, inv_b = ref.to_torch(d["decay"], d["curl"], d["inv_a"], d["inv_b"])
    return e, first, second, decay, curl, inv_a, inv_b


def run_bloch(ops, component, d, phase_a, phase_b):
    e, first, second, decay, curl, inv_a, inv_b = torch_args(d)
    getattr(ops, f"update_electric_{component}_bloch")(
        *e, *first, *second, decay, curl, *phase_a, *phase_b, inv_a, inv_b)
    return e[0].numpy(), e[1].numpy()


MIXED = {"ex": "update_electric_ex_bloch_y_standard_z",
         "ey": "update_electric_ey_bloch_x_standard_z"}


def run_mixed(ops, component, d, phase, z_low, z_high):
    e, first, second, decay, curl, inv_a, inv_b = torch_args(d)
    # The z spacing vector is the second one of ex and ey alike.
    getattr(ops, MIXED[component])(*e, *first, *second, decay, curl, *phase, inv_a, inv_b,
                                   z_low, z_high)
    return e[0].numpy(), e[1].numpy()


PHASES = [
    ((1.0, 0.0), (1.0, 0.0)),
    (unit(0.7), unit(-1.9)),
    ((2.0, 0.0), (0.5, 0.25)),  # used as passed, not normalised
]


@pytest.mark.parametrize("component", ["ex", "ey", "ez"])
@pytest.mark.parametrize("phases", PHASES)
@pytest.mark.parametrize("grow", [None, "a", "b"])
def test_bloch_matches_reference(ops, component, phases, grow):
    # grow: an axis of two nodes (one H sample) along the lower or higher derivative axis.
    _, _, _, a, b = ref.COMPONENTS[component]
    n = list(SIZES[component])
    if grow is not None:
        n[a if grow == "a" else b] = 2
    rng = np.random.default_rng(abs(hash((component, str(phases), grow))) % 2**32)
    d = make_complex(component, n, rng)
    want = ref.bloch_update(component, d["e"], d["first"], d["second"], d["decay"], d["curl"],
                            *phases, d["inv_a"], d["inv_b"])
    assert_bits(run_bloch(ops, component, d, *phases), want)


@pytest.mark.parametrize("component", ["ex", "ey", "ez"])
def test_bloch_trivial_phase_equals_periodic_real_update(ops, component):
    rng = np.random.default_rng(29)
    d = make_complex(component, SIZES[component], rng, exact=True, zero_imag=True)
    got_re, got_im = run_bloch(ops, component, d, (1.0, 0.0), (1.0, 0.0))
    e, first, second, decay, curl, inv_a, inv_b = torch_args(d)
    real = e[0].clone()
    getattr(ops, f"update_electric_{component}_standard")(
        real, first[0], second[0], decay, curl, inv_a, inv_b, 2, 2, 2, 2, None, None)
    assert np.all(got_im == 0)
    np.testing.assert_array_equal(got_re, real.numpy())


@pytest.mark.parametrize("component", ["ex", "ey", "ez"])
def test_bloch_trivial_phase_within_an_ulp_of_periodic_update(ops, component):
    rng = np.random.default_rng(31)
    d = make_complex(component, SIZES[component], rng, zero_imag=True)
    got_re, _ = run_bloch(ops, component, d, (1.0, 0.0), (1.0, 0.0))
    e, first, second, decay, curl, inv_a, inv_b = torch_args(d)
    real = e[0].clone()
    getattr(ops, f"update_electric_{component}_standard")(
        real, first[0], second[0], decay, curl, inv_a, inv_b, 2, 2, 2, 2, None, None)
    # The two updates round the curl term differently (one fma against two products).
    _, _, _, a, b = ref.COMPONENTS[component]
    ga = ref.face_difference(d["second"][0], a, real.shape[a], d["inv_a"], 2, 2)
    gb = ref.face_difference(d["first"][0], b, real.shape[b], d["inv_b"], 2, 2)
    bound = 2 * np.spacing(np.abs(d["curl"] * (np.abs(ga) + np.abs(gb)))) + np.spacing(
        np.abs(real.numpy()))
    assert np.all(np.abs(got_re - real.numpy()) <= bound)


def rotate(pair, alpha):
    z = (pair[0].astype(np.float64) + 1j * pair[1].astype(np.float64)) * np.exp(1j * alpha)
    return (z.real.astype(np.float32), z.imag.astype(np.float32))


@pytest.mark.parametrize("component, mixed", [("ex", False), ("ey", False), ("ez", False),
                                              ("ex", True), ("ey", True)])
def test_phase_rotation_of_every_input_rotates_the_result(ops, component, mixed):
    rng = np.random.default_rng(37)
    d = make_complex(component, SIZES[component], rng)
    alpha = 1.1
    rotated = dict(d, e=rotate(d["e"], alpha), first=rotate(d["first"], alpha),
                   second=rotate(d["second"], alpha))
    if mixed:
        plain = run_mixed(ops, component, d, unit(0.4), 2, 5)
        turned = run_mixed(ops, component, rotated, unit(0.4), 2, 5)
    else:
        plain = run_bloch(ops, component, d, unit(0.4), unit(-2.2))
        turned = run_bloch(ops, component, rotated, unit(0.4), unit(-2.2))
    expected = rotate(plain, alpha)
    scale = 1 + np.abs(plain[0]) + np.abs(plain[1])
    for g, w in zip(turned, expected):
        assert np.all(np.abs(g - w) <= 2e-5 * scale)


def nan_backed(shape):
    """A tensor of `shape` (with a zero extent) whose storage is followed by NaNs, so a read
    outside it poisons the result."""
    buffer = torch.full((64,), float("nan"))
    return buffer[:0].view(shape)


@pytest.mark.parametrize("component, axis", [("ex", 1), ("ex", 2), ("ey", 0), ("ez", 1)])
def test_single_node_bloch_axis_reads_nothing_outside_h(ops, component, axis):
    _, _, _, a, b = ref.COMPONENTS[component]
    n = list(SIZES[component])
    n[axis] = 1
    rng = np.random.default_rng(41)
    d = make_complex(component, n, rng)
    want = ref.bloch_update(component, d["e"], d["first"], d["second"], d["decay"], d["curl"],
                            unit(0.3), unit(0.9), d["inv_a"], d["inv_b"])
    e, first, second, decay, curl, inv_a, inv_b = torch_args(d)
    # The partner differenced along the single-node axis has no sample along it.
    empty = first if axis == b else second
    empty[0] = nan_backed(tuple(empty[0].shape))
    empty[1] = nan_backed(tuple(empty[1].shape))
    getattr(ops, f"update_electric_{component}_bloch")(
        *e, *first, *second, decay, curl, *unit(0.3), *unit(0.9), inv_a, inv_b)
    assert_bits((e[0].numpy(), e[1].numpy()), want)


# --- mixed Bloch / standard-z ------------------------------------------------------------

@pytest.mark.parametrize("component", ["ex", "ey"])
@pytest.mark.parametrize("z_codes", face_codes.with_every_code(
    [(2, 2), (5, 5), (5, 2), (3, 3), (0, 1), (4, 7), (-1, 2)], faces=2), ids=str)
def test_mixed_matches_reference(ops, component, z_codes):
    rng = np.random.default_rng(abs(hash((component, z_codes))) % 2**32)
    d = make_complex(component, SIZES[component], rng)
    want = ref.bloch_standard_z_update(component, d["e"], d["first"], d["second"], d["decay"],
                                       d["curl"], unit(-0.8), d["inv_a"], d["inv_b"], *z_codes)
    assert_bits(run_mixed(ops, component, d, unit(-0.8), *z_codes), want)


@pytest.mark.parametrize("component", ["ex", "ey"])
def test_mixed_codes_neither_hold_nor_zero(ops, component):
    rng = np.random.default_rng(43)
    d = make_complex(component, SIZES[component], rng)
    dropped = run_mixed(ops, component, d, unit(0.5), 3, 3)
    for codes in [(0, 1), (1, 0), (4, 4), (7, -1)]:
        assert_bits(run_mixed(ops, component, d, unit(0.5), *codes), dropped)
    assert np.all(dropped[0] != d["e"][0])


@pytest.mark.parametrize("component", ["ex", "ey"])
def test_mixed_periodic_z_equals_bloch_with_unit_z_phase(ops, component):
    rng = np.random.default_rng(47)
    d = make_complex(component, SIZES[component], rng, exact=True)
    mixed = run_mixed(ops, component, d, unit(1.2), 2, 2)
    bloch = run_bloch(ops, component, d, unit(1.2), (1.0, 0.0))
    assert_bits(mixed, bloch)


@pytest.mark.parametrize("component", ["ex", "ey"])
def test_mixed_trivial_phase_equals_real_update(ops, component):
    rng = np.random.default_rng(53)
    d = make_complex(component, SIZES[component], rng, exact=True, zero_imag=True)
    got_re, got_im = run_mixed(ops, component, d, (1.0, 0.0), 5, 2)
    e, first, second, decay, curl, inv_a, inv_b = torch_args(d)
    real = e[0].clone()
    getattr(ops, f"update_electric_{component}_standard")(
        real, first[0], second[0], decay, curl, inv_a, inv_b, 2, 2, 5, 2, None, None)
    assert np.all(got_im == 0)
    np.testing.assert_array_equal(got_re, real.numpy())


@pytest.mark.parametrize("component", ["ex", "ey"])
@pytest.mark.parametrize("z_codes", [(2, 2), (5, 5)])
@pytest.mark.parametrize("single", ["z", "bloch"])
def test_mixed_single_node_axis_reads_nothing_outside_h(ops, component, z_codes, single):
    _, _, _, a, b = ref.COMPONENTS[component]
    n = list(SIZES[component])
    n[2 if single == "z" else a] = 1
    rng = np.random.default_rng(59)
    d = make_complex(component, n, rng)
    want = ref.bloch_standard_z_update(component, d["e"], d["first"], d["second"], d["decay"],
                                       d["curl"], unit(0.6), d["inv_a"], d["inv_b"], *z_codes)
    e, first, second, decay, curl, inv_a, inv_b = torch_args(d)
    empty = first if single == "z" else second
    empty[0] = nan_backed(tuple(empty[0].shape))
    empty[1] = nan_backed(tuple(empty[1].shape))
    getattr(ops, MIXED[component])(*e, *first, *second, decay, curl, *unit(0.6), inv_a, inv_b,
                                   *z_codes)
    assert_bits((e[0].numpy(), e[1].numpy()), want)


# --- argument checks ---------------------------------------------------------------------

def bloch_tensors(component, overrides):
    rng = np.random.default_rng(0)
    e, first, second, decay, curl, inv_a, inv_b = torch_args(
        make_complex(component, SIZES[component], rng))
    t = {"e_re": e[0], "e_im": e[1], "f_re": first[0], "f_im": first[1], "s_re": second[0],
         "s_im": second[1], "decay": decay, "curl": curl, "inv_a": inv_a, "inv_b": inv_b}
    t.update(overrides)
    return t


ZEROS = torch.zeros


@pytest.mark.parametrize("overrides, function, path, sentence", [
    ({"decay": ZEROS(3, 5, 5)}, "check_electric_inputs", UNIT, "decay must match field shape"),
    ({"e_im": ZEROS(3, 5, 5)}, "check_electric_bloch_inputs", UNIT,
     "field imaginary tensor must match real shape"),
    ({"f_im": ZEROS(3, 5, 4)}, "check_electric_bloch_inputs", UNIT,
     "first imaginary tensor must match real shape"),
    ({"s_im": ZEROS(3, 5, 4, dtype=torch.float64)}, "check_float32_tensor", SHARED,
     "second_imag must be float32"),
    ({"f_re": ZEROS(3, 5, 4), "f_im": ZEROS(3, 5, 4)}, "check_rank3_shape", UNIT,
     "hy_real has an incompatible Yee-grid shape"),
    ({"s_re": ZEROS(3, 5, 4), "s_im": ZEROS(3, 5, 4), "inv_b": ZEROS(2)}, "check_rank3_shape",
     UNIT, "hz_real has an incompatible Yee-grid shape"),
    ({"inv_a": ZEROS(4)}, "check_vector_input", UNIT, "inv_dy length must match CPML field axis"),
    ({"inv_b": ZEROS(4, 1)}, "check_vector_input", UNIT, "inv_dz must be rank 1"),
])
def test_bloch_check_order(ops, overrides, function, path, sentence):
    t = bloch_tensors("ex", overrides)
    before = t["e_re"].clone()
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        ops.update_electric_ex_bloch(t["e_re"], t["e_im"], t["f_re"], t["f_im"], t["s_re"],
                                     t["s_im"], t["decay"], t["curl"], 1.0, 0.0, 1.0, 0.0,
                                     t["inv_a"], t["inv_b"])
    assert torch.equal(t["e_re"], before)


@pytest.mark.parametrize("overrides, function, path, sentence", [
    # The spacing vectors are checked first, before anything else.
    ({"inv_a": ZEROS(3), "decay": ZEROS(1)}, "check_vector_input", UNIT,
     "inv_dx length must match CPML field axis"),
    ({"inv_b": ZEROS(4), "s_re": ZEROS(1)}, "check_vector_input", UNIT,
     "inv_dz length must match CPML field axis"),
    # Then the checks of the Bloch update.
    ({"e_im": ZEROS(4, 3, 5, dtype=torch.float64)}, "check_float32_tensor", SHARED,
     "field_imag must be float32"),
    ({"curl": ZEROS(4, 3, 4)}, "check_electric_inputs", UNIT, "curl must match field shape"),
    ({"f_im": ZEROS(4, 3, 5)}, "check_electric_bloch_inputs", UNIT,
     "first imaginary tensor must match real shape"),
    ({"s_re": ZEROS(4, 3, 5), "s_im": ZEROS(4, 3, 5)}, "check_rank3_shape", UNIT,
     "hz_real has an incompatible Yee-grid shape"),
    ({"f_re": ZEROS(4, 3, 5, 1)}, "check_electric_inputs", UNIT, "first must be rank 3"),
])
def test_mixed_check_order(ops, overrides, function, path, sentence):
    t = bloch_tensors("ey", overrides)
    before = t["e_re"].clone()
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        ops.update_electric_ey_bloch_x_standard_z(
            t["e_re"], t["e_im"], t["f_re"], t["f_im"], t["s_re"], t["s_im"], t["decay"],
            t["curl"], 1.0, 0.0, t["inv_a"], t["inv_b"], 2, 2)
    assert torch.equal(t["e_re"], before)


# --- physics: a Bloch mode oscillates at the discrete Yee frequency -----------------------

@pytest.mark.slow
def test_bloch_mode_oscillates_at_yee_dispersion_frequency(ops):
    nodes = np.array([9, 8, 7])
    cells = nodes - 1
    dt = 0.4
    theta = np.array([0.9, -0.6, 1.3])
    k = (theta + 2 * np.pi * np.array([1, 0, 0])) / cells
    k_tilde = np.sin(k / 2)
    # A discretely divergence-free polarisation: perpendicular to the discrete wave vector.
    pol = np.cross(k_tilde, [0.3, 1.0, -0.5])
    pol /= np.linalg.norm(pol)
    nx, ny, nz = nodes
    grids = {
        "ex": (np.arange(nx - 1) + 0.5, np.arange(ny), np.arange(nz)),
        "ey": (np.arange(nx), np.arange(ny - 1) + 0.5, np.arange(nz)),
        "ez": (np.arange(nx), np.arange(ny), np.arange(nz - 1) + 0.5),
    }
    e = {}
    for axis, name in enumerate(("ex", "ey", "ez")):
        x, y, z = np.meshgrid(*grids[name], indexing="ij")
        wave = pol[axis] * np.exp(1j * (k[0] * x + k[1] * y + k[2] * z))
        e[name] = [torch.from_numpy(wave.real.astype(np.float32)),
                   torch.from_numpy(wave.imag.astype(np.float32))]
    h = {name: np.zeros(shape, np.complex128) for name, shape in
         (("hx", (nx, ny - 1, nz - 1)), ("hy", (nx - 1, ny, nz - 1)), ("hz", (nx - 1, ny - 1, nz)))}
    phase = [unit(t) for t in theta]
    inv = [torch.ones(int(n)) for n in nodes]
    coeff = {name: (torch.ones_like(v[0]), torch.full_like(v[0], dt)) for name, v in e.items()}

    def complex_of(name):
        return e[name][0].numpy().astype(np.float64) + 1j * e[name][1].numpy()

    def split(a):
        return [torch.from_numpy(a.real.astype(np.float32)),
                torch.from_numpy(a.imag.astype(np.float32))]

    samples = []
    for _ in range(240):
        ex, ey, ez = complex_of("ex"), complex_of("ey"), complex_of("ez")
        h["hx"] -= dt * (np.diff(ez, axis=1) - np.diff(ey, axis=2))
        h["hy"] -= dt * (np.diff(ex, axis=2) - np.diff(ez, axis=0))
        h["hz"] -= dt * (np.diff(ey, axis=0) - np.diff(ex, axis=1))
        hx, hy, hz = split(h["hx"]), split(h["hy"]), split(h["hz"])
        ops.update_electric_ex_bloch(*e["ex"], *hy, *hz, *coeff["ex"], *phase[1], *phase[2],
                                     inv[1], inv[2])
        ops.update_electric_ey_bloch(*e["ey"], *hx, *hz, *coeff["ey"], *phase[0], *phase[2],
                                     inv[0], inv[2])
        ops.update_electric_ez_bloch(*e["ez"], *hx, *hy, *coeff["ez"], *phase[0], *phase[1],
                                     inv[0], inv[1])
        samples.append(np.concatenate([complex_of(n).ravel() for n in ("ex", "ey", "ez")]))
    s = np.array(samples)
    # Leapfrog: s[n+1] + s[n-1] = 2 cos(omega dt) s[n] for every node of an eigenmode.
    cos_w = np.real(np.vdot(s[1:-1], s[2:] + s[:-2])) / (2 * np.vdot(s[1:-1], s[1:-1]).real)
    measured = np.arccos(cos_w) / dt
    expected = 2 / dt * np.arcsin(dt * np.linalg.norm(k_tilde))
    assert measured == pytest.approx(expected, rel=1e-3)
    # And the field is that single mode: the recursion holds node by node.
    residual = s[2:] + s[:-2] - 2 * cos_w * s[1:-1]
    assert np.max(np.abs(residual)) < 1e-3
