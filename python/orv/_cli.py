"""The ``orv`` command: solve a problem file, or convert one to another
format.

    orv solve FILE [--format F] [--eps-abs X] [--eps-rel X] [--max-iters N]
                   [--time-limit S] [--[no-]polish] [--threads N] [--log CSV]
                   [--plot PNG] [--json OUT] [--quiet]
    orv convert IN OUT [--from F] [--to F]
    orv --version

``solve`` first checks that every output it was asked for can be written
(the directories exist, the paths are writable, matplotlib is there for
--plot) and refuses at once otherwise, so that a solve is never lost to an
output that fails afterwards. It prints the solver's banner, progress and
summary (not with --quiet) and then one line with the status in words, the
objective in the file's terms (its sense and constant term) and the time.
Exit codes: 0 solved, 1 stopped by a limit (any inaccurate status), 2
infeasible or unbounded, 3 an error (a file that cannot be read, bad
arguments, an output that cannot be written, a failed solve), 130
interrupted by Ctrl-C.
"""
from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import re
import sys
import tempfile
import textwrap
import time
from typing import Any, List, Optional

EXIT_SOLVED, EXIT_INACCURATE, EXIT_NO_SOLUTION, EXIT_ERROR, EXIT_INTERRUPTED = 0, 1, 2, 3, 130

_READ_FORMATS = ("auto", "sdpa", "cbf", "mps", "orv")
_WRITE_FORMATS = ("auto", "sdpa", "cbf")
_NAMES = "it knows the names *.dat-s, *.cbf, *.mps and *.qps, each also with .gz"


class _Usage(Exception):
    """Bad command-line arguments, or an output that cannot be produced."""


class _Parser(argparse.ArgumentParser):
    # argparse exits with 2 on bad arguments; 2 means "infeasible" here
    def error(self, message: str):
        raise _Usage(f"{self.prog}: {message}")


def _parser() -> argparse.ArgumentParser:
    top = _Parser(prog="orv", description="Solve or convert conic problem files (SDPA "
                  ".dat-s, CBF, free MPS/QPS, the solver's raw data file).",
                  epilog="exit codes of solve: 0 solved, 1 stopped by a limit, 2 infeasible "
                  "or unbounded, 3 error, 130 interrupted")
    top.add_argument("--version", action="store_true",
                     help="print the package and core versions and the BLAS in use")
    sub = top.add_subparsers(dest="command", parser_class=_Parser)
    s = sub.add_parser("solve", help="solve a problem file")
    s.add_argument("file", help="the problem file")
    s.add_argument("--format", choices=_READ_FORMATS, default="auto",
                   help="format of the file (default: from its name, *.dat-s, *.cbf, *.mps "
                   "or *.qps, each also with .gz, or for the raw data file its first bytes)")
    s.add_argument("--eps-abs", type=float, help="absolute tolerance")
    s.add_argument("--eps-rel", type=float, help="relative tolerance")
    s.add_argument("--max-iters", type=int, help="iteration limit")
    s.add_argument("--time-limit", type=float,
                   help="time limit in seconds, counted from the start: reading the file "
                        "and the set-up take their share")
    s.add_argument("--polish", action=argparse.BooleanOptionalAction, default=None,
                   help="polish the solution (zero, nonnegative and box cones; on unless the "
                   "file's settings or --no-polish turn it off)")
    s.add_argument("--threads", type=int, help="BLAS/OpenMP threads")
    s.add_argument("--no-facial-reduction", action="store_true",
                   help="solve a semidefinite program as given, without first dropping a "
                        "variable whose column (or a combination of columns) shows that the "
                        "dual has no interior")
    s.add_argument("--no-polish-psd", action="store_true",
                   help="iterate to the tolerances alone, without first solving to 1e-4 and "
                        "polishing that point by fixing each semidefinite block's faces")
    s.add_argument("--no-psd-switch", action="store_true",
                   help="let a semidefinite solve that stalls run on to its limit instead of "
                        "going on with each block equilibrated by a congruence")
    s.add_argument("--log", metavar="CSV", help="write the per-iteration log to CSV")
    s.add_argument("--plot", metavar="PNG", help="plot the residuals and their tolerances "
                   "to PNG (or another format matplotlib writes; needs matplotlib)")
    s.add_argument("--json", metavar="OUT", help="write the status, objective and solution "
                   "to OUT as JSON")
    s.add_argument("--quiet", action="store_true", help="print only the final line")
    c = sub.add_parser("convert", help="convert a problem file to another format")
    c.add_argument("input", help="the file to read")
    c.add_argument("output", help="the file to write")
    c.add_argument("--from", dest="source", choices=_READ_FORMATS, default="auto",
                   help="format of the input (default: from its name)")
    c.add_argument("--to", dest="target", choices=_WRITE_FORMATS, default="auto",
                   help="format of the output (default: from its name)")
    return top


