"""The auxiliary line, total-field/scattered-field injection and incident-line sampling."""
import numpy as np
import pytest
import torch

from helpers import LAUNCH_ERROR, SHARED, cpu_kernel, fma32, message_pattern

SRC = "fdtd/cuda/kernels/sources.cu"



# --- auxiliary line ------------------------------------------------------------------------

def ref_magnetic(h, e, decay, curl):
    g = e[1:] - e[:-1]
    return fma32(decay, h, -(curl * g))


def ref_electric(e, h, decay, curl, source_index, source_value):
    n = e.size
    out = e.copy()
    for t in range(n):
        if t == n - 1:
            out[t] = 0.0
        elif t == source_index:
            out[t] = np.float32(source_value)
        elif t != 0:
            g = h[t] - h[t - 1]
            out[t] = fma32(decay[t], e[t], -(curl[t] * g))
    return out


def random_line(rng, m):
    parts = [rng.standard_normal(k).astype(np.float32) for k in (m, m + 1, m, m, m + 1, m + 1)]
    return [torch.from_numpy(p) for p in parts]


@pytest.mark.parametrize("m", [1, 4, 255, 256, 300])
def test_magnetic_step_matches_fused_reference(ops, m):
    h, e, dh, ch, _, _ = random_line(np.random.default_rng(m), m)
    expect = ref_magnetic(h.numpy(), e.numpy(), dh.numpy(), ch.numpy())
    ops.update_auxiliary_magnetic(h, e, dh, ch)
    np.testing.assert_array_equal(h.numpy(), expect)


@pytest.mark.parametrize("m, source_index", [(4, 2), (4, 4), (4, 0), (4, -1), (4, 9),
                                             (4, 2**32 + 2), (4, -(2**32) + 1), (300, 257)])
def test_electric_step_rules_in_order(ops, m, source_index):
    h, e, _, _, de, ce = random_line(np.random.default_rng(m + 7), m)
    e0 = e.numpy().copy()
    expect = ref_electric(e0, h.numpy(), de.numpy(), ce.numpy(), source_index, 1.25)
    ops.update_auxiliary_electric(e, h, de, ce, source_index, 1.25)
    np.testing.assert_array_equal(e.numpy(), expect)
    assert e[m].item() == 0.0 and np.signbit(e.numpy()[m]) == False  # noqa: E712
    if source_index not in range(m):
        # Nothing imposed anywhere, also for indices whose low 32 bits name a node.
        assert e[0].item() == e0[0]


def test_electric_step_on_a_single_node(ops):
    e = torch.tensor([3.0])
    ops.update_auxiliary_electric(e, torch.zeros(0), torch.ones(1), torch.ones(1), 0, 7.0)
    assert e.tolist() == [0.0]


def test_empty_magnetic_line_fails_in_the_launch_check(ops):
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        ops.update_auxiliary_magnetic(torch.zeros(0), torch.zeros(1), torch.zeros(0),
                                      torch.zeros(0))


def magic_step(ops, h, e, steps):
    one_h, one_e = torch.ones_like(h), torch.ones_like(e)
    for _ in range(steps):
        ops.update_auxiliary_magnetic(h, e, one_h, one_h)
        ops.update_auxiliary_electric(e, h, one_e, one_e, -1, 0.0)


def test_magic_time_step_translates_and_reflects_exactly(ops):
    m = 80
    x = np.arange(m + 1)
    def g(u):
        return np.where((u >= 20) & (u <= 30), (u - 20) * (30 - u), 0).astype(np.float32)
    # A left-going pulse: E = g(t + n), H = -g(t + n + 1) half a step earlier.
    e = torch.from_numpy(g(x))
    h = torch.from_numpy(-g(np.arange(m)))
    for n in (1, 7, 19, 25, 40, 50):
        ee, hh = e.clone(), h.clone()
        magic_step(ops, hh, ee, n)
        # Node 0 is held: the pulse returns with its sign flipped, mirrored about node 0.
        expect = g(x + n) - g(n - x)
        np.testing.assert_array_equal(ee.numpy(), expect, err_msg=f"step {n}")
    ee, hh = e.clone(), h.clone()
    magic_step(ops, hh, ee, 50)
    assert ee.numpy().min() < 0 and ee.numpy().max() == 0  # the reflected pulse is negative


