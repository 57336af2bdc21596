"""orv.solve_qp against SciPy's linprog (HiGHS) and clarabel, multipliers
included."""
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

import orv

TIGHT = dict(verbose=False, eps_abs=1e-9, eps_rel=1e-9)


def kkt_residual(P, q, G, h, A, b, res):
    grad = q.copy() if P is None else P @ res.x + q
    if G is not None:
        grad += G.T @ res.z
    if A is not None:
        grad += A.T @ res.y
    return np.abs(grad - res.lower + res.upper).max()


def random_lp(seed, m_in=8, m_eq=2, n=6):
    rng = np.random.default_rng(seed)
    G = rng.standard_normal((m_in, n))
    A = rng.standard_normal((m_eq, n))
    x0 = rng.uniform(0.2, 0.8, n)
    h = G @ x0 + rng.uniform(0.0, 1.0, m_in)
    b = A @ x0
    q = rng.standard_normal(n)
    lb = np.where(rng.random(n) < 0.7, 0.0, -np.inf)
    ub = np.where(rng.random(n) < 0.5, 1.0, np.inf)
    return q, G, h, A, b, lb, ub


@pytest.mark.parametrize("seed", range(4))
def test_lp_and_multipliers_match_linprog(seed):
    q, G, h, A, b, lb, ub = random_lp(seed)
    ref = linprog(q, A_ub=G, b_ub=h, A_eq=A, b_eq=b, bounds=list(zip(lb, ub)), method="highs")
    res = orv.solve_qp(None, q, G, h, A, b, lb, ub, **TIGHT)
    if ref.status == 3:  # unbounded draw
        assert res.status.is_unbounded
        return
    assert ref.status == 0 and res.status is orv.Status.SOLVED
    assert res.objective == pytest.approx(ref.fun, abs=1e-6)
    np.testing.assert_allclose(res.x, ref.x, atol=1e-5)
    # linprog's marginals are sensitivities: -y, -z, lower, -upper
    np.testing.assert_allclose(res.y, -ref.eqlin.marginals, atol=1e-5)
    np.testing.assert_allclose(res.z, -ref.ineqlin.marginals, atol=1e-5)
    np.testing.assert_allclose(res.lower, ref.lower.marginals, atol=1e-5)
    np.testing.assert_allclose(res.upper, -ref.upper.marginals, atol=1e-5)
    assert kkt_residual(None, q, G, h, A, b, res) < 1e-6


def test_qp_matches_clarabel():
    clarabel = pytest.importorskip("clarabel")
    rng = np.random.default_rng(7)
    n, m_in, m_eq = 8, 10, 3
    F = rng.standard_normal((n, n))
    P = F @ F.T / n
    q, G, A = rng.standard_normal(n), rng.standard_normal((m_in, n)), rng.standard_normal((m_eq, n))
    x0 = rng.uniform(-0.5, 0.5, n)
    h, b = G @ x0 + rng.uniform(0.1, 1.0, m_in), A @ x0
    lb, ub = -np.ones(n), np.ones(n)
    res = orv.solve_qp(sp.csr_matrix(P), q, G, h, sp.coo_matrix(A), b, lb=lb, ub=ub, **TIGHT)
    # the same QP in clarabel's own form: rows A (zero), G, -I, I (nonnegative)
    Ac = sp.vstack([A, G, -sp.eye(n), sp.eye(n)], format="csc")
    bc = np.concatenate([b, h, -lb, ub])
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    sol = clarabel.DefaultSolver(sp.triu(sp.csc_matrix(P), format="csc"), q, Ac, bc,
                                 [clarabel.ZeroConeT(m_eq), clarabel.NonnegativeConeT(m_in + 2 * n)],
                                 settings).solve()
    assert str(sol.status) == "Solved" and res.status is orv.Status.SOLVED
    assert res.objective == pytest.approx(sol.obj_val, abs=1e-6)
    np.testing.assert_allclose(res.x, sol.x, atol=1e-5)
    zc = np.array(sol.z)
    np.testing.assert_allclose(res.y, zc[:m_eq], atol=1e-5)
    np.testing.assert_allclose(res.z, zc[m_eq:m_eq + m_in], atol=1e-5)
    np.testing.assert_allclose(res.lower, zc[m_eq + m_in:m_eq + m_in + n], atol=1e-5)
    np.testing.assert_allclose(res.upper, zc[m_eq + m_in + n:], atol=1e-5)
    assert kkt_residual(P, q, G, h, A, b, res) < 1e-6
    # the rows of the cone program: zero, nonnegative, then the box
    assert res.problem.cones == orv.Cones(zero=m_eq, nonneg=m_in, box=(lb, ub))


