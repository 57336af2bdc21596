"""The raw data file that set-up writes when the setting
``write_data_filename`` is given: the problem exactly as the caller passed
it, and the settings, so that a run can be reproduced.

The file is a sequence of little-endian items without padding: a header
(the widths of the solver's integer and real types, both 8, and a version
text), the cone (zero, nonnegative and box counts with the box bounds, the
second-order lengths, the semidefinite orders, the exponential counts, the
power exponents), the data (m, n, b, c, the matrix A, a flag and the
optional upper triangle P; a matrix is m, n, the column pointers, the
values and the row indices), sixteen settings, and an extension section
tagged "EORV" (its version, the complex semidefinite orders, four counts
reserved as 0, the time limit and the adaptive diagonal scaling flag).
"""
from __future__ import annotations

import os
import struct
from typing import Any, Dict, Optional

import numpy as np

from .._cones import Cones
from .._problem import Problem
from .._settings import Settings
from ._common import FileFormatError, PathLike, ProblemFile

__all__ = ["read_data_file"]

_MAGIC = b"EORV"
_EXTENSION_VERSION = 2

# item name, kind: the settings block in file order ("warm_start" is always
# written as 0 and is not a setting of a new solve)
_SETTINGS = (
    ("normalize", "i8"), ("scale", "f8"), ("rho_x", "f8"), ("max_iters", "i8"),
    ("eps_abs", "f8"), ("eps_rel", "f8"), ("eps_infeas", "f8"), ("alpha", "f8"),
    ("verbose", "i8"), ("warm_start", "i8"), ("acceleration_lookback", "i8"),
    ("acceleration_interval", "i8"), ("acceleration_type_1", "i8"),
    ("acceleration_regularization", "f8"), ("acceleration_relaxation", "f8"),
    ("adaptive_scale", "i8"),
)
_BOOL_SETTINGS = ("normalize", "verbose", "adaptive_scale")


class _Items:
    """Typed items read one after another from a binary stream."""

    def __init__(self, stream, path: str):
        self._f = stream
        self.path = path
        self.pos = 0
        self.size = os.fstat(stream.fileno()).st_size

    def error(self, field: str, reason: str, at: Optional[int] = None) -> FileFormatError:
        return FileFormatError(self.path, self.pos if at is None else at, field, reason,
                               unit="byte")

    def take(self, count: int, field: str) -> bytes:
        if count > self.size - self.pos:
            raise self.error(field, f"the file ends at byte {self.size}; {count} bytes "
                             "are needed")
        chunk = self._f.read(count)
        if len(chunk) != count:
            raise self.error(field, "the file is shorter than its size")
        self.pos += count
        return chunk

    def scalar(self, fmt: str, field: str):
        return struct.unpack("<" + fmt, self.take(struct.calcsize(fmt), field))[0]

    def i32(self, field: str) -> int:
        return self.scalar("i", field)

    def i64(self, field: str) -> int:
        return self.scalar("q", field)

    def f64(self, field: str) -> float:
        return self.scalar("d", field)

    def count(self, field: str, per_item: int = 8) -> int:
        at = self.pos
        value = self.i64(field)
        if value < 0:
            raise self.error(field, f"negative count {value}", at)
        if value * per_item > self.size - self.pos:
            raise self.error(field, f"count {value} needs more bytes than the file has left",
                             at)
        return value

    def array(self, dtype: str, count: int, field: str) -> np.ndarray:
        return np.frombuffer(self.take(8 * count, field), dtype=dtype).copy()

    def floats(self, count: int, field: str) -> np.ndarray:
        return self.array("<f8", count, field)

    def ints(self, count: int, field: str) -> np.ndarray:
        return self.array("<i8", count, field)


def _matrix(items: _Items, name: str, rows: int, cols: int):
    import scipy.sparse as sp

    at = items.pos
    m, n = items.i64(f"{name} rows"), items.i64(f"{name} columns")
    if (m, n) != (rows, cols):
        raise items.error(f"{name} shape", f"{m} x {n}, expected {rows} x {cols}", at)
    at = items.pos
    if (n + 1) * 8 > items.size - items.pos:
        raise items.error(f"{name} column pointers", "the file ends before them")
    p = items.ints(n + 1, f"{name} column pointers")
    if p[0] != 0 or np.any(np.diff(p) < 0):
        raise items.error(f"{name} column pointers", "they must start at 0 and not decrease",
                          at)
    nnz = int(p[-1])
    if nnz * 16 > items.size - items.pos:
        raise items.error(f"{name} column pointers", f"{nnz} entries need more bytes than "
                          "the file has left", at)
    x = items.floats(nnz, f"{name} values")
    at = items.pos
    i = items.ints(nnz, f"{name} row indices")
    bad = np.flatnonzero((i < 0) | (i >= m))
    if bad.size:
        raise items.error(f"{name} row indices", f"index {i[bad[0]]} is outside 0..{m - 1}",
                          at + 8 * int(bad[0]))
    return sp.csc_array((x, i, p), shape=(m, n))


