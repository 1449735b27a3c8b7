"""Reverse CPML E component step (linear, conductive, Kerr and nonlinear eps-gradient
policies): NumPy references, the transpose identity against the forward CPML E update,
finite-difference checks of the parameter gradients, node classes, the argument checks and
the coverage rejections."""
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
WITH_RULE = "launch_reverse_electric_component_cpml_with_rule"
F32 = np.float32
COMPS = ["ex", "ey", "ez"]
FAMILIES = ["linear", "conductive", "kerr", "nonlinear"]
HELD_OR_ZEROED = [0, 1, 4]


def pos_axis(axis):
    return (axis + 1) % 3


def neg_axis(axis):
    return (axis + 2) % 3


def line(vec, ax):
    return vec.reshape([-1 if d == ax else 1 for d in range(3)])


def index_along(shape, ax):
    return np.broadcast_to(line(np.arange(shape[ax]), ax), shape)


def partner_shape(shape, ax):
    s = list(shape)
    s[ax] -= 1
    return tuple(s)


# --------------------------------------------------------------------------------------
# Fixtures: one reverse step of one component
# --------------------------------------------------------------------------------------

def make_case(axis, shape, rng, family="linear"):
    P, N = pos_axis(axis), neg_axis(axis)

    def field(lo=-1.0, hi=1.0):
        return rng.uniform(lo, hi, size=shape).astype(F32)

    def vec(n, lo, hi):
        return rng.uniform(lo, hi, size=n).astype(F32)

    c = dict(
        adj_post=field(), adj_psi_pos_post=field(), adj_psi_neg_post=field(),
        decay=field(0.5, 1.0), curl=field(0.2, 0.8), eps=field(1.0, 2.0),
        psi_pos=field(), psi_neg=field(),
        b_pos=vec(shape[P], 0.3, 0.9), c_pos=vec(shape[P], -0.5, 0.5),
        inv_kappa_pos=vec(shape[P], 0.5, 1.0),
        b_neg=vec(shape[N], 0.3, 0.9), c_neg=vec(shape[N], -0.5, 0.5),
        inv_kappa_neg=vec(shape[N], 0.5, 1.0),
        h_pos_mid=rng.uniform(-1, 1, size=partner_shape(shape, P)).astype(F32),
        h_neg_mid=rng.uniform(-1, 1, size=partner_shape(shape, N)).astype(F32),
        inv_pos=vec(shape[P], 0.5, 2.0), inv_neg=vec(shape[N], 0.5, 2.0),
        half=field(0.0, 0.5), e_prev=field(), chi2=field(-0.3, 0.3), chi3=field(0.0, 0.5),
        fsq=field(0.0, 1.0), tpa=field(0.0, 0.5), sigma_static=field(0.0, 0.5),
        external_decay=field(0.8, 1.0), dt=0.5, eps0=0.75,
    )
    return c


def classes(axis, shape, codes):
    """(zeroed, held) node masks; the first code pair belongs to the lower derivative axis."""
    P, N = pos_axis(axis), neg_axis(axis)
    first, second = min(P, N), max(P, N)
    zeroed = np.zeros(shape, bool)
    held = np.zeros(shape, bool)
    for ax, (low, high) in ((first, codes[:2]), (second, codes[2:])):
        w = index_along(shape, ax)
        n = shape[ax]
        rule = np.where(w == 0, face_codes.rule(low), face_codes.rule(high))
        face = (w == 0) | (w == n - 1)
        zeroed |= face & (rule == "zeroed")
        held |= face & (rule == "held")
    return zeroed, held & ~zeroed


def differences(h, ax, n):
    """(H[m] - H[m-1]) at nodes 1 .. n-2 along ax (node-shaped, zero on the faces)."""
    hm = np.moveaxis(h, ax, -1)
    out = np.zeros(hm.shape[:-1] + (n,), F32)
    if n >= 3:
        out[..., 1:n - 1] = hm[..., 1:n - 1] - hm[..., 0:n - 2]
    return np.moveaxis(out, -1, ax)


def face_mask(shape, ax):
    w = index_along(shape, ax)
    return (w == 0) | (w == shape[ax] - 1)


# --------------------------------------------------------------------------------------
# NumPy reference of the reverse step (single precision, fused where the kernel fuses)
# --------------------------------------------------------------------------------------