# ------------------------------------------------ outputs, checked up front

def _check_writable(option: str, path: str) -> None:
    """Refuse a path the command could not write: its directory is missing,
    it is a directory, or it (or its directory) is not writable."""
    if os.path.isdir(path):
        raise _Usage(f"{option} {path}: is a directory")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise _Usage(f"{option} {path}: the directory {folder} does not exist")
    if os.path.exists(path):
        if not os.access(path, os.W_OK):
            raise _Usage(f"{option} {path}: the file is not writable")
    elif not os.access(folder, os.W_OK | os.X_OK):
        raise _Usage(f"{option} {path}: cannot create files in {folder}")


def _plot_canvas(path: str):
    """A figure to plot on, made before solving so that a missing matplotlib
    or a file type it cannot write is refused at once."""
    os.environ.setdefault("MPLBACKEND", "Agg")
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise _Usage("--plot needs matplotlib, which is not installed: "
                     "pip install matplotlib (or pip install 'orv[plot]')") from None
    except Exception as exc:  # a back end named in MPLBACKEND that does not load
        raise _Usage(f"--plot: matplotlib cannot start its back end: {exc}") from None
    fig = plt.figure()
    kind = os.path.splitext(path)[1].lstrip(".").lower()
    types = fig.canvas.get_supported_filetypes()
    if kind not in types:
        plt.close(fig)
        raise _Usage(f"--plot {path}: matplotlib writes {', '.join(sorted(types))}, "
                     f"not {kind or 'a file without an extension'}")
    return fig


def _check_outputs(args) -> Any:
    """Check every requested output before anything is solved; returns the
    figure for --plot (None without it)."""
    seen = {os.path.realpath(args.file): "the problem file"}
    for option, path in (("--log", args.log), ("--plot", args.plot), ("--json", args.json)):
        if not path:
            continue
        real = os.path.realpath(path)
        if real in seen:
            raise _Usage(f"{seen[real]} and {option} both name {path}")
        seen[real] = option
        _check_writable(option, path)
    return _plot_canvas(args.plot) if args.plot else None


def _format_of(path: str, given: str, option: str, choices) -> str:
    """The format the user gave, or the one the name tells; a name that
    tells none is refused with the option and its values."""
    if given != "auto":
        return given
    import orv

    try:
        return orv.io.guess_format(path)
    except ValueError:
        if option == "--format" and not os.path.exists(path):
            raise OSError(f"{path}: no such file") from None
        raise _Usage(f"{path}: cannot tell the format from the name; give {option} with one "
                     f"of {', '.join(choices[1:])} ({_NAMES})") from None


# ------------------------------------------------ the solver's printed summary

class _WithoutObjectiveLine:
    """Stands in for sys.stdout during a verbose solve and leaves out the
    core's ``objective = ...`` line and the rule after it: that value is the
    minimised form without the file's constant term and averages the primal
    and dual objectives, so beside the command's own line it would be a
    second, different objective."""

    _OBJECTIVE = re.compile(r"^objective = ")

    def __init__(self, target) -> None:
        self._target = target
        self._pending = ""
        self._skip_rule = False

    def write(self, text: str) -> int:
        self._pending += text
        *lines, self._pending = self._pending.split("\n")
        for line in lines:
            if self._OBJECTIVE.match(line):
                self._skip_rule = True
                continue
            if self._skip_rule and set(line) == {"-"}:
                self._skip_rule = False
                continue
            self._skip_rule = False
            self._target.write(line + "\n")
        return len(text)

    def flush(self) -> None:
        if self._pending:
            self._target.write(self._pending)
            self._pending = ""
        self._target.flush()

    def __getattr__(self, name):
        return getattr(self._target, name)


# ------------------------------------------------ the final line

def _final_line(result, objective: float) -> str:
    """The status in words (a limit reads as a limit, with how far its best
    point is from the tolerances), the file's objective and the time."""
    words = f"status: {result.status_line}"
    if math.isfinite(objective):
        words += f"  {result.objective_label}: {objective:.10g}"
    seconds = result.setup_time + result.solve_time
    return f"{words}  time: {seconds:.3g} s  ({result.iterations} iterations)"


def _plain(value: Any) -> Any:
    """A JSON-ready copy: arrays to lists, non-finite numbers to null."""
    import numpy as np

    if isinstance(value, np.ndarray):
        return [_plain(v) for v in value.tolist()]
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        value = float(value)
        return value if math.isfinite(value) else None
    return value


def _exit_code(status) -> int:
    name = status.name
    if name.endswith("_INACCURATE"):
        return EXIT_INACCURATE
    if name == "SOLVED":
        return EXIT_SOLVED
    if name in ("INFEASIBLE", "UNBOUNDED"):
        return EXIT_NO_SOLUTION
    return EXIT_ERROR


