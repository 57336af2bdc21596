"""MPS and QPS files, free and fixed format: linear and quadratic programs

    minimise or maximise  ½ x'Qx + c'x + constant
    subject to  rows of type E (= rhs), L (<= rhs), G (>= rhs), with RANGES,
                and bounds on the columns.

Sections: NAME, OBJSENSE (MIN or MAX, on its line or the next), ROWS,
COLUMNS, RHS, RANGES, BOUNDS, QUADOBJ (QPS: each entry of the triangle of
Q once), QMATRIX and QSECTION (every entry of Q), ENDATA. Fields are
separated by white space and names contain none (free format), or fields
stand in fixed columns and names may contain blanks (fixed format, see
:func:`read_mps`); lines starting with '*' are comments. Section names
start in the first column, data lines are indented. Each section is given once, and the file ends with ENDATA (a file
cut short is refused, not read as a smaller problem).

In the solver's form the rows come in this order: the E rows as a zero cone,
then nonnegative rows: the L and G rows (a G row negated), two rows per
ranged row (a'x <= hi, then -a'x <= -lo) and, for every column in turn, a
row per finite bound (-x_j <= -l_j, then x_j <= u_j); a fixed column
(FX, or equal bounds) is a row x_j = l_j of the zero cone after the E rows.
``info["rows"]`` names them: "zero" (the E rows), "fixed", "nonneg" (the L
and G rows), "ranged" and "bounds" (column name and "lower" or "upper", one
per row). Bounds are rows rather than a box cone: bounds of 1e7 and beyond
that hold at the optimum left the box at its iteration limit where the rows
take a few hundred iterations, and on LPs with one loose bound the rows
took 125-325 iterations against the box's 275-600. The first N row is the objective (a constant term is minus its
right-hand side); the other N rows are dropped. A maximisation is solved
as the minimisation of the negated objective. Bounds: UP, LO, FX, FR, MI,
PL; an UP bound below 0 on a column without a lower bound makes the lower
bound -inf (the convention of the format, with a warning). Integer and
semi-continuous columns (MARKER INTORG, BV, LI, UI, SC) are refused. Only
the first RHS, RANGES and BOUNDS set is used.
"""
from __future__ import annotations

import os
import warnings
from typing import Dict, List, Optional, Tuple

import numpy as np

from .._cones import Cones
from .._problem import Problem
from ._common import (refuse_oversized, FileFormatError, LineReader, PathLike, ProblemFile, Triplets,
                      parse_float)

__all__ = ["read_mps"]

_SECTIONS = {"NAME", "OBJSENSE", "ROWS", "COLUMNS", "RHS", "RANGES", "BOUNDS",
             "QUADOBJ", "QMATRIX", "QSECTION", "ENDATA"}
_VALUE_BOUNDS = {"UP", "LO", "FX"}
_FLAG_BOUNDS = {"FR", "MI", "PL"}
_INTEGER_BOUNDS = {"BV": "binary", "LI": "integer", "UI": "integer", "SC": "semi-continuous"}


def _fixed_fields(line: str, section: str) -> List[str]:
    """The fields of a data line of fixed-column MPS (columns 2-3, 5-12,
    15-22, 25-36, 40-47, 50-61; names may hold blanks), in the order the
    free-format records list them (an empty set name or second pair left
    out)."""
    # a number may start or end in the blank columns around its field
    f1, f2, f3, f4, f5, f6 = (line[a:b].strip() for a, b in
                              ((1, 3), (4, 12), (14, 22), (22, 39), (39, 47), (47, 64)))
    pair = [f5, f6] if f5 or f6 else []
    if section == "ROWS":
        return [f1, f2]
    if section == "COLUMNS":
        return [f2, f3, f4] + pair
    if section in ("RHS", "RANGES"):
        return ([f2] if f2 else []) + [f3, f4] + pair
    if section == "BOUNDS":
        return [f1] + ([f2] if f2 else []) + [f3] + ([f4] if f4 else [])
    if section in ("QUADOBJ", "QMATRIX"):
        return [f2, f3, f4]
    return line.split()


