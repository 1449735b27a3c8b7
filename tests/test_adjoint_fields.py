"""Collocated field square and its transpose, the full-anisotropy curl adjoint, observer seed
injection, the difference adjoints and in-place accumulation: NumPy references, transpose
identities against the forward observers, checks and the mends for out-of-range reads."""
import numpy as np
import pytest
import torch

from helpers import LAUNCH_ERROR, dot, message_pattern, outputs_with_host_threads, yee_shapes

UNIT = "fdtd/cuda/kernels/adjoint.cu"
SHARED = "fdtd/cuda/kernels/../tensors.h"
OTHER = {0: (1, 2), 1: (0, 2), 2: (0, 1)}


def rnd(rng, shape, lo=-1.0, hi=1.0):
    return torch.from_numpy(rng.uniform(lo, hi, size=shape).astype(np.float32))


def f64(t):
    return t.detach().numpy().astype(np.float64)


def pattern(function, sentence, path=UNIT):
    return message_pattern(function, path, sentence)


def yee_e(nodes):
    s = yee_shapes(*nodes)
    return [s["ex"], s["ey"], s["ez"]]


# ----------------------------------------------------------------------------------------
# Collocation
# ----------------------------------------------------------------------------------------

def collocated_average(c, p, fields, x):
    """Average of partner p's four samples around node x of component c (float64)."""
    n = fields[p].shape[p]
    u = x[p]
    lo = 0 if u == 0 else min(u, n) - 1
    hi = min(u, n - 1)
    total = 0.0
    for step in (0, 1):
        for idx in (lo, hi):
            y = list(x)
            y[p] = idx
            y[c] += step
            total += fields[p][tuple(y)]
    return 0.25 * total


def field_square(fields):
    out = []
    for c in range(3):
        a, b = OTHER[c]
        sq = np.zeros(fields[c].shape)
        for x in np.ndindex(*fields[c].shape):
            sq[x] = (fields[c][x] ** 2 + collocated_average(c, a, fields, x) ** 2
                     + collocated_average(c, b, fields, x) ** 2)
        out.append(sq)
    return out


@pytest.mark.parametrize("nodes", [(3, 4, 5), (2, 2, 2), (4, 2, 3)])
def test_collocate_field_square_matches_the_reference(ops, nodes):
    rng = np.random.default_rng(1)
    shapes = yee_e(nodes)
    e = [rnd(rng, s) for s in shapes]
    fsq = [torch.full(s, np.nan) for s in shapes]
    ops.collocate_field_square(*fsq, *e)
    for got, want in zip(fsq, field_square([f64(t) for t in e])):
        np.testing.assert_allclose(f64(got), want, rtol=3e-7, atol=1e-7)


@pytest.mark.parametrize("nodes", [(3, 4, 5), (2, 3, 2)])
def test_collocation_transpose_is_the_transpose_of_the_square_jacobian(ops, nodes):
    """<J(E) dE, g> = <dE, J(E)^T g>, with J dE = (f(E + dE) - f(E - dE)) / 2 for the quadratic
    square, taken in float64."""
    rng = np.random.default_rng(2)
    shapes = yee_e(nodes)
    e = [rnd(rng, s) for s in shapes]
    de = [f64(rnd(rng, s)) for s in shapes]
    g = [rnd(rng, s) for s in shapes]
    plus = field_square([f64(a) + b for a, b in zip(e, de)])
    minus = field_square([f64(a) - b for a, b in zip(e, de)])
    lhs = sum(float(np.sum((p - m) / 2 * f64(gg))) for p, m, gg in zip(plus, minus, g))
    start = [rnd(rng, s) for s in shapes]
    adj = [t.clone() for t in start]
    ops.collocation_transpose(*adj, *g, *e)
    rhs = sum(float(np.sum(d * (f64(a) - f64(s)))) for d, a, s in zip(de, adj, start))
    assert abs(lhs - rhs) <= 1e-5 * (1.0 + abs(lhs))
    # accumulation: a second call adds the same contributions again
    once = [f64(a) - f64(s) for a, s in zip(adj, start)]
    ops.collocation_transpose(*adj, *g, *e)
    for a, s, o in zip(adj, start, once):
        np.testing.assert_allclose(f64(a) - f64(s), 2 * o, rtol=1e-5, atol=1e-6)


