"""A small production-planning LP: maximise profit under machine-hour and material limits.

This example calls the compiled module _orv_dense directly, with the arrays in
compressed sparse column form; the others use the orv package on top of it."""
import numpy as np
import scipy.sparse as sp

import _orv_dense

# maximise 3 x0 + 5 x1 + 4 x2  (so minimise its negative)
# subject to  2 x0 + 3 x1 + 2 x2 <= 20  (machine hours)
#             4 x0 + 1 x1 + 3 x2 <= 24  (material)
#             x >= 0
c = -np.array([3.0, 5.0, 4.0])
A = sp.csc_matrix(np.vstack([[[2.0, 3.0, 2.0], [4.0, 1.0, 3.0]], -np.eye(3)]))
b = np.array([20.0, 24.0, 0.0, 0.0, 0.0])
cone = {"l": 5}  # Ax + s = b with s >= 0 row by row

solver = _orv_dense.ORV(A.shape, A.data, A.indices, A.indptr, None, None, None, b, c, cone,
                        verbose=False, eps_abs=1e-8, eps_rel=1e-8)
result = solver.solve(False, None, None, None)
info = result["info"]
print("problem:   ", "production-planning LP")
print("status:    ", info["status"])
print(f"objective:  {info['pobj']:.6f}")
print("iterations:", info["iter"])
print("plan x:    ", np.round(result["x"], 6))
