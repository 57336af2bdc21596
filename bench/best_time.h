/* Timing of the C++ benchmarks: the fastest of repeated calls. */
#ifndef ORV_BENCH_BEST_TIME_H
#define ORV_BENCH_BEST_TIME_H

#include <chrono>

/* Seconds of the fastest call of body, called at least three times and
 * until budget seconds are spent (at most 200 calls). */
template <typename Body>
double best_seconds_within(double budget, Body body) {
  typedef std::chrono::steady_clock Clock;
  double best = 1e300, spent = 0.0;
  for (int k = 0; k < 3 || spent < budget; ++k) {
    const Clock::time_point t0 = Clock::now();
    body();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    spent += s;
    if (s < best) best = s;
    if (k > 200) break;
  }
  return best;
}

#endif
