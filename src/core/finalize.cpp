/* Turning the homogeneous iterates into the caller's result: solution or
 * certificate, status, information record and console summary. */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "accel/aa.h"
#include "core/drift.h"
#include "core/polish.h"
#include "core/work.h"
#include "diagnostics/diagnostics.h"
#include "kernels/blas.h"
#include "kernels/kernels.h"
#include "normalize/normalize.h"
#include "platform/platform.h"

static const int RULE_LEN = 66;

void _orv_print_rule(void) {
  for (int i = 0; i < RULE_LEN; ++i) orv_printf("-");
}

void _orv_close_csv(OrvWork *w) {
  if (w->csv_file) {
    std::fclose(w->csv_file);
    w->csv_file = nullptr;
  }
}

static void print_rule_line(void) {
  _orv_print_rule();
  orv_printf("\n");
}

static void fill(orv_float *v, orv_int len, orv_float value) {
  for (orv_int i = 0; i < len; ++i) v[i] = value;
}

static void copy_aa_stats(const OrvWork *w, OrvInfo *info) {
  std::memset(&info->aa_stats, 0, sizeof(info->aa_stats));
  info->aa_stats.last_aa_norm = NAN;
  const AaWork *a = w->aa_work;
  if (!a) return;
  info->aa_stats.iter = a->iter;
  info->aa_stats.n_accept = a->n_accept;
  info->aa_stats.n_reject_lapack = a->n_reject_lapack;
  info->aa_stats.n_reject_rank0 = a->n_reject_rank0;
  info->aa_stats.n_reject_nonfinite = a->n_reject_nonfinite;
  info->aa_stats.n_reject_weight_cap = a->n_reject_weight_cap;
  info->aa_stats.n_safeguard_reject = a->n_safeguard_reject;
  info->aa_stats.last_rank = a->last_rank;
  info->aa_stats.last_aa_norm = a->last_aa_norm;
  info->aa_stats.last_regularization = a->last_regularization;
}

static orv_float *ensure_array(orv_float **slot, orv_int len) {
  if (!*slot && len > 0) *slot = orv_alloc<orv_float>((size_t)len);
  return *slot;
}

void print_summary(OrvWork *w, orv_int iter, OrvTimer *solve_timer) {
  const OrvResiduals *r = w->residuals;
  orv_printf("%*i|", 6, (int)iter);
  orv_printf("%*.2e ", 9, r->res_pri);
  orv_printf("%*.2e ", 9, r->res_dual);
  orv_printf("%*.2e ", 9, r->gap);
  orv_printf("%*.2e ", 9, (r->pobj + r->dobj) / 2);
  orv_printf("%*.2e ", 9, w->settings->scale);
  orv_printf("%*.2e ", 9, (_orv_tocq(solve_timer) + w->setup_time) / 1e3);
  orv_printf("\n");
}

static void print_footer(const OrvInfo *info) {
  print_rule_line();
  orv_printf("status:  %s\n", info->status);
  orv_printf("timings: total: %1.2es = setup: %1.2es + solve: %1.2es\n",
             (info->setup_time + info->solve_time) / 1e3, info->setup_time / 1e3,
             info->solve_time / 1e3);
  orv_printf("\t lin-sys: %1.2es, cones: %1.2es, accel: %1.2es\n", info->lin_sys_time / 1e3,
             info->cone_time / 1e3, info->accel_time / 1e3);
  print_rule_line();
  orv_printf("objective = %.6f", (info->pobj + info->dobj) / 2);
  if (info->status_val == ORV_SOLVED_INACCURATE || info->status_val == ORV_UNBOUNDED_INACCURATE ||
      info->status_val == ORV_INFEASIBLE_INACCURATE) {
    orv_printf(" (inaccurate)");
  }
  orv_printf("\n");
  print_rule_line();
}

/* x, y, s divided by tau. */
static void set_solved(const OrvResiduals *r, OrvSolution *sol, OrvInfo *info, orv_int m,
                       orv_int n) {
  orv_float inv_tau = safe_recip(r->tau);
  orv_scal(n, inv_tau, sol->x);
  orv_scal(m, inv_tau, sol->y);
  orv_scal(m, inv_tau, sol->s);
  info->res_pri = r->res_pri;
  info->res_dual = r->res_dual;
  info->gap = r->gap;
  info->pobj = r->xt_p_x / 2 + r->ctx;
  info->dobj = -r->xt_p_x / 2 - r->bty;
  std::snprintf(info->status, sizeof(info->status), "solved");
}

