/* Solution polishing for problems whose cones are all zero, nonnegative or
 * box cones: from a point of the iteration, guess which constraints are
 * active, solve the equality-constrained KKT system of that active set, and
 * keep the result when it is good enough.
 *
 * Two uses.  During the iteration, at a residual check whose iterate is
 * already close (residuals below a threshold) and whose guessed active set
 * has not changed for a few checks, an attempt polishes a copy of the
 * iterate; when the polished point meets the requested tolerances the solve
 * stops with it, and otherwise the iterate goes on exactly as it would have
 * without the attempt.  After the iteration, the point the solve ends with
 * is polished once more and the result kept when it is no worse. */
#ifndef ORV_POLISH_H
#define ORV_POLISH_H

#include "orv.h"

struct OrvWork;
struct OrvRowRatios;

/* The polish's memory and state, all of it allocated at set-up: the
 * caller's box bounds, caller-space copies of A and P, the row and column
 * work vectors, the KKT factor (reused while the active set stays the same)
 * and the bookkeeping of the attempts of one solve. */
struct OrvPolishWork;

/* The form of the KKT factorisation: a sparse L D L' of every row in one
 * pattern, or a dense Bunch-Kaufman factorisation of the active rows (taken
 * only where its memory fits; the sparse one otherwise); AUTO takes the one
 * whose factorisation is predicted to cost less.  Set-up asks for the form
 * of the iteration's linear system. */
enum OrvPolishForm { ORV_POLISH_KKT_AUTO = 0, ORV_POLISH_KKT_DENSE = 1, ORV_POLISH_KKT_SPARSE = 2 };

/* True when every cone of the description is a zero, nonnegative or box cone. */
bool _orv_polish_applies(const OrvCone *k);

/* Set-up of the polish for a workspace whose cone it applies to, once the
 * data are equilibrated and b, c installed (the box bounds are read from k,
 * the caller's cone, since the cone workspace rescales its own copy).
 * lin_sys_bytes is the memory the iteration's linear system holds: the
 * attempts during the iteration get a dense KKT factor of their own only
 * when it needs no more than that (or a few tens of megabytes).  Null on a
 * failed allocation. */
OrvPolishWork *_orv_init_polish(const OrvWork *w, const OrvCone *k, size_t lin_sys_bytes,
                                OrvPolishForm form);
/* Accepts null and partly built records. */
void _orv_free_polish(OrvPolishWork *p);

/* Clears the attempt record at the start of a solve. */
void _orv_polish_start(OrvPolishWork *p);

/* At the residual check of iteration iter, after the termination tests left
 * the solve unfinished: decides whether to attempt, attempts on a copy, and
 * returns true when the polished point meets the tolerances (the solve then
 * stops as solved; the point is kept for _orv_polish).  Never changes the
 * iterate or the residual records. */
bool _orv_polish_attempt(OrvWork *w, orv_int iter);

/* Before the first iteration of a warm-started solve: polishes its starting
 * point start (the caller's x, y, s; its guessed active set, the factor
 * kept when the guess is the one it holds) within the budget the previous
 * solve's iterations allow, and returns true when the polished point meets
 * the tolerances (the solve then ends as solved with it).  Never changes
 * the iterate or the residual records. */
bool _orv_polish_warm_start(OrvWork *w, const OrvSolution *start);

/* The worst row and column ratios (_orv_row_tolerance_ratios at tau 1) of
 * the polished point that replaced this solve's, when the acceptance test
 * measured them (row_tolerances on): true and *out set, else false. */
bool _orv_polish_point_ratios(const OrvPolishWork *p, OrvRowRatios *out);

/* True when an attempt during the iteration was accepted in this solve. */
bool _orv_polish_accepted_early(const OrvPolishWork *p);

/* Runs at the end of a solve, after sol holds the caller-space solution and
 * info its status, residuals and objectives.  An attempt accepted during the
 * iteration puts its point into sol and info; otherwise the point is
 * polished once more, and an accepted polish replaces sol and the residuals,
 * objectives and complementarity of info, turning status 2 into 1 when the
 * polished point meets the tolerances.  Records info->polish, polish_time
 * (all attempts of the solve), polish_attempts and polish_iter.  With
 * verbose on it prints one line with the outcome. */
void _orv_polish(OrvWork *w, OrvSolution *sol, OrvInfo *info);

#endif
