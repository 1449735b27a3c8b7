"""A 3-D run split along x into slabs over torch.distributed, bit-identical to one process.

The grid (CPML on all six faces, a dielectric block, a soft point source in ez) is cut along
x into one slab per rank by examples/slabs.py, the layer a driver of one's own imports. Per
step: H update, halo exchange of hy, hz (to the right), E update, the source, halo exchange
of ey, ez (to the left), and a plane DFT of ex, ey, hx, hy on a z plane that crosses every
slab. The flux through that plane is reduced with all_reduce; with --gradient the
permittivity gradient of that flux runs through the reverse CPML chain on the slabs.
docs/distributed.md has the recipe.

    torchrun --nproc-per-node 3 examples/distributed_slabs.py          # gloo, CPU tensors
    python examples/distributed_slabs.py --ranks 3 --split 7,1,12      # spawned locally
    python examples/distributed_slabs.py --ranks 1 --gradient --out ref.npz

Every rank runs the same code on its slab; --ranks 1 (or no launcher) is the one-process
run, and --out writes the gathered fields, DFTs, flux and gradient for a bit comparison.
A failing rank ends the run with a message naming the rank that failed first.
"""
import argparse
import os
import pathlib
import sys
import time

import numpy as np
import torch

from fdtd_operators import load_operators, slabs
from fdtd_operators.cpml import cpml_profile
from fdtd_operators.slabs import E_PARTNERS, Slab, X, shape
from output import run_main, save_figure, write_atomically
from planewave import MODULES

