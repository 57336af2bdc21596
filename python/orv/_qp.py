"""Quadratic programs in the common form, as cone programs."""
from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any, Optional, Tuple

import numpy as np

from ._cones import Cones
from ._problem import (CscParts, MatrixLike, Problem, VectorLike, _as_vector, _first_nonfinite,
                       _p_upper, csc_parts, dense_parts, parts_from_entries, stack_rows)
from ._result import Result, Status
from ._solver import solve_once
from ._settings import make_settings

__all__ = ["solve_qp", "QPResult"]


@dataclass
class QPResult:
    """Solution of :func:`orv.solve_qp` with its multipliers.

    Sign convention: with y, z, lower, upper the multipliers of A x = b,
    G x <= h, x >= lb and x <= ub (z, lower and upper nonnegative), an
    optimum satisfies

        P x + q + A'y + G'z - lower + upper = 0,

    and each of z, lower, upper is zero where its constraint is inactive.
    (SciPy's ``linprog`` reports ``eqlin.marginals = -y``,
    ``ineqlin.marginals = -z``, ``lower.marginals = lower`` and
    ``upper.marginals = -upper``.) For variables without a finite bound
    ``lower``/``upper`` are 0.

    Attributes
    ----------
    x : ndarray
        The solution (NaN when the problem is infeasible).
    y, z, lower, upper : ndarray
        Multipliers as above (``y`` has len(b) entries, ``z`` len(h),
        ``lower`` and ``upper`` one per variable).
    status : orv.Status
    objective : float
        ½ x'Px + q'x.
    result : orv.Result
        The result of the cone program solved.
    problem : orv.Problem
        That cone program: rows A x + s = b (zero cone), G x + s = h
        (nonnegative cone), then a box cone over the bounded variables.
    """

    x: np.ndarray
    y: np.ndarray
    z: np.ndarray
    lower: np.ndarray
    upper: np.ndarray
    status: Status
    objective: float
    result: Result
    problem: Problem

    @property
    def limit(self) -> Optional[str]:
        """"max_iters" or "time_limit" when a limit ended the solve (see
        :attr:`orv.Result.limit`)."""
        return self.result.limit

    @property
    def status_line(self) -> str:
        """The outcome in words, a limit read as a limit (see
        :attr:`orv.Result.status_line`)."""
        return self.result.status_line

    def __str__(self) -> str:
        return f"status: {self.status_line}\nobjective: {self.objective:.10g}"


def _bound(value, name: str, n: int, fill: float) -> np.ndarray:
    """Bounds of the n variables: None (or a None entry) for no bound, a
    scalar for all; +-inf allowed."""
    if value is None:
        return np.full(n, fill)
    if isinstance(value, (list, tuple)):
        value = [fill if v is None else v for v in value]
    if np.ndim(value) == 0:
        value = [value] * n
    return _as_vector(value, name, n, f"the problem has {n} variables", infinite=True)


def _block(M, v, mname: str, vname: str, n: int):
    if (M is None) != (v is None):
        raise ValueError(f"{mname} and {vname} must be given together")
    if M is None:
        return None, np.zeros(0)
    if not (type(M) is np.ndarray and M.ndim == 2 and M.shape[1] == n
            and M.dtype.kind in "iuf" and np.isfinite(M).all()):
        # (a dense array of real, finite entries stays dense until the
        # blocks are stacked; anything else is converted and checked here)
        M = csc_parts(M, mname)
        _first_nonfinite(M, mname)
        if M.shape[1] != n:
            raise ValueError(f"{mname} has {M.shape[1]} columns but q has {n} entries")
    return M, _as_vector(v, vname, M.shape[0], f"{mname} has {M.shape[0]} rows")


# dense data: the box rows are added as dense rows when they hold at most
# this many more entries than the data (and scanned with them)
_DENSE_BOX_ENTRIES = 4096


def _with_box_rows(M: CscParts, bounded: np.ndarray) -> CscParts:
    """M with the box cone's rows below it: the scale entry's row of no
    coefficients (0 x + s_t = 1), then a row -x_j + s_j = 0 for each bounded
    variable j. Each such row adds one entry at the end of column j."""
    k = bounded.size
    if not k:
        return M
    m, n = M.shape
    counts = M.indptr[1:] - M.indptr[:-1]
    counts[bounded] += 1
    indptr = np.zeros(n + 1, dtype=np.int64)
    counts.cumsum(out=indptr[1:])
    at = indptr[bounded + 1] - 1  # the last place of each bounded column
    kept = np.ones(indptr[-1], dtype=bool)
    kept[at] = False
    data = np.empty(indptr[-1])
    indices = np.empty(indptr[-1], dtype=np.int64)
    data[kept], indices[kept] = M.data, M.indices
    data[at], indices[at] = -1.0, np.arange(m + 1, m + 1 + k)
    return CscParts(data, indices, indptr, (m + 1 + k, n))


