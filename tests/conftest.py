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

import ordering  # noqa: E402
from helpers import MODULE  # noqa: E402

torch.ops.load_library(str(MODULE))


def pytest_addoption(parser):
    parser.addoption(
        "--record-costs", metavar="PATH",
        help="write the seconds of each test that took at least --record-costs-min to PATH "
        "(tests/data/test_costs.json is the file the worksteal order reads)")
    parser.addoption("--record-costs-min", type=float, default=2.0, metavar="SECONDS")


# After the deselection of -m and -k, so that the order is that of the tests that run.
@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    if config.getoption("dist", None) != "worksteal":
        return
    picks = ordering.order([item.nodeid for item in items], ordering.load_costs(), workers)
    items[:] = [items[i] for i in picks]


_seconds = {}


def pytest_runtest_logreport(report):
    if report.when in ("setup", "call", "teardown"):
        _seconds[report.nodeid] = _seconds.get(report.nodeid, 0.0) + report.duration


def pytest_sessionfinish(session):
    path = session.config.getoption("record_costs")
    if not path or hasattr(session.config, "workerinput"):
        return
    least = session.config.getoption("record_costs_min")
    ordering.write_costs(path, {t: s for t, s in _seconds.items() if s >= least})


@pytest.fixture(scope="session")
def ops():
    return torch.ops.ostrel_tessane_fdtd_cuda
