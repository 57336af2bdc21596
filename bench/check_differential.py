"""Differential check of the package's solve paths against reference solvers.

Small random and structured cone programs (LP, QP, second-order, exponential,
power and semidefinite cones; feasible, infeasible, unbounded, degenerate,
with wide bounds and at tiny and huge scales; semidefinite programs whose
dual has no interior, shown by a column or a combination of columns, solved,
infeasible and unbounded) go through every path of the
package: ``orv.solve``, a ``Solver`` re-used with ``update`` (b, c, both),
warm starts from a ``Result``, ``solve_batch``, ``sweep`` and the ``orv``
command on a written file. Each answer is compared with clarabel's (and
HiGHS's, through ``scipy.optimize.linprog``, for LPs):

- the status class (solved / infeasible / unbounded) must agree where both
  solvers finish;
- a SOLVED objective must match the reference to 1e-4 relative (at eps 1e-6);
- every SOLVED, INFEASIBLE or UNBOUNDED result must pass ``orv.verify`` (the
  point, or the certificate, checked in the caller's data);
- a limit status must not claim optimality.

A result whose status the references do not back is a fault: the script
prints each with the family, seed and path, and exits with 1 if there was
one. Limit statuses where the references solved are counted apart (they are
slow convergence, not a wrong answer).

    python bench/check_differential.py [--seeds N] [--families a,b] [--paths a,b]
                                       [--eps 1e-6] [--quiet]
"""
from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time
import warnings
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np
import scipy.sparse as sp

import orv

try:
    import clarabel
except ImportError:  # pragma: no cover
    clarabel = None

from scipy.optimize import linprog

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from helpers import assignment_relaxation_lmi  # noqa: E402

# ------------------------------------------------------------- cone sampling
#
# A problem is built from a list of blocks (kind, size); for each block an
# interior point of the cone (s0) and of its dual (y0) can be drawn, and a
# point of the dual cone for certificates.


def _interior(kind, size, rng, dual=False):
    if kind == "zero":
        return np.zeros(size) if not dual else rng.standard_normal(size)
    if kind == "nonneg":
        return rng.random(size) + 0.1
    if kind == "soc":
        x = rng.standard_normal(size - 1)
        return np.r_[np.linalg.norm(x) + rng.random() + 0.1, x]
    if kind == "psd":
        k = size
        F = rng.standard_normal((k, k))
        return orv.svec(F @ F.T + 0.1 * np.eye(k))
    if kind == "exp":
        if not dual:
            x, y = rng.standard_normal(), rng.random() + 0.2
            return np.array([x, y, y * math.exp(x / y) + rng.random() + 0.1])
        u, v = -(rng.random() + 0.2), rng.standard_normal()
        return np.array([u, v, -u * math.exp(v / u) / math.e + rng.random() + 0.1])
    if kind == "power":
        a = size
        x, y = rng.random() + 0.2, rng.random() + 0.2
        if dual:
            top = (x / a) ** a * (y / (1 - a)) ** (1 - a)
        else:
            top = x ** a * y ** (1 - a)
        return np.array([x, y, top * (2 * rng.random() - 1) * 0.9])
    raise ValueError(kind)


def _rows(kind, size):
    if kind == "psd":
        return size * (size + 1) // 2
    if kind in ("exp", "power"):
        return 3
    return size


def _cones(blocks) -> orv.Cones:
    zero = sum(s for k, s in blocks if k == "zero")
    nonneg = sum(s for k, s in blocks if k == "nonneg")
    return orv.Cones(zero=zero, nonneg=nonneg,
                     soc=[s for k, s in blocks if k == "soc"],
                     psd=[s for k, s in blocks if k == "psd"],
                     exp=sum(1 for k, _ in blocks if k == "exp"),
                     power=[s for k, s in blocks if k == "power"])


def _ordered(blocks):
    """Blocks in the core's fixed order (zero, nonneg, soc, psd, exp, power)."""
    rank = {"zero": 0, "nonneg": 1, "soc": 2, "psd": 3, "exp": 4, "power": 5}
    return sorted(blocks, key=lambda b: rank[b[0]])


def _sample(blocks, rng, dual=False):
    return np.concatenate([_interior(k, s, rng, dual) for k, s in blocks])


# ------------------------------------------------------------------ families

@dataclass
class Case:
    family: str
    seed: int
    problem: orv.Problem
    blocks: list
    box: Optional[Tuple[np.ndarray, np.ndarray]] = None
    # vectors for re-solves: b's and c's of neighbouring problems
    b_next: List[np.ndarray] = field(default_factory=list)
    c_next: List[np.ndarray] = field(default_factory=list)


def _feasible(rng, blocks, n, P=None, density=1.0, scale=(1.0, 1.0, 1.0)):
    """A primal and dual strictly feasible problem (bounded, attained), with
    neighbouring b's and c's of the same kind."""
    m = sum(_rows(k, s) for k, s in blocks)
    A = rng.standard_normal((m, n))
    if density < 1.0:
        A *= rng.random((m, n)) < density
        A[rng.integers(0, m, n), np.arange(n)] += 1.0  # no empty column
    Pm = None if P is None else P
    def vectors():
        x0 = rng.standard_normal(n)
        s0, y0 = _sample(blocks, rng), _sample(blocks, rng, dual=True)
        b = A @ x0 + s0
        c = -A.T @ y0 - (0 if Pm is None else Pm @ x0)
        return b, c
    b, c = vectors()
    more = [vectors() for _ in range(3)]
    sa, sb, sc = scale
    A, b, c = A * sa, b * sb * sa, c * sc * sa
    Ps = None if Pm is None else Pm * sc * sa * sa / sb if sb else Pm
    return (orv.Problem(Ps, c, sp.csc_matrix(A), b, _cones(blocks)),
            [v[0] * sb * sa for v in more], [v[1] * sc * sa for v in more])


def _infeasible(rng, blocks, n):
    """A y in K* with A'y = 0 and b'y = -1 (a Farkas certificate)."""
    m = sum(_rows(k, s) for k, s in blocks)
    y = _sample(blocks, rng, dual=True)
    A = rng.standard_normal((m, n))
    A -= np.outer(y, y @ A) / (y @ y)
    b = rng.standard_normal(m)
    b -= y * (b @ y + 1.0) / (y @ y)
    c = rng.standard_normal(n)
    return orv.Problem(None, c, sp.csc_matrix(A), b, _cones(blocks))


