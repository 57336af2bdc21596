"""The semidefinite relaxation of max-cut on a small weighted graph."""
import math

import numpy as np
import scipy.sparse as sp

import _orv_dense

# edges of a 5-cycle with one chord, and their weights
edges = {(0, 1): 1.0, (1, 2): 2.0, (2, 3): 1.0, (3, 4): 1.5, (4, 0): 1.0, (0, 2): 0.5}
k = 5
L = np.zeros((k, k))  # graph Laplacian
for (i, j), w in edges.items():
    L[i, i] += w
    L[j, j] += w
    L[i, j] -= w
    L[j, i] -= w


def packed_index(i, j):
    """Row of entry (i, j), i >= j, in the lower triangle packed by columns."""
    return j * k - j * (j - 1) // 2 + (i - j)


# variables: X packed (off-diagonal entries times sqrt 2, so that the vector
# inner product is the trace inner product)
nv = k * (k + 1) // 2
c = np.zeros(nv)
for j in range(k):
    for i in range(j, k):
        c[packed_index(i, j)] = -L[i, j] / 4.0 * (1.0 if i == j else math.sqrt(2.0))

# maximise tr(L X)/4 subject to diag(X) = 1 (zero cone) and X psd (rows s = X)
diag = sp.csr_matrix((np.ones(k), (np.arange(k), [packed_index(i, i) for i in range(k)])),
                     shape=(k, nv))
A = sp.vstack([diag, -sp.eye(nv)]).tocsc()
b = np.concatenate([np.ones(k), np.zeros(nv)])
cone = {"z": k, "s": [k]}

solver = _orv_dense.ORV(A.shape, A.data, A.indices, A.indptr, None, None, None, b, c, cone,
                        verbose=False, eps_abs=1e-8, eps_rel=1e-8)
result = solver.solve(False, None, None, None)
info = result["info"]
print("problem:   ", "max-cut SDP relaxation, 5 nodes")
print("status:    ", info["status"])
print(f"objective:  {info['pobj']:.6f}")
print("iterations:", info["iter"])
