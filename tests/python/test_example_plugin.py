"""The copy-me plug-in examples/plugin, built against the plug-in kit installed from the build tree
(`cmake --install <build> --component plugin_kit`) with the kit's corvane_add_plugin, and loaded by
the module through CORVANE_NODE_PATH. The `pip install .` test builds it against an installed
module's kit."""
import os
import subprocess

import pytest

from conftest import BUILD_DIR, SANITIZED_RUN
from frame_kit import fnv1a32
from plugin_build_kit import build_example_plugin, counter_taps, run_counter_flow

# The plug-in is an unsanitized Release build; the compilers it starts would run with the sanitizer
# runtimes preloaded.
pytestmark = pytest.mark.skipif(SANITIZED_RUN, reason="builds an unsanitized plug-in (sanitizer run)")


def install_kit(prefix):
    done = subprocess.run(["cmake", "--install", os.path.abspath(BUILD_DIR), "--component", "plugin_kit",
                           "--prefix", str(prefix)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return prefix / "PyCorvane" / "PluginKit"


def test_the_installed_kit_holds_headers_sources_and_its_cmake_function(tmp_path):
    kit = install_kit(tmp_path / "kit")
    for name in ["CorvanePluginKitConfig.cmake", "include/plugins/PluginKit/PluginKit.hpp",
                 "include/Core/Corvane.hpp", "include/Core/Serialization/corvane_generated.h",
                 "include/Common/Log.hpp", "src/plugins/PluginKit/PluginKit.cpp",
                 "src/plugins/PluginKit/PluginKitInject.cpp", "src/Common/LogLevel.cpp",
                 "src/Common/EnvironmentVariables.cpp"]:
        assert (kit / name).is_file(), name
    # Only headers besides the kit's own sources: nothing of the core is compiled twice.
    sources = [os.path.relpath(os.path.join(folder, name), kit) for folder, _, names in os.walk(kit)
               for name in names if name.endswith(".cpp")]
    assert sorted(sources) == ["src/Common/EnvironmentVariables.cpp", "src/Common/LogLevel.cpp",
                               "src/plugins/PluginKit/PluginKit.cpp", "src/plugins/PluginKit/PluginKitInject.cpp"]


def test_the_example_plugin_builds_against_the_kit_and_runs_its_flow(tmp_path):
    kit = install_kit(tmp_path / "kit")
    plugins = build_example_plugin(kit, tmp_path / "plugin-build")
    lines = run_counter_flow(os.path.join(os.path.abspath(BUILD_DIR), "python"), plugins)
    # The plug-in's log line reaches the host through the injected outputter.
    assert "exampleCounter node %d: counting to 4" % fnv1a32("exampleCounter.c") in lines
    assert lines[-1] == counter_taps()
