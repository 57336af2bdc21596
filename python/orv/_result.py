"""Statuses and the result of a solve."""
from __future__ import annotations

import dataclasses
import enum
import math
from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Tuple

import numpy as np

__all__ = ["Status", "Result", "Certificate", "RelativeOnly", "Tolerances", "AccuracyWarning"]

# A residual this many times its tolerance is far from it: a limit's point
# that far off is presented as neither a near-solution nor a near-certificate,
# and a solved point whose residual is that far above the tolerance of the
# data alone is reported as solved by the relative criterion only.
FAR = 100.0


class AccuracyWarning(RuntimeWarning):
    """A result's status claims more than its residuals support (solved by
    the relative criterion only: see :attr:`Result.relative_only`)."""

    def __init__(self, message: str) -> None:
        super().__init__(message)


class Status(enum.IntEnum):
    """Outcome of a solve, with the extension's status codes."""

    SOLVED = 1
    SOLVED_INACCURATE = 2
    UNBOUNDED = -1
    UNBOUNDED_INACCURATE = -6
    INFEASIBLE = -2
    INFEASIBLE_INACCURATE = -7
    FAILURE = -4
    INTERRUPTED = -5

    def __str__(self) -> str:
        return self.name

    def __format__(self, format_spec: str) -> str:
        return format(self.name, format_spec)

    @property
    def is_optimal(self) -> bool:
        """The solve converged to a solution within the tolerances (SOLVED
        only: a limit is not a solution, see ``is_inaccurate``)."""
        return self is Status.SOLVED

    @property
    def is_inaccurate(self) -> bool:
        """The iteration or time limit was reached first: the result holds
        the best point so far and a guess of the status, not a converged one
        (:attr:`Result.limit` says which limit, :attr:`Result.status_line`
        how far the point is from the tolerances)."""
        return self in (Status.SOLVED_INACCURATE, Status.UNBOUNDED_INACCURATE,
                        Status.INFEASIBLE_INACCURATE)

    @property
    def is_infeasible(self) -> bool:
        """The infeasibility certificate was confirmed (INFEASIBLE only)."""
        return self is Status.INFEASIBLE

    @property
    def is_unbounded(self) -> bool:
        """The unboundedness certificate was confirmed (UNBOUNDED only)."""
        return self is Status.UNBOUNDED


@dataclass
class Certificate:
    """Proof that no optimum exists.

    Infeasibility (``kind == "infeasible"``): y with A'y = 0, b'y = -1 and y
    in the dual cone K*. Unboundedness (``kind == "unbounded"``): x and s with
    Ax + s = 0, Px = 0, c'x = -1 and s in K. The vectors of the other kind
    are None. ``residual`` is the solver's certificate residual.
    """

    kind: str
    x: Optional[np.ndarray] = None
    y: Optional[np.ndarray] = None
    s: Optional[np.ndarray] = None
    residual: float = float("nan")

    def __eq__(self, other: object) -> bool:
        return _same(self, other)

    __hash__ = None  # type: ignore[assignment]


@dataclass(frozen=True)
class Tolerances:
    """The tolerances a result was solved with."""

    eps_abs: float
    eps_rel: float
    eps_infeas: float


@dataclass(frozen=True)
class RelativeOnly:
    """A residual of a solved point that only the relative criterion let
    through: far above eps_abs + eps_rel times the data's own norm, and
    below the core's tolerance only because ``scale_name`` (for example
    ||Ax||) is so large.

    Attributes
    ----------
    residual : str
        "primal" (||Ax + s - b||) or "dual" (||Px + A'y + c||), infinity norms;
        "primal (row i)" or "dual (column j)" for one row or column of a
        problem of zero, nonnegative and box cones whose residual is far
        above the tolerance against that row's own terms (``data_name``
        and ``data_norm`` then name them: |b_i|, |s_i|, sum_j |A_ij x_j|, or
        |c_j|, sum_k |P_jk x_k|, sum_i |A_ij y_i|).
    value : float
        The residual.
    tolerance : float
        eps_abs + eps_rel * ``data_norm``: what the residual would need to
        be below with the data's scale alone.
    data_name, data_norm : str, float
        "||b||" or "||c||" and its value.
    scale_name, scale : str, float
        The largest term of the residual ("||Ax||", "||s||", "||Px||" or
        "||A'y||") and its value.
    x_norm : float
        ||x||.
    """

    residual: str
    value: float
    tolerance: float
    data_name: str
    data_norm: float
    scale_name: str
    scale: float
    x_norm: float

    def __str__(self) -> str:
        return (f"{self.residual} residual {self.value:.3g} is {self.value / self.tolerance:.3g} "
                f"times eps_abs + eps_rel*{self.data_name} = {self.tolerance:.3g}; only the "
                f"relative criterion passes it, because {self.scale_name} = {self.scale:.3g} "
                f"({self.data_name} = {self.data_norm:.3g}, ||x|| = {self.x_norm:.3g})")


