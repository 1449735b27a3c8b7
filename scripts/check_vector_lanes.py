#!/usr/bin/env python3
"""Checks that the host module runs the vector-lane kernel families as vector lanes, and that
every kernel that could be one is either listed or exempted.

The families are the kernels the README's "Vector lanes" entry names (backquoted names
ending in ``_kernel``). For each of them, every narrow-grid block loop of the module (the
``run_kernel_block<&kernel<...>, ..., true>`` instances: one per template instance of the
kernel) must contain packed single-precision arithmetic (``addps``, ``vmulps``,
``vfmadd231ps``, ... on xmm, ymm or zmm registers). A loop without any runs its device
threads one at a time: one of the conditions of Note [Host vector lanes] in
host_runtime/include/host_runtime/cuda_host.h no longer holds. Symbols come from ``nm -C``,
instructions from ``objdump -d``.

Kernels named in a sentence of that entry that mentions AVX-512 need its scatter or masked
stores to run as lanes: they are checked only with ``--avx512`` (the module is built for a CPU
with AVX-512).

The list fails closed: a kernel of fdtd/cuda/kernels whose body (or a device function it
calls) uses a row helper (ROW_HELPERS: z_thread_below, whole_row_below, row_factor,
kRowForms, ...), or a narrow-grid block loop of the module with packed arithmetic, belongs to
a kernel the README lists or one EXEMPT names with its reason; any other fails the check, so
a kernel taken out of the lanes and out of the list is seen.

Without ``--avx512``, a listed kernel's block loops must hold no masked load or store
(``vmaskmovps``, ``vpmaskmovd``, ...: microcoded on AMD, slow on every AVX2 CPU) unless the
kernel is in MASKED_MOVES_ALLOWED, the kernels still being rewritten; a kernel of that list
whose loops no longer hold any is named, to be taken out of it.

Usage: check_vector_lanes.py MODULE [--readme README.md] [--avx512] [--report]
Exits 1, naming each failure, when a check fails.
"""

from __future__ import annotations

import argparse
import bisect
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Packed single precision: add, sub, mul, div and the fused multiply-add forms.
PACKED_SINGLE = re.compile(r"\bv?(?:add|sub|mul|div|f?n?m(?:add|sub)\d{3})ps\b.*%[xyz]mm\d")
# A block loop's symbol: the kernel (a template instance or not), ..., then kNarrowGrid.
BLOCK_LOOP = re.compile(r"host_runtime::run_kernel_block<&\(?(?:void )?"
                        r"(?:\(anonymous namespace\)::)?"
                        r"(\w+_kernel(?:<(?:[^<>()]|\(anonymous namespace\))*>)?)(?![\w<]).*, "
                        r"(true|false)>\(void const\*\)$")
# A kernel name of the README: a plain name covers every template instance of the kernel,
# one with template arguments (`project_periodic_boundary_kernel<2>`) that instance alone.
KERNEL_NAME = re.compile(r"`(\w+_kernel(?:<[\w, ]+>)?)`")
# Masked vector loads and stores of AVX and AVX2.
MASKED_MOVE = re.compile(r"\bvp?maskmov[a-z]*\b")

# The helpers of fdtd/cuda/grid.h and face_lines.h with which a kernel runs a block row as
# vector lanes (Note [Host vector lanes]).
ROW_HELPERS = {"z_thread_below", "z_thread_bound", "whole_row_below", "block_row_begin",
               "block_row_end", "row_factor", "node_factor", "line_end", "kRowForms"}

