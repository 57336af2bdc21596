"""A bound-constrained least-squares fit, with the bounds given as a box cone."""
import numpy as np
import scipy.sparse as sp

import _orv_dense

rng = np.random.default_rng(1)
N, d = 20, 4
F = rng.standard_normal((N, d))
g = F @ np.array([1.5, -2.0, 0.3, 0.8]) + 0.1 * rng.standard_normal(N)
lower = np.array([0.0, -1.0, -np.inf, 0.0])
upper = np.array([1.0, 1.0, 0.5, np.inf])

# minimise 1/2 ||F w - g||^2 = 1/2 w'(F'F)w - (F'g)'w + 1/2 ||g||^2 (the constant is left out)
# subject to lower <= w <= upper: the box cone {(t, v): t lower <= v <= t upper}
# on the rows (t, v) = (1, w), written as Ax + s = b with A = [0; -I], b = [1; 0]
P = sp.triu(sp.csc_matrix(F.T @ F), format="csc")
A = sp.vstack([sp.csc_matrix((1, d)), -sp.eye(d)]).tocsc()
b = np.concatenate([[1.0], np.zeros(d)])
cone = {"bl": lower, "bu": upper}

solver = _orv_dense.ORV(A.shape, A.data, A.indices, A.indptr, P.data, P.indices, P.indptr,
                        b, -F.T @ g, cone, verbose=False, eps_abs=1e-8, eps_rel=1e-8)
result = solver.solve(False, None, None, None)
info = result["info"]
print("problem:   ", "box-constrained least squares")
print("status:    ", info["status"])
print(f"objective:  {info['pobj']:.6f}")
print("iterations:", info["iter"])
print("w:         ", np.round(result["x"], 4))
