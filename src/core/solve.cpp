/* The splitting iteration on the homogeneous self-dual embedding. */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "accel/aa.h"
#include "cones/cones.h"
#include "core/accel_trial.h"
#include "core/drift.h"
#include "core/polish.h"
#include "core/work.h"
#include "diagnostics/diagnostics.h"
#include "kernels/blas.h"
#include "linsys/linear_system.h"
#include "normalize/normalize.h"
#include "platform/platform.h"

/* A progress row at the first check at or after every multiple of this. */
static const orv_int SUMMARY_INTERVAL = 250;

/* Whether the check at iter is the first one at or after a multiple of
 * period.  The certificate tests and the scale adaptation keep the default
 * interval's schedule this way: with an interval that divides it, the
 * iterates and certificates are the default's, and a solved stop comes
 * sooner (at a check between two of the default's). */
static bool first_check_from(orv_int iter, orv_int check_interval, orv_int period) {
  return iter == 0 || iter / period != (iter - check_interval) / period;
}

static void print_header(void) {
  static const char *cells[] = {" iter ", " pri res ", " dua res ", "   gap   ",
                                "   obj   ", "  scale  ", " time (s)"};
  const int ncells = (int)(sizeof(cells) / sizeof(cells[0]));
  _orv_print_rule();
  orv_printf("\n");
  for (int i = 0; i < ncells - 1; ++i) orv_printf("%s|", cells[i]);
  orv_printf("%s\n", cells[ncells - 1]);
  _orv_print_rule();
  orv_printf("\n");
}

static void reset_solve_counters(OrvWork *w, bool cold) {
  w->time_limit_hit = 0;
  w->infeas_hits = 0;
  w->unbdd_hits = 0;
  w->log_scale_sum = 0;
  w->last_scale_update = 0;
  w->row_update_gap = 0;
  w->scale_clock_offset = 0;
  w->log_scale_count = 0;
  w->scale_updates = 0;
  reset_scale_guard(w);
  w->aa_norm = 0;
  w->rejected_accel_steps = 0;
  w->accepted_accel_steps = 0;
  w->residuals_normalized->last_iter = -1;
  w->residuals->last_iter = -1;
  w->iterate_row_ratios_iter = -1;
  _orv_polish_start(w->polish_work);
  _orv_drift_start(w->drift_work);
  _orv_collapse_start(w);
  _orv_accel_trial_start(w, cold);
}

/* A NaN, or an infinity left by a solve that diverged, says nothing about
 * where to start: such entries start from 0. */
static orv_float zero_if_not_finite(orv_float v) { return std::isfinite(v) ? v : 0.0; }

/* v from the caller's (x, y, s): v_x = x, v_y = y + s / r_y, tau = 1.  With
 * as_iterate also the point itself where the residual records read an
 * iterate: u = (x, y, 1) and the slack (0, s, 0), in the scaled space (the
 * first iteration writes both anew). */
static void warm_start_v(OrvWork *w, OrvSolution *sol, bool as_iterate) {
  orv_int m = w->data->m, n = w->data->n;
  if (w->normalization) normalize_warm_start(w->normalization, sol);
  for (orv_int j = 0; j < n; ++j) w->v[j] = zero_if_not_finite(sol->x[j]);
  for (orv_int i = 0; i < m; ++i)
    w->v[n + i] = zero_if_not_finite(sol->y[i] + sol->s[i] / w->diag_r[n + i]);
  w->v[n + m] = 1.0;
  if (as_iterate) {
    for (orv_int j = 0; j < n; ++j) {
      w->u[j] = w->v[j];
      w->slack[j] = 0.0;
    }
    for (orv_int i = 0; i < m; ++i) {
      w->u[n + i] = zero_if_not_finite(sol->y[i]);
      w->slack[n + i] = zero_if_not_finite(sol->s[i]);
    }
    w->u[n + m] = 1.0;
    w->slack[n + m] = 0.0;
  }
  /* hand the caller's arrays back unchanged */
  if (w->normalization) denormalize_solution(w->normalization, sol);
}

