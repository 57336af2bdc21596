"""ORV(...): conversion of the arguments, the Python layer's checks with their
exact exceptions, the cone dictionary and the settings.  Accepted inputs are
checked by solving and comparing with closed-form optima."""
import math
import os
import re
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import _orv_dense

TIGHT = dict(verbose=False, eps_abs=1e-9, eps_rel=1e-9)


def csc(a):
    a = sp.csc_matrix(np.asarray(a, dtype=float))
    return a.data, a.indices.astype(np.int64), a.indptr.astype(np.int64)


# max 2 x1 + x2 s.t. x1 + x2 <= 4, x1 <= 3, x2 <= 2, x >= 0: optimum (3, 1),
# value -7, multipliers (1, 1, 0, 0, 0).  Every number is exact in float16
# and in the smallest integer types.
LP_A = [[1, 1], [1, 0], [0, 1], [-1, 0], [0, -1]]
LP_X = np.array([3.0, 1.0])


def lp_args(**settings):
    ax, ai, ap = csc(LP_A)
    args = dict(shape=(5, 2), Ax=ax, Ai=ai, Ap=ap, Px=None, Pi=None, Pp=None,
                b=np.array([4.0, 3, 2, 0, 0]), c=np.array([-2.0, -1]), cone={"l": 5})
    args.update(TIGHT)
    args.update(settings)
    return args


def solve(args):
    return _orv_dense.ORV(**args).solve(False, None, None, None)


def strided(v):
    """The same values in a non-contiguous view."""
    wide = np.zeros(2 * len(v), dtype=v.dtype)
    wide[::2] = v
    view = wide[::2]
    assert not view.flags.c_contiguous
    return view


CONVERSIONS = {
    "Ax float32": lambda a: a.update(Ax=a["Ax"].astype(np.float32)),
    "Ax float16": lambda a: a.update(Ax=a["Ax"].astype(np.float16)),
    "Ax longdouble": lambda a: a.update(Ax=a["Ax"].astype(np.longdouble)),
    "Ax big-endian": lambda a: a.update(Ax=a["Ax"].astype(">f8")),
    "Ai int32": lambda a: a.update(Ai=a["Ai"].astype(np.int32)),
    "Ai uint8": lambda a: a.update(Ai=a["Ai"].astype(np.uint8)),
    "Ap int16": lambda a: a.update(Ap=a["Ap"].astype(np.int16)),
    "Ap uint64": lambda a: a.update(Ap=a["Ap"].astype(np.uint64)),
    "strided A": lambda a: a.update(Ax=strided(a["Ax"]), Ai=strided(a["Ai"]), Ap=strided(a["Ap"])),
    "strided b, c": lambda a: a.update(b=strided(a["b"]), c=strided(a["c"])),
    "float32 b, c": lambda a: a.update(b=a["b"].astype(np.float32), c=a["c"].astype(np.float32)),
    "Px None with Pi, Pp given": lambda a: a.update(Pi=np.array([0, 1]), Pp=np.array([0, 1, 2])),
    "Pi None with Px given": lambda a: a.update(Px=np.array([5.0, 5.0]), Pp=np.array([0, 1, 2])),
    # entries past Ap[n] are never read, as in scipy.sparse
    "Ax, Ai with an ignored tail": lambda a: a.update(Ax=np.append(a["Ax"], [np.nan, 1e300]),
                                                      Ai=np.append(a["Ai"], [-7, 99])),
}


