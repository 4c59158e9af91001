"""Plug-ins built against the installed kit with the flags that break a plug-in or change the host:
each is either loaded and runs, or refused by name with a Warning before any of its code runs;
never a signal, and the importing thread's floating-point modes are the same after the import and
the run as before. Beside each lies a library that is no plug-in, passed over without a word. One
CMake project builds every variant of the copy-me plug-in (examples/plugin), and the plug-in whose
nodes change the floating-point modes (tests/plugins/ModesPlugin.cpp), so the kit is compiled once
for all of them.

Also the node path's rules against the build tree's module: an empty part names no folder, a folder
link leading out of the searched folder is not followed, and the host-only ScriptHost is refused."""
import glob
import importlib.util
import json
import os
import platform
import re
import shutil
import subprocess
import textwrap

import pytest

from conftest import BUILD_DIR
from frame_kit import fnv1a32
from plugin_kit import (EXAMPLE_PLUGIN, build_plugin_project, check_node_path_rules, install_kit, plugin_folder,
                        requires_example_plugin, requires_plugins, run_with_plugins)

pytestmark = [requires_plugins, requires_example_plugin]

TEST_PLUGINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugins")

PROJECT = """cmake_minimum_required(VERSION 3.24)
project(CorvaneFlagVariants LANGUAGES CXX)
find_package(CorvanePluginKit 6.4 REQUIRED CONFIG)
set(counter {example}/ExampleCounter.cpp)
set(both {example}/ExampleCounter.cpp {example}/ExampleScale.cpp)
# variant(<name> SOURCES ... [OPTIONS ...] [LINK_OPTIONS ...] [DEFINITIONS ...] [LAUNCHER ...] [NO_INJECT])
function(variant name)
  cmake_parse_arguments(V "NO_INJECT" "" "SOURCES;OPTIONS;LINK_OPTIONS;DEFINITIONS;LAUNCHER" ${{ARGN}})
  set(inject)
  if(V_NO_INJECT)
    set(inject NO_INJECT)
  endif()
  corvane_add_plugin(${{name}} SOURCES ${{V_SOURCES}} DEFINITIONS ${{V_DEFINITIONS}} ${{inject}}
                     OUTPUT_DIRECTORY ${{PROJECT_BINARY_DIR}}/variants/${{name}})
  target_compile_options(${{name}} PRIVATE ${{V_OPTIONS}})
  target_link_options(${{name}} PRIVATE ${{V_LINK_OPTIONS}})
  if(V_LAUNCHER)
    set_target_properties(${{name}} PROPERTIES CXX_COMPILER_LAUNCHER "${{V_LAUNCHER}}")
  endif()
endfunction()
variant(plain SOURCES ${{both}})
variant(no_inject SOURCES ${{both}} NO_INJECT)
variant(fast_math SOURCES ${{both}} OPTIONS -ffast-math LINK_OPTIONS -ffast-math)
# Past the kit's own check of the flags, as a compiler wrapper would add it.
variant(no_rtti SOURCES ${{counter}} LAUNCHER sh ${{PROJECT_SOURCE_DIR}}/add-flag.sh -fno-rtti ${{CMAKE_CXX_COMPILER_LAUNCHER}})
variant(pack_struct SOURCES ${{both}} OPTIONS -fpack-struct=4)
variant(pack_struct_one_type SOURCES ${{counter}} OPTIONS -fpack-struct=4)
variant(pragma_pack SOURCES ${{PROJECT_SOURCE_DIR}}/PackedCounter.cpp)
variant(debug_containers SOURCES ${{counter}} DEFINITIONS _GLIBCXX_DEBUG)
variant(address_sanitizer SOURCES ${{counter}} OPTIONS -fsanitize=address LINK_OPTIONS -fsanitize=address)
# Notes in an 8-aligned section (.note.gnu.property): the ISA level the linker records, and the one
# the compiler records of what it used (-mneeded; else the linker's CET marks).
variant(isa_level_v2 SOURCES ${{both}} LINK_OPTIONS -Wl,-z,x86-64-v2)
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-mneeded have_mneeded)
if(have_mneeded)
  variant(native_needed SOURCES ${{both}} OPTIONS -O3 -march=native -mneeded)
else()
  variant(native_needed SOURCES ${{both}} OPTIONS -O3 -march=native LINK_OPTIONS -Wl,-z,ibt,-z,shstk)
endif()
# The old string ABI in the plug-in's source, not in the kit's (which this project builds once for
# all variants): a source that passes the kit no string, so that it links.
variant(old_string_abi SOURCES {plugins}/OldStringAbiPlugin.cpp DEFINITIONS _GLIBCXX_USE_CXX11_ABI=0)
# Nodes that change the floating-point modes (tests/plugins/ModesPlugin.cpp), one through a
# -ffast-math library it opens at build-up.
add_library(fast_math_library SHARED {plugins}/FastMathLibrary.cpp)
target_compile_options(fast_math_library PRIVATE -ffast-math)
target_link_options(fast_math_library PRIVATE -ffast-math)
set_target_properties(fast_math_library PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${{PROJECT_BINARY_DIR}}/variants/fast_math_library)
corvane_add_plugin(modes SOURCES {plugins}/ModesPlugin.cpp ${{counter}}
                   DEFINITIONS [[FAST_MATH_LIBRARY="../fast_math_library/libfast_math_library.so"]]
                   OUTPUT_DIRECTORY ${{PROJECT_BINARY_DIR}}/variants/modes)
"""

