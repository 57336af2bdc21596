"""Whole solves seen from outside: iteration and time limits, warm starts and
data updates, the console output, and the iteration savings of
equilibration, adaptive scaling and acceleration."""
import math
import re

import numpy as np
import pytest
import scipy.sparse as sp

import _orv_dense
from helpers import (TIGHT, Problem, assert_optimal, cone_blocks, infeasible_problem,
                     make_orv, random_conic, random_matrix, solve_orv, unbounded_problem)

NEVER_CONVERGE = dict(eps_abs=0.0, eps_rel=0.0)


def feasible(seed=1):
    return random_conic(np.random.default_rng(seed), {"z": 2, "l": 10, "q": [4]}, 6,
                        quadratic=True)


# ------------------------------------------------------------------ limits

LIMIT_CASES = [
    # (problem, settings, status_val, status text)
    ("feasible", dict(NEVER_CONVERGE, max_iters=60), 2,
     "solved (inaccurate - reached max_iters)"),
    ("feasible", dict(NEVER_CONVERGE, time_limit_secs=0.02), 2,
     "solved (inaccurate - reached time_limit_secs)"),
    ("infeasible", dict(eps_infeas=0.0, max_iters=300), -7,
     "infeasible (inaccurate - reached max_iters)"),
    ("infeasible", dict(eps_infeas=0.0, time_limit_secs=0.02), -7,
     "infeasible (inaccurate - reached time_limit_secs)"),
    ("unbounded", dict(eps_infeas=0.0, max_iters=300), -6,
     "unbounded (inaccurate - reached max_iters)"),
]


def limit_problem(kind):
    cone = {"l": 8, "q": [3, 4]}
    if kind == "infeasible":
        return infeasible_problem(np.random.default_rng(3), cone, 5)
    if kind == "unbounded":
        return unbounded_problem(np.random.default_rng(4), cone, 5)
    return feasible()


@pytest.mark.parametrize("kind,settings,status_val,status", LIMIT_CASES)
def test_limits_give_inaccurate_statuses(kind, settings, status_val, status):
    prob = limit_problem(kind)
    res = solve_orv(prob, **settings)
    info = res["info"]
    assert (info["status_val"], info["status"]) == (status_val, status)
    if "max_iters" in settings:
        assert info["iter"] == settings["max_iters"]
    else:
        # the clock is read only with the residuals, every 25 iterations
        assert info["iter"] > 0 and info["iter"] % 25 == 0
        assert info["solve_time"] >= 1000.0 * settings["time_limit_secs"]
    x, y, s = res["x"], res["y"], res["s"]
    if status_val == 2:
        # the returned point is divided by tau: its residuals recomputed from
        # the caller's data are the ones reported
        Px = prob.P @ x
        assert np.linalg.norm(prob.A @ x + s - prob.b, np.inf) == pytest.approx(
            info["res_pri"], rel=1e-6, abs=1e-12)
        assert np.linalg.norm(Px + prob.A.T @ y + prob.c, np.inf) == pytest.approx(
            info["res_dual"], rel=1e-6, abs=1e-12)
        assert info["pobj"] == pytest.approx(0.5 * x @ Px + prob.c @ x, rel=1e-9)
    elif status_val == -7:
        assert prob.b @ y == pytest.approx(-1.0, abs=1e-9)
        assert np.all(np.isnan(x)) and np.all(np.isnan(s)) and info["pobj"] == math.inf
    else:
        assert prob.c @ x == pytest.approx(-1.0, abs=1e-9)
        assert np.all(np.isnan(y)) and info["pobj"] == -math.inf


def test_inaccurate_solution_is_near_the_optimum():
    prob = feasible()
    exact = solve_orv(prob, **TIGHT)["info"]["pobj"]
    res = solve_orv(prob, **NEVER_CONVERGE, max_iters=200)
    assert res["info"]["status_val"] == 2
    assert abs(prob.objective(res["x"]) - exact) < 1e-4 * max(1.0, abs(exact))


