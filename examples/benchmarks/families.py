"""The family table: one row per hot operator family (x component, or hx for H), each E family
at face codes 0, 2, 3, 4 and 5 (the reverse E families at 0, 3 and 4: they reject 2 and 5).

A row's bytes per cell come from `calls.traffic`: every tensor read once and every written one
written once, at 4 B an element. The comment on each row gives that count per cell of the
row's component on a 128^3 grid; the table prints the count of the grid it ran.
"""
from .calls import Grid, traffic

CODES = (0, 2, 3, 4, 5)
REVERSE_CODES = (0, 3, 4)


class Row:
    """A timed call: `build(ops, n)` returns (call, cells, bytes moved per call, the same call
    in torch ops or None)."""

    def __init__(self, name, family, build, code=None, kind="forward", memory=False):
        self.name, self.family, self.build, self.code, self.kind = name, family, build, code, kind
        self.memory = memory            # whether the bench reports its peak RSS per cell


def operator_row(label, op, code=None, cells=None, kind="forward", **overrides):
    """One call of `op` on the bench grid; `overrides` are functions of the Grid (or values)
    replacing arguments by name, `cells` a function of the named arguments (default: the
    elements of the first tensor argument)."""
    def build(ops, n):
        grid = Grid(n)
        values = {k: v(grid) if callable(v) else v for k, v in overrides.items()}
        codes = (code,) * 4 if code is not None else (0, 0, 0, 0)
        args = grid.call(ops, op, codes=codes, **values)
        fn = getattr(ops, op)
        fn(*args)   # a call the operator rejects raises here, before any timing
        named = dict(zip((a.name for a in fn.default._schema.arguments), args))
        count = cells(named) if cells else next(a for a in args if hasattr(a, "numel")).numel()
        return (lambda: fn(*args)), count, traffic(ops, op, args), None
    name = f"{label} c{code}" if code is not None else label
    return Row(name, label, build, code, kind)


def with_codes(label, op, codes=CODES, kind="forward", **overrides):
    return [operator_row(label, op, code=c, kind=kind, **overrides) for c in codes]


def points(grid):
    return grid.plane_points(grid.shapes["ex"])


def entries(shape):
    return lambda grid: grid.field((grid.entries,) + tuple(shape(grid)))


def packs(grid):
    return grid.field((grid.entries, 8))


EX = lambda grid: grid.shapes["ex"]                          # noqa: E731
EX_PLANE = lambda grid: grid.shapes["ex"][1:]                # noqa: E731
EX_Z_PLANE = lambda grid: grid.shapes["ex"][:2]              # noqa: E731
N_POINTS = lambda grid: (grid.shapes["ex"][1] * grid.shapes["ex"][2],)  # noqa: E731


def diff_adjoint(label, op, axis, field, diff, vector):
    """`op` along `axis`: `field` the component whose adjoint it adds into, `diff` the
    component whose shape the differences have, `vector` the length of inv_delta."""
    return operator_row(f"{label} {'xyz'[axis]}", op, kind="reverse", axis=axis,
                        field_grad=lambda g: g.field(g.shapes[field]),
                        diff_grad=lambda g: g.field(g.shapes[diff]),
                        inv_delta=lambda g: g.full((vector(g.n),), 1.0))


