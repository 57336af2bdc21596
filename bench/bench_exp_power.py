"""Exponential and power cone families: iterations and time beside clarabel.

Four generated families, about 1,000 variables each at the default sizes:

- geomean: the allocation maximising the geometric mean of x subject to a
  budget p'x <= 1, x >= 0, written as a chain of power cones
  (t_{j-1}, x_j, t_j) with parameter (j-1)/j, so that t_j is the geometric
  mean of x_1..x_j; its optimum is known, x_i = 1/(k p_i);
- pnorm: regression in the 3-norm, min |F w - g|_3, as |r_i| <= u_i^(1/3)
  t^(2/3) with sum u = t (one power cone per residual);
- logistic: l2-regularised logistic regression, sum log(1 + exp(-y_i a_i'w))
  + lam |w|^2, each log-sum-exp term as two exponential cones and a row;
- entropy: maximise the entropy -sum x log x over a simplex slice F x = g,
  one exponential cone per entry.

ORV runs at eps 1e-4 (as the raw module's defaults and as orv.Settings'
defaults, which add the gap balance of the scale adaptation, the
acceleration trial and the row factors' backoff); clarabel at its
default tolerances, whose objective is the reference (the known optimum for
geomean); ECOS at its defaults on the exponential families (it has no power
cone), the quadratic term of the logistic loss written as a rotated
second-order cone.  Times are wall seconds in one run.

Usage: .venv/bin/python bench/bench_exp_power.py [--scale 1.0] [--families geomean,pnorm]
"""
import argparse
import math
import time

import numpy as np
import scipy.sparse as sp

import _orv_dense

try:
    import clarabel
except ImportError:
    clarabel = None
try:
    import ecos
except ImportError:
    ecos = None

EPS = 1e-4