class _Mps:
    def __init__(self, rd: LineReader, fixed: bool):
        self.rd = rd
        self.fixed = fixed
        self.sense = 1.0
        self.rows: Dict[str, Tuple[str, int]] = {}   # name -> (type, index among E/L/G)
        self.row_names: List[str] = []
        self.row_types: List[str] = []
        self.objective: Optional[str] = None
        self.dropped = set()                      # N rows other than the objective
        self.cols: Dict[str, int] = {}
        self.entries: Dict[Tuple[int, int], int] = {}
        self.A = Triplets()
        self.c: Dict[int, float] = {}
        self.rhs: Dict[int, float] = {}            # row index -> value; -1 the objective
        self.ranges: Dict[int, float] = {}
        self.lower: Dict[int, float] = {}
        self.upper: Dict[int, float] = {}
        self.Q = Triplets()
        self.q_seen: Dict[Tuple[int, int], int] = {}
        self.q_full: Dict[Tuple[int, int], tuple] = {}   # off-diagonal QMATRIX entries
        self.sets: Dict[str, str] = {}

    def error(self, field: str, reason: str) -> FileFormatError:
        return self.rd.error(field, reason)

    def value(self, text: str, field: str) -> float:
        return parse_float(text, self.rd, field)

    def row(self, name: str, field: str):
        if name == self.objective:
            return "N", None
        if name in self.dropped:
            return "drop", None
        if name not in self.rows:
            raise self.error(field, f"unknown row {name!r}")
        return self.rows[name]

    def col(self, name: str, field: str) -> int:
        if name not in self.cols:
            raise self.error(field, f"unknown column {name!r}")
        return self.cols[name]

    def first_set(self, section: str, name: Optional[str]) -> bool:
        """Whether a line of the named set is used: only the first set is."""
        if name is None:
            return True
        first = self.sets.setdefault(section, name)
        return first == name

    # ------------------------------------------------------------ sections

    def rows_line(self, toks: List[str]) -> None:
        if len(toks) != 2:
            raise self.error("ROWS", f"expected 'type name', got {len(toks)} fields")
        kind, name = toks[0].upper(), toks[1]
        if kind not in ("N", "E", "L", "G"):
            raise self.error("ROWS", f"unknown row type {toks[0]!r} (N, E, L or G)")
        if name in self.rows or name == self.objective or name in self.dropped:
            raise self.error("ROWS", f"row {name!r} is declared twice")
        if kind == "N":
            if self.objective is None:
                self.objective = name
            else:
                self.dropped.add(name)
            return
        self.rows[name] = (kind, len(self.row_names))
        self.row_names.append(name)
        self.row_types.append(kind)

    def columns_line(self, toks: List[str]) -> None:
        if len(toks) >= 3 and toks[1].strip("'\"").upper() == "MARKER":
            raise self.error("COLUMNS", "integer variables (MARKER) are not supported: the "
                             "solver handles continuous problems only")
        if len(toks) not in (3, 5):
            raise self.error("COLUMNS", "expected 'column row value [row value]', got "
                             f"{len(toks)} fields")
        j = self.cols.setdefault(toks[0], len(self.cols))
        for name, text in zip(toks[1::2], toks[2::2]):
            kind, i = self.row(name, "COLUMNS")
            v = self.value(text, "COLUMNS: value")
            key = (-1 if i is None else i, j) if kind != "drop" else None
            if key is not None:
                if key in self.entries:
                    raise self.error("COLUMNS", f"the entry of column {toks[0]!r} in row "
                                     f"{name!r} is also given on line {self.entries[key]}")
                self.entries[key] = self.rd.number
            if kind == "N":
                self.c[j] = v
            elif kind != "drop":
                self.A.add(i, j, v)

    def pairs_line(self, section: str, toks: List[str], target: Dict[int, float]) -> None:
        if len(toks) % 2:
            set_name, toks = toks[0], toks[1:]
        else:
            set_name = None
        if not toks or len(toks) > 4:
            raise self.error(section, f"expected '[set] row value [row value]'")
        if not self.first_set(section, set_name):
            return
        for name, text in zip(toks[0::2], toks[1::2]):
            kind, i = self.row(name, section)
            v = self.value(text, f"{section}: value")
            if kind == "N":
                if section == "RANGES":
                    raise self.error(section, f"the objective row {name!r} cannot have a range")
                i = -1
            elif kind == "drop":
                continue
            if i in target:
                raise self.error(section, f"row {name!r} is given twice")
            target[i] = v

    def bounds_line(self, toks: List[str]) -> None:
        kind = toks[0].upper()
        if kind in _INTEGER_BOUNDS:
            raise self.error("BOUNDS", f"{_INTEGER_BOUNDS[kind]} variables ({kind}) are not "
                             "supported: the solver handles continuous problems only")
        if kind in _VALUE_BOUNDS:
            if len(toks) == 4:
                set_name, name, text = toks[1:]
            elif len(toks) == 3:
                set_name, (name, text) = None, toks[1:]
            else:
                raise self.error("BOUNDS", f"expected '{kind} [set] column value', got "
                                 f"{len(toks)} fields")
        elif kind in _FLAG_BOUNDS:
            # a value after a flag is ignored; "FR x 0" names the column x
            if len(toks) == 2 or (len(toks) == 3 and toks[1] in self.cols
                                  and toks[2] not in self.cols):
                set_name, name = None, toks[1]
            elif len(toks) in (3, 4):
                set_name, name = toks[1], toks[2]
            else:
                raise self.error("BOUNDS", f"expected '{kind} [set] column', got "
                                 f"{len(toks)} fields")
            text = None
        else:
            raise self.error("BOUNDS", f"unknown bound type {toks[0]!r}")
        if not self.first_set("BOUNDS", set_name):
            return
        j = self.col(name, "BOUNDS")
        v = None if text is None else self.value(text, "BOUNDS: value")
        if kind == "UP":
            self.upper[j] = v
            if v < 0 and j not in self.lower:
                warnings.warn(f"{self.rd.path}, line {self.rd.number}: column {name!r} has "
                              "a negative upper bound and no lower bound; its lower bound "
                              "is -inf", UserWarning, stacklevel=4)
                self.lower[j] = -np.inf
        elif kind == "LO":
            self.lower[j] = v
        elif kind == "FX":
            self.lower[j] = self.upper[j] = v
        elif kind == "FR":
            self.lower[j], self.upper[j] = -np.inf, np.inf
        elif kind == "MI":
            self.lower[j] = -np.inf
        else:  # PL
            self.upper[j] = np.inf

    def quad_line(self, section: str, toks: List[str]) -> None:
        if len(toks) != 3:
            raise self.error(section, f"expected 'column column value', got {len(toks)} fields")
        i, j = self.col(toks[0], section), self.col(toks[1], section)
        v = self.value(toks[2], f"{section}: value")
        key = (i, j) if section != "QUADOBJ" else (min(i, j), max(i, j))
        if key in self.q_seen:
            raise self.error(section, f"the entry ({toks[0]}, {toks[1]}) is also given on "
                             f"line {self.q_seen[key]}")
        self.q_seen[key] = self.rd.number
        if section == "QMATRIX" and i != j:
            self.q_full[(i, j)] = (v, self.rd.number, toks[0], toks[1])
        self.Q.add(i, j, v)
        if section == "QUADOBJ" and i != j:
            self.Q.add(j, i, v)

    def run(self) -> None:
        rd = self.rd
        section = None
        ended = False
        started: Dict[str, int] = {}   # section -> its line
        while True:
            line = rd.next()
            if line is None:
                break
            toks = line.split()
            head = toks[0].upper()
            if not line[0].isspace() and head in _SECTIONS:
                if ended:
                    raise self.error(head, "the file continues after ENDATA")
                section = head
                if section == "QSECTION":
                    section = "QMATRIX"
                if section in started:
                    raise self.error(head, f"the section is given twice (first on line "
                                     f"{started[section]})")
                started[section] = rd.number
                if head == "OBJSENSE" and len(toks) > 1:
                    self.objsense(toks[1])
                elif head == "ENDATA":
                    ended = True
                continue
            if not line[0].isspace() and len(toks) == 1 and head.isalpha() and head.isupper():
                raise self.error("section", f"unknown section {toks[0]!r}")
            if section is None or section == "NAME":
                raise self.error("NAME", "data before the first section")
            if ended:
                raise self.error("ENDATA", "the file continues after ENDATA")
            if self.fixed:
                toks = _fixed_fields(line, section)
            try:
                self.record(section, toks)
            except FileFormatError as exc:
                exc.in_record = True   # a line that does not parse in this layout
                raise
        if not ended:
            last = section or "NAME"
            raise rd.error("ENDATA", f"the file ends in {last} without ENDATA: it may be cut "
                           "short", line=rd.number or None)
        for (i, j), (v, line, a, b) in self.q_full.items():
            mirror = self.q_full.get((j, i))
            if mirror is None or mirror[0] != v:
                other = "is not given" if mirror is None else f"is {mirror[0]!r}"
                raise rd.error("QMATRIX", f"every entry of Q is listed: ({a}, {b}) is {v!r} "
                               f"but ({b}, {a}) {other}", line=line)
        if self.objective is None and not self.rows:
            raise rd.error("ROWS", "the file declares no rows", line=None)

    def record(self, section: str, toks: List[str]) -> None:
        if section == "OBJSENSE":
            self.objsense(toks[0])
        elif section == "ROWS":
            self.rows_line(toks)
        elif section == "COLUMNS":
            self.columns_line(toks)
        elif section == "RHS":
            self.pairs_line("RHS", toks, self.rhs)
        elif section == "RANGES":
            self.pairs_line("RANGES", toks, self.ranges)
        elif section == "BOUNDS":
            self.bounds_line(toks)
        else:
            self.quad_line("QUADOBJ" if section == "QUADOBJ" else "QMATRIX", toks)

    def objsense(self, text: str) -> None:
        sense = text.upper()
        if sense in ("MIN", "MINIMIZE", "MINIMISE"):
            self.sense = 1.0
        elif sense in ("MAX", "MAXIMIZE", "MAXIMISE"):
            self.sense = -1.0
        else:
            raise self.error("OBJSENSE", f"expected MIN or MAX, got {text!r}")


