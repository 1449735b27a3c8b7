"""The Python package (python/fdtd_operators) as a clone runs it: what importing it loads, that
nothing is loaded twice, and the checks that refuse a module before loading it (a CPU without
the instruction sets the module was built for, a cuda module in a torch without CUDA). Each
case runs in a process of its own: a process holds one module. `make wheel-check` tests the
installed wheel (scripts/wheel_smoke.py)."""
import ctypes
import json
import os
import shutil
import subprocess
import sys

import pytest

from helpers import MODULE, ROOT

SOURCE = ROOT / "python"


def run(code, *args, python=(sys.executable,), timeout=120):
    env = dict(os.environ, FDTD_MODULE=str(MODULE), PYTHONPATH=str(SOURCE))
    return subprocess.run([*python, "-c", code, *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=timeout, cwd=ROOT / "tests")


LOADS = {
    # A clone's import loads nothing until the operators are asked for.
    "import, then ops": ("import fdtd_operators\n"
                         "assert not torch.ops.loaded_libraries\n"
                         "fdtd_operators.ops"),
    # The caller loaded the module by its path first: the package takes it.
    "load_library, then import": ("torch.ops.load_library(sys.argv[1])\n"
                                  "import fdtd_operators\n"
                                  "fdtd_operators.load()"),
    # Imported again (a reload runs the package's code anew) and loaded by path after it.
    "import twice, then load_library": ("import fdtd_operators\n"
                                        "fdtd_operators.load()\n"
                                        "importlib.reload(fdtd_operators)\n"
                                        "fdtd_operators.load(sys.argv[1])\n"
                                        "torch.ops.load_library(sys.argv[1])"),
}


@pytest.mark.parametrize("case", sorted(LOADS))
def test_the_module_is_loaded_once_and_described(case):
    code = ("import importlib, sys, torch\n" + LOADS[case] + "\n"
            "import fdtd_operators\n"
            "ns = fdtd_operators.NAMESPACE\n"
            "schemas = [s for s in torch._C._jit_get_all_schemas()\n"
            "           if s.name.startswith(ns + '::')]\n"
            "print(len(schemas), len(torch.ops.loaded_libraries), fdtd_operators.build,\n"
            "      fdtd_operators.path, fdtd_operators.ops is getattr(torch.ops, ns),\n"
            "      fdtd_operators.__version__)\n")
    done = run(code, MODULE)
    assert done.returncode == 0, done.stderr
    count, libraries, build, path, same, version = done.stdout.split()
    assert (count, libraries, build, same) == ("138", "1", "host", "True")
    assert os.path.samefile(path, MODULE)
    record = json.loads((MODULE.parent / "fdtd_operators_build.json").read_text())
    assert version == record["version"]


def test_another_module_file_is_refused_once_one_is_loaded(tmp_path):
    other = tmp_path / "fdtd_operators.so"
    shutil.copy(MODULE, other)
    done = run("import fdtd_operators, sys\n"
               "fdtd_operators.load()\n"
               "fdtd_operators.load(sys.argv[1])", other)
    assert done.returncode == 1
    assert done.stderr.strip().splitlines()[-1] == (
        f"RuntimeError: the FDTD operators are already loaded from {MODULE.resolve()}: a process "
        f"holds one module, so {other} cannot be loaded too")


def lacking():
    """Instruction sets the CPU check knows that this CPU lacks."""
    check = ctypes.CDLL(str(MODULE.parent / "libfdtd_cpu_check.so"))
    names = ["avx512fp16", "avx512bf16", "avxvnni", "avx512vp2intersect", "sha", "avx512f",
             "avx2", "fma"]
    return [n for n in names if check.fdtd_cpu_supports(n.encode()) == 0]


def module_copy(tmp_path, **record):
    """The module, its libraries and a build record of `record` in a directory of their own."""
    for name in ("fdtd_operators.so", "libfdtd_host_runtime.so", "libfdtd_cpu_check.so"):
        shutil.copy(MODULE.parent / name, tmp_path / name)
    (tmp_path / "fdtd_operators_build.json").write_text(json.dumps(record))
    return tmp_path / "fdtd_operators.so"


def test_a_cpu_without_the_modules_instructions_is_refused_before_loading(tmp_path):
    missing = lacking()
    if not missing:
        pytest.skip("this CPU has every instruction set the check knows")
    module = module_copy(tmp_path, build="host", version="0", arch="future",
                         isa=["sse4.2", "no-such-set", *missing])
    done = run("import fdtd_operators, sys, torch\n"
               "try:\n"
               "    fdtd_operators.load(sys.argv[1])\n"
               "finally:\n"
               "    print(len(torch.ops.loaded_libraries))", module)
    assert done.returncode == 1 and done.stdout.strip() == "0"
    assert done.stderr.strip().splitlines()[-1] == (
        f"ImportError: {module} was built for -march=future and this CPU lacks "
        f"{', '.join(missing)}: build it for this CPU from source "
        "(pip install . -C cmake.define.FDTD_HOST_ARCH=native)")


def test_a_cuda_module_in_a_torch_without_cuda_is_refused(tmp_path):
    import torch
    if torch.version.cuda is not None:
        pytest.skip("this torch has CUDA")
    (tmp_path / "fdtd_operators.so").write_bytes(b"")      # never opened
    (tmp_path / "fdtd_operators_build.json").write_text(
        json.dumps({"build": "cuda", "version": "0", "arch": "", "isa": []}))
    done = run("import fdtd_operators, sys\nfdtd_operators.load(sys.argv[1])",
               tmp_path / "fdtd_operators.so")
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith(f"ImportError: {tmp_path / 'fdtd_operators.so'} is the cuda build")
    assert "has no CUDA" in last


@pytest.mark.slow
def test_an_older_cpu_gets_the_refusal_not_an_illegal_instruction():
    # qemu-user runs the interpreter on an emulated CPU without AVX (Nehalem); the build tree's
    # module is compiled for this machine's CPU, so the package refuses it there.
    qemu = shutil.which("qemu-x86_64")
    if qemu is None:
        pytest.skip("qemu-x86_64 is not installed (Debian's qemu-user; scripts/setup.sh)")
    if os.environ.get("LD_PRELOAD"):
        pytest.skip("the sanitizer runtimes preloaded here would be preloaded into qemu itself")
    record = json.loads((MODULE.parent / "fdtd_operators_build.json").read_text())
    if "avx" not in record["isa"]:
        pytest.skip("the build tree's module needs no AVX")
    done = run("import fdtd_operators\nfdtd_operators.ops.update_magnetic_hz_standard",
               python=(qemu, "-cpu", "Nehalem", sys.executable), timeout=900)
    assert done.returncode == 1, (done.returncode, done.stderr[-2000:])
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith(f"ImportError: {MODULE.resolve()} was built for -march=")
    lacks = last.split(" lacks ")[1].split(":")[0].split(", ")
    assert {"avx", "avx2", "fma"} <= set(lacks) and "sse4.2" not in lacks
