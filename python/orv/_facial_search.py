"""The search for a facial reduction certificate made of several columns.

A combination h of the columns of A with c'h = 0 and P h = 0 whose
direction d = -A h lies in K and is nonzero (zero on the equality rows and
on the rows of cones other than the nonnegative and semidefinite ones)
proves that every dual feasible y has y'd = 0, so Y D = 0 on each block D of
d and y_i = 0 where d_i > 0: the dual has no strictly feasible point. The
relaxations of quadratic assignments are of this kind: their row and column
sums make Y [-1; e kron e_j] = 0, and no single column shows it (the sum of
the squares of these vectors, of rank 2k - 1, lies only in the span of many
columns). Nor does any diagonally dominant (or scaled diagonally dominant)
matrix: every term of such a sum annihilating the face would need a vector
of at most two nonzero entries orthogonal to it, and the face's complement
holds none, so the linear (or second-order cone) approximations of the
search find nothing on these problems.

The search solves the auxiliary conic program itself: find h with c'h = 0,
P h = 0, d = -A h in K with zero rows as above, and the trace of d (its
blocks' traces plus its nonnegative entries) equal to 1. Where the dual has
an interior, that program is strictly infeasible (by the theorem of the
alternative), and the splitting iteration certifies that in a few dozen to
a few hundred iterations; where a face exists, it is solved in as few. The
solve runs under an iteration and time budget, so that a problem near the
border (a weakly infeasible auxiliary program) costs at most that.

The auxiliary solution is exact only to its tolerance. It is turned into an
exact certificate: the spectrum of each block of d is split at a clear gap
into a range U and a null space N, the nonnegative entries into positive and
zero ones; h is then projected onto the linear conditions D N = 0 on each
block, d_i = 0 on the zero entries, c'h = 0, P h = 0 and zero rows, and the
projected direction is checked again (positive semidefinite blocks of the
same rank, zero entries zero to rounding). Only a direction that passes is
returned.
"""
from __future__ import annotations

import time
from typing import Dict, List, Optional

import numpy as np

from ._cones import smat, svec_layout

__all__ = ["find_combination"]

# The auxiliary program's tolerance and its budget: iterations, and a time
# share of the caller's limit (at most _MAX_SECONDS). A face is found in fifty
# iterations on every quadratic-assignment relaxation measured (orders 5-9),
# so four times that bounds the search; a dual with an interior is certified
# in 50 (max-cut, theta, truss) to 1,250 (small bounded-real LMIs) or, near
# the border, not within 2,000 (a bounded-real LMI of order 24): those pay the
# whole budget (a control LMI of order 8, solved in 34 ms: 5 ms more at this
# cap, 14 ms at one of 500).
_EPS = 1e-8
_MAX_ITERS = 200
_MAX_SECONDS = 5.0
_TIME_SHARE = 0.05
# An eigenvalue (or nonnegative entry) of the auxiliary direction at most this
# share of the largest counts as zero; one kept must be at least _GAP times
# that threshold, or the split is ambiguous and no certificate is claimed.
_ZERO_SHARE = 1e-6
_GAP = 100.0
# An eigenvalue of the projected direction below this share of the largest
# (times the order) is zero to rounding, as for a single column.
_ROUNDING = 1e-10
# The core's status of a solve stopped by Ctrl-C.
_INTERRUPTED = -5
# Dense work of the projection: columns per chunk so that a chunk holds at
# most this many doubles.
_CHUNK_DOUBLES = 2e7


class Combination:
    """A certificate: the direction ``h`` (n entries, largest magnitude 1),
    the blocks of d = -A h on each semidefinite block it touches
    ({index among the semidefinite blocks: dense matrix}), the nonnegative
    rows where d > 0 (``dropped``), and the auxiliary solve's iterations and
    seconds."""

    def __init__(self, h, blocks, dropped, iterations, seconds):
        self.h = h
        self.blocks = blocks
        self.dropped = dropped
        self.iterations = iterations
        self.seconds = seconds


def _layout(problem):
    """Rows by role: equality-like rows (zero cone and cones other than
    nonnegative and semidefinite), nonnegative rows, and the semidefinite
    blocks (row slice, order)."""
    zero, nonneg, psd = [], [], []
    for blk in problem.cones.blocks():
        rows = np.arange(blk.rows.start, blk.rows.stop)
        if blk.kind == "nonneg":
            nonneg.append(rows)
        elif blk.kind == "psd":
            psd.append((blk.rows, int(blk.param)))
        else:
            zero.append(rows)
    cat = lambda parts: np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)
    return cat(zero), cat(nonneg), psd


