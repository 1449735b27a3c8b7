"""Periodic and Bloch projection of a wrapped component's two boundary planes."""
import numpy as np
import pytest
import torch

from helpers import LAUNCH_ERROR, cpu_kernel, dyadic, fma32, message_pattern

PATH = "fdtd/cuda/kernels/projection.cu"
TENSORS = "fdtd/cuda/kernels/../tensors.h"
SHAPE = (4, 5, 6)
SHAPES = [SHAPE, (2, 3, 4), (1, 3, 2), (3, 1, 2), (2, 3, 1), (20, 33, 18)]
PHASES = [(1.0, 0.0), (-1.0, 0.0), (0.0, 1.0), (0.6, 0.8), (np.cos(2.1), np.sin(2.1)),
          (0.5, -0.25), (0.8, -0.0)]

PERIODIC = torch.ops.ostrel_tessane_fdtd_cuda.project_periodic_boundary
BLOCH = torch.ops.ostrel_tessane_fdtd_cuda.project_bloch_boundary


def planes(a, axis):
    lo = [slice(None)] * 3
    hi = [slice(None)] * 3
    lo[axis] = 0
    hi[axis] = a.shape[axis] - 1
    return tuple(lo), tuple(hi)


def f32(x):
    return np.float32(x)


def periodic_reference(field, axis):
    out = field.numpy().copy()
    lo, hi = planes(out, axis)
    v = ((out[lo] + out[hi]).astype(np.float32) * f32(0.5)).astype(np.float32)
    out[lo] = v
    out[hi] = v
    return out


def bloch_reference(real, imag, axis, phase_cos, phase_sin):
    re, im = real.numpy().copy(), imag.numpy().copy()
    lo, hi = planes(re, axis)
    c, s = f32(phase_cos), f32(phase_sin)
    lo_re, lo_im, hi_re, hi_im = re[lo].copy(), im[lo].copy(), re[hi].copy(), im[hi].copy()
    if s == 0:
        ar = fma32(c, hi_re, lo_re) * f32(0.5)
        ai = fma32(c, hi_im, lo_im) * f32(0.5)
        new_re, new_im = c * ar, c * ai
    else:
        ar = fma32(s, hi_im, fma32(c, hi_re, lo_re)) * f32(0.5)
        ai = fma32(-s, hi_re, fma32(c, hi_im, lo_im)) * f32(0.5)
        new_re = (c * ar).astype(np.float32) - (s * ai).astype(np.float32)
        new_im = fma32(s, ar, (c * ai).astype(np.float32))
    re[lo], im[lo] = ar, ai
    re[hi], im[hi] = new_re, new_im
    return re, im


def dyadic_phase(phase):
    """The phase pair rounded to 8 fractional bits, so the reference's float64 sums are exact."""
    return tuple(float(np.round(p * 256) / 256) for p in phase)


# ---------------------------------------------------------------------------------------
# project_periodic_boundary
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("axis", range(3))
def test_periodic_projection_matches_reference(ops, shape, axis):
    rng = np.random.default_rng(axis + sum(shape))
    field = torch.from_numpy(rng.standard_normal(shape).astype(np.float32))
    expected = periodic_reference(field, axis)
    ops.project_periodic_boundary(field, axis)
    np.testing.assert_array_equal(field.numpy(), expected)
    # Both planes now hold their average, and projecting again changes nothing.
    lo, hi = planes(field, axis)
    assert torch.equal(field[lo], field[hi])
    before = field.clone()
    ops.project_periodic_boundary(field, axis)
    assert torch.equal(field, before)


def test_periodic_projection_single_plane_overflows_only_at_huge_values(ops):
    field = torch.tensor([1.5, -3.0e38, 2.0 ** 126, 2.0 ** 127]).view(1, 1, 4)
    ops.project_periodic_boundary(field, 0)
    assert field.view(-1).tolist() == [1.5, -float("inf"), 2.0 ** 126, float("inf")]


@pytest.mark.parametrize("shape,axis", [((0, 4, 4), 0), ((4, 0, 3), 1), ((2, 3, 0), 2)])
def test_periodic_projection_axis_without_planes_writes_nothing(ops, shape, axis):
    base = torch.full((64,), 7.0)
    field = base[16:16].view(shape)
    ops.project_periodic_boundary(field, axis)
    assert torch.all(base == 7.0)


@pytest.mark.parametrize("shape,axis", [((3, 0, 4), 0), ((0, 3, 4), 2), ((2, 3, 0), 0),
                                        ((0, 0, 4), 0)])
