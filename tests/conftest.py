"""Loads the host build of the operator library once for the whole test session."""
import pytest
import torch

from helpers import MODULE

torch.ops.load_library(str(MODULE))


@pytest.fixture(scope="session")
def ops():
    return torch.ops.ostrel_tessane_fdtd_cuda

