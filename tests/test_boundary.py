"""Boundary faces: face and PEC-edge clamps, Mur faces and surface-impedance faces."""
import itertools

import numpy as np
import pytest
import torch

from helpers import LAUNCH_ERROR, assert_bits, cpu_kernel, dyadic, message_pattern

PATH = "fdtd/cuda/kernels/boundary.cu"
TENSORS = "fdtd/cuda/kernels/../tensors.h"
SHAPE = (4, 5, 6)


def face_cells(shape, axis, count=None):
    """Face-linear (row, column) indices of the first `count` cells of a face of `axis`."""
    face = tuple(s for d, s in enumerate(shape) if d != axis)
    n = face[0] * face[1] if count is None else count
    return np.unravel_index(np.arange(n), face)


def with_specials(shape, rng):
    """Random values with -0.0, NaN and infinities sprinkled in."""
    t = dyadic(shape, rng)
    flat = t.view(-1)
    picks = torch.from_numpy(rng.choice(flat.numel(), size=min(12, flat.numel()), replace=False))
    specials = torch.tensor([-0.0, float("nan"), float("inf"), -float("inf")])
    flat[picks] = specials[torch.arange(picks.numel()) % 4]
    return t


def empty_in_storage(shape, fill=7.0):
    """A field without elements that sits inside a larger storage, to catch stray writes."""
    base = torch.full((64,), fill)
    return base, base[16:16].view(shape)


def field_check_cases(op, extra):
    return [
        (lambda: cpu_kernel(op, torch.zeros(SHAPE, device="meta"), *extra),
         "check_cuda_tensor", TENSORS, "field must be a CUDA tensor"),
        (lambda: op(torch.zeros(SHAPE, dtype=torch.float64), *extra),
         "check_float32_tensor", TENSORS, "field must be float32"),
        (lambda: op(torch.zeros(6, 5, 4).transpose(0, 2), *extra),
         "check_contiguous_tensor", TENSORS, "field must be contiguous"),
        (lambda: op(torch.zeros(4, 5), *extra),
         "check_field3d", PATH, "field must be a contiguous 3D float32 CUDA tensor"),
        (lambda: op(torch.zeros(2, 3, 4, 5), *extra),
         "check_field3d", PATH, "field must be a contiguous 3D float32 CUDA tensor"),
    ]


# ---------------------------------------------------------------------------------------
# clamp_field_face
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [SHAPE, (1, 3, 2), (3, 1, 4), (2, 3, 1), (40, 9, 70)])
@pytest.mark.parametrize("axis,side", list(itertools.product(range(3), range(2))))
def test_clamp_field_face_zeroes_one_plane(ops, shape, axis, side):
    rng = np.random.default_rng(axis * 2 + side)
    field = with_specials(shape, rng)
    expected = field.clone()
    index = [slice(None)] * 3
    index[axis] = 0 if side == 0 else shape[axis] - 1
    expected[tuple(index)] = 0.0
    ops.clamp_field_face(field, axis, side)
    assert_bits(field, expected)


@pytest.mark.parametrize("shape", [(0, 4, 4), (4, 0, 4), (3, 3, 0), (0, 0, 0)])
@pytest.mark.parametrize("axis,side", [(0, 0), (0, 1), (1, 1), (2, 0), (2, 1)])
def test_clamp_field_face_without_elements_writes_nothing(ops, shape, axis, side):
    base, field = empty_in_storage(shape)
    ops.clamp_field_face(field, axis, side)
    assert torch.all(base == 7.0)


