"""Semidefinite programs: iterations, cost of the cone step and wall time.

SDP families written for this benchmark, each in the linear-matrix-inequality
form F0 + sum_i x_i F_i >= 0 over a few hundred variables at most, with
blocks of order 10 to 200:

- control: a Riccati-type stability LMI, maximise t with P >= t I and
  [[-(A'P + PA) - C'C, -PB], [-B'P, I]] >= 0 (two blocks, ill-conditioned A);
- hinf: the bounded-real LMI, minimise g with
  [[A'P + PA, PB, C'], [B'P, -g I, D'], [C, D, -g I]] <= 0 and P >= 0;
- maxcut: the dual of the max-cut relaxation, min 1'y s.t. Diag(y) - L/4 >= 0;
- gpp: graph equipartition, max 1'y s.t. L/4 - Diag(y) - z J >= 0;
- theta: Lovasz theta, min t s.t. t I - J - sum_{ij in E} y_ij E_ij >= 0;
- truss: minimise t s.t. [[t, f_l'], [f_l, K(x)]] >= 0 for each load case l,
  K(x) = sum_k x_k b_k b_k', x >= 0, 1'x = 1 (many small blocks).

For each instance the table gives ORV's status, iterations, milliseconds per
iteration and the cone step's share of the solve; "cone/eig" is the cone
step's time per iteration over the time of one bare single-threaded LAPACK
dsyevr of every block of the instance, measured in the same process through
the very library ORV links ("cone/eig" <= 1 means the projections cost less
than one full decomposition of each block).  The wall times of ORV (with and
without scale adaptation), clarabel and cvxopt follow, at eps 1e-6; an
instance counts as solved when the status is "solved" and the objective is
within 1e-4 (relative) of the reference, the best objective of the
interior-point peers at tight tolerances.

Timings on a shared machine are noisy: every ratio is taken within one run,
and the dsyevr time is the fastest of many calls.

Usage: .venv/bin/python bench/bench_sdp.py [--families control,maxcut]
       [--generated] [--max-iters 100000] [--time-limit 60] [--plot bench_sdp.png]
       [--facial] [--polish] [--combinations] [--qap] [--files DIR]
       [--sizes large] [--peers-cache FILE] [--no-second]

--facial runs ORV through the orv package instead of the raw module: its
first columns with the package's defaults (facial reduction on), the second
run with facial_reduction=False.

--files DIR solves the SDPA files of DIR (*.dat-s; published optima from the
table of DIR/README.md) through the `orv solve` command, with and without
--no-facial-reduction, beside clarabel and cvxopt on the same data.

--polish does the same with the polish of the semidefinite blocks on (the
package's default) and off; with --files, the second run is the command's
--no-polish-psd.

--combinations does the same with the search for a combination of columns
exposing a face on (the package's default) and off (single columns only);
the table's last column is then the time of the facial reduction's search
(its auxiliary program included) on each instance.

--qap replaces the families by the quadratic-assignment relaxations of
orders 5 to 9.

--generated replaces the families by thirty smaller instances of the kinds
whose convergence the scale adaptation decides: control LMIs of orders 6 to
15, bounded-real LMIs of orders 4 to 13 and equipartitions of 20 to 65
nodes, each drawn from the seed 1000 + size like the others.

--sizes large replaces them by the families at the sizes of the public
collections of these kinds (m up to about 1,000): max-cut and equipartition
on graphs of 124, 250 and 500 nodes, theta of 50-200 nodes, trusses of
85-495 bars over 33-150 blocks, arch-type topology designs (one block of
order 161 beside 174 nonnegative rows). With --peers-cache FILE the peers'
results (cvxopt takes about 400 s at order 500) are kept in FILE and read
back on the next run; --no-second skips the second ORV run.
"""
import argparse
import ctypes
import glob
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.linalg as sla
import scipy.sparse as sp

import _orv_dense

# the quadratic-assignment relaxation the facial-reduction tests solve
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from helpers import assignment_relaxation_lmi  # noqa: E402

try:
    import clarabel
except ImportError:
    clarabel = None
try:
    import cvxopt
    import cvxopt.solvers
except ImportError:
    cvxopt = None

SQRT2 = math.sqrt(2.0)
EPS = 1e-6


# ------------------------------------------------------------------ problems

def svec(X):
    """ORV's vector form: lower triangle by columns, off-diagonals times sqrt 2."""
    k = X.shape[0]
    out = []
    for j in range(k):
        out.append(X[j, j])
        out.extend(SQRT2 * X[j + 1:, j])
    return np.array(out, dtype=float)