@pytest.mark.parametrize("change", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_accepted_inputs_solve_to_the_known_optimum(change):
    args = lp_args()
    change(args)
    res = solve(args)
    assert res["info"]["status"] == "solved"
    np.testing.assert_allclose(res["x"], LP_X, atol=1e-5)
    np.testing.assert_allclose(res["y"], [1, 1, 0, 0, 0], atol=1e-5)


@pytest.mark.parametrize("factor", [2.5e149, 1e-150])
def test_magnitudes_up_to_the_limit_are_accepted(factor):
    """Entries at the limit are accepted; moderately scaled, A and b scaled by the
    same factor describe the same polytope and give the same optimum."""
    args = lp_args()
    args["Ax"] = args["Ax"] * factor
    args["b"] = args["b"] * factor
    _orv_dense.ORV(**args)  # at the limit: accepted
    args = lp_args(eps_abs=0.0, eps_rel=1e-9)
    args["Ax"] = args["Ax"] * factor**0.03
    args["b"] = args["b"] * factor**0.03
    res = solve(args)
    assert res["info"]["status"] == "solved"
    np.testing.assert_allclose(res["x"], LP_X, rtol=1e-6)


def test_caller_arrays_are_not_referenced_after_construction():
    args = lp_args()
    obj = _orv_dense.ORV(**args)
    for key in ("Ax", "b", "c"):
        args[key][:] = 1e3
    np.testing.assert_allclose(obj.solve(False, None, None, None)["x"], LP_X, atol=1e-5)


def test_quadratic_term():
    # 1/2 x'(2I)x - 2 x1 - x2: the unconstrained minimiser (1, 0.5) is feasible.
    res = solve(lp_args(Px=np.array([2.0, 2.0]), Pi=np.array([0, 1]), Pp=np.array([0, 1, 2])))
    np.testing.assert_allclose(res["x"], [1.0, 0.5], atol=1e-5)
    assert res["info"]["pobj"] == pytest.approx(-1.25, abs=1e-5)


AX_MSG = "Ax must be a 1-D numpy array of floats"
AI_MSG = "Ai must be a 1-D numpy array of ints"
AP_MSG = "Ap must be a 1-D numpy array of ints"
PX_MSG = "Px must be a 1-D numpy array of floats"
PI_MSG = "Pi must be a 1-D numpy array of ints"
PP_MSG = "Pp must be a 1-D numpy array of ints"
P_OK = dict(Px=np.array([2.0, 2.0]), Pi=np.array([0, 1]), Pp=np.array([0, 1, 2]))

# (changes to the valid arguments, exception type, exact message or None for
# the argument parser's own message)
BAD_ARGUMENTS = [
    (dict(shape=(0, 2)), ValueError, "m must be a positive integer"),
    (dict(shape=(-1, -1)), ValueError, "m must be a positive integer"),
    (dict(shape=(5, 0)), ValueError, "n must be a positive integer"),
    (dict(shape=(0, 2), Ax=np.array([True])), ValueError, "m must be a positive integer"),
    # dimensions at the end of the 64-bit range: refused, nothing formed past it
    (dict(shape=(5, 2**63 - 1)), ValueError, "n must be at most 2**62"),
    (dict(shape=(2**63 - 1, 2**63 - 1)), ValueError, "m must be at most 2**62"),
    (dict(shape=(2**62, 2)), ValueError, "b has incompatible dimension with A"),
    (dict(shape=(5, 2**62)), ValueError, "Ap must have n + 1 = 4611686018427387905 entries, found 3"),
    (dict(shape=(5, 2**64)), OverflowError, None),
    (dict(shape=(5,)), TypeError, None),
    (dict(shape=(5.0, 2)), TypeError, None),
    (dict(Ax=[1.0, 1.0]), TypeError, None),
    (dict(cone=[("l", 5)]), TypeError, None),
    (dict(verbose=1), TypeError, None),
    (dict(max_iters=1.5), TypeError, None),
    (dict(scale="1"), TypeError, None),
    (dict(write_data_filename=3), TypeError, None),
    (dict(polish=1), TypeError, None),
    (dict(polish_refine_iter=2.0), TypeError, None),
    (dict(Ax=np.ones(6, dtype=bool)), TypeError, AX_MSG),
    (dict(Ax=np.ones(6, dtype=complex)), TypeError, AX_MSG),
    (dict(Ax=np.ones(6, dtype=np.int64)), TypeError, AX_MSG),
    (dict(Ax=np.ones((6, 1))), TypeError, AX_MSG),
    (dict(Ax=np.ones(6, dtype=bool), Ai=np.ones(6)), TypeError, AX_MSG),
    (dict(Ai=np.zeros(6)), TypeError, AI_MSG),
    (dict(Ai=np.zeros(6, dtype=bool)), TypeError, AI_MSG),
    (dict(Ap=np.zeros((3, 1), dtype=np.int64)), TypeError, AP_MSG),
    (dict(Ap=np.zeros(3, dtype=complex)), TypeError, AP_MSG),
    (dict(P_OK, Px=[2.0, 2.0]), TypeError, PX_MSG),
    (dict(P_OK, Px=np.array([2, 2])), TypeError, PX_MSG),
    (dict(P_OK, Px=np.array([2, 2]), Pi=np.zeros(2)), TypeError, PX_MSG),
    (dict(P_OK, Pi=np.zeros(2)), TypeError, PI_MSG),
    (dict(P_OK, Pi=np.zeros(2, dtype=bool)), TypeError, PI_MSG),
    (dict(P_OK, Pp=(0, 1, 2)), TypeError, PP_MSG),
    (dict(c=np.ones((2, 1))), TypeError, "c must be a 1-D numpy array of floats"),
    (dict(c=np.ones(2, dtype=np.int64)), TypeError, "c must be a 1-D numpy array of floats"),
    (dict(c=np.ones(3)), ValueError, "c has incompatible dimension with A"),
    (dict(c=np.ones(3), b=np.ones((5, 1))), ValueError, "c has incompatible dimension with A"),
    (dict(b=np.ones((5, 1))), TypeError, "b must be a 1-D numpy array of floats"),
    (dict(b=np.ones(5, dtype=complex)), TypeError, "b must be a 1-D numpy array of floats"),
    (dict(b=np.ones(6)), ValueError, "b has incompatible dimension with A"),
    (dict(b=np.ones(6), cone={"l": -1}), ValueError, "b has incompatible dimension with A"),
    (dict(cone={"l": -1}, alpha=2.0), ValueError, "Invalid value for cone field 'l'"),
    # compressed-column arrays whose lengths disagree would be read out of bounds
    (dict(Ap=np.array([0, 3])), ValueError, "Ap must have n + 1 = 3 entries, found 2"),
    (dict(Ap=np.array([0, 3, 6, 6])), ValueError, "Ap must have n + 1 = 3 entries, found 4"),
    (dict(Ap=np.array([], dtype=np.int64)), ValueError, "Ap must have n + 1 = 3 entries, found 0"),
    (dict(Ap=np.array([1, 3, 6])), ValueError, "Ap[0] must be 0, found 1"),
    (dict(Ap=np.array([0, 4, 3])), ValueError,
     "Ap must be nondecreasing, but Ap[2] = 3 is less than Ap[1] = 4"),
    (dict(Ap=np.array([0, -1, 6])), ValueError,
     "Ap must be nondecreasing, but Ap[1] = -1 is less than Ap[0] = 0"),
    (dict(Ax=np.ones(1)), ValueError, "Ax has 1 entries, but Ap[2] = 6 entries are stored"),
    (dict(Ai=np.zeros(5, dtype=np.int64)), ValueError,
     "Ai has 5 entries, but Ap[2] = 6 entries are stored"),
    (dict(Ap=np.array([0, 3, 2**40])), ValueError,
     "Ai has 6 entries, but Ap[2] = 1099511627776 entries are stored"),
    (dict(Ap=np.array([0, 3, 2**64 - 1], dtype=np.uint64)), ValueError,
     "Ap must be nondecreasing, but Ap[2] = -1 is less than Ap[1] = 3"),
    (dict(P_OK, Pp=np.array([0, 1])), ValueError, "Pp must have n + 1 = 3 entries, found 2"),
    (dict(P_OK, Pp=np.array([0, 2, 1])), ValueError,
     "Pp must be nondecreasing, but Pp[2] = 1 is less than Pp[1] = 2"),
    (dict(P_OK, Px=np.ones(1)), ValueError, "Px has 1 entries, but Pp[2] = 2 entries are stored"),
    (dict(P_OK, Pi=np.zeros(1, dtype=np.int64)), ValueError,
     "Pi has 1 entries, but Pp[2] = 2 entries are stored"),
    # magnitudes whose products overflow, and non-finite vectors
    (dict(Ax=np.array([1.0, 1, -1, 1e308, 1, -1])), ValueError,
     "Ax has an entry too large in magnitude: Ax[3] = 1e+308 (the limit is 1e150)"),
    (dict(P_OK, Px=np.array([2.0, -2e150])), ValueError,
     "Px has an entry too large in magnitude: Px[1] = -2e+150 (the limit is 1e150)"),
    (dict(b=np.array([4.0, 3, np.nan, 0, 0])), ValueError, "b has a non-finite entry: b[2] = nan"),
    (dict(b=np.array([4.0, 3, 2, 0, np.inf])), ValueError, "b has a non-finite entry: b[4] = inf"),
    (dict(b=np.array([1e200, 3, 2, 0, 0])), ValueError,
     "b has an entry too large in magnitude: b[0] = 1e+200 (the limit is 1e150)"),
    (dict(c=np.array([-2.0, -np.inf])), ValueError, "c has a non-finite entry: c[1] = -inf"),
    (dict(c=np.array([-2.0, 3e151], dtype=np.longdouble)), ValueError,
     "c has an entry too large in magnitude: c[1] = 3e+151 (the limit is 1e150)"),
    (dict(c=np.array([np.nan, np.nan]), b=np.ones(6)), ValueError,
     "c has a non-finite entry: c[0] = nan"),
]


@pytest.mark.parametrize("changes,exc,msg", BAD_ARGUMENTS)
def test_bad_arguments(changes, exc, msg):
    with pytest.raises(exc) as err:
        _orv_dense.ORV(**lp_args(**changes))
    if msg is not None:
        assert str(err.value) == msg


class KeyThatFailsToCompare:
    """Collides with "z" in the dict and raises when compared with it."""

    def __hash__(self):
        return hash("z")

    def __eq__(self, other):
        raise RuntimeError("compare failed")


# (cone dict, exception type, exact message or None to keep the raised one)
BAD_CONES = [
    ({"l": -1}, ValueError, "Invalid value for cone field 'l'"),
    ({"l": 5.0}, ValueError, "Invalid value for cone field 'l'"),
    ({"l": 2**70}, ValueError, "Invalid value for cone field 'l'"),
    ({"l": np.float64(5)}, ValueError, "Invalid value for cone field 'l'"),
    ({"z": "5"}, ValueError, "Invalid value for cone field 'z'"),
    ({"z": np.int64(5)}, ValueError, "Invalid value for cone field 'z'"),  # not a Python int
    ({"f": -1, "z": -1}, ValueError, "Invalid value for cone field 'f'"),
    ({"l": -1, "q": -1}, ValueError, "Invalid value for cone field 'l'"),
    ({"l": 5, "q": [3, -1]}, ValueError, "Invalid value for cone field 'q'"),
    ({"l": 5, "q": np.array([3, -1])}, ValueError, "Invalid value for cone field 'q'"),
    ({"l": 5, "q": [3.0]}, ValueError, "Invalid value for cone field 'q'"),
    ({"l": 5, "q": np.array([3.0])}, ValueError, "Invalid value for cone field 'q'"),
    ({"l": 5, "q": np.array([[3]])}, ValueError, "Invalid value for cone field 'q'"),
    ({"l": 5, "q": [2**70]}, ValueError, "Invalid value for cone field 'q'"),
    ({"l": 5, "q": "3"}, ValueError, "Invalid value for cone field 'q'"),
    ({"l": 5, "s": -2}, ValueError, "Invalid value for cone field 's'"),
    ({"l": 5, "cs": (2,)}, ValueError, "Invalid value for cone field 'cs'"),
    ({"l": 5, "p": "x"}, ValueError, "Invalid value for cone field 'p'"),
    ({"l": 5, "p": np.array([1])}, ValueError, "Invalid value for cone field 'p'"),
    ({"l": 5, "p": np.array([[0.5]])}, ValueError, "Invalid value for cone field 'p'"),
    ({"l": 5, "p": 1j}, ValueError, "Invalid value for cone field 'p'"),
    ({"l": 5, "p": [0.5, "x"]}, TypeError, None),  # the float conversion's own error
    ({"l": 5, "bu": "x", "bl": [0.0]}, ValueError, "Invalid value for cone field 'bu'"),
    ({"l": 5, "bu": [1.0], "bl": None}, ValueError, "Invalid value for cone field 'bl'"),
    ({"l": 5, "bu": [1.0, 2.0], "bl": [0.0]}, ValueError, "bu different dimension to bl"),
    ({"l": 5, "bu": [1.0]}, ValueError, "bu different dimension to bl"),
    ({"l": 5, "ep": -1}, ValueError, "Invalid value for cone field 'ep'"),
    ({"l": 5, "ed": 1.5}, ValueError, "Invalid value for cone field 'ed'"),
    ({"l": 5, KeyThatFailsToCompare(): 1}, RuntimeError, "compare failed"),
]


@pytest.mark.parametrize("cone,exc,msg", BAD_CONES)
def test_bad_cone_fields(cone, exc, msg):
    with pytest.raises(exc) as err:
        _orv_dense.ORV(**lp_args(cone=cone))
    if msg is not None:
        assert str(err.value) == msg


SQRT2 = math.sqrt(2.0)


def cone_problem(cone, a, b, c):
    ax, ai, ap = csc(a)
    m, n = len(b), len(c)
    return dict(shape=(m, n), Ax=ax, Ai=ai, Ap=ap, Px=None, Pi=None, Pp=None,
                b=np.array(b, dtype=float), c=np.array(c, dtype=float), cone=cone, **TIGHT)


def fix_then_cone(fixed, n_cone):
    """Rows fixing the first len(fixed) variables (zero cone), then the
    whole vector x as the cone's slack: s = x."""
    n = n_cone
    a = [[1.0 if j == k else 0.0 for j in range(n)] for k, _ in fixed]
    a += [[-1.0 if j == i else 0.0 for j in range(n)] for i in range(n)]
    b = [v for _, v in fixed] + [0.0] * n
    return a, b


def zero_and_orthant(cone):
    # x1 = 1, x2 = 2, x >= 0; min x1 + x2 = 3
    return cone_problem(cone, [[1, 0], [0, 1], [-1, 0], [0, -1]], [1, 2, 0, 0], [1, 1]), 3.0


def box(cone):
    # s = (1, x1, x2) in the box cone with bl = (0, 0), bu = (1, 2):
    # min -x1 + x2 = -1 at (1, 0)
    return cone_problem(cone, [[0, 0], [-1, 0], [0, -1]], [1, 0, 0], [-1, 1]), -1.0


def second_order(cone):
    # x1 = x2 = 1, (x0, x1, x2) in the second-order cone: min x0 = sqrt(2)
    a, b = fix_then_cone([(1, 1.0), (2, 1.0)], 3)
    return cone_problem(cone, a, b, [1, 0, 0]), SQRT2


def real_psd(cone):
    # X = [[x0, x1/sqrt2], [x1/sqrt2, x2]] PSD with X10 = 1: min trace = 2
    a, b = fix_then_cone([(1, SQRT2)], 3)
    return cone_problem(cone, a, b, [1, 0, 1]), 2.0


def complex_psd(cone):
    # Hermitian X of order 2 with X10 = i: min trace = 2
    a, b = fix_then_cone([(1, 0.0), (2, SQRT2)], 4)
    return cone_problem(cone, a, b, [1, 0, 0, 1]), 2.0


def exp_primal(cone):
    # x = y = 1, y exp(x / y) <= z: min z = e
    a, b = fix_then_cone([(0, 1.0), (1, 1.0)], 3)
    return cone_problem(cone, a, b, [0, 0, 1]), math.e


def exp_dual(cone):
    # u = -1, v = 0, -u exp(v / u) <= e w: min w = 1 / e
    a, b = fix_then_cone([(0, -1.0), (1, 0.0)], 3)
    return cone_problem(cone, a, b, [0, 0, 1]), 1.0 / math.e


def power(cone):
    # x = 4, y = 1: x^a y^(1-a) >= |z| with a = 0.5 gives max z = 2; the dual
    # cone (a = -0.5) needs (2x)^0.5 (2y)^0.5 >= |z|, so max z = 4.
    a, b = fix_then_cone([(0, 4.0), (1, 1.0)], 3)
    sign = -1.0 if np.any(np.asarray(cone["p"]) < 0) else 1.0
    return cone_problem(cone, a, b, [0, 0, -1]), -2.0 * (2.0 if sign < 0 else 1.0)


CONE_CASES = [
    (zero_and_orthant, {"z": 2, "l": 2}),
    (zero_and_orthant, {"z": 2, "l": 2, "q": [], "s": np.array([], dtype=int), "ep": False}),
    (box, {"bu": [1.0, 2.0], "bl": [0.0, 0.0]}),
    (box, {"bu": np.array([1.0, 2.0], dtype=np.float32), "bl": strided(np.zeros(2))}),
    (second_order, {"z": 2, "q": 3}),
    (second_order, {"z": 2, "q": [3]}),
    (second_order, {"z": 2, "q": np.array([3], dtype=np.uint8)}),
    (real_psd, {"z": 1, "s": [2]}),
    (complex_psd, {"z": 2, "cs": 2}),
    (exp_primal, {"z": 2, "ep": 1}),
    (exp_dual, {"z": 2, "ed": 1}),
    (power, {"z": 2, "p": 0.5}),
    (power, {"z": 2, "p": [0.5]}),
    (power, {"z": 2, "p": np.array([0.5], dtype=np.float16)}),
    (power, {"z": 2, "p": -0.5}),
]


@pytest.mark.parametrize("problem,cone", CONE_CASES)
def test_cone_fields_reach_the_solver(problem, cone):
    args, optimum = problem(cone)
    res = solve(args)
    assert res["info"]["status"] == "solved", res["info"]
    assert res["info"]["pobj"] == pytest.approx(optimum, abs=1e-4)


F_WARNING = ("The 'f' cone field is deprecated; use 'z' (Zero cone) instead. "
             "If both 'f' and 'z' are set they are summed.")


@pytest.mark.parametrize("cone", [{"f": 2, "l": 2}, {"f": 1, "z": 1, "l": 2}])
def test_f_is_added_to_z_with_one_deprecation_warning(cone):
    args, optimum = zero_and_orthant(cone)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = solve(args)
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, F_WARNING)]
    assert caught[0].filename == __file__  # stack level 1: the caller's line
    assert res["info"]["pobj"] == pytest.approx(optimum, abs=1e-4)


