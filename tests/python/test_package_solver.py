"""orv.Solver, orv.solve and orv.Result: results against known optima and
certificate conditions, warm starts and updates, the core's reasons in
SolverError, quiet output (also with solves in parallel threads), Ctrl-C in
a loop of solves, threads, and the time limit of the one-call paths."""
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

import _orv_dense
import orv
from orv._cli import main as cli_main

# max 2 x1 + x2 s.t. x1 + x2 <= 4, x1 <= 3, x2 <= 2, x >= 0 (rows s = b - Ax):
# optimum x = (3, 1), y = (1, 1, 0, 0, 0), objective -7.
A = np.array([[1.0, 1], [1, 0], [0, 1], [-1, 0], [0, -1]])
B = np.array([4.0, 3, 2, 0, 0])
C = np.array([-2.0, -1])
TIGHT = dict(verbose=False, eps_abs=1e-9, eps_rel=1e-9)
LP = orv.Problem(None, C, A, B, orv.Cones(nonneg=5))


def test_result_of_a_known_lp():
    result = orv.Solver(LP, **TIGHT).solve()
    assert result.status is orv.Status.SOLVED and result.status_text == "solved"
    assert str(result.status) == "SOLVED" and result.status.is_optimal
    assert not (result.status.is_inaccurate or result.status.is_infeasible)
    np.testing.assert_allclose(result.x, [3.0, 1.0], atol=1e-7)
    np.testing.assert_allclose(result.y, [1.0, 1.0, 0.0, 0.0, 0.0], atol=1e-7)
    np.testing.assert_allclose(result.s, B - A @ result.x, atol=1e-7)
    assert result.objective == pytest.approx(-7.0, abs=1e-7)
    assert result.dual_objective == pytest.approx(-7.0, abs=1e-7)
    assert result.certificate is None
    info = result.info
    assert result.iterations == info["iter"] > 0
    # seconds, from the extension's milliseconds
    assert result.solve_time == info["solve_time"] / 1000 and 0 < result.solve_time < 5
    assert result.setup_time == info["setup_time"] / 1000
    assert result.primal_residual == info["res_pri"] < 1e-6


def test_default_settings_are_the_extensions_defaults():
    # the same iteration path as the raw constructor without keywords
    # (except verbose, which only prints, the resets of what a solve keeps
    # from earlier ones, which act from the second solve on, and the polish,
    # on here, which the raw solve is given)
    Acsc = sp.csc_matrix(A)
    raw = _orv_dense.ORV(A.shape, Acsc.data, Acsc.indices, Acsc.indptr, None, None, None, B, C,
                         {"l": 5}, verbose=False, polish=True,
                         polish_if_cheap=True).solve(False, None, None, None)
    result = orv.solve(None, C, A, B, {"l": 5}, verbose=False)
    assert result.iterations == raw["info"]["iter"]
    np.testing.assert_array_equal(result.x, raw["x"])
    assert orv.Settings().core_kwargs()["verbose"] is True


def test_a_setting_changed_after_a_solve_reaches_the_next_set_up():
    # the extension's keywords are kept with the settings between set-ups: a
    # change made to a solver's settings, or to a copy of them, must still
    # reach the core, and leave the defaults as they were
    LP_ = orv.Problem(None, C, A, B, {"l": 5})
    settings = orv.Solver(LP_, verbose=False).settings
    settings.max_iters = 3
    capped = settings.replace(max_iters=2)
    assert orv.Solver(LP_, settings).solve().iterations == 3
    assert orv.Solver(LP_, capped).solve().iterations == 2
    assert orv.solve(None, C, A, B, {"l": 5}, verbose=False).iterations > 3


