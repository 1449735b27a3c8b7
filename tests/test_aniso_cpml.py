"""Off-diagonal anisotropic E update inside a CPML: the coupling split by derivative axis,
each share through its own psi recursion (bit-exact NumPy reference), the zero-coefficient
rules for field and psi, the reduction to the plain update, and the argument checks."""
import numpy as np
import pytest

from aniso_reference import (
    AXIS,
    COMPS,
    PERIODIC,
    curl_terms,
    full_aniso_args,
    make_case,
    node_counts,
    others,
    periodic_axes,
    run_full_aniso,
    t,
    valid_samples,
)
from helpers import (
    F32,
    LAUNCH_ERROR,
    SHARED,
    assert_bits,
    cpu_kernel,
    fma32,
    message_pattern,
    noncontiguous,
)

UNIT = "fdtd/cuda/kernels/aniso.cu"

PROFILE_KEYS = [f"{kind}_{axis}" for axis in "xyz" for kind in ("ik", "b", "c")]
PSI_KEYS = ["psi_x", "psi_y", "psi_z"]


def shares(comp, cf, u, w):
    """D_x, D_y, D_z of one node from the coefficients and plus/minus sums by source axis."""
    x, y, z = 0, 1, 2
    q = F32(0.25)
    if comp == "ex":
        return [F32(cf[z] * u[z] - cf[y] * w[y]) * q, (-cf[z] * w[z]) * q, (cf[y] * u[y]) * q]
    if comp == "ey":
        return [(cf[z] * u[z]) * q, F32(cf[x] * u[x] - cf[z] * w[z]) * q, (-cf[x] * w[x]) * q]
    return [(-cf[y] * w[y]) * q, (cf[x] * u[x]) * q, F32(cf[y] * u[y] - cf[x] * w[x]) * q]


def cpml_reference(comp, case, flags):
    c = AXIS[comp]
    a, b = others(c)
    e = case["e"].copy()
    psi = [case[key].copy() for key in PSI_KEYS]
    nodes = node_counts(comp, e.shape)
    periodic = periodic_axes(flags)
    for idx in np.ndindex(e.shape):
        cf = [F32(0)] * 3
        cf[a], cf[b] = case["coeff_a"][idx], case["coeff_b"][idx]
        if cf[a] == 0 and cf[b] == 0:
            continue
        u, w = [F32(0)] * 3, [F32(0)] * 3
        for s in (a, b):
            if cf[s] == 0:
                continue
            for pos in valid_samples(comp, s, idx, nodes, periodic):
                plus, minus = curl_terms(case, s, pos, nodes)
                u[s] = F32(u[s] + plus)
                w[s] = F32(w[s] + minus)
        d = shares(comp, cf, u, w)
        terms = []
        for r, axis in enumerate("xyz"):
            m = idx[r]
            nxt = fma32(d[r], case[f"c_{axis}"][m], case[f"b_{axis}"][m] * psi[r][idx])
            psi[r][idx] = nxt
            terms.append(fma32(d[r], case[f"ik_{axis}"][m], nxt))
        e[idx] = e[idx] + ((terms[0] + terms[1]) + terms[2])
    return e, psi


def make_cpml_case(comp, nodes, rng):
    case = make_case(comp, nodes, rng)
    shape = case["e"].shape
    for r, axis in enumerate("xyz"):
        n = shape[r]
        case[f"ik_{axis}"] = rng.uniform(0.2, 1.0, n).astype(F32)
        case[f"b_{axis}"] = rng.uniform(0.3, 0.99, n).astype(F32)
        case[f"c_{axis}"] = rng.uniform(-0.8, -0.01, n).astype(F32)
        case[f"psi_{axis}"] = rng.standard_normal(shape).astype(F32)
    return case


def cpml_args(case, e, psis):
    return [*full_aniso_args(case, e), *[t(case[key]) for key in PROFILE_KEYS]], psis


def run_cpml(ops, comp, case, flags):
    e = t(case["e"]).clone()
    psis = [t(case[key]).clone() for key in PSI_KEYS]
    head, _ = cpml_args(case, e, psis)
    getattr(ops, f"update_electric_{comp}_full_aniso_cpml")(*head, *flags, *psis)
    return e.numpy(), [p.numpy() for p in psis]


