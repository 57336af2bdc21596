"""Reading and plotting the per-iteration CSV log (setting log_csv_filename)."""
from __future__ import annotations

import os
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

__all__ = ["read_log", "plot_log"]

PathLike = Union[str, "os.PathLike[str]"]


def read_log(path: PathLike) -> Dict[str, np.ndarray]:
    """The iteration log of the last solve written to ``path``, as a dict
    of NumPy columns in file order (``iter`` and the acceleration counters as
    integers, the rest as floats, ``time`` in seconds). Header columns that
    no row fills are left out. A log without rows gives empty columns."""
    with open(path, "r", encoding="ascii") as f:
        header_line = f.readline()
        first = f.readline()
    if not header_line.strip():
        raise ValueError(f"{os.fspath(path)} is empty, not an iteration log")
    names = [name for name in header_line.strip().split(",") if name]
    if not first.strip():
        return {name: np.zeros(0) for name in names}
    tokens = [tok for tok in first.strip().split(",") if tok != ""]
    filled = len(tokens)
    if filled > len(names):
        raise ValueError(f"{os.fspath(path)}: rows have {filled} values but the header "
                         f"names {len(names)} columns")
    data = np.loadtxt(path, delimiter=",", skiprows=1, usecols=range(filled), ndmin=2,
                      dtype=np.float64)
    columns: Dict[str, np.ndarray] = {}
    for k, name in enumerate(names[:filled]):
        integral = not any(ch in tokens[k].lower() for ch in ".ein")
        columns[name] = data[:, k].astype(np.int64) if integral else data[:, k]
    return columns


def join_logs(path: PathLike, earlier: Optional[str]) -> Optional[str]:
    """Puts the rows of earlier solves' log (``earlier``, its text, header
    first) before the rows of the solve that has just written ``path``,
    that solve's iterations and times numbered on from the earlier ones',
    so that a solve made of several raw solves (the stages of a
    semidefinite solve, each writing the file afresh) leaves the log of
    all its iterations. Returns the file's text (None without a file)."""
    try:
        with open(path, "r", encoding="ascii") as f:
            text = f.read()
    except OSError:
        text = None
    rows = [line for line in (earlier or "").splitlines()[1:] if line.strip()]
    if not rows:
        return text
    later = [line for line in (text or "").splitlines()[1:] if line.strip()]
    out = [earlier.rstrip("\n")]
    if later:
        names = earlier.splitlines()[0].split(",")
        at_iter, at_time = names.index("iter"), names.index("time")
        last = rows[-1].split(",")
        iter_offset = int(last[at_iter]) + 1
        time_offset = float(last[at_time]) if at_time < len(last) and last[at_time] else 0.0
        for line in later:
            fields = line.split(",")
            fields[at_iter] = str(int(fields[at_iter]) + iter_offset)
            if at_time < len(fields) and fields[at_time]:
                fields[at_time] = f"{float(fields[at_time]) + time_offset:.16e}"
            out.append(",".join(fields))
    joined = "\n".join(out) + "\n"
    with open(path, "w", encoding="ascii") as f:
        f.write(joined)
    return joined


def tolerance_curves(log: Dict[str, np.ndarray], eps_abs: float,
                     eps_rel: float) -> Dict[str, np.ndarray]:
    """What each convergence measure of a logged solve had to fall below at
    each iteration for the solver to stop: eps_abs + eps_rel times
    max(||b|| tau, ||s||, ||Ax||) / tau for the primal residual, max(||c||
    tau, ||Px||, ||A'y||) / tau for the dual one and max(|x'Px|, |c'x|,
    |b'y|) for the gap. Keys as the log's ("res_pri", "res_dual", "gap");
    empty for a log without the norms."""
    needed = ("tau", "b_nrm_inf", "s_nrm_inf", "ax_nrm_inf", "c_nrm_inf", "px_nrm_inf",
              "aty_nrm_inf", "xt_p_x", "ctx", "bty")
    if not all(name in log for name in needed):
        return {}
    tau = np.maximum(log["tau"], 1e-18)
    primal = np.maximum.reduce([log["b_nrm_inf"] * tau, log["s_nrm_inf"], log["ax_nrm_inf"]])
    dual = np.maximum.reduce([log["c_nrm_inf"] * tau, log["px_nrm_inf"], log["aty_nrm_inf"]])
    gap = np.maximum.reduce([np.abs(log["xt_p_x"]), np.abs(log["ctx"]), np.abs(log["bty"])])
    return {"res_pri": eps_abs + eps_rel * primal / tau,
            "res_dual": eps_abs + eps_rel * dual / tau,
            "gap": eps_abs + eps_rel * gap}


def plot_log(path: PathLike, ax: Optional[Any] = None, *,
             tolerances: Optional[Tuple[float, float]] = None, title: Optional[str] = None):
    """Draw the primal and dual residuals and the duality gap (log scale)
    against the iterations of a logged solve, the scale on a second axis,
    and mark accepted acceleration steps (dots on the residual curve) and
    scale changes (vertical lines). With ``tolerances`` = (eps_abs,
    eps_rel), the solve's settings, each measure's stopping threshold is
    drawn as a dashed line of its colour (it moves with the norms of the
    iterates: see :func:`tolerance_curves`).

    Parameters
    ----------
    path : str or path-like
        A log written with the setting ``log_csv_filename``.
    ax : matplotlib Axes, optional
        Where to draw; a new figure when omitted.
    tolerances : (float, float), optional
        eps_abs and eps_rel of the logged solve.
    title : str, optional
        The axes' title (the ``orv`` command puts the file and the final
        status there).

    Returns
    -------
    matplotlib Axes
        The residual axes (the scale axes is ``ax.orv_scale_axes``).
    """
    import matplotlib.pyplot as plt  # deferred: only plotting needs it

    log = read_log(path)
    if ax is None:
        _, ax = plt.subplots()
    it = log["iter"]
    thresholds = tolerance_curves(log, *tolerances) if tolerances is not None else {}
    for name, label in (("res_pri", "primal residual"), ("res_dual", "dual residual"),
                        ("gap", "duality gap")):
        (line,) = ax.semilogy(it, np.abs(log[name]), label=label)
        if name in thresholds:
            ax.semilogy(it, thresholds[name], linestyle="--", linewidth=0.8,
                        color=line.get_color(), label=f"{label} tolerance")
    accepted = np.flatnonzero(np.diff(log["accepted_accel_steps"], prepend=0) > 0)
    if accepted.size:
        ax.semilogy(it[accepted], np.abs(log["res_pri"][accepted]), ".", color="k",
                    markersize=3, label="accepted acceleration")
    changes = np.flatnonzero(np.diff(log["scale"]) != 0) + 1
    for k, i in enumerate(changes):
        ax.axvline(it[i], color="0.6", linestyle=":", linewidth=0.8,
                   label="scale change" if k == 0 else None)
    ax.set_xlabel("iteration")
    ax.set_ylabel("residual")
    scale_ax = ax.twinx()
    scale_ax.semilogy(it, log["scale"], color="tab:purple", linewidth=0.8, label="scale")
    scale_ax.set_ylabel("scale")
    handles, labels = ax.get_legend_handles_labels()
    h2, l2 = scale_ax.get_legend_handles_labels()
    ax.legend(handles + h2, labels + l2, fontsize="small")
    if title is not None:
        ax.set_title(title, fontsize="small")
    ax.orv_scale_axes = scale_ax
    return ax
