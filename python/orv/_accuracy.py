"""What a result's residuals say against the tolerances it was solved with.

The core stops with "solved" when each residual is below eps_abs + eps_rel
times the largest of the quantities it is made of (for the primal residual
||Ax + s - b||: ||b||, ||s|| and ||Ax||). Two outcomes need more than the
status to be read correctly:

- a limit (iteration or time) ends the solve with the best point so far and
  a guessed status: how far that point is from the tolerances decides
  whether it is nearly a solution (or a certificate) or nothing at all;
- when ||Ax|| (or ||Px||, ||A'y||) is far larger than the data's ||b|| (or
  ||c||), the relative criterion accepts residuals that are large against
  the data alone: such a point is "solved" only relatively;
- likewise one row (or column) of a problem whose rows' magnitudes span
  many decades: weighed by the largest terms of the whole problem, a small
  row may keep a residual as large as its own terms (a capacity of 0.9
  exceeded by 0.02 beside capacities of 1e5, the objective 4.7e-4 off).
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Optional, Tuple

import numpy as np

from ._cones import Cones
from ._problem import Problem
from ._result import FAR, RelativeOnly, Result, Status, Tolerances

# the status texts' limit suffixes (the core appends them to any status)
_TIME_SUFFIX = "reached time_limit_secs)"
_ITER_SUFFIX = "reached max_iters)"


def _inf(v) -> float:
    return float(np.abs(v).max()) if v.size else 0.0


_FIND = object()  # DataNorms.of: the box's reach is to be found


def box_reach(cones: Cones) -> Optional[Tuple[int, float]]:
    """The row of the box's scale entry and its largest finite bound, or
    None: what DataNorms needs of the cones, which a solver keeps from
    update to update."""
    if cones.box is None:
        return None
    bounds = np.abs(np.concatenate(cones.box))
    bounds = bounds[np.isfinite(bounds)]
    if not bounds.size:
        return None
    if cones.order is None:  # the fixed order: zero, nonnegative, then the box
        t = cones.zero + cones.nonneg
    else:
        t = next(k.rows.start for k in cones.blocks() if k.kind == "box")
    return t, float(bounds.max())


def _over(value: float, tolerance: float) -> float:
    """value / tolerance, with a zero tolerance (eps 0: run to the limit)
    passing only a zero value and a NaN value never passing."""
    if value != value:
        return math.inf
    if tolerance > 0:
        return value / tolerance
    return 0.0 if value <= 0 else math.inf


@dataclass(frozen=True)
class DataNorms:
    """Largest absolute entries of a problem's b and c (the core's
    b_user_norm and c_user_norm), kept by a solver between solves. The
    bounds of a box cone count in b as the right-hand sides they act as
    (bound times b_t of the box's scale entry t), as in the core's
    certificate tests."""

    b: float
    c: float

    @classmethod
    def of(cls, problem: Problem, reach: Any = _FIND, keep_b: Optional["DataNorms"] = None,
           keep_c: Optional["DataNorms"] = None) -> "DataNorms":
        """The norms of problem; ``reach`` is box_reach(problem.cones) when
        the caller has it; ``keep_b`` (``keep_c``) the norms of a problem
        with the same b (c), whose norm of it is taken as it is."""
        if keep_b is not None:
            b = keep_b.b
        else:
            b = _inf(problem.b)
            if reach is _FIND:
                reach = box_reach(problem.cones)
            if reach is not None:
                t, bound = reach
                b = max(b, abs(float(problem.b[t])) * bound)
        return cls(b, keep_c.c if keep_c is not None else _inf(problem.c))


def limit_of(info: dict) -> Optional[str]:
    """"time_limit", "max_iters" or None: the limit that ended the solve, as
    the suffix the core appends to the status text records it."""
    text = info.get("status", "")
    if text.endswith(_TIME_SUFFIX):
        return "time_limit"
    if text.endswith(_ITER_SUFFIX):
        return "max_iters"
    return None


# The products are formed from the CSC arrays the problem keeps, entry by
# entry (numpy's bincount sums them by row or column): a scipy array and
# its products cost more than a small problem's solve.

def _times(M, cols: np.ndarray, v: np.ndarray, data: np.ndarray) -> np.ndarray:
    """M v for the CSC arrays of M with ``data`` as its entries."""
    return np.bincount(M.indices, weights=data * v[cols], minlength=M.shape[0])


def _transpose_times(M, cols: np.ndarray, v: np.ndarray, data: np.ndarray) -> np.ndarray:
    """M' v for the CSC arrays of M with ``data`` as its entries."""
    return np.bincount(cols, weights=data * v[M.indices], minlength=M.shape[1])


def _symmetric_times(problem: Problem, v: np.ndarray, absolute: bool = False) -> np.ndarray:
    """S v for the symmetric S of the problem's stored upper triangle P
    (|S| |v| with ``absolute``)."""
    P, cols = problem._P, problem._entry_columns("P")
    data = np.abs(P.data) if absolute else P.data
    on = P.indices == cols
    diagonal = np.zeros(P.shape[0])
    diagonal[cols[on]] = data[on]
    return (_times(P, cols, v, data) + _transpose_times(P, cols, v, data) - diagonal * v)


def _products(problem: Problem, x, y):
    A, cols = problem._A, problem._entry_columns("A")
    Ax, Aty = _times(A, cols, x, A.data), _transpose_times(A, cols, y, A.data)
    Px = np.zeros(problem.n) if problem._P is None else _symmetric_times(problem, x)
    return Ax, Aty, Px


def _solution_ratio(result: Result, problem: Problem, tol: Tolerances,
                    norms: DataNorms) -> float:
    """The worst of the three convergence measures over the core's own
    tolerance for it, at the returned point (below 1 everywhere: solved)."""
    x, y, s = result.x, result.y, result.s
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(y)) and np.all(np.isfinite(s))):
        return math.inf
    Ax, Aty, Px = _products(problem, x, y)
    xPx, ctx, bty = float(x @ Px), float(problem.c @ x), float(problem.b @ y)
    return max(
        _over(result.primal_residual,
              tol.eps_abs + tol.eps_rel * max(norms.b, _inf(s), _inf(Ax))),
        _over(result.dual_residual,
              tol.eps_abs + tol.eps_rel * max(norms.c, _inf(Px), _inf(Aty))),
        _over(result.gap, tol.eps_abs + tol.eps_rel * max(abs(xPx), abs(ctx), abs(bty))))