@pytest.mark.parametrize("flags", PERIODIC)
@pytest.mark.parametrize("comp", COMPS)
def test_cpml_matches_reference(ops, comp, flags):
    rng = np.random.default_rng([10 + AXIS[comp], *flags])
    case = make_cpml_case(comp, (4, 5, 6), rng)
    e, psis = run_cpml(ops, comp, case, flags)
    e_ref, psi_ref = cpml_reference(comp, case, flags)
    assert_bits(e, e_ref)
    for got, want in zip(psis, psi_ref):
        assert_bits(got, want)


@pytest.mark.parametrize("comp", COMPS)
def test_cpml_zero_coefficients_keep_field_and_psi(ops, comp):
    rng = np.random.default_rng(50 + AXIS[comp])
    case = make_cpml_case(comp, (4, 4, 4), rng)
    case["coeff_a"][:] = -0.0
    case["coeff_b"][:] = 0.0
    for key in ("hx", "hy", "hz", "b_x", "c_y", "ik_z"):
        case[key][:] = np.nan
    e, psis = run_cpml(ops, comp, case, (1, 1, 0))
    assert_bits(e, case["e"])
    for got, key in zip(psis, PSI_KEYS):
        assert_bits(got, case[key])


@pytest.mark.parametrize("comp", COMPS)
def test_cpml_one_zero_coefficient_still_advances_all_three_psi(ops, comp):
    rng = np.random.default_rng(60 + AXIS[comp])
    case = make_cpml_case(comp, (4, 4, 5), rng)
    case["coeff_a"][:] = 0.0
    case["coeff_b"][:] = 1.25
    e, psis = run_cpml(ops, comp, case, (0, 0, 0))
    e_ref, psi_ref = cpml_reference(comp, case, (0, 0, 0))
    assert_bits(e, e_ref)
    for got, want, key in zip(psis, psi_ref, PSI_KEYS):
        assert_bits(got, want)
        # b < 1 decays every psi entry, whether or not its axis holds a coupling term.
        assert (got != case[key]).all()


@pytest.mark.parametrize("comp", COMPS)
def test_cpml_with_identity_profiles_reduces_to_the_plain_update(ops, comp):
    rng = np.random.default_rng(70 + AXIS[comp])
    case = make_cpml_case(comp, (5, 4, 5), rng)
    for axis in "xyz":
        case[f"ik_{axis}"][:] = 1.0
        case[f"b_{axis}"][:] = 0.0
        case[f"c_{axis}"][:] = 0.0
    for flags in ((0, 0, 0), (1, 0, 1)):
        e, psis = run_cpml(ops, comp, case, flags)
        plain = run_full_aniso(ops, comp, case, flags)
        np.testing.assert_allclose(e, plain, rtol=2e-6, atol=2e-6)
        active = (case["coeff_a"] != 0) | (case["coeff_b"] != 0)
        for got, key in zip(psis, PSI_KEYS):
            np.testing.assert_array_equal(got[active], 0.0)
            assert_bits(got[~active], case[key][~active])


def test_cpml_profiles_read_at_the_own_index_on_periodic_axes(ops):
    # Profiles graded along y differ between the image planes j = 0 and Ny - 1, which see the
    # same samples on a periodic y axis.
    rng = np.random.default_rng(80)
    case = make_cpml_case("ex", (4, 5, 4), rng)
    for key in ("e", "coeff_a", "coeff_b", "psi_x", "psi_y", "psi_z"):
        case[key][:, -1, :] = case[key][:, 0, :]
    e, psis = run_cpml(ops, "ex", case, (0, 1, 0))
    e_ref, psi_ref = cpml_reference("ex", case, (0, 1, 0))
    assert_bits(e, e_ref)
    assert_bits(psis[1], psi_ref[1])
    assert not np.array_equal(psis[1][:, -1, :], psis[1][:, 0, :])
    case["b_y"][-1], case["c_y"][-1], case["ik_y"][-1] = case["b_y"][0], case["c_y"][0], \
        case["ik_y"][0]
    e, psis = run_cpml(ops, "ex", case, (0, 1, 0))
    assert_bits(e[:, -1, :], e[:, 0, :])


# --------------------------------------------------------------------------------------
# Checks
# --------------------------------------------------------------------------------------

def call_cpml(ops, comp, case, flags=(0, 0, 0), **replace):
    names = ["e", "hx", "hy", "hz", "coeff_a", "coeff_b", "inv_dx", "inv_dy", "inv_dz",
             *PROFILE_KEYS]
    head, _ = cpml_args(case, t(case["e"]).clone(), None)
    psis = [t(case[key]).clone() for key in PSI_KEYS]
    for key, value in replace.items():
        if key in PSI_KEYS:
            psis[PSI_KEYS.index(key)] = value
        else:
            head[names.index(key)] = value
    cpu_kernel(getattr(ops, f"update_electric_{comp}_full_aniso_cpml"), *head, *flags, *psis)


