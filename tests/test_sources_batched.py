"""Batched coefficient-list injection: totals, warp aggregation order, invalid entries."""
import numpy as np
import pytest
import torch

from helpers import LAUNCH_ERROR, SHARED, cpu_kernel, dyadic, message_pattern

SRC = "fdtd/cuda/kernels/sources.cu"

SHAPES = [(2, 3, 4), (3, 2, 2), (4, 1, 3)]


def fields3(rng=None):
    if rng is None:
        return [torch.zeros(s) for s in SHAPES]
    return [dyadic(s, rng) for s in SHAPES]


def component(code):
    return 0 if code == 0 else (1 if code == 1 else 2)


def reference_totals(fields, codes, offsets, values):
    out = [f.numpy().astype(np.float64).ravel() for f in fields]
    comps = np.array([component(int(c)) for c in codes])
    for c in range(3):
        sel = comps == c
        out[c] = out[c] + np.bincount(offsets[sel], weights=values[sel].astype(np.float64),
                                      minlength=out[c].size)
    return out


def run_reference(ops, fields, coeff, incident, codes, offsets, samples, dtype):
    ops.add_batched_reference_source_patches(
        *fields, torch.from_numpy(coeff), torch.from_numpy(incident),
        torch.from_numpy(codes.astype(np.int32)), torch.from_numpy(offsets.astype(dtype)),
        torch.from_numpy(samples.astype(np.int32)))


def run_interpolated(ops, fields, coeff, incident, codes, offsets, positions, dtype,
                     origin=0.0, ds=1.0):
    ops.add_batched_interpolated_source_patches(
        *fields, torch.from_numpy(coeff), torch.from_numpy(incident), torch.from_numpy(positions),
        torch.from_numpy(codes.astype(np.int32)), torch.from_numpy(offsets.astype(dtype)),
        origin, ds)


@pytest.mark.parametrize("form", ["reference", "interpolated"])
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_large_list_totals_match_bincount(ops, form, dtype):
    rng = np.random.default_rng(0 if dtype is np.int32 else 1)
    n = 100_003  # a partial last warp
    codes = rng.choice([0, 1, 2, 7, -1, 1000], size=n)
    sizes = [int(np.prod(s)) for s in SHAPES]
    # A few hot cells per component, and runs of equal neighbours so the warps group.
    hot = [rng.integers(0, s, size=3) for s in sizes]
    offsets = np.array([hot[component(c)][rng.integers(0, 3)] for c in codes])
    runs = rng.random(n) < 0.6
    for t in np.nonzero(runs)[0]:
        if t > 0:
            codes[t], offsets[t] = codes[t - 1], offsets[t - 1]
    coeff = (rng.integers(-8, 9, size=n) * 0.25).astype(np.float32)
    incident = (rng.integers(-4, 5, size=9) * 0.5).astype(np.float32)
    samples = rng.integers(0, 9, size=n)
    fields = fields3(rng)
    values = coeff * incident[samples]
    expect = reference_totals(fields, codes, offsets, values)
    if form == "reference":
        run_reference(ops, fields, coeff, incident, codes, offsets, samples, dtype)
    else:
        run_interpolated(ops, fields, coeff, incident, codes, offsets,
                         samples.astype(np.float32), dtype)
    for f, e in zip(fields, expect):
        np.testing.assert_array_equal(f.numpy().ravel().astype(np.float64), e)


def tree_sum(values):
    """The shuffle-down tree of a warp whose active lanes are 0 .. len(values) - 1."""
    x = list(np.asarray(values, dtype=np.float32))
    a = len(x)
    for off in (16, 8, 4, 2, 1):
        x = [x[i] + x[i + off] if i + off < a else x[i] for i in range(a)]
    return x[0]


def serial_sum(values):
    s = np.float32(0.0)
    for v in values:
        s = s + np.float32(v)
    return s


def single_cell_case(rng, count):
    return (rng.standard_normal(count).astype(np.float32) * 3).astype(np.float32)


