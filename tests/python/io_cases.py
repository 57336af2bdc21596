"""Shared pieces of the problem-file tests: writing a file from text, solving
a problem read from one tightly, and clarabel's optimum of an orv.Problem."""
import textwrap

import numpy as np

import orv
from helpers import Problem as RawProblem, solve_clarabel

TIGHT = dict(eps_abs=1e-9, eps_rel=1e-9, verbose=False, max_iters=200000)


def write_text(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text).lstrip("\n"))
    return path


def solve_file(pf, **settings):
    """Result of a tight solve of a ProblemFile and the file's objective."""
    res = orv.Solver(pf.problem, **{**TIGHT, **settings}).solve()
    return res, pf.file_objective(res.objective)


def clarabel_objective(problem):
    """clarabel's optimal c'x + ½x'Px of an orv.Problem."""
    raw = RawProblem(problem.A, problem.b, problem.c, problem.cones.to_dict(),
                     problem.full_P())
    status, obj, x = solve_clarabel(raw)
    assert status == "Solved", status
    return obj


def same_problem(p, q, rtol=0.0):
    """p and q hold the same data (to ``rtol`` for the packed entries)."""
    assert p.cones == q.cones
    for name in ("A", "P"):
        a, b = getattr(p, name), getattr(q, name)
        assert (a is None) == (b is None), name
        if a is not None:
            np.testing.assert_allclose(a.toarray(), b.toarray(), rtol=rtol, atol=0, err_msg=name)
    np.testing.assert_allclose(p.b, q.b, rtol=rtol, atol=0)
    np.testing.assert_allclose(p.c, q.c, rtol=rtol, atol=0)
