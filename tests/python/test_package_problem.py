"""orv.Problem and orv.Cones: every input form gives the raw call's solution,
and bad input raises the documented exception naming the argument."""
import pickle
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import orv
from helpers import Problem as RawProblem, TIGHT, make_orv

# A QP over zero, nonnegative and second-order rows; P is positive definite.
A_DENSE = np.array([[1.0, 1.0, 0.0], [-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, -1.0],
                    [0.5, -1.0, 0.0], [0.0, 0.0, 1.0]])
B = np.array([1.0, 0.0, 0.0, 2.0, 0.5, 0.3])
C = np.array([1.0, -1.0, 0.5])
P_FULL = np.array([[2.0, 0.5, 0.0], [0.5, 1.0, 0.25], [0.0, 0.25, 1.5]])
CONES = {"z": 1, "l": 2, "q": [3]}


@pytest.fixture(scope="module")
def reference():
    raw = make_orv(RawProblem(sp.csc_matrix(A_DENSE), B, C, CONES, P=sp.csc_matrix(P_FULL)),
                   **TIGHT).solve(False, None, None, None)
    assert raw["info"]["status"] == "solved"
    return raw


def with_explicit_zeros(M):
    """The same matrix with zeros stored at every empty position."""
    M = np.asarray(M)
    rows, cols = np.nonzero(np.ones_like(M))
    out = sp.csc_matrix((M[rows, cols], (rows, cols)), shape=M.shape)
    assert out.nnz == M.size and np.count_nonzero(out.data) < M.size
    return out


def split_duplicates(M):
    """COO with each entry stored as two halves."""
    M = sp.coo_matrix(M)
    return sp.coo_matrix((np.concatenate([M.data / 2, M.data / 2]),
                          (np.concatenate([M.row, M.row]), np.concatenate([M.col, M.col]))),
                         shape=M.shape)


def unsorted_int32(M):
    M = sp.csc_matrix(M)
    perm_data, perm_idx = [], []
    for j in range(M.shape[1]):
        lo, hi = M.indptr[j], M.indptr[j + 1]
        perm_data.extend(M.data[lo:hi][::-1])
        perm_idx.extend(M.indices[lo:hi][::-1])
    out = sp.csc_matrix((np.array(perm_data), np.array(perm_idx, np.int32),
                         M.indptr.astype(np.int32)), shape=M.shape)
    out.has_sorted_indices = False
    return out


A_FORMS = {
    "dense": A_DENSE,
    "nested lists": A_DENSE.tolist(),
    "int entries": None,  # filled below
    "csc_matrix": sp.csc_matrix(A_DENSE),
    "csr_matrix": sp.csr_matrix(A_DENSE),
    "coo with duplicates": split_duplicates(A_DENSE),
    "dia": sp.dia_matrix(A_DENSE),
    "lil": sp.lil_matrix(A_DENSE),
    "dok": sp.dok_matrix(A_DENSE),
    "bsr": sp.bsr_matrix(A_DENSE),
    "csr_array": sp.csr_array(A_DENSE),
    "explicit zeros": with_explicit_zeros(A_DENSE),
    "unsorted int32 indices": unsorted_int32(A_DENSE),
}
del A_FORMS["int entries"]

P_FORMS = {
    "dense full": P_FULL,
    "dense upper": np.triu(P_FULL),
    "dense lower": np.tril(P_FULL),
    "sparse full csr": sp.csr_matrix(P_FULL),
    "sparse upper coo": sp.coo_matrix(np.triu(P_FULL)),
    "sparse lower csc": sp.csc_matrix(np.tril(P_FULL)),
    "explicit zeros": with_explicit_zeros(P_FULL),
    "unsorted int32": unsorted_int32(np.triu(P_FULL)),
}


def assert_matches(result, raw):
    assert result.status == orv.Status.SOLVED
    for name in "xys":
        np.testing.assert_allclose(getattr(result, name), raw[name], rtol=1e-9, atol=1e-10)


