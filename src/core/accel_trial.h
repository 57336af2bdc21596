/* A trial of the acceleration's aggressive mode, judged by measurement
 * (setting acceleration_trial). */
#ifndef ORV_CORE_ACCEL_TRIAL_H
#define ORV_CORE_ACCEL_TRIAL_H

#include "orv.h"

struct AaWork;
struct OrvWork;

/* Per-solve state of the trial (the copies and the second memory are
 * allocated at set-up). */
struct OrvAccelTrial {
  orv_int mode;        /* 0 the settings' interval and safeguard, 1 aggressive */
  orv_int phase;       /* where the trial stands (accel_trial.cpp) */
  /* -1 no verdict yet (or no trial), 0 undone, 1 the solve went on in the
   * settings' mode from the trial's end, 2 aggressive mode kept, 3 kept and
   * later given up for the settings' mode; kept from one solve of the
   * workspace to the next */
  orv_int verdict;
  orv_int mark_iter;   /* iteration at the start of the window being measured */
  orv_float mark_best; /* the best log merit at mark_iter */
  orv_float best;      /* the best log merit so far */
  orv_float rate;      /* fall of the best log merit per iteration in the window before */
  orv_int period;      /* iterations of the kept mode before it is judged again */
  orv_float *saved_v;     /* the iterate at the trial's start, for the undo */
  orv_float *saved_cones; /* what the cone projections carried at that point */
  /* the memory of the mode not running (w->aa_work is the running one's), so
   * that an undone trial leaves the settings' mode its memory */
  AaWork *aa_other;
};

/* Allocates the iterate's copy and the second memory when the setting is on
 * and acceleration runs; -1 on allocation failure. */
int _orv_accel_trial_init(OrvWork *w, orv_int l);
void _orv_accel_trial_free(OrvWork *w);
/* At the start of each solve: a cold start of a workspace whose solves have
 * not reached a verdict yet runs the trial; a later solve runs in the mode
 * the verdict chose (the choice is the problem's, and a re-solve with new b
 * or c is the same problem), unless reset_scale asks each solve to run as
 * on a newly set-up workspace; a warm start before any verdict runs in the
 * settings' mode (it starts near a solution, where a probation window costs
 * more than it could save). */
void _orv_accel_trial_start(OrvWork *w, bool cold);
/* At the top of each iteration after the first (v = F(v_prev)): during the
 * base window, the trial's memory records the pair. */
void _orv_accel_trial_record(OrvWork *w);
/* After a change of the weights (scale, row factors): the pairs the memory
 * not running holds belong to the old weights and go. */
void _orv_accel_trial_weights_changed(OrvWork *w);
/* Iterations between acceleration steps in the current mode. */
orv_int _orv_accel_interval(const OrvWork *w);
/* Whether an accelerated step is checked (and undone when it made the
 * fixed-point residual grow) in the current mode. */
bool _orv_accel_safeguarded(const OrvWork *w);
/* Whether the scale adaptation waits: while the trial runs, so that a trial
 * that loses can be undone by restoring the iterate alone. */
bool _orv_accel_trial_holds_scale(const OrvWork *w);
/* At the end of an iteration whose residuals were checked (v holding the
 * next iterate): measures, and may switch the mode or undo a lost trial. */
void _orv_accel_trial_check(OrvWork *w, orv_int iter);

#endif
