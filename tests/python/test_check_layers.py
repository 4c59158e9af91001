"""The layering check (scripts/check_layers.py) on this tree and on copies with an include planted,
and the node layer of the CMake target graph of the build under test."""
import json
import os
import pathlib
import re
import shutil

import pytest

from conftest import BUILD_DIR
from script_kit import load_script

ROOT = pathlib.Path(__file__).resolve().parents[2]
LAYER_FOLDERS = ["Common", "Core", "Nodes", "Serializer", "flowfile", "python", "plugins", "cmake", "tarnbench",
                 "Platform", "ChipInterface", "Service", "ReproCompiler", "TarnDriver"]


def load_check():
    return load_script("check_layers")


@pytest.fixture
def tree(tmp_path):
    """A copy of the layer folders' sources and CMake lists."""
    for folder in LAYER_FOLDERS:
        shutil.copytree(ROOT / folder, tmp_path / folder,
                        ignore=shutil.ignore_patterns("*.fbs", "*.py", "*.toml", "__pycache__"))
    return tmp_path


def plant(root, source, include):
    path = root / source
    lines = path.read_text().splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("#include")) + 1
    lines.insert(at, f'#include "{include}"')
    path.write_text("\n".join(lines) + "\n")
    return at + 1  # 1-based line number of the planted include


def test_this_tree_passes():
    assert load_check().check(ROOT) == []


def test_the_copy_passes_unchanged(tree):
    assert load_check().check(tree) == []


@pytest.mark.parametrize("source, include, reason", [
    ("Common/Log.cpp", "Core/Corvane.hpp", "Common may not include Core"),
    ("Core/FrameRecord.cpp", "flowfile/FlowGraph.hpp", "Core may not include flowfile"),
    ("Core/Serialization/Schema.cpp", "Nodes/Generator/Generator.hpp", "Core may not include Nodes"),
    ("Serializer/LinearFlowSerializer.hpp", "Nodes/FileIO/FileSource.hpp", "Serializer may not include Nodes"),
    ("flowfile/FlowDocument.cpp", "python/FromPython.hpp", "flowfile may not include python"),
    ("plugins/PluginKit/PluginKit.cpp", "Serializer/LinearFlowSerializer.hpp", "plugins may not include Serializer"),
    ("tarnbench/tarnsim.c", "Core/Corvane.hpp", "tarnbench may not include Core"),
    ("Platform/Clock.cpp", "Core/ForcedUnwind.hpp", "Platform may not include Core"),
    ("ChipInterface/ChipInterface.cpp", "TarnDriver/TarnDriver.hpp", "ChipInterface may not include TarnDriver"),
    ("TarnDriver/TarnDriver.cpp", "Service/Connection/QLRPC.hpp", "TarnDriver may not include Service"),
    ("Nodes/TarnSource/TarnSource.cpp", "Service/Connection/QLRPC.hpp",
     "node family TarnSource includes Service without linking its library"),
    ("Nodes/Generator/Generator.cpp", "Nodes/FileIO/FileSource.hpp", "node family Generator includes family FileIO"),
    ("Nodes/RadarSupport/Windows.cpp", "Nodes/Generator/Generator.hpp",
     "node library RadarSupport may not include Nodes"),
    ("Nodes/RadarDSP_Legacy/RadarRecords.cpp", "Nodes/RadarSupport/Windows.hpp",
     "node library RadarDSP_Legacy includes RadarSupport, which CORVANE_NODE_LIBRARIES lists above it"),
    ("Nodes/RadarFormats/SyncParameters.cpp", "Nodes/RadarDSP_Legacy/RadarRecords.hpp",
     "node library RadarFormats includes RadarDSP_Legacy, which CORVANE_NODE_LIBRARIES lists above it"),
    ("Core/FrameRecord.cpp", "Nodes/RadarSupport/Windows.hpp", "Core may not include node library RadarSupport"),
    ("Core/FrameRecord.cpp", "ChipInterface/Ft4222ChipInterface.hpp", "Core may not include ChipInterface"),
    ("plugins/PluginKit/PluginKit.cpp", "Nodes/Generator/Generator.hpp", "plugins may not include Nodes"),
])
def test_a_planted_upward_include_fails_naming_file_and_line(tree, source, include, reason, capsys, monkeypatch):
    check = load_check()
    line = plant(tree, source, include)
    problems = check.check(tree)
    assert len(problems) == 1
    assert problems[0].startswith(f"{source}:{line}: ")
    assert reason in problems[0]

    monkeypatch.setattr("sys.argv", ["check_layers.py", "--root", str(tree)])
    assert check.main() == 1
    assert f"{source}:{line}:" in capsys.readouterr().err


