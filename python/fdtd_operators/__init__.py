"""FDTD operators for PyTorch: the operator library and the driver helpers built on it.

Importing an installed package loads the module it carries (with torch.ops.load_library) and
registers its 138 operators under the namespace `ostrel_tessane_fdtd_cuda`:

    import torch
    import fdtd_operators
    ops = fdtd_operators.ops                 # torch.ops.ostrel_tessane_fdtd_cuda
    fdtd_operators.build, fdtd_operators.path, fdtd_operators.__version__

- `ops`: the operator namespace; `path`: the module file that registered it; `build`: "host"
  (the CPU is the device; the device operators take CPU tensors) or "cuda"; `__version__`.
- `load(path=None)`: loads a module (the default one where `path` is None) unless the operators
  are already registered, and returns `ops`. A module loaded once, by this package or by the
  caller's own torch.ops.load_library, is never loaded again: a second registration of the same
  operators would fail.
- `load_operators(device, module=None)`: what the examples call: the operators for tensors on
  "cpu" (host build) or "cuda" (cuda build), from `module` or the default.

In a clone that has not been installed (the source directory python/ on the path, as
`make setup` arranges for .venv/), the module is the build tree's, build/host/fdtd_operators.so
(or the file the environment variable FDTD_MODULE names), and it is loaded at the first use of
`ops`, `path` or `build`, or by `load` or `load_operators`, so that a script may pick another
build first (the examples' --module and --device).

Before a host module is loaded its build record (fdtd_operators_build.json beside it) gives
the instruction sets its kernels were compiled for; where this CPU lacks one of them, the
import raises an ImportError that names them instead of letting the first operator call end
the process with an illegal instruction. A cuda module imported into a torch without CUDA
raises an ImportError too.

The driver helpers are the package's modules: `grid` (the Yee-grid component shapes), `cpml`
(CPML profiles), `poles` (pole coefficients and the realised permittivity) and `slabs` (a grid
split along x over torch.distributed).
"""
import ctypes
import json
import os
import pathlib

import torch

__version__ = "0.1.0"

NAMESPACE = "ostrel_tessane_fdtd_cuda"
# The operators the registry holds (tests/data/schemas.txt lists their schemas).
OPERATOR_COUNT = 138

_HERE = pathlib.Path(__file__).resolve().parent
# The module the package carries when installed, else the build tree's (a clone).
_CARRIED = _HERE / "fdtd_operators.so"
_BUILD_TREE = {"host": _HERE.parents[1] / "build" / "host" / "fdtd_operators.so",
               "cuda": _HERE.parents[1] / "build" / "cuda" / "fdtd_operators.so"}
INSTALLED = _CARRIED.exists()

_loaded = None     # (path, build) once this package has loaded or found the operators


def default_module(device="cpu"):
    """The module `load` takes where it is given none: the installed package's own; in a clone
    FDTD_MODULE, or the build tree's host (device "cpu") or cuda build."""
    if INSTALLED:
        return _CARRIED
    if device == "cpu" and os.environ.get("FDTD_MODULE"):
        return pathlib.Path(os.environ["FDTD_MODULE"])
    return _BUILD_TREE["cuda" if device == "cuda" else "host"]


def build_record(module):
    """The build record beside `module` (fdtd_operators_build.json: build, version, arch, isa),
    or None where there is none (a build older than the record)."""
    record = pathlib.Path(module).parent / "fdtd_operators_build.json"
    if not record.exists():
        return None
    return json.loads(record.read_text())


def missing_instructions(module, record):
    """The instruction sets of the record that this CPU lacks (asked through
    libfdtd_cpu_check.so beside the module, compiled for any x86-64)."""
    isa = record.get("isa") or []
    check = pathlib.Path(module).parent / "libfdtd_cpu_check.so"
    if not isa or not check.exists():
        return []
    supports = ctypes.CDLL(str(check)).fdtd_cpu_supports
    supports.argtypes, supports.restype = [ctypes.c_char_p], ctypes.c_int
    return [name for name in isa if supports(name.encode()) == 0]


def _registered():
    """Whether this process already has the operators (loaded by anyone, from any file)."""
    return bool(torch._C._jit_get_schemas_for_operator(f"{NAMESPACE}::synchronize_noop"))


def _build_of_registered():
    """"cuda" or "host": the dispatch key the loaded module binds its device operators under."""
    cuda = torch._C._dispatch_has_kernel_for_dispatch_key(
        f"{NAMESPACE}::update_magnetic_hz_standard", "CUDA")
    return "cuda" if cuda else "host"


def _loaded_path():
    """The file among torch's loaded libraries that registered the operators, if one did."""
    for name in sorted(torch.ops.loaded_libraries):
        if pathlib.Path(name).name.startswith("fdtd_operators"):
            return pathlib.Path(name)
    return None


def _check_loadable(module):
    record = build_record(module)
    if record is None:
        return
    if record.get("build") == "cuda" and torch.version.cuda is None:
        raise ImportError(f"{module} is the cuda build of the FDTD operators, and this torch "
                          f"({torch.__version__}) has no CUDA: install a CUDA build of torch, "
                          "or the host build of this package")
    missing = missing_instructions(module, record)
    if missing:
        raise ImportError(f"{module} was built for -march={record.get('arch')} and this CPU "
                          f"lacks {', '.join(missing)}: build it for this CPU from source "
                          "(pip install . -C cmake.define.FDTD_HOST_ARCH=native)")


def load(path=None, device="cpu"):
    """Loads the operator library unless this process has it already, and returns its
    namespace. `path`: the module file (default: `default_module(device)`)."""
    global _loaded
    module = pathlib.Path(path) if path is not None else default_module(device)
    if _loaded is None and _registered():
        # Loaded already, by the caller's own torch.ops.load_library: take it as it is.
        _loaded = (_loaded_path() or module, _build_of_registered())
    if _loaded is not None:
        if path is not None and os.path.exists(path) and _loaded[0].exists() \
                and not os.path.samefile(path, _loaded[0]):
            raise RuntimeError(f"the FDTD operators are already loaded from {_loaded[0]}: a "
                               f"process holds one module, so {path} cannot be loaded too")
        return getattr(torch.ops, NAMESPACE)
    if not module.exists():
        raise ImportError(f"{module} is missing: build it first ('make host' or 'make cuda'), "
                          "or install the package (pip install .)")
    _check_loadable(module)
    torch.ops.load_library(str(module))
    _loaded = (module.resolve(), _build_of_registered())
    return getattr(torch.ops, NAMESPACE)


def load_operators(device, module=None):
    """The operators for tensors on `device` ("cpu": the host build; "cuda": the cuda build on
    a GPU), loaded from `module` or the default; a process that cannot run them exits with a
    message (the examples' --device and --module)."""
    import sys
    if device == "cuda" and not torch.cuda.is_available():
        sys.exit("--device cuda needs a CUDA build of torch and a GPU")
    try:
        ops = load(module, device)
    except (ImportError, RuntimeError) as error:
        sys.exit(str(error))
    want = "cuda" if device == "cuda" else "host"
    if _loaded[1] != want:
        sys.exit(f"--device {device} needs the {want} build; {_loaded[0]} is the "
                 f"{_loaded[1]} build")
    return ops


def __getattr__(name):
    if name == "ops":
        return load()
    if name == "path":
        load()
        return _loaded[0]
    if name == "build":
        load()
        return _loaded[1]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


if INSTALLED:
    load()