@pytest.mark.parametrize("call,function,path,sentence", [
    *field_check_cases(torch.ops.ostrel_tessane_fdtd_cuda.clamp_field_face, (0, 0)),
    (lambda: torch.ops.ostrel_tessane_fdtd_cuda.clamp_field_face(torch.zeros(SHAPE), 3, 0),
     "clamp_field_face_cuda", PATH, "axis must be in [0, 3)"),
    (lambda: torch.ops.ostrel_tessane_fdtd_cuda.clamp_field_face(torch.zeros(SHAPE), -1, 0),
     "clamp_field_face_cuda", PATH, "axis must be in [0, 3)"),
    (lambda: torch.ops.ostrel_tessane_fdtd_cuda.clamp_field_face(torch.zeros(SHAPE), 0, 2),
     "clamp_field_face_cuda", PATH, "side must be 0 (low) or 1 (high)"),
    (lambda: torch.ops.ostrel_tessane_fdtd_cuda.clamp_field_face(torch.zeros(SHAPE), 2, -1),
     "clamp_field_face_cuda", PATH, "side must be 0 (low) or 1 (high)"),
    # The axis is tested before the side, and the field before both.
    (lambda: torch.ops.ostrel_tessane_fdtd_cuda.clamp_field_face(torch.zeros(SHAPE), 5, 5),
     "clamp_field_face_cuda", PATH, "axis must be in [0, 3)"),
    (lambda: torch.ops.ostrel_tessane_fdtd_cuda.clamp_field_face(torch.zeros(4, 5), 5, 5),
     "check_field3d", PATH, "field must be a contiguous 3D float32 CUDA tensor"),
])
def test_clamp_field_face_rejects(call, function, path, sentence):
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call()


def test_clamp_field_face_too_many_rows_fails_in_launch(ops):
    # 8·65535 + 1 rows need one block more along y than a grid allows.
    field = torch.zeros(8 * 65535 + 1, 1, 1)
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.clamp_field_face(field, 2, 0)


# ---------------------------------------------------------------------------------------
# clamp_pec_boundary
# ---------------------------------------------------------------------------------------

def pec_reference(field, axis_a, axis_b):
    out = field.clone()
    for axis in {axis_a, axis_b}:
        for p in (0, field.shape[axis] - 1):
            index = [slice(None)] * 3
            index[axis] = p
            out[tuple(index)] = 0.0
    return out


@pytest.mark.parametrize("shape", [SHAPE, (1, 5, 6), (2, 3, 4), (4, 1, 2), (4, 5, 1), (33, 17, 65)])
@pytest.mark.parametrize("axis_a,axis_b", list(itertools.product(range(3), range(3))))
def test_clamp_pec_boundary_zeroes_four_planes(ops, shape, axis_a, axis_b):
    rng = np.random.default_rng(axis_a * 3 + axis_b)
    field = with_specials(shape, rng)
    expected = pec_reference(field, axis_a, axis_b)
    ops.clamp_pec_boundary(field, axis_a, axis_b)
    assert_bits(field, expected)


def test_clamp_pec_boundary_example_counts(ops):
    field = torch.ones(SHAPE)
    ops.clamp_pec_boundary(field, 1, 2)
    zero = field == 0
    assert int(zero.sum()) == 72
    j = torch.arange(5).view(1, 5, 1)
    k = torch.arange(6).view(1, 1, 6)
    assert torch.equal(zero, ((j == 0) | (j == 4) | (k == 0) | (k == 5)).expand(SHAPE))


@pytest.mark.parametrize("shape", [(0, 4, 4), (4, 0, 4), (4, 4, 0), (0, 0, 3), (0, 0, 0)])
@pytest.mark.parametrize("axis_a,axis_b", [(0, 1), (1, 0), (0, 0), (1, 2), (2, 2), (2, 0)])
def test_clamp_pec_boundary_without_elements_writes_nothing(ops, shape, axis_a, axis_b):
    base, field = empty_in_storage(shape)
    ops.clamp_pec_boundary(field, axis_a, axis_b)
    assert torch.all(base == 7.0)


