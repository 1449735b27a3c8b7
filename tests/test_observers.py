"""Point and plane observers against the dense running DFT, out-of-field points, and the
plane flux reduction against NumPy (its summation order and a known pattern)."""
import numpy as np
import pytest
import torch

from helpers import (
    LAUNCH_ERROR,
    as_float64,
    bits,
    cpu_kernel,
    fma32,
    message_pattern,
    meta,
    yee_shapes,
)

UNIT = "fdtd/cuda/kernels/observers.cu"
SHARED = "fdtd/cuda/kernels/../tensors.h"
POINT = "accumulate_point_observers_cuda"
PLANE = "accumulate_plane_observer_cuda"
FLUX = "plane_flux_reduce_cuda"


@pytest.fixture(scope="module")
def dense_run(ops):
    """A few steps of random E fields on a grid whose planes span several observer blocks,
    with the dense single-frequency DFT of every component and the weights of each step."""
    rng = np.random.default_rng(21)
    shapes = yee_shapes(10, 71, 131)
    comps = ["ex", "ey", "ez"]
    steps = []
    accums = [torch.zeros((1, *shapes[c])) for c in comps for _ in range(2)]
    for _ in range(3):
        fields = [torch.from_numpy(rng.standard_normal(shapes[c]).astype(np.float32))
                  for c in comps]
        wc, ws = (torch.from_numpy(rng.standard_normal(1).astype(np.float32)) for _ in range(2))
        ops.accumulate_dft_batched(*fields, *accums, wc, ws)
        steps.append((fields[0], float(wc[0]), float(ws[0])))
    return steps, accums[0][0], accums[1][0]


