"""A driver of one's own on examples/slabs.py, for tests/test_slab_layer.py: a CPML grid with
graded x and y spacing, full or compact psi, a soft point source, plane DFTs on the six faces
of a closed box that crosses the slab faces, point DFTs at nodes on and beside them, and
optionally a Drude cube across the slab faces with the permittivity gradient of the points'
summed ez through the reverse chain and its dispersive hook, and a TF/SF plane wave whose
plane crosses every slab face.

run(args, comm) is the rank function slabs.launch runs (module level, so spawned ranks can
import it); it returns, on rank 0, the gathered fields, the box's face and net fluxes (with
the samples' areas and with unit weights), the point DFTs and the gradient."""
import types

import numpy as np
import torch

from fdtd_operators import load_operators, slabs
from fdtd_operators.cpml import cpml_profile
from fdtd_operators.slabs import E_PARTNERS, H_PARTNERS, X, shape

# Tangential (E, H, scale) pairs of a face normal to p: 1/2 Re(E_a H_b* - E_b H_a*), (a, b)
# the axes after p in cyclic order.
FACE_PAIRS = {"x": (("ey", "hz", 0.5), ("ez", "hy", -0.5)),
              "y": (("ez", "hx", 0.5), ("ex", "hz", -0.5)),
              "z": (("ex", "hy", 0.5), ("ey", "hx", -0.5))}


def options(**kw):
    """The driver's arguments (picklable, for spawned ranks)."""
    base = dict(n=(20, 16, 12), pml=4, dt=0.3, steps=60, graded=True, psi="full",
                box=((5, 4, 3), (11, 11, 8)), source=(15, 8, 6), freqs=(0.1, 0.14),
                f0=0.12, width=3.0, eps=1.0, drude=None, gradient=False, bump=None,
                tfsf=None, split="", module=None)
    base.update(kw)
    return types.SimpleNamespace(**base)


