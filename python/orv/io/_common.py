"""What the file readers and writers share: the error type, the record a
reader returns and line-by-line reading with positions."""
from __future__ import annotations

import functools
import gzip
import itertools
import re
import math
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from .._problem import Problem
from .._settings import Settings

PathLike = Union[str, "os.PathLike[str]"]

class FileFormatError(ValueError):
    """A problem file that does not follow its format, or that describes
    something the solver cannot represent.

    The message starts with the file name and the line (``byte`` for the
    binary data file); ``path``, ``line`` (``None`` when the whole file is
    at fault) and ``field`` (the section or item being read) are kept as
    attributes.
    """

    def __init__(self, path: str, line: Optional[int], field: str, reason: str,
                 unit: str = "line"):
        where = path if line is None else f"{path}, {unit} {line}"
        super().__init__(f"{where}: {field}: {reason}")
        self.path = path
        self.line = line
        self.field = field
        self.reason = reason


@dataclass
class ProblemFile:
    """A problem read from a file.

    Attributes
    ----------
    problem : orv.Problem
        The problem in the solver's form, minimise ½x'Px + c'x subject to
        Ax + s = b, s in K.
    format : str
        ``"sdpa"``, ``"cbf"``, ``"mps"`` or ``"orv"`` (the raw data file).
    path : str
        The file read.
    objective_sign : float
        +1 when the file minimises, -1 when it maximises (then c and P were
        negated to make a minimisation).
    objective_offset : float
        Constant term of the file's objective.
    settings : orv.Settings or None
        The settings the raw data file records (None for the other formats).
    variable_names : list of str or None
        Names of the variables (MPS columns), in the order of x.
    info : dict
        What else the reader found and how it mapped the file, for example
        where the matrix variables of a CBF file sit in x.
    """

    problem: Problem
    format: str
    path: str
    objective_sign: float = 1.0
    objective_offset: float = 0.0
    settings: Optional[Settings] = None
    variable_names: Optional[List[str]] = None
    info: Dict[str, Any] = field(default_factory=dict)

    def file_objective(self, objective: float) -> float:
        """The file's objective value for the solver's objective value
        (sense and constant term restored)."""
        return self.objective_sign * objective + self.objective_offset


def open_text(path: PathLike):
    """A text stream of the file; names ending in .gz are decompressed."""
    name = os.fspath(path)
    if name.endswith(".gz"):
        return gzip.open(name, "rt", encoding="utf-8", errors="replace")
    return open(name, "r", encoding="utf-8", errors="replace")


class LineReader:
    """The meaningful lines of a text file with their numbers, read once.

    ``comment`` characters start comments that run to the end of the line
    (only at the start of a line when ``leading_only``); blank lines are
    skipped.
    """

    def __init__(self, path: PathLike, comment: str, leading_only: bool = False):
        if not leading_only and len(comment) != 1:
            raise ValueError("a comment that may start anywhere is one character")
        self.path = os.fspath(path)
        self._comment = comment
        self._leading_only = leading_only
        self._stream = open_text(path)
        self._lines = iter(self._stream)
        self.number = 0

    def __enter__(self) -> "LineReader":
        return self

    def __exit__(self, *exc) -> None:
        self._stream.close()

    def next(self) -> Optional[str]:
        """The next meaningful line stripped of comments, or None at the end."""
        comment, leading = self._comment, self._leading_only
        for line in self._lines:
            self.number += 1
            if leading:
                if line[:1] and line[:1] in comment:
                    continue
            else:
                cut = line.find(comment)
                if cut >= 0:
                    line = line[:cut]
            if line.strip():
                return line.rstrip("\r\n")
        return None

    def table(self, fields: int, count: Optional[int], field: str, punctuation: str = "",
              keywords=()):
        """``count`` lines (None: up to the end of the file) of exactly
        ``fields`` fields each: the token lists and their line numbers. The
        characters of ``punctuation`` separate fields like white space. A
        line that is one of ``keywords`` before ``count`` lines were read
        is refused as the start of the next section."""
        translate = str.maketrans({ch: " " for ch in punctuation})
        marks = re.compile("[" + re.escape(punctuation) + "]").search if punctuation else None
        rows: List[List[str]] = []
        lines: List[int] = []
        if count == 0:  # nothing to read: the next line starts what follows
            return rows, lines
        comment, leading = self._comment, self._leading_only
        number = self.number
        # the loop of next(), inlined: these sections are most of a file
        for line in self._lines:
            number += 1
            if leading:
                if line[:1] and line[:1] in comment:
                    continue
            else:
                cut = line.find(comment)
                if cut >= 0:
                    line = line[:cut]
            if marks is not None and marks(line):
                line = line.translate(translate)
            toks = line.split()
            if not toks:
                continue
            if len(toks) != fields:
                self.number = number
                if len(toks) == 1 and toks[0] in keywords:
                    raise self.error(field, f"section {toks[0]} starts after {len(rows)} of "
                                     f"the {count} lines declared")
                raise self.error(field, f"expected {fields} fields, got {len(toks)}")
            rows.append(toks)
            lines.append(number)
            if count is not None and len(rows) == count:
                break
        self.number = number
        if count is not None and len(rows) < count:
            raise self.error(field, f"the file ends after {len(rows)} of the {count} lines "
                             "declared", line=number or None)
        return rows, lines

    def error(self, field: str, reason: str, line: Optional[int] = -1) -> FileFormatError:
        return FileFormatError(self.path, self.number if line == -1 else line, field, reason)


