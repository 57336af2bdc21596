"""SDPA sparse format (.dat-s): semidefinite programs in the form

    minimise  c'x   subject to  F(x) = x_1 F_1 + ... + x_m F_m - F_0  ⪰ 0,

where every F_i is block diagonal with the same block structure. A block of
negative size -k is diagonal: k nonnegative scalars.

In the solver's form, A x + s = b with s the packed F(x): b = -vec(F_0) and
column i of A is -vec(F_i). The rows of the diagonal blocks come first (a
nonnegative cone, in block order), then one semidefinite cone per square
block in block order, packed as :func:`orv.svec` packs (lower triangle by
columns, off-diagonal entries times sqrt(2)). The solver's objective c'x is
the file's objective, and the solver's y is the packed dual matrix Y of
``maximise F_0 • Y  subject to  F_i • Y = c_i, Y ⪰ 0``.

The file: comment lines starting with '"' or '*' at the top; m (the number
of variables); the number of blocks; the block sizes; the m entries of c;
then one line ``matrix block i j value`` per entry of the upper triangle of
a block of F_0 (matrix 0) or F_i, all counted from 1. The declared counts
must agree with the entries: no further number on the line that completes
a count, some entry of matrix m, and an entry in the last row of each
block. The punctuation
``, ( ) { }`` is ignored, as is text after the expected numbers on the
first lines (``2 = mDIM``).
"""
from __future__ import annotations

import os
import warnings
from typing import List, Union

import numpy as np

from .._cones import Cones
from .._problem import Problem
from .._cones import svec_layout, svec_position, svec_weight
from ._common import (refuse_oversized, columns, has_repeat, FileFormatError, LineReader, PathLike, ProblemFile, Triplets,
                      format_float, parse_float, parse_int)
from ._linearize import linearize_box

__all__ = ["read_sdpa", "write_sdpa"]

_PUNCTUATION = str.maketrans({ch: " " for ch in ",(){}"})


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _tokens(reader: LineReader, count: int, field: str) -> List[str]:
    """``count`` tokens from the next lines. The rest of the last line may
    carry a description (``= mDIM``), but not a further number: that means
    the declared count and the entries disagree."""
    out: List[str] = []
    while len(out) < count:
        line = reader.next()
        if line is None:
            raise reader.error(field, f"the file ends after {len(out)} of {count} entries",
                               line=reader.number or None)
        toks = line.translate(_PUNCTUATION).split()
        for k, tok in enumerate(toks):
            if tok.startswith("=") or tok.startswith('"'):
                break
            if len(out) == count:
                if _is_number(tok):
                    raise reader.error(field, f"the line holds more numbers than the {count} "
                                       "entries declared: the declared count may be wrong")
                break
            out.append(tok)
    return out


@refuse_oversized
def read_sdpa(path: PathLike) -> ProblemFile:
    """Read an SDPA sparse file (see the module description for the mapping).

    Raises
    ------
    orv.io.FileFormatError
        A malformed file; the message names the file, the line and the field.
    """
    with LineReader(path, comment='"*', leading_only=True) as rd:
        n = parse_int(_tokens(rd, 1, "number of variables")[0], rd, "number of variables", 1)
        n_line = rd.number
        nblocks = parse_int(_tokens(rd, 1, "number of blocks")[0], rd, "number of blocks", 1)
        sizes = [parse_int(t, rd, "block sizes") for t in _tokens(rd, nblocks, "block sizes")]
        sizes_line = rd.number
        for k, size in enumerate(sizes):
            if size == 0:
                raise rd.error("block sizes", f"block {k + 1} has size 0")
        c = np.array([parse_float(t, rd, "objective vector")
                      for t in _tokens(rd, n, "objective vector")])

        # row of each block's first entry: diagonal blocks, then square ones
        start = [0] * nblocks
        nonneg = 0
        for k, size in enumerate(sizes):
            if size < 0:
                start[k] = nonneg
                nonneg -= size
        rows = nonneg
        for k, size in enumerate(sizes):
            if size > 0:
                start[k] = rows
                rows += size * (size + 1) // 2

        toks, lines = rd.table(5, None, "matrix entry", punctuation=",(){}")
    cols = columns(toks, 4)
    entries = None if cols is None else _entries(cols, n, sizes, start)
    if entries is None:  # some entry is at fault: find the first one
        entries = _checked_entries(rd, toks, lines, n, sizes, start)
    mat, row, val = entries
    _check_counts(rd, cols, n, n_line, sizes, sizes_line)
    b = np.zeros(rows)
    rhs = mat == 0
    b[row[rhs]] = val[rhs]
    A = Triplets()
    A.extend(row[~rhs], mat[~rhs] - 1, val[~rhs])
    cones = Cones(nonneg=nonneg, psd=[s for s in sizes if s > 0])
    try:
        problem = Problem(P=None, c=c, A=A.csc((rows, n)), b=b, cones=cones)
    except ValueError as exc:
        raise FileFormatError(os.fspath(path), None, "problem", str(exc)) from None
    return ProblemFile(problem, "sdpa", os.fspath(path),
                       info={"block_sizes": sizes})


