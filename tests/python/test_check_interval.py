"""The interval between residual checks: the solution does not depend on it,
a solve stops only at a check, the certificates and the scale adaptation
keep the default interval's schedule (so that an interval dividing it
changes only where a solved run stops), and the progress rows do not change
the iterates."""
import numpy as np
import pytest

from helpers import assert_close_obj, infeasible_problem, lp_with_known_optimum, make_orv, \
    solve_orv

KNOWN = lp_with_known_optimum(np.random.default_rng(11), 3, 12, 8)


@pytest.mark.parametrize("k", [1, 3, 7, 25, 60])
def test_solution_independent_of_interval_and_stop_on_a_check(k):
    res = solve_orv(KNOWN, check_interval=k, eps_abs=1e-7, eps_rel=1e-7)
    info = res["info"]
    assert info["status"] == "solved"
    assert info["iter"] % k == 0
    assert_close_obj(info["pobj"], KNOWN.known_obj, rel=1e-5)
    np.testing.assert_allclose(res["x"], KNOWN.extra["x"], atol=1e-4)
    np.testing.assert_allclose(res["y"], KNOWN.extra["y"], atol=1e-4)


def test_checking_often_stops_sooner_than_the_default():
    default = solve_orv(KNOWN)["info"]["iter"]
    assert solve_orv(KNOWN, check_interval=5)["info"]["iter"] < default


@pytest.mark.parametrize("k", [5, 7, 40])
def test_time_limit_read_at_checks(k):
    res = solve_orv(KNOWN, check_interval=k, eps_abs=0.0, eps_rel=0.0, time_limit_secs=0.02)
    info = res["info"]
    assert info["status"] == "solved (inaccurate - reached time_limit_secs)"
    assert info["iter"] > 0 and info["iter"] % k == 0
    assert info["solve_time"] >= 20.0


@pytest.mark.parametrize("k", [1, 5, 7])
def test_certificates_keep_the_default_schedule(k):
    # tested at the first check from every 25th iteration, as by default:
    # a certificate must still hold 25 iterations after it is first seen
    # (this one passes the test from about iteration 20 on) and comes at the
    # default's iteration when k divides 25
    prob = infeasible_problem(np.random.default_rng(1), {"l": 8, "q": [3, 4]}, 5)
    default = solve_orv(prob, eps_infeas=1e-4)["info"]["iter"]
    res = solve_orv(prob, check_interval=k, eps_infeas=1e-4)
    info, y = res["info"], res["y"]
    assert info["status"] == "infeasible"
    assert info["iter"] % k == 0 and info["iter"] >= 45
    if 25 % k == 0:
        assert info["iter"] == default
    assert prob.b @ y == pytest.approx(-1.0, abs=1e-9)
    assert np.linalg.norm(prob.A.T @ y, np.inf) < 1e-6 * max(1.0, abs(prob.A).max())


@pytest.mark.parametrize("polish", [False, True])
def test_an_interval_dividing_the_default_leaves_the_iterates(polish):
    # the scale adaptation runs on the default's schedule and a check only
    # reads the iterate: at a limit the point is the default's, bit for bit
    prob = infeasible_problem(np.random.default_rng(2), {"l": 8, "q": [3, 4]}, 5)
    for problem in (KNOWN, prob):
        runs = [solve_orv(problem, check_interval=k, eps_abs=0.0, eps_rel=0.0, eps_infeas=0.0,
                          max_iters=400, polish=polish) for k in (25, 5, 1)]
        for res in runs[1:]:
            assert res["info"]["iter"] == 400
            np.testing.assert_array_equal(res["x"], runs[0]["x"])
            np.testing.assert_array_equal(res["y"], runs[0]["y"])


def test_progress_rows_fall_on_checks_and_leave_the_iterates(capfd):
    # 7 does not divide 250: the rows are printed at the first check after
    # each multiple of 250, where the residuals are computed anyway
    settings = dict(check_interval=7, eps_abs=0.0, eps_rel=0.0, max_iters=600)
    quiet = solve_orv(KNOWN, **settings)
    capfd.readouterr()
    loud = solve_orv(KNOWN, verbose=True, **settings)
    out = capfd.readouterr().out
    assert "check_interval: 7" in out
    rows = [int(line.split("|")[0]) for line in out.splitlines()
            if line.split("|")[0].strip().isdigit()]
    assert rows[:3] == [0, 252, 504]
    assert loud["info"]["iter"] == quiet["info"]["iter"]
    np.testing.assert_array_equal(loud["x"], quiet["x"])


def test_default_banner_has_no_interval(capfd):
    solve_orv(KNOWN, verbose=True)
    assert "check_interval" not in capfd.readouterr().out


def test_set_check_interval_for_the_next_solves():
    obj = make_orv(KNOWN)
    assert obj.set_check_interval(3) == 25
    assert obj.solve(False, None, None, None)["info"]["iter"] % 3 == 0
    assert obj.set_check_interval(25) == 3
    with pytest.raises(ValueError, match="check_interval must be positive"):
        obj.set_check_interval(0)
    with pytest.raises(TypeError):
        obj.set_check_interval(2.5)


def test_set_max_iters_for_the_next_solves():
    obj = make_orv(KNOWN)
    full = obj.solve(False, None, None, None)["info"]
    assert full["status_val"] == 1 and full["iter"] > 3
    assert obj.set_max_iters(3) == 100000
    cut = obj.solve(False, None, None, None)["info"]
    assert cut["iter"] == 3 and cut["status"].endswith("reached max_iters)")
    assert obj.set_max_iters(100000) == 3
    assert obj.solve(False, None, None, None)["info"]["status_val"] == 1
    with pytest.raises(ValueError, match="max_iters must be positive"):
        obj.set_max_iters(0)
    with pytest.raises(TypeError):
        obj.set_max_iters(2.5)
