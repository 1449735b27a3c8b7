"""The generic Kerr launcher, whose component check no operator reaches.

A C++ driver (tests/drivers/kerr_curl_launcher.cpp, built with the module) calls
`launch_kerr_curl` with codes outside [0, 3) and with each valid code."""
import re

import pytest

from helpers import message_pattern, run_driver

UNIT = "fdtd/cuda/kernels/dispersive.cu"

@pytest.fixture(scope="module")
def driver_output():
    return run_driver("kerr_curl_launcher")


@pytest.mark.parametrize("code", [3, -1, 7])
def test_component_outside_range_is_rejected(driver_output, code):
    message, unchanged = driver_output[f"code {code}"].rsplit(" unchanged=", 1)
    assert re.match(message_pattern("launch_kerr_curl", UNIT, "component must be in [0, 3)"),
                    message)
    assert unchanged == "1"


@pytest.mark.parametrize("code", [0, 1, 2])
def test_valid_component_runs_that_components_operator(driver_output, code):
    assert driver_output[f"code {code}"] == "accepted equal=1 changed=1"
