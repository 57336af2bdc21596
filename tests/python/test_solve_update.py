"""obj.solve and obj.update: results against a known optimum, warm starts,
the exact errors, and the instance lock with the interpreter lock released."""
import sys
import threading
import time

import numpy as np
import pytest

import _orv_dense

# max 2 x1 + x2 s.t. x1 + x2 <= 4, x1 <= 3, x2 <= 2, x >= 0 (rows s = b - Ax):
# optimum x = (3, 1), multipliers y = (1, 1, 0, 0, 0), slacks s = (0, 0, 1, 3, 1).
M, N = 5, 2
A = np.array([[1.0, 1], [1, 0], [0, 1], [-1, 0], [0, -1]])
B = np.array([4.0, 3, 2, 0, 0])
C = np.array([-2.0, -1])
X_OPT, Y_OPT, S_OPT = np.array([3.0, 1]), np.array([1.0, 1, 0, 0, 0]), np.array([0.0, 0, 1, 3, 1])


def make(b=B, c=C, **settings):
    ap = np.arange(0, A.size + 1, M)
    ai = np.tile(np.arange(M), N)
    kw = dict(verbose=False, eps_abs=1e-9, eps_rel=1e-9)
    kw.update(settings)
    return _orv_dense.ORV((M, N), A.T.ravel().copy(), ai, ap, None, None, None, b, c, {"l": M},
                          **kw)


def cold(obj):
    return obj.solve(False, None, None, None)


def lp_optimum(b, c):
    """Brute force over the vertices of the 2-D polytope."""
    best = None
    for i in range(M):
        for j in range(i + 1, M):
            sub = A[[i, j]]
            if abs(np.linalg.det(sub)) < 1e-12:
                continue
            x = np.linalg.solve(sub, b[[i, j]])
            if np.all(A @ x <= b + 1e-9) and (best is None or c @ x < c @ best):
                best = x
    return best


INFO_KEYS = ["status_val", "iter", "scale_updates", "scale", "pobj", "dobj", "res_pri",
             "res_dual", "gap", "res_infeas", "res_unbdd_a", "res_unbdd_p", "comp_slack",
             "solve_time", "setup_time", "lin_sys_time", "cone_time", "accel_time",
             "rejected_accel_steps", "accepted_accel_steps", "status", "lin_sys_solver",
             "aa_stats", "polish", "polish_time", "polish_attempts", "polish_iter", "row_ratio",
             "column_ratio", "tau", "collapsed", "accel_trial"]
INT_INFO = {"status_val", "iter", "scale_updates", "rejected_accel_steps", "accepted_accel_steps",
            "polish", "polish_attempts", "polish_iter", "collapsed", "accel_trial"}
AA_KEYS = ["iter", "n_accept", "n_reject_lapack", "n_reject_rank0", "n_reject_nonfinite",
           "n_reject_weight_cap", "n_safeguard_reject", "last_rank", "last_aa_norm",
           "last_regularization"]


def test_cold_solve_result():
    res = cold(make())
    assert list(res) == ["x", "y", "s", "info"]
    for key, expected in (("x", X_OPT), ("y", Y_OPT), ("s", S_OPT)):
        assert res[key].dtype == np.float64 and res[key].ndim == 1
        np.testing.assert_allclose(res[key], expected, atol=1e-6)
    info = res["info"]
    assert list(info) == INFO_KEYS
    for key in INFO_KEYS[:20]:
        assert type(info[key]) is (int if key in INT_INFO else float), key
    assert (info["status_val"], info["status"]) == (1, "solved")
    assert info["lin_sys_solver"] == "dense-direct-cholesky"
    assert info["pobj"] == pytest.approx(-7.0, abs=1e-6)
    assert info["dobj"] == pytest.approx(-7.0, abs=1e-6)
    assert list(info["aa_stats"]) == AA_KEYS
    assert all(type(info["aa_stats"][k]) is int for k in AA_KEYS[:8])
    for key in INFO_KEYS[-7:]:
        assert type(info[key]) is (int if key in INT_INFO else float), key
    assert [info[key] for key in INFO_KEYS[-9:-5]] == [0, 0.0, 0, -1]
    assert info["accel_trial"] == -1  # the setting is off
    # an LP's solution: its worst row and column within their own tolerances
    assert 0 <= info["row_ratio"] < 1 and 0 <= info["column_ratio"] < 1
    # a solution has tau away from 0, and no collapse stop was asked for
    assert info["tau"] > 1e-3 and info["collapsed"] == 0


