/* The collapse stop: a solve whose homogeneous scale tau has sunk by orders
 * of magnitude while neither a solution nor a certificate comes nearer.
 *
 * A right-hand side or a box bound of size U that the solution reaches,
 * beside data of size 1, gives the normalised iterate a tau near 1/U (or
 * exactly 0, the iterate leaning on a ray that the certificate tests refuse
 * as far off), and the iteration then crawls: such solves end at the
 * iteration limit after 100,000 iterations.  A caller that can solve the
 * problem again at another scale (dividing x and s by U) loses nothing by
 * stopping it early.  Off by default: a solve then runs as before. */
#include <cmath>

#include "core/work.h"

/* tau below this share of its starting value 1 counts as sunk. */
static const orv_float COLLAPSE_TAU = 1e-3;
/* The progress measure must fall by this factor to count as movement. */
static const orv_float COLLAPSE_PROGRESS = 10.0;
/* Checks of the default schedule (25 iterations each) without movement,
 * and the share of them at which tau was sunk, before the stop. */
static const orv_int COLLAPSE_WINDOW = 40;
static const orv_float COLLAPSE_LOW_SHARE = 0.75;

void _orv_collapse_start(OrvWork *w) {
  w->collapse_best = INFINITY;
  w->collapse_since = 0;
  w->collapse_low = 0;
  w->collapsed = 0;
}

/* How far the last check's iterate is from ending the solve: the least of
 * the solved test's worst residual over its tolerance (infinite when tau
 * does not measure a point) and the certificate residuals' cheap parts over
 * eps_infeas (a certificate coming nearer is movement too). */
static orv_float progress_measure(const OrvWork *w) {
  const OrvResiduals *r = w->residuals;
  const OrvSettings *stgs = w->settings;
  orv_float q = INFINITY;
  if (_orv_tau_measures_point(r->tau)) {
    orv_float prl, drl, grl;
    _orv_tolerance_scales(w, &prl, &drl, &grl);
    const orv_float ratios[3] = {r->res_pri / (stgs->eps_abs + stgs->eps_rel * prl),
                                 r->res_dual / (stgs->eps_abs + stgs->eps_rel * drl),
                                 r->gap / (stgs->eps_abs + stgs->eps_rel * grl)};
    q = 0;
    for (orv_float v : ratios)
      if (!(v <= q)) q = std::isfinite(v) ? v : INFINITY;
  }
  const orv_float eps = stgs->eps_infeas > 0 ? stgs->eps_infeas : 1e-7;
  /* cutoff 0: the parts that need no pass over A */
  const orv_float certificates[2] = {_orv_unbounded_residual(w, 0.0), _orv_infeasible_residual(w, 0.0)};
  for (orv_float v : certificates)
    if (v / eps < q) q = v / eps; /* NaN (no ray) compares false */
  return q;
}

bool _orv_collapse_check(OrvWork *w) {
  const orv_float q = progress_measure(w);
  /* the anchor moves only with movement: a steady fall by small steps adds up */
  if (q < w->collapse_best / COLLAPSE_PROGRESS) {
    w->collapse_best = q;
    w->collapse_since = 0;
    w->collapse_low = 0;
    return false;
  }
  w->collapse_since += 1;
  if (!(w->residuals->tau >= COLLAPSE_TAU)) w->collapse_low += 1;
  if (w->collapse_since < COLLAPSE_WINDOW) return false;
  if (w->collapse_low < COLLAPSE_LOW_SHARE * (orv_float)w->collapse_since) return false;
  w->collapsed = 1;
  return true;
}
