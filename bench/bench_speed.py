"""Speed of ORV on sparse and dense LP/QP/SOCP families against the machine and peers.

Sparse families are modelled on real structure: bounds as identity rows,
staircase (multi-period planning), block-angular (independent blocks joined
by a few linking rows), optimal control (dynamics as equality rows), a
factor-model portfolio, lasso with a sparse design matrix and a robust LP
(ellipsoidal uncertainty on each row's few coefficients, one second-order
cone per row).  The dense families are those of bench_features.py.  For each
instance and each form of the linear system asked for (--forms) the table
shows

- the form the solver used and nnz(L) of its factor;
- the iterations and the milliseconds per iteration of ORV, beside the bare
  cost of the parts of one linear step, timed alone in this run: one solve
  with Eigen's factor of the same matrix (the KKT L D L' or the reduced
  L L', whichever the solver chose) plus the products A x and A'y
  (bench/bench_parts, built on first use); for the dense form, the
  memory-traffic floor of reading the Cholesky factor twice and A twice;
- ORV's set-up time beside the bare analysis + numeric factorisation of the
  same matrix by Eigen (dense form: SciPy's dsyrk + dpotrf, small n only);
- the peak memory of the whole set-up and solve (resident-set high-water mark
  above the level before it, in a fresh interpreter), and clarabel's;
- the wall time (set-up + solve) of ORV, clarabel, OSQP and PIQP at the same
  absolute tolerance 1e-6 and no relative tolerance (OSQP and PIQP only on
  problems without cones beyond zero and nonnegative rows).

Timings are the best of a few repeats, and the figures worth reading are the
ratios within one run: the machine may be shared.  With --baseline PATH a
second build of the module (an earlier _orv_dense*.so) runs on the same
instances in the same process, for a before/after comparison; with --forms
auto,dense the current build runs once per forced form instead.

Usage: .venv/bin/python bench/bench_speed.py [--quick] [--sizes 3000,30000,300000]
           [--families "staircase LP,control QP"] [--forms auto,dense]
           [--baseline PATH] [--plot FILE] [--time-limit S]
"""
import argparse
import importlib.machinery
import importlib.util
import math
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.linalg.blas as sblas
import scipy.linalg.lapack as slapack
import scipy.sparse as sp

import _orv_dense
from bench_features import clarabel_cones, lasso, lasso_of, lp, portfolio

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
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The dense floors densify A; above this many variables they are not timed.
DENSE_FLOOR_MAX_N = 5000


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