# The plug-in's source with the framework's headers (and everything else) inside a packing pragma.
PACKED_COUNTER = """#pragma pack(push, 4)
#include "{example}/ExampleCounter.cpp"
#pragma pack(pop)
"""

ADD_FLAG = """flag=$1
shift
exec "$@" "$flag"
"""

REFUSED_LAYOUT = "but a source of it lays out the node interface otherwise"
# variant: None when it loads and runs, else what the refusal says.
VARIANTS = {
    "plain": None,
    "no_inject": None,
    "fast_math": None,
    "no_rtti": "but a source of it was compiled without RTTI (-fno-rtti)",
    "pack_struct": REFUSED_LAYOUT,
    "pack_struct_one_type": REFUSED_LAYOUT,
    "pragma_pack": REFUSED_LAYOUT,
    "debug_containers": "but a source of it was compiled with _GLIBCXX_DEBUG",
    "address_sanitizer": "needs the sanitizer runtime libasan.so",
    "isa_level_v2": None,
    "native_needed": None,
    # The standard library named, not the interface mark it changes too.
    "old_string_abi": "but a source of it was compiled with libstdc++ with the old string ABI, this module with "
                      "libstdc++ with the C++11 string ABI: build it with the module's compiler and standard library",
}
# Variants whose notes lie in an 8-aligned .note.gnu.property beside the kit's.
EIGHT_ALIGNED_NOTES = ("isa_level_v2", "native_needed")

# In the child: the floating-point modes before and after the import and after the run (ctypes,
# libc's own fegetmode: on x86-64 glibc the x87 control word and MXCSR without its status flags), a
# denormal product and a sum that rounds to nearest after the run, and the flow's taps or the load's
# refusal.
CHILD = textwrap.dedent("""
    import ctypes, json, sys
    import numpy
    libc = ctypes.CDLL(None)
    def modes():
        mode = (ctypes.c_uint8 * 64)()
        assert libc.fegetmode(mode) == 0
        raw = bytes(mode)
        return [int.from_bytes(raw[0:2], "little"), int.from_bytes(raw[4:8], "little") & ~0x3F, libc.fegetround()]
    before = modes()
    import PyCorvane
    after = modes()
    taps = []
    try:
        flow = PyCorvane.Flow()
        flow.load(sys.argv[1], vars="count=3")
        flow.set_output_tap(lambda node_id, frame: taps.append(frame.sequence_number) or True)
        flow.run()
        outcome = taps
    except RuntimeError as error:
        outcome = str(error)
    after_run = modes()
    denormal = float(numpy.float32(1e-39) * numpy.float32(1.0))
    print(json.dumps({"before": before, "after": after, "after_run": after_run, "denormal": denormal,
                      "to_nearest": 1.0 + 1e-17 == 1.0, "outcome": outcome}))
""")


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    """The build tree's plug-in kit, installed."""
    return install_kit(tmp_path_factory.mktemp("kit"))


@pytest.fixture(scope="module")
def variants(tmp_path_factory, kit):
    """The folder of each variant's library, built against the installed kit in one project."""
    root = tmp_path_factory.mktemp("flags")
    source = root / "source"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(PROJECT.format(example=EXAMPLE_PLUGIN, plugins=TEST_PLUGINS))
    (source / "PackedCounter.cpp").write_text(PACKED_COUNTER.format(example=EXAMPLE_PLUGIN))
    (source / "add-flag.sh").write_text(ADD_FLAG)
    build_plugin_project(source, kit, root / "build")
    folders = {name: root / "build" / "variants" / name for name in list(VARIANTS) + ["modes"]}
    for name, folder in folders.items():
        assert [entry.name for entry in folder.iterdir()] == [name + ".so"], name
    return folders


