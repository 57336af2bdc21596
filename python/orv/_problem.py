"""The problem data, checked and converted once at the boundary."""
from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Mapping, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._cones import Cones

if TYPE_CHECKING:
    from scipy.sparse import csc_array as CscArray

__all__ = ["Problem", "MatrixLike", "VectorLike"]

#: A dense 2-D array (or nested sequences) or any scipy.sparse matrix/array.
MatrixLike = Any
#: A 1-D array of real numbers (a column or row vector is accepted too).
VectorLike = npt.ArrayLike

# P is accepted as symmetric when its two triangles agree to this fraction of
# its largest entry (products like G @ G.T are symmetric only to rounding).
_SYMMETRY_RTOL = 1e-9


def _sparse():
    import scipy.sparse  # deferred: `import orv` stays quick

    return scipy.sparse


def _real_dtype(dtype: np.dtype, name: str) -> None:
    # booleans are refused, not read as 0/1: a mask passed by mistake would
    # otherwise become a silently different problem
    if dtype.kind not in "iuf":
        what = "complex" if dtype.kind == "c" else str(dtype)
        raise TypeError(f"{name} must hold real numbers, got {what} entries")


def _real_array(value, name: str, expected: str) -> np.ndarray:
    """The dense array of value, which must hold real numbers; ``expected``
    says what the argument should be."""
    if value is None or isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be {expected}, got {type(value).__name__}")
    try:
        arr = np.asarray(value)
    except Exception as exc:  # ragged lists and the like
        raise TypeError(f"{name} must be {expected}: {exc}") from None
    if arr.dtype.kind == "O":
        # older NumPy turns a ragged list into an array of lists instead of
        # refusing it: the same refusal as the newer versions give
        if any(isinstance(v, (list, tuple, np.ndarray)) for v in arr.flat):
            raise TypeError(f"{name} must be {expected}: its rows differ in length")
        try:
            arr = arr.astype(np.float64)
        except (TypeError, ValueError):
            raise TypeError(f"{name} must hold real numbers") from None
    _real_dtype(arr.dtype, name)
    return arr


def _first_nonfinite(M, name: str) -> None:
    finite = np.isfinite(M.data)
    if finite.all():
        return
    bad = np.flatnonzero(~finite)
    if bad.size:
        k = bad[0]
        col = int(np.searchsorted(M.indptr, k, side="right") - 1)
        raise ValueError(f"{name} has a non-finite entry ({M.data[k]}) at row "
                         f"{int(M.indices[k])}, column {col}")


class CscParts(NamedTuple):
    """The arrays of a float64 CSC matrix with sorted row indices, no
    duplicates and no explicit zeros.  Conversions work on these and build a
    scipy array once at the end: scipy's constructors and operations cost
    tens of microseconds each, more than a small problem's whole set-up."""
    data: np.ndarray
    indices: np.ndarray  # int64
    indptr: np.ndarray   # int64
    shape: Tuple[int, int]

    @property
    def nnz(self) -> int:
        """The number of stored entries."""
        return int(self.data.size)


def parts_from_entries(rows, cols, values, shape, ordered: bool = False) -> CscParts:
    """The matrix of the distinct entries (rows[k], cols[k]) = values[k];
    zeros are dropped. ``ordered``: they come by column and, within a
    column, by row already."""
    values = np.asarray(values, dtype=np.float64)
    rows, cols = np.asarray(rows, dtype=np.int64), np.asarray(cols, dtype=np.int64)
    keep = values != 0
    if not keep.all():
        rows, cols, values = rows[keep], cols[keep], values[keep]
    if not ordered and cols.size > 1:
        order = np.lexsort((rows, cols))
        rows, cols, values = rows[order], cols[order], values[order]
    n = shape[1]
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.bincount(cols, minlength=n).cumsum(out=indptr[1:])
    return CscParts(values, rows, indptr, (int(shape[0]), int(n)))


def dense_parts(arr: np.ndarray) -> CscParts:
    """The parts of a dense 2-D array's nonzero entries."""
    # the nonzero entries of the transpose come by column of arr, then by row
    cols, rows = np.nonzero(arr.T)
    n = arr.shape[1]
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.bincount(cols, minlength=n).cumsum(out=indptr[1:])
    return CscParts(arr[rows, cols].astype(np.float64, copy=False),
                    rows.astype(np.int64, copy=False), indptr, (int(arr.shape[0]), int(n)))


