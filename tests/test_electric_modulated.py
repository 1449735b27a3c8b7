"""Modulation clock and the time-modulated standard and CPML E updates."""
import math

import numpy as np
import pytest
import torch

import electric_complex_reference as ref
import face_codes
from helpers import dyadic, message_pattern

UNIT = "fdtd/cuda/kernels/electric.cu"
SHARED = "fdtd/cuda/kernels/../tensors.h"

# Boundary code sets (A low, A high, B low, B high) that reach every face rule; then each
# code of the one list (and unlisted ones) on every face, and mixes of them.
CODE_SETS = face_codes.with_every_code([
    (3, 3, 3, 3),
    (2, 2, 5, 5),
    (5, 2, 2, 5),
    (4, 0, 1, 5),
    (0, 1, 0, 1),
    (-1, 6, 2, 4),
])


def make_inputs(component, n, rng, data=None, omega=0.0, amplitude=0.5):
    """Field, partners, coefficients, spacing vectors and modulation tensors (NumPy)."""
    data = data or (lambda shape: rng.standard_normal(shape).astype(np.float32))
    _, _, _, a, b = ref.COMPONENTS[component]
    e_shape, first_shape, second_shape = ref.shapes(component, n)
    out = {
        "e": data(e_shape),
        "first": data(first_shape),
        "second": data(second_shape),
        "decay": (0.5 + 0.5 * rng.random(e_shape)).astype(np.float32),
        "curl": (0.25 + rng.random(e_shape)).astype(np.float32),
        "inv_a": (0.5 + rng.random(n[a])).astype(np.float32),
        "inv_b": (0.5 + rng.random(n[b])).astype(np.float32),
        "mod_cos": (amplitude * rng.uniform(-1, 1, e_shape)).astype(np.float32),
        "mod_sin": (amplitude * rng.uniform(-1, 1, e_shape)).astype(np.float32),
        "mod_omega": (omega * rng.random(e_shape)).astype(np.float32),
    }
    return out


def as_torch(d):
    return {k: torch.from_numpy(np.array(v, dtype=np.float32, copy=True)) for k, v in d.items()}


def run_modulated(ops, component, t, clock, codes):
    getattr(ops, f"update_electric_{component}_modulated")(
        t["e"], t["first"], t["second"], t["decay"], t["curl"], t["mod_cos"], t["mod_sin"],
        t["mod_omega"], clock, t["inv_a"], t["inv_b"], *codes)


def clock_tensor(t0, t1):
    return torch.tensor([t0, t1], dtype=torch.float32)


# --- modulation clock --------------------------------------------------------------------

@pytest.mark.parametrize("start, dt", [
    ((0.0, 0.5), 0.5),
    ((1.25, 2.5), 0.0),
    ((3.0, -1.0), 0.1),            # dt narrowed to float32 once on the host
    ((2.0**24, 2.0**24), 1.0),     # past t/dt = 2^24 the float32 clock no longer advances
])
def test_advance_modulation_time(ops, start, dt):
    clock = clock_tensor(*start)
    ops.advance_modulation_time(clock, dt)
    t1 = np.float32(start[1])
    assert clock[0].item() == t1
    assert np.float32(clock[1].item()) == np.float32(t1 + np.float32(dt))


def test_clock_stalls_past_2_to_the_24_steps(ops):
    clock = clock_tensor(2.0**24 - 2, 2.0**24 - 1)
    for _ in range(4):
        ops.advance_modulation_time(clock, 1.0)
    assert clock.tolist() == [2.0**24, 2.0**24]


@pytest.mark.parametrize("clock, function, path, sentence", [
    (torch.zeros(2, 1), "advance_modulation_time_cuda", UNIT,
     "modulation_time must be a contiguous float32 CUDA tensor with two elements"),
    (torch.zeros(3), "advance_modulation_time_cuda", UNIT,
     "modulation_time must be a contiguous float32 CUDA tensor with two elements"),
    (torch.zeros(2, dtype=torch.float64), "check_float32_tensor", SHARED,
     "modulation_time must be float32"),
    (torch.zeros(4)[::2], "check_contiguous_tensor", SHARED,
     "modulation_time must be contiguous"),
])
def test_advance_modulation_time_rejects(ops, clock, function, path, sentence):
    before = clock.clone()
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        ops.advance_modulation_time(clock, 0.5)
    assert torch.equal(clock, before)


