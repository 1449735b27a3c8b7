"""Bad-input sweep over every operator bound under the CPU key.

Each operator has one valid call in VALID_CALLS, built on a small Yee grid. The sweep then
replaces one argument at a time by a malformed value: for a tensor a wrong dtype, a meta
tensor, a non-contiguous view, a wrong rank, a wrong size, an empty tensor (and, for integer
tensors, out-of-range index values); for an integer -1, 2**31 and 2**32 + 3; for a float NaN,
the infinities and a value beyond float32. Every such call must raise RuntimeError or leave
every tensor that is not an output unchanged, and none may write outside a tensor or crash
the process. In the sanitizer build a sanitizer report is a crash.

The cases are dealt round-robin into CHUNKS chunks, one test each (so that pytest-xdist runs
them side by side). A chunk runs its cases in a child process, so that a crash is recorded
against the case that caused it and the chunk carries on after it; each chunk lists every
violation at the end.
"""
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import zlib

import numpy as np
import pytest
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from helpers import MODULE, ROOT, cpu_kernel, dyadic, noncontiguous, yee_shapes

NAMESPACE = "ostrel_tessane_fdtd_cuda"
SCHEMAS = ROOT / "tests" / "data" / "schemas.txt"

NODES = (4, 5, 6)
SHAPES = yee_shapes(*NODES)
AXIS = {"x": 0, "y": 1, "z": 2}
INTEGER_VALUES = [("-1", -1), ("2**31", 2**31), ("2**32+3", 2**32 + 3)]
FLOAT_VALUES = [("nan", float("nan")), ("inf", float("inf")), ("-inf", -float("inf")),
                ("1e300", 1e300)]
CHUNKS = 8


# ---------------------------------------------------------------------------------------
# Valid calls
# ---------------------------------------------------------------------------------------

def rand(rng, shape):
    return dyadic(tuple(shape), rng)


def ints(values, dtype=torch.int32):
    return torch.tensor(values, dtype=dtype)


def yee_call(field, compact=False, **overrides):
    """Valid arguments, by name, of a field update or CPML correction of `field` ('hx' ...):
    partners and coefficients on the Yee grid, spacing and CPML vectors of the component's
    extent along their axis, boundary codes 2 (low) and 5 (high), and for compact psi a
    low and a high slab of one cell each."""
    shape = SHAPES[field]

    def value(name, rng):
        if name in overrides:
            v = overrides[name]
            return v(rng) if callable(v) else v
        if name in SHAPES:
            return rand(rng, SHAPES[name])
        m = re.fullmatch(r"([eh][xyz])_(real|imag)", name)
        if m:
            return rand(rng, SHAPES[m.group(1)])
        if name in ("decay", "curl", "mod_cos", "mod_sin", "mod_omega"):
            return rand(rng, shape)
        if name == "modulation_time":
            return torch.tensor([0.25, 0.5])
        m = re.fullmatch(r"psi_([xyz])", name)
        if m:
            s = list(shape)
            if compact:
                s[AXIS[m.group(1)]] = 2
            return rand(rng, s)
        m = re.fullmatch(r"(inv_d|inv_kappa_|b_|c_)([xyz])", name)
        if m:
            return rand(rng, (shape[AXIS[m.group(2)]],))
        m = re.fullmatch(r"([xyz])_(low|high)_mode", name)
        if m:
            return 2 if m.group(2) == "low" else 5
        m = re.fullmatch(r"([xyz])_(low_length|high_start|high_length)", name)
        if m:
            return shape[AXIS[m.group(1)]] - 1 if m.group(2) == "high_start" else 1
        m = re.fullmatch(r"full_size_([xyz])", name)
        if m:
            return shape[AXIS[m.group(1)]]
        if name in ("local_x_end", "global_x_extent"):
            return shape[0]
        if name in ("local_x_begin", "global_x_offset", "offset_i", "offset_j", "offset_k"):
            return 0
        if name.startswith("phase_cos"):
            return 0.6
        if name.startswith("phase_sin"):
            return 0.8
        if name in ("uniform_decay", "uniform_curl"):
            return None
        raise KeyError(f"no valid value for argument {name!r} of a {field} update")

    return value


def explicit(**values):
    """Valid arguments given one by one: a value, or a function of the random generator."""
    def value(name, rng):
        v = values[name]
        v = v(rng) if callable(v) else v
        return v.clone() if isinstance(v, torch.Tensor) else v  # calls write in place
    return value


FIELD = SHAPES["ez"]          # (4, 5, 5): the component written by the patch operators
PATCH = (2, 3, 2)
INCIDENT = 9


# Coefficient list of the batched injections: field codes (the catch-all codes 7, -3 and 5
# select field_z) and in-range flat offsets of the selected component, two entries on one cell.
BATCH_CODES = [0, 1, 2, 7, -3, 1, 0, 2, 2, 0, 1, 5]


def batch_offsets(rng):
    sizes = {0: SHAPES["ex"], 1: SHAPES["ey"]}
    offsets = [int(rng.integers(0, np.prod(sizes.get(c, SHAPES["ez"])))) for c in BATCH_CODES]
    offsets[3] = offsets[4]
    return ints(offsets)


