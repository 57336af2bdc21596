"""The one threadpoolctl controller of the process, for limiting the BLAS and
OpenMP thread pools during solves."""
from __future__ import annotations

_controller = None


def thread_controller():
    """The controller of the thread pools loaded when it was first needed
    (the core's BLAS is among them from the import of the package on)."""
    global _controller
    if _controller is None:
        from threadpoolctl import ThreadpoolController

        # scanning the loaded libraries costs milliseconds: done once
        _controller = ThreadpoolController()
    return _controller
