"""Solution polishing: LPs, QPs and box-cone problems solved loosely and
polished to the rounding level, checked against HiGHS and against the
optimality conditions recomputed here; a wrong active-set guess rejected;
no polish where it does not apply; the console line; the diagnostic files
unchanged."""
import numpy as np
import pytest
import scipy.optimize
import scipy.sparse as sp

from helpers import (Problem, cone_violation, infeasible_problem, lp_with_known_optimum,
                     make_orv, random_conic, solve_orv, unbounded_problem)

LOOSE = dict(eps_abs=1e-4, eps_rel=1e-4)
TIMING_KEYS = {"solve_time", "setup_time", "lin_sys_time", "cone_time", "accel_time",
               "polish_time"}


def assert_same_info(info, reference, skip=()):
    """Equal info dicts apart from the timings (NaN matching NaN)."""
    for key, value in reference.items():
        if key in TIMING_KEYS or key in skip:
            continue
        if isinstance(value, dict):
            assert_same_info(info[key], value)
        elif isinstance(value, float) and np.isnan(value):
            assert np.isnan(info[key]), key
        else:
            assert info[key] == value, key


def abs_residuals(prob, x, y, s):
    """Absolute primal residual, dual residual and gap in the caller's data."""
    Px = np.zeros(prob.n) if prob.P is None else prob.P @ x
    pri = np.linalg.norm(prob.A @ x + s - prob.b, np.inf)
    dua = np.linalg.norm(Px + prob.A.T @ y + prob.c, np.inf)
    gap = abs(x @ Px + prob.c @ x + prob.b @ y)
    return pri, dua, gap


def assert_polished(prob, res, tol=1e-10):
    info = res["info"]
    assert info["polish"] == 1 and info["polish_time"] > 0
    assert (info["status_val"], info["status"]) == (1, "solved")
    x, y, s = res["x"], res["y"], res["s"]
    assert max(info["res_pri"], info["res_dual"], info["gap"]) <= tol
    assert max(abs_residuals(prob, x, y, s)) <= tol
    assert cone_violation(s, prob.cone) == 0 and cone_violation(y, prob.cone, dual=True) <= tol
    Px = np.zeros(prob.n) if prob.P is None else prob.P @ x
    assert info["pobj"] == pytest.approx(0.5 * x @ Px + prob.c @ x, rel=1e-12, abs=1e-12)
    assert info["dobj"] == pytest.approx(-0.5 * x @ Px - prob.b @ y, rel=1e-12, abs=1e-12)


def vertex_lp():
    """LP whose optimum is a unique, non-degenerate vertex: three equality rows
    and as many active inequality rows (dual > 0) as the vertex needs."""
    return lp_with_known_optimum(np.random.default_rng(4), 3, 30, 10)


def highs_x(prob):
    z = prob.cone.get("z", 0)
    A = prob.A.toarray()
    res = scipy.optimize.linprog(prob.c, A_ub=A[z:], b_ub=prob.b[z:], A_eq=A[:z], b_eq=prob.b[:z],
                                 bounds=(None, None), method="highs")
    assert res.status == 0
    return res.x


@pytest.mark.parametrize("normalize", [True, False])
def test_lp_vertex_polished_to_rounding_level(normalize):
    prob = vertex_lp()
    plain = solve_orv(prob, normalize=normalize, **LOOSE)
    res = solve_orv(prob, normalize=normalize, polish=True, **LOOSE)
    # the loose solve leaves visible residuals; the polish removes them
    assert max(plain["info"][k] for k in ("res_pri", "res_dual", "gap")) > 1e-8
    assert res["info"]["iter"] == plain["info"]["iter"]
    assert_polished(prob, res)
    np.testing.assert_allclose(res["x"], highs_x(prob), rtol=0, atol=1e-9)
    np.testing.assert_allclose(res["x"], prob.extra["x"], rtol=0, atol=1e-9)
    np.testing.assert_allclose(res["y"], prob.extra["y"], rtol=0, atol=1e-9)