def test_f_and_z_summing_past_the_integer_range_are_refused(capfd):
    """The sum saturates, and the solver then refuses the cone's row count."""
    args, _ = zero_and_orthant({"f": 2**63 - 1, "z": 5, "l": 2})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(ValueError, match="^OrvWork allocation error!\n") as err:
            _orv_dense.ORV(**args)
    assert "cone validation error" in str(err.value)
    assert capfd.readouterr().out == ""


def test_f_zero_gives_no_warning_and_f_fails_under_warnings_as_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        solve(zero_and_orthant({"f": 0, "z": 2, "l": 2})[0])
        with pytest.raises(DeprecationWarning, match="^The 'f' cone field is deprecated"):
            _orv_dense.ORV(**zero_and_orthant({"f": 1, "z": 1, "l": 2})[0])


NAN, INF = float("nan"), float("inf")
SETTING_MESSAGES = {
    "max_iters": "max_iters must be positive",
    "acceleration_lookback":
        "acceleration_lookback must be nonnegative (use acceleration_type_1=0 for type-II AA)",
    "acceleration_interval": "acceleration_interval must be positive",
    "acceleration_regularization": "acceleration_regularization must be a finite number",
    "acceleration_relaxation": "acceleration_relaxation must be in [0, 2]",
    "scale": "scale must be a positive finite number",
    "time_limit_secs": "time_limit_secs must be a nonnegative finite number (0 disables)",
    "eps_abs": "eps_abs must be a nonnegative finite number",
    "eps_rel": "eps_rel must be a nonnegative finite number",
    "eps_infeas": "eps_infeas must be a nonnegative finite number",
    "alpha": "alpha must be in (0, 2)",
    "rho_x": "rho_x must be a positive finite number",
    "adaptive_diag_scale": "adaptive_diag_scale must be 0 (off) or 1 (on)",
    "polish_refine_iter": "polish_refine_iter must be nonnegative",
    "check_interval": "check_interval must be positive",
}
BAD_SETTINGS = [
    ("max_iters", 0), ("max_iters", -5),
    ("acceleration_lookback", -1),
    ("acceleration_interval", 0),
    ("acceleration_regularization", NAN), ("acceleration_regularization", -INF),
    ("acceleration_relaxation", -0.1), ("acceleration_relaxation", 2.0001),
    ("acceleration_relaxation", NAN),
    ("scale", 0.0), ("scale", -1.0), ("scale", INF), ("scale", NAN),
    ("time_limit_secs", -1.0), ("time_limit_secs", INF), ("time_limit_secs", NAN),
    ("eps_abs", -1e-12), ("eps_abs", NAN), ("eps_rel", -1.0), ("eps_rel", INF),
    ("eps_infeas", -1.0), ("eps_infeas", NAN),
    ("alpha", 2.0), ("alpha", 0.0), ("alpha", NAN),
    ("rho_x", 0.0), ("rho_x", NAN),
    ("adaptive_diag_scale", -1), ("adaptive_diag_scale", 2),
    ("polish_refine_iter", -1),
    ("check_interval", 0), ("check_interval", -25),
]


