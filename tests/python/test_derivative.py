"""Derivatives of the solution map against central finite differences of
tightly solved problems, the adjoint against the forward mode, a QP with a
closed-form derivative, and the refusal of results without a solution."""
import math

import numpy as np
import pytest
import scipy.sparse as sp

import orv

TIGHT = dict(eps_abs=1e-11, eps_rel=1e-11, max_iters=200000, verbose=False)
STEP = 1e-5


# ------------------------------------------------ complementary cone pairs
# Each maker returns (s, y) for one block: s in K, y in K*, s'y = 0, strictly
# complementary, so that the solution map is differentiable there.

def _exp_pair(rng):
    """s on the exponential cone's boundary, y = -mu grad g(s) on the dual's."""
    u, v = rng.uniform(-1, 1), rng.uniform(0.5, 1.5)
    e = math.exp(u / v)
    s = np.array([u, v, v * e])
    y = rng.uniform(0.5, 1.5) * np.array([-e, -e * (1 - u / v), 1.0])
    return s, y


def _pow_pair(rng, a):
    u, v = rng.uniform(0.5, 1.5, 2)
    phi = u ** a * v ** (1 - a)
    sign = rng.choice([-1.0, 1.0])
    s = np.array([u, v, sign * phi])
    y = rng.uniform(0.5, 1.5) * np.array([a * phi / u, (1 - a) * phi / v, -sign])
    return s, y


def _psd_pair(rng, k, complex_):
    Z = rng.standard_normal((k, k)) + (1j * rng.standard_normal((k, k)) if complex_ else 0)
    V = np.linalg.qr(Z)[0]
    lam_s = np.array([2.0, 1.0] + [0.0] * (k - 2))
    lam_y = np.array([0.0, 0.0] + [1.5] * (k - 2))
    S = (V * lam_s) @ V.conj().T
    Y = (V * lam_y) @ V.conj().T
    pack = orv.hsvec if complex_ else orv.svec
    return pack(S), pack(Y)


def _soc_pairs(rng):
    """One boundary pair, one with s inside (y = 0), one with y inside (s = 0)."""
    u = rng.standard_normal(3)
    u /= np.linalg.norm(u)
    boundary = (np.concatenate([[1.0], u]), 0.7 * np.concatenate([[1.0], -u]))
    inside = (np.array([2.0, 0.3, -0.4]), np.zeros(3))
    polar = (np.zeros(3), np.array([2.0, -0.5, 0.2]))
    return [(4, boundary), (3, inside), (3, polar)]


def _box_pair():
    # t = 1; bounds [-1, 1], [-inf, 2], [0, inf], [-3, 3]; x at lower, upper, lower, free
    lower = np.array([-1.0, -np.inf, 0.0, -3.0])
    upper = np.array([1.0, 2.0, np.inf, 3.0])
    x = np.array([-1.0, 2.0, 0.0, 0.5])
    w = np.array([0.8, -0.6, 1.2, 0.0])
    s = np.concatenate([[1.0], x])
    y = np.concatenate([[-(w @ x)], w])
    return (lower, upper), s, y


def _case(kind, rng):
    """Cones and a complementary (s, y) with one cone kind (plus a nonnegative
    block so that every problem has some inequality rows)."""
    s_parts = [np.array([0.0, 1.3, 0.0]), ]
    y_parts = [np.array([0.9, 0.0, 0.4]), ]
    cones = dict(nonneg=3)
    if kind == "zero":
        cones["zero"] = 2
        s_parts.insert(0, np.zeros(2))
        y_parts.insert(0, rng.standard_normal(2))
    elif kind == "box":
        bounds, s, y = _box_pair()
        cones["box"] = bounds
        s_parts.append(s)
        y_parts.append(y)
    elif kind == "soc":
        pairs = _soc_pairs(rng)
        cones["soc"] = [q for q, _ in pairs]
        s_parts += [p[0] for _, p in pairs]
        y_parts += [p[1] for _, p in pairs]
    elif kind in ("psd", "complex_psd"):
        cones[kind] = [3]
        s, y = _psd_pair(rng, 3, kind == "complex_psd")
        s_parts.append(s)
        y_parts.append(y)
    elif kind in ("exp", "dual_exp"):
        cones[kind] = 2
        for _ in range(2):
            s, y = _exp_pair(rng)
            if kind == "dual_exp":
                s, y = y, s
            s_parts.append(s)
            y_parts.append(y)
    elif kind in ("power", "dual_power"):
        a = 0.3
        cones["power"] = [a, a] if kind == "power" else [-a, -a]
        for _ in range(2):
            s, y = _pow_pair(rng, a)
            if kind == "dual_power":
                s, y = y, s
            s_parts.append(s)
            y_parts.append(y)
    return orv.Cones(**cones), np.concatenate(s_parts), np.concatenate(y_parts)


