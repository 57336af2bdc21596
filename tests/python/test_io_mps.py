"""Free MPS and QPS files: every row type, range and bound type on an LP
with a closed-form optimum (checked again with SciPy's HiGHS), the two
spellings of a quadratic objective, and the row layout."""
import warnings

import numpy as np
import pytest
from scipy.optimize import linprog

import orv
from io_cases import same_problem, solve_file, write_text

# maximise x1 + 2 x2 - x3 + x4 + x5 - x6 + x7 + 10 subject to
#   e1: x1 + x5 = 4            e2: 1 <= x2 <= 3 (E, range +2)
#   e3: -1 <= x3 <= 2 (E, range -3)     l1: x1 + x4 <= 5      g1: x2 >= -1
#   l2: -1 <= x3 <= 3 (L, range 4)      g2: -2 <= x4 - x6 <= 4 (G, range 6)
#   0 <= x1 <= 3 (UP), x2 >= -1 (LO), x3 = 0.5 (FX), x4 free below (MI),
#   x5 free (FR), -2 <= x6 (LO, then PL), x7 <= -1 (UP < 0: no lower bound)
# x1 + x5 = 4, x2 = 3, x3 = 0.5, x4 - x6 = 4, x7 = -1: 4 + 6 - 0.5 + 4 - 1 + 10
EVERY_ROW_AND_BOUND = """
    * every row type, range and bound type
    NAME every_row_and_bound
    OBJSENSE
        MAX
    ROWS
     N  obj
     E  e1
     E  e2
     E  e3
     L  l1
     G  g1
     L  l2
     G  g2
     N  other
    COLUMNS
        x1  obj  1   e1  1
        x1  l1   1   other 5
        x2  obj  2   e2  1
        x2  g1   1
        x3  obj  -1  e3  1
        x3  l2   1
        x4  obj  1   g2  1
        x4  l1   1
        x5  obj  1   e1  1
        x6  obj  -1  g2  -1
        x7  obj  1
    RHS
        rhs  obj  -10  e1  4
        rhs  e2   1    e3  2
        rhs  l1   5    g1  -1
        rhs  l2   3    g2  -2
        other  e1  99
    RANGES
        rng  e2  2   e3  -3
        rng  l2  4   g2  6
    BOUNDS
     UP bnd x1 3
     LO bnd x2 -1
     FX bnd x3 0.5
     MI bnd x4
     FR bnd x5
     LO bnd x6 -2
     PL bnd x6
     UP bnd x7 -1
    ENDATA
"""


def test_every_row_range_and_bound_type(tmp_path):
    with pytest.warns(UserWarning, match="'x7' has a negative upper bound"):
        pf = orv.io.read(write_text(tmp_path, "lp.mps", EVERY_ROW_AND_BOUND))
    assert pf.variable_names == [f"x{k}" for k in range(1, 8)]
    assert (pf.objective_sign, pf.objective_offset) == (-1.0, 10.0)
    rows = pf.info["rows"]
    assert rows == {"zero": ["e1"], "fixed": ["x3"], "nonneg": ["l1", "g1"],
                    "ranged": ["e2", "e3", "l2", "g2"],
                    "bounds": [("x1", "lower"), ("x1", "upper"), ("x2", "lower"),
                               ("x6", "lower"), ("x7", "upper")]}
    assert pf.problem.cones.zero == 2 and pf.problem.m == 2 + 2 + 2 * 4 + 5
    res, obj = solve_file(pf)
    assert res.status == orv.Status.SOLVED
    assert obj == pytest.approx(22.5, abs=1e-6)
    # the same LP stated for HiGHS
    c = -np.array([1, 2, -1, 1, 1, -1, 1.0])
    A_ub = np.array([[1, 0, 0, 1, 0, 0, 0], [0, -1, 0, 0, 0, 0, 0],
                     [0, 0, 0, 1, 0, -1, 0], [0, 0, 0, -1, 0, 1, 0]], float)
    b_ub = [5, 1, 4, 2]
    A_eq = [[1, 0, 0, 0, 1, 0, 0]]
    bounds = [(0, 3), (1, 3), (0.5, 0.5), (None, None), (None, None), (-2, None), (None, -1)]
    ref = linprog(c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=[4], bounds=bounds)
    assert -ref.fun + 10 == pytest.approx(obj, abs=1e-6)
    np.testing.assert_allclose(res.x[[1, 2, 6]], [3.0, 0.5, -1.0], atol=1e-6)


