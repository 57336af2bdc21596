"""Linear, quadratic, second-order-cone and box-constrained problems solved
end to end and compared with independent references: HiGHS (scipy's
linprog), clarabel, the KKT system of an equality-constrained QP, and the
same box problem written with nonnegative rows."""
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

from helpers import (TIGHT, Problem, assert_close_obj, assert_optimal, lp_with_known_optimum,
                     random_conic, random_matrix, random_psd, solve_clarabel, solve_orv)


def linprog_reference(prob):
    z = prob.cone.get("z", 0)
    A = prob.A.toarray()
    res = linprog(prob.c, A_ub=A[z:], b_ub=prob.b[z:], A_eq=A[:z] if z else None,
                  b_eq=prob.b[:z] if z else None, bounds=(None, None), method="highs")
    return res


LP_CASES = [
    # (seed, equality rows, inequality rows, variables)
    (1, 0, 12, 5),
    (2, 2, 15, 8),
    (3, 4, 30, 12),
    (4, 1, 8, 6),
]


@pytest.mark.parametrize("seed,m_eq,m_ineq,n", LP_CASES)
def test_lp_with_known_vertex_matches_highs(seed, m_eq, m_ineq, n):
    prob = lp_with_known_optimum(np.random.default_rng(seed), m_eq, m_ineq, n)
    ref = linprog_reference(prob)
    assert ref.status == 0
    assert_close_obj(ref.fun, prob.known_obj, rel=1e-7)
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    assert_close_obj(res["info"]["pobj"], ref.fun)
    # the constructed vertex is the unique optimum
    np.testing.assert_allclose(res["x"], prob.extra["x"], atol=1e-5)


@pytest.mark.parametrize("seed,cone,n", [
    (11, {"l": 20}, 6),
    (12, {"z": 3, "l": 25}, 10),
    (13, {"z": 1, "l": 6}, 4),
])
def test_random_interior_lp_matches_highs(seed, cone, n):
    prob = random_conic(np.random.default_rng(seed), cone, n)
    ref = linprog_reference(prob)
    assert ref.status == 0
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    assert_close_obj(res["info"]["pobj"], ref.fun)
    assert_close_obj(res["info"]["dobj"], ref.fun)


@pytest.mark.parametrize("seed,cone,n,quadratic", [
    (21, {"l": 10}, 6, True),
    (22, {"z": 2, "l": 12}, 8, True),
    (23, {"q": [4, 3, 5]}, 5, False),
    (23, {"q": [4, 3, 5]}, 5, True),
    (24, {"z": 1, "l": 4, "q": [3, 6]}, 7, False),
    (24, {"z": 1, "l": 4, "q": [3, 6]}, 7, True),
    (25, {"q": [1, 2, 3]}, 3, True),
])
def test_qp_and_socp_match_clarabel(seed, cone, n, quadratic):
    prob = random_conic(np.random.default_rng(seed), cone, n, quadratic=quadratic)
    status, obj, _ = solve_clarabel(prob)
    assert status == "Solved"
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    assert_close_obj(res["info"]["pobj"], obj)
    assert_close_obj(prob.objective(res["x"]), obj)


def test_socp_with_closed_form_optimum():
    """min t s.t. ||x - x0||_2 <= t  with x fixed by x = x1: t* = ||x1 - x0||."""
    rng = np.random.default_rng(5)
    d = 4
    x0, x1 = rng.standard_normal(d), rng.standard_normal(d)
    # variables (t, x); rows: zero x = x1, then the cone (t, x - x0)
    A = np.zeros((2 * d + 1, d + 1))
    A[:d, 1:] = np.eye(d)
    A[d, 0] = -1.0
    A[d + 1:, 1:] = -np.eye(d)
    b = np.concatenate([x1, [0.0], -x0])
    c = np.eye(1, d + 1, 0).ravel()
    prob = Problem(sp.csc_matrix(A), b, c, {"z": d, "q": [d + 1]})
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    assert_close_obj(res["info"]["pobj"], np.linalg.norm(x1 - x0), rel=1e-7)


