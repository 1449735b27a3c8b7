#!/usr/bin/env python3
"""Checks that the host module runs the vector-lane kernel families as vector lanes, and that
every kernel that could be one is either listed or exempted.

The list is scripts/vector_lanes.json (README.md's "Vector lanes" entry cites it). Its "lanes"
entries name the families: for each kernel of an entry that applies to the build's CPU, every
narrow-grid block loop of the module (the ``run_kernel_block<&kernel<...>, ..., true>``
instances: one per template instance of the kernel; a name with template arguments covers
that instance alone), with the row runs its host form calls (ROW_RUN, counted together with
the block loops), must contain packed single-precision arithmetic (``addps``, ``vmulps``,
``vfmadd231ps``, ... on xmm, ymm or zmm registers). A loop without any runs its device
threads one at a time: one of the conditions of Note [Host vector lanes] in
host_runtime/include/host_runtime/cuda_host.h no longer holds. Symbols come from ``nm -C``,
instructions from ``objdump -d``.

Each entry says which CPUs it applies to ("cpus"): "fma", every CPU with FMA (the only builds
the check runs for); "avx512", only a CPU with AVX-512 (the kernels that need its scatter or
masked stores to run as lanes; checked with ``--avx512``); "no-avx512", only a CPU without it.
An entry that does not apply to the build's CPU cannot be checked there: the check names it
(a lanes kernel must still have a narrow-grid block loop), and ``--unchecked`` prints only
those entries and exits with status 77 when there are any, which CTest reports as a skipped
test (host_vector_lanes_unchecked), so that such an entry never passes unseen.

The list fails closed: a kernel of fdtd/cuda/kernels whose body (or a device function it
calls) uses a row helper (ROW_HELPERS: z_thread_below, whole_row_below, row_factor,
kRowForms, ...), or a narrow-grid block loop of the module with packed arithmetic, belongs to
a kernel of a lanes entry or of an "exempt" entry that applies to the CPU, with its reason;
any other fails the check, so a kernel taken out of the lanes and out of the list is seen.

Without ``--avx512``, a listed kernel's block loops must hold no masked load or store
(``vmaskmovps``, ``vpmaskmovd``, ...: microcoded on AMD, slow on every AVX2 CPU) unless the
kernel is in a "masked_moves_allowed" entry, the kernels still being rewritten; a kernel of
that entry whose loops no longer hold any is named, to be taken out of it.

Usage: check_vector_lanes.py MODULE [--list vector_lanes.json] [--avx512] [--report]
       [--unchecked]
Exits 1, naming each failure, when a check fails.
"""

from __future__ import annotations

import argparse
import bisect
import itertools
import json
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Packed single precision: add, sub, mul, div and the fused multiply-add forms.
PACKED_SINGLE = re.compile(r"\bv?(?:add|sub|mul|div|f?n?m(?:add|sub)\d{3})ps\b.*%[xyz]mm\d")
# A block loop's symbol: the kernel (a template instance or not), ..., then kNarrowGrid. Of
# run_kernel_block, or of the run_kernel_block_loop it calls where GCC did not inline that
# into it but kept it as a clone of its own (`[clone .constprop.0]`, its arguments' index
# sequence folded in): run_kernel_block is then a jump to the clone, which holds the loop.
BLOCK_LOOP = re.compile(r"host_runtime::run_kernel_block(?:_loop)?<&\(?(?:void )?"
                        r"(?:\(anonymous namespace\)::)?"
                        r"(\w+_kernel(?:<(?:[^<>()]|\(anonymous namespace\))*>)?)(?![\w<]).*, "
                        r"(true|false)(?:, \d+ul)*>"
                        r"\(void const\*(?:, std::integer_sequence<[\w, ]*>)?\)"
                        r"(?: \[clone \.[\w.]+\])*$")
# A row run of a kernel: a device function that the kernel's host row form calls, not inlined,
# with a row's lanes (its restrict parameters spare the loop the run-time alias checks it needs
# inlined), named `..._row_run` with the kernel's instance as its first template argument (a
# lambda of the kernel's body). Its loop counts as the kernel's block loop.
ROW_RUN = re.compile(r"^void \w+_row_run<(\w+_kernel(?:<[^<>()]*>)?)\(")
# A kernel name of the list: a plain name covers every template instance of the kernel,
# one with template arguments (`project_periodic_boundary_kernel<2>`) that instance alone.
KERNEL_NAME = re.compile(r"\w+_kernel(?:<[\w, ]+>)?")
# Masked vector loads and stores of AVX and AVX2.
MASKED_MOVE = re.compile(r"\bvp?maskmov[a-z]*\b")