PROFILE_LENGTH = " CPML profile length must match the field extent along its axis"

CHECK_CASES = [
    ("ex", {"hx": lambda a: t(a[:, :-1])}, "check_full_aniso_inputs", UNIT,
     "ex_cpml hx has an incompatible Yee-grid shape"),
    ("ey", {"coeff_a": lambda a: t(a[None])}, "check_full_aniso_inputs", UNIT,
     "ey_cpml coeff must match field shape"),
    # The own axis of ex has Nx - 1 cells: a node-count profile is rejected.
    ("ex", {"ik_x": lambda a: t(np.append(a, F32(1)))}, "check_aniso_cpml_axis", UNIT,
     "ex_cpml x" + PROFILE_LENGTH),
    ("ez", {"c_y": lambda a: t(a[:-1])}, "check_aniso_cpml_axis", UNIT,
     "ez_cpml y" + PROFILE_LENGTH),
    ("ez", {"b_z": lambda a: t(a[None])}, "check_aniso_cpml_axis", UNIT,
     "ez_cpml z" + PROFILE_LENGTH),
    ("ey", {"b_y": lambda a: t(a.astype(np.float64))}, "check_float32_tensor", SHARED,
     "ey_cpml y must be float32"),
    ("ez", {"c_z": noncontiguous}, "check_contiguous_tensor", SHARED,
     "ez_cpml z must be contiguous"),
    ("ex", {"ik_x": lambda a: t(a).to("meta")}, "check_cuda_tensor", SHARED,
     "ex_cpml x must be a CUDA tensor"),
    ("ey", {"psi_y": lambda a: t(a[:, :-1])}, "check_aniso_cpml_psi", UNIT,
     "ey_cpml psi psi buffer must match field shape"),
    ("ex", {"psi_z": noncontiguous}, "check_contiguous_tensor", SHARED,
     "ex_cpml psi must be contiguous"),
    # Order: the plain set first; within an axis each profile passes all of its checks before
    # the next; the axes in x, y, z order; psi last, x first.
    ("ex", {"hz": lambda a: t(a[:-1]), "ik_x": lambda a: t(a[:-1])}, "check_full_aniso_inputs",
     UNIT, "ex_cpml hz has an incompatible Yee-grid shape"),
    ("ey", {"ik_x": lambda a: t(a[:-1]), "b_x": lambda a: t(a.astype(np.float64))},
     "check_aniso_cpml_axis", UNIT, "ey_cpml x" + PROFILE_LENGTH),
    ("ey", {"c_x": lambda a: t(a[:-1]), "ik_y": lambda a: t(a.astype(np.float64))},
     "check_aniso_cpml_axis", UNIT, "ey_cpml x" + PROFILE_LENGTH),
    ("ez", {"c_z": lambda a: t(a[:-1]), "psi_x": lambda a: t(a[:-1])},
     "check_aniso_cpml_axis", UNIT, "ez_cpml z" + PROFILE_LENGTH),
    ("ez", {"psi_x": lambda a: t(a[:-1]), "psi_y": lambda a: t(a.astype(np.float64))},
     "check_aniso_cpml_psi", UNIT, "ez_cpml psi psi buffer must match field shape"),
]


@pytest.mark.parametrize("comp,replace,function,path,sentence", CHECK_CASES)
def test_cpml_checks(ops, comp, replace, function, path, sentence):
    case = make_cpml_case(comp, (3, 4, 5), np.random.default_rng(90))
    args = {key: make(case[key]) for key, make in replace.items()}
    with pytest.raises(RuntimeError, match=message_pattern(function, path, sentence)):
        call_cpml(ops, comp, case, **args)


def test_cpml_rejects_periodic_axis_with_one_node(ops):
    case = make_cpml_case("ey", (3, 3, 1), np.random.default_rng(91))
    pattern = message_pattern("check_aniso_kernel_limits", UNIT,
                              "ey_cpml periodic axis must have at least two nodes")
    with pytest.raises(RuntimeError, match=pattern):
        call_cpml(ops, "ey", case, (0, 0, 1))
    call_cpml(ops, "ey", case, (0, 0, 1 << 32))


def test_cpml_empty_field_fails_in_the_launch_check(ops):
    case = make_cpml_case("ez", (3, 4, 1), np.random.default_rng(92))
    with pytest.raises(RuntimeError, match=LAUNCH_ERROR):
        call_cpml(ops, "ez", case)