@pytest.fixture(scope="module")
def no_plugin(tmp_path_factory):
    """A folder holding a library that is no plug-in, whose notes lie in an 8-aligned
    .note.gnu.property: onnxruntime's libonnxruntime_providers_shared.so where it is installed (it
    lies in the InferenceStage plug-in's folder), else the C library."""
    folder = tmp_path_factory.mktemp("no_plugin")
    library = None
    spec = importlib.util.find_spec("onnxruntime")
    if spec is not None and spec.submodule_search_locations:
        found = glob.glob(os.path.join(spec.submodule_search_locations[0], "capi", "libonnxruntime_providers_shared.so"))
        library = found[0] if found else None
    if library is None:
        with open("/proc/self/maps") as maps:
            library = next(line.split()[-1] for line in maps if line.rstrip().endswith("/libc.so.6"))
    sections = subprocess.run(["readelf", "-SW", library], capture_output=True, text=True, check=True).stdout
    assert EIGHT_ALIGNED_PROPERTY.search(sections), sections
    shutil.copy(library, folder / "no_plugin.so")
    return folder


# readelf -SW's line of a .note.gnu.property section aligned to 8 (the last column).
EIGHT_ALIGNED_PROPERTY = re.compile(r"\.note\.gnu\.property +NOTE .* 8$", re.MULTILINE)


@pytest.mark.skipif(platform.machine() != "x86_64", reason="reads the x86-64 layout of glibc's femode_t")
@pytest.mark.parametrize("name", sorted(VARIANTS))
def test_a_variant_runs_or_is_refused_by_name_and_the_floating_point_modes_stay(variants, no_plugin, name):
    library = os.path.join(variants[name], name + ".so")
    if name in EIGHT_ALIGNED_NOTES:
        sections = subprocess.run(["readelf", "-SW", library], capture_output=True, text=True, check=True).stdout
        assert EIGHT_ALIGNED_PROPERTY.search(sections), sections
    # At the default level, beside a library that is no plug-in (passed over without a word). A
    # signal (the library's initialisers, a sanitizer runtime ending the process) fails the exit
    # code's check.
    child = run_with_plugins(CHILD, [variants[name], no_plugin], args=[os.path.join(EXAMPLE_PLUGIN, "counter.xml")])
    *lines, last = child.stdout.splitlines()
    result = json.loads(last)
    assert result["after"] == result["before"] == result["after_run"], lines
    assert result["denormal"] != 0.0 and result["to_nearest"]
    refusal = VARIANTS[name]
    failed = [line for line in lines if line.startswith("Failed registering flow node plugin: ")]
    if refusal is None:
        assert result["outcome"] == [0, 1, 2], lines
        # A plug-in without the inject exports is told of at level Info, not at the default level.
        if name == "fast_math":
            assert lines == ['"%s" changed the floating-point modes of the thread that loaded it (flush-to-zero on, '
                             'denormals-are-zero on; built with -ffast-math?): they are set back' % library]
        else:
            assert not lines, lines
    else:
        assert len(failed) == 1 and failed[0].startswith('Failed registering flow node plugin: "%s": ' % library), lines
        assert refusal in failed[0], failed[0]
        assert "unsupported node type exampleCounter" in result["outcome"], result["outcome"]


MODES_FLOW = """<?xml version="1.0" encoding="utf-8"?>
<graph>
  <processing defaultImpl="CPP">
    <exampleCounter.c tapOutput="true"><parameters><file>counter.par</file></parameters></exampleCounter.c>
    <roundsWhenMade.m/>
    <opensFastMath.f/>
    <roundsUpward.r/>
  </processing>
  <connections>
    <exampleCounter.c to="roundsWhenMade.m"/>
    <exampleCounter.c to="opensFastMath.f"/>
    <exampleCounter.c to="roundsUpward.r"/>
  </connections>
</graph>
"""


