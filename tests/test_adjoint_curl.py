"""Reverse standard and Bloch curl steps and the H decay transpose: dot-product identities
against the forward E updates (and a NumPy forward H update), the eps gradients, face codes
(the rejection of periodic and mirrored faces included), the standard transposes against
float32 references on z lines of every length, one host thread against the pool, the unit's
input checkers and the mends for partners that do not fit their E component."""
import numpy as np
import pytest
import torch

import face_codes
from helpers import (
    assert_bits,
    cpu_kernel,
    dot,
    fma32,
    message_pattern,
    outputs_with_host_threads,
    yee_shapes,
)

UNIT = "fdtd/cuda/kernels/adjoint.cu"
SHARED = "fdtd/cuda/kernels/../tensors.h"
AXES = "xyz"
# E component c: first H partner (component lo, differenced along hi), second (hi, along lo).
OTHER = {0: (1, 2), 1: (0, 2), 2: (0, 1)}


def rnd(rng, shape, lo=-1.0, hi=1.0):
    return torch.from_numpy(rng.uniform(lo, hi, size=shape).astype(np.float32))


def f64(t):
    return t.detach().numpy().astype(np.float64)


def assert_dot(lhs, rhs, scale):
    assert abs(lhs - rhs) <= 2e-5 * scale, (lhs, rhs)


def fwd_diff(e, axis, inv):
    """(E[m+1] - E[m]) * inv[m] along axis, float64."""
    d = np.diff(e, axis=axis)
    shape = [1, 1, 1]
    shape[axis] = -1
    return d * inv.reshape(shape)


def curl_e_share(c, p):
    """Sign and axis with which E component c enters the curl of E at H component p."""
    q = 3 - c - p
    return (1.0 if c == (p + 2) % 3 else -1.0), q


def forward_h_from_e(c, e, p, h_curl, inv_h):
    """The part of the H update of component p that reads E component c: -curl * (+-D_q E)."""
    sign, q = curl_e_share(c, p)
    return -h_curl * sign * fwd_diff(e, q, inv_h)


def e_update(ops, c, e, h1, h2, decay, curl, inv_lo, inv_hi, codes):
    name = "update_electric_e%s_standard" % AXES[c]
    out = e.clone()
    getattr(ops, name)(out, h1, h2, decay, curl, inv_lo, inv_hi, *codes, None, None)
    return out


def grid(rng, nx, ny, nz):
    shapes = yee_shapes(nx, ny, nz)
    sizes = (nx, ny, nz)
    return shapes, sizes


# ----------------------------------------------------------------------------------------
# E-to-H transposes
# ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("c", [0, 1, 2])
@pytest.mark.parametrize("nodes", [(5, 6, 7), (3, 3, 3), (2, 4, 3), (4, 7, 35)])
def test_electric_to_h_standard_is_the_transpose_of_the_e_update(ops, c, nodes):
    """<E'(H), adjE> = <H, adj_h_mid - adj_h_post> for the E updates of both partners."""
    rng = np.random.default_rng(10 + c)
    shapes, sizes = grid(rng, *nodes)
    h_name = "h" + AXES[c]
    h = rnd(rng, shapes[h_name])
    lo, hi = OTHER[c]
    total_lhs = 0.0
    adj_post = {}
    curls = {}
    for p in (lo, hi):
        e_name = "e" + AXES[p]
        q1, q2 = OTHER[p]
        inv = {a: rnd(rng, (sizes[a],), 0.5, 2.0) for a in range(3)}
        curls[p] = rnd(rng, shapes[e_name])
        adj_post[p] = rnd(rng, shapes[e_name])
        zeros = {a: torch.zeros(shapes["h" + AXES[a]]) for a in (q1, q2)}
        zeros[c] = h
        out = e_update(ops, p, torch.zeros(shapes[e_name]), zeros[q1], zeros[q2],
                       rnd(rng, shapes[e_name]), curls[p], inv[q1], inv[q2], (0, 1, 1, 0))
        total_lhs += dot((out, adj_post[p]))
        adj_post[p, "inv"] = inv[3 - c - p]
    post = rnd(rng, shapes[h_name])
    mid = torch.full(shapes[h_name], np.nan)
    op = getattr(ops, "reverse_electric_adjoint_to_h%s_standard" % AXES[c])
    # schema: first E partner is the lower component, spacing vectors in axis order
    inv_lo_axis = adj_post[hi, "inv"]  # the higher partner is differenced along lo
    inv_hi_axis = adj_post[lo, "inv"]
    op(mid, post, adj_post[lo], adj_post[hi], curls[lo], curls[hi], inv_lo_axis, inv_hi_axis)
    rhs = dot((h, mid)) - dot((h, post))
    assert_dot(total_lhs, rhs, 1.0 + abs(total_lhs) + float(np.abs(f64(h)).sum()))


def test_electric_to_h_skips_partner_face_nodes(ops):
    """hx at k = 0 gets no ey[k] term; at the last z index no ey[k + 1] term."""
    shapes, _ = grid(None, 4, 4, 4)
    hx = shapes["hx"]
    adj_ey = torch.zeros(shapes["ey"])
    adj_ez = torch.zeros(shapes["ez"])
    adj_ey[1, 1, :] = torch.tensor([1.0, 2.0, 4.0, 8.0])
    ones_y, ones_z = torch.ones(4), torch.ones(4)
    mid = torch.zeros(hx)
    ops.reverse_electric_adjoint_to_hx_standard(mid, torch.zeros(hx), adj_ey, adj_ez,
                                                torch.ones(shapes["ey"]), torch.ones(shapes["ez"]),
                                                ones_y, ones_z)
    # k = 0: +ey[0] skipped (face), -ey[1]; k = 1: +ey[1] - ey[2]; k = 2: +ey[2], ey[3] skipped
    assert mid[1, 1, :].tolist() == [-2.0, 2.0 - 4.0, 4.0]


# ----------------------------------------------------------------------------------------
# H-to-E transposes
# ----------------------------------------------------------------------------------------

CODES = [(0, 0, 0, 0), (1, 4, 0, 1), (4, 4, 4, 4), (0, 1, 4, 0)]


def curl_h_reference(c, hmid, inv_e, sizes_e):
    """Interior curl of the half-step H at the nodes of E component c, float64."""
    lo, hi = OTHER[c]

    def term(p, axis):
        h = f64(hmid[p])
        d = np.zeros(sizes_e)
        sl_hi = [slice(None)] * 3
        sl_lo = [slice(None)] * 3
        out = [slice(None)] * 3
        n = sizes_e[axis]
        sl_hi[axis] = slice(1, n - 1)
        sl_lo[axis] = slice(0, n - 2)
        out[axis] = slice(1, n - 1)
        d[tuple(out)] = (h[tuple(sl_hi)] - h[tuple(sl_lo)])
        shape = [1, 1, 1]
        shape[axis] = -1
        return d * f64(inv_e[axis]).reshape(shape)

    t_first = term(lo, hi)
    t_second = term(hi, lo)
    return t_first - t_second if c == 1 else t_second - t_first


