"""The ground-state energy of a small Hermitian Hamiltonian as a complex semidefinite program."""
import math

import numpy as np
import scipy.sparse as sp

import _orv_dense

# minimise Re tr(H X) over density matrices X (Hermitian, psd, tr X = 1):
# the optimum is the smallest eigenvalue of H
H = np.array([[1.0, 0.5 - 0.5j, 0.0],
              [0.5 + 0.5j, -0.5, 0.25j],
              [0.0, -0.25j, 0.3]])
k = H.shape[0]


def hermitian_vector(M):
    """Vector form: column j of the lower triangle starts at j(2k - j) with the
    real diagonal entry, then (re, im) of sqrt 2 M[i][j] for i > j."""
    v = np.zeros(k * k)
    for j in range(k):
        start = j * (2 * k - j)
        v[start] = M[j, j].real
        for t, i in enumerate(range(j + 1, k)):
            v[start + 1 + 2 * t] = math.sqrt(2.0) * M[i, j].real
            v[start + 2 + 2 * t] = math.sqrt(2.0) * M[i, j].imag
    return v


nv = k * k
c = hermitian_vector(H)            # c'x = Re tr(H X)
trace = hermitian_vector(np.eye(k))
A = sp.vstack([sp.csr_matrix(trace), -sp.eye(nv)]).tocsc()
b = np.concatenate([[1.0], np.zeros(nv)])
cone = {"z": 1, "cs": [k]}

solver = _orv_dense.ORV(A.shape, A.data, A.indices, A.indptr, None, None, None, b, c, cone,
                        verbose=False, eps_abs=1e-8, eps_rel=1e-8)
result = solver.solve(False, None, None, None)
info = result["info"]
print("problem:   ", "complex SDP, ground state of a 3-level Hamiltonian")
print("status:    ", info["status"])
print(f"objective:  {info['pobj']:.6f}")
print("iterations:", info["iter"])
print(f"eigenvalue: {np.linalg.eigvalsh(H)[0]:.6f} (smallest of H)")
