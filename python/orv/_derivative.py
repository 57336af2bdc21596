"""Derivatives of the solution of a solved cone program with respect to its data.

The problem is minimise ½x'Px + c'x subject to Ax + s = b, s in K, with dual
y in K*. Its optimality conditions, written with one vector z = y - s of m
entries, are

    F(x, z) = [ P x + c + A' Π*(z)      ]  = 0,     Π* = projection onto K*,
              [ A x + Π*(z) - z - b     ]

because Moreau's decomposition z = Π*(z) - Π_K(-z) gives back y = Π*(z) and
s = Π_K(-z) = Π*(z) - z, and the pair (y, s) so obtained lies in K* x K and is
complementary. F is (almost everywhere) differentiable, with

    J = dF/d(x, z) = [ P   A'D    ]       D = DΠ*(z), block-diagonal by cones.
                     [ A   D - I  ]

A change (dP, dA, db, dc) of the data changes F by

    r = [ dP x + dc + dA' y ]
        [ dA x - db         ],

so the solution moves by J [dx; dz] = -r, and dy = D dz, ds = (D - I) dz
(forward mode). The adjoint of this chain: for cotangents (gx, gy, gs) solve
J' [wx; wz] = [gx; D'gy + (D - I)'gs]; with u = -wx, v = -wz,

    dc = u,  db = -v,  dA = y u' + v x',  dP = u x' (taken on P's stored
    upper triangle: an off-diagonal entry gets (u x')_ij + (u x')_ji, since
    it stands for both P_ij and P_ji),

each restricted to the sparsity pattern of the data it belongs to.

D comes from the derivative G of the projection onto K at q = s - y, whose
projection is s and whose residual q - s = -y lies in the polar cone:
D = I - G. Per cone:

- zero: G = 0 (D = I); nonnegative: G = 1 where s > y, else 0.
- box {(t, x): t l <= x <= t u}: x_j is clipped at its lower bound when
  y_j > s_j - t l_j, at its upper when -y_j > t u_j - s_j, free otherwise.
  With w_j = l_j, u_j or 0 (clipped low, high, free) and a = (1, w), the
  projection is locally p = a a'q / a'a on (t, clipped x) plus the free x
  entries as they are, so G = a a'/a'a + diag(0, free). At t = 0 only the
  free entries stay (G = diag(0, free)).
- second-order {(t, x): ||x|| <= t}: the known closed form at q: I inside,
  0 in the polar, else ½[[1, n'], [n, (1 + t/||x||) I - (t/||x||) n n']] with
  n = x/||x||.
- real and complex semidefinite: with Q = V diag(λ) V* (Q the matrix of q),
  G(dQ) = V (B ∘ (V* dQ V)) V*, B_ij = (λi+ - λj+)/(λi - λj), and for
  λi = λj, B_ij = 1 when λi > 0 and 0 otherwise; written as a matrix in the
  packed (sqrt(2)-scaled) coordinates.
- exponential and power cones: on the smooth part of the boundary the cone
  is {g <= 0} with g(x, y, z) = y exp(x/y) - z (exponential, y > 0) or
  g = |z| - x^a y^(1-a) (power, x, y > 0, z != 0). There the projection
  solves p - q + μ ∇g(p) = 0, g(p) = 0 with μ = -y'∇g/||∇g||², whose
  derivative is G = H⁻¹ - H⁻¹a a'H⁻¹ / a'H⁻¹a, H = I + μ ∇²g(p), a = ∇g(p).
  Inside the cone (y tiny against s) G = I, in the polar (s tiny against y)
  G = 0. On the boundary's non-smooth part (exponential: y = 0; power: an
  edge x = 0 or y = 0) the element used is 0. The dual cones use Moreau
  again: for K = C*, D = DΠ_C at y - s (projection y, residual -s).

Where the projection is not differentiable (a constraint both active and
with a zero multiplier) the rules above pick one element of the generalised
(Clarke) derivative; the derivative of the solution is then one-sided at
best, and J may be singular. The box cone's rank-one part a a'/a'a is not
written into J (it would be a dense block over every clipped entry): J gets
one more unknown ξ = -a'dz/|a| and row instead, so that D dz = D0 dz + a ξ
with D0 sparse. J is factored by a sparse LU (scipy's splu; LAPACK's dense LU when a tenth
of its entries are nonzero);
when that fails (J singular to working precision) or when ``method="lsmr"``
is asked for, the systems are solved in the least-squares sense by LSMR.
``Derivative.method`` says which one is in use.
"""
from __future__ import annotations

