"""Thin-wire circuit step: currents and charges against NumPy in both precisions, the
rounding the step promises, grounding, LC oscillation against its closed form, charge
conservation, a wire driven through the field coupling, and node or segment indices that
point outside their tensors."""
import math

import numpy as np
import pytest
import torch

from helpers import bits
from wire_reference import DTYPES, ints, longs, padded_vector, state_reference

FLOATS = list(DTYPES)


def network(dtype, tail, head, inductance, capacitance, grounded, incidence, emf=None,
            current=None, charge=None):
    """State-update arguments from plain lists; `incidence` holds (segment, sign) per node."""
    counts = [len(entries) for entries in incidence]
    flat = [e for entries in incidence for e in entries]
    segments, nodes = len(tail), len(capacitance)
    def real(values, n):
        return torch.tensor(values if values is not None else [0.0] * n, dtype=dtype)
    return dict(emf=real(emf, segments), tail=longs(tail), head=longs(head),
                inductance=real(inductance, segments),
                node_capacitance=real(capacitance, nodes),
                grounded=torch.tensor(grounded, dtype=torch.bool),
                node_offsets=longs(np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)),
                node_segments=longs([e[0] for e in flat]),
                node_signs=ints([e[1] for e in flat]),
                dt=1.0, current=real(current, segments), charge=real(charge, nodes))


def step(ops, args, dt=None):
    if dt is not None:
        args["dt"] = dt
    ops.update_wire_state(*args.values())


def reference(args):
    return state_reference(*args.values())


def random_network(rng, dtype, segments, nodes):
    tail = rng.integers(0, nodes, segments)
    head = (tail + rng.integers(1, nodes, segments)) % nodes
    incidence = [[] for _ in range(nodes)]
    for s in range(segments):
        incidence[tail[s]].append((s, 1))
        incidence[head[s]].append((s, -1))
    incidence[0].append((0, 3))  # any multiplier is used unchanged
    grounded = rng.random(nodes) < 0.2
    def r(n, lo=-1.0, hi=1.0):
        return list(rng.uniform(lo, hi, n))
    return network(dtype, tail, head, r(segments, 0.5, 2.0), r(nodes, 0.5, 2.0), grounded,
                   incidence, emf=r(segments), current=r(segments), charge=r(nodes))


@pytest.mark.parametrize("dtype", FLOATS)
@pytest.mark.parametrize("segments, nodes", [(1, 2), (300, 280), (0, 5)])
@pytest.mark.parametrize("dt", [0.1, -0.37])  # 0.1 is narrowed for the single instance
def test_step_matches_numpy_bit_for_bit(ops, dtype, segments, nodes, dt):
    rng = np.random.default_rng(segments + nodes)
    args = random_network(rng, dtype, segments, nodes) if segments else network(
        dtype, [], [], [], [1.0] * nodes, [False] * nodes, [[] for _ in range(nodes)],
        charge=list(rng.uniform(-1, 1, nodes)))
    args["dt"] = dt
    current, charge = reference(args)
    step(ops, args)
    assert np.array_equal(bits(args["current"].numpy()), bits(current))
    assert np.array_equal(bits(args["charge"].numpy()), bits(charge))


@pytest.mark.parametrize("dtype", FLOATS)
def test_charge_step_reads_the_new_current(ops, dtype):
    args = network(dtype, [0], [1], [1.0], [2.0, 2.0], [False, True], [[(0, 1)], []],
                   emf=[0.5], charge=[2.0, 0.0])
    step(ops, args)
    assert args["current"].tolist() == [1.5]
    assert args["charge"].tolist() == [0.5, 0.0]


def test_single_precision_rounding(ops):
    """dt = 1 + 2^-12: a segment between two grounded nodes keeps its current dt, and the
    ungrounded node holding it ends at (1 + 2^-11) - dt*dt = -2^-24 through one fused step,
    not at the 0 of a separately rounded product."""
    dt = 1 + 2.0**-12
    args = network(torch.float32, [1], [2], [1.0], [1.0, 1.0, 1.0], [False, True, True],
                   [[(0, 1)], [], []], current=[dt], charge=[1 + 2.0**-11, 0.0, 0.0])
    step(ops, args, dt)
    assert args["current"].item() == dt
    assert args["charge"][0].item() == -(2.0**-24)