def face_classes(c, shape, codes):
    lo, hi = OTHER[c]
    zeroed = np.zeros(shape, bool)
    held = np.zeros(shape, bool)
    for axis, (low, high) in ((lo, codes[:2]), (hi, codes[2:])):
        idx = np.arange(shape[axis]).reshape([-1 if d == axis else 1 for d in range(3)])
        for mask, code in ((idx == 0, low), (idx == shape[axis] - 1, high)):
            mask = np.broadcast_to(mask, shape)
            zeroed |= mask & (face_codes.rule(code) == "zeroed")
            held |= mask & (face_codes.rule(code) == "held")
    return zeroed, held & ~zeroed


def magnetic_to_e_args(rng, c, nodes):
    shapes, sizes = grid(rng, *nodes)
    lo, hi = OTHER[c]
    e_name = "e" + AXES[c]
    t = {k: rnd(rng, shapes[e_name]) for k in ("post", "decay", "curl")}
    t["eps"] = rnd(rng, shapes[e_name], 1.0, 4.0)
    for p in (lo, hi):
        hn = "h" + AXES[p]
        t["adj", p] = rnd(rng, shapes[hn])
        t["mid", p] = rnd(rng, shapes[hn])
        t["hcurl", p] = rnd(rng, shapes[hn])
    t["inv_e"] = {a: rnd(rng, (sizes[a],), 0.5, 2.0) for a in range(3)}
    t["inv_h"] = {a: rnd(rng, (sizes[a] - 1,), 0.5, 2.0) for a in range(3)}
    return shapes, sizes, t


def call_magnetic_to_e(ops, c, t, shape, codes):
    lo, hi = OTHER[c]
    prev = torch.full(shape, np.nan)
    grad = torch.full(shape, np.nan)
    op = getattr(ops, "reverse_magnetic_adjoint_to_e%s_standard" % AXES[c])
    op(prev, grad, t["post"], t["adj", lo], t["adj", hi], t["decay"], t["curl"], t["eps"],
       t["mid", lo], t["mid", hi], t["hcurl", lo], t["hcurl", hi], t["inv_e"][lo], t["inv_e"][hi],
       t["inv_h"][lo], t["inv_h"][hi], *codes)
    return prev, grad


@pytest.mark.parametrize("c", [0, 1, 2])
@pytest.mark.parametrize("codes", CODES)
def test_magnetic_to_e_standard_is_the_transpose_of_the_step(ops, c, codes):
    """<E'(E), adjE> + <H'(E), adjH> = <E, adj_e_prev>; grad_eps from the half-step curl."""
    rng = np.random.default_rng(20 + c)
    nodes = (5, 4, 6)
    shapes, sizes, t = magnetic_to_e_args(rng, c, nodes)
    lo, hi = OTHER[c]
    e_name = "e" + AXES[c]
    e = rnd(rng, shapes[e_name])
    zeros = [torch.zeros(shapes["h" + AXES[p]]) for p in (lo, hi)]
    e_new = e_update(ops, c, e, zeros[0], zeros[1], t["decay"], t["curl"], t["inv_e"][lo],
                     t["inv_e"][hi], codes)
    lhs = dot((e_new, t["post"]))
    for p in (lo, hi):
        h_new = forward_h_from_e(c, f64(e), p, f64(t["hcurl", p]), f64(t["inv_h"][3 - c - p]))
        lhs += float(np.sum(h_new * f64(t["adj", p])))
    prev, grad = call_magnetic_to_e(ops, c, t, shapes[e_name], codes)
    rhs = dot((e, prev))
    assert_dot(lhs, rhs, 1.0 + float(np.abs(f64(e)).sum()))

    zeroed, held = face_classes(c, shapes[e_name], codes)
    interior = ~(zeroed | held)
    curl_h = curl_h_reference(c, {p: t["mid", p] for p in (lo, hi)}, t["inv_e"], shapes[e_name])
    expect = curl_h * (f64(t["curl"]) * -f64(t["post"])) / f64(t["eps"])
    got = f64(grad)
    assert np.all(got[~interior] == 0.0)
    np.testing.assert_allclose(got[interior], expect[interior], rtol=1e-5, atol=1e-6)


# Faces that neither hold nor zero a node: 3 and every unlisted code (narrowed to 32 bits).
DROPPED = [(3, 3, 3, 3), (3, 0, 4, 3), (-1, 7, 2**32 + 3, 3)]


@pytest.mark.parametrize("c", [0, 1, 2])
@pytest.mark.parametrize("codes", DROPPED)
def test_magnetic_to_e_transposes_dropped_difference_faces(ops, c, codes):
    """The forward E update, linear in (E, eps) with curl varying as 1/eps, against the
    reverse step: <F(E, x), (adjE, adjH)> = <E, adj_e_prev> + <x, grad_eps>, where the curl
    of the half-step H drops the difference across each face as the forward does."""
    rng = np.random.default_rng(50 + c)
    shapes, sizes, t = magnetic_to_e_args(rng, c, (5, 4, 6))
    lo, hi = OTHER[c]
    e_name = "e" + AXES[c]
    shape = shapes[e_name]
    e = rnd(rng, shape)
    x = rnd(rng, shape)
    zeros = [torch.zeros(shapes["h" + AXES[p]]) for p in (lo, hi)]
    e_new = e_update(ops, c, e, zeros[0], zeros[1], t["decay"], t["curl"], t["inv_e"][lo],
                     t["inv_e"][hi], codes)
    lhs = dot((e_new, t["post"]))
    for p in (lo, hi):
        h_new = forward_h_from_e(c, f64(e), p, f64(t["hcurl", p]), f64(t["inv_h"][3 - c - p]))
        lhs += float(np.sum(h_new * f64(t["adj", p])))
    # d(curl)/d(eps) . x = -curl * x / eps, through the forward's own face rules
    d_curl = -t["curl"] * x / t["eps"]
    e_eps = e_update(ops, c, torch.zeros(shape), t["mid", lo], t["mid", hi], t["decay"], d_curl,
                     t["inv_e"][lo], t["inv_e"][hi], codes)
    lhs_eps = dot((e_eps, t["post"]))
    prev, grad = call_magnetic_to_e(ops, c, t, shape, codes)
    assert_dot(lhs, dot((e, prev)), 1.0 + float(np.abs(f64(e)).sum()))
    assert_dot(lhs_eps, dot((x, grad)), 1.0 + float(np.abs(f64(e_eps) * f64(t["post"])).sum()))
    # the low face of the first axis is dropped in every case: its nodes keep the other
    # axis's difference, so they carry a gradient
    face = np.take(f64(grad), 0, axis=lo)
    assert np.all(np.take(face, range(1, face.shape[hi - 1] - 1), axis=hi - 1) != 0.0)


# The codes the reverse steps cannot transpose, from the one list: 2 and 5 and their wide forms.
PERIODIC_OR_MIRRORED = face_codes.codes_with_rule("periodic", "mirrored")