@pytest.mark.parametrize("form", A_FORMS, ids=list(A_FORMS))
def test_every_form_of_A_solves_as_the_raw_call(form, reference):
    result = orv.solve(P_FULL, C, A_FORMS[form], B, CONES, verbose=False, **TIGHT)
    assert_matches(result, reference)


@pytest.mark.parametrize("form", P_FORMS, ids=list(P_FORMS))
def test_every_form_of_P_solves_as_the_raw_call(form, reference):
    problem = orv.Problem(P_FORMS[form], C, A_DENSE, B, orv.Cones(zero=1, nonneg=2, soc=[3]))
    np.testing.assert_array_equal(problem.P.toarray(), np.triu(P_FULL))
    assert_matches(orv.Solver(problem, verbose=False, **TIGHT).solve(), reference)


def test_kron_diagonal_P_with_stored_zeros_is_accepted():
    # scipy.sparse.kron keeps the zero blocks' pattern: explicit zeros below
    # the diagonal, which the raw module refuses as "not upper triangular"
    P = sp.kron(sp.eye(3), np.array([[2.0, 0.0], [0.0, 2.0]])).tocsc()
    assert P.nnz > 6 and sp.tril(P, k=-1).nnz > 0  # stored zeros below the diagonal
    n = 6
    # minimise x'x + 1'x with x >= -10 (inactive): x = -1/2
    result = orv.solve(P, np.ones(n), -np.eye(n), np.full(n, 10.0), orv.Cones(nonneg=n),
                       verbose=False, **TIGHT)
    assert result.status == orv.Status.SOLVED
    np.testing.assert_allclose(result.x, -0.5, atol=1e-7)
    # nearly symmetric within rounding: accepted as symmetric
    G = np.random.default_rng(0).standard_normal((4, 4))
    near = G @ G.T
    near[0, 1] += 1e-14
    np.testing.assert_allclose(orv.Problem(near, np.zeros(4), np.eye(4), np.ones(4),
                                           {"l": 4}).P.toarray(), np.triu(G @ G.T), rtol=1e-12)


def _with(P, **entries):
    P = P.copy()
    for key, value in entries.items():
        P[int(key[1]), int(key[2])] = value
    return P


# A full P is halved into (P + P')/2 and its upper triangle kept: when both
# triangles store the same positions, and when an entry is stored on one
# side only (rounding noise below, say); the asymmetry is measured the same
# way in both, against the largest entry.
SYMMETRISED = [
    ("same positions, rounding noise", _with(P_FULL, e01=0.5 + 1e-12)),
    ("one-sided noise below", _with(P_FULL, e20=1e-12)),
    ("one-sided noise above, sparse", sp.csr_array(_with(P_FULL, e02=-1e-12))),
    ("sparse with a one-sided gap", sp.coo_array(_with(np.eye(3) * 2, e10=1e-13, e21=0.5, e12=0.5))),
]


@pytest.mark.parametrize("P", [case[1] for case in SYMMETRISED],
                         ids=[case[0] for case in SYMMETRISED])
def test_full_p_is_halved_into_its_upper_triangle(P):
    dense = P.toarray() if sp.issparse(P) else P
    got = orv.Problem(P, np.zeros(3), np.eye(3), np.ones(3), {"l": 3}).P
    np.testing.assert_array_equal(got.toarray(), np.triu((dense + dense.T) * 0.5))
    assert got.has_canonical_format and np.all(got.data != 0)


@pytest.mark.parametrize("P, message", [
    (_with(P_FULL, e20=0.3), r"^P is not symmetric: P\[0, 2\] = 0.0 but P\[2, 0\] = 0.3"),
    (sp.csc_array(_with(P_FULL, e01=0.7)), r"^P is not symmetric: P\[0, 1\] = 0.7 but P\[1, 0\] = 0.5"),
])
def test_asymmetric_p_is_named_at_its_largest_asymmetry(P, message):
    with pytest.raises(ValueError, match=message):
        orv.Problem(P, np.zeros(3), np.eye(3), np.ones(3), {"l": 3})


