"""The switch of a stalled semidefinite solve to a congruence equilibration,
through the package: bounded-real LMIs whose optimal multiplier is far
larger than the data stall with one equilibration factor per block and are
solved within the same budget once the solve switches, at the system's
H-infinity norm computed independently, with the optimality conditions
checked in the caller's space."""
import pytest

import orv

from helpers import assert_optimal, bounded_real_lmi, hinf_norm

EPS = 1e-6


# (order, seed, budget): the first stalls after a loose stage that passed by
# the relative criterion only (its final stage is judged after as many
# iterations as the stage took); the second's loose stage itself crawls and
# is judged after 25,000 iterations
@pytest.mark.parametrize("order, seed, budget", [(6, 28, 20000), (7, 12, 40000)],
                         ids=["final-stage", "loose-stage"])
def test_stalled_bounded_real_lmi_is_solved_after_the_switch(order, seed, budget):
    prob, system = bounded_real_lmi(order, seed)
    gamma = hinf_norm(*system)
    problem = orv.Problem(None, prob.c, prob.A, prob.b, orv.Cones(psd=prob.cone["s"]))
    settings = orv.Settings(verbose=False, eps_abs=EPS, eps_rel=EPS, max_iters=budget)
    stalled = orv.Solver(problem, settings, psd_switch=False).solve()
    assert stalled.status == orv.Status.SOLVED_INACCURATE and stalled.limit == "max_iters"
    assert prob.c @ stalled.x < 0.7 * gamma  # 40% to 65% low
    result = orv.Solver(problem, settings).solve()
    assert result.status == orv.Status.SOLVED and not result.relative_only
    assert result.info["psd_switch"] == 1
    assert 0 < result.info["psd_switch_iter"] < result.iterations <= budget
    assert abs(prob.c @ result.x - gamma) <= 1e-5 * gamma
    assert_optimal(prob, {"info": result.info, "x": result.x, "y": result.y, "s": result.s},
                   tol=1e-6)
    assert orv.verify(problem, result).ok
