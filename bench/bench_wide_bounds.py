"""Wide bounds: problems whose solution reaches a bound (or right-hand side)
of size U = 1e6..1e10 beside data of size 1, and problems whose wide bounds
the solution does not reach.

Where the solution reaches the bound, the homogeneous scale tau sinks towards
1/U and the iteration crawls; the package ends such a solve at its collapse
stop (setting collapse_stop) and solves again with x and s divided by U.
Each case is solved through orv.Solver at the package's defaults with the
stop on and off in the same run (off: the solve runs to the iteration limit
before the retry), against HiGHS (scipy's linprog) for the LPs and clarabel
at 1e-10 for the QPs.  Columns: status, total iterations (both solves),
the retry's iterations, wall milliseconds and the objective's error relative
to the reference.  The wide-but-not-reached group must show the same
iterations with the stop on and off, and no retry.

Usage: .venv/bin/python bench/bench_wide_bounds.py [--plot FILE]
"""
import argparse
import dataclasses
import os
import sys
import time

import numpy as np
import scipy.sparse as sp
from scipy.optimize import linprog

import orv

# the loose-bound LP of the reader tests (the same instances)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from test_io_mps import _lp_with_a_loose_bound  # noqa: E402

try:
    import clarabel
except ImportError:  # QP references left out
    clarabel = None

STRUCTURED = {
    "upper": ([-1.0], [0.0], [1.0]),
    "lower": ([1.0], [-1.0], [0.0]),
    "two upper": ([-1.0, -0.5], [0.0, 0.0], [1.0, 1.0]),
    "mixed": ([-1.0, 0.5], [0.0, -1.0], [1.0, 0.0]),
    "both signs": ([-1.0, 0.5], [-1.0, -1.0], [1.0, 1.0]),
}


def box(c, lo, hi, P=None, rows=None):
    """min 1/2 x'Px + c'x over lo <= x <= hi (a box cone: A = [0; -I],
    b = [1; 0]), with optional rows G x <= h (rows = (G, h)) first."""
    n = len(c)
    blocks, b, nonneg = [], [], 0
    if rows is not None:
        G, h = rows
        blocks.append(sp.csc_array(G))
        b.append(np.asarray(h, float))
        nonneg = G.shape[0]
    blocks += [sp.csc_array((1, n)), -sp.eye(n)]
    b += [np.r_[1.0, np.zeros(n)]]
    return orv.Problem(P, np.asarray(c, float), sp.vstack(blocks, format="csc"),
                       np.concatenate(b),
                       orv.Cones(nonneg=nonneg, box=(np.asarray(lo, float), np.asarray(hi, float))))


def wide_boxes():
    """The 39 small boxes whose solution sits at bounds of size U: the five
    structured ones and eight random ones (2-4 variables, bounds [0, U],
    [-U, 0] or [-U, U], costs of either sign) at each U."""
    for U in (1e6, 1e8, 1e10):
        for name, (c, lo, hi) in STRUCTURED.items():
            yield f"{name}", U, box(c, np.array(lo) * U, np.array(hi) * U)
        rng = np.random.default_rng(int(np.log10(U)))
        for k in range(8):
            n = int(rng.integers(2, 5))
            kind = rng.integers(0, 3, n)
            lo = np.where(kind == 0, 0.0, -1.0) * U
            hi = np.where(kind == 1, 0.0, 1.0) * U
            c = rng.choice([-1.0, 1.0], n) * rng.uniform(0.1, 2, n)
            yield f"random {k}", U, box(c, lo, hi)


def wide_qps():
    """QPs whose unconstrained minimum lies beyond bounds of size U."""
    for U in (1e6, 1e8):
        yield "qp active", U, box([-1.0, -0.5], [0, 0], [U, U],
                                  P=sp.diags([0.5 / U, 0.25 / U], format="csc"))
        yield "qp mixed", U, box([-1.0, 0.5], [0, -U], [U, 0],
                                 P=sp.diags([0.5 / U, 0.5 / U], format="csc"))
        yield "qp half", U, box([-1.0, -0.5], [0, 0], [U, U],
                                P=sp.diags([0.5 / U, 1.0], format="csc"))


def not_reached():
    """Wide bounds the solution does not reach: a loose box entry, the
    loose-bound LP of 200 variables (0 <= x <= 1 but x0 <= U, x0 = 0 at the
    optimum), an infeasible box and a QP whose minimum lies inside."""
    yield "loose box", 1e8, box([-1.0, 1.0], [0, 0], [1.0, 1e8])
    for seed in range(3):
        for U in (1e6, 1e12):
            G, h, c, hi = _lp_with_a_loose_bound(seed, U)
            yield f"loose LP {seed}", U, box(c, np.zeros_like(hi), hi, rows=(G, h))
    yield "infeasible", 1e8, box([1.0, 2.0], [0, 0], [1e8, 1e8],
                                 rows=(np.array([[-1.0, -1.0]]), [-3e8]))
    yield "qp inside", 1e8, box([-1.0, -0.5], [0, 0], [1e8, 1e8], P=sp.eye(2, format="csc"))


