#!/usr/bin/env python3
"""Checks that the host module runs the vector-lane kernel families as vector lanes.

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

Usage: check_vector_lanes.py MODULE [--readme README.md] [--avx512] [--report]
Exits 1, naming each loop without packed arithmetic, when a check fails.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Packed single precision: add, sub, mul, div and the fused multiply-add forms.
PACKED_SINGLE = re.compile(r"\bv?(?:add|sub|mul|div|f?n?m(?:add|sub)\d{3})ps\b.*%[xyz]mm\d")
# A block loop's symbol: the kernel (a template instance or not), ..., then kNarrowGrid.
BLOCK_LOOP = re.compile(r"host_runtime::run_kernel_block<&\(?(?:void )?"
                        r"(?:\(anonymous namespace\)::)?(\w+_kernel(?:<[^<>()]*>)?)(?![\w<]).*, "
                        r"(true|false)>\(void const\*\)$")
# A kernel name of the README: a plain name covers every template instance of the kernel,
# one with template arguments (`project_periodic_boundary_kernel<2>`) that instance alone.
KERNEL_NAME = re.compile(r"`(\w+_kernel(?:<[\w, ]+>)?)`")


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
        # Template arguments of types in an anonymous namespace (a kernel's policy) are named
        # without it, as the README names them.
        match = BLOCK_LOOP.search(parts[3].replace("(anonymous namespace)::", ""))
        if match and match.group(2) == "true":
            start = int(parts[0], 16)
            loops.setdefault(match.group(1), []).append((parts[3], start,
                                                         start + int(parts[1], 16)))
    return loops


def packed_counts(module: Path, ranges: list[tuple[int, int]]) -> list[int]:
    """Packed single-precision instructions in each address range."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(module)], check=True,
                         capture_output=True, text=True).stdout
    counts = [0] * len(ranges)
    order = sorted(range(len(ranges)), key=lambda r: ranges[r][0])
    instruction = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
    for line in out.splitlines():
        match = instruction.match(line)
        if not match or not PACKED_SINGLE.search(match.group(2)):
            continue
        address = int(match.group(1), 16)
        for r in order:
            if ranges[r][0] <= address < ranges[r][1]:
                counts[r] += 1
                break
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
    loops = narrow_loops(args.module)
    def instances(name: str) -> list[tuple[str, int, int]]:
        return [loop for instance, found in loops.items() for loop in found
                if instance == name or ("<" not in name and instance.split("<")[0] == name)]

    failures = [f"{name}: no narrow-grid block loop in {args.module}"
                for name in families if not instances(name)]
    checked = [(name, loop) for name in families for loop in instances(name)]
    counts = packed_counts(args.module, [(start, end) for _, (_, start, end) in checked])
    for (name, (symbol, _, _)), count in zip(checked, counts):
        if args.report:
            print(f"{count:5d}  {symbol[:160]}")
        if count == 0:
            failures.append(f"{name}: no packed float arithmetic in {symbol}")
    for failure in failures:
        print(failure)
    print(f"vector lanes: {len(checked)} narrow-grid block loops of {', '.join(families)} "
          f"checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
