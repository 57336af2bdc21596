"""Many problems at once: a batch of independent problems on a thread pool,
and sweeps of b or c through one factorisation per worker; both also run on
a Dask cluster or any ``concurrent.futures`` executor.

The core releases the interpreter lock while it sets up and solves, so
threads scale on one machine as long as each solve keeps to one BLAS and
OpenMP thread; several solves each asking the libraries for every core
would oversubscribe the machine many times over.
"""
from __future__ import annotations

import contextlib
import math
import os
import sys
import threading
from typing import Any, Callable, Iterator, List, Mapping, Optional, Sequence

import numpy as np

from ._problem import Problem, _as_vectors
from ._result import Result, Status
from ._settings import Settings
from ._solver import Solver, SolverError
from ._threads import Saved, restore_limits, set_limits

__all__ = ["solve_batch", "sweep"]

# An executor task solves a chunk of problems, not one: a task costs a
# scheduler round trip (about a millisecond on Dask) and small problems solve
# faster than that. Four chunks per worker thread still balance uneven
# chunks.
_CHUNKS_PER_WORKER = 4


def usable_cores() -> int:
    """The cores this process may run on: its CPU affinity, capped by a
    cgroup CPU quota (containers often have a quota below the host's count)."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    quota = _cgroup_cpu_quota()
    if quota is not None:
        cores = min(cores, max(1, math.ceil(quota)))
    return max(1, cores)


def _cgroup_cpu_quota() -> Optional[float]:
    """CPUs allowed by the cgroup's quota (v2 ``cpu.max`` or v1
    ``cfs_quota_us``/``cfs_period_us``), None when there is none."""
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            quota, period = f.read().split()[:2]
        return None if quota == "max" else int(quota) / int(period)
    except (OSError, ValueError):
        pass
    try:
        with open("/sys/fs/cgroup/cpu/cpu.cfs_quota_us") as f:
            quota = int(f.read())
        with open("/sys/fs/cgroup/cpu/cpu.cfs_period_us") as f:
            period = int(f.read())
        return None if quota <= 0 or period <= 0 else quota / period
    except (OSError, ValueError):
        return None


# --- library threads ---------------------------------------------------------
#
# OpenBLAS keeps one thread count for the whole process, while OpenMP keeps
# one per calling thread. Solves running side by side therefore share one
# BLAS limit, counted here: the first to start sets it and the last to end
# restores what was there before (limits entered and left by each solve
# independently would restore each other's values in the wrong order and
# could leave the process on one thread). OpenMP is limited in each
# solving thread.

_limits_lock = threading.Lock()
_blas_users = 0
_blas_saved: Saved = []


@contextlib.contextmanager
def _shared_blas(threads: int) -> Iterator[None]:
    """BLAS on ``threads`` threads while the block runs, the limit shared by
    all blocks inside at once (the first sets it, the last restores it)."""
    global _blas_users, _blas_saved
    with _limits_lock:
        if _blas_users == 0:
            _blas_saved = set_limits(threads, "blas")
        _blas_users += 1
    try:
        yield
    finally:
        with _limits_lock:
            _blas_users -= 1
            if _blas_users == 0:
                # (the last to end may not be the thread that set it)
                restore_limits(_blas_saved, other_thread=True)
                _blas_saved = []


@contextlib.contextmanager
def _library_threads(threads: int) -> Iterator[None]:
    """BLAS (process-wide, shared by all solves inside) and this thread's
    OpenMP on ``threads`` threads while the block runs."""
    with _shared_blas(threads):
        openmp = set_limits(threads, "openmp")
        try:
            yield
        finally:
            restore_limits(openmp)


# --- one problem, one chunk --------------------------------------------------

def _failed(error: BaseException, m: int = 0, n: int = 0,
            status: Status = Status.FAILURE) -> Result:
    """The result of a problem that could not be solved: NaN vectors of the
    problem's sizes (empty when the data were not even a problem)."""
    nan = float("nan")
    return Result(x=np.full(n, nan), y=np.full(m, nan), s=np.full(m, nan), status=status,
                  status_text="interrupted" if status == Status.INTERRUPTED else "failure",
                  objective=nan, dual_objective=nan, iterations=0, setup_time=0.0,
                  solve_time=0.0, primal_residual=nan, dual_residual=nan, gap=nan,
                  error=error)


