/* Adaptation of the constraint-row weights during a solve: the scale follows
 * the running geometric mean of the primal/dual residual ratio, optionally
 * with one factor per row, and the system is re-factored when they change. */
#include <cmath>
#include <utility>

#include "accel/aa.h"
#include "cones/cones.h"
#include "core/scale.h"
#include "core/work.h"
#include "kernels/kernels.h"
#include "linsys/linear_system.h"
#include "platform/platform.h"

static const orv_int SCALE_UPDATE_MIN_ITERS = 100;
static const orv_int ROW_BACKOFF_FROM = 1000;
static const orv_float MIN_SCALE = 1e-6;
static const orv_float MAX_SCALE = 1e6;
static const orv_float BAND_HI = 3.1622776601683795;  /* sqrt(10) */
static const orv_float BAND_LO = 0.31622776601683794; /* 1 / sqrt(10) */
static const orv_float ROW_MIN = 1e-3;
static const orv_float ROW_MAX = 1e3;
static const orv_float ROW_EXPONENT = 0.25;
static const orv_float PSD_REL_FLOOR = 1e-3;
static const orv_float PSD_ABS_FLOOR = 1e-12;
static const orv_float PSD_FACTOR_MIN = 0.03162277660168379; /* 10^-1.5 */
static const orv_float PSD_FACTOR_MAX = 31.622776601683793;  /* 10^1.5 */
static const orv_float FLOOR = 1e-18;
static const orv_float WEAK_UNDO = 1.1;
static const orv_float REVIEW_NEAR = 100; /* residuals over their tolerances */

static orv_float fmax2(orv_float a, orv_float b) { return a > b ? a : b; }