def policy_values(family, c, a_post, curl_cpml):
    """coef, adj_prev and the gradient outputs (dict) of one policy at every node."""
    if family == "linear":
        coef = c["curl"]
        adj_curl = a_post * c["curl"]
        return coef, a_post * c["decay"], {"grad_eps": (curl_cpml * (-adj_curl)) / c["eps"]}
    if family == "conductive":
        h = c["half"]
        h1, h2 = h + F32(1), h + h
        dt = F32(c["dt"])
        a = (c["curl"] * h2) / (dt * h1)
        b = c["curl"] / (c["eps"] * h1)
        g = a_post * ((c["e_prev"] * a) - (curl_cpml * b))
        return c["curl"], a_post * c["decay"], {"grad_eps": g}
    dt, eps0 = F32(c["dt"]), F32(c["eps0"])
    floor = eps0 * F32(1e-12)
    if family == "kerr":
        eps_eff = fma32(c["fsq"], eps0 * c["chi3"], c["eps"])
        floored = eps_eff < floor
        lim = np.where(floored, floor, eps_eff)
        coef = c["decay"] * (dt / lim)
        ge = np.where(floored, F32(0), (a_post * curl_cpml) * ((-coef) / eps_eff)).astype(F32)
        return coef, a_post * c["decay"], {
            "grad_eps": ge, "grad_chi3": c["fsq"] * (eps0 * ge), "g_fsq": c["chi3"] * (eps0 * ge)}
    ext, e = c["external_decay"], c["e_prev"]
    eps_eff = fma32(eps0, fma32(e, c["chi2"], c["fsq"] * c["chi3"]), c["eps"])
    floored = eps_eff < floor
    lim = np.where(floored, floor, eps_eff).astype(F32)
    sigma = fma32(c["fsq"], c["tpa"], c["sigma_static"])
    negative = sigma < 0
    loss = dt * np.where(negative, F32(0), sigma * F32(0.5)).astype(F32)
    den = lim + loss
    decay_total = (ext * (lim - loss)) / den
    coef = (ext * dt) / den
    A = a_post * e
    B = a_post * curl_cpml
    r = F32(1) / (den * den)
    ge = np.where(floored, F32(0), A * (((ext + ext) * loss) * r) - B * ((ext * dt) * r))
    ge = ge.astype(F32)
    gs = np.where(negative, F32(0),
                  ((lim * (ext * dt)) * r) * (-A) - B * ((dt * ((ext * F32(0.5)) * dt)) * r))
    gs = gs.astype(F32)
    q = eps0 * ge
    grads = {"grad_eps": ge, "grad_chi2": e * q, "grad_chi3": c["fsq"] * q,
             "grad_tpa": c["fsq"] * gs, "g_fsq": fma32(q, c["chi3"], gs * c["tpa"])}
    return coef, fma32(a_post, decay_total, q * c["chi2"]), grads


def reference_reverse(family, axis, c, codes):
    shape = c["adj_post"].shape
    P, N = pos_axis(axis), neg_axis(axis)
    zeroed, held = classes(axis, shape, codes)
    computed = ~(zeroed | held)
    pf, nf = face_mask(shape, P), face_mask(shape, N)
    bp, cp, kp = (line(c[k], P) for k in ("b_pos", "c_pos", "inv_kappa_pos"))
    bn, cn, kn = (line(c[k], N) for k in ("b_neg", "c_neg", "inv_kappa_neg"))
    d_pos = np.where(pf, F32(0), differences(c["h_pos_mid"], P, shape[P]) * line(c["inv_pos"], P))
    d_neg = np.where(nf, F32(0), differences(c["h_neg_mid"], N, shape[N]) * line(c["inv_neg"], N))
    psi_pos_new = fma32(d_pos, cp, bp * c["psi_pos"])
    psi_neg_new = fma32(d_neg, cn, bn * c["psi_neg"])
    curl_cpml = fma32(d_pos, kp, psi_pos_new) - fma32(d_neg, kn, psi_neg_new)
    a_post = c["adj_post"]
    coef, adj_prev, grads = policy_values(family, c, a_post, curl_cpml)
    adj_curl = a_post * coef
    apn = c["adj_psi_pos_post"] + adj_curl
    ann = c["adj_psi_neg_post"] - adj_curl
    out = {
        "adj_prev": np.where(computed, adj_prev, np.where(zeroed, F32(0), a_post)),
        "adj_psi_pos_prev": np.where(computed, bp * apn, c["adj_psi_pos_post"]),
        "adj_psi_neg_prev": np.where(computed, bn * ann, c["adj_psi_neg_post"]),
        "adj_d_pos": np.where(computed & ~pf, fma32(kp, adj_curl, cp * apn), F32(0)),
        "adj_d_neg": np.where(computed & ~nf, cn * ann - kn * adj_curl, F32(0)),
    }
    for name, g in grads.items():
        out[name] = np.where(computed, g, F32(0))
    return out


# --------------------------------------------------------------------------------------
# Calling the operators
# --------------------------------------------------------------------------------------

GRADS = {
    "linear": ["grad_eps"],
    "conductive": ["grad_eps"],
    "kerr": ["grad_eps", "grad_chi3", "g_fsq"],
    "nonlinear": ["grad_eps", "grad_chi2", "grad_chi3", "grad_tpa", "g_fsq"],
}
POLICY_INPUTS = {
    "linear": ["decay", "curl", "eps"],
    "conductive": ["decay", "curl", "half", "e_prev", "eps", "dt"],
    "kerr": ["decay", "eps", "chi3", "fsq", "dt", "eps0"],
    "nonlinear": ["e_prev", "external_decay", "eps", "chi2", "chi3", "tpa", "sigma_static",
                  "fsq", "dt", "eps0"],
}
PREFIX = ["adj_prev"]
STATE_OUT = ["adj_psi_pos_prev", "adj_psi_neg_prev", "adj_d_pos", "adj_d_neg"]
POST = ["adj_post", "adj_psi_pos_post", "adj_psi_neg_post"]
VECTORS = ["psi_pos", "psi_neg", "b_pos", "c_pos", "inv_kappa_pos", "b_neg", "c_neg",
           "inv_kappa_neg"]


def h_schema_order(axis, pos_item, neg_item):
    """The two H tensors in component order: the pos partner is H component neg_axis."""
    return (pos_item, neg_item) if neg_axis(axis) < pos_axis(axis) else (neg_item, pos_item)


def axis_schema_order(axis, pos_item, neg_item):
    return (pos_item, neg_item) if pos_axis(axis) < neg_axis(axis) else (neg_item, pos_item)


def tensor(x):
    return torch.from_numpy(np.ascontiguousarray(x))


