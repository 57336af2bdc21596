"""The jump along a steady drift of the iteration (setting drift_jump).

A multi-period planning LP (a staircase: each period's 15 rows touch its own
25 variables and a few of the period before, 0 <= x <= u as rows) with
30,000 variables reaches, with the default scale adaptation, a degenerate
vertex whose active rows no point satisfies together: from about iteration
1,300 the primal residual stays at 4.18 times its tolerance while the
iterate walks at a constant step until a row's dual drains to zero, near
iteration 30,000.  The jump lands where the walk would have gone.
"""
import numpy as np
import pytest
import scipy.optimize as so
import scipy.sparse as sp

from helpers import Problem, assert_close_obj, assert_optimal, random_conic, solve_orv

EPS = dict(eps_abs=1e-6, eps_rel=0.0)


def staircase_lp(n, seed):
    rng = np.random.default_rng(seed)
    width, rows = 25, 15
    periods = n // width
    grid = [[None] * periods for _ in range(periods)]
    for t in range(periods):
        grid[t][t] = sp.random(rows, width, density=0.3, random_state=rng) + sp.eye(rows, width)
        if t > 0:
            grid[t][t - 1] = -sp.random(rows, width, density=0.1, random_state=rng)
    G = sp.bmat(grid, format="csc")
    m = G.shape[0]
    u = rng.uniform(1.0, 2.0, n)
    x0 = rng.uniform(0.2, 0.8, n) * u
    h = G @ x0 + rng.uniform(0.1, 1.0, m)
    eye = sp.identity(n, format="csc")
    A = sp.vstack([G, -eye, eye]).tocsc()
    b = np.concatenate([h, np.zeros(n), u])
    return Problem(A, b, rng.standard_normal(n), {"l": A.shape[0]}, name="staircase"), G, h, u


def test_jump_ends_the_walk_at_a_degenerate_vertex():
    prob, G, h, u = staircase_lp(30000, 30000)
    budget = 2500
    plain = solve_orv(prob, max_iters=budget, **EPS)
    assert plain["info"]["status"] != "solved"
    res = solve_orv(prob, max_iters=budget, drift_jump=True, **EPS)
    assert_optimal(prob, res, tol=1e-5)
    ref = so.linprog(prob.c, A_ub=G, b_ub=h, bounds=np.column_stack([np.zeros_like(u), u]),
                     method="highs")
    assert ref.status == 0
    assert_close_obj(res["info"]["pobj"], ref.fun, rel=1e-6)


@pytest.mark.parametrize("cone,quadratic", [({"z": 4, "l": 20}, False), ({"z": 4, "l": 20}, True),
                                            ({"l": 10, "q": [5, 5]}, False)])
def test_solves_that_do_not_walk_are_left_alone(cone, quadratic):
    """No jump where the iteration converges (nor where other cones make the
    projection more than a sign): the same iterations either way."""
    prob = random_conic(np.random.default_rng(3), cone, 15, quadratic=quadratic)
    off = solve_orv(prob, max_iters=5000, **EPS)
    on = solve_orv(prob, max_iters=5000, drift_jump=True, **EPS)
    assert off["info"]["status"] == on["info"]["status"] == "solved"
    assert on["info"]["iter"] == off["info"]["iter"]
    np.testing.assert_allclose(on["x"], off["x"], rtol=0, atol=1e-12)
