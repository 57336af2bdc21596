"""Hostile input, one corrupted argument at a time, on random valid problems.

Every call must end in one of two ways: a Python exception whose message (or,
for the solver's own checks, whose printed reason) names the corrupted
argument, or a result whose "solved" status is backed by the optimality
conditions recomputed here in NumPy from the caller's data.  Never a crash,
an out-of-bounds read (the sanitizer build runs this module too) or a
"solved" that does not hold."""
import math
import os
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _orv_dense
from helpers import Problem, cone_violation, random_conic

EPS = 1e-6
RUN = dict(verbose=False, eps_abs=EPS, eps_rel=EPS, max_iters=3000, time_limit_secs=10.0)

CONES = [
    {"z": 1, "l": 3},
    {"l": 2, "bu": [1.0, np.inf], "bl": [-1.0, -2.0]},
    {"z": 1, "q": [3]},
    {"l": 1, "ep": 1, "ed": 1},
    {"l": 1, "p": [0.3, -0.6]},
    {"z": 1, "l": 1, "q": [2, 3], "s": [2]},
]


def valid_args(seed, cone_index, quadratic):
    rng = np.random.default_rng(seed)
    cone = CONES[cone_index]
    prob = random_conic(rng, cone, int(rng.integers(1, 5)), quadratic=quadratic)
    A = sp.csc_matrix(prob.A)
    args = dict(shape=(prob.m, prob.n), Ax=A.data.copy(), Ai=A.indices.astype(np.int64),
                Ap=A.indptr.astype(np.int64), Px=None, Pi=None, Pp=None,
                b=prob.b.copy(), c=prob.c.copy(), cone=dict(cone))
    if prob.P is not None:
        P = sp.triu(sp.csc_matrix(prob.P), format="csc")
        args.update(Px=P.data.copy(), Pi=P.indices.astype(np.int64),
                    Pp=P.indptr.astype(np.int64))
    return args


def problem_of(args):
    """The caller's problem as NumPy sees it, for rechecking a result."""
    m, n = args["shape"]
    nnz = int(args["Ap"][-1])
    A = sp.csc_matrix((np.asarray(args["Ax"], float)[:nnz], np.asarray(args["Ai"])[:nnz],
                       args["Ap"]), shape=(m, n))
    P = None
    if args["Px"] is not None:
        pnz = int(args["Pp"][-1])
        U = sp.csc_matrix((np.asarray(args["Px"], float)[:pnz], np.asarray(args["Pi"])[:pnz],
                           args["Pp"]), shape=(n, n))
        P = U + sp.triu(U, 1).T
    return Problem(A, np.asarray(args["b"], float), np.asarray(args["c"], float),
                   args["cone"], P)


def assert_solved_holds(prob, res, eps_abs=EPS, eps_rel=EPS):
    """The termination test of the solver, recomputed (with a factor 10 of
    slack for rounding), plus cone membership of s and y."""
    x, y, s = res["x"], res["y"], res["s"]
    assert np.all(np.isfinite(x)) and np.all(np.isfinite(y)) and np.all(np.isfinite(s))
    Ax, Aty = prob.A @ x, prob.A.T @ y
    Px = np.zeros_like(x) if prob.P is None else prob.P @ x
    inf = lambda v: np.linalg.norm(v, np.inf) if v.size else 0.0  # noqa: E731
    tol = lambda scale: 10 * (eps_abs + eps_rel * scale)  # noqa: E731
    assert inf(Ax + s - prob.b) <= tol(max(inf(prob.b), inf(s), inf(Ax)))
    assert inf(Px + Aty + prob.c) <= tol(max(inf(prob.c), inf(Px), inf(Aty)))
    xPx, cx, by = x @ Px, prob.c @ x, prob.b @ y
    assert abs(xPx + cx + by) <= tol(max(abs(xPx), abs(cx), abs(by)))
    assert cone_violation(s, prob.cone) <= 1e-6
    assert cone_violation(y, prob.cone, dual=True) <= 1e-6


def assert_certificate_holds(prob, res):
    """An "infeasible" or "unbounded" status must come with its certificate:
    y in K*, A'y = 0, b'y = -1, or s in K, Ax + s = 0, Px = 0, c'x = -1, to
    within the solver's infeasibility tolerance relative to the data."""
    status = res["info"]["status_val"]
    scale = max(1.0, abs(prob.A).max())
    if status == -2:
        y = res["y"]
        assert prob.b @ y == pytest.approx(-1.0, abs=1e-6)
        assert np.linalg.norm(prob.A.T @ y, np.inf) <= 1e-4 * scale
        assert cone_violation(y, prob.cone, dual=True) <= 1e-6
    elif status == -1:
        x, s = res["x"], res["s"]
        assert prob.c @ x == pytest.approx(-1.0, abs=1e-6)
        assert np.linalg.norm(prob.A @ x + s, np.inf) <= 1e-4 * scale
        if prob.P is not None:
            assert np.linalg.norm(prob.P @ x, np.inf) <= 1e-4 * max(1.0, abs(prob.P).max())
        assert cone_violation(s, prob.cone) <= 1e-6