def _from_error(error: Exception, problem: Optional[Problem]) -> Result:
    if isinstance(error, SolverError) and error.result is not None:
        result = error.result
        result.error = error
        return result
    if problem is None:
        return _failed(error)
    return _failed(error, problem.m, problem.n)


def _as_problem(item: Any, index: int) -> Problem:
    if isinstance(item, Problem):
        return item
    if isinstance(item, Mapping):
        return Problem(**item)
    if isinstance(item, tuple) and len(item) == 5:
        return Problem(*item)
    raise TypeError(f"problems[{index}] must be an orv.Problem, a tuple (P, c, A, b, cones) "
                    f"or a dict of those, got {type(item).__name__}")


def _solve_one(item: Any, index: int, settings: Settings) -> Result:
    problem = None
    try:
        problem = _as_problem(item, index)
        return Solver(problem, settings).solve()
    except Exception as exc:  # this problem's failure, not the batch's
        return _from_error(exc, problem)


def _solve_items(items: Sequence[Any], start: int, settings: Settings,
                 stop: Optional[threading.Event] = None,
                 tick: Optional[Callable[[], None]] = None) -> List[Result]:
    """Solve ``items`` (problems ``start``, ``start + 1``, ...) one after
    another; stops early after an interrupted solve or when ``stop`` is set."""
    results: List[Result] = []
    for k, item in enumerate(items):
        if stop is not None and stop.is_set():
            break
        results.append(_solve_one(item, start + k, settings))
        if tick is not None:
            tick()
        if results[-1].status == Status.INTERRUPTED:
            break
    return results


def _solve_chunk(items: Sequence[Any], start: int, settings: Settings,
                 threads: int) -> List[Result]:
    """An executor task: a chunk of a batch on ``threads`` library threads."""
    with _library_threads(threads):
        return _solve_items(items, start, settings)


def _sweep_items(problem: Problem, bs: Optional[np.ndarray], cs: Optional[np.ndarray],
                     settings: Settings, warm_start: bool,
                     stop: Optional[threading.Event] = None,
                     tick: Optional[Callable[[], None]] = None) -> List[Result]:
    """Solve the points of one chunk of a sweep through one solver: set up
    (and factor) once, then ``update`` and solve, each solve warm-started
    from the previous point's solution."""
    count = len(bs) if bs is not None else len(cs)
    results: List[Result] = []
    solver = None
    previous = None
    for k in range(count):
        if stop is not None and stop.is_set():
            break
        b = None if bs is None else bs[k]
        c = None if cs is None else cs[k]
        try:
            if solver is None:
                solver = Solver(problem.with_vectors(b=b, c=c), settings)
            else:
                solver.update(b=b, c=c)
            result = solver.solve(warm_start=previous if warm_start else None)
        except Exception as exc:  # this point's failure, not the sweep's
            result = _from_error(exc, problem)
        results.append(result)
        if tick is not None:
            tick()
        if result.status == Status.INTERRUPTED:
            break
        # a certificate is a poor start for the next point's solution
        previous = result if result.status in (Status.SOLVED, Status.SOLVED_INACCURATE) else None
    return results


def _sweep_chunk(problem: Problem, bs: Optional[np.ndarray], cs: Optional[np.ndarray],
                 settings: Settings, threads: int, warm_start: bool) -> List[Result]:
    """An executor task: a chunk of a sweep on ``threads`` library threads."""
    with _library_threads(threads):
        return _sweep_items(problem, bs, cs, settings, warm_start)


# --- running chunks ----------------------------------------------------------

class _NoBar:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def _progress_bar(progress: bool, total: int, what: str):
    if not progress:
        return _NoBar()
    try:
        from tqdm.auto import tqdm
    except ImportError:
        raise ImportError("progress=True needs the tqdm package (pip install tqdm)") from None
    return tqdm(total=total, unit=what)


