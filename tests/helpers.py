"""Shared test helpers: message matching, float32 references, bit comparisons, the
mutations of the argument-check tables, direct kernel calls, Yee-grid fixtures, the
launcher drivers, and one valid call of every operator (VALID_CALLS)."""
import importlib.util
import math
import mmap
import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import zlib

import numpy as np
import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The module under test: the host build's, or the one FDTD_MODULE names (the sanitizer build).
MODULE = pathlib.Path(os.environ.get("FDTD_MODULE", ROOT / "build" / "host" / "fdtd_operators.so"))

F32 = np.float32
# Checkers shared by every kernel unit, as their messages name the source.
SHARED = "fdtd/cuda/kernels/../tensors.h"
# The device's launch-configuration error, raised by a launch with an empty grid or block.
LAUNCH_ERROR = r"^CUDA error: invalid configuration argument"


def message_pattern(function, path, sentence, line=None):
    """Regex for a check failure message: '<function>, <path>:<line>, <sentence>'.

    `path` is the repository-relative source path (e.g. 'fdtd/cuda/kernels/../tensors.h').
    """
    line_part = str(line) if line is not None else r"\d+"
    head = re.escape(function + ", " + path + ":")
    return "^" + head + line_part + re.escape(", " + sentence) + "$"


def yee_shapes(nx, ny, nz):
    """Component shapes of a Yee grid with nx, ny, nz nodes."""
    return {
        "ex": (nx - 1, ny, nz),
        "ey": (nx, ny - 1, nz),
        "ez": (nx, ny, nz - 1),
        "hx": (nx, ny - 1, nz - 1),
        "hy": (nx - 1, ny, nz - 1),
        "hz": (nx - 1, ny - 1, nz),
    }


def dyadic(shape, rng, lo=-8, hi=8, scale=0.25):
    """float32 tensor of small integers times a power of two: sums and products stay exact."""
    return torch.from_numpy((rng.integers(lo, hi + 1, size=shape) * scale).astype(np.float32))


def load_script(name):
    """scripts/<name>.py loaded as a module, for the tests of the repository's own scripts."""
    path = pathlib.Path(__file__).resolve().parents[1] / "scripts" / f"{name}.py"
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def outputs_with_host_threads(test_module, function, host_threads, tmp_path):
    """The arrays `test_module.function(ops)` returns (a dict of name to array), computed in a
    fresh interpreter with FDTD_HOST_THREADS=host_threads: the pool's size is read once per
    process, and launch shapes may follow it."""
    path = tmp_path / f"{function}_{host_threads}.npz"
    script = (f"import sys, numpy, torch\n"
              f"sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parent)!r})\n"
              f"torch.ops.load_library({str(MODULE)!r})\n"
              f"import {test_module} as m\n"
              f"numpy.savez({str(path)!r}, **m.{function}(torch.ops.ostrel_tessane_fdtd_cuda))\n")
    env = dict(os.environ, FDTD_HOST_THREADS=str(host_threads))
    subprocess.run([sys.executable, "-c", script], env=env, check=True, timeout=300)
    with np.load(path) as data:
        return {name: data[name] for name in data.files}