static void cold_start_v(OrvWork *w) {
  orv_int l = w->data->n + w->data->m + 1;
  std::memset(w->v, 0, sizeof(orv_float) * (size_t)l);
  w->v[l - 1] = 1.0;
}

void _orv_solve_cb(OrvWork *w) {
  orv_int m = w->data->m, n = w->data->n;
  std::memcpy(w->cb_solved, w->data->c, sizeof(orv_float) * (size_t)n);
  for (orv_int i = 0; i < m; ++i) w->cb_solved[n + i] = -w->data->b[i];
  orv_lin_sys_solve(w->lin_sys, w->cb_solved);
}

static void open_csv_log(OrvWork *w) {
  const char *name = w->settings->log_csv_filename;
  if (!name) return;
  _orv_close_csv(w);
  w->csv_file = std::fopen(name, "w");
  if (!w->csv_file) orv_printf("Error: Could not open %s for writing\n", name);
}

/* Rescales v to the fixed norm sqrt(l): the embedding is homogeneous, so this
 * keeps the iterates away from the trivial zero solution. */
static void normalize_v(orv_float *v, orv_int l, orv_float sqrt_l) {
  orv_float nrm = orv_nrm2(l, v);
  if (nrm == 0) {
    orv_printf("WARNING: normalize_v called with zero-norm iterate; this is highly pathological "
               "(e.g., strong duality may not hold).\n");
    return;
  }
  orv_scal(l, sqrt_l / nrm, v);
}

/* The larger root of a t^2 + b t + c = 0 whose root is the tau entry that
 * makes the linear step consistent with the (c, -b) direction. */
static orv_float root_plus(const OrvWork *w, const orv_float *p) {
  orv_int nm = w->data->n + w->data->m;
  const orv_float *r = w->diag_r, *g = w->cb_solved, *v = w->v;
  orv_float eta = v[nm], r_tau = r[nm];
  orv_float rgg = 0, rvg = 0, rpg = 0, rpp = 0, rpv = 0;
  for (orv_int j = 0; j < nm; ++j) {
    orv_float rg = r[j] * g[j], rp = r[j] * p[j];
    rgg += rg * g[j];
    rvg += rg * v[j];
    rpg += rp * g[j];
    rpp += rp * p[j];
    rpv += rp * v[j];
  }
  orv_float a = r_tau + rgg;
  orv_float b = rvg - 2 * rpg - eta * r_tau;
  orv_float c = rpp - rpv;
  if (!std::isfinite(a) || !std::isfinite(b) || a <= 0 || !std::isfinite(c)) return NAN;
  orv_float d = b * b - 4 * a * c;
  if (!std::isfinite(d)) return NAN;
  if (d < 0) return -b / (2 * a);
  orv_float q = std::sqrt(d);
  if (b <= 0) return (q - b) / (2 * a);
  orv_float denom = -(b + q) / 2;
  return denom == 0 ? 0.0 : c / denom;
}

/* ut = solution of the linear system for (R_x v_x, -R_y v_y) minus tau times
 * the cached (c, -b) solution. */
static orv_int project_lin_sys(OrvWork *w, orv_int iter) {
  orv_int n = w->data->n, m = w->data->m, nm = n + m;
  const orv_float *r = w->diag_r, *v = w->v;
  orv_float *ut = w->ut;
  for (orv_int j = 0; j < n; ++j) ut[j] = r[j] * v[j];
  for (orv_int j = n; j < nm; ++j) ut[j] = -r[j] * v[j];
  ut[nm] = v[nm];
  orv_int status = orv_lin_sys_solve(w->lin_sys, ut);
  orv_float tau = iter == 0 ? 1.0 : root_plus(w, ut);
  ut[nm] = tau;
  orv_axpy(nm, -tau, w->cb_solved, ut);
  return status;
}

