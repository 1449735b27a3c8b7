"""Reverse CPML H component step and reverse CPML correction: NumPy references, transpose
identities against the forward operators (the H update against a double-precision model, and
against the bound forward operator when the registry has it), edge cases and the checks."""
import numpy as np
import pytest
import torch

import face_codes
from helpers import (
    LAUNCH_ERROR,
    assert_bits,
    cpu_kernel,
    dot_and_scale,
    fma32,
    message_pattern,
    outputs_with_host_threads,
)

UNIT = "fdtd/cuda/kernels/adjoint.cu"
SHARED = "fdtd/cuda/kernels/../tensors.h"
F32 = np.float32
H_COMPS = ["hx", "hy", "hz"]
E_COMPS = ["ex", "ey", "ez"]


def line(vec, ax):
    return vec.reshape([-1 if d == ax else 1 for d in range(3)])


def tensor(x):
    return torch.from_numpy(np.ascontiguousarray(x))


def grown(shape, ax):
    s = list(shape)
    s[ax] += 1
    return tuple(s)


# --------------------------------------------------------------------------------------
# Reverse CPML H step
# --------------------------------------------------------------------------------------

H_OUT = ["adj_prev", "adj_psi_pos_prev", "adj_psi_neg_prev", "adj_d_pos", "adj_d_neg"]
H_IN = ["adj_post", "adj_psi_pos_post", "adj_psi_neg_post", "decay", "curl", "b_pos", "c_pos",
        "inv_kappa_pos", "b_neg", "c_neg", "inv_kappa_neg"]


def make_h_case(axis, shape, rng):
    P, N = (axis + 1) % 3, (axis + 2) % 3

    def field(lo=-1.0, hi=1.0):
        return rng.uniform(lo, hi, size=shape).astype(F32)

    def vec(n, lo, hi):
        return rng.uniform(lo, hi, size=n).astype(F32)

    return dict(
        adj_post=field(), adj_psi_pos_post=field(), adj_psi_neg_post=field(),
        decay=field(0.5, 1.0), curl=field(0.2, 0.8),
        b_pos=vec(shape[P], 0.3, 0.9), c_pos=vec(shape[P], -0.5, 0.5),
        inv_kappa_pos=vec(shape[P], 0.5, 1.0),
        b_neg=vec(shape[N], 0.3, 0.9), c_neg=vec(shape[N], -0.5, 0.5),
        inv_kappa_neg=vec(shape[N], 0.5, 1.0),
        # forward state for the transpose test
        h=field(), psi_pos=field(), psi_neg=field(),
        e_pos=rng.uniform(-1, 1, size=grown(shape, P)).astype(F32),
        e_neg=rng.uniform(-1, 1, size=grown(shape, N)).astype(F32),
        inv_pos=vec(shape[P], 0.5, 2.0), inv_neg=vec(shape[N], 0.5, 2.0),
    )


def call_reverse_h(ops, axis, c, overrides=None, direct=False):
    shape = c["adj_post"].shape
    out = {n: torch.full(shape, 7.0) for n in H_OUT}
    args = {n: tensor(v) for n, v in c.items() if isinstance(v, np.ndarray)}
    args.update(out)
    args.update(overrides or {})
    op = getattr(ops, f"reverse_magnetic_component_{H_COMPS[axis]}_cpml")
    call = [args[n] for n in H_OUT + H_IN]
    cpu_kernel(op, *call) if direct else op(*call)
    return {n: t.numpy() for n, t in out.items()}


def reference_reverse_h(axis, c):
    P, N = (axis + 1) % 3, (axis + 2) % 3
    adj_curl = c["adj_post"] * (-c["curl"])
    apn = c["adj_psi_pos_post"] + adj_curl
    ann = c["adj_psi_neg_post"] - adj_curl
    return {
        "adj_prev": c["adj_post"] * c["decay"],
        "adj_psi_pos_prev": apn * line(c["b_pos"], P),
        "adj_psi_neg_prev": ann * line(c["b_neg"], N),
        "adj_d_pos": fma32(apn, line(c["c_pos"], P), adj_curl * line(c["inv_kappa_pos"], P)),
        "adj_d_neg": ann * line(c["c_neg"], N) - adj_curl * line(c["inv_kappa_neg"], N),
    }