# --- modulated standard E update ---------------------------------------------------------

SIZES = {"ex": (3, 5, 6), "ey": (5, 3, 6), "ez": (6, 5, 3)}


@pytest.mark.parametrize("component", ["ex", "ey", "ez"])
@pytest.mark.parametrize("codes", CODE_SETS)
def test_modulated_static_factor_matches_reference_exactly(ops, component, codes):
    # mod_omega = 0: the factor is exactly 1 + mod_cos and the reference is bit-exact.
    rng = np.random.default_rng(abs(hash((component, codes))) % 2**32)
    d = make_inputs(component, SIZES[component], rng)
    clock = (0.75, 1.5)
    expected = ref.modulated_update(component, d["e"], d["first"], d["second"], d["decay"],
                                    d["curl"], (d["mod_cos"], d["mod_sin"], d["mod_omega"]),
                                    clock, d["inv_a"], d["inv_b"], codes)
    t = as_torch(d)
    run_modulated(ops, component, t, clock_tensor(*clock), codes)
    np.testing.assert_array_equal(t["e"].numpy().view(np.int32), expected.view(np.int32))


@pytest.mark.parametrize("component", ["ex", "ey", "ez"])
@pytest.mark.parametrize("codes", [(3, 3, 3, 3), (2, 5, 4, 1)])
def test_modulated_oscillating_factor_matches_reference(ops, component, codes):
    rng = np.random.default_rng(7)
    d = make_inputs(component, SIZES[component], rng, omega=6.0)
    clock = (1.25, 1.375)
    expected = ref.modulated_update(component, d["e"], d["first"], d["second"], d["decay"],
                                    d["curl"], (d["mod_cos"], d["mod_sin"], d["mod_omega"]),
                                    clock, d["inv_a"], d["inv_b"], codes)
    t = as_torch(d)
    run_modulated(ops, component, t, clock_tensor(*clock), codes)
    got = t["e"].numpy()
    # sinf/cosf may differ from the reference by an ulp, which the division by m(t1) and the
    # cancellation in the final fma can amplify: allow a few ulps of the node's largest term.
    scale = np.maximum(np.abs(d["e"] * d["decay"]), 1.0)
    assert np.all(np.abs(got - expected) <= 32 * np.finfo(np.float32).eps * scale)
    assert np.any(got != d["e"])


@pytest.mark.parametrize("component", ["ex", "ey", "ez"])
@pytest.mark.parametrize("codes", [(3, 3, 3, 3), (2, 2, 5, 5), (0, 4, 1, 6)])
def test_zero_amplitude_equals_standard_face_aware_update(ops, component, codes):
    # Every code set has a code other than 0 and 1, so the standard update runs its
    # face-aware kernel, whose operation order the modulated update shares.
    rng = np.random.default_rng(11)
    d = make_inputs(component, SIZES[component], rng, omega=3.0, amplitude=0.0)
    t = as_torch(d)
    plain = t["e"].clone()
    run_modulated(ops, component, t, clock_tensor(0.5, 0.625), codes)
    getattr(ops, f"update_electric_{component}_standard")(
        plain, t["first"], t["second"], t["decay"], t["curl"], t["inv_a"], t["inv_b"], *codes,
        None, None)
    np.testing.assert_array_equal(t["e"].numpy().view(np.int32), plain.numpy().view(np.int32))


# Factors at t1 that the floor replaces: zero, negative, below 1e-6 and NaN. At t0 = 0 the
# factor is 1, so only the divisor changes.
@pytest.mark.parametrize("mod_sin, t1, omega", [
    (1.0, np.float32(math.pi / 2), 1.0),          # sin = 1 exactly: m1 = 0
    (3.0, np.float32(math.pi / 2), 1.0),          # m1 = -2
    (1.0 - 2.0**-23, np.float32(math.pi / 2), 1.0),  # m1 = 2^-23 < 1e-6
    (0.5, np.inf, 0.0),                           # phase 0 * inf = NaN: m1 = NaN
])
def test_factor_at_or_below_floor_divides_by_floor(ops, mod_sin, t1, omega):
    rng = np.random.default_rng(3)
    d = make_inputs("ex", (2, 4, 4), rng)
    d["mod_cos"][:] = 0
    d["mod_sin"][:] = mod_sin
    d["mod_omega"][:] = omega
    codes = (3, 3, 3, 3)
    t = as_torch(d)
    run_modulated(ops, "ex", t, clock_tensor(0.0, t1), codes)
    term = ref.face_difference(d["second"], 1, 4, d["inv_a"], 3, 3) - \
        ref.face_difference(d["first"], 2, 4, d["inv_b"], 3, 3)
    r = np.float32(1) / ref.FLOOR
    expected = ref.fma32(d["e"], (np.float32(1) * d["decay"]) * r, term * (d["curl"] * r))
    np.testing.assert_array_equal(t["e"].numpy().view(np.int32), expected.view(np.int32))


