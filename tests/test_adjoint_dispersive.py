"""Reverse dispersive recursions (Debye, Drude, Lorentz currents and the polarization-current
correction): references, accumulation, the transpose identity against the forward steps (a
double-precision model, and the bound forward operators when the registry has them), the
permittivity gradient against finite differences, and the checks."""
import numpy as np
import pytest
import torch

from helpers import LAUNCH_ERROR, cpu_kernel, fma32, message_pattern

UNIT = "fdtd/cuda/kernels/adjoint.cu"
SHARED = "fdtd/cuda/kernels/../tensors.h"
F32 = np.float32
SHAPE = (3, 4, 5)
DECAY, RESTORING, DT = 0.75, 0.3, 0.4


def rand(rng, lo=-1.0, hi=1.0, shape=SHAPE):
    return rng.uniform(lo, hi, size=shape).astype(F32)


def t(x):
    return torch.from_numpy(np.ascontiguousarray(x).copy())


# name -> (written, read, scalars)
OPERATORS = {
    "reverse_debye_current": (["adj_electric_prev", "adj_polarization_prev"],
                              ["adj_polarization_post", "adj_current_post", "drive"],
                              [DECAY, DT]),
    "reverse_drude_current": (["adj_electric_prev", "adj_current_prev"],
                              ["adj_current_post", "drive"], [DECAY]),
    "reverse_lorentz_current": (["adj_electric_prev", "adj_polarization_prev",
                                 "adj_current_prev"],
                                ["adj_polarization_post", "adj_current_post", "drive"],
                                [DECAY, RESTORING, DT]),
    "reverse_dispersive_correction": (["adj_current_corrected", "grad_eps"],
                                      ["adj_current_post", "adj_electric_post", "current",
                                       "eps"], [DT]),
}


def make_inputs(rng, shape=SHAPE):
    return dict(adj_polarization_post=rand(rng, shape=shape),
                adj_current_post=rand(rng, shape=shape),
                adj_electric_post=rand(rng, shape=shape), drive=rand(rng, 0.1, 1.0, shape),
                current=rand(rng, shape=shape), eps=rand(rng, 1.0, 3.0, shape))


def run(ops, name, inputs, outputs, scalars=None, direct=False):
    written, read, default_scalars = OPERATORS[name]
    args = [outputs[n] for n in written] + [inputs[n] if isinstance(inputs[n], torch.Tensor)
                                            else t(inputs[n]) for n in read]
    args += list(default_scalars if scalars is None else scalars)
    op = getattr(ops, name)
    cpu_kernel(op, *args) if direct else op(*args)
    return {n: outputs[n].numpy() for n in written}


def reference(name, c, prev, scalars=None):
    raw = OPERATORS[name][2] if scalars is None else scalars
    s = [F32(v) for v in raw]
    out = {k: v.copy() for k, v in prev.items()}
    if name == "reverse_debye_current":
        decay, inv_dt = s[0], F32(1.0 / raw[1])  # the reciprocal is formed in double
        u = inv_dt * c["adj_current_post"]
        g = c["adj_polarization_post"] + u
        out["adj_electric_prev"] = fma32(c["drive"], g, prev["adj_electric_prev"])
        out["adj_polarization_prev"] = fma32(decay, g, -u) + prev["adj_polarization_prev"]
    elif name == "reverse_drude_current":
        b = c["adj_current_post"]
        out["adj_electric_prev"] = fma32(c["drive"], b, prev["adj_electric_prev"])
        out["adj_current_prev"] = fma32(s[0], b, prev["adj_current_prev"])
    elif name == "reverse_lorentz_current":
        decay, restoring, dt = s
        a = c["adj_polarization_post"]
        g = fma32(dt, a, c["adj_current_post"])
        out["adj_electric_prev"] = fma32(c["drive"], g, prev["adj_electric_prev"])
        out["adj_polarization_prev"] = fma32(-restoring, g, a) + prev["adj_polarization_prev"]
        out["adj_current_prev"] = fma32(decay, g, prev["adj_current_prev"])
    else:
        dt = s[0]
        r = F32(1) / c["eps"]
        q = (dt * c["adj_electric_post"]) * r
        out["adj_current_corrected"] = c["adj_current_post"] - q
        out["grad_eps"] = fma32(r, q * c["current"], prev["grad_eps"])
    return out


# SHAPE is less than one host block row of 256 elements; 3 x 17 x 13 = 663 is two whole rows,
# which the host build runs without a per-element test, and a partial one.
@pytest.mark.parametrize("shape", [SHAPE, (3, 17, 13)])
@pytest.mark.parametrize("name", list(OPERATORS))
def test_matches_reference_and_accumulates(ops, name, shape):
    rng = np.random.default_rng(list(OPERATORS).index(name))
    c = make_inputs(rng, shape)
    written = OPERATORS[name][0]
    prev = {n: rand(rng, shape=shape) for n in written}
    outputs = {n: t(prev[n]) for n in written}
    got = run(ops, name, c, outputs)
    want = reference(name, c, prev)
    for n in written:
        np.testing.assert_allclose(got[n], want[n], rtol=2e-7, atol=2e-7, err_msg=n)
    # a second call adds one more contribution to every accumulated output
    again = run(ops, name, c, outputs)
    twice = reference(name, c, want)
    for n in written:
        np.testing.assert_allclose(again[n], twice[n], rtol=2e-7, atol=2e-7, err_msg=n)


