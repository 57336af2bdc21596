"""The solver settings as one object."""
from __future__ import annotations

import dataclasses
import difflib
import functools
import numbers
import os
from dataclasses import dataclass
from typing import Any, Dict, Optional

import numpy as np

__all__ = ["Settings"]

# kinds of value: what a setting accepts and what it is stored as
_BOOL, _INT, _FLOAT, _PATH, _POSITIVE_OR_NONE, _LINEAR_SOLVER = (
    "bool", "int", "float", "path", "positive int or None", "linear_solver")
# the forms of the linear system a solve may be held to
_LINEAR_SOLVERS = ("auto", "dense", "sparse-kkt", "sparse-reduced")


def _setting(default, kind: str, doc: str, core: bool = True):
    """A settings field; ``core`` settings are keywords of the extension's
    constructor, the others are applied by this package."""
    return dataclasses.field(default=default, metadata={"kind": kind, "doc": doc, "core": core})


def _coerce(name: str, kind: str, value):
    if kind == _BOOL:
        if isinstance(value, (bool, np.bool_)) or (
                isinstance(value, numbers.Integral) and value in (0, 1)):
            return bool(value)
        raise TypeError(f"setting {name} must be True or False, got {value!r}")
    if kind == _INT:
        if isinstance(value, numbers.Integral):
            value = int(value)
            if not -2 ** 63 <= value < 2 ** 63:  # the extension's integers
                raise ValueError(f"setting {name} must fit in 64 bits, got {value}")
            return value
        raise TypeError(f"setting {name} must be an integer, got {value!r}")
    if kind == _FLOAT:
        if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
            try:
                return float(value)
            except OverflowError:  # an integer beyond the double range
                raise ValueError(f"setting {name} is beyond the range of a float") from None
        raise TypeError(f"setting {name} must be a real number, got {value!r}")
    if kind == _PATH:
        if value is None:
            return None
        if isinstance(value, (str, os.PathLike)):
            return os.fspath(value)
        raise TypeError(f"setting {name} must be a file name or None, got {value!r}")
    if kind == _LINEAR_SOLVER:
        if isinstance(value, str) and value in _LINEAR_SOLVERS:
            return value
        raise ValueError(f"setting {name} must be one of {', '.join(map(repr, _LINEAR_SOLVERS))}, "
                         f"got {value!r}")
    if kind == _POSITIVE_OR_NONE:
        if value is None:
            return None
        if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)):
            if value >= 1:
                return int(value)
            raise ValueError(f"setting {name} must be at least 1 (or None), got {value}")
        raise TypeError(f"setting {name} must be a positive integer or None, got {value!r}")
    raise AssertionError(kind)


def _unknown_setting(name: str) -> str:
    names = [f.name for f in dataclasses.fields(Settings)]
    close = difflib.get_close_matches(name, names, n=1, cutoff=0.5)
    hint = f"; did you mean {close[0]!r}?" if close else ""
    return f"unknown setting {name!r}{hint}"


