"""Compares two host builds of the module bit for bit, operator by operator.

    .venv/bin/python scripts/bit_compare.py REFERENCE.so CANDIDATE.so [-k REGEX] [--sizes ...]

For every operator (those matching -k), the valid call of tests/helpers.py is made again at
several grid sizes, with full-precision random inputs instead of the tests' exact small
dyadic values (so a changed rounding shows), and for every operator with face codes, with
each code of fdtd/cuda/face_codes.json on all faces, with a fixed set of random mixes of
them, and with a code that list does not name on all faces; where the call takes uniform
scalars, with and without them, and with each other choice of them given (every face held
and every face periodic). Each operator's further calls (tests/helpers.py's CALL_VARIANTS:
the kernel instances its valid call does not reach) and the diagnostic operators
(DIAGNOSTIC_CALLS, whose returned tensors are compared too) run once per size. The default
sizes cross a block row and leave a partial one (133, 131, 260, 130 nodes), and give each
axis one node, and z one to three nodes, where the z-line end nodes of a row meet. The
compact-psi operators (arguments `*_low_length`, `*_high_start`, `*_high_length`) also run
each axis's slabs in the layouts of SLAB_LAYOUTS: no low slab, no high slab, neither, and a
high slab that ends before the axis does; their psi tensors take the new extents. Each
module runs in a process of its own on one host thread (float atomics then add in one
order), and every tensor argument after the call, or the error message, is compared. Exit
status 1 when any case differs; each such case is printed. The two modules run at once;
with the default sizes each run is 24,776 cases and about 20 s of one CPU (EPYC, znver3).

When a module is the build with the device's kernel body forms (FDTD_HOST_NODE_FORMS: found
from the CMakeCache.txt beside it, or named with --labels), a difference is reported as one
between the host's row forms and the device's node forms, the bodies to look at.

Use it after changing a kernel body that must keep its results: build the change, then
compare it with a copy of the module built before it.

--schedule SPEC runs the candidate under the host runtime's perturbed schedule SPEC
(FDTD_HOST_SCHEDULE: reverse or shuffle:<seed>; Note [Perturbed schedules] in
host_runtime/src/runtime.cpp), the reference under the default one: a difference is then a
kernel whose result depends on the order its blocks and threads run in, or on what shared
memory holds before it is written, i.e. a race. Each difference names the operator, the
kernels its call launched (from the runtime's launch log) and the schedule.
"""
import argparse
import itertools
import json
import os
import pathlib
import pickle
import re
import subprocess
import sys
import tempfile
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The face codes of the E updates, with their rules: every listed code is fed.
FACE_CODES = ROOT / "fdtd" / "cuda" / "face_codes.json"
DEFAULT_SIZES = ["4,5,6", "5,6,133", "3,131,2", "2,2,2", "6,3,260",
                 "1,5,6", "4,1,6", "4,5,1", "4,5,3", "2,3,130"]
# Compact-psi slab layouts beyond tests/helpers.py's (one cell at each end), as functions of
# the field's extent n along the slab axis: (low length, high start, high length). Layouts
# that do not fit the extent (overlapping slabs, or past its end) are left out.
SLAB_LAYOUTS = {
    "no low slab": lambda n: (0, n - 1, 1),
    "no high slab": lambda n: (1, n, 0),
    "no slab": lambda n: (0, n, 0),
    "high slab inside": lambda n: (2, n - 3, 1),
}


# Kernels that add floats into one element from several threads with atomicAdd: their sums
# round in the order the additions happen, which a GPU does not fix (a race by design, between
# atomics only). Under --schedule a call that ran one of them is compared within
# ATOMIC_ORDER_RTOL of each tensor's largest magnitude instead of bit for bit; a race
# (unset shared memory reads the schedules' signalling NaN, a missing barrier a stale value)
# still shows far beyond that.
FLOAT_ATOMIC_KERNELS = re.compile(
    r"collocation_transpose_kernel|accumulate_tfsf_\w+_sample_adjoint_kernel"
    r"|seed_inject_point_kernel|add_periodic_source_patch_kernel|add_bloch_source_patch_kernel"
    r"|add_batched_\w+_source_patches(_warp)?_kernel")