def test_certificates_and_status_flags():
    # x >= 1 and x <= 0: infeasible
    A_inf = np.array([[-1.0], [1.0]])
    b_inf = np.array([-1.0, 0.0])
    res = orv.solve(None, [1.0], A_inf, b_inf, orv.Cones(nonneg=2), **TIGHT)
    assert res.status is orv.Status.INFEASIBLE and res.status.is_infeasible
    cert = res.certificate
    assert cert.kind == "infeasible" and cert.x is None and cert.s is None
    # A'y = 0, b'y = -1, y >= 0
    assert abs(A_inf.T @ cert.y).max() < 1e-8 and b_inf @ cert.y == pytest.approx(-1.0)
    assert cert.y.min() > -1e-9 and np.isnan(res.x).all() and res.objective == np.inf
    # minimise -x0 with x0 - x1 <= 1, x1 free: unbounded
    A_unb = np.array([[1.0, -1.0]])
    res = orv.solve(None, [-1.0, 0.0], A_unb, [1.0], orv.Cones(nonneg=1), **TIGHT)
    assert res.status is orv.Status.UNBOUNDED and res.status.is_unbounded
    cert = res.certificate
    assert cert.kind == "unbounded" and cert.y is None
    # Ax + s = 0, c'x = -1, s >= 0
    assert abs(A_unb @ cert.x + cert.s).max() < 1e-8
    assert np.array([-1.0, 0.0]) @ cert.x == pytest.approx(-1.0) and cert.s.min() > -1e-9
    # an iteration limit gives an inaccurate status
    res = orv.Solver(LP, verbose=False, max_iters=2).solve()
    assert res.status.is_inaccurate and "max_iters" in res.status_text


def test_warm_start_from_result_tuple_and_certificate():
    solver = orv.Solver(LP, **TIGHT)
    cold = solver.solve()
    warm = solver.solve(warm_start=cold)
    assert warm.status is orv.Status.SOLVED and warm.iterations < cold.iterations
    from_tuple = solver.solve(warm_start=(cold.x, cold.y, None))
    np.testing.assert_allclose(from_tuple.x, [3.0, 1.0], atol=1e-7)
    # a certificate's NaN components start at zero instead of poisoning the run
    infeasible = orv.solve(None, [1.0, 1.0], np.vstack([-np.eye(2), [1.0, 1.0]]),
                           [-1.0, -1.0, 0.0], {"l": 3}, verbose=False)
    assert np.isnan(infeasible.x).all()
    other = orv.Solver(orv.Problem(None, [1.0, 1.0], np.vstack([-np.eye(2), [1.0, 1.0]]),
                                   [0.0, 0.0, 4.0], {"l": 3}), **TIGHT)
    res = other.solve(warm_start=infeasible)
    assert res.status is orv.Status.SOLVED and res.objective == pytest.approx(0.0, abs=1e-7)


def test_update_matches_a_fresh_solver_and_tracks_the_problem():
    solver = orv.Solver(LP, **TIGHT)
    solver.solve()
    new_b, new_c = np.array([5.0, 3.0, 4.0, 0.0, 0.0]), np.array([-1.0, -3.0])
    solver.update(b=new_b)
    solver.update(c=new_c)
    assert np.array_equal(solver.problem.b, new_b) and np.array_equal(solver.problem.c, new_c)
    assert LP.b[0] == 4.0  # the original problem is unchanged
    updated = solver.solve()
    # max x1 + 3 x2 with x1 + x2 <= 5, x1 <= 3, x2 <= 4: x = (1, 4)
    np.testing.assert_allclose(updated.x, [1.0, 4.0], atol=1e-7)
    fresh = orv.Solver(orv.Problem(None, new_c, A, new_b, {"l": 5}), **TIGHT).solve()
    np.testing.assert_allclose(updated.x, fresh.x, atol=1e-8)
    # a solver pickles as its current problem and settings
    again = pickle.loads(pickle.dumps(solver))
    np.testing.assert_allclose(again.solve().x, [1.0, 4.0], atol=1e-7)
    assert again.settings == solver.settings


