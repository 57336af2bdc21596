"""The polish of semidefinite blocks by face identification, through the
package: a control LMI that the iteration alone does not finish within a
budget is solved to eps 1e-6 by the staged solve and its polish, at an
independent optimum, with the optimality conditions checked here; a wrong
rank decision is refused and the iteration's point kept; problems the
polish does not cover are left to the iteration."""
import math
import time

import numpy as np
import pytest
import scipy.linalg as sla
import scipy.sparse as sp

import orv
from orv import _psd_polish

from helpers import SQRT2

EPS = 1e-6


def svec(X):
    k = X.shape[0]
    return np.concatenate([np.r_[X[j, j], SQRT2 * X[j + 1:, j]] for j in range(k)])


def smat(v, k):
    M = np.zeros((k, k))
    at = 0
    for j in range(k):
        M[j, j] = v[at]
        M[j + 1:, j] = M[j, j + 1:] = v[at + 1:at + k - j] / SQRT2
        at += k - j
    return M


def control_lmi(k, seed):
    """Maximise t subject to P >= t I and the stability LMI
    [[-(A'P + PA) - C'C, -PB], [-B'P, I]] >= 0 over symmetric P (orders 2k
    and k): the shape of the control family, whose iteration stalls with
    the dual residual above 1e-6."""
    rng = np.random.default_rng(seed)
    A = rng.standard_normal((k, k)) * np.exp(rng.uniform(-2, 2, (k, 1)))
    A -= (np.max(np.linalg.eigvals(A).real) + 0.1) * np.eye(k)
    B = rng.standard_normal((k, k))
    P0 = sla.solve_continuous_lyapunov(A.T, -np.eye(k))
    e = 1.0 / (2 * np.linalg.norm(P0 @ B, 2) ** 2)
    C = rng.standard_normal((k, k))
    C *= math.sqrt(e / 4) / np.linalg.norm(C, 2)
    basis = [(i, j) for j in range(k) for i in range(j, k)]
    n = len(basis) + 1
    big, small = [], []
    for i, j in basis:
        E = np.zeros((k, k))
        E[i, j] = E[j, i] = 1.0
        M = np.block([[-(A.T @ E + E @ A), -E @ B], [-B.T @ E, np.zeros((k, k))]])
        big.append(-svec(M))
        small.append(-svec(E))
    big.append(np.zeros(k * (2 * k + 1)))
    small.append(svec(np.eye(k)))
    F0 = np.block([[-C.T @ C, np.zeros((k, k))], [np.zeros((k, k)), np.eye(k)]])
    A_rows = sp.csc_array(np.vstack([np.array(big).T, np.array(small).T]))
    b = np.r_[svec(F0), np.zeros(k * (k + 1) // 2)]
    c = np.zeros(n)
    c[-1] = -1.0
    return orv.Problem(None, c, A_rows, b, orv.Cones(psd=[2 * k, k]))


@pytest.fixture(scope="module")
def lmi():
    return control_lmi(6, 1006)


def reference_objective(problem):
    clarabel = pytest.importorskip("clarabel")
    rows, cones, at = [], [], 0
    for k in problem.cones.psd:
        # clarabel packs the upper triangle by columns: ORV's lower by rows
        start = [j * k - j * (j - 1) // 2 for j in range(k)]
        rows += [at + start[i] + (j - i) for j in range(k) for i in range(j + 1)]
        cones.append(clarabel.PSDTriangleConeT(k))
        at += k * (k + 1) // 2
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = 1e-10
    A = sp.csc_matrix(problem.A)
    sol = clarabel.DefaultSolver(sp.csc_matrix((problem.n, problem.n)), problem.c,
                                 A[rows].tocsc(), problem.b[rows], cones, settings).solve()
    assert str(sol.status) in ("Solved", "AlmostSolved")
    return sol.obj_val


def check_kkt(problem, result):
    """Residuals against the tolerances, both blocks' s and y positive
    semidefinite and complementary, all computed here from the data."""
    x, y, s = result.x, result.y, result.s
    A, b, c = problem.A, problem.b, problem.c
    Ax, Aty = A @ x, A.T @ y
    inf = lambda v: float(np.abs(v).max())
    assert inf(Ax + s - b) < EPS + EPS * max(inf(b), inf(s), inf(Ax))
    assert inf(Aty + c) < EPS + EPS * max(inf(c), inf(Aty))
    assert abs(c @ x + b @ y) < EPS + EPS * max(abs(c @ x), abs(b @ y))
    at = 0
    for k in problem.cones.psd:
        rows = slice(at, at + k * (k + 1) // 2)
        at = rows.stop
        S, Y = smat(s[rows], k), smat(y[rows], k)
        ns, ny = np.linalg.norm(S, 2), np.linalg.norm(Y, 2)
        assert np.linalg.eigvalsh(S).min() >= -1e-9 * max(1.0, ns)
        assert np.linalg.eigvalsh(Y).min() >= -1e-9 * max(1.0, ny)
        # complementary: S Y = 0 to the tolerance, relative to the sizes
        assert abs(np.trace(S @ Y)) < EPS
        assert np.abs(S @ Y).max() <= 1e-6 * ns * ny


BUDGET = 3000


def test_control_lmi_solved_within_budget_only_with_the_polish(lmi):
    plain = orv.Solver(lmi, verbose=False, eps_abs=EPS, eps_rel=EPS, max_iters=BUDGET,
                       polish_psd=False).solve()
    assert plain.status != orv.Status.SOLVED and plain.limit == "max_iters"

    result = orv.Solver(lmi, verbose=False, eps_abs=EPS, eps_rel=EPS, max_iters=BUDGET).solve()
    assert result.status == orv.Status.SOLVED
    assert result.polished is True and result.info["psd_polish"] == 1
    assert result.iterations < BUDGET and result.info["psd_polish_attempts"] >= 1
    check_kkt(lmi, result)
    # the reported measures are the polished point's
    assert result.objective == pytest.approx(lmi.c @ result.x, rel=1e-12, abs=1e-15)
    ref = reference_objective(lmi)
    assert abs(result.objective - ref) <= 1e-6 + 1e-6 * abs(ref)


def test_wrong_rank_decision_is_refused(lmi, monkeypatch, tmp_path):
    # every eigenvalue of S below half the largest slack taken as vanishing:
    # the faces are far too small, no polished point meets the tolerances
    monkeypatch.setattr(_psd_polish, "_THRESHOLDS", (0.5,))
    path = tmp_path / "staged.csv"
    result = orv.Solver(lmi, verbose=False, eps_abs=EPS, eps_rel=EPS, max_iters=20000,
                        log_csv_filename=str(path)).solve()
    assert result.info["psd_polish"] == -1 and result.polished is None
    assert result.info["psd_polish_attempts"] >= 1
    # the solve went on from the loose stage to its own solution, which is
    # what it reports
    assert result.status == orv.Status.SOLVED
    check_kkt(lmi, result)
    # the log holds both stages (each stage's raw solve writes the file
    # afresh), numbered on: rows 0..N of each, N the stages' iterations
    log = orv.read_log(path)
    assert log["iter"].size == result.iterations + 2
    assert np.all(np.diff(log["iter"]) == 1) and np.all(np.diff(log["time"]) >= 0)
    # the rows of the loose stage, up to where it stopped at eps 1e-4, and
    # the last one meeting the tolerances of the solve
    loose = orv._log.tolerance_curves(log, 1e-4, 1e-4)
    tight = orv._log.tolerance_curves(log, EPS, EPS)
    assert log["res_dual"][0] > loose["res_dual"][0]
    assert all(log[key][-1] <= tight[key][-1] for key in ("res_pri", "res_dual"))


@pytest.mark.parametrize("cones, rows", [
    # a second-order cone beside the block: not covered, left to the iteration
    (orv.Cones(soc=[3], psd=[2]), 6),
    # no semidefinite block: the iteration and its own polish only
    (orv.Cones(nonneg=3), 3),
])
def test_other_cones_left_to_the_iteration(cones, rows):
    rng = np.random.default_rng(7)
    A = sp.csc_array(rng.standard_normal((rows, 2)))
    b = np.r_[np.ones(1), np.zeros(rows - 1)] if cones.soc else np.ones(rows)
    result = orv.Solver(orv.Problem(None, np.ones(2), A, b, cones), verbose=False,
                        eps_abs=EPS, eps_rel=EPS).solve()
    assert "psd_polish" not in result.info


def test_rotated_block_data_from_sparse_and_dense_columns():
    """G, H (the block's columns rotated into the bases U, V of its faces)
    against U'F_jU and U'F_jV formed from each column's full matrix: columns
    of one diagonal entry, one off-diagonal entry, a few of both, and one of
    many entries (mapped through its full matrix)."""
    k, rng = 30, np.random.default_rng(3)
    dim = k * (k + 1) // 2
    cols = [[0], [1], [5, 29, 30, 100], list(range(0, dim, 2)), []]
    A = sp.hstack([sp.csc_matrix((rng.standard_normal(len(r)), (r, [0] * len(r))), shape=(dim, 1))
                   for r in cols]).tocsc()
    b = rng.standard_normal(dim)
    Q = np.linalg.qr(rng.standard_normal((k, k)))[0]
    U, V = Q[:, :7], Q[:, 7:]
    G, H, gU, hU = _psd_polish._rotated(A, b, k, U, V)
    for j in range(A.shape[1]):
        F = smat(A[:, [j]].toarray().ravel(), k)
        assert np.abs(G[j] - svec(U.T @ F @ U)).max() < 1e-13
        assert np.abs(H[j] - SQRT2 * (U.T @ F @ V).ravel()).max() < 1e-13
    B = smat(b, k)
    assert np.abs(gU - svec(U.T @ B @ U)).max() < 1e-13
    assert np.abs(hU - SQRT2 * (U.T @ B @ V).ravel()).max() < 1e-13


class _SlowClock:
    """A clock that advances by an hour at every reading: a polish timed on
    it passes any deadline at its first reading."""

    def __init__(self):
        self.readings = 0

    def perf_counter(self):
        self.readings += 1
        return time.perf_counter() + 3600.0 * self.readings


def test_polish_budget_does_not_depend_on_the_clock(lmi, monkeypatch):
    settings = dict(verbose=False, eps_abs=EPS, eps_rel=EPS, max_iters=BUDGET)
    first = orv.Solver(lmi, **settings).solve()
    assert first.info["psd_polish"] == 1 and first.info["psd_polish_attempts"] > 1
    monkeypatch.setattr(_psd_polish, "time", _SlowClock())
    again = orv.Solver(lmi, **settings).solve()
    assert again.iterations == first.iterations
    assert again.info["psd_polish_attempts"] == first.info["psd_polish_attempts"]
    assert np.array_equal(again.x, first.x) and np.array_equal(again.y, first.y)


def test_polish_ends_at_the_time_limit(lmi, monkeypatch):
    # the user's time limit still binds the polish: on the slow clock it is
    # past before the first least-squares solve
    monkeypatch.setattr(_psd_polish, "time", _SlowClock())
    result = orv.Solver(lmi, verbose=False, eps_abs=EPS, eps_rel=EPS, max_iters=BUDGET,
                        time_limit_secs=1000.0).solve()
    assert result.info["psd_polish_attempts"] == 0 and result.info["psd_polish"] == -1


def test_polish_stops_at_its_share_of_the_operations(lmi, monkeypatch):
    # a share of next to nothing and no floor: the first attempt starts, no
    # second one does (it took more than one to pass)
    monkeypatch.setattr(orv._solver, "_PSD_POLISH_FLOOR", 0.0)
    monkeypatch.setattr(orv._solver, "_PSD_POLISH_SHARE", 1e-300)
    result = orv.Solver(lmi, verbose=False, eps_abs=EPS, eps_rel=EPS, max_iters=BUDGET).solve()
    assert result.info["psd_polish_attempts"] == 1 and result.info["psd_polish"] == -1
