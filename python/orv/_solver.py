"""The solver object around the extension, and the one-call form."""
from __future__ import annotations

import dataclasses
import math
from functools import partial
import re
import threading
import time
import warnings
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

import _orv_dense

from ._accuracy import DataNorms, _solution_ratio, assess, box_reach, limit_of
from ._capture import Capture, capture_output
from ._facial import find_reduction, recovered_result, strict_ratio
from ._log import join_logs
from ._cones import Cones
from ._problem import MatrixLike, Problem, VectorLike, _as_vector, all_finite, rows_of
from ._psd_polish import criterion_ratio, iteration_flops, measures, polish_psd, polishable
from ._psd_switch import (SwitchRecord, after_probe, probe_iterations,
                          relative_only_switch, stage_cap)
from ._result import FAR, AccuracyWarning, Result, Status, Tolerances
from ._settings import Settings, make_settings
from ._threads import restore_limits, set_limits

__all__ = ["Solver", "SolverError", "solve"]

# the extension's own text for a set-up the core refused
_SETUP_REFUSED = "OrvWork allocation error!"

# Lines of the verbose banner, progress table and summary; what else the core
# prints is a message (an error, a warning, a failure reason).
_CHATTER = re.compile(
    r"^(-+|\t.*|\s*ORV v.*|problem: .*|cones: .*|settings: .*|lin-sys: .*|\s*iter \|.*"
    r"|\s*\d+\|.*|status: .*|timings: .*|objective = .*|Logging run data to .*|)$")


def _has_exp_or_power(cones) -> bool:
    """Whether the cones include exponential (primal or dual) or power cones."""
    return bool(cones.exp or cones.dual_exp or len(cones.power))


# _setup's default: search for a facial reduction
_SEARCH = object()


class SolverError(RuntimeError):
    """The solver core could not set up a problem or a solve failed.

    The message is the reason the core printed; ``output`` keeps all that it
    printed during the call, and ``result`` the result of a failed solve
    (None when set-up failed).
    """

    def __init__(self, message: str, output: str = "", result: Optional[Result] = None):
        super().__init__(message)
        self.output = output
        self.result = result

    def __reduce__(self):
        # keeps output and result when the error travels between processes
        return (SolverError, (str(self), self.output, self.result))


def _messages(text: str) -> list:
    return [line for line in text.splitlines() if not _CHATTER.match(line)]


def _forward_warnings(text: str, verbose: bool) -> None:
    """Core warnings printed during a quiet call that went on become Python
    warnings, and so do its errors that did not stop it (a data file or an
    iteration log that could not be written)."""
    if verbose or not text:
        return
    for line in _messages(text):
        if line.startswith(("WARN", "Error")):
            warnings.warn(f"orv: {line}", RuntimeWarning, stacklevel=3)


# the thread limit this thread is inside, so that a set-up and its solve
# under one limit do not set it twice
_limited = threading.local()


class _thread_limits:
    """The libraries on ``threads`` threads while the block runs (None: as
    they are); nothing to do inside a limit of the same count."""

    __slots__ = ("_threads", "_active", "_outer", "_saved")

    def __init__(self, threads: Optional[int]) -> None:
        self._threads = threads

    def __enter__(self) -> None:
        threads = self._threads
        if threads is None:  # (no look-up of the thread-local: it costs 2 us when unset)
            self._active = False
            return
        outer = getattr(_limited, "threads", None)
        self._active = outer != threads
        if self._active:
            self._outer = outer
            self._saved = set_limits(threads)
            _limited.threads = threads

    def __exit__(self, *exc_info) -> None:
        if self._active:
            _limited.threads = self._outer
            restore_limits(self._saved)


def _refuse_nonconvex(problem: Problem, thorough: bool = False, output: str = "") -> None:
    reason = problem._nonconvex_reason(thorough)
    if reason is not None:
        raise SolverError(f"P is not positive semidefinite ({reason}), so the problem is not "
                          "convex", output=output) from None


WarmStart = Union[None, Result, Tuple[Any, Any, Any]]


class _LogChain(threading.local):
    """The CSV log of a solve made of several raw solves, in this thread:
    its path and the text of the rows its raw solves have written so far
    (path None outside such a solve)."""

    path: Optional[str] = None
    text: Optional[str] = None


_log_chain = _LogChain()


class _one_log:
    """The CSV log at path (None: none) of one solve made of several raw
    solves while the block runs: each raw solve writes the file afresh, and
    its rows are put after those of the solves before it (see _run). Inside
    another such block (a switched solve's stages) it is that block's. (A
    class, not a generator: every solve enters one, and a generator-based
    context costs several times as much.)"""

    __slots__ = ("_path", "_mine")

    def __init__(self, path: Optional[str]) -> None:
        self._path = path
        self._mine = False

    def __enter__(self) -> None:
        if self._path is not None and _log_chain.path is None:
            _log_chain.path, _log_chain.text = self._path, None
            self._mine = True

    def __exit__(self, *exc: Any) -> None:
        if self._mine:
            _log_chain.path = _log_chain.text = None
            self._mine = False