def batched_call(interpolated):
    common = dict(
        field_x=lambda rng: rand(rng, SHAPES["ex"]), field_y=lambda rng: rand(rng, SHAPES["ey"]),
        field_z=lambda rng: rand(rng, SHAPES["ez"]), coeff_data=lambda rng: rand(rng, (12,)),
        incident=lambda rng: rand(rng, (INCIDENT,)), field_codes_per_coeff=ints(BATCH_CODES),
        field_offsets=batch_offsets)
    if interpolated:
        return explicit(**common, sample_positions=lambda rng: torch.linspace(-0.5, 5.0, 12),
                        origin=0.0, ds=0.5)
    return explicit(**common, sample_indices_per_coeff=ints([i % INCIDENT for i in range(12)]))


def by_shape(shapes, **values):
    """Tensors named in `shapes` get the Yee shape of the component given there."""
    return explicit(**{n: (lambda rng, c=c: rand(rng, SHAPES[c])) for n, c in shapes.items()},
                    **values)


def elementwise(**values):
    """The dispersive operators and their transposes: every tensor of ez's shape."""
    tensors = ("electric", "polarization", "current", "drive", "inv_permittivity", "mod_cos",
               "mod_sin", "mod_omega", "adj_electric_prev", "adj_polarization_prev",
               "adj_current_prev", "adj_polarization_post", "adj_current_post",
               "adj_current_corrected", "adj_electric_post", "grad_eps", "eps")
    return explicit(**{n: (lambda rng: rand(rng, SHAPES["ez"])) for n in tensors}, **values)


def aniso_call(field, cpml=False):
    """Fully anisotropic E update: spacing vectors of the node counts, coefficient tensors
    of the component's shape; in the CPML form psi of that shape and CPML vectors of the
    component's extent along their axis."""
    shape = SHAPES[field]
    values = {h: (lambda rng, h=h: rand(rng, SHAPES[h])) for h in ("hx", "hy", "hz")}
    values[field] = lambda rng: rand(rng, shape)
    values.update({f"coeff_{a}": (lambda rng: rand(rng, shape)) for a in "xyz"})
    values.update({f"inv_d{a}": (lambda rng, n=n: rand(rng, (n,))) for a, n in zip("xyz", NODES)})
    values.update({f"{v}_{a}": (lambda rng, n=shape[AXIS[a]]: rand(rng, (n,)))
                   for v in ("inv_kappa", "b", "c") for a in "xyz"})
    values.update({f"psi_{a}": (lambda rng: rand(rng, shape)) for a in "xyz"})
    return explicit(**values, periodic_x=0, periodic_y=1, periodic_z=0)


def reverse_to_h(field, bloch=False):
    """Transpose of the E update's curl onto one H component: E-node spacing vectors."""
    parts = ("_real", "_imag") if bloch else ("",)
    e_partners = [f"e{a}" for a in "xyz" if a != field[1]]
    values = {f"adj_{field}_{w}{p}": (lambda rng: rand(rng, SHAPES[field]))
              for w in ("mid", "post") for p in parts}
    values.update({f"adj_{e}_post{p}": (lambda rng, e=e: rand(rng, SHAPES[e]))
                   for e in e_partners for p in parts})
    values.update({f"{e}_curl": (lambda rng, e=e: rand(rng, SHAPES[e])) for e in e_partners})
    values.update({f"inv_d{a}": (lambda rng, n=n: rand(rng, (n,))) for a, n in zip("xyz", NODES)})
    values.update({f"phase_{t}_{a}": v for a in "xyz" for t, v in (("cos", 0.6), ("sin", 0.8))})
    return explicit(**values)


def reverse_to_e(field, bloch=False):
    """Transpose of the H update's curl onto one E component, with the eps gradient."""
    parts = ("_real", "_imag") if bloch else ("",)
    shape = SHAPES[field]
    h_partners = [f"h{a}" for a in "xyz" if a != field[1]]
    values = {f"adj_{field}_{w}{p}": (lambda rng: rand(rng, shape))
              for w in ("prev", "post") for p in parts}
    values.update({f"{field}_{n}": (lambda rng: rand(rng, shape)) for n in ("decay", "curl")})
    values[f"grad_eps_{field}"] = lambda rng: rand(rng, shape)
    values[f"eps_{field}"] = lambda rng: rand(rng, shape) + 2.0
    for h in h_partners:
        values.update({f"adj_{h}_mid{p}": (lambda rng, h=h: rand(rng, SHAPES[h])) for p in parts})
        values.update({f"{h}_mid{p}": (lambda rng, h=h: rand(rng, SHAPES[h])) for p in parts})
        values[f"{h}_curl"] = lambda rng, h=h: rand(rng, SHAPES[h])
    for a, n in zip("xyz", NODES):
        values[f"inv_d{a}_e"] = lambda rng, n=n: rand(rng, (n,))
        values[f"inv_d{a}_h"] = lambda rng, n=n: rand(rng, (n - 1,))
        values.update({f"{a}_low_mode": 3, f"{a}_high_mode": 4})
    values.update({f"phase_{t}_{a}": v for a in "xyz" for t, v in (("cos", 0.6), ("sin", 0.8))})
    return explicit(**values)