def to_csc(parts: CscParts):
    """The scipy CSC array of parts (which it takes over)."""
    M = _sparse().csc_array((parts.data, parts.indices, parts.indptr), shape=parts.shape)
    M.has_sorted_indices = True
    M.has_canonical_format = True
    return M


def _columns(M) -> np.ndarray:
    """The column of each stored entry of a CSC matrix (or CscParts)."""
    return np.arange(M.shape[1]).repeat(M.indptr[1:] - M.indptr[:-1])


def csc_parts(value, name: str) -> CscParts:
    """The parts of a float64 CSC copy of a dense or sparse matrix,
    duplicates summed, explicit zeros dropped, indices sorted.  Parts built
    by this package's own conversions are taken as they are."""
    if isinstance(value, CscParts):
        return value
    sp = _sparse()
    if sp.issparse(value):
        _real_dtype(value.dtype, name)
        if (value.format == "csc" and value.dtype == np.float64 and value.has_canonical_format):
            parts = CscParts(value.data.copy(), value.indices.astype(np.int64),
                             value.indptr.astype(np.int64), value.shape)
            if parts.data.all():
                return parts
            return parts_from_entries(parts.indices, _columns(parts), parts.data, parts.shape,
                                      ordered=True)
        M = sp.csc_array(value, dtype=np.float64, copy=True)
        M.sum_duplicates()  # also sorts the indices
        M.eliminate_zeros()
        return CscParts(M.data, M.indices.astype(np.int64), M.indptr.astype(np.int64), M.shape)
    arr = _real_array(value, name, "a 2-D array or a scipy.sparse matrix")
    if arr.ndim != 2:
        raise ValueError(f"{name} must be two-dimensional, got shape {arr.shape}")
    return dense_parts(arr)


def _as_csc(value, name: str):
    """A float64 CSC copy of a dense or sparse matrix, duplicates summed,
    explicit zeros dropped, indices sorted."""
    return to_csc(csc_parts(value, name))


def stack_rows(blocks, n: int) -> CscParts:
    """The matrix of blocks of n columns each (CSC matrices or CscParts),
    one below the other."""
    rows, cols, values, offset = [], [], [], 0
    for M in blocks:
        rows.append(M.indices.astype(np.int64) + offset)
        cols.append(_columns(M))
        values.append(M.data)
        offset += M.shape[0]
    # a stable sort by column keeps each column's rows in block order
    cols_all = np.concatenate(cols)
    order = np.argsort(cols_all, kind="stable")
    return parts_from_entries(np.concatenate(rows)[order], cols_all[order],
                              np.concatenate(values)[order], (offset, n), ordered=True)


def rows_of(A, rows: np.ndarray) -> CscParts:
    """The matrix whose row k is row ``rows[k]`` of A (a CSC matrix or
    CscParts), with sorted row indices."""
    new_index = np.empty_like(rows)
    new_index[rows] = np.arange(rows.size)
    return parts_from_entries(new_index[A.indices], _columns(A), A.data, A.shape)


def all_finite(v: np.ndarray) -> bool:
    """Whether every entry of a float array is finite: the one quick test of
    the package's usual inputs (isfinite, not a sum: a sum may overflow on
    finite entries, and the floating-point state a sum would need set costs
    more than the test itself)."""
    return bool(np.isfinite(v).all())


def _as_vector(value, name: str, length: int, against: str, *,
               infinite: bool = False) -> np.ndarray:
    """The one check of every vector argument of the package: real numbers
    (no booleans, strings or complex values; a sparse, column or row vector
    is flattened), ``length`` entries (``against`` says why), all finite
    (with ``infinite``, +-inf allowed and only NaN refused). Returns a
    read-only float64 copy."""
    if (type(value) is np.ndarray and value.dtype == np.float64 and value.shape == (length,)):
        # the usual case in a few operations; a fault is named below
        arr = value.copy()
        if all_finite(arr):
            arr.flags.writeable = False
            return arr
    if hasattr(value, "toarray") and hasattr(value, "nnz") and _sparse().issparse(value):
        value = value.toarray()
    arr = _real_array(value, name, "a 1-D array of real numbers")
    if arr.ndim == 2 and 1 in arr.shape:  # a column or row vector
        arr = arr.reshape(-1)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    if arr.size != length:
        raise ValueError(f"{name} has {arr.size} entries but {against}")
    arr = np.array(arr, dtype=np.float64)
    _refuse_nonfinite(arr, name, infinite)
    arr.flags.writeable = False
    return arr


