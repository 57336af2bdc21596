"""Scale adaptation on an ill-conditioned semidefinite program.

The bounded-real LMI of a lightly damped system,

    minimise g  s.t.  [[A'P + PA, PB, C'], [B'P, -g I, D'], [C, D, -g I]] <= 0,  P >= 0,

has the H-infinity norm of (A, B, C, D) as its optimum, computed here
independently from a frequency sweep of the largest singular value of
C (jw I - A)^-1 B + D.  Its residual ratio drifts whatever the scale, and the
residual-balancing rule used to chase it down by four orders of magnitude
into a regime where the iteration crawled (about 12,000 to 19,000 iterations
at eps 1e-6, against under 2,000 with adaptation off).
"""
import importlib.util
import pathlib
import re

import numpy as np
import orv
import scipy.optimize as so
import scipy.sparse as sp
import pytest

from helpers import (Problem, assert_close_obj, assert_optimal, bench_features,
                     bounded_real_lmi, hinf_norm, make_orv, solve_clarabel, solve_orv)


@pytest.mark.parametrize("k, seed", [(6, 1006)])
def test_ill_conditioned_lmi_converges_with_adaptive_scale(k, seed):
    prob, system = bounded_real_lmi(k, seed)
    gamma = hinf_norm(*system)
    opts = dict(eps_abs=1e-6, eps_rel=1e-6, max_iters=5000)
    res = solve_orv(prob, **opts)
    info = res["info"]
    assert info["status"] == "solved", info
    assert abs(prob.c @ res["x"] - gamma) <= 1e-4 * gamma
    # not slower than leaving the scale alone (the rule used to need 6x more)
    plain = solve_orv(prob, adaptive_scale=False, **opts)["info"]
    assert plain["status"] == "solved"
    assert info["iter"] <= plain["iter"]


def production_plan(products, periods, seed):
    """The benchmark's multi-period production plan (units from grams to
    tonnes, resource uses from 1e-3 to 1e4, so the rows' magnitudes span many
    decades), drawn from the given seed."""
    A, _, b, c, cone = bench_features().production_planning(
        products, periods, np.random.default_rng(seed))
    return Problem(A, b, c, cone,
                   name=f"production plan, {products} products x {periods} periods")


@pytest.mark.parametrize("products, periods, seed", [(8, 4, 5), (8, 6, 0)])
def test_gap_balance_finishes_a_gap_that_lags_behind_met_residuals(products, periods, seed):
    """Both residuals meet 1e-6 early on these plans while the gap stays far
    above its tolerance: balancing the residuals leaves the scale where the
    gap crawls (5,900 and more than 20,000 iterations), balancing the gap's
    two parts finishes within 2,000, at the optimum HiGHS finds."""
    prob = production_plan(products, periods, seed)
    z = prob.cone["z"]
    ref = so.linprog(prob.c, A_ub=prob.A[z:], b_ub=prob.b[z:], A_eq=prob.A[:z], b_eq=prob.b[:z],
                     bounds=(None, None), method="highs").fun
    opts = dict(eps_abs=1e-6, eps_rel=1e-6, max_iters=2000)
    res = solve_orv(prob, gap_balance=True, **opts)
    assert res["info"]["status"] == "solved", res["info"]
    assert abs(prob.c @ res["x"] - ref) <= 1e-5 * abs(ref)
    assert solve_orv(prob, **opts)["info"]["status"] != "solved"  # the extension's default


def _bench_sdp():
    # the benchmark's own LMI generators, so that the test and the benchmark's
    # control family cannot drift apart
    path = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_sdp.py"
    found = importlib.util.spec_from_file_location("bench_sdp", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_scale_recovers_from_an_undo_the_residuals_contradict(tmp_path):
    """The benchmark's Riccati-type control LMI of order 7 (maximise t with
    P >= t I and [[-(A'P + PA) - C'C, -PB], [-B'P, I]] >= 0).  Its scale goes
    0.1 -> 0.0299 and, at iteration 2,800, on trial to 0.0088; 100 iterations
    later the residual ratio has not moved (mean log ratio -2.52 against
    -2.44) and the change is undone.  The dual residual, which lags, then falls
    more slowly at 0.0299 than it did at 0.0088; a bound that held for the rest
    of the solve left it at 20,000 iterations, 2.5e-4 off the optimum.  The
    solve has to go below the restored scale again and finish within 12,000
    iterations at the optimum clarabel finds."""
    pytest.importorskip("clarabel")
    gen = _bench_sdp()
    lmi = gen.control(7, np.random.default_rng(1007))
    A, b, cone = lmi.stacked()
    prob = Problem(A, b, lmi.c, cone, name="control LMI of order 7")
    log = tmp_path / "control.csv"
    res = solve_orv(prob, eps_abs=1e-6, eps_rel=1e-6, max_iters=12000, log_csv_filename=str(log))
    assert res["info"]["status"] == "solved", res["info"]
    status, ref, _ = solve_clarabel(prob)
    assert status == "Solved"
    assert_close_obj(prob.c @ res["x"], ref, rel=1e-4)
    assert_optimal(prob, res, tol=1e-5)

    scale = orv.read_log(str(log))["scale"]
    steps = np.flatnonzero(np.diff(scale)) + 1
    path = scale[np.r_[0, steps]]
    # an undo: a step down straight back to the scale before it
    undos = [k for k in range(1, len(path) - 1)
             if path[k] < path[k - 1] and path[k + 1] == path[k - 1]]
    # Whether that trial is undone depends on rounding: builds on other BLAS
    # versions took 0.0299 -> 0.0093 or 0.0059 without an undo and solved
    # within the budget, which is then the whole test.  Where it is undone,
    # the solve has to leave the restored scale for a lower one again (the
    # release itself, on scripted residuals, is tests/cpp/test_scale_guard.cpp).
    if undos:
        first = undos[0]
        assert path[first + 2:].min() < path[first - 1], path


def test_a_scale_change_whose_system_does_not_factor_is_refused(capfd):
    """x0 - x1 = 1, 1e-7 x1 >= 1 with c = 0: the raw module's defaults keep
    the adapted scale and row factors from one solve to the next, and one
    solve drives them to extremes (scale about 8.5e3, row factors up to 1e3).
    The next solve's first increase made the reduced matrix lose its last
    pivot to rounding (rho_x = 1e-6 beside zero-cone rows weighted by 1000
    times scale times row factor); the failed factor was kept and every later
    step returned NaN.  Such a change is refused: the solve goes on with the
    weights that factor, and the report at the iteration limit counts the
    refusal."""
    prob = Problem(sp.csc_matrix(np.array([[1.0, -1.0], [0.0, -1e-7]])),
                   np.array([1.0, -1.0]), np.zeros(2), {"z": 1, "l": 1})
    work = make_orv(prob, linear_solver="dense", verbose=True)
    refused = re.compile(r"\tchanges refused, the system not factoring with their weights: (\d+)")
    first = work.solve(False, None, None, None)
    assert first["info"]["scale"] > 1e3, "the fixture no longer drives the scale to extremes"
    assert not refused.search(capfd.readouterr().out)
    second = work.solve(False, None, None, None)
    out = capfd.readouterr().out
    assert "re-factorization" not in out
    assert second["info"]["status"].endswith("(inaccurate - reached max_iters)")
    assert int(refused.search(out.split("iteration limit reached")[-1]).group(1)) >= 1
    for key in ("x", "y", "s"):
        assert np.isfinite(second[key]).all(), key
