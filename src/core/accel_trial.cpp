/* A trial of the acceleration's aggressive mode, judged by measurement.
 *
 * Anderson acceleration as the settings run it (a step every
 * acceleration_interval iterations, each step checked and undone when the
 * fixed-point residual grew) attempts about one step per 100 iterations on
 * exponential and power cone problems: a memory of 10 needs 50 iterations to
 * fill and every scale change empties it.  A step every iteration without
 * the check solves p-norm regression and entropy maximisation in a fifth of
 * the iterations, but costs a geometric-mean chain of power cones six times
 * as many, LPs and QPs 10-60% more, and a control LMI its convergence; no
 * fixed mode suits them all, and nothing in the cone types says which mode a
 * problem wants.  So each solve measures it:
 *
 * - the merit of a residual check is the log of the largest of the primal
 *   residual, the dual residual and the gap over its tolerance; a window's
 *   progress is the fall of the best merit seen so far, per iteration (the
 *   best, because an iterate re-expressed after a scale change, or the first
 *   steps of an empty memory, make the merit jump up for a check or two);
 * - from the check at START, BASE_WINDOW iterations in the settings' mode
 *   give the base rate; then the aggressive mode runs TRIAL_WINDOW
 *   iterations, with its own memory and the scale adaptation waiting.  That
 *   memory records the pairs of every iteration of the base window (pairs
 *   of the same map, whatever steps the settings' mode took between them),
 *   so its first step comes at the trial's first iteration instead of after
 *   ten iterations of filling (36 generated exp/power problems: 12,725 ->
 *   12,625 iterations, none more);
 * - a trial at least KEEP times the base rate keeps the aggressive mode; one
 *   above the base rate but below that goes on from where it got to in the
 *   settings' mode; one at or below the base rate is undone: the iterate, the
 *   cone projections' warm starts, the settings' mode's memory and the scale
 *   adaptation's clock return to the trial's start, so that the solve goes on
 *   exactly as it would have without the trial, TRIAL_WINDOW iterations
 *   later (on SDPs whose scale path is chaotic, a trial that was merely
 *   switched off again sent a bounded-real LMI from 13,075 iterations to the
 *   limit);
 * - a kept mode is judged again after `period` iterations (doubling at each
 *   confirmation) against REJUDGE_WINDOW iterations of the settings' mode,
 *   and the settings' mode stays for good when it did at least as well. */
#include "core/accel_trial.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "accel/aa.h"
#include "cones/cones.h"
#include "core/work.h"
#include "platform/platform.h"

static const orv_int START = 25;
static const orv_int BASE_WINDOW = 50;
static const orv_int TRIAL_WINDOW = 50;
static const orv_int REJUDGE_WINDOW = 50;
static const orv_int FIRST_PERIOD = 100;
static const orv_float KEEP = 2.0;

enum { kBefore, kBase, kTrial, kKept, kRejudge, kSettled };

static void set_mode(OrvWork *w, orv_int mode, bool keep);

int _orv_accel_trial_init(OrvWork *w, orv_int l) {
  const OrvSettings *s = w->settings;
  w->accel_trial.verdict = -1;
  if (!s->acceleration_trial || !w->aa_work || w->aa_work->mem == 0) return 0;
  const AaWork *a = w->aa_work;
  OrvAccelTrial *t = &w->accel_trial;
  t->saved_v = orv_alloc<orv_float>((size_t)l);
  t->saved_cones = orv_alloc<orv_float>((size_t)_orv_cone_history_len(w->cone_work));
  t->aa_other = aa_init(l, a->mem, a->mem, s->acceleration_type_1,
                        s->acceleration_regularization, s->acceleration_relaxation,
                        a->safeguard_factor, a->max_weight_norm);
  return t->saved_v && t->saved_cones && t->aa_other ? 0 : -1;
}

void _orv_accel_trial_free(OrvWork *w) {
  OrvAccelTrial *t = &w->accel_trial;
  orv_free(t->saved_v);
  orv_free(t->saved_cones);
  aa_finish(t->aa_other);
  t->saved_v = t->saved_cones = nullptr;
  t->aa_other = nullptr;
}

void _orv_accel_trial_start(OrvWork *w, bool cold) {
  OrvAccelTrial *t = &w->accel_trial;
  if (t->mode) std::swap(w->aa_work, t->aa_other); /* a solve starts in the settings' mode */
  t->mode = 0;
  if (w->settings->reset_scale) t->verdict = -1; /* as on a newly set-up workspace */
  if (!t->saved_v || t->verdict == 0 || t->verdict == 1 || t->verdict == 3) {
    t->phase = kSettled;
  } else if (t->verdict == 2) {
    t->phase = kKept;
    set_mode(w, 1, false);
  } else {
    t->phase = cold ? kBefore : kSettled;
  }
  t->mark_iter = -1;
  t->mark_best = 0;
  t->best = INFINITY;
  t->rate = 0;
  t->period = FIRST_PERIOD;
}