def call_reverse(ops, family, axis, c, codes, outputs=None, overrides=None, component=None,
                 direct=False):
    """Runs one reverse step; returns the outputs as NumPy arrays. `overrides` replaces
    named arguments (tensors or scalars) before the call; `direct` calls the CPU kernel
    itself, so tensors of other devices reach the launcher."""
    def invoke(op, *a):
        if direct:
            return cpu_kernel(op, *a)
        return op(*a)

    shape = c["adj_post"].shape
    names = PREFIX + GRADS[family] + STATE_OUT
    out = outputs or {n: torch.full(shape, 7.0) for n in names}
    args = {n: tensor(v) if isinstance(v, np.ndarray) else v for n, v in c.items()}
    args.update(out)
    if overrides:
        args.update(overrides)
    tail = [args[n] for n in VECTORS]
    if family == "nonlinear":
        call = [component if component is not None else axis] + [args[n] for n in names] \
            + [args[n] for n in POST] + [args[n] for n in POLICY_INPUTS[family]] + tail \
            + [args["h_pos_mid"], args["h_neg_mid"], args["inv_pos"], args["inv_neg"]] \
            + list(codes)
        invoke(ops.reverse_electric_component_cpml_nonlinear, *call)
    else:
        suffix = "" if family == "linear" else "_" + family
        op = getattr(ops, f"reverse_electric_component_{COMPS[axis]}_cpml{suffix}")
        call = [args[n] for n in names] + [args[n] for n in POST] \
            + [args[n] for n in POLICY_INPUTS[family]] + tail \
            + list(h_schema_order(axis, args["h_pos_mid"], args["h_neg_mid"])) \
            + list(axis_schema_order(axis, args["inv_pos"], args["inv_neg"])) + list(codes)
        invoke(op, *call)
    return {n: t.numpy() for n, t in out.items()}


def assert_outputs(got, want):
    for name, w in want.items():
        scale = max(1.0, float(np.max(np.abs(w)))) if w.size else 1.0
        np.testing.assert_allclose(got[name], w, rtol=2e-6, atol=2e-6 * scale, err_msg=name)


# (2, 3, 520): z lines of two 256-node host rows and a short third, which holds the z line's
# end nodes.
SHAPES = [(4, 5, 6), (6, 4, 5), (2, 3, 520)]


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("codes", [(0, 1, 0, 1), (4, 0, 1, 4), (1, 4, 4, 1)])
def test_reverse_step_matches_reference(ops, family, axis, codes):
    rng = np.random.default_rng(10 * axis + FAMILIES.index(family))
    for shape in SHAPES:
        c = make_case(axis, shape, rng, family)
        got = call_reverse(ops, family, axis, c, codes)
        assert_outputs(got, reference_reverse(family, axis, c, codes))


# --------------------------------------------------------------------------------------
# Transpose identity against the forward CPML E update
# --------------------------------------------------------------------------------------

def forward_coefficients(family, c):
    """(decay, curl) tensors of the forward E update that each policy transposes."""
    dt, eps0 = F32(c["dt"]), F32(c["eps0"])
    if family in ("linear", "conductive"):
        return c["decay"], c["curl"]
    if family == "kerr":
        eps_eff = fma32(c["fsq"], eps0 * c["chi3"], c["eps"])
        return c["decay"], c["decay"] * (dt / eps_eff)
    eps_eff = fma32(eps0, c["fsq"] * c["chi3"], c["eps"])  # chi2 = 0 in the linear test
    sigma = fma32(c["fsq"], c["tpa"], c["sigma_static"])
    loss = dt * (sigma * F32(0.5))
    den = eps_eff + loss
    ext = c["external_decay"]
    return (ext * (eps_eff - loss)) / den, (ext * dt) / den


def run_forward(ops, axis, c, state, decay, curl, codes):
    """One forward CPML E step on copies of `state` (E, psi_pos, psi_neg, h_pos, h_neg)."""
    P, N = pos_axis(axis), neg_axis(axis)
    e, psi_pos, psi_neg = (tensor(state[k].copy()) for k in ("e", "psi_pos", "psi_neg"))
    first, second = (("pos", "neg") if P < N else ("neg", "pos"))
    coeffs = {}
    for side in (first, second):
        coeffs[side] = [tensor(c["inv_kappa_" + side]), tensor(c["b_" + side]),
                        tensor(c["c_" + side])]
    op = getattr(ops, f"update_electric_{COMPS[axis]}_cpml")
    op(e, *h_schema_order(axis, tensor(state["h_pos"]), tensor(state["h_neg"])),
       tensor(decay), tensor(curl), *axis_schema_order(axis, psi_pos, psi_neg),
       *coeffs[first], *coeffs[second],
       *axis_schema_order(axis, tensor(c["inv_pos"]), tensor(c["inv_neg"])), *codes, None, None)
    return e.numpy(), psi_pos.numpy(), psi_neg.numpy()


def difference_transpose(adj_d, inv, ax, n_partner):
    """Adjoint of H from the adjoint of (H[m] - H[m-1])*inv[m] at every node m."""
    g = np.moveaxis(adj_d.astype(np.float64) * line(inv, ax), ax, -1)
    out = np.zeros(g.shape[:-1] + (n_partner,))
    out += g[..., :n_partner]          # H[m] is the upper sample of node m
    out -= g[..., 1:n_partner + 1]     # and the lower sample of node m + 1
    return np.moveaxis(out, -1, ax)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("codes", [(0, 0, 0, 0), (4, 1, 0, 4), (1, 4, 4, 0), (3, 3, 0, 3)])