@pytest.mark.parametrize("key,value", BAD_SETTINGS)
def test_bad_settings(key, value):
    with pytest.raises(ValueError) as err:
        _orv_dense.ORV(**lp_args(**{key: value}))
    assert str(err.value) == SETTING_MESSAGES[key]


def test_settings_checked_in_order():
    with pytest.raises(ValueError, match=r"^max_iters must be positive$"):
        _orv_dense.ORV(**lp_args(max_iters=0, alpha=5.0, adaptive_diag_scale=3))
    with pytest.raises(ValueError, match=r"^alpha must be in \(0, 2\)$"):
        _orv_dense.ORV(**lp_args(alpha=5.0, rho_x=0.0, adaptive_diag_scale=3))


@pytest.mark.parametrize("settings", [
    dict(acceleration_relaxation=2.0), dict(acceleration_relaxation=0.0),
    dict(time_limit_secs=0.0), dict(acceleration_regularization=-1e-6),
    dict(acceleration_lookback=0), dict(adaptive_diag_scale=0),
    dict(normalize=False, adaptive_scale=False), dict(acceleration_type_1=0),
    dict(polish=True, polish_refine_iter=0), dict(polish=False, polish_refine_iter=100),
    # extreme scales drive the iterate towards zero before the scale adapts:
    # such a collapsed iterate once passed the termination test as "solved"
    dict(scale=1e300), dict(scale=1e-300),
])
def test_boundary_settings_accepted(settings):
    res = solve(lp_args(**settings))
    np.testing.assert_allclose(res["x"], LP_X, atol=1e-4)