def test_problem_is_plain_checked_picklable_data():
    problem = orv.Problem(None, C.tolist(), A_DENSE, B, CONES)
    assert problem.P is None and problem.m == 6 and problem.n == 3
    assert problem.cones == orv.Cones(zero=1, nonneg=2, soc=(3,))
    assert not problem.b.flags.writeable and problem.A.dtype == np.float64
    quad = orv.Problem(P_FULL, C, A_DENSE, B, CONES)
    for stored in (problem.A.data, problem.A.indices, quad.P.data, quad.P.indptr):
        with pytest.raises(ValueError, match="read-only"):
            stored[0] = 7
    again = pickle.loads(pickle.dumps(quad))
    with pytest.raises(ValueError, match="read-only"):
        again.A.data[0] = 7
    again = pickle.loads(pickle.dumps(problem))
    assert again.cones == problem.cones
    np.testing.assert_array_equal(again.A.toarray(), A_DENSE)
    np.testing.assert_array_equal(again.b, B)
    x = np.array([0.3, 0.7, -1.0])
    assert quad.objective(x) == pytest.approx(0.5 * x @ P_FULL @ x + C @ x, rel=1e-14)
    np.testing.assert_array_equal(quad.full_P().toarray(), P_FULL)


def test_problem_pickles_before_its_matrices_are_read_and_from_scipy_state():
    # A and P are scipy arrays built when first read: a problem pickled or
    # copied before that, and one pickled with only its scipy arrays (as
    # earlier versions of the package stored them), give the same matrices
    quad = orv.Problem(P_FULL, C, A_DENSE, B, CONES)
    fresh = pickle.loads(pickle.dumps(quad))
    shifted = quad.with_vectors(b=B + 1.0)
    state = {"P": sp.csc_array(np.triu(P_FULL)), "c": C.copy(), "A": sp.csc_array(A_DENSE),
             "b": B.copy(), "cones": orv.Cones.from_dict(CONES)}
    older = orv.Problem.__new__(orv.Problem)
    older.__setstate__(state)
    for problem in (fresh, shifted, older):
        np.testing.assert_array_equal(problem.A.toarray(), A_DENSE)
        np.testing.assert_array_equal(problem.full_P().toarray(), P_FULL)
        with pytest.raises(ValueError, match="read-only"):
            problem.P.data[0] = 7
        assert problem.A is problem.A  # built once
        # the solver is handed the same arrays as from a new problem
        same = orv.Problem(P_FULL, C, A_DENSE, problem.b, CONES)
        got, expected = (orv.Solver(p, verbose=False).solve() for p in (problem, same))
        assert got.iterations == expected.iterations
        np.testing.assert_array_equal(got.x, expected.x)


def test_cones_dict_round_trip_and_layout():
    raw = {"z": 2, "l": 1, "bl": [-1.0, -np.inf], "bu": [1.0, 2.0], "q": [3, 2], "s": [2],
           "cs": [2], "ep": 1, "ed": 2, "p": [0.3, -0.5]}
    cones = orv.Cones.from_dict(raw)
    assert cones == orv.Cones(zero=2, nonneg=1, box=([-1.0, -np.inf], [1.0, 2.0]), soc=[3, 2],
                              psd=[2], complex_psd=[2], exp=1, dual_exp=2, power=[0.3, -0.5])
    assert orv.Cones.from_dict(cones.to_dict()) == cones
    assert orv.Cones.from_dict({"nonneg": 3, "soc": 4}) == orv.Cones(nonneg=3, soc=[4])
    kinds = [(b.kind, b.rows.start, b.rows.stop) for b in cones.blocks()]
    assert kinds == [("zero", 0, 2), ("nonneg", 2, 3), ("box", 3, 6), ("soc", 6, 9),
                     ("soc", 9, 11), ("psd", 11, 14), ("complex_psd", 14, 18), ("exp", 18, 21),
                     ("dual_exp", 21, 24), ("dual_exp", 24, 27), ("power", 27, 30),
                     ("power", 30, 33)]
    assert cones.rows == 33
    with pytest.warns(DeprecationWarning, match="'f'"):
        assert orv.Cones.from_dict({"f": 2, "z": 3}).zero == 5
        with pytest.raises(TypeError, match=r"^Cones.zero must be a nonnegative integer, got '3'"):
            orv.Cones.from_dict({"f": 2, "z": "3"})
    assert orv.Cones(box=(0.0, [1.0, 2.0])).box[0].tolist() == [0.0, 0.0]


