/* Residuals of the current iterate in the scaled and the caller's space, and
 * the termination tests that read them. */
#include <cmath>
#include <cstring>

#include "core/work.h"
#include "kernels/blas.h"
#include "kernels/kernels.h"
#include "normalize/normalize.h"

static const orv_float FLOOR = 1e-18;

static orv_float max3(orv_float a, orv_float b, orv_float c) {
  orv_float r = a > b ? a : b;
  return r > c ? r : c;
}

void compute_residuals(OrvResiduals *r, orv_int m, orv_int n, orv_float scale) {
  orv_float tau_floor = r->tau > FLOOR ? r->tau : FLOOR;
  r->res_pri = _orv_norm_inf(r->ax_s_btau, m) / tau_floor;
  r->res_dual = _orv_norm_inf(r->px_aty_ctau, n) / tau_floor;
  r->res_infeas = NAN;
  r->res_unbdd_p = NAN;
  r->res_unbdd_a = NAN;
  /* Both records apply the same test to the scaled quantities: the caller's
   * c'x and b'y are the scaled ones divided by scale. */
  orv_float theta = -1e-9 / scale;
  if (r->ctx_tau < theta) {
    orv_float d = r->ctx_tau > -FLOOR ? FLOOR : -r->ctx_tau;
    r->res_unbdd_p = _orv_norm_inf(r->px, n) / d;
    r->res_unbdd_a = _orv_norm_inf(r->ax_s, m) / d;
  }
  if (r->bty_tau < theta) {
    orv_float d = r->bty_tau > -FLOOR ? FLOOR : -r->bty_tau;
    r->res_infeas = _orv_norm_inf(r->aty, n) / d;
  }
}

void populate_residual_struct(OrvWork *w, orv_int iter) {
  OrvResiduals *r = w->residuals_normalized;
  if (r->last_iter == iter) return;
  r->last_iter = iter;
  const OrvData *d = w->data;
  orv_int m = d->m, n = d->n;
  OrvSolution *sn = w->sol_normalized;
  std::memcpy(sn->x, w->u, sizeof(orv_float) * (size_t)n);
  std::memcpy(sn->y, w->u + n, sizeof(orv_float) * (size_t)m);
  std::memcpy(sn->s, w->slack + n, sizeof(orv_float) * (size_t)m);
  const orv_float *x = sn->x, *y = sn->y, *s = sn->s;
  r->tau = std::fabs(w->u[n + m]);
  r->kap = std::fabs(w->slack[n + m]);
  orv_float tau = r->tau;

  std::memset(r->ax, 0, sizeof(orv_float) * (size_t)m);
  _orv_accum_by_a(d->A, x, r->ax);
  for (orv_int i = 0; i < m; ++i) {
    r->ax_s[i] = r->ax[i] + s[i];
    r->ax_s_btau[i] = r->ax_s[i] - tau * d->b[i];
  }
  std::memset(r->px, 0, sizeof(orv_float) * (size_t)n);
  if (d->P) {
    _orv_accum_by_p(d->P, x, r->px);
    r->xt_p_x_tau = orv_dot(n, x, r->px);
  } else {
    r->xt_p_x_tau = 0.0;
  }
  std::memset(r->aty, 0, sizeof(orv_float) * (size_t)n);
  _orv_accum_by_atrans(d->A, y, r->aty);
  for (orv_int j = 0; j < n; ++j) r->px_aty_ctau[j] = tau * d->c[j] + (r->px[j] + r->aty[j]);
  r->bty_tau = orv_dot(m, y, d->b);
  r->ctx_tau = orv_dot(n, x, d->c);

  orv_float t1 = tau > FLOOR ? tau : FLOOR;
  orv_float t2 = tau * tau > FLOOR ? tau * tau : FLOOR;
  r->xt_p_x = r->xt_p_x_tau / t2;
  r->ctx = r->ctx_tau / t1;
  r->bty = r->bty_tau / t1;
  r->pobj = r->xt_p_x / 2 + r->ctx;
  r->dobj = -r->xt_p_x / 2 - r->bty;
  r->gap = std::fabs(r->xt_p_x + r->ctx + r->bty);
  compute_residuals(r, m, n, 1.0);

  if (!w->settings->normalize) return;
  OrvSolution *sol = w->sol;
  std::memcpy(sol->x, sn->x, sizeof(orv_float) * (size_t)n);
  std::memcpy(sol->y, sn->y, sizeof(orv_float) * (size_t)m);
  std::memcpy(sol->s, sn->s, sizeof(orv_float) * (size_t)m);
  denormalize_solution(w->normalization, sol);
  _orv_unnormalize_residuals(w->normalization, r, w->residuals);
  compute_residuals(w->residuals, m, n,
                    w->normalization->c_scale * w->normalization->b_scale);
}

