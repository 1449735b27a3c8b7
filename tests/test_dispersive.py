"""Debye, Drude and Lorentz pole recursions and the (modulated) polarization current."""
import numpy as np
import pytest
import torch

from helpers import (
    F32,
    LAUNCH_ERROR,
    SHARED,
    as_float64,
    assert_bits,
    cpu_kernel,
    fma32,
    message_pattern,
    meta,
)

UNIT = "fdtd/cuda/kernels/dispersive.cu"
FLOOR = F32(1e-6)


# --- NumPy references, float32 in kernel order --------------------------------------------

def debye_ref(e, p, drive, decay, dt):
    inv_dt = F32(1.0 / dt) if dt != 0 else F32(np.inf)
    p1 = fma32(F32(decay), p, drive * e)
    with np.errstate(invalid="ignore"):
        return p1, inv_dt * (p1 - p)


def drude_ref(e, j, drive, decay):
    return fma32(F32(decay), j, drive * e)


def lorentz_ref(e, p, j, drive, decay, restoring, dt):
    j1 = fma32(drive, e, F32(decay) * j - F32(restoring) * p)
    return fma32(F32(dt), j1, p), j1


def apply_ref(e, j, inv_eps, dt):
    return fma32(-(F32(dt) * j), inv_eps, e)


def modulated_factor(mod_cos, mod_sin, mod_omega, time):
    phase = mod_omega * F32(time)
    with np.errstate(invalid="ignore"):
        s = np.sin(phase.astype(np.float64)).astype(F32)
        c = np.cos(phase.astype(np.float64)).astype(F32)
    return fma32(mod_cos, c, F32(1)) - mod_sin * s


def apply_modulated_ref(e, j, inv_eps, mod_cos, mod_sin, mod_omega, clock, dt):
    m0 = modulated_factor(mod_cos, mod_sin, mod_omega, clock[1])
    m = np.fmax(m0, FLOOR)
    return e - ((F32(dt) * j) * inv_eps) / m


def t(a):
    return torch.from_numpy(np.array(a, dtype=np.float32, copy=True))


SHAPES = [(7,), (3, 4, 5), (5, 61), (2, 3, 4, 5), ()]


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


def dyad(rng, shape):
    """Small integers times 1/4: every product and sum below stays exact."""
    return np.asarray(rng.integers(-8, 9, size=shape) * 0.25, dtype=F32)


def randn(rng, shape):
    return rng.standard_normal(shape).astype(F32)


# --- pole recursions ----------------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("decay, dt", [(0.93, 0.37), (-1.25, 3.0e-3), (1.0, 1.0)])
def test_debye_matches_reference(ops, rng, shape, decay, dt):
    e, p, j, drive = (randn(rng, shape) for _ in range(4))
    pt, jt = t(p), t(j)
    ops.update_debye_current(t(e), pt, jt, t(drive), decay, dt)
    p1, j1 = debye_ref(e, p, drive, decay, dt)
    assert_bits(pt, p1)
    assert_bits(jt, j1)


def test_debye_never_reads_incoming_current(ops, rng):
    e, p, drive = (randn(rng, (4, 70)) for _ in range(3))
    outs = []
    for fill in (0.0, np.nan, 1.0e30):
        pt, jt = t(p), torch.full((4, 70), fill)
        ops.update_debye_current(t(e), pt, jt, t(drive), 0.75, 0.1)
        outs.append((pt.numpy(), jt.numpy()))
    for po, jo in outs[1:]:
        assert_bits(po, outs[0][0])
        assert_bits(jo, outs[0][1])


def test_debye_zero_dt_gives_infinite_or_nan_current(ops):
    # The first element's polarization changes, the second's does not.
    e = t([1.0, 0.0])
    p = t([0.5, 0.5])
    j = t([7.0, 7.0])
    ops.update_debye_current(e, p, j, t([2.0, 2.0]), 1.0, 0.0)
    assert p.tolist() == [2.5, 0.5]
    assert j[0].item() == float("inf")
    assert np.isnan(j[1].item())


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("decay", [0.875, -0.3, 0.0])
def test_drude_matches_reference(ops, rng, shape, decay):
    e, j, drive = (randn(rng, shape) for _ in range(3))
    jt = t(j)
    ops.update_drude_current(t(e), jt, t(drive), decay)
    assert_bits(jt, drude_ref(e, j, drive, decay))


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("decay, restoring, dt", [(0.9, 0.2, 0.05), (-0.5, -1.5, 2.0)])
def test_lorentz_matches_reference(ops, rng, shape, decay, restoring, dt):
    e, p, j, drive = (randn(rng, shape) for _ in range(4))
    pt, jt = t(p), t(j)
    ops.update_lorentz_current(t(e), pt, jt, t(drive), decay, restoring, dt)
    p1, j1 = lorentz_ref(e, p, j, drive, decay, restoring, dt)
    assert_bits(jt, j1)
    assert_bits(pt, p1)


