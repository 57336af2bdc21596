/* The dual-cone projection in the metric of the diagonal weights, the
 * dispatcher over the cone blocks, and the zero, nonnegative, box and
 * second-order projections. */
#include <cmath>
#include <cstring>

#include "cones/cones_internal.h"
#include "normalize/normalize.h"
#include "platform/platform.h"

static const orv_int box_max_newton_steps = 25;

/* The box bounds live in the caller's units; the iterate lives in the
 * equilibrated space, where row j carries the factor row_scale[j].  The
 * constraint t*bl <= x <= t*bu between the rows of t and x therefore becomes
 * t' * (ratio * bl) <= x' <= t' * (ratio * bu) with ratio = D_x / D_t. */
static void rescale_box_bounds(OrvConeWork *w, const OrvNormalization *norm) {
  OrvCone *k = w->cone;
  if (k->bsize == 0 || !k->bu || !k->bl) return;
  w->box_t = 1.0;
  if (!norm || k->bsize < 2) return;
  const orv_float *row_scale = norm->row_scale + k->z + k->l;
  for (orv_int j = 0; j < k->bsize - 1; ++j) {
    orv_float ratio = row_scale[1 + j] / row_scale[0];
    k->bu[j] = k->bu[j] >= _orv_box_infinity ? INFINITY : ratio * k->bu[j];
    k->bl[j] = k->bl[j] <= -_orv_box_infinity ? -INFINITY : ratio * k->bl[j];
  }
}

/* max(v, 0) with NaN mapped to 0. */
static inline orv_float clamp_nonneg(orv_float v) { return v > 0.0 ? v : 0.0; }

/* Projection of (t, x) onto {(t, x) : t*bl <= x <= t*bu, t >= 0} in the metric
 * diag(1/r).  For a fixed t the best x clips each entry to its interval, so
 * only the scale is searched: Newton on the convex piecewise quadratic
 *   f(t) = rho_t/2 (t - t0)^2 + sum_j w_j/2 dist(x_j, [t bl_j, t bu_j])^2,
 * warm-started at the previous call's t.  With t = 0 an infinite bound gives
 * 0*inf = NaN, every comparison with it is false, and the entry is neither
 * counted nor clipped by that bound, which is the closure of the cone at t = 0. */
static void proj_box_cone(orv_float *tx, OrvConeWork *w, const orv_float *r) {
  const OrvCone *k = w->cone;
  orv_float t0 = tx[0];
  if (k->bsize == 1) {
    tx[0] = w->box_t = clamp_nonneg(t0);
    return;
  }
  orv_int d = k->bsize - 1;
  orv_float *x = tx + 1;
  const orv_float *bu = k->bu, *bl = k->bl;
  orv_float rho_t = 1.0;
  const orv_float *wt = nullptr;
  if (r) {
    rho_t = 1.0 / r[0];
    /* the weights change only with the scale: their inverses are kept, and
     * formed again when the weights differ from those they were formed of */
    const size_t bytes = sizeof(orv_float) * (size_t)d;
    if (!w->box_w_known || std::memcmp(w->box_w_of, r + 1, bytes) != 0) {
      for (orv_int j = 0; j < d; ++j) w->box_inv_w[j] = 1.0 / r[1 + j];
      std::memcpy(w->box_w_of, r + 1, bytes);
      w->box_w_known = 1;
    }
    wt = w->box_inv_w;
  }

  orv_float t = w->box_t;
  for (orv_int iter = 0; iter < box_max_newton_steps; ++iter) {
    /* On the current active set f is the quadratic h/2 t^2 - q t + const,
     * so g = h t - q and the Newton step t - g/h is the minimiser q/h.  It is
     * taken as q/h: t - g/h cancels to rounding noise when one bound term
     * dominates h (bounds near 1e8 relative to the weights), which returned
     * t = 0 where the minimiser is small and positive, and left the dual
     * iterate outside the dual cone. */
    orv_float g = rho_t * (t - t0), h = rho_t, q = rho_t * t0;
    for (orv_int j = 0; j < d; ++j) {
      orv_float wj = wt ? wt[j] : 1.0;
      orv_float upper = t * bu[j], lower = t * bl[j];
      if (x[j] > upper) {
        g += wj * (upper - x[j]) * bu[j];
        h += wj * bu[j] * bu[j];
        q += wj * x[j] * bu[j];
      } else if (lower > x[j]) {
        g += wj * (lower - x[j]) * bl[j];
        h += wj * bl[j] * bl[j];
        q += wj * x[j] * bl[j];
      }
    }
    orv_float t_next = clamp_nonneg(h >= 1e-8 ? q / h : t - g / 1e-8);
    bool converged = 1e-12 * std::fmax(t_next, 1.0) > std::fabs(g / std::fmax(h, 1e-6)) ||
                     1e-11 * std::fmax(t_next, 1.0) > std::fabs(t_next - t);
    t = t_next;
    if (converged) break;
  }

  for (orv_int j = 0; j < d; ++j) {
    orv_float upper = t * bu[j], lower = t * bl[j];
    if (x[j] > upper)
      x[j] = upper;
    else if (lower > x[j])
      x[j] = lower;
  }
  tx[0] = w->box_t = t;
}

