"""Conic Benchmark Format (CBF, versions 1 to 3): mixed conic programs

    minimise or maximise  Σ_j <F_j, X_j> + a'x + b_obj
    subject to  g = A x + Σ <F_ij, X_j> + b   in the cones of CON,
                G_i = Σ_j x_j H_ij + D_i      ⪰ 0 for each PSDCON,
                x in the cones of VAR,  X_j ⪰ 0 for each PSDVAR.

The solver's variables are x followed by the packed matrix variables
(:func:`orv.svec` of each X_j, in PSDVAR order; ``info["psd_variables"]``
lists each one's order and first position in x). Every cone of CON, VAR,
PSDCON and PSDVAR becomes rows A x + s = b with s the cone's entries,
grouped by kind in the solver's row order (zero, nonnegative,
second-order, semidefinite, exponential, dual exponential, power) and in
file order within a kind (CON, then VAR, then PSDCON, then PSDVAR). Free
(F) entries give no rows.

Cone kinds: F; L+ (nonnegative); L- (nonpositive, negated into a
nonnegative row); L= (zero); Q, (t, x) with ||x|| <= t; QR, 2 t u >= ||x||²
with t, u >= 0, mapped to the second-order cone by (t, u, x) ->
((t + u)/√2, (t - u)/√2, x); EXP, the set x1 >= x2 exp(x3/x2), x2 > 0, and
its dual EXP* (also written DEXP): the solver orders the entries of an
exponential cone the other way round, so (x1, x2, x3) becomes the rows
(x3, x2, x1); @k:POW and @k:POW* (also DPOW), a primal or dual power cone
with the k-th parameter vector of POWCONES or POW*CONES: three entries and
two parameters (α1, α2) give the solver's power cone with exponent
α1 / (α1 + α2) (negated for the dual cone). INT sections (integer
variables) are refused. A maximisation is solved as the minimisation of the
negated objective; ``objective_sign`` and ``objective_offset`` of the
result restore the file's objective.

Matrix coordinates (k, l) name an entry and its mirror image of a symmetric
matrix, counted from 0; each may be given once. Every count must match the
list that follows it, a file must declare variables, and declared
constraints need a section of coefficients (CON: ACOORD, FCOORD or BCOORD;
PSDCON: HCOORD or DCOORD), so that a file cut short is refused.
"""
from __future__ import annotations

import os
from typing import Dict, List, Optional, Tuple, Union

import numpy as np

from .._cones import Cones
from .._problem import Problem
from .._cones import SQRT2, svec_layout, svec_position, svec_weight
from ._common import (refuse_oversized, columns, has_repeat, FileFormatError, LineReader, PathLike, ProblemFile, Triplets,
                      format_float, parse_float, parse_int)
from ._linearize import linearize_box

__all__ = ["read_cbf", "write_cbf"]

_VERSIONS = (1, 2, 3)
_PLAIN_KINDS = {"F", "L+", "L-", "L=", "Q", "QR", "EXP", "EXP*", "DEXP"}
_ALIASES = {"DEXP": "EXP*", "DPOW": "POW*"}
# coefficient sections and the declarations they refer to
_NEEDS = {"OBJACOORD": ("VAR",), "OBJFCOORD": ("PSDVAR",), "ACOORD": ("VAR", "CON"),
          "BCOORD": ("CON",), "FCOORD": ("PSDVAR", "CON"), "HCOORD": ("VAR", "PSDCON"),
          "DCOORD": ("PSDCON",)}
# the index fields of each coefficient section before its value: constraint,
# variable, matrix variable or matrix constraint, and the row and column of a
# matrix entry
_COORDS = {"OBJACOORD": ("var",), "OBJFCOORD": ("psdvar", "row", "col"),
           "ACOORD": ("con", "var"), "BCOORD": ("con",),
           "FCOORD": ("con", "psdvar", "row", "col"), "HCOORD": ("psdcon", "var", "row", "col"),
           "DCOORD": ("psdcon", "row", "col")}
