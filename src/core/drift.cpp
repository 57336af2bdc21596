/* Jump along a steady drift of the iteration.
 *
 * At a degenerate vertex of an LP the rows that the projection holds active
 * can be locally inconsistent: no point satisfies them all, the least-squares
 * compromise leaves a residual, and the iteration becomes a translation,
 * v <- v + d with d fixed, along which the duals of some active rows fall at
 * a constant rate until one reaches zero and the active set changes.  A
 * staircase LP with 30,000 variables walked so from iteration 1,300 to
 * 29,725: |v_{k+1} - v_k| = 1.115e-5 to four digits at every check, the
 * primal residual exactly 4.18 times its tolerance, the objective fixed to
 * nine digits; neither the scale (3.5e-4 to 6.7e-3 all kept the residual) nor
 * Anderson acceleration (the differences of a constant step vanish; every
 * one of its steps was rejected) can shorten a walk.  But a translation is
 * known in closed form: t more iterations land at v + t d, as long as no
 * argument of the cone projection, 2 ut - v (which moves by dw per
 * iteration), changes sign.  The walk shares the iterate with coordinates
 * that still oscillate, so the steps are measured over two iterations (an
 * oscillation of period two cancels) every WINDOW iterations, and the
 * coordinates whose steps of v and of the argument agree with the last
 * measurement to a thousandth are the walk's.  When one residual has also
 * held to a thousandth over the last three checks (a walk leaves the
 * residuals where they are; a production plan whose residuals swing by
 * decades had a few steady coordinates too, and a jump there cost 2,000
 * iterations), those coordinates jump to just past the first sign change of
 * a steady argument (at least MIN_JUMP iterations ahead; no jump when
 * nothing would change sign, which is a ray and the embedding's business).
 * Zero and nonnegative cones only, where a sign is the whole projection. */
#include "core/drift.h"

#include <cmath>

#include "core/work.h"
#include "platform/platform.h"

static const orv_int WINDOW = 50;
static const orv_float STEADY = 1e-3;
static const orv_float MIN_JUMP = 25;
static const orv_float MAX_JUMP = 1e7;

struct OrvDriftWork {
  orv_int l;      /* n + m + 1 */
  orv_int first;  /* the first nonnegative row in the iterate (n + z) */
  orv_int count;  /* nonnegative rows */
  orv_float *v0;  /* v at the first sample of a pair */
  orv_float *w0;  /* the projection's argument at that sample */
  orv_float *d0;  /* the last pair's step of v */
  orv_float *dw0; /* and of the argument */
  orv_int have_step;
  orv_int sampled;         /* v0, w0 hold this window's first sample */
  orv_int sampled_updates; /* scale updates at that sample */
  orv_int updates_at; /* scale updates when d0 was taken: a rescale moves v */
  orv_int jumps;
  orv_float hist[3][2]; /* primal and dual residuals at the last three checks */
  orv_int hist_count;
};

bool _orv_drift_applies(const OrvCone *k) {
  return k->bsize == 0 && k->qsize == 0 && k->ssize == 0 && k->cssize == 0 && k->ep == 0 &&
         k->ed == 0 && k->psize == 0;
}

OrvDriftWork *_orv_init_drift(const OrvCone *k, orv_int n, orv_int m) {
  OrvDriftWork *d = orv_alloc<OrvDriftWork>(1);
  if (!d) return nullptr;
  d->l = n + m + 1;
  d->first = n + k->z;
  d->count = k->l;
  d->v0 = orv_alloc<orv_float>((size_t)d->l);
  d->w0 = orv_alloc<orv_float>((size_t)d->l);
  d->d0 = orv_alloc<orv_float>((size_t)d->l);
  d->dw0 = orv_alloc<orv_float>((size_t)d->l);
  if (!d->v0 || !d->w0 || !d->d0 || !d->dw0) {
    _orv_free_drift(d);
    return nullptr;
  }
  return d;
}

void _orv_free_drift(OrvDriftWork *d) {
  if (!d) return;
  orv_free(d->v0);
  orv_free(d->w0);
  orv_free(d->d0);
  orv_free(d->dw0);
  orv_free(d);
}

void _orv_drift_start(OrvDriftWork *d) {
  if (!d) return;
  d->have_step = 0;
  d->sampled = 0;
  d->jumps = 0;
  d->hist_count = 0;
}