@pytest.mark.parametrize("dtype", FLOATS)
@pytest.mark.parametrize("byte", [1, 2, 255])
def test_grounded_nodes(ops, dtype, byte):
    """Any nonzero byte grounds a node: potential 0 in the current step even with a stored
    charge, and charge +0 after the step even with current flowing in."""
    args = network(dtype, [0], [1], [1.0], [1.0, 1.0], [False, False], [[(0, 1)], [(0, -1)]],
                   charge=[0.0, -6.0], current=[2.0])
    args["grounded"] = torch.tensor([0, byte], dtype=torch.uint8).view(torch.bool)
    step(ops, args, 0.5)
    assert args["current"].tolist() == [2.0]
    assert bits(args["charge"].numpy()).tolist() == [bits(np.array([-1.0], DTYPES[dtype]))[0], 0]


@pytest.mark.parametrize("dtype", FLOATS)
def test_empty_networks(ops, dtype):
    step(ops, network(dtype, [], [], [], [], [], []))
    args = network(dtype, [], [], [], [1.0, 1.0], [False, True], [[], []], charge=[3.0, 4.0])
    step(ops, args)  # only the charge step runs
    assert args["charge"].tolist() == [3.0, 0.0]


def test_double_instance_keeps_dt_unnarrowed(ops):
    dt = 0.1
    args = network(torch.float64, [0], [1], [1.0], [1.0, 1.0], [True, True], [[], []],
                   emf=[1.0])
    step(ops, args, dt)
    assert args["current"].item() == dt
    args32 = network(torch.float32, [0], [1], [1.0], [1.0, 1.0], [True, True], [[], []],
                     emf=[1.0])
    step(ops, args32, dt)
    assert args32["current"].item() == float(np.float32(dt)) != dt


@pytest.mark.parametrize("dtype, tolerance", [(torch.float32, 2e-4), (torch.float64, 1e-11)])
def test_lc_loop_oscillates_as_its_closed_form(ops, dtype, tolerance):
    """Capacitor node 0 discharging through an inductive segment to ground: the leapfrog
    recursion rotates (I, q) by a fixed angle theta with cos(theta) = 1 - (omega dt)^2 / 2."""
    L, C, q0, dt = 2.0, 0.5, 1.0, 0.05
    args = network(dtype, [0], [1], [L], [C, 1.0], [False, True], [[(0, 1)], []],
                   charge=[q0, 0.0])
    args["dt"] = dt
    w2 = dt * dt / (L * C)
    theta = math.acos(1 - w2 / 2)
    q1 = q0 * (1 - w2)
    b = (q1 - q0 * math.cos(theta)) / math.sin(theta)
    steps = 400  # about three periods
    charges = []
    for _ in range(steps):
        step(ops, args)
        charges.append(args["charge"][0].item())
    n = np.arange(1, steps + 1)
    expected = q0 * np.cos(n * theta) + b * np.sin(n * theta)
    assert np.max(np.abs(np.array(charges) - expected)) < tolerance
    # and the discrete period is close to the continuous one, 2 pi sqrt(LC)
    assert abs(theta / dt - 1 / math.sqrt(L * C)) < 1e-3


@pytest.mark.parametrize("dtype, tolerance", [(torch.float32, 1e-4), (torch.float64, 1e-12)])
def test_floating_chain_conserves_charge(ops, dtype, tolerance):
    """Ungrounded nodes joined in a ring, signs +1 at tails and -1 at heads: whatever the
    EMFs, the total charge stays what it was."""
    rng = np.random.default_rng(4)
    nodes = 12
    tail = list(range(nodes))
    head = [(n + 1) % nodes for n in tail]
    incidence = [[(n, 1), ((n - 1) % nodes, -1)] for n in range(nodes)]
    args = network(dtype, tail, head, list(rng.uniform(0.5, 2, nodes)),
                   list(rng.uniform(0.5, 2, nodes)), [False] * nodes, incidence,
                   charge=list(rng.uniform(-1, 1, nodes)))
    total = args["charge"].double().sum().item()
    for _ in range(200):
        args["emf"].copy_(torch.from_numpy(rng.uniform(-1, 1, nodes)))
        step(ops, args, 0.1)
    assert abs(args["charge"].double().sum().item() - total) < tolerance
    assert args["current"].abs().max() > 0.1


