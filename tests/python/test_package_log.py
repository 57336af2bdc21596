"""orv.read_log and orv.plot_log on real logs."""
import numpy as np
import pytest
import scipy.sparse as sp

import orv
from helpers import assignment_relaxation_lmi, svec


def logged_solve(path, **settings):
    rng = np.random.default_rng(5)
    m, n = 30, 12
    A = rng.standard_normal((m, n))
    b = A @ rng.standard_normal(n) + rng.random(m)
    c = -A.T @ rng.random(m)
    # unpolished: the log's last row is the point the result returns
    opts = dict(verbose=False, eps_abs=1e-9, eps_rel=1e-9, log_csv_filename=path, polish=False)
    opts.update(settings)
    return orv.Solver(orv.Problem(None, c, A, b, {"l": m}), **opts).solve()


def _wide_box():
    """min -x over 0 <= x <= 1e8: the solve collapses and is solved again
    rescaled."""
    A = sp.vstack([sp.csc_array((1, 1)), -sp.eye(1)], format="csc")
    return orv.Problem(None, [-1.0], A, [1.0, 0.0], orv.Cones(box=([0.0], [1e8]))), {}, "rescaled_retry"


def _reduced_too_tightly():
    """An assignment relaxation reduced by a combination of columns, at a
    tolerance its mapped point cannot meet: the reduced problem is solved
    again tighter, then the problem as given from the mapped point."""
    F0, Fs, c, _, _ = assignment_relaxation_lmi(5, np.random.default_rng(3))
    A = sp.csc_array(np.column_stack([-svec(M) for M in Fs]))
    problem = orv.Problem(None, c, A, svec(F0), orv.Cones(psd=[F0.shape[0]]))
    return problem, dict(eps_abs=1e-9, eps_rel=1e-9, max_iters=3000), "facial_reduction"


@pytest.mark.parametrize("case", [_wide_box, _reduced_too_tightly])
def test_log_of_a_solve_made_of_several_raw_solves_holds_them_all(case, tmp_path):
    # each raw solve writes the file afresh; the log keeps the rows of every
    # one of them, numbered on (it kept the last one's only: after a
    # collapse's retry, or a reduced solve's tighter solve and fallback)
    problem, settings, key = case()
    path = tmp_path / "several.csv"
    result = orv.Solver(problem, verbose=False, log_csv_filename=str(path), **settings).solve()
    assert key in result.info
    if key == "facial_reduction":
        assert result.info[key]["fallback"] and result.info[key]["fallback_iter"] > 0
    log = orv.read_log(path)
    assert log["iter"][0] == 0 and np.all(np.diff(log["iter"]) == 1)
    assert np.all(np.diff(log["time"]) >= 0)
    # one row per iteration of every raw solve, and each one's iteration 0
    assert result.iterations < log["iter"].size <= result.iterations + 8


def test_read_log_gives_typed_columns_of_the_last_solve(tmp_path):
    path = tmp_path / "log.csv"
    result = logged_solve(path)
    log = orv.read_log(path)
    assert len(log) == 62 and list(log)[:4] == ["iter", "res_pri", "res_dual", "gap"]
    assert log["iter"].dtype == np.int64 and log["res_pri"].dtype == np.float64
    assert log["accepted_accel_steps"].dtype == np.int64
    # one row per iteration, then the final row at the stopping iteration
    np.testing.assert_array_equal(log["iter"][:-1], np.arange(len(log["iter"]) - 1))
    assert log["iter"][-1] == result.iterations
    assert log["res_pri"][-1] == pytest.approx(result.primal_residual, rel=1e-12)
    assert log["scale"][-1] == pytest.approx(result.info["scale"], rel=1e-12)
    assert np.all(np.diff(log["time"]) >= 0) and log["time"][-1] <= result.solve_time
    # a second, shorter solve truncates the file
    logged_solve(path, max_iters=3)
    assert orv.read_log(path)["iter"].tolist() == [0, 1, 2, 3]


def test_read_log_refuses_a_file_that_is_no_log(tmp_path):
    empty = tmp_path / "empty.csv"
    empty.write_text("")
    with pytest.raises(ValueError, match="not an iteration log"):
        orv.read_log(empty)
    header_only = tmp_path / "header.csv"
    header_only.write_text("iter,res_pri,\n")
    assert orv.read_log(header_only)["iter"].size == 0


def test_plot_log_draws_headless(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt

    path = tmp_path / "log.csv"
    logged_solve(path, scale=1e-2)  # both scale changes and accepted steps
    log = orv.read_log(path)
    ax = orv.plot_log(path)
    labels = [line.get_label() for line in ax.get_lines()]
    assert {"primal residual", "dual residual", "duality gap"} <= set(labels)
    changes = int(np.count_nonzero(np.diff(log["scale"])))
    assert changes > 0 and len([l for l in ax.get_lines()
                                if l.get_linestyle() == ":"]) == changes
    assert log["accepted_accel_steps"].max() > 0 and "accepted acceleration" in labels
    ax.figure.savefig(tmp_path / "log.png")
    assert (tmp_path / "log.png").stat().st_size > 1000
    plt.close(ax.figure)


def test_tolerance_curves_are_the_thresholds_the_solver_stopped_at(tmp_path):
    # the solver tests convergence every 25 iterations: the curves must let
    # all three measures through at the stopping check and none before it
    from orv._log import tolerance_curves

    path = tmp_path / "log.csv"
    result = logged_solve(path, eps_abs=1e-6, eps_rel=1e-5)
    assert result.status == orv.Status.SOLVED and result.iterations > 25
    log = orv.read_log(path)
    curves = tolerance_curves(log, 1e-6, 1e-5)
    # the last row is the final one, at the stopping iteration
    checks = [i for i in range(len(log["iter"])) if log["iter"][i] % 25 == 0
              and log["iter"][i] > 0 and log["iter"][i] != log["iter"][i - 1]]
    passed = [all(log[k][i] < curves[k][i] for k in ("res_pri", "res_dual", "gap"))
              for i in checks]
    assert log["iter"][checks[-1]] == result.iterations
    assert passed[-1] and not any(passed[:-1]), passed


def test_plot_log_draws_tolerances_and_title(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt

    path = tmp_path / "log.csv"
    logged_solve(path, eps_abs=1e-6, eps_rel=1e-5)
    ax = orv.plot_log(path, tolerances=(1e-6, 1e-5), title="lp: solved")
    lines = {line.get_label(): line for line in ax.get_lines()}
    for name in ("primal residual", "dual residual", "duality gap"):
        tol = lines[f"{name} tolerance"]
        assert tol.get_linestyle() == "--" and tol.get_color() == lines[name].get_color()
    assert ax.get_title() == "lp: solved"
    plt.close(ax.figure)
