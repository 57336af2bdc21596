"""Shared pieces of the end-to-end tests: a problem record, building and
solving ORV objects from scipy.sparse data, random problem generators with a
known feasible and bounded (or certified infeasible / unbounded) structure,
the translation of a problem into clarabel's interface, and independent
NumPy checks of cone membership and of the optimality conditions.

Conventions shared with the solver: minimise 1/2 x'Px + c'x subject to
Ax + s = b, s in K, with the rows of K in the order zero, nonnegative, box
(scale entry t first), second-order, real semidefinite (lower triangle by
columns, off-diagonals times sqrt 2), complex semidefinite, primal
exponential, dual exponential, power (negative parameter = dual cone).
"""
from dataclasses import dataclass, field
import math

import numpy as np
import scipy.optimize
import scipy.sparse as sp

import _orv_dense

SQRT2 = math.sqrt(2.0)
TIGHT = dict(eps_abs=1e-9, eps_rel=1e-9)


@dataclass
class Problem:
    A: sp.csc_matrix
    b: np.ndarray
    c: np.ndarray
    cone: dict
    P: sp.csc_matrix = None  # full symmetric matrix, or None
    name: str = ""
    known_obj: float = None  # optimum when the construction fixes it
    extra: dict = field(default_factory=dict)

    @property
    def m(self):
        return self.A.shape[0]

    @property
    def n(self):
        return self.A.shape[1]

    def objective(self, x):
        quad = 0.0 if self.P is None else 0.5 * x @ (self.P @ x)
        return quad + self.c @ x


