"""The vector-lane list (scripts/vector_lanes.json) and its check (scripts/check_vector_lanes.py):
the list's form and what README.md says of it, the entries a CPU cannot check named and
reported as skipped, and the check against the host module failing on a dropped entry."""
import json
import pathlib
import re
import subprocess
import sys

import pytest

from helpers import MODULE, load_script

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "scripts" / "check_vector_lanes.py"
LIST = ROOT / "scripts" / "vector_lanes.json"


check = load_script("check_vector_lanes")


def the_list():
    return json.loads(LIST.read_text())


def write_list(tmp_path, data):
    path = tmp_path / "vector_lanes.json"
    path.write_text(json.dumps(data))
    return path


def test_readme_cites_the_list_and_names_no_kernel():
    text = (ROOT / "README.md").read_text()
    entry = re.search(r"^\s*- Vector lanes:(.*?)(?=^\s*-|^\s*$)", text, re.M | re.S)
    assert entry, "README.md has no '- Vector lanes:' entry"
    assert "`scripts/vector_lanes.json`" in entry.group(1)
    # The names are the list's alone: a kernel named in the README could drift from it.
    assert not re.findall(r"`\w+_kernel", entry.group(1))


def test_every_entry_says_its_cpus_and_the_list_loads():
    data = check.load_list(LIST)
    for part in check.PARTS:
        for entry in data[part]:
            assert entry["cpus"] in data["cpus"]
    kernels = check.kernels_of(data, "lanes")
    assert "sibc_surface_kernel" in kernels and "update_magnetic_standard_kernel" in kernels
    assert "sibc_surface_kernel" not in check.kernels_of(data, "lanes", avx512=False)
    assert "sibc_surface_kernel" in check.kernels_of(data, "lanes", avx512=True)


# A masked-move allowance for CPUs without AVX-512, as the list holds while a kernel's row
# form is still to be written (the real list has none today).
ALLOWANCE = {"kernels": ["accumulate_dft_batched_kernel", "update_magnetic_cpml_compressed_kernel"],
             "cpus": "no-avx512", "why": "row bodies still under a per-node guard"}


def with_allowance(data):
    data["masked_moves_allowed"] = [dict(ALLOWANCE)]
    return data


def spoil(data, part, field, value, index=0):
    data[part][index][field] = value
    return data


MALFORMED = {
    "unknown cpus": (lambda d: spoil(d, "lanes", "cpus", "sse2"), r"lanes\[0\]: 'cpus' 'sse2'"),
    "no family": (lambda d: spoil(d, "lanes", "family", ""), r"lanes\[0\]: no 'family'"),
    "exempt without why": (lambda d: spoil(d, "exempt", "why", None), r"exempt\[0\]: no 'why'"),
    "not a kernel name": (lambda d: spoil(d, "lanes", "kernels", ["update_thing"]),
                          r"lanes\[0\]: 'kernels' must list kernel names"),
    "no kernels": (lambda d: spoil(with_allowance(d), "masked_moves_allowed", "kernels", []),
                   r"masked_moves_allowed\[0\]: 'kernels'"),
    "listed twice": (lambda d: spoil(d, "exempt", "kernels", d["lanes"][0]["kernels"]),
                     r"in more than one place: update_magnetic_standard_kernel"),
    "no lanes": (lambda d: d.update(lanes=[]) or d, r"no 'lanes' entry"),
}


@pytest.mark.parametrize("spoilt, message", MALFORMED.values(), ids=MALFORMED.keys())
def test_a_malformed_list_is_refused_naming_the_entry(tmp_path, spoilt, message):
    path = write_list(tmp_path, spoilt(the_list()))
    with pytest.raises(SystemExit) as error:
        check.load_list(path)
    assert re.search(message, str(error.value)), error.value


@pytest.mark.parametrize("avx512, named, not_named", [
    (False, ["sibc_surface_kernel", "accumulate_diff_adjoint_kernel",
             "project_periodic_boundary_kernel<2>"], ["accumulate_dft_batched_kernel"]),
    (True, ["accumulate_dft_batched_kernel", "update_magnetic_cpml_compressed_kernel"],
     ["sibc_surface_kernel"]),
], ids=["without AVX-512", "with AVX-512"])
def test_entries_this_cpu_cannot_check_are_named_and_skipped(tmp_path, avx512, named,
                                                            not_named):
    # --unchecked reads only the list: the module's path is not opened.
    path = write_list(tmp_path, with_allowance(the_list()))
    run = subprocess.run([sys.executable, str(SCRIPT), "no-such-module.so", "--unchecked",
                          "--list", str(path)] + (["--avx512"] if avx512 else []),
                         capture_output=True, text=True)
    assert run.returncode == check.UNCHECKED_STATUS, run.stdout + run.stderr
    lines = [line for line in run.stdout.splitlines() if line.startswith("not checked")]
    for kernel in named:
        assert any(kernel in line for line in lines), (kernel, run.stdout)
    for kernel in not_named:
        assert not any(kernel in line for line in lines), (kernel, run.stdout)


def test_a_list_that_every_cpu_checks_reports_nothing_unchecked(tmp_path):
    data = the_list()
    for part in check.PARTS:
        for entry in data[part]:
            entry["cpus"] = "fma"
    path = write_list(tmp_path, data)
    run = subprocess.run([sys.executable, str(SCRIPT), "no-such-module.so", "--unchecked",
                          "--list", str(path)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert not [line for line in run.stdout.splitlines() if line.startswith("not checked")]


def registered_flags():
    """The arguments CMake gave the CTest host_vector_lanes beside the module, or None when
    it is not registered (no GCC, no FMA, the sanitizer build)."""
    testfile = MODULE.parent / "CTestTestfile.cmake"
    if not testfile.exists():
        return None
    match = re.search(r'add_test\(\[=\[host_vector_lanes\]=\] (.*)\)', testfile.read_text())
    return None if match is None else ["--avx512"] if "--avx512" in match.group(1) else []


def dropped(data, kernel):
    for part in check.PARTS:
        for entry in data[part]:
            entry["kernels"] = [k for k in entry["kernels"] if k != kernel]
        data[part] = [e for e in data[part] if e["kernels"]]
    return data


@pytest.mark.slow
@pytest.mark.parametrize("kernel, message", [
    ("update_kerr_curl_kernel", r"update_kerr_curl_kernel uses .* but is neither in"),
    ("accumulate_in_place_kernel", None),
    # Its lanes are a row run, a function of their own: it still counts as the instance's.
    ("reverse_electric_component_cpml_kernel<0, NonlinearEpsGradPolicy>",
     r"kernel<0, NonlinearEpsGradPolicy> runs as vector lanes \(void .*_row_run<.* but is"
     r" neither in"),
])
def test_the_check_fails_on_a_dropped_entry(tmp_path, kernel, message):
    flags = registered_flags()
    if flags is None:
        pytest.skip("host_vector_lanes is not registered for this build")
    if message is None:
        if not flags:
            pytest.skip("an AVX-512-only exemption: dropped, it shows only on AVX-512")
        message = r"accumulate_in_place_kernel.* runs as vector lanes .* but is neither in"
    path = write_list(tmp_path, dropped(the_list(), kernel))
    run = subprocess.run([sys.executable, str(SCRIPT), str(MODULE), "--list", str(path)] +
                         flags, capture_output=True, text=True)
    assert run.returncode == 1, run.stdout + run.stderr
    assert re.search(message, run.stdout), run.stdout
