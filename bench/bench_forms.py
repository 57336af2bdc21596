"""The forms of the linear system side by side, and the automatic choice.

For each instance of the speed benchmark's families every form is forced by
the `linear_solver` setting (dense, sparse-kkt, sparse-reduced) and the
automatic choice is run too: set-up and solve time (best of a few
repeats), iterations, nnz(L) and the form "auto" took.  The last column is
auto's wall time over the best forced form's, the figure the automatic
choice is calibrated by (it should stay at or below 1.1).

Usage: .venv/bin/python bench/bench_forms.py [--sizes 100,300,1000,3000] [--repeats 3]
"""
import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orv_dense  # noqa: E402
from bench_speed import DENSE_FAMILIES, SPARSE_FAMILIES  # noqa: E402

FORMS = ("dense", "sparse-kkt", "sparse-reduced", "auto")
EPS = 1e-6


def run(A, P, b, c, cone, form):
    m, n = A.shape
    Px = Pi = Pp = None
    if P is not None:
        Pu = sp.triu(P).tocsc()
        Px, Pi, Pp = Pu.data, Pu.indices.astype(np.int64), Pu.indptr.astype(np.int64)
    t0 = time.perf_counter()
    obj = _orv_dense.ORV((m, n), A.data, A.indices.astype(np.int64), A.indptr.astype(np.int64),
                         Px, Pi, Pp, b, c, cone, verbose=False, max_iters=20000,
                         eps_abs=EPS, eps_rel=0.0, linear_solver=form)
    t1 = time.perf_counter()
    info = obj.solve(False, None, None, None)["info"]
    t2 = time.perf_counter()
    return {"setup_ms": (t1 - t0) * 1e3, "solve_ms": (t2 - t1) * 1e3,
            "wall_ms": (t2 - t0) * 1e3, "iter": info["iter"], "name": info["lin_sys_solver"],
            "status": info["status"]}


def best_of(repeats, fn):
    runs = [fn() for _ in range(repeats)]
    return min(runs, key=lambda r: r["wall_ms"])


def short(name):
    if name.startswith("dense"):
        return "dense"
    return ("kkt" if "ldl" in name else "reduced") + name[name.index("("):].replace(
        "nnz(L) = ", "L=")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100,300,1000,3000")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--families", default="")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    families = {**SPARSE_FAMILIES, **DENSE_FAMILIES}
    if args.families:
        families = {k: v for k, v in families.items() if k in args.families.split(",")}
    head = f"{'family':22} {'n':>6} " + " ".join(f"{f:>16}" for f in FORMS) + \
        f" {'auto took':>22} {'auto/best':>9}"
    print(head)
    print("-" * len(head))
    worst = 0.0
    for fam, gen in families.items():
        for n in sizes:
            A, P, b, c, cone = gen(n, np.random.default_rng(n))
            res = {}
            for form in FORMS:
                repeats = args.repeats if A.shape[1] <= 5000 else 1
                res[form] = best_of(repeats, lambda: run(A, P, b, c, cone, form))
            best = min(res[f]["wall_ms"] for f in FORMS[:-1])
            ratio = res["auto"]["wall_ms"] / best
            if A.shape[1] <= 1000:
                worst = max(worst, ratio)
            cells = " ".join(f"{res[f]['wall_ms']:9.1f}ms/{res[f]['iter']:<5d}" for f in FORMS)
            print(f"{fam:22} {A.shape[1]:6d} {cells} {short(res['auto']['name']):>22} "
                  f"{ratio:9.2f}", flush=True)
    print(f"\nworst auto/best at n <= 1000: {worst:.2f}")


if __name__ == "__main__":
    main()