class Solver:
    """A solver set up once for a problem, then solved any number of times.

    Set-up equilibrates the data and factors the linear system; ``solve``
    runs the iteration (cold, or warm-started from an earlier result) and
    ``update`` swaps in new b and c between solves without a new set-up.

    Parameters
    ----------
    problem : orv.Problem
        The problem to solve.
    settings : orv.Settings, optional
        Solver settings; the defaults when omitted.
    **changes
        Settings to change, by name (``Solver(problem, verbose=False)``).

    Raises
    ------
    SolverError
        The core refused the problem; the message is its reason. A P that
        is not positive semidefinite (the problem is not convex) is refused
        with a message saying so: before set-up when its diagonal or a 2 x 2
        principal minor shows it, otherwise when the factorisation fails.
    ValueError
        A setting out of range.
    KeyboardInterrupt
        Ctrl-C during set-up (the core's, or the facial reduction's search
        for a certificate), whatever the setting raise_interrupt, which is
        about solves.

    Notes
    -----
    Solves of one Solver run one after another; different Solvers solve in
    parallel threads. A Solver pickles as its current problem and settings:
    unpickling sets up a new solver for them.
    """

    def __init__(self, problem: Problem, settings: Optional[Settings] = None, **changes: Any):
        if not isinstance(problem, Problem):
            raise TypeError(f"problem must be an orv.Problem, got {type(problem).__name__}")
        self._setup(problem, make_settings(settings, changes))

    def _setup(self, problem: Problem, s: Settings, reduction: Any = _SEARCH) -> None:
        """__init__ for checked settings of the solver's own; ``reduction``,
        when given, is the outcome of the search for a facial reduction on a
        problem of the same matrices and cost (a Reduction or None), which
        is then not run again."""
        self._settings = s
        self._problem = problem
        _refuse_nonconvex(problem)
        # a semidefinite program whose dual has no interior: the core solves
        # it on the face a column of A (or a combination of columns) exposes,
        # and results are mapped back
        if not s.facial_reduction:
            self._facial = None
        elif reduction is _SEARCH:
            self._facial = find_reduction(problem, time_limit=s.time_limit_secs)
        else:
            self._facial = reduction
        self._lost_facial = None  # a reduction an update's cost broke (see update)
        if self._facial is not None and s.verbose:
            record = self._facial.summary
            how = ""
            if record["combinations"]:
                how = (f" ({record['combinations']} by a combination of columns, "
                       f"{record['dependent_columns']} dependent columns left out)")
            print(f"orv: facial reduction: the dual has no strictly feasible point; variables "
                  f"{record['columns_dropped']} dropped{how}, semidefinite orders "
                  f"{record['orders_before']} -> {record['orders_after']}")
        self._fallback: Optional["Solver"] = None  # the unreduced solve, when needed
        core = problem if self._facial is None else self._facial.reduced
        A, P, b = core._A, core._P, core.b
        # cones listed in a free order: the extension takes the rows in its own
        self._rows = core.cones.core_rows()
        if self._rows is not None:
            A, b = rows_of(A, self._rows), b[self._rows]
        pdata = (None, None, None) if P is None else (P.data, P.indices, P.indptr)
        self._check_interval = s.check_interval or _FIRST_CHECK_INTERVAL
        self._needed: Optional[float] = None  # iterations a solve needs, on average
        self._box_reach = box_reach(problem.cones)
        self._norms = DataNorms.of(problem, self._box_reach)
        with capture_output(echo=s.verbose) as out, _thread_limits(s.threads):
            try:
                kwargs = s.core_kwargs()
                # the trial pays on exponential and power cones (p-norm and
                # entropy problems 2-2.5x fewer iterations); elsewhere it
                # was measured to lose on most problems, which then pay its
                # 50 iterations for nothing
                exp_or_power = _has_exp_or_power(core.cones)
                kwargs["acceleration_trial"] = s.acceleration_trial and exp_or_power
                # measured there only too (long geometric-mean chains)
                kwargs["row_backoff"] = s.row_backoff and exp_or_power
                self._raw = _orv_dense.ORV(
                    (core.m, core.n), A.data, A.indices, A.indptr, *pdata,
                    np.array(b), np.array(core.c), core.cones.to_dict(),
                    **kwargs, check_interval=self._check_interval,
                    collapse_stop=s.collapse_stop and self._retry_applies())
                error = None
            except ValueError as exc:
                if not str(exc).startswith(_SETUP_REFUSED):
                    raise
                error = exc
        if error is not None:
            # the extension's message carries what the core printed, line by
            # line, after its own text
            printed = "".join(f"{line}\n" for line in str(error).splitlines()[1:])
            output = out.text if s.verbose else printed
            # a factorisation that fails on an indefinite P: say why
            _refuse_nonconvex(problem, thorough=True, output=output)
            reason = "\n".join(_messages(printed)) or _SETUP_REFUSED
            raise SolverError(reason, output=output) from None
        _forward_warnings(out.text, s.verbose)
        self._tolerances = Tolerances(s.eps_abs, s.eps_rel, s.eps_infeas)
        self._retry: Optional["Solver"] = None  # set up at the first rescaled retry
        # The extension keeps the point of its last solve and starts from it
        # when a warm solve is given no vectors: whether that point is a
        # solution (_solved), and whether the next solve starts from it
        # because only b or c changed since (_resume).
        self._solved = False
        self._resume = False
        self._stage: Optional["Solver"] = None  # the loose stage of a polished psd solve
        self._psd = s.polish_psd and polishable(problem) and self._facial is None
        # the row and column magnitudes the equilibration was made for (see
        # _rebalance_needed): worked out at the first update
        self._balance: Optional[_Balance] = None

    @property
    def problem(self) -> Problem:
        """The problem as it stands after the updates so far."""
        return self._problem

    @property
    def settings(self) -> Settings:
        """A copy of the settings this solver was set up with."""
        return self._settings.replace()

    def __reduce__(self):
        return (Solver, (self._problem, self._settings))

    def __repr__(self) -> str:
        return f"<orv.Solver m={self._problem.m} n={self._problem.n} cones={self._problem.cones!r}>"

    def _warm_vectors(self, warm_start: WarmStart):
        m, n = self._problem.m, self._problem.n
        if warm_start is None:
            return False, None, None, None
        from_result = isinstance(warm_start, Result)
        if from_result:
            parts = [warm_start.x, warm_start.y, warm_start.s]
        else:
            try:
                parts = list(warm_start)
            except TypeError:
                parts = []
            if len(parts) != 3:
                raise TypeError("warm_start must be None, an orv.Result or a tuple (x, y, s)")
        out = []
        for name, value, length in zip("xys", parts, (n, m, m)):
            if (type(value) is np.ndarray and value.dtype == np.float64
                    and value.shape == (length,)):
                # the usual case (a Result's vectors): the extension copies it
                if all_finite(value):
                    out.append(value)
                    continue
            # a certificate leaves x, s (or y) as NaN: start those at zero
            if value is None or (from_result and not np.all(np.isfinite(value))):
                out.append(np.zeros(length))
            else:
                out.append(_as_vector(value, f"warm_start {name}", length,
                                      f"the problem needs {length}"))
        if self._facial is not None:
            out = list(self._facial.reduce_point(*out))
        if self._rows is not None:
            out[1], out[2] = out[1][self._rows], out[2][self._rows]
        return (True, *out)

    def solve(self, warm_start: WarmStart = None) -> Result:
        """Solve the problem.

        Parameters
        ----------
        warm_start : None, orv.Result or (x, y, s)
            None starts cold, except for the first solve after ``update``
            when the previous solve ended SOLVED (setting
            ``warm_after_update``): that starts from the previous solution.
            A Result (of this or a similar problem) or a tuple of vectors
            starts from those; a component given as None (or that is not
            finite in a Result, as in a certificate) starts at 0.

        Returns
        -------
        orv.Result

        Raises
        ------
        SolverError
            The solve failed in the core (status FAILURE); ``result`` holds it.
        KeyboardInterrupt
            Ctrl-C stopped the solve (unless the setting raise_interrupt is
            False: then the result has status INTERRUPTED).
        """
        return self._solve(warm_start, None)

    def _solve(self, warm_start: WarmStart, time_limit: Optional[float]) -> Result:
        """solve, with time_limit (seconds) in place of the setting's when
        it is not None."""
        st = self._settings
        started = time.perf_counter()
        limit = time_limit if time_limit is not None else st.time_limit_secs
        # (the log holds the iterations of every raw solve of this call: the
        # stages, a reduced solve's fallbacks, the retries after a collapse)
        with _one_log(st.log_csv_filename):
            if self._psd:
                result, out = self._psd_stages(warm_start, time_limit)
            else:
                result, out = self._run(warm_start, time_limit)
            if self._facial is not None and result.info["facial_reduction"]["fallback"]:
                result, out = self._unreduced(result, limit, started)
            if result.info.get("collapsed"):
                result = self._after_collapse(result, warm_start, limit, started)
            elif self._collapsed(result):
                result = self._rescaled_retry(result, limit, started)
        if st.check_interval is None:
            self._adapt_check_interval(result)
        if result.status == Status.INTERRUPTED and st.raise_interrupt:
            raise KeyboardInterrupt("orv: the solve was interrupted")
        assess(result, self._problem, self._tolerances, self._norms)
        if result.status == Status.FAILURE and result.limit is None:
            reason = "\n".join(_messages(out.text)) or result.status_text
            raise SolverError(reason, output=out.text, result=result)
        _forward_warnings(out.text, st.verbose)
        if st.verbose and (result.limit is not None or result.relative_only):
            print(f"orv: {result.status_line}")
        if result.relative_only:
            warnings.warn(f"orv: solved by the relative criterion only: "
                          f"{'; '.join(str(r) for r in result.relative_only)}",
                          AccuracyWarning, stacklevel=2)
        return result

    def _unreduced(self, mapped: Result, limit: float, started: float):
        """A reduced solve whose mapped point does not meet the criterion in
        the caller's terms (the slack of the dropped variable's blocks could
        not be brought into the cone closely enough: the reduced point's
        own residual is too large for it). The reduced problem is solved
        again from its point at tolerances _TIGHTER times smaller, mapped
        back and tested again; when none passes, the problem as given is
        solved from the mapped point, and when that does not end solved
        either, whichever point is nearer a solution is returned with its
        limit status. Within what is left of a time limit; iterations and
        times count every solve; info keeps the reduction's record, with
        "tightened" (the factor that passed) or "fallback_iter"."""
        st = self._settings
        record = dict(mapped.info["facial_reduction"])
        solves = [mapped]
        point = self._reduced_point
        for factor in _TIGHTER:
            tighter = Solver.__new__(Solver)
            tighter._setup(self._facial.reduced, st.replace(
                facial_reduction=False, polish_psd=False, eps_abs=st.eps_abs / factor,
                eps_rel=st.eps_rel / factor, check_interval=self._check_interval))
            second, out = tighter._run(point, self._remaining(limit, started),
                                       self._iterations_left(solves))
            solves.append(second)
            if second.status != Status.SOLVED:
                break
            point = (second.x, second.y, second.s)
            raw = recovered_result(self._facial, {"x": second.x, "y": second.y,
                                                  "s": second.s, "info": second.info},
                                   self._tolerances, self._norms)
            candidate = Result.from_raw(raw)
            if not raw["info"]["facial_reduction"]["fallback"]:
                record["tightened"] = float(factor)
                candidate.info["facial_reduction"] = record
                return self._with_work(candidate, tuple(solves)), out
            mapped = candidate
        if st.verbose:
            print("orv: the facially reduced solution does not meet the tolerances in the "
                  "problem's own terms: solving the problem as given from it")
        if self._fallback is None:
            self._fallback = Solver.__new__(Solver)
            self._fallback._setup(self._problem, st.replace(
                facial_reduction=False, polish_psd=False, check_interval=self._check_interval))
        second, out = self._fallback._run((mapped.x, mapped.y, mapped.s),
                                          self._remaining(limit, started),
                                          self._iterations_left(solves))
        solves.append(second)
        record["fallback_iter"] = second.iterations
        keep = second
        if second.status != Status.SOLVED and limit_of(second.info) is not None:
            nearer = partial(strict_ratio, problem=self._problem, tol=self._tolerances,
                             norms=self._norms)
            if nearer(mapped) < nearer(second):
                # the mapped point, under the limit's status
                info = dict(second.info)
                for key in ("pobj", "dobj", "res_pri", "res_dual", "gap"):
                    info[key] = mapped.info[key]
                keep = Result.from_raw({"x": mapped.x, "y": mapped.y, "s": mapped.s,
                                        "info": info})
        keep.info = dict(keep.info)
        keep.info["facial_reduction"] = record
        return self._with_work(keep, tuple(solves)), out

    def _retry_applies(self) -> bool:
        """Whether a collapsed solve of this problem can be solved again
        rescaled: its widest right-hand side or box bound U is at least
        _WIDE_BOUND (and finite). LPs and QPs alike: x = U x~ turns
        1/2 x'Px + c'x into U (1/2 x~'(U P) x~ + c'x~)."""
        U = self._norms.b
        return U >= _WIDE_BOUND and math.isfinite(U)

    def _staged_psd(self, warm_start: WarmStart, time_limit: Optional[float]):
        """_psd_stages, with the CSV log (when one is written) holding the
        iterations of every raw solve it makes."""
        with _one_log(self._settings.log_csv_filename):
            return self._psd_stages(warm_start, time_limit)

    def _psd_stages(self, warm_start: WarmStart, time_limit: Optional[float]):
        """The solve of a problem with semidefinite blocks in stages: to
        eps _PSD_STAGE_EPS first (when the tolerances are tighter), its point
        polished by fixing the blocks' faces; a polished point that meets the
        tolerances ends the solve, otherwise the solve goes on from the
        stage's point at the tolerances, and a point it leaves at a limit is
        polished too. Iterations, times and outputs count every stage."""
        st = self._settings
        started = time.perf_counter()
        limit = time_limit if time_limit is not None else st.time_limit_secs
        stages: list = []
        record = _PsdRecord()
        switch = SwitchRecord()
        probe = None  # the final stage's iterations before the switch judges it
        staged = max(st.eps_abs, st.eps_rel) < _PSD_STAGE_EPS
        if staged:
            if self._stage is None:
                self._stage = Solver.__new__(Solver)
                record.setup_seconds = -time.perf_counter()
                # (facial_reduction off: this solver's own search found no
                # face, and the search of combinations costs 0.6 s at order 500)
                self._stage._setup(self._problem, st.replace(
                    eps_abs=max(st.eps_abs, _PSD_STAGE_EPS), eps_rel=max(st.eps_rel, _PSD_STAGE_EPS),
                    polish_psd=False, facial_reduction=False, check_interval=self._check_interval))
                record.setup_seconds += time.perf_counter()
            cap = stage_cap(st.max_iters) if st.psd_switch else None
            stages.append(self._stage._run(warm_start, time_limit, cap))
            first = stages[-1][0]
            if cap is not None and limit_of(first.info) == "max_iters":
                first, polished = after_probe(self, self._stage, self._stage._tolerances,
                                              stages, record, switch, limit, started)
                if switch.outcome:
                    return self._switch_end(stages, first, polished, record, switch, limit,
                                            started)
            kept = self._polished_psd(first, record, limit, started)
            if kept is not None or limit_of(first.info) is not None:
                return _counted(stages, kept or first, record)
            if limit:
                time_limit = self._remaining(limit, started)
            if first.status in (Status.SOLVED, Status.SOLVED_INACCURATE):
                # on from the stage's point, at the set-up scale (at the
                # scale the stage adapted, a theta SDP took 100 iterations
                # instead of 1,075, but 20 generated control and bounded-real
                # LMIs 198,150 instead of 150,000, one of them unsolved)
                warm_start = first
            if st.psd_switch:
                probe = probe_iterations(first, self._stage._tolerances, self._norms)
        left = self._iterations_left([s for s, _ in stages])
        capped = probe is not None and probe < (st.max_iters if left is None else left)
        stages.append(self._run(warm_start, time_limit, probe if capped else left))
        result, polished = stages[-1][0], False
        if capped and limit_of(result.info) == "max_iters":
            result, polished = after_probe(self, self, self._tolerances, stages, record,
                                           switch, limit, started)
        if probe is not None and not switch.outcome:
            result, polished = relative_only_switch(self, stages, record, switch, limit,
                                                    started)
        return self._switch_end(stages, result, polished, record, switch, limit, started)

    def _switch_end(self, stages, result: Result, polished: bool, record: "_PsdRecord",
                    switch: SwitchRecord, limit: float, started: float):
        """The end of a staged solve: result's point polished when a limit
        left it (unless it is a switched solve's, polished already), the
        stages counted, and the switch's record in info ("psd_switch": 1 its
        solve kept, -1 not kept; "psd_switch_iter": the iteration of the
        switch) when it was tried."""
        if limit_of(result.info) is not None and not polished:
            result = self._polished_psd(result, record, limit, started) or result
        result, out = _counted(stages, result, record)
        if switch.outcome:
            result.info["psd_switch"] = switch.outcome
            result.info["psd_switch_iter"] = switch.at
        return result, out

    def _polished_psd(self, base: Result, record: "_PsdRecord", limit: float,
                      started: float) -> Optional[Result]:
        """base's point polished by fixing the faces of the semidefinite
        blocks, when the polished point meets the tolerances and is better
        than base's; base itself when its point meets them already (the loose
        stage may end there); None otherwise. The attempt goes into record."""
        if base.status not in (Status.SOLVED, Status.SOLVED_INACCURATE):
            return None
        problem = self._problem
        rate = partial(criterion_ratio, problem, self._tolerances, self._norms)
        before = rate(base.x, base.y, base.s)
        if before < 1:
            return base if base.status == Status.SOLVED else None
        t0 = time.perf_counter()
        # the polish may take a share of what the iteration took, counted in
        # modelled operations (not on the clock: the same solve polishes
        # alike on a busy machine), and ends at the time limit
        budget = max(_PSD_POLISH_FLOOR,
                     _PSD_POLISH_SHARE * base.info["iter"] * iteration_flops(problem))
        deadline = started + limit if limit else math.inf
        with _thread_limits(self._settings.threads or 1):  # (small dense solves)
            done = polish_psd(problem, base.x, base.y, base.s, rate, deadline, budget)
        if done is None:
            return None
        record.seconds += time.perf_counter() - t0
        record.attempts += done.attempts
        accepted = done.x is not None and rate(done.x, done.y, done.s) < min(1.0, before)
        record.outcome = 1 if accepted else -1
        if not accepted:
            return None
        res_pri, res_dual, gap, pobj, dobj, _ = measures(problem, done.x, done.y, done.s)
        info = dict(base.info)
        info.update(status="solved", status_val=int(Status.SOLVED), res_pri=res_pri,
                    res_dual=res_dual, gap=gap, pobj=pobj, dobj=dobj)
        result = Result.from_raw({"x": done.x, "y": done.y, "s": done.s, "info": info})
        result.polished = True
        return result

    def _collapsed(self, result: Result) -> bool:
        """Whether a problem whose widest right-hand side or box bound U is
        large ended at the iteration limit far from a solution: with a
        solution of size U and data of size 1 the homogeneous scale tau sinks
        towards 1/U and the iteration crawls, ending with no status and an
        iterate far below U, or with a best point far outside the
        tolerances. A loose bound that the solution does not reach never
        gets here: such a solve converges. (The collapse stop usually ends
        such a solve after about 1,000 iterations; this catches those it
        missed.)"""
        if limit_of(result.info) != "max_iters" or not self._retry_applies():
            return False
        if result.status == Status.SOLVED_INACCURATE:
            return not _solution_ratio(result, self._problem, self._tolerances,
                                       self._norms) <= FAR
        if result.status != Status.FAILURE:
            return False
        U = self._norms.b
        size = max((float(np.max(np.abs(v), initial=0.0)) for v in (result.x, result.s)
                    if np.all(np.isfinite(v))), default=0.0)
        return size < U * _COLLAPSED_SHARE

    def _after_collapse(self, first: Result, warm_start: WarmStart, limit: float,
                        started: float) -> Result:
        """A solve the collapse stop ended: the rescaled retry, kept when it
        finished; otherwise the problem is solved once more as it would have
        been without the stop (the same start, the stop off for that solve)
        and the retry's point kept only when nearer a solution."""
        retried = self._retried(first, limit, started) if self._retry_applies() else None
        if retried is not None and limit_of(retried.info) is None and retried.status in _FINISHED:
            return self._with_work(retried, (first, retried), retry=retried, kept=True)
        self._raw.set_collapse_stop(False)
        try:
            again, _ = self._run(warm_start, self._remaining(limit, started))
        finally:
            self._raw.set_collapse_stop(True)
        if retried is None:
            return self._with_work(again, (first, again))
        keep = limit_of(again.info) is not None and self._better(retried, again)
        return self._with_work(retried if keep else again, (first, retried, again),
                               kept=keep, retry=retried)

    def _rescaled_retry(self, first: Result, limit: float, started: float) -> Result:
        """After a solve that collapsed to the iteration limit: the rescaled
        retry (see _retried), kept after no status; after a best point only
        when nearer a solution. info records U ("rescaled_retry"), the
        retry's iterations ("retry_iter") and whether its point was kept
        ("retry_kept", 1 or 0); iterations and solve_time count both."""
        retried = self._retried(first, limit, started)
        keep = first.status == Status.FAILURE or self._better(retried, first)
        return self._with_work(retried if keep else first, (first, retried), kept=keep,
                               retry=retried)

    def _retried(self, first: Result, limit: float, started: float) -> Result:
        """The solve once more on the problem whose solution has size 1: x
        and s divided by U = ||b|| (box bounds counted), that is b and the
        box bounds divided by U, except in the box's scale row, whose row of
        A is multiplied by U instead (the scale entry t keeps its value, so
        the box stays of size 1 rather than becoming t = 1/U times bounds of
        size U, which crawls again); P times U; eps_abs divided by U; within
        what is left of a time limit. Mapped back: x and s times U (s_t as
        it is), y as it is (y_t times U), the objectives, the primal
        residual (a bound: the scale row's is unchanged) and the gap times U;
        the dual residual is the original one. The primal and gap tests are
        then the original ones, the dual test stricter (its eps_abs
        smaller). Its iterations and time are the retry's own."""
        U = self._norms.b
        st = self._settings
        if st.verbose:
            how = ("tau collapsed" if first.info.get("collapsed") else
                   "iteration limit with the iterate far below the widest bound")
            print(f"orv: {how} (widest bound {U:.3g}): solving again with the data divided by it")
        t = None if self._box_reach is None else self._box_reach[0]
        if self._retry is None:
            self._retry = Solver.__new__(Solver)
            self._retry._setup(_divided(self._problem, U, t),
                               st.replace(eps_abs=st.eps_abs / U, collapse_stop=False,
                                          check_interval=self._check_interval))
        second, _ = self._retry._run(None, self._remaining(limit, started))
        info = dict(second.info)
        for key in ("pobj", "dobj", "res_pri", "gap"):
            info[key] = info[key] * U
        x, y, s = second.x * U, second.y.copy(), second.s * U
        if t is not None:
            s[t], y[t] = second.s[t], second.y[t] * U
        return Result.from_raw({"x": x, "y": y, "s": s, "info": info})

    @staticmethod
    def _remaining(limit: float, started: float) -> Optional[float]:
        """What is left of a time limit (None without one); when nothing is,
        a solve stops at its first check with a time-limit status."""
        if not limit:
            return None
        return max(limit - (time.perf_counter() - started), _NO_TIME_LEFT)

    def _with_work(self, result: Result, solves: Tuple[Result, ...],
                   retry: Optional[Result] = None, kept: bool = False) -> Result:
        """result with the iterations and solve time of all solves, the
        first's set-up time, and (after a retry) info rescaled_retry (U),
        retry_iter and retry_kept (1 or 0)."""
        retry_iter = None if retry is None else retry.iterations
        info = _summed(result, solves)
        result.solve_time = info["solve_time"] / 1000.0
        info["setup_time"] = solves[0].info["setup_time"]
        result.setup_time = info["setup_time"] / 1000.0
        if retry is not None:
            info["rescaled_retry"] = self._norms.b
            info["retry_iter"] = retry_iter
            info["retry_kept"] = 1.0 if kept else 0.0
        return result

    def _better(self, retried: Result, first: Result) -> bool:
        """Whether the retry's point is nearer a solution than the first
        solve's best point: it finished, or its tolerance ratio is lower."""
        if limit_of(retried.info) is None and retried.status in _FINISHED:
            return True
        if retried.status != Status.SOLVED_INACCURATE:
            return False
        ratio = partial(_solution_ratio, problem=self._problem, tol=self._tolerances,
                        norms=self._norms)
        return ratio(retried) < ratio(first)

    def _iterations_left(self, solves) -> Optional[int]:
        """What the solves of one call so far (stages that go on from one
        another's point) left of the iteration limit: at least 1, so that a
        stage still ends with the limit's status; None when they used none."""
        used = sum(r.iterations for r in solves)
        return max(self._settings.max_iters - used, 1) if used else None

    def _run(self, warm_start: WarmStart, time_limit: Optional[float],
             max_iters: Optional[int] = None):
        """One raw solve: the result (not yet assessed) and the captured
        output; max_iters (when not None) in place of the setting's."""
        if max_iters is not None and max_iters != self._settings.max_iters:
            replaced = self._raw.set_max_iters(max_iters)
            try:
                return self._run(warm_start, time_limit)
            finally:
                self._raw.set_max_iters(replaced)
        st = self._settings
        if warm_start is None and self._resume:
            # from the previous solution, which the extension holds
            warm, x, y, s = True, None, None, None
        else:
            warm, x, y, s = self._warm_vectors(warm_start)
        self._resume = False
        # what the core prints comes back in the result (and, verbose, is
        # shown as it is printed): the messages of a failure, warnings
        capture = 2 if st.verbose else 1
        if time_limit is None and st.threads is None:  # the usual re-solve: no limits to set
            raw = self._raw.solve(warm, x, y, s, capture)
        else:
            with _thread_limits(st.threads):
                if time_limit is None:
                    raw = self._raw.solve(warm, x, y, s, capture)
                else:
                    setting = self._raw.set_time_limit(time_limit)
                    try:
                        raw = self._raw.solve(warm, x, y, s, capture)
                    finally:
                        self._raw.set_time_limit(setting)
        self._solved = raw["info"]["status_val"] == _SOLVED
        if _log_chain.path is not None and st.log_csv_filename == _log_chain.path:
            # one raw solve of several making up the caller's: its rows after theirs
            _log_chain.text = join_logs(_log_chain.path, _log_chain.text)
        out = Capture(st.verbose)
        out.write(raw.pop("output"))
        return self._result_of(raw), out

    def _result_of(self, raw: Dict[str, Any]) -> Result:
        """The Result of the extension's dictionary, y and s in the caller's
        row order (and space, after a facial reduction)."""
        if self._rows is not None:
            raw = dict(raw)
            for key in ("y", "s"):
                v = np.empty_like(raw[key])
                v[self._rows] = raw[key]
                raw[key] = v
        if self._facial is not None:
            self._reduced_point = (raw["x"], raw["y"], raw["s"])
            raw = recovered_result(self._facial, raw, self._tolerances, self._norms)
        return Result.from_raw(raw)

    def _adapt_check_interval(self, result: Result) -> None:
        """The interval of the next solve from the iterations N the solves so
        far needed: a check costs about one iteration (0.85 to 1.4 measured:
        the products with A and P and the residual norms) and a solve stops
        on average k / 2 iterations after converging, so of the intervals 5
        and 25 (the divisors of the first solve's: with those the iterates
        are the same, the scale being adapted on the same schedule, and only
        the stop comes sooner) the one of least N / k + k / 2 is taken: 5
        below N = _SHORT_SOLVE.  N is a running mean of the iterations each
        solve needed (its count less half its interval), weighing the last
        solve by _NEW_SOLVE_WEIGHT: in a loop of solves of varying length one
        long solve does not switch the next ones to checking seldom.  Only
        solves that finished say what N is."""
        if result.status not in _FINISHED:
            return
        k = self._check_interval
        needed = max(result.iterations - k / 2, 0.0)
        mean = self._needed
        mean = needed if mean is None else mean + _NEW_SOLVE_WEIGHT * (needed - mean)
        self._needed = mean
        new = _SHORT_INTERVAL if mean < _SHORT_SOLVE else _FIRST_CHECK_INTERVAL
        if new != k:
            self._raw.set_check_interval(new)
            self._check_interval = new

    def _rebalance_needed(self, problem: Problem, new_b: bool, new_c: bool) -> bool:
        """Whether the new b or c would have the data equilibrated far
        otherwise than the set-up did.  The equilibration balances the rows
        of [A b] and the columns of [P; A; c'] (largest entries); update
        keeps its factors, so a vector that now dominates lines it did not
        (or no longer dominates lines it did) leaves the scaled problem
        badly balanced, and a re-solve can take many times the iterations
        of a new set-up (an exponential-cone program after c grew 600x:
        100,000 iterations against 1,100).  The measure is each line's
        largest magnitude, matrix and vector, against the set-up's; small
        changes of the vectors never trigger it."""
        if self._balance is None:
            self._balance = _Balance(self._problem)
        return ((new_b and _moved(self._balance.rows, problem.b))
                or (new_c and _moved(self._balance.cols, problem.c)))

    def update(self, b: Optional[VectorLike] = None, c: Optional[VectorLike] = None) -> None:
        """Replace b and/or c (None keeps a vector) for the next solves; the
        matrices, the cones and the factorisation stay. With the setting
        ``warm_after_update`` (on by default) the next solve starts from the
        previous solution when that solve ended SOLVED.  A vector that would
        have the data equilibrated far otherwise than at set-up sets the
        solver up again (see _rebalance_needed); the next solve is cold."""
        if c is None and b is not None and self._update_b(b):
            return
        problem = self._problem.with_vectors(b=b, c=c)
        facial = self._facial
        if facial is not None and c is not None and not facial.premise_holds(problem.c):
            # a cost on a dropped variable: its certificate no longer holds
            self._setup(problem, self._settings)
            self._lost_facial = facial
            return
        lost = self._lost_facial
        if lost is not None and c is not None and lost.premise_holds(problem.c):
            # the cost has left the dropped variables: the reduction holds
            # again (solved as given, such a problem crawls to the limit)
            self._setup(problem, self._settings)
            return
        if self._rebalance_needed(problem, b is not None, c is not None):
            if c is None:
                # b enters no certificate: the search's outcome stands (its
                # auxiliary program is not solved again)
                if facial is not None:
                    facial.update(problem)
                self._setup(problem, self._settings, facial)
            else:
                self._setup(problem, self._settings)
            return
        # the core prints nothing here, so there is no output to capture
        core_b, core_c = (problem.b, problem.c) if facial is None else facial.update(problem)
        if b is not None:
            b = core_b if self._rows is None else core_b[self._rows]
        self._raw.update(b, None if c is None else core_c)
        # only the norm of the vector that changed is measured again
        self._updated(problem, DataNorms.of(problem, self._box_reach,
                                            keep_b=None if b is not None else self._norms,
                                            keep_c=None if c is not None else self._norms),
                      b is not None, c is not None)

    def _update_b(self, b: np.ndarray) -> bool:
        """update(b) for the usual call of a control loop, a float64 vector
        of the right length with b alone changing, in one pass over |b|:
        its largest entry (finite only when every entry is), which is also
        its norm, and the balance test read from it. False, with nothing
        changed, for anything else (another input, a non-finite entry, a
        vector that sets the solver up again, a reduced or staged solver):
        update's general path then checks and names it."""
        if (self._facial is not None or self._lost_facial is not None
                or self._stage is not None or type(b) is not np.ndarray
                or b.dtype != np.float64 or b.shape != (self._problem.m,)):
            return False
        if self._balance is None:
            self._balance = _Balance(self._problem)
        band = self._balance.rows
        size = np.abs(b, out=band[3])
        top = float(size.max())
        if not math.isfinite(top) or _outside(band, size, top):
            return False
        b = b.copy()
        b.flags.writeable = False
        problem = self._problem.with_checked_vectors(b=b)
        self._raw.update(b if self._rows is None else b[self._rows], None)
        reach = self._box_reach
        norm_b = top if reach is None else max(top, abs(float(b[reach[0]])) * reach[1])
        self._updated(problem, DataNorms(norm_b, self._norms.c), True, False)
        return True

    def _updated(self, problem: Problem, norms: DataNorms, new_b: bool, new_c: bool) -> None:
        """What update records once the extension holds the new vectors."""
        self._problem = problem
        self._resume = self._solved and self._settings.warm_after_update
        self._norms = norms
        b, c = problem.b if new_b else None, problem.c if new_c else None
        self._retry = None
        self._fallback = None
        if b is not None and self._settings.collapse_stop:  # U may have crossed _WIDE_BOUND
            self._raw.set_collapse_stop(self._retry_applies())
        if self._stage is not None:  # (in the caller's row order)
            self._stage.update(None if b is None else problem.b, None if c is None else problem.c)


