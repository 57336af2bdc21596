"""Smallest enclosing circle of a set of points, as a second-order cone program."""
import numpy as np
import scipy.sparse as sp

import _orv_dense

points = np.array([[0.0, 0.0], [4.0, 0.0], [1.0, 3.0], [2.0, 1.0], [3.5, 2.5]])

# variables (r, cx, cy): minimise r subject to ||p_i - (cx, cy)|| <= r for each point,
# each a second-order cone block s = (r, p_i - c) = b - A x with
# A rows (-1, 0, 0), (0, 1, 0), (0, 0, 1) and b = (0, p_i)
blocks = [np.array([[-1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]) for _ in points]
A = sp.csc_matrix(np.vstack(blocks))
b = np.concatenate([[0.0, px, py] for px, py in points])
c = np.array([1.0, 0.0, 0.0])
cone = {"q": [3] * len(points)}

solver = _orv_dense.ORV(A.shape, A.data, A.indices, A.indptr, None, None, None, b, c, cone,
                        verbose=False, eps_abs=1e-8, eps_rel=1e-8)
result = solver.solve(False, None, None, None)
info = result["info"]
print("problem:   ", "smallest enclosing circle (SOCP)")
print("status:    ", info["status"])
print(f"objective:  {info['pobj']:.6f}")
print("iterations:", info["iter"])
print("centre:    ", np.round(result["x"][1:], 6))
