"""The solver object around the extension, and the one-call form."""
from __future__ import annotations

import re
import threading
import time
import warnings
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

import _orv_dense

from ._accuracy import DataNorms, assess, box_reach
from ._capture import capture_output
from ._cones import Cones
from ._problem import MatrixLike, Problem, VectorLike, _as_vector, rows_of
from ._result import AccuracyWarning, Result, Status, Tolerances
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
    if verbose:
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
        outer = getattr(_limited, "threads", None)
        self._active = threads is not None and outer != threads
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

    def _setup(self, problem: Problem, s: Settings) -> None:
        """__init__ for checked settings of the solver's own."""
        self._settings = s
        self._problem = problem
        A, P, b = problem._A, problem._P, problem.b
        # cones listed in a free order: the extension takes the rows in its own
        self._rows = problem.cones.core_rows()
        if self._rows is not None:
            A, b = rows_of(A, self._rows), b[self._rows]
        _refuse_nonconvex(problem)
        pdata = (None, None, None) if P is None else (P.data, P.indices, P.indptr)
        self._check_interval = s.check_interval or _FIRST_CHECK_INTERVAL
        self._needed: Optional[float] = None  # iterations a solve needs, on average
        with capture_output(echo=s.verbose) as out, _thread_limits(s.threads):
            try:
                self._raw = _orv_dense.ORV(
                    (problem.m, problem.n), A.data, A.indices, A.indptr, *pdata,
                    np.array(b), np.array(problem.c), problem.cones.to_dict(),
                    **s.core_kwargs(), check_interval=self._check_interval)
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
        self._box_reach = box_reach(problem.cones)
        self._norms = DataNorms.of(problem, self._box_reach)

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
        if isinstance(warm_start, Result):
            # a certificate leaves x, s (or y) as NaN: start those at zero
            parts = [v if v is not None and np.all(np.isfinite(v)) else None
                     for v in (warm_start.x, warm_start.y, warm_start.s)]
        else:
            try:
                parts = list(warm_start)
            except TypeError:
                parts = []
            if len(parts) != 3:
                raise TypeError("warm_start must be None, an orv.Result or a tuple (x, y, s)")
        out = []
        for name, value, length in zip("xys", parts, (n, m, m)):
            if value is None:
                out.append(np.zeros(length))
                continue
            out.append(_as_vector(value, f"warm_start {name}", length,
                                  f"the problem needs {length}"))
        if self._rows is not None:
            out[1], out[2] = out[1][self._rows], out[2][self._rows]
        return (True, *out)

    def solve(self, warm_start: WarmStart = None) -> Result:
        """Solve the problem.

        Parameters
        ----------
        warm_start : None, orv.Result or (x, y, s)
            None starts cold. A Result (of this or a similar problem) or a
            tuple of vectors starts from those; a component given as None (or
            that is not finite in a Result, as in a certificate) starts at 0.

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
        warm, x, y, s = self._warm_vectors(warm_start)
        st = self._settings
        with capture_output(echo=st.verbose) as out, _thread_limits(st.threads):
            if time_limit is None:
                raw = self._raw.solve(warm, x, y, s)
            else:
                setting = self._raw.set_time_limit(time_limit)
                try:
                    raw = self._raw.solve(warm, x, y, s)
                finally:
                    self._raw.set_time_limit(setting)
        if self._rows is not None:
            raw = dict(raw)
            for key in ("y", "s"):
                v = np.empty_like(raw[key])
                v[self._rows] = raw[key]
                raw[key] = v
        result = Result.from_raw(raw)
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

    def update(self, b: Optional[VectorLike] = None, c: Optional[VectorLike] = None) -> None:
        """Replace b and/or c (None keeps a vector) for the next solves; the
        matrices, the cones and the factorisation stay."""
        problem = self._problem.with_vectors(b=b, c=c)
        # the core prints nothing here, so there is no output to capture
        if b is not None:
            b = problem.b if self._rows is None else problem.b[self._rows]
        self._raw.update(b, None if c is None else problem.c)
        self._problem = problem
        self._norms = DataNorms.of(problem, self._box_reach)


# The check interval of a Solver's first solve (the extension's default),
# the short one its later solves may take, and the mean iterations below
# which that costs less: N / 5 + 5 / 2 < N / 25 + 25 / 2.
_FIRST_CHECK_INTERVAL = 25
_SHORT_INTERVAL = 5
_SHORT_SOLVE = (_FIRST_CHECK_INTERVAL - _SHORT_INTERVAL) / 2 / (
    1 / _SHORT_INTERVAL - 1 / _FIRST_CHECK_INTERVAL)
_NEW_SOLVE_WEIGHT = 0.25
_FINISHED = (Status.SOLVED, Status.INFEASIBLE, Status.UNBOUNDED)

# The limit handed on when the set-up alone used up the time: the solve
# stops at its first check (0 would mean no limit).
_NO_TIME_LEFT = 1e-9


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
