"""A Markowitz portfolio QP: minimise risk minus expected return over fully invested long-only weights."""
import numpy as np

import orv

rng = np.random.default_rng(0)
k = 6
F = rng.standard_normal((k, 3))
Sigma = F @ F.T / 3 + 0.05 * np.eye(k)   # covariance of the returns
mu = rng.uniform(0.02, 0.12, k)          # expected returns
gamma = 2.0                              # risk aversion

# minimise  gamma/2 w' Sigma w - mu'w  subject to  1'w = 1,  w >= 0
res = orv.solve_qp(gamma * Sigma, -mu, A=np.ones((1, k)), b=[1.0], lb=0.0,
                   verbose=False, eps_abs=1e-8, eps_rel=1e-8)
print("problem:   ", "Markowitz portfolio QP")
print("status:    ", res.result.status_text)
print(f"objective:  {res.objective:.6f}")
print("iterations:", res.result.iterations)
print("weights:   ", np.round(res.x, 4))
print(f"budget multiplier y = {res.y[0]:.6f}; weights at their bound: {np.flatnonzero(res.lower > 1e-6)}")
