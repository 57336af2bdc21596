"""Statuses and the result of a solve."""
from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Any, Dict, Optional

import numpy as np

__all__ = ["Status", "Result", "Certificate"]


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
        """A solution was returned (accurate or not: see ``is_inaccurate``)."""
        return self in (Status.SOLVED, Status.SOLVED_INACCURATE)

    @property
    def is_inaccurate(self) -> bool:
        """The iteration or time limit was reached first; the result is the
        best guess of the status, not a converged one."""
        return self in (Status.SOLVED_INACCURATE, Status.UNBOUNDED_INACCURATE,
                        Status.INFEASIBLE_INACCURATE)

    @property
    def is_infeasible(self) -> bool:
        """The problem is (probably, when inaccurate) primal infeasible."""
        return self in (Status.INFEASIBLE, Status.INFEASIBLE_INACCURATE)

    @property
    def is_unbounded(self) -> bool:
        """The problem is (probably, when inaccurate) unbounded below."""
        return self in (Status.UNBOUNDED, Status.UNBOUNDED_INACCURATE)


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


@dataclass
class Result:
    """Solution and statistics of one solve.

    Attributes
    ----------
    x, y, s : ndarray
        Primal variables, dual variables (multipliers of Ax + s = b) and
        slacks. For an infeasible problem x and s are NaN and y is the
        certificate; for an unbounded one y is NaN and x, s the certificate.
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
        For infeasible and unbounded results (accurate or not).
    polished : bool or None
        With the setting polish: whether the polished solution was kept
        (None when no polish was attempted); ``polish_time`` in seconds.
    info : dict
        The extension's raw information dictionary (times in milliseconds).
    error : Exception or None
        In the results of :func:`orv.solve_batch` and :func:`orv.sweep`: the
        exception that made this problem fail (status FAILURE), for example
        a ``ValueError`` for bad data or an :class:`orv.SolverError`; None
        otherwise.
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

    @classmethod
    def from_raw(cls, raw: Dict[str, Any]) -> "Result":
        """The result of the extension's result dictionary."""
        info = raw["info"]
        status = Status(info["status_val"])
        x, y, s = raw["x"], raw["y"], raw["s"]
        certificate = None
        if status.is_infeasible:
            certificate = Certificate("infeasible", y=y, residual=info["res_infeas"])
        elif status.is_unbounded:
            parts = [r for r in (info["res_unbdd_a"], info["res_unbdd_p"]) if r == r]
            certificate = Certificate("unbounded", x=x, s=s,
                                      residual=max(parts) if parts else float("nan"))
        return cls(
            x=x, y=y, s=s, status=status, status_text=info["status"],
            objective=info["pobj"], dual_objective=info["dobj"], iterations=info["iter"],
            setup_time=info["setup_time"] / 1000.0, solve_time=info["solve_time"] / 1000.0,
            primal_residual=info["res_pri"], dual_residual=info["res_dual"], gap=info["gap"],
            certificate=certificate,
            polished={1: True, -1: False}.get(info.get("polish", 0)),
            polish_time=info.get("polish_time", 0.0) / 1000.0, info=info)
