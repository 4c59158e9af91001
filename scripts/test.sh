#!/usr/bin/env bash
# The full suite (what CI runs): checks the include layering and the formatting of the lines the
# last commit changed (scripts/check_layers.py, scripts/format.sh), then installs, builds and runs
# every test: the C++ unit tests under AddressSanitizer/UBSan (ctest) and the ThreadSanitizer ones,
# the Python tests (pytest) against the built module and once more against the module of the
# AddressSanitizer/UBSan build, and the fuzz harnesses of that build (scripts/fuzz.sh
# --sanitizer-tree; CORVANE_SKIP_FUZZ=1 leaves them out).
#
# Passes run side by side as soon as what they use is built: the Python tests of build/ while
# build-asan/ builds; the sanitized Python tests once build-asan/ holds the module, the plug-ins and
# the test modules (corvane_before_unit_tests), beside the compiles of the C++ unit tests and the fuzz
# harnesses; then the fuzzing beside the C++ unit tests. The Python passes wait on the processes and
# sockets of their tests much of their time, which the compiles beside them fill; the sanitized
# pass, whose waits made it end last with two processes, runs its test files in one process more
# than the cores (pytest-xdist, CORVANE_PYTEST_WORKERS), so that their waits overlap. Each pass's output
# is shown whole when it ends (logs in build-ci/), and the run ends with the time of every step
# (wall and CPU minutes, scripts/ci_steps.sh), the number of tests each pass ran and the objects the
# `pip install .` test took from the compiler cache.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PYTHON=${PYTHON:-python3}
export JOBS=${JOBS:-$(nproc)}
source scripts/ci_steps.sh
ci_begin

ci_step "layering check" "$PYTHON" scripts/check_layers.py
# Every package first (the sanitizer tree's clang included): none is installed while a tree compiles.
ci_step "packages" scripts/setup.sh --packages-only
scripts/setup.sh
# After the set-up, which installs clang-format.
ci_step "format check" bash scripts/format.sh

source scripts/sanitizer_runtime.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:$SANITIZER_TLS_OPTION}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# 5 from pytest: no tests collected (the suite may be empty on a partial checkout), not a failure.
pytest_status() {
  local rc=$1
  if [ "$rc" -eq 5 ]; then return 0; fi
  return "$rc"
}

python_tests() {
  local rc=0
  CORVANE_BUILD_DIR="$ROOT/build" "$PYTHON" -m pytest -q -p no:cacheprovider --basetemp="$ROOT/build-ci/pytest" \
    "$ROOT/tests/python" || rc=$?
  pytest_status $rc
}

python_tests_sanitized() {
  local rc=0
  CORVANE_PYTEST_WORKERS=${CORVANE_PYTEST_WORKERS:-$((JOBS + 1))} \
    scripts/test_python_sanitized.sh --basetemp="$ROOT/build-ci/pytest-sanitized" || rc=$?
  pytest_status $rc
}

tsan_tests() {
  # Built in build/ only (ThreadSanitizer and AddressSanitizer do not mix).
  ctest --test-dir "$ROOT/build" -R '[.]tsan$' -j "$JOBS" --output-on-failure --no-tests=error
}

asan_tests() {
  ctest --test-dir "$ROOT/build-asan" -j "$JOBS" --output-on-failure
}

# build/ is built: its passes beside the sanitizer tree's build.
ci_step_bg "pytest (build/)" python_tests
ci_step_bg "ctest ThreadSanitizer (build/)" tsan_tests
failed=0
# Every case runs here anyway: ctest runs each GoogleTest executable once (tests/CMakeLists.txt).
export CORVANE_CTEST_WHOLE_PROGRAMS=ON
CORVANE_ASAN_TARGET=corvane_before_unit_tests scripts/setup.sh --asan-only || failed=1
if [ $failed -eq 0 ]; then
  ci_step_bg "pytest (build-asan/, sanitizers preloaded)" python_tests_sanitized
  # One compile more than the cores: the sanitized tests beside it leave a core idle while their
  # tests wait on child processes and sockets (a sixth of this step's cores in earlier runs).
  JOBS=$((JOBS + 1)) scripts/setup.sh --asan-only || failed=1
fi
if [ $failed -eq 0 ]; then
  if [ "${CORVANE_SKIP_FUZZ:-}" != 1 ]; then
    ci_step_bg "fuzz (build-asan/: replay, runs)" scripts/fuzz.sh --sanitizer-tree
  fi
  ci_step "ctest ASan + UBSan (build-asan/)" asan_tests || failed=1
fi
ci_wait || failed=1

# What each pass ran, for comparison between runs.
count() {
  local log
  log=$(ci_log "$1")
  if [ -f "$log" ]; then
    ci_note "   $1: $(grep -E "$2" "$log" | tail -1 | sed -E 's/^[= ]*//; s/[= ]*$//')"
  fi
}
ci_note "== tests run"
count "ctest ASan + UBSan (build-asan/)" 'tests passed|tests failed out of'
# The GoogleTest cases those executables ran ("[==========] N tests from ... ran.", "[  PASSED  ] N
# tests.", "[  SKIPPED ] N tests, listed below:").
cases_log=$ROOT/build-asan/Testing/Temporary/LastTest.log
if [ -f "$cases_log" ]; then
  ci_note "   $(awk '$1 == "[==========]" && $4 == "from" && $NF ~ /^(ran\.|total\))$/ { r += $2 }
                     $1 == "[" && $2 == "PASSED" && $3 == "]" { p += $4 }
                     $1 == "[" && $2 == "SKIPPED" && $3 == "]" && $5 ~ /^tests?,$/ { s += $4 }
                     END { printf "GoogleTest cases in them: %d ran, %d passed, %d skipped", r, p, s }' "$cases_log")"
fi
count "ctest ThreadSanitizer (build/)" 'tests passed|tests failed out of'
count "pytest (build/)" '[0-9]+ (passed|failed)'
count "pytest (build-asan/, sanitizers preloaded)" '[0-9]+ (passed|failed)'
count "fuzz (build-asan/: replay, runs)" 'fuzzing found'
# The pip install test's line (after the progress dots of its file).
pip_log=$(ci_log "pytest (build/)")
if [ -f "$pip_log" ] && grep -q 'pip install \.: ' "$pip_log"; then
  ci_note "   $(grep -o 'pip install \.: .*' "$pip_log" | tail -1)"
fi

if [ $failed -ne 0 ]; then
  echo "== some tests failed (above)"
  exit 1
fi
echo "== all tests passed"
