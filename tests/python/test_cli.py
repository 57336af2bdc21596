"""The `orv` command: exit codes for solved, inaccurate, infeasible and
malformed files and bad arguments; the final line, the JSON record, the log
and plot; outputs refused before solving; conversion between formats; the
version line, missing dependencies and the installed entry points."""
import json
import os
import re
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


def _objective(line):
    return float(re.search(r"objective: (\S+)", line).group(1))


def test_solved_prints_summary_and_final_line(sdpa, capsys):
    assert main(["solve", sdpa, "--eps-abs", "1e-8", "--eps-rel", "1e-8"]) == 0
    out = capsys.readouterr().out
    assert "iter |" in out and "timings:" in out  # the solver's own table and summary
    assert _final_line(out).startswith("status: solved  objective: ")
    assert _objective(_final_line(out)) == pytest.approx(4.0, abs=1e-6)


# maximise x + 10 subject to x <= 2: the solver minimises -x, its summary's
# objective would read -2, the file's is 12
MAX_WITH_CONSTANT = """
    NAME maxconst
    OBJSENSE MAX
    ROWS
     N  obj
     L  cap
    COLUMNS
        x  obj  1  cap  1
    RHS
        rhs  obj  -10  cap  2
    ENDATA
"""


def test_one_objective_is_printed_the_files(tmp_path, capsys):
    path = str(write_text(tmp_path, "maxconst.mps", MAX_WITH_CONSTANT))
    assert main(["solve", path, "--eps-abs", "1e-8", "--eps-rel", "1e-8"]) == 0
    out = capsys.readouterr().out
    assert len(re.findall(r"objective", out)) == 1, out
    assert _objective(_final_line(out)) == pytest.approx(12.0, abs=1e-6)
    # the summary still closes with its rule, and nothing is lost around it
    assert out.splitlines()[-2] == "-" * 66 and "timings:" in out


# a limit reads as a limit; its objective is labelled by how far the point
# is from the tolerances (100 times or more: not a solution)
@pytest.mark.parametrize("args, words, label", [
    (["--max-iters", "3"], "status: iteration limit reached (best point: residuals",
     "not a solution)  objective at the last point: "),
    (["--time-limit", "1e-9"], "status: time limit reached (best point: residuals",
     "not a solution)  objective at the last point: "),
    (["--max-iters", "100", "--eps-abs", "1e-9", "--eps-rel", "1e-9"],
     "status: iteration limit reached (best point: residuals", "objective at the best point: "),
])
def test_limits_read_as_limits(sdpa, capsys, args, words, label):
    # the iteration alone, as it stops at the limit: the polish of the
    # semidefinite blocks finishes this small problem from any of these points
    assert main(["solve", sdpa, "--quiet", "--no-polish-psd", *args]) == 1
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.startswith(words) and label in out, out
    assert "solved" not in out
    far = "not a solution" in out
    assert far == (label != "objective at the best point: ")


def test_infeasible_and_errors(tmp_path, capsys):
    path = str(write_text(tmp_path, "inf.mps", INFEASIBLE_MPS))
    assert main(["solve", path, "--quiet"]) == 2
    line = capsys.readouterr().out
    assert line.startswith("status: infeasible  time: ") and "objective" not in line
    bad = str(write_text(tmp_path, "bad.cbf", "VER\n9\n"))
    assert main(["solve", bad]) == 3
    err = capsys.readouterr().err
    assert f"{bad}, line 2: VER:" in err
    assert main(["solve", str(tmp_path / "missing.cbf")]) == 3
    assert main(["solve"]) == 3                          # a usage error is not "infeasible"
    assert main(["solve", path, "--max-iters", "x"]) == 3
    assert main(["convert", path, str(tmp_path / "out.mps")]) == 3  # no MPS writer
    assert "no writer" in capsys.readouterr().err


@pytest.mark.parametrize("args, option, values", [
    (["solve", "{dir}/p.txt"], "--format", "sdpa, cbf, mps, orv"),
    (["convert", "{dir}/p.txt", "{dir}/out.cbf"], "--from", "sdpa, cbf, mps, orv"),
    (["convert", "{sdpa}", "{dir}/out.txt"], "--to", "sdpa, cbf"),
])
def test_a_name_that_tells_no_format_names_the_option_and_its_values(
        tmp_path, sdpa, capsys, args, option, values):
    write_text(tmp_path, "p.txt", SDPA)
    args = [a.format(dir=tmp_path, sdpa=sdpa) for a in args]
    assert main(args) == 3
    err = capsys.readouterr().err
    assert f"give {option} with one of {values} (" in err, err
    assert not (tmp_path / "out.cbf").exists() and not (tmp_path / "out.txt").exists()


def test_convert_refusal_matches_the_readme(tmp_path, capsys):
    # the README's example: the exponential-cone file cannot be written as SDPA
    data = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "data")
    assert main(["convert", os.path.join(data, "exp_entropy.cbf"),
                 str(tmp_path / "entropy.dat-s")]) == 3
    message = capsys.readouterr().err.strip()
    assert message.startswith("orv: error: ")
    readme = open(os.path.join(data, "..", "..", "README.md"), encoding="utf-8").read()
    assert " ".join(message.split()) in " ".join(readme.split())


