"""Smallest enclosing circle of a set of points, as a second-order cone program."""
import numpy as np

import orv

points = np.array([[0.0, 0.0], [4.0, 0.0], [1.0, 3.0], [2.0, 1.0], [3.5, 2.5]])

# variables (r, cx, cy): minimise r subject to ||p_i - (cx, cy)|| <= r for each point,
# each a second-order cone block s = (r, p_i - c) = b - A x with
# A rows (-1, 0, 0), (0, 1, 0), (0, 0, 1) and b = (0, p_i)
block = np.array([[-1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
A = np.vstack([block] * len(points))
b = np.concatenate([[0.0, px, py] for px, py in points])
c = np.array([1.0, 0.0, 0.0])
result = orv.solve(None, c, A, b, orv.Cones(soc=[3] * len(points)), verbose=False,
                   eps_abs=1e-8, eps_rel=1e-8)
print("problem:   ", "smallest enclosing circle (SOCP)")
print("status:    ", result.status_text)
print(f"objective:  {result.objective:.6f}")
print("iterations:", result.iterations)
print("centre:    ", np.round(result.x[1:], 6))
