"""Running DFT of the three E components: every kernel schedule against an exact NumPy
reference, the closed form of a sampled sinusoid, argument checks and empty launches."""
import numpy as np
import pytest
import torch

from helpers import LAUNCH_ERROR, SHARED, as_float64, bits, cpu_kernel, fma32, message_pattern, meta

UNIT = "fdtd/cuda/kernels/spectral.cu"
LAUNCHER = "accumulate_dft_batched_cuda"
CHECKER = "check_dft_component"


def random_f32(rng, shape):
    return torch.from_numpy(rng.standard_normal(shape).astype(np.float32))


def make_case(rng, freqs, shapes):
    fields = [random_f32(rng, s) for s in shapes]
    accums = [random_f32(rng, (freqs, *s)) for s in shapes for _ in range(2)]
    return fields, accums


def reference_step(fields, accums, wc, ws):
    """One accumulation step computed in NumPy: real += wc[f]*E, imag += ws[f]*E, fused."""
    out = []
    for c, field in enumerate(fields):
        v = field.numpy().reshape(1, -1)
        for weights, acc in ((wc, accums[2 * c]), (ws, accums[2 * c + 1])):
            a = acc.numpy().reshape(len(weights), -1)
            out.append(fma32(weights.numpy()[:, None], v, a).reshape(acc.shape))
    return out


def run(ops, fields, accums, wc, ws):
    ops.accumulate_dft_batched(*fields, *accums, wc, ws)


# (frequencies, component shapes): the frequency count and largest component select the
# schedule named in the id; the components differ in size and rank.
PATH_CASES = [
    pytest.param(1, [(4, 5, 6), (5, 4, 6), (5, 5, 5)], id="single-yee"),
    pytest.param(1, [(3,), (1000, 3), (7, 11, 13)], id="single-ez-largest"),
    pytest.param(2, [(4, 5, 6), (5, 4, 6), (5, 5, 5)], id="batched-F2"),
    pytest.param(2, [(), (2, 3), (5,)], id="batched-rank0-ex"),
    pytest.param(3, [(399_999,), (1000, 20), (33,)], id="batched-F3-below-window"),
    pytest.param(3, [(400_000,), (1000, 20), (33,)], id="coarsened-F3-window-low"),
    pytest.param(3, [(10, 10), (999_999,), (3, 3, 3)], id="coarsened-F3-window-high"),
    pytest.param(3, [(1000, 1000), (500,), (7,)], id="batched-F3-above-window"),
    pytest.param(4, [(999_999,), (7, 3), (640, 3)], id="coarsened-F4"),
    pytest.param(4, [(100, 100, 100), (70_000,), (2, 5, 7)], id="components-F4"),
    pytest.param(5, [(999_999,), (300,), (9, 9)], id="batched-F5"),
    pytest.param(6, [(5,), (50_000,), (1000, 1000)], id="components-F6-ez-largest"),
]


@pytest.mark.parametrize("freqs, shapes", PATH_CASES)
def test_every_schedule_matches_fused_reference(ops, freqs, shapes):
    rng = np.random.default_rng(freqs * 1000 + len(str(shapes)))
    fields, accums = make_case(rng, freqs, shapes)
    expected = [a.clone() for a in accums]
    for _ in range(2):  # each call adds one step on top of the last
        wc, ws = random_f32(rng, (freqs,)), random_f32(rng, (freqs,))
        expected = [torch.from_numpy(e) for e in reference_step(fields, expected, wc, ws)]
        run(ops, fields, accums, wc, ws)
    for got, want in zip(accums, expected):
        assert np.array_equal(bits(got), bits(want))


def test_reference_tells_fused_from_unfused(ops):
    # The fixture data is such that a separate product and sum would be caught.
    rng = np.random.default_rng(5)
    fields, accums = make_case(rng, 2, [(4, 5, 6), (5, 4, 6), (5, 5, 5)])
    wc, ws = random_f32(rng, (2,)), random_f32(rng, (2,))
    fused = reference_step(fields, accums, wc, ws)[0]
    unfused = (wc.numpy()[:, None, None, None] * fields[0].numpy()) + accums[0].numpy()
    assert not np.array_equal(bits(fused), bits(unfused))
    run(ops, fields, accums, wc, ws)
    assert np.array_equal(bits(accums[0]), bits(fused))