def _curved_cone_problem(cones, seed):
    """A primal and dual strictly feasible problem over nonnegative rows and
    exponential or power cones: b = A x0 + s0 and c = -A'y0 with s0, y0
    inside the cone and its dual."""
    rng = np.random.default_rng(seed)
    blocks = [rng.random(2) + 0.1]
    duals = [rng.random(2) + 0.1]
    for kind in cones:
        u, v = rng.random() + 0.2, rng.random() + 0.2
        if kind == "exp":   # y e^(x/y) <= z, and its dual -u e^(v/u) <= e w with u < 0
            blocks.append([0.3, v, v * np.exp(0.3 / v) + 0.5])
            duals.append([-u, 0.3, u * np.exp(-0.3 / u) / np.e + 0.5])
        else:               # x^a y^(1-a) >= |z| for a = 0.4, and the dual
            blocks.append([u, v, 0.5 * u ** 0.4 * v ** 0.6])
            duals.append([u, v, 0.5 * (u / 0.4) ** 0.4 * (v / 0.6) ** 0.6])
    s0, y0 = np.concatenate(blocks), np.concatenate(duals)
    A = rng.standard_normal((s0.size, 4))
    b, c = A @ rng.standard_normal(4) + s0, -A.T @ y0
    kw = dict(exp=cones.count("exp"), power=[0.4] * cones.count("power"))
    return orv.Problem(None, c, A, b, orv.Cones(nonneg=2, **kw))


@pytest.mark.parametrize("cones", [["exp", "exp"], ["power", "power"], ["exp", "power"]])
def test_repeated_solves_on_curved_cones_are_identical(cones):
    """The projections' root searches start from the last root of each
    block; a solve of the package (reset_scale) starts them as a new solver
    does, so that repeated solves are identical (kept, the iterates drifted
    apart by rounding, and on a slow problem one solve ended unbounded and
    the next at the iteration limit)."""
    problem = _curved_cone_problem(cones, 3)
    solver = orv.Solver(problem, verbose=False, eps_abs=1e-8, eps_rel=1e-8)
    fresh = orv.Solver(problem, verbose=False, eps_abs=1e-8, eps_rel=1e-8).solve()
    assert fresh.status == orv.Status.SOLVED
    for res in [solver.solve() for _ in range(3)]:
        assert res.iterations == fresh.iterations
        np.testing.assert_array_equal(res.x, fresh.x)
        np.testing.assert_array_equal(res.y, fresh.y)


def small_mpc(horizon=10, dt=0.2):
    """Steer a double integrator (position, velocity; force input) to rest:
    variables x_0..x_N (2 each) and u_0..u_{N-1}; rows x_0 = x_init and the
    dynamics (zero cone), then |position| <= 5, |velocity| <= 1, |u| <= 1
    as a box.  b has the initial state in its first two entries."""
    nx, N = 2, horizon
    Ad, Bd = np.array([[1.0, dt], [0.0, 1.0]]), np.array([dt * dt / 2, dt])
    n = nx * (N + 1) + N
    rows = [np.eye(nx, n)]
    for k in range(N):
        row = np.zeros((nx, n))
        row[:, nx * k:nx * k + nx] = Ad
        row[:, nx * (k + 1):nx * (k + 2)] = -np.eye(nx)
        row[:, nx * (N + 1) + k] = Bd
        rows.append(row)
    box = np.vstack([np.zeros((1, n)), -np.eye(n)])
    A_mpc = np.vstack(rows + [box])
    hi = np.concatenate([np.tile([5.0, 1.0], N + 1), np.ones(N)])
    cones = orv.Cones(zero=nx * (N + 1), box=(-hi, hi))
    P = np.diag(np.concatenate([np.tile([1.0, 0.1], N + 1), np.full(N, 0.1)]))
    b0 = np.zeros(A_mpc.shape[0])
    b0[nx * (N + 1)] = 1.0
    return orv.Problem(P, np.zeros(n), A_mpc, b0, cones), Ad, Bd, n - N