# ------------------------------------------------------------- corruptions
# Each takes (args, draw) and returns the words of which a refusal must
# mention one (in the exception's message or in what the solver printed):
# the argument itself, or the solver's own name for it.
# A change to one array of a matrix can surface in another's check (a moved
# column pointer exposes a lower-triangle entry of P, say), so a refusal
# names the matrix through any of its arrays or the solver's words for them;
# a changed P can also be indefinite, and then the factorisation says so.
A_NAMES = ("Ax", "Ai", "Ap", "A->p", "Anz", "A row index", "A contains")
P_NAMES = ("Px", "Pi", "Pp", "P->p", "Pnz", "P row index", "P is not upper", "P contains",
           "dense Cholesky")
NAMES = {"Ax": A_NAMES, "Ai": A_NAMES, "Ap": A_NAMES, "Px": P_NAMES, "Pi": P_NAMES,
         "Pp": P_NAMES, "b": ("b has", "b must"), "c": ("c has", "c must")}


def set_entry(key, value_strategy):
    def corrupt(args, draw):
        arr = np.array(args[key], dtype=float)
        if arr.size == 0:
            return None
        arr[draw(st.integers(0, arr.size - 1))] = draw(value_strategy)
        args[key] = arr
        return NAMES[key]
    return corrupt


def resize(key):
    def corrupt(args, draw):
        arr = np.asarray(args[key])
        delta = draw(st.integers(-3, 3).filter(lambda d: d != 0))
        args[key] = arr[:max(0, arr.size + delta)] if delta < 0 else np.concatenate(
            [arr, np.zeros(delta, dtype=arr.dtype)])
        return NAMES[key]
    return corrupt


def set_index(key):
    def corrupt(args, draw):
        arr = np.array(args[key], dtype=np.int64)
        if arr.size == 0:
            return None
        arr[draw(st.integers(0, arr.size - 1))] = draw(
            st.sampled_from([-1, -2**40, 2**31, 2**62, args["shape"][0], args["shape"][1]]))
        args[key] = arr
        return NAMES[key]
    return corrupt


def recast(key):
    def corrupt(args, draw):
        dtype = draw(st.sampled_from([bool, complex, np.float16, np.int8, np.uint64, object]))
        args[key] = np.asarray(args[key]).astype(dtype)
        return NAMES[key]
    return corrupt


def dimension(args, draw):
    m, n = args["shape"]
    which = draw(st.sampled_from([0, 1]))
    size = (m, n)[which]
    value = draw(st.sampled_from([2**63 - 1, 2**63 - 2, 2**62 + 1, 2**62, 2**32 + size, 0, -1,
                                  -2**63, size + 1, size - 1]))
    args["shape"] = (value, n) if which == 0 else (m, value)
    # a dimension is refused as such or through the arrays it disagrees with
    return ("m must", "b has") if which == 0 else ("n must", "Ap must", "Pp must", "c has")


def cone_field(args, draw):
    key = draw(st.sampled_from(["z", "l", "q", "s", "ep", "ed", "p", "bu", "bl", "f"]))
    value = draw(st.sampled_from([-1, 2**63 - 1, 2**70, 1.5, "3", None, [np.nan], [-3],
                                  [2.0], np.array([[1]]), [0.5, np.inf], 10**6]))
    args["cone"] = dict(args["cone"], **{key: value})
    # a wrong total row count is reported against the cone as a whole
    return ("cone", key, "'f'" if key == "f" else key)


def setting(args, draw):
    key = draw(st.sampled_from(["max_iters", "scale", "eps_abs", "eps_rel", "eps_infeas",
                                "alpha", "rho_x", "time_limit_secs", "acceleration_lookback",
                                "acceleration_interval", "acceleration_regularization",
                                "acceleration_relaxation", "adaptive_diag_scale",
                                "polish_refine_iter"]))
    value = draw(st.sampled_from([-1, 0, 2, 2**62, -2**62, math.nan, math.inf, -1e-300,
                                  1e300]))
    if key in ("max_iters", "acceleration_lookback", "acceleration_interval",
               "adaptive_diag_scale", "polish_refine_iter"):
        if isinstance(value, float) and not value.is_integer():
            value = -1
        # integers beyond 64 bits are the argument parser's own OverflowError
        value = int(max(-2**62, min(2**62, value))) if math.isfinite(value) else -1
    args["settings"] = dict(args.get("settings", {}), **{key: value})
    # an extreme (valid) scale or rho_x can leave the system numerically
    # singular, which the factorisation reports
    return (key, "dense Cholesky")


