"""An independent check of a solution or certificate in the caller's data."""
from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from ._cones import Cones, hsmat, hsvec, smat, svec
from ._problem import Problem
from ._accuracy import DataNorms
from ._result import FAR, Certificate, Result, Status

__all__ = ["verify", "VerifyReport"]

_GRID = 1025          # points of the first search along a cone's boundary curve
_BISECT = 60          # bisection steps after it
_CHUNK = 512          # cones searched at once


# ------------------------------------------------ projections onto the cones
#
# Each projection is the Euclidean projection onto the primal cone K of its
# kind. Distances to the dual cone come from Moreau's decomposition: v =
# P_K(v) - P_K(-v) with P_K(-v) orthogonal to P_K(v), so that v - P_{K*}(v)
# = -P_K(-v) and dist(v, K*) = ||P_K(-v)||.

def _proj_soc(v: np.ndarray) -> np.ndarray:
    if v.size == 0:
        return v.copy()
    t, x = v[0], v[1:]
    norm = float(np.linalg.norm(x))
    if norm <= t:
        return v.copy()
    if norm <= -t:
        return np.zeros_like(v)
    half = (t + norm) / 2.0
    return np.concatenate([[half], x * (half / norm)])


def _proj_psd(v: np.ndarray, k: int, complex_: bool) -> np.ndarray:
    if k == 0:
        return v.copy()
    M = hsmat(v) if complex_ else smat(v)
    w, V = np.linalg.eigh(M)
    R = (V * np.maximum(w, 0.0)) @ V.conj().T
    R = (R + R.conj().T) / 2.0
    return hsvec(R) if complex_ else svec(R)


def _proj_box(v: np.ndarray, lower: np.ndarray, upper: np.ndarray) -> np.ndarray:
    t0, x0 = float(v[0]), v[1:]
    lo_fin, hi_fin = np.isfinite(lower), np.isfinite(upper)
    l, u = np.where(lo_fin, lower, 0.0), np.where(hi_fin, upper, 0.0)

    def slope(t):
        # half the derivative of (t - t0)^2 + dist(x0, [t l, t u])^2, which
        # is convex in t (a partial minimum of a convex function over a
        # convex set): its slope is nondecreasing, and its root is exact to
        # rounding, unlike the minimum of the cost itself
        below = lo_fin & (x0 < t * l)
        above = hi_fin & (x0 > t * u)
        return (t - t0) + np.sum(np.where(below, (t * l - x0) * l, 0.0)) \
            + np.sum(np.where(above, (t * u - x0) * u, 0.0))

    if slope(0.0) >= 0.0:
        t = 0.0
    else:
        a, b = 0.0, 1.0
        while slope(b) < 0.0:
            a, b = b, 2.0 * b
        for _ in range(200):
            mid = 0.5 * (a + b)
            if mid <= a or mid >= b:
                break
            if slope(mid) < 0.0:
                a = mid
            else:
                b = mid
        t = 0.5 * (a + b)
    with np.errstate(invalid="ignore"):
        lo = np.where(lo_fin, t * l, -np.inf)
        hi = np.where(hi_fin, t * u, np.inf)
    return np.concatenate([[t], np.clip(x0, lo, hi)])


def _exp_ray(theta: np.ndarray):
    """Generators g = (r, 1, e^r), r = tan(theta), of the exponential cone's
    curved boundary and their derivatives in r; above r = 0 both are scaled
    by e^-r (a positive factor changes neither the ray nor the sign of the
    optimality function of _best_ray), so nothing overflows."""
    r = np.tan(theta)
    neg = r <= 0
    er = np.exp(np.where(neg, r, -r))  # e^r for r <= 0, e^-r above
    one, zero = np.ones_like(r), np.zeros_like(r)
    g = np.where(neg[..., None], np.stack([r, one, er], -1), np.stack([r * er, er, one], -1))
    dg = np.where(neg[..., None], np.stack([one, zero, er], -1),
                  np.stack([(1.0 - r) * er, -er, zero], -1))
    return g, dg


