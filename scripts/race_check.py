"""Runs every operator of the race check build under ThreadSanitizer; any report fails.

    .venv/bin/python scripts/race_check.py build/host-race/fdtd_operators.so [-k REGEX]
        [--sizes ...]

The module is the host build with the device's kernel body forms and its kernel units under
ThreadSanitizer (FDTD_RACE_CHECK, `make race-check`), whose runtime runs every device thread
as a sanitizer fiber ordered only where a GPU orders them (Note [Race check] in
host_runtime/src/runtime.cpp). The cases are scripts/bit_compare.py's (every operator's
valid call, each face code on every face and the code mixes, the compact-psi slab layouts),
run once in an interpreter with the sanitizer's runtime preloaded, on two host threads, so
that blocks also run side by side. The first report ends the run: it is printed as the
sanitizer gave it, then the kernel it names and the operator call that ran it. At the end
the kernels the calls launched are counted against those the module holds, and any never
launched are named (the check cannot see into a kernel that did not run).
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
import bit_compare  # noqa: E402

# Sizes that cross a block row and leave a partial one, and give z three nodes.
DEFAULT_SIZES = ["4,5,6", "5,6,133", "4,5,3"]


def tsan_runtime():
    cxx = os.environ.get("CXX", "g++")
    path = subprocess.run([cxx, "-print-file-name=libtsan.so"], capture_output=True, text=True,
                          check=True).stdout.strip()
    if not os.path.isabs(path):
        raise SystemExit(f"race_check: {cxx} has no libtsan.so")
    return path


def module_kernels(module):
    """Every kernel the module can launch: the kernels of its run_kernel_thread<&K, ...>
    instantiations (one per kernel, plain or synchronising)."""
    out = subprocess.run(["nm", "-C", module], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        if "run_kernel_thread<&" in line:
            names.add(bit_compare.kernel_of(line.split(" ", 2)[2]))
    return names


def reported_kernel(report):
    """The first frame of a report that is in a kernel (a function named *_kernel)."""
    for line in report:
        m = re.match(r"\s+#\d+ (.*?) (?:/|\()", line)
        if m and re.search(r"_kernel\b", m.group(1)):
            return m.group(1)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("module")
    parser.add_argument("-k", default="", help="regex on operator names")
    parser.add_argument("--sizes", nargs="+", default=DEFAULT_SIZES,
                        help="grid nodes nx,ny,nz of each round")
    parser.add_argument("--threads", default="2", help="FDTD_HOST_THREADS of the run")
    parser.add_argument("--code-sets", default="8",
                        help="face-code sets per call: each code on every face, then mixes"
                             " (0: all of bit_compare's 30)")
    args = parser.parse_args()
    module = pathlib.Path(args.module).resolve()
    start = time.monotonic()
    with tempfile.TemporaryDirectory() as tmp:
        log = pathlib.Path(tmp) / "launches.log"
        env = dict(os.environ, FDTD_MODULE=str(module), FDTD_HOST_THREADS=args.threads,
                   FDTD_HOST_LAUNCH_LOG=str(log), BIT_COMPARE_TRACE="1",
                   BIT_COMPARE_CODE_SETS=args.code_sets,
                   OMP_NUM_THREADS="1", LD_PRELOAD=tsan_runtime(),
                   TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0 "
                                + os.environ.get("TSAN_OPTIONS", ""))
        env.pop("FDTD_HOST_SCHEDULE", None)
        run = subprocess.Popen(
            [sys.executable, str(ROOT / "scripts" / "bit_compare.py"), "--dump",
             str(pathlib.Path(tmp) / "results.pkl"), "-k", args.k, "--sizes", *args.sizes],
            env=env, stderr=subprocess.PIPE, text=True, errors="replace")
        case, cases, report = None, 0, []
        for line in run.stderr:
            if line.startswith("bit_compare case: "):
                case = line[len("bit_compare case: "):].strip()
                cases += 1
                if cases % 1000 == 0:
                    print(f"race_check: {cases} cases, {time.monotonic() - start:.0f} s",
                          flush=True)
                continue
            if report or "WARNING: ThreadSanitizer" in line:
                report.append(line)
            sys.stderr.write(line)
        status = run.wait()
        seconds = time.monotonic() - start
        if report or status:
            kernel = reported_kernel(report) if report else None
            print(f"race_check: {'a ThreadSanitizer report' if report else f'status {status}'}"
                  f" after {cases} cases ({seconds:.0f} s), in kernel {kernel or 'unknown'},"
                  f" during the call {case}", file=sys.stderr)
            return 1
        launched = set(bit_compare.kernel_names(
            set(log.read_text().splitlines()) if log.exists() else set()))
    held = module_kernels(str(module))
    missing = sorted(held - launched)
    print(f"race_check: {cases} cases, no report, {seconds:.0f} s; {len(held & launched)} of the"
          f" module's {len(held)} kernels launched")
    if not args.k:  # with -k most kernels are left out on purpose
        for name in missing:
            print(f"race_check: never launched, so not checked: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