@pytest.mark.parametrize("c", [0, 1, 2])
@pytest.mark.parametrize("position", [0, 1, 2, 3])
@pytest.mark.parametrize("code", PERIODIC_OR_MIRRORED)
def test_magnetic_to_e_rejects_periodic_and_mirrored_faces(ops, c, position, code):
    """Codes 2 and 5 (as the kernel would read them) have no transpose here: the call fails
    after the tensor checks, naming the face, and writes nothing."""
    rng = np.random.default_rng(60 + c)
    shapes, sizes, t = magnetic_to_e_args(rng, c, (4, 5, 6))
    lo, hi = OTHER[c]
    names = ["%s_%s_mode" % (AXES[a], side) for a in (lo, hi) for side in ("low", "high")]
    codes = [0, 3, 4, 1]
    codes[position] = code
    before = {k: v.clone() for k, v in t.items() if isinstance(v, torch.Tensor)}
    shape = shapes["e" + AXES[c]]
    prev = torch.full(shape, 7.0)
    grad = torch.full(shape, 7.0)
    op = getattr(ops, "reverse_magnetic_adjoint_to_e%s_standard" % AXES[c])
    args = [prev, grad, t["post"], t["adj", lo], t["adj", hi], t["decay"], t["curl"], t["eps"],
            t["mid", lo], t["mid", hi], t["hcurl", lo], t["hcurl", hi], t["inv_e"][lo],
            t["inv_e"][hi], t["inv_h"][lo], t["inv_h"][hi]]
    sentence = names[position] + (" must not be 2 (periodic) or 5 (mirrored): the reverse step"
                                  " has no transpose of those faces")
    with pytest.raises(RuntimeError, match=pattern("check_transposed_face_code", sentence)):
        op(*args, *codes)
    assert torch.all(prev == 7.0) and torch.all(grad == 7.0)
    for k, v in before.items():
        assert torch.equal(t[k], v), k
    # a tensor fault is still reported first
    args[2] = torch.zeros(2, 2, 2)
    with pytest.raises(RuntimeError, match=pattern("check_matching_field",
                                                   "adj_%s_post must match reference shape"
                                                   % ("e" + AXES[c]))):
        op(*args, *codes)


def test_magnetic_to_e_face_rules_at_one_node(ops):
    """Held face: adj_post plus the H terms; zeroed (wins at a corner): the H terms only."""
    rng = np.random.default_rng(3)
    shapes, sizes, t = magnetic_to_e_args(rng, 0, (4, 4, 4))
    for k in ("adj",):
        for p in (1, 2):
            t[k, p] = torch.zeros_like(t[k, p])
    held, _ = call_magnetic_to_e(ops, 0, t, shapes["ex"], (0, 0, 0, 0))
    assert torch.equal(held[:, 0, :], t["post"][:, 0, :])
    corner, grad = call_magnetic_to_e(ops, 0, t, shapes["ex"], (4, 1, 0, 1))
    assert torch.all(corner[:, 0, :] == 0.0) and torch.all(grad[:, 0, :] == 0.0)
    assert torch.equal(corner[:, -1, 1:-1], t["post"][:, -1, 1:-1])
    # eps = 0: no guard on interior nodes, exact zeros on held and zeroed ones
    t["eps"] = torch.zeros_like(t["eps"])
    _, grad = call_magnetic_to_e(ops, 0, t, shapes["ex"], (4, 1, 0, 1))
    assert not torch.isfinite(grad[:, 1:-1, 1:-1]).any()
    assert torch.all(grad[:, 0, :] == 0.0) and torch.all(grad[:, :, 0] == 0.0)


def test_magnetic_to_e_interior_face_codes_read_no_h_outside(ops):
    """A face code outside 0, 1, 4 makes the face node interior; its missing H neighbour gives a
    zero difference instead of a read before or past the partner."""
    rng = np.random.default_rng(4)
    shapes, sizes, t = magnetic_to_e_args(rng, 0, (4, 5, 5))
    _, grad = call_magnetic_to_e(ops, 0, t, shapes["ex"], (3, 3, 3, 3))
    assert torch.isfinite(grad).all()
    # at an edge node both differences are dropped, so the gradient is exactly zero
    assert torch.all(grad[:, 0, 0] == 0.0) and torch.all(grad[:, -1, -1] == 0.0)


def test_magnetic_to_e_partner_smaller_than_its_e_component_contributes_nothing(ops):
    """Partners cut short along a non-differenced axis are read only where they exist."""
    rng = np.random.default_rng(5)
    shapes, sizes, t = magnetic_to_e_args(rng, 0, (4, 4, 4))
    full_prev, full_grad = call_magnetic_to_e(ops, 0, t, shapes["ex"], (0, 0, 0, 0))
    for key in ("adj", "mid", "hcurl"):
        t[key, 1] = t[key, 1][:2].contiguous()  # hy keeps 2 of 3 x planes
    prev, grad = call_magnetic_to_e(ops, 0, t, shapes["ex"], (0, 0, 0, 0))
    assert torch.equal(prev[:2], full_prev[:2])
    assert torch.equal(grad[:2], full_grad[:2])
    assert torch.isfinite(prev).all() and torch.isfinite(grad).all()


def test_reverse_magnetic_decay(ops):
    rng = np.random.default_rng(6)
    mid = rnd(rng, (3, 4, 5))
    out = torch.full((3, 4, 5), np.nan)
    ops.reverse_magnetic_adjoint_decay(out, mid, torch.ones(3, 4, 5))
    assert torch.equal(out, mid)
    decay = rnd(rng, (3, 4, 5))
    ops.reverse_magnetic_adjoint_decay(mid, mid, decay)  # in place
    assert torch.equal(mid, out * decay)


# ----------------------------------------------------------------------------------------
# Standard transposes against float32 references: z lines of every length
# ----------------------------------------------------------------------------------------

def at(a, shape, shift):
    """a[x + shift] for every x of `shape` (0 where x + shift lies outside a), and where it
    lies inside."""
    idx = [np.arange(n) + s for n, s in zip(shape, shift)]
    ok = [(v >= 0) & (v < m) for v, m in zip(idx, a.shape)]
    inside = ok[0][:, None, None] & ok[1][None, :, None] & ok[2][None, None, :]
    clipped = [np.clip(v, 0, max(m - 1, 0)) for v, m in zip(idx, a.shape)]
    taken = a[np.ix_(*clipped)] if a.size else np.zeros(shape, a.dtype)
    return np.where(inside, taken, np.zeros((), a.dtype)), inside


def unit(axis, step):
    shift = [0, 0, 0]
    shift[axis] = step
    return shift


def along(vec, axis, shape):
    """A spacing vector broadcast along `axis` over a tensor of `shape`."""
    return np.broadcast_to(vec.reshape([-1 if d == axis else 1 for d in range(3)]), shape)


def electric_to_h_reference(c, post, adj, curl, inv):
    """The kernel's float32 arithmetic, term by term in its order: adj[p], curl[p] of the E
    partners p, inv[a] the spacing vector along a. A partner node takes part where it lies
    inside the partner and interior to it along the axes other than its own."""
    lo, hi = OTHER[c]
    shape = post.shape
    acc = post.copy()
    positive = c != 1
    for p, q, sign in ((lo, hi, positive), (hi, lo, not positive)):
        n = curl[p].shape
        w = curl[p] * along(inv[q], q, n)
        interior = np.ones(n, bool)
        for a in range(3):
            if a != p:
                idx = np.arange(n[a]).reshape([-1 if d == a else 1 for d in range(3)])
                interior &= (idx >= 1) & (idx + 1 < n[a])
        for shift, s in (([0, 0, 0], sign), (unit(q, 1), not sign)):
            w_x, _ = at(w, shape, shift)
            a_x, _ = at(adj[p], shape, shift)
            taken, _ = at(interior, shape, shift)
            term = fma32(w_x, a_x, acc) if s else fma32(-w_x, a_x, acc)
            acc = np.where(taken, term, acc)
    return acc


