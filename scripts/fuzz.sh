#!/usr/bin/env bash
# Fuzzes the readers of outside input (tests/fuzz: flow XML, parameter text, parameter blobs, .cvl
# files, recordings, multicast datagrams, ZeroMQ messages and endpoints, QLRPC messages from a
# target, TarnBench configuration blobs) and the frames every node type reads.
# Builds build-fuzz with clang (libFuzzer, AddressSanitizer, UBSan), replays
# every seed corpus and every regression input, then fuzzes each harness.
# Idempotent: installs the clang packages only when missing and reuses the build folder.
#
#   scripts/fuzz.sh                       # CI: replay, then a fixed number of runs per harness with a
#                                         # fixed seed, from the committed corpus only: the same
#                                         # commit fuzzes the same inputs everywhere, so a green run
#                                         # here is green in CI (new faults come from the long runs)
#   FUZZ_SECONDS=3600 scripts/fuzz.sh     # the long run: one hour per harness, random seed, keeps
#                                         # what it learns in build-fuzz/fuzz/work
#   FUZZ_HARNESSES="fuzz_cvl" FUZZ_SECONDS=600 scripts/fuzz.sh
#   FUZZ_SECONDS=0 scripts/fuzz.sh        # replay only
#   FUZZ_RUNS=50000 scripts/fuzz.sh       # deterministic, more runs per harness
#   scripts/fuzz.sh --sanitizer-tree      # CI: the same, with the harnesses of the sanitizer tree
#                                         # (build-asan/, scripts/setup.sh --asan), compiled at -O0
#                                         # with the objects of the unit tests instead of a tree of
#                                         # their own, and libFuzzer's plain schedule (below)
#
# One harness by hand (what the script runs; the first folder collects what the fuzzer learns):
#   build-fuzz/fuzz/fuzz_cvl -max_total_time=3600 -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
#       -artifact_prefix=build-fuzz/fuzz/artifacts/fuzz_cvl/ build-fuzz/fuzz/work/fuzz_cvl tests/fuzz/corpus/fuzz_cvl
#
# A finding (crash-*, leak-*, oom-*, timeout-* under build-fuzz/fuzz/artifacts/<harness>/) is
# reproduced with `build-fuzz/fuzz/<harness> <file>`. Once the reader is fixed, the file goes to
# tests/fuzz/regressions/<harness>/, where test_fuzz_regressions replays it in the normal tests.
# The seed corpora are written by build-fuzz/fuzz/fuzz_make_seeds (tests/fuzz/corpus/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
source scripts/ci_steps.sh
SANITIZER_TREE=0
if [ "${1:-}" = "--sanitizer-tree" ]; then
  SANITIZER_TREE=1
  shift
fi
if [ $# -gt 0 ]; then
  echo "usage: scripts/fuzz.sh [--sanitizer-tree]" >&2
  exit 2
fi
if [ $SANITIZER_TREE = 1 ]; then
  BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-asan}
else
  BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
fi
SECONDS_EACH=${FUZZ_SECONDS:-}
RUNS_EACH=${FUZZ_RUNS:-}
SEED=${FUZZ_SEED:-1}
# FUZZ_HARNESSES: names of harnesses; by default every one the tree builds (tests/fuzz/CMakeLists.txt
# lists them in build-fuzz/fuzz/harnesses.txt).
HARNESSES=(${FUZZ_HARNESSES:-})

if [ $SANITIZER_TREE = 1 ]; then
  if ! grep -qx "CORVANE_FUZZ:BOOL=ON" "$BUILD/CMakeCache.txt" 2>/dev/null; then
    echo "no fuzz harnesses in $BUILD (scripts/setup.sh --asan configures the sanitizer tree with them)" >&2
    exit 1
  fi
  # Built with the tree; this only checks that nothing is left to build.
  cmake --build "$BUILD" --target corvane_fuzz -j "${JOBS:-$(nproc)}"