def test_collocation_transpose_single_node_and_zero_adjoints(ops):
    shapes = yee_e((4, 4, 4))
    e = [torch.ones(s) for s in shapes]
    adj = [torch.zeros(s) for s in shapes]
    g = [torch.zeros(s) for s in shapes]
    g[1][0, 0, 0] = -0.0
    ops.collocation_transpose(*adj, *g, *e)
    assert all(torch.count_nonzero(a) == 0 for a in adj)
    g[0][1, 0, 2] = 1.0  # an ex node on the low y face: both ey samples at j = 0
    ops.collocation_transpose(*adj, *g, *e)
    assert adj[0][1, 0, 2].item() == 2.0
    # A = 1, w = 0.5, taken twice at j = 0 for x = 1 and x = 2
    assert adj[1][1, 0, 2].item() == 1.0 and adj[1][2, 0, 2].item() == 1.0
    assert torch.count_nonzero(adj[1]).item() == 2
    # B = 1: ez samples (lo, hi) = (1, 2) along z, at x = 1 and 2
    assert adj[2][1:3, 0, 1:3].tolist() == [[0.5, 0.5], [0.5, 0.5]]


def test_collocation_of_components_that_are_not_one_grid_stays_inside(ops):
    """ey one plane short along x: the successor samples at x + 1 are absent instead of read or
    written past the end of ey."""
    shapes = yee_e((4, 4, 4))
    short = (shapes[1][0] - 1,) + shapes[1][1:]
    n = int(np.prod(short))
    base = torch.zeros(n + 64)
    adj_ey = base[:n].view(short)
    ex, ez = torch.ones(shapes[0]), torch.ones(shapes[2])
    ey = torch.ones(short)
    ops.collocation_transpose(torch.zeros(shapes[0]), adj_ey, torch.zeros(shapes[2]),
                              torch.ones(shapes[0]), torch.zeros(short), torch.zeros(shapes[2]),
                              ex, ey, ez)
    assert torch.count_nonzero(base[n:]).item() == 0
    fsq = [torch.zeros(shapes[0]), torch.zeros(short), torch.zeros(shapes[2])]
    ops.collocate_field_square(*fsq, ex, ey, ez)
    assert torch.isfinite(fsq[0]).all()
    # the last ex plane misses its x + 1 ey samples: A = 0.5 there
    assert fsq[0][-1, 1, 1].item() == 1.0 + 0.25 + 1.0


# ----------------------------------------------------------------------------------------
# Full-anisotropy curl adjoint
# ----------------------------------------------------------------------------------------

def aniso_forward(curls, coeffs):
    """Off-diagonal increments of the three E components from the curl samples (float64):
    node x of E_c sums curl_p at E_p positions x + d_c e_c - d_p e_p, d in {0, 1}, dropping
    samples outside E_p."""
    out = []
    for c in range(3):
        inc = np.zeros(curls[c].shape)
        for x in np.ndindex(*curls[c].shape):
            v = 0.0
            for p in OTHER[c]:
                s = 0.0
                for dc in (0, 1):
                    for dp in (0, 1):
                        y = list(x)
                        y[c] += dc
                        y[p] -= dp
                        if all(0 <= y[a] < curls[p].shape[a] for a in range(3)):
                            s += curls[p][tuple(y)]
                v += 0.25 * coeffs[c, p][x] * s
            inc[x] = v
        out.append(inc)
    return out


@pytest.mark.parametrize("nodes", [(3, 4, 5), (2, 2, 3), (4, 2, 3)])
def test_full_aniso_curl_adjoint_is_the_transpose_of_the_coupling(ops, nodes):
    rng = np.random.default_rng(3)
    shapes = yee_e(nodes)
    coeffs = {(c, p): rnd(rng, shapes[c]) for c in range(3) for p in OTHER[c]}
    adj = [rnd(rng, s) for s in shapes]
    curls = [f64(rnd(rng, s)) for s in shapes]
    fwd = aniso_forward(curls, {k: f64(v) for k, v in coeffs.items()})
    lhs = sum(float(np.sum(f * f64(a))) for f, a in zip(fwd, adj))
    out = [torch.full(s, np.nan) for s in shapes]
    ops.full_aniso_curl_adjoint(*out, *adj, coeffs[0, 1], coeffs[0, 2], coeffs[1, 0],
                                coeffs[1, 2], coeffs[2, 0], coeffs[2, 1])
    rhs = sum(float(np.sum(cu * f64(o))) for cu, o in zip(curls, out))
    assert abs(lhs - rhs) <= 1e-5 * (1.0 + abs(lhs))


def test_full_aniso_curl_adjoint_single_y_node(ops):
    """Ny = 1: the x kernel has no ey terms; the empty ey launch then fails the launch check."""
    shapes = yee_e((3, 1, 4))
    ones = [torch.ones(s) for s in shapes]
    out = [torch.full(s, np.nan) for s in shapes]
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.full_aniso_curl_adjoint(*out, *ones, ones[0], ones[0], ones[1], ones[1], ones[2],
                                    ones[2])
    # ez pairs only: one at the z faces, two inside
    assert out[0][0, 0, :].tolist() == [0.5, 1.0, 1.0, 0.5]