def magnetic_to_e_reference(c, t, codes):
    """The kernel's float32 arithmetic in its order, for the tensors of magnetic_to_e_args
    (any partner shapes): the prior-value adjoint and the eps gradient."""
    lo, hi = OTHER[c]
    post, decay, curl, eps = (t[k].numpy() for k in ("post", "decay", "curl", "eps"))
    shape = post.shape
    zeroed, held = face_classes(c, shape, codes)
    terms = []
    for p, q in ((lo, hi), (hi, lo)):
        upper, upper_in = at(t["mid", p].numpy(), shape, [0, 0, 0])
        lower, lower_in = at(t["mid", p].numpy(), shape, unit(q, -1))
        difference = np.where(upper_in & lower_in, upper - lower, np.float32(0.0))
        terms.append(difference * along(t["inv_e"][q].numpy(), q, shape))
    curl_h = terms[0] - terms[1] if c == 1 else terms[1] - terms[0]
    computed = ~(zeroed | held)
    acc = np.where(zeroed, np.float32(0.0), np.where(held, post, post * decay))
    grad = np.where(computed, (curl_h * (curl * (-post))) / eps, np.float32(0.0))
    positive = c != 1
    for p, q, sign in ((lo, hi, positive), (hi, lo, not positive)):
        w = t["hcurl", p].numpy() * along(t["inv_h"][p, q].numpy(), q, t["hcurl", p].shape)
        for shift, s in (([0, 0, 0], sign), (unit(q, -1), not sign)):
            w_x, inside = at(w, shape, shift)
            a_x, _ = at(t["adj", p].numpy(), shape, shift)
            term = fma32(w_x, a_x, acc) if s else acc - w_x * a_x
            acc = np.where(inside, term, acc)
    return acc, grad


# Grids of nodes, and how much longer along z the first and second partner are than on the
# Yee grid: z lines of two host rows, shorter than one vector, and partners whose z extent
# ends inside a row's lanes or past it.
ROW_CASES = {
    "two host rows": ((3, 4, 300), 0, 0),
    "shorter than a vector": ((4, 5, 5), 0, 0),
    "partners short and long along z": ((3, 4, 40), -3, 2),
    "first partner short in the first row": ((2, 3, 270), -20, 0),
}


def with_z(shape, grow):
    return shape[:2] + (max(shape[2] + grow, 1),)


@pytest.mark.parametrize("c", [0, 1, 2])
@pytest.mark.parametrize("case", ROW_CASES)
def test_electric_to_h_standard_matches_its_float32_reference(ops, c, case):
    nodes, grow_first, grow_second = ROW_CASES[case]
    rng = np.random.default_rng(90 + c)
    shapes = yee_shapes(*nodes)
    lo, hi = OTHER[c]
    hn = "h" + AXES[c]
    pshape = {lo: with_z(shapes["e" + AXES[lo]], grow_first),
              hi: with_z(shapes["e" + AXES[hi]], grow_second)}
    adj = {p: rnd(rng, pshape[p]) for p in (lo, hi)}
    curl = {p: rnd(rng, pshape[p]) for p in (lo, hi)}
    # The spacing vector along each partner's difference axis, of that partner's extent.
    inv = {hi: rnd(rng, (pshape[lo][hi],), 0.5, 2.0), lo: rnd(rng, (pshape[hi][lo],), 0.5, 2.0)}
    post = rnd(rng, shapes[hn])
    mid = torch.full(shapes[hn], np.nan)
    getattr(ops, "reverse_electric_adjoint_to_h%s_standard" % AXES[c])(
        mid, post, adj[lo], adj[hi], curl[lo], curl[hi], inv[lo], inv[hi])
    want = electric_to_h_reference(c, post.numpy(), {p: v.numpy() for p, v in adj.items()},
                                   {p: v.numpy() for p, v in curl.items()},
                                   {a: v.numpy() for a, v in inv.items()})
    assert_bits(mid.numpy(), want)


@pytest.mark.parametrize("c", [0, 1, 2])
@pytest.mark.parametrize("case", ROW_CASES)
@pytest.mark.parametrize("codes", [(1, 4, 3, 0), (3, 3, 3, 3)])
def test_magnetic_to_e_standard_matches_its_float32_reference(ops, c, case, codes):
    nodes, grow_first, grow_second = ROW_CASES[case]
    rng = np.random.default_rng(95 + c)
    shapes, sizes, t = magnetic_to_e_args(rng, c, nodes)
    lo, hi = OTHER[c]
    for p, grow in ((lo, grow_first), (hi, grow_second)):
        pshape = with_z(shapes["h" + AXES[p]], grow)
        for key in ("adj", "mid", "hcurl"):
            t[key, p] = rnd(rng, pshape)
    # The spacing vectors along each partner's difference axis, of that partner's extent.
    t["inv_h"] = {(p, q): rnd(rng, (t["mid", p].shape[q],), 0.5, 2.0)
                  for p, q in ((lo, hi), (hi, lo))}
    prev = torch.full(shapes["e" + AXES[c]], np.nan)
    grad = torch.full(shapes["e" + AXES[c]], np.nan)
    getattr(ops, "reverse_magnetic_adjoint_to_e%s_standard" % AXES[c])(
        prev, grad, t["post"], t["adj", lo], t["adj", hi], t["decay"], t["curl"], t["eps"],
        t["mid", lo], t["mid", hi], t["hcurl", lo], t["hcurl", hi], t["inv_e"][lo],
        t["inv_e"][hi], t["inv_h"][hi, lo], t["inv_h"][lo, hi], *codes)
    want_prev, want_grad = magnetic_to_e_reference(c, t, codes)
    assert_bits(prev.numpy(), want_prev)
    assert_bits(grad.numpy(), want_grad)


# ----------------------------------------------------------------------------------------
# The host rows on one host thread and on the pool
# ----------------------------------------------------------------------------------------

def row_run_outputs(ops):
    """Both standard transposes of every component on z lines of two 256-node host rows and a
    short third, on a grid whose rows the pool shares."""
    out = {}
    nodes = (16, 16, 520)
    for c in range(3):
        rng = np.random.default_rng(100 + c)
        shapes, sizes, t = magnetic_to_e_args(rng, c, nodes)
        prev, grad = call_magnetic_to_e(ops, c, t, shapes["e" + AXES[c]], (1, 4, 3, 0))
        out[f"to e{AXES[c]} prev"], out[f"to e{AXES[c]} grad"] = prev.numpy(), grad.numpy()
        lo, hi = OTHER[c]
        hn = "h" + AXES[c]
        mid = torch.full(shapes[hn], np.nan)
        getattr(ops, "reverse_electric_adjoint_to_h%s_standard" % AXES[c])(
            mid, rnd(rng, shapes[hn]), rnd(rng, shapes["e" + AXES[lo]]),
            rnd(rng, shapes["e" + AXES[hi]]), rnd(rng, shapes["e" + AXES[lo]]),
            rnd(rng, shapes["e" + AXES[hi]]), t["inv_e"][lo], t["inv_e"][hi])
        out[f"to h{AXES[c]}"] = mid.numpy()
    return out