def test_re_solves_after_update_run_as_a_new_solver():
    # In a closed loop the scale adapted by one step's solve and its
    # acceleration memory, carried into the next step, cost iterations.  The
    # new solver is set up on the same data and then updated, so that its
    # equilibration (which depends on b) is the re-used solver's.  By default
    # a solve after update starts from the previous solution, which the
    # extension still holds: the same start as that Result given as warm_start.
    problem, Ad, Bd, u0 = small_mpc()
    rng = np.random.default_rng(7)
    cold_solver = orv.Solver(problem, verbose=False, warm_after_update=False)
    resumed_solver = orv.Solver(problem, verbose=False)
    warm_solver = orv.Solver(problem, verbose=False)
    state, previous, warm_total, fresh_total = np.array([4.0, -0.5]), None, 0, 0
    for step in range(30):
        b = problem.b.copy()
        b[:2] = state
        for solver in (cold_solver, resumed_solver, warm_solver):
            solver.update(b=b)
        cold = cold_solver.solve()
        resumed = resumed_solver.solve()
        warm = warm_solver.solve(warm_start=previous)
        new = orv.Solver(problem, verbose=False)
        new.update(b=b)
        fresh = new.solve()
        assert cold.status is warm.status is fresh.status is orv.Status.SOLVED
        # no slower than a new solver (to within one check); faster once the
        # re-solves check more often
        assert cold.iterations <= fresh.iterations + 25, step
        np.testing.assert_allclose(cold.x, fresh.x, atol=1e-3)
        assert resumed.iterations == warm.iterations, step
        np.testing.assert_array_equal(resumed.x, warm.x)
        warm_total += warm.iterations
        fresh_total += fresh.iterations
        previous = warm
        state = np.clip(Ad @ state + Bd * cold.x[u0] + rng.normal(0.0, 0.05, 2),
                        [-4.5, -0.9], [4.5, 0.9])
        if step % 10 == 9:
            state = rng.uniform([-4.0, -0.8], [4.0, 0.8])
    # starting from the previous step's solution pays over the loop
    assert warm_total <= fresh_total


def test_an_update_that_unbalances_the_data_sets_the_solver_up_again():
    # The equilibration balances the lines of [A b] and [P; A; c]; update
    # keeps its factors.  Here c grows to hundreds of times A's entries: on
    # the factors made for the old c the re-solve crawled to the limit
    # (100,000 iterations); a new set-up solves it in about 1,100.
    A = sp.csc_matrix(np.array([
        [1.741672, -0.690367, -1.277591, 0.012151],
        [0.078061, -0.650868, 0.473879, -1.312397],
        [-1.572175, -1.231537, 1.766802, -0.631543],
        [-1.59979, 3.145646, -0.337992, -0.274788],
        [0.322588, 0.235383, -0.842388, -1.327314]]))
    b = np.array([1.560454, -1.003081, -3.930964, 1.918897, 0.092096])
    c = np.array([-0.787647, -2.295286, 2.142653, 0.775453])
    b_new = np.array([-1.553466, -0.58955, 1.201954, -0.221854, -1.333843])
    c_new = np.array([-351.798279, -244.183759, 904.687291, 1425.872532])
    settings = dict(verbose=False, eps_abs=1e-6, eps_rel=1e-6, max_iters=5000)
    problem = orv.Problem(None, c, A, b, orv.Cones(nonneg=2, exp=1))
    solver = orv.Solver(problem, **settings)
    assert solver.solve().status is orv.Status.SOLVED
    solver.update(b=b_new, c=c_new)
    reused = solver.solve()
    fresh = orv.Solver(problem.with_vectors(b=b_new, c=c_new), **settings).solve()
    assert fresh.status is reused.status is orv.Status.SOLVED
    assert reused.iterations == fresh.iterations
    np.testing.assert_array_equal(reused.x, fresh.x)
    assert orv.verify(solver.problem, reused, tol=1e-5).ok
    # a change that keeps the balance keeps the set-up, and still solves
    solver.update(c=c_new * 1.5)
    near = solver.solve()
    assert near.status is orv.Status.SOLVED
    assert orv.verify(solver.problem, near, tol=1e-5).ok


def test_a_control_step_with_the_same_active_bounds_ends_at_its_start_point():
    # polish_warm_start (on): after a small change of the initial state the
    # previous solution's active bounds still hold, so the polish of that
    # starting point solves the step with no iteration, at the optimum.
    problem, *_ = small_mpc()
    b0, b = problem.b.copy(), problem.b.copy()
    b0[:2], b[:2] = [4.0, -0.5], [3.9, -0.45]
    problem = problem.with_vectors(b=b0)
    reference = orv.Solver(problem.with_vectors(b=b), **TIGHT).solve()
    for on in (True, False):
        solver = orv.Solver(problem, verbose=False, polish_warm_start=on)
        assert solver.solve().iterations > 0
        solver.update(b=b)
        step = solver.solve()
        assert step.status is orv.Status.SOLVED
        assert (step.iterations == 0) == on, on
        np.testing.assert_allclose(step.x, reference.x, atol=1e-4 if not on else 1e-8)


