"""Reading and plotting the per-iteration CSV log (setting log_csv_filename)."""
from __future__ import annotations

import os
from typing import Any, Dict, Optional, Union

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


def plot_log(path: PathLike, ax: Optional[Any] = None):
    """Draw the primal and dual residuals and the duality gap (log scale)
    against the iterations of a logged solve, the scale on a second axis,
    and mark accepted acceleration steps (dots on the residual curve) and
    scale changes (vertical lines).

    Parameters
    ----------
    path : str or path-like
        A log written with the setting ``log_csv_filename``.
    ax : matplotlib Axes, optional
        Where to draw; a new figure when omitted.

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
    for name, label in (("res_pri", "primal residual"), ("res_dual", "dual residual"),
                        ("gap", "duality gap")):
        ax.semilogy(it, np.abs(log[name]), label=label)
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
    ax.orv_scale_axes = scale_ax
    return ax