def test_host_rows_give_the_same_bits_on_one_host_thread_and_on_the_pool(tmp_path):
    """One host thread runs the rows in blocks of one thread, a pool of four in wider blocks
    whose other threads write nothing, each block on whichever host thread takes it."""
    one = outputs_with_host_threads("test_adjoint_curl", "row_run_outputs", 1, tmp_path)
    pool = outputs_with_host_threads("test_adjoint_curl", "row_run_outputs", 4, tmp_path)
    assert one.keys() == pool.keys()
    for name in one:
        assert_bits(pool[name], one[name])


# ----------------------------------------------------------------------------------------
# Bloch transposes
# ----------------------------------------------------------------------------------------

PHASES = [(1.0, 0.0, 1.0, 0.0), (-1.0, 0.0, 0.6, 0.8), (0.28, -0.96, -0.8, 0.6)]


def bloch_e_update(ops, c, e_re, e_im, h, decay, curl, phases, inv):
    lo, hi = OTHER[c]
    re, im = e_re.clone(), e_im.clone()
    op = getattr(ops, "update_electric_e%s_bloch" % AXES[c])
    op(re, im, h[lo][0], h[lo][1], h[hi][0], h[hi][1], decay, curl, *phases, inv[lo], inv[hi])
    return re, im


@pytest.mark.parametrize("c", [0, 1, 2])
@pytest.mark.parametrize("phases", PHASES)
@pytest.mark.parametrize("nodes", [(4, 5, 6), (2, 3, 2), (4, 6, 34)])
def test_electric_to_h_bloch_is_the_transpose_of_the_bloch_e_update(ops, c, phases, nodes):
    rng = np.random.default_rng(30 + c)
    shapes, sizes = grid(rng, *nodes)
    lo, hi = OTHER[c]
    hn = "h" + AXES[c]
    h = (rnd(rng, shapes[hn]), rnd(rng, shapes[hn]))
    pair = {lo: phases[:2], hi: phases[2:]}
    lhs = 0.0
    adj, curls, inv = {}, {}, {}
    for p in (lo, hi):
        en = "e" + AXES[p]
        q1, q2 = OTHER[p]
        inv_p = {a: rnd(rng, (sizes[a],), 0.5, 2.0) for a in range(3)}
        curls[p] = rnd(rng, shapes[en])
        adj[p] = (rnd(rng, shapes[en]), rnd(rng, shapes[en]))
        hs = {a: (torch.zeros(shapes["h" + AXES[a]]), torch.zeros(shapes["h" + AXES[a]]))
              for a in (q1, q2)}
        hs[c] = h
        ph = tuple(pair.get(q1, (1.0, 0.0))) + tuple(pair.get(q2, (1.0, 0.0)))
        # the partner's own phase pairs: the axis shared with c is the wrap axis of H_c
        wrap = 3 - c - p
        ph = (tuple(pair[wrap]) if q1 == wrap else (1.0, 0.0)) + \
             (tuple(pair[wrap]) if q2 == wrap else (1.0, 0.0))
        z = torch.zeros(shapes[en])
        out = bloch_e_update(ops, p, z, z, hs, rnd(rng, shapes[en]), curls[p], ph, inv_p)
        lhs += dot((out[0], adj[p][0]), (out[1], adj[p][1]))
        inv[wrap] = inv_p[wrap]
    post = (rnd(rng, shapes[hn]), rnd(rng, shapes[hn]))
    mid = (torch.full(shapes[hn], np.nan), torch.full(shapes[hn], np.nan))
    op = getattr(ops, "reverse_electric_adjoint_to_h%s_bloch" % AXES[c])
    op(mid[0], mid[1], post[0], post[1], adj[lo][0], adj[lo][1], adj[hi][0], adj[hi][1],
       curls[lo], curls[hi], *phases, inv[lo], inv[hi])
    rhs = dot((h[0], mid[0]), (h[1], mid[1])) - dot((h[0], post[0]), (h[1], post[1]))
    assert_dot(lhs, rhs, 1.0 + float(np.abs(f64(h[0])).sum() + np.abs(f64(h[1])).sum()))


def test_electric_to_h_bloch_image_plane_and_sign_flip(ops):
    """Pair (1, 0) on z: hx at k = 0 gets ey from both planes k = 0 and k = N - 1; flipping the
    y pair to (-1, 0) flips only the wrapped Ez terms."""
    shapes, sizes = grid(None, 3, 4, 4)
    hx = shapes["hx"]
    ey = torch.zeros(shapes["ey"])
    ey[1, 1, 0] = 1.0
    ey[1, 1, 3] = 2.0
    ez = torch.zeros(shapes["ez"])
    ez[1, 0, 1] = 1.0
    ez[1, 3, 1] = 4.0
    ones = torch.ones

    def run(pcy):
        mid = (torch.zeros(hx), torch.zeros(hx))
        ops.reverse_electric_adjoint_to_hx_bloch(mid[0], mid[1], torch.zeros(hx), torch.zeros(hx),
                                                 ey, torch.zeros_like(ey), ez, torch.zeros_like(ez),
                                                 ones(shapes["ey"]), ones(shapes["ez"]),
                                                 pcy, 0.0, 1.0, 0.0, ones(4), ones(4))
        return mid[0]

    plus = run(1.0)
    assert plus[1, 1, 0].item() == 1.0 + 2.0
    minus = run(-1.0)
    # Ez enters hx with sign -, so hx[j=0] gets -ez[0] + conj(p)*(-ez[3]); hx[j=2] gets
    # ez[3]... wrapped terms flip with the y pair, the others stay
    assert plus[1, 0, 1].item() == -1.0 - 4.0
    assert minus[1, 0, 1].item() == -1.0 + 4.0
    assert plus[1, 2, 1].item() == 4.0 + 1.0
    assert minus[1, 2, 1].item() == 4.0 - 1.0


