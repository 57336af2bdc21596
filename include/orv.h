/* Public records and entry points of the ORV cone solver.
 *
 * A problem is: minimise 1/2 x'Px + c'x subject to Ax + s = b, s in K.
 * Every counting or indexing integer is a 64-bit signed integer and every
 * real an IEEE double.  All arrays referenced by these records come from and
 * return to the platform's raw allocator (orv_calloc / orv_free). */
#ifndef ORV_H
#define ORV_H

#include <cstddef>
#include <cstdint>

typedef int64_t orv_int;
typedef double orv_float;

#define ORV_VERSION "3.3.2"
#define ORV_LIN_SYS_NAME "dense-direct-cholesky"

/* Forms of the linear system (OrvSettings.linear_solver): AUTO chooses by
 * the predicted cost of each; the others force one. */
#define ORV_LINEAR_SOLVER_AUTO 0
#define ORV_LINEAR_SOLVER_DENSE 1
#define ORV_LINEAR_SOLVER_SPARSE_KKT 2
#define ORV_LINEAR_SOLVER_SPARSE_REDUCED 3

/* Status codes reported in OrvInfo.status_val. */
enum {
  ORV_SOLVED = 1,
  ORV_SOLVED_INACCURATE = 2,
  ORV_UNBOUNDED = -1,
  ORV_UNBOUNDED_INACCURATE = -6,
  ORV_INFEASIBLE = -2,
  ORV_INFEASIBLE_INACCURATE = -7,
  ORV_FAILED = -4,
  ORV_SIGINT = -5,
  ORV_UNFINISHED = 0
};

/* Sparse matrix in compressed sparse column form.  Column j holds entries
 * p[j] .. p[j+1]-1; entries within a column need not be sorted. */
struct OrvMatrix {
  orv_float *x; /* values, nnz = p[n] */
  orv_int *i;   /* row index of each value */
  orv_int *p;   /* column pointers, n + 1 entries, p[0] = 0 */
  orv_int m;    /* rows */
  orv_int n;    /* columns */
};

struct OrvData {
  orv_int m;    /* constraint rows */
  orv_int n;    /* variables */
  OrvMatrix *A; /* m x n, required */
  OrvMatrix *P; /* n x n upper triangle, or null for no quadratic term */
  orv_float *b; /* m */
  orv_float *c; /* n */
};

/* Cone description.  Rows are laid out in this order: zero, nonnegative,
 * box (scale entry t first), second-order, real semidefinite, complex
 * semidefinite, primal exponential, dual exponential, power. */
struct OrvCone {
  orv_int z;      /* zero cone length (primal zero, dual free) */
  orv_int l;      /* nonnegative orthant length */
  orv_float *bu;  /* box upper bounds, bsize - 1 entries */
  orv_float *bl;  /* box lower bounds, bsize - 1 entries */
  orv_int bsize;  /* box block length including t; 0 for no box */
  orv_int *q;     /* second-order cone lengths */
  orv_int qsize;
  orv_int *s;     /* real semidefinite matrix orders */
  orv_int ssize;
  orv_int *cs;    /* complex semidefinite matrix orders */
  orv_int cssize;
  orv_int ep;     /* primal exponential cones */
  orv_int ed;     /* dual exponential cones */
  orv_float *p;   /* power cone parameters in [-1, 1]; negative = dual */
  orv_int psize;
};

/* Iterations between residual checks unless check_interval says otherwise. */
static const orv_int ORV_DEFAULT_CHECK_INTERVAL = 25;