@pytest.mark.parametrize("form", ["reference", "interpolated"])
@pytest.mark.parametrize("active", [32, 17, 2])
def test_one_cell_warp_adds_the_tree_sum_once(ops, form, active):
    rng = np.random.default_rng(active)
    n = 32 + active  # a full warp on cell 5, then a partial warp on cell 6
    coeff = single_cell_case(rng, n)
    # The full warp: a large head absorbs every single 1 but not the tree's partial sums.
    coeff[:32] = 1.0
    coeff[0] = 2.0**24
    incident = np.array([1.0], dtype=np.float32)
    codes = np.full(n, 2)
    offsets = np.array([5] * 32 + [6] * active)
    fields = fields3()
    start = np.float32(0.0)
    fields[2].view(-1)[5] = float(start)
    fields[2].view(-1)[6] = float(start)
    if form == "reference":
        run_reference(ops, fields, coeff, incident, codes, offsets, np.zeros(n), np.int32)
    else:
        run_interpolated(ops, fields, coeff, incident, codes, offsets, np.zeros(n, np.float32),
                         np.int32)
    z = fields[2].view(-1)
    assert z[5].item() == float(start + tree_sum(coeff[:32])) == 2.0**24 + 30
    assert z[6].item() == float(start + tree_sum(coeff[32:]))
    # The case tells the tree from a serial or a per-lane summation.
    per_lane = start
    for v in coeff[:32]:
        per_lane = per_lane + v
    assert z[5].item() != float(per_lane)
    assert z[5].item() != float(start + serial_sum(coeff[:32]))


def test_int64_offsets_add_per_entry(ops):
    rng = np.random.default_rng(4)
    coeff = single_cell_case(rng, 32)
    fields = fields3()
    run_reference(ops, fields, coeff, np.ones(1, np.float32), np.full(32, 2), np.full(32, 5),
                  np.zeros(32), np.int64)
    np.testing.assert_allclose(fields[2].view(-1)[5].item(), float(coeff.astype(np.float64).sum()),
                               rtol=1e-5)


def test_adjacent_free_warp_adds_per_lane_even_with_distant_equal_keys(ops):
    # Lanes 0 and 2 name one cell and no two neighbours are equal: two separate adds, each
    # absorbed by the large start value, where a grouped sum (1 + 1 = 2) would not be.
    big = np.float32(2.0**24)
    coeff = np.ones(32, dtype=np.float32)
    codes = np.array([0] * 24 + [2] * 8)
    offsets = np.array([0, 1, 0] + list(range(3, 24)) + list(range(8)))
    fields = fields3()
    fields[0].view(-1)[0] = float(big)
    run_reference(ops, fields, coeff, np.ones(1, np.float32), codes, offsets, np.zeros(32),
                  np.int32)
    assert fields[0].view(-1)[0].item() == float(big)
    # With the equal keys adjacent the warp groups them.
    offsets[1], offsets[2] = 0, 1
    fields = fields3()
    fields[0].view(-1)[0] = float(big)
    run_reference(ops, fields, coeff, np.ones(1, np.float32), codes, offsets, np.zeros(32),
                  np.int32)
    assert fields[0].view(-1)[0].item() == float(big + np.float32(2.0))


def test_group_of_lanes_zero_one_five_is_summed_serially_by_lane_zero(ops):
    rng = np.random.default_rng(8)
    coeff = single_cell_case(rng, 32)
    codes = np.array([0] * 24 + [1] * 8)
    offsets = np.array(list(range(24)) + list(range(8)))
    offsets[1], offsets[5] = offsets[0], offsets[0]
    fields = fields3()
    start = np.float32(12345.678)
    fields[0].view(-1)[0] = float(start)
    run_reference(ops, fields, coeff, np.ones(1, np.float32), codes, offsets, np.zeros(32),
                  np.int32)
    s = ((np.float32(0.0) + coeff[0]) + coeff[1]) + coeff[5]
    assert fields[0].view(-1)[0].item() == float(start + s)
    others = [i for i in range(24) if i not in (0, 1, 5)]
    np.testing.assert_array_equal(fields[0].view(-1)[offsets[others]].numpy(), coeff[others])


def test_catch_all_codes_select_z_but_never_group_together(ops):
    # Lanes 0, 1 name z cell 3 with codes 2 and 7; lanes 2, 3 name z cell 4 with code 7.
    big = np.float32(2.0**24)
    coeff = np.ones(32, dtype=np.float32)
    codes = np.array([2, 7, 7, 7] + [0] * 24 + [1] * 4)
    offsets = np.array([3, 3, 4, 4] + list(range(24)) + list(range(4)))
    fields = fields3()
    fields[2].view(-1)[3] = float(big)
    fields[2].view(-1)[4] = float(big)
    run_reference(ops, fields, coeff, np.ones(1, np.float32), codes, offsets, np.zeros(32),
                  np.int32)
    z = fields[2].view(-1)
    assert z[3].item() == float(big)  # two separate adds, each absorbed
    assert z[4].item() == float(big + np.float32(2.0))  # one grouped add
    assert fields[0].view(-1).tolist() == [1.0] * 24


