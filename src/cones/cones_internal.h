/* Projections onto the individual cone families, shared between the
 * dispatcher and the per-family files (and reachable from unit tests). */
#ifndef ORV_CONES_INTERNAL_H
#define ORV_CONES_INTERNAL_H

#include "cones/cones.h"

/* Projects x (m entries) onto K block by block with weights r (or null). */
orv_int proj_cone(orv_float *x, OrvConeWork *w, const orv_float *r);

/* Semidefinite step of the dispatcher: every real then complex block,
 * starting at x (the semidefinite base), weights r at the same rows (or
 * null).  All blocks are visited; returns -1 if any decomposition failed. */
orv_int proj_semidefinite_cones(orv_float *x, OrvConeWork *w, const orv_float *r);
/* One real block of order n with its weights w (or null), and one complex
 * block.  positive (or null) carries the block's count of positive
 * eigenvalues from one call to the next (negative: unknown); with a count
 * that is small, or close to n, only that side of the spectrum is computed. */
orv_int proj_semidefinite(orv_float *x, orv_int n, OrvPsdWork *ws, const orv_float *w,
                          orv_int *positive = nullptr);
orv_int proj_complex_semidefinite(orv_float *x, orv_int n, OrvPsdWork *ws,
                                  orv_int *positive = nullptr);

/* The ep primal then ed dual exponential blocks starting at x (OpenMP
 * parallel loop, static schedule).  roots (or null) keeps one root-search
 * parameter per block from call to call, NaN where none is known yet: the
 * search starts from it. */
void proj_exp_cones(orv_float *x, orv_int ep, orv_int ed, orv_float *roots = nullptr);

/* The psize power blocks starting at x, parameters p (negative = dual).
 * heights (or null) keeps each block's last projected height relative to
 * |z|, NaN where none is known yet: the root search starts from it. */
void proj_power_cones(orv_float *x, const orv_float *p, orv_int psize,
                      orv_float *heights = nullptr);
void proj_power_cone(orv_float *v, orv_float a, orv_float *height = nullptr);

#endif