def _problem(kind, seed, with_P=True):
    """A random problem whose optimum is the chosen (x, y, s)."""
    rng = np.random.default_rng(seed)
    cones, s, y = _case(kind, rng)
    m, n = s.size, 10  # more variables than active constraints: y is unique
    A = rng.standard_normal((m, n))
    x = rng.standard_normal(n)
    P = None
    c = -A.T @ y
    if with_P:
        B = rng.standard_normal((n, n))
        P = B @ B.T / n + 0.5 * np.eye(n)
        c -= P @ x
    problem = orv.Problem(P, c, A, A @ x + s, cones)
    return problem, (x, y, s)


def _direction(problem, rng):
    """A random change of the data, dA and dP on their patterns."""
    dA = problem.A.copy()
    dA.data = rng.standard_normal(dA.nnz)
    dP = None
    if problem.P is not None:
        dP = problem.P.copy()
        dP.data = rng.standard_normal(dP.nnz)
    return dict(dP=dP, dA=dA, db=rng.standard_normal(problem.m), dc=rng.standard_normal(problem.n))


def _moved(problem, h, d):
    P = None if problem.P is None else problem.P + h * d["dP"]
    return orv.Problem(P, problem.c + h * d["dc"], problem.A + h * d["dA"],
                       problem.b + h * d["db"], problem.cones)


def _solve(problem):
    result = orv.Solver(problem, **TIGHT).solve()
    assert result.status is orv.Status.SOLVED, result.status_line
    return result


KINDS = ["zero", "box", "soc", "psd", "complex_psd", "exp", "dual_exp", "power", "dual_power"]


@pytest.mark.parametrize("kind", KINDS)
def test_forward_matches_central_differences_and_adjoint_is_its_transpose(kind):
    problem, (x, y, s) = _problem(kind, seed=KINDS.index(kind))
    result = _solve(problem)
    # the construction's optimum is the solver's (an independent check of the data)
    np.testing.assert_allclose(result.x, x, atol=1e-7)
    deriv = orv.derivative(result, problem)
    assert deriv.method in ("lu", "dense-lu")
    rng = np.random.default_rng(100 + KINDS.index(kind))
    for _ in range(2):
        d = _direction(problem, rng)
        plus, minus = _solve(_moved(problem, STEP, d)), _solve(_moved(problem, -STEP, d))
        fd = np.concatenate([(plus.x - minus.x), (plus.y - minus.y), (plus.s - minus.s)]) / (2 * STEP)
        fw = np.concatenate(deriv.forward(**d))
        assert np.linalg.norm(fw - fd) <= 1e-5 * np.linalg.norm(fd), (fw, fd)

        u = [rng.standard_normal(problem.n), rng.standard_normal(problem.m),
             rng.standard_normal(problem.m)]
        dP, dA, db, dc = deriv.adjoint(*u)
        lhs = (dA.multiply(d["dA"]).sum() + db @ d["db"] + dc @ d["dc"]
               + (dP.multiply(d["dP"]).sum() if dP is not None else 0.0))
        rhs = sum(a @ b for a, b in zip(u, deriv.forward(**d)))
        assert lhs == pytest.approx(rhs, rel=1e-9, abs=1e-12)


def test_linear_program_and_a_full_symmetric_dP():
    """Without P (a vertex, the derivative comes from the active rows alone);
    a full symmetric dP gives the same as its upper triangle."""
    rng = np.random.default_rng(7)
    n, m = 3, 6
    A = rng.standard_normal((m, n))
    x = rng.standard_normal(n)
    s = np.array([0.0, 0.0, 0.0, 1.0, 2.0, 0.5])
    y = np.array([1.0, 0.5, 2.0, 0.0, 0.0, 0.0])
    problem = orv.Problem(None, -A.T @ y, A, A @ x + s, orv.Cones(nonneg=m))
    deriv = orv.derivative(_solve(problem), problem)
    d = _direction(problem, rng)
    plus, minus = _solve(_moved(problem, STEP, d)), _solve(_moved(problem, -STEP, d))
    dx, dy, _ = deriv.forward(**d)
    np.testing.assert_allclose(dx, (plus.x - minus.x) / (2 * STEP), rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(dy, (plus.y - minus.y) / (2 * STEP), rtol=1e-5, atol=1e-7)
    assert deriv.adjoint(dx=np.ones(n))[0] is None

    problem, _ = _problem("soc", seed=3)
    deriv = orv.derivative(_solve(problem), problem)
    U = sp.triu(sp.random(10, 10, density=1.0, random_state=1), format="csc")
    full = U + U.T - sp.diags(U.diagonal())
    for a, b in zip(deriv.forward(dP=U), deriv.forward(dP=full.toarray())):
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-14)


