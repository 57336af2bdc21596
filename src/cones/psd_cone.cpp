/* Projections onto the cones of real symmetric and complex Hermitian positive
 * semidefinite matrices.
 *
 * A real block of order n holds the lower triangle of X by columns with the
 * off-diagonal entries times sqrt(2), so that the Euclidean inner product of
 * two blocks is the trace inner product of their matrices; a complex block
 * holds the real diagonal entry of each column followed by the (Re, Im)
 * pairs of sqrt(2) X[i][j] below it.  Each projection hands sqrt(2) X to the
 * eigen-solver (the packed off-diagonals already carry the factor, the
 * diagonal gets it explicitly), keeps the positive part of the spectrum with
 * one rank-k update and divides the rebuilt diagonal by sqrt(2) again, which
 * restores the packed convention without touching the off-diagonals. */
#include <cmath>

#include "cones/cones_internal.h"

namespace {

const double kSqrt2 = 1.4142135623730951;
const double kInvSqrt2 = 0.7071067811865475;
/* Diagonal weights closer than this ratio count as equal: the weighted metric
 * is then a multiple of the plain one and gives the same projection. */
const double kEqualWeightRatio = 1.000000000001;

/* Start of packed column j of a real block of order n. */
inline orv_int real_col(orv_int j, orv_int n) { return j * n - j * (j - 1) / 2; }
/* Start of packed column j of a complex block of order n. */
inline orv_int complex_col(orv_int j, orv_int n) { return j * (2 * n - j); }

/* Eigen-decomposition of the symmetric n x n matrix whose lower triangle is
 * stored column-major in ws->mat (leading dimension n; the triangle is
 * destroyed): ascending eigenvalues in ws->eigval, orthonormal eigenvectors
 * in the columns of ws->eigvec.  Returns LAPACK's info. */
blas_int syevr_lower(blas_int n, OrvPsdWork *ws) {
  const double vl = 0.0, vu = 0.0, abstol = -1.0;
  const blas_int il = 0, iu = 0;
  blas_int found = 0, info = 0;
  dsyevr_("V", "A", "L", &n, ws->mat, &n, &vl, &vu, &il, &iu, &abstol, &found, ws->eigval,
          ws->eigvec, &n, ws->isuppz, ws->work, &ws->lwork, ws->iwork, &ws->liwork, &info);
  return info;
}

/* Lower triangle of C = A A^T for the n x k column-major matrix A (leading
 * dimension n) into the n x n column-major C; the upper triangle of C is not
 * written. */
void syrk_lower(blas_int n, blas_int k, const double *a, double *c) {
  const double one = 1.0, zero = 0.0;
  dsyrk_("Lower", "NoTrans", &n, &k, &one, a, &n, &zero, c, &n);
}

/* Complex counterpart of syevr_lower on the Hermitian lower triangle of
 * ws->cmat, eigenvectors into ws->ceigvec; ws->work serves as the real
 * workspace. */
blas_int heevr_lower(blas_int n, OrvPsdWork *ws) {
  const double vl = 0.0, vu = 0.0, abstol = -1.0;
  const blas_int il = 0, iu = 0;
  blas_int found = 0, info = 0;
  zheevr_("V", "A", "L", &n, ws->cmat, &n, &vl, &vu, &il, &iu, &abstol, &found, ws->eigval,
          ws->ceigvec, &n, ws->isuppz, ws->cwork, &ws->lcwork, ws->work, &ws->lwork, ws->iwork,
          &ws->liwork, &info);
  return info;
}

/* Lower triangle of C = A A^H for the n x k column-major complex A (leading
 * dimension n). */
void herk_lower(blas_int n, blas_int k, const orv_complex *a, orv_complex *c) {
  const double one = 1.0, zero = 0.0;
  zherk_("Lower", "NoTrans", &n, &k, &one, a, &n, &zero, c, &n);
}

/* x[0], x[inc], ... (n entries) times alpha. */
void dscal_strided(blas_int n, double alpha, double *x, blas_int inc) {
  dscal_(&n, &alpha, x, &inc);
}
void zscal_strided(blas_int n, double alpha, orv_complex *x, blas_int inc) {
  const orv_complex a(alpha, 0.0);
  zscal_(&n, &a, x, &inc);
}

/* The positive part of a scalar, with NaN mapped to 0. */
inline double clamp_nonneg(double v) { return v > 0.0 ? v : 0.0; }

/* Sets scal[j] = w_jj^(-1/4) from the weights of the diagonal positions and
 * returns true when they differ enough for the rescaling to matter. */
bool diagonal_scaling(const orv_float *w, orv_int n, orv_float *scal) {
  double wmin = w[0], wmax = w[0];
  for (orv_int j = 1; j < n; ++j) {
    double wj = w[real_col(j, n)];
    wmin = std::fmin(wmin, wj);
    wmax = std::fmax(wmax, wj);
  }
  if (!(wmax > wmin * kEqualWeightRatio)) return false;
  for (orv_int j = 0; j < n; ++j) scal[j] = std::pow(w[real_col(j, n)], -0.25);
  return true;
}

/* Entry (i, j) of the packed block times scal[i] scal[j] (inverse: divided). */
void scale_packed(orv_float *x, orv_int n, const orv_float *scal, bool inverse) {
  orv_int idx = 0;
  for (orv_int j = 0; j < n; ++j) {
    for (orv_int i = j; i < n; ++i, ++idx) {
      double f = scal[i] * scal[j];
      x[idx] = inverse ? x[idx] / f : x[idx] * f;
    }
  }
}

}  // namespace

