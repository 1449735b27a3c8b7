"""The worked examples of examples/, each run with a reduced step count, agree with the
values they print beside their results: an operator that computes a wrong field, flux,
permittivity or adjoint moves them far outside these tolerances. Each run also writes its
figure, a PNG of the expected size; without matplotlib an example still runs and says that it
wrote none, and its progress line shows on a terminal only."""
import cmath
import fcntl
import importlib.util
import math
import os
import pty
import struct
import subprocess
import sys
import termios

import numpy as np
import pytest
import torch

from helpers import MODULE, ROOT

sys.path.insert(0, str(ROOT / "examples"))

import cavity_demo  # noqa: E402
import cpml_gradient  # noqa: E402
import dispersive_reflection  # noqa: E402
import permittivity_gradient  # noqa: E402
import planewave  # noqa: E402
import slab_transmission  # noqa: E402
from fdtd_operators import poles  # noqa: E402

HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


def run(example, steps, *extra):
    return example.main(["--steps", str(steps), "--module", str(MODULE), *extra])


@pytest.fixture
def figure(tmp_path):
    """Where an example run writes its figure (`--plot`), in a folder it has to create."""
    return tmp_path / "figures" / "figure.png"


def png_size(path):
    """(width, height) from a PNG's signature and IHDR chunk."""
    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def check_figure(path, size):
    """The run wrote a PNG of `size` pixels that decodes to more than a blank page; without
    matplotlib, no file."""
    if not HAVE_MATPLOTLIB:
        assert not path.exists()
        return
    assert png_size(path) == size
    import matplotlib.pyplot as plt
    image = plt.imread(path)
    assert image.shape[:2] == size[::-1]
    # Axes, text and curves: dark pixels, and more than one colour besides grey.
    rgb = image[..., :3]
    assert (rgb.max(axis=2) < 0.3).mean() > 0.002
    assert (rgb.max(axis=2) - rgb.min(axis=2) > 0.3).mean() > 0.002


@pytest.mark.slow
def test_slab_transmission_and_reflection_meet_the_discrete_airy_formula(figure):
    # 1600 steps leave about 2e-4 of the slab's ringing outside the DFT; 3000 meet 1e-5.
    r = run(slab_transmission, 1600, "--plot", str(figure))
    assert np.abs(r["T"] - r["T_airy"]).max() < 1e-3
    assert np.abs(r["R"] - r["R_airy"]).max() < 1e-3
    check_figure(figure, (900, 650))


@pytest.mark.slow
def test_drude_reflection_meets_fresnel_with_the_recursions_permittivity(figure):
    r = run(dispersive_reflection, 1300, "--plot", str(figure))
    assert np.abs(r["R"] - r["R_scheme"]).max() < 3e-4
    check_figure(figure, (900, 650))


@pytest.mark.slow
def test_adjoint_permittivity_gradient_meets_central_differences(figure):
    r = run(permittivity_gradient, 150, "--plot", str(figure))
    assert np.all(np.abs(r["adjoint"] - r["fd"]) < 3e-3 * np.abs(r["fd"]))
    check_figure(figure, (1300, 500))


def test_cpml_gradient_meets_central_differences():
    # A 16^3 box (CPML slabs of 4 cells), J over the last 60 of 100 steps: three E nodes of
    # the cube, each at its largest gradient there. Measured: at most 2.5e-4 apart.
    r = cpml_gradient.main(["--size", "16", "--steps", "100", "--window", "60", "--module",
                            str(MODULE)])
    assert len(r["checks"]) == 3
    for component, node, adjoint, fd in r["checks"]:
        assert abs(adjoint - fd) < 3e-3 * abs(fd), (component, node)