def _same(a: Any, b: Any) -> bool:
    """Equality of result data: arrays entry by entry (NaN equal to NaN),
    floats with NaN equal to NaN, exceptions by type and arguments."""
    if a is b:
        return True
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.shape == b.shape
                and bool(np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")))
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(_same, a, b))
    if isinstance(a, BaseException) and isinstance(b, BaseException):
        return type(a) is type(b) and a.args == b.args
    if dataclasses.is_dataclass(a) and not isinstance(a, type):
        return type(a) is type(b) and all(
            _same(getattr(a, f.name), getattr(b, f.name)) for f in dataclasses.fields(a))
    return bool(a == b)


@dataclass
class Result:
    """Solution and statistics of one solve.

    Attributes
    ----------
    x, y, s : ndarray
        Primal variables, dual variables (multipliers of Ax + s = b) and
        slacks. For an infeasible problem x and s are NaN and y is the
        certificate; for an unbounded one y is NaN and x, s the certificate.
        An interrupted solve (INTERRUPTED, returned with the setting
        raise_interrupt False) holds its last iterate, as a limit does,
        unless the setting keep_interrupted_iterate is False (then NaN).
    status : Status
        The outcome; ``status_text`` is the extension's text of it.
    objective, dual_objective : float
        ½x'Px + c'x and -½x'Px - b'y (+inf for infeasible, -inf for unbounded
        problems).
    iterations : int
        Iterations performed.
    setup_time, solve_time : float
        Seconds spent in set-up (or in the last ``update``) and in the solve.
    primal_residual, dual_residual, gap : float
        The solver's convergence measures at the end.
    certificate : Certificate or None
        For infeasible and unbounded results; for their inaccurate forms
        (a limit was reached) only when the certificate residual is within
        100 times eps_infeas (a guess farther off proves nothing).
    polished : bool or None
        With the setting polish: whether the polished solution was kept
        (None when no polish was attempted); ``polish_time`` in seconds,
        all attempts of the solve.  ``info["polish_attempts"]`` counts the
        attempts (during the iteration and after it) and
        ``info["polish_iter"]`` is the iteration of the kept one (-1
        without one).
    info : dict
        The extension's raw information dictionary (times in milliseconds).
        After a rescaled retry (a problem whose tau collapsed under its
        widest right-hand side or box bound U, ended by the collapse stop
        or at max_iters far from a solution, is solved once more with x, s
        and eps_abs divided by U and mapped back) it also holds
        ``rescaled_retry`` (U), ``retry_iter`` (the retry's iterations) and
        ``retry_kept`` (1 when the retry's point was kept); ``iterations``
        and ``solve_time`` then count all solves and the rest describes the
        kept point, at the original scale.
    error : Exception or None
        In the results of :func:`orv.solve_batch` and :func:`orv.sweep`: the
        exception that made this problem fail (status FAILURE), for example
        a ``ValueError`` for bad data or an :class:`orv.SolverError`; None
        otherwise.
    limit : str or None
        "max_iters" or "time_limit" when that limit ended the solve (the
        statuses SOLVED_INACCURATE, UNBOUNDED_INACCURATE,
        INFEASIBLE_INACCURATE), None otherwise.
    tolerance_ratio : float
        For a result ended by a limit: its worst convergence measure (for
        SOLVED_INACCURATE the primal and dual residuals and the gap, for the
        other two the certificate residual) over the tolerance the solver
        compares it with. Below 1 the point meets the tolerances (the
        solver tests them only every 25 iterations); above 100 it is far
        from any solution or certificate. The same for the last point of
        an interrupted solve; NaN otherwise.
    relative_only : tuple of RelativeOnly
        For a SOLVED result, the residuals that only the relative criterion
        let through (far above eps_abs + eps_rel ||b||, or ||c||, because
        ||Ax|| or ||x|| is huge); a solve that finds any issues an
        :class:`orv.AccuracyWarning`. Empty otherwise.
    tolerances : Tolerances or None
        eps_abs, eps_rel and eps_infeas of the solve (None for a result not
        made by a solve); :func:`orv.verify` checks against them by default.
    """

    x: np.ndarray
    y: np.ndarray
    s: np.ndarray
    status: Status
    status_text: str
    objective: float
    dual_objective: float
    iterations: int
    setup_time: float
    solve_time: float
    primal_residual: float
    dual_residual: float
    gap: float
    certificate: Optional[Certificate] = None
    polished: Optional[bool] = None
    polish_time: float = 0.0
    info: Dict[str, Any] = field(default_factory=dict, repr=False)
    error: Optional[BaseException] = None
    limit: Optional[str] = None
    tolerance_ratio: float = float("nan")
    relative_only: Tuple[RelativeOnly, ...] = ()
    tolerances: Optional[Tolerances] = None

    def __eq__(self, other: object) -> bool:
        return _same(self, other)

    __hash__ = None  # type: ignore[assignment]

    @property
    def status_line(self) -> str:
        """The outcome in words, honest about limits: "solved", "infeasible",
        "unbounded", or for a limit "iteration limit reached (best point:
        residuals ...)" with how far the point is from the tolerances."""
        status = self.status
        if status == Status.INTERRUPTED and not math.isnan(self.primal_residual):
            return f"interrupted ({self._best_point('last point')})"
        if self.limit is None:
            text = {Status.SOLVED: "solved", Status.INFEASIBLE: "infeasible",
                    Status.UNBOUNDED: "unbounded", Status.INTERRUPTED: "interrupted"}.get(
                        status, status.name.lower().replace("_", " "))
            if self.relative_only:
                text += " by the relative criterion only: " + "; ".join(
                    str(r) for r in self.relative_only)
            return text
        reached = "time limit" if self.limit == "time_limit" else "iteration limit"
        ratio = self.tolerance_ratio
        far = not ratio <= FAR
        times = f"{ratio:.3g} times" if math.isfinite(ratio) else "no finite multiple of"
        if status == Status.SOLVED_INACCURATE:
            what = self._best_point("best point")
        elif status in (Status.INFEASIBLE_INACCURATE, Status.UNBOUNDED_INACCURATE):
            kind = "infeasibility" if status == Status.INFEASIBLE_INACCURATE else "unboundedness"
            what = (f"no solution and no certificate: the {kind} certificate residual is "
                    f"{times} eps_infeas" if far
                    else f"points to {kind}: certificate residual {times} eps_infeas")
        else:
            what = "no solution and no certificate: the status could not be determined"
        return f"{reached} reached ({what})"

    @property
    def objective_label(self) -> str:
        """What ``objective`` is the objective of: "objective" for a result
        that converged, "objective at the best point" for one ended by a
        limit or an interrupt within 100 times the tolerance, "objective at
        the last point" farther away."""
        if self.limit is None and self.status != Status.INTERRUPTED:
            return "objective"
        near = self.tolerance_ratio <= FAR
        return "objective at the best point" if near else "objective at the last point"

    def _best_point(self, which: str) -> str:
        ratio = self.tolerance_ratio
        times = f"{ratio:.3g} times" if math.isfinite(ratio) else "no finite multiple of"
        what = (f"{which}: residuals primal {self.primal_residual:.2e}, dual "
                f"{self.dual_residual:.2e}, gap {self.gap:.2e}; {times} the tolerance")
        return what + ": not a solution" if not ratio <= FAR else what

    def __str__(self) -> str:
        lines = [f"status: {self.status_line}",
                 f"{self.objective_label}: {self.objective:.10g} "
                 f"(dual {self.dual_objective:.10g})",
                 f"iterations: {self.iterations}, time: "
                 f"{self.setup_time + self.solve_time:.3g} s"]
        if self.error is not None:
            lines.append(f"error: {self.error}")
        return "\n".join(lines)

    @classmethod
    def from_raw(cls, raw: Dict[str, Any]) -> "Result":
        """The result of the extension's result dictionary."""
        info = raw["info"]
        status = _STATUS_OF[info["status_val"]]
        x, y, s = raw["x"], raw["y"], raw["s"]
        certificate = None
        if status in (Status.INFEASIBLE, Status.INFEASIBLE_INACCURATE):
            certificate = Certificate("infeasible", y=y, residual=info["res_infeas"])
        elif status in (Status.UNBOUNDED, Status.UNBOUNDED_INACCURATE):
            parts = [r for r in (info["res_unbdd_a"], info["res_unbdd_p"]) if r == r]
            certificate = Certificate("unbounded", x=x, s=s,
                                      residual=max(parts) if parts else float("nan"))
        return cls(
            x=x, y=y, s=s, status=status, status_text=info["status"],
            objective=info["pobj"], dual_objective=info["dobj"], iterations=info["iter"],
            setup_time=info["setup_time"] / 1000.0, solve_time=info["solve_time"] / 1000.0,
            primal_residual=info["res_pri"], dual_residual=info["res_dual"], gap=info["gap"],
            certificate=certificate,
            polished=_POLISHED.get(info.get("polish", 0)),
            polish_time=info.get("polish_time", 0.0) / 1000.0, info=info)


_STATUS_OF = {int(status): status for status in Status}
# the extension's polish flag: kept, refused, or not attempted (0)
_POLISHED = {1: True, -1: False}
