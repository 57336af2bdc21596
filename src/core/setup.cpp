/* Workspace set-up and teardown. */
#include <cmath>
#include <climits>
#include <cstring>

#include "accel/aa.h"
#include "cones/cones.h"
#include "core/drift.h"
#include "core/polish.h"
#include "core/records.h"
#include "core/work.h"
#include "diagnostics/diagnostics.h"
#include "kernels/blas.h"
#include "kernels/kernels.h"
#include "linsys/linear_system.h"
#include "normalize/normalize.h"
#include "platform/platform.h"

/* Acceleration settings fixed by the solver. */
static const orv_float AA_SAFEGUARD_FACTOR = 1.0;
static const orv_float AA_MAX_WEIGHT_NORM = 1e10;

void set_diag_r(OrvWork *w) {
  orv_int n = w->data->n, m = w->cone_work->m, z = w->cone->z;
  orv_float scale = w->settings->scale;
  orv_float *r = w->diag_r;
  for (orv_int j = 0; j < n; ++j) r[j] = w->settings->rho_x;
  /* zero-cone rows carry a 1000x smaller weight: their dual is free */
  for (orv_int i = 0; i < z; ++i) r[n + i] = 1.0 / (1000.0 * scale);
  for (orv_int i = z; i < m; ++i) r[n + i] = 1.0 / scale;
  if (w->diag_scale) {
    for (orv_int i = 0; i < m; ++i) r[n + i] /= w->diag_scale[i];
  }
  r[n + m] = 10.0; /* tau weight */
}

OrvResiduals *init_residuals(const OrvData *d) {
  OrvResiduals *r = orv_alloc<OrvResiduals>(1);
  if (!r) return nullptr;
  size_t m = (size_t)d->m, n = (size_t)d->n;
  r->ax = orv_alloc<orv_float>(m);
  r->ax_s = orv_alloc<orv_float>(m);
  r->ax_s_btau = orv_alloc<orv_float>(m);
  r->px = orv_alloc<orv_float>(n);
  r->aty = orv_alloc<orv_float>(n);
  r->px_aty_ctau = orv_alloc<orv_float>(n);
  if (!r->ax || !r->ax_s || !r->ax_s_btau || !r->px || !r->aty || !r->px_aty_ctau) {
    free_residuals(r);
    return nullptr;
  }
  return r;
}

void free_residuals(OrvResiduals *r) {
  if (!r) return;
  orv_free(r->ax);
  orv_free(r->ax_s);
  orv_free(r->ax_s_btau);
  orv_free(r->px);
  orv_free(r->aty);
  orv_free(r->px_aty_ctau);
  orv_free(r);
}

static OrvSolution *alloc_solution(orv_int m, orv_int n) {
  OrvSolution *sol = orv_alloc<OrvSolution>(1);
  if (!sol) return nullptr;
  sol->x = orv_alloc<orv_float>((size_t)n);
  sol->y = orv_alloc<orv_float>((size_t)m);
  sol->s = orv_alloc<orv_float>((size_t)m);
  if (!sol->x || !sol->y || !sol->s) {
    _orv_free_sol(sol);
    return nullptr;
  }
  return sol;
}

/* BLAS and LAPACK take 32-bit sizes: the iterate length n + m + 1 and the
 * number of stored entries of A (whose largest magnitude goes through
 * idamax) bound every size handed to them, cone blocks included. */
static int check_blas_sizes(const OrvData *d) {
  if (d->n > INT32_MAX - d->m - 1) {
    orv_printf("ERROR: problem too large: n + m + 1 = %li exceeds the 32-bit BLAS/LAPACK limit %li\n",
               (long)(d->n + d->m + 1), (long)INT32_MAX);
    return -1;
  }
  orv_int anz = d->A->p[d->n];
  if (!orv_fits_blas_int(anz)) {
    orv_printf("ERROR: problem too large: nnz(A) = %li exceeds the 32-bit BLAS/LAPACK limit %li\n",
               (long)anz, (long)INT32_MAX);
    return -1;
  }
  return 0;
}

