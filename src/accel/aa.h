/* Anderson acceleration of the fixed-point iteration v <- F(v), type-I or
 * type-II, with a safeguard and statistics. */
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
/* -1 when the step was undone (f_new and x_new restored), else 0. */
orv_int aa_safeguard(orv_float *f_new, orv_float *x_new, AaWork *a);
void aa_reset(AaWork *a);
/* Accepts null. */
void aa_finish(AaWork *a);

#endif
