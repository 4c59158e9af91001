"""The copy-me plug-in examples/plugin, built by the build tree with its own kit and loaded by the
module through CORVANE_NODE_PATH: its source node, and its node that reads the parent's frame and
writes its own. The plug-in kit as `cmake --install` gives it; the `pip install .` test builds the
example against an installed module's kit."""
import json
import os
import subprocess

import numpy

from conftest import BUILD_DIR
from frame_kit import fnv1a32
from plugin_kit import (EXAMPLE_LIBRARY, EXAMPLE_NODES_DIR, EXAMPLE_PLUGIN, check_scale_taps, counter_taps,
                        requires_example_plugin, requires_plugins, run_counter_flow, run_scale_flow,
                        run_with_plugins)

pytestmark = [requires_plugins, requires_example_plugin]


def install_kit(prefix):
    done = subprocess.run(["cmake", "--install", os.path.abspath(BUILD_DIR), "--component", "plugin_kit",
                           "--prefix", str(prefix)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return prefix / "PyCorvane" / "PluginKit"


def test_the_installed_kit_holds_headers_its_one_source_list_and_its_cmake_functions(tmp_path):
    kit = install_kit(tmp_path / "kit")
    for name in ["CorvanePluginKitConfig.cmake", "CorvanePluginKit.cmake", "include/plugins/PluginKit/PluginKit.hpp",
                 "include/Core/Corvane.hpp", "include/Core/Serialization/corvane_generated.h",
                 "include/Common/Log.hpp"]:
        assert (kit / name).is_file(), name
    # Only headers besides the sources every plug-in compiles in: the kit's own, the reporting level,
    # the count of dropped data, the frame record's reading step and its laying out apart, and the
    # schema readers and builders. Nothing of the runner, the loader or the host's log and converter
    # table.
    sources = [os.path.relpath(os.path.join(folder, name), kit) for folder, _, names in os.walk(kit)
               for name in names if name.endswith(".cpp")]
    assert sorted(sources) == [
        "src/Common/DropReport.cpp", "src/Common/EnvironmentVariables.cpp", "src/Common/LogLevel.cpp",
        "src/Core/FrameRecord.cpp",
        "src/Core/Serialization/ApartLayout.cpp", "src/Core/Serialization/LegacyFlatbufferHelpers.cpp",
        "src/Core/Serialization/ParameterHelper_flatbuffers.cpp",
        "src/Core/Serialization/Schema.cpp", "src/Core/Serialization/SignalFrameHelper_flatbuffers.cpp",
        "src/Core/Serialization/VariantData.cpp", "src/plugins/PluginKit/PluginKit.cpp",
        "src/plugins/PluginKit/PluginKitInject.cpp"]


VERSION_PROBE = """cmake_minimum_required(VERSION 3.24)
project(VersionProbe LANGUAGES CXX)
find_package(CorvanePluginKit ${WANTED} REQUIRED CONFIG)
message(STATUS "kit ${CorvanePluginKit_VERSION}, build type '${CMAKE_BUILD_TYPE}'")
"""


def test_the_installed_kit_answers_a_version_request_and_builds_release_unless_told(tmp_path):
    import PyCorvane
    kit = install_kit(tmp_path / "kit")
    assert (kit / "CorvanePluginKitConfigVersion.cmake").is_file()
    (tmp_path / "CMakeLists.txt").write_text(VERSION_PROBE)

    def configure(folder, *options):
        return subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(tmp_path / folder),
                               "-DCorvanePluginKit_DIR=" + str(kit)] + list(options),
                              capture_output=True, text=True, timeout=300)

    major, minor = PyCorvane.__version__.split(".")[:2]
    for folder, options, build_type in (("unset", [], "Release"), ("debug", ["-DCMAKE_BUILD_TYPE=Debug"], "Debug")):
        done = configure(folder, "-DWANTED=%s.%s" % (major, minor), *options)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "kit %s, build type '%s'" % (PyCorvane.__version__, build_type) in done.stdout, done.stdout
    # Another major release is refused, naming the kit's.
    refused = configure("next", "-DWANTED=%d" % (int(major) + 1))
    assert refused.returncode != 0
    assert PyCorvane.__version__ in refused.stderr, refused.stderr


def test_the_example_source_node_runs_its_flow_and_logs_through_the_host():
    assert os.listdir(EXAMPLE_NODES_DIR) == [EXAMPLE_LIBRARY]
    lines = run_counter_flow(EXAMPLE_NODES_DIR)
    # The host's log adds the name the flow file gives the node to what a plug-in logs under its id.
    assert "exampleCounter node %d (exampleCounter.c): counting to 4" % fnv1a32("exampleCounter.c") in lines
    assert lines[-1] == counter_taps()