@pytest.mark.parametrize("flags, polished", [([], 1), (["--polish"], 1), (["--no-polish"], 0)])
def test_polish_is_on_unless_turned_off(tmp_path, capsys, flags, polished):
    path = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "data",
                        "lp_transport.mps")
    out = tmp_path / "out.json"
    assert main(["solve", path, "--quiet", "--json", str(out), *flags]) == 0
    record = json.loads(out.read_text())
    assert record["info"]["polish"] == polished
    # the published optimum, to rounding when polished
    assert record["objective"] == pytest.approx(480.0, rel=1e-15 if polished else 1e-4)


def test_json_log_plot_and_format_flag(tmp_path, capsys):
    path = str(write_text(tmp_path, "eig.txt", SDPA))
    out = tmp_path / "out.json"
    log, png = tmp_path / "log.csv", tmp_path / "res.png"
    code = main(["solve", path, "--format", "sdpa", "--quiet", "--polish", "--threads", "1",
                 "--json", str(out), "--log", str(log), "--plot", str(png)])
    assert code == 0
    record = json.loads(out.read_text())
    assert record["status"] == "SOLVED" and record["format"] == "sdpa"
    assert record["status_line"] == "solved"
    assert record["limit"] is None and record["relative_only"] == []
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
    # a limit: which one, and how far its point is from the tolerances
    assert main(["solve", path, "--format", "sdpa", "--quiet", "--max-iters", "10",
                 "--json", str(out)]) == 1
    record = json.loads(out.read_text())
    assert record["limit"] == "max_iters" and record["tolerance_ratio"] > 1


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
        assert run.stdout.startswith("status: solved  objective: ")
    run = subprocess.run([script, "--help"], capture_output=True, text=True)
    assert run.returncode == 0 and "convert" in run.stdout


# outputs that cannot be written: each is refused before the file is read
# or solved, so the valid log given beside it is never created
@pytest.mark.parametrize("option, path, message", [
    ("--json", "{dir}/missing/out.json", "the directory {dir}/missing does not exist"),
    ("--log", "{dir}/missing/log.csv", "the directory {dir}/missing does not exist"),
    ("--plot", "{dir}/missing/res.png", "the directory {dir}/missing does not exist"),
    ("--json", "{dir}", "is a directory"),
    ("--plot", "{dir}/res.nosuchformat", "matplotlib writes"),
    ("--json", "{dir}/log.csv", "--log and --json both name"),
    ("--json", "{dir}/eig.dat-s", "the problem file and --json both name"),
])
def test_outputs_are_refused_before_solving(sdpa, tmp_path, capsys, option, path, message):
    if option == "--plot":
        pytest.importorskip("matplotlib")
    log = tmp_path / "log.csv"
    args = ["solve", sdpa, "--log", str(log), option, path.format(dir=tmp_path)]
    assert main(args) == 3
    captured = capsys.readouterr()
    assert captured.out == "" and not log.exists()
    assert captured.err.startswith("orv: error: ") and message.format(dir=tmp_path) in \
        captured.err, captured.err


def _without(module, args):
    """Run the command in a fresh interpreter in which ``module`` cannot be
    imported."""
    code = (f"import sys; sys.modules[{module!r}] = None; sys.argv = ['orv', *{args!r}]; "
            "from orv._cli import main; sys.exit(main())")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


@pytest.mark.parametrize("module", ["numpy", "scipy"])
def test_a_missing_dependency_is_one_line_naming_it(sdpa, module):
    run = _without(module, ["solve", sdpa])
    assert run.returncode != 0 and run.stdout == ""
    assert run.stderr.count("\n") == 1 and f"pip install {module}" in run.stderr, run.stderr


def test_plot_without_matplotlib_is_refused_before_solving(sdpa, tmp_path):
    out = tmp_path / "out.json"
    run = _without("matplotlib", ["solve", sdpa, "--plot", str(tmp_path / "r.png"),
                                  "--json", str(out)])
    assert run.returncode == 3 and run.stdout == "" and not out.exists()
    assert run.stderr.strip() == ("orv: error: --plot needs matplotlib, which is not "
                                  "installed: pip install matplotlib (or pip install "
                                  "'orv[plot]')")


def test_plot_shows_file_status_and_tolerances(sdpa, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt

    kept = []
    monkeypatch.setattr(plt.Figure, "savefig", lambda fig, *a, **k: kept.append(fig))
    assert main(["solve", sdpa, "--quiet", "--max-iters", "10",
                 "--plot", str(tmp_path / "r.png")]) == 1
    ax = kept[0].axes[0]
    assert ax.get_title().startswith("eig.dat-s: iteration limit reached")
    labels = {line.get_label() for line in ax.get_lines()}
    assert {"primal residual tolerance", "dual residual tolerance",
            "duality gap tolerance"} <= labels
    plt.close(kept[0])


def test_version_names_package_core_and_blas(capsys):
    assert main(["--version"]) == 0
    out = capsys.readouterr().out
    found = orv.versions()
    assert out.splitlines()[0] == f"orv {orv.__version__} (compiled core _orv_dense " \
        f"{found['core']})"
    # the BLAS named is a library the core's module is linked with
    blas_path = found["blas"].rsplit(", ", 1)[-1]
    assert os.path.isfile(blas_path) and out.splitlines()[1] == f"BLAS: {found['blas']}"
    ldd = subprocess.run(["ldd", orv._core.__file__], capture_output=True, text=True).stdout
    assert os.path.realpath(blas_path) in {os.path.realpath(p)
                                            for p in re.findall(r"=> (\S+)", ldd)}
