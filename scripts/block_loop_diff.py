"""Compares the narrow-grid block loops of two host builds of the module, instruction for
instruction.

    .venv/bin/python scripts/block_loop_diff.py REFERENCE.so CANDIDATE.so [-k REGEX] [--show N]

The narrow-grid block loop of a kernel (run_kernel_block<..., true>, the loop every plain
launch of a grid below kNonWrappingGridX runs) is the kernel's hot code in the host build.
A change meant to leave it alone (a launch helper, a file moved, a compile option of another
unit) is checked here: each loop present in both modules is disassembled with objdump and
compared with its addresses taken out (branch targets inside the loop, calls out of it,
RIP-relative displacements) and alignment padding dropped, so two builds of the same code
compare equal wherever the linker placed them. Prints each loop that differs, the counts of
identical, differing and one-sided loops, and with --show N the first N lines of each
differing loop's unified diff. Exit status 1 when a loop present in both differs.
"""
import argparse
import bisect
import difflib
import re
import subprocess
import sys
from pathlib import Path

from check_vector_lanes import narrow_loops

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
PADDING = ("nop", "xchg   %ax,%ax", "cs nop", "data16")


def loop_bodies(module: Path) -> dict[str, list[str]]:
    """Each narrow-grid block loop's instructions, by symbol, with addresses taken out."""
    ranges = sorted((start, end, symbol) for loops in narrow_loops(module).values()
                    for symbol, start, end in loops)
    starts = [start for start, _, _ in ranges]
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(module)], check=True,
                         capture_output=True, text=True).stdout
    bodies: dict[str, list[str]] = {symbol: [] for _, _, symbol in ranges}
    for line in out.splitlines():
        match = INSTRUCTION.match(line)
        if not match:
            continue
        address = int(match.group(1), 16)
        at = bisect.bisect_right(starts, address) - 1
        if at < 0 or not ranges[at][0] <= address < ranges[at][1]:
            continue
        start, end, symbol = ranges[at]
        text = re.sub(r"\s*(<.*)?(#.*)?$", "", match.group(2))
        if text.startswith(PADDING):
            continue
        text = re.sub(r"-?0x[0-9a-f]+\(%rip\)", "RIP", text)
        text = re.sub(r"\b[0-9a-f]{4,}\b",
                      lambda m, lo=start, hi=end: "@" if lo <= int(m.group(0), 16) < hi else "@out",
                      text)
        bodies[symbol].append(text)
    return bodies


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("reference", type=Path)
    parser.add_argument("candidate", type=Path)
    parser.add_argument("-k", "--filter", default="", help="regex over loop symbols")
    parser.add_argument("--show", type=int, default=0, help="diff lines to print per loop")
    args = parser.parse_args()
    pick = re.compile(args.filter)
    reference, candidate = (
        {s: b for s, b in loop_bodies(m).items() if pick.search(s)}
        for m in (args.reference, args.candidate))
    both = sorted(reference.keys() & candidate.keys())
    differ = [s for s in both if reference[s] != candidate[s]]
    for symbol in differ:
        print(f"differs: {symbol} ({len(reference[symbol])} and {len(candidate[symbol])}"
              " instructions)")
        if args.show:
            diff = difflib.unified_diff(reference[symbol], candidate[symbol], lineterm="")
            print("\n".join(list(diff)[:args.show]))
    for name, own, other in (("reference", reference, candidate),
                             ("candidate", candidate, reference)):
        for symbol in sorted(own.keys() - other.keys()):
            print(f"only in the {name}: {symbol}")
    print(f"narrow-grid block loops: {len(both) - len(differ)} identical, {len(differ)} differ,"
          f" {len(reference.keys() - candidate.keys())} only in the reference,"
          f" {len(candidate.keys() - reference.keys())} only in the candidate")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
