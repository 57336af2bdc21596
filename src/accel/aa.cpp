/* Anderson acceleration of a fixed-point map x -> f = F(x).
 *
 * From the last `mem` recorded pairs the unit keeps the differences
 *   S = [x_k - x_{k-1}],  D = [f_k - f_{k-1}],  Y = [g_k - g_{k-1}],  g = x - f,
 * and extrapolates  f <- f - D gamma  (relaxed towards x - S gamma), where
 *   type-II:  gamma = argmin ||Y gamma - g||^2 + r ||gamma||^2,
 *   type-I:   (S'Y + r I) gamma = S'g.
 * Both reduce to one pivoted QR factorisation of the stacked matrix
 * [M; sqrt(r) I] (M = Y for type-II, S for type-I); the numerical rank of R
 * truncates the problem to its well-determined pivoted columns.
 *
 * Every matrix is column-major; the stacked matrices have dim + mem rows and
 * that leading dimension, the difference matrices leading dimension dim, the
 * small type-I systems leading dimension mem. */
#include "accel/aa.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/platform.h"

namespace {

const double kMachineEps = 2.220446049250313e-16; /* 2^-52 */

/* ---- BLAS / LAPACK wrappers (all column-major) ---------------------------- */

/* Pivoted QR  A P = Q R  of the rows x cols matrix a (leading dimension lda).
 * On exit R is in the upper triangle, the Householder vectors below it, the
 * 1-based pivots in jpvt (entries set to 0 on entry are free columns).
 * lwork = -1 only writes the optimal workspace length to work[0]. */
blas_int qr_pivoted(blas_int rows, blas_int cols, double *a, blas_int lda, blas_int *jpvt,
                    double *tau, double *work, blas_int lwork) {
  blas_int info = 0;
  dgeqp3_(&rows, &cols, a, &lda, jpvt, tau, work, &lwork, &info);
  return info;
}

/* c <- Q' c for the rows x cols matrix c (leading dimension ldc), Q the
 * product of the first k reflectors stored below the diagonal of qr (leading
 * dimension ldq) with scalars tau.  lwork = -1 is a workspace query. */
blas_int apply_qt(blas_int rows, blas_int cols, blas_int k, const double *qr, blas_int ldq,
                  const double *tau, double *c, blas_int ldc, double *work, blas_int lwork) {
  blas_int info = 0;
  dormqr_("L", "T", &rows, &cols, &k, qr, &ldq, tau, c, &ldc, work, &lwork, &info);
  return info;
}

/* x <- R^-1 x, R the n x n upper triangle (non-unit diagonal) of r with
 * leading dimension ldr. */
void upper_solve(blas_int n, const double *r, blas_int ldr, double *x) {
  blas_int one = 1;
  dtrsv_("U", "N", "N", &n, r, &ldr, x, &one);
}

/* x <- R x, same triangle and storage as upper_solve. */
void upper_mul(blas_int n, const double *r, blas_int ldr, double *x) {
  blas_int one = 1;
  dtrmv_("U", "N", "N", &n, r, &ldr, x, &one);
}

/* Solves A z = b for the n x n matrix a (leading dimension lda), overwriting
 * a with its LU factors (row pivots in ipiv) and b (n entries) with z. */
blas_int lu_factor_solve(blas_int n, double *a, blas_int lda, blas_int *ipiv, double *b) {
  blas_int one = 1, info = 0;
  dgesv_(&n, &one, a, &lda, ipiv, b, &n, &info);
  return info;
}

/* b <- A^-1 b with the LU factors left by lu_factor_solve. */
blas_int lu_solve(blas_int n, const double *lu, blas_int lda, const blas_int *ipiv, double *b) {
  blas_int one = 1, info = 0;
  dgetrs_("N", &n, &one, lu, &lda, ipiv, b, &n, &info);
  return info;
}

/* y <- alpha A x + beta y for the rows x cols matrix a (leading dimension lda). */
void gemv(blas_int rows, blas_int cols, double alpha, const double *a, blas_int lda,
          const double *x, double beta, double *y) {
  blas_int one = 1;
  dgemv_("N", &rows, &cols, &alpha, a, &lda, x, &one, &beta, y, &one);
}

/* ---- helpers --------------------------------------------------------------- */

void copy(orv_int n, const double *src, double *dst) {
  std::memcpy(dst, src, sizeof(double) * (size_t)n);
}

/* dst = a - b */
void subtract(orv_int n, const double *a, const double *b, double *dst) {
  for (orv_int i = 0; i < n; ++i) dst[i] = a[i] - b[i];
}

/* sqrt(sum c_j^2), scaled by the largest entry so that large or tiny column
 * norms neither overflow nor underflow when squared. */
double norm_from_columns(orv_int n, const double *col_norm) {
  double c_max = 0.0;
  for (orv_int j = 0; j < n; ++j) c_max = std::fmax(c_max, col_norm[j]);
  if (c_max == 0.0) return 0.0;
  double sum = 0.0;
  for (orv_int j = 0; j < n; ++j) {
    double t = col_norm[j] / c_max;
    sum += t * t;
  }
  return c_max * std::sqrt(sum);
}

/* Regularisation r of the least-squares problem: relative to the data
 * (||M||_F ||Y||_F, which makes r scale like S'Y or Y'Y) when the setting is
 * positive, the setting's magnitude when it is negative. */
double regularization_weight(const AaWork *a) {
  if (a->regularization > 0.0) {
    double norm_y = norm_from_columns(a->mem, a->col_norm_y);
    double norm_m = a->type1 ? norm_from_columns(a->mem, a->col_norm_s) : norm_y;
    return a->regularization * norm_m * norm_y;
  }
  if (a->regularization < 0.0) return -a->regularization;
  return 0.0;
}

/* Numerical rank of the pivoted R: the leading diagonal entries not below
 * len * |R00| * eps, counted until the first smaller one. */
orv_int numerical_rank(const AaWork *a, orv_int len) {
  orv_int ld = a->dim + a->mem;
  double r00 = a->qr[0];
  if (r00 == 0.0 || std::isnan(r00)) return 0;
  double tol = (double)len * std::fabs(r00) * kMachineEps;
  orv_int rank = 0;
  while (rank < len && std::fabs(a->qr[rank * ld + rank]) >= tol) ++rank;
  return rank;
}

/* Iterative refinement stops once the correction no longer shrinks by half:
 * the solve has then reached the accuracy its conditioning allows. */
bool refinement_stalled(orv_int step, double norm_t, double prev_norm_t) {
  return step > 0 && norm_t >= 0.5 * prev_norm_t;
}

/* Type-II: z = R^-1 c with R the rank x rank leading triangle of qr, which is
 * the least-squares solution over the pivoted columns. */
void solve_type2(AaWork *a, orv_int rank) {
  blas_int ld = (blas_int)(a->dim + a->mem), n = (blas_int)rank;
  copy(rank, a->c, a->z);
  upper_solve(n, a->qr, ld, a->z);
  double prev = 0.0;
  for (orv_int step = 0; step < a->max_refine; ++step) {
    copy(rank, a->z, a->t);
    upper_mul(n, a->qr, ld, a->t);
    subtract(rank, a->c, a->t, a->t);
    upper_solve(n, a->qr, ld, a->t);
    double norm_t = orv_nrm2(rank, a->t);
    orv_axpy(rank, 1.0, a->t, a->z);
    if (refinement_stalled(step, norm_t, prev)) break;
    prev = norm_t;
  }
}

/* Type-I.  With A = [S; sqrt(r) I] P = Q R and B = [Y; sqrt(r) I] P,
 *   P'(S'Y + r I) P = R' (Q'B)  and  P'S'g = R' Q'[g; 0],
 * so for full-rank R the system reduces to (Q'B)[0:rank, :] z = c, solved
 * by LU.  Returns the first nonzero LAPACK status. */
blas_int solve_type1(AaWork *a, orv_int rank, double sqrt_r) {
  orv_int dim = a->dim, mem = a->mem, ld = dim + mem;
  for (orv_int j = 0; j < rank; ++j) {
    orv_int p = a->jpvt[j] - 1;
    double *col = a->qr_rhs_mat + j * ld;
    copy(dim, a->Y + p * dim, col);
    std::memset(col + dim, 0, sizeof(double) * (size_t)mem);
    col[dim + p] = sqrt_r;
  }
  blas_int bld = (blas_int)ld, n = (blas_int)rank, bmem = (blas_int)mem;
  blas_int info = apply_qt(bld, n, n, a->qr, bld, a->tau, a->qr_rhs_mat, bld, a->work, a->lwork);
  if (info != 0) return info;
  for (orv_int j = 0; j < rank; ++j) {
    copy(rank, a->qr_rhs_mat + j * ld, a->m1 + j * mem);
    copy(rank, a->qr_rhs_mat + j * ld, a->m2 + j * mem);
  }
  copy(rank, a->c, a->z);
  info = lu_factor_solve(n, a->m1, bmem, a->ipiv, a->z);
  if (info != 0) return info;
  double prev = 0.0;
  for (orv_int step = 0; step < a->max_refine; ++step) {
    copy(rank, a->c, a->t);
    gemv(n, n, -1.0, a->m2, bmem, a->z, 1.0, a->t); /* t = c - M z */
    info = lu_solve(n, a->m1, bmem, a->ipiv, a->t);
    if (info != 0) return info;
    double norm_t = orv_nrm2(rank, a->t);
    orv_axpy(rank, 1.0, a->t, a->z);
    if (refinement_stalled(step, norm_t, prev)) break;
    prev = norm_t;
  }
  return 0;
}

/* The first pair after a reset: the one the next is differenced against. */
void first_pair(const double *f, const double *x, AaWork *a) {
  copy(a->dim, x, a->x_prev);
  copy(a->dim, f, a->f_prev);
  subtract(a->dim, x, f, a->g_prev);
  a->iter = 1;
}

/* Records the pair (x, f) in the circular buffer against the previous one. */
void record_pair(const double *f, const double *x, AaWork *a) {
  orv_int dim = a->dim, k = (a->iter - 1) % a->mem;
  double *s = a->S + k * dim, *d = a->D + k * dim, *y = a->Y + k * dim;
  subtract(dim, x, a->x_prev, s);
  subtract(dim, f, a->f_prev, d);
  subtract(dim, x, f, a->g);
  subtract(dim, a->g, a->g_prev, y);
  if (a->regularization > 0.0) {
    if (a->type1) a->col_norm_s[k] = orv_nrm2(dim, s);
    a->col_norm_y[k] = orv_nrm2(dim, y);
  }
  copy(dim, x, a->x_prev);
  copy(dim, f, a->f_prev);
  copy(dim, a->g, a->g_prev);
  if (a->xr) copy(dim, x, a->xr);
  a->norm_g = orv_nrm2(dim, a->g);
}

enum AttemptFailure { kNone, kFactorization, kRankZero, kLaterLapack };

}  // namespace