def _solver(**kw):
    return orv.Solver(orv.Problem(None, C, A_DENSE, B, CONES), verbose=False, **kw)


def _asym():
    P = P_FULL.copy()
    P[0, 2], P[2, 0] = 0.3, -0.2
    return P


# (what is given, exception, pattern of the message): each names the argument
BAD_INPUTS = [
    ("A a string", dict(A="matrix"), TypeError, r"^A must be a 2-D array"),
    ("A complex", dict(A=A_DENSE * 1j), TypeError, r"^A must hold real numbers"),
    # a mask passed for A is refused, not read as a matrix of 0/1 coefficients
    ("A boolean", dict(A=A_DENSE > 0), TypeError, r"^A must hold real numbers, got bool entries"),
    ("A sparse boolean", dict(A=sp.csr_matrix(A_DENSE > 0)), TypeError,
     r"^A must hold real numbers, got bool entries"),
    ("A one-dimensional", dict(A=np.ones(6)), ValueError, r"^A must be two-dimensional"),
    ("A without columns", dict(A=np.ones((6, 0)), c=[]), ValueError, r"^A has shape \(6, 0\)"),
    ("A with NaN", dict(A=np.where(A_DENSE == 0.5, np.nan, A_DENSE)), ValueError,
     r"^A has a non-finite entry \(nan\) at row 4, column 0"),
    ("A sparse with inf", dict(A=sp.csr_matrix(np.where(A_DENSE == 0.5, np.inf, A_DENSE))),
     ValueError, r"^A has a non-finite entry \(inf\) at row 4, column 0"),
    ("b too short", dict(b=B[:5]), ValueError, r"^b has 5 entries but A has 6 rows"),
    ("b two-dimensional", dict(b=np.ones((3, 2))), ValueError, r"^b must be one-dimensional"),
    ("b with inf", dict(b=np.where(B == 2.0, np.inf, B)), ValueError,
     r"^b has a non-finite entry \(inf\) at index 3"),
    ("b missing", dict(b=None), TypeError, r"^b must be a 1-D array"),
    ("c too long", dict(c=np.ones(4)), ValueError, r"^c has 4 entries but A has 3 columns"),
    ("c complex", dict(c=C + 1j), TypeError, r"^c must hold real numbers"),
    ("c with NaN", dict(c=[1.0, np.nan, 0.0]), ValueError, r"^c has a non-finite entry"),
    ("P of the wrong shape", dict(P=np.eye(4)), ValueError, r"^P has shape \(4, 4\) but A has 3"),
    ("P asymmetric", dict(P=_asym()), ValueError,
     r"^P is not symmetric: P\[0, 2\] = 0.3 but P\[2, 0\] = -0.2"),
    ("P with NaN", dict(P=np.diag([1.0, np.nan, 1.0])), ValueError, r"^P has a non-finite entry"),
    ("P text", dict(P="eye"), TypeError, r"^P must be a 2-D array"),
    ("cones too few rows", dict(cones={"z": 1, "l": 2}), ValueError,
     r"^cones describe 3 rows but A has 6 rows"),
    ("cones of another type", dict(cones=[1, 2]), TypeError, r"^cones must be an orv.Cones"),
    ("cone key misspelt", dict(cones={"z": 1, "l": 2, "soc_": [3]}), ValueError,
     r"^unknown cone key 'soc_'; did you mean 'soc'\?"),
    ("cone size not an integer", dict(cones={"z": 1, "l": 2, "q": [3.0]}), TypeError,
     r"^Cones.soc\[0\] must be a nonnegative integer"),
    ("cone size negative", dict(cones={"z": 1, "l": -2}), ValueError,
     r"^Cones.nonneg must be a nonnegative integer, got -2"),
    ("box bounds crossed", dict(cones={"z": 1, "l": 2, "bl": [0, 2], "bu": [1, 1]}), ValueError,
     r"^Cones.box lower bound 1 \(2.0\) is larger than its upper bound \(1.0\)"),
    ("box bound NaN", dict(cones={"z": 1, "l": 2, "bl": [0, np.nan], "bu": [1, 1]}), ValueError,
     r"^Cones.box lower bound 1 is NaN"),
    ("box lower +inf", dict(cones={"z": 1, "l": 2, "bl": [np.inf], "bu": [np.inf]}), ValueError,
     r"^Cones.box lower bound 0 is \+inf"),
    ("box lengths differ", dict(cones={"z": 1, "l": 2, "bl": [0, 0, 0], "bu": [1, 1]}),
     ValueError, r"^Cones.box has 3 lower and 2 upper bounds"),
    ("box half given", dict(cones={"z": 1, "l": 2, "bu": [1.0]}), ValueError,
     r"^cone keys 'bu' and 'bl' must be given together"),
    ("power exponent out of range", dict(cones={"z": 1, "l": 2, "p": [1.5]}), ValueError,
     r"^Cones.power\[0\] = 1.5 must be finite and in \[-1, 1\]"),
    ("power exponent NaN", dict(cones={"z": 1, "l": 2, "p": [np.nan]}), ValueError,
     r"^Cones.power\[0\] = nan"),
]


