/* The iteration's quasi-definite system
 *
 *   [ P + R_x    A'  ] [x]   [b_x]
 *   [   A      -R_y  ] [y] = [b_y]
 *
 * solved in reduced form: eliminating y = R_y^-1 (A x - b_y) from the second
 * block row leaves G x = b_x + A' R_y^-1 b_y with G = P + R_x + A' R_y^-1 A,
 * symmetric positive definite for PSD P and positive weights.  G is formed
 * densely, factored once as U'U and re-factored when the weights change. */
#include "linsys/dense/lin_sys.h"

#include <cmath>
#include <cstdint>

#include "linsys/dense/blas.h"
#include "platform/platform.h"

/* Leading dimension of a column-major array with rows rows: LAPACK wants at
 * least 1 even for an empty array. */
static blas_int leading_dim(orv_int rows) { return rows > 1 ? (blas_int)rows : 1; }

/* C := A' A into the upper triangle of the n x n column-major C (ld ldc);
 * A is k x n column-major (ld lda).  The strict lower triangle of C is not
 * touched. */
static void syrk_upper_trans(orv_int n, orv_int k, const orv_float *a, blas_int lda,
                             orv_float *c, blas_int ldc) {
  const char uplo = 'U', trans = 'T';
  blas_int bn = (blas_int)n, bk = (blas_int)k;
  const double one = 1.0, zero = 0.0;
  dsyrk_(&uplo, &trans, &bn, &bk, &one, a, &lda, &zero, c, &ldc);
}

/* In-place Cholesky G = U'U of the upper triangle of the n x n column-major
 * G (ld lda); returns LAPACK's info. */
static blas_int potrf_upper(orv_int n, orv_float *a, blas_int lda) {
  const char uplo = 'U';
  blas_int bn = (blas_int)n, info = 0;
  dpotrf_(&uplo, &bn, a, &lda, &info);
  return info;
}

/* Solves U'U x = b for one right-hand side in place, with U in the upper
 * triangle of the column-major factor (ld lda); returns LAPACK's info. */
static blas_int potrs_upper(orv_int n, const orv_float *u, blas_int lda, orv_float *b) {
  const char uplo = 'U';
  blas_int bn = (blas_int)n, nrhs = 1, ldb = leading_dim(n), info = 0;
  dpotrs_(&uplo, &bn, &nrhs, u, &lda, b, &ldb, &info);
  return info;
}

/* y := alpha op(A) x + beta y for the m x n column-major A (ld lda);
 * op(A) = A' when transpose, else A.  Unit strides. */
static void gemv_colmajor(bool transpose, orv_int m, orv_int n, double alpha,
                          const orv_float *a, blas_int lda, const orv_float *x, double beta,
                          orv_float *y) {
  const char trans = transpose ? 'T' : 'N';
  blas_int bm = (blas_int)m, bn = (blas_int)n, one = 1;
  dgemv_(&trans, &bm, &bn, &alpha, a, &lda, x, &one, &beta, y, &one);
}

/* The upper triangle of gram := A' R_y^-1 A + R_x + P for the weights diag_r
 * (r_x = diag_r[0..n), r_y = diag_r[n..n+m)); also refreshes r_y_inv and
 * r_y_inv_sqrt, which the solve uses as scratch. */
static void form_gram(OrvLinSysWork *w, const orv_float *diag_r) {
  const orv_int n = w->n, m = w->m;
  for (orv_int i = 0; i < m; ++i) {
    w->r_y_inv[i] = 1.0 / diag_r[n + i];
    w->r_y_inv_sqrt[i] = std::sqrt(w->r_y_inv[i]);
  }
  /* (R_y^-1/2 A)' (R_y^-1/2 A) = A' R_y^-1 A, one symmetric rank-m update. */
  for (orv_int j = 0; j < n; ++j) {
    const orv_float *a_col = w->a_dense + (size_t)j * (size_t)m;
    orv_float *s_col = w->a_scaled + (size_t)j * (size_t)m;
    for (orv_int i = 0; i < m; ++i) s_col[i] = w->r_y_inv_sqrt[i] * a_col[i];
  }
  syrk_upper_trans(n, m, w->a_scaled, leading_dim(m), w->gram, leading_dim(n));
  for (orv_int i = 0; i < n; ++i) w->gram[(size_t)i * (size_t)(n + 1)] += diag_r[i];
  const OrvMatrix *P = w->p_mat;
  if (P) {
    /* P's stored entries have row <= column, so they land in the upper
     * triangle; a diagonal entry is added once. */
    for (orv_int j = 0; j < n; ++j)
      for (orv_int k = P->p[j]; k < P->p[j + 1]; ++k)
        w->gram[(size_t)j * (size_t)n + (size_t)P->i[k]] += P->x[k];
  }
}

