"""What a result claims against what its residuals support: limits reported
as limits (not as solutions or certificates), points that only the relative
criterion calls solved, orv.verify's default tolerances, and Result
equality."""
import copy
import glob
import os
import warnings

import numpy as np
import pytest

import orv
from orv._accuracy import DataNorms, assess
from orv._qp import qp_problem

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "examples", "data")


def box_qp(seed, n=5):
    """A strictly convex QP inside the box [-1, 1]^n: feasible and bounded."""
    rng = np.random.default_rng(seed)
    G = rng.standard_normal((n, n))
    P = G @ G.T + 0.1 * np.eye(n)
    return qp_problem(P, 100 * rng.standard_normal(n), lb=-1.0, ub=1.0)[0]


QP = box_qp(0, n=30)


@pytest.mark.parametrize("limit, settings, reached", [
    ("time_limit", dict(time_limit_secs=1e-9), "time limit reached"),
    ("max_iters", dict(max_iters=5), "iteration limit reached"),
])
def test_a_limit_far_from_the_tolerances_reads_as_a_limit(limit, settings, reached):
    problem = QP
    result = orv.Solver(problem, verbose=False, **settings).solve()
    assert result.status is orv.Status.SOLVED_INACCURATE and result.limit == limit
    assert not result.status.is_optimal and result.status.is_inaccurate
    line = result.status_line
    assert line.startswith(f"{reached} (best point: residuals primal ")
    assert line.endswith("times the tolerance: not a solution)")
    assert str(result).startswith(f"status: {line}\nobjective at the last point: ")
    # the ratio agrees with the caller-space residuals orv.verify measures
    # (with eps_abs = eps_rel = eps, the tolerance is eps (1 + the scale))
    report = orv.verify(problem, result, tol=1e-4, absolute=None)
    worst = max(report.measures["primal residual"], report.measures["dual residual"])
    assert result.tolerance_ratio >= 0.9 * worst / 1e-4 > 100
    assert not orv.verify(problem, result).ok


def test_a_limit_near_the_tolerances_says_how_near():
    # unpolished: a polish would finish the point a limit leaves
    full = orv.Solver(QP, verbose=False, polish=False).solve()
    assert full.status is orv.Status.SOLVED and full.limit is None
    # the core's test failed at the check 25 iterations before the end
    # (ratio above 1), and 25 iterations then sufficed
    near = orv.Solver(QP, verbose=False, polish=False, max_iters=full.iterations - 25).solve()
    assert near.status is orv.Status.SOLVED_INACCURATE and near.limit == "max_iters"
    assert 1 < near.tolerance_ratio <= 100
    assert near.status_line.endswith("times the tolerance)")
    assert "\nobjective at the best point: " in str(near)
    # the ratio falls as the limit grows, and a point that meets the
    # tolerances between two checks says so
    ratios = [orv.Solver(QP, verbose=False, polish=False, max_iters=k).solve().tolerance_ratio
              for k in (5, full.iterations - 25, full.iterations)]
    assert ratios[0] > ratios[1] > ratios[2] and ratios[2] < 1


def test_limit_guesses_without_a_certificate_are_not_presented_as_one():
    # two iterations on feasible, bounded box QPs: the iterates lean towards
    # a ray (kappa > tau) far from any certificate, which the core does not
    # report as "unbounded": it reports the point, or cannot tell the status
    seen = set()
    for seed in range(12):
        problem = box_qp(seed)
        assert orv.Solver(problem, verbose=False).solve().status is orv.Status.SOLVED
        result = orv.Solver(problem, verbose=False, max_iters=2).solve()
        seen.add(result.status)
        assert result.limit == "max_iters" and not result.status.is_optimal
        assert not (result.status.is_unbounded or result.status.is_infeasible)
        assert result.status in (orv.Status.SOLVED_INACCURATE, orv.Status.FAILURE)
        if result.status is orv.Status.FAILURE:
            # returned, not raised: a limit is an outcome, not an error
            assert result.status_line == ("iteration limit reached (no solution and no "
                                          "certificate: the status could not be determined)")
    assert orv.Status.FAILURE in seen


def test_a_near_certificate_at_a_limit_is_kept():
    # x >= 1 and x <= 0; the confirmation at the next check is cut off
    problem = orv.Problem(None, [1.0], [[-1.0], [1.0]], [-1.0, 0.0], orv.Cones(nonneg=2))
    done = orv.Solver(problem, verbose=False).solve()
    assert done.status is orv.Status.INFEASIBLE
    cut = orv.Solver(problem, verbose=False, max_iters=done.iterations - 1).solve()
    if cut.status is orv.Status.INFEASIBLE_INACCURATE:
        assert cut.tolerance_ratio <= 100 and cut.certificate is not None
        assert cut.status_line.startswith("iteration limit reached (points to infeasibility")
        assert orv.verify(problem, cut).kind == "infeasibility"
    else:
        assert cut.status is orv.Status.SOLVED_INACCURATE


def test_verbose_solve_ends_with_the_honest_line(capsys):
    orv.Solver(QP, max_iters=5).solve()
    out = capsys.readouterr().out.splitlines()
    assert out[-1].startswith("orv: iteration limit reached (best point: residuals")
    orv.Solver(QP).solve()
    assert not capsys.readouterr().out.rstrip().splitlines()[-1].startswith("orv:")


