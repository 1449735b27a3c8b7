"""examples/slabs.py as a driver of one's own uses it (tests/slab_driver.py): compact psi on
slabs bit-identical to one process, a closed flux box with graded cells, plane flux of every
face pair with its sign, point DFTs on slabs, the reverse hook after the E step, the CPML
argument checks, gather's axes, the launcher's results, errors and threads.

Spawned runs use FDTD_HOST_THREADS=1; their timeouts are three times their two-core time."""
import os
import pathlib
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
import torch

import slab_driver
from fdtd_operators import slabs
from helpers import MODULE

HERE = pathlib.Path(__file__).resolve().parent


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(np.ascontiguousarray(a).view(np.uint32),
                                                 np.ascontiguousarray(b).view(np.uint32))


@pytest.fixture
def one_thread(monkeypatch):
    monkeypatch.setenv("FDTD_HOST_THREADS", "1")


def driver_run(ranks, **kw):
    return slabs.launch(slab_driver.run, slab_driver.options(module=str(MODULE), **kw),
                        ranks=ranks, timeout=60.0)


# (ranks, split): a slab inside the low x run, one across the high run's start, one that
# starts inside the high run (its local rows are all one run from plane 0), a slab of one
# plane on a box face
@pytest.mark.parametrize("ranks,split", [
    (2, "9,11"),
    pytest.param(3, "3,14,3", marks=pytest.mark.slow),
    pytest.param(4, "5,1,7,7", marks=pytest.mark.slow),
])
def test_compact_psi_on_slabs_is_bit_identical_to_one_process(one_thread, ranks, split):
    ref = driver_run(None, psi="compact")
    got = driver_run(ranks, psi="compact", split=split)
    assert list(got["split"]) == [int(v) for v in split.split(",")]
    keys = [k for k in ref if k != "split"]
    assert sorted(keys) == sorted(k for k in got if k != "split")
    assert [k for k in keys if not same_bits(ref[k], got[k])] == []
    # The run reaches the box and every point: a comparison of zeros would prove nothing.
    assert np.abs(ref["faces"]).max() > 1e-6 and np.abs(ref["points"]).min() > 0


def test_compact_psi_keeps_the_full_psi_fields_in_one_process(one_thread):
    # Compact psi holds psi only where b or c is nonzero; elsewhere the full psi stays zero,
    # so the two layouts agree to the compact E update's rounding of its curl term (2.4e-6 of
    # the largest value measured).
    full, compact = driver_run(None), driver_run(None, psi="compact")
    for kind in "eh":
        names = [c for c in slabs.COMPONENTS if c[0] == kind]
        peak = max(np.abs(full[c]).max() for c in names)
        for c in names:
            np.testing.assert_allclose(compact[c], full[c], rtol=0, atol=1e-5 * peak)


@pytest.mark.parametrize("runs,lo,count,local", [
    ((4, 16, 4), 0, 4, (4, 0, 0)),          # inside the low run
    ((4, 16, 4), 2, 16, (2, 14, 2)),        # the low run's tail and the high run's head
    ((4, 16, 4), 12, 8, (0, 4, 4)),         # the high run only
    ((4, 16, 4), 17, 3, (3, 0, 0)),         # starts inside the high run
    ((4, 16, 4), 6, 5, (0, 0, 0)),          # no psi
    ((6, 3, 5), 0, 10, (8, 0, 0)),          # overlapping runs: one run from plane 0
])
def test_compact_runs_are_cut_to_the_local_planes(runs, lo, count, local):
    assert slabs.cut_runs(runs, lo, count) == local
    rows = {m for m in range(lo, lo + count)
            if m < runs[0] or runs[1] <= m < runs[1] + runs[2]}
    low, start, length = local
    assert {lo + m for m in range(low)} | {lo + start + m for m in range(length)} == rows


@pytest.mark.slow
def test_an_empty_box_with_graded_cells_passes_no_net_flux_with_the_sample_areas(one_thread):
    # The source lies outside the box; once the pulse has left the grid, each face's DFT flux
    # is the grid's own energy flux, and the six cancel when each sample's weight is its
    # area from the spacing vectors: measured 4e-7 and 8e-7 of the largest face's flux, and
    # 1.6e-2 and 1.1e-2 with unit weights. A pulse of a narrower band (width 6) leaves the
    # grid within the run; one of width 3 rings on in the CPML's low frequencies, and its
    # cut-off DFT leaves 1e-3 for either weighting.
    out = driver_run(None, n=(28, 24, 20), pml=6, box=((9, 8, 7), (15, 15, 12)),
                     source=(19, 12, 10), dt=0.4, width=6.0, steps=600)
    assert max(np.abs(out[c]).max() for c in slabs.COMPONENTS) < 2e-6      # the pulse left
    through = np.abs(out["faces"]).max(axis=0)
    net = np.abs(out["faces"].sum(axis=0))
    net_unit = np.abs(out["faces_unit"].sum(axis=0))
    assert through.min() > 1e-2
    assert (net < 1e-5 * through).all(), net / through
    assert (net_unit > 5e-3 * through).all(), net_unit / through


