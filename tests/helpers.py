"""Shared test helpers: message matching and Yee-grid fixtures."""
import re

import numpy as np
import torch

OPS = None


def ops():
    global OPS
    if OPS is None:
        OPS = torch.ops.ostrel_tessane_fdtd_cuda
    return OPS


def message_pattern(function, path, sentence, line=None):
    """Regex for a check failure message: '<function>, <path>:<line>, <sentence>'.

    `path` is the repository-relative source path (e.g. 'fdtd/cuda/kernels/../tensors.h').
    """
    line_part = str(line) if line is not None else r"\d+"
    return "^" + re.escape(function + ", " + path + ":") + line_part + re.escape(", " + sentence) + "$"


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