def test_held_and_zeroed_faces_ignore_the_factor(ops):
    rng = np.random.default_rng(5)
    d = make_inputs("ez", (4, 4, 3), rng, omega=2.0)
    d["e"][:] = -3.0  # a zeroed face must become +0.0
    t = as_torch(d)
    run_modulated(ops, "ez", t, clock_tensor(0.1, 0.2), (4, 0, 1, 3))
    e = t["e"].numpy()
    assert np.all(e[0].view(np.int32) == 0)                 # x low zeroed: +0.0
    assert np.all(e[-1, 1:] == -3.0) and np.all(e[1:-1, 0] == -3.0)  # held faces unchanged
    assert np.all(e[1:-1, 1:] != -3.0)


def modulated_args(overrides):
    rng = np.random.default_rng(0)
    t = as_torch(make_inputs("ex", (2, 3, 4), rng))
    t["clock"] = clock_tensor(0.0, 0.5)
    t.update(overrides)
    return t


@pytest.mark.parametrize("overrides, function, sentence", [
    ({"decay": torch.zeros(2, 3, 5)}, "check_electric_inputs", "decay must match field shape"),
    ({"mod_sin": torch.zeros(2, 3, 5), "first": torch.zeros(2, 3, 4)},
     "check_modulation_fields", "mod_sin must match field shape"),
    ({"clock": torch.zeros(3), "first": torch.zeros(2, 3, 4)}, "check_modulation_time",
     "modulation_time must be a contiguous float32 CUDA tensor with two elements"),
    ({"first": torch.zeros(2, 3, 4), "inv_b": torch.zeros(3)}, "check_rank3_shape",
     "hy has an incompatible Yee-grid shape"),
    ({"second": torch.zeros(2, 3, 4)}, "check_rank3_shape",
     "hz has an incompatible Yee-grid shape"),
    ({"inv_b": torch.zeros(3)}, "check_vector_input", "inv_dz length must match CPML field axis"),
])
def test_modulated_update_check_order(ops, overrides, function, sentence):
    t = modulated_args(overrides)
    before = t["e"].clone()
    with pytest.raises(RuntimeError, match=message_pattern(function, UNIT, sentence)):
        ops.update_electric_ex_modulated(t["e"], t["first"], t["second"], t["decay"], t["curl"],
                                         t["mod_cos"], t["mod_sin"], t["mod_omega"], t["clock"],
                                         t["inv_a"], t["inv_b"], 3, 3, 3, 3)
    assert torch.equal(t["e"], before)


# --- modulated CPML E updates ------------------------------------------------------------

def make_cpml(component, n, rng, slabs=None):
    """psi pair and CPML coefficient vectors for the two derivative axes."""
    _, _, _, a, b = ref.COMPONENTS[component]
    psi = []
    coeffs = []
    for axis, slab in zip((a, b), slabs or (None, None)):
        shape = list(n)
        if slab is not None:
            shape[axis] = slab[0] + slab[2]
        psi.append(rng.standard_normal(shape).astype(np.float32))
        coeffs.append(((0.5 + 0.5 * rng.random(n[axis])).astype(np.float32),
                       (0.9 * rng.random(n[axis])).astype(np.float32),
                       (-0.5 * rng.random(n[axis])).astype(np.float32)))
    return psi, coeffs


