"""Loads the host build of the operator library once for the whole test session."""
import os
import pathlib

import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULE = pathlib.Path(os.environ.get("FDTD_MODULE", ROOT / "build" / "host" / "fdtd_operators.so"))

torch.ops.load_library(str(MODULE))


@pytest.fixture(scope="session")
def ops():
    return torch.ops.ostrel_tessane_fdtd_cuda


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: runs a worked example of examples/ end to end")