/* u = projection of 2 ut - v: the y block onto the dual cone, tau onto >= 0. */
static orv_int project_cones(OrvWork *w, orv_int iter) {
  orv_int n = w->data->n, m = w->data->m, l = n + m + 1;
  orv_float *u = w->u;
  for (orv_int j = 0; j < l; ++j) u[j] = 2 * w->ut[j] - w->v[j];
  orv_int status = project_dual_weighted(u + n, w->cone_work, w->normalization, w->diag_r + n);
  u[l - 1] = iter == 0 ? 1.0 : (u[l - 1] > 0 ? u[l - 1] : 0.0);
  return status;
}

static void update_slack(OrvWork *w) {
  orv_int l = w->data->n + w->data->m + 1;
  const orv_float *r = w->diag_r, *v = w->v, *u = w->u, *ut = w->ut;
  for (orv_int j = 0; j < l; ++j) w->slack[j] = r[j] * (v[j] + u[j] - 2 * ut[j]);
}

/* update_slack and update_dual in one pass, for iterations without a
 * residual check between them (the check and a scale change read the slack
 * before v moves). */
static void update_slack_and_dual(OrvWork *w) {
  orv_int l = w->data->n + w->data->m + 1;
  orv_float alpha = w->settings->alpha;
  const orv_float *r = w->diag_r, *u = w->u, *ut = w->ut;
  orv_float *v = w->v, *slack = w->slack;
  for (orv_int j = 0; j < l; ++j) {
    const orv_float vj = v[j], uj = u[j], utj = ut[j];
    slack[j] = r[j] * (vj + uj - 2 * utj);
    v[j] = vj + alpha * (uj - utj);
  }
}

static void update_dual(OrvWork *w) {
  orv_int l = w->data->n + w->data->m + 1;
  orv_float alpha = w->settings->alpha;
  const orv_float *u = w->u, *ut = w->ut;
  orv_float *v = w->v;
  for (orv_int j = 0; j < l; ++j) v[j] += alpha * (u[j] - ut[j]);
}