def wait_child(pid, seconds):
    """The exit code of child `pid` (negative: the signal that ended it), or "hung" after it
    was killed for running longer than `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def run_driver(name):
    """Runs one C++ driver of a generic launcher (a CMake target of the build the tests load
    the module from) and returns its output lines of the form 'key: value' as a dict.

    The drivers reach launchers no registered operator can call with every argument. A
    missing driver fails the test: the build that made the module makes its drivers too."""
    exe = MODULE.parent / "drivers" / name
    if not exe.is_file():
        pytest.fail(f"driver {exe} is missing: build it with the module ('make host')")
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True,
                         env=dict(os.environ)).stdout
    return dict(line.split(": ", 1) for line in out.splitlines())




# ---------------------------------------------------------------------------------------
# float32 references
# ---------------------------------------------------------------------------------------

def fma32(a, b, c):
    """float32 fused multiply-add a*b + c with a single correct rounding, elementwise.

    The product of two float32 values is exact in float64 (24 + 24 significant bits). The
    float64 sum p + c is rounded once; two-sum gives its exact error, and when the sum was
    inexact it is moved to the neighbour with an odd last bit (round to odd). A round-to-odd
    result with at least two bits more than float32 rounds to nearest float32 exactly as the
    exact sum would, so no tie is decided twice. Infinities and NaN pass through the plain
    float64 arithmetic."""
    a, b, c = (np.asarray(v, dtype=np.float32).astype(np.float64) for v in (a, b, c))
    with np.errstate(invalid="ignore", over="ignore"):
        p = a * b
        s = p + c
        bb = s - p
        err = (p - (s - bb)) + (c - bb)
        even = (np.asarray(s).view(np.int64) & 1) == 0
        nudge = np.isfinite(s) & (err != 0) & even
        s = np.where(nudge, np.nextafter(s, np.where(err > 0, np.inf, -np.inf)), s)
        return np.asarray(s).astype(np.float32)[()]


def bits(x):
    """Bit patterns of float values as integers of the same width: float64 arrays and
    tensors as int64, everything else (float32 data, scalars, lists) as float32 in int32."""
    if isinstance(x, torch.Tensor):
        x = x.detach().cpu().numpy()
    if isinstance(x, np.ndarray) and x.dtype == np.float64:
        return np.ascontiguousarray(x).view(np.int64)
    return np.ascontiguousarray(np.asarray(x, dtype=np.float32)).view(np.int32)


def assert_bits(actual, expected):
    """Bit-identical values; tuples or lists are compared element by element."""
    if isinstance(actual, (tuple, list)) and isinstance(expected, (tuple, list)) and \
            len(actual) and not np.isscalar(actual[0]):
        assert len(actual) == len(expected), (len(actual), len(expected))
        for a, e in zip(actual, expected):
            assert_bits(a, e)
        return
    np.testing.assert_array_equal(bits(actual), bits(expected))


def dot(*pairs):
    """Sum over (a, b) pairs of the float64 inner product of a and b."""
    return float(sum(np.sum(np.asarray(a, np.float64) * np.asarray(b, np.float64))
                     for a, b in pairs))


def dot_and_scale(*pairs):
    """`dot` of the pairs and the sum of the magnitudes of its products, the size that
    bounds its rounding error."""
    products = [np.asarray(a, np.float64) * np.asarray(b, np.float64) for a, b in pairs]
    return (float(sum(np.sum(p) for p in products)),
            float(sum(np.sum(np.abs(p)) for p in products)))


# ---------------------------------------------------------------------------------------
# Calls past the device selection, and the mutations of the argument-check tables
# ---------------------------------------------------------------------------------------

def cpu_kernel(op, *args):
    """Calls the CPU kernel of `op` (an operator or one overload) directly, so tensors of
    other devices (meta tensors) reach the launcher's own checks instead of the
    dispatcher's."""
    overload = getattr(op, "default", op)
    return overload._op_dk(torch._C.DispatchKey.CPU, *args)


def meta(t):
    """The tensor on the meta device: right shape and dtype, not a CUDA tensor."""
    return torch.as_tensor(t).to("meta")


def as_float64(t):
    return torch.as_tensor(t).double()


def noncontiguous(t):
    """The same values in a view of every other element of a wider storage: not contiguous
    unless `t` has at most one element."""
    t = torch.as_tensor(np.ascontiguousarray(t)) if isinstance(t, np.ndarray) else t
    return torch.stack([t, t], dim=-1)[..., 0]


def transposed(t):
    """A non-contiguous layout of a rank-2+ tensor (its first two axes swapped), or every
    other element of a vector."""
    return t.transpose(0, 1) if t.dim() >= 2 else t[::2]


def wrong_length(t):
    """A vector one element longer than `t` along its first axis."""
    return torch.zeros(t.shape[0] + 1)


def set_(name, fn):
    """A mutation of a case dict: replaces entry `name` by fn(entry)."""
    def mutate(case):
        case[name] = fn(case[name])
    return mutate


# ---------------------------------------------------------------------------------------
# One valid call per operator (the bad-input sweep mutates it; tests/test_docs.py runs the
# reverse operators with it)
# ---------------------------------------------------------------------------------------

NODES = (4, 5, 6)
SHAPES = yee_shapes(*NODES)
AXIS = {"x": 0, "y": 1, "z": 2}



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


def replacing(base, **values):
    """The call `base` with the arguments named replaced: a value, or a function of the random
    generator."""
    def value(name, rng):
        if name not in values:
            return base(name, rng)
        v = values[name]
        return v(rng) if callable(v) else v
    return value


