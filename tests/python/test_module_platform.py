"""The solver core's platform on the interpreter: output reaches Python's
sys.stdout intact whatever its length, and raw allocation refuses overflowing
sizes."""
import contextlib
import io

import pytest

import platform_probe


def printed(text):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        platform_probe.say(text)
    return out.getvalue()


@pytest.mark.parametrize("text", [
    "",
    "short line\n",
    "x" * 999 + "\n",
    "y" * 1000,
    "z" * 1001,
    "a" * 999 + "é" * 3,  # a two-byte character across the 1000-byte mark
    "b" * 998 + "€" + "tail",  # a three-byte one
    ("row | 1.0e-04 ü\n" * 700),  # about 12 kB
])
def test_text_reaches_sys_stdout_whole(text):
    assert printed(text) == text


@pytest.mark.parametrize("count,size,expected", [
    (0, 8, True),  # a valid, freeable pointer
    (1, 0, True),
    (4096, 8, True),
    (2**61 + 1, 8, None),  # count * size wraps around
    (2**63, 2, None),
])
def test_calloc(count, size, expected):
    assert platform_probe.calloc_zeroed(count, size) is expected
