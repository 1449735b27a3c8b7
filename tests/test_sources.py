"""Source patches: placement, the plain, continuous-wave and time-shifted patches, checkers."""
import math

import numpy as np
import pytest
import torch

from helpers import LAUNCH_ERROR, SHARED, cpu_kernel, dyadic, fma32, message_pattern

SRC = "fdtd/cuda/kernels/sources.cu"


def place(field, contrib, offsets):
    """NumPy reference of the placement rule: adds the cells of `contrib` that land inside."""
    out = field.copy()
    src, dst = [], []
    for o, p, n in zip(offsets, contrib.shape, field.shape):
        lo, hi = max(o, 0), min(o + p, n)
        if lo >= hi:
            return out
        dst.append(slice(lo, hi))
        src.append(slice(lo - o, hi - o))
    out[tuple(dst)] = out[tuple(dst)] + contrib[tuple(src)]
    return out


# --- one driver per operator whose contributions are exact for dyadic inputs -------------

def run_plain(ops, field, patch, offs, rng):
    ops.add_source_patch(field, patch, *offs, 0.5)
    return patch.numpy() * np.float32(0.5)


def run_cw(ops, field, patch, offs, rng):
    other = dyadic(tuple(patch.shape), rng)
    ops.add_cw_phased_source_patch(field, patch, other, *offs, 2.0, -0.25)
    return patch.numpy() * np.float32(2.0) + other.numpy() * np.float32(-0.25)


def run_ricker_at_peak(ops, field, patch, offs, rng):
    # t = 3, per-cell delay 1, global delay 2: tau = 0 and the ricker value is the amplitude.
    ones = torch.ones_like(patch)
    ops.add_time_shifted_source_patch(field, patch, ones, ones, *offs, 2, 3.0, 1.7, 0.3, 0.75,
                                      0.4, 2.0, 0)
    return patch.numpy() * np.float32(0.75)


def run_slice(ops, field, patch, offs, rng):
    incident = dyadic((7,), rng)
    ops.add_scaled_slice_source_patch(field, patch, incident, 3, *offs, -2.0)
    return np.float32(-2.0) * incident.numpy()[3] * patch.numpy()


def run_line(ops, field, patch, offs, rng):
    incident = dyadic((7,), rng)
    idx = rng.integers(0, 7, size=patch.shape[1]).astype(np.int32)
    ops.add_scaled_line_source_patch(field, patch, incident, torch.from_numpy(idx), 1, *offs, 0.5)
    return (np.float32(0.5) * incident.numpy()[idx])[None, :, None] * patch.numpy()


def run_interpolated(ops, field, patch, offs, rng):
    incident = dyadic((7,), rng)
    whole = rng.integers(0, 7, size=patch.shape)
    positions = torch.from_numpy((whole * 0.5 + 1.0).astype(np.float32))
    ops.add_interpolated_source_patch(field, patch, incident, positions, 1.0, 0.5, *offs, 4.0)
    return np.float32(4.0) * incident.numpy()[whole] * patch.numpy()


EXACT_DRIVERS = {
    "plain": run_plain,
    "cw": run_cw,
    "ricker": run_ricker_at_peak,
    "slice": run_slice,
    "line": run_line,
    "interpolated": run_interpolated,
}


@pytest.mark.parametrize("kind", sorted(EXACT_DRIVERS))
def test_placement_fuzz_matches_reference(ops, kind):
    rng = np.random.default_rng(sum(map(ord, kind)))
    for _ in range(60):
        fshape = tuple(int(v) for v in rng.integers(1, 6, size=3))
        pshape = tuple(int(v) for v in rng.integers(1, 5, size=3))
        offs = tuple(int(rng.integers(-6, n + 3)) for n in fshape)
        field = dyadic(fshape, rng)
        patch = dyadic(pshape, rng)
        before = field.numpy().copy()
        contrib = EXACT_DRIVERS[kind](ops, field, patch, offs, rng)
        np.testing.assert_array_equal(field.numpy(), place(before, contrib, offs),
                                      err_msg=f"{kind} {fshape} {pshape} {offs}")


@pytest.mark.parametrize("kind", sorted(EXACT_DRIVERS))
@pytest.mark.parametrize("offs", [(2**32, 0, 0), (0, 2**32 + 1, 1), (1, 1, -(2**32) + 1),
                                  (2**63 - 1, 0, 0), (0, -(2**63), 0), (-(2**31), 0, 0)])