@pytest.mark.parametrize("given, exc, pattern", [c[1:] for c in BAD_INPUTS],
                         ids=[c[0] for c in BAD_INPUTS])
def test_bad_problem_input_names_the_argument(given, exc, pattern):
    args = dict(P=None, c=C, A=A_DENSE, b=B, cones=CONES)
    args.update(given)
    with pytest.raises(exc, match=pattern):
        orv.Problem(**args)


def _indefinite_with_convex_minors(n, scale):
    """P = scale * (I with a leading 3 x 3 block of eigenvalue -0.8 whose
    diagonal and 2 x 2 minors are all positive)."""
    P = np.eye(n)
    P[:3, :3] = [[1.0, 0.9, -0.9], [0.9, 1.0, 0.9], [-0.9, 0.9, 1.0]]
    return scale * P


def _rank_deficient(n, rank):
    G = np.random.default_rng(n).standard_normal((n, rank))
    return G @ G.T


# (P, the reason given, or None for a convex P that must set up and solve)
CONVEXITY = [
    ("negative definite", -1e6 * np.eye(2), r"P\[0, 0\] = -1e\+06 is negative"),
    ("one negative diagonal entry", np.diag([1.0, -0.01, 2.0]), r"P\[1, 1\] = -0.01 is negative"),
    ("a 2 x 2 minor negative", np.array([[1.0, 2.0], [2.0, 1.0]]),
     r"its 2 x 2 principal submatrix of rows 0 and 1 has determinant -3"),
    # small enough that the core's factorisation would succeed: the
    # complete test of a small P finds it
    ("indefinite, convex-looking minors, small", _indefinite_with_convex_minors(3, 1e-3),
     r"its smallest eigenvalue is -0.0008"),
    # larger than the complete test: found once the factorisation fails
    ("indefinite, convex-looking minors, large", _indefinite_with_convex_minors(80, 1e6),
     r"its smallest eigenvalue is -800000"),
    ("singular: all ones", np.ones((3, 3)), None),
    ("singular: rank 20 of order 60", _rank_deficient(60, 20), None),
    ("singular: rank 30 of order 80", _rank_deficient(80, 30), None),
    ("zero rows and columns", np.diag([2.0, 0.0, 0.0]), None),
]