@pytest.mark.parametrize("checkpoint", [7, 20, 30])     # uneven last segment, even, one
def test_cpml_gradient_with_checkpoints_gives_the_whole_historys_bits(ops, checkpoint):
    box = cpml_gradient.CpmlBox(ops, 12, cpml_gradient.cube_permittivity(12))
    value, grad, recorded, _, _ = box.gradient(30, 5)
    value_k, grad_k, recorded_k, _, _ = box.gradient(30, 5, checkpoint)
    assert value_k == value
    for k in grad:
        assert torch.equal(grad_k[k], grad[k]), k
    assert torch.count_nonzero(grad["ez"]) > 0
    # The whole history: H and the E psi of every step; checkpoints: the whole state every K
    # steps and one segment's records.
    per_step = cpml_gradient.state_bytes(box.record_buffers())
    state = cpml_gradient.state_bytes(box.initial_state())
    assert recorded == 30 * per_step
    assert recorded_k == math.ceil(30 / checkpoint) * state + checkpoint * per_step


@pytest.mark.slow
def test_cavity_resonances_meet_the_discrete_modes_and_energy_is_conserved(figure):
    r = run(cavity_demo, 800, "--nodes", "17", "13", "5", "--freqs", "80", "--peaks", "4",
            "--plot", str(figure))
    w0, w_min, w_max = r["energy"]
    assert (w_max - w_min) / w0 < 1e-5
    # Measured: at most 2.2e-4 from the discrete modes; a wrong curl shifts every mode.
    assert np.all(np.abs(r["peaks"] / r["discrete"] - 1) < 1e-3)
    assert len(set(np.round(r["discrete"], 6))) == 4
    check_figure(figure, (900, 700))


@pytest.mark.slow
def test_plane_wave_enters_through_the_tfsf_plane_and_leaves_through_the_cpml(figure):
    r = run(planewave, 600, "--plot", str(figure))
    # Measured: peak 0.855, leak 3e-7 of it (float32 round-off), CPML reflection 4.8e-6.
    assert 0.8 < r["peak"] < 0.9
    assert r["leak"] < 2e-6 * r["peak"]
    assert r["reflected"] < 2e-5 * r["peak"]
    check_figure(figure, (900, 650))


def test_scheme_references_tend_to_the_continuum_formulas():
    # Far below the grid's resolution limit the discrete Airy and Fresnel values the
    # examples compare with become the textbook ones.
    f, dt, eps, cells = 1 / 2400, 0.5, 4.0, 300   # a quarter-wave slab: T = 0.64
    y1, _ = planewave.discrete_admittance(1.0, f, dt)
    y2, k2 = planewave.discrete_admittance(eps, f, dt)
    t_scheme, r_scheme = slab_transmission.airy(y1, y2, k2, cells)
    t_cont, r_cont = slab_transmission.airy(1.0, 2.0, 2 * np.pi * f * 2.0, cells)
    assert t_scheme + r_scheme == pytest.approx(1.0, abs=1e-12)
    assert (t_scheme, r_scheme) == pytest.approx((t_cont, r_cont), abs=1e-5)
    wp, gamma = 2 * np.pi * 0.05, 2 * np.pi * 0.004
    w, dt = 2 * np.pi * 0.03, 1e-3
    decay = (1 - gamma * dt / 2) / (1 + gamma * dt / 2)
    drive = wp * wp * dt / (1 + gamma * dt / 2)
    eps_d = dispersive_reflection.recursion_permittivity(w / (2 * np.pi), dt, 1.0, decay, drive)
    assert eps_d == pytest.approx(1.0 - wp * wp / (w * w - 1j * gamma * w), rel=1e-5)


