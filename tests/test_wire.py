"""Thin-wire coupling: EMF sampling and current deposit against NumPy in both precisions,
the deposit as the transpose of the sampling, index values that point outside their
tensors, and the checks shared by the three wire operators."""
import numpy as np
import pytest
import torch

from helpers import as_float64, bits, cpu_kernel, message_pattern, meta, noncontiguous
from wire_reference import (
    DTYPES,
    deposit_reference,
    ints,
    longs,
    padded,
    padded_vector,
    sample_reference,
)

UNIT = "fdtd/cuda/kernels/wire.cu"
SHARED = "fdtd/cuda/kernels/../tensors.h"
SAMPLE = "sample_wire_emf_cuda"
DEPOSIT = "deposit_wire_current_cuda"
STATE = "update_wire_state_cuda"
FLOATS = list(DTYPES)

# Component sizes that have nothing to do with one another or with a Yee grid.
SIZES = [(3, 4, 5), (2, 7, 1), (6, 1, 3)]


def random_fields(rng, dtype):
    return [torch.from_numpy(rng.standard_normal(s)).to(dtype) for s in SIZES]


def random_edge_list(rng, segments, dtype):
    """Segment edge list with empty and reversed ranges and every kind of component code."""
    counts = rng.integers(0, 5, segments)
    counts[0] = 0
    offsets = np.concatenate([[0], np.cumsum(counts)])
    if segments > 2:
        offsets[2] = offsets[3] + 2  # reversed pair: empty range
    entries = int(counts.sum()) + 2
    codes = rng.choice([0, 1, 2, 3, -1, 7], entries)
    sizes = [int(np.prod(SIZES[0 if c == 0 else 1 if c == 1 else 2])) for c in codes]
    edge_offsets = [int(rng.integers(0, n)) for n in sizes]
    weights = torch.from_numpy(rng.standard_normal(entries)).to(dtype)
    return longs(offsets), ints(codes), longs(edge_offsets), weights


def sample(ops, fields, lists, emf):
    ops.sample_wire_emf(*fields, *lists, emf)
    return emf


@pytest.mark.parametrize("dtype", FLOATS)
def test_sample_matches_numpy_bit_for_bit(ops, dtype):
    rng = np.random.default_rng(3)
    fields = random_fields(rng, dtype)
    lists = random_edge_list(rng, 300, dtype)  # more segments than one block
    emf = torch.full((300,), 99.0, dtype=dtype)
    sample(ops, fields, lists, emf)
    expected = sample_reference(fields, *lists)
    assert np.array_equal(bits(emf.numpy()), bits(expected))
    assert bits(emf.numpy())[0] == 0  # an empty range stores +0, not the old value
    again = sample(ops, fields, lists, torch.full((300,), -5.0, dtype=dtype))
    assert torch.equal(again, emf)


def test_double_sampling_keeps_double_precision(ops):
    """Terms that cancel in single precision survive in the double instance."""
    ex = torch.tensor([1.0, 2.0**-40, -1.0], dtype=torch.float64).view(1, 1, 3)
    lists = (longs([0, 3]), ints([0, 0, 0]), longs([0, 1, 2]), torch.ones(3, dtype=torch.float64))
    emf = torch.zeros(1, dtype=torch.float64)
    ops.sample_wire_emf(ex, ex, ex, *lists, emf)
    assert emf.item() == 2.0**-40
    emf32 = torch.zeros(1)
    ops.sample_wire_emf(*(ex.float(),) * 3, *lists[:3], torch.ones(3), emf32)
    assert emf32.item() == 0.0


@pytest.mark.parametrize("code, written", [(0, 0), (1, 1), (2, 2), (3, 2), (-1, 2), (7, 2)])
def test_component_codes(ops, code, written):
    fields = [torch.full(s, float(i + 1)) for i, s in enumerate(SIZES)]
    emf = torch.zeros(1)
    ops.sample_wire_emf(*fields, longs([0, 1]), ints([code]), longs([0]), torch.ones(1), emf)
    assert emf.item() == written + 1
    ops.deposit_wire_current(*fields, longs([0, 1]), ints([code]), longs([0]), longs([0]),
                             torch.ones(1), torch.tensor([0.5]))
    for i, f in enumerate(fields):
        assert f.reshape(-1)[0].item() == (i + 0.5 if i == written else i + 1)