@pytest.mark.skipif(platform.machine() != "x86_64", reason="reads the x86-64 layout of glibc's femode_t")
def test_plugin_nodes_changing_the_floating_point_modes_are_set_back_after_each_call_with_one_warning_each(
        variants, tmp_path):
    # Each node changes the modes at another call: its making, its build-up (a -ffast-math library
    # it opens), every Process.
    shutil.copy(os.path.join(EXAMPLE_PLUGIN, "counter.par"), tmp_path / "counter.par")
    (tmp_path / "modes.xml").write_text(MODES_FLOW)
    child = run_with_plugins(CHILD, [variants["modes"]], args=[tmp_path / "modes.xml"])
    *lines, last = child.stdout.splitlines()
    result = json.loads(last)
    assert result["outcome"] == [0, 1, 2], lines
    assert result["after"] == result["before"] == result["after_run"], lines
    assert result["denormal"] != 0.0 and result["to_nearest"]
    told = (' of the plug-in "%s" changed the floating-point modes of the flow\'s thread in %%s (%%s): they are set '
            'back after each call into it' % os.path.join(variants["modes"], "modes.so"))
    assert lines == [
        "roundsWhenMade node %d (roundsWhenMade.m)" % fnv1a32("roundsWhenMade.m")
        + told % ("its factory", "rounding downward"),
        "opensFastMath node %d (opensFastMath.f)" % fnv1a32("opensFastMath.f")
        + told % ("BuildUp", "flush-to-zero on, denormals-are-zero on"),
        "roundsUpward node %d (roundsUpward.r)" % fnv1a32("roundsUpward.r") + told % ("Process", "rounding upward"),
    ]


# (node type, what its destructor changes): the nodes of a flow go at the end of every run.
GONE = [("roundsWhenGone", "rounding upward"), ("flushesWhenGone", "flush-to-zero on, denormals-are-zero on")]


@pytest.mark.skipif(platform.machine() != "x86_64", reason="reads the x86-64 layout of glibc's femode_t")
@pytest.mark.parametrize("node_type, changes", GONE, ids=[case[0] for case in GONE])
def test_a_plugin_node_whose_destructor_changes_the_modes_leaves_the_scripts_modes_with_one_warning(
        variants, tmp_path, node_type, changes):
    shutil.copy(os.path.join(EXAMPLE_PLUGIN, "counter.par"), tmp_path / "counter.par")
    (tmp_path / "gone.xml").write_text(
        '<graph><processing defaultImpl="CPP">'
        '<exampleCounter.c tapOutput="true"><parameters><file>counter.par</file></parameters></exampleCounter.c>'
        '<%s.g/></processing><connections><exampleCounter.c to="%s.g"/></connections></graph>'
        % (node_type, node_type))
    child = run_with_plugins(CHILD, [variants["modes"]], args=[tmp_path / "gone.xml"])
    *lines, last = child.stdout.splitlines()
    result = json.loads(last)
    assert result["outcome"] == [0, 1, 2], lines
    assert result["after"] == result["before"] == result["after_run"], lines
    assert result["denormal"] != 0.0 and result["to_nearest"]
    assert lines == ['%s node %d (%s.g) of the plug-in "%s" changed the floating-point modes of the flow\'s thread in '
                     'its destructor (%s): they are set back after each call into it'
                     % (node_type, fnv1a32(node_type + ".g"), node_type, os.path.join(variants["modes"], "modes.so"),
                        changes)]


def test_the_kit_refuses_to_configure_a_plugin_compiled_without_rtti(tmp_path, kit):
    (tmp_path / "CMakeLists.txt").write_text(textwrap.dedent("""
        cmake_minimum_required(VERSION 3.24)
        project(NoRtti LANGUAGES CXX)
        find_package(CorvanePluginKit 6.4 REQUIRED CONFIG)
        corvane_add_plugin(no_rtti SOURCES {counter})
        set_source_files_properties({counter} PROPERTIES COMPILE_OPTIONS -fno-rtti)
    """).format(counter=os.path.join(EXAMPLE_PLUGIN, "ExampleCounter.cpp")))
    failed = subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(tmp_path / "build"), "-DCorvanePluginKit_DIR=" + kit],
                            capture_output=True, text=True, timeout=300)
    assert failed.returncode != 0
    assert ("corvane_add_plugin(no_rtti): compiled with -fno-rtti, but a plug-in needs RTTI"
            in " ".join(failed.stderr.split())), failed.stderr


def test_the_node_path_skips_empty_parts_links_out_of_its_folders_and_host_only_plugins(tmp_path):
    check_node_path_rules(None, os.path.join(os.path.abspath(BUILD_DIR), "python"), plugin_folder("ScriptHost"),
                          tmp_path)