def test_polish_after_update_uses_the_new_vectors():
    """With b doubled and c tripled the vertex is 2 x* and its dual 3 y*."""
    prob = vertex_lp()
    obj = make_orv(prob, polish=True, **LOOSE)
    obj.solve(False, None, None, None)
    obj.update(2.0 * prob.b, 3.0 * prob.c)
    res = obj.solve(False, None, None, None)
    scaled = Problem(prob.A, 2.0 * prob.b, 3.0 * prob.c, prob.cone)
    assert_polished(scaled, res)
    np.testing.assert_allclose(res["x"], 2.0 * prob.extra["x"], rtol=0, atol=1e-9)
    np.testing.assert_allclose(res["y"], 3.0 * prob.extra["y"], rtol=0, atol=1e-9)


def bounded_qp(box):
    """min 1/2 x'Px + c'x  s.t.  sum(x) = 1/2, -1 <= x_j <= 1, with P positive
    definite and a cost pulling several variables onto their bounds.  The
    bounds are nonnegative rows, or one box cone (the last variable with no
    upper bound)."""
    rng = np.random.default_rng(11)
    n = 6
    F = rng.standard_normal((n, n))
    P = F.T @ F / n + 0.1 * np.eye(n)
    c = 4.0 * rng.standard_normal(n)
    lower, upper = -np.ones(n), np.ones(n)
    eq = np.ones((1, n))
    if box:
        upper[-1] = np.inf
        # t = 1 - 0'x, then s = 0 + x within [t lower, t upper]
        A = np.vstack([eq, np.zeros((1, n)), -np.eye(n)])
        b = np.concatenate([[0.5, 1.0], np.zeros(n)])
        cone = {"z": 1, "bl": lower.tolist(), "bu": [1.0] * (n - 1) + [1e20]}
    else:
        finite = np.isfinite(upper)
        A = np.vstack([eq, np.eye(n)[finite], -np.eye(n)])
        b = np.concatenate([[0.5], upper[finite], -lower])
        cone = {"z": 1, "l": 2 * n}
    return Problem(sp.csc_matrix(A), b, c, cone, sp.csc_matrix(P), name=f"box={box}")


@pytest.mark.parametrize("box", [False, True], ids=["bounds as rows", "box cone"])
def test_qp_with_active_bounds_polished(box):
    prob = bounded_qp(box)
    res = solve_orv(prob, polish=True, **LOOSE)
    assert_polished(prob, res)
    x = res["x"]
    assert np.sum(np.isclose(np.abs(x), 1.0, atol=1e-12)) >= 2  # bounds really active
    # the same optimum in both forms (P is definite, so it is unique)
    other = solve_orv(bounded_qp(not box), polish=True, **LOOSE)
    if box:  # without the last upper bound the optimum must not need it
        assert x[-1] < 1.0
    np.testing.assert_allclose(x, other["x"], rtol=0, atol=1e-10)


@pytest.mark.parametrize("cheap", [False, True])
def test_polish_turns_a_limit_into_solved(cheap, capsys):
    # a point short of the tolerances is polished also when only cheap
    # polishes of solved points are wanted
    prob = vertex_lp()
    tight = dict(eps_abs=1e-10, eps_rel=1e-10, max_iters=100)
    plain = solve_orv(prob, **tight)
    assert (plain["info"]["status_val"], plain["info"]["status"]) == \
        (2, "solved (inaccurate - reached max_iters)")
    capsys.readouterr()
    res = solve_orv(prob, polish=True, polish_if_cheap=cheap, verbose=True, **tight)
    assert_polished(prob, res)
    out = capsys.readouterr().out
    assert "\t  polish: 1, polish_refine_iter: 3\n" in out
    assert ("\t  polish_if_cheap: 1\n" in out) == cheap
    before, after = plain["info"], res["info"]
    line = (f"polish: accepted, res_pri {before['res_pri']:.2e} -> {after['res_pri']:.2e}, "
            f"res_dual {before['res_dual']:.2e} -> {after['res_dual']:.2e}, "
            f"gap {before['gap']:.2e} -> {after['gap']:.2e}\n")
    assert line in out
    # the summary comes after the last progress row and shows the new status
    assert out.index(line) < out.index("status:  solved\n")
    assert "(inaccurate)" not in out


