"""Cones listed in a free order: the rows of A, b, y and s stay in the
caller's order while the extension gets them in its fixed one."""
import numpy as np
import pytest
import scipy.sparse as sp

import orv

TIGHT = dict(verbose=False, eps_abs=1e-9, eps_rel=1e-9)
LISTED = [("nonneg", 3), ("soc", 4), ("zero", 2), ("exp", 1), ("nonneg", 2)]
M = 14


def _listed_problem(seed=0):
    """A strictly feasible QP with a positive definite P over the cones of
    LISTED, in that row order."""
    rng = np.random.default_rng(seed)
    n = 5
    G = rng.standard_normal((n, n))
    P = G.T @ G + np.eye(n)
    A = rng.standard_normal((M, n))
    s0 = np.concatenate([[1.0, 0.5, 2.0], [3.0, 0.5, -0.5, 1.0], [0.0, 0.0],
                         [0.1, 1.0, 2.0], [0.3, 0.7]])
    b = A @ rng.standard_normal(n) + s0
    return P, rng.standard_normal(n), A, b


def _clarabel(P, c, A, b):
    import clarabel
    cones = [clarabel.NonnegativeConeT(3), clarabel.SecondOrderConeT(4), clarabel.ZeroConeT(2),
             clarabel.ExponentialConeT(), clarabel.NonnegativeConeT(2)]
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = 1e-10
    sol = clarabel.DefaultSolver(sp.csc_matrix(np.triu(P)), c, sp.csc_matrix(A), b, cones,
                                 settings).solve()
    assert str(sol.status) == "Solved"
    return np.array(sol.x), np.array(sol.z), np.array(sol.s)


def test_listed_order_matches_clarabel_and_the_fixed_order():
    P, c, A, b = _listed_problem()
    cones = orv.Cones.from_list(LISTED)
    assert cones.rows == M and [k.kind for k in cones.blocks()] == [k for k, _ in LISTED]
    result = orv.solve(P, c, A, b, cones, **TIGHT)
    assert result.status == orv.Status.SOLVED
    x, z, s = _clarabel(P, c, A, b)
    np.testing.assert_allclose(result.x, x, atol=1e-5)
    np.testing.assert_allclose(result.y, z, atol=1e-5)
    np.testing.assert_allclose(result.s, s, atol=1e-5)
    assert orv.verify(orv.Problem(P, c, A, b, cones), result, tol=1e-7).ok

    # the same problem written by hand in the fixed order
    fixed = np.r_[7:9, 0:3, 12:14, 3:7, 9:12]
    plain = orv.solve(P, c, A[fixed], b[fixed],
                      orv.Cones(zero=2, nonneg=5, soc=[4], exp=1), **TIGHT)
    np.testing.assert_allclose(result.x, plain.x, atol=1e-7)
    np.testing.assert_allclose(result.y[fixed], plain.y, atol=1e-7)
    np.testing.assert_allclose(result.s[fixed], plain.s, atol=1e-7)
    np.testing.assert_array_equal(cones.core_rows(), fixed)
    # the derivative works block by block on the listed rows too
    db = np.random.default_rng(3).standard_normal(M)
    listed_d = orv.derivative(result, orv.Problem(P, c, A, b, cones)).forward(db=db)
    fixed_d = orv.derivative(plain, orv.Problem(P, c, A[fixed], b[fixed],
                                                orv.Cones(zero=2, nonneg=5, soc=[4], exp=1))
                             ).forward(db=db[fixed])
    np.testing.assert_allclose(listed_d[0], fixed_d[0], atol=1e-6)
    np.testing.assert_allclose(listed_d[1][fixed], fixed_d[1], atol=1e-6)