VALUES = st.sampled_from([math.nan, math.inf, -math.inf, 1e200, -1e308, 1e-310, 5e-324, 0.0])
CORRUPTIONS = {
    "Ax value": set_entry("Ax", VALUES),
    "Px value": set_entry("Px", VALUES),
    "b value": set_entry("b", VALUES),
    "c value": set_entry("c", VALUES),
    "Ax length": resize("Ax"),
    "Ai length": resize("Ai"),
    "Ap length": resize("Ap"),
    "Px length": resize("Px"),
    "Pi length": resize("Pi"),
    "Pp length": resize("Pp"),
    "b length": resize("b"),
    "c length": resize("c"),
    "Ai index": set_index("Ai"),
    "Ap pointer": set_index("Ap"),
    "Pi index": set_index("Pi"),
    "Pp pointer": set_index("Pp"),
    "Ax dtype": recast("Ax"),
    "Ai dtype": recast("Ai"),
    "Ap dtype": recast("Ap"),
    "b dtype": recast("b"),
    "dimension": dimension,
    "cone field": cone_field,
    "setting": setting,
}


def construct(args):
    extra = args.pop("settings", {})
    opts = dict(RUN)
    opts.update(extra)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return _orv_dense.ORV(**args, **opts), opts


def refused_naming(err, printed, names):
    # the reason is in the exception; with verbose off nothing is printed
    return printed == "" and any(name in str(err) for name in names)


# A bounded, repeatable run by default; ORV_FUZZ_EXAMPLES=100000 (say) for a
# long campaign with fresh random examples.
LONG_RUN = int(os.environ.get("ORV_FUZZ_EXAMPLES", "0"))
FUZZ = settings(max_examples=LONG_RUN or 250, deadline=None, derandomize=not LONG_RUN,
                suppress_health_check=[HealthCheck.function_scoped_fixture])


@FUZZ
@given(seed=st.integers(0, 2**32 - 1), cone_index=st.integers(0, len(CONES) - 1),
       quadratic=st.booleans(), polish=st.booleans(),
       which=st.sampled_from(sorted(CORRUPTIONS)), data=st.data())
def test_construction_with_one_corrupted_argument(capfd, seed, cone_index, quadratic, polish,
                                                  which, data):
    args = valid_args(seed, cone_index, quadratic)
    # the polished answer of zero/nonnegative/box problems is rechecked the same way
    args["settings"] = {"polish": polish}
    if args["Px"] is None and which.startswith("P"):
        return
    names = CORRUPTIONS[which](args, data.draw)
    if names is None:
        return
    capfd.readouterr()
    try:
        obj, opts = construct(dict(args))
    except (ValueError, TypeError, OverflowError) as err:
        printed = capfd.readouterr().out
        assert refused_naming(err, printed, names), (which, str(err), printed)
        event("refused")
        return
    res = obj.solve(False, None, None, None)
    event(f"status {res['info']['status']}")
    if res["info"]["status_val"] == 1:
        assert_solved_holds(problem_of(args), res, opts["eps_abs"], opts["eps_rel"])
    elif opts.get("eps_infeas", 1e-7) <= 1e-6:  # a fuzzed, looser tolerance licenses more
        assert_certificate_holds(problem_of(args), res)


BAD_VECTORS = st.sampled_from([math.nan, math.inf, -math.inf, 1e200, 1e-310])


@FUZZ
@given(seed=st.integers(0, 2**32 - 1), cone_index=st.integers(0, len(CONES) - 1),
       target=st.sampled_from(["x", "y", "s", "b_new", "c_new"]), value=BAD_VECTORS,
       data=st.data())
def test_warm_starts_and_updates_with_bad_values(capfd, seed, cone_index, target, value, data):
    """A refused vector names itself and leaves the object working: the next
    solve on the original data is still right (nothing poisoned)."""
    args = valid_args(seed, cone_index, False)
    obj, opts = construct(dict(args))
    first = obj.solve(False, None, None, None)
    m, n = args["shape"]
    vec = np.ones(n if target in ("x", "c_new") else m)
    vec[data.draw(st.integers(0, vec.size - 1))] = value
    try:
        if target in ("b_new", "c_new"):
            obj.update(vec if target == "b_new" else None, vec if target == "c_new" else None)
            res = obj.solve(False, None, None, None)
            changed = dict(args, **{target[0]: vec})
        else:
            warm = {"x": None, "y": None, "s": None, target: vec}
            res = obj.solve(True, warm["x"], warm["y"], warm["s"])
            changed = args
    except ValueError as err:
        assert str(err).startswith(f"{target} has ")
        event("refused")
        res, changed = obj.solve(True, None, None, None), args
    if res["info"]["status_val"] == 1:
        assert_solved_holds(problem_of(changed), res, opts["eps_abs"], opts["eps_rel"])
    if first["info"]["status_val"] == 1 and changed is args:
        assert res["info"]["status_val"] in (1, 2)