def test_update_b_keeps_its_own_copy_and_a_refused_b_changes_nothing():
    # update(b) with a float64 vector of the right length checks and stores
    # it on a short path: the solver keeps a read-only copy (the caller may
    # reuse its array), and a vector it refuses leaves the solver as it was.
    problem, *_ = small_mpc()
    solver = orv.Solver(problem, **TIGHT)
    solver.solve()
    b = problem.b.copy()
    b[:2] = [3.0, -0.4]
    intended = b.copy()
    solver.update(b=b)
    b[:2] = 0.0
    np.testing.assert_array_equal(solver.problem.b, intended)
    assert not solver.problem.b.flags.writeable
    got = solver.solve()
    fresh = orv.Solver(problem.with_vectors(b=intended), **TIGHT).solve()
    np.testing.assert_allclose(got.x, fresh.x, atol=1e-7)
    bad = intended.copy()
    bad[1] = np.nan
    with pytest.raises(ValueError, match=r"^b has a non-finite entry \(nan\) at index 1"):
        solver.update(b=bad)
    np.testing.assert_array_equal(solver.problem.b, intended)
    again = solver.solve()  # repeated without an update: cold, the same problem
    assert again.status is orv.Status.SOLVED
    np.testing.assert_allclose(again.x, fresh.x, atol=1e-7)


def test_only_a_solve_after_update_from_a_solution_resumes():
    # Repeated solves of one problem stay cold (the same iterations and x);
    # after a solve that found no solution (a limit, a certificate) the next
    # one starts cold even after update.
    problem, _, _, _ = small_mpc()
    b0 = problem.b.copy()
    b0[:2] = [3.0, 0.4]
    problem = problem.with_vectors(b=b0)
    b = b0.copy()
    b[:2] = [2.99, 0.4]
    solver = orv.Solver(problem, verbose=False, check_interval=5)
    first, again = solver.solve(), solver.solve()
    assert again.iterations == first.iterations > 0
    np.testing.assert_array_equal(again.x, first.x)
    cold = orv.Solver(problem, verbose=False, check_interval=5, warm_after_update=False)
    cold.solve()
    for s in (solver, cold):
        s.update(b=b)
    assert solver.solve().iterations < cold.solve().iterations

    # unpolished: a polish would finish the point the limit leaves
    limited = orv.Solver(problem, verbose=False, max_iters=5, polish=False)
    cold = orv.Solver(problem, verbose=False, max_iters=5, warm_after_update=False, polish=False)
    for s in (limited, cold):
        assert s.solve().status is orv.Status.SOLVED_INACCURATE
        s.update(b=b)
    np.testing.assert_array_equal(limited.solve().x, cold.solve().x)


def test_re_solves_of_a_short_problem_check_more_often():
    # A Solver's first solve checks every 25 iterations; once it has seen
    # how few iterations this problem needs, its re-solves check more often
    # and stop sooner after converging, at the same point.  A fixed
    # interval stays fixed.
    problem, *_ = small_mpc()
    b = problem.b.copy()
    b[:2] = [3.0, -0.4]
    reference = orv.Solver(problem.with_vectors(b=b), **TIGHT).solve()
    adaptive = orv.Solver(problem, verbose=False)
    fixed = orv.Solver(problem, verbose=False, check_interval=25)
    for solver in (adaptive, fixed):
        solver.solve()
        solver.update(b=b)
    # a cold first solve, without the acceleration trial that cold solves
    # run (the re-solves below start warm, where it does not run)
    first = orv.Solver(problem.with_vectors(b=b), verbose=False, acceleration_trial=False).solve()
    again, same = adaptive.solve(), fixed.solve()
    assert first.iterations % 25 == 0 and same.iterations % 25 == 0
    assert again.iterations < min(first.iterations, same.iterations)
    for res in (again, same):
        assert res.status is orv.Status.SOLVED
        np.testing.assert_allclose(res.x, reference.x, atol=2e-3)