def reverse_cpml(field, component=None):
    """Transposed full-psi CPML step of one E or H component: node-shaped state of the
    component's shape, coefficient and E-node spacing vectors of its extent along the pos
    axis (c + 1 mod 3) and the neg axis (c + 2 mod 3), H at the half step of its Yee shape."""
    shape = SHAPES[field]
    c = AXIS[field[1]]
    pos, neg = (c + 1) % 3, (c + 2) % 3
    values = {n: (lambda rng: rand(rng, shape)) for n in (
        "adj_prev", "grad_eps", "grad_chi2", "grad_chi3", "grad_tpa", "g_fsq", "adj_psi_pos_prev",
        "adj_psi_neg_prev", "adj_d_pos", "adj_d_neg", "adj_post", "adj_psi_pos_post",
        "adj_psi_neg_post", "decay", "curl", "half", "e_prev", "external_decay", "chi2", "chi3",
        "tpa", "sigma_static", "fsq", "psi_pos", "psi_neg")}
    values["eps"] = lambda rng: rand(rng, shape) + 4.0
    for side, axis in (("pos", pos), ("neg", neg)):
        n = shape[axis]
        values.update({f"{v}_{side}": (lambda rng, n=n: rand(rng, (n,)))
                       for v in ("b", "c", "inv_kappa", "inv")})
        values[f"inv_d{'xyz'[axis]}"] = lambda rng, n=n: rand(rng, (n,))
    values.update({f"h{a}_mid": (lambda rng, a=a: rand(rng, SHAPES[f"h{a}"])) for a in "xyz"})
    values["h_pos_mid"] = values[f"h{'xyz'[neg]}_mid"]  # the partner differenced along pos
    values["h_neg_mid"] = values[f"h{'xyz'[pos]}_mid"]
    # faces the reverse E step transposes (it rejects periodic and mirrored ones)
    values.update({f"{a}_{side}_mode": m for a in "xyz" for side, m in (("low", 3), ("high", 4))})
    values.update(low_mode_a=3, high_mode_a=1, low_mode_b=4, high_mode_b=3, dt=0.01, eps0=1.0)
    if component is not None:
        values["component"] = component
    return explicit(**values)


def patch_call(**extra):
    return explicit(field=lambda rng: rand(rng, FIELD), patch=lambda rng: rand(rng, PATCH),
                    offset_i=1, offset_j=1, offset_k=2, **extra)