def test_lorentz_free_pole_keeps_current_and_grows_polarization(ops, rng):
    e = randn(rng, (3, 5))
    j = dyad(rng, (3, 5))
    pt, jt = torch.zeros(3, 5), t(j)
    for step in range(1, 4):
        ops.update_lorentz_current(t(e), pt, jt, torch.zeros(3, 5), 1.0, 0.0, 0.5)
        assert_bits(jt, j)
        assert_bits(pt, step * 0.5 * j)


# --- polarization current -----------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPES)
def test_apply_polarization_matches_fused_reference(ops, rng, shape):
    e, j, inv_eps = (randn(rng, shape) for _ in range(3))
    et = t(e)
    ops.apply_polarization_current(et, t(j), t(inv_eps), 0.3)
    assert_bits(et, apply_ref(e, j, inv_eps, 0.3))


def modulated_inputs(rng, shape, amplitude, omega):
    return dict(
        current=randn(rng, shape),
        inv_permittivity=(0.5 + rng.random(shape)).astype(F32),
        mod_cos=(amplitude * rng.uniform(-1, 1, shape)).astype(F32),
        mod_sin=(amplitude * rng.uniform(-1, 1, shape)).astype(F32),
        mod_omega=(omega * rng.random(shape)).astype(F32),
    )


def run_modulated(ops, e, d, clock, dt):
    et = t(e)
    ops.apply_polarization_current_modulated(
        et, t(d["current"]), t(d["inv_permittivity"]), t(d["mod_cos"]), t(d["mod_sin"]),
        t(d["mod_omega"]), t(clock), dt)
    return et.numpy()


@pytest.mark.parametrize("shape", SHAPES)
def test_modulated_with_zero_amplitude_equals_plain(ops, rng, shape):
    # Dyadic data keep every product exact, so the fused and the unfused forms agree bitwise.
    e = dyad(rng, shape)
    d = {k: dyad(rng, shape) for k in ("current", "inv_permittivity")}
    d.update(mod_cos=np.zeros(shape, F32), mod_sin=np.zeros(shape, F32),
             mod_omega=(3.0 * rng.random(shape)).astype(F32))
    modulated = run_modulated(ops, e, d, [0.0, 1.7], 0.5)
    plain = t(e)
    ops.apply_polarization_current(plain, t(d["current"]), t(d["inv_permittivity"]), 0.5)
    assert_bits(modulated, plain.numpy())


@pytest.mark.parametrize("shape", [(5, 61), (2, 3, 4, 5)])
@pytest.mark.parametrize("amplitude, omega, time", [(0.5, 2.0, 0.75), (0.9, 40.0, 13.0)])
def test_modulated_matches_reference(ops, rng, shape, amplitude, omega, time):
    e = randn(rng, shape)
    d = modulated_inputs(rng, shape, amplitude, omega)
    out = run_modulated(ops, e, d, [0.0, time], 0.2)
    expected = apply_modulated_ref(e, d["current"], d["inv_permittivity"], d["mod_cos"],
                                   d["mod_sin"], d["mod_omega"], [0.0, time], 0.2)
    np.testing.assert_allclose(out, expected, rtol=2e-6, atol=2e-6)


def test_modulated_zero_omega_and_factor_floor(ops):
    # mod_omega = 0: m = max(1 + mod_cos, 1e-6); at or below 1e-6, and for NaN, divide by 1e-6.
    mod_cos = t([0.5, -0.5, -1.0, -2.0, np.nan, 0.0])
    n = mod_cos.numel()
    e = torch.zeros(n)
    current = torch.full((n,), 2.0)
    inv_eps = torch.full((n,), 0.25)
    ops.apply_polarization_current_modulated(e, current, inv_eps, mod_cos, torch.ones(n),
                                             torch.zeros(n), t([5.0, 9.0]), 1.0)
    m = np.fmax(1.0 + mod_cos.numpy(), FLOOR)
    m[4] = FLOOR
    assert_bits(e, -(F32(0.5) / m.astype(F32)))


def test_modulated_infinite_phase_divides_by_floor(ops):
    e = torch.zeros(2)
    ops.apply_polarization_current_modulated(e, t([1.0, 1.0]), t([1.0, 1.0]), t([0.5, 0.5]),
                                             t([0.5, 0.5]), t([np.inf, 0.0]), t([0.0, 1.0]),
                                             1.0e-6)
    assert_bits(e, [-1.0, -(F32(1.0e-6) / F32(1.5))])