# The check interval of a Solver's first solve (the extension's default),
# the short one its later solves may take, and the mean iterations below
# which that costs less: N / 5 + 5 / 2 < N / 25 + 25 / 2.
_FIRST_CHECK_INTERVAL = 25
_SHORT_INTERVAL = 5
_SHORT_SOLVE = (_FIRST_CHECK_INTERVAL - _SHORT_INTERVAL) / 2 / (
    1 / _SHORT_INTERVAL - 1 / _FIRST_CHECK_INTERVAL)
_NEW_SOLVE_WEIGHT = 0.25

# A problem whose widest right-hand side or box bound is at least _WIDE_BOUND
# is solved with the core's collapse stop on, and solved again rescaled when
# the stop ends it, or when it ends at the iteration limit without a status
# and its iterate is below _COLLAPSED_SHARE of the bound (measured: boxes
# 0 <= x <= U, -U <= x <= 0 and mixed ones end there after 100,000 iterations
# with iterates of 1e-3 to 2 at U = 1e6 to 1e10, or at the stop after 1,000;
# rescaled they solve in 25-50).
_WIDE_BOUND = 1e4
# A facially reduced solve whose mapped point fails the caller's test is
# solved again at tolerances these times smaller before the problem is solved
# as given. The first, 2, is for points just short: the face's slack of the
# mapped point keeps the reduced point's residual, which ends just under its
# tolerance (quadratic-assignment relaxations of orders 7 and 8, eps 1e-6:
# 1,650 and 7,650 iterations with 10 first, 600 and 4,725 with 2).
_TIGHTER = (2.0, 10.0, 100.0)
_COLLAPSED_SHARE = 1e-2
_FINISHED = (Status.SOLVED, Status.INFEASIBLE, Status.UNBOUNDED)
_SOLVED = int(Status.SOLVED)


