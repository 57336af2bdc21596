/* Ruiz-type equilibration of the problem data and the maps between the
 * caller's space and the scaled space.
 *
 * With D = diag(row_scale), E = diag(col_scale) and sigma = b_scale = c_scale:
 *   Â = D A E,  P̂ = E P E,  b̂ = sigma D b,  ĉ = sigma E c.
 * A scaled solution (x̂, ŷ, ŝ) corresponds to x = E x̂ / sigma,
 * y = D ŷ / sigma, s = D⁻¹ ŝ / sigma in the caller's space. */
#include <cmath>

#include "cones/cones.h"
#include "core/work.h"
#include "kernels/blas.h"
#include "kernels/kernels.h"
#include "normalize/normalize.h"
#include "platform/platform.h"

namespace {

constexpr int max_passes = 25;
/* Magnitudes are clamped to [min_mag, max_mag] before the square root, so a
 * single pass never scales by more than 100 or less than 0.01. */
constexpr orv_float min_mag = 1e-4;
constexpr orv_float max_mag = 1e4;

}  // namespace

/* Factor that brings a magnitude v towards 1: 1/sqrt(v) after clamping.  A
 * magnitude below min_mag (an empty or all-zero row, say) means "nothing to
 * balance" and becomes 1, not min_mag, so such rows are left alone. */
static orv_float scale_factor(orv_float v) {
  if (v < min_mag) v = 1.0;
  if (v > max_mag) v = max_mag;
  return safe_recip(std::sqrt(v));
}

/* Factors of one pass from the row magnitudes r (in place).  The zero,
 * nonnegative and box rows are scaled one by one; every other cone shares
 * one factor (its rows' largest or mean magnitude), except that with
 * `congruence` a real semidefinite block of order k gets per-coordinate
 * factors t (the rows of entry (i, j) scaled by t_i t_j, a congruence
 * T S T that keeps the cone), t_i from the largest or mean magnitude of the
 * entries in row and column i: a block whose coordinates differ in size by
 * orders of magnitude (an LMI coupling a matrix variable with entries 1e4
 * to a block of size 1) is balanced inside, where one shared factor leaves
 * its small part at the rounding level of its large part. */
static void pass_factors(orv_float *r, const OrvConeWork *k, bool use_max, bool congruence) {
  if (k->block_count < 1) return;
  orv_int start = k->block_sizes[0];
  for (orv_int i = 0; i < start; ++i) r[i] = scale_factor(r[i]);
  for (orv_int b = 1; b < k->block_count; ++b) {
    orv_int len = k->block_sizes[b];
    if (len <= 0) continue;
    orv_int order = k->block_psd_order ? k->block_psd_order[b] : 0;
    orv_float *u = (congruence && order > 1) ? orv_alloc<orv_float>(2 * (size_t)order) : nullptr;
    if (u) {
      orv_float *cnt = u + order;
      orv_int idx = start;
      for (orv_int c = 0; c < order; ++c) {
        for (orv_int rr = c; rr < order; ++rr, ++idx) {
          orv_float v = r[idx];
          if (use_max) {
            if (v > u[rr]) u[rr] = v;
            if (v > u[c]) u[c] = v;
          } else {
            u[rr] += v;
            cnt[rr] += 1;
            if (rr != c) {
              u[c] += v;
              cnt[c] += 1;
            }
          }
        }
      }
      for (orv_int c = 0; c < order; ++c) {
        if (!use_max) u[c] /= cnt[c];
        u[c] = std::sqrt(scale_factor(u[c]));
      }
      idx = start;
      for (orv_int c = 0; c < order; ++c)
        for (orv_int rr = c; rr < order; ++rr, ++idx) r[idx] = u[rr] * u[c];
      orv_free(u);
    } else {
      orv_float t = 0.0;
      if (use_max) {
        t = _orv_norm_inf(r + start, len); /* r >= 0 entry by entry */
      } else {
        for (orv_int i = start; i < start + len; ++i) t += r[i];
        t /= (orv_float)len;
      }
      t = scale_factor(t);
      for (orv_int i = start; i < start + len; ++i) r[i] = t;
    }
    start += len;
  }
}