# Kernels that use a row helper, or get packed arithmetic in a narrow-grid block loop, and
# are not in the README's list: each with why. The one place for such a kernel; a kernel in
# neither place fails the check.
EXEMPT = {
    "apply_polarization_modulated_kernel":
        "the modulated polarization current: a sincosf call per node keeps its row one thread"
        " at a time (its whole_row_below test is the plain kernel's body)",
    "collocate_field_square_kernel":
        "the collocated field square: its selects of a float sum under a per-node z test keep"
        " a branch on CPUs without AVX-512 (Note [Host vector lanes], 25-27)",
    "reverse_electric_to_h_standard_kernel":
        "the standard curl transposes to H: lanes for the hy transpose only; the others keep a"
        " per-node z branch (Note [Host vector lanes], 25-27)",
    "reverse_magnetic_to_e_standard_kernel":
        "the standard curl transposes to E: one thread at a time on CPUs without AVX-512"
        " (Note [Host vector lanes], 25-27)",
    "seed_inject_dense_kernel":
        "the dense seed injection: one thread at a time on CPUs without AVX-512 (Note [Host"
        " vector lanes], 25-27)",
    "add_periodic_source_patch_kernel":
        "elementwise over a source patch: packed arithmetic where GCC finds it, unguarded;"
        " not a row family",
    "add_source_patch_kernel":
        "elementwise over a source patch: packed arithmetic where GCC finds it, unguarded;"
        " not a row family",
    "reverse_drude_current_kernel":
        "elementwise pole recursion of the reverse step: packed arithmetic where GCC finds it,"
        " unguarded; not a row family",
}

# Kernels that GCC runs as lanes only on a CPU with AVX-512 (checked with --avx512): their
# guarded stores become AVX-512 masked stores, which AVX2 lacks. They are not built for lanes
# and are not a row family; like EXEMPT's, each with why. A name with template arguments
# covers that instance alone (project_periodic_boundary_kernel<2> is a listed family).
_MASKED_STORE = "its guarded store becomes an AVX-512 masked store; not a row family"
EXEMPT_WITH_AVX512 = {
    "accumulate_in_place_kernel": "elementwise gradient accumulation: " + _MASKED_STORE,
    "capture_aniso_conduction_current_kernel": "elementwise current capture: " + _MASKED_STORE,
    "reverse_debye_current_kernel": "elementwise reverse pole recursion: " + _MASKED_STORE,
    "reverse_lorentz_current_kernel": "elementwise reverse pole recursion: " + _MASKED_STORE,
    "reverse_dispersive_correction_kernel": "elementwise reverse correction: " + _MASKED_STORE,
    "reverse_magnetic_decay_kernel": "elementwise reverse decay: " + _MASKED_STORE,
    "update_auxiliary_electric_kernel": "the auxiliary line, one dimension: " + _MASKED_STORE,
    "update_auxiliary_magnetic_kernel": "the auxiliary line, one dimension: " + _MASKED_STORE,
    "reverse_tfsf_auxiliary_magnetic_kernel":
        "the reverse auxiliary line, one dimension: " + _MASKED_STORE,
    "add_cw_phased_source_patch_kernel": "elementwise over a source patch: " + _MASKED_STORE,
    "project_bloch_boundary_kernel": "a boundary plane's projection: " + _MASKED_STORE,
    "project_periodic_boundary_kernel<0>": "a boundary plane's projection: " + _MASKED_STORE,
    "project_periodic_boundary_kernel<1>": "a boundary plane's projection: " + _MASKED_STORE,
}

# Listed kernels whose block loops still hold masked loads or stores on CPUs without AVX-512
# (the row bodies under a per-node guard): each is taken out as its row loop loses them, after
# which a masked move there fails the check.
MASKED_MOVES_ALLOWED: set[str] = set()


def readme_families(readme: Path, avx512: bool) -> list[str]:
    """Kernel names of the README's "Vector lanes" entry, which runs to the next entry; the
    names of its sentences that mention AVX-512 only when `avx512`."""
    text = readme.read_text()
    match = re.search(r"^\s*- Vector lanes:(.*?)(?=^\s*-|^\s*$)", text, re.M | re.S)
    if not match:
        sys.exit(f"{readme}: no '- Vector lanes:' entry")
    sentences = re.split(r"(?<=[.;])\s+(?=[A-Z])", " ".join(match.group(1).split()))
    names = [name for sentence in sentences if avx512 or "AVX-512" not in sentence
             for name in KERNEL_NAME.findall(sentence)]
    if not names:
        sys.exit(f"{readme}: the 'Vector lanes' entry names no kernel")
    return names


