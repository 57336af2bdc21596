"""Fitting a parameter of an optimisation layer by gradient descent with the
adjoint derivative: which expected returns make a Markowitz portfolio QP
choose the weights we observed? NumPy only."""
import numpy as np

import orv

rng = np.random.default_rng(1)
k = 8
F = rng.standard_normal((k, 3))
Sigma = F @ F.T / 3 + 0.05 * np.eye(k)
gamma = 10.0


def layer(mu):
    """The optimisation layer: weights of minimise gamma/2 w'Sigma w - mu'w,
    1.w = 1, w >= -1 (shorts of up to
    the whole budget)."""
    return orv.solve_qp(gamma * Sigma, -mu, A=np.ones((1, k)), b=[1.0], lb=-1.0,
                        verbose=False, eps_abs=1e-9, eps_rel=1e-9)


mu_true = rng.uniform(0.02, 0.3, k)
w_observed = layer(mu_true).x

mu = np.full(k, 0.1)  # the first guess
for step in range(301):
    qp = layer(mu)
    residual = qp.x - w_observed
    loss = 0.5 * residual @ residual
    if step % 100 == 0:
        print(f"step {step:3d}: loss {loss:.3e}")
    # the gradient of the loss with respect to q = -mu, by one adjoint solve
    dq = orv.derivative(qp).adjoint(dx=residual)[1]
    # d loss / d mu = -dq; the step stays below 2 / L, with L about
    # 1 / (gamma * smallest eigenvalue of Sigma)^2 = 4 the loss's largest curvature
    mu += 0.4 * dq

print("problem:    portfolio layer fitted to observed weights")
print("status:    ", qp.result.status_text)
print("observed:  ", np.round(w_observed, 4))
print("fitted:    ", np.round(qp.x, 4))
print(f"largest weight error: {np.max(np.abs(qp.x - w_observed)):.1e}")