def test_a_listed_solver_updates_and_warm_starts_in_the_callers_order():
    P, c, A, b = _listed_problem()
    solver = orv.Solver(orv.Problem(P, c, A, b, orv.Cones.from_list(LISTED)), **TIGHT)
    first = solver.solve()
    b2 = b + np.linspace(0.0, 0.2, M) * (np.arange(M) // 7 != 1)  # zero rows 7-8 kept
    solver.update(b=b2)
    again = solver.solve()
    x, z, s = _clarabel(P, c, A, b2)
    np.testing.assert_allclose(again.x, x, atol=1e-5)
    np.testing.assert_allclose(again.y, z, atol=1e-5)
    solver.update(b=b)
    warm = solver.solve(warm_start=first)
    np.testing.assert_allclose(warm.x, first.x, atol=1e-7)
    np.testing.assert_allclose(warm.s, first.s, atol=1e-7)
    assert warm.iterations <= first.iterations


def test_a_listed_box_and_psd_keep_their_meaning_and_write_out(tmp_path):
    # min t - sum(x) with x in [0, 1] x [0, 2] (box after a psd block of
    # order 2, first a nonnegative row): the optimum takes the upper bounds
    # and makes the psd block [[1, x0], [x0, 1]] with x0 = 1 singular
    cones = orv.Cones.from_list([("psd", 2), ("box", ([0.0, 0.0], [1.0, 2.0])),
                                 ("nonneg", 1)])
    r = np.sqrt(2.0)
    # x = (x0, x1); psd rows give svec([[1, x0], [x0, 1]]) = (1, r x0, 1)
    A = np.array([[0.0, 0.0], [-r, 0.0], [0.0, 0.0],
                  [0.0, 0.0], [-1.0, 0.0], [0.0, -1.0],
                  [1.0, 1.0]])
    b = np.array([1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 5.0])
    problem = orv.Problem(None, [-1.0, -1.0], A, b, cones)
    result = orv.Solver(problem, **TIGHT).solve()
    np.testing.assert_allclose(result.x, [1.0, 2.0], atol=1e-5)
    np.testing.assert_allclose(result.s[:3], [1.0, r, 1.0], atol=1e-5)
    path = tmp_path / "listed.cbf"
    orv.io.write_cbf(problem, path)
    back = orv.Solver(orv.io.read_cbf(path).problem, **TIGHT).solve()
    np.testing.assert_allclose(back.x, result.x, atol=1e-5)


@pytest.mark.parametrize("listed, exc, pattern", [
    ("nonneg", TypeError, r"needs a list of \(kind, value\) pairs"),
    ([("nonneg",)], TypeError, r"entry 0 must be a pair"),
    ([("zero", 1), ("socc", 3)], ValueError, r"unknown cone kind \(entry 1\) 'socc'; did you mean 'soc'"),
    ([("soc", -1)], ValueError, r"from_list\[0\]\[0\] must be a nonnegative integer"),
    ([("box", ([0.0], [1.0])), ("box", ([0.0], [1.0]))], ValueError, r"second box cone"),
    ([("power", 2.0)], ValueError, r"Cones.power\[0\] = 2.0 must be finite and in \[-1, 1\]"),
])
def test_from_list_refuses_and_names(listed, exc, pattern):
    with pytest.raises(exc, match=pattern):
        orv.Cones.from_list(listed)


def test_listed_cones_compare_pickle_and_stay_consistent():
    import pickle
    a = orv.Cones.from_list([("soc", 3), ("nonneg", 2)])
    assert a == pickle.loads(pickle.dumps(a))
    assert a != orv.Cones(nonneg=2, soc=[3])  # same cones, other rows
    assert orv.Cones.from_list([("nonneg", 2), ("soc", 3)]).core_rows() is None
    # a box of no bounds is no cone, as in Cones(box=([], []))
    assert orv.Cones.from_list([("box", ([], [])), ("nonneg", 1)]).blocks() == \
        orv.Cones(nonneg=1).blocks()
    with pytest.raises(ValueError, match="does not give the soc cones"):
        orv.Cones(nonneg=2, soc=[4], order=(("soc", (3,)), ("nonneg", 2)))
