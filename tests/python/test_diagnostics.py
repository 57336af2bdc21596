"""The two diagnostic files end to end: the raw problem data file written at
construction (read back with an independent reader of its layout) and the
per-iteration CSV log written by every solve."""
import csv
import math
import os

import numpy as np
import pytest

import _orv_dense
from orv_datafile import read_data_file

CSV_COLUMNS = (
    "iter,res_pri,res_dual,gap,x_nrm_inf,y_nrm_inf,s_nrm_inf,x_nrm_2,y_nrm_2,s_nrm_2,"
    "x_nrm_inf_normalized,y_nrm_inf_normalized,s_nrm_inf_normalized,x_nrm_2_normalized,"
    "y_nrm_2_normalized,s_nrm_2_normalized,ax_s_btau_nrm_inf,px_aty_ctau_nrm_inf,"
    "ax_s_btau_nrm_2,px_aty_ctau_nrm_2,res_infeas,res_unbdd_a,res_unbdd_p,pobj,dobj,tau,"
    "kap,res_pri_normalized,res_dual_normalized,gap_normalized,"
    "ax_s_btau_nrm_inf_normalized,px_aty_ctau_nrm_inf_normalized,"
    "ax_s_btau_nrm_2_normalized,px_aty_ctau_nrm_2_normalized,res_infeas_normalized,"
    "res_unbdd_a_normalized,res_unbdd_p_normalized,pobj_normalized,dobj_normalized,"
    "tau_normalized,kap_normalized,ax_nrm_inf,ax_s_nrm_inf,px_nrm_inf,aty_nrm_inf,xt_p_x,"
    "xt_p_x_tau,ctx,ctx_tau,bty,bty_tau,b_nrm_inf,c_nrm_inf,scale,diff_u_ut_nrm_2,"
    "diff_v_v_prev_nrm_2,diff_u_ut_nrm_inf,diff_v_v_prev_nrm_inf,aa_norm,"
    "accepted_accel_steps,rejected_accel_steps,time,spectral_Newton_iter,"
    "plain_Newton_success,res_dual_spectral,res_pri_spectral,comp_spectral"
).split(",")


def csc(dense, upper=False):
    """CSC arrays of a dense matrix (only the upper triangle when upper)."""
    xs, rows, ptr = [], [], [0]
    for j in range(dense.shape[1]):
        for i in range(dense.shape[0]):
            if dense[i, j] != 0 and (not upper or i <= j):
                xs.append(dense[i, j])
                rows.append(i)
        ptr.append(len(xs))
    return np.array(xs, float), np.array(rows, np.int64), np.array(ptr, np.int64)


def every_cone_problem(with_p):
    """30 rows over every kind of cone: zero 1, nonnegative 2, box of 3 (two
    bounds), second-order 3 and 2, real semidefinite of order 2 (3 rows),
    complex of order 2 (4 rows), one primal and one dual exponential, two
    power cones."""
    rng = np.random.default_rng(4)
    m, n = 30, 4
    A = rng.standard_normal((m, n)) * (rng.random((m, n)) < 0.5)
    A[np.arange(n), np.arange(n)] = 1.0  # no empty column
    cone = {"z": 1, "l": 2, "bu": [1.25, 3.75], "bl": [-1.5, -2.5], "q": [3, 2],
            "s": [2], "cs": [2], "ep": 1, "ed": 1, "p": [0.3, -0.5]}
    Ax, Ai, Ap = csc(A)
    args = dict(shape=(m, n), Ax=Ax, Ai=Ai.astype(np.int32), Ap=Ap, Px=None, Pi=None,
                Pp=None, b=rng.standard_normal(m), c=rng.standard_normal(n), cone=cone)
    if with_p:
        B = rng.standard_normal((n, n))
        args["Px"], args["Pi"], args["Pp"] = csc(B @ B.T + np.eye(n), upper=True)
    return args


SETTINGS = dict(verbose=False, normalize=False, adaptive_scale=False, adaptive_diag_scale=0,
                max_iters=1234, scale=0.37, eps_abs=1e-5, eps_rel=2e-6, eps_infeas=3e-8,
                alpha=1.8, rho_x=1e-3, time_limit_secs=12.5, acceleration_lookback=7,
                acceleration_interval=9, acceleration_type_1=0,
                acceleration_regularization=1e-6, acceleration_relaxation=0.9)


def assert_same_array(got, given, dtype):
    given = np.asarray(given)
    assert got.dtype == np.dtype(dtype)
    assert got.shape == given.shape
    assert np.array_equal(got, given.astype(dtype))