import math
from typing import Any, Optional, Tuple

import numpy as np

from ._cones import SQRT2, Cones, hsmat, hsvec, smat, svec
from ._problem import Problem, _as_csc, _as_vector, _first_nonfinite
from ._result import Result, Status

__all__ = ["derivative", "adjoint_batch", "Derivative", "QPDerivative"]

# inside / polar classification of a three-dimensional cone's pair (s, y)
_SIDE = 1e-7


def _sp():
    import scipy.sparse as sp
    return sp


# ------------------------------------------------------------ projections

def _d_box(s, y, lower, upper):
    """G = diag(0, free) + a a'/a'a as that diagonal and the vector a (None
    at t = 0, where the rank-one part is absent)."""
    t = s[0]
    x, w = s[1:], y[1:]
    with np.errstate(invalid="ignore"):
        low = w > x - t * lower          # inf bounds give inf distances: never clipped
        high = ~low & (-w > t * upper - x)
    free = ~(low | high)
    diag = np.concatenate([[0.0], free.astype(float)])
    if t <= 0:
        return diag, None
    a = np.concatenate([[1.0], np.where(low, lower, 0.0) + np.where(high, upper, 0.0)])
    a[1:][free] = 0.0
    return diag, a


def _d_soc(q):
    t, x = q[0], q[1:]
    nx = float(np.linalg.norm(x))
    k = q.size
    if nx <= t:
        return np.eye(k)
    if nx <= -t:
        return np.zeros((k, k))
    n = x / nx
    G = np.empty((k, k))
    G[0, 0] = 1.0
    G[0, 1:] = G[1:, 0] = n
    r = t / nx
    G[1:, 1:] = (1.0 + r) * np.eye(k - 1) - r * np.outer(n, n)
    return 0.5 * G


def _eig_weights(lam):
    pos = np.maximum(lam, 0.0)
    dl = lam[:, None] - lam[None, :]
    same = np.abs(dl) <= 1e-12 * max(1.0, float(np.max(np.abs(lam), initial=0.0)))
    with np.errstate(invalid="ignore", divide="ignore"):
        B = (pos[:, None] - pos[None, :]) / dl
    both = (lam[:, None] > 0) & (lam[None, :] > 0)
    B[same] = np.where(both, 1.0, 0.0)[same]
    return B


def _d_psd(q, complex_: bool):
    """G in packed coordinates: G = T diag(B) T' with T the packed images of
    the orthonormal basis V E V* of the matrix space."""
    Q = hsmat(q) if complex_ else smat(q)
    lam, V = np.linalg.eigh(Q)
    B = _eig_weights(lam)
    k = lam.size
    iu, ju = np.triu_indices(k)
    vi, vj = V[:, iu], V[:, ju]  # columns of the pairs (i, j), i <= j
    outer = np.einsum("ap,bp->pab", vi, np.conj(vj))
    diag = (iu == ju)[:, None, None]
    sym = np.where(diag, outer, (outer + np.conj(np.swapaxes(outer, 1, 2))) / SQRT2)
    pack = hsvec if complex_ else svec
    if complex_:
        asym = 1j * (outer - np.conj(np.swapaxes(outer, 1, 2))) / SQRT2
        T = np.concatenate([pack(sym), pack(asym[~diag[:, 0, 0]])]).T
        w = np.concatenate([B[iu, ju], B[iu, ju][iu != ju]])
    else:
        T = pack(sym.real).T
        w = B[iu, ju]
    return (T * w) @ T.T


def _exp_g(p):
    x, y, _ = p
    r = x / y
    e = math.exp(r)
    grad = np.array([e, e * (1.0 - r), -1.0])
    hess = np.zeros((3, 3))
    hess[0, 0] = e / y
    hess[0, 1] = hess[1, 0] = -e * r / y
    hess[1, 1] = e * r * r / y
    return grad, hess


