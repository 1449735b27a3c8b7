"""Strong and weak scaling of the x-slab driver (examples/distributed_slabs.py) over 1, 2 and
4 local ranks on gloo (make bench-scaling).

Strong scaling runs one grid on 1, 2 and 4 ranks, weak scaling a fixed slab per rank; each
rank gets FDTD_HOST_THREADS = CPUs / N, each run is spawned as its own set of processes and
reports its step time and the slowest rank's share in exchange.

    python scripts/slab_scaling.py [--nodes 128 96 96] [--steps 20] [--module PATH]
"""
import argparse
import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "distributed_slabs.py"


def scaling(nodes, steps, module=None):
    nx, ny, nz = nodes
    rows = []
    for kind, sizes in (("strong", [(n, nx) for n in (1, 2, 4)]),
                        ("weak", [(n, nx // 4 * n) for n in (1, 2, 4)])):
        for ranks, width in sizes:
            cmd = [sys.executable, str(EXAMPLE), "--ranks", str(ranks), "--no-gather",
                   "--check-finite", "0", "--steps", str(steps), "--nodes", str(width),
                   str(ny), str(nz)]
            if module:
                cmd += ["--module", str(module)]
            env = dict(os.environ, FDTD_HOST_THREADS=str(max(1, (os.cpu_count() or 8) // ranks)))
            out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
            line = next(v for v in out.splitlines() if "time stepping" in v)
            total, exchange = float(line.split()[2]), float(line.split()[7])
            cells = width * ny * nz * (steps - 1)
            rows.append((kind, ranks, width, cells / total / 1e6, exchange / total))
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; exchange: the "
          "slowest rank's time in sends and receives, waiting for its neighbours included")
    print(f"{'':7}{'ranks':>6}{'grid':>16}{'Mcells/s':>10}{'efficiency':>12}{'exchange':>10}")
    for kind, ranks, width, rate, share in rows:
        base = next(r[3] for r in rows if r[0] == kind and r[1] == 1)
        eff = rate / (base * ranks)     # the same for both: cells per rank-second
        print(f"{kind:7}{ranks:6}{f'{width}x{ny}x{nz}':>16}{rate:10.1f}{eff:12.2f}"
              f"{share:10.1%}")
    return rows


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--nodes", type=int, nargs=3, default=(128, 96, 96), metavar=("NX", "NY", "NZ"))
    p.add_argument("--steps", type=int, default=20)
    p.add_argument("--module", type=pathlib.Path, default=os.environ.get("FDTD_MODULE"))
    args = p.parse_args(argv)
    scaling(args.nodes, args.steps, args.module)


if __name__ == "__main__":
    main()
