"""Objective accuracy where the rows' magnitudes span many decades.

The plain convergence test weighs every row's primal residual by the largest
terms of the whole problem (||Ax||, ||s||, ||b||).  On the production plans of
the benchmark (units from grams to tonnes, resource uses 1e-3..1e4) a capacity
of 0.9 can stay exceeded by 0.02 beside capacities of 1e5, and the point
passes as solved with its objective 5e-4 below the optimum.  row_tolerances
holds each row and column to its own terms.  References:
HiGHS for the LPs, PIQP (status solved) for the QPs, on which clarabel
ends "almost solved".
"""
import re

import numpy as np
import pytest
import scipy.optimize as so
import scipy.sparse as sp

import _orv_dense
import orv
from helpers import Problem, bench_features, solve_orv

EPS = dict(eps_abs=1e-6, eps_rel=1e-6)


def plan(products, periods, seed, quadratic):
    A, P, b, c, cone = bench_features().production_planning(
        products, periods, np.random.default_rng(seed), quadratic=quadratic)
    return Problem(A, b, c, cone, P=P, name=f"plan {products}x{periods} seed {seed}")


def reference(prob):
    if prob.P is None:
        z = prob.cone["z"]
        res = so.linprog(prob.c, A_ub=prob.A[z:], b_ub=prob.b[z:], A_eq=prob.A[:z],
                         b_eq=prob.b[:z], bounds=(None, None), method="highs")
        assert res.status == 0
        return res.fun
    piqp = pytest.importorskip("piqp")
    z = prob.cone["z"]
    solver = piqp.SparseSolver()
    solver.settings.verbose = False
    solver.settings.eps_abs = solver.settings.eps_rel = 1e-10
    solver.setup(sp.triu(prob.P).tocsc(), prob.c, prob.A[:z].tocsc(), prob.b[:z],
                 prob.A[z:].tocsc(), None, prob.b[z:])
    assert solver.solve() == piqp.PIQP_SOLVED
    return prob.objective(np.array(solver.result.x))


def error(prob, x, ref):
    return abs(prob.objective(x) - ref) / abs(ref)


# (products, periods, seed, quadratic, settings that fail, error they leave,
#  settings that fix it, their iteration budget)
CASES = [
    # a capacity row of 0.9 violated by 0.02: solved at 275 iterations, 4.7e-4 off
    pytest.param(8, 4, 7, True, {}, 1e-4, dict(row_tolerances=True), 1000, id="qp-small-capacity"),
    # 5,800 iterations and 5.9e-6 off
    pytest.param(8, 4, 7, False, {}, 3e-6, dict(row_tolerances=True), 8000, id="lp-small-rows"),
    # the polish accepted a vertex no worse on the plain measures, 8.9e-4 off
    pytest.param(20, 12, 13, True, dict(polish=True), 1e-4,
                 dict(polish=True, row_tolerances=True), 3000,
                 id="qp-polish-keeps-small-rows"),
]


@pytest.mark.parametrize("products, periods, seed, quadratic, plain, plain_error, strict, budget",
                         CASES)
def test_stricter_tests_reach_the_optimum(products, periods, seed, quadratic, plain, plain_error,
                                          strict, budget):
    prob = plan(products, periods, seed, quadratic)
    ref = reference(prob)
    before = solve_orv(prob, max_iters=20000, gap_balance=True, **EPS, **plain)
    # the fault: solved, objective far beyond what eps 1e-6 allows
    assert before["info"]["status"] == "solved"
    assert error(prob, before["x"], ref) > plain_error
    # ... and the measure that tells it: a row far above its own tolerance
    assert before["info"]["row_ratio"] > 100
    after = solve_orv(prob, max_iters=budget, gap_balance=True, **EPS, **{**plain, **strict})
    assert after["info"]["status"] == "solved", after["info"]
    assert error(prob, after["x"], ref) <= 1e-6
    assert after["info"]["row_ratio"] < 1 and after["info"]["column_ratio"] < 1


def test_rows_of_larger_cones_are_not_held_one_by_one():
    """A second-order cone's rows are entries of one vector: no per-row
    measure, and row_tolerances leaves the plain test alone."""
    import scipy.sparse as sp
    # min t s.t. ||(1, 2)|| <= t: optimum sqrt(5)
    A = np.vstack([[[0.0, 1, 0], [0, 0, 1]], -np.eye(3)])
    prob = Problem(sp.csc_matrix(A), np.array([1.0, 2, 0, 0, 0]), np.array([1.0, 0, 0]),
                   {"z": 2, "q": [3]})
    plain = solve_orv(prob, **EPS)
    strict = solve_orv(prob, row_tolerances=True, **EPS)
    assert np.isnan(plain["info"]["row_ratio"]) and np.isnan(plain["info"]["column_ratio"])
    assert strict["info"]["iter"] == plain["info"]["iter"]
    assert abs(strict["x"][0] - np.sqrt(5)) <= 1e-5