orv_int _orv_accel_interval(const OrvWork *w) {
  return w->accel_trial.mode ? 1 : w->settings->acceleration_interval;
}

bool _orv_accel_safeguarded(const OrvWork *w) { return !w->accel_trial.mode; }

bool _orv_accel_trial_holds_scale(const OrvWork *w) { return w->accel_trial.phase == kTrial; }

void _orv_accel_trial_record(OrvWork *w) {
  OrvAccelTrial *t = &w->accel_trial;
  if (t->phase == kBase) aa_record(w->v, w->v_prev, t->aa_other);
}

void _orv_accel_trial_weights_changed(OrvWork *w) {
  if (w->accel_trial.aa_other) aa_reset(w->accel_trial.aa_other);
}

/* The log of the largest of the three residuals over its tolerance; NaN
 * while tau does not measure a point. */
static orv_float log_merit(const OrvWork *w) {
  const OrvResiduals *r = w->residuals;
  if (!_orv_tau_measures_point(r->tau)) return NAN;
  orv_float prl, drl, grl;
  _orv_tolerance_scales(w, &prl, &drl, &grl);
  const OrvSettings *s = w->settings;
  orv_float worst = r->res_pri / (s->eps_abs + s->eps_rel * prl);
  worst = std::fmax(worst, r->res_dual / (s->eps_abs + s->eps_rel * drl));
  worst = std::fmax(worst, std::fabs(r->gap) / (s->eps_abs + s->eps_rel * grl));
  return std::log(worst);
}

/* Swaps the memories; the one taking over starts empty unless `keep` (an
 * undone trial hands the settings' mode back the memory it left). */
static void set_mode(OrvWork *w, orv_int mode, bool keep) {
  OrvAccelTrial *t = &w->accel_trial;
  if (t->mode == mode) return;
  t->mode = mode;
  std::swap(w->aa_work, t->aa_other);
  if (!keep) aa_reset(w->aa_work);
}

static void mark(OrvAccelTrial *t, orv_int iter) {
  t->mark_iter = iter;
  t->mark_best = t->best;
}

static void undo_trial(OrvWork *w, orv_int span) {
  OrvAccelTrial *t = &w->accel_trial;
  orv_int l = w->data->n + w->data->m + 1;
  set_mode(w, 0, true);
  std::memcpy(w->v, t->saved_v, sizeof(orv_float) * (size_t)l);
  _orv_cone_history_restore(w->cone_work, t->saved_cones);
  t->best = t->mark_best;
  w->scale_clock_offset += span;
}

void _orv_accel_trial_check(OrvWork *w, orv_int iter) {
  OrvAccelTrial *t = &w->accel_trial;
  if (t->phase == kSettled) return;
  const orv_float merit = log_merit(w);
  if (merit < t->best) t->best = merit; /* false for NaN */
  if (!std::isfinite(t->best)) return;
  if (t->phase == kBefore) {
    if (iter < START) return;
    t->phase = kBase;
    aa_reset(t->aa_other); /* filled from here on (a re-solve's pairs are not this one's) */
    mark(t, iter);
    return;
  }
  if (t->mark_iter < 0) { /* a re-solve in the mode an earlier solve kept */
    mark(t, iter);
    return;
  }
  const orv_int span = iter - t->mark_iter;
  const orv_int need = t->phase == kBase    ? BASE_WINDOW
                       : t->phase == kTrial ? TRIAL_WINDOW
                       : t->phase == kKept  ? t->period
                                            : REJUDGE_WINDOW;
  if (span < need) return;
  const orv_float rate = (t->mark_best - t->best) / (orv_float)span;
  switch (t->phase) {
    case kBase:
      t->rate = rate;
      t->phase = kTrial;
      std::memcpy(t->saved_v, w->v, sizeof(orv_float) * (size_t)(w->data->n + w->data->m + 1));
      _orv_cone_history_save(w->cone_work, t->saved_cones);
      set_mode(w, 1, true); /* with the pairs of the base window */
      mark(t, iter);
      break;
    case kTrial:
      if (rate > 0 && rate > KEEP * t->rate) {
        t->verdict = 2;
        t->phase = kKept;
        t->rate = rate;
        mark(t, iter);
      } else if (rate > t->rate) {
        t->verdict = 1;
        t->phase = kSettled;
        set_mode(w, 0, false);
      } else {
        t->verdict = 0;
        t->phase = kSettled;
        undo_trial(w, span);
      }
      break;
    case kKept:
      t->rate = rate;
      t->phase = kRejudge;
      set_mode(w, 0, false);
      mark(t, iter);
      break;
    default: /* kRejudge */
      if (rate >= t->rate) {
        t->verdict = 3;
        t->phase = kSettled;
      } else {
        t->phase = kKept;
        t->period *= 2;
        set_mode(w, 1, false);
        mark(t, iter);
      }
      break;
  }
}
