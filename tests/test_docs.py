"""The user's guide names every operator of the registry, and names no operator that does not
exist; its schema appendix is the registry's; its table of what the reverse operators
overwrite and accumulate names their written arguments and holds on the operators; the
operator counts that README.md and docs/maintaining.md quote are the registry's."""
import fnmatch
import pathlib
import re
import sys

import pytest
import torch

from helpers import VALID_CALLS, is_output, valid_arguments

ROOT = pathlib.Path(__file__).resolve().parents[1]
GUIDE = ROOT / "docs" / "operators.md"
NAMESPACE = "ostrel_tessane_fdtd_cuda"
sys.path.insert(0, str(ROOT / "scripts"))
import schema_appendix  # noqa: E402


def schemas():
    return [s for s in torch._C._jit_get_all_schemas() if s.name.startswith(NAMESPACE + "::")]


def registry_names():
    return {s.name.split("::", 1)[1] for s in schemas()}


def guide_names():
    """Every backquoted identifier of the guide."""
    return set(re.findall(r"`([a-z][a-z0-9_]*)`", GUIDE.read_text()))


def test_registry_matches_the_schema_list(ops):
    listed = {line.split("(", 1)[0]
              for line in (ROOT / "tests" / "data" / "schemas.txt").read_text().splitlines()
              if line}
    assert registry_names() == listed


def test_guide_names_every_operator(ops):
    missing = sorted(registry_names() - guide_names())
    assert not missing, f"operators not named in docs/operators.md: {missing}"


def test_guide_names_no_unknown_operator(ops):
    """An identifier shaped like an operator name must be one, or an argument name (catches
    renamed operators)."""
    prefixes = ("update_", "reverse_", "apply_", "accumulate_", "add_", "seed_", "clamp_",
                "project_", "sample_", "deposit_", "collocat", "capture_", "mur_", "plane_",
                "full_aniso_", "advance_", "debug_", "synchronize_")
    known = registry_names() | {a.name for s in schemas() for a in s.arguments}
    unknown = sorted(n for n in guide_names() if n.startswith(prefixes) and n not in known)
    assert not unknown, f"docs/operators.md names operators the registry lacks: {unknown}"


COUNTED_DOCS = [ROOT / "README.md", ROOT / "docs" / "maintaining.md"]


def test_operator_counts_match_the_registry(ops):
    """Every "<n> operators" is the registry's count, every "<n> device operators" the count
    bound under the device key (CPU in the host build)."""
    total = len(schemas())
    device = sum(torch._C._dispatch_has_kernel_for_dispatch_key(s.name, "CPU") for s in schemas())
    for path in COUNTED_DOCS:
        text = " ".join(path.read_text().split())
        quoted = re.findall(r"\b(\d+) (device )?operators\b", text)
        assert quoted, f"{path.name} quotes no operator count"
        wrong = [f"{n} {kind}operators" for n, kind in quoted
                 if int(n) != (device if kind else total)]
        assert not wrong, f"{path.name}: {wrong}; the registry has {total} operators, " \
                          f"{device} device operators"


def test_schema_appendix_is_the_registry(ops):
    text = GUIDE.read_text()
    appendix = text.split(schema_appendix.BEGIN, 1)[1].split(schema_appendix.END, 1)[0]
    listed = [line for line in appendix.splitlines() if "(" in line]
    assert len(listed) == len(registry_names())
    assert schema_appendix.with_appendix(text, schema_appendix.registry_schemas()) == text


def write_table():
    """Rows of "What each reverse operator writes": (operator patterns, overwritten patterns,
    accumulated patterns)."""
    section = GUIDE.read_text().split("### What each reverse operator writes", 1)[1]
    rows = []
    for line in section.split("\n\n|", 1)[1].split("\n\n", 1)[0].splitlines()[2:]:
        cells = [re.findall(r"`([a-z0-9_*]+)`", cell) for cell in line.strip("|").split("|")]
        rows.append(tuple(cells))
    return rows


WRITE_ROWS = write_table()
WRITE_CASES = [(op, over, acc) for ops_, over, acc in WRITE_ROWS for op in sorted(
    n for n in VALID_CALLS if any(fnmatch.fnmatchcase(n, pat) for pat in ops_))]


def test_write_table_covers_every_reverse_operator():
    listed = {op for op, _, _ in WRITE_CASES}
    assert len(listed) == len(WRITE_CASES), "an operator is in two rows"
    reverse = {n for n in VALID_CALLS if n.startswith("reverse_")}
    assert reverse <= listed


def test_write_table_names_are_the_written_arguments(ops):
    """Each name of a row is a written argument of every operator of that row."""
    table = {s.name.split("::", 1)[1]: s for s in schemas()}
    wrong = []
    for name, overwritten, accumulated in WRITE_CASES:
        written = [a.name for a in table[name].arguments if is_output(a)]
        wrong += [f"{name}: {p}" for p in overwritten + accumulated
                  if not any(fnmatch.fnmatchcase(w, p) for w in written)]
    assert not wrong, f"names the operators do not write: {wrong}"


def run_with_outputs(ops, name, schema, fill):
    args = valid_arguments(name, schema)
    for i, a in enumerate(schema.arguments):
        if re.search(r"(low|high)_mode", a.name):
            args[i] = 3 if "low" in a.name else 4      # codes every reverse operator takes
        elif is_output(a):
            args[i].fill_(fill)
    getattr(ops, name)(*args)
    return {a.name: args[i].double() for i, a in enumerate(schema.arguments) if is_output(a)}


@pytest.mark.parametrize("name, overwritten, accumulated", WRITE_CASES,
                         ids=[c[0] for c in WRITE_CASES])
def test_reverse_outputs_are_overwritten_or_accumulated_as_the_guide_says(
        ops, name, overwritten, accumulated):
    schema = {s.name.split("::", 1)[1]: s for s in schemas()}[name]
    zeroed = run_with_outputs(ops, name, schema, 0.0)
    preset = run_with_outputs(ops, name, schema, 0.5)
    for out in zeroed:
        over = any(fnmatch.fnmatchcase(out, p) for p in overwritten)
        acc = any(fnmatch.fnmatchcase(out, p) for p in accumulated)
        assert over != acc, f"{out} must be marked once"
        a, b = torch.nan_to_num(zeroed[out]), torch.nan_to_num(preset[out])
        if over:
            assert torch.equal(a, b), f"{out} is not overwritten"
        else:
            torch.testing.assert_close(b - a, torch.full_like(a, 0.5), rtol=0,
                                       atol=1e-6 * max(1.0, float(a.abs().max())),
                                       msg=f"{out} is not accumulated")
