"""Checks the cuda module: that it links the registry and every kernel unit, and, where this
torch is a CUDA build, that it loads and registers all schemas under their dispatch keys."""
import pathlib
import subprocess
import sys

import torch

module = pathlib.Path(sys.argv[1])
symbols = subprocess.run(["nm", "-D", "-C", "--defined-only", str(module)], capture_output=True,
                         text=True, check=True).stdout
for required in ("synchronize_noop_cuda()", "current_cuda_stream()"):
    if required not in symbols:
        sys.exit(f"{module}: exported entry point {required} missing")
schemas = (
    (pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "schemas.txt")
    .read_text()
    .split("\n")
)
schemas = [s for s in schemas if s]

if torch.version.cuda is None:
    print(f"{module}: links; torch {torch.__version__} is a CPU build, so the module is not loaded")
    sys.exit(0)

torch.ops.load_library(str(module))
ns = "ostrel_tessane_fdtd_cuda"
registered = {
    str(s)[len(ns) + 2 :] for s in torch._C._jit_get_all_schemas() if s.name.startswith(ns + "::")
}
if registered != set(schemas):
    sys.exit(f"{module}: registered schemas differ from the expected {len(schemas)}")
missing = []
for s in schemas:
    name = s.split("(", 1)[0]
    key = (
        "CompositeExplicitAutograd"
        if name in ("synchronize_noop", "debug_linear_indices")
        else "CUDA"
    )
    if not torch._C._dispatch_has_kernel_for_dispatch_key(f"{ns}::{name}", key):
        missing.append(f"{name} ({key})")
if missing:
    sys.exit(f"{module}: no kernel bound for " + ", ".join(missing))
print(f"{module}: loaded, {len(registered)} schemas registered, every one bound under its key")
