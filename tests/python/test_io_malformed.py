"""Malformed problem files: each refusal names the file, the line and the
field, and what the solver cannot represent is refused as such."""
import pytest

import orv
from io_cases import write_text

SDPA_OK = """\
2
1
2
1 1
0 1 1 1 1
1 1 1 1 1
2 1 2 2 1
"""

CBF_OK = """\
VER
3
VAR
2 1
L+ 2
CON
1 1
L= 1
ACOORD
1
0 0 1
"""

MPS_OK = """\
NAME t
ROWS
 N  obj
 L  c1
COLUMNS
    x  obj  1  c1  1
    y  c1   1
RHS
    rhs  c1  4
BOUNDS
 UP bnd x 3
ENDATA
"""


def _swap(text, old, new):
    assert old in text
    return text.replace(old, new, 1)


# (format, file text, line reported (None: the whole file), field, words)
MALFORMED = [
    ("sdpa", "x\n1\n1\n1\n", 1, "number of variables", "integer"),
    ("sdpa", _swap(SDPA_OK, "1 1\n", "1 one\n"), 4, "objective vector", "number"),
    ("sdpa", _swap(SDPA_OK, "1\n2\n1 1", "1\n0\n1 1"), 3, "block sizes", "size 0"),
    ("sdpa", "2\n1\n2\n1\n", 4, "objective vector", "ends after 1 of 2"),
    ("sdpa", SDPA_OK + "3 1 1 1 1\n", 8, "matrix entry: matrix number", "not in 0..2"),
    ("sdpa", SDPA_OK + "1 2 1 1 1\n", 8, "matrix entry: block number", "not in 1..1"),
    ("sdpa", SDPA_OK + "1 1 3 1 1\n", 8, "matrix entry: row", "not in 1..2"),
    ("sdpa", SDPA_OK + "1 1 1\n", 8, "matrix entry", "got 3"),
    ("sdpa", SDPA_OK + "2 1 2 2 nan\n", 8, "matrix entry: value", "finite"),
    ("sdpa", SDPA_OK + "2 1 2 2 5\n", 8, "matrix entry", "also given on line 7"),
    ("sdpa", _swap(SDPA_OK, "2\n1\n2\n", "2\n1\n-2\n") + "1 1 1 2 1\n", 8, "matrix entry",
     "off the diagonal"),
    ("sdpa", "1\n1\n100000000\n1\n1 1 100000000 100000000 1\n", None, "sizes",
     "too large for this machine"),
    ("cbf", "VAR\n1 1\nF 1\n", 1, "VER", "must start with VER"),
    ("cbf", "VER\n3\nVAR\n1000000000000 1\nF 1000000000000\n", None, "sizes",
     "too large for this machine"),
    ("cbf", "VER\n4\n", 2, "VER", "versions 1 to 3"),
    ("cbf", _swap(CBF_OK, "L+ 2", "L* 2"), 5, "VAR", "unknown cone 'L*'"),
    ("cbf", _swap(CBF_OK, "L+ 2", "L+ 3"), 5, "VAR", "3 entries but the section declares 2"),
    ("cbf", _swap(CBF_OK, "0 0 1", "0 2 1"), 11, "ACOORD: variable", "not in 0..1"),
    ("cbf", _swap(CBF_OK, "0 0 1", "0 0"), 11, "ACOORD", "expected 3 fields"),
    ("cbf", CBF_OK + "ACOORD\n0\n", 12, "ACOORD", "given twice"),
    ("cbf", CBF_OK + "HCOORD\n0\n", 12, "HCOORD", "before PSDCON"),
    ("cbf", CBF_OK + "OBJSENSE\nUP\n", 13, "OBJSENSE", "MIN or MAX"),
    ("cbf", CBF_OK + "BCOORD\n2\n0 1\n0 2\n", 15, "BCOORD", "also given on line 14"),
    ("cbf", CBF_OK + "CHANGE\n", 12, "section", "unknown keyword 'CHANGE'"),
    ("cbf", CBF_OK + "INT\n1\n0\n", 13, "INT", "integer variables are not supported"),
    ("cbf", _swap(CBF_OK, "L+ 2", "@0:POW 2"), 5, "VAR", "not given in POWCONES"),
    ("cbf", _swap(CBF_OK, "VAR\n2 1\nL+ 2", "POWCONES\n1 3\n3\n1\n1\n1\nVAR\n3 1\n@0:POW 3"),
     11, "VAR: POW cone", "3 entries and 2 parameters"),
    ("cbf", _swap(CBF_OK, "L+ 2", "EXP 2"), 5, "VAR: EXP cone", "3"),
    ("mps", _swap(MPS_OK, " L  c1", " X  c1"), 4, "ROWS", "unknown row type 'X'"),
    ("mps", _swap(MPS_OK, " L  c1", " L  obj"), 4, "ROWS", "declared twice"),
    ("mps", _swap(MPS_OK, "y  c1   1", "y  c2   1"), 7, "COLUMNS", "unknown row 'c2'"),
    ("mps", _swap(MPS_OK, "y  c1   1", "y  c1"), 7, "COLUMNS", "got 2 fields"),
    ("mps", _swap(MPS_OK, "y  c1   1", "y  c1   1e999"), 7, "COLUMNS: value", "finite"),
    ("mps", _swap(MPS_OK, "y  c1   1", "y  c1   1  c1  2"), 7, "COLUMNS", "also given on line 7"),
    ("mps", _swap(MPS_OK, "y  c1   1", "m  'MARKER'  'INTORG'"), 7, "COLUMNS",
     "integer variables (MARKER) are not supported"),
    ("mps", _swap(MPS_OK, "rhs  c1  4", "rhs  c1  four"), 9, "RHS: value", "number"),
    ("mps", _swap(MPS_OK, "rhs  c1  4", "rhs  obj  1  obj  2"), 9, "RHS",
     "row 'obj' is given twice"),
    ("mps", _swap(MPS_OK, "UP bnd x 3", "UP bnd z 3"), 11, "BOUNDS", "unknown column 'z'"),
    ("mps", _swap(MPS_OK, "UP bnd x 3", "XX bnd x 3"), 11, "BOUNDS", "unknown bound type"),
    ("mps", _swap(MPS_OK, "UP bnd x 3", "UP x"), 11, "BOUNDS", "got 2 fields"),
    ("mps", _swap(MPS_OK, "UP bnd x 3", "BV bnd x"), 11, "BOUNDS", "binary variables (BV)"),
    ("mps", _swap(MPS_OK, "UP bnd x 3", "LI bnd x 1"), 11, "BOUNDS", "integer variables (LI)"),
    ("mps", _swap(MPS_OK, "UP bnd x 3", "UI bnd x 1"), 11, "BOUNDS", "integer variables (UI)"),
    ("mps", _swap(MPS_OK, "UP bnd x 3", "SC bnd x 1"), 11, "BOUNDS",
     "semi-continuous variables (SC)"),
    ("mps", _swap(MPS_OK, "UP bnd x 3", "UP bnd x -3\n LO bnd x 2"), None, "BOUNDS",
     "above its upper bound"),
    ("mps", _swap(MPS_OK, "ENDATA", "QMATRIX\n    x y 1\nENDATA"), 13, "QMATRIX",
     "(y, x) is not given"),
    ("mps", _swap(MPS_OK, "ENDATA", "QMATRIX\n    x y 1\n    y x 2\nENDATA"), 13, "QMATRIX",
     "(y, x) is 2.0"),
    ("mps", _swap(MPS_OK, "ENDATA", "QUADOBJ\n    x y 1\n    y x 1\nENDATA"), 14, "QUADOBJ",
     "also given on line 13"),
    ("mps", _swap(MPS_OK, "RHS", "SOS"), 8, "section", "unknown section 'SOS'"),
    ("mps", MPS_OK + "    x obj 1\n", 13, "ENDATA", "continues after ENDATA"),
    ("mps", _swap(MPS_OK, "NAME t\n", "NAME t\nOBJSENSE\n    UP\n"), 3, "OBJSENSE",
     "MIN or MAX"),
    ("cbf", "VER\n3\nPSDVAR\n1\n2\nOBJFCOORD\n1\n0 0 2 1\n", 8, "OBJFCOORD: column",
     "not in 0..1"),
]


