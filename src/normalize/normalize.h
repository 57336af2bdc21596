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
};

/* Rewrites the values of A and P (P may be null) in place and returns the
 * factors; b and c are only read.  Null on allocation failure.  With
 * psd_congruence each real semidefinite block is scaled by one factor per
 * coordinate (rows of entry (i, j) by t_i t_j), else by one per block. */
OrvNormalization *_orv_normalize_a_p(OrvMatrix *P, OrvMatrix *A, const orv_float *b,
                                     const orv_float *c, const OrvConeWork *k,
                                     bool psd_congruence = false);
/* Releases the factor arrays and the record; null-safe. */
void _orv_free_normalization(OrvNormalization *scal);

/* Scaled space -> caller's space, in place. */
void denormalize_solution(const OrvNormalization *scal, OrvSolution *sol);
/* Caller's space -> scaled space, in place (exact inverse of the above). */
void normalize_warm_start(const OrvNormalization *scal, OrvSolution *sol);

/* Fills the caller-space residual record r from the scaled record rn (all
 * fields except the certificate residuals, which compute_residuals derives). */
void _orv_unnormalize_residuals(const OrvNormalization *scal, const OrvResiduals *rn,
                                OrvResiduals *r);

#endif
