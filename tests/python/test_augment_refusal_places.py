"""Refusals of an augment flow's join and of a cycle name the files and lines they are about: the
augment flow and the flow it joins, where its nodeId is written (in the flow file or an augment
file) with the closest node names, the nodes that make a join ambiguous with where each is written,
and where each connection of a cycle is written, also in an augment flow's file."""
import pytest

import PyCorvane

AUG = 'xmlns:aug="urn:quillon:corvane:graph:augment:1.0"'

# Line 1 <graph>, 2 <processing>, nodes from line 3; connections follow the nodes.
MAIN = """<graph %s>
  <processing defaultImpl="CPP">
    <generator.g/>
    <passthrough.p tapOutput="true"/>
  </processing>
  <connections>
    <generator.g to="passthrough.p"/>
  </connections>
  %s
</graph>
"""
POST = """<graph type="Post">
  <processing defaultImpl="CPP">
    <passthrough.a/>
    <passthrough.b tapOutput="true"/>
  </processing>
  <connections>
    %s
  </connections>
</graph>
"""
TWO_ROOTS = """<graph %s>
  <processing defaultImpl="CPP">
    <generator.g/>
    <generator.h/>
    <passthrough.p tapOutput="true"/>
  </processing>
  <connections>
    <generator.g to="passthrough.p"/>
    <generator.h to="passthrough.p"/>
  </connections>
  %s
</graph>
"""
PRE = """<graph type="Pre">
  <processing defaultImpl="CPP">
    <generator.pre/>
  </processing>
</graph>
"""
CYCLE = """<graph>
  <processing defaultImpl="CPP">
    <generator.g/>
    <passthrough.p/>
    <wait.w tapOutput="true"/>
  </processing>
  <connections>
    <generator.g to="passthrough.p"/>
    %s
  </connections>
</graph>
"""