DT = 0.5
WP, G_DRUDE = 2 * math.pi * 0.05, 2 * math.pi * 0.004
W0, G_LORENTZ = 2 * math.pi * 0.05, 2 * math.pi * 0.01
# Per pole kind: its physical parameters, its continuous permittivity less eps_inf, and the
# closed form the guide gives for the realised one (docs/operators.md, "Pole coefficients")
# with W = 2 sin(w dt/2)/dt, C = cos(w dt/2).
POLES = {
    "debye": ((2.0, 5.0),
              lambda w: 2.0 / (1 + 5.0j * w),
              lambda w, W, C: 2.0 * cmath.exp(-0.5j * w * DT) / (C + 5.0j * W)),
    "drude": ((WP, G_DRUDE),
              lambda w: -WP ** 2 / (w * w - 1j * G_DRUDE * w),
              lambda w, W, C: -WP ** 2 / (W * W - 1j * G_DRUDE * W * C)),
    "lorentz": ((2.0, W0, G_LORENTZ),
                lambda w: 2.0 * W0 ** 2 / (W0 ** 2 - w * w + 1j * G_LORENTZ * w),
                lambda w, W, C: 2.0 * W0 ** 2 / (W0 ** 2 - W * W + 1j * G_LORENTZ * W * C)),
}


def make_pole(kind, dt=DT):
    return getattr(poles, kind)(*POLES[kind][0], dt)


def pole_step(ops, pole, e, p, j):
    drive = torch.full_like(e, pole.drive)
    if pole.kind == "debye":
        ops.update_debye_current(e, p, j, drive, pole.decay, DT)
    elif pole.kind == "drude":
        ops.update_drude_current(e, j, drive, pole.decay)
    else:
        ops.update_lorentz_current(e, p, j, drive, pole.decay, pole.restoring, DT)


def as_float32(pole):
    return pole._replace(**{k: float(np.float32(getattr(pole, k)))
                            for k in ("drive", "decay", "restoring")})


@pytest.mark.parametrize("kind", POLES)
@pytest.mark.parametrize("f", [0.02, 0.045])
def test_pole_operator_realises_the_documented_permittivity(ops, kind, f):
    """E^n = exp(i w n dt) as a (cos, sin) pair: the steady current J^n = J z^n gives the
    permittivity eps_inf + J / (i W E^(n+1/2)) that the E update sees."""
    pole = as_float32(make_pole(kind))
    w, steps, window = 2 * math.pi * f, 4000, 1000
    e, p, j = torch.zeros(2), torch.zeros(2), torch.zeros(2)
    phasors = []
    for n in range(steps):
        e[0], e[1] = math.cos(w * n * DT), math.sin(w * n * DT)
        pole_step(ops, pole, e, p, j)
        if n >= steps - window:
            phasors.append(complex(j[0], j[1]) * cmath.exp(-1j * w * n * DT))
    big_w = 2 * math.sin(w * DT / 2) / DT
    measured = np.mean(phasors) / (1j * big_w * cmath.exp(0.5j * w * DT))
    assert measured == pytest.approx(poles.realised_permittivity(pole, 0.0, w, DT), rel=1e-5)


@pytest.mark.parametrize("kind", POLES)
def test_pole_closed_forms_and_continuum_limit(kind):
    _, continuous, closed = POLES[kind]
    for f in (0.01, 0.03, 0.045, 0.07):
        w = 2 * math.pi * f
        W, C = 2 * math.sin(w * DT / 2) / DT, math.cos(w * DT / 2)
        assert poles.realised_permittivity(make_pole(kind), 1.5, w, DT) == pytest.approx(
            1.5 + closed(w, W, C), rel=1e-12)
    # Far below the grid's limit the recursion is the continuous medium (Debye to first order
    # in dt: its current lags the E update by half a step).
    w, fine = 2 * math.pi * 0.03, 1e-5
    assert poles.realised_permittivity(make_pole(kind, fine), 0.0, w, fine) == pytest.approx(
        continuous(w), rel=1e-5)


@pytest.mark.parametrize("kind", POLES)
def test_pole_before_the_e_update_and_after_the_correction_are_one_recursion(ops, kind):
    """The dispersive chain's order (pole from E^n, E update, apply_polarization_current) and
    the Drude example's (E update, apply_polarization_current, pole from E^(n+1)) give
    bit-identical fields from a zero start; a stand-in curl term drives E."""
    pole = as_float32(make_pole(kind))
    inv_eps = torch.full((3,), 0.5)
    runs = []
    for before in (True, False):
        e, p, j = torch.zeros(3), torch.zeros(3), torch.zeros(3)
        history = []
        for n in range(200):
            if before:
                pole_step(ops, pole, e, p, j)
            e += torch.tensor([math.sin(0.2 * n), math.cos(0.13 * n), 0.01 * n]) * 0.25
            ops.apply_polarization_current(e, j, inv_eps, DT)
            if not before:
                pole_step(ops, pole, e, p, j)
            history.append(e.clone())
        runs.append(torch.stack(history))
    assert runs[0].abs().max() > 0.1
    assert torch.equal(runs[0], runs[1])