LINE_CHECKS = [
    # (op, args builder, position of the bad tensor, name)
    ("update_auxiliary_magnetic", ["magnetic", "electric", "decay", "curl"]),
    ("update_auxiliary_electric", ["electric", "magnetic", "decay", "curl"]),
]


def line_args(op, tensors):
    if op == "update_auxiliary_magnetic":
        return (tensors["magnetic"], tensors["electric"], tensors["decay"], tensors["curl"])
    return (tensors["electric"], tensors["magnetic"], tensors["decay"], tensors["curl"], 1, 1.0)


def good_line(m=4):
    return {"magnetic": torch.zeros(m), "electric": torch.zeros(m + 1)}


@pytest.mark.parametrize("op, names", LINE_CHECKS)
@pytest.mark.parametrize("bad, function, path, sentence", [
    (torch.zeros(4, device="meta"), "check_cuda_tensor", SHARED, " must be a CUDA tensor"),
    (torch.zeros(4, dtype=torch.float16), "check_float32_tensor", SHARED, " must be float32"),
    (torch.zeros(8)[::2], "check_contiguous_tensor", SHARED, " must be contiguous"),
    (torch.zeros(1, 4), "check_float_1d", SRC, " must be 1D"),
])
def test_line_tensor_checks_in_order(ops, op, names, bad, function, path, sentence):
    for position, name in enumerate(names):
        t = good_line()
        length = {"magnetic": 4, "electric": 5}
        t["decay"] = torch.zeros(length[names[0]])
        t["curl"] = torch.zeros(length[names[0]])
        t[name] = bad
        for later in names[position + 1:]:
            t[later] = torch.zeros(1, 1)
        with pytest.raises(RuntimeError, match=message_pattern(function, path, name + sentence)):
            cpu_kernel(getattr(ops, op), *line_args(op, t))


@pytest.mark.parametrize("op, lengths, sentence", [
    ("update_auxiliary_magnetic", (4, 5, 5, 4), "decay must match magnetic length"),
    ("update_auxiliary_magnetic", (4, 5, 4, 3), "curl must match magnetic length"),
    ("update_auxiliary_magnetic", (4, 4, 4, 4), "electric length must be magnetic length + 1"),
    ("update_auxiliary_electric", (4, 5, 4, 5), "decay must match electric length"),
    ("update_auxiliary_electric", (4, 5, 5, 6), "curl must match electric length"),
    ("update_auxiliary_electric", (5, 5, 5, 5), "magnetic length must be electric length - 1"),
    ("update_auxiliary_electric", (0, 0, 0, 0), "magnetic length must be electric length - 1"),
])
def test_line_length_checks(ops, op, lengths, sentence):
    m, n, d, c = lengths
    t = {"magnetic": torch.zeros(m), "electric": torch.zeros(n), "decay": torch.zeros(d),
         "curl": torch.zeros(c)}
    with pytest.raises(RuntimeError, match=message_pattern(op + "_cuda", SRC, sentence)):
        getattr(ops, op)(*line_args(op, t))


# --- total-field/scattered-field in one dimension ----------------------------------------

CORRECTIONS = ["h_low", "e_low", "h_high", "e_high"]


def tfsf_run(ops, omit=None, steps=300):
    """Main line with a total-field region [a, b] fed from an aligned incident line."""
    m, a, b = 420, 120, 220
    main_h, main_e = torch.zeros(m), torch.zeros(m + 1)
    inc_h, inc_e = torch.zeros(m), torch.zeros(m + 1)
    one_h, one_e = torch.ones(m), torch.ones(m + 1)
    one = torch.ones(1, 1, 1)
    h3, e3 = main_h.view(1, 1, m), main_e.view(1, 1, m + 1)
    worst_outside, worst_inside, peak = 0.0, 0.0, 0.0
    for n in range(steps):
        ops.update_auxiliary_magnetic(main_h, main_e, one_h, one_h)
        if omit != "h_low":
            ops.add_scaled_slice_source_patch(h3, one, inc_e, a, 0, 0, a - 1, 1.0)
        if omit != "h_high":
            ops.add_scaled_slice_source_patch(h3, one, inc_e, b, 0, 0, b, -1.0)
        ops.update_auxiliary_magnetic(inc_h, inc_e, one_h, one_h)
        ops.update_auxiliary_electric(main_e, main_h, one_e, one_e, -1, 0.0)
        if omit != "e_low":
            ops.add_scaled_slice_source_patch(e3, one, inc_h, a - 1, 0, 0, a, 1.0)
        if omit != "e_high":
            ops.add_scaled_slice_source_patch(e3, one, inc_h, b, 0, 0, b, -1.0)
        pulse = float(np.exp(-(((n + 1) - 40.0) / 12.0) ** 2))
        ops.update_auxiliary_electric(inc_e, inc_h, one_e, one_e, 10, pulse)
        me, ie = main_e.numpy(), inc_e.numpy()
        peak = max(peak, float(np.abs(ie).max()))
        outside = np.concatenate([me[:a], me[b + 1:]])
        worst_outside = max(worst_outside, float(np.abs(outside).max()))
        worst_inside = max(worst_inside, float(np.abs(me[a:b + 1] - ie[a:b + 1]).max()))
    return worst_outside, worst_inside, peak