/* ---- public operations --------------------------------------------------- */

AaWork *aa_init(orv_int dim, orv_int mem, orv_int min_len, orv_int type1,
                orv_float regularization, orv_float relaxation, orv_float safeguard_factor,
                orv_float max_weight_norm) {
  if (dim < 1 || mem < 0 || !std::isfinite(regularization) || !std::isfinite(relaxation) ||
      relaxation < 0.0 || relaxation > 2.0 || !std::isfinite(safeguard_factor) ||
      !std::isfinite(max_weight_norm)) {
    orv_printf("Invalid AA parameters.\n");
    return nullptr;
  }
  if (mem > dim) mem = dim;
  /* The stacked matrices have dim + mem rows, handed to LAPACK as 32-bit. */
  if ((mem > 0 && min_len < 1) || dim > INT32_MAX - mem) {
    orv_printf("Invalid AA parameters.\n");
    return nullptr;
  }

  AaWork *a = orv_alloc<AaWork>(1);
  if (!a) {
    orv_printf("Failed to allocate memory for AA.\n");
    return nullptr;
  }
  a->type1 = type1;
  a->mem = mem;
  a->dim = dim;
  a->relaxation = relaxation;
  a->regularization = regularization;
  a->safeguard_factor = safeguard_factor;
  a->max_weight_norm = max_weight_norm;
  a->min_len = mem > 0 ? (min_len < mem ? min_len : mem) : 0;
  a->iter = 0;
  a->success = 0;
  a->max_refine = 5;
  a->last_aa_norm = std::numeric_limits<double>::quiet_NaN();
  if (mem == 0) return a;

  size_t d = (size_t)dim, m = (size_t)mem, ld = d + m;
  a->x_prev = orv_alloc<orv_float>(d);
  a->f_prev = orv_alloc<orv_float>(d);
  a->g = orv_alloc<orv_float>(d);
  a->g_prev = orv_alloc<orv_float>(d);
  a->Y = orv_alloc<orv_float>(d * m);
  a->S = orv_alloc<orv_float>(d * m);
  a->D = orv_alloc<orv_float>(d * m);
  a->qr = orv_alloc<orv_float>(ld * m);
  a->rhs = orv_alloc<orv_float>(ld);
  a->tau = orv_alloc<orv_float>(m);
  a->jpvt = orv_alloc<blas_int>(m);
  a->z = orv_alloc<orv_float>(m);
  a->c = orv_alloc<orv_float>(m);
  a->t = orv_alloc<orv_float>(m);
  a->col_norm_s = orv_alloc<orv_float>(m);
  a->col_norm_y = orv_alloc<orv_float>(m);
  bool ok = a->x_prev && a->f_prev && a->g && a->g_prev && a->Y && a->S && a->D && a->qr &&
            a->rhs && a->tau && a->jpvt && a->z && a->c && a->t && a->col_norm_s &&
            a->col_norm_y;
  if (type1) {
    a->qr_rhs_mat = orv_alloc<orv_float>(ld * m);
    a->m1 = orv_alloc<orv_float>(m * m);
    a->m2 = orv_alloc<orv_float>(m * m);
    a->ipiv = orv_alloc<blas_int>(m);
    ok = ok && a->qr_rhs_mat && a->m1 && a->m2 && a->ipiv;
  }
  a->gamma = orv_alloc<orv_float>(d > m ? d : m);
  ok = ok && a->gamma;
  if (relaxation != 1.0) {
    a->xr = orv_alloc<orv_float>(d);
    ok = ok && a->xr;
  }

  if (ok) {
    /* Workspace queries (lwork = -1) for the three LAPACK calls that share
     * `work`; their arguments are valid by construction, so the reported
     * optimum is used as is. */
    blas_int bld = (blas_int)ld, bm = (blas_int)mem, one = 1, query = -1;
    double opt_qr = 0.0, opt_one = 0.0, opt_mem = 0.0;
    qr_pivoted(bld, bm, a->qr, bld, a->jpvt, a->tau, &opt_qr, query);
    apply_qt(bld, one, bm, a->qr, bld, a->tau, a->rhs, bld, &opt_one, query);
    if (type1) apply_qt(bld, bm, bm, a->qr, bld, a->tau, a->qr_rhs_mat, bld, &opt_mem, query);
    double need = std::ceil(std::fmax(std::fmax((double)mem, opt_qr), std::fmax(opt_one, opt_mem)));
    if (need > (double)INT32_MAX) {
      ok = false;
    } else {
      a->lwork = (blas_int)need;
      a->work = orv_alloc<orv_float>((size_t)a->lwork);
      ok = a->work != nullptr;
    }
  }
  if (!ok) {
    orv_printf("Failed to allocate memory for AA.\n");
    aa_finish(a);
    return nullptr;
  }
  return a;
}