def test_without_acceleration_aa_stats_are_empty():
    stats = cold(make(acceleration_lookback=0))["info"]["aa_stats"]
    assert np.isnan(stats["last_aa_norm"])
    assert all(stats[k] == 0 for k in AA_KEYS if k != "last_aa_norm")


def test_results_are_copies():
    obj = make()
    first = cold(obj)
    kept = first["x"].copy()
    first["x"][:] = -1.0  # the caller's array, not the solver's buffer
    obj.update(None, np.array([-1.0, -2]))
    second = obj.solve(True, None, None, None)
    np.testing.assert_allclose(first["x"], -1.0)
    np.testing.assert_allclose(kept, X_OPT, atol=1e-6)
    np.testing.assert_allclose(second["x"], [2.0, 2.0], atol=1e-6)


def test_warm_start_from_the_previous_solution():
    obj = make()
    first = cold(obj)
    warm = obj.solve(True, None, None, None)
    assert first["info"]["iter"] > 0 and warm["info"]["iter"] == 0
    np.testing.assert_allclose(warm["x"], X_OPT, atol=1e-6)
    # warm_start False ignores the kept solution (and any vectors given).
    again = obj.solve(False, "not a vector", 1, 2)
    assert again["info"]["iter"] > 0
    np.testing.assert_allclose(again["x"], X_OPT, atol=1e-6)


@pytest.mark.parametrize("convert", [
    lambda v: v, lambda v: v.astype(np.float32), lambda v: np.repeat(v, 2)[::2],
], ids=["float64", "float32", "strided"])
def test_warm_start_from_given_vectors(convert):
    cold_iters = cold(make())["info"]["iter"]
    res = make().solve(True, convert(X_OPT), convert(Y_OPT), convert(S_OPT))
    assert res["info"]["iter"] < cold_iters
    np.testing.assert_allclose(res["x"], X_OPT, atol=1e-6)


def solve_in_thread(obj, timeout=20):
    """A solve that cannot hang the suite if the instance lock were left held."""
    out = []
    t = threading.Thread(target=lambda: out.append(cold(obj)), daemon=True)
    t.start()
    t.join(timeout)
    assert out, "solve did not return: instance lock still held?"
    return out[0]


WARM_MSG = "Warm-start must be a 1-D float array of length {}"
BAD_WARM_STARTS = [
    ((np.ones(N - 1), None, None), N),
    ((np.ones((N, 1)), None, None), N),
    ((np.ones(N, dtype=np.int64), None, None), N),
    ((np.ones(N, dtype=bool), None, None), N),
    ((np.ones(N, dtype=complex), None, None), N),
    ((list(X_OPT), None, None), N),
    ((None, np.ones(M + 1), None), M),
    ((X_OPT, Y_OPT, "s"), M),
    ((X_OPT, np.ones(M - 1), np.ones(N)), M),  # y reported, s never looked at
]


# Non-finite or overflowing warm starts are refused before anything is copied:
# an infinity used to reach the iteration and end "solved" outside the cone.
# A valid vector beside a refused one is not copied either.
BAD_WARM_VALUES = [
    ((np.array([np.inf, 1.0]), None, None), "x has a non-finite entry: x[0] = inf"),
    ((X_OPT, np.array([1.0, 1, 0, np.nan, 0]), None), "y has a non-finite entry: y[3] = nan"),
    ((np.array([100.0, -100.0]), np.full(M, np.nan), None),
     "y has a non-finite entry: y[0] = nan"),
    ((None, None, np.array([0.0, 0, 1, 3, -1e200])),
     "s has an entry too large in magnitude: s[4] = -1e+200 (the limit is 1e150)"),
]


