"""Gradient of a probe's |DFT|^2 with respect to the permittivity of a few cells, from the
reverse operators, beside central finite differences.

A PEC-walled box (boundary code 0 on every face) is driven by a soft point source in ez; a
point observer accumulates the running DFT F of ez at a probe cell at one frequency, and the
objective is J = |F|^2. The probe cell and three ez cells beside it form a small dielectric
block whose permittivities are the parameters (the E update's curl coefficient is dt / eps).

The forward pass keeps H at every half step. The reverse pass walks the steps backwards and
transposes each sub-step in reverse order: the observer seed (`seed_inject_point`, with the
DFT weights of that step), the E update's dependence on H (`reverse_electric_adjoint_to_h*`),
the E decay and the H update's dependence on E with this step's permittivity gradient
(`reverse_magnetic_adjoint_to_e*`), and the H decay (`reverse_magnetic_adjoint_decay`). The
per-step gradients are summed with `accumulate_in_place`. The script prints dJ/deps of each
cell beside central differences of two forward runs; they should agree to a few 1e-4, the
float32 round-off of the finite differences. It draws the gradient over two z planes of the
box beside the finite-difference check (build/figures/permittivity_gradient.png, or --plot PATH).

    python examples/permittivity_gradient.py                 # host build, CPU tensors
    python examples/permittivity_gradient.py --device cuda   # cuda build on a GPU
"""
import math
import sys
import time

import numpy as np
import torch

from fdtd_operators import load_operators
from fdtd_operators.grid import yee_shapes
from output import plot_arguments, run_main, save_figure
from planewave import common_arguments

NODES = (14, 12, 10)
SHAPES = yee_shapes(*NODES)
# Each E component: its two H partners, in the order of the operators' schemas.
E_PARTNERS = {"ex": ("hy", "hz"), "ey": ("hx", "hz"), "ez": ("hx", "hy")}
H_PARTNERS = {"hx": ("ey", "ez"), "hy": ("ex", "ez"), "hz": ("ex", "ey")}
AXES = {"x": 0, "y": 1, "z": 2}
SOURCE, PROBE = (4, 6, 4), (10, 5, 5)
CELLS = [(9, 5, 5), (10, 5, 5), (10, 6, 5), (10, 5, 4)]  # ez cells whose eps is varied
HELD = (0, 0, 0, 0)                                     # PEC walls on both derivative axes


def derivative_axes(component):
    """The two axes an update differentiates along, in schema order (x before y before z)."""
    return [a for a in "xyz" if a != component[1]]