# (2, 3, 520): z lines of two 256-cell host rows and a short third.
@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("shape", [(3, 4, 5), (5, 3, 4), (1, 1, 1), (2, 3, 520)])
def test_reverse_h_matches_reference(ops, axis, shape):
    c = make_h_case(axis, shape, np.random.default_rng(axis))
    got = call_reverse_h(ops, axis, c)
    for name, want in reference_reverse_h(axis, c).items():
        np.testing.assert_allclose(got[name], want, rtol=2e-7, atol=2e-7, err_msg=name)


def forward_differences(e, ax, inv):
    em = np.moveaxis(e.astype(np.float64), ax, -1)
    d = em[..., 1:] - em[..., :-1]
    return np.moveaxis(d, -1, ax) * line(inv.astype(np.float64), ax)


def forward_h64(axis, c, x):
    """One forward CPML H step in double precision: (H', psi_pos', psi_neg')."""
    P, N = (axis + 1) % 3, (axis + 2) % 3
    dp = forward_differences(x["e_pos"], P, c["inv_pos"])
    dn = forward_differences(x["e_neg"], N, c["inv_neg"])
    pp = line(c["b_pos"], P) * x["psi_pos"] + dp * line(c["c_pos"], P)
    pn = line(c["b_neg"], N) * x["psi_neg"] + dn * line(c["c_neg"], N)
    term = (line(c["inv_kappa_pos"], P) * dp + pp) - (line(c["inv_kappa_neg"], N) * dn + pn)
    return c["decay"] * x["h"] - c["curl"] * term, pp, pn


def forward_h_op(ops, axis, c, x):
    """The bound forward CPML H update."""
    P, N = (axis + 1) % 3, (axis + 2) % 3
    h, psi_pos, psi_neg = (tensor(x[k].copy()) for k in ("h", "psi_pos", "psi_neg"))
    e_pos, e_neg = tensor(x["e_pos"]), tensor(x["e_neg"])
    partners = (e_pos, e_neg) if N < P else (e_neg, e_pos)
    psis = (psi_pos, psi_neg) if P < N else (psi_neg, psi_pos)
    sides = ("pos", "neg") if P < N else ("neg", "pos")
    coeffs = [tensor(c[k + s]) for s in sides for k in ("inv_kappa_", "b_", "c_")]
    invs = [tensor(c["inv_" + s]) for s in sides]
    op = getattr(ops, f"update_magnetic_{H_COMPS[axis]}_cpml")
    op(h, *partners, tensor(c["decay"]), tensor(c["curl"]), *psis, *coeffs, *invs, None, None)
    return h.numpy(), psi_pos.numpy(), psi_neg.numpy()


def e_adjoint(adj_d, inv, ax):
    """Adjoint of E from the adjoint of (E[m+1] - E[m])*inv[m] at every H cell m."""
    g = np.moveaxis(adj_d.astype(np.float64) * line(inv.astype(np.float64), ax), ax, -1)
    shape = g.shape[:-1] + (g.shape[-1] + 1,)
    out = np.zeros(shape)
    out[..., 1:] += g
    out[..., :-1] -= g
    return np.moveaxis(out, -1, ax)


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("forward", ["model", "operator"])
def test_reverse_h_transpose_identity(ops, axis, forward):
    rng = np.random.default_rng(40 + axis)
    shape = (4, 5, 6)
    P, N = (axis + 1) % 3, (axis + 2) % 3
    c = make_h_case(axis, shape, rng)
    x = {k: c[k] for k in ("h", "psi_pos", "psi_neg", "e_pos", "e_neg")}
    if forward == "model":
        fh, fpp, fpn = forward_h64(axis, c, x)
    else:
        fh, fpp, fpn = forward_h_op(ops, axis, c, x)
    got = call_reverse_h(ops, axis, c)
    lhs, s1 = dot_and_scale((fh, c["adj_post"]), (fpp, c["adj_psi_pos_post"]),
                  (fpn, c["adj_psi_neg_post"]))
    rhs, s2 = dot_and_scale((x["h"], got["adj_prev"]), (x["psi_pos"], got["adj_psi_pos_prev"]),
                  (x["psi_neg"], got["adj_psi_neg_prev"]),
                  (x["e_pos"], e_adjoint(got["adj_d_pos"], c["inv_pos"], P)),
                  (x["e_neg"], e_adjoint(got["adj_d_neg"], c["inv_neg"], N)))
    assert abs(lhs - rhs) <= 1e-5 * max(s1, s2)