struct OrvSettings {
  orv_int normalize;
  orv_float scale;
  orv_int adaptive_scale;
  orv_int adaptive_diag_scale;
  orv_float rho_x;
  orv_int max_iters;
  orv_float eps_abs;
  orv_float eps_rel;
  orv_float eps_infeas;
  orv_float alpha;
  orv_float time_limit_secs;
  orv_int verbose;
  orv_int warm_start;
  orv_int acceleration_lookback;
  orv_int acceleration_interval;
  orv_int acceleration_type_1;
  orv_float acceleration_regularization;
  orv_float acceleration_relaxation;
  const char *write_data_filename;
  const char *log_csv_filename;
  /* Non-zero: guess the active constraints and solve their KKT system, at
   * residual checks once the iterate is close (stopping the solve when the
   * polished point meets the tolerances) and after a solve that ends solved
   * (or solved at a limit); zero, nonnegative and box cones only.  Off by
   * default. */
  orv_int polish;
  orv_int polish_refine_iter; /* iterative-refinement steps of that solve */
  /* What a solve keeps from the solves before it on the same workspace.  By
   * default the acceleration memory, the adapted scale and the per-row
   * weights carry over.  Non-zero reset_acceleration: each solve starts
   * with an empty acceleration memory.  Non-zero reset_scale: each solve
   * starts from the set-up scale and per-row weights (the linear system is
   * re-factored when they had changed, and the memory is then forgotten
   * too) and with the cone projections' search starts of a new workspace,
   * so that a re-solve runs as on a freshly set-up workspace. */
  orv_int reset_acceleration;
  orv_int reset_scale;
  /* Form of the linear system: ORV_LINEAR_SOLVER_AUTO (default), _DENSE
   * (dense reduced Cholesky), _SPARSE_KKT (sparse L D L' of the KKT
   * matrix) or _SPARSE_REDUCED (sparse Cholesky of the reduced matrix). */
  orv_int linear_solver;
  /* Non-zero: a solve stopped by a keyboard interrupt returns its last
   * iterate as the limits do (mapped to the caller's space, with its
   * objectives, residuals, iterations and times), still with status
   * ORV_SIGINT; an iterate heading for a certificate (tau <= 0) is NaN.
   * Zero (default): x, y, s and those values are NaN. */
  orv_int keep_interrupted_iterate;
  /* Non-zero: once the primal and dual residuals both meet their tolerances
   * and the duality gap does not, scale adaptation balances the gap's two
   * parts, |y'(Ax + s - b)| and |x'(Px + A'y + c)|, instead of the
   * residuals (which no longer need it).  Off by default. */
  orv_int gap_balance;
  /* Non-zero: "solved" also needs every row's primal residual and every
   * column's dual residual below eps_abs + eps_rel times that row's (that
   * column's) own terms: |b_i|, |s_i| and sum_j |A_ij x_j| for row i; |c_j|,
   * sum_k |P_jk x_k| and sum_i |A_ij y_i| for column j.  The plain tests
   * weigh every row by the largest terms of the whole problem, so where
   * rows' magnitudes span decades a small row may stay violated by a share
   * of its own size (a capacity of 0.9 exceeded by 0.02 beside capacities
   * of 1e5) and the objective move far more than the tolerances suggest.
   * This test does not change when a row or a column is rescaled, and the
   * scale adaptation then balances the worst row against the worst column.
   * Only problems whose cones are all zero, nonnegative or box cones: the
   * rows of a larger cone are entries of one vector or matrix.  Off by
   * default. */
  orv_int row_tolerances;
  /* Iterations between residual checks (ORV_DEFAULT_CHECK_INTERVAL).  A check computes the
   * residuals, tests termination, polls for an interrupt and reads the
   * clock for the time limit; the scale is adapted and a polish attempted
   * only at checks.  It costs about two products with A and one with P,
   * and a solve stops on average half an interval after it has converged:
   * short solves gain from checking more often, long ones from less. */
  orv_int check_interval;
  /* Non-zero, on problems of zero and nonnegative cones: when the iteration
   * has become a walk at a constant step (coordinates whose steps, and those
   * of the cone projection's argument, agree to a thousandth 50 iterations
   * apart, with one residual held to a thousandth over three checks), those
   * coordinates jump to just past the first sign change of that argument,
   * where the walk would have taken them.  Off by default. */
  orv_int drift_jump;
  /* Non-zero: end a solve early when the homogeneous scale tau has sunk
   * below a thousandth of its start at three quarters of the checks over
   * the last 1,000 iterations or more, while neither the residuals of the
   * solved test nor a certificate residual fell tenfold.  A solution of
   * size U beside data of size 1 (a wide bound that the solution reaches)
   * keeps tau near 1/U and crawls to the iteration limit; a caller that can
   * solve again with x and s divided by U loses nothing by stopping it.
   * The status then ends in " (inaccurate - tau collapsed)" and
   * OrvInfo.collapsed is 1.  Off by default. */
  orv_int collapse_stop;
  /* Non-zero, with polish on: a point the iteration has solved is polished
   * only when the polish's predicted cost, with that of the attempts during
   * the iteration, stays within the share of the iterations' cost those
   * attempts may take, and so is a point the time limit leaves (the
   * caller's time is up); a point max_iters leaves is always polished.  A
   * short re-solve (a control loop's dozen iterations) then returns its
   * solution as it is instead of paying a third more for exactness beyond
   * the tolerances.  Off by default: a solved point is always polished. */
  orv_int polish_if_cheap;
  /* Non-zero, with polish on: a warm-started solve first polishes its
   * starting point (the active rows its duals and slacks show, as an attempt
   * during the iteration reads them) and returns the polished point after no
   * iteration when it meets the tolerances.  A re-solve after a small change
   * of b or c (a control loop's step) whose active set is the previous
   * solution's is then one KKT solve, the factorisation kept from the
   * solves before when the set has not changed.  The attempt is made only
   * when its predicted cost stays within half that of the previous solve's
   * iterations; a refused point leaves the iteration exactly as without
   * it.  Off by default. */
  orv_int polish_warm_start;
  /* Non-zero: each cold solve tries the acceleration in an aggressive mode
   * (a step every iteration, no check of each step) for 50 iterations after
   * measuring 50 in the settings' mode (from iteration 25), keeps it when
   * the residuals fell at least twice as fast, and otherwise undoes the
   * trial (the solve then goes on exactly as without it, 50 iterations
   * later) or, when it did better than the settings' mode, goes on from
   * there in that mode; a kept mode is judged again later.  Off by
   * default. */
  orv_int acceleration_trial;
  /* Non-zero: the set-up equilibration scales each real semidefinite block
   * by a congruence T S T with one factor per coordinate (the rows of entry
   * (i, j) by t_i t_j), not by one factor for the whole block, so that a
   * block whose coordinates differ in size by orders of magnitude is
   * balanced inside.  Off by default. */
  orv_int psd_congruence;
  /* Non-zero: from iteration 1,000 on, each change of the row factors alone
   * (the scale staying) doubles the iterations the next such change waits
   * for, from the 100 that every change waits, until a change of the scale
   * starts the count again.  Late in a long solve whose scale has settled,
   * the factors the residual ratios ask for can move from row to row
   * instead of settling, and each change re-weights the iteration's metric
   * and empties the acceleration memory: a chain of 700 power cones
   * re-weighted 174 times in 30,000 iterations with its residuals held near
   * 1e-5.  Off by default. */
  orv_int row_backoff;
};