@pytest.mark.parametrize("P, reason", [c[1:] for c in CONVEXITY], ids=[c[0] for c in CONVEXITY])
def test_a_nonconvex_P_is_refused_by_name(P, reason):
    n = P.shape[0]
    # |x| <= 1: bounded whatever P is
    problem = orv.Problem(P, np.ones(n), np.vstack([np.eye(n), -np.eye(n)]), np.ones(2 * n),
                          orv.Cones(nonneg=2 * n))
    if reason is None:
        assert orv.Solver(problem, verbose=False).solve().status is orv.Status.SOLVED
        return
    with pytest.raises(orv.SolverError,
                       match=rf"^P is not positive semidefinite \({reason}\), so the problem "
                             r"is not convex$"):
        orv.Solver(problem, verbose=False)


BAD_CALLS = [
    ("setting misspelt", lambda: orv.Settings(max_iter=10), TypeError,
     r"^unknown setting 'max_iter'; did you mean 'max_iters'\?"),
    ("setting misspelt in solve", lambda: orv.solve(None, C, A_DENSE, B, CONES, eps_ab=1.0),
     TypeError, r"did you mean 'eps_abs'\?"),
    ("setting attribute misspelt", lambda: setattr(orv.Settings(), "verbos", False),
     AttributeError, r"did you mean 'verbose'\?"),
    ("setting of the wrong type", lambda: orv.Settings(verbose="no"), TypeError,
     r"^setting verbose must be True or False"),
    ("integer setting given a float", lambda: orv.Settings(max_iters=1.5), TypeError,
     r"^setting max_iters must be an integer"),
    ("integer setting beyond 64 bits", lambda: orv.Settings(max_iters=2 ** 70), ValueError,
     r"^setting max_iters must fit in 64 bits"),
    ("float setting beyond a double", lambda: orv.Settings(eps_abs=10 ** 400), ValueError,
     r"^setting eps_abs is beyond the range of a float"),
    ("setting out of range", lambda: _solver(alpha=2.0), ValueError, r"alpha"),
    ("threads zero", lambda: orv.Settings(threads=0), ValueError, r"^setting threads must be"),
    ("check interval zero", lambda: orv.Settings(check_interval=0), ValueError,
     r"^setting check_interval must be at least 1"),
    ("check interval a float", lambda: _solver(check_interval=2.5), TypeError,
     r"^setting check_interval must be a positive integer or None"),
    ("problem not a Problem", lambda: orv.Solver({"A": A_DENSE}), TypeError,
     r"^problem must be an orv.Problem"),
    ("warm start too short", lambda: _solver().solve(warm_start=(np.zeros(2), None, None)),
     ValueError, r"^warm_start x has 2 entries but the problem needs 3"),
    ("warm start not finite", lambda: _solver().solve(warm_start=(None, np.full(6, np.nan), None)),
     ValueError, r"^warm_start y has a non-finite entry \(nan\) at index 0"),
    ("warm start of the wrong kind", lambda: _solver().solve(warm_start=5), TypeError,
     r"^warm_start must be None"),
    ("update b too long", lambda: _solver().update(b=np.ones(7)), ValueError,
     r"^b has 7 entries but A has 6 rows"),
    ("update c not finite", lambda: _solver().update(c=[0.0, np.inf, 0.0]), ValueError,
     r"^c has a non-finite entry"),
    # a float64 vector of the right length takes update's short path
    ("update b not finite", lambda: _solver().update(b=np.where(B == 2.0, np.nan, B)),
     ValueError, r"^b has a non-finite entry \(nan\) at index 3"),
    ("update b infinite", lambda: _solver().update(b=np.where(B == 0.5, -np.inf, B)),
     ValueError, r"^b has a non-finite entry \(-inf\) at index 4"),
    ("svec of a non-square matrix", lambda: orv.svec(np.ones((2, 3))), ValueError,
     r"^svec needs square matrices"),
    ("svec of an asymmetric matrix", lambda: orv.svec(np.array([[1.0, 2.0], [0.0, 1.0]])),
     ValueError, r"^svec needs a symmetric matrix"),
    ("hsvec of a non-Hermitian matrix", lambda: orv.hsvec(np.array([[1.0, 1j], [1j, 1.0]])),
     ValueError, r"^hsvec needs a Hermitian matrix"),
    ("smat of a length no order has", lambda: orv.smat(np.ones(4)), ValueError,
     r"length 4 is not of length k\(k\+1\)/2"),
]