def _unbounded(rng, blocks, n, quadratic=False):
    """A direction d with A d + s_d = 0, s_d in K, c'd = -1 (and P d = 0),
    from a feasible point."""
    m = sum(_rows(k, s) for k, s in blocks)
    d = rng.standard_normal(n)
    sd = _sample(blocks, rng)
    A = rng.standard_normal((m, n))
    A -= np.outer(A @ d + sd, d) / (d @ d)
    x0, s0 = rng.standard_normal(n), _sample(blocks, rng)
    b = A @ x0 + s0
    c = rng.standard_normal(n)
    c -= d * (c @ d + 1.0) / (d @ d)
    P = None
    if quadratic:
        F = rng.standard_normal((n, max(n - 2, 1)))
        F -= np.outer(d, d @ F) / (d @ d)
        P = F @ F.T
    return orv.Problem(P, c, sp.csc_matrix(A), b, _cones(blocks))


def _lp_blocks(rng):
    return [("zero", int(rng.integers(0, 3))), ("nonneg", int(rng.integers(4, 12)))]


def _psd_posdef(rng, n):
    F = rng.standard_normal((n, n))
    return F @ F.T + 0.1 * np.eye(n)


def fam_lp(rng):
    blocks = _lp_blocks(rng)
    n = int(rng.integers(2, 8))
    p, bs, cs = _feasible(rng, blocks, n)
    return p, blocks, bs, cs


def fam_lp_sparse(rng):
    blocks = [("zero", 2), ("nonneg", 12)]
    p, bs, cs = _feasible(rng, blocks, 8, density=0.3)
    return p, blocks, bs, cs


