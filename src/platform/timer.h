/* Millisecond timer on the monotonic clock. */
#ifndef ORV_TIMER_H
#define ORV_TIMER_H

#include <ctime>

#include "orv.h"

struct OrvTimer {
  struct timespec start;
  struct timespec stop;
};

void _orv_tic(OrvTimer *t);
/* Stores the current reading in stop and returns the milliseconds since start. */
orv_float _orv_tocq(OrvTimer *t);
/* As _orv_tocq, and the reading becomes the new start: consecutive steps
 * timed with one clock reading between them. */
orv_float _orv_lap(OrvTimer *t);
/* The elapsed-time rule on two stored readings (stop - start), in ms. */
orv_float _orv_elapsed_ms(const OrvTimer *t);

#endif