def random_deposit_network(rng, fields, segments, dtype):
    """Distinct target elements, each with a group of contributions (some empty, one
    reversed), segments repeated within and across groups."""
    targets = []
    for code, f in zip([0, 1, 9], fields):
        chosen = rng.choice(f.numel(), min(f.numel(), 8), replace=False)
        targets += [(code, int(o)) for o in chosen]
    counts = rng.integers(0, 4, len(targets))
    counts[1] = 0
    offsets = np.concatenate([[0], np.cumsum(counts)])
    offsets[4] = offsets[5] + 3
    entries = int(counts.sum()) + 3
    segs = longs(rng.integers(0, segments, entries))
    scales = torch.from_numpy(rng.standard_normal(entries)).to(dtype)
    codes, target_offsets = zip(*targets)
    return longs(offsets), ints(codes), longs(target_offsets), segs, scales


@pytest.mark.parametrize("dtype", FLOATS)
def test_deposit_matches_numpy_bit_for_bit(ops, dtype):
    rng = np.random.default_rng(8)
    fields = random_fields(rng, dtype)
    network = random_deposit_network(rng, fields, 6, dtype)
    current = torch.from_numpy(rng.standard_normal(10)).to(dtype)  # longer than needed
    expected = deposit_reference(fields, *network, current)
    ops.deposit_wire_current(*fields, *network, current)
    for f, e in zip(fields, expected):
        assert np.array_equal(bits(f.numpy()), bits(e))


def test_deposit_single_contribution_and_empty_group(ops):
    ex = torch.tensor([10.0, 10.0]).view(1, 1, 2)
    ey, ez = torch.zeros(1, 1, 1), torch.zeros(1, 1, 1)
    # target 0: one contribution of scale 2 on a segment of current 3; target 1: empty group
    ops.deposit_wire_current(ex, ey, ez, longs([0, 1, 1]), ints([0, 0]), longs([0, 1]),
                             longs([0]), torch.tensor([2.0]), torch.tensor([3.0]))
    assert ex.reshape(-1).tolist() == [4.0, 10.0]


@pytest.mark.parametrize("dtype, tolerance", [(torch.float32, 1e-5), (torch.float64, 1e-13)])
def test_deposit_is_transpose_of_sampling(ops, dtype, tolerance):
    """<S e, i> = <e, S^T i>, with the deposit built from the sampling list: every sampled
    element becomes a target whose contributions are the segments sampling it."""
    rng = np.random.default_rng(17)
    fields = random_fields(rng, dtype)
    segments = 40
    seg_off, codes, edge_off, weights = random_edge_list(rng, segments, dtype)
    groups = {}
    for s in range(segments):
        for k in range(max(int(seg_off[s]), 0), min(int(seg_off[s + 1]), len(weights))):
            key = (min(max(int(codes[k]), -1), 2) % 3, int(edge_off[k]))
            groups.setdefault(key, []).append((s, weights[k].item()))
    keys = sorted(groups)
    group_offsets = np.concatenate([[0], np.cumsum([len(groups[key]) for key in keys])])
    contributions = [c for key in keys for c in groups[key]]
    emf = sample(ops, fields, (seg_off, codes, edge_off, weights),
                 torch.zeros(segments, dtype=dtype))
    current = torch.from_numpy(rng.standard_normal(segments)).to(dtype)
    after = [f.clone() for f in fields]
    ops.deposit_wire_current(*after, longs(group_offsets), ints([key[0] for key in keys]),
                             longs([key[1] for key in keys]), longs([c[0] for c in contributions]),
                             torch.tensor([c[1] for c in contributions], dtype=dtype), current)
    lhs = float(torch.dot(emf.double(), current.double()))
    rhs = sum(float(torch.dot(f.reshape(-1).double(), (f - a).reshape(-1).double()))
              for f, a in zip(fields, after))
    assert abs(lhs - rhs) <= tolerance * (1 + abs(lhs))
    assert abs(lhs) > 1