# One valid call per operator. Operators that are not bound yet are skipped; a bound
# operator without an entry fails the sweep.
VALID_CALLS = {
    # Yee field updates
    "update_magnetic_hx_standard": yee_call("hx"),
    "update_magnetic_hy_standard": yee_call("hy"),
    "update_magnetic_hz_standard": yee_call("hz"),
    "update_magnetic_hx_standard_bounded": yee_call("hx", local_x_begin=1, global_x_offset=2,
                                                    global_x_extent=8),
    "update_magnetic_hy_standard_bounded": yee_call("hy", local_x_begin=1),
    "update_magnetic_hz_standard_bounded": yee_call("hz", local_x_end=2),
    "update_magnetic_hx_cpml": yee_call("hx"),
    "update_magnetic_hy_cpml": yee_call("hy", uniform_decay=0.5, uniform_curl=0.25),
    "update_magnetic_hz_cpml": yee_call("hz"),
    "update_magnetic_hx_cpml_compressed": yee_call("hx", compact=True),
    "update_magnetic_hy_cpml_compressed": yee_call("hy", compact=True, uniform_curl=0.25),
    "update_magnetic_hz_cpml_compressed": yee_call("hz", compact=True),
    "update_electric_ex_standard": yee_call("ex"),
    "update_electric_ey_standard": yee_call("ey", x_low_mode=4, z_high_mode=3),
    "update_electric_ez_standard": yee_call("ez", uniform_decay=0.5, uniform_curl=0.25),
    "update_electric_ex_standard_bounded": yee_call("ex", local_x_begin=1),
    "update_electric_ey_standard_bounded": yee_call("ey", global_x_offset=1, global_x_extent=6),
    "update_electric_ez_standard_bounded": yee_call("ez", local_x_end=3),
    "advance_modulation_time": explicit(modulation_time=torch.tensor([0.25, 0.5]), dt=0.125),
    "update_electric_ex_modulated": yee_call("ex"),
    "update_electric_ey_modulated": yee_call("ey"),
    "update_electric_ez_modulated": yee_call("ez"),
    "update_electric_ex_cpml_modulated": yee_call("ex"),
    "update_electric_ey_cpml_modulated": yee_call("ey"),
    "update_electric_ez_cpml_modulated": yee_call("ez"),
    "update_electric_ex_bloch": yee_call("ex"),
    "update_electric_ey_bloch": yee_call("ey"),
    "update_electric_ez_bloch": yee_call("ez"),
    "update_electric_ex_cpml": yee_call("ex"),
    "update_electric_ey_cpml": yee_call("ey", uniform_decay=0.5, uniform_curl=0.25),
    "update_electric_ez_cpml": yee_call("ez"),
    "update_electric_ex_cpml_compressed": yee_call("ex", compact=True),
    "update_electric_ey_cpml_compressed": yee_call("ey", compact=True, uniform_decay=0.5),
    "update_electric_ez_cpml_compressed": yee_call("ez", compact=True),
    "update_electric_ex_cpml_modulated_compressed": yee_call("ex", compact=True),
    "update_electric_ey_cpml_modulated_compressed": yee_call("ey", compact=True),
    "update_electric_ez_cpml_modulated_compressed": yee_call("ez", compact=True),
    "update_electric_ex_bloch_y_standard_z": yee_call("ex"),
    "update_electric_ey_bloch_x_standard_z": yee_call("ey"),
    "apply_electric_ex_cpml_z_correction": yee_call("ex"),
    "apply_electric_ey_cpml_z_correction": yee_call("ey"),
    "apply_electric_ex_cpml_y_correction": yee_call("ex"),
    "apply_electric_ez_cpml_y_correction": yee_call("ez"),
    "apply_electric_ey_cpml_x_correction": yee_call("ey"),
    "apply_electric_ez_cpml_x_correction": yee_call("ez"),
    # Excitation sources
    "add_source_patch": patch_call(signal=1.5),
    "add_cw_phased_source_patch": explicit(
        field=lambda rng: rand(rng, FIELD), patch_cos=lambda rng: rand(rng, PATCH),
        patch_sin=lambda rng: rand(rng, PATCH), offset_i=0, offset_j=2, offset_k=1,
        signal_cos=0.6, signal_sin=0.8),
    "add_time_shifted_source_patch": explicit(
        field=lambda rng: rand(rng, FIELD), patch=lambda rng: rand(rng, PATCH),
        delay_patch=lambda rng: rand(rng, PATCH), activation_delay_patch=lambda rng: rand(rng,
                                                                                          PATCH),
        offset_i=1, offset_j=0, offset_k=3, time_kind=1, time=2.0, frequency=0.25, fwidth=0.1,
        amplitude=1.0, phase=0.5, delay=1.0, causal_gate=1),
    "add_source_patch_bloch": explicit(
        **{f"e{c}_{part}": (lambda rng, c=c: rand(rng, SHAPES[f"e{c}"]))
           for c in "xyz" for part in ("real", "imag")},
        patch=lambda rng: rand(rng, PATCH), offset_i=0, offset_j=3, offset_k=0,
        signal_real=1.0, signal_imag=-0.5, axis_code=1, phase_cos_a=0.6, phase_sin_a=0.8,
        phase_cos_b=0.0, phase_sin_b=1.0, wrap_axis_a=1, wrap_axis_b=1),
    "add_scaled_slice_source_patch": patch_call(
        incident=lambda rng: rand(rng, (INCIDENT,)), sample_index=3, scale=0.5),
    "add_scaled_line_source_patch": patch_call(
        incident=lambda rng: rand(rng, (INCIDENT,)), sample_indices=ints([0, 4, 8]),
        sample_axis=1, scale=0.5),
    "add_interpolated_source_patch": patch_call(
        incident=lambda rng: rand(rng, (INCIDENT,)),
        sample_positions=lambda rng: torch.linspace(-1.0, 5.0, int(np.prod(PATCH))).reshape(PATCH),
        origin=0.25, ds=0.5, scale=0.5),
    "add_batched_reference_source_patches": batched_call(interpolated=False),
    "add_batched_interpolated_source_patches": batched_call(interpolated=True),
    "update_auxiliary_magnetic": explicit(
        magnetic=lambda rng: rand(rng, (8,)), electric=lambda rng: rand(rng, (9,)),
        decay=lambda rng: rand(rng, (8,)), curl=lambda rng: rand(rng, (8,))),
    "update_auxiliary_electric": explicit(
        electric=lambda rng: rand(rng, (9,)), magnetic=lambda rng: rand(rng, (8,)),
        decay=lambda rng: rand(rng, (9,)), curl=lambda rng: rand(rng, (9,)), source_index=2,
        source_value=1.0),
    "add_source_patch_ex_periodic": explicit(
        field=lambda rng: rand(rng, SHAPES["ex"]), patch=lambda rng: rand(rng, PATCH),
        offset_i=0, offset_j=3, offset_k=4, signal=1.5, wrap_a=1, wrap_b=1),
    "add_source_patch_ey_periodic": explicit(
        field=lambda rng: rand(rng, SHAPES["ey"]), patch=lambda rng: rand(rng, PATCH),
        offset_i=3, offset_j=0, offset_k=0, signal=1.5, wrap_a=1, wrap_b=0),
    "add_source_patch_ez_periodic": explicit(
        field=lambda rng: rand(rng, SHAPES["ez"]), patch=lambda rng: rand(rng, PATCH),
        offset_i=-1, offset_j=3, offset_k=1, signal=1.5, wrap_a=0, wrap_b=1),
    # Field observers
    "accumulate_dft_batched": explicit(
        ex=lambda rng: rand(rng, SHAPES["ex"]), ey=lambda rng: rand(rng, SHAPES["ey"]),
        ez=lambda rng: rand(rng, SHAPES["ez"]),
        **{f"e{c}_{part}": (lambda rng, c=c: rand(rng, (3,) + SHAPES[f"e{c}"]))
           for c in "xyz" for part in ("real", "imag")},
        weighted_cos=lambda rng: rand(rng, (3,)), weighted_sin=lambda rng: rand(rng, (3,))),
    "accumulate_point_observers": explicit(
        field=lambda rng: rand(rng, SHAPES["ey"]), point_i=ints([0, 3, 1, 2]),
        point_j=ints([0, 3, 2, 1]), point_k=ints([5, 0, 4, 2]),
        real_accum=lambda rng: rand(rng, (4,)), imag_accum=lambda rng: rand(rng, (4,)),
        weighted_cos=0.5, weighted_sin=-0.25),
    "accumulate_plane_observer": explicit(
        field=lambda rng: rand(rng, SHAPES["ey"]), real_accum=lambda rng: rand(rng, (4, 6)),
        imag_accum=lambda rng: rand(rng, (4, 6)), axis=1, plane_index=3, weighted_cos=0.5,
        weighted_sin=-0.25),
    "plane_flux_reduce": explicit(
        **{name: (lambda rng: rand(rng, (5, 6))) for name in ("ea", "eb", "ha", "hb", "weights")},
        out=lambda rng: rand(rng, (3,)), out_index=1, scale=0.5),
    # Boundary conditions
    "clamp_field_face": explicit(field=lambda rng: rand(rng, SHAPES["ex"]), axis=1, side=1),
    "clamp_pec_boundary": explicit(field=lambda rng: rand(rng, SHAPES["ey"]), axis_a=0, axis_b=2),
    "mur_abc_face": explicit(
        field=lambda rng: rand(rng, SHAPES["ez"]), axis=2, boundary_index=4, adjacent_index=3,
        coef=0.25, prev_boundary=lambda rng: rand(rng, (4, 5)),
        prev_adjacent=lambda rng: rand(rng, (4, 5))),
    "apply_sibc_surface": explicit(
        electric=lambda rng: rand(rng, SHAPES["ex"]), magnetic=lambda rng: rand(rng, SHAPES["hy"]),
        axis=2, electric_index=5, magnetic_index=4, sign=-1.0, surface_r=0.5),
    "project_periodic_boundary": explicit(field=lambda rng: rand(rng, SHAPES["ez"]), axis=1),
    "project_bloch_boundary": explicit(
        field_real=lambda rng: rand(rng, SHAPES["ey"]), field_imag=lambda rng: rand(rng,
                                                                                    SHAPES["ey"]),
        axis=0, phase_cos=0.6, phase_sin=0.8),
    # Material models
    **{f"update_electric_e{c}_full_aniso": aniso_call(f"e{c}") for c in "xyz"},
    **{f"update_electric_e{c}_full_aniso_cpml": aniso_call(f"e{c}", cpml=True) for c in "xyz"},
    "capture_aniso_conduction_current": by_shape(
        {f"{p}{c}": f"e{c}" for p in ("sigma_", "e", "j") for c in "xyz"}),
    **{f"apply_aniso_offdiag_current_e{c}": by_shape(
        {f"e{c}": f"e{c}", **{f"j{a}": f"e{a}" for a in "xyz" if a != c},
         **{f"coeff_{a}": f"e{c}" for a in "xyz" if a != c}},
        periodic_x=1, periodic_y=0, periodic_z=1) for c in "xyz"},
    "update_debye_current": elementwise(decay=0.5, dt=0.25),
    "update_drude_current": elementwise(decay=0.5),
    "update_lorentz_current": elementwise(decay=0.5, restoring=0.25, dt=0.125),
    "apply_polarization_current": elementwise(dt=0.25),
    "apply_polarization_current_modulated": elementwise(
        modulation_time=torch.tensor([0.25, 0.5]), dt=0.25),
    **{f"update_kerr_e{c}_curl": by_shape(
        {"dynamic_curl": f"e{c}", "ex": "ex", "ey": "ey", "ez": "ez",
         "linear_permittivity": f"e{c}",
         f"e{c}_decay": f"e{c}", "chi3": f"e{c}"}, dt=0.01, eps0=1.0) for c in "xyz"},
    "update_nonlinear_coefficients": by_shape(
        {"ex": "ex", "ey": "ey", "ez": "ez", **{n: "ey" for n in (
            "dynamic_decay", "dynamic_curl", "linear_permittivity", "external_decay",
            "sigma_static", "chi2", "chi3", "tpa_sigma")}}, component=1, dt=0.01, eps0=1.0),
    # Adjoint kernels
    "reverse_magnetic_adjoint_decay": by_shape({n: "hy" for n in ("adj_prev", "adj_mid", "decay")}),
    **{f"reverse_electric_adjoint_to_h{c}_standard": reverse_to_h(f"h{c}") for c in "xyz"},
    **{f"reverse_electric_adjoint_to_h{c}_bloch": reverse_to_h(f"h{c}", bloch=True) for c in "xyz"},
    **{f"reverse_magnetic_adjoint_to_e{c}_standard": reverse_to_e(f"e{c}") for c in "xyz"},
    **{f"reverse_magnetic_adjoint_to_e{c}_bloch": reverse_to_e(f"e{c}", bloch=True) for c in "xyz"},
    "accumulate_forward_diff_adjoint": explicit(
        field_grad=lambda rng: rand(rng, SHAPES["ex"]), diff_grad=lambda rng: rand(rng, (3, 5, 6)),
        axis=0, inv_delta=lambda rng: rand(rng, (3,))),
    "accumulate_backward_diff_adjoint": explicit(
        field_grad=lambda rng: rand(rng, SHAPES["hy"]), diff_grad=lambda rng: rand(rng, (3, 5, 6)),
        axis=2, inv_delta=lambda rng: rand(rng, (6,))),
    "accumulate_in_place": by_shape({"dst": "ez", "src": "ez"}),
    "seed_inject_dense": explicit(
        adj_field=lambda rng: rand(rng, SHAPES["ey"]),
        grad_real=lambda rng: rand(rng, (2,) + SHAPES["ey"]),
        grad_imag=lambda rng: rand(rng, (2,) + SHAPES["ey"]),
        cos_pack=lambda rng: rand(rng, (2, 5)), sin_pack=lambda rng: rand(rng, (2, 5)), step=3),
    "seed_inject_point": explicit(
        adj_field=lambda rng: rand(rng, SHAPES["ey"]), grad_real=lambda rng: rand(rng, (2, 4)),
        grad_imag=lambda rng: rand(rng, (2, 4)), point_i=ints([0, 3, 1, 2]),
        point_j=ints([0, 3, 2, 1]), point_k=ints([5, 0, 4, 2]),
        cos_pack=lambda rng: rand(rng, (2, 5)), sin_pack=lambda rng: rand(rng, (2, 5)), step=4),
    "seed_inject_plane": explicit(
        adj_field=lambda rng: rand(rng, SHAPES["ey"]), grad_real=lambda rng: rand(rng, (2, 4, 6)),
        grad_imag=lambda rng: rand(rng, (2, 4, 6)),
        cos_pack=lambda rng: rand(rng, (2, 5)), sin_pack=lambda rng: rand(rng, (2, 5)),
        axis=1, plane_index=3, step=4),
    "collocate_field_square": by_shape(
        {**{f"fsq_e{c}": f"e{c}" for c in "xyz"}, **{f"e{c}": f"e{c}" for c in "xyz"}}),
    "collocation_transpose": by_shape(
        {**{f"{p}e{c}": f"e{c}" for c in "xyz" for p in ("adj_", "g_", "")}}),
    "full_aniso_curl_adjoint": by_shape(
        {**{f"adj_curl_{c}": f"e{c}" for c in "xyz"}, **{f"adj_e{c}": f"e{c}" for c in "xyz"},
         **{f"coeff_e{c}_{a}": f"e{c}" for c in "xyz" for a in "xyz" if a != c}}),
    **{f"reverse_electric_component_e{c}_cpml{form}": reverse_cpml(f"e{c}")
       for c in "xyz" for form in ("", "_conductive", "_kerr")},
    "reverse_electric_component_cpml_nonlinear": reverse_cpml("ey", component=1),
    **{f"reverse_magnetic_component_h{c}_cpml": reverse_cpml(f"h{c}") for c in "xyz"},
    "reverse_cpml_correction": explicit(
        **{n: (lambda rng: rand(rng, SHAPES["ez"]))
           for n in ("adj_psi_prev", "adj_derivative", "adj_field", "adj_psi_post", "curl")},
        **{n: (lambda rng: rand(rng, (SHAPES["ez"][0],))) for n in ("b", "c", "inv_kappa")},
        normal_axis=0, tangent_axis=1, tangent_low_mode=2, tangent_high_mode=4, sign=-1.0),
    "reverse_debye_current": elementwise(decay=0.5, dt=0.25),
    "reverse_drude_current": elementwise(decay=0.5),
    "reverse_lorentz_current": elementwise(decay=0.5, restoring=0.25, dt=0.125),
    "reverse_dispersive_correction": elementwise(dt=0.25),
    "accumulate_tfsf_scalar_sample_adjoint": explicit(
        adj_aux_field=lambda rng: rand(rng, (INCIDENT,)), adj_field_patch=lambda rng: rand(rng,
                                                                                           PATCH),
        coeff_patch=lambda rng: rand(rng, PATCH), sample_index=3, component_scale=0.5),
    "accumulate_tfsf_line_sample_adjoint": explicit(
        adj_aux_field=lambda rng: rand(rng, (INCIDENT,)), adj_field_patch=lambda rng: rand(rng,
                                                                                           PATCH),
        coeff_patch=lambda rng: rand(rng, PATCH), sample_indices=ints([0, 4, 8]),
        sample_axis_code=1, component_scale=0.5),
    "accumulate_tfsf_interpolated_sample_adjoint": explicit(
        adj_aux_field=lambda rng: rand(rng, (INCIDENT,)), adj_field_patch=lambda rng: rand(rng,
                                                                                           PATCH),
        coeff_patch=lambda rng: rand(rng, PATCH),
        sample_positions=lambda rng: torch.linspace(-1.0, 5.0, int(np.prod(PATCH))).reshape(PATCH),
        origin=0.25, ds=0.5, component_scale=0.5),
    "reverse_tfsf_auxiliary_electric": explicit(
        adj_electric_prev=lambda rng: rand(rng, (9,)), adj_magnetic_after=lambda rng: rand(rng, (8,
                                                                                                 )),
        adj_electric_post=lambda rng: rand(rng, (9,)), electric_decay=lambda rng: rand(rng, (9,)),
        electric_curl=lambda rng: rand(rng, (9,)), source_index=2),
    "reverse_tfsf_auxiliary_magnetic": explicit(
        adj_electric_prev=lambda rng: rand(rng, (9,)), adj_magnetic_prev=lambda rng: rand(rng, (8,
                                                                                                )),
        adj_magnetic_after=lambda rng: rand(rng, (8,)), magnetic_decay=lambda rng: rand(rng, (8,)),
        magnetic_curl=lambda rng: rand(rng, (8,))),
    # Thin-wire model: three segments between four nodes, node 3 grounded
    "sample_wire_emf": explicit(
        ex=lambda rng: rand(rng, SHAPES["ex"]), ey=lambda rng: rand(rng, SHAPES["ey"]),
        ez=lambda rng: rand(rng, SHAPES["ez"]), segment_offsets=ints([0, 2, 3, 5], torch.int64),
        edge_components=ints([0, 1, 2, 7, -1]), edge_offsets=ints([0, 17, 33, 2, 99], torch.int64),
        weights=lambda rng: rand(rng, (5,)), emf=lambda rng: rand(rng, (3,))),
    "update_wire_state": explicit(
        emf=lambda rng: rand(rng, (3,)), tail=ints([0, 1, 2], torch.int64),
        head=ints([1, 2, 3], torch.int64), inductance=torch.tensor([1.0, 2.0, 0.5]),
        node_capacitance=torch.tensor([1.0, 0.5, 2.0, 1.0]),
        grounded=torch.tensor([False, False, False, True]),
        node_offsets=ints([0, 1, 3, 5, 6], torch.int64),
        node_segments=ints([0, 0, 1, 1, 2, 2], torch.int64), node_signs=ints([1, -1, 1, -1, 1, -1]),
        dt=0.125, current=lambda rng: rand(rng, (3,)), charge=lambda rng: rand(rng, (4,))),
    "deposit_wire_current": explicit(
        ex=lambda rng: rand(rng, SHAPES["ex"]), ey=lambda rng: rand(rng, SHAPES["ey"]),
        ez=lambda rng: rand(rng, SHAPES["ez"]), edge_group_offsets=ints([0, 1, 3, 4], torch.int64),
        target_components=ints([0, 1, 5]), target_offsets=ints([4, 40, 60], torch.int64),
        contribution_segments=ints([0, 1, 2, 2], torch.int64),
        contribution_scales=lambda rng: rand(rng, (4,)), current=lambda rng: rand(rng, (3,))),
}