def test_identical_calls_add_twice_and_negative_weight_subtracts(ops):
    shapes = [(2, 3, 4), (3, 2, 4), (3, 3, 3)]
    fields = [torch.full(s, 2.0) for s in shapes]
    accums = [torch.zeros((1, *s)) for s in shapes for _ in range(2)]
    wc, ws = torch.tensor([0.5]), torch.tensor([-0.25])
    run(ops, fields, accums, wc, ws)
    run(ops, fields, accums, wc, ws)
    for c in range(3):
        assert torch.equal(accums[2 * c], torch.full_like(accums[2 * c], 2.0))
        assert torch.equal(accums[2 * c + 1], torch.full_like(accums[2 * c + 1], -1.0))


def geometric(theta, steps):
    """sum_{t<steps} exp(i*theta*t) in closed form."""
    z = np.exp(1j * theta)
    return steps if abs(1 - z) < 1e-15 else (1 - z ** steps) / (1 - z)


@pytest.mark.parametrize("freqs", [1, 4, 7])
def test_sampled_sinusoid_matches_closed_form(ops, freqs):
    # E(t) = A(x) sin(w t dt); weights cos(W t dt) dt and -sin(W t dt) dt accumulate
    # A(x) * sum_t sin(w t dt) exp(-i W t dt) dt.
    steps, dt, w = 600, 0.05, 2.0
    omegas = np.linspace(1.0, 3.0, freqs) if freqs > 1 else np.array([w])
    shapes = [(3, 4, 5), (4, 3, 5), (4, 4, 4)]
    rng = np.random.default_rng(11)
    amps = [torch.from_numpy(rng.uniform(0.5, 1.5, s).astype(np.float32)) for s in shapes]
    accums = [torch.zeros((freqs, *s)) for s in shapes for _ in range(2)]
    for t in range(steps):
        signal = np.float32(np.sin(w * t * dt))
        fields = [a * signal for a in amps]
        wc = torch.from_numpy((np.cos(omegas * t * dt) * dt).astype(np.float32))
        ws = torch.from_numpy((-np.sin(omegas * t * dt) * dt).astype(np.float32))
        run(ops, fields, accums, wc, ws)
    closed = np.array([dt / 2j * (geometric((w - o) * dt, steps) - geometric((-w - o) * dt, steps))
                       for o in omegas])
    for c, amp in enumerate(amps):
        a = amp.numpy().astype(np.float64)
        for part, acc in ((closed.real, accums[2 * c]), (closed.imag, accums[2 * c + 1])):
            want = part[:, None, None, None] * a
            np.testing.assert_allclose(acc.numpy(), want, rtol=0, atol=2e-5 * steps * dt)
    if freqs == 1:  # on resonance the transform is close to -i T dt / 2
        assert abs(closed[0] + 0.5j * steps * dt) < 0.05 * steps * dt


def test_components_schedule_skips_an_empty_component(ops):
    # Four frequencies on a large grid run one launch per component; an empty component
    # has nothing to launch and must not turn the call into a failure after the others.
    rng = np.random.default_rng(3)
    for shapes in ([(1_000_000,), (0,), (5, 6)], [(3, 0, 2), (7,), (1_000_000,)]):
        fields, accums = make_case(rng, 4, shapes)
        wc, ws = random_f32(rng, (4,)), random_f32(rng, (4,))
        expected = reference_step(fields, accums, wc, ws)
        run(ops, fields, accums, wc, ws)
        for got, want in zip(accums, expected):
            assert np.array_equal(bits(got), bits(want))


@pytest.mark.parametrize("freqs, shapes", [
    pytest.param(1, [(0,), (0, 3), (2, 0, 2)], id="all-empty-single"),
    pytest.param(4, [(0,), (0,), (0,)], id="all-empty-coarsened"),
    pytest.param(0, [(4, 5), (5, 4), (3,)], id="no-frequencies"),
    pytest.param(65_536, [(1,), (1,), (1,)], id="frequencies-above-grid-limit"),
])
def test_rejected_launch_raises_and_changes_nothing(ops, freqs, shapes):
    rng = np.random.default_rng(0)
    fields, accums = make_case(rng, freqs, shapes)
    before = [a.clone() for a in accums]
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        run(ops, fields, accums, torch.ones(freqs), torch.ones(freqs))
    assert all(torch.equal(a, b) for a, b in zip(accums, before))