def test_the_example_reads_its_parents_frame_and_writes_its_own():
    check_scale_taps(run_scale_flow(EXAMPLE_NODES_DIR))


REFUSED_INPUT = """
import PyCorvane
flow = PyCorvane.Flow()
flow.load(%r, vars="length=3 frames=2 gain=1.0 offset=0.0")
flow.set_parameters(parameter_string='[exampleScale.s]\\nInputArray = "nothing";')
try:
    flow.run()
except PyCorvane.RunError as error:
    print("ran, raising", type(error).__name__)
"""


def test_a_parent_frame_without_the_input_array_ends_the_run_naming_the_node():
    child = run_with_plugins(REFUSED_INPUT % os.path.join(EXAMPLE_PLUGIN, "scale.xml"), [EXAMPLE_NODES_DIR])
    assert child.stdout.splitlines()[-1] == "ran, raising RunError"
    # The run's printed failure adds the name the flow file gives the node after its id.
    assert child.stderr == ("Unknown std::exception exampleScale node %d (exampleScale.s): the parent's frame has no "
                            "samples in the input array\n" % fnv1a32("exampleScale.s"))


MISSPELLED_KEY = """
import PyCorvane
flow = PyCorvane.Flow()
flow.load(%r, vars="length=3 frames=2 gain=1.0 offset=0.0")
flow.set_parameters(parameter_string='[exampleScale.s]\\nGian = 2.0;')
"""


def test_a_misspelled_key_of_the_examples_node_is_named_through_its_declared_key_table():
    child = run_with_plugins(MISSPELLED_KEY % os.path.join(EXAMPLE_PLUGIN, "scale.xml"), [EXAMPLE_NODES_DIR])
    assert child.stdout.splitlines() == [
        "Flow.set_parameters: parameter text, section [exampleScale.s]: key 'Gian' is read by no node of the section "
        "(exampleScale node %d (exampleScale.s)), it is ignored; closest: 'Gain'" % fnv1a32("exampleScale.s")]


KEY_VALUES = """
import json
import numpy
import PyCorvane
flow = PyCorvane.Flow()
flow.load(%r, vars="length=2 frames=1 gain=2 offset=1")
taps = []
flow.set_output_tap(lambda node_id, frame: node_id != %d or
                    taps.append(numpy.asarray(frame["scaled"]["samples"]).ravel().tolist()) or True)
flow.run()
print(json.dumps(taps))
try:
    PyCorvane.Flow().load(%r, vars="length=2 frames=1 gain=two offset=1")
except RuntimeError as error:
    print("refused")
"""


def test_an_integer_key_value_reads_as_float_and_a_text_is_named_with_the_node():
    scale = os.path.join(EXAMPLE_PLUGIN, "scale.xml")
    child = run_with_plugins(KEY_VALUES % (scale, fnv1a32("exampleScale.s"), scale), [EXAMPLE_NODES_DIR])
    x = numpy.arange(4, dtype=numpy.float32) * numpy.float32(0.01)
    lines = child.stdout.splitlines()
    numpy.testing.assert_allclose(numpy.float32(json.loads(lines[0])), [numpy.float32(2) * x + numpy.float32(1)],
                                  rtol=1e-6)
    # The plug-in's warning names the node as the host's own messages do.
    assert lines[1:] == [
        "Parameter type mismatch: Node 'exampleScale.s' (id %d), key Gain: String given, Float expected; the value "
        "is ignored" % fnv1a32("exampleScale.s"), "refused"]


FRAMES_OF_THE_EXAMPLE = r"""
import sys
import PyCorvane
import _corvane_testing as testing
testing.start_node_types(sys.argv[1])
print(testing.node_type_frames("exampleCounter"), testing.node_type_frames("exampleScale"))
with open("alone.xml", "w") as out:
    out.write('<graph><processing defaultImpl="CPP"><exampleScale.s/></processing></graph>')
try:
    PyCorvane.Flow().load("alone.xml")
except RuntimeError as error:
    print(error)
"""


def test_the_example_states_what_its_types_do_with_the_frames_they_are_fed(tmp_path):
    child = run_with_plugins(FRAMES_OF_THE_EXAMPLE, [EXAMPLE_NODES_DIR], args=[tmp_path], cwd=tmp_path)
    assert child.stdout.splitlines() == [
        "own parents",
        "Flow file %s, line 1: node 'exampleScale.s' has no parent and would run as a root fed by the tick (a "
        "exampleScale needs its parents' frames); the flow is not loaded" % (tmp_path / "alone.xml")]
