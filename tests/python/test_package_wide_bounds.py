"""Boxes whose active bounds are far wider than the rest of the data: the
iterate has size U while the data have size 1, the homogeneous scale sinks
towards 1/U and the solve crawls towards the iteration limit; the core's
collapse stop ends it after about 1,000 iterations and the package solves
once more with x, s and eps_abs divided by U and maps the answer back,
against HiGHS's optimum (a closed form for the QPs)."""
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

import _orv_dense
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


def _box(c, lo, hi, P=None):
    n = len(c)
    A = sp.vstack([sp.csc_array((1, n)), -sp.eye(n)], format="csc")
    return orv.Problem(P, np.array(c), A, np.r_[1.0, np.zeros(n)],
                       orv.Cones(box=(np.array(lo, float), np.array(hi, float))))


# Without the collapse stop these took 100,000 iterations before the retry
# (1,075 for "upper" at 1e6, which crawled to a solution by itself).
EARLY_BUDGET = 2_000


@pytest.mark.parametrize("eps", [1e-4, 1e-6])
@pytest.mark.parametrize("U", [1e6, 1e8, 1e10])
@pytest.mark.parametrize("name", list(WIDE))
def test_wide_active_bounds_solve_to_the_highs_optimum(name, U, eps):
    c, lo, hi = WIDE[name]
    lo, hi = np.array(lo) * U, np.array(hi) * U
    ref = linprog(c, bounds=list(zip(lo, hi)), method="highs")
    problem = _box(c, lo, hi)
    res = orv.Solver(problem, verbose=False, eps_abs=eps, eps_rel=eps).solve()
    assert res.status == orv.Status.SOLVED, (res.status, res.iterations)
    assert res.iterations <= EARLY_BUDGET  # both solves
    assert res.objective == pytest.approx(ref.fun, rel=1e-4)
    # checked in the caller's data, where the bounds are right-hand sides of
    # size U: a bound exceeded by a share of U within eps is no violation
    assert res.relative_only == () and orv.verify(problem, res).ok, str(orv.verify(problem, res))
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
    # unpolished: a polish would finish the point the limit leaves
    short = orv.Solver(_box(c, lo, np.array(hi) * 1e6), verbose=False, max_iters=20,
                       polish=False).solve()
    assert short.status != orv.Status.SOLVED and short.limit == "max_iters"
    assert short.tolerance_ratio > 1  # measured at the original scale
    assert short.info["rescaled_retry"] == pytest.approx(1e6)
    assert short.iterations == 20 + short.info["retry_iter"]


def test_collapse_stop_leaves_other_solves_on_their_path():
    """Wide bounds the solution does not reach (a loose bound, and an
    infeasible box whose certificate comes nearer while tau sinks) and a
    QP with loose bounds take the same iterations to the same point with the
    stop as without it, and are not retried."""
    loose = _box([-1.0, 1.0], [0.0, 0.0], [1.0, 1e8])
    # x1 + x2 >= 3e8 within 0 <= x <= 1e8: no point
    A = sp.vstack([sp.csc_array([[-1.0, -1.0]]), sp.csc_array((1, 2)), -sp.eye(2)], format="csc")
    infeasible = orv.Problem(None, np.array([1.0, 2.0]), A, np.r_[-3e8, 1.0, 0.0, 0.0],
                             orv.Cones(nonneg=1, box=(np.zeros(2), np.full(2, 1e8))))
    loose_qp = _box([-1.0, -0.5], [0.0, 0.0], [1e8, 1e8], P=sp.eye(2, format="csc"))
    for problem, status in ((loose, orv.Status.SOLVED), (infeasible, orv.Status.INFEASIBLE),
                            (loose_qp, orv.Status.SOLVED)):
        on = orv.Solver(problem, verbose=False).solve()
        off = orv.Solver(problem, verbose=False, collapse_stop=False).solve()
        assert on.status == off.status == status
        assert on.iterations == off.iterations
        assert on.info["collapsed"] == 0 and "rescaled_retry" not in on.info
        for v, w in ((on.x, off.x), (on.y, off.y)):
            np.testing.assert_array_equal(v, w)


@pytest.mark.parametrize("U", [1e6, 1e8])
def test_wide_active_bounds_of_a_qp_are_retried_with_p_scaled(U):
    """min 1/2 x'Px + c'x over 0 <= x1, x2 <= U with the unconstrained
    minimum beyond the bounds: x = (U, U), objective -1.125 U in closed form
    (at U = 1e8 this ran to 100,000 iterations without a status)."""
    P = sp.diags([0.5 / U, 0.25 / U], format="csc")
    res = orv.Solver(_box([-1.0, -0.5], [0.0, 0.0], [U, U], P=P), verbose=False).solve()
    assert res.status == orv.Status.SOLVED
    assert res.iterations <= EARLY_BUDGET
    assert res.info["rescaled_retry"] == pytest.approx(U) and res.info["retry_kept"] == 1.0
    np.testing.assert_allclose(res.x, [U, U], rtol=1e-5)
    assert res.objective == pytest.approx(-1.125 * U, rel=1e-6)
    # stationarity at the original scale: P x + c + A'y = 0
    A = sp.vstack([sp.csc_array((1, 2)), -sp.eye(2)], format="csc")
    np.testing.assert_allclose(P @ res.x + [-1.0, -0.5] + A.T @ res.y, 0.0, atol=1e-6)


def test_the_retry_runs_within_a_time_limit():
    """Under a time limit the collapsed solve is retried in what is left
    (before, no retry ran there and the solve ended at 100,000 iterations
    without a status)."""
    c, lo, hi = WIDE["two upper"]
    res = orv.Solver(_box(c, lo, np.array(hi) * 1e8), verbose=False, time_limit_secs=30.0).solve()
    assert res.status == orv.Status.SOLVED and res.limit is None
    assert res.info["rescaled_retry"] == pytest.approx(1e8)
    assert res.iterations <= EARLY_BUDGET
    assert res.objective == pytest.approx(-1.5e8, rel=1e-6)


def test_raw_collapse_stop_is_off_by_default_and_reports_itself():
    """The extension stops only when asked (at construction or through
    set_collapse_stop), with its own status suffix and info["collapsed"];
    info["tau"] is the last iterate's tau."""
    c, lo, hi = WIDE["two upper"]
    p = _box(c, lo, np.array(hi) * 1e8)
    A = p.A

    def raw(**kw):
        return _orv_dense.ORV((p.m, p.n), A.data, A.indices.astype(np.int64),
                              A.indptr.astype(np.int64), None, None, None, np.array(p.b),
                              np.array(p.c), p.cones.to_dict(), verbose=False, max_iters=5000,
                              **kw)

    plain = raw().solve(False, None, None, None)["info"]
    assert plain["iter"] == 5000 and plain["collapsed"] == 0
    assert plain["status"].endswith("(inaccurate - reached max_iters)")
    solver = raw(collapse_stop=True)
    stopped = solver.solve(False, None, None, None)["info"]
    assert stopped["collapsed"] == 1 and stopped["iter"] < 5000
    assert stopped["status"].endswith("(inaccurate - tau collapsed)")
    assert stopped["tau"] < 1e-3
    assert solver.set_collapse_stop(False) is True
    again = solver.solve(False, None, None, None)["info"]
    assert again["collapsed"] == 0 and again["iter"] == 5000
    assert solver.set_collapse_stop(True) is False
