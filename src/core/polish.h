/* Solution polishing for problems whose cones are all zero, nonnegative or
 * box cones: from a solved point, guess which constraints are active, solve
 * the equality-constrained KKT system of that active set once, and keep the
 * result only when it is at least as good as the point it started from. */
#ifndef ORV_POLISH_H
#define ORV_POLISH_H

#include "orv.h"

struct OrvWork;

/* What the polish keeps from set-up: the caller's box bounds, since the cone
 * workspace rewrites its own copy into the scaled space. */
struct OrvPolishWork {
  orv_int box_len;      /* bsize - 1 */
  orv_float *box_lower; /* box_len entries, -INFINITY where there is no bound */
  orv_float *box_upper; /* box_len entries, +INFINITY where there is no bound */
};

/* True when every cone of the description is a zero, nonnegative or box cone. */
bool _orv_polish_applies(const OrvCone *k);

/* Set-up part of the polish for a cone that it applies to; null on a failed
 * allocation. */
OrvPolishWork *_orv_init_polish(const OrvCone *k);
/* Accepts null. */
void _orv_free_polish(OrvPolishWork *p);

/* Runs at the end of a solve, after sol holds the caller-space solution and
 * info its status, residuals and objectives.  Records the outcome in
 * info->polish and info->polish_time; an accepted polish replaces sol and the
 * residuals, objectives and complementarity of info, and turns status 2 into
 * 1 when the polished point meets the tolerances.  With verbose on it prints
 * one line with the outcome. */
void _orv_polish(OrvWork *w, OrvSolution *sol, OrvInfo *info);

#endif
