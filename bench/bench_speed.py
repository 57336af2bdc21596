"""Speed of ORV on sparse and dense LP/QP families against the machine and peers.

Sparse families are modelled on real structure: bounds as identity rows,
staircase (multi-period planning), block-angular (independent blocks joined
by a few linking rows), optimal control (dynamics as equality rows) and a
factor-model portfolio.  The dense families are those of bench_features.py.
For each instance the table shows

- the iterations and the milliseconds per iteration of ORV, beside the
  memory-traffic floor of one iteration: the bytes of the Cholesky factor
  (read by the two triangular solves) and of A (read by the two products:
  its CSC arrays, or the dense m x n copy when A is dense enough that the
  solver keeps one) divided by the copy bandwidth measured in this run;
- ORV's set-up time beside the SciPy floor: dsyrk + dpotrf of the same n x n
  Gram matrix from a dense A, timed in this run;
- the peak memory of the whole set-up and solve (resident-set high-water mark
  above the level before it);
- the wall time (set-up + solve) of ORV, clarabel, OSQP and PIQP at the same
  absolute tolerance 1e-6 and no relative tolerance.

Timings are the best of a few repeats, and the figures worth reading are the
ratios within one run: the machine may be shared.  With --baseline PATH a
second build of the module (an earlier _orv_dense*.so) runs on the same
instances in the same process, for a before/after comparison.

Usage: .venv/bin/python bench/bench_speed.py [--quick] [--baseline PATH] [--plot FILE]
"""
import argparse
import importlib.machinery
import importlib.util
import math
import os
import re
import subprocess
import sys
import time

import numpy as np
import scipy.linalg.blas as sblas
import scipy.linalg.lapack as slapack
import scipy.sparse as sp

import _orv_dense
from bench_features import clarabel_cones, lasso, lp, portfolio

try:
    import threadpoolctl
except ImportError:  # the SciPy floor is then its default team only
    threadpoolctl = None
try:
    import clarabel
except ImportError:
    clarabel = None
try:
    import osqp
except ImportError:
    osqp = None
try:
    import piqp
except ImportError:
    piqp = None

EPS = 1e-6
# The density below which the solver works on A's CSC arrays instead of a
# dense copy (see the linear system); used here only to pick the right floor.
SPARSE_DENSITY_MAX = 0.15


# ---------------------------------------------------------------- families

def _bounds_rows(n, upper):
    """0 <= x <= upper as the identity rows -x <= 0 and x <= upper."""
    I = sp.identity(n, format="csc")
    return sp.vstack([-I, I]).tocsc(), np.concatenate([np.zeros(n), upper])


def _feasible_lp(G, rng, extra=None):
    """min c'x s.t. G x <= h, 0 <= x <= u, with h chosen so an interior point exists."""
    m, n = G.shape
    u = rng.uniform(1.0, 2.0, n)
    x0 = rng.uniform(0.2, 0.8, n) * u
    h = G @ x0 + rng.uniform(0.1, 1.0, m)
    B, hb = _bounds_rows(n, u)
    A = sp.vstack([G, B]).tocsc()
    b = np.concatenate([h, hb])
    c = rng.standard_normal(n)
    return A, None, b, c, {"l": A.shape[0]}


