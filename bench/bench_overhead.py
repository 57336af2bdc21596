"""Per-call cost on a small QP, and a model-predictive-control loop.

Table 1 (per call, microseconds, best of --repeats): a 5-variable QP with
one equality, three inequalities and bounds 0 <= x <= 1, solved

- by orv.solve_qp from dense NumPy data (with and without threads=1), by
  orv.solve from dense cone-program data, by orv.Solver + solve from a
  ready orv.Problem, and by re-solving an existing orv.Solver;
- by the raw module _orv_dense: constructor + solve from ready CSC arrays,
  and a re-solve;
- by clarabel (one call from dense data: conversion, constructor, solve;
  and constructor + solve from ready CSC data) and OSQP (the same two,
  plus a re-solve).

Table 2 (MPC): a linear system with four states and two inputs, horizon
10, solved in closed loop for --steps steps (a disturbance and a new random
state every 50 steps, so every step has a new initial state; the re-used
solvers are set up on the first step's data): the mean
iterations and the total time of ORV re-used with update(b) + solve (the
package's default: each solve after update starts from the previous
solution, and first polishes it; without that polish, with
polish_warm_start=False; cold, with warm_after_update=False; cold with residual checks
every 25 iterations throughout, where the package otherwise checks every 5
once its solves are short; and warm-started from the previous step's
Result, given explicitly), of a fresh ORV Solver per step,
of the raw module with update + solve (its defaults: the adapted scale and
the acceleration memory carry over from step to step), of clarabel (a new solver per step)
and of OSQP (update + solve, its own warm start). A second family has 60
variables, all bounded by +-0.6, for --tight-steps steps. Tolerances are
1e-4 absolute and relative for ORV and OSQP; clarabel runs at its defaults.

Timings are ratios within one run; the machine may be shared.

Usage: .venv/bin/python bench/bench_overhead.py [--repeats 2000] [--steps 1000]
           [--tight-steps 200] [--plot FILE]
"""
import argparse
import time

import numpy as np
import scipy.sparse as sp

import _orv_dense
import orv

try:
    import clarabel
except ImportError:
    clarabel = None
try:
    import osqp
except ImportError:
    osqp = None

EPS = 1e-4


# ------------------------------------------------------------ small QP

def small_qp(seed=0):
    rng = np.random.default_rng(seed)
    n = 5
    M = rng.standard_normal((n, n))
    P = M @ M.T + np.eye(n)
    q = rng.standard_normal(n)
    A = np.ones((1, n))
    b = np.array([1.0])
    G = rng.standard_normal((3, n))
    h = G @ np.full(n, 0.2) + 0.5
    return P, q, G, h, A, b, np.zeros(n), np.ones(n)


def best_of(fn, repeats):
    fn()  # warm caches and imports
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best * 1e6


def cone_form(P, q, G, h, A, b, lb, ub):
    """The cone program of the QP with the bounds as inequality rows:
    A x + s = b (zero), [G; -I; I] x + s = [h; -lb; ub] (nonneg)."""
    n = q.size
    I = np.eye(n)
    Ac = np.vstack([A, G, -I, I])
    bc = np.concatenate([b, h, -lb, ub])
    return P, q, Ac, bc, {"z": A.shape[0], "l": G.shape[0] + 2 * n}