def sparse_lasso_qp(n, rng):
    """min 1/2 |F x - g|^2 + lam |x|_1 with a sparse square F (8 entries per
    column), in variables (x, r, t): r = F x - g, -t <= x <= t; about n
    variables."""
    p = max(4, n // 3)
    return lasso_of(sp.random(p, p, density=min(0.5, 8.0 / p), random_state=rng, format="csc"),
                    rng)


def robust_lp_socp(n, rng):
    """Robust LP: min c'x s.t. a_i'x + rho |x_S_i|_2 <= h_i for every a_i in
    the ball of radius rho around the nominal row (support S_i of 5
    variables), 0 <= x <= u; one second-order cone (h_i - a_i'x, rho x_S_i)
    per row, n/2 rows."""
    rows, width, rho = max(2, n // 2), 5, 0.1
    support = np.stack([rng.choice(n, width, replace=False) for _ in range(rows)])
    a = rng.uniform(0.5, 1.5, (rows, width))
    u = rng.uniform(1.0, 2.0, n)
    x0 = rng.uniform(0.2, 0.8, n) * u
    h = (a * x0[support]).sum(1) + rho * np.linalg.norm(x0[support], axis=1) \
        + rng.uniform(0.1, 1.0, rows)
    # each cone: first row a_i'x + s = h_i, then -rho x_j + s = 0 for j in S_i
    block = np.arange(rows) * (width + 1)
    r_idx = np.concatenate([np.repeat(block, width), (block[:, None] + 1 + np.arange(width)).ravel()])
    c_idx = np.concatenate([support.ravel(), support.ravel()])
    vals = np.concatenate([a.ravel(), np.full(rows * width, -rho)])
    Q = sp.csc_matrix((vals, (r_idx, c_idx)), shape=(rows * (width + 1), n))
    hq = np.zeros(rows * (width + 1))
    hq[block] = h
    B, hb = _bounds_rows(n, u)
    A = sp.vstack([B, Q]).tocsc()
    b = np.concatenate([hb, hq])
    c = -rng.uniform(0.5, 1.5, n)
    return A, None, b, c, {"l": 2 * n, "q": [width + 1] * rows}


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
    "sparse lasso QP": sparse_lasso_qp,
    "robust LP SOCP": robust_lp_socp,
    "random LP": random_lp,
}
# Families whose A is too dense to grow: 2% of n x 2n entries, and the
# factor matrix of the portfolio (a tenth of n x n/20).
SIZE_CAP = {"random LP": 3000, "portfolio QP": 30000}
DENSE_FAMILIES = {"dense LP": lp, "dense lasso QP": lasso, "dense portfolio SOCP": portfolio}


# ---------------------------------------------------------------- machine floors

def copy_bandwidth_gbs(megabytes=256, repeats=5):
    """Bytes read per second by a large array copy (each byte is also written)."""
    src = np.ones(int(megabytes * 1e6 / 8))
    dst = np.empty_like(src)
    np.copyto(dst, src)
    best = min(_timed(lambda: np.copyto(dst, src)) for _ in range(repeats))
    return src.nbytes / best / 1e9


def dense_iteration_floor_ms(A, bandwidth_gbs):
    """Bytes one linear step of the dense form must read: the upper factor
    twice (n^2/2 each) and A twice, as CSC arrays (8-byte values and indices,
    n + 1 pointers) or as the dense copy, whichever the solver keeps."""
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


def parts_binary(path=None):
    """bench_parts, built into build/bench with CMake when missing."""
    if path:
        return path
    binary = os.path.join(ROOT, "build", "bench", "bench", "bench_parts")
    if not os.path.exists(binary):
        build = os.path.join(ROOT, "build", "bench")
        env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep
                   + os.environ.get("PATH", ""))
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DORV_BUILD_BENCH=ON",
                        "-DORV_BUILD_PYTHON=OFF", "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "bench_parts"], check=True,
                       env=env, stdout=subprocess.DEVNULL)
    return binary


def sparse_parts(binary, A, P, form):
    """Eigen's analysis, factorisation and one solve of the matrix of `form`
    ("kkt" or "reduced") and the two products with A, each timed alone:
    dict nnz_l, analyse_ms, factor_ms, solve_ms, products_ms."""
    n = A.shape[1]
    Pu = sp.triu(P).tocsc() if P is not None else sp.csc_matrix((n, n))
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        np.array([A.shape[0], n, A.nnz, Pu.nnz], dtype=np.int64).tofile(f)
        for M in (A, Pu):
            for arr, kind in ((M.indptr, np.int64), (M.indices, np.int64), (M.data, np.float64)):
                np.asarray(arr, dtype=kind).tofile(f)
        path = f.name
    try:
        out = subprocess.run([binary, path, form], capture_output=True, text=True, check=True)
    finally:
        os.unlink(path)
    keys = ("nnz_l", "analyse_ms", "factor_ms", "solve_ms", "products_ms")
    return dict(zip(keys, map(float, out.stdout.split())))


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


def peak_mb_fresh(family, n, solver, args, module_path=None, form=None):
    """peak_mb of one solve in a fresh interpreter: in this process, memory an
    earlier run freed stays resident and would hide the next run's peak."""
    cmd = [sys.executable, os.path.abspath(__file__), "--peak-child", family, str(n), solver,
           "--time-limit", str(args.time_limit)]
    if module_path:
        cmd += ["--baseline", module_path]
    if form:
        cmd += ["--forms", form]
    out = subprocess.run(cmd, capture_output=True, text=True)
    return float(out.stdout.split()[-1]) if out.returncode == 0 else float("nan")


def peak_child(args):
    family, n, solver = args.peak_child
    gen = {**SPARSE_FAMILIES, **DENSE_FAMILIES}[family]
    A, P, b, c, cone = gen(int(n), np.random.default_rng(int(n)))
    if solver == "clarabel":
        mb = peak_mb(lambda: clarabel_run(A, P, b, c, cone, args.time_limit))
    else:
        module = load_module(args.baseline) if args.baseline else _orv_dense
        form = args.forms if args.forms and not args.baseline else None
        mb = peak_mb(lambda: orv_run(module, A, P, b, c, cone, form, args.time_limit))
    print(f"{mb:.2f}")