@pytest.mark.slow
def test_tfsf_confines_the_incident_wave(ops):
    outside, inside, peak = tfsf_run(ops)
    assert peak > 0.99
    assert outside < 1e-5 * peak
    assert inside < 1e-5 * peak


@pytest.mark.slow
@pytest.mark.parametrize("omit", CORRECTIONS)
def test_tfsf_leaks_without_each_correction(ops, omit):
    outside, _, peak = tfsf_run(ops, omit=omit)
    assert outside > 0.1 * peak


# --- incident-line injection ---------------------------------------------------------------

def test_slice_index_range(ops):
    field, patch, incident = torch.zeros(2, 2, 2), torch.ones(1, 1, 1), torch.ones(5)
    for index in (-1, 5, 2**32, -(2**32) + 1):
        with pytest.raises(RuntimeError, match=message_pattern(
                "add_scaled_slice_source_patch_cuda", SRC, "sample_index is out of range")):
            ops.add_scaled_slice_source_patch(field, patch, incident, index, 0, 0, 0, 1.0)
    with pytest.raises(RuntimeError, match="sample_index is out of range"):
        ops.add_scaled_slice_source_patch(field, patch, torch.zeros(0), 0, 0, 0, 0, 1.0)
    ops.add_scaled_slice_source_patch(field, patch, incident, 4, 0, 0, 0, 1.0)
    assert field.sum().item() == 1.0


@pytest.mark.parametrize("axis", [3, -1, 2**32])
def test_line_sample_axis_range(ops, axis):
    with pytest.raises(RuntimeError, match=message_pattern(
            "add_scaled_line_source_patch_cuda", SRC, "sample_axis must be in [0, 3)")):
        ops.add_scaled_line_source_patch(torch.zeros(2, 2, 2), torch.ones(2, 2, 2), torch.ones(3),
                                         torch.zeros(2, dtype=torch.int32), axis, 0, 0, 0, 1.0)