class Conic:
    """min 1/2 x'Px + c'x s.t. b - Ax in K, rows in ORV's cone order: zero,
    nonnegative, primal exponential (3 rows each), power (3 rows each)."""

    def __init__(self, name, n):
        self.name, self.n = name, n
        self.c = np.zeros(n)
        self.P = None
        self.rows = {"z": [], "l": [], "ep": [], "p": []}
        self.powers = []
        self.optimum = None

    def add(self, kind, cols, vals, rhs):
        """One row b_i - sum vals * x_cols of the given cone kind."""
        self.rows[kind].append((list(cols), list(vals), float(rhs)))

    def add_triple(self, kind, triple, power=None):
        """A cone of three rows; each entry of triple is (cols, vals, rhs)."""
        for cols, vals, rhs in triple:
            self.add(kind, cols, vals, rhs)
        if kind == "p":
            self.powers.append(power)

    def data(self):
        order = ("z", "l", "ep", "p")
        rows, cols, vals, b = [], [], [], []
        for kind in order:
            for cs, vs, rhs in self.rows[kind]:
                i = len(b)
                rows.extend([i] * len(cs))
                cols.extend(cs)
                vals.extend(vs)
                b.append(rhs)
        A = sp.csc_matrix((vals, (rows, cols)), shape=(len(b), self.n))
        cone = {"z": len(self.rows["z"]), "l": len(self.rows["l"]),
                "ep": len(self.rows["ep"]) // 3, "p": list(self.powers)}
        return A, np.array(b), cone


def var_row(j, coef=-1.0):
    """The row s = x_j (b 0, A row -e_j)."""
    return ([j], [coef], 0.0)


def geomean(k, rng):
    """Variables x_1..x_k, then t_2..t_k (t_1 is x_1); maximise t_k."""
    p = rng.uniform(0.5, 2.0, k)
    n = 2 * k - 1
    prob = Conic(f"geomean {k - 1} cones", n)
    t = lambda j: 0 if j == 1 else k + j - 2  # index of t_j
    prob.c[t(k)] = -1.0
    prob.add("l", range(k), p, 1.0)
    for i in range(k):
        prob.add("l", [i], [-1.0], 0.0)
    for j in range(2, k + 1):
        prob.add_triple("p", [var_row(t(j - 1)), var_row(j - 1), var_row(t(j))], (j - 1) / j)
    prob.optimum = -math.exp(np.mean(np.log(1.0 / (k * p))))
    return prob


def pnorm(N, rng, d=None, pw=3.0):
    """Variables w (d), u (N), t; min t with sum u = t, (u_i, t, r_i) in the
    power cone of parameter 1/p, r_i = F_i w - g_i."""
    d = d or max(2, N // 8)
    F = rng.standard_normal((N, d))
    g = F @ rng.standard_normal(d) + rng.standard_t(3, N)
    n = d + N + 1
    prob = Conic(f"pnorm {N}x{d}", n)
    T = d + N
    prob.c[T] = 1.0
    prob.add("z", list(range(d, d + N)) + [T], [1.0] * N + [-1.0], 0.0)
    for i in range(N):
        # s_z = F_i w - g_i: b = -g_i, A row = -F_i
        prob.add_triple("p", [var_row(d + i), var_row(T),
                              (list(range(d)), list(-F[i]), -g[i])], 1.0 / pw)
    return prob


def logistic(N, rng, d=None, lam=1e-2):
    """Variables w (d), t, u, v (N each); min sum t + lam |w|^2 with
    u_i + v_i <= 1, (-t_i, 1, u_i) and (z_i - t_i, 1, v_i) exponential,
    z_i = -y_i a_i'w."""
    d = d or max(2, N // 6)
    a = rng.standard_normal((N, d))
    y = np.sign(a @ rng.standard_normal(d) + 0.5 * rng.standard_normal(N))
    n = d + 3 * N
    prob = Conic(f"logistic {N}x{d}", n)
    T, U, V = d, d + N, d + 2 * N
    prob.c[T:T + N] = 1.0
    prob.P = sp.diags(np.r_[np.full(d, 2 * lam), np.zeros(3 * N)]).tocsc()
    for i in range(N):
        prob.add("l", [U + i, V + i], [1.0, 1.0], 1.0)
    for i in range(N):
        prob.add_triple("ep", [([T + i], [1.0], 0.0), ([], [], 1.0), var_row(U + i)])
        z = -y[i] * a[i]
        prob.add_triple("ep", [(list(range(d)) + [T + i], list(-z) + [1.0], 0.0), ([], [], 1.0),
                               var_row(V + i)])
    return prob


def entropy(k, rng, rows=20):
    """Variables x (k), t (k); max sum t with (t_i, x_i, 1) exponential
    (t_i <= -x_i log x_i), F x = g, 1'x = 1."""
    F = rng.standard_normal((rows, k))
    x0 = rng.dirichlet(np.ones(k))
    g = F @ x0
    n = 2 * k
    prob = Conic(f"entropy {k}", n)
    prob.c[k:] = -1.0
    for r in range(rows):
        prob.add("z", range(k), F[r], g[r])
    prob.add("z", range(k), np.ones(k), 1.0)
    for i in range(k):
        prob.add_triple("ep", [var_row(k + i), var_row(i), ([], [], 1.0)])
    return prob


FAMILIES = {
    "geomean": [(geomean, 351), (geomean, 701)],
    "pnorm": [(pnorm, 400), (pnorm, 800)],
    "logistic": [(logistic, 150), (logistic, 300)],
    "entropy": [(entropy, 250), (entropy, 500)],
}


def orv_solve(prob, **settings):
    A, b, cone = prob.data()
    P = None if prob.P is None else sp.triu(prob.P).tocsc()
    pdata = (None, None, None) if P is None else (P.data, P.indices, P.indptr)
    t0 = time.perf_counter()
    obj = _orv_dense.ORV(A.shape, A.data, A.indices, A.indptr, *pdata, b, prob.c, cone,
                         verbose=False, eps_abs=EPS, eps_rel=EPS, max_iters=100000,
                         time_limit_secs=120.0, **settings)
    res = obj.solve(False, None, None, None)
    wall = time.perf_counter() - t0
    x = res["x"]
    value = prob.c @ x + (0.0 if prob.P is None else 0.5 * x @ (prob.P @ x))
    return res["info"], value, wall


def clarabel_solve(prob):
    if clarabel is None:
        return None, math.nan, math.nan, 0
    A, b, cone = prob.data()
    cones = []
    if cone["z"]:
        cones.append(clarabel.ZeroConeT(cone["z"]))
    if cone["l"]:
        cones.append(clarabel.NonnegativeConeT(cone["l"]))
    cones += [clarabel.ExponentialConeT() for _ in range(cone["ep"])]
    cones += [clarabel.PowerConeT(a) for a in cone["p"]]
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    P = sp.csc_matrix((prob.n, prob.n)) if prob.P is None else sp.triu(prob.P).tocsc()
    t0 = time.perf_counter()
    sol = clarabel.DefaultSolver(P, prob.c, A, b, cones, settings).solve()
    return str(sol.status), sol.obj_val, time.perf_counter() - t0, sol.iterations


def ecos_solve(prob):
    """ECOS on the exponential families: zero rows as equalities, then the
    nonnegative rows and the exponential cones, whose coordinates ECOS orders
    (r, t, s) for ORV's (r, s, t); a quadratic term 1/2 x'Px with diagonal P
    as one extra variable q >= sum_j P_jj/2 x_j^2, the rotated cone
    ||(2 D x, q - 1)|| <= q + 1 with D = diag(sqrt(P_jj / 2))."""
    A, b, cone = prob.data()
    if ecos is None or cone["p"]:
        return None, math.nan, math.nan, 0
    z, l, ep = cone["z"], cone["l"], cone["ep"]
    A = A.tocsr()
    n = prob.n
    c = prob.c.copy()
    G = A[z:]
    h = b[z:]
    q_dims = []
    if prob.P is not None:
        d = np.sqrt(np.maximum(prob.P.diagonal(), 0.0) / 2.0)
        cols = np.flatnonzero(d)
        n += 1  # q, the last variable
        c = np.r_[c, 1.0]
        G = sp.hstack([G, sp.csr_matrix((G.shape[0], 1))]).tocsr()
        # h - G x = (q + 1, 2 D x, q - 1) in the second-order cone
        k = len(cols)
        rows = [0] + list(range(1, k + 1)) + [k + 1]
        colidx = [n - 1] + list(cols) + [n - 1]
        vals = [-1.0] + list(-2.0 * d[cols]) + [-1.0]
        soc = sp.csr_matrix((vals, (rows, colidx)), shape=(k + 2, n))
        soc_h = np.r_[1.0, np.zeros(k), -1.0]
        q_dims = [k + 2]
    G_l, h_l = G[:l], h[:l]
    G_e, h_e = G[l:], h[l:]
    perm = np.arange(3 * ep).reshape(-1, 3)[:, [0, 2, 1]].ravel()
    G_e, h_e = G_e[perm], h_e[perm]
    blocks, hs = [G_l], [h_l]
    if q_dims:
        blocks.append(soc)
        hs.append(soc_h)
    blocks.append(G_e)
    hs.append(h_e)
    Gs = sp.vstack(blocks).tocsc()
    hs = np.concatenate(hs)
    Aeq = sp.hstack([A[:z], sp.csr_matrix((z, n - prob.n))]).tocsc() if z else None
    beq = b[:z] if z else None
    dims = {"l": l, "q": q_dims, "e": ep}
    t0 = time.perf_counter()
    sol = ecos.solve(c, Gs, hs, dims, Aeq, beq, verbose=False)
    wall = time.perf_counter() - t0
    info = sol["info"]
    return info["infostring"], float(c @ sol["x"]), wall, info["iter"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--families", default=",".join(FAMILIES))
    ap.add_argument("--scale", type=float, default=1.0, help="multiply every size by this")
    args = ap.parse_args()
    print(f"eps {EPS:g}; 'raw' = the extension's defaults, 'package' = with orv.Settings' "
          f"gap balance, acceleration trial and row backoff; relerr against clarabel's "
          f"objective (the known optimum for geomean)")
    print(f"{'instance':22} {'m':>6} {'n':>6} {'raw status':>12} {'iters':>6} {'s':>7} "
          f"{'package':>8} {'s':>7} {'relerr':>8} {'clarabel':>10} {'iters':>5} {'s':>6} "
          f"{'ecos':>5} {'s':>6} {'relerr':>8}")
    for fam in args.families.split(","):
        for gen, size in FAMILIES[fam]:
            prob = gen(max(3, int(size * args.scale)), np.random.default_rng(size))
            A, _, _ = prob.data()
            info, value, wall = orv_solve(prob)
            info_g, value_g, wall_g = orv_solve(prob, gap_balance=True, acceleration_trial=True,
                                                row_backoff=True)
            cl_status, cl_value, cl_wall, cl_iters = clarabel_solve(prob)
            _, ec_value, ec_wall, ec_iters = ecos_solve(prob)
            ref = prob.optimum if prob.optimum is not None else cl_value
            err = abs(value_g - ref) / abs(ref)
            ec_err = abs(ec_value - ref) / abs(ref)
            print(f"{prob.name:22} {A.shape[0]:6d} {prob.n:6d} {info['status'][:12]:>12} "
                  f"{info['iter']:6d} {wall:7.2f} {info_g['iter']:8d} {wall_g:7.2f} {err:8.1e} "
                  f"{str(cl_status)[:10]:>10} {cl_iters:5d} {cl_wall:6.2f} "
                  f"{ec_iters:5d} {ec_wall:6.2f} {ec_err:8.1e}", flush=True)


if __name__ == "__main__":
    main()
