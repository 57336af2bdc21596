"""Semidefinite, complex semidefinite, exponential, power and mixed-cone
problems solved end to end, compared with clarabel, with closed-form optima
and brute force, and a complex semidefinite problem with its real embedding
of twice the order solved through the real semidefinite cone."""
import itertools

import numpy as np
import pytest
from scipy.optimize import minimize

from helpers import (TIGHT, assert_close_obj, assert_optimal, cmat, complex_sdp, embed_complex,
                     entropy_max, interior_point, logistic_regression, maxcut_sdp,
                     nearest_correlation, pnorm_fit, random_conic, smat, solve_clarabel,
                     solve_orv)


def clarabel_optimum(prob):
    status, obj, _ = solve_clarabel(prob)
    assert status == "Solved"
    return obj


def random_graph(rng, k, density=0.6):
    W = np.triu(rng.uniform(0.5, 2.0, (k, k)) * (rng.random((k, k)) < density), 1)
    return W + W.T


def brute_force_maxcut(W):
    k = W.shape[0]
    best = 0.0
    for signs in itertools.product((-1.0, 1.0), repeat=k - 1):
        x = np.array((1.0,) + signs)
        best = max(best, 0.25 * np.sum(W * (1.0 - np.outer(x, x))))
    return best


@pytest.mark.parametrize("seed,k", [(1, 2), (2, 3), (3, 5), (4, 7)])
def test_maxcut_relaxation(seed, k):
    W = random_graph(np.random.default_rng(seed), k)
    prob = maxcut_sdp(W)
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    sdp_value = -res["info"]["pobj"]
    assert_close_obj(res["info"]["pobj"], clarabel_optimum(prob))
    # a relaxation: never below the best cut
    assert sdp_value >= brute_force_maxcut(W) - 1e-6
    np.testing.assert_allclose(np.diag(smat(res["x"], k)), 1.0, atol=1e-6)


@pytest.mark.parametrize("k", [3, 6])
def test_maxcut_of_complete_graph_is_quarter_k_squared(k):
    """For K_k, tr(L X) = k^2 - 1'X1 with 1'X1 >= 0 reached by
    X = (k I - J) / (k - 1): the relaxation's value is k^2 / 4."""
    W = np.ones((k, k)) - np.eye(k)
    res = solve_orv(maxcut_sdp(W), **TIGHT)
    assert res["info"]["status"] == "solved"
    assert_close_obj(-res["info"]["pobj"], k * k / 4.0, rel=1e-6)


@pytest.mark.parametrize("seed,k", [(11, 3), (12, 5)])
def test_nearest_correlation_matrix(seed, k):
    rng = np.random.default_rng(seed)
    G = rng.uniform(-1.0, 1.0, (k, k))
    G = (G + G.T) / 2.0
    np.fill_diagonal(G, 1.0)
    prob = nearest_correlation(G)
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    assert_close_obj(res["info"]["pobj"], clarabel_optimum(prob))
    X = smat(res["x"], k)
    assert np.linalg.eigvalsh(X).min() > -1e-7
    np.testing.assert_allclose(np.diag(X), 1.0, atol=1e-6)


def test_nearest_correlation_of_a_correlation_matrix_is_itself():
    rng = np.random.default_rng(13)
    Z = rng.standard_normal((4, 8))
    G = np.corrcoef(Z)
    res = solve_orv(nearest_correlation(G), **TIGHT)
    assert res["info"]["status"] == "solved"
    np.testing.assert_allclose(smat(res["x"], 4), G, atol=1e-6)


@pytest.mark.parametrize("seed,k,r", [(21, 4, 0), (22, 6, 2), (23, 9, 3)])
def test_entropy_maximisation(seed, k, r):
    rng = np.random.default_rng(seed)
    F = rng.standard_normal((r, k))
    p0 = rng.dirichlet(np.ones(k))
    prob = entropy_max(F, F @ p0)
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    x = res["x"][:k]
    entropy = -np.sum(x * np.log(x))
    if r == 0:
        # without moment constraints the uniform distribution is optimal
        assert_close_obj(-res["info"]["pobj"], np.log(k), rel=1e-6)
        np.testing.assert_allclose(x, 1.0 / k, atol=1e-6)
    assert_close_obj(res["info"]["pobj"], clarabel_optimum(prob))
    assert_close_obj(entropy, -res["info"]["pobj"], rel=1e-6)