static orv_float clamp(orv_float v, orv_float lo, orv_float hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

/* 1 - t on [0, 1], 0 beyond: how much to trust the relative residuals. */
static orv_float blend(orv_float t) { return t > 1 ? 0.0 : 1.0 - t; }

/* Row magnitude used as the denominator of the per-row residual ratio. */
static orv_float row_magnitude(const OrvResiduals *rn, const orv_float *sn, const orv_float *bn,
                               orv_int j) {
  return fmax2(fmax2(std::fabs(rn->ax[j]), std::fabs(sn[j])), std::fabs(bn[j]) * rn->tau);
}

/* Couples the per-row factors of a real semidefinite block of order k (its
 * packed lower triangle, column by column) into products e_r * e_c of
 * per-coordinate factors, the least-squares fit in log space. */
static void couple_psd_block(orv_float *d, orv_int k) {
  orv_float *t = orv_alloc<orv_float>((size_t)k);
  if (!t) return;
  orv_int len = k * (k + 1) / 2;
  orv_float mx = 0;
  for (orv_int i = 0; i < len; ++i) mx = fmax2(mx, d[i]);
  orv_float floor = fmax2(PSD_REL_FLOOR * mx, PSD_ABS_FLOOR);
  for (orv_int i = 0; i < len; ++i) d[i] = fmax2(d[i], floor);
  orv_int idx = 0;
  for (orv_int c = 0; c < k; ++c) {
    t[c] += 2 * std::log(d[idx++]);
    for (orv_int r = c + 1; r < k; ++r) {
      orv_float lg = std::log(d[idx++]);
      t[r] += lg;
      t[c] += lg;
    }
  }
  orv_float total = 0;
  for (orv_int c = 0; c < k; ++c) total += t[c];
  for (orv_int c = 0; c < k; ++c) {
    orv_float a = t[c] / (k + 2) - total / ((2.0 * k + 2) * (k + 2));
    t[c] = clamp(std::exp(a), PSD_FACTOR_MIN, PSD_FACTOR_MAX);
  }
  idx = 0;
  for (orv_int c = 0; c < k; ++c)
    for (orv_int r = c; r < k; ++r) d[idx++] = t[r] * t[c];
  orv_free(t);
}

/* Candidate per-row factors into diag_scale_new; returns whether they differ
 * enough from the current ones to be worth a re-factorisation. */
static bool propose_row_factors(OrvWork *w) {
  const OrvResiduals *rn = w->residuals_normalized;
  const orv_float *sn = w->sol_normalized->s, *bn = w->data->b;
  orv_int m = w->data->m;
  orv_float log_sum = 0;
  for (orv_int j = 0; j < m; ++j) {
    orv_float q = fmax2(FLOOR, std::fabs(rn->ax_s_btau[j])) /
                  fmax2(FLOOR, fmax2(row_magnitude(rn, sn, bn, j), w->diag_scale_floor));
    w->diag_scale_new[j] = q;
    log_sum += std::log(q);
  }
  orv_float geo_mean = std::exp(log_sum / (orv_float)m);
  for (orv_int j = 0; j < m; ++j) {
    orv_float f = w->diag_scale[j] * std::pow(w->diag_scale_new[j] / geo_mean, ROW_EXPONENT);
    w->diag_scale_new[j] = clamp(f, ROW_MIN, ROW_MAX);
  }
  /* Rows of one cone after the leading block share a factor; real
   * semidefinite blocks share it through per-coordinate products. */
  const OrvConeWork *k = w->cone_work;
  orv_int offset = k->block_sizes[0];
  for (orv_int b = 1; b < k->block_count; ++b) {
    orv_int len = k->block_sizes[b];
    orv_float *d = w->diag_scale_new + offset;
    if (k->block_psd_order[b] >= 2) {
      couple_psd_block(d, k->block_psd_order[b]);
    } else if (len > 0) {
      orv_float mean = 0;
      for (orv_int i = 0; i < len; ++i) mean += d[i];
      mean /= (orv_float)len;
      for (orv_int i = 0; i < len; ++i) d[i] = mean;
    }
    offset += len;
  }
  orv_float change = 1;
  for (orv_int j = 0; j < m; ++j) {
    orv_float ratio = w->diag_scale_new[j] / w->diag_scale[j];
    change = fmax2(change, fmax2(ratio, 1 / ratio));
  }
  return change > BAND_HI || change < BAND_LO;
}

/* The log ratio of the duality gap's primal part to its dual part, or 0
 * when the gap needs nothing from the scale.  At a point whose residuals both
 * meet their tolerances the projection leaves s'y = 0, so the gap
 * x'Px + c'x + b'y equals x'r_d - y'r_p with r_p = Ax + s - b and
 * r_d = Px + A'y + c: what is left of it is a residual weighted by the other
 * side's iterate.  When the rows' magnitudes span many decades (production
 * plans with coefficients from 1e-3 to 1e4), a primal residual that is tiny
 * against |b| can still leave y'r_p far above the gap's tolerance, and the
 * residual ratio, balanced already, keeps the scale where the gap crawls
 * (100,000 iterations on a 720-variable planning QP).  Balancing the two
 * parts instead moves the scale towards the side that holds the gap back. */
static orv_float gap_balance_term(const OrvWork *w, orv_float rp, orv_float rd) {
  const OrvResiduals *r = w->residuals;
  const OrvSettings *stgs = w->settings;
  if (!stgs->gap_balance || !(rp < 1) || !(rd < 1)) return 0;
  /* only a point that stands for a solution has a gap worth finishing: with
   * tau collapsed or below kappa the iterates lean towards a certificate */
  if (!_orv_tau_measures_point(r->tau) || !(r->tau > r->kap)) return 0;
  orv_float scale = fmax2(fmax2(std::fabs(r->xt_p_x), std::fabs(r->ctx)), std::fabs(r->bty));
  if (r->gap < stgs->eps_abs + stgs->eps_rel * scale) return 0;
  orv_int m = w->data->m, n = w->data->n;
  const orv_float *x = w->sol->x, *y = w->sol->y; /* both times tau, like the residuals */
  orv_float primal = 0, dual = 0;
  for (orv_int i = 0; i < m; ++i) primal += y[i] * r->ax_s_btau[i];
  for (orv_int j = 0; j < n; ++j) dual += x[j] * r->px_aty_ctau[j];
  if (!std::isfinite(primal) || !std::isfinite(dual)) return 0;
  return std::log(fmax2(FLOOR, std::fabs(primal))) - std::log(fmax2(FLOOR, std::fabs(dual)));
}

static orv_int rescale(OrvWork *w, orv_int iter, orv_float old_scale, bool rows_swapped);

void _orv_scale_guard_reset(OrvScaleGuard *g, orv_float start_scale) {
  g->on_trial = 0;
  g->prev_scale = 0;
  g->trend = 0;
  g->lowest = MIN_SCALE;
  g->highest = MAX_SCALE;
  g->start_scale = start_scale;
  g->undos = 0;
  g->trial_mark = {0, 0, 0};
  g->review_mark = {0, 0, 0};
  g->reviewing = 0;
  g->undone_scale = 0;
  g->undone_rate = 0;
  g->bound = 0;
  g->review_from = 0;
  g->releases = 0;
  g->refusals = 0;
}

void reset_scale_guard(OrvWork *w) { _orv_scale_guard_reset(&w->scale_guard, w->settings->scale); }

void _orv_scale_guard_begin_trial(OrvScaleGuard *g, bool judged, orv_float from,
                                  orv_float trend) {
  g->on_trial = judged;
  g->prev_scale = from;
  g->trend = trend;
  g->trial_mark.iter = -1; /* marked at the next check, in the new weights */
}

void _orv_scale_guard_note_check(OrvScaleGuard *g, const OrvResidualMark &now) {
  if (g->on_trial && g->trial_mark.iter < 0) g->trial_mark = now;
}

orv_float _orv_scale_guard_hold(const OrvScaleGuard *g, orv_float cand) {
  if (!(cand > g->lowest)) cand = g->lowest;
  if (cand >= g->highest) cand = g->highest;
  return cand;
}

/* The rate (log per iteration) at which the residual that lags behind on the
 * side `trend` asks the scale to help (dual for a trend below 0, primal
 * above) has fallen from `mark` to `now`. */
static orv_float lag_rate(const OrvResidualMark &mark, const OrvResidualMark &now,
                          orv_float trend) {
  orv_float span = (orv_float)(now.iter - mark.iter);
  if (!(span > 0)) return 0;
  return (trend < 0 ? now.log_rd - mark.log_rd : now.log_rp - mark.log_rp) / span;
}

/* The verdict on the last change of `scale`, once the 100 iterations after it
 * have filled the running mean again.  The change was made to narrow the
 * mean log ratio of primal to dual residual that asked for it, the trend;
 * when the mean since the change has the same sign and is at least as large,
 * the residuals did not answer the scale at all.  On
 * ill-conditioned semidefinite programs the ratio drifts by itself, and
 * chasing it drove the scale down by four orders of magnitude, into a regime
 * where the iteration crawled.  The change is then undone and the old scale
 * becomes a bound in that direction.  A mean that grew by a tenth or more is
 * a clear verdict and its bound stays; a mean within a tenth of the trend says
 * only that the ratio has not answered yet, and that bound is put under
 * review (release_bound), provided both residuals were within 100 times their
 * tolerances: farther out they fall at the pace of the start-up, and the
 * trial's slope says nothing about the pace later at the restored scale (a
 * bounded-real LMI undone at iteration 400 with the residuals at 650 and
 * 22,000 times their tolerances had its bound released at 900 and drifted
 * down to the iteration limit; it solves in 3,125 with the bound). */
bool _orv_scale_guard_judge(OrvScaleGuard *g, orv_float mean, const OrvResidualMark &now,
                            orv_float *scale) {
  if (!g->on_trial) return false;
  g->on_trial = 0;
  const bool same_side = (mean < 0) == (g->trend < 0) && mean != 0;
  if (!same_side || std::fabs(mean) < std::fabs(g->trend)) return false;
  g->undos += 1;
  if (g->trend < 0) {
    g->lowest = g->prev_scale;
  } else {
    g->highest = g->prev_scale;
  }
  g->reviewing = std::fabs(mean) < WEAK_UNDO * std::fabs(g->trend) &&
                 fmax2(now.log_rp, now.log_rd) < std::log(REVIEW_NEAR);
  g->undone_scale = *scale;
  g->bound = g->prev_scale;
  g->review_from = 2 * now.iter;
  g->undone_rate = g->trial_mark.iter < 0 ? 0 : lag_rate(g->trial_mark, now, g->trend);
  g->review_mark = now;
  *scale = g->prev_scale;
  return true;
}

/* The review of a bound left by a weak undo.  The undo judged the trial on the
 * ratio of the residuals, which on a slowly converging problem can stay where
 * it was for hundreds of iterations after a change that does help (a control
 * LMI: 0.0299 -> 0.0088 undone at iteration 2,900 with the mean log ratio at
 * -2.52 against -2.44, and 0.0299 then held the scale to the iteration limit).  So the bound stands only as
 * long as the restored scale does at least half as well on the residual that
 * lags as the undone scale did on trial, measured on the slope after each
 * change's first check (the re-expression of v in new weights makes the
 * residuals jump).  The review starts at twice the iteration of the undo (a
 * bound holds at least as long as the solve had run before it) and after one
 * more window for v to settle, and takes the mean slope since then; a
 * residual that rises at the bound is an oscillation, not evidence.  Once the
 * lagging residual falls, but by less than half the trial's slope, the bound
 * goes and, if the scale still sits at it, the undone scale returns on trial. */
bool _orv_scale_guard_review(OrvScaleGuard *g, const OrvResidualMark &now, orv_float scale) {
  if (!g->reviewing || now.iter - g->review_mark.iter < SCALE_UPDATE_MIN_ITERS ||
      now.iter < g->review_from)
    return false;
  const bool down = g->undone_scale < g->bound;
  if (g->reviewing == 1) {
    /* the first window after the undo only lets v settle in the restored weights */
    g->reviewing = 2;
    g->review_mark = now;
    return false;
  }
  const orv_float rate = lag_rate(g->review_mark, now, down ? -1.0 : 1.0);
  if (!(g->undone_rate < 0) || !(rate < 0) || !(rate > 0.5 * g->undone_rate)) return false;
  g->reviewing = 0;
  g->releases += 1;
  if (down) {
    g->lowest = MIN_SCALE;
  } else {
    g->highest = MAX_SCALE;
  }
  /* still at the bound: the undone scale returns */
  return scale == g->bound;
}

orv_int update_scale(OrvWork *w, orv_int iter) {
  const OrvResiduals *r = w->residuals, *rn = w->residuals_normalized;
  OrvSettings *stgs = w->settings;
  orv_int m = w->data->m, n = w->data->n;
  orv_float tau = r->tau;

  orv_float n_ax = _orv_norm_inf(r->ax, m);
  orv_float n_s = _orv_norm_inf(w->sol->s, m);
  orv_float n_dual = _orv_norm_inf(r->px_aty_ctau, n);
  orv_float n_px = _orv_norm_inf(r->px, n);
  orv_float n_aty = _orv_norm_inf(r->aty, n);
  orv_float n_pri = _orv_norm_inf(r->ax_s_btau, m);
  if (w->diag_scale) {
    const orv_float *sn = w->sol_normalized->s, *bn = w->data->b;
    orv_float sum = 0;
    for (orv_int j = 0; j < m; ++j) {
      orv_float mag = row_magnitude(rn, sn, bn, j);
      sum += mag * mag;
    }
    w->diag_scale_floor = 1e-3 * std::sqrt(sum / (orv_float)(m > 1 ? m : 1));
  }
  orv_float pn = fmax2(FLOOR, _orv_norm_inf(rn->ax_s_btau, m));
  orv_float dn = fmax2(FLOOR, _orv_norm_inf(rn->px_aty_ctau, n));

  orv_float tp = fmax2(FLOOR, stgs->eps_abs * tau +
                                  stgs->eps_rel * fmax2(fmax2(n_ax, n_s), tau * w->b_user_norm));
  orv_float rp = fmax2(FLOOR, n_pri / tp);
  orv_float td = fmax2(FLOOR, stgs->eps_abs * tau +
                                  stgs->eps_rel * fmax2(fmax2(n_px, n_aty), tau * w->c_user_norm));
  orv_float rd = fmax2(FLOOR, n_dual / td);
  if (stgs->row_tolerances && w->row_terms && _orv_tau_measures_point(tau)) {
    /* the convergence test holds every row and column to its own terms:
     * balance the worst of them, which the norms of the whole problem
     * (one loose bound of 1e12 in b, say) can hide */
    const OrvRowRatios q = _orv_iterate_row_ratios(w);
    if (std::isfinite(q.row_ratio) && q.row_ratio > rp) rp = q.row_ratio;
    if (std::isfinite(q.col_ratio) && q.col_ratio > rd) rd = q.col_ratio;
  }

  /* Near convergence the ratio of relative residuals decides; far from it
   * the ratio of the raw scaled residuals does. */
  orv_float wgt = blend(stgs->eps_rel * rp) * blend(stgs->eps_rel * rd);
  orv_float term =
      wgt * (std::log(rp) - std::log(rd)) + (1 - wgt) * (std::log(pn) - std::log(dn));
  const orv_float gap_term = gap_balance_term(w, rp, rd);
  if (gap_term != 0) term = gap_term;
  w->log_scale_sum += term;
  w->log_scale_count += 1;

  const OrvResidualMark now = {iter, std::log(rp), std::log(rd)};
  OrvScaleGuard *guard = &w->scale_guard;
  /* only problems with semidefinite blocks put changes on trial (below) */
  const bool judged = rp > 1 && rd > 1 && w->cone_work->psd_group_count > 0;
  _orv_scale_guard_note_check(guard, now);
  if (_orv_scale_guard_review(guard, now, stgs->scale)) {
    /* the undone scale returns, on trial again under the ratio's verdict */
    _orv_scale_guard_begin_trial(
        guard, judged, stgs->scale,
        w->log_scale_count > 0 ? w->log_scale_sum / (orv_float)w->log_scale_count : 0);
    const orv_float old_scale = stgs->scale;
    stgs->scale = guard->undone_scale;
    return rescale(w, iter, old_scale, false);
  }
  if (iter - w->last_scale_update < SCALE_UPDATE_MIN_ITERS) return 0;

  orv_float mean = w->log_scale_sum / (orv_float)w->log_scale_count;
  const orv_float old_scale = stgs->scale; /* the weights the factor holds */
  const bool undone = _orv_scale_guard_judge(guard, mean, now, &stgs->scale);
  orv_float factor = std::sqrt(std::exp(mean));
  orv_float cand = _orv_scale_guard_hold(guard, factor * stgs->scale);
  bool scale_change = !undone && cand != stgs->scale && (factor > BAND_HI || factor < BAND_LO);
  bool row_change = (!undone && stgs->adaptive_diag_scale) ? propose_row_factors(w) : false;
  /* with row_backoff, a change of the row factors alone waits longer each
   * time once the solve is long, until the scale changes again (the
   * setting's description in orv.h) */
  if (row_change && !scale_change && iter - w->last_scale_update < w->row_update_gap)
    row_change = false;

  bool rows_swapped = false;
  if (undone) {
    /* back to the scale before the trial; the row factors stay */
  } else if (scale_change) {
    /* Only changes made while both residuals are above their tolerances go
     * on trial.  Once one side has met its tolerance, the change serves to
     * finish the other, and a ratio that has not narrowed yet says only that
     * the step was short (a badly scaled LP needs several large steps, a
     * control LMI near its end a second step down).  And only problems with
     * semidefinite blocks: the drift of the ratio that the trial guards
     * against was found there, while on LPs and QPs undoing changes cost
     * iterations (a factor-model portfolio QP with 3,000 variables: 1,500
     * instead of 325; a dense lasso: 600 instead of 375). */
    _orv_scale_guard_begin_trial(guard, judged, stgs->scale, mean);
    stgs->scale = cand;
    rows_swapped = stgs->adaptive_diag_scale != 0;
    w->row_update_gap = 0; /* the row factors follow a new scale freely again */
  } else if (row_change) {
    rows_swapped = true;
    if (stgs->row_backoff && iter >= ROW_BACKOFF_FROM)
      w->row_update_gap = 2 * (w->row_update_gap > SCALE_UPDATE_MIN_ITERS ? w->row_update_gap
                                                                          : SCALE_UPDATE_MIN_ITERS);
  } else {
    return 0;
  }
  /* the old factors stay in diag_scale_new (which the next proposal
   * overwrites) for a refused change */
  if (rows_swapped) std::swap(w->diag_scale, w->diag_scale_new);
  return rescale(w, iter, old_scale, rows_swapped);
}

/* A change of the weights whose matrix does not factor (at an extreme scale
 * the matrix, positive definite in exact arithmetic, loses its smallest
 * pivots to rounding: rho_x = 1e-6 beside zero-cone rows weighted by 1000
 * times the scale times their row factor) is refused: the scale and row
 * factors go back to those the iterate runs with (old_scale; with
 * rows_swapped the old row factors are in diag_scale_new), the system is
 * factored for them again, and the scale is bounded at its old value in the
 * direction of the change, so that it is not tried again in this solve.  The
 * iterate, the (c, -b) solution and the acceleration memory all belong to the
 * old weights and stay.  0, or -1 when the old weights do not factor either. */
static orv_int refuse_weights(OrvWork *w, orv_float old_scale, bool rows_swapped) {
  OrvScaleGuard *g = &w->scale_guard;
  const orv_float tried = w->settings->scale;
  if (tried > old_scale && old_scale < g->highest) g->highest = old_scale;
  if (tried < old_scale && old_scale > g->lowest) g->lowest = old_scale;
  g->on_trial = 0;
  g->refusals += 1;
  w->settings->scale = old_scale;
  if (rows_swapped) std::swap(w->diag_scale, w->diag_scale_new);
  set_diag_r(w);
  return orv_lin_sys_refactor(w->lin_sys, w->diag_r) == 0 ? 0 : -1;
}

/* Counts the change, restarts the running mean, and puts the current scale
 * and row factors into the weights, the factorisation, the cached solution
 * and v; a change that does not factor is refused (below). */
static orv_int rescale(OrvWork *w, orv_int iter, orv_float old_scale, bool rows_swapped) {
  orv_int m = w->data->m, n = w->data->n;
  w->log_scale_sum = 0;
  w->log_scale_count = 0;
  w->last_scale_update = iter;

  set_diag_r(w);
  if (orv_lin_sys_try_refactor(w->lin_sys, w->diag_r) != 0)
    return refuse_weights(w, old_scale, rows_swapped);
  w->scale_updates += 1;
  _orv_solve_cb(w);
  if (w->aa_work) aa_reset(w->aa_work);
  _orv_accel_trial_weights_changed(w);
  /* keep the slack diag_r (v + u - 2 ut) unchanged under the new weights */
  orv_int l = n + m + 1;
  for (orv_int j = 0; j < l; ++j) w->v[j] = 2 * w->ut[j] + w->slack[j] / w->diag_r[j] - w->u[j];
  return 0;
}

int restore_setup_scale(OrvWork *w) {
  OrvSettings *stgs = w->settings;
  orv_int m = w->data->m;
  bool changed = stgs->scale != w->setup_scale;
  for (orv_int j = 0; w->diag_scale && j < m; ++j) changed = changed || w->diag_scale[j] != 1.0;
  if (!changed) return 0;
  stgs->scale = w->setup_scale;
  for (orv_int j = 0; w->diag_scale && j < m; ++j) w->diag_scale[j] = 1.0;
  set_diag_r(w);
  if (orv_lin_sys_refactor(w->lin_sys, w->diag_r) != 0) return -1;
  /* the recorded differences were taken in the old weights */
  if (w->aa_work) aa_reset(w->aa_work);
  _orv_accel_trial_weights_changed(w);
  return 0;
}