def _trace_row(m: int, nonneg: np.ndarray, psd) -> np.ndarray:
    w = np.zeros(m)
    w[nonneg] = 1.0
    for rows, k in psd:
        i, j = svec_layout(k)
        w[rows.start + np.flatnonzero(i == j)] = 1.0
    return w


def _auxiliary(problem, zero, nonneg, psd, time_limit: float):
    """Solves the auxiliary program; (h, iterations) or (None, iterations)."""
    import scipy.sparse as sp

    import _orv_dense

    A = sp.csr_array(problem.A)
    m, n = A.shape
    w = _trace_row(m, nonneg, psd)
    eq = [sp.csr_array(problem.c[None, :]), sp.csr_array(-(w @ A)[None, :])]
    if problem._P is not None:
        P = sp.csr_array(problem.full_P())
        live = np.flatnonzero(np.diff(P.indptr))
        if live.size:
            eq.append(P[live])
    if zero.size:
        eq.append(A[zero])
    n_eq = sum(part.shape[0] for part in eq)
    parts = eq + ([A[nonneg]] if nonneg.size else []) + [A[rows] for rows, _ in psd]
    M = sp.csc_array(sp.vstack(parts))
    M.sort_indices()
    rhs = np.zeros(M.shape[0])
    rhs[1] = 1.0
    cones = {"z": n_eq, "l": int(nonneg.size), "s": [k for _, k in psd]}
    raw = _orv_dense.ORV(M.shape, M.data, M.indices.astype(np.int64), M.indptr.astype(np.int64),
                         None, None, None, rhs, np.zeros(n), cones, verbose=False,
                         eps_abs=_EPS, eps_rel=_EPS, max_iters=_MAX_ITERS,
                         time_limit_secs=time_limit)
    # (its output captured: the core's messages are not the caller's)
    out = raw.solve(False, None, None, None, 1)
    info = out["info"]
    if info["status_val"] == _INTERRUPTED:
        # Ctrl-C stops the set-up, as it stops the core's own set-up: the
        # search is not abandoned quietly with the solve started after it
        raise KeyboardInterrupt("orv: the facial reduction's search was interrupted")
    h = np.asarray(out["x"], dtype=float)
    if info["status_val"] not in (1, 2) or not np.all(np.isfinite(h)):
        return None, int(info["iter"])
    return h, int(info["iter"])


def _split(values: np.ndarray, threshold: float) -> Optional[np.ndarray]:
    """Which of ``values`` are kept (above the threshold), or None when one
    is negative beyond it or one kept lies within the gap above it."""
    if np.any(values < -threshold):
        return None
    kept = values > threshold
    if np.any(values[kept] < _GAP * threshold):
        return None
    return kept