ATOMIC_ORDER_RTOL = 1e-5


def load_helpers(nodes):
    """tests/helpers.py with its grid nodes replaced by `nodes`, and full-precision inputs."""
    import numpy as np
    import torch

    source = (ROOT / "tests" / "helpers.py").read_text()
    line = "NODES = (4, 5, 6)"
    if line not in source:
        raise SystemExit(f"bit_compare: tests/helpers.py no longer has the line {line!r}")
    source = source.replace(line, f"NODES = {tuple(nodes)!r}")
    module = type(sys)("helpers_resized")
    module.__file__ = str(ROOT / "tests" / "helpers.py")
    exec(compile(source, module.__file__, "exec"), module.__dict__)

    def full_precision(shape, rng, lo=-8, hi=8, scale=0.25):
        del lo, hi, scale
        return torch.from_numpy(rng.standard_normal(size=shape).astype(np.float32))

    module.dyadic = full_precision
    return module


def listed_face_codes():
    """The face codes of fdtd/cuda/face_codes.json, the one list of them, in order."""
    return sorted(entry["code"] for entry in json.loads(FACE_CODES.read_text())["codes"])


def code_sets(mode_names, seed):
    """Face-code assignments for the mode arguments: each listed code on every face, then
    mixes of listed codes, then a code the list does not name on every face."""
    import numpy as np

    if not mode_names:
        return [{}]
    codes = listed_face_codes()
    sets = [dict.fromkeys(mode_names, c) for c in codes]
    rng = np.random.default_rng(seed)
    for _ in range(24):
        sets.append({n: codes[int(rng.integers(0, len(codes)))] for n in mode_names})
    sets.append(dict.fromkeys(mode_names, max(codes) + 1))
    return sets


def launch_log_reader():
    """A function returning the launch-log lines written since its last call (the runtime's
    FDTD_HOST_LAUNCH_LOG), or None when there is no log."""
    path = os.environ.get("FDTD_HOST_LAUNCH_LOG")
    if not path:
        return None
    position = [0]

    def read():
        with open(path, "rb") as f:
            f.seek(position[0])
            text = f.read()
            position[0] = f.tell()
        return sorted(set(text.decode(errors="replace").splitlines()))

    return read