def test_transpose_identity_with_forward_update(ops, family, axis, codes):
    """<F x, y> = <x, F^T y> for the forward CPML E update with the policy's coefficients;
    code 3 (dropped difference) is transposed by the reverse step's face rule."""
    rng = np.random.default_rng(100 + axis)
    shape = (5, 6, 7)
    P, N = pos_axis(axis), neg_axis(axis)
    c = make_case(axis, shape, rng, family)
    c["chi2"] = np.zeros(shape, F32)  # the chi2 path of adj_prev is not part of the linear map
    decay, curl = forward_coefficients(family, c)
    x = dict(e=c["e_prev"], psi_pos=c["psi_pos"], psi_neg=c["psi_neg"],
             h_pos=c["h_pos_mid"], h_neg=c["h_neg_mid"])
    fe, fpp, fpn = run_forward(ops, axis, c, x, decay, curl, codes)
    got = call_reverse(ops, family, axis, c, codes)
    lhs, s1 = dot_and_scale((fe, c["adj_post"]), (fpp, c["adj_psi_pos_post"]), (fpn,
                                                                                c["adj_psi_neg_post"]))
    adj_h_pos = difference_transpose(got["adj_d_pos"], c["inv_pos"], P, shape[P] - 1)
    adj_h_neg = difference_transpose(got["adj_d_neg"], c["inv_neg"], N, shape[N] - 1)
    rhs, s2 = dot_and_scale((x["e"], got["adj_prev"]), (x["psi_pos"], got["adj_psi_pos_prev"]),
                  (x["psi_neg"], got["adj_psi_neg_prev"]), (x["h_pos"], adj_h_pos),
                  (x["h_neg"], adj_h_neg))
    assert abs(lhs - rhs) <= 1e-5 * max(s1, s2)


# --------------------------------------------------------------------------------------
# Parameter gradients against finite differences of a float64 forward model
# --------------------------------------------------------------------------------------

def forward64(axis, c, codes, decay, curl):
    """<adj_post, E'> of one forward CPML E step in double precision (held/zeroed codes)."""
    shape = c["e_prev"].shape
    P, N = pos_axis(axis), neg_axis(axis)
    zeroed, held = classes(axis, shape, codes)
    def d(h, ax, inv):
        return differences(h.astype(np.float64), ax, shape[ax]) * line(inv, ax)
    dp, dn = d(c["h_pos_mid"], P, c["inv_pos"]), d(c["h_neg_mid"], N, c["inv_neg"])
    pp = line(c["b_pos"], P) * c["psi_pos"] + line(c["c_pos"], P) * dp
    pn = line(c["b_neg"], N) * c["psi_neg"] + line(c["c_neg"], N) * dn
    term = (line(c["inv_kappa_pos"], P) * dp + pp) - (line(c["inv_kappa_neg"], N) * dn + pn)
    e = c["e_prev"].astype(np.float64)
    new = np.where(zeroed, 0.0, np.where(held, e, decay * e + curl * term))
    return float((new * c["adj_post"]).sum())


def coefficients64(family, c, base):
    """Forward coefficients in double precision at the (moved) parameters `c`; `base` holds
    the parameters at which the given decay, curl and half were formed."""
    g = {k: (v.astype(np.float64) if isinstance(v, np.ndarray) else v) for k, v in c.items()}
    if family == "linear":
        # curl varies as 1/eps around the given value
        return g["decay"], g["curl"] * (base["eps"].astype(np.float64) / g["eps"])
    if family == "conductive":
        # half proportional to 1/eps, decay and curl of a conductive medium
        half = g["half"] * (base["eps"].astype(np.float64) / g["eps"])
        return (1 - half) / (1 + half), g["dt"] / (g["eps"] * (1 + half))
    if family == "kerr":
        eps_eff = g["eps"] + g["eps0"] * g["chi3"] * g["fsq"]
        return g["decay"], g["decay"] * g["dt"] / eps_eff
    eps_eff = g["eps"] + g["eps0"] * (g["chi2"] * g["e_prev"] + g["chi3"] * g["fsq"])
    a = g["dt"] * (g["sigma_static"] + g["tpa"] * g["fsq"]) * 0.5 / eps_eff
    ext = g["external_decay"]
    return ext * (1 - a) / (1 + a), ext * (g["dt"] / eps_eff) / (1 + a)


FD_PARAMS = {
    "linear": [("eps", "grad_eps")],
    "conductive": [("eps", "grad_eps")],
    "kerr": [("eps", "grad_eps"), ("chi3", "grad_chi3"), ("fsq", "g_fsq")],
    "nonlinear": [("eps", "grad_eps"), ("chi2", "grad_chi2"), ("chi3", "grad_chi3"),
                  ("tpa", "grad_tpa"), ("fsq", "g_fsq"), ("e_prev", "adj_prev")],
}


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("axis", [0, 2])
def test_parameter_gradients_match_finite_differences(ops, family, axis):
    rng = np.random.default_rng(7 + axis)
    shape = (4, 5, 6)
    codes = (0, 1, 4, 0)
    c = make_case(axis, shape, rng, family)
    if family == "conductive":
        # decay and curl of the conductive medium at the given eps, as the forward formed them
        h = c["half"].astype(np.float64)
        c["decay"] = ((1 - h) / (1 + h)).astype(F32)
        c["curl"] = (c["dt"] / (c["eps"].astype(np.float64) * (1 + h))).astype(F32)
    got = call_reverse(ops, family, axis, c, codes)
    direction = rng.uniform(-1, 1, size=shape)
    for param, grad in FD_PARAMS[family]:
        def loss(step, param=param):
            moved = dict(c)
            moved[param] = c[param].astype(np.float64) + step * direction
            decay, curl = coefficients64(family, moved, c)
            return forward64(axis, moved, codes, decay, curl)
        h = 1e-5
        fd = (loss(h) - loss(-h)) / (2 * h)
        want = float((got[grad].astype(np.float64) * direction).sum())
        assert fd == pytest.approx(want, rel=1e-3, abs=1e-4), (param, grad)


# --------------------------------------------------------------------------------------
# Node classes and policy edge cases
# --------------------------------------------------------------------------------------