orv_int proj_semidefinite(orv_float *x, orv_int n, OrvPsdWork *ws, const orv_float *w) {
  if (n == 0) return 0;
  if (n == 1) {
    x[0] = clamp_nonneg(x[0]);
    return 0;
  }
  const blas_int bn = (blas_int)n;
  const orv_int len = n * (n + 1) / 2;

  /* With unequal diagonal weights w_jj the block is projected as D X D with
   * D = diag(w_jj^(-1/4)) and mapped back by D^-1 (.) D^-1: congruence keeps
   * semidefiniteness, and the plain distance of D X D is the distance of X
   * in the metric weighting entry (i, j) by 1 / sqrt(w_ii w_jj). */
  const bool rescaled = w != nullptr && diagonal_scaling(w, n, ws->scal);
  if (rescaled) scale_packed(x, n, ws->scal, false);

  for (orv_int j = 0; j < n; ++j) {
    const orv_float *col = x + real_col(j, n);
    orv_float *dst = ws->mat + j * (n + 1);
    for (orv_int i = 0; i < n - j; ++i) dst[i] = col[i];
  }
  dscal_strided(bn, kSqrt2, ws->mat, bn + 1);

  if (syevr_lower(bn, ws) != 0) return -1;

  /* Ascending eigenvalues: the positive ones form a trailing run from k on.
   * Pre-scaling their vectors by sqrt(lambda) turns sum lambda v v^T into
   * one rank-(n - k) update V V^T. */
  orv_int k = n;
  for (orv_int i = n - 1; i >= 0; --i) {
    double lam = ws->eigval[i];
    if (!(lam > 0.0)) continue;
    dscal_strided(bn, std::sqrt(lam), ws->eigvec + i * n, 1);
    k = i;
  }
  if (k == n) {
    for (orv_int i = 0; i < len; ++i) x[i] = 0.0;
    return 0;
  }
  syrk_lower(bn, (blas_int)(n - k), ws->eigvec + k * n, ws->mat);
  dscal_strided(bn, kInvSqrt2, ws->mat, bn + 1);

  for (orv_int j = 0; j < n; ++j) {
    orv_float *col = x + real_col(j, n);
    const orv_float *src = ws->mat + j * (n + 1);
    for (orv_int i = 0; i < n - j; ++i) col[i] = src[i];
  }
  if (rescaled) scale_packed(x, n, ws->scal, true);
  return 0;
}

orv_int proj_complex_semidefinite(orv_float *x, orv_int n, OrvPsdWork *ws) {
  if (n == 0) return 0;
  if (n == 1) {
    x[0] = clamp_nonneg(x[0]);
    return 0;
  }
  const blas_int bn = (blas_int)n;

  for (orv_int j = 0; j < n; ++j) {
    const orv_float *col = x + complex_col(j, n);
    orv_complex *dst = ws->cmat + j * (n + 1);
    dst[0] = orv_complex(col[0], 0.0);
    for (orv_int i = 1; i < n - j; ++i) dst[i] = orv_complex(col[2 * i - 1], col[2 * i]);
  }
  zscal_strided(bn, kSqrt2, ws->cmat, bn + 1);

  if (heevr_lower(bn, ws) != 0) return -1;

  orv_int k = n;
  for (orv_int i = n - 1; i >= 0; --i) {
    double lam = ws->eigval[i];
    if (!(lam > 0.0)) continue;
    zscal_strided(bn, std::sqrt(lam), ws->ceigvec + i * n, 1);
    k = i;
  }
  if (k == n) {
    for (orv_int i = 0; i < n * n; ++i) x[i] = 0.0;
    return 0;
  }
  herk_lower(bn, (blas_int)(n - k), ws->ceigvec + k * n, ws->cmat);
  zscal_strided(bn, kInvSqrt2, ws->cmat, bn + 1);

  for (orv_int j = 0; j < n; ++j) {
    orv_float *col = x + complex_col(j, n);
    const orv_complex *src = ws->cmat + j * (n + 1);
    col[0] = src[0].real();
    for (orv_int i = 1; i < n - j; ++i) {
      col[2 * i - 1] = src[i].real();
      col[2 * i] = src[i].imag();
    }
  }
  return 0;
}

orv_int proj_semidefinite_cones(orv_float *x, OrvConeWork *w, const orv_float *r) {
  const OrvCone *k = w->cone;
  orv_int status = 0;
  for (orv_int g = 0; g < w->psd_group_count; ++g) {
    OrvPsdWork *ws = &w->psd_work[g];
    for (orv_int idx = w->psd_group_start[g]; idx < w->psd_group_start[g + 1]; ++idx) {
      const orv_int c = w->psd_order[idx];
      const orv_int off = w->psd_offset[c];
      /* A failed decomposition leaves its block as it is; the other blocks
       * are still projected so that the vector is as consistent as it can
       * be when the caller stops. */
      const orv_int rc =
          c < k->ssize ? proj_semidefinite(x + off, k->s[c], ws, r ? r + off : nullptr)
                       : proj_complex_semidefinite(x + off, k->cs[c - k->ssize], ws);
      if (rc != 0) status = -1;
    }
  }
  return status;
}