def read_data_file(path: PathLike) -> ProblemFile:
    """Read the raw data file of a solve: the problem and the settings it
    records (``settings`` of the result; the settings the file does not
    record, such as ``polish``, keep their defaults). Solving the problem
    with these settings repeats the recorded run.

    Raises
    ------
    orv.io.FileFormatError
        The bytes do not follow the layout; the message names the file, the
        byte offset and the item.
    """
    name = os.fspath(path)
    with open(name, "rb") as f:
        it = _Items(f, name)
        for field in ("integer width", "real width"):
            at = it.pos
            width = it.i32(field)
            if width != 8:
                raise it.error(field, f"{width} bytes; only files of 8-byte integers and "
                               "reals can be read", at)
        length = it.scalar("I", "version length")
        version = it.take(length, "version text").decode("ascii", errors="replace")

        z = it.count("zero cone")
        l = it.count("nonnegative cone")
        bsize = it.count("box cone")
        nb = bsize - 1 if bsize >= 2 else 0
        bl = it.floats(nb, "box lower bounds")
        bu = it.floats(nb, "box upper bounds")
        q = it.ints(it.count("second-order cone count"), "second-order cone lengths")
        s = it.ints(it.count("semidefinite cone count"), "semidefinite cone orders")
        ep = it.count("exponential cone count")
        ed = it.count("dual exponential cone count")
        p = it.floats(it.count("power cone count"), "power cone exponents")

        m = it.count("m", per_item=0)
        n = it.count("n", per_item=0)
        b = it.floats(m, "b")
        c = it.floats(n, "c")
        A = _matrix(it, "A", m, n)
        at = it.pos
        has_p = it.i64("P flag")
        if has_p not in (0, 1):
            raise it.error("P flag", f"{has_p}, expected 0 or 1", at)
        P = _matrix(it, "P", n, n) if has_p else None

        recorded: Dict[str, Any] = {}
        for key, kind in _SETTINGS:
            recorded[key] = it.i64(key) if kind == "i8" else it.f64(key)

        at = it.pos
        magic = it.take(4, "extension tag")
        if magic != _MAGIC:
            raise it.error("extension tag", f"{magic!r}, expected {_MAGIC!r}", at)
        at = it.pos
        ext = it.i32("extension version")
        if ext != _EXTENSION_VERSION:
            raise it.error("extension version", f"{ext}; only version "
                           f"{_EXTENSION_VERSION} can be read", at)
        cs = it.ints(it.count("complex semidefinite cone count"),
                     "complex semidefinite cone orders")
        for k in range(4):
            at = it.pos
            if it.i64("reserved count") != 0:
                raise it.error("reserved count", f"count {k + 1} of 4 is not 0", at)
        recorded["time_limit_secs"] = it.f64("time_limit_secs")
        recorded["adaptive_diag_scale"] = it.i64("adaptive_diag_scale")
        if it.pos != it.size:
            raise it.error("end of file", f"{it.size - it.pos} bytes follow the last item")

    recorded.pop("warm_start")
    field = "cone"
    try:
        cones = Cones(zero=z, nonneg=l, box=(bl, bu) if nb else None,
                      soc=q.tolist(), psd=s.tolist(), complex_psd=cs.tolist(),
                      exp=ep, dual_exp=ed, power=p.tolist())
        if bsize == 1:
            raise ValueError("a box cone of only its scale entry cannot be given as "
                             "orv.Cones")
        field = "problem"
        problem = Problem(P=P, c=c, A=A, b=b, cones=cones)
        field = "settings"
        for key in _BOOL_SETTINGS:
            recorded[key] = bool(recorded[key])
        settings = Settings(**recorded)
    except (TypeError, ValueError) as exc:
        raise FileFormatError(name, None, field, str(exc)) from None
    return ProblemFile(problem, "orv", name, settings=settings,
                       info={"version": version})
