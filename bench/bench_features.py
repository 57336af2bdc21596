"""Effect of equilibration, scale adaptation and Anderson acceleration.

Runs LP, lasso-type QP and portfolio (QP + second-order cone) families at a
few sizes with every feature on, each one off, and all off, and prints the
iterations and solve time of each run.  Two references sit beside them in
the same table: clarabel's solve time on the same problem (a peer), and the
machine's floor for one iteration: the bytes the dense linear step must read
(the m x n matrix twice, the n x n factor once) at the memory bandwidth
measured at the start of the run.

A second table solves a family of hard LPs and QPs (degenerate optimal
vertices, coefficients spanning about 1e-4 to 1e4, equality rows, variable
bounds as rows or as a box cone) at eps 1e-9 and 1e-6 without and with the
solution polish, with clarabel and PIQP at the same tolerance beside them:
iterations, wall time and the share of instances whose returned point meets
the tolerance in the caller's data (one test for every solver); it also
reports the polish attempts' share of the time.

A third table solves planning and growth models at eps 1e-6 within 100,000
iterations, with the scale adaptation's gap balance off (the extension's
default) and on (orv.Settings' default): multi-period production plans whose
products come in units from grams to tonnes and whose resource uses span
1e-3 to 1e4, as LPs and with a quadratic smoothing cost, and dynamic
input-output growth models with coefficients on a coarse grid (ties, so
degenerate vertices), as LPs and with a quadratic consumption term.  The
objective is compared with HiGHS (scipy's linprog) for the LPs and with
clarabel at 1e-10 for the QPs; 'ok' = status solved and the objective within
1e-6 relative.

Usage: .venv/bin/python bench/bench_features.py [--sizes 100,500,2000]
           [--hard-sizes 30,80] [--hard-seeds 5] [--only-hard] [--only-models]
           [--plot FILE]
"""
import argparse
import time

import numpy as np
import scipy.sparse as sp

import _orv_dense

try:
    import clarabel
except ImportError:  # the peer column is left empty
    clarabel = None
try:
    import piqp
except ImportError:
    piqp = None

CONFIGS = {
    "default": {},
    "no normalize": {"normalize": False},
    "no adaptive scale": {"adaptive_scale": False},
    "no acceleration": {"acceleration_lookback": 0},
    "all off": {"normalize": False, "adaptive_scale": False, "acceleration_lookback": 0},
}


def lp(n, rng):
    """min c'x s.t. Gx <= h, x >= 0, feasible and bounded by construction."""
    m = 2 * n
    G = sp.random(m, n, density=0.2, random_state=rng, format="csc") * 4
    x0 = rng.uniform(0.1, 1.0, n)
    h = G @ x0 + rng.uniform(0.1, 1.0, m)
    c = -G.T @ rng.uniform(0.0, 1.0, m) + rng.uniform(0.1, 1.0, n)
    A = sp.vstack([G, -sp.identity(n)]).tocsc()
    b = np.concatenate([h, np.zeros(n)])
    return A, None, b, c, {"l": m + n}


