"""Bad-input sweep over every operator bound under the CPU key.

Each operator has one valid call in VALID_CALLS (tests/helpers.py), built on a small Yee
grid. The sweep then replaces one argument at a time by a malformed value: for a tensor a
wrong dtype, a meta tensor, a non-contiguous view, a wrong rank, a wrong size, an empty
tensor (and, for integer tensors, out-of-range index values); for an integer -1, 2**31 and
2**32 + 3; for a float NaN, the infinities and a value beyond float32. Every such call must
raise RuntimeError or leave every tensor that is not an output unchanged, and none may write
outside a tensor or crash the process. In the sanitizer build a sanitizer report is a crash.

Each operator has a test of its own (`pytest -k <operator>` runs its cases): the whole sweep
(slow), and a quick one of an empty tensor in place of each tensor argument in turn, which
is where a launcher that lacks a shape check reads or writes through an empty tensor. A test
runs its cases in a forked child, so that a crash is recorded against the case that caused
it and a new child carries on after it; each test lists every violation at the end.
"""
import json
import os
import pathlib
import re
import signal
import sys
import traceback
import zlib

import numpy as np
import pytest
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from helpers import (
    ROOT,
    VALID_CALLS,
    cpu_kernel,
    dyadic,
    is_output,
    noncontiguous,
    valid_arguments,
    wait_child,
)

NAMESPACE = "ostrel_tessane_fdtd_cuda"
SCHEMAS = ROOT / "tests" / "data" / "schemas.txt"

INTEGER_VALUES = [("-1", -1), ("2**31", 2**31), ("2**32+3", 2**32 + 3)]
FLOAT_VALUES = [("nan", float("nan")), ("inf", float("inf")), ("-inf", -float("inf")),
                ("1e300", 1e300)]
QUICK_LABEL = "empty rank 1"
OPERATORS = sorted(VALID_CALLS)
# A child's limit for one operator's cases (docs/maintaining.md, "CI's time"); the slowest
# operator's take 2.2 s.
CHILD_TIMEOUT = 600


# ---------------------------------------------------------------------------------------
# Registry and cases
# ---------------------------------------------------------------------------------------

_SCHEMAS = {}


def schemas():
    """The library's schemas by operator name."""
    if not _SCHEMAS:
        _SCHEMAS.update({s.name.split("::", 1)[1]: s for s in torch._C._jit_get_all_schemas()
                         if s.name.startswith(NAMESPACE + "::")})
    return _SCHEMAS


def bound_operators():
    return sorted(name for name, s in schemas().items()
                  if torch._C._dispatch_has_kernel_for_dispatch_key(s.name, "CPU"))


def resized(t, dim, delta, rng):
    shape = list(t.shape)
    shape[dim] += delta
    out = torch.zeros(shape, dtype=t.dtype)
    if t.is_floating_point():
        out.copy_(dyadic(shape, rng))
    index = [slice(0, min(a, b)) for a, b in zip(t.shape, shape)]
    out[tuple(index)] = t[tuple(index)]
    return out


def tensor_variants(t, rng):
    """(label, value) pairs of malformed replacements of the valid tensor `t`."""
    floating = t.is_floating_point()
    yield "float64" if floating else "float32", t.to(torch.float64 if floating else torch.float32)
    yield "meta tensor", torch.empty_like(t, device="meta")
    view = noncontiguous(t)
    if not view.is_contiguous():
        yield "non-contiguous view", view
    yield "rank + 1", t.unsqueeze(0).clone()
    if t.dim() > 1:
        yield "flattened", t.reshape(-1).clone()
    elif t.dim() == 1 and t.numel() > 0:
        yield "rank 0", t[0].clone()
    for d in range(t.dim()):
        yield f"size({d}) + 1", resized(t, d, 1, rng)
        if t.shape[d] > 0:
            yield f"size({d}) - 1", resized(t, d, -1, rng)
    if t.dim() >= 1 and t.shape[0] != 0:
        yield "empty along dim 0", torch.zeros((0,) + tuple(t.shape[1:]), dtype=t.dtype)
    if t.dim() != 1 or t.numel() != 0:
        yield "empty rank 1", torch.zeros((0,), dtype=t.dtype)
    if not floating and t.dtype != torch.bool and t.numel() > 0:
        top = 2**31 - 1 if t.dtype == torch.int32 else 2**32 + 3
        for label, v in (("-1", -1), (str(top), top)):
            yield f"values {label}", torch.full_like(t, v)