def test_full_aniso_curl_adjoint_zero_coefficients_and_partner_cut_short(ops):
    shapes = yee_e((3, 4, 5))
    z = [torch.zeros(s) for s in shapes]
    out = [torch.full(s, np.nan) for s in shapes]
    ops.full_aniso_curl_adjoint(*out, *[torch.ones(s) for s in shapes], z[0], z[0], z[1], z[1],
                                z[2], z[2])
    assert all(torch.count_nonzero(o) == 0 for o in out)
    # ey one plane short along x: pair terms whose x + 1 node is missing are left out
    short = (shapes[1][0] - 1,) + shapes[1][1:]
    adj = [torch.ones(shapes[0]), torch.ones(short), torch.ones(shapes[2])]
    coeff_y = [torch.ones(short), torch.ones(short)]
    out = [torch.full(shapes[0], np.nan), torch.full(short, np.nan), torch.full(shapes[2], np.nan)]
    ops.full_aniso_curl_adjoint(*out, *adj, torch.ones(shapes[0]), torch.ones(shapes[0]),
                                *coeff_y, torch.ones(shapes[2]), torch.ones(shapes[2]))
    assert all(torch.isfinite(o).all() for o in out)
    # ex at x = last: its ey pair needs ey x + 1, which is missing -> only the ez pairs
    assert out[0][-1, 1, 1].item() == 1.0


# ----------------------------------------------------------------------------------------
# Seed injection
# ----------------------------------------------------------------------------------------

def packs(rng, entries, steps):
    return rnd(rng, (entries, steps)), rnd(rng, (entries, steps))


@pytest.mark.parametrize("entries", [1, 3])
def test_seed_inject_dense_is_the_transpose_of_the_running_dft(ops, entries):
    rng = np.random.default_rng(4)
    shapes = yee_e((3, 4, 5))
    steps, step = 5, 3
    cos_pack, sin_pack = packs(rng, entries, steps)
    e = [rnd(rng, s) for s in shapes]
    acc = [torch.zeros((entries,) + s) for s in shapes for _ in (0, 1)]
    ops.accumulate_dft_batched(*e, *acc, cos_pack[:, step].contiguous(),
                               sin_pack[:, step].contiguous())
    grads = [rnd(rng, a.shape) for a in acc]
    lhs = sum(dot((a, g)) for a, g in zip(acc, grads))
    rhs = 0.0
    for c in range(3):
        adj0 = rnd(rng, shapes[c])
        adj = adj0.clone()
        ops.seed_inject_dense(adj, grads[2 * c], grads[2 * c + 1], cos_pack, sin_pack, step)
        rhs += dot((e[c], adj)) - dot((e[c], adj0))
    assert abs(lhs - rhs) <= 1e-5 * (1.0 + abs(lhs))


def test_seed_value_is_one_sum_in_entry_order(ops):
    gr = torch.tensor([[[[1.0]]], [[[3.0]]]])
    gi = torch.tensor([[[[2.0]]], [[[-1.0]]]])
    cos_pack = torch.tensor([[0.5, 0.0], [0.25, 0.0]])
    sin_pack = torch.tensor([[2.0, 0.0], [1.0, 0.0]])
    adj = torch.tensor([[[10.0]]])
    ops.seed_inject_dense(adj, gr, gi, cos_pack, sin_pack, 0)
    # (0 + fma(0.5, 1, 2*2)) + fma(0.25, 3, 1*-1) = 4.5 - 0.25, then added to 10
    assert adj.item() == 10.0 + (4.5 - 0.25)


def test_seed_inject_point_is_the_transpose_of_the_point_observers(ops):
    rng = np.random.default_rng(5)
    shape = (4, 5, 6)
    points, steps, step = 9, 4, 2
    idx = [torch.from_numpy(rng.integers(0, n, size=points).astype(np.int32)) for n in shape]
    for t in idx:
        t[1] = t[0]  # one point listed twice
    field = rnd(rng, shape)
    cos_pack, sin_pack = packs(rng, 1, steps)
    real, imag = torch.zeros(points), torch.zeros(points)
    ops.accumulate_point_observers(field, *idx, real, imag, float(cos_pack[0, step]),
                                   float(sin_pack[0, step]))
    gr, gi = rnd(rng, (1, points)), rnd(rng, (1, points))
    lhs = dot((real, gr[0])) + dot((imag, gi[0]))
    adj = torch.zeros(shape)
    ops.seed_inject_point(adj, gr, gi, *idx, cos_pack, sin_pack, step)
    assert abs(lhs - dot((field, adj))) <= 1e-5 * (1.0 + abs(lhs))


