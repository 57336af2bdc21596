"""orv.solve_batch and orv.sweep: results equal to one-by-one solves, in
order, with failures as per-problem results; one solver per sweep chunk;
the libraries' thread counts during and after a batch; Ctrl-C; progress
bars; and the same through executors, including a two-process Dask
cluster (which pickles the problems and results)."""
import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import orv
import orv._batch

QUIET = orv.Settings(verbose=False, eps_abs=1e-9, eps_rel=1e-9)

# max 2 x1 + x2 s.t. x1 + x2 <= 4, x1 <= 3, x2 <= 2, x >= 0: optimum x = (3, 1)
A_LP = np.array([[1.0, 1], [1, 0], [0, 1], [-1, 0], [0, -1]])
LP = orv.Problem(None, [-2.0, -1], A_LP, [4.0, 3, 2, 0, 0], orv.Cones(nonneg=5))
# x >= 1 and x <= 0
INFEASIBLE = orv.Problem(None, [1.0], [[-1.0], [1.0]], [-1.0, 0.0], orv.Cones(nonneg=2))
# minimise -x subject to x >= 0
UNBOUNDED = orv.Problem(None, [-1.0], [[-1.0]], [0.0], orv.Cones(nonneg=1))
# P is not positive semidefinite: the set-up is refused
NOT_PSD = orv.Problem(-1e6 * np.eye(2), [1.0, 2.0], np.eye(2), [1.0, 1.0], orv.Cones(nonneg=2))


def random_qp(seed, n=12):
    """A strictly convex QP with equalities and a box |x| <= 1 as rows."""
    rng = np.random.default_rng(seed)
    M = rng.standard_normal((n, n))
    A = np.vstack([rng.standard_normal((3, n)), np.eye(n), -np.eye(n)])
    b = np.concatenate([0.3 * rng.standard_normal(3), np.ones(2 * n)])
    return orv.Problem(M @ M.T / n + 0.1 * np.eye(n), rng.standard_normal(n), A, b,
                       orv.Cones(zero=3, nonneg=2 * n))


def mixed_batch():
    """Feasible, infeasible, unbounded and refused problems, bad data, and
    the tuple and dict forms, in an order that a shuffled result would fail."""
    good = [random_qp(seed) for seed in range(8)]
    items = [good[0], LP, INFEASIBLE, good[1], NOT_PSD, UNBOUNDED,
             (None, [1.0], A_LP, [4.0, 3, 2, 0, 0], {"l": 5}),  # c too short
             "not a problem",
             dict(P=None, c=[-2.0, -1], A=A_LP, b=[4.0, 3, 2, 0, 0], cones={"l": 5}),
             (None, [-1.0, -1], A_LP, [4.0, 3, 2, 0, 0], {"l": 5})]
    return items + good[2:]


def one_by_one(item, settings=QUIET):
    """The reference: each problem solved alone, an error kept as it is
    (for what is no problem at all, only the kind of error)."""
    if isinstance(item, str):
        return TypeError
    try:
        if not isinstance(item, orv.Problem):
            item = orv.Problem(**item) if isinstance(item, dict) else orv.Problem(*item)
        return orv.Solver(item, settings.replace(threads=1)).solve()
    except Exception as exc:
        return exc


def assert_same(result, reference):
    if reference is TypeError:
        assert result.status == orv.Status.FAILURE and isinstance(result.error, TypeError)
        return
    if isinstance(reference, Exception):
        assert result.status == orv.Status.FAILURE and result.status_text == "failure"
        assert type(result.error) is type(reference) and str(result.error) == str(reference)
        return
    assert result.error is None and result.status == reference.status
    assert result.iterations == reference.iterations
    for name in "xys":
        np.testing.assert_allclose(getattr(result, name), getattr(reference, name),
                                   rtol=1e-12, atol=1e-14, equal_nan=True)