@pytest.mark.parametrize("with_p", [True, False])
def test_data_file_round_trip(tmp_path, capsys, with_p):
    args = every_cone_problem(with_p)
    path = str(tmp_path / "problem.bin")
    _orv_dense.ORV(**args, **SETTINGS, write_data_filename=path)
    assert capsys.readouterr().out == f"Writing raw problem data to {path}\n"

    f = read_data_file(path)
    assert (f["int_size"], f["float_size"], f["version"]) == (8, 8, _orv_dense.version())
    assert f["extension_version"] == 2 and f["reserved"] == [0, 0, 0, 0]

    k, cone = f["cone"], args["cone"]
    assert (k["z"], k["l"], k["bsize"], k["ep"], k["ed"]) == (1, 2, 3, 1, 1)
    for key in ("bl", "bu", "p"):
        assert_same_array(k[key], cone[key], np.float64)
    for key in ("q", "s", "cs"):
        assert_same_array(k[key], cone[key], np.int64)

    d = f["data"]
    assert (d["m"], d["n"]) == args["shape"]
    assert_same_array(d["b"], args["b"], np.float64)
    assert_same_array(d["c"], args["c"], np.float64)
    assert (d["A"]["m"], d["A"]["n"]) == args["shape"]
    for key, given in (("x", "Ax"), ("i", "Ai"), ("p", "Ap")):
        assert_same_array(d["A"][key], args[given], np.float64 if key == "x" else np.int64)
    if with_p:
        assert (d["P"]["m"], d["P"]["n"]) == (4, 4)
        for key, given in (("x", "Px"), ("i", "Pi"), ("p", "Pp")):
            assert_same_array(d["P"][key], args[given], np.float64 if key == "x" else np.int64)
    else:
        assert d["P"] is None

    expect = {key: int(v) if isinstance(v, bool) else v for key, v in SETTINGS.items()}
    expect["warm_start"] = 0
    assert f["settings"] == expect


def test_data_file_small_problem_size_and_repeatability(tmp_path):
    """m = 2, n = 1, no P, two zero rows, two entries of A: 17 header, 64
    cone, 112 data, 128 settings and 64 extension bytes."""
    args = dict(shape=(2, 1), Ax=np.array([1.0, 2.0]), Ai=np.array([0, 1]),
                Ap=np.array([0, 2]), Px=None, Pi=None, Pp=None, b=np.array([3.0, 4.0]),
                c=np.array([-1.0]), cone={"z": 2}, verbose=False)
    first, second = tmp_path / "a.bin", tmp_path / "b.bin"
    _orv_dense.ORV(**args, write_data_filename=str(first))
    _orv_dense.ORV(**args, write_data_filename=str(second))
    assert os.path.getsize(first) == 385
    assert first.read_bytes() == second.read_bytes()
    f = read_data_file(str(first))
    assert f["cone"]["z"] == 2 and f["cone"]["bsize"] == 0 and len(f["cone"]["bl"]) == 0
    assert f["data"]["P"] is None


def test_data_file_unwritable_path_does_not_stop_setup(tmp_path, capsys):
    path = str(tmp_path / "missing_dir" / "problem.bin")
    args = every_cone_problem(False)
    args["cone"] = {"l": 30}
    obj = _orv_dense.ORV(**args, verbose=False, write_data_filename=path)
    assert capsys.readouterr().out == (f"Writing raw problem data to {path}\n"
                                       f"Error: could not open {path} for writing\n")
    assert not os.path.exists(path)
    assert "info" in obj.solve(False, None, None, None)


def lp(n=3, **settings):
    """min 1'x s.t. x >= 1 as rows -x + s = -1, s >= 0; optimum x = 1, value n."""
    return _orv_dense.ORV(shape=(n, n), Ax=-np.ones(n), Ai=np.arange(n), Ap=np.arange(n + 1),
                          Px=None, Pi=None, Pp=None, b=-np.ones(n), c=np.ones(n),
                          cone={"l": n}, **settings)