@pytest.mark.parametrize("form", ["reference", "interpolated"])
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_out_of_range_offsets_leave_every_tensor_unchanged(ops, form, dtype):
    rng = np.random.default_rng(2)
    big = [-1, 24, 2**31 - 1, -(2**31)] + ([2**40, -(2**40)] if dtype is np.int64 else [])
    n = 70
    codes = np.array([0, 1, 2, 9] * 18)[:n]
    offsets = np.array([big[t % len(big)] for t in range(n)])
    for t in range(n):  # per component, the first out-of-range value is its own size
        if offsets[t] == 24:
            offsets[t] = [24, 12, 12][component(codes[t])]
    offsets[10:20] = offsets[10]  # a run of equal invalid keys forms a group
    codes[10:20] = codes[10]
    fields = fields3(rng)
    before = [f.clone() for f in fields]
    coeff = np.ones(n, np.float32)
    incident = np.ones(3, np.float32)
    if form == "reference":
        run_reference(ops, fields, coeff, incident, codes, offsets, np.zeros(n), dtype)
    else:
        run_interpolated(ops, fields, coeff, incident, codes, offsets, np.zeros(n, np.float32),
                         dtype)
    for f, b in zip(fields, before):
        assert torch.equal(f, b)


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_sample_indices_outside_the_line_contribute_nothing(ops, dtype):
    rng = np.random.default_rng(6)
    n = 64
    coeff = single_cell_case(rng, n)
    incident = np.array([1.0, 2.0, 3.0], dtype=np.float32)
    samples = rng.integers(0, 3, size=n)
    bad = [1, 7, 8, 30, 40, 63]
    samples[bad] = [-1, 3, 2**31 - 1, -(2**31), 3, -5]
    codes = np.full(n, 1)
    offsets = np.concatenate([np.zeros(32, int), 1 + np.arange(32) % 11])
    start = [dyadic(s, rng) for s in SHAPES]
    fields = [f.clone() for f in start]
    run_reference(ops, fields, coeff, incident, codes, offsets, samples, dtype)
    good = np.ones(n, bool)
    good[bad] = False
    # The first warp (all on one cell) sums with the bad lanes as exact no-ops.
    values = np.where(good, coeff * incident[np.clip(samples, 0, 2)], np.float32(-0.0))
    expect = start[1].view(-1).clone()
    if dtype is np.int32:
        expect[0] = float(np.float32(expect[0].item()) + tree_sum(values[:32]))
        y = fields[1].view(-1)
        assert y[0].item() == expect[0].item()
    totals = reference_totals(start, codes[good], offsets[good], (coeff * incident[samples.clip(0,
                                                                                                2)])[good])
    np.testing.assert_allclose(fields[1].numpy().ravel(), totals[1], rtol=1e-5, atol=1e-5)
    assert torch.equal(fields[0], start[0]) and torch.equal(fields[2], start[2])


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_flattened_patch_equals_slice_and_interpolated_injection(ops, dtype):
    rng = np.random.default_rng(12)
    incident = rng.standard_normal(10).astype(np.float32)
    start = [torch.from_numpy(rng.standard_normal(s).astype(np.float32)) for s in SHAPES]
    patch = torch.from_numpy(rng.standard_normal((2, 2, 3)).astype(np.float32))
    offs, sample = (1, 0, 1), 6
    sliced = start[2].clone()
    ops.add_scaled_slice_source_patch(sliced, patch, torch.from_numpy(incident), sample, *offs,
                                      1.0)
    interp = start[2].clone()
    ops.add_interpolated_source_patch(interp, patch, torch.from_numpy(incident),
                                      torch.full((2, 2, 3), float(sample)), 0.0, 1.0, *offs, 1.0)
    cells = [(i + offs[0], j + offs[1], k + offs[2]) for i, j, k in np.ndindex(2, 2, 3)
             if i + offs[0] < 4 and j + offs[1] < 1 and k + offs[2] < 3]
    keep = [(i, j, k) for i, j, k in np.ndindex(2, 2, 3)
            if i + offs[0] < 4 and j + offs[1] < 1 and k + offs[2] < 3]
    flat = np.array([np.ravel_multi_index(c, SHAPES[2]) for c in cells])
    coeff = np.array([patch[c].item() for c in keep], dtype=np.float32)
    batched = [f.clone() for f in start]
    run_reference(ops, batched, coeff, incident, np.full(len(flat), 2), flat,
                  np.full(len(flat), sample), dtype)
    batched_i = [f.clone() for f in start]
    run_interpolated(ops, batched_i, coeff, incident, np.full(len(flat), 5), flat,
                     np.full(len(flat), float(sample), np.float32), dtype)
    assert torch.equal(sliced, interp)
    assert torch.equal(batched[2], sliced)
    assert torch.equal(batched_i[2], sliced)
    assert not torch.equal(sliced, start[2])


