/* The solver workspace and the residual record shared by the iteration,
 * the termination tests, scale adaptation, the finalisation and the CSV log. */
#ifndef ORV_WORK_H
#define ORV_WORK_H

#include <cstdio>

#include "core/accel_trial.h"
#include "orv.h"
#include "platform/timer.h"

struct AaWork;
struct OrvLinSys;
struct OrvNormalization;
struct OrvConeWork;
struct OrvPolishWork;
struct OrvDriftWork;

/* Residuals of one iterate; x, y, s, tau, kappa are homogeneous (tau not
 * divided out) unless a field says otherwise. */
struct OrvResiduals {
  orv_int last_iter;
  orv_float xt_p_x;
  orv_float xt_p_x_tau;
  orv_float ctx;
  orv_float ctx_tau;
  orv_float bty;
  orv_float bty_tau;
  orv_float pobj;
  orv_float dobj;
  orv_float gap;
  orv_float tau;
  orv_float kap;
  orv_float res_pri;
  orv_float res_dual;
  orv_float res_infeas;
  orv_float res_unbdd_p;
  orv_float res_unbdd_a;
  orv_float *ax;          /* m: A x */
  orv_float *ax_s;        /* m: A x + s */
  orv_float *px;          /* n: P x */
  orv_float *aty;         /* n: A' y */
  orv_float *ax_s_btau;   /* m: A x + s - tau b */
  orv_float *px_aty_ctau; /* n: P x + A' y + tau c */
};

/* Per-solve safeguard of the scale adaptation: the last change of `scale`
 * still on trial (the scale before it and the mean log residual ratio that
 * asked for it), the range that rejected changes have left open, and for the
 * report at a limit the scale the solve started from and the changes undone. */
/* The log relative residuals (primal over its tolerance, dual over its
 * tolerance) at one residual check. */
struct OrvResidualMark {
  orv_int iter;
  orv_float log_rp;
  orv_float log_rd;
};

struct OrvScaleGuard {
  orv_int on_trial;
  orv_float prev_scale;
  orv_float trend;
  orv_float lowest;
  orv_float highest;
  orv_float start_scale;
  orv_int undos;
  /* the log relative residuals at the first check after the change on trial
   * (iter -1: that check is still to come) and at the start of a review */
  OrvResidualMark trial_mark;
  OrvResidualMark review_mark;
  /* a bound under review (1: waiting for v to settle, 2: measuring): the
   * scale that was undone, how fast the lagging residual fell while it was
   * on trial (log per iteration), the bound, the first iteration of the review
   * and how many bounds were released */
  orv_int reviewing;
  orv_float undone_scale;
  orv_float undone_rate;
  orv_float bound;
  orv_int review_from;
  orv_int releases;
  orv_int refusals; /* changes whose weights did not factor, refused */
};

/* The row_tolerances test's worst row and column: residual over tolerance
 * and index (-1 when there are none). */
struct OrvRowRatios {
  orv_float row_ratio;
  orv_int row;
  orv_float col_ratio;
  orv_int col;
};

struct OrvWork {
  orv_float setup_time;
  orv_int time_limit_hit;
  orv_float *u;
  orv_float *ut;
  orv_float *v;
  orv_float *v_prev;
  orv_float *slack;
  orv_float *cb_solved;
  orv_float *diag_r;
  orv_float *b_user;
  orv_float *c_user;
  orv_float b_user_norm;
  orv_float c_user_norm;
  orv_float a_user_norm;
  orv_float box_bound_norm; /* largest finite |bound| of the caller's box cone; 0 without */
  orv_float box_row_max; /* largest |entry| of the box's scale row in the scaled A; 0 without */
  orv_int infeas_hits;
  orv_int unbdd_hits;
  AaWork *aa_work;
  OrvData *data;
  OrvCone *cone;
  OrvSettings *settings;
  FILE *csv_file;
  OrvLinSys *lin_sys;
  OrvNormalization *normalization;
  OrvConeWork *cone_work;
  OrvResiduals *residuals;
  OrvResiduals *residuals_normalized;
  OrvSolution *sol;
  OrvSolution *sol_normalized;
  orv_float log_scale_sum;
  orv_int last_scale_update;
  /* iterations a change of the row factors alone waits for (row_backoff) */
  orv_int row_update_gap;
  /* iterations of the solve that were undone (an acceleration trial that
   * lost): the scale adaptation's clock runs this much behind the loop's */
  orv_int scale_clock_offset;
  orv_int log_scale_count;
  orv_int scale_updates;
  orv_float *diag_scale;
  orv_float *diag_scale_new;
  orv_float diag_scale_floor;
  OrvScaleGuard scale_guard;
  OrvAccelTrial accel_trial;
  orv_float setup_scale; /* the scale set-up started from (settings' scale is the current one) */
  orv_float aa_norm;
  orv_int rejected_accel_steps;
  orv_int accepted_accel_steps;
  /* each row's and each column's own terms (m and n): present when every
   * cone is a zero, nonnegative or box cone; with row_tolerances the
   * convergence test then holds rows and columns to them */
  orv_float *row_terms;
  orv_float *col_terms;
  orv_float *row_products; /* m: A x of the point the test reads */
  orv_float *col_products; /* n: P x + A'y */
  /* the point the test reads in the scaled data's units (y_i / D_i, x_j /
   * E_j), so that a pass over A or P divides once per row or column, not
   * once per entry */
  orv_float *row_unscaled; /* m */
  orv_float *col_unscaled; /* n */
  /* the ratios of the last check's iterate and the iteration they belong to
   * (-1: none yet in this solve), read by the termination test and the scale
   * adaptation of the same check */
  OrvRowRatios iterate_row_ratios;
  orv_int iterate_row_ratios_iter;
  OrvPolishWork *polish_work; /* present when polish is on and the cones allow it */
  OrvDriftWork *drift_work;   /* present when drift_jump is on and the cones allow it */
  /* the collapse stop (setting collapse_stop): the least progress measure
   * since the last movement, the checks since then and how many of them
   * had tau sunk; collapsed once the stop ended the solve */
  orv_float collapse_best;
  orv_int collapse_since;
  orv_int collapse_low;
  orv_int collapsed;
};