@dataclass
class Settings:
    """Solver settings; every field has the default of the extension except
    reset_acceleration and reset_scale, which are on here: each solve of an
    orv.Solver starts as on a newly set-up one (the extension keeps the
    acceleration memory and the adapted scale from one solve to the next),
    and keep_interrupted_iterate, also on: an interrupted solve returns its
    last point (the extension returns NaN vectors),
    and gap_balance, also on (the scale adaptation then finishes a gap that
    lags behind residuals already within their tolerances), and
    row_tolerances, also on (a point of zero, nonnegative and box cones
    counts as solved only when every row and column also meets the
    tolerances against its own terms),
    and polish, also on (a solution of zero, nonnegative and box cones is
    polished to its vertex, during the iteration when that ends it sooner),
    with polish_if_cheap (a point already solved is polished only where the
    polish costs little beside the iterations) and polish_warm_start (a warm
    start's point is polished first, and returned when that solves the problem),
    and polish_psd, also on (a problem with semidefinite blocks is solved to
    a looser tolerance first and its point polished by fixing the blocks'
    faces; package only), with psd_switch (a semidefinite solve that
    stalls goes on from a cold start equilibrated by a congruence,
    psd_congruence, at other dual scales),
    and drift_jump, also on (an iteration that has become a walk at a
    constant step jumps to where the walk would end),
    and collapse_stop, on (a package setting: a solve whose tau collapses
    under a wide bound the solution reaches ends early and is solved again
    rescaled),
    and acceleration_trial, also on for problems with exponential or power
    cones (each solve measures whether an acceleration step every iteration
    makes the residuals fall faster, and keeps it only then),
    and row_backoff, also on for problems with exponential or power cones
    (late in a long solve the row factors alone change more and more
    rarely),
    and check_interval, None here: a Solver picks the interval between
    residual checks from the iterations its solves needed (the extension
    checks every 25 iterations), and warm_after_update (package only): the
    first solve after ``update`` starts from the previous solution,
    and facial_reduction, a presolve of this package (on): a semidefinite
    program whose dual has no strictly feasible point, shown by a column of
    A or a combination of columns, is solved on the face it exposes and
    mapped back.

    Pass them as ``orv.Settings(eps_abs=1e-8, verbose=False)``, or as keyword
    arguments to :class:`orv.Solver`, :func:`orv.solve` and
    :func:`orv.solve_qp`. A misspelt name raises ``TypeError`` naming the
    closest setting. Values are checked for their type here; the ranges
    (alpha in (0, 2), positive tolerances, ...) are checked when a solver is
    set up, with a ``ValueError`` naming the setting.
    """

    verbose: bool = _setting(True, _BOOL, "print the banner, a progress table and a summary")
    normalize: bool = _setting(True, _BOOL, "equilibrate the data before solving and map results back")
    adaptive_scale: bool = _setting(True, _BOOL, "adapt the dual scale during a solve")
    adaptive_diag_scale: int = _setting(1, _INT, "0 or 1: also adapt one weight per constraint row (with adaptive_scale)")
    max_iters: int = _setting(100000, _INT, "iteration limit of one solve")
    scale: float = _setting(0.1, _FLOAT, "initial dual scale, the weight of the constraint rows")
    eps_abs: float = _setting(1e-4, _FLOAT, "absolute convergence tolerance")
    eps_rel: float = _setting(1e-4, _FLOAT, "relative convergence tolerance")
    eps_infeas: float = _setting(1e-7, _FLOAT, "tolerance of the infeasibility and unboundedness certificates")
    alpha: float = _setting(1.5, _FLOAT, "relaxation parameter, strictly between 0 and 2")
    rho_x: float = _setting(1e-6, _FLOAT, "weight of the variable rows of the linear system")
    time_limit_secs: float = _setting(
        0.0, _FLOAT, "wall-clock limit of one solve in seconds; 0 means none (orv.solve, solve_qp "
        "and the orv command count their set-up against it too)")
    acceleration_lookback: int = _setting(10, _INT, "Anderson acceleration memory; 0 turns acceleration off")
    acceleration_interval: int = _setting(5, _INT, "iterations between acceleration steps")
    acceleration_type_1: int = _setting(1, _INT, "1 selects type-I acceleration, 0 type-II")
    acceleration_regularization: float = _setting(1e-8, _FLOAT, "regularisation of the acceleration least-squares problem")
    acceleration_relaxation: float = _setting(1.0, _FLOAT, "relaxation of the accelerated step, in [0, 2]")
    write_data_filename: Optional[str] = _setting(None, _PATH, "write the raw problem to this file at set-up")
    log_csv_filename: Optional[str] = _setting(None, _PATH, "log every iteration of each solve to this CSV file (see orv.read_log; a semidefinite solve in stages logs every stage, each one's iterations and times numbered on from the one before)")
    polish: bool = _setting(True, _BOOL, "polish a solution of zero, nonnegative and box cones by an active-set KKT solve, also during the iteration once the guessed active set is steady (stopping there when the polished point meets the tolerances); a solved point's exact vertex also gives the objective to rounding level (False: the extension's default, no polish)")
    polish_if_cheap: bool = _setting(True, _BOOL, "with polish: a point the iteration has already solved is polished only when the polish costs at most 15% of the solve's iterations (counted in operations, not timed), so a short re-solve such as a control loop's step is not slowed by a third; a point the time limit leaves is held to the same budget (its caller's time is up), one max_iters leaves is always polished. False: every solved point is polished (the extension's default)")
    polish_warm_start: bool = _setting(True, _BOOL, "with polish: a warm-started solve (from a Result, vectors, or the previous solution after update) first polishes its starting point with the active set that point shows, and returns the polished point after no iteration when it meets the tolerances (a control loop's step whose active constraints did not change is then one KKT solve); tried only when it costs at most half the previous solve's iterations, and a refused point leaves the solve as without it. False: warm starts always iterate (the extension's default)")
    polish_psd: bool = _setting(True, _BOOL, "on problems of zero, nonnegative and semidefinite cones: polish by fixing each semidefinite block's faces (the ranges of its slack and of its dual, guessed from their spectra, with optimality then linear), solving first to eps 1e-4 when the tolerances are tighter and ending there when the polished point meets them, else going on from that point (and polishing a point a limit leaves); a polished point is kept only when it meets the tolerances", core=False)
    polish_refine_iter: int = _setting(3, _INT, "iterative-refinement steps of the polish solve")
    reset_acceleration: bool = _setting(True, _BOOL, "start each solve with an empty acceleration memory (False: keep the previous solves' memory, the extension's default)")
    reset_scale: bool = _setting(True, _BOOL, "start each solve from the set-up scale and row weights, so that a re-solve runs as on a new Solver (False: keep the scale the previous solves adapted, the extension's default)")
    linear_solver: str = _setting("auto", _LINEAR_SOLVER, "form of the linear system: 'auto' (by predicted cost), 'dense' (dense Cholesky of the reduced matrix), 'sparse-kkt' (sparse LDL' of the KKT matrix) or 'sparse-reduced' (sparse Cholesky of the reduced matrix)")
    threads: Optional[int] = _setting(None, _POSITIVE_OR_NONE, "BLAS/OpenMP threads during set-up and solves (None: the libraries' default); the BLAS limit is process-wide while a call lasts", core=False)
    keep_interrupted_iterate: bool = _setting(True, _BOOL, "an interrupted solve returns its last iterate in the caller's space, with its objective, residuals and times, as a limit does (False: NaN vectors, the extension's default)")
    gap_balance: bool = _setting(True, _BOOL, "once both residuals meet their tolerances and the duality gap does not, let the scale adaptation balance the gap's primal and dual parts instead of the residuals (False: balance the residuals throughout, the extension's default)")
    drift_jump: bool = _setting(True, _BOOL, "on problems of zero and nonnegative cones, once the iteration walks at a constant step (a degenerate vertex whose active rows no point satisfies together: a residual that stays put while a row's dual drains), jump to just past the first sign change of the cone projection's argument, where the walk would have taken it (False: walk, the extension's default)")
    collapse_stop: bool = _setting(True, _BOOL, "on problems whose widest right-hand side or box bound U is at least 1e4, end a solve once the homogeneous scale tau has sunk by orders of magnitude for 1,000 iterations while the residuals stand still (a solution of size U beside data of size 1: the iteration crawls to the iteration limit) and solve again with x and s divided by U, mapped back; when that retry does not finish, the problem is solved once more without the stop. False: no stop (a solve that reaches max_iters that way is still retried rescaled)", core=False)
    acceleration_trial: bool = _setting(True, _BOOL, "on problems with exponential or power cones (the only ones where it was measured to pay), after iterations 25-75 measured in the settings' mode, try an acceleration step every iteration without the check of each step for 50 iterations: kept when the residuals fell at least twice as fast (and judged again later), undone when they fell no faster (the solve then goes on as without the trial, 50 iterations later), else the solve goes on from there in the settings' mode; Result.info['accel_trial'] tells which (False: the settings' mode throughout, the extension's default)")
    row_backoff: bool = _setting(True, _BOOL, "on problems with exponential or power cones (the only ones where it was measured), from iteration 1,000 on, each change of the scale adaptation's row factors alone doubles the iterations the next such change waits for, until the scale itself changes again: late in a long solve whose scale has settled the factors can move from row to row instead of settling, each change re-weighting the iteration and emptying the acceleration memory (geometric-mean chains of 500-1,000 power cones at eps 1e-6: 7 of 8 at a 30,000-iteration cap without it, all solved in 11,875-24,550 with it; solves under 1,000 iterations unchanged). False: a change every 100 iterations throughout, the extension's default")
    psd_congruence: bool = _setting(False, _BOOL, "equilibrate each semidefinite block by a congruence T S T with one factor per coordinate (the rows of entry (i, j) scaled by t_i t_j) instead of one factor for the whole block, so that a block whose coordinates differ in size by orders of magnitude (an LMI whose matrix-variable part has entries of 1e4 beside entries of 1) is balanced inside; off here too: bounded-real LMIs of order 20 and 17 solve with it where they do not without, but control LMIs of order 14-30 take up to 10x more iterations (False: one factor per block)")
    psd_switch: bool = _setting(True, _BOOL, "with polish_psd, a semidefinite solve that stalls goes on from a cold start with psd_congruence, the dual scale started at 10, then at 1 (5,000 iterations each at most), then at the set-up scale, until one solves the problem, within the rest of its iterations and time: when the loose stage has not finished within 25,000 iterations with a residual over 100 times eps_abs + eps_rel times the data's own norm, or it ended solved by the relative criterion only (such a residual: an optimal slack or multiplier orders of magnitude larger than the data) and the final stage then has not solved the problem within half as many iterations as the stage took (at least 5,000) with such a residual, or ends solved by the relative criterion only; the point nearest a solution is kept when solved or nearer than the stalled one (Result.info['psd_switch']: 1 kept, -1 not; 'psd_switch_iter': the iteration of the switch). Control LMIs whose loose stage is sound never switch; 110 random bounded-real LMIs of orders 4-10 at eps 1e-6: 94 solved without it, 110 with it. False: each stage runs to its end", core=False)
    row_tolerances: bool = _setting(True, _BOOL, "solved also needs each row's primal residual and each column's dual residual below eps_abs + eps_rel times that row's (column's) own terms (|b_i|, |s_i|, sum_j |A_ij x_j|; |c_j|, sum |P_jk x_k|, sum_i |A_ij y_i|): unchanged by rescaling a row or a column, where the plain tests let a row of small magnitude stay violated by a share of its size; problems of zero, nonnegative and box cones only; the scale adaptation then balances the worst row against the worst column. False: the plain test alone (the extension's default), and a solved point whose row or column is more than 100 times its own tolerance is listed in Result.relative_only with an AccuracyWarning")
    check_interval: Optional[int] = _setting(None, _POSITIVE_OR_NONE, "iterations between residual checks (termination tests, time limit, Ctrl-C); a check costs about one iteration and a solve stops on average half an interval after converging. None: a Solver's first solve checks every 25 iterations (the extension's default), later ones every 5 or 25, whichever costs less for the iterations its solves needed on average (5 below about 60), so that the re-solves of a short problem (a control loop, a sweep) stop sooner at the same iterates", core=False)
    raise_interrupt: bool = _setting(True, _BOOL, "raise KeyboardInterrupt when Ctrl-C stops a solve (False: return the INTERRUPTED result)", core=False)
    warm_after_update: bool = _setting(True, _BOOL, "after update(), a solve given no warm_start starts from the previous solve's solution when that solve ended SOLVED (only b or c changed, so the new solution is usually nearby); the scale and acceleration memory start as reset_scale and reset_acceleration say. False: a solve without warm_start always starts cold", core=False)
    facial_reduction: bool = _setting(True, _BOOL, "on problems with semidefinite cones, drop each variable whose column (with no cost and no quadratic term) is a positive or negative semidefinite matrix on the blocks it touches (and of that sign on nonnegative rows), a certificate that the dual has no interior (graph partitioning: <J, X> = 0 with X psd); where no single column is one, a combination h of columns (c'h = 0, P h = 0, -A h in the cone) found by a short auxiliary conic program (quadratic-assignment relaxations); the blocks are restricted to the face it exposes, the smaller problem solved, and the solution mapped back with the dropped variable chosen so that the slack is in the cone to within the tolerance; Result.info['facial_reduction'] records the orders before and after. False: solve the problem as given", core=False)

    def __setattr__(self, name: str, value: Any) -> None:
        kind = _FIELD_KINDS.get(name)
        if kind is None:
            raise AttributeError(_unknown_setting(name))
        value = _coerce(name, kind, value)
        object.__setattr__(self, name, value)
        core = self.__dict__.get("_core")
        if core is not None and name in core:
            # core_kwargs kept up to date, in a new dict: copies share the old
            core = dict(core)
            core[name] = value
            object.__setattr__(self, "_core", core)

    def replace(self, **changes: Any) -> "Settings":
        """A copy with some settings changed."""
        for name in changes:
            if name not in _FIELD_KINDS:
                raise TypeError(_unknown_setting(name))
        # the values are checked already: a plain copy, and the per-field
        # check for the changed ones only (every call of the package makes one)
        new = object.__new__(Settings)
        new.__dict__.update(self.__dict__)
        for name, value in changes.items():
            setattr(new, name, value)
        return new

    def core_kwargs(self) -> Dict[str, Any]:
        """The keyword settings of the ``_orv_dense.ORV`` constructor (a
        new dict each time)."""
        core = self.__dict__.get("_core")
        if core is None:
            core = {name: getattr(self, name) for name in _CORE_FIELDS}
            object.__setattr__(self, "_core", core)
        return dict(core)


