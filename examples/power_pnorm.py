"""A 3-norm line fit, min ||F w - g||_3, using power cones; then a new data set through update."""
import numpy as np
import scipy.sparse as sp

import orv

rng = np.random.default_rng(2)
N = 12
t_obs = np.linspace(0.0, 1.0, N)
F = np.column_stack([np.ones(N), t_obs])               # fit g ~ w0 + w1 t
g = 0.5 + 2.0 * t_obs + 0.2 * rng.standard_normal(N)
p = 3.0
d = F.shape[1]

# variables (w, r, z): minimise r subject to sum z = r and
# |F_i w - g_i| <= z_i^(1/p) r^(1 - 1/p), i.e. (z_i, r, F_i w - g_i) in the power cone
# {(x, y, u): x^a y^(1 - a) >= |u|} with a = 1/p
n = d + 1 + N
A = sp.lil_matrix((1 + 3 * N, n))
b = np.zeros(1 + 3 * N)
A[0, d] = -1.0
A[0, d + 1:] = 1.0                      # sum z - r = 0 (zero cone)
for i in range(N):
    row = 1 + 3 * i                     # s = (z_i, r, F_i w - g_i) = b - A x
    A[row, d + 1 + i] = -1.0
    A[row + 1, d] = -1.0
    A[row + 2, :d] = -F[i]
    b[row + 2] = -g[i]
c = np.zeros(n)
c[d] = 1.0
problem = orv.Problem(None, c, A, b, orv.Cones(zero=1, power=[1.0 / p] * N))
solver = orv.Solver(problem, verbose=False, eps_abs=1e-8, eps_rel=1e-8)
result = solver.solve()
print("problem:   ", "3-norm line fit (power cones)")
print("status:    ", result.status_text)
print(f"objective:  {result.objective:.6f}")
print("iterations:", result.iterations)
print("w:         ", np.round(result.x[:d], 4))

# the same fit for new observations: only b changes, so the factorisation is kept
b2 = b.copy()
b2[3::3] = -(0.5 + 2.0 * t_obs + 0.2 * rng.standard_normal(N))
solver.update(b=b2)
again = solver.solve()
print(f"new data:   w = {np.round(again.x[:d], 4)} in {again.iterations} iterations, "
      f"set-up {again.setup_time * 1e3:.3f} ms (the update)")
