"""Periodic and Bloch source patches: image rule, phases, edges and corners, checks."""
import functools

import numpy as np
import pytest
import torch

from helpers import LAUNCH_ERROR, cpu_kernel, dyadic, fma32, message_pattern

SRC = "fdtd/cuda/kernels/sources.cu"

PERIODIC = {"ex": (1, 2), "ey": (0, 2), "ez": (0, 1)}


def periodic_op(ops, comp):
    return getattr(ops, f"add_source_patch_{comp}_periodic")


def targets(idx, shape, axes, wraps):
    """Own cell, images along each wrapped edge axis, corner image (the image rule)."""
    edges = [w and (idx[a] == 0 or idx[a] + 1 >= shape[a]) for a, w in zip(axes, wraps)]
    out = [tuple(idx)]
    images = []
    for a, e in zip(axes, edges):
        if e:
            img = list(idx)
            img[a] = shape[a] - 1 if idx[a] == 0 else 0
            images.append(tuple(img))
    out += images
    if all(edges):
        img = list(idx)
        for a in axes:
            img[a] = shape[a] - 1 if idx[a] == 0 else 0
        out.append(tuple(img))
    return out, any(edges)


def periodic_ref(field, patch, offs, signal, axes, wraps):
    out = field.copy()
    signal = np.float32(signal)
    for p in np.ndindex(patch.shape):
        idx = [o + q for o, q in zip(offs, p)]
        if any(v < 0 or v >= n for v, n in zip(idx, field.shape)):
            continue
        if not any(wraps):
            out[tuple(idx)] = fma32(signal, patch[p], out[tuple(idx)])
            continue
        v = signal * patch[p]
        for cell in targets(idx, field.shape, axes, wraps)[0]:
            out[cell] = out[cell] + v
    return out


@pytest.mark.parametrize("comp", sorted(PERIODIC))
def test_periodic_fuzz_against_reference(ops, comp):
    rng = np.random.default_rng(sum(map(ord, comp)))
    for _ in range(80):
        fshape = tuple(int(v) for v in rng.integers(1, 5, size=3))
        pshape = tuple(int(v) for v in rng.integers(1, 5, size=3))
        offs = tuple(int(rng.integers(-4, n + 2)) for n in fshape)
        wraps = tuple(int(w) for w in rng.integers(0, 2, size=2))
        field, patch = dyadic(fshape, rng), dyadic(pshape, rng)
        expect = periodic_ref(field.numpy(), patch.numpy(), offs, 0.5, PERIODIC[comp], wraps)
        periodic_op(ops, comp)(field, patch, *offs, 0.5, *wraps)
        np.testing.assert_array_equal(field.numpy(), expect,
                                      err_msg=f"{comp} {fshape} {pshape} {offs} {wraps}")


@pytest.mark.parametrize("comp", sorted(PERIODIC))
@pytest.mark.parametrize("offs", [(0, 0, 0), (-1, 2, 1), (1, -2, 3), (2, 3, -1), (5, 0, 0)])
def test_without_wrapping_equals_the_plain_patch_bit_for_bit(ops, comp, offs):
    rng = np.random.default_rng(7)
    field = torch.from_numpy(rng.standard_normal((3, 4, 5)).astype(np.float32))
    patch = torch.from_numpy(rng.standard_normal((2, 3, 4)).astype(np.float32))
    plain, periodic = field.clone(), field.clone()
    ops.add_source_patch(plain, patch, *offs, 0.3)
    periodic_op(ops, comp)(periodic, patch, *offs, 0.3, 0, 2**32)
    assert torch.equal(plain, periodic)


def test_periodic_examples_of_the_description(ops):
    field = torch.zeros(2, 4, 3)
    ops.add_source_patch_ex_periodic(field, torch.ones(1, 1, 1), 0, 0, 1, 2.0, 1, 0)
    expect = torch.zeros(2, 4, 3)
    expect[0, 0, 1] = expect[0, 3, 1] = 2.0
    assert torch.equal(field, expect)
    field = torch.zeros(2, 4, 3)
    ops.add_source_patch_ex_periodic(field, torch.ones(1, 1, 1), 0, 0, 0, 2.0, 1, 1)
    expect = torch.zeros(2, 4, 3)
    for j, k in ((0, 0), (3, 0), (0, 2), (3, 2)):
        expect[0, j, k] = 2.0
    assert torch.equal(field, expect)