/* y scaled to b'y = -1: a certificate that no x satisfies Ax + s = b, s in K. */
static void set_infeasible(const OrvResiduals *r, OrvSolution *sol, OrvInfo *info, orv_int m,
                           orv_int n) {
  orv_scal(m, -1.0 / r->bty_tau, sol->y);
  fill(sol->x, n, NAN);
  fill(sol->s, m, NAN);
  info->pobj = INFINITY;
  info->dobj = INFINITY;
  info->res_pri = info->res_dual = info->gap = NAN;
  std::snprintf(info->status, sizeof(info->status), "infeasible");
}

/* x and s scaled to c'x = -1: a direction of unbounded descent. */
static void set_unbounded(const OrvResiduals *r, OrvSolution *sol, OrvInfo *info, orv_int m,
                          orv_int n) {
  orv_float f = -1.0 / r->ctx_tau;
  orv_scal(n, f, sol->x);
  orv_scal(m, f, sol->s);
  fill(sol->y, m, NAN);
  info->pobj = -INFINITY;
  info->dobj = -INFINITY;
  info->res_pri = info->res_dual = info->gap = NAN;
  std::snprintf(info->status, sizeof(info->status), "unbounded");
}

/* At an iteration or time limit: which residuals are above their tolerances
 * and by how much, and what the scale adaptation did over the solve, so that
 * a caller can tell a slow finish from a scale that never settled. */
static void print_limit_report(const OrvWork *w, orv_int iter) {
  const OrvResiduals *r = w->residuals;
  const OrvSettings *stgs = w->settings;
  orv_printf("%s after %li iterations; above tolerance:\n",
             w->time_limit_hit ? "time limit reached"
             : w->collapsed    ? "tau collapsed (no movement over the last checks)"
                               : "iteration limit reached",
             (long)iter);
  orv_float scales[3];
  const bool measured = _orv_tau_measures_point(r->tau);
  if (measured) {
    _orv_tolerance_scales(w, &scales[0], &scales[1], &scales[2]);
  } else {
    orv_printf("\ttau %.2e has collapsed: the residuals measure no point\n", r->tau);
  }
  const orv_float values[3] = {r->res_pri, r->res_dual, r->gap};
  const char *names[3] = {"primal residual", "dual residual", "duality gap"};
  int above = measured ? 0 : -1;
  for (int k = 0; measured && k < 3; ++k) {
    orv_float tol = stgs->eps_abs + stgs->eps_rel * scales[k];
    if (std::isfinite(values[k]) && std::isfinite(tol) && values[k] < tol) continue;
    above += 1;
    if (tol > 0 && std::isfinite(values[k])) {
      orv_printf("\t%s %.2e > %.2e (%.1fx)\n", names[k], values[k], tol, values[k] / tol);
    } else {
      orv_printf("\t%s %.2e, tolerance %.2e\n", names[k], values[k], tol);
    }
  }
  if (measured && stgs->row_tolerances && w->row_terms) {
    OrvRowRatios q = _orv_row_tolerance_ratios(w, w->sol->x, w->sol->y, w->sol->s, r->tau);
    if (q.row >= 0 && !(q.row_ratio < 1)) {
      above += 1;
      orv_printf("\tprimal residual of row %li against its own terms: %.1fx its tolerance\n",
                 (long)q.row, q.row_ratio);
    }
    if (q.col >= 0 && !(q.col_ratio < 1)) {
      above += 1;
      orv_printf("\tdual residual of column %li against its own terms: %.1fx its tolerance\n",
                 (long)q.col, q.col_ratio);
    }
  }
  if (!above) orv_printf("\tnone (the last check came before the limit)\n");
  if (stgs->adaptive_scale) {
    orv_printf("\tscale %.2e -> %.2e: %li updates, %li undone, %li bounds released\n",
               w->scale_guard.start_scale, stgs->scale, (long)w->scale_updates,
               (long)w->scale_guard.undos, (long)w->scale_guard.releases);
    if (w->scale_guard.refusals > 0)
      orv_printf("\tchanges refused, the system not factoring with their weights: %li\n",
                 (long)w->scale_guard.refusals);
  } else {
    orv_printf("\tscale %.2e, not adapted (adaptive_scale off)\n", stgs->scale);
  }
  /* the drift watch runs whether the scale adapts or not */
  if (w->drift_work)
    orv_printf("\tjumps along a steady drift: %li\n", (long)_orv_drift_jumps(w->drift_work));
  if (w->accel_trial.saved_v) {
    static const char *verdicts[] = {"undone", "the settings' mode from its end", "kept",
                                     "kept, later given up"};
    const orv_int v = w->accel_trial.verdict;
    orv_printf("\tacceleration trial: %s\n", v >= 0 && v <= 3 ? verdicts[v] : "no verdict");
  }
}