_INDEX_NAMES = {"con": "constraint", "var": "variable", "psdvar": "matrix variable",
                "psdcon": "matrix constraint"}
_KEYWORDS = frozenset({"VER", "OBJSENSE", "POWCONES", "POW*CONES", "DPOWCONES", "VAR", "CON",
                       "PSDVAR", "PSDCON", "INT", "OBJBCOORD", *_NEEDS})
# the solver's row order of the kinds a block can become
_ORDER = ("zero", "nonneg", "soc", "psd", "exp", "dual_exp", "power")


class _Reader:
    def __init__(self, rd: LineReader):
        self.rd = rd
        self.version: Optional[int] = None
        self.sense = 1.0
        self.n: Optional[int] = None          # scalar variables
        self.var_cones: List[Tuple[str, int, Optional[int], int]] = []
        self.m: Optional[int] = None          # scalar constraint rows
        self.con_cones: List[Tuple[str, int, Optional[int], int]] = []
        self.psd_vars: Optional[List[int]] = None
        self.psd_cons: Optional[List[int]] = None
        self.pow_params: Dict[str, List[Tuple[float, ...]]] = {"POW": [], "POW*": []}
        self.done = set()
        self.seen: Dict[tuple, int] = {}
        self.c: Dict[int, float] = {}
        self.offset = 0.0
        self.coords: Dict[str, list] = {}
        self.lines: Dict[str, int] = {}        # section -> the line of its keyword

    # ------------------------------------------------------------ lines

    def fields(self, count: int, section: str) -> List[str]:
        line = self.rd.next()
        if line is None:
            raise self.rd.error(section, "the file ends inside the section",
                                line=self.rd.number or None)
        toks = line.split()
        if len(toks) != count:
            if len(toks) == 1 and toks[0] in _KEYWORDS:
                raise self.rd.error(section, f"section {toks[0]} starts before the section's "
                                    "declared entries end")
            raise self.rd.error(section, f"expected {count} fields, got {len(toks)}")
        return toks

    def count(self, section: str) -> int:
        return parse_int(self.fields(1, section)[0], self.rd, section, 0)

    def need(self, section: str, *before: str) -> None:
        for name in before:
            if name not in self.done:
                raise self.rd.error(section, f"comes before {name}, which it refers to")

    def index(self, text: str, limit: int, section: str, what: str) -> int:
        v = parse_int(text, self.rd, f"{section}: {what}")
        if not 0 <= v < limit:
            raise self.rd.error(f"{section}: {what}", f"{v} is not in 0..{limit - 1}")
        return v

    def once(self, key: tuple, section: str) -> None:
        if key in self.seen:
            raise self.rd.error(section, f"the coefficient {key[1:]} is also given on line "
                                f"{self.seen[key]}")
        self.seen[key] = self.rd.number

    # --------------------------------------------------------- sections

    def cone_list(self, section: str) -> Tuple[int, List[Tuple[str, int, Optional[int], int]]]:
        total, k = (parse_int(t, self.rd, section, 0) for t in self.fields(2, section))
        cones, used = [], 0
        for _ in range(k):
            kind, dim_text = self.fields(2, section)
            line = self.rd.number
            dim = parse_int(dim_text, self.rd, f"{section}: cone size", 0)
            ref = None
            kind = _ALIASES.get(kind, kind)
            if kind.startswith("@") and ":" in kind:
                ref_text, kind = kind[1:].split(":", 1)
                kind = _ALIASES.get(kind, kind)
                if kind not in ("POW", "POW*"):
                    raise self.rd.error(section, f"unknown cone {kind!r}")
                ref = parse_int(ref_text, self.rd, f"{section}: power cone number", 0)
                params = self.pow_params[kind]
                if ref >= len(params):
                    raise self.rd.error(section, f"power cone parameters {ref} are not "
                                        f"given in {kind}CONES")
            elif kind in ("POW", "POW*"):
                raise self.rd.error(section, f"a {kind} cone needs its parameters, "
                                    f"@k:{kind}")
            elif kind not in _PLAIN_KINDS:
                raise self.rd.error(section, f"unknown cone {kind!r}")
            cones.append((kind, dim, ref, line))
            used += dim
        if used != total:
            raise self.rd.error(section, f"the cones have {used} entries but the section "
                                f"declares {total}")
        return total, cones

    def orders(self, section: str) -> List[int]:
        return [parse_int(self.fields(1, section)[0], self.rd, f"{section}: order", 1)
                for _ in range(self.count(section))]

    def power_params(self, section: str) -> None:
        kind = "POW*" if section in ("POW*CONES", "DPOWCONES") else "POW"
        cones, total = (parse_int(t, self.rd, section, 0) for t in self.fields(2, section))
        got = 0
        for _ in range(cones):
            k = self.count(section)
            alpha = tuple(parse_float(self.fields(1, section)[0], self.rd, section)
                          for _ in range(k))
            got += k
            if any(a < 0 for a in alpha) or sum(alpha) <= 0:
                raise self.rd.error(section, f"parameters {alpha} must be nonnegative with "
                                    "a positive sum")
            self.pow_params[kind].append(alpha)
        if got != total:
            raise self.rd.error(section, f"{got} parameters given but {total} declared")

    def limits(self, kind: str):
        return {"con": self.m, "var": self.n, "psdvar": len(self.psd_vars or ()),
                "psdcon": len(self.psd_cons or ())}[kind]

    def coordinates(self, section: str) -> None:
        """A coefficient section: its columns (the indices that are not
        matrix entries, then the packed position of the matrix entry, then
        the value, times sqrt(2) for an off-diagonal matrix entry)."""
        layout = _COORDS[section]
        toks, lines = self.rd.table(len(layout) + 1, self.count(section), section,
                                    keywords=_KEYWORDS)
        last = self.rd.number
        cols = columns(toks, len(layout)) if toks else \
            [np.zeros(0, np.int64)] * len(layout) + [np.zeros(0)]
        out = None if cols is None else self.fast_coordinates(layout, cols)
        if out is None:  # some line is at fault: find the first one
            out = self.checked_coordinates(section, layout, toks, lines)
            self.rd.number = last
        self.coords[section] = out

    def orders_of(self, kind: str) -> np.ndarray:
        return np.asarray((self.psd_vars if kind == "psdvar" else self.psd_cons) or [0],
                          dtype=np.int64)

    def fast_coordinates(self, layout, cols):
        idx = cols[:-1]
        for kind, col in zip(layout, idx):
            if kind in _INDEX_NAMES and np.any((col < 0) | (col >= self.limits(kind))):
                return None
        value = cols[-1]
        if "row" not in layout:
            if has_repeat(*idx):
                return None
            return (*idx, value)
        owner = next(k for k in layout if k in ("psdvar", "psdcon"))
        order = self.orders_of(owner)[idx[layout.index(owner)]]
        k, l = idx[layout.index("row")], idx[layout.index("col")]
        if np.any((k < 0) | (k >= order) | (l < 0) | (l >= order)):
            return None
        hi, lo = np.maximum(k, l), np.minimum(k, l)
        plain = [col for kind, col in zip(layout, idx) if kind in _INDEX_NAMES]
        if has_repeat(*plain, hi, lo):
            return None
        return (*plain, svec_position(order, lo, hi), svec_weight(k, l) * value)

    def checked_coordinates(self, section: str, layout, toks, lines):
        rd = self.rd
        out: List[list] = [[] for _ in range(sum(k in _INDEX_NAMES for k in layout) + 2)]
        orders = {"psdvar": self.psd_vars or [], "psdcon": self.psd_cons or []}
        for fields, line in zip(toks, lines):
            rd.number = line
            plain, order, kl = [], None, []
            for kind, text in zip(layout, fields):
                if kind in _INDEX_NAMES:
                    plain.append(self.index(text, self.limits(kind), section,
                                            _INDEX_NAMES[kind]))
                    if kind in orders:
                        order = orders[kind][plain[-1]]
                else:
                    kl.append(self.index(text, order, section,
                                         "row" if kind == "row" else "column"))
            v = parse_float(fields[-1], rd, section)
            key = (section, *plain, *((max(kl), min(kl)) if kl else ()))
            self.once(key, section)
            if kl:
                row = [svec_position(order, kl[0], kl[1])]
                v *= svec_weight(kl[0], kl[1])
            else:
                row = []
            for column, item in zip(out, plain + row + [v]):
                column.append(item)
        return tuple(np.array(col, dtype=np.float64 if k == len(out) - 1 else np.int64)
                     for k, col in enumerate(out))

    def run(self) -> None:
        rd = self.rd
        last = None
        while True:
            line = rd.next()
            if line is None:
                break
            key = line.strip()
            line_number = rd.number
            if self.version is None and key != "VER":
                raise rd.error("VER", f"the file must start with VER, not {key!r}")
            if key in self.done:
                raise rd.error(key, "the section is given twice")
            if key == "VER":
                self.version = parse_int(self.fields(1, key)[0], rd, key)
                if self.version not in _VERSIONS:
                    raise rd.error(key, f"version {self.version}; versions 1 to 3 can be read")
            elif key == "OBJSENSE":
                sense = self.fields(1, key)[0].upper()
                if sense not in ("MIN", "MAX"):
                    raise rd.error(key, f"expected MIN or MAX, got {sense!r}")
                self.sense = 1.0 if sense == "MIN" else -1.0
            elif key in ("POWCONES", "POW*CONES", "DPOWCONES"):
                if {"VAR", "CON"} & self.done:
                    raise rd.error(key, "must come before VAR and CON, which refer to it")
                self.power_params(key)
                key = "POW*CONES" if key == "DPOWCONES" else key
            elif key == "VAR":
                self.n, self.var_cones = self.cone_list(key)
            elif key == "CON":
                self.m, self.con_cones = self.cone_list(key)
            elif key == "PSDVAR":
                self.psd_vars = self.orders(key)
            elif key == "PSDCON":
                self.psd_cons = self.orders(key)
            elif key == "INT":
                if self.count(key) > 0:
                    raise rd.error(key, "integer variables are not supported: the solver "
                                   "handles continuous problems only")
            elif key == "OBJBCOORD":
                self.offset = parse_float(self.fields(1, key)[0], rd, key)
            elif key in _NEEDS:
                self.need(key, *_NEEDS[key])
                self.coordinates(key)
            elif key[:1].isdigit() or key[:1] in "+-.":
                raise rd.error("section", f"a data line {key!r} where a section keyword is "
                               f"expected: the count of {last} (line {self.lines[last]}) "
                               "may be too small")
            else:
                raise rd.error("section", f"unknown keyword {key!r}")
            self.done.add(key)
            self.lines[key] = line_number
            last = key
        if self.version is None:
            raise rd.error("VER", "the file has no VER section", line=None)
        self.check_complete()

    def check_complete(self) -> None:
        """The sections the declarations need: variables, and coefficients
        for declared constraints (a file cut between sections otherwise
        reads as a smaller problem)."""
        rd = self.rd
        if self.n is None and self.psd_vars is None:
            raise rd.error("VAR", "the file declares no variables (VAR or PSDVAR)",
                           line=rd.number or None)
        for section, size, coefficients in (
                ("CON", self.m, ("ACOORD", "FCOORD", "BCOORD")),
                ("PSDCON", len(self.psd_cons or ()), ("HCOORD", "DCOORD"))):
            if size and not self.done.intersection(coefficients):
                raise rd.error(section, f"{size} constraints declared but no "
                               f"{', '.join(coefficients[:-1])} or {coefficients[-1]} section "
                               f"gives their coefficients: the file may be cut short",
                               line=self.lines[section])