def _pow_g(p, a):
    x, y, z = p
    phi = x ** a * y ** (1.0 - a)
    grad = np.array([-a * phi / x, -(1.0 - a) * phi / y, math.copysign(1.0, z)])
    hess = np.zeros((3, 3))
    hess[0, 0] = -a * (a - 1.0) * phi / (x * x)
    hess[1, 1] = -(1.0 - a) * (-a) * phi / (y * y)
    hess[0, 1] = hess[1, 0] = -a * (1.0 - a) * phi / (x * y)
    return grad, hess


def _d_boundary(p, r, smooth, g):
    """DΠ_C at p + r for a three-dimensional cone C = {g <= 0}, p its
    projection and r the residual (in the polar cone)."""
    scale = float(np.linalg.norm(p) + np.linalg.norm(r))
    if np.linalg.norm(r) <= _SIDE * scale:
        return np.eye(3)
    if np.linalg.norm(p) <= _SIDE * scale or not smooth(p, scale):
        return np.zeros((3, 3))
    a, hess = g(p)
    mu = max(float(r @ a) / float(a @ a), 0.0)
    Hinv = np.linalg.inv(np.eye(3) + mu * hess)
    Ha = Hinv @ a
    return Hinv - np.outer(Ha, Ha) / float(a @ Ha)


def _smooth_exp(p, scale):
    return p[1] > 1e-10 * scale


def _smooth_pow(p, scale):
    return min(p[0], p[1], abs(p[2])) > 1e-10 * scale


def cone_jacobian(cones: Cones, s: np.ndarray, y: np.ndarray):
    """D = DΠ_{K*}(y - s) as D0 - a a'/a'a: D0 a block-diagonal sparse matrix
    and a (m entries, or None) the box cone's rank-one part, which is kept
    apart because it couples every clipped entry of the box (a dense block of
    that size otherwise). See the module docstring for the element chosen at
    each cone."""
    sp = _sp()
    blocks = []
    low_rank = None
    for blk in cones.blocks():
        sb, yb = s[blk.rows], y[blk.rows]
        size = sb.size
        kind = blk.kind
        if kind == "zero":
            D = sp.identity(size, format="csc")
        elif kind == "nonneg":
            D = sp.diags((sb <= yb).astype(float), format="csc")
        elif kind == "box":
            diag, a = _d_box(sb, yb, *blk.param)
            D = sp.diags(1.0 - diag, format="csc")
            if a is not None:
                low_rank = np.zeros(s.size)
                low_rank[blk.rows] = a / math.sqrt(float(a @ a))
        elif kind == "soc":
            D = np.eye(size) - _d_soc(sb - yb)
        elif kind in ("psd", "complex_psd"):
            D = np.eye(size) - _d_psd(sb - yb, kind == "complex_psd")
        elif kind == "exp":
            D = np.eye(3) - _d_boundary(sb, -yb, _smooth_exp, _exp_g)
        elif kind == "dual_exp":
            D = _d_boundary(yb, -sb, _smooth_exp, _exp_g)
        elif kind == "power":
            a = blk.param
            g = lambda p, a=abs(a): _pow_g(p, a)  # noqa: E731
            if a >= 0:
                D = np.eye(3) - _d_boundary(sb, -yb, _smooth_pow, g)
            else:
                D = _d_boundary(yb, -sb, _smooth_pow, g)
        else:  # pragma: no cover - every kind of Cones is listed above
            raise AssertionError(kind)
        blocks.append(D)
    return sp.block_diag(blocks, format="csc"), low_rank


# ------------------------------------------------------------ the system

def _matrix(value, name: str, shape) -> Any:
    # the package's own matrix check (real numbers, no booleans, finite)
    M = _as_csc(value, name)
    if M.shape != shape:
        raise ValueError(f"{name} has shape {M.shape}; it must have the shape {shape} "
                         "of the data it perturbs")
    _first_nonfinite(M, name)
    return M


def _vector(value, name: str, length: int) -> np.ndarray:
    return _as_vector(value, name, length, f"the data it perturbs has {length}")


