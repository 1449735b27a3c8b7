"""Gradient of a probe's energy with respect to the permittivity of every E node of an open box,
from docs/adjoint.md's CPML chain, with the whole history kept or with checkpoints.

The box has n^3 nodes on unit cells, CPML slabs of 10 cells on all six faces backed by held
faces (code 0), a dielectric cube (eps = 4) off the centre, and a soft point source in ez. The
objective is J = sum of ez^2 at a probe over the last 260 of 300 steps (the defaults). The
forward step is the three full-psi CPML H updates (vacuum: uniform coefficients), then the
three full-psi CPML E updates with per-node decay and curl = dt / eps, then the source.

The reverse pass needs, per step, H at the half step and the E psi before the E update. It
either keeps both for every step (`--checkpoint 0`, the whole history) or keeps the whole
state (E, H and the psi of both updates) every K steps and re-runs each segment's forward from
its checkpoint before reversing it (`--checkpoint K`); the two give the same bits. The script
prints dJ/deps at a few nodes beside central differences, the time of each pass and the
memory the recorded state takes.

    python examples/cpml_gradient.py                         # 64^3, 300 steps, whole history
    python examples/cpml_gradient.py --checkpoint 30         # checkpoints every 30 steps
    python examples/cpml_gradient.py --size 24 --steps 80 --check 2
"""
import math
import sys
import time

import numpy as np
import torch

from planewave import common_arguments, cpml_profile, load_operators

X = "xyz"
E_PARTNERS = {"ex": ("hy", "hz"), "ey": ("hx", "hz"), "ez": ("hx", "hy")}
H_PARTNERS = {"hx": ("ey", "ez"), "hy": ("ex", "ez"), "hz": ("ex", "ey")}
PML = 10


def yee_shapes(n):
    return {"ex": (n - 1, n, n), "ey": (n, n - 1, n), "ez": (n, n, n - 1),
            "hx": (n, n - 1, n - 1), "hy": (n - 1, n, n - 1), "hz": (n - 1, n - 1, n)}


def derivative_axes(component):
    """The two axes an update differentiates along, in schema order (x before y before z)."""
    return [a for a in X if a != component[1]]


def pos_neg(component):
    """The reverse operators' pos and neg axes: component axis + 1 and + 2 (mod 3)."""
    i = X.index(component[1])
    return X[(i + 1) % 3], X[(i + 2) % 3]