@pytest.mark.parametrize("call,function,path,sentence", [
    *field_check_cases(torch.ops.ostrel_tessane_fdtd_cuda.clamp_pec_boundary, (0, 1)),
    (lambda: torch.ops.ostrel_tessane_fdtd_cuda.clamp_pec_boundary(torch.zeros(SHAPE), -1, 0),
     "clamp_pec_boundary_cuda", PATH, "axis_a must be in [0, 3)"),
    (lambda: torch.ops.ostrel_tessane_fdtd_cuda.clamp_pec_boundary(torch.zeros(SHAPE), 3, 7),
     "clamp_pec_boundary_cuda", PATH, "axis_a must be in [0, 3)"),
    (lambda: torch.ops.ostrel_tessane_fdtd_cuda.clamp_pec_boundary(torch.zeros(SHAPE), 1, 7),
     "clamp_pec_boundary_cuda", PATH, "axis_b must be in [0, 3)"),
    (lambda: torch.ops.ostrel_tessane_fdtd_cuda.clamp_pec_boundary(torch.zeros(SHAPE), 2, -1),
     "clamp_pec_boundary_cuda", PATH, "axis_b must be in [0, 3)"),
])
def test_clamp_pec_boundary_rejects(call, function, path, sentence):
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call()


# ---------------------------------------------------------------------------------------
# mur_abc_face
# ---------------------------------------------------------------------------------------

def mur_reference(field, axis, boundary_index, adjacent_index, coef, prev_boundary,
                  prev_adjacent):
    """NumPy Mur step; values are dyadic, so the float64 sum is the exact fused result."""
    f = field.numpy().copy()
    pb = prev_boundary.numpy().reshape(-1).copy()
    pa = prev_adjacent.numpy().reshape(-1).copy()
    g = np.moveaxis(f, axis, 0)
    rows, cols = face_cells(field.shape, axis, pb.size)
    a = g[adjacent_index, rows, cols].copy()
    d = (a - pb).astype(np.float32)
    new = (np.float64(np.float32(coef)) * d.astype(np.float64) + pa.astype(np.float64))
    new = new.astype(np.float32)
    g[boundary_index, rows, cols] = new
    return f, new, a


MUR_CASES = [
    # axis, boundary, adjacent, buffer shape (None: the face's own shape), coef
    (0, 0, 1, None, 0.171875),
    (0, 3, 2, (30,), -0.4142135),
    (1, 4, 3, (1, 24), 0.6),
    (1, 0, 1, (24,), 1.0 / 3.0),
    (2, 5, 4, None, -0.25),
    (2, 0, 1, (20,), 0.7320508),
    (2, 2, 2, (20,), 0.5),       # boundary and adjacent on one plane
    (0, 0, 1, (13,), 0.3),       # fewer cells than the face: the first 13 in face order
    (1, 4, 3, (2, 3), 0.3),
]


@pytest.mark.parametrize("axis,boundary,adjacent,buffer_shape,coef", MUR_CASES)
def test_mur_abc_face_matches_reference(ops, axis, boundary, adjacent, buffer_shape, coef):
    rng = np.random.default_rng(axis * 7 + boundary)
    field = dyadic(SHAPE, rng)
    face = tuple(s for d, s in enumerate(SHAPE) if d != axis)
    shape = face if buffer_shape is None else buffer_shape
    prev_boundary = dyadic(shape, rng)
    prev_adjacent = dyadic(shape, rng)
    want_field, want_boundary, want_adjacent = mur_reference(
        field, axis, boundary, adjacent, coef, prev_boundary, prev_adjacent)
    # Several steps: each call must leave the buffers the next call expects.
    ops.mur_abc_face(field, axis, boundary, adjacent, coef, prev_boundary, prev_adjacent)
    np.testing.assert_array_equal(field.numpy(), want_field)
    np.testing.assert_array_equal(prev_boundary.numpy().reshape(-1), want_boundary)
    np.testing.assert_array_equal(prev_adjacent.numpy().reshape(-1), want_adjacent)
    assert tuple(prev_boundary.shape) == shape
    for _ in range(3):
        field += dyadic(SHAPE, rng)
        want = mur_reference(field, axis, boundary, adjacent, coef, prev_boundary, prev_adjacent)
        ops.mur_abc_face(field, axis, boundary, adjacent, coef, prev_boundary, prev_adjacent)
        np.testing.assert_array_equal(field.numpy(), want[0])
        np.testing.assert_array_equal(prev_boundary.numpy().reshape(-1), want[1])
        np.testing.assert_array_equal(prev_adjacent.numpy().reshape(-1), want[2])