def test_polish_if_cheap_holds_solved_and_timed_out_points_to_the_budget(capsys):
    """polish_if_cheap: after a small change of b, a re-solve warm-started at
    the previous solution is solved in a few iterations, fewer than a polish
    costs; its point is returned unpolished, while the cold solve of
    hundreds of iterations is still polished, and without the setting both
    are.  Limits: the same budget holds at the time limit, not at max_iters."""
    prob = vertex_lp()
    for cheap in (False, True):
        orv_obj = make_orv(prob, polish=True, polish_if_cheap=cheap, check_interval=5,
                           verbose=True, **LOOSE)
        cold = orv_obj.solve(False, None, None, None)
        assert_polished(prob, cold)
        assert cold["info"]["iter"] > 100
        orv_obj.update(prob.b * (1 + 1e-3), None)
        capsys.readouterr()
        warm = orv_obj.solve(True, cold["x"], cold["y"], cold["s"])
        info = warm["info"]
        assert info["status"] == "solved" and 0 < info["iter"] <= 10
        skipped = "polish: skipped, the point is solved and a polish would cost more than 15% " \
                  "of its iterations\n"
        assert (skipped in capsys.readouterr().out) == cheap
        if cheap:
            assert (info["polish"], info["polish_attempts"], info["polish_time"]) == (0, 0, 0)
            assert max(info["res_pri"], info["res_dual"], info["gap"]) > 1e-12
        else:
            moved = Problem(prob.A, prob.b * (1 + 1e-3), prob.c, prob.cone)
            assert_polished(moved, warm)
        # a point a short max_iters leaves is not solved: its polish is tried;
        # one the time limit leaves after no iterations is not, when the
        # caller's time is up
        limits = dict(polish=True, polish_if_cheap=cheap, eps_abs=1e-10, eps_rel=1e-10,
                      check_interval=5)
        short = solve_orv(prob, max_iters=10, **limits)["info"]
        assert short["iter"] == 10 and short["polish"] != 0 and short["polish_attempts"] >= 1
        timed = solve_orv(prob, time_limit_secs=1e-9, **limits)["info"]
        assert timed["status"] == "solved (inaccurate - reached time_limit_secs)"
        assert (timed["polish_attempts"] == 0) == cheap


def degenerate_lp(rng, n=5, degenerate=3, inactive=6):
    """LP whose optimal vertex has `degenerate` more active rows than
    variables, with dual 0 on the extra ones."""
    m = n + degenerate + inactive
    A = rng.standard_normal((m, n))
    s, y = np.zeros(m), np.zeros(m)
    y[:n] = rng.uniform(0.5, 2, n)
    s[n + degenerate:] = rng.uniform(0.5, 2, inactive)
    b = A @ rng.standard_normal(n) + s
    return Problem(sp.csc_matrix(A), b, -A.T @ y, {"l": m})


def test_degenerate_vertex_is_polished():
    """More active rows than variables: the duals that fit are not unique,
    and the polish must keep the ones with the right signs."""
    for seed in range(5):
        prob = degenerate_lp(np.random.default_rng(seed))
        assert_polished(prob, solve_orv(prob, polish=True, max_iters=100,
                                        eps_abs=1e-12, eps_rel=1e-12))


