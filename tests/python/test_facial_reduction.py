"""Facial reduction of semidefinite programs whose dual has no interior.

Graph equipartition, maximise 1'y subject to L/4 - Diag(y) - z J >= 0 (J
the all-ones matrix), is the solver's primal with the variable z of no
cost; its dual min <L/4, X> s.t. diag(X) = 1, <J, X> = 0, X >= 0 has no
strictly feasible X (X 1 = 0 is forced) and the primal optimum is reached
only as z runs to infinity. Without the reduction the iteration crawls; the
package drops z, solves on the face X = V W V' (V spanning the complement of
the ones vector) and maps the solution back.
"""
import itertools
import json
import math

import numpy as np
import pytest
import scipy.sparse as sp

import orv
from helpers import assignment_relaxation_lmi, cone_violation, kkt_errors, Problem as Record, svec

EPS = dict(eps_abs=1e-6, eps_rel=1e-6, verbose=False)
# iterations the reduced equipartitions of order 12 take: 175-250 measured;
# without the reduction they end at 20,000 with the objective 1e-3 off
BUDGET = 1000


def equipartition(L, bound=None):
    """max 1'y s.t. L/4 - Diag(y) - z J >= 0 in the solver's form (x = (y,
    z), cost -1 on y); with ``bound``, also the row z <= bound (a
    nonnegative row on the dropped variable)."""
    k = L.shape[0]
    cols = [svec(np.diag(np.eye(k)[i])) for i in range(k)] + [svec(np.ones((k, k)))]
    A = np.column_stack(cols)
    b = svec(L / 4)
    cone = {"s": [k]}
    if bound is not None:
        A = np.vstack([np.r_[np.zeros(k), 1.0], A])
        b = np.r_[bound, b]
        cone = {"l": 1, "s": [k]}
    return Record(sp.csc_matrix(A), b, np.r_[-np.ones(k), 0.0], cone)