def test_interpolated_batched_uses_the_interpolation_rule(ops):
    fields = fields3()
    incident = np.array([1.0, 3.0, -1.0], dtype=np.float32)
    positions = np.array([0.25, 1.5, -7.0, 9.0, np.nan], dtype=np.float32)
    run_interpolated(ops, fields, np.ones(5, np.float32), incident, np.zeros(5), np.arange(5),
                     positions, np.int32, origin=0.0, ds=1.0)
    assert fields[0].view(-1)[:5].tolist() == [1.5, 1.0, 1.0, -1.0, 1.0]


# --- checks and launch errors ---------------------------------------------------------------

def reference_args(**over):
    args = dict(field_x=torch.zeros(2, 2, 2), field_y=torch.zeros(2, 2, 2),
                field_z=torch.zeros(2, 2, 2), coeff_data=torch.ones(3), incident=torch.ones(2),
                field_codes_per_coeff=torch.zeros(3, dtype=torch.int32),
                field_offsets=torch.zeros(3, dtype=torch.int32),
                sample_indices_per_coeff=torch.zeros(3, dtype=torch.int32))
    args.update(over)
    return args


def interpolated_args(**over):
    args = dict(field_x=torch.zeros(2, 2, 2), field_y=torch.zeros(2, 2, 2),
                field_z=torch.zeros(2, 2, 2), coeff_data=torch.ones(3), incident=torch.ones(2),
                sample_positions=torch.zeros(3),
                field_codes_per_coeff=torch.zeros(3, dtype=torch.int32),
                field_offsets=torch.zeros(3, dtype=torch.int32))
    args.update(over)
    return args


def call(ops, form, args, direct=False):
    """Runs one batched form; `direct` calls the CPU kernel past the device selection."""
    if form == "reference":
        op, extra = ops.add_batched_reference_source_patches, ()
    else:
        op, extra = ops.add_batched_interpolated_source_patches, (0.0, 1.0)
    if direct:
        cpu_kernel(op, *args.values(), *extra)
    else:
        op(*args.values(), *extra)


@pytest.mark.parametrize("form", ["reference", "interpolated"])
@pytest.mark.parametrize("bad", [torch.zeros(3, dtype=torch.float32),
                                 torch.zeros(3, dtype=torch.int16)])
def test_offsets_must_be_int32_or_int64(ops, form, bad):
    args = (reference_args if form == "reference" else interpolated_args)(field_offsets=bad)
    with pytest.raises(RuntimeError, match=message_pattern(
            "check_int32_or_int64_tensor", SRC, "field_offsets must be int32 or int64")):
        call(ops, form, args)


@pytest.mark.parametrize("form, name, function, path, sentence, bad", [
    ("reference", "field_codes_per_coeff", "check_int32_tensor", SRC, " must be int32",
     torch.zeros(3, dtype=torch.int64)),
    ("reference", "sample_indices_per_coeff", "check_int32_tensor", SRC, " must be int32",
     torch.zeros(3)),
    ("reference", "field_y", "check_float_3d", SRC, " must be 3D", torch.zeros(8)),
    ("reference", "coeff_data", "check_float_1d", SRC, " must be 1D", torch.zeros(3, 1)),
    ("reference", "incident", "check_cuda_tensor", SHARED, " must be a CUDA tensor",
     torch.zeros(2, device="meta")),
    ("interpolated", "sample_positions", "check_float_1d", SRC, " must be 1D",
     torch.zeros(1, 3)),
    ("interpolated", "field_codes_per_coeff", "check_contiguous_tensor", SHARED,
     " must be contiguous", torch.zeros(6, dtype=torch.int32)[::2]),
])
def test_batched_tensor_checks(ops, form, name, function, path, sentence, bad):
    args = (reference_args if form == "reference" else interpolated_args)(**{name: bad})
    with pytest.raises(RuntimeError, match=message_pattern(function, path, name + sentence)):
        call(ops, form, args, direct=True)