def synthetic_dft(normal, pairs, rows, cols, nf=2, seed=5):
    g = torch.Generator().manual_seed(seed)
    return {c: (torch.randn(nf, rows, cols, generator=g), torch.randn(nf, rows, cols,
                                                                      generator=g))
            for e, h, _ in pairs for c in (e, h)}


@pytest.mark.parametrize("normal", ["x", "y", "z"])
def test_plane_flux_takes_every_face_pair_with_its_sign_and_areas(ops, normal):
    nx, ny, nz = 9, 7, 6
    g = slab_driver.Grid(slab_driver.options(n=(nx, ny, nz), pml=2))
    slab = slabs.Slab([nx], 0, nx)
    pairs = slab_driver.FACE_PAIRS[normal]
    spacing = (g.inv_e, g.inv_h)
    extents = {"x": nx, "y": ny, "z": nz}
    rows_axis, cols_axis = [a for a in "xyz" if a != normal]
    # Each pair's samples: extents from the E component of the pair (cells along its axis).
    dft = {}
    want = np.zeros(2)
    for e, h, scale in pairs:
        r = extents[rows_axis] - (e[1] == rows_axis)
        c = extents[cols_axis] - (e[1] == cols_axis)
        part = synthetic_dft(normal, [(e, h, scale)], r, c, seed=len(dft))
        dft.update(part)
        area = np.outer(slabs.sample_widths(e, rows_axis, spacing),
                        slabs.sample_widths(e, cols_axis, spacing))
        for fi in range(2):
            product = sum(part[e][k][fi].double().numpy() * part[h][k][fi].double().numpy()
                          for k in (0, 1))
            want[fi] += scale * (area * product).sum()
    comm = slabs.Comm()
    got = slabs.plane_flux(ops, slab, comm, dft, pairs, nx, normal=normal, spacing=spacing)
    np.testing.assert_allclose(got, want, rtol=2e-5)
    flipped = [(e, h, -s) for e, h, s in pairs]
    assert np.array_equal(slabs.plane_flux(ops, slab, comm, dft, flipped, nx, normal=normal,
                                           spacing=spacing), -got)
    one = slabs.plane_flux(ops, slab, comm, dft, pairs[:1], nx, normal=normal, spacing=spacing)
    assert not np.allclose(one, got)                  # the second pair counts


@pytest.mark.parametrize("pairs,message", [
    ((("ex", "hz", 0.5),), "no tangential E, H pair of a plane normal to z"),
    ((("hx", "ey", 0.5),), "no tangential E, H pair"),
])
def test_plane_flux_refuses_a_pair_off_the_plane(ops, pairs, message):
    dft = synthetic_dft("z", pairs, 4, 4)
    with pytest.raises(ValueError, match=message):
        slabs.plane_flux(ops, slabs.Slab([5], 0, 5), slabs.Comm(), dft, pairs, 5)


def test_the_reverse_hook_runs_after_each_e_step_and_adds_into_the_gradient(ops):
    a = slab_driver.options(n=(10, 8, 8), pml=2, steps=6)
    g = slab_driver.Grid(a)
    slab = slabs.Slab([10], 0, 10)

    def gradient(after_e):
        grid = slabs.SlabGrid(ops, g, slab, slabs.Comm(), record=True)
        for n in range(a.steps):
            grid.update_h()
            grid.update_e()
            grid.add_point_source("ez", (5, 4, 4), 1.0 if n == 0 else 0.0)

        def inject(lam, n):
            lam["ez"][4, 3, 4] += 1.0

        return grid.gradient(inject, after_e)

    calls = []

    def hook(lam, new, step_grad, n):
        calls.append((n, lam["ez"] is not new["ez"], float(new["ez"].abs().sum())))
        step_grad["ez"] += 1.0               # what reverse_dispersive_correction adds into

    plain, hooked = gradient(None), gradient(hook)
    assert [c[0] for c in calls] == list(reversed(range(a.steps)))
    assert all(c[1] and c[2] > 0 for c in calls)        # lam in, the new adjoint out
    torch.testing.assert_close(hooked["ez"], plain["ez"] + a.steps, rtol=1e-6, atol=1e-6)
    assert torch.equal(hooked["ex"], plain["ex"])


