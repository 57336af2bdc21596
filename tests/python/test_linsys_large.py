"""The dense linear system at orders where OpenBLAS's threaded rank-k update
(dsyrk, and dpotrf through it) overruns its packing buffer on a small team:
on 2 threads a banded LP of 23,000 variables crashed the process in set-up.
The factorisation must go to a team it survives, or one thread.  Slow
(several minutes and 4.5 GB): run with --run-slow."""
import subprocess
import sys
import textwrap

import pytest

BANDED_LP = """
import numpy as np, scipy.sparse as sp, orv
n = {n}
rng = np.random.default_rng(0)
G = sp.diags([rng.uniform(0.5, 1.5, n - abs(k)) for k in range(-2, 3)], range(-2, 3),
             format="csc")
x0 = rng.uniform(1.0, 9.0, n)
# the dense form, also where the choice by structure would take a sparse one
dense = {{"linear_solver": "dense"}} if hasattr(orv.Settings(), "linear_solver") else {{}}
# G x <= G x0 + 1, 0 <= x <= 10
res = orv.solve_qp(None, rng.standard_normal(n), G=G, h=G @ x0 + 1.0, lb=0.0, ub=10.0,
                   threads={threads}, max_iters=50, verbose=False, **dense)
print(res.status.name, res.result.info["lin_sys_solver"])
"""


@pytest.mark.slow
def test_dense_factorisation_on_two_threads_past_the_buffer_size():
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(BANDED_LP.format(n=23000,
                                                                                 threads=2))],
                          capture_output=True, text=True, timeout=3600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    status, form = proc.stdout.split()
    assert status in ("SOLVED", "SOLVED_INACCURATE") and form.startswith("dense"), proc.stdout