def test_seed_inject_point_outside_the_field_contributes_nothing(ops):
    """As in the forward point observer, an out-of-field point (any negative index included)
    adds nothing, and nothing is written outside adj_field."""
    shape = (2, 3, 4)
    base = torch.zeros(24 + 48)
    adj = base[24:48].view(shape)
    pi = torch.tensor([2, -1, 0, 1], dtype=torch.int32)
    pj = torch.tensor([0, 0, 3, 2], dtype=torch.int32)
    pk = torch.tensor([0, 0, 0, 3], dtype=torch.int32)
    ones = torch.ones(1, 4)
    ops.seed_inject_point(adj, ones, ones, pi, pj, pk, torch.ones(1, 1), torch.ones(1, 1), 0)
    assert base[:24].count_nonzero().item() == 0 and base[48:].count_nonzero().item() == 0
    assert adj.count_nonzero().item() == 1 and adj[1, 2, 3].item() == 2.0


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_seed_inject_plane_is_the_transpose_of_the_plane_observer(ops, axis):
    rng = np.random.default_rng(6 + axis)
    shape = (3, 70, 5) if axis != 1 else (3, 4, 70)
    plane_index = 1
    plane = [s for d, s in enumerate(shape) if d != axis]
    field = rnd(rng, shape)
    cos_pack, sin_pack = packs(rng, 2, 3)
    real, imag = torch.zeros(plane), torch.zeros(plane)
    gr, gi = rnd(rng, [2] + plane), rnd(rng, [2] + plane)
    lhs = 0.0
    for e in range(2):
        real.zero_(), imag.zero_()
        ops.accumulate_plane_observer(field, real, imag, axis, plane_index, float(cos_pack[e, 1]),
                                      float(sin_pack[e, 1]))
        lhs += dot((real, gr[e])) + dot((imag, gi[e]))
    adj0 = rnd(rng, shape)
    adj = adj0.clone()
    ops.seed_inject_plane(adj, gr, gi, cos_pack, sin_pack, axis, plane_index, 1)
    assert abs(lhs - (dot((field, adj)) - dot((field, adj0)))) <= 1e-5 * (1.0 + abs(lhs))
    untouched = torch.ones(shape, dtype=torch.bool)
    untouched.select(axis, plane_index).fill_(False)
    assert torch.equal(adj[untouched], adj0[untouched])


def dyadic(rng, shape, scale=4):
    """Small multiples of 1/scale: every product and sum of a seed is exact in float32, so a
    float64 reference gives its bits and a lost, doubled or misplaced term shows."""
    return torch.from_numpy((rng.integers(-8, 9, size=shape) / scale).astype(np.float32))


# Extents past one host row: z lines of 256 elements and more (two rows and a short third),
# plane rows longer than 64 columns, more than 256 points (one target listed in two blocks
# and twice in one, one point outside the field).
SEED_EXTENTS = [
    ("dense", (2, 3, 517), None),
    ("dense", (3, 2, 256), None),
    ("plane", (4, 3, 130), 0),
    ("plane", (3, 4, 131), 1),
    ("plane", (3, 130, 4), 2),
    ("point", (5, 6, 300), 600),
]


@pytest.mark.parametrize("kind, shape, extra", SEED_EXTENTS)
def test_seeds_over_long_rows_add_every_entry_once_into_their_targets(ops, kind, shape, extra):
    rng = np.random.default_rng(17)
    entries, steps, step = 3, 4, 2
    cos_pack, sin_pack = dyadic(rng, (entries, steps)), dyadic(rng, (entries, steps))
    adj0 = dyadic(rng, shape)
    expected = f64(adj0)
    if kind == "dense":
        batch = shape
    elif kind == "plane":
        batch = tuple(s for d, s in enumerate(shape) if d != extra)
    else:
        idx = [rng.integers(0, n, size=extra).astype(np.int32) for n in shape]
        for a in idx:
            a[300] = a[10]   # one target in two blocks of points
            a[11] = a[10]    # and twice in one
        idx[0][500] = shape[0]  # outside the field: adds nothing
        batch = (extra,)
    gr, gi = dyadic(rng, (entries,) + batch), dyadic(rng, (entries,) + batch)
    seed = sum(f64(cos_pack)[e, step] * f64(gr)[e] + f64(sin_pack)[e, step] * f64(gi)[e]
               for e in range(entries))
    adj = adj0.clone()
    if kind == "dense":
        ops.seed_inject_dense(adj, gr, gi, cos_pack, sin_pack, step)
        expected += seed
    elif kind == "plane":
        plane_index = shape[extra] - 1
        ops.seed_inject_plane(adj, gr, gi, cos_pack, sin_pack, extra, plane_index, step)
        np.moveaxis(expected, extra, 0)[plane_index] += seed
    else:
        ops.seed_inject_point(adj, gr, gi, *(torch.from_numpy(a) for a in idx), cos_pack,
                              sin_pack, step)
        inside = idx[0] < shape[0]
        np.add.at(expected, tuple(a[inside] for a in idx), seed[inside])
    np.testing.assert_array_equal(f64(adj), expected)