@pytest.mark.parametrize("comp", sorted(PERIODIC))
@pytest.mark.parametrize("wraps, gain", [((1, 0), 2.0), ((0, 1), 2.0), ((1, 1), 4.0)])
def test_wrapped_axis_of_extent_one(ops, comp, wraps, gain):
    shape = [3, 3, 3]
    for a in PERIODIC[comp]:
        shape[a] = 1
    field = torch.zeros(shape)
    periodic_op(ops, comp)(field, torch.ones(1, 1, 1), 1 if 0 not in PERIODIC[comp] else 0,
                           1 if 1 not in PERIODIC[comp] else 0,
                           1 if 2 not in PERIODIC[comp] else 0, 1.5, *wraps)
    assert field.sum().item() == gain * 1.5 and field.max().item() == gain * 1.5


@pytest.mark.parametrize("flag", [1, -1, 2**32 + 1, 7])
def test_wrap_flag_uses_the_low_32_bits(ops, flag):
    a, b = torch.zeros(2, 4, 3), torch.zeros(2, 4, 3)
    ops.add_source_patch_ex_periodic(a, torch.ones(1, 1, 1), 0, 0, 1, 2.0, flag, 0)
    ops.add_source_patch_ex_periodic(b, torch.ones(1, 1, 1), 0, 0, 1, 2.0, 1, 0)
    assert torch.equal(a, b)


def test_extent_two_and_full_span(ops):
    # Extent 2: plane 0 feeds plane 1 and plane 1 feeds plane 0.
    field = torch.zeros(1, 2, 1)
    ops.add_source_patch_ex_periodic(field, torch.tensor([1.0, 10.0]).reshape(1, 2, 1), 0, 0, 0,
                                     1.0, 1, 0)
    assert field.flatten().tolist() == [11.0, 11.0]
    # A patch spanning the wrapped axis: both end planes receive the sum of both ends.
    field = torch.zeros(1, 5, 2)
    patch = torch.arange(10, dtype=torch.float32).reshape(1, 5, 2)
    ops.add_source_patch_ex_periodic(field, patch, 0, 0, 0, 1.0, 1, 0)
    assert torch.equal(field[0, 0], patch[0, 0] + patch[0, 4])
    assert torch.equal(field[0, 4], field[0, 0])
    assert torch.equal(field[0, 1:4], patch[0, 1:4])


def test_cells_outside_add_nothing_even_when_their_image_is_inside(ops):
    field = torch.zeros(2, 4, 3)
    ops.add_source_patch_ex_periodic(field, torch.ones(1, 1, 1), 0, 4, 1, 1.0, 1, 1)
    ops.add_source_patch_ex_periodic(field, torch.ones(1, 1, 1), 0, -1, 1, 1.0, 1, 1)
    assert not field.any()


def test_wrapped_interior_cell_rounds_product_and_sum_separately(ops):
    rng = np.random.default_rng(1)
    field = torch.from_numpy(rng.standard_normal((3, 5, 5)).astype(np.float32))
    patch = torch.from_numpy(rng.standard_normal((3, 3, 3)).astype(np.float32))
    signal = np.float32(1.0 / 3.0)
    expect = field.numpy().copy()
    expect[:, 1:4, 1:4] = expect[:, 1:4, 1:4] + signal * patch.numpy()
    fused = fma32(signal, patch.numpy(), field.numpy()[:, 1:4, 1:4])
    assert not np.array_equal(fused, expect[:, 1:4, 1:4])
    ops.add_source_patch_ex_periodic(field, patch, 0, 1, 1, float(signal), 1, 1)
    np.testing.assert_array_equal(field.numpy(), expect)


@pytest.mark.parametrize("comp", sorted(PERIODIC))
def test_periodic_boundary_planes_stay_equal(ops, comp):
    rng = np.random.default_rng(3)
    a, b = PERIODIC[comp]
    field = dyadic((4, 5, 6), rng).numpy()
    for ax in (a, b):
        last = [slice(None)] * 3
        first = [slice(None)] * 3
        last[ax], first[ax] = -1, 0
        field[tuple(last)] = field[tuple(first)]
    field = torch.from_numpy(field)
    # A patch covering every face and corner, plus one that straddles the high faces.
    periodic_op(ops, comp)(field, dyadic((4, 5, 6), rng), 0, 0, 0, 0.75, 1, 1)
    periodic_op(ops, comp)(field, dyadic((3, 3, 3), rng), 2, 3, 4, -1.25, 1, 1)
    for ax in (a, b):
        assert torch.equal(field.select(ax, 0), field.select(ax, field.shape[ax] - 1))