static void print_banner(const OrvData *d, const OrvCone *k, const OrvSettings *stgs) {
  _orv_print_rule();
  orv_printf("\n\t       ORV v" ORV_VERSION " - operator-splitting cone solver\n"
             "\tdirect linear system (dense or sparse), Anderson acceleration\n");
  _orv_print_rule();
  orv_printf("\n");
  orv_printf("problem:  variables n: %i, constraints m: %i\n", (int)d->n, (int)d->m);
  char *cone_text = _orv_get_cone_header(k);
  if (cone_text) {
    orv_printf("%s", cone_text);
    orv_free(cone_text);
  } else {
    orv_printf("cones: <unavailable>\n");
  }
  orv_printf("settings: eps_abs: %.1e, eps_rel: %.1e, eps_infeas: %.1e\n"
             "\t  alpha: %.2f, scale: %.2e, adaptive_scale: %i\n"
             "\t  max_iters: %i, normalize: %i, rho_x: %.2e\n",
             stgs->eps_abs, stgs->eps_rel, stgs->eps_infeas, stgs->alpha, stgs->scale,
             (int)stgs->adaptive_scale, (int)stgs->max_iters, (int)stgs->normalize, stgs->rho_x);
  if (stgs->acceleration_lookback != 0) {
    orv_printf("\t  acceleration_lookback: %i, acceleration_interval: %i\n",
               (int)stgs->acceleration_lookback, (int)stgs->acceleration_interval);
  }
  if (stgs->check_interval != ORV_DEFAULT_CHECK_INTERVAL) {
    orv_printf("\t  check_interval: %i\n", (int)stgs->check_interval);
  }
  if (stgs->time_limit_secs != 0) {
    orv_printf("\t  time_limit_secs: %.2e\n", stgs->time_limit_secs);
  }
  if (stgs->polish) {
    orv_printf("\t  polish: 1, polish_refine_iter: %i\n", (int)stgs->polish_refine_iter);
    if (stgs->polish_if_cheap) orv_printf("\t  polish_if_cheap: 1\n");
    if (stgs->polish_warm_start) orv_printf("\t  polish_warm_start: 1\n");
  }
  if (stgs->collapse_stop) orv_printf("\t  collapse_stop: 1\n");
  orv_printf("\t  compiled with openmp parallelization enabled\n");
}

/* The banner's last lines, once the linear system's form is known. */
static void print_lin_sys_line(const OrvWork *w, const OrvData *d) {
  orv_printf("lin-sys:  %s\n\t  nnz(A): %li, nnz(P): %li\n", orv_lin_sys_name(w->lin_sys),
             (long)d->A->p[d->n], (long)(d->P ? d->P->p[d->n] : 0));
}

/* A Ctrl-C seen between set-up stages ends set-up there (the caller
 * reads the flag to tell an interrupt from a refusal).  A flag that was
 * already set when set-up began belongs to a solve running alongside (the
 * flag is cleared only when no listener is active) and is left to it. */
static bool setup_interrupted(bool flag_at_start) {
  if (flag_at_start || !orv_interrupted()) return false;
  orv_printf("ERROR: set-up interrupted\n");
  return true;
}

/* Builds everything after the workspace record exists; on failure prints the
 * reason and returns -1, leaving a partial workspace for orv_finish. */