def test_offsets_beyond_32_bits_never_wrap_into_the_field(ops, kind, offs):
    rng = np.random.default_rng(5)
    field = dyadic((3, 3, 3), rng)
    before = field.clone()
    EXACT_DRIVERS[kind](ops, field, dyadic((2, 2, 2), rng), offs, rng)
    assert torch.equal(field, before)


def test_plain_patch_cases_of_the_description(ops):
    field = torch.zeros(4, 4, 4)
    ops.add_source_patch(field, torch.ones(2, 2, 2), 1, 1, 1, 0.5)
    expect = torch.zeros(4, 4, 4)
    expect[1:3, 1:3, 1:3] = 0.5
    assert torch.equal(field, expect)

    field = torch.zeros(4, 4, 4)
    ops.add_source_patch(field, torch.ones(2, 2, 2), -1, 3, 0, 0.5)
    expect = torch.zeros(4, 4, 4)
    expect[0, 3, 0:2] = 0.5
    assert torch.equal(field, expect)


def test_plain_patch_is_one_fused_multiply_add(ops):
    rng = np.random.default_rng(11)
    field = torch.from_numpy(rng.standard_normal((3, 4, 5)).astype(np.float32))
    patch = torch.from_numpy(rng.standard_normal((3, 4, 5)).astype(np.float32))
    signal = float(np.float32(1.0 / 3.0))
    expect = fma32(np.float32(signal), patch.numpy(), field.numpy())
    unfused = field.numpy() + np.float32(signal) * patch.numpy()
    assert not np.array_equal(expect, unfused)  # the case shows the rounding
    ops.add_source_patch(field, patch, 0, 0, 0, signal)
    np.testing.assert_array_equal(field.numpy(), expect)


def test_zero_signal_still_reads_every_patch_cell(ops):
    field = torch.zeros(2, 2, 2)
    patch = torch.ones(2, 2, 2)
    patch[0, 1, 1] = float("inf")
    patch[1, 0, 0] = float("nan")
    ops.add_source_patch(field, patch, 0, 0, 0, 0.0)
    assert torch.isnan(field[0, 1, 1]) and torch.isnan(field[1, 0, 0])
    assert int(torch.isnan(field).sum()) == 2


def test_cw_phased_rounding_order(ops):
    rng = np.random.default_rng(3)
    shape = (2, 3, 33)
    field, a, b = (torch.from_numpy(rng.standard_normal(shape).astype(np.float32))
                   for _ in range(3))
    sc, ss = np.float32(0.7), np.float32(-1.3)
    term = fma32(sc, a.numpy(), ss * b.numpy())
    expect = field.numpy() + term
    ops.add_cw_phased_source_patch(field, a, b, 0, 0, 0, float(sc), float(ss))
    np.testing.assert_array_equal(field.numpy(), expect)


def test_cw_phased_unit_signals_add_each_patch_exactly(ops):
    rng = np.random.default_rng(4)
    a = torch.from_numpy(rng.standard_normal((2, 2, 2)).astype(np.float32))
    b = torch.from_numpy(rng.standard_normal((2, 2, 2)).astype(np.float32))
    for sc, ss, expect in ((1.0, 0.0, a), (0.0, 1.0, b)):
        field = torch.zeros(2, 2, 2)
        ops.add_cw_phased_source_patch(field, a, b, 0, 0, 0, sc, ss)
        assert torch.equal(field, expect)
    bad = b.clone()
    bad[0, 0, 0] = float("inf")
    field = torch.zeros(2, 2, 2)
    ops.add_cw_phased_source_patch(field, a, bad, 0, 0, 0, 1.0, 0.0)
    assert torch.isnan(field[0, 0, 0]) and not torch.isnan(field[1:]).any()


def shifted_drivers():
    """Every operator whose contained and clipped kernels are separate instances."""
    def plain(ops, field, patch, offs):
        ops.add_source_patch(field, patch, *offs, 0.37)

    def cw(ops, field, patch, offs):
        ops.add_cw_phased_source_patch(field, patch, patch * 0.3, *offs, 0.37, -1.9)

    def shifted(kind):
        def run(ops, field, patch, offs):
            delay = patch * 0.1
            ops.add_time_shifted_source_patch(field, patch, delay, delay, *offs, kind, 0.7, 1.3,
                                              0.9, 1.1, 0.2, 0.05, 0)
        return run

    return {"plain": plain, "cw": cw, "cw_wave": shifted(0), "gaussian": shifted(1),
            "ricker": shifted(2)}


