"""The operator frame: registry, dispatch keys, diagnostic operators, launch errors."""
import pathlib
import re
import subprocess

import pytest
import torch

from helpers import MODULE, ROOT

NS = "ostrel_tessane_fdtd_cuda"
EXPECTED = (pathlib.Path(__file__).parent / "data" / "schemas.txt").read_text().splitlines()
NAMES = [s.split("(", 1)[0] for s in EXPECTED]
DIAGNOSTIC = ["synchronize_noop", "debug_linear_indices"]
KEYS = ["CPU", "CUDA", "CompositeExplicitAutograd", "CompositeImplicitAutograd", "Meta"]


def registered_schemas():
    return {
        str(s)[len(NS) + 2:]: s
        for s in torch._C._jit_get_all_schemas()
        if s.name.startswith(NS + "::")
    }


def launchers_in_module():
    out = subprocess.run(["nm", "-C", "--defined-only", str(MODULE)], capture_output=True,
                         text=True, check=True).stdout
    return set(re.findall(r"\b([a-z0-9_]+_cuda)\(", out))


def test_all_schemas_defined_exactly():
    assert len(EXPECTED) == 138 and len(set(NAMES)) == 138
    assert sorted(registered_schemas()) == sorted(EXPECTED)


def test_definition_order_in_registry():
    source = (ROOT / "fdtd" / "cuda" / "extension.cu").read_text()
    defined = re.findall(r'm\.def\("([^"]+)"\);', source)
    assert defined == EXPECTED


def test_dispatch_keys_follow_launchers():
    launchers = launchers_in_module()
    for name in NAMES:
        keys = [k for k in KEYS if torch._C._dispatch_has_kernel_for_dispatch_key(f"{NS}::{name}",
                                                                                  k)]
        if name in DIAGNOSTIC:
            assert keys == ["CompositeExplicitAutograd"], name
        elif name + "_cuda" in launchers:
            assert keys == ["CPU"], name
        else:
            assert keys == [], name


def test_bindings_in_definition_order():
    source = (ROOT / "fdtd" / "cuda" / "extension.cu").read_text()
    start, end = source.index("FDTD_DEVICE_KEY, m)"), source.index("CompositeExplicitAutograd, m)")
    block = source[start:end]
    bound = re.findall(r'm\.impl\("([a-z0-9_]+)"', block)
    assert bound == [n for n in NAMES if n in bound]
    assert not set(bound) & set(DIAGNOSTIC)


def test_call_without_device_tensors_reaches_no_launcher(ops):
    """Tensors of another backend (meta here) select no kernel: the dispatcher's own error."""
    signature = next(s for s in EXPECTED if s.startswith("update_electric_ex_standard("))
    schema = registered_schemas()[signature]
    fill = {"Tensor": lambda: torch.zeros(1, device="meta"), "int": lambda: 0, "float": lambda: 0.0}
    args = [None if a.type.kind() == "OptionalType" else fill[str(a.type)]()
            for a in schema.arguments]
    with pytest.raises(NotImplementedError, match="Meta"):
        ops.update_electric_ex_standard(*args)


@pytest.mark.parametrize("shape", [(2, 3, 4), (1, 1, 1), (3, 1, 5), (7, 5, 300)])
def test_debug_linear_indices_decomposes_row_major(ops, shape):
    linear, i, j, k = ops.debug_linear_indices(*shape)
    for t in (linear, i, j, k):
        assert t.dtype == torch.int64 and tuple(t.shape) == shape and t.is_contiguous()
    n = shape[0] * shape[1] * shape[2]
    assert torch.equal(linear.flatten(), torch.arange(n))
    gi, gj, gk = torch.meshgrid(*[torch.arange(s) for s in shape], indexing="ij")
    assert torch.equal(i, gi) and torch.equal(j, gj) and torch.equal(k, gk)


def test_debug_linear_indices_examples(ops):
    linear, i, j, k = ops.debug_linear_indices(2, 3, 4)
    assert [int(t[1, 0, 1]) for t in (linear, i, j, k)] == [13, 1, 0, 1]
    assert [int(t[1, 2, 3]) for t in (linear, i, j, k)] == [23, 1, 2, 3]


@pytest.mark.parametrize("shape", [(4, 0, 4), (-1, 2, 2), (2, 2, 0), (0, 0, 0), (3, -5, 1)])
def test_debug_linear_indices_rejects_nonpositive(ops, shape):
    pattern = (r"^debug_linear_indices_cuda, fdtd/cuda/kernels/common\.cu:\d+, "
               r"shape dimensions must be positive$")
    with pytest.raises(RuntimeError, match=pattern):
        ops.debug_linear_indices(*shape)


def test_synchronize_noop_runs_without_tensors(ops):
    assert ops.synchronize_noop() is None