def _entries(cols, n: int, sizes, start):
    """Matrix number, row of the solver's form and value (-F entries, packed)
    of every entry; None when any entry is at fault."""
    mat, blk, i, j, v = cols
    if np.any((mat < 0) | (mat > n) | (blk < 1) | (blk > len(sizes))):
        return None
    size = np.asarray(sizes, dtype=np.int64)[blk - 1]
    order = np.abs(size)
    if np.any((i < 1) | (i > order) | (j < 1) | (j > order)) or np.any((size < 0) & (i != j)):
        return None
    lo, hi = np.minimum(i, j) - 1, np.maximum(i, j) - 1
    if has_repeat(mat, blk, lo, hi):
        return None
    packed = svec_position(order, lo, hi)
    row = np.asarray(start, dtype=np.int64)[blk - 1] + np.where(size < 0, i - 1, packed)
    w = svec_weight(i, j)  # diagonal blocks have only diagonal entries
    return mat, row, -w * v


def _check_counts(rd: LineReader, cols, n: int, n_line: int, sizes, sizes_line: int) -> None:
    """The declared number of variables and block sizes agree with the
    entries: some entry is of matrix n, and each block has an entry in its
    last row or column (a count too large reads as a different problem)."""
    empty = np.zeros(0, dtype=np.int64)
    mat, blk, i, j = cols[:4] if cols is not None else (empty,) * 4
    used = int(mat.max()) if mat.size else 0
    if used < n:
        raise rd.error("number of variables", f"{n} declared, but no entry is of a matrix "
                       f"above {used}", line=n_line)
    reach = np.zeros(len(sizes) + 1, dtype=np.int64)
    np.maximum.at(reach, blk, np.maximum(i, j))
    for k, size in enumerate(sizes):
        if reach[k + 1] != abs(size):
            got = "no entries" if reach[k + 1] == 0 else f"entries up to row {reach[k + 1]}"
            raise rd.error("block sizes", f"block {k + 1} is declared of size {size} but has "
                           f"{got}", line=sizes_line)


def _checked_entries(rd: LineReader, toks, lines, n: int, sizes, start):
    """The entries checked one by one, in file order: raises at the first
    one at fault."""
    seen = {}
    out = ([], [], [])
    for fields, line in zip(toks, lines):
        rd.number = line
        mat = parse_int(fields[0], rd, "matrix entry: matrix number")
        blk = parse_int(fields[1], rd, "matrix entry: block number")
        i = parse_int(fields[2], rd, "matrix entry: row")
        j = parse_int(fields[3], rd, "matrix entry: column")
        v = parse_float(fields[4], rd, "matrix entry: value")
        if not 0 <= mat <= n:
            raise rd.error("matrix entry: matrix number", f"{mat} is not in 0..{n}")
        if not 1 <= blk <= len(sizes):
            raise rd.error("matrix entry: block number", f"{blk} is not in 1..{len(sizes)}")
        size = sizes[blk - 1]
        order = abs(size)
        for what, idx in (("row", i), ("column", j)):
            if not 1 <= idx <= order:
                raise rd.error(f"matrix entry: {what}",
                               f"{idx} is not in 1..{order} (block {blk})")
        if size < 0 and i != j:
            raise rd.error("matrix entry", f"({i}, {j}) is off the diagonal of the "
                           f"diagonal block {blk}")
        key = (mat, blk, min(i, j), max(i, j))
        if key in seen:
            raise rd.error("matrix entry", f"entry ({key[2]}, {key[3]}) of block {blk} "
                           f"of matrix {mat} is also given on line {seen[key]}")
        seen[key] = line
        if size < 0:
            row, w = start[blk - 1] + i - 1, 1.0
        else:
            row, w = start[blk - 1] + svec_position(order, i - 1, j - 1), svec_weight(i, j)
        for column, value in zip(out, (mat, row, -w * v)):
            column.append(value)
    return (np.array(out[0], dtype=np.int64), np.array(out[1], dtype=np.int64),
            np.array(out[2], dtype=np.float64))