@pytest.mark.parametrize("c", [0, 1, 2])
@pytest.mark.parametrize("phases", PHASES[1:])
def test_magnetic_to_e_bloch_is_the_transpose_and_grad_uses_the_ghosts(ops, c, phases):
    rng = np.random.default_rng(40 + c)
    shapes, sizes = grid(rng, 4, 5, 3)
    lo, hi = OTHER[c]
    en = "e" + AXES[c]
    e = (rnd(rng, shapes[en]), rnd(rng, shapes[en]))
    decay, curl = rnd(rng, shapes[en]), rnd(rng, shapes[en])
    eps = rnd(rng, shapes[en], 1.0, 3.0)
    post = (rnd(rng, shapes[en]), rnd(rng, shapes[en]))
    inv_e = {a: rnd(rng, (sizes[a],), 0.5, 2.0) for a in range(3)}
    inv_h = {a: rnd(rng, (sizes[a] - 1,), 0.5, 2.0) for a in range(3)}
    adj, mid, hcurl = {}, {}, {}
    for p in (lo, hi):
        hn = "h" + AXES[p]
        adj[p] = (rnd(rng, shapes[hn]), rnd(rng, shapes[hn]))
        mid[p] = (rnd(rng, shapes[hn]), rnd(rng, shapes[hn]))
        hcurl[p] = rnd(rng, shapes[hn])
    zeros = {p: (torch.zeros(shapes["h" + AXES[p]]),) * 2 for p in (lo, hi)}
    e_new = bloch_e_update(ops, c, e[0], e[1], zeros, decay, curl, phases, inv_e)
    lhs = dot((e_new[0], post[0]), (e_new[1], post[1]))
    for p in (lo, hi):
        for half in (0, 1):
            h_new = forward_h_from_e(c, f64(e[half]), p, f64(hcurl[p]), f64(inv_h[3 - c - p]))
            lhs += float(np.sum(h_new * f64(adj[p][half])))
    prev = (torch.full(shapes[en], np.nan), torch.full(shapes[en], np.nan))
    grad = torch.full(shapes[en], np.nan)
    op = getattr(ops, "reverse_magnetic_adjoint_to_e%s_bloch" % AXES[c])
    op(prev[0], prev[1], grad, post[0], post[1], adj[lo][0], adj[lo][1], adj[hi][0], adj[hi][1],
       decay, curl, eps, mid[lo][0], mid[lo][1], mid[hi][0], mid[hi][1], hcurl[lo], hcurl[hi],
       *phases, inv_e[lo], inv_e[hi], inv_h[lo], inv_h[hi])
    rhs = dot((e[0], prev[0]), (e[1], prev[1]))
    assert_dot(lhs, rhs, 1.0 + float(np.abs(f64(e[0])).sum() + np.abs(f64(e[1])).sum()))

    # grad_eps = Re(conj(adj) . curlH) * (-curl) / eps with the forward's ghost differences,
    # read back from the forward update itself: curlH = (E'(H) - decay*E) / curl.
    hs = {p: mid[p] for p in (lo, hi)}
    z = torch.zeros(shapes[en])
    ch = bloch_e_update(ops, c, z, z, hs, decay, torch.ones(shapes[en]), phases, inv_e)
    expect = (f64(post[0]) * f64(ch[0]) + f64(post[1]) * f64(ch[1])) * -f64(curl) / f64(eps)
    np.testing.assert_allclose(f64(grad), expect, rtol=2e-5, atol=2e-6)


def plane(a, shape, axis, index):
    """a at x with x[axis] = index for every x of `shape` (0 where that lies outside a)."""
    if not 0 <= index < a.shape[axis]:
        return np.zeros(shape, a.dtype)
    sheet = np.repeat(np.take(a, [index], axis=axis), shape[axis], axis=axis)
    return at(sheet, shape, [0, 0, 0])[0]


def bloch_electric_to_h_reference(c, post, adj, curl, inv, phases):
    """The kernel's float32 arithmetic in its order for the tensors of the Bloch E-to-H
    transpose (partners of the Bloch stencil): each partner's sum of its samples at m and
    m + 1 along its axis, with the phase images of the wrapped ones at m = 0 and m = n - 2."""
    lo, hi = OTHER[c]
    shape = post[0].shape
    pair = {lo: phases[:2], hi: phases[2:]}
    positive = c != 1
    sums = []
    for p, q, sign in ((lo, hi, positive), (hi, lo, not positive)):
        pc, psn = np.float32(pair[q][0]), np.float32(pair[q][1])
        n = curl[p].shape[q]
        count = shape[q]
        m = along(np.arange(count), q, shape)

        def scaled(index, negate, p=p, q=q, count=count):
            index = np.broadcast_to(index, (count,))
            w = np.take(curl[p], index, axis=q)
            w = -w if negate else w
            return w * np.take(adj[p][0], index, axis=q), w * np.take(adj[p][1], index, axis=q)

        def spacing(index, q=q, count=count):
            return along(np.broadcast_to(inv[q][index], (count,)), q, shape)

        def add(acc, a, w, plus):
            if plus:
                return fma32(a[0], w, acc[0]), fma32(a[1], w, acc[1])
            return fma32(-a[0], w, acc[0]), fma32(-a[1], w, acc[1])

        def where(mask, new, old):
            return np.where(mask, new[0], old[0]), np.where(mask, new[1], old[1])

        zero = np.zeros(shape, np.float32)
        acc = (zero, zero)
        ar = np.arange(count)
        acc = where(m >= 1, add(acc, scaled(ar, False), spacing(ar), sign), acc)
        acc = where(m + 1 <= n - 2, add(acc, scaled(ar + 1, False), spacing(ar + 1), not sign),
                    acc)
        first, last = np.zeros(count, int), np.full(count, n - 1)
        at_zero = add(acc, scaled(first, False), spacing(first), sign)
        lr, li = scaled(last, not sign)
        zr, zi = fma32(pc, lr, psn * li), pc * li - psn * lr
        at_zero = (fma32(spacing(last), zr, at_zero[0]), fma32(spacing(last), zi, at_zero[1]))
        acc = where(m == 0, at_zero, acc)
        fr, fi = scaled(first, not sign)
        xr, xi = pc * fr - psn * fi, fma32(psn, fr, pc * fi)
        at_end = (fma32(-xr, spacing(first), acc[0]), fma32(-xi, spacing(first), acc[1]))
        at_end = add(at_end, scaled(last, False), spacing(last), not sign)
        acc = where(m == n - 2, at_end, acc)
        sums.append(acc)
    return tuple((post[h] + sums[0][h]) + sums[1][h] for h in (0, 1))


