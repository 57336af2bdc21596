"""The package's annotations and the extension's stub, as the type checkers
users run see them: an ordinary script of the installed package type-checks
clean, and its deliberate mistakes are reported (so the checkers really read
the package's types rather than treating it as untyped)."""
import importlib.util
import os
import re
import shutil
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "typed_user_script.py")
MARKER = "# ---- mistakes below"


def _mistake_lines():
    with open(SCRIPT) as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(MARKER))
    return {i + 1 for i in range(start + 1, len(lines)) if lines[i].strip()}


def _script_copy(tmp_path):
    # checked from a folder of its own, so that the checker sees the
    # installed package as a user would, not the source tree
    target = tmp_path / "user_script.py"
    shutil.copy(SCRIPT, target)
    return target


def test_mypy_sees_the_package_and_the_extension_stub(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    script = _script_copy(tmp_path)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
         str(tmp_path / "cache"), script.name],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    lines = {int(line.split(":")[1]) for line in errors}
    assert lines == _mistake_lines(), run.stdout + run.stderr


def test_pyright_sees_the_package_and_the_extension_stub(tmp_path):
    pyright = shutil.which("pyright", path=os.path.dirname(sys.executable)) or \
        shutil.which("pyright")
    node = shutil.which("node")
    if pyright is None or node is None:
        pytest.skip("pyright (with Node.js) is not installed")
    script = _script_copy(tmp_path)
    run = subprocess.run([pyright, "--pythonpath", sys.executable, script.name], cwd=tmp_path,
                         capture_output=True, text=True, timeout=600)
    errors = [line for line in run.stdout.splitlines() if " - error:" in line]
    lines = {int(line.strip().split(":")[1]) for line in errors}
    assert lines == _mistake_lines(), run.stdout + run.stderr