def device_functions(text: str):
    """(kind, name, body) of every __global__ and __device__ function defined in `text`, a
    source with its comments removed."""
    for match in re.finditer(r"\b(__global__|__device__)\b", text):
        paren = text.find("(", match.end())
        name = re.search(r"(\w+)\s*$", text[match.end():paren]) if paren > 0 else None
        if not name:
            continue
        depth, i = 0, paren
        while i < len(text):
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            if depth == 0:
                break
            i += 1
        j = i + 1
        while j < len(text) and text[j] not in "{;":
            j += 1
        if j >= len(text) or text[j] == ";":
            continue  # a declaration
        depth, k = 0, j
        while k < len(text):
            depth += {"{": 1, "}": -1}.get(text[k], 0)
            if depth == 0:
                break
            k += 1
        yield match.group(1), name.group(1), text[j:k + 1]


def row_helper_kernels(root: Path) -> dict[str, set[str]]:
    """The kernels of fdtd/cuda/kernels that use a row helper, in their own body or in a
    device function they call (fdtd/cuda's headers, the units and the family files a unit
    includes, such as adjoint/*.cuh): kernel -> the helpers."""
    sources = sorted((root / "fdtd" / "cuda").glob("*.h")) + \
        sorted((root / "fdtd" / "cuda" / "kernels").rglob("*.[ch]*"))
    words: dict[str, set[str]] = {}
    kernels: set[str] = set()
    for source in sources:
        text = re.sub(r"//[^\n]*|/\*.*?\*/", "", source.read_text(), flags=re.S)
        for kind, name, body in device_functions(text):
            words.setdefault(name, set()).update(re.findall(r"\b\w+\b", body))
            if kind == "__global__" and "kernels" in source.parts:
                kernels.add(name)
    found: dict[str, set[str]] = {}

    def helpers_of(name: str, seen: frozenset) -> set[str]:
        if name in found:
            return found[name]
        used = words[name] & ROW_HELPERS
        for callee in words[name] - ROW_HELPERS - seen:
            if callee in words and callee != name:
                used |= helpers_of(callee, seen | {name})
        if not seen:
            found[name] = used
        return used

    return {k: h for k in sorted(kernels) if (h := helpers_of(k, frozenset()))}


def narrow_loops(module: Path) -> dict[str, list[tuple[str, int, int]]]:
    """Narrow-grid block loops by kernel instance (the name with its template arguments, if
    any): (symbol, start address, end address)."""
    out = subprocess.run(["nm", "-C", "-S", "--defined-only", str(module)], check=True,
                         capture_output=True, text=True).stdout
    loops: dict[str, list[tuple[str, int, int]]] = {}
    for line in out.splitlines():
        parts = line.split(" ", 3)
        if len(parts) != 4 or parts[2] not in "tT":
            continue
        # A template argument of a type in an anonymous namespace (a kernel's policy) is named
        # without it, as the README names it.
        match = BLOCK_LOOP.search(parts[3].replace("(anonymous namespace)::", ""))
        if match and match.group(2) == "true":
            start = int(parts[0], 16)
            loops.setdefault(match.group(1), []).append((parts[3], start,
                                                         start + int(parts[1], 16)))
    return loops


