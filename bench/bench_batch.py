"""Throughput of many solves: orv.solve_batch, orv.sweep and a Dask cluster.

Two families of random convex QPs, a budget equality, a few sparse
inequalities and a box |x| <= 1 as rows:

- small: 2,000 problems with n drawn from 20..50 (dense P);
- mid: 200 problems with n = 500 (a factor-model P, sparse inequalities).

For each family the table shows problems per second of

- a serial loop ``orv.Solver(p, settings).solve()`` (the libraries' default
  thread counts) and a serial clarabel loop on the same problems;
- ``orv.solve_batch`` with 1, 2, 4 and all workers;
- ``orv.solve_batch`` on a Dask ``LocalCluster`` of 2 and 4 worker processes
  (one thread each; the cluster's start-up is timed apart);
- for the mid family, a sweep of one problem over as many cost vectors:
  a fresh solver per point against ``orv.sweep`` (one factorisation per
  worker and warm starts), cold and warm, on 1 and all workers.

Every figure is the best of a few repeats. The machine may be shared: the
run prints the cores the process may use, the load average, and the
machine's own parallel capacity measured in the same run (SHA-256 over a
buffer in k threads, which release the interpreter lock), the ceiling of
any k-worker speed-up; read the ratios, not the absolute rates.

Usage: .venv/bin/python bench/bench_batch.py [--quick] [--no-dask] [--no-peers]
       [--plot bench_batch.png]
"""
import argparse
import hashlib
import os
import pickle
import threading
import time

import numpy as np
import scipy.sparse as sp

import orv
from orv._batch import usable_cores

try:
    import clarabel
except ImportError:
    clarabel = None

# the package's default tolerances, the same for clarabel
EPS = 1e-4
SETTINGS = orv.Settings(verbose=False, eps_abs=EPS, eps_rel=EPS)


# ---------------------------------------------------------------- problems