PLANE_E, PLANE_H = ("ex", "ey"), ("hx", "hy")   # tangential to the z observer plane
# Flux normal to z, 1/2 Re(Ex Hy* - Ey Hx*): each E component with the H component sharing its
# samples, and the sign of its product.
FLUX_PAIRS = (("ex", "hy", 0.5), ("ey", "hx", -0.5))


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
    """One rank's problem on its slab: the time loop with source and plane DFT, the flux
    and the gradient seeds; the grid is slabs.SlabGrid's."""

    def __init__(self, ops, problem, slab, comm, args, device):
        self.ops, self.p, self.slab, self.comm, self.device = ops, problem, slab, comm, device
        self.grid = slabs.SlabGrid(ops, problem, slab, comm, args.e_update,
                                   args.adjoint_exchange, device, record=args.gradient,
                                   psi=args.psi)
        self.check_every = args.check_finite
        self.grid.check_planes = self.check_every > 0
        f32 = dict(dtype=torch.float32, device=device)
        nf = len(problem.freqs)
        f = self.grid.f
        self.dft = {c: (torch.zeros((nf,) + f[c].shape[:2], **f32),
                        torch.zeros((nf,) + f[c].shape[:2], **f32))
                    for c in PLANE_E + PLANE_H}
        self.packs = {k: tuple(t.to(device) for t in v) for k, v in problem.packs.items()}

    def observe(self, n):
        for c in PLANE_E + PLANE_H:
            w_cos, w_sin = self.p.packs[c[0]]          # host copies: scalars, no device sync
            re, im = self.dft[c]
            for fi in range(len(self.p.freqs)):
                self.ops.accumulate_plane_observer(self.grid.f[c], re[fi], im[fi], 2,
                                                   self.p.plane, float(w_cos[fi, n]),
                                                   float(w_sin[fi, n]))

    def step(self, n):
        self.comm.step = n
        g = self.grid
        g.update_h()
        g.exchange_h()
        g.update_e()
        g.add_point_source("ez", self.p.source, self.p.signal((n + 1) * self.p.dt))
        g.exchange_e()
        self.observe(n)
        slabs.check_finite(self.comm, g, n, self.check_every, last=n + 1 == self.p.steps)

    def run(self):
        """The time loop; returns the seconds of steps 1 onwards and their share in exchange
        (step 0 also starts the host runtime's helper threads)."""
        for n in range(self.p.steps):
            if n == 1:
                started, exchanged = time.perf_counter(), self.comm.seconds
            self.step(n)
        if self.p.steps < 2:
            return 0.0, 0.0
        return time.perf_counter() - started, self.comm.seconds - exchanged

    def flux(self):
        return slabs.plane_flux(self.ops, self.slab, self.comm, self.dft, FLUX_PAIRS,
                                self.p.n[0], self.device, spacing=self.spacing())

    def spacing(self):
        return self.p.inv_e, self.p.inv_h

    def seeds(self):
        """dJ/d(accumulator) of J = sum over frequencies of the flux, on the owned rows: the
        pair's scale times each sample's area times the partner's accumulator."""
        g = {}
        for e, h, scale in FLUX_PAIRS:
            area = np.outer(slabs.sample_widths(e, "x", self.spacing()),
                            slabs.sample_widths(e, "y", self.spacing()))
            rows = self.slab.x_slice(e)
            coef = torch.from_numpy((scale * area[rows]).astype(np.float32)).to(self.device)
            for c, other in ((e, h), (h, e)):
                re, im = (coef * t for t in self.dft[other])
                begin, end = self.slab.owned(c)
                mask = torch.zeros_like(re)
                mask[:, begin:end] = 1
                g[c] = ((re * mask).contiguous(), (im * mask).contiguous())
        return g

    def gradient(self):
        """Permittivity gradient of J through the reverse CPML chain, on the slab."""
        g, ops, p = self.seeds(), self.ops, self.p
        ce, se = self.packs["e"]
        ch, sh = self.packs["h"]

        def inject(lam, n):
            for c in PLANE_E:
                ops.seed_inject_plane(lam[c], *g[c], ce, se, 2, p.plane, n)
            for c in PLANE_H:
                ops.seed_inject_plane(lam[c], *g[c], ch, sh, 2, p.plane, n)

        return self.grid.gradient(inject)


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
    p.add_argument("--psi", choices=("full", "compact"), default="full",
                   help="full: psi of each component's shape; compact: the _compressed "
                        "updates, psi only in the CPML runs (with --e-update cpml)")
    p.add_argument("--gradient", action="store_true",
                   help="also the permittivity gradient of the flux (reverse CPML chain)")
    p.add_argument("--adjoint-exchange", choices=("difference", "sum"), default="difference",
                   help="difference: send difference adjoints into the neighbour's halo "
                        "(bit-identical); sum: send the shares back for the owner to add")
    p.add_argument("--timeout", type=float, default=120.0,
                   help="process-group timeout (s): a rank that stops answering is named "
                        "after this long")
    p.add_argument("--check-finite", type=int, default=10, metavar="K",
                   help="test the fields every K steps and at the last (0: never); a "
                        "non-finite field stops the run naming the first rank and step")
    p.add_argument("--out", type=pathlib.Path, default=None, help="write the results (.npz)")
    p.add_argument("--plot", type=pathlib.Path, default=None,
                   help="draw the slabs, halos and exchanges of the split into this PNG")
    p.add_argument("--no-plot", dest="plot", action="store_const", const=None,
                   help="draw nothing (the default)")
    p.add_argument("--no-gather", action="store_true",
                   help="skip gathering the fields on rank 0 (timing runs)")
    args = p.parse_args(argv)
    if args.ranks is not None and args.ranks < 1:
        p.error(f"--ranks must be 1 or more, not {args.ranks}")
    if args.gradient and args.e_update == "bounded":
        p.error("--gradient needs --e-update cpml: the CPML corrections' reverse returns no "
                "permittivity gradient")
    if args.psi == "compact" and args.e_update == "bounded":
        p.error("--psi compact needs --e-update cpml: the CPML corrections take psi of the "
                "block's full shape")
    if args.gradient and (set(args.codes) & {2, 5}):
        p.error("--gradient: the reverse CPML E updates reject periodic (2) and mirrored (5) faces")
    if 2 in args.codes[:2]:
        p.error("a periodic x face needs a wrap-around exchange between the end ranks, "
                "which this driver does not do")
    return args