def test_periodic_empty_patch_fails_in_the_launch_check(ops):
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.add_source_patch_ez_periodic(torch.zeros(2, 2, 2), torch.zeros(1, 0, 1), 0, 0, 0, 1.0,
                                         1, 1)
    ops.add_source_patch_ez_periodic(torch.zeros(2, 0, 2), torch.ones(1, 1, 1), 0, 0, 0, 1.0, 1, 1)


@pytest.mark.parametrize("comp", sorted(PERIODIC))
def test_periodic_tensor_checks_name_field_and_patch(ops, comp):
    op = functools.partial(cpu_kernel, getattr(ops, f"add_source_patch_{comp}_periodic"))
    with pytest.raises(RuntimeError, match=message_pattern("check_float_3d", SRC,
                                                           "field must be 3D")):
        op(torch.zeros(2, 2), torch.zeros(1, 1, 1), 0, 0, 0, 1.0, 1, 1)
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_float32_tensor", "fdtd/cuda/kernels/../tensors.h", "patch must be float32")):
        op(torch.zeros(2, 2, 2), torch.zeros(1, 1, 1, dtype=torch.float64), 0, 0, 0, 1.0, 1, 1)


# --- Bloch ----------------------------------------------------------------------------------

BLOCH_AXES = {0: (1, 2), 1: (0, 2), 2: (0, 1)}


def rotate(value, c, s, from_first):
    u, t = value
    c, s = np.float32(c), np.float32(s)
    if from_first:
        return fma32(c, u, -(s * t))[()], fma32(s, u, c * t)[()]
    return fma32(c, u, s * t)[()], fma32(c, t, -(s * u))[()]


def bloch_ref(real, imag, patch, offs, signal, code, phases, wraps):
    real, imag = real.copy(), imag.copy()
    axes = BLOCH_AXES[code]
    (ca, sa), (cb, sb) = phases
    for p in np.ndindex(patch.shape):
        idx = [o + q for o, q in zip(offs, p)]
        if any(v < 0 or v >= n for v, n in zip(idx, real.shape)):
            continue
        w = patch[p]
        val = (np.float32(signal[0]) * w, np.float32(signal[1]) * w)
        edges = [bool(wr) and (idx[a] == 0 or idx[a] + 1 >= real.shape[a])
                 for a, wr in zip(axes, wraps)]
        adds = [(tuple(idx), val)]
        firsts = [idx[a] == 0 for a in axes]

        def image(*which, idx=idx):
            img = list(idx)
            for a in which:
                img[a] = real.shape[a] - 1 if idx[a] == 0 else 0
            return tuple(img)

        if edges[0]:
            adds.append((image(axes[0]), rotate(val, ca, sa, firsts[0])))
        if edges[1]:
            adds.append((image(axes[1]), rotate(val, cb, sb, firsts[1])))
        if all(edges):
            adds.append((image(*axes), rotate(rotate(val, ca, sa, firsts[0]), cb, sb, firsts[1])))
        for cell, (re, im) in adds:
            real[cell] = real[cell] + re
            imag[cell] = imag[cell] + im
    return real, imag


def bloch_fields(rng, shapes):
    return [t for s in shapes for t in (dyadic(s, rng), dyadic(s, rng))]


def call_bloch(ops, fields, patch, offs, signal, code, phases, wraps):
    (ca, sa), (cb, sb) = phases
    ops.add_source_patch_bloch(*fields, patch, *offs, *signal, code, ca, sa, cb, sb, *wraps)


@pytest.mark.parametrize("code", [0, 1, 2])
def test_bloch_fuzz_against_reference(ops, code):
    rng = np.random.default_rng(code + 40)
    phase_pairs = [(0.0, 1.0), (0.5, -0.75), (-1.0, 0.0), (0.25, 0.5)]
    for _ in range(50):
        shapes = [tuple(int(v) for v in rng.integers(1, 5, size=3)) for _ in range(3)]
        pshape = tuple(int(v) for v in rng.integers(1, 4, size=3))
        offs = tuple(int(rng.integers(-3, n + 2)) for n in shapes[code])
        wraps = tuple(int(w) for w in rng.integers(0, 2, size=2))
        phases = [phase_pairs[i] for i in rng.integers(0, 4, size=2)]
        fields = bloch_fields(rng, shapes)
        before = [f.clone() for f in fields]
        patch = dyadic(pshape, rng)
        signal = (0.5, -1.5)
        er, ei = bloch_ref(fields[2 * code].numpy(), fields[2 * code + 1].numpy(), patch.numpy(),
                           offs, signal, code, phases, wraps)
        call_bloch(ops, fields, patch, offs, signal, code, phases, wraps)
        np.testing.assert_array_equal(fields[2 * code].numpy(), er)
        np.testing.assert_array_equal(fields[2 * code + 1].numpy(), ei)
        for c in range(3):
            if c != code:
                assert torch.equal(fields[2 * c], before[2 * c])
                assert torch.equal(fields[2 * c + 1], before[2 * c + 1])