orv_int _orv_drift_jumps(const OrvDriftWork *d) { return d ? d->jumps : 0; }

/* The projection's argument of this iteration, 2 ut - v_k, from the next
 * iterate v = v_k + alpha (u - ut). */
static orv_float argument(const OrvWork *w, orv_int j) {
  return 2 * w->ut[j] - (w->v[j] - w->settings->alpha * (w->u[j] - w->ut[j]));
}

bool _orv_drift_step(OrvWork *w, orv_int iter, bool accel_iter, bool on_schedule) {
  OrvDriftWork *d = w->drift_work;
  if (!d) return false;
  if (on_schedule) {
    for (int k = 0; k < 2; ++k) {
      d->hist[k][0] = d->hist[k + 1][0];
      d->hist[k][1] = d->hist[k + 1][1];
    }
    d->hist[2][0] = w->residuals->res_pri;
    d->hist[2][1] = w->residuals->res_dual;
    d->hist_count += 1;
  }
  const orv_int phase = iter % WINDOW;
  if (phase != 1 && phase != 2 && phase != 3) return false;
  const orv_int l = d->l;
  if (accel_iter) { /* the step of v is not the plain iteration's */
    d->have_step = 0;
    d->sampled = 0;
    return false;
  }
  if (phase == 2) return false;
  if (phase == 1) {
    for (orv_int j = 0; j < l; ++j) {
      d->v0[j] = w->v[j];
      d->w0[j] = argument(w, j);
    }
    d->sampled = 1;
    d->sampled_updates = w->scale_updates;
    return false;
  }
  /* phase 3: this pair's steps against the last pair's */
  if (!d->sampled || d->sampled_updates != w->scale_updates) {
    d->have_step = 0;
    return false;
  }
  d->sampled = 0;
  const bool comparable = d->have_step && d->updates_at == w->scale_updates;
  orv_float dn = 0;
  for (orv_int j = 0; j < l; ++j) dn = std::fmax(dn, std::fabs(w->v[j] - d->v0[j]));
  /* a coordinate moves steadily when both its steps agree with the last
   * pair's to a thousandth, and it moves at all (a thousandth of the largest) */
  auto steady = [&](orv_int j, orv_float dj, orv_float dwj) {
    return comparable && std::fabs(dj) > STEADY * dn &&
           std::fabs(dj - d->d0[j]) <= STEADY * std::fabs(dj) &&
           std::fabs(dwj - d->dw0[j]) <= STEADY * std::fabs(dwj);
  };
  /* the first sign change ahead among the projection's arguments that move
   * steadily, in steps of this pair (two iterations) */
  orv_float t = INFINITY;
  for (orv_int j = 0; j < l; ++j) {
    const bool signed_row = (j >= d->first && j < d->first + d->count) || j == l - 1;
    if (!signed_row) continue;
    const orv_float arg = argument(w, j), dwj = arg - d->w0[j];
    if (arg * dwj < 0 && steady(j, w->v[j] - d->v0[j], dwj)) t = std::fmin(t, -arg / dwj);
  }
  /* a translation leaves the residuals where they are: one of them has
   * stayed the same to a thousandth over the last three checks */
  bool held = false;
  for (int s = 0; d->hist_count >= 3 && s < 2; ++s) {
    const orv_float a = d->hist[0][s], b = d->hist[1][s], c = d->hist[2][s];
    const orv_float hi = std::fmax(a, std::fmax(b, c)), lo = std::fmin(a, std::fmin(b, c));
    held = held || (hi > 0 && hi - lo <= STEADY * hi);
  }
  const bool jump = held && 2 * t >= MIN_JUMP && 2 * t <= MAX_JUMP;
  const orv_float steps = jump ? std::floor(t) + 1 : 0;
  for (orv_int j = 0; j < l; ++j) {
    const orv_float dj = w->v[j] - d->v0[j], dwj = argument(w, j) - d->w0[j];
    if (jump && steady(j, dj, dwj)) w->v[j] += steps * dj;
    d->d0[j] = dj;
    d->dw0[j] = dwj;
  }
  /* after a jump the next pair starts a new comparison */
  d->have_step = !jump;
  d->updates_at = w->scale_updates;
  if (!jump) return false;
  d->jumps += 1;
  return true;
}
