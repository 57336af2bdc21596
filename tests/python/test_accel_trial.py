"""The acceleration trial (setting acceleration_trial): the aggressive mode
kept where it is measured to be faster, and a lost trial undone exactly."""
import numpy as np
import pytest

import orv
from helpers import (assert_close_obj, assert_optimal, entropy_max, make_orv, pnorm_fit,
                     random_conic, solve_clarabel, solve_orv)

EPS = dict(eps_abs=1e-6, eps_rel=1e-6)
TRIAL_WINDOW = 50


def entropy_problem():
    rng = np.random.default_rng(0)
    F = rng.standard_normal((5, 100))
    return entropy_max(F, F @ rng.dirichlet(np.ones(100)))


def pnorm_problem():
    rng = np.random.default_rng(0)
    F = rng.standard_normal((400, 25))
    return pnorm_fit(F, F @ rng.standard_normal(25) + rng.standard_t(3, 400), 3.0)


@pytest.mark.parametrize("build,budget", [(entropy_problem, 101), (pnorm_problem, 126)],
                         ids=["exp", "power"])
def test_exp_and_power_problems_solve_within_half_the_iterations(build, budget):
    """Entropy maximisation (exponential cones) takes 200 iterations and a
    3-norm regression (power cones) 275 in the settings' mode; with the
    aggressive mode from iteration 75 they need 100 and 125 (125 and 150
    when the trial's memory starts empty instead of with the pairs of the
    iterations before)."""
    prob = build()
    plain = solve_orv(prob, max_iters=budget, **EPS)
    assert plain["info"]["status"] != "solved"
    res = solve_orv(prob, max_iters=budget, acceleration_trial=True, **EPS)
    assert_optimal(prob, res, tol=1e-5)
    status, ref, _ = solve_clarabel(prob)
    assert status == "Solved"
    assert_close_obj(res["info"]["pobj"], ref, rel=1e-5)
    # on in the package
    result = orv.solve(prob.P, prob.c, prob.A, prob.b, prob.cone, max_iters=budget,
                       verbose=False, **EPS)
    assert result.status == orv.Status.SOLVED
    assert result.info["accel_trial"] in (-1, 2)  # solved within the trial, or kept
    assert_close_obj(result.info["pobj"], ref, rel=1e-5)


@pytest.mark.parametrize("cone,quadratic,seed", [
    ({"z": 5, "l": 60}, False, 0),
    ({"z": 5, "l": 60}, True, 1),
    ({"l": 5, "s": [6, 4]}, False, 3),
    ({"l": 5, "ep": 10, "p": [0.3, -0.6, 0.5]}, False, 0),
], ids=["lp", "qp", "sdp", "exp-power"])
def test_a_lost_trial_is_undone_exactly(cone, quadratic, seed):
    """Where the aggressive mode loses, the solve goes on from the trial's
    start with the iterate, the cone projections' warm starts, the memory
    and the scale adaptation's clock as they were: the same point as without
    the trial, one trial window later."""
    prob = random_conic(np.random.default_rng(seed), cone, 40 if "z" in cone else 20,
                        quadratic=quadratic)
    off = solve_orv(prob)
    on = solve_orv(prob, acceleration_trial=True)
    assert on["info"]["accel_trial"] == 0
    assert off["info"]["status"] == on["info"]["status"] == "solved"
    assert on["info"]["iter"] == off["info"]["iter"] + TRIAL_WINDOW
    assert on["info"]["scale"] == off["info"]["scale"]
    for key in ("x", "y", "s"):
        np.testing.assert_array_equal(on[key], off[key])


def test_no_trial_without_acceleration():
    prob = random_conic(np.random.default_rng(1), {"z": 5, "l": 60}, 40)
    off = solve_orv(prob, acceleration_lookback=0)
    on = solve_orv(prob, acceleration_lookback=0, acceleration_trial=True)
    assert on["info"]["accel_trial"] == -1
    assert on["info"]["iter"] == off["info"]["iter"]
    np.testing.assert_array_equal(on["x"], off["x"])


@pytest.mark.parametrize("cone,seed,verdict", [({"l": 5, "s": [6, 4]}, 3, 0),
                                               ({"l": 5, "ep": 10, "p": [0.3, -0.6, 0.5]}, 5, 2)],
                         ids=["undone", "kept"])
def test_re_solves_run_in_the_mode_the_first_solve_chose(cone, seed, verdict):
    """The verdict is the problem's: later solves of the workspace skip the
    trial.  After an undone trial they run exactly as with the setting off;
    after a kept one in the aggressive mode from the start, judged again
    after its first period.  With reset_scale (each solve as on a new
    workspace) every solve runs the trial again and repeats the first."""
    prob = random_conic(np.random.default_rng(seed), cone, 20)
    solver = make_orv(prob, acceleration_trial=True, reset_acceleration=True)
    first = solver.solve(False, None, None, None)
    assert first["info"]["accel_trial"] == verdict
    second = solver.solve(False, None, None, None)
    # a kept mode is judged again in the re-solve too (and may be given up)
    assert second["info"]["accel_trial"] in ((0,) if verdict == 0 else (2, 3))
    assert_optimal(prob, second, tol=1e-4)
    plain = make_orv(prob, reset_acceleration=True)
    plain.solve(False, None, None, None)
    again = plain.solve(False, None, None, None)
    if verdict == 0:
        assert second["info"]["iter"] == again["info"]["iter"]
        np.testing.assert_array_equal(second["x"], again["x"])

    fresh = make_orv(prob, acceleration_trial=True, reset_acceleration=True, reset_scale=True)
    runs = [fresh.solve(False, None, None, None) for _ in range(2)]
    for run in runs:
        assert run["info"]["accel_trial"] == verdict
        assert run["info"]["iter"] == first["info"]["iter"]
        # (the cone projections' root-search starts carry over from one
        # solve to the next: the same point to rounding, not bit for bit)
        np.testing.assert_allclose(run["x"], first["x"], rtol=0, atol=1e-6)


def test_a_warm_start_runs_no_trial():
    """From a rough solution (75 iterations to go, past the trial's start)."""
    prob = pnorm_problem()
    cold = solve_orv(prob, eps_abs=1e-2, eps_rel=1e-2)
    solver = make_orv(prob, acceleration_trial=True, **EPS)
    warm = solver.solve(True, cold["x"], cold["y"], cold["s"])
    plain = make_orv(prob, **EPS).solve(True, cold["x"], cold["y"], cold["s"])
    assert warm["info"]["accel_trial"] == -1
    assert warm["info"]["iter"] == plain["info"]["iter"]
    np.testing.assert_array_equal(warm["x"], plain["x"])