def test_correction_overwrites_its_current_adjoint(ops):
    rng = np.random.default_rng(5)
    c = make_inputs(rng)
    results = []
    for fill in (0.0, 123.0):
        outputs = {"adj_current_corrected": torch.full(SHAPE, fill),
                   "grad_eps": torch.zeros(SHAPE)}
        results.append(run(ops, "reverse_dispersive_correction", c, outputs))
    np.testing.assert_array_equal(results[0]["adj_current_corrected"],
                                  results[1]["adj_current_corrected"])
    # no E adjoint: grad_eps unchanged and the current adjoint copied
    c["adj_electric_post"] = np.zeros(SHAPE, F32)
    outputs = {"adj_current_corrected": torch.zeros(SHAPE), "grad_eps": torch.full(SHAPE, 2.5)}
    got = run(ops, "reverse_dispersive_correction", c, outputs)
    assert np.all(got["grad_eps"] == 2.5)
    np.testing.assert_array_equal(got["adj_current_corrected"], c["adj_current_post"])


def test_edge_forms(ops):
    rng = np.random.default_rng(6)
    c = make_inputs(rng)
    c["adj_current_post"] = np.zeros(SHAPE, F32)
    def zeros(*names):
        return {n: torch.zeros(SHAPE) for n in names}
    debye = run(ops, "reverse_debye_current", c, zeros("adj_electric_prev",
                                                       "adj_polarization_prev"))
    np.testing.assert_array_equal(debye["adj_electric_prev"],
                                  c["drive"] * c["adj_polarization_post"])
    np.testing.assert_array_equal(debye["adj_polarization_prev"],
                                  F32(DECAY) * c["adj_polarization_post"])
    c = make_inputs(rng)
    lorentz = run(ops, "reverse_lorentz_current", c,
                  zeros("adj_electric_prev", "adj_polarization_prev", "adj_current_prev"),
                  scalars=[1.0, 0.0, DT])
    g = fma32(F32(DT), c["adj_polarization_post"], c["adj_current_post"])
    np.testing.assert_array_equal(lorentz["adj_current_prev"], g)
    np.testing.assert_array_equal(lorentz["adj_polarization_prev"], c["adj_polarization_post"])


def test_debye_zero_dt_is_not_rejected(ops):
    c = make_inputs(np.random.default_rng(7))
    outputs = {n: torch.zeros(SHAPE) for n in ("adj_electric_prev", "adj_polarization_prev")}
    got = run(ops, "reverse_debye_current", c, outputs, scalars=[DECAY, 0.0])
    assert not np.all(np.isfinite(got["adj_polarization_prev"]))


# --------------------------------------------------------------------------------------
# Transpose identity against the forward steps
# --------------------------------------------------------------------------------------

def forward_model(name, x, c):
    """The forward step in double precision: inputs x -> outputs, both dicts."""
    d = {k: v.astype(np.float64) for k, v in x.items()}
    drive = c["drive"].astype(np.float64)
    if name == "reverse_debye_current":
        p1 = DECAY * d["P"] + d["E"] * drive
        return {"P": p1, "J": (p1 - d["P"]) / DT}
    if name == "reverse_drude_current":
        return {"J": DECAY * d["J"] + drive * d["E"]}
    if name == "reverse_lorentz_current":
        j1 = drive * d["E"] + DECAY * d["J"] - RESTORING * d["P"]
        return {"J": j1, "P": d["P"] + DT * j1}
    eps = c["eps"].astype(np.float64)
    return {"E": d["E"] - DT * d["J"] / eps, "J": d["J"]}


def forward_operator(ops, name, x, c):
    """The bound forward operator on float32 copies."""
    E, P, J = t(x["E"]), t(x["P"]), t(x["J"])
    drive = t(c["drive"])
    if name == "reverse_debye_current":
        ops.update_debye_current(E, P, J, drive, DECAY, DT)
        return {"P": P.numpy(), "J": J.numpy()}
    if name == "reverse_drude_current":
        ops.update_drude_current(E, J, drive, DECAY)
        return {"J": J.numpy()}
    if name == "reverse_lorentz_current":
        ops.update_lorentz_current(E, P, J, drive, DECAY, RESTORING, DT)
        return {"J": J.numpy(), "P": P.numpy()}
    ops.apply_polarization_current(E, J, t(F32(1) / c["eps"]), DT)
    return {"E": E.numpy(), "J": J.numpy()}


