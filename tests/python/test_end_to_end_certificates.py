"""Infeasible and unbounded problems: the status, and the returned
certificate checked from the caller's data (Farkas conditions), with HiGHS
or clarabel agreeing on the diagnosis."""
import math

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

from helpers import (Problem, cone_violation, infeasible_problem, solve_clarabel, solve_orv,
                     unbounded_problem)

CONES = [
    # (name, cone, variables, seed)
    ("lp", {"l": 12}, 5, 1),
    ("lp-eq", {"z": 2, "l": 10}, 6, 2),
    ("socp", {"q": [3, 4, 5]}, 5, 3),
    ("socp-mixed", {"z": 1, "l": 3, "q": [4, 3]}, 6, 4),
    ("sdp-exp", {"s": [3], "ep": 2, "ed": 1}, 5, 5),
    ("box-power-complex", {"bl": [-1.0, 0.0], "bu": [1.0, np.inf], "p": [0.3, -0.6], "cs": [2]},
     6, 6),
]


def reference_status(prob):
    if set(prob.cone) <= {"z", "l"}:
        z = prob.cone.get("z", 0)
        A = prob.A.toarray()
        res = linprog(prob.c, A_ub=A[z:], b_ub=prob.b[z:], A_eq=A[:z] if z else None,
                      b_eq=prob.b[:z] if z else None, bounds=(None, None), method="highs")
        return {2: "infeasible", 3: "unbounded"}.get(res.status, res.message)
    status, _, _ = solve_clarabel(prob)
    return {"PrimalInfeasible": "infeasible", "DualInfeasible": "unbounded"}.get(status, status)


@pytest.mark.parametrize("name,cone,n,seed", CONES, ids=[c[0] for c in CONES])
def test_infeasible_problem_returns_farkas_certificate(name, cone, n, seed):
    prob = infeasible_problem(np.random.default_rng(seed), cone, n)
    assert reference_status(prob) == "infeasible"
    res = solve_orv(prob)
    info, y = res["info"], res["y"]
    assert (info["status_val"], info["status"]) == (-2, "infeasible")
    # y in K*, A'y = 0 and b'y = -1: no x can satisfy Ax + s = b with s in K
    assert prob.b @ y == pytest.approx(-1.0, abs=1e-9)
    assert np.linalg.norm(prob.A.T @ y, np.inf) < 1e-6 * max(1.0, abs(prob.A).max())
    assert cone_violation(y, cone, dual=True) < 1e-9
    assert np.all(np.isnan(res["x"])) and np.all(np.isnan(res["s"]))
    assert info["pobj"] == math.inf and info["dobj"] == math.inf
    assert all(math.isnan(info[k]) for k in ("res_pri", "res_dual", "gap"))
    assert info["iter"] % 25 == 0 and info["iter"] >= 25


@pytest.mark.parametrize("name,cone,n,seed", CONES, ids=[c[0] for c in CONES])
def test_unbounded_problem_returns_improving_ray(name, cone, n, seed):
    prob = unbounded_problem(np.random.default_rng(seed + 100), cone, n)
    assert reference_status(prob) == "unbounded"
    res = solve_orv(prob)
    info, x, s = res["info"], res["x"], res["s"]
    assert (info["status_val"], info["status"]) == (-1, "unbounded")
    # Ax + s = 0 with s in K and c'x = -1: a ray along which the objective falls
    assert prob.c @ x == pytest.approx(-1.0, abs=1e-9)
    assert np.linalg.norm(prob.A @ x + s, np.inf) < 1e-6 * max(1.0, abs(prob.c).max())
    assert cone_violation(s, cone) < 1e-9
    assert np.all(np.isnan(res["y"]))
    assert info["pobj"] == -math.inf and info["dobj"] == -math.inf
    assert all(math.isnan(info[k]) for k in ("res_pri", "res_dual", "gap"))


def _box_problem(c, A, b, cones):
    import orv
    import scipy.sparse as sp
    return orv.Problem(P=None, c=np.array(c, float), A=sp.csc_array(np.array(A, float)),
                       b=np.array(b, float), cones=cones)


