"""The package's polish off and on, everything else at orv.Settings' defaults.

Solves LP and QP families through orv.Solver twice, with polish=False and
polish=True, in one run, at eps_abs = eps_rel = 1e-4 (the package's default),
1e-6 and 1e-9, and prints per family and tolerance: the share solved right
(status solved and the objective within TOL_OBJ[eps] relative of the
reference: HiGHS through scipy's linprog for LPs, PIQP (or clarabel) at 1e-10
for QPs), the share whose returned point meets the tolerance in the caller's
data (the same test for both), mean iterations, geometric-mean wall time of
set-up + solve, and how many ended at a limit.

Families:
- hard: degenerate LPs/QPs with coefficients spanning 1e-4..1e4 (bench_features);
- models: production plans and growth models (bench_features);
- degenerate: generated here: random degenerate vertices (more active rows than
  variables, some with a zero dual), transportation problems with integer
  supplies and demands (a dependent equality row, degenerate bases),
  assignment problems, and degenerate vertices with rows scaled 10^U(-4, 4);
  LPs and QPs;
- sparse: bench_speed's sparse LP/QP families at n = 3,000 (--sparse-sizes).

It also lists the instances where the polished run's objective is further
from the reference than the unpolished run's (beyond the objective tolerance)
and the runs that end at a limit with the polish on, with the polish outcome.
The MPC loop of bench_overhead is run off/on with --mpc.

Usage: .venv/bin/python bench/bench_polish_default.py [--eps 1e-4,1e-6,1e-9]
           [--families hard,models,degenerate,sparse] [--seeds 3] [--mpc]
           [--sparse-sizes 3000] [--plot FILE]
"""
import argparse
import math
import time

import numpy as np
import scipy.sparse as sp

import orv
import bench_features as bf

TOL_OBJ = {1e-4: 1e-4, 1e-6: 1e-6, 1e-9: 1e-8}
LIMITS = dict(max_iters=100000, time_limit_secs=30.0)


# ------------------------------------------------------------ degenerate LPs/QPs