/* The factors of a pass that A has not received yet: the next pass applies
 * them entry by entry while it reads A, so that each pass streams A once
 * (read and write) instead of three times, with the very same products. */
struct PendingScale {
  const orv_float *D = nullptr; /* m, or null: nothing pending */
  const orv_float *E = nullptr; /* n */
};

/* A's entry e of column j with any pending factors applied (stored back). */
static inline orv_float take_entry(OrvMatrix *A, orv_int e, orv_int j, const PendingScale &pend) {
  if (pend.D) A->x[e] *= pend.D[A->i[e]] * pend.E[j];
  return A->x[e];
}

/* Applies the pending factors to A alone. */
static void apply_pending(OrvMatrix *A, const PendingScale &pend) {
  if (!pend.D) return;
  for (orv_int j = 0; j < A->n; ++j)
    for (orv_int e = A->p[j]; e < A->p[j + 1]; ++e) take_entry(A, e, j, pend);
}

/* The rest of one pass: P <- E P E, b' <- sigma D b', c' <- sigma E c', and
 * the factors accumulate into the record; A <- D A E is left pending. */
static void rescale_but_a(OrvMatrix *P, orv_float *b, orv_float *c, const orv_float *D,
                          const orv_float *E, orv_float sigma, OrvNormalization *scal) {
  orv_int m = scal->m, n = scal->n;
  if (P) {
    for (orv_int j = 0; j < P->n; ++j) {
      for (orv_int k = P->p[j]; k < P->p[j + 1]; ++k) P->x[k] *= E[P->i[k]] * E[j];
    }
  }
  for (orv_int i = 0; i < m; ++i) b[i] *= D[i] * sigma;
  for (orv_int j = 0; j < n; ++j) c[j] *= E[j] * sigma;
  for (orv_int i = 0; i < m; ++i) scal->row_scale[i] *= D[i];
  for (orv_int j = 0; j < n; ++j) scal->col_scale[j] *= E[j];
  scal->bc_factor *= sigma;
}

/* Max-norm pass: every row of [A b] and every column of [P; A; c'] (P taken
 * as the full symmetric matrix) is scaled towards a largest entry of 1.  The
 * row and column maxima come from one sweep over A (a maximum does not
 * depend on the order it is taken in). */
static void max_norm_pass(OrvMatrix *P, OrvMatrix *A, orv_float *b, orv_float *c, orv_float *r,
                          orv_float *q, const OrvConeWork *k, bool congruence,
                          OrvNormalization *scal, PendingScale *pend) {
  orv_int m = scal->m, n = scal->n;
  for (orv_int i = 0; i < m; ++i) r[i] = std::fabs(b[i]);
  for (orv_int j = 0; j < n; ++j) q[j] = std::fabs(c[j]);
  if (P) {
    for (orv_int j = 0; j < P->n; ++j) {
      for (orv_int e = P->p[j]; e < P->p[j + 1]; ++e) {
        orv_int i = P->i[e];
        orv_float p = std::fabs(P->x[e]);
        if (p > q[j]) q[j] = p;
        if (i != j && p > q[i]) q[i] = p; /* the mirrored lower-triangle entry */
      }
    }
  }
  for (orv_int j = 0; j < A->n; ++j) {
    /* "greater than" is false for a NaN, as in _orv_norm_inf */
    orv_float col_max = 0.0;
    for (orv_int e = A->p[j]; e < A->p[j + 1]; ++e) {
      orv_float a = std::fabs(take_entry(A, e, j, *pend));
      if (a > r[A->i[e]]) r[A->i[e]] = a;
      if (a > col_max) col_max = a;
    }
    if (col_max > q[j]) q[j] = col_max;
  }
  pass_factors(r, k, true, congruence);
  for (orv_int j = 0; j < n; ++j) q[j] = scale_factor(q[j]);

  orv_float nb = _orv_norm_inf(b, m), nc = _orv_norm_inf(c, n);
  orv_float sigma = scale_factor(nb > nc ? nb : nc);
  rescale_but_a(P, b, c, r, q, sigma, scal);
  *pend = PendingScale{r, q};
}