def test_set_time_limit_replaces_the_setting_until_set_again():
    prob = feasible()
    obj = make_orv(prob, **NEVER_CONVERGE, max_iters=60)
    # nothing left: the solve stops at its first check, iteration 0
    assert obj.set_time_limit(1e-9) == 0.0
    for _ in range(2):
        info = obj.solve(False, None, None, None)["info"]
        assert (info["iter"], info["status"]) == (0, "solved (inaccurate - reached time_limit_secs)")
    assert obj.set_time_limit(0) == 1e-9
    info = obj.solve(False, None, None, None)["info"]
    assert (info["iter"], info["status"]) == (60, "solved (inaccurate - reached max_iters)")
    for bad, error in ((-1.0, ValueError), (math.inf, ValueError), (math.nan, ValueError),
                       ("1", TypeError), (None, TypeError)):
        with pytest.raises(error, match="time_limit_secs must be a"):
            obj.set_time_limit(bad)
    assert obj.solve(False, None, None, None)["info"]["iter"] == 60
    with pytest.raises(ValueError, match="Workspace not initialized"):
        _orv_dense.ORV.__new__(_orv_dense.ORV).set_time_limit(1.0)


# ------------------------------------------------------ warm start, update

WARM_CASES = [
    ({"l": 40}, 20, False, 0),
    ({"z": 3, "l": 30}, 15, True, 1),
    ({"q": [5, 5, 4, 6]}, 10, True, 2),
    ({"l": 5, "s": [4], "ep": 2}, 8, False, 3),
    ({"l": 3, "p": [0.3, -0.6], "ed": 2}, 8, True, 1),
]
WARM_TOL = dict(eps_abs=1e-7, eps_rel=1e-7)


def perturbed(prob, rng, size=1e-6):
    return Problem(prob.A, prob.b + size * rng.standard_normal(prob.m),
                   prob.c + size * rng.standard_normal(prob.n), prob.cone, prob.P)


@pytest.mark.parametrize("cone,n,quadratic,seed", WARM_CASES)
def test_warm_start_from_nearby_solution_saves_iterations(cone, n, quadratic, seed):
    rng = np.random.default_rng(seed)
    prob = random_conic(rng, cone, n, quadratic=quadratic)
    first = solve_orv(prob, **TIGHT)
    new = perturbed(prob, rng)
    cold = make_orv(new, **WARM_TOL).solve(False, None, None, None)
    warm = make_orv(new, **WARM_TOL).solve(True, first["x"], first["y"], first["s"])
    assert_optimal(new, cold, tol=1e-5)
    assert_optimal(new, warm, tol=1e-5)
    assert 2 * warm["info"]["iter"] <= cold["info"]["iter"]
    # the same object, updated: None keeps the previous solution as the start
    solver = make_orv(prob, **WARM_TOL)
    solver.solve(False, None, None, None)
    solver.update(new.b, new.c)
    again = solver.solve(True, None, None, None)
    assert_optimal(new, again, tol=1e-5)
    assert 2 * again["info"]["iter"] <= cold["info"]["iter"]


UPDATE_CASES = WARM_CASES[1:4] + [
    # box bounds are rescaled into the equilibrated space once, at the first
    # projection, and must stay right for later data
    ({"l": 4, "bl": [-1.0, 0.0, -np.inf], "bu": [1.0, np.inf, 2.0]}, 4, True, 4),
    ({"cs": [2], "l": 3}, 4, False, 5),
]


@pytest.mark.parametrize("which", ["both", "b", "c"])
@pytest.mark.parametrize("cone,n,quadratic,seed", UPDATE_CASES)
def test_update_then_solve_agrees_with_fresh_object(cone, n, quadratic, seed, which):
    rng = np.random.default_rng(seed + 10)
    prob = random_conic(rng, cone, n, quadratic=quadratic)
    # new vectors for the same A and P, each strictly feasible on its side
    other = random_conic(rng, cone, n, A=prob.A, P=prob.P)
    b_new = other.b if which != "c" else prob.b
    c_new = other.c if which != "b" else prob.c
    new = Problem(prob.A, b_new, c_new, prob.cone, prob.P)
    solver = make_orv(prob, **TIGHT)
    solver.solve(False, None, None, None)
    solver.update(b_new if which != "c" else None, c_new if which != "b" else None)
    updated = solver.solve(False, None, None, None)
    fresh = make_orv(new, **TIGHT).solve(False, None, None, None)
    assert_optimal(new, updated)
    assert_optimal(new, fresh)
    assert updated["info"]["pobj"] == pytest.approx(fresh["info"]["pobj"], rel=1e-7, abs=1e-7)
    np.testing.assert_allclose(updated["x"], fresh["x"], atol=1e-5)