def staircase_lp(n, rng):
    """Multi-period planning: period t's rows touch its own variables and those
    of period t-1 (a staircase), 25 variables and 15 rows per period."""
    w, r = 25, 15
    periods = max(2, n // w)
    blocks = []
    for t in range(periods):
        own = sp.random(r, w, density=0.3, random_state=rng) + sp.eye(r, w)
        prev = sp.random(r, w, density=0.1, random_state=rng) if t > 0 else None
        blocks.append((t, own, prev))
    rows = []
    for t, own, prev in blocks:
        row = [None] * periods
        row[t] = own
        if prev is not None:
            row[t - 1] = -prev
        rows.append(row)
    G = sp.bmat(rows, format="csc")
    return _feasible_lp(G, rng)


def block_angular_lp(n, rng):
    """Independent blocks of 40 variables and 30 rows each, joined by 4 linking
    rows that touch a fifth of all variables (a resource-sharing model)."""
    w, r = 40, 30
    k = max(2, n // w)
    local = sp.block_diag([sp.random(r, w, density=0.25, random_state=rng) + sp.eye(r, w)
                           for _ in range(k)])
    linking = sp.random(4, k * w, density=0.2, random_state=rng)
    G = sp.vstack([local, linking]).tocsc()
    return _feasible_lp(G, rng)


def control_qp(n, rng):
    """Linear-quadratic control over a horizon: states z_t (8) and inputs u_t (4),
    dynamics z_{t+1} = Ad z_t + Bd u_t as equality rows, box bounds on both as
    identity rows, diagonal stage costs."""
    nz, nu = 8, 4
    horizon = max(2, n // (nz + nu))
    Ad = sp.random(nz, nz, density=0.4, random_state=rng).toarray() * 0.3 + np.eye(nz)
    Ad /= max(1.0, np.abs(np.linalg.eigvals(Ad)).max() * 1.02)
    Bd = sp.random(nz, nu, density=0.5, random_state=rng).toarray() + 0.1
    nx = (horizon + 1) * nz + horizon * nu
    # x = (z_0..z_T, u_0..u_{T-1}); rows: z_0 = z_init, z_{t+1} - Ad z_t - Bd u_t = 0
    Az = sp.kron(sp.eye(horizon + 1), -sp.eye(nz)) + sp.kron(sp.eye(horizon + 1, k=-1), Ad)
    Au = sp.kron(sp.vstack([sp.csc_matrix((1, horizon)), sp.eye(horizon)]), Bd)
    Aeq = sp.hstack([Az, Au]).tocsc()
    z_init = rng.uniform(-1.0, 1.0, nz)
    beq = np.concatenate([-z_init, np.zeros(horizon * nz)])
    lim = np.concatenate([np.full((horizon + 1) * nz, 5.0), np.full(horizon * nu, 1.0)])
    I = sp.identity(nx, format="csc")
    A = sp.vstack([Aeq, I, -I]).tocsc()
    b = np.concatenate([beq, lim, lim])
    q = np.concatenate([np.tile(rng.uniform(0.5, 2.0, nz), horizon + 1),
                        np.tile(rng.uniform(0.1, 0.5, nu), horizon)])
    P = sp.diags(q).tocsc()
    c = np.zeros(nx)
    return A, P, b, c, {"z": Aeq.shape[0], "l": 2 * nx}


def factor_portfolio_qp(n, rng):
    """Markowitz portfolio with a sparse factor model: variables (x, y), y = F'x,
    min x'Dx + y'y - mu'x/gamma s.t. 1'x = 1, x >= 0."""
    assets = max(10, int(n / 1.05))
    k = max(2, assets // 20)
    F = sp.random(assets, k, density=0.1, random_state=rng, format="csc")
    D = sp.diags(rng.uniform(0.0, 1.0, assets) * math.sqrt(k))
    mu = rng.standard_normal(assets)
    gamma = 1.0
    A = sp.vstack([
        sp.hstack([F.T, -sp.identity(k)]),
        sp.hstack([sp.csc_matrix(np.ones((1, assets))), sp.csc_matrix((1, k))]),
        sp.hstack([-sp.identity(assets), sp.csc_matrix((assets, k))]),
    ]).tocsc()
    b = np.concatenate([np.zeros(k), [1.0], np.zeros(assets)])
    P = sp.block_diag([2 * D, 2 * sp.identity(k)]).tocsc()
    c = np.concatenate([-mu / gamma, np.zeros(k)])
    return A, P, b, c, {"z": k + 1, "l": assets}


def random_lp(n, rng):
    """Unstructured sparse LP, about 1% dense with its bound rows: the case
    where an interior-point method's factor fills in most."""
    G = sp.random(2 * n, n, density=0.02, random_state=rng, format="csc")
    return _feasible_lp(G, rng)


SPARSE_FAMILIES = {
    "staircase LP": staircase_lp,
    "block-angular LP": block_angular_lp,
    "control QP": control_qp,
    "portfolio QP": factor_portfolio_qp,
    "random LP": random_lp,
}
DENSE_FAMILIES = {"dense LP": lp, "dense lasso QP": lasso, "dense portfolio SOCP": portfolio}


# ---------------------------------------------------------------- machine floors

def copy_bandwidth_gbs(megabytes=256, repeats=5):
    """Bytes read per second by a large array copy (each byte is also written)."""
    src = np.ones(int(megabytes * 1e6 / 8))
    dst = np.empty_like(src)
    np.copyto(dst, src)
    best = min(_timed(lambda: np.copyto(dst, src)) for _ in range(repeats))
    return src.nbytes / best / 1e9


def iteration_floor_ms(A, bandwidth_gbs):
    """Bytes one linear step must read: the upper factor twice (n^2/2 each) and
    A twice, as CSC arrays (8-byte values and indices, n + 1 pointers) or as
    the dense copy, whichever the solver keeps."""
    m, n = A.shape
    a_bytes = 16 * A.nnz + 8 * (n + 1)
    if A.nnz >= SPARSE_DENSITY_MAX * m * n:
        a_bytes = 8 * m * n
    return (8 * n * n + 2 * a_bytes) / (bandwidth_gbs * 1e9) * 1e3


def scipy_setup_floor_ms(A, repeats):
    """dsyrk + dpotrf of an n x n Gram matrix A'A + I from a dense A, the
    faster of SciPy's BLAS on one thread and on its default team."""
    Ad = np.asfortranarray(A.toarray())
    n = Ad.shape[1]

    def run():
        G = sblas.dsyrk(1.0, Ad, trans=1, lower=0)
        G[np.diag_indices(n)] += 1.0
        slapack.dpotrf(G, lower=0, overwrite_a=1)

    run()
    best = min(_timed(run) for _ in range(repeats))
    if threadpoolctl:
        with threadpoolctl.threadpool_limits(limits=1, user_api="blas"):
            best = min(best, min(_timed(run) for _ in range(repeats)))
    return best * 1e3


# ---------------------------------------------------------------- measurement

def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def _status_kb(key):
    with open("/proc/self/status") as f:
        return int(re.search(key + r":\s+(\d+)", f.read()).group(1))


def peak_mb(fn):
    """Resident high-water mark of fn() above the resident size before it."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _status_kb("VmRSS")
    fn()
    return (_status_kb("VmHWM") - before) / 1024.0


def peak_mb_fresh(family, n, solver, module_path=None):
    """peak_mb of one solve in a fresh interpreter: in this process, memory an
    earlier run freed stays resident and would hide the next run's peak."""
    cmd = [sys.executable, os.path.abspath(__file__), "--peak-child", family, str(n), solver]
    if module_path:
        cmd += ["--baseline", module_path]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return float(out.split()[-1])


def peak_child(args):
    family, n, solver = args.peak_child
    gen = {**SPARSE_FAMILIES, **DENSE_FAMILIES}[family]
    A, P, b, c, cone = gen(int(n), np.random.default_rng(int(n)))
    if solver == "clarabel":
        mb = peak_mb(lambda: clarabel_run(A, P, b, c, cone))
    else:
        module = load_module(args.baseline) if args.baseline else _orv_dense
        mb = peak_mb(lambda: orv_run(module, A, P, b, c, cone))
    print(f"{mb:.2f}")


def load_module(path):
    loader = importlib.machinery.ExtensionFileLoader("_orv_dense", path)
    found = importlib.util.spec_from_file_location("_orv_dense", path, loader=loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def orv_run(module, A, P, b, c, cone):
    m, n = A.shape
    Px = Pi = Pp = None
    if P is not None:
        Pu = sp.triu(P).tocsc()
        Px, Pi, Pp = Pu.data, Pu.indices.astype(np.int64), Pu.indptr.astype(np.int64)
    t0 = time.perf_counter()
    obj = module.ORV((m, n), A.data, A.indices.astype(np.int64), A.indptr.astype(np.int64),
                     Px, Pi, Pp, b, c, cone, verbose=False, max_iters=20000,
                     eps_abs=EPS, eps_rel=0.0)
    info = obj.solve(False, None, None, None)["info"]
    info["wall_ms"] = (time.perf_counter() - t0) * 1e3
    return info


def clarabel_run(A, P, b, c, cone):
    n = A.shape[1]
    cones = clarabel_cones(cone)
    s = clarabel.DefaultSettings()
    s.verbose = False
    s.tol_gap_abs, s.tol_gap_rel, s.tol_feas = EPS, 0.0, EPS
    Pm = sp.triu(P).tocsc() if P is not None else sp.csc_matrix((n, n))
    t0 = time.perf_counter()
    sol = clarabel.DefaultSolver(Pm, c, A, b, cones, s).solve()
    return (time.perf_counter() - t0) * 1e3, sol.obj_val


def _qp_form(A, b, cone):
    """l <= A x <= u form of zero and nonnegative rows (no other cones)."""
    z = cone.get("z", 0)
    lo = np.concatenate([b[:z], np.full(A.shape[0] - z, -np.inf)])
    return lo, b


def osqp_run(A, P, b, c, cone):
    n = A.shape[1]
    lo, hi = _qp_form(A, b, cone)
    Pm = sp.triu(P).tocsc() if P is not None else sp.csc_matrix((n, n))
    t0 = time.perf_counter()
    solver = osqp.OSQP()
    solver.setup(Pm, c, A, lo, hi, eps_abs=EPS, eps_rel=0.0, max_iter=20000,
                 verbose=False, polish=False)
    res = solver.solve()
    return (time.perf_counter() - t0) * 1e3, res.info.obj_val


def piqp_run(A, P, b, c, cone):
    n = A.shape[1]
    z = cone.get("z", 0)
    Pm = sp.triu(P).tocsc() if P is not None else sp.csc_matrix((n, n))
    t0 = time.perf_counter()
    solver = piqp.SparseSolver()
    solver.settings.eps_abs, solver.settings.eps_rel = EPS, 0.0
    solver.settings.verbose = False
    solver.setup(Pm, c, A[:z].tocsc() if z else None, b[:z] if z else None,
                 A[z:].tocsc(), None, b[z:])
    solver.solve()
    return (time.perf_counter() - t0) * 1e3, solver.result.info.primal_obj


def best_of(repeats, fn):
    """The run with the least wall time among repeats (a run of over two
    seconds is not repeated: its noise is small against it)."""
    def wall(r):
        return r[0] if isinstance(r, tuple) else r["wall_ms"]
    runs = [fn()]
    while len(runs) < repeats and wall(runs[0]) < 2000.0:
        runs.append(fn())
    return min(runs, key=wall)


def measure(name, gen, n, args, bandwidth, modules, module_paths):
    rng = np.random.default_rng(n)
    A, P, b, c, cone = gen(n, rng)
    m, nv = A.shape
    row = {"family": name, "n": nv, "m": m, "density": A.nnz / (m * nv),
           "floor_ms": iteration_floor_ms(A, bandwidth),
           "scipy_setup_ms": scipy_setup_floor_ms(A, args.repeats)}
    for tag, module in modules.items():
        info = best_of(args.repeats, lambda: orv_run(module, A, P, b, c, cone))
        row[tag] = info
        row[tag + "_peak_mb"] = peak_mb_fresh(name, n, "orv", module_paths.get(tag))
    peers = {"clarabel": clarabel and clarabel_run}
    if "q" not in cone:
        peers["osqp"] = osqp and osqp_run
        peers["piqp"] = piqp and piqp_run
    for peer, fn in peers.items():
        if fn:
            row[peer] = best_of(args.repeats, lambda: fn(A, P, b, c, cone))
    if clarabel:
        row["clarabel_peak_mb"] = peak_mb_fresh(name, n, "clarabel")
    return row


# ---------------------------------------------------------------- report

def print_row(row, tags):
    ref = row.get("clarabel")
    for tag in tags:
        info = row[tag]
        it = max(info["iter"], 1)
        ms_it = info["solve_time"] / it
        obj_err = ""
        if ref:
            obj_err = f"{abs(info['pobj'] - ref[1]) / max(1.0, abs(ref[1])):8.1e}"
        peers = " ".join(f"{row[p][0]:9.1f}" if p in row else f"{'-':>9}"
                         for p in ("clarabel", "osqp", "piqp"))
        print(f"{row['family'][:20]:20} {row['n']:5d} {row['m']:5d} {100 * row['density']:6.2f} "
              f"{tag:6} {info['status'][:8]:>8} {info['iter']:6d} {ms_it:8.3f} "
              f"{ms_it / row['floor_ms']:6.2f} {info['setup_time']:8.1f} "
              f"{info['setup_time'] / row['scipy_setup_ms']:6.2f} "
              f"{row[tag + '_peak_mb']:7.1f} {row.get('clarabel_peak_mb', float('nan')):7.1f} "
              f"{info['wall_ms']:9.1f} {peers} {obj_err}", flush=True)


def plot(rows, tags, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    families = list(dict.fromkeys(r["family"] for r in rows))
    cols = 4
    fig, axes = plt.subplots(math.ceil(len(families) / cols), cols,
                             figsize=(4 * cols, 3.2 * math.ceil(len(families) / cols)),
                             squeeze=False)
    for ax, fam in zip(axes.flat, families):
        fr = [r for r in rows if r["family"] == fam]
        ns = [r["n"] for r in fr]
        for tag in tags:
            ax.loglog(ns, [r[tag]["wall_ms"] for r in fr], "o-", label=f"ORV {tag}")
        for peer in ("clarabel", "osqp", "piqp"):
            if all(peer in r for r in fr):
                ax.loglog(ns, [r[peer][0] for r in fr], "s--", label=peer)
        ax.set_xticks(ns, [str(v) for v in ns])
        ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
        ax.set_title(fam)
        ax.set_xlabel("variables n")
        ax.set_ylabel("wall time, ms")
    for ax in list(axes.flat)[len(families):]:
        ax.axis("off")
    axes.flat[0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot written to {path}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small sizes, two repeats")
    ap.add_argument("--baseline", help="path of another _orv_dense build to compare")
    ap.add_argument("--families", help="comma-separated subset of family names")
    ap.add_argument("--plot", default="bench_speed.png")
    ap.add_argument("--peak-child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peak_child:
        return peak_child(args)
    args.repeats = 2 if args.quick else 3
    sparse_sizes = [200, 800] if args.quick else [200, 800, 3000]
    dense_sizes = [300] if args.quick else [300, 1000]

    modules, module_paths = {"new": _orv_dense}, {}
    if args.baseline:
        modules = {"before": load_module(args.baseline), "new": _orv_dense}
        module_paths = {"before": args.baseline}
    bandwidth = copy_bandwidth_gbs()
    print(f"copy bandwidth: {bandwidth:.1f} GB/s (bytes read per second)")
    for module in modules.values():  # thread start-up is not part of any row
        orv_run(module, *lp(20, np.random.default_rng(0)))

    print(f"{'family':20} {'n':>5} {'m':>5} {'dens%':>6} {'build':6} {'status':>8} "
          f"{'iters':>6} {'ms/iter':>8} {'/floor':>6} {'setup':>8} {'/scipy':>6} "
          f"{'peakMB':>7} {'clarMB':>7} {'wall ms':>9} {'clarabel':>9} {'osqp':>9} "
          f"{'piqp':>9} {'obj err':>8}")
    selected = set(args.families.split(",")) if args.families else None
    rows = []
    for families, sizes in ((SPARSE_FAMILIES, sparse_sizes), (DENSE_FAMILIES, dense_sizes)):
        for name, gen in families.items():
            if selected and name not in selected:
                continue
            for n in sizes:
                row = measure(name, gen, n, args, bandwidth, modules, module_paths)
                print_row(row, list(modules))
                rows.append(row)
    sparse_rows = [r for r in rows if r["family"] in SPARSE_FAMILIES and "clarabel" in r]
    if sparse_rows:
        wins = sum(r["new"]["wall_ms"] <= r["clarabel"][0] for r in sparse_rows)
        print(f"sparse instances at or below clarabel's wall time: {wins} of {len(sparse_rows)}")
    plot(rows, list(modules), args.plot)


if __name__ == "__main__":
    main()