@pytest.mark.parametrize("executor", [None, "threads"])
def test_batch_equals_one_by_one_in_order(executor):
    items = mixed_batch()
    pool = concurrent.futures.ThreadPoolExecutor(3) if executor else None
    try:
        results = orv.solve_batch(items, QUIET, workers=3, executor=pool)
    finally:
        if pool:
            pool.shutdown()
    assert len(results) == len(items)
    for item, result in zip(items, results):
        assert_same(result, one_by_one(item))
    statuses = [r.status for r in results[:8]]
    assert statuses == [orv.Status.SOLVED, orv.Status.SOLVED, orv.Status.INFEASIBLE,
                        orv.Status.SOLVED, orv.Status.FAILURE, orv.Status.UNBOUNDED,
                        orv.Status.FAILURE, orv.Status.FAILURE]
    np.testing.assert_allclose(results[1].x, [3.0, 1.0], atol=1e-7)
    assert isinstance(results[4].error, orv.SolverError)
    assert "not positive semidefinite" in str(results[4].error) and results[4].x.shape == (2,)
    assert "problems[7]" in str(results[7].error) and results[7].x.shape == (0,)


def test_batch_of_nothing_and_bad_arguments():
    assert orv.solve_batch([]) == []
    with pytest.raises(ValueError, match="workers must be at least 1"):
        orv.solve_batch([LP], workers=0)
    with pytest.raises(TypeError, match="settings must be an orv.Settings"):
        orv.solve_batch([LP], {"verbose": False})
    with pytest.raises(TypeError, match="executor must be"):
        orv.solve_batch([LP], executor=object())