def test_modulated_ignores_clock_element_zero(ops, rng):
    e = randn(rng, (4, 9))
    d = modulated_inputs(rng, (4, 9), 0.8, 5.0)
    first = run_modulated(ops, e, d, [0.0, 2.5], 0.1)
    for t0 in (-3.0, 1.0e9, np.nan):
        assert_bits(run_modulated(ops, e, d, [t0, 2.5], 0.1), first)


# --- checks -------------------------------------------------------------------------------

def pole_arguments(shape=(3, 4)):
    def z():
        return torch.zeros(shape)
    return {
        "update_debye_current": ([z(), z(), z(), z(), 0.5, 0.1],
                                 ["electric", "polarization", "current", "drive"]),
        "update_drude_current": ([z(), z(), z(), 0.5], ["electric", "current", "drive"]),
        "update_lorentz_current": ([z(), z(), z(), z(), 0.5, 0.2, 0.1],
                                   ["electric", "polarization", "current", "drive"]),
        "apply_polarization_current": ([z(), z(), z(), 0.1],
                                       ["electric", "current", "inv_permittivity"]),
        "apply_polarization_current_modulated": (
            [z(), z(), z(), z(), z(), z(), torch.zeros(2), 0.1],
            ["electric", "current", "inv_permittivity", "mod_cos", "mod_sin", "mod_omega"]),
    }


BREAKS = [
    ("meta", meta, "check_cuda_tensor", SHARED, " must be a CUDA tensor"),
    ("float64", as_float64, "check_float32_tensor", SHARED, " must be float32"),
    ("strided", lambda x: torch.zeros(3, 8)[:, ::2], "check_contiguous_tensor", SHARED,
     " must be contiguous"),
    ("transposed", lambda x: torch.zeros(4, 3).t(), "check_contiguous_tensor", SHARED,
     " must be contiguous"),
    ("flat", lambda x: torch.zeros(12), "check_matching_field", UNIT, " must match field shape"),
    ("column", lambda x: torch.zeros(3, 4, 1), "check_matching_field", UNIT,
     " must match field shape"),
]


def pole_cases():
    for op, (args, names) in pole_arguments().items():
        positions = [i for i, a in enumerate(args) if isinstance(a, torch.Tensor)]
        for position, name in zip(positions, names):
            for label, breaker, function, path, text in BREAKS:
                if name == "electric" and function == "check_matching_field":
                    continue
                yield pytest.param(op, position, name, breaker, function, path, text,
                                   id=f"{op}-{name}-{label}")


@pytest.mark.parametrize("op, position, name, breaker, function, path, text", list(pole_cases()))
def test_pole_operator_checks(ops, op, position, name, breaker, function, path, text):
    args, _ = pole_arguments()[op]
    for a in args:
        if isinstance(a, torch.Tensor):
            a.fill_(1.5)
    args[position] = breaker(args[position])
    with pytest.raises(RuntimeError, match=message_pattern(function, path, name + text)):
        cpu_kernel(getattr(ops, op), *args)
    # Nothing was launched: the intact tensors keep their values.
    for i, a in enumerate(args):
        if isinstance(a, torch.Tensor) and i != position:
            assert torch.all(a == 1.5)


def test_checks_follow_argument_order(ops):
    # Every argument broken: the first tensor in the documented order is reported.
    args, _ = pole_arguments()["apply_polarization_current_modulated"]
    args[1] = torch.zeros(12)
    args[2] = torch.zeros(3, 4).double()
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_matching_field", UNIT, "current must match field shape")):
        ops.apply_polarization_current_modulated(*args)


CLOCK = "modulation_time must be a contiguous float32 CUDA tensor with two elements"


@pytest.mark.parametrize("clock, function, path, sentence", [
    (torch.zeros(1, 2), "apply_polarization_current_modulated_cuda", UNIT, CLOCK),
    (torch.zeros(3), "apply_polarization_current_modulated_cuda", UNIT, CLOCK),
    (torch.zeros(1), "apply_polarization_current_modulated_cuda", UNIT, CLOCK),
    (torch.zeros(()), "apply_polarization_current_modulated_cuda", UNIT, CLOCK),
    (torch.zeros(4)[::2], "check_contiguous_tensor", SHARED, "modulation_time must be contiguous"),
    (torch.zeros(2).double(), "check_float32_tensor", SHARED, "modulation_time must be float32"),
    (torch.zeros(2, device="meta"), "check_cuda_tensor", SHARED,
     "modulation_time must be a CUDA tensor"),
])
def test_modulation_clock_checks(ops, clock, function, path, sentence):
    args, _ = pole_arguments()["apply_polarization_current_modulated"]
    args[6] = clock
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        cpu_kernel(ops.apply_polarization_current_modulated, *args)


@pytest.mark.parametrize("op", list(pole_arguments()))
def test_empty_electric_fails_in_launch(ops, op):
    args, _ = pole_arguments((0, 3))[op]
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        getattr(ops, op)(*args)