def _as_vectors(values, name: str, length: int, against: str) -> np.ndarray:
    """A stack of vectors (a 2-D array or a sequence of vectors, one per
    row), each checked as :func:`_as_vector` checks one."""
    arr = _real_array(values, name, "a sequence of vectors of real numbers")
    if arr.ndim != 2 or arr.shape[1] != length:
        raise ValueError(f"{name} must hold one vector of {length} entries per point "
                         f"({against}), got shape {arr.shape}")
    arr = np.array(arr, dtype=np.float64)
    _refuse_nonfinite(arr, name, False)
    arr.flags.writeable = False
    return arr


def _refuse_nonfinite(arr: np.ndarray, name: str, infinite: bool) -> None:
    bad = np.isnan(arr) if infinite else ~np.isfinite(arr)
    if bad.any():
        where = np.argwhere(bad)[0]
        row = f"[{where[0]}]" if arr.ndim == 2 else ""
        raise ValueError(f"{name}{row} has a non-finite entry ({arr[tuple(where)]}) "
                         f"at index {where[-1]}")


def _read_only(M):
    """M (a scipy matrix or CscParts) with its stored arrays made read-only
    (like b and c)."""
    for part in (M.data, M.indices, M.indptr):
        part.flags.writeable = False
    return M


_MISSING = object()

# Rounding allowances of the convexity test. A diagonal entry below
# -_DIAG_RTOL max|P| is a real negative curvature; so is a 2 x 2 principal
# minor P_ii P_jj - P_ij^2 below -_MINOR_RTOL P_ii P_jj - tiny (an entry of
# G G' carries a relative rounding error of about n machine epsilons, which
# this allows for n up to about 10^8), and, in the thorough test, a smallest
# eigenvalue below -_DIAG_RTOL sqrt(n) max|P|.
_DIAG_RTOL = 1e-9
_MINOR_RTOL = 1e-7
# Up to this order P is tested completely before every set-up (a Cholesky
# factorisation: 15-50 us); up to the larger one its smallest eigenvalue is
# computed once a set-up has failed, to name the cause.
_DENSE_TEST_ALWAYS = 64
_DENSE_TEST_MAX = 4000
def _lower_dense(P, cols):
    """The dense lower triangle of the symmetric matrix of the stored upper
    triangle P (what LAPACK's symmetric routines read with UPLO = "L")."""
    n = P.shape[0]
    lower = np.zeros((n, n), order="F")
    lower[cols, P.indices] = P.data
    return lower


def _factors_shifted(lower: np.ndarray, data: np.ndarray) -> bool:
    """Whether the Cholesky factorisation of the symmetric matrix whose
    lower triangle ``lower`` holds (Fortran order, overwritten), plus
    1e-9 sqrt(n) max|P| I, succeeds: the complete test of an order up to
    64; ``data`` holds P's entries (for max|P|)."""
    from scipy.linalg.lapack import dpotrf  # (numpy's wrapper costs 5x more)

    n = lower.shape[0]
    # (its diagonal, a view: every (n + 1)-th entry in column order)
    lower.ravel(order="F")[::n + 1] += _DIAG_RTOL * math.sqrt(n) * max(data.max(), -data.min())
    return dpotrf(lower, lower=1, clean=0, overwrite_a=1)[1] == 0


def nonconvex_reason(P, thorough: bool = False) -> Optional[str]:
    """Why the stored upper triangle P is not positive semidefinite, or None.

    Up to order 64 P is tested completely (a Cholesky factorisation of P +
    1e-9 sqrt(n) max|P| I, which succeeds for every positive semidefinite
    P). Larger ones are tested in O(nnz): the diagonal entries and the 2 x 2
    principal minors of the stored off-diagonal entries, necessary
    conditions that a negative-definite P or a negative diagonal entry
    fails; with ``thorough`` (used once the set-up has failed, to name the
    cause), also the smallest eigenvalue up to order 4000."""
    if P is None or P.nnz == 0:
        return None
    n = P.shape[0]
    data, rows, indptr = P.data, P.indices, P.indptr
    cols = np.arange(n).repeat(indptr[1:] - indptr[:-1])
    # (max|P| is formed only when needed: it sets the rounding allowances)
    complete = n <= _DENSE_TEST_ALWAYS
    if complete and not thorough and _factors_shifted(_lower_dense(P, cols), data):
        return None
    # the reason, in the plainest terms that show it
    on = rows == cols
    diagonal = np.zeros(n)
    diagonal[rows[on]] = data[on]  # the stored form has no duplicates
    i = int(diagonal.argmin())
    if diagonal[i] < 0 and diagonal[i] < -_DIAG_RTOL * np.abs(data).max():
        return f"P[{i}, {i}] = {diagonal[i]:.6g} is negative"
    off = ~on
    if off.any():
        r, c, v = rows[off], cols[off], data[off]
        dd = diagonal[r] * diagonal[c]
        det = dd - v * v
        excess = det + _MINOR_RTOL * dd
        k = int(excess.argmin())
        if excess[k] < 0 and excess[k] + (_DIAG_RTOL * np.abs(data).max()) ** 2 < 0:
            return (f"its 2 x 2 principal submatrix of rows {int(r[k])} and {int(c[k])} "
                    f"has determinant {det[k]:.6g}")
    if n > _DENSE_TEST_MAX or not (thorough or complete):
        return None
    smallest = float(np.linalg.eigvalsh(_lower_dense(P, cols), UPLO="L")[0])
    if smallest < -_DIAG_RTOL * np.sqrt(n) * np.abs(data).max():
        return f"its smallest eigenvalue is {smallest:.6g}"
    return None


