"""The cone description and the packing of semidefinite blocks."""
from __future__ import annotations

import difflib
import math
import numbers
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np

__all__ = ["Cones", "ConeBlock", "svec", "smat", "hsvec", "hsmat"]

# the weight of an off-diagonal entry in a packed semidefinite block
SQRT2 = math.sqrt(2.0)

# raw key of the extension's cone dictionary -> field of Cones
_RAW_KEYS = {
    "z": "zero", "l": "nonneg", "q": "soc", "s": "psd", "cs": "complex_psd",
    "ep": "exp", "ed": "dual_exp", "p": "power",
}
_FIELDS = ("zero", "nonneg", "box", "soc", "psd", "complex_psd", "exp", "dual_exp", "power")


class ConeBlock(NamedTuple):
    """One simple cone and the rows it occupies: ``rows`` is a slice into
    b, s and y; ``param`` is the matrix order of a semidefinite block, the
    (lower, upper) bounds of the box and the exponent of a power cone."""
    kind: str
    rows: slice
    param: Any = None


def _count(value, name: str) -> int:
    if type(value) is int and value >= 0:  # the usual case, without the abc checks
        return value
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"Cones.{name} must be a nonnegative integer, got {value!r}")
    if value < 0:
        raise ValueError(f"Cones.{name} must be a nonnegative integer, got {value}")
    return int(value)


def _sizes(value, name: str) -> Tuple[int, ...]:
    if type(value) is tuple and not value:
        return ()
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        value = [value]
    try:
        items = list(value)
    except TypeError:
        raise TypeError(f"Cones.{name} must be a list of nonnegative integers, "
                        f"got {value!r}") from None
    return tuple(_count(v, f"{name}[{k}]") for k, v in enumerate(items))


def _bounds(value, name: str) -> np.ndarray:
    try:
        arr = np.array(value, dtype=np.float64, ndmin=1)
    except (TypeError, ValueError):
        raise TypeError(f"Cones.box {name} bounds must be real numbers, got {value!r}") from None
    if arr.ndim != 1:
        raise ValueError(f"Cones.box {name} bounds must be one-dimensional, got shape {arr.shape}")
    return arr