# ------------------------------------------------------------------ output

DASHES = "-" * 66
HEADER = " iter | pri res | dua res |   gap   |   obj   |  scale  | time (s)"
FIELD = r"[ -]\d\.\d\de[+-]\d\d"
# iteration, then pri res, dua res, gap, obj, scale and time under the header
ROW = re.compile(r"^(?=.{67}$) *(\d+)\|" + "".join(rf"({FIELD}) " for _ in range(6)) + "$")
SECONDS = r"(\d\.\d\de[+-]\d\d)s"


def split_output(text):
    lines = text.split("\n")
    assert lines[-1] == ""
    head = lines.index(HEADER)
    assert lines[head - 1] == DASHES and lines[head + 1] == DASHES
    rows = []
    k = head + 2
    while ROW.match(lines[k]):
        rows.append(ROW.match(lines[k]).groups())
        k += 1
    return lines[:head - 1], rows, lines[k:-1]


@pytest.mark.parametrize("settings,iters,suffix", [
    (dict(NEVER_CONVERGE, max_iters=600), [0, 250, 500, 600], " (inaccurate)"),
    (TIGHT, None, ""),
])
def test_verbose_output(capsys, settings, iters, suffix):
    prob = feasible()
    res = make_orv(prob, verbose=True, **settings).solve(False, None, None, None)
    info = res["info"]
    banner, rows, summary = split_output(capsys.readouterr().out)
    assert any(_orv_dense.version() in line for line in banner)
    # at a limit, the report of what is left comes between the table and the summary
    report, summary = summary[:summary.index(DASHES)], summary[summary.index(DASHES):]
    assert bool(report) == bool(suffix)
    assert [int(r[0]) for r in rows] == (iters or [0, info["iter"]])
    # the finalisation's row shows the reported residuals and objective
    last = rows[-1]
    expected = [info["res_pri"], info["res_dual"], info["gap"],
                (info["pobj"] + info["dobj"]) / 2, info["scale"]]
    assert list(last[1:6]) == ["%9.2e" % v for v in expected]
    assert summary[0] == DASHES and summary[4] == DASHES and summary[6] == DASHES
    assert summary[1] == "status:  " + info["status"]
    total, setup, solve = map(float, re.fullmatch(
        rf"timings: total: {SECONDS} = setup: {SECONDS} \+ solve: {SECONDS}", summary[2]).groups())
    assert solve == pytest.approx(info["solve_time"] / 1000.0, rel=0.01)
    assert total == pytest.approx(setup + solve, rel=0.01, abs=1e-4)
    assert re.fullmatch(rf"\t lin-sys: {SECONDS}, cones: {SECONDS}, accel: {SECONDS}", summary[3])
    assert summary[5] == "objective = %.6f%s" % ((info["pobj"] + info["dobj"]) / 2, suffix)
    assert len(summary) == 7


LIMIT_REPORT = re.compile(r"\t(primal residual|dual residual|duality gap) (\S+) > (\S+) \((\S+)x\)")