class Grid:
    """The global grid every rank builds: graded cells along x and y (widths 1 +- 0.25),
    uniform along z, CPML on all faces, x and y faces zeroed behind it, z faces held."""

    def __init__(self, a):
        self.n, self.dt = tuple(a.n), a.dt
        self.codes = {"x": (4, 4), "y": (4, 4), "z": (1, 1)}
        self.eps = {}
        for c in E_PARTNERS:
            eps = np.ones(shape(c, self.n), np.float32)
            nx, ny, nz = self.n
            eps[nx // 4:3 * nx // 4, ny // 3:2 * ny // 3, nz // 3:2 * nz // 3] = a.eps
            if a.bump and a.bump[0] == c:           # (component, node, added permittivity)
                eps[a.bump[1]] += a.bump[2]
            self.eps[c] = eps
        self.cpml_e, self.cpml_h, self.inv_e, self.inv_h = {}, {}, {}, {}
        for i, (axis, m) in enumerate(zip(X, self.n)):
            x = np.arange(m, dtype=np.float64)
            self.cpml_e[axis] = cpml_profile(x, a.pml, m - 1 - a.pml, a.dt, a.pml)
            self.cpml_h[axis] = cpml_profile(x[:-1] + 0.5, a.pml, m - 1 - a.pml, a.dt, a.pml)
            cells = np.ones(m - 1)
            if a.graded and axis != "z":
                cells = 1 + 0.25 * np.sin(0.9 * np.arange(m - 1) + 1.3 * i)
            dual = np.empty(m)
            dual[1:-1] = (cells[:-1] + cells[1:]) / 2
            dual[0], dual[-1] = cells[0], cells[-1]
            self.inv_h[axis] = torch.tensor(1 / cells, dtype=torch.float32)
            self.inv_e[axis] = torch.tensor(1 / dual, dtype=torch.float32)


def face_planes(a):
    """(normal, side, E node plane q) of the box's six faces; side +1 on hi, -1 on lo."""
    lo, hi = a.box
    return [(p, side, (hi if side > 0 else lo)[i]) for i, p in enumerate(X)
            for side in (-1, 1)]


def plane_shape(c, normal, n):
    full = shape(c, n)
    return tuple(m for axis, m in zip(X, full) if axis != normal)


def run(a, comm):
    ops = load_operators("cpu", a.module)
    g = Grid(a)
    counts = slabs.parse_split(a.split, g.n[0], comm.world)
    slab = slabs.Slab(counts, comm.rank, g.n[0])
    grid = slabs.SlabGrid(ops, g, slab, comm, psi=a.psi, record=a.gradient)
    poles = Drude(ops, g, slab, grid, a) if a.drude else None
    wave = TfsfPlane(ops, g, grid, a) if a.tfsf else None
    f32 = dict(dtype=torch.float32)
    nf = len(a.freqs)
    faces = face_planes(a)
    dft = {}
    for p, side, _ in faces:
        comps = [c for c in E_PARTNERS if c[1] != p] + [c for c in H_PARTNERS if c[1] != p]
        # A plane normal to x has the global y, z shape on every rank (its owner's is read);
        # the others hold the local x planes.
        n = g.n if p == "x" else grid.n_local
        dft[p, side] = {c: (torch.zeros((nf,) + plane_shape(c, p, n), **f32),
                            torch.zeros((nf,) + plane_shape(c, p, n), **f32)) for c in comps}
    points = [(i, a.n[1] // 2, a.n[2] // 2) for i in range(2, a.n[0] - 2, 3)]
    mine = grid.owned_points("ez", points)
    index = [torch.tensor([pt[d] for _, pt in mine], dtype=torch.int64) for d in range(3)]
    point_dft = torch.zeros(nf, len(mine), **f32), torch.zeros(nf, len(mine), **f32)
    w = 2 * np.pi * np.asarray(a.freqs)
    # Sum over steps of ez at each point, in the point's own slot (written by its owner
    # alone: the all_reduce adds zeros), then over the points in list order: every split
    # gives the same bits.
    objective = torch.zeros(len(points), dtype=torch.float64)

    def signal(t):
        u = (t - 5 * a.width) / a.width
        return float(np.exp(-u * u) * np.sin(2 * np.pi * a.f0 * (t - 5 * a.width)))

    for n in range(a.steps):
        comm.step = n
        if wave:
            wave.update_line_h()
        grid.update_h()
        if wave:
            wave.add_h()
        grid.exchange_h()
        if wave:
            wave.update_line_e(signal((n + 1) * a.dt))
        if poles:
            poles.before_e()
        grid.update_e()
        if poles:
            poles.after_e()
        if wave:
            wave.add_e()
        grid.add_point_source("ez", a.source, signal((n + 1) * a.dt))
        grid.exchange_e()
        for q, pt in mine:
            objective[q] += float(grid.f["ez"][pt])
        for kind, t in (("e", (n + 1) * a.dt), ("h", (n + 0.5) * a.dt)):
            cos = [float(np.float32(a.dt * np.cos(wf * t))) for wf in w]
            sin = [float(np.float32(-a.dt * np.sin(wf * t))) for wf in w]
            for (p, side, q) in faces:
                for c, (re, im) in dft[p, side].items():
                    if c[0] != kind:
                        continue
                    if p == "x":
                        li = slab.local_index(c, q)
                        if li is None:
                            continue
                        axis, at = 0, li
                    else:
                        axis, at = X.index(p), q
                    for fi in range(nf):
                        ops.accumulate_plane_observer(grid.f[c], re[fi], im[fi], axis, at,
                                                      cos[fi], sin[fi])
            if kind == "e" and mine:
                for fi in range(nf):
                    ops.accumulate_point_observers(grid.f["ez"], *index, point_dft[0][fi],
                                                   point_dft[1][fi], cos[fi], sin[fi])

    lo, hi = a.box
    bounds = {p: (lo[i], hi[i]) for i, p in enumerate(X)}
    spacing = (g.inv_e, g.inv_h)
    flux = {}
    for weights in ("area", "unit"):
        per_face = []
        for p, side, q in faces:
            pairs = [(e, h, side * s) for e, h, s in FACE_PAIRS[p]]
            box = {axis: b for axis, b in bounds.items() if axis != p}
            per_face.append(slabs.plane_flux(
                ops, slab, comm, dft[p, side], pairs, g.n[0], normal=p, box=box, plane=q,
                spacing=spacing if weights == "area" else None))
        flux[weights] = np.array(per_face)
    grad = None
    if a.gradient:
        def inject(lam, n):                 # J = sum over steps of ez at the owned points
            for _, (i, j, k) in mine:
                lam["ez"][i, j, k] += 1.0

        grad = grid.gradient(inject, poles.reverse if poles else None)
    comm.all_reduce(objective)
    values = comm.gather_object([(q, point_dft[0][:, k].numpy(), point_dft[1][:, k].numpy())
                                 for k, (q, _) in enumerate(mine)])
    result = grid.gather(grad=grad)
    if result is None:
        return None
    re_im = np.zeros((2, nf, len(points)), np.float32)
    for part in values:
        for q, re, im in part:
            re_im[0, :, q], re_im[1, :, q] = re, im
    result.update(objective=np.array([objective.sum().item()]), faces=flux["area"],
                  faces_unit=flux["unit"], points=re_im, split=np.array(counts))
    return result


class Drude:
    """A Drude pole (a.drude = (omega_p, gamma)) in a cube across the slab faces: the current
    J' = decay J + drive E^n before the E update, E -= dt J' / eps after it (before the
    source and the exchange, so a halo gets the corrected E), and its reverse after each
    reverse E step (SlabGrid.gradient's after_e). J is per node: sliced like E, never
    exchanged."""

    def __init__(self, ops, g, slab, grid, a):
        self.ops, self.grid, self.dt = ops, grid, g.dt
        wp, gamma = a.drude
        half = gamma * g.dt / 2
        self.decay = (1 - half) / (1 + half)
        nx, ny, nz = g.n
        self.drive, self.current, self.inv_eps = {}, {}, {}
        for e in E_PARTNERS:
            drive = np.zeros(shape(e, g.n), np.float32)
            drive[nx // 3:2 * nx // 3 + 1, ny // 3:2 * ny // 3, nz // 3:2 * nz // 3] = (
                wp * wp * g.dt / (1 + half))
            self.drive[e] = torch.from_numpy(np.ascontiguousarray(drive[slab.x_slice(e)]))
            self.current[e] = torch.zeros_like(grid.f[e])
            self.inv_eps[e] = (1 / grid.eps[e]).contiguous()
        self.history = []
        self.record = a.gradient
        self.adj_current = {e: torch.zeros_like(grid.f[e]) for e in E_PARTNERS}

    def before_e(self):
        for e in E_PARTNERS:
            self.ops.update_drude_current(self.grid.f[e], self.current[e], self.drive[e],
                                          self.decay)

    def after_e(self):
        for e in E_PARTNERS:
            self.ops.apply_polarization_current(self.grid.f[e], self.current[e],
                                                self.inv_eps[e], self.dt)
        if self.record:
            self.history.append({e: self.current[e].clone() for e in E_PARTNERS})

    def reverse(self, lam, new, step_grad, n):
        for e in E_PARTNERS:
            total = torch.empty_like(lam[e])
            self.ops.reverse_dispersive_correction(total, step_grad[e], self.adj_current[e],
                                                   lam[e], self.history[n][e], self.grid.eps[e],
                                                   self.dt)
            prev = torch.zeros_like(total)
            self.ops.reverse_drude_current(new[e], prev, total, self.drive[e], self.decay)
            self.adj_current[e] = prev


class TfsfPlane:
    """A TF/SF plane normal to y at E node a.tfsf (the total field y >= a), a wave along +y
    with ez and hx (s = +1), its x range [2, nx - 2) crossing every slab face: each rank adds
    the part of the two patches on its owned planes (SlabGrid.owned_patch), the H term before
    exchange_h and the E term before exchange_e. Every rank runs the whole auxiliary line."""

    def __init__(self, ops, g, grid, a):
        self.ops, self.grid, self.a = ops, grid, a.tfsf
        nx, ny, nz = g.n
        self.lead = 6                                   # line node on the plane
        length = ny + 2 * self.lead
        self.line_e = torch.zeros(length)
        self.line_h = torch.zeros(length - 1)
        self.e_decay, self.h_decay = torch.ones(length), torch.ones(length - 1)
        self.e_curl = torch.full((length,), float(g.dt))
        self.h_curl = torch.full((length - 1,), float(g.dt))
        x0, x1 = 2, nx - 2
        self.offset = (x0, self.a, 0)
        # E side: ez[:, a, :] += curl_e * inv_e_y[a] * line_h[lead - 1]; H side (s = +1):
        # hx[:, a - 1, :] += curl_h * inv_h_y[a - 1] * line_e[lead].
        eps = g.eps["ez"][x0:x1, self.a:self.a + 1]
        curl_e = torch.from_numpy(np.ascontiguousarray(g.dt / eps))
        self.patch_e = (curl_e * float(g.inv_e["y"][self.a])).contiguous()
        self.patch_h = torch.full((x1 - x0, 1, nz - 1),
                                  float(g.dt) * float(g.inv_h["y"][self.a - 1]))

    def update_line_h(self):
        self.ops.update_auxiliary_magnetic(self.line_h, self.line_e, self.h_decay, self.h_curl)

    def update_line_e(self, value):
        self.ops.update_auxiliary_electric(self.line_e, self.line_h, self.e_decay, self.e_curl,
                                           1, value)

    def add(self, c, patch, j, line, index):
        part = self.grid.owned_patch(c, patch, (self.offset[0], j, 0))
        if part is not None:
            rows, (li, lj, lk) = part
            self.ops.add_scaled_slice_source_patch(self.grid.f[c], rows, line, index, li, lj,
                                                   lk, 1.0)

    def add_h(self):
        self.add("hx", self.patch_h, self.a - 1, self.line_e, self.lead)

    def add_e(self):
        self.add("ez", self.patch_e, self.a, self.line_h, self.lead - 1)