@pytest.mark.parametrize("kind", sorted(shifted_drivers()))
@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("face", ["low", "high"])
def test_contained_and_clipped_instances_give_the_same_bits(ops, kind, axis, face):
    run = shifted_drivers()[kind]
    rng = np.random.default_rng(8 + axis)
    fshape, cshape = (4, 5, 6), [2, 3, 4]
    field0 = torch.from_numpy(rng.standard_normal(fshape).astype(np.float32))
    core = torch.from_numpy(rng.standard_normal(cshape).astype(np.float32))
    offs = [0, 0, 0] if face == "low" else [n - c for n, c in zip(fshape, cshape)]
    contained = field0.clone()
    run(ops, contained, core, tuple(offs))
    # The same cells, with one extra plane that hangs off the chosen face of `axis`.
    bshape = list(cshape)
    bshape[axis] += 1
    big = torch.from_numpy(rng.standard_normal(bshape).astype(np.float32))
    sl = [slice(None)] * 3
    sl[axis] = slice(1, None) if face == "low" else slice(0, cshape[axis])
    big[tuple(sl)] = core
    big_offs = list(offs)
    if face == "low":
        big_offs[axis] -= 1
    clipped = field0.clone()
    run(ops, clipped, big.contiguous(), tuple(big_offs))
    assert torch.equal(contained, clipped)


# --- time-shifted waveforms -------------------------------------------------------------

TWO_PI = float(np.float32(2 * math.pi))
PI = float(np.float32(math.pi))


def closed_form(kind, t, d, f, fwidth, amp, phase, delay):
    if kind == 0:
        return amp * np.cos(2 * math.pi * f * (t - d) + phase)
    tau = t - d - delay
    if kind == 1:
        return amp * np.exp(-0.5 * (2 * math.pi * max(fwidth, 1e-30 / (2 * math.pi)) * tau) ** 2) \
            * np.cos(2 * math.pi * f * tau + phase)
    x = math.pi * f * tau
    return amp * (1 - 2 * x * x) * np.exp(-x * x)


@pytest.mark.parametrize("kind", [0, 1, 2])
@pytest.mark.parametrize("t", [0.0, 0.45, 1.3, 2.9])
def test_waveforms_follow_their_closed_forms_with_per_cell_delays(ops, kind, t):
    rng = np.random.default_rng(kind * 10 + int(t * 10))
    shape = (2, 3, 4)
    patch = torch.from_numpy(rng.uniform(0.5, 1.5, shape).astype(np.float32))
    delays = torch.from_numpy(rng.uniform(0.0, 1.0, shape).astype(np.float32))
    field = torch.zeros(shape)
    args = dict(f=1.25, fwidth=0.8, amp=1.5, phase=0.3, delay=0.6)
    ops.add_time_shifted_source_patch(field, patch, delays, delays, 0, 0, 0, kind, t, args["f"],
                                      args["fwidth"], args["amp"], args["phase"], args["delay"], 0)
    d = delays.numpy().astype(np.float64)
    expect = patch.numpy() * closed_form(kind, t, d, **args)
    np.testing.assert_allclose(field.numpy(), expect, rtol=0, atol=2e-5)


def test_time_kind_outside_zero_and_one_is_ricker(ops):
    shape = (1, 2, 3)
    patch = torch.ones(shape)
    delays = torch.linspace(0, 1, 6).reshape(shape).contiguous()
    results = []
    for kind in (2, 5, -1, 2**40):
        field = torch.zeros(shape)
        ops.add_time_shifted_source_patch(field, patch, delays, delays, 0, 0, 0, kind, 1.1, 0.9,
                                          0.2, 1.0, 0.0, 0.3, 0)
        results.append(field)
    assert all(torch.equal(r, results[0]) for r in results)
    expect = closed_form(2, 1.1, delays.numpy().astype(np.float64), 0.9, 0.2, 1.0, 0.0, 0.3)
    np.testing.assert_allclose(results[0].numpy(), expect, atol=2e-6)


