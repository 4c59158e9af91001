"""Every refusal of what a flow document holds names the file it is written in and the line: the flow
file, an include fragment, an augment flow (a file of its own, with fragments of its own), an
augment= file or a parameter file (then also where the flow lists it). A public parameter of a type no
reader knows is refused with the others, naming it. The warnings of a load that goes on name them
alike.

In each case the lines the message must name are marked `@@` in the files that hold them (the marks
are taken out before the files are written)."""
import re

import pytest

import PyCorvane

AUG = 'xmlns:aug="urn:quillon:corvane:graph:augment:1.0"'


def flow(body="", graph="", nodes="", connections=""):
    """A flow of a generator and a passthrough behind it; `nodes` come after them, `body` after the
    connections."""
    return ("<graph%s>\n"
            "  <configuration><parameters><file>g.par</file></parameters></configuration>\n"
            '  <processing defaultImpl="CPP">\n'
            "    <generator.g/>\n"
            "    <passthrough.p/>\n"
            "%s"
            "  </processing>\n"
            "  <connections>\n"
            '    <generator.g to="passthrough.p"/>\n'
            "%s"
            "  </connections>\n"
            "%s"
            "</graph>\n") % (graph, nodes, connections, body)


def post(nodes="", body="", graph=' type="Post"'):
    """An augment flow of one node, joined behind the passthrough."""
    return ('<graph%s>\n  <processing defaultImpl="CPP">\n    <passthrough.tail/>\n%s  </processing>\n%s</graph>\n'
            % (graph, nodes, body))


def post_to(name, nodes):
    """An augment flow joined behind the passthrough whose node passthrough.tail feeds `name`."""
    return post(nodes=nodes, body='  <connections><passthrough.tail to="%s"/></connections>\n' % name)


def joined(post_file="post.xml"):
    return '  <aug:append nodeId="passthrough.p">%s</aug:append>\n' % post_file


BLOCK_SIZE = '    @@<block id="b" size="abc" alignment="8"/>\n'
NO_TYPE = '    @@<gain section="s"/>\n'
INT77 = '    @@<gain section="s" type="int77"/>\n'
UNBALANCED = '    @@<passthrough.open subgraphBegin="s"/>\n'
SECTION = '    <passthrough.sec>\n      <sections>@@<section semantic="x"/></sections>\n    </passthrough.sec>\n'
ORPHAN = "    @@<fileSink.orphan/>\n"
PUBLIC_GAIN = '  <publicParameters>\n    <!-- the UI\'s -->\n    @@<gain section="s" type="float"/>\n  </publicParameters>\n'