orv_float aa_apply(orv_float *f, const orv_float *x, AaWork *a) {
  orv_int len = a->iter < a->mem ? a->iter : a->mem;
  a->success = 0;
  if (a->mem <= 0) return 0.0;

  /* The products and factorisations of the window are dim x mem or
   * mem x mem: far too small for the BLAS library's team to pay, however
   * long the iterate. */
  SerialBlasHold serial;
  orv_int dim = a->dim, mem = a->mem, ld = dim + mem;
  if (a->iter == 0) {
    first_pair(f, x, a);
    return 0.0;
  }
  record_pair(f, x, a);
  if (a->iter < a->min_len) {
    a->iter += 1;
    return 0.0;
  }

  const double *m_mat = a->type1 ? a->S : a->Y;
  double r = regularization_weight(a);
  double sqrt_r = r > 0.0 ? std::sqrt(r) : 0.0;
  for (orv_int j = 0; j < len; ++j) {
    double *col = a->qr + j * ld;
    copy(dim, m_mat + j * dim, col);
    std::memset(col + dim, 0, sizeof(double) * (size_t)mem);
    col[dim + j] = sqrt_r;
    a->jpvt[j] = 0;
  }

  blas_int bld = (blas_int)ld, blen = (blas_int)len;
  AttemptFailure failure = kNone;
  orv_int rank = 0;
  if (qr_pivoted(bld, blen, a->qr, bld, a->jpvt, a->tau, a->work, a->lwork) != 0) {
    failure = kFactorization;
  } else {
    rank = numerical_rank(a, len);
    if (rank == 0) failure = kRankZero;
  }
  if (failure == kNone) {
    copy(dim, a->g, a->rhs);
    std::memset(a->rhs + dim, 0, sizeof(double) * (size_t)mem);
    blas_int one = 1, brank = (blas_int)rank;
    if (apply_qt(bld, one, brank, a->qr, bld, a->tau, a->rhs, bld, a->work, a->lwork) != 0) {
      failure = kLaterLapack;
    } else {
      copy(rank, a->rhs, a->c);
      if (a->type1) {
        if (solve_type1(a, rank, sqrt_r) != 0) failure = kLaterLapack;
      } else {
        solve_type2(a, rank);
      }
    }
  }

  a->last_rank = rank;
  a->last_regularization = r;
  double aa_norm = -1.0;
  if (failure == kNone) {
    std::memset(a->gamma, 0, sizeof(double) * (size_t)len);
    for (orv_int j = 0; j < rank; ++j) a->gamma[a->jpvt[j] - 1] = a->z[j];
    aa_norm = orv_nrm2(len, a->gamma);
    a->last_aa_norm = std::isfinite(aa_norm) ? aa_norm : std::numeric_limits<double>::quiet_NaN();
    if (std::isfinite(aa_norm) && aa_norm < a->max_weight_norm) {
      blas_int bdim = (blas_int)dim;
      gemv(bdim, blen, -1.0, a->D, bdim, a->gamma, 1.0, f); /* f - D gamma */
      if (a->xr) {
        gemv(bdim, blen, -1.0, a->S, bdim, a->gamma, 1.0, a->xr); /* x - S gamma */
        orv_scal(dim, a->relaxation, f);
        orv_axpy(dim, 1.0 - a->relaxation, a->xr, f);
      }
      a->success = 1;
      if (aa_norm > 0.0) a->n_accept += 1;
      a->iter += 1;
      return aa_norm;
    }
  } else {
    a->last_aa_norm = std::numeric_limits<double>::quiet_NaN();
  }

  /* A failure of the solves after the factorisation (dormqr, dgesv, dgetrs)
   * is a LAPACK rejection as much as one of the factorisation itself. */
  if (failure == kFactorization || failure == kLaterLapack) {
    a->n_reject_lapack += 1;
  } else if (failure == kRankZero) {
    a->n_reject_rank0 += 1;
  } else if (!std::isfinite(aa_norm)) {
    a->n_reject_nonfinite += 1;
  } else {
    a->n_reject_weight_cap += 1;
  }
  a->success = 0;
  aa_reset(a);
  /* The pair just recorded becomes the new starting point. */
  a->iter += 1;
  return std::isfinite(aa_norm) ? -std::fabs(aa_norm) : -1.0;
}