# ---------------------------------------------------------------------------------------
# Registry and cases
# ---------------------------------------------------------------------------------------

_SCHEMAS = {}


def schemas():
    """The library's schemas by operator name."""
    if not _SCHEMAS:
        _SCHEMAS.update({s.name.split("::", 1)[1]: s for s in torch._C._jit_get_all_schemas()
                         if s.name.startswith(NAMESPACE + "::")})
    return _SCHEMAS


def bound_operators():
    return sorted(name for name, s in schemas().items()
                  if torch._C._dispatch_has_kernel_for_dispatch_key(s.name, "CPU"))


def valid_arguments(name, schema):
    """The valid call of `name`, built afresh (same values every time)."""
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    value = VALID_CALLS[name]
    return [value(a.name, rng) for a in schema.arguments]


def is_output(argument):
    return argument.alias_info is not None and argument.alias_info.is_write


def resized(t, dim, delta, rng):
    shape = list(t.shape)
    shape[dim] += delta
    out = torch.zeros(shape, dtype=t.dtype)
    if t.is_floating_point():
        out.copy_(dyadic(shape, rng))
    index = [slice(0, min(a, b)) for a, b in zip(t.shape, shape)]
    out[tuple(index)] = t[tuple(index)]
    return out


def tensor_variants(t, rng):
    """(label, value) pairs of malformed replacements of the valid tensor `t`."""
    floating = t.is_floating_point()
    yield "float64" if floating else "float32", t.to(torch.float64 if floating else torch.float32)
    yield "meta tensor", torch.empty_like(t, device="meta")
    view = noncontiguous(t)
    if not view.is_contiguous():
        yield "non-contiguous view", view
    yield "rank + 1", t.unsqueeze(0).clone()
    if t.dim() > 1:
        yield "flattened", t.reshape(-1).clone()
    elif t.dim() == 1 and t.numel() > 0:
        yield "rank 0", t[0].clone()
    for d in range(t.dim()):
        yield f"size({d}) + 1", resized(t, d, 1, rng)
        if t.shape[d] > 0:
            yield f"size({d}) - 1", resized(t, d, -1, rng)
    if t.dim() >= 1 and t.shape[0] != 0:
        yield "empty along dim 0", torch.zeros((0,) + tuple(t.shape[1:]), dtype=t.dtype)
    if t.dim() != 1 or t.numel() != 0:
        yield "empty rank 1", torch.zeros((0,), dtype=t.dtype)
    if not floating and t.dtype != torch.bool and t.numel() > 0:
        top = 2**31 - 1 if t.dtype == torch.int32 else 2**32 + 3
        for label, v in (("-1", -1), (str(top), top)):
            yield f"values {label}", torch.full_like(t, v)