def ascending_points(shape, blocks):
    """Every element of `shape` in memory order, `blocks` times over: each block of points
    ascends strictly, the whole list does not."""
    i, j, k = np.unravel_index(np.arange(np.prod(shape)), shape)
    return [np.tile(a, blocks).astype(np.int32) for a in (i, j, k)]


def spoil(idx, how, shape):
    """An ascending list of points, as `how` leaves it."""
    if how == "repeated":        # one element twice, across a block boundary
        for a in idx:
            a[256] = a[255]
    elif how == "outside":       # one point past the field's last x plane
        idx[0][-1] = shape[0]
    elif how == "descending":
        idx = [a[::-1].copy() for a in idx]
    elif how == "gap at lane 31":   # the first run of 32 consecutive but for its last point
        idx = [np.delete(a, 31) for a in idx]
    elif how == "gap at lane 1":
        idx = [np.delete(a, 1) for a in idx]
    elif how == "every 7th missing":
        idx = [np.delete(a, np.arange(0, a.size, 7)) for a in idx]
    return idx


# Point lists whose targets ascend strictly (each element once: plain adds on the host), as
# consecutive elements and with gaps (the host adds a run of consecutive ones as lanes), and
# three that do not (the atomics): a repeat, a point outside, the order reversed.
POINT_ORDERS = ["ascending", "gap at lane 31", "gap at lane 1", "every 7th missing", "repeated",
                "outside", "descending"]


@pytest.mark.parametrize("how", POINT_ORDERS)
def test_point_seeds_add_once_per_point_whatever_the_order(ops, how):
    rng = np.random.default_rng(23)
    shape, entries, steps, step = (3, 5, 40), 2, 3, 1
    idx = spoil(ascending_points(shape, 1), how, shape)
    points = idx[0].size
    cos_pack, sin_pack = dyadic(rng, (entries, steps)), dyadic(rng, (entries, steps))
    gr, gi = dyadic(rng, (entries, points)), dyadic(rng, (entries, points))
    adj0 = dyadic(rng, shape)
    seed = sum(f64(cos_pack)[e, step] * f64(gr)[e] + f64(sin_pack)[e, step] * f64(gi)[e]
               for e in range(entries))
    expected = f64(adj0)
    inside = idx[0] < shape[0]
    np.add.at(expected, tuple(a[inside] for a in idx), seed[inside])
    # adj_field inside a larger buffer: nothing may be written past its ends.
    size = adj0.numel()
    base = torch.zeros(3 * size)
    adj = base[size:2 * size].view(shape)
    adj.copy_(adj0)
    ops.seed_inject_point(adj, gr, gi, *(torch.from_numpy(a) for a in idx), cos_pack, sin_pack,
                          step)
    np.testing.assert_array_equal(f64(adj), expected)
    assert base[:size].count_nonzero().item() == 0 and base[2 * size:].count_nonzero().item() == 0


def test_point_seeds_ascending_block_by_block_sum_every_block(ops):
    # 16384 blocks of points, each the same 256 elements in ascending order: enough blocks for
    # the host's pool to share among all its threads, so that plain adds taken for this list,
    # which ascends only within its blocks, would lose sums that the atomics keep (dyadic
    # values: exact sums). On one CPU nothing races and the test shows nothing.
    shape, blocks = (4, 8, 8), 16384
    idx = [torch.from_numpy(a) for a in ascending_points(shape, blocks)]
    rng = np.random.default_rng(29)
    gr = dyadic(rng, (1, idx[0].numel()))
    gi = torch.zeros_like(gr)
    expected = f64(gr)[0].reshape(blocks, -1).sum(axis=0).reshape(shape)
    for _ in range(3):
        adj = torch.zeros(shape)
        ops.seed_inject_point(adj, gr, gi, *idx, torch.ones(1, 1), torch.ones(1, 1), 0)
        np.testing.assert_array_equal(f64(adj), expected)


