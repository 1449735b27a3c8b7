"""Whole-step rows: one time step of the configurations of examples/ (their own step code,
on an n^3 grid), of a Bloch cell and of a Kerr + Lorentz slab, and the standard H + E step
beside the same step written in PyTorch ops.

A step's bytes are the sum of its calls' traffic (`calls.traffic`), counted while the step runs
once through a `Recorder`. Each row's comment sums its calls per component element; the table's
figure per node is a little lower, a component having (n - 1)/n of the nodes or fewer.
"""
import math
import time

import numpy as np
import torch

from .calls import Grid, Recorder, yee_shapes
from .families import Row

E_PARTNERS = {"ex": ("hy", "hz"), "ey": ("hx", "hz"), "ez": ("hx", "hy")}
H_PARTNERS = {"hx": ("ey", "ez"), "hy": ("ex", "ez"), "hz": ("ex", "ey")}


def derivative_axes(component):
    return [i for i in range(3) if i != "xyz".index(component[1])]


def randomise(*tensors):
    """Random fields of the size of a propagating wave: no zero runs, no denormals however many
    steps a row times."""
    generator = torch.Generator().manual_seed(1)
    for t in tensors:
        t.copy_(torch.randn(t.shape, generator=generator) * 0.1)


def step_row(name, make, torch_step=None, size=None, memory=False):
    """`make(ops, n)` returns a step (a function of no arguments) calling the operators
    through `ops`; `torch_step(n)` the same step in torch ops, or None. `size` fixes n (default:
    the bench's grid). `memory`: the bench also reports the row's peak RSS per node."""
    def build(ops, n):
        n = size or n
        recorder = Recorder(ops)
        step = make(recorder, n)
        step()                          # counts the traffic; a rejected call raises here
        recorder.counting = False
        extra = getattr(step, "extra_bytes", 0)
        return step, n ** 3, recorder.bytes + extra, torch_step(n) if torch_step else None
    return Row(name, name, build, kind="step", memory=memory)


def standard_fields(n):
    rng = np.random.default_rng(0)
    f = {k: torch.from_numpy(rng.standard_normal(s, dtype=np.float32))
         for k, s in yee_shapes(n, n, n).items()}
    # Lossless medium at a stable time step: the fields stay finite however long it runs.
    d = {k: torch.ones(v.shape) for k, v in f.items()}
    c = {k: torch.full(v.shape, 0.4) for k, v in f.items()}
    return f, d, c


def standard_step(ops, n):
    """H then E, six standard updates with per-cell coefficient tensors, held faces. 144 B per
    node: 24 B for each of the six updates."""
    f, d, c = standard_fields(n)
    inv_e, inv_h = torch.ones(n), torch.ones(n - 1)

    def step():
        for k, (a, b) in H_PARTNERS.items():
            getattr(ops, f"update_magnetic_{k}_standard")(f[k], f[a], f[b], d[k], c[k], inv_h,
                                                          inv_h, None, None)
        for k, (a, b) in E_PARTNERS.items():
            getattr(ops, f"update_electric_{k}_standard")(f[k], f[a], f[b], d[k], c[k], inv_e,
                                                          inv_e, 0, 0, 0, 0, None, None)
    return step