def in_double(base):
    """The call `base` with every float32 tensor in float64."""
    def value(name, rng):
        v = base(name, rng)
        return v.double() if isinstance(v, torch.Tensor) and v.dtype == torch.float32 else v
    return value


def plane_sizes(shape, axis, lead=()):
    """A plane of `shape` across `axis`, after the leading extents `lead`."""
    return lead + tuple(n for d, n in enumerate(shape) if d != axis)


def dft_call(frequencies):
    """The batched DFT with `frequencies` rows of weights and accumulators."""
    return replacing(
        VALID_CALLS["accumulate_dft_batched"],
        **{f"e{c}_{part}": (lambda rng, c=c: rand(rng, (frequencies,) + SHAPES[f"e{c}"]))
           for c in "xyz" for part in ("real", "imag")},
        weighted_cos=lambda rng: rand(rng, (frequencies,)),
        weighted_sin=lambda rng: rand(rng, (frequencies,)))


def with_int64(name, *index_names):
    """The valid call of `name` with its index tensors `index_names` in int64."""
    base = VALID_CALLS[name]
    return replacing(base, **{n: (lambda rng, n=n: base(n, rng).long()) for n in index_names})


# Further calls of some operators, beside their valid call: each reaches kernel instances the
# valid call does not (other axes and components, wrap flags, waveforms, real phases, index and
# float types, the kernels that a frequency count selects), so that scripts/bit_compare.py and
# the race check (scripts/race_check.py) run every instance. Each is a case of its own, run as
# given (no face codes fed). The uniform scalars given alone are bit_compare's own variants.
CALL_VARIANTS = {
    "accumulate_backward_diff_adjoint": {
        f"axis {a}": replacing(
            VALID_CALLS["accumulate_backward_diff_adjoint"], axis=a,
            diff_grad=lambda rng, a=a: rand(rng, tuple(
                n + (d == a) for d, n in enumerate(SHAPES["hy"]))),
            inv_delta=lambda rng, a=a: rand(rng, (SHAPES["hy"][a] + 1,)))
        for a in (0, 1)},
    "accumulate_forward_diff_adjoint": {
        f"axis {a}": replacing(
            VALID_CALLS["accumulate_forward_diff_adjoint"], axis=a,
            diff_grad=lambda rng: rand(rng, SHAPES["ex"]),
            inv_delta=lambda rng, a=a: rand(rng, (SHAPES["ex"][a],)))
        for a in (1, 2)},
    "accumulate_plane_observer": {
        f"axis {a}": replacing(
            VALID_CALLS["accumulate_plane_observer"], axis=a, plane_index=1,
            real_accum=lambda rng, a=a: rand(rng, plane_sizes(SHAPES["ey"], a)),
            imag_accum=lambda rng, a=a: rand(rng, plane_sizes(SHAPES["ey"], a)))
        for a in (0, 2)},
    "accumulate_point_observers": {
        "int64 points": with_int64("accumulate_point_observers", "point_i", "point_j", "point_k")},
    "accumulate_dft_batched": {
        "one frequency": dft_call(1), "four frequencies": dft_call(4)},
    "accumulate_tfsf_line_sample_adjoint": {
        f"sample axis {a}": replacing(
            VALID_CALLS["accumulate_tfsf_line_sample_adjoint"], sample_axis_code=a,
            sample_indices=ints([0, 4][:PATCH[a]]))
        for a in (0, 2)},
    "add_batched_reference_source_patches": {
        "int64 offsets": with_int64("add_batched_reference_source_patches", "field_offsets")},
    "add_batched_interpolated_source_patches": {
        "int64 offsets": with_int64("add_batched_interpolated_source_patches", "field_offsets")},
    "add_source_patch_bloch": {
        f"axis {a}": replacing(VALID_CALLS["add_source_patch_bloch"], axis_code=a)
        for a in (0, 2)},
    **{f"add_source_patch_{c}_periodic": {
        f"wraps {a}, {b}": replacing(VALID_CALLS[f"add_source_patch_{c}_periodic"], wrap_a=a,
                                     wrap_b=b)
        for a in (0, 1) for b in (0, 1)
        if (a, b) != (VALID_CALLS[f"add_source_patch_{c}_periodic"]("wrap_a", None),
                      VALID_CALLS[f"add_source_patch_{c}_periodic"]("wrap_b", None))}
        for c in ("ex", "ey", "ez")},
    "add_scaled_line_source_patch": {
        f"sample axis {a}": replacing(VALID_CALLS["add_scaled_line_source_patch"], sample_axis=a,
                                      sample_indices=ints([0, 4][:PATCH[a]]))
        for a in (0, 2)},
    "add_time_shifted_source_patch": {
        f"waveform {k}": replacing(VALID_CALLS["add_time_shifted_source_patch"], time_kind=k)
        for k in (0, 2)},
    "clamp_field_face": {
        f"axis {a}, side {s}": replacing(VALID_CALLS["clamp_field_face"], axis=a, side=s)
        for a in range(3) for s in (0, 1) if (a, s) != (1, 1)},
    "clamp_pec_boundary": {
        f"axes {a}, {b}": replacing(VALID_CALLS["clamp_pec_boundary"], axis_a=a, axis_b=b)
        for a in range(3) for b in range(3) if (a, b) != (0, 2)},
    "project_bloch_boundary": {
        f"axis {a}, {'real' if s == 0.0 else 'complex'} phase": replacing(
            VALID_CALLS["project_bloch_boundary"], axis=a, phase_cos=1.0 if s == 0.0 else 0.6,
            phase_sin=s)
        for a in range(3) for s in (0.0, 0.8) if (a, s) != (0, 0.8)},
    "project_periodic_boundary": {
        f"axis {a}": replacing(VALID_CALLS["project_periodic_boundary"], axis=a) for a in (0, 2)},
    "reverse_electric_component_cpml_nonlinear": {
        f"component {c}": reverse_cpml(f"e{'xyz'[c]}", component=c) for c in (0, 2)},
    "reverse_cpml_correction": {
        f"normal axis {a}": replacing(
            VALID_CALLS["reverse_cpml_correction"], normal_axis=a, tangent_axis=0,
            **{n: (lambda rng, a=a: rand(rng, (SHAPES["ez"][a],)))
               for n in ("b", "c", "inv_kappa")})
        for a in (1, 2)},
    "seed_inject_plane": {
        f"axis {a}": replacing(
            VALID_CALLS["seed_inject_plane"], axis=a, plane_index=1,
            grad_real=lambda rng, a=a: rand(rng, plane_sizes(SHAPES["ey"], a, (2,))),
            grad_imag=lambda rng, a=a: rand(rng, plane_sizes(SHAPES["ey"], a, (2,))))
        for a in (0, 2)},
    "update_nonlinear_coefficients": {
        f"component {c}": by_shape(
            {"ex": "ex", "ey": "ey", "ez": "ez", **{n: f"e{'xyz'[c]}" for n in (
                "dynamic_decay", "dynamic_curl", "linear_permittivity", "external_decay",
                "sigma_static", "chi2", "chi3", "tpa_sigma")}}, component=c, dt=0.01, eps0=1.0)
        for c in (0, 2)},
    **{name: {"float64": in_double(VALID_CALLS[name])}
       for name in ("sample_wire_emf", "update_wire_state", "deposit_wire_current")},
}

