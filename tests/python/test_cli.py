"""The `orv` command: exit codes for solved, inaccurate, infeasible and
malformed files and bad arguments; the final line, the JSON record, the log
and plot; conversion between formats; the installed entry points."""
import json
import os
import subprocess
import sys

import pytest

import orv
from orv._cli import main
from io_cases import write_text

# minimise t + u  subject to  t I - [[1, 2], [2, 1]] ⪰ 0,  u >= 1,  u + t >= 3: 4
SDPA = """
    2
    2
    2 -2
    1 1
    0 1 1 1 1.0
    0 1 1 2 2.0
    0 1 2 2 1.0
    0 2 1 1 1.0
    0 2 2 2 3.0
    1 1 1 1 1.0
    1 1 2 2 1.0
    1 2 2 2 1.0
    2 2 1 1 1.0
    2 2 2 2 1.0
"""

# maximise x subject to x >= 2 and x <= 1: infeasible
INFEASIBLE_MPS = """
    NAME infeasible
    OBJSENSE MAX
    ROWS
     N  obj
     G  low
    COLUMNS
        x  obj  1  low  1
    RHS
        rhs  low  2
    BOUNDS
     UP bnd x 1
    ENDATA
"""


def _final_line(out):
    return out.strip().splitlines()[-1]


@pytest.fixture
def sdpa(tmp_path):
    return str(write_text(tmp_path, "eig.dat-s", SDPA))


def test_solved_prints_summary_and_final_line(sdpa, capsys):
    assert main(["solve", sdpa, "--eps-abs", "1e-8", "--eps-rel", "1e-8"]) == 0
    out = capsys.readouterr().out
    assert "iter |" in out  # the solver's own progress table and summary
    words = _final_line(out).split()
    assert words[:2] == ["status:", "SOLVED"] and words[2] == "objective:"
    assert float(words[3]) == pytest.approx(4.0, abs=1e-6)


@pytest.mark.parametrize("args, code", [
    (["--max-iters", "3"], 1),
    (["--time-limit", "1e-9"], 1),
])
def test_limits_give_inaccurate(sdpa, capsys, args, code):
    assert main(["solve", sdpa, "--quiet", *args]) == code
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and "INACCURATE" in out


def test_infeasible_and_errors(tmp_path, capsys):
    path = str(write_text(tmp_path, "inf.mps", INFEASIBLE_MPS))
    assert main(["solve", path, "--quiet"]) == 2
    assert "INFEASIBLE" in capsys.readouterr().out
    bad = str(write_text(tmp_path, "bad.cbf", "VER\n9\n"))
    assert main(["solve", bad]) == 3
    err = capsys.readouterr().err
    assert f"{bad}, line 2: VER:" in err
    assert main(["solve", str(tmp_path / "missing.cbf")]) == 3
    assert main(["solve"]) == 3                          # a usage error is not "infeasible"
    assert main(["solve", path, "--max-iters", "x"]) == 3
    assert main(["convert", path, str(tmp_path / "out.mps")]) == 3  # no MPS writer
    assert "no writer" in capsys.readouterr().err


def test_json_log_plot_and_format_flag(tmp_path, capsys):
    path = str(write_text(tmp_path, "eig.txt", SDPA))
    out = tmp_path / "out.json"
    log, png = tmp_path / "log.csv", tmp_path / "res.png"
    code = main(["solve", path, "--format", "sdpa", "--quiet", "--polish", "--threads", "1",
                 "--json", str(out), "--log", str(log), "--plot", str(png)])
    assert code == 0
    record = json.loads(out.read_text())
    assert record["status"] == "SOLVED" and record["format"] == "sdpa"
    assert record["objective"] == pytest.approx(4.0, abs=1e-3)
    assert len(record["x"]) == 2 and len(record["y"]) == len(record["s"]) == 5
    assert orv.read_log(log)["iter"].size >= 1
    assert png.read_bytes()[:4] == b"\x89PNG"
    # a maximisation reports the file's objective; certificates give nulls
    inf = str(write_text(tmp_path, "inf.mps", INFEASIBLE_MPS))
    assert main(["solve", inf, "--quiet", "--json", str(out)]) == 2
    record = json.loads(out.read_text())
    assert record["status"] == "INFEASIBLE" and record["x"][0] is None
    assert record["objective"] is None and record["variable_names"] == ["x"]


def test_convert_keeps_the_optimum(sdpa, tmp_path, capsys):
    cbf = str(tmp_path / "eig.cbf")
    assert main(["convert", sdpa, cbf]) == 0
    back = str(tmp_path / "back.dat-s")
    assert main(["convert", cbf, back]) == 0
    capsys.readouterr()
    for path in (cbf, back):
        assert main(["solve", path, "--quiet", "--eps-abs", "1e-8", "--eps-rel", "1e-8"]) == 0
        assert float(_final_line(capsys.readouterr().out).split()[3]) == \
            pytest.approx(4.0, abs=1e-6)


def test_console_script_and_module(sdpa):
    script = os.path.join(os.path.dirname(sys.executable), "orv")
    for command in ([script], [sys.executable, "-m", "orv"]):
        run = subprocess.run(command + ["solve", sdpa, "--quiet"], capture_output=True,
                             text=True)
        assert run.returncode == 0, run.stderr
        assert run.stdout.startswith("status: SOLVED")
    run = subprocess.run([script, "--help"], capture_output=True, text=True)
    assert run.returncode == 0 and "convert" in run.stdout