void aa_record(const orv_float *f, const orv_float *x, AaWork *a) {
  if (a->mem <= 0) return;
  a->success = 0;
  if (a->iter == 0) {
    first_pair(f, x, a);
    return;
  }
  record_pair(f, x, a);
  a->iter += 1;
}

orv_int aa_safeguard(orv_float *f_new, orv_float *x_new, AaWork *a) {
  if (a->mem <= 0 || a->success == 0) return 0;
  a->success = 0;
  orv_int dim = a->dim;
  subtract(dim, x_new, f_new, a->gamma);
  double d = orv_nrm2(dim, a->gamma);
  if (d > a->safeguard_factor * a->norm_g) {
    /* The extrapolated point made the residual grow: go back to the pair the
     * extrapolation started from. */
    copy(dim, a->f_prev, f_new);
    copy(dim, a->x_prev, x_new);
    a->n_safeguard_reject += 1;
    aa_reset(a);
    return -1;
  }
  return 0;
}

void aa_reset(AaWork *a) {
  a->iter = 0;
  a->success = 0;
  a->norm_g = 0.0;
  if (a->mem > 0) {
    std::memset(a->col_norm_s, 0, sizeof(double) * (size_t)a->mem);
    std::memset(a->col_norm_y, 0, sizeof(double) * (size_t)a->mem);
  }
}

void aa_finish(AaWork *a) {
  if (!a) return;
  orv_free(a->x_prev);
  orv_free(a->f_prev);
  orv_free(a->g);
  orv_free(a->g_prev);
  orv_free(a->Y);
  orv_free(a->S);
  orv_free(a->D);
  orv_free(a->col_norm_s);
  orv_free(a->col_norm_y);
  orv_free(a->qr);
  orv_free(a->qr_rhs_mat);
  orv_free(a->rhs);
  orv_free(a->tau);
  orv_free(a->work);
  orv_free(a->jpvt);
  orv_free(a->m1);
  orv_free(a->m2);
  orv_free(a->ipiv);
  orv_free(a->z);
  orv_free(a->c);
  orv_free(a->t);
  orv_free(a->gamma);
  orv_free(a->xr);
  orv_free(a);
}
