"""A second equilibration for a semidefinite solve that stalls.

The staged solve of a problem with semidefinite blocks (a loose stage, its
polish, then the solve at the caller's tolerances) equilibrates each block
by one factor.  When the optimal slack or multiplier of a block is orders of
magnitude larger than the data (a bounded-real LMI whose optimal y is 1e4
beside ||b|| = 4; a control LMI whose slack has entries of 5e5 beside
||b|| = 1), the loose stage ends "solved" by the relative criterion only:
its primal residual is hundreds of times eps_abs + eps_rel ||b|| and passes
only because ||s|| or ||Ax|| is that large.  The solve at the caller's
tolerances then usually stalls: the scale settles within a few thousand
iterations and never moves again while that residual stays far above its
tolerance (bounded-real LMIs of orders 17 and 20: 33% and 72% low after
100,000 iterations).

Such problems solve when started again cold with each block equilibrated
by a congruence T S T, one factor per coordinate (setting
``psd_congruence``), and the dual scale started at 10 or 1 instead of 0.1
(110 random bounded-real LMIs of orders 4-10: 94 solved as they are, 100
with the congruence alone, 110 with it at scale 10 or 1); started from the
stalled point they stall again.  Control LMIs need the congruence at the
set-up scale (control3: 43,675 iterations; unsolved at 1 or 10), and those
whose loose stage is sound take up to ten times the iterations with the
congruence, so it is switched to only on evidence:

- the loose stage has not finished within _STAGE_PROBE iterations and a
  residual is more than FAR times its tolerance at the data's own norm
  (bounded-real LMIs whose loose stage crawls for 14,000 to 100,000
  iterations): the rest goes to the switched solves (when the residuals are
  nearer, the stage goes on from its point);
- the loose stage ended solved by the relative criterion only (a residual
  more than FAR times its tolerance at the data's own norm): the final stage
  then first runs for half as many iterations as the loose stage took (at
  least _PROBE_FLOOR); a point it solves in that time ends the solve as
  before (a bounded-real LMI of order 8 does, in 2,750), and when it ends
  there with a residual still that far above its tolerance, the rest of the
  iterations and time go to the switched solves; otherwise the final stage
  goes on from its point;
- after such a loose stage, the final stage itself ended solved by the
  relative criterion only, with at least _SWITCH_FLOOR iterations left
  (after a sound loose stage that was measured to pay nothing: a control
  LMI of order 9 ended so at 21,400 iterations and the switched solve ran
  to the limit without doing better).

The switched solves (_ATTEMPTS) run in turn until one solves the problem;
the point nearest a solution is kept when it is solved, or nearer than the
stalled one (its residuals over the tolerances at the data's own norms); its
result is the caller's, assessed as any other.
"""
from __future__ import annotations

import time
from typing import TYPE_CHECKING, List, Optional, Tuple

from ._accuracy import _ITER_SUFFIX, _TIME_SUFFIX, DataNorms, _solution_ratio, limit_of
from ._facial import strict_ratio
from ._result import FAR, Result, Status, Tolerances

if TYPE_CHECKING:  # (the solver imports this module)
    from ._capture import Capture
    from ._solver import Solver

__all__ = ["SwitchRecord", "after_probe", "far_residual", "probe_iterations",
           "relative_only_switch", "stage_cap"]

# The final stage after a loose stage passed by the relative criterion only
# runs at least this many iterations before it is judged (a bounded-real LMI
# of order 8 needs 2,750 there and solves).
_PROBE_FLOOR = 5000
# The loose stage runs this many iterations before it is judged (the
# control LMIs and the quadratic assignment relaxation measured finish it in
# 900 to 22,925; bounded-real LMIs whose stage crawls take 14,000 to 100,000,
# and of those that finish within 25,000 some then solve: at 12,500 one of
# order 9 was switched that solves in 15,875 without).
_STAGE_PROBE = 25000
# A switch is not tried with fewer iterations left (the congruence-
# equilibrated solves measured took 12,000 to 60,000).
_SWITCH_FLOOR = 5000
# Nor with less time left than this (seconds).
_SWITCH_SECONDS = 0.05
# The switched solves, in turn, with the iterations each may take at most
# (None: the rest), all with the congruence: first with the dual scale at 10,
# then at 1, then at the set-up scale of 0.1.  At 0.1 the bounded-real LMIs
# crawl even so (110 random ones of orders 4-10: 100 solved), at 10 or 1 the
# 33 of them that stall solve in a median of 650 and 950 iterations (at
# most 26,050 and 57,200, never both over 5,000); control LMIs need the
# set-up scale (control3: 43,675 iterations there, unsolved at 1 or 10).
_ATTEMPTS = ((dict(psd_congruence=True, scale=10.0), 5000),
             (dict(psd_congruence=True, scale=1.0), 5000),
             (dict(psd_congruence=True), None))


class SwitchRecord:
    """What the switch did in one staged solve: outcome 0 not tried, 1 the
    switched solve's point kept, -1 tried and not kept; at the iteration
    ``at`` (of the whole solve)."""

    def __init__(self) -> None:
        self.outcome, self.at = 0, 0


def far_residual(result: Result, tol: Tolerances, norms: DataNorms) -> bool:
    """Whether the primal or dual residual of result is more than FAR times
    eps_abs + eps_rel times the data's own norm (||b||, ||c||)."""
    return (result.primal_residual > FAR * (tol.eps_abs + tol.eps_rel * norms.b)
            or result.dual_residual > FAR * (tol.eps_abs + tol.eps_rel * norms.c))


