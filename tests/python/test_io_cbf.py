"""CBF files: every cone kind and every coefficient section on small
problems with closed-form optima, write/read round trips, and the refusal
of integer variables."""
import math

import numpy as np
import pytest
import scipy.sparse as sp

import orv
from io_cases import clarabel_objective, same_problem, solve_file, write_text

# (name, file text, optimum of the file's objective)
CASES = [
    # min x1 + x2 over 2 x1 x2 >= x3^2 with x3 = 2 and x1 <= 5: 2 sqrt(2)
    ("rotated cone and L-", """
        # a rotated cone
        VER
        1
        OBJSENSE
        MIN
        VAR
        3 1
        QR 3
        CON
        2 2
        L= 1
        L- 1
        OBJACOORD
        2
        0 1.0
        1 1.0
        ACOORD
        2
        0 2 1.0
        1 0 1.0
        BCOORD
        2
        0 -2.0
        1 -5.0
        """, 2.0 * math.sqrt(2.0)),
    # min t over ||(x1, x2)|| <= t, x1 + x2 = 1 (x free, t in L+): 1/sqrt(2)
    ("second-order cone", """
        VER
        2
        OBJSENSE
        MIN
        VAR
        3 2
        L+ 1
        F 2
        CON
        4 2
        L= 1
        Q 3
        OBJACOORD
        1
        0 1
        ACOORD
        5
        0 1 1
        0 2 1
        1 0 1
        2 1 1
        3 2 1
        BCOORD
        1
        0 -1
        """, 1.0 / math.sqrt(2.0)),
    # min x1 over x1 >= x2 exp(x3 / x2) with x2 = x3 = 1: e
    ("exponential cone", """
        VER
        2
        OBJSENSE
        MIN
        VAR
        3 1
        EXP 3
        CON
        2 1
        L= 2
        OBJACOORD
        1
        0 1
        ACOORD
        2
        0 1 1
        1 2 1
        BCOORD
        2
        0 -1
        1 -1
        """, math.e),
    # min x1 over the dual cone x1 >= -x3 exp(x2 / x3 - 1), x3 < 0, with
    # x2 = 1, x3 = -1: exp(-2)
    ("dual exponential cone", """
        VER
        3
        OBJSENSE
        MIN
        VAR
        3 1
        EXP* 3
        CON
        2 1
        L= 2
        OBJACOORD
        1
        0 1
        ACOORD
        2
        0 1 1
        1 2 1
        BCOORD
        2
        0 -1
        1 1
        """, math.exp(-2.0)),
    # max x3 over x1^0.3 x2^0.7 >= |x3| (parameters 3, 7) with x1 = 2, x2 = 1,
    # and over the dual cone (x1/0.3)^0.3 (x2/0.7)^0.7 >= |x4| with x1 = 1.2
    # (in the second cone's entry), x2 = 0.7: 2^0.3 + 4^0.3
    ("power cones and their dual, maximised", """
        VER
        3
        OBJSENSE
        MAX
        POWCONES
        1 2
        2
        3.0
        7.0
        POW*CONES
        1 2
        2
        0.3
        0.7
        VAR
        6 2
        @0:POW 3
        @0:POW* 3
        CON
        4 1
        L= 4
        OBJACOORD
        2
        2 1
        5 1
        ACOORD
        4
        0 0 1
        1 1 1
        2 3 1
        3 4 1
        BCOORD
        4
        0 -2
        1 -1
        2 -1.2
        3 -0.7
        """, 2.0 ** 0.3 + 4.0 ** 0.3),
    # min <C, X> + x0 + 2 x1 + 1 with C = [[1, 2], [2, 1]], tr X = 1, X ⪰ 0;
    # x0 I + [[0, 1], [1, 0]] ⪰ 0, x0 + x1 >= 3, x1 >= 0: -1 + 3 + 1 = 3
    ("matrix variables and constraints", """
        VER
        3
        OBJSENSE
        MIN
        PSDVAR
        1
        2
        VAR
        2 2
        F 1
        L+ 1
        PSDCON
        1
        2
        CON
        2 2
        L= 1
        L+ 1
        OBJFCOORD
        3
        0 0 0 1
        0 1 0 2
        0 1 1 1
        OBJACOORD
        2
        0 1
        1 2
        OBJBCOORD
        1
        FCOORD
        2
        0 0 0 0 1
        0 0 1 1 1
        ACOORD
        2
        1 0 1
        1 1 1
        BCOORD
        2
        0 -1
        1 -3
        HCOORD
        2
        0 0 0 0 1
        0 0 1 1 1
        DCOORD
        1
        0 0 1 1
        """, 3.0),
]