def run_script(tmp_path, blocked=None, terminal=False):
    """Runs planewave.py, shortened, in a child process with the import of `blocked` failing,
    its stdout a pseudo-terminal or a pipe; returns (exit code, output, figure path)."""
    # The clone's package only (an interpreter of another torch has no .pth for it), and the
    # blocking stub ahead of everything.
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    if blocked:
        stub = tmp_path / "blocked" / blocked
        stub.mkdir(parents=True)
        (stub / "__init__.py").write_text(f"raise ImportError('{blocked} blocked by the test')\n")
        env["PYTHONPATH"] = os.pathsep.join([str(stub.parent), str(ROOT / "python")])
    out = tmp_path / "snapshot.png"
    cmd = [sys.executable, str(ROOT / "examples" / "planewave.py"), "--steps", "300",
           "--module", str(MODULE), "--plot", str(out)]
    if not terminal:
        done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr, out
    master, slave = pty.openpty()
    # A 100-column terminal: the progress line sizes itself from it.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    child = subprocess.Popen(cmd, env=env, stdout=slave, stderr=subprocess.STDOUT)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:     # EIO: the child closed its side
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    return child.wait(timeout=60), b"".join(chunks).decode(errors="replace"), out


@pytest.mark.parametrize("blocked, terminal, figure_written, progress_shown", [
    ("matplotlib", False, False, False),
    (None, True, True, True),
    ("tqdm", True, True, False),
])
def test_example_runs_without_matplotlib_tqdm_or_a_terminal(tmp_path, blocked, terminal,
                                                            figure_written, progress_shown):
    if (figure_written and not HAVE_MATPLOTLIB
            or progress_shown and importlib.util.find_spec("tqdm") is None):
        pytest.skip("needs matplotlib and tqdm installed")
    code, output, out = run_script(tmp_path, blocked, terminal)
    assert code == 0, output
    assert "TF/SF leak" in output and "CPML reflection" in output
    assert out.exists() == figure_written
    assert ("wrote no figure" in output) == (not figure_written)
    assert ("step/s" in output) == progress_shown


def example_command(name, figure, *extra):
    return [sys.executable, str(ROOT / "examples" / f"{name}.py"), "--module", str(MODULE),
            "--plot", str(figure), *extra]


@pytest.mark.parametrize("name,steps", [("planewave", 300), ("cavity_demo", 200),
                                        ("distributed_slabs", 5)])
def test_a_closed_stdout_does_not_stop_an_example(tmp_path, name, steps):
    # `example >&-`: no stdout at all. The run goes on, writes its figure, and its exit
    # status and stderr say that the printed output was lost.
    figure = tmp_path / "figure.png"
    done = subprocess.run(example_command(name, figure, "--steps", str(steps)),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=90, preexec_fn=lambda: os.close(1))
    assert done.returncode == 1, done.stderr
    assert "stdout was closed" in done.stderr
    assert "Traceback" not in done.stderr
    assert figure.exists() == HAVE_MATPLOTLIB


