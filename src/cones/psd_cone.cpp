/* Projections onto the cones of real symmetric and complex Hermitian positive
 * semidefinite matrices.
 *
 * A real block of order n holds the lower triangle of X by columns with the
 * off-diagonal entries times sqrt(2), so that the Euclidean inner product of
 * two blocks is the trace inner product of their matrices; a complex block
 * holds the real diagonal entry of each column followed by the (Re, Im)
 * pairs of sqrt(2) X[i][j] below it.  Each projection hands M = sqrt(2) X to
 * the eigen-solver (the packed off-diagonals already carry the factor, the
 * diagonal gets it while it is copied), so that a rebuilt matrix in the same
 * convention is read back by dividing only its diagonal by sqrt(2).
 *
 * The positive part is rebuilt from whichever side of the spectrum is
 * smaller: P = sum over lambda > 0 of lambda v v^T, or P = X + N with
 * N = sum over lambda < 0 of |lambda| v v^T.  When the previous projection
 * of the same block found few positive (or few negative) eigenvalues, only
 * that side is computed, by asking the driver for the eigenpairs in the
 * half-open interval (0, B] (or (-B, 0]), where B exceeds every |lambda|
 * (B = 2 |M|_F): the tridiagonal reduction is the same, but bisection and
 * inverse iteration on a few values and the back-transformation of a few
 * vectors cost much less than the full spectrum.  Either way every
 * eigenpair of that side is found, so the result is the same projection. */
#include <cmath>

#include "cones/cones_internal.h"