def test_reverse_h_plain_curl_and_zero_decay(ops):
    """Zero psi adjoints and coefficients: the transpose of a plain H curl; decay 0 still
    forms the psi and difference adjoints."""
    axis, shape = 1, (3, 4, 5)
    c = make_h_case(axis, shape, np.random.default_rng(50))
    for k in ("adj_psi_pos_post", "adj_psi_neg_post"):
        c[k] = np.zeros(shape, F32)
    for k in ("b_pos", "c_pos", "b_neg", "c_neg"):
        c[k] = np.zeros_like(c[k])
    c["decay"] = np.zeros(shape, F32)
    got = call_reverse_h(ops, axis, c)
    adj_curl = c["adj_post"] * (-c["curl"])
    np.testing.assert_array_equal(got["adj_d_pos"], adj_curl * line(c["inv_kappa_pos"], 2))
    np.testing.assert_array_equal(got["adj_d_neg"], -(adj_curl * line(c["inv_kappa_neg"], 0)))
    assert np.all(got["adj_prev"] == 0)
    assert np.all(got["adj_psi_pos_prev"] == 0) and np.all(got["adj_psi_neg_prev"] == 0)


def test_reverse_h_empty_fails_in_the_launch_check(ops):
    c = make_h_case(0, (0, 4, 5), np.random.default_rng(51))
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        call_reverse_h(ops, 0, c)


@pytest.mark.parametrize("name,value,func,path,sentence", [
    ("adj_prev", torch.zeros(3, 4, 5, device="meta"), "check_cuda_tensor", SHARED,
     "adj_prev must be a CUDA tensor"),
    ("adj_prev", torch.zeros(3, 20), "check_field", UNIT,
     "adj_prev must be a contiguous 3D float32 CUDA tensor"),
    ("adj_psi_neg_prev", torch.zeros(3, 4, 5, dtype=torch.float64), "check_float32_tensor",
     SHARED, "adj_psi_neg_prev must be float32"),
    ("curl", torch.zeros(4, 3, 5), "check_matching_field", UNIT, "curl must match reference shape"),
    ("b_pos", torch.zeros(4, 1), "check_vector", UNIT,
     "b_pos must be a contiguous 1D float32 CUDA tensor"),
    ("inv_kappa_pos", torch.zeros(9), "check_matching_vector", UNIT,
     "inv_kappa_pos must match reference shape"),
    ("c_neg", torch.zeros(9), "check_matching_vector", UNIT, "c_neg must match reference shape"),
])
def test_reverse_h_argument_checks(ops, name, value, func, path, sentence):
    c = make_h_case(0, (3, 4, 5), np.random.default_rng(52))
    with pytest.raises(RuntimeError, match=message_pattern(func, path, sentence)):
        call_reverse_h(ops, 0, c, overrides={name: value}, direct=True)


@pytest.mark.parametrize("axis,side,length", [(0, "pos", 3), (0, "neg", 4), (1, "pos", 4),
                                              (2, "neg", 3)])
def test_reverse_h_short_vectors_are_rejected(ops, axis, side, length):
    """Shape (3, 4, 5): a vector group shorter than the cell extent along its axis would be
    read past its end."""
    c = make_h_case(axis, (3, 4, 5), np.random.default_rng(53))
    for k in ("b_", "c_", "inv_kappa_"):
        c[k + side] = c[k + side][:length]
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_cpml_vector_coverage", UNIT,
            f"b_{side} must cover the component's extent along its axis")):
        call_reverse_h(ops, axis, c)


# --------------------------------------------------------------------------------------
# Reverse CPML correction
# --------------------------------------------------------------------------------------

# forward correction -> (component axis, normal axis, tangent axis, sign)
CORRECTIONS = {
    "apply_electric_ex_cpml_y_correction": (0, 1, 2, 1.0),
    "apply_electric_ex_cpml_z_correction": (0, 2, 1, -1.0),
    "apply_electric_ey_cpml_z_correction": (1, 2, 0, 1.0),
    "apply_electric_ey_cpml_x_correction": (1, 0, 2, -1.0),
    "apply_electric_ez_cpml_x_correction": (2, 0, 1, 1.0),
    "apply_electric_ez_cpml_y_correction": (2, 1, 0, -1.0),
}


def e_shape(comp, nodes):
    s = list(nodes)
    s[comp] -= 1
    return tuple(s)


