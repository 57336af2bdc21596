#!/usr/bin/env bash
# Installs ORV as a user would into fresh virtual environments and runs the
# examples, the README's code and the Python tests there:
#   - the repaired wheel of scripts/wheel.sh, with the newest NumPy and with
#     NumPy 1.26, on .venv's Python: pip alone, no build tools, no system
#     BLAS (the extension must not load one);
#   - `pip install .` from this checkout on the oldest and the newest other
#     Python that pyenv has (of those the package supports), the oldest with
#     the oldest versions of the run-time dependencies that pyproject.toml
#     allows (numpy>=1.23 is tried as numpy==1.23.*), the newest with the
#     newest.
# Each environment lives in build/matrix/<name>, is made anew and is removed
# once it has been tried (ORV_KEEP_MATRIX=1 keeps them for a look); the
# build folders of other Pythons (build/<wheel tag>) stay, so that the next
# run recompiles only what changed.  CI runs it (.ci/run); it takes minutes.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ -n "${ORV_KEEP_MATRIX:-}" ] || trap 'rm -rf build/matrix' EXIT
base_python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
pip_flags=(--quiet --disable-pip-version-check)
# every extra pyproject.toml declares, so that each optional feature is tried too
extras=$(.venv/bin/python -c '
import tomllib
print(",".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]))')
failed=()

# The tests that reach units through the test-only modules of the C++ build
# are left out: those modules exist for .venv's Python only.
pytest_args=(-q -p no:cacheprovider tests/python
  --ignore=tests/python/test_interrupt.py --ignore=tests/python/test_module_platform.py)

# check NAME: the module comes from the environment, links no system BLAS
# itself, and the examples, the README's code and the tests pass.  Only the
# module's own libraries count: a build that found SuiteSparse links CHOLMOD,
# which brings the machine's BLAS for its own calls.
check() {
  local name=$1 py=build/matrix/$1/bin/python
  "$py" - <<'PY' || return 1
import os, subprocess, sys, numpy, _orv_dense, orv
mod = os.path.realpath(_orv_dense.__file__)
assert mod.startswith(os.path.realpath(sys.prefix)), mod
ldd = subprocess.run(["ldd", mod], capture_output=True, text=True, check=True).stdout
dynamic = subprocess.run(["readelf", "-d", mod], capture_output=True, text=True, check=True).stdout
needed = {l.split("[", 1)[1].split("]", 1)[0] for l in dynamic.splitlines() if "(NEEDED)" in l}
paths = {l.split("=>")[0].strip(): l.split("=>")[1].split()[0]
         for l in ldd.splitlines() if "=>" in l}
blas = [paths[name] for name in needed & paths.keys() if "blas" in name or "lapack" in name]
outside = [p for p in blas if not os.path.realpath(p).startswith(os.path.realpath(sys.prefix))]
assert blas and not outside, ldd
print(f"  Python {sys.version.split()[0]}, NumPy {numpy.__version__}, orv {orv.__version__}")
PY
  (cd "$root" && ORV_TEST_EXT_DIR=/nonexistent "$root/$py" -m pytest "${pytest_args[@]}") || return 1
}

# fresh NAME PYTHON: a new environment of that interpreter.
fresh() {
  rm -rf "build/matrix/$1"
  "$2" -m venv "build/matrix/$1" && build/matrix/$1/bin/python -m pip install "${pip_flags[@]}" --upgrade pip
}

run() {
  local name=$1
  shift
  echo "== matrix: $name"
  if "$@" && check "$name"; then echo "== matrix: $name passed"; else failed+=("$name"); fi
  [ -n "${ORV_KEEP_MATRIX:-}" ] || rm -rf "build/matrix/$name"
}

wheel=$(scripts/wheel.sh) || exit 1
echo "wheel: $wheel"

wheel_env() {
  fresh "$1" "$base_python" && build/matrix/$1/bin/python -m pip install "${pip_flags[@]}" \
    "$root/$wheel[$extras]" ${2:+"$2"}
}
run wheel-numpy-newest wheel_env wheel-numpy-newest
run wheel-numpy-1.26 wheel_env wheel-numpy-1.26 "numpy==1.26.*"

# the oldest and newest Python that pyenv has, among those supported
others=()
if command -v pyenv >/dev/null; then
  mapfile -t supported < <(for v in $(pyenv versions --bare --skip-aliases 2>/dev/null); do
    "$(pyenv root)/versions/$v/bin/python" -c \
      'import sys; sys.exit(sys.version_info < (3, 9))' 2>/dev/null && echo "$v"
  done | sort -V)
  if [ ${#supported[@]} -gt 0 ]; then
    others=("${supported[0]}" "${supported[-1]}")
  fi
fi
floors=$(.venv/bin/python -c '
import re, tomllib
deps = tomllib.load(open("pyproject.toml", "rb"))["project"]["dependencies"]
print(" ".join(re.sub(r">=([0-9.]+)$", r"==\1.*", d) for d in deps))')
source_env() {
  fresh "$1" "$(pyenv root)/versions/$2/bin/python" && \
    build/matrix/$1/bin/python -m pip install "${pip_flags[@]}" "$root[$extras]" ${3:+$3}
}
this=$("$base_python" -c 'import platform; print(platform.python_version())')
if [ ${#others[@]} -gt 0 ] && [ "${others[0]}" != "$this" ]; then
  run "python-${others[0]}-oldest-deps" source_env "python-${others[0]}-oldest-deps" \
    "${others[0]}" "$floors"
fi
if [ ${#others[@]} -gt 0 ] && [ "${others[1]}" != "$this" ] && [ "${others[1]}" != "${others[0]}" ]; then
  run "python-${others[1]}" source_env "python-${others[1]}" "${others[1]}"
fi
[ ${#others[@]} -gt 0 ] || echo "== matrix: pyenv has no other Python; only $this was tried"

if [ ${#failed[@]} -gt 0 ]; then
  echo "matrix failed: ${failed[*]}" >&2
  exit 1
fi