def run_cases(pattern, sizes, out):
    import torch

    torch.ops.load_library(os.environ["FDTD_MODULE"])
    ops = torch.ops.ostrel_tessane_fdtd_cuda
    results = {}
    kernels = {}
    read_log = launch_log_reader()
    # Each case named on stderr before it runs (scripts/race_check.py reads which one a
    # sanitizer report came from).
    trace = bool(os.environ.get("BIT_COMPARE_TRACE"))
    # At most this many face-code sets per call (scripts/race_check.py: each code on every
    # face, and the first mixes), else all.
    code_limit = int(os.environ.get("BIT_COMPARE_CODE_SETS", "0")) or None
    def run(key, op, args):
        if read_log:
            read_log()
        if trace:
            print("bit_compare case:", key, file=sys.stderr, flush=True)
        run_case(op, args, key, results)
        if read_log:
            kernels[key] = read_log()

    for nodes in sizes:
        helpers = load_helpers(nodes)
        calls = {**helpers.VALID_CALLS, **helpers.DIAGNOSTIC_CALLS}
        for name in sorted(calls):
            if not re.search(pattern, name):
                continue
            op = getattr(ops, name)
            schema = op.default._schema
            names = [a.name for a in schema.arguments]
            try:
                valid = helpers.call_arguments(name, calls[name], schema)
            except (ValueError, IndexError) as error:
                # The valid call's own inputs need more nodes (e.g. an offset into an empty
                # component): nothing to run at these sizes.
                results[(tuple(nodes), name)] = f"no valid call here: {error}"
                continue
            # The operator's further calls, each run as given.
            for label, value in helpers.CALL_VARIANTS.get(name, {}).items():
                key = (tuple(nodes), name, (), (), f"variant: {label}")
                try:
                    args = helpers.call_arguments(name, value, schema)
                except (ValueError, IndexError) as error:
                    results[key] = f"no valid call here: {error}"
                    continue
                run(key, op, args)
            modes = [n for n in names if n.endswith("_mode")]
            uniform = [n for n in names if n.startswith("uniform_")]
            variants = [{}]
            if uniform:
                variants.append({n: 0.75 - 0.5 * i for i, n in enumerate(uniform)})
            seed = zlib.crc32(name.encode())
            codes_all = code_sets(modes, seed)[:code_limit]
            # Each other choice of which uniform scalars are given (a kernel instance each
            # where they are separate template flags), beside the valid call's own choice and
            # all of them given: with every face held (the interior kernels where there are
            # some) and every face periodic.
            own = {n for n in uniform if valid[names.index(n)] is not None}
            for given in itertools.chain.from_iterable(
                    itertools.combinations(uniform, k) for k in range(len(uniform))):
                if set(given) == own:
                    continue
                extra = {n: (0.75 - 0.5 * i if n in given else None)
                         for i, n in enumerate(uniform)}
                for codes in [c for c in codes_all
                              if len(set(c.values())) == 1 and set(c.values()) <= {0, 2}] or [{}]:
                    args = helpers.call_arguments(name, calls[name], schema)
                    for i, n in enumerate(names):
                        args[i] = codes.get(n, extra.get(n, args[i]))
                    run((tuple(nodes), name, tuple(sorted(codes.items())),
                         tuple(sorted(extra.items(), key=repr))), op, args)
            # The other slab layouts with each listed code on every face and four of the mixes.
            layouts = [(None, None, codes_all)] + [
                (axis, layout, codes_all[:len(listed_face_codes()) + 4])
                for axis in sorted({n[0] for n in names if n.endswith("_low_length")})
                for layout in SLAB_LAYOUTS]
            for axis, layout, codes_of_layout in layouts:
                for codes, extra in itertools.product(codes_of_layout, variants):
                    args = helpers.call_arguments(name, calls[name], schema)
                    for i, n in enumerate(names):
                        if n in codes:
                            args[i] = codes[n]
                        elif n in extra:
                            args[i] = extra[n]
                    key = (tuple(nodes), name, tuple(sorted(codes.items())), tuple(sorted(extra)))
                    if layout is not None:
                        if not set_slabs(args, names, axis, layout, helpers):
                            break
                        key += (f"{axis} slabs: {layout}",)
                    run(key, op, args)
    with open(out, "wb") as f:
        pickle.dump({"results": results, "kernels": kernels}, f)


def set_slabs(args, names, axis, layout, helpers):
    """Gives `axis` the compact-psi slab layout named `layout` in the call's arguments, its
    psi tensor reshaped to match; False when the layout does not fit the field's extent."""
    import numpy as np

    shape = list(args[0].shape)
    n = shape[helpers.AXIS[axis]]
    low, start, length = SLAB_LAYOUTS[layout](n)
    if not (0 <= low <= start and start + length <= n):
        return False
    for suffix, v in (("low_length", low), ("high_start", start), ("high_length", length)):
        args[names.index(f"{axis}_{suffix}")] = v
    shape[helpers.AXIS[axis]] = low + length
    rng = np.random.default_rng(zlib.crc32(f"{axis} {layout}".encode()))
    args[names.index(f"psi_{axis}")] = helpers.dyadic(tuple(shape), rng)
    return True


def run_case(op, args, key, results):
    import torch

    try:
        returned = op(*args)
    except RuntimeError as error:
        # Line numbers may move with an edit; the rest of the text may not.
        results[key] = re.sub(r":\d+,", ":N,", str(error).splitlines()[0])
        return
    # The tensor arguments after the call, then any tensors it returned.
    returned = returned if isinstance(returned, (tuple, list)) else [returned]
    results[key] = [a.numpy().copy() for a in (*args, *returned) if isinstance(a, torch.Tensor)]


