"""Compares two host builds of the module bit for bit, operator by operator.

    .venv/bin/python scripts/bit_compare.py REFERENCE.so CANDIDATE.so [-k REGEX] [--sizes ...]

For every operator (those matching -k), the valid call of tests/helpers.py is made again at
several grid sizes (the default ones cross a block row and leave a partial one), with
full-precision random inputs instead of the tests' exact small dyadic values (so a changed
rounding shows), and for every operator with face codes, with each code on all faces and
with a fixed set of random code mixes; where the call takes uniform scalars, with and
without them. Each module runs in a process of its own on one host thread (float atomics
then add in one order), and every tensor argument after the call, or the error message, is
compared. Exit status 1 when any case differs; each such case is printed.

Use it after changing a kernel body that must keep its results: build the change, then
compare it with a copy of the module built before it.
"""
import argparse
import itertools
import os
import pathlib
import pickle
import re
import subprocess
import sys
import tempfile
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_SIZES = ["4,5,6", "5,6,133", "3,131,2", "2,2,2", "6,3,260"]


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


def code_sets(mode_names, seed):
    """Face-code assignments for the mode arguments: each code on every face, then mixes."""
    import numpy as np

    if not mode_names:
        return [{}]
    sets = [dict.fromkeys(mode_names, c) for c in range(6)]
    rng = np.random.default_rng(seed)
    for _ in range(24):
        sets.append({n: int(rng.integers(0, 6)) for n in mode_names})
    return sets


def run_cases(pattern, sizes, out):
    import torch

    torch.ops.load_library(os.environ["FDTD_MODULE"])
    ops = torch.ops.ostrel_tessane_fdtd_cuda
    results = {}
    for nodes in sizes:
        helpers = load_helpers(nodes)
        for name in sorted(helpers.VALID_CALLS):
            if not re.search(pattern, name):
                continue
            op = getattr(ops, name)
            schema = op.default._schema
            names = [a.name for a in schema.arguments]
            modes = [n for n in names if n.endswith("_mode")]
            uniform = [n for n in names if n.startswith("uniform_")]
            variants = [{}]
            if uniform:
                variants.append({n: 0.75 - 0.5 * i for i, n in enumerate(uniform)})
            seed = zlib.crc32(name.encode())
            for codes, extra in itertools.product(code_sets(modes, seed), variants):
                args = helpers.valid_arguments(name, schema)
                for i, n in enumerate(names):
                    if n in codes:
                        args[i] = codes[n]
                    elif n in extra:
                        args[i] = extra[n]
                key = (tuple(nodes), name, tuple(sorted(codes.items())), tuple(sorted(extra)))
                try:
                    op(*args)
                except RuntimeError as error:
                    # Line numbers may move with an edit; the rest of the text may not.
                    results[key] = re.sub(r":\d+,", ":N,", str(error).splitlines()[0])
                    continue
                results[key] = [a.numpy().copy() for a in args if isinstance(a, torch.Tensor)]
    with open(out, "wb") as f:
        pickle.dump(results, f)


def differing(a, b):
    import numpy as np

    if isinstance(a, str) or isinstance(b, str):
        return None if a == b else f"{a!r} != {b!r}"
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("reference", nargs="?")
    parser.add_argument("candidate", nargs="?")
    parser.add_argument("-k", default="", help="regex on operator names")
    parser.add_argument("--sizes", nargs="+", default=DEFAULT_SIZES,
                        help="grid nodes nx,ny,nz of each round")
    parser.add_argument("--dump", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sizes = [tuple(int(v) for v in s.split(",")) for s in args.sizes]
    if args.dump:
        run_cases(args.k, sizes, args.dump)
        return 0
    if not (args.reference and args.candidate):
        parser.error("name the reference and the candidate module")
    with tempfile.TemporaryDirectory() as tmp:
        dumps = []
        for label, module in (("reference", args.reference), ("candidate", args.candidate)):
            out = pathlib.Path(tmp) / f"{label}.pkl"
            env = dict(os.environ, FDTD_MODULE=str(pathlib.Path(module).resolve()),
                       FDTD_HOST_THREADS="1")
            subprocess.run([sys.executable, __file__, "--dump", str(out), "-k", args.k,
                            "--sizes", *args.sizes], env=env, check=True)
            with open(out, "rb") as f:
                dumps.append(pickle.load(f))
    reference, candidate = dumps
    failures = 0
    for key in sorted(set(reference) | set(candidate), key=repr):
        if key not in reference or key not in candidate:
            print("only in one module:", key)
            failures += 1
            continue
        why = differing(reference[key], candidate[key])
        if why:
            print("differs:", key, why)
            failures += 1
    ran = len(reference)
    print(f"bit_compare: {ran} cases, {failures} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
