/* The safeguard of the scale adaptation driven through its decisions with
 * scripted residuals: a change on trial whose residual ratio does not
 * narrow is undone and its scale becomes a bound; a weak undo (the ratio
 * grown by less than a tenth) is reviewed, and the bound goes when the
 * lagging residual at the restored scale falls at less than half the
 * trial's rate, the undone scale then returning on trial.  The converse
 * cases keep their bound: a clear undo, a weak undo far from the
 * tolerances, a restored scale that does as well, a residual that rises at
 * the bound, a trial during which the residual did not fall. */
#include <cmath>
#include <string>

#include "check.h"
#include "core/scale.h"
#include "core/work.h"
#include "test_platform.h"

namespace {

const orv_int kChange = 2800; /* the iteration of the change on trial */
const orv_int kInterval = 25; /* residual checks */
const orv_int kWindow = 100;  /* a change is judged this long after it */
const orv_int kEnd = 12000;
const double kStart = 0.0299;

/* One scripted solve.  The scale moves from kStart by the factor
 * sqrt(exp(trend)) at kChange, as the adaptation moves it for a mean log
 * ratio `trend`; the residual on the side the change was to help (dual for a
 * trend below 0, primal above) is `lag_start` (log over its tolerance) at
 * the change and falls at `trial_rate` (log per iteration) while the change
 * is on trial; after an undo it jumps by a half (v re-expressed in the old
 * weights) and then moves at `restored_rate`.  The other residual stays at
 * twice its tolerance.  The mean log ratio over the trial's window is
 * `verdict`; over the window of a returned trial, `second_verdict`; at every
 * other window the ratio still asks for `trend`. */
struct Case {
  const char *name;
  double trend, verdict, lag_start, trial_rate, restored_rate, second_verdict;
  /* expected: iterations of the first undo and of the release (-1 for
   * none), the undos counted, whether the solve ends on the changed scale and
   * whether the bound in the change's direction ends open */
  orv_int undone_at, released_at, undos;
  bool ends_changed, bound_open;
};

struct Outcome {
  orv_int undone_at = -1, released_at = -1;
  double scale = 0;
  bool held = true; /* every window between undo and release kept the scale at the bound */
  OrvScaleGuard g{};
};

Outcome play(const Case &c) {
  Outcome out;
  OrvScaleGuard &g = out.g;
  _orv_scale_guard_reset(&g, kStart);
  const double changed = kStart * std::sqrt(std::exp(c.trend));
  const double asked = std::sqrt(std::exp(c.trend)); /* the factor the ratio asks for */
  double scale = kStart;
  _orv_scale_guard_begin_trial(&g, true, scale, c.trend);
  scale = changed;
  orv_int last_change = kChange;
  bool second_trial = false;
  double lag = c.lag_start, other = std::log(2.0);
  for (orv_int it = kChange + kInterval; it <= kEnd; it += kInterval) {
    const bool restored = out.undone_at >= 0 && out.released_at < 0;
    lag += kInterval * (restored ? c.restored_rate : c.trial_rate);
    if (restored && it == out.undone_at + kInterval) lag += 0.5;
    const OrvResidualMark now =
        c.trend < 0 ? OrvResidualMark{it, other, lag} : OrvResidualMark{it, lag, other};
    _orv_scale_guard_note_check(&g, now);
    if (_orv_scale_guard_review(&g, now, scale)) {
      out.released_at = it;
      _orv_scale_guard_begin_trial(&g, true, scale, c.trend);
      scale = g.undone_scale;
      last_change = it;
      second_trial = true;
      continue;
    }
    if (it - last_change < kWindow) continue;
    const double mean = second_trial ? c.second_verdict : out.undone_at < 0 ? c.verdict : c.trend;
    if (_orv_scale_guard_judge(&g, mean, now, &scale)) {
      if (out.undone_at < 0) out.undone_at = it;
      last_change = it;
      continue;
    }
    if (second_trial) break; /* the returned trial has had its verdict */
    if (out.undone_at < 0) break;  /* the trial was kept */
    /* not on trial: the ratio asks for the same move, which the bound holds */
    out.held = out.held && _orv_scale_guard_hold(&g, scale * asked) == scale;
  }
  out.scale = scale;
  return out;
}

void test_trials_undos_and_reviews() {
  const double weak = -2.52, clear = -2.8; /* against a trend of -2.44: within a tenth or not */
  const double near = std::log(50.0), far = std::log(1000.0);
  const Case cases[] = {
      /* the control LMI's wrong undo: the trial helped the dual residual
       * (4e-3 per iteration) but the ratio had not answered yet; at the
       * restored scale the residual crawls (1e-3), so the bound goes at the
       * second window from twice the undo's iteration, and the returned
       * trial, answered this time, stays */
      {"weak undo, slower at the bound", -2.44, weak, near, -4e-3, -1e-3, -1.2, 2900, 5900, 1,
       true, true},
      {"the same upwards", 2.44, -weak, near, -4e-3, -1e-3, 1.2, 2900, 5900, 1, true, true},
      /* released, but the returned trial is undone clearly: that bound stays */
      {"returned trial undone again", -2.44, weak, near, -4e-3, -1e-3, -3.0, 2900, 5900, 2, false,
       false},
      {"clear undo", -2.44, clear, near, -4e-3, -1e-3, -1.2, 2900, -1, 1, false, false},
      {"weak undo far from tolerance", -2.44, weak, far, -4e-3, -1e-3, -1.2, 2900, -1, 1, false,
       false},
      {"as fast at the bound", -2.44, weak, near, -4e-3, -3e-3, -1.2, 2900, -1, 1, false, false},
      {"rising at the bound", -2.44, weak, near, -4e-3, 1e-3, -1.2, 2900, -1, 1, false, false},
      {"no fall on trial", -2.44, weak, near, 0.0, -1e-3, -1.2, 2900, -1, 1, false, false},
      {"ratio answered", -2.44, -1.0, near, -4e-3, -1e-3, -1.2, -1, -1, 0, true, true},
  };
  for (const Case &c : cases) {
    const Outcome o = play(c);
    const std::string name = c.name;
    const bool down = c.trend < 0;
    const double changed = kStart * std::sqrt(std::exp(c.trend));
    CHECK_EQ_STR(name + ": undone at " + std::to_string(o.undone_at),
                 name + ": undone at " + std::to_string(c.undone_at));
    CHECK_EQ_STR(name + ": released at " + std::to_string(o.released_at),
                 name + ": released at " + std::to_string(c.released_at));
    CHECK(o.held);
    CHECK(o.scale == (c.ends_changed ? changed : kStart));
    /* the counters the iteration-limit report gives */
    CHECK(o.g.undos == c.undos);
    CHECK(o.g.releases == (c.released_at < 0 ? 0 : 1));
    /* the bound in the change's direction (open, or the old scale), the
     * other direction untouched, and what the bound does to a candidate
     * beyond the old scale */
    const double open = down ? 1e-6 : 1e6;
    CHECK((down ? o.g.lowest : o.g.highest) == (c.bound_open ? open : kStart));
    CHECK((down ? o.g.highest : o.g.lowest) == (down ? 1e6 : 1e-6));
    const double beyond = kStart * (down ? 0.1 : 10.0);
    CHECK(_orv_scale_guard_hold(&o.g, beyond) == (c.bound_open ? beyond : kStart));
  }
}

}  // namespace

int main() {
  test_trials_undos_and_reviews();
  return check::finish("test_scale_guard");
}