@pytest.mark.parametrize("family", FAMILIES)
def test_edge_node_zeroed_over_held(ops, family):
    """A node on a zeroed face of one axis and a held face of the other is zeroed: adj_prev 0,
    psi adjoints pass through, difference adjoints and every gradient 0."""
    axis = 0
    shape = (3, 4, 5)
    c = make_case(axis, shape, np.random.default_rng(3), family)
    got = call_reverse(ops, family, axis, c, (4, 4, 1, 1))
    assert np.all(got["adj_prev"][:, 0, 0] == 0)
    np.testing.assert_array_equal(got["adj_psi_pos_prev"][:, 0, 0], c["adj_psi_pos_post"][:, 0, 0])
    for name in ["adj_d_pos", "adj_d_neg"] + GRADS[family]:
        assert np.all(got[name][:, 0, :] == 0) and np.all(got[name][:, :, 0] == 0), name
    # held z faces away from the zeroed y faces pass adj_post through
    np.testing.assert_array_equal(got["adj_prev"][:, 1:-1, 0], c["adj_post"][:, 1:-1, 0])


def test_extent_one_axis_reads_only_the_low_code(ops):
    """ez on a grid one node wide along y: the low code of y decides, the high code is unused."""
    axis, shape = 2, (4, 1, 5)
    c = make_case(axis, shape, np.random.default_rng(4))
    held = call_reverse(ops, "linear", axis, c, (0, 0, 1, 4))
    np.testing.assert_array_equal(held["adj_prev"], c["adj_post"])
    zeroed = call_reverse(ops, "linear", axis, c, (0, 0, 4, 1))
    assert np.all(zeroed["adj_prev"] == 0)


def test_own_axis_faces_are_computed(ops):
    axis, shape = 1, (4, 3, 5)
    c = make_case(axis, shape, np.random.default_rng(5))
    got = call_reverse(ops, "linear", axis, c, (0, 0, 0, 0))
    want = reference_reverse("linear", axis, c, (0, 0, 0, 0))
    assert np.all(want["adj_d_pos"][1:-1, 0, 1:-1] != 0)  # the y faces of ey are computed
    assert_outputs(got, want)


def test_zero_psi_coefficients_give_a_plain_curl_transpose(ops):
    axis, shape = 0, (3, 5, 5)
    c = make_case(axis, shape, np.random.default_rng(6))
    for k in ("adj_psi_pos_post", "adj_psi_neg_post"):
        c[k] = np.zeros(shape, F32)
    for k in ("b_pos", "c_pos", "b_neg", "c_neg"):
        c[k] = np.zeros_like(c[k])
    got = call_reverse(ops, "linear", axis, c, (0, 0, 0, 0))
    adj_curl = c["adj_post"] * c["curl"]
    inner = (slice(None), slice(1, -1), slice(1, -1))
    np.testing.assert_array_equal(got["adj_d_pos"][inner],
                                  (line(c["inv_kappa_pos"], 1) * adj_curl)[inner])
    np.testing.assert_array_equal(got["adj_d_neg"][inner],
                                  (-(line(c["inv_kappa_neg"], 2) * adj_curl))[inner])


def test_conductive_with_zero_half_matches_linear_gradient(ops):
    axis, shape = 1, (5, 4, 5)
    c = make_case(axis, shape, np.random.default_rng(8))
    c["half"] = np.zeros(shape, F32)
    cond = call_reverse(ops, "conductive", axis, c, (0, 0, 0, 0))
    lin = call_reverse(ops, "linear", axis, c, (0, 0, 0, 0))
    np.testing.assert_allclose(cond["grad_eps"], lin["grad_eps"], rtol=1e-6, atol=1e-7)
    c["e_prev"] = np.zeros(shape, F32)
    c["half"] = np.full(shape, 0.3, F32)
    no_e = call_reverse(ops, "conductive", axis, c, (0, 0, 0, 0))
    assert_outputs(no_e, reference_reverse("conductive", axis, c, (0, 0, 0, 0)))


def test_kerr_floored_node_contributes_no_gradient(ops):
    axis, shape = 2, (4, 4, 4)
    c = make_case(axis, shape, np.random.default_rng(9), "kerr")
    c["eps"][1, 1, 1] = -5.0  # eps_eff far below eps0*1e-12
    got = call_reverse(ops, "kerr", axis, c, (0, 0, 0, 0))
    want = reference_reverse("kerr", axis, c, (0, 0, 0, 0))
    assert got["grad_eps"][1, 1, 1] == 0 and got["grad_chi3"][1, 1, 1] == 0
    assert got["g_fsq"][1, 1, 1] == 0
    assert got["adj_d_pos"][1, 1, 1] != 0  # the floor still carries the curl adjoint
    assert_outputs(got, want)
    c["chi3"] = np.zeros(shape, F32)
    no_chi3 = call_reverse(ops, "kerr", axis, c, (0, 0, 0, 0))
    assert np.all(no_chi3["g_fsq"] == 0)


def test_nonlinear_negative_loss_and_floor(ops):
    axis, shape = 0, (3, 4, 4)
    c = make_case(axis, shape, np.random.default_rng(11), "nonlinear")
    c["sigma_static"][1, 1, 1] = -2.0
    c["fsq"][1, 1, 1] = 0.0
    c["eps"][1, 2, 2] = -5.0
    got = call_reverse(ops, "nonlinear", axis, c, (0, 0, 0, 0))
    assert got["grad_tpa"][1, 1, 1] == 0
    assert got["grad_eps"][1, 2, 2] == 0 and got["grad_chi2"][1, 2, 2] == 0
    assert got["grad_tpa"][1, 2, 2] != 0
    assert_outputs(got, reference_reverse("nonlinear", axis, c, (0, 0, 0, 0)))