else
  source scripts/apt_packages.sh
  apt_install_missing "${CLANG_APT_PACKAGES[@]}"

  source scripts/cmsisdsp_sources.sh
  CMSISDSP_DIR=$(cmsisdsp_sources)

  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  # As scripts/setup.sh: paths relative to the checkout, so that clones elsewhere share the objects.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # Build type Fuzz: no flags but the harnesses' own (tests/fuzz/CMakeLists.txt); no unit tests.
  # A tree configured otherwise (an older Debug one) is configured afresh.
  if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -qx "CMAKE_BUILD_TYPE:STRING=Fuzz" "$BUILD/CMakeCache.txt"; then
    rm -f "$BUILD/CMakeCache.txt"
  fi
  configure_and_build() {
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
      local generator=()
      if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
      cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" -DCMAKE_C_COMPILER="$CLANG_C" -DCMAKE_CXX_COMPILER="$CLANG_CXX" \
        -DCMAKE_BUILD_TYPE=Fuzz -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
        -DCORVANE_CMSISDSP_DIR="$CMSISDSP_DIR" -DPython3_EXECUTABLE="$(command -v "${PYTHON:-python3}")" >/dev/null
    elif ! grep -qxF "CORVANE_CMSISDSP_DIR:PATH=$CMSISDSP_DIR" "$BUILD/CMakeCache.txt"; then
      cmake -S "$ROOT" -B "$BUILD" -DCORVANE_CMSISDSP_DIR="$CMSISDSP_DIR" >/dev/null
    fi
    echo "== building $BUILD (fuzz harnesses)"
    cmake --build "$BUILD" --target corvane_fuzz -j "${JOBS:-$(nproc)}"
  }
  ci_step "build-fuzz/ (clang, libFuzzer)" configure_and_build
fi
if [ ${#HARNESSES[@]} -eq 0 ]; then
  mapfile -t HARNESSES <"$BUILD/fuzz/harnesses.txt"
fi
# The harnesses of the sanitizer tree link the shared sanitizer runtime after the C++ library
# libFuzzer brings: the runtime is preloaded so that it comes first, as it must.
source scripts/sanitizer_runtime.sh
RUN=()
SCHEDULE=()
if [ $SANITIZER_TREE = 1 ]; then
  PRELOAD=$(sanitizer_preload "$BUILD")
  RUN=(env LD_PRELOAD="$PRELOAD")
  # libFuzzer's default (entropic) schedule looks every feature a run hits up among the rare ones,
  # one by one; the -O0 objects of this tree give it several times the features of an -O1 tree, and
  # that lookup took two thirds of the flow XML harness's time. The plain schedule reaches about the
  # same coverage in these runs (each harness within 3%) in under two thirds of the CPU time; the
  # long runs of build-fuzz/ keep the default.
  SCHEDULE=(-entropic=0)
fi

export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1:$SANITIZER_TLS_OPTION}
export UBSAN_OPTIONS=${FUZZ_UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
OUT=$BUILD/fuzz
# Harnesses run in a folder of their own: nothing an input names lands in the source tree.
RUN_DIR=$OUT/run
mkdir -p "$RUN_DIR"

max_len() {
  case $1 in
    fuzz_flow_xml) echo 16384 ;;
    fuzz_parameter_text) echo 4096 ;;
    fuzz_node_inputs) echo 2048 ;;
    fuzz_zmq_endpoint) echo 512 ;;  # an endpoint: a host name of 253 bytes, an ipc path of 107
    *) echo 8192 ;;
  esac
}

common_options() {
  echo "-max_len=$(max_len "$1") -rss_limit_mb=2048 -timeout=10 -artifact_prefix=$OUT/artifacts/$1/"
}

replay_all() {
  local failed=() h folders log
  echo "== replaying seed corpora and regression inputs"
  for h in "${HARNESSES[@]}"; do
    mkdir -p "$OUT/artifacts/$h" "$OUT/logs"
    folders=("$ROOT/tests/fuzz/corpus/$h")
    [ -d "$ROOT/tests/fuzz/regressions/$h" ] && folders+=("$ROOT/tests/fuzz/regressions/$h")
    log=$OUT/logs/$h.replay.log
    # shellcheck disable=SC2046
    if (cd "$RUN_DIR" && "${RUN[@]}" "$OUT/$h" -runs=0 $(common_options "$h") "${folders[@]}" >"$log" 2>&1 </dev/null); then
      echo "   $h: $(find "${folders[@]}" -type f | wc -l) inputs, $(grep -o 'cov: [0-9]*' "$log" | tail -1)"
    else
      echo "   $h: REPLAY FAILED (log $log)"
      tail -30 "$log"
      failed+=("$h (replay)")
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "== replaying found faults: ${failed[*]}"
    return 1
  fi
}

