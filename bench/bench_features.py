"""Effect of equilibration, scale adaptation and Anderson acceleration.

Runs LP, lasso-type QP and portfolio (QP + second-order cone) families at a
few sizes with every feature on, each one off, and all off, and prints the
iterations and solve time of each run.  Two references sit beside them in
the same table: clarabel's solve time on the same problem (a peer), and the
machine's floor for one iteration: the bytes the dense linear step must read
(the m x n matrix twice, the n x n factor once) at the memory bandwidth
measured at the start of the run.

Usage: .venv/bin/python bench/bench_features.py [--sizes 100,500,2000]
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
    k = n // 2
    F = sp.random(k, n, density=0.2, random_state=rng, format="csc")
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


def orv_solve(A, P, b, c, cone, **settings):
    m, n = A.shape
    Px, Pi, Pp = (None, None, None)
    if P is not None:
        Pu = sp.triu(P).tocsc()
        Px, Pi, Pp = Pu.data, Pu.indices, Pu.indptr
    obj = _orv_dense.ORV((m, n), A.data, A.indices, A.indptr, Px, Pi, Pp, b, c, cone,
                         verbose=False, max_iters=5000, **settings)
    info = obj.solve(False, None, None, None)["info"]
    return info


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


def clarabel_time(A, P, b, c, cone):
    if clarabel is None:
        return float("nan")
    n = A.shape[1]
    cones = clarabel_cones(cone)
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    Pm = sp.triu(P).tocsc() if P is not None else sp.csc_matrix((n, n))
    t0 = time.perf_counter()
    clarabel.DefaultSolver(Pm, c, A.tocsc(), b, cones, settings).solve()
    return (time.perf_counter() - t0) * 1e3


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100,500,2000")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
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


if __name__ == "__main__":
    main()