def _certificate_ratio(result: Result, problem: Problem, tol: Tolerances,
                       norms: DataNorms) -> float:
    """The certificate residual over eps_infeas, weighted as the core's
    certificate tests weigh it (by max(1, ||b|| / max|A|) or with ||c||)."""
    info = result.info
    a = max(1e-18, _inf(problem._A.data))
    if result.status == Status.INFEASIBLE_INACCURATE:
        value = max(1.0, norms.b / a) * info["res_infeas"]
    else:
        res_a = max(info["res_unbdd_a"], _box_scale_row(result, problem))
        value = max(max(1.0, norms.c / a) * res_a, info["res_unbdd_p"])
    return _over(value, tol.eps_infeas)


def _box_scale_row(result: Result, problem: Problem) -> float:
    """The residual of a direction's box scale row weighed by the largest
    finite bound, over -c'x, as the core's unboundedness test weighs it: a
    direction of a bounded box holds that row exactly, while x = 1,
    s = (1/U, 1) for 0 <= x <= U leaves 1/U, which passes as small."""
    if problem.cones.box is None:
        return 0.0
    bounds = np.abs(np.concatenate(problem.cones.box))
    bounds = bounds[np.isfinite(bounds)]
    if not bounds.size or bounds.max() <= 1.0:
        return 0.0
    x, s = result.x, result.s
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(s))):
        return math.inf
    t = next(k.rows.start for k in problem.cones.blocks() if k.kind == "box")
    ctx = -float(problem.c @ x)
    if not ctx > 0:
        return math.inf
    return float(abs((problem.A @ x)[t] + s[t]) * bounds.max() / ctx)