def cases():
    """Every (operator, argument, label) case of the sweep, in a fixed order; argument None
    is the valid call itself."""
    table = schemas()
    out = []
    for name in bound_operators():
        if name not in VALID_CALLS:
            continue
        schema = table[name]
        out.append((name, None, "valid call"))
        args = valid_arguments(name, schema)
        rng = np.random.default_rng(1)  # the labels do not depend on the values drawn
        for a, v in zip(schema.arguments, args):
            if isinstance(v, torch.Tensor):
                for label, _ in tensor_variants(v, rng):
                    out.append((name, a.name, label))
            elif isinstance(v, int) and not isinstance(v, bool):
                for label, _ in INTEGER_VALUES:
                    out.append((name, a.name, label))
            elif isinstance(v, float) or "float" in str(a.type):
                for label, _ in FLOAT_VALUES:
                    out.append((name, a.name, label))
    return out


# Without a sanitizer, every tensor of a call sits between guard elements of a larger
# storage (and a strided view between gap elements) holding a sentinel, so that a write
# outside any tensor shows. Under AddressSanitizer tensors keep storages of their own size,
# so that it sees reads outside them too.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
GUARD = 64


def sentinel(dtype):
    if dtype == torch.bool:
        return True
    return 1.5e30 if dtype.is_floating_point else 0x5A5A5A5