@pytest.mark.parametrize("settings,opening", [
    (dict(max_iters=40), "iteration limit reached after 40 iterations; above tolerance:"),
    (dict(max_iters=10**9, time_limit_secs=0.05), "time limit reached after "),
    (dict(max_iters=40, adaptive_scale=False), "iteration limit reached after 40 iterations"),
])
def test_limit_report_names_the_residuals_left_and_the_scale_history(capsys, settings, opening):
    """The residuals above their tolerances, with the tolerances recomputed
    here from the returned point: eps_abs + eps_rel times the largest of
    |b|, |s| and |Ax| (primal), |c|, |Px| and |A'y| (dual), and of |x'Px|,
    |c'x| and |b'y| (gap)."""
    prob = feasible()
    eps = 1e-16  # below what rounding lets the residuals reach
    res = make_orv(prob, verbose=True, eps_abs=eps, eps_rel=eps, **settings).solve(
        False, None, None, None)
    info, x, y, s = res["info"], res["x"], res["y"], res["s"]
    lines = capsys.readouterr().out.split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith(opening))
    report = lines[start + 1:lines.index(DASHES, start)]
    P = prob.P.toarray()
    A = prob.A.toarray()
    inf = lambda v: np.max(np.abs(v))
    scales = {"primal residual": max(inf(prob.b), inf(s), inf(A @ x)),
              "dual residual": max(inf(prob.c), inf(P @ x), inf(A.T @ y)),
              "duality gap": max(abs(x @ P @ x), abs(prob.c @ x), abs(prob.b @ y))}
    values = {"primal residual": info["res_pri"], "dual residual": info["res_dual"],
              "duality gap": info["gap"]}
    named = [LIMIT_REPORT.fullmatch(line) for line in report[:-1]]
    above = [k for k in values if not values[k] < eps + eps * scales[k]]
    assert above and all(named) and [m.group(1) for m in named] == above
    for m in named:
        value, tol, factor = map(float, m.groups()[1:])
        assert value == pytest.approx(values[m.group(1)], rel=1e-2)
        assert tol == pytest.approx(eps + eps * scales[m.group(1)], rel=1e-2)
        assert factor == pytest.approx(value / tol, rel=0.06)
    if settings.get("adaptive_scale", True):
        history = re.fullmatch(r"\tscale 1.00e-01 -> (\S+): (\d+) updates, (\d+) undone, "
                               r"(\d+) bounds released",
                               report[-1])
        assert history, report[-1]
        assert float(history.group(1)) == pytest.approx(info["scale"], rel=1e-2)
        assert int(history.group(2)) == info["scale_updates"]
    else:
        assert report[-1] == "\tscale 1.00e-01, not adapted (adaptive_scale off)"


@pytest.mark.parametrize("cone, drift_jump, adaptive_scale, watched", [
    ({"z": 2, "l": 10}, True, True, True),
    ({"z": 2, "l": 10}, True, False, True),  # the watch runs without scale adaptation too
    ({"z": 2, "l": 10}, False, True, False),
    ({"l": 6, "q": [4]}, True, True, False),  # not watched on other cones
])
def test_limit_report_counts_the_drift_jumps_where_the_drift_is_watched(
        capsys, cone, drift_jump, adaptive_scale, watched):
    prob = random_conic(np.random.default_rng(5), cone, 6)
    res = make_orv(prob, verbose=True, max_iters=40, drift_jump=drift_jump,
                   adaptive_scale=adaptive_scale, **NEVER_CONVERGE).solve(False, None, None, None)
    assert res["info"]["status"].endswith("(inaccurate - reached max_iters)")
    out = capsys.readouterr().out
    report = out[out.index("iteration limit reached after 40 iterations"):]
    report = report[:report.index(DASHES)]
    assert ("\tjumps along a steady drift: 0\n" in report) == watched, report


@pytest.mark.parametrize("make", [
    feasible,
    lambda: random_conic(np.random.default_rng(2), {"s": [3], "ep": 1, "p": [0.4]}, 5),
    lambda: random_conic(np.random.default_rng(3), {"bl": [-1.0], "bu": [2.0], "cs": [2]}, 4),
])
def test_quiet_run_prints_nothing(capfd, make):
    res = solve_orv(make(), verbose=False, **TIGHT)
    assert res["info"]["status"] == "solved"
    out, err = capfd.readouterr()
    assert out == "" and err == ""


# ---------------------------------------------------------- feature effect

FEATURE_SET = [
    # (cone, variables, quadratic, rescaled)
    ({"l": 15}, 8, False, False),
    ({"z": 2, "l": 12}, 8, True, False),
    ({"q": [4, 4, 3]}, 6, False, False),
    ({"l": 4, "q": [5, 3]}, 6, True, False),
    ({"l": 20}, 10, True, False),
    ({"q": [3, 3, 3, 3]}, 5, True, False),
    ({"l": 15}, 8, False, True),
    ({"z": 2, "l": 12}, 8, True, True),
    ({"q": [4, 4, 3]}, 6, False, True),
    ({"l": 4, "q": [5, 3]}, 6, True, True),
]