# minimise x^2 + x y + y^2 + x  subject to  x + y = 1, 0 <= x, y <= 0.7:
# x = 0.3, y = 0.7, objective 1.09
QP_QUADOBJ = """
    NAME qp
    ROWS
     N  cost
     E  sum
    COLUMNS
        x  cost  1  sum  1
        y  sum   1
    RHS
        rhs  sum  1
    BOUNDS
     UP bnd x 0.7
     UP bnd y 0.7
    QUADOBJ
        x  x  2
        x  y  1
        y  y  2
    ENDATA
"""


@pytest.mark.parametrize("section, entries", [
    ("QUADOBJ", "x x 2\n    x y 1\n    y y 2"),
    ("QUADOBJ", "x x 2\n    y x 1\n    y y 2"),
    ("QMATRIX", "x x 2\n    x y 1\n    y x 1\n    y y 2"),
    ("QSECTION cost", "x x 2\n    y x 1\n    x y 1\n    y y 2"),
])
def test_quadratic_objective_spellings(tmp_path, section, entries):
    text = QP_QUADOBJ.split("    QUADOBJ")[0] + f"    {section}\n    {entries}\n    ENDATA\n"
    pf = orv.io.read(write_text(tmp_path, "qp.qps", text))
    np.testing.assert_array_equal(pf.problem.full_P().toarray(), [[2.0, 1.0], [1.0, 2.0]])
    res, obj = solve_file(pf)
    assert obj == pytest.approx(1.09, abs=1e-6)
    np.testing.assert_allclose(res.x, [0.3, 0.7], atol=1e-6)


def test_rhs_and_bounds_without_set_names_and_gzip(tmp_path):
    import gzip
    import textwrap

    named = orv.io.read(write_text(tmp_path, "a.qps", QP_QUADOBJ)).problem
    text = (QP_QUADOBJ.replace("rhs  sum  1", "sum  1").replace("UP bnd x", "UP x")
            .replace("UP bnd y", "UP y"))
    path = tmp_path / "b.qps.gz"
    with gzip.open(path, "wt") as f:
        f.write(textwrap.dedent(text).lstrip("\n"))
    same_problem(named, orv.io.read(path).problem)


def test_nonpositive_upper_bound_after_a_lower_bound_keeps_it(tmp_path):
    text = QP_QUADOBJ.replace(" UP bnd x 0.7", " LO bnd x -3\n     UP bnd x -1")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pf = orv.io.read(write_text(tmp_path, "c.qps", text))
    # x's rows: -x <= 3, then x <= -1
    assert pf.info["rows"]["bounds"][:2] == [("x", "lower"), ("x", "upper")]
    p = pf.problem
    rows = p.cones.zero + np.arange(2)
    np.testing.assert_array_equal(p.A.toarray()[rows], [[-1.0, 0.0], [1.0, 0.0]])
    np.testing.assert_array_equal(p.b[rows], [3.0, -1.0])


WIDE_BOUNDS = """
    NAME wide
    ROWS
     N  obj
{rows}    COLUMNS
        x  obj  -1{x_row}
        y  obj  -0.5{y_row}
{rhs}    BOUNDS
     UP bnd x {U!r}
     UP bnd y {U!r}
{lower}    ENDATA
"""


