"""The bundled examples and the README's code run and solve their problems."""
import glob
import os
import re
import subprocess
import sys

import pytest

EXAMPLES = sorted(glob.glob(os.path.join(os.path.dirname(__file__), "..", "..", "examples", "*.py")))


@pytest.mark.parametrize("path", EXAMPLES, ids=[os.path.basename(p) for p in EXAMPLES])
def test_example_runs_and_solves(path):
    proc = subprocess.run([sys.executable, path], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "status:     solved\n" in proc.stdout and "False" not in proc.stdout, proc.stdout
    assert proc.stderr == ""


def test_readme_code_runs():
    readme = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
    text = open(readme, encoding="utf-8").read()
    blocks = [part.split("```", 1)[0] for part in text.split("```python\n")[1:]]
    assert len(blocks) >= 3
    # the statuses a block's comments promise (`print(res.status)  # SOLVED ...`)
    statuses = {"solved", "solved_inaccurate", "infeasible", "unbounded"}
    promised = 0
    for code in blocks:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 0 and proc.stderr == "", code + proc.stderr
        for word in re.findall(r"print\(.*#\s*(\w+)", code):
            if word.lower() in statuses:
                promised += 1
                assert re.search(rf"\b{word}\b", proc.stdout), (code, proc.stdout)
    assert promised >= 3