def badly_scaled(prob, rng):
    """The same problem with rows scaled by factors over four decades (one
    factor per cone block beyond the nonnegative rows, which keeps K) and
    columns over three: what equilibration is for."""
    f = np.ones(prob.m)
    for kind, start, length, _ in cone_blocks(prob.cone):
        f[start:start + length] = 10.0 ** rng.uniform(-2, 2, length if kind in "zl" else 1)
    D, E = sp.diags(f), sp.diags(10.0 ** rng.uniform(-1.5, 1.5, prob.n))
    P = None if prob.P is None else (E @ prob.P @ E).tocsc()
    return Problem((D @ prob.A @ E).tocsc(), f * prob.b, E @ prob.c, prob.cone, P)


def total_iterations(**settings):
    total = 0
    for k, (cone, n, quadratic, rescaled) in enumerate(FEATURE_SET):
        rng = np.random.default_rng(100 + k)
        prob = random_conic(rng, cone, n, quadratic=quadratic)
        if rescaled:
            prob = badly_scaled(prob, rng)
        res = solve_orv(prob, eps_abs=1e-6, eps_rel=1e-6, max_iters=5000, **settings)
        assert res["info"]["status_val"] in (1, 2)
        total += res["info"]["iter"]
    return total


@pytest.mark.parametrize("disabled", [
    dict(normalize=False, adaptive_scale=False, acceleration_lookback=0),
    dict(normalize=False),
    dict(adaptive_scale=False),
    dict(acceleration_lookback=0),
])
def test_default_features_save_iterations(disabled):
    assert total_iterations() < total_iterations(**disabled)


def test_repeated_solves_are_identical():
    """Fresh objects on the same data take the same iterations to the same
    bits (the parallel loops have a static schedule)."""
    prob = random_conic(np.random.default_rng(9), {"l": 5, "q": [4], "s": [3], "ep": 2}, 7)
    first, second = (solve_orv(prob, **TIGHT) for _ in range(2))
    assert first["info"]["iter"] == second["info"]["iter"]
    for key in "xys":
        assert np.array_equal(first[key], second[key])


def with_every_entry_stored(A):
    """The same matrix with every zero stored explicitly: fully dense storage."""
    m, n = A.shape
    D = A.toarray()
    return (D.ravel(order="F"), np.tile(np.arange(m, dtype=np.int64), n),
            np.arange(0, m * n + 1, m, dtype=np.int64))


@pytest.mark.parametrize("cone,quadratic", [({"z": 3, "l": 40, "q": [5, 6]}, True),
                                             ({"l": 60}, False)])
def test_sparse_and_dense_linear_systems_take_the_same_iterates(cone, quadratic):
    """A sparse A is worked on through its sparse arrays and a densely stored
    one through a dense copy; both are the same matrix, so a solve takes the
    same iterations to the same point up to rounding.  Equilibration is off:
    its mean-square pass counts stored entries, zeros included."""
    rng = np.random.default_rng(31)
    n = 30
    A = random_matrix(rng, sum(cone.get("q", [])) + cone.get("z", 0) + cone["l"], n,
                      density=0.05)
    prob = random_conic(rng, cone, n, quadratic=quadratic, A=A)
    settings = dict(TIGHT, normalize=False)
    sparse = solve_orv(prob, **settings)
    P = None if prob.P is None else sp.triu(sp.csc_matrix(prob.P), format="csc")
    dense = _orv_dense.ORV(prob.A.shape, *with_every_entry_stored(prob.A),
                           *((None,) * 3 if P is None else (P.data, P.indices, P.indptr)),
                           prob.b, prob.c, prob.cone, verbose=False, **settings)
    dense = dense.solve(False, None, None, None)
    assert sparse["info"]["status"] == dense["info"]["status"] == "solved"
    assert sparse["info"]["iter"] == dense["info"]["iter"]
    for key in "xys":
        scale = max(1.0, np.abs(dense[key]).max())
        assert np.abs(sparse[key] - dense[key]).max() <= 1e-9 * scale