def run_cpml_modulated(ops, component, t, clock, psi, coeffs, codes, slabs=None):
    name = f"update_electric_{component}_cpml_modulated" + ("_compressed" if slabs else "")
    args = [t["e"], t["first"], t["second"], t["decay"], t["curl"], t["mod_cos"], t["mod_sin"],
            t["mod_omega"], clock, psi[0], psi[1], *coeffs[0], *coeffs[1], t["inv_a"],
            t["inv_b"], *codes]
    if slabs:
        args += [*slabs[0], *slabs[1]]
    getattr(ops, name)(*args)


# Compact slabs (low length, high start, high length) per derivative axis, with nodes between
# the slabs, slabs covering every node and empty slabs.
SLAB_CASES = [
    None,
    ((1, 4, 2), (2, 4, 2)),
    ((0, 6, 0), (6, 6, 0)),
    ((2, 1, 3), (0, 3, 3)),  # overlapping slabs: the low slab wins
]


@pytest.mark.parametrize("component", ["ex", "ey", "ez"])
@pytest.mark.parametrize("slabs", SLAB_CASES)
@pytest.mark.parametrize("codes", [(3, 2, 5, 3), (4, 1, 2, 2)])
def test_cpml_modulated_matches_reference_exactly(ops, component, slabs, codes):
    n = (6, 6, 6)
    rng = np.random.default_rng(abs(hash((component, str(slabs), codes))) % 2**32)
    d = make_inputs(component, n, rng)
    psi, coeffs = make_cpml(component, n, rng, slabs)
    clock = (0.25, 0.5)
    expected = ref.cpml_modulated_update(
        component, d["e"], d["first"], d["second"], d["decay"], d["curl"],
        (d["mod_cos"], d["mod_sin"], d["mod_omega"]), clock, psi, coeffs, d["inv_a"],
        d["inv_b"], codes, slabs)
    t = as_torch(d)
    psi_t = ref.to_torch(*psi)
    coeffs_t = [ref.to_torch(*c) for c in coeffs]
    run_cpml_modulated(ops, component, t, clock_tensor(*clock), psi_t, coeffs_t, codes, slabs)
    for got, want in zip([t["e"], *psi_t], expected):
        np.testing.assert_array_equal(got.numpy().view(np.int32), want.view(np.int32))


@pytest.mark.parametrize("component", ["ex", "ey"])
def test_cpml_modulated_oscillating_factor(ops, component):
    n = (5, 5, 5)
    rng = np.random.default_rng(19)
    d = make_inputs(component, n, rng, omega=4.0)
    psi, coeffs = make_cpml(component, n, rng)
    clock = (2.0, 2.125)
    want_e, want_pa, want_pb = ref.cpml_modulated_update(
        component, d["e"], d["first"], d["second"], d["decay"], d["curl"],
        (d["mod_cos"], d["mod_sin"], d["mod_omega"]), clock, psi, coeffs, d["inv_a"],
        d["inv_b"], (2, 2, 5, 3))
    t = as_torch(d)
    psi_t = ref.to_torch(*psi)
    run_cpml_modulated(ops, component, t, clock_tensor(*clock), psi_t,
                       [ref.to_torch(*c) for c in coeffs], (2, 2, 5, 3))
    scale = np.maximum(np.abs(d["e"] * d["decay"]), 1.0)
    assert np.all(np.abs(t["e"].numpy() - want_e) <= 32 * np.finfo(np.float32).eps * scale)
    # The psi recursion is not modulated.
    np.testing.assert_array_equal(psi_t[0].numpy(), want_pa)
    np.testing.assert_array_equal(psi_t[1].numpy(), want_pb)


def run_cpml_plain(ops, component, t, psi, coeffs, codes, slabs=None):
    name = f"update_electric_{component}_cpml" + ("_compressed" if slabs else "")
    args = [t["e"], t["first"], t["second"], t["decay"], t["curl"], psi[0], psi[1], *coeffs[0],
            *coeffs[1], t["inv_a"], t["inv_b"], *codes]
    if slabs:
        args += [*slabs[0], *slabs[1]]
    getattr(ops, name)(*args, None, None)