def per_call_table(repeats):
    P, q, G, h, A, b, lb, ub = small_qp()
    Pd, c, Ad, bd, cone = cone_form(P, q, G, h, A, b, lb, ub)
    rows = []
    quiet = dict(verbose=False)

    rows.append(("orv.solve_qp (dense data)",
                 best_of(lambda: orv.solve_qp(P, q, G, h, A, b, lb, ub, **quiet), repeats)))
    rows.append(("orv.solve_qp, threads=1",
                 best_of(lambda: orv.solve_qp(P, q, G, h, A, b, lb, ub, threads=1, **quiet),
                         repeats)))
    rows.append(("orv.solve (dense cone data)",
                 best_of(lambda: orv.solve(Pd, c, Ad, bd, cone, **quiet), repeats)))
    problem = orv.Problem(Pd, c, Ad, bd, cone)
    rows.append(("orv.Problem from dense data",
                 best_of(lambda: orv.Problem(Pd, c, Ad, bd, cone), repeats)))
    rows.append(("orv.Solver + solve (ready Problem)",
                 best_of(lambda: orv.Solver(problem, **quiet).solve(), repeats)))
    solver = orv.Solver(problem, **quiet)
    rows.append(("orv re-solve", best_of(solver.solve, repeats)))

    Acsc = sp.csc_array(Ad)
    Pcsc = sp.csc_array(np.triu(Pd))
    raw_args = ((Acsc.shape[0], Acsc.shape[1]), Acsc.data, Acsc.indices.astype(np.int64),
                Acsc.indptr.astype(np.int64), Pcsc.data, Pcsc.indices.astype(np.int64),
                Pcsc.indptr.astype(np.int64), bd, c, cone)
    rows.append(("raw ORV + solve (ready arrays)",
                 best_of(lambda: _orv_dense.ORV(*raw_args, verbose=False).solve(
                     False, None, None, None), repeats)))
    raw = _orv_dense.ORV(*raw_args, verbose=False)
    rows.append(("raw re-solve", best_of(lambda: raw.solve(False, None, None, None), repeats)))

    if clarabel is not None:
        settings = clarabel.DefaultSettings()
        settings.verbose = False

        def clarabel_one_call():
            Ps = sp.csc_matrix(np.triu(Pd))
            As = sp.csc_matrix(Ad)
            cones = [clarabel.ZeroConeT(cone["z"]), clarabel.NonnegativeConeT(cone["l"])]
            return clarabel.DefaultSolver(Ps, c, As, bd, cones, settings).solve()

        Ps, As = sp.csc_matrix(np.triu(Pd)), sp.csc_matrix(Ad)
        cones = [clarabel.ZeroConeT(cone["z"]), clarabel.NonnegativeConeT(cone["l"])]
        rows.append(("clarabel one call (dense data)", best_of(clarabel_one_call, repeats)))
        rows.append(("clarabel solver + solve (ready)", best_of(
            lambda: clarabel.DefaultSolver(Ps, c, As, bd, cones, settings).solve(), repeats)))
    if osqp is not None:
        lo = np.concatenate([b, np.full(G.shape[0], -np.inf), lb])
        hi = np.concatenate([b, h, ub])

        def osqp_one_call():
            Ps = sp.csc_matrix(np.triu(P))
            As = sp.csc_matrix(np.vstack([A, G, np.eye(q.size)]))
            s = osqp.OSQP()
            s.setup(Ps, q, As, lo, hi, verbose=False, eps_abs=EPS, eps_rel=EPS)
            return s.solve()

        Ps = sp.csc_matrix(np.triu(P))
        As = sp.csc_matrix(np.vstack([A, G, np.eye(q.size)]))

        def osqp_ready():
            s = osqp.OSQP()
            s.setup(Ps, q, As, lo, hi, verbose=False, eps_abs=EPS, eps_rel=EPS)
            return s.solve()

        rows.append(("OSQP one call (dense data)", best_of(osqp_one_call, repeats)))
        rows.append(("OSQP setup + solve (ready)", best_of(osqp_ready, repeats)))
        s = osqp.OSQP()
        s.setup(Ps, q, As, lo, hi, verbose=False, eps_abs=EPS, eps_rel=EPS)
        rows.append(("OSQP re-solve", best_of(s.solve, repeats)))
    return rows


# ------------------------------------------------------------ MPC loop

def mpc_family(tight):
    """Double integrator in the plane (position, velocity; acceleration
    inputs), horizon N = 10, cost sum x'Qx + u'Ru.

    Loose (n = 64): variables x_0..x_10, u_0..u_9; rows x_0 = x_init and
    the dynamics (zero cone), then bounds |u| <= 1, |velocity| <= 2,
    |position| <= 10 as a box cone.  Tight (n = 60): x_0 is data, the
    variables are x_1..x_10, u_0..u_9, and every variable lies in [-0.6, 0.6].
    Returns (P, c, A, cones, make_b, dynamics, nx, nu, input offset)."""
    nx, nu, N, dt = 4, 2, 10, 0.2
    Ad = np.array([[1, 0, dt, 0], [0, 1, 0, dt], [0, 0, 1, 0], [0, 0, 0, 1.0]])
    Bd = np.array([[dt * dt / 2, 0], [0, dt * dt / 2], [dt, 0], [0, dt]])
    Q = np.diag([1.0, 1.0, 0.1, 0.1])
    R = 0.1 * np.eye(nu)
    nxv = N if tight else N + 1
    n = nxv * nx + N * nu
    xoff, uoff = 0, nxv * nx
    P = sp.block_diag([sp.kron(sp.identity(nxv), Q), sp.kron(sp.identity(N), R)]).tocsc()
    E = []
    if not tight:
        row = sp.lil_array((nx, n))
        for i in range(nx):
            row[i, i] = 1.0
        E.append(row.tocsc())
    for k in range(N):
        row = sp.lil_array((nx, n))
        kx = k if tight else k + 1  # block of x_{k+1}
        for i in range(nx):
            row[i, xoff + kx * nx + i] = -1.0
        if not (tight and k == 0):
            prev = (k - 1) if tight else k
            for i in range(nx):
                for j in range(nx):
                    if Ad[i, j]:
                        row[i, xoff + prev * nx + j] = Ad[i, j]
        for i in range(nx):
            for j in range(nu):
                if Bd[i, j]:
                    row[i, uoff + k * nu + j] = Bd[i, j]
        E.append(row.tocsc())
    Aeq = sp.vstack(E).tocsc()
    meq = Aeq.shape[0]
    if tight:
        lo, hi = np.full(n, -0.6), np.full(n, 0.6)
    else:
        state_hi = np.tile([10.0, 10.0, 2.0, 2.0], nxv)
        lo = np.concatenate([-state_hi, -np.ones(N * nu)])
        hi = -lo
    # box cone: scale row (0 x + s_t = 1), then -x_j + s_j = 0
    box = sp.vstack([sp.csc_array((1, n)), -sp.identity(n, format="csc")]).tocsc()
    A = sp.vstack([Aeq, box]).tocsc()
    cones = orv.Cones(zero=meq, box=(lo, hi))

    def make_b(x_init):
        b = np.zeros(A.shape[0])
        if tight:
            b[:nx] = -Ad @ x_init  # -x_1 + B u_0 = -A x_init
        else:
            b[:nx] = x_init
        b[meq] = 1.0
        return b

    return P, np.zeros(n), A, cones, make_b, (Ad, Bd), nx, nu, uoff, lo, hi


