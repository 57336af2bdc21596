"""Polish of a near-optimal point of a problem with semidefinite blocks by
face identification.

At an optimum each semidefinite block's slack S and dual Y satisfy S Y = 0:
with S = V Z V' and Y = U W U', where [V U] is orthonormal, S lives in the
range of V and Y in that of U.  Once the two ranges are guessed from a point
near the optimum, optimality with the faces fixed is linear in
(x, Z, W) and the multipliers of the other rows:

    primal:  b - A x = s,  each block of s = svec(V Z V'), zero rows exact,
             the nonnegative rows guessed active held at s_i = 0;
    dual:    P x + A'y + c = 0,  each block of y = svec(U W U'), the
             inactive nonnegative rows with y_i = 0;

complementarity holds by construction (V'U = 0), so the duality gap of a
solution of these equations is zero.  Z drops out of the primal equations:
b - A x lies in {V Z V'} exactly when its U'(.)U and U'(.)V parts vanish,
so the unknowns are x and the multipliers, and Z = V'(B - A x)V afterwards.
The system is solved in the least-squares sense for the smallest correction
of the current point; the polished point (with Z, W and the nonnegative
rows put back into their cones) replaces the unpolished one only when it
meets the solve's tolerances and is no worse than the unpolished point.

Everything here is in the caller's space and row order, on problems whose
cones are zero, nonnegative and real semidefinite ones (others are left
alone).
"""
from __future__ import annotations

import math
import time
from dataclasses import dataclass
from typing import List, Optional, Tuple

import numpy as np

from ._accuracy import _inf, _over, _products
from ._cones import SQRT2, svec_layout
from ._problem import Problem

__all__ = ["PsdPolish", "criterion_ratio", "iteration_flops", "measures", "polishable",
           "polish_psd"]

# The dense least-squares system may hold this many entries (about 200 MB);
# a larger one is not attempted.
_MAX_SYSTEM_ENTRIES = 2.5e7
# Entries of the stack of block matrices formed at once while the rotated
# data are built.
_CHUNK_ENTRIES = 4e6
# Rank decisions tried per polish: the split of each block's normalised
# spectrum at zero, then at small thresholds either way (an eigenvalue of S
# below 1e-5 of the largest slack taken as one that vanishes at the optimum,
# or one of Y as one that does).
_THRESHOLDS = (0.0, 1e-5, -1e-5, 1e-4, -1e-4, 1e-3, -1e-3)
# Steps per rank decision: each lands on the faces to the square of the
# previous point's distance from them.
_STEPS = 3
# Lengths of a step tried, in turn.
_STEP_LENGTHS = (1.0, 0.5, 0.25)
# Least-squares solves per polish, at most.
_MAX_ATTEMPTS = 24
# A polished point is returned only when its measures are below this share
# of their tolerances: on the right faces the steps converge quadratically
# (0.64 -> 2e-4 on a control LMI), while a point that passes barely and
# stops improving sits on faces that are not the solution's (one such point
# of a quadratic assignment relaxation passed with the objective 2e-4 off).
_MARGIN = 0.1
# Floating-point operations of a symmetric eigendecomposition with vectors,
# per cube of the order (the tridiagonal reduction, its solve and the back
# transformation).
_EIGH_FLOPS = 9.0
# Least-squares solve of an m x u system by the SVD: about this many times
# m u min(m, u) operations.
_LSTSQ_FLOPS = 4.0
# Operations of one iteration of the solve per row and per entry of A.
_ROW_OPS = 1500.0
_ENTRY_OPS = 4.0
# Interpreter work counted as operations (at about 1e10 a second, the rate
# of the dense solves): per block and attempt (about 2 ms measured on
# trusses of 33 blocks), and per column mapped through its full matrix.
_BLOCK_OVERHEAD = 2e7
_COLUMN_OVERHEAD = 3e5
# Singular values of the least-squares system below this share of the
# largest are taken as zero (the faces' conditions are often dependent).
_CUTOFF = 1e-12


@dataclass
class PsdPolish:
    """A polished point and what it cost: ``x``, ``y``, ``s`` in the
    caller's space (None when no rank decision gave a point), the ranks
    of S tried per block, ``attempts`` the least-squares solves and
    ``flops`` their operations by the model the budget counts."""

    x: Optional[np.ndarray]
    y: Optional[np.ndarray]
    s: Optional[np.ndarray]
    ranks: Tuple[int, ...]
    attempts: int
    flops: float = 0.0