def _block_of(kind: str, rows: np.ndarray, ref, params, rd: LineReader, line: int,
              section: str):
    """The solver's cone for a file cone on the rows of g: (solver kind, row
    map, parameter), None for F. The row map (out, g, factor) says that row
    out of the block is the sum of factor * g[g_row] over its entries."""
    dim = rows.size
    where = f"{section}: {kind} cone"

    def fail(reason):
        return FileFormatError(rd.path, line, where, reason)

    local = np.arange(dim)
    ident = (local, rows, 1.0)
    if kind == "F":
        return None
    if kind == "L=":
        return "zero", ident, None
    if kind == "L+":
        return "nonneg", ident, None
    if kind == "L-":
        return "nonneg", (local, rows, -1.0), None
    if kind == "Q":
        if dim < 1:
            raise fail("needs at least 1 entry")
        return "soc", ident, dim
    if kind == "QR":
        if dim < 2:
            raise fail("needs at least 2 entries")
        # (t, u) -> ((t + u)/sqrt 2, (t - u)/sqrt 2): 2tu = first^2 - second^2
        h = 1.0 / SQRT2
        out = np.concatenate([[0, 0, 1, 1], local[2:]])
        g = np.concatenate([[rows[0], rows[1], rows[0], rows[1]], rows[2:]])
        f = np.concatenate([[h, h, h, -h], np.ones(dim - 2)])
        return "soc", (out, g, f), dim
    if kind in ("EXP", "EXP*"):
        if dim != 3:
            raise fail(f"has {dim} entries; an exponential cone has 3")
        return ("exp" if kind == "EXP" else "dual_exp"), (local, rows[::-1], 1.0), None
    # power cones
    alpha = params[kind][ref]
    if dim != 3 or len(alpha) != 2:
        raise fail(f"has {dim} entries and {len(alpha)} parameters; the solver's power "
                   "cones have 3 entries and 2 parameters")
    a = alpha[0] / (alpha[0] + alpha[1])
    if kind == "POW*" and a == 0.0:
        raise fail("a dual power cone with exponent 0 cannot be represented")
    return "power", ident, a if kind == "POW" else -a