def _args(freqs=2):
    shapes = [(3, 4, 5), (4, 3, 5), (4, 4, 4)]
    fields = [torch.ones(s) for s in shapes]
    accums = [torch.zeros((freqs, *s)) for s in shapes for _ in range(2)]
    return fields + accums + [torch.ones(freqs), torch.ones(freqs)]


NAMES = ["ex", "ey", "ez", "ex_real", "ex_imag", "ey_real", "ey_imag", "ez_real", "ez_imag",
         "weighted_cos", "weighted_sin"]


def _noncontiguous(t):
    return t.t() if t.dim() == 2 else torch.stack([t, t], -1)[..., 0]


ERROR_CASES = [
    ("weighted_cos", as_float64, "check_float32_tensor", SHARED, "weighted_cos must be float32"),
    ("weighted_sin", meta, "check_cuda_tensor", SHARED, "weighted_sin must be a CUDA tensor"),
    ("weighted_sin", _noncontiguous, "check_contiguous_tensor", SHARED,
     "weighted_sin must be contiguous"),
    ("weighted_cos", lambda t: t.reshape(2, 1), LAUNCHER, UNIT, "weighted_cos must be rank 1"),
    ("weighted_sin", lambda t: t.reshape(2, 1), LAUNCHER, UNIT,
     "weighted_sin must match weighted_cos"),
    ("weighted_sin", lambda t: torch.ones(3), LAUNCHER, UNIT,
     "weighted_sin must match weighted_cos"),
    ("ex", as_float64, "check_float32_tensor", SHARED, "ex must be float32"),
    ("ez", _noncontiguous, "check_contiguous_tensor", SHARED, "ez must be contiguous"),
    ("ey_real", as_float64, "check_float32_tensor", SHARED, "real_accum must be float32"),
    ("ez_imag", _noncontiguous, "check_contiguous_tensor", SHARED, "imag_accum must be contiguous"),
    ("ex_real", lambda t: t[0], CHECKER, UNIT, "real_accum rank must be field rank + 1"),
    ("ez_imag", lambda t: torch.zeros(2, 4, 4, 5), CHECKER, UNIT,
     "imag_accum must match real_accum shape"),
    ("ey_real ey_imag", lambda t: torch.zeros(3, 4, 3, 5), CHECKER, UNIT,
     "accum frequency dimension mismatch"),
    ("ex_real ex_imag", lambda t: torch.zeros(2, 3, 4, 6), CHECKER, UNIT,
     "accum spatial shape must match field"),
    ("ez_real ez_imag", lambda t: torch.zeros(2, 3, 4, 4), CHECKER, UNIT,
     "accum spatial shape must match field"),
]


@pytest.mark.parametrize("name, change, function, path, sentence", ERROR_CASES,
                         ids=[c[4] for c in ERROR_CASES])
def test_argument_checks(ops, name, change, function, path, sentence):
    args = _args()
    for part in name.split():
        i = NAMES.index(part)
        args[i] = change(args[i])
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        cpu_kernel(ops.accumulate_dft_batched, *args)
    assert all(torch.count_nonzero(a) == 0 for a in args[3:9] if a.device.type == "cpu")


def test_checks_run_in_order(ops):
    # A bad weight is reported before a bad component, ex before ey.
    args = _args()
    args[NAMES.index("weighted_cos")] = args[NAMES.index("weighted_cos")].reshape(2, 1)
    args[NAMES.index("ex")] = args[NAMES.index("ex")].double()
    with pytest.raises(RuntimeError, match="weighted_cos must be rank 1"):
        ops.accumulate_dft_batched(*args)
    args = _args()
    args[NAMES.index("ey_real")] = torch.zeros(3, 4, 3, 5)
    args[NAMES.index("ex_imag")] = torch.zeros(2, 1)
    sentence = "imag_accum must match real_accum shape"
    with pytest.raises(RuntimeError, match=message_pattern(CHECKER, UNIT, sentence)):
        ops.accumulate_dft_batched(*args)
