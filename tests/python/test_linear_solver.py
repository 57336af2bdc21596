"""The forms of the linear system give the same iterates to rounding: each
forced by the `linear_solver` setting on the same problems (every cone kind,
P present and absent, repeated entries, empty rows and columns), and the
setting's errors name it."""
import os

import numpy as np
import pytest
import scipy.sparse as sp

import _orv_dense
import orv

FORMS = ("dense", "sparse-kkt", "sparse-reduced")

# per cone kind, in the order of the solver's blocks: its entry of the cone
# dict, its length, a point inside it and a point inside its dual cone (a
# negative power is the dual power cone)
CONE_KINDS = {
    "z": ({"z": 3}, 3, [0.0] * 3, [0.3, -1.0, 0.5]),
    "l": ({"l": 4}, 4, [0.5, 1.0, 2.0, 0.1], [1.0, 0.2, 0.4, 3.0]),
    "q": ({"q": [4]}, 4, [2.0, 0.5, -0.5, 1.0], [3.0, -1.0, 0.5, 1.0]),
    "s": ({"s": [3]}, 6, [1.0, 0, 0, 1.0, 0, 1.0], [2.0, 0, 0, 1.0, 0, 1.5]),
    "ep": ({"ep": 2}, 6, [-1.0, 1.0, 2.0] * 2, [-1.0, 1.0, 2.0] * 2),
    "ed": ({"ed": 1}, 3, [-1.0, 1.0, 2.0], [-1.0, 1.0, 2.0]),
    "p": ({"p": [0.3, -0.6]}, 6, [1.0, 1.0, 0.5] * 2, [1.0, 1.0, 0.5] * 2),
}