def test_ricker_peak_is_exactly_fused_with_the_field(ops):
    rng = np.random.default_rng(2)
    field = torch.from_numpy(rng.standard_normal((2, 2, 2)).astype(np.float32))
    patch = torch.from_numpy(rng.standard_normal((2, 2, 2)).astype(np.float32))
    amp = np.float32(1.0 / 3.0)
    expect = fma32(patch.numpy(), amp, field.numpy())
    ones = torch.ones(2, 2, 2)
    ops.add_time_shifted_source_patch(field, patch, ones, ones, 0, 0, 0, 2, 3.0, 7.0, 5.0,
                                      float(amp), 9.0, 2.0, 0)
    np.testing.assert_array_equal(field.numpy(), expect)


def test_continuous_wave_ignores_global_delay_and_width(ops):
    shape = (2, 2, 3)
    patch = torch.ones(shape)
    delays = torch.linspace(0, 0.5, 12).reshape(shape).contiguous()
    outs = []
    for delay, fwidth in ((0.0, 0.0), (3.0, 1.0), (-1.0, 50.0)):
        field = torch.zeros(shape)
        ops.add_time_shifted_source_patch(field, patch, delays, delays, 0, 0, 0, 0, 0.8, 1.3,
                                          fwidth, 1.0, 0.25, delay, 0)
        outs.append(field)
    assert torch.equal(outs[0], outs[1]) and torch.equal(outs[0], outs[2])


def test_gaussian_with_zero_width_is_an_unenveloped_cosine(ops):
    shape = (1, 1, 5)
    patch = torch.ones(shape)
    delays = torch.tensor([0.0, 0.1, 0.2, 0.3, 0.4]).reshape(shape).contiguous()
    pulse, wave = torch.zeros(shape), torch.zeros(shape)
    ops.add_time_shifted_source_patch(pulse, patch, delays, delays, 0, 0, 0, 1, 1.0, 0.7, 0.0,
                                      2.0, 0.1, 0.25, 0)
    # The continuous wave ignores the global delay: fold it into the per-cell delay instead.
    shifted = (delays + 0.25).contiguous()
    ops.add_time_shifted_source_patch(wave, patch, shifted, shifted, 0, 0, 0, 0, 1.0, 0.7, 0.0,
                                      2.0, 0.1, 0.0, 0)
    np.testing.assert_allclose(pulse.numpy(), wave.numpy(), atol=1e-6)


def test_zero_frequency(ops):
    shape = (1, 1, 3)
    patch = torch.ones(shape)
    delays = torch.tensor([0.0, 1.0, -2.0]).reshape(shape).contiguous()
    cw, ricker = torch.zeros(shape), torch.zeros(shape)
    ops.add_time_shifted_source_patch(cw, patch, delays, delays, 0, 0, 0, 0, 4.0, 0.0, 1.0, 2.0,
                                      0.5, 0.0, 0)
    ops.add_time_shifted_source_patch(ricker, patch, delays, delays, 0, 0, 0, 2, 4.0, 0.0, 1.0,
                                      2.0, 0.5, 0.0, 0)
    assert torch.equal(cw, torch.full(shape, float(np.float32(2.0) * np.cos(np.float32(0.5)))))
    assert torch.equal(ricker, torch.full(shape, 2.0))


@pytest.mark.parametrize("gate", [1, -1, 2**32 + 1])
def test_causal_gate(ops, gate):
    shape = (1, 1, 4)
    patch = torch.ones(shape)
    delays = torch.zeros(shape)
    t = 1.5
    activation = torch.tensor([1.5, 1.6, float("nan"), -3.0]).reshape(shape).contiguous()
    field = torch.zeros(shape)
    ops.add_time_shifted_source_patch(field, patch, delays, activation, 0, 0, 0, 2, t, 0.0, 0.0,
                                      1.0, 0.0, 0.0, gate)
    assert field.flatten().tolist() == [1.0, 0.0, 1.0, 1.0]


@pytest.mark.parametrize("gate", [0, 2**32])
def test_gate_off_never_reads_activation(ops, gate):
    shape = (1, 1, 2)
    field = torch.zeros(shape)
    activation = torch.full(shape, 1e30)
    ops.add_time_shifted_source_patch(field, torch.ones(shape), torch.zeros(shape), activation,
                                      0, 0, 0, 2, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, gate)
    assert field.flatten().tolist() == [1.0, 1.0]


# --- argument checks and launch errors ---------------------------------------------------