/* Whether the dense arrays of an m x n A fit the 32-bit BLAS integers and
 * the address space; prints the reason when they do not. */
static bool dense_sizes_ok(orv_int m, orv_int n) {
  if (!orv_fits_blas_int(m) || !orv_fits_blas_int(n)) {
    orv_printf("ERROR: dense linear system size m = %lld, n = %lld does not fit a 32-bit "
               "BLAS integer\n",
               (long long)m, (long long)n);
    return false;
  }
  /* Element counts m*n and n*n must be representable before orv_calloc
   * multiplies them by the element size (which it checks itself). */
  const size_t sm = (size_t)m, sn = (size_t)n;
  if (sn != 0 && (sm > SIZE_MAX / sn || sn > SIZE_MAX / sn)) {
    orv_printf("ERROR: dense linear system size m = %lld, n = %lld exceeds the addressable "
               "memory\n",
               (long long)m, (long long)n);
    return false;
  }
  return true;
}

OrvLinSysWork *orv_init_lin_sys_work(const OrvMatrix *A, const OrvMatrix *P,
                                     const orv_float *diag_r) {
  const orv_int n = A->n, m = A->m;
  if (!dense_sizes_ok(m, n)) return nullptr;
  OrvLinSysWork *w = orv_alloc<OrvLinSysWork>(1);
  if (!w) return nullptr;
  w->n = n;
  w->m = m;
  w->p_mat = P;
  const size_t mn = (size_t)m * (size_t)n;
  w->a_dense = orv_alloc<orv_float>(mn);
  w->gram = orv_alloc<orv_float>((size_t)n * (size_t)n);
  w->r_y_inv = orv_alloc<orv_float>((size_t)m);
  w->r_y_inv_sqrt = orv_alloc<orv_float>((size_t)m);
  w->a_scaled = orv_alloc<orv_float>(mn);
  if (!w->a_dense || !w->gram || !w->r_y_inv || !w->r_y_inv_sqrt || !w->a_scaled) {
    orv_free_lin_sys_work(w);
    return nullptr;
  }
  /* Duplicate (row, column) entries are summed, as every sparse product over
   * A does, so the factored matrix is the one the residuals measure. */
  for (orv_int j = 0; j < n; ++j) {
    orv_float *col = w->a_dense + (size_t)j * (size_t)m;
    for (orv_int k = A->p[j]; k < A->p[j + 1]; ++k) col[A->i[k]] += A->x[k];
  }
  form_gram(w, diag_r);
  const blas_int info = potrf_upper(n, w->gram, leading_dim(n));
  if (info != 0) {
    orv_printf("Error in dense Cholesky factorization (dpotrf), info = %d\n", (int)info);
    orv_free_lin_sys_work(w);
    return nullptr;
  }
  return w;
}

orv_int orv_solve_lin_sys(OrvLinSysWork *w, orv_float *rhs) {
  const orv_int n = w->n, m = w->m;
  orv_float *rhs_x = rhs, *rhs_y = rhs + n;
  const blas_int lda = leading_dim(m);
  /* r_y_inv_sqrt is free until the next formation: it holds R_y^-1 b_y. */
  orv_float *scratch = w->r_y_inv_sqrt;
  for (orv_int i = 0; i < m; ++i) scratch[i] = w->r_y_inv[i] * rhs_y[i];
  gemv_colmajor(true, m, n, 1.0, w->a_dense, lda, scratch, 1.0, rhs_x); /* b_x + A' R_y^-1 b_y */
  const blas_int info = potrs_upper(n, w->gram, leading_dim(n), rhs_x);
  if (info != 0) {
    orv_printf("Error in dense Cholesky solve (dpotrs), info = %d\n", (int)info);
    return info;
  }
  gemv_colmajor(false, m, n, 1.0, w->a_dense, lda, rhs_x, -1.0, rhs_y); /* A x - b_y */
  for (orv_int i = 0; i < m; ++i) rhs_y[i] *= w->r_y_inv[i];
  return 0;
}

orv_int orv_refactor_lin_sys(OrvLinSysWork *w, const orv_float *diag_r) {
  form_gram(w, diag_r);
  const blas_int info = potrf_upper(w->n, w->gram, leading_dim(w->n));
  if (info != 0)
    orv_printf("Error in dense Cholesky re-factorization (dpotrf), info = %d\n", (int)info);
  return info;
}

void orv_free_lin_sys_work(OrvLinSysWork *w) {
  if (!w) return;
  orv_free(w->a_dense);
  orv_free(w->gram);
  orv_free(w->r_y_inv);
  orv_free(w->r_y_inv_sqrt);
  orv_free(w->a_scaled);
  orv_free(w);
}