def lasso(size, rng):
    """min 1/2 |F x - g|^2 + lam |x|_1 in variables (x, r, t): r = F x - g, -t <= x <= t,
    about `size` variables in all."""
    n = max(2, int(size / 2.5))
    return lasso_of(sp.random(n // 2, n, density=0.2, random_state=rng, format="csc"), rng)


def lasso_of(F, rng):
    """The lasso of the design matrix F (k x n), a tenth of its true
    coefficients nonzero, as the QP of ``lasso``."""
    k, n = F.shape
    xt = rng.standard_normal(n) * (rng.uniform(size=n) < 0.1)
    g = F @ xt + 0.1 * rng.standard_normal(k)
    lam = 0.2 * np.linalg.norm(F.T @ g, np.inf)
    I_n, I_k = sp.identity(n), sp.identity(k)
    A = sp.vstack([
        sp.hstack([F, -I_k, sp.csc_matrix((k, n))]),
        sp.hstack([I_n, sp.csc_matrix((n, k)), -I_n]),
        sp.hstack([-I_n, sp.csc_matrix((n, k)), -I_n]),
    ]).tocsc()
    b = np.concatenate([g, np.zeros(2 * n)])
    P = sp.block_diag([sp.csc_matrix((n, n)), I_k, sp.csc_matrix((n, n))]).tocsc()
    c = np.concatenate([np.zeros(n + k), lam * np.ones(n)])
    return A, P, b, c, {"z": k, "l": 2 * n}


def portfolio(n, rng):
    """min -mu'x + gamma x'Dx s.t. 1'x = 1, x >= 0, |F'x|_2 <= r (factor risk)."""
    f = max(2, n // 10)
    F = sp.random(n, f, density=0.5, random_state=rng, format="csc")
    mu = rng.standard_normal(n) * 0.3
    D = sp.diags(rng.uniform(0.0, 0.1, n) * np.sqrt(f))
    A = sp.vstack([
        sp.csc_matrix(np.ones((1, n))),
        -sp.identity(n),
        sp.csc_matrix((1, n)),
        -F.T,
    ]).tocsc()
    r = 1.5 * np.linalg.norm((F.T @ np.ones(n)) / n) + 0.1
    b = np.concatenate([[1.0], np.zeros(n), [r], np.zeros(f)])
    P = (2 * D).tocsc()
    return A, sp.triu(P).tocsc(), b, -mu, {"z": 1, "l": n, "q": [f + 1]}


def orv_result(A, P, b, c, cone, **settings):
    m, n = A.shape
    Px, Pi, Pp = (None, None, None)
    if P is not None:
        Pu = sp.triu(P).tocsc()
        Px, Pi, Pp = Pu.data, Pu.indices, Pu.indptr
    opts = {"verbose": False, "max_iters": 5000, **settings}
    obj = _orv_dense.ORV((m, n), A.data, A.indices, A.indptr, Px, Pi, Pp, b, c, cone, **opts)
    return obj.solve(False, None, None, None)


def orv_solve(A, P, b, c, cone, **settings):
    return orv_result(A, P, b, c, cone, **settings)["info"]


def clarabel_cones(cone):
    """clarabel's cone list for zero, nonnegative and second-order rows."""
    cones = []
    if cone.get("z"):
        cones.append(clarabel.ZeroConeT(cone["z"]))
    if cone.get("l"):
        cones.append(clarabel.NonnegativeConeT(cone["l"]))
    for q in cone.get("q", []):
        cones.append(clarabel.SecondOrderConeT(q))
    return cones


def clarabel_solve(A, P, b, c, cone, tol=None):
    """(solution or None, milliseconds) of clarabel, at its default tolerances
    or with its gap and feasibility tolerances set to tol."""
    if clarabel is None:
        return None, float("nan")
    n = A.shape[1]
    cones = clarabel_cones(cone)
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    if tol is not None:
        settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = tol
        settings.tol_ktratio = tol
    Pm = sp.triu(P).tocsc() if P is not None else sp.csc_matrix((n, n))
    t0 = time.perf_counter()
    sol = clarabel.DefaultSolver(Pm, c, A.tocsc(), b, cones, settings).solve()
    return sol, (time.perf_counter() - t0) * 1e3


def clarabel_time(A, P, b, c, cone):
    return clarabel_solve(A, P, b, c, cone)[1]


def memory_bandwidth_gbs(megabytes=512, repeats=5):
    """Sustained read bandwidth of this machine: a matrix-vector product over a
    matrix too large for any cache streams it from memory once."""
    n = int(np.sqrt(megabytes * 1e6 / 8))
    M = np.ones((n, n))
    x = np.ones(n)
    M @ x
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        M @ x
        best = min(best, time.perf_counter() - t0)
    return M.nbytes / best / 1e9


def iteration_floor_ms(A, bandwidth_gbs):
    """Least time of one iteration on this machine: the dense linear step reads
    the m x n matrix twice and the n x n Cholesky factor once."""
    m, n = A.shape
    return (2 * m * n + n * n) * 8 / (bandwidth_gbs * 1e9) * 1e3


def hard_lp_qp(n, rng, quadratic=False, box=False):
    """A degenerate LP or QP with a known optimum: n variables, n/5 equality
    rows, n inequality rows, and bounds on every variable, as rows or as one
    box cone.  At the optimum 30% of the inequality rows are active with a
    positive dual and 15% active with a zero dual (degenerate), 60% of the
    variables sit at a bound, a fifth of those with a zero bound dual.  Rows
    and variables are then scaled by factors 10^U(-2, 2), so the coefficients
    span about 1e-4 to 1e4.  Returns (A, P, b, c, cone, objective)."""
    m_eq, m_in = max(1, n // 5), n
    G = sp.random(m_eq + m_in, n, density=min(1.0, 8.0 / n), random_state=rng).toarray()
    G += np.eye(m_eq + m_in, n)  # no empty row or column
    lo, hi = -rng.uniform(0.5, 2, n), rng.uniform(0.5, 2, n)
    x = rng.uniform(lo / 2, hi / 2)
    state = rng.choice(3, n, p=[0.3, 0.3, 0.4])  # at lower, at upper, inside
    x[state == 0], x[state == 1] = lo[state == 0], hi[state == 1]
    z_lo = np.where(state == 0, rng.uniform(0.1, 1, n), 0.0)
    z_hi = np.where(state == 1, rng.uniform(0.1, 1, n), 0.0)
    degenerate = (state < 2) & (rng.uniform(size=n) < 0.2)
    z_lo[degenerate] = z_hi[degenerate] = 0.0
    kind = rng.choice(3, m_in, p=[0.3, 0.15, 0.55])  # active, degenerate, inactive
    s_in = np.where(kind == 2, rng.uniform(0.1, 1, m_in), 0.0)
    y_in = np.where(kind == 0, rng.uniform(0.1, 1, m_in), 0.0)
    y_eq = rng.standard_normal(m_eq)
    A_eq, A_in = G[:m_eq], G[m_eq:]
    b_eq, b_in = A_eq @ x, A_in @ x + s_in
    P = None
    c = -(A_eq.T @ y_eq + A_in.T @ y_in + z_hi - z_lo)  # stationarity at x
    if quadratic:
        F = rng.standard_normal((n // 2, n))
        P = F.T @ F / n
        c -= P @ x
    obj = c @ x + (0.0 if P is None else 0.5 * x @ P @ x)
    # rows times r, variables x = d x'
    d = 10.0 ** rng.uniform(-2, 2, n)
    r = 10.0 ** rng.uniform(-2, 2, m_eq + m_in)
    A_eq, A_in = r[:m_eq, None] * A_eq * d, r[m_eq:, None] * A_in * d
    b_eq, b_in, c = r[:m_eq] * b_eq, r[m_eq:] * b_in, d * c
    lo, hi = lo / d, hi / d
    if P is not None:
        P = sp.csc_matrix(d[:, None] * P * d)
    eye = np.eye(n)
    if box:
        # t = 1 - 0'x, then s = 0 - (-x) = x within [t lo, t hi]
        A = np.vstack([A_eq, A_in, np.zeros((1, n)), -eye])
        b = np.concatenate([b_eq, b_in, [1.0], np.zeros(n)])
        cone = {"z": m_eq, "l": m_in, "bl": lo, "bu": hi}
    else:
        rb = 10.0 ** rng.uniform(-2, 2, 2 * n)
        A = np.vstack([A_eq, A_in, rb[:n, None] * eye, -rb[n:, None] * eye])
        b = np.concatenate([b_eq, b_in, rb[:n] * hi, -rb[n:] * lo])
        cone = {"z": m_eq, "l": m_in + 2 * n}
    return sp.csc_matrix(A), P, b, c, cone, obj


def production_planning(products, periods, rng, quadratic=False):
    """Multi-period production plan: make, stock and sell each product within
    resource capacities and demands, at the least cost less revenue.  Units
    from grams to tonnes (factors 10^U(-2, 2)) and resource uses 10^U(-3, 4):
    the rows' magnitudes span many decades.  Variables make, stock, sell per
    product and period; rows: stock balances (zero cone), capacities,
    demands, x >= 0.  With quadratic, a cost on changes of the production
    rate.  Returns (A, P, b, c, cone)."""
    P, T = products, periods
    R = max(2, P // 2)
    n = 3 * P * T
    make, stock, sell = (lambda p, t, k=k: k * P * T + p * T + t for k in range(3))
    unit = 10.0 ** rng.uniform(-2, 2, P)
    use = np.where(rng.uniform(size=(R, P)) < 0.6, 10.0 ** rng.uniform(-3, 4, (R, P)), 0.0)
    use[rng.integers(0, R, P), np.arange(P)] = 10.0 ** rng.uniform(-3, 4, P)
    demand = rng.uniform(0, 100, (P, T)) / unit[:, None]
    capacity = 0.6 * (use @ demand.mean(axis=1))[:, None] * rng.uniform(0.7, 1.3, (R, T))
    cost = rng.uniform(1, 10, P) * unit
    initial = demand[:, 0] * rng.uniform(0, 1, P)
    balance = np.zeros((P * T, n))
    limits = np.zeros((R * T + P * T, n))
    c = np.zeros(n)
    for p in range(P):
        for t in range(T):
            row = p * T + t
            balance[row, [make(p, t), sell(p, t), stock(p, t)]] = [1, -1, -1]
            if t > 0:
                balance[row, stock(p, t - 1)] = 1
            limits[R * T + row, sell(p, t)] = 1
            c[[make(p, t), stock(p, t), sell(p, t)]] = [cost[p], 0.05 * cost[p],
                                                        -cost[p] * rng.uniform(1.2, 3)]
    for r in range(R):
        for t in range(T):
            limits[r * T + t, [make(p, t) for p in range(P)]] = use[r]
    b_balance = np.zeros(P * T)
    b_balance[::T] = -initial
    A = sp.csc_matrix(np.vstack([balance, limits, -np.eye(n)]))
    b = np.concatenate([b_balance, capacity.ravel(), demand.ravel(), np.zeros(n)])
    Pm = None
    if quadratic:
        D = np.zeros((P * (T - 1), n))
        k = 0
        for p in range(P):
            for t in range(1, T):
                D[k, make(p, t)], D[k, make(p, t - 1)] = 1, -1
                k += 1
        Pm = sp.csc_matrix(D.T @ np.diag(np.repeat(0.01 * cost, T - 1)) @ D)
    return A, Pm, b, c, {"z": P * T, "l": R * T + P * T + n}


def growth_model(sectors, periods, rng, quadratic=False):
    """Dynamic input-output growth model: output x, investment v, capital k
    and a consumption level q per period; maximise discounted consumption and
    the terminal capital.  Rows: capital accumulation k' = 0.9 k + v and the
    initial capital (zero cone); material balances A x + B v + d q <= x and
    capacities x <= 0.5 k; x >= 0.  The coefficients sit on a grid of 0.1 and
    the consumption shares are equal, so vertices tie (degenerate).  With
    quadratic, a small quadratic cost on consumption.  Returns (A, P, b, c,
    cone)."""
    S, T = sectors, periods
    nx, nk = S * T, S * (T + 1)
    n = 2 * nx + nk + T
    X = lambda s, t: s * T + t
    V = lambda s, t: nx + s * T + t
    K = lambda s, t: 2 * nx + s * (T + 1) + t
    Q = lambda t: 2 * nx + nk + t
    io = np.round(rng.uniform(0, 0.3, (S, S)) * (rng.uniform(size=(S, S)) < 0.4), 1)
    build = np.round(rng.uniform(0, 2, (S, S)) * (rng.uniform(size=(S, S)) < 0.3), 1)
    np.fill_diagonal(build, 1.0)
    k0 = rng.choice([1.0, 2.0], S) * 10
    acc = np.zeros((S * (T + 1), n))
    b_acc = np.zeros(S * (T + 1))
    bal = np.zeros((S * T, n))
    cap = np.zeros((S * T, n))
    i = 0
    for s in range(S):
        acc[i, K(s, 0)], b_acc[i] = 1, k0[s]
        i += 1
        for t in range(T):
            acc[i, [K(s, t + 1), K(s, t), V(s, t)]] = [1, -0.9, -1]
            i += 1
    for t in range(T):
        for s in range(S):
            row = t * S + s
            bal[row, [X(j, t) for j in range(S)]] += io[s]
            bal[row, [V(j, t) for j in range(S)]] += build[s]
            bal[row, X(s, t)] -= 1
            bal[row, Q(t)] = 1.0
            cap[row, [X(s, t), K(s, t)]] = [1, -0.5]
    A = sp.csc_matrix(np.vstack([acc, bal, cap, -np.eye(n)]))
    b = np.concatenate([b_acc, np.zeros(2 * S * T + n)])
    c = np.zeros(n)
    c[[Q(t) for t in range(T)]] = -0.95 ** np.arange(T)
    c[[K(s, T) for s in range(S)]] = -0.5 * 0.95 ** T
    Pm = sp.diags(np.r_[np.zeros(n - T), np.full(T, 0.01)]).tocsc() if quadratic else None
    return A, Pm, b, c, {"z": S * (T + 1), "l": 2 * S * T + n}


def reference_objective(A, P, b, c, cone):
    """HiGHS (through scipy) for an LP; for a QP PIQP at 1e-10, or clarabel
    at 1e-10 when PIQP is missing or fails.  A reference counts only with its
    solver's own "solved" status: on the planning QPs clarabel ends "almost
    solved" with a dual residual of 0.1 and objectives 1e-5..8e-3 above the
    optimum that PIQP and ORV agree on (a feasible point 70 lower)."""
    if P is None:
        from scipy.optimize import linprog
        z = cone["z"]
        res = linprog(c, A_ub=A[z:], b_ub=b[z:], A_eq=A[:z], b_eq=b[:z], bounds=(None, None),
                      method="highs")
        return res.fun if res.status == 0 else float("nan")
    if piqp is not None:
        n, z = A.shape[1], cone.get("z", 0)
        solver = piqp.SparseSolver()
        st = solver.settings
        st.verbose = False
        st.eps_abs = st.eps_rel = 1e-10
        st.max_iter = 1000
        solver.setup(sp.triu(P).tocsc(), c, A[:z].tocsc() if z else None, b[:z] if z else None,
                     A[z:].tocsc(), None, b[z:])
        if solver.solve() == piqp.PIQP_SOLVED:
            x = np.array(solver.result.x)
            return float(c @ x + 0.5 * x @ (P @ x))
    sol, _ = clarabel_solve(A, P, b, c, cone, tol=1e-10)
    return sol.obj_val if sol is not None and str(sol.status) == "Solved" else float("nan")


MODEL_KINDS = [("planning", production_planning, [(10, 8), (20, 12), (30, 10)]),
               ("growth", growth_model, [(10, 10), (20, 12)])]


def model_family(seeds, time_limit=60.0):
    print(f"\nplanning and growth models at eps 1e-6, at most 100,000 iterations and "
          f"{time_limit:g} s: iterations (objective error relative to the reference), "
          f"gap balance off / on / on with row_tolerances")
    print(f"{'kind':9} {'size':>8} {'type':4} {'seed':>4} {'m':>5} {'n':>5} "
          f"{'off iters':>10} {'off err':>8} {'on iters':>10} {'on err':>8} "
          f"{'rows iters':>10} {'rows err':>8}")
    configs = {"off": dict(gap_balance=False), "on": dict(gap_balance=True),
               "rows": dict(gap_balance=True, row_tolerances=True)}
    totals = {name: [0, 0] for name in configs}
    count = 0
    for kind, gen, sizes in MODEL_KINDS:
        for size in sizes:
            for quadratic in (False, True):
                for seed in range(seeds):
                    A, P, b, c, cone = gen(*size, np.random.default_rng([seed, quadratic, *size]),
                                           quadratic=quadratic)
                    ref = reference_objective(A, P, b, c, cone)
                    cells = []
                    for on, stgs in configs.items():
                        res = orv_result(A, P, b, c, cone, eps_abs=1e-6, eps_rel=1e-6,
                                         max_iters=100000, time_limit_secs=time_limit, **stgs)
                        x = res["x"]
                        obj = c @ x + (0.0 if P is None else 0.5 * x @ (P @ x))
                        err = abs(obj - ref) / max(1.0, abs(ref))
                        ok = res["info"]["status"] == "solved" and err <= 1e-6
                        totals[on][0] += ok
                        totals[on][1] += res["info"]["iter"]
                        mark = "" if res["info"]["status"] == "solved" else "-"
                        cells.append(f"{str(res['info']['iter']) + mark:>10} {err:8.0e}")
                    count += 1
                    print(f"{kind:9} {'x'.join(map(str, size)):>8} {'QP' if quadratic else 'LP':4} "
                          f"{seed:4d} {A.shape[0]:5d} {A.shape[1]:5d} " + " ".join(cells),
                          flush=True)
    print(f"instances {count}; ok (solved, objective within 1e-6): "
          + ", ".join(f"{k} {v[0]}" for k, v in totals.items()) + "; iterations: "
          + ", ".join(f"{k} {v[1]}" for k, v in totals.items()) + " ('-' = a limit was reached)")


def box_as_rows(A, b, cone):
    """The same problem with the box cone's bounds as nonnegative rows (for
    solvers without a box cone): x <= hi and -x <= -lo."""
    if "bl" not in cone:
        return A, b, cone
    z, l = cone["z"], cone["l"]
    lo, hi = np.asarray(cone["bl"]), np.asarray(cone["bu"])
    n = A.shape[1]
    eye = sp.identity(n, format="csc")
    rows = sp.vstack([A[: z + l], eye, -eye]).tocsc()
    return rows, np.concatenate([b[: z + l], hi, -lo]), {"z": z, "l": l + 2 * n}


HARD_EPS = (1e-9, 1e-6)
HARD_LIMIT = dict(max_iters=100000, time_limit_secs=10.0)


def meets_tolerance(A, P, b, c, cone, x, y, s, eps):
    """Whether (x, y, s) meets eps_abs = eps_rel = eps in the caller's data:
    each residual below eps times one plus the scale ORV's convergence test
    weighs it by, and the cone violations below eps times one plus the size
    of the point.  The same test for every solver."""
    if x is None or not (np.all(np.isfinite(x)) and np.all(np.isfinite(y))
                         and np.all(np.isfinite(s))):
        return False
    inf = lambda v: np.abs(v).max(initial=0.0)
    Px = np.zeros_like(x) if P is None else P @ x
    Ax, Aty = A @ x, A.T @ y
    pri, dual = inf(Ax + s - b), inf(Px + Aty + c)
    gap = abs(x @ Px + c @ x + b @ y)
    z, l = cone.get("z", 0), cone.get("l", 0)
    cone_viol = max(inf(s[:z]), -min(0.0, s[z:z + l].min(initial=0.0)),
                    -min(0.0, y[z:z + l].min(initial=0.0)))
    if "bl" in cone:
        k = z + l
        t, sb, yb = s[k], s[k + 1:], y[k + 1:]
        lo, hi = np.asarray(cone["bl"]), np.asarray(cone["bu"])
        cone_viol = max(cone_viol, -min(t, 0.0), (t * lo - sb).max(), (sb - t * hi).max(),
                        -(y[k] + np.minimum(yb * lo, yb * hi).sum()))
    return (pri <= eps * (1 + max(inf(b), inf(s), inf(Ax)))
            and dual <= eps * (1 + max(inf(c), inf(Px), inf(Aty)))
            and gap <= eps * (1 + max(abs(x @ Px), abs(c @ x), abs(b @ y)))
            and cone_viol <= eps * (1 + max(inf(x), inf(y), inf(s))))


def orv_timed(A, P, b, c, cone, **settings):
    """(result, wall ms of set-up and solve) of one ORV solve."""
    t0 = time.perf_counter()
    res = orv_result(A, P, b, c, cone, **settings)
    return res, (time.perf_counter() - t0) * 1e3


def piqp_timed(A, P, b, c, cone, eps):
    """(x, y, s) or None, wall ms and iterations of PIQP at eps_abs = eps_rel
    = eps on zero and nonnegative rows, its duals in ORV's form.  The point
    is returned whatever the status: the tolerance test judges it."""
    if piqp is None:
        return None, float("nan"), -1
    n, z = A.shape[1], cone.get("z", 0)
    Pm = sp.triu(P).tocsc() if P is not None else sp.csc_matrix((n, n))
    t0 = time.perf_counter()
    solver = piqp.SparseSolver()
    st = solver.settings
    st.verbose = False
    st.eps_abs = st.eps_rel = st.eps_duality_gap_abs = st.eps_duality_gap_rel = eps
    st.max_iter = 1000
    solver.setup(Pm, c, A[:z].tocsc() if z else None, b[:z] if z else None,
                 A[z:].tocsc(), None, b[z:])
    solver.solve()
    ms = (time.perf_counter() - t0) * 1e3
    r = solver.result
    x = np.array(r.x)
    y = np.concatenate([np.array(r.y) if z else np.zeros(0), np.array(r.z_u)])
    s = b - A @ x
    s[:z] = 0.0
    s[z:] = np.maximum(s[z:], 0.0)
    return (x, y, s), ms, r.info.iter


def clarabel_timed(A, P, b, c, cone, eps):
    """(x, y, s) or None, wall ms and iterations of clarabel at eps, the
    point whatever the status."""
    sol, ms = clarabel_solve(A, P, b, c, cone, tol=eps)
    if sol is None:
        return None, ms, -1
    return (np.array(sol.x), np.array(sol.z), np.array(sol.s)), ms, sol.iterations


def geomean(v):
    v = np.asarray(v, float)
    v = v[np.isfinite(v) & (v > 0)]
    return float(np.exp(np.log(v).mean())) if len(v) else float("nan")


def hard_family(sizes, seeds, plot=None):
    """ORV without and with the polish, clarabel and PIQP at eps 1e-9 and
    1e-6 on the hard LP/QP family: iterations, wall time (set-up and solve)
    and whether the returned point meets the tolerance asked for."""
    solvers = ["orv", "orv polish", "clarabel", "piqp"]
    print(f"\nhard LP/QP family, time limit 10 s; 'ok' = the returned point meets the "
          f"tolerance (eps_abs = eps_rel = eps) in the caller's data; times are set-up + solve")
    head = " ".join(f"{name:>10} {'it':>6} {'ok':>2}" for name in solvers)
    print(f"{'eps':>5} {'kind':4} {'bounds':6} {'n':>4} {'m':>4} {head} {'att':>3} {'pol%':>5}")
    table = {eps: {name: [] for name in solvers} for eps in HARD_EPS}
    polish_share = {eps: [] for eps in HARD_EPS}
    for eps in HARD_EPS:
        for n in sizes:
            for quadratic in (False, True):
                for box in (False, True):
                    for seed in range(seeds):
                        rng = np.random.default_rng([n, seed, quadratic, box])
                        A, P, b, c, cone, _ = hard_lp_qp(n, rng, quadratic, box)
                        Ar, br, cr = box_as_rows(A, b, cone)
                        row = {}
                        stgs = dict(eps_abs=eps, eps_rel=eps, **HARD_LIMIT)
                        for name, polish in (("orv", False), ("orv polish", True)):
                            res, ms = orv_timed(A, P, b, c, cone, polish=polish, **stgs)
                            ok = meets_tolerance(A, P, b, c, cone, res["x"], res["y"], res["s"],
                                                 eps)
                            row[name] = (ms, res["info"]["iter"], ok)
                            if polish:
                                info = res["info"]
                                attempts = info["polish_attempts"]
                                polish_share[eps].append(info["polish_time"] /
                                                         (info["setup_time"] + info["solve_time"]))
                        for name, fn in (("clarabel", clarabel_timed), ("piqp", piqp_timed)):
                            point, ms, it = fn(Ar, P, br, c, cr, eps)
                            ok = point is not None and meets_tolerance(Ar, P, br, c, cr, *point,
                                                                       eps)
                            row[name] = (ms, it, ok)
                        for name in solvers:
                            table[eps][name].append(row[name])
                        cells = " ".join(f"{row[k][0]:10.1f} {row[k][1]:6d} {int(row[k][2]):2d}"
                                         for k in solvers)
                        print(f"{eps:5.0e} {'QP' if quadratic else 'LP':4} "
                              f"{'box' if box else 'rows':6} {n:4d} {A.shape[0]:4d} {cells} "
                              f"{attempts:3d} {polish_share[eps][-1]:5.1%}", flush=True)
    print(f"\n{'eps':>5} {'solver':10} {'mean iters':>10} {'geomean ms':>10} {'meets eps':>9}")
    summary = {}
    for eps in HARD_EPS:
        for name in solvers:
            runs = np.array(table[eps][name], float)
            summary[eps, name] = (runs[:, 1].mean(), geomean(runs[:, 0]), runs[:, 2].mean())
            print(f"{eps:5.0e} {name:10} {summary[eps, name][0]:10.1f} "
                  f"{summary[eps, name][1]:10.2f} {summary[eps, name][2]:9.0%}")
        share = np.array(polish_share[eps])
        print(f"{eps:5.0e} polish time / (set-up + solve) time: mean {share.mean():.1%}, "
              f"max {share.max():.1%}")
    if plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, axes = plt.subplots(1, 2, figsize=(9, 4))
        width = 0.2
        for k, name in enumerate(solvers):
            pos = np.arange(len(HARD_EPS)) + (k - 1.5) * width
            axes[0].bar(pos, [summary[e, name][1] for e in HARD_EPS], width, label=name)
            axes[1].bar(pos, [summary[e, name][2] for e in HARD_EPS], width, label=name)
        for ax, title in zip(axes, ("geometric-mean wall time (ms)", "share meeting eps")):
            ax.set_xticks(np.arange(len(HARD_EPS)), [f"eps {e:.0e}" for e in HARD_EPS])
            ax.set_title(title)
        axes[0].set_yscale("log")
        axes[1].legend()
        fig.suptitle("hard LP/QP family")
        fig.savefig(plot, dpi=120, bbox_inches="tight")
        print(f"plot saved to {plot}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100,500,2000")
    ap.add_argument("--hard-sizes", default="30,80")
    ap.add_argument("--hard-seeds", type=int, default=5)
    ap.add_argument("--only-hard", action="store_true", help="run the hard LP/QP family only")
    ap.add_argument("--only-models", action="store_true",
                    help="run the planning and growth models only")
    ap.add_argument("--model-seeds", type=int, default=6)
    ap.add_argument("--plot", help="save the polish scatter plot to this file")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    if args.only_models:
        model_family(args.model_seeds)
        return
    if args.only_hard:
        hard_family([int(s) for s in args.hard_sizes.split(",")], args.hard_seeds, args.plot)
        return
    families = {"LP": lp, "lasso QP": lasso, "portfolio SOCP": portfolio}
    bandwidth = memory_bandwidth_gbs()
    print(f"memory read bandwidth: {bandwidth:.1f} GB/s")
    # the first solve of a process also starts the BLAS library's threads
    orv_solve(*lp(20, np.random.default_rng(0)))
    print(f"{'family':15} {'n':>5} {'config':18} {'status':>22} {'iters':>6} "
          f"{'solve ms':>10} {'ms/iter':>8} {'floor/iter':>10} {'clarabel ms':>11}")
    for fname, gen in families.items():
        for n in sizes:
            rng = np.random.default_rng(n)
            A, P, b, c, cone = gen(n, rng)
            floor = iteration_floor_ms(A, bandwidth)
            peer = clarabel_time(A, P, b, c, cone)
            for cname, stgs in CONFIGS.items():
                info = orv_solve(A, P, b, c, cone, **stgs)
                it = max(info["iter"], 1)
                print(f"{fname:15} {A.shape[1]:5d} {cname:18} {info['status'][:22]:>22} "
                      f"{info['iter']:6d} {info['solve_time']:10.1f} "
                      f"{info['solve_time'] / it:8.3f} {floor:10.3f} {peer:11.1f}", flush=True)
    hard_family([int(s) for s in args.hard_sizes.split(",")], args.hard_seeds, args.plot)
    model_family(args.model_seeds)


if __name__ == "__main__":
    main()