def test_bounds_only_and_infeasible_qp():
    # minimise (x - 3)^2 / 2 over 0 <= x <= 1 (and one free variable): x = 1
    res = orv.solve_qp(np.diag([1.0, 1.0]), [-3.0, 0.0], lb=[0.0, None], ub=[1.0, np.inf], **TIGHT)
    np.testing.assert_allclose(res.x, [1.0, 0.0], atol=1e-7)
    np.testing.assert_allclose(res.upper, [2.0, 0.0], atol=1e-6)
    assert res.problem.cones.box[0].size == 1  # the free variable costs no row
    res = orv.solve_qp(None, [1.0], G=[[1.0]], h=[-1.0], lb=0.0, **TIGHT)
    assert res.status.is_infeasible


@pytest.mark.parametrize("kwargs, exc, pattern", [
    (dict(G=np.ones((2, 2))), ValueError, r"^G and h must be given together"),
    (dict(G=np.ones((2, 3)), h=np.ones(2)), ValueError, r"^G has 3 columns but q has 2"),
    (dict(A=np.ones((1, 2)), b=np.ones(2)), ValueError, r"^b has 2 entries but A has 1 rows"),
    (dict(G=[[np.nan, 1.0]], h=[1.0]), ValueError, r"^G has a non-finite entry"),
    (dict(lb=[0.0, 2.0], ub=[1.0, 1.0]), ValueError, r"^bounds of variable 1 admit no value"),
    (dict(lb=[0.0, 0.0, 0.0]), ValueError, r"^lb has 3 entries but the problem has 2"),
    (dict(), ValueError, r"no constraints"),
    (dict(q=[1.0, 1j], lb=0.0), TypeError, r"^q must hold real numbers"),
])
def test_bad_qp_input_names_the_argument(kwargs, exc, pattern):
    args = dict(P=None, q=[1.0, 1.0])
    args.update(kwargs)
    with pytest.raises(exc, match=pattern):
        orv.solve_qp(**args)


# G with an empty column (1) and a zero row; variables 0, 1 and 3 bounded
G_ROWS = np.array([[1.0, 0, -2, 0], [0, 0, 0, 0], [3.0, 0, 0, 4]])
A_ROWS = np.array([[0.0, 0, 5, 1]])
LB, UB = [0.0, -1.0, None, -np.inf], [np.inf, 2.0, None, 1.0]


@pytest.mark.parametrize("G, A", [
    (G_ROWS, A_ROWS),
    (sp.csr_matrix(G_ROWS), A_ROWS),
    (G_ROWS.astype(np.int64), sp.coo_array(A_ROWS)),
    (G_ROWS.tolist(), None),
    (None, A_ROWS),
    (None, None),
], ids=["dense", "sparse G", "integer G, sparse A", "nested lists", "no G", "bounds only"])
def test_the_cone_program_has_the_stated_rows(G, A):
    # zero rows A x + s = b, nonnegative rows G x + s = h, then the box cone:
    # its scale row (no coefficients, b = 1) and -x_j + s_j = 0 per bounded j
    h = None if G is None else np.arange(3.0)
    b = None if A is None else [7.0]
    res = orv.solve_qp(None, np.ones(4), G, h, A, b, LB, UB, verbose=False)
    bounded = [0, 1, 3]
    box = np.zeros((1 + len(bounded), 4))
    box[np.arange(1, 4), bounded] = -1.0
    expected = np.vstack([M.toarray() if sp.issparse(M) else np.asarray(M, dtype=float)
                          for M in (A, G) if M is not None] + [box])
    problem = res.problem
    np.testing.assert_array_equal(problem.A.toarray(), expected)
    # (the extension reads the row indices of each column in order)
    assert problem.A.nnz == np.count_nonzero(expected)
    assert all((np.diff(problem.A.indices[a:z]) > 0).all()
               for a, z in zip(problem.A.indptr[:-1], problem.A.indptr[1:]))
    np.testing.assert_array_equal(problem.b, np.concatenate(
        [[] if A is None else b, [] if G is None else h, [1.0, 0, 0, 0]]))
    assert problem.cones == orv.Cones(zero=0 if A is None else 1, nonneg=0 if G is None else 3,
                                      box=([0.0, -1.0, -np.inf], [np.inf, 2.0, 1.0]))
    assert not (problem.b.flags.writeable or problem.cones.box[0].flags.writeable)