def reference(problem):
    """HiGHS's optimum for an LP, clarabel's at 1e-10 for a QP (None
    without clarabel, or for an infeasible problem)."""
    cones = problem.cones
    lo, hi = cones.box
    k = cones.nonneg
    A, b, c = problem.A.toarray(), problem.b, problem.c
    if problem.P is None:
        res = linprog(c, A_ub=A[:k] if k else None, b_ub=b[:k] if k else None,
                      bounds=list(zip(lo, hi)), method="highs")
        return res.fun if res.status == 0 else None
    if clarabel is None:
        return None
    n = len(c)
    # bounds as rows: x <= hi, -x <= -lo
    G = sp.vstack([sp.csc_matrix(A[:k]), sp.eye(n), -sp.eye(n)], format="csc")
    h = np.concatenate([b[:k], hi, -lo])
    st = clarabel.DefaultSettings()
    st.verbose = False
    st.tol_gap_abs = st.tol_gap_rel = st.tol_feas = 1e-10
    sol = clarabel.DefaultSolver(sp.csc_matrix(sp.triu(problem.P)), c, G, h,
                                 [clarabel.NonnegativeConeT(G.shape[0])], st).solve()
    return sol.obj_val if str(sol.status) == "Solved" else None


def run(problem, **settings):
    started = time.perf_counter()
    res = orv.Solver(problem, verbose=False, **settings).solve()
    return res, (time.perf_counter() - started) * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plot", help="save iterations with the stop off / on to this file")
    args = ap.parse_args()
    has_stop = "collapse_stop" in {f.name for f in dataclasses.fields(orv.Settings)}
    configs = {"stop on": dict(collapse_stop=True), "stop off": dict(collapse_stop=False)} \
        if has_stop else {"default": {}}
    print(f"{'group':12} {'case':11} {'U':>6} " + " ".join(
        f"{name + ' status':>18} {'iters':>7} {'retry':>5} {'ms':>7} {'err':>7}" for name in configs))
    totals = {name: [0, 0, 0.0] for name in configs}  # solved within 1e-4, iterations, ms
    plotted = []
    groups = [("wide box", wide_boxes()), ("wide QP", wide_qps()),
              ("not reached", not_reached())]
    for group, cases in groups:
        for name, U, problem in cases:
            ref = reference(problem)
            cells, its = [], []
            for cname, stgs in configs.items():
                try:
                    res, ms = run(problem, **stgs)
                except orv.SolverError as exc:
                    res, ms = exc.result, float("nan")
                err = (abs(res.objective - ref) / max(1.0, abs(ref))
                       if ref is not None and np.isfinite(res.objective) else float("nan"))
                ok = res.status in (orv.Status.SOLVED, orv.Status.INFEASIBLE) and \
                    (ref is None or err <= 1e-4)
                totals[cname][0] += ok
                totals[cname][1] += res.iterations
                totals[cname][2] += ms
                retry = res.info.get("retry_iter")
                cells.append(f"{res.status.name:>18} {res.iterations:7d} "
                             f"{'-' if retry is None else retry:>5} {ms:7.1f} {err:7.0e}")
                its.append(res.iterations)
            plotted.append((f"{group}: {name} {U:.0e}", its))
            print(f"{group:12} {name:11} {U:6.0e} " + " ".join(cells), flush=True)
    print("totals: " + "; ".join(f"{k}: {v[0]} ok of {len(plotted)}, {v[1]} iterations, "
                                 f"{v[2]:.0f} ms" for k, v in totals.items()))
    if args.plot and len(configs) == 2:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(7, 5))
        on = np.array([p[1][0] for p in plotted])
        off = np.array([p[1][1] for p in plotted])
        ax.loglog(off, on, "o", alpha=0.6)
        lim = [10, 2e5]
        ax.plot(lim, lim, "k--", lw=0.8)
        ax.set_xlabel("iterations, collapse stop off (retry after the limit)")
        ax.set_ylabel("iterations, collapse stop on")
        ax.set_title("wide bounds: total iterations per case")
        fig.tight_layout()
        fig.savefig(args.plot, dpi=120)
        print(f"plot saved to {args.plot}")


if __name__ == "__main__":
    main()