def cases(name):
    """Every (operator, argument, label) case of the sweep of operator `name`, in a fixed
    order; argument None is the valid call itself."""
    schema = schemas()[name]
    out = [(name, None, "valid call")]
    args = valid_arguments(name, schema)
    rng = np.random.default_rng(1)  # the labels do not depend on the values drawn
    for a, v in zip(schema.arguments, args):
        if isinstance(v, torch.Tensor):
            for label, _ in tensor_variants(v, rng):
                out.append((name, a.name, label))
        elif isinstance(v, int) and not isinstance(v, bool):
            for label, _ in INTEGER_VALUES:
                out.append((name, a.name, label))
        elif isinstance(v, float) or "float" in str(a.type):
            for label, _ in FLOAT_VALUES:
                out.append((name, a.name, label))
    return out


# Without a sanitizer, every tensor of a call sits between guard elements of a larger
# storage (and a strided view between gap elements) holding a sentinel, so that a write
# outside any tensor shows. Under AddressSanitizer tensors keep storages of their own size,
# so that it sees reads outside them too.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
GUARD = 64


def sentinel(dtype):
    if dtype == torch.bool:
        return True
    return 1.5e30 if dtype.is_floating_point else 0x5A5A5A5


def guarded(t):
    """`t` placed inside a sentinel-filled storage; returns (tensor, storage, own mask)."""
    if SANITIZED or t.device.type == "meta":
        return t, None, None
    n = t.numel()
    step = 1 if t.is_contiguous() else 2
    storage = torch.full((2 * GUARD + step * n,), sentinel(t.dtype), dtype=t.dtype)
    inner = storage[GUARD:GUARD + step * n]
    view = inner.view(t.shape) if step == 1 else inner.view(tuple(t.shape) + (2,))[..., 0]
    view.copy_(t)
    own = torch.zeros(storage.shape, dtype=torch.bool)
    own[GUARD:GUARD + step * n:step] = True
    return view, storage, own


def run_case(name, argument, label):
    """Runs one case; returns None when it behaves, else a description of the fault."""
    schema = schemas()[name]
    args = valid_arguments(name, schema)
    names = [a.name for a in schema.arguments]
    if argument is not None:
        i = names.index(argument)
        if isinstance(args[i], torch.Tensor):
            rng = np.random.default_rng(zlib.crc32(f"{name}.{argument}".encode()))
            args[i] = dict(tensor_variants(args[i], rng))[label]
        elif label in dict(INTEGER_VALUES):
            args[i] = dict(INTEGER_VALUES)[label]
        else:
            args[i] = dict(FLOAT_VALUES)[label]
    storages = []
    for i, v in enumerate(args):
        if isinstance(v, torch.Tensor):
            args[i], storage, own = guarded(v)
            if storage is not None:
                storages.append((schema.arguments[i].name, storage, own))
    inputs = {a.name: v.clone() for a, v in zip(schema.arguments, args)
              if isinstance(v, torch.Tensor) and not is_output(a) and v.device.type != "meta"}
    op = getattr(getattr(torch.ops, NAMESPACE), name).default
    raised, fault = False, None
    try:
        cpu_kernel(op, *args)
    except RuntimeError as e:
        raised = True
        if argument is None:
            fault = f"the valid call raised: {str(e).splitlines()[0]}"
    except Exception as e:  # noqa: BLE001 - any other type is a fault
        first = str(e).splitlines()[0] if str(e) else ""
        raised, fault = True, f"raised {type(e).__name__}: {first}"
    outside = [n for n, storage, own in storages
               if not bool((storage[~own] == sentinel(storage.dtype)).all())]
    if outside:
        return "wrote outside " + ", ".join(outside)
    if raised:
        return fault
    changed = [n for n, before in inputs.items()
               if not torch.equal(torch.nan_to_num(args[names.index(n)], nan=0.125),
                                  torch.nan_to_num(before, nan=0.125))]
    if changed:
        return "changed input " + ", ".join(changed)
    return None