def columns(rows: List[List[str]], ints: int) -> Optional[List[np.ndarray]]:
    """The first ``ints`` fields of every row as int64 columns and the others
    as float64 columns; None when a field does not convert or a value is not
    finite (the caller then finds the first bad field line by line)."""
    if not rows:
        return None
    chain = itertools.chain.from_iterable
    try:
        whole = np.array(list(map(int, chain(r[:ints] for r in rows))), dtype=np.int64)
        reals = np.array(list(map(float, chain(r[ints:] for r in rows))), dtype=np.float64)
    except (ValueError, OverflowError):
        return None
    if not np.all(np.isfinite(reals)):
        return None
    whole = whole.reshape(len(rows), ints)
    reals = reals.reshape(len(rows), -1)
    return [whole[:, k] for k in range(ints)] + [reals[:, k] for k in range(reals.shape[1])]


def has_repeat(*keys: np.ndarray) -> bool:
    """Whether two entries have the same values in all the key columns."""
    if keys[0].size < 2:
        return False
    order = np.lexsort(keys)
    same = np.ones(order.size - 1, dtype=bool)
    for k in keys:
        sk = k[order]
        same &= sk[1:] == sk[:-1]
    return bool(same.any())


def parse_int(text: str, where: LineReader, field: str, minimum: Optional[int] = None) -> int:
    try:
        value = int(text)
    except ValueError:
        raise where.error(field, f"expected an integer, got {text!r}") from None
    if minimum is not None and value < minimum:
        raise where.error(field, f"must be at least {minimum}, got {value}")
    return value


def parse_float(text: str, where: LineReader, field: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise where.error(field, f"expected a number, got {text!r}") from None
    if not math.isfinite(value):
        raise where.error(field, f"must be finite, got {text}")
    return value


class Triplets:
    """Coordinates of a sparse matrix gathered entry by entry or in blocks."""

    def __init__(self) -> None:
        self.rows: List[int] = []
        self.cols: List[int] = []
        self.vals: List[float] = []
        self._blocks: List[Tuple[np.ndarray, np.ndarray, np.ndarray]] = []

    def add(self, i: int, j: int, v: float) -> None:
        self.rows.append(i)
        self.cols.append(j)
        self.vals.append(v)

    def extend(self, rows, cols, vals) -> None:
        """Entries given as arrays (a scalar value applies to all)."""
        rows = np.asarray(rows, dtype=np.int64)
        self._blocks.append((rows, np.asarray(cols, dtype=np.int64),
                             np.broadcast_to(np.asarray(vals, dtype=np.float64), rows.shape)))

    def csc(self, shape: Tuple[int, int]):
        """The matrix, duplicates summed."""
        import scipy.sparse as sp

        parts = [(np.asarray(self.rows, dtype=np.int64), np.asarray(self.cols, dtype=np.int64),
                  np.asarray(self.vals, dtype=np.float64))] + self._blocks
        rows, cols, vals = (np.concatenate([p[k] for p in parts]) for k in range(3))
        return sp.csc_array((vals, (rows, cols)), shape=shape)


def refuse_oversized(reader):
    """A reader that refuses a file whose declared sizes cannot be held in
    memory (a corrupt count, or a problem far beyond a dense solver) with a
    FileFormatError instead of a MemoryError."""
    @functools.wraps(reader)
    def read(path: PathLike, *args, **kwargs):
        try:
            return reader(path, *args, **kwargs)
        except (MemoryError, OverflowError):
            raise FileFormatError(os.fspath(path), None, "sizes", "the file declares a "
                                  "problem too large for this machine's memory") from None
    return read


def format_float(v: float) -> str:
    """The shortest text that reads back as the same double."""
    return repr(float(v))