static void append_limit_suffix(const OrvWork *w, OrvInfo *info) {
  const char *suffix = w->time_limit_hit ? " (inaccurate - reached time_limit_secs)"
                       : w->collapsed    ? " (inaccurate - tau collapsed)"
                                         : " (inaccurate - reached max_iters)";
  size_t len = std::strlen(info->status);
  std::snprintf(info->status + len, sizeof(info->status) - len, "%s", suffix);
}

/* At a limit the iterates may lean towards a ray (kappa > tau) that is no
 * ray at all: a bounded box with a bound of 1e7 or more keeps tau near 1/U,
 * and x = 1, s = (1/U, 1) of 0 <= x <= U looks like one while its scale
 * row's residual times the bound is of the order of c'x.  A guess whose
 * weighed certificate residual is beyond FAR_GUESS times eps_infeas (or a
 * tolerance smaller than the default's) proves
 * nothing, and the point goes on to be reported as an inaccurate solution
 * (or a failure without tau). */
static const orv_float FAR_GUESS = 100.0;

static orv_float far_guess_cutoff(orv_float eps_infeas) {
  /* eps_infeas = 0 asks never to confirm a certificate, not to refuse every
   * guess: the default tolerance stands in for it then */
  return FAR_GUESS * (eps_infeas > 1e-7 ? eps_infeas : 1e-7);
}

static bool ray_guess_is_far(orv_float weighed_residual, orv_float eps_infeas) {
  return !(weighed_residual < far_guess_cutoff(eps_infeas));
}

