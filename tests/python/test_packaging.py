"""`pip install .` builds the module and installs it into a package folder of its own, beside its
plug-in folder Nodes/ (holding the plug-ins of the tree), the folder HostNodes/ (the plug-ins the
module must not load) and the plug-in kit PluginKit/; the installed module runs flows, and a plug-in
built against the installed kit alone loads into it, reads its parent's frames and writes its own.

Builds the module (Release) with CMake through scikit-build-core, so it takes a while the first
time; the CMake build folder is kept in the build tree, so later runs are incremental. Set
CORVANE_SKIP_PIP_INSTALL_TEST=1 to skip it.
"""
import contextlib
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, SANITIZED_RUN
from doc_blocks import examples
from flow_kit import GENERATOR_FLOW, generator_vars
from plugin_kit import (build_example_plugin, cache_results, cached, check_node_path_rules, check_scale_taps,
                        counter_taps, run_counter_flow, run_scale_flow, tree_plugins)
import progress_run

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))

pytestmark = [
    pytest.mark.skipif(os.environ.get("CORVANE_SKIP_PIP_INSTALL_TEST") == "1",
                       reason="CORVANE_SKIP_PIP_INSTALL_TEST=1"),
    # The package is a Release build of its own: the sanitizer run has no sanitized code to test
    # there, and the compilers it starts would run with the sanitizer runtimes preloaded.
    pytest.mark.skipif(SANITIZED_RUN, reason="builds its own unsanitized module (sanitizer run)"),
]


def cmsisdsp_dir():
    """The CMSIS-DSP sources the test build was configured with (scripts/setup.sh fetched them)."""
    return cached("CORVANE_CMSISDSP_DIR") or pytest.fail("CORVANE_CMSISDSP_DIR is not set in " + BUILD_DIR)


def pip_install(target):
    """Runs `pip install .` into `target`; gives the finished process and, with ccache, what the
    package build took from the cache and what it compiled ((taken, compiled), else None)."""
    # JOBS, as scripts/setup.sh takes it on a machine shared with other builds; else the cores this
    # process may run on (a CI run pinned to two of eight gets two).
    jobs = (os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.environ.get("JOBS")
            or str(len(os.sched_getaffinity(0)) or 2))
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=jobs)
    # The environment variable, as a user without a build folder would set it.
    env["CORVANE_CMSISDSP_DIR"] = cmsisdsp_dir()
    if shutil.which("ccache"):
        env.setdefault("CCACHE_BASEDIR", ROOT)
        env.setdefault("CCACHE_NOHASHDIR", "1")
        # The build tree's compilers by the same names: ccache hashes the name it is handed.
        compilers = ["-DCMAKE_%s_COMPILER=%s" % (lang, cached("CMAKE_%s_COMPILER" % lang))
                     for lang in ("C", "CXX") if cached("CMAKE_%s_COMPILER" % lang)]
        env["CMAKE_ARGS"] = " ".join(filter(None, [
            env.get("CMAKE_ARGS"), "-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
            + compilers))
    # A sibling of the build tree, built like it (same build type, same depth): with ccache the
    # package's objects are the build tree's, so CI does not compile everything a third time.
    build_dir = os.path.abspath(BUILD_DIR) + "-pip"
    os.makedirs(build_dir, exist_ok=True)
    log = None
    if shutil.which("ccache"):
        # What the cache answered for each object of this install ("Result:" lines), to count the
        # objects taken from the build tree's compiles and to see why one was compiled.
        log = env["CCACHE_LOGFILE"] = os.path.join(build_dir, "ccache.log")
        open(log, "w").close()
    # Ended only when it stalls (no output, no file written in the build folder or the target for
    # ten minutes), never for the time a loaded machine takes.
    installed = progress_run.run(
        [sys.executable, "-m", "pip", "install", ROOT, "--no-build-isolation", "--no-deps", "--quiet",
         "--target", str(target), "--config-settings=build-dir=" + build_dir,
         "--config-settings=cmake.build-type=" + (cached("CMAKE_BUILD_TYPE") or "Release")],
        watch=[build_dir, target], env=env)
    return installed, cache_results(log) if log else None


@pytest.fixture(scope="module")
def installed_target(tmp_path_factory, pytestconfig):
    """A `pip install .` into a scratch folder, shared by the tests of this file."""
    target = tmp_path_factory.mktemp("pip") / "site-packages"
    installed, objects = pip_install(target)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    if objects:
        # In the run's output (scripts/test.sh repeats it below the time table): in a fresh package
        # build next to a built tree, all of them come from the cache.
        taken, compiled = objects
        line = ("pip install .: %d objects, %d of them taken from the compiler cache (the build tree's), %d compiled"
                % (taken + compiled, taken, compiled) if taken + compiled else
                "pip install .: no object to compile (%s-pip was up to date)" % os.path.basename(BUILD_DIR))
        capture = pytestconfig.pluginmanager.get_plugin("capturemanager")
        reporter = pytestconfig.pluginmanager.get_plugin("terminalreporter")
        with capture.global_and_fixture_disabled() if capture else contextlib.nullcontext():
            (reporter.write_line if reporter else print)(line)
    return target


def test_pip_install_gives_the_module_a_folder_of_its_own(installed_target, tmp_path):
    target = installed_target

    assert sorted(name for name in os.listdir(target) if not name.endswith(".dist-info")) == ["PyCorvane"]
    package = target / "PyCorvane"
    # The plug-ins of the tree: in Nodes/, where the module loads them at import, or beside it.
    for folder in ("Nodes", "HostNodes"):
        expected = sorted(os.path.basename(entry["library"]) for entry in tree_plugins().values()
                          if entry["install"] == "PyCorvane/" + folder)
        present = os.listdir(package / folder) if (package / folder).is_dir() else []
        assert sorted(name for name in present if name.endswith(".so")) == expected, folder
    assert (package / "Nodes").is_dir()
    # The type stubs and their marker, for editors and type checkers.
    assert (package / "__init__.pyi").is_file() and (package / "py.typed").is_file()

    script = ("import os, PyCorvane\n"
              "print(os.path.dirname(PyCorvane.__file__))\n"
              "print(PyCorvane.__version__, PyCorvane.corvane_get_version())\n"
              "taps = []\n"
              "flow = PyCorvane.Flow()\n"
              "flow.load(%r, vars=%r)\n"
              "flow.set_output_tap(lambda node_id, frame: taps.append(frame.sequence_number) or True)\n"
              "flow.run()\n"
              "print(len(taps))\n" % (GENERATOR_FLOW, generator_vars(3, 3)))
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["PYTHONPATH"] = str(target)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env,
                           cwd=str(tmp_path))
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [str(package), "6.4.139 (6, 4, 139)", "3"]

    # TreviUsbFeed finds TarnBench beside the plug-in folders (where the loader would take it for a
    # plug-in): the installed module runs its node up to the missing bridge, whose failure the run
    # prints and then raises.
    if "TreviUsbFeed" in tree_plugins():
        assert sorted(os.listdir(package / "lib")) == ["libTarnBench.so"]
        flow = tmp_path / "feed.xml"
        flow.write_text('<graph><processing defaultImpl="CPP"><TreviUsbFeed.f/></processing><connections/></graph>')
        env.pop("CORVANE_SIM_BRIDGE", None)
        feed = subprocess.run([sys.executable, "-c", "import PyCorvane\nflow = PyCorvane.Flow()\nflow.load(%r)\n"
                               "flow.run()\n" % str(flow)], capture_output=True, text=True, timeout=60, env=env,
                              cwd=str(tmp_path))
        assert feed.returncode == 1, feed.stderr
        assert "Neither FTDI FT4222 nor FT232 found. Check your hardware setup." in feed.stderr
        assert feed.stderr.splitlines()[-1].startswith("PyCorvane.RunError: Configuration error: ")