# (case, files by name, the load's keywords, the start of the refusal, and how the refusal names each file
# whose marked lines it names)
CASES = [
    ("graph type, flow file", {"flow.xml": flow(graph=' type="Middle"').replace("<graph", "@@<graph")}, {},
     "Unknown flowType 'Middle'", {"flow.xml": "flow file"}),
    ("graph type, augment flow",
     {"flow.xml": flow(graph=" " + AUG, body=joined()),
      "post.xml": post(graph=' type="Middle"').replace("<graph", "@@<graph")}, {},
     "Unknown flowType 'Middle'", {"post.xml": "flow file"}),
    ("append type, flow file",
     {"flow.xml": flow(graph=" " + AUG, body='  @@<aug:append nodeId="passthrough.p" type="Mid">post.xml</aug:append>\n'),
      "post.xml": post()}, {}, "Unknown flowType 'Mid'", {"flow.xml": "flow file"}),
    ("append type, include fragment",
     {"flow.xml": flow(graph=" " + AUG, body="  <?include aug.xml?>\n"),
      "aug.xml": '\n@@<aug:append nodeId="passthrough.p" type="Mid">post.xml</aug:append>\n', "post.xml": post()}, {},
     "Unknown flowType 'Mid'", {"aug.xml": "include fragment"}),
    ("append type, augment file",
     {"flow.xml": flow(), "post.xml": post(),
      "augment.xml": '<graph %s>\n  @@<aug:append nodeId="passthrough.p" type="Mid">post.xml</aug:append>\n</graph>\n'
                     % AUG}, {"augment": "augment.xml"}, "Unknown flowType 'Mid'", {"augment.xml": "augment file"}),
    ("block size, flow file", {"flow.xml": flow(body="  <sharedMemory>\n%s  </sharedMemory>\n" % BLOCK_SIZE)}, {},
     "ERROR: Flow sharedMemory block size of integer type must be provided (block 'b' in", {"flow.xml": "flow file"}),
    ("block size, include fragment",
     {"flow.xml": flow(body="  <sharedMemory><?include blocks.xml?></sharedMemory>\n"), "blocks.xml": BLOCK_SIZE}, {},
     "ERROR: Flow sharedMemory block size of integer type must be provided (block 'b' in", {"blocks.xml": "include fragment"}),
    ("block size, augment flow",
     {"flow.xml": flow(graph=" " + AUG, body=joined()),
      "post.xml": post(body="  <sharedMemory>\n%s  </sharedMemory>\n" % BLOCK_SIZE)}, {},
     "ERROR: Flow sharedMemory block size of integer type must be provided (block 'b' in", {"post.xml": "flow file"}),
    ("block id taken",
     {"flow.xml": flow(body='  <sharedMemory>\n    <block id="b" size="8" alignment="8"/>\n'
                            '    @@<block id="b" size="16" alignment="8"/>\n  </sharedMemory>\n')}, {},
     "Flow sharedMemory block must have a unique ID and alignment of power of 2. (block 'b' in", {"flow.xml": "flow file"}),
    ("block alignment", {"flow.xml": flow(body='  <sharedMemory>\n    @@<block id="b" size="8" alignment="12"/>\n'
                                               '  </sharedMemory>\n')}, {},
     "Flow sharedMemory block must have a unique ID and alignment of power of 2. (block 'b' in", {"flow.xml": "flow file"}),
    ("block without id", {"flow.xml": flow(body='  <sharedMemory>\n    @@<block size="8" alignment="8"/>\n'
                                                '  </sharedMemory>\n')}, {},
     "ERROR: Flow sharedMemory block id must be provided (a block in", {"flow.xml": "flow file"}),
    ("public parameter without type, flow file",
     {"flow.xml": flow(body="  <publicParameters>\n%s  </publicParameters>\n" % NO_TYPE)}, {},
     "Public parameter type must be provided (public parameter 'gain' in", {"flow.xml": "flow file"}),
    ("public parameter without type, include fragment",
     {"flow.xml": flow(body="  <publicParameters>\n    <?include public.xml?>\n  </publicParameters>\n"),
      "public.xml": "<!-- the UI's -->\n" + NO_TYPE}, {},
     "Public parameter type must be provided (public parameter 'gain' in", {"public.xml": "include fragment"}),
    ("public parameter of an unknown type, flow file",
     {"flow.xml": flow(body="  <publicParameters>\n%s  </publicParameters>\n" % INT77)}, {},
     "Unknown public parameter type 'int77' (public parameter 'gain' in", {"flow.xml": "flow file"}),
    ("public parameter of an unknown type, augment flow",
     {"flow.xml": flow(graph=" " + AUG, body=joined()),
      "post.xml": post(body="  <publicParameters>\n%s  </publicParameters>\n" % INT77)}, {},
     "Unknown public parameter type 'int77' (public parameter 'gain' in", {"post.xml": "flow file"}),
    ("subgraph unbalanced, flow file", {"flow.xml": flow(nodes=UNBALANCED)}, {},
     "Subgraph begin/end unbalanced: 's' is named by more subgraphBegin than subgraphEnd attributes, first by element "
     "'passthrough.open' in", {"flow.xml": "flow file"}),
    ("subgraph unbalanced, include fragment",
     {"flow.xml": flow(nodes="    <?include nodes.xml?>\n"), "nodes.xml": "\n\n" + UNBALANCED}, {},
     "Subgraph begin/end unbalanced: 's' is named by more subgraphBegin than subgraphEnd attributes, first by element "
     "'passthrough.open' in", {"nodes.xml": "include fragment"}),
    ("subgraph unbalanced, augment flow",
     {"flow.xml": flow(graph=" " + AUG, body=joined()), "post.xml": post(nodes=UNBALANCED)}, {},
     "Subgraph begin/end unbalanced: 's' is named by more subgraphBegin than subgraphEnd attributes, first by element "
     "'passthrough.open' in", {"post.xml": "flow file"}),
    ("subgraph name unmatched",
     {"flow.xml": flow(nodes='    @@<passthrough.a subgraphBegin="s"/>\n    <passthrough.b subgraphEnd="t"/>\n',
                       connections='    <passthrough.p to="passthrough.a"/>\n    <passthrough.a to="passthrough.b"/>\n')},
     {}, "Subgraph begin/end name must match: subgraphBegin='s' of element 'passthrough.a' in", {"flow.xml": "flow file"}),
    ("section without a name, flow file", {"flow.xml": flow(nodes=SECTION)}, {},
     "ERROR: node parameter section name must be provided (a 'section' of node 'passthrough.sec' in", {"flow.xml": "flow file"}),
    ("section without a name, include fragment",
     {"flow.xml": flow(nodes="    <?include nodes.xml?>\n"), "nodes.xml": SECTION}, {},
     "ERROR: node parameter section name must be provided (a 'section' of node 'passthrough.sec' in", {"nodes.xml": "include fragment"}),
    ("node without a parent, flow file", {"flow.xml": flow(nodes=ORPHAN)}, {},
     "node 'fileSink.orphan' has no parent", {"flow.xml": "flow file"}),
    ("node without a parent, include fragment",
     {"flow.xml": flow(nodes="    <?include nodes.xml?>\n"), "nodes.xml": "<!-- a sink -->\n" + ORPHAN}, {},
     "node 'fileSink.orphan' has no parent", {"nodes.xml": "include fragment"}),
    ("node without a parent, augment flow",
     {"flow.xml": flow(graph=" " + AUG, body='  <aug:append nodeId="passthrough.p">pre.xml</aug:append>\n'),
      "pre.xml": '<graph type="Pre">\n  <processing defaultImpl="CPP">\n%s  </processing>\n</graph>\n' % ORPHAN}, {},
     "node 'fileSink.orphan' has no parent", {"pre.xml": "flow file"}),
    ("parameter file of bad syntax, flow's configuration",
     {"flow.xml": flow().replace("<configuration>", "@@<configuration>").replace("g.par", "bad.par"),
      "bad.par": "[generator.g]\nMaxFrameCount = ;\n"}, {},
     "FlowConfigurationError: bad.par", {"flow.xml": "flow file"}),
    ("parameter file of bad syntax, a fragment's node",
     {"flow.xml": flow(nodes="    <?include nodes.xml?>\n"),
      "nodes.xml": "<passthrough.q>\n  <parameters>@@<file>bad.par</file></parameters>\n</passthrough.q>\n",
      "bad.par": "[passthrough.q]\nKey = ;\n"}, {},
     "FlowConfigurationError: bad.par", {"nodes.xml": "include fragment"}),
    ("node name an augment flow takes",
     {"flow.xml": flow(graph=" " + AUG, body=joined()), "post.xml": post_to("generator.g", "    @@<generator.g/>\n")},
     {}, "Duplicate node name 'generator.g' in", {"post.xml": "flow file"}),
    ("node name an augment flow's fragment takes",
     {"flow.xml": flow(graph=" " + AUG, body=joined()),
      "post.xml": post_to("generator.g", "    <?include more.xml?>\n"),
      "more.xml": "<!-- one more -->\n@@<generator.g/>\n"}, {},
     "Duplicate node name 'generator.g' in", {"more.xml": "include fragment"}),
    # A parameter file's text: the line of the file that holds the reference, and where the flow lists the file.
    ("value refused in a parameter file, the flow's configuration",
     {"flow.xml": flow().replace("<file>g.par", "@@<file>v.par"),
      "v.par": '[generator.g]\nMaxFrameCount = 1;\n@@Note = "${sep}";\n'}, {"vars": "sep=a;b"},
     "Variable sep used in parameter file contained one of", {"v.par": "parameter file", "flow.xml": "flow file"}),
    ("value refused in a parameter file, a fragment's node",
     {"flow.xml": flow(nodes="    <?include nodes.xml?>\n"),
      "nodes.xml": "<!-- q -->\n<passthrough.q>\n  <parameters>@@<file>q.par</file></parameters>\n</passthrough.q>\n",
      "q.par": "[passthrough.q]\n\n@@Key = ${sep};\n"}, {"vars": "sep=x}"},
     "Variable sep used in parameter file contained one of",
     {"q.par": "parameter file", "nodes.xml": "include fragment"}),
    ("reference too long, a parameter file",
     {"flow.xml": flow().replace("<file>g.par", "@@<file>v.par"),
      "v.par": "[generator.g]\nMaxFrameCount = 1;\n\n@@Note = ${%s};\n" % ("a" * 5000)}, {},
     "Variable reference longer than 4096 characters", {"v.par": "parameter file", "flow.xml": "flow file"}),
    # The texts of a flow document that name files: where the element (or attribute) is written.
    ("variable leading back to itself, a parameter file's path",
     {"flow.xml": flow().replace("<file>g.par", "@@<file>g${ab}.par")}, {"vars": "ab=${ab}"},
     "Variable substitution does not terminate", {"flow.xml": "flow file"}),
    ("variable leading back to itself, rootDir",
     {"flow.xml": flow().replace("<parameters>", '@@<parameters rootDir="${ab}">')}, {"vars": "ab=${ab}"},
     "Variable substitution does not terminate", {"flow.xml": "flow file"}),
    ("variable leading back to itself, outputDotFile",
     {"flow.xml": flow(body="  <options>@@<outputDotFile>${ab}.dot</outputDotFile></options>\n")},
     {"vars": "ab=${ab}"}, "Variable substitution does not terminate", {"flow.xml": "flow file"}),
    ("variable leading back to itself, an include in a fragment",
     {"flow.xml": flow(nodes="    <?include nodes.xml?>\n"), "nodes.xml": "<!-- x -->\n@@<?include ${ab}.xml?>\n"},
     {"vars": "ab=${ab}"}, "Variable substitution does not terminate", {"nodes.xml": "include fragment"}),
    ("include without a path, flow file", {"flow.xml": flow(nodes="    @@<?include ?>\n")}, {},
     "Error while parsing include PI; empty path", {"flow.xml": "flow file"}),
    ("include of a missing fragment, include fragment",
     {"flow.xml": flow(nodes="    <?include nodes.xml?>\n"), "nodes.xml": "\n@@<?include absent.xml?>\n"}, {},
     "Error while opening include flow fragment file", {"nodes.xml": "include fragment"}),
    ("include cycle",
     {"flow.xml": flow(nodes="    <?include a.xml?>\n"), "a.xml": "<!-- a -->\n@@<?include a.xml?>\n"}, {},
     "Include cycle in flow file", {"a.xml": "include fragment"}),
    # Subgraphs the ordering refuses: where the nodes named are written.
    ("subgraph end not reached from its begin",
     {"flow.xml": flow(nodes='    @@<passthrough.b subgraphBegin="s"/>\n    @@<passthrough.e subgraphEnd="s"/>\n',
                       connections='    <passthrough.p to="passthrough.b"/>\n    <passthrough.p to="passthrough.e"/>\n')},
     {}, "Subgraph 's' in flow file", {"flow.xml": "flow file"}),
    ("subgraphs sharing a node",
     {"flow.xml": flow(nodes='    <passthrough.a subgraphBegin="first"/>\n    @@<passthrough.b subgraphBegin="second"/>\n'
                             '    <passthrough.c subgraphEnd="first"/>\n    <passthrough.d subgraphEnd="second"/>\n',
                       connections='    <passthrough.p to="passthrough.a"/>\n    <passthrough.a to="passthrough.b"/>\n'
                                   '    <passthrough.b to="passthrough.c"/>\n    <passthrough.c to="passthrough.d"/>\n')},
     {}, "Subgraphs 'first' and 'second' in flow file", {"flow.xml": "flow file"}),
    ("subgraphs feeding each other",
     {"flow.xml": flow(nodes='    @@<passthrough.s1 subgraphBegin="S1"/>\n    <passthrough.a1/>\n    <passthrough.a2/>\n'
                             '    <passthrough.e1 subgraphEnd="S1"/>\n    @@<passthrough.s2 subgraphBegin="S2"/>\n'
                             '    <passthrough.b1/>\n    <passthrough.b2/>\n    <passthrough.e2 subgraphEnd="S2"/>\n',
                       connections="".join('    <passthrough.%s to="passthrough.%s"/>\n' % pair for pair in [
                           ("p", "s1"), ("p", "s2"), ("s1", "a1"), ("s1", "a2"), ("a1", "e1"), ("a2", "e1"),
                           ("s2", "b1"), ("s2", "b2"), ("b1", "e2"), ("b2", "e2"), ("a1", "b1"), ("b2", "a2")]))},
     {}, "Subgraphs 'S1', 'S2' in flow file", {"flow.xml": "flow file"}),
    # Augment flows as a whole: where the flow joining one declares it, and the parts both hold.
    ("augment flow whose file is missing",
     {"flow.xml": flow(graph=" " + AUG, body='  @@<aug:append nodeId="passthrough.p">absent.xml</aug:append>\n')}, {},
     "Error while opening flow file", {"flow.xml": "flow file"}),
    ("augment flow whose nodes form a cycle",
     {"flow.xml": flow(graph=" " + AUG, body=joined()),
      "post.xml": post(nodes="    <passthrough.u/>\n",
                       body='  <connections>\n    @@<passthrough.tail to="passthrough.u"/>\n'
                            '    <passthrough.u to="passthrough.tail"/>\n  </connections>\n')}, {},
     "has nodes but no root/source node: its connections form a cycle", {"post.xml": "flow file"}),
    ("augment file binding another namespace",
     {"flow.xml": flow(), "augment.xml": '<!-- x -->\n@@<graph xmlns:aug="urn:other">\n</graph>\n'},
     {"augment": "augment.xml"}, "Wrong augment File namespace", {"augment.xml": "augment file"}),
    ("augment namespace declaration giving no valid query",
     {"flow.xml": flow(graph=' xmlns:="urn:quillon:corvane:graph:augment:1.0"').replace("<graph", "@@<graph")}, {},
     "the augment namespace declaration of element 'graph'", {"flow.xml": "flow file"}),
    ("public parameter an augment flow declares again",
     {"flow.xml": flow(graph=" " + AUG, body=joined() + PUBLIC_GAIN), "post.xml": post(body=PUBLIC_GAIN)}, {},
     "Duplicate public parameter name and section combination.", {"flow.xml": "flow file", "post.xml": "flow file"}),
    ("node id an augment flow's node shares",
     {"flow.xml": flow(graph=" " + AUG, nodes="    @@<costarring/>\n", connections='    <generator.g to="costarring"/>\n',
                       body=joined()),
      "post.xml": post_to("liquid", "    @@<liquid/>\n")}, {},
     "has the id 0x5e4daa9d of node 'costarring'", {"flow.xml": "flow file", "post.xml": "flow file"}),
]