@dataclass(frozen=True, eq=False)
class Cones:
    """The cone K of ``A x + s = b, s in K``: a product of simple cones whose
    rows follow one another in the order of the fields.

    Parameters
    ----------
    zero : int
        Rows with s = 0 (equality constraints); y is free there.
    nonneg : int
        Rows with s >= 0.
    box : (lower, upper) or None
        Box cone {(t, x) : t >= 0, t*lower <= x <= t*upper} of ``len(lower)
        + 1`` rows: first the scale entry t, then x. Bounds may be infinite
        (-inf below, +inf above). Scalars broadcast against the other bound.
    soc : list of int
        Second-order cones {(t, x) : ||x||_2 <= t}, one length each (t first).
    psd : list of int
        Real semidefinite cones, one matrix order k each; a block has
        k(k+1)/2 rows packed by :func:`svec` (lower triangle by columns,
        off-diagonal entries times sqrt(2)).
    complex_psd : list of int
        Complex Hermitian semidefinite cones, one order k each; a block has
        k*k rows packed by :func:`hsvec`.
    exp : int
        Primal exponential cones, 3 rows (x, y, z) each:
        closure{y exp(x/y) <= z, y > 0}.
    dual_exp : int
        Dual exponential cones, 3 rows each.
    power : list of float
        Power cones, 3 rows (x, y, z) each: x^a y^(1-a) >= |z|, x, y >= 0 for
        an exponent a in [0, 1]; an entry -a means the dual power cone of a.
    order : tuple, optional
        The order of the rows when it is not the fixed order of the fields
        above: set by :meth:`from_list`, which see.

    The extension ``_orv_dense`` takes the rows only in the fixed order of
    the fields (zero, nonnegative, box, second-order, semidefinite, complex
    semidefinite, exponential, dual exponential, power). Cones built by
    :meth:`from_list` take them in any order: :class:`orv.Solver` hands the
    rows of A and b to the extension in its order and returns y and s in
    the order of the list.
    """

    zero: int = 0
    nonneg: int = 0
    box: Optional[Tuple[Any, Any]] = None
    soc: Sequence[int] = ()
    psd: Sequence[int] = ()
    complex_psd: Sequence[int] = ()
    exp: int = 0
    dual_exp: int = 0
    power: Sequence[float] = ()
    order: Optional[Tuple[Tuple[str, Any], ...]] = None

    def __post_init__(self) -> None:
        put = object.__setattr__
        for name in ("zero", "nonneg", "exp", "dual_exp"):
            put(self, name, _count(getattr(self, name), name))
        for name in ("soc", "psd", "complex_psd"):
            put(self, name, _sizes(getattr(self, name), name))
        put(self, "box", self._checked_box(self.box))
        put(self, "power", self._checked_power(self.power))
        if self.order is not None:
            self._check_order()

    @classmethod
    def _checked(cls, zero: int = 0, nonneg: int = 0,
                 box: Optional[Tuple[np.ndarray, np.ndarray]] = None) -> "Cones":
        """Cones of counts and bounds their maker has checked already: the
        counts nonnegative ints, the box None or two float64 vectors of one
        length (not empty) with lower <= upper, no NaN, lower < +inf and
        upper > -inf (taken over and made read-only)."""
        new = object.__new__(cls)
        if box is not None:
            for bound in box:
                bound.flags.writeable = False
        for name, value in (("zero", zero), ("nonneg", nonneg), ("box", box), ("soc", ()),
                            ("psd", ()), ("complex_psd", ()), ("exp", 0), ("dual_exp", 0),
                            ("power", ()), ("order", None)):
            object.__setattr__(new, name, value)
        return new

    @classmethod
    def from_list(cls, cones: Sequence[Tuple[str, Any]]) -> "Cones":
        """Cones whose rows follow one another in the order of a list, as
        clarabel and other solvers take them, rather than in the fixed order
        of the fields.

        Each entry is (kind, value) with kind a field name or a raw key:
        ``("zero", 2)`` and ``("nonneg", 3)`` give rows (a kind may come
        more than once), ``("box", (lower, upper))`` the box cone (once),
        ``("soc", 4)``, ``("psd", 3)`` and ``("complex_psd", 2)`` one cone
        of that length or order (a list gives several), ``("exp", 2)`` and
        ``("dual_exp", 1)`` that many cones, ``("power", 0.3)`` one power
        cone (a list gives several). For example
        ``Cones.from_list([("nonneg", 3), ("soc", 4), ("zero", 2)])`` has
        the nonnegative rows 0-2, the second-order cone on rows 3-6 and the
        equalities on rows 7-8. A, b, y and s are all in this order; the
        solver reorders the rows for the extension and back.
        """
        if isinstance(cones, (str, bytes, Mapping)):
            raise TypeError("Cones.from_list needs a list of (kind, value) pairs, "
                            f"got {type(cones).__name__}")
        try:
            items = list(cones)
        except TypeError:
            raise TypeError("Cones.from_list needs a list of (kind, value) pairs, "
                            f"got {type(cones).__name__}") from None
        order = []
        for k, item in enumerate(items):
            if not isinstance(item, (tuple, list)) or len(item) != 2:
                raise TypeError(f"Cones.from_list entry {k} must be a pair (kind, value), "
                                f"got {item!r}")
            kind, value = item
            name = _RAW_KEYS.get(kind, kind) if isinstance(kind, str) else kind
            if name not in _FIELDS:
                raise ValueError(_unknown(f"cone kind (entry {k})", str(kind), _FIELDS))
            label = f"from_list[{k}]"
            if name in ("zero", "nonneg", "exp", "dual_exp"):
                value = _count(value, label)
            elif name in ("soc", "psd", "complex_psd"):
                value = _sizes(value, label)
            elif name == "power":
                value = cls._checked_power(value)
            else:
                if any(kind == "box" for kind, _ in order):
                    raise ValueError(f"Cones.from_list entry {k} is a second box cone; "
                                     "there is at most one")
                box = cls._checked_box(value)
                if box is None:  # no bounds: no box cone
                    continue
                value = None
            order.append((name, value))
        counts: Dict[str, Any] = {}
        for name, value in order:
            if name == "box":
                counts["box"] = box
            elif name in ("zero", "nonneg", "exp", "dual_exp"):
                counts[name] = counts.get(name, 0) + value
            else:
                counts[name] = counts.get(name, ()) + value
        return cls(**counts, order=tuple(order))

    def _check_order(self) -> None:
        counts: Dict[str, Any] = {}
        try:
            for name, value in self.order:
                if name in ("zero", "nonneg", "exp", "dual_exp"):
                    counts[name] = counts.get(name, 0) + value
                elif name == "box":
                    counts[name] = counts.get(name, 0) + 1
                else:
                    counts[name] = counts.get(name, ()) + tuple(value)
        except (TypeError, ValueError):
            raise TypeError("Cones.order must be made by Cones.from_list") from None
        for name in _FIELDS:
            have = getattr(self, name)
            if name == "box":
                have = 0 if have is None else 1
            if counts.get(name, type(have)()) != have:
                raise ValueError(f"Cones.order does not give the {name} cones of the fields; "
                                 "build cones in a free order with Cones.from_list")

    @staticmethod
    def _checked_box(box):
        if box is None:
            return None
        try:
            lower, upper = box
        except (TypeError, ValueError):
            raise TypeError("Cones.box must be a pair (lower, upper) of bounds") from None
        lower, upper = _bounds(lower, "lower"), _bounds(upper, "upper")
        try:
            lower, upper = np.broadcast_arrays(lower, upper)
        except ValueError:
            raise ValueError(f"Cones.box has {lower.size} lower and {upper.size} upper "
                             "bounds; they must be as many") from None
        if lower.size == 0:
            return None
        if (np.isnan(lower) | np.isnan(upper) | (lower == np.inf) | (upper == -np.inf)
                | (lower > upper)).any():
            Cones._name_bound_fault(lower, upper)
        lower, upper = lower.copy(), upper.copy()
        lower.flags.writeable = upper.flags.writeable = False
        return lower, upper

    @staticmethod
    def _name_bound_fault(lower, upper) -> None:
        """Raises for the first faulty bound, in the order of the checks."""
        for arr, name in ((lower, "lower"), (upper, "upper")):
            bad = np.flatnonzero(np.isnan(arr))
            if bad.size:
                raise ValueError(f"Cones.box {name} bound {bad[0]} is NaN")
        bad = np.flatnonzero(lower == np.inf)
        if bad.size:
            raise ValueError(f"Cones.box lower bound {bad[0]} is +inf; use a finite bound "
                             "or -inf for none")
        bad = np.flatnonzero(upper == -np.inf)
        if bad.size:
            raise ValueError(f"Cones.box upper bound {bad[0]} is -inf; use a finite bound "
                             "or +inf for none")
        j = np.flatnonzero(lower > upper)[0]
        raise ValueError(f"Cones.box lower bound {j} ({lower[j]}) is larger than its "
                         f"upper bound ({upper[j]})")

    @staticmethod
    def _checked_power(power) -> Tuple[float, ...]:
        if type(power) is tuple and not power:
            return ()
        if isinstance(power, np.ndarray):
            power = power.tolist()
        if isinstance(power, numbers.Real):
            power = [power]
        try:
            items = list(power)
        except TypeError:
            raise TypeError(f"Cones.power must be a list of exponents, got {power!r}") from None
        out = []
        for k, a in enumerate(items):
            if isinstance(a, (bool, np.bool_)) or not isinstance(a, numbers.Real):
                raise TypeError(f"Cones.power[{k}] must be a real number, got {a!r}")
            a = float(a)
            if not (-1.0 <= a <= 1.0):
                raise ValueError(f"Cones.power[{k}] = {a} must be finite and in [-1, 1] "
                                 "(a negative entry is the dual cone)")
            out.append(a)
        return tuple(out)

    def __getstate__(self):
        return {k: v for k, v in self.__dict__.items() if k != "_blocks"}

    def __setstate__(self, state) -> None:
        for name, value in state.items():
            object.__setattr__(self, name, value)
        if self.box is not None:
            for bound in self.box:
                bound.flags.writeable = False

    # ------------------------------------------------------------ layout

    @property
    def rows(self) -> int:
        """Total number of rows of the product cone."""
        blocks = self._blocks_once()
        return blocks[-1].rows.stop if blocks else 0

    def blocks(self) -> List[ConeBlock]:
        """Every simple cone in row order (the order of the list for cones
        made by :meth:`from_list`) with the rows it occupies."""
        return list(self._blocks_once())

    def _blocks_once(self) -> Tuple[ConeBlock, ...]:
        # the fields do not change: the layout is worked out once
        blocks = self.__dict__.get("_blocks")
        if blocks is None:
            entries = self.order if self.order is not None else \
                [(name, getattr(self, name)) for name in _FIELDS]
            blocks = tuple(self._layout(entries))
            object.__setattr__(self, "_blocks", blocks)
        return blocks

    def _layout(self, entries) -> List[ConeBlock]:
        out: List[ConeBlock] = []
        start = 0

        def add(kind, length, param=None):
            nonlocal start
            out.append(ConeBlock(kind, slice(start, start + length), param))
            start += length

        for kind, value in entries:
            if kind in ("zero", "nonneg"):
                if value:
                    add(kind, value)
            elif kind == "box":
                if self.box is not None:
                    add("box", self.box[0].size + 1, self.box)
            elif kind == "soc":
                for q in value:
                    add("soc", q)
            elif kind == "psd":
                for k in value:
                    add("psd", k * (k + 1) // 2, k)
            elif kind == "complex_psd":
                for k in value:
                    add("complex_psd", k * k, k)
            elif kind in ("exp", "dual_exp"):
                for _ in range(value):
                    add(kind, 3)
            else:
                for a in value:
                    add("power", 3, a)
        return out

    def core_rows(self) -> Optional[np.ndarray]:
        """For cones made by :meth:`from_list`: the row of the list's order
        that each row of the fixed order takes (``b[core_rows()]`` is b in
        the extension's order); None when the two orders agree."""
        if self.order is None:
            return None
        fixed = self._layout([(name, getattr(self, name)) for name in _FIELDS])
        cursor: Dict[str, int] = {}
        for block in fixed:
            cursor.setdefault(block.kind, block.rows.start)
        rows = np.empty(self.rows, dtype=np.int64)
        for block in self.blocks():
            at = cursor[block.kind]
            length = block.rows.stop - block.rows.start
            rows[at:at + length] = np.arange(block.rows.start, block.rows.stop)
            cursor[block.kind] = at + length
        if np.array_equal(rows, np.arange(rows.size)):
            return None
        return rows

    # --------------------------------------------------------- conversion

    def to_dict(self) -> Dict[str, Any]:
        """The cone dictionary of the ``_orv_dense`` extension (keys "z",
        "l", "bu", "bl", "q", "s", "cs", "ep", "ed", "p"); empty parts are
        left out."""
        raw: Dict[str, Any] = {}
        for key, name in _RAW_KEYS.items():
            value = getattr(self, name)
            if value:
                raw[key] = list(value) if isinstance(value, tuple) else value
        if self.box is not None:
            raw["bl"] = self.box[0].copy()
            raw["bu"] = self.box[1].copy()
        return raw

    @classmethod
    def from_dict(cls, cones: Mapping[str, Any]) -> "Cones":
        """Cones from a dictionary with the extension's raw keys ("z", "l",
        "bu"/"bl", "q", "s", "cs", "ep", "ed", "p", the deprecated "f" which
        adds to "z") or with the field names of this class; an unknown key
        is an error."""
        if isinstance(cones, Cones):
            return cones
        if not isinstance(cones, Mapping):
            raise TypeError(f"cones must be an orv.Cones or a dict, got {type(cones).__name__}")
        known = sorted(set(_RAW_KEYS) | set(_FIELDS) | {"f", "bu", "bl"})
        kwargs: Dict[str, Any] = {}
        for key, value in cones.items():
            if key not in known:
                raise ValueError(_unknown("cone key", key, known))
            if key in ("f", "bu", "bl"):
                continue
            name = _RAW_KEYS.get(key, key)
            if name in kwargs:
                raise ValueError(f"cone key {key!r} gives {name!r} a second time")
            kwargs[name] = value
        if "f" in cones:
            warnings.warn("the cone key 'f' is deprecated; use 'z' (zero cone); both are "
                          "added up", DeprecationWarning, stacklevel=2)
            kwargs["zero"] = _count(kwargs.get("zero", 0), "zero") + _count(cones["f"], "f")
        if ("bu" in cones) != ("bl" in cones):
            raise ValueError("cone keys 'bu' and 'bl' must be given together")
        if "bu" in cones:
            if "box" in kwargs:
                raise ValueError("cone keys 'bu'/'bl' and 'box' both give the box cone")
            kwargs["box"] = (cones["bl"], cones["bu"])
        return cls(**kwargs)

    # ------------------------------------------------------------ values

    def __eq__(self, other) -> bool:
        if not isinstance(other, Cones):
            return NotImplemented
        for name in _FIELDS:
            a, b = getattr(self, name), getattr(other, name)
            if name == "box":
                if (a is None) != (b is None):
                    return False
                if a is not None and not all(np.array_equal(u, v) for u, v in zip(a, b)):
                    return False
            elif a != b:
                return False
        return self.order == other.order

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        if self.order is not None:
            items = [(name, (self.box[0].tolist(), self.box[1].tolist()) if name == "box"
                      else list(v) if isinstance(v, tuple) else v)
                     for name, v in self.order]
            return f"Cones.from_list({items!r})"
        parts = []
        for name in _FIELDS:
            value = getattr(self, name)
            if name == "box" and value is not None:
                parts.append(f"box=({value[0].tolist()!r}, {value[1].tolist()!r})")
            elif value:
                parts.append(f"{name}={list(value) if isinstance(value, tuple) else value!r}")
        return f"Cones({', '.join(parts)})"


def _unknown(what: str, name: str, known: Sequence[str]) -> str:
    close = difflib.get_close_matches(name, known, n=1)
    hint = f"; did you mean {close[0]!r}?" if close else f"; known: {', '.join(known)}"
    return f"unknown {what} {name!r}{hint}"


# ----------------------------------------------------------------- packing

def _order_from_length(length: int, triangular: bool) -> int:
    if triangular:
        k = int((math.isqrt(8 * length + 1) - 1) // 2)
        ok = k * (k + 1) // 2 == length
    else:
        k = math.isqrt(length)
        ok = k * k == length
    if not ok:
        kind = "k(k+1)/2" if triangular else "k*k"
        raise ValueError(f"a packed vector of length {length} is not of length {kind} "
                         "for any matrix order k")
    return k


def svec_layout(k: int):
    """Row and column indices (i >= j) of the entries of a packed real
    semidefinite block of order k, in packed order: the lower triangle
    column by column."""
    j, i = np.triu_indices(k)
    return i, j


def svec_position(order, i, j):
    """Position of entry (i, j) (either triangle; 0-based) of a symmetric
    matrix of the given order in its packed vector. Works on integers and,
    elementwise, on integer arrays."""
    lo, hi = np.minimum(i, j), np.maximum(i, j)
    return lo * order - lo * (lo - 1) // 2 + (hi - lo)


def svec_weight(i, j):
    """Factor of entry (i, j) in the packed vector (1 on the diagonal,
    sqrt(2) off it), so that packed inner products are trace inner
    products. Works on integers and, elementwise, on arrays."""
    return np.where(np.asarray(i) == np.asarray(j), 1.0, SQRT2)


def _square(M, name: str, dtype) -> np.ndarray:
    M = np.asarray(M)
    if M.ndim < 2 or M.shape[-1] != M.shape[-2]:
        raise ValueError(f"{name} needs square matrices, got shape {M.shape}")
    return M.astype(dtype, copy=False)


def _check_symmetric(M: np.ndarray, name: str, adjoint) -> None:
    scale = max(1.0, float(np.max(np.abs(M), initial=0.0)))
    asym = float(np.max(np.abs(M - adjoint(M)), initial=0.0))
    if asym > 1e-9 * scale:
        kind = "Hermitian" if name == "hsvec" else "symmetric"
        raise ValueError(f"{name} needs a {kind} matrix; entries differ from their mirror "
                         f"images by up to {asym:.3g}")


def svec(M) -> np.ndarray:
    """Pack a real symmetric matrix into the vector form of a semidefinite
    block.

    The lower triangle is taken column by column, diagonal entries as they
    are and off-diagonal entries times sqrt(2), so that ``svec(X) @ svec(Y)
    == trace(X @ Y)``. For order 3 the vector is (X00, r X10, r X20, X11,
    r X21, X22) with r = sqrt(2). A stack of matrices (..., k, k) gives a
    stack of vectors (..., k(k+1)/2).

    Raises ValueError when the matrix is not square or not symmetric.
    """
    M = _square(M, "svec", np.float64)
    _check_symmetric(M, "svec", lambda X: np.swapaxes(X, -1, -2))
    i, j = svec_layout(M.shape[-1])
    return M[..., i, j] * svec_weight(i, j)


def smat(v) -> np.ndarray:
    """Unpack the vector form of a real semidefinite block (see :func:`svec`)
    into the symmetric matrix; ``smat(svec(X))`` is X."""
    v = np.asarray(v, dtype=np.float64)
    if v.ndim < 1:
        raise ValueError("smat needs a vector")
    k = _order_from_length(v.shape[-1], triangular=True)
    i, j = svec_layout(k)
    vals = v / svec_weight(i, j)
    M = np.zeros(v.shape[:-1] + (k, k))
    M[..., i, j] = vals
    M[..., j, i] = vals
    return M


def _hermitian_layout(k: int):
    """Positions in the packed vector of each diagonal entry and of the real
    and imaginary parts of each entry below the diagonal, column by column."""
    diag, re, im, rows, cols = [], [], [], [], []
    pos = 0
    for j in range(k):
        diag.append(pos)
        pos += 1
        for i in range(j + 1, k):
            rows.append(i)
            cols.append(j)
            re.append(pos)
            im.append(pos + 1)
            pos += 2
    return (np.array(diag, int), np.array(re, int), np.array(im, int),
            np.array(rows, int), np.array(cols, int))


def hsvec(M) -> np.ndarray:
    """Pack a complex Hermitian matrix into the vector form of a complex
    semidefinite block of k*k real numbers.

    Column by column over the lower triangle: the (real) diagonal entry, then
    for each entry below it the real and the imaginary part of sqrt(2) times
    the entry, so that ``hsvec(X) @ hsvec(Y) == trace(X @ Y).real``. For order
    2: (X00, r Re X10, r Im X10, X11) with r = sqrt(2). Stacks (..., k, k)
    give stacks of vectors.

    Raises ValueError when the matrix is not square or not Hermitian.
    """
    M = _square(M, "hsvec", np.complex128)
    _check_symmetric(M, "hsvec", lambda X: np.conj(np.swapaxes(X, -1, -2)))
    k = M.shape[-1]
    diag, re, im, rows, cols = _hermitian_layout(k)
    v = np.zeros(M.shape[:-2] + (k * k,))
    v[..., diag] = M[..., np.arange(k), np.arange(k)].real
    below = SQRT2 * M[..., rows, cols]
    v[..., re] = below.real
    v[..., im] = below.imag
    return v


def hsmat(v) -> np.ndarray:
    """Unpack the vector form of a complex semidefinite block (see
    :func:`hsvec`) into the Hermitian matrix."""
    v = np.asarray(v, dtype=np.float64)
    if v.ndim < 1:
        raise ValueError("hsmat needs a vector")
    k = _order_from_length(v.shape[-1], triangular=False)
    diag, re, im, rows, cols = _hermitian_layout(k)
    M = np.zeros(v.shape[:-1] + (k, k), dtype=np.complex128)
    M[..., np.arange(k), np.arange(k)] = v[..., diag]
    below = (v[..., re] + 1j * v[..., im]) / SQRT2
    M[..., rows, cols] = below
    M[..., cols, rows] = np.conj(below)
    return M