# minimise 0 subject to x0 - x1 >= 1, x >= 0: every x = (t + 1 + e, t) with
# e >= 0 is a solution. The point t = 1e7 with the first row missed by 0.5
# has ||Ax|| = 1e7: relatively 5e-8 off, absolutely 0.5 with ||b|| = 1.
REL_A = np.array([[-1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
REL_B = np.array([-1.0, 0.0, 0.0])
REL_PROBLEM = orv.Problem(None, [0.0, 0.0], REL_A, REL_B, orv.Cones(nonneg=3))


def relative_only_result():
    x = np.array([1e7 + 0.5, 1e7])
    s = np.maximum(REL_B - REL_A @ x, 0.0)
    res_pri = float(np.max(np.abs(REL_A @ x + s - REL_B)))
    info = {"status_val": 1, "status": "solved", "iter": 50, "pobj": 0.0, "dobj": 0.0,
            "res_pri": res_pri, "res_dual": 0.0, "gap": 0.0, "res_infeas": np.nan,
            "res_unbdd_a": np.nan, "res_unbdd_p": np.nan, "setup_time": 0.1,
            "solve_time": 0.1}
    result = orv.Result.from_raw({"x": x, "y": np.zeros(3), "s": s, "info": info})
    assess(result, REL_PROBLEM, orv.Tolerances(1e-4, 1e-4, 1e-7), DataNorms.of(REL_PROBLEM))
    return result


def test_solved_by_the_relative_criterion_only_is_named_and_fails_verify():
    result = relative_only_result()
    (loose,) = result.relative_only
    assert (loose.residual, loose.scale_name) == ("primal", "||Ax||")
    assert loose.value == pytest.approx(0.5) and loose.scale == pytest.approx(1e7 + 0.5)
    assert loose.tolerance == pytest.approx(2e-4) and loose.data_norm == 1.0
    assert "solved by the relative criterion only: primal residual 0.5" in result.status_line
    assert "||Ax|| = 1e+07" in result.status_line
    # the relative measures pass it; the residual against the data fails it
    report = orv.verify(REL_PROBLEM, result)
    assert report.failed == ["primal residual (data)"], str(report)
    assert orv.verify(REL_PROBLEM, result, absolute=None).ok
    # a genuine solution of the same problem is not flagged
    with warnings.catch_warnings():
        warnings.simplefilter("error", orv.AccuracyWarning)
        good = orv.Solver(REL_PROBLEM, verbose=False).solve()
    assert good.status is orv.Status.SOLVED and good.relative_only == ()
    assert orv.verify(REL_PROBLEM, good).ok


@pytest.mark.parametrize("path", sorted(glob.glob(os.path.join(DATA, "*.*"))),
                         ids=os.path.basename)
def test_verify_checks_a_result_against_the_tolerances_it_was_solved_with(path):
    if path.endswith((".md", ".bin")):
        pytest.skip("not a problem file")
    pf = orv.io.read(path)
    result = orv.Solver(pf.problem, (pf.settings or orv.Settings()).replace(verbose=False)).solve()
    assert result.status is orv.Status.SOLVED
    report = orv.verify(pf.problem, result)
    assert report.ok and report.tol == max(result.tolerances.eps_abs,
                                           result.tolerances.eps_rel), str(report)


def test_verify_takes_a_qp_result():
    qp = orv.solve_qp([[2.0, 1.0], [1.0, 2.0]], [1.0, 0.0], A=[[1.0, 1.0]], b=[1.0],
                      lb=0.0, ub=0.7, verbose=False, eps_abs=1e-8, eps_rel=1e-8, polish=False)
    report = orv.verify(qp.problem, qp)
    assert report.ok and report.tol == 1e-8
    assert not orv.verify(qp.problem, qp, tol=1e-14).ok
    with pytest.raises(ValueError, match="absolute must be positive"):
        orv.verify(qp.problem, qp, absolute=0.0)


def test_a_qp_stopped_by_a_limit_reads_as_one():
    rng = np.random.default_rng(3)
    G = rng.standard_normal((20, 20))
    qp = orv.solve_qp(G @ G.T + 0.1 * np.eye(20), 100 * rng.standard_normal(20), lb=-1.0,
                      ub=1.0, verbose=False, max_iters=5)
    assert qp.limit == "max_iters" and not qp.status.is_optimal
    assert qp.status_line.startswith("iteration limit reached (") and "not a solution" in str(qp)


def test_results_compare_by_value():
    solved = orv.Solver(QP, verbose=False).solve()
    failed = orv.solve_batch([("not", "a", "problem", 0, 0)])[0]  # NaN vectors, an error
    infeasible = orv.solve(None, [1.0], [[-1.0], [1.0]], [-1.0, 0.0], orv.Cones(nonneg=2),
                           verbose=False)
    for result in (solved, failed, infeasible):
        assert result == copy.deepcopy(result)
    other = copy.deepcopy(solved)
    other.x[0] += 1e-12
    assert solved != other
    assert solved != infeasible and solved != "solved"


def test_a_solver_measures_the_data_it_holds_after_each_update():
    # The residual tests weigh by the largest entries of b (box bounds times
    # the scale entry counted) and c; an update measures only the vector it
    # changes, so after any sequence the norms must be those of the problem
    # as it stands (the box's bound 5 times the scale entry outweighing b's
    # other entries, c's norm moving on its own).
    A = np.vstack([np.ones((1, 2)), np.zeros((1, 2)), -np.eye(2)])
    problem = orv.Problem(np.eye(2), [1.0, -2.0], A, [1.0, 1.0, 0.0, 0.0],
                          orv.Cones(zero=1, box=([-5.0, -1.0], [2.0, 3.0])))
    solver = orv.Solver(problem, verbose=False)
    for b, c in (([3.0, 2.0, 0.0, 0.0], None), (None, [0.5, 9.0]), ([1.0, 0.5, 0.0, 0.0], None),
                 ([2.0, 1.0, 0.0, 0.0], [0.1, 0.2]), (None, None)):
        solver.update(b=b, c=c)
        assert solver._norms == DataNorms.of(solver.problem), (b, c)
        assert solver.solve().status is orv.Status.SOLVED
