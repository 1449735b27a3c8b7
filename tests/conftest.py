"""Loads the host build of the operator library once for the whole test session.

The tests import the clone's package (python/fdtd_operators), not one installed into the
interpreter, and so do the scripts they start (PYTHONPATH): the package then takes the module
that is loaded here, the one the tests check, and loads no other."""
import os
import pathlib
import sys

import pytest
import torch

SOURCE = str(pathlib.Path(__file__).resolve().parents[1] / "python")
sys.path.insert(0, SOURCE)
os.environ["PYTHONPATH"] = os.pathsep.join(
    [SOURCE] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

from helpers import MODULE  # noqa: E402

torch.ops.load_library(str(MODULE))


@pytest.fixture(scope="session")
def ops():
    return torch.ops.ostrel_tessane_fdtd_cuda
