"""The smoke test of an installed wheel (`make wheel-check`): run by the interpreter of a fresh
virtual environment into which the wheel was installed, from a directory outside the clone.

    VENV/bin/python scripts/wheel_smoke.py --reference build/host/fdtd_operators.so \\
        --reference-python .venv/bin/python [--build host] [--example examples/planewave.py]

It checks that `import fdtd_operators` takes the installed package (neither the clone nor its
build tree is on the path) and registers the 138 operators of the build the wheel says it is;
that importing it again, or after loading the module by its path, loads nothing twice; that
every operator at one grid size (scripts/bit_compare.py's cases: each face code, the slab
layouts) gives the same bits through the installed package as the build tree's module, each run
in a process of its own; that an example runs end to end on the installed package; that a
driver of one's own (tests/slab_driver.py, copied out of the clone) runs compact psi on slabs
of two spawned ranks through the installed package's slab layer, bit-identical to one process;
and, where
qemu-x86_64 is installed, that on an emulated CPU without AVX the import refuses in one line,
and on one with AVX2 the module runs a step.
"""
import argparse
import importlib.metadata
import importlib.util
import os
import pathlib
import pickle
import subprocess
import sys
import tempfile

CLONE = pathlib.Path(__file__).resolve().parents[1]
SIZE = "4,5,6"


def fail(message):
    sys.exit(f"wheel_smoke: {message}")