def _power_ray(t: np.ndarray, a: np.ndarray, sign: np.ndarray):
    """Generators (t, 1-t, ±t^a (1-t)^(1-a)) of the power cone's boundary
    and their derivatives in t; a and sign broadcast against t."""
    with np.errstate(divide="ignore", invalid="ignore"):
        z = t ** a * (1.0 - t) ** (1.0 - a)
        dz = a * t ** (a - 1.0) * (1.0 - t) ** (1.0 - a) - (1.0 - a) * t ** a * (1.0 - t) ** (-a)
    g = np.stack([t, 1.0 - t, sign * z], -1)
    dg = np.stack([np.ones_like(t), -np.ones_like(t), sign * dz], -1)
    return g, dg


def _best_ray(V: np.ndarray, ray, lo: float, hi: float) -> np.ndarray:
    """For each row v of V, the point of the boundary rays g(theta), theta in
    [lo, hi], nearest to v: max(0, v.d) d with d = g/|g| maximising v.d.

    A grid search brackets the maximiser; bisection on the sign of the
    derivative of v.d, (v.g')(g.g) - (v.g)(g.g'), then finds it to rounding
    (the maximum of v.d itself would place it only to the square root of
    the machine precision)."""
    out = np.empty_like(V)
    for start in range(0, V.shape[0], _CHUNK):
        Vc = V[start:start + _CHUNK]
        k = Vc.shape[0]
        grid = np.linspace(lo, hi, _GRID)
        g, _ = ray(np.broadcast_to(grid, (k, _GRID)), start, k)
        score = np.einsum("kgi,ki->kg", g, Vc) / np.linalg.norm(g, axis=-1)
        best = np.argmax(score, axis=1)
        a = grid[np.maximum(best - 1, 0)]
        b = grid[np.minimum(best + 1, _GRID - 1)]
        for _ in range(_BISECT):
            mid = 0.5 * (a + b)
            g, dg = ray(mid[:, None], start, k)
            g, dg = g[:, 0], dg[:, 0]
            rising = (np.einsum("ki,ki->k", dg, Vc) * np.einsum("ki,ki->k", g, g)
                      - np.einsum("ki,ki->k", g, Vc) * np.einsum("ki,ki->k", g, dg)) > 0
            a, b = np.where(rising, mid, a), np.where(rising, b, mid)
        theta = np.stack([0.5 * (a + b), grid[best]], -1)  # refined, and the grid's best
        g, _ = ray(theta, start, k)
        d = g / np.linalg.norm(g, axis=-1, keepdims=True)
        h = np.einsum("kci,ki->kc", d, Vc)
        pick = np.argmax(np.nan_to_num(h, nan=-np.inf), axis=1)
        rows = np.arange(k)
        out[start:start + _CHUNK] = np.maximum(h[rows, pick], 0.0)[:, None] * d[rows, pick]
    return out


def _nearest(V, *candidates):
    """Row by row, the candidate point nearest to V."""
    best = candidates[0].copy()
    dist = np.linalg.norm(V - best, axis=1)
    for cand in candidates[1:]:
        dc = np.linalg.norm(V - cand, axis=1)
        take = dc < dist
        best[take] = cand[take]
        dist = np.minimum(dist, dc)
    return best


def _proj_exp(V: np.ndarray) -> np.ndarray:
    """Rows of V, shape (k, 3), projected onto closure{y e^(x/y) <= z, y > 0}."""
    x, y, z = V[:, 0], V[:, 1], V[:, 2]
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        inside = ((y > 0) & (z > 0) & (x <= y * np.log(z / y))) | ((y == 0) & (x <= 0) & (z >= 0))
    # the flat face {x <= 0, y = 0, z >= 0}
    face = np.stack([np.minimum(x, 0.0), np.zeros_like(y), np.maximum(z, 0.0)], -1)
    # the curved part, rays (r, 1, e^r) with r = tan(theta)
    curved = _best_ray(V, lambda th, s, k: _exp_ray(th), -math.pi / 2 + 1e-9, math.atan(745.0))
    out = _nearest(V, face, curved)
    out[inside] = V[inside]
    return out


