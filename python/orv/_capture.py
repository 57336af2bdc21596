"""Per-thread capture of the solver core's console output.

The core writes every message through the interpreter's ``sys.stdout``, from
the thread that called into it. While at least one capture is active,
``sys.stdout`` is a small router: text written by a thread with an active
capture goes to that capture (and on to the real stream as well when the
capture echoes it); text from every other thread goes straight to the real
stream. Solves running in parallel threads therefore each collect their own
messages, and a quiet solve prints nothing.
"""
from __future__ import annotations

import sys
import threading
from typing import Dict, List

_lock = threading.Lock()
# thread ident -> stack of captures (a capture is a list of text pieces plus
# its echo flag); only the innermost capture of a thread receives text.  A
# thread's entry goes when its last capture ends, so the router is needed
# exactly while this is not empty.
_captures: Dict[int, List["Capture"]] = {}


class Capture:
    """The text one capture has collected so far."""

    def __init__(self, echo: bool) -> None:
        self.echo = echo
        self._pieces: List[str] = []

    def write(self, text: str) -> None:
        self._pieces.append(text)

    @property
    def text(self) -> str:
        return "".join(self._pieces)


class _Router:
    """Stands in for ``sys.stdout`` while captures are active."""

    def __init__(self, target) -> None:
        self._orv_target = target

    def write(self, text: str) -> int:
        stack = _captures.get(threading.get_ident())
        if stack:
            capture = stack[-1]
            capture.write(text)
            if not capture.echo:
                return len(text)
        target = self._orv_target
        if target is None:  # no console (for example under pythonw)
            return len(text)
        return target.write(text)

    def flush(self) -> None:
        if self._orv_target is not None:
            self._orv_target.flush()

    def __getattr__(self, name):
        return getattr(self._orv_target, name)


class capture_output:
    """Collect what this thread prints through ``sys.stdout`` while the
    block runs; with ``echo`` the text is shown as well. Used as
    ``with capture_output(echo) as capture:``."""

    __slots__ = ("_capture", "_ident")

    def __init__(self, echo: bool) -> None:
        self._capture = Capture(echo)

    def __enter__(self) -> Capture:
        self._ident = ident = threading.get_ident()
        with _lock:
            if not isinstance(sys.stdout, _Router):
                sys.stdout = _Router(sys.stdout)
            _captures.setdefault(ident, []).append(self._capture)
        return self._capture

    def __exit__(self, *exc_info) -> None:
        with _lock:
            stack = _captures[self._ident]
            stack.remove(self._capture)
            if not stack:
                del _captures[self._ident]
            if not _captures:
                # Unwrap only routers of ours; a stream someone installed
                # meanwhile stays (wrapped routers below it pass text on).
                while isinstance(sys.stdout, _Router):
                    sys.stdout = sys.stdout._orv_target