/* An overflowed product makes a residual or its relative scale infinite (or
 * NaN); a finite residual below an infinite tolerance proves nothing, so a
 * test passes only when both sides are finite. */
static bool below_tolerance(orv_float residual, orv_float tolerance) {
  return std::isfinite(tolerance) && std::isfinite(residual) && residual < tolerance;
}

bool _orv_meets_tolerances(const OrvSettings *stgs, orv_float res_pri, orv_float prl,
                           orv_float res_dual, orv_float drl, orv_float gap, orv_float grl) {
  return below_tolerance(res_pri, stgs->eps_abs + stgs->eps_rel * prl) &&
         below_tolerance(res_dual, stgs->eps_abs + stgs->eps_rel * drl) &&
         below_tolerance(gap, stgs->eps_abs + stgs->eps_rel * grl);
}

OrvRowRatios _orv_row_tolerance_ratios(const OrvWork *w, const orv_float *x, const orv_float *y,
                                       const orv_float *s, orv_float tau) {
  const OrvData *d = w->data;
  const OrvSettings *stgs = w->settings;
  orv_int m = d->m, n = d->n;
  /* A and P are held scaled, A = D^-1 Â E^-1 and P = E^-1 P̂ E^-1 in the
   * caller's space: one pass over each for the products and the sums of
   * magnitudes */
  const OrvNormalization *scal = stgs->normalize ? w->normalization : nullptr;
  const orv_float *D = scal ? scal->row_scale : nullptr, *E = scal ? scal->col_scale : nullptr;
  orv_float *rt = w->row_terms, *ct = w->col_terms;
  orv_float *ax = w->row_products, *pa = w->col_products;
  const orv_float *xs = x, *ys = y; /* the point in the scaled data's units */
  if (E) {
    for (orv_int j = 0; j < n; ++j) w->col_unscaled[j] = x[j] / E[j];
    xs = w->col_unscaled;
  }
  if (D) {
    for (orv_int i = 0; i < m; ++i) w->row_unscaled[i] = y[i] / D[i];
    ys = w->row_unscaled;
  }
  for (orv_int i = 0; i < m; ++i) rt[i] = ax[i] = 0;
  for (orv_int j = 0; j < n; ++j) {
    orv_float xj = xs[j], acc = 0, mag = 0;
    for (orv_int e = d->A->p[j]; e < d->A->p[j + 1]; ++e) {
      orv_int i = d->A->i[e];
      orv_float a = d->A->x[e], yi = ys[i];
      ax[i] += a * xj;
      rt[i] += std::fabs(a * xj);
      acc += a * yi;
      mag += std::fabs(a * yi);
    }
    pa[j] = acc;
    ct[j] = mag;
  }
  if (d->P) { /* upper triangle stored: an off-diagonal entry counts in both columns */
    for (orv_int j = 0; j < n; ++j) {
      orv_float xj = xs[j];
      for (orv_int e = d->P->p[j]; e < d->P->p[j + 1]; ++e) {
        orv_int k = d->P->i[e];
        orv_float p = d->P->x[e], xk = xs[k];
        pa[j] += p * xk;
        ct[j] += std::fabs(p * xk);
        if (k != j) {
          pa[k] += p * xj;
          ct[k] += std::fabs(p * xj);
        }
      }
    }
  }
  /* residual over tolerance; NaN or a residual with a zero tolerance counts
   * as infinitely far */
  auto ratio = [](orv_float res, orv_float tol) {
    if (below_tolerance(res, tol)) return res / tol;
    return tol > 0 && std::isfinite(res) && std::isfinite(tol) ? res / tol : (orv_float)INFINITY;
  };
  OrvRowRatios out{0.0, -1, 0.0, -1};
  for (orv_int i = 0; i < m; ++i) {
    orv_float di = D ? D[i] : 1.0;
    orv_float term = max3(rt[i] / di, std::fabs(s[i]), tau * std::fabs(w->b_user[i]));
    orv_float res = std::fabs(ax[i] / di + s[i] - tau * w->b_user[i]);
    orv_float q = ratio(res, tau * stgs->eps_abs + stgs->eps_rel * term);
    if (q > out.row_ratio || out.row < 0) {
      out.row_ratio = q;
      out.row = i;
    }
  }
  for (orv_int j = 0; j < n; ++j) {
    orv_float ej = E ? E[j] : 1.0;
    orv_float term = ct[j] / ej;
    if (tau * std::fabs(w->c_user[j]) > term) term = tau * std::fabs(w->c_user[j]);
    orv_float res = std::fabs(pa[j] / ej + tau * w->c_user[j]);
    orv_float q = ratio(res, tau * stgs->eps_abs + stgs->eps_rel * term);
    if (q > out.col_ratio || out.col < 0) {
      out.col_ratio = q;
      out.col = j;
    }
  }
  return out;
}