def _indefinite(n=65):
    """An indefinite P of order n whose diagonal and 2 x 2 minors look
    convex (so only the factorisation finds it out): the core refuses the
    set-up, and the package then names the negative eigenvalue."""
    P = np.eye(n)
    P[:3, :3] = [[1.0, 0.9, -0.9], [0.9, 1.0, 0.9], [-0.9, 0.9, 1.0]]  # eigenvalue -0.8
    return orv.Problem(1e6 * P, np.ones(n), np.eye(n), np.ones(n), orv.Cones(nonneg=n))


NOT_PSD = _indefinite()
NOT_CONVEX = ("P is not positive semidefinite (its smallest eigenvalue is -800000), so the "
              "problem is not convex")


def test_solver_error_carries_the_reason_and_quiet_prints_nothing(capfd):
    orv.Solver(LP, **TIGHT).solve()
    with pytest.raises(orv.SolverError) as caught:
        orv.Solver(NOT_PSD, verbose=False)
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    message = str(caught.value)
    assert message == NOT_CONVEX and caught.value.result is None
    # the core's own words stay in the output
    # (the dense or the sparse form of the linear system, by size)
    assert "Cholesky factorization" in caught.value.output
    assert caught.value.output.endswith("init_lin_sys_work failure\n")
    # verbose: everything shown, and the message is still just the reason
    with pytest.raises(orv.SolverError) as caught:
        orv.Solver(NOT_PSD, verbose=True)
    out, _ = capfd.readouterr()
    assert f"ORV v{orv.__version__}" in out and "Cholesky factorization" in out
    assert str(caught.value) == message and f"ORV v{orv.__version__}" in caught.value.output
    assert not isinstance(sys.stdout, type(None)) and "Router" not in type(sys.stdout).__name__


def test_quiet_call_warns_of_files_it_could_not_write(tmp_path, capfd):
    # the solve goes on, but the requested files are missing: say so
    missing = tmp_path / "no such folder"
    with pytest.warns(RuntimeWarning) as caught:
        result = orv.Solver(LP, **TIGHT, write_data_filename=str(missing / "data.bin"),
                            log_csv_filename=str(missing / "log.csv")).solve()
    assert result.status is orv.Status.SOLVED and not missing.exists()
    texts = [str(w.message) for w in caught]
    assert any("could not open" in t and "data.bin" in t for t in texts), texts
    assert any("Could not open" in t and "log.csv" in t for t in texts), texts
    assert capfd.readouterr() == ("", "")