def load_module(path):
    loader = importlib.machinery.ExtensionFileLoader("_orv_dense", path)
    found = importlib.util.spec_from_file_location("_orv_dense", path, loader=loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def orv_run(module, A, P, b, c, cone, form=None, time_limit=0.0):
    """The solve's info with wall_ms (set-up + solve), or None when set-up
    refused the problem (the memory check)."""
    m, n = A.shape
    Px = Pi = Pp = None
    if P is not None:
        Pu = sp.triu(P).tocsc()
        Px, Pi, Pp = Pu.data, Pu.indices.astype(np.int64), Pu.indptr.astype(np.int64)
    extra = {"linear_solver": form} if form else {}
    t0 = time.perf_counter()
    try:
        obj = module.ORV((m, n), A.data, A.indices.astype(np.int64), A.indptr.astype(np.int64),
                         Px, Pi, Pp, b, c, cone, verbose=False, max_iters=100000,
                         eps_abs=EPS, eps_rel=0.0, time_limit_secs=time_limit, **extra)
    except ValueError:
        return None
    info = obj.solve(False, None, None, None)["info"]
    info["wall_ms"] = (time.perf_counter() - t0) * 1e3
    return info


def clarabel_run(A, P, b, c, cone, time_limit=0.0):
    n = A.shape[1]
    cones = clarabel_cones(cone)
    s = clarabel.DefaultSettings()
    s.verbose = False
    s.tol_gap_abs, s.tol_gap_rel, s.tol_feas = EPS, 0.0, EPS
    if time_limit:
        s.time_limit = time_limit
    Pm = sp.triu(P).tocsc() if P is not None else sp.csc_matrix((n, n))
    t0 = time.perf_counter()
    sol = clarabel.DefaultSolver(Pm, c, A, b, cones, s).solve()
    return (time.perf_counter() - t0) * 1e3, sol.obj_val


def _qp_form(A, b, cone):
    """l <= A x <= u form of zero and nonnegative rows (no other cones)."""
    z = cone.get("z", 0)
    lo = np.concatenate([b[:z], np.full(A.shape[0] - z, -np.inf)])
    return lo, b


def osqp_run(A, P, b, c, cone, time_limit=0.0):
    n = A.shape[1]
    lo, hi = _qp_form(A, b, cone)
    Pm = sp.triu(P).tocsc() if P is not None else sp.csc_matrix((n, n))
    t0 = time.perf_counter()
    solver = osqp.OSQP()
    solver.setup(Pm, c, A, lo, hi, eps_abs=EPS, eps_rel=0.0, max_iter=100000,
                 verbose=False, polish=False, time_limit=time_limit)
    res = solver.solve()
    return (time.perf_counter() - t0) * 1e3, res.info.obj_val


def piqp_run(A, P, b, c, cone, time_limit=0.0):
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
        if r is None:
            return math.inf
        return r[0] if isinstance(r, tuple) else r["wall_ms"]
    runs = [fn()]
    while len(runs) < repeats and wall(runs[0]) < 2000.0:
        runs.append(fn())
    return min(runs, key=wall)


def form_of(info):
    """("kkt" | "reduced" | "supernodal" | "dense", nnz(L) or nan) from the solver's
    name of its form."""
    name = info["lin_sys_solver"]
    found = re.search(r"nnz\(L\) = (\d+)", name)
    nnz_l = float(found.group(1)) if found else float("nan")
    if name.startswith("sparse-direct-ldl"):
        return "kkt", nnz_l
    if name.startswith("sparse-direct-cholesky"):
        return ("supernodal" if "supernodal" in name else "reduced"), nnz_l
    return "dense", nnz_l


def measure(name, gen, n, args, bandwidth, runs, binary):
    """One instance: every ORV run (tag -> (module, form, module path)), the
    parts of the form each used, and the peers."""
    rng = np.random.default_rng(n)
    A, P, b, c, cone = gen(n, rng)
    m, nv = A.shape
    row = {"family": name, "n": nv, "m": m, "nnz": A.nnz, "density": A.nnz / (m * nv)}
    parts = {}
    for tag, (module, form, path) in runs.items():
        if form == "dense" and nv > args.dense_max:
            continue
        info = best_of(args.repeats, lambda: orv_run(module, A, P, b, c, cone, form,
                                                     args.time_limit))
        if info is None:
            row[tag] = None
            continue
        kind, nnz_l = form_of(info)
        if kind not in parts:
            if kind == "dense":
                parts[kind] = {"nnz_l": nv * (nv + 1) / 2.0,
                               "step_ms": dense_iteration_floor_ms(A, bandwidth),
                               "setup_ms": (scipy_setup_floor_ms(A, args.repeats)
                                            if nv <= DENSE_FLOOR_MAX_N else math.nan)}
            elif kind == "supernodal":
                # the bare parts are Eigen's simplicial factor alone, which is
                # what CHOLMOD's supernodal one replaces: nothing to set against
                parts[kind] = {"nnz_l": nnz_l, "step_ms": math.nan, "setup_ms": math.nan}
            else:
                got = sparse_parts(binary, A, P, kind)
                parts[kind] = {"nnz_l": got["nnz_l"],
                               "step_ms": got["solve_ms"] + got["products_ms"],
                               "setup_ms": got["analyse_ms"] + got["factor_ms"]}
        info["form"], info["parts"] = kind, parts[kind]
        info["nnz_l"] = nnz_l if not math.isnan(nnz_l) else parts[kind]["nnz_l"]
        row[tag] = info
        row[tag + "_peak_mb"] = (peak_mb_fresh(name, n, "orv", args, path, form)
                                 if args.peak else math.nan)
    peers = {"clarabel": clarabel and clarabel_run}
    if "q" not in cone:
        peers["osqp"] = osqp and osqp_run
        peers["piqp"] = piqp and piqp_run
    for peer, fn in peers.items():
        if fn and peer in args.peers:
            row[peer] = best_of(args.repeats, lambda: fn(A, P, b, c, cone, args.time_limit))
    if clarabel and "clarabel" in args.peers and args.peak:
        row["clarabel_peak_mb"] = peak_mb_fresh(name, n, "clarabel", args)
    return row


# ---------------------------------------------------------------- report

HEADER = (f"{'family':18} {'n':>7} {'m':>7} {'nnz(A)':>8} {'run':6} {'form':7} {'status':>8} "
          f"{'iters':>6} {'ms/iter':>8} {'parts':>8} {'/parts':>6} {'setup':>8} "
          f"{'parts':>8} {'nnz(L)':>9} {'peakMB':>7} {'clarMB':>7} {'wall ms':>9} "
          f"{'clarabel':>9} {'osqp':>9} {'piqp':>9} {'obj err':>8}")


def print_row(row, tags):
    ref = row.get("clarabel")
    peers = " ".join(f"{row[p][0]:9.1f}" if p in row else f"{'-':>9}"
                     for p in ("clarabel", "osqp", "piqp"))
    for tag in tags:
        if tag not in row:
            continue
        info = row[tag]
        lead = f"{row['family'][:18]:18} {row['n']:7d} {row['m']:7d} {row['nnz']:8d} {tag:6}"
        if info is None:
            print(f"{lead} {'-':7} {'refused':>8}", flush=True)
            continue
        it = max(info["iter"], 1)
        ms_it = info["solve_time"] / it
        parts = info["parts"]
        obj_err = ""
        if ref:
            obj_err = f"{abs(info['pobj'] - ref[1]) / max(1.0, abs(ref[1])):8.1e}"
        print(f"{lead} {info['form']:7} {info['status'][:8]:>8} {info['iter']:6d} "
              f"{ms_it:8.3f} {parts['step_ms']:8.3f} {ms_it / parts['step_ms']:6.2f} "
              f"{info['setup_time']:8.1f} {parts['setup_ms']:8.1f} {info['nnz_l']:9.3g} "
              f"{row.get(tag + '_peak_mb', math.nan):7.1f} "
              f"{row.get('clarabel_peak_mb', math.nan):7.1f} {info['wall_ms']:9.1f} "
              f"{peers} {obj_err}", flush=True)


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
        for tag in tags:
            pts = [(r["n"], r[tag]["wall_ms"]) for r in fr if r.get(tag)]
            if pts:
                ax.loglog(*zip(*pts), "o-", label=f"ORV {tag}")
        for peer in ("clarabel", "osqp", "piqp"):
            pts = [(r["n"], r[peer][0]) for r in fr if peer in r]
            if pts:
                ax.loglog(*zip(*pts), "s--", label=peer)
        ns = [r["n"] for r in fr]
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


def summary(rows, tags):
    """The targets' figures over the sparse instances with a clarabel time."""
    sparse_rows = [r for r in rows if r["family"] in SPARSE_FAMILIES and "clarabel" in r]
    for tag in tags:
        done = [r for r in sparse_rows if r.get(tag)]
        if not done:
            continue
        ratios = [r[tag]["wall_ms"] / r["clarabel"][0] for r in done]
        wins = sum(q <= 1.0 for q in ratios)
        step = [r[tag]["solve_time"] / max(r[tag]["iter"], 1) / r[tag]["parts"]["step_ms"]
                for r in done]
        mem = [r[tag + "_peak_mb"] / r["clarabel_peak_mb"] for r in done
               if r.get("clarabel_peak_mb") and not math.isnan(r.get(tag + "_peak_mb", math.nan))]
        print(f"{tag}: wall time at or below clarabel's on {wins} of {len(done)} sparse "
              f"instances, worst ratio {max(ratios):.2f}; ms/iter over the parts: median "
              f"{float(np.median(step)):.2f}, worst {max(step):.2f}"
              + (f"; peak memory over clarabel's: worst {max(mem):.2f}" if mem else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true",
                    help="sparse families at n = 3,000 only, dense at 300, two repeats")
    ap.add_argument("--sizes", help="comma-separated sizes of the sparse families "
                    "(default 3000,30000; 300000 is the large run)")
    ap.add_argument("--families", help="comma-separated subset of family names")
    ap.add_argument("--forms", help="comma-separated forms of the linear system to run "
                    "(auto, dense, sparse-kkt, sparse-reduced); default the build's own choice")
    ap.add_argument("--dense-max", type=int, default=5000,
                    help="largest n a forced dense form runs at (default 5000)")
    ap.add_argument("--baseline", help="path of another _orv_dense build to compare")
    ap.add_argument("--peers", default="clarabel,osqp,piqp",
                    help="peer solvers to run (default clarabel,osqp,piqp; '' for none)")
    ap.add_argument("--no-peak", dest="peak", action="store_false",
                    help="skip the peak-memory runs (each is a fresh solve in a child)")
    ap.add_argument("--no-dense", action="store_true", help="skip the dense families")
    ap.add_argument("--time-limit", type=float, default=600.0,
                    help="time limit of each solve in seconds, for ORV and the peers")
    ap.add_argument("--parts-binary", help="path of bench_parts (default: built on first use)")
    ap.add_argument("--plot", default="bench_speed.png")
    ap.add_argument("--peak-child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peak_child:
        return peak_child(args)
    args.repeats = 2 if args.quick else 3
    args.peers = set(filter(None, args.peers.split(",")))
    if args.sizes:
        sparse_sizes = [int(v) for v in args.sizes.split(",")]
    else:
        sparse_sizes = [3000] if args.quick else [3000, 30000]
    dense_sizes = [300] if args.quick else [300, 1000]

    runs = {}
    if args.baseline:
        runs["before"] = (load_module(args.baseline), None, args.baseline)
    for form in (args.forms.split(",") if args.forms else [None]):
        runs[form or "new"] = (_orv_dense, form, None)
    binary = parts_binary(args.parts_binary)
    bandwidth = copy_bandwidth_gbs()
    print(f"copy bandwidth: {bandwidth:.1f} GB/s (bytes read per second); "
          f"eps_abs {EPS:g}, eps_rel 0")
    for module, form, _ in runs.values():  # thread start-up is not part of any row
        orv_run(module, *lp(20, np.random.default_rng(0)), form)

    print(HEADER)
    selected = set(args.families.split(",")) if args.families else None
    rows = []
    groups = [(SPARSE_FAMILIES, sparse_sizes)]
    if not args.no_dense:
        groups.append((DENSE_FAMILIES, dense_sizes))
    for families, sizes in groups:
        for name, gen in families.items():
            if selected and name not in selected:
                continue
            for n in sizes:
                if n > SIZE_CAP.get(name, n):
                    continue
                row = measure(name, gen, n, args, bandwidth, runs, binary)
                print_row(row, list(runs))
                rows.append(row)
    summary(rows, list(runs))
    plot(rows, list(runs), args.plot)


if __name__ == "__main__":
    main()
