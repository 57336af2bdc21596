"""The one threadpoolctl controller of the process, and thread limits of the
BLAS and OpenMP pools set through its per-library handles.

A limit through ``ThreadpoolController.limit`` builds a limiter object and
queries and sets every library on each use (about 30 us); a solve of a small
problem takes about as long. Here each library is asked for its count once
per limit and set only when the count differs, and the previous counts are
put back in the reverse order when the limit ends.
"""
from __future__ import annotations

import threading
from typing import List, Optional, Tuple

_controller = None
_controller_lock = threading.Lock()

#: what :func:`set_limits` changed: (library handle, its previous count)
Saved = List[Tuple[object, int]]


def thread_controller():
    """The controller of the thread pools loaded when it was first needed.

    The core's BLAS and NumPy's are loaded from the import of the package
    on; SciPy's LAPACK, which the package calls for small factorisations, is
    loaded here first so that the controller sees its BLAS too."""
    global _controller
    if _controller is None:
        with _controller_lock:
            if _controller is None:
                import scipy.linalg.lapack  # noqa: F401  (loads SciPy's BLAS)
                from threadpoolctl import ThreadpoolController

                # scanning the loaded libraries costs milliseconds: done once
                _controller = ThreadpoolController()
    return _controller


def set_limits(threads: int, user_api: Optional[str] = None) -> Saved:
    """Put every library (of ``user_api``, "blas" or "openmp", when given)
    on ``threads`` threads; returns what changed, for :func:`restore_limits`.

    The BLAS count is the process's, OpenMP's that of the calling thread."""
    saved: Saved = []
    for library in thread_controller().lib_controllers:
        if user_api is not None and library.user_api != user_api:
            continue
        current = library.get_num_threads()
        if current is not None and current != threads:
            library.set_num_threads(threads)
            saved.append((library, current))
    return saved


def restore_limits(saved: Saved, other_thread: bool = False) -> None:
    """Undo :func:`set_limits`, the last change first. ``other_thread``:
    the limits were set by another thread (a limit shared by several, which
    the caller counts).

    threadpoolctl lets only one thread at a time change a process-wide BLAS
    count (the first to set one, until it gives the control back); the
    others' changes are silently dropped. This package's limits therefore
    give the control back when they end, and a shared limit takes it over
    to restore the counts."""
    if other_thread:
        _give_back(saved, force=True)
    for library, count in reversed(saved):
        library.set_num_threads(count)
    _give_back(saved, force=False)


def _give_back(saved: Saved, force: bool) -> None:
    for library, _ in saved:
        clear = getattr(type(library), "clear_controlling_thread", None)
        if clear is not None:  # (threadpoolctl 3.6 and later)
            clear(force=force)
            return  # one control for all its BLAS libraries
