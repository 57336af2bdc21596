"""SDPA sparse files: the mapping of blocks, packing and signs checked on a
problem with a closed-form optimum, write/read round trips, and a box cone
written as inequalities keeping the optimum."""
import numpy as np
import pytest
import scipy.sparse as sp

import orv
from io_cases import clarabel_objective, same_problem, solve_file, write_text

# minimise t + u subject to  t I - M ⪰ 0 (M = [[1, 2], [2, 1]], eigenvalues 3
# and -1),  u >= 1,  u + t >= 3:  t = 3, u = 1, optimum 4
EIGEN_SDPA = """
    "largest eigenvalue of [[1, 2], [2, 1]] plus a diagonal block
    * second comment line
    2 = mDIM
    2 = nBLOCK
    {2, -2}
    {1.0, 1.0}
    0 1 1 1 1.0
    0 1 1 2 2.0
    0 1 2 2 1.0
    0 2 1 1 1.0
    0 2 2 2 3.0
    1 1 1 1 1.0
    1 1 2 2 1.0
    1 2 2 2 1.0
    2 2 1 1 1.0
    2 2 2 2 1.0
"""


def test_read_maps_blocks_signs_and_packing(tmp_path):
    pf = orv.io.read(write_text(tmp_path, "eig.dat-s", EIGEN_SDPA))
    p = pf.problem
    assert pf.format == "sdpa" and p.cones == orv.Cones(nonneg=2, psd=[2])
    # diagonal rows first, then the packed 2 x 2 block; b = -vec(F0)
    np.testing.assert_array_equal(p.b, [-1.0, -3.0, -1.0, -2.0 * np.sqrt(2.0), -1.0])
    np.testing.assert_array_equal(p.A.toarray()[:, 0], [0, -1, -1, 0, -1])
    res, obj = solve_file(pf)
    assert res.status == orv.Status.SOLVED
    assert obj == pytest.approx(4.0, abs=1e-6)
    np.testing.assert_allclose(res.x, [3.0, 1.0], atol=1e-6)
    # y is the packed dual matrix: F_i • Y = c_i
    Y = orv.smat(res.y[2:])
    assert np.trace(Y) + res.y[1] == pytest.approx(1.0, abs=1e-6)
    assert res.y[0] + res.y[1] == pytest.approx(1.0, abs=1e-6)


def test_punctuation_lower_entries_and_free_layout(tmp_path):
    # block sizes and c spread over lines with other punctuation; an entry
    # below the diagonal stands for its mirror image
    text = EIGEN_SDPA.replace("{2, -2}", "(2,\n    -2)").replace("{1.0, 1.0}", "1.0,\n    1.0")
    text = text.replace("0 1 1 2 2.0", "0 1 2 1 2.0").replace("1 1 2 2 1.0", "{1, 1, 2, 2, 1.0}")
    a = orv.io.read_sdpa(write_text(tmp_path, "a.dat-s", EIGEN_SDPA)).problem
    b = orv.io.read_sdpa(write_text(tmp_path, "b.dat-s", text)).problem
    same_problem(a, b)


def _random_sdp(rng, nonneg, orders, n):
    m = nonneg + sum(k * (k + 1) // 2 for k in orders)
    A = sp.random(m, n, density=0.5, random_state=rng, format="csc")
    return orv.Problem(P=None, c=rng.standard_normal(n), A=A, b=rng.standard_normal(m),
                       cones=orv.Cones(nonneg=nonneg, psd=orders))


@pytest.mark.parametrize("nonneg, orders", [(0, [3]), (4, [1, 2, 4]), (3, [])])
def test_write_read_round_trip(tmp_path, nonneg, orders):
    p = _random_sdp(np.random.default_rng(len(orders)), nonneg, orders, 5)
    orv.io.write(p, tmp_path / "p.dat-s")
    q = orv.io.read(tmp_path / "p.dat-s").problem
    # off-diagonal entries pass through a division and a product by sqrt(2)
    same_problem(p, q, rtol=1e-15)


def test_box_is_written_as_inequalities_with_the_same_optimum(tmp_path):
    # minimise c'x over  X = [[1, x0], [x0, 1]] ⪰ 0 and a box on (x0, x1)
    A = sp.csc_array(np.array([[0.0, 0.0], [0.0, 0.0], [-1.0, 0.0], [0.0, -1.0],
                               [0.0, 0.0], [-np.sqrt(2.0), 0.0], [0.0, 0.0]]))
    b = np.array([1.0, 1.0, 0.0, 0.0, 1.0, 0.0, 1.0])
    p = orv.Problem(None, [1.0, -1.0], A, b,
                    orv.Cones(nonneg=1, box=([-0.5, -np.inf], [2.0, 0.25]), psd=[2]))
    orv.io.write_sdpa(p, tmp_path / "box.dat-s")
    q = orv.io.read_sdpa(tmp_path / "box.dat-s")
    assert q.problem.cones.box is None and q.problem.cones.psd == (2,)
    _, obj = solve_file(q)
    assert obj == pytest.approx(-0.5 - 0.25, abs=1e-6)
    assert clarabel_objective(p) == pytest.approx(-0.75, abs=1e-6)


@pytest.mark.parametrize("problem, words", [
    (orv.Problem([[1.0]], [1.0], [[1.0]], [1.0], orv.Cones(nonneg=1)), "quadratic"),
    (orv.Problem(None, [1.0], [[1.0]], [1.0], orv.Cones(zero=1)), "zero cone"),
    (orv.Problem(None, [1.0], [[1.0], [0.0]], [1.0, 0.0], orv.Cones(soc=[2])), "soc cone"),
])
def test_writer_refuses_what_the_format_lacks(tmp_path, problem, words):
    with pytest.raises(ValueError, match=words):
        orv.io.write_sdpa(problem, tmp_path / "x.dat-s")