# The helpers of fdtd/cuda/grid.h and face_lines.h with which a kernel runs a block row as
# vector lanes (Note [Host vector lanes]).
ROW_HELPERS = {"z_thread_below", "z_thread_bound", "whole_row_below", "block_row_begin",
               "block_row_end", "row_factor", "node_factor", "line_end", "kRowForms"}

# The list of kernels (see load_list).
LIST = ROOT / "scripts" / "vector_lanes.json"
# Exit status of --unchecked when some entry cannot be checked on this CPU (CTest's skip).
UNCHECKED_STATUS = 77
PARTS = {"lanes": "family", "exempt": "why", "masked_moves_allowed": "why"}


def applies(cpus: str, avx512: bool) -> bool:
    """Whether an entry for `cpus` applies to, and can be checked on, a build for a CPU with
    FMA and with (avx512) or without AVX-512."""
    return cpus == "fma" or (cpus == "avx512") == avx512


def load_list(path: Path) -> dict:
    """The vector-lane list: its "lanes", "exempt" and "masked_moves_allowed" entries, each
    with its kernels and the CPUs it applies to ("cpus", a key of the file's "cpus"); a lanes
    entry also names its family, the others say why. Exits naming what is malformed."""
    try:
        data = json.loads(path.read_text())
    except (OSError, ValueError) as error:
        sys.exit(f"{path}: {error}")
    problems = []
    for part, field in PARTS.items():
        for i, entry in enumerate(data.get(part, [])):
            where = f"{path.name}: {part}[{i}]"
            if entry.get("cpus") not in data.get("cpus", {}):
                problems.append(f"{where}: 'cpus' {entry.get('cpus')!r} is none of"
                                f" {sorted(data.get('cpus', {}))}")
            if not entry.get(field):
                problems.append(f"{where}: no '{field}'")
            kernels = entry.get("kernels")
            if not kernels or not all(isinstance(k, str) and KERNEL_NAME.fullmatch(k)
                                      for k in kernels):
                problems.append(f"{where}: 'kernels' must list kernel names: {kernels!r}")
    if not data.get("lanes"):
        problems.append(f"{path.name}: no 'lanes' entry")
    if problems:
        sys.exit("\n".join(problems))
    names = [k for part in ("lanes", "exempt") for e in data.get(part, []) for k in e["kernels"]]
    twice = sorted({k for k in names if names.count(k) > 1})
    if twice:
        sys.exit(f"{path.name}: in more than one place: {', '.join(twice)}")
    return data


def kernels_of(data: dict, part: str, avx512: bool | None = None) -> list[str]:
    """The kernels of the entries of `part`: every one, or (avx512 given) those of the
    entries that apply to that CPU."""
    return [k for e in data.get(part, []) if avx512 is None or applies(e["cpus"], avx512)
            for k in e["kernels"]]