@pytest.mark.parametrize("call, exc, pattern", [c[1:] for c in BAD_CALLS],
                         ids=[c[0] for c in BAD_CALLS])
def test_bad_settings_and_calls_raise_named_errors(call, exc, pattern):
    with pytest.raises(exc, match=pattern):
        call()


def test_packing_follows_the_stated_layout_and_inner_products():
    r = np.sqrt(2.0)
    X = np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 5.0], [3.0, 5.0, 6.0]])
    np.testing.assert_array_equal(orv.svec(X), [1.0, 2 * r, 3 * r, 4.0, 5 * r, 6.0])
    H = np.array([[1.0, 2 - 3j], [2 + 3j, 4.0]])
    np.testing.assert_allclose(orv.hsvec(H), [1.0, 2 * r, 3 * r, 4.0], rtol=1e-15)
    rng = np.random.default_rng(0)
    G = rng.standard_normal((4, 5, 5))
    Xs, Ys = G + G.transpose(0, 2, 1), G.transpose(0, 2, 1) @ G
    np.testing.assert_allclose(np.sum(orv.svec(Xs) * orv.svec(Ys), -1),
                               np.trace(Xs @ Ys, axis1=1, axis2=2), rtol=1e-12)
    np.testing.assert_allclose(orv.smat(orv.svec(Xs)), Xs, rtol=1e-15)
    Z = rng.standard_normal((3, 3)) + 1j * rng.standard_normal((3, 3))
    Hx, Hy = Z + Z.conj().T, Z @ Z.conj().T
    assert orv.hsvec(Hx) @ orv.hsvec(Hy) == pytest.approx(np.trace(Hx @ Hy).real, rel=1e-12)
    np.testing.assert_allclose(orv.hsmat(orv.hsvec(Hx)), Hx, rtol=1e-15)


# every vector argument of the package (b, c, update, warm starts, sweep
# points, QP bounds) goes through this one check
VECTOR_CASES = [
    ("booleans", [True, False], {}, TypeError, r"^v must hold real numbers, got bool"),
    ("numbers as text", ["1", "2"], {}, TypeError, r"^v must hold real numbers"),
    ("a string", "12", {}, TypeError, r"^v must be a 1-D array of real numbers, got str"),
    ("complex", [1.0, 1j], {}, TypeError, r"^v must hold real numbers, got complex"),
    ("ragged", [[1.0], [1.0, 2.0]], {}, TypeError, r"^v must be a 1-D array"),
    ("too long", [1.0, 2.0, 3.0], {}, ValueError, r"^v has 3 entries but it needs two"),
    ("a matrix", np.ones((2, 2)), {}, ValueError, r"^v must be one-dimensional"),
    ("inf", [1.0, -np.inf], {}, ValueError, r"^v has a non-finite entry \(-inf\) at index 1"),
    ("NaN where inf may be", [np.inf, np.nan], dict(infinite=True), ValueError,
     r"^v has a non-finite entry \(nan\) at index 1"),
]


@pytest.mark.parametrize("value, kw, exc, pattern", [c[1:] for c in VECTOR_CASES],
                         ids=[c[0] for c in VECTOR_CASES])
def test_the_vector_check_refuses_and_names(value, kw, exc, pattern):
    from orv._problem import _as_vector
    with pytest.raises(exc, match=pattern):
        _as_vector(value, "v", 2, "it needs two", **kw)


