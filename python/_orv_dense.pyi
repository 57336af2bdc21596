"""Type stub of the compiled core module (the orv package wraps it)."""
from typing import Any, Dict, Optional, Tuple

import numpy.typing as npt

# one-dimensional arrays of any numeric type: the module casts them to its
# float and integer types (a copy where the type or the layout differs)
_FloatArray = npt.NDArray[Any]
_IntArray = npt.NDArray[Any]

def version() -> str: ...
def sizeof_int() -> int: ...
def sizeof_float() -> int: ...

class ORV:
    """ORV solver"""

    def __init__(
        self,
        shape: Tuple[int, int],
        Ax: _FloatArray,
        Ai: _IntArray,
        Ap: _IntArray,
        Px: Optional[_FloatArray],
        Pi: Optional[_IntArray],
        Pp: Optional[_IntArray],
        b: _FloatArray,
        c: _FloatArray,
        cone: Dict[str, Any],
        verbose: bool = ...,
        normalize: bool = ...,
        adaptive_scale: bool = ...,
        adaptive_diag_scale: int = ...,
        max_iters: int = ...,
        scale: float = ...,
        eps_abs: float = ...,
        eps_rel: float = ...,
        eps_infeas: float = ...,
        alpha: float = ...,
        rho_x: float = ...,
        time_limit_secs: float = ...,
        acceleration_lookback: int = ...,
        acceleration_interval: int = ...,
        acceleration_type_1: int = ...,
        acceleration_regularization: float = ...,
        acceleration_relaxation: float = ...,
        write_data_filename: Optional[str] = ...,
        log_csv_filename: Optional[str] = ...,
        polish: bool = ...,
        polish_refine_iter: int = ...,
        reset_acceleration: bool = ...,
        reset_scale: bool = ...,
        linear_solver: str = ...,
        keep_interrupted_iterate: bool = ...,
        gap_balance: bool = ...,
        row_tolerances: bool = ...,
        check_interval: int = ...,
        drift_jump: bool = ...,
        collapse_stop: bool = ...,
        polish_if_cheap: bool = ...,
        acceleration_trial: bool = ...,
        psd_congruence: bool = ...,
        polish_warm_start: bool = ...,
        row_backoff: bool = ...,
        **settings: Any,
    ) -> None: ...
    def solve(
        self,
        warm_start: bool,
        x: Optional[_FloatArray],
        y: Optional[_FloatArray],
        s: Optional[_FloatArray],
        capture: int = ...,
        /,
    ) -> Dict[str, Any]: ...
    def update(self, b_new: Optional[_FloatArray], c_new: Optional[_FloatArray], /) -> None: ...
    def set_time_limit(self, time_limit_secs: float, /) -> float: ...
    def set_max_iters(self, max_iters: int, /) -> int: ...
    def set_check_interval(self, check_interval: int, /) -> int: ...
    def set_collapse_stop(self, on: bool, /) -> bool: ...