def test_bloch_examples_of_the_description(ops):
    def run(offs, wraps):
        fields = [torch.zeros(2, 4, 3) for _ in range(6)]
        call_bloch(ops, fields, torch.ones(1, 1, 1), offs, (1.0, 0.0), 0,
                   [(0.0, 1.0), (0.0, 1.0)], wraps)
        return fields[0], fields[1]

    re, im = run((0, 0, 1), (1, 0))
    assert (re[0, 0, 1].item(), im[0, 0, 1].item()) == (1.0, 0.0)
    assert (re[0, 3, 1].item(), im[0, 3, 1].item()) == (0.0, 1.0)
    assert re.abs().sum().item() == 1.0 and im.abs().sum().item() == 1.0
    re, im = run((0, 3, 1), (1, 0))
    assert (re[0, 3, 1].item(), im[0, 3, 1].item()) == (1.0, 0.0)
    assert (re[0, 0, 1].item(), im[0, 0, 1].item()) == (0.0, -1.0)
    re, im = run((0, 0, 0), (1, 1))
    got = {c: (re[c].item(), im[c].item()) for c in ((0, 0, 0), (0, 3, 0), (0, 0, 2), (0, 3, 2))}
    assert got == {(0, 0, 0): (1.0, 0.0), (0, 3, 0): (0.0, 1.0), (0, 0, 2): (0.0, 1.0),
                   (0, 3, 2): (-1.0, 0.0)}
    assert re.abs().sum().item() == 2.0 and im.abs().sum().item() == 2.0


@pytest.mark.parametrize("code", [0, 1, 2])
@pytest.mark.parametrize("wraps", [(1, 0), (0, 1), (1, 1)])
def test_bloch_with_unit_phase_equals_periodic_per_part(ops, code, wraps):
    rng = np.random.default_rng(9)
    shape = (3, 4, 5)
    patch = torch.from_numpy(rng.standard_normal((3, 4, 5)).astype(np.float32))
    fields = [torch.zeros(shape) for _ in range(6)]
    call_bloch(ops, fields, patch, (0, -1, 1), (0.7, -1.1), code, [(1.0, 0.0), (1.0, 0.0)], wraps)
    op = periodic_op(ops, ["ex", "ey", "ez"][code])
    for part, signal in ((0, 0.7), (1, -1.1)):
        ref = torch.zeros(shape)
        op(ref, patch, 0, -1, 1, signal, *wraps)
        # Contributions meet on the shared cells in an order that is not fixed.
        torch.testing.assert_close(fields[2 * code + part], ref, rtol=1e-6, atol=1e-6)


def test_bloch_without_wrapping_rounds_each_part_twice(ops):
    rng = np.random.default_rng(5)
    shape = (2, 3, 4)
    fields = [torch.from_numpy(rng.standard_normal(shape).astype(np.float32)) for _ in range(6)]
    patch = torch.from_numpy(rng.standard_normal(shape).astype(np.float32))
    sr, si = np.float32(1.0 / 3.0), np.float32(-2.0 / 7.0)
    er = fields[4].numpy() + sr * patch.numpy()
    ei = fields[5].numpy() + si * patch.numpy()
    call_bloch(ops, fields, patch, (0, 0, 0), (float(sr), float(si)), 2, [(0.3, 0.4)] * 2, (0,
                                                                                            2**32))
    np.testing.assert_array_equal(fields[4].numpy(), er)
    np.testing.assert_array_equal(fields[5].numpy(), ei)


def test_bloch_extent_one_and_unnormalised_phase(ops):
    fields = [torch.zeros(3, 1, 3) for _ in range(6)]
    call_bloch(ops, fields, torch.ones(1, 1, 1), (0, 0, 1), (1.0, 0.0), 0,
               [(0.0, 1.0), (1.0, 0.0)], (1, 0))
    # The cell is its own image: (1, 0) and then phi (1, 0) = (0, 1) on the same cell.
    assert (fields[0][0, 0, 1].item(), fields[1][0, 0, 1].item()) == (1.0, 1.0)
    fields = [torch.zeros(2, 4, 3) for _ in range(6)]
    call_bloch(ops, fields, torch.ones(1, 1, 1), (0, 0, 1), (1.0, 0.0), 0,
               [(2.0, 0.0), (1.0, 0.0)], (1, 0))
    assert fields[0][0, 3, 1].item() == 2.0