def _relative_only(result: Result, problem: Problem, tol: Tolerances,
                   norms: DataNorms) -> Tuple[RelativeOnly, ...]:
    """The residuals of a solved point that are far above eps_abs + eps_rel
    times the data's own norm (||b|| for the primal, ||c|| for the dual),
    with the norm of the product that let them pass."""
    primal_tol = tol.eps_abs + tol.eps_rel * norms.b
    dual_tol = tol.eps_abs + tol.eps_rel * norms.c
    primal_far = result.primal_residual > FAR * primal_tol
    dual_far = result.dual_residual > FAR * dual_tol
    # The core measures the returned point's worst row and column against
    # their own terms in every solve (NaN where the cones have no such rows):
    # only a far one is looked up here, in the caller's row order.
    info = result.info
    rows_far = info.get("row_ratio", 0.0) > FAR or info.get("column_ratio", 0.0) > FAR
    if not (primal_far or dual_far or rows_far):
        return ()
    x, y, s = result.x, result.y, result.s
    Ax, Aty, Px = _products(problem, x, y)
    x_norm = _inf(x)
    found = []
    if rows_far:
        found += _rows_far(problem, tol, x, y, s, Ax, Aty, Px, x_norm)
    if primal_far:
        name, scale = max((("||Ax||", _inf(Ax)), ("||s||", _inf(s))), key=lambda t: t[1])
        found.append(RelativeOnly("primal", result.primal_residual, primal_tol, "||b||",
                                  norms.b, name, scale, x_norm))
    if dual_far:
        name, scale = max((("||Px||", _inf(Px)), ("||A'y||", _inf(Aty))), key=lambda t: t[1])
        found.append(RelativeOnly("dual", result.dual_residual, dual_tol, "||c||",
                                  norms.c, name, scale, x_norm))
    return tuple(found)


def _rows_far(problem: Problem, tol: Tolerances, x, y, s, Ax, Aty, Px,
              x_norm: float) -> list:
    """The worst row and the worst column whose residual is more than FAR
    times eps_abs + eps_rel times that row's (column's) own terms: |b_i|,
    |s_i| and sum_j |A_ij x_j|; |c_j|, sum_k |P_jk x_k| and sum_i |A_ij y_i|
    (the core's row_tolerances test)."""
    A, cols = problem._A, problem._entry_columns("A")
    absA = np.abs(A.data)
    rp = np.abs(Ax + s - problem.b)
    row_terms = np.maximum(np.maximum(np.abs(problem.b), np.abs(s)),
                           _times(A, cols, np.abs(x), absA))
    rd = np.abs(Px + Aty + problem.c)
    col_terms = np.maximum(np.abs(problem.c), _transpose_times(A, cols, np.abs(y), absA))
    if problem._P is not None:  # the stored upper triangle, mirrored
        col_terms = col_terms + _symmetric_times(problem, np.abs(x), absolute=True)
    found = []
    for name, res, terms, scale_name, scale in (
            ("primal", rp, row_terms, "||Ax||", _inf(Ax)),
            ("dual", rd, col_terms, "||A'y||", _inf(Aty))):
        if not res.size:
            continue
        limit = tol.eps_abs + tol.eps_rel * terms
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = np.where(limit > 0, res / limit, np.where(res > 0, np.inf, 0.0))
        k = int(np.argmax(ratio))
        if ratio[k] > FAR:
            what = "row" if name == "primal" else "column"
            found.append(RelativeOnly(f"{name} ({what} {k})", float(res[k]), float(limit[k]),
                                      f"{what} {k}'s own terms", float(terms[k]), scale_name,
                                      scale, x_norm))
    return found


def assess(result: Result, problem: Problem, tol: Tolerances, norms: DataNorms) -> None:
    """Fill the result's limit, tolerance_ratio and relative_only fields (in
    place); an inaccurate certificate far from eps_infeas is dropped."""
    result.tolerances = tol
    result.limit = limit_of(result.info)
    status = result.status
    if status == Status.SOLVED:
        result.relative_only = _relative_only(result, problem, tol, norms)
    elif status in (Status.SOLVED_INACCURATE, Status.INTERRUPTED):
        # (an interrupted solve's last point, when the solve kept it)
        result.tolerance_ratio = _solution_ratio(result, problem, tol, norms)
    elif status in (Status.INFEASIBLE_INACCURATE, Status.UNBOUNDED_INACCURATE):
        result.tolerance_ratio = _certificate_ratio(result, problem, tol, norms)
        if not result.tolerance_ratio <= FAR:
            # a guess this far from a certificate proves nothing
            result.certificate = None
    elif result.limit is not None:  # the core could not tell any status
        result.tolerance_ratio = math.inf
