"""orv.verify: exact distances to every cone and its dual, acceptance of
correct solutions and certificates, and rejection of corrupted ones."""
import math

import numpy as np
import pytest

import orv
from orv._verify import _block_distances
from helpers import infeasible_problem, interior_point, random_conic, unbounded_problem

E = math.e
U = np.array([1.0, 1j]) / math.sqrt(2)
W = np.array([1.0, -1j]) / math.sqrt(2)  # orthogonal to U

# A cone, a point p on the boundary of K and a point z on the boundary of K*
# with p'z = 0: then -z is normal to K at p and -p normal to K* at z, so
# p - d z/|z| is at distance d from K and z - d p/|p| at distance d from K*.
PAIRS = [
    ("nonneg", orv.Cones(nonneg=2), [0.0, 1.0], [1.0, 0.0]),
    ("soc", orv.Cones(soc=[3]), [1.0, 1.0, 0.0], [1.0, -1.0, 0.0]),
    ("psd", orv.Cones(psd=[2]), orv.svec(np.diag([1.0, 0.0])), orv.svec(np.diag([0.0, 1.0]))),
    ("complex psd", orv.Cones(complex_psd=[2]), orv.hsvec(np.outer(U, U.conj())),
     orv.hsvec(np.outer(W, W.conj()))),
    # x0 at its upper bound t*1, x1 at its lower bound t*0
    ("box", orv.Cones(box=([-1.0, 0.0], [1.0, 2.0])), [1.0, 1.0, 0.0], [1.0, -1.0, 1.0]),
    ("box half-infinite", orv.Cones(box=([-np.inf, 0.0], [1.0, np.inf])), [1.0, 1.0, 0.0],
     [1.0, -1.0, 1.0]),
    ("exp", orv.Cones(exp=1), [0.5, 1.0, math.exp(0.5)],
     [-math.exp(0.5), -0.5 * math.exp(0.5), 1.0]),
    ("exp face", orv.Cones(exp=1), [-1.0, 0.0, 0.0], [0.0, 1.0, 0.0]),
    ("dual exp", orv.Cones(dual_exp=1), [-math.exp(0.5), -0.5 * math.exp(0.5), 1.0],
     [0.5, 1.0, math.exp(0.5)]),
    ("power", orv.Cones(power=[0.3]), [1.0, 2.0, 2.0 ** 0.7],
     [0.3 * 2.0 ** 0.7, 0.7 * 0.5 ** 0.3, -1.0]),
    ("dual power", orv.Cones(power=[-0.3]), [0.3 * 2.0 ** 0.7, 0.7 * 0.5 ** 0.3, -1.0],
     [1.0, 2.0, 2.0 ** 0.7]),
    ("power a = 0", orv.Cones(power=[0.0]), [0.0, 1.0, 0.5], [1.0, 0.0, 0.0]),
]


def distance(v, cones, dual):
    return math.sqrt(sum(d * d for *_, d in _block_distances(np.asarray(v, float), cones, dual)))


@pytest.mark.parametrize("cones, p, z", [c[1:] for c in PAIRS], ids=[c[0] for c in PAIRS])
@pytest.mark.parametrize("delta", [1e-7, 1e-3, 2.0])
def test_distances_to_each_cone_and_its_dual(cones, p, z, delta):
    p, z = np.asarray(p, float), np.asarray(z, float)
    assert abs(p @ z) < 1e-12
    assert distance(p, cones, False) < 1e-12 and distance(z, cones, True) < 1e-12
    outside = p - delta * z / np.linalg.norm(z)
    assert distance(outside, cones, False) == pytest.approx(delta, rel=1e-6, abs=1e-12)
    outside_dual = z - delta * p / np.linalg.norm(p)
    assert distance(outside_dual, cones, True) == pytest.approx(delta, rel=1e-6, abs=1e-12)
    # the polar cone -K* projects onto the apex
    assert distance(-z, cones, False) == pytest.approx(np.linalg.norm(z), rel=1e-9)


CASES = [
    ("zero+nonneg", {"z": 2, "l": 4}),
    ("box", {"l": 1, "bl": [-1.0, -np.inf, 0.0], "bu": [1.0, 2.0, np.inf]}),
    ("soc", {"l": 1, "q": [3, 4]}),
    ("psd", {"l": 1, "s": [3]}),
    ("complex psd", {"l": 1, "cs": [2]}),
    ("exp", {"l": 1, "ep": 2}),
    ("dual exp", {"l": 1, "ed": 2}),
    ("power", {"l": 1, "p": [0.4, -0.7]}),
]