# How far (a factor either way) a line's largest magnitude may move from the
# one the equilibration was made for before update sets the solver up again:
# rows (b) and columns (c).  Measured on the differential check's update
# sequences and the control loop of bench_overhead (whose new random states
# must not cost set-ups: at 3 for b they took 25 and made the loop slower).
# Columns, two runs of 30 seeds x 33 families, iterations beyond a fresh
# solver's: factor 3: 71,945 and 56,645; 2: 57,810 and 50,510 (none: 295,300
# and 80,100).
_REBALANCE_B = 10.0
_REBALANCE_C = 2.0
# Magnitudes below this are "nothing to balance" to the equilibration.
_NO_MAGNITUDE = 1e-4
_FEW_LINES = 8


class _Balance:
    """The lines' largest magnitudes the equilibration was made for, and
    the band each may move in before update sets the solver up again."""

    def __init__(self, problem: Problem) -> None:
        m, n = problem.m, problem.n
        rows_a = np.zeros(m)
        np.maximum.at(rows_a, problem._A.indices, np.abs(problem._A.data))
        cols_a = np.zeros(n)
        for parts in (problem._A, problem._P):
            if parts is None:
                continue
            a, ix, ptr = np.abs(parts.data), parts.indices, parts.indptr
            full = ptr[1:] > ptr[:-1]
            if a.size:
                cols_a[full] = np.maximum(cols_a[full], np.maximum.reduceat(a, ptr[:-1][full]))
            if parts is problem._P:
                np.maximum.at(cols_a, ix, a)  # the mirrored lower triangle
        # a line of the matrices with nothing in it (below _NO_MAGNITUDE) is
        # measured at that floor: the vector alone does not unbalance it
        self.rows = _band(np.maximum(rows_a, _NO_MAGNITUDE), problem.b, _REBALANCE_B)
        self.cols = _band(np.maximum(cols_a, _NO_MAGNITUDE), problem.c, _REBALANCE_C)