def _proj_power(V: np.ndarray, a: np.ndarray) -> np.ndarray:
    """Rows of V projected onto {x^a y^(1-a) >= |z|, x, y >= 0}, row k with
    exponent a[k] in [0, 1]."""
    x, y, z = V[:, 0], V[:, 1], V[:, 2]
    with np.errstate(divide="ignore", invalid="ignore"):
        inside = (x >= 0) & (y >= 0) & (np.abs(z) <= x ** a * y ** (1.0 - a))
    sign = np.where(z < 0, -1.0, 1.0)
    curved = _best_ray(
        V, lambda t, s, k: _power_ray(t, a[s:s + k, None], sign[s:s + k, None]), 0.0, 1.0)
    candidates = [curved]
    # at a = 0 or 1 the cone has a flat face: {x = 0, y >= |z|} or {y = 0, x >= |z|}
    for a_face, keep in ((0.0, 1), (1.0, 0)):
        rows = a == a_face
        if rows.any():
            face = np.zeros_like(V)
            for k in np.flatnonzero(rows):
                p = _proj_soc(np.array([V[k, keep], V[k, 2]]))
                face[k, keep], face[k, 2] = p
            face[~rows] = curved[~rows]
            candidates.append(face)
    out = _nearest(V, *candidates)
    out[inside] = V[inside]
    return out


def _block_distances(v: np.ndarray, cones: Cones, dual: bool) -> List[Tuple[str, slice, float]]:
    """Distance of each block of v from its cone (or, with dual, from the
    dual cone), as (kind, rows, distance)."""
    out: List[Tuple[str, slice, float]] = []
    blocks = cones.blocks()

    def dist(proj, w, self_cone):
        # distance to the base cone K of proj, or to K* when not self_cone
        return float(np.linalg.norm(w - proj(w))) if self_cone else float(np.linalg.norm(proj(-w)))

    grouped: Dict[str, list] = {"exp": [], "power": []}
    for blk in blocks:
        w = np.asarray(v[blk.rows], dtype=np.float64)
        if blk.kind in ("exp", "dual_exp"):
            grouped["exp"].append(blk)
            continue
        if blk.kind == "power":
            grouped["power"].append(blk)
            continue
        if blk.kind == "zero":
            d = 0.0 if dual else float(np.linalg.norm(w))
        elif blk.kind == "nonneg":
            d = float(np.linalg.norm(np.minimum(w, 0.0)))
        elif blk.kind == "box":
            lower, upper = blk.param
            d = dist(lambda u: _proj_box(u, lower, upper), w, not dual)
        elif blk.kind == "soc":
            d = float(np.linalg.norm(w - _proj_soc(w)))
        else:  # psd, complex_psd: self-dual
            d = float(np.linalg.norm(w - _proj_psd(w, blk.param, blk.kind == "complex_psd")))
        out.append((blk.kind, blk.rows, d))

    if grouped["exp"]:
        blks = grouped["exp"]
        W = np.array([v[b.rows] for b in blks], dtype=np.float64)
        # the block's own cone is K_exp for "exp" and K_exp* for "dual_exp"
        direct = np.array([(b.kind == "exp") != dual for b in blks])
        diff = np.where(direct[:, None], W - _proj_exp(W), _proj_exp(-W))
        out += [(b.kind, b.rows, float(np.linalg.norm(r))) for b, r in zip(blks, diff)]
    if grouped["power"]:
        blks = grouped["power"]
        W = np.array([v[b.rows] for b in blks], dtype=np.float64)
        a = np.array([abs(b.param) for b in blks])
        direct = np.array([(b.param >= 0) != dual for b in blks])
        diff = np.where(direct[:, None], W - _proj_power(W, a), _proj_power(-W, a))
        out += [(b.kind, b.rows, float(np.linalg.norm(r))) for b, r in zip(blks, diff)]
    out.sort(key=lambda item: item[1].start)
    return out


# ------------------------------------------------------------------ report

@dataclass
class VerifyReport:
    """What :func:`orv.verify` measured.

    Attributes
    ----------
    ok : bool
        Every measure is at most ``tol``.
    kind : str
        "optimality", "infeasibility" or "unboundedness".
    measures : dict
        Each check's relative measure (see :func:`orv.verify`).
    failed : list of str
        The measures above ``tol``.
    worst_blocks : dict
        For each cone check that found a distance, the block farthest from
        its cone: (kind, first row, stop row, distance).
    """

    ok: bool
    kind: str
    tol: float
    measures: Dict[str, float]
    failed: List[str] = field(default_factory=list)
    worst_blocks: Dict[str, tuple] = field(default_factory=dict)

    def __str__(self) -> str:
        lines = [f"{self.kind} check: {'ok' if self.ok else 'FAILED'} (tol {self.tol:g})"]
        for name, value in self.measures.items():
            mark = "  <-- above tol" if name in self.failed else ""
            lines.append(f"  {name:<22} {value:.3e}{mark}")
            if name in self.worst_blocks:
                kind, lo, hi, d = self.worst_blocks[name]
                lines.append(f"  {'':<22} worst block: {kind} rows {lo}:{hi}, distance {d:.3e}")
        return "\n".join(lines)