/* Root-mean-square pass: the max-norm passes leave every largest entry near
 * 1 but say nothing about the bulk of a row; this pass balances the mean
 * square of the stored entries instead.  The counters hold the number of
 * stored entries per row and per column of P; without them (allocation
 * failed) the magnitudes are plain root sums of squares.  Row and column
 * sums are taken in one sweep over A, each in the order of the stored
 * entries. */
static void rms_pass(OrvMatrix *P, OrvMatrix *A, orv_float *b, orv_float *c, orv_float *r,
                     orv_float *q, const OrvConeWork *k, bool congruence,
                     OrvNormalization *scal, PendingScale *pend) {
  orv_int m = scal->m, n = scal->n;
  orv_int *cr = orv_alloc<orv_int>((size_t)m);
  orv_int *cq = orv_alloc<orv_int>((size_t)n);
  bool counted = cr && cq;
  if (!counted) {
    orv_free(cr);
    orv_free(cq);
    cr = cq = nullptr;
  }

  for (orv_int i = 0; i < m; ++i) r[i] = b[i] * b[i];
  for (orv_int j = 0; j < n; ++j) q[j] = c[j] * c[j];
  if (P) {
    for (orv_int j = 0; j < P->n; ++j) {
      for (orv_int e = P->p[j]; e < P->p[j + 1]; ++e) {
        orv_int i = P->i[e];
        orv_float p2 = P->x[e] * P->x[e];
        q[j] += p2;
        if (counted) cq[j] += 1;
        if (i != j) {
          q[i] += p2;
          if (counted) cq[i] += 1;
        }
      }
    }
  }
  for (orv_int j = 0; j < A->n; ++j) {
    orv_int begin = A->p[j], end = A->p[j + 1];
    for (orv_int e = begin; e < end; ++e) {
      orv_int i = A->i[e];
      orv_float a = take_entry(A, e, j, *pend);
      r[i] += a * a;
      if (counted) cr[i] += 1;
      q[j] += a * a;
    }
    orv_float v = counted ? q[j] / (orv_float)((end - begin) + cq[j] + 1) : q[j];
    q[j] = scale_factor(std::sqrt(v));
  }
  for (orv_int i = 0; i < m; ++i)
    r[i] = counted ? std::sqrt(r[i] / (orv_float)(cr[i] + 1)) : std::sqrt(r[i]);
  pass_factors(r, k, false, congruence);

  orv_float nb = orv_nrm2(m, b), nc = orv_nrm2(n, c);
  if (counted) {
    nb /= std::sqrt((orv_float)m);
    nc /= std::sqrt((orv_float)n);
  }
  orv_float sigma = scale_factor(nb > nc ? nb : nc);

  orv_free(cr);
  orv_free(cq);
  rescale_but_a(P, b, c, r, q, sigma, scal);
  *pend = PendingScale{r, q};
}

OrvNormalization *_orv_normalize_a_p(OrvMatrix *P, OrvMatrix *A, const orv_float *b,
                                     const orv_float *c, const OrvConeWork *k,
                                     bool psd_congruence) {
  orv_int m = A->m, n = A->n;
  OrvNormalization *scal = orv_alloc<OrvNormalization>(1);
  /* two sets of pass factors: one pending on A while the next is computed */
  orv_float *r = orv_alloc<orv_float>(2 * (size_t)m);
  orv_float *q = orv_alloc<orv_float>(2 * (size_t)n);
  orv_float *bw = orv_alloc<orv_float>((size_t)m);
  orv_float *cw = orv_alloc<orv_float>((size_t)n);
  if (!scal || !r || !q || !bw || !cw) {
    orv_free(scal);
    orv_free(r);
    orv_free(q);
    orv_free(bw);
    orv_free(cw);
    return nullptr;
  }
  scal->row_scale = orv_alloc<orv_float>((size_t)m);
  scal->col_scale = orv_alloc<orv_float>((size_t)n);
  if (!scal->row_scale || !scal->col_scale) {
    _orv_free_normalization(scal);
    orv_free(r);
    orv_free(q);
    orv_free(bw);
    orv_free(cw);
    return nullptr;
  }
  scal->m = m;
  scal->n = n;
  for (orv_int i = 0; i < m; ++i) scal->row_scale[i] = 1.0;
  for (orv_int j = 0; j < n; ++j) scal->col_scale[j] = 1.0;
  scal->c_scale = 1.0;
  scal->b_scale = 1.0;
  scal->bc_factor = 1.0;
  for (orv_int i = 0; i < m; ++i) bw[i] = b[i];
  for (orv_int j = 0; j < n; ++j) cw[j] = c[j];

  PendingScale pend;
  for (int pass = 0; pass <= max_passes; ++pass) {
    const size_t half = (size_t)(pass % 2);
    orv_float *rp = r + half * (size_t)m, *qp = q + half * (size_t)n;
    if (pass < max_passes)
      max_norm_pass(P, A, bw, cw, rp, qp, k, psd_congruence, scal, &pend);
    else
      rms_pass(P, A, bw, cw, rp, qp, k, psd_congruence, scal, &pend);
  }
  apply_pending(A, pend);

  orv_free(r);
  orv_free(q);
  orv_free(bw);
  orv_free(cw);
  return scal;
}

