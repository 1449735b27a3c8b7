"""Set-up shared by the examples: loading the operator library, and a plane wave at normal
incidence on a quasi-one-dimensional Yee grid (slab_transmission.py, dispersive_reflection.py).

The grid has nx nodes along x and two along y and z, with periodic y and z faces, so every
field is uniform across it: a plane wave travelling along +x, polarised along z. Only ez and
hy carry it; the other four components stay zero for this polarisation, so a step updates
those two (a three-dimensional scatterer steps all six the same way). Both x ends are CPML
backed by PEC. The wave enters through a total-field/scattered-field plane fed by the
auxiliary line; plane DFTs of ez and hy on two planes give the power flux of each frequency.

Run as a script, it sends a pulse through an empty grid and draws ez along x at a few times
(build/figures/planewave.png, or --plot PATH), with the TF/SF plane and the CPML marked, and
prints how much field leaks into the scattered-field region and how much the CPML leaves:

    python examples/planewave.py                 # host build, CPU tensors
    python examples/planewave.py --device cuda   # cuda build on a GPU

Units: c = eps0 = mu0 = 1, cells of size 1; a frequency f is in cycles per unit time.
"""
import argparse
import math
import pathlib
import sys

import numpy as np
import torch

from fdtd_operators import default_module, load_operators
from fdtd_operators.cpml import cpml_profile
from output import mark_regions, plot_arguments, progress, run_main, save_figure

# The operator library of each --device; the package loads the one asked for
# (fdtd_operators.load_operators).
MODULES = {"cpu": default_module("cpu"), "cuda": default_module("cuda")}


def common_arguments(description, steps):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--device", choices=sorted(MODULES), default="cpu",
                   help="cpu: host build, CPU tensors; cuda: GPU build, CUDA tensors")
    p.add_argument("--module", type=pathlib.Path, default=None,
                   help="operator library to load (default: the build of --device)")
    p.add_argument("--steps", type=int, default=steps, help="time steps of each run")
    return p


def discrete_admittance(eps, f, dt):
    """Wave admittance tan(k/2) of the scheme for relative permittivity eps at frequency f.

    A time-harmonic wave of the leapfrog scheme obeys the difference equation
    E[i+1] - 2 E[i] + E[i-1] + (2u)^2 eps E[i] = 0 with u = sin(pi f dt) / dt, so its
    wavenumber per cell is k = 2 asin(u sqrt(eps)); across a permittivity step between two
    E nodes the waves match like transmission lines of admittance tan(k/2), which tends to
    sqrt(eps) * u on fine grids. eps may be complex (lossy or dispersive media).
    """
    u = math.sin(math.pi * f * dt) / dt
    s = u * np.sqrt(np.complex128(eps))
    return s / np.sqrt(1 - s * s), 2 * np.arcsin(s)