# name -> (adjoint name of each forward output, adjoint name of each forward input)
ADJOINTS = {
    "reverse_debye_current": ({"P": "adj_polarization_post", "J": "adj_current_post"},
                              {"E": "adj_electric_prev", "P": "adj_polarization_prev"}),
    "reverse_drude_current": ({"J": "adj_current_post"},
                              {"E": "adj_electric_prev", "J": "adj_current_prev"}),
    "reverse_lorentz_current": ({"J": "adj_current_post", "P": "adj_polarization_post"},
                                {"E": "adj_electric_prev", "P": "adj_polarization_prev",
                                 "J": "adj_current_prev"}),
    "reverse_dispersive_correction": ({"E": "adj_electric_post", "J": "adj_current_post"},
                                      {"J": "adj_current_corrected"}),
}


@pytest.mark.parametrize("name", list(OPERATORS))
@pytest.mark.parametrize("forward", ["model", "operator"])
def test_transpose_identity(ops, name, forward):
    rng = np.random.default_rng(20 + list(OPERATORS).index(name))
    c = make_inputs(rng)
    x = {k: rand(rng) for k in ("E", "P", "J")}
    y = forward_model(name, x, c) if forward == "model" else forward_operator(ops, name, x, c)
    out_adj, in_adj = ADJOINTS[name]
    outputs = {n: torch.zeros(SHAPE) for n in OPERATORS[name][0]}
    got = run(ops, name, c, outputs)
    lhs = sum(float((np.asarray(y[k], np.float64) * c[a]).sum()) for k, a in out_adj.items())
    rhs = sum(float((x[k].astype(np.float64) * got[a]).sum()) for k, a in in_adj.items())
    if name == "reverse_dispersive_correction":
        rhs += float((x["E"].astype(np.float64) * c["adj_electric_post"]).sum())  # E passes
    assert lhs == pytest.approx(rhs, rel=1e-5, abs=1e-5)


def test_correction_permittivity_gradient_matches_finite_differences(ops):
    rng = np.random.default_rng(30)
    c = make_inputs(rng)
    x = {k: rand(rng) for k in ("E", "P", "J")}
    outputs = {"adj_current_corrected": torch.zeros(SHAPE), "grad_eps": torch.zeros(SHAPE)}
    got = run(ops, "reverse_dispersive_correction", c, outputs)
    direction = rng.uniform(-1, 1, size=SHAPE)

    def loss(step):
        moved = dict(c, eps=c["eps"].astype(np.float64) + step * direction)
        return float((forward_model("reverse_dispersive_correction", x, moved)["E"]
                      * c["adj_electric_post"]).sum())

    # the gradient is taken at the forward current J = `current`
    x["J"] = c["current"]
    h = 1e-6
    fd = (loss(h) - loss(-h)) / (2 * h)
    assert fd == pytest.approx(float((got["grad_eps"] * direction).sum()), rel=1e-4)


# --------------------------------------------------------------------------------------
# Checks and empty inputs
# --------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", list(OPERATORS))
@pytest.mark.parametrize("slot,value,func,path,text", [
    (0, torch.zeros(SHAPE, device="meta"), "check_cuda_tensor", SHARED, " must be a CUDA tensor"),
    (0, torch.zeros(SHAPE, dtype=torch.float64), "check_float32_tensor", SHARED,
     " must be float32"),
    (0, torch.zeros(3, 4, 10)[:, :, ::2], "check_contiguous_tensor", SHARED, " must be contiguous"),
    (0, torch.zeros(12, 5), "check_field", UNIT, " must be a contiguous 3D float32 CUDA tensor"),
    (0, torch.zeros(3, 4, 5, 1), "check_field", UNIT,
     " must be a contiguous 3D float32 CUDA tensor"),
    (1, torch.zeros(5, 4, 3), "check_matching_field", UNIT, " must match reference shape"),
    (-1, torch.zeros(4, 3, 5), "check_matching_field", UNIT, " must match reference shape"),
    (-1, torch.zeros(3, 4, 5, dtype=torch.float64), "check_float32_tensor", SHARED,
     " must be float32"),
])
def test_argument_checks(ops, name, slot, value, func, path, text):
    written, read, _ = OPERATORS[name]
    names = written + read
    target = names[slot]
    c = make_inputs(np.random.default_rng(40))
    outputs = {n: torch.zeros(SHAPE) for n in written}
    if target in outputs:
        outputs[target] = value
    else:
        c[target] = value
    with pytest.raises(RuntimeError, match=message_pattern(func, path, target + text)):
        run(ops, name, c, outputs, direct=True)


@pytest.mark.parametrize("name", list(OPERATORS))
def test_empty_fails_in_the_launch_check(ops, name):
    shape = (0, 4, 5)
    c = make_inputs(np.random.default_rng(41), shape)
    outputs = {n: torch.zeros(shape) for n in OPERATORS[name][0]}
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        run(ops, name, c, outputs)
