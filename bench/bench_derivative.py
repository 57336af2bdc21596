"""Cost of the derivative of a solution against the solve, and its accuracy.

For each family the table shows the solve (set-up and iterations, default
tolerances), the derivative's set-up (the cone derivative and the sparse LU of
its linear system), one adjoint (one solve with the factors and the
gradients on the data's patterns) and their ratio to the solve:

- QP n = 1,000 and n = 30,000: banded P (tridiagonal), n/2 banded
  inequality rows (5 entries a row), one dense budget equality, bounds
  -1 <= x <= 1 (solve_qp; the adjoint is the QP form's);
- SOCP: 200 second-order cones of length 10 over 400 variables;
- SDP: one semidefinite block of order 40 and 60 linear constraints;

and the time of orv.adjoint_batch over 32 QPs (n = 2,000) on 1, 2, 4 and
all workers.

Agreement: for a small problem of each kind (and one of each cone kind of
the exponential and power families) solved tightly (eps 1e-11), the
relative error of the forward derivative against central differences with a
step of 1e-5 in one random direction of all the data.

Every time is the best of a few repeats; the machine may be shared: read the
ratios.

Usage: .venv/bin/python bench/bench_derivative.py [--quick] [--plot bench_derivative.png]
"""
import argparse
import math
import time

import numpy as np
import scipy.sparse as sp

import orv
from orv._batch import usable_cores

SETTINGS = dict(verbose=False)
TIGHT = dict(verbose=False, eps_abs=1e-11, eps_rel=1e-11, max_iters=200000)


def best(fn, repeats):
    out, t_best = None, math.inf
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        t_best = min(t_best, time.perf_counter() - t)
    return out, t_best


# ---------------------------------------------------------------- problems

def random_qp(n, seed=0):
    """Banded data (a control or smoothing problem's structure): P
    tridiagonal plus a diagonal, each inequality row 5 entries among 20
    neighbouring columns, so that the factorisations stay sparse at n =
    30,000."""
    rng = np.random.default_rng(seed)
    off = rng.uniform(-0.4, 0.4, n - 1)
    P = sp.diags([off, rng.uniform(1.0, 2.0, n), off], [-1, 0, 1], format="csc")
    mi = n // 2
    rows = np.repeat(np.arange(mi), 5)
    start = rng.integers(0, n - 20, mi)
    cols = (start[:, None] + np.sort(rng.choice(20, (mi, 5)), axis=1)).ravel()
    G = sp.csc_matrix((rng.standard_normal(5 * mi), (rows, cols)), shape=(mi, n))
    G.sum_duplicates()
    x0 = rng.uniform(-0.5, 0.5, n)
    h = G @ x0 + rng.uniform(0.0, 0.5, mi)
    return dict(P=P, q=rng.standard_normal(n), G=G, h=h, A=np.ones((1, n)),
                b=np.array([x0.sum()]), lb=-np.ones(n), ub=np.ones(n))


def random_socp(cones, length, n, seed=0):
    """min c'x + ½|x|² over A x + s = b, s in SOC^cones, with a known optimum
    (half the cones on their boundary, with multipliers there)."""
    rng = np.random.default_rng(seed)
    m = cones * length
    s, y = np.zeros(m), np.zeros(m)
    for k in range(cones):
        u = rng.standard_normal(length - 1)
        u /= np.linalg.norm(u)
        rows = slice(k * length, (k + 1) * length)
        if k % 2:
            s[rows] = np.concatenate([[1.0], u])
            y[rows] = rng.uniform(0.5, 1.5) * np.concatenate([[1.0], -u])
        else:
            s[rows] = np.concatenate([[2.0], 0.5 * u])
    A = sp.random(m, n, density=0.05, random_state=seed, data_rvs=rng.standard_normal).tocsc()
    A = sp.vstack([A, sp.identity(n)]).tocsc()  # x >= -1 keeps it bounded and well posed
    x = rng.uniform(-0.5, 0.5, n)
    s = np.concatenate([s, np.zeros(0)])
    A = A[:m]
    P = sp.identity(n, format="csc")
    return orv.Problem(P, -P @ x - A.T @ y, A, A @ x + s, orv.Cones(soc=[length] * cones))