def test_equality_constrained_least_squares_has_its_closed_form_derivative():
    """minimise ½||F x - g||² subject to C x = d: [x; y] = K⁻¹ [F'g; d] with
    K = [[F'F, C'], [C, 0]], so dx/dd and dx/dq are blocks of K⁻¹, and the
    adjoint of dx in the direction e is K⁻¹' [e; 0]."""
    rng = np.random.default_rng(11)
    n, k, p = 5, 8, 2
    F, g = rng.standard_normal((k, n)), rng.standard_normal(k)
    C, dvec = rng.standard_normal((p, n)), rng.standard_normal(p)
    P, q = F.T @ F, -F.T @ g
    qp = orv.solve_qp(P, q, A=C, b=dvec, **TIGHT)
    assert qp.status is orv.Status.SOLVED
    Kinv = np.linalg.inv(np.block([[P, C.T], [C, np.zeros((p, p))]]))
    deriv = orv.derivative(qp)

    dd, dq = rng.standard_normal(p), rng.standard_normal(n)
    dx, dy, dz, dlo, dup = deriv.forward(db=dd, dq=dq)
    expect = Kinv @ np.concatenate([-dq, dd])
    np.testing.assert_allclose(dx, expect[:n], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(dy, expect[n:], rtol=1e-7, atol=1e-9)
    assert dz.size == 0 and not dlo.any() and not dup.any()

    e = rng.standard_normal(n)
    dP, gq, dG, dh, dA, gb, dlb, dub = deriv.adjoint(dx=e)
    w = Kinv.T @ np.concatenate([e, np.zeros(p)])
    np.testing.assert_allclose(gq, -w[:n], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(gb, w[n:], rtol=1e-7, atol=1e-9)
    # dx/dC and dx/dP from K: d[x; y] = -K⁻¹ [dP x + dC'y; dC x]
    x, y = qp.x, qp.y
    np.testing.assert_allclose(dA.toarray(), -(np.outer(y, w[:n]) + np.outer(w[n:], x)),
                               rtol=1e-6, atol=1e-8)
    full = -np.outer(w[:n], x)
    np.testing.assert_allclose(dP.toarray(), np.triu(full + full.T - np.diag(np.diag(full))),
                               rtol=1e-6, atol=1e-8)
    assert dG is None and dh is None


def test_qp_with_inequalities_and_bounds_against_finite_differences():
    """G x <= h and bounds, some active: every data argument including the
    bounds, and the multipliers z, lower, upper."""
    rng = np.random.default_rng(5)
    n, mi, me = 6, 3, 1
    B = rng.standard_normal((n, n))
    data = dict(P=B @ B.T / n + 0.2 * np.eye(n), q=3 * rng.standard_normal(n),
                G=rng.standard_normal((mi, n)), h=0.2 * rng.standard_normal(mi),
                A=rng.standard_normal((me, n)), b=rng.standard_normal(me),
                lb=np.array([-0.3, -np.inf, -0.2, -1.0, -np.inf, -0.1]),
                ub=np.array([0.3, 0.4, np.inf, 0.1, np.inf, 0.1]))
    qp = orv.solve_qp(**data, **TIGHT)
    assert qp.status is orv.Status.SOLVED
    active = (qp.lower > 1e-6).sum() + (qp.upper > 1e-6).sum() + (qp.z > 1e-6).sum()
    assert active >= 3  # the bounds and rows that make this case matter are in play
    deriv = orv.derivative(qp)

    names = ["P", "q", "G", "h", "A", "b", "lb", "ub"]
    d = {k: rng.standard_normal(np.shape(data[k])) for k in names}
    d["P"] = np.triu(d["P"])
    d["P"] = d["P"] + np.triu(d["P"], 1).T
    for k in ("lb", "ub"):
        d[k] = np.where(np.isfinite(data[k]), d[k], 0.0)

    def solved(h):
        moved = {k: data[k] + h * d[k] for k in names}
        out = orv.solve_qp(**moved, **TIGHT)
        assert out.status is orv.Status.SOLVED
        return np.concatenate([out.x, out.y, out.z, out.lower, out.upper])

    fd = (solved(STEP) - solved(-STEP)) / (2 * STEP)
    fw = np.concatenate(deriv.forward(**{"d" + k: v for k, v in d.items()}))
    assert np.linalg.norm(fw - fd) <= 1e-5 * np.linalg.norm(fd)

    u = [rng.standard_normal(v.size) for v in (qp.x, qp.y, qp.z, qp.lower, qp.upper)]
    grads = deriv.adjoint(*u)
    lhs = 0.0
    for k, g in zip(names, grads):
        g = g.toarray() if sp.issparse(g) else g
        v = np.triu(d[k]) if k == "P" else d[k]
        lhs += float(np.sum(g * v))
    rhs = sum(a @ b for a, b in zip(u, deriv.forward(**{"d" + k: v for k, v in d.items()})))
    assert lhs == pytest.approx(rhs, rel=1e-9)


@pytest.mark.parametrize("b, c, status", [
    ([-1.0, -1.0], [1.0], "INFEASIBLE"),    # x >= 1 and -x >= 1
    ([0.0, 5.0], [-1.0], "UNBOUNDED"),      # min -x, x >= 0
])
def test_refuses_results_without_a_solution(b, c, status):
    A = np.array([[-1.0], [1.0]]) if status == "INFEASIBLE" else np.array([[-1.0], [0.0]])
    problem = orv.Problem(None, c, A, b, orv.Cones(nonneg=2))
    result = orv.Solver(problem, verbose=False).solve()
    assert result.status.name == status
    with pytest.raises(ValueError, match=f"needs a solved result; this one is {status}"):
        orv.derivative(result, problem)


def test_bad_arguments_are_named():
    problem, _ = _problem("zero", seed=0)
    deriv = orv.derivative(_solve(problem), problem)
    with pytest.raises(ValueError, match="dA has shape"):
        deriv.forward(dA=np.ones((2, 2)))
    with pytest.raises(ValueError, match="db has .* entries but the data it perturbs has"):
        deriv.forward(db=np.ones(problem.m + 1))
    # perturbations are checked as the data is: numbers given as text or
    # booleans were read as numbers
    with pytest.raises(TypeError, match="dc must hold real numbers"):
        deriv.forward(dc=["1"] * problem.n)
    with pytest.raises(TypeError, match="dA must hold real numbers, got bool"):
        deriv.forward(dA=np.ones((problem.m, problem.n), dtype=bool))
    with pytest.raises(ValueError, match="dy has a non-finite"):
        deriv.adjoint(dy=np.full(problem.m, np.nan))
    with pytest.raises(TypeError, match="needs the problem"):
        orv.derivative(_solve(problem))
    with pytest.raises(ValueError, match="method must be"):
        orv.derivative(_solve(problem), problem, method="qr")


def test_degenerate_point_falls_back_to_least_squares():
    """min x1 + x2 over x >= 0 with a redundant copy of each row: y is not
    unique, J is singular; 'auto' answers by LSMR, 'lu' refuses."""
    A = -np.vstack([np.eye(2), np.eye(2)])
    problem = orv.Problem(None, [1.0, 1.0], A, np.zeros(4), orv.Cones(nonneg=4))
    result = _solve(problem)
    with pytest.raises(ValueError, match="singular"):
        orv.derivative(result, problem, method="lu")
    deriv = orv.derivative(result, problem)
    assert deriv.method == "lsmr"
    dx, _, _ = deriv.forward(db=-np.array([1.0, 2.0, 1.0, 2.0]))
    # raising the lower bound of the first copies moves x with them
    np.testing.assert_allclose(dx, [1.0, 2.0], atol=1e-6)


def test_adjoint_batch_on_solve_batch_results():
    """Many adjoints on the batch threads give each problem's own gradient
    (no state shared between the threads' factorisations), in order; an
    unsolved result is named before any work starts."""
    problems = [_problem(kind, seed=k)[0] for k, kind in enumerate(KINDS)]
    results = orv.solve_batch(problems, orv.Settings(**TIGHT), workers=4)
    rng = np.random.default_rng(3)
    cots = [(rng.standard_normal(p.n), rng.standard_normal(p.m), None) for p in problems]
    grads = orv.adjoint_batch(results, problems, cots, workers=4)
    assert len(grads) == len(problems)
    for r, p, ct, g in zip(results, problems, cots, grads):
        one = orv.derivative(r, p).adjoint(*ct)
        np.testing.assert_allclose(g[1].toarray(), one[1].toarray(), rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(g[3], one[3], rtol=1e-12, atol=1e-14)

    infeasible = orv.Problem(None, [1.0], [[-1.0], [1.0]], [-1.0, -1.0], orv.Cones(nonneg=2))
    bad = orv.solve_batch([problems[0], infeasible], orv.Settings(verbose=False))
    with pytest.raises(ValueError, match=r"results\[1\] is INFEASIBLE"):
        orv.adjoint_batch(bad, [problems[0], infeasible], cots[:1] * 2)