@pytest.mark.parametrize("vectors,msg", BAD_WARM_VALUES)
def test_non_finite_warm_starts_are_refused(vectors, msg):
    obj = make()
    first = cold(obj)
    with pytest.raises(ValueError) as err:
        obj.solve(True, *vectors)
    assert str(err.value) == msg
    # the stored solution is untouched: a warm start from it ends at once
    res = obj.solve(True, None, None, None)
    np.testing.assert_allclose(res["x"], first["x"], atol=1e-7)
    assert res["info"]["iter"] == 0


@pytest.mark.parametrize("vectors,length", BAD_WARM_STARTS)
def test_bad_warm_start_releases_the_lock(vectors, length):
    obj = make()
    with pytest.raises(ValueError) as err:
        obj.solve(True, *vectors)
    assert str(err.value) == WARM_MSG.format(length)
    np.testing.assert_allclose(solve_in_thread(obj)["x"], X_OPT, atol=1e-6)


@pytest.mark.parametrize("args", [(1, None, None, None), (None, None, None, None),
                                  (False, None, None), (False, None, None, None, None)])
def test_solve_argument_parsing(args):
    with pytest.raises(TypeError):
        make().solve(*args)


@pytest.mark.parametrize("verbose", [False, True])
def test_a_solve_can_keep_what_it_prints(capfd, verbose):
    # 0: printed as it comes (no "output" key); 1: kept in "output" only;
    # 2: kept and printed.  A verbose solve prints its table; a quiet one
    # nothing but the warning of an unwritable log.
    obj = make(verbose=verbose, log_csv_filename="/nonexistent-dir/log.csv")
    capfd.readouterr()  # (what set-up printed)
    for capture in (0, 1, 2):
        out = obj.solve(False, None, None, None, capture)
        printed = capfd.readouterr().out
        np.testing.assert_allclose(out["x"], X_OPT, atol=1e-6)
        text = out.get("output", printed)
        assert ("output" in out) == (capture > 0)
        assert printed == ("" if capture == 1 else text)
        assert "Could not open /nonexistent-dir/log.csv" in text
        assert ("status:  solved" in text) == verbose
    for bad in (-1, 3):
        with pytest.raises(ValueError, match="capture must be 0, 1 or 2"):
            obj.solve(False, None, None, None, bad)


def test_solve_takes_no_keywords():
    with pytest.raises(TypeError):
        make().solve(warm_start=False, x=None, y=None, s=None)


def test_methods_on_a_failed_object():
    obj = _orv_dense.ORV.__new__(_orv_dense.ORV)
    with pytest.raises(ValueError):
        obj.__init__((M, N), np.ones(1), np.array([9]), np.array([0, 1, 1]), None, None, None,
                     B, C, {"l": M}, verbose=False)  # row 9 refused by the solver
    for call in (lambda: cold(obj), lambda: obj.update(None, None)):
        with pytest.raises(ValueError, match="^Workspace not initialized!$"):
            call()


@pytest.mark.parametrize("b_new,c_new", [
    (None, np.array([-1.0, -2])),
    (np.array([5.0, 3, 2, 0, 0]), None),
    (np.array([3.0, 2, 2, 0, 0]), np.array([1.0, -3])),
    (np.array([5.0, 3, 2, 0, 0], dtype=np.float32), np.array([-1.0, -2], dtype=np.float16)),
    (np.repeat([6.0, 3, 2, 0, 0], 2)[::2], np.repeat([-1.0, -2], 2)[::2]),
])
def test_update_changes_the_problem(b_new, c_new):
    obj = make()
    cold(obj)
    assert obj.update(b_new, c_new) is None
    b = B if b_new is None else np.asarray(b_new, dtype=float)
    c = C if c_new is None else np.asarray(c_new, dtype=float)
    np.testing.assert_allclose(cold(obj)["x"], lp_optimum(b, c), atol=1e-5)