orv_int orv_solve(OrvWork *w, OrvSolution *sol, OrvInfo *info, orv_int warm_start) {
  if (!w || !sol || !info) {
    orv_printf("ERROR: missing OrvWork, OrvSolution or OrvInfo input\n");
    return ORV_FAILED;
  }
  OrvSettings *stgs = w->settings;
  orv_int m = w->data->m, n = w->data->n, l = n + m + 1;
  SerialBlasHold serial; /* the linear system opens a team where it pays */
  stgs->warm_start = warm_start;
  orv_start_interrupt_listener();
  OrvTimer solve_timer;
  _orv_tic(&solve_timer);
  std::snprintf(info->lin_sys_solver, sizeof(info->lin_sys_solver), "%s", orv_lin_sys_name(w->lin_sys));
  info->status_val = ORV_UNFINISHED;
  const bool cold = !(warm_start && sol->x && sol->y && sol->s);
  reset_solve_counters(w, cold);
  /* before the starting point: a warm start is expressed in the weights */
  if (stgs->reset_scale && restore_setup_scale(w) != 0)
    return failure(w, m, n, sol, info, ORV_FAILED, "error in reset_scale", "failure");
  /* the projections' search starts of the solves before are history too:
   * kept, a long solve on exponential or power cones went another way */
  if (stgs->reset_scale) _orv_cone_history_reset(w->cone_work);
  if (stgs->reset_acceleration && w->aa_work) aa_reset(w->aa_work);

  bool solved_at_start = false;
  if (cold) {
    cold_start_v(w);
  } else {
    const bool polish_start = stgs->polish && stgs->polish_warm_start && w->polish_work;
    warm_start_v(w, sol, polish_start);
    /* a point it accepts is finalised as the solve's, the start point as
     * the iterate that preceded it */
    solved_at_start = polish_start && _orv_polish_warm_start(w, sol);
  }
  if (!solved_at_start) _orv_solve_cb(w);
  open_csv_log(w);
  if (stgs->verbose) print_header();

  const orv_float sqrt_l = std::sqrt((orv_float)l);
  OrvStepTimes times = {0, 0, 0};
  OrvTimer step_timer;
  const orv_int check_interval = stgs->check_interval;
  orv_int i;
  if (solved_at_start) info->status_val = ORV_SOLVED; /* finalised with the polished point */
  for (i = 0; !solved_at_start && i < stgs->max_iters; ++i) {
    bool accel_iter = i % _orv_accel_interval(w) == 0;
    if (i > 0) _orv_accel_trial_record(w);
    /* timed only when a step is attempted: the iterations between add nothing */
    if (w->aa_work && i > 0 && accel_iter) {
      _orv_tic(&step_timer);
      w->aa_norm = aa_apply(w->v, w->v_prev, w->aa_work);
      times.accel_ms += _orv_tocq(&step_timer);
    }
    if (i > 0) normalize_v(w->v, l, sqrt_l);
    if (w->aa_work) std::memcpy(w->v_prev, w->v, sizeof(orv_float) * (size_t)l);

    _orv_tic(&step_timer);
    if (project_lin_sys(w, i) != 0)
      return failure(w, m, n, sol, info, ORV_FAILED, "error in project_lin_sys", "failure");
    orv_float lin_sys_ms = _orv_lap(&step_timer);
    if (project_cones(w, i) != 0)
      return failure(w, m, n, sol, info, ORV_FAILED, "error in project_cones", "failure");
    orv_float cone_ms = _orv_tocq(&step_timer);
    times.lin_sys_ms += lin_sys_ms;
    times.cone_ms += cone_ms;
    const bool check = i % check_interval == 0; /* progress rows fall on checks too */
    /* the certificates and the scale adaptation keep the default's schedule */
    const bool on_schedule = check && first_check_from(i, check_interval, ORV_DEFAULT_CHECK_INTERVAL);
    if (check) {
      update_slack(w);
    } else {
      update_slack_and_dual(w);
    }

    if (check) {
      if (orv_interrupted()) {
        if (!stgs->keep_interrupted_iterate)
          return failure(w, m, n, sol, info, ORV_SIGINT, "interrupted", "interrupted");
        info->status_val = ORV_SIGINT; /* finalised like a limit */
        break;
      }
      populate_residual_struct(w, i);
      info->status_val = check_termination(w, on_schedule);
      if (info->status_val != ORV_UNFINISHED) break;
      /* on a copy: the iterate goes on unchanged when the attempt is refused */
      if (w->polish_work && _orv_polish_attempt(w, i)) {
        info->status_val = ORV_SOLVED;
        break;
      }
      if (stgs->time_limit_secs != 0 && _orv_tocq(&solve_timer) > stgs->time_limit_secs * 1e3) {
        w->time_limit_hit = 1;
        break;
      }
      if (on_schedule && stgs->collapse_stop && _orv_collapse_check(w)) break;
    }
    if (check && stgs->verbose && first_check_from(i, check_interval, SUMMARY_INTERVAL)) {
      populate_residual_struct(w, i);
      print_summary(w, i, &solve_timer);
    }
    if (on_schedule && stgs->adaptive_scale && !_orv_accel_trial_holds_scale(w)) {
      if (update_scale(w, i - w->scale_clock_offset) != 0)
        return failure(w, m, n, sol, info, ORV_FAILED, "error in update_scale", "failure");
    }
    if (check) update_dual(w);
    if (w->aa_work && accel_iter && w->aa_norm > 0) {
      if (_orv_accel_safeguarded(w) && aa_safeguard(w->v, w->v_prev, w->aa_work) < 0) {
        w->rejected_accel_steps += 1;
      } else {
        w->accepted_accel_steps += 1;
      }
    }
    if (w->drift_work && _orv_drift_step(w, i, w->aa_work && accel_iter, on_schedule) && w->aa_work)
      aa_reset(w->aa_work);
    if (check) _orv_accel_trial_check(w, i);
    if (w->csv_file) {
      populate_residual_struct(w, i);
      _orv_log_data_to_csv(w, i, &solve_timer);
    }
  }
  finalize_solve(w, sol, info, i, &solve_timer, &times);
  return info->status_val;
}