/* Validation of data, cone and settings before set-up; prints the failing
 * check's message and the closing lines.  0 when valid, -1 otherwise. */
int _orv_validate(const OrvData *d, const OrvCone *k, const OrvSettings *stgs);

void set_diag_r(OrvWork *w);
/* Returns the scale and the per-row weights to their set-up values (scale
 * as set up, every row factor 1) and, when they had changed, re-factors the
 * linear system and forgets the acceleration memory.  0, or -1 when the
 * re-factorisation fails. */
int restore_setup_scale(OrvWork *w);
OrvResiduals *init_residuals(const OrvData *d);
void free_residuals(OrvResiduals *r);

/* Fills sol_normalized, residuals_normalized and (normalize on) sol and
 * residuals for iteration iter; once per iteration. */
void populate_residual_struct(OrvWork *w, orv_int iter);
void compute_residuals(OrvResiduals *r, orv_int m, orv_int n, orv_float scale);

/* Termination tests on the caller-space residuals of the last check:
 * ORV_SOLVED, ORV_UNBOUNDED, ORV_INFEASIBLE or ORV_UNFINISHED.  With
 * certificates, also the certificate tests, updating their consecutive-hit
 * counters; without, only the solved test. */
int check_termination(OrvWork *w, bool certificates);
/* the certificate residuals as the termination tests weigh them (NaN when
 * the iterate's c'x or b'y is not negative; at least cutoff, without the
 * pass over A, once the cheaper parts reach it) */
orv_float _orv_unbounded_residual(const OrvWork *w, orv_float cutoff);
orv_float _orv_infeasible_residual(const OrvWork *w, orv_float cutoff);

/* The relative scales prl, drl, grl that the convergence test weighs the
 * caller-space residuals of the last check by (tau divided out); only for a
 * tau that measures the point (below). */
void _orv_tolerance_scales(const OrvWork *w, orv_float *prl, orv_float *drl, orv_float *grl);
/* Whether tau is above the floor below which the residuals, divided by the
 * floor instead, no longer measure the point. */
bool _orv_tau_measures_point(orv_float tau);

/* The convergence test on residuals and their relative scales, tau divided
 * out: every residual finite and below eps_abs + eps_rel * its scale. */
bool _orv_meets_tolerances(const OrvSettings *stgs, orv_float res_pri, orv_float prl,
                           orv_float res_dual, orv_float drl, orv_float gap, orv_float grl);

/* The row_tolerances test of a caller-space point x, y, s (all times tau):
 * every row's primal residual and every column's dual residual within
 * tau eps_abs + eps_rel times that row's (column's) own terms, met when both
 * ratios of OrvRowRatios (above) are below 1.  Only with the work's
 * row_terms (zero, nonnegative and box cones), which it uses. */
OrvRowRatios _orv_row_tolerance_ratios(const OrvWork *w, const orv_float *x, const orv_float *y,
                                       const orv_float *s, orv_float tau);
/* The ratios of the iterate of the last residual check (sol at its tau),
 * computed once for that check's iteration.  Only with the work's row_terms. */
OrvRowRatios _orv_iterate_row_ratios(OrvWork *w);

/* Milliseconds spent in each step of one solve. */
struct OrvStepTimes {
  orv_float lin_sys_ms;
  orv_float cone_ms;
  orv_float accel_ms;
};

/* Ends a solve that left the loop at iteration iter with info->status_val in
 * {1, -1, -2, 0}: fills sol and info, prints the summary, closes the log and
 * stops the interrupt listener. */
void finalize_solve(OrvWork *w, OrvSolution *sol, OrvInfo *info, orv_int iter,
                    OrvTimer *solve_timer, const OrvStepTimes *times);

/* Ends a solve early (failed step or interrupt): NaN solution, status and
 * text in info, message printed.  Returns status. */
orv_int failure(OrvWork *w, orv_int m, orv_int n, OrvSolution *sol, OrvInfo *info,
                orv_int status, const char *message, const char *text);

/* Scale adaptation after a residual check; 0 or failure (-1). */
orv_int update_scale(OrvWork *w, orv_int iter);
/* Clears the safeguard of the scale adaptation for a new solve. */
void reset_scale_guard(OrvWork *w);

/* The collapse stop's state cleared for a new solve. */
void _orv_collapse_start(OrvWork *w);
/* At a check of the default schedule, after the termination tests: whether
 * tau has sunk below a thousandth at three quarters of the last 40 or more
 * such checks while neither the solved test's worst residual ratio nor a
 * certificate residual fell tenfold (the solve then ends, collapsed). */
bool _orv_collapse_check(OrvWork *w);

/* Sixty-six prints of "-": the rules of the banner, the table and the summary. */
void _orv_print_rule(void);

/* Closes the CSV log if it is open. */
void _orv_close_csv(OrvWork *w);

/* cb_solved = the linear system's solution for (c, -b) with the current
 * (scaled) data; its status is not checked, as a failed factor also shows in
 * the iteration's own solves. */
void _orv_solve_cb(OrvWork *w);

/* One progress-table row. */
void print_summary(OrvWork *w, orv_int iter, OrvTimer *solve_timer);

#endif
