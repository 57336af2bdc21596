"""The versions of the package and of its compiled core, and the BLAS the
core calls."""
from __future__ import annotations

import os
import re
import subprocess
from typing import Dict, Union

import _orv_dense

__all__ = ["versions"]

_BLAS_NAMES = {"openblas": "OpenBLAS", "mkl": "MKL", "blis": "BLIS", "flexiblas": "FlexiBLAS"}


def _package_version() -> str:
    """The installed distribution's version; the core's when the package is
    used from a build tree without metadata."""
    from importlib import metadata

    try:
        return metadata.version("orv")
    except metadata.PackageNotFoundError:
        return _orv_dense.version()


def _linked_libraries(module: str) -> list:
    """Real paths of the shared libraries the dynamic loader resolves for
    ``module`` (empty when ldd is not available)."""
    try:
        out = subprocess.run(["ldd", module], capture_output=True, text=True, timeout=30,
                             check=False).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    return [os.path.realpath(p) for p in re.findall(r"=>\s*(/\S+)", out)]


def _blas() -> str:
    """The BLAS library the core is linked with, as threadpoolctl describes
    it once loaded (NumPy and SciPy load BLAS libraries of their own, so the
    core's is picked out by the libraries its module needs)."""
    linked = _linked_libraries(os.path.realpath(_orv_dense.__file__))
    try:
        from threadpoolctl import threadpool_info

        loaded = [entry for entry in threadpool_info() if entry.get("user_api") == "blas"]
    except ImportError:
        loaded = []
    for entry in loaded:
        if os.path.realpath(entry["filepath"]) in linked:
            details = ", ".join(str(entry[k]) for k in ("threading_layer", "architecture")
                                if entry.get(k))
            name = _BLAS_NAMES.get(entry["internal_api"], entry["internal_api"])
            return (f"{name} {entry.get('version') or '(version unknown)'}"
                    f"{f' ({details})' if details else ''}, {entry['filepath']}")
    named = [path for path in linked if "blas" in os.path.basename(path).lower()]
    return named[0] if named else "unknown"


def versions(text: bool = False) -> Union[Dict[str, str], str]:
    """The package's version, the compiled core's and the BLAS the core
    calls, as a dict (``"orv"``, ``"core"``, ``"blas"``) or, with ``text``,
    as the lines ``orv --version`` prints."""
    found = {"orv": _package_version(), "core": _orv_dense.version(), "blas": _blas()}
    if not text:
        return found
    return (f"orv {found['orv']} (compiled core _orv_dense {found['core']})\n"
            f"BLAS: {found['blas']}")