@pytest.mark.parametrize("U", [1e4, 1e6, 1e7, 1e8, 1e10, 1e12])
@pytest.mark.parametrize("case", ["bounds only", "with a row", "two-sided"])
def test_wide_finite_bounds_solve_through_every_reader(tmp_path, U, case):
    """min -x - y/2 over 0 <= x, y <= U: bounds of 1e7 and beyond once gave a
    false unboundedness (or infeasibility) certificate. The same LP written
    as CBF and SDPA and read back solves to the same optimum."""
    row = case == "with a row"
    text = WIDE_BOUNDS.format(
        U=U, rows="     L  r\n" if row else "", x_row="  r  1" if row else "",
        y_row="  r  1" if row else "", rhs=f"    RHS\n        rhs  r  {1.5 * U!r}\n" if row else "",
        lower=f"     LO bnd y {-U!r}\n" if case == "two-sided" else "")
    optimum = -1.25 * U if row else -1.5 * U
    pf = orv.io.read(write_text(tmp_path, "wide.mps", text))
    files = [pf]
    for suffix in ("cbf", "dat-s"):
        orv.io.write(pf, tmp_path / f"wide.{suffix}")
        files.append(orv.io.read(tmp_path / f"wide.{suffix}"))
    for f in files:
        res = orv.Solver(f.problem, verbose=False, max_iters=20000).solve()
        assert res.status == orv.Status.SOLVED, (f.format, res.status, res.iterations)
        assert f.file_objective(res.objective) == pytest.approx(optimum, rel=1e-4), f.format


def _fixed_twin(free_text, early=False):
    """The free-format file written in fixed columns, every name given a
    blank inside it ("x1" -> "n x1"): the names of each record by position."""
    import textwrap

    def blank(name):
        return "n " + name

    # the positions of the names in each section's records
    names_at = {"ROWS": (1,), "COLUMNS": (0, 1, 3), "RHS": (0, 1, 3), "RANGES": (0, 1, 3),
                "BOUNDS": (1, 2), "QUADOBJ": (0, 1)}
    # the fixed field each record token goes to (1..6)
    field_of = {"ROWS": (1, 2), "COLUMNS": (2, 3, 4, 5, 6), "RHS": (2, 3, 4, 5, 6),
                "RANGES": (2, 3, 4, 5, 6), "BOUNDS": (1, 2, 3, 4), "QUADOBJ": (2, 3, 4)}
    out, section = [], None
    for line in textwrap.dedent(free_text).strip("\n").splitlines():
        if not line[0].isspace() or line.startswith("*"):
            out.append(line)
            section = line.split()[0]
            continue
        toks = line.split()
        if section == "OBJSENSE":
            out.append(line)
            continue
        toks = [blank(t) if k in names_at[section] else t for k, t in enumerate(toks)]
        fields = [""] * 7
        for k, t in zip(field_of[section], toks):
            fields[k] = t
        # early: numbers start one column before their field, as some writers
        # put a sign there
        gap = " " if early else "  "
        out.append((" " + fields[1].ljust(2) + " " + fields[2].ljust(8) + "  "
                    + fields[3].ljust(8) + gap + fields[4].ljust(12 + 2 - len(gap)) + "   "
                    + fields[5].ljust(8) + gap + fields[6]).rstrip())
    return "\n".join(out) + "\n"


@pytest.mark.filterwarnings("ignore:.*negative upper bound")
@pytest.mark.parametrize("text", [EVERY_ROW_AND_BOUND, QP_QUADOBJ], ids=["lp", "qp"])
def test_fixed_format_with_blanks_in_names_reads_as_its_free_twin(tmp_path, text):
    free = orv.io.read(write_text(tmp_path, "free.mps", text))
    path = tmp_path / "fixed.mps"
    path.write_text(_fixed_twin(text))
    early = tmp_path / "early.mps"
    early.write_text(_fixed_twin(text, early=True))
    for fixed, name in ((True, path), (None, path), (True, early)):   # said, or found
        pf = orv.io.read(name, format="mps", fixed=fixed)
        same_problem(pf.problem, free.problem)
        assert pf.variable_names == ["n " + v for v in free.variable_names]
        assert (pf.objective_sign, pf.objective_offset) == (free.objective_sign,
                                                            free.objective_offset)
    # read as free format, a record splits at the blanks: the error says why
    with pytest.raises(orv.io.FileFormatError, match=r"fixed-column MPS, read it with "
                       r"fixed=True") as err:
        orv.io.read(path, fixed=False)
    assert err.value.line is not None


