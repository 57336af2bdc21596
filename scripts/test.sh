#!/usr/bin/env bash
# Sets up the machine with the development tools, then runs the whole test
# suite: the C++ unit tests through CTest and the Python tests through
# pytest (in parallel), with the module also built on the machine's OpenBLAS
# to compare the two builds' answers.  The package installed as a user
# would into fresh environments of other Python and NumPy versions
# (scripts/matrix.sh) is tried by CI (.ci/run).
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --dev libopenblas-dev || exit 1
# the build tools installed into the environment (cmake, ctest, ninja) come first
export PATH="$PWD/.venv/bin:$PATH"

jobs=$(nproc 2>/dev/null || echo 2)
status=0
cmake -S . -B build/cpp -DORV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null || exit 1
cmake --build build/cpp -j "$jobs" || exit 1
ctest --test-dir build/cpp --output-on-failure -j "$jobs" || status=1

cmake -S . -B build/system-blas -DORV_BLAS=system -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  >/dev/null || exit 1
cmake --build build/system-blas -j "$jobs" --target _orv_dense || exit 1

ORV_SYSTEM_BLAS_DIR="$PWD/build/system-blas" .venv/bin/python -m pytest tests/python -q \
  -n "$(( jobs < 8 ? jobs : 8 ))"
rc=$?
# pytest's 5 means no test was collected: a broken suite, not a pass.
[ $rc -eq 0 ] || status=1
exit $status