static int build_workspace(OrvWork *w, const OrvData *d, const OrvCone *k,
                           const OrvSettings *stgs, bool flag_at_start) {
  w->data = orv_alloc<OrvData>(1);
  if (!w->data || !_orv_deep_copy_data(w->data, d)) {
    orv_printf("ERROR: data copy failure\n");
    return -1;
  }
  w->cone = orv_alloc<OrvCone>(1);
  if (!w->cone || !_orv_deep_copy_cone(w->cone, k)) {
    orv_printf("ERROR: cone copy failure\n");
    return -1;
  }
  w->settings = orv_alloc<OrvSettings>(1);
  if (!w->settings || !_orv_deep_copy_stgs(w->settings, stgs)) {
    orv_printf("ERROR: settings copy failure\n");
    return -1;
  }
  if (setup_interrupted(flag_at_start)) return -1;
  OrvData *wd = w->data;
  OrvSettings *ws = w->settings;
  orv_int m = wd->m, n = wd->n;
  size_t l = (size_t)(n + m + 1);
  w->a_user_norm = _orv_norm_inf(wd->A->x, wd->A->p[n]);
  /* from the copy before the first projection rescales its bounds */
  w->box_bound_norm = 0.0;
  for (orv_int j = 0; j + 1 < w->cone->bsize; ++j) {
    orv_float lo = std::fabs(w->cone->bl[j]), hi = std::fabs(w->cone->bu[j]);
    if (std::isfinite(lo) && lo > w->box_bound_norm) w->box_bound_norm = lo;
    if (std::isfinite(hi) && hi > w->box_bound_norm) w->box_bound_norm = hi;
  }

  w->u = orv_alloc<orv_float>(l);
  w->ut = orv_alloc<orv_float>(l);
  w->v = orv_alloc<orv_float>(l);
  w->v_prev = orv_alloc<orv_float>(l);
  w->slack = orv_alloc<orv_float>(l);
  w->cb_solved = orv_alloc<orv_float>(l - 1);
  w->diag_r = orv_alloc<orv_float>(l);
  w->sol = alloc_solution(m, n);
  w->residuals = init_residuals(wd);
  w->b_user = orv_alloc<orv_float>((size_t)m);
  w->c_user = orv_alloc<orv_float>((size_t)n);
  /* rows and columns have terms of their own only where every cone is a
   * zero, nonnegative or box cone: the rows of a second-order or
   * semidefinite block are the entries of one vector or matrix (and held
   * one by one to their own terms, a control LMI took 42,400 iterations
   * instead of 28,675); elsewhere row_tolerances leaves the plain test alone */
  if (_orv_polish_applies(k)) {
    w->row_terms = orv_alloc<orv_float>((size_t)m);
    w->col_terms = orv_alloc<orv_float>((size_t)n);
    w->row_products = orv_alloc<orv_float>((size_t)m);
    w->col_products = orv_alloc<orv_float>((size_t)n);
    w->row_unscaled = orv_alloc<orv_float>((size_t)m);
    w->col_unscaled = orv_alloc<orv_float>((size_t)n);
    if (!w->row_terms || !w->col_terms || !w->row_products || !w->col_products ||
        !w->row_unscaled || !w->col_unscaled) {
      orv_printf("ERROR: work memory allocation failure\n");
      return -1;
    }
  }
  w->iterate_row_ratios_iter = -1; /* none computed */
  if (ws->adaptive_diag_scale) {
    if (ws->adaptive_scale) {
      w->diag_scale = orv_alloc<orv_float>((size_t)m);
      w->diag_scale_new = orv_alloc<orv_float>((size_t)m);
      if (!w->diag_scale || !w->diag_scale_new) {
        orv_printf("ERROR: work memory allocation failure\n");
        return -1;
      }
      for (orv_int i = 0; i < m; ++i) w->diag_scale[i] = 1.0;
    } else {
      /* per-row weights adapt only together with the scale */
      ws->adaptive_diag_scale = 0;
    }
  }
  if (!w->u || !w->ut || !w->v || !w->v_prev || !w->slack || !w->cb_solved || !w->diag_r ||
      !w->sol || !w->residuals || !w->b_user || !w->c_user) {
    orv_printf("ERROR: work memory allocation failure\n");
    return -1;
  }
  w->cone_work = _orv_init_cone(w->cone, m);
  if (!w->cone_work) {
    orv_printf("ERROR: init_cone failure\n");
    return -1;
  }
  if (setup_interrupted(flag_at_start)) return -1;
  w->setup_scale = ws->scale;
  set_diag_r(w);
  if (ws->normalize) {
    w->sol_normalized = alloc_solution(m, n);
    w->residuals_normalized = init_residuals(wd);
    if (!w->sol_normalized || !w->residuals_normalized) {
      orv_printf("ERROR: normalized work memory allocation failure\n");
      return -1;
    }
    w->normalization = _orv_normalize_a_p(wd->P, wd->A, wd->b, wd->c, w->cone_work,
                                          ws->psd_congruence != 0);
    if (!w->normalization) {
      orv_printf("ERROR: normalize_a_p failure\n");
      return -1;
    }
  } else {
    w->sol_normalized = w->sol;
    w->residuals_normalized = w->residuals;
    w->normalization = nullptr;
  }
  /* the box's scale row of the scaled A, which the infeasibility test
   * weighs a box shortfall with; A keeps its scaling from here on */
  w->box_row_max = 0.0;
  if (w->cone->bsize > 0) {
    orv_int t = w->cone->z + w->cone->l;
    for (orv_int j = 0; j < n; ++j)
      for (orv_int e = wd->A->p[j]; e < wd->A->p[j + 1]; ++e)
        if (wd->A->i[e] == t && std::fabs(wd->A->x[e]) > w->box_row_max)
          w->box_row_max = std::fabs(wd->A->x[e]);
  }
  if (setup_interrupted(flag_at_start)) return -1;
  orv_update(w, wd->b, wd->c);
  {
    SerialBlasHold serial; /* the formation opens a team where it pays */
    w->lin_sys = orv_lin_sys_init(wd->A, wd->P, w->diag_r, ws->linear_solver, nullptr);
  }
  if (!w->lin_sys) {
    orv_printf("ERROR: init_lin_sys_work failure\n");
    return -1;
  }
  if (ws->polish && _orv_polish_applies(k)) {
    /* the caller's box bounds: the cone workspace has rescaled its copy */
    /* the polish's KKT in the form of the iteration's linear system */
    OrvPolishForm form = w->lin_sys->form == ORV_LINEAR_SOLVER_DENSE ? ORV_POLISH_KKT_DENSE
                                                                     : ORV_POLISH_KKT_SPARSE;
    w->polish_work = _orv_init_polish(w, k, orv_lin_sys_bytes(w->lin_sys), form);
    if (!w->polish_work) {
      orv_printf("ERROR: work memory allocation failure\n");
      return -1;
    }
  }
  if (ws->drift_jump && _orv_drift_applies(k)) {
    w->drift_work = _orv_init_drift(k, d->n, d->m);
    if (!w->drift_work) {
      orv_printf("ERROR: work memory allocation failure\n");
      return -1;
    }
  }
  if (ws->verbose) print_lin_sys_line(w, d);
  if (setup_interrupted(flag_at_start)) return -1;
  if (ws->acceleration_lookback != 0) {
    w->aa_work = aa_init((orv_int)l, ws->acceleration_lookback, ws->acceleration_lookback,
                         ws->acceleration_type_1, ws->acceleration_regularization,
                         ws->acceleration_relaxation, AA_SAFEGUARD_FACTOR, AA_MAX_WEIGHT_NORM);
    if (!w->aa_work && ws->verbose) {
      orv_printf("WARN: aa_init returned NULL, no acceleration applied.\n");
    }
  }
  if (_orv_accel_trial_init(w, (orv_int)l) != 0) {
    orv_printf("ERROR: work memory allocation failure\n");
    return -1;
  }
  return 0;
}