@pytest.mark.parametrize("dtype", FLOATS)
def test_wire_driven_through_the_field(ops, dtype):
    """A segment between grounded nodes samples two ez edges and deposits its current back
    into them: emf = 2 e, I += dt * emf / L, e -= I / 4 per step (all values dyadic)."""
    ex, ey = torch.zeros(1, 1, 1, dtype=dtype), torch.zeros(1, 1, 1, dtype=dtype)
    ez = torch.full((2, 2, 3), 0.5, dtype=dtype)
    edges = (longs([0, 2]), ints([2, 2]), longs([4, 5]), torch.tensor([1.0, 1.0], dtype=dtype))
    args = network(dtype, [0], [1], [4.0], [1.0, 1.0], [True, True], [[], []])
    e, current = 0.5, 0.0
    for _ in range(6):
        ops.sample_wire_emf(ex, ey, ez, *edges, args["emf"])
        step(ops, args, 0.5)
        ops.deposit_wire_current(ex, ey, ez, longs([0, 1, 2]), ints([2, 2]), longs([4, 5]),
                                 longs([0, 0]), torch.tensor([0.25, 0.25], dtype=dtype),
                                 args["current"])
        current += 0.5 * (2 * e) / 4.0
        e -= 0.25 * current
        assert args["current"].item() == current
        flat = ez.reshape(-1).tolist()
        assert flat[4] == flat[5] == e
        assert flat[:4] + flat[6:] == [0.5] * 10
    assert e < 0.5


# Node and segment indices outside their tensors: the state tensors sit inside NaN padding
# (segment multipliers inside large ones), so a read past a tensor shows in the result.
@pytest.mark.parametrize("dtype", FLOATS)
def test_indices_outside_the_network_contribute_nothing(ops, dtype):
    nan = float("nan")
    charge_buf, charge = padded_vector([2.0, 4.0], dtype, nan)
    cap = padded_vector([1.0, 2.0], dtype, nan)[1]
    grounded = padded_vector([False, False], torch.bool, False)[1]
    current_buf, current = padded_vector([1.0, 1.0, 1.0], dtype, nan)
    # segment 0: tail 0, head -1 (outside); segment 1: tail 5 (outside), head 1;
    # segment 2: tail 2 (one past the nodes), head 1
    args = dict(emf=torch.zeros(3, dtype=dtype), tail=longs([0, 5, 2]), head=longs([-1, 1, 1]),
                inductance=torch.ones(3, dtype=dtype), node_capacitance=cap, grounded=grounded,
                # node 0 starts before the incidence entries, node 1 runs past their end
                node_offsets=longs([-3, 2, 50]),
                node_segments=padded_vector([0, 3, -1, 1], torch.int64, 0)[1],
                node_signs=padded_vector([1, 1, 1, 2], torch.int32, 1000)[1],
                dt=1.0, current=current, charge=charge)
    expected_current, expected_charge = reference(args)
    step(ops, args)
    # currents: 1 + V(0) = 3; 1 - V(1) = -1; 1 - V(1) = -1
    assert current.tolist() == [3.0, -1.0, -1.0] == expected_current.tolist()
    # node 0 holds segments 0 and 3 (absent); node 1 holds -1 (absent) and 1 with sign 2
    assert charge.tolist() == [2.0 - 3.0, 4.0 + 2.0] == expected_charge.tolist()
    assert torch.isnan(charge_buf[:8]).all() and torch.isnan(charge_buf[10:]).all()
    assert torch.isnan(current_buf[:8]).all() and torch.isnan(current_buf[11:]).all()