def test_parallel_solves_keep_their_own_output(capfd):
    errors, barrier = [], threading.Barrier(2)

    def loud():
        barrier.wait()
        for _ in range(20):
            orv.Solver(LP, verbose=True).solve()

    def quiet():
        barrier.wait()
        for _ in range(20):
            try:
                orv.Solver(NOT_PSD, verbose=False)
            except orv.SolverError as exc:
                errors.append(str(exc))

    threads = [threading.Thread(target=f) for f in (loud, quiet)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out, _ = capfd.readouterr()
    assert len(errors) == 20 and all(e == NOT_CONVEX for e in errors)
    assert all("ORV" not in e and "iter" not in e for e in errors)
    assert out.count(f"ORV v{orv.__version__}") == 20 and "init_lin_sys_work" not in out
    assert "Router" not in type(sys.stdout).__name__


RUN_TO_THE_LIMIT = dict(verbose=False, eps_abs=0.0, eps_rel=0.0, eps_infeas=0.0,
                        max_iters=10**12, time_limit_secs=0.5)


@pytest.mark.parametrize("stalled_call", [
    lambda: orv.Solver(LP, threads=1, **RUN_TO_THE_LIMIT).solve,
    # set-up and solve of a one-call path share one limit
    lambda: lambda: orv.solve(LP.P, LP.c, LP.A, LP.b, LP.cones, threads=1, **RUN_TO_THE_LIMIT),
], ids=["Solver", "one call"])
def test_threads_setting_limits_the_libraries_during_the_call_only(stalled_call):
    threadpoolctl = pytest.importorskip("threadpoolctl")

    def counts(api=None):
        return [(p["filepath"], p["num_threads"]) for p in threadpoolctl.threadpool_info()
                if api in (None, p["internal_api"])]

    before = counts()
    res = orv.Solver(LP, threads=1, **TIGHT).solve()
    np.testing.assert_allclose(res.x, [3.0, 1.0], atol=1e-7)
    # watched from another thread while a solve runs (its loop releases the
    # interpreter lock), BLAS runs on one thread; OpenMP's setting belongs to
    # the solving thread and cannot be seen from here
    worker = threading.Thread(target=stalled_call())
    worker.start()
    seen = []
    while worker.is_alive():
        seen.append(counts("openblas"))
    worker.join()
    assert any(all(n == 1 for _, n in snapshot) for snapshot in seen)
    assert counts() == before


def run_python(code, signal_after=None):
    env = dict(os.environ)
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if signal_after is not None:
        assert proc.stdout.readline() == "started\n"
        threading.Timer(signal_after, proc.send_signal, (signal.SIGINT,)).start()
    out, err = proc.communicate(timeout=60)
    return proc.returncode, out, err


STALLED = """
import os, signal, threading
import numpy as np
import orv
rng = np.random.default_rng(1)
m, n = 20, 10
a = rng.standard_normal((m, n))
problem = orv.Problem(None, -a.T @ rng.random(m), a, a @ rng.standard_normal(n) + rng.random(m),
                      orv.Cones(nonneg=m))
# every tolerance zero: each solve runs until its time limit or an interrupt
solver = orv.Solver(problem, verbose=False, eps_abs=0.0, eps_rel=0.0, eps_infeas=0.0,
                    max_iters=10**12, time_limit_secs=3.0, raise_interrupt=RAISE)
"""


def test_ctrl_c_stops_a_loop_of_solves():
    code = STALLED.replace("RAISE", "True") + """
print("started", flush=True)
done = 0
try:
    while done < 100:
        solver.solve()
        done += 1
except KeyboardInterrupt:
    print("stopped after", done, flush=True)
    raise
"""
    rc, out, err = run_python(code, signal_after=0.5)
    assert rc != 0 and "stopped after 0" in out, out + err
    assert "KeyboardInterrupt: orv: the solve was interrupted" in err


def test_interrupt_returns_a_result_when_asked():
    code = STALLED.replace("RAISE", "False") + """
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
res = solver.solve()
print(res.status.name, np.isfinite(res.x).all())
res = orv.Solver(problem, verbose=False, max_iters=50, polish=False).solve()
print(res.status.name)
"""
    rc, out, err = run_python(code)
    assert rc == 0 and out.split() == ["INTERRUPTED", "True", "SOLVED_INACCURATE"], out + err


def test_polish_setting_and_outcome():
    plain = orv.Solver(LP, verbose=False, polish=False).solve()
    assert plain.polished is None and plain.polish_time == 0.0
    polished = orv.Solver(LP, verbose=False).solve()  # polished by default
    assert polished.polished is True and polished.polish_time >= 0.0
    # the default tolerance leaves ~1e-5 errors; the polished vertex is exact
    np.testing.assert_allclose(polished.x, [3.0, 1.0], atol=1e-9)
    np.testing.assert_allclose(polished.y, [1.0, 1.0, 0.0, 0.0, 0.0], atol=1e-9)


def degenerate_vertex_qp(rng, n):
    """QP whose optimum x* is a vertex where 1.5 n rows are active (more than
    n: primal degenerate) and only n/2 of them carry a positive dual (dual
    degenerate), with a rank-n/3 P, n inactive rows, the bounds |x| <= 10,
    and the rows scaled by 10^U(-2, 2).  Returns the problem and c'x* +
    x*'Px*/2, optimal by construction (P x* + c + G'y = 0, y >= 0 on
    active rows only)."""
    act, inact = 3 * n // 2, n
    G = rng.standard_normal((act + inact, n)) * (rng.uniform(size=(act + inact, n)) < 0.3)
    x = rng.uniform(-1, 1, n)
    y = np.zeros(act + inact)
    y[rng.choice(act, n // 2, replace=False)] = rng.uniform(0.1, 1.0, n // 2)
    F = rng.standard_normal((n // 3, n))
    P = F.T @ F / n
    h = G @ x + np.r_[np.zeros(act), rng.uniform(0.1, 1.0, inact)]
    c = -G.T @ y - P @ x
    r = 10.0 ** rng.uniform(-2, 2, act + inact)
    A_ = np.vstack([r[:, None] * G, np.eye(n), -np.eye(n)])
    b = np.r_[r * h, np.full(2 * n, 10.0)]
    return orv.Problem(P, c, A_, b, orv.Cones(nonneg=A_.shape[0])), c @ x + 0.5 * x @ P @ x


def test_default_polish_meets_a_tight_tolerance_within_fewer_iterations():
    """With the package's defaults (polish on) a degenerate QP at eps 1e-9
    is solved within 400 iterations, its objective the optimum; unpolished,
    the same budget ends at the limit."""
    for seed in (2, 3):
        problem, optimum = degenerate_vertex_qp(np.random.default_rng(seed), 40)
        budget = dict(verbose=False, eps_abs=1e-9, eps_rel=1e-9, max_iters=400)
        plain = orv.Solver(problem, polish=False, **budget).solve()
        assert plain.status is not orv.Status.SOLVED and plain.limit == "max_iters"
        result = orv.Solver(problem, **budget).solve()
        assert result.status is orv.Status.SOLVED and result.polished
        assert result.iterations < 400
        assert result.objective == pytest.approx(optimum, rel=1e-9, abs=1e-9)
        assert orv.verify(problem, result, tol=1e-9).ok


class _SlowSetUp:
    """Stands for the extension: set-up takes SECONDS longer than the real
    one, and each solve's time-limit argument is recorded."""
    SECONDS = 0.3

    def __init__(self):
        self.limits = []

    def ORV(self, *args, **kwargs):
        time.sleep(self.SECONDS)
        return _RecordedORV(_orv_dense.ORV(*args, **kwargs), self.limits)


class _RecordedORV:
    def __init__(self, raw, limits):
        self._raw, self._limits, self._limit = raw, limits, None

    def set_time_limit(self, secs):
        self._limit = secs
        return self._raw.set_time_limit(secs)

    def set_check_interval(self, k):
        return self._raw.set_check_interval(k)

    def solve(self, *args):
        self._limits.append(self._limit)
        return self._raw.solve(*args)


_LP_MPS = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "data",
                       "lp_transport.mps")
_ONE_CALL = {
    "solve": lambda **kw: orv.solve(None, C, A, B, orv.Cones(nonneg=5), **kw).status,
    "solve_qp": lambda **kw: orv.solve_qp(None, C, G=A, h=B, **kw).status,
    "command": lambda **kw: cli_main(
        ["solve", _LP_MPS, "--quiet"]
        + (["--time-limit", str(kw["time_limit_secs"])] if "time_limit_secs" in kw else [])),
}
_COMMAND_STATUS = {orv.Status.SOLVED: 0, orv.Status.SOLVED_INACCURATE: 1}


@pytest.mark.parametrize("path", sorted(_ONE_CALL))
def test_one_call_paths_count_the_set_up_against_the_time_limit(path, monkeypatch, capsys):
    fake = _SlowSetUp()
    monkeypatch.setattr(orv._solver, "_orv_dense", fake)
    call = _ONE_CALL[path]

    def outcome(status):
        return _COMMAND_STATUS[status] if path == "command" else status

    # time left after the set-up: the solve gets the rest and finishes
    assert call(verbose=False, time_limit_secs=30.0) == outcome(orv.Status.SOLVED)
    assert 0 < fake.limits[-1] <= 30.0 - _SlowSetUp.SECONDS
    # the set-up used it all up: the solve stops at once, inaccurate
    assert call(verbose=False, time_limit_secs=0.1) == outcome(orv.Status.SOLVED_INACCURATE)
    assert 0 < fake.limits[-1] < 1e-6
    # no limit, none handed on
    assert call(verbose=False) == outcome(orv.Status.SOLVED)
    assert fake.limits[-1] is None


def test_a_solver_solve_keeps_the_setting_as_its_limit(monkeypatch):
    fake = _SlowSetUp()
    monkeypatch.setattr(orv._solver, "_orv_dense", fake)
    solver = orv.Solver(LP, verbose=False, time_limit_secs=0.1)
    assert solver.solve().status == orv.Status.SOLVED and fake.limits == [None]