def random_qp(rng, n, factor_model):
    """min ½x'Px + q'x s.t. 1'x = 1'x0, Gx <= h, |x| <= 1, with x0 inside
    the box and h above Gx0, so that the problem is feasible."""
    k = max(1, n // 10)
    if factor_model:
        F = rng.standard_normal((n, 5))
        P = F @ F.T / 5 + np.diag(rng.uniform(0.1, 1.0, n))
        G = sp.random(k, n, density=0.1, random_state=rng, data_rvs=rng.standard_normal)
    else:
        B = rng.standard_normal((n, n))
        P = B @ B.T / n + 0.01 * np.eye(n)
        G = sp.csr_matrix(rng.standard_normal((k, n)))
    x0 = rng.uniform(-0.5, 0.5, n)
    h = G @ x0 + rng.uniform(0.1, 1.0, k)
    A = sp.vstack([sp.csr_matrix(np.ones((1, n))), G, sp.identity(n), -sp.identity(n)]).tocsc()
    b = np.concatenate([[x0.sum()], h, np.ones(2 * n)])
    return orv.Problem(P, rng.standard_normal(n), A, b, orv.Cones(zero=1, nonneg=k + 2 * n))


def family(name, count, seed=0):
    rng = np.random.default_rng(seed)
    if name == "small":
        return [random_qp(rng, int(rng.integers(20, 51)), False) for _ in range(count)]
    return [random_qp(rng, 500, True) for _ in range(count)]


# ---------------------------------------------------------------- runners

def best_rate(run, count, repeats):
    """Problems per second: the best of ``repeats`` timed runs."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t0)
    return count / best


def serial_loop(problems):
    return [orv.Solver(p, SETTINGS).solve() for p in problems]


def clarabel_loop(problems):
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.tol_gap_abs, settings.tol_gap_rel, settings.tol_feas = EPS, EPS, EPS
    out = []
    for p in problems:
        z = p.cones.zero
        cones = [clarabel.ZeroConeT(z), clarabel.NonnegativeConeT(p.m - z)]
        out.append(clarabel.DefaultSolver(sp.csc_matrix(p.P), p.c, sp.csc_matrix(p.A), p.b,
                                          cones, settings).solve())
    return out


def check(results, reference, what):
    """Every result solved and equal to the serial loop's to the tolerance."""
    bad = sum(r.status != orv.Status.SOLVED for r in results)
    worst = max(abs(r.objective - s.objective) / max(1.0, abs(s.objective))
                for r, s in zip(results, reference))
    if bad or worst > 1e-4:
        print(f"  !! {what}: {bad} not solved, objectives off the serial loop by {worst:.1e}")


def machine_capacity(counts, seconds=0.4):
    """Speed-up of k threads hashing (GIL released) over one thread."""
    data = os.urandom(1 << 22)

    def rate(k):
        done = [0] * k
        stop = time.perf_counter() + seconds

        def work(i):
            while time.perf_counter() < stop:
                hashlib.sha256(data).digest()
                done[i] += 1
        threads = [threading.Thread(target=work, args=(i,)) for i in range(k)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return sum(done) / seconds

    one = max(rate(1), rate(1))
    return {k: max(rate(k), rate(k)) / one for k in counts}


def task_round_trip(client, count=30):
    """Median seconds from submitting an empty task to holding its result."""
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        client.submit(len, (), pure=False).result()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def dask_cluster(processes):
    import logging

    from distributed import LocalCluster

    # a worker still beating its heart while the cluster closes logs errors
    return LocalCluster(n_workers=processes, threads_per_worker=1, processes=True,
                        dashboard_address=":0", silence_logs=logging.CRITICAL)


# ---------------------------------------------------------------- report

def run_family(name, count, args, capacity, rows):
    problems = family(name, count)
    print(f"\n{name}: {count} problems, n = {min(p.n for p in problems)}..."
          f"{max(p.n for p in problems)}, m = {min(p.m for p in problems)}..."
          f"{max(p.m for p in problems)}")
    reference = serial_loop(problems)
    serial = best_rate(lambda: serial_loop(problems), count, args.repeats)

    def add(method, workers, rate, ceiling=None, base=serial):
        rows.append((name, method, workers, rate, rate / base, ceiling))
        cap = "" if ceiling is None else f"{ceiling:9.2f} {rate / base / ceiling:6.2f}"
        print(f"  {method:<38} {workers!s:>7} {rate:10.1f} {rate / base:8.2f} {cap}")

    print(f"  {'method':<38} {'workers':>7} {'problems/s':>10} {'x serial':>8} "
          f"{'machine x':>9} {'share':>6}")
    add("serial loop", 1, serial)
    if clarabel is not None and not args.no_peers:
        add("clarabel serial loop", 1, best_rate(lambda: clarabel_loop(problems), count, 1))
    for w in args.workers:
        out = orv.solve_batch(problems, SETTINGS, workers=w)
        check(out, reference, f"solve_batch workers={w}")
        add("solve_batch", w, best_rate(lambda: orv.solve_batch(problems, SETTINGS, workers=w),
                                        count, args.repeats), capacity[w])
    if not args.no_dask:
        for processes in args.dask:
            from distributed import Client

            t0 = time.perf_counter()
            with dask_cluster(processes) as cluster, Client(cluster) as client:
                start = time.perf_counter() - t0
                out = orv.solve_batch(problems, SETTINGS, executor=client)  # warms the workers
                if processes == args.dask[0]:
                    print(f"  Dask: a task's round trip {task_round_trip(client) * 1e3:.1f} ms; "
                          f"a problem pickles to {len(pickle.dumps(problems[0])) / 1e3:.0f} kB, "
                          f"its result to {len(pickle.dumps(out[0])) / 1e3:.0f} kB")
                check(out, reference, f"dask {processes}")
                rate = best_rate(lambda: orv.solve_batch(problems, SETTINGS, executor=client),
                                 count, args.repeats)
                add(f"solve_batch, Dask LocalCluster ({start:.1f} s start)", processes, rate,
                    capacity[processes])
    if name == "mid":
        run_sweep(problems[0], count, args, capacity, add)


def run_sweep(problem, count, args, capacity, add):
    rng = np.random.default_rng(1)
    # a random walk of the costs, 0.7% of their size per step
    costs = problem.c + 0.007 * rng.standard_normal((count, problem.n)).cumsum(axis=0)
    fresh_problems = [problem.with_vectors(c=c) for c in costs]
    reference = serial_loop(fresh_problems)
    fresh = best_rate(lambda: serial_loop(fresh_problems), count, args.repeats)
    iters = sum(r.iterations for r in reference) / count
    print(f"  sweep of one problem over {count} cost vectors; x serial here: against a fresh "
          "solver per point in a serial loop")
    add(f"fresh solver per point ({iters:.0f} it/point)", 1, fresh, base=fresh)
    for w in args.workers[1::2]:
        batch = best_rate(lambda: orv.solve_batch(fresh_problems, SETTINGS, workers=w),
                          count, args.repeats)
        add("fresh solver per point, solve_batch", w, batch, capacity[w], base=fresh)
    for w, warm in [(1, False), (1, True)] + [(w, True) for w in args.workers[1::2]]:
        out = orv.sweep(problem, c=costs, settings=SETTINGS, workers=w, warm_start=warm)
        check(out, reference, f"sweep workers={w}")
        rate = best_rate(lambda: orv.sweep(problem, c=costs, settings=SETTINGS, workers=w,
                                           warm_start=warm), count, args.repeats)
        iters = sum(r.iterations for r in out) / count
        add(f"sweep, {'warm' if warm else 'cold'} ({iters:.0f} it/point)", w, rate,
            capacity[w], base=fresh)


def plot(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = sorted({r[0] for r in rows}, key=lambda n: n != "small")
    fig, axes = plt.subplots(1, len(names), figsize=(7 * len(names), 5.5))
    axes = np.atleast_1d(axes)
    for ax, name in zip(axes, names):
        mine = [r for r in rows if r[0] == name]
        labels = [f"{r[1].split(' (')[0]} [{r[2]}]" for r in mine]
        ax.barh(range(len(mine)), [r[3] for r in mine],
                color=["tab:gray" if "serial" in r[1] else "tab:blue" for r in mine])
        ax.set_yticks(range(len(mine)), labels, fontsize=8)
        ax.invert_yaxis()
        ax.set_xlabel("problems per second")
        ax.set_title(f"{name} QPs")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"\nplot saved to {path}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="a tenth of the problems, one repeat")
    ap.add_argument("--no-dask", action="store_true")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--plot", default="bench_batch.png")
    args = ap.parse_args()
    cores = usable_cores()
    args.workers = sorted({1, 2, 4, cores})
    args.dask = [2, 4]
    if args.quick:
        args.repeats = 1
    small, mid = (200, 20) if args.quick else (2000, 200)
    load = os.getloadavg()
    print(f"cores: os.cpu_count() = {os.cpu_count()}, usable by this process = {cores}; "
          f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    capacity = machine_capacity(sorted(set(args.workers) | set(args.dask)))
    print("machine parallel capacity now (k threads over one): "
          + ", ".join(f"{k}: {v:.2f}" for k, v in capacity.items()))
    rows = []
    run_family("small", small, args, capacity, rows)
    run_family("mid", mid, args, capacity, rows)
    load = os.getloadavg()
    print(f"\nload average after: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print("machine x: the hashing speed-up of that many threads in this run, the ceiling of "
          "any speed-up; share: (x serial) / (machine x)")
    if args.plot:
        plot(rows, args.plot)


if __name__ == "__main__":
    main()
