"""docs/nodes.md against the node types the module registers and the parameter tables of their
headers (scripts/node_catalogue.py), and the comparison itself on copies with a key or a type taken
out of the catalogue."""
import importlib.util
import pathlib
import shutil

import _corvane_testing as testing
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_catalogue():
    loader_spec = importlib.util.spec_from_file_location("node_catalogue", ROOT / "scripts" / "node_catalogue.py")
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


def registered_types():
    return sorted(set(testing.built_in_node_types()) | set(load_catalogue().MODULE_TYPES))


def test_every_registered_type_and_every_key_of_its_table_is_in_the_catalogue():
    catalogue = load_catalogue()
    types = registered_types()
    assert len(types) >= 98
    assert catalogue.differences(ROOT, types) == []


def test_the_catalogue_names_the_types_the_sources_register():
    # The module registers what the sources register: the catalogue's own reading of the sources
    # (what scripts/node_catalogue.py checks without a build) sees the same types.
    catalogue = load_catalogue()
    assert sorted(set(catalogue.registered_in_sources(ROOT)) | set(catalogue.MODULE_TYPES)) == registered_types()


@pytest.fixture
def tree(tmp_path):
    shutil.copytree(ROOT / "Nodes", tmp_path / "Nodes", ignore=shutil.ignore_patterns("*.fbs", "*.txt", "core"))
    (tmp_path / "docs").mkdir()
    shutil.copy(ROOT / "docs" / "nodes.md", tmp_path / "docs" / "nodes.md")
    return tmp_path


def edit(path, old, new):
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new, 1))


@pytest.mark.parametrize("change, expected", [
    # a key left out of the catalogue
    (lambda root: edit(root / "docs" / "nodes.md", "| `HannboxPercent` | Float | 0 |\n", ""),
     ["FrameRateDecimator: key HannboxPercent missing from docs/nodes.md"]),
    # a default that the header changed
    (lambda root: edit(root / "Nodes" / "HeatMap" / "HeatMap.hpp",
                       "//   RadarPos                     Int32     -     0 ", "//   RadarPos                     Int32     -     1 "),
     ["HeatMap: key RadarPos is Int32, default 1 in the header, Int32, default 0 in docs/nodes.md"]),
    # a key added to a header table
    (lambda root: edit(root / "Nodes" / "Sync" / "Wait.hpp", "//   WaitMS ", "//   Extra   Int32   -     0\n//   WaitMS "),
     ["wait: key Extra missing from docs/nodes.md"]),
    # a type left out of the catalogue
    (lambda root: edit(root / "docs" / "nodes.md", "### `passthrough`", "### passthrough"),
     ["passthrough: no entry in docs/nodes.md"]),
    # a table row that lost its columns
    (lambda root: edit(root / "Nodes" / "Sync" / "SyncGate.hpp", "//   SyncBufferNode  ", "//   SyncBufferNodeX"),
     ["syncGate: a parameter table row of SyncGate does not keep the columns"]),
])
def test_a_change_on_either_side_is_reported(tree, change, expected):
    catalogue = load_catalogue()
    types = sorted(catalogue.registered_in_sources(tree)) + catalogue.MODULE_TYPES
    assert catalogue.differences(tree, types) == []
    change(tree)
    problems = catalogue.differences(tree, types)
    assert len(problems) == len(expected), problems
    for problem, start in zip(problems, expected):
        assert problem.startswith(start), problems
