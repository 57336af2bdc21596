"""A Markowitz portfolio QP: minimise risk minus expected return over fully invested long-only weights."""
import numpy as np
import scipy.sparse as sp

import _orv_dense

rng = np.random.default_rng(0)
k = 6
F = rng.standard_normal((k, 3))
Sigma = F @ F.T / 3 + 0.05 * np.eye(k)   # covariance of the returns
mu = rng.uniform(0.02, 0.12, k)          # expected returns
gamma = 2.0                              # risk aversion

# minimise  gamma/2 w' Sigma w - mu'w  subject to  1'w = 1,  w >= 0
P = sp.triu(sp.csc_matrix(gamma * Sigma), format="csc")   # upper triangle of P
A = sp.csc_matrix(np.vstack([np.ones((1, k)), -np.eye(k)]))
b = np.concatenate([[1.0], np.zeros(k)])
cone = {"z": 1, "l": k}

solver = _orv_dense.ORV(A.shape, A.data, A.indices, A.indptr, P.data, P.indices, P.indptr,
                        b, -mu, cone, verbose=False, eps_abs=1e-8, eps_rel=1e-8)
result = solver.solve(False, None, None, None)
info = result["info"]
print("problem:   ", "Markowitz portfolio QP")
print("status:    ", info["status"])
print(f"objective:  {info['pobj']:.6f}")
print("iterations:", info["iter"])
print("weights:   ", np.round(result["x"], 4))