# Runs per harness in the deterministic mode: about 10 to 20 s each on one core.
default_runs() {
  case $1 in
    fuzz_flow_xml) echo 4000 ;;
    fuzz_node_inputs) echo 6000 ;;  # a node set up and run per input
    fuzz_repro | fuzz_calibration_archive) echo 6000 ;;  # a few hundred inputs a second
    fuzz_zmq_endpoint) echo 20000 ;;  # a ZeroMQ socket for every connect taken
    *) echo 30000 ;;
  esac
}

# One harness's result, once it ended with status $2.
fuzz_report() {
  local h=$1 rc=$2 log=$OUT/logs/$1.log runs rate
  if [ "$rc" -eq 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "   $h: ${runs:-?} runs (${rate:-?}/s), $(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)"
  else
    echo "   $h: FAILED (log $log, inputs in $OUT/artifacts/$h/)"
    grep -E '==FAULT==|ERROR:|runtime error|SUMMARY' "$log" | head -10 || true
    return 1
  fi
}

# FUZZ_JOBS harnesses at a time (default: JOBS, else the cores), not all at once: a core each, so
# that their time is theirs and not the switching between a dozen of them, and no input's run
# takes long enough on a busy machine to pass the -timeout of a hang.
fuzz_all() {
  local failed=() h mode folders pid rc jobs=${FUZZ_JOBS:-${JOBS:-$(nproc)}}
  declare -A running=()
  if [ -n "$SECONDS_EACH" ]; then
    echo "== fuzzing ${SECONDS_EACH} s per harness, $jobs at a time"
  else
    echo "== fuzzing a fixed number of runs per harness (seed $SEED), $jobs at a time"
  fi
  for h in "${HARNESSES[@]}"; do
    while [ ${#running[@]} -ge "$jobs" ]; do
      rc=0
      wait -n -p pid "${!running[@]}" || rc=$?
      fuzz_report "${running[$pid]}" $rc || failed+=("${running[$pid]}")
      unset "running[$pid]"
    done
    if [ -n "$SECONDS_EACH" ]; then
      mkdir -p "$OUT/work/$h"
      mode=(-max_total_time="$SECONDS_EACH")
      folders=("$OUT/work/$h" "$ROOT/tests/fuzz/corpus/$h")
    else
      # A fresh scratch folder: inputs learnt by earlier runs would change what this run does.
      rm -rf "$OUT/ci-work/$h" && mkdir -p "$OUT/ci-work/$h"
      mode=(-seed="$SEED" -runs="${RUNS_EACH:-$(default_runs "$h")}")
      folders=("$OUT/ci-work/$h" "$ROOT/tests/fuzz/corpus/$h")
    fi
    # shellcheck disable=SC2046
    (cd "$RUN_DIR" && exec "${RUN[@]}" "$OUT/$h" "${mode[@]}" "${SCHEDULE[@]}" -print_final_stats=1 $(common_options "$h") \
      "${folders[@]}" >"$OUT/logs/$h.log" 2>&1 </dev/null) &
    running[$!]=$h
  done
  while [ ${#running[@]} -gt 0 ]; do
    rc=0
    wait -n -p pid "${!running[@]}" || rc=$?
    fuzz_report "${running[$pid]}" $rc || failed+=("${running[$pid]}")
    unset "running[$pid]"
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "== fuzzing found faults: ${failed[*]}"
    return 1
  fi
}

rc=0
ci_step "fuzz: replay" replay_all || rc=1
if [ -z "$SECONDS_EACH" ] || [ "$SECONDS_EACH" -ne 0 ]; then
  ci_step "fuzz: runs" fuzz_all || rc=1
fi
if [ $rc -ne 0 ]; then
  exit 1
fi
echo "== fuzzing found nothing"
