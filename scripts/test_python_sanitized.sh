#!/usr/bin/env bash
# Runs the Python tests against the AddressSanitizer/UBSan build (build-asan/python): the sanitizer
# runtimes are preloaded into the interpreter, which is not built with them, and every report of any
# process of the run (the interpreters the tests start included) fails the run.
#   scripts/test_python_sanitized.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${CORVANE_ASAN_BUILD_DIR:-$ROOT/build-asan}
PYTHON=${PYTHON:-python3}

if [ ! -d "$BUILD_DIR/python" ] || ! ls "$BUILD_DIR"/python/PyCorvane*.so >/dev/null 2>&1; then
  echo "no sanitizer build of the Python module in $BUILD_DIR/python (scripts/setup.sh --asan makes it)" >&2
  exit 1
fi

# The runtimes of the compiler that made the build.
source scripts/sanitizer_runtime.sh
PRELOAD=$(sanitizer_preload "$BUILD_DIR")

# The interpreter binary itself: a launcher script (pyenv's shims are shell scripts) must not run
# with the runtimes preloaded, nor must anything but the interpreter the tests use.
INTERPRETER=$("$PYTHON" -c 'import sys; print(sys.executable)')

# Reports go to files, one per process, so that a report from a child interpreter whose output a
# test does not look at still fails the run, and reports never mix into output the tests compare.
REPORTS=$(mktemp -d "${TMPDIR:-/tmp}/corvane-sanitizer-reports.XXXXXX")
trap 'rm -rf "$REPORTS"' EXIT

# The preload is for the interpreter alone: it leaves the environment before pytest and its plug-ins
# start other programs (git, file, dot), which are not built for the runtimes and would report their
# own leaks. The tests hand it on to the interpreters they start (conftest.interpreter_env).
BOOTSTRAP='import os, sys
os.environ.pop("LD_PRELOAD", None)
import pytest
sys.exit(pytest.main(sys.argv[1:]))'

# CORVANE_PYTEST_WORKERS=N (default 1): N pytest-xdist workers, a test file each at a time. Each
# worker is an interpreter of its own, started by env with the runtimes preloaded (env itself runs
# without them); like the first interpreter, it takes the preload out of its environment before
# anything else runs (a plug-in that starts git at its set-up included), then runs what xdist hands
# it (the arguments after the code).
WORKERS=${CORVANE_PYTEST_WORKERS:-1}
DISTRIBUTE=()
if [ "$WORKERS" -gt 1 ]; then
  WORKER="import os, sys; os.environ.pop('LD_PRELOAD', None); exec(sys.argv[-1])"
  DISTRIBUTE=(--tx "$WORKERS*popen//python=env LD_PRELOAD=${PRELOAD// /:} $INTERPRETER -u -c \"$WORKER\"" --dist loadfile)
fi

set +e
env LD_PRELOAD="$PRELOAD" \
  CORVANE_SANITIZER_PRELOAD="$PRELOAD" \
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:$SANITIZER_TLS_OPTION:log_path=$REPORTS/asan" \
  LSAN_OPTIONS="suppressions=$ROOT/tests/python/interpreter-leaks.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan" \
  CORVANE_SANITIZED_RUN=1 \
  CORVANE_BUILD_DIR="$BUILD_DIR" \
  "$INTERPRETER" -c "$BOOTSTRAP" -q -p no:cacheprovider "${DISTRIBUTE[@]}" "$ROOT/tests/python" "$@"
rc=$?
set -e

# The runtimes may open a report file without writing to it: only non-empty ones count.
reports=$(find "$REPORTS" -type f -size +0 | sort)
if [ -n "$reports" ]; then
  for report in $reports; do
    echo "== sanitizer report $(basename "$report")"
    cat "$report"
  done
  echo "== the Python tests under the sanitizers gave the reports above" >&2
  exit 1
fi
# 5: no tests collected (the suite may be empty on a partial checkout) is not a failure.
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then exit $rc; fi
exit 0