def polishable(problem: Problem) -> bool:
    """Whether the problem's cones are zero, nonnegative and real
    semidefinite ones, with at least one semidefinite block."""
    kinds = {b.kind for b in problem.cones.blocks()}
    return "psd" in kinds and kinds <= {"zero", "nonneg", "psd"}


def _smat(v: np.ndarray, k: int) -> np.ndarray:
    i, j = svec_layout(k)
    w = np.where(i == j, 1.0, 1.0 / SQRT2)
    M = np.zeros((k, k))
    M[i, j] = v * w
    M[j, i] = v * w
    return M


def _svec(M: np.ndarray) -> np.ndarray:
    """svec of a symmetric matrix or of a stack of them (no symmetry
    check: the callers' matrices are symmetric by construction)."""
    k = M.shape[-1]
    i, j = svec_layout(k)
    return M[..., i, j] * np.where(i == j, 1.0, SQRT2)


class _Block:
    """One semidefinite block: its rows, order, eigenvectors of the
    unpolished point and their split value (positive: S's)."""

    def __init__(self, rows: slice, k: int, s: np.ndarray, y: np.ndarray, ns: float,
                 ny: float):
        self.rows, self.k = rows, k
        S, Y = _smat(s[rows], k), _smat(y[rows], k)
        # S and Y of a point from the iteration share eigenvectors (both come
        # from the projection of one matrix); S/ns - Y/ny separates them, ns
        # and ny the sizes of all blocks' slacks and duals (a block whose Y
        # is negligible beside the other blocks' is all S's)
        d, Q = np.linalg.eigh(S / ns - Y / ny)
        self.split, self.Q = d, Q   # ascending: Y's eigenvectors first
        self.r0 = int(np.count_nonzero(d > 0))

    def bases(self, r: int):
        """(U, V) for S of rank r: V the r eigenvectors of largest split."""
        k = self.k
        return self.Q[:, :k - r], self.Q[:, k - r:]


class _Columns:
    """What the rotation of one block's columns costs depends on: the
    entries of its columns of few entries and the number of its others."""

    def __init__(self, A_blk, k: int):
        import scipy.sparse as sparse
        counts = np.diff(sparse.csc_array(A_blk).indptr)
        few = counts <= 4 * k
        self.few_entries = float(counts[few].sum())
        self.many = float(np.count_nonzero(~few))


def iteration_flops(problem: Problem) -> float:
    """A model of one iteration of the solve in the operations of
    _attempt_flops (about 1e10 a second): per row of A (the projections
    onto the cones and the vector work) and per entry of A (the products
    with A and A'), fitted to the iteration times of the benchmark's
    semidefinite families (max-cut, theta, equipartition and topology
    designs of orders 50-250, trusses of 2-150 blocks, control LMIs): 0.45
    to 1.45 times the measured time, a quarter of it on the smallest
    (orders 12 and 6)."""
    return _ROW_OPS * problem.A.shape[0] + _ENTRY_OPS * problem.A.nnz


def _attempt_flops(n: int, n_eq: int, blocks: List[_Block], columns: List[_Columns], ranks,
                   coupled: bool) -> float:
    """A model of the operations of one least-squares attempt on the faces of
    the given ranks: the rotation of each block's columns into the faces'
    bases, the eigendecompositions of its faces and of the polished point's
    matrices (one per step length), and the least-squares solve of the
    system _solve_face forms; the interpreter's work per block and per
    column of many entries counted in operations too."""
    p_rows = n_eq
    unknowns = n + n_eq
    work = 0.0
    for blk, cols, r in zip(blocks, columns, ranks):
        k, p = blk.k, blk.k - r
        p_rows += p * (p + 1) // 2
        unknowns += p * (p + 1) // 2 + (0 if coupled else p * r)
        work += 2.0 * cols.few_entries * (p * p + p * r) + 2.0 * cols.many * k * k * (p + r)
        work += _BLOCK_OVERHEAD + _COLUMN_OVERHEAD * cols.many
        work += _EIGH_FLOPS * (float(p) ** 3 + float(r) ** 3
                               + 2 * len(_STEP_LENGTHS) * float(k) ** 3)
    rows = p_rows + n
    return work + _LSTSQ_FLOPS * float(rows) * unknowns * min(rows, unknowns)