class PlaneWave:
    """Quasi-1D grid, TF/SF plane, auxiliary line and two flux planes.

    Layout along x (E node indices):  CPML | reflection plane | TF/SF plane | ... medium ... |
    transmission plane | CPML. `eps` holds the relative permittivity of every ez node; `ny`,
    `nz` are the node counts across (the bench steps the same grid with more).
    """

    def __init__(self, ops, eps, dt, steps, freqs, tfsf, planes, pml, device, f0, width,
                 ny=2, nz=2):
        self.ops, self.dt, self.device = ops, dt, device
        nx = len(eps)
        f = dict(dtype=torch.float32, device=device)
        self.ez = torch.zeros(nx, ny, nz - 1, **f)
        self.hy = torch.zeros(nx - 1, ny, nz - 1, **f)
        self.hx = torch.zeros(nx, ny - 1, nz - 1, **f)      # zero partners for this
        self.ex = torch.zeros(nx - 1, ny, nz, **f)          # polarisation
        self.e_decay = torch.ones_like(self.ez)
        eps = torch.as_tensor(np.asarray(eps, np.float32)).to(device)
        self.e_curl = (dt / eps).reshape(nx, 1, 1).expand_as(self.ez).contiguous()
        # Replaced by the uniform scalars, so never read: torch.empty leaves its pages
        # untouched (docs/operators.md, Conventions).
        self.h_coef = torch.empty_like(self.hy)
        # CPML along x only; the y and z vectors leave those derivatives plain.
        x = np.arange(nx, dtype=np.float64)
        start, end = pml, nx - 1 - pml
        self.cpml_e = [v.to(device) for v in cpml_profile(x, start, end, dt, pml)]
        self.cpml_h = [v.to(device) for v in cpml_profile(x[:-1] + 0.5, start, end, dt, pml)]
        self.plain_y = [torch.ones(ny, **f), torch.zeros(ny, **f), torch.zeros(ny, **f)]
        self.plain_z = [torch.ones(nz - 1, **f), torch.zeros(nz - 1, **f), torch.zeros(nz - 1, **f)]
        self.psi_ez = [torch.zeros_like(self.ez), torch.zeros_like(self.ez)]   # x, y
        self.psi_hy = [torch.zeros_like(self.hy), torch.zeros_like(self.hy)]   # x, z
        self.inv_e = [torch.ones(n, **f) for n in (nx, ny, nz)]   # E-node spacing vectors
        self.inv_h = [torch.ones(n - 1, **f) for n in (nx, ny, nz)]
        # PEC behind both CPML slabs (held x faces, code 0); periodic y faces (code 2).
        self.e_codes = (0, 0, 2, 2)

        # Auxiliary line: node 0 is a hard source, its node `lead` sits on the TF/SF plane;
        # it is long enough that its far end's reflection never returns within the run.
        self.tfsf, self.lead = tfsf, 8
        m = self.lead + int(steps * dt / 2) + 16
        self.line_h = torch.zeros(m, **f)
        self.line_e = torch.zeros(m + 1, **f)
        self.line_coef_h = [torch.ones(m, **f), torch.full((m,), dt, **f)]
        self.line_coef_e = [torch.ones(m + 1, **f), torch.full((m + 1,), dt, **f)]
        # The line's E is the incident ez, its H the incident -hy (it steps
        # H <- H - dt dE/dx, E <- E - dt dH/dx). Across the TF/SF plane a (first total-field
        # ez node) two updates mix regions: hy[a-1] (scattered) reads ez[a] (total), and
        # ez[a] reads hy[a-1]; each gets its update's coefficient times the incident value
        # it missed: hy[a-1] += -dt ez_inc[a], ez[a] += curl_e[a] (-hy_inc[a-1]).
        self.patch_h = torch.full((1, ny, nz - 1), -dt, **f)
        self.patch_e = self.e_curl[tfsf:tfsf + 1].contiguous()
        self.t0, self.width, self.f0 = 3.5 * width, width, f0

        # Plane DFTs of ez and hy on each flux plane, one accumulator pair per frequency.
        self.freqs, self.planes = list(freqs), list(planes)
        shape = (len(self.freqs), ny, nz - 1)
        self.dft = {(c, p): (torch.zeros(shape, **f), torch.zeros(shape, **f))
                    for c in ("ez", "hy") for p in self.planes}
        # Flux weights: the y period holds one cell; its two boundary nodes are one point.
        self.weights = torch.ones(ny, nz - 1, **f)
        self.weights[0] = self.weights[-1] = 0.5
        self.zero_plane = torch.zeros(ny, nz - 1, **f)

    def source(self, t):
        u = (t - self.t0) / self.width
        return math.exp(-u * u) * math.sin(2 * math.pi * self.f0 * (t - self.t0))

    # One time step: H update, its TF/SF correction with the line's E at step n, the line's
    # H step; E update (and a medium's polarization current), its TF/SF correction with the
    # line's H at n + 1/2, the line's E step with the source value at n + 1; observers.
    def step_h(self):
        ops, dt = self.ops, self.dt
        ops.update_magnetic_hy_cpml(self.hy, self.ex, self.ez, self.h_coef, self.h_coef,
                                    *self.psi_hy, *self.cpml_h, *self.plain_z,
                                    self.inv_h[0], self.inv_h[2], 1.0, dt)
        ops.add_scaled_slice_source_patch(self.hy, self.patch_h, self.line_e, self.lead,
                                          self.tfsf - 1, 0, 0, 1.0)
        ops.update_auxiliary_magnetic(self.line_h, self.line_e, *self.line_coef_h)

    def step_e(self, n, after_e_update=None):
        ops = self.ops
        ops.update_electric_ez_cpml(self.ez, self.hx, self.hy, self.e_decay, self.e_curl,
                                    *self.psi_ez, *self.cpml_e, *self.plain_y,
                                    self.inv_e[0], self.inv_e[1], *self.e_codes, None, None)
        if after_e_update is not None:
            after_e_update()
        ops.add_scaled_slice_source_patch(self.ez, self.patch_e, self.line_h, self.lead - 1,
                                          self.tfsf, 0, 0, 1.0)
        ops.update_auxiliary_electric(self.line_e, self.line_h, *self.line_coef_e, 0,
                                      self.source((n + 1) * self.dt))

    def observe(self, n):
        """Running DFT, X(f) = sum x(t) exp(-2 pi i f t) dt, at each field's own time."""
        for c, field, t in (("hy", self.hy, (n + 0.5) * self.dt),
                            ("ez", self.ez, (n + 1) * self.dt)):
            for fi, f in enumerate(self.freqs):
                w_cos = self.dt * math.cos(2 * math.pi * f * t)
                w_sin = -self.dt * math.sin(2 * math.pi * f * t)
                for p in self.planes:
                    re, im = self.dft[c, p]
                    self.ops.accumulate_plane_observer(field, re[fi], im[fi], 0, p, w_cos, w_sin)

    def run(self, steps, after_e_update=None, label="plane wave"):
        for n in progress(steps, label):
            self.step_h()
            self.step_e(n, after_e_update)
            self.observe(n)

    def flux(self, plane):
        """Time-averaged power through `plane` along +x, per frequency:
        1/2 Re(Ey Hz* - Ez Hy*), with Ey = Hz = 0 for this polarisation."""
        out = torch.zeros(2, dtype=torch.float32, device=self.device)
        ez_re, ez_im = self.dft["ez", plane]
        hy_re, hy_im = self.dft["hy", plane]
        zero = self.zero_plane
        result = []
        for fi in range(len(self.freqs)):
            # Re(Ez Hy*) = Ez_re Hy_re + Ez_im Hy_im: one reduction per part.
            self.ops.plane_flux_reduce(zero, ez_re[fi], hy_re[fi], zero, self.weights, out, 0, 0.5)
            self.ops.plane_flux_reduce(zero, ez_im[fi], hy_im[fi], zero, self.weights, out, 1, 0.5)
            result.append(float(out.double().sum()))
        return np.array(result)


