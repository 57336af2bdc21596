"""The semidefinite relaxation of max-cut on a small weighted graph."""
import numpy as np
import scipy.sparse as sp

import orv

# edges of a 5-cycle with one chord, and their weights
edges = {(0, 1): 1.0, (1, 2): 2.0, (2, 3): 1.0, (3, 4): 1.5, (4, 0): 1.0, (0, 2): 0.5}
k = 5
L = np.zeros((k, k))  # graph Laplacian
for (i, j), w in edges.items():
    L[i, i] += w
    L[j, j] += w
    L[i, j] -= w
    L[j, i] -= w

# variables x = svec(X) (lower triangle by columns, off-diagonal entries times
# sqrt 2, so that svec(M) @ svec(X) = tr(M X)):
# maximise tr(L X)/4 subject to diag(X) = 1 (zero cone) and X psd (rows s = X)
nv = k * (k + 1) // 2
c = -orv.svec(L) / 4.0
diag = sp.vstack([sp.csr_matrix(orv.svec(np.diag(np.eye(k)[i]))) for i in range(k)])
A = sp.vstack([diag, -sp.eye(nv)])
b = np.concatenate([np.ones(k), np.zeros(nv)])
problem = orv.Problem(None, c, A, b, orv.Cones(zero=k, psd=[k]))
result = orv.Solver(problem, verbose=False, eps_abs=1e-8, eps_rel=1e-8).solve()
print("problem:   ", "max-cut SDP relaxation, 5 nodes")
print("status:    ", result.status_text)
print(f"objective:  {result.objective:.6f}")
print("iterations:", result.iterations)
print("diag(X):   ", np.round(np.diag(orv.smat(result.x)), 6))
