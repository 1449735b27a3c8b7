"""Shared test helpers: message matching, Yee-grid fixtures and launcher drivers."""
import os
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest
import torch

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


def run_unit_driver(tmp_path_factory, driver_source, unit):
    """Builds a small C++ driver against one kernel unit and the host build's runtime library,
    runs it and returns its output lines of the form 'key: value' as a dict.

    Reaches launchers no registered operator can call with every argument (generic ones).
    """
    root = pathlib.Path(__file__).resolve().parents[1]
    compiler = shutil.which("g++")
    runtime_dir = root / "build" / "host"
    if compiler is None or not (runtime_dir / "libfdtd_host_runtime.so").exists():
        pytest.skip("needs g++ and the host runtime library of the host build")
    torch_dir = pathlib.Path(torch.__file__).parent
    work = tmp_path_factory.mktemp(unit)
    source = work / "driver.cpp"
    source.write_text(driver_source)
    exe = work / "driver"
    subprocess.run([compiler, "-std=c++20", "-O1", "-ffp-contract=off",
                    f"-fmacro-prefix-map={root}/=", f"-I{root}",
                    f"-I{root / 'host_runtime' / 'include'}", "-isystem",
                    str(torch_dir / "include"), "-DTORCH_TARGET_VERSION=0x020a000000000000",
                    str(source), "-x", "c++", str(root / "fdtd" / "cuda" / "kernels" / f"{unit}.cu"),
                    "-x", "none", "-o", str(exe), f"-L{runtime_dir}", "-lfdtd_host_runtime",
                    str(torch_dir / "lib" / "libtorch_cpu.so"), str(torch_dir / "lib" / "libc10.so"),
                    f"-Wl,-rpath,{torch_dir / 'lib'}:{runtime_dir}", "-pthread"],
                   check=True, cwd=root)
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True,
                         env=dict(os.environ)).stdout
    return dict(line.split(": ", 1) for line in out.splitlines())


def cpu_kernel(op, *args):
    """Calls the CPU kernel directly, so tensors of other devices reach the launcher."""
    return op.default._op_dk(torch._C.DispatchKey.CPU, *args)