def test_line_indices_length_and_rank(ops):
    patch = torch.ones(2, 3, 4)
    with pytest.raises(RuntimeError, match=message_pattern(
            "add_scaled_line_source_patch_cuda", SRC,
            "sample_indices length must match selected patch axis")):
        ops.add_scaled_line_source_patch(torch.zeros(2, 3, 4), patch, torch.ones(3),
                                         torch.zeros(4, dtype=torch.int32), 1, 0, 0, 0, 1.0)
    field = torch.zeros(2, 3, 4)
    incident = torch.tensor([1.0, 2.0, 3.0])
    indices = torch.tensor([[2, 0], [1, 2]], dtype=torch.int32)  # rank 2, four entries
    ops.add_scaled_line_source_patch(field, patch, incident, indices, 2, 0, 0, 0, 1.0)
    assert field[0, 0].tolist() == [3.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize("bad, function, path, sentence", [
    (torch.zeros(2, dtype=torch.int64), "check_int32_tensor", SRC, " must be int32"),
    (torch.zeros(4, dtype=torch.int32)[::2], "check_contiguous_tensor", SHARED,
     " must be contiguous"),
    (torch.zeros(2, dtype=torch.int32, device="meta"), "check_cuda_tensor", SHARED,
     " must be a CUDA tensor"),
])
def test_line_indices_tensor_checks(ops, bad, function, path, sentence):
    with pytest.raises(RuntimeError, match=message_pattern(function, path,
                                                           "sample_indices" + sentence)):
        cpu_kernel(ops.add_scaled_line_source_patch,
            torch.zeros(2, 2, 2), torch.ones(2, 2, 2), torch.ones(3), bad, 0, 0, 0, 0, 1.0)


def test_line_entries_outside_the_incident_line_contribute_nothing(ops):
    field = torch.zeros(1, 1, 5)
    incident = torch.tensor([1.0, 2.0, 4.0])
    indices = torch.tensor([0, -1, 3, 2**31 - 1, 2], dtype=torch.int32)
    ops.add_scaled_line_source_patch(field, torch.ones(1, 1, 5), incident, indices, 2, 0, 0, 0,
                                     1.0)
    assert field.flatten().tolist() == [1.0, 0.0, 0.0, 0.0, 4.0]


def interp_ref(incident, position, origin, ds):
    n = incident.size
    with np.errstate(over="ignore"):
        inv = np.float32(1.0 / ds) if ds > 0 else np.float32(0.0)
    d = np.float32(position) - np.float32(origin)
    u = inv * d if inv > 0 else np.float32(0.0)
    u = u if u > 0 else np.float32(0.0)
    u = min(u, np.float32(n - 1))
    i0 = min(int(u), n - 1)
    i1 = min(i0 + 1, n - 1)
    frac = u - np.float32(i0)
    return fma32(incident[i1] - incident[i0], frac, incident[i0])


@pytest.mark.parametrize("origin, ds", [(0.0, 1.0), (-1.5, 0.25), (2.0, 0.3), (0.0, 0.0),
                                        (0.0, -1.0), (0.0, float("nan")), (0.0, 1e-300)])
def test_interpolation_rule(ops, origin, ds):
    rng = np.random.default_rng(1)
    incident = rng.standard_normal(9).astype(np.float32)
    positions = np.concatenate([rng.uniform(-3, 5, 40), [np.nan, -np.inf, np.inf, 1e30]])
    positions = positions.astype(np.float32).reshape(1, 4, 11)
    patch = rng.standard_normal(positions.shape).astype(np.float32)
    field = torch.zeros(positions.shape)
    ops.add_interpolated_source_patch(field, torch.from_numpy(patch), torch.from_numpy(incident),
                                      torch.from_numpy(positions), origin, ds, 0, 0, 0, 1.5)
    samples = np.array([interp_ref(incident, p, origin, ds) for p in positions.flat],
                       dtype=np.float32).reshape(positions.shape)
    expect = (np.float32(1.5) * samples) * patch
    np.testing.assert_array_equal(field.numpy(), expect)


def test_interpolation_examples(ops):
    field = torch.zeros(1, 1, 1)
    ops.add_interpolated_source_patch(field, torch.ones(1, 1, 1), torch.tensor([1.0, 3.0]),
                                      torch.full((1, 1, 1), 0.25), 0.0, 1.0, 0, 0, 0, 2.0)
    assert field.item() == 3.0
    field = torch.zeros(1, 1, 3)
    ops.add_interpolated_source_patch(field, torch.ones(1, 1, 3), torch.tensor([5.0]),
                                      torch.tensor([-4.0, 0.3, 99.0]).reshape(1, 1, 3), 0.0, 1.0,
                                      0, 0, 0, 1.0)
    assert field.flatten().tolist() == [5.0, 5.0, 5.0]


def test_interpolation_rejects_an_empty_incident_line(ops):
    with pytest.raises(RuntimeError, match=message_pattern(
            "add_interpolated_source_patch_cuda", SRC, "incident must not be empty")):
        ops.add_interpolated_source_patch(torch.zeros(1, 1, 1), torch.ones(1, 1, 1),
                                          torch.zeros(0), torch.zeros(1, 1, 1), 0.0, 1.0, 0, 0, 0,
                                          1.0)


def test_interpolation_clamps_the_lower_index_on_long_lines(ops):
    # n - 1 = 2^24 + 3 rounds up to 2^24 + 4 = n in float32: unclamped, i0 would be n.
    n = 2**24 + 4
    incident = torch.zeros(n)
    incident[-1] = 7.0
    field = torch.zeros(1, 1, 2)
    positions = torch.tensor([1e30, float(n)]).reshape(1, 1, 2)
    ops.add_interpolated_source_patch(field, torch.ones(1, 1, 2), incident, positions, 0.0, 1.0,
                                      0, 0, 0, 1.0)
    assert field.flatten().tolist() == [7.0, 7.0]


def test_interpolated_positions_must_match_patch(ops):
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_same_shape", SRC, "sample_positions must match reference shape")):
        ops.add_interpolated_source_patch(torch.zeros(2, 2, 2), torch.ones(2, 2, 2),
                                          torch.ones(3), torch.zeros(2, 2, 3), 0.0, 1.0, 0, 0, 0,
                                          1.0)


INCIDENT_CALLS = {
    "slice": lambda o, f, p, inc: o.add_scaled_slice_source_patch(f, p, inc, 0, 0, 0, 0, 1.0),
    "line": lambda o, f, p, inc: o.add_scaled_line_source_patch(
        f, p, inc, torch.zeros(2, dtype=torch.int32), 0, 0, 0, 0, 1.0),
    "interpolated": lambda o, f, p, inc: o.add_interpolated_source_patch(
        f, p, inc, torch.zeros(2, 2, 2), 0.0, 1.0, 0, 0, 0, 1.0),
}


@pytest.mark.parametrize("kind", sorted(INCIDENT_CALLS))
@pytest.mark.parametrize("bad, function, path, sentence", [
    (torch.zeros(3, dtype=torch.float64), "check_float32_tensor", SHARED, " must be float32"),
    (torch.zeros(3, 1), "check_float_1d", SRC, " must be 1D"),
])
def test_incident_must_be_a_float_line(ops, kind, bad, function, path, sentence):
    with pytest.raises(RuntimeError, match=message_pattern(function, path, "incident" + sentence)):
        INCIDENT_CALLS[kind](ops, torch.zeros(2, 2, 2), torch.ones(2, 2, 2), bad)


@pytest.mark.parametrize("kind", sorted(INCIDENT_CALLS))
def test_incident_empty_patch_fails_in_the_launch_check(ops, kind):
    patch = torch.ones(0, 2, 2)
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        if kind == "line":
            ops.add_scaled_line_source_patch(torch.zeros(2, 2, 2), patch, torch.ones(3),
                                             torch.zeros(2, dtype=torch.int32), 1, 0, 0, 0, 1.0)
        elif kind == "interpolated":
            ops.add_interpolated_source_patch(torch.zeros(2, 2, 2), patch, torch.ones(3),
                                              torch.zeros(0, 2, 2), 0.0, 1.0, 0, 0, 0, 1.0)
        else:
            INCIDENT_CALLS[kind](ops, torch.zeros(2, 2, 2), patch, torch.ones(3))


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_slice_line_and_interpolated_forms_agree_bit_for_bit(ops, axis):
    rng = np.random.default_rng(axis)
    incident = torch.from_numpy(rng.standard_normal(11).astype(np.float32))
    field0 = torch.from_numpy(rng.standard_normal((5, 6, 7)).astype(np.float32))
    patch = torch.from_numpy(rng.standard_normal((3, 4, 5)).astype(np.float32))
    offs, scale = (-1, 2, 3), 0.37
    plane_count = patch.shape[axis]
    planes = rng.integers(0, 11, size=plane_count)
    # The line form per plane equals the slice form on that plane alone.
    line = field0.clone()
    ops.add_scaled_line_source_patch(line, patch, incident,
                                     torch.from_numpy(planes.astype(np.int32)), axis, *offs, scale)
    positions = np.broadcast_to(
        planes.reshape([-1 if d == axis else 1 for d in range(3)]), patch.shape).astype(np.float32)
    interp = field0.clone()
    ops.add_interpolated_source_patch(interp, patch, incident,
                                      torch.from_numpy(positions.copy()), 0.0, 1.0, *offs, scale)
    assert torch.equal(line, interp)
    sliced = field0.clone()
    for c in range(plane_count):
        sub = patch.narrow(axis, c, 1).contiguous()
        sub_offs = list(offs)
        sub_offs[axis] += c
        ops.add_scaled_slice_source_patch(sliced, sub, incident, int(planes[c]), *sub_offs, scale)
    assert torch.equal(line, sliced)
    assert not torch.equal(line, field0)