def _band(matrix: np.ndarray, vector: np.ndarray, factor: float):
    """What _moved needs for lines of magnitude max(matrix, |vector|) now:
    the highest magnitude allowed, the lines whose vector entry could fall
    below the lowest (those where the vector outweighs the matrix more than
    factor times; elsewhere the matrix keeps the line up) with that lowest
    magnitude, and buffers.  Such lines are few (a box cone's scale row, say)
    and then looked at one by one: indexing arrays costs more."""
    now = np.maximum(matrix, np.abs(vector))
    low = now / factor
    weak = np.flatnonzero(matrix < low)
    if weak.size <= _FEW_LINES:
        weak, low = tuple(int(i) for i in weak), tuple(float(v) for v in low[weak])
    else:
        low = low[weak]
    high = now * factor
    return high, weak, low, np.empty_like(now), np.empty(now.shape, bool), float(high.min())


def _moved(band, vector: np.ndarray) -> bool:
    """Whether some line's magnitude max(matrix, |vector|) left its band."""
    return _outside(band, np.abs(vector, out=band[3]))


def _outside(band, size: np.ndarray, top: float = math.inf) -> bool:
    """_moved for size = |vector|, the band's buffer; top, when known, its
    largest entry (no entry is above the band when none is above its
    lowest line)."""
    high, weak, low, _, above, lowest_high = band
    # (count_nonzero: a third of any()'s cost on a small array)
    if top > lowest_high and np.count_nonzero(np.greater(size, high, out=above)):
        return True
    if type(weak) is not tuple:
        return bool(np.count_nonzero(size[weak] < low))
    for i, v in zip(weak, low):
        if size[i] < v:
            return True
    return False