_FIELD_KINDS = {f.name: f.metadata["kind"] for f in dataclasses.fields(Settings)}
_CORE_FIELDS = tuple(f.name for f in dataclasses.fields(Settings) if f.metadata["core"])


def _init_with_suggestions(init):
    @functools.wraps(init)
    def __init__(self, *args, **kwargs):
        for name in kwargs:
            if name not in _FIELD_KINDS:
                raise TypeError(_unknown_setting(name))
        init(self, *args, **kwargs)
    return __init__


Settings.__init__ = _init_with_suggestions(Settings.__init__)  # type: ignore[method-assign]
Settings.__doc__ = (Settings.__doc__ or "") + "\n    Attributes\n    ----------\n" + "".join(
    f"    {f.name} : {f.metadata['kind']}, default {f.default!r}\n        {f.metadata['doc']}\n"
    for f in dataclasses.fields(Settings))


def make_settings(settings: Optional[Settings], changes: Dict[str, Any]) -> Settings:
    """The settings of a call: ``settings`` (or the defaults) with ``changes``."""
    if settings is None:
        return _DEFAULTS.replace(**changes)
    if not isinstance(settings, Settings):
        raise TypeError(f"settings must be an orv.Settings, got {type(settings).__name__}")
    return settings.replace(**changes)


# checked once: the settings of every call start from a copy (which shares
# the extension's keywords until a setting changes)
_DEFAULTS = Settings()
_DEFAULTS.core_kwargs()