def _on_pattern(M, rows, cols, shape):
    """The entries of the dense product-like callable M(rows, cols) at the
    stored positions (rows, cols), as a csc_array of the given pattern."""
    sp = _sp()
    return sp.csc_array((M, (rows, cols)), shape=shape)


def _pattern(M):
    coo = M.tocoo()
    return coo.row.astype(np.int64), coo.col.astype(np.int64)


def _refuse(result) -> None:
    if not isinstance(result, Result):
        raise TypeError(f"result must be an orv.Result, got {type(result).__name__}")
    if result.status is not Status.SOLVED:
        raise ValueError(f"the derivative needs a solved result; this one is {result.status} "
                         f"({result.status_line}), at which the solution map has no derivative")
    reduced = result.info.get("facial_reduction") if isinstance(result.info, dict) else None
    if reduced:
        raise ValueError(
            "the derivative needs an attained solution; this result comes from a facial "
            f"reduction (variables {reduced['columns_dropped']} dropped): the problem's dual "
            "has no strictly feasible point and its optimum is reached only as those "
            "variables run to infinity, where the solution map has no derivative")


def _regular(pivots) -> bool:
    """Whether an LU's pivots show a regular J: every one finite and above
    1e-12 of the largest (a singular J factors with pivots of rounding
    size, and its solves are then finite but meaningless: a degenerate SDP
    of order 40 gave pivots down to 1e-15 of the largest)."""
    pivots = np.abs(pivots)
    return bool(np.isfinite(pivots).all() and pivots.min() > 1e-12 * pivots.max())


