"""The build on the machine's BLAS/LAPACK and the build on the OpenBLAS of the
scipy-openblas32 wheel solve the same problems to the same answers.

Each build solves the same seeded problems (every cone family, with and
without P) in its own interpreter, so that each loads only its own library;
the answers must agree to the solver's rounding.  scripts/test.sh builds the
system-library module and names its folder in ORV_SYSTEM_BLAS_DIR."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import _orv_dense

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_DIR = os.environ.get("ORV_SYSTEM_BLAS_DIR")

DRIVER = r"""
import json, sys
import numpy as np
import _orv_dense
from helpers import TIGHT, random_conic, solve_orv

CASES = [
    ("lp", {"z": 2, "l": 8}, 6, False),
    ("qp", {"z": 1, "l": 6, "bu": [1.0, 2.0], "bl": [-1.0, 0.0]}, 5, True),
    ("socp", {"l": 2, "q": [4, 3]}, 5, False),
    ("sdp", {"z": 1, "s": [3, 4]}, 6, True),
    ("complex_sdp", {"cs": [3]}, 4, False),
    ("exp", {"l": 1, "ep": 2, "ed": 1}, 4, False),
    ("power", {"p": [0.3, -0.6]}, 3, True),
]
out = {"module": _orv_dense.__file__,
       "libraries": sorted({line.split()[-1] for line in open("/proc/self/maps")
                            if "blas" in line or "lapack" in line})}
for name, cone, n, quadratic in CASES:
    prob = random_conic(np.random.default_rng(7), cone, n, quadratic=quadratic, name=name)
    res = solve_orv(prob, **TIGHT, max_iters=20000)
    out[name] = {"status": res["info"]["status"],
                 **{k: res[k].tolist() for k in ("x", "y", "s")}}
json.dump(out, sys.stdout)
"""


def run_build(module_dir=None):
    env = dict(os.environ)
    path = [HERE] + ([module_dir] if module_dir else [])
    env["PYTHONPATH"] = os.pathsep.join(path + [env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", DRIVER], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.skipif(not SYSTEM_DIR, reason="ORV_SYSTEM_BLAS_DIR names no system-BLAS build")
def test_system_and_pypi_blas_builds_agree():
    pypi = run_build()
    system = run_build(os.path.abspath(SYSTEM_DIR))
    # each interpreter ran the build it was meant to, on its own library
    assert os.path.samefile(pypi["module"], _orv_dense.__file__)
    assert os.path.dirname(system["module"]) == os.path.abspath(SYSTEM_DIR)
    # (NumPy's own libscipy_openblas64_ is loaded in both)
    wheel_blas = "libscipy_openblas.so"
    assert wheel_blas in map(os.path.basename, pypi["libraries"]), pypi["libraries"]
    assert wheel_blas not in map(os.path.basename, system["libraries"]), system["libraries"]
    cases = [k for k in pypi if k not in ("module", "libraries")]
    assert cases
    for name in cases:
        a, b = pypi[name], system[name]
        assert a["status"] == b["status"] == "solved", name
        for key in ("x", "y", "s"):
            u, v = np.array(a[key]), np.array(b[key])
            assert np.linalg.norm(u - v) <= 1e-6 * max(1.0, np.linalg.norm(u)), (name, key)