def fam_qp(rng):
    blocks = _lp_blocks(rng)
    n = int(rng.integers(2, 8))
    F = rng.standard_normal((n, max(1, n // 2)))
    p, bs, cs = _feasible(rng, blocks, n, P=F @ F.T)
    return p, blocks, bs, cs


def fam_socp(rng):
    blocks = _ordered([("zero", 1), ("nonneg", 3), ("soc", int(rng.integers(2, 5))),
                       ("soc", int(rng.integers(3, 6)))])
    p, bs, cs = _feasible(rng, blocks, int(rng.integers(3, 7)))
    return p, blocks, bs, cs


def fam_exp(rng):
    blocks = _ordered([("nonneg", 2)] + [("exp", 0)] * int(rng.integers(1, 4)))
    p, bs, cs = _feasible(rng, blocks, int(rng.integers(2, 6)))
    return p, blocks, bs, cs


def fam_power(rng):
    blocks = _ordered([("nonneg", 2)] + [("power", float(rng.uniform(0.15, 0.85)))
                                          for _ in range(int(rng.integers(1, 4)))])
    p, bs, cs = _feasible(rng, blocks, int(rng.integers(2, 6)))
    return p, blocks, bs, cs


def fam_psd(rng):
    blocks = _ordered([("zero", 1), ("nonneg", 2), ("psd", int(rng.integers(2, 5)))])
    p, bs, cs = _feasible(rng, blocks, int(rng.integers(2, 7)))
    return p, blocks, bs, cs


def fam_mixed(rng):
    blocks = _ordered([("zero", 1), ("nonneg", 2), ("soc", 3), ("psd", 2), ("exp", 0),
                       ("power", 0.4)])
    F = rng.standard_normal((5, 2))
    p, bs, cs = _feasible(rng, blocks, 5, P=F @ F.T)
    return p, blocks, bs, cs


def fam_infeasible(rng):
    kinds = [_lp_blocks(rng),
             _ordered([("nonneg", 3), ("soc", 4)]),
             _ordered([("nonneg", 2), ("exp", 0), ("exp", 0)]),
             _ordered([("nonneg", 2), ("power", 0.3)]),
             _ordered([("nonneg", 1), ("psd", 3)])]
    blocks = kinds[int(rng.integers(0, len(kinds)))]
    n = int(rng.integers(2, 6))
    p = _infeasible(rng, blocks, n)
    # a feasible b for a re-used solver to move to (and back)
    fb = p.A @ rng.standard_normal(n) + _sample(blocks, rng)
    return p, blocks, [fb], []


def fam_unbounded(rng):
    kinds = [_lp_blocks(rng),
             _ordered([("nonneg", 3), ("soc", 4)]),
             _ordered([("nonneg", 2), ("exp", 0), ("exp", 0)]),
             _ordered([("nonneg", 2), ("power", 0.6)]),
             _ordered([("nonneg", 1), ("psd", 3)])]
    pick = int(rng.integers(0, len(kinds)))
    blocks = kinds[pick]
    n = int(rng.integers(3, 7))
    p = _unbounded(rng, blocks, n, quadratic=pick == 0 and rng.random() < 0.5)
    # a bounded c (dual feasible) for a re-used solver to move to
    bc = -p.A.T @ _sample(blocks, rng, dual=True) - (0 if p.P is None else p.P @ np.zeros(n))
    return p, blocks, [], [bc]


def fam_degenerate(rng):
    """LPs with duplicated rows, an optimal face (c a combination of few
    rows, many tight rows at the solution) or no cost at all."""
    n = int(rng.integers(2, 6))
    m = int(rng.integers(n + 1, 3 * n + 2))
    A = rng.standard_normal((m, n))
    x0 = rng.standard_normal(n)
    s0 = np.where(rng.random(m) < 0.6, 0.0, rng.random(m))  # many tight rows
    y0 = np.where(s0 == 0, np.where(rng.random(m) < 0.5, rng.random(m), 0.0), 0.0)
    what = int(rng.integers(0, 3))
    if what == 0:
        k = int(rng.integers(1, m))
        A = np.vstack([A, A[:k] * 2.0])
        s0, y0 = np.r_[s0, s0[:k]], np.r_[y0, np.zeros(k)]
        m += k
    c = -A.T @ y0 if what != 2 else np.zeros(n)
    b = A @ x0 + s0 * (2.0 if what == 0 else 1.0)
    if what == 0:
        b = A @ x0 + np.r_[s0[:m - k], 2.0 * s0[:k]]
    blocks = [("zero", 0), ("nonneg", m)]
    nb = [A @ (x0 + 0.1 * rng.standard_normal(n)) + (b - A @ x0) for _ in range(2)]
    return orv.Problem(None, c, sp.csc_matrix(A), b, _cones(blocks)), blocks, nb, []


def fam_wide(rng):
    """Boxes and right-hand sides of 1e4 to 1e8 that the solution reaches."""
    n = int(rng.integers(2, 5))
    U = 10.0 ** float(rng.integers(4, 9))
    kind = int(rng.integers(0, 3))
    if kind == 0:   # a box cone of n entries, cost pushing to the bounds
        lo = np.where(rng.random(n) < 0.5, -U, 0.0)
        hi = np.where(rng.random(n) < 0.5, U, 1.0)
        A = np.vstack([np.zeros((1, n)), -np.eye(n)])
        b = np.r_[1.0, np.zeros(n)]
        c = rng.standard_normal(n)
        cones = orv.Cones(box=(lo, hi))
        blocks = [("box", n)]
        p = orv.Problem(None, c, sp.csc_matrix(A), b, cones)
        return p, blocks, [], [rng.standard_normal(n) for _ in range(2)]
    if kind == 1:   # x <= U rows (nonneg), plus a sum row
        A = np.vstack([np.eye(n), -np.eye(n), np.ones((1, n))])
        b = np.r_[U * (rng.random(n) + 0.5), np.zeros(n), U * n]
        c = -(rng.random(n) + 0.1)
        blocks = [("nonneg", 2 * n + 1)]
        p = orv.Problem(None, c, sp.csc_matrix(A), b, _cones(blocks))
        return p, blocks, [b * (1 + 0.1 * rng.random())], [c * (1 + 0.1 * rng.random(n))]
    # a QP whose optimum sits at a wide bound
    A = np.vstack([np.eye(n), -np.eye(n)])
    b = np.r_[U * np.ones(n), U * np.ones(n)]
    P = np.eye(n)
    c = -2 * U * (rng.random(n) + 1.0)
    blocks = [("nonneg", 2 * n)]
    p = orv.Problem(P, c, sp.csc_matrix(A), b, _cones(blocks))
    return p, blocks, [b * 0.5], [c * 0.5]


def fam_box(rng):
    """A box cone beside nonnegative rows: x in [lo, hi] (some infinite) with
    random rows A x <= b."""
    n = int(rng.integers(2, 6))
    lo = np.where(rng.random(n) < 0.3, -np.inf, -rng.random(n) - 0.1)
    hi = np.where(rng.random(n) < 0.3, np.inf, rng.random(n) + 0.1)
    G = rng.standard_normal((3, n))
    x0 = np.clip(0.2 * rng.standard_normal(n), np.maximum(lo, -0.05), np.minimum(hi, 0.05))
    h = G @ x0 + rng.random(3) + 0.1
    A = np.vstack([G, np.zeros((1, n)), -np.eye(n)])
    b = np.r_[h, 1.0, np.zeros(n)]
    F = rng.standard_normal((n, 1))
    P = F @ F.T if rng.random() < 0.5 else None
    c = rng.standard_normal(n)
    p = orv.Problem(P, c, sp.csc_matrix(A), b, orv.Cones(nonneg=3, box=(lo, hi)))
    # a new b that also scales the box (its scale entry's b 2)
    return p, [("nonneg", 3), ("box", n)], [np.r_[h * 1.5, 2.0, np.zeros(n)]], \
        [rng.standard_normal(n) for _ in range(2)]


def fam_free_order(rng):
    """Cones given as a list in a free order (the solver permutes the rows)."""
    blocks = [("soc", 3), ("nonneg", 3), ("exp", 0), ("zero", 1), ("power", 0.7), ("psd", 2)]
    order = [blocks[i] for i in rng.permutation(len(blocks))]
    p, bs, cs = _feasible(rng, order, int(rng.integers(3, 6)))
    listed = [("exp", 1) if k == "exp" else ("power", [a]) if k == "power" else
            ("soc", [a]) if k == "soc" else ("psd", [a]) if k == "psd" else (k, a)
            for k, a in order]
    cones = orv.Cones.from_list(listed)
    q = orv.Problem(None, p.c, p.A, p.b, cones)
    return q, order, bs, cs


def fam_dual_cones(rng):
    """Dual exponential and dual power cones."""
    n = int(rng.integers(2, 5))
    blocks = [("nonneg", 2), ("dexp", 0), ("dpower", 0.35)]
    m = 8
    A = rng.standard_normal((m, n))

    def inner(kind, a, dual):
        # a point of the interior of a cone (dual=False) or of its dual
        if kind == "dexp":
            return _interior("exp", 0, rng, dual=not dual)
        if kind == "dpower":
            v = _interior("power", a, rng, dual=not dual)
            return v
        return _interior(kind, a, rng, dual)

    def vec(dual):
        return np.concatenate([inner(k, a, dual) for k, a in blocks])

    def vectors():
        x0 = rng.standard_normal(n)
        return A @ x0 + vec(False), -A.T @ vec(True)
    b, c = vectors()
    more = [vectors() for _ in range(2)]
    p = orv.Problem(None, c, sp.csc_matrix(A), b, orv.Cones(nonneg=2, dual_exp=1, power=[-0.35]))
    return p, blocks, [v[0] for v in more], [v[1] for v in more]


def fam_gpp(rng):
    """The dual of a small equipartition: max 1'x s.t. C - Diag(x) - x_J J
    psd; its own dual (X with diag(X) = 1, <J, X> = 0) has no interior."""
    return _equipartition(rng, int(rng.integers(4, 8)))


def _equipartition(rng, k):
    W = np.triu((rng.random((k, k)) < 0.5) * rng.random((k, k)), 1)
    W = W + W.T
    C = np.diag(W.sum(1)) - W  # the Laplacian
    cols = []
    for i in range(k):
        E = np.zeros((k, k)); E[i, i] = 1.0
        cols.append(orv.svec(E))
    cols.append(orv.svec(np.ones((k, k))))
    A = np.column_stack(cols)
    c = np.r_[-np.ones(k), 0.0]
    p = orv.Problem(None, c, sp.csc_matrix(A), orv.svec(C), orv.Cones(psd=[k]))
    W2 = W * (0.5 + rng.random((k, k))); W2 = np.triu(W2, 1); W2 = W2 + W2.T
    C2 = np.diag(W2.sum(1)) - W2
    # a cost on the dropped variable (the reduction no longer holds) and back
    return p, [("psd", k)], [orv.svec(C2)], [np.r_[-np.ones(k), 0.5], c]


def fam_gpp_free_order(rng):
    """The equipartition with a bound row on the dropped variable and an
    equality, the cones listed with the semidefinite block first."""
    p, blocks, bs, cs = fam_gpp(rng)
    k = blocks[0][1]
    n = p.n
    A = sp.vstack([sp.csc_matrix(p.A), sp.csc_matrix(np.r_[np.zeros(n - 1), 1.0][None, :]),
                   sp.csc_matrix(np.r_[np.ones(n - 1), 0.0][None, :])]).tocsc()
    b = np.r_[p.b, 5.0, 1.0]
    cones = orv.Cones.from_list([("psd", [k]), ("nonneg", 1), ("zero", 1)])
    q = orv.Problem(None, p.c, A, b, cones)
    return q, [("psd", k), ("nonneg", 1), ("zero", 1)], [np.r_[v, 5.0, 1.0] for v in bs], cs


def fam_qap(rng):
    """A quadratic-assignment relaxation of order 3 or 4, whose face only a
    combination of columns shows; b doubled (the optimum doubles), b moved
    off the form D kron F, and c doubled (the certificate holds)."""
    k = int(rng.integers(3, 5))
    F0, Fs, c, _, _ = assignment_relaxation_lmi(k, rng)
    A = sp.csc_matrix(np.column_stack([-orv.svec(M) for M in Fs]))
    b = orv.svec(F0)
    N = F0.shape[0]
    E = rng.standard_normal((N, N))
    p = orv.Problem(None, c, A, b, orv.Cones(psd=[N]))
    return p, [("psd", N)], [2 * b, b + orv.svec(E + E.T)], [2 * c]


def fam_gpp_certificates(rng):
    """The equipartition with bounds y_0, y_1 >= 100 that the face rules out
    (infeasible: v'(C - Diag(y) - x_J J)v >= 0 for v = e_0 - e_1 bounds
    y_0 + y_1), the bounds dropped by a new b, and a cost 1'y unbounded below."""
    p, blocks, bs, cs = _equipartition(rng, int(rng.integers(6, 10)))
    k = blocks[0][1]
    G = np.zeros((2, k + 1))
    G[0, 0] = G[1, 1] = -1.0
    A = sp.vstack([sp.csc_matrix(G), sp.csc_matrix(p.A)]).tocsc()
    b = np.r_[-100.0, -100.0, p.b]
    q = orv.Problem(None, p.c, A, b, orv.Cones(nonneg=2, psd=[k]))
    return (q, [("nonneg", 2), ("psd", k)], [np.r_[0.0, 0.0, p.b], b],
            [np.r_[np.ones(k), 0.0], p.c])


def _structured_cases():
    """Hand-made edge cases: (problem, blocks, b's, c's)."""
    E = lambda rows: sp.csc_matrix(np.array(rows, dtype=float))
    out = []
    # weakly infeasible: ||(u, 1)|| <= t with t = u (no exact certificate)
    out.append(orv.Problem(None, [0.0, 0.0], E([[1, -1], [0, 0], [-1, 0], [0, -1], [0, 0]]),
                           [0, 0, 0, 0, 1.0], orv.Cones(zero=2, soc=[3])))
    # an optimum that is not attained: min z s.t. z >= exp(-x)
    out.append(orv.Problem(None, [0.0, 1.0], E([[1, 0], [0, 0], [0, -1]]), [0, 1.0, 0],
                           orv.Cones(exp=1)))
    # second-order cone with the optimum at its apex
    out.append(orv.Problem(None, [1.0, 0.0, 0.0], E([[-1, 0, 0], [0, -1, 0], [0, 0, -1]]),
                           [0, 0, 0.0], orv.Cones(soc=[3])))
    # free variables along a direction the cost ignores
    out.append(orv.Problem(None, [1.0, 0.0, 0.0], E([[1, 1, -1], [-1, 0, 0]]), [1.0, 0.0],
                           orv.Cones(zero=1, nonneg=1)))
    # equalities only, cost in the row space (solved) and not (unbounded)
    out.append(orv.Problem(None, [1.0, 1.0, 2.0], E([[1, 1, 0], [0, 0, 1]]), [1.0, 2.0],
                           orv.Cones(zero=2)))
    out.append(orv.Problem(None, [1.0, -1.0, 2.0], E([[1, 1, 0], [0, 0, 1]]), [1.0, 2.0],
                           orv.Cones(zero=2)))
    # no constraints: a QP with a singular P, bounded and unbounded
    out.append(orv.Problem(np.diag([1.0, 0.0]), [1.0, 0.0], E([[0, 0]]), [1.0],
                           orv.Cones(nonneg=1)))
    out.append(orv.Problem(np.diag([1.0, 0.0]), [1.0, 1.0], E([[0, 0]]), [1.0],
                           orv.Cones(nonneg=1)))
    # inconsistent duplicated equalities (infeasible by 1e-3)
    out.append(orv.Problem(None, [1.0, 1.0], E([[1, 1], [1, 1], [-1, 0], [0, -1]]),
                           [1.0, 1.001, 0, 0], orv.Cones(zero=2, nonneg=2)))
    # a semidefinite block whose optimum has rank one: min tr(C X), tr X = 1
    C = np.diag([1.0, 2.0, 3.0])
    cols = [orv.svec(M) for M in (np.diag([1.0, 0, 0]), np.diag([0, 1.0, 0]), np.diag([0, 0, 1.0]))]
    out.append(orv.Problem(None, [1.0, 2.0, 3.0], sp.csc_matrix(np.vstack([np.ones((1, 3)),
                           -np.column_stack(cols)])), np.r_[1.0, np.zeros(6)],
                           orv.Cones(zero=1, psd=[3])))
    # a power cone pinned at x = 0: max z s.t. x^0.5 y^0.5 >= |z|, x <= 0, y <= 1
    out.append(orv.Problem(None, [0.0, 0.0, -1.0], E([[1, 0, 0], [0, 1, 0], [-1, 0, 0],
                                                        [0, -1, 0], [0, 0, -1]]),
                           [0, 1.0, 0, 0, 0], orv.Cones(nonneg=2, power=[0.5])))
    # a tiny LP at 1e-8 and one at 1e8 scale
    out.append(orv.Problem(None, [1e-8, 2e-8], E([[1, 1], [-1, 0], [0, -1]]), [1e-8, 0, 0],
                           orv.Cones(zero=1, nonneg=2)))
    out.append(orv.Problem(None, [1e8, 2e8], E([[1, 1], [-1, 0], [0, -1]]), [1e8, 0, 0],
                           orv.Cones(zero=1, nonneg=2)))
    return out


STRUCTURED = _structured_cases()


def _scaled(maker, sa, sb, sc):
    def fam(rng):
        p, blocks, bs, cs = maker(rng)
        P = None if p.P is None else sp.csc_matrix(p.P) * (sc / sb if p.P is not None else 1)
        prob = orv.Problem(P, p.c * sc, sp.csc_matrix(p.A), p.b * sb, p.cones)
        # x scales with sb, y with sc: P x ~ sc needs P ~ sc / sb
        return prob, blocks, [v * sb for v in bs], [v * sc for v in cs]
    return fam


FAMILIES: Dict[str, Callable] = {
    "lp": fam_lp, "lp_sparse": fam_lp_sparse, "qp": fam_qp, "socp": fam_socp,
    "exp": fam_exp, "power": fam_power, "psd": fam_psd, "mixed": fam_mixed,
    "infeasible": fam_infeasible, "unbounded": fam_unbounded,
    "degenerate": fam_degenerate, "wide": fam_wide, "box": fam_box,
    "free_order": fam_free_order, "dual_cones": fam_dual_cones, "gpp": fam_gpp,
    "gpp_free_order": fam_gpp_free_order, "qap": fam_qap,
    "gpp_certificates": fam_gpp_certificates,
    "lp_wide_b": _scaled(fam_lp, 1.0, 1e6, 1.0), "box_huge_c": _scaled(fam_box, 1.0, 1.0, 1e5),
    "box_wide_b": _scaled(fam_box, 1.0, 1e5, 1.0),
    "socp_wide_b": _scaled(fam_socp, 1.0, 1e6, 1.0), "exp_wide_b": _scaled(fam_exp, 1.0, 1e5, 1.0),
    "psd_wide_b": _scaled(fam_psd, 1.0, 1e6, 1.0), "power_wide_b": _scaled(fam_power, 1.0, 1e5, 1.0),
    "lp_tiny_b": _scaled(fam_lp, 1.0, 1e-4, 1.0), "lp_huge_b": _scaled(fam_lp, 1.0, 1e4, 1.0),
    "qp_tiny_c": _scaled(fam_qp, 1.0, 1.0, 1e-4), "qp_huge_c": _scaled(fam_qp, 1.0, 1.0, 1e4),
    "socp_huge": _scaled(fam_socp, 1.0, 1e4, 1e4), "psd_tiny": _scaled(fam_psd, 1.0, 1e-4, 1e-4),
    "exp_huge_c": _scaled(fam_exp, 1.0, 1.0, 1e3),
    "infeasible_huge": _scaled(fam_infeasible, 1.0, 1e4, 1.0),
    "unbounded_tiny": _scaled(fam_unbounded, 1.0, 1.0, 1e-4),
}


# --------------------------------------------------------------- references

def _clarabel_data(problem: orv.Problem):
    """The problem in clarabel's terms: its cones (box rows as inequalities),
    semidefinite blocks repacked (upper triangle by columns)."""
    A = sp.lil_matrix(sp.csc_matrix(problem.A))
    b = np.array(problem.b, dtype=float)
    rows, cones, maps = [], [], []
    for blk in problem.cones.blocks():
        idx = np.arange(blk.rows.start, blk.rows.stop)
        kind = blk.kind
        if kind == "zero":
            cones.append(clarabel.ZeroConeT(len(idx))); rows.append(idx)
        elif kind == "nonneg":
            cones.append(clarabel.NonnegativeConeT(len(idx))); rows.append(idx)
        elif kind == "soc":
            cones.append(clarabel.SecondOrderConeT(len(idx))); rows.append(idx)
        elif kind == "exp":
            cones.append(clarabel.ExponentialConeT()); rows.append(idx)
        elif kind == "dual_exp":
            # (u, v, w) in K_exp* iff (u - v, -u, w) in K_exp
            maps.append((idx, np.array([[1.0, -1.0, 0.0], [-1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])))
            cones.append(clarabel.ExponentialConeT()); rows.append(idx)
        elif kind == "power":
            a = blk.param
            if a < 0:  # (u, v, w) in the dual cone iff (u / a, v / (1 - a), w) in K_a
                a = -a
                maps.append((idx, np.diag([1.0 / a, 1.0 / (1.0 - a), 1.0])))
            cones.append(clarabel.PowerConeT(a)); rows.append(idx)
        elif kind == "psd":
            k = blk.param
            perm = []
            lower = [(i, j) for j in range(k) for i in range(j, k)]
            pos = {ij: t for t, ij in enumerate(lower)}
            for j in range(k):          # clarabel: upper triangle by columns
                for i in range(j + 1):
                    perm.append(pos[(j, i)])
            cones.append(clarabel.PSDTriangleConeT(k)); rows.append(idx[perm])
        elif kind == "box":
            return "box"
        else:
            return None
    Ad = sp.csr_matrix(problem.A).toarray()
    for idx, M in maps:  # s' = M s = M b - M A x
        Ad[idx], b[idx] = M @ Ad[idx], M @ b[idx]
    order = np.concatenate(rows) if rows else np.zeros(0, int)
    return sp.csc_matrix(Ad[order]), b[order], cones


def _box_as_rows(problem: orv.Problem):
    """A box cone written as inequalities: t >= 0, x - l t >= 0, u t - x >= 0
    (finite bounds only), for the references."""
    A = sp.csr_matrix(problem.A)
    b = problem.b
    rows_A, rows_b, zero_rows = [], [], []
    for blk in problem.cones.blocks():
        sl = blk.rows
        if blk.kind == "box":
            lo, hi = problem.cones.box
            t = sl.start
            rows_A.append(A[t]); rows_b.append(b[t:t + 1])
            for i, r in enumerate(range(t + 1, sl.stop)):
                if np.isfinite(lo[i]):
                    rows_A.append(A[r] - lo[i] * A[t]); rows_b.append(b[r:r + 1] - lo[i] * b[t:t + 1])
                if np.isfinite(hi[i]):
                    rows_A.append(hi[i] * A[t] - A[r]); rows_b.append(hi[i] * b[t:t + 1] - b[r:r + 1])
        elif blk.kind == "nonneg":
            rows_A.append(A[sl]); rows_b.append(b[sl])
        elif blk.kind == "zero":
            zero_rows.append((A[sl], b[sl]))
        else:
            return None
    z = sum(a.shape[0] for a, _ in zero_rows)
    An = sp.vstack([a for a, _ in zero_rows] + rows_A).tocsc()
    bn = np.concatenate([bb for _, bb in zero_rows] + rows_b)
    return orv.Problem(problem.P, problem.c, An, bn, orv.Cones(zero=z, nonneg=An.shape[0] - z))


@dataclass
class Reference:
    cls: str            # solved / infeasible / unbounded / unknown
    objective: float
    by: str


def reference(problem: orv.Problem) -> Reference:
    if any(b.kind == "box" for b in problem.cones.blocks()):
        problem = _box_as_rows(problem)
    refs = []
    data = _clarabel_data(problem) if clarabel is not None else None
    if data is not None and data != "box":
        A, b, cones = data
        P = sp.csc_matrix((problem.n, problem.n)) if problem.P is None else \
            sp.triu(sp.csc_matrix(problem.P)).tocsc()
        st = clarabel.DefaultSettings()
        st.verbose = False
        st.tol_gap_abs = st.tol_gap_rel = st.tol_feas = 1e-10
        st.max_iter = 400
        sol = clarabel.DefaultSolver(P, np.array(problem.c, float), A, b, cones, st).solve()
        name = str(sol.status)
        cls = {"Solved": "solved", "PrimalInfeasible": "infeasible",
               "DualInfeasible": "unbounded"}.get(name, "unknown")
        if cls == "unknown" and name.startswith("Almost"):
            cls = {"AlmostSolved": "almost_solved", "AlmostPrimalInfeasible": "infeasible?",
                   "AlmostDualInfeasible": "unbounded?"}.get(name, "unknown")
        refs.append(Reference(cls, sol.obj_val if cls in ("solved", "almost_solved") else math.nan,
                              f"clarabel:{name}"))
    kinds = {b.kind for b in problem.cones.blocks()}
    if problem.P is None and kinds <= {"zero", "nonneg"}:
        Ad = sp.csr_matrix(problem.A)
        z = problem.cones.zero
        kw = {}
        if z:
            kw.update(A_eq=Ad[:z], b_eq=problem.b[:z])
        if Ad.shape[0] > z:
            kw.update(A_ub=Ad[z:], b_ub=problem.b[z:])
        res = linprog(problem.c, bounds=(None, None), method="highs", **kw)
        cls = {0: "solved", 2: "infeasible", 3: "unbounded"}.get(res.status, "unknown")
        refs.append(Reference(cls, res.fun if cls == "solved" else math.nan, f"highs:{res.status}"))
    return combine(refs)


def combine(refs: List[Reference]) -> Reference:
    definite = [r for r in refs if r.cls in ("solved", "infeasible", "unbounded")]
    by = " ".join(r.by for r in refs)
    if not definite:
        soft = [r for r in refs if r.cls != "unknown"]
        if soft:
            return Reference(soft[0].cls, soft[0].objective, by)
        return Reference("unknown", math.nan, by)
    classes = {r.cls for r in definite}
    if len(classes) > 1:
        return Reference("disputed", math.nan, by)
    objs = [r.objective for r in definite if r.cls == "solved"]
    return Reference(definite[0].cls, objs[-1] if objs else math.nan, by)


# ------------------------------------------------------------------- checks

CLASS = {orv.Status.SOLVED: "solved", orv.Status.INFEASIBLE: "infeasible",
         orv.Status.UNBOUNDED: "unbounded"}


@dataclass
class Outcome:
    faults: List[str] = field(default_factory=list)
    slow: List[str] = field(default_factory=list)
    disputed: List[str] = field(default_factory=list)
    checked: int = 0


def check(out: Outcome, where: str, problem: orv.Problem, result, ref: Reference, eps: float,
          objective: Optional[float] = None, status=None):
    out.checked += 1
    status = result.status if status is None else status
    got = CLASS.get(status)
    tag = f"{where}: {orv.Status(status).name} vs {ref.by}"
    if status in (orv.Status.SOLVED_INACCURATE, orv.Status.INFEASIBLE_INACCURATE,
                  orv.Status.UNBOUNDED_INACCURATE, orv.Status.FAILURE):
        if result is not None and getattr(result, "status", None) is not None and \
                result.status.is_optimal:
            out.faults.append(f"{tag}: a limit status claims is_optimal")
        if ref.cls in ("solved", "infeasible", "unbounded"):
            ratio = getattr(result, "tolerance_ratio", math.nan)
            out.slow.append(f"{tag} (ratio {ratio:.3g}, {getattr(result, 'iterations', '?')} it)")
        return
    if got is None:
        out.faults.append(f"{tag}: unexpected status")
        return
    want = ref.cls.rstrip("?")
    if want == "almost_solved":
        want = "solved"
    # a problem may be infeasible and dual infeasible at once: either
    # certificate is then right, and verify below checks the one given
    no_solution = {got, want} <= {"infeasible", "unbounded"}
    if want in ("solved", "infeasible", "unbounded") and got != want and not no_solution:
        # a solved point that verify accepts (a primal and a dual point of
        # equal objectives in the caller's data), against a reference that
        # claims no solution: the point itself shows the claim wrong
        # (clarabel calls bounded QPs of size 1e8 over a box of 1e8 dual
        # infeasible); listed for a look, not counted as a fault
        if got == "solved" and hasattr(result, "x"):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                if orv.verify(problem, result, tol=eps).ok:
                    out.disputed.append(f"{tag}: solved point verified")
                    return
        out.faults.append(f"{tag}: status class {got}, reference {ref.cls}")
        return
    if result is not None and hasattr(result, "x"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            rep = orv.verify(problem, result)
        if not rep.ok:
            bad = {k: f"{rep.measures[k]:.2e}" for k in rep.failed}
            out.faults.append(f"{tag}: verify fails (tol {rep.tol:.1e}): {bad}")
    if got == "solved" and ref.cls == "solved":
        obj = result.objective if objective is None else objective
        # 1e-4 relative at eps 1e-6; the gap test's absolute part (eps_abs)
        # is the floor below which the tolerance allows any difference
        err = abs(obj - ref.objective) / max(abs(ref.objective), 1e-300)
        if not abs(obj - ref.objective) <= 1e2 * eps * abs(ref.objective) + 10 * eps:
            out.faults.append(f"{tag}: objective {obj!r} vs {ref.objective!r} (rel {err:.2e})")


# -------------------------------------------------------------------- paths

def _settings(eps):
    return dict(eps_abs=eps, eps_rel=eps, verbose=False, time_limit_secs=20.0)


def path_solve(case: Case, out: Outcome, eps: float, refs):
    p = case.problem
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            r = orv.solve(p.P, p.c, p.A, p.b, p.cones, **_settings(eps))
        except orv.SolverError as exc:
            out.faults.append(f"{case.family}/{case.seed} solve: SolverError {exc}")
            return
    check(out, f"{case.family}/{case.seed} solve", p, r, refs(p), eps)


def path_polish(case: Case, out: Outcome, eps: float, refs):
    """Polish on, for problems of zero, nonnegative and box cones."""
    p = case.problem
    if not {b.kind for b in p.cones.blocks()} <= {"zero", "nonneg", "box"}:
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = orv.solve(p.P, p.c, p.A, p.b, p.cones, polish=True, **_settings(eps))
    check(out, f"{case.family}/{case.seed} polish", p, r, refs(p), eps)


def path_qp(case: Case, out: Outcome, eps: float, refs):
    """orv.solve_qp with the zero rows as A x = b and the nonnegative ones as
    G x <= h (a box cone's bounds of x as lb, ub when A's box rows are -I)."""
    p = case.problem
    kinds = {b.kind for b in p.cones.blocks()}
    if not kinds <= {"zero", "nonneg"} or p.cones.order is not None:
        return
    A, z = sp.csr_matrix(p.A), p.cones.zero
    kw = {}
    if z:
        kw.update(A=A[:z], b=p.b[:z])
    if p.m > z:
        kw.update(G=A[z:], h=p.b[z:])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        qp = orv.solve_qp(p.P, p.c, **kw, **_settings(eps))
    check(out, f"{case.family}/{case.seed} solve_qp", qp.problem, qp.result, refs(p), eps,
          objective=qp.objective)


def _sequence(case: Case):
    """(label, b or None, c or None) updates for a re-used solver."""
    seq = []
    for i, b in enumerate(case.b_next[:2]):
        seq.append((f"b{i}", b, None))
    for i, c in enumerate(case.c_next[:2]):
        seq.append((f"c{i}", None, c))
    if case.b_next and case.c_next:
        seq.append(("bc", case.b_next[-1], case.c_next[-1]))
    if case.b_next:
        seq.append(("b-back", case.problem.b, None))
    return seq


def path_update(case: Case, out: Outcome, eps: float, refs):
    p = case.problem
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        solver = orv.Solver(p, **_settings(eps))
        r = solver.solve()
        check(out, f"{case.family}/{case.seed} update:first", p, r, refs(p), eps)
        again = solver.solve()
        check(out, f"{case.family}/{case.seed} update:same", p, again, refs(p), eps)
        for label, b, c in _sequence(case):
            solver.update(b=b, c=c)
            q = solver.problem
            try:
                r = solver.solve()
            except orv.SolverError as exc:
                out.faults.append(f"{case.family}/{case.seed} update:{label}: SolverError {exc}")
                continue
            check(out, f"{case.family}/{case.seed} update:{label}", q, r, refs(q), eps)
            fresh = orv.Solver(q, **_settings(eps)).solve()
            if CLASS.get(r.status) and CLASS.get(fresh.status) and \
                    CLASS[r.status] != CLASS[fresh.status]:
                out.faults.append(f"{case.family}/{case.seed} update:{label}: re-used "
                                  f"{r.status.name}, fresh {fresh.status.name}")


def path_warm(case: Case, out: Outcome, eps: float, refs):
    """A warm start from the Result of a neighbouring problem (and from a
    certificate)."""
    p = case.problem
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r0 = orv.Solver(p, **_settings(eps)).solve()
        for label, b, c in _sequence(case)[:3]:
            q = p.with_vectors(b=b, c=c)
            r = orv.Solver(q, **_settings(eps)).solve(warm_start=r0)
            check(out, f"{case.family}/{case.seed} warm:{label}", q, r, refs(q), eps)
        r = orv.Solver(p, **_settings(eps)).solve(warm_start=r0)
        check(out, f"{case.family}/{case.seed} warm:self", p, r, refs(p), eps)
        if np.all(np.isfinite(r0.x)):
            r = orv.Solver(p, **_settings(eps)).solve(warm_start=(r0.x, None, None))
            check(out, f"{case.family}/{case.seed} warm:x-only", p, r, refs(p), eps)


def path_batch(cases: List[Case], out: Outcome, eps: float, refs):
    settings = orv.Settings(**_settings(eps))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = orv.solve_batch([c.problem for c in cases], settings, workers=4)
    for case, r in zip(cases, results):
        if r.error is not None:
            out.faults.append(f"{case.family}/{case.seed} batch: error {r.error!r}")
            continue
        check(out, f"{case.family}/{case.seed} batch", case.problem, r, refs(case.problem), eps)


def path_sweep(case: Case, out: Outcome, eps: float, refs):
    p = case.problem
    pts_b = [p.b] + list(case.b_next)
    pts_c = [p.c] + list(case.c_next)
    k = min(len(pts_b), len(pts_c)) if case.b_next and case.c_next else max(len(pts_b), len(pts_c))
    if k < 2:
        return
    kw = {}
    if case.b_next:
        kw["b"] = (pts_b * 2)[:k]
    if case.c_next:
        kw["c"] = (pts_c * 2)[:k]
    settings = orv.Settings(**_settings(eps))
    for warm in (True, False):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            results = orv.sweep(p, settings=settings, workers=2, warm_start=warm, **kw)
        for i, r in enumerate(results):
            q = p.with_vectors(b=kw.get("b", [None] * k)[i], c=kw.get("c", [None] * k)[i])
            if r.error is not None:
                out.faults.append(f"{case.family}/{case.seed} sweep[{i}]: error {r.error!r}")
                continue
            check(out, f"{case.family}/{case.seed} sweep{'W' if warm else 'C'}[{i}]", q, r,
                  refs(q), eps)


_STATUS_OF_LINE = {"solved": orv.Status.SOLVED, "infeasible": orv.Status.INFEASIBLE,
                   "unbounded": orv.Status.UNBOUNDED}


def path_cli(case: Case, out: Outcome, eps: float, refs, tmp: str):
    p = case.problem
    path = os.path.join(tmp, f"{case.family}_{case.seed}.cbf")
    try:
        orv.io.write(p, path)
    except (ValueError, orv.io.FileFormatError):
        return
    js = path + ".json"
    proc = subprocess.run([sys.executable, "-m", "orv", "solve", path, "--quiet",
                           "--eps-abs", str(eps), "--eps-rel", str(eps), "--json", js],
                          capture_output=True, text=True, timeout=120)
    where = f"{case.family}/{case.seed} cli"
    if proc.returncode == 3:
        out.faults.append(f"{where}: exit 3: {proc.stdout[-300:]} {proc.stderr[-300:]}")
        return
    with open(js, encoding="utf-8") as f:
        rec = json.load(f)
    status = orv.Status(rec["info"]["status_val"]) if "info" in rec else None
    pf = orv.io.read(path)
    exit_want = {orv.Status.SOLVED: 0, orv.Status.INFEASIBLE: 2, orv.Status.UNBOUNDED: 2}.get(status, 1)
    if proc.returncode != exit_want:
        out.faults.append(f"{where}: exit {proc.returncode} for {status!r}")
    x = np.array(rec.get("x"), dtype=float) if rec.get("x") is not None else None
    y = np.array(rec.get("y"), dtype=float) if rec.get("y") is not None else None
    s = np.array(rec.get("s"), dtype=float) if rec.get("s") is not None else None
    ref = refs(pf.problem)
    # the file's problem is the written one (same data up to the format)
    class R:  # a minimal result for check(): the CLI's record
        pass
    res = R()
    res.status, res.x, res.y, res.s, res.objective = status, x, y, s, rec["info"]["pobj"]
    res.tolerance_ratio, res.iterations = rec.get("tolerance_ratio", math.nan), rec["info"]["iter"]
    out.checked += 1
    got = CLASS.get(status)
    want = ref.cls
    if got and want in CLASS.values() and got != want and not {got, want} <= {"infeasible", "unbounded"}:
        out.faults.append(f"{where}: {status.name} vs {ref.by}")
    elif got == "solved" and want == "solved":
        if not abs(rec["info"]["pobj"] - ref.objective) <= 1e2 * eps * abs(ref.objective) + 10 * eps:
            out.faults.append(f"{where}: objective {rec['info']['pobj']} vs {ref.objective}")
        rep = orv.verify(pf.problem, (x, y, s), tol=10 * eps)
        if not rep.ok:
            out.faults.append(f"{where}: verify of the JSON point fails")


# --------------------------------------------------------------------- main

def make_case(family: str, seed: int) -> Case:
    if family == "structured":  # the seed picks a case; neighbours scale b and c
        p = STRUCTURED[seed % len(STRUCTURED)]
        return Case(family, seed, p, [], b_next=[p.b * 2.0], c_next=[p.c * 0.5])
    p, blocks, bs, cs = FAMILIES[family](np.random.default_rng([seed, _fam_id(family)]))
    return Case(family, seed, p, blocks, b_next=list(bs), c_next=list(cs))


def _fam_id(family: str) -> int:
    return sum((i + 1) * ord(ch) for i, ch in enumerate(family))


ALL_PATHS = ("solve", "update", "warm", "batch", "sweep", "polish", "qp", "cli")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=6)
    ap.add_argument("--first-seed", type=int, default=0)
    ap.add_argument("--families", default=",".join(list(FAMILIES) + ["structured"]))
    ap.add_argument("--paths", default=",".join(ALL_PATHS))
    ap.add_argument("--eps", type=float, default=1e-6)
    ap.add_argument("--cli-seeds", type=int, default=2, help="seeds per family for the command")
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args(argv)
    paths = args.paths.split(",")
    cache: Dict[bytes, Reference] = {}

    def refs(problem: orv.Problem) -> Reference:
        key = (np.asarray(problem.b).tobytes() + np.asarray(problem.c).tobytes()
               + sp.csc_matrix(problem.A).data.tobytes())
        if key not in cache:
            cache[key] = reference(problem)
        return cache[key]

    out = Outcome()
    started = time.perf_counter()
    per_family = {}
    with tempfile.TemporaryDirectory() as tmp:
        for family in args.families.split(","):
            t0 = time.perf_counter()
            cases = [make_case(family, args.first_seed + s) for s in range(args.seeds)]
            nf = len(out.faults)
            for case in cases:
                if "solve" in paths:
                    path_solve(case, out, args.eps, refs)
                if "update" in paths:
                    path_update(case, out, args.eps, refs)
                if "warm" in paths:
                    path_warm(case, out, args.eps, refs)
                if "polish" in paths:
                    path_polish(case, out, args.eps, refs)
                if "qp" in paths:
                    path_qp(case, out, args.eps, refs)
                if "sweep" in paths:
                    path_sweep(case, out, args.eps, refs)
                if "cli" in paths and case.seed - args.first_seed < args.cli_seeds:
                    path_cli(case, out, args.eps, refs, tmp)
            if "batch" in paths:
                path_batch(cases, out, args.eps, refs)
            per_family[family] = (len(out.faults) - nf, time.perf_counter() - t0)
            if not args.quiet:
                print(f"{family:16s} faults {per_family[family][0]:3d}  "
                      f"{per_family[family][1]:6.1f} s", flush=True)
    print(f"\n{out.checked} results checked in {time.perf_counter() - started:.1f} s: "
          f"{len(out.faults)} faults, {len(out.slow)} limits where a reference finished, "
          f"{len(out.disputed)} references disputed by a verified point")
    for f in out.faults:
        print("FAULT", f)
    for s in out.slow:
        print("LIMIT", s)
    for s in out.disputed:
        print("DISPUTED", s)
    return 1 if out.faults else 0


if __name__ == "__main__":
    sys.exit(main())