@pytest.mark.parametrize("count", [1, 64, 65, 262_143, 262_144])
@pytest.mark.parametrize("dtype", [torch.int32, torch.int64])
def test_points_equal_dense_dft_bit_for_bit(ops, dense_run, count, dtype):
    steps, dense_real, dense_imag = dense_run
    nx, ny, nz = dense_real.shape
    rng = np.random.default_rng(count)
    idx = [torch.from_numpy(rng.integers(0, n, count)).to(dtype) for n in (nx, ny, nz)]
    if count > 1:  # the same cell twice fills two accumulator elements alike
        for t in idx:
            t[-1] = t[0]
    shape = (count, 1) if count % 2 else (count,)
    real, imag = torch.zeros(shape), torch.zeros(shape)
    for field, wc, ws in steps:
        ops.accumulate_point_observers(field, *idx, real, imag, wc, ws)
    i, j, k = (t.long() for t in idx)
    assert np.array_equal(bits(real.flatten()), bits(dense_real[i, j, k]))
    assert np.array_equal(bits(imag.flatten()), bits(dense_imag[i, j, k]))


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_plane_equals_dense_dft_bit_for_bit(ops, dense_run, axis, where):
    steps, dense_real, dense_imag = dense_run
    size = dense_real.shape[axis]
    plane = {"first": 0, "middle": size // 2, "last": size - 1}[where]
    rows, columns = [n for d, n in enumerate(dense_real.shape) if d != axis]
    # Only the count matters: a transposed shape is filled in the plane's row-major order.
    shape = (columns, rows) if where == "middle" else (rows * columns,)
    real, imag = torch.zeros(shape), torch.zeros(shape)
    for field, wc, ws in steps:
        ops.accumulate_plane_observer(field, real, imag, axis, plane, wc, ws)
    want_real = dense_real.select(axis, plane).flatten()
    want_imag = dense_imag.select(axis, plane).flatten()
    assert np.array_equal(bits(real.flatten()), bits(want_real))
    assert np.array_equal(bits(imag.flatten()), bits(want_imag))


@pytest.mark.parametrize("dtype", [torch.int32, torch.int64])
def test_points_outside_field_contribute_nothing(ops, dtype):
    field = torch.arange(2 * 3 * 4, dtype=torch.float32).reshape(2, 3, 4) + 1
    # (i, j, k) per point; the int64 rows have low 32 bits inside the field.
    points = [(1, 2, 3), (-1, 0, 0), (0, 3, 0), (2, 0, 0), (0, 0, -4), (0, 1, 1)]
    if dtype == torch.int64:
        points += [(0, 0, 2 ** 32 + 1), (-(2 ** 32), 0, 0), (0, 2 ** 33 + 2, 0), (2 ** 62, 1, 1)]
    idx = [torch.tensor(list(c), dtype=dtype) for c in zip(*points)]
    real = torch.full((len(points),), 0.5)
    imag = torch.full((len(points),), -0.5)
    ops.accumulate_point_observers(field, *idx, real, imag, 2.0, -1.0)
    inside = [0 <= i < 2 and 0 <= j < 3 and 0 <= k < 4 for i, j, k in points]
    assert 0 < sum(inside) < len(points)
    for p, (i, j, k) in enumerate(points):
        v = float(field[i, j, k]) if inside[p] else 0.0
        assert (real[p].item(), imag[p].item()) == (0.5 + 2 * v, -0.5 - v)


@pytest.mark.parametrize("dtype", [torch.int32, torch.int64])
def test_points_outside_among_many_keep_their_accumulators_bit_for_bit(ops, dtype):
    # 300 points over several blocks and runs, one in five outside in one of four ways; the
    # accumulators start random, so a point outside that took element 0 or any update shows.
    rng = np.random.default_rng(9)
    shape = (4, 5, 6)
    field = torch.from_numpy(rng.standard_normal(shape).astype(np.float32))
    idx = [rng.integers(0, n, 300) for n in shape]
    outside = np.arange(300) % 5 == 3
    for p in np.flatnonzero(outside):
        axis, value = p % 3, (-1, shape[p % 3], -7, 2 * shape[p % 3])[p // 5 % 4]
        idx[axis][p] = value
    start_real = rng.standard_normal(300).astype(np.float32)
    start_imag = rng.standard_normal(300).astype(np.float32)
    real, imag = torch.from_numpy(start_real.copy()), torch.from_numpy(start_imag.copy())
    ops.accumulate_point_observers(field, *[torch.from_numpy(t).to(dtype) for t in idx], real,
                                   imag, 0.3, -0.7)
    inside = ~outside
    sample = field.numpy()[tuple(t[inside] for t in idx)]
    want_real, want_imag = start_real.copy(), start_imag.copy()
    want_real[inside] = fma32(np.float32(0.3), sample, start_real[inside])
    want_imag[inside] = fma32(np.float32(-0.7), sample, start_imag[inside])
    assert np.array_equal(bits(real), bits(want_real))
    assert np.array_equal(bits(imag), bits(want_imag))


def test_points_of_an_empty_field_read_nothing(ops):
    # No element to sample: every point is outside, and the accumulators stay as they were.
    real, imag = torch.full((100,), 0.5), torch.full((100,), -0.5)
    idx = [torch.zeros(100, dtype=torch.int32)] * 3
    ops.accumulate_point_observers(torch.zeros(0, 3, 4), *idx, real, imag, 2.0, -1.0)
    assert torch.equal(real, torch.full((100,), 0.5))
    assert torch.equal(imag, torch.full((100,), -0.5))


def test_int32_and_int64_points_agree(ops):
    rng = np.random.default_rng(2)
    field = torch.from_numpy(rng.standard_normal((4, 5, 6)).astype(np.float32))
    idx = [rng.integers(0, n, 300) for n in (4, 5, 6)]
    out = []
    for dtype in (torch.int32, torch.int64):
        real, imag = torch.ones(300), torch.ones(300)
        ops.accumulate_point_observers(field, *[torch.from_numpy(t).to(dtype) for t in idx],
                                       real, imag, 0.3, -0.7)
        out.append((real, imag))
    assert torch.equal(out[0][0], out[1][0]) and torch.equal(out[0][1], out[1][1])
    want = fma32(np.float32(0.3), field.numpy()[tuple(idx)], np.float32(1.0))
    assert np.array_equal(bits(out[0][0]), bits(want))


def _point_args():
    return [torch.zeros(3, 4, 5), torch.zeros(6, dtype=torch.int32), torch.zeros(6,
                                                                                 dtype=torch.int32),
            torch.zeros(6, dtype=torch.int32), torch.zeros(6), torch.zeros(6), 1.0, 1.0]


POINT_NAMES = ["field", "point_i", "point_j", "point_k", "real_accum", "imag_accum"]
POINT_ERRORS = [
    ("field", as_float64, "check_float32_tensor", SHARED, "field must be float32"),
    ("imag_accum", meta, "check_cuda_tensor", SHARED, "imag_accum must be a CUDA tensor"),
    ("real_accum", lambda t: torch.zeros(6, 2)[:, 0], "check_contiguous_tensor", SHARED,
     "real_accum must be contiguous"),
    ("field", lambda t: t[0], POINT, UNIT, "field must be rank 3"),
    ("point_j", meta, "check_cuda_tensor", SHARED, "point_j must be a CUDA tensor"),
    ("point_i", lambda t: torch.zeros(6, 2, dtype=torch.int32)[:, 0], "check_contiguous_tensor",
     SHARED,
     "point_i must be contiguous"),
    ("point_i", lambda t: t.short(), "check_index_vector", UNIT, "point_i must be int32 or int64"),
    ("point_k", lambda t: t.float(), "check_index_vector", UNIT, "point_k must be int32 or int64"),
    ("point_j", lambda t: t.reshape(2, 3), "check_index_vector", UNIT, "point_j must be rank 1"),
    ("point_j", lambda t: t.long(), POINT, UNIT, "point_j must match point_i dtype"),
    ("point_k", lambda t: t.long(), POINT, UNIT, "point_k must match point_i dtype"),
    ("imag_accum", lambda t: t.reshape(6, 1), POINT, UNIT, "observer accumulators must match"),
    ("point_i", lambda t: torch.zeros(5, dtype=torch.int32), POINT, UNIT,
     "point_i size must match accumulators"),
    ("point_k", lambda t: torch.zeros(7, dtype=torch.int32), POINT, UNIT,
     "point_k size must match accumulators"),
]


@pytest.mark.parametrize("name, change, function, path, sentence", POINT_ERRORS,
                         ids=[c[4] for c in POINT_ERRORS])
def test_point_argument_checks(ops, name, change, function, path, sentence):
    args = _point_args()
    i = POINT_NAMES.index(name)
    args[i] = change(args[i])
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        cpu_kernel(ops.accumulate_point_observers, *args)


def test_empty_point_set_fails_the_launch(ops):
    empty = torch.zeros(0, dtype=torch.int64)
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.accumulate_point_observers(torch.ones(2, 2, 2), empty, empty, empty,
                                       torch.zeros(0), torch.zeros(0), 1.0, 1.0)


PLANE_ERRORS = [
    (dict(field=torch.zeros(3, 4, 5, dtype=torch.float64)), "check_float32_tensor", SHARED,
     "field must be float32"),
    (dict(imag=torch.zeros(4, 5).t()), "check_contiguous_tensor", SHARED,
     "imag_accum must be contiguous"),
    (dict(field=torch.zeros(4, 5)), PLANE, UNIT, "field must be rank 3"),
    (dict(axis=3), PLANE, UNIT, "axis must be 0, 1, or 2"),
    (dict(axis=-1), PLANE, UNIT, "axis must be 0, 1, or 2"),
    (dict(plane_index=3), PLANE, UNIT, "plane_index is out of range"),
    (dict(plane_index=-1), PLANE, UNIT, "plane_index is out of range"),
    (dict(field=torch.zeros(0, 4, 5)), PLANE, UNIT, "plane_index is out of range"),
    (dict(imag=torch.zeros(20)), PLANE, UNIT, "observer accumulators must match"),
    (dict(real=torch.zeros(21), imag=torch.zeros(21)), PLANE, UNIT,
     "plane observer accumulator size does not match selected plane"),
    (dict(axis=1, real=torch.zeros(4, 5), imag=torch.zeros(4, 5)), PLANE, UNIT,
     "plane observer accumulator size does not match selected plane"),
]


@pytest.mark.parametrize("change, function, path, sentence", PLANE_ERRORS,
                         ids=[f"{c[3]}-{i}" for i, c in enumerate(PLANE_ERRORS)])
def test_plane_argument_checks(ops, change, function, path, sentence):
    a = dict(field=torch.zeros(3, 4, 5), real=torch.zeros(4, 5), imag=torch.zeros(4, 5),
             axis=0, plane_index=0)
    a.update(change)
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        ops.accumulate_plane_observer(a["field"], a["real"], a["imag"], a["axis"],
                                      a["plane_index"], 1.0, 1.0)


@pytest.mark.parametrize("axis, shape", [(0, (3, 0, 5)), (1, (3, 4, 0)), (2, (0, 4, 5))])
def test_empty_plane_fails_the_launch(ops, axis, shape):
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.accumulate_plane_observer(torch.zeros(shape), torch.zeros(0), torch.zeros(0),
                                      axis, 0, 1.0, 1.0)


# ---- plane flux ---------------------------------------------------------------------------

def flux_reference(ea, eb, ha, hb, w, scale):
    """The reduction's own order: 256 strided partial sums, then the fixed halving tree."""
    ea, eb, ha, hb, w = (np.asarray(t, dtype=np.float32).ravel() for t in (ea, eb, ha, hb, w))
    n = w.size
    s = np.zeros(256, dtype=np.float32)
    for start in range(0, n, 256):
        sl = slice(start, min(start + 256, n))
        p = eb[sl] * ha[sl]
        d = fma32(ea[sl], hb[sl], -p)
        s[: sl.stop - start] = fma32(d, w[sl], s[: sl.stop - start])
    h = 128
    while h:
        s[:h] = s[h:2 * h] + s[:h]
        h //= 2
    return np.float32(np.float32(scale) * s[0])


@pytest.mark.parametrize("n", [0, 1, 255, 256, 257, 1000, 70_001])
def test_flux_follows_its_summation_order_run_after_run(ops, n):
    rng = np.random.default_rng(n)
    ea, eb, ha, hb, w = (torch.from_numpy(rng.standard_normal(n).astype(np.float32))
                         for _ in range(5))
    out = torch.full((3,), 7.0)
    results = set()
    for _ in range(3):
        ops.plane_flux_reduce(ea, eb, ha, hb, w, out, 1, 0.37)
        results.add(out[1].numpy().tobytes())
    assert len(results) == 1
    assert bits(out[1:2])[0] == bits([flux_reference(ea, eb, ha, hb, w, 0.37)])[0]
    assert out[0] == 7.0 and out[2] == 7.0


def test_flux_of_a_known_pattern(ops):
    # A standing pattern whose pointwise flux is exactly the wave impedance ratio:
    # ea*hb - eb*ha = (cos^2 + sin^2)/eta; with area weights the sum is area/eta.
    ny, nz, dy, dz, eta = 90, 130, 0.02, 0.015, 376.73
    y, z = np.meshgrid(np.arange(ny) * dy, np.arange(nz) * dz, indexing="ij")
    phase = 3.1 * y + 1.7 * z
    ea = np.cos(phase).astype(np.float32)
    eb = np.sin(phase).astype(np.float32)
    hb = (np.cos(phase) / eta).astype(np.float32)
    ha = (-np.sin(phase) / eta).astype(np.float32)
    w = np.full((ny, nz), dy * dz, dtype=np.float32)
    out = torch.zeros(1)
    ops.plane_flux_reduce(*(torch.from_numpy(t) for t in (ea, eb, ha, hb)), torch.from_numpy(w),
                          out, 0, 2.0)
    numpy_sum = 2.0 * np.sum((ea.astype(np.float64) * hb - eb.astype(np.float64) * ha) * w)
    np.testing.assert_allclose(out[0].item(), numpy_sum, rtol=1e-5)
    np.testing.assert_allclose(numpy_sum, 2.0 * ny * nz * dy * dz / eta, rtol=1e-5)


def test_flux_first_product_enters_unrounded(ops):
    x = torch.tensor([1 + 2.0 ** -12])
    out = torch.zeros(1)
    ops.plane_flux_reduce(x, x, x, x, torch.ones(1), out, 0, 1.0)
    assert out[0].item() == 2.0 ** -24


def test_flux_fills_and_replaces_elements(ops):
    ea = torch.ones(2, 3)  # shapes differ, counts equal: paired by flat index
    hb = torch.arange(6, dtype=torch.float32)
    zero = torch.zeros(3, 2)
    out = torch.full((4,), -1.0)
    ops.plane_flux_reduce(ea, zero, zero, hb, torch.ones(6), out, 2, 1.0)
    ops.plane_flux_reduce(ea, zero, zero, hb, torch.full((6,), 2.0), out, 0, 1.0)
    assert out.tolist() == [30.0, -1.0, 15.0, -1.0]
    ops.plane_flux_reduce(ea, zero, zero, hb, torch.ones(6), out, 0, -0.5)
    assert out.tolist() == [-7.5, -1.0, 15.0, -1.0]


def test_flux_of_empty_plane_is_scaled_zero(ops):
    e = torch.zeros(0)
    out = torch.full((2,), 5.0)
    ops.plane_flux_reduce(e, e, e, e, e, out, 1, 3.0)
    assert out.tolist() == [5.0, 0.0]


FLUX_NAMES = ["ea", "eb", "ha", "hb", "weights", "out"]
FLUX_ERRORS = [
    ("ea", meta, "check_cuda_tensor", SHARED, "ea must be a CUDA tensor"),
    ("weights", as_float64, "check_float32_tensor", SHARED, "weights must be float32"),
    ("out", lambda t: t.int(), "check_float32_tensor", SHARED, "out must be float32"),
    ("hb", lambda t: torch.zeros(6, 2)[:, 0], "check_contiguous_tensor", SHARED,
     "hb must be contiguous"),
    ("ea", lambda t: torch.zeros(7), FLUX, UNIT, "ea size must match weights"),
    ("eb", lambda t: torch.zeros(5), FLUX, UNIT, "eb size must match weights"),
    ("ha", lambda t: torch.zeros(2, 4), FLUX, UNIT, "ha size must match weights"),
    ("hb", lambda t: torch.zeros(7), FLUX, UNIT, "hb size must match weights"),
    ("out", lambda t: t.reshape(1, 3), FLUX, UNIT, "out must be rank 1"),
]


@pytest.mark.parametrize("name, change, function, path, sentence", FLUX_ERRORS,
                         ids=[c[4] for c in FLUX_ERRORS])
def test_flux_argument_checks(ops, name, change, function, path, sentence):
    args = [torch.zeros(6) for _ in range(5)] + [torch.full((3,), 9.0), 0, 1.0]
    args[FLUX_NAMES.index(name)] = change(args[FLUX_NAMES.index(name)])
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        cpu_kernel(ops.plane_flux_reduce, *args)


@pytest.mark.parametrize("index", [3, -1])
def test_flux_out_index_range(ops, index):
    out = torch.full((3,), 9.0)
    with pytest.raises(RuntimeError, match=message_pattern(FLUX, UNIT,
                                                           "out_index is out of range")):
        ops.plane_flux_reduce(*[torch.zeros(6)] * 5, out, index, 1.0)
    assert out.tolist() == [9.0] * 3