@pytest.mark.parametrize("b0,c0", [
    (B, np.array([-2.0, 1e-310])),          # a subnormal cost entry
    (B, np.array([5e-324, 0.0])),           # the smallest subnormal, nothing else
    (B * 1e-300, C),                        # a tiny right-hand side
    (np.array([4.0, 3, 1e149, 0, 0]), C),   # one huge entry, within the limit
])
def test_extreme_set_up_vectors_do_not_poison_later_updates(b0, c0):
    """The set-up vectors shape the equilibration that later updates keep; the
    next problem must still be solved right, or not called solved."""
    obj = make(b=b0, c=c0, max_iters=20000)
    cold(obj)
    for b_new, c_new in [(B, C), (np.array([3.0, 2, 2, 0, 0]), np.array([1.0, -3]))]:
        obj.update(b_new, c_new)
        res = cold(obj)
        if res["info"]["status_val"] == 1:
            np.testing.assert_allclose(res["x"], lp_optimum(b_new, c_new), atol=1e-5)
        else:
            assert res["info"]["status_val"] == 2


def test_update_with_nothing_keeps_the_problem():
    obj = make()
    refs = sys.getrefcount(None)
    for _ in range(1000):
        assert obj.update(None, None) is None
    # None is returned with its reference: on an interpreter where None is
    # not immortal, a missing one would drain its count.
    assert sys.getrefcount(None) >= refs
    np.testing.assert_allclose(cold(obj)["x"], X_OPT, atol=1e-6)


C_TYPE = "c_new must be a 1-D numpy array of floats"
B_TYPE = "b_new must be a 1-D numpy array of floats"
BAD_UPDATES = [
    ((None, [1.0, 2.0]), TypeError, C_TYPE),
    ((None, np.ones((N, 1))), TypeError, C_TYPE),
    ((None, np.ones(N, dtype=np.int64)), TypeError, C_TYPE),
    ((None, np.ones(N, dtype=complex)), TypeError, C_TYPE),
    ((None, np.ones(N + 1)), ValueError, "c_new has incompatible dimension with A"),
    ((list(B), None), TypeError, B_TYPE),
    ((np.ones(M, dtype=bool), None), TypeError, B_TYPE),
    ((np.ones(M - 1), None), ValueError, "b_new has incompatible dimension with A"),
    ((np.ones(M - 1), "c"), TypeError, C_TYPE),  # c_new is checked first
    ((np.ones(M + 1), np.array([-1.0, -2])), ValueError, "b_new has incompatible dimension with A"),
    ((None, np.array([np.nan, 1.0])), ValueError, "c_new has a non-finite entry: c_new[0] = nan"),
    ((np.array([4.0, 3, 2, 0, -np.inf]), None), ValueError,
     "b_new has a non-finite entry: b_new[4] = -inf"),
    ((np.array([4.0, 3, 2e150, 0, 0]), None), ValueError,
     "b_new has an entry too large in magnitude: b_new[2] = 2e+150 (the limit is 1e150)"),
    ((np.array([4.0, 3, np.nan, 0, 0]), np.array([np.inf, 1.0])), ValueError,
     "c_new has a non-finite entry: c_new[0] = inf"),
]


@pytest.mark.parametrize("args,exc,msg", BAD_UPDATES)
def test_bad_updates_change_nothing(args, exc, msg):
    obj = make()
    with pytest.raises(exc) as err:
        obj.update(*args)
    assert str(err.value) == msg
    np.testing.assert_allclose(solve_in_thread(obj)["x"], X_OPT, atol=1e-6)


@pytest.mark.parametrize("args", [(None,), (None, None, None)])
def test_update_argument_parsing(args):
    with pytest.raises(TypeError):
        make().update(*args)


# ---- threads ---------------------------------------------------------------

def stalled(time_limit):
    """Never meets a tolerance of zero: runs for time_limit seconds."""
    return make(eps_abs=0.0, eps_rel=0.0, eps_infeas=0.0, max_iters=10**12,
                time_limit_secs=time_limit)