class CpmlBox:
    """The box, its coefficients and the operator calls of one forward and one reverse step."""

    def __init__(self, ops, n, eps, dt=0.5, pml=PML):
        self.ops, self.n, self.dt = ops, n, dt
        self.shapes = shapes = yee_shapes(n)
        pml = min(pml, n // 4)
        self.eps = {k: eps[k].clone() for k in E_PARTNERS}
        self.decay = {k: torch.ones(s) for k, s in shapes.items()}
        self.curl = {k: dt / self.eps[k] for k in E_PARTNERS}
        self.curl.update({k: torch.full(s, dt) for k, s in shapes.items() if k[0] == "h"})
        # Per component and derivative axis: the CPML vectors (inv_kappa, b, c) and the inverse
        # spacing, of the component's extent along the axis (E nodes on integer positions, H
        # cells half way between).
        self.vectors, self.inv = {}, {}
        for k, s in shapes.items():
            for a in derivative_axes(k):
                extent = s[X.index(a)]
                x = np.arange(extent) + (0.0 if k[0] == "e" else 0.5)
                self.vectors[k, a] = cpml_profile(x, pml, n - 1 - pml, dt, pml)
                self.inv[k, a] = torch.ones(extent)
        self.patch = torch.ones(1, 1, 1)
        self.source = (n // 2 - 3, n // 2, (n - 1) // 2)
        self.probe = (n // 2 + n // 10 + 1, n // 2 + 2, (n - 1) // 2)
        self.probe_index = [torch.tensor([v], dtype=torch.int32) for v in self.probe]

    def zeros(self, names):
        return {k: torch.zeros(self.shapes[k]) for k in names}

    def psi_zeros(self, names):
        return {(k, a): torch.zeros(self.shapes[k]) for k in names for a in derivative_axes(k)}

    def initial_state(self):
        """E, H and the psi of both updates, all zero: the state before step 0."""
        return {"f": self.zeros(self.shapes), "psi": self.psi_zeros(self.shapes)}

    def signal(self, n):
        t = (n + 1) * self.dt
        u = (t - 20.0) / 6.0
        return math.exp(-u * u) * math.sin(2 * math.pi * 0.08 * t)

    # -- forward ------------------------------------------------------------------------------

    def record_buffers(self):
        """Buffers for what one step records: H at the half step, the E psi before the E
        update. torch.empty: the step's copies write every element (zeroing them first would
        write the history twice)."""
        kept = {h: torch.empty(self.shapes[h]) for h in H_PARTNERS}
        kept.update({(e, a): torch.empty(self.shapes[e]) for e in E_PARTNERS
                     for a in derivative_axes(e)})
        return kept

    def forward_step(self, n, state, trace=None, record=None):
        """Step n on `state`; ez at the probe into trace[n]. `record`: None, or buffers of
        record_buffers() that H at the half step and the E psi before the E update are copied
        into; returned."""
        ops, f, psi, dt = self.ops, state["f"], state["psi"], self.dt
        for h, (e1, e2) in H_PARTNERS.items():
            a1, a2 = derivative_axes(h)
            getattr(ops, f"update_magnetic_{h}_cpml")(
                f[h], f[e1], f[e2], self.decay[h], self.curl[h], psi[h, a1], psi[h, a2],
                *self.vectors[h, a1], *self.vectors[h, a2], self.inv[h, a1], self.inv[h, a2],
                1.0, dt)
        if record is not None:
            for key, buffer in record.items():
                buffer.copy_(f[key] if key in f else psi[key])
        for e, (h1, h2) in E_PARTNERS.items():
            a1, a2 = derivative_axes(e)
            getattr(ops, f"update_electric_{e}_cpml")(
                f[e], f[h1], f[h2], self.decay[e], self.curl[e], psi[e, a1], psi[e, a2],
                *self.vectors[e, a1], *self.vectors[e, a2], self.inv[e, a1], self.inv[e, a2],
                0, 0, 0, 0, None, None)
        ops.add_source_patch(f["ez"], self.patch, *self.source, self.signal(n))
        if trace is not None:
            i, j, k = self.probe
            trace[n] = f["ez"][i, j, k]
        return record

    # -- reverse ------------------------------------------------------------------------------

    def adjoint_state(self):
        """The adjoints after a step (E, H, both psi), their buffers for the step before, the
        difference adjoints, one step's eps gradient and the running sum."""
        e, h = list(E_PARTNERS), list(H_PARTNERS)
        return {"lam_e": self.zeros(e), "lam_h": self.zeros(h), "new_e": self.zeros(e),
                "new_h": self.zeros(h), "lam_psi": self.psi_zeros(self.shapes),
                "new_psi": self.psi_zeros(self.shapes),
                "d_pos": self.zeros(self.shapes), "d_neg": self.zeros(self.shapes),
                "step_grad": self.zeros(e), "grad": self.zeros(e)}

    def seeds(self, trace, start):
        """The seed pack of J = sum of ez^2 at the probe over steps start..: 2 ez at each step,
        for seed_inject_point with grad_real = 1."""
        weight = 2 * trace * (torch.arange(trace.numel()) >= start)
        return (weight.reshape(1, -1).contiguous(), torch.zeros(1, trace.numel()),
                torch.ones(1, 1), torch.zeros(1, 1))

    def reverse_step(self, n, kept, adj, seeds, timer=None):
        """Reverse step n from the recorded `kept` of step n: the adjoints in `adj` taken back
        over the step, its eps gradient added to adj["grad"]. `timer(family, op, *args)` makes
        each call (default: op(*args)), for the bench's share of each family."""
        ops = self.ops
        run = timer or (lambda family, op, *args: op(*args))
        lam_e, lam_h, new_e, new_h = adj["lam_e"], adj["lam_h"], adj["new_e"], adj["new_h"]
        lam_psi, new_psi, d_pos, d_neg = adj["lam_psi"], adj["new_psi"], adj["d_pos"], adj["d_neg"]
        cos_pack, sin_pack, g_re, g_im = seeds
        run("seeds", ops.seed_inject_point, lam_e["ez"], g_re, g_im, *self.probe_index, cos_pack,
            sin_pack, n)
        # Reverse E of all three components (each overwrites its adj_prev), their difference
        # adjoints into the H adjoint in place, and the step's eps gradient into the sum.
        for e, (h1, h2) in E_PARTNERS.items():
            p, q = pos_neg(e)
            a1, a2 = derivative_axes(e)
            inv_kappa_p, b_p, c_p = self.vectors[e, p]
            inv_kappa_q, b_q, c_q = self.vectors[e, q]
            run("reverse E", getattr(ops, f"reverse_electric_component_{e}_cpml"),
                new_e[e], adj["step_grad"][e], new_psi[e, p], new_psi[e, q], d_pos[e], d_neg[e],
                lam_e[e], lam_psi[e, p], lam_psi[e, q], self.decay[e], self.curl[e], self.eps[e],
                kept[e, p], kept[e, q], b_p, c_p, inv_kappa_p, b_q, c_q, inv_kappa_q,
                kept[h1], kept[h2], self.inv[e, a1], self.inv[e, a2], 0, 0, 0, 0)
            run("difference adjoints", ops.accumulate_backward_diff_adjoint, lam_h["h" + q],
                d_pos[e], X.index(p), self.inv[e, p])
            run("difference adjoints", ops.accumulate_backward_diff_adjoint, lam_h["h" + p],
                d_neg[e], X.index(q), self.inv[e, q])
            run("gradient sum", ops.accumulate_in_place, adj["grad"][e], adj["step_grad"][e])
        # Reverse H (overwrites the H adjoint before the step), its difference adjoints into
        # the E adjoint the reverse E wrote.
        for h in H_PARTNERS:
            p, q = pos_neg(h)
            inv_kappa_p, b_p, c_p = self.vectors[h, p]
            inv_kappa_q, b_q, c_q = self.vectors[h, q]
            run("reverse H", getattr(ops, f"reverse_magnetic_component_{h}_cpml"),
                new_h[h], new_psi[h, p], new_psi[h, q], d_pos[h], d_neg[h], lam_h[h],
                lam_psi[h, p], lam_psi[h, q], self.decay[h], self.curl[h], b_p, c_p,
                inv_kappa_p, b_q, c_q, inv_kappa_q)
            run("difference adjoints", ops.accumulate_forward_diff_adjoint, new_e["e" + q],
                d_pos[h], X.index(p), self.inv[h, p])
            run("difference adjoints", ops.accumulate_forward_diff_adjoint, new_e["e" + p],
                d_neg[h], X.index(q), self.inv[h, q])
        adj["lam_e"], adj["new_e"] = new_e, lam_e
        adj["lam_h"], adj["new_h"] = new_h, lam_h
        adj["lam_psi"], adj["new_psi"] = new_psi, lam_psi

    # -- whole runs ---------------------------------------------------------------------------

    def objective(self, steps, start):
        """J of one forward run."""
        state, trace = self.initial_state(), torch.zeros(steps)
        for n in range(steps):
            self.forward_step(n, state, trace)
        return float((trace[start:].double() ** 2).sum())

    def gradient(self, steps, start, checkpoint=0):
        """(J, dJ/deps of every E node per component, bytes of recorded state at its peak,
        forward seconds, reverse seconds). checkpoint = 0 keeps the whole history; K > 0 keeps
        the state every K steps and re-runs each segment forward before reversing it."""
        started = time.perf_counter()
        state, trace = self.initial_state(), torch.zeros(steps)
        history, checkpoints = [], {}
        for n in range(steps):
            if checkpoint and n % checkpoint == 0:
                checkpoints[n] = copy_state(state)
            if not checkpoint:
                history.append(self.forward_step(n, state, trace, self.record_buffers()))
            else:
                self.forward_step(n, state, trace)
        forward = time.perf_counter() - started
        recorded = state_bytes(history) + sum(state_bytes(c) for c in checkpoints.values())
        started = time.perf_counter()
        adj, seeds = self.adjoint_state(), self.seeds(trace, start)
        if not checkpoint:
            for n in reversed(range(steps)):
                self.reverse_step(n, history[n], adj, seeds)
                history[n] = None                       # freed once reversed
        else:
            # One segment's records, made once and refilled by each segment's forward re-run.
            kept = [self.record_buffers() for _ in range(min(checkpoint, steps))]
            for first in sorted(checkpoints, reverse=True):
                last = min(first + checkpoint, steps)
                state = checkpoints.pop(first)
                for n in range(first, last):
                    self.forward_step(n, state, record=kept[n - first])
                for n in reversed(range(first, last)):
                    self.reverse_step(n, kept[n - first], adj, seeds)
            recorded += state_bytes(kept)
        reverse = time.perf_counter() - started
        value = float((trace[start:].double() ** 2).sum())
        return value, adj["grad"], recorded, forward, reverse


def copy_state(state):
    return {"f": {k: v.clone() for k, v in state["f"].items()},
            "psi": {k: v.clone() for k, v in state["psi"].items()}}


def state_bytes(obj):
    """Bytes of the tensors in nested dicts and lists."""
    if isinstance(obj, torch.Tensor):
        return obj.numel() * obj.element_size()
    if isinstance(obj, dict):
        return sum(state_bytes(v) for v in obj.values())
    if isinstance(obj, (list, tuple)):
        return sum(state_bytes(v) for v in obj)
    return 0


def cube_permittivity(n, value=4.0):
    """eps of every E component: `value` in a cube of n/4 nodes a side off the box's centre,
    1 elsewhere."""
    lo, hi = n // 2 + 1, n // 2 + 1 + max(n // 4, 2)
    eps = {}
    for k, s in yee_shapes(n).items():
        if k[0] == "e":
            eps[k] = torch.ones(s)
            eps[k][lo:hi, lo - 4:hi - 4, lo - 2:hi - 2] = value
    return eps


def main(argv=None):
    p = common_arguments(__doc__.splitlines()[0], steps=300)
    p.add_argument("--size", type=int, default=64, help="nodes per axis")
    p.add_argument("--window", type=int, default=260,
                   help="J sums ez^2 at the probe over this many last steps")
    p.add_argument("--checkpoint", type=int, default=0,
                   help="keep the state every K steps instead of the whole history (0: whole)")
    p.add_argument("--check", type=int, default=3,
                   help="components (ez, ex, ey) checked against central differences at the "
                        "cube node of their largest gradient (0: none)")
    p.add_argument("--step", type=float, default=0.02, help="finite-difference step in eps")
    args = p.parse_args(argv)
    if args.device != "cpu":
        sys.exit("this example runs the host build on CPU tensors")
    ops = load_operators(args.device, args.module)
    n, start = args.size, max(args.steps - args.window, 0)
    eps = cube_permittivity(n)
    box = CpmlBox(ops, n, eps)
    value, grad, recorded, forward, reverse = box.gradient(args.steps, start, args.checkpoint)
    rate = n ** 3 * args.steps / (forward + reverse) / 1e6
    how = f"checkpoints every {args.checkpoint} steps" if args.checkpoint else "whole history"
    print(f"CPML box {n}^3, {args.steps} steps, J = {value:.6e}; {how}: recorded state "
          f"{recorded / 1e9:.2f} GB; forward {forward:.2f} s, reverse {reverse:.2f} s "
          f"({reverse / forward:.1f}x), {rate:.1f} Mcells·steps/s forward + reverse")
    # The node of each component where the cube's gradient is largest: a central difference
    # of a float32 run is noise beside a small one (docs/adjoint.md).
    nodes = []
    for component in ("ez", "ex", "ey")[:args.check]:
        inside = torch.where(eps[component] != 1, grad[component].abs(), torch.zeros(()))
        flat = int(inside.argmax())
        nodes.append((component, tuple(int(v) for v in np.unravel_index(flat, inside.shape))))
    rows = []
    for component, node in nodes:
        values = []
        for sign in (1, -1):
            shifted = {k: v.clone() for k, v in eps.items()}
            shifted[component][node] += sign * args.step
            values.append(CpmlBox(ops, n, shifted).objective(args.steps, start))
        fd = (values[0] - values[1]) / (2 * args.step)
        adj = float(grad[component][node])
        rows.append((component, node, adj, fd))
        print(f"{component} {str(node):>14} adjoint {adj:14.7e}  central {fd:14.7e}  "
              f"rel. diff {abs(adj - fd) / abs(fd):.1e}")
    return {"objective": value, "grad": grad, "recorded": recorded, "forward": forward,
            "reverse": reverse, "checks": rows}


if __name__ == "__main__":
    from output import run_main
    sys.exit(run_main(main))