# The limit handed on when the set-up alone used up the time: the solve
# stops at its first check (0 would mean no limit).
_NO_TIME_LEFT = 1e-9


# A problem with semidefinite blocks solved to tolerances below this is
# first solved to this one and its point polished (the iteration reaches it
# in a fraction of the iterations the tighter ones take; measured on the
# benchmark's families, a polish from there lands where one from 1e-5 does).
_PSD_STAGE_EPS = 1e-4
# A polish starts no least-squares solve once its attempts have cost this
# share of the operations of the iterations of the point it polishes, or
# this many if more (about 0.5 s), both by the models of _psd_polish (a
# refused polish of a max-cut block of order 200 took 3 s after a 1.3 s
# solve without it).
_PSD_POLISH_SHARE = 0.25
_PSD_POLISH_FLOOR = 5e9


class _PsdRecord:
    """The polish attempts of one staged solve."""

    def __init__(self) -> None:
        self.attempts, self.seconds, self.outcome = 0, 0.0, 0
        self.setup_seconds = 0.0  # of the loose stage's solver, when set up in this solve


def _summed(result: Result, solves) -> Dict[str, Any]:
    """result's info, copied, with the iterations and solve time (ms) of all
    solves, and result.iterations to match."""
    info = result.info = dict(result.info)
    info["iter"] = result.iterations = sum(r.iterations for r in solves)
    info["solve_time"] = sum(r.info["solve_time"] for r in solves)
    return info