def feasible_problem(kinds, with_p, seed):
    """A random sparse cone program with a primal-dual interior solution
    pair, so that it is solvable: b = A x0 + s0, c = -A'y0 - P x0.  A gets a
    repeated entry, an empty row and an empty column."""
    rng = np.random.default_rng(seed)
    cone, s0, y0 = {}, [], []
    for kind in sorted(kinds, key=list(CONE_KINDS).index):  # the solver's order of blocks
        entry, length, inside, dual_inside = CONE_KINDS[kind]
        cone.update(entry)
        s0 += inside
        y0 += dual_inside
    m = len(s0)
    n = m // 2 + 1  # fewer variables than rows: the solution is unique
    A = sp.random(m, n, density=0.35, random_state=seed, format="coo")
    rows = np.append(A.row, [A.row[0]])
    cols = np.append(A.col, [A.col[0]])
    vals = np.append(A.data, [0.25])
    # full column rank but for the empty column, so that x is unique:
    # column j gets a 2 in a row of its own (skipping the empty row)
    rows = np.append(rows, [j if j < m // 2 else j + 1 for j in range(n - 1)])
    cols = np.append(cols, np.arange(n - 1))
    vals = np.append(vals, np.full(n - 1, 2.0))
    keep = (rows != m // 2) & (cols != n - 1)
    A = sp.csc_matrix((vals[keep], (rows[keep], cols[keep])), shape=(m, n))
    A.sum_duplicates()
    # a repeated (row, column) entry that the solver must sum
    indices, data = list(A.indices), list(A.data)
    indptr = A.indptr.copy()
    indices.insert(indptr[1], indices[indptr[0]])
    data.insert(indptr[1], 0.5)
    indptr[1:] += 1
    A = sp.csc_matrix((np.array(data), np.array(indices), indptr), shape=(m, n))
    A.has_canonical_format = False
    P = None
    x0 = rng.standard_normal(n)
    if with_p:
        B = sp.random(4, n, density=0.5, random_state=seed + 1)
        P = sp.triu(B.T @ B + 0.1 * sp.eye(n)).tocsc()
    Pfull = None if P is None else (P + sp.triu(P, 1).T)
    b = A @ x0 + np.array(s0)
    c = -(A.T @ np.array(y0)) - (0 if Pfull is None else Pfull @ x0)
    return A, P, b, c, cone


def run(A, P, b, c, cone, form, **settings):
    m, n = A.shape
    p_args = (None, None, None) if P is None else (
        P.data, P.indices.astype(np.int64), P.indptr.astype(np.int64))
    solver = _orv_dense.ORV((m, n), A.data, A.indices.astype(np.int64),
                            A.indptr.astype(np.int64), *p_args, b, c, cone, verbose=False,
                            linear_solver=form, **settings)
    return solver.solve(False, None, None, None)


CASES = [(kinds, with_p) for kinds in (("z", "l"), ("z", "l", "q"), ("l", "s"),
                                         ("l", "ep", "ed"), ("z", "q", "p"))
         for with_p in (False, True)]


@pytest.mark.parametrize("kinds,with_p", CASES)
def test_forms_give_the_same_iterates(kinds, with_p):
    """The iterate after a fixed number of iterations of the plain iteration
    (acceleration and scale updates would amplify the rounding differences
    into their discrete choices), and the converged solution with every
    feature on."""
    A, P, b, c, cone = feasible_problem(kinds, with_p, seed=len(kinds) * 7 + with_p)
    fixed = {form: run(A, P, b, c, cone, form, eps_abs=1e-15, eps_rel=0.0, max_iters=160,
                        acceleration_lookback=0, adaptive_scale=False)
             for form in FORMS}
    solved = {form: run(A, P, b, c, cone, form, eps_abs=1e-8, eps_rel=1e-8) for form in FORMS}
    assert solved["dense"]["info"]["status"] == "solved"
    assert fixed["dense"]["info"]["lin_sys_solver"] == "dense-direct-cholesky"
    for form in FORMS[1:]:
        got, ref = fixed[form], fixed["dense"]
        assert got["info"]["lin_sys_solver"].startswith(
            "sparse-direct-ldl (nnz(L) = " if form == "sparse-kkt"
            else "sparse-direct-cholesky (nnz(L) = ")
        assert got["info"]["iter"] == ref["info"]["iter"] == 160
        for key in ("x", "y", "s"):
            np.testing.assert_allclose(got[key], ref[key], rtol=1e-9, atol=1e-10)
        assert solved[form]["info"]["status"] == "solved"
        for key in ("x", "y", "s"):
            np.testing.assert_allclose(solved[form][key], solved["dense"][key], atol=1e-6)


def test_nonconvex_p_is_named_by_the_sparse_forms():
    A, P, b, c, cone = feasible_problem(("l",), True, seed=3)
    P = P.tolil()
    P[0, 0] = -50.0
    P = P.tocsc()
    for form, text in (("dense", "dpotrf"), ("sparse-kkt", "P is not positive semidefinite"),
                       ("sparse-reduced", "P is not positive semidefinite")):
        with pytest.raises(ValueError) as err:
            run(A, P, b, c, cone, form)
        assert text in str(err.value)


def test_setting_is_checked_and_reaches_the_core():
    with pytest.raises(ValueError, match="linear_solver"):
        orv.Settings(linear_solver="sparse")
    with pytest.raises(ValueError, match="linear_solver"):
        run(*feasible_problem(("l",), False, seed=1), "cholmod")
    assert orv.Settings().linear_solver == "auto"
    A, P, b, c, cone = feasible_problem(("z", "l"), True, seed=2)
    result = orv.solve(P, c, A, b, cone, linear_solver="sparse-kkt")
    assert result.info["lin_sys_solver"].startswith("sparse-direct-ldl")


def _bounded_lp(G, seed):
    """min c'x s.t. G x <= h, 0 <= x <= 1 with an interior point."""
    rng = np.random.default_rng(seed)
    m, n = G.shape
    x0 = rng.uniform(0.2, 0.8, n)
    I = sp.identity(n, format="csc")
    A = sp.vstack([G, -I, I]).tocsc()
    b = np.concatenate([G @ x0 + rng.uniform(0.1, 1.0, m), np.zeros(n), np.ones(n)])
    return A, None, b, rng.standard_normal(n), {"l": A.shape[0]}


@pytest.mark.parametrize("pattern,expected", [
    # 2% of a 1,600 x 800 A scattered at random: A'A is dense, and so is
    # every sparse factor
    ("scattered", "dense-direct-cholesky"),
    # five bands: the factors hold a few entries per column
    ("banded", "sparse-direct-"),
])
def test_automatic_choice_by_pattern(pattern, expected):
    n = 800
    if pattern == "scattered":
        G = sp.random(2 * n, n, density=0.02, random_state=4, format="csc")
    else:
        G = sp.diags([np.full(n - abs(k), 1.0 + 0.1 * k) for k in range(-2, 3)],
                     list(range(-2, 3)), format="csc")
    A, P, b, c, cone = _bounded_lp(G, seed=5)
    auto = run(A, P, b, c, cone, "auto", eps_abs=1e-6, eps_rel=0.0)
    assert auto["info"]["lin_sys_solver"].startswith(expected)
    dense = run(A, P, b, c, cone, "dense", eps_abs=1e-6, eps_rel=0.0)
    assert auto["info"]["status"] == dense["info"]["status"] == "solved"
    assert abs(auto["info"]["pobj"] - dense["info"]["pobj"]) <= 1e-4 * (1 + abs(dense["info"]["pobj"]))


def test_large_reduced_factor_matches_the_dense_form():
    """A reduced matrix whose factor is large (a 3% dense random A of 1,200
    columns: G is dense, 5.8e8 multiply-adds) is factored supernodal where
    the module is built with CHOLMOD; forced, it solves the LP to the dense
    form's solution."""
    n = 1200
    G = sp.random(2 * n, n, density=0.03, random_state=8, format="csc")
    A, P, b, c, cone = _bounded_lp(G, seed=9)
    got = {form: run(A, P, b, c, cone, form, eps_abs=1e-8, eps_rel=0.0)
           for form in ("sparse-reduced", "dense")}
    name = got["sparse-reduced"]["info"]["lin_sys_solver"]
    assert name.startswith("sparse-direct-cholesky (nnz(L) = ")
    if os.path.exists("/proc/self/maps"):  # the libraries the process loaded
        with open("/proc/self/maps") as maps:
            assert name.endswith(", supernodal)") == ("libcholmod" in maps.read())
    for result in got.values():
        assert result["info"]["status"] == "solved"
    np.testing.assert_allclose(got["sparse-reduced"]["x"], got["dense"]["x"], atol=1e-6)
    np.testing.assert_allclose(got["sparse-reduced"]["y"], got["dense"]["y"], atol=1e-6)