def test_a_family_including_another_fails_even_when_it_links_it(tree):
    listing = tree / "Nodes" / "Sync" / "CMakeLists.txt"
    listing.write_text(listing.read_text().replace("LINK ", "LINK corvane_node_FileIO "))
    line = plant(tree, "Nodes/Sync/SyncGate.cpp", "Nodes/FileIO/FileSource.hpp")
    problems = load_check().check(tree)
    assert len(problems) == 1
    assert problems[0].startswith(f"Nodes/Sync/SyncGate.cpp:{line}: node family Sync includes family FileIO")


def test_families_include_the_node_libraries_and_the_device_access_layers_they_link(tree):
    listing = tree / "Nodes" / "Generator" / "CMakeLists.txt"
    listing.write_text(listing.read_text().replace("LINK ", "LINK corvane_chipinterface corvane_connection "))
    plant(tree, "Nodes/Generator/Generator.cpp", "Nodes/RadarFormats/RadarSemantics.hpp")
    plant(tree, "Nodes/Generator/Generator.cpp", "Nodes/RadarDSP_Legacy/RadarRecords.hpp")
    plant(tree, "Nodes/Generator/Generator.cpp", "ChipInterface/Ft4222ChipInterface.hpp")
    plant(tree, "Nodes/Generator/Generator.cpp", "Service/Connection/Connection.hpp")
    # What the linked library builds on comes with it.
    plant(tree, "Nodes/Generator/Generator.cpp", "Platform/Priority.hpp")
    plant(tree, "Nodes/TarnSource/TarnSource.cpp", "ChipInterface/ChipInterface.hpp")
    plant(tree, "Nodes/RadarSupport/Windows.cpp", "Nodes/RadarDSP_Legacy/RadarRecords.hpp")
    assert load_check().check(tree) == []

    # Without the link, the include is refused (the comment does not count as a link).
    listing.write_text(listing.read_text().replace("LINK corvane_chipinterface corvane_connection ",
                                                   "LINK # corvane_chipinterface corvane_connection\n"))
    problems = load_check().check(tree)
    assert [problem.split(": ", 1)[1].split(" (")[0] for problem in problems] == [
        "node family Generator includes Platform without linking its library",
        "node family Generator includes Service without linking its library",
        "node family Generator includes ChipInterface without linking its library",
    ], problems


def write_source(root, path, includes):
    file = root / path
    file.parent.mkdir(parents=True, exist_ok=True)
    file.write_text("".join(f'#include "{include}"\n' for include in includes))


@pytest.mark.parametrize("source, includes, reason", [
    # The device-access folders sit between the core and the node layer, each on the ones below it.
    ("ChipInterface/Bridge.cpp", ["Core/Corvane.hpp", "Platform/Ft4222.hpp"], None),
    ("Service/Connection/WrenDriver.cpp", ["Core/Corvane.hpp", "ChipInterface/Bridge.hpp", "Platform/Ft4222.hpp"],
     None),
    ("TarnDriver/Driver.cpp", ["Common/Log.hpp", "ChipInterface/Bridge.hpp", "Platform/Priority.hpp"], None),
    ("ReproCompiler/Compiler.cpp", ["Core/Serialization/Schema.hpp"], None),
    ("ChipInterface/Bridge.cpp", ["Service/Connection/Qlrpc.hpp"], "ChipInterface may not include Service"),
    ("TarnDriver/Driver.cpp", ["ReproCompiler/Compiler.hpp"], "TarnDriver may not include ReproCompiler"),
    ("Platform/Ft4222.cpp", ["ChipInterface/Bridge.hpp"], "Platform may not include ChipInterface"),
    ("ChipInterface/Bridge.cpp", ["Nodes/RadarSupport/Windows.hpp"],
     "ChipInterface may not include node library RadarSupport"),
    ("Service/Connection/Qlrpc.cpp", ["flowfile/FlowGraph.hpp"], "Service may not include flowfile"),
    ("Platform/Ft4222.cpp", ["python/FromPython.hpp"], "Platform may not include python"),
    # Deliverables of their own.
    ("tarnbench/TarnBench.cpp", ["Common/Log.hpp", "Platform/Ft4222.hpp"], None),
    ("tarnbench/TarnBench.cpp", ["Core/Corvane.hpp"], "tarnbench may not include Core"),
    ("tarnbench/TarnBench.cpp", ["ChipInterface/Bridge.hpp"], "tarnbench may not include ChipInterface"),
    ("plugins/DepthFeed/DepthFeed.cpp",
     ["plugins/PluginKit/PluginKit.hpp", "Core/Corvane.hpp", "Nodes/RadarSupport/Windows.hpp", "tarnbench/TarnBench.h",
      "Platform/Clock.hpp"],
     None),
    ("plugins/DepthFeed/DepthFeed.cpp", ["ChipInterface/Bridge.hpp"], "plugins may not include ChipInterface"),
    ("plugins/DepthFeed/DepthFeed.cpp", ["plugins/RigSurveyor/Calibration.hpp"],
     "plug-in DepthFeed includes plug-in RigSurveyor"),
    ("plugins/MarkerAnchor/MarkerAnchor.cpp",
     ["plugins/ArUcoCommon/ArUcoCommon.hpp", "plugins/CalibrationStore/CalibrationStore.hpp",
      "plugins/DepthFeed/DepthFeedFrame.hpp"],
     None),
    ("plugins/MarkerAnchor/MarkerAnchor.cpp", ["plugins/DepthFeed/DepthFeed.hpp"],
     "plug-in MarkerAnchor includes plug-in DepthFeed"),
    ("Platform/K4a/K4aDevice.cpp", ["Core/Corvane.hpp"], "Platform may not include Core"),
])
def test_the_device_access_layers_and_the_deliverables(tree, source, includes, reason):
    write_source(tree, source, includes)
    problems = load_check().check(tree)
    if reason is None:
        assert problems == []
    else:
        assert len(problems) == 1
        assert problems[0].startswith(f"{source}:1: ") and reason in problems[0], problems


