#!/usr/bin/env bash
# Checks the include layering and the formatting of the lines the last commit changed
# (scripts/check_layers.py, scripts/format.sh), then installs, builds and runs every test: the C++
# unit tests under AddressSanitizer/UBSan (ctest) and the ThreadSanitizer ones, then the Python
# tests (pytest) against the built module, then once more against the module of the
# AddressSanitizer/UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PYTHON=${PYTHON:-python3}
"$PYTHON" scripts/check_layers.py
scripts/setup.sh --asan
bash scripts/format.sh

echo "== C++ unit tests (ASan + UBSan)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$ROOT/build-asan" -j "${JOBS:-$(nproc)}" --output-on-failure

echo "== C++ unit tests under ThreadSanitizer"
# Built in build/ only (ThreadSanitizer and AddressSanitizer do not mix).
ctest --test-dir "$ROOT/build" -R '[.]tsan$' -j "${JOBS:-$(nproc)}" --output-on-failure --no-tests=error

echo "== Python tests"
set +e
CORVANE_BUILD_DIR="$ROOT/build" "$PYTHON" -m pytest -q "$ROOT/tests/python"
rc=$?
set -e
# 5: no tests collected (the suite may be empty on a partial checkout) is not a failure.
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then exit $rc; fi

echo "== Python tests (ASan + UBSan)"
started=$SECONDS
scripts/test_python_sanitized.sh
echo "== Python tests under the sanitizers took $((SECONDS - started)) s"
if [ "${CORVANE_SKIP_FUZZ:-}" != 1 ]; then scripts/fuzz.sh; fi
echo "== all tests passed"
