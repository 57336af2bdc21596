"""Problem files: readers to :class:`orv.Problem` and writers.

=========  ===========================  =====  =====
format     files                        read   write
=========  ===========================  =====  =====
``sdpa``   SDPA sparse, ``.dat-s``      yes    yes
``cbf``    Conic Benchmark Format 1-3   yes    yes
``mps``    MPS and QPS, free and fixed  yes    no
``orv``    the solver's raw data file   yes    no
=========  ===========================  =====  =====

Each reader returns an :class:`orv.io.ProblemFile`, whose ``problem`` is the
:class:`orv.Problem` and which records the objective's sense and constant
term (``file_objective`` turns the solver's objective into the file's).
Text files ending in ``.gz`` are decompressed on the fly. A malformed file
raises :class:`orv.io.FileFormatError` (a ``ValueError``) whose message
names the file, the line and the field.
"""
from __future__ import annotations

import os
from typing import Optional, Union

from .._problem import Problem
from ._common import FileFormatError, PathLike, ProblemFile
from ._cbf import read_cbf, write_cbf
from ._datafile import read_data_file
from ._mps import read_mps
from ._sdpa import read_sdpa, write_sdpa

__all__ = ["FileFormatError", "ProblemFile", "read", "write", "guess_format",
           "read_sdpa", "write_sdpa", "read_cbf", "write_cbf", "read_mps", "read_data_file"]

FORMATS = ("sdpa", "cbf", "mps", "orv")
WRITABLE = ("sdpa", "cbf")

_SUFFIXES = {".dat-s": "sdpa", ".sdpa": "sdpa", ".cbf": "cbf", ".mps": "mps", ".qps": "mps"}
# the raw data file starts with the widths of its integers and reals, 8 and 8
_DATA_FILE_HEAD = bytes([8, 0, 0, 0, 8, 0, 0, 0])


def _format_from_name(path: PathLike) -> Optional[str]:
    name = os.fspath(path).lower()
    if name.endswith(".gz"):
        name = name[:-3]
    for suffix, fmt in _SUFFIXES.items():
        if name.endswith(suffix):
            return fmt
    return None


def guess_format(path: PathLike) -> str:
    """The format of a file from its name (``.dat-s``, ``.cbf``, ``.mps``,
    ``.qps``, optionally followed by ``.gz``) or, for the raw data file, from
    its first bytes.

    Raises ValueError when neither tells.
    """
    fmt = _format_from_name(path)
    if fmt is not None:
        return fmt
    try:
        with open(os.fspath(path), "rb") as f:
            head = f.read(8)
    except OSError:
        head = b""
    if head == _DATA_FILE_HEAD:
        return "orv"
    raise ValueError(f"{os.fspath(path)}: cannot tell the format from the name; "
                     f"give one of {', '.join(FORMATS)}")


_READERS = {"sdpa": read_sdpa, "cbf": read_cbf, "mps": read_mps, "orv": read_data_file}
_WRITERS = {"sdpa": write_sdpa, "cbf": write_cbf}


def read(path: PathLike, format: Optional[str] = None, *,
         fixed: Optional[bool] = None) -> ProblemFile:
    """Read a problem file; ``format`` is one of ``"sdpa"``, ``"cbf"``,
    ``"mps"``, ``"orv"``, or None (or ``"auto"``) to guess it. ``fixed``
    chooses fixed-column (True) or free (False) MPS; None reads free MPS and
    falls back to fixed MPS where a record does not parse (see
    :func:`read_mps`)."""
    if format in (None, "auto"):
        format = guess_format(path)
    if format not in _READERS:
        raise ValueError(f"unknown format {format!r}; known: {', '.join(FORMATS)}")
    if format == "mps":
        return read_mps(path, fixed=fixed)
    if fixed is not None:
        raise ValueError(f"fixed applies to MPS files only, not to the format {format!r}")
    return _READERS[format](path)


def write(problem: Union[Problem, ProblemFile], path: PathLike,
          format: Optional[str] = None) -> None:
    """Write a problem (or a problem read from a file) in one of the formats
    with a writer (``"sdpa"``, ``"cbf"``), by default the one the name says."""
    if format in (None, "auto"):
        # from the name only: the file to write may not exist yet
        format = _format_from_name(path)
        if format is None:
            raise ValueError(f"{os.fspath(path)}: cannot tell the format from the name; "
                             f"give one of {', '.join(WRITABLE)}")
    if format not in _WRITERS:
        raise ValueError(f"no writer for the format {format!r}; writable: "
                         f"{', '.join(WRITABLE)}")
    _WRITERS[format](problem, path)