def differing(a, b, rtol=None):
    """Why the results a and b differ (None if they do not): bit for bit, or with `rtol`
    within rtol of each tensor's largest finite magnitude, NaNs at the same elements."""
    import numpy as np

    if isinstance(a, str) or isinstance(b, str):
        return None if a == b else f"{a!r} != {b!r}"
    if rtol is not None:
        for n, (x, y) in enumerate(zip(a, b)):
            if x.shape != y.shape:
                return f"tensor {n}: shape {x.shape} != {y.shape}"
            if x.dtype.kind != "f":
                if not np.array_equal(x, y):
                    return f"tensor {n}: differs"
                continue
            finite = np.abs(x[np.isfinite(x)])
            bound = rtol * (float(finite.max()) if finite.size else 0.0)
            bad = np.argwhere((np.isnan(x) != np.isnan(y))
                              | (np.abs(x.astype(np.float64) - y) > bound))
            if len(bad):
                first = tuple(int(v) for v in bad[0])
                return (f"tensor {n}: {len(bad)} elements differ by more than the float"
                        f" atomics' order allows ({bound:.3g}), first at {first}:"
                        f" {x[first]!r} != {y[first]!r}")
        return None
    for n, (x, y) in enumerate(zip(a, b)):
        if x.shape != y.shape:
            return f"tensor {n}: shape {x.shape} != {y.shape}"
        xb, yb = x.view(np.uint8), y.view(np.uint8)
        if not np.array_equal(xb, yb):
            bad = np.argwhere(x.view(np.int32) != y.view(np.int32)) if x.dtype == np.float32 \
                else np.argwhere(x != y)
            first = tuple(int(v) for v in bad[0])
            return (f"tensor {n}: {len(bad)} elements differ, first at {first}: "
                    f"{x[first]!r} != {y[first]!r}")
    return None


_KERNEL_OF_LINE = {}


def kernel_names(lines):
    """The kernels of launch-log lines ("<module file> <offset>"): each offset's function (a
    block loop or thread body instantiated for its kernel) with the kernel taken out of its
    template arguments. Lines are resolved once each, all new ones of a module in one call."""
    by_module = {}
    for line in set(lines) - set(_KERNEL_OF_LINE):
        module, _, offset = line.rpartition(" ")
        by_module.setdefault(module, []).append(offset)
    for module, offsets in by_module.items():
        try:
            out = subprocess.run(["addr2line", "-f", "-C", "-e", module, *offsets],
                                 capture_output=True, text=True, check=True).stdout
            functions = out.splitlines()[::2]
        except (OSError, subprocess.CalledProcessError):
            functions = [f"{module}+{o}" for o in offsets]
        for offset, function in zip(offsets, functions):
            _KERNEL_OF_LINE[f"{module} {offset}"] = kernel_of(function)
    return sorted({_KERNEL_OF_LINE[line] for line in lines})


def kernel_of(function):
    """`K` of host_runtime::run_kernel_block<&K, ...> or run_kernel_thread<&K, ...>."""
    m = re.search(r"run_kernel_(?:block|thread)<&", function)
    if not m:
        return function
    depth, i = 0, m.end()
    for j in range(i, len(function)):
        c = function[j]
        if c in "<(":
            depth += 1
        elif c in ">)":
            if depth == 0:
                break
            depth -= 1
        elif c == "," and depth == 0:
            break
    name = function[i:j].replace("(anonymous namespace)::", "")
    # A kernel template argument may be spelled with its signature: (void K<0>(args...)),
    # whose template arguments may hold parentheses of their own (an enum's (Axis)2).
    m = re.match(r"\(\w+ ", name)
    if not m:
        return name
    depth = 0
    for j in range(m.end(), len(name)):
        if name[j] == "<":
            depth += 1
        elif name[j] == ">":
            depth -= 1
        elif name[j] == "(" and depth == 0:
            return name[m.end():j]
    return name