def test_a_known_upward_include_that_is_gone_is_reported(tree):
    check = load_check()
    check.KNOWN_UPWARD.add(("Core/FrameRecord.cpp", "flowfile/FlowGraph.hpp"))
    problems = check.check(tree)
    assert problems == ["Core/FrameRecord.cpp: no longer includes flowfile/FlowGraph.hpp; remove it from "
                        "KNOWN_UPWARD in scripts/check_layers.py"]
    plant(tree, "Core/FrameRecord.cpp", "flowfile/FlowGraph.hpp")
    assert check.check(tree) == []


# --- the node layer of the CMake target graph -------------------------------------------------------

def codemodel_targets(build):
    """{target name: [names of the targets it depends on]} from the build's CMake file API reply."""
    reply = pathlib.Path(build) / ".cmake" / "api" / "v1" / "reply"
    indexes = sorted(reply.glob("index-*.json"))
    assert indexes, f"no CMake file API reply in {reply} (cmake/CorvaneNodeFamily.cmake asks for one)"
    index = json.loads(indexes[-1].read_text())
    codemodel = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
    entries = codemodel["configurations"][0]["targets"]
    names = {entry["id"]: entry["name"] for entry in entries}
    graph = {}
    for entry in entries:
        target = json.loads((reply / entry["jsonFile"]).read_text())
        graph[entry["name"]] = sorted(names[d["id"]] for d in target.get("dependencies", []) if d["id"] in names)
    return graph


def test_the_cmake_target_graph_has_no_edge_between_node_families():
    graph = codemodel_targets(BUILD_DIR)
    family = re.compile(r"^corvane_node_(\w+)_archive$")
    families = {match.group(1): name for name in graph if (match := family.match(name))}
    libraries = {"corvane_radar_formats", "corvane_radardsp", "corvane_radar_support"}
    folders = {path.name for path in (ROOT / "Nodes").iterdir() if (path / "CMakeLists.txt").is_file()}
    # Every folder under Nodes/ is a family target or one of the node libraries.
    assert set(families) == folders - set(load_check().node_libraries(ROOT))
    assert libraries <= set(graph)

    edges = [f"{source} -> {target}" for source in sorted(set(families.values()) | libraries)
             for target in graph[source] if family.match(target) and target != source]
    assert edges == [], "node targets that depend on a node family:\n" + "\n".join(edges)
    # The families reach the libraries below them through the graph; the recording and streaming
    # families only the radar formats, which take nothing of the DSP code with them.
    assert "corvane_radar_support" in graph[families["StaticRemoval"]]
    assert {"corvane_radar_formats", "corvane_radardsp"} <= set(graph["corvane_radar_support"])
    for light in ("FileIO", "NetworkIO", "Sync", "Generator", "FrameUtils", "Buffers"):
        assert not {"corvane_radardsp", "corvane_radar_support"} & set(graph[families[light]]), light
    assert not {"corvane_radardsp", "corvane_radar_support"} & set(graph["corvane_radar_formats"])