OrvRowRatios _orv_iterate_row_ratios(OrvWork *w) {
  const orv_int iter = w->residuals_normalized->last_iter;
  if (iter < 0 || iter != w->iterate_row_ratios_iter) {
    w->iterate_row_ratios =
        _orv_row_tolerance_ratios(w, w->sol->x, w->sol->y, w->sol->s, w->residuals->tau);
    w->iterate_row_ratios_iter = iter;
  }
  return w->iterate_row_ratios;
}

void _orv_tolerance_scales(const OrvWork *w, orv_float *prl, orv_float *drl, orv_float *grl) {
  const OrvResiduals *r = w->residuals;
  orv_int m = w->data->m, n = w->data->n;
  orv_float tau = r->tau;
  *prl = max3(w->b_user_norm * tau, _orv_norm_inf(w->sol->s, m), _orv_norm_inf(r->ax, m)) / tau;
  *drl = max3(w->c_user_norm * tau, _orv_norm_inf(r->px, n), _orv_norm_inf(r->aty, n)) / tau;
  *grl = max3(std::fabs(r->xt_p_x), std::fabs(r->ctx), std::fabs(r->bty));
}

bool _orv_tau_measures_point(orv_float tau) { return tau > FLOOR; }

/* How far the box part of y lies outside the box's dual cone, as a share of
 * -b'y (scaled space, where the bounds are the rescaled ones).  The dual of
 * {(t, x): t >= 0, t l <= x <= t u} holds (y_t, y_x) with
 * y_t + sum_j min(l_j y_j, u_j y_j) >= 0.  Raising y_t by the shortfall
 * moves y into it and changes b'y and A'y by the shortfall times b_t and
 * row t of A, so that product against -b'y says whether y is still a
 * certificate.  With bounds near 1e12 the box projection's rounding left
 * y = (-1, 0) for a bounded box: A'y = 0 and b'y = -1, yet no certificate. */