def _packed_positions(problem: Problem):
    """For every row of a problem with nonnegative and semidefinite cones:
    its block number, (i, j) within the block (1-based, upper triangle) and
    its packing weight."""
    m = problem.m
    blk = np.zeros(m, dtype=np.int64)
    ii = np.zeros(m, dtype=np.int64)
    jj = np.zeros(m, dtype=np.int64)
    w = np.ones(m)
    number = 0
    sizes = []
    for block in problem.cones.blocks():
        r = np.arange(block.rows.start, block.rows.stop)
        if block.kind == "nonneg":
            number += 1
            sizes.append(-r.size)
            blk[r], ii[r], jj[r] = number, r - r[0] + 1, r - r[0] + 1
        elif block.kind == "psd":
            number += 1
            k = block.param
            sizes.append(k)
            row, col = svec_layout(k)
            blk[r], ii[r], jj[r] = number, col + 1, row + 1
            w[r] = svec_weight(row, col)
        else:
            raise ValueError(f"the SDPA format has no {block.kind} cone; only nonnegative "
                             "and semidefinite cones (and a box, written as inequalities) "
                             "can be written")
    return sizes, blk, ii, jj, w


def write_sdpa(problem: Union[Problem, ProblemFile], path: PathLike) -> None:
    """Write a problem with a linear objective and nonnegative and real
    semidefinite cones as an SDPA sparse file (a box cone is written as the
    equivalent inequalities). Values are written so that they read back as
    the same doubles, except that packed off-diagonal entries go through a
    division and a multiplication by sqrt(2).

    A maximisation (a ``ProblemFile`` read from a file that maximises) is
    written as the equivalent minimisation; a constant objective term cannot
    be stored and is dropped with a warning.

    Raises
    ------
    ValueError
        The problem has a quadratic objective or a cone the format lacks.
    """
    offset = 0.0
    if isinstance(problem, ProblemFile):
        offset = problem.objective_offset * problem.objective_sign
        problem = problem.problem
    if problem.P is not None and problem.P.nnz:
        raise ValueError("the SDPA format has no quadratic objective; P must be None")
    if offset != 0.0:
        warnings.warn(f"the SDPA format has no constant objective term; {offset!r} is "
                      "not written", UserWarning, stacklevel=2)
    problem = linearize_box(problem)
    sizes, blk, ii, jj, w = _packed_positions(problem)
    A = problem.A.tocoo()
    with open(os.fspath(path), "w", encoding="utf-8") as f:
        f.write('"written by orv\n')
        f.write(f"{problem.n} = number of variables\n{len(sizes)} = number of blocks\n")
        f.write(" ".join(str(s) for s in sizes) + "\n")
        f.write(" ".join(format_float(v) for v in problem.c) + "\n")
        for r in np.flatnonzero(problem.b):
            f.write(f"0 {blk[r]} {ii[r]} {jj[r]} {format_float(-problem.b[r] / w[r])}\n")
        order = np.lexsort((A.row, A.col))
        for k in order:
            r = A.row[k]
            f.write(f"{A.col[k] + 1} {blk[r]} {ii[r]} {jj[r]} "
                    f"{format_float(-A.data[k] / w[r])}\n")