def qp(**settings):
    """min 1/2 x'Px + c'x with P = diag(2, 4), c = (-2, -4), subject to x1 + x2 = 1
    and x >= 0: the optimum is x = (1/3, 2/3)."""
    A = np.array([[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
    Ax, Ai, Ap = csc(A)
    Px, Pi, Pp = csc(np.diag([2.0, 4.0]), upper=True)
    return _orv_dense.ORV(shape=(3, 2), Ax=Ax, Ai=Ai, Ap=Ap, Px=Px, Pi=Pi, Pp=Pp,
                          b=np.array([1.0, 0.0, 0.0]), c=np.array([-2.0, -4.0]),
                          cone={"z": 1, "l": 2}, **settings)


def read_log(path):
    """Header names and rows of the log, with the layout checks every line obeys."""
    raw = open(path, "rb").read()
    header_line = raw.split(b"\n", 1)[0] + b"\n"
    assert len(header_line) == 963
    assert header_line == (",".join(CSV_COLUMNS) + ",\n").encode()
    assert raw.endswith(b",\n")
    with open(path, newline="") as f:
        lines = list(csv.reader(f))
    header, rows = lines[0], lines[1:]
    assert header[:-1] == CSV_COLUMNS and header[-1] == ""
    for row in rows:
        assert len(row) == 63 and row[-1] == ""  # 62 values, each closed by a comma
    return header[:62], [row[:62] for row in rows]


def column(header, rows, name):
    k = header.index(name)
    return [float(row[k]) for row in rows]


def test_csv_log_runs_to_the_iteration_limit_and_truncates(tmp_path, capsys):
    path = str(tmp_path / "log.csv")
    n_iters = 40
    # zero tolerances: no residual check can stop the solve before the limit
    obj = lp(verbose=False, max_iters=n_iters, eps_abs=0.0, eps_rel=0.0, eps_infeas=0.0,
             log_csv_filename=path)
    assert capsys.readouterr().out == f"Logging run data to {path}\n"
    assert not os.path.exists(path)  # opened by the solve, not by set-up
    for _ in range(2):  # the second solve starts the file again
        info = obj.solve(False, None, None, None)["info"]
        assert info["iter"] == n_iters
        header, rows = read_log(path)
        assert [row[0] for row in rows] == [str(i) for i in range(n_iters + 1)]
        times = column(header, rows, "time")
        assert all(t >= 0 for t in times)
        assert all(b >= a for a, b in zip(times, times[1:]))
        assert times[-1] <= info["solve_time"] / 1000.0 + 1e-3
        for name in ("accepted_accel_steps", "rejected_accel_steps"):
            assert all(row[header.index(name)].lstrip("-").isdigit() for row in rows)
        scale = column(header, rows, "scale")
        assert scale[-1] == pytest.approx(info["scale"], rel=1e-15)
        assert column(header, rows, "b_nrm_inf") == [1.0] * len(rows)
        assert column(header, rows, "c_nrm_inf") == [1.0] * len(rows)


@pytest.mark.parametrize("make", [lp, qp])
def test_csv_log_without_normalization_twins_agree(tmp_path, make):
    path = str(tmp_path / "log.csv")
    obj = make(verbose=False, normalize=False, max_iters=60, log_csv_filename=path)
    obj.solve(False, None, None, None)
    header, rows = read_log(path)
    twins = [name for name in header if name.endswith("_normalized")]
    assert len(twins) == 20
    for row in rows:
        for name in twins:
            assert row[header.index(name)] == row[header.index(name[:-len("_normalized")])]


@pytest.mark.parametrize("make", [lp, qp])
def test_csv_log_final_row_matches_converged_solve(tmp_path, make):
    path = str(tmp_path / "log.csv")
    obj = make(verbose=False, eps_abs=1e-9, eps_rel=1e-9, log_csv_filename=path)
    out = obj.solve(False, None, None, None)
    info = out["info"]
    assert info["status_val"] == 1
    header, rows = read_log(path)
    # rows 0 .. iter-1 from the loop, then the final row of the stopping check
    assert [int(row[0]) for row in rows] == list(range(info["iter"])) + [info["iter"]]
    last = dict(zip(header, (float(v) for v in rows[-1])))
    for key in ("res_pri", "res_dual", "gap"):
        assert last[key] == pytest.approx(info[key], rel=1e-15, abs=0.0)
    # the homogeneous objective over tau is the caller's objective
    assert last["pobj"] == pytest.approx(info["pobj"], rel=1e-12)
    assert last["tau"] > 0 and math.isfinite(last["kap"])


def test_csv_log_unopenable_path_runs_without_log(tmp_path, capsys):
    path = str(tmp_path / "missing_dir" / "log.csv")
    obj = lp(verbose=False, log_csv_filename=path)
    capsys.readouterr()
    info = obj.solve(False, None, None, None)["info"]
    assert capsys.readouterr().out == f"Error: Could not open {path} for writing\n"
    assert info["status_val"] == 1
    assert not os.path.exists(path)
