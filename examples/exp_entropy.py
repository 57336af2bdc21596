"""Maximum-entropy distribution on six outcomes with a prescribed mean, using exponential cones."""
import numpy as np
import scipy.sparse as sp

import orv

values = np.arange(1.0, 7.0)   # faces of a die
mean = 4.5                     # prescribed expected value
k = values.size

# variables (p, t): maximise sum t_i with t_i <= -p_i log p_i, i.e.
# (t_i, p_i, 1) in the exponential cone {(x, y, z): y exp(x / y) <= z}
# subject to sum p = 1 and values'p = mean (zero cone)
eq = sp.hstack([sp.csr_matrix(np.vstack([np.ones(k), values])), sp.csr_matrix((2, k))])
rows, cols = [], []
for i in range(k):
    rows += [3 * i, 3 * i + 1]   # s = (t_i, p_i, 1) = b - A x
    cols += [k + i, i]
expo = sp.coo_matrix((-np.ones(2 * k), (rows, cols)), shape=(3 * k, 2 * k))
A = sp.vstack([eq, expo])
b = np.concatenate([[1.0, mean], np.tile([0.0, 0.0, 1.0], k)])
c = np.concatenate([np.zeros(k), -np.ones(k)])
problem = orv.Problem(None, c, A, b, orv.Cones(zero=2, exp=k))
result = orv.Solver(problem, verbose=False, eps_abs=1e-8, eps_rel=1e-8).solve()
print("problem:   ", "maximum-entropy die with mean 4.5")
print("status:    ", result.status_text)
print(f"objective:  {result.objective:.6f}")
print("iterations:", result.iterations)
print("p:         ", np.round(result.x[:k], 4))
print(orv.verify(problem, result, tol=1e-6))