/* Euclidean projection onto {(v0, v) : ||v|| <= v0}: inside stays, inside the
 * polar goes to 0, otherwise the point ((v0 + nu)/2) * (1, v/nu) on the
 * boundary. */
static void proj_soc(orv_float *v, orv_int q) {
  if (q == 1) {
    v[0] = clamp_nonneg(v[0]);
    return;
  }
  orv_float nu;
  if (q == 2)
    nu = std::fabs(v[1]);
  else if (q == 3)
    nu = std::hypot(v[1], v[2]); /* scaled: no overflow of the squares */
  else
    nu = orv_nrm2(q - 1, v + 1);
  if (v[0] >= nu) return;
  if (-v[0] >= nu) {
    for (orv_int i = 0; i < q; ++i) v[i] = 0.0;
    return;
  }
  orv_float a = 0.5 * v[0] + 0.5 * nu; /* halves first: the sum may overflow */
  v[0] = a;
  orv_scal(q - 1, a / nu, v + 1);
}

orv_int proj_cone(orv_float *x, OrvConeWork *w, const orv_float *r) {
  const OrvCone *k = w->cone;
  for (orv_int i = 0; i < k->z; ++i) x[i] = 0.0;
  orv_int count = k->z;
  for (orv_int i = count; i < count + k->l; ++i) x[i] = clamp_nonneg(x[i]);
  count += k->l;
  if (k->bsize != 0) {
    proj_box_cone(x + count, w, r ? r + count : nullptr);
    count += k->bsize;
  }
  for (orv_int i = 0; i < k->qsize; ++i) {
    if (k->q[i] > 0) proj_soc(x + count, k->q[i]);
    count += k->q[i];
  }
  if (w->psd_group_count > 0) {
    if (proj_semidefinite_cones(x + count, w, r ? r + count : nullptr) != 0) return -1;
    count += w->psd_total_len;
  }
  if (k->ep != 0 || k->ed != 0) {
    proj_exp_cones(x + count, k->ep, k->ed, w->exp_roots);
    count += 3 * (k->ep + k->ed);
  }
  if (k->psize != 0) proj_power_cones(x + count, k->p, k->psize, w->power_heights);
  return 0;
}

/* Moreau in the metric of R = diag(r): y = P_{K*}(y) + P_{polar}(y), where
 * the polar of K* in that metric is -R^{-1} K, so
 *   P_{K*}(y) = y + R^{-1} P_K(-R y),
 * with P_K taken in the metric of R^{-1}. */
orv_int project_dual_weighted(orv_float *y, OrvConeWork *w, const OrvNormalization *norm,
                              const orv_float *r) {
  if (!w->bounds_scaled) {
    rescale_box_bounds(w, norm);
    w->bounds_scaled = 1;
  }
  orv_int m = w->m;
  orv_float *copy = w->y_copy;
  if (r) {
    for (orv_int i = 0; i < m; ++i) {
      copy[i] = y[i];
      y[i] = -r[i] * y[i];
    }
  } else {
    for (orv_int i = 0; i < m; ++i) {
      copy[i] = y[i];
      y[i] = -y[i];
    }
  }
  orv_int status = proj_cone(y, w, r);
  /* Applied to a partially projected vector too, so y stays in its space. */
  if (r)
    for (orv_int i = 0; i < m; ++i) y[i] = y[i] / r[i] + w->y_copy[i];
  else
    for (orv_int i = 0; i < m; ++i) y[i] += w->y_copy[i];
  return status;
}