static orv_float box_dual_shortfall(const OrvWork *w) {
  const OrvCone *k = w->cone;
  const OrvData *d = w->data;
  orv_int t = k->z + k->l;
  const orv_float *y = w->sol_normalized->y + t;
  orv_float support = y[0];
  for (orv_int j = 0; j + 1 < k->bsize; ++j) {
    orv_float yj = y[1 + j];
    if (yj > 0) support += yj * k->bl[j];
    else if (yj < 0) support += yj * k->bu[j];
  }
  if (support >= 0) return 0.0;
  orv_float weight = std::fabs(d->b[t]) > w->box_row_max ? std::fabs(d->b[t]) : w->box_row_max;
  orv_float bty = -w->residuals_normalized->bty_tau;
  return bty > FLOOR ? -support * weight / bty : INFINITY;
}

/* The largest certificate residual entry weighed by the size the data give
 * the variable it belongs to.  A certificate y (A'y = r, b'y < 0) only rules
 * out feasible points x with sum_j |x_j r_j| < -b'y, so each r_j counts with
 * the size x_j takes to meet a row on its own, |b_i / A_ij| over the column's
 * entries (floor: weight, the size the whole data suggest).  Unlike one norm
 * of A and b, this does not change when a row or a column is rescaled: with
 * x0 - x1 = 1 and 1e-7 x1 >= 1, y = (0, 1) leaves r = (0, -1e-7), below the
 * tolerance against |b'y| = 1, yet x1 = 1e7 is feasible; its weight 1e7
 * exposes it.  by_rows weighs the unboundedness residual Ax + s the same
 * way, by row with |c_j / A_ij|.  Caller's space; A is held scaled. */
static orv_float entry_weighed_residual(const OrvWork *w, const orv_float *res,
                                        const orv_float *rhs, bool by_rows, orv_float weight) {
  const OrvData *d = w->data;
  const OrvNormalization *scal = w->settings->normalize ? w->normalization : nullptr;
  orv_float worst = weight * _orv_norm_inf(res, by_rows ? d->m : d->n);
  for (orv_int j = 0; j < d->n; ++j) {
    orv_float ej = scal ? scal->col_scale[j] : 1.0;
    for (orv_int e = d->A->p[j]; e < d->A->p[j + 1]; ++e) {
      orv_int i = d->A->i[e];
      orv_float a = std::fabs(d->A->x[e]);
      if (a == 0) continue;
      orv_float di = scal ? scal->row_scale[i] : 1.0;
      /* |caller's rhs / caller's A_ij| with A_ij = scaled entry / (D_i E_j) */
      orv_float size = std::fabs(rhs[by_rows ? j : i]) / a * (di * ej);
      orv_float v = std::fabs(res[by_rows ? i : j]) * size;
      if (!(v <= worst)) worst = v;
    }
  }
  return worst;
}

/* The unboundedness and infeasibility residuals of the current record R as
 * the certificate tests weigh them: against eps_infeas, a pair below it is a
 * certificate; far above it the iterate is no ray at all.  NaN (never below
 * a tolerance) when the record's c'x or b'y is not negative enough.  The
 * entry-by-entry weighing, a pass over A, is skipped once the cheaper parts
 * reach cutoff (the value returned is then at least cutoff).
 * Certificates are weighed by how large b and c are relative to A; the
 * bounds of a box cone act as right-hand sides b_t * bound. */
static orv_float certificate_weight(const OrvWork *w, orv_float rhs_norm) {
  orv_float a = w->a_user_norm > FLOOR ? w->a_user_norm : FLOOR;
  return rhs_norm / a > 1 ? rhs_norm / a : 1;
}