def _rotated(A_blk, b_blk: np.ndarray, k: int, U: np.ndarray, V: np.ndarray):
    """G (n x p(p+1)/2): row j is svec(U' F_j U), F_j = smat of A's column j;
    H (n x p r): row j is sqrt(2) vec(U' F_j V); and the same of B = smat(b)
    (gU, hU). With M = B - sum_j x_j F_j: svec(U'MU) = gU - G'x, and for y of
    the block equal to svec(U W U'): A_blk' y = G svec(W). A column of few
    entries (a diagonal or one off-diagonal entry, as in max-cut and theta
    constraints) is mapped entry by entry from the rows of U and V (p^2 + p r
    work per entry), one of many through its dense matrix (k^2 (p + r))."""
    import scipy.sparse as sparse

    from ._facial import _Face

    n = A_blk.shape[1]
    p, r = U.shape[1], V.shape[1]
    cols = sparse.csc_array(A_blk)
    G = _Face(U).forward_columns(cols).toarray().T if p else np.zeros((n, 0))
    H = np.zeros((n, p * r))
    counts = np.diff(cols.indptr)
    few = counts <= 4 * k
    if p and r:
        # the entries of the few columns: F_j = sum coef (e_i e_l' + e_l e_i')
        # (coef halved on the diagonal), so U'F_j V = sum coef (U_i'V_l + U_l'V_i)
        col_of = np.repeat(np.arange(n), counts)
        pick = few[col_of]
        ii, jj = svec_layout(k)
        i, l = ii[cols.indices[pick]], jj[cols.indices[pick]]
        coef = cols.data[pick] * np.where(i == l, 0.5, 1.0 / SQRT2) * SQRT2
        owner = col_of[pick]
        chunk = max(1, int(_CHUNK_ENTRIES // (p * r)))
        for start in range(0, i.size, chunk):
            sl = slice(start, start + chunk)
            terms = (U[i[sl]][:, :, None] * V[l[sl]][:, None, :]
                     + U[l[sl]][:, :, None] * V[i[sl]][:, None, :]).reshape(-1, p * r)
            np.add.at(H, owner[sl], terms * coef[sl][:, None])
    many = np.flatnonzero(~few)
    chunk = max(1, int(_CHUNK_ENTRIES // (k * k)))
    for start in range(0, many.size, chunk):
        part = many[start:start + chunk]
        dense = cols[:, part].toarray().T                 # (c, dim)
        F = np.stack([_smat(v, k) for v in dense])
        H[part] = (SQRT2 * (np.swapaxes(F @ U, 1, 2) @ V)).reshape(part.size, -1)
    B = _smat(b_blk, k)
    BU = B @ U
    return G, H, _svec(U.T @ BU), SQRT2 * (BU.T @ V).ravel()


def _nonneg_active(problem: Problem, rows: slice, x, y, s, Aty, Px) -> np.ndarray:
    """The nonnegative rows taken as active (held at s = 0): those whose dual
    is clearly larger than their slack, each weighed on a footing that
    rescaling a row, the cost or the variables leaves unchanged (a dual by
    its row's size against the dual quantities, a slack by its distance in
    the variables against their size)."""
    A = problem.A[rows]
    a = np.sqrt(np.asarray(A.multiply(A).sum(axis=1)).ravel())
    a_norm = float(a.max(initial=0.0))
    xi = max(float(np.abs(x).max(initial=0.0)),
             float(np.abs(problem.b).max(initial=0.0)) / a_norm if a_norm > 0 else 0.0) or 1.0
    gamma = max(float(np.abs(problem.c).max(initial=0.0)), float(np.abs(Px).max(initial=0.0)),
                float(np.abs(Aty).max(initial=0.0))) or 1.0
    with np.errstate(divide="ignore", invalid="ignore"):
        dual_weight = np.abs(y[rows]) * a / gamma
        slack_weight = np.maximum(s[rows], 0.0) / (a * xi)
    return (y[rows] > 0) & (a > 0) & (dual_weight > slack_weight)


def _project_psd(M: np.ndarray) -> np.ndarray:
    if M.size == 0:
        return M
    d, Q = np.linalg.eigh(M)
    return (Q * np.maximum(d, 0.0)) @ Q.T


def _solve_face(problem: Problem, x, y, s, blocks: List[_Block], ranks, zero_rows, nn_rows,
                active, coupled: bool):
    """One step towards the faces of the given ranks from (x, y, s): the
    point of least correction (in the least-squares sense) at which each
    block's slack M = B - sum_j x_j F_j has U'MU = 0 and its dual Y has
    V'YV = 0, with every held row exact and stationarity met. These are
    the conditions linearised at the point: U'MU = 0 keeps M on the
    tangent space of the symmetric matrices of rank r at S (the UV part of
    M turns the range instead of leaving the face), V'YV = 0 the same of
    Y, so a point whose ranges are off by e lands on the faces to e^2.

    ``coupled`` adds complementarity to first order. In the bases (V, U)
    S has the cross part E = V'MU and Y the cross part F = V'YU, and the
    cross block of S Y is Z F + E W; with V and U the eigenvectors of
    Z = V'SV and W = U'YU at the point (eigenvalues l_j, m_i) holding it
    at zero gives F_ji = -E_ji m_i / l_j: the two ranges turn together.
    F is then eliminated, leaving a system in x, the held rows'
    multipliers and W. Without it the cross part of Y is free (the least
    correction picks it), which is the better step where some l_j are
    near zero.

    Returns the point along the step as a function of the step length (1:
    the whole step), the cones' parts put back into their cones; None when
    the system is too large to form."""
    import scipy.linalg as sla
    A, b, c, P = problem.A, problem.b, problem.c, problem.full_P()
    n = problem.n
    z_idx = np.concatenate([np.arange(m.start, m.stop) for m in zero_rows]) \
        if zero_rows else np.zeros(0, dtype=int)
    l_idx = np.concatenate([np.arange(m.start, m.stop)[act] for m, act in zip(nn_rows, active)]) \
        if nn_rows else np.zeros(0, dtype=int)
    eq_idx = np.concatenate([z_idx, l_idx]).astype(int)
    sizes = [((blk.k - r) * (blk.k - r + 1) // 2, (blk.k - r) * r) for blk, r in zip(blocks, ranks)]
    p_rows = sum(g for g, _ in sizes) + eq_idx.size
    unknowns = n + p_rows + (0 if coupled else sum(h for _, h in sizes))
    if (p_rows + n) * unknowns > _MAX_SYSTEM_ENTRIES:
        return None
    parts = []
    for blk, r in zip(blocks, ranks):
        U, V = blk.bases(r)
        S, Y = _smat(s[blk.rows], blk.k), _smat(y[blk.rows], blk.k)
        # bases in which Z = V'SV and W = U'YU are diagonal (a face is a
        # subspace: any basis of it will do)
        lam, R = np.linalg.eigh(V.T @ S @ V)
        V = V @ R
        mu, R = np.linalg.eigh(U.T @ Y @ U)
        U = U @ R
        parts.append((blk, U, V, lam, mu) + _rotated(A[blk.rows], b[blk.rows], blk.k, U, V))
    A_eq = A[eq_idx].toarray() if eq_idx.size else np.zeros((0, n))
    # rows: the primal face conditions, then stationarity; unknowns: x, the
    # multipliers of the held rows, svec(U'YU) of each block, then (not
    # coupled) sqrt(2) vec(U'YV) of each block
    K = np.zeros((p_rows + n, unknowns))
    rhs = np.zeros(p_rows + n)
    at = 0
    for blk, U, V, lam, mu, G, H, gU, hU in parts:
        K[at:at + G.shape[1], :n] = G.T
        rhs[at:at + G.shape[1]] = gU
        at += G.shape[1]
    K[at:at + eq_idx.size, :n] = A_eq
    rhs[at:at + eq_idx.size] = b[eq_idx]
    at += eq_idx.size
    if P is not None:
        K[at:, :n] = P.toarray()
    K[at:, n:n + eq_idx.size] = A_eq.T
    rhs[at:] = -c
    col = n + eq_idx.size
    u0 = [x, y[eq_idx]]
    turns = []
    for blk, U, V, lam, mu, G, H, gU, hU in parts:
        K[at:, col:col + G.shape[1]] = G
        col += G.shape[1]
        u0.append(_svec(U.T @ _smat(y[blk.rows], blk.k) @ U))
        if coupled:
            # sqrt(2) vec(U'YV) = D (H'x - hU), D_ij = m_i / l_j
            floor = _CUTOFF * max(float(np.abs(lam).max(initial=0.0)), 1e-300)
            D = (np.maximum(mu, 0.0)[:, None] / np.maximum(lam, floor)[None, :]).ravel()
            K[at:, :n] += (H * D) @ H.T
            rhs[at:] += (H * D) @ hU
            turns.append(D)
        else:
            # the cross part weighed by sqrt(m_i): the least correction then
            # keeps it small next to small eigenvalues of W, where it would
            # make Y indefinite by F'W^-1 F (and the cone's projection would
            # undo stationarity)
            floor = _CUTOFF * max(float(np.abs(mu).max(initial=0.0)), 1e-300)
            root = np.repeat(np.sqrt(np.maximum(mu, floor)), V.shape[1])
            K[at:, col:col + H.shape[1]] = H * root
            col += H.shape[1]
            u0.append(SQRT2 * (U.T @ _smat(y[blk.rows], blk.k) @ V).ravel() / root)
            turns.append(root)
    u0 = np.concatenate(u0)
    du = sla.lstsq(K, rhs - K @ u0, cond=_CUTOFF, lapack_driver="gelsd")[0]

    def point(step: float):
        u = u0 + step * du
        xp = u[:n]
        yp = np.zeros_like(y)
        yp[eq_idx] = u[n:n + eq_idx.size]
        sp_ = b - A @ xp
        sp_[z_idx] = 0.0
        # nonnegative rows: active ones at s = 0 with y >= 0, others y = 0, s >= 0
        for m, act in zip(nn_rows, active):
            idx = np.arange(m.start, m.stop)
            sp_[idx[act]] = 0.0
            yp[idx[act]] = np.maximum(yp[idx[act]], 0.0)
            sp_[idx[~act]] = np.maximum(sp_[idx[~act]], 0.0)
        col = n + eq_idx.size
        for number, (blk, U, V, lam, mu, G, H, gU, hU) in enumerate(parts):
            p, r = U.shape[1], V.shape[1]
            W = _smat(u[col:col + G.shape[1]], p)
            col += G.shape[1]
            if coupled:
                xi = turns[number] * (H.T @ xp - hU)
            else:
                xi = u[col:col + H.shape[1]] * turns[number]
                col += H.shape[1]
            UXV = U @ (xi.reshape(p, r) / SQRT2) @ V.T
            sp_[blk.rows] = _svec(_project_psd(_smat(sp_[blk.rows], blk.k)))
            yp[blk.rows] = _svec(_project_psd(U @ W @ U.T + UXV + UXV.T))
        return xp, yp, sp_

    return point


def polish_psd(problem: Problem, x: np.ndarray, y: np.ndarray, s: np.ndarray,
               accept, deadline: float = math.inf,
               budget: float = math.inf) -> Optional[PsdPolish]:
    """Polish (x, y, s) of ``problem`` by fixing the faces of its
    semidefinite blocks. ``accept(x, y, s)`` rates a polished point (below
    1: within the tolerances); the first rank decision whose point rates
    below _MARGIN is returned (x, y, s None when none is). None when the problem's cones are
    not polished here or the point is not finite.

    No least-squares attempt starts once the attempts made have cost
    ``budget`` operations by the model of _attempt_flops (a count that
    depends on the problem only, so that the same solve polishes alike on
    a busy machine), nor after the clock passes ``deadline`` (the caller's
    time limit)."""
    if not polishable(problem):
        return None
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(y)) and np.all(np.isfinite(s))):
        return None
    psd = [cone for cone in problem.cones.blocks() if cone.kind == "psd"]
    ns = max(float(np.abs(s[cone.rows]).max(initial=0.0)) for cone in psd) or 1.0
    ny = max(float(np.abs(y[cone.rows]).max(initial=0.0)) for cone in psd) or 1.0
    blocks = [_Block(cone.rows, cone.param, s, y, ns, ny) for cone in psd]
    zero_rows = [cone.rows for cone in problem.cones.blocks() if cone.kind == "zero"]
    nn_rows = [cone.rows for cone in problem.cones.blocks() if cone.kind == "nonneg"]
    A = problem.A
    Aty = A.T @ y
    Px = np.zeros(problem.n) if problem.P is None else problem.full_P() @ x
    active = [_nonneg_active(problem, m, x, y, s, Aty, Px) for m in nn_rows]
    columns = [_Columns(A[blk.rows], blk.k) for blk in blocks]
    n_eq = sum(m.stop - m.start for m in zero_rows) + sum(int(a.sum()) for a in active)
    tried: List[Tuple[int, ...]] = []
    attempts, spent = 0, 0.0

    def exhausted() -> bool:
        return (attempts >= _MAX_ATTEMPTS or spent >= budget
                or (deadline < math.inf and time.perf_counter() > deadline))

    for threshold in _THRESHOLDS:
        ranks = tuple(int(np.count_nonzero(blk.split > threshold)) for blk in blocks)
        if ranks in tried:
            continue
        tried.append(ranks)
        for coupled in (True, False):
            point, faces = (x, y, s), blocks
            best, kept = math.inf, None
            for step in range(_STEPS):
                if exhausted():
                    break
                along = _solve_face(problem, *point, faces, ranks, zero_rows, nn_rows, active,
                                    coupled)
                if along is None:
                    return PsdPolish(None, None, None, tried[0], attempts, spent)
                attempts += 1
                spent += _attempt_flops(problem.n, n_eq, blocks, columns, ranks, coupled)
                # the whole step, else the shorter one that does best (far
                # from the faces the linearisation overshoots)
                quality, point = math.inf, None
                for length in _STEP_LENGTHS:
                    trial = along(length)
                    rated = accept(*trial)
                    if rated < quality:
                        quality, point = rated, trial
                    if quality < _MARGIN:
                        break
                if not quality < best / 2:  # no longer converging to these faces
                    break
                best = quality
                if quality < _MARGIN:
                    # one that passes: further steps take it deeper inside
                    # the tolerances while they halve its measures
                    kept = point
                faces = _faces(point, blocks, ranks)
            if kept is not None:
                return PsdPolish(*kept, ranks, attempts, spent)
            if exhausted():
                return PsdPolish(None, None, None, tried[0], attempts, spent)
    return PsdPolish(None, None, None, tried[0] if tried else (), attempts, spent)


def _faces(point, blocks: List[_Block], ranks) -> List[_Block]:
    """The blocks of a polished point, split at the given ranks."""
    x, y, s = point
    ns = max(float(np.abs(s[blk.rows]).max(initial=0.0)) for blk in blocks) or 1.0
    ny = max(float(np.abs(y[blk.rows]).max(initial=0.0)) for blk in blocks) or 1.0
    faces = [_Block(blk.rows, blk.k, s, y, ns, ny) for blk in blocks]
    for face, r in zip(faces, ranks):
        face.split = np.r_[-np.ones(face.k - r), np.ones(r)]
    return faces


def measures(problem: Problem, x, y, s) -> Tuple[float, float, float, float, float, Tuple]:
    """The core's convergence measures of a point in the caller's space:
    the primal and dual residuals (infinity norms), the gap, the primal and
    dual objectives, and the scales the tolerances are relative to."""
    Ax, Aty, Px = _products(problem, x, y)
    xPx, ctx, bty = float(x @ Px), float(problem.c @ x), float(problem.b @ y)
    res_pri = _inf(Ax + s - problem.b)
    res_dual = _inf(Px + Aty + problem.c)
    scales = (max(_inf(s), _inf(Ax)), max(_inf(Px), _inf(Aty)),
              max(abs(xPx), abs(ctx), abs(bty)))
    return res_pri, res_dual, abs(xPx + ctx + bty), xPx / 2 + ctx, -xPx / 2 - bty, scales


def criterion_ratio(problem: Problem, tol, norms, x, y, s) -> float:
    """The worst of the three convergence measures of (x, y, s) over the
    tolerance the solve holds it to (below 1: solved)."""
    res_pri, res_dual, gap, _, _, (ps, ds, gs) = measures(problem, x, y, s)
    return max(_over(res_pri, tol.eps_abs + tol.eps_rel * max(norms.b, ps)),
               _over(res_dual, tol.eps_abs + tol.eps_rel * max(norms.c, ds)),
               _over(gap, tol.eps_abs + tol.eps_rel * gs))