# Warnings of a load that goes on, each naming where what it is about is written:
# (case, files by name, the load's keywords, the start of the warning, how each marked file is named)
WARNINGS = [
    ("zmqSink fed by the tick alone", {"flow.xml": flow(nodes="    @@<zmqSink.z/>\n")}, {},
     "node 'zmqSink.z' has no parent and will stream tick frames", {"flow.xml": "flow file"}),
    ("variable missing, a parameter file",
     {"flow.xml": flow().replace("<file>g.par", "<file>v.par"),
      "v.par": "[generator.g]\n\n@@MaxFrameCount = 1${missing};\n"}, {"vars": "other=1"},
     "Could not find variable substitution value for; missing", {"v.par": "parameter file"}),
    ("variable missing, a parameter file's path",
     {"flow.xml": flow().replace("<file>g.par", "@@<file>g${missing}.par")}, {"vars": "other=1"},
     "Could not find variable substitution value for; missing", {"flow.xml": "flow file"}),
    ("outputDotFile that cannot be written",
     {"flow.xml": flow(body="  <options>\n    @@<outputDotFile>absent/g.dot</outputDotFile>\n  </options>\n")}, {},
     "Could not write Graphviz file", {"flow.xml": "flow file"}),
]

GENERATOR = "[generator.g]\nMaxFrameCount = 1;\n"


