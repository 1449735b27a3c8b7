"""A 3-D run split along x into slabs over torch.distributed, bit-identical to one process.

The grid (CPML on all six faces, a dielectric block, a soft point source in ez) is cut along
x into one slab per rank. Each rank holds its own node planes plus one halo plane on each
side it shares with a neighbour, and steps its local arrays as a grid of their own. Per step:
H update, halo exchange of the H planes the E update reads (hy, hz, to the right), E update,
the source, halo exchange of the E planes the next H update reads (ey, ez, to the left), and
a plane DFT of ex, ey, hx, hy on a z plane that crosses every slab. The flux through that
plane is reduced with all_reduce; with --gradient the permittivity gradient of that flux runs
through the reverse CPML chain on the slabs. docs/distributed.md has the recipe.

    torchrun --nproc-per-node 3 examples/distributed_slabs.py          # gloo, CPU tensors
    python examples/distributed_slabs.py --ranks 3 --split 7,1,12      # spawned locally
    python examples/distributed_slabs.py --ranks 1 --gradient --out ref.npz
    python examples/distributed_slabs.py --scaling                     # strong/weak scaling

Every rank runs the same code on its slab; --ranks 1 (or no launcher) is the one-process
run, and --out writes the gathered fields, DFTs, flux and gradient for a bit comparison.
"""
import argparse
import datetime
import os
import pathlib
import sys
import tempfile
import time
import traceback

import numpy as np
import torch
import torch.distributed as dist

from output import save_figure
from planewave import MODULES, cpml_profile, load_operators

X = "xyz"
E_PARTNERS = {"ex": ("hy", "hz"), "ey": ("hx", "hz"), "ez": ("hx", "hy")}
H_PARTNERS = {"hx": ("ey", "ez"), "hy": ("ex", "ez"), "hz": ("ex", "ey")}
COMPONENTS = tuple(E_PARTNERS) + tuple(H_PARTNERS)
PLANE_E, PLANE_H = ("ex", "ey"), ("hx", "hy")   # tangential to the z observer plane
# Flux normal to z, 1/2 Re(Ex Hy* - Ey Hx*): each E component with the H component sharing its
# samples, and the sign of its product.
FLUX_PAIRS = (("ex", "hy", 0.5), ("ey", "hx", -0.5))


def derivative_axes(c):
    return [a for a in X if a != c[1]]


def pos_neg(c):
    """Derivative axes of component c named as the reverse operators name them."""
    i = X.index(c[1])
    return X[(i + 1) % 3], X[(i + 2) % 3]


def x_is_node_indexed(c):
    """True for the components whose x index counts nodes (ey, ez, hx), false for cells."""
    return (c[0] == "e") != (c[1] == "x")


def shape(c, n):
    nx, ny, nz = n
    if c[0] == "e":
        return tuple(m - (a == c[1]) for a, m in zip(X, (nx, ny, nz)))
    return tuple(m - (a != c[1]) for a, m in zip(X, (nx, ny, nz)))


