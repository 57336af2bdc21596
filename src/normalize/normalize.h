/* Equilibration of A, P, b and c and the maps between the caller's space and
 * the scaled space:  Â = D A E,  P̂ = E P E,  b̂ = b_scale D b,  ĉ = c_scale E c. */
#ifndef ORV_NORMALIZE_H
#define ORV_NORMALIZE_H

#include "orv.h"

struct OrvConeWork;
struct OrvResiduals;

struct OrvNormalization {
  orv_float *row_scale; /* m, D */
  orv_float *col_scale; /* n, E */
  orv_int m;
  orv_int n;
  orv_float c_scale;
  orv_float b_scale;
  orv_float bc_factor;
  /* The factors that map iterates and residuals to the caller's space, kept
   * by _orv_keep_unscaling for the b_scale and c_scale it saw (kept_b,
   * kept_c; kept 0 before): x by E_j / b_scale, y by D_i / c_scale, row
   * residuals by (1 / b_scale) / D_i, column residuals by (1 / c_scale) /
   * E_j.  With other scales (or without the memory for them: one block,
   * from x_unscale, allocated at the first call) the factors are formed
   * where they are used. */
  orv_float *x_unscale;   /* n */
  orv_float *y_unscale;   /* m */
  orv_float *row_unscale; /* m */
  orv_float *col_unscale; /* n */
  orv_float kept_b;
  orv_float kept_c;
  orv_int kept;
};

/* Rewrites the values of A and P (P may be null) in place and returns the
 * factors; b and c are only read.  Null on allocation failure. */
OrvNormalization *_orv_normalize_a_p(OrvMatrix *P, OrvMatrix *A, const orv_float *b,
                                     const orv_float *c, const OrvConeWork *k);
/* Releases the factor arrays and the record; null-safe. */
void _orv_free_normalization(OrvNormalization *scal);

/* Forms the kept factors above for the current b_scale and c_scale (after
 * they change: set-up and every update). */
void _orv_keep_unscaling(OrvNormalization *scal);

/* Scaled space -> caller's space, in place. */
void denormalize_solution(const OrvNormalization *scal, OrvSolution *sol);
/* Caller's space -> scaled space, in place (exact inverse of the above). */
void normalize_warm_start(const OrvNormalization *scal, OrvSolution *sol);

/* Fills the caller-space residual record r from the scaled record rn (all
 * fields except the certificate residuals, which compute_residuals derives). */
void _orv_unnormalize_residuals(const OrvNormalization *scal, const OrvResiduals *rn,
                                OrvResiduals *r);

#endif
