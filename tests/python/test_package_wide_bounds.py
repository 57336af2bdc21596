"""Boxes whose active bounds are far wider than the rest of the data: the
iterate has size U while the data have size 1, the homogeneous scale sinks
towards 1/U and the solve crawls to the iteration limit; the package then
solves once more with x, s and eps_abs divided by U and maps the answer
back, against HiGHS's optimum."""
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

import orv

# name: (c, box lower, box upper) of min c'x over the box, x = -s on the box
# rows (A = [0; -I], b = [1; 0]: the box's scale entry t is fixed to 1)
WIDE = {
    "upper": ([-1.0], [0.0], [1.0]),
    "lower": ([1.0], [-1.0], [0.0]),
    "two upper": ([-1.0, -0.5], [0.0, 0.0], [1.0, 1.0]),
    "mixed": ([-1.0, 0.5], [0.0, -1.0], [1.0, 0.0]),
    # at U = 1e8 this one ends at the limit with a best point far outside the
    # tolerances (x beyond its bounds) rather than with no status
    "both signs": ([-1.0, 0.5], [-1.0, -1.0], [1.0, 1.0]),
}


def _box(c, lo, hi):
    n = len(c)
    A = sp.vstack([sp.csc_array((1, n)), -sp.eye(n)], format="csc")
    return orv.Problem(None, np.array(c), A, np.r_[1.0, np.zeros(n)],
                       orv.Cones(box=(np.array(lo, float), np.array(hi, float))))


@pytest.mark.parametrize("U", [1e6, 1e8])
@pytest.mark.parametrize("name", list(WIDE))
def test_wide_active_bounds_solve_to_the_highs_optimum(name, U):
    c, lo, hi = WIDE[name]
    lo, hi = np.array(lo) * U, np.array(hi) * U
    ref = linprog(c, bounds=list(zip(lo, hi)), method="highs")
    res = orv.Solver(_box(c, lo, hi), verbose=False).solve()
    assert res.status == orv.Status.SOLVED, (res.status, res.iterations)
    assert res.objective == pytest.approx(ref.fun, rel=1e-4)
    np.testing.assert_allclose(res.x, ref.x, atol=1e-4 * U)
    # the mapped-back point is feasible at the original scale: Ax + s = b
    # with the box's scale entry t = 1 and t lo <= s <= t hi
    assert res.s[0] == pytest.approx(1.0, abs=1e-4)
    assert np.all(res.s[1:] >= lo - 1e-4 * U) and np.all(res.s[1:] <= hi + 1e-4 * U)
    np.testing.assert_allclose(res.s[1:], res.x, atol=1e-4 * U)
    # the dual certifies the optimum: -b'y is the objective
    assert -res.y[0] == pytest.approx(ref.fun, rel=1e-3)
    if "rescaled_retry" in res.info:  # reported with the work of both solves
        assert res.info["rescaled_retry"] == pytest.approx(U)
        assert res.info["retry_kept"] == 1.0
        assert 0 < res.info["retry_iter"] < res.iterations


def test_only_a_collapsed_solve_is_retried_and_a_short_retry_stays_unsolved():
    """A loose bound the solution does not reach keeps the solve as it
    ended; a retry that runs out of iterations too is not called solved,
    and counts the iterations of both solves."""
    loose = _box([-1.0, 1.0], [0.0, 0.0], [1.0, 1e8])
    res = orv.Solver(loose, verbose=False).solve()
    assert res.status == orv.Status.SOLVED
    assert res.objective == pytest.approx(-1.0, abs=1e-3)
    assert "rescaled_retry" not in res.info
    c, lo, hi = WIDE["two upper"]
    short = orv.Solver(_box(c, lo, np.array(hi) * 1e6), verbose=False, max_iters=20).solve()
    assert short.status != orv.Status.SOLVED and short.limit == "max_iters"
    assert short.tolerance_ratio > 1  # measured at the original scale
    assert short.info["rescaled_retry"] == pytest.approx(1e6)
    assert short.iterations == 20 + short.info["retry_iter"]