@pytest.mark.filterwarnings("ignore:.*negative upper bound")
@pytest.mark.parametrize("fmt, text, line, field, words", MALFORMED,
                         ids=[f"{m[0]}-{m[3]}-{k}" for k, m in enumerate(MALFORMED)])
def test_malformed_file_names_line_and_field(tmp_path, fmt, text, line, field, words):
    path = write_text(tmp_path, "bad." + {"sdpa": "dat-s", "cbf": "cbf", "mps": "mps"}[fmt],
                      text)
    with pytest.raises(orv.io.FileFormatError) as err:
        orv.io.read(path)
    e = err.value
    assert (e.line, e.field) == (line, field), str(e)
    assert words in e.reason
    where = str(path) if line is None else f"{path}, line {line}"
    assert str(e).startswith(f"{where}: {field}: ")
    assert isinstance(e, ValueError)


def test_unknown_format_and_name(tmp_path):
    path = write_text(tmp_path, "p.txt", "1\n")
    with pytest.raises(ValueError, match="cannot tell the format"):
        orv.io.read(path)
    with pytest.raises(ValueError, match="unknown format 'lp'"):
        orv.io.read(path, format="lp")
    # a file to write is named by its suffix; the message lists what can be written
    problem = orv.Problem(None, [1.0], [[1.0]], [1.0], {"l": 1})
    with pytest.raises(ValueError, match=r"cannot tell the format from the name; give one of "
                       r"sdpa, cbf$"):
        orv.io.write(problem, tmp_path / "out.txt")
    with pytest.raises(ValueError, match="no writer for the format 'mps'"):
        orv.io.write(problem, tmp_path / "out.mps")