def main(argv=None):
    p = common_arguments(__doc__.splitlines()[0], steps=600)
    p.add_argument("--dt", type=float, default=0.5, help="time step (cell size 1, c = 1)")
    plot_arguments(p, "planewave")
    args = p.parse_args(argv)
    ops = load_operators(args.device, args.module)

    pml, dt, width = 20, args.dt, 10.0
    tfsf, nx = pml + 20, 161
    inner_end = nx - 1 - pml        # last ez node before the far CPML
    grid = PlaneWave(ops, np.ones(nx), dt, args.steps, [], tfsf, (), pml, args.device,
                     f0=0.05, width=width)
    # The pulse's peak crosses the TF/SF plane at about t0 + lead and travels at c = 1; its
    # envelope is below 1e-4 three widths either side. Before `back` nothing the far CPML
    # reflects can have returned to the plane; after `gone` the whole pulse is in that CPML.
    crossing = grid.t0 + grid.lead
    span = inner_end - tfsf
    back = crossing - 3 * width + 2 * span
    gone = crossing + 4 * width + span
    snap_steps = sorted({min(max(round((crossing + x - tfsf) / dt) - 1, 0), args.steps - 1)
                         for x in (tfsf - 5, tfsf + span // 2, inner_end + pml // 2)})
    snapshots, before, after = {}, np.zeros(nx), np.zeros(nx)
    for n in progress(args.steps, "plane wave"):
        grid.step_h()
        grid.step_e(n)
        t = (n + 1) * dt
        if t < back or t > gone or n in snap_steps:
            ez = np.abs(grid.ez[:, 0, 0].double().cpu().numpy())
            if t < back:
                before = np.maximum(before, ez)
            if t > gone:
                after = np.maximum(after, ez)
            if n in snap_steps:
                snapshots[n] = grid.ez[:, 0, 0].double().cpu().numpy()

    peak = before[tfsf:inner_end + 1].max()
    leak = before[pml:tfsf].max()
    reflected = after[pml:inner_end + 1].max() if args.steps * dt > gone else math.nan
    print(f"plane wave in vacuum: {nx} x 2 x 2 nodes, dt = {dt}, {args.steps} steps, CPML "
          f"{pml} cells at both ends, TF/SF plane before ez node {tfsf}, on the "
          f"{'host' if args.device == 'cpu' else 'cuda'} build")
    print(f"pulse peak |ez| in the total-field region: {peak:.6f}")
    print(f"TF/SF leak, largest |ez| in the scattered-field region until t = {back:g}: "
          f"{leak:.1e} ({leak / peak:.1e} of the peak)")
    if math.isnan(reflected):
        print(f"CPML reflection: the run ends before t = {gone:g}, when the pulse has left")
    else:
        print(f"CPML reflection, largest |ez| between the CPML slabs after t = {gone:g}: "
              f"{reflected:.1e} ({reflected / peak:.1e} of the peak)")
    layout = {"pml": pml, "tfsf": tfsf, "nx": nx, "dt": dt, "back": back, "gone": gone}
    save_figure(args.plot, "field snapshot",
                lambda plt: snapshot_figure(plt, layout, snapshots, before, after))
    return {"peak": peak, "leak": leak, "reflected": reflected, "snapshots": snapshots}


def snapshot_figure(plt, layout, snapshots, before, after):
    """ez along x at each snapshot; below, on a log scale, the largest |ez| each node saw
    before a reflection could return and after the pulse had left for the far CPML."""
    pml, tfsf, nx, dt = layout["pml"], layout["tfsf"], layout["nx"], layout["dt"]
    x = np.arange(nx)
    plane = tfsf - 0.5              # the TF/SF plane lies between hy[tfsf-1] and ez[tfsf]
    regions = [("CPML", 0, pml, "C7"), ("scattered field", pml, plane, "C1"),
               ("total field", plane, nx - 1 - pml, "C2"), ("CPML", nx - 1 - pml, nx - 1, "C7")]
    fig, (ax, ax_log) = plt.subplots(2, 1, figsize=(9, 6.5), sharex=True)
    for n, ez in snapshots.items():
        ax.plot(x, ez, lw=1.2, label=f"t = {(n + 1) * dt:g}")
    ax.set_ylabel("ez (source amplitude 1)")
    ax.set_title("a pulse entering through the TF/SF plane and leaving through the CPML")
    ax.legend(loc="lower left", fontsize=8)
    floor = 1e-12
    ax_log.semilogy(x, np.maximum(before, floor), color="k", lw=1.2,
                    label=f"until t = {layout['back']:g} (incident pulse, TF/SF leak)")
    if after.any():
        # Between the CPML slabs the largest |ez| after `gone` is what the far CPML reflects;
        # inside the slabs it is what they are still absorbing (the pulse's tail in the far
        # one, at 1e-3, the reflection in the near one).
        inner, shown = nx - 1 - pml, np.maximum(after, floor)
        ax_log.semilogy(x[pml:inner + 1], shown[pml:inner + 1], color="C3", lw=1.2,
                        label=f"after t = {layout['gone']:g}, between the CPML slabs: what "
                              "the far CPML reflects")
        ax_log.semilogy(x[inner:], shown[inner:], color="C3", lw=1.2, ls=":",
                        label=f"after t = {layout['gone']:g}, inside the CPML slabs: what "
                              "they are still absorbing")
        ax_log.semilogy(x[:pml + 1], shown[:pml + 1], color="C3", lw=1.2, ls=":")
    ax_log.set_ylim(1e-10, 10)
    ax_log.set_ylabel("largest |ez|")
    ax_log.set_xlabel("x (cells; ez nodes at integer x)")
    ax_log.legend(loc="lower left", fontsize=8)
    for a in (ax, ax_log):
        mark_regions(a, regions)
        a.axvline(plane, color="C1", lw=1.2, ls="--")
        a.set_xlim(0, nx - 1)
    ax.text(plane, 0.86, " TF/SF plane", transform=ax.get_xaxis_transform(), color="C1",
            fontsize=8)
    fig.tight_layout()
    return fig


if __name__ == "__main__":
    sys.exit(run_main(main))