class Derivative:
    """The derivative of the solution (x, y, s) of a solved cone program with
    respect to its data (P, A, b, c); made by :func:`orv.derivative`.

    Attributes
    ----------
    method : str
        "lu" (a sparse LU factorisation of the derivative's linear system),
        "dense-lu" (LAPACK's LU, when more than a tenth of the system's
        entries are nonzero) or "lsmr" (least squares by LSMR, when the
        system is singular or when asked for).
    """

    def __init__(self, result: Result, problem: Problem, method: str = "auto") -> None:
        _refuse(result)
        if not isinstance(problem, Problem):
            raise TypeError(f"problem must be an orv.Problem, got {type(problem).__name__}")
        if result.x.shape != (problem.n,) or result.y.shape != (problem.m,):
            raise ValueError(f"result has {result.x.size} variables and {result.y.size} rows "
                             f"but problem has {problem.n} and {problem.m}")
        if method not in ("auto", "lu", "lsmr"):
            raise ValueError(f"method must be 'auto', 'lu' or 'lsmr', got {method!r}")
        sp = _sp()
        self.problem = problem
        self.x, self.y, self.s = (np.array(v, dtype=np.float64) for v in (result.x, result.y,
                                                                          result.s))
        m, n = problem.m, problem.n
        self._D0, self._a = cone_jacobian(problem.cones, self.s, self.y)
        P = problem.full_P()
        P = sp.csc_array((n, n)) if P is None else P
        A = problem.A
        D0 = self._D0
        rows = [[P, A.T @ D0], [A, D0 - sp.identity(m)]]
        if self._a is not None:
            # D = D0 - a a': with the unknown ξ = -a'dz, D dz = D0 dz + a ξ
            a = sp.csc_array(self._a[:, None])
            rows = [rows[0] + [A.T @ a], rows[1] + [a],
                    [None, a.T, sp.identity(1)]]
        self._J = sp.bmat(rows, format="csc")
        self._lu = None
        self.method = "lsmr"
        if method != "lsmr":
            size = self._J.shape[0]
            if size <= 4000 and self._J.nnz >= 0.1 * size * size:
                self._factor_dense()
            else:
                self._factor_sparse()
            if self._lu is None and method == "lu":
                raise ValueError("the derivative's linear system is singular (the solution "
                                 "is degenerate); use method='lsmr' or 'auto'")
        self._A_pattern = _pattern(A)
        self._P_pattern = None if problem.P is None else _pattern(problem.P)

    def _factor_sparse(self) -> None:
        sp = _sp()
        try:
            # J has the symmetric pattern of a saddle-point matrix: an ordering of
            # J + J' fills about half as much as the default column ordering
            # (solve_qp, n = 5,000: 5.8M against 9.7M entries, 3.9 s against 8 s)
            lu = sp.linalg.splu(self._J, permc_spec="MMD_AT_PLUS_A", diag_pivot_thresh=0.1)
        except RuntimeError:  # exactly singular
            return
        if _regular(lu.U.diagonal()):
            self._lu, self.method = lu, "lu"

    def _factor_dense(self) -> None:
        """A J of more than a tenth nonzeros (dense A, semidefinite blocks) is
        factored by LAPACK (an SDP of order 40 with 60 variables: J of order
        880, 88% nonzeros, 0.13 s by splu, 0.04 s by LAPACK)."""
        import warnings

        import scipy.linalg as la
        from threadpoolctl import threadpool_limits

        # one BLAS thread: a factor of order <= 4000 gains little from more,
        # and on a busy machine a full team costs much more (order 880 with 15
        # threads on a loaded machine 0.93 s, one thread 0.037 s)
        with warnings.catch_warnings(), threadpool_limits(1, user_api="blas"):
            warnings.simplefilter("ignore", la.LinAlgWarning)
            lu, piv = la.lu_factor(self._J.toarray(), check_finite=False)
        if _regular(np.diag(lu)):
            self._lu, self.method = ("dense", lu, piv), "dense-lu"

    # ---------------------------------------------------------- solves

    def D(self, v: np.ndarray) -> np.ndarray:
        """The derivative of the projection onto K* at y - s applied to v
        (it is symmetric: the same for the adjoint)."""
        out = self._D0 @ v
        if self._a is not None:
            out -= self._a * (self._a @ v)
        return out

    def _solve(self, rhs, transpose: bool):
        size = rhs.size
        rhs = np.concatenate([rhs, np.zeros(self._J.shape[0] - size)])
        if isinstance(self._lu, tuple):
            import scipy.linalg as la
            return la.lu_solve(self._lu[1:], rhs, trans=1 if transpose else 0,
                               check_finite=False)[:size]
        if self._lu is not None:
            return self._lu.solve(rhs, trans="T" if transpose else "N")[:size]
        sp = _sp()
        J = self._J.T if transpose else self._J
        return sp.linalg.lsmr(J, rhs, atol=1e-14, btol=1e-14,
                              maxiter=20 * J.shape[0])[0][:size]

    # ---------------------------------------------------------- forward

    def forward(self, dP=None, dA=None, db=None, dc=None
                ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The change (dx, dy, ds) of the solution for a change of the data.

        dP is the change of P in the form P is given (its upper triangle is
        taken: a full symmetric matrix or an upper triangle both work); dA
        an m x n matrix; db and dc vectors. None stands for no change."""
        r1, r2 = self._rhs(dP, dA, db, dc)
        w = self._solve(-np.concatenate([r1, r2]), transpose=False)
        n = self.problem.n
        dx, dz = w[:n], w[n:]
        dy = self.D(dz)
        return dx, dy, dy - dz

    def _rhs(self, dP, dA, db, dc, extra: Optional[np.ndarray] = None):
        sp = _sp()
        m, n = self.problem.m, self.problem.n
        r1 = np.zeros(n)
        r2 = np.zeros(m)
        if dP is not None:
            U = sp.triu(_matrix(dP, "dP", (n, n)), format="csc")
            r1 += U @ self.x + U.T @ self.x - U.diagonal() * self.x
        if dA is not None:
            dA = _matrix(dA, "dA", (m, n))
            r1 += dA.T @ self.y
            r2 += dA @ self.x
        if dc is not None:
            r1 += _vector(dc, "dc", n)
        if db is not None:
            r2 -= _vector(db, "db", m)
        return r1, r2

    # ---------------------------------------------------------- adjoint

    def _adjoint_uv(self, dx, dy, ds):
        m, n = self.problem.m, self.problem.n
        gx = np.zeros(n) if dx is None else _vector(dx, "dx", n)
        gz = np.zeros(m)
        if dy is not None:
            gz += self.D(_vector(dy, "dy", m))
        if ds is not None:
            ds = _vector(ds, "ds", m)
            gz += self.D(ds) - ds
        w = self._solve(np.concatenate([gx, gz]), transpose=True)
        return -w[:n], -w[n:]

    def adjoint(self, dx=None, dy=None, ds=None):
        """The gradient (dP, dA, db, dc) of ⟨dx, x⟩ + ⟨dy, y⟩ + ⟨ds, s⟩ with
        respect to the data: dA in A's sparsity pattern, dP in the pattern
        of P's stored upper triangle (None when the problem has no P), both
        scipy.sparse csc arrays; db and dc vectors. It is the transpose of
        :meth:`forward`: ⟨adjoint(u), v⟩ = ⟨u, forward(v)⟩."""
        u, v = self._adjoint_uv(dx, dy, ds)
        return self._gradients(u, v)

    def _gradients(self, u, v):
        m, n = self.problem.m, self.problem.n
        rows, cols = self._A_pattern
        dA = _on_pattern(self.y[rows] * u[cols] + v[rows] * self.x[cols], rows, cols, (m, n))
        dP = None
        if self._P_pattern is not None:
            i, j = self._P_pattern
            vals = u[i] * self.x[j] + np.where(i != j, u[j] * self.x[i], 0.0)
            dP = _on_pattern(vals, i, j, (n, n))
        return dP, dA, -v, u


class QPDerivative:
    """The derivative of the solution of :func:`orv.solve_qp` (x and the
    multipliers y, z, lower, upper) with respect to (P, q, G, h, A, b, lb,
    ub); made by :func:`orv.derivative` from a :class:`orv.QPResult`.

    A bound's derivative is only defined where the bound is finite; the
    adjoint gives 0 for an infinite bound, and the forward mode ignores the
    entries of dlb, dub at infinite bounds."""

    def __init__(self, qp, method: str = "auto") -> None:
        _refuse(qp.result)
        self.qp = qp
        problem = qp.problem
        self.cone = Derivative(qp.result, problem, method)
        self.method = self.cone.method
        c = problem.cones
        self._m_eq, self._m_in = c.zero, c.nonneg
        n = problem.n
        # the box rows: -x_j + s_j = 0 for the bounded variables, in order
        if c.box is not None:
            box_rows = problem.A[[self._m_eq + self._m_in + 1 + k
                                  for k in range(c.box[0].size)], :].tocoo()
            self._bounded = np.empty(c.box[0].size, dtype=np.int64)
            self._bounded[box_rows.row] = box_rows.col
        else:
            self._bounded = np.zeros(0, dtype=np.int64)
        self._n = n
        self._box_setup()

    def _box_setup(self):
        """The derivative of the box projection with respect to its bounds
        over the bounded variables, locally linear: a clipped bound w_j moves
        the projection by dt_j a + t e_j (t = (t0 + Σ w_i x0_i) / a'a with
        x0 the unprojected entries, x_i = t w_i at clipped i, so dt/dw_j =
        (x0_j - 2 w_j t) / a'a); kept as a, t and dt, not as a matrix."""
        c = self.qp.problem.cones
        k = self._bounded.size
        self._box = None
        if not k:
            return
        lower, upper = c.box
        blk = [b for b in c.blocks() if b.kind == "box"][0]
        s, y = self.cone.s[blk.rows], self.cone.y[blk.rows]
        t, x, w = s[0], s[1:], y[1:]
        with np.errstate(invalid="ignore"):
            low = w > x - t * lower
            high = ~low & (-w > t * upper - x)
        if t <= 0:
            return
        bound = np.where(low, lower, 0.0) + np.where(high, upper, 0.0)
        a = np.concatenate([[1.0], bound])
        dt = np.where(low | high, (x - w - 2.0 * bound * t) / float(a @ a), 0.0)
        self._box = (a, t, dt, low, high)

    def _box_apply(self, dl, du):
        """d s_box for changes dl, du of the bounds (k entries each)."""
        a, t, dt, low, high = self._box
        dw = np.where(low, dl, 0.0) + np.where(high, du, 0.0)
        out = a * float(dt @ dw)
        out[1:] += t * dw
        return out

    def _box_transpose(self, g):
        """The transpose of _box_apply: the gradients (dl, du) for g."""
        a, t, dt, low, high = self._box
        gw = dt * float(a @ g) + t * g[1:]
        return np.where(low, gw, 0.0), np.where(high, gw, 0.0)

    def _split(self, v):
        me, mi = self._m_eq, self._m_in
        return v[:me], v[me:me + mi], v[me + mi:]

    def forward(self, dP=None, dq=None, dG=None, dh=None, dA=None, db=None, dlb=None, dub=None):
        """The change (dx, dy, dz, dlower, dupper) of the solution and its
        multipliers for a change of the QP's data (None: no change)."""
        sp = _sp()
        d = self.cone
        n, me, mi = self._n, self._m_eq, self._m_in
        k = self._bounded.size
        dA_all = None
        if dA is not None or dG is not None:
            parts = [_matrix(dA, "dA", (me, n)) if dA is not None else sp.csc_array((me, n)),
                     _matrix(dG, "dG", (mi, n)) if dG is not None else sp.csc_array((mi, n)),
                     sp.csc_array((k + 1 if k else 0, n))]
            dA_all = sp.vstack(parts, format="csc")
        db_all = np.zeros(d.problem.m)
        if db is not None:
            db_all[:me] = _vector(db, "db", me)
        if dh is not None:
            db_all[me:me + mi] = _vector(dh, "dh", mi)
        r1, r2 = d._rhs(dP, dA_all, db_all, None if dq is None else _vector(dq, "dq", n))
        dbox = self._dbox(dlb, dub)
        if dbox is not None:
            # s_box = Π_K(-z) moves by dbox: y = z + Π_K(-z) and s as well
            rows = slice(me + mi, d.problem.m)
            r1 += d.problem.A[rows, :].T @ dbox
            r2[rows] += dbox
        w = d._solve(-np.concatenate([r1, r2]), transpose=False)
        dx, dz = w[:n], w[n:]
        dy = d.D(dz)
        if dbox is not None:
            dy[me + mi:] += dbox
        return (dx,) + self._multipliers(dy)

    def _dbox(self, dlb, dub):
        if self._box is None or (dlb is None and dub is None):
            return None
        b = self._bounded
        dl = np.zeros(b.size) if dlb is None else np.nan_to_num(_vector(dlb, "dlb", self._n)[b])
        du = np.zeros(b.size) if dub is None else np.nan_to_num(_vector(dub, "dub", self._n)[b])
        return self._box_apply(dl, du)

    def _multipliers(self, dy):
        me, mi = self._m_eq, self._m_in
        n = self._n
        dwb = np.zeros(n)
        if self._bounded.size:
            dwb[self._bounded] = dy[me + mi + 1:]
        w = np.zeros(n)
        if self._bounded.size:
            w[self._bounded] = self.cone.y[me + mi + 1:]
        # lower = max(w, 0), upper = max(-w, 0)
        return (dy[:me].copy(), dy[me:me + mi].copy(),
                np.where(w > 0, dwb, 0.0), np.where(w < 0, -dwb, 0.0))

    def adjoint(self, dx=None, dy=None, dz=None, dlower=None, dupper=None):
        """The gradient (dP, dq, dG, dh, dA, db, dlb, dub) of ⟨dx, x⟩ +
        ⟨dy, y⟩ + ⟨dz, z⟩ + ⟨dlower, lower⟩ + ⟨dupper, upper⟩: dP in the
        pattern of P's upper triangle, dG and dA in the patterns of G and A
        (scipy.sparse csc arrays; None for data the problem has not), the
        others vectors (dlb, dub zero at infinite bounds)."""
        d = self.cone
        n, me, mi = self._n, self._m_eq, self._m_in
        m = d.problem.m
        gy = np.zeros(m)
        if dy is not None:
            gy[:me] = _vector(dy, "dy", me)
        if dz is not None:
            gy[me:me + mi] = _vector(dz, "dz", mi)
        w = np.zeros(n)
        if self._bounded.size:
            w[self._bounded] = d.y[me + mi + 1:]
        gw = np.zeros(n)
        if dlower is not None:
            gw += np.where(w > 0, _vector(dlower, "dlower", n), 0.0)
        if dupper is not None:
            gw -= np.where(w < 0, _vector(dupper, "dupper", n), 0.0)
        if self._bounded.size:
            gy[me + mi + 1:] = gw[self._bounded]
        u, v = d._adjoint_uv(dx, gy, None)
        dP, dA_all, db_all, dq = d._gradients(u, v)
        A_all = dA_all.tocsr()
        dA = A_all[:me, :].tocsc() if me else None
        dG = A_all[me:me + mi, :].tocsc() if mi else None
        # the box rows are fixed; drop their part
        dlb, dub = np.zeros(n), np.zeros(n)
        k = self._bounded.size
        if k:
            rows = slice(me + mi, m)
            # dbox enters r1 as A_box' dbox and r2 as dbox, and y directly
            g_box = d.problem.A[rows, :] @ u + v[rows] + gy[rows]
            if self._box is not None:
                dlb[self._bounded], dub[self._bounded] = self._box_transpose(g_box)
        return (dP, dq, dG, db_all[me:me + mi] if mi else None, dA,
                db_all[:me] if me else None, dlb, dub)


def derivative(result, problem: Optional[Problem] = None, method: str = "auto"):
    """The derivative of a solved problem's solution with respect to its data.

    Parameters
    ----------
    result : orv.Result or orv.QPResult
        A result with status SOLVED (others are refused with a ValueError:
        an infeasible or unbounded problem has no solution to differentiate).
    problem : orv.Problem
        The problem the result solves (not needed for a QPResult, which
        holds its own).
    method : {"auto", "lu", "lsmr"}
        How the derivative's linear system is solved: "auto" and "lu" factor
        it by an LU (sparse, or dense when a tenth of it is nonzero), "auto"
        falls back to LSMR when it is singular and "lu" raises.

    Returns
    -------
    Derivative or QPDerivative
        With ``forward`` and ``adjoint`` (see their documentation) and
        ``method``, the way the systems are solved.
    """
    from ._qp import QPResult
    if isinstance(result, QPResult):
        return QPDerivative(result, method)
    if problem is None:
        raise TypeError("derivative() needs the problem the result solves")
    return Derivative(result, problem, method)


def adjoint_batch(results, problems=None, cotangents=(), *, workers: Optional[int] = None,
                  method: str = "auto"):
    """The adjoints of many solved problems at once, on the batch's threads.

    ``results`` are the results of :func:`orv.solve_batch` (or of
    :func:`orv.solve_qp`, then ``problems`` is None), ``problems`` the
    problems they solve, ``cotangents`` one tuple per result of the arguments
    of its ``adjoint`` (``(dx, dy, ds)``, or the QP form's). Returns the list
    of gradients in the same order. Every result must be SOLVED: the first
    that is not is named in the ValueError, before any work starts.
    """
    from ._batch import _check_workers, _NoBar, _run_threads, _split, usable_cores
    results, cotangents = list(results), list(cotangents)
    problems = [None] * len(results) if problems is None else list(problems)
    if not (len(results) == len(problems) == len(cotangents)):
        raise ValueError(f"{len(results)} results, {len(problems)} problems and "
                         f"{len(cotangents)} cotangents: they must be as many")
    for k, r in enumerate(results):
        status = getattr(r, "status", None)
        if status is not Status.SOLVED:
            raise ValueError(f"results[{k}] is {status}: the derivative needs solved results")
    workers = _check_workers(workers) or usable_cores()

    def task(start, stop_at):
        def run(stop, tick):
            out = []
            for k in range(start, stop_at):
                if stop.is_set():
                    break
                out.append(derivative(results[k], problems[k], method).adjoint(*cotangents[k]))
                tick()
            return out
        return run

    starts = _split(len(results), workers)
    tasks = [task(a, b) for a, b in zip(starts[:-1], starts[1:])]
    if not results:
        return []
    return _run_threads(tasks, starts[:-1], len(results), min(workers, len(tasks)), 1, _NoBar())