def test_collapsed_iterate_is_not_reported_solved():
    """With the scale fixed at 1e50 the iterate collapses to (x, s, tau) ~ 0,
    whose floored residuals are tiny although x = 0 is far from optimal."""
    res = solve(lp_args(scale=1e50, adaptive_scale=False, max_iters=2000))
    assert res["info"]["status_val"] != 1
    assert np.abs(res["x"] - LP_X).max() > 1.0


def test_every_parameter_by_position():
    a = lp_args()
    positional = (a["shape"], a["Ax"], a["Ai"], a["Ap"], None, None, None, a["b"], a["c"],
                  a["cone"], False, True, True, 1, 100000, 0.1, 1e-9, 1e-9, 1e-7, 1.5, 1e-6,
                  0.0, 10, 5, 1, 1e-8, 1.0, None, None)
    res = _orv_dense.ORV(*positional).solve(False, None, None, None)
    np.testing.assert_allclose(res["x"], LP_X, atol=1e-5)
    with pytest.raises(TypeError):
        _orv_dense.ORV(*positional, None)


def test_second_construction_is_refused_and_keeps_the_first():
    obj = _orv_dense.ORV(**lp_args())
    with pytest.raises(ValueError, match="^Workspace already setup!$"):
        obj.__init__(**lp_args(c=np.array([1.0, 1.0])))
    np.testing.assert_allclose(obj.solve(False, None, None, None)["x"], LP_X, atol=1e-5)