OrvWork *orv_init(const OrvData *d, const OrvCone *k, const OrvSettings *stgs) {
  if (!d || !k || !stgs) {
    orv_printf("ERROR: Missing OrvData, OrvCone or OrvSettings input\n");
    return nullptr;
  }
  if (_orv_validate(d, k, stgs) != 0 || check_blas_sizes(d) != 0) return nullptr;

  orv_start_interrupt_listener();
  const bool flag_at_start = orv_interrupted() != 0;
  OrvTimer setup_timer;
  _orv_tic(&setup_timer);
  if (stgs->write_data_filename) {
    orv_printf("Writing raw problem data to %s\n", stgs->write_data_filename);
    _orv_write_data(d, k, stgs);
  }
  if (stgs->log_csv_filename) {
    orv_printf("Logging run data to %s\n", stgs->log_csv_filename);
  }
  OrvWork *w = orv_alloc<OrvWork>(1);
  if (stgs->verbose) print_banner(d, k, stgs);
  if (!w) {
    orv_printf("ERROR: allocating work failure\n");
    orv_end_interrupt_listener();
    return nullptr;
  }
  if (build_workspace(w, d, k, stgs, flag_at_start) != 0) {
    orv_finish(w);
    orv_end_interrupt_listener();
    return nullptr;
  }
  w->setup_time = _orv_tocq(&setup_timer);
  orv_end_interrupt_listener();
  return w;
}

void orv_finish(OrvWork *w) {
  if (!w) return;
  _orv_close_csv(w);
  if (w->cone_work) _orv_finish_cone(w->cone_work);
  orv_lin_sys_free(w->lin_sys);
  aa_finish(w->aa_work);
  _orv_accel_trial_free(w);
  orv_free(w->u);
  orv_free(w->ut);
  orv_free(w->v);
  orv_free(w->v_prev);
  orv_free(w->slack);
  orv_free(w->cb_solved);
  orv_free(w->b_user);
  orv_free(w->c_user);
  orv_free(w->diag_r);
  orv_free(w->diag_scale);
  orv_free(w->diag_scale_new);
  orv_free(w->row_terms);
  orv_free(w->col_terms);
  orv_free(w->row_products);
  orv_free(w->col_products);
  orv_free(w->row_unscaled);
  orv_free(w->col_unscaled);
  _orv_free_polish(w->polish_work);
  _orv_free_drift(w->drift_work);
  _orv_free_sol(w->sol);
  _orv_free_normalization(w->normalization);
  free_residuals(w->residuals);
  if (w->settings) {
    /* with normalize off these are aliases of sol and residuals */
    if (w->settings->normalize) {
      _orv_free_sol(w->sol_normalized);
      free_residuals(w->residuals_normalized);
    }
    _orv_free_stgs(w->settings);
  }
  if (w->cone) {
    _orv_free_cone_arrays(w->cone);
    orv_free(w->cone);
  }
  _orv_free_data(w->data);
  orv_free(w);
}