@pytest.mark.parametrize("code", [0, 1, 2])
def test_bloch_consistent_planes_stay_consistent(ops, code):
    rng = np.random.default_rng(code)
    theta_a, theta_b = 0.7, -1.9
    pa, pb = np.exp(1j * theta_a), np.exp(1j * theta_b)
    a, b = BLOCH_AXES[code]
    shape = (4, 5, 6)
    z = (rng.standard_normal(shape) + 1j * rng.standard_normal(shape))
    last_a = [slice(None)] * 3
    last_a[a] = -1
    first_a = [slice(None)] * 3
    first_a[a] = 0
    z[tuple(last_a)] = pa * z[tuple(first_a)]
    last_b = [slice(None)] * 3
    last_b[b] = -1
    first_b = [slice(None)] * 3
    first_b[b] = 0
    z[tuple(last_b)] = pb * z[tuple(first_b)]
    fields = [torch.zeros(shape) for _ in range(6)]
    fields[2 * code] = torch.from_numpy(z.real.astype(np.float32))
    fields[2 * code + 1] = torch.from_numpy(z.imag.astype(np.float32))
    patch = torch.from_numpy(rng.standard_normal(shape).astype(np.float32))
    phases = [(np.cos(theta_a), np.sin(theta_a)), (np.cos(theta_b), np.sin(theta_b))]
    call_bloch(ops, fields, patch, (0, 0, 0), (0.8, -0.6), code, phases, (1, 1))
    out = fields[2 * code].numpy() + 1j * fields[2 * code + 1].numpy()
    np.testing.assert_allclose(out[tuple(last_a)], pa * out[tuple(first_a)], atol=2e-5)
    np.testing.assert_allclose(out[tuple(last_b)], pb * out[tuple(first_b)], atol=2e-5)
    assert not np.allclose(out, z, atol=1e-3)


@pytest.mark.parametrize("code", [3, -1, 2**32])
def test_bloch_axis_code_range(ops, code):
    fields = [torch.zeros(2, 2, 2) for _ in range(6)]
    with pytest.raises(RuntimeError, match=message_pattern(
            "add_source_patch_bloch_cuda", SRC, "axis_code must be in [0, 3)")):
        call_bloch(ops, fields, torch.ones(1, 1, 1), (0, 0, 0), (1.0, 0.0), code,
                   [(1.0, 0.0)] * 2, (1, 1))


BLOCH_NAMES = ["ex_real", "ex_imag", "ey_real", "ey_imag", "ez_real", "ez_imag", "patch"]


@pytest.mark.parametrize("position", range(7))
def test_bloch_validates_every_pair_whatever_the_code(ops, position):
    tensors = [torch.zeros(2, 2, 2) for _ in range(7)]
    tensors[position] = torch.zeros(2, 2, 2, dtype=torch.float64)
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_float32_tensor", "fdtd/cuda/kernels/../tensors.h",
            BLOCH_NAMES[position] + " must be float32")):
        call_bloch(ops, tensors[:6], tensors[6], (0, 0, 0), (1.0, 0.0), 0, [(1.0, 0.0)] * 2,
                   (1, 1))


@pytest.mark.parametrize("pair", [0, 1, 2])
def test_bloch_imaginary_part_must_match_its_real_part(ops, pair):
    tensors = [torch.zeros(2, 2, 2) for _ in range(6)]
    tensors[2 * pair + 1] = torch.zeros(2, 2, 3)
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_same_shape", SRC, BLOCH_NAMES[2 * pair + 1] + " must match reference shape")):
        call_bloch(ops, tensors, torch.ones(1, 1, 1), (0, 0, 0), (1.0, 0.0), 0,
                   [(1.0, 0.0)] * 2, (1, 1))


def test_bloch_pairs_are_not_compared_with_each_other(ops):
    fields = [torch.zeros(2, 4, 3), torch.zeros(2, 4, 3), torch.zeros(5, 5, 5),
              torch.zeros(5, 5, 5), torch.zeros(1, 1, 1), torch.zeros(1, 1, 1)]
    call_bloch(ops, fields, torch.ones(1, 1, 1), (0, 1, 1), (1.0, 0.0), 0, [(1.0, 0.0)] * 2,
               (1, 1))
    assert fields[0].sum().item() == 1.0


def test_bloch_empty_patch_fails_in_the_launch_check(ops):
    fields = [torch.zeros(2, 2, 2) for _ in range(6)]
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        call_bloch(ops, fields, torch.zeros(0, 1, 1), (0, 0, 0), (1.0, 0.0), 1, [(1.0, 0.0)] * 2,
                   (1, 1))