def test_mur_abc_face_first_call_and_zero_coef(ops):
    rng = np.random.default_rng(5)
    field = dyadic(SHAPE, rng)
    adjacent = field[1].clone()
    pb, pa = torch.zeros(5, 6), torch.zeros(5, 6)
    ops.mur_abc_face(field, 0, 0, 1, 0.5, pb, pa)
    assert torch.equal(field[0], 0.5 * adjacent)
    assert torch.equal(pa, adjacent) and torch.equal(pb, field[0])
    # coef 0: the boundary takes the adjacent plane as the previous call read it.
    field[1] += 1.0
    ops.mur_abc_face(field, 0, 0, 1, 0.0, pb, pa)
    assert torch.equal(field[0], adjacent)
    assert torch.equal(pa, field[1])


def test_mur_abc_face_fuses_multiply_add(ops):
    # coef·(a − pb) + pa with one rounding: 2^-11 + 2^-24; rounding the product first gives 2^-11.
    field = torch.zeros(1, 1, 2)
    coef = 1.0 + 2.0 ** -12
    field[0, 0, 1] = coef
    pb, pa = torch.zeros(1), torch.full((1,), -1.0)
    ops.mur_abc_face(field, 2, 0, 1, coef, pb, pa)
    assert field[0, 0, 0].item() == 2.0 ** -11 + 2.0 ** -24


def test_mur_abc_face_empty_buffers_change_nothing(ops):
    field = torch.ones(SHAPE)
    ops.mur_abc_face(field, 0, 0, 1, 0.5, torch.zeros(0), torch.zeros(0, 3))
    assert torch.all(field == 1.0)


def mur_call(field=None, axis=0, boundary=0, adjacent=1, pb=None, pa=None):
    field = torch.zeros(SHAPE) if field is None else field
    pb = torch.zeros(30) if pb is None else pb
    pa = torch.zeros(30) if pa is None else pa
    return lambda: torch.ops.ostrel_tessane_fdtd_cuda.mur_abc_face(
        field, axis, boundary, adjacent, 0.5, pb, pa)


MUR = torch.ops.ostrel_tessane_fdtd_cuda.mur_abc_face
TOO_MANY = ("prev_boundary and prev_adjacent must not have more elements than the field face has "
            "cells")


@pytest.mark.parametrize("call,function,path,sentence", [
    *field_check_cases(MUR, (0, 0, 1, 0.5, torch.zeros(30), torch.zeros(30))),
    (lambda: cpu_kernel(MUR, torch.zeros(SHAPE), 0, 0, 1, 0.5,
                        torch.zeros(30, device="meta"), torch.zeros(30)),
     "check_cuda_tensor", TENSORS, "prev_boundary must be a CUDA tensor"),
    (mur_call(pb=torch.zeros(30, dtype=torch.float64)),
     "check_float32_tensor", TENSORS, "prev_boundary must be float32"),
    (mur_call(pb=torch.zeros(6, 5).t()),
     "check_contiguous_tensor", TENSORS, "prev_boundary must be contiguous"),
    (mur_call(pa=torch.zeros(30, dtype=torch.int32)),
     "check_float32_tensor", TENSORS, "prev_adjacent must be float32"),
    (mur_call(pa=torch.zeros(60)[::2]),
     "check_contiguous_tensor", TENSORS, "prev_adjacent must be contiguous"),
    (mur_call(axis=3), "mur_abc_face_cuda", PATH, "axis must be in [0, 3)"),
    (mur_call(axis=-1), "mur_abc_face_cuda", PATH, "axis must be in [0, 3)"),
    # Plane indices outside the field along the axis.
    (mur_call(boundary=-1), "mur_abc_face_cuda", PATH, "boundary_index is out of bounds"),
    (mur_call(boundary=4), "mur_abc_face_cuda", PATH, "boundary_index is out of bounds"),
    (mur_call(axis=2, boundary=6, pb=torch.zeros(20), pa=torch.zeros(20)),
     "mur_abc_face_cuda", PATH, "boundary_index is out of bounds"),
    (mur_call(adjacent=-1), "mur_abc_face_cuda", PATH, "adjacent_index is out of bounds"),
    (mur_call(axis=1, boundary=4, adjacent=5, pb=torch.zeros(24), pa=torch.zeros(24)),
     "mur_abc_face_cuda", PATH, "adjacent_index is out of bounds"),
    (mur_call(field=torch.zeros(0, 5, 6), pb=torch.zeros(0), pa=torch.zeros(0)),
     "mur_abc_face_cuda", PATH, "boundary_index is out of bounds"),
    # Buffers.
    (mur_call(pa=torch.zeros(29)), "mur_abc_face_cuda", PATH,
     "prev_adjacent and prev_boundary must have the same number of elements"),
    (mur_call(pb=torch.zeros(0)), "mur_abc_face_cuda", PATH,
     "prev_adjacent and prev_boundary must have the same number of elements"),
    (mur_call(pb=torch.zeros(31), pa=torch.zeros(31)), "mur_abc_face_cuda", PATH, TOO_MANY),
    (mur_call(axis=2, pb=torch.zeros(5, 6), pa=torch.zeros(30)), "mur_abc_face_cuda", PATH,
     TOO_MANY),
    (mur_call(field=torch.zeros(4, 0, 6), pb=torch.zeros(1), pa=torch.zeros(1)),
     "mur_abc_face_cuda", PATH, TOO_MANY),
])
def test_mur_abc_face_rejects(call, function, path, sentence):
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call()