namespace {

const double kSqrt2 = 1.4142135623730951;
const double kInvSqrt2 = 0.7071067811865475;
/* Diagonal weights closer than this ratio count as equal: the weighted metric
 * is then a multiple of the plain one and gives the same projection. */
const double kEqualWeightRatio = 1.000000000001;
/* One side of the spectrum is computed alone when the previous projection of
 * the block found at most n / 6 eigenvalues on it: up to about a fifth of the
 * eigenpairs the partial driver call is faster than the full one (measured at
 * orders 20 to 200: 0.2 of the full time for none, 0.55 for a tenth, 0.9 for
 * a fifth, 1.3 for a third). */
const orv_int kPartialFraction = 6;

/* Start of packed column j of a real block of order n. */
inline orv_int real_col(orv_int j, orv_int n) { return j * n - j * (j - 1) / 2; }
/* Start of packed column j of a complex block of order n. */
inline orv_int complex_col(orv_int j, orv_int n) { return j * (2 * n - j); }

/* Which eigenpairs to ask the driver for. */
enum Spectrum { kAll, kPositive, kNegative };

/* The side to compute, from the previous count of positive eigenvalues
 * (negative: unknown) and the bound on |lambda| (not finite: a NaN or an
 * overflow in the block, which the full decomposition reports). */
Spectrum choose_spectrum(orv_int n, const orv_int *positive, double bound) {
  if (!positive || *positive < 0 || !std::isfinite(bound)) return kAll;
  const orv_int limit = n / kPartialFraction;
  if (*positive <= limit) return kPositive;
  if (n - *positive <= limit) return kNegative;
  return kAll;
}

/* Eigenpairs of the symmetric n x n matrix whose lower triangle is stored
 * column-major in ws->mat (leading dimension n; the triangle is destroyed):
 * all of them (kAll), or those in (0, bound] or (-bound, 0].  Eigenvalues
 * ascending in ws->eigval, orthonormal eigenvectors in the columns of
 * ws->eigvec, their number in *found.  Returns LAPACK's info. */
blas_int syevr_lower(blas_int n, OrvPsdWork *ws, Spectrum side, double bound, blas_int *found) {
  const double vl = side == kNegative ? -bound : 0.0, vu = side == kPositive ? bound : 0.0;
  const double abstol = -1.0;
  const blas_int il = 0, iu = 0;
  blas_int info = 0;
  dsyevr_("V", side == kAll ? "A" : "V", "L", &n, ws->mat, &n, &vl, &vu, &il, &iu, &abstol, found,
          ws->eigval, ws->eigvec, &n, ws->isuppz, ws->work, &ws->lwork, ws->iwork, &ws->liwork,
          &info);
  if (side == kAll) *found = n;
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
blas_int heevr_lower(blas_int n, OrvPsdWork *ws, Spectrum side, double bound, blas_int *found) {
  const double vl = side == kNegative ? -bound : 0.0, vu = side == kPositive ? bound : 0.0;
  const double abstol = -1.0;
  const blas_int il = 0, iu = 0;
  blas_int info = 0;
  zheevr_("V", side == kAll ? "A" : "V", "L", &n, ws->cmat, &n, &vl, &vu, &il, &iu, &abstol,
          found, ws->eigval, ws->ceigvec, &n, ws->isuppz, ws->cwork, &ws->lcwork, ws->work,
          &ws->lwork, ws->iwork, &ws->liwork, &info);
  if (side == kAll) *found = n;
  return info;
}

/* Lower triangle of C = A A^H for the n x k column-major complex A (leading
 * dimension n). */
void herk_lower(blas_int n, blas_int k, const orv_complex *a, orv_complex *c) {
  const double one = 1.0, zero = 0.0;
  zherk_("Lower", "NoTrans", &n, &k, &one, a, &n, &zero, c, &n);
}

/* x[0 .. n-1] times alpha (unit stride). */
void dscal_unit(blas_int n, double alpha, double *x) {
  const blas_int one = 1;
  dscal_(&n, &alpha, x, &one);
}
void zscal_unit(blas_int n, double alpha, orv_complex *x) {
  const orv_complex a(alpha, 0.0);
  const blas_int one = 1;
  zscal_(&n, &a, x, &one);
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

/* The eigenpairs of one side as columns [first, first + count) of the
 * eigenvector matrix, each scaled by sqrt(|lambda|), so that the side's sum
 * of |lambda| v v^T is one rank-count product V V^T.  Eigenvalues ascend, so
 * the negative ones lead and the positive ones trail; a zero (or, from a
 * partial call, a value on the wrong side by rounding) is left out. */
struct Side {
  orv_int first, count;
  bool negative;
};

Side pick_side(const double *eigval, orv_int found, Spectrum spectrum) {
  orv_int neg = 0, pos = 0;
  for (orv_int i = 0; i < found; ++i) {
    if (eigval[i] < 0.0) ++neg;
    if (eigval[i] > 0.0) ++pos;
  }
  if (spectrum == kPositive) return {found - pos, pos, false};
  if (spectrum == kNegative) return {0, neg, true};
  /* Full spectrum: the smaller side makes the cheaper rank-k update. */
  if (pos <= neg) return {found - pos, pos, false};
  return {0, neg, true};
}

/* Count of positive eigenvalues of the block for the next call's choice. */
orv_int positive_count(const double *eigval, orv_int found, Spectrum spectrum, orv_int n) {
  orv_int on_side = 0;
  for (orv_int i = 0; i < found; ++i) {
    if (spectrum == kNegative ? !(eigval[i] > 0.0) : eigval[i] > 0.0) ++on_side;
  }
  return spectrum == kNegative ? n - on_side : on_side;
}

/* The eigen step of both kinds, once the block is in the driver's buffer and
 * sumsq is the squared norm of its (scaled) packed entries, so that
 * |M|_F = sqrt(2 sumsq) bounds every |lambda|.  Picks the spectrum from the
 * block's previous count, runs decompose(spectrum, bound, &found), the
 * driver call returning its info, and stores the new count.  Returns the
 * info, and on success the side to rebuild from in *side; a zero block
 * (its own projection, and an empty value range to the driver) gives an
 * empty negative side without a call. */
template <typename Decompose>
blas_int eigen_step(orv_int n, double sumsq, const double *eigval, orv_int *positive,
                    Decompose decompose, Side *side) {
  if (sumsq == 0.0) {
    if (positive) *positive = 0;
    *side = {0, 0, true};
    return 0;
  }
  const double bound = 2.0 * kSqrt2 * std::sqrt(sumsq);
  const Spectrum spectrum = choose_spectrum(n, positive, bound);
  blas_int found = 0;
  const blas_int info = decompose(spectrum, bound, &found);
  if (info != 0) return info;
  *side = pick_side(eigval, found, spectrum);
  if (positive) *positive = positive_count(eigval, found, spectrum, n);
  return 0;
}

}  // namespace

orv_int proj_semidefinite(orv_float *x, orv_int n, OrvPsdWork *ws, const orv_float *w,
                          orv_int *positive) {
  if (n == 0) return 0;
  if (n == 1) {
    x[0] = clamp_nonneg(x[0]);
    if (positive) *positive = x[0] > 0.0 ? 1 : 0;
    return 0;
  }
  const blas_int bn = (blas_int)n;
  const orv_int len = n * (n + 1) / 2;

  /* With unequal diagonal weights w_jj the block is projected as D X D with
   * D = diag(w_jj^(-1/4)) and mapped back by D^-1 (.) D^-1: congruence keeps
   * semidefiniteness, and the plain distance of D X D is the distance of X
   * in the metric weighting entry (i, j) by 1 / sqrt(w_ii w_jj).  The factors
   * are applied while copying in and out; x itself is not rescaled. */
  const bool rescaled = w != nullptr && diagonal_scaling(w, n, ws->scal);
  const orv_float *scal = ws->scal;

  /* M = sqrt(2) D X D into the lower triangle of mat, and |x_scaled|^2:
   * |M|_F^2 = 2 |x_scaled|^2 bounds every lambda^2. */
  double sumsq = 0.0;
  for (orv_int j = 0; j < n; ++j) {
    const orv_float *col = x + real_col(j, n);
    orv_float *dst = ws->mat + j * (n + 1);
    const double sj = rescaled ? scal[j] : 1.0;
    for (orv_int i = 0; i < n - j; ++i) {
      const double v = rescaled ? col[i] * (scal[j + i] * sj) : col[i];
      dst[i] = v;
      sumsq += v * v;
    }
    dst[0] *= kSqrt2;
  }
  Side side;
  if (eigen_step(n, sumsq, ws->eigval, positive,
                 [&](Spectrum sp, double bound, blas_int *found) {
                   return syevr_lower(bn, ws, sp, bound, found);
                 },
                 &side) != 0)
    return -1;
  if (side.count == 0) {
    /* No positive eigenvalue: the projection is 0.  No negative one: the
     * block is already semidefinite. */
    if (!side.negative)
      for (orv_int i = 0; i < len; ++i) x[i] = 0.0;
    return 0;
  }
  for (orv_int i = side.first; i < side.first + side.count; ++i)
    dscal_unit(bn, std::sqrt(std::fabs(ws->eigval[i])), ws->eigvec + i * n);
  syrk_lower(bn, (blas_int)side.count, ws->eigvec + side.first * n, ws->mat);

  /* mat holds sqrt(2) D P D (positive side) or sqrt(2) D N D (negative side,
   * P = X + N); back to the packed form of P, undoing D. */
  for (orv_int j = 0; j < n; ++j) {
    orv_float *col = x + real_col(j, n);
    const orv_float *src = ws->mat + j * (n + 1);
    const double sj = rescaled ? scal[j] : 1.0;
    for (orv_int i = 0; i < n - j; ++i) {
      double v = i == 0 ? src[0] * kInvSqrt2 : src[i];
      if (rescaled) v /= scal[j + i] * sj;
      col[i] = side.negative ? col[i] + v : v;
    }
  }
  return 0;
}

orv_int proj_complex_semidefinite(orv_float *x, orv_int n, OrvPsdWork *ws, orv_int *positive) {
  if (n == 0) return 0;
  if (n == 1) {
    x[0] = clamp_nonneg(x[0]);
    if (positive) *positive = x[0] > 0.0 ? 1 : 0;
    return 0;
  }
  const blas_int bn = (blas_int)n;

  /* The packed pairs already carry sqrt(2); so does |x|^2 in the bound. */
  double sumsq = 0.0;
  for (orv_int j = 0; j < n; ++j) {
    const orv_float *col = x + complex_col(j, n);
    orv_complex *dst = ws->cmat + j * (n + 1);
    dst[0] = orv_complex(kSqrt2 * col[0], 0.0);
    sumsq += col[0] * col[0];
    for (orv_int i = 1; i < n - j; ++i) {
      dst[i] = orv_complex(col[2 * i - 1], col[2 * i]);
      sumsq += col[2 * i - 1] * col[2 * i - 1] + col[2 * i] * col[2 * i];
    }
  }
  Side side;
  if (eigen_step(n, sumsq, ws->eigval, positive,
                 [&](Spectrum sp, double bound, blas_int *found) {
                   return heevr_lower(bn, ws, sp, bound, found);
                 },
                 &side) != 0)
    return -1;
  if (side.count == 0) {
    if (!side.negative)
      for (orv_int i = 0; i < n * n; ++i) x[i] = 0.0;
    return 0;
  }
  for (orv_int i = side.first; i < side.first + side.count; ++i)
    zscal_unit(bn, std::sqrt(std::fabs(ws->eigval[i])), ws->ceigvec + i * n);
  herk_lower(bn, (blas_int)side.count, ws->ceigvec + side.first * n, ws->cmat);

  for (orv_int j = 0; j < n; ++j) {
    orv_float *col = x + complex_col(j, n);
    const orv_complex *src = ws->cmat + j * (n + 1);
    const double d = src[0].real() * kInvSqrt2;
    col[0] = side.negative ? col[0] + d : d;
    for (orv_int i = 1; i < n - j; ++i) {
      col[2 * i - 1] = side.negative ? col[2 * i - 1] + src[i].real() : src[i].real();
      col[2 * i] = side.negative ? col[2 * i] + src[i].imag() : src[i].imag();
    }
  }
  return 0;
}