def probe_iterations(stage: Result, tol: Tolerances, norms: DataNorms) -> Optional[int]:
    """The iterations the final stage runs before it is judged, when the
    loose stage (solved to tol) passed by the relative criterion only; None
    when it did not.  (Half the stage's: a whole stage's count left control3
    475 iterations to spare at the limit.)"""
    if stage.status != Status.SOLVED or not far_residual(stage, tol, norms):
        return None
    return max(_PROBE_FLOOR, stage.iterations // 2)


def stage_cap(max_iters: int) -> Optional[int]:
    """The iterations the loose stage runs before it is judged (None when
    the iteration limit comes first)."""
    return _STAGE_PROBE if _STAGE_PROBE < max_iters else None


def after_probe(solver: "Solver", runner: "Solver", tol: Tolerances,
                stages: List[Tuple[Result, "Capture"]], record, switch: SwitchRecord,
                limit: float, started: float) -> Tuple[Result, bool]:
    """The last of stages, a solve of runner to tol, ended at a probe's
    cap: when no residual is far above tol it goes on from its point for
    the rest of the iterations (appended to stages), otherwise the rest goes
    to the switched solve (see _switch).  Returns the result and whether it
    is the switched solve's."""
    result = stages[-1][0]
    if far_residual(result, tol, solver._norms):
        done = _switch(solver, stages, record, switch, limit, started)
        if done is not None:
            return done
    stages.append(runner._run(result, solver._remaining(limit, started),
                              solver._iterations_left([r for r, _ in stages])))
    return stages[-1][0], False


def relative_only_switch(solver: "Solver", stages: List[Tuple[Result, "Capture"]], record,
                         switch: SwitchRecord, limit: float,
                         started: float) -> Tuple[Result, bool]:
    """The last of stages, solved by the relative criterion only at the
    caller's tolerances: the switched solve's result when the rest of the
    iterations allow one and it is kept; otherwise that result as it is."""
    result = stages[-1][0]
    if result.status == Status.SOLVED and far_residual(result, solver._tolerances,
                                                       solver._norms):
        return _switch(solver, stages, record, switch, limit, started) or (result, False)
    return result, False


def _switch(solver: "Solver", stages, record, switch: SwitchRecord, limit: float,
            started: float) -> Optional[Tuple[Result, bool]]:
    """The rest of the iterations and time to the switched solves of
    _ATTEMPTS in turn, each set up anew and started cold, until one solves
    the problem; the result nearest a solution of theirs when nearer than
    the last of stages, else that one; (result, whether it is a switched
    solve's).  None when too little is left to try."""
    from ._solver import Solver

    stalled = stages[-1][0]
    st = solver._settings
    if not _room(solver, stages, limit, started):
        return None
    used = sum(r.iterations for r, _ in stages)
    if st.verbose:
        print(f"orv: the solve stalls at iteration {used} (primal residual "
              f"{stalled.primal_residual:.3g}, dual {stalled.dual_residual:.3g}): solving again "
              "from a cold start with each semidefinite block equilibrated by a congruence")
    switch.at = used
    best, polish_seconds = stalled, {}
    for changes, budget in _ATTEMPTS:
        if not _room(solver, stages, limit, started):
            break
        left = st.max_iters - sum(r.iterations for r, _ in stages)
        t0 = time.perf_counter()
        other = Solver.__new__(Solver)
        other._setup(solver._problem, st.replace(
            psd_switch=False, max_iters=left if budget is None else min(budget, left),
            check_interval=solver._check_interval, **changes))
        record.setup_seconds += time.perf_counter() - t0
        second, out = other._staged_psd(None, solver._remaining(limit, started))
        stages.append((second, out))
        polish_seconds[id(second)] = second.info.get("psd_polish_time", 0.0) / 1e3
        record.seconds += polish_seconds[id(second)]
        record.attempts += second.info.get("psd_polish_attempts", 0)
        if _nearer(second, best, solver):
            best = second
        if best.status == Status.SOLVED and not far_residual(best, solver._tolerances,
                                                             solver._norms):
            break
    last = stages[-1][0]
    if limit_of(last.info) == "time_limit" and limit_of(best.info) == "max_iters":
        # what ended the solve is the time the last switched solve ran out of
        text = best.info["status"][:-len(_ITER_SUFFIX)] + _TIME_SUFFIX
        best.info = dict(best.info, status=text)
        best.status_text = text
    switch.outcome = -1 if best is stalled else 1
    if best is stalled:
        return stalled, False
    if best.info.get("psd_polish"):
        record.outcome = best.info["psd_polish"]
    # its polish time is counted in record, which the caller adds
    best.polish_time -= polish_seconds[id(best)]
    return best, True


def _room(solver: "Solver", stages, limit: float, started: float) -> bool:
    """Whether enough iterations and time are left for a switched solve."""
    left = solver._settings.max_iters - sum(r.iterations for r, _ in stages)
    remaining = solver._remaining(limit, started)
    return left >= _SWITCH_FLOOR and (remaining is None or remaining >= _SWITCH_SECONDS)


def _nearer(second: Result, stalled: Result, solver: "Solver") -> bool:
    """Whether the switched solve's result is nearer a solution than the
    stalled one: solved where that is not; of two solved (the stalled one by
    the relative criterion only), the one whose residuals are smaller against
    the data's own norms; of two unsolved, the one nearer the criterion."""
    problem, tol, norms = solver._problem, solver._tolerances, solver._norms
    if second.status == Status.SOLVED:
        if stalled.status != Status.SOLVED:
            return True
        return strict_ratio(second, problem, tol, norms) < strict_ratio(stalled, problem, tol,
                                                                           norms)
    if second.status != Status.SOLVED_INACCURATE or stalled.status == Status.SOLVED:
        return False
    if stalled.status != Status.SOLVED_INACCURATE:
        return True
    return (_solution_ratio(second, problem, tol, norms)
            < _solution_ratio(stalled, problem, tol, norms))