def test_damaged_fixed_file_reports_both_readings(tmp_path):
    cost_then_sum = "1".ljust(12) + "   n sum"   # the first record naming row "n sum"
    text = _fixed_twin(QP_QUADOBJ).replace(cost_then_sum, "1".ljust(12) + "   n sm", 1)
    with pytest.raises(orv.io.FileFormatError, match=r"may be fixed-column MPS, but it does "
                       r"not read as one either: line \d+: COLUMNS: unknown row 'n sm'"):
        orv.io.read(write_text(tmp_path, "bad.mps", text))
    with pytest.raises(ValueError, match="fixed applies to MPS files only"):
        orv.io.read(write_text(tmp_path, "p.cbf", "VER\n3\n"), fixed=True)


def _lp_with_a_loose_bound(seed, loose):
    """min c'x, G x <= h, 0 <= x <= 1 except x0 <= loose, where c0 > 0 keeps
    x0 at 0: a bound far from the optimum, as files use for 'no bound'."""
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    n, m = 200, 100
    G = sp.random(m, n, density=0.1, random_state=rng, format="csr")
    h = G @ np.full(n, 0.5) + 1.0
    c = rng.standard_normal(n)
    c[0] = abs(c[0])
    hi = np.ones(n)
    hi[0] = loose
    return G, h, c, hi


def _mps_text(G, h, c, hi):
    cols = G.tocsc()
    lines = ["NAME loose", "ROWS", " N  obj"] + [f" L  r{i}" for i in range(G.shape[0])]
    lines.append("COLUMNS")
    for j in range(G.shape[1]):
        lines.append(f"    x{j}  obj  {float(c[j])!r}")
        for k in range(cols.indptr[j], cols.indptr[j + 1]):
            lines.append(f"    x{j}  r{cols.indices[k]}  {float(cols.data[k])!r}")
    lines.append("RHS")
    lines += [f"    rhs  r{i}  {float(v)!r}" for i, v in enumerate(h)]
    lines.append("BOUNDS")
    lines += [f" UP bnd x{j} {float(v)!r}" for j, v in enumerate(hi)]
    return "\n".join(lines + ["ENDATA"]) + "\n"


@pytest.mark.parametrize("loose", [1e6, 1e12])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_loose_bound_keeps_the_solve_short(tmp_path, seed, loose):
    """One loose bound must not slow the whole problem: equilibration that
    scaled the box by its widest bound took 2000-20000 iterations (or ended
    inaccurate) where these take a few hundred. Through the reader and in the
    direct box form, against HiGHS's optimum."""
    import scipy.sparse as sp

    G, h, c, hi = _lp_with_a_loose_bound(seed, loose)
    ref = linprog(c, A_ub=G.toarray(), b_ub=h, bounds=list(zip(np.zeros_like(hi), hi)),
                  method="highs")
    path = tmp_path / "loose.mps"
    path.write_text(_mps_text(G, h, c, hi))
    n = G.shape[1]
    direct = orv.Problem(None, c, sp.vstack([G, sp.csr_array((1, n)), -sp.eye(n)], format="csc"),
                         np.r_[h, 1.0, np.zeros(n)],
                         orv.Cones(nonneg=G.shape[0], box=(np.zeros(n), hi)))
    for problem in (orv.io.read(path).problem, direct):
        res = orv.Solver(problem, verbose=False, max_iters=3000).solve()
        assert res.status == orv.Status.SOLVED, (res.status, res.iterations)
        assert res.objective == pytest.approx(ref.fun, rel=1e-3, abs=1e-3)