# Operators outside VALID_CALLS (bound under no device's key, taking no tensor) that launch a
# kernel: bit_compare runs them too, comparing what they return.
DIAGNOSTIC_CALLS = {
    "synchronize_noop": explicit(),
    "debug_linear_indices": explicit(size_x=NODES[0], size_y=NODES[1], size_z=NODES[2]),
}


def valid_arguments(name, schema):
    """The valid call of `name`, built afresh (same values every time)."""
    return call_arguments(name, VALID_CALLS[name], schema)


def call_arguments(name, value, schema):
    """The arguments of the call `value` of operator `name` (same values every time)."""
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    return [value(a.name, rng) for a in schema.arguments]


def is_output(argument):
    return argument.alias_info is not None and argument.alias_info.is_write


def untouched_tensor(shape):
    """An uninitialised float32 tensor of `shape` on anonymous pages that are mapped and never
    touched: one of 2^32 elements costs address space only, and no time under AddressSanitizer,
    whose allocator would otherwise poison the shadow of all of torch.empty's bytes. Skips the
    test where the address space cannot be had."""
    size = 4 * math.prod(shape)
    no_reserve = getattr(mmap, "MAP_NORESERVE", 0x4000)  # Linux's value; Python 3.13 names it
    try:
        pages = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | no_reserve)
    except OSError:
        pytest.skip(f"cannot map {size} bytes for a tensor of {shape}")
    return torch.frombuffer(pages, dtype=torch.float32).reshape(shape)