class Lmi:
    """Problem min c'x s.t. the blocks: ("z", A, b): b - Ax = 0; ("l", A, b):
    b - Ax >= 0; ("s", A, b, k): b - Ax = svec(S) with S >= 0 of order k."""

    def __init__(self, name, n):
        self.name, self.n = name, n
        self.c = np.zeros(n)
        self.blocks = {"z": [], "l": [], "s": []}

    def add_lmi(self, F0, Fs):
        """F0 + sum_i x_i F_i >= 0; Fs maps variable index -> matrix."""
        k = F0.shape[0]
        cols = {i: svec(F) for i, F in Fs.items()}
        rows, idx, vals = [], [], []
        for i, v in cols.items():
            nz = np.nonzero(v)[0]
            rows.extend(nz)
            idx.extend([i] * len(nz))
            vals.extend(-v[nz])
        A = sp.csc_matrix((vals, (rows, idx)), shape=(k * (k + 1) // 2, self.n))
        self.blocks["s"].append((A, svec(F0), k))

    def add_rows(self, kind, A, b):
        self.blocks[kind].append((sp.csc_matrix(A), np.asarray(b, float)))

    def stacked(self):
        parts = self.blocks["z"] + self.blocks["l"] + [blk[:2] for blk in self.blocks["s"]]
        A = sp.vstack([p[0] for p in parts]).tocsc()
        b = np.concatenate([p[1] for p in parts])
        cone = {"z": sum(p[1].size for p in self.blocks["z"]),
                "l": sum(p[1].size for p in self.blocks["l"]),
                "s": [blk[2] for blk in self.blocks["s"]]}
        return A, b, cone

    def orders(self):
        return [blk[2] for blk in self.blocks["s"]]


def sym(M):
    return 0.5 * (M + M.T)


def unit_sym(k, i, j):
    E = np.zeros((k, k))
    E[i, j] = E[j, i] = 1.0
    return E


def sym_basis(k):
    """(i, j) pairs, i >= j, of a basis of the symmetric k x k matrices."""
    return [(i, j) for j in range(k) for i in range(j, k)]


def control(k, rng):
    p = k
    A = rng.standard_normal((k, k)) * np.exp(rng.uniform(-2, 2, (k, 1)))
    A -= (np.max(np.linalg.eigvals(A).real) + 0.1) * np.eye(k)
    B = rng.standard_normal((k, p))
    # C small enough that P = e P0 is feasible, with A'P0 + P0 A = -I and
    # e = 1 / (2 |P0 B|^2): then e I - C'C - e^2 P0 B B'P0 >= 0
    P0 = sla.solve_continuous_lyapunov(A.T, -np.eye(k))
    e = 1.0 / (2 * np.linalg.norm(P0 @ B, 2) ** 2)
    C = rng.standard_normal((p, k))
    C *= math.sqrt(e / 4) / np.linalg.norm(C, 2)
    basis = sym_basis(k)
    prob = Lmi(f"control {k + p},{k}", len(basis) + 1)
    t = len(basis)
    prob.c[t] = -1.0
    F0 = np.zeros((k + p, k + p))
    F0[:k, :k] = -C.T @ C
    F0[k:, k:] = np.eye(p)
    F1 = {}
    F2 = {t: -np.eye(k)}
    for v, (i, j) in enumerate(basis):
        E = unit_sym(k, i, j)
        M = np.zeros((k + p, k + p))
        M[:k, :k] = -(A.T @ E + E @ A)
        M[:k, k:] = -E @ B
        M[k:, :k] = -B.T @ E
        F1[v] = M
        F2[v] = E
    prob.add_lmi(F0, F1)
    prob.add_lmi(np.zeros((k, k)), F2)
    return prob


def hinf(k, rng):
    p = q = max(2, k // 2)
    A = rng.standard_normal((k, k)) * np.exp(rng.uniform(-1.5, 1.5, (k, 1)))
    A -= (np.max(np.linalg.eigvals(A).real) + 0.05) * np.eye(k)
    B = rng.standard_normal((k, p))
    C = rng.standard_normal((q, k))
    D = 0.1 * rng.standard_normal((q, p))
    basis = sym_basis(k)
    prob = Lmi(f"hinf {k + p + q},{k}", len(basis) + 1)
    g = len(basis)
    prob.c[g] = 1.0
    N = k + p + q
    # -M(P, g) >= 0 with M the bounded-real matrix
    F0 = np.zeros((N, N))
    F0[k + p:, :k] = -C
    F0[:k, k + p:] = -C.T
    F0[k + p:, k:k + p] = -D
    F0[k:k + p, k + p:] = -D.T
    F1 = {g: np.diag(np.r_[np.zeros(k), np.ones(p + q)])}
    F2 = {}
    for v, (i, j) in enumerate(basis):
        E = unit_sym(k, i, j)
        M = np.zeros((N, N))
        M[:k, :k] = -(A.T @ E + E @ A)
        M[:k, k:k + p] = -E @ B
        M[k:k + p, :k] = -B.T @ E
        F1[v] = M
        F2[v] = E
    prob.add_lmi(F0, F1)
    prob.add_lmi(np.zeros((k, k)), F2)
    return prob


def laplacian(k, rng, density):
    W = np.triu(rng.uniform(size=(k, k)) < density, 1).astype(float)
    W = W + W.T
    return np.diag(W.sum(axis=1)) - W, W


def maxcut(k, rng, density=0.1, name=None):
    L, _ = laplacian(k, rng, density)
    prob = Lmi(name or f"maxcut {k}", k)
    prob.c[:] = 1.0
    prob.add_lmi(-L / 4, {i: unit_sym(k, i, i) for i in range(k)})
    return prob


def gpp(k, rng, density=0.1, name=None):
    L, _ = laplacian(k, rng, density)
    prob = Lmi(name or f"gpp {k}", k + 1)
    prob.c[:k] = -1.0
    Fs = {i: -unit_sym(k, i, i) for i in range(k)}
    Fs[k] = -np.ones((k, k))
    prob.add_lmi(L / 4, Fs)
    return prob


def theta(k, rng, density=0.15, name=None):
    _, W = laplacian(k, rng, density)
    edges = [(i, j) for j in range(k) for i in range(j + 1, k) if W[i, j]]
    prob = Lmi(name or f"theta {k}", len(edges) + 1)
    t = len(edges)
    prob.c[t] = 1.0
    Fs = {t: np.eye(k)}
    for e, (i, j) in enumerate(edges):
        Fs[e] = -unit_sym(k, i, j)
    prob.add_lmi(-np.ones((k, k)), Fs)
    return prob


def add_compliance_lmi(prob, f, bvec):
    """[[t, f'], [f, K(x)]] >= 0 with K(x) = sum_k x_k b_k b_k' (b_k the rows
    of bvec, x the first variables, t the last)."""
    dof, t = f.size, bvec.shape[0]
    F0 = np.zeros((dof + 1, dof + 1))
    F0[0, 1:] = F0[1:, 0] = f
    Fs = {t: unit_sym(dof + 1, 0, 0)}
    for i in range(t):
        M = np.zeros((dof + 1, dof + 1))
        M[1:, 1:] = np.outer(bvec[i], bvec[i])
        Fs[i] = M
    prob.add_lmi(F0, Fs)


def truss(loads, rng, dof=18, bars=60, name=None):
    bvec = rng.standard_normal((bars, dof))
    prob = Lmi(name or f"truss {loads}x{dof + 1}", bars + 1)
    prob.c[bars] = 1.0
    for _ in range(loads):
        add_compliance_lmi(prob, rng.standard_normal(dof), bvec)
    prob.add_rows("z", np.r_[np.ones(bars), 0.0][None, :], [1.0])
    prob.add_rows("l", -sp.eye(bars, bars + 1), np.zeros(bars))
    return prob


def qap(k, rng):
    """The lifted relaxation of a quadratic assignment of order k, built as
    the standard instances are (the tests' helpers.assignment_relaxation_lmi:
    Y of order k^2 + 1, the row and column sums of X in the diagonal, the
    arrow, the gangster zeros): X's row and column sums make
    Y [-1; e kron e_j] = 0, so the constraints' dual has no strictly
    feasible point, and its face (order (k - 1)^2 + 1) is given by a
    combination of the constraints, not by any single one."""
    F0, mats, cost, _, _ = assignment_relaxation_lmi(k, rng)
    prob = Lmi(f"qap {k}", len(mats))
    prob.qap_order = k
    prob.c[:] = cost
    prob.add_lmi(F0, dict(enumerate(mats)))
    return prob


def arch(case, rng, cols=10, rows=8, bars=173, name=None):
    """Topology design of an arch-like plane truss: minimise the compliance t
    of one load case, [[t, f'], [f, K(x)]] >= 0, over bar volumes x >= 0
    with 1'x <= 1.  Ground structure: a grid of cols x rows free nodes over
    a row of fixed supports, triangulated (horizontal bars, posts, one
    diagonal per cell), thinned in random order to `bars` bars by dropping
    only bars without which K(1) stays nonsingular; the load pushes the top
    row down with a random horizontal part.  One block of order
    2 cols rows + 1 beside a nonnegative part of one row per bar and the
    volume row."""
    def dof(i, j):  # first coordinate of free node (i, j), j >= 1
        return 2 * ((j - 1) * cols + i)

    pairs = []
    for j in range(1, rows + 1):
        pairs += [((i, j), (i + 1, j)) for i in range(cols - 1)]
        pairs += [((i, j - 1), (i, j)) for i in range(cols)]
        pairs += [((i, j - 1), (i + 1, j)) if i % 2 else ((i + 1, j - 1), (i, j))
                  for i in range(cols - 1)]
    nd = 2 * cols * rows
    bvec = np.zeros((len(pairs), nd))
    for k, (p, q) in enumerate(pairs):
        d = np.subtract(q, p, dtype=float)
        d /= np.linalg.norm(d) ** 2  # a bar of volume x adds x b b' with b = d / length
        for node, sign in ((p, -1.0), (q, 1.0)):
            if node[1] >= 1:
                bvec[k, dof(*node):dof(*node) + 2] = sign * d
    keep = list(range(len(pairs)))
    for k in rng.permutation(len(pairs)):
        if len(keep) == bars:
            break
        trial = [i for i in keep if i != k]
        if np.linalg.matrix_rank(bvec[trial].T @ bvec[trial]) == nd:
            keep = trial
    bvec = bvec[keep]
    f = np.zeros(nd)
    for i in range(cols):
        f[dof(i, rows)] = rng.uniform(-0.3, 0.3)
        f[dof(i, rows) + 1] = -1.0
    bars = len(keep)
    # the load scaled to compliance 1 at equal volumes (the optimum is below)
    f /= math.sqrt(f @ np.linalg.solve(bvec.T @ bvec / bars, f))
    prob = Lmi(name or f"arch {case}", bars + 1)
    prob.c[bars] = 1.0
    add_compliance_lmi(prob, f, bvec)
    prob.add_rows("l", sp.vstack([-sp.eye(bars, bars + 1),
                                  sp.csr_matrix(np.r_[np.ones(bars), 0.0][None, :])]),
                  np.r_[np.zeros(bars), 1.0])
    return prob


def sized(gen, label, **kw):
    """A generator of the family table drawing one instance of gen with the
    keyword arguments kw, under the name label."""
    return lambda size, rng: gen(size, rng, name=label, **kw)


FAMILIES = {
    "control": [(control, 10), (control, 20)],
    "hinf": [(hinf, 6), (hinf, 12)],
    "maxcut": [(maxcut, 50), (maxcut, 100), (maxcut, 200)],
    "gpp": [(gpp, 100)],
    "theta": [(theta, 50), (theta, 100)],
    "truss": [(truss, 8), (truss, 33)],
}

def seeded(gen, seed):
    """A generator of the family table drawing its instance from the given
    seed (instead of 1000 + size), named with it."""
    def draw(size, rng):
        prob = gen(size, np.random.default_rng(seed))
        prob.name = f"{prob.name} s{seed}"
        return prob
    return draw


# --bounded-real: random bounded-real LMIs of orders 4 to 10 (110 instances),
# the kind whose solves stall with one equilibration factor per block
BOUNDED_REAL = {"hinf": [(seeded(hinf, seed), k) for k in range(4, 11)
                         for seed in range(20 if k < 8 else 10)]}

def qap_on_face(prob):
    """The relaxation of order k restricted to the face its row and column
    sums give, known in closed form: Y = W_ W' with W_ = [[1, 0], [e kron e
    / k, Vk kron Vk]] (Vk spanning the complement of e in R^k), orthonormalised.
    Its dual has an interior, so interior-point peers solve it tightly: the
    reference of the family, independent of ORV's search for faces."""
    k = prob.qap_order
    Vk = np.linalg.qr(np.vstack([np.eye(k - 1), -np.ones((1, k - 1))]))[0]
    W = np.zeros((k * k + 1, (k - 1) ** 2 + 1))
    W[0, 0] = 1.0
    W[1:, 0] = 1.0 / k
    W[1:, 1:] = np.kron(Vk, Vk)
    W = np.linalg.qr(W)[0]
    (A, b, order), = prob.blocks["s"]
    A = A.toarray()
    r = W.shape[1]
    face = Lmi(prob.name + " on its face", prob.n)
    face.c = prob.c.copy()
    i, j = np.triu_indices(order)
    lower = (j, i)  # ORV's packing: the lower triangle by columns

    def restricted(v):
        M = np.zeros((order, order))
        M[lower] = v / np.where(lower[0] == lower[1], 1.0, SQRT2)
        M = M + M.T - np.diag(np.diag(M))
        return svec(W.T @ M @ W)

    A_face = np.column_stack([restricted(A[:, col]) for col in range(prob.n)])
    face.blocks["s"].append((sp.csc_matrix(A_face), restricted(b), r))
    return face


# --qap: relaxations of quadratic assignments of orders 5 to 9 (blocks of
# order 26 to 82, 1 + 2k + k^2 + k^2 (k - 1) variables), built like the
# standard instances; their dual's face is given by a combination of columns
QAP = {"qap": [(qap, k) for k in range(5, 10)]}

# --generated: thirty smaller instances of the three kinds whose convergence
# the scale adaptation decides (control orders 6-15, bounded-real orders
# 4-13, equipartitions of 20-65 nodes), usually run at an iteration budget
GENERATED = {
    "control": [(control, k) for k in range(6, 16)],
    "hinf": [(hinf, k) for k in range(4, 14)],
    "gpp": [(gpp, k) for k in range(20, 70, 5)],
}

# --sizes large: instances at the sizes of the public SDP collections of
# these kinds (m up to about 1,000): max-cut and equipartition on graphs of
# 124, 250 and 500 nodes, sparse and dense; theta of graphs of 50-200 nodes
# with up to about 1,000 edges; trusses of 85-495 bars over many small
# blocks; arch-type topology designs (one block of order 161 beside 174
# nonnegative rows, m = 174)
LARGE = {
    "maxcut": [(sized(maxcut, f"maxcut {k} {d:g}%", density=d / 100), k)
               for k, d in ((124, 2), (124, 40), (250, 2), (250, 40), (500, 1), (500, 10))],
    "theta": [(sized(theta, f"theta {k} {d:g}%", density=d / 100), k)
              for k, d in ((50, 8.4), (100, 10), (150, 9), (200, 5))],
    "gpp": [(sized(gpp, f"gpp {k} {d:g}%", density=d / 100), k)
            for k, d in ((124, 2), (124, 40), (250, 2), (250, 40), (500, 1), (500, 10))],
    "truss": [(sized(truss, f"truss {loads}x{dof + 1},{bars}", dof=dof, bars=bars), loads)
              for loads, dof, bars in ((150, 1, 85), (50, 6, 171), (33, 9, 207),
                                       (33, 18, 495))],
    "arch": [(arch, case) for case in (0, 2, 4)],
}


# ------------------------------------------------------------------ solvers

def orv_solve(prob, time_limit, max_iters=100000, **settings):
    A, b, cone = prob.stacked()
    m, n = A.shape
    t0 = time.perf_counter()
    obj = _orv_dense.ORV((m, n), A.data, A.indices, A.indptr, None, None, None, b, prob.c,
                         cone, verbose=False, eps_abs=EPS, eps_rel=EPS, max_iters=max_iters,
                         time_limit_secs=time_limit, **settings)
    res = obj.solve(False, None, None, None)
    wall = time.perf_counter() - t0
    info = res["info"]
    return info, float(prob.c @ res["x"]), wall


def package_solve(prob, time_limit, max_iters=100000, combinations=True, **settings):
    """The same solve through the orv package (its defaults, which include the
    facial reduction of a dual without interior and the polish of the
    semidefinite blocks, unless settings turn them off). info["iter"] counts
    every stage of the solve. combinations=False: the facial reduction looks
    for single columns only (no auxiliary program for a combination)."""
    import functools

    import orv
    import orv._facial
    import orv._solver

    A, b, cone = prob.stacked()
    t0 = time.perf_counter()
    saved = orv._solver.find_reduction
    if not combinations:
        orv._solver.find_reduction = functools.partial(orv._facial.find_reduction,
                                                       combinations=False)
    try:
        res = orv.solve(None, prob.c, A, b, cone, verbose=False, eps_abs=EPS, eps_rel=EPS,
                        max_iters=max_iters, time_limit_secs=time_limit, **settings)
    finally:
        orv._solver.find_reduction = saved
    wall = time.perf_counter() - t0
    info = dict(res.info)
    info["iter"] = res.iterations
    info["solve_time"] = 1e3 * res.solve_time
    info["status"] = "solved" if res.status.name == "SOLVED" else res.status.name.lower()
    return info, float(prob.c @ res.x), wall


def reduction_seconds(prob, time_limit):
    """Seconds of the package's search for a facial reduction on the problem
    (single columns, then the auxiliary program for a combination), whether
    or not one is found."""
    import orv
    from orv._facial import find_reduction

    A, b, cone = prob.stacked()
    problem = orv.Problem(None, prob.c, A, b, orv.Cones(zero=cone["z"], nonneg=cone["l"],
                                                         psd=cone["s"]))
    t0 = time.perf_counter()
    find_reduction(problem, time_limit=time_limit)
    return time.perf_counter() - t0


def lmi_of_file(path):
    """The Lmi record of an SDPA file, as the orv package reads it."""
    import orv.io

    p = orv.io.read_sdpa(path).problem
    prob = Lmi(os.path.basename(path), p.n)
    prob.c = np.array(p.c)
    A = p.A.tocsr()
    for blk in p.cones.blocks():
        if blk.kind == "nonneg":
            prob.add_rows("l", A[blk.rows], p.b[blk.rows])
        else:
            prob.blocks["s"].append((A[blk.rows].tocsc(), np.array(p.b[blk.rows]), blk.param))
    return prob


def published_optima(folder):
    """file name -> published optimum, from the table of the folder's README."""
    optima = {}
    with open(os.path.join(folder, "README.md"), encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) >= 5 and cells[0].endswith(".dat-s"):
                optima[cells[0]] = float(cells[-1])
    return optima


def cli_solve(path, time_limit, max_iters, off=None):
    """`orv solve FILE` at eps 1e-6: (status, objective, iterations, wall)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "result.json")
        cmd = [sys.executable, "-m", "orv", "solve", path, "--eps-abs", str(EPS),
               "--eps-rel", str(EPS), "--time-limit", str(time_limit), "--max-iters",
               str(max_iters), "--quiet", "--json", out]
        if off:
            cmd.append(off)
        t0 = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=False)
        wall = time.perf_counter() - t0
        with open(out, encoding="utf-8") as f:
            record = json.load(f)
    objective = record["objective"]
    return (record["status"], math.nan if objective is None else objective,
            record["iterations"], wall)


def files_main(folder, time_limit, max_iters, off="--no-facial-reduction"):
    optima = published_optima(folder)
    print(f"`orv solve` at eps {EPS:g}, time limit {time_limit:g} s; success: solved with the "
          "objective within 1e-4 (relative) of the published optimum")
    short = {"--no-facial-reduction": "no-FR", "--no-polish-psd": "no-polish",
             "--no-psd-switch": "no-switch"}[off]
    print(f"{'file':16} {'published':>11} {'orv':>22} {'iters':>7} {'s':>6} {'relerr':>8} "
          f"{short:>22} {'iters':>7} {'s':>6} {'relerr':>8} {'clarabel s':>10} "
          f"{'(relerr)':>8} {'cvxopt s':>8} {'(relerr)':>8}")
    solved = {"orv": 0, "orv-" + short: 0, "clarabel": 0, "cvxopt": 0}
    paths = sorted(glob.glob(os.path.join(folder, "*.dat-s")))
    for path in paths:
        name = os.path.basename(path)
        ref = optima.get(name, math.nan)
        on = cli_solve(path, time_limit, max_iters)
        without = cli_solve(path, time_limit, max_iters, off)
        prob = lmi_of_file(path)
        cl, cv = clarabel_solve(prob), cvxopt_solve(prob)
        ok = {"orv": on[0] == "SOLVED" and rel_err(on[1], ref) <= 1e-4,
              "orv-" + short: without[0] == "SOLVED" and rel_err(without[1], ref) <= 1e-4,
              "clarabel": cl[0] == "Solved" and rel_err(cl[1], ref) <= 1e-4,
              "cvxopt": (cv[0] == "optimal" and rel_err(cv[1], ref) <= 1e-4
                         and cv[2] <= time_limit)}
        for key, val in ok.items():
            solved[key] += val
        print(f"{name:16} {ref:11.6g} {on[0][:22]:>22} {on[2]:7d} {on[3]:6.2f} "
              f"{rel_err(on[1], ref):8.1e} {without[0][:22]:>22} {without[2]:7d} "
              f"{without[3]:6.2f} {rel_err(without[1], ref):8.1e} {cl[2]:10.2f} {rel_err(cl[1], ref):8.1e} "
              f"{cv[2]:8.2f} {rel_err(cv[1], ref):8.1e}", flush=True)
    print(f"solved ({len(paths)} files): " + ", ".join(f"{k} {v}" for k, v in solved.items()))


def clarabel_psd_perm(k):
    """Row of ORV's packing holding each entry of clarabel's (upper triangle
    by columns, i.e. ORV's lower triangle by rows)."""
    start = [j * k - j * (j - 1) // 2 for j in range(k)]
    return [start[i] + (j - i) for j in range(k) for i in range(j + 1)]


# clarabel holds each semidefinite block's scaling as a dense square of the
# block's packed length in its linear system: beyond this many entries over
# all blocks (1.6 GB; order 150 is 1.3e8, order 200 4.0e8) it is not run
CLARABEL_MAX_ENTRIES = 2e8


def clarabel_solve(prob, tol=EPS, time_limit=60.0):
    if clarabel is None:
        return None, float("nan"), float("nan")
    if sum((k * (k + 1) // 2) ** 2 for k in prob.orders()) > CLARABEL_MAX_ENTRIES:
        return "not run (memory)", float("nan"), float("nan")
    A, b, cone = prob.stacked()
    perm = list(range(cone["z"] + cone["l"]))
    cones = []
    if cone["z"]:
        cones.append(clarabel.ZeroConeT(cone["z"]))
    if cone["l"]:
        cones.append(clarabel.NonnegativeConeT(cone["l"]))
    off = len(perm)
    for k in cone["s"]:
        perm.extend(off + np.array(clarabel_psd_perm(k)))
        off += k * (k + 1) // 2
        cones.append(clarabel.PSDTriangleConeT(k))
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = tol
    settings.time_limit = time_limit
    t0 = time.perf_counter()
    sol = clarabel.DefaultSolver(sp.csc_matrix((prob.n, prob.n)), prob.c, A[perm].tocsc(),
                                 b[perm], cones, settings).solve()
    return str(sol.status), sol.obj_val, time.perf_counter() - t0


def full_from_svec(k):
    """Matrix mapping ORV's packed vector of order k to the column-major
    full matrix (k^2 entries)."""
    rows, cols, vals = [], [], []
    idx = 0
    for j in range(k):
        for i in range(j, k):
            if i == j:
                rows.append(j * k + j), cols.append(idx), vals.append(1.0)
            else:
                for r in (j * k + i, i * k + j):
                    rows.append(r), cols.append(idx), vals.append(1.0 / SQRT2)
            idx += 1
    return sp.csr_matrix((vals, (rows, cols)), shape=(k * k, idx))


def cvxopt_solve(prob, tol=EPS):
    if cvxopt is None:
        return None, float("nan"), float("nan")
    Gl = [blk[0] for blk in prob.blocks["l"]]
    hl = [blk[1] for blk in prob.blocks["l"]]
    Gs = [full_from_svec(k) @ A for A, _, k in prob.blocks["s"]]
    hs = [full_from_svec(k) @ b for _, b, k in prob.blocks["s"]]
    G = sp.vstack(Gl + Gs).tocoo()
    h = np.concatenate(hl + hs)
    dims = {"l": int(sum(x.size for x in hl)), "q": [], "s": prob.orders()}
    kw = {}
    if prob.blocks["z"]:
        Az = sp.vstack([blk[0] for blk in prob.blocks["z"]]).tocoo()
        kw["A"] = cvxopt.spmatrix(Az.data, Az.row.tolist(), Az.col.tolist(), Az.shape)
        kw["b"] = cvxopt.matrix(np.concatenate([blk[1] for blk in prob.blocks["z"]]))
    opts = {"show_progress": False, "abstol": tol, "reltol": tol, "feastol": tol,
            "maxiters": 200}
    t0 = time.perf_counter()
    try:
        sol = cvxopt.solvers.conelp(cvxopt.matrix(prob.c),
                                    cvxopt.spmatrix(G.data, G.row.tolist(), G.col.tolist(),
                                                    G.shape),
                                    cvxopt.matrix(h), dims, options=opts, **kw)
    except (ValueError, ArithmeticError) as exc:
        return f"error: {exc}"[:20], float("nan"), time.perf_counter() - t0
    wall = time.perf_counter() - t0
    return sol["status"], sol["primal objective"], wall


# ------------------------------------------------- bare eigen-decomposition

class BareSyevr:
    """One dsyevr_ call (all eigenpairs, lower triangle) on a Gaussian
    symmetric matrix, through the OpenBLAS that _orv_dense has loaded, with
    that library set to one thread for the measurement."""

    def __init__(self):
        path = None
        out = subprocess.run(["ldd", _orv_dense.__file__], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if "openblas" in line and "=>" in line:
                path = line.split("=>")[1].split()[0]
                break
        self.lib = ctypes.CDLL(path) if path else None
        self.path = path
        # the OpenBLAS of the scipy-openblas32 wheel prefixes its symbols
        self.prefix = "scipy_" if self.lib is not None and hasattr(self.lib, "scipy_dsyevr_") else ""
        self.cache = {}

    def seconds(self, k, budget=0.05, threads=1):
        if self.lib is None or k < 2:
            return 0.0
        if (k, threads) in self.cache:
            return self.cache[(k, threads)]
        lib = self.lib
        I = ctypes.c_int
        D = ctypes.c_double
        rng = np.random.default_rng(k)
        G = rng.standard_normal((k, k))
        S = np.asfortranarray(G + G.T)
        a = np.empty_like(S)
        w = np.empty(k)
        z = np.empty((k, k), order="F")
        isuppz = np.empty(2 * k, dtype=np.int32)
        n, lda = I(k), I(k)
        vl = vu = D(0.0)
        il = iu = I(0)
        abstol = D(-1.0)
        found, info = I(0), I(0)
        wq, iq = np.zeros(1), np.zeros(1, dtype=np.int32)
        q = I(-1)
        ptr = lambda arr: arr.ctypes.data_as(ctypes.c_void_p)
        args = lambda work, lwork, iwork, liwork: (
            b"V", b"A", b"L", ctypes.byref(n), ptr(a), ctypes.byref(lda), ctypes.byref(vl),
            ctypes.byref(vu), ctypes.byref(il), ctypes.byref(iu), ctypes.byref(abstol),
            ctypes.byref(found), ptr(w), ptr(z), ctypes.byref(lda), ptr(isuppz), ptr(work),
            ctypes.byref(lwork), ptr(iwork), ctypes.byref(liwork), ctypes.byref(info))
        getattr(lib, self.prefix + "dsyevr_")(*args(wq, q, iq, q))
        work = np.empty(int(wq[0]) + 1)
        iwork = np.empty(int(iq[0]), dtype=np.int32)
        lw, liw = I(work.size), I(iwork.size)
        saved = getattr(lib, self.prefix + "openblas_get_num_threads")()
        getattr(lib, self.prefix + "openblas_set_num_threads")(threads)
        best, spent, calls = math.inf, 0.0, 0
        try:
            while spent < budget or calls < 5:
                a[...] = S
                t0 = time.perf_counter()
                getattr(lib, self.prefix + "dsyevr_")(*args(work, lw, iwork, liw))
                dt = time.perf_counter() - t0
                best, spent, calls = min(best, dt), spent + dt, calls + 1
        finally:
            getattr(lib, self.prefix + "openblas_set_num_threads")(saved)
        self.cache[(k, threads)] = best
        return best


# ------------------------------------------------------------------ main

def peer_results(prob, cache):
    """clarabel's and cvxopt's (status, objective, seconds) at eps 1e-6 and
    the reference objective (clarabel at 1e-9 when it solves, else the
    1e-6 answer of cvxopt or clarabel), from the cache dictionary when it
    holds the instance (the peers' figures do not depend on ORV), else
    solved and stored there."""
    if prob.name in cache:
        rec = cache[prob.name]
        return tuple(rec["clarabel"]), tuple(rec["cvxopt"]), rec["reference"]
    cl, cv = clarabel_solve(prob), cvxopt_solve(prob)
    # a quadratic assignment's relaxation on its known face (the peers stop
    # short on the relaxation itself)
    ref_prob = qap_on_face(prob) if hasattr(prob, "qap_order") else prob
    # (no 60 s cut for the reference: the order-9 relaxation on its face takes
    # 20-70 s on a loaded machine)
    ref_status, ref, _ = clarabel_solve(ref_prob, tol=1e-9, time_limit=600.0)
    if ref_status != "Solved":
        ref = cv[1] if cv[0] == "optimal" else cl[1]
    cache[prob.name] = {"clarabel": list(cl), "cvxopt": list(cv), "reference": ref}
    return cl, cv, ref


def rel_err(value, ref):
    if not (np.isfinite(value) and np.isfinite(ref)):
        return math.inf
    return abs(value - ref) / max(1.0, abs(ref))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--families", default=None)
    ap.add_argument("--generated", action="store_true",
                    help="the thirty generated control, bounded-real and equipartition SDPs")
    ap.add_argument("--max-iters", type=int, default=100000)
    ap.add_argument("--time-limit", type=float, default=60.0)
    ap.add_argument("--plot", default="bench_sdp.png")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--sizes", choices=("default", "large"), default="default",
                    help="large: the families at the sizes of the public collections "
                         "(graphs of up to 500 nodes, m up to about 1,000)")
    ap.add_argument("--peers-cache", metavar="FILE",
                    help="JSON file keeping clarabel's and cvxopt's results per instance "
                         "(read when it exists, written as instances are solved)")
    ap.add_argument("--no-second", action="store_true",
                    help="skip the second ORV run (its columns repeat the first)")
    ap.add_argument("--files", metavar="DIR",
                    help="solve the SDPA files of DIR through the orv command instead")
    ap.add_argument("--facial", action="store_true",
                    help="run ORV through the orv package with its facial reduction on "
                         "(first ORV columns) and off (in place of the no-adaptation run)")
    ap.add_argument("--combinations", action="store_true",
                    help="run ORV through the orv package with the facial reduction's search "
                         "for combinations of columns on (first ORV columns) and off")
    ap.add_argument("--qap", action="store_true",
                    help="the quadratic-assignment relaxations of orders 5 to 9")
    ap.add_argument("--bounded-real", action="store_true",
                    help="110 random bounded-real LMIs of orders 4 to 10")
    ap.add_argument("--switch", action="store_true",
                    help="run ORV through the orv package with the switch of a stalled "
                         "semidefinite solve to the congruence equilibration on (first ORV "
                         "columns) and off")
    ap.add_argument("--polish", action="store_true",
                    help="run ORV through the orv package with the polish of the semidefinite "
                         "blocks on (first ORV columns) and off (in place of the no-adaptation "
                         "run)")
    args = ap.parse_args()
    if args.files:
        files_main(args.files, args.time_limit, args.max_iters,
                   "--no-polish-psd" if args.polish else "--no-psd-switch" if args.switch
                   else "--no-facial-reduction")
        return
    families = (GENERATED if args.generated else QAP if args.qap
                else BOUNDED_REAL if args.bounded_real
                else LARGE if args.sizes == "large" else FAMILIES)
    cache = {}
    if args.peers_cache and os.path.exists(args.peers_cache):
        with open(args.peers_cache, encoding="utf-8") as f:
            cache = json.load(f)
    if args.families is None:
        args.families = ",".join(families)

    orv_solve(maxcut(10, np.random.default_rng(0)), 5.0)  # start the thread pools
    bare = BareSyevr()
    print(f"bare dsyevr through {bare.path}, single-threaded; eps {EPS:g}, "
          f"time limit {args.time_limit:g} s")
    second = ("fr-off s" if args.facial else "pol-off s" if args.polish
              else "sw-off s" if args.switch
              else "comb-off s" if args.combinations else "noadapt s")
    head = (f"{'instance':16} {'vars':>5} {'blocks':>12} {'status':>18} {'iters':>6} "
            f"{'ms/it':>7} {'cone%':>5} {'cone/eig':>8} {'relerr':>8} {'orv s':>7} "
            f"{second:>9} {'(iters)':>7} {'clarabel s':>10} {'cvxopt s':>8}"
            + (f" {'search s':>8}" if args.combinations else ""))
    print(head)
    rows = []
    other = ("orv-fr-off" if args.facial else "orv-polish-off" if args.polish
             else "orv-switch-off" if args.switch
             else "orv-comb-off" if args.combinations else "orv-noadapt")
    solved = {"orv": 0, other: 0, "clarabel": 0, "cvxopt": 0}
    iterations = {"orv": 0, other: 0}
    for fam in args.families.split(","):
        for gen, size in families[fam]:
            prob = gen(size, np.random.default_rng(1000 + size))
            orders = prob.orders()
            eig_ms = 1e3 * sum(bare.seconds(k) for k in orders)
            if args.no_peers:
                cl, cv = (None, math.nan, math.nan), (None, math.nan, math.nan)
                ref = math.nan
            else:
                cl, cv, ref = peer_results(prob, cache)
                if args.peers_cache:
                    with open(args.peers_cache, "w", encoding="utf-8") as f:
                        json.dump(cache, f, indent=1)
            search = ""
            if args.facial or args.polish or args.switch or args.combinations:
                off = ({"facial_reduction": False} if args.facial else {"polish_psd": False}
                       if args.polish else {"psd_switch": False} if args.switch
                       else {"combinations": False})
                info, obj, wall = package_solve(prob, args.time_limit, args.max_iters)
                info0, obj0, wall0 = (package_solve(prob, args.time_limit, args.max_iters, **off)
                                      if not args.no_second else (info, obj, wall))
                if args.combinations:
                    search = f" {reduction_seconds(prob, args.time_limit):8.3f}"
            else:
                info, obj, wall = orv_solve(prob, args.time_limit, args.max_iters)
                info0, obj0, wall0 = (orv_solve(prob, args.time_limit, args.max_iters,
                                                adaptive_scale=False)
                                      if not args.no_second else (info, obj, wall))
            it = max(info["iter"], 1)
            cone_it = info["cone_time"] / it
            err, err0 = rel_err(obj, ref), rel_err(obj0, ref)
            ok = {"orv": info["status"] == "solved" and err <= 1e-4,
                  other: info0["status"] == "solved" and err0 <= 1e-4,
                  # (cvxopt has no time limit of its own: one past the limit
                  # counts as unsolved, as ORV's and clarabel's limits do)
                  "clarabel": cl[0] == "Solved" and rel_err(cl[1], ref) <= 1e-4,
                  "cvxopt": (cv[0] == "optimal" and rel_err(cv[1], ref) <= 1e-4
                             and cv[2] <= args.time_limit)}
            for key, val in ok.items():
                solved[key] += val
            iterations["orv"] += info["iter"]
            iterations[other] += info0["iter"]
            blocks = (f"{len(orders)}x{orders[0]}" if len(set(orders)) == 1
                      else ",".join(map(str, orders)))
            print(f"{prob.name:16} {prob.n:5d} {blocks:>12} {info['status'][:18]:>18} "
                  f"{info['iter']:6d} {info['solve_time'] / it:7.3f} "
                  f"{100 * info['cone_time'] / max(info['solve_time'], 1e-9):5.1f} "
                  f"{cone_it / eig_ms if eig_ms else math.nan:8.2f} {err:8.1e} {wall:7.2f} "
                  f"{wall0:9.2f} {info0['iter']:7d} {cl[2]:10.2f} {cv[2]:8.2f}{search}", flush=True)
            rows.append(dict(name=prob.name, ratio=cone_it / eig_ms if eig_ms else math.nan,
                             orv=wall, orv0=wall0, clarabel=cl[2], cvxopt=cv[2],
                             ok=ok))
    total = len(rows)
    print("solved to 1e-6 (objective within 1e-4 of the reference): " +
          ", ".join(f"{k} {v}/{total}" for k, v in solved.items()))
    print("ORV iterations over all instances (a limit counts its iterations): " +
          ", ".join(f"{k} {v}" for k, v in iterations.items()))
    if args.plot:
        try:
            import matplotlib  # noqa: F401  (installed by the development set-up)
        except ImportError:
            print("no plot: matplotlib is not installed (scripts/setup.sh --dev installs it)")
            return
        plot(rows, args.plot, None if args.no_second
             else "ORV, no facial reduction" if args.facial
             else "ORV, no psd polish" if args.polish
             else "ORV, no psd switch" if args.switch
             else "ORV, single-column faces only" if args.combinations
             else "ORV, no scale adaptation")
        print(f"plot saved to {args.plot}")


def plot(rows, path, second_label="ORV, no scale adaptation"):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [r["name"] for r in rows]
    x = np.arange(len(rows))
    fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(max(8, 0.8 * len(rows)), 8), sharex=True)
    ax1.bar(x, [r["ratio"] for r in rows], color="tab:blue")
    ax1.axhline(1.0, color="k", lw=0.8)
    ax1.axhline(1.3, color="tab:red", lw=0.8, ls="--", label="1.3x target")
    ax1.set_ylabel("cone step / bare dsyevr\n(per iteration)")
    ax1.legend()
    width = 0.2
    for i, (key, label) in enumerate([("orv", "ORV"), ("orv0", second_label),
                                      ("clarabel", "clarabel"), ("cvxopt", "cvxopt")]):
        if label is not None:  # (None: the second run was skipped)
            ax2.bar(x + (i - 1.5) * width, [r[key] for r in rows], width, label=label)
    ax2.set_yscale("log")
    ax2.set_ylabel("wall time (s), eps 1e-6")
    ax2.set_xticks(x)
    ax2.set_xticklabels(names, rotation=30, ha="right")
    ax2.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
