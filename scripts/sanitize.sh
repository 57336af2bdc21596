#!/usr/bin/env bash
# Builds the C++ tests and the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the C++ tests, then a smoke set of the
# Python tests (construction, solve and update, the hostile-input module)
# against the instrumented extension, with the sanitizer runtime preloaded
# into the uninstrumented interpreter.  Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x .venv/bin/pytest ] || scripts/setup.sh --dev
export PATH="$PWD/.venv/bin:$PATH"

build=build/sanitize
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build" -DORV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 ctest --test-dir "$build" --output-on-failure

# The interpreter keeps objects alive at exit by design, so leaks are not
# reported there; every out-of-bounds access and undefined operation is.
asan_runtime=$(g++ -print-file-name=libasan.so)
ubsan_runtime=$(g++ -print-file-name=libubsan.so)
export LD_PRELOAD="$asan_runtime:$ubsan_runtime"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export PYTHONPATH="$PWD/$build${PYTHONPATH:+:$PYTHONPATH}"
export ORV_TEST_EXT_DIR="$PWD/$build/test_ext"
module=$(.venv/bin/python -c "import _orv_dense; print(_orv_dense.__file__)")
case "$module" in
  "$PWD/$build"/*) ;;
  *) echo "sanitize: imported $module, not the instrumented build" >&2; exit 1 ;;
esac
.venv/bin/python -m pytest -q -p no:cacheprovider tests/python/test_construct.py \
  tests/python/test_solve_update.py tests/python/test_input_fuzz.py tests/python/test_module.py