def bloch_magnetic_to_e_reference(c, t, phases):
    """The kernel's float32 arithmetic in its order for the tensors of the Bloch H-to-E
    transpose (any partner shapes): the prior-value adjoint's halves and the eps gradient. A
    difference wraps with the phase pair at m = 0 and m = n, and is zero where the partner
    has no plane of the node (m > n, or outside it along another axis)."""
    lo, hi = OTHER[c]
    pair = {lo: phases[:2], hi: phases[2:]}
    (post_re, post_im), decay, curl, eps = t["post"], t["decay"], t["curl"], t["eps"]
    shape = post_re.shape
    terms = []
    for p, q in ((lo, hi), (hi, lo)):
        pc, psn = np.float32(pair[q][0]), np.float32(pair[q][1])
        halves = t["mid", p]
        n = halves[0].shape[q]
        m = along(np.arange(shape[q]), q, shape)
        in_plane = np.ones(shape, bool)
        for a in range(3):
            if a != q:
                idx = along(np.arange(shape[a]), a, shape)
                in_plane = in_plane & (idx < halves[0].shape[a])
        usable = (n >= 1) & (m <= n) & in_plane
        inner_r, inner_i = (at(h, shape, [0, 0, 0])[0] - at(h, shape, unit(q, -1))[0]
                            for h in halves)
        fr, fi = (plane(h, shape, q, 0) for h in halves)
        lr, li = (plane(h, shape, q, n - 1) for h in halves)
        gr, gi = fma32(pc, lr, psn * li), pc * li - psn * lr
        at_zero = (fr - gr, fi - gi)
        gr, gi = pc * fr - psn * fi, fma32(psn, fr, pc * fi)
        at_end = (gr - lr, gi - li)
        dr = np.where(m == 0, at_zero[0], np.where(m == n, at_end[0], inner_r))
        di = np.where(m == 0, at_zero[1], np.where(m == n, at_end[1], inner_i))
        zero = np.float32(0.0)
        inv_m = along(t["inv_e"][q], q, shape)
        terms.append((inv_m * np.where(usable, dr, zero), inv_m * np.where(usable, di, zero)))
    (t1r, t1i), (t2r, t2i) = terms
    ch = (t2r - t1r, t2i - t1i) if c != 1 else (t1r - t2r, t1i - t2i)
    acc = [post_re * decay, post_im * decay]
    grad = (fma32(post_re, ch[0], post_im * ch[1]) * (-curl)) / eps
    positive = c != 1
    for half in (0, 1):
        for p, q, sign in ((lo, hi, positive), (hi, lo, not positive)):
            w = t["hcurl", p] * along(t["inv_h"][p, q], q, t["hcurl", p].shape)
            for shift, s in (([0, 0, 0], sign), (unit(q, -1), not sign)):
                w_x, inside = at(w, shape, shift)
                a_x, _ = at(t["adj", p][half], shape, shift)
                term = fma32(w_x, a_x, acc[half]) if s else acc[half] - w_x * a_x
                acc[half] = np.where(inside, term, acc[half])
    return acc[0], acc[1], grad


# Grids of nodes, and how much longer along z the H-to-E transpose's first and second partner
# are than on the Yee grid: z lines of two host rows, shorter than one vector, of one H node
# (both ends of the wrap at once), and partners whose z extent ends inside a row's lanes.
BLOCH_ROW_CASES = {
    "two host rows": ((3, 4, 300), 0, 0),
    "shorter than a vector": ((4, 5, 5), 0, 0),
    "one H node along z": ((3, 4, 2), 0, 0),
    "partners short and long along z": ((4, 3, 270), -20, 2),
}


def bloch_electric_to_h_args(rng, c, nodes):
    shapes, sizes = grid(rng, *nodes)
    lo, hi = OTHER[c]
    hn = "h" + AXES[c]
    pshape = {p: shapes["e" + AXES[p]] for p in (lo, hi)}
    adj = {p: (rnd(rng, pshape[p]), rnd(rng, pshape[p])) for p in (lo, hi)}
    curl = {p: rnd(rng, pshape[p]) for p in (lo, hi)}
    inv = {hi: rnd(rng, (pshape[lo][hi],), 0.5, 2.0), lo: rnd(rng, (pshape[hi][lo],), 0.5, 2.0)}
    post = (rnd(rng, shapes[hn]), rnd(rng, shapes[hn]))
    return shapes[hn], post, adj, curl, inv


def call_bloch_electric_to_h(ops, c, args, phases):
    shape, post, adj, curl, inv = args
    lo, hi = OTHER[c]
    mid = (torch.full(shape, np.nan), torch.full(shape, np.nan))
    getattr(ops, "reverse_electric_adjoint_to_h%s_bloch" % AXES[c])(
        mid[0], mid[1], post[0], post[1], adj[lo][0], adj[lo][1], adj[hi][0], adj[hi][1],
        curl[lo], curl[hi], *phases, inv[lo], inv[hi])
    return mid


def bloch_magnetic_to_e_args(rng, c, nodes, grow_first=0, grow_second=0):
    shapes, sizes = grid(rng, *nodes)
    lo, hi = OTHER[c]
    en = "e" + AXES[c]
    t = {"post": (rnd(rng, shapes[en]), rnd(rng, shapes[en])), "decay": rnd(rng, shapes[en]),
         "curl": rnd(rng, shapes[en]), "eps": rnd(rng, shapes[en], 1.0, 3.0)}
    for p, grow in ((lo, grow_first), (hi, grow_second)):
        pshape = with_z(shapes["h" + AXES[p]], grow)
        t["adj", p] = (rnd(rng, pshape), rnd(rng, pshape))
        t["mid", p] = (rnd(rng, pshape), rnd(rng, pshape))
        t["hcurl", p] = rnd(rng, pshape)
    t["inv_e"] = {a: rnd(rng, (sizes[a],), 0.5, 2.0) for a in range(3)}
    # The H spacing vectors along each partner's difference axis, of that partner's extent.
    t["inv_h"] = {(p, q): rnd(rng, (t["mid", p][0].shape[q],), 0.5, 2.0)
                  for p, q in ((lo, hi), (hi, lo))}
    return shapes[en], t


def call_bloch_magnetic_to_e(ops, c, shape, t, phases):
    lo, hi = OTHER[c]
    prev = (torch.full(shape, np.nan), torch.full(shape, np.nan))
    grad = torch.full(shape, np.nan)
    getattr(ops, "reverse_magnetic_adjoint_to_e%s_bloch" % AXES[c])(
        prev[0], prev[1], grad, *t["post"], *t["adj", lo], *t["adj", hi], t["decay"], t["curl"],
        t["eps"], *t["mid", lo], *t["mid", hi], t["hcurl", lo], t["hcurl", hi], *phases,
        t["inv_e"][lo], t["inv_e"][hi], t["inv_h"][hi, lo], t["inv_h"][lo, hi])
    return prev[0], prev[1], grad


def as_numpy(t):
    out = {}
    for k, v in t.items():
        if isinstance(v, tuple):
            out[k] = tuple(x.numpy() for x in v)
        elif isinstance(v, dict):
            out[k] = {a: x.numpy() for a, x in v.items()}
        else:
            out[k] = v.numpy()
    return out


@pytest.mark.parametrize("c", [0, 1, 2])
@pytest.mark.parametrize("case", BLOCH_ROW_CASES)
@pytest.mark.parametrize("phases", PHASES[1:])
def test_electric_to_h_bloch_matches_its_float32_reference(ops, c, case, phases):
    nodes, _, _ = BLOCH_ROW_CASES[case]
    args = bloch_electric_to_h_args(np.random.default_rng(110 + c), c, nodes)
    mid = call_bloch_electric_to_h(ops, c, args, phases)
    _, post, adj, curl, inv = args
    want = bloch_electric_to_h_reference(
        c, tuple(x.numpy() for x in post), {p: tuple(x.numpy() for x in v) for p, v in adj.items()},
        {p: v.numpy() for p, v in curl.items()}, {a: v.numpy() for a, v in inv.items()}, phases)
    assert_bits([x.numpy() for x in mid], list(want))


@pytest.mark.parametrize("c", [0, 1, 2])
@pytest.mark.parametrize("case", BLOCH_ROW_CASES)
@pytest.mark.parametrize("phases", PHASES[1:])
def test_magnetic_to_e_bloch_matches_its_float32_reference(ops, c, case, phases):
    nodes, grow_first, grow_second = BLOCH_ROW_CASES[case]
    rng = np.random.default_rng(115 + c)
    shape, t = bloch_magnetic_to_e_args(rng, c, nodes, grow_first, grow_second)
    got = call_bloch_magnetic_to_e(ops, c, shape, t, phases)
    want = bloch_magnetic_to_e_reference(c, as_numpy(t), phases)
    assert_bits([x.numpy() for x in got], list(want))


