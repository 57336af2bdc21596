"""The run-time dependencies, checked before anything imports them, so that
a missing one is reported as one line naming the package to install rather
than as a traceback from deep inside an import."""
from __future__ import annotations

import importlib.util
import sys

# import name -> the name pip installs it by; SciPy is found, not imported
# (the package imports scipy.sparse only when sparse data is used)
_REQUIRED = (("numpy", "numpy"), ("scipy", "scipy"))


class MissingDependencyError(ModuleNotFoundError):
    """A run-time dependency of orv is not installed."""


def _one_line(kind, value, traceback, previous=sys.excepthook):
    if issubclass(kind, MissingDependencyError):
        print(f"orv: error: {value}", file=sys.stderr)
    else:
        previous(kind, value, traceback)


def require() -> None:
    """Raise MissingDependencyError naming the first missing dependency. Left
    uncaught (the ``orv`` command, a script), it prints as one line."""
    for module, distribution in _REQUIRED:
        try:
            found = importlib.util.find_spec(module) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            sys.excepthook = _one_line
            raise MissingDependencyError(
                f"orv needs {module}, which is not installed for {sys.executable}: "
                f"pip install {distribution}", name=module)
