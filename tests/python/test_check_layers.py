"""The layering check (scripts/check_layers.py) on this tree and on copies with an include planted."""
import importlib.util
import pathlib
import shutil

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
LAYER_FOLDERS = ["Common", "Platform", "Core", "Nodes", "Serializer", "flowfile", "python", "plugins", "tarnbench"]


def load_check():
    loader_spec = importlib.util.spec_from_file_location("check_layers", ROOT / "scripts" / "check_layers.py")
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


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
    ("Platform/K4a/K4aDevice.cpp", "Core/Corvane.hpp", "Platform may not include Core"),
    ("plugins/DepthFeed/DepthFeedConfig.cpp", "flowfile/FlowGraph.hpp", "plugins may not include flowfile"),
    ("Nodes/Generator/Generator.cpp", "Nodes/FileIO/FileSource.hpp",
     "node family Generator includes family FileIO without linking corvane_node_FileIO"),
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


def test_a_family_may_include_a_family_it_links(tree):
    # Nodes/Sync/CMakeLists.txt links corvane_node_FileIO.
    assert "corvane_node_FileIO" in (tree / "Nodes" / "Sync" / "CMakeLists.txt").read_text()
    plant(tree, "Nodes/Sync/SyncGate.cpp", "Nodes/FileIO/FileSource.hpp")
    assert load_check().check(tree) == []


def test_a_known_upward_include_that_is_gone_is_reported(tree):
    check = load_check()
    check.KNOWN_UPWARD.add(("Core/FrameRecord.cpp", "flowfile/FlowGraph.hpp"))
    problems = check.check(tree)
    assert problems == ["Core/FrameRecord.cpp: no longer includes flowfile/FlowGraph.hpp; remove it from "
                        "KNOWN_UPWARD in scripts/check_layers.py"]
    plant(tree, "Core/FrameRecord.cpp", "flowfile/FlowGraph.hpp")
    assert check.check(tree) == []