orv_float _orv_unbounded_residual(const OrvWork *w, orv_float cutoff) {
  const OrvResiduals *r = w->residuals;
  orv_float res_unbdd_a = r->res_unbdd_a;
  if (std::isnan(res_unbdd_a) || std::isnan(r->res_unbdd_p)) return NAN;
  if (w->cone->bsize > 0 && w->box_bound_norm > 1) {
    /* A residual e in the row of the box's scale entry t lets every entry
     * of the box move by e times its bound: a direction x = 1, s = (1/U, 1)
     * of 0 <= x <= U leaves only e = 1/U, yet no such direction exists (on
     * a recession direction of a bounded box the scale row holds exactly).
     * So that row counts with the largest bound as its weight. */
    orv_int t = w->cone->z + w->cone->l;
    orv_float d = r->ctx_tau > -FLOOR ? FLOOR : -r->ctx_tau;
    orv_float scale_row = std::fabs(r->ax_s[t]) * w->box_bound_norm / d;
    if (!(scale_row <= res_unbdd_a)) res_unbdd_a = scale_row;
  }
  orv_float fc = certificate_weight(w, w->c_user_norm);
  orv_float worst = fc * res_unbdd_a;
  if (r->res_unbdd_p > worst) worst = r->res_unbdd_p;
  if (!(worst < cutoff)) return worst;
  orv_float entries = entry_weighed_residual(w, r->ax_s, w->c_user, true, fc) / -r->ctx_tau;
  return entries > worst || std::isnan(entries) ? entries : worst;
}

orv_float _orv_infeasible_residual(const OrvWork *w, orv_float cutoff) {
  const OrvResiduals *r = w->residuals;
  if (std::isnan(r->res_infeas)) return NAN;
  orv_float b_norm = w->b_user_norm;
  if (w->cone->bsize > 0 && w->box_bound_norm > 0) {
    orv_int t = w->cone->z + w->cone->l;
    orv_float bt = std::fabs(w->b_user[t]) * w->box_bound_norm;
    if (bt > b_norm) b_norm = bt;
  }
  orv_float fb = certificate_weight(w, b_norm);
  orv_float worst = fb * r->res_infeas;
  if (w->cone->bsize > 0) {
    orv_float shortfall = box_dual_shortfall(w);
    if (!(shortfall <= worst)) worst = shortfall;
  }
  if (!(worst < cutoff)) return worst;
  orv_float entries = entry_weighed_residual(w, r->aty, w->b_user, false, fb) / -r->bty_tau;
  return entries > worst || std::isnan(entries) ? entries : worst;
}

int check_termination(OrvWork *w, bool certificates) {
  const OrvResiduals *r = w->residuals;
  const OrvSettings *stgs = w->settings;
  /* Below FLOOR the residuals were divided by FLOOR instead of tau (as is the
   * returned point), and they no longer measure that point: an iterate that
   * collapsed towards zero (an extreme scale, say) would pass every test. */
  if (_orv_tau_measures_point(r->tau)) {
    orv_float prl, drl, grl;
    _orv_tolerance_scales(w, &prl, &drl, &grl);
    if (_orv_meets_tolerances(stgs, r->res_pri, prl, r->res_dual, drl, r->gap, grl)) {
      if (!stgs->row_tolerances || !w->row_terms) return ORV_SOLVED;
      const OrvRowRatios q = _orv_iterate_row_ratios(w);
      if (q.row_ratio < 1 && q.col_ratio < 1) return ORV_SOLVED;
    }
  }
  if (!certificates) return ORV_UNFINISHED;
  /* a certificate must hold at two consecutive checks of those it is tested at */
  if (below_tolerance(_orv_unbounded_residual(w, stgs->eps_infeas), stgs->eps_infeas)) {
    if (w->unbdd_hits++ > 0) return ORV_UNBOUNDED;
  } else {
    w->unbdd_hits = 0;
  }
  if (below_tolerance(_orv_infeasible_residual(w, stgs->eps_infeas), stgs->eps_infeas)) {
    if (w->infeas_hits++ > 0) return ORV_INFEASIBLE;
  } else {
    w->infeas_hits = 0;
  }
  return ORV_UNFINISHED;
}