def _with_quadratic(A, b, c, x, rng, quadratic):
    """Adds a low-rank PSD P keeping x optimal (c shifted by -P x)."""
    if not quadratic:
        return None, c
    n = A.shape[1]
    F = rng.standard_normal((max(1, n // 3), n))
    P = F.T @ F / n
    return sp.csc_matrix(P), c - P @ x


def degenerate_vertex(n, rng, quadratic=False, row_scale=0.0):
    """A vertex x* of G x <= h where 1.5 n rows are active (primal degenerate)
    and only n / 2 of them carry a positive dual (dual degenerate), plus n
    inactive rows and bounds |x| <= 10.  Rows are scaled by 10^U(-r, r)."""
    k_act, k_in = (3 * n) // 2, n
    G = rng.standard_normal((k_act + k_in, n)) * (rng.uniform(size=(k_act + k_in, n)) < 0.3)
    G[np.arange(k_act + k_in) % n, np.arange(k_act + k_in) % n] += 1.0
    x = rng.uniform(-1, 1, n)
    slack = np.r_[np.zeros(k_act), rng.uniform(0.1, 1.0, k_in)]
    h = G @ x + slack
    y = np.zeros(k_act + k_in)
    y[rng.choice(k_act, n // 2, replace=False)] = rng.uniform(0.1, 1.0, n // 2)
    c = -G.T @ y
    scale = 10.0 ** rng.uniform(-row_scale, row_scale, k_act + k_in)
    G, h = scale[:, None] * G, scale * h
    eye = np.eye(n)
    A = sp.csc_matrix(np.vstack([G, eye, -eye]))
    b = np.r_[h, np.full(2 * n, 10.0)]
    P, c = _with_quadratic(A, b, c, x, rng, quadratic)
    return A, P, b, c, {"z": 0, "l": A.shape[0]}


def transportation(n, rng, quadratic=False, assignment=False):
    """A balanced transportation problem of sources x sinks ~ n variables:
    integer supplies and demands (sum equal, so one equality row depends on
    the others), integer costs; x >= 0.  With assignment, supplies and
    demands of one (every basis degenerate)."""
    k = max(2, int(math.sqrt(n)))
    ks, kd = (k, k) if assignment else (k, k + k // 2)
    if assignment:
        supply, demand = np.ones(ks), np.ones(kd)
    else:
        supply = rng.integers(1, 6, ks).astype(float)
        demand = np.zeros(kd)
        left = supply.sum()
        for j in range(kd - 1):  # small integer demands that add up
            demand[j] = min(left, rng.integers(0, 4))
            left -= demand[j]
        demand[-1] = left
    cost = rng.integers(1, 10, (ks, kd)).astype(float)
    nv = ks * kd
    rows = sp.kron(sp.identity(ks), np.ones((1, kd)))
    cols = sp.kron(np.ones((1, ks)), sp.identity(kd))
    A = sp.vstack([rows, cols, -sp.identity(nv)]).tocsc()
    b = np.r_[supply, demand, np.zeros(nv)]
    c = cost.ravel()
    P = None
    if quadratic:  # a small congestion cost on every route
        P = sp.diags(rng.uniform(0.01, 0.1, nv)).tocsc()
    return A, P, b, c, {"z": ks + kd, "l": nv}


DEGENERATE_KINDS = [
    ("vertex", lambda n, rng, q: degenerate_vertex(n, rng, q)),
    ("scaled", lambda n, rng, q: degenerate_vertex(n, rng, q, row_scale=4.0)),
    ("transport", lambda n, rng, q: transportation(n, rng, q)),
    ("assign", lambda n, rng, q: transportation(n, rng, q, assignment=True)),
]


# ------------------------------------------------------------ instances

def cones_of(cone):
    """orv.Cones of a bench cone dict (zero, nonnegative rows, a box)."""
    box = (np.asarray(cone["bl"]), np.asarray(cone["bu"])) if "bl" in cone else None
    return orv.Cones(zero=cone.get("z", 0), nonneg=cone.get("l", 0), box=box)


def instances(families, seeds, sparse_sizes):
    """(family, name, A, P, b, c, cone dict) of every instance asked for."""
    if "hard" in families:
        for n in (30, 80, 200):
            for quadratic in (False, True):
                for box in (False, True):
                    for seed in range(seeds):
                        rng = np.random.default_rng([n, seed, quadratic, box])
                        A, P, b, c, cone, _ = bf.hard_lp_qp(n, rng, quadratic, box)
                        yield ("hard", f"{'QP' if quadratic else 'LP'} {'box' if box else 'rows'} "
                               f"{n} s{seed}", A, P, b, c, cone)
    if "models" in families:
        for kind, gen, sizes in bf.MODEL_KINDS:
            for size in sizes:
                for quadratic in (False, True):
                    for seed in range(max(1, seeds - 1)):
                        A, P, b, c, cone = gen(*size, np.random.default_rng([seed, quadratic, *size]),
                                               quadratic=quadratic)
                        yield ("models", f"{kind} {'x'.join(map(str, size))} "
                               f"{'QP' if quadratic else 'LP'} s{seed}", A, P, b, c, cone)
    if "degenerate" in families:
        for kind, gen in DEGENERATE_KINDS:
            for n in (40, 150, 400):
                for quadratic in (False, True):
                    for seed in range(seeds):
                        A, P, b, c, cone = gen(n, np.random.default_rng([seed, n, quadratic, 7]),
                                               quadratic)
                        yield ("degenerate", f"{kind} {'QP' if quadratic else 'LP'} {n} s{seed}",
                               A, P, b, c, cone)
    if "sparse" in families:
        import bench_speed as bs
        for name, gen in bs.SPARSE_FAMILIES.items():
            if "SOCP" in name:
                continue  # the polish covers zero, nonnegative and box cones only
            for n in sparse_sizes:
                A, P, b, c, cone = gen(min(n, bs.SIZE_CAP.get(name, n)), np.random.default_rng(n))
                yield "sparse", f"{name} {n}", sp.csc_matrix(A), P, b, c, cone


def reference(A, P, b, c, cone):
    """The reference objective; a box cone is given to the references as rows."""
    Ar, br, cr = bf.box_as_rows(A, b, {"z": 0, **cone})
    return bf.reference_objective(Ar, P, br, c, cr)


def run(problem, eps, polish):
    t0 = time.perf_counter()
    res = orv.Solver(problem, verbose=False, eps_abs=eps, eps_rel=eps, polish=polish,
                     **LIMITS).solve()
    return res, (time.perf_counter() - t0) * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--eps", default="1e-4,1e-6,1e-9")
    ap.add_argument("--families", default="hard,models,degenerate,sparse")
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--sparse-sizes", default="3000")
    ap.add_argument("--mpc", action="store_true", help="also run bench_overhead's MPC loop")
    ap.add_argument("--plot", help="save a plot of iterations off vs on to this file")
    args = ap.parse_args()
    eps_list = [float(e) for e in args.eps.split(",")]
    families = args.families.split(",")
    sizes = [int(s) for s in args.sparse_sizes.split(",")]
    orv.Solver(orv.Problem(None, [1.0], sp.csc_matrix([[-1.0]]), [0.0], orv.Cones(nonneg=1)),
               verbose=False).solve()  # BLAS threads start outside any row
    rows, worse, limits = [], [], []
    print(f"{'family':10} {'instance':26} {'m':>5} {'n':>5} {'eps':>5} "
          f"{'off it':>7} {'off ms':>8} {'off err':>8} {'on it':>7} {'on ms':>8} {'on err':>8} "
          f"{'pol':>3} {'att':>3}")
    for family, name, A, P, b, c, cone in instances(families, args.seeds, sizes):
        ref = reference(A, P, b, c, cone)
        problem = orv.Problem(P, c, A, b, cones_of(cone))
        for eps in eps_list:
            cells, rec = [], {"family": family, "name": name, "eps": eps}
            for polish in (False, True):
                res, ms = run(problem, eps, polish)
                obj = res.objective
                err = abs(obj - ref) / max(1.0, abs(ref)) if np.isfinite(ref) else float("nan")
                solved = res.status == orv.Status.SOLVED
                ok = solved and err <= TOL_OBJ[eps]
                meets = bf.meets_tolerance(A, P, b, c, cone, res.x, res.y, res.s, eps)
                key = "on" if polish else "off"
                rec[key] = dict(it=res.iterations, ms=ms, err=err, ok=ok, meets=meets,
                                limit=res.limit is not None, polished=res.polished,
                                polish=res.info.get("polish"),
                                attempts=res.info.get("polish_attempts"), status=res.status_text)
                mark = "" if solved else "-"
                cells.append(f"{str(res.iterations) + mark:>7} {ms:8.1f} {err:8.0e}")
            on, off = rec["on"], rec["off"]
            if on["polished"] and on["err"] > max(TOL_OBJ[eps], 10 * off["err"]):
                worse.append(rec)
            if on["limit"]:
                limits.append(rec)
            rows.append(rec)
            print(f"{family:10} {name:26} {A.shape[0]:5d} {A.shape[1]:5d} {eps:5.0e} "
                  f"{' '.join(cells)} {str(on['polish']):>3} {on['attempts']:3d}", flush=True)
    summarize(rows, families, eps_list)
    if worse:
        print("\npolished point accepted with the objective further from the reference:")
        for r in worse:
            print(f"  {r['family']} {r['name']} eps {r['eps']:.0e}: off err {r['off']['err']:.1e}, "
                  f"on err {r['on']['err']:.1e}")
    else:
        print("\nno accepted polish moved the objective further from the reference")
    print(f"\nruns ending at a limit with the polish on: {len(limits)}")
    for r in limits:
        print(f"  {r['family']} {r['name']} eps {r['eps']:.0e}: {r['on']['status']}, "
              f"polish {r['on']['polish']}, attempts {r['on']['attempts']}")
    if args.mpc:
        mpc()
    if args.plot:
        plot(rows, args.plot)


def summarize(rows, families, eps_list):
    print(f"\n{'family':10} {'eps':>5} {'count':>5} | {'right':>5} {'meets':>5} {'mean it':>8} "
          f"{'geo ms':>7} {'limit':>5} | {'right':>5} {'meets':>5} {'mean it':>8} {'geo ms':>7} "
          f"{'limit':>5} | {'time on/off':>11}")
    print(f"{'':22} | {'polish off':^34} | {'polish on':^34} |")
    for family in families + ["all"]:
        for eps in eps_list:
            sel = [r for r in rows if r["eps"] == eps and family in ("all", r["family"])]
            if not sel:
                continue
            cells = []
            geo = {}
            for key in ("off", "on"):
                v = [r[key] for r in sel]
                geo[key] = math.exp(np.mean([math.log(max(x["ms"], 1e-3)) for x in v]))
                cells.append(f"{sum(x['ok'] for x in v):5d} {sum(x['meets'] for x in v):5d} "
                             f"{np.mean([x['it'] for x in v]):8.1f} {geo[key]:7.2f} "
                             f"{sum(x['limit'] for x in v):5d}")
            print(f"{family:10} {eps:5.0e} {len(sel):5d} | {cells[0]} | {cells[1]} | "
                  f"{geo['on'] / geo['off']:11.2f}")


def mpc():
    import bench_overhead as bo
    print(f"\nMPC loop (bench_overhead, eps {bo.EPS:g}): mean iterations per step, total s, "
          f"best of 3 in this run")
    for tight, steps in ((False, 1000), (True, 200)):
        for method in ("orv re-used, update + solve", "orv re-used, warm start", "orv fresh Solver"):
            out = []
            for polish in (False, True):
                best = min((bo.run_mpc(method, steps, tight, polish=polish) for _ in range(3)),
                           key=lambda r: r[1])
                out.append(best)
            print(f"  {'tight' if tight else 'loose'} {method:30} off {out[0][0]:6.1f} it "
                  f"{out[0][1]:6.3f} s | on {out[1][0]:6.1f} it {out[1][1]:6.3f} s | "
                  f"time on/off {out[1][1] / out[0][1]:5.2f}", flush=True)


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 2, figsize=(10, 4.5))
    for eps, mark in zip(sorted({r["eps"] for r in rows}), "o^s"):
        sel = [r for r in rows if r["eps"] == eps]
        axes[0].scatter([r["off"]["it"] for r in sel], [r["on"]["it"] for r in sel], s=10,
                        marker=mark, label=f"eps {eps:.0e}")
        axes[1].scatter([r["off"]["ms"] for r in sel], [r["on"]["ms"] for r in sel], s=10,
                        marker=mark, label=f"eps {eps:.0e}")
    for ax, what in zip(axes, ("iterations", "set-up + solve ms")):
        ax.set_xscale("log")
        ax.set_yscale("log")
        lo, hi = ax.get_xlim()
        ax.plot([lo, hi], [lo, hi], "k:", lw=0.8)
        ax.set_xlabel(f"{what}, polish off")
        ax.set_ylabel(f"{what}, polish on")
        ax.legend()
    fig.suptitle("orv.Settings defaults, polish off vs on")
    fig.savefig(path, dpi=120, bbox_inches="tight")
    print(f"plot saved to {path}")


if __name__ == "__main__":
    main()