def sweep_case(kind, count=9):
    """A QP and a smooth path of b and/or c; b's middle point moves the
    equalities far outside the box, which makes that point infeasible."""
    problem = random_qp(3)
    t = np.linspace(0.0, 1.0, count)[:, None]
    b = problem.b + t * np.r_[np.ones(3), np.zeros(problem.m - 3)] * 0.2
    b[count // 2, :3] = 50.0
    c = problem.c + t * np.linspace(-1.0, 1.0, problem.n)
    return problem, (b if "b" in kind else None), (c if "c" in kind else None)


@pytest.mark.parametrize("kind", ["b", "c", "bc"])
@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("warm", [True, False])
def test_sweep_equals_fresh_solves(kind, workers, warm):
    problem, b, c = sweep_case(kind)
    results = orv.sweep(problem, b=b, c=c, settings=QUIET, workers=workers, warm_start=warm)
    count = len(b if b is not None else c)
    assert len(results) == count
    for k, result in enumerate(results):
        fresh = orv.Solver(problem.with_vectors(b=None if b is None else b[k],
                                                c=None if c is None else c[k]), QUIET).solve()
        assert result.status == fresh.status, k
        if fresh.status.is_optimal:
            np.testing.assert_allclose(result.x, fresh.x, atol=1e-6)
            assert result.objective == pytest.approx(fresh.objective, abs=1e-6)
    if "b" in kind:
        assert results[count // 2].status == orv.Status.INFEASIBLE


def test_sweep_sets_up_one_solver_per_chunk_and_warm_starts_help(monkeypatch):
    built = []

    class Counting(orv.Solver):
        def __init__(self, *args, **kwargs):
            built.append(args[0])
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(orv._batch, "Solver", Counting)
    problem, _, c = sweep_case("c", count=12)
    # the starting points compared alone: the acceleration trial, which runs
    # only in cold solves, brings the one slower cold solve here to the
    # others' 75 iterations
    settings = QUIET.replace(acceleration_trial=False)
    warm = orv.sweep(problem, c=c, settings=settings, workers=3)
    # three chunks of four points, each set up at its first point
    assert len(built) == 3
    assert sorted(tuple(p.c) for p in built) == sorted(tuple(v) for v in c[[0, 4, 8]])
    cold = orv.sweep(problem, c=c, settings=settings, workers=3, warm_start=False)
    assert sum(r.iterations for r in warm) < sum(r.iterations for r in cold)


def test_sweep_failures_are_per_point():
    # NOT_PSD is refused at set-up: every point fails, none stops the sweep
    results = orv.sweep(NOT_PSD, b=[[1.0, 1.0], [2.0, 2.0]], settings=QUIET, workers=1)
    assert [r.status for r in results] == [orv.Status.FAILURE] * 2
    assert all(isinstance(r.error, orv.SolverError) for r in results)


@pytest.mark.parametrize("args,error,match", [
    (dict(), ValueError, "needs b or c"),
    (dict(b=[[1.0, 2.0]]), ValueError, "b must hold one vector of 5 entries"),
    (dict(b=[1.0, 2, 3, 4, 5]), ValueError, r"got shape \(5,\)"),
    (dict(c=[[1.0, np.nan]]), ValueError, r"c\[0\] has a non-finite entry \(nan\) at index 1"),
    (dict(b=np.ones((2, 5)), c=np.ones((3, 2))), ValueError, "b has 2 points but c has 3"),
    # numbers given as text are refused here as Problem refuses them
    (dict(c=[["1", "2"]]), TypeError, "c must hold real numbers"),
])
def test_sweep_refuses_bad_points(args, error, match):
    with pytest.raises(error, match=match):
        orv.sweep(LP, **args)


def test_sweep_needs_a_problem():
    with pytest.raises(TypeError, match="problem must be an orv.Problem"):
        orv.sweep((None, [1.0], [[1.0]], [1.0], {"l": 1}), b=[[1.0]])


def thread_counts(api):
    threadpoolctl = pytest.importorskip("threadpoolctl")
    return [(p["filepath"], p["num_threads"]) for p in threadpoolctl.threadpool_info()
            if p["internal_api"] == api]


STALL = dict(eps_abs=0.0, eps_rel=0.0, eps_infeas=0.0, max_iters=10**12)


def test_batch_runs_the_libraries_on_one_thread_and_restores_them():
    before = thread_counts("openblas"), thread_counts("openmp")
    # many short solves starting and ending on four threads at once, on the
    # batch's threads and on a caller's pool (where the chunk that ends last
    # may run on another thread than the one that set the limit)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for executor in (None, pool, None):
            results = orv.solve_batch([LP] * 200, QUIET, workers=4, executor=executor)
            assert all(r.status == orv.Status.SOLVED for r in results)
            assert (thread_counts("openblas"), thread_counts("openmp")) == before
    # watched from here while a batch of solves that stall until their time
    # limit runs; OpenMP's count belongs to each solving thread
    stalled = QUIET.replace(time_limit_secs=0.4, **STALL)
    seen = []
    worker = threading.Thread(target=orv.solve_batch, args=([LP] * 2, stalled),
                              kwargs=dict(workers=2))
    worker.start()
    while worker.is_alive():
        seen.append(thread_counts("openblas"))
        time.sleep(0.01)
    worker.join()
    # the limits are set and released one library at a time, so a snapshot
    # at either end may catch them half done: in between, through the 0.4 s
    # stall, every library stays on one thread
    held = [all(n == 1 for _, n in snapshot) for snapshot in seen]
    assert any(held), seen[:3]
    first, last = held.index(True), len(held) - 1 - held[::-1].index(True)
    assert all(held[first:last + 1]) and last - first >= len(held) // 2, held
    assert (thread_counts("openblas"), thread_counts("openmp")) == before


def test_progress_bar(capsys):
    pytest.importorskip("tqdm")
    orv.solve_batch([LP] * 3, QUIET, workers=2, progress=True)
    orv.sweep(LP, c=[[-2.0, -1]] * 4, settings=QUIET, workers=2, progress=True)
    err = capsys.readouterr().err
    assert "3/3" in err and "4/4" in err


CTRL_C = """
import time
import numpy as np
import orv
rng = np.random.default_rng(1)
m, n = 20, 10
a = rng.standard_normal((m, n))
problem = orv.Problem(None, -a.T @ rng.random(m), a, a @ rng.standard_normal(n) + rng.random(m),
                      orv.Cones(nonneg=m))
# every tolerance zero: each solve runs until its time limit (10 s) or an interrupt
settings = orv.Settings(verbose=False, eps_abs=0.0, eps_rel=0.0, eps_infeas=0.0,
                        max_iters=10**12, time_limit_secs=10.0, raise_interrupt=RAISE)
print("started", flush=True)
start = time.perf_counter()
try:
    results = CALL
    print("returned", sorted({r.status.name for r in results}), len(results))
finally:
    print("after", round(time.perf_counter() - start, 1), flush=True)
"""


@pytest.mark.parametrize("call", [
    "orv.solve_batch([problem] * 6, settings, workers=2)",
    "orv.sweep(problem, c=[problem.c] * 6, settings=settings, workers=2)",
])
@pytest.mark.parametrize("raise_interrupt", [True, False])
def test_ctrl_c_stops_the_whole_batch(call, raise_interrupt):
    code = CTRL_C.replace("RAISE", str(raise_interrupt)).replace("CALL", call)
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "started\n"
    threading.Timer(0.5, proc.send_signal, (signal.SIGINT,)).start()
    out, err = proc.communicate(timeout=60)
    # unstopped, the six 10-second solves on two workers take 30 seconds
    assert float(out.split("after")[1]) < 10.0, out + err
    if raise_interrupt:
        assert proc.returncode != 0 and "returned" not in out, out + err
        assert "was interrupted" in err and "KeyboardInterrupt" in err
    else:
        assert proc.returncode == 0 and "returned ['INTERRUPTED'] 6" in out, out + err


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    import logging

    # two worker processes: problems and results cross process boundaries
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_dask_cluster_solves_a_batch_and_a_sweep(dask_client):
    items = mixed_batch()
    results = orv.solve_batch(items, QUIET, executor=dask_client)
    assert len(results) == len(items)
    for item, result in zip(items, results):
        assert_same(result, one_by_one(item))
    problem, b, c = sweep_case("bc")
    remote = orv.sweep(problem, b=b, c=c, settings=QUIET, executor=dask_client)
    local = orv.sweep(problem, b=b, c=c, settings=QUIET, workers=2)
    # two worker threads in the cluster: the same two chunks as locally
    for r, l in zip(remote, local):
        assert r.status == l.status and r.iterations == l.iterations
        np.testing.assert_allclose(r.x, l.x, rtol=1e-12, atol=1e-14, equal_nan=True)


def test_ctrl_c_stops_waiting_for_a_dask_cluster():
    pytest.importorskip("distributed")
    # the client stops waiting and cancels what has not run; the cluster's
    # workers are other processes, so the solves they are in finish there
    # (their time limit here) and closing the cluster ends them
    code = CTRL_C.replace("RAISE", "True").replace(
        "CALL", "orv.solve_batch([problem] * 8, settings, executor=client)").replace(
        "time_limit_secs=10.0", "time_limit_secs=3.0").replace(
        'print("started", flush=True)', """import logging
from distributed import Client, LocalCluster
cluster = LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address=":0",
                       silence_logs=logging.CRITICAL)
client = Client(cluster)
print("started", flush=True)""")
    code = "if __name__ == '__main__':\n" + textwrap.indent(textwrap.dedent(code), "    ")
    proc = subprocess.Popen([sys.executable, "-c", code],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "started\n"
    threading.Timer(1.0, proc.send_signal, (signal.SIGINT,)).start()
    out, err = proc.communicate(timeout=60)
    # unstopped, eight 3-second solves on one worker take 24 seconds
    assert float(out.split("after")[1]) < 3.0, out + err
    assert proc.returncode != 0 and "returned" not in out and "KeyboardInterrupt" in err, out + err