def bloch_row_run_outputs(ops):
    """Both Bloch transposes of every component on z lines of two 256-node host rows and a
    short third, on a grid whose rows the pool shares."""
    out = {}
    nodes = (16, 16, 520)
    for c in range(3):
        rng = np.random.default_rng(120 + c)
        shape, t = bloch_magnetic_to_e_args(rng, c, nodes)
        got = call_bloch_magnetic_to_e(ops, c, shape, t, PHASES[2])
        for name, x in zip(("re", "im", "grad"), got):
            out[f"to e{AXES[c]} {name}"] = x.numpy()
        mid = call_bloch_electric_to_h(ops, c, bloch_electric_to_h_args(rng, c, nodes), PHASES[2])
        out[f"to h{AXES[c]} re"], out[f"to h{AXES[c]} im"] = mid[0].numpy(), mid[1].numpy()
    return out


def test_bloch_host_rows_give_the_same_bits_on_one_host_thread_and_on_the_pool(tmp_path):
    one = outputs_with_host_threads("test_adjoint_curl", "bloch_row_run_outputs", 1, tmp_path)
    pool = outputs_with_host_threads("test_adjoint_curl", "bloch_row_run_outputs", 4, tmp_path)
    assert one.keys() == pool.keys()
    for name in one:
        assert_bits(pool[name], one[name])


# ----------------------------------------------------------------------------------------
# Checks and messages
# ----------------------------------------------------------------------------------------

def pattern(function, sentence, path=UNIT):
    return message_pattern(function, path, sentence)


def test_checkers_through_the_decay_transpose(ops):
    good = torch.zeros(2, 3, 4)
    cases = [
        ((good.double(), good, good), "check_float32_tensor", "adj_prev must be float32", SHARED),
        ((good.transpose(0, 1), good, good), "check_contiguous_tensor",
         "adj_prev must be contiguous", SHARED),
        ((torch.zeros(6, 4), good, good), "check_field",
         "adj_prev must be a contiguous 3D float32 CUDA tensor", UNIT),
        ((good, torch.zeros(3, 2, 4), good), "check_matching_field",
         "adj_mid must match reference shape", UNIT),
        ((good, good, torch.zeros(2, 3, 4, device="meta")), "check_cuda_tensor",
         "decay must be a CUDA tensor", SHARED),
    ]
    for args, function, sentence, path in cases:
        with pytest.raises(RuntimeError, match=pattern(function, sentence, path)):
            cpu_kernel(ops.reverse_magnetic_adjoint_decay, *args)


def test_spacing_vector_one_short_is_rejected(ops):
    shapes, _ = grid(None, 4, 4, 4)
    hx, ey, ez = shapes["hx"], shapes["ey"], shapes["ez"]
    with pytest.raises(RuntimeError, match=pattern("check_spacing_vector",
                                                   "inv_dz length must match the field axis")):
        ops.reverse_electric_adjoint_to_hx_standard(torch.zeros(hx), torch.zeros(hx),
                                                    torch.zeros(ey), torch.zeros(ez),
                                                    torch.zeros(ey), torch.zeros(ez),
                                                    torch.zeros(4), torch.zeros(3))
    message = pattern("check_vector", "inv_dy must be a contiguous 1D float32 CUDA tensor")
    with pytest.raises(RuntimeError, match=message):
        ops.reverse_electric_adjoint_to_hx_standard(torch.zeros(hx), torch.zeros(hx),
                                                    torch.zeros(ey), torch.zeros(ez),
                                                    torch.zeros(ey), torch.zeros(ez),
                                                    torch.zeros(4, 1), torch.zeros(4))


@pytest.mark.parametrize("c,bad,sentence", [
    (0, "first", "Ey adjoint shape must match Hx Bloch stencil"),
    (0, "second", "Ez adjoint shape must match Hx Bloch stencil"),
    (1, "first", "Ex adjoint shape must match Hy Bloch stencil"),
    (2, "second", "Ey adjoint shape must match Hz Bloch stencil"),
])
def test_bloch_stencil_messages(ops, c, bad, sentence):
    shapes, _ = grid(None, 4, 4, 4)
    lo, hi = OTHER[c]
    hn = "h" + AXES[c]
    part = {p: shapes["e" + AXES[p]] for p in (lo, hi)}
    part[lo if bad == "first" else hi] = shapes[hn]
    z = torch.zeros
    op = getattr(ops, "reverse_electric_adjoint_to_h%s_bloch" % AXES[c])
    name = "reverse_electric_adjoint_to_h%s_bloch_cuda" % AXES[c]
    with pytest.raises(RuntimeError, match=pattern(name, sentence)):
        op(z(shapes[hn]), z(shapes[hn]), z(shapes[hn]), z(shapes[hn]), z(part[lo]), z(part[lo]),
           z(part[hi]), z(part[hi]), z(part[lo]), z(part[hi]), 1.0, 0.0, 1.0, 0.0, z(4), z(4))


def test_empty_component_fails_in_the_launch_check(ops):
    with pytest.raises(RuntimeError, match="invalid configuration argument"):
        ops.reverse_magnetic_adjoint_decay(torch.zeros(0, 3, 4), torch.zeros(0, 3, 4),
                                           torch.zeros(0, 3, 4))


def test_magnetic_to_e_bloch_partner_cut_short_reads_only_what_exists(ops):
    """An H partner with fewer x planes than ex: the missing planes give zero differences and
    no H-update terms, the planes that exist keep their values."""
    rng = np.random.default_rng(9)
    shapes, sizes = grid(rng, 4, 4, 4)
    en = "ex"
    t = {k: rnd(rng, shapes[en]) for k in ("post_re", "post_im", "decay", "curl")}
    eps = rnd(rng, shapes[en], 1.0, 2.0)
    inv_e = {a: rnd(rng, (4,), 0.5, 2.0) for a in range(3)}
    inv_h = {a: rnd(rng, (3,), 0.5, 2.0) for a in range(3)}
    h = {p: [rnd(rng, shapes["h" + AXES[p]]) for _ in range(5)] for p in (1, 2)}

    def run(hy):
        prev = (torch.zeros(shapes[en]), torch.zeros(shapes[en]))
        grad = torch.zeros(shapes[en])
        ops.reverse_magnetic_adjoint_to_ex_bloch(
            prev[0], prev[1], grad, t["post_re"], t["post_im"], hy[0], hy[1], h[2][0], h[2][1],
            t["decay"], t["curl"], eps, hy[2], hy[3], h[2][2], h[2][3], hy[4], h[2][4],
            0.6, 0.8, -1.0, 0.0, inv_e[1], inv_e[2], inv_h[1], inv_h[2])
        return prev[0], prev[1], grad

    full = run(h[1])
    cut = run([x[:2].contiguous() for x in h[1]])
    for a, b in zip(full, cut):
        assert torch.isfinite(b).all()
        assert torch.equal(a[:2], b[:2])
