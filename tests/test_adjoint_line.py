"""Line-sampling adjoints of total-field/scattered-field injection and the reverse auxiliary
line: dot-product identities against the forward injections and line steps, the warp-grouped
interpolation sums, range checks, and the mends for sample indices and rounded line ends."""
import numpy as np
import pytest
import torch

from helpers import LAUNCH_ERROR, cpu_kernel, dot, message_pattern

UNIT = "fdtd/cuda/kernels/adjoint.cu"
SHARED = "fdtd/cuda/kernels/../tensors.h"


def rnd(rng, shape, lo=-1.0, hi=1.0):
    return torch.from_numpy(rng.uniform(lo, hi, size=shape).astype(np.float32))


def f64(t):
    return t.detach().numpy().astype(np.float64)


def close(lhs, rhs, scale):
    assert abs(lhs - rhs) <= 2e-5 * (1.0 + scale), (lhs, rhs)


# ----------------------------------------------------------------------------------------
# Transposes of the three injections
# ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(3, 4, 5), (9, 17, 33), (1, 1, 1)])
def test_scalar_sample_adjoint_is_the_transpose_of_the_slice_injection(ops, shape):
    rng = np.random.default_rng(1)
    L = 7
    incident, patch, adj = rnd(rng, (L,)), rnd(rng, shape), rnd(rng, shape)
    field = torch.zeros(shape)
    ops.add_scaled_slice_source_patch(field, patch, incident, L - 1, 0, 0, 0, 0.75)
    start = rnd(rng, (L,))
    aux = start.clone()
    ops.accumulate_tfsf_scalar_sample_adjoint(aux, adj, patch, L - 1, 0.75)
    close(dot((field, adj)), dot((incident, aux)) - dot((incident, start)), np.abs(f64(adj)).sum())
    assert torch.equal(aux[:-1], start[:-1])


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("shape", [(3, 4, 5), (2, 40, 9), (5, 3, 70)])
def test_line_sample_adjoint_is_the_transpose_of_the_line_injection(ops, axis, shape):
    rng = np.random.default_rng(2 + axis)
    L = 6
    incident, patch, adj = rnd(rng, (L,)), rnd(rng, shape), rnd(rng, shape)
    indices = torch.from_numpy(rng.integers(0, L, size=shape[axis]).astype(np.int32))
    field = torch.zeros(shape)
    ops.add_scaled_line_source_patch(field, patch, incident, indices, axis, 0, 0, 0, -1.5)
    aux = torch.zeros(L)
    ops.accumulate_tfsf_line_sample_adjoint(aux, adj, patch, indices, axis, -1.5)
    close(dot((field, adj)), dot((incident, aux)), np.abs(f64(adj)).sum())


def test_line_sample_indices_outside_the_line_contribute_nothing(ops):
    """As in the forward line injection, a sample index outside [0, L) adds nothing, and
    nothing is written before or after the line."""
    base = torch.zeros(10)
    aux = base[2:8]
    indices = torch.tensor([-1, 6, 1 << 30, 3], dtype=torch.int32)
    shape = (4, 2, 3)
    ops.accumulate_tfsf_line_sample_adjoint(aux, torch.ones(shape), torch.ones(shape), indices,
                                            0, 1.0)
    assert base.tolist() == [0.0] * 5 + [6.0] + [0.0] * 4