def bit_compare():
    """scripts/bit_compare.py as a module, loaded by its path (the clone is not on sys.path)."""
    path = CLONE / "scripts" / "bit_compare.py"
    spec = importlib.util.spec_from_file_location("bit_compare", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check_import(build):
    import sysconfig

    import torch

    import fdtd_operators
    where = pathlib.Path(fdtd_operators.__file__).resolve()
    site = pathlib.Path(sysconfig.get_path("platlib")).resolve()
    if site not in where.parents or not fdtd_operators.INSTALLED:
        fail(f"fdtd_operators came from {where}, not from the installed wheel")
    if pathlib.Path(fdtd_operators.path).parent != where.parent:
        fail(f"the module {fdtd_operators.path} is not the one the package carries")
    schemas = [s for s in torch._C._jit_get_all_schemas()
               if s.name.startswith(fdtd_operators.NAMESPACE + "::")]
    if len(schemas) != fdtd_operators.OPERATOR_COUNT:
        fail(f"{len(schemas)} operators registered, not {fdtd_operators.OPERATOR_COUNT}")
    if fdtd_operators.build != build:
        fail(f"the installed module is the {fdtd_operators.build} build, not {build}")
    version = importlib.metadata.version("fdtd-operators")
    if fdtd_operators.__version__ != version:
        fail(f"__version__ {fdtd_operators.__version__} is not the wheel's {version}")
    print(f"wheel_smoke: {where.parent}: {len(schemas)} operators, {build} build, "
          f"version {version}, torch {torch.__version__}")
    return fdtd_operators.path


# Loaded by path, then imported, then imported again: one module in torch's list, and each
# import hands back the same namespace.
TWICE = """
import importlib, sys, torch
torch.ops.load_library(sys.argv[1])
import fdtd_operators
importlib.reload(fdtd_operators)
assert fdtd_operators.ops is torch.ops.ostrel_tessane_fdtd_cuda
assert fdtd_operators.load() is fdtd_operators.ops
assert len(torch.ops.loaded_libraries) == 1, torch.ops.loaded_libraries
assert len(torch._C._jit_get_schemas_for_operator(
    "ostrel_tessane_fdtd_cuda::synchronize_noop")) == 1
print("wheel_smoke: loaded by path, imported twice: one module")
"""


def dump_candidate(out):
    """The bit_compare cases through the installed package (this process: import, then the
    cases on the module it loaded)."""
    import fdtd_operators
    os.environ["FDTD_MODULE"] = str(fdtd_operators.path)   # the same file: not loaded again
    bit_compare().run_cases("", [tuple(int(v) for v in SIZE.split(","))], out)


def compare(reference, reference_python):
    compare_module = bit_compare()
    with tempfile.TemporaryDirectory() as tmp:
        ref_out, cand_out = pathlib.Path(tmp) / "reference.pkl", pathlib.Path(tmp) / "wheel.pkl"
        one = dict(os.environ, FDTD_HOST_THREADS="1")
        runs = [
            subprocess.Popen([reference_python, str(CLONE / "scripts" / "bit_compare.py"),
                              "--dump", str(ref_out), "--sizes", SIZE],
                             env=dict(one, FDTD_MODULE=str(pathlib.Path(reference).resolve()))),
            subprocess.Popen([sys.executable, __file__, "--dump-candidate", str(cand_out)],
                             env=one),
        ]
        if any(run.wait() for run in runs):
            fail("a bit_compare run failed")
        # A dump holds the results by case and the kernels each case launched.
        with open(ref_out, "rb") as f:
            ref = pickle.load(f)["results"]
        with open(cand_out, "rb") as f:
            cand = pickle.load(f)["results"]
    differ = [key for key in sorted(set(ref) | set(cand), key=repr)
              if key not in ref or key not in cand or compare_module.differing(ref[key], cand[key])]
    for key in differ[:20]:
        print("differs:", key)
    if differ or not ref:
        fail(f"{len(differ)} of {len(ref)} cases differ from {reference}")
    operators = len({key[1] for key in ref})
    print(f"wheel_smoke: {len(ref)} cases of {operators} operators at {SIZE} nodes: the installed "
          f"module's bits are the build tree's")


# One H step of the installed module on the emulated CPU (qemu's AVX2 and FMA emulation).
STEP = """
import torch, fdtd_operators
hz, ex, ey = torch.zeros(3, 3, 4), torch.ones(3, 4, 4), torch.zeros(4, 3, 4)
ex[:, 2] = 3.0
fdtd_operators.ops.update_magnetic_hz_standard(hz, ex, ey, hz, hz, torch.ones(3), torch.ones(3),
                                               1.0, 0.5)
print(hz.abs().sum().item(), hz.abs().max().item())
"""


def check_older_cpus():
    """Under qemu-user: on a CPU without AVX (Nehalem) the import refuses in one line that names
    what the CPU lacks; on one with AVX2 and FMA (Haswell) the x86-64-v3 module runs a step."""
    import shutil
    qemu = shutil.which("qemu-x86_64")
    if qemu is None:
        print("wheel_smoke: qemu-x86_64 is not installed (Debian's qemu-user): the import on an "
              "older CPU is not checked")
        return
    runs = {cpu: subprocess.Popen([qemu, "-cpu", cpu, sys.executable, "-c", code],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for cpu, code in (("Nehalem", "import fdtd_operators"), ("Haswell", STEP))}
    out = {cpu: (run.communicate(timeout=1200), run.returncode) for cpu, run in runs.items()}
    (stdout, stderr), status = out["Nehalem"]
    last = stderr.strip().splitlines()[-1] if stderr.strip() else ""
    if status != 1 or not last.startswith("ImportError: ") or " lacks avx, avx2" not in last:
        fail(f"on an emulated Nehalem the import ended with status {status}: {last}")
    print(f"wheel_smoke: on an emulated Nehalem: {last}")
    (stdout, stderr), status = out["Haswell"]
    native = subprocess.run([sys.executable, "-c", STEP], capture_output=True, text=True,
                            check=True).stdout
    if status != 0 or stdout != native:
        fail(f"on an emulated Haswell the step ended with status {status}: "
             f"{stdout}{stderr[-2000:]}")
    print(f"wheel_smoke: on an emulated Haswell the module runs a step: {stdout.strip()}, as here")


SLABS = r"""
import sys
import numpy as np
import slab_driver
from fdtd_operators import slabs

one = slabs.launch(slab_driver.run, slab_driver.options(psi="compact"), ranks=None)
two = slabs.launch(slab_driver.run, slab_driver.options(psi="compact", split="9,11"), ranks=2,
                   timeout=120.0)
keys = sorted(k for k in one if k != "split")
differ = [k for k in keys if not np.array_equal(np.ascontiguousarray(one[k]).view(np.uint32),
                                                np.ascontiguousarray(two[k]).view(np.uint32))]
if differ:
    sys.exit(f"compact psi on two slabs differs from one process in {differ}")
# The pulse reaches the flux box: a comparison of zeros would prove nothing.
if np.abs(one["faces"]).max() <= 1e-6:
    sys.exit("the pulse never reached the flux box")
print(f"{len(keys)} results of compact psi on two slabs bit-identical to one process")
"""


def check_slab_driver():
    """tests/slab_driver.py, a driver built on the slab layer, run from a directory of its own
    against the installed package: compact psi on two spawned ranks against one process."""
    with tempfile.TemporaryDirectory() as scratch:
        driver = pathlib.Path(scratch) / "slab_driver.py"
        driver.write_text((CLONE / "tests" / "slab_driver.py").read_text())
        env = dict(os.environ, FDTD_HOST_THREADS="1")
        run = subprocess.run([sys.executable, "-c", SLABS], cwd=scratch, env=env,
                             capture_output=True, text=True, timeout=600)
    if run.returncode:
        fail(f"the slab driver failed (status {run.returncode}):\n{run.stdout}{run.stderr}")
    print(f"wheel_smoke: the slab driver on the installed package: {run.stdout.strip()}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reference", help="the build tree's module")
    p.add_argument("--reference-python", help="an interpreter with torch that loads it")
    p.add_argument("--build", default="host", choices=("host", "cuda"))
    p.add_argument("--example", default=str(CLONE / "examples" / "planewave.py"))
    p.add_argument("--dump-candidate", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.dump_candidate:
        return dump_candidate(args.dump_candidate)
    if pathlib.Path.cwd().resolve() == CLONE or CLONE in pathlib.Path.cwd().resolve().parents:
        fail("run it from a directory outside the clone")
    path = check_import(args.build)
    subprocess.run([sys.executable, "-c", TWICE, str(path)], check=True)
    if args.build == "cuda":
        return 0
    compare(args.reference, args.reference_python)
    check_older_cpus()
    run = subprocess.run([sys.executable, args.example, "--steps", "300", "--no-plot"],
                         capture_output=True, text=True)
    if run.returncode:
        fail(f"{args.example} failed (status {run.returncode}):\n{run.stdout}{run.stderr}")
    print(f"wheel_smoke: {pathlib.Path(args.example).name} ran on the installed package: "
          f"{run.stdout.strip().splitlines()[-1]}")
    check_slab_driver()
    return 0


if __name__ == "__main__":
    sys.exit(main())
