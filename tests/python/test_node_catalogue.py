"""docs/nodes.md against the node types the module and the built plug-ins register, the
parameter tables of their headers (scripts/node_catalogue.py) and the key tables the flow load
checks parameter names against (scripts/node_catalogue.py --emit-keys), and the comparisons
themselves on copies with a key or a type taken out of the catalogue."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import _corvane_testing as testing
import pytest
from conftest import BUILD_DIR
from frame_kit import fnv1a32
from plugin_kit import requires_plugins, run_with_plugins, tree_plugins
from script_kit import load_script

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_catalogue():
    return load_script("node_catalogue")


def registered_types():
    return sorted(set(testing.built_in_node_types()) | set(load_catalogue().MODULE_TYPES))


def test_every_registered_type_and_every_key_of_its_table_is_in_the_catalogue():
    # The module's types and those of the plug-ins' sources (tested against the built plug-ins below).
    catalogue = load_catalogue()
    plugin_types = set(catalogue.registered_in_plugins(ROOT))
    assert {"depthFeed", "MarkerAnchor", "RigSurveyor", "DepthReproject", "videoFeed", "onnxRuntime", "TreviUsbFeed",
            "hubFeed", "sfhSource", "pythonNodeHost"} <= plugin_types
    types = sorted(set(registered_types()) | plugin_types)
    assert len(types) >= 107
    assert catalogue.differences(ROOT, types) == []


@requires_plugins
def test_every_type_the_built_plugins_register_is_in_the_catalogue():
    # The types as the module's loader finds them in the plug-in libraries of the build tree: each
    # is named by a CORVANE_PLUGIN_NODE line of its plug-in's sources and catalogued.
    catalogue = load_catalogue()
    plugins = tree_plugins()
    assert plugins
    libraries = {os.path.realpath(entry["library"]): name for name, entry in plugins.items()}
    folders = sorted({os.path.dirname(path) for path in libraries})
    child = run_with_plugins("import PyCorvane", folders, level="Debug")
    output = child.stdout + child.stderr
    # A plug-in for host programs only (ScriptHost) the module refuses: a host program loads it.
    host_only = re.findall(r'Failed registering flow node plugin: "([^"]+)": a plug-in for host programs', output)
    if host_only:
        host = subprocess.run([os.path.join(os.path.abspath(BUILD_DIR), "corvane_plugin_host"), "-"],
                              capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, CORVANE_REPORTING_LEVEL="Debug",
                                       CORVANE_NODE_PATH=";".join(os.path.dirname(path) for path in host_only)))
        assert host.returncode == 0, host.stdout + host.stderr
        output += host.stdout
    found = re.findall(r"Found node for (\d+) in \"?([^\"\n]+)", output)
    loaded = {}
    for type_id, library in found:
        loaded.setdefault(libraries.get(os.path.realpath(library.strip()), library), set()).add(int(type_id))
    assert sorted(loaded) == sorted(plugins), output
    names = set()
    for plugin, ids in loaded.items():
        sources = pathlib.Path(plugins[plugin]["source"]).rglob("*.cpp")
        in_sources = {fnv1a32(name): name for source in sources
                      for name in catalogue.PLUGIN_REGISTRATION.findall(source.read_text(encoding="utf-8"))}
        assert ids == set(in_sources), (plugin, sorted(ids), in_sources)
        names |= set(in_sources.values())
    assert catalogue.differences(ROOT, sorted(names | set(registered_types()))) == []


def test_the_catalogue_names_the_types_the_sources_register():
    # The module registers what the sources register: the catalogue's own reading of the sources
    # (what scripts/node_catalogue.py checks without a build) sees the same types.
    catalogue = load_catalogue()
    assert sorted(set(catalogue.registered_in_sources(ROOT)) | set(catalogue.MODULE_TYPES)) == registered_types()


@pytest.fixture
def tree(tmp_path):
    shutil.copytree(ROOT / "Nodes", tmp_path / "Nodes", ignore=shutil.ignore_patterns("*.fbs", "*.txt", "core"))
    shutil.copytree(ROOT / "plugins", tmp_path / "plugins", ignore=shutil.ignore_patterns("*.txt", "*.cmake*", "*.md"))
    (tmp_path / "docs").mkdir()
    shutil.copy(ROOT / "docs" / "nodes.md", tmp_path / "docs" / "nodes.md")
    # The files beside the node sources that hold key tables (SOURCES_OF_KEYS).
    for extra in sorted({extra for extras in load_catalogue().SOURCES_OF_KEYS.values() for extra in extras}):
        if not (tmp_path / extra).exists():
            (tmp_path / extra).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(ROOT / extra, tmp_path / extra)
    return tmp_path


def edit(path, old, new):
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new, 1))


def drop_line(path, start):
    """Removes the first line that starts with `start`."""
    lines = path.read_text().splitlines(keepends=True)
    index = next(i for i, line in enumerate(lines) if line.startswith(start))
    path.write_text("".join(lines[:index] + lines[index + 1:]))


@pytest.mark.parametrize("change, expected", [
    # a key left out of the catalogue
    (lambda root: drop_line(root / "docs" / "nodes.md", "| `HannboxPercent` | Float | 0 |"),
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
    # a plug-in type left out of the catalogue
    (lambda root: edit(root / "docs" / "nodes.md", "### `hubFeed`, `sfhSource`", "### `hubFeed`"),
     ["sfhSource: no entry in docs/nodes.md"]),
    # a key added to a plug-in's header table
    (lambda root: edit(root / "plugins" / "VideoFeed" / "VideoFeedSettings.hpp", "//   SaveVideo  ",
                       "//   Extra              Int32   0        unknown\n//   SaveVideo  "),
     ["videoFeed: key Extra missing from docs/nodes.md"]),
    # an entry that no longer names what its type reads and writes
    (lambda root: edit(root / "docs" / "nodes.md",
                       "Signals and arrays: frames of any signals, passed on unchanged.\n\n| key |", "| key |"),
     ["wait: docs/nodes.md names no signal or array it reads or writes"]),
    # a table row that lost its columns
    (lambda root: edit(root / "Nodes" / "Sync" / "SyncGate.hpp", "//   SyncBufferNode  ", "//   SyncBufferNodeX"),
     ["syncGate: a parameter table row of SyncGate does not keep the columns"]),
    # a type whose header has no table any more: it has no key table
    (lambda root: edit(root / "Nodes" / "FrameUtils" / "PassthroughNode.hpp", "// Parameters: none.\n", ""),
     ["passthrough: Nodes/FrameUtils/PassthroughNode.hpp has no parameter table and does not say \"No parameters\": "
      "the type has no key table"]),
    # a row that names no key: the type has no key table
    (lambda root: edit(root / "Nodes" / "Sync" / "Wait.hpp", "//   WaitMS  Int32", "//   Wait/MS Int32"),
     ["wait: the parameter table row `Wait/MS` of Nodes/Sync/Wait.hpp gives no key table entry: 'Wait/MS' is no key",
      "wait: key Wait/MS missing from docs/nodes.md"]),
])
def test_a_change_on_either_side_is_reported(tree, change, expected):
    catalogue = load_catalogue()
    types = sorted(catalogue.registered_in_sources(tree)) + catalogue.MODULE_TYPES
    types += sorted(set(catalogue.registered_in_plugins(tree)) - set(types))
    assert catalogue.differences(tree, types) == []
    change(tree)
    problems = catalogue.differences(tree, types)
    assert len(problems) == len(expected), problems
    for problem, start in zip(problems, expected):
        assert problem.startswith(start), problems


# The key tables: what `scripts/node_catalogue.py --emit-keys FILE` writes (python/NodeKeyTables.hpp:
# the tables' text, Core/NodeKeyTable.hpp), read back from that file, so that whatever the script
# learns to list (the keys of the shared helpers too) every entry of docs/nodes.md must name.
def emitted_key_tables(root):
    """{type: [keys of every section]} as the script writes them for the sources under `root`."""
    catalogue = load_catalogue()
    with tempfile.TemporaryDirectory() as folder:
        output = os.path.join(folder, "NodeKeyTables.cpp")
        subprocess.run([sys.executable, str(ROOT / "scripts" / "node_catalogue.py"), "--root", str(root), "--emit-keys",
                        output], check=True)
        text = catalogue.emitted_key_table_text(pathlib.Path(output).read_text(encoding="utf-8"))
    tables = {name: sorted(set().union(*table["clauses"].values()))
              for name, table in catalogue.parse_key_table_text(text).items()}
    assert tables, "no key table in the output of --emit-keys"
    return tables


def named_keys(text):
    """The key names an entry gives in backticks (its table rows' key cells among them): lists
    `A, B` (and `A_B, _C` for A_C), ranges `Name<1..10>.Key` (Name1.Key .. Name10.Key),
    alternatives `Weight{,0}` (Weight, Weight0), a dotted `Section.Key` also as its parts, a remark in
    parentheses after a key left out."""
    expand = load_catalogue().expand_names
    names = set()
    for span in re.findall(r"`([^`]+)`", text):
        pieces = [re.sub(r"\s*\([^)]*\)$", "", piece.strip()) for piece in re.split(r",(?![^{]*\})", span)]
        for index, piece in enumerate(pieces):
            if index > 0 and piece.startswith("_") and "_" in pieces[0]:
                piece = pieces[0][:pieces[0].rfind("_")] + piece
            for name in expand(piece):
                names.add(name)
                names.update(part for part in name.split(".") if part)
    return names


def keys_missing_from_entries(root, tables):
    """One line per key of a type's key table that the type's docs/nodes.md entry does not name."""
    texts = load_catalogue().entry_texts(root)
    problems = []
    for name, keys in sorted(tables.items()):
        if name not in texts:
            problems.append(f"{name}: no entry in docs/nodes.md")
            continue
        named = named_keys(texts[name])
        problems += [f"{name}: key {key} of its key table is not named in docs/nodes.md" for key in keys
                     if key not in named and key != "*"]
    return problems


def test_the_script_fails_when_a_registered_type_has_no_key_table(tree):
    script = [sys.executable, str(ROOT / "scripts" / "node_catalogue.py"), "--root", str(tree)]
    assert subprocess.run(script, capture_output=True, text=True).returncode == 0
    edit(tree / "Nodes" / "FrameUtils" / "PassthroughNode.hpp", "// Parameters: none.\n", "")
    for arguments in ([], ["--emit-keys", str(tree / "NodeKeyTables.cpp")]):
        done = subprocess.run(script + arguments, capture_output=True, text=True)
        assert done.returncode != 0, arguments
        assert "passthrough: Nodes/FrameUtils/PassthroughNode.hpp has no parameter table" in done.stderr, done.stderr
    assert not (tree / "NodeKeyTables.cpp").exists()


def test_every_entry_names_every_key_of_its_key_table():
    assert keys_missing_from_entries(ROOT, emitted_key_tables(ROOT)) == []


@pytest.mark.parametrize("change, expected", [
    # a key an entry no longer names
    (lambda root: drop_line(root / "docs" / "nodes.md", "| `UseFrameCtrAtOutputRate` | Bool | false | number outputs"),
     ["FrameRateDecimator: key UseFrameCtrAtOutputRate of its key table"]),
    # a key the code reads that the catalogue has not heard of
    (lambda root: edit(root / "Nodes" / "Sync" / "Wait.hpp", "//   WaitMS ", "//   Extra   Int32   -     0\n//   WaitMS "),
     ["wait: key Extra of its key table"]),
    # a ranged key an entry names for one section fewer
    (lambda root: edit(root / "docs" / "nodes.md", "`GenAppFilter<1..10>.MN_test`", "`GenAppFilter<1..9>.MN_test`"),
     ["presence3: key GenAppFilter10.MN_test of its key table"]),
])
def test_a_key_of_a_key_table_that_an_entry_does_not_name_is_reported(tree, change, expected):
    change(tree)
    tables = emitted_key_tables(tree)
    # The presence3 case stands for the keys the tables list as the key-table script learns them.
    tables.setdefault("presence3", []).append("GenAppFilter10.MN_test")
    problems = keys_missing_from_entries(tree, tables)
    assert [problem for problem in problems if not any(problem.startswith(e) for e in expected)] == [], problems
    assert all(any(problem.startswith(e) for problem in problems) for e in expected), problems


def keys_an_entry_names_that_its_type_does_not_read(root, tables):
    """One line per key of an entry's key table rows that the type's key table does not know (the
    part of a `Section.Key` after its last dot)."""
    catalogue = load_catalogue()
    documented = catalogue.catalogue(root)
    problems = []
    for name, keys in sorted(tables.items()):
        for cell in documented.get(name, {}):
            pieces = [piece.strip() for piece in re.split(r",(?![^{]*\})", re.sub(r"\s*\([^)]*\)$", "", cell))]
            for index, piece in enumerate(pieces):
                if index > 0 and piece.startswith("_") and "_" in pieces[0]:  # `A_B, _C` for A_C
                    piece = pieces[0][:pieces[0].rfind("_")] + piece
                for written in catalogue.expand_names(piece):
                    if not catalogue.knows(keys, written.split(".")[-1]):
                        problems.append(f"{name}: docs/nodes.md lists key {written}, which its type does not read")
    return problems


def read_keys(root):
    """{type: the keys of its key table and those it reads from published sets only (an entry names
    them; no parameter text sets them)}."""
    tables = emitted_key_tables(root)
    for name, table in load_catalogue().key_tables_and_problems(root)[0].items():
        tables[name] = sorted(set(tables.get(name, [])) | table["published"])
    return tables


def test_an_entry_lists_no_key_its_type_does_not_read():
    # Following the catalogue must not give "read by no node": frameRateDecimator_Wren reads its keys
    # from every section it lists, without the tag of the FrameRateDecimator's helper.
    assert keys_an_entry_names_that_its_type_does_not_read(ROOT, read_keys(ROOT)) == []


def test_a_key_an_entry_lists_that_its_type_does_not_read_is_reported(tree):
    edit(tree / "docs" / "nodes.md", "| `skipFirstNFramesPerTxChannel` | Int32 | 0 |",
         "| `__semantic_fpsdecim` | UInt32 | none | required |\n| `skipFirstNFramesPerTxChannel` | Int32 | 0 |")
    assert keys_an_entry_names_that_its_type_does_not_read(tree, read_keys(tree)) == [
        "frameRateDecimator_Wren: docs/nodes.md lists key __semantic_fpsdecim, which its type does not read"]


def cluster_frame_arrays(root):
    """The array ids the shared cluster-frame writer puts into every frame (ClusterFrameWriter.cpp),
    from the constants of Nodes/RadarFormats/RadarSemantics.hpp."""
    constants = dict(re.findall(r"constexpr uint32_t (k\w+) = (0x[0-9A-Fa-f]{8})u",
                                (root / "Nodes" / "RadarFormats" / "RadarSemantics.hpp").read_text()))
    writer = (root / "Nodes" / "RadarSupport" / "ClusterFrameWriter.cpp").read_text()
    fixed = re.findall(r"\{(k\w+), scalarShape", writer)
    assert fixed, "the writer's node-id array is no longer found"
    return [constants[name].upper().replace("0X", "0x") for name in fixed]


def test_the_entries_of_the_types_writing_cluster_frames_name_every_array_they_write():
    catalogue = load_catalogue()
    texts = catalogue.entry_texts(ROOT)
    writers = [name for name, source in catalogue.registered_in_sources(ROOT).items()
               if "WriteClusterFrame(" in source.read_text()]
    assert sorted(writers) == ["cluster2D", "thresholdAndCluster2D"]
    for name in writers:
        for array in cluster_frame_arrays(ROOT):
            assert array in texts[name], (name, array)


# (type, key): keys without which the node's run is refused
REQUIRED = [("fileSource", "Path"), ("fileSink", "Path")]


@pytest.mark.parametrize("type_name, key", REQUIRED, ids=[c[0] for c in REQUIRED])
def test_a_key_whose_absence_stops_the_run_is_marked_required(tmp_path, type_name, key):
    import PyCorvane
    flow = tmp_path / "flow.xml"
    source = "" if type_name == "fileSource" else '<generator.g/>'
    flow.write_text('<graph><processing defaultImpl="CPP">%s<%s.n/></processing>%s</graph>'
                    % (source, type_name, "<connections><generator.g to=\"%s.n\"/></connections>" % type_name
                       if source else ""))
    loaded = PyCorvane.Flow()
    with pytest.raises(Exception):
        loaded.load(str(flow))
        loaded.run()
    row = [line for line in load_catalogue().entry_texts(ROOT)[type_name].splitlines()
           if line.startswith("| `%s` |" % key)]
    assert len(row) == 1 and "required" in row[0], row