@pytest.fixture
def kit_objects_shared(tmp_path_factory, monkeypatch):
    """The two builds against the installed kit (below and the README's) compile its sources alike: with
    ccache and paths taken relative to the test folders' common base, from folders at the same depth
    below it, the second build takes the kit's objects from the first."""
    if shutil.which("ccache"):
        monkeypatch.setenv("CCACHE_BASEDIR", str(tmp_path_factory.getbasetemp()))
        monkeypatch.setenv("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")


def test_a_plugin_builds_against_the_installed_kit_and_loads_into_the_installed_module(installed_target, tmp_path,
                                                                                      kit_objects_shared):
    kit = installed_target / "PyCorvane" / "PluginKit"
    assert (kit / "CorvanePluginKitConfig.cmake").is_file()
    plugins = build_example_plugin(kit, tmp_path / "plugin-build")
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    lines = run_counter_flow(plugins, python_path=installed_target, env=env)
    assert lines[-1] == counter_taps()
    # generator -> exampleScale -> tap: the plug-in reads its parent's frames and writes its own.
    check_scale_taps(run_scale_flow(plugins, python_path=installed_target, env=env))


def test_the_installed_module_skips_empty_parts_links_out_of_its_folders_and_host_only_plugins(installed_target,
                                                                                               tmp_path):
    # A link to the package's own folder (the module, lib/libTarnBench.so, HostNodes/ScriptHost.so)
    # with a trailing ';', and the HostNodes folder named outright.
    if "ScriptHost" not in tree_plugins():
        pytest.skip("the tree builds no ScriptHost")
    package = installed_target / "PyCorvane"
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    check_node_path_rules(installed_target, package, package / "HostNodes", tmp_path, env)


def test_the_plugin_readme_builds_and_runs_as_written(installed_target, tmp_path, kit_objects_shared):
    # Its shell block, in a scratch folder that sees the checkout's examples/ as the checkout does.
    (run, files, _), = [example for example in examples("examples/plugin/README.md") if example[0].arg == "installed"]
    assert not files
    (tmp_path / "examples").symlink_to(os.path.join(ROOT, "examples"))
    env = {key: value for key, value in os.environ.items() if key != "CORVANE_NODE_PATH"}
    env["PYTHONPATH"] = str(installed_target)
    # It configures and builds: ended only when it stalls (progress_run).
    result = progress_run.run(["bash", "-euo", "pipefail", "-c", run.text], cwd=tmp_path, env=env, watch=[tmp_path])
    assert result.returncode == 0, f"{run.where()}:\n{result.stdout}\n{result.stderr}"
    # The counter's four frames, numbered 0 to 3, after what cmake printed.
    assert result.stdout.splitlines()[-4:] == ["0", "1", "2", "3"], result.stdout