def _counted(stages, result: Result, record: _PsdRecord):
    """result with the iterations and solve time of every stage, the loose
    stage's set-up and the polish ("psd_polish": 1 kept, -1 refused, 0 not
    attempted; its least-squares solves and milliseconds), the stages'
    outputs joined."""
    info = _summed(result, [r for r, _ in stages])
    info["psd_polish"] = record.outcome
    info["psd_polish_attempts"] = record.attempts
    info["psd_polish_time"] = 1e3 * record.seconds
    result.solve_time = info["solve_time"] / 1000.0 + record.seconds + record.setup_seconds
    result.polish_time += record.seconds
    out = Capture(stages[-1][1].echo)
    for _, part in stages:
        out.write(part.text)
    return result, out


def _divided(problem: Problem, U: float, t: Optional[int]) -> Problem:
    """problem with x and s divided by U: b and the box bounds divided by U,
    but in the box's scale row t (None: no box) b as it is and A's row
    times U; P times U (the objective divided by U)."""
    import scipy.sparse as sp  # (only here: importing orv stays light)

    b = problem.b / U
    A, cones = problem._A, problem.cones
    if t is not None:
        b[t] = problem.b[t]
        data = np.array(A.data, dtype=float)
        data[np.asarray(A.indices) == t] *= U
        A = sp.csc_array((data, np.array(A.indices), np.array(A.indptr)),
                         shape=(problem.m, problem.n))
        lo, hi = cones.box
        cones = dataclasses.replace(cones, box=(np.asarray(lo) / U, np.asarray(hi) / U))
    P = problem._P
    if P is not None:
        P = sp.csc_array((np.asarray(P.data, dtype=float) * U, np.array(P.indices),
                          np.array(P.indptr)), shape=(problem.n, problem.n))
    return Problem(P, problem.c, A, b, cones)


