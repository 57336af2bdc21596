/*
 * Measures intervals as the difference of two stored monotonic clock readings, so _orv_tic must
 * run before the first _orv_tocq or _orv_lap.
 */
#include "platform/timer.h"

void _orv_tic(OrvTimer *t) { clock_gettime(CLOCK_MONOTONIC, &t->start); }

orv_float _orv_elapsed_ms(const OrvTimer *t) {
  double whole, frac;
  // With start 1.9 s and stop 2.1 s, whole is 0 and frac 2e8, giving 200 ms.
  if (t->stop.tv_nsec - t->start.tv_nsec >= 0) {
    whole = (double)(t->stop.tv_sec - t->start.tv_sec);
    frac = (double)(t->stop.tv_nsec - t->start.tv_nsec);
  } else {
    /* borrow one second across the nanosecond boundary */
    whole = (double)(t->stop.tv_sec - t->start.tv_sec - 1);
    frac = (double)(long long)((double)t->stop.tv_nsec + 1e9 - (double)t->start.tv_nsec);
  }
  return whole * 1e3 + frac / 1e6;
}

orv_float _orv_tocq(OrvTimer *t) {
  clock_gettime(CLOCK_MONOTONIC, &t->stop);
  return _orv_elapsed_ms(t);
}

orv_float _orv_lap(OrvTimer *t) {
  const orv_float ms = _orv_tocq(t);
  t->start = t->stop;
  return ms;
}