def test_seeds_with_no_entries_check_everything_and_launch_nothing(ops):
    empty = torch.zeros(0, 3, 4)
    # an empty field would fail the launch; with no entries nothing is launched
    ops.seed_inject_dense(torch.zeros(0, 3, 4), torch.zeros(0, 0, 3, 4), torch.zeros(0, 0, 3, 4),
                          torch.zeros(0, 2), torch.zeros(0, 2), 1)
    ops.seed_inject_plane(torch.zeros(2, 3, 4), empty, empty, torch.zeros(0, 2),
                          torch.zeros(0, 2), 0, 1, 0)
    i32 = torch.zeros(0, dtype=torch.int32)
    ops.seed_inject_point(torch.zeros(2, 3, 4), torch.zeros(1, 0), torch.zeros(1, 0), i32, i32,
                          i32, torch.zeros(1, 2), torch.zeros(1, 2), 1)
    with pytest.raises(RuntimeError, match=pattern("check_seed_schedule_pack",
                                                   "cos_pack step index is out of range")):
        ops.seed_inject_plane(torch.zeros(2, 3, 4), empty, empty, torch.zeros(0, 2),
                              torch.zeros(0, 2), 0, 1, 2)
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.seed_inject_dense(torch.zeros(0, 3, 4), torch.zeros(1, 0, 3, 4),
                              torch.zeros(1, 0, 3, 4), torch.zeros(1, 2), torch.zeros(1, 2), 1)


D = "seed_inject_dense_cuda"
P = "seed_inject_point_cuda"
PL = "seed_inject_plane_cuda"
F = torch.zeros(2, 3, 4)
G4 = torch.zeros(1, 2, 3, 4)
PK = torch.zeros(1, 3)
I3 = torch.zeros(3, dtype=torch.int32)

SEED_CASES = [
    ("dense", (F, torch.zeros(2, 3, 4), torch.zeros(2, 3, 4), PK, PK, 0), D,
     "grad_real must be a contiguous 4D (entry, nx, ny, nz) tensor", UNIT),
    ("dense", (F, G4, torch.zeros(1, 2, 4, 3), PK, PK, 0), D,
     "grad_imag must match grad_real shape", UNIT),
    ("dense", (F, torch.zeros(1, 2, 4, 3), torch.zeros(1, 2, 4, 3), PK, PK, 0), D,
     "grad_real spatial dims must match adj_field", UNIT),
    ("dense", (F, G4, G4.double(), PK, PK, 0), "check_float32_tensor",
     "grad_imag must be float32", SHARED),
    ("dense", (F, G4, G4, PK, PK, 3), "check_seed_schedule_pack",
     "cos_pack step index is out of range", UNIT),
    ("dense", (F, G4, G4, PK, PK, -1), "check_seed_schedule_pack",
     "cos_pack step index is out of range", UNIT),
    ("dense", (F, G4, G4, PK, torch.zeros(2, 3), 2), "check_seed_schedule_pack",
     "sin_pack entry dimension must match the seed gradient batch", UNIT),
    # Packs of different widths would be read past the narrower one.
    ("dense", (F, G4, G4, PK, torch.zeros(1, 2), 1), "check_seed_schedule_pair",
     "sin_pack must match cos_pack shape", UNIT),
    ("point", (F, torch.zeros(1, 3), torch.zeros(1, 3), I3, I3, I3, torch.zeros(1, 6),
               torch.zeros(1, 5), 4), "check_seed_schedule_pair",
     "sin_pack must match cos_pack shape", UNIT),
    ("plane", (F, torch.zeros(1, 3, 4), torch.zeros(1, 3, 4), torch.zeros(1, 6),
               torch.zeros(1, 5), 0, 0, 4), "check_seed_schedule_pair",
     "sin_pack must match cos_pack shape", UNIT),
    ("dense", (F, G4, G4, torch.zeros(3), PK, 0), "check_seed_schedule_pack",
     "cos_pack must be a contiguous 2D (entry, step) float32 CUDA tensor", UNIT),
    ("dense", (F, G4, G4, torch.zeros(3, 2).t(), PK, 0), "check_contiguous_tensor",
     "cos_pack must be contiguous", SHARED),
    ("point", (F, torch.zeros(1, 3, 1), torch.zeros(1, 3, 1), I3, I3, I3, PK, PK, 0), P,
     "grad_real must be a contiguous 2D (entry, point) tensor", UNIT),
    ("point", (F, torch.zeros(1, 3), torch.zeros(1, 3), I3, I3[:2], I3, PK, PK, 0), P,
     "point_j length must match the point gradient batch", UNIT),
    ("point", (F, torch.zeros(1, 3), torch.zeros(1, 3), I3, I3, I3.long(), PK, PK, 0),
     "check_int32_vector", "point_k must be a contiguous int32 CUDA tensor", UNIT),
    ("point", (F, torch.zeros(1, 3), torch.zeros(1, 3), I3, I3, I3, PK, PK, 3),
     "check_seed_schedule_pack", "cos_pack step index is out of range", UNIT),
    ("plane", (F, torch.zeros(1, 3, 4), torch.zeros(1, 3, 4), PK, PK, 3, 0, 0), PL,
     "axis must be 0, 1, or 2", UNIT),
    ("plane", (F, torch.zeros(1, 3, 4), torch.zeros(1, 3, 4), PK, PK, -1, 0, 0), PL,
     "axis must be 0, 1, or 2", UNIT),
    ("plane", (F, torch.zeros(1, 3, 4), torch.zeros(1, 3, 4), PK, PK, 0, 2, 0), PL,
     "plane_index is out of range", UNIT),
    ("plane", (F, torch.zeros(1, 3, 4), torch.zeros(1, 3, 4), PK, PK, 0, -1, 0), PL,
     "plane_index is out of range", UNIT),
    ("plane", (F, torch.zeros(1, 4, 3), torch.zeros(1, 4, 3), PK, PK, 0, 0, 0), PL,
     "grad_real plane dims must match the selected plane", UNIT),
    ("plane", (F, torch.zeros(1, 12), torch.zeros(1, 12), PK, PK, 0, 0, 0), PL,
     "grad_real must be a contiguous 3D (entry, plane_h, plane_w) tensor", UNIT),
    ("plane", (torch.zeros(2, 3), torch.zeros(1, 3, 4), torch.zeros(1, 3, 4), PK, PK, 0, 0, 0),
     "check_field", "adj_field must be a contiguous 3D float32 CUDA tensor", UNIT),
]


