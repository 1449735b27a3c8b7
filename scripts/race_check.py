"""Runs every operator of the race check build under ThreadSanitizer; any report fails.

    .venv/bin/python scripts/race_check.py build/host-race/fdtd_operators.so [-k REGEX]
        [--sizes ...]

The module is the host build with the device's kernel body forms and its kernel units under
ThreadSanitizer (FDTD_RACE_CHECK, `make race-check`), whose runtime runs every device thread
as a sanitizer fiber ordered only where a GPU orders them (Note [Race check] in
host_runtime/src/runtime.cpp). The cases are scripts/bit_compare.py's (every operator's
valid call and its further calls of tests/helpers.py's CALL_VARIANTS, the uniform scalars
given or not, each face code on every face and the code mixes, the compact-psi slab layouts),
run once in an interpreter with the sanitizer's runtime preloaded, on two host threads, so
that blocks also run side by side. The first report ends the run: it is printed as the
sanitizer gave it, then the kernel it names and the operator call that ran it. At the end
the C++ drivers of DRIVERS run (tests/drivers/: launcher paths and kernels no operator call
reaches, their kernel units compiled again with the race check's flags), and the kernel
instantiations the calls and the drivers launched (the runtime's launch log names each one,
a kernel with its template arguments) are counted against those the module holds, and so
are the kernels. The check cannot see into a kernel that did not run: an instantiation never
launched fails the run, named, unless race_check_unlaunched.json beside this script lists
it with the reason no case can launch it (a listed one that ran, or that the module does not
hold, fails too, so the list stays exact). With -k only the counts are printed.
"""
import argparse
import json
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
# C++ drivers (tests/drivers/) of launcher paths and kernels that no operator call reaches, run
# after the cases: the kernel instantiations they launch are the module's, compiled again into
# the driver. The periodic source's axis pairs; the per-component DFT, which the launcher takes
# only for four or more frequencies over a component of a million elements or more; the
# interpolated sample adjoint's kernel with 64-bit indices, taken only for a line of more than
# 2^31 - 1 elements.
DRIVERS = ["periodic_source_launcher", "dft_component_schedule", "sample_adjoint_wide_line"]
# The kernel instantiations that no operator call can launch, each with the reason.
UNLAUNCHED = ROOT / "scripts" / "race_check_unlaunched.json"


def tsan_runtime():
    cxx = os.environ.get("CXX", "g++")
    path = subprocess.run([cxx, "-print-file-name=libtsan.so"], capture_output=True, text=True,
                          check=True).stdout.strip()
    if not os.path.isabs(path):
        raise SystemExit(f"race_check: {cxx} has no libtsan.so")
    return path


def module_instantiations(module):
    """Every kernel instantiation the module can launch (`K<args...>`, or `K` for a kernel that
    is no template): the first template argument of each run_kernel_thread<&K, ...>, which the
    race check's module holds for every kernel, plain or synchronising."""
    out = subprocess.run(["nm", "-C", module], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        if "run_kernel_thread<&" in line:
            names.add(bit_compare.kernel_of(line.split(" ", 2)[2]))
    return names


def kernel_name(instantiation):
    """The kernel of an instantiation: its name without template arguments."""
    return instantiation.split("<", 1)[0]


def unlaunched_reasons(path=UNLAUNCHED):
    """The instantiations no case of the run can launch, each with why (a data file beside
    this script): {instantiation: reason}."""
    entries = json.loads(path.read_text())["instantiations"]
    return {e["instantiation"]: e["reason"] for e in entries}


def coverage_failures(held, launched, reasons):
    """Why the run's coverage fails (empty when it does not): instantiations the module holds
    that no case launched and that `reasons` does not list, listed ones that the run launched
    after all or that the module does not hold (so that the list stays exact)."""
    failures = [f"never launched, so not checked, and not listed in {UNLAUNCHED.name}: {name}"
                for name in sorted(held - launched - set(reasons))]
    failures += [f"listed in {UNLAUNCHED.name} as never launched, but launched: {name}"
                 for name in sorted(set(reasons) & launched)]
    failures += [f"listed in {UNLAUNCHED.name}, but the module holds no such instantiation:"
                 f" {name}" for name in sorted(set(reasons) - held)]
    return failures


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
        if not (report or status) and not args.k:
            # The C++ drivers of launcher paths that no operator reaches (tests/drivers/, built
            # with the race check's flags beside the module), under the same runtime and log.
            denv = {k: v for k, v in env.items() if k != "LD_PRELOAD"}
            for name in DRIVERS:
                case = f"the driver {name}"
                exe = module.parent / "drivers" / name
                if not exe.is_file():
                    raise SystemExit(f"race_check: the driver {exe} is missing: build it with"
                                     " the module (`make host-race`)")
                driver = subprocess.run([str(exe)], env=denv,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, errors="replace")
                sys.stderr.write(driver.stderr)
                lines = driver.stderr.splitlines(keepends=True)
                first = next((i for i, line in enumerate(lines)
                              if "WARNING: ThreadSanitizer" in line), len(lines))
                report = lines[first:]
                status = driver.returncode
                if report or status:
                    break
        seconds = time.monotonic() - start
        if report or status:
            kernel = reported_kernel(report) if report else None
            print(f"race_check: {'a ThreadSanitizer report' if report else f'status {status}'}"
                  f" after {cases} cases ({seconds:.0f} s), in kernel {kernel or 'unknown'},"
                  f" during the call {case}", file=sys.stderr)
            return 1
        launched = set(bit_compare.kernel_names(
            set(log.read_text().splitlines()) if log.exists() else set()))
    held = module_instantiations(str(module))
    kernels_held = {kernel_name(n) for n in held}
    kernels_launched = {kernel_name(n) for n in launched}
    drivers = "" if args.k else f" and {len(DRIVERS)} driver{'s' * (len(DRIVERS) > 1)}"
    print(f"race_check: {cases} cases{drivers}, no report, {seconds:.0f} s; launched"
          f" {len(held & launched)} of the module's {len(held)} kernel instantiations,"
          f" {len(kernels_held & kernels_launched)} of its {len(kernels_held)} kernels")
    if args.k:  # with -k most kernels are left out on purpose
        return 0
    reasons = unlaunched_reasons()
    listed = sorted((held - launched) & set(reasons))
    for why in sorted({reasons[name] for name in listed}):
        names = ", ".join(name for name in listed if reasons[name] == why)
        print(f"race_check: never launched, so not checked, as listed: {names} ({why})")
    failures = coverage_failures(held, launched, reasons)
    for failure in failures:
        print(f"race_check: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