def torch_standard_step(n):
    """The same step with torch ops: differences scaled by the per-node inverse spacings, then
    field = decay * field -/+ curl * term, on the interior E nodes (the faces are held)."""
    f, d, c = standard_fields(n)
    ex, ey, ez, hx, hy, hz = (f[k] for k in ("ex", "ey", "ez", "hx", "hy", "hz"))
    inv_e, inv_h = torch.ones(n), torch.ones(n - 1)

    def along(axis, v):
        return v.view([-1 if a == axis else 1 for a in range(3)])

    # Views of the regions each update touches: (field, decay, curl, sign, a_hi, a_lo, inv_a,
    # b_hi, b_lo, inv_b); term = (a_hi - a_lo) * inv_a - (b_hi - b_lo) * inv_b.
    i = slice(1, -1)
    inner = inv_e[i]
    updates = [
        (hx, d["hx"], c["hx"], -1, ez[:, 1:, :], ez[:, :-1, :], along(1, inv_h),
         ey[:, :, 1:], ey[:, :, :-1], along(2, inv_h)),
        (hy, d["hy"], c["hy"], -1, ex[:, :, 1:], ex[:, :, :-1], along(2, inv_h),
         ez[1:, :, :], ez[:-1, :, :], along(0, inv_h)),
        (hz, d["hz"], c["hz"], -1, ey[1:, :, :], ey[:-1, :, :], along(0, inv_h),
         ex[:, 1:, :], ex[:, :-1, :], along(1, inv_h)),
        (ex[:, i, i], d["ex"][:, i, i], c["ex"][:, i, i], 1, hz[:, 1:, i], hz[:, :-1, i],
         along(1, inner), hy[:, i, 1:], hy[:, i, :-1], along(2, inner)),
        (ey[i, :, i], d["ey"][i, :, i], c["ey"][i, :, i], 1, hx[i, :, 1:], hx[i, :, :-1],
         along(2, inner), hz[1:, :, i], hz[:-1, :, i], along(0, inner)),
        (ez[i, i, :], d["ez"][i, i, :], c["ez"][i, i, :], 1, hy[1:, i, :], hy[:-1, i, :],
         along(0, inner), hx[i, 1:, :], hx[i, :-1, :], along(1, inner)),
    ]
    scratch = [(torch.empty(u[0].shape), torch.empty(u[0].shape)) for u in updates]

    def step():
        for update, (ta, tb) in zip(updates, scratch):
            field, decay, curl, sign, a_hi, a_lo, inv_a, b_hi, b_lo, inv_b = update
            torch.sub(a_hi, a_lo, out=ta)
            ta.mul_(inv_a)
            torch.sub(b_hi, b_lo, out=tb)
            ta.addcmul_(tb, inv_b, value=-1)
            field.mul_(decay)
            field.addcmul_(curl, ta, value=sign)
    return step