def test_package_holds_small_rows_and_flags_them_when_told_not_to():
    """The package holds rows to their own terms by default and reaches the
    optimum; with row_tolerances off it keeps the plain test but names the
    violated row of the point it returns (the equalities come first in
    solve_qp's rows, as here) and warns."""
    prob = plan(8, 4, 7, True)
    ref = reference(prob)
    z = prob.cone["z"]
    data = dict(P=prob.P, q=prob.c, G=prob.A[z:], h=prob.b[z:], A=prob.A[:z], b=prob.b[:z],
                verbose=False, **EPS)
    res = orv.solve_qp(**data)
    assert res.status == orv.Status.SOLVED and not res.result.relative_only
    assert abs(res.objective - ref) <= 1e-6 * abs(ref)
    with pytest.warns(orv.AccuracyWarning, match=r"primal \(row 36\)"):
        # the point the plain test passes on this path (the acceleration
        # trial's windows take another one)
        plain = orv.solve_qp(**data, row_tolerances=False, acceleration_trial=False)
    assert plain.status == orv.Status.SOLVED
    assert abs(plain.objective - ref) > 1e-4 * abs(ref)
    (flag,) = plain.result.relative_only
    assert flag.residual == "primal (row 36)" and flag.value > 100 * flag.tolerance


def test_limit_report_names_the_violated_row(capfd):
    """At the limit, the verbose report names the row held back by its own
    terms."""
    prob = plan(8, 4, 7, True)
    res = solve_orv(prob, max_iters=300, verbose=True, row_tolerances=True, **EPS)
    assert res["info"]["status"] == "solved (inaccurate - reached max_iters)"
    out = capfd.readouterr().out
    assert re.search(r"primal residual of row \d+ against its own terms: [\d.]+x its "
                     r"tolerance", out)


@pytest.mark.parametrize("row_factor, col_factor", [(1e-3, 1e3), (1.0, 1e-3), (1e2, 1e-2)])
def test_row_test_holds_under_rescaled_rows_and_columns(row_factor, col_factor):
    """The small capacity row and a column of it rescaled (the equilibration
    then maps them differently): the per-row test, read through those maps,
    still ends at the optimum; with a column scaled by 1e-3 the plain test
    passes a point 4.7e-4 off."""
    prob = plan(8, 4, 7, True)
    ref = reference(prob)
    r = np.ones(prob.m)
    r[36] = row_factor
    d = np.ones(prob.n)
    d[5] = col_factor
    A = sp.diags(r) @ prob.A @ sp.diags(d)
    P = sp.diags(d) @ prob.P @ sp.diags(d)
    scaled = Problem(sp.csc_matrix(A), r * prob.b, d * prob.c, prob.cone, P=sp.csc_matrix(P))
    res = solve_orv(scaled, max_iters=2000, gap_balance=True, row_tolerances=True, **EPS)
    assert res["info"]["status"] == "solved"
    assert error(scaled, res["x"], ref) <= 1e-6


def test_a_re_solve_after_update_tests_its_own_rows():
    """min x0 + 2 x1 s.t. x0 + x1 >= 1e5, 1e-3 x2 >= 5e-4, x >= 0 (x2 free
    of cost), solved, re-solved from its answer (solved at the first check),
    then b of the small row raised to 3e-3 and re-solved warm from the same
    point.  There the slack of the small row misses its new b by 2.5e-3:
    nothing against the plain test's scale of 1e5, thousands of times the
    row's own tolerance.  The row test of that first check must read the new
    point, not the answer of the solve before, which ended at the same
    iteration."""
    A = sp.csc_matrix(-np.array([[1.0, 1, 0], [0, 0, 1e-3], [1, 0, 0], [0, 1, 0], [0, 0, 1]]))
    b = -np.array([1e5, 5e-4, 0, 0, 0])
    c = np.array([1.0, 2, 0])
    obj = _orv_dense.ORV(A.shape, A.data, A.indices, A.indptr, None, None, None, b, c, {"l": 5},
                         verbose=False, row_tolerances=True, max_iters=10000, **EPS)
    first = obj.solve(False, None, None, None)
    again = obj.solve(True, first["x"], first["y"], first["s"])
    assert again["info"]["status"] == "solved" and again["info"]["iter"] == 0
    b[1] = -3e-3
    obj.update(b, None)
    res = obj.solve(True, again["x"], again["y"], again["s"])
    assert res["info"]["status"] == "solved"
    x, y, s = res["x"], res["y"], res["s"]
    terms = np.maximum.reduce([np.abs(b), np.abs(s), abs(A) @ np.abs(x)])
    assert np.all(np.abs(A @ x + s - b) <= EPS["eps_abs"] + EPS["eps_rel"] * terms)
    col_terms = np.maximum(np.abs(c), abs(A.T) @ np.abs(y))
    assert np.all(np.abs(A.T @ y + c) <= EPS["eps_abs"] + EPS["eps_rel"] * col_terms)
    assert x[2] >= 3 - 1e-3 and abs(x[0] - 1e5) <= 1e-6 * 1e5
