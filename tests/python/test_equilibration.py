"""Equilibration seen from the caller: residuals reported in the caller's
space, and badly scaled data solved with it."""
import numpy as np
import pytest
import scipy.sparse as sp

import _orv_dense

from helpers import smat, svec


def build(A, P, b, c, cone, **settings):
    A = sp.csc_matrix(A)
    m, n = A.shape
    if P is None:
        Px = Pi = Pp = None
    else:
        Pu = sp.triu(sp.csc_matrix(P)).tocsc()
        Px, Pi, Pp = Pu.data, Pu.indices, Pu.indptr
    settings.setdefault("verbose", False)
    return _orv_dense.ORV((m, n), A.data, A.indices, A.indptr, Px, Pi, Pp,
                          np.asarray(b, float), np.asarray(c, float), cone, **settings)


def random_qp_socp(rng, n=8):
    """A feasible, bounded QP with nonnegative and second-order rows."""
    G = rng.standard_normal((6, n))
    H = rng.standard_normal((4, n))
    A = np.vstack([G, np.zeros((1, n)), H])
    x0 = rng.standard_normal(n) * 0.1
    b = np.concatenate([G @ x0 + rng.uniform(0.1, 1, 6), [3.0 + np.linalg.norm(H @ x0)],
                        H @ x0])
    F = rng.standard_normal((n, n))
    P = F.T @ F + 0.1 * np.eye(n)
    c = rng.standard_normal(n)
    return A, P, b, c, {"l": 6, "q": [5]}


@pytest.mark.parametrize("scaling", [1.0, 1e-3, 1e3])
def test_reported_residuals_are_those_of_the_returned_point(scaling):
    rng = np.random.default_rng(3)
    A, P, b, c, cone = random_qp_socp(rng)
    # uneven row and column magnitudes so that the equilibration matters
    D = np.diag(np.logspace(-2, 2, A.shape[0])) * scaling
    E = np.diag(np.logspace(1, -1, A.shape[1]))
    A, P, c, b = D @ A @ E, E @ P @ E, E @ c, D @ b
    D_q = D[6:, 6:]  # one common factor is needed to keep the second-order cone
    A[6:] = A[6:] / np.diag(D_q)[:, None] * D_q[0, 0]
    b[6:] = b[6:] / np.diag(D_q) * D_q[0, 0]
    res = build(A, P, b, c, cone, eps_abs=1e-7, eps_rel=1e-7).solve(False, None, None, None)
    info, x, y, s = res["info"], res["x"], res["y"], res["s"]
    assert info["status"] == "solved"
    xPx = x @ P @ x
    # rounding of the recomputation itself bounds how closely tiny residuals can agree
    tol_p = 1e-13 * (np.abs(A) @ np.abs(x) + np.abs(s) + np.abs(b)).max()
    tol_d = 1e-13 * (np.abs(P) @ np.abs(x) + np.abs(A.T) @ np.abs(y) + np.abs(c)).max()
    tol_g = 1e-13 * (abs(xPx) + np.abs(c) @ np.abs(x) + np.abs(b) @ np.abs(y))
    assert info["res_pri"] == pytest.approx(np.abs(A @ x + s - b).max(), rel=1e-6, abs=tol_p)
    assert info["res_dual"] == pytest.approx(np.abs(P @ x + A.T @ y + c).max(), rel=1e-6, abs=tol_d)
    assert info["gap"] == pytest.approx(abs(xPx + c @ x + b @ y), rel=1e-6, abs=tol_g)
    assert info["pobj"] == pytest.approx(xPx / 2 + c @ x, rel=1e-9)
    assert info["dobj"] == pytest.approx(-xPx / 2 - b @ y, rel=1e-9)


def test_data_spanning_twelve_orders_of_magnitude():
    """min c'x s.t. l <= Gx <= u with entries between 1e-6 and 1e6: solved with
    equilibration, checked against the optimum found by HiGHS."""
    from scipy.optimize import linprog

    rng = np.random.default_rng(7)
    m, n = 30, 12
    G = rng.standard_normal((m, n)) * 10.0 ** rng.uniform(-6, 6, (m, 1))
    G = G * 10.0 ** rng.uniform(-3, 3, (1, n))
    x0 = rng.standard_normal(n)
    h = G @ x0 + np.abs(G).sum(axis=1) * rng.uniform(0.01, 0.1, m)
    c = -G.T @ rng.uniform(0.1, 1.0, m)
    ref = linprog(c, A_ub=G, b_ub=h, bounds=[(None, None)] * n, method="highs")
    assert ref.status == 0
    res = build(G, None, h, c, {"l": m}, eps_abs=1e-9, eps_rel=1e-9,
                max_iters=200000).solve(False, None, None, None)
    assert res["info"]["status"] == "solved"
    assert res["info"]["pobj"] == pytest.approx(ref.fun, rel=1e-5)


def test_semidefinite_block_of_uneven_coordinates():
    # largest eigenvalue of M as min t subject to T (t I - M) T psd, with T
    # spanning four decades: the block's entries span eight, which one factor
    # per block cannot balance (100,000 iterations, objective 16% low); a
    # factor per coordinate must keep the cone and map s and y back as the
    # caller's matrices
    rng = np.random.default_rng(5)
    k = 8
    M = rng.standard_normal((k, k))
    M = M + M.T
    T = np.diag(np.logspace(-2, 2, k))
    A = -svec(T @ T)[:, None]
    b = -svec(T @ M @ T)
    runs = {on: build(A, None, b, np.array([1.0]), {"s": [k]}, eps_abs=1e-9, eps_rel=1e-9,
                      max_iters=2000, psd_congruence=on).solve(False, None, None, None)
            for on in (False, True)}
    assert runs[False]["info"]["status"] != "solved"
    info, x, y, s = (runs[True][key] for key in ("info", "x", "y", "s"))
    assert info["status"] == "solved"
    assert x[0] == pytest.approx(np.linalg.eigvalsh(M)[-1], rel=1e-7)
    S, Y = smat(s, k), smat(y, k)
    assert np.abs(A @ x + s - b).max() <= 1e-7 * np.abs(b).max()
    # dual: <Y, T T> = 1 (A'y + c = 0), Y psd, and Y S = 0
    assert (A.T @ y)[0] == pytest.approx(-1.0, abs=1e-7)
    assert np.linalg.eigvalsh(S)[0] >= -1e-9 * np.abs(S).max()
    assert np.linalg.eigvalsh(Y)[0] >= -1e-9 * np.abs(Y).max()
    assert abs(np.trace(S @ Y)) <= 1e-7 * np.linalg.norm(S) * np.linalg.norm(Y)