def qp_problem(P: Optional[MatrixLike], q: VectorLike, G: Optional[MatrixLike] = None,
                 h: Optional[VectorLike] = None, A: Optional[MatrixLike] = None,
                 b: Optional[VectorLike] = None, lb: Optional[VectorLike] = None,
                 ub: Optional[VectorLike] = None) -> Tuple[Problem, np.ndarray]:
    """The cone program of minimise ½x'Px + q'x subject to G x <= h, A x = b,
    lb <= x <= ub (see :class:`QPResult` for its rows), and the variables
    with a finite bound, in the order of the box cone's entries."""
    try:
        n = int(np.size(q))
    except Exception:
        n = 0
    q = _as_vector(q, "q", n, "")
    if n == 0:
        raise ValueError("q must have one entry per variable, got none")
    G, h = _block(G, h, "G", "h", n)
    A, b = _block(A, b, "A", "b", n)
    lower, upper = _bound(lb, "lb", n, -np.inf), _bound(ub, "ub", n, np.inf)
    # (neither holds NaN)
    if lower.max() == np.inf or upper.min() == -np.inf or not (lower <= upper).all():
        j = np.flatnonzero((lower == np.inf) | (upper == -np.inf) | (lower > upper))[0]
        raise ValueError(f"bounds of variable {j} admit no value: lb = {lower[j]}, ub = {upper[j]}")
    bounded = np.flatnonzero((lower > -np.inf) | (upper < np.inf))
    k = bounded.size
    blocks = [M for M in (A, G) if M is not None]
    if not blocks and not k:
        raise ValueError("the problem has no constraints; give G and h, A and b, or bounds")
    rows = sum(M.shape[0] for M in blocks)
    if blocks and all(isinstance(M, np.ndarray) for M in blocks):
        if k and (k + 1) * n <= rows * n + _DENSE_BOX_ENTRIES:
            # the box rows as dense rows too, when they add less than the data
            box = np.zeros((k + 1, n))
            box[np.arange(1, k + 1), bounded] = -1.0
            blocks.append(box)
            k_left = 0
        else:
            k_left = k
        stacked = dense_parts(np.concatenate(blocks) if len(blocks) > 1 else blocks[0])
    else:
        stacked = stack_rows([csc_parts(M, "") for M in blocks], n) if blocks else \
            parts_from_entries([], [], [], (0, n))
        k_left = k
    if k_left:
        stacked = _with_box_rows(stacked, bounded)
    rhs = np.zeros(rows + (k + 1 if k else 0))
    rhs[:rows] = np.concatenate([b, h])
    if k:
        rhs[rows] = 1.0
    rhs.flags.writeable = False
    if k < n:
        lower, upper = lower[bounded], upper[bounded]
    cones = Cones._checked(zero=0 if A is None else A.shape[0],
                           nonneg=0 if G is None else G.shape[0],
                           box=(lower, upper) if k else None)
    P, convex = (None, True) if P is None else _p_upper(P, n)
    return Problem._checked(P, q, stacked, rhs, cones, convex), bounded


def solve_qp(P: Optional[MatrixLike], q: VectorLike, G: Optional[MatrixLike] = None,
             h: Optional[VectorLike] = None, A: Optional[MatrixLike] = None,
             b: Optional[VectorLike] = None, lb: Optional[VectorLike] = None,
             ub: Optional[VectorLike] = None,
             **settings: Any) -> QPResult:
    """Solve minimise ½ x'Px + q'x subject to G x <= h, A x = b, lb <= x <= ub.

    Parameters
    ----------
    P : array_like, sparse matrix or None
        n x n positive semidefinite matrix (full, upper or lower triangle);
        None for a linear program.
    q : array_like
        Linear cost, n entries.
    G, h : matrix and vector, optional
        Inequalities G x <= h.
    A, b : matrix and vector, optional
        Equalities A x = b.
    lb, ub : array_like or scalar, optional
        Bounds; -inf / +inf (or None) where a variable has none. They go
        into a box cone, so they cost no rows for unbounded variables.
    **settings
        Solver settings (see :class:`orv.Settings`). ``time_limit_secs``
        bounds the whole call, set-up included: the solve gets what the
        set-up left.

    Returns
    -------
    QPResult
        x and the multipliers y, z, lower, upper with the sign convention
        stated there.
    """
    started = time.perf_counter()
    problem, bounded = qp_problem(P, q, G, h, A, b, lb, ub)
    result = solve_once(problem, make_settings(None, settings), started)
    n, m_eq, m_in = problem.n, problem.cones.zero, problem.cones.nonneg
    y = result.y
    w = np.zeros(n)
    if bounded.size:
        # rows -x_j + s_j = 0 add -w_j to A'y: the bound multiplier is w_j
        w[bounded] = y[m_eq + m_in + 1:]
    return QPResult(
        x=result.x, y=y[:m_eq].copy(), z=y[m_eq:m_eq + m_in].copy(),
        lower=np.maximum(w, 0.0), upper=np.maximum(-w, 0.0), status=result.status,
        objective=result.objective, result=result, problem=problem)