def node_forms_build(module):
    """Whether `module` was built with the device's kernel body forms (FDTD_HOST_NODE_FORMS):
    by the CMake cache of its build tree, else by its file name."""
    path = pathlib.Path(module).resolve()
    cache = path.parent / "CMakeCache.txt"
    if cache.is_file() and re.search(r"^FDTD_HOST_NODE_FORMS:BOOL=(ON|1|TRUE)$",
                                     cache.read_text(errors="replace"), re.M | re.I):
        return True
    return "node_forms" in path.name.replace("-", "_")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("reference", nargs="?")
    parser.add_argument("candidate", nargs="?")
    parser.add_argument("-k", default="", help="regex on operator names")
    parser.add_argument("--sizes", nargs="+", default=DEFAULT_SIZES,
                        help="grid nodes nx,ny,nz of each round")
    parser.add_argument("--labels", nargs=2, metavar=("REFERENCE", "CANDIDATE"),
                        help="what each module is, as the report names them (e.g. host device);"
                             " by default found from their builds")
    parser.add_argument("--schedule", metavar="SPEC",
                        help="run the candidate under the runtime's perturbed schedule SPEC"
                             " (FDTD_HOST_SCHEDULE: reverse, shuffle:<seed>)")
    parser.add_argument("--dump", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sizes = [tuple(int(v) for v in s.split(",")) for s in args.sizes]
    if args.dump:
        run_cases(args.k, sizes, args.dump)
        return 0
    if not (args.reference and args.candidate):
        parser.error("name the reference and the candidate module")
    modules = {"reference": args.reference, "candidate": args.candidate}
    labels = dict(zip(modules, args.labels)) if args.labels else {
        role: "device node forms (FDTD_HOST_NODE_FORMS)" if node_forms_build(m) else role
        for role, m in modules.items()}
    if args.schedule:
        labels["candidate"] += f" under schedule {args.schedule}"
    with tempfile.TemporaryDirectory() as tmp:
        # Both modules at once, each in its own process on one thread; the candidate under
        # --schedule, and each writing the runtime's launch log, which names the kernels.
        runs = []
        for label, module in modules.items():
            out = pathlib.Path(tmp) / f"{label}.pkl"
            env = dict(os.environ, FDTD_MODULE=str(pathlib.Path(module).resolve()),
                       FDTD_HOST_THREADS="1",
                       FDTD_HOST_LAUNCH_LOG=str(pathlib.Path(tmp) / f"{label}.log"))
            env.pop("FDTD_HOST_SCHEDULE", None)
            if label == "candidate" and args.schedule:
                env["FDTD_HOST_SCHEDULE"] = args.schedule
            runs.append((out, subprocess.Popen(
                [sys.executable, __file__, "--dump", str(out), "-k", args.k,
                 "--sizes", *args.sizes], env=env)))
        dumps = []
        for out, run in runs:
            if run.wait():
                raise SystemExit(f"bit_compare: the run writing {out.name} failed"
                                 f" (status {run.returncode})")
            with open(out, "rb") as f:
                dumps.append(pickle.load(f))
    reference, candidate = (d["results"] for d in dumps)
    launched = dumps[1]["kernels"]
    kernel_names([line for lines in launched.values() for line in lines])  # resolved at once
    where = f" under schedule {args.schedule}" if args.schedule else ""
    failures = 0
    for key in sorted(set(reference) | set(candidate), key=repr):
        if key not in reference or key not in candidate:
            print("only in one module:", key)
            failures += 1
            continue
        rtol = None
        if args.schedule:
            names = kernel_names(launched.get(key, []))
            if any(FLOAT_ATOMIC_KERNELS.search(k) for k in names):
                rtol = ATOMIC_ORDER_RTOL
        why = differing(reference[key], candidate[key], rtol)
        if why:
            kernels = ", ".join(kernel_names(launched.get(key, []))) or "none logged"
            print(f"differs{where}: operator {key[1]}, kernels {kernels}: {key} {why}")
            failures += 1
    ran = len(reference)
    print(f"bit_compare: {ran} cases, {failures} differ")
    if failures:
        print(f"bit_compare: values are {labels['reference']} != {labels['candidate']}:"
              f" {labels['reference']} is {args.reference}, {labels['candidate']} is"
              f" {args.candidate}")
        device = [role for role, label in labels.items() if "device" in label]
        if device:
            print(f"bit_compare: the {device[0]} ({labels[device[0]]}) runs the device's"
                  " node-at-a-time kernel bodies (the !kRowForms branches): a difference"
                  " only there is a slip in one of those bodies or in its row form")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