def degenerate_qp(rng, n=30, m=80):
    """QP with a singular P and rows scaled by 10^U(-2, 2), whose optimum has
    active rows with positive duals, degenerate active rows (dual 0) and
    inactive rows."""
    A = rng.standard_normal((m, n)) * 10.0 ** rng.uniform(-2, 2, (m, 1))
    x = rng.standard_normal(n)
    kind = rng.choice(3, m, p=[0.3, 0.2, 0.5])
    s = np.where(kind == 2, rng.uniform(0.1, 1, m), 0.0)
    y = np.where(kind == 0, rng.uniform(0.1, 1, m), 0.0)
    F = rng.standard_normal((n // 2, n))
    P = F.T @ F
    return Problem(sp.csc_matrix(A), A @ x + s, -P @ x - A.T @ y, {"l": m}, sp.csc_matrix(P))


def assert_meets(prob, res, eps):
    """The returned point meets eps_abs = eps_rel = eps on the scales the
    convergence test weighs the residuals by, all recomputed from the data."""
    x, y, s = res["x"], res["y"], res["s"]
    Px = np.zeros(prob.n) if prob.P is None else prob.P @ x
    Ax, Aty = prob.A @ x, prob.A.T @ y
    inf = lambda v: np.linalg.norm(v, np.inf)
    pri, dua, gap = abs_residuals(prob, x, y, s)
    assert pri <= eps * (1 + max(inf(prob.b), inf(s), inf(Ax)))
    assert dua <= eps * (1 + max(inf(prob.c), inf(Px), inf(Aty)))
    assert gap <= eps * (1 + max(abs(x @ Px), abs(prob.c @ x), abs(prob.b @ y)))
    assert cone_violation(s, prob.cone) == 0 and cone_violation(y, prob.cone, dual=True) <= eps


@pytest.mark.parametrize("eps", [1e-5, 1e-9])
def test_degenerate_qp_polished_after_a_corrected_guess(eps):
    """The first guess of several of these holds degenerate rows that the
    optimality conditions refuse (their duals would be negative) or misses
    rows; the polish must correct the guess and solve again rather than give
    up.  At a loose tolerance the polished point has only to meet it (an
    attempt during the iteration may stop there); at 1e-9 it is exact."""
    for seed in range(10):
        prob = degenerate_qp(np.random.default_rng(seed))
        res = solve_orv(prob, polish=True, eps_abs=eps, eps_rel=eps)
        if eps < 1e-6:
            assert_polished(prob, res)
        else:
            assert (res["info"]["polish"], res["info"]["status"]) == (1, "solved")
            assert_meets(prob, res, eps)


# plain iterations without acceleration or scale adaptation: slow enough to
# show what stopping at the first good polish saves
SLOW = dict(acceleration_lookback=0, adaptive_scale=False, eps_abs=1e-9, eps_rel=1e-9,
            max_iters=100000)


def test_degenerate_lp_stops_at_an_early_polish(capsys):
    for seed in range(3):
        prob = degenerate_lp(np.random.default_rng(seed), n=10, degenerate=5, inactive=10)
        plain = solve_orv(prob, **SLOW)["info"]
        assert plain["status"] == "solved"
        capsys.readouterr()
        res = solve_orv(prob, polish=True, verbose=True, **SLOW)
        info = res["info"]
        assert_polished(prob, res)
        assert info["polish_attempts"] >= 1 and info["polish_iter"] == info["iter"]
        assert 3 * info["iter"] <= plain["iter"]
        assert f"polish: accepted at iteration {info['iter']} (attempt " in capsys.readouterr().out


def changed_qp(prob, change):
    """The problem with b[0] (the sum of x) moved by a number, or c replaced
    by a random cost of the seed given as ("c", seed)."""
    b, c = prob.b.copy(), prob.c.copy()
    if change[0] == "b":
        b[0] += change[1]
    else:
        c = 4.0 * np.random.default_rng(change[1]).standard_normal(prob.n)
    return Problem(prob.A, b, c, prob.cone, prob.P)


# (form, change, solved at the start point): b moved a little keeps the
# active set, moved far the guesses correct it; a new cost moves it too far
WARM_POLISH_CASES = [(False, ("b", 0.02), True), (True, ("b", 0.02), True),
                     (True, ("b", -1.5), True), (False, ("c", 2), False),
                     (True, ("c", 3), False)]


@pytest.mark.parametrize("box,change,at_start", WARM_POLISH_CASES)
def test_warm_start_point_polished_before_iterating(box, change, at_start):
    """polish_warm_start: a warm-started re-solve first polishes its starting
    point (here the previous solution, which the extension keeps).  Where
    that solves the new problem, the solve returns the polished point after
    no iteration, at the optimum to rounding level; where it does not, the
    solve runs exactly as without the setting.  Cold solves never try it."""
    prob = bounded_qp(box)
    new = changed_qp(prob, change)
    results = {}
    for on in (False, True):
        obj = make_orv(prob, polish=True, polish_warm_start=on, **LOOSE)
        first = obj.solve(False, None, None, None)
        assert first["info"]["iter"] > 0
        obj.update(new.b, new.c)
        results[on] = first, obj.solve(True, None, None, None)
    (first_off, off), (first_on, on) = results[False], results[True]
    assert first_on["info"]["iter"] == first_off["info"]["iter"]
    np.testing.assert_array_equal(first_on["x"], first_off["x"])
    assert off["info"]["iter"] > 0
    if at_start:
        assert on["info"]["iter"] == 0 and on["info"]["polish_iter"] == 0
        assert_polished(new, on)
        reference = solve_orv(new, polish=True, eps_abs=1e-9, eps_rel=1e-9)
        np.testing.assert_allclose(on["x"], reference["x"], rtol=0, atol=1e-10)
    else:
        assert on["info"]["iter"] == off["info"]["iter"]
        for key in "xys":
            np.testing.assert_array_equal(on[key], off[key])


def logged_rows(path):
    """The iteration log's rows without the time column."""
    rows = [line.split(",") for line in path.read_text().splitlines()]
    time_col = rows[0].index("time")
    return [r[:time_col] + r[time_col + 1:] for r in rows]


def test_refused_attempts_leave_the_iterate_unchanged(tmp_path):
    """Attempts during the iteration work on a copy: up to where the polished
    solve stops, its iteration log (norms of x, y, s and the residuals at
    every iteration, to the last digit) is that of the solve without them,
    also after refused attempts."""
    refused_before_accepted = 0
    for eps in (1e-5, 1e-9):
        for seed in range(10):
            prob = degenerate_qp(np.random.default_rng(seed))
            logs = {}
            for polish in (False, True):
                logs[polish] = tmp_path / f"log{polish}.csv"
                res = solve_orv(prob, polish=polish, eps_abs=eps, eps_rel=eps,
                                log_csv_filename=str(logs[polish]))
            polished, plain = logged_rows(logs[True]), logged_rows(logs[False])
            last = len(polished) - 1
            assert last < len(plain) and polished[:last] == plain[:last]
            # the row of the stopping iteration has no step after it
            moved = [j for j, name in enumerate(plain[0]) if name.startswith("diff_v_v_prev")]
            assert [v for j, v in enumerate(polished[last]) if j not in moved] == \
                [v for j, v in enumerate(plain[last]) if j not in moved]
            info = res["info"]
            refused_before_accepted += info["polish"] == 1 and info["polish_attempts"] > 1
    assert refused_before_accepted > 0


def test_wrong_active_set_is_rejected_and_the_result_kept(capsys):
    # stopped early the iterate still points at the wrong rows
    prob = degenerate_lp(np.random.default_rng(0))
    settings = dict(max_iters=8, eps_abs=1e-12, eps_rel=1e-12)
    plain = solve_orv(prob, **settings)
    capsys.readouterr()
    res = solve_orv(prob, polish=True, verbose=True, **settings)
    assert res["info"]["polish"] == -1 and res["info"]["polish_time"] > 0
    for key in ("x", "y", "s"):
        np.testing.assert_array_equal(res[key], plain[key])
    assert_same_info(res["info"], plain["info"], skip={"polish", "polish_attempts"})
    out = capsys.readouterr().out
    assert f"polish: rejected, res_pri {plain['info']['res_pri']:.2e} -> " in out
    assert "status:  solved (inaccurate - reached max_iters)\n" in out


NO_POLISH_CASES = [
    ("infeasible LP", lambda: infeasible_problem(np.random.default_rng(3), {"z": 1, "l": 8}, 4),
     "polish: skipped, the solve found no solution to polish\n"),
    ("unbounded LP", lambda: unbounded_problem(np.random.default_rng(4), {"l": 8}, 4),
     "polish: skipped, the solve found no solution to polish\n"),
    ("SOCP", lambda: random_conic(np.random.default_rng(5), {"z": 1, "l": 4, "q": [3, 4]}, 5,
                                  quadratic=True),
     "polish: skipped, only zero, nonnegative and box cones are polished\n"),
    ("SDP", lambda: random_conic(np.random.default_rng(6), {"l": 3, "s": [3]}, 4),
     "polish: skipped, only zero, nonnegative and box cones are polished\n"),
]


@pytest.mark.parametrize("name,make,line", NO_POLISH_CASES, ids=[c[0] for c in NO_POLISH_CASES])
def test_no_polish_changes_nothing(name, make, line, capsys):
    prob = make()
    plain = solve_orv(prob, **LOOSE)
    res = solve_orv(prob, polish=True, **LOOSE)
    assert (res["info"]["polish"], res["info"]["polish_time"]) == (0, 0.0)
    for key in ("x", "y", "s"):
        np.testing.assert_array_equal(res[key], plain[key])
    assert_same_info(res["info"], plain["info"])
    capsys.readouterr()
    solve_orv(prob, polish=True, verbose=True, **LOOSE)
    assert line in capsys.readouterr().out


def test_polish_off_prints_nothing_of_it(capsys):
    solve_orv(vertex_lp(), verbose=True, **LOOSE)
    assert "polish" not in capsys.readouterr().out


def test_diagnostic_files_unchanged(tmp_path):
    """The data file and the iteration log do not depend on the polish."""
    prob = vertex_lp()
    files = {}
    for polish in (False, True):
        data, log = tmp_path / f"data{polish}.bin", tmp_path / f"log{polish}.csv"
        solve_orv(prob, polish=polish, write_data_filename=str(data), log_csv_filename=str(log),
                  **LOOSE)
        rows = [line.split(",") for line in log.read_text().splitlines()]
        time_col = rows[0].index("time")
        files[polish] = (data.read_bytes(), [r[:time_col] + r[time_col + 1:] for r in rows])
    assert files[True] == files[False]


# (name, problem, whether its optimal duals are unique: at a degenerate
# vertex several fit, and each form may polish to another of them)
FORM_CASES = [
    ("vertex LP", vertex_lp, True),
    ("QP, bounds as rows", lambda: bounded_qp(False), True),
    ("QP, box cone", lambda: bounded_qp(True), True),
    ("degenerate LP", lambda: degenerate_lp(np.random.default_rng(1)), False),
    ("degenerate QP", lambda: degenerate_qp(np.random.default_rng(0)), False),
]


@pytest.mark.parametrize("name,make,unique_dual", FORM_CASES, ids=[c[0] for c in FORM_CASES])
def test_polish_in_every_linear_system_form(name, make, unique_dual):
    """The polish factors its KKT system in the form of the iteration's
    linear system: a sparse L D L' of every row beside the sparse forms, a
    dense one of the active rows beside the dense form.  Each polishes to
    the rounding level, and to the same point."""
    prob = make()
    points = {}
    for form in ("dense", "sparse-kkt", "sparse-reduced"):
        res = solve_orv(prob, polish=True, linear_solver=form, eps_abs=1e-9, eps_rel=1e-9)
        assert_polished(prob, res)
        parts = ("x", "y", "s") if unique_dual else ("x", "s")
        points[form] = np.concatenate([res[key] for key in parts])
    scale = 1 + np.abs(points["dense"]).max()
    for form in ("sparse-kkt", "sparse-reduced"):
        np.testing.assert_allclose(points[form], points["dense"], rtol=0, atol=1e-9 * scale)


def banded_lp(rng, n):
    """min c'x  s.t.  A x <= b (five bands), 0 <= x <= 10: a sparse LP whose
    dense KKT system of order n + m would need gigabytes."""
    offsets = [-2, -1, 0, 1, 2]
    A = sp.diags([rng.uniform(0.5, 1.5, n - abs(k)) for k in offsets], offsets, format="csc")
    b = A @ rng.uniform(0, 5, n) + rng.uniform(0, 1, n)
    c = -rng.uniform(0.1, 1, n)
    eye = sp.identity(n, format="csc")
    G = sp.vstack([A, eye, -eye]).tocsc()
    h = np.concatenate([b, np.full(n, 10.0), np.zeros(n)])
    return Problem(G, h, c, {"l": 3 * n})


def test_large_sparse_lp_polished():
    prob = banded_lp(np.random.default_rng(7), 6000)
    res = solve_orv(prob, polish=True, eps_abs=1e-6, eps_rel=1e-6)
    assert res["info"]["lin_sys_solver"].startswith("sparse")
    assert_polished(prob, res)
    highs = scipy.optimize.linprog(prob.c, A_ub=prob.A, b_ub=prob.b, bounds=(None, None),
                                   method="highs")
    assert res["info"]["pobj"] == pytest.approx(highs.fun, rel=1e-9)