struct OrvSolution {
  orv_float *x; /* n */
  orv_float *y; /* m */
  orv_float *s; /* m */
};

struct OrvAaStats {
  orv_int iter;
  orv_int n_accept;
  orv_int n_reject_lapack;
  orv_int n_reject_rank0;
  orv_int n_reject_nonfinite;
  orv_int n_reject_weight_cap;
  orv_int n_safeguard_reject;
  orv_int last_rank;
  orv_float last_aa_norm;
  orv_float last_regularization;
};

struct OrvInfo {
  orv_int iter;
  char status[128];
  char lin_sys_solver[128];
  orv_int status_val;
  orv_int scale_updates;
  orv_float pobj;
  orv_float dobj;
  orv_float res_pri;
  orv_float res_dual;
  orv_float gap;
  orv_float res_infeas;
  orv_float res_unbdd_a;
  orv_float res_unbdd_p;
  orv_float setup_time; /* ms */
  orv_float solve_time; /* ms */
  orv_float scale;
  orv_float comp_slack;
  orv_int rejected_accel_steps;
  orv_int accepted_accel_steps;
  OrvAaStats aa_stats;
  orv_float lin_sys_time; /* ms */
  orv_float cone_time;    /* ms */
  orv_float accel_time;   /* ms */
  orv_int polish;         /* 1 accepted, 0 not attempted, -1 rejected */
  orv_float polish_time;  /* ms, all attempts of the solve */
  orv_int polish_attempts; /* polishes tried: during the iteration and after it */
  orv_int polish_iter;     /* iteration of the accepted polish, -1 without one */
  /* The returned point's worst row and column against their own terms (the
   * row_tolerances test, whether or not it is on): residual over
   * eps_abs + eps_rel * terms; NaN when the cones are not all zero,
   * nonnegative or box cones, or the point is not a solution. */
  orv_float row_ratio;
  orv_float column_ratio;
  /* tau of the returned iterate in the scaled embedding (1 at a cold
   * start; near 0 for a certificate or a collapsed solve) and whether the
   * collapse stop ended the solve (1) or not (0) */
  orv_float tau;
  orv_int collapsed;
  /* the acceleration trial's verdict: -1 none (setting off, no acceleration,
   * or a solve that ended first), 0 undone, 1 the settings' mode from the
   * trial's end, 2 the aggressive mode kept, 3 kept and later given up */
  orv_int accel_trial;
};

struct OrvWork;

/* Fills a settings record with the defaults. */
void orv_set_default_settings(OrvSettings *stgs);

/* Validates and copies the problem, equilibrates it and factors the linear
 * system.  Returns null (after printing the reason) on failure. */
OrvWork *orv_init(const OrvData *d, const OrvCone *k, const OrvSettings *stgs);

/* Solves; the outcome is info->status_val.  Returns the status value. */
orv_int orv_solve(OrvWork *w, OrvSolution *sol, OrvInfo *info, orv_int warm_start);

/* Replaces b and/or c (null keeps the current vector). */
void orv_update(OrvWork *w, const orv_float *b, const orv_float *c);

/* Replaces the wall-clock limit of the following solves (seconds, 0 for
 * none) and returns the limit it replaced, so that a caller who timed its
 * own set-up can count that time against one solve and then restore the
 * setting.  A negative or non-finite limit changes nothing and returns -1. */
orv_float orv_set_time_limit(OrvWork *w, orv_float time_limit_secs);

/* Replaces the iteration limit of the following solves and returns the one
 * it replaced, so that a caller solving in stages can give a stage what the
 * stages before it left of one limit; a value below 1 changes nothing and
 * returns -1. */
orv_int orv_set_max_iters(OrvWork *w, orv_int max_iters);

/* Replaces the check interval of the following solves and returns the one
 * it replaced; a value below 1 changes nothing and returns -1. */
orv_int orv_set_check_interval(OrvWork *w, orv_int check_interval);

/* Turns the collapse stop of the following solves on (non-zero) or off
 * and returns the setting it replaced (0 or 1). */
orv_int orv_set_collapse_stop(OrvWork *w, orv_int collapse_stop);

/* Releases a workspace; null and partial workspaces are accepted. */
void orv_finish(OrvWork *w);

#endif