def marked_lines(text):
    """The lines of the marks, counted from 1, and the text without them."""
    lines = []
    at = text.find("@@")
    while at >= 0:
        lines.append(text.count("\n", 0, at) + 1)
        at = text.find("@@", at + 2)
    return lines, text.replace("@@", "")


def write_marked(folder, files, labels):
    """Writes the files; gives each place a marked line stands at, as a message names it."""
    places = []
    for name, text in {"g.par": GENERATOR, **files}.items():
        if "@@" in text:
            assert name in labels, name
            lines, text = marked_lines(text)
            places += ["%s %s, line %d" % (labels[name], folder / name, line) for line in lines]
        (folder / name).write_text(text)
    assert len({place.rsplit(",", 1)[0] for place in places}) == len(labels), places
    return places


def assert_names(text, places):
    for place in places:
        assert re.search(re.escape(place) + r"\b", text, re.IGNORECASE), (place, text)


@pytest.mark.parametrize("case, files, keywords, refusal, labels", CASES, ids=[c[0] for c in CASES])
def test_a_refusal_names_the_file_and_line_the_part_is_written_at(tmp_path, monkeypatch, case, files, keywords,
                                                                 refusal, labels):
    monkeypatch.chdir(tmp_path)
    places = write_marked(tmp_path, files, labels)
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(str(tmp_path / "flow.xml"), **keywords)
    error = str(raised.value)
    assert refusal in error, error
    assert_names(error, places)


