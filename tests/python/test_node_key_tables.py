"""The key tables a flow load checks parameter texts against (scripts/node_catalogue.py --emit-keys)
hold every key the node code reads, the keys of the shared parameter helpers and their section tags
included; and the check of the tables against the code names a key the code reads and a table lacks."""
import importlib.util
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "node_catalogue.py"


def load_catalogue():
    loader_spec = importlib.util.spec_from_file_location("node_catalogue", SCRIPT)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


def emitted_tables(root, tmp_path):
    """{type: set of keys (of every section)} as the build compiles them: the C++ source --emit-keys
    writes, read back through the table text it holds."""
    output = tmp_path / "NodeKeyTables.cpp"
    subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), "--emit-keys", str(output)], check=True)
    catalogue = load_catalogue()
    tables = catalogue.parse_key_table_text(catalogue.emitted_key_table_text(output.read_text()))
    return {name: set().union(*table["clauses"].values()) for name, table in tables.items()}


def test_every_key_the_code_of_a_listed_type_reads_is_in_its_table(repository_tables):
    catalogue = load_catalogue()
    tables = repository_tables
    helpers = catalogue.helper_keys(ROOT)
    # Keys read from published sets only: known to the code's reads, never set by a parameter text.
    published = {name: table["published"] for name, table in catalogue.key_tables_and_problems(ROOT)[0].items()}
    gaps = []
    for name, source in sorted(catalogue.registered_in_sources(ROOT).items()):
        if name not in tables:
            continue
        known = tables[name] | published.get(name, set())
        read = set()
        for file in catalogue.type_files(ROOT, name, source):
            read |= catalogue.code_keys(file.read_text(encoding="utf-8", errors="replace"))
        for helper in catalogue.helpers_of(ROOT, name, source, helpers):
            read |= set(helpers[helper])
        read -= catalogue.keys_of_other_types(ROOT, name, source)
        gaps += ["%s: %s" % (name, key) for key in sorted(read) if not catalogue.knows(known, key)]
    assert gaps == []
    assert catalogue.table_gaps(ROOT) == []


# (type, keys its table must hold: its own, those its helpers read, their tags)
HELD = [
    ("rangeDoppler_64", {"FFTwinType", "FFTSize", "NumFramesInPD", "FPSDecim", "FPS", "PulseWidth", "__semantic_rd"}),
    ("rangeDoppler", {"FFTSize", "FramesBetweenUpdates", "FramesBeforeStart", "__semantic_rd"}),
    ("frameStorageBuffer", {"FFTSize", "FPSDecim", "NumFramesInPD", "__semantic_rd"}),
    ("cluster2D", {"EPSDoppler", "VarRange_Min", "MaxNumClusters", "__semantic_cluster", "FFTSize", "__semantic_rd"}),
    ("FrameRateDecimator", {"FPSDecimFactor", "NumFramesToDecimate", "__semantic_fpsdecim"}),
    ("TxRxReconfigurator", {"ModePresetIndex"}),
    ("wait", {"Mode", "WaitMS"}),
]


@pytest.fixture(scope="module")
def repository_tables(tmp_path_factory):
    return emitted_tables(ROOT, tmp_path_factory.mktemp("tables"))


@pytest.mark.parametrize("name, keys", HELD, ids=[case[0] for case in HELD])
def test_a_table_holds_the_keys_its_helpers_read(repository_tables, name, keys):
    tables = repository_tables
    assert keys <= tables[name], sorted(keys - tables[name])


FAKE_HEADER = """#pragma once
// "fake": reads two keys of its own and the range-Doppler section.
// Needs its parents' frames: fake.
//   key      type   unit  default  valid
//   Gain     Float  -     1.0      any
"""
FAKE_SOURCE = """#include "Nodes/Fake/Fake.hpp"
void Fake::SetParameters(const ser::ParameterSection* section) {
  if (auto v = ser::GetFloatAt(ser::FindParameterValue(section, "Gain"), 0)) gain_ = *v;
  if (auto v = ser::GetFloatAt(ser::FindParameterValue(section, "Offset"), 0)) offset_ = *v;  // "Ignored"
  %s
}
CORVANE_REGISTER_NODE("fake", InPlace::Supported, Fake)
"""


def test_the_check_names_a_key_the_code_reads_and_the_table_lacks(tmp_path):
    catalogue = load_catalogue()
    root = tmp_path / "tree"
    (root / "Nodes" / "Fake").mkdir(parents=True)
    (root / "Nodes" / "RadarSupport").mkdir()
    (root / "python").mkdir()
    shutil.copy(ROOT / "python" / "PythonNode.hpp", root / "python" / "PythonNode.hpp")  # the module's own type
    for stem in catalogue.HELPER_FILES:
        for suffix in (".hpp", ".cpp"):
            shutil.copy(ROOT / (stem + suffix), root / (stem + suffix))
    (root / "Nodes" / "Fake" / "Fake.hpp").write_text(FAKE_HEADER)
    (root / "Nodes" / "Fake" / "Fake.cpp").write_text(FAKE_SOURCE % "RangeDopplerHelper helper_;")
    assert catalogue.table_gaps(root) == [
        "fake: its code reads key Offset, which its key table lacks (add it to the parameter table of "
        "Nodes/Fake/Fake.hpp)"]
    tables = emitted_tables(root, tmp_path)
    assert {"Gain", "FFTSize", "FPSDecim", "__semantic_rd"} <= tables["fake"] and "Offset" not in tables["fake"]
    # The helper's keys come with the helper only.
    (root / "Nodes" / "Fake" / "Fake.cpp").write_text(FAKE_SOURCE % "")
    assert "FFTSize" not in emitted_tables(root, tmp_path)["fake"]


# (what the header says of the type fed by the tick alone, the table's frames or the problem)
FRAMES_STATEMENTS = [
    ("// Source, which makes frames of its own: fake.", "own"),
    ("// Passes its input on: fake (it paces the flow).", "tick"),
    ("// Need their parents' frames: other, fake,\n// more.", "parents"),
    ("// Needs its parents' frames and forwards published sets: fake (a bridge).", "sets"),
    ("// Frames: unknown.", "unknown"),
    ("", "says neither that the type makes frames of its own"),
    ("// Needs its parents' frames: fake.\n// Passes its input on: fake.", "or says more than one"),
]


@pytest.mark.parametrize("statement, expected", FRAMES_STATEMENTS, ids=[c[1][:20] for c in FRAMES_STATEMENTS])
def test_every_type_states_what_it_does_fed_by_the_tick_alone(tmp_path, statement, expected):
    catalogue = load_catalogue()
    (tmp_path / "Nodes" / "Fake").mkdir(parents=True)
    header = FAKE_HEADER.replace("// Needs its parents' frames: fake.\n", statement + "\n" if statement else "")
    (tmp_path / "Nodes" / "Fake" / "Fake.hpp").write_text(header)
    (tmp_path / "Nodes" / "Fake" / "Fake.cpp").write_text(FAKE_SOURCE % "")
    table, problems = catalogue.type_key_table(tmp_path, "fake", tmp_path / "Nodes" / "Fake" / "Fake.cpp", {})
    if table is not None:
        assert (table["frames"], problems) == (expected, [])
    else:
        assert len(problems) == 1 and expected in problems[0], problems