def test_a_pipe_closed_after_one_line_does_not_stop_an_example(tmp_path):
    # `cavity_demo.py | head -1`: the step table meets a broken pipe, the run still ends
    # with its figure.
    figure = tmp_path / "figure.png"
    child = subprocess.Popen(example_command("cavity_demo", figure, "--steps", "200"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = child.stdout.readline()
    child.stdout.close()
    stderr = child.stderr.read()
    assert child.wait(timeout=90) == 1, stderr
    assert first.startswith("PEC cavity")
    assert "broken pipe" in stderr and "Traceback" not in stderr
    assert figure.exists() == HAVE_MATPLOTLIB


# Every script that prints, with its stdout lost: (command, whether it writes a file). The
# line on stderr says how stdout went and names what the run wrote, or that it writes nothing.
LOST_STDOUT_SCRIPTS = {
    "planewave": (lambda tmp: example_command("planewave", tmp / "figure.png", "--steps", "300"),
                  True),
    "lattice_dipole": (lambda tmp: [sys.executable, str(ROOT / "examples" / "lattice_dipole.py"),
                                    "0.1"], False),
    "bench": (lambda tmp: [sys.executable, str(ROOT / "examples" / "bench.py"), "--size", "12",
                           "--repeats", "1", "--threads", "one", "--filter", "^E standard c0$"],
              False),
    "bench --json": (lambda tmp: [sys.executable, str(ROOT / "examples" / "bench.py"), "--size",
                                  "12", "--repeats", "1", "--threads", "one", "--filter",
                                  "^E standard c0$", "--json", str(tmp / "bench.json")], True),
}


@pytest.mark.parametrize("how", ["closed", "broken pipe"])
@pytest.mark.parametrize("name", sorted(LOST_STDOUT_SCRIPTS))
def test_lost_stdout_is_said_as_it_happened_for_every_script(tmp_path, name, how):
    command, writes = LOST_STDOUT_SCRIPTS[name]
    env = dict(os.environ, FDTD_MODULE=str(MODULE))
    if how == "closed":
        done = subprocess.run(command(tmp_path), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True, timeout=180, env=env, preexec_fn=lambda: os.close(1))
    else:
        # `| head -1` once head has exited: a pipe whose reader has left, so that the first
        # write meets EPIPE.
        read, write = os.pipe()
        os.close(read)
        try:
            done = subprocess.run(command(tmp_path), stdout=write, stderr=subprocess.PIPE,
                                  text=True, timeout=180, env=env)
        finally:
            os.close(write)
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr
    [line] = [x for x in done.stderr.splitlines() if "printed output was lost" in x]
    said = "stdout's reader left (broken pipe)" if how == "broken pipe" else "stdout was closed"
    assert line.startswith(said + ":")
    written = [p for p in tmp_path.iterdir() if not p.name.startswith(".")]
    if writes and (name != "planewave" or HAVE_MATPLOTLIB):
        assert written and all(str(p) in line for p in written)
    else:
        assert not written and "it writes no figure or file" in line


def test_a_figure_that_cannot_be_written_whole_leaves_the_old_one(tmp_path):
    # A write that fails part way (a full disk): the old figure is left as it was, no
    # temporary file stays, and the error says so. (tests/test_distributed.py runs a figure
    # into a file size limit.)
    import output
    figure = tmp_path / "figure.png"
    figure.write_bytes(b"old figure")

    def failing(f):
        f.write(b"\x89PNG partial")
        raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="could not write the figure .*the old one is left"):
        output.write_atomically(figure, failing, "figure")
    assert figure.read_bytes() == b"old figure"
    assert [p.name for p in tmp_path.iterdir()] == ["figure.png"]
    fresh = tmp_path / "none.png"
    with pytest.raises(OSError, match="none was written"):
        output.write_atomically(fresh, failing, "figure")
    assert not fresh.exists()


def test_cavity_energy_spread_printed_is_that_of_every_sample(capsys):
    # The printed range and the figure's title come from the same samples: every step of a
    # 200-step run, not only the table's rows.
    r = run(cavity_demo, 200, "--nodes", "9", "7", "5", "--freqs", "20", "--peaks", "2",
            "--no-plot")
    line = next(v for v in capsys.readouterr().out.splitlines() if v.startswith("energy:"))
    assert "(200 samples, every 1 steps)" in line
    w0, w_min, w_max = r["energy"]
    assert line.endswith(f"relative spread {(w_max - w_min) / w0:.1e}")