def _run_threads(tasks: List[Callable[..., List[Result]]], starts: List[int], total: int,
                 workers: int, threads: int, bar) -> List[Optional[Result]]:
    """Run ``tasks`` on a pool of ``workers`` threads, each task called as
    ``task(stop, tick)``; returns the results by position (None where a task
    stopped early or did not start).

    The BLAS limit is the process's: it is set here once around the whole
    pool and restored after every worker has ended. OpenMP's belongs to
    each thread: every worker sets its own when it starts and ends with it.
    """
    import concurrent.futures as cf

    results: List[Optional[Result]] = [None] * total
    stop = threading.Event()
    solved = [0]
    lock = threading.Lock()

    def tick() -> None:
        with lock:
            solved[0] += 1

    def run(t: int) -> None:
        if stop.is_set():
            return
        try:
            chunk = tasks[t](stop, tick)
        except BaseException:  # raised in the calling thread once all ended
            stop.set()
            raise
        results[starts[t]:starts[t] + len(chunk)] = chunk
        if chunk and getattr(chunk[-1], "status", None) == Status.INTERRUPTED:
            stop.set()

    shown = 0
    with _shared_blas(threads):
        pool = cf.ThreadPoolExecutor(workers, thread_name_prefix="orv-batch",
                                     initializer=set_limits, initargs=(threads, "openmp"))
        try:
            futures = [pool.submit(run, t) for t in range(len(tasks))]
            pending = set(futures)
            while pending:
                _, pending = cf.wait(pending, timeout=0.1)
                done = solved[0]
                bar.update(done - shown)
                shown = done
        except BaseException:
            # Ctrl-C between solves reaches this thread: the workers finish
            # the solves they are in and take no more
            stop.set()
            raise
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
    bar.update(solved[0] - shown)
    for future in futures:
        if not future.cancelled() and future.exception() is not None:
            raise future.exception()
    return results


def _is_dask_client(executor: Any) -> bool:
    distributed = sys.modules.get("distributed")
    return distributed is not None and isinstance(executor, distributed.Client)


def _executor_workers(executor: Any) -> int:
    if _is_dask_client(executor):
        return max(1, sum(executor.nthreads().values()))
    return getattr(executor, "_max_workers", None) or usable_cores()


def _call_chunk(function: Callable[..., List[Result]], shared: Any, args: tuple,
                tail: tuple) -> List[Result]:
    """One executor task: ``function(shared, *args, *tail)`` (without
    ``shared`` when it is None)."""
    return function(*(() if shared is None else (shared,)), *args, *tail)


def _run_executor(executor: Any, function: Callable[..., List[Result]], shared: Any,
                  chunks: List[tuple], starts: List[int], tail: tuple, total: int,
                  bar) -> List[Optional[Result]]:
    """Run ``function(shared, *chunk, *tail)`` for every chunk as one task of
    a Dask client or a ``concurrent.futures`` executor and place the results
    by position."""
    results: List[Optional[Result]] = [None] * total
    if _is_dask_client(executor):
        from distributed import as_completed

        # the data go to the cluster ahead of the tasks, rather than inside
        # each task's description (the scheduler would carry them); one
        # chunk at a time, so that the first tasks run while later chunks
        # are still on their way. The shared problem goes once.
        if shared is not None:
            shared = executor.scatter(shared, hash=False)
        futures = [executor.submit(_call_chunk, function, shared,
                                   executor.scatter([chunk], hash=False)[0], tail, pure=False)
                   for chunk in chunks]
        cancel = executor.cancel
    else:
        import concurrent.futures as cf

        if not isinstance(executor, cf.Executor):
            raise TypeError("executor must be a distributed.Client or a concurrent.futures."
                            f"Executor, got {type(executor).__name__}")
        futures = [executor.submit(_call_chunk, function, shared, c, tail) for c in chunks]
        as_completed = cf.as_completed

        def cancel(fs):
            for f in fs:
                f.cancel()
    position = {id(f): s for f, s in zip(futures, starts)}
    try:
        for future in as_completed(futures):
            chunk = future.result()
            start = position[id(future)]
            results[start:start + len(chunk)] = chunk
            bar.update(len(chunk))
            if chunk and chunk[-1].status == Status.INTERRUPTED:
                break
    finally:
        cancel(futures)
    return results


