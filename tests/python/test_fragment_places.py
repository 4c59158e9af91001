"""A load refused for what an include fragment holds names the fragment and the line it is written
at, and the lines naming what the load leaves out come before the refusal as they come before a
load that goes on."""
import pytest

import PyCorvane

# The flow's own configuration, with its rootDir, stands behind an include that brings another one:
# the included one is read (the first of its name), the own one's rootDir is read all the same.
FLOW = """<graph>
  <?include cfg.xml?>
  <configuration>
    <parameters rootDir="rd">
      <file>own.par</file>
    </parameters>
  </configuration>
  <processing defaultImpl="CPP">
    <generator.g/>
    <?include nodes.xml?>
  </processing>
</graph>
"""
CONFIGURATION = """<configuration>
  <parameters rootDir="elsewhere">
    <file>{listed}</file>
  </parameters>
</configuration>
"""
NODES = "<passthrough.p/>\n"

LEFT_OUT = [
    "Include fragment rd/cfg.xml, line 2: attribute rootDir='elsewhere' of 'parameters' is not read, it is ignored: "
    "rootDir is read before includes are expanded (it says where they are): write it in the flow file's own "
    "configuration",
    "Flow file {flow}, line 3: element 'configuration' of 'graph' is not read, it is ignored: an include puts "
    "another 'configuration' before it, and only the first is read (its rootDir is read all the same, before "
    "includes are expanded)",
]

# (case, file the included configuration lists, rd/nodes.xml, the lines of the load, the refusal's start)
CASES = [
    ("a file the included configuration lists", "extra.par", NODES, LEFT_OUT,
     "No such file or directory (a parameter file listed by the flow's configuration in include fragment rd/cfg.xml, "
     "line 3): rd/extra.par"),
    ("a file a fragment's node lists", "common.par",
     "<passthrough.p>\n  <parameters>\n    <file>missing.par</file>\n  </parameters>\n</passthrough.p>\n", LEFT_OUT,
     "No such file or directory (a parameter file listed by node 'passthrough.p' in include fragment rd/nodes.xml, "
     "line 3): rd/missing.par"),
    ("an invalid boolean", "common.par", '<!-- the fragment\'s node -->\n<passthrough.p\n    tapOutput="maybe"/>\n',
     LEFT_OUT,
     "Include fragment rd/nodes.xml, line 3: attribute 'tapOutput' of element 'passthrough.p' is 'maybe', not a "
     "boolean"),
    ("an unknown process policy", "common.par", '<passthrough.p processPolicy="AnyParents"/>\n', LEFT_OUT,
     "Unknown process policy 'AnyParents' (node 'passthrough.p' in include fragment rd/nodes.xml, line 1: expected "
     "AllParents or AnyParent; closest: 'AnyParent', 'AllParents')"),
    ("a name the flow file's node has", "common.par", "\n<generator.g/>\n", LEFT_OUT,
     "Duplicate node name 'generator.g' in include fragment rd/nodes.xml, line 2: every node element needs its own "
     "name"),
    ("an unknown implementation", "common.par", '<passthrough.p impl="CPPP"/>\n',
     ["Include fragment rd/nodes.xml, line 1: element 'passthrough.p' has impl='CPPP', which names no implementation "
      "(CPP, MATLAB, PYTHON, JULIA); closest: 'CPP'"] + LEFT_OUT,
     "unsupported node implementation type 'CPPP' (node 'passthrough.p' in include fragment rd/nodes.xml, line 1: "
     "'passthrough.p' has impl='CPPP', expected CPP, MATLAB, PYTHON or JULIA; closest: 'CPP')"),
    ("a boolean after a part left", "common.par",
     '<passthrough.p processInplace="true" passThrough="true"/>\n<passthrough.q tapOutput="maybe"/>\n',
     LEFT_OUT + ["Include fragment rd/nodes.xml, line 1: attribute passThrough='true' of node element 'passthrough.p' "
                 "is not read, it is ignored: processInplace on the same element is read in its place"],
     "Include fragment rd/nodes.xml, line 2: attribute 'tapOutput' of element 'passthrough.q' is 'maybe', not a "
     "boolean"),
    ("an unknown node type", "common.par", "<!-- the fragment's node -->\n<passthrogh.p/>\n", LEFT_OUT,
     "unsupported node type passthrogh (node 'passthrogh.p' in include fragment rd/nodes.xml, line 2; closest: "
     "'passthrough'"),
]


def write_flow(folder, listed, nodes):
    (folder / "rd").mkdir()
    (folder / "rd" / "cfg.xml").write_text(CONFIGURATION.format(listed=listed))
    (folder / "rd" / "nodes.xml").write_text(nodes)
    (folder / "rd" / "common.par").write_text("[generator.g]\nMaxFrameCount = 1;\n")
    (folder / "rd" / "own.par").write_text("[generator.g]\nMaxFrameCount = 2;\n")
    (folder / "flow.xml").write_text(FLOW)
    return str(folder / "flow.xml")


def test_the_flow_as_written_loads_naming_what_it_leaves_out(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    flow_file = write_flow(tmp_path, "common.par", NODES)
    capfd.readouterr()
    PyCorvane.Flow().load("flow.xml")
    assert capfd.readouterr().out.splitlines() == [line.format(flow=flow_file) for line in LEFT_OUT]


@pytest.mark.parametrize("case, listed, nodes, lines, refusal", CASES, ids=[c[0] for c in CASES])
def test_a_refusal_names_the_fragment_and_line_after_what_the_load_leaves_out(tmp_path, monkeypatch, capfd, case,
                                                                             listed, nodes, lines, refusal):
    monkeypatch.chdir(tmp_path)
    flow_file = write_flow(tmp_path, listed, nodes)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load("flow.xml")
    assert capfd.readouterr().out.splitlines() == [line.format(flow=flow_file) for line in lines]
    assert str(raised.value).startswith(refusal), str(raised.value)


def test_a_node_an_augment_flow_brings_is_named_in_its_own_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "main.xml").write_text(
        '<graph xmlns:aug="urn:quillon:corvane:graph:augment:1.0">\n'
        '  <processing defaultImpl="CPP">\n    <generator.g/>\n  </processing>\n'
        '  <aug:append nodeId="generator.g">post.xml</aug:append>\n</graph>\n')
    (tmp_path / "post.xml").write_text(
        '<graph type="Post">\n  <processing defaultImpl="CPP">\n\n    <passthrogh.p/>\n  </processing>\n</graph>\n')
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load("main.xml")
    assert str(raised.value).startswith(
        "unsupported node type passthrogh (node 'passthrogh.p' in flow file %s, line 4; closest: 'passthrough'"
        % (tmp_path / "post.xml")), str(raised.value)