def random_sdp(k, mrows, seed=0):
    """A problem with one semidefinite block and a known optimum: slack S of
    rank k - r and a complementary multiplier Y of rank r."""
    rng = np.random.default_rng(seed)
    V = np.linalg.qr(rng.standard_normal((k, k)))[0]
    # Y of rank r with r(r+1)/2 <= mrows, so that y is unique (a Y of rank
    # k/2 leaves it a face of multipliers: the derivative's system singular)
    r = max(1, int((math.isqrt(8 * mrows + 1) - 1) // 2))
    r = min(r, k - 1)
    S = (V[:, r:] * rng.uniform(0.5, 1.5, k - r)) @ V[:, r:].T
    Y = (V[:, :r] * rng.uniform(0.5, 1.5, r)) @ V[:, :r].T
    s, y = orv.svec(S), orv.svec(Y)
    m = s.size
    A = rng.standard_normal((m, mrows))
    x = rng.standard_normal(mrows)
    P = np.eye(mrows)
    return orv.Problem(P, -P @ x - A.T @ y, A, A @ x + s, orv.Cones(psd=[k]))


# ------------------------------------------------------------- measurement

def time_qp(n, repeats):
    data = random_qp(n)
    qp, t_solve = best(lambda: orv.solve_qp(**data, **SETTINGS), repeats)
    deriv, t_setup = best(lambda: orv.derivative(qp), repeats)
    gx = np.ones(n)
    _, t_adj = best(lambda: deriv.adjoint(dx=gx), repeats)
    return qp.status, deriv.method, t_solve, t_setup, t_adj


def time_cone(problem, repeats):
    def run():
        return orv.Solver(problem, **SETTINGS).solve()
    result, t_solve = best(run, repeats)
    deriv, t_setup = best(lambda: orv.derivative(result, problem), repeats)
    gx = np.ones(problem.n)
    _, t_adj = best(lambda: deriv.adjoint(dx=gx), repeats)
    return result.status, deriv.method, t_solve, t_setup, t_adj


def fd_error(problem, seed=0, step=1e-5):
    rng = np.random.default_rng(seed)
    base = orv.Solver(problem, **TIGHT).solve()
    dA = problem.A.copy()
    dA.data = rng.standard_normal(dA.nnz)
    dP = None
    if problem.P is not None:
        dP = problem.P.copy()
        dP.data = rng.standard_normal(dP.nnz)
    db, dc = rng.standard_normal(problem.m), rng.standard_normal(problem.n)

    def solved(h):
        P = None if dP is None else problem.P + h * dP
        r = orv.Solver(orv.Problem(P, problem.c + h * dc, problem.A + h * dA,
                                   problem.b + h * db, problem.cones), **TIGHT).solve()
        return np.concatenate([r.x, r.y, r.s]), r.status

    plus, st1 = solved(step)
    minus, st2 = solved(-step)
    fd = (plus - minus) / (2 * step)
    fw = np.concatenate(orv.derivative(base, problem).forward(dP=dP, dA=dA, db=db, dc=dc))
    ok = all(st is orv.Status.SOLVED for st in (base.status, st1, st2))
    return np.linalg.norm(fw - fd) / np.linalg.norm(fd), ok


def three_dim_problem(kind, seed=0):
    """One exponential or power cone family problem with a known optimum:
    four cones on their boundary (s and y complementary) over 14 variables."""
    rng = np.random.default_rng(seed)
    s_parts, y_parts = [], []
    for _ in range(4):
        if kind.endswith("exp"):
            u, v = rng.uniform(-1, 1), rng.uniform(0.5, 1.5)
            e = math.exp(u / v)
            p, d = np.array([u, v, v * e]), rng.uniform(0.5, 1.5) * np.array([-e, -e * (1 - u / v), 1.0])
        else:
            a = 0.3
            u, v = rng.uniform(0.5, 1.5, 2)
            phi = u ** a * v ** (1 - a)
            p = np.array([u, v, phi])
            d = rng.uniform(0.5, 1.5) * np.array([a * phi / u, (1 - a) * phi / v, -1.0])
        if kind.startswith("dual"):
            p, d = d, p
        s_parts.append(p)
        y_parts.append(d)
    s, y = np.concatenate(s_parts), np.concatenate(y_parts)
    cones = {"exp": orv.Cones(exp=4), "dual_exp": orv.Cones(dual_exp=4),
             "power": orv.Cones(power=[0.3] * 4), "dual_power": orv.Cones(power=[-0.3] * 4)}[kind]
    n = 14
    A = rng.standard_normal((12, n))
    x = rng.standard_normal(n)
    return orv.Problem(np.eye(n), -x - A.T @ y, A, A @ x + s, cones)


def qp_as_problem(n):
    from orv._qp import qp_problem
    return qp_problem(**random_qp(n))[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller problems, one repeat")
    parser.add_argument("--plot", default=None, help="save a bar chart of the ratios here")
    args = parser.parse_args()
    repeats = 1 if args.quick else 3
    big = 5000 if args.quick else 30000

    rows = []
    for label, run in [
        ("QP n=1,000", lambda: time_qp(1000, repeats)),
        (f"QP n={big:,}", lambda: time_qp(big, 1)),
        ("SOCP 200 x 10", lambda: time_cone(random_socp(200, 10, 400), repeats)),
        ("SDP order 40", lambda: time_cone(random_sdp(40, 60), repeats)),
    ]:
        status, method, t_solve, t_setup, t_adj = run()
        rows.append((label, status, method, t_solve, t_setup, t_adj))

    print(f"{'problem':16} {'status':8} {'method':6} {'solve s':>9} {'deriv set-up s':>15} "
          f"{'adjoint s':>10} {'(set-up+adjoint)/solve':>23}")
    for label, status, method, t_solve, t_setup, t_adj in rows:
        print(f"{label:16} {status.name:8} {method:6} {t_solve:9.4f} {t_setup:15.4f} "
              f"{t_adj:10.5f} {(t_setup + t_adj) / t_solve:23.2f}")

    qps = [orv.solve_qp(**random_qp(2000, seed=k), **SETTINGS) for k in range(32)]
    cots = [(np.ones(2000),) for _ in qps]
    cores = usable_cores()
    print(f"\norv.adjoint_batch of 32 QPs n=2,000 (derivative set-up and one adjoint each)")
    for w in sorted({1, 2, 4, cores}):
        _, t = best(lambda: orv.adjoint_batch(qps, None, cots, workers=w), repeats)
        print(f"  workers {w:2d}: {t:.3f} s")

    print("\nagreement with central differences (eps 1e-11, step 1e-5, one random direction)")
    cases = [("QP n=30 (solve_qp rows and bounds)", qp_as_problem(30)),
             ("SOCP 6 x 4", random_socp(6, 4, 30, seed=1)),
             ("SDP order 4", random_sdp(4, 12, seed=1))]
    cases += [(kind, three_dim_problem(kind)) for kind in ("exp", "dual_exp", "power", "dual_power")]
    for label, problem in cases:
        err, ok = fd_error(problem)
        print(f"  {label:36} relative error {err:.2e}{'' if ok else '  (a solve not SOLVED)'}")

    if args.plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(7, 3.5))
        labels = [r[0] for r in rows]
        ax.bar(labels, [(r[4] + r[5]) / r[3] for r in rows], label="derivative set-up + adjoint")
        ax.bar(labels, [r[5] / r[3] for r in rows], label="adjoint alone")
        ax.axhline(1.0, color="k", lw=0.8)
        ax.set_ylabel("time / solve time")
        ax.set_yscale("log")
        ax.legend()
        fig.tight_layout()
        fig.savefig(args.plot, dpi=120)
        print(f"plot saved to {args.plot}")


if __name__ == "__main__":
    main()
