"""Every node type a flow can hold, built in or from a plug-in of the build tree, has its parameter
names checked at load: a misspelled key in a section the type reads is named with the node. A
plug-in declares its types' tables through the kit and the module learns them when it loads the
plug-in. The cases come from the tables themselves (scripts/node_catalogue.py): for each type, the
first kind of section its table names (a section the node lists, one of a fixed name, one it lists
under that name or with that semantic) gets a key one letter short of the table's longest key. A
type whose table reads any key there (the Python-class node) stays unchecked. The mistakes the
range-Doppler chain met are named too: the noise map's `ManualInitTme`, a misspelled key of the
shared `[rd_fast]` section, of the tracker's `[Tracker]`."""
import json
import os
import pathlib

import pytest

import _corvane_testing as testing
import PyCorvane
from frame_kit import fnv1a32
from plugin_kit import requires_plugins, run_with_plugins, tree_plugins
from script_kit import load_script

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_catalogue():
    return load_script("node_catalogue")


CATALOGUE = load_catalogue()


def misspelled(keys):
    """A key one letter short of the longest of `keys` that none of them knows."""
    for key in sorted((k for k in keys if k != "*" and "<" not in k), key=lambda k: (-len(k), k)):
        for cut in range(1, len(key)):
            typo = key[:cut] + key[cut + 1:]
            if not CATALOGUE.knows(keys, typo):
                return key, typo
    return None, None


def case_of(type_name, table):
    """(flow text, parameter text, expected line part or None) of one type."""
    node = type_name + ".n"
    order = ["any", "first", "fixed", "listed", "semantic", "tagged", "holding"]
    clauses = sorted(table["clauses"].items(), key=lambda c: order.index(c[0][0]))
    (selector, section), keys = clauses[0] if clauses else (("any", None), set())
    known = set().union(*(k for (s, n), k in table["clauses"].items() if s in ("any", "first") or n == section))
    key, typo = misspelled(known) if "*" not in keys else (None, None)
    if not clauses:  # a type without parameters: any key of its section is read by no node
        key, typo = "Gain", "Gain"
    tag = ""
    if selector == "tagged":  # the node's own section, tagged for the fast chain
        tag, section = "%s = 0x21F989B2;\n" % section, None
    section = CATALOGUE.expand_names(section)[0].replace("<", "").replace(">", "") if section else node
    attributes, sections = "", ""
    if selector == "listed":
        attributes = ' section="%s"' % section
    elif selector == "semantic":
        section_name = "S"
        sections = '<sections><section name="%s" semantic="%s"/></sections>' % (section_name, section)
        section = section_name
    # A type that needs its parents' frames is refused without a parent before its keys are checked.
    parent = table["frames"] == "parents"
    flow = ('<graph><processing defaultImpl="CPP">%s<%s%s>%s<parameters><file>own.par</file></parameters></%s>'
            '</processing><connections>%s</connections></graph>'
            % ("<generator.g/>" if parent else "", node, attributes, sections, node,
               '<generator.g to="%s"/>' % node if parent else ""))
    if key is None:
        return flow, "[%s]\nAnyKeyAtAll = 1;\n" % section, None
    expected = "section [%s]: key '%s' is read by no node of the section (%s node %d (%s)), it is ignored" % (
        section, typo, type_name, fnv1a32(node), node)
    return flow, "[%s]\n%s%s = 1;\n" % (section, tag, typo), expected


LOAD_EACH = r"""
import json, os, sys
import PyCorvane
cases = json.load(open(sys.argv[1]))
for name, folder in cases:
    print("=== " + name, flush=True)
    try:
        PyCorvane.Flow().load(os.path.join(folder, "flow.xml"))
    except Exception as error:
        print("--- failed: %s" % str(error).splitlines()[:1], flush=True)
"""


