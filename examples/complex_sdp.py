"""The ground-state energy of a small Hermitian Hamiltonian as a complex semidefinite program."""
import numpy as np
import scipy.sparse as sp

import orv

# minimise Re tr(H X) over density matrices X (Hermitian, psd, tr X = 1):
# the optimum is the smallest eigenvalue of H
H = np.array([[1.0, 0.5 - 0.5j, 0.0],
              [0.5 + 0.5j, -0.5, 0.25j],
              [0.0, -0.25j, 0.3]])
k = H.shape[0]

# x = hsvec(X): with this packing x'hsvec(M) = Re tr(M X) for Hermitian M
nv = k * k
c = orv.hsvec(H)
A = sp.vstack([sp.csr_matrix(orv.hsvec(np.eye(k))), -sp.eye(nv)])   # tr X = 1; s = X
b = np.concatenate([[1.0], np.zeros(nv)])
problem = orv.Problem(None, c, A, b, orv.Cones(zero=1, complex_psd=[k]))
result = orv.Solver(problem, verbose=False, eps_abs=1e-8, eps_rel=1e-8).solve()
X = orv.hsmat(result.x)
print("problem:   ", "complex SDP, ground state of a 3-level Hamiltonian")
print("status:    ", result.status_text)
print(f"objective:  {result.objective:.6f}")
print("iterations:", result.iterations)
print(f"eigenvalue: {np.linalg.eigvalsh(H)[0]:.6f} (smallest of H); rank of X: "
      f"{np.sum(np.linalg.eigvalsh(X) > 1e-6)}")
print("verified:  ", orv.verify(problem, result).ok)
