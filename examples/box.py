"""A bound-constrained least-squares fit; orv.solve_qp puts the bounds into a box cone."""
import numpy as np

import orv

rng = np.random.default_rng(1)
N, d = 20, 4
F = rng.standard_normal((N, d))
g = F @ np.array([1.5, -2.0, 0.3, 0.8]) + 0.1 * rng.standard_normal(N)
lower = np.array([0.0, -1.0, -np.inf, 0.0])
upper = np.array([1.0, 1.0, 0.5, np.inf])

# minimise 1/2 ||F w - g||^2 = 1/2 w'(F'F)w - (F'g)'w + 1/2 ||g||^2 (the constant is left out)
# subject to lower <= w <= upper
res = orv.solve_qp(F.T @ F, -F.T @ g, lb=lower, ub=upper, verbose=False, eps_abs=1e-8,
                   eps_rel=1e-8)
print("problem:   ", "box-constrained least squares")
print("status:    ", res.result.status_text)
print(f"objective:  {res.objective:.6f}")
print("iterations:", res.result.iterations)
print("w:         ", np.round(res.x, 4))
print("cone rows: ", res.problem.cones)
