/* Jump along a steady drift of the iteration (setting drift_jump). */
#ifndef ORV_CORE_DRIFT_H
#define ORV_CORE_DRIFT_H

#include "orv.h"

struct OrvWork;
struct OrvDriftWork;

/* Whether the cones are zero and nonnegative cones only, where the watch applies. */
bool _orv_drift_applies(const OrvCone *k);
/* The drift watch (null on allocation failure). */
OrvDriftWork *_orv_init_drift(const OrvCone *k, orv_int n, orv_int m);
void _orv_free_drift(OrvDriftWork *d);
void _orv_drift_start(OrvDriftWork *d);
/* Called at the end of iteration `iter`, v holding the next iterate and u, ut
 * this iteration's; `accel_iter` when an acceleration step was tried in it,
 * `on_schedule` when its residuals were computed as one of the checks every
 * 25 iterations.  May move v; returns true when it did (the caller forgets
 * the acceleration memory). */
bool _orv_drift_step(OrvWork *w, orv_int iter, bool accel_iter, bool on_schedule);
orv_int _orv_drift_jumps(const OrvDriftWork *d);

#endif
