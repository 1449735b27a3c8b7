#!/usr/bin/env python3
"""Static report on the hot kernels of the cuda module, read from its SASS.

For every selected kernel and architecture it prints the registers and stack bytes
(``cuobjdump -res-usage``), the number of local-memory instructions (LDL/STL: spills or
stack arrays), the global loads and stores in the kernel, the global loads on the main
path, and the number of dependent global-load rounds on the main path
(``cuobjdump --dump-sass``).

Rounds
------
A global load is any LDG or generic LD instruction. Walking a path in program order, a
load is *pending* from its issue until the first later instruction that names one of its
destination registers (as a source, a destination or an address): that instruction has
to wait for the load. The round of a load is

    round(L) = 1 + max(round(L') for every load L' waited on before L is issued)

(0 when no load was waited on), so a load whose address or guarding predicate derives
from an earlier load's value, or that is merely placed after a use of an earlier load's
value, starts a new round: it cannot be in flight together with that load. The rounds
of a path are the highest round of its loads; one round means every load of the node is
issued before any of them is consumed.

The main path of a kernel is the set of paths from the entry to an EXIT that run the
kernel's last global store in program order (the node's update) and take no backward
branch and no block of a loop (the slow argument reduction of the math library's sinf
and cosf, which only runs for huge arguments). Calls (the division's slow path) are
treated as ordinary instructions. The report gives the worst of those paths: the most
rounds, and the most global loads any of them issues.

The tools come from /usr/local/cuda/bin when the toolkit has them; otherwise the PyPI
packages nvidia-cuda-cuobjdump and nvidia-cuda-nvdisasm are installed into the running
interpreter's environment (the project's .venv) on first use.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_MODULE = ROOT / "build" / "cuda" / "fdtd_operators.so"
TOOL_PACKAGES = ("nvidia-cuda-cuobjdump>=13,<14", "nvidia-cuda-nvdisasm>=13,<14")

# Units and kernel-name prefixes of the volume kernels of the forward and reverse steps.
HOT_UNITS = ("electric", "magnetic", "aniso", "dispersive", "adjoint")
HOT_PREFIXES = ("update_", "apply_", "reverse_", "full_aniso_")


# ---------------------------------------------------------------------------------------
# Tools
# ---------------------------------------------------------------------------------------

def find_tool_dir() -> Path:
    """Directory holding cuobjdump and nvdisasm, installing the PyPI packages if needed."""
    toolkit = Path("/usr/local/cuda/bin")
    if (toolkit / "cuobjdump").is_file() and (toolkit / "nvdisasm").is_file():
        return toolkit
    candidates = []
    for entry in sys.path:
        candidates.extend(Path(entry).glob("nvidia/cu*/bin"))
        candidates.append(Path(entry) / "nvidia" / "cuda_cuobjdump" / "bin")
    for directory in candidates:
        if (directory / "cuobjdump").is_file() and (directory / "nvdisasm").is_file():
            return directory
    if os.environ.get("SASS_REPORT_NO_INSTALL"):
        sys.exit("cuobjdump/nvdisasm not found")
    print("installing " + " ".join(TOOL_PACKAGES), file=sys.stderr)
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", *TOOL_PACKAGES], check=True)
    os.environ["SASS_REPORT_NO_INSTALL"] = "1"
    os.execv(sys.executable, [sys.executable, *sys.argv])


def run_cuobjdump(tool_dir: Path, option: str, module: Path) -> str:
    env = dict(os.environ)
    env["PATH"] = f"{tool_dir}{os.pathsep}{env.get('PATH', '')}"
    done = subprocess.run([str(tool_dir / "cuobjdump"), option, str(module)], env=env,
                          check=True, capture_output=True, text=True)
    return done.stdout


def demangle(names: list[str]) -> dict[str, str]:
    tool = shutil.which("c++filt")
    if not tool or not names:
        return {n: n for n in names}
    done = subprocess.run([tool], input="\n".join(names), capture_output=True, text=True,
                          check=True)
    return dict(zip(names, done.stdout.splitlines()))


def short_name(demangled: str) -> str:
    """`name<args>` without namespaces, parameter list or return type."""
    text = demangled.replace("(anonymous namespace)::", "")
    depth, cut = 0, len(text)
    for pos, ch in enumerate(text):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth == 0:
            cut = pos
            break
    text = text[:cut]
    if text.startswith("void "):
        text = text[5:]
    return text


def unit_of(mangled: str) -> str:
    match = re.search(r"_\d+_([a-z_]+)_cu_", mangled)
    return match.group(1) if match else ""


# ---------------------------------------------------------------------------------------
# Parsing
# ---------------------------------------------------------------------------------------

@dataclass
class Instruction:
    address: int
    predicate: str
    opcode: str
    operands: str
    registers: frozenset = field(default_factory=frozenset)


INSTRUCTION = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P[0-9T]\s+)?([A-Z][A-Z0-9_.]*)\s*([^;]*);")
REGISTER = re.compile(r"\bR(\d+)(\.64|\.128)?\b")


def registers_of(opcode: str, operands: str) -> frozenset:
    """Registers an instruction names, 64-bit operands as their register pair."""
    parts = [p.strip() for p in operands.split(",")]
    if opcode.startswith("D"):
        pairs = set(range(len(parts)))  # double-precision arithmetic
    elif ".WIDE" in opcode:
        pairs = {0, 3}  # 64-bit destination and addend
    elif opcode.startswith("F2F.F64"):
        pairs = {0}
    elif opcode.startswith("F2F.") and ".F64" in opcode:
        pairs = {1}
    elif re.search(r"\.64\b", opcode):
        pairs = set(range(len(parts)))  # 64-bit data operands
    elif re.search(r"\.128\b", opcode):
        pairs = set()
    else:
        pairs = set()
    regs = set()
    for pos, part in enumerate(parts):
        for match in REGISTER.finditer(part):
            base = int(match.group(1))
            width = {".64": 2, ".128": 4}.get(match.group(2) or "", 0)
            if not width:
                width = 2 if pos in pairs else 1
                if re.search(r"\.128\b", opcode) and "[" not in part:
                    width = 4
            regs.update(range(base, base + width))
    return frozenset(regs)


def load_width(opcode: str) -> int:
    if ".128" in opcode:
        return 4
    if ".64" in opcode:
        return 2
    return 1


def is_global_load(opcode: str) -> bool:
    head = opcode.split(".")[0]
    return head in ("LDG", "LD")


def is_global_store(opcode: str) -> bool:
    head = opcode.split(".")[0]
    return head in ("STG", "ST", "RED", "ATOMG", "ATOM")


def parse_sass(text: str) -> dict[tuple[str, str], list[Instruction]]:
    """(arch, mangled name) -> instructions."""
    kernels: dict[tuple[str, str], list[Instruction]] = {}
    arch, current = "", None
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("code for sm_"):
            arch = stripped.split()[-1]
            current = None
        elif stripped.startswith("Function :"):
            current = kernels.setdefault((arch, stripped.split(":", 1)[1].strip()), [])
        elif current is not None:
            match = INSTRUCTION.search(line)
            if match:
                opcode, operands = match.group(3), match.group(4).strip()
                current.append(Instruction(int(match.group(1), 16),
                                           (match.group(2) or "").strip(), opcode, operands,
                                           registers_of(opcode, operands)))
    return kernels


RESOURCE = re.compile(r"Function (\S+):\s*\n\s*REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)")


def parse_resources(text: str) -> dict[tuple[str, str], tuple[int, int, int]]:
    """(arch, mangled name) -> (registers, stack, local bytes)."""
    usage = {}
    arch = ""
    for block in re.split(r"(?=arch = sm_\d+)", text):
        head = re.match(r"arch = (sm_\d+)", block)
        if head:
            arch = head.group(1)
        for match in RESOURCE.finditer(block):
            usage[(arch, match.group(1))] = (int(match.group(2)), int(match.group(3)),
                                             int(match.group(5)))
    return usage


# ---------------------------------------------------------------------------------------
# Control flow and rounds
# ---------------------------------------------------------------------------------------

def branch_target(ins: Instruction) -> int | None:
    match = re.search(r"0x([0-9a-f]+)\s*$", ins.operands.strip())
    if match:
        return int(match.group(1), 16)
    return None


@dataclass
class Block:
    start: int
    instructions: list[Instruction]
    successors: list[int]


def build_blocks(code: list[Instruction]) -> tuple[dict[int, Block], int]:
    """Basic blocks keyed by index of their first instruction, and the end of the kernel
    body (instructions from there on are subroutines reached through CALL)."""
    index_of = {ins.address: n for n, ins in enumerate(code)}
    leaders = {0}
    for n, ins in enumerate(code):
        head = ins.opcode.split(".")[0]
        if head in ("BRA", "EXIT", "RET", "JMP", "BRX", "JMX", "BREAK"):
            leaders.add(n + 1)
            target = branch_target(ins)
            if head in ("BRA", "JMP") and target is not None and target in index_of:
                leaders.add(index_of[target])
    # The kernel body ends after the last EXIT that is not followed by more kernel code:
    # subroutines (CALL targets) sit after it.
    call_targets = set()
    for ins in code:
        if ins.opcode.startswith("CALL"):
            target = branch_target(ins)
            if target is not None and target in index_of:
                call_targets.add(index_of[target])
    body_end = min(call_targets) if call_targets else len(code)
    starts = sorted(s for s in leaders if s < len(code))
    blocks = {}
    for pos, start in enumerate(starts):
        end = starts[pos + 1] if pos + 1 < len(starts) else len(code)
        instructions = code[start:end]
        last = instructions[-1]
        head = last.opcode.split(".")[0]
        successors = []
        conditional = bool(last.predicate) and last.predicate not in ("@PT",)
        if head in ("BRA", "JMP"):
            target = branch_target(last)
            if target is not None and target in index_of:
                successors.append(index_of[target])
            if conditional and end < len(code):
                successors.append(end)
        elif head in ("EXIT", "RET"):
            if conditional and end < len(code):
                successors.append(end)
        elif head in ("BRX", "JMX"):
            successors = []
        elif end < len(code):
            successors.append(end)
        blocks[start] = Block(start, instructions, successors)
    return blocks, body_end


def loop_blocks(blocks: dict[int, Block]) -> set[int]:
    """Blocks on a cycle (a backward edge and everything between it and its target)."""
    on_loop = set()
    for block in blocks.values():
        for succ in block.successors:
            if succ <= block.start:
                # Blocks reachable from succ that reach block.start.
                forward = set()
                stack = [succ]
                while stack:
                    b = stack.pop()
                    if b in forward or b > block.start:
                        continue
                    forward.add(b)
                    stack.extend(blocks[b].successors)
                on_loop |= forward
    return on_loop


@dataclass
class PathResult:
    rounds: int
    loads: int
    trace: list  # (instruction, round of the load or None, rounds waited on)


def main_path(code: list[Instruction]) -> PathResult | None:
    """Worst main path: the most rounds (then the most loads) over the loop-free paths
    from the entry to an EXIT that run a global store."""
    blocks, body_end = build_blocks(code)
    excluded = loop_blocks(blocks)
    best: PathResult | None = None
    seen: set = set()

    def walk(start, floor, pending, top, loads, stored, trace):
        nonlocal best
        key = (start, floor, pending, top, loads, stored)
        if key in seen or start in excluded or start >= body_end:
            return
        seen.add(key)
        pend = dict(pending)
        trace = list(trace)
        for ins in blocks[start].instructions:
            waited = sorted({pend.pop(r) for r in list(pend) if r in ins.registers})
            if waited:
                floor = max(floor, waited[-1])
            round_ = None
            if is_global_load(ins.opcode):
                round_ = floor + 1
                dest = REGISTER.match(ins.operands.split(",")[0].strip())
                if dest:
                    base = int(dest.group(1))
                    for r in range(base, base + load_width(ins.opcode)):
                        pend[r] = round_
                top = max(top, round_)
                loads += 1
            stored = stored or is_global_store(ins.opcode)
            trace.append((ins, round_, waited))
            if ins.opcode.split(".")[0] in ("EXIT", "RET") and stored:
                if best is None or (top, loads) > (best.rounds, best.loads):
                    best = PathResult(top, loads, list(trace))
        frozen = frozenset(pend.items())
        for succ in blocks[start].successors:
            if succ > start:  # backward branches are not followed
                walk(succ, floor, frozen, top, loads, stored, trace)

    sys.setrecursionlimit(100000)
    walk(0, 0, frozenset(), 0, 0, False, [])
    return best


def print_trace(path: PathResult) -> None:
    for ins, round_, waited in path.trace:
        note = ""
        if waited:
            note += "  waits on round " + ",".join(map(str, waited))
        if round_ is not None:
            note += f"  <- load, round {round_}"
        print(f"  {ins.address:05x}  {ins.predicate:>5} {ins.opcode} {ins.operands}{note}")


# ---------------------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("module", nargs="?", default=str(DEFAULT_MODULE),
                        help="cuda build of the extension (default: build/cuda)")
    parser.add_argument("--all", action="store_true", help="every kernel, not only the hot ones")
    parser.add_argument("--filter", default="", help="regular expression on the kernel name")
    parser.add_argument("--arch", default="", help="comma-separated list such as sm_80,sm_90")
    parser.add_argument("--trace", action="store_true",
                        help="print the worst main path of each kernel with its rounds")
    args = parser.parse_args()

    module = Path(args.module)
    if not module.is_file():
        sys.exit(f"{module} not found: build it with make cuda CUDA_ARCHS=\"80;90\"")
    tool_dir = find_tool_dir()
    kernels = parse_sass(run_cuobjdump(tool_dir, "--dump-sass", module))
    usage = parse_resources(run_cuobjdump(tool_dir, "--dump-resource-usage", module))
    names = demangle(sorted({name for _, name in kernels}))
    archs = [a if a.startswith("sm_") else "sm_" + a for a in args.arch.split(",") if a]

    rows = []
    for (arch, mangled), code in kernels.items():
        if archs and arch not in archs:
            continue
        name = short_name(names.get(mangled, mangled))
        unit = unit_of(mangled)
        base = name.split("<")[0]
        if not args.all and not (unit in HOT_UNITS and base.startswith(HOT_PREFIXES)):
            continue
        if args.filter and not re.search(args.filter, name):
            continue
        regs, stack, local = usage.get((arch, mangled), (-1, -1, -1))
        local_ops = sum(1 for ins in code if ins.opcode.split(".")[0] in ("LDL", "STL"))
        loads = sum(1 for ins in code if is_global_load(ins.opcode))
        stores = sum(1 for ins in code if is_global_store(ins.opcode))
        path = main_path(code)
        if args.trace and path:
            print(f"{arch} {name}: {path.rounds} rounds, {path.loads} loads")
            print_trace(path)
        rows.append((arch, unit, name, regs, stack, local_ops, loads, stores,
                     path.loads if path else 0, path.rounds if path else 0))

    rows.sort(key=lambda r: (r[0], HOT_UNITS.index(r[1]) if r[1] in HOT_UNITS else 99, r[2]))
    header = ("arch", "unit", "kernel", "regs", "stack", "ldl/stl", "ldg", "stg", "path ldg",
              "rounds")
    width = max([len(header[2])] + [len(r[2]) for r in rows])
    line = "{:<6} {:<10} {:<%d} {:>4} {:>5} {:>7} {:>4} {:>4} {:>8} {:>6}" % width
    print(line.format(*header))
    for row in rows:
        print(line.format(*row))


if __name__ == "__main__":
    main()