void finalize_solve(OrvWork *w, OrvSolution *sol, OrvInfo *info, orv_int iter,
                    OrvTimer *solve_timer, const OrvStepTimes *times) {
  orv_int m = w->data->m, n = w->data->n;
  const OrvResiduals *r = w->residuals;
  if (w->csv_file) {
    populate_residual_struct(w, iter);
    _orv_log_data_to_csv(w, iter, solve_timer);
  }
  if (w->settings->verbose) {
    populate_residual_struct(w, iter);
    print_summary(w, iter, solve_timer);
  }
  if (!ensure_array(&sol->x, n) || !ensure_array(&sol->y, m) || !ensure_array(&sol->s, m)) {
    /* Without somewhere to put the result there is no result to report. */
    orv_printf("ERROR: could not allocate the solution arrays\n");
    info->status_val = ORV_FAILED;
    std::snprintf(info->status, sizeof(info->status), "failure");
    _orv_close_csv(w);
    orv_end_interrupt_listener();
    return;
  }
  std::memcpy(sol->x, w->u, sizeof(orv_float) * (size_t)n);
  std::memcpy(sol->y, w->u + n, sizeof(orv_float) * (size_t)m);
  std::memcpy(sol->s, w->slack + n, sizeof(orv_float) * (size_t)m);
  if (w->settings->normalize) denormalize_solution(w->normalization, sol);
  populate_residual_struct(w, iter);

  orv_float sigma = _orv_norm_inf(sol->s, m);
  orv_float eta = _orv_norm_inf(sol->y, m);
  orv_float comp = std::fabs(orv_dot(m, sol->s, sol->y));

  info->setup_time = w->setup_time;
  info->iter = iter;
  info->res_infeas = r->res_infeas;
  info->res_unbdd_a = r->res_unbdd_a;
  info->res_unbdd_p = r->res_unbdd_p;
  info->scale = w->settings->scale;
  info->scale_updates = w->scale_updates;
  info->rejected_accel_steps = w->rejected_accel_steps;
  info->accepted_accel_steps = w->accepted_accel_steps;
  copy_aa_stats(w, info);
  info->comp_slack = comp;
  /* an accepted polish replaces the point whose complementarity this is */
  const bool interrupted = info->status_val == ORV_SIGINT;
  if (!interrupted && !_orv_polish_accepted_early(w->polish_work) &&
      comp > 1e-5 * (sigma > eta ? sigma : eta)) {
    orv_printf("WARNING - large complementary slackness residual: %f\n", comp);
  }

  switch (info->status_val) {
    case ORV_SOLVED:
      set_solved(r, sol, info, m, n);
      break;
    case ORV_INFEASIBLE:
      set_infeasible(r, sol, info, m, n);
      break;
    case ORV_UNBOUNDED:
      set_unbounded(r, sol, info, m, n);
      break;
    case ORV_SIGINT: /* with keep_interrupted_iterate: the last iterate */
      if (r->tau > 0) {
        set_solved(r, sol, info, m, n);
      } else { /* heading for a certificate: no point to report */
        fill(sol->x, n, NAN);
        fill(sol->y, m, NAN);
        fill(sol->s, m, NAN);
        info->pobj = info->dobj = info->res_pri = info->res_dual = info->gap = NAN;
      }
      std::snprintf(info->status, sizeof(info->status), "interrupted");
      orv_printf("Failure:%s\n", "interrupted");
      break;
    default: /* a limit was reached: decide from the iterates */
      if (r->kap > r->tau && r->bty_tau < 0 && r->ctx_tau > r->bty_tau &&
          !ray_guess_is_far(_orv_infeasible_residual(w, far_guess_cutoff(w->settings->eps_infeas)),
                            w->settings->eps_infeas)) {
        info->status_val = ORV_INFEASIBLE_INACCURATE;
        set_infeasible(r, sol, info, m, n);
      } else if (r->kap > r->tau && r->ctx_tau < 0 &&
                 !ray_guess_is_far(_orv_unbounded_residual(w, far_guess_cutoff(w->settings->eps_infeas)),
                                   w->settings->eps_infeas)) {
        info->status_val = ORV_UNBOUNDED_INACCURATE;
        set_unbounded(r, sol, info, m, n);
      } else if (r->tau > 0) {
        info->status_val = ORV_SOLVED_INACCURATE;
        set_solved(r, sol, info, m, n);
      } else {
        orv_printf("ERROR: could not determine problem status.\n");
        info->status_val = ORV_FAILED;
        std::snprintf(info->status, sizeof(info->status), "failure");
      }
      append_limit_suffix(w, info);
      if (w->settings->verbose) print_limit_report(w, iter);
      break;
  }
  info->polish = 0;
  info->polish_time = 0;
  info->polish_attempts = 0;
  info->polish_iter = -1;
  if (w->settings->polish && !interrupted) _orv_polish(w, sol, info);
  info->row_ratio = info->column_ratio = NAN;
  if (w->row_terms && (info->status_val == ORV_SOLVED || info->status_val == ORV_SOLVED_INACCURATE)) {
    /* a polished point was measured already when it was accepted */
    OrvRowRatios q;
    if (!_orv_polish_point_ratios(w->polish_work, &q))
      q = _orv_row_tolerance_ratios(w, sol->x, sol->y, sol->s, 1.0);
    info->row_ratio = q.row_ratio;
    info->column_ratio = q.col_ratio;
  }
  info->tau = r->tau;
  info->collapsed = w->collapsed;
  info->accel_trial = w->accel_trial.verdict;
  info->solve_time = _orv_tocq(solve_timer);
  info->lin_sys_time = times->lin_sys_ms;
  info->cone_time = times->cone_ms;
  info->accel_time = times->accel_ms;
  if (w->settings->verbose) print_footer(info);
  _orv_close_csv(w);
  orv_end_interrupt_listener();
}

orv_int failure(OrvWork *w, orv_int m, orv_int n, OrvSolution *sol, OrvInfo *info,
                orv_int status, const char *message, const char *text) {
  _orv_close_csv(w);
  info->gap = info->res_pri = info->res_dual = info->pobj = info->dobj = NAN;
  info->iter = -1;
  info->status_val = status;
  info->solve_time = NAN;
  info->polish = 0;
  info->polish_time = 0;
  info->polish_attempts = 0;
  info->polish_iter = -1;
  info->row_ratio = info->column_ratio = NAN;
  info->tau = NAN;
  info->collapsed = 0;
  info->accel_trial = w->accel_trial.verdict;
  std::snprintf(info->status, sizeof(info->status), "%s", text);
  if (n > 0 && ensure_array(&sol->x, n)) fill(sol->x, n, NAN);
  if (m > 0 && ensure_array(&sol->y, m)) fill(sol->y, m, NAN);
  if (m > 0 && ensure_array(&sol->s, m)) fill(sol->s, m, NAN);
  copy_aa_stats(w, info);
  orv_printf("Failure:%s\n", message);
  orv_end_interrupt_listener();
  return status;
}