def run_in_child(all_cases, start, results, errors):
    """Forked child: runs the cases from index `start`, one line per case start and end, its
    stderr into `errors`; never returns."""
    status = 0
    try:
        fd = os.open(errors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(fd, 2)
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # never the parent's stdout
        torch.set_num_threads(1)  # no intra-op thread pool of the parent's in the child
        with open(results, "a") as out:
            for index in range(start, len(all_cases)):
                out.write(json.dumps({"start": index}) + "\n")
                out.flush()
                fault = run_case(*all_cases[index])
                out.write(json.dumps({"done": index, "fault": fault}) + "\n")
                out.flush()
    except BaseException:  # noqa: BLE001 - reported by the parent as a failure outside a case
        traceback.print_exc()
        status = 3
    finally:
        os._exit(status)


def sweep(all_cases, tmp_path):
    """Runs `all_cases` in forked children, a new one after each crash; returns the list of
    the cases that misbehave, each with its fault."""
    results, errors = tmp_path / "results.jsonl", tmp_path / "stderr.txt"
    results.write_text("")
    faults = {}
    start = 0
    for _ in range(len(all_cases) + 1):
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            run_in_child(all_cases, start, results, errors)
        code = wait_child(pid, CHILD_TIMEOUT)
        started, finished = None, set()
        for line in results.read_text().splitlines():
            record = json.loads(line)
            if "start" in record:
                started = record["start"]
            else:
                finished.add(record["done"])
                if record["fault"]:
                    faults[record["done"]] = record["fault"]
        stderr_text = errors.read_text(errors="replace") if errors.exists() else ""
        if code == 0:
            break
        if code == "hung":
            pytest.fail(f"the sweep child hung in case {all_cases[started]}")
        if started is None or started in finished:
            pytest.fail(f"the sweep child failed outside a case: {stderr_text[-2000:]}")
        how = (f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit status {code}")
        detail = sanitizer_summary(stderr_text) or stderr_text.strip()[-300:]
        faults[started] = f"crashed ({how})" + (f": {detail}" if detail else "")
        start = started + 1
    return [f"{all_cases[i][0]}({all_cases[i][1] or ''} = {all_cases[i][2]}): {faults[i]}"
            for i in sorted(faults)]


def sanitizer_summary(stderr_text):
    """The report's kind, its innermost frame and its summary line."""
    keep = []
    for line in stderr_text.splitlines():
        line = line.strip()
        if re.search(r"ERROR: AddressSanitizer|runtime error:|SUMMARY:", line) or \
                (line.startswith("#0 ") and not any(k.startswith("#0 ") for k in keep)):
            keep.append(re.sub(r"^==\d+==", "", line)[:200])
    return " | ".join(keep[:4])


# ---------------------------------------------------------------------------------------
# Tests
# ---------------------------------------------------------------------------------------

def test_every_bound_operator_has_a_valid_call(ops):
    missing = [name for name in bound_operators() if name not in VALID_CALLS]
    assert not missing, f"bound operators without an entry in VALID_CALLS: {missing}"


def test_table_names_real_operators_and_arguments(ops):
    defined = {line.split("(", 1)[0] for line in SCHEMAS.read_text().splitlines() if line}
    assert set(VALID_CALLS) <= defined, sorted(set(VALID_CALLS) - defined)
    table = schemas()
    for name in VALID_CALLS:
        valid_arguments(name, table[name])  # every argument has a value


def swept(name):
    if name not in bound_operators():
        pytest.skip(f"{name} is not bound under the CPU key")
    return cases(name)


@pytest.mark.slow
@pytest.mark.parametrize("operator", OPERATORS)
def test_bad_inputs_raise_or_leave_inputs_unchanged(ops, tmp_path, operator):
    all_cases = swept(operator)
    report = sweep(all_cases, tmp_path)
    assert not report, f"{len(report)} of {len(all_cases)} cases misbehave:\n" + "\n".join(report)


@pytest.mark.parametrize("operator", OPERATORS)
def test_empty_tensor_arguments_raise_or_leave_inputs_unchanged(ops, tmp_path, operator):
    all_cases = [c for c in swept(operator) if c[1] is None or c[2] == QUICK_LABEL]
    report = sweep(all_cases, tmp_path)
    assert not report, f"{len(report)} of {len(all_cases)} cases misbehave:\n" + "\n".join(report)