def test_nonlinear_linear_limit(ops):
    """chi2 = chi3 = tpa = sigma = 0, ext = 1: adj_prev = adj_post and
    grad_eps = -adj_post*curl_cpml*dt/eps^2."""
    axis, shape = 1, (4, 4, 4)
    c = make_case(axis, shape, np.random.default_rng(12), "nonlinear")
    for k in ("chi2", "chi3", "tpa", "sigma_static"):
        c[k] = np.zeros(shape, F32)
    c["external_decay"] = np.ones(shape, F32)
    got = call_reverse(ops, "nonlinear", axis, c, (0, 0, 0, 0))
    inner = (slice(1, -1), slice(None), slice(1, -1))
    np.testing.assert_array_equal(got["adj_prev"], c["adj_post"])
    lin = dict(c, curl=(F32(c["dt"]) / c["eps"]).astype(F32))
    want = reference_reverse("linear", axis, lin, (0, 0, 0, 0))["grad_eps"]
    np.testing.assert_allclose(got["grad_eps"][inner], want[inner], rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("component,axis", [(0, 0), (1, 1), (2, 2), (5, 2), (-1, 2),
                                            (2**32 + 2, 2), (2**32, 0)])
def test_nonlinear_component_catch_all(ops, component, axis):
    shape = (4, 5, 6)
    c = make_case(axis, shape, np.random.default_rng(13), "nonlinear")
    got = call_reverse(ops, "nonlinear", axis, c, (0, 1, 4, 0), component=component)
    assert_outputs(got, reference_reverse("nonlinear", axis, c, (0, 1, 4, 0)))


@pytest.mark.parametrize("codes", [(3, 6, 0, 0), (0, 0, -2, 3), (3, 7, -1, 2**32 + 3)])
def test_other_face_codes_drop_the_face_difference(ops, codes):
    """The dropped code 3 and the unlisted codes (other than the rejected 2 and 5) neither hold
    nor zero a face: the face node is computed with the difference across that face taken as
    zero, and no H outside the partner is read (the partners here are exactly their Yee
    shapes)."""
    axis, shape = 0, (3, 5, 6)
    c = make_case(axis, shape, np.random.default_rng(14))
    got = call_reverse(ops, "linear", axis, c, codes)
    want = reference_reverse("linear", axis, c, codes)
    assert_outputs(got, want)
    P = pos_axis(axis)
    first_faces = np.moveaxis(got["adj_d_pos"], P, 0)[[0, -1]]
    assert np.all(first_faces == 0)


# The codes the reverse steps cannot transpose, from the one list: 2 and 5 and their wide forms.
PERIODIC_OR_MIRRORED = face_codes.codes_with_rule("periodic", "mirrored")
OPERATORS = [(family, axis) for family in FAMILIES for axis in (0, 1, 2)]


def face_code_names(family, axis):
    if family == "nonlinear":
        return ["low_mode_a", "high_mode_a", "low_mode_b", "high_mode_b"]
    first, second = sorted((pos_axis(axis), neg_axis(axis)))
    return ["%s_%s_mode" % ("xyz"[a], side) for a in (first, second) for side in ("low", "high")]


@pytest.mark.parametrize("family,axis", OPERATORS)
@pytest.mark.parametrize("position", [0, 1, 2, 3])
@pytest.mark.parametrize("code", PERIODIC_OR_MIRRORED)
def test_periodic_and_mirrored_faces_are_rejected(ops, family, axis, position, code):
    """Codes 2 and 5 (as the kernel would read them) have no transpose here: the call fails
    after the tensor and coverage checks, naming the face, and writes no output."""
    shape = (3, 4, 5)
    c = make_case(axis, shape, np.random.default_rng(30 + axis), family)
    codes = [0, 3, 4, 1]
    codes[position] = code
    names = PREFIX + GRADS[family] + STATE_OUT
    outputs = {n: torch.full(shape, 7.0) for n in names}
    sentence = face_code_names(family, axis)[position] + (
        " must not be 2 (periodic) or 5 (mirrored): the reverse step has no transpose of"
        " those faces")
    with pytest.raises(RuntimeError,
                       match=message_pattern("check_transposed_face_code", UNIT, sentence)):
        call_reverse(ops, family, axis, c, codes, outputs=outputs)
    for n, t in outputs.items():
        assert torch.all(t == 7.0), n
    # a coverage fault, the last of the existing checks, is still reported first
    N = neg_axis(axis)
    short = list(partner_shape(shape, N))
    short[N] -= 1
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_partner_coverage", UNIT,
            "h_neg_mid does not cover the H partner samples of the component")):
        call_reverse(ops, family, axis, dict(c, h_neg_mid=np.zeros(short, F32)), codes)


def test_zeroed_code_truncated_to_32_bits(ops):
    axis, shape = 0, (3, 4, 4)
    c = make_case(axis, shape, np.random.default_rng(15))
    got = call_reverse(ops, "linear", axis, c, (2**32 + 4, 0, 0, 0))
    assert np.all(got["adj_prev"][:, 0, :] == 0)


def test_outputs_fully_overwritten(ops):
    axis, shape = 1, (4, 4, 4)
    c = make_case(axis, shape, np.random.default_rng(16), "kerr")
    a = call_reverse(ops, "kerr", axis, c, (1, 4, 0, 1))
    names = PREFIX + GRADS["kerr"] + STATE_OUT
    b = call_reverse(ops, "kerr", axis, c, (1, 4, 0, 1),
                     outputs={n: torch.full(shape, -3.0) for n in names})
    for n in names:
        np.testing.assert_array_equal(a[n], b[n])