def _finish(results: List[Optional[Result]], raise_interrupt: bool, what: str) -> List[Result]:
    """Results in order; after an interruption, KeyboardInterrupt (or, with
    raise_interrupt False, INTERRUPTED results for what was not solved)."""
    interrupted = any(r is None or r.status == Status.INTERRUPTED for r in results)
    if interrupted and raise_interrupt:
        raise KeyboardInterrupt(f"orv: the {what} was interrupted")
    stopped = KeyboardInterrupt(f"orv: the {what} was interrupted")
    return [_failed(stopped, status=Status.INTERRUPTED) if r is None else r for r in results]


def _split(count: int, parts: int) -> List[int]:
    """Starts of ``parts`` contiguous, nearly equal chunks of ``count`` items
    (numpy's array_split's), and ``count`` at the end."""
    parts = max(1, min(parts, count))
    sizes = [len(chunk) for chunk in np.array_split(np.arange(count), parts)]
    return [0] + np.cumsum(sizes).tolist()


def _batch_settings(settings: Optional[Settings]) -> Settings:
    if settings is None:
        return Settings(verbose=False)
    if not isinstance(settings, Settings):
        raise TypeError(f"settings must be an orv.Settings, got {type(settings).__name__}")
    return settings


def _check_workers(workers: Optional[int]) -> Optional[int]:
    if workers is None:
        return None
    if isinstance(workers, bool) or not isinstance(workers, (int, np.integer)):
        raise TypeError(f"workers must be a positive integer or None, got {workers!r}")
    if workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    return int(workers)


# --- the public functions ----------------------------------------------------

def solve_batch(problems: Sequence[Any], settings: Optional[Settings] = None, *,
                workers: Optional[int] = None, executor: Any = None,
                progress: bool = False) -> List[Result]:
    """Solve many independent problems in parallel.

    Parameters
    ----------
    problems : sequence
        Each an :class:`orv.Problem`, a tuple ``(P, c, A, b, cones)`` or a
        dict of :class:`orv.Problem`'s arguments (converted in the workers).
    settings : orv.Settings, optional
        Settings of every solve; by default the defaults with
        ``verbose=False``. ``settings.threads`` is the BLAS/OpenMP thread
        count of each solve (default 1, so that the workers do not
        oversubscribe the machine).
    workers : int, optional
        Solves running at once; by default the cores this process may use,
        or the threads of the executor (a Dask cluster's worker threads).
    executor : distributed.Client or concurrent.futures.Executor, optional
        Run on this executor instead of threads of this process. The
        problems are sent as chunks of plain picklable data (four chunks
        per worker thread), never as solver objects; each chunk is one task.
    progress : bool
        Show a tqdm progress bar (needs the ``tqdm`` package).

    Returns
    -------
    list of orv.Result
        In the order of ``problems``. A problem that fails (bad data, a set-up
        the core refuses, a failed solve) does not stop the batch: its result
        has status FAILURE and the exception in ``result.error``.

    Raises
    ------
    KeyboardInterrupt
        Ctrl-C stops the batch: solves in progress return at their next
        iteration, no new ones start. With ``settings.raise_interrupt``
        False the results come back instead, INTERRUPTED where a problem was
        not solved.
    """
    settings = _batch_settings(settings)
    workers = _check_workers(workers)
    items = list(problems)
    threads = settings.threads or 1
    # the limits are applied around whole chunks, here, not per solve; and
    # an interrupt is looked at here, not raised inside a worker
    solve_settings = settings.replace(threads=None, raise_interrupt=False)
    bar = _progress_bar(progress, len(items), "problem")
    try:
        if executor is None:
            tasks = [lambda stop, tick, k=k: _solve_items(items[k:k + 1], k, solve_settings,
                                                          stop, tick)
                     for k in range(len(items))]
            results = _run_threads(tasks, list(range(len(items))), len(items),
                                   min(workers or usable_cores(), max(1, len(items))), threads,
                                   bar)
        else:
            parts = (workers or _executor_workers(executor)) * _CHUNKS_PER_WORKER
            starts = _split(len(items), parts)
            chunks = [(items[a:z], a) for a, z in zip(starts, starts[1:])]
            results = _run_executor(executor, _solve_chunk, None, chunks, starts[:-1],
                                    (solve_settings, threads), len(items), bar)
    finally:
        bar.close()
    return _finish(results, settings.raise_interrupt, "batch")