def guarded(t):
    """`t` placed inside a sentinel-filled storage; returns (tensor, storage, own mask)."""
    if SANITIZED or t.device.type == "meta":
        return t, None, None
    n = t.numel()
    step = 1 if t.is_contiguous() else 2
    storage = torch.full((2 * GUARD + step * n,), sentinel(t.dtype), dtype=t.dtype)
    inner = storage[GUARD:GUARD + step * n]
    view = inner.view(t.shape) if step == 1 else inner.view(tuple(t.shape) + (2,))[..., 0]
    view.copy_(t)
    own = torch.zeros(storage.shape, dtype=torch.bool)
    own[GUARD:GUARD + step * n:step] = True
    return view, storage, own


def run_case(name, argument, label):
    """Runs one case; returns None when it behaves, else a description of the fault."""
    schema = schemas()[name]
    args = valid_arguments(name, schema)
    names = [a.name for a in schema.arguments]
    if argument is not None:
        i = names.index(argument)
        if isinstance(args[i], torch.Tensor):
            rng = np.random.default_rng(zlib.crc32(f"{name}.{argument}".encode()))
            args[i] = dict(tensor_variants(args[i], rng))[label]
        elif label in dict(INTEGER_VALUES):
            args[i] = dict(INTEGER_VALUES)[label]
        else:
            args[i] = dict(FLOAT_VALUES)[label]
    storages = []
    for i, v in enumerate(args):
        if isinstance(v, torch.Tensor):
            args[i], storage, own = guarded(v)
            if storage is not None:
                storages.append((schema.arguments[i].name, storage, own))
    inputs = {a.name: v.clone() for a, v in zip(schema.arguments, args)
              if isinstance(v, torch.Tensor) and not is_output(a) and v.device.type != "meta"}
    op = getattr(getattr(torch.ops, NAMESPACE), name).default
    raised, fault = False, None
    try:
        cpu_kernel(op, *args)
    except RuntimeError as e:
        raised = True
        if argument is None:
            fault = f"the valid call raised: {str(e).splitlines()[0]}"
    except Exception as e:  # noqa: BLE001 - any other type is a fault
        first = str(e).splitlines()[0] if str(e) else ""
        raised, fault = True, f"raised {type(e).__name__}: {first}"
    outside = [n for n, storage, own in storages
               if not bool((storage[~own] == sentinel(storage.dtype)).all())]
    if outside:
        return "wrote outside " + ", ".join(outside)
    if raised:
        return fault
    changed = [n for n, before in inputs.items()
               if not torch.equal(torch.nan_to_num(args[names.index(n)], nan=0.125),
                                  torch.nan_to_num(before, nan=0.125))]
    if changed:
        return "changed input " + ", ".join(changed)
    return None


