"""A flow that holds no node, however it comes to hold none (nothing written, an empty processing, a
fragment or an augment flow that brings nothing, a node element misplaced), is refused at load
naming the flow file, as its compiled form is: run, it would pass over nothing for ever.

Each flow is loaded and run in a process of its own, under a time limit: a flow that is taken runs
until the limit and fails the case, where the test process itself would never end."""

import pytest

from flow_kit import load_and_run_in_child

AUGMENT = 'xmlns:aug="urn:quillon:corvane:graph:augment:1.0"'

# (case, the files by name; flow.xml is loaded)
CASES = [
    ("nothing written", {"flow.xml": "<graph></graph>"}),
    ("an empty element", {"flow.xml": "<graph/>"}),
    ("an empty processing", {"flow.xml": '<graph><processing defaultImpl="CPP"/></graph>'}),
    ("a configuration and connections only",
     {"flow.xml": "<graph>\n  <configuration><parameters><file>g.par</file></parameters></configuration>\n"
                  "  <processing defaultImpl=\"CPP\"></processing>\n"
                  "  <connections><generator.g to=\"passthrough.p\"/></connections>\n</graph>\n",
      "g.par": "[generator.g]\nMaxFrameCount = 1;\n"}),
    ("a fragment of comments only",
     {"flow.xml": '<graph><processing defaultImpl="CPP"><?include nodes.xml?></processing></graph>',
      "nodes.xml": "<!-- the nodes come later -->\n"}),
    ("a fragment of nothing",
     {"flow.xml": '<graph><processing defaultImpl="CPP"><?include nodes.xml?></processing></graph>',
      "nodes.xml": ""}),
    ("a section of graph where the nodes go",
     {"flow.xml": '<graph><processing defaultImpl="CPP"><connections/></processing></graph>'}),
    ("a misspelt processing", {"flow.xml": '<graph><procesing defaultImpl="CPP"><generator.g/></procesing></graph>'}),
    ("an augment flow of no node joined to a flow of no node",
     {"flow.xml": '<graph %s><aug:append>post.xml</aug:append></graph>' % AUGMENT,
      "post.xml": '<graph type="Post"><processing defaultImpl="CPP"/></graph>'}),
    ("an augment file of an augment flow of no node",
     {"flow.xml": "<graph/>", "augment.xml": '<graph %s><aug:append>post.xml</aug:append></graph>' % AUGMENT,
      "post.xml": '<graph type="Post"/>'}),
]

def load_and_run(folder, files, keywords):
    for name, text in files.items():
        (folder / name).write_text(text)
    flow_file = str(folder / "flow.xml")
    return flow_file, load_and_run_in_child(flow_file, keywords)


@pytest.mark.parametrize("case, files", CASES, ids=[c[0] for c in CASES])
def test_a_flow_without_a_node_is_refused_naming_its_file(tmp_path, monkeypatch, case, files):
    monkeypatch.chdir(tmp_path)
    keywords = {"augment": "augment.xml"} if "augment.xml" in files else {}
    flow_file, lines = load_and_run(tmp_path, files, keywords)
    refused = [line for line in lines if line.startswith("REFUSED ")]
    assert refused, lines
    assert flow_file in refused[0], refused[0]
    assert "LOADED" not in lines


def test_the_refusal_says_there_is_nothing_to_run(tmp_path):
    flow_file, lines = load_and_run(tmp_path, {"flow.xml": "<graph/>"}, {})
    assert lines[-1] == "REFUSED Flow file %s holds no node: nothing to run" % flow_file


def test_a_flow_of_one_node_still_loads_and_ends(tmp_path):
    flow_file, lines = load_and_run(tmp_path, {
        "flow.xml": '<graph><configuration><parameters><file>flow.par</file></parameters></configuration>'
                    '<processing defaultImpl="CPP"><generator.g/></processing></graph>',
        "flow.par": "[generator.g]\nMaxFrameCount = 2;\n"}, {})
    assert lines[-2:] == ["LOADED", "RAN"], lines