@functools.lru_cache(maxsize=8)
def _upper_pattern(n: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Row and column of every entry of an n x n upper triangle, by column
    and within a column by row, and its column starts (read-only)."""
    cols = np.arange(n).repeat(np.arange(1, n + 1))
    rows = np.arange(cols.size) - (cols * (cols + 1)) // 2
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.arange(1, n + 1).cumsum(out=indptr[1:])
    for part in (rows, cols, indptr):
        part.flags.writeable = False
    return rows, cols, indptr


def _p_upper(P, n: int) -> Tuple[CscParts, bool]:
    """The stored upper triangle of the caller's P, and whether P is known
    to pass the convexity test already (a small dense P is tested here,
    where it is at hand as a dense array)."""
    if (type(P) is np.ndarray and P.dtype == np.float64 and P.shape == (n, n)
            and np.isfinite(P).all() and (P == P.T).all()):
        # a dense symmetric P, the common small case: its upper half as it is
        if n <= _DENSE_TEST_ALWAYS:
            rows, cols, indptr = _upper_pattern(n)
            data = P[rows, cols]
            if data.all():  # (no zeros to leave out)
                # (P's own lower triangle, as the test reads it)
                return CscParts(data, rows, indptr, (n, n)), \
                    _factors_shifted(np.array(P, order="F"), data)
        return dense_parts(np.triu(P)), False
    return _upper_triangle(csc_parts(P, "P"), n), False


def _raise_asymmetric(P: CscParts, i: int, j: int) -> None:
    full = to_csc(P)
    raise ValueError(
        f"P is not symmetric: P[{i}, {j}] = {full[i, j]} but P[{j}, {i}] = {full[j, i]} "
        "(the largest asymmetry); give a symmetric P or only its upper triangle")


def _upper_triangle(P, n: int):
    """The upper triangle of the symmetric matrix P stands for: P itself when
    it has no entries below the diagonal, the transpose of a lower triangle,
    or the upper half of a full symmetric P (all as CscParts)."""
    if P.shape != (n, n):
        raise ValueError(f"P has shape {P.shape} but A has {n} columns, so P must be "
                         f"{n} x {n}")
    _first_nonfinite(P, "P")
    rows, cols, data = P.indices, _columns(P), P.data
    below, above = rows > cols, rows < cols
    if not below.any():
        return P
    if not above.any():
        return parts_from_entries(cols, rows, data, (n, n))
    largest = float(np.max(np.abs(data)))
    # P' in the same layout: when it stores the same positions (the usual
    # full symmetric P), the upper half of (P + P')/2 and the asymmetry come
    # entry by entry
    by_row = np.argsort(rows, kind="stable")
    if (np.array_equal(cols[by_row], rows)
            and np.array_equal(np.bincount(rows, minlength=n), np.diff(P.indptr))):
        mirrored = data[by_row]
        asymmetry = np.where(above, data - mirrored, 0.0)
        k = int(np.argmax(np.abs(asymmetry)))
        if abs(asymmetry[k]) > _SYMMETRY_RTOL * largest:
            _raise_asymmetric(P, int(rows[k]), int(cols[k]))
        keep = ~below
        return parts_from_entries(rows[keep], cols[keep], ((data + mirrored) * 0.5)[keep],
                                  (n, n), ordered=True)
    # otherwise by position: the entries of both triangles at their upper
    # position, (P + P')/2 and the asymmetry P - P' there
    on = rows == cols
    keys = np.concatenate([rows[above] * n + cols[above], cols[below] * n + rows[below]])
    upper_values, lower_values = data[above], data[below]
    pairs, where = np.unique(keys, return_inverse=True)
    sums = np.bincount(where, weights=np.concatenate([upper_values, lower_values]),
                       minlength=pairs.size)
    asymmetry = np.bincount(where, weights=np.concatenate([upper_values, -lower_values]),
                            minlength=pairs.size)
    k = int(np.argmax(np.abs(asymmetry)))
    if abs(asymmetry[k]) > _SYMMETRY_RTOL * largest:
        _raise_asymmetric(P, *divmod(int(pairs[k]), n))
    i, j = np.divmod(pairs, n)
    return parts_from_entries(np.concatenate([rows[on], i]), np.concatenate([cols[on], j]),
                              np.concatenate([data[on], sums * 0.5]), (n, n))


@dataclass(frozen=True, eq=False, init=False)
class Problem:
    """A cone program: minimise ½ x'Px + c'x subject to Ax + s = b, s in K.

    The data are checked and converted once, here: A and P may be dense 2-D
    arrays or any ``scipy.sparse`` format and are stored as float64
    ``scipy.sparse.csc_array`` with sorted indices and no explicit zeros; P
    is stored as its upper triangle (a full symmetric P, an upper or a lower
    triangle are all accepted; ``None`` means no quadratic term); their
    stored arrays are read-only, and b and c become read-only float64
    vectors. Boolean entries are refused (a mask is not a matrix of 0/1
    coefficients by accident). Whether P is positive semidefinite is
    checked when a :class:`orv.Solver` is set up for the problem. A Problem is plain data: it pickles,
    compares by identity, and ``dataclasses.replace(problem, b=...)`` gives a
    checked new one.

    Parameters
    ----------
    P : array_like, sparse matrix or None
        n x n positive semidefinite cost matrix.
    c : array_like
        Linear cost, n entries.
    A : array_like or sparse matrix
        m x n constraint matrix (m, n >= 1).
    b : array_like
        Right-hand side, m entries.
    cones : orv.Cones or dict
        The cone K, m rows in all; a dict may use the extension's raw keys
        (see :meth:`orv.Cones.from_dict`).

    Raises
    ------
    TypeError
        An argument of the wrong kind (not an array, complex entries, ...).
    ValueError
        Wrong shapes, non-finite entries, an asymmetric P, or cones whose row
        count differs from the rows of A; the message names the argument.
    """

    # the stored types; __init__ takes the accepted input forms
    P: Optional[CscArray]
    c: npt.NDArray[np.float64]
    A: CscArray
    b: npt.NDArray[np.float64]
    cones: Cones

    def __init__(self, P: Optional[MatrixLike], c: VectorLike, A: MatrixLike, b: VectorLike,
                 cones: Union[Cones, Mapping[str, Any]]) -> None:
        A = csc_parts(A, "A")
        m, n = A.shape
        if m < 1 or n < 1:
            raise ValueError(f"A has shape {A.shape}; it needs at least one row and one column")
        _first_nonfinite(A, "A")
        P, convex = (None, True) if P is None else _p_upper(P, n)
        c = _as_vector(c, "c", n, f"A has {n} columns")
        b = _as_vector(b, "b", m, f"A has {m} rows")
        checked = Cones.from_dict(cones)
        if checked.rows != m:
            raise ValueError(f"cones describe {checked.rows} rows but A has {m} rows")
        self._store(P, c, A, b, checked, convex)

    @classmethod
    def _checked(cls, P: Optional[CscParts], c: np.ndarray, A: CscParts, b: np.ndarray,
                 cones: Cones, convex: bool = False) -> "Problem":
        """The problem of data this package has checked and converted
        already: P the upper triangle's parts (or None), A's parts, b and c
        read-only float64 vectors, cones of A's rows; ``convex``: P passed
        the convexity test."""
        new = object.__new__(cls)
        new._store(P, c, A, b, cones, convex)
        return new

    def _store(self, P: Optional[CscParts], c: np.ndarray, A: CscParts, b: np.ndarray,
               cones: Cones, convex: bool) -> None:
        # The matrices are kept as the CSC arrays the extension takes; the
        # scipy arrays A and P are built when they are first read (scipy's
        # constructors cost more than a small problem's whole set-up).
        put = object.__setattr__
        put(self, "_A", _read_only(A))
        put(self, "_P", None if P is None else _read_only(P))
        put(self, "c", c)
        put(self, "b", b)
        put(self, "cones", cones)
        # what is worked out from the matrices once (the verdict of
        # _nonconvex_reason, the column of each entry), in one holder shared
        # by the problems of new vectors made from this one: they have its
        # matrices
        put(self, "_derived", {"reason": None} if convex else {})

    if not TYPE_CHECKING:  # (type checkers see A and P as the fields above)
        def __getattr__(self, name: str):
            # only for what is not in the instance yet: the scipy arrays
            if name in ("A", "P"):
                parts = self.__dict__.get("_" + name, _MISSING)
                if parts is not _MISSING:
                    matrix = None if parts is None else _read_only(to_csc(parts))
                    object.__setattr__(self, name, matrix)
                    return matrix
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def _nonconvex_reason(self, thorough: bool = False) -> Optional[str]:
        """nonconvex_reason of P; the quick test's verdict is kept (P does
        not change, and the problems of new vectors made from this one share
        it both ways)."""
        if thorough:
            return nonconvex_reason(self._P, thorough=True)
        derived = self._derived_holder()
        if "reason" not in derived:
            derived["reason"] = nonconvex_reason(self._P)
        return derived["reason"]

    def _entry_columns(self, name: str) -> np.ndarray:
        """The column of each stored entry of A or P (``name``), kept."""
        derived = self._derived_holder()
        key = name + " columns"
        if key not in derived:
            columns = _columns(self.__dict__["_" + name])
            columns.flags.writeable = False
            derived[key] = columns
        return derived[key]

    def _derived_holder(self) -> dict:
        derived = self.__dict__.get("_derived")
        if derived is None:  # (a problem pickled without one)
            derived = {}
            object.__setattr__(self, "_derived", derived)
        return derived

    def __getstate__(self):
        # the scipy arrays are rebuilt from the parts when read
        return {k: v for k, v in self.__dict__.items() if k not in ("A", "P")}

    def __setstate__(self, state) -> None:
        for name, value in state.items():
            object.__setattr__(self, name, value)
        for name in ("A", "P"):  # a problem pickled with its scipy arrays only
            if "_" + name not in self.__dict__:
                matrix = self.__dict__.pop(name)
                parts = None if matrix is None else CscParts(
                    matrix.data, matrix.indices.astype(np.int64), matrix.indptr.astype(np.int64),
                    matrix.shape)
                object.__setattr__(self, "_" + name, parts)
        for vector in (self.b, self.c):
            vector.flags.writeable = False
        for matrix in (self._A, self._P):
            if matrix is not None:
                _read_only(matrix)

    @property
    def m(self) -> int:
        """Number of constraint rows."""
        return self._A.shape[0]

    @property
    def n(self) -> int:
        """Number of variables."""
        return self._A.shape[1]

    def objective(self, x) -> float:
        """½ x'Px + c'x at x."""
        x = np.asarray(x, dtype=np.float64)
        value = float(self.c @ x)
        if self.P is not None:
            Px = self.P @ x
            value += float(x @ Px) - 0.5 * float(x @ (self.P.diagonal() * x))
        return value

    def full_P(self):
        """The symmetric P (sparse), or None."""
        if self.P is None:
            return None
        sp = _sparse()
        # diags, not diags_array: the latter is missing from older SciPy
        return self.P + self.P.T - sp.csc_array(sp.diags(self.P.diagonal()))

    def with_vectors(self, b: Optional[VectorLike] = None,
                     c: Optional[VectorLike] = None) -> "Problem":
        """The same matrices and cones with a new b and/or c (checked)."""
        return self.with_checked_vectors(
            b=None if b is None else _as_vector(b, "b", self.m, f"A has {self.m} rows"),
            c=None if c is None else _as_vector(c, "c", self.n, f"A has {self.n} columns"))

    def with_checked_vectors(self, b: Optional[np.ndarray] = None,
                             c: Optional[np.ndarray] = None) -> "Problem":
        """with_vectors for vectors already checked as it checks them
        (read-only float64 copies of the right length, finite)."""
        new = object.__new__(Problem)
        new.__dict__.update(self.__dict__)  # the checked matrices and cones are shared
        if b is not None:
            object.__setattr__(new, "b", b)
        if c is not None:
            object.__setattr__(new, "c", c)
        return new
