"""Why hard instances converge slowly: the iteration logs behind the counts.

Solves a few instances of the kinds that end at the iteration limit with the
CSV log on, and prints for each: status, iterations, the path of the scale
(start, changes, end), the acceleration's accepted extrapolations and
safeguard undos, and from the last logged iterate the relative primal and
dual residuals (residual over its tolerance, as the scale adaptation weighs
them), the gap over its tolerance, tau and kappa, and the norms that set
the tolerances (|Ax|, |s|, |b| and |Px|, |A'y|, |c|).  One figure draws every
log with orv.plot_log.

The kinds: control and bounded-real LMIs and graph equipartition from
bench_sdp.py, the SDPA files in ../shared/data/sdp/ when present, a
production-planning QP from bench_features.py and a geometric-mean chain of
power cones from bench_exp_power.py.

Usage: .venv/bin/python bench/bench_convergence.py [--max-iters 20000]
       [--plot bench_convergence.png] [--sdpa-dir ../shared/data/sdp]
"""
import argparse
import os
import tempfile

import numpy as np
import scipy.sparse as sp

import _orv_dense
import orv

import bench_exp_power
import bench_features
import bench_sdp

EPS = 1e-6


def lmi_case(gen, size):
    prob = gen(size, np.random.default_rng(1000 + size))
    A, b, cone = prob.stacked()
    return prob.name, A, None, b, prob.c, cone


def sdpa_cases(directory):
    if not os.path.isdir(directory):
        return []
    cases = []
    for name in sorted(os.listdir(directory)):
        if name.endswith(".dat-s"):
            p = orv.io.read(os.path.join(directory, name)).problem
            cases.append((name, p.A, None, p.b, p.c, p.cones.to_dict()))
    return cases


def other_cases():
    A, P, b, c, cone = bench_features.production_planning(
        20, 12, np.random.default_rng([1, True, 20, 12]), quadratic=True)
    geo = bench_exp_power.geomean(201, np.random.default_rng(201))
    Ag, bg, coneg = geo.data()
    return [("planning QP 20x12", A, P, b, c, cone), (geo.name, Ag, None, bg, geo.c, coneg)]


def solve_logged(A, P, b, c, cone, log, max_iters, **settings):
    A = sp.csc_matrix(A)
    pdata = (None, None, None)
    if P is not None:
        Pu = sp.triu(P).tocsc()
        pdata = (Pu.data, Pu.indices, Pu.indptr)
    obj = _orv_dense.ORV(A.shape, A.data, A.indices, A.indptr, *pdata, np.asarray(b, float),
                         np.asarray(c, float), cone, verbose=False, eps_abs=EPS, eps_rel=EPS,
                         max_iters=max_iters, time_limit_secs=120.0, log_csv_filename=log,
                         **settings)
    return obj.solve(False, None, None, None)["info"]


def summary(name, info, log):
    L = orv.read_log(log)
    tau, last = L["tau"], -1
    t = tau[last]
    # the logged x, y, s and products are those of the homogeneous iterate (times tau)
    p_scale = max(L["ax_nrm_inf"][last], L["s_nrm_inf"][last], t * L["b_nrm_inf"][last])
    d_scale = max(L["px_nrm_inf"][last], L["aty_nrm_inf"][last], t * L["c_nrm_inf"][last])
    rp = L["ax_s_btau_nrm_inf"][last] / (EPS * t + EPS * p_scale)
    rd = L["px_aty_ctau_nrm_inf"][last] / (EPS * t + EPS * d_scale)
    g_scale = max(abs(L["xt_p_x"][last]), abs(L["ctx"][last]), abs(L["bty"][last]))
    rg = L["gap"][last] / (EPS + EPS * g_scale)
    scale = L["scale"]
    changes = int(np.count_nonzero(np.diff(scale)))
    aa = info["aa_stats"]
    print(f"{name:22} {info['status'][:22]:>22} {info['iter']:6d} "
          f"{scale[0]:8.1e} {scale[-1]:8.1e} {changes:4d} {aa['n_accept']:5d} "
          f"{aa['n_safeguard_reject']:5d} {rp:8.1e} {rd:8.1e} {rg:8.1e} {t:8.1e} "
          f"{L['kap'][last]:8.1e} {p_scale / t:8.1e} {L['b_nrm_inf'][last]:8.1e} "
          f"{d_scale / t:8.1e} {L['c_nrm_inf'][last]:8.1e}", flush=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--max-iters", type=int, default=20000)
    ap.add_argument("--plot", default="bench_convergence.png")
    ap.add_argument("--sdpa-dir", default=os.path.join(here, "..", "..", "shared", "data", "sdp"))
    args = ap.parse_args()
    cases = [lmi_case(bench_sdp.control, 10), lmi_case(bench_sdp.hinf, 12),
             lmi_case(bench_sdp.gpp, 50)] + sdpa_cases(args.sdpa_dir) + other_cases()
    print(f"eps {EPS:g}, at most {args.max_iters} iterations. rp, rd, rg: primal and dual "
          f"residual and gap over their tolerances at the last iterate; |Ax|-side: the primal "
          f"tolerance's scale max(|Ax|, |s|, |b|), beside |b|; |A'y|-side likewise beside |c|")
    print(f"{'instance':22} {'status':>22} {'iters':>6} {'scale0':>8} {'scale':>8} {'chg':>4} "
          f"{'AAacc':>5} {'AAund':>5} {'rp':>8} {'rd':>8} {'rg':>8} {'tau':>8} {'kappa':>8} "
          f"{'|Ax|-side':>8} {'|b|':>8} {'|A`y|-side':>8} {'|c|':>8}")
    logs = []
    with tempfile.TemporaryDirectory() as tmp:
        for k, (name, A, P, b, c, cone) in enumerate(cases):
            log = os.path.join(tmp, f"case{k}.csv")
            info = solve_logged(A, P, b, c, cone, log, args.max_iters)
            summary(name, info, log)
            logs.append((name, log))
        if args.plot:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
            cols = 3
            rows = (len(logs) + cols - 1) // cols
            fig, axes = plt.subplots(rows, cols, figsize=(5.5 * cols, 3.6 * rows), squeeze=False)
            for ax, (name, log) in zip(axes.flat, logs):
                orv.plot_log(log, ax=ax)
                ax.set_title(name, fontsize=9)
            for ax in list(axes.flat)[len(logs):]:
                ax.axis("off")
            fig.tight_layout()
            fig.savefig(args.plot, dpi=100)
            print(f"plot saved to {args.plot}")


if __name__ == "__main__":
    main()