@pytest.mark.parametrize("family", FAMILIES)
def test_empty_component_fails_in_the_launch_check(ops, family):
    c = make_case(0, (3, 4, 4), np.random.default_rng(17), family)
    empty = {k: (v[:0] if isinstance(v, np.ndarray) and v.ndim == 3 else v) for k, v in c.items()}
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        call_reverse(ops, family, 0, empty, (0, 0, 0, 0))


# --------------------------------------------------------------------------------------
# Argument checks
# --------------------------------------------------------------------------------------

def bad_cases(family):
    shape = (3, 4, 5)
    other = torch.zeros(4, 3, 5)
    first_member = GRADS[family][0]
    cases = [
        ("adj_prev", torch.zeros(3, 4, 5, dtype=torch.float64), "check_float32_tensor", SHARED,
         "adj_prev must be float32"),
        ("adj_prev", torch.zeros(3, 4, 10)[:, :, ::2], "check_contiguous_tensor", SHARED,
         "adj_prev must be contiguous"),
        ("adj_prev", torch.zeros(12, 5), "check_field", UNIT,
         "adj_prev must be a contiguous 3D float32 CUDA tensor"),
        ("adj_prev", torch.zeros(3, 4, 5, device="meta"), "check_cuda_tensor", SHARED,
         "adj_prev must be a CUDA tensor"),
        (first_member, other, "check_matching_field", UNIT, " must match reference shape"),
        ("psi_neg", other, "check_matching_field", UNIT, " must match reference shape"),
        ("b_pos", torch.zeros(4, 1), "check_vector", UNIT,
         "b_pos must be a contiguous 1D float32 CUDA tensor"),
        ("inv_kappa_neg", torch.zeros(9), "check_matching_vector", UNIT,
         "inv_kappa_neg must match reference shape"),
        ("inv_pos", torch.zeros(7), "check_matching_vector", UNIT,
         "inv_pos must match reference shape"),
        ("h_neg_mid", torch.zeros(3, 4), "check_field", UNIT,
         "h_neg_mid must be a contiguous 3D float32 CUDA tensor"),
    ]
    prefix = "nonlinear tensor" if family == "nonlinear" else None
    out = []
    for name, value, func, path, sentence in cases:
        if sentence.startswith(" "):
            sentence = (prefix or name) + sentence
        out.append((name, value, func, path, sentence))
    return shape, out


@pytest.mark.parametrize("family", FAMILIES)
def test_argument_checks(ops, family):
    shape, cases = bad_cases(family)
    c = make_case(1, shape, np.random.default_rng(18), family)
    for name, value, func, path, sentence in cases:
        with pytest.raises(RuntimeError, match=message_pattern(func, path, sentence)):
            call_reverse(ops, family, 1, c, (0, 0, 0, 0), overrides={name: value}, direct=True)


def test_display_names_are_the_generic_ones(ops):
    """A faulty hz_mid of the ex operator is reported as h_pos_mid, inv_dz as inv_neg."""
    c = make_case(0, (3, 4, 5), np.random.default_rng(19))
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_field", UNIT, "h_pos_mid must be a contiguous 3D float32 CUDA tensor")):
        call_reverse(ops, "linear", 0, c, (0, 0, 0, 0), overrides={"h_pos_mid": torch.zeros(3)})
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_matching_vector", UNIT, "inv_neg must match reference shape")):
        call_reverse(ops, "linear", 0, c, (0, 0, 0, 0), overrides={"inv_neg": torch.zeros(9)})


def test_nonlinear_member_failure_names_no_tensor(ops):
    c = make_case(0, (3, 4, 5), np.random.default_rng(20), "nonlinear")
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_float32_tensor", SHARED, "nonlinear tensor must be float32")):
        call_reverse(ops, "nonlinear", 0, c, (0, 0, 0, 0),
                     overrides={"tpa": torch.zeros(3, 4, 5, dtype=torch.float64)})


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("name,value,func,sentence", [
    ("b_pos", 3, "check_cpml_vector_coverage",
     "b_pos must cover the component's extent along its axis"),
    ("b_neg", 4, "check_cpml_vector_coverage",
     "b_neg must cover the component's extent along its axis"),
    ("h_pos_mid", (3, 2, 5), "check_partner_coverage",
     "h_pos_mid does not cover the H partner samples of the component"),
    ("h_neg_mid", (2, 4, 4), "check_partner_coverage",
     "h_neg_mid does not cover the H partner samples of the component"),
])
def test_short_vectors_and_partners_are_rejected(ops, family, name, value, func, sentence):
    """ex of shape (3, 4, 5): pos axis y (vectors of 4, hz of (3, 3, 5)), neg axis z (vectors
    of 5, hy of (3, 4, 4)). Shorter ones would make the kernel read past them."""
    c = make_case(0, (3, 4, 5), np.random.default_rng(21), family)
    if name.startswith("b_"):
        side = name[2:]
        for k in ("b_", "c_", "inv_kappa_", "inv_"):
            c[k + side] = c[k + side][:value]
    else:
        c[name] = np.zeros(value, F32)
    with pytest.raises(RuntimeError, match=message_pattern(func, UNIT, sentence)):
        call_reverse(ops, family, 0, c, (0, 0, 0, 0))


def test_larger_partners_and_vectors_are_accepted(ops):
    """Coverage only: longer vectors and larger H partners are read at the node's indices."""
    axis, shape = 0, (3, 4, 5)
    c = make_case(axis, shape, np.random.default_rng(22))
    want = reference_reverse("linear", axis, c, (0, 0, 0, 0))
    big = dict(c)
    for side in ("pos", "neg"):
        for k in ("b_", "c_", "inv_kappa_", "inv_"):
            big[k + side] = np.concatenate([c[k + side], np.full(2, 9.0, F32)])
    got = call_reverse(ops, "linear", axis, big, (0, 0, 0, 0))
    assert_outputs(got, want)


