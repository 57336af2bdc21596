#!/usr/bin/env bash
# Prepares a fresh Debian machine: system packages (only those missing), a
# virtual environment in .venv with the Python dependencies, and ORV built
# and installed into it.  The build needs only a C++ compiler: BLAS and
# LAPACK come from PyPI.  Debian packages named as arguments are installed
# too (scripts/test.sh asks for the system OpenBLAS it compares against).
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(g++ "$@")
missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
.venv/bin/python -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
.venv/bin/python -m pip install --quiet --disable-pip-version-check --no-build-isolation .