def mpc_states(steps, tight, seed=1):
    """The disturbances and the new random states of the closed loop (each
    step's initial state is the simulated state after the previous one),
    and the box that keeps the simulated state where the horizon problem
    stays feasible."""
    rng = np.random.default_rng(seed)
    if tight:
        keep = np.full(4, 0.35)
        kicks = rng.uniform(-0.3, 0.3, (steps, 4))
    else:
        keep = np.array([9.0, 9.0, 1.8, 1.8])
        kicks = rng.uniform(-1.0, 1.0, (steps, 4)) * np.array([6.0, 6.0, 1.0, 1.0])
    noise = rng.normal(0.0, 0.02 if tight else 0.1, (steps, 4))
    return kicks, noise, keep


def closed_loop_step(x, u0, t, dynamics, kicks, noise, keep):
    """The next initial state: the plant moved by u0 plus a disturbance, or
    a new random state every 50 steps."""
    Ad, Bd = dynamics
    if not np.all(np.isfinite(u0)):
        u0 = np.zeros(Bd.shape[1])
    x = Ad @ x + Bd @ u0 + noise[t]
    if t % 50 == 49:
        x = kicks[t].copy()
    return np.clip(x, -keep, keep)


def run_mpc(method, steps, tight, **extra_settings):
    """Mean iterations per step and the loop's seconds; extra_settings go to
    ORV's solvers (bench_polish_default passes polish)."""
    P, c, A, cones, make_b, (Ad, Bd), nx, nu, uoff, lo, hi = mpc_family(tight)
    kicks, noise, keep = mpc_states(steps, tight)
    x = kicks[0].copy()
    # set up on the first step's data, as a controller would be
    problem = orv.Problem(P, c, A, make_b(x), cones)
    settings = dict(verbose=False, eps_abs=EPS, eps_rel=EPS, **extra_settings)
    iters, solver, raw, prev, osqp_solver = [], None, None, None, None
    if method.startswith("orv re-used"):
        extra = {}
        if method.endswith("every 25"):
            extra = dict(check_interval=25, warm_after_update=False)
        elif method.endswith("cold"):
            extra = dict(warm_after_update=False)
        elif method.endswith("no start polish"):
            extra = dict(polish_warm_start=False)
        solver = orv.Solver(problem, **settings, **extra)
    if method == "raw update + solve":
        # the raw module's defaults: scale and acceleration memory carry over
        raw = orv.Solver(problem, reset_scale=False, reset_acceleration=False, **settings)._raw
    if method == "OSQP update + solve":
        # bounds as l <= A x <= u rows; the same x, same cost
        meq = cones.zero
        Aeq = A[:meq]
        Aos = sp.csc_matrix(sp.vstack([Aeq, sp.identity(A.shape[1])]))
        osqp_solver = osqp.OSQP()
        b0 = make_b(x)
        osqp_solver.setup(sp.triu(P).tocsc(), c, Aos, np.concatenate([b0[:meq], lo]),
                          np.concatenate([b0[:meq], hi]), verbose=False, eps_abs=EPS,
                          eps_rel=EPS, polish=False)
    t0 = time.perf_counter()
    for t in range(steps):
        b = make_b(x)
        if method in ("orv re-used, update + solve", "orv re-used, cold",
                      "orv re-used, checks every 25", "orv re-used, no start polish"):
            solver.update(b=b)
            res = solver.solve()
            u0, k = res.x[uoff:uoff + nu], res.iterations
        elif method == "orv re-used, warm start":
            solver.update(b=b)
            res = solver.solve(warm_start=prev)
            prev = res
            u0, k = res.x[uoff:uoff + nu], res.iterations
        elif method == "orv fresh Solver":
            res = orv.Solver(problem.with_vectors(b=b), **settings).solve()
            u0, k = res.x[uoff:uoff + nu], res.iterations
        elif method == "raw update + solve":
            raw.update(b, None)
            out = raw.solve(False, None, None, None)
            u0, k = out["x"][uoff:uoff + nu], out["info"]["iter"]
        elif method == "clarabel fresh solver":
            st = clarabel.DefaultSettings()
            st.verbose = False
            cl_cones = [clarabel.ZeroConeT(cones.zero),
                        clarabel.NonnegativeConeT(2 * A.shape[1])]
            n = A.shape[1]
            Acl = sp.vstack([A[:cones.zero], -sp.identity(n), sp.identity(n)]).tocsc()
            bcl = np.concatenate([b[:cones.zero], -lo, hi])
            sol = clarabel.DefaultSolver(sp.triu(P).tocsc(), c, Acl, bcl, cl_cones, st).solve()
            u0, k = np.asarray(sol.x)[uoff:uoff + nu], sol.iterations
        elif method == "OSQP update + solve":
            meq = cones.zero
            osqp_solver.update(l=np.concatenate([b[:meq], lo]), u=np.concatenate([b[:meq], hi]))
            sol = osqp_solver.solve()
            u0, k = sol.x[uoff:uoff + nu], sol.info.iter
        else:
            raise ValueError(method)
        iters.append(k)
        x = closed_loop_step(x, u0, t, (Ad, Bd), kicks, noise, keep)
    return float(np.mean(iters)), time.perf_counter() - t0