# --------------------------------------------------------------------------------------
# The recomputed coefficients against the forward coefficient operators
# --------------------------------------------------------------------------------------

def grid_components(axis, nodes, rng):
    """Yee components of a grid with only component `axis` nonzero (dyadic values), so the
    collocated field square is that component squared, exactly, in any summation order."""
    comps = []
    for a in range(3):
        s = list(nodes)
        s[a] -= 1
        v = (rng.integers(-8, 9, size=s) * 0.25).astype(F32) if a == axis else np.zeros(s, F32)
        comps.append(v)
    return comps


def extracted_coefficients(ops, family, axis, c):
    """(prior-value factor, curl coefficient) of the reverse step at every computed node: with
    adj_post = 1, kappa 1, zero psi coefficients and chi2 = 0, adj_prev is the prior-value
    factor and adj_d_pos the curl coefficient."""
    shape = c["adj_post"].shape
    c = dict(c, adj_post=np.ones(shape, F32), adj_psi_pos_post=np.zeros(shape, F32),
             adj_psi_neg_post=np.zeros(shape, F32), chi2=np.zeros(shape, F32))
    for side in ("pos", "neg"):
        n = c["b_" + side].shape[0]
        c["b_" + side], c["c_" + side] = np.zeros(n, F32), np.zeros(n, F32)
        c["inv_kappa_" + side] = np.ones(n, F32)
    got = call_reverse(ops, family, axis, c, (0, 0, 0, 0))
    return got["adj_prev"], got["adj_d_pos"]


@pytest.mark.parametrize("family", ["kerr", "nonlinear"])
@pytest.mark.parametrize("axis", [0, 1, 2])
def test_coefficients_match_the_forward_coefficient_operators(ops, family, axis):
    rng = np.random.default_rng(30 + axis)
    nodes = (5, 6, 7)
    comps = grid_components(axis, nodes, rng)
    shape = comps[axis].shape
    c = make_case(axis, shape, rng, family)
    c["e_prev"] = comps[axis]
    c["fsq"] = comps[axis] * comps[axis]
    decay_total, coef = extracted_coefficients(ops, family, axis, c)
    dyn_decay, dyn_curl = torch.zeros(shape), torch.zeros(shape)
    ex, ey, ez = (tensor(v) for v in comps)
    if family == "kerr":
        getattr(ops, f"update_kerr_{COMPS[axis]}_curl")(
            dyn_curl, ex, ey, ez, tensor(c["eps"]), tensor(c["decay"]), tensor(c["chi3"]),
            c["dt"], c["eps0"])
    else:
        ops.update_nonlinear_coefficients(
            dyn_decay, dyn_curl, ex, ey, ez, tensor(c["eps"]), tensor(c["external_decay"]),
            tensor(c["sigma_static"]), torch.zeros(shape), tensor(c["chi3"]),
            tensor(c["tpa"]), axis, c["dt"], c["eps0"])
    P, N = pos_axis(axis), neg_axis(axis)
    inner = tuple(slice(1, -1) if d in (P, N) else slice(None) for d in range(3))
    if family == "kerr":
        # the Kerr coefficient is the forward's dynamic curl bit for bit
        np.testing.assert_array_equal(coef[inner], dyn_curl.numpy()[inner])
        np.testing.assert_array_equal(decay_total[inner], c["decay"][inner])
    else:
        np.testing.assert_allclose(coef[inner], dyn_curl.numpy()[inner], rtol=4e-7)
        np.testing.assert_allclose(decay_total[inner], dyn_decay.numpy()[inner], rtol=4e-7,
                                   atol=1e-7)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_difference_adjoints_carry_the_step_into_h(ops, axis):
    """The caller's chain: adj_d_pos and adj_d_neg through the backward-difference adjoint
    give the H adjoints of the transpose identity."""
    rng = np.random.default_rng(60 + axis)
    shape = (4, 5, 6)
    P, N = pos_axis(axis), neg_axis(axis)
    c = make_case(axis, shape, rng)
    got = call_reverse(ops, "linear", axis, c, (0, 1, 4, 0))
    for side, ax in (("pos", P), ("neg", N)):
        field_grad = torch.zeros(partner_shape(shape, ax))
        ops.accumulate_backward_diff_adjoint(field_grad, tensor(got["adj_d_" + side]), ax,
                                             tensor(c["inv_" + side]))
        want = difference_transpose(got["adj_d_" + side], c["inv_" + side], ax, shape[ax] - 1)
        np.testing.assert_allclose(field_grad.numpy(), want, rtol=1e-6, atol=1e-6)


# --------------------------------------------------------------------------------------
# Host rows on one host thread and on the pool
# --------------------------------------------------------------------------------------

def row_run_outputs(ops):
    """Every family and component on z lines of two 256-node host rows and a short third,
    with held and zeroed faces."""
    out = {}
    for family in FAMILIES:
        for axis in range(3):
            c = make_case(axis, (3, 4, 520), np.random.default_rng(90 + axis), family)
            got = call_reverse(ops, family, axis, c, (4, 1, 1, 4))
            out.update({f"{family} {axis} {n}": v for n, v in got.items()})
    return out


def test_host_rows_give_the_same_bits_on_one_host_thread_and_on_the_pool(tmp_path):
    """One host thread launches the host rows in blocks of one thread, a pool of four in wider
    blocks whose other threads write nothing; the same thread runs a z line's end nodes."""
    one = outputs_with_host_threads("test_adjoint_cpml_electric", "row_run_outputs", 1, tmp_path)
    pool = outputs_with_host_threads("test_adjoint_cpml_electric", "row_run_outputs", 4, tmp_path)
    assert one.keys() == pool.keys()
    for name in one:
        assert_bits(pool[name], one[name])