def rows():
    n_e = lambda n: n          # noqa: E731  E-node count along an axis
    n_h = lambda n: n - 1      # noqa: E731  H-cell count
    forward = [
        # 24 B: hx read and written; ey, ez, decay, curl read.
        operator_row("H standard", "update_magnetic_hx_standard"),
        # 24 B: the same over the whole slab (x faces of the global grid).
        operator_row("H x-slab", "update_magnetic_hx_standard_bounded"),
        # 40 B: hx, psi_y, psi_z read and written; ey, ez, decay, curl read.
        operator_row("H CPML", "update_magnetic_hx_cpml"),
        # 24 B + psi: psi rows of the 10-cell slabs (20 of 127 along y and z) read and written.
        operator_row("H CPML compact", "update_magnetic_hx_cpml_compressed"),
        # 24 B: ex read and written; hy, hz, decay, curl read.
        *with_codes("E standard", "update_electric_ex_standard"),
        # 24 B, as E standard over the whole slab.
        *with_codes("E x-slab", "update_electric_ex_standard_bounded"),
        # 40 B: ex, psi_y, psi_z read and written; hy, hz, decay, curl read.
        *with_codes("E CPML", "update_electric_ex_cpml"),
        # 24 B + psi rows of the slabs (20 of 128 along y and z).
        *with_codes("E CPML compact", "update_electric_ex_cpml_compressed"),
        # 36 B: ex read and written; hy, hz, decay, curl, mod_cos, mod_sin, mod_omega read.
        *with_codes("E modulated", "update_electric_ex_modulated"),
        # 52 B: E modulated plus psi_y, psi_z read and written.
        *with_codes("E CPML modulated", "update_electric_ex_cpml_modulated"),
        # 36 B + psi rows of the slabs.
        *with_codes("E CPML modulated compact", "update_electric_ex_cpml_modulated_compressed"),
        # 40 B: ex real and imaginary read and written; hy, hz (two parts each), decay, curl
        # read.
        operator_row("E Bloch", "update_electric_ex_bloch"),
        # 40 B, as E Bloch; the codes are those of z.
        *with_codes("E Bloch y, standard z", "update_electric_ex_bloch_y_standard_z"),
        # 28 B: ex read and written; hx, hy, hz, coeff_y, coeff_z read.
        operator_row("E full aniso", "update_electric_ex_full_aniso"),
        # 52 B: the same plus psi_x, psi_y, psi_z read and written.
        operator_row("E full aniso CPML", "update_electric_ex_full_aniso_cpml"),
        # 28 B: dynamic_curl written; ex, ey, ez, eps, decay, chi3 read.
        operator_row("Kerr curl", "update_kerr_ex_curl"),
        # 44 B: dynamic decay and curl written; ex, ey, ez and six coefficient tensors read.
        operator_row("nonlinear coefficients", "update_nonlinear_coefficients"),
        # 20 B: P read and written, J written; E, drive read.
        operator_row("Debye current", "update_debye_current"),
        # 16 B: J read and written; E, drive read.
        operator_row("Drude current", "update_drude_current"),
        # 24 B: P, J read and written; E, drive read.
        operator_row("Lorentz current", "update_lorentz_current"),
        # 16 B: E read and written; J, inv_permittivity read.
        operator_row("polarization current", "apply_polarization_current"),
        # 28 B: the same plus mod_cos, mod_sin, mod_omega read.
        operator_row("polarization current, modulated", "apply_polarization_current_modulated"),
        # 204 B per ex cell: ex, ey, ez read; per frequency (4) two accumulators of each
        # component read and written.
        operator_row("DFT, whole components", "accumulate_dft_batched",
                     weighted_cos=lambda g: g.full((g.entries,), 0.5),
                     weighted_sin=lambda g: g.full((g.entries,), -0.25)),
        # 32 B per point: the field element, three int32 indices read; two accumulators read
        # and written. The points are every ex node of one x plane.
        operator_row("DFT points", "accumulate_point_observers",
                     cells=lambda a: a["point_i"].numel(), **point_args_overrides(),
                     real_accum=lambda g: g.field(N_POINTS(g)),
                     imag_accum=lambda g: g.field(N_POINTS(g)),
                     field=lambda g: g.field(EX(g)), weighted_cos=0.5, weighted_sin=-0.25),
        # 20 B per plane element: the element read (contiguous), two accumulators read and
        # written.
        operator_row("DFT plane, normal x", "accumulate_plane_observer",
                     cells=lambda a: a["real_accum"].numel(), field=lambda g: g.field(EX(g)),
                     real_accum=lambda g: g.field(EX_PLANE(g)),
                     imag_accum=lambda g: g.field(EX_PLANE(g)), axis=0,
                     plane_index=lambda g: EX(g)[0] // 2, weighted_cos=0.5, weighted_sin=-0.25),
        # 80 B per plane element: the elements lie a z row apart, so each read brings in a
        # 64-byte line; two accumulators read and written.
        operator_row("DFT plane, normal z", "accumulate_plane_observer",
                     cells=lambda a: a["real_accum"].numel(), field=lambda g: g.field(EX(g)),
                     real_accum=lambda g: g.field(EX_Z_PLANE(g)),
                     imag_accum=lambda g: g.field(EX_Z_PLANE(g)), axis=2,
                     plane_index=lambda g: EX(g)[2] // 2, weighted_cos=0.5, weighted_sin=-0.25),
    ]
    reverse = [
        # 24 B: adj_hx_mid written; adj_hx_post, adj_ey_post, adj_ez_post, ey_curl, ez_curl read.
        operator_row("rev E curl to H", "reverse_electric_adjoint_to_hx_standard", kind="reverse"),
        # 48 B: adj_ex_prev, grad_eps written; adj_ex_post, two H adjoints, decay, curl, eps,
        # two half-step H, two H curls read.
        *with_codes("rev H curl to E, decay", "reverse_magnetic_adjoint_to_ex_standard",
                    REVERSE_CODES, kind="reverse"),
        # 12 B: adj_prev written; adj_mid, decay read.
        operator_row("rev H decay", "reverse_magnetic_adjoint_decay", kind="reverse",
                     adj_prev=lambda g: g.field(g.shapes["hx"]),
                     adj_mid=lambda g: g.field(g.shapes["hx"]),
                     decay=lambda g: g.full(g.shapes["hx"], 1.0)),
        # 40 B: two parts written; six adjoint parts (hx, ey, ez after the step) and two curls
        # read.
        operator_row("rev Bloch E curl to H", "reverse_electric_adjoint_to_hx_bloch",
                     kind="reverse"),
        # 72 B: two parts and grad_eps written; fifteen parts and coefficients read.
        operator_row("rev Bloch H curl to E", "reverse_magnetic_adjoint_to_ex_bloch",
                     kind="reverse"),
        # 64 B: six outputs written (adj_prev, grad_eps, two psi adjoints, two difference
        # adjoints); adj_post, two psi adjoints, decay, curl, eps, psi_pos, psi_neg, hy, hz read.
        *with_codes("rev CPML E", "reverse_electric_component_ex_cpml", REVERSE_CODES,
                    kind="reverse"),
        # 72 B: the same plus half and e_prev read.
        *with_codes("rev CPML E conductive", "reverse_electric_component_ex_cpml_conductive",
                    REVERSE_CODES, kind="reverse"),
        # 76 B: eight outputs written; eleven state tensors read.
        *with_codes("rev CPML E Kerr", "reverse_electric_component_ex_cpml_kerr",
                    REVERSE_CODES, kind="reverse"),
        # 100 B: ten outputs written; fifteen state tensors read.
        *with_codes("rev CPML E nonlinear", "reverse_electric_component_cpml_nonlinear",
                    REVERSE_CODES, kind="reverse"),
        # 40 B: five outputs written; adj_post, two psi adjoints, decay, curl read.
        operator_row("rev CPML H", "reverse_magnetic_component_hx_cpml", kind="reverse"),
        # 20 B: adj_psi_prev, adj_derivative written; adj_field, adj_psi_post, curl read.
        operator_row("rev CPML correction", "reverse_cpml_correction", kind="reverse",
                     **{k: (lambda g, v=v: g.full((g.shapes["ex"][1],), v))
                        for k, v in (("b", 0.9), ("c", -0.05), ("inv_kappa", 1.0))},
                     normal_axis=1, tangent_axis=2, tangent_low_mode=0, tangent_high_mode=0,
                     sign=1.0),
        # 28 B: adj_E, adj_P read and written; adj_P_post, adj_J_post, drive read.
        operator_row("rev Debye current", "reverse_debye_current", kind="reverse"),
        # 24 B: adj_E, adj_J read and written; adj_J_post, drive read.
        operator_row("rev Drude current", "reverse_drude_current", kind="reverse"),
        # 36 B: adj_E, adj_P, adj_J read and written; adj_P_post, adj_J_post, drive read.
        operator_row("rev Lorentz current", "reverse_lorentz_current", kind="reverse"),
        # 28 B: adj_J_corrected written, grad_eps read and written; adj_J_post, adj_E, J, eps
        # read.
        operator_row("rev dispersive correction", "reverse_dispersive_correction",
                     kind="reverse"),
        # 24 B per ex cell: three squares written; ex, ey, ez read.
        operator_row("collocate field square", "collocate_field_square", kind="reverse"),
        # 48 B per ex cell: three adjoints read and written; three g_fsq and ex, ey, ez read.
        operator_row("collocation transpose", "collocation_transpose", kind="reverse"),
        # 12 B per cell: the H adjoint read and written, the differences read (E-node
        # differences of H along each axis: the partner and the E component they belong to).
        *(diff_adjoint("backward diff adjoint", "accumulate_backward_diff_adjoint", axis, h, e,
                       n_e) for axis, h, e in ((0, "hz", "ey"), (1, "hz", "ex"), (2, "hy", "ex"))),
        # 12 B per cell: the E adjoint read and written, the differences (H-cell differences of
        # E) read.
        *(diff_adjoint("forward diff adjoint", "accumulate_forward_diff_adjoint", axis, e, h,
                       n_h) for axis, e, h in ((0, "ez", "hy"), (1, "ez", "hx"), (2, "ey", "hx"))),
        # 40 B: adj_field read and written; four entries of grad_real and grad_imag read.
        operator_row("seed dense", "seed_inject_dense", kind="reverse",
                     adj_field=lambda g: g.field(EX(g)), grad_real=entries(EX),
                     grad_imag=entries(EX), cos_pack=packs, sin_pack=packs, step=3),
        # 52 B per point: the element read and written, three indices, four entries of each
        # gradient read.
        operator_row("seed points", "seed_inject_point", kind="reverse",
                     cells=lambda a: a["point_i"].numel(), **point_args_overrides(),
                     adj_field=lambda g: g.field(EX(g)), grad_real=entries(N_POINTS),
                     grad_imag=entries(N_POINTS), cos_pack=packs, sin_pack=packs, step=3),
        # 40 B per plane element: as seed dense on one x plane.
        operator_row("seed plane", "seed_inject_plane", kind="reverse",
                     cells=lambda a: a["grad_real"][0].numel(),
                     adj_field=lambda g: g.field(EX(g)), grad_real=entries(EX_PLANE),
                     grad_imag=entries(EX_PLANE), cos_pack=packs, sin_pack=packs, axis=0,
                     plane_index=lambda g: EX(g)[0] // 2, step=3),
    ]
    return forward + reverse


def point_args_overrides():
    return {f"point_{a}": (lambda g, i=i: points(g)[i]) for i, a in enumerate("ijk")}
