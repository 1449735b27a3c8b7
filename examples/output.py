"""What the examples show besides their printed tables: a PNG figure of what they compute
(matplotlib, Agg backend, so no display is needed) and a one-line progress bar on long loops
(tqdm). Both are optional: without matplotlib an example says that it wrote no figure, and
without tqdm or a terminal on stdout it prints no progress line, so logs and tests stay clean.

Files are written whole or not at all (`write_atomically`), and a closed stdout (`>&-`) or a
broken pipe (`| head -1`) does not stop a run (`run_main`): what the pipe takes goes out, the
figures and files the run writes are still written, and the exit status (1) and a line on
stderr say that output was lost, whether stdout was closed or its reader left, and which files
the run wrote (or that it wrote none).
"""
import io
import os
import pathlib
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
FIGURES = ROOT / "build" / "figures"
DPI = 100   # figure sizes are given in inches: a 9 x 6 figure is a 900 x 600 pixel PNG
# Every file this process wrote through write_atomically (figures too), for run_main's line.
WRITTEN = []


def plot_arguments(parser, name):
    """--plot PATH (default build/figures/NAME.png in the repository) and --no-plot."""
    default = FIGURES / f"{name}.png"
    parser.add_argument("--plot", type=pathlib.Path, default=default, metavar="PATH",
                        help=f"where to write the figure (default: {default})")
    parser.add_argument("--no-plot", dest="plot", action="store_const", const=None,
                        help="write no figure")


def pyplot():
    """matplotlib.pyplot on the Agg backend, or None where matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def save_figure(path, what, draw):
    """Writes the figure that draw(plt) returns to `path` and says so; where matplotlib is
    missing, says that no figure was written. Returns the path written, or None."""
    if path is None:
        return None
    plt = pyplot()
    if plt is None:
        print(f"matplotlib is not installed: wrote no figure of the {what}")
        return None
    fig = draw(plt)
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=DPI)
    plt.close(fig)
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    # Line plots hold few colours: a 256-colour palette (no dithering) keeps them as drawn at a
    # third of the size. Pillow comes with matplotlib.
    from PIL import Image
    with Image.open(buffer) as image:
        small = image.convert("RGB").quantize(256, dither=Image.Dither.NONE)
    write_atomically(path, lambda f: small.save(f, format="PNG", optimize=True), what)
    print(f"{what} saved to {path}")
    return path


def write_atomically(path, write, what="file"):
    """Calls write(f) on a temporary file beside `path` and renames it to `path` once it is
    complete: a failure (a full disk, a file size limit) leaves the old file, or none, and
    raises an OSError that says so."""
    path = pathlib.Path(path)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        # mkstemp's file is private (0600): give it the mode the file has, or would get.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, path.stat().st_mode & 0o777 if path.exists() else 0o666 & ~umask)
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        WRITTEN.append(path)
    except BaseException as error:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(error, Exception):
            kept = "the old one is left as it was" if path.exists() else "none was written"
            raise OSError(f"could not write the {what} {path}: {error} ({kept})") from error
        raise


class _TolerantStdout:
    """sys.stdout for a run whose stdout may be closed (`>&-`) or a pipe whose reader left
    (`| head`): writes go through while they can, then are dropped, and `lost` says so;
    `broken` says that the reader left (EPIPE) rather than that stdout was closed."""

    def __init__(self, stream):
        self.stream, self.lost, self.broken = stream, False, False

    def write(self, text):
        if self.stream is None:
            self.lost = self.lost or bool(text)
            return len(text)
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError) as error:
            self._drop(error)
        return len(text)

    def _drop(self, error):
        self.lost = True
        self.broken = self.broken or isinstance(error, BrokenPipeError)
        # The interpreter flushes the stream again at exit: point its descriptor at
        # /dev/null so that the data still buffered goes nowhere, quietly.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, self.stream.fileno())
            os.close(devnull)
        except (OSError, ValueError):
            pass
        self.stream = None

    def flush(self):
        if self.stream is not None:
            try:
                self.stream.flush()
            except (OSError, ValueError) as error:
                self._drop(error)

    def isatty(self):
        try:
            return self.stream is not None and self.stream.isatty()
        except (OSError, ValueError):
            return False

    def fileno(self):
        if self.stream is None:
            raise OSError("stdout is closed")
        return self.stream.fileno()

    def __getattr__(self, name):
        return getattr(self.stream, name)


def lost_output_line(broken, written):
    """run_main's line on stderr: how stdout went, and the files the run wrote anyway."""
    how = ("stdout's reader left (broken pipe)" if broken else "stdout was closed")
    if written:
        files = "the run went on and wrote " + ", ".join(str(p) for p in written)
    else:
        files = "the run went on; it writes no figure or file"
    return f"{how}: part of the printed output was lost ({files})"


