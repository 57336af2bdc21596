"""A box cone rewritten as nonnegative rows, for formats without one."""
from __future__ import annotations

import dataclasses

import numpy as np

from .._problem import Problem


def linearize_box(problem: Problem) -> Problem:
    """The same problem with its box cone {(t, x): t >= 0, t*l <= x <= t*u}
    replaced by the inequalities t >= 0, x_j - l_j t >= 0 (finite l_j) and
    u_j t - x_j >= 0 (finite u_j), placed after the nonnegative rows. The
    row t >= 0 is left out when it holds for every x (no coefficients and a
    nonnegative right-hand side). A problem without a box is returned as is.
    """
    cones = problem.cones
    if cones.box is None:
        return problem
    if cones.order is not None:  # rows listed in a free order: first the fixed order
        from .._problem import rows_of

        rows = cones.core_rows()
        cones = dataclasses.replace(cones, order=None)
        A, b = (problem.A, problem.b) if rows is None else (rows_of(problem.A, rows),
                                                            problem.b[rows])
        problem = Problem(P=problem.P, c=problem.c, A=A, b=b, cones=cones)
    import scipy.sparse as sp

    box = next(b for b in cones.blocks() if b.kind == "box")
    lower, upper = cones.box
    A = sp.csr_array(problem.A)
    b = problem.b
    t = box.rows.start
    At, bt = A[[t], :], b[t]
    blocks, rhs = [], []
    if A.indptr[t + 1] > A.indptr[t] or bt < 0:
        blocks.append(At)
        rhs.append(np.array([bt]))
    # entry j gives x_j - l_j t >= 0, then u_j t - x_j >= 0, for its finite bounds
    X, bx = A[t + 1:box.rows.stop, :], b[t + 1:box.rows.stop]
    has_lower, has_upper = np.flatnonzero(np.isfinite(lower)), np.flatnonzero(np.isfinite(upper))
    l, u = lower[has_lower], upper[has_upper]
    below = X[has_lower] - sp.csr_array(l[:, None]) @ At
    above = sp.csr_array(u[:, None]) @ At - X[has_upper]
    order = np.argsort(np.concatenate([2 * has_lower, 2 * has_upper + 1]), kind="stable")
    blocks.append(sp.vstack([below, above], format="csr")[order])
    rhs.append(np.concatenate([bx[has_lower] - l * bt, u * bt - bx[has_upper]])[order])
    head = cones.zero + cones.nonneg
    parts = [A[:head, :]] + blocks + [A[box.rows.stop:, :]]
    new_A = sp.vstack(parts, format="csc")
    new_b = np.concatenate([b[:head]] + rhs + [b[box.rows.stop:]])
    new_cones = dataclasses.replace(cones, nonneg=cones.nonneg + sum(B.shape[0] for B in blocks),
                                    box=None)
    return Problem(P=problem.P, c=problem.c, A=new_A, b=new_b, cones=new_cones)