@pytest.mark.parametrize("case, files, keywords, warning, labels", WARNINGS, ids=[c[0] for c in WARNINGS])
def test_a_warning_names_the_file_and_line_the_part_is_written_at(tmp_path, monkeypatch, capfd, case, files, keywords,
                                                                 warning, labels):
    monkeypatch.chdir(tmp_path)
    places = write_marked(tmp_path, files, labels)
    capfd.readouterr()
    PyCorvane.Flow().load(str(tmp_path / "flow.xml"), **keywords)
    said = [line for line in capfd.readouterr().out.splitlines() if warning in line]
    assert len(said) == 1, said
    assert_names(said[0], places)


def test_every_public_parameter_type_the_docs_name_loads(tmp_path):
    types = ["int32", "uint32", "int16", "uint16", "float", "double", "bool"]
    (tmp_path / "g.par").write_text(GENERATOR)
    (tmp_path / "flow.xml").write_text(flow(body="  <publicParameters>\n%s  </publicParameters>\n" % "".join(
        '    <p%d section="s" type="%s"/>\n' % (i, t) for i, t in enumerate(types))))
    PyCorvane.Flow().load(str(tmp_path / "flow.xml"))


def test_warnings_of_many_elements_name_the_lines_of_the_first_and_the_file_of_the_rest(tmp_path, capfd):
    # Each line is counted by reading the file once more: a missing variable in every node's file
    # would read a big flow once per node.
    nodes = "".join('    <passthrough.p%d><parameters><file>g${missing}.par</file></parameters></passthrough.p%d>\n'
                    % (i, i) for i in range(70))
    connections = "".join('    <passthrough.p to="passthrough.p%d"/>\n' % i for i in range(70))
    (tmp_path / "g.par").write_text(GENERATOR)
    (tmp_path / "flow.xml").write_text(flow(nodes=nodes, connections=connections))
    capfd.readouterr()
    PyCorvane.Flow().load(str(tmp_path / "flow.xml"), vars="other=1")
    said = [line for line in capfd.readouterr().out.splitlines() if "substitution value for; missing" in line]
    flow_file = tmp_path / "flow.xml"
    assert said == ["Could not find variable substitution value for; missing (flow file %s, line %d)" % (flow_file, line)
                    for line in range(6, 6 + 64)] + [
        "Could not find variable substitution value for; missing (flow file %s)" % flow_file] * 6