POSITIONS = {
    "random": lambda rng, n, L: rng.uniform(-2.0, L + 2.0, size=n),
    "one node": lambda rng, n, L: np.full(n, 2.5),
    "runs": lambda rng, n, L: np.repeat(rng.uniform(0.0, L - 1.0, size=(n + 7) // 8), 8)[:n],
    "alternating ends": lambda rng, n, L: np.where(np.arange(n) % 3 == 0, L + 5.0, 1.25),
    "integers": lambda rng, n, L: rng.integers(0, L, size=n).astype(np.float64),
}


@pytest.mark.parametrize("kind", sorted(POSITIONS))
@pytest.mark.parametrize("L", [1, 2, 9])
def test_interpolated_sample_adjoint_is_the_transpose_of_the_interpolated_injection(ops, kind,
                                                                                     L):
    rng = np.random.default_rng(3)
    shape = (3, 7, 19)
    n = int(np.prod(shape))
    incident, patch, adj = rnd(rng, (L,)), rnd(rng, shape), rnd(rng, shape)
    positions = torch.from_numpy((POSITIONS[kind](rng, n, L) * 0.5 + 0.25)
                                 .reshape(shape).astype(np.float32))
    field = torch.zeros(shape)
    ops.add_interpolated_source_patch(field, patch, incident, positions, 0.25, 0.5, 0, 0, 0, 2.0)
    aux = torch.zeros(L)
    ops.accumulate_tfsf_interpolated_sample_adjoint(aux, adj, patch, positions, 0.25, 0.5, 2.0)
    close(dot((field, adj)), dot((incident, aux)), np.abs(f64(adj)).sum())


def test_interpolated_sample_adjoint_reference_cases(ops):
    """ds <= 0 puts every value on node 0; a position at or past the end adds v to the last
    node only; an exact node index m adds v to m and 0 to m + 1."""
    shape = (1, 2, 2)
    adj, coeff = torch.tensor([1.0, 2.0, 4.0, 8.0]).reshape(shape), torch.ones(shape)
    pos = torch.tensor([0.0, 3.0, 9.0, 2.0]).reshape(shape)
    for ds in (0.0, -1.0, float("nan")):
        aux = torch.zeros(4)
        ops.accumulate_tfsf_interpolated_sample_adjoint(aux, adj, coeff, pos, 0.0, ds, 1.0)
        assert aux.tolist() == [15.0, 0.0, 0.0, 0.0]
    aux = torch.zeros(4)
    ops.accumulate_tfsf_interpolated_sample_adjoint(aux, adj, coeff, pos, 0.0, 1.0, 1.0)
    assert aux.tolist() == [1.0, 0.0, 8.0, 2.0 + 4.0]


def test_interpolated_sample_adjoint_on_an_empty_line_does_nothing(ops):
    base = torch.full((3,), 5.0)
    aux = base[1:1]
    ops.accumulate_tfsf_interpolated_sample_adjoint(aux, torch.ones(1, 1, 4), torch.ones(1, 1, 4),
                                                    torch.zeros(1, 1, 4), 0.0, 1.0, 1.0)
    assert base.tolist() == [5.0] * 3


def test_interpolated_line_end_that_rounds_up_in_float_stays_on_the_line(ops):
    """float(L - 1) rounds up to L for L = 2^24 + 4: the lower node is clamped to L - 1, so
    nothing lands past the end of the line."""
    L = (1 << 24) + 4
    base = torch.zeros(L + 1)
    aux = base[:L]
    ones = torch.ones(1, 1, 2)
    ops.accumulate_tfsf_interpolated_sample_adjoint(aux, ones, ones, torch.full((1, 1, 2), 1e30),
                                                    0.0, 1.0, 1.0)
    assert base[L].item() == 0.0
    assert base[L - 1].item() == 2.0


# ----------------------------------------------------------------------------------------
# Reverse auxiliary line
# ----------------------------------------------------------------------------------------

SOURCES = [-1, 0, 3, 5, 6, 9, (1 << 32) + 2, -(1 << 32) + 3]


@pytest.mark.parametrize("source_index", SOURCES)
def test_reverse_auxiliary_electric_is_the_transpose_of_the_e_step(ops, source_index):
    rng = np.random.default_rng(7)
    m = 6
    e, h = rnd(rng, (m + 1,)), rnd(rng, (m,))
    decay, curl = rnd(rng, (m + 1,)), rnd(rng, (m + 1,))
    out = e.clone()
    ops.update_auxiliary_electric(out, h, decay, curl, source_index, 0.0)
    post = rnd(rng, (m + 1,))
    adj_e0, adj_h0 = rnd(rng, (m + 1,)), rnd(rng, (m,))
    adj_e, adj_h = adj_e0.clone(), adj_h0.clone()
    ops.reverse_tfsf_auxiliary_electric(adj_e, adj_h, post, decay, curl, source_index)
    rhs = dot((e, adj_e)) - dot((e, adj_e0)) + dot((h, adj_h)) - dot((h, adj_h0))
    close(dot((out, post)), rhs, 10.0)
    # an index outside [0, m] marks no node, whatever its high bits
    if not 0 <= source_index <= m:
        ref_e, ref_h = adj_e0.clone(), adj_h0.clone()
        ops.reverse_tfsf_auxiliary_electric(ref_e, ref_h, post, decay, curl, -1)
        assert torch.equal(adj_e, ref_e) and torch.equal(adj_h, ref_h)
    assert adj_e[m].item() == adj_e0[m].item()


def test_reverse_auxiliary_electric_source_at_node_zero(ops):
    post = torch.tensor([1.0, 2.0, 4.0, 8.0])
    ones = torch.ones(4)
    adj_e, adj_h = torch.zeros(4), torch.zeros(3)
    ops.reverse_tfsf_auxiliary_electric(adj_e, adj_h, post, ones, ones, 0)
    assert adj_e.tolist() == [0.0, 2.0, 4.0, 0.0]
    # H cell 0 sees only node 1; the last H cell only node m - 1 (node m is the last node)
    assert adj_h.tolist() == [2.0, -2.0 + 4.0, -4.0]


def test_reverse_auxiliary_magnetic_is_the_transpose_of_the_h_step(ops):
    rng = np.random.default_rng(8)
    m = 9
    e, h = rnd(rng, (m + 1,)), rnd(rng, (m,))
    decay, curl = rnd(rng, (m,)), rnd(rng, (m,))
    out = h.clone()
    ops.update_auxiliary_magnetic(out, e, decay, curl)
    after = rnd(rng, (m,))
    adj_e0 = rnd(rng, (m + 1,))
    adj_e, adj_h = adj_e0.clone(), torch.full((m,), np.nan)
    ops.reverse_tfsf_auxiliary_magnetic(adj_e, adj_h, after, decay, curl)
    close(dot((out, after)), dot((e, adj_e)) - dot((e, adj_e0)) + dot((h, adj_h)), 10.0)
    # twice: the E contribution doubles, the H adjoint is overwritten
    first_h, first_e = adj_h.clone(), f64(adj_e) - f64(adj_e0)
    ops.reverse_tfsf_auxiliary_magnetic(adj_e, adj_h, after, decay, curl)
    assert torch.equal(adj_h, first_h)
    np.testing.assert_allclose(f64(adj_e) - f64(adj_e0), 2 * first_e, rtol=1e-5, atol=1e-6)


def test_reverse_auxiliary_line_of_one_node(ops):
    adj_e = torch.tensor([3.0])
    ops.reverse_tfsf_auxiliary_electric(adj_e, torch.zeros(0), torch.ones(1), torch.ones(1),
                                        torch.ones(1), 5)
    ops.reverse_tfsf_auxiliary_magnetic(adj_e, torch.zeros(0), torch.zeros(0), torch.zeros(0),
                                        torch.zeros(0))
    assert adj_e.tolist() == [3.0]


# ----------------------------------------------------------------------------------------
# Checks and messages
# ----------------------------------------------------------------------------------------

def pattern(function, sentence, path=UNIT):
    return message_pattern(function, path, sentence)


PATCH = torch.zeros(2, 3, 4)
I32 = torch.zeros(3, dtype=torch.int32)

LINE_CASES = [
    ("scalar", (torch.zeros(4), PATCH, PATCH, 4, 1.0),
     "accumulate_tfsf_scalar_sample_adjoint_cuda", "sample_index is out of range", UNIT),
    ("scalar", (torch.zeros(4), PATCH, PATCH, -1, 1.0),
     "accumulate_tfsf_scalar_sample_adjoint_cuda", "sample_index is out of range", UNIT),
    ("scalar", (torch.zeros(0), PATCH, PATCH, 0, 1.0),
     "accumulate_tfsf_scalar_sample_adjoint_cuda", "sample_index is out of range", UNIT),
    ("scalar", (torch.zeros(4, 1), PATCH, PATCH, 0, 1.0),
     "check_vector", "adj_aux_field must be a contiguous 1D float32 CUDA tensor", UNIT),
    ("scalar", (torch.zeros(4), PATCH, torch.zeros(3, 2, 4), 0, 1.0),
     "check_matching_field", "coeff_patch must match reference shape", UNIT),
    ("line", (torch.zeros(4), PATCH, PATCH, I32, 3, 1.0),
     "accumulate_tfsf_line_sample_adjoint_cuda", "sample_axis_code must be in [0, 3)", UNIT),
    ("line", (torch.zeros(4), PATCH, PATCH, I32, -1, 1.0),
     "accumulate_tfsf_line_sample_adjoint_cuda", "sample_axis_code must be in [0, 3)", UNIT),
    ("line", (torch.zeros(4), PATCH, PATCH, I32, 0, 1.0),
     "accumulate_tfsf_line_sample_adjoint_cuda",
     "sample_indices length must match the selected patch axis", UNIT),
    ("line", (torch.zeros(4), PATCH, PATCH, I32.long(), 1, 1.0),
     "check_int32_vector", "sample_indices must be a contiguous int32 CUDA tensor", UNIT),
    ("line", (torch.zeros(4), PATCH, PATCH, I32.reshape(1, 3), 1, 1.0),
     "check_int32_vector", "sample_indices must be a contiguous 1D int32 CUDA tensor", UNIT),
    ("line", (torch.zeros(4), PATCH, PATCH, torch.zeros(6, dtype=torch.int32)[::2], 1, 1.0),
     "check_contiguous_tensor", "sample_indices must be contiguous", SHARED),
    ("line", (torch.zeros(4), PATCH, PATCH, I32.to("meta"), 1, 1.0),
     "check_cuda_tensor", "sample_indices must be a CUDA tensor", SHARED),
    ("interpolated", (torch.zeros(4), PATCH, PATCH, torch.zeros(2, 4, 3), 0.0, 1.0, 1.0),
     "check_matching_field", "sample_positions must match reference shape", UNIT),
    ("electric", (torch.zeros(4), torch.zeros(4), torch.zeros(4), torch.zeros(4),
                  torch.zeros(4), 0),
     "reverse_tfsf_auxiliary_electric_cuda",
     "adj_magnetic_after length must be electric length - 1", UNIT),
    ("electric", (torch.zeros(4), torch.zeros(3), torch.zeros(4), torch.zeros(3),
                  torch.zeros(4), 0),
     "check_matching_vector", "electric_decay must match reference shape", UNIT),
    ("magnetic", (torch.zeros(5), torch.zeros(3), torch.zeros(3), torch.zeros(3),
                  torch.zeros(3)),
     "reverse_tfsf_auxiliary_magnetic_cuda",
     "adj_electric_prev length must be magnetic length + 1", UNIT),
    ("magnetic", (torch.zeros(4), torch.zeros(3), torch.zeros(3).double(), torch.zeros(3),
                  torch.zeros(3)),
     "check_float32_tensor", "adj_magnetic_after must be float32", SHARED),
]
OPS = {
    "scalar": "accumulate_tfsf_scalar_sample_adjoint",
    "line": "accumulate_tfsf_line_sample_adjoint",
    "interpolated": "accumulate_tfsf_interpolated_sample_adjoint",
    "electric": "reverse_tfsf_auxiliary_electric",
    "magnetic": "reverse_tfsf_auxiliary_magnetic",
}


@pytest.mark.parametrize("kind,args,function,sentence,path", LINE_CASES)
def test_line_operator_checks(ops, kind, args, function, sentence, path):
    with pytest.raises(RuntimeError, match=pattern(function, sentence, path)):
        cpu_kernel(getattr(ops, OPS[kind]), *args)


def test_empty_patch_fails_in_the_launch_check(ops):
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.accumulate_tfsf_scalar_sample_adjoint(torch.zeros(3), torch.zeros(0, 2, 2),
                                                  torch.zeros(0, 2, 2), 0, 1.0)
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.accumulate_tfsf_line_sample_adjoint(torch.zeros(3), torch.zeros(2, 0, 2),
                                                torch.zeros(2, 0, 2),
                                                torch.zeros(0, dtype=torch.int32), 1, 1.0)
