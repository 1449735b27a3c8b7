"""The user's guide names every operator of the registry, and names no operator that does not
exist."""
import pathlib
import re

import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
GUIDE = ROOT / "docs" / "operators.md"
NAMESPACE = "ostrel_tessane_fdtd_cuda"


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