def fresh(shape=(2, 2, 2)):
    return torch.zeros(shape)


def bad_tensors():
    return {
        "meta": (torch.zeros(2, 2, 2, device="meta"), "check_cuda_tensor", SHARED,
                 " must be a CUDA tensor"),
        "float64": (torch.zeros(2, 2, 2, dtype=torch.float64), "check_float32_tensor", SHARED,
                    " must be float32"),
        "strided": (torch.zeros(2, 2, 4)[:, :, ::2], "check_contiguous_tensor", SHARED,
                    " must be contiguous"),
        "rank2": (torch.zeros(2, 2), "check_float_3d", SRC, " must be 3D"),
        "huge": (torch.zeros(2**31, 0, 1), "check_float_3d", SRC, " sizes must be below 2^31"),
    }


# Each patch operator's tensors, and its arguments built from them.
PATCH_CALLS = {
    "add_source_patch": (["field", "patch"],
                         lambda t: (t["field"], t["patch"], 0, 0, 0, 1.0)),
    "add_cw_phased_source_patch": (
        ["field", "patch_cos", "patch_sin"],
        lambda t: (t["field"], t["patch_cos"], t["patch_sin"], 0, 0, 0, 1.0, 1.0)),
    "add_time_shifted_source_patch": (
        ["field", "patch", "delay_patch", "activation_delay_patch"],
        lambda t: (t["field"], t["patch"], t["delay_patch"], t["activation_delay_patch"],
                   0, 0, 0, 0, 0.0, 1.0, 1.0, 1.0, 0.0, 0.0, 1)),
}


@pytest.mark.parametrize("op", sorted(PATCH_CALLS))
@pytest.mark.parametrize("bad", sorted(bad_tensors()))
def test_each_patch_tensor_is_checked_in_order(ops, op, bad):
    names, arguments = PATCH_CALLS[op]
    tensor, function, path, sentence = bad_tensors()[bad]
    for position, name in enumerate(names):
        args = {n: fresh() for n in names}
        args[name] = tensor
        # A bad tensor later in the list does not mask an earlier one.
        for later in names[position + 1:]:
            args[later] = torch.zeros(2, 2)
        with pytest.raises(RuntimeError, match=message_pattern(function, path, name + sentence)):
            cpu_kernel(getattr(ops, op), *arguments(args))


@pytest.mark.parametrize("op, name, reference", [
    ("add_cw_phased_source_patch", "patch_sin", "patch_cos"),
    ("add_time_shifted_source_patch", "delay_patch", "patch"),
    ("add_time_shifted_source_patch", "activation_delay_patch", "patch"),
])
def test_companion_patches_must_match_the_patch_shape(ops, op, name, reference):
    names, arguments = PATCH_CALLS[op]
    for wrong in ((2, 2, 3), (2, 3, 2), (3, 2, 2)):
        args = {n: fresh() for n in names}
        args[name] = torch.zeros(wrong)
        with pytest.raises(RuntimeError, match=message_pattern(
                "check_same_shape", SRC, name + " must match reference shape")):
            getattr(ops, op)(*arguments(args))


def test_any_patch_size_is_accepted_and_a_larger_patch_is_clipped(ops):
    field = torch.zeros(2, 2, 2)
    ops.add_source_patch(field, torch.ones(5, 6, 7), -1, -2, -3, 1.0)
    assert torch.equal(field, torch.ones(2, 2, 2))


@pytest.mark.parametrize("op", sorted(PATCH_CALLS))
@pytest.mark.parametrize("empty", [(0, 2, 2), (2, 0, 2), (2, 2, 0)])
def test_empty_patch_fails_in_the_launch_check(ops, op, empty):
    names, arguments = PATCH_CALLS[op]
    args = {n: torch.zeros(empty) for n in names}
    args["field"] = fresh()
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        getattr(ops, op)(*arguments(args))
    assert torch.equal(args["field"], fresh())


@pytest.mark.parametrize("op", sorted(PATCH_CALLS))
def test_empty_field_receives_nothing(ops, op):
    names, arguments = PATCH_CALLS[op]
    args = {n: torch.ones(2, 2, 2) for n in names}
    args["field"] = torch.zeros(2, 0, 2)
    patches = {n: v.clone() for n, v in args.items() if n != "field"}
    getattr(ops, op)(*arguments(args))
    for n, before in patches.items():
        assert torch.equal(args[n], before), n