def test_periodic_projection_empty_face_fails_in_launch(ops, shape, axis):
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.project_periodic_boundary(torch.zeros(shape), axis)


def field_check_cases(op, name, make, extra):
    return [
        (lambda: cpu_kernel(op, *make(torch.zeros(SHAPE, device="meta")), *extra),
         "check_cuda_tensor", TENSORS, name + " must be a CUDA tensor"),
        (lambda: op(*make(torch.zeros(SHAPE, dtype=torch.float64)), *extra),
         "check_float32_tensor", TENSORS, name + " must be float32"),
        (lambda: op(*make(torch.zeros(6, 5, 4).transpose(0, 2)), *extra),
         "check_contiguous_tensor", TENSORS, name + " must be contiguous"),
        (lambda: op(*make(torch.zeros(4, 5)), *extra),
         "check_field3d", PATH, name + " must be a contiguous 3D float32 CUDA tensor"),
    ]


@pytest.mark.parametrize("call,function,path,sentence", [
    *field_check_cases(PERIODIC, "field", lambda t: (t,), (0,)),
    (lambda: PERIODIC(torch.zeros(SHAPE), 3), "project_periodic_boundary_cuda", PATH,
     "axis must be in [0, 3)"),
    (lambda: PERIODIC(torch.zeros(SHAPE), -1), "project_periodic_boundary_cuda", PATH,
     "axis must be in [0, 3)"),
])
def test_periodic_projection_rejects(call, function, path, sentence):
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call()


# ---------------------------------------------------------------------------------------
# project_bloch_boundary
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("axis", range(3))
@pytest.mark.parametrize("phase", PHASES)
def test_bloch_projection_matches_reference(ops, shape, axis, phase):
    rng = np.random.default_rng(axis + sum(shape))
    real, imag = dyadic(shape, rng), dyadic(shape, rng)
    c, s = dyadic_phase(phase)
    if phase[1] == 0.0:
        s = phase[1]  # keep the sign of a zero sine
    want_re, want_im = bloch_reference(real, imag, axis, c, s)
    ops.project_bloch_boundary(real, imag, axis, c, s)
    np.testing.assert_array_equal(real.numpy(), want_re)
    np.testing.assert_array_equal(imag.numpy(), want_im)


@pytest.mark.parametrize("axis", range(3))
@pytest.mark.parametrize("theta", [0.0, 0.7, 2.1, -1.3, np.pi])
def test_bloch_projection_high_plane_is_phase_times_low(ops, axis, theta):
    rng = np.random.default_rng(11)
    real = torch.from_numpy(rng.standard_normal(SHAPE).astype(np.float32))
    imag = torch.from_numpy(rng.standard_normal(SHAPE).astype(np.float32))
    ops.project_bloch_boundary(real, imag, axis, float(np.cos(theta)), float(np.sin(theta)))
    lo, hi = planes(real, axis)
    low = real[lo].double() + 1j * imag[lo].double()
    high = real[hi].double() + 1j * imag[hi].double()
    phi = complex(np.float32(np.cos(theta)), np.float32(np.sin(theta)))
    torch.testing.assert_close(high, phi * low, rtol=0, atol=1e-6)
    # A consistent pair is a fixed point.
    before_re, before_im = real.clone(), imag.clone()
    ops.project_bloch_boundary(real, imag, axis, float(np.cos(theta)), float(np.sin(theta)))
    torch.testing.assert_close(real, before_re, rtol=0, atol=1e-6)
    torch.testing.assert_close(imag, before_im, rtol=0, atol=1e-6)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("axis", range(3))
def test_bloch_projection_with_unit_phase_is_periodic_projection(ops, shape, axis):
    rng = np.random.default_rng(3 + axis)
    real = torch.from_numpy(rng.standard_normal(shape).astype(np.float32))
    imag = torch.from_numpy(rng.standard_normal(shape).astype(np.float32))
    want_re, want_im = real.clone(), imag.clone()
    ops.project_periodic_boundary(want_re, axis)
    ops.project_periodic_boundary(want_im, axis)
    ops.project_bloch_boundary(real, imag, axis, 1.0, 0.0)
    assert torch.equal(real, want_re) and torch.equal(imag, want_im)


def test_bloch_projection_negative_phase(ops):
    rng = np.random.default_rng(8)
    real, imag = dyadic(SHAPE, rng), dyadic(SHAPE, rng)
    lo_re, hi_re = real[:, :, 0].clone(), real[:, :, -1].clone()
    ops.project_bloch_boundary(real, imag, 2, -1.0, 0.0)
    assert torch.equal(real[:, :, 0], (lo_re - hi_re) * 0.5)
    assert torch.equal(real[:, :, -1], -real[:, :, 0])