def test_mur_abc_face_rejection_leaves_tensors_unchanged(ops):
    field, pb, pa = torch.ones(SHAPE), torch.ones(31), torch.ones(31)
    with pytest.raises(RuntimeError):
        ops.mur_abc_face(field, 0, 0, 1, 0.5, pb, pa)
    assert torch.all(field == 1) and torch.all(pb == 1) and torch.all(pa == 1)


# ---------------------------------------------------------------------------------------
# apply_sibc_surface
# ---------------------------------------------------------------------------------------

SIBC_CASES = [
    # axis, electric shape, magnetic shape, electric index, magnetic index
    (0, (3, 4, 5), (2, 4, 5), 2, 1),
    (0, (3, 4, 5), (3, 4, 5), 0, 0),
    (1, (4, 3, 5), (4, 2, 5), 0, 1),
    (1, (4, 6, 5), (4, 2, 5), 5, 0),
    (2, (4, 5, 3), (4, 5, 2), 2, 1),
    (2, (4, 5, 1), (4, 5, 7), 0, 6),
    (0, (2, 40, 70), (3, 40, 70), 1, 2),
]


@pytest.mark.parametrize("axis,electric_shape,magnetic_shape,electric_index,magnetic_index",
                         SIBC_CASES)
def test_apply_sibc_surface_matches_reference(ops, axis, electric_shape, magnetic_shape,
                                              electric_index, magnetic_index):
    rng = np.random.default_rng(sum(electric_shape) + axis)
    electric = with_specials(electric_shape, rng)
    magnetic = torch.from_numpy(rng.standard_normal(magnetic_shape).astype(np.float32))
    magnetic_before = magnetic.clone()
    sign, surface_r = -1.0, 0.37
    expected = electric.numpy().copy()
    factor = np.float32(np.float32(sign) * np.float32(surface_r))
    h = np.take(magnetic.numpy(), magnetic_index, axis=axis)
    e_plane = [slice(None)] * 3
    e_plane[axis] = electric_index
    expected[tuple(e_plane)] = (factor * h).astype(np.float32)
    ops.apply_sibc_surface(electric, magnetic, axis, electric_index, magnetic_index, sign,
                           surface_r)
    assert_bits(electric, expected)
    assert torch.equal(magnetic, magnetic_before)
    # It overwrites the plane: a second call leaves the same values.
    ops.apply_sibc_surface(electric, magnetic, axis, electric_index, magnetic_index, sign,
                           surface_r)
    assert_bits(electric, expected)


def test_apply_sibc_surface_scalar_product_first(ops):
    electric = torch.zeros(2, 2, 2)
    magnetic = torch.full((2, 2, 2), 7.0)
    ops.apply_sibc_surface(electric, magnetic, 1, 1, 0, 3.0, 1.0 / 3.0)
    assert torch.all(electric[:, 1, :] == 7.0) and torch.all(electric[:, 0, :] == 0.0)


