"""Shared pytest set-up: makes the test-only extension modules importable and
skips the tests marked slow unless asked for."""
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
_ext_dir = os.environ.get(
    "ORV_TEST_EXT_DIR", os.path.join(_here, "..", "..", "build", "cpp", "test_ext"))
if os.path.isdir(_ext_dir):
    sys.path.insert(0, os.path.abspath(_ext_dir))


def pytest_addoption(parser):
    parser.addoption("--run-slow", action="store_true",
                     help="also run the tests marked slow (minutes and gigabytes each)")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--run-slow") or os.environ.get("ORV_RUN_SLOW") == "1":
        return
    import pytest

    skip = pytest.mark.skip(reason="slow: run with --run-slow (or ORV_RUN_SLOW=1)")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: minutes and gigabytes; skipped unless --run-slow")