def make_correction_case(shape, normal, rng):
    n = shape[normal]

    def field(lo=-1.0, hi=1.0):
        return rng.uniform(lo, hi, size=shape).astype(F32)

    h_shape = list(shape)
    h_shape[normal] -= 1
    return dict(
        adj_field=field(), adj_psi_post=field(), curl=field(0.2, 0.8),
        b=rng.uniform(0.3, 0.9, n).astype(F32), c=rng.uniform(-0.5, 0.5, n).astype(F32),
        inv_kappa=rng.uniform(0.5, 1.0, n).astype(F32),
        inv_d=rng.uniform(0.5, 2.0, n).astype(F32),
        e=field(), psi=field(), h=rng.uniform(-1, 1, size=h_shape).astype(F32),
    )


def call_correction(ops, c, normal, tangent, low, high, sign, overrides=None, direct=False):
    shape = c["adj_field"].shape
    out = {"adj_psi_prev": torch.full(shape, 7.0), "adj_derivative": torch.full(shape, 7.0)}
    args = {n: tensor(v) for n, v in c.items()}
    args.update(out)
    args.update(overrides or {})
    call = [args[n] for n in ("adj_psi_prev", "adj_derivative", "adj_field", "adj_psi_post",
                              "curl", "b", "c", "inv_kappa")] + [normal, tangent, low, high, sign]
    op = ops.reverse_cpml_correction
    cpu_kernel(op, *call) if direct else op(*call)
    return out["adj_psi_prev"].numpy(), out["adj_derivative"].numpy()


def correction_mask(shape, normal, tangent, low, high):
    idx = np.indices(shape)
    n, t = idx[normal], idx[tangent]
    def skip(code):
        return face_codes.rule(code) in ("held", "zeroed")
    mask = (n >= 1) & (n + 1 < shape[normal])
    if skip(low):
        mask &= t != 0
    if skip(high):
        mask &= t + 1 != shape[tangent]
    return mask


def reference_correction(c, normal, tangent, low, high, sign):
    shape = c["adj_field"].shape
    mask = correction_mask(shape, normal, tangent, low, high)
    sc = F32(sign) * c["curl"]
    a = fma32(sc, c["adj_field"], c["adj_psi_post"])
    b, cc, ik = (line(c[k], normal) for k in ("b", "c", "inv_kappa"))
    psi = np.where(mask, b * a, c["adj_psi_post"])
    der = np.where(mask, fma32(a, cc, c["adj_field"] * (sc * (ik + F32(-1)))), F32(0))
    return psi, der


# (3, 4, 520) nodes: z lines of two 256-node host rows and a short third, which holds the
# line's last node.
@pytest.mark.parametrize("name", list(CORRECTIONS))
@pytest.mark.parametrize("codes", [(0, 1), (4, 3), (2, 5), (1, 4)])
@pytest.mark.parametrize("nodes", [(5, 6, 7), (3, 4, 520)])
def test_correction_matches_reference(ops, name, codes, nodes):
    comp, normal, tangent, sign = CORRECTIONS[name]
    shape = e_shape(comp, nodes)
    c = make_correction_case(shape, normal, np.random.default_rng(60))
    psi, der = call_correction(ops, c, normal, tangent, *codes, sign)
    want_psi, want_der = reference_correction(c, normal, tangent, *codes, sign)
    np.testing.assert_allclose(psi, want_psi, rtol=2e-7, atol=2e-7)
    np.testing.assert_allclose(der, want_der, rtol=2e-7, atol=2e-7)


@pytest.mark.parametrize("name", list(CORRECTIONS))
@pytest.mark.parametrize("codes", [(0, 4), (1, 1), (3, 2), (5, 4)])
def test_correction_transpose_identity_with_forward(ops, name, codes):
    """<F x, y> = <x, F^T y> for the forward correction of a whole component, x = (E, psi, H),
    y = (adj_field, adj_psi_post); E's adjoint passes through."""
    comp, normal, tangent, sign = CORRECTIONS[name]
    shape = e_shape(comp, (5, 6, 7))
    rng = np.random.default_rng(61 + comp)
    c = make_correction_case(shape, normal, rng)
    e, psi = tensor(c["e"].copy()), tensor(c["psi"].copy())
    getattr(ops, name)(e, tensor(c["h"]), tensor(c["curl"]), psi, tensor(c["inv_kappa"]),
                       tensor(c["b"]), tensor(c["c"]), tensor(c["inv_d"]), 0, 0, 0, *codes,
                       shape[tangent], shape[normal])
    adj_psi, adj_der = call_correction(ops, c, normal, tangent, *codes, sign)
    # H[m] is the upper sample of node m and the lower sample of node m + 1
    g = np.moveaxis(adj_der.astype(np.float64) * line(c["inv_d"].astype(np.float64), normal),
                    normal, -1)
    adj_h = np.moveaxis(g[..., :-1] - g[..., 1:], -1, normal)
    lhs, s1 = dot_and_scale((e.numpy(), c["adj_field"]), (psi.numpy(), c["adj_psi_post"]))
    rhs, s2 = dot_and_scale((c["e"], c["adj_field"]), (c["psi"], adj_psi), (c["h"], adj_h))
    assert abs(lhs - rhs) <= 1e-5 * max(s1, s2)