@pytest.mark.parametrize("kind,args,function,sentence,path", SEED_CASES)
def test_seed_checks(ops, kind, args, function, sentence, path):
    with pytest.raises(RuntimeError, match=pattern(function, sentence, path)):
        getattr(ops, "seed_inject_" + kind)(*args)


# ----------------------------------------------------------------------------------------
# Difference adjoints and accumulation
# ----------------------------------------------------------------------------------------

def forward_difference(f, axis, inv):
    return np.diff(f, axis=axis) * inv.reshape([-1 if d == axis else 1 for d in range(3)])


def backward_difference(h, axis, inv, n):
    """D[u] = (h[u] - h[u-1]) * inv[u] at u = 1 .. n-2 of n E nodes (boundaries absent)."""
    hm = np.moveaxis(h, axis, -1)
    d = np.zeros(hm.shape[:-1] + (n,))
    d[..., 1:n - 1] = hm[..., 1:] - hm[..., :-1]
    d = np.moveaxis(d, -1, axis)
    return d * inv.reshape([-1 if a == axis else 1 for a in range(3)])


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("form", ["forward", "backward"])
@pytest.mark.parametrize("shape", [(4, 5, 6), (5, 9, 33), (2, 3, 520)])
def test_difference_adjoints_are_the_transposes_of_the_differences(ops, axis, form, shape):
    """(5, 9, 33) spans several blocks of the (32, 4, 2) launch along every axis; (2, 3, 520)
    z lines of two 256-element host rows and a short third."""
    rng = np.random.default_rng(7 + axis)
    shape = list(shape)
    field = rnd(rng, shape)
    dshape = list(shape)
    dshape[axis] += -1 if form == "forward" else 1
    inv = rnd(rng, (dshape[axis],), 0.5, 2.0)
    g = rnd(rng, dshape)
    if form == "forward":
        d = forward_difference(f64(field), axis, f64(inv))
    else:
        d = backward_difference(f64(field), axis, f64(inv), dshape[axis])
    start = rnd(rng, shape)
    out = start.clone()
    getattr(ops, "accumulate_%s_diff_adjoint" % form)(out, g, axis, inv)
    lhs = float(np.sum(d * f64(g)))
    assert abs(lhs - (dot((field, out)) - dot((field, start)))) <= 1e-5 * (1.0 + abs(lhs))


def test_difference_adjoint_end_nodes_and_other_indices_outside(ops):
    g = torch.tensor([1.0, 2.0, 4.0]).reshape(1, 1, 3)
    inv = torch.tensor([1.0, 0.5, 0.25])
    out = torch.zeros(1, 1, 4)
    ops.accumulate_forward_diff_adjoint(out, g, 2, inv)
    assert out.flatten().tolist() == [-1.0, 1.0 - 1.0, 1.0 - 1.0, 1.0]
    out = torch.zeros(1, 1, 2)
    ops.accumulate_backward_diff_adjoint(out, g, 2, inv)  # g[0], g[2] never enter
    assert out.flatten().tolist() == [-1.0, 1.0]
    out = torch.zeros(2, 1, 4)  # x index 1 has no difference
    ops.accumulate_forward_diff_adjoint(out, g, 2, inv)
    assert out[1].count_nonzero().item() == 0


