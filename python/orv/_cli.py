"""The ``orv`` command: solve a problem file, or convert one to another
format.

    orv solve FILE [--format F] [--eps-abs X] [--eps-rel X] [--max-iters N]
                   [--time-limit S] [--polish] [--threads N] [--log CSV]
                   [--plot PNG] [--json OUT] [--quiet]
    orv convert IN OUT [--from F] [--to F]

``solve`` prints the solver's banner, progress and summary (not with
--quiet) and then one line with the status, the objective in the file's
terms (its sense and constant term) and the time. Exit codes: 0 solved, 1
stopped by a limit (any inaccurate status), 2 infeasible or unbounded, 3 an
error (a file that cannot be read, bad arguments, a failed solve), 130
interrupted by Ctrl-C.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import sys
import tempfile
from typing import Any, List, Optional

EXIT_SOLVED, EXIT_INACCURATE, EXIT_NO_SOLUTION, EXIT_ERROR, EXIT_INTERRUPTED = 0, 1, 2, 3, 130

_READ_FORMATS = ("auto", "sdpa", "cbf", "mps", "orv")
_WRITE_FORMATS = ("auto", "sdpa", "cbf")


class _Usage(Exception):
    """Bad command-line arguments."""


class _Parser(argparse.ArgumentParser):
    # argparse exits with 2 on bad arguments; 2 means "infeasible" here
    def error(self, message: str):
        raise _Usage(f"{self.prog}: {message}")


def _parser() -> argparse.ArgumentParser:
    top = _Parser(prog="orv", description="Solve or convert conic problem files (SDPA "
                  ".dat-s, CBF, free MPS/QPS, the solver's raw data file).",
                  epilog="exit codes of solve: 0 solved, 1 inaccurate, 2 infeasible or "
                  "unbounded, 3 error, 130 interrupted")
    sub = top.add_subparsers(dest="command", parser_class=_Parser, required=True)
    s = sub.add_parser("solve", help="solve a problem file")
    s.add_argument("file", help="the problem file")
    s.add_argument("--format", choices=_READ_FORMATS, default="auto",
                   help="format of the file (default: from its name or its first bytes)")
    s.add_argument("--eps-abs", type=float, help="absolute tolerance")
    s.add_argument("--eps-rel", type=float, help="relative tolerance")
    s.add_argument("--max-iters", type=int, help="iteration limit")
    s.add_argument("--time-limit", type=float, help="time limit in seconds")
    s.add_argument("--polish", action="store_true",
                   help="polish the solution (zero, nonnegative and box cones)")
    s.add_argument("--threads", type=int, help="BLAS/OpenMP threads")
    s.add_argument("--log", metavar="CSV", help="write the per-iteration log to CSV")
    s.add_argument("--plot", metavar="PNG", help="plot the residuals to PNG (needs matplotlib)")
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
    if status.is_inaccurate:
        return EXIT_INACCURATE
    if status.is_optimal:
        return EXIT_SOLVED
    if status.is_infeasible or status.is_unbounded:
        return EXIT_NO_SOLUTION
    return EXIT_ERROR


def _solve(args) -> int:
    import orv

    pf = orv.io.read(args.file, format=args.format)
    changes = {"verbose": not args.quiet}
    for name, value in (("eps_abs", args.eps_abs), ("eps_rel", args.eps_rel),
                        ("max_iters", args.max_iters), ("time_limit_secs", args.time_limit),
                        ("threads", args.threads)):
        if value is not None:
            changes[name] = value
    if args.polish:
        changes["polish"] = True
    log = args.log
    scratch = None
    if args.plot and not log:
        scratch = tempfile.TemporaryDirectory()
        log = os.path.join(scratch.name, "log.csv")
    if log:
        changes["log_csv_filename"] = log
    settings = (pf.settings or orv.Settings()).replace(**changes)
    try:
        result = orv.Solver(pf.problem, settings).solve()
        if args.plot:
            os.environ.setdefault("MPLBACKEND", "Agg")
            ax = orv.plot_log(log)
            ax.figure.savefig(args.plot, dpi=120)
    finally:
        if scratch is not None:
            scratch.cleanup()
    objective = pf.file_objective(result.objective)
    seconds = result.setup_time + result.solve_time
    print(f"status: {result.status.name}  objective: {objective:.10g}  "
          f"time: {seconds:.3g} s  ({result.iterations} iterations)")
    if args.json:
        record = {
            "file": pf.path, "format": pf.format, "status": result.status.name,
            "status_code": int(result.status), "objective": objective,
            "solver_objective": result.objective, "dual_objective": result.dual_objective,
            "iterations": result.iterations, "setup_time": result.setup_time,
            "solve_time": result.solve_time, "variable_names": pf.variable_names,
            "x": result.x, "y": result.y, "s": result.s, "info": result.info,
        }
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(_plain(record), f, indent=1)
            f.write("\n")
    return _exit_code(result.status)


def _convert(args) -> int:
    import orv

    pf = orv.io.read(args.input, format=args.source)
    orv.io.write(pf, args.output, format=None if args.target == "auto" else args.target)
    p = pf.problem
    print(f"wrote {args.output}: {p.n} variables, {p.m} rows")
    return EXIT_SOLVED


def main(argv: Optional[List[str]] = None) -> int:
    """Run the command with ``argv`` (default: the process's arguments) and
    return its exit code."""
    try:
        args = _parser().parse_args(argv)
    except _Usage as exc:
        print(exc, file=sys.stderr)
        return EXIT_ERROR
    except SystemExit as exc:  # --help
        return int(exc.code or 0)
    import orv

    try:
        return _solve(args) if args.command == "solve" else _convert(args)
    except KeyboardInterrupt:
        print("orv: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except (orv.SolverError, ValueError, TypeError, OSError, ImportError) as exc:
        print(f"orv: error: {exc}", file=sys.stderr)
        return EXIT_ERROR


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