@pytest.mark.parametrize("phase_sin,all_nan", [(-0.0, False), (1e-50, False),
                                               (float("nan"), True)])
def test_bloch_projection_sine_selection(ops, phase_sin, all_nan):
    # A NaN sine goes through the general path and poisons every projected value; a sine
    # that is zero in single precision takes the real-phase path and is never read.
    rng = np.random.default_rng(2)
    real, imag = dyadic(SHAPE, rng), dyadic(SHAPE, rng)
    want_re, want_im = real.clone(), imag.clone()
    ops.project_bloch_boundary(want_re, want_im, 0, 0.5, 0.0)
    ops.project_bloch_boundary(real, imag, 0, 0.5, phase_sin)
    if all_nan:
        assert torch.all(torch.isnan(real[0])) and torch.all(torch.isnan(imag[-1]))
        assert torch.equal(real[1:-1], want_re[1:-1])
    else:
        assert torch.equal(real, want_re) and torch.equal(imag, want_im)


def test_bloch_projection_single_plane(ops):
    rng = np.random.default_rng(4)
    real, imag = dyadic((3, 1, 4), rng), dyadic((3, 1, 4), rng)
    before_re, before_im = real.clone(), imag.clone()
    ops.project_bloch_boundary(real, imag, 1, 1.0, 0.0)
    assert torch.equal(real, before_re) and torch.equal(imag, before_im)
    # A general phase: the plane ends as phase·a with a = (v + conj(phase)·v)/2.
    c, s = 0.6, 0.8
    want_re, want_im = bloch_reference(real, imag, 1, c, s)
    ops.project_bloch_boundary(real, imag, 1, c, s)
    np.testing.assert_array_equal(real.numpy(), want_re)
    np.testing.assert_array_equal(imag.numpy(), want_im)


@pytest.mark.parametrize("shape,axis", [((0, 4, 4), 0), ((4, 0, 3), 1), ((2, 3, 0), 2)])
def test_bloch_projection_axis_without_planes_writes_nothing(ops, shape, axis):
    base_re, base_im = torch.full((64,), 7.0), torch.full((64,), 5.0)
    real, imag = base_re[16:16].view(shape), base_im[16:16].view(shape)
    ops.project_bloch_boundary(real, imag, axis, 0.6, 0.8)
    assert torch.all(base_re == 7.0) and torch.all(base_im == 5.0)


@pytest.mark.parametrize("shape,axis", [((3, 0, 4), 0), ((2, 3, 0), 1)])
def test_bloch_projection_empty_face_fails_in_launch(ops, shape, axis):
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.project_bloch_boundary(torch.zeros(shape), torch.zeros(shape), axis, 0.6, 0.8)


ZEROS = torch.zeros(SHAPE)


@pytest.mark.parametrize("call,function,path,sentence", [
    *field_check_cases(BLOCH, "field_real", lambda t: (t, ZEROS), (0, 1.0, 0.0)),
    *field_check_cases(BLOCH, "field_imag", lambda t: (ZEROS, t), (0, 1.0, 0.0)),
    (lambda: BLOCH(torch.zeros(SHAPE), torch.zeros(4, 6, 5), 0, 1.0, 0.0),
     "project_bloch_boundary_cuda", PATH, "field_imag must match field_real shape"),
    (lambda: BLOCH(torch.zeros(SHAPE), torch.zeros(4, 5, 7), 2, 1.0, 0.0),
     "project_bloch_boundary_cuda", PATH, "field_imag must match field_real shape"),
    # The shape is tested before the axis.
    (lambda: BLOCH(torch.zeros(SHAPE), torch.zeros(3, 5, 6), 3, 1.0, 0.0),
     "project_bloch_boundary_cuda", PATH, "field_imag must match field_real shape"),
    (lambda: BLOCH(torch.zeros(SHAPE), torch.zeros(SHAPE), 3, 1.0, 0.0),
     "project_bloch_boundary_cuda", PATH, "axis must be in [0, 3)"),
    (lambda: BLOCH(torch.zeros(SHAPE), torch.zeros(SHAPE), -1, 1.0, 0.0),
     "project_bloch_boundary_cuda", PATH, "axis must be in [0, 3)"),
])
def test_bloch_projection_rejects(call, function, path, sentence):
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call()
