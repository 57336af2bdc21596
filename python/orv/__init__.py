"""ORV: an operator-splitting solver for convex cone programs.

    minimise  ½ x'Px + c'x   subject to  Ax + s = b,  s in K

where K is a product of zero, nonnegative, box, second-order, real and
complex semidefinite, exponential and power cones. Build an
:class:`orv.Problem` (NumPy or scipy.sparse data and :class:`orv.Cones`),
then solve it with :func:`orv.solve` or a reusable :class:`orv.Solver`;
:func:`orv.solve_qp` takes the common QP form directly, and
:func:`orv.solve_batch` and :func:`orv.sweep` solve many problems in
parallel. :func:`orv.verify`
checks a result in the caller's data; :func:`orv.read_log` and
:func:`orv.plot_log` read and draw the per-iteration log.
"""
from ._dependencies import require as _require

_require()

import _orv_dense as _core  # noqa: E402  (after the check of its dependencies)

from ._cones import ConeBlock, Cones, hsmat, hsvec, smat, svec
from ._log import plot_log, read_log
from ._problem import Problem
from ._result import AccuracyWarning, Certificate, RelativeOnly, Result, Status, Tolerances
from ._settings import Settings
from ._qp import QPResult, solve_qp
from ._solver import Solver, SolverError, solve
from ._batch import solve_batch, sweep
from ._derivative import Derivative, QPDerivative, adjoint_batch, derivative
from ._verify import VerifyReport, verify
from ._versions import versions
from . import io

__version__: str = _core.version()

__all__ = [
    "Problem", "Cones", "ConeBlock", "Settings", "Solver", "SolverError", "Result", "Status",
    "Certificate", "RelativeOnly", "Tolerances", "AccuracyWarning", "solve", "solve_qp", "solve_batch", "sweep", "QPResult", "derivative", "adjoint_batch", "Derivative", "QPDerivative", "verify", "VerifyReport", "read_log", "plot_log", "versions", "svec", "smat", "hsvec", "hsmat", "io", "__version__",
]