def plane_wave(n, observe, codes=None, slab=False):
    """examples/planewave.py's grid, n nodes along x and n across: its CPML step (hy and ez,
    the TF/SF line, its plane DFTs if `observe`), as slab_transmission.py runs it."""
    from planewave import PlaneWave

    def make(ops, _):
        pml = max(n // 8, 2)
        refl, trans = pml + 2, n - pml - 3
        tfsf = refl + 2
        eps = np.ones(n)
        if slab:
            eps[tfsf + 2:trans - 2] = 4.0
        freqs = np.linspace(0.03, 0.06, 9)
        grid = PlaneWave(ops, eps, 0.5, 200, freqs, tfsf, (refl, trans), pml, "cpu", f0=0.045,
                         width=32.0, ny=n, nz=n)
        if codes is not None:
            grid.e_codes = codes
        randomise(grid.ez, grid.hy)
        count = [0]

        def step():
            k = count[0] % 200
            count[0] += 1
            grid.step_h()
            grid.step_e(k)
            if observe:
                grid.observe(k)
        return step
    return make


def cavity(ops, n):
    """cavity_demo.py's step: its Cavity's H and E steps (standard updates with uniform
    coefficients, held faces: 16 B per component element) and its 120 frequencies of running
    DFT at four point observers (the loop of its main)."""
    from cavity_demo import Cavity
    cav = Cavity(ops, (n, n, n), 0.95, "cpu")
    randomise(*cav.f.values())
    probes = [(n // 3, n // 3), (n // 2 + 1, n // 4), (2 * n // 3, 2 * n // 3 + 1),
              (n // 5, 3 * n // 4)]
    idx = [torch.tensor(v, dtype=torch.int32) for v in zip(*probes)]
    idx.append(torch.full((len(probes),), (n - 1) // 2, dtype=torch.int32))
    freqs = np.linspace(0.12 / 120, 0.12, 120)
    real = torch.zeros(len(freqs), len(probes))
    imag = torch.zeros_like(real)

    def step():
        cav.step_h()
        cav.step_e()
        t = cav.dt
        for f_index, f in enumerate(freqs):
            ops.accumulate_point_observers(cav.f["ez"], *idx, real[f_index], imag[f_index],
                                           cav.dt * math.cos(2 * math.pi * f * t),
                                           -cav.dt * math.sin(2 * math.pi * f * t))
    return step


def bloch_cell(ops, n):
    """A Bloch-periodic cell: the standard H update on the real and the imaginary parts, then
    the three Bloch E updates. 6 x 24 B + 3 x 40 B = 264 B per node."""
    g = Grid(n)
    parts = [{k: g.field(s) for k, s in g.shapes.items()} for _ in range(2)]
    decay = {k: g.full(s, 1.0) for k, s in g.shapes.items()}
    curl = {k: g.full(s, 0.4) for k, s in g.shapes.items()}
    inv_e, inv_h = torch.ones(n), torch.ones(n - 1)
    phases = (0.6, 0.8, 0.6, 0.8)

    def step():
        for f in parts:
            for k, (a, b) in H_PARTNERS.items():
                getattr(ops, f"update_magnetic_{k}_standard")(f[k], f[a], f[b], decay[k],
                                                              curl[k], inv_h, inv_h, None, None)
        re, im = parts
        for k, (a, b) in E_PARTNERS.items():
            getattr(ops, f"update_electric_{k}_bloch")(re[k], im[k], re[a], im[a], re[b], im[b],
                                                       decay[k], curl[k], *phases, inv_e, inv_e)
    return step


def kerr_lorentz_slab(ops, n):
    """The Kerr and dispersive chain of docs/adjoint.md, forward: full-psi CPML H, the Kerr
    curl of each E component from E^n, a Lorentz pole (drive zero outside the slab), the CPML E
    update with the Kerr curl, the polarization current. Per node 3 x (40 + 28 + 24 + 40 +
    16) = 444 B."""
    g = Grid(n)
    f = {k: g.field(s) for k, s in g.shapes.items()}
    calls = []
    for k, (a, b) in H_PARTNERS.items():
        calls.append((f"update_magnetic_{k}_cpml", g.call(ops, f"update_magnetic_{k}_cpml",
                                                          **{k: f[k], a: f[a], b: f[b]})))
    kerr_curl = {k: g.full(g.shapes[k], 0.4) for k in E_PARTNERS}
    for k in E_PARTNERS:
        calls.append((f"update_kerr_{k}_curl", g.call(
            ops, f"update_kerr_{k}_curl", dynamic_curl=kerr_curl[k], ex=f["ex"], ey=f["ey"],
            ez=f["ez"])))
    for k, (a, b) in E_PARTNERS.items():
        drive = torch.zeros(g.shapes[k])
        drive[n // 3:2 * n // 3] = 0.05              # the slab: a third of the x planes
        current = g.field(g.shapes[k], 0.01)
        calls.append(("update_lorentz_current", g.call(
            ops, "update_lorentz_current", electric=f[k], polarization=g.field(g.shapes[k]),
            current=current, drive=drive)))
        calls.append((f"update_electric_{k}_cpml", g.call(
            ops, f"update_electric_{k}_cpml", **{k: f[k], a: f[a], b: f[b]},
            curl=kerr_curl[k])))
        calls.append(("apply_polarization_current", g.call(
            ops, "apply_polarization_current", electric=f[k], current=current,
            inv_permittivity=g.full(g.shapes[k], 1.0))))
    # Order of the chain: H, all Kerr curls, then per component pole, E update, correction.

    def step():
        for name, args in calls:
            getattr(ops, name)(*args)
    return step


def permittivity_gradient(ops, n):
    """permittivity_gradient.py's Box: one forward step (standard H and E, the soft source, the
    point observer, H kept for the reverse pass) and one reverse step (seed, the transposes onto
    H and E with the eps gradient, its sum, the H decay). Per node: forward 144 B + 24 B for
    the copy of H; reverse 3 x (24 + 48 + 12 + 12) B = 288 B; 456 B in all."""
    from permittivity_gradient import CELLS, Box
    eps = torch.ones(yee_shapes(n, n, n)["ez"])
    for cell in CELLS:
        eps[cell] = 2.0
    steps = 8
    box = Box(ops, eps, 0.5, steps, 0.11, "cpu", nodes=(n, n, n))
    f = box.zeros(box.shapes)
    adj = box.adjoint_state()
    randomise(*f.values(), *(t for group in adj.values() for t in group.values()))
    re, im = torch.zeros(1), torch.zeros(1)
    g_re, g_im = torch.ones(1, 1), torch.ones(1, 1)
    count = [0]

    def step():
        k = count[0] % steps
        count[0] += 1
        h_mid = box.forward_step(k, f, re, im, keep_h=True)
        box.reverse_step(k, h_mid, adj, g_re, g_im)
    # The copy of H at the half step is a torch clone: each element read and written.
    step.extra_bytes = 8 * sum(f[h].numel() for h in H_PARTNERS)
    return step


def cpml_gradient(part):
    """cpml_gradient.py's CpmlBox (docs/adjoint.md's CPML chain: an open box with per-node
    permittivity): `part` "forward" is one forward step as the run without records makes it,
    "reverse" one reverse step from a recorded step, "forward + reverse" both, the forward
    copying H and the E psi into the step's records (a checkpointed segment's buffers).

    Per node: forward 3 x 32 B (H, uniform coefficients) + 3 x 40 B (E); the records 9 x 8 B;
    reverse 3 x 64 B (E) + 6 x 12 B (its backward difference adjoints) + 3 x 12 B (the
    gradient sum) + 3 x 40 B (H) + 6 x 12 B (the forward difference adjoints). The reverse row
    also gives each family's share of its time (`shares`)."""
    def make(ops, n):
        from cpml_gradient import CpmlBox, cube_permittivity
        box = CpmlBox(ops, n, cube_permittivity(n))
        state = box.initial_state()
        kept = box.record_buffers()
        adj = box.adjoint_state()
        randomise(*state["f"].values(), *state["psi"].values(), *kept.values(),
                  *(t for v in adj.values() for t in v.values()))
        steps = 8
        seeds = (torch.ones(1, steps), torch.zeros(1, steps), torch.ones(1, 1), torch.zeros(1, 1))
        count = [0]

        def forward():
            box.forward_step(count[0] % steps, state, record=kept if part != "forward" else None)

        def reverse(timer=None):
            box.reverse_step(count[0] % steps, kept, adj, seeds, timer)

        def step():
            if part != "reverse":
                forward()
            if part != "forward":
                reverse()
            count[0] += 1

        def shares(repeats=5):
            """Seconds of each reverse family over `repeats` reverse steps, over their sum."""
            seconds = {}

            def timer(family, op, *args):
                started = time.perf_counter()
                op(*args)
                seconds[family] = seconds.get(family, 0.0) + time.perf_counter() - started
            for _ in range(repeats):
                reverse(timer)
            total = sum(seconds.values())
            return {k: v / total for k, v in seconds.items()}
        if part == "reverse":
            step.shares = shares
        if part == "forward + reverse":
            # The records are torch copies: each element read and written.
            step.extra_bytes = 8 * sum(t.numel() for t in kept.values())
        return step
    return make


BOX_PML = 10                    # CPML cells on each face of the box


def open_box(psi="full", coefficients="uniform", uniform_tensor=torch.empty):
    """The 3-D box a user writes from docs/operators.md: vacuum on unit cells, n^3 nodes, CPML
    slabs of BOX_PML cells on all six faces backed by held (PEC) faces, a soft point source
    (`add_source_patch` of one cell into ez at the centre). A step is the three CPML H
    updates, the three CPML E updates and the source.

    `psi`: "full" (psi of the component's shape, `_cpml`) or "compact" (`_cpml_compressed`:
    a BOX_PML-row run at each end of each derivative axis). `coefficients`: "uniform" (both
    scalars given; their decay and curl tensors made by `uniform_tensor`: torch.empty, since
    the updates never read them, docs/operators.md) or "per-cell" (decay 1 and curl dt as
    tensors, no scalars)."""
    from fdtd_operators.cpml import cpml_profile

    def make(ops, n):
        pml = min(BOX_PML, n // 4)
        dt = 0.5
        shapes = yee_shapes(n, n, n)
        f = {k: torch.zeros(s) for k, s in shapes.items()}
        randomise(*f.values())
        if coefficients == "uniform":
            decay = {k: uniform_tensor(s) for k, s in shapes.items()}
            curl = {k: uniform_tensor(s) for k, s in shapes.items()}
            scalars = (1.0, dt)
        else:
            decay = {k: torch.ones(s) for k, s in shapes.items()}
            curl = {k: torch.full(s, dt) for k, s in shapes.items()}
            scalars = (None, None)
        calls = []
        for k, s in shapes.items():
            electric = k[0] == "e"
            partners = [f[p] for p in (E_PARTNERS if electric else H_PARTNERS)[k]]
            vectors, inv, psis, runs = [], [], [], []
            for axis in derivative_axes(k):
                extent = s[axis]
                # E nodes sit on integer positions along their derivative axes, H cells half
                # way between.
                x = np.arange(extent) + (0.0 if electric else 0.5)
                vectors += cpml_profile(x, pml, n - 1 - pml, dt, pml)
                inv.append(torch.ones(extent))
                psi_shape = list(s)
                if psi == "compact":
                    psi_shape[axis] = 2 * pml
                    runs += [pml, extent - pml, pml]
                psis.append(torch.zeros(psi_shape))
            codes = [0, 0, 0, 0] if electric else []
            kind = "electric" if electric else "magnetic"
            name = f"update_{kind}_{k}_cpml" + ("_compressed" if psi == "compact" else "")
            calls.append((name, [f[k], *partners, decay[k], curl[k], *psis, *vectors, *inv,
                                 *codes, *runs, *scalars]))
        patch = torch.ones(1, 1, 1)
        centre = (n // 2, n // 2, (n - 1) // 2)
        count = [0]

        def step():
            for name, args in calls:
                getattr(ops, name)(*args)
            t = count[0] * dt
            count[0] += 1
            ops.add_source_patch(f["ez"], patch, *centre, math.sin(0.3 * t))
        step.fields = f
        return step
    return make


def rows(n, box=None):
    """The rows on an n^3 grid; the open-box rows on a box^3 grid (default n)."""
    half = max(n // 2, 4)
    box = box or n
    return [
        # 144 B per node (six 24 B updates).
        step_row(f"standard H+E step {half}^3", standard_step, torch_standard_step, size=half),
        step_row(f"standard H+E step {n}^3", standard_step, torch_standard_step),
        # hy full-psi CPML with uniform coefficients (32 B per hy element) and ez full-psi
        # CPML (40 B per ez element): about 71 B per node; the TF/SF line adds under 1%.
        step_row("planewave CPML step, codes 0,0,2,2", plane_wave(n, observe=False)),
        step_row("planewave CPML step, codes 0,0,0,0", plane_wave(n, False, codes=(0, 0, 0, 0))),
        # The same plus 9 frequencies of plane DFTs of ez and hy on two planes (20 B per plane
        # element each): 71 B + 2 x 2 x 9 x 20 B / n, about 77 B per node.
        step_row("slab_transmission step", plane_wave(n, observe=True, slab=True)),
        # Six 16 B updates (uniform coefficients): 96 B per node; the 120 point-observer calls
        # move little but cost a call each.
        step_row("cavity_demo step", cavity),
        step_row("Bloch cell step", bloch_cell),
        step_row("Kerr + Lorentz slab step", kerr_lorentz_slab),
        step_row("permittivity_gradient forward + reverse step", permittivity_gradient),
        # docs/adjoint.md's CPML chain on an open box with per-node permittivity: its forward
        # step (216 B per node), its reverse step (492 B) with each family's share, and both
        # with the forward's records (780 B).
        step_row("CPML gradient: forward step", cpml_gradient("forward")),
        step_row("CPML gradient: reverse step", cpml_gradient("reverse")),
        step_row("CPML gradient: forward + reverse step", cpml_gradient("forward + reverse")),
        # The open box, per node: six full-psi CPML updates of 32 B with uniform coefficients
        # (field read and written, two partners, two psi read and written), 192 B; 240 B with
        # per-cell coefficients (decay and curl read, 8 B more per update); the compact form
        # 16 B per update plus its psi runs, 16 B x 2 x 2 x BOX_PML / box per update: about
        # 120 B at 160^3. Each also gives its peak RSS per node (bench.py).
        step_row(f"open box {box}^3: full-psi CPML, uniform coefficients", open_box(), size=box,
                 memory=True),
        step_row(f"open box {box}^3: full-psi CPML, per-cell coefficients",
                 open_box(coefficients="per-cell"), size=box, memory=True),
        step_row(f"open box {box}^3: compact-psi CPML, uniform coefficients",
                 open_box(psi="compact"), size=box, memory=True),
    ]