@refuse_oversized
def read_cbf(path: PathLike) -> ProblemFile:
    """Read a CBF file (versions 1 to 3; see the module description for the
    mapping to the solver's form).

    Raises
    ------
    orv.io.FileFormatError
        A malformed file or one the solver cannot represent (integer
        variables, power cones of more than three entries); the message
        names the file, the line and the section.
    """
    name = os.fspath(path)
    with LineReader(path, comment="#") as rd:
        r = _Reader(rd)
        r.run()
    n = r.n or 0
    m = r.m or 0
    psd_vars, psd_cons = r.psd_vars or [], r.psd_cons or []
    starts, total = [], n
    for k in psd_vars:
        starts.append(total)
        total += k * (k + 1) // 2
    N = total

    # g = M x + d: CON rows, then one row per scalar variable, then packed
    # PSDCON and PSDVAR rows
    M = Triplets()
    co = r.coords
    starts_arr = np.asarray(starts or [0], dtype=np.int64)
    if "ACOORD" in co:
        M.extend(co["ACOORD"][0], co["ACOORD"][1], co["ACOORD"][2])
    if "FCOORD" in co:
        i, j, idx, v = co["FCOORD"]
        M.extend(i, starts_arr[j] + idx, v)
    var_row0 = m
    M.extend(var_row0 + np.arange(n), np.arange(n), 1.0)
    con_row0 = []
    row = var_row0 + n
    for k in psd_cons:
        con_row0.append(row)
        row += k * (k + 1) // 2
    con_row0_arr = np.asarray(con_row0 or [0], dtype=np.int64)
    if "HCOORD" in co:
        i, j, idx, v = co["HCOORD"]
        M.extend(con_row0_arr[i] + idx, j, v)
    var_psd_row0 = []
    for k, start in zip(psd_vars, starts):
        var_psd_row0.append(row)
        size = k * (k + 1) // 2
        M.extend(row + np.arange(size), start + np.arange(size), 1.0)
        row += k * (k + 1) // 2
    G = row

    # the solver's blocks, by kind in row order
    by_kind: Dict[str, list] = {kind: [] for kind in _ORDER}
    for section, cones, row0 in (("CON", r.con_cones, 0), ("VAR", r.var_cones, var_row0)):
        for kind, dim, ref, line in cones:
            rows = np.arange(row0, row0 + dim)
            row0 += dim
            got = _block_of(kind, rows, ref, r.pow_params, rd, line, section)
            if got is not None:
                by_kind[got[0]].append((got[1], got[2]))
    for orders, row0s in ((psd_cons, con_row0), (psd_vars, var_psd_row0)):
        for k, row0 in zip(orders, row0s):
            size = k * (k + 1) // 2
            by_kind["psd"].append(((np.arange(size), row0 + np.arange(size), 1.0), k))

    T = Triplets()
    out_row = 0
    cone_args: Dict[str, list] = {kind: [] for kind in _ORDER}
    for kind in _ORDER:
        for (out, g, factor), param in by_kind[kind]:
            size = int(out.max()) + 1 if out.size else 0
            T.extend(out_row + out, g, factor)
            out_row += size
            cone_args[kind].append(param if param is not None else size)
    Tm = T.csc((out_row, G))
    Mm = M.csc((G, N))
    d = np.zeros(G)
    if "BCOORD" in co:
        d[co["BCOORD"][0]] = co["BCOORD"][1]
    if "DCOORD" in co:
        i, idx, v = co["DCOORD"]
        d[con_row0_arr[i] + idx] = v
    A = -(Tm @ Mm)
    b = Tm @ d
    c = np.zeros(N)
    if "OBJACOORD" in co:
        c[co["OBJACOORD"][0]] = co["OBJACOORD"][1]
    if "OBJFCOORD" in co:
        j, idx, v = co["OBJFCOORD"]
        c[starts_arr[j] + idx] = v
    cones = dict(zero=sum(cone_args["zero"]), nonneg=sum(cone_args["nonneg"]),
                 soc=cone_args["soc"], psd=cone_args["psd"], exp=len(cone_args["exp"]),
                 dual_exp=len(cone_args["dual_exp"]), power=cone_args["power"])
    try:
        problem = Problem(P=None, c=r.sense * c, A=A, b=b, cones=Cones(**cones))
    except ValueError as exc:
        raise FileFormatError(name, None, "problem", str(exc)) from None
    return ProblemFile(problem, "cbf", name, objective_sign=r.sense, objective_offset=r.offset,
                       info={"version": r.version, "scalar_variables": n,
                             "psd_variables": list(zip(psd_vars, starts))})


