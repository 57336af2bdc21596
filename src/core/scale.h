/* The safeguard of the scale adaptation as decisions on its own record: the
 * adaptation (update_scale) calls them at every residual check with the log
 * relative residuals of that check and the current scale, and does the
 * re-weighting they ask for. */
#ifndef ORV_CORE_SCALE_H
#define ORV_CORE_SCALE_H

#include "core/work.h"

/* A new solve from `start_scale`: nothing on trial, nothing bounded. */
void _orv_scale_guard_reset(OrvScaleGuard *g, orv_float start_scale);

/* A change away from the scale `from`, asked for by the mean log residual
 * ratio `trend`, goes on trial when `judged`; the residuals it is measured
 * from are marked at the next check (in the new weights). */
void _orv_scale_guard_begin_trial(OrvScaleGuard *g, bool judged, orv_float from,
                                  orv_float trend);

/* Every check: the first one after a change on trial marks its residuals. */
void _orv_scale_guard_note_check(OrvScaleGuard *g, const OrvResidualMark &now);

/* The verdict on the change on trial, once its window is over, from the mean
 * log ratio `mean` since the change.  True when the change is undone: *scale
 * is then back at the scale before it, which bounds that direction, and a
 * weak undo puts the bound under review. */
bool _orv_scale_guard_judge(OrvScaleGuard *g, orv_float mean, const OrvResidualMark &now,
                            orv_float *scale);

/* Every check: the review of a bound left by a weak undo.  True when the
 * bound is released with the scale still at it: the undone scale
 * (g->undone_scale) is then to return, on trial again. */
bool _orv_scale_guard_review(OrvScaleGuard *g, const OrvResidualMark &now, orv_float scale);

/* A candidate scale held inside the range the undone changes left open. */
orv_float _orv_scale_guard_hold(const OrvScaleGuard *g, orv_float cand);

#endif