def run_main(main, argv=None):
    """Runs main(argv) with a stdout that may close without stopping the run; the exit
    status: 0, or 1 where printed output was lost (said on stderr, if that is open)."""
    if not isinstance(sys.stdout, _TolerantStdout):
        sys.stdout = _TolerantStdout(sys.stdout)
    main(argv)
    if sys.stdout.lost:
        if sys.stderr is not None:
            try:
                print(lost_output_line(sys.stdout.broken, WRITTEN), file=sys.stderr)
            except (OSError, ValueError):
                pass
        return 1
    return 0


def mark_regions(ax, regions):
    """Shades x intervals (label, start, end, colour) of a plot along the grid and names
    each at the top of the axes."""
    for label, start, end, colour in regions:
        ax.axvspan(start, end, color=colour, alpha=0.15, lw=0)
        ax.text((start + end) / 2, 0.98, label, transform=ax.get_xaxis_transform(),
                ha="center", va="top", fontsize=8)


def _tqdm():
    """tqdm's class where stdout is a terminal and tqdm is installed, else None."""
    if sys.stdout is None or not sys.stdout.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm


def progress(count, label):
    """range(count), shown on one line of the terminal (steps done, steps per second, time
    left) while it runs; the line is cleared at the end."""
    tqdm = _tqdm()
    if tqdm is None:
        return range(count)
    return tqdm(range(count), desc=label, unit="step", leave=False, file=sys.stdout,
                dynamic_ncols=True)


def say(line):
    """Prints a line; above the progress line while one is shown."""
    tqdm = _tqdm()
    if tqdm is None:
        print(line)
    else:
        tqdm.write(line, file=sys.stdout)


def against_closed_form(plt, title, freqs, series, closed):
    """Quantities measured per frequency (markers) beside their closed forms, in the scheme's
    dispersion (solid) and in the continuum (dashed), with the residual measured - scheme on
    a second axis below. `series`: (name, colour, measured, scheme, fine frequencies, scheme
    at those, continuum at those); `closed` names the closed form."""
    fig, (ax, ax_res) = plt.subplots(2, 1, figsize=(9, 6.5), sharex=True, height_ratios=(3, 2))
    for name, colour, measured, scheme, fine, scheme_fine, continuum_fine in series:
        ax.plot(fine, scheme_fine, color=colour, lw=1.2,
                label=f"{name}, {closed} in the scheme's dispersion")
        ax.plot(fine, continuum_fine, color=colour, lw=1, ls="--",
                label=f"{name}, {closed} in the continuum")
        ax.plot(freqs, measured, "o", color=colour, mfc="none", ms=7, label=f"{name}, FDTD run")
        ax_res.plot(freqs, np.asarray(measured) - np.asarray(scheme), "o-", color=colour,
                    lw=1, label=f"{name}: FDTD - {closed} (scheme)")
    ax.set_ylabel("power fraction")
    ax.set_title(title)
    if len(series) > 1:     # room above the curves for the legend, a column per quantity
        ax.set_ylim(top=ax.get_ylim()[1] + 0.4)
        ax.legend(fontsize=8, ncol=len(series), loc="upper center", framealpha=0.9)
    else:
        ax.legend(fontsize=8, framealpha=0.9)
    ax_res.axhline(0, color="0.5", lw=0.8)
    ax_res.ticklabel_format(axis="y", style="sci", scilimits=(0, 0))
    ax_res.set_ylabel("residual")
    ax_res.set_xlabel("frequency f (cycles per unit time; c = 1, cell = 1)")
    ax_res.legend(fontsize=8)
    fig.tight_layout()
    return fig