def run_threads(targets):
    """Runs the targets in threads while this thread keeps a log of times at
    which it ran; returns (wall time, longest stretch this thread was idle)."""
    threads = [threading.Thread(target=t) for t in targets]
    ticks = [time.monotonic()]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        time.sleep(0.005)
        ticks.append(time.monotonic())
    return ticks[-1] - ticks[0], np.max(np.diff(ticks), initial=0.0)


LIMIT = 0.4


def test_solves_on_different_objects_run_in_parallel():
    objs = [stalled(LIMIT) for _ in range(3)]
    results = []
    wall, idle = run_threads([lambda o=o: results.append(cold(o)) for o in objs])
    assert len(results) == 3
    assert all(r["info"]["solve_time"] >= 0.9 * LIMIT * 1e3 for r in results)
    assert wall < 1.75 * LIMIT  # one after the other would take 3 * LIMIT
    assert idle < LIMIT / 2  # the interpreter lock was free during the solves


def test_solves_on_one_object_run_one_after_the_other():
    obj = stalled(LIMIT)
    results = []
    wall, idle = run_threads([lambda: results.append(cold(obj)) for _ in range(2)])
    assert len(results) == 2
    assert wall >= 1.9 * LIMIT
    assert idle < LIMIT / 2  # waiting for the instance lock does not hold the interpreter


def test_many_threads_on_one_object_get_correct_results():
    obj = make()
    results = []

    def work(k):
        for i in range(5):
            if (k + i) % 2:
                results.append(obj.solve(True, None, None, None)["x"])
            else:
                results.append(cold(obj)["x"])

    run_threads([lambda k=k: work(k) for k in range(4)])
    assert len(results) == 20
    for x in results:
        np.testing.assert_allclose(x, X_OPT, atol=1e-6)


# What a cold re-solve of the same data keeps from the solves before it.
# From scale 1e3 the first solve adapts the scale (to about 0.19) and ends
# with a full acceleration memory; from 0.1 it adapts nothing.  A re-solve
# that keeps nothing runs exactly as the first solve of a new object.
@pytest.mark.parametrize("settings, like_new", [
    (dict(scale=1e3), False),                            # scale and memory carry over
    (dict(scale=1e3, reset_acceleration=True), False),   # the adapted scale still does
    (dict(scale=1e3, reset_scale=True), True),           # a changed scale takes the memory along
    (dict(reset_scale=True), False),                     # unchanged scale: the memory carries over
    (dict(reset_acceleration=True), True),
    (dict(scale=1e3, reset_scale=True, reset_acceleration=True), True),
])
def test_what_a_re_solve_keeps(settings, like_new):
    fresh = cold(make(**settings))
    obj = make(**settings)
    first = cold(obj)
    again = [cold(obj) for _ in range(2)]
    np.testing.assert_array_equal(first["x"], fresh["x"])
    np.testing.assert_allclose(first["x"], X_OPT, atol=1e-6)
    for res in again:
        np.testing.assert_allclose(res["x"], X_OPT, atol=1e-6)
        same = (res["info"]["iter"] == fresh["info"]["iter"]
                and np.array_equal(res["x"], fresh["x"]) and np.array_equal(res["y"], fresh["y"]))
        assert same == like_new, (res["info"]["iter"], fresh["info"]["iter"])
        if like_new:
            assert res["info"]["scale_updates"] == fresh["info"]["scale_updates"]


def test_reset_scale_restores_the_set_up_scale_before_a_warm_start():
    # the warm start is read in the set-up weights, as on a new object given
    # the same point (the starting iterate depends on the weights)
    obj = make(scale=1e3, reset_scale=True)
    first = cold(obj)
    assert first["info"]["scale_updates"] > 0
    warm = obj.solve(True, None, None, None)
    new = make(scale=1e3).solve(True, first["x"], first["y"], first["s"])
    assert warm["info"]["iter"] == new["info"]["iter"]
    np.testing.assert_array_equal(warm["x"], new["x"])
    np.testing.assert_allclose(warm["x"], X_OPT, atol=1e-6)