def parse_split(text, nx, ranks):
    """Node planes owned by each rank: the --split list, or as even as nx allows."""
    if text:
        counts = [int(v) for v in text.split(",")]
        if len(counts) != ranks:
            raise ValueError(f"--split lists {len(counts)} slabs for {ranks} ranks")
    else:
        if ranks > nx:
            raise ValueError(f"{ranks} ranks cannot split {nx} x node planes")
        counts = [nx // ranks + (r < nx % ranks) for r in range(ranks)]
    if min(counts) < 1:
        raise ValueError(f"every slab needs at least one x node plane (--split {text})")
    if sum(counts) != nx:
        raise ValueError(f"--split sums to {sum(counts)} planes, the grid has {nx}")
    return counts


class Slab:
    """Rank r owns nodes [a, b) and cells [a, min(b, nx - 1)); its arrays hold nodes [lo, hi):
    one halo node below a (a rank on its left) and one above b - 1 (a rank on its right)."""

    def __init__(self, counts, rank, nx):
        self.rank, self.ranks, self.nx = rank, len(counts), nx
        self.a = sum(counts[:rank])
        self.b = self.a + counts[rank]
        self.left = rank - 1 if rank > 0 else None
        self.right = rank + 1 if rank + 1 < len(counts) else None
        self.lo = self.a - (self.left is not None)
        self.hi = self.b + (self.right is not None)
        self.nodes = self.hi - self.lo

    def owned(self, c):
        """Local x range [begin, end) of the planes of c this rank owns."""
        end = self.b if x_is_node_indexed(c) else min(self.b, self.nx - 1)
        return self.a - self.lo, end - self.lo

    def x_slice(self, c):
        """Global x planes of c held in the local arrays."""
        n = self.nodes if x_is_node_indexed(c) else self.nodes - 1
        return slice(self.lo, self.lo + n)


class Comm:
    """Point-to-point plane exchange and reductions; a no-op set for a single process."""

    def __init__(self, active):
        self.active, self.seconds = active, 0.0

    def exchange(self, sends, recvs):
        """sends: (plane, peer) pairs; recvs: (destination plane, peer) pairs, in the same
        component order on both sides, so the k-th plane a rank sends to a peer is the k-th
        plane that peer receives from it."""
        if not self.active or not (sends or recvs):
            return
        started = time.perf_counter()
        works = [dist.isend(t.contiguous(), peer, tag=k) for k, (t, peer) in enumerate(sends)]
        buffers = [(torch.empty_like(dst), dst, peer) for dst, peer in recvs]
        works += [dist.irecv(buf, peer, tag=k) for k, (buf, _, peer) in enumerate(buffers)]
        for w in works:
            w.wait()
        for buf, dst, _ in buffers:
            dst.copy_(buf)
        self.seconds += time.perf_counter() - started

    def all_reduce(self, tensor, op=None):
        if self.active:
            dist.all_reduce(tensor, op=op or dist.ReduceOp.SUM)
        return tensor


class Problem:
    """The global grid every rank builds identically: coefficients, CPML and spacing
    vectors, source and observer; a rank then slices its part."""

    def __init__(self, args):
        self.n = tuple(args.nodes)
        self.dt, self.steps, self.pml = args.dt, args.steps, args.pml
        self.codes = {a: tuple(args.codes[2 * i:2 * i + 2]) for i, a in enumerate(X)}
        self.freqs = list(args.freqs)
        nx, ny, nz = self.n
        self.source = (nx // 3, ny // 2, nz // 2 - 1)
        self.plane = nz // 2 + 1
        self.eps = {}
        for c in E_PARTNERS:
            eps = np.ones(shape(c, self.n), np.float32)
            # A block across the middle slabs, off-centre in y and z.
            eps[nx // 4:3 * nx // 4, ny // 3:2 * ny // 3 + 1, nz // 3:nz // 2 + 1] = args.eps
            self.eps[c] = eps
        # CPML and spacing vectors of E nodes (positions m) and H cells (m + 1/2) per axis;
        # the spacings vary a little so that a wrongly sliced vector shows.
        self.cpml_e, self.cpml_h, self.inv_e, self.inv_h = {}, {}, {}, {}
        for a, m in zip(X, self.n):
            x = np.arange(m, dtype=np.float64)
            self.cpml_e[a] = cpml_profile(x, self.pml, m - 1 - self.pml, self.dt, self.pml)
            self.cpml_h[a] = cpml_profile(x[:-1] + 0.5, self.pml, m - 1 - self.pml, self.dt,
                                          self.pml)
            self.inv_e[a] = torch.tensor(1 / (1 + 0.04 * np.cos(0.7 * x)), dtype=torch.float32)
            self.inv_h[a] = torch.tensor(1 / (1 + 0.04 * np.cos(0.7 * x[:-1] + 0.35)),
                                         dtype=torch.float32)
        # DFT weights of every step, float32 as the observer and the reverse seed use them:
        # E after step n at (n + 1) dt, H at (n + 1/2) dt.
        s = np.arange(self.steps)
        self.packs = {}
        for kind, t in (("e", (s + 1) * self.dt), ("h", (s + 0.5) * self.dt)):
            w = 2 * np.pi * np.outer(self.freqs, t)
            self.packs[kind] = (torch.tensor(self.dt * np.cos(w), dtype=torch.float32),
                                torch.tensor(-self.dt * np.sin(w), dtype=torch.float32))
        self.f0, self.width = args.f0, 6.0

    def signal(self, t):
        u = (t - 3.5 * self.width) / self.width
        return float(np.exp(-u * u) * np.sin(2 * np.pi * self.f0 * (t - 3.5 * self.width)))


class SlabRun:
    """One rank's arrays and time loop."""

    def __init__(self, ops, problem, slab, comm, args, device):
        self.ops, self.p, self.slab, self.comm, self.device = ops, problem, slab, comm, device
        self.mode = args.e_update
        self.adjoint_exchange = args.adjoint_exchange
        p, s = problem, slab
        f32 = dict(dtype=torch.float32, device=device)
        self.n_local = (s.nodes, p.n[1], p.n[2])
        self.f = {c: torch.zeros(shape(c, self.n_local), **f32) for c in COMPONENTS}
        self.decay = {c: torch.ones_like(self.f[c]) for c in COMPONENTS}
        self.eps = {c: torch.from_numpy(np.ascontiguousarray(p.eps[c][s.x_slice(c)])).to(device)
                    for c in E_PARTNERS}
        self.curl = {c: (p.dt / self.eps[c]).contiguous() for c in E_PARTNERS}
        self.curl.update({c: torch.full_like(self.f[c], p.dt) for c in H_PARTNERS})

        def local(vectors, a, count):
            # x vectors start at this slab's first local plane; y and z are whole.
            cut = slice(s.lo, s.lo + count) if a == "x" else slice(None)
            return [v[cut].contiguous().to(device) for v in vectors]

        self.cpml_e = {a: local(p.cpml_e[a], a, s.nodes) for a in X}       # (ik, b, c)
        self.cpml_h = {a: local(p.cpml_h[a], a, s.nodes - 1) for a in X}
        self.inv_e = {a: local([p.inv_e[a]], a, s.nodes)[0] for a in X}
        self.inv_h = {a: local([p.inv_h[a]], a, s.nodes - 1)[0] for a in X}
        self.psi = {(c, a): torch.zeros_like(self.f[c]) for c in COMPONENTS
                    for a in derivative_axes(c)}
        self.codes = {c: self.face_codes(c) for c in E_PARTNERS}
        self.patch = torch.ones(1, 1, 1, **f32)
        nf = len(p.freqs)
        self.dft = {c: (torch.zeros((nf,) + self.f[c].shape[:2], **f32),
                        torch.zeros((nf,) + self.f[c].shape[:2], **f32))
                    for c in PLANE_E + PLANE_H}
        self.packs = {k: tuple(t.to(device) for t in v) for k, v in p.packs.items()}
        self.record = args.gradient
        self.history = []

    # -- face codes --------------------------------------------------------------------
    def face_codes(self, c):
        """The four codes of E component c in schema order. The full-psi CPML update holds an
        inner slab face (code 0): a halo node is the neighbour's to update. The bounded update
        gets the global codes and treats the local arrays as a component of their own, with
        the update range cut to the owned planes (see bounded_e)."""
        out = []
        for a in derivative_axes(c):
            low, high = self.p.codes[a]
            if a == "x" and self.mode == "cpml":
                low = low if self.slab.left is None else 0
                high = high if self.slab.right is None else 0
            out += [low, high]
        return out

    # -- forward step --------------------------------------------------------------------
    def update_h(self):
        ops, f = self.ops, self.f
        for h, (e1, e2) in H_PARTNERS.items():
            a1, a2 = derivative_axes(h)
            getattr(ops, f"update_magnetic_{h}_cpml")(
                f[h], f[e1], f[e2], self.decay[h], self.curl[h], self.psi[h, a1],
                self.psi[h, a2], *self.cpml_h[a1], *self.cpml_h[a2], self.inv_h[a1],
                self.inv_h[a2], None, None)

    def update_e(self):
        ops, f = self.ops, self.f
        for e, (h1, h2) in E_PARTNERS.items():
            a1, a2 = derivative_axes(e)
            if self.mode == "cpml":
                getattr(ops, f"update_electric_{e}_cpml")(
                    f[e], f[h1], f[h2], self.decay[e], self.curl[e], self.psi[e, a1],
                    self.psi[e, a2], *self.cpml_e[a1], *self.cpml_e[a2], self.inv_e[a1],
                    self.inv_e[a2], *self.codes[e], None, None)
            else:
                self.bounded_e(e, h1, h2, a1, a2)

    def bounded_e(self, e, h1, h2, a1, a2):
        """Standard x-slab update of the owned planes, then the CPML part of each derivative.

        The launcher picks its kernel from the codes it sees: honest offsets would make it
        hold both x faces of an inner slab and take the interior kernel (with its fused
        curl term) where the one-process run, with a global x code 3, 4 or 5, takes the
        general one. So every rank passes the global codes, offset 0 and its local extent,
        and the range of its owned planes: each owned node is computed by the kernel, and
        the formula, the one-process run uses for it. The corrections see the local arrays
        the same way: offsets 0, local full sizes, x vectors sliced from the local origin."""
        ops, f = self.ops, self.f
        begin, end = self.slab.owned(e)
        nx_e = f[e].shape[0]
        getattr(ops, f"update_electric_{e}_standard_bounded")(
            f[e], f[h1], f[h2], self.decay[e], self.curl[e], self.inv_e[a1], self.inv_e[a2],
            *self.codes[e], begin, end, 0, nx_e, None, None)
        sizes = dict(zip(X, f[e].shape))
        for normal in (a1, a2):
            tangent = a2 if normal == a1 else a1
            getattr(ops, f"apply_electric_{e}_cpml_{normal}_correction")(
                f[e], f["h" + tangent], self.curl[e], self.psi[e, normal],
                *self.cpml_e[normal], self.inv_e[normal], 0, 0, 0, *self.p.codes[tangent],
                sizes[tangent], sizes[normal])

    def exchange_h(self):
        """hy and hz of the last owned cell go right: the neighbour's E update of its first
        node reads them as its cell below."""
        s, f = self.slab, self.f
        last = s.owned("hy")[1] - 1
        sends = [(f[c][last], s.right) for c in ("hy", "hz")] if s.right is not None else []
        recvs = [(f[c][0], s.left) for c in ("hy", "hz")] if s.left is not None else []
        self.comm.exchange(sends, recvs)

    def exchange_e(self):
        """ey and ez of the first owned node go left: the neighbour's H update of its last
        cell reads them as its node above."""
        s, f = self.slab, self.f
        first = s.owned("ey")[0]
        sends = [(f[c][first], s.left) for c in ("ey", "ez")] if s.left is not None else []
        recvs = [(f[c][-1], s.right) for c in ("ey", "ez")] if s.right is not None else []
        self.comm.exchange(sends, recvs)

    def add_source(self, n):
        i, j, k = self.p.source
        begin, end = self.slab.owned("ez")
        li = i - self.slab.lo
        if begin <= li < end:
            self.ops.add_source_patch(self.f["ez"], self.patch, li, j, k,
                                      self.p.signal((n + 1) * self.p.dt))

    def observe(self, n):
        for c in PLANE_E + PLANE_H:
            w_cos, w_sin = self.p.packs[c[0]]          # host copies: scalars, no device sync
            re, im = self.dft[c]
            for fi in range(len(self.p.freqs)):
                self.ops.accumulate_plane_observer(self.f[c], re[fi], im[fi], 2, self.p.plane,
                                                   float(w_cos[fi, n]), float(w_sin[fi, n]))

    def run(self):
        """The time loop; returns the seconds of steps 1 onwards and their share in exchange
        (step 0 also starts the host runtime's helper threads)."""
        for n in range(self.p.steps):
            if n == 1:
                started, exchanged = time.perf_counter(), self.comm.seconds
            self.update_h()
            self.exchange_h()
            if self.record:
                psi_e = {(e, a): self.psi[e, a].clone() for e in E_PARTNERS
                         for a in derivative_axes(e)}
                self.history.append(({h: self.f[h].clone() for h in H_PARTNERS}, psi_e))
            self.update_e()
            self.add_source(n)
            self.exchange_e()
            self.observe(n)
        if self.p.steps < 2:
            return 0.0, 0.0
        return time.perf_counter() - started, self.comm.seconds - exchanged

    # -- flux ----------------------------------------------------------------------------
    def flux(self):
        """Flux through the plane per frequency. Each global row of each pair has its own slot
        of `out`, written by its owner alone, so the all_reduce adds zeros to it and is exact;
        the slots are then summed in one fixed order on every rank."""
        p, s = self.p, self.slab
        nx, nf = p.n[0], len(p.freqs)
        rows = {"ex": 0, "ey": nx - 1}                      # slot offsets of the two pairs
        out = torch.zeros(nf * 2 * (2 * nx - 1), dtype=torch.float32, device=self.device)
        for e, h, scale in FLUX_PAIRS:
            begin, end = s.owned(e)
            weights = torch.ones(self.dft[e][0].shape[2], dtype=torch.float32,
                                 device=self.device)
            zero = torch.zeros_like(weights)
            for fi in range(nf):
                for part in (0, 1):
                    ea, hb = self.dft[e][part][fi], self.dft[h][part][fi]
                    for li in range(begin, end):
                        slot = (fi * 2 + part) * (2 * nx - 1) + rows[e] + s.lo + li
                        # (ea, eb, ha, hb): ex with hy as (E_a, H_b), ey with hx as (E_b, H_a).
                        args = ((ea[li], zero, zero, hb[li]) if e == "ex"
                                else (zero, ea[li], hb[li], zero))
                        self.ops.plane_flux_reduce(*args, weights, out, slot, abs(scale))
        self.comm.all_reduce(out)
        return out.double().reshape(nf, -1).sum(dim=1).cpu().numpy()

    # -- gradient ------------------------------------------------------------------------
    def seeds(self):
        """dJ/d(accumulator) of J = sum over frequencies of the flux, on the owned rows."""
        g = {}
        for e, h, scale in FLUX_PAIRS:
            for c, other in ((e, h), (h, e)):
                re, im = (scale * t for t in self.dft[other])
                begin, end = self.slab.owned(c)
                mask = torch.zeros_like(re)
                mask[:, begin:end] = 1
                g[c] = ((re * mask).contiguous(), (im * mask).contiguous())
        return g

    def gradient(self):
        """Permittivity gradient of J through the reverse CPML chain, on the slab."""
        ops, p, s = self.ops, self.p, self.slab
        zeros = {c: torch.zeros_like(self.f[c]) for c in COMPONENTS}
        lam = {c: z.clone() for c, z in zeros.items()}
        lam_psi = {k: torch.zeros_like(v) for k, v in self.psi.items()}
        new_psi = {k: torch.zeros_like(v) for k, v in self.psi.items()}
        d = {k: torch.zeros_like(v) for k, v in self.psi.items()}
        new = {c: z.clone() for c, z in zeros.items()}
        grad = {e: torch.zeros_like(self.f[e]) for e in E_PARTNERS}
        step_grad = {e: torch.zeros_like(self.f[e]) for e in E_PARTNERS}
        # The H adjoints hy and hz that take x differences carry one more x plane on a rank
        # with a right neighbour: there the local last node is a halo node, and its
        # difference adjoint (received) must reach the last owned cell as it does in one
        # process. The difference kernel leaves out the last node of the array it is given,
        # so the array is made one plane longer; the extra plane is scratch.
        extend = (s.right is not None and s.b < p.n[0] - 1
                  and self.adjoint_exchange == "difference")
        mu_ext = {h: torch.zeros((self.f[h].shape[0] + extend,) + self.f[h].shape[1:],
                                 dtype=torch.float32, device=self.device) for h in H_PARTNERS}
        mu = {h: mu_ext[h][:self.f[h].shape[0]] for h in H_PARTNERS}
        g = self.seeds()
        ce, se = self.packs["e"]
        ch, sh = self.packs["h"]
        for n in reversed(range(p.steps)):
            h_mid, psi_before = self.history[n]
            for c in PLANE_E:
                ops.seed_inject_plane(lam[c], *g[c], ce, se, 2, p.plane, n)
            for c in PLANE_H:
                ops.seed_inject_plane(lam[c], *g[c], ch, sh, 2, p.plane, n)
            for e, (h1, h2) in E_PARTNERS.items():
                P, Q = pos_neg(e)
                a1, a2 = derivative_axes(e)
                getattr(ops, f"reverse_electric_component_{e}_cpml")(
                    new[e], step_grad[e], new_psi[e, P], new_psi[e, Q], d[e, P], d[e, Q],
                    lam[e], lam_psi[e, P], lam_psi[e, Q], self.decay[e], self.curl[e],
                    self.eps[e], psi_before[e, P], psi_before[e, Q],
                    *self.reverse_vectors(self.cpml_e[P]), *self.reverse_vectors(self.cpml_e[Q]),
                    h_mid[h1], h_mid[h2], self.inv_e[a1], self.inv_e[a2], *self.codes[e])
                ops.accumulate_in_place(grad[e], step_grad[e])
            for h in H_PARTNERS:
                mu[h].copy_(lam[h])
                mu_ext[h][mu[h].shape[0]:].zero_()
            self.backward_differences(d, mu_ext, mu)
            for h in H_PARTNERS:
                P, Q = pos_neg(h)
                getattr(ops, f"reverse_magnetic_component_{h}_cpml")(
                    new[h], new_psi[h, P], new_psi[h, Q], d[h, P], d[h, Q], mu[h],
                    lam_psi[h, P], lam_psi[h, Q], self.decay[h], self.curl[h],
                    *self.reverse_vectors(self.cpml_h[P]), *self.reverse_vectors(self.cpml_h[Q]))
            self.forward_differences(d, new)
            lam, new = new, lam
            lam_psi, new_psi = new_psi, lam_psi
        return grad

    @staticmethod
    def reverse_vectors(vectors):
        inv_kappa, b, c = vectors
        return b, c, inv_kappa

    def backward_differences(self, d, mu_ext, mu):
        """E difference adjoints into the H adjoints. The x differences of the first owned
        node plane (ey's adjoint of D_x hz, ez's of D_x hy) reach the left neighbour's last
        cell: 'difference' sends those planes left into the neighbour's halo node, which
        then runs the same kernel over the same terms as one process; 'sum' adds the share
        into this rank's halo cell and sends that plane back for the owner to add."""
        ops, s = self.ops, self.slab
        x_terms = (("ey", "x"), ("ez", "x"))
        first = s.owned("ey")[0]
        if self.adjoint_exchange == "difference":
            sends = [(d[k][first], s.left) for k in x_terms] if s.left is not None else []
            recvs = [(d[k][-1], s.right) for k in x_terms] if s.right is not None else []
            self.comm.exchange(sends, recvs)
        shares = {}
        for e in E_PARTNERS:
            P, Q = pos_neg(e)
            for axis, h in ((P, "h" + Q), (Q, "h" + P)):
                if axis != "x":
                    ops.accumulate_backward_diff_adjoint(mu[h], d[e, axis], X.index(axis),
                                                         self.inv_e[axis])
                elif self.adjoint_exchange == "difference":
                    ops.accumulate_backward_diff_adjoint(mu_ext[h], d[e, axis], 0,
                                                         self.inv_e[axis])
                else:
                    # The halo cell starts from zero, so after the call it holds the share.
                    if s.left is not None:
                        mu[h][0].zero_()
                    ops.accumulate_backward_diff_adjoint(mu[h], d[e, axis], 0, self.inv_e[axis])
                    shares[h] = mu[h][0].clone()
        if self.adjoint_exchange == "sum":
            self.send_back(shares, ("hz", "hy"), s.left, s.right, s.owned("hy")[1] - 1, mu)

    def forward_differences(self, d, new):
        """H difference adjoints into the E adjoints; the mirror image of
        backward_differences: the x differences of the last owned cell (hy's of D_x ez,
        hz's of D_x ey) reach the right neighbour's first node."""
        ops, s = self.ops, self.slab
        x_terms = (("hy", "x"), ("hz", "x"))
        last = s.owned("hy")[1] - 1
        if self.adjoint_exchange == "difference":
            sends = [(d[k][last], s.right) for k in x_terms] if s.right is not None else []
            recvs = [(d[k][0], s.left) for k in x_terms] if s.left is not None else []
            self.comm.exchange(sends, recvs)
        elif s.left is not None:
            for k in x_terms:       # the halo cell's own terms are the left owner's
                d[k][0].zero_()
        shares = {}
        for h in H_PARTNERS:
            P, Q = pos_neg(h)
            for axis, e in ((P, "e" + Q), (Q, "e" + P)):
                if axis == "x" and self.adjoint_exchange == "sum" and s.right is not None:
                    new[e][-1].zero_()
                    ops.accumulate_forward_diff_adjoint(new[e], d[h, axis], 0, self.inv_h[axis])
                    shares[e] = new[e][-1].clone()
                else:
                    ops.accumulate_forward_diff_adjoint(new[e], d[h, axis], X.index(axis),
                                                        self.inv_h[axis])
        if self.adjoint_exchange == "sum":
            self.send_back(shares, ("ez", "ey"), s.right, s.left, s.owned("ey")[0], new)

    def send_back(self, shares, names, owner, sharer, plane, target):
        """Sends this rank's shares of the owner's plane to it, and adds the shares a
        neighbour computed for this rank's `plane` into it (after this rank's own terms: the
        order that makes the result differ from one process in rounding)."""
        sends = [(shares[c], owner) for c in names] if owner is not None else []
        received = {c: torch.empty_like(target[c][plane]) for c in names}
        recvs = [(received[c], sharer) for c in names] if sharer is not None else []
        self.comm.exchange(sends, recvs)
        if sharer is not None:
            for c in names:
                self.ops.accumulate_in_place(target[c][plane], received[c])

    # -- gathering -----------------------------------------------------------------------
    def owned_arrays(self, grad):
        out = {}
        for c in COMPONENTS:
            b, e = self.slab.owned(c)
            out[c] = self.f[c][b:e].cpu().numpy()
        for c in PLANE_E + PLANE_H:
            b, e = self.slab.owned(c)
            out[f"dft_{c}_re"] = self.dft[c][0][:, b:e].cpu().numpy()
            out[f"dft_{c}_im"] = self.dft[c][1][:, b:e].cpu().numpy()
        for c, g in (grad or {}).items():
            b, e = self.slab.owned(c)
            out[f"grad_{c}"] = g[b:e].cpu().numpy()
        return out


def gather(comm, arrays):
    """The owned planes of every rank, joined along x on rank 0 (None elsewhere)."""
    if not comm.active:
        return arrays
    parts = [None] * dist.get_world_size() if dist.get_rank() == 0 else None
    dist.gather_object(arrays, parts, dst=0)
    if parts is None:
        return None
    return {k: np.concatenate([q[k] for q in parts], axis=1 if k.startswith("dft") else 0)
            for k in arrays}


def arguments(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--device", choices=sorted(MODULES), default="cpu",
                   help="cpu: host build, CPU tensors, gloo; cuda: GPU build, CUDA tensors, nccl")
    p.add_argument("--module", type=pathlib.Path, default=os.environ.get("FDTD_MODULE"),
                   help="operator library (default: FDTD_MODULE, or the build of --device)")
    p.add_argument("--ranks", type=int, default=None,
                   help="spawn this many ranks locally (not under torchrun)")
    p.add_argument("--split", default="", help="node planes per rank, e.g. 7,1,12")
    p.add_argument("--nodes", type=int, nargs=3, default=(20, 12, 10), metavar=("NX", "NY", "NZ"))
    p.add_argument("--steps", type=int, default=40)
    p.add_argument("--dt", type=float, default=0.5)
    p.add_argument("--pml", type=int, default=3, help="CPML cells on each face")
    p.add_argument("--eps", type=float, default=2.5, help="permittivity of the block")
    p.add_argument("--f0", type=float, default=0.12, help="centre frequency of the source")
    p.add_argument("--freqs", type=float, nargs="+", default=(0.1, 0.14))
    p.add_argument("--codes", type=int, nargs=6, default=(4, 4, 0, 0, 1, 1),
                   metavar=("XLO", "XHI", "YLO", "YHI", "ZLO", "ZHI"),
                   help="E face codes of the global grid (x zeroed behind the CPML, y and z held)")
    p.add_argument("--e-update", choices=("cpml", "bounded"), default="cpml",
                   help="cpml: full-psi CPML E updates on the local arrays; bounded: x-slab "
                        "standard updates plus the CPML corrections")
    p.add_argument("--gradient", action="store_true",
                   help="also the permittivity gradient of the flux (reverse CPML chain)")
    p.add_argument("--adjoint-exchange", choices=("difference", "sum"), default="difference",
                   help="difference: send difference adjoints into the neighbour's halo "
                        "(bit-identical); sum: send the shares back for the owner to add")
    p.add_argument("--timeout", type=float, default=120.0, help="process-group timeout (s)")
    p.add_argument("--out", type=pathlib.Path, default=None, help="write the results (.npz)")
    p.add_argument("--plot", type=pathlib.Path, default=None,
                   help="draw the slabs, halos and exchanges of the split into this PNG")
    p.add_argument("--fail-rank", type=int, default=None,
                   help="testing: this rank raises an error at --fail-step")
    p.add_argument("--fail-step", type=int, default=1)
    p.add_argument("--fail-mode", choices=("raise", "hang"), default="raise",
                   help="testing: the failing rank raises, or stops answering (the others then "
                        "time out)")
    p.add_argument("--no-gather", action="store_true",
                   help="skip gathering the fields on rank 0 (timing runs)")
    p.add_argument("--scaling", action="store_true",
                   help="strong and weak scaling over 1, 2 and 4 local ranks")
    p.add_argument("--scaling-nodes", type=int, nargs=3, default=(128, 96, 96))
    p.add_argument("--scaling-steps", type=int, default=20)
    args = p.parse_args(argv)
    if args.gradient and args.e_update == "bounded":
        p.error("--gradient needs --e-update cpml: the CPML corrections' reverse returns no "
                "permittivity gradient")
    if args.gradient and (set(args.codes) & {2, 5}):
        p.error("--gradient: the reverse CPML E updates reject periodic (2) and mirrored (5) faces")
    if 2 in args.codes[:2]:
        p.error("a periodic x face needs a wrap-around exchange between the end ranks, "
                "which this driver does not do")
    return args


def run_rank(args, rank, world, init_method=None):
    """Everything one rank does; returns the gathered results on rank 0."""
    active = world > 1
    if active:
        backend = "nccl" if args.device == "cuda" else "gloo"
        if args.device == "cuda":
            torch.cuda.set_device(int(os.environ.get("LOCAL_RANK", rank)))
        dist.init_process_group(backend, init_method=init_method, rank=rank, world_size=world,
                                timeout=datetime.timedelta(seconds=args.timeout))
    try:
        counts = parse_split(args.split, args.nodes[0], world)
        ops = load_operators(args.device, args.module)
        device = torch.device("cuda", torch.cuda.current_device()) if args.device == "cuda" \
            else torch.device("cpu")
        slab = Slab(counts, rank, args.nodes[0])
        comm = Comm(active)
        sim = SlabRun(ops, Problem(args), slab, comm, args, device)
        if args.fail_rank == rank:
            sim.p.steps = args.fail_step
            sim.run()
            if args.fail_mode == "hang":
                time.sleep(10 * args.timeout)
            raise RuntimeError(f"rank {rank}: failure injected at step {args.fail_step}")
        seconds, exchange = sim.run()
        flux = sim.flux()
        grad = sim.gradient() if args.gradient else None
        times = comm.all_reduce(torch.tensor([seconds, exchange], dtype=torch.float64),
                                dist.ReduceOp.MAX if active else None)
        result = {} if args.no_gather else gather(comm, sim.owned_arrays(grad))
        if result is not None:
            result.update(flux=flux, objective=np.array(flux.sum()), split=np.array(counts),
                          seconds=times.numpy())
        return result
    except BaseException as error:
        # Stamped before the group goes down, which is what the neighbours then fail on.
        error.failed_at = time.time()
        raise
    finally:
        if active:
            dist.destroy_process_group()


def report(args, result, world):
    counts = result["split"]
    print(f"grid {tuple(args.nodes)} nodes, {args.steps} steps, {world} rank(s), slabs "
          f"{[int(v) for v in counts]} x planes, E update '{args.e_update}'")
    for f, v in zip(args.freqs, result["flux"]):
        print(f"  flux through z plane at f = {f}: {v:.9e}")
    if "grad_ez" in result:
        g = np.concatenate([result[f"grad_{e}"].ravel() for e in E_PARTNERS])
        print(f"  dJ/deps: largest |.| {np.abs(g).max():.6e}, sum {g.astype(np.float64).sum():.9e}")
    print(f"  time stepping {result['seconds'][0]:.3f} s, of which exchange "
          f"{result['seconds'][1]:.3f} s (steps 1 on, slowest rank)")
    if args.out:
        np.savez(args.out, **result)
        print(f"  results written to {args.out}")
    if args.plot:
        plot_slabs(args, counts)


def plot_slabs(args, counts):
    """The split along x: each rank's owned node planes and its halo planes, with the planes
    each half step sends (examples/output.py: matplotlib's Agg backend, nothing drawn where
    matplotlib is missing)."""
    nx = args.nodes[0]
    slabs = [Slab(list(counts), r, nx) for r in range(len(counts))]

    def draw(plt):
        fig, ax = plt.subplots(figsize=(9, 1.8 + 0.6 * len(slabs)))
        labels = {"C0": "owned node planes", "C1": "halo planes"}
        for s in slabs:
            y = s.rank
            ax.barh(y, s.b - s.a, left=s.a - 0.5, height=0.5, color="C0", alpha=0.7,
                    label=labels.pop("C0", None))
            for halo in sorted({s.lo, s.hi - 1} - set(range(s.a, s.b))):
                ax.barh(y, 1, left=halo - 0.5, height=0.5, color="C1", alpha=0.8,
                        label=labels.pop("C1", None))
            if s.right is not None:     # hy, hz of the last owned cell go right after H
                ax.annotate("", xy=(s.b - 0.5, y + 0.9), xytext=(s.b - 1.5, y + 0.3),
                            arrowprops=dict(arrowstyle="->", color="C2"))
            if s.left is not None:      # ey, ez of the first owned node go left after E
                ax.annotate("", xy=(s.a - 1, y - 0.9), xytext=(s.a, y - 0.3),
                            arrowprops=dict(arrowstyle="->", color="C3"))
        ax.set_yticks(range(len(slabs)), [f"rank {s.rank}" for s in slabs])
        ax.invert_yaxis()
        ax.set_xlim(-1, nx)
        ax.xaxis.get_major_locator().set_params(integer=True)
        ax.set_xlabel("x node index (green: hy, hz sent right after H; red: ey, ez sent left "
                      "after E)")
        ax.set_title(f"{nx} x node planes on {len(slabs)} ranks", loc="left")
        ax.legend(fontsize=8, loc="lower right", bbox_to_anchor=(1, 1), ncol=2, frameon=False)
        fig.tight_layout()
        return fig

    return save_figure(args.plot, "slabs and halos", draw)


def spawned(index, argv, world, tmp, threads):
    os.environ.setdefault("FDTD_HOST_THREADS", str(threads))
    args = arguments(argv)
    try:
        result = run_rank(args, index, world, init_method=f"file://{tmp}/init")
    except BaseException as error:
        # The time tells the first failure (the cause) from its neighbours' lost connections.
        with open(os.path.join(tmp, f"error{index}"), "w") as f:
            f.write(f"{getattr(error, 'failed_at', time.time())!r}\n{traceback.format_exc()}")
        raise
    if index == 0:
        report(args, result, world)


def spawn(argv, world, threads):
    """Runs `world` ranks as local processes. A rank that raises ends the others and the run;
    the message printed is that of the rank that failed first."""
    import torch.multiprocessing as mp
    with tempfile.TemporaryDirectory() as tmp:
        try:
            mp.spawn(spawned, args=(argv, world, tmp, threads), nprocs=world, join=True)
        except (mp.ProcessRaisedException, mp.ProcessExitedException) as error:
            failures = []
            for name in os.listdir(tmp):
                if name.startswith("error"):
                    with open(os.path.join(tmp, name)) as f:
                        stamp, text = f.read().split("\n", 1)
                    failures.append((float(stamp), int(name[5:]), text))
            if not failures:
                sys.exit(f"distributed run failed: {error}")
            failures.sort()
            _, rank, text = failures[0]
            others = ", ".join(str(r) for _, r, _ in failures[1:]) or "none"
            sys.exit(f"distributed run failed: rank {rank} failed first (then ranks: {others})"
                     f"\n{text}")


def scaling(args, argv):
    """Strong scaling (one grid, 1, 2 and 4 ranks) and weak scaling (a fixed slab per rank)
    with FDTD_HOST_THREADS = CPUs / N per rank; each run is spawned as its own set of
    processes and reports its step time and the slowest rank's share in exchange."""
    import subprocess
    nx, ny, nz = args.scaling_nodes
    rows = []
    for kind, sizes in (("strong", [(n, nx) for n in (1, 2, 4)]),
                        ("weak", [(n, nx // 4 * n) for n in (1, 2, 4)])):
        for ranks, width in sizes:
            cmd = [sys.executable, __file__, "--ranks", str(ranks), "--no-gather", "--steps",
                   str(args.scaling_steps), "--nodes", str(width), str(ny), str(nz)]
            if args.module:
                cmd += ["--module", str(args.module)]
            env = dict(os.environ, FDTD_HOST_THREADS=str(max(1, (os.cpu_count() or 8) // ranks)))
            out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
            line = next(v for v in out.splitlines() if "time stepping" in v)
            total, exchange = float(line.split()[2]), float(line.split()[7])
            cells = width * ny * nz * (args.scaling_steps - 1)
            rows.append((kind, ranks, width, cells / total / 1e6, exchange / total))
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; exchange: the "
          "slowest rank's time in sends and receives, waiting for its neighbours included")
    print(f"{'':7}{'ranks':>6}{'grid':>16}{'Mcells/s':>10}{'efficiency':>12}{'exchange':>10}")
    for kind, ranks, width, rate, share in rows:
        base = next(r[3] for r in rows if r[0] == kind and r[1] == 1)
        eff = rate / (base * ranks)     # the same for both: cells per rank-second
        print(f"{kind:7}{ranks:6}{f'{width}x{ny}x{nz}':>16}{rate:10.1f}{eff:12.2f}"
              f"{share:10.1%}")
    return rows


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    args = arguments(argv)
    if args.scaling:
        return scaling(args, argv)
    under_launcher = "RANK" in os.environ and "WORLD_SIZE" in os.environ
    if args.ranks is not None and under_launcher:
        sys.exit("--ranks spawns its own processes: leave it out under torchrun")
    if under_launcher:
        rank, world = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
        local = int(os.environ.get("LOCAL_WORLD_SIZE", world))
        os.environ.setdefault("FDTD_HOST_THREADS", str(max(1, (os.cpu_count() or 1) // local)))
        result = run_rank(args, rank, world, init_method="env://")
        if rank == 0:
            report(args, result, world)
        return result
    world = args.ranks or 1
    try:
        parse_split(args.split, args.nodes[0], world)
    except ValueError as error:
        sys.exit(f"distributed_slabs: {error}")
    if world == 1:
        result = run_rank(args, 0, 1)
        report(args, result, 1)
        return result
    spawn(argv, world, max(1, (os.cpu_count() or 1) // world))
    return None


if __name__ == "__main__":
    from torch.distributed.elastic.multiprocessing.errors import record
    record(main)()
