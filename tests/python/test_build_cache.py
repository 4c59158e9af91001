"""Objects built on a precompiled header (cmake/precompiled_headers.cmake) are found in the compiler
cache by another build tree of the same sources even when that tree compiled the header anew, whose
bytes differ from one compile to the next: the cache keys them on a digest of what the header is
made of (cmake/pch_sum.sh). This is how the `pip install .` build takes build/'s objects."""
import os
import shutil
import subprocess

import pytest

from conftest import SANITIZED_RUN
from plugin_kit import cache_results, cached
import progress_run

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))

pytestmark = [
    pytest.mark.skipif(not shutil.which("ccache"), reason="no ccache"),
    # Compiles with the build tree's compiler: nothing sanitized to test.
    pytest.mark.skipif(SANITIZED_RUN, reason="compiles a project of its own (sanitizer run)"),
]

PROJECT = """cmake_minimum_required(VERSION 3.24)
project(PchCache LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_COMPILER_LAUNCHER ccache)
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 CONFIG REQUIRED)
include("%s/cmake/precompiled_headers.cmake")
add_library(user OBJECT user.cpp)
target_link_libraries(user PRIVATE pybind11::module)
corvane_share_pch(user pybind11)
"""

USER = """#include <pybind11/pybind11.h>
int twice(int x) { return pybind11::int_(2 * x).cast<int>(); }
"""


def build_tree_compiler():
    """The build tree's C++ compiler, or None for the default one."""
    return cached("CMAKE_CXX_COMPILER")


def is_clang(compiler):
    version = subprocess.run([compiler or "c++", "--version"], capture_output=True, text=True).stdout
    return "clang" in version


def build(tree, env, *targets):
    command = ["cmake", "--build", str(tree)]
    for target in targets:
        command += ["--target", target]
    done = progress_run.run(command, watch=[tree], env=env)
    assert done.returncode == 0, done.stdout + done.stderr


# clang's users name the header by its path in the tree (-Xclang -include-pch <path>), which ccache
# hashes as it is: another tree never shares them (the package build is built like build/, gcc's).
@pytest.mark.skipif(is_clang(build_tree_compiler()), reason="a clang build tree: its header's users hold its path")
def test_objects_on_a_header_compiled_anew_in_another_tree_come_from_the_cache(tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(PROJECT % ROOT)
    (source / "user.cpp").write_text(USER)
    env = {key: value for key, value in os.environ.items() if not key.startswith("CCACHE_")}
    # A cache of its own; the trees at one depth below the base folder, as build/ and build-pip/.
    env.update(CCACHE_DIR=str(tmp_path / "cache"), CCACHE_BASEDIR=str(tmp_path), CCACHE_NOHASHDIR="1",
               CCACHE_DEPEND="1")
    env.pop("LD_PRELOAD", None)
    compiler = build_tree_compiler()
    logs = {}
    for tree in ("a", "b"):
        configure = ["cmake", "-S", str(source), "-B", str(tmp_path / tree), "-DCMAKE_BUILD_TYPE=Release",
                     "-Dpybind11_DIR=" + cached("pybind11_DIR")]
        if compiler:
            configure.append("-DCMAKE_CXX_COMPILER=" + compiler)
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        done = progress_run.run(configure, watch=[tmp_path / tree], env=env)
        assert done.returncode == 0, done.stdout + done.stderr
        if tree == "b":
            # The second tree compiles the header anew, as it would when the cache lost it.
            build(tmp_path / tree, dict(env, CCACHE_RECACHE="1"), "corvane_pch_pybind11")
        logs[tree] = tmp_path / (tree + ".log")
        build(tmp_path / tree, dict(env, CCACHE_LOGFILE=str(logs[tree])), "user")

    # The user's object, compiled in the first tree (with the header), is taken from the cache in
    # the second.
    assert cache_results(logs["a"])[0] == 0
    assert cache_results(logs["b"]) == (1, 0)
    # What they share: the digest of what the header is made of.
    header = os.path.join("CMakeFiles", "corvane_pch_pybind11.dir", "cmake_pch.hxx")
    sums = [(tmp_path / tree / (header + ".gch.sum")) for tree in "ab"] + [
        (tmp_path / tree / (header + ".pch.sum")) for tree in "ab"]
    sums = [path.read_text() for path in sums if path.is_file()]
    assert len(sums) == 2 and sums[0] == sums[1], "the header's digests in the two trees differ"