def grid_with(changes):
    a = slab_driver.options(n=(10, 8, 6), pml=2)
    g = slab_driver.Grid(a)
    for (kind, axis, k), value in changes.items():
        getattr(g, kind)[axis] = value if k is None else [
            value if i == k else v for i, v in enumerate(getattr(g, kind)[axis])]
    return g


@pytest.mark.parametrize("change,message", [
    ({("cpml_e", "z", 0): torch.ones(5)},
     r"inv_kappa_z of the E updates .* has 5 elements, expected 6 \(the grid's nodes along z\)"),
    ({("cpml_h", "y", 2): torch.zeros(8)},
     r"c_y of the H updates .* has 8 elements, expected 7 \(the grid's cells along y\)"),
    ({("inv_e", "x", None): torch.ones(9)}, r"inv_dx of the E updates .* expected 10"),
])
def test_a_cpml_vector_of_the_wrong_length_is_named_by_its_argument(ops, change, message):
    with pytest.raises(ValueError, match=message):
        slabs.SlabGrid(ops, grid_with(change), slabs.Slab([10], 0, 10), slabs.Comm())


def test_a_psi_of_the_wrong_shape_is_named_with_both_shapes():
    field = torch.zeros(9, 8, 6)
    vectors = [torch.ones(8)] * 3, [torch.ones(6)] * 3
    spacing = torch.ones(8), torch.ones(6)
    with pytest.raises(ValueError, match=r"update_electric_ex_cpml_compressed: psi_y has shape "
                                         r"\(9, 7, 6\), expected \(9, 6, 6\) \(compact: 3 \+ 3"):
        slabs.check_cpml_arguments("update_electric_ex_cpml_compressed", "ex", field,
                                   [torch.zeros(9, 7, 6), torch.zeros(9, 8, 6)], vectors,
                                   spacing, ("y", "z"), [(3, 5, 3), None])
    with pytest.raises(ValueError, match=r"update_electric_ex_cpml: b_z has \(5,\) elements, "
                                         r"expected \(6,\) \(ex's extent along z\)"):
        slabs.check_cpml_arguments("update_electric_ex_cpml", "ex", field,
                                   [field, field], (vectors[0], [torch.ones(6), torch.ones(5),
                                                                 torch.ones(6)]),
                                   spacing, ("y", "z"))


class TwoRanks:
    """gather_object of two ranks, for gather's joins."""

    def gather_object(self, value):
        return [value, {k: v + 100 for k, v in value.items()}]


def test_gather_joins_each_array_along_the_axis_it_is_given():
    arrays = {"ez": np.zeros((2, 3, 4)), "dft_ez_re": np.zeros((2, 3, 4)),
              "planes": np.zeros((2, 3, 4))}
    out = slabs.gather(TwoRanks(), arrays, {"planes": 2, "dft_ez_re": 1})
    assert out["ez"].shape == (4, 3, 4)
    assert out["dft_ez_re"].shape == (2, 6, 4)
    assert out["planes"].shape == (2, 3, 8)
    # SlabGrid's own arrays: the plane DFTs by what was passed, not by their names.
    assert slabs.SlabGrid.owned_axes({"hy": None}) == {"dft_hy_re": 1, "dft_hy_im": 1}


def test_a_rank_function_spawned_ranks_cannot_import_is_refused_before_they_start():
    with pytest.raises(TypeError, match="must be picklable"):
        slabs.launch(lambda args, comm: None, None, ranks=2)
    with pytest.raises(TypeError, match="must be picklable"):
        slabs.launch(slab_driver.run, lambda: None, ranks=2)


@pytest.mark.parametrize("ranks,message", [(0, "--ranks must be 1 or more, not 0")])
def test_launch_raises_instead_of_exiting(ranks, message):
    with pytest.raises(ValueError, match=message):
        slabs.launch(slab_driver.run, None, ranks=ranks)


def raise_on_rank_one(args, comm):
    comm.gather_object(comm.rank)
    if comm.rank == 1:
        raise RuntimeError("rank 1 raised")
    comm.gather_object(comm.rank)
    return comm.rank


def ranks_and_threads(args, comm):
    return comm.gather_object((comm.rank, os.environ.get("FDTD_HOST_THREADS")))


def test_a_failed_spawned_run_raises_run_failed_and_a_good_one_returns_rank_zeros_result(
        one_thread):
    with pytest.raises(slabs.RunFailed, match="rank 1 failed first") as failed:
        slabs.launch(raise_on_rank_one, None, ranks=2, timeout=30.0)
    assert failed.value.culprit == 1
    assert slabs.launch(ranks_and_threads, None, ranks=2, timeout=30.0) == [(0, "1"), (1, "1")]