def with_entry(key, index, value):
    args = lp_args()
    args[key] = args[key].copy()
    args[key][index] = value
    return args


# Data the core refuses at set-up: the exception reads the solver's own text,
# then the reason it printed (the set-up banner left out), which reaches the
# console only when verbose.
CORE_REFUSALS = [
    (with_entry("Ai", 2, 5),  # row index out of range for m = 5
     "A row index 5 outside valid range [0, 4]\ninvalid linear system input data\n"
     "ERROR: Validation returned failure"),
    (with_entry("Ax", 1, np.nan), "A contains a non-finite entry\n"),
    (lp_args(cone={"l": 4}), "cone validation error"),
    (lp_args(Px=-np.ones(2), Pi=np.array([0, 1]), Pp=np.array([0, 1, 2]),
             linear_solver="dense"), "dpotrf"),
]


@pytest.mark.parametrize("verbose", [False, True])
@pytest.mark.parametrize("args,reason", CORE_REFUSALS)
def test_problem_rejected_by_the_solver(capfd, args, reason, verbose):
    with pytest.raises(ValueError) as err:
        _orv_dense.ORV(**dict(args, verbose=verbose))
    first, _, printed = str(err.value).partition("\n")
    assert first == "OrvWork allocation error!"
    assert reason in printed + "\n"
    assert "ORV v" not in printed and "settings:" not in printed
    out = capfd.readouterr().out
    if verbose:
        assert reason in out
    else:
        assert out == ""