@pytest.mark.parametrize("shape,axis", [((3, 0, 4), 0), ((0, 3, 4), 2), ((2, 3, 0), 1)])
def test_apply_sibc_surface_empty_face_does_nothing(ops, shape, axis):
    """An empty face returns before the launch (an empty grid would raise the launch error)."""
    electric, magnetic = torch.zeros(shape), torch.zeros(shape)
    ops.apply_sibc_surface(electric, magnetic, axis, 0, 0, 1.0, 1.0)
    assert electric.shape == shape and magnetic.shape == shape


SIBC = torch.ops.ostrel_tessane_fdtd_cuda.apply_sibc_surface


def sibc_call(electric=SHAPE, magnetic=SHAPE, axis=0, electric_index=0, magnetic_index=0):
    e = torch.zeros(electric) if isinstance(electric, tuple) else electric
    m = torch.zeros(magnetic) if isinstance(magnetic, tuple) else magnetic
    return lambda: SIBC(e, m, axis, electric_index, magnetic_index, 1.0, 1.0)


@pytest.mark.parametrize("call,function,path,sentence", [
    (lambda: cpu_kernel(SIBC, torch.zeros(SHAPE, device="meta"), torch.zeros(SHAPE), 0, 0, 0,
                        1.0, 1.0),
     "check_cuda_tensor", TENSORS, "electric must be a CUDA tensor"),
    (sibc_call(electric=torch.zeros(SHAPE, dtype=torch.float64)),
     "check_float32_tensor", TENSORS, "electric must be float32"),
    (sibc_call(electric=(4, 5)), "check_field3d", PATH,
     "electric must be a contiguous 3D float32 CUDA tensor"),
    (lambda: cpu_kernel(SIBC, torch.zeros(SHAPE), torch.zeros(SHAPE, device="meta"), 0, 0, 0,
                        1.0, 1.0),
     "check_cuda_tensor", TENSORS, "magnetic must be a CUDA tensor"),
    (sibc_call(magnetic=torch.zeros(6, 5, 4).transpose(0, 2)),
     "check_contiguous_tensor", TENSORS, "magnetic must be contiguous"),
    (sibc_call(magnetic=(1, 4, 5, 6)), "check_field3d", PATH,
     "magnetic must be a contiguous 3D float32 CUDA tensor"),
    (sibc_call(axis=3), "apply_sibc_surface_cuda", PATH, "axis must be in [0, 3)"),
    (sibc_call(axis=-2), "apply_sibc_surface_cuda", PATH, "axis must be in [0, 3)"),
    (sibc_call(electric_index=4), "apply_sibc_surface_cuda", PATH,
     "electric_index is out of bounds"),
    (sibc_call(electric_index=-1), "apply_sibc_surface_cuda", PATH,
     "electric_index is out of bounds"),
    (sibc_call(magnetic=(2, 5, 6), magnetic_index=2), "apply_sibc_surface_cuda", PATH,
     "magnetic_index is out of bounds"),
    (sibc_call(axis=2, magnetic_index=-1), "apply_sibc_surface_cuda", PATH,
     "magnetic_index is out of bounds"),
    (sibc_call(magnetic=(4, 5, 7)), "apply_sibc_surface_cuda", PATH,
     "electric and magnetic face shapes must match"),
    # Same cell count, rows and columns swapped.
    (sibc_call(magnetic=(4, 6, 5)), "apply_sibc_surface_cuda", PATH,
     "electric and magnetic face shapes must match"),
    (sibc_call(electric=(2, 3, 4), magnetic=(3, 2, 4), axis=2), "apply_sibc_surface_cuda", PATH,
     "electric and magnetic face shapes must match"),
    (sibc_call(electric=(3, 0, 4), magnetic=(3, 4, 0)), "apply_sibc_surface_cuda", PATH,
     "electric and magnetic face shapes must match"),
])
def test_apply_sibc_surface_rejects(call, function, path, sentence):
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call()