# what: (files by name, flow file, load keywords, the error with {name} for each file's path)
CASES = {
    "nodeId naming no node, in the flow file": (
        {"flow.xml": MAIN % (AUG, '<aug:append nodeId="passthru.p">post.xml</aug:append>'),
         "post.xml": POST % '<passthrough.a to="passthrough.b"/>'},
        "flow.xml", {},
        "Post-Flow {post.xml} (joined to flow file {flow.xml}): nodeId names 'passthru.p' (flow file {flow.xml}, "
        "line 9), which is no node of the flow it joins; closest: 'passthrough.p'"),
    "nodeId naming no node, in an augment file": (
        {"flow.xml": MAIN % ("", ""), "post.xml": POST % '<passthrough.a to="passthrough.b"/>',
         "augment.xml": "<graph %s>\n\n  <aug:append\n    nodeId='passthru.p'>post.xml</aug:append>\n</graph>\n" % AUG},
        "flow.xml", {"augment": "augment.xml"},
        "Post-Flow {post.xml} (joined to flow file {flow.xml}): nodeId names 'passthru.p' (augment file "
        "{augment.xml}, line 4), which is no node of the flow it joins; closest: 'passthrough.p'"),
    "an include flow id naming no node": (
        {"flow.xml": MAIN % ("", ""), "post.xml": POST % '<passthrough.a to="passthrough.b"/>'},
        "flow.xml", {"includeFlows": "post.xml", "includeFlowIds": "passthru.p"},
        "Post-Flow {post.xml} (joined to flow file {flow.xml}): the include flow id names 'passthru.p', which is no "
        "node of the flow it joins; closest: 'passthrough.p'"),
    "nodeId ending in a comma": (
        {"flow.xml": MAIN % (AUG, '<aug:append nodeId="passthrough.p,">post.xml</aug:append>'),
         "post.xml": POST % '<passthrough.a to="passthrough.b"/>'},
        "flow.xml", {},
        "Post-Flow {post.xml} (joined to flow file {flow.xml}): nodeId='passthrough.p,' (flow file {flow.xml}, "
        "line 9) holds an empty name: its names are separated by commas and spaces, with none before the first "
        "or after the last"),
    "an augment flow with two roots": (
        {"flow.xml": MAIN % (AUG, '<aug:append nodeId="passthrough.p">post.xml</aug:append>'),
         "post.xml": POST % '<passthrough.a tO="passthrough.b"/>'},
        "flow.xml", {},
        "Flow file {post.xml}, line 7: attribute tO='passthrough.b' of connection element 'passthrough.a' is not read "
        "(closest: 'to'): Post-Flow {post.xml} (joined to flow file {flow.xml}) must have none or one root/source "
        "node; it has 2: 'passthrough.a' (flow file {post.xml}, line 3), 'passthrough.b' (flow file {post.xml}, "
        "line 4)"),
    "an augment flow with two roots, its connection naming no node": (
        {"flow.xml": MAIN % (AUG, '<aug:append nodeId="passthrough.p">post.xml</aug:append>'),
         "post.xml": POST % '<passthrough.a to="passthru.b"/>'},
        "flow.xml", {},
        "Connection destination not found: passthru.b, source: passthrough.a (flow file {post.xml}, line 7: no node "
        "is named 'passthru.b'; closest: 'passthrough.b', 'passthrough.a'): Post-Flow {post.xml} (joined to flow "
        "file {flow.xml}) must have none or one root/source node; it has 2: 'passthrough.a' (flow file {post.xml}, "
        "line 3), 'passthrough.b' (flow file {post.xml}, line 4)"),
    "a flow with two roots and a Pre flow without nodeId": (
        {"flow.xml": TWO_ROOTS % (AUG, '<aug:append nodeid="generator.g">pre.xml</aug:append>'), "pre.xml": PRE},
        "flow.xml", {},
        "Main-Flow {flow.xml} must have only one root/source node for Pre-Flow {pre.xml} (joined at flow file "
        "{flow.xml}, line 11) to join without a nodeId naming where; it has 2: 'generator.g' (flow file {flow.xml}, "
        "line 3), 'generator.h' (flow file {flow.xml}, line 4)"),
    "a connection to its own node": (
        {"flow.xml": CYCLE % '<passthrough.p to="passthrough.p"/>'}, "flow.xml", {},
        "The graph must be a DAG. The connections form a cycle: passthrough.p -> passthrough.p (flow file "
        "{flow.xml}, line 9: passthrough.p -> passthrough.p)"),
    "a cycle of attributes and nested elements": (
        {"flow.xml": CYCLE % '<passthrough.p to="wait.w"/>\n    <wait.w>\n      <passthrough.p/>\n    </wait.w>'},
        "flow.xml", {},
        "The graph must be a DAG. The connections form a cycle: passthrough.p -> wait.w -> passthrough.p (flow file "
        "{flow.xml}, line 9: passthrough.p -> wait.w; line 11: wait.w -> passthrough.p)"),
    "an augment flow whose every node is on a cycle": (
        {"flow.xml": MAIN % (AUG, '<aug:append nodeId="passthrough.p">post.xml</aug:append>'),
         "post.xml": POST % '<passthrough.a to="passthrough.b"/>\n    <passthrough.b to="passthrough.a"/>'},
        "flow.xml", {},
        "Post-Flow {post.xml} (joined to flow file {flow.xml}) has nodes but no root/source node: its connections "
        "form a cycle: passthrough.a -> passthrough.b -> passthrough.a (flow file {post.xml}, line 7: passthrough.a "
        "-> passthrough.b; line 8: passthrough.b -> passthrough.a)"),
    "a cycle in an augment flow": (
        {"flow.xml": MAIN % (AUG, '<aug:append nodeId="passthrough.p">post.xml</aug:append>'),
         "post.xml": POST % '<passthrough.a to="passthrough.b"/>\n    <passthrough.b from="passthrough.b"/>'},
        "flow.xml", {},
        "The graph must be a DAG. The connections form a cycle: passthrough.b -> passthrough.b (flow file "
        "{post.xml}, line 8: passthrough.b -> passthrough.b)"),
    "a cycle through the join of an augment flow": (
        {"flow.xml": MAIN % (AUG, '<aug:replace nodeId="generator.g,passthrough.p">post.xml</aug:replace>'),
         "post.xml": POST % '<passthrough.a to="passthrough.b"/>'},
        "flow.xml", {},
        "The graph must be a DAG. The connections form a cycle: passthrough.a -> passthrough.p -> passthrough.a "
        "(flow file {flow.xml}, line 7: passthrough.a -> passthrough.p; line 9: passthrough.p -> passthrough.a "
        "(joins Post-Flow {post.xml}))"),
}


def write_files(folder, files):
    paths = {}
    for name, text in files.items():
        (folder / name).write_text(text)
        paths[name] = str(folder / name)
    return paths


@pytest.mark.parametrize("files, flow, keywords, error", CASES.values(), ids=CASES.keys())
def test_refusal_names_its_files_and_lines(tmp_path, capfd, files, flow, keywords, error):
    paths = write_files(tmp_path, files)
    # File names given to the load are those written here.
    keywords = {key: paths.get(value, value) for key, value in keywords.items()}
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(paths[flow], **keywords)
    for name, path in paths.items():
        error = error.replace("{%s}" % name, path)
    assert str(raised.value) == error
    # What the refusal names as its cause has no line of its own that would call the load going on.
    if "is not read" in error or "not found" in error:
        assert capfd.readouterr().out == ""
