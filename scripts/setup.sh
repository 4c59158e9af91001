#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages, Python packages), then configures
# and builds. Idempotent: safe to run again.
#   scripts/setup.sh            -> build/      (RelWithDebInfo: the module, nodes, tools; the
#                                                 benchmarks on demand: --target bench)
#   scripts/setup.sh --asan     -> also build-asan/ (clang, AddressSanitizer + UBSan, with the C++ unit
#                                                    tests and the fuzz harnesses)
#   scripts/setup.sh --asan-only -> build-asan/ alone
#   scripts/setup.sh --packages-only -> installs every package (the sanitizer tree's clang too) and
#                                  fetches the CMSIS-DSP sources; builds nothing
#   CORVANE_ASAN_TARGET=<target> scripts/setup.sh --asan-only -> that target of build-asan/ (CI builds
#                                  what the Python tests use first: corvane_before_unit_tests)
#   CORVANE_CTEST_WHOLE_PROGRAMS=ON scripts/setup.sh --asan-only -> ctest runs each GoogleTest
#                                  executable of build-asan/ once instead of a process per case (CI)
# build/ leaves out the GoogleTest executables (they run in build-asan/); add them with
#   cmake -DCORVANE_BUILD_UNIT_TESTS=ON build
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
source scripts/ci_steps.sh

APT_PACKAGES=(
  build-essential ccache ninja-build pkg-config lld
  flatbuffers-compiler libflatbuffers-dev
  libboost-dev libboost-filesystem-dev libboost-system-dev libboost-iostreams-dev libboost-regex-dev
  libboost-serialization-dev
  libpugixml-dev libcli11-dev
  libgtest-dev libgmock-dev googletest
  graphviz clang-format
  libfftw3-dev libeigen3-dev
  libzmq3-dev cppzmq-dev
  nlohmann-json3-dev libfmt-dev
  libusb-1.0-0-dev
  libopencv-dev libopencv-contrib-dev xvfb
)
# cmsisdsp: the released wheel, an independent reference for the tests only (the build compiles
# the pinned sources below). onnxruntime: the inference runtime of the InferenceStage plug-in,
# reached through its Python interface; onnx: the tests write their models with it.
# pytest-xdist: the sanitized Python pass runs its test files in two processes (scripts/test.sh).
PIP_PACKAGES=(numpy pytest pytest-xdist pybind11 scikit-build-core cmsisdsp==1.10.1 scipy pyzmq "onnxruntime>=1.10" onnx)

source scripts/apt_packages.sh
case "${1:-}" in
  --asan | --asan-only | --packages-only) APT_PACKAGES+=("${CLANG_APT_PACKAGES[@]}") ;;
esac
apt_install_missing "${APT_PACKAGES[@]}"
command -v cmake >/dev/null 2>&1 || apt_install_missing cmake

PYTHON=${PYTHON:-python3}
if ! "$PYTHON" -c "import numpy, pytest, xdist, pybind11, scikit_build_core, cmsisdsp, scipy, zmq, onnxruntime, onnx" 2>/dev/null; then
  echo "== installing Python packages: ${PIP_PACKAGES[*]}"
  "$PYTHON" -m pip install -q "${PIP_PACKAGES[@]}"
fi

# CMSIS-DSP: the pinned sources, fetched and verified once into a cache outside the checkout.
source scripts/cmsisdsp_sources.sh
CMSISDSP_DIR=$(cmsisdsp_sources)
# Everything installed, nothing compiled: scripts/test.sh installs all its packages (clang too) before
# its first compile, so that no header changes under a build (an upgrade clang brings, such as
# libc6-dev's) and every tree compiles against the same system headers.
if [ "${1:-}" = --packages-only ]; then exit 0; fi

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout and no working directory in the hash: build trees at the same
# depth (build/, the package build of the tests) share their objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The dependency files the compile writes anyway (-MD) instead of a preprocessor run of its own: a
# tenth less CPU for every object not in the cache (all of them in a fresh CI run); hits are alike.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
JOBS=${JOBS:-$(nproc)}
GENERATOR=()
if command -v ninja >/dev/null 2>&1; then GENERATOR=(-G Ninja); fi