def bench_features():
    """bench/bench_features.py as a module: tests draw their hard instances
    from the benchmark's own generators, so that the two cannot drift apart."""
    import importlib.util
    import pathlib
    path = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_features.py"
    found = importlib.util.spec_from_file_location("bench_features", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# ---------------------------------------------------------------- ORV calls

def make_orv(prob, **settings):
    """ORV object of a problem; P is handed over as its upper triangle."""
    A = sp.csc_matrix(prob.A)
    A.sort_indices()
    if prob.P is None:
        px = pi = pp = None
    else:
        P = sp.triu(sp.csc_matrix(prob.P), format="csc")
        P.sort_indices()
        px, pi, pp = P.data, P.indices, P.indptr
    opts = dict(verbose=False)
    opts.update(settings)
    return _orv_dense.ORV((prob.m, prob.n), A.data, A.indices, A.indptr, px, pi, pp,
                          np.asarray(prob.b, float), np.asarray(prob.c, float),
                          prob.cone, **opts)


def solve_orv(prob, **settings):
    return make_orv(prob, **settings).solve(False, None, None, None)


# ------------------------------------------------------------- cone layout

def cone_blocks(cone):
    """(kind, start, length, parameter) of every simple cone in row order."""
    blocks = []
    row = 0

    def add(kind, length, param=None):
        nonlocal row
        blocks.append((kind, row, length, param))
        row += length

    if cone.get("z", 0):
        add("z", cone["z"])
    if cone.get("l", 0):
        add("l", cone["l"])
    bu = np.atleast_1d(np.asarray(cone.get("bu", []), float))
    bl = np.atleast_1d(np.asarray(cone.get("bl", []), float))
    if bu.size:
        add("box", bu.size + 1, (bl, bu))
    for q in np.atleast_1d(cone.get("q", [])):
        add("q", int(q))
    for k in np.atleast_1d(cone.get("s", [])):
        add("s", int(k) * (int(k) + 1) // 2, int(k))
    for k in np.atleast_1d(cone.get("cs", [])):
        add("cs", int(k) ** 2, int(k))
    for _ in range(cone.get("ep", 0)):
        add("ep", 3)
    for _ in range(cone.get("ed", 0)):
        add("ed", 3)
    for a in np.atleast_1d(cone.get("p", [])):
        add("p", 3, float(a))
    return blocks


def cone_rows(cone):
    return sum(blk[2] for blk in cone_blocks(cone))


def psd_index(k, i, j):
    """Position of entry (i, j), i >= j, in the lower-by-columns packing."""
    return j * k - j * (j - 1) // 2 + (i - j)


def smat(v, k):
    """Symmetric matrix of a packed real semidefinite block."""
    X = np.zeros((k, k))
    for j in range(k):
        for i in range(j, k):
            val = v[psd_index(k, i, j)]
            if i == j:
                X[i, i] = val
            else:
                X[i, j] = X[j, i] = val / SQRT2
    return X


def svec(X):
    k = X.shape[0]
    v = np.zeros(k * (k + 1) // 2)
    for j in range(k):
        for i in range(j, k):
            v[psd_index(k, i, j)] = X[i, j] if i == j else SQRT2 * X[i, j]
    return v


def cmat(v, k):
    """Hermitian matrix of a complex semidefinite block: column j starts at
    j(2k - j) with the real diagonal entry, then (re, im) of sqrt2 X[i][j]."""
    X = np.zeros((k, k), complex)
    for j in range(k):
        start = j * (2 * k - j)
        X[j, j] = v[start]
        for t, i in enumerate(range(j + 1, k)):
            val = (v[start + 1 + 2 * t] + 1j * v[start + 2 + 2 * t]) / SQRT2
            X[i, j] = val
            X[j, i] = np.conj(val)
    return X


def cvec(X):
    k = X.shape[0]
    v = np.zeros(k * k)
    for j in range(k):
        start = j * (2 * k - j)
        v[start] = X[j, j].real
        for t, i in enumerate(range(j + 1, k)):
            v[start + 1 + 2 * t] = SQRT2 * X[i, j].real
            v[start + 2 + 2 * t] = SQRT2 * X[i, j].imag
    return v


# ---------------------------------------------------- independent memberships

def _exp_violation(x, y, z):
    """Upper bound on the distance of (x, y, z) to closure{y exp(x/y) <= z,
    y > 0}: the shortest of the moves that reach the cone. For y, z > 0 the
    move lowers x to y log(z / y) (the logarithmic form stays finite near the
    boundary); otherwise it reaches the face y = 0, x <= 0, z >= 0, or raises
    z to y exp(x / y)."""
    if y > 0 and z > 0:
        # near z = 0 the boundary is steep in x, and raising z is the shorter move
        lower_x = x - y * math.log(z / y)
        if lower_x <= 0.0:
            return 0.0
        return min(lower_x, y * math.exp(min(x / y, 700.0)) - z)
    to_face = max(0.0, y) + max(0.0, -y) + max(0.0, x) + max(0.0, -z)
    if y > 0:
        return min(to_face, y * math.exp(min(x / y, 700.0)) - z)
    return to_face


def _power_violation(x, y, z, a):
    """Upper bound on the distance of (x, y, z) to {x^a y^(1-a) >= |z|,
    x, y >= 0}: clip x and y at 0, then the shortest of lowering |z| or
    raising x or y onto the boundary (near x = 0 or y = 0 the boundary is so
    steep that the gap in |z| alone would overstate the distance)."""
    clip = max(0.0, -x) + max(0.0, -y)
    x, y, z = max(x, 0.0), max(y, 0.0), abs(z)
    excess = z - x ** a * y ** (1.0 - a)
    if excess <= 0.0:
        return clip
    moves = [excess]
    try:
        if y > 0.0:
            moves.append((z / y ** (1.0 - a)) ** (1.0 / a) - x)
        if x > 0.0:
            moves.append((z / x ** a) ** (1.0 / (1.0 - a)) - y)
    except OverflowError:
        pass
    return clip + min(moves)


def _box_violation(t, xs, bl, bu):
    viol = max(0.0, -t)
    with np.errstate(invalid="ignore"):
        hi = np.where(np.isinf(bu), -np.inf, xs - t * bu)
        lo = np.where(np.isinf(bl), -np.inf, t * bl - xs)
    return max(viol, np.max(hi, initial=0.0), np.max(lo, initial=0.0))


def _box_dual_violation(lam, w, bl, bu):
    """(lam, w) in the dual of {(t, x): t >= 0, t bl <= x <= t bu}: the
    support condition lam + sum_j min(w_j bl_j, w_j bu_j) >= 0 over the finite
    bounds; an infinite bound forces the sign of w_j, and a wrong sign counts
    as the distance |w_j| to w_j = 0."""
    support, wrong_sign = lam, 0.0
    for wj, lj, uj in zip(w, bl, bu):
        bound = lj if wj > 0 else uj
        if wj == 0:
            continue
        if np.isfinite(bound):
            support += wj * bound
        else:
            wrong_sign += abs(wj)
    return max(0.0, -support) + wrong_sign


def cone_violation(v, cone, dual=False):
    """Largest violation of v in K (or K* when dual), block by block,
    relative to the block's magnitude (at least 1)."""
    worst = 0.0
    for kind, start, length, param in cone_blocks(cone):
        blk = np.asarray(v[start:start + length], float)
        if not np.all(np.isfinite(blk)):
            return math.inf
        scale = max(1.0, np.max(np.abs(blk), initial=0.0))
        if kind == "z":
            viol = 0.0 if dual else np.max(np.abs(blk))
        elif kind == "l":
            viol = max(0.0, -blk.min())
        elif kind == "box":
            bl, bu = param
            viol = (_box_dual_violation(blk[0], blk[1:], bl, bu) if dual
                    else _box_violation(blk[0], blk[1:], bl, bu))
        elif kind == "q":
            viol = max(0.0, np.linalg.norm(blk[1:]) - blk[0]) if length > 1 else max(0.0, -blk[0])
        elif kind == "s":
            viol = max(0.0, -np.linalg.eigvalsh(smat(blk, param)).min()) if param else 0.0
        elif kind == "cs":
            viol = max(0.0, -np.linalg.eigvalsh(cmat(blk, param)).min()) if param else 0.0
        elif kind in ("ep", "ed"):
            if (kind == "ed") != dual:
                # (u, v, w) in K_exp* iff (u - v, -u, w) in K_exp
                blk = np.array([blk[0] - blk[1], -blk[0], blk[2]])
            viol = _exp_violation(*blk)
        elif kind == "p":
            a = abs(param)
            if (param < 0) != dual:
                # (u, v, w) in K_a* iff (u / a, v / (1 - a), w) in K_a
                blk = np.array([blk[0] / a, blk[1] / (1.0 - a), blk[2]])
            viol = _power_violation(*blk, a)
        worst = max(worst, viol / scale)
    return worst


# ------------------------------------------------------- optimality checks

def kkt_errors(prob, x, y, s):
    """Primal residual, dual residual and gap of a candidate, relative to the
    data's size, recomputed from the caller's data."""
    Px = np.zeros(prob.n) if prob.P is None else prob.P @ x
    pri = np.linalg.norm(prob.A @ x + s - prob.b, np.inf)
    dua = np.linalg.norm(Px + prob.A.T @ y + prob.c, np.inf)
    gap = abs(x @ Px + prob.c @ x + prob.b @ y)
    pscale = 1.0 + max(np.linalg.norm(prob.b, np.inf), np.linalg.norm(s, np.inf))
    dscale = 1.0 + max(np.linalg.norm(prob.c, np.inf), np.linalg.norm(Px, np.inf))
    gscale = 1.0 + abs(prob.c @ x) + abs(prob.b @ y)
    return pri / pscale, dua / dscale, gap / gscale


def assert_optimal(prob, res, tol=1e-6, cone_tol=1e-7):
    info = res["info"]
    assert info["status_val"] == 1 and info["status"] == "solved", info["status"]
    x, y, s = res["x"], res["y"], res["s"]
    pri, dua, gap = kkt_errors(prob, x, y, s)
    assert pri < tol and dua < tol and gap < tol, (pri, dua, gap)
    assert cone_violation(s, prob.cone) < cone_tol
    assert cone_violation(y, prob.cone, dual=True) < cone_tol
    assert math.isclose(info["pobj"], prob.objective(x), rel_tol=1e-6, abs_tol=1e-6)
    quad = 0.0 if prob.P is None else x @ (prob.P @ x)
    assert math.isclose(info["dobj"], -0.5 * quad - prob.b @ y, rel_tol=1e-6, abs_tol=1e-6)


def assert_close_obj(value, reference, rel=1e-4):
    assert abs(value - reference) <= rel * max(1.0, abs(reference)), (value, reference)


# ------------------------------------------------------ interior points

def interior_point(rng, cone, dual=False):
    """A point in the interior of K (or K*), random in every block; zero-cone
    rows are 0 in K and free in K*."""
    v = np.zeros(cone_rows(cone))
    for kind, start, length, param in cone_blocks(cone):
        if kind == "z":
            blk = rng.standard_normal(length) if dual else np.zeros(length)
        elif kind == "l":
            blk = rng.uniform(0.5, 2.0, length)
        elif kind == "box":
            bl, bu = param
            if dual:
                # lam large enough against the bounded directions; w_j takes
                # the sign an infinite bound allows
                w = rng.uniform(-0.5, 0.5, bl.size)
                w = np.where(np.isinf(bu), np.abs(w), w)
                w = np.where(np.isinf(bl), -np.abs(w), w)
                w = np.where(np.isinf(bl) & np.isinf(bu), 0.0, w)
                lam = 1.0 + sum(abs(wj) * max(abs(lj) if np.isfinite(lj) else 0.0,
                                              abs(uj) if np.isfinite(uj) else 0.0)
                                for wj, lj, uj in zip(w, bl, bu))
                blk = np.concatenate([[lam], w])
            else:
                t = rng.uniform(0.5, 2.0)
                lo = np.where(np.isfinite(bl), bl, np.minimum(bu, 0.0) - 2.0)
                hi = np.where(np.isfinite(bu), bu, np.maximum(bl, 0.0) + 2.0)
                frac = rng.uniform(0.2, 0.8, bl.size)
                blk = np.concatenate([[t], t * (lo + frac * (hi - lo))])
        elif kind == "q":
            tail = rng.standard_normal(length - 1)
            blk = np.concatenate([[np.linalg.norm(tail) + rng.uniform(0.5, 1.5)], tail])
        elif kind == "s":
            G = rng.standard_normal((param, param))
            blk = svec(G @ G.T / param + np.eye(param))
        elif kind == "cs":
            G = rng.standard_normal((param, param)) + 1j * rng.standard_normal((param, param))
            blk = cvec(G @ G.conj().T / param + np.eye(param))
        elif kind in ("ep", "ed"):
            if (kind == "ed") != dual:
                # u < 0 and -u exp(v / u) < e w
                u = -rng.uniform(0.5, 2.0)
                vv = rng.uniform(-1.0, 1.0)
                blk = np.array([u, vv, -u * math.exp(vv / u - 1.0) + rng.uniform(0.5, 1.5)])
            else:
                xx, yy = rng.uniform(-1.0, 1.0), rng.uniform(0.5, 2.0)
                blk = np.array([xx, yy, yy * math.exp(xx / yy) + rng.uniform(0.5, 1.5)])
        elif kind == "p":
            a = abs(param)
            xx, yy = rng.uniform(0.5, 2.0, 2)
            if (param < 0) != dual:
                bound = (xx / a) ** a * (yy / (1.0 - a)) ** (1.0 - a)
            else:
                bound = xx ** a * yy ** (1.0 - a)
            blk = np.array([xx, yy, rng.uniform(-0.8, 0.8) * bound])
        v[start:start + length] = blk
    return v


# ------------------------------------------------------------- generators

def random_matrix(rng, m, n, density=0.6):
    """Sparse random matrix without empty rows or columns."""
    M = rng.standard_normal((m, n)) * (rng.random((m, n)) < density)
    for i in range(m):
        if not M[i].any():
            M[i, rng.integers(n)] = rng.standard_normal()
    for j in range(n):
        if not M[:, j].any():
            M[rng.integers(m), j] = rng.standard_normal()
    return sp.csc_matrix(M)


def random_psd(rng, n, rank=None):
    G = rng.standard_normal((n, rank or n))
    return sp.csc_matrix(G @ G.T / n)


def random_conic(rng, cone, n, quadratic=False, name="", A=None, P=None):
    """Primal and dual strictly feasible problem on the given cone: b = A x0 +
    s0 with s0 interior to K, c = -A'y0 - P x1 with y0 interior to K*, so an
    optimum exists and is attained. A and P are drawn unless given."""
    m = cone_rows(cone)
    if A is None:
        A = random_matrix(rng, m, n)
    if P is None and quadratic:
        P = random_psd(rng, n, rank=max(1, n // 2))
    s0 = interior_point(rng, cone)
    y0 = interior_point(rng, cone, dual=True)
    x0 = rng.standard_normal(n)
    b = A @ x0 + s0
    c = -(A.T @ y0)
    if P is not None:
        c -= P @ rng.standard_normal(n)
    return Problem(A, b, c, cone, P, name=name)


def lp_with_known_optimum(rng, m_eq, m_ineq, n):
    """LP with a complementary primal-dual pair fixed in advance: the optimum
    is c'x* = -b'y*. Active rows have s* = 0, y* > 0; the others s* > 0, y* = 0;
    enough active rows make the optimum a vertex."""
    m = m_eq + m_ineq
    A = random_matrix(rng, m, n)
    x_star = rng.standard_normal(n)
    s_star = np.zeros(m)
    y_star = np.zeros(m)
    y_star[:m_eq] = rng.standard_normal(m_eq)
    active = rng.permutation(m_ineq)[: max(0, n - m_eq)]
    mask = np.zeros(m_ineq, bool)
    mask[active] = True
    s_star[m_eq:][~mask] = rng.uniform(0.5, 2.0, (~mask).sum())
    y_star[m_eq:][mask] = rng.uniform(0.5, 2.0, mask.sum())
    b = A @ x_star + s_star
    c = -(A.T @ y_star)
    return Problem(A, b, c, {"z": m_eq, "l": m_ineq}, name=f"lp{m_eq}x{m_ineq}x{n}",
                   known_obj=float(c @ x_star), extra=dict(x=x_star, y=y_star))


def infeasible_problem(rng, cone, n):
    """A'y* = 0 and b'y* = -1 for some y* interior to K*: no x satisfies the
    constraints (Farkas). Take n below the row count: A then keeps full
    column rank, so no x with Ax = 0 makes the problem unbounded as well."""
    m = cone_rows(cone)
    y = interior_point(rng, cone, dual=True)
    A0 = random_matrix(rng, m, n).toarray()
    A = A0 - np.outer(y, y @ A0) / (y @ y)
    b0 = rng.standard_normal(m)
    b = b0 - y * (y @ b0 + 1.0) / (y @ y)
    return Problem(sp.csc_matrix(A), b, rng.standard_normal(n), cone, name="infeasible")


def unbounded_problem(rng, cone, n):
    """Ax* = -s* with s* in K and c'x* = -1, with a strictly feasible point:
    the objective decreases without bound along x*."""
    m = cone_rows(cone)
    x_dir = rng.standard_normal(n)
    s_dir = interior_point(rng, cone)
    A0 = random_matrix(rng, m, n).toarray()
    A = A0 - np.outer(A0 @ x_dir + s_dir, x_dir) / (x_dir @ x_dir)
    c0 = rng.standard_normal(n)
    c = c0 - x_dir * (c0 @ x_dir + 1.0) / (x_dir @ x_dir)
    b = A @ rng.standard_normal(n) + interior_point(rng, cone)
    return Problem(sp.csc_matrix(A), b, c, cone, name="unbounded")


# ------------------------------------------------------------- clarabel

def _clarabel_psd_perm(k):
    """ORV row of each entry of clarabel's packing (upper triangle by
    columns): entry (i, j), i <= j, is ORV's lower entry (j, i)."""
    return [psd_index(k, j, i) for j in range(k) for i in range(j + 1)]


def to_clarabel(prob):
    """(P, q, A, b, cones) of the same problem in clarabel's interface. Rows
    are mapped block by block by a linear bijection M onto clarabel's cones,
    so the feasible set in x and the objective are unchanged: the box cone
    becomes nonnegative rows (t, x_j - t bl_j, t bu_j - x_j for finite
    bounds), a dual exponential block (u, v, w) becomes (u - v, -u, w) in the
    primal cone, a dual power block (u, v, w) becomes (u / a, v / (1 - a), w)
    in the primal one, semidefinite rows are permuted and a complex block is
    embedded as a real one of twice the order."""
    import clarabel

    A = sp.csc_matrix(prob.A)
    row_maps, cones = [], []
    for kind, start, length, param in cone_blocks(prob.cone):
        rows = np.arange(start, start + length)
        if kind == "z":
            M = sp.eye(length)
            cones.append(clarabel.ZeroConeT(length))
        elif kind == "l":
            M = sp.eye(length)
            cones.append(clarabel.NonnegativeConeT(length))
        elif kind == "box":
            bl, bu = param
            lines = [np.eye(1, length, 0).ravel()]
            for j in range(length - 1):
                if np.isfinite(bl[j]):
                    e = np.zeros(length)
                    e[1 + j], e[0] = 1.0, -bl[j]
                    lines.append(e)
                if np.isfinite(bu[j]):
                    e = np.zeros(length)
                    e[1 + j], e[0] = -1.0, bu[j]
                    lines.append(e)
            M = sp.csr_matrix(np.array(lines))
            cones.append(clarabel.NonnegativeConeT(M.shape[0]))
        elif kind == "q":
            M = sp.eye(length)
            cones.append(clarabel.SecondOrderConeT(length))
        elif kind == "s":
            M = sp.eye(length).tocsr()[_clarabel_psd_perm(param)]
            cones.append(clarabel.PSDTriangleConeT(param))
        elif kind == "cs":
            # injective, so the slack M (b - Ax) is in clarabel's cone exactly
            # when b - Ax is in the complex one
            M = sp.csr_matrix(complex_embedding(param))[_clarabel_psd_perm(2 * param)]
            cones.append(clarabel.PSDTriangleConeT(2 * param))
        elif kind == "ep":
            M = sp.eye(3)
            cones.append(clarabel.ExponentialConeT())
        elif kind == "ed":
            M = sp.csr_matrix(np.array([[1.0, -1.0, 0.0], [-1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]))
            cones.append(clarabel.ExponentialConeT())
        elif kind == "p":
            a = abs(param)
            M = sp.diags([1.0 / a, 1.0 / (1.0 - a), 1.0]) if param < 0 else sp.eye(3)
            cones.append(clarabel.PowerConeT(a))
        sel = sp.csr_matrix((np.ones(length), (np.arange(length), rows)),
                            shape=(length, prob.m))
        row_maps.append(sp.csr_matrix(M) @ sel)
    T = sp.vstack(row_maps).tocsc()
    P = sp.csc_matrix((prob.n, prob.n)) if prob.P is None else sp.triu(prob.P, format="csc")
    return P, np.asarray(prob.c, float), (T @ A).tocsc(), T @ prob.b, cones


def solve_clarabel(prob, tols=(1e-8, 1e-7)):
    """clarabel's optimum of the problem, (status text, objective, x), at the
    first tolerance at which it reports "Solved" (the embedded complex blocks
    are degenerate for an interior-point method: the real matrix has every
    eigenvalue twice, and clarabel's dual is not unique there)."""
    import clarabel

    P, q, A, b, cones = to_clarabel(prob)
    for tol in tols:
        settings = clarabel.DefaultSettings()
        settings.verbose = False
        settings.tol_gap_abs = settings.tol_gap_rel = tol
        settings.tol_feas = tol
        settings.max_iter = 500
        sol = clarabel.DefaultSolver(P, q, A, b, cones, settings).solve()
        if str(sol.status) == "Solved":
            break
    return str(sol.status), sol.obj_val, np.array(sol.x)


def complex_embedding(k):
    """Matrix of the injective linear map from the vector form of a Hermitian
    k x k matrix X to the packed real form of [[Re X, -Im X], [Im X, Re X]],
    which is positive semidefinite exactly when X is."""
    cols = []
    for e in np.eye(k * k):
        X = cmat(e, k)
        cols.append(svec(np.block([[X.real, -X.imag], [X.imag, X.real]])))
    return np.array(cols).T


def embed_complex(prob):
    """The same problem with every complex semidefinite block of order k
    replaced by a real one of order 2k through complex_embedding; the rows
    keep their place (complex blocks follow the real ones)."""
    maps = []
    orders = list(np.atleast_1d(prob.cone.get("s", [])).astype(int))
    for kind, start, length, param in cone_blocks(prob.cone):
        sel = sp.csr_matrix((np.ones(length), (np.arange(length), np.arange(start, start + length))),
                            shape=(length, prob.m))
        if kind == "cs":
            maps.append(sp.csr_matrix(complex_embedding(param)) @ sel)
            orders.append(2 * param)
        else:
            maps.append(sel)
    T = sp.vstack(maps).tocsc()
    cone = {key: val for key, val in prob.cone.items() if key != "cs"}
    cone["s"] = orders
    return Problem((T @ prob.A).tocsc(), T @ prob.b, prob.c, cone, prob.P,
                   name=prob.name + "-embedded")


# ------------------------------------------------------- named problems

def maxcut_sdp(W):
    """max 1/4 tr(L X) s.t. diag(X) = 1, X psd, for the Laplacian L of the
    weight matrix W; variables: the packed X. Rows: zero cone diag(X) = 1,
    then the semidefinite block s = X."""
    k = W.shape[0]
    L = np.diag(W.sum(axis=1)) - W
    nv = k * (k + 1) // 2
    diag = sp.csr_matrix((np.ones(k), (np.arange(k), [psd_index(k, i, i) for i in range(k)])),
                         shape=(k, nv))
    A = sp.vstack([diag, -sp.eye(nv)]).tocsc()
    b = np.concatenate([np.ones(k), np.zeros(nv)])
    return Problem(A, b, -svec(L) / 4.0, {"z": k, "s": [k]}, name=f"maxcut{k}")


def nearest_correlation(G):
    """min ||X - G||_F^2 - ||G||_F^2 s.t. diag(X) = 1, X psd: the QP
    1/2 x'(2I)x - 2 svec(G)'x, the packing being an isometry."""
    prob = maxcut_sdp(np.zeros_like(G))
    nv = prob.n
    return Problem(prob.A, prob.b, -2.0 * svec(G), prob.cone, 2.0 * sp.eye(nv).tocsc(),
                   name=f"ncm{G.shape[0]}")


def entropy_max(F, g):
    """max sum -x_i log x_i s.t. F x = g, 1'x = 1. Variables (x, t):
    min -1't with (t_i, x_i, 1) in the exponential cone, i.e. t_i <= -x_i log x_i."""
    r, k = F.shape
    n = 2 * k
    eq = sp.hstack([sp.vstack([sp.csr_matrix(np.ones((1, k))), sp.csr_matrix(F)]),
                    sp.csr_matrix((r + 1, k))])
    rows, cols, vals = [], [], []
    for i in range(k):
        rows += [3 * i, 3 * i + 1]
        cols += [k + i, i]
        vals += [-1.0, -1.0]
    expo = sp.csr_matrix((vals, (rows, cols)), shape=(3 * k, n))
    A = sp.vstack([eq, expo]).tocsc()
    b = np.concatenate([[1.0], g, np.tile([0.0, 0.0, 1.0], k)])
    c = np.concatenate([np.zeros(k), -np.ones(k)])
    return Problem(A, b, c, {"z": r + 1, "ep": k}, name=f"entropy{k}")


def logistic_regression(X, labels, lam):
    """min sum_i log(1 + exp(-l_i x_i'w)) + lam/2 ||w||^2. Variables
    (w, t, z1, z2): softplus(u_i) <= t_i iff z1 + z2 <= 1 with
    (u_i - t_i, 1, z1) and (-t_i, 1, z2) in the exponential cone."""
    N, d = X.shape
    n = d + 3 * N
    w, t, z1, z2 = 0, d, d + N, d + 2 * N
    U = -(labels[:, None] * X)  # u = U w
    lin = sp.lil_matrix((N, n))   # s = 1 - z1 - z2
    for i in range(N):
        lin[i, z1 + i] = 1.0
        lin[i, z2 + i] = 1.0
    expo = sp.lil_matrix((6 * N, n))
    b_exp = np.zeros(6 * N)
    for i in range(N):
        r = 6 * i
        expo[r, w:w + d] = -U[i]          # s = u_i - t_i
        expo[r, t + i] = 1.0
        b_exp[r + 1] = 1.0                # s = 1
        expo[r + 2, z1 + i] = -1.0        # s = z1
        expo[r + 3, t + i] = 1.0          # s = -t_i
        b_exp[r + 4] = 1.0
        expo[r + 5, z2 + i] = -1.0
    A = sp.vstack([lin.tocsr(), expo.tocsr()]).tocsc()
    b = np.concatenate([np.ones(N), b_exp])
    c = np.zeros(n)
    c[t:t + N] = 1.0
    P = sp.block_diag([lam * sp.eye(d), sp.csc_matrix((3 * N, 3 * N))]).tocsc()
    return Problem(A, b, c, {"l": N, "ep": 2 * N}, P, name=f"logistic{N}x{d}")


def pnorm_fit(F, g, p):
    """min ||F w - g||_p. Variables (w, t, z): sum z = t and
    (z_i, t, (F w - g)_i) in the power cone with a = 1/p, i.e.
    |r_i| <= z_i^(1/p) t^(1 - 1/p)."""
    N, d = F.shape
    n = d + 1 + N
    t = d
    A = sp.lil_matrix((1 + 3 * N, n))
    b = np.zeros(1 + 3 * N)
    A[0, t] = -1.0
    for i in range(N):
        A[0, d + 1 + i] = 1.0
        r = 1 + 3 * i
        A[r, d + 1 + i] = -1.0       # s = z_i
        A[r + 1, t] = -1.0           # s = t
        A[r + 2, :d] = -F[i]         # s = F_i w - g_i
        b[r + 2] = -g[i]
    c = np.zeros(n)
    c[t] = 1.0
    return Problem(A.tocsc(), b, c, {"z": 1, "p": [1.0 / p] * N}, name=f"pnorm{p}")


def geomean_chain(p):
    """max the geometric mean of x >= 0 subject to p'x <= 1, as a chain of
    k - 1 power cones (t_{j-1}, x_j, t_j) of parameter (j-1)/j (t_1 = x_1,
    so t_j is the geometric mean of x_1..x_j).  Variables (x, t_2..t_k);
    the optimum, x_i = 1 / (k p_i), is known: returns the problem and its
    optimal value."""
    k = len(p)
    n = 2 * k - 1
    t = lambda j: 0 if j == 1 else k + j - 2
    A = sp.lil_matrix((1 + k + 3 * (k - 1), n))
    A[0, :k] = p
    b = np.zeros(A.shape[0])
    b[0] = 1.0
    for i in range(k):
        A[1 + i, i] = -1.0
    for j in range(2, k + 1):
        r = 1 + k + 3 * (j - 2)
        A[r, t(j - 1)] = -1.0
        A[r + 1, j - 1] = -1.0
        A[r + 2, t(j)] = -1.0
    c = np.zeros(n)
    c[t(k)] = -1.0
    prob = Problem(A.tocsc(), b, c, {"l": 1 + k, "p": [(j - 1) / j for j in range(2, k + 1)]},
                   name=f"geomean{k - 1}")
    return prob, -np.exp(np.mean(np.log(1.0 / (k * np.asarray(p)))))


def complex_sdp(C, constraints=(), rhs=()):
    """min Re tr(C X) s.t. tr(X) = 1, Re tr(A_j X) = b_j, X Hermitian psd;
    variables: the vector form of X (inner products carry over exactly)."""
    k = C.shape[0]
    nv = k * k
    rows = [cvec(np.eye(k))] + [cvec(Aj) for Aj in constraints]
    eq = sp.csr_matrix(np.array(rows))
    A = sp.vstack([eq, -sp.eye(nv)]).tocsc()
    b = np.concatenate([[1.0], np.asarray(rhs, float), np.zeros(nv)])
    return Problem(A, b, cvec(C), {"z": len(rows), "cs": [k]}, name=f"complex{k}")


# ------------------------------------------------------ bounded-real LMIs

def bounded_real_lmi(k, seed):
    """The bounded-real LMI of a random stable system of order k with
    max(2, k // 2) inputs and outputs, minimise g subject to
    [[A'P + PA, PB, C'], [B'P, -g I, D'], [C, D, -g I]] <= 0 and P >= 0, as
    the benchmark draws it: its optimum is the system's H-infinity norm
    (hinf_norm of the system returned beside it)."""
    rng = np.random.default_rng(seed)
    p = q = max(2, k // 2)
    A = rng.standard_normal((k, k)) * np.exp(rng.uniform(-1.5, 1.5, (k, 1)))
    A -= (np.max(np.linalg.eigvals(A).real) + 0.05) * np.eye(k)
    B = rng.standard_normal((k, p))
    C = rng.standard_normal((q, k))
    D = 0.1 * rng.standard_normal((q, p))
    N = k + p + q
    basis = [(i, j) for j in range(k) for i in range(j, k)]
    g = len(basis)
    # -M(P, g) = F0 + sum_v x_v F_v >= 0 and P = sum_v x_v E_v >= 0
    F0 = np.zeros((N, N))
    F0[k + p:, :k], F0[:k, k + p:] = -C, -C.T
    F0[k + p:, k:k + p], F0[k:k + p, k + p:] = -D, -D.T
    F1 = {g: np.diag(np.r_[np.zeros(k), np.ones(p + q)])}
    F2 = {}
    for v, (i, j) in enumerate(basis):
        E = np.zeros((k, k))
        E[i, j] = E[j, i] = 1.0
        M = np.zeros((N, N))
        M[:k, :k] = -(A.T @ E + E @ A)
        M[:k, k:k + p] = -E @ B
        M[k:k + p, :k] = -B.T @ E
        F1[v], F2[v] = M, E
    rows, b = [], []
    for F0_, Fs, order in ((F0, F1, N), (np.zeros((k, k)), F2, k)):
        cols = np.zeros((order * (order + 1) // 2, g + 1))
        for v, F in Fs.items():
            cols[:, v] = -svec(F)
        rows.append(cols)
        b.append(svec(F0_))
    c = np.zeros(g + 1)
    c[g] = 1.0
    prob = Problem(sp.csc_matrix(np.vstack(rows)), np.concatenate(b), c, {"s": [N, k]},
                   name=f"bounded-real LMI, order {k}")
    return prob, (A, B, C, D)


def hinf_norm(A, B, C, D):
    """max over w of the largest singular value of C (jw I - A)^-1 B + D: a
    log-spaced sweep, then a bounded local search around the best point."""
    n = A.shape[0]

    def sigma(w):
        G = C @ np.linalg.solve(1j * w * np.eye(n) - A, B) + D
        return np.linalg.norm(G, 2)

    grid = np.logspace(-4, 4, 4001)
    vals = np.array([sigma(w) for w in grid])
    i = int(np.argmax(vals))
    lo, hi = grid[max(i - 1, 0)], grid[min(i + 1, grid.size - 1)]
    res = scipy.optimize.minimize_scalar(lambda w: -sigma(w), bounds=(lo, hi), method="bounded",
                             options={"xatol": 1e-12 * hi})
    return max(vals[i], -res.fun, sigma(0.0))


def assignment_relaxation_lmi(k, rng):
    """The lifted relaxation of a quadratic assignment of order k, flows F
    and distances D random symmetric integers with zero diagonals, as the
    public instances write it: Y of order k^2 + 1 over (1, vec X) with
    <J, Y_X> = k^2, 2k - 1 sums of the diagonal (the identity plus the
    indicator of a row, or of a column but the first, of X) equal to k + 1,
    the arrow Y_0p = Y_pp, all of Y summing to k^2 + 1, and the gangster
    zeros (two entries of one row, then of one column, of X). The solver's
    primal is its dual, min c'x s.t. F0 + sum x_i F_i >= 0 with F0 the
    lifted D kron F. Returns (F0, [F_i], c, D, F). X's row and column sums
    force Y [-1; e kron e_j] = 0, which no single constraint shows: a
    combination of them (rank 2k - 1) does; the face is of order
    (k - 1)^2 + 1."""
    F = np.triu(rng.integers(0, 10, (k, k)), 1)
    F = (F + F.T).astype(float)
    D = np.triu(rng.integers(1, 10, (k, k)), 1)
    D = (D + D.T).astype(float)
    N = k * k + 1

    def lifted(M):
        out = np.zeros((N, N))
        out[1:, 1:] = M
        return out

    def pair(p, q, value=1.0):
        M = np.zeros((N, N))
        M[p, q] = M[q, p] = value
        return M

    mats, cost = [lifted(np.ones((k * k, k * k)))], [k * k]
    for g in range(2 * k - 1):
        ind = np.zeros((k, k))
        if g < k:
            ind[g, :] = 1.0
        else:
            ind[:, g - k + 1] = 1.0
        mats.append(lifted(np.diag(1.0 + ind.ravel())))
        cost.append(k + 1)
    for p in range(1, N):
        M = pair(0, p)
        M[p, p] = -2.0
        mats.append(M)
        cost.append(0)
    M = np.ones((N, N))
    M[0, 1:] = M[1:, 0] = 0.0
    mats.append(M)
    cost.append(k * k + 1)
    for same_row in (True, False):
        for a in range(k):
            for b1 in range(k):
                for b2 in range(b1 + 1, k):
                    p, q = (a * k + b1, a * k + b2) if same_row else (b1 * k + a, b2 * k + a)
                    mats.append(pair(p + 1, q + 1))
                    cost.append(0)
    return lifted(np.kron(D, F)), mats, np.array(cost, dtype=float), D, F