def corrupt(vector, cone_dict, kind, rng, dual):
    """The vector with its first block of the given kind replaced by a point
    of minus the interior of the cone: clearly outside it."""
    cones = orv.Cones.from_dict(cone_dict)
    blk = next(b for b in cones.blocks() if b.kind == kind)
    inside = interior_point(rng, cone_dict, dual=dual)[blk.rows]
    bad = vector.copy()
    bad[blk.rows] = -2.0 * (1.0 + np.abs(vector).max()) * inside
    return bad, blk


@pytest.mark.parametrize("name, cone", CASES, ids=[c[0] for c in CASES])
def test_verify_accepts_solutions_and_catches_corrupted_ones(name, cone):
    rng = np.random.default_rng(len(name))
    raw = random_conic(rng, cone, 4, quadratic=True)
    problem = orv.Problem(raw.P, raw.c, raw.A, raw.b, cone)
    result = orv.solve(raw.P, raw.c, raw.A, raw.b, cone, verbose=False, eps_abs=1e-10,
                       eps_rel=1e-10)
    report = orv.verify(problem, result, tol=1e-6)
    assert report.ok and report.kind == "optimality", str(report)
    kind = [b.kind for b in problem.cones.blocks()][-1]
    if kind == "zero":
        kind = "nonneg"
    bad_s, blk = corrupt(result.s, cone, kind, rng, dual=False)
    report = orv.verify(problem, (result.x, result.y, bad_s))
    assert not report.ok and "s in cone" in report.failed
    assert report.worst_blocks["s in cone"][:3] == (kind, blk.rows.start, blk.rows.stop)
    bad_y, blk = corrupt(result.y, cone, kind, rng, dual=True)
    report = orv.verify(problem, (result.x, bad_y, result.s))
    assert not report.ok and "y in dual cone" in report.failed
    assert report.worst_blocks["y in dual cone"][:3] == (kind, blk.rows.start, blk.rows.stop)
    # a wrong x shows in the residuals
    report = orv.verify(problem, (result.x + 0.1, result.y, result.s))
    assert {"primal residual", "dual residual"} <= set(report.failed)
    assert "above tol" in str(report)


@pytest.mark.parametrize("name, cone", [
    ("lp", {"l": 8}), ("soc", {"q": [3, 4]}), ("sdp-exp", {"s": [3], "ep": 2, "ed": 1}),
    ("box-power-complex", {"bl": [-1.0, 0.0], "bu": [1.0, np.inf], "p": [0.3, -0.6], "cs": [2]}),
])
def test_verify_accepts_certificates_and_rejects_false_ones(name, cone):
    rng = np.random.default_rng(3)
    raw = infeasible_problem(rng, cone, 3)
    problem = orv.Problem(None, raw.c, raw.A, raw.b, cone)
    result = orv.Solver(problem, verbose=False).solve()
    assert result.status.is_infeasible
    report = orv.verify(problem, result)
    assert report.ok and report.kind == "infeasibility", str(report)
    flipped = orv.Certificate("infeasible", y=-result.certificate.y)
    assert not orv.verify(problem, flipped).ok
    raw = unbounded_problem(rng, cone, 3)
    problem = orv.Problem(None, raw.c, raw.A, raw.b, cone)
    result = orv.Solver(problem, verbose=False).solve()
    assert result.status.is_unbounded
    report = orv.verify(problem, result)
    assert report.ok and report.kind == "unboundedness", str(report)
    cert = result.certificate
    shifted = orv.Certificate("unbounded", x=cert.x, s=cert.s + 1.0)
    assert "Ax + s" in orv.verify(problem, shifted).failed


def test_verify_refuses_unchecked_outcomes_and_wrong_shapes():
    problem = orv.Problem(None, [1.0], [[1.0]], [1.0], {"l": 1})
    with pytest.raises(ValueError, match=r"^x has shape \(2,\)"):
        orv.verify(problem, (np.zeros(2), np.zeros(1), np.zeros(1)))
    with pytest.raises(TypeError, match="solution must be"):
        orv.verify(problem, "x")
    assert orv.verify(problem, orv.solve(None, [1.0], [[1.0]], [1.0], {"l": 1},
                                         verbose=False)).ok
    failed = orv.Result(**{**orv.solve(None, [1.0], [[1.0]], [1.0], {"l": 1}, verbose=False).__dict__,
                           "status": orv.Status.FAILURE})
    assert not orv.verify(problem, failed).ok