def _block_columns(A_rows, k: int, N: np.ndarray) -> np.ndarray:
    """The linear map h -> vec(D(h) N) of one block (D(h) = -smat(A_blk h)) as
    a dense array of k N.shape[1] rows."""
    n = A_rows.shape[1]
    out = np.empty((k * N.shape[1], n))
    chunk = max(1, int(_CHUNK_DOUBLES // max(1, k * k)))
    for start in range(0, n, chunk):
        cols = A_rows[:, start:start + chunk].toarray().T  # (chunk, svec)
        out[:, start:start + chunk] = (-smat(cols) @ N).reshape(cols.shape[0], -1).T
    return out


def _exact(problem, h, zero, nonneg, psd):
    """The certificate nearest the auxiliary solution h (see the module
    description), or None."""
    import scipy.linalg as la
    import scipy.sparse as sp

    A = sp.csr_array(problem.A)
    d = -(A @ h)
    mats = [smat(d[rows]) for rows, _ in psd]
    spectra = [np.linalg.eigh(D) for D in mats]
    scale = max([float(lam[-1]) for lam, _ in spectra]
                + [float(np.max(d[nonneg], initial=0.0))])
    if not scale > 0:
        return None
    threshold = _ZERO_SHARE * scale
    conditions: List[np.ndarray] = [problem.c[None, :]]
    if problem._P is not None:
        P = sp.csr_array(problem.full_P())
        live = np.flatnonzero(np.diff(P.indptr))
        if live.size:
            conditions.append(P[live].toarray())
    if zero.size:
        conditions.append(A[zero].toarray())
    positive = np.zeros(0, dtype=np.int64)
    if nonneg.size:
        kept = _split(d[nonneg], threshold)
        if kept is None:
            return None
        positive = nonneg[kept]
        if (~kept).any():
            conditions.append(A[nonneg[~kept]].toarray())
    ranks = []
    for (rows, k), (lam, Q) in zip(psd, spectra):
        kept = _split(lam, threshold)
        if kept is None:
            return None
        ranks.append(int(kept.sum()))
        N = Q[:, ~kept]
        if N.shape[1]:
            conditions.append(_block_columns(A[rows], k, N))
    if not positive.size and not any(ranks):
        return None
    G = np.vstack(conditions)
    # the nearest h meeting every condition: h minus its component in G's row
    # space (the least-norm solution of G delta = G h)
    delta = la.lstsq(G, G @ h, lapack_driver="gelsd")[0]
    h = h - delta
    top = float(np.abs(h).max(initial=0.0))
    if not top > 0:
        return None
    h = h / top
    d = -(A @ h)
    # checked again: the zero rows zero, the blocks of the same ranks
    norm = float(np.abs(d).max(initial=0.0))
    if norm == 0 or abs(float(problem.c @ h)) > 1e-12 * max(1.0, _inf(problem.c)) * np.abs(h).sum():
        return None
    if zero.size and _inf(d[zero]) > 1e-12 * norm:
        return None
    if nonneg.size:
        rest = np.setdiff1d(nonneg, positive)
        if rest.size and _inf(d[rest]) > 1e-12 * norm:
            return None
        if positive.size and float(d[positive].min()) <= 0:
            return None
    blocks: Dict[int, np.ndarray] = {}
    for index, ((rows, k), r) in enumerate(zip(psd, ranks)):
        D = smat(d[rows])
        if r == 0:
            if _inf(d[rows]) > 1e-12 * norm:
                return None
            continue
        lam = np.linalg.eigvalsh(D)
        zero_level = _ROUNDING * k * max(float(lam[-1]), 0.0)
        if lam[0] < -zero_level or int(np.sum(lam > zero_level)) != r:
            return None
        blocks[index] = D
    return h, blocks, positive


def _inf(v) -> float:
    return float(np.abs(v).max()) if np.size(v) else 0.0


def _identity_is_dual_feasible(problem, nonneg, psd) -> bool:
    """Whether a multiple of the identity on the semidefinite blocks (ones on
    the nonnegative rows, zero elsewhere) meets A'y + c = 0: a strictly
    feasible dual point, so that no certificate exists (y'd = -y'A h = c'h
    = 0 with Y positive definite leaves only d = 0 on these rows). Max-cut
    (diag Y = 1) and Lovász theta (tr Y = 1, Y_ij = 0 on the edges) are of
    this kind; one product with A' spares them the auxiliary program (0.67 s
    at order 500)."""
    y0 = _trace_row(problem.m, nonneg, psd)
    g = problem.A.T @ y0
    c = problem.c
    cc = float(c @ c)
    alpha = -float(c @ g) / cc if cc > 0 else 0.0
    if alpha < 0:
        return False
    return _inf(g + alpha * c) <= 1e-12 * max(_inf(g), alpha * _inf(c), 1e-300)


def find_combination(problem, time_limit: float = 0.0) -> Optional[Combination]:
    """A certificate of the problem's dual having no interior, made of any
    combination of columns, or None (none exists, or none was found within
    the budget). ``time_limit`` is the caller's (0: none)."""
    zero, nonneg, psd = _layout(problem)
    if not psd or problem.n == 0 or _identity_is_dual_feasible(problem, nonneg, psd):
        return None
    seconds = _MAX_SECONDS if not time_limit > 0 else min(_MAX_SECONDS, _TIME_SHARE * time_limit)
    start = time.perf_counter()
    h, iterations = _auxiliary(problem, zero, nonneg, psd, seconds)
    found = None if h is None else _exact(problem, h, zero, nonneg, psd)
    spent = time.perf_counter() - start
    if found is None:
        return None
    h, blocks, dropped = found
    return Combination(h, blocks, dropped, iterations, spent)