# ------------------------------------------------------------------ writing

def _lines(f, header: str, rows) -> None:
    rows = list(rows)
    if rows:
        f.write(f"{header}\n{len(rows)}\n")
        f.write("".join(" ".join(str(t) for t in r) + "\n" for r in rows))
        f.write("\n")


def write_cbf(problem: Union[Problem, ProblemFile], path: PathLike) -> None:
    """Write a problem with a linear objective as a CBF version 3 file: one
    free scalar variable per variable, the semidefinite cones as PSDCON
    constraints, the other cones as CON constraints (a box cone as the
    equivalent inequalities). A ``ProblemFile`` keeps its objective's sense
    and constant term. Values read back as the same doubles, except that
    packed off-diagonal entries go through a division and a multiplication
    by sqrt(2).

    Raises
    ------
    ValueError
        The problem has a quadratic objective or complex semidefinite cones,
        which the format lacks.
    """
    sense, offset = 1.0, 0.0
    if isinstance(problem, ProblemFile):
        sense, offset = problem.objective_sign, problem.objective_offset
        problem = problem.problem
    if problem.P is not None and problem.P.nnz:
        raise ValueError("the CBF format has no quadratic objective; P must be None")
    if problem.cones.complex_psd:
        raise ValueError("the CBF format has no complex semidefinite cone")
    problem = linearize_box(problem)
    A = problem.A.tocsr()
    b = problem.b
    con_cones, psd_orders, pow_cones = [], [], {"POW": [], "POW*": []}
    con_rows, psd_rows = [], []   # ORV rows of the CON entries in file order / per PSDCON
    for blk in problem.cones.blocks():
        rows = np.arange(blk.rows.start, blk.rows.stop)
        if blk.kind == "psd":
            psd_orders.append(blk.param)
            psd_rows.append(rows)
            continue
        if blk.kind in ("exp", "dual_exp"):
            rows = rows[::-1]
            kind = "EXP" if blk.kind == "exp" else "EXP*"
        elif blk.kind == "power":
            kind = "POW" if blk.param >= 0 else "POW*"
            a = abs(blk.param)
            pow_cones[kind].append((a, 1.0 - a))
            kind = f"@{len(pow_cones[kind]) - 1}:{kind}"
        else:
            kind = {"zero": "L=", "nonneg": "L+", "soc": "Q"}[blk.kind]
        con_cones.append((kind, rows.size))
        con_rows.append(rows)
    fmt = format_float
    with open(os.fspath(path), "w", encoding="utf-8") as f:
        f.write("# written by orv\nVER\n3\n\n")
        f.write(f"OBJSENSE\n{'MIN' if sense > 0 else 'MAX'}\n\n")
        for kind, params in pow_cones.items():
            if params:
                f.write(f"{kind}CONES\n{len(params)} {2 * len(params)}\n")
                f.write("".join(f"2\n{fmt(a)}\n{fmt(1.0 - a)}\n" for a, _ in params) + "\n")
        f.write(f"VAR\n{problem.n} 1\nF {problem.n}\n\n")
        if con_cones:
            total = sum(size for _, size in con_cones)
            f.write(f"CON\n{total} {len(con_cones)}\n")
            f.write("".join(f"{kind} {size}\n" for kind, size in con_cones) + "\n")
        if psd_orders:
            f.write(f"PSDCON\n{len(psd_orders)}\n" + "".join(f"{k}\n" for k in psd_orders)
                    + "\n")
        c = sense * problem.c
        _lines(f, "OBJACOORD", ((j, fmt(c[j])) for j in np.flatnonzero(c)))
        if offset != 0.0:
            f.write(f"OBJBCOORD\n{fmt(offset)}\n\n")
        order = np.concatenate(con_rows) if con_rows else np.zeros(0, dtype=np.int64)
        # g = -A x + b on the rows of the CON cones, in file order
        acoord, bcoord = [], []
        for i, r in enumerate(order):
            for k in range(A.indptr[r], A.indptr[r + 1]):
                acoord.append((i, A.indices[k], fmt(-A.data[k])))
            if b[r] != 0.0:
                bcoord.append((i, fmt(b[r])))
        _lines(f, "ACOORD", acoord)
        _lines(f, "BCOORD", bcoord)
        hcoord, dcoord = [], []
        for i, (k, rows) in enumerate(zip(psd_orders, psd_rows)):
            row, col = svec_layout(k)
            weight = svec_weight(row, col)
            for t, r in enumerate(rows):
                w = weight[t]
                for e in range(A.indptr[r], A.indptr[r + 1]):
                    hcoord.append((i, A.indices[e], row[t], col[t], fmt(-A.data[e] / w)))
                if b[r] != 0.0:
                    dcoord.append((i, row[t], col[t], fmt(b[r] / w)))
        _lines(f, "HCOORD", hcoord)
        _lines(f, "DCOORD", dcoord)
