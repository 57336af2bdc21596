/* Anderson acceleration of the fixed-point iteration v <- F(v), type-I or
 * type-II, with a safeguard and statistics.
 *
 * Measured against a restarted Halpern (anchored) iteration in its place:
 * v <- (k+1)/(k+2) (v + 2 (u - ut)) + 1/(k+2) anchor, the residual
 * ||u - ut|| taken in the diag_r metric, the anchor restarted at the
 * current iterate when that residual fell to 0.2 of the epoch's first, or
 * below 0.8 of it and rising, or after an epoch of 0.2 of all steps, and at
 * every scale change.  Same run, eps 1e-6 (exp/power 1e-4), solved / total
 * iterations, Anderson against Halpern (plain relaxed iteration): 12 SDP
 * families 11 / 97,925 against 10 / 231,800 (11 / 146,450); 5 exp/power 5 /
 * 2,550 against 3 / 6,125 (5 / 4,400); 36 planning models 18 / 109,975
 * against 16 / 110,150; 24 growth models 23 / 10,225 against 23 / 12,550;
 * staircase LP (eps_rel 0) n = 3,000-20,000 525-675 iterations against
 * 825-1,625, n = 15,000 the limit of 100,000.  Relaxation 1-1.9, checks
 * every 25 steps, restarts at the operator's output, no restarts, and
 * Anderson on top of the anchored steps were no better.  The one instance
 * it won (staircase n = 30,000: 1,225 against 29,725) is a walk at a
 * constant step at a degenerate vertex, the primal residual held at 4.2e-6
 * from iteration 1,500 on: the anchored run left that path by chance; the
 * drift jump (core/drift.cpp) is the mechanism for it. */
#ifndef ORV_AA_H
#define ORV_AA_H

#include "kernels/blas.h"
#include "orv.h"

struct AaWork {
  orv_int type1;
  orv_int mem;
  orv_int min_len;
  orv_int dim;
  orv_int iter;
  orv_int success;
  orv_int max_refine;
  orv_float relaxation;
  orv_float regularization;
  orv_float safeguard_factor;
  orv_float max_weight_norm;
  orv_float *x_prev;
  orv_float *f_prev;
  orv_float *g;
  orv_float norm_g;
  orv_float *g_prev;
  orv_float *Y;
  orv_float *S;
  orv_float *D;
  orv_float *col_norm_s;
  orv_float *col_norm_y;
  orv_float *qr;
  orv_float *qr_rhs_mat;
  orv_float *rhs;
  orv_float *tau;
  orv_float *work;
  blas_int lwork;
  blas_int *jpvt;
  orv_float *m1;
  orv_float *m2;
  blas_int *ipiv;
  orv_float *z;
  orv_float *c;
  orv_float *t;
  orv_float *gamma;
  orv_float *xr;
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

/* Null (after printing why) on invalid parameters or allocation failure. */
AaWork *aa_init(orv_int dim, orv_int mem, orv_int min_len, orv_int type1,
                orv_float regularization, orv_float relaxation, orv_float safeguard_factor,
                orv_float max_weight_norm);
/* f: map output (overwritten by the extrapolation), x: map input.  > 0: step
 * taken (norm of the weights), 0: nothing attempted, < 0: rejected and reset. */
orv_float aa_apply(orv_float *f, const orv_float *x, AaWork *a);
/* Records the pair (x, f = F(x)) as aa_apply does, without extrapolating
 * (f is left as it is): a memory filled this way makes its first step as
 * soon as it is used. */
void aa_record(const orv_float *f, const orv_float *x, AaWork *a);
/* -1 when the step was undone (f_new and x_new restored), else 0. */
orv_int aa_safeguard(orv_float *f_new, orv_float *x_new, AaWork *a);
void aa_reset(AaWork *a);
/* Accepts null. */
void aa_finish(AaWork *a);

#endif