def _inf(v) -> float:
    return float(np.max(np.abs(v), initial=0.0))


def _cone_measure(v, cones, dual, name, scale, measures, worst):
    """The distance of v from K (or K*) over ``scale``, and the block
    farthest from its cone when any is off it."""
    blocks = _block_distances(v, cones, dual)
    total = math.sqrt(sum(d * d for *_, d in blocks))
    measures[name] = total / scale if scale > 0 else 0.0
    if total > 0:
        kind, rows, d = max(blocks, key=lambda item: item[2])
        worst[name] = (kind, rows.start, rows.stop, d)


def verify(problem: Problem, solution: Union[Result, Certificate, tuple, Any],
           tol: Optional[float] = None, absolute: Optional[float] = FAR) -> VerifyReport:
    """Check a solution or a certificate against the problem's own data,
    independently of the solver's internal measures.

    Parameters
    ----------
    problem : orv.Problem
        The data the solution is claimed for (for a :class:`orv.QPResult`
        its ``problem``).
    solution : orv.Result, orv.QPResult, orv.Certificate or (x, y, s)
        A Result is checked according to its status: a solved one (or one
        stopped by a limit with a solution status) as a primal-dual
        solution, an infeasible or unbounded one through its certificate.
        A QPResult is checked through its cone program's result. A tuple is
        checked as a primal-dual solution.
    tol : float, optional
        Largest accepted relative measure. By default the tolerances the
        result was solved with: max(eps_abs, eps_rel) for a solution,
        eps_infeas for a certificate (what the solver's own stopping tests
        guarantee, measured here in the caller's data); 1e-6 for a
        Certificate or a tuple, or a result not made by a solve.
    absolute : float or None
        A solution must also have its residuals within ``absolute * tol``
        when measured against the data alone: ||Ax + s - b|| / (1 + ||b||)
        and ||Px + A'y + c|| / (1 + ||c||), where ||b|| counts the bounds of
        a box cone times b at its scale entry. This fails points that only the
        relative measures pass because ||Ax|| or ||x|| is huge (see
        :attr:`orv.Result.relative_only`). None leaves these two out.

    Returns
    -------
    VerifyReport
        With ``ok`` and every measure. For a solution (x, y, s):
        primal residual ||Ax + s - b|| / (1 + max(||Ax||, ||s||, ||b||)),
        dual residual ||Px + A'y + c|| / (1 + max(||Px||, ||A'y||, ||c||))
        (infinity norms), duality gap |x'Px + c'x + b'y| / (1 + |x'Px| +
        |c'x| + |b'y|), and the Euclidean distances of s from K and of y from
        the dual cone K*, each over 1 + the vector's norm; with
        ``absolute``, the two residuals against the data alone (above, each
        over ``absolute`` so that it compares with ``tol``). For an
        infeasibility certificate y: b'y < 0 (its measure is 0 or 1),
        ||A'y|| ||b|| / (|b'y| max|A|) and dist(y, K*) / ||y||. For an
        unboundedness certificate (x, s): c'x < 0, ||Ax + s|| ||c|| /
        (|c'x| max|A|), ||Px|| ||c|| / (|c'x| max|P|) and dist(s, K) / ||s||.
    """
    if not isinstance(problem, Problem):
        raise TypeError(f"problem must be an orv.Problem, got {type(problem).__name__}")
    from ._qp import QPResult  # the QP layer builds on this module's siblings

    if isinstance(solution, QPResult):
        solution = solution.result
    if absolute is not None:
        absolute = float(absolute)
        if not absolute > 0:
            raise ValueError(f"absolute must be positive or None, got {absolute}")
    solved_with = solution.tolerances if isinstance(solution, Result) else None
    if isinstance(solution, Result):
        status = solution.status
        if status in (Status.INFEASIBLE, Status.INFEASIBLE_INACCURATE,
                      Status.UNBOUNDED, Status.UNBOUNDED_INACCURATE) \
                and solution.certificate is not None:
            solution = solution.certificate
        elif status in (Status.SOLVED, Status.SOLVED_INACCURATE):
            solution = (solution.x, solution.y, solution.s)
        else:
            return VerifyReport(False, "optimality", 1e-6 if tol is None else float(tol),
                                {"status": 1.0}, ["status"])
    if tol is None:
        if solved_with is None:
            tol = 1e-6
        elif isinstance(solution, Certificate):
            tol = solved_with.eps_infeas
        else:
            tol = max(solved_with.eps_abs, solved_with.eps_rel)
    tol = float(tol)
    A, P, b, c, cones = problem.A, problem.full_P(), problem.b, problem.c, problem.cones
    measures: Dict[str, float] = {}
    worst: Dict[str, tuple] = {}

    def vec(v, name, length):
        arr = np.asarray(v, dtype=np.float64)
        if arr.shape != (length,):
            raise ValueError(f"{name} has shape {arr.shape} but the problem needs {length} entries")
        return arr

    if isinstance(solution, Certificate):
        if solution.kind == "infeasible":
            kind = "infeasibility"
            y = vec(solution.y, "y", problem.m)
            bty = float(b @ y)
            measures["b'y < 0"] = 0.0 if bty < 0 else 1.0
            scale = abs(bty) * max(_inf(A.data), 1e-300)
            measures["A'y"] = _inf(A.T @ y) * _inf(b) / scale if bty else math.inf
            _cone_measure(y, cones, True, "y in dual cone", float(np.linalg.norm(y)),
                          measures, worst)
        else:
            kind = "unboundedness"
            x, s = vec(solution.x, "x", problem.n), vec(solution.s, "s", problem.m)
            ctx = float(c @ x)
            measures["c'x < 0"] = 0.0 if ctx < 0 else 1.0
            denom = abs(ctx) if ctx else math.nan
            measures["Ax + s"] = _inf(A @ x + s) * _inf(c) / (denom * max(_inf(A.data), 1e-300))
            measures["Px"] = 0.0 if P is None else \
                _inf(P @ x) * _inf(c) / (denom * max(_inf(P.data), 1e-300))
            _cone_measure(s, cones, False, "s in cone", float(np.linalg.norm(s)), measures, worst)
    else:
        kind = "optimality"
        try:
            x, y, s = solution
        except (TypeError, ValueError):
            raise TypeError("solution must be an orv.Result, an orv.Certificate or a tuple "
                            "(x, y, s)") from None
        x, y, s = vec(x, "x", problem.n), vec(y, "y", problem.m), vec(s, "s", problem.m)
        Ax, Aty = A @ x, A.T @ y
        Px = np.zeros(problem.n) if P is None else P @ x
        measures["primal residual"] = _inf(Ax + s - b) / (1.0 + max(_inf(Ax), _inf(s), _inf(b)))
        measures["dual residual"] = _inf(Px + Aty + c) / (1.0 + max(_inf(Px), _inf(Aty), _inf(c)))
        xPx, ctx, bty = float(x @ Px), float(c @ x), float(b @ y)
        measures["duality gap"] = abs(xPx + ctx + bty) / (1.0 + abs(xPx) + abs(ctx) + abs(bty))
        if absolute is not None:
            # a box's bounds are right-hand sides too (bound times the
            # scale entry's b), as in the solver's own data norm
            measures["primal residual (data)"] = \
                _inf(Ax + s - b) / (1.0 + DataNorms.of(problem).b) / absolute
            measures["dual residual (data)"] = _inf(Px + Aty + c) / (1.0 + _inf(c)) / absolute
        _cone_measure(s, cones, False, "s in cone", 1.0 + float(np.linalg.norm(s)), measures,
                      worst)
        _cone_measure(y, cones, True, "y in dual cone", 1.0 + float(np.linalg.norm(y)), measures,
                      worst)
    failed = [name for name, value in measures.items() if not value <= tol]
    return VerifyReport(not failed, kind, tol, measures, failed, worst)
