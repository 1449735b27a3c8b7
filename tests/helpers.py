"""Shared test helpers: message matching, float32 references, bit comparisons, the
mutations of the argument-check tables, direct kernel calls, Yee-grid fixtures and the
launcher drivers."""
import os
import pathlib
import re
import subprocess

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