def unchecked(data: dict, avx512: bool) -> list[str]:
    """One line per lanes or masked_moves_allowed entry that this CPU cannot check."""
    cpu = "with" if avx512 else "without"
    return [f"not checked on this CPU ({cpu} AVX-512): the {part} entry for {e['cpus']}"
            f" ({data['cpus'][e['cpus']]}): {', '.join(e['kernels'])}"
            for part in ("lanes", "masked_moves_allowed") for e in data.get(part, [])
            if not applies(e["cpus"], avx512)]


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
    """Narrow-grid block loops, and row runs (ROW_RUN), by kernel instance (the name with
    its template arguments, if any): (symbol, start address, end address)."""
    out = subprocess.run(["nm", "-C", "-S", "--defined-only", str(module)], check=True,
                         capture_output=True, text=True).stdout
    loops: dict[str, list[tuple[str, int, int]]] = {}
    for line in out.splitlines():
        parts = line.split(" ", 3)
        if len(parts) != 4 or parts[2] not in "tT":
            continue
        # A template argument of a type in an anonymous namespace (a kernel's policy) is named
        # without it, as the README names it.
        name = parts[3].replace("(anonymous namespace)::", "")
        run = ROW_RUN.match(name)
        match = run or BLOCK_LOOP.search(name)
        if run or (match and match.group(2) == "true"):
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
    # The furthest end of the ranges starting at or below each start: an address at or past
    # it lies in none of them.
    reach = list(itertools.accumulate((ranges[r][1] for r in order), max))
    # The loops are a small part of the listing's million lines: each line's range is found
    # first and only the lines of a range are searched (the patterns over every line took
    # half of the check's time).
    for line in out.splitlines():
        match = instruction.match(line)
        if not match:
            continue
        address = int(match.group(1), 16)
        at = bisect.bisect_right(starts, address) - 1
        if at < 0 or address >= reach[at]:
            continue
        # Ranges may nest or touch: the latest start at or below the address that holds it.
        while at >= 0 and not ranges[order[at]][0] <= address < ranges[order[at]][1]:
            at -= 1
        if at < 0:
            continue
        text = match.group(2)
        for p, pattern in enumerate(patterns):
            if pattern.search(text):
                counts[order[at]][p] += 1
    return counts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("module", type=Path)
    parser.add_argument("--list", type=Path, default=LIST,
                        help="the vector-lane list (default: scripts/vector_lanes.json)")
    parser.add_argument("--avx512", action="store_true",
                        help="the module is built for a CPU with AVX-512: check its entries")
    parser.add_argument("--report", action="store_true",
                        help="print the packed-instruction count of every checked loop")
    parser.add_argument("--unchecked", action="store_true",
                        help=f"only name the entries this CPU cannot check; exit status"
                        f" {UNCHECKED_STATUS} when there are any")
    args = parser.parse_args()
    data = load_list(args.list)
    not_here = unchecked(data, args.avx512)
    if args.unchecked:
        for line in not_here:
            print(line)
        print(f"vector lanes: {len(not_here)} entries of {args.list.name} not checked on this"
              " CPU")
        return UNCHECKED_STATUS if not_here else 0
    families = kernels_of(data, "lanes", args.avx512)
    every_listed = kernels_of(data, "lanes")
    exempt_here = kernels_of(data, "exempt", args.avx512)
    masked_allowed = set(kernels_of(data, "masked_moves_allowed", args.avx512))
    loops = narrow_loops(args.module)

    def covers(name: str, instance: str) -> bool:
        return instance == name or ("<" not in name and instance.split("<")[0] == name)

    def instances(name: str) -> list[tuple[str, int, int]]:
        return [loop for instance, found in loops.items() for loop in found
                if covers(name, instance)]

    # Every listed kernel exists, whether or not this CPU can check it.
    failures = [f"{name}: no narrow-grid block loop in {args.module}"
                for name in every_listed if not instances(name)]
    checked = [(name, loop) for name in families for loop in instances(name)]
    every_loop = [(instance, loop) for instance, found in loops.items() for loop in found]
    counts = instruction_counts(args.module, [(start, end) for _, (_, start, end) in every_loop],
                                [PACKED_SINGLE, MASKED_MOVE])
    by_symbol = {symbol: count for (_, (symbol, _, _)), count in zip(every_loop, counts)}
    # An instance's loop is its run_kernel_block with, where GCC kept it apart, the clone of
    # run_kernel_block_loop that it jumps to: their packed arithmetic counts together.
    packed_of: dict[str, int] = {}
    for instance, found in loops.items():
        packed_of[instance] = sum(by_symbol[symbol][0] for symbol, _, _ in found)
    still_masked: set[str] = set()
    for name, (symbol, _, _) in checked:
        packed, masked = by_symbol[symbol]
        if args.report:
            print(f"{packed:5d} {masked:4d}  {symbol[:160]}")
        instance = next(i for i, found in loops.items() if any(f[0] == symbol for f in found))
        if packed_of[instance] == 0:
            failures.append(f"{name}: no packed float arithmetic in {symbol}")
        if masked and not args.avx512:
            base = name.split("<")[0]
            if base in masked_allowed:
                still_masked.add(base)
            else:
                failures.append(f"{name}: {masked} masked loads or stores (vmaskmov) in {symbol}")

    # Fail closed: what uses the row helpers or runs as lanes is listed or exempted.
    listed_bases = {name.split("<")[0] for name in every_listed}
    exempt_bases = {name for name in exempt_here if "<" not in name}
    where = f"{args.list.name}'s lanes nor in an exempt entry for this CPU"
    for kernel, helpers in row_helper_kernels(ROOT).items():
        if kernel not in listed_bases and kernel not in exempt_bases:
            failures.append(f"{kernel} uses {', '.join(sorted(helpers))} but is neither in"
                            f" {where}")
    for instance, (symbol, _, _) in every_loop:
        if by_symbol[symbol][0] and \
                not any(covers(name, instance) for name in every_listed + exempt_here):
            failures.append(f"{instance} runs as vector lanes ({symbol[:120]}) but is neither"
                            f" in {where}")
    for name in kernels_of(data, "exempt"):
        if any(covers(listed, name) or covers(name, listed) for listed in every_listed):
            failures.append(f"{name} is both in the lanes and in an exempt entry")
        elif not instances(name):
            failures.append(f"{name} of an exempt entry has no block loop in {args.module}")
    if not args.avx512:
        for kernel in sorted(masked_allowed - still_masked):
            print(f"{kernel}: no masked loads or stores left; take it out of"
                  " masked_moves_allowed")
    for line in not_here:
        print(line)
    for failure in failures:
        print(failure)
    print(f"vector lanes: {len(checked)} narrow-grid block loops of {len(families)} kernels"
          f" checked, {len(not_here)} entries not checked on this CPU, {len(failures)}"
          " failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