def run_cases(tables, tmp_path, folders):
    """{type: its load's output lines} of one load per type, in one child interpreter whose module
    loads the plug-ins of `folders`."""
    cases, expected = [], {}
    for name, table in sorted(tables.items()):
        folder = tmp_path / name
        folder.mkdir()
        flow, text, expected[name] = case_of(name, table)
        (folder / "flow.xml").write_text(flow)
        (folder / "own.par").write_text(text)
        cases.append((name, str(folder)))
    listing = tmp_path / "cases.json"
    listing.write_text(json.dumps(cases))
    child = run_with_plugins(LOAD_EACH, folders or [tmp_path / "no-plugins"], args=[listing], cwd=tmp_path,
                             timeout=600)
    said, current = {}, None
    for line in child.stdout.splitlines():
        if line.startswith("=== "):
            current = said.setdefault(line[4:], [])
        elif current is not None:
            current.append(line)
    return said, expected


def check(said, expected):
    wrong = []
    for name, part in sorted(expected.items()):
        lines = [line for line in said.get(name, []) if "is read by no node" in line]
        if part is None:
            if lines:
                wrong.append("%s: named a key of a section it reads any key of: %s" % (name, lines))
        elif len(lines) != 1 or part not in lines[0]:
            wrong.append("%s: expected one line with %r, got %s" % (name, part, said.get(name)))
    return wrong


def test_a_misspelled_key_is_named_for_every_built_in_type(tmp_path):
    tables, problems = CATALOGUE.key_tables_and_problems(ROOT)
    assert problems == []
    registered = set(testing.built_in_node_types()) | set(CATALOGUE.MODULE_TYPES)
    # Every type the module registers has a table, and the module knows each table.
    assert registered == set(tables)
    said, expected = run_cases(tables, tmp_path, [])
    assert check(said, expected) == []
    assert [name for name, part in expected.items() if part is None] == ["pythonNodeHost"]


@requires_plugins
def test_a_misspelled_key_is_named_for_every_type_of_the_plugins_of_the_tree(tmp_path):
    plugins = tree_plugins()
    assert plugins
    tables = {}
    for entry in plugins.values():
        found, problems = CATALOGUE.key_tables_and_problems(ROOT, entry["source"])
        assert problems == []
        tables.update(found)
    assert {"depthFeed", "MarkerAnchor", "RigSurveyor", "DepthReproject", "videoFeed", "onnxRuntime", "TreviUsbFeed",
            "hubFeed", "sfhSource", "pythonNodeHost"} <= set(tables)
    folders = sorted({os.path.dirname(entry["library"]) for entry in plugins.values()})
    said, expected = run_cases(tables, tmp_path, folders)
    assert check(said, expected) == []


# (case, processing, parameter text, expected parts of one line)
CHAIN = ('<generator.g/>'
         '<frameStorageBuffer.fsb section="ChipTarn rd_fast"/>'
         '<rangeDoppler_64.rd section="rd_fast"/>'
         '<noisemap.nm section="rd_fast nm"/>'
         '<thresholdAndCluster2D.tc section="rd_fast tc"/>'
         '<tracker.t section="rd_fast"/>')
CHAIN_CONNECTIONS = ('<generator.g><frameStorageBuffer.fsb><rangeDoppler_64.rd><noisemap.nm><thresholdAndCluster2D.tc>'
                     '<tracker.t/></thresholdAndCluster2D.tc></noisemap.nm></rangeDoppler_64.rd>'
                     '</frameStorageBuffer.fsb></generator.g>')
RD_FAST = "[rd_fast]\n__semantic_rd = 0x21F989B2;\nFFTSize = 64;\nNumFramesInPD = 64;\n"
CHAIN_CASES = [
    ("the noise map's ManualInitTime", RD_FAST + "[nm]\nManualInitTme = 20;\n",
     ["section [nm]: key 'ManualInitTme' is read by no node of the section (noisemap node %d (noisemap.nm))"
      % fnv1a32("noisemap.nm"), "closest: 'ManualInitTime'"]),
    ("a key of the shared rd_fast section", RD_FAST + "FramesBetweenUpdate = 4;\n",
     ["section [rd_fast]: key 'FramesBetweenUpdate' is read by no node of the section (",
      " and 2 more), it is ignored; closest: 'FramesBetweenUpdates'"]),
    ("a key of the tracker's Tracker section", RD_FAST + "[Tracker]\nMaxTrackVec = {2, 2, 2};\n",
     ["section [Tracker]: key 'MaxTrackVec' is read by no node of the section (tracker node %d (tracker.t))"
      % fnv1a32("tracker.t"), "closest: 'MaxTracksVec'"]),
]