def circulant_laplacian(k, rng):
    """Laplacian of a weighted circulant graph: its smallest nonzero
    eigenvalue lam_2 has a Fourier pair (cos, sin) of eigenvectors, whose
    X = cc' + ss' has unit diagonal and X 1 = 0; so the optimum of
    min <L/4, X> is k lam_2 / 4 (<L, X> >= lam_2 tr X on the complement of
    1, attained there)."""
    weights = rng.uniform(0.5, 2.0, size=k // 2)
    first = np.zeros(k)
    for offset, w in enumerate(weights, start=1):
        first[offset] += w
        first[-offset] += w
    W = np.array([np.roll(first, i) for i in range(k)])
    np.fill_diagonal(W, 0.0)
    return np.diag(W.sum(axis=1)) - W


def random_laplacian(k, rng):
    W = np.triu(rng.uniform(size=(k, k)) < 0.3, 1) * rng.uniform(0.5, 2.0, size=(k, k))
    W = W + W.T
    return np.diag(W.sum(axis=1)) - W


def solve(record, **settings):
    problem = orv.Problem(None, record.c, record.A, record.b, record.cone)
    return orv.Solver(problem, **{**EPS, **settings}).solve()


def assert_certified(record, res, tol=1e-6):
    """Optimality from the returned point alone: primal and dual feasible
    (s in K, y in K*, residuals) with a zero gap, in the caller's space."""
    pri, dua, gap = kkt_errors(record, res.x, res.y, res.s)
    assert max(pri, dua, gap) < tol, (pri, dua, gap)
    assert cone_violation(res.s, record.cone) < 1e-9
    assert cone_violation(res.y, record.cone, dual=True) < 1e-9
    assert math.isclose(res.objective, record.c @ res.x, rel_tol=1e-12, abs_tol=1e-12)
    assert not res.relative_only


@pytest.mark.parametrize("graph, bound", [
    ("circulant", None),
    ("random", None),
    # a bound on the dropped variable, left slack once it runs off
    ("random", 5.0),
])
def test_equipartition_solves_within_budget(graph, bound):
    rng = np.random.default_rng(12)
    L = circulant_laplacian(12, rng) if graph == "circulant" else random_laplacian(12, rng)
    record = equipartition(L, bound)
    res = solve(record, max_iters=BUDGET)
    assert res.status == orv.Status.SOLVED
    assert res.iterations <= BUDGET
    record_info = res.info["facial_reduction"]
    assert record_info["orders_before"] == [12] and record_info["orders_after"] == [11]
    assert record_info["columns_dropped"] == [12]
    assert record_info["nonneg_rows_dropped"] == (0 if bound is None else 1)
    assert not record_info["fallback"]
    assert_certified(record, res)
    if graph == "circulant":
        lam2 = np.linalg.eigvalsh(L)[1]
        assert abs(res.objective + 12 * lam2 / 4) < 1e-5 * 12 * lam2 / 4
    # the dual's X spans the complement of the ones vector only
    X = orv.smat(res.y[-78:])
    assert np.abs(X @ np.ones(12)).max() < 1e-9
    assert np.abs(np.diag(X) - 1).max() < 1e-5
    plain = solve(record, max_iters=BUDGET, facial_reduction=False)
    assert "facial_reduction" not in plain.info
    if graph == "random":
        # the problem as given does not converge within the same budget (the
        # circulant's optimum is attained at a finite z: it does)
        assert plain.status == orv.Status.SOLVED_INACCURATE


def test_no_certificate_leaves_the_solve_untouched():
    """Near misses of a certificate: a cost on z, an indefinite direction
    (J plus an off-diagonal pair beyond it), and z also in an equality. No
    reduction, and the same iterates as with it turned off."""
    rng = np.random.default_rng(3)
    L = random_laplacian(8, rng)
    costly = equipartition(L)
    costly.c[-1] = -1.0
    indefinite = equipartition(L)
    A = indefinite.A.toarray()
    A[1, -1] += 3.0  # entry (1, 0) of the direction: |F_10| > sqrt(F_00 F_11)
    indefinite.A = sp.csc_matrix(A)
    equality = equipartition(L)
    equality.A = sp.csc_matrix(np.vstack([np.r_[np.zeros(8), 1.0], equality.A.toarray()]))
    equality.b = np.r_[0.0, equality.b]
    equality.cone = {"z": 1, "s": [8]}
    for record in (costly, indefinite, equality):
        on = solve(record, max_iters=400)
        off = solve(record, max_iters=400, facial_reduction=False)
        assert "facial_reduction" not in on.info
        assert on.iterations == off.iterations
        assert np.array_equal(on.x, off.x) and np.array_equal(on.y, off.y)


@pytest.mark.parametrize("k", [8, 12])
def test_reduced_infeasible_and_unbounded_equipartitions_get_certificates(k):
    """Certificates through the reduction: y_0, y_1 >= 100 cannot hold, as
    v'(L/4 - Diag(y) - z J)v >= 0 for v = e_0 - e_1 (v'Jv = 0) bounds
    y_0 + y_1 by v'Lv/4 whatever z; and the cost 1'y is unbounded below (y
    to -infinity). At order 8 the face's eigenvector basis leaves mapped
    entries of 1e-15 beside entries of 1, and kept as data they made both
    certificate tests fail: 2,000 iterations and FAILURE, where the problem
    as given gets its certificate in a few hundred."""
    record = equipartition(random_laplacian(k, np.random.default_rng(1)))
    bounds = np.zeros((2, k + 1))
    bounds[0, 0] = bounds[1, 1] = -1.0
    infeasible = Record(sp.csc_matrix(np.vstack([bounds, record.A.toarray()])),
                        np.r_[-100.0, -100.0, record.b], record.c, {"l": 2, "s": [k]})
    unbounded = Record(record.A, record.b, np.r_[np.ones(k), 0.0], record.cone)
    for case, status in ((infeasible, orv.Status.INFEASIBLE), (unbounded, orv.Status.UNBOUNDED)):
        res = solve(case, max_iters=BUDGET)
        assert res.status == status, (res.status, res.iterations)
        assert res.info["facial_reduction"]["orders_after"] == [k - 1]
        if status == orv.Status.INFEASIBLE:
            y = res.y  # y in K*, A'y = 0, b'y < 0
            assert case.b @ y < 0
            assert np.abs(case.A.T @ y).max() < 1e-6 * -(case.b @ y)
            assert cone_violation(y, case.cone, dual=True) < 1e-9 * np.abs(y).max()
        else:
            x, s = res.x, res.s  # A x + s = 0, s in K, c'x < 0
            assert case.c @ x < 0
            assert np.abs(case.A @ x + s).max() < 1e-6 * -(case.c @ x)
            assert cone_violation(s, case.cone) < 1e-9 * np.abs(s).max()


def test_update_keeps_or_rebuilds_the_reduction():
    rng = np.random.default_rng(5)
    L = random_laplacian(10, rng)
    record = equipartition(L)
    problem = orv.Problem(None, record.c, record.A, record.b, record.cone)
    solver = orv.Solver(problem, **EPS, max_iters=20000)
    first = solver.solve()
    # a new b (another graph) keeps the certificate: still reduced, and
    # certified in the caller's terms
    L2 = random_laplacian(10, np.random.default_rng(6))
    solver.update(b=svec(L2 / 4))
    second = solver.solve(warm_start=first)
    record2 = equipartition(L2)
    assert second.status == orv.Status.SOLVED and "facial_reduction" in second.info
    assert_certified(record2, second)
    # a cost on z breaks it: <J, X> = 1 has an interior, solved as given
    c = record.c.copy()
    c[-1] = -1.0
    solver.update(c=c)
    third = solver.solve()
    record2.c = c
    assert third.status == orv.Status.SOLVED and "facial_reduction" not in third.info
    assert_certified(record2, third, tol=1e-5)
    assert abs(np.ones(10) @ orv.smat(third.y) @ np.ones(10) - 1.0) < 1e-5
    # the cost taken off z again: reduced once more, within the budget
    # (solved as given it ended at the 20,000 limit)
    solver.update(c=record.c)
    fourth = solver.solve()
    record2.c = record.c
    assert fourth.status == orv.Status.SOLVED and "facial_reduction" in fourth.info
    assert fourth.iterations <= BUDGET
    assert_certified(record2, fourth)


def test_update_of_b_far_from_the_set_up_keeps_the_reduction():
    """A b 100 times larger has the data equilibrated anew (the solver is set
    up again) with the reduction found before, mapped to the new b: the
    optimum scales with b, and the point is certified in the caller's terms."""
    record = equipartition(random_laplacian(10, np.random.default_rng(9)))
    problem = orv.Problem(None, record.c, record.A, record.b, record.cone)
    solver = orv.Solver(problem, **EPS, max_iters=BUDGET)
    first = solver.solve()
    solver.update(b=100.0 * record.b)
    second = solver.solve()
    assert second.status == orv.Status.SOLVED and "facial_reduction" in second.info
    assert abs(second.objective - 100.0 * first.objective) < 1e-5 * abs(second.objective)
    record.b = 100.0 * record.b
    assert_certified(record, second)


def test_warm_start_and_derivative_of_a_reduced_solve():
    rng = np.random.default_rng(8)
    record = equipartition(random_laplacian(10, rng))
    problem = orv.Problem(None, record.c, record.A, record.b, record.cone)
    solver = orv.Solver(problem, **EPS, max_iters=BUDGET)
    first = solver.solve()
    again = solver.solve(warm_start=first)
    assert again.status == orv.Status.SOLVED and again.iterations < first.iterations
    # the optimum is attained only in the limit: no derivative there
    with pytest.raises(ValueError, match="facial reduction"):
        orv.derivative(first, problem)


def test_mapped_point_short_of_the_tolerance_is_not_called_solved():
    """At eps 1e-10 the dropped variable must go to about 1e7, where the
    rounding of b - A x (1e-16 of its size) keeps the caller's primal
    residual above the tolerance: the reduced solve ends solved, its mapped
    point does not pass, and neither the tighter reduced solves nor the
    problem as given finish; the result is the limit's, with the mapped
    point as the nearer one."""
    record = equipartition(random_laplacian(10, np.random.default_rng(4)))
    res = solve(record, eps_abs=1e-10, eps_rel=1e-10, max_iters=2000)
    assert res.status == orv.Status.SOLVED_INACCURATE and res.limit == "max_iters"
    # the reduced, tighter and unreduced solves share the one iteration limit
    assert res.iterations == 2000 and 0 < res.info["facial_reduction"]["fallback_iter"] < 2000
    reference = solve(record)
    assert_certified(record, reference)
    assert abs(res.objective - reference.objective) < 1e-6 * abs(reference.objective)


def test_staged_solve_without_the_reduction_keeps_to_the_iteration_limit():
    """Solved as given, the equipartition passes the loose stage of the
    semidefinite solve (eps 1e-4, 825 iterations), its polish fails (the
    optimum is not attained), and the solve at the tolerances goes on from
    that point: within what the loose stage left of max_iters, not a whole
    max_iters more."""
    record = equipartition(random_laplacian(8, np.random.default_rng(1)))
    res = solve(record, facial_reduction=False, max_iters=2000)
    assert res.status == orv.Status.SOLVED_INACCURATE and res.limit == "max_iters"
    assert res.iterations == 2000


def test_command_reduces_a_file_unless_told_not_to(tmp_path, capsys):
    from orv._cli import main

    record = equipartition(random_laplacian(12, np.random.default_rng(12)))
    path = str(tmp_path / "gpp12.dat-s")
    orv.io.write_sdpa(orv.Problem(None, record.c, record.A, record.b, record.cone), path)
    runs = {}
    for flag in ([], ["--no-facial-reduction"]):
        out = str(tmp_path / "result.json")
        code = main(["solve", path, "--eps-abs", "1e-6", "--eps-rel", "1e-6", "--max-iters",
                     str(BUDGET), "--quiet", "--json", out] + flag)
        with open(out, encoding="utf-8") as f:
            runs[bool(flag)] = (code, json.load(f))
    code, on = runs[False]
    assert code == 0 and on["status"] == "SOLVED"
    assert on["info"]["facial_reduction"]["columns_dropped"] == [12]
    assert abs(on["objective"] - solve(record).objective) < 1e-9
    code, off = runs[True]
    assert code == 1 and off["status"] == "SOLVED_INACCURATE"
    assert "facial_reduction" not in off["info"]


def assignment_relaxation(k, rng):
    """The relaxation of a quadratic assignment of order k (see
    helpers.assignment_relaxation_lmi) as a record, with D and F."""
    F0, mats, cost, D, F = assignment_relaxation_lmi(k, rng)
    A = np.column_stack([-svec(M) for M in mats])
    return Record(sp.csc_matrix(A), svec(F0), cost, {"s": [F0.shape[0]]}), D, F


def cheapest_assignment(D, F):
    k = D.shape[0]
    return min(sum(D[a, c] * F[p[a], p[c]] for a in range(k) for c in range(k))
               for p in itertools.permutations(range(k)))


# the order-5 relaxation of seed 3 reduced: 225 iterations measured; as
# given it needs 8,800
ASSIGNMENT_BUDGET = 2000


def test_assignment_relaxation_is_reduced_by_a_combination_of_columns():
    k = 5
    record, D, F = assignment_relaxation(k, np.random.default_rng(3))
    res = solve(record, max_iters=ASSIGNMENT_BUDGET)
    assert res.status == orv.Status.SOLVED and res.iterations <= ASSIGNMENT_BUDGET
    info = res.info["facial_reduction"]
    assert info["orders_before"] == [k * k + 1]
    assert info["orders_after"] == [(k - 1) ** 2 + 1]
    assert info["combinations"] == 1 and not info["fallback"]
    # certified in the caller's space; the primal residual against ||b||, not
    # the slack's size (which grows with the step along the certificate)
    pri, dua, gap = kkt_errors(record, res.x, res.y, res.s)
    assert max(pri, dua, gap) < 1e-6, (pri, dua, gap)
    residual = np.abs(record.A @ res.x + res.s - record.b).max()
    assert residual < 1e-5 * (1 + np.abs(record.b).max()), residual
    assert cone_violation(res.s, record.cone) < 1e-9
    assert cone_violation(res.y, record.cone, dual=True) < 1e-9
    # this relaxation is tight: its optimum is minus the cheapest assignment
    best = cheapest_assignment(D, F)
    assert abs(res.objective + best) < 1e-5 * best
    # the dual's Y keeps X's row sums: Y [-1; e kron e_j] = 0
    Y = orv.smat(res.y)
    for j in range(k):
        u = np.r_[-1.0, np.kron(np.ones(k), np.eye(k)[j])]
        assert np.abs(Y @ u).max() < 1e-9
    plain = solve(record, max_iters=ASSIGNMENT_BUDGET, facial_reduction=False)
    assert plain.status != orv.Status.SOLVED
    # a warm start goes into the reduced problem's columns (those left out
    # there as combinations of others folded into them): it stops at once
    problem = orv.Problem(None, record.c, record.A, record.b, record.cone)
    solver = orv.Solver(problem, **EPS, max_iters=ASSIGNMENT_BUDGET)
    first = solver.solve()
    warm = solver.solve(warm_start=first)
    assert warm.status == orv.Status.SOLVED and warm.iterations < first.iterations // 4
    # the certificate needs c'h = 0, and the reduced problem's left-out
    # columns costs that follow the kept ones': a cost breaking either makes
    # the problem unbounded (along h, or along the left-out column's direction
    # with h making up its slack), which a reduction kept from before would
    # hide behind a finite optimum; the old cost brings the reduction back
    level = solver._facial.levels[0]
    h, pivot = level.direction, level.column
    assert info["dependent_columns"] > 0
    j = int(level.dependent[0])
    unit = np.eye(record.n)
    for change in (unit[1], unit[j] - h[j] / h[pivot] * unit[pivot]):
        solver.update(c=record.c + change)
        assert solver.solve().status == orv.Status.UNBOUNDED
    solver.update(c=record.c)
    again = solver.solve()
    assert again.status == orv.Status.SOLVED and "facial_reduction" in again.info
    assert abs(again.objective + best) < 1e-5 * best


@pytest.mark.parametrize("f", [
    np.ones(13),  # an odd count: a group is carried up a level unmerged
    np.r_[0.0, 2.0, 0.0, 0.0, -1.0, 3.0],  # zeros: their unit vectors
    np.geomspace(1e-3, 1e3, 40) * np.resize([1.0, -1.0], 40),
    np.r_[np.zeros(5), 1.0],  # one nonzero: no tree vector
])
def test_sparse_complement_basis_is_orthonormal_and_short(f):
    from orv._facial import _complement_basis

    V = _complement_basis(f)
    n = f.size
    assert V.shape == (n, n - 1)
    assert np.abs(V.T @ V - np.eye(n - 1)).max() < 1e-14
    assert np.abs(V.T @ f).max() < 1e-13 * np.abs(f).max()
    support = np.count_nonzero(f)
    depth = math.ceil(math.log2(support)) if support > 1 else 0
    assert (V != 0).sum(axis=1).max() <= max(depth, 1)


def test_sparse_face_maps_columns_as_the_dense_path():
    """The map of sparse columns V'M V packed, from the nonzeros of V's rows,
    against the dense sums over every packed pair: diagonal entries,
    off-diagonal ones, several entries meeting in one column, and a column of
    many entries (the dense path for it)."""
    from orv._facial import _complement_basis, _Face

    k = 40
    rng = np.random.default_rng(7)
    face = _Face(_complement_basis(rng.uniform(0.5, 2.0, k)))
    assert face._rows is not None
    size = k * (k + 1) // 2
    # a diagonal entry and two off-diagonal ones (packed rows 0, 1, 2)
    first = sp.csc_matrix(([1.5, -2.0, 0.5], ([0, 1, 2], [0, 0, 0])), shape=(size, 1))
    cols = [sp.random(size, 1, density=d, random_state=seed, format="csc")
            for seed, d in enumerate((1 / size, 3 / size, 0.01, 0.02))]
    dense_col = rng.standard_normal((size, 1))
    M = sp.hstack([first] + cols + [sp.csc_matrix((size, 1)),
                                    sp.csc_matrix(dense_col)]).tocsc()
    fast = face.forward_columns(M).toarray()
    face._rows = None
    slow = face.forward_columns(M).toarray()
    expected = np.stack([face.forward(M[:, j].toarray().ravel()) for j in range(M.shape[1])],
                        axis=1)
    assert np.abs(slow - expected).max() < 1e-12 * np.abs(expected).max()
    assert np.abs(fast - expected).max() < 1e-12 * np.abs(expected).max()


def test_large_equipartition_reduces_onto_a_sparse_face(monkeypatch):
    """With the reduced A past the budget of an eigenvector basis (lowered to
    0 here), the face of an equipartition takes the sparse orthonormal
    basis: the mapped diagonal constraints stay sparse, and the solve
    reaches the circulant graph's known optimum, certified in the caller's
    terms."""
    import orv._facial as facial

    monkeypatch.setattr(facial, "_DENSE_FACE_ENTRIES", 0)
    k = 40
    L = circulant_laplacian(k, np.random.default_rng(40))
    record = equipartition(L)
    problem = orv.Problem(None, record.c, record.A, record.b, record.cone)
    reduction = facial.find_reduction(problem)
    # an eigenvector basis fills each of the k columns (780 entries each)
    assert reduction.reduced._A.nnz < 0.1 * k * (k - 1) * k / 2
    res = solve(record, max_iters=5000)
    assert res.status == orv.Status.SOLVED
    assert not res.info["facial_reduction"]["fallback"]
    assert_certified(record, res)
    lam2 = np.linalg.eigvalsh(L)[1]
    assert abs(res.objective + k * lam2 / 4) < 1e-5 * k * lam2 / 4


def test_assignment_relaxation_with_a_row_the_certificate_makes_slack():
    """The bound tr(F0 + sum x_i F_i) >= -1000 on the LMI's slack as a
    nonnegative row: the certificate's direction raises that trace, so the
    row is dropped with the face (its dual is zero on every dual solution)
    and the optimum is the relaxation's."""
    k = 5
    record, D, F = assignment_relaxation(k, np.random.default_rng(3))
    order = k * k + 1
    A = record.A.toarray()
    diagonal = [i * order - i * (i - 1) // 2 for i in range(order)]  # packed (i, i)
    trace_row = A[diagonal].sum(axis=0)  # -tr F_i
    record = Record(sp.csc_matrix(np.vstack([trace_row, A])),
                    np.r_[1e3 + record.b[diagonal].sum(), record.b], record.c,
                    {"l": 1, "s": [order]})
    res = solve(record, max_iters=ASSIGNMENT_BUDGET)
    assert res.status == orv.Status.SOLVED
    info = res.info["facial_reduction"]
    assert info["nonneg_rows_dropped"] == 1 and info["combinations"] == 1
    assert res.y[0] == 0.0
    pri, dua, gap = kkt_errors(record, res.x, res.y, res.s)
    assert max(pri, dua, gap) < 1e-6, (pri, dua, gap)
    assert cone_violation(res.s, record.cone) < 1e-9
    assert cone_violation(res.y, record.cone, dual=True) < 1e-9
    best = cheapest_assignment(D, F)
    assert abs(res.objective + best) < 1e-5 * best