def _sweep_points(values: Any, name: str, length: int, against: str) -> Optional[np.ndarray]:
    return None if values is None else _as_vectors(values, name, length, against)


def sweep(problem: Problem, b: Any = None, c: Any = None, *,
          settings: Optional[Settings] = None, workers: Optional[int] = None,
          warm_start: bool = True, executor: Any = None, progress: bool = False) -> List[Result]:
    """Solve one problem for many right-hand sides b and/or costs c.

    A, P and the cones stay; point k replaces b by ``b[k]`` and c by
    ``c[k]``. The points are split into one contiguous chunk per worker, and
    each worker sets up a single solver for its chunk (one equilibration and
    one factorisation), then for every point ``update``-s it and solves,
    warm-started from the previous point's solution.

    Parameters
    ----------
    problem : orv.Problem
        The problem; its own b and c are used where ``b`` or ``c`` is None.
    b, c : array_like, optional
        One vector per point (a 2-D array with a row per point, or a
        sequence of vectors); when both are given they pair up and must have
        as many points.
    settings : orv.Settings, optional
        As in :func:`orv.solve_batch`.
    workers : int, optional
        Chunks, one solver each; by default the cores this process may use
        (or the executor's threads), at most the number of points.
    warm_start : bool
        Start each solve from the previous point's solution (when that was
        solved). Results then agree with fresh solves to the tolerances, not
        to rounding; False solves every point cold.
    executor : distributed.Client or concurrent.futures.Executor, optional
        Run the chunks as tasks there: the problem is sent once and each task
        receives its chunk of vectors.
    progress : bool
        Show a tqdm progress bar.

    Returns
    -------
    list of orv.Result
        One per point, in order; failures as in :func:`orv.solve_batch`.

    Raises
    ------
    ValueError, TypeError
        Malformed b or c (the message names it), or neither given.
    KeyboardInterrupt
        As in :func:`orv.solve_batch`.
    """
    if not isinstance(problem, Problem):
        raise TypeError(f"problem must be an orv.Problem, got {type(problem).__name__}")
    settings = _batch_settings(settings)
    workers = _check_workers(workers)
    bs = _sweep_points(b, "b", problem.m, f"A has {problem.m} rows")
    cs = _sweep_points(c, "c", problem.n, f"A has {problem.n} columns")
    if bs is None and cs is None:
        raise ValueError("sweep needs b or c: one vector per point")
    if bs is not None and cs is not None and len(bs) != len(cs):
        raise ValueError(f"b has {len(bs)} points but c has {len(cs)}")
    count = len(bs) if bs is not None else len(cs)
    threads = settings.threads or 1
    # (warm starts come from the previous result; cold ones stay cold after update)
    solve_settings = settings.replace(threads=None, raise_interrupt=False,
                                      warm_after_update=settings.warm_after_update and warm_start)
    if executor is None:
        workers = workers or usable_cores()
    else:
        workers = workers or _executor_workers(executor)
    starts = _split(count, workers)

    def part(values, a, z):
        return None if values is None else values[a:z]

    chunks = [(part(bs, a, z), part(cs, a, z)) for a, z in zip(starts, starts[1:])]
    bar = _progress_bar(progress, count, "point")
    try:
        if executor is None:
            tasks = [lambda stop, tick, ch=ch: _sweep_items(problem, *ch, solve_settings,
                                                                warm_start, stop, tick)
                     for ch in chunks]
            results = _run_threads(tasks, starts[:-1], count, len(chunks), threads, bar)
        else:
            results = _run_executor(executor, _sweep_chunk, problem,
                                    [(ch[0], ch[1]) for ch in chunks], starts[:-1],
                                    (solve_settings, threads, warm_start), count, bar)
    finally:
        bar.close()
    return _finish(results, settings.raise_interrupt, "sweep")