@pytest.mark.parametrize("bound", [1e4, 1e6, 1e7, 1e8, 1e10, 1e12])
def test_wide_box_bounds_never_fake_a_certificate(bound):
    """The box's scale entry t multiplies its bounds: a direction with t = 1/U
    (min -x, 0 <= x <= U) or a dual point with y_x = 1/L (min x, x >= L)
    leaves residuals of 1/U or 1/L, below eps_infeas for wide bounds, yet
    both problems are bounded and feasible; nor is a y outside the box's dual
    cone taken for an infeasibility certificate. True certificates of problems
    with the same box are still found."""
    import orv
    bounded = {
        "upper": _box_problem([-1], [[0], [-1]], [1, 0], orv.Cones(box=([0.0], [bound]))),
        "lower": _box_problem([1], [[0], [-1]], [1, 0], orv.Cones(box=([bound], [np.inf]))),
        "both": _box_problem([-1, 1], [[0, 0], [-1, 0], [0, -1]], [1, 0, 0],
                             orv.Cones(box=([-bound, bound], [bound, np.inf]))),
        # at 1e12 the box projection's rounding left y = (-1, 0, 0): A'y = 0 and
        # b'y = -1, but y_t = -1 is outside the box's dual cone
        "two upper": _box_problem([-1, -0.5], [[0, 0], [-1, 0], [0, -1]], [1, 0, 0],
                                  orv.Cones(box=([0.0, 0.0], [bound, bound]))),
    }
    rays = (orv.Status.UNBOUNDED, orv.Status.UNBOUNDED_INACCURATE, orv.Status.INFEASIBLE,
            orv.Status.INFEASIBLE_INACCURATE)
    optimum = {"upper": -bound, "lower": bound, "both": 0.0, "two upper": -1.5 * bound}
    for name, problem in bounded.items():
        res = orv.Solver(problem, verbose=False, max_iters=3000).solve()
        # neither a certificate nor, at the limit, the guess x = 1, s = (1/U, 1)
        assert res.status not in rays, (name, res.status)
        if res.status.is_optimal:
            assert res.objective == pytest.approx(optimum[name], abs=1e-3 * bound), name
    qp = orv.solve_qp(None, [-1.0, -0.5], lb=[0.0, 0.0], ub=[bound, bound], verbose=False,
                      max_iters=3000)
    assert qp.status not in rays, qp.status
    # x1 in [0, U] and a free direction x2 >= 0 along which -x2 falls
    unbounded = _box_problem([0, -1], [[0, 0], [-1, 0], [0, -1]], [1, 0, 0],
                             orv.Cones(box=([0.0, 0.0], [bound, np.inf])))
    # x >= L in the box and x <= 0
    infeasible = _box_problem([1], [[1], [0], [-1]], [0, 1, 0],
                              orv.Cones(nonneg=1, box=([bound], [np.inf])))
    for problem, status in ((unbounded, orv.Status.UNBOUNDED),
                            (infeasible, orv.Status.INFEASIBLE)):
        assert orv.Solver(problem, verbose=False).solve().status == status


# x0 - x1 = 1 and 1e-7 x1 >= 1 (so x1 >= 1e7), alone or with a second
# variable beside the tiny coefficient: y = (0, 1) leaves A'y = (0, -1e-7)
# against b'y = -1, and x = -(1, 1)/2 leaves Ax + s = (0, 5e-8) against c'x = -1,
# both within eps_infeas of one norm of the data, yet the problems are feasible
# and bounded. Adding x1 <= 0 (or an objective falling along x1) makes them
# truly infeasible (unbounded), and those certificates must still be found.
TINY_COEFFICIENT = {
    "row": ([[1, -1], [0, -1e-7]], [1, -1], {"z": 1, "l": 1}),
    "entry": ([[1, -1, 0], [0, -1e-7, -1], [0, 0, 1]], [1, -1, 0], {"z": 1, "l": 2}),
}


@pytest.mark.parametrize("c_kind", ["zero", "ones", "last"])
@pytest.mark.parametrize("layout", sorted(TINY_COEFFICIENT))
def test_tiny_coefficient_never_certifies_a_solvable_problem(layout, c_kind):
    import orv
    A, b, cone = TINY_COEFFICIENT[layout]
    A, b = np.array(A, float), np.array(b, float)
    n, z = A.shape[1], cone["z"]
    c = {"zero": np.zeros(n), "ones": np.ones(n), "last": np.eye(n)[1]}[c_kind]
    prob = Problem(A=sp.csc_matrix(A), b=b, c=c, cone=cone)
    ref = linprog(c, A_ub=A[z:], b_ub=b[z:], A_eq=A[:z], b_eq=b[:z], bounds=(None, None),
                  method="highs")
    assert ref.status == 0
    info = solve_orv(prob)["info"]
    assert info["status_val"] not in (-1, -2), info["status"]
    res = orv.Solver(orv.Problem(P=None, c=c, A=sp.csc_array(A), b=b,
                                 cones=orv.Cones(zero=z, nonneg=cone["l"])),
                     verbose=False).solve()
    assert res.status == orv.Status.SOLVED
    assert res.objective == pytest.approx(ref.fun, rel=1e-6, abs=1e-6)


def test_tiny_coefficient_keeps_true_certificates():
    A, b, cone = TINY_COEFFICIENT["row"]
    infeasible = Problem(A=sp.csc_matrix(np.array(A + [[0, 1]], float)),
                         b=np.array(b + [0], float), c=np.zeros(2), cone={"z": 1, "l": 2})
    for c in ([1.0, 1.0], [0.0, 0.0]):
        infeasible.c = np.array(c)
        assert solve_orv(infeasible)["info"]["status_val"] == -2
    for c in ([0.0, -1.0], [-1.0, -1.0]):
        unbounded = Problem(A=sp.csc_matrix(np.array(A, float)), b=np.array(b, float),
                            c=np.array(c), cone=cone)
        res = solve_orv(unbounded)
        assert res["info"]["status_val"] == -1
        assert c @ res["x"] == pytest.approx(-1.0)