MPC_METHODS = ["orv re-used, update + solve", "orv re-used, no start polish", "orv re-used, cold",
               "orv re-used, checks every 25",
               "orv re-used, warm start", "orv fresh Solver",
               "raw update + solve", "clarabel fresh solver", "OSQP update + solve"]


def mpc_table(steps, tight):
    rows = []
    for method in MPC_METHODS:
        if method.startswith("clarabel") and clarabel is None:
            continue
        if method.startswith("OSQP") and osqp is None:
            continue
        mean_it, total = run_mpc(method, steps, tight)
        rows.append((method, mean_it, total))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeats", type=int, default=2000)
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--tight-steps", type=int, default=200)
    ap.add_argument("--plot", default="bench_overhead.png")
    args = ap.parse_args()

    rows = per_call_table(args.repeats)
    print(f"\n5-variable QP, best of {args.repeats} calls")
    print(f"{'path':40s} {'us/call':>10s}")
    for name, us in rows:
        print(f"{name:40s} {us:10.1f}")
    clar = dict(rows).get("clarabel one call (dense data)")
    if clar:
        print(f"orv.solve_qp / clarabel one call: {dict(rows)['orv.solve_qp (dense data)'] / clar:.2f}")
    print(f"threads=1 costs {dict(rows)['orv.solve_qp, threads=1'] - dict(rows)['orv.solve_qp (dense data)']:.1f} us per call")

    tables = []
    for tight, steps in ((False, args.steps), (True, args.tight_steps)):
        label = (f"MPC n = 60, all bounds +-0.6, {steps} steps" if tight
                 else f"MPC n = 64, {steps} steps")
        mrows = mpc_table(steps, tight)
        tables.append((label, mrows))
        print(f"\n{label}")
        print(f"{'method':32s} {'mean iters':>11s} {'total s':>9s} {'ms/step':>9s}")
        for name, it, total in mrows:
            print(f"{name:32s} {it:11.1f} {total:9.3f} {1e3 * total / steps:9.3f}")

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, axes = plt.subplots(1, 3, figsize=(16, 5))
    names, us = zip(*rows)
    axes[0].barh(range(len(names)), us)
    axes[0].set_yticks(range(len(names)), names, fontsize=7)
    axes[0].set_xlabel("microseconds per call (best)")
    axes[0].set_title("5-variable QP")
    axes[0].invert_yaxis()
    for ax, (label, mrows) in zip(axes[1:], tables):
        names, its, totals = zip(*mrows)
        ax.barh(range(len(names)), totals)
        ax.set_yticks(range(len(names)), [f"{nm} ({it:.1f} it)" for nm, it in zip(names, its)],
                      fontsize=7)
        ax.set_xlabel("total seconds")
        ax.set_title(label, fontsize=9)
        ax.invert_yaxis()
    fig.tight_layout()
    fig.savefig(args.plot, dpi=120)
    print(f"\nplot saved to {args.plot}")


if __name__ == "__main__":
    main()