def run_rank(args, comm):
    """Everything one rank does; returns the gathered results on rank 0."""
    counts = slabs.parse_split(args.split, args.nodes[0], comm.world)
    ops = load_operators(args.device, args.module)
    device = torch.device("cuda", torch.cuda.current_device()) if args.device == "cuda" \
        else torch.device("cpu")
    slab = Slab(counts, comm.rank, args.nodes[0])
    sim = SlabRun(ops, Problem(args), slab, comm, args, device)
    seconds, exchange = sim.run()
    flux = sim.flux()
    grad = sim.gradient() if args.gradient else None
    times = comm.all_reduce(torch.tensor([seconds, exchange], dtype=torch.float64),
                            torch.distributed.ReduceOp.MAX if comm.active else None)
    result = {} if args.no_gather else sim.grid.gather(sim.dft, grad)
    if result is not None:
        result.update(flux=flux, objective=np.array(flux.sum()), split=np.array(counts),
                      seconds=times.numpy())
    return result


def report(args, result, world):
    """Rank 0's summary; --out and --plot are written whole or not at all."""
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
    failed = []
    if args.out:
        try:
            write_atomically(args.out, lambda f: np.savez(f, **result), "results")
            print(f"  results written to {args.out}")
        except OSError as error:
            failed.append(error)
    if args.plot:
        try:
            plot_slabs(args, counts)
        except OSError as error:
            failed.append(error)
    if failed:
        sys.exit("distributed_slabs: " + "; ".join(str(e) for e in failed))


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
            # A sent plane and the halo it fills have one global index: the arrows are
            # vertical. hy, hz of the last owned cell b - 1 (between nodes b - 1 and b) go
            # right after H; ey, ez of the first owned node a go left after E.
            if s.right is not None:
                ax.annotate("", xy=(s.b - 0.5, y + 0.75), xytext=(s.b - 0.5, y + 0.25),
                            arrowprops=dict(arrowstyle="->", color="C2"))
            if s.left is not None:
                ax.annotate("", xy=(s.a, y - 0.75), xytext=(s.a, y - 0.25),
                            arrowprops=dict(arrowstyle="->", color="C3"))
        ax.set_yticks(range(len(slabs)), [f"rank {s.rank}" for s in slabs])
        ax.invert_yaxis()
        ax.set_xlim(-1, nx)
        ax.xaxis.get_major_locator().set_params(integer=True)
        ax.set_xlabel("x node index (green: hy, hz of the last owned cell sent right after H; "
                      "red: ey, ez of the first owned node sent left after E)")
        ax.set_title(f"{nx} x node planes on {len(slabs)} ranks", loc="left")
        ax.legend(fontsize=8, loc="lower right", bbox_to_anchor=(1, 1), ncol=2, frameon=False)
        fig.tight_layout()
        return fig

    return save_figure(args.plot, "slabs and halos", draw)


def main(argv=None, rank_main=run_rank):
    """Parses argv and runs rank_main(args, comm) on every rank (slabs.launch)."""
    argv = sys.argv[1:] if argv is None else list(argv)
    args = arguments(argv)
    under_launcher = "RANK" in os.environ and "WORLD_SIZE" in os.environ
    if not under_launcher:
        try:
            slabs.parse_split(args.split, args.nodes[0], args.ranks or 1)
        except ValueError as error:
            sys.exit(f"distributed_slabs: {error}")
    try:
        return slabs.launch(rank_main, args, ranks=args.ranks, timeout=args.timeout,
                            device=args.device, report=report, name="distributed_slabs")
    except (slabs.RunFailed, slabs.NonFiniteField) as error:
        if under_launcher:
            raise           # for the agent's error record (the script's `record`)
        sys.exit(f"distributed_slabs: {error}" if isinstance(error, slabs.NonFiniteField)
                 else str(error))


if __name__ == "__main__":
    sys.exit(slabs.record(lambda: run_main(main))())