def instruction_counts(module: Path, ranges: list[tuple[int, int]],
                       patterns: list[re.Pattern]) -> list[list[int]]:
    """For each address range, the instructions matching each pattern."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(module)], check=True,
                         capture_output=True, text=True).stdout
    counts = [[0] * len(patterns) for _ in ranges]
    order = sorted(range(len(ranges)), key=lambda r: ranges[r][0])
    starts = [ranges[r][0] for r in order]
    instruction = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
    for line in out.splitlines():
        match = instruction.match(line)
        if not match:
            continue
        hits = [p for p, pattern in enumerate(patterns) if pattern.search(match.group(2))]
        if not hits:
            continue
        address = int(match.group(1), 16)
        at = bisect.bisect_right(starts, address) - 1
        # Ranges may nest or touch: the latest start at or below the address that holds it.
        while at >= 0 and not ranges[order[at]][0] <= address < ranges[order[at]][1]:
            at -= 1
        if at >= 0:
            for p in hits:
                counts[order[at]][p] += 1
    return counts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("module", type=Path)
    parser.add_argument("--readme", type=Path, default=ROOT / "README.md")
    parser.add_argument("--avx512", action="store_true",
                        help="the module is built for a CPU with AVX-512: check its kernels too")
    parser.add_argument("--report", action="store_true",
                        help="print the packed-instruction count of every checked loop")
    args = parser.parse_args()
    families = readme_families(args.readme, args.avx512)
    every_listed = readme_families(args.readme, True)
    loops = narrow_loops(args.module)

    def covers(name: str, instance: str) -> bool:
        return instance == name or ("<" not in name and instance.split("<")[0] == name)

    def instances(name: str) -> list[tuple[str, int, int]]:
        return [loop for instance, found in loops.items() for loop in found
                if covers(name, instance)]

    failures = [f"{name}: no narrow-grid block loop in {args.module}"
                for name in families if not instances(name)]
    checked = [(name, loop) for name in families for loop in instances(name)]
    every_loop = [(instance, loop) for instance, found in loops.items() for loop in found]
    counts = instruction_counts(args.module, [(start, end) for _, (_, start, end) in every_loop],
                                [PACKED_SINGLE, MASKED_MOVE])
    by_symbol = {symbol: count for (_, (symbol, _, _)), count in zip(every_loop, counts)}
    still_masked: set[str] = set()
    for name, (symbol, _, _) in checked:
        packed, masked = by_symbol[symbol]
        if args.report:
            print(f"{packed:5d} {masked:4d}  {symbol[:160]}")
        if packed == 0:
            failures.append(f"{name}: no packed float arithmetic in {symbol}")
        if masked and not args.avx512:
            base = name.split("<")[0]
            if base in MASKED_MOVES_ALLOWED:
                still_masked.add(base)
            else:
                failures.append(f"{name}: {masked} masked loads or stores (vmaskmov) in {symbol}")

    # Fail closed: what uses the row helpers or runs as lanes is listed or exempted.
    listed_bases = {name.split("<")[0] for name in every_listed}
    for kernel, helpers in row_helper_kernels(ROOT).items():
        if kernel not in listed_bases and kernel not in EXEMPT:
            failures.append(f"{kernel} uses {', '.join(sorted(helpers))} but is neither in"
                            f" {args.readme.name}'s 'Vector lanes' list nor in EXEMPT")
    exempt_here = list(EXEMPT_WITH_AVX512) if args.avx512 else []
    for instance, (symbol, _, _) in every_loop:
        base = instance.split("<")[0]
        if by_symbol[symbol][0] and base not in EXEMPT and \
                not any(covers(name, instance) for name in every_listed + exempt_here):
            where = "EXEMPT or EXEMPT_WITH_AVX512" if args.avx512 else "EXEMPT"
            failures.append(f"{instance} runs as vector lanes ({symbol[:120]}) but is neither"
                            f" in {args.readme.name}'s 'Vector lanes' list nor in {where}")
    kernels_of_module = {instance.split("<")[0] for instance in loops}
    for kernel in sorted(EXEMPT):
        if kernel in listed_bases:
            failures.append(f"{kernel} is both listed and in EXEMPT")
        elif kernel not in kernels_of_module:
            failures.append(f"{kernel} of EXEMPT has no block loop in {args.module}")
    for name in exempt_here:
        if any(covers(listed, name) or covers(name, listed) for listed in every_listed):
            failures.append(f"{name} is both listed and in EXEMPT_WITH_AVX512")
        elif not instances(name):
            failures.append(f"{name} of EXEMPT_WITH_AVX512 has no block loop in {args.module}")
    if not args.avx512:
        for kernel in sorted(MASKED_MOVES_ALLOWED - still_masked):
            print(f"{kernel}: no masked loads or stores left; take it out of"
                  " MASKED_MOVES_ALLOWED")
    for failure in failures:
        print(failure)
    print(f"vector lanes: {len(checked)} narrow-grid block loops of {', '.join(families)} "
          f"checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