def test_correction_short_normal_axis_passes_through(ops):
    shape = (3, 2, 4)
    c = make_correction_case(shape, 1, np.random.default_rng(62))
    psi, der = call_correction(ops, c, 1, 2, 2, 2, 1.0)
    np.testing.assert_array_equal(psi, c["adj_psi_post"])
    assert np.all(der == 0)


def test_correction_single_tangent_node_and_same_axes(ops):
    shape = (5, 1, 4)
    c = make_correction_case(shape, 0, np.random.default_rng(63))
    # a tangent axis of size 1: either code in {0, 1, 4} stops its single node
    for low, high in ((0, 3), (3, 4)):
        psi, der = call_correction(ops, c, 0, 1, low, high, 1.0)
        np.testing.assert_array_equal(psi, c["adj_psi_post"])
        assert np.all(der == 0)
    # tangent equal to normal: the codes stop nothing inside the normal range
    psi, der = call_correction(ops, c, 0, 0, 0, 0, -1.0)
    want_psi, want_der = reference_correction(c, 0, 0, 0, 0, -1.0)
    np.testing.assert_allclose(psi, want_psi, rtol=2e-7, atol=2e-7)
    np.testing.assert_allclose(der, want_der, rtol=2e-7, atol=2e-7)
    assert np.all(der[1:-1] != 0)


def test_correction_zero_sign(ops):
    shape = (4, 5, 3)
    c = make_correction_case(shape, 1, np.random.default_rng(64))
    psi, der = call_correction(ops, c, 1, 0, 3, 3, 0.0)
    inner = (slice(None), slice(1, -1), slice(None))
    np.testing.assert_array_equal(psi[inner], (line(c["b"], 1) * c["adj_psi_post"])[inner])
    np.testing.assert_array_equal(der[inner], (line(c["c"], 1) * c["adj_psi_post"])[inner])


# Rows longer than one block of the kernel's row loop (256 nodes), the last one partial,
# with the normal or the tangent axis along the rows (z) or both: each node's class is then a
# choice per node, and every class sits at a block's edge somewhere.
LONG_ROW_CASES = [
    # shape, normal, tangent, low code, high code
    ((2, 3, 300), 2, 0, 4, 3),
    ((3, 2, 513), 0, 2, 0, 4),
    ((2, 2, 257), 2, 2, 1, 1),
    ((4, 3, 258), 1, 2, 3, 0),
]


@pytest.mark.parametrize("shape,normal,tangent,low,high", LONG_ROW_CASES)
def test_correction_long_rows_pass_poisoned_nodes_through_exactly(ops, shape, normal, tangent,
                                                                  low, high):
    """A node the correction leaves alone passes its psi adjoint through bit for bit and gets
    a +0 difference adjoint, whatever its other inputs hold: its adjoint and curl are
    infinite or NaN here, which a form that reads them and drops the result by arithmetic
    would spread."""
    c = make_correction_case(shape, normal, np.random.default_rng(67 + normal + 3 * tangent))
    mask = correction_mask(shape, normal, tangent, low, high)
    assert mask.any() and not mask.all()
    c["adj_field"] = np.where(mask, c["adj_field"], F32(np.inf))
    c["curl"] = np.where(mask, c["curl"], F32(np.nan))
    psi, der = call_correction(ops, c, normal, tangent, low, high, -1.0)
    want_psi, want_der = reference_correction(c, normal, tangent, low, high, -1.0)
    np.testing.assert_array_equal(psi.view(np.uint32), want_psi.view(np.uint32))
    np.testing.assert_array_equal(der.view(np.uint32), want_der.view(np.uint32))