@pytest.mark.parametrize("seed,N,d,lam", [(31, 8, 2, 0.5), (32, 12, 3, 0.1)])
def test_logistic_regression(seed, N, d, lam):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((N, d))
    labels = np.sign(X @ rng.standard_normal(d) + 0.5 * rng.standard_normal(N))
    prob = logistic_regression(X, labels, lam)
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    assert_close_obj(res["info"]["pobj"], clarabel_optimum(prob))

    def loss(w):
        return np.sum(np.logaddexp(0.0, -labels * (X @ w))) + 0.5 * lam * w @ w

    smooth = minimize(loss, np.zeros(d), method="BFGS", options=dict(gtol=1e-10))
    assert_close_obj(res["info"]["pobj"], smooth.fun, rel=1e-6)
    np.testing.assert_allclose(res["x"][:d], smooth.x, atol=1e-4)


@pytest.mark.parametrize("seed,N,d,p", [(41, 8, 2, 3.0), (42, 10, 3, 1.5), (43, 6, 2, 4.0)])
def test_pnorm_fit(seed, N, d, p):
    rng = np.random.default_rng(seed)
    F = rng.standard_normal((N, d))
    g = rng.standard_normal(N)
    prob = pnorm_fit(F, g, p)
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    assert_close_obj(res["info"]["pobj"], clarabel_optimum(prob))
    w = res["x"][:d]
    assert_close_obj(np.linalg.norm(F @ w - g, p), res["info"]["pobj"], rel=1e-6)
    smooth = minimize(lambda v: np.sum(np.abs(F @ v - g) ** p), np.zeros(d), method="BFGS",
                      options=dict(gtol=1e-12))
    assert_close_obj(res["info"]["pobj"], smooth.fun ** (1.0 / p), rel=1e-6)


MIXED_CONES = [
    {"z": 2, "l": 3, "q": [3], "s": [2], "ep": 1, "ed": 1, "p": [0.3, -0.7]},
    {"l": 2, "bl": [-1.0, 0.0], "bu": [1.0, np.inf], "q": [4], "s": [3], "ep": 2, "p": [-0.4]},
    {"z": 1, "s": [2, 3], "cs": [2], "ed": 2, "p": [0.5]},
    {"l": 1, "q": [2, 3], "cs": [3], "ep": 1, "ed": 1, "p": [0.6, -0.25]},
]


@pytest.mark.parametrize("cone", MIXED_CONES, ids=range(len(MIXED_CONES)))
@pytest.mark.parametrize("quadratic", [False, True])
def test_mixed_cones_match_clarabel(cone, quadratic):
    rng = np.random.default_rng(51 + len(cone) + quadratic)
    prob = random_conic(rng, cone, 6, quadratic=quadratic)
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    assert_close_obj(res["info"]["pobj"], clarabel_optimum(prob))
    assert_close_obj(res["info"]["dobj"], clarabel_optimum(prob))


def random_hermitian(rng, k):
    G = rng.standard_normal((k, k)) + 1j * rng.standard_normal((k, k))
    return (G + G.conj().T) / 2.0


@pytest.mark.parametrize("seed,k", [(61, 2), (62, 3), (63, 5)])
def test_complex_sdp_trace_one_gives_smallest_eigenvalue(seed, k):
    """min Re tr(C X) over tr X = 1, X psd is lambda_min(C), reached by the
    projector on its eigenvector."""
    C = random_hermitian(np.random.default_rng(seed), k)
    prob = complex_sdp(C)
    res = solve_orv(prob, **TIGHT)
    assert_optimal(prob, res)
    lam, vec = np.linalg.eigh(C)
    assert_close_obj(res["info"]["pobj"], lam[0], rel=1e-6)
    np.testing.assert_allclose(cmat(res["x"], k), np.outer(vec[:, 0], vec[:, 0].conj()),
                               atol=1e-4)


@pytest.mark.parametrize("seed,k,r", [(71, 2, 1), (72, 3, 2), (73, 4, 3)])
def test_complex_sdp_matches_real_embedding(seed, k, r):
    rng = np.random.default_rng(seed)
    C = random_hermitian(rng, k)
    mats = [random_hermitian(rng, k) for _ in range(r)]
    # right-hand sides from a strictly feasible X0 with tr X0 = 1
    X0 = cmat(interior_point(rng, {"cs": [k]}), k)
    X0 /= np.trace(X0).real
    rhs = [np.trace(Aj @ X0).real for Aj in mats]
    prob = complex_sdp(C, mats, rhs)
    real = embed_complex(prob)
    assert real.cone == {"z": r + 1, "s": [2 * k]}
    res = solve_orv(prob, **TIGHT)
    res_real = solve_orv(real, **TIGHT)
    assert_optimal(prob, res)
    assert_optimal(real, res_real)
    assert_close_obj(res["info"]["pobj"], res_real["info"]["pobj"], rel=1e-6)
    assert_close_obj(res["info"]["pobj"], clarabel_optimum(prob))