@pytest.mark.parametrize("case, text, expected", CHAIN_CASES, ids=[c[0] for c in CHAIN_CASES])
def test_the_mistakes_the_range_doppler_chain_met_are_named(tmp_path, capfd, case, text, expected):
    (tmp_path / "chain.par").write_text(text)
    flow = tmp_path / "flow.xml"
    flow.write_text('<graph><configuration><parameters><file>chain.par</file></parameters></configuration>'
                    '<processing defaultImpl="CPP">%s</processing><connections>%s</connections></graph>'
                    % (CHAIN, CHAIN_CONNECTIONS))
    capfd.readouterr()
    try:
        PyCorvane.Flow().load(str(flow))
    except Exception:
        pass  # a node refusing the sparse settings: the check came first
    out = capfd.readouterr().out
    lines = [line for line in out.splitlines() if expected[0] in line]
    assert len(lines) == 1, out
    assert all(part in lines[0] for part in expected), out
    assert [line for line in out.splitlines() if "read by no node" in line] == lines, out


def test_every_built_in_type_says_what_it_does_fed_by_the_tick_alone():
    tables, _ = CATALOGUE.key_tables_and_problems(ROOT)
    assert {name: testing.node_type_frames(name) for name in tables} == {
        name: table["frames"] for name, table in tables.items()}
    by_frames = {}
    for name in tables:
        by_frames.setdefault(testing.node_type_frames(name), []).append(name)
    assert sorted(by_frames["own"]) == ["fileSource", "generator", "multicastSource", "serviceSource",
                                        "serviceSourceSim", "serviceSourceUSB", "tarnSource", "tarnSource_i2c",
                                        "tarnSource_spi", "zmqSource"]
    # The types whose code passes its input on (as a root, the tick frame).
    assert sorted(by_frames["tick"]) == [
        "FrameImputation", "ProfileFrameStats", "SignalFrameBuffer", "checkSequenceNumber", "frameConfigurator",
        "frameDecimator", "identity", "passthrough", "syncBuffer", "syncGate", "wait", "zmqFlowControl"]
    assert by_frames["sets"] == ["zmqSink"]
    assert by_frames["unknown"] == ["pythonNodeHost"]
    assert set(by_frames) == {"own", "tick", "unknown", "parents", "sets"}
    # Not declared: a type no table names.
    for name in ("pynodes.nodes.Publisher", "noSuchType"):
        assert testing.node_type_frames(name) is None, name


FRAMES_OF_PLUGIN_TYPES = r"""
import json, sys
import _corvane_testing as testing
testing.start_node_types(sys.argv[1])
print(json.dumps({name: testing.node_type_frames(name) for name in sys.argv[2:]}))
"""


@requires_plugins
def test_every_plugin_type_of_the_tree_says_whether_it_makes_frames_of_its_own(tmp_path):
    plugins = tree_plugins()
    tables = {}
    for entry in plugins.values():
        tables.update(CATALOGUE.key_tables_and_problems(ROOT, entry["source"])[0])
    folders = sorted({os.path.dirname(entry["library"]) for entry in plugins.values()})
    child = run_with_plugins(FRAMES_OF_PLUGIN_TYPES, folders, args=[tmp_path] + sorted(tables), cwd=tmp_path)
    answers = json.loads(child.stdout.splitlines()[-1])
    assert answers == {name: table["frames"] for name, table in tables.items()}
    assert sorted(name for name, frames in answers.items() if frames == "own") == [
        "TreviUsbFeed", "depthFeed", "hubFeed", "sfhSource", "videoFeed"]
    assert sorted(name for name, frames in answers.items() if frames == "parents") == [
        "DepthReproject", "MarkerAnchor", "RigSurveyor", "onnxRuntime"]
    assert answers["pythonNodeHost"] == "unknown"