def test_vectors_whose_sum_overflows_are_checked_without_a_warning():
    """The quick finiteness test of a float64 vector sums it; a sum that
    overflows (or is inf - inf) raised a RuntimeWarning, which under
    warnings-as-errors replaced the error naming the argument."""
    from orv._problem import _as_vector
    big = np.array([1e308, 1e308])
    A = np.ones((1, 2))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.array_equal(_as_vector(big, "v", 2, "it needs two"), big)
        with pytest.raises(ValueError, match=r"^v has a non-finite entry \(inf\) at index 0"):
            _as_vector(np.array([np.inf, -np.inf]), "v", 2, "it needs two")
        problem = orv.Problem(None, big, A, [1.0], orv.Cones(nonneg=1))
        with pytest.raises(ValueError, match=r"^c has an entry too large in magnitude"):
            orv.Solver(problem, verbose=False)
        solver = orv.Solver(problem.with_vectors(c=[1.0, 1.0]), verbose=False)
        with pytest.raises(ValueError, match=r"^x has an entry too large in magnitude"):
            solver.solve(warm_start=(big, None, None))


def test_the_vector_check_takes_columns_sparse_and_stacks():
    from orv._problem import _as_vector, _as_vectors
    source = np.array([[1], [2]], dtype=np.int32)
    for given in (source, sp.csc_array(source), [1, 2]):
        v = _as_vector(given, "v", 2, "")
        assert v.dtype == np.float64 and not v.flags.writeable
        np.testing.assert_array_equal(v, [1.0, 2.0])
    mine = np.array([1.0, 2.0])
    v = _as_vector(mine, "v", 2, "")
    mine[0] = 9.0  # the caller's array changed afterwards: the checked copy is not
    assert v[0] == 1.0
    np.testing.assert_array_equal(_as_vector([-np.inf, 1.0], "v", 2, "", infinite=True),
                                  [-np.inf, 1.0])
    np.testing.assert_array_equal(_as_vectors([[1, 2], [3, 4]], "v", 2, ""), [[1, 2], [3, 4]])
    with pytest.raises(ValueError, match=r"^v\[1\] has a non-finite entry \(inf\) at index 0"):
        _as_vectors([[1.0, 2.0], [np.inf, 0.0]], "v", 2, "")
    with pytest.raises(TypeError, match=r"^v must hold real numbers"):
        _as_vectors([["1", "2"]], "v", 2, "")


def test_entry_positions_and_weights_are_those_of_svec():
    # what the file readers and writers pack entry by entry (and by arrays)
    from orv._cones import svec_layout, svec_position, svec_weight
    k = 4
    i, j = np.meshgrid(np.arange(k), np.arange(k), indexing="ij")
    pos, w = svec_position(k, i, j), svec_weight(i, j)
    for a in range(k):
        for b in range(k):
            E = np.zeros((k, k))
            E[a, b] = E[b, a] = 1.0
            expected = np.zeros(k * (k + 1) // 2)
            expected[pos[a, b]] = w[a, b]
            np.testing.assert_array_equal(orv.svec(E), expected)
            assert svec_position(k, a, b) == pos[a, b] and svec_weight(a, b) == w[a, b]
    row, col = svec_layout(k)
    np.testing.assert_array_equal(pos[row, col], np.arange(k * (k + 1) // 2))


@pytest.mark.parametrize("kind", ["psd", "complex_psd"])
def test_the_solver_reads_the_packing_as_stated(kind):
    # nearest semidefinite matrix: minimise 1/2 ||x - vec(M)||^2 with x in
    # the cone; the answer is M with its negative eigenvalues set to zero
    rng = np.random.default_rng(1)
    k = 4
    if kind == "psd":
        G = rng.standard_normal((k, k))
        M, vec, mat = G + G.T, orv.svec, orv.smat
    else:
        G = rng.standard_normal((k, k)) + 1j * rng.standard_normal((k, k))
        M, vec, mat = G + G.conj().T, orv.hsvec, orv.hsmat
    w, V = np.linalg.eigh(M)
    assert w.min() < -0.1 and w.max() > 0.1
    expected = (V * np.maximum(w, 0.0)) @ V.conj().T
    v = vec(M)
    result = orv.solve(np.eye(v.size), -v, -np.eye(v.size), np.zeros(v.size),
                       orv.Cones(**{kind: [k]}), verbose=False, eps_abs=1e-10, eps_rel=1e-10)
    np.testing.assert_allclose(mat(result.x), expected, atol=1e-7)