def solve_once(problem: Problem, settings: Settings, started: float) -> Result:
    """Sets up a Solver and solves once, the time since ``started`` (a
    time.perf_counter() reading taken when the caller's call began) counted
    against settings.time_limit_secs, so that a one-call solve returns
    within the limit however long the set-up took."""
    with _thread_limits(settings.threads):
        solver = Solver.__new__(Solver)
        solver._setup(problem, settings)  # (the caller's settings are its own copy)
        limit = settings.time_limit_secs
        if not limit:
            return solver._solve(None, None)
        return solver._solve(None, max(limit - (time.perf_counter() - started), _NO_TIME_LEFT))


def solve(P: Optional[MatrixLike], c: VectorLike, A: MatrixLike, b: VectorLike,
          cones: Union[Cones, Dict[str, Any]], **settings: Any) -> Result:
    """Set up and solve minimise ½ x'Px + c'x subject to Ax + s = b, s in K
    in one call, as ``Solver(Problem(P, c, A, b, cones), **settings).solve()``
    except for the time limit: the setting ``time_limit_secs`` bounds the
    whole call, set-up included (the solve gets what the set-up left; when
    nothing is left it stops at its first check with a time-limit status).
    See :class:`orv.Problem` for the data and :class:`orv.Settings` for the
    keyword settings."""
    started = time.perf_counter()
    return solve_once(Problem(P, c, A, b, cones), make_settings(None, settings), started)