void _orv_free_normalization(OrvNormalization *scal) {
  if (!scal) return;
  orv_free(scal->row_scale);
  orv_free(scal->col_scale);
  orv_free(scal);
}

void denormalize_solution(const OrvNormalization *scal, OrvSolution *sol) {
  const orv_float *D = scal->row_scale, *E = scal->col_scale;
  for (orv_int j = 0; j < scal->n; ++j) sol->x[j] *= E[j] / scal->b_scale;
  for (orv_int i = 0; i < scal->m; ++i) sol->y[i] *= D[i] / scal->c_scale;
  for (orv_int i = 0; i < scal->m; ++i) sol->s[i] /= D[i] * scal->b_scale;
}

void normalize_warm_start(const OrvNormalization *scal, OrvSolution *sol) {
  const orv_float *D = scal->row_scale, *E = scal->col_scale;
  for (orv_int j = 0; j < scal->n; ++j) sol->x[j] /= E[j] / scal->b_scale;
  for (orv_int i = 0; i < scal->m; ++i) sol->y[i] /= D[i] / scal->c_scale;
  for (orv_int i = 0; i < scal->m; ++i) sol->s[i] *= D[i] * scal->b_scale;
}

/* Row-space vectors (A x, A x + s, A x + s - tau b) carry a factor
 * b_scale D_i in the scaled space, column-space vectors (P x, A'y,
 * P x + A'y + tau c) a factor c_scale E_j, and the inner products and
 * objectives the factor c_scale b_scale. */
void _orv_unnormalize_residuals(const OrvNormalization *scal, const OrvResiduals *rn,
                                OrvResiduals *r) {
  const orv_float *D = scal->row_scale, *E = scal->col_scale;
  orv_float k = scal->c_scale * scal->b_scale;
  r->last_iter = rn->last_iter;
  r->tau = rn->tau;
  r->kap = rn->kap / k;
  r->bty_tau = rn->bty_tau / k;
  r->ctx_tau = rn->ctx_tau / k;
  r->xt_p_x_tau = rn->xt_p_x_tau / k;
  r->xt_p_x = rn->xt_p_x / k;
  r->ctx = rn->ctx / k;
  r->bty = rn->bty / k;
  r->pobj = rn->pobj / k;
  r->dobj = rn->dobj / k;
  r->gap = rn->gap / k;
  orv_float inv_b = 1.0 / scal->b_scale;
  /* one division per entry: the stores below might alias D and E, so the
   * compiler cannot share the quotient itself */
  for (orv_int i = 0; i < scal->m; ++i) {
    const orv_float f = inv_b / D[i];
    r->ax[i] = rn->ax[i] * f;
    r->ax_s[i] = rn->ax_s[i] * f;
    r->ax_s_btau[i] = rn->ax_s_btau[i] * f;
  }
  orv_float inv_c = 1.0 / scal->c_scale;
  for (orv_int j = 0; j < scal->n; ++j) {
    const orv_float f = inv_c / E[j];
    r->aty[j] = rn->aty[j] * f;
    r->px[j] = rn->px[j] * f;
    r->px_aty_ctau[j] = rn->px_aty_ctau[j] * f;
  }
}