@pytest.mark.parametrize("name, text, optimum", CASES, ids=[c[0] for c in CASES])
def test_cone_kinds_and_sections_give_the_known_optimum(tmp_path, name, text, optimum):
    pf = orv.io.read(write_text(tmp_path, "p.cbf", text))
    res, obj = solve_file(pf)
    assert res.status == orv.Status.SOLVED
    assert obj == pytest.approx(optimum, abs=1e-6)
    # the mapped problem is the same for another solver
    ref = clarabel_objective(pf.problem)
    assert pf.file_objective(ref) == pytest.approx(optimum, abs=1e-6)


def test_matrix_variable_is_recovered_from_x(tmp_path):
    pf = orv.io.read_cbf(write_text(tmp_path, "p.cbf", CASES[-1][1]))
    (order, start), = pf.info["psd_variables"]
    res, _ = solve_file(pf)
    X = orv.smat(res.x[start:start + order * (order + 1) // 2])
    # the minimiser of <C, X> over tr X = 1: the eigenvector of eigenvalue -1
    np.testing.assert_allclose(X, [[0.5, -0.5], [-0.5, 0.5]], atol=1e-5)
    assert pf.info["scalar_variables"] == 2


def _random_problem(rng):
    cones = orv.Cones(zero=2, nonneg=3, soc=[3, 2], psd=[3, 1], exp=1, dual_exp=1,
                      power=[0.25, -0.7])
    A = sp.random(cones.rows, 6, density=0.5, random_state=rng, format="csc")
    return orv.Problem(None, rng.standard_normal(6), A, rng.standard_normal(cones.rows), cones)


def test_write_read_round_trip_keeps_problem_sense_and_offset(tmp_path):
    p = _random_problem(np.random.default_rng(3))
    orv.io.write(p, tmp_path / "p.cbf")
    q = orv.io.read(tmp_path / "p.cbf")
    same_problem(p, q.problem, rtol=1e-15)
    # a maximisation with a constant keeps both
    pf = orv.io.read_cbf(write_text(tmp_path, "max.cbf", CASES[4][1]))
    pf.objective_offset = 1.5
    orv.io.write_cbf(pf, tmp_path / "again.cbf")
    again = orv.io.read_cbf(tmp_path / "again.cbf")
    assert (again.objective_sign, again.objective_offset) == (-1.0, 1.5)
    same_problem(pf.problem, again.problem)


def test_box_is_written_as_inequalities(tmp_path):
    # min -x0 - x1 over x0 + x1 <= 1.5 and 0 <= x <= 1: -1.5
    p = orv.Problem(None, [-1.0, -1.0], [[1.0, 1.0], [0.0, 0.0], [-1.0, 0.0], [0.0, -1.0]],
                    [1.5, 1.0, 0.0, 0.0], orv.Cones(nonneg=1, box=([0.0, 0.0], [1.0, 1.0])))
    orv.io.write_cbf(p, tmp_path / "box.cbf")
    _, obj = solve_file(orv.io.read_cbf(tmp_path / "box.cbf"))
    assert obj == pytest.approx(-1.5, abs=1e-6)


@pytest.mark.parametrize("problem, words", [
    (orv.Problem([[1.0]], [1.0], [[1.0]], [1.0], orv.Cones(nonneg=1)), "quadratic"),
    (orv.Problem(None, [1.0], np.ones((4, 1)), np.ones(4), orv.Cones(complex_psd=[2])),
     "complex"),
])
def test_writer_refuses_what_the_format_lacks(tmp_path, problem, words):
    with pytest.raises(ValueError, match=words):
        orv.io.write_cbf(problem, tmp_path / "x.cbf")


def test_other_spellings_of_the_dual_cones(tmp_path):
    text = CASES[4][1]
    a = orv.io.read_cbf(write_text(tmp_path, "a.cbf", text)).problem
    other = text.replace("POW*CONES", "DPOWCONES").replace("@0:POW*", "@0:DPOW")
    b = orv.io.read_cbf(write_text(tmp_path, "b.cbf", other)).problem
    same_problem(a, b)
    a = orv.io.read_cbf(write_text(tmp_path, "c.cbf", CASES[3][1])).problem
    b = orv.io.read_cbf(write_text(tmp_path, "d.cbf", CASES[3][1].replace("EXP*", "DEXP")))
    same_problem(a, b.problem)
