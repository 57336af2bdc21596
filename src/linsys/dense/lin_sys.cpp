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
#include <cstring>

#include "kernels/blas.h"
#include "kernels/kernels.h"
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

/* Solves U'U x = b for one right-hand side in place by two triangular
 * solves with the upper factor U of the column-major factor (ld lda):
 * U' z = b, then U x = z.  With one right-hand side dtrsv reads the factor
 * once per solve at close to memory speed, where dpotrs goes through the
 * multi-right-hand-side dtrsm and was measured 1.6-3x slower. */
static void trsv_upper_pair(orv_int n, const orv_float *u, blas_int lda, orv_float *b) {
  const char uplo = 'U', trans = 'T', notrans = 'N', nonunit = 'N';
  blas_int bn = (blas_int)n, one = 1;
  if (n == 0) return;
  dtrsv_(&uplo, &trans, &nonunit, &bn, u, &lda, b, &one);
  dtrsv_(&uplo, &notrans, &nonunit, &bn, u, &lda, b, &one);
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

/* Stored density of A below which the sparse form is used.  Measured by
 * bench/bench_linsys.cpp on this machine class (n 300-2000): the sparse
 * products and the row-pair Gram formation beat dgemv and dsyrk up to about
 * this density, and the sparse form never needs the two m x n arrays. */
static const double SPARSE_DENSITY_MAX = 0.15;

/* Multiply-adds per thread from which the Gram formation pays for forking
 * its team. */
static const double GRAM_GRAIN = 1048576.0;

/* Sizes from which the BLAS library's own team pays for the factorisation
 * and the products over a dense copy of A, measured on this machine (15
 * hardware threads, shared with other work, so the figures moved with the
 * load): dgemv over the dense copy gained up to 2x with a team at m x n =
 * 2000 x 1000 on a quiet spell and nothing at 600 x 300; the formation and
 * factorisation took 330 ms with a team against 580 ms alone at order 2000,
 * but 106 ms against 4 ms at order 300 and no better at order 1000.  Every
 * other BLAS call of an iteration (vector operations, the triangular solves,
 * the acceleration's small products) runs on one thread at every size: a
 * team's start-up and its threads spinning between those many small calls
 * cost more than they save (a 300-variable LP ran 6x slower per iteration
 * with the default team than with one thread; at n = 3000 the vector
 * operations alone, over n + m + 1 > 10000 entries, tripled the iteration). */
static const orv_int BLAS_TEAM_MIN_ORDER = 2000;
static const double BLAS_TEAM_MIN_DENSE_CELLS = 4e6;
/* Work per thread of a team: the factorisation of order 3000 took 110 ms
 * on 4 threads, 250 ms on one and 600-1000 ms on all 15 under the same load,
 * so a team grows with the order (one thread per 750) and with the dense
 * copy (one per million entries) rather than taking every CPU. */
static const orv_int BLAS_ORDER_PER_THREAD = 750;
static const double BLAS_CELLS_PER_THREAD = 1e6;

/* OpenBLAS's threaded symmetric rank-k update (dsyrk, and dpotrf, which
 * updates its trailing matrix through it) gives each thread a share of the
 * n columns, the first and widest n / sqrt(threads) of them for an upper
 * triangle, and packs that share in panels of up to GEMM_Q rows into the
 * thread's 32 MiB buffer without checking that it fits.  Measured with the
 * scipy-openblas32 wheel 0.3.34 (and the 64-bit-index build of the same
 * version; Haswell kernels, GEMM_Q = 256), alone, without this solver: a
 * share of more than about 16,000 columns runs off the buffer.  On 2
 * threads that is the end of the buffer pool and the process dies with
 * SIGSEGV (dpotrf and dsyrk of order 22,500 and above; 22,250 passed); on
 * more threads the panel runs into the next thread's buffer and the factor
 * comes out wrong without a sign (order 34,500 on 3 threads: max |U'U - G|
 * 2.6e-8 against 1.1e-11 on 1 thread at 25,000).  The library's serial
 * path blocks to its buffer and was sound at every order tried.  A team for
 * these calls therefore keeps n / sqrt(team) within this width, which
 * leaves room for kernels with a GEMM_Q of up to 384, or is one thread. */
static const double SYRK_SHARE_MAX_COLUMNS = 10000.0;

int _orv_safe_syrk_team(orv_int n, int wanted, int limit) {
  if (wanted <= 1) return 1;
  if (limit == 0) return wanted; /* not OpenBLAS: the window changes nothing */
  const int team = wanted < limit ? wanted : limit;
  const double share = (double)n / std::sqrt((double)team);
  return share <= SYRK_SHARE_MAX_COLUMNS ? team : 1;
}

/* Forms G and factors it, on a team that the rank-k updates survive (see
 * above); the hold makes a team of one a single thread also when the
 * caller holds nothing.  Returns LAPACK's info. */
static blas_int form_and_factor(OrvLinSysWork *w, const orv_float *diag_r) {
  SerialBlasHold hold;
  BlasTeamWindow team(_orv_safe_syrk_team(w->n, w->blas_team, _orv_blas_team_limit()));
  _orv_form_gram(w, diag_r);
  return potrf_upper(w->n, w->gram, leading_dim(w->n));
}

int _orv_blas_team_for(const OrvMatrix *A) {
  double team = 1.0;
  if (A->n >= BLAS_TEAM_MIN_ORDER) team = (double)(A->n / BLAS_ORDER_PER_THREAD);
  const double cells = (double)A->m * (double)A->n;
  if (cells >= BLAS_TEAM_MIN_DENSE_CELLS && _orv_lin_sys_form_for(A) == ORV_LIN_SYS_DENSE_A &&
      cells / BLAS_CELLS_PER_THREAD > team)
    team = cells / BLAS_CELLS_PER_THREAD;
  return team >= 1024.0 ? 1024 : (int)team;
}

OrvLinSysForm _orv_lin_sys_form_for(const OrvMatrix *A) {
  const double cells = (double)A->m * (double)A->n;
  return (double)A->p[A->n] < SPARSE_DENSITY_MAX * cells ? ORV_LIN_SYS_SPARSE_A
                                                         : ORV_LIN_SYS_DENSE_A;
}

static OrvLinSysForm resolve_form(const OrvMatrix *A, OrvLinSysForm form) {
  return form == ORV_LIN_SYS_AUTO ? _orv_lin_sys_form_for(A) : form;
}

/* total + count * size, or SIZE_MAX once any step overflows. */
static size_t add_bytes(size_t total, size_t count, size_t size) {
  if (total == SIZE_MAX || (size != 0 && count > (SIZE_MAX - total) / size)) return SIZE_MAX;
  return total + count * size;
}

size_t _orv_lin_sys_bytes(const OrvMatrix *A, OrvLinSysForm form) {
  const size_t m = (size_t)A->m, n = (size_t)A->n, nnz = (size_t)A->p[A->n];
  const size_t f = sizeof(orv_float);
  size_t bytes = add_bytes(sizeof(OrvLinSysWork), 2 * m, f); /* r_y_inv, r_y_inv_sqrt */
  bytes = n != 0 && n > SIZE_MAX / n ? SIZE_MAX : add_bytes(bytes, n * n, f); /* gram */
  if (resolve_form(A, form) == ORV_LIN_SYS_SPARSE_A) {
    bytes = add_bytes(bytes, m + 1, sizeof(orv_int));
    return add_bytes(bytes, nnz, sizeof(orv_int) + f);
  }
  if (n != 0 && m > SIZE_MAX / n / 2) return SIZE_MAX;
  return add_bytes(bytes, 2 * m * n, f); /* a_dense, a_scaled */
}

/* Reciprocal weights of the rows; r_y_inv_sqrt serves the dense formation
 * and is the solve's scratch in both forms. */
static void set_row_weights(OrvLinSysWork *w, const orv_float *diag_r) {
  for (orv_int i = 0; i < w->m; ++i) {
    w->r_y_inv[i] = 1.0 / diag_r[w->n + i];
    w->r_y_inv_sqrt[i] = std::sqrt(w->r_y_inv[i]);
  }
}

/* Adds R_x and P to column j of the upper triangle.  P's stored entries have
 * row <= column, so they land in the upper triangle; a diagonal entry is
 * added once. */
static void add_rx_and_p(const OrvLinSysWork *w, const orv_float *diag_r, orv_int j) {
  orv_float *col = w->gram + (size_t)j * (size_t)w->n;
  col[j] += diag_r[j];
  const OrvMatrix *P = w->p_mat;
  if (P)
    for (orv_int k = P->p[j]; k < P->p[j + 1]; ++k) col[P->i[k]] += P->x[k];
}

/* Dense form: (R_y^-1/2 A)' (R_y^-1/2 A) = A' R_y^-1 A, one symmetric rank-m
 * update over the scaled copy. */
static void form_gram_dense(OrvLinSysWork *w, const orv_float *diag_r) {
  const orv_int n = w->n, m = w->m;
  for (orv_int j = 0; j < n; ++j) {
    const orv_float *a_col = w->a_dense + (size_t)j * (size_t)m;
    orv_float *s_col = w->a_scaled + (size_t)j * (size_t)m;
    for (orv_int i = 0; i < m; ++i) s_col[i] = w->r_y_inv_sqrt[i] * a_col[i];
  }
  syrk_upper_trans(n, m, w->a_scaled, leading_dim(m), w->gram, leading_dim(n));
  for (orv_int j = 0; j < n; ++j) add_rx_and_p(w, diag_r, j);
}

/* Multiply-adds of the sparse formation: each row of c entries contributes
 * its c (c + 1) / 2 pairs (j <= k). */
static double sparse_gram_work(const OrvLinSysWork *w) {
  double pairs = 0.0;
  for (orv_int i = 0; i < w->m; ++i) {
    const double c = (double)(w->row_p[i + 1] - w->row_p[i]);
    pairs += 0.5 * c * (c + 1.0);
  }
  return pairs;
}

/* Sparse form: column k of the upper triangle of A' R_y^-1 A is
 *   G_jk = sum over the rows i of column k of a_ik / r_i * a_ij,  j <= k,
 * so each column is built from the rows that meet it, whose columns are
 * sorted, up to k.  Every column has one writer and a fixed order of
 * summation, so the result does not depend on the team size; the work is
 * the sum over rows of the squared row counts, and no m x n array exists.
 * Columns are dealt out in small round-robin chunks because the work grows
 * towards the last columns of the triangle. */
static void form_gram_sparse(OrvLinSysWork *w, const orv_float *diag_r) {
  const orv_int n = w->n;
  const OrvMatrix *A = w->a_mat;
  const orv_int *Ap = A->p, *Ai = A->i, *row_p = w->row_p, *row_j = w->row_j;
  const orv_float *Ax = A->x, *row_x = w->row_x, *r_y_inv = w->r_y_inv;
  const int team = _orv_team_size(sparse_gram_work(w) + 0.5 * (double)n * (double)n, GRAM_GRAIN);
#pragma omp parallel for schedule(static, 8) num_threads(team) if (team > 1)
  for (orv_int k = 0; k < n; ++k) {
    orv_float *col = w->gram + (size_t)k * (size_t)n;
    std::memset(col, 0, (size_t)(k + 1) * sizeof(orv_float));
    for (orv_int t = Ap[k]; t < Ap[k + 1]; ++t) {
      const orv_int i = Ai[t];
      const orv_float v = r_y_inv[i] * Ax[t];
      for (orv_int q = row_p[i]; q < row_p[i + 1] && row_j[q] <= k; ++q)
        col[row_j[q]] += v * row_x[q];
    }
    add_rx_and_p(w, diag_r, k);
  }
}

/* The upper triangle of gram := A' R_y^-1 A + R_x + P for the weights diag_r
 * (r_x = diag_r[0..n), r_y = diag_r[n..n+m)); also refreshes r_y_inv and
 * r_y_inv_sqrt, which the solve uses as scratch. */
void _orv_form_gram(OrvLinSysWork *w, const orv_float *diag_r) {
  set_row_weights(w, diag_r);
  if (w->a_dense)
    form_gram_dense(w, diag_r);
  else
    form_gram_sparse(w, diag_r);
}

/* Whether m and n fit the 32-bit BLAS integers; prints the reason when they
 * do not.  Reads nothing of A's arrays. */
static bool blas_sizes_ok(orv_int m, orv_int n) {
  if (!orv_fits_blas_int(m) || !orv_fits_blas_int(n)) {
    orv_printf("ERROR: dense linear system size m = %lld, n = %lld does not fit a 32-bit "
               "BLAS integer\n",
               (long long)m, (long long)n);
    return false;
  }
  return true;
}

/* Whether the arrays of A's form fit the address space and the machine's
 * memory; prints the reason when they do not. */
static bool memory_ok(const OrvMatrix *A, OrvLinSysForm form) {
  const orv_int m = A->m, n = A->n;
  /* Element counts m*n (dense copy) and n*n must be representable before
   * orv_calloc multiplies them by the element size (which it checks itself). */
  const size_t sm = (size_t)m, sn = (size_t)n;
  const bool dense_copy = form == ORV_LIN_SYS_DENSE_A;
  if (sn != 0 && ((dense_copy && sm > SIZE_MAX / sn) || sn > SIZE_MAX / sn)) {
    orv_printf("ERROR: dense linear system size m = %lld, n = %lld exceeds the addressable "
               "memory\n",
               (long long)m, (long long)n);
    return false;
  }
  /* Refused before any attempt: an allocation larger than the machine would
   * either fail after a long wait or succeed lazily and end in the system's
   * out-of-memory killer once the arrays are written. */
  const size_t need = _orv_lin_sys_bytes(A, form);
  const double bytes = need == SIZE_MAX ? HUGE_VAL : (double)need;
  const double available = (double)orv_physical_memory();
  if (available > 0 && bytes > available) {
    orv_printf("ERROR: problem too large for the dense linear system: needs %.1f GiB\n",
               bytes / 1073741824.0);
    return false;
  }
  return true;
}

/* The dense copy of A.  Duplicate (row, column) entries are summed, as
 * every sparse product over A does, so the factored matrix is the one the
 * residuals measure. */
static void densify(OrvLinSysWork *w, const OrvMatrix *A) {
  for (orv_int j = 0; j < w->n; ++j) {
    orv_float *col = w->a_dense + (size_t)j * (size_t)w->m;
    for (orv_int k = A->p[j]; k < A->p[j + 1]; ++k) col[A->i[k]] += A->x[k];
  }
}

static bool alloc_form_arrays(OrvLinSysWork *w, const OrvMatrix *A, OrvLinSysForm form) {
  const size_t m = (size_t)w->m, n = (size_t)w->n;
  if (form == ORV_LIN_SYS_SPARSE_A) {
    const size_t nnz = (size_t)A->p[A->n];
    w->a_mat = A;
    w->row_p = orv_alloc<orv_int>(m + 1);
    w->row_j = orv_alloc<orv_int>(nnz);
    w->row_x = orv_alloc<orv_float>(nnz);
    return w->row_p && w->row_j && w->row_x;
  }
  w->a_dense = orv_alloc<orv_float>(m * n);
  w->a_scaled = orv_alloc<orv_float>(m * n);
  return w->a_dense && w->a_scaled;
}

OrvLinSysWork *_orv_init_lin_sys_work_as(const OrvMatrix *A, const OrvMatrix *P,
                                         const orv_float *diag_r, OrvLinSysForm form) {
  const orv_int n = A->n, m = A->m;
  if (!blas_sizes_ok(m, n)) return nullptr;
  form = resolve_form(A, form);
  if (!memory_ok(A, form)) return nullptr;
  OrvLinSysWork *w = orv_alloc<OrvLinSysWork>(1);
  if (!w) return nullptr;
  w->n = n;
  w->m = m;
  w->p_mat = P;
  w->gram = orv_alloc<orv_float>((size_t)n * (size_t)n);
  w->r_y_inv = orv_alloc<orv_float>((size_t)m);
  w->r_y_inv_sqrt = orv_alloc<orv_float>((size_t)m);
  if (!w->gram || !w->r_y_inv || !w->r_y_inv_sqrt || !alloc_form_arrays(w, A, form)) {
    orv_free_lin_sys_work(w);
    return nullptr;
  }
  if (form == ORV_LIN_SYS_SPARSE_A)
    _orv_rows_of(A, w->row_p, w->row_j, w->row_x);
  else
    densify(w, A);
  w->blas_team = _orv_blas_team_for(A);
  const blas_int info = form_and_factor(w, diag_r);
  if (info != 0) {
    orv_printf("Error in dense Cholesky factorization (dpotrf), info = %d\n", (int)info);
    orv_free_lin_sys_work(w);
    return nullptr;
  }
  return w;
}

OrvLinSysWork *orv_init_lin_sys_work(const OrvMatrix *A, const OrvMatrix *P,
                                     const orv_float *diag_r) {
  return _orv_init_lin_sys_work_as(A, P, diag_r, ORV_LIN_SYS_AUTO);
}

orv_int orv_solve_lin_sys(OrvLinSysWork *w, orv_float *rhs) {
  const orv_int n = w->n, m = w->m;
  orv_float *rhs_x = rhs, *rhs_y = rhs + n;
  /* r_y_inv_sqrt is free until the next formation: it holds R_y^-1 b_y. */
  orv_float *scratch = w->r_y_inv_sqrt;
  for (orv_int i = 0; i < m; ++i) scratch[i] = w->r_y_inv[i] * rhs_y[i];
  /* b_x + A' R_y^-1 b_y */
  if (w->a_dense) {
    BlasTeamWindow team(w->blas_team);
    gemv_colmajor(true, m, n, 1.0, w->a_dense, leading_dim(m), scratch, 1.0, rhs_x);
  } else {
    _orv_accum_by_atrans(w->a_mat, scratch, rhs_x);
  }
  trsv_upper_pair(n, w->gram, leading_dim(n), rhs_x);
  if (w->a_dense) {
    {
      BlasTeamWindow team(w->blas_team);
      gemv_colmajor(false, m, n, 1.0, w->a_dense, leading_dim(m), rhs_x, -1.0, rhs_y); /* A x - b_y */
    }
    for (orv_int i = 0; i < m; ++i) rhs_y[i] *= w->r_y_inv[i];
  } else {
    _orv_rows_times_x_minus_b(w->m, w->row_p, w->row_j, w->row_x, w->r_y_inv, rhs_x, rhs_y);
  }
  return 0;
}

orv_int orv_try_refactor_lin_sys(OrvLinSysWork *w, const orv_float *diag_r) {
  return form_and_factor(w, diag_r);
}

orv_int orv_refactor_lin_sys(OrvLinSysWork *w, const orv_float *diag_r) {
  const blas_int info = form_and_factor(w, diag_r);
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
  orv_free(w->row_p);
  orv_free(w->row_j);
  orv_free(w->row_x);
  orv_free(w);
}