class Box:
    """The box of NODES nodes (the bench steps a larger one: `nodes`)."""

    def __init__(self, ops, eps_ez, dt, steps, freq, device, nodes=NODES):
        self.ops, self.dt = ops, dt
        self.shapes = shapes = yee_shapes(*nodes)
        f = dict(dtype=torch.float32, device=device)
        self.decay = {c: torch.ones(s, **f) for c, s in shapes.items()}
        self.eps = {c: torch.ones(shapes[c], **f) for c in E_PARTNERS}
        self.eps["ez"] = eps_ez.to(device)
        self.curl = {c: dt / self.eps[c] for c in E_PARTNERS}
        self.curl.update({c: torch.full(shapes[c], dt, **f) for c in H_PARTNERS})
        self.inv_e = {a: torch.ones(nodes[i], **f) for a, i in AXES.items()}
        self.inv_h = {a: torch.ones(nodes[i] - 1, **f) for a, i in AXES.items()}
        self.patch = torch.ones(1, 1, 1, **f)
        idx = dict(dtype=torch.int32, device=device)
        self.probe = [torch.tensor([v], **idx) for v in PROBE]
        # DFT weights of each step, as float32: the forward observer and the reverse seed use
        # the same values.
        t = (np.arange(steps) + 1) * dt
        self.cos_pack = torch.tensor(dt * np.cos(2 * np.pi * freq * t), **f).reshape(1, steps)
        self.sin_pack = torch.tensor(-dt * np.sin(2 * np.pi * freq * t), **f).reshape(1, steps)
        self.w = list(zip(self.cos_pack[0].tolist(), self.sin_pack[0].tolist()))
        self.f0, self.width = freq, 12.0
        self.device = device

    def signal(self, t):
        u = (t - 3.5 * self.width) / self.width
        return math.exp(-u * u) * math.sin(2 * math.pi * self.f0 * t)

    def forward(self, steps, keep_h=False):
        """Runs the box; returns J = |F|^2, F, and H after every half step if asked."""
        f = self.zeros(self.shapes)
        re = torch.zeros(1, dtype=torch.float32, device=self.device)
        im = torch.zeros_like(re)
        history = []
        for n in range(steps):
            h_mid = self.forward_step(n, f, re, im, keep_h)
            if keep_h:
                history.append(h_mid)
        value = complex(re.item(), im.item())
        return abs(value) ** 2, value, history

    def forward_step(self, n, f, re, im, keep_h=False):
        """Step n: fields f and the observer's accumulators updated; H after the half step
        (a copy) returned if asked."""
        ops = self.ops
        for h, (e1, e2) in H_PARTNERS.items():
            a1, a2 = derivative_axes(h)
            getattr(ops, f"update_magnetic_{h}_standard")(
                f[h], f[e1], f[e2], self.decay[h], self.curl[h], self.inv_h[a1],
                self.inv_h[a2], None, None)
        h_mid = {h: f[h].clone() for h in H_PARTNERS} if keep_h else None
        for e, (h1, h2) in E_PARTNERS.items():
            a1, a2 = derivative_axes(e)
            getattr(ops, f"update_electric_{e}_standard")(
                f[e], f[h1], f[h2], self.decay[e], self.curl[e], self.inv_e[a1],
                self.inv_e[a2], *HELD, None, None)
        ops.add_source_patch(f["ez"], self.patch, *SOURCE, self.signal((n + 1) * self.dt))
        ops.accumulate_point_observers(f["ez"], *self.probe, re, im, *self.w[n])
        return h_mid

    def zeros(self, names):
        return {c: torch.zeros(self.shapes[c], dtype=torch.float32, device=self.device)
                for c in names}

    def gradient(self, steps):
        """dJ/deps of every ez cell from one forward and one reverse pass."""
        _, value, history = self.forward(steps, keep_h=True)
        adj = self.adjoint_state()
        # dJ/dRe F and dJ/dIm F, the adjoints of the observer's two accumulators.
        g_re = torch.tensor([[2 * value.real]], dtype=torch.float32, device=self.device)
        g_im = torch.tensor([[2 * value.imag]], dtype=torch.float32, device=self.device)
        for n in reversed(range(steps)):
            self.reverse_step(n, history[n], adj, g_re, g_im)
        return adj["grad"]["ez"]

    def adjoint_state(self):
        """Zeroed adjoints of E (after and before a step), H (after and at the half step),
        one step's eps gradient and the running sum."""
        names = ("adj_e", "adj_e_prev", "step_grad", "grad")
        adj = {k: self.zeros(E_PARTNERS) for k in names}
        adj.update(adj_h=self.zeros(H_PARTNERS), adj_h_mid=self.zeros(H_PARTNERS))
        return adj

    def reverse_step(self, n, h_mid, adj, g_re, g_im):
        """Reverse step n: the adjoints in `adj` taken back over the step, its eps gradient
        added to adj["grad"]."""
        ops = self.ops
        adj_e, adj_e_prev, step_grad = adj["adj_e"], adj["adj_e_prev"], adj["step_grad"]
        adj_h, adj_h_mid = adj["adj_h"], adj["adj_h_mid"]
        # The observer read ez after step n; the source added a constant (no adjoint).
        ops.seed_inject_point(adj_e["ez"], g_re, g_im, *self.probe, self.cos_pack,
                              self.sin_pack, n)
        # E update: its H partners gain the transposed curl of the E adjoint.
        for h, (e1, e2) in H_PARTNERS.items():
            a1, a2 = derivative_axes(h)
            getattr(ops, f"reverse_electric_adjoint_to_{h}_standard")(
                adj_h_mid[h], adj_h[h], adj_e[e1], adj_e[e2], self.curl[e1], self.curl[e2],
                self.inv_e[a1], self.inv_e[a2])
        # E decay, the H update's dependence on E, and this step's d/d eps.
        for e, (h1, h2) in E_PARTNERS.items():
            a1, a2 = derivative_axes(e)
            getattr(ops, f"reverse_magnetic_adjoint_to_{e}_standard")(
                adj_e_prev[e], step_grad[e], adj_e[e], adj_h_mid[h1], adj_h_mid[h2],
                self.decay[e], self.curl[e], self.eps[e], h_mid[h1], h_mid[h2],
                self.curl[h1], self.curl[h2], self.inv_e[a1], self.inv_e[a2],
                self.inv_h[a1], self.inv_h[a2], *HELD)
            ops.accumulate_in_place(adj["grad"][e], step_grad[e])
        # H decay: the adjoint of H before the step.
        for h in H_PARTNERS:
            ops.reverse_magnetic_adjoint_decay(adj_h[h], adj_h_mid[h], self.decay[h])
        adj["adj_e"], adj["adj_e_prev"] = adj_e_prev, adj_e


