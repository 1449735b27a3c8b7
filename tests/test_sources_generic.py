"""The generic periodic launcher, which no operator reaches with its own axis pair.

A C++ driver (tests/drivers/periodic_source_launcher.cpp, built with the module) calls the
launcher with out-of-range and equal axes and with the reversed axis pairs."""
import re

import pytest

from helpers import message_pattern, run_driver

SRC = "fdtd/cuda/kernels/sources.cu"

@pytest.fixture(scope="module")
def driver_output():
    return run_driver("periodic_source_launcher")


@pytest.mark.parametrize("axes, sentence", [
    ("3 1", "axis_a must be in [0, 3)"),
    ("-1 1", "axis_a must be in [0, 3)"),
    ("3 3", "axis_a must be in [0, 3)"),
    ("0 3", "axis_b must be in [0, 3)"),
    ("0 -1", "axis_b must be in [0, 3)"),
    ("1 1", "axis_a and axis_b must be distinct"),
    ("2 2", "axis_a and axis_b must be distinct"),
])
def test_generic_launcher_axis_checks(driver_output, axes, sentence):
    result = driver_output[f"axes {axes}"]
    message, unchanged = result.rsplit(" unchanged=", 1)
    assert re.match(message_pattern("add_source_patch_periodic_cuda", SRC, sentence), message)
    assert unchanged == "1"


@pytest.mark.parametrize("pair", ["0 1", "0 2", "1 2"])
@pytest.mark.parametrize("wraps", ["0 0", "0 1", "1 0", "1 1"])
def test_reversed_pairs_equal_forward_pairs_with_swapped_flags(driver_output, pair, wraps):
    assert driver_output[f"pair {pair} wraps {wraps}"] == "equal=1 changed=1"