def exact_inputs(component, n, rng, slabs=None):
    """Short dyadic data and coefficients: every operation is exact, whatever the order."""
    d = make_inputs(component, n, rng, data=lambda shape: dyadic(shape, rng).numpy(),
                    amplitude=0.0)
    def pick(values, shape):
        return rng.choice(np.array(values, np.float32), size=shape)
    d["decay"] = pick([0.5, 1.0], d["e"].shape)
    d["curl"] = pick([0.25, 0.5, 1.5], d["e"].shape)
    d["inv_a"] = pick([0.5, 1.0, 2.0], d["inv_a"].shape)
    d["inv_b"] = pick([0.5, 1.0, 2.0], d["inv_b"].shape)
    psi, coeffs = make_cpml(component, n, rng, slabs)
    psi = [dyadic(p.shape, rng).numpy() for p in psi]
    coeffs = [tuple(pick(v, c.shape) for v, c in zip(([0.5, 1.0], [0.0, 0.5], [0.0, -0.5]), cs))
              for cs in coeffs]
    return d, psi, coeffs


@pytest.mark.parametrize("component", ["ex", "ey", "ez"])
@pytest.mark.parametrize("slabs", [None, ((1, 4, 2), (2, 3, 3))])
@pytest.mark.parametrize("exact", [False, True])
def test_zero_amplitude_cpml_against_unmodulated_cpml(ops, component, slabs, exact):
    # Codes other than 0 and 1 keep the unmodulated update on its face-aware kernel. The
    # psi recursion is the same in both families; the compact families also share the
    # curl term's order, the full ones only agree where arithmetic is exact.
    n = (5, 6, 6)
    codes = (2, 5, 3, 2)
    rng = np.random.default_rng(61)
    if exact:
        d, psi, coeffs = exact_inputs(component, n, rng, slabs)
    else:
        d = make_inputs(component, n, rng, omega=2.0, amplitude=0.0)
        psi, coeffs = make_cpml(component, n, rng, slabs)
    coeffs_t = [ref.to_torch(*c) for c in coeffs]
    t = as_torch(d)
    psi_mod = ref.to_torch(*psi)
    run_cpml_modulated(ops, component, t, clock_tensor(0.5, 0.75), psi_mod, coeffs_t, codes,
                       slabs)
    plain = as_torch(d)
    psi_plain = ref.to_torch(*psi)
    run_cpml_plain(ops, component, plain, psi_plain, coeffs_t, codes, slabs)
    for x, y in zip(psi_mod, psi_plain):
        np.testing.assert_array_equal(x.numpy().view(np.int32), y.numpy().view(np.int32))
    if slabs is not None or exact:
        np.testing.assert_array_equal(t["e"].numpy().view(np.int32),
                                      plain["e"].numpy().view(np.int32))
    else:
        np.testing.assert_allclose(t["e"].numpy(), plain["e"].numpy(), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("slabs, sentence", [
    (((-1, 0, 3), (2, 2, 2)),
     "psi_first compact lengths must be nonnegative with a sum below 2^31"),
    (((1, 3, 1), (5, 0, -3)),
     "psi_second compact lengths must be nonnegative with a sum below 2^31"),
])
def test_compact_lengths_that_describe_no_layout_are_rejected(ops, slabs, sentence):
    # Lengths whose sum matches the psi extent pass the shape check, but a negative length
    # would send the compact index outside psi: the update refuses them and writes nothing.
    n = (3, 5, 4)
    rng = np.random.default_rng(23)
    d = make_inputs("ex", n, rng)
    psi, coeffs = make_cpml("ex", n, rng, slabs)
    t = as_torch(d)
    psi_t = ref.to_torch(*psi)
    before = [x.clone() for x in (t["e"], *psi_t)]
    with pytest.raises(RuntimeError,
                       match=message_pattern("check_compact_psi_lengths", UNIT, sentence)):
        run_cpml_modulated(ops, "ex", t, clock_tensor(0.0, 0.5), psi_t,
                           [ref.to_torch(*c) for c in coeffs], (3, 3, 3, 3), slabs)
    for x, y in zip((t["e"], *psi_t), before):
        assert torch.equal(x, y)


@pytest.mark.parametrize("slabs, overrides, function, sentence", [
    (None, {"psi_b": torch.zeros(3, 4, 4), "mod_cos": torch.zeros(1)},
     "check_electric_cpml_inputs", "psi_second must match field shape"),
    (None, {"c_b": torch.zeros(4), "clock": torch.zeros(3)}, "check_vector_input",
     "c_second length must match CPML field axis"),
    (None, {"mod_omega": torch.zeros(3, 4, 4), "clock": torch.zeros(3)},
     "check_modulation_fields", "mod_omega must match field shape"),
    (None, {"clock": torch.zeros(1, 2), "first": torch.zeros(3, 4, 5)}, "check_modulation_time",
     "modulation_time must be a contiguous float32 CUDA tensor with two elements"),
    (None, {"second": torch.zeros(3, 4, 5), "inv_a": torch.zeros(1)}, "check_rank3_shape",
     "hz has an incompatible Yee-grid shape"),
    (((1, 3, 1), (1, 4, 1)), {"psi_a": torch.zeros(3, 3, 5), "mod_sin": torch.zeros(1)},
     "check_compact_psi_input", "psi_first shape does not match compact CPML layout"),
    (((1, 3, 1), (1, 4, 1)), {"inv_b": torch.zeros(4)}, "check_vector_input",
     "inv_dz length must match CPML field axis"),
])
def test_cpml_modulated_check_order(ops, slabs, overrides, function, sentence):
    n = (3, 4, 5)
    rng = np.random.default_rng(67)
    t = as_torch(make_inputs("ex", n, rng))
    psi, coeffs = make_cpml("ex", n, rng, slabs)
    t["psi_a"], t["psi_b"] = ref.to_torch(*psi)
    (t["ik_a"], t["b_a"], t["c_a"]), (t["ik_b"], t["b_b"], t["c_b"]) = \
        [ref.to_torch(*c) for c in coeffs]
    t["clock"] = clock_tensor(0.0, 0.5)
    t.update(overrides)
    before = t["e"].clone()
    with pytest.raises(RuntimeError, match=message_pattern(function, UNIT, sentence)):
        run_cpml_modulated(ops, "ex", t, t["clock"], (t["psi_a"], t["psi_b"]),
                           ((t["ik_a"], t["b_a"], t["c_a"]), (t["ik_b"], t["b_b"], t["c_b"])),
                           (3, 3, 3, 3), slabs)
    assert torch.equal(t["e"], before)


# --- physics: a static modulation slows a pulse by sqrt(1 + alpha) -------------------------

def arrival_time(ops, alpha):
    """Peak arrival time at a probe of a pulse on a line of ex/hy cells along z."""
    nz = 500
    dt = 0.5
    z = np.arange(nz, dtype=np.float64)
    ex = torch.from_numpy(np.exp(-0.5 * ((z - 100) / 12.0) ** 2).astype(np.float32)).view(1, 1, nz)
    hy = torch.zeros(1, 1, nz - 1)
    hz = torch.zeros(1, 0, nz)
    ones = torch.ones(1, 1, nz)
    curl = torch.full((1, 1, nz), dt)
    mod_cos = torch.full((1, 1, nz), float(alpha))
    zeros = torch.zeros(1, 1, nz)
    inv_dy = torch.ones(1)
    inv_dz = torch.ones(nz)
    clock = clock_tensor(-dt, 0.0)
    probe = 350
    samples = []
    for _ in range(int(1.35 * 250 * math.sqrt(1 + alpha) / dt)):
        # hy <- hy - dt * (d ex / dz): the H half step of this line.
        e = ex.view(-1)
        hy.view(-1).sub_(dt * (e[1:] - e[:-1]))
        ops.advance_modulation_time(clock, dt)
        ops.update_electric_ex_modulated(ex, hy, hz, ones, curl, mod_cos, zeros, zeros, clock,
                                         inv_dy, inv_dz, 3, 3, 4, 4)
        samples.append(ex.view(-1)[probe].item())
    s = np.array(samples)
    p = int(np.argmax(s))
    # Parabolic refinement of the peak.
    frac = 0.5 * (s[p - 1] - s[p + 1]) / (s[p - 1] - 2 * s[p] + s[p + 1])
    return (p + 1 + frac) * dt


@pytest.mark.slow
@pytest.mark.parametrize("alpha", [0.5, 1.0, 3.0])
def test_static_modulation_delays_pulse_by_sqrt_one_plus_alpha(ops, alpha):
    base = arrival_time(ops, 0.0)
    slowed = arrival_time(ops, alpha)
    # Travel from z = 100 to the probe at z = 350 starts at t = 0 in both runs.
    assert slowed / base == pytest.approx(math.sqrt(1 + alpha), rel=2e-3)