@pytest.mark.parametrize("seed,n,m", [(31, 6, 2), (32, 10, 4), (33, 3, 3)])
def test_equality_constrained_qp_matches_kkt_system(seed, n, m):
    rng = np.random.default_rng(seed)
    P = random_psd(rng, n) + sp.eye(n) * 0.1
    A = random_matrix(rng, m, n, density=0.8)
    b, c = rng.standard_normal(m), rng.standard_normal(n)
    # [P A'; A 0] [x; y] = [-c; b], with y the multiplier in P x + A'y + c = 0
    K = np.block([[P.toarray(), A.T.toarray()], [A.toarray(), np.zeros((m, m))]])
    sol = np.linalg.solve(K, np.concatenate([-c, b]))
    prob = Problem(A, b, c, {"z": m}, P)
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    np.testing.assert_allclose(res["x"], sol[:n], atol=1e-6)
    np.testing.assert_allclose(res["y"], sol[n:], atol=1e-6)
    np.testing.assert_allclose(res["s"], 0.0, atol=1e-9)


def box_as_nonnegative_rows(prob):
    """The box block (t, x) written as t >= 0, x_j - t bl_j >= 0 and
    t bu_j - x_j >= 0 for each finite bound, in place of the box rows."""
    cone = prob.cone
    z, l = cone.get("z", 0), cone.get("l", 0)
    bl, bu = np.asarray(cone["bl"], float), np.asarray(cone["bu"], float)
    A, b = prob.A.toarray(), prob.b
    t_row, t_b = A[z + l], b[z + l]
    rows, rhs = [t_row], [t_b]
    for j in range(bl.size):
        xj, xb = A[z + l + 1 + j], b[z + l + 1 + j]
        if np.isfinite(bl[j]):
            rows.append(xj - bl[j] * t_row)
            rhs.append(xb - bl[j] * t_b)
        if np.isfinite(bu[j]):
            rows.append(bu[j] * t_row - xj)
            rhs.append(bu[j] * t_b - xb)
    nb = z + l + 1 + bl.size
    A2 = np.vstack([A[:z + l], np.array(rows), A[nb:]])
    b2 = np.concatenate([b[:z + l], rhs, b[nb:]])
    rest = {k: v for k, v in cone.items() if k not in ("bl", "bu", "z", "l")}
    return Problem(sp.csc_matrix(A2), b2, prob.c, dict(z=z, l=l + len(rows), **rest), prob.P)


BOX_CASES = [
    # (seed, bounds low, bounds high, extra cones, quadratic)
    (41, [-1.0, -2.0, 0.0], [1.0, 0.5, 3.0], {}, True),
    (42, [-1.0, -np.inf, 0.0, -0.5], [np.inf, 2.0, 1.0, 0.5], {"l": 3}, False),
    (43, [0.0, 0.0], [1.0, 1.0], {"z": 1, "q": [3]}, True),
]


@pytest.mark.parametrize("seed,bl,bu,extra,quadratic", BOX_CASES)
def test_box_cone_equals_nonnegative_rows(seed, bl, bu, extra, quadratic):
    cone = dict(extra, bl=bl, bu=bu)
    prob = random_conic(np.random.default_rng(seed), cone, 5, quadratic=quadratic)
    flat = box_as_nonnegative_rows(prob)
    res_box = solve_orv(prob, **TIGHT)
    res_flat = solve_orv(flat, **TIGHT)
    assert_optimal(prob, res_box)
    assert_optimal(flat, res_flat)
    assert_close_obj(res_box["info"]["pobj"], res_flat["info"]["pobj"], rel=1e-6)
    assert_close_obj(prob.objective(res_box["x"]), prob.objective(res_flat["x"]), rel=1e-6)


def test_box_with_fixed_scale_is_a_bound_constrained_qp():
    """min 1/2 ||x - p||^2 over l <= x <= u has the optimum clip(p, l, u);
    the box's scale row is fixed to t = 1 by a zero row of A and b = 1."""
    rng = np.random.default_rng(7)
    d = 6
    p = 2.0 * rng.standard_normal(d)
    bl = np.array([-1.0, -np.inf, 0.0, -0.5, -2.0, 0.3])
    bu = np.array([1.0, 0.0, np.inf, 0.5, 2.0, 0.3])
    A = sp.vstack([sp.csc_matrix((1, d)), -sp.eye(d)]).tocsc()
    b = np.concatenate([[1.0], np.zeros(d)])
    prob = Problem(A, b, -p, {"bl": bl, "bu": bu}, sp.eye(d).tocsc())
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    np.testing.assert_allclose(res["x"], np.clip(p, bl, bu), atol=1e-6)
    assert res["s"][0] == pytest.approx(1.0, abs=1e-9)