def _range(kind: str, rhs: float, r: float) -> Tuple[float, float]:
    if kind == "E":
        return (rhs, rhs + r) if r >= 0 else (rhs + r, rhs)
    if kind == "L":
        return rhs - abs(r), rhs
    return rhs, rhs + abs(r)


def _parse(path: PathLike, fixed: bool) -> _Mps:
    with LineReader(path, comment="*", leading_only=True) as rd:
        r = _Mps(rd, fixed)
        r.run()
    return r


def _parse_either(path: PathLike) -> _Mps:
    """Free format, else fixed format when a record does not parse as free
    format but the whole file reads as fixed."""
    try:
        return _parse(path, False)
    except FileFormatError as free:
        if not getattr(free, "in_record", False):
            raise
        try:
            return _parse(path, True)
        except FileFormatError as fixed:
            raise FileFormatError(free.path, free.line, free.field, f"{free.reason} (the "
                                  "file may be fixed-column MPS, but it does not read as "
                                  f"one either: line {fixed.line}: {fixed.field}: "
                                  f"{fixed.reason})") from None


@refuse_oversized
def read_mps(path: PathLike, fixed: Optional[bool] = None) -> ProblemFile:
    """Read an MPS or QPS file (see the module description for the mapping
    to the solver's form). ``variable_names`` of the result are the columns
    in the order of x.

    Parameters
    ----------
    path : str or path-like
        The file; a name ending in .gz is decompressed.
    fixed : bool or None
        True for fixed-column MPS (fields in columns 2-3, 5-12, 15-22, 25-36,
        40-47 and 50-61; names may contain blanks), False for free MPS
        (fields separated by blanks), None to read free MPS and, when a
        record does not parse so, fixed MPS.

    Raises
    ------
    orv.io.FileFormatError
        A malformed file or one with integer variables; the message names
        the file, the line and the section.
    """
    name = os.fspath(path)
    if fixed is None:
        r = _parse_either(path)
    else:
        try:
            r = _parse(path, bool(fixed))
        except FileFormatError as exc:
            if fixed or not getattr(exc, "in_record", False):
                raise
            raise FileFormatError(exc.path, exc.line, exc.field, f"{exc.reason} (if the file "
                                  "is fixed-column MPS, read it with fixed=True)") from None
    n, mrows = len(r.cols), len(r.row_names)
    if n == 0:
        raise FileFormatError(name, None, "COLUMNS", "the file has no columns")
    A = r.A.csc((mrows, n)).tocsr()
    offset = -r.rhs.pop(-1, 0.0)  # the objective's right-hand side is minus its constant
    rhs = np.array([r.rhs.get(i, 0.0) for i in range(mrows)])
    kinds = r.row_types
    eq = [i for i in range(mrows) if kinds[i] == "E" and r.ranges.get(i, 0.0) == 0.0]
    ineq = [i for i in range(mrows) if kinds[i] in "LG" and i not in r.ranges]
    ranged = [i for i in range(mrows) if i in r.ranges and i not in eq]
    import scipy.sparse as sp

    lo = np.array([r.lower.get(j, 0.0) for j in range(n)])
    hi = np.array([r.upper.get(j, np.inf) for j in range(n)])
    names = list(r.cols)
    for j in np.flatnonzero(lo > hi):
        raise FileFormatError(name, None, "BOUNDS", f"column {names[j]!r} has lower "
                              f"bound {lo[j]} above its upper bound {hi[j]}")
    fixed = np.flatnonzero(lo == hi)
    blocks, b_parts = [], []
    if eq:
        blocks.append(A[eq])
        b_parts.append(rhs[eq])
    if fixed.size:  # x_j = l_j = u_j
        blocks.append(sp.csr_array((np.ones(fixed.size), (np.arange(fixed.size), fixed)),
                                   shape=(fixed.size, n)))
        b_parts.append(lo[fixed])
    zero_rows = len(eq) + fixed.size
    if ineq:
        sign = np.array([1.0 if kinds[i] == "L" else -1.0 for i in ineq])
        blocks.append(sp.diags(sign) @ A[ineq])
        b_parts.append(sign * rhs[ineq])
    if ranged:
        # a'x <= hi, then -a'x <= -lo
        lo_hi = np.array([_range(kinds[i], rhs[i], r.ranges[i]) for i in ranged])
        pair = np.repeat(ranged, 2)
        sign = np.tile([1.0, -1.0], len(ranged))
        blocks.append(sp.diags(sign) @ A[pair])
        b_parts.append(sign * lo_hi[:, ::-1].ravel())
    # -x_j <= -l_j for a finite lower bound, then x_j <= u_j for a finite upper one
    col = np.repeat(np.arange(n), 2)
    sign = np.tile([-1.0, 1.0], n)
    bound = np.column_stack([lo, hi]).ravel()
    keep = np.isfinite(bound) & (lo != hi).repeat(2)
    col, sign, bound = col[keep], sign[keep], bound[keep]
    if col.size:
        blocks.append(sp.csr_array((sign, (np.arange(col.size), col)), shape=(col.size, n)))
        b_parts.append(sign * bound)
    if not blocks:
        raise FileFormatError(name, None, "ROWS", "the problem has no constraints and only "
                              "free columns")
    A_orv = sp.vstack(blocks, format="csc")
    b_orv = np.concatenate(b_parts)
    cones = Cones(zero=zero_rows, nonneg=A_orv.shape[0] - zero_rows)
    c = np.zeros(n)
    for j, v in r.c.items():
        c[j] = v
    P = r.Q.csc((n, n)) if r.Q.vals else None
    try:
        problem = Problem(P=None if P is None else r.sense * P, c=r.sense * c, A=A_orv,
                          b=b_orv, cones=cones)
    except ValueError as exc:
        field = "QMATRIX" if str(exc).startswith("P ") else "problem"
        raise FileFormatError(name, None, field, str(exc)) from None
    return ProblemFile(problem, "mps", name, objective_sign=r.sense, objective_offset=offset,
                       variable_names=list(r.cols),
                       info={"rows": {"zero": [r.row_names[i] for i in eq],
                                      "fixed": [names[j] for j in fixed],
                                      "nonneg": [r.row_names[i] for i in ineq],
                                      "ranged": [r.row_names[i] for i in ranged],
                                      "bounds": [(names[j], "upper" if s > 0 else "lower")
                                                 for j, s in zip(col, sign)]}})