# Index values outside their tensors: the fields and lists sit inside NaN or nonsense padding,
# so a read past a tensor shows as NaN and a write past one shows in the padding.
@pytest.mark.parametrize("dtype", FLOATS)
def test_sample_ignores_entries_and_elements_outside(ops, dtype):
    rng = np.random.default_rng(5)
    fields = [padded(s, dtype, rng)[1] for s in SIZES]
    # segment 0: range starts before the entries; 1: one entry, at the end of ex; 2: range
    # runs past the end of the entries; 3: range lies wholly past it
    seg_off = longs([-6, 2, 3, 12, 40])
    codes = padded_vector([0, 1, 0, 0, 1], torch.int32, 0)[1]
    edge_off = padded_vector([0, -1, 60, 59, 13], torch.int64, 0)[1]
    weights = padded_vector([1, 2, 3, 4, 5], dtype, float("nan"))[1]
    emf = torch.full((4,), 7.0, dtype=dtype)
    ops.sample_wire_emf(*fields, seg_off, codes, edge_off, weights, emf)
    # offset -1 of ey and offset 60 (the size) of ex read nothing; 59 is the last ex element
    # and 13 the last ey element
    ex, ey = fields[0].reshape(-1).tolist(), fields[1].reshape(-1).tolist()
    expected = [ex[0], 0.0, ex[59] * 4 + ey[13] * 5, 0.0]
    assert np.allclose(emf.numpy(), expected, rtol=1e-6, atol=0)
    reference = sample_reference(fields, seg_off, codes, edge_off, weights)
    assert np.array_equal(bits(emf.numpy()), bits(reference))


@pytest.mark.parametrize("dtype", FLOATS)
def test_deposit_ignores_targets_and_segments_outside(ops, dtype):
    rng = np.random.default_rng(6)
    buffers, fields = zip(*(padded(s, dtype, rng, fill=1000.0) for s in SIZES))
    before = [b.clone() for b in buffers]
    current = padded_vector([1.0, 2.0], dtype, float("nan"))[1]
    # targets: ex at -1 and at its size (left alone); ey element 3, whose group starts before
    # the contributions and names segments 0, -1 and 2 (only 0 exists); ez element 0, whose
    # group runs past the end and holds segment 1
    group_off = longs([0, 1, -4, 3, 9])
    codes = ints([0, 0, 1, 2])
    target_off = longs([-1, 60, 3, 0])
    segs = padded_vector([0, -1, 2, 1], torch.int64, 0)[1]
    scales = padded_vector([1.0, 5.0, 5.0, 3.0], dtype, float("nan"))[1]
    ops.deposit_wire_current(*fields, group_off, codes, target_off, segs, scales, current)
    changed = {(1, 3): 1.0 * 1.0, (2, 0): 3.0 * 2.0}
    for c, (b, old) in enumerate(zip(buffers, before)):
        expected = old.clone()
        for (comp, pos), amount in changed.items():
            if comp == c:
                expected[8 + pos] = old[8 + pos] - amount
        assert torch.equal(b, expected), c


def test_empty_emf_returns_before_any_launch(ops):
    fields = [torch.full((1, 1, 1), 2.0) for _ in range(3)]
    weights = torch.ones(2)
    # the edge list names elements far outside the fields: nothing runs, nothing is read
    ops.sample_wire_emf(*fields, longs([0]), ints([0, 1]), longs([1 << 40, -5]), weights,
                        torch.zeros(0))
    assert all(torch.equal(f, torch.full((1, 1, 1), 2.0)) for f in fields)
    assert torch.equal(weights, torch.ones(2))


def test_zero_targets_return_only_after_the_count_checks(ops):
    fields = [torch.zeros(1, 1, 1)] * 3
    args = (ints([]), longs([]), longs([]), torch.zeros(0), torch.zeros(0))
    ops.deposit_wire_current(*fields, longs([0]), *args)
    with pytest.raises(RuntimeError, match=message_pattern(
            DEPOSIT, UNIT, "edge_group_offsets must have one more entry than target_components")):
        ops.deposit_wire_current(*fields, longs([0, 0]), *args)


# ---- checks ----------------------------------------------------------------------------