def chunk_of(index):
    return index % CHUNKS


def worker(results_path, chunk, start):
    """Child process: runs the cases of `chunk` from index `start`, one line per case start
    and end."""
    torch.ops.load_library(str(MODULE))
    with open(results_path, "a") as out:
        for index, (name, argument, label) in enumerate(cases()):
            if index < start or chunk_of(index) != chunk:
                continue
            out.write(json.dumps({"start": index}) + "\n")
            out.flush()
            fault = run_case(name, argument, label)
            out.write(json.dumps({"done": index, "fault": fault}) + "\n")
            out.flush()


def sanitizer_summary(stderr_text):
    """The report's kind, its innermost frame and its summary line."""
    keep = []
    for line in stderr_text.splitlines():
        line = line.strip()
        if re.search(r"ERROR: AddressSanitizer|runtime error:|SUMMARY:", line) or \
                (line.startswith("#0 ") and not any(k.startswith("#0 ") for k in keep)):
            keep.append(re.sub(r"^==\d+==", "", line)[:200])
    return " | ".join(keep[:4])


# ---------------------------------------------------------------------------------------
# Tests
# ---------------------------------------------------------------------------------------

def test_every_bound_operator_has_a_valid_call(ops):
    missing = [name for name in bound_operators() if name not in VALID_CALLS]
    assert not missing, f"bound operators without an entry in VALID_CALLS: {missing}"


def test_table_names_real_operators_and_arguments(ops):
    defined = {line.split("(", 1)[0] for line in SCHEMAS.read_text().splitlines() if line}
    assert set(VALID_CALLS) <= defined, sorted(set(VALID_CALLS) - defined)
    table = schemas()
    for name in VALID_CALLS:
        valid_arguments(name, table[name])  # every argument has a value


@pytest.mark.slow
@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_bad_inputs_raise_or_leave_inputs_unchanged(ops, tmp_path, chunk):
    all_cases = cases()
    mine = [i for i in range(len(all_cases)) if chunk_of(i) == chunk]
    assert mine, "every chunk has cases"
    results = tmp_path / "results.jsonl"
    faults = {}
    start = 0
    for _ in range(len(mine) + 1):
        child = subprocess.run([sys.executable, __file__, "--worker", str(results), str(chunk),
                                str(start)],
                               stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                               timeout=1800, env=os.environ.copy())
        started, finished = None, set()
        for line in results.read_text().splitlines():
            record = json.loads(line)
            if "start" in record:
                started = record["start"]
            else:
                finished.add(record["done"])
                if record["fault"]:
                    faults[record["done"]] = record["fault"]
        if child.returncode == 0:
            break
        if started is None or started in finished:
            pytest.fail(f"the sweep process failed outside a case: {child.stderr[-2000:]}")
        how = (f"killed by {signal.Signals(-child.returncode).name}" if child.returncode < 0
               else f"exit status {child.returncode}")
        detail = sanitizer_summary(child.stderr) or child.stderr.strip()[-300:]
        faults[started] = f"crashed ({how})" + (f": {detail}" if detail else "")
        start = started + 1
    report = [f"{all_cases[i][0]}({all_cases[i][1] or ''} = {all_cases[i][2]}): {faults[i]}"
              for i in sorted(faults)]
    assert not report, f"{len(report)} of {len(mine)} cases misbehave:\n" + "\n".join(report)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--worker":
        worker(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit("usage: test_bad_input_sweep.py --worker RESULTS CHUNK START")
