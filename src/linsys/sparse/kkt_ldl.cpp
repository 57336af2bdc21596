/* The KKT form: K = [P + R_x, A'; A, -R_y] factored as L D L'.  K is
 * quasi-definite for positive semidefinite P and positive weights, so its
 * L D L' exists for every symmetric ordering, with n positive pivots (the
 * block of x) and m negative ones (the block of y). */
#include "linsys/sparse/sparse_forms.h"

#include "linsys/sparse/sparse_factor.h"
#include "platform/platform.h"

OrvKktLdl *orv_kkt_ldl_analyse(const OrvMatrix *A, const OrvMatrix *P) {
  const orv_int n = A->n, m = A->m;
  const orv_int nnz_a = A->p[n], nnz_p = P ? P->p[n] : 0;
  const size_t entries = (size_t)nnz_p + (size_t)nnz_a + (size_t)n + (size_t)m;
  OrvKktLdl *w = orv_alloc<OrvKktLdl>(1);
  if (!w) return nullptr;
  w->n = n;
  w->m = m;
  w->fixed = nnz_p + nnz_a;
  w->values = orv_alloc<orv_float>(entries);
  orv_int *rows = orv_alloc<orv_int>(entries), *cols = orv_alloc<orv_int>(entries);
  if (w->values && rows && cols) {
    /* P's stored entries (upper triangle), A as the block A' above the
     * diagonal, then the diagonal of both blocks */
    size_t k = 0;
    for (orv_int j = 0; j < n && P; ++j)
      for (orv_int t = P->p[j]; t < P->p[j + 1]; ++t, ++k) {
        rows[k] = P->i[t];
        cols[k] = j;
        w->values[k] = P->x[t];
      }
    for (orv_int j = 0; j < n; ++j)
      for (orv_int t = A->p[j]; t < A->p[j + 1]; ++t, ++k) {
        rows[k] = j;
        cols[k] = n + A->i[t];
        w->values[k] = A->x[t];
      }
    for (orv_int d = 0; d < n + m; ++d, ++k) rows[k] = cols[k] = d;
    w->factor = orv_sparse_factor_analyse(n + m, (orv_int)entries, rows, cols, ORV_SPARSE_LDLT);
  }
  orv_free(rows);
  orv_free(cols);
  if (!w->factor) {
    orv_kkt_ldl_free(w);
    return nullptr;
  }
  return w;
}

int orv_kkt_ldl_factor(OrvKktLdl *w, const orv_float *diag_r) {
  const orv_int n = w->n, m = w->m;
  orv_float *diag = w->values + w->fixed;
  for (orv_int j = 0; j < n; ++j) diag[j] = diag_r[j];
  for (orv_int i = 0; i < m; ++i) diag[n + i] = -diag_r[n + i];
  orv_sparse_factor_load(w->factor, w->values);
  if (orv_sparse_factor_factor(w->factor) != 0) return 1;
  if (orv_sparse_factor_wrong_signs(w->factor, 0, n, 1) != 0 ||
      orv_sparse_factor_wrong_signs(w->factor, n, m, -1) != 0)
    return 2;
  return 0;
}

int orv_kkt_ldl_solve(OrvKktLdl *w, orv_float *rhs) { return orv_sparse_factor_solve(w->factor, rhs); }

void orv_kkt_ldl_free(OrvKktLdl *w) {
  if (!w) return;
  orv_free(w->values);
  orv_sparse_factor_free(w->factor);
  orv_free(w);
}
