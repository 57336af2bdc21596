"""Shared pytest set-up: makes the test-only extension modules importable."""
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
_ext_dir = os.environ.get(
    "ORV_TEST_EXT_DIR", os.path.join(_here, "..", "..", "build", "cpp", "test_ext"))
if os.path.isdir(_ext_dir):
    sys.path.insert(0, os.path.abspath(_ext_dir))