@pytest.mark.parametrize("form, wrong, sentence", [
    ("reference", ["field_codes_per_coeff", "field_offsets", "sample_indices_per_coeff"],
     "field_codes_per_coeff length must match coeff_data"),
    ("reference", ["field_offsets", "sample_indices_per_coeff"],
     "field_offsets length must match coeff_data"),
    ("reference", ["sample_indices_per_coeff"],
     "sample_indices_per_coeff length must match coeff_data"),
    ("interpolated", ["sample_positions", "field_codes_per_coeff", "field_offsets"],
     "sample_positions length must match coeff_data"),
    ("interpolated", ["field_codes_per_coeff", "field_offsets"],
     "field_codes_per_coeff length must match coeff_data"),
    ("interpolated", ["field_offsets"], "field_offsets length must match coeff_data"),
])
def test_length_checks_in_order(ops, form, wrong, sentence):
    build = reference_args if form == "reference" else interpolated_args
    args = build()
    for name in wrong:
        args[name] = torch.cat([args[name], args[name][:1]])
    with pytest.raises(RuntimeError, match=message_pattern(
            f"add_batched_{form}_source_patches_cuda", SRC, sentence)):
        call(ops, form, args)


def test_interpolated_batched_rejects_an_empty_incident_line(ops):
    with pytest.raises(RuntimeError, match=message_pattern(
            "add_batched_interpolated_source_patches_cuda", SRC, "incident must not be empty")):
        call(ops, "interpolated", interpolated_args(incident=torch.zeros(0)))


@pytest.mark.parametrize("form", ["reference", "interpolated"])
@pytest.mark.parametrize("dtype", [torch.int32, torch.int64])
def test_empty_list_fails_in_the_launch_check(ops, form, dtype):
    build = reference_args if form == "reference" else interpolated_args
    args = build(coeff_data=torch.zeros(0), field_codes_per_coeff=torch.zeros(0, dtype=torch.int32),
                 field_offsets=torch.zeros(0, dtype=dtype))
    if form == "reference":
        args["sample_indices_per_coeff"] = torch.zeros(0, dtype=torch.int32)
    else:
        args["sample_positions"] = torch.zeros(0)
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        call(ops, form, args)


def test_index_tensors_of_any_rank_are_accepted(ops):
    fields = fields3()
    ops.add_batched_reference_source_patches(
        *fields, torch.ones(4), torch.full((1,), 2.0),
        torch.tensor([[0, 1], [2, 0]], dtype=torch.int32),
        torch.tensor([[1], [2], [3], [4]], dtype=torch.int64),
        torch.zeros(2, 2, dtype=torch.int32))
    assert fields[0].view(-1)[[1, 4]].tolist() == [2.0, 2.0]
    assert fields[1].view(-1)[2].item() == 2.0 and fields[2].view(-1)[3].item() == 2.0


def test_interleaved_groups_sum_serially_at_their_lowest_lanes(ops):
    rng = np.random.default_rng(21)
    n = 32 + 9  # the second warp is partial and groups too
    coeff = single_cell_case(rng, n)
    codes = np.array([0] * 24 + [1] * 8 + [2] * 9)
    offsets = np.array(list(range(24)) + list(range(8)) + list(range(9)))
    group_a, group_b = [0, 1, 4], [2, 3, 7]
    offsets[group_a], offsets[group_b] = 0, 2
    offsets[[33, 34, 40]] = 1  # lanes 1, 2, 8 of the partial warp
    fields = fields3()
    start = np.float32(0.3)
    for f, cell in ((0, 0), (0, 2), (2, 1)):
        fields[f].view(-1)[cell] = float(start)
    run_reference(ops, fields, coeff, np.ones(1, np.float32), codes, offsets, np.zeros(n),
                  np.int32)
    x, z = fields[0].view(-1), fields[2].view(-1)
    assert x[0].item() == float(start + serial_sum(coeff[group_a]))
    assert x[2].item() == float(start + serial_sum(coeff[group_b]))
    assert z[1].item() == float(start + serial_sum(coeff[[33, 34, 40]]))
    singles = [i for i in range(24) if i not in group_a + group_b]
    np.testing.assert_array_equal(x[offsets[singles]].numpy(), coeff[singles])