DIFF_CASES = [
    ((torch.zeros(2, 3, 4), torch.zeros(2, 3, 4), 3, torch.zeros(4)),
     "accumulate_forward_diff_adjoint_cuda", "axis must be in [0, 3)", UNIT),
    ((torch.zeros(2, 3, 4), torch.zeros(2, 3, 4), -1, torch.zeros(4)),
     "accumulate_forward_diff_adjoint_cuda", "axis must be in [0, 3)", UNIT),
    ((torch.zeros(2, 3, 4), torch.zeros(2, 3, 4), 2, torch.zeros(3)),
     "check_spacing_vector", "inv_delta length must match the field axis", UNIT),
    ((torch.zeros(2, 3, 4), torch.zeros(12, 2), 1, torch.zeros(3)),
     "check_field", "diff_grad must be a contiguous 3D float32 CUDA tensor", UNIT),
]


@pytest.mark.parametrize("args,function,sentence,path", DIFF_CASES)
@pytest.mark.parametrize("form", ["forward", "backward"])
def test_difference_adjoint_checks(ops, form, args, function, sentence, path):
    function = function.replace("forward", form)
    with pytest.raises(RuntimeError, match=pattern(function, sentence, path)):
        getattr(ops, "accumulate_%s_diff_adjoint" % form)(*args)


def test_accumulate_in_place(ops):
    dst = torch.arange(6.0).reshape(2, 3)
    ops.accumulate_in_place(dst, torch.ones(6))
    assert dst.flatten().tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    ops.accumulate_in_place(torch.zeros(0), torch.zeros(0, 3))
    with pytest.raises(RuntimeError, match=pattern("accumulate_in_place_cuda",
                                                   "src must match dst element count")):
        ops.accumulate_in_place(torch.zeros(6), torch.zeros(5))
    with pytest.raises(
        RuntimeError, match=pattern("check_contiguous_tensor", "src must be contiguous", SHARED)
    ):
        ops.accumulate_in_place(torch.zeros(6), torch.zeros(3, 2).t())


# ----------------------------------------------------------------------------------------
# The host's row forms on the pool
# ----------------------------------------------------------------------------------------

def row_form_outputs(ops):
    """The seeds and the difference adjoints on grids whose device threads (64^3 targets, 2^16
    points) the host runtime shares among a pool's threads, though the host's blocks hold a few
    threads each: the outputs of every kind, axis and form."""
    rng = np.random.default_rng(41)
    shape, entries, steps, step = (64, 64, 64), 3, 4, 2
    cos_pack, sin_pack = dyadic(rng, (entries, steps)), dyadic(rng, (entries, steps))
    out = {}
    adj = dyadic(rng, shape)
    ops.seed_inject_dense(adj, dyadic(rng, (entries,) + shape), dyadic(rng, (entries,) + shape),
                          cos_pack, sin_pack, step)
    out["dense"] = adj.numpy()
    for axis in range(3):
        adj = dyadic(rng, shape)
        plane = tuple(n for a, n in enumerate(shape) if a != axis)
        ops.seed_inject_plane(adj, dyadic(rng, (entries,) + plane),
                              dyadic(rng, (entries,) + plane), cos_pack, sin_pack, axis, 5, step)
        out[f"plane {axis}"] = adj.numpy()
    # Every 4th element, ascending (plain adds), then the same list twice over (atomics).
    idx = [torch.from_numpy(a[::4].copy()) for a in ascending_points(shape, 1)]
    for name, points in (("points", idx), ("points twice", [torch.cat((a, a)) for a in idx])):
        adj = dyadic(rng, shape)
        n = points[0].numel()
        ops.seed_inject_point(adj, dyadic(rng, (entries, n)), dyadic(rng, (entries, n)), *points,
                              cos_pack, sin_pack, step)
        out[name] = adj.numpy()
    for axis in range(3):
        for form, grow in (("forward", -1), ("backward", 1)):
            dshape = list(shape)
            dshape[axis] += grow
            adj = rnd(rng, shape)
            getattr(ops, f"accumulate_{form}_diff_adjoint")(
                adj, rnd(rng, dshape), axis, rnd(rng, (dshape[axis],), 0.5, 2.0))
            out[f"{form} {axis}"] = adj.numpy()
    return out


def test_row_forms_give_the_same_bits_on_one_host_thread_and_on_the_pool(tmp_path):
    """A row form's blocks split among the pool's threads write what one thread writes; the
    repeated points' sums are exact (dyadic values), in whatever order the atomics take them."""
    one = outputs_with_host_threads("test_adjoint_fields", "row_form_outputs", 1, tmp_path)
    pool = outputs_with_host_threads("test_adjoint_fields", "row_form_outputs", 4, tmp_path)
    assert one.keys() == pool.keys()
    for name in one:
        np.testing.assert_array_equal(pool[name], one[name], err_msg=name)
