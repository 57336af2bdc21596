"""An ordinary user's script, run by the type checkers in test_typing.py.

Every line above the marker is correct, so a checker must report nothing
there. Each line below it is a real mistake that the package's annotations
(and the extension's stub) must let a checker see: the test expects an error
on exactly those lines."""
import copy

import numpy as np
import numpy.typing as npt

import _orv_dense
import orv

A = np.vstack([np.eye(2), -np.eye(2)])
problem = orv.Problem(np.eye(2), [1.0, -1.0], A, np.ones(4), orv.Cones(nonneg=4))
length: int = problem.b.shape[0] + problem.c.size + problem.m * problem.n
kinds = [block.kind for block in problem.cones.blocks()]
from_dict = orv.Problem(None, np.zeros(2), A, [1.0, 1.0, 1.0, 1.0], {"l": 4})

settings = orv.Settings(eps_abs=1e-8, verbose=False)
solver = orv.Solver(problem, settings, max_iters=2000)
result = solver.solve()
if result.status.is_optimal and result.limit is None:
    x: npt.NDArray[np.float64] = result.x
    print(float(x @ x), result.objective, result.iterations, result.tolerance_ratio)
print(result.status_line, str(result), result == copy.deepcopy(result))
for loose in result.relative_only:
    print(loose.residual, loose.scale_name, loose.value / loose.tolerance)
solver.update(b=np.full(4, 2.0))
again = solver.solve(warm_start=result)
report = orv.verify(problem, again)
print(report.ok, report.measures.get("primal residual"))

qp = orv.solve_qp(np.eye(2), [1.0, 1.0], lb=-1.0, ub=1.0, verbose=False)
print(qp.x[0], qp.status is orv.Status.SOLVED, orv.verify(qp.problem, qp).ok)
batch = orv.solve_batch([problem, from_dict], settings=settings)
print([r.status.name for r in batch], orv.svec(np.eye(2)).shape, orv.__version__)

raw = _orv_dense.ORV((4, 2), problem.A.data, problem.A.indices, problem.A.indptr, None, None,
                     None, np.ones(4), np.zeros(2), {"l": 4}, verbose=False)
out = raw.solve(False, None, None, None)
print(out["info"]["status"], _orv_dense.version())

# ---- mistakes below: one per line, each must be reported
print(result.limit + 1)
print(problem.cones.blocks()[0].kind * 1.5)
print(_orv_dense.version() + 1)
orv.Solver(problem, settings).solve(warm_start=3)
print(problem.a_matrix)