def _solve(args) -> int:
    import orv
    from ._solver import solve_once

    started = time.perf_counter()
    figure = _check_outputs(args)
    fmt = _format_of(args.file, args.format, "--format", _READ_FORMATS)
    pf = orv.io.read(args.file, format=fmt)
    changes = {"verbose": not args.quiet}
    for name, value in (("eps_abs", args.eps_abs), ("eps_rel", args.eps_rel),
                        ("max_iters", args.max_iters), ("time_limit_secs", args.time_limit),
                        ("threads", args.threads)):
        if value is not None:
            changes[name] = value
    if args.polish is not None:
        changes["polish"] = args.polish
    if args.no_facial_reduction:
        changes["facial_reduction"] = False
    if args.no_polish_psd:
        changes["polish_psd"] = False
    if args.no_psd_switch:
        changes["psd_switch"] = False
    log = args.log
    scratch = None
    if figure is not None and not log:
        scratch = tempfile.TemporaryDirectory()
        log = os.path.join(scratch.name, "log.csv")
    if log:
        changes["log_csv_filename"] = log
    settings = (pf.settings or orv.Settings()).replace(**changes)
    stdout = sys.stdout
    try:
        if settings.verbose:
            sys.stdout = _WithoutObjectiveLine(stdout)
        try:
            result = solve_once(pf.problem, settings, started)
        finally:
            if sys.stdout is not stdout:
                sys.stdout.flush()
                sys.stdout = stdout
        objective = pf.file_objective(result.objective)
        if figure is not None:
            ax = orv.plot_log(log, ax=figure.add_subplot(),
                              tolerances=(settings.eps_abs, settings.eps_rel),
                              title=textwrap.fill(f"{os.path.basename(args.file)}: "
                                                  f"{result.status_line}", 70))
            figure.tight_layout()
            figure.savefig(args.plot, dpi=120)
            del ax
    finally:
        if scratch is not None:
            scratch.cleanup()
    print(_final_line(result, objective))
    if args.json:
        record = {
            "file": pf.path, "format": pf.format, "status": result.status.name,
            "status_code": int(result.status), "objective": objective,
            "solver_objective": result.objective, "dual_objective": result.dual_objective,
            "iterations": result.iterations, "setup_time": result.setup_time,
            "solve_time": result.solve_time, "variable_names": pf.variable_names,
            "x": result.x, "y": result.y, "s": result.s, "info": result.info,
            "status_line": result.status_line,
            # how far a limit's point is, and what only the relative
            # criterion let through (residual, tolerance, the norm behind it)
            "limit": result.limit, "tolerance_ratio": result.tolerance_ratio,
            "relative_only": [dataclasses.asdict(r) for r in result.relative_only],
        }
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(_plain(record), f, indent=1)
            f.write("\n")
    return _exit_code(result.status)


def _convert(args) -> int:
    import orv

    source = _format_of(args.input, args.source, "--from", _READ_FORMATS)
    target = _format_of_output(args.output, args.target)
    _check_writable("output", args.output)
    pf = orv.io.read(args.input, format=source)
    orv.io.write(pf, args.output, format=target)
    p = pf.problem
    print(f"wrote {args.output}: {p.n} variables, {p.m} rows")
    return EXIT_SOLVED


def _format_of_output(path: str, given: str) -> str:
    if given != "auto":
        return given
    import orv

    try:  # the name alone: the file to write may not exist yet
        return orv.io.guess_format(path)
    except ValueError:
        raise _Usage(f"{path}: cannot tell the format from the name; give --to with one of "
                     f"{', '.join(_WRITE_FORMATS[1:])} (it knows the names *.dat-s and "
                     f"*.cbf)") from None


def main(argv: Optional[List[str]] = None) -> int:
    """Run the command with ``argv`` (default: the process's arguments) and
    return its exit code."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
        if not args.version and args.command is None:
            raise _Usage("orv: give a command: solve, convert (or --version, --help)")
    except _Usage as exc:
        print(exc, file=sys.stderr)
        return EXIT_ERROR
    except SystemExit as exc:  # --help
        return int(exc.code or 0)
    import orv

    if args.version:
        print(orv.versions(text=True))
        return EXIT_SOLVED
    try:
        return _solve(args) if args.command == "solve" else _convert(args)
    except _Usage as exc:
        print(f"orv: error: {exc}", file=sys.stderr)
        return EXIT_ERROR
    except KeyboardInterrupt:
        print("orv: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except (orv.SolverError, ValueError, TypeError, OSError, ImportError) as exc:
        print(f"orv: error: {exc}", file=sys.stderr)
        return EXIT_ERROR


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