def sample_args(dtype=torch.float32):
    fields = [torch.zeros(s, dtype=dtype) for s in SIZES]
    return dict(ex=fields[0], ey=fields[1], ez=fields[2], segment_offsets=longs([0, 1, 2]),
                edge_components=ints([0, 1]), edge_offsets=longs([0, 0]),
                weights=torch.ones(2, dtype=dtype), emf=torch.zeros(2, dtype=dtype))


def deposit_args(dtype=torch.float32):
    fields = [torch.zeros(s, dtype=dtype) for s in SIZES]
    return dict(ex=fields[0], ey=fields[1], ez=fields[2], edge_group_offsets=longs([0, 1]),
                target_components=ints([2]), target_offsets=longs([0]),
                contribution_segments=longs([0]),
                contribution_scales=torch.ones(1, dtype=dtype),
                current=torch.ones(1, dtype=dtype))


def state_args(dtype=torch.float32):
    return dict(emf=torch.zeros(1, dtype=dtype), tail=longs([0]), head=longs([1]),
                inductance=torch.ones(1, dtype=dtype),
                node_capacitance=torch.ones(2, dtype=dtype),
                grounded=torch.tensor([False, True]), node_offsets=longs([0, 1, 1]),
                node_segments=longs([0]), node_signs=ints([1]), dt=1.0,
                current=torch.zeros(1, dtype=dtype), charge=torch.ones(2, dtype=dtype))


BUILDERS = {"sample_wire_emf": sample_args, "deposit_wire_current": deposit_args,
            "update_wire_state": state_args}

def other_precision(t):
    return t.float() if t.dtype == torch.float64 else t.double()