def test_each_rank_gets_the_process_cpus_over_the_ranks():
    # Two of the machine's CPUs for this process, as taskset -c gives it: two ranks get one
    # host thread each, whatever os.cpu_count() says.
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two CPUs")
    script = textwrap.dedent(f"""
        import os, sys
        sys.path[:0] = [{str(HERE)!r}]
        os.sched_setaffinity(0, {cpus[:2]!r})
        from fdtd_operators import slabs
        import test_slab_layer
        print(slabs.launch(test_slab_layer.ranks_and_threads, None, ranks=2, timeout=30.0))
    """)
    env = {k: v for k, v in os.environ.items() if k != "FDTD_HOST_THREADS"}
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=90)
    assert proc.returncode == 0, proc.stderr
    # The last line: some torch releases' gloo prints its connections on stdout too.
    assert proc.stdout.strip().splitlines()[-1] == "[(0, '1'), (1, '1')]"


@pytest.mark.parametrize("c,offset", [("ez", (3, 1, 2)), ("ex", (4, 0, 0)), ("hy", (17, 2, 1))])
def test_a_patch_across_slab_faces_is_added_by_its_owners_once(c, offset):
    # Split 5, 1, 13, 1 of 20 nodes: a patch of six x planes crosses the one-plane slab. The
    # owned parts, put back at their global planes, are the patch, each plane once.
    nx, counts = 20, [5, 1, 13, 1]
    patch = torch.arange(6 * 2 * 3, dtype=torch.float32).reshape(6, 2, 3)
    planes = nx - (not slabs.x_is_node_indexed(c))
    got = torch.zeros(planes + 6, 2, 3)
    seen = torch.zeros(planes + 6)
    for r in range(len(counts)):
        slab = slabs.Slab(counts, r, nx)
        part = slabs.SlabGrid.owned_patch(types.SimpleNamespace(slab=slab), c, patch, offset)
        if part is None:
            continue
        rows, (li, j, k) = part
        assert (j, k) == offset[1:]
        begin, end = slab.owned(c)
        assert begin <= li and li + rows.shape[0] <= end
        got[slab.lo + li:slab.lo + li + rows.shape[0]] += rows
        seen[slab.lo + li:slab.lo + li + rows.shape[0]] += 1
    i = offset[0]
    inside = min(i + 6, planes) - i
    assert torch.equal(got[i:i + inside], patch[:inside])
    assert torch.equal(seen[i:i + inside], torch.ones(inside)) and seen.sum() == inside


DRUDE = dict(drude=(0.6, 0.1), eps=2.0, gradient=True)


@pytest.mark.parametrize("extra", [
    {},
    # A TF/SF plane normal to y whose patches cross every slab face, with compact psi.
    pytest.param(dict(tfsf=5, psi="compact"), marks=pytest.mark.slow),
])
def test_a_drude_cube_across_slab_faces_gives_the_one_process_gradient(one_thread, extra):
    # The pole's current is per node (sliced like E, never exchanged); its reverse runs in
    # gradient's after_e hook on every rank. Fields, DFTs and gradient: bit for bit.
    ref = driver_run(None, **DRUDE, **extra)
    got = driver_run(3, split="6,1,13", **DRUDE, **extra)
    keys = [k for k in ref if k != "split"]
    assert [k for k in keys if not same_bits(ref[k], got[k])] == []
    assert min(np.abs(ref[f"grad_{e}"]).max() for e in ("ex", "ey", "ez")) > 0.1


@pytest.mark.slow
@pytest.mark.parametrize("c,node,want", [("ez", (13, 8, 6), -0.04809), ("ex", (13, 8, 7), 0.10277)])
def test_the_dispersive_hook_makes_the_gradient_the_objectives_derivative(one_thread, c, node,
                                                                          want):
    # The largest gradients inside the Drude cube against a central difference (h = 0.01):
    # measured -0.048095 and 0.102768 from the chain, -0.048098 and 0.102751 from the
    # difference. Without the hook's pole reverse the chain gives 0.0442 and 0.205.
    grad = driver_run(None, **DRUDE)[f"grad_{c}"][node]
    up, down = (driver_run(None, **dict(DRUDE, gradient=False, bump=(c, node, h)))["objective"]
                for h in (1e-2, -1e-2))
    fd = float((up - down)[0]) / 2e-2
    assert fd == pytest.approx(want, rel=2e-3)
    assert grad == pytest.approx(fd, rel=2e-3)