def test_set_up_output_of_an_accepted_problem_still_reaches_the_console(capfd, tmp_path):
    path = tmp_path / "data.bin"
    _orv_dense.ORV(**lp_args(write_data_filename=str(path)))
    assert capfd.readouterr().out == f"Writing raw problem data to {path}\n"


def test_messages_go_to_python_stdout(capsys):
    _orv_dense.ORV(**lp_args(verbose=True)).solve(False, None, None, None)
    out = capsys.readouterr().out
    assert f"ORV v{_orv_dense.version()}" in out and "status:  solved" in out


def test_dense_system_beyond_the_machine_is_refused_before_allocating(capfd):
    """One stored entry, but n large enough that the n x n matrix alone needs
    a fifth more than the machine's memory: the dense form, when forced, is
    refused at once with the size, without trying to allocate it; the
    automatic choice sets up a sparse form of a few megabytes and solves."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    n = math.isqrt(int(1.2 * memory) // 8) + 1
    ap = np.ones(n + 1, dtype=np.int64)
    ap[0] = 0
    args = ((1, n), np.array([1.0]), np.array([0]), ap, None, None, None,
            np.ones(1), np.ones(n), {"l": 1})
    with pytest.raises(ValueError, match="^OrvWork allocation error!\n") as err:
        _orv_dense.ORV(*args, verbose=False, linear_solver="dense")
    found = re.search(r"ERROR: problem too large for the dense linear system: needs ([0-9.]+) GiB\n",
                      str(err.value) + "\n")
    assert found and float(found.group(1)) == pytest.approx(8 * n * n / 2**30, abs=0.1)
    # min x_1 + ... + x_n  s.t.  x_1 <= 1: unbounded below in the free others
    result = _orv_dense.ORV(*args, verbose=False).solve(False, None, None, None)
    assert result["info"]["lin_sys_solver"].startswith("sparse-direct-")
    assert result["info"]["status"] == "unbounded"
