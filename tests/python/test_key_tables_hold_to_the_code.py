"""What a type's key table says it reads, its code reads, and where the table says: a node of each
built-in type is handed a parameter set as its configuration is, holding every kind of section its
table names, and the lookups its code makes are recorded (_corvane_testing.keys_looked_up). A key
the table gives for a section that the code never looks up there is a key a flow's parameter text
may set without effect and without a line: the load would take it for read.

The sections hold no keys but their tags, so that no value is refused and every key the code looks
for is looked up. The other direction, every key the code reads is in its table, is
test_node_key_tables.py's."""
import pytest

import _corvane_testing as testing
from frame_kit import fnv1a32
from script_kit import load_script

CATALOGUE = load_script("node_catalogue")
TABLES, PROBLEMS = CATALOGUE.key_tables_and_problems(CATALOGUE.pathlib.Path(__file__).resolve().parents[2])

TAG_VALUE = "0x21F989B2"  # rangedoppler.fast, a chain every tagged helper takes
RECORDINGS = CATALOGUE.pathlib.Path(__file__).resolve().parents[1] / "data" / "recordings"

# Keys some code reads only once others are given (a folder's Pattern, keys after a required one),
# given in the node's own section.
SETTINGS = {
    "fileSource": 'Path = "%s";\n' % RECORDINGS,
    "StandardScaler": ('InputSignalSemantic = "signal";\nInputArraySemantic = "array";\nMean = {1.0};\n'
                       'StandardDeviation = {1.0};\n'),
}


def sample(name):
    """A section name for a name whose <word> parts stand for any letters, digits or '_'."""
    return CATALOGUE.expand_names(name)[0].replace("<", "").replace(">", "")


def configurations(name, table):
    """[(parameter text, section references [(semantic, section id)], {(section id, key id): (kind, section,
    key)} of the keys the table says are read there)]: one with the node's own section first in its list and
    every kind of section its table names, and, for a table of keys read in every listed section, one with
    two sections of its own."""
    listed = ["own"]
    semantic = {}
    text = {"own": SETTINGS.get(name, "")}
    expected = {}

    def expect(section, keys, kind, into=expected):
        for key in keys:
            if key != "*" and "<" not in key:
                into[(fnv1a32(section), fnv1a32(key))] = (kind, section, key)

    for (selector, section), keys in sorted(table["clauses"].items(), key=lambda c: (c[0][0], c[0][1] or "")):
        if selector in ("any", "first"):
            expect("own", keys, selector)
        elif selector in ("fixed", "listed"):
            name_ = sample(section)
            text.setdefault(name_, "")
            if selector == "listed" and name_ not in listed:
                listed.append(name_)
            expect(name_, keys, "%s %s" % (selector, section))
        elif selector == "semantic":
            name_ = "with_" + section.replace(".", "_")
            text.setdefault(name_, "")
            semantic[name_] = fnv1a32(section)
            listed.append(name_)
            expect(name_, keys, "semantic " + section)
        elif selector == "tagged":
            name_ = "tagged" + section
            text[name_] = "%s = %s;\n" % (section, TAG_VALUE)
            listed.append(name_)
            expect(name_, keys, "tagged " + section)
        elif selector == "holding":
            name_ = "holding_" + section
            text[name_] = "%s = 1;\n" % section
            expect(name_, keys, "holding " + section)

    def parameters(sections):
        return "".join("[%s]\n%s" % (section, keys) for section, keys in sections.items())

    cases = [(parameters(text), [(semantic.get(n, 0), fnv1a32(n)) for n in listed], expected)]
    if ("any", None) in table["clauses"]:
        second = {}
        expect("own2", table["clauses"][("any", None)], "any", second)
        cases.append((parameters({"own": text["own"], "own2": text["own"]}), [(0, fnv1a32("own")),
                                                                              (0, fnv1a32("own2"))], second))
    return cases


def misses(name, table):
    """The keys the table says the type reads that its code does not look up there, one line each."""
    found = []
    for parameters, sections, expected in configurations(name, table):
        lookups, raised = testing.keys_looked_up(name, testing.parameter_text_bytes(parameters), sections)
        looked = set(map(tuple, lookups))
        found += ["%s: %s (%s) is not looked up in section [%s]%s" % (
            name, key, kind, section, "; it raised: %s" % raised if raised else "")
            for where, (kind, section, key) in sorted(expected.items(), key=lambda e: e[1]) if where not in looked]
    return found


def test_the_tables_are_those_of_the_built_in_types():
    assert PROBLEMS == []
    assert set(TABLES) == set(testing.built_in_node_types()) | set(CATALOGUE.MODULE_TYPES)


def test_every_key_a_built_in_table_lists_is_looked_up_where_the_table_says():
    wrong = []
    for name, table in sorted(TABLES.items()):
        if name in CATALOGUE.MODULE_TYPES:
            continue  # the Python-class node: its class reads any key
        wrong += misses(name, table)
    assert wrong == []


def test_split_commands_in_a_sinks_own_section_are_named_by_the_load(tmp_path, capfd):
    # Read from published sets only: in the sink's own section they would be ignored without a line,
    # and the sink would record under a time-stamped name.
    (tmp_path / "flow.par").write_text('[generator.g]\nNumChannels = 2;\nDataLength = 4;\nMaxFrameCount = 1;\n'
                                       '[fileSink.rec]\nPath = "rec.bin";\nSplitManual = true;\nSplitName = "take";\n'
                                       'SplitNow = 1;\n')
    (tmp_path / "flow.xml").write_text(
        '<graph><configuration><parameters><file>flow.par</file></parameters></configuration>'
        '<processing defaultImpl="CPP"><generator.g/><fileSink.rec/></processing>'
        '<connections><generator.g to="fileSink.rec"/></connections></graph>')
    import PyCorvane
    capfd.readouterr()
    PyCorvane.Flow().load(str(tmp_path / "flow.xml"))
    out = capfd.readouterr().out
    for key in ("SplitName", "SplitNow"):
        assert [line for line in out.splitlines() if "key '%s' is read by no node of the section (fileSink node %d "
                "(fileSink.rec))" % (key, fnv1a32("fileSink.rec")) in line] != [], out
