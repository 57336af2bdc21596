#!/usr/bin/env bash
# Prepares a fresh Debian machine: system packages (only those missing), a
# virtual environment in .venv, and ORV built and installed into it.  The
# build needs only a C++ compiler: BLAS and LAPACK come from PyPI.
#
#   scripts/setup.sh [--dev] [DEBIAN_PACKAGE...]
#
# Without --dev only what `pip install .` needs goes into .venv: the build
# tools the build system names and the run-time dependencies (NumPy, SciPy,
# threadpoolctl).  --dev adds requirements-dev.txt: the test, benchmark and
# wheel tools and the reference solvers (scripts/test.sh uses it).  Debian
# packages named as arguments are installed too (scripts/test.sh asks for
# the system OpenBLAS it compares against).  Each step prints one line, the
# compile one line per compiled unit; the build folder (build/<wheel tag>)
# is kept, so a second run recompiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

dev=0
if [ "${1:-}" = "--dev" ]; then
  dev=1
  shift
fi
step() { echo "[$1/4] $2"; }

debian_packages=(g++ "$@")
missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  step 1 "Debian packages: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
else
  step 1 "Debian packages: ${debian_packages[*]} already installed"
fi

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  step 2 "Python environment: creating .venv with $("$PYTHON" --version 2>&1)"
  "$PYTHON" -m venv .venv
else
  step 2 "Python environment: .venv ($(.venv/bin/python --version 2>&1))"
fi

mkdir -p build
pip=(.venv/bin/python -m pip --disable-pip-version-check)
# what the build system requires, read from pyproject.toml (tomllib is in
# Python 3.11 onward; older ones read the one line by pattern)
build_requires=$(.venv/bin/python - <<'PY'
import re
try:
    import tomllib
    with open("pyproject.toml", "rb") as f:
        print(" ".join(tomllib.load(f)["build-system"]["requires"]))
except ImportError:
    text = open("pyproject.toml", encoding="utf-8").read()
    print(" ".join(re.findall(r'"([^"]+)"', re.search(r"requires = \[(.*?)\]", text, re.S).group(1))))
PY
)
if [ $dev -eq 1 ]; then
  step 3 "Python packages: build tools, run-time dependencies and requirements-dev.txt"
  # shellcheck disable=SC2086
  "${pip[@]}" install --quiet $build_requires -r requirements-dev.txt
else
  step 3 "Python packages: build tools ($build_requires)"
  # shellcheck disable=SC2086
  "${pip[@]}" install --quiet $build_requires
fi
# and what the build back end asks for on top (CMake and Ninja from PyPI,
# which a build without isolation cannot fetch for itself)
backend_requires=$(.venv/bin/python -c '
from scikit_build_core.build import get_requires_for_build_wheel
print(" ".join(get_requires_for_build_wheel()))' 2>/dev/null | tail -n 1)
if [ -n "$backend_requires" ]; then
  # shellcheck disable=SC2086
  "${pip[@]}" install --quiet $backend_requires
fi

step 4 "Building and installing ORV (its run-time dependencies come with it)"
log=build/setup-install.log
# pip's verbose output holds the build's; only its steps are shown (CMake's
# configuration, each compiled unit, the install), all of it is in $log
if ! "${pip[@]}" install -v --no-build-isolation . 2>&1 | tee "$log" | sed -un \
    -e 's/^ *\*\*\* \(.*\)/      \1/p' \
    -e 's/^ *\(\[[0-9]*\/[0-9]*\] .*\)/      \1/p' \
    -e 's/^\(Successfully installed .*\)/      \1/p'; then
  tail -n 40 "$log" >&2
  echo "setup: building ORV failed; the whole output is in $log" >&2
  exit 1
fi