def main(argv=None):
    p = common_arguments(__doc__.splitlines()[0], steps=400)
    p.add_argument("--freq", type=float, default=0.11, help="frequency of the probe's DFT")
    p.add_argument("--eps", type=float, default=2.0, help="permittivity of the varied cells")
    p.add_argument("--step", type=float, default=0.02, help="finite-difference step in eps")
    p.add_argument("--dt", type=float, default=0.5, help="time step (cell size 1, c = 1)")
    plot_arguments(p, "permittivity_gradient")
    args = p.parse_args(argv)
    ops = load_operators(args.device, args.module)

    eps = torch.ones(SHAPES["ez"])
    for cell in CELLS:
        eps[cell] = args.eps
    started = time.perf_counter()
    box = Box(ops, eps, args.dt, args.steps, args.freq, args.device)
    objective = box.forward(args.steps)[0]
    grad = box.gradient(args.steps).cpu()
    adjoint_seconds = time.perf_counter() - started

    print(f"PEC box {NODES[0] - 1} x {NODES[1] - 1} x {NODES[2] - 1} cells, dt = {args.dt}, "
          f"{args.steps} steps, f = {args.freq}, J = |F|^2 = {objective:.6e} "
          f"on the {'host' if args.device == 'cpu' else 'cuda'} build")
    print(f"{'ez cell':>12} {'adjoint dJ/deps':>16} {'central FD':>14} {'rel. diff':>10}")
    rows = []
    for cell in CELLS:
        values = []
        for sign in (1, -1):
            shifted = eps.clone()
            shifted[cell] += sign * args.step
            values.append(Box(ops, shifted, args.dt, args.steps, args.freq,
                              args.device).forward(args.steps)[0])
        fd = (values[0] - values[1]) / (2 * args.step)
        adj = float(grad[cell])
        rows.append((cell, adj, fd))
        print(f"{str(cell):>12} {adj:16.8e} {fd:14.8e} {abs(adj - fd) / abs(fd):10.1e}")
    worst = max(abs(a - f) / abs(f) for _, a, f in rows)
    print(f"largest relative difference {worst:.1e}; forward + reverse pass "
          f"{adjoint_seconds:.1f} s, {time.perf_counter() - started:.1f} s in all")
    result = {"cells": CELLS, "adjoint": np.array([r[1] for r in rows]),
              "fd": np.array([r[2] for r in rows]), "objective": objective,
              "seconds": time.perf_counter() - started}
    title = (f"dJ/deps of every ez cell, J = |F|^2 at f = {args.freq:g}, {args.steps} steps "
             f"of dt = {args.dt:g}")
    save_figure(args.plot, "gradient map",
                lambda plt: gradient_figure(plt, title, grad.double().numpy(), result))
    return result


def gradient_figure(plt, title, grad, result):
    """The adjoint gradient over the two z planes that hold the source, the probe and the
    varied cells, beside a bar chart of the varied cells' adjoint and central-difference
    values."""
    from matplotlib.colors import SymLogNorm

    fig, axes = plt.subplots(1, 3, figsize=(13, 5), width_ratios=(1, 1, 1.1),
                             layout="constrained")
    planes = sorted({SOURCE[2], PROBE[2]})
    top = np.abs(grad[:, :, planes]).max()
    norm = SymLogNorm(linthresh=top * 1e-3, vmin=-top, vmax=top)
    for ax, k in zip(axes, planes):
        image = ax.imshow(grad[:, :, k].T, origin="lower", cmap="RdBu_r", norm=norm)
        for cell in CELLS:
            if cell[2] == k:
                ax.add_patch(plt.Rectangle((cell[0] - 0.5, cell[1] - 0.5), 1, 1, fill=False,
                                           ec="k", lw=1.5))
        for (i, j, kk), mark in ((SOURCE, "*"), (PROBE, "o")):
            # Filled in its own plane, hollow where it lies in the other.
            ax.plot(i, j, mark, ms=11, mfc="k" if kk == k else "none", mec="k", ls="none")
        ax.set_title(f"ez plane z = {k}", fontsize=10)
        ax.set_xlabel("x (cells)")
        ax.set_ylabel("y (cells)")
    fig.colorbar(image, ax=axes[:2], label="dJ/deps (adjoint; log scale beyond "
                 f"{top * 1e-3:.0e})")
    marks = [plt.Line2D([], [], marker=m, ms=9, mfc="k", mec="k", ls="none") for m in "*o"]
    marks += [plt.Line2D([], [], marker="*", ms=9, mfc="none", mec="k", ls="none"),
              plt.Line2D([], [], marker="s", ms=9, mfc="none", mec="k", ls="none")]
    fig.legend(marks, ["point source", "probe (observer)", "hollow: in the other plane",
                       "varied cells (eps)"], loc="outside lower left", ncol=4, fontsize=8)

    ax = axes[2]
    x = np.arange(len(result["cells"]))
    ax.bar(x - 0.2, result["adjoint"], 0.4, color="C0", label="adjoint (reverse operators)")
    ax.bar(x + 0.2, result["fd"], 0.4, color="C1", label="central differences")
    for xi, a, f in zip(x, result["adjoint"], result["fd"]):
        ax.annotate(f"{abs(a - f) / abs(f):.0e}", (xi, max(a, f, 0)), textcoords="offset points",
                    xytext=(0, 3), ha="center", fontsize=8)
    ax.axhline(0, color="0.5", lw=0.8)
    ax.set_xticks(x, [str(c) for c in result["cells"]], fontsize=8)
    ax.set_xlabel("varied ez cell (x, y, z)")
    ax.set_ylabel("dJ/deps")
    ax.set_title("finite-difference check\n(above each pair: relative difference)", fontsize=10)
    ax.legend(fontsize=8)
    fig.suptitle(title, fontsize=11)
    return fig


if __name__ == "__main__":
    sys.exit(run_main(main))
