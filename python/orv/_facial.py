"""Facial reduction of semidefinite programs whose dual has no interior.

In minimise c'x subject to A x + s = b, s in K, every dual feasible y has
A'y + c = 0 (with P x = 0 on the columns concerned) and y in K*. Suppose a
column k of A with c_k = 0 and no quadratic term has entries only in
semidefinite and nonnegative rows, and d = sign * a_k lies in K (each
semidefinite block of d a positive semidefinite matrix F, each nonnegative
entry >= 0) for one sign. Then y'd = -sign c_k = 0 for every dual feasible
y, a sum of nonnegative terms <F, Y> and d_i y_i: so Y F = 0 on each block
(Y = V W V' with V a basis of the null space of F, W of order r = dim
null(F) positive semidefinite) and y_i = 0 wherever d_i > 0. The dual has
no strictly feasible point (graph partitioning: <J, Y> = 0 with J the
all-ones matrix forces Y 1 = 0), and the splitting iteration converges to it
sublinearly: the primal side's optimum is not attained (x_k runs to
infinity along d) and the dual residual crawls.

The reduced problem has the same dual optimum and a dual with an interior
in the face: the block's slack S is replaced by V'S V of order r, column k
and the rows with d_i > 0 are dropped. It is the dual of the face's dual
cone {S : V'S V psd}, the closure of what S psd allows once x_k is free.
Repeated while a certificate is found.

Mapping a solution of the reduced problem back: y = V W V' exactly (every
dual residual, b'y and the gap are the reduced ones); x_k is chosen along d
so that the full slack b - A x is positive semidefinite to within half the
primal tolerance (the smallest such step, by bisection on the smallest
eigenvalue, which rises monotonically along d), and s is its projection.
The caller-space residuals are then computed afresh.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from ._cones import SQRT2, Cones, smat, svec_layout, svec_weight
from ._problem import Problem, _columns, parts_from_entries, to_csc

__all__ = ["find_reduction", "Reduction"]

# An eigenvalue of a certificate's block below this share of its largest one
# (times the order) counts as zero: the data of a certificate are usually
# exact (all-ones matrices), their eigenvalues then zero to rounding.
_ZERO_EIG_RTOL = 1e-10
# Entries of the reduced A that an eigenvector basis of a rank-one
# certificate's null space may fill; beyond, the sparse orthonormal basis
# is used. Graph partitioning (n + 1 columns on a block of order n): at
# n = 124 the eigenvector basis (950,000 entries) solves in 950 iterations
# of 1.4 ms against 1,350 of 1.2 ms; at 250 (7.8 million) 2,800 of 21 ms
# against 2,750 of 8.9 ms; at 500 (62 million: 750 MB, a 12 s reduction)
# 225 iterations of 170 ms in 60 s against 3,350 of 18 ms.
_DENSE_FACE_ENTRIES = 4e6
# An entry of a block's mapped columns below this share of the block's
# largest, times its order, is rounding left by the map (V'M V summed over
# the order's products).
_MAP_ROUNDING = 16 * np.finfo(float).eps
# Certificates followed one after another at most.
_MAX_LEVELS = 32
# The step along a certificate's direction is searched over this many
# doublings at most, then bisected to this relative precision.
_MAX_DOUBLINGS = 80
_STEP_RTOL = 0.02
# A combination's certificate needs c'h = 0: to this share of |c| |h|_1 (a
# single column's exactly).
_COST_RTOL = 1e-12
# The directions a reduced problem does not see: singular values of its A
# below this share of the largest; looked for only while A has at most
# _DENSE_DOUBLES entries as a dense array.
_NULL_RTOL = 1e-10
_DENSE_DOUBLES = 2e7


class _one_blas_thread:
    """The BLAS libraries on one thread while the block runs: the
    reduction's dense work is on matrices of order n (a few hundred at
    most), where a team costs more than it saves, and on a loaded machine
    far more (NumPy's eigh of order 124: 190 ms on its default team, 0.9 ms
    on one thread, measured beside other solves)."""

    def __enter__(self) -> None:
        from ._threads import set_limits

        self._saved = set_limits(1, "blas")

    def __exit__(self, *exc_info) -> None:
        from ._threads import restore_limits

        restore_limits(self._saved)


def _sp():
    import scipy.sparse as sp  # deferred: `import orv` stays quick

    return sp


def _svec_stack(M: np.ndarray) -> np.ndarray:
    """Packed vectors of symmetric matrices (..., k, k)."""
    i, j = svec_layout(M.shape[-1])
    return M[..., i, j] * svec_weight(i, j)


def _position(k: int, i, j):
    lo, hi = np.minimum(i, j), np.maximum(i, j)
    return lo * k - lo * (lo - 1) // 2 + (hi - lo)


class _Face:
    """The map svec(S) -> svec(V'S V) of one semidefinite block of order n
    onto the face of order r = V.shape[1] (V orthonormal), and its adjoint
    svec(W) -> svec(V W V'), also the adjoint's inverse on its range."""

    def __init__(self, V: np.ndarray) -> None:
        self.V = V
        self.n, self.r = V.shape
        # the nonzeros of each row of V, padded to the longest row (zero
        # values at index 0), when the pairs of two rows' nonzeros are few
        # against the r(r + 1)/2 packed entries: the sparse path of
        # forward_columns
        self._rows = None
        nz = V != 0.0
        width = int(nz.sum(axis=1).max(initial=0))
        if self.r and 16 * width * width <= self.r * (self.r + 1) // 2:
            order = np.argsort(~nz, axis=1, kind="stable")[:, :max(width, 1)]
            val = np.take_along_axis(V, order, axis=1)
            self._rows = (np.where(val != 0.0, order, 0), val)

    def forward(self, v: np.ndarray) -> np.ndarray:
        """The map of a packed vector (or a stack of them)."""
        if not self.r:
            return np.zeros(v.shape[:-1] + (0,))
        V = self.V
        return _svec_stack(V.T @ smat(v) @ V)

    def adjoint(self, w: np.ndarray) -> np.ndarray:
        if not self.r:
            return np.zeros(self.n * (self.n + 1) // 2)
        V = self.V
        return _svec_stack(V @ smat(w) @ V.T)

    def adjoint_inverse(self, y: np.ndarray) -> np.ndarray:
        """The w whose adjoint is nearest y (V orthonormal: the map itself)."""
        return self.forward(y)

    def forward_columns(self, M):
        """The map applied to each column of the sparse block rows M (n(n+1)/2
        rows): a sparse array of r(r+1)/2 rows. A column of few entries (a
        diagonal entry of a constraint, as most are) is mapped entry by
        entry, M_ij times the packed V_i'V_j + V_j'V_i (over the pairs of the
        nonzeros of rows i and j of V when V is sparse, else r^2 work per
        entry); a column of many entries densely (n^2 r)."""
        sp = _sp()
        n, r = self.n, self.r
        size = r * (r + 1) // 2
        M = sp.csc_array(M)
        if not size:
            return sp.csc_array((size, M.shape[1]))
        counts = np.diff(M.indptr)
        few = (counts > 0) & (counts <= 4 * n)
        cols = np.repeat(np.arange(M.shape[1]), counts)
        pick = few[cols]
        er, ec, ev = M.indices[pick], cols[pick], M.data[pick]
        ii, jj = svec_layout(n)
        i, j = ii[er], jj[er]
        # (the two triangles' terms of a diagonal entry count once)
        coef = ev / svec_weight(i, j) * np.where(i == j, 0.5, 1.0)
        parts = []
        if er.size and self._rows is not None:
            parts.append(self._mapped_entries_sparse(i, j, coef, ec, M.shape[1]))
        elif er.size:
            parts.append(sp.csc_array(self._mapped_entries_dense(i, j, coef, ec, M.shape[1])))
        many = np.flatnonzero(counts > 4 * n)
        chunk = max(1, int(2e7 // max(1, n * n)))
        for start in range(0, many.size, chunk):
            part = many[start:start + chunk]
            dense = np.zeros((size, M.shape[1]))
            dense[:, part] = self.forward(M[:, part].toarray().T).T
            parts.append(sp.csc_array(dense))
        if not parts:
            return sp.csc_array((size, M.shape[1]))
        out = parts[0]
        for extra in parts[1:]:
            out = out + extra
        return sp.csc_array(out)

    def _mapped_entries_dense(self, i, j, coef, ec, ncols):
        sp = _sp()
        r = self.r
        a, b = svec_layout(r)
        wab = svec_weight(a, b)
        V = self.V
        out = np.zeros((r * (r + 1) // 2, ncols))
        chunk = max(1, int(2e7 // max(1, out.shape[0])))
        for start in range(0, i.size, chunk):
            sl = slice(start, start + chunk)
            Vi, Vj = V[i[sl]], V[j[sl]]
            # packed (V_i'V_j + V_j'V_i) at the pairs (a, b)
            sym = Vi[:, a] * Vj[:, b] + Vj[:, a] * Vi[:, b]
            # summed into each entry's column by a 0/1 selection matrix
            pick_col = sp.csr_array((coef[sl], (np.arange(ec[sl].size), ec[sl])),
                                    shape=(ec[sl].size, ncols))
            out += (pick_col.T @ (sym * wab)).T
        return out

    def _mapped_entries_sparse(self, i, j, coef, ec, ncols):
        """The dense path's sums from the nonzeros of V's rows: entry (i, j)
        adds coef (V_i[a] V_j[b] + V_j[a] V_i[b]) at each packed (a >= b), one
        term per pair of a nonzero of row i and one of row j."""
        sp = _sp()
        r = self.r
        idx, val = self._rows  # (n, w) padded nonzeros of V's rows
        w = idx.shape[1]
        pieces = []
        chunk = max(1, int(4e6 // max(1, 2 * w * w)))
        for start in range(0, i.size, chunk):
            sl = slice(start, start + chunk)
            ai, vi = idx[i[sl]][:, :, None], val[i[sl]][:, :, None]
            bj, vj = idx[j[sl]][:, None, :], val[j[sl]][:, None, :]
            prod = (vi * vj) * coef[sl][:, None, None]
            col = np.broadcast_to(ec[sl][:, None, None], prod.shape)
            for a, b in ((ai, bj), (bj, ai)):  # V_i[a] V_j[b], then V_j[a] V_i[b]
                a, b = np.broadcast_to(a, prod.shape), np.broadcast_to(b, prod.shape)
                lower = (a >= b) & (prod != 0.0)
                aa, bb = a[lower], b[lower]
                pieces.append((_position(r, aa, bb), col[lower],
                               prod[lower] * svec_weight(aa, bb)))
        rows = np.concatenate([p[0] for p in pieces])
        cols = np.concatenate([p[1] for p in pieces])
        vals = np.concatenate([p[2] for p in pieces])
        # (coo to csc sums the duplicates: the diagonal's two terms, and
        # entries of one column meeting at a position)
        return sp.csc_array((vals, (rows, cols)), shape=(r * (r + 1) // 2, ncols))


def _null_basis(F: np.ndarray, columns: int = 0) -> Optional[np.ndarray]:
    """An orthonormal basis of the null space of F (the eigenvectors of its
    zero eigenvalues), or None when F is not a nonzero positive semidefinite
    matrix. ``columns``: the columns of A with entries in the block. When
    an eigenvector basis would fill more than _DENSE_FACE_ENTRIES entries of
    the reduced A (it fills every mapped column) and F = f f' has rank one
    (the all-ones matrix of graph partitioning), the basis is the sparse
    orthonormal one of :func:`_complement_basis` instead, whose reduced
    constraints V'E_ii V keep about log2(n)^2 entries each. (A sparse basis
    that is not orthonormal, such as [I; -1'] for F = 1 1', is conditioned
    like the order: gpp124-2 took 53,025 iterations on it against 700 on an
    orthonormal one.)"""
    r = F.shape[0] - 1
    if columns * r * (r + 1) // 2 > _DENSE_FACE_ENTRIES:
        f = _rank_one_factor(F)
        if f is not None:
            return _complement_basis(f)
    lam, Q = np.linalg.eigh(F)
    zero = _ZERO_EIG_RTOL * F.shape[0] * max(lam[-1], 0.0)
    if lam[0] < -zero or lam[-1] <= 0:
        return None
    return Q[:, lam <= zero]


def _rank_one_factor(F: np.ndarray) -> Optional[np.ndarray]:
    """f with F = f f' to within the eigenvalue tolerance, else None."""
    d = np.diag(F)
    p = int(np.argmax(d)) if d.size else 0
    if not d.size or not d[p] > 0:
        return None
    f = F[:, p] / math.sqrt(d[p])
    if np.abs(F - np.outer(f, f)).max() > _ZERO_EIG_RTOL * F.shape[0] * d[p]:
        return None
    return f


def _complement_basis(f: np.ndarray) -> np.ndarray:
    """An orthonormal basis (n x (n - 1), as columns) of the vectors
    orthogonal to f, sparse: e_i for each f_i = 0, and on the support of f a
    balanced binary tree of weighted Haar vectors. Merging groups A and B
    (disjoint index sets, a = |f_A|^2, b = |f_B|^2) gives the vector
    (sqrt(b / a) f_A, -sqrt(a / b) f_B) / sqrt(a + b): of unit length,
    orthogonal to f, to every vector inside A or B (f_A, f_B are orthogonal
    to those) and to every vector of a larger group (proportional to f over
    A and B). Each row holds about log2(n) nonzeros."""
    n = f.size
    V = np.zeros((n, n - 1))
    col = 0
    for i in np.flatnonzero(f == 0):
        V[i, col] = 1.0
        col += 1
    groups = [(np.array([i]), float(f[i]) ** 2) for i in np.flatnonzero(f)]
    while len(groups) > 1:
        merged = []
        for t in range(0, len(groups) - 1, 2):
            (ia, a), (ib, b) = groups[t], groups[t + 1]
            norm = math.sqrt(a + b)
            V[ia, col] = f[ia] * (math.sqrt(b / a) / norm)
            V[ib, col] = -f[ib] * (math.sqrt(a / b) / norm)
            col += 1
            merged.append((np.concatenate([ia, ib]), a + b))
        if len(groups) % 2:
            merged.append(groups[-1])
        groups = merged
    return V


@dataclass
class _Level:
    """One reduction: ``before`` is turned into ``after`` by moving x along
    ``direction`` h (x = x' + t h with x'_column = 0; the slack moves by t d,
    d = -A h in K; a single column k of sign s has h = -s e_k), dropping
    column ``column``, copying rows ``copy_old`` to ``copy_new``, replacing
    each block of ``faces`` (its rows in ``before``, its rows in ``after``,
    its map) and dropping the nonnegative rows ``dropped``; ``kept_columns``
    are the columns of ``before`` that ``after`` keeps."""

    before: Problem
    after: Problem
    column: int
    direction: np.ndarray
    copy_old: np.ndarray
    copy_new: np.ndarray
    faces: List[Tuple[slice, slice, _Face]]
    dropped: np.ndarray
    kept_columns: np.ndarray
    # the directions ``after`` does not see, once worked out (_free_directions)
    free: Optional[np.ndarray] = None
    # columns of ``before`` left out of ``after`` as combinations of the kept
    # ones there (A_after's columns kept_columns times ``weights``), or None
    dependent: Optional[np.ndarray] = None
    weights: Optional[np.ndarray] = None


def _row_kinds(cones: Cones, m: int):
    """Per row: 0 zero, 1 nonnegative, 2 semidefinite, 3 any other cone;
    for the rows (i, j) of semidefinite blocks the rows of the block's
    diagonal entries i and j; and the semidefinite blocks."""
    kind = np.full(m, 3, dtype=np.int8)
    ii = np.zeros(m, dtype=np.int64)
    jj = np.zeros(m, dtype=np.int64)
    psd = []
    for blk in cones.blocks():
        rows = blk.rows
        if blk.kind == "zero":
            kind[rows] = 0
        elif blk.kind == "nonneg":
            kind[rows] = 1
        elif blk.kind == "psd":
            k = blk.param
            i, j = svec_layout(k)
            kind[rows] = 2
            ii[rows] = rows.start + _position(k, i, i)
            jj[rows] = rows.start + _position(k, j, j)
            psd.append(blk)
    return kind, ii, jj, psd


def _candidates(problem: Problem) -> List[Tuple[int, float]]:
    """Columns that pass the cheap necessary tests of a certificate, with
    the sign that would make their direction lie in K: c_k = 0, no quadratic
    term, entries only in nonnegative and semidefinite rows (some in a
    semidefinite block), one sign over the nonnegative entries and the
    blocks' diagonal entries, and every 2 x 2 principal minor of the stored
    off-diagonal entries nonnegative."""
    A, m, n = problem._A, problem.m, problem.n
    kind, ii, jj, _ = _row_kinds(problem.cones, m)
    cols = problem._entry_columns("A")
    rows, data = A.indices, A.data
    ok = problem.c == 0
    if problem._P is not None:
        P = problem._P
        touched = np.zeros(n, dtype=bool)
        touched[P.indices] = True
        touched[_columns(P)] = True
        ok &= ~touched
    rk = kind[rows]
    bad = (rk == 0) | (rk == 3)
    ok &= np.bincount(cols[bad], minlength=n) == 0
    on_diag = (rk == 2) & (ii[rows] == rows)
    ok &= np.bincount(cols[on_diag], minlength=n) > 0
    signed = on_diag | (rk == 1)
    positive = np.bincount(cols[signed & (data > 0)], minlength=n)
    negative = np.bincount(cols[signed & (data < 0)], minlength=n)
    ok &= (positive == 0) | (negative == 0)
    off = (rk == 2) & ~on_diag
    if off.any() and ok.any():
        # the diagonal entries of each column, found by (column, row) key
        key = cols[on_diag] * m + rows[on_diag]
        order = np.argsort(key)
        key, diag_val = key[order], data[on_diag][order]

        def diagonal(r):
            k = cols[off] * m + r
            at = np.minimum(np.searchsorted(key, k), max(key.size - 1, 0))
            found = key.size > 0
            return np.where(found & (key[at] == k), diag_val[at] if found else 0.0, 0.0)

        di, dj = diagonal(ii[rows[off]]), diagonal(jj[rows[off]])
        fij = data[off] / SQRT2  # the packed entry's weight
        # (both diagonal entries share the column's sign, so di dj >= 0)
        minor_bad = fij * fij > di * dj * (1 + 1e-9) + 1e-300
        ok &= np.bincount(cols[off][minor_bad], minlength=n) == 0
    found = np.flatnonzero(ok)
    return [(int(k), 1.0 if positive[k] > 0 else -1.0) for k in found]


def _certificate(problem: Problem, k: int, sign: float):
    """For candidate column k: the null-space basis of each semidefinite
    block its direction touches ({block index: V}), or None when some block
    is not positive semidefinite."""
    psd = _row_kinds(problem.cones, problem.m)[3]
    A = problem._A
    entry_cols = problem._entry_columns("A")
    lo, hi = A.indptr[k], A.indptr[k + 1]
    rows, vals = A.indices[lo:hi], sign * A.data[lo:hi]
    bases = {}
    for index, blk in enumerate(psd):
        inside = (rows >= blk.rows.start) & (rows < blk.rows.stop)
        if not inside.any():
            continue
        v = np.zeros(blk.rows.stop - blk.rows.start)
        v[rows[inside] - blk.rows.start] = vals[inside]
        in_block = (A.indices >= blk.rows.start) & (A.indices < blk.rows.stop)
        columns = int(np.count_nonzero(np.bincount(entry_cols[in_block], minlength=problem.n)))
        V = _null_basis(smat(v), columns)
        if V is None:
            return None
        bases[index] = V
    return bases


def _cone_entry(blk) -> Tuple[str, Any]:
    length = blk.rows.stop - blk.rows.start
    if blk.kind in ("zero", "nonneg", "soc"):
        return blk.kind, length
    if blk.kind in ("exp", "dual_exp"):
        return blk.kind, 1
    return blk.kind, blk.param


def _unit(n: int, k: int, sign: float) -> np.ndarray:
    """The direction of a single column k of sign s: -s e_k."""
    h = np.zeros(n)
    h[k] = -sign
    return h


def _reduce(problem: Problem, k: int, direction: np.ndarray, bases: Dict[int, np.ndarray],
            dropped: Optional[np.ndarray] = None) -> _Level:
    """The level moving x along ``direction`` with column k dropped; the
    nonnegative rows ``dropped`` where its d is positive (found from the
    column when None: a single column's entries are exact)."""
    sp = _sp()
    m, n = problem.m, problem.n
    A = to_csc(problem._A)
    A_rows = A.tocsr()
    if dropped is None:
        lo, hi = A.indptr[k], A.indptr[k + 1]
        d_rows, d_vals = A.indices[lo:hi], -direction[k] * A.data[lo:hi]
        kind = _row_kinds(problem.cones, m)[0]
        dropped = d_rows[(kind[d_rows] == 1) & (d_vals > 0)]
    dropped = np.sort(dropped)
    dropped_mask = np.zeros(m, dtype=bool)
    dropped_mask[dropped] = True
    kept_columns = np.delete(np.arange(n), k)

    entries, copy_old, copy_new, faces = [], [], [], []
    pieces_rows, pieces_cols, pieces_vals = [], [], []
    b_new = []
    new_start = 0
    psd_index = -1
    for blk in problem.cones.blocks():
        rows = np.arange(blk.rows.start, blk.rows.stop)
        if blk.kind == "psd":
            psd_index += 1
        if blk.kind == "psd" and psd_index in bases:
            face = _Face(bases[psd_index])
            M = A_rows[blk.rows.start:blk.rows.stop, :]
            mapped = sp.coo_array(face.forward_columns(M))  # (by column, as A is stored)
            size = face.r * (face.r + 1) // 2
            # (the dropped column; and entries at the map's rounding level,
            # products of basis entries that are zero but for rounding: kept,
            # they would be read as data, and the core's certificate tests,
            # which weigh each entry by |b_i| / |A_ij|, never passed with one
            # of 1e-15 beside entries of 1)
            top = np.abs(mapped.data).max(initial=0.0)
            on = (mapped.col != k) & (np.abs(mapped.data) > _MAP_ROUNDING * face.n * top)
            pieces_rows.append(mapped.row[on] + new_start)
            pieces_cols.append(mapped.col[on])
            pieces_vals.append(mapped.data[on])
            b_new.append(face.forward(problem.b[blk.rows]))
            faces.append((blk.rows, slice(new_start, new_start + size), face))
            if face.r:
                entries.append(("psd", face.r))
            new_start += size
            continue
        if blk.kind == "nonneg":
            rows = rows[~dropped_mask[rows]]
            entry = ("nonneg", rows.size)
        else:
            entry = _cone_entry(blk)
        if rows.size == 0:
            continue
        entries.append(entry)
        copy_old.append(rows)
        copy_new.append(np.arange(new_start, new_start + rows.size))
        sub = sp.coo_array(A_rows[rows, :].tocsc())  # (by column)
        pieces_rows.append(sub.row + new_start)
        pieces_cols.append(sub.col)
        pieces_vals.append(sub.data)
        b_new.append(problem.b[rows])
        new_start += rows.size

    rows_all = np.concatenate(pieces_rows).astype(np.int64)
    cols_all = np.concatenate(pieces_cols).astype(np.int64)
    vals_all = np.concatenate(pieces_vals)
    keep = cols_all != k
    rows_all, cols_all, vals_all = rows_all[keep], cols_all[keep], vals_all[keep]
    cols_all = cols_all - (cols_all > k)
    # entries of rounding size left by the map (a combination that cancels)
    scale = np.abs(vals_all).max(initial=0.0)
    small = np.abs(vals_all) <= 1e-15 * scale
    rows_all, cols_all, vals_all = rows_all[~small], cols_all[~small], vals_all[~small]
    # each piece is ordered by column and the pieces by row: a stable sort by
    # column orders the whole (merging the pieces' runs)
    order = np.argsort(cols_all, kind="stable")
    A_new = parts_from_entries(rows_all[order], cols_all[order], vals_all[order],
                               (new_start, n - 1), ordered=True)
    b = np.concatenate(b_new) if b_new else np.zeros(0)
    c = problem.c[kept_columns]
    P = problem._P
    if P is not None:
        Pcols = _columns(P)
        P = parts_from_entries(P.indices - (P.indices > k), Pcols - (Pcols > k), P.data,
                               (n - 1, n - 1), ordered=True)
    for v in (b, c):
        v.flags.writeable = False
    cones = Cones.from_list(entries) if entries else None
    if cones is None or new_start == 0 or n == 1:
        raise _NothingLeft()
    after = Problem._checked(P, c, A_new, b, cones, convex=problem._nonconvex_reason() is None)
    empty = np.zeros(0, dtype=np.int64)
    return _Level(problem, after, k, direction,
                  np.concatenate(copy_old) if copy_old else empty,
                  np.concatenate(copy_new) if copy_new else empty,
                  faces, dropped, kept_columns)


class _NothingLeft(Exception):
    """A reduction would leave no rows or no columns: not applied."""


class Reduction:
    """The chain of reductions of a problem (see the module description):
    ``reduced`` is the problem the core solves; the methods map vectors
    between it and the caller's problem."""

    def __init__(self, problem: Problem, levels: List[_Level]) -> None:
        self.problem = problem
        self.levels = levels
        self.reduced = levels[-1].after
        # the caller's columns of the dropped variables and of the kept ones
        kept = np.arange(problem.n)
        dropped = []
        for level in levels:
            dropped.append(int(kept[level.column]))
            kept = kept[level.kept_columns]
        self.dropped_columns = tuple(dropped)
        self.kept_columns = kept
        self.summary = {
            "orders_before": [int(b.param) for b in problem.cones.blocks() if b.kind == "psd"],
            "orders_after": [int(b.param) for b in self.reduced.cones.blocks()
                             if b.kind == "psd"],
            "columns_dropped": list(self.dropped_columns),
            "nonneg_rows_dropped": int(sum(level.dropped.size for level in levels)),
        }

    # ---------------------------------------------------------- vectors in
    def premise_holds(self, c: np.ndarray) -> bool:
        """Whether the certificates still hold for the linear cost c (they
        need c'h = 0 for each level's direction h: c = 0 on a dropped single
        column, to rounding for a combination; b does not enter them)."""
        for level in self.levels:
            h = level.direction
            ch = abs(float(c @ h))
            if np.count_nonzero(h) == 1:
                if ch:
                    return False
            elif ch > _COST_RTOL * max(_inf(c), 1e-300) * float(np.abs(h).sum()):
                return False
            if level.dependent is not None and not _costs_follow(level, c):
                return False
            c = c[level.kept_columns]
        return True

    def update(self, problem: Problem) -> Tuple[np.ndarray, np.ndarray]:
        """Takes the caller's problem of new vectors b and c (same matrices)
        into every level, so that solutions are mapped back against them;
        returns the reduced problem's b and c."""
        self.problem = problem
        b, c = problem.b, problem.c
        with _one_blas_thread():
            for level in self.levels:
                level.before = level.before.with_vectors(b=b, c=c)
                b, c = _forward(level, b), c[level.kept_columns]
                level.after = level.after.with_vectors(b=b, c=c)
        self.reduced = self.levels[-1].after
        return self.reduced.b, self.reduced.c

    def reduce_point(self, x: np.ndarray, y: np.ndarray, s: np.ndarray):
        """A warm start in the reduced problem's terms: x on the kept
        columns, s mapped onto each face, y by the least-squares inverse of
        the dual map."""
        with _one_blas_thread():
            for level in self.levels:
                # x = x' + t h with x'_column = 0
                h = level.direction
                z = x - (x[level.column] / h[level.column]) * h
                x = z[level.kept_columns]
                if level.dependent is not None:
                    x = x + level.weights @ z[level.dependent]
                s = _forward(level, s)
                out = np.zeros(level.after.m)
                out[level.copy_new] = y[level.copy_old]
                for old, new, face in level.faces:
                    out[new] = face.adjoint_inverse(y[old])
                y = out
        return x, y, s

    # --------------------------------------------------------- vectors out
    def recover(self, x, y, s, kind: str, tolerance: float):
        """The caller's x, y, s of the reduced problem's point: ``kind``
        "solution", "infeasible" (y only) or "unbounded" (x, s only);
        ``tolerance`` bounds the primal residual each step is searched to
        keep (the residual of the slack's projection)."""
        with _one_blas_thread():
            return self._recover(x, y, s, kind, tolerance)

    def _recover(self, x, y, s, kind: str, tolerance: float):
        for level in reversed(self.levels):
            if kind != "unbounded" and np.all(np.isfinite(y)):
                y = _adjoint(level, y)
            else:
                y = np.full(level.before.m, np.nan)
            if kind != "infeasible" and np.all(np.isfinite(x)) and np.all(np.isfinite(s)):
                x, s = _lift(level, x, s, tolerance, homogeneous=kind == "unbounded")
            else:
                x = np.full(level.before.n, np.nan)
                s = np.full(level.before.m, np.nan)
        return x, y, s


def _forward(level: _Level, v: np.ndarray) -> np.ndarray:
    out = np.zeros(level.after.m)
    out[level.copy_new] = v[level.copy_old]
    for old, new, face in level.faces:
        out[new] = face.forward(v[old])
    return out


def _adjoint(level: _Level, w: np.ndarray) -> np.ndarray:
    y = np.zeros(level.before.m)  # (the dropped rows' duals are zero)
    y[level.copy_old] = w[level.copy_new]
    for old, new, face in level.faces:
        y[old] = face.adjoint(w[new])
    return y


def _lift(level: _Level, x_red: np.ndarray, s_red: np.ndarray, tolerance: float,
          homogeneous: bool):
    """x and s of the level's problem: x_k chosen along the direction d so
    that the blocks of the faces and the dropped rows of b - A x are in
    their cones to within ``tolerance`` (in the residual's infinity norm);
    the other rows keep the reduced slack."""
    problem = level.before
    h = level.direction
    x = np.zeros(problem.n)
    x[level.kept_columns] = x_red
    A = problem._A
    cols = problem._entry_columns("A")

    def times(v):
        return np.bincount(A.indices, weights=A.data * v[cols], minlength=problem.m)

    if np.count_nonzero(h) > 1:
        x = _off_face_least(level, x, times, homogeneous)
    # the slack at t = 0 (b = 0 for a direction of unboundedness)
    base = (0.0 if homogeneous else problem.b) - times(x)
    d = -times(h)
    blocks = [(old, face.n, smat(base[old]), smat(d[old]))
              for old, _, face in level.faces]
    rows = level.dropped
    # the negative part N of a block adds at most sqrt(2) |lambda_min| to the
    # residual's infinity norm (|N_ij| <= ||N||_2, off-diagonal entries
    # weighted by sqrt 2)
    target = -0.5 * tolerance / math.sqrt(2.0)

    def lowest(t: float) -> float:
        low = math.inf
        for _, _, S0, D in blocks:
            low = min(low, float(_eigvalsh_min(S0 + t * D)))
        if rows.size:
            low = min(low, float(np.min(base[rows] + t * d[rows])))
        return low

    # the limit as t grows: the slack compressed to the common null space of
    # the directions (the rest rises without bound)
    limit = math.inf
    for _, _, S0, D in blocks:
        lam, Q = np.linalg.eigh(D)
        null = Q[:, lam <= _ZERO_EIG_RTOL * D.shape[0] * max(lam[-1], 0.0)]
        if null.shape[1]:
            limit = min(limit, float(_eigvalsh_min(null.T @ S0 @ null)))
    if limit < target:
        target = 1.5 * limit  # the best the face allows, with a margin
    t = 0.0
    if lowest(0.0) < target:
        scale = max(max((float(np.abs(D).max()) for _, _, _, D in blocks), default=0.0),
                    float(np.max(d[rows], initial=0.0)), 1e-300)
        hi_t = max(abs(lowest(0.0)) / scale, 1e-12)
        low = lowest(hi_t)
        for _ in range(_MAX_DOUBLINGS):
            if low >= target:
                break
            # the smallest eigenvalue of S0 + t D is concave and, D being in
            # the cone, nondecreasing in t: once a doubling does not raise
            # it, rounding (of t D) has taken over and longer steps only
            # make the point worse (the step reached 1e30 on a quadratic
            # assignment at eps 1e-8): the best step so far is kept
            higher = lowest(2.0 * hi_t)
            if not higher > low:
                break
            hi_t, low = 2.0 * hi_t, higher
        lo_t = hi_t / 2.0 if lowest(hi_t / 2.0) < target else 0.0
        while low >= target and hi_t - lo_t > _STEP_RTOL * hi_t:
            mid = 0.5 * (lo_t + hi_t)
            if lowest(mid) >= target:
                hi_t = mid
            else:
                lo_t = mid
        t = hi_t
    x += t * h
    s = np.zeros(problem.m)
    s[level.copy_old] = s_red[level.copy_new]
    for (old, n, S0, D) in blocks:
        lam, Q = np.linalg.eigh(S0 + t * D)
        s[old] = _svec_stack((Q * np.maximum(lam, 0.0)) @ Q.T)
    if rows.size:
        s[rows] = np.maximum(base[rows] + t * d[rows], 0.0)
    return x, s


def _free_directions(level: _Level) -> np.ndarray:
    """The directions of x the reduced problem does not see (the null space
    of its A, in the level's columns, x_column = 0), kept on the level; an
    empty array when the dense work would be too large."""
    free = level.free
    if free is None and level.dependent is not None:
        # x_j = 1 on a left-out column, minus its weights on the kept ones
        free = np.zeros((level.before.n, level.dependent.size))
        free[level.dependent, np.arange(level.dependent.size)] = 1.0
        free[level.kept_columns] = -level.weights
        level.free = free
    if free is None:
        after = level.after
        free = np.zeros((level.before.n, 0))
        if after.m * after.n <= _DENSE_DOUBLES:
            import scipy.linalg as la

            A = to_csc(after._A).toarray()
            if A.shape[0] > A.shape[1]:
                # the right singular vectors of its triangular factor (a
                # quadratic assignment of order 9, 2145 x 747: 0.23 s against
                # 10 s for the full decomposition of A)
                A = la.qr(A, mode="r", check_finite=False)[0][:A.shape[1]]
            _, sv, Wt = np.linalg.svd(A, full_matrices=True)
            rank = int(np.sum(sv > _NULL_RTOL * max(sv[0] if sv.size else 0.0, 1e-300)))
            null = Wt[rank:].T
            free = np.zeros((level.before.n, null.shape[1]))
            free[level.kept_columns] = null
        level.free = free
    return free


def _off_face_least(level: _Level, x: np.ndarray, times, homogeneous: bool) -> np.ndarray:
    """x moved along the directions the reduced problem does not see so
    that the slack's parts off the faces (the blocks less V V'S V V') are
    least in the Frobenius norm. A combination's reduced problem leaves many
    such directions (a quadratic-assignment relaxation of order 5: 59 of 135
    columns), along which the splitting iterates drift (to 1e6 there); the
    parts they put off the face couple with the slack's zero eigenvalues on
    it, and no finite step along the certificate then brings the slack into
    the cone. Moving along them changes no residual of the reduced problem."""
    free = _free_directions(level)
    if not free.shape[1]:
        return x
    base = (0.0 if homogeneous else level.before.b) - times(x)
    moved = np.stack([times(free[:, j]) for j in range(free.shape[1])], axis=1)
    lhs, rhs = [], []
    for old, _, face in level.faces:
        V = face.V

        def off(M):  # (.., k, k) less its face part
            return M - V @ (V.T @ M @ V) @ V.T

        lhs.append(off(smat(moved[old].T)).reshape(free.shape[1], -1).T)
        rhs.append(off(smat(base[old])).ravel())
    # the slack is base - moved g
    g = np.linalg.lstsq(np.vstack(lhs), np.concatenate(rhs), rcond=None)[0]
    return x + free @ g


def _eigvalsh_min(M: np.ndarray) -> float:
    import scipy.linalg as la

    if M.shape[0] == 0:
        return math.inf
    return float(la.eigh(M, eigvals_only=True, subset_by_index=[0, 0], driver="evr")[0])


def find_reduction(problem: Problem, combinations: bool = True,
                   time_limit: float = 0.0) -> Optional[Reduction]:
    """The chain of reductions of ``problem`` (None when no certificate is
    found), each found on the problem the previous ones left: first columns
    whose direction lies in K, then (``combinations``) a combination of
    columns found by the auxiliary program of _facial_search, whose budget
    is a share of ``time_limit`` (0: none)."""
    if not problem.cones.psd:
        return None
    with _one_blas_thread():
        return _reductions(problem, combinations, time_limit)


def _reductions(problem: Problem, combinations: bool, time_limit: float) -> Optional[Reduction]:
    from ._facial_search import find_combination

    levels: List[_Level] = []
    searches: List[Tuple[int, float]] = []
    current = problem
    while len(levels) < _MAX_LEVELS:
        level = None
        for k, sign in _candidates(current):
            bases = _certificate(current, k, sign)
            if bases is None:
                continue
            try:
                level = _reduce(current, k, _unit(current.n, k, sign), bases)
            except _NothingLeft:
                continue
            break
        if level is None and combinations:
            found = find_combination(current, time_limit)
            if found is not None:
                searches.append((found.iterations, found.seconds))
                level = _combination_level(current, found)
        if level is None:
            break
        levels.append(level)
        current = level.after
    if not levels:
        return None
    reduction = Reduction(problem, levels)
    reduction.summary["combinations"] = len(searches)
    reduction.summary["search_iterations"] = sum(it for it, _ in searches)
    reduction.summary["dependent_columns"] = int(sum(
        0 if level.dependent is None else level.dependent.size for level in levels))
    return reduction


def _combination_level(problem: Problem, found) -> Optional[_Level]:
    """The level of a combination certificate (None when its blocks' null
    spaces are not clear or nothing would be left)."""
    bases = {}
    for index, D in found.blocks.items():
        V = _null_basis(D)
        if V is None:
            return None
        bases[index] = V
    k = int(np.argmax(np.abs(found.h)))
    try:
        level = _reduce(problem, k, found.h, bases, found.dropped)
    except _NothingLeft:
        return None
    _independent_columns(level)
    return level


def _costs_follow(level: _Level, c: np.ndarray) -> bool:
    """Whether the cost c (of the level's columns) of each left-out column is
    its weights times the kept columns' costs: otherwise moving along the
    column's free direction changes the cost and no constraint of the
    reduced problem (which would then be unbounded), and leaving it out
    would hide that."""
    kept, dep = c[level.kept_columns], c[level.dependent]
    gap = _inf(dep - level.weights.T @ kept)
    scale = max(_inf(c), 1e-300) * (1.0 + float(np.abs(level.weights).sum(axis=0).max(initial=0.0)))
    return gap <= 1e-9 * scale


def _independent_columns(level: _Level) -> None:
    """Leaves out of a combination's reduced problem the columns that are
    combinations of others there (their costs following, no quadratic
    term), in place. The face map of a combination leaves many (a
    quadratic-assignment relaxation of order 8: 528 columns of rank 385),
    and the splitting iteration lets x drift along them with no residual
    to stop it (to 1e5 there, amplified by the acceleration): 4,675
    iterations (4.5 s) at eps 1e-6 with them, 350 (0.23 s) without.
    Skipped when the dense work would be too large."""
    import scipy.linalg as la

    after = level.after
    if after._P is not None or after.m * after.n > _DENSE_DOUBLES or after.n < 2:
        return
    A = to_csc(after._A).toarray()
    R, order = la.qr(A, mode="r", pivoting=True, check_finite=False)
    diag = np.abs(np.diag(R))
    rank = int(np.sum(diag > _NULL_RTOL * max(float(diag[0]) if diag.size else 0.0, 1e-300)))
    if rank == 0 or rank == after.n:
        return
    keep, out = order[:rank], order[rank:]
    W = la.solve_triangular(R[:rank, :rank], R[:rank, rank:], check_finite=False)
    if _inf(A[:, keep] @ W - A[:, out]) > 1e-9 * max(_inf(A), 1e-300):
        return
    # kept columns in their order, the weights' rows with them
    sort = np.argsort(keep)
    keep, W = keep[sort], W[sort]
    before_kept = level.kept_columns
    trial = _Level(level.before, after, level.column, level.direction, level.copy_old,
                   level.copy_new, level.faces, level.dropped, before_kept[keep],
                   dependent=before_kept[out], weights=W)
    if not _costs_follow(trial, level.before.c):
        return
    sub = A[:, keep]
    col_of, row_of = np.nonzero(sub.T)  # (by column, as A is stored)
    A_new = parts_from_entries(row_of, col_of, sub[row_of, col_of], (after.m, keep.size),
                               ordered=True)
    c = after.c[keep]
    c.flags.writeable = False
    level.after = Problem._checked(None, c, A_new, after.b, after.cones,
                                   convex=after._nonconvex_reason() is None)
    level.kept_columns, level.dependent, level.weights = trial.kept_columns, trial.dependent, W


def _inf(v) -> float:
    return float(np.abs(v).max()) if v.size else 0.0


# statuses of the extension by the vectors they carry
_INFEASIBLE = (-2, -7)
_UNBOUNDED = (-1, -6)


def recovered_result(reduction: Reduction, raw: Dict[str, Any], tol, norms) -> Dict[str, Any]:
    """The extension's result dictionary of the reduced problem turned into
    the caller's: x, y, s mapped back and every residual, objective and
    certificate measure computed afresh from them on the caller's data.
    info["facial_reduction"] records the reduction; its "fallback" is True
    when the reduced solve ended solved, infeasible or unbounded but the
    mapped point does not pass that test in the caller's terms (the caller
    then solves the problem as given)."""
    from ._accuracy import _products

    problem = reduction.problem
    info = dict(raw["info"])
    status = info["status_val"]
    x, y, s = raw["x"], raw["y"], raw["s"]
    a = max(1e-18, _inf(problem._A.data))
    if status in _INFEASIBLE:
        kind, tolerance = "infeasible", 0.0
    elif status in _UNBOUNDED:
        kind = "unbounded"
        ctx = abs(float(reduction.reduced.c @ x)) if np.all(np.isfinite(x)) else 0.0
        tolerance = 0.5 * tol.eps_infeas * ctx / max(1.0, norms.c / a)
    else:
        kind = "solution"
        # the primal tolerance at the reduced point's own scale (its b, s
        # and A x): the mapped point's A x and s grow with the dropped
        # variable, which would loosen the relative test without bound
        tolerance = tol.eps_abs + tol.eps_rel * norms.b
        if np.all(np.isfinite(x)) and np.all(np.isfinite(s)):
            Ax_red = _products(reduction.reduced, x, np.zeros(reduction.reduced.m))[0]
            tolerance = tol.eps_abs + tol.eps_rel * max(norms.b, _inf(s), _inf(Ax_red))
    x, y, s = reduction.recover(x, y, s, kind, tolerance)
    met = True
    if kind == "solution" and np.all(np.isfinite(x)) and np.all(np.isfinite(y)) \
            and np.all(np.isfinite(s)):
        Ax, Aty, Px = _products(problem, x, y)
        xPx, ctx, bty = float(x @ Px), float(problem.c @ x), float(problem.b @ y)
        res_pri = _inf(Ax + s - problem.b)
        res_dual = _inf(Px + Aty + problem.c)
        gap = abs(xPx + ctx + bty)
        info.update(res_pri=res_pri, res_dual=res_dual, gap=gap,
                    pobj=0.5 * xPx + ctx, dobj=-0.5 * xPx - bty)
        if status == 1:
            # the core's test, strict, on the caller's data; the primal one
            # at the reduced point's scale
            met = (res_pri < tolerance
                   and res_dual < tol.eps_abs + tol.eps_rel * max(norms.c, _inf(Px), _inf(Aty))
                   and gap < tol.eps_abs + tol.eps_rel * max(abs(xPx), abs(ctx), abs(bty)))
    elif kind == "infeasible" and np.all(np.isfinite(y)):
        from ._accuracy import _transpose_times

        Aty = _transpose_times(problem._A, problem._entry_columns("A"), y, problem._A.data)
        bty = float(problem.b @ y)
        info["res_infeas"] = _inf(Aty) / (1e-18 if bty > -1e-18 else -bty)
        if status == -2:
            met = max(1.0, norms.b / a) * info["res_infeas"] < tol.eps_infeas
    elif kind == "unbounded" and np.all(np.isfinite(x)) and np.all(np.isfinite(s)):
        Ax, _, Px = _products(problem, x, np.zeros(problem.m))
        ctx = float(problem.c @ x)
        dd = 1e-18 if ctx > -1e-18 else -ctx
        info["res_unbdd_a"] = _inf(Ax + s) / dd
        info["res_unbdd_p"] = _inf(Px) / dd
        if status == -1:
            met = (max(1.0, norms.c / a) * info["res_unbdd_a"] < tol.eps_infeas
                   and info["res_unbdd_p"] < tol.eps_infeas)
    record = dict(reduction.summary)
    record["fallback"] = not met
    info["facial_reduction"] = record
    return {"x": x, "y": y, "s": s, "info": info}


def strict_ratio(result, problem: Problem, tol, norms) -> float:
    """The worst convergence measure of a point over its tolerance at the
    data's own scale (||b||, ||c||, |c'x| and |b'y|), not at that of A x and
    s, which grow without bound along a dropped variable: what decides which
    of two points of a reduced problem is nearer a solution."""
    from ._accuracy import _over, _products

    x, y, s = result.x, result.y, result.s
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(y)) and np.all(np.isfinite(s))):
        return math.inf
    Ax, Aty, Px = _products(problem, x, y)
    ctx, bty = float(problem.c @ x), float(problem.b @ y)
    return max(_over(_inf(Ax + s - problem.b), tol.eps_abs + tol.eps_rel * norms.b),
               _over(_inf(Px + Aty + problem.c),
                     tol.eps_abs + tol.eps_rel * max(norms.c, _inf(Aty))),
               _over(abs(float(x @ Px) + ctx + bty),
                     tol.eps_abs + tol.eps_rel * max(abs(ctx), abs(bty))))