def test_correction_empty_fails_in_the_launch_check(ops):
    c = make_correction_case((4, 0, 3), 0, np.random.default_rng(65))
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        call_correction(ops, c, 0, 2, 0, 0, 1.0)


@pytest.mark.parametrize("overrides,normal,tangent,func,path,sentence", [
    ({"adj_psi_prev": torch.zeros(4, 5, dtype=torch.float64)}, 0, 1, "check_float32_tensor",
     SHARED, "adj_psi_prev must be float32"),
    ({"adj_psi_prev": torch.zeros(4, 15)}, 0, 1, "check_field", UNIT,
     "adj_psi_prev must be a contiguous 3D float32 CUDA tensor"),
    ({"curl": torch.zeros(5, 4, 3)}, 0, 1, "check_matching_field", UNIT,
     "curl must match reference shape"),
    ({"b": torch.zeros(4, 1)}, 0, 1, "check_vector", UNIT,
     "b must be a contiguous 1D float32 CUDA tensor"),
    ({"inv_kappa": torch.zeros(2)}, 0, 1, "check_matching_vector", UNIT,
     "inv_kappa must match reference shape"),
    ({}, 3, 1, "reverse_cpml_correction_cuda", UNIT, "normal_axis must be 0, 1, or 2"),
    ({}, -1, 1, "reverse_cpml_correction_cuda", UNIT, "normal_axis must be 0, 1, or 2"),
    ({}, 0, 3, "reverse_cpml_correction_cuda", UNIT, "tangent_axis must be 0, 1, or 2"),
    ({}, 0, -2, "reverse_cpml_correction_cuda", UNIT, "tangent_axis must be 0, 1, or 2"),
    ({}, 1, 0, "check_spacing_vector", UNIT, "b length must match the field axis"),
])
def test_correction_argument_checks(ops, overrides, normal, tangent, func, path, sentence):
    c = make_correction_case((4, 5, 3), 0, np.random.default_rng(66))
    with pytest.raises(RuntimeError, match=message_pattern(func, path, sentence)):
        call_correction(ops, c, normal, tangent, 0, 0, 1.0, overrides=overrides, direct=True)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_difference_adjoints_carry_the_h_step_into_e(ops, axis):
    rng = np.random.default_rng(70 + axis)
    shape = (4, 5, 6)
    P, N = (axis + 1) % 3, (axis + 2) % 3
    c = make_h_case(axis, shape, rng)
    got = call_reverse_h(ops, axis, c)
    for side, ax in (("pos", P), ("neg", N)):
        field_grad = torch.zeros(grown(shape, ax))
        ops.accumulate_forward_diff_adjoint(field_grad, tensor(got["adj_d_" + side]), ax,
                                            tensor(c["inv_" + side]))
        want = e_adjoint(got["adj_d_" + side], c["inv_" + side], ax)
        np.testing.assert_allclose(field_grad.numpy(), want, rtol=1e-6, atol=1e-6)


# --------------------------------------------------------------------------------------
# Host rows on one host thread and on the pool
# --------------------------------------------------------------------------------------

def row_run_outputs(ops):
    """The reverse H step along each axis and every correction on z lines of two 256-node host
    rows and a short third."""
    out = {}
    for axis in range(3):
        c = make_h_case(axis, (3, 5, 520), np.random.default_rng(70 + axis))
        out.update({f"h{axis} {n}": v for n, v in call_reverse_h(ops, axis, c).items()})
    for name, (comp, normal, tangent, sign) in CORRECTIONS.items():
        c = make_correction_case(e_shape(comp, (4, 5, 520)), normal, np.random.default_rng(80))
        out[name + " psi"], out[name + " derivative"] = call_correction(
            ops, c, normal, tangent, 1, 4, sign)
    return out


def test_host_rows_give_the_same_bits_on_one_host_thread_and_on_the_pool(tmp_path):
    """One host thread launches the host rows in blocks of one thread, a pool of four in wider
    blocks whose other threads write nothing."""
    one = outputs_with_host_threads("test_adjoint_cpml_magnetic", "row_run_outputs", 1, tmp_path)
    pool = outputs_with_host_threads("test_adjoint_cpml_magnetic", "row_run_outputs", 4, tmp_path)
    assert one.keys() == pool.keys()
    for name in one:
        assert_bits(pool[name], one[name])