# configure_and_build DIR [CMAKE OPTION...]; BUILD_TARGET: a target to build instead of all.
configure_and_build() {
  local dir=$1; shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$dir" "${GENERATOR[@]}" -DPython3_EXECUTABLE="$(command -v "$PYTHON")" \
      -DCORVANE_CMSISDSP_DIR="$CMSISDSP_DIR" "$@" >/dev/null
  elif ! grep -qxF "CORVANE_CMSISDSP_DIR:PATH=$CMSISDSP_DIR" "$dir/CMakeCache.txt"; then
    # A build folder configured before (or elsewhere): point it at these sources.
    cmake -S "$ROOT" -B "$dir" -DCORVANE_CMSISDSP_DIR="$CMSISDSP_DIR" >/dev/null
  fi
  echo "== building $dir${BUILD_TARGET:+ (target $BUILD_TARGET)}"
  cmake --build "$dir" -j "$JOBS" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
}

# The sanitizer tree: clang, which compiles it in about half the time gcc takes (gcc's UBSan
# instrumentation at -O0 most of all), with the fuzz harnesses (scripts/fuzz.sh --sanitizer-tree
# runs them: one compilation of every source for the unit tests and the harnesses), and its debug
# information in line tables, enough for reports with function, file and line, at a fraction of the
# full information's size and time. The node plug-ins too, so that their Python tests run sanitized
# (without the fuzzer's coverage: no harness reaches them). Its targets compile their sources in
# batches (-DCORVANE_UNITY_BUILD=ON: a unity build, a fifth less compile time for the tree; build/
# keeps one source at a time). A tree configured otherwise (an older gcc one, one without the plug-ins or
# batches) is configured afresh.
ASAN_SETTINGS=(-DCMAKE_C_COMPILER="$CLANG_C" -DCMAKE_CXX_COMPILER="$CLANG_CXX" -DCORVANE_FUZZ=ON
               -DCORVANE_PLUGINS=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCORVANE_UNITY_BUILD=ON)
fresh_asan_tree() {
  local cache=$ROOT/build-asan/CMakeCache.txt
  if [ -f "$cache" ] && { ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$CLANG_CXX\$" "$cache" ||
    ! grep -qx "CORVANE_FUZZ:BOOL=ON" "$cache" || ! grep -qx "CORVANE_PLUGINS:BOOL=ON" "$cache" ||
    ! grep -qx "CORVANE_UNITY_BUILD:BOOL=ON" "$cache"; }; then
    rm -rf "$ROOT/build-asan/CMakeCache.txt" "$ROOT/build-asan/CMakeFiles"
  fi
}

# The trees (each a step of its own in the run's time table, scripts/ci_steps.sh).
#   --asan       build/, then build-asan/
#   --asan-only  build-asan/ alone (scripts/test.sh, once build/ is built)
case "${1:-}" in
  --asan-only) ;;
  *) ci_step "build/ (release)" configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_UNIT_TESTS=OFF ;;
esac
case "${1:-}" in
  --asan | --asan-only)
    fresh_asan_tree
    step="build-asan/ (ASan + UBSan, unit tests)"
    if [ -n "${CORVANE_ASAN_TARGET:-}" ]; then step="build-asan/ ($CORVANE_ASAN_TARGET)"; fi
    whole=${CORVANE_CTEST_WHOLE_PROGRAMS:-OFF}
    if [ -f "$ROOT/build-asan/CMakeCache.txt" ] &&
      ! grep -qx "CORVANE_CTEST_WHOLE_PROGRAMS:BOOL=$whole" "$ROOT/build-asan/CMakeCache.txt"; then
      cmake -S "$ROOT" -B "$ROOT/build-asan" -DCORVANE_CTEST_WHOLE_PROGRAMS="$whole" >/dev/null
    fi
    BUILD_TARGET=${CORVANE_ASAN_TARGET:-} ci_step "$step" configure_and_build "$ROOT/build-asan" \
      -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_BENCH=OFF "${ASAN_SETTINGS[@]}" \
      -DCORVANE_CTEST_WHOLE_PROGRAMS="$whole" ;;
esac
