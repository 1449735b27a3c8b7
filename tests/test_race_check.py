"""scripts/race_check.py's account of what the race check ran: kernel instantiations read from
the module's symbols, the run failing on one that no case launched unless
scripts/race_check_unlaunched.json lists it with a reason, and the C++ drivers it runs for the
kernels that no operator call reaches."""
import os
import pathlib
import subprocess

import pytest

import helpers

ROOT = pathlib.Path(__file__).resolve().parents[1]


race_check = helpers.load_script("race_check")


# Symbol names as `nm -C` and addr2line spell them: a kernel without template arguments, one
# spelled with its signature (a template), one in a named namespace, and a block loop.
@pytest.mark.parametrize("symbol, instantiation, kernel", [
    ("void host_runtime::run_kernel_thread<&(anonymous namespace)::noop_kernel, std::tuple<> >"
     "(void const*)", "noop_kernel", "noop_kernel"),
    ("void host_runtime::run_kernel_thread<&(void (anonymous namespace)::clamp_field_face_kernel"
     "<0, 1>(int, int, int, float*)), std::tuple<int, int, int, float*> >(void const*)",
     "clamp_field_face_kernel<0, 1>", "clamp_field_face_kernel"),
    ("void host_runtime::run_kernel_block<&(void (anonymous namespace)::sample_wire_emf_kernel"
     "<double>(long, double const*, (anonymous namespace)::WireFieldSizes)), std::tuple<long,"
     " double const*, (anonymous namespace)::WireFieldSizes>, true>(void const*)",
     "sample_wire_emf_kernel<double>", "sample_wire_emf_kernel"),
    ("void host_runtime::run_kernel_block<&(void race_tests::neighbour_kernel<(Axis)2, true>"
     "(float*)), std::tuple<float*>, false>(void const*)",
     "race_tests::neighbour_kernel<(Axis)2, true>", "race_tests::neighbour_kernel"),
])
def test_instantiation_and_kernel_of_a_symbol(symbol, instantiation, kernel):
    found = race_check.bit_compare.kernel_of(symbol)
    assert found == instantiation
    assert race_check.kernel_name(found) == kernel


HELD = {"a_kernel<0>", "a_kernel<1>", "b_kernel"}


# (launched, listed, the failures' first words): every held instantiation is launched or
# listed, and the list names only held instantiations that the run did not launch.
@pytest.mark.parametrize("launched, listed, expected", [
    (HELD, {}, []),
    ({"a_kernel<0>", "b_kernel"}, {"a_kernel<1>": "why"}, []),
    ({"a_kernel<0>", "b_kernel"}, {}, ["never launched: a_kernel<1>"]),
    (set(), {"b_kernel": "why"}, ["never launched: a_kernel<0>", "never launched: a_kernel<1>"]),
    (HELD, {"b_kernel": "why"}, ["launched: b_kernel"]),
    (HELD, {"c_kernel<2>": "why"}, ["not held: c_kernel<2>"]),
])
def test_coverage_fails_on_each_unaccounted_instantiation(launched, listed, expected):
    failures = race_check.coverage_failures(HELD, launched, listed)
    kinds = []
    for failure in failures:
        name = failure.rsplit(": ", 1)[1]
        if failure.startswith("never launched"):
            kinds.append(f"never launched: {name}")
        elif "but launched" in failure:
            kinds.append(f"launched: {name}")
        else:
            assert "holds no such instantiation" in failure
            kinds.append(f"not held: {name}")
    assert kinds == expected


def test_listed_instantiations_exist_and_say_why():
    # The node-forms module is built from the same kernel sources as the race check's, with
    # every kernel's fiber entry: a listed name it does not hold is a stale or misspelt entry.
    # The one beside the tests' module, or for a build without one (the sanitizer build's) the
    # plain build's.
    beside = helpers.MODULE.parent / "fdtd_operators_node_forms.so"
    plain = ROOT / "build" / "host" / "fdtd_operators_node_forms.so"
    module = beside if beside.is_file() else plain
    if not module.is_file():
        pytest.fail(f"{beside} is missing: build it with the module ('make host')")
    held = race_check.module_instantiations(str(module))
    reasons = race_check.unlaunched_reasons()
    assert set(reasons) <= held
    assert all(len(why.split()) >= 4 for why in reasons.values()), reasons


# Kernels that no operator call of the race check reaches, each with the driver of DRIVERS
# that launches it: without it the race check fails on a never-launched instantiation, after
# minutes of building and running, so a driver that stops launching its kernel fails here.
@pytest.mark.parametrize("driver, kernel", [
    ("dft_component_schedule", "accumulate_dft_component_kernel"),
    ("sample_adjoint_wide_line", "accumulate_tfsf_interpolated_sample_adjoint_kernel"),
])
def test_driver_launches_the_kernel_no_operator_call_reaches(tmp_path, driver, kernel):
    assert driver in race_check.DRIVERS
    exe = helpers.MODULE.parent / "drivers" / driver
    if not exe.is_file():
        pytest.fail(f"driver {exe} is missing: build it with the module ('make host')")
    log = tmp_path / "launches.log"
    env = dict(os.environ, FDTD_HOST_LAUNCH_LOG=str(log))
    env.pop("FDTD_HOST_SCHEDULE", None)
    subprocess.run([str(exe)], check=True, capture_output=True, env=env)
    launched = race_check.bit_compare.kernel_names(log.read_text().splitlines())
    assert kernel in launched, launched