# (operator, argument, replacement, function, path, sentence)
CHECK_CASES = [
    # per-tensor checks, in the order each checker tests
    ("sample_wire_emf", "ex", meta, "check_cuda_tensor", SHARED, "ex must be a CUDA tensor"),
    ("sample_wire_emf", "ez", noncontiguous, "check_contiguous_tensor", SHARED,
     "ez must be contiguous"),
    ("sample_wire_emf", "ey", lambda t: t.half().reshape(-1), "check_wire_real_tensor", UNIT,
     "ey must be float32 or float64"),
    ("sample_wire_emf", "ex", lambda t: t.reshape(-1), "check_wire_field", UNIT,
     "ex must be a contiguous 3D CUDA tensor"),
    ("sample_wire_emf", "weights", lambda t: t.half().reshape(1, 2), "check_wire_real_tensor", UNIT,
     "weights must be float32 or float64"),
    ("sample_wire_emf", "emf", lambda t: t.reshape(1, 2), "check_wire_vector", UNIT,
     "emf must be a contiguous 1D CUDA tensor"),
    ("sample_wire_emf", "segment_offsets", lambda t: t.int(), "check_index_vector", UNIT,
     "segment_offsets must be int64"),
    ("sample_wire_emf", "segment_offsets", lambda t: t.reshape(1, 3), "check_index_vector", UNIT,
     "segment_offsets must be a contiguous 1D CUDA tensor"),
    ("sample_wire_emf", "segment_offsets", lambda t: t.int().reshape(1, 3), "check_index_vector",
     UNIT, "segment_offsets must be a contiguous 1D CUDA tensor"),
    ("sample_wire_emf", "edge_components", lambda t: t.long(), "check_index_vector", UNIT,
     "edge_components must be int32"),
    ("sample_wire_emf", "edge_offsets", meta, "check_cuda_tensor", SHARED,
     "edge_offsets must be a CUDA tensor"),
    ("sample_wire_emf", "edge_offsets", noncontiguous, "check_contiguous_tensor", SHARED,
     "edge_offsets must be contiguous"),
    ("deposit_wire_current", "contribution_segments", lambda t: t.int(), "check_index_vector",
     UNIT, "contribution_segments must be int64"),
    ("deposit_wire_current", "target_components", lambda t: t.reshape(1, 1), "check_index_vector",
     UNIT, "target_components must be a contiguous 1D CUDA tensor"),
    ("deposit_wire_current", "current", lambda t: t.reshape(1, 1), "check_wire_vector", UNIT,
     "current must be a contiguous 1D CUDA tensor"),
    ("update_wire_state", "grounded", lambda t: t.to(torch.uint8), "check_index_vector", UNIT,
     "grounded must be bool"),
    ("update_wire_state", "node_signs", lambda t: t.long(), "check_index_vector", UNIT,
     "node_signs must be int32"),
    ("update_wire_state", "tail", as_float64, "check_index_vector", UNIT,
     "tail must be int64"),
    ("update_wire_state", "charge", lambda t: t.to(torch.int64), "check_wire_real_tensor", UNIT,
     "charge must be float32 or float64"),
    # dtype agreement with the reference tensor
    ("sample_wire_emf", "weights", other_precision, "check_same_wire_dtype", UNIT,
     "weights must match the wire scalar dtype"),
    ("deposit_wire_current", "ez", other_precision, "check_same_wire_dtype", UNIT,
     "ez must match the wire scalar dtype"),
    ("update_wire_state", "charge", other_precision, "check_same_wire_dtype", UNIT,
     "charge must match the wire scalar dtype"),
    # counts
    ("sample_wire_emf", "segment_offsets", lambda t: t[:2], SAMPLE, UNIT,
     "segment_offsets must have one more entry than emf"),
    ("sample_wire_emf", "edge_offsets", lambda t: t[:1], SAMPLE, UNIT,
     "edge_components, edge_offsets, and weights must have matching lengths"),
    ("sample_wire_emf", "weights", lambda t: t[:1], SAMPLE, UNIT,
     "edge_components, edge_offsets, and weights must have matching lengths"),
    ("deposit_wire_current", "target_offsets", lambda t: longs([0, 0]), DEPOSIT, UNIT,
     "target_components and target_offsets must have matching lengths"),
    ("deposit_wire_current", "edge_group_offsets", lambda t: longs([0]), DEPOSIT, UNIT,
     "edge_group_offsets must have one more entry than target_components"),
    ("deposit_wire_current", "contribution_scales", lambda t: t[:0], DEPOSIT, UNIT,
     "contribution_segments and contribution_scales must have matching lengths"),
    ("update_wire_state", "head", lambda t: longs([1, 1]), STATE, UNIT,
     "emf, tail, head, inductance, and current must have matching segment lengths"),
    ("update_wire_state", "inductance", lambda t: t[:0], STATE, UNIT,
     "emf, tail, head, inductance, and current must have matching segment lengths"),
    ("update_wire_state", "grounded", lambda t: t[:1], STATE, UNIT,
     "node_capacitance, grounded, and charge must have matching node lengths"),
    ("update_wire_state", "node_offsets", lambda t: t[:2], STATE, UNIT,
     "node_offsets must have one more entry than charge"),
    ("update_wire_state", "node_signs", lambda t: ints([1, 1]), STATE, UNIT,
     "node_segments and node_signs must have matching lengths"),
]


@pytest.mark.parametrize("dtype", FLOATS)
@pytest.mark.parametrize("op_name, argument, replace, function, path, sentence", CHECK_CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[3]}" for c in CHECK_CASES])
def test_check_messages(ops, dtype, op_name, argument, replace, function, path, sentence):
    args = BUILDERS[op_name](dtype)
    args[argument] = replace(args[argument])
    written = {k: v.clone() for k, v in args.items()
               if isinstance(v, torch.Tensor) and not v.is_meta}
    op = getattr(ops, op_name)
    call = cpu_kernel if any(isinstance(v, torch.Tensor) and v.is_meta for v in args.values()) \
        else (lambda o, *a: o(*a))
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call(op, *args.values())
    for k, v in written.items():  # a failing call changes nothing
        assert torch.equal(args[k], v), k


@pytest.mark.parametrize("op_name", list(BUILDERS))
@pytest.mark.parametrize("dtype", FLOATS)
def test_valid_arguments_pass(ops, op_name, dtype):
    """A valid call runs and changes only the tensors its schema marks as written."""
    args = BUILDERS[op_name](dtype)
    op = getattr(ops, op_name).default
    written = {a.name for a in op._schema.arguments
               if a.alias_info is not None and a.alias_info.is_write}
    inputs = {k: v.clone() for k, v in args.items()
              if isinstance(v, torch.Tensor) and k not in written}
    op(*args.values())
    for k, before in inputs.items():
        assert torch.equal(args[k], before), k
