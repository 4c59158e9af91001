"""Every refusal of what a flow document holds names the file it is written in and the line: the flow
file, an include fragment, an augment flow (a file of its own, with fragments of its own) or an
augment= file. A public parameter of a type no reader knows is refused with the others, naming it.

In each case the line the refusal must name is marked `@@` in the file that holds it (the mark is
taken out before the file is written)."""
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

# (case, files by name, the load's keywords, the start of the refusal, the file whose marked line it names
# and how the refusal names that file)
CASES = [
    ("graph type, flow file", {"flow.xml": flow(graph=' type="Middle"').replace("<graph", "@@<graph")}, {},
     "Unknown flowType 'Middle'", "flow.xml", "flow file"),
    ("graph type, augment flow",
     {"flow.xml": flow(graph=" " + AUG, body=joined()),
      "post.xml": post(graph=' type="Middle"').replace("<graph", "@@<graph")}, {},
     "Unknown flowType 'Middle'", "post.xml", "flow file"),
    ("append type, flow file",
     {"flow.xml": flow(graph=" " + AUG, body='  @@<aug:append nodeId="passthrough.p" type="Mid">post.xml</aug:append>\n'),
      "post.xml": post()}, {}, "Unknown flowType 'Mid'", "flow.xml", "flow file"),
    ("append type, include fragment",
     {"flow.xml": flow(graph=" " + AUG, body="  <?include aug.xml?>\n"),
      "aug.xml": '\n@@<aug:append nodeId="passthrough.p" type="Mid">post.xml</aug:append>\n', "post.xml": post()}, {},
     "Unknown flowType 'Mid'", "aug.xml", "include fragment"),
    ("append type, augment file",
     {"flow.xml": flow(), "post.xml": post(),
      "augment.xml": '<graph %s>\n  @@<aug:append nodeId="passthrough.p" type="Mid">post.xml</aug:append>\n</graph>\n'
                     % AUG}, {"augment": "augment.xml"}, "Unknown flowType 'Mid'", "augment.xml", "augment file"),
    ("block size, flow file", {"flow.xml": flow(body="  <sharedMemory>\n%s  </sharedMemory>\n" % BLOCK_SIZE)}, {},
     "ERROR: Flow sharedMemory block size of integer type must be provided (block 'b' in", "flow.xml", "flow file"),
    ("block size, include fragment",
     {"flow.xml": flow(body="  <sharedMemory><?include blocks.xml?></sharedMemory>\n"), "blocks.xml": BLOCK_SIZE}, {},
     "ERROR: Flow sharedMemory block size of integer type must be provided (block 'b' in", "blocks.xml",
     "include fragment"),
    ("block size, augment flow",
     {"flow.xml": flow(graph=" " + AUG, body=joined()),
      "post.xml": post(body="  <sharedMemory>\n%s  </sharedMemory>\n" % BLOCK_SIZE)}, {},
     "ERROR: Flow sharedMemory block size of integer type must be provided (block 'b' in", "post.xml", "flow file"),
    ("block id taken",
     {"flow.xml": flow(body='  <sharedMemory>\n    <block id="b" size="8" alignment="8"/>\n'
                            '    @@<block id="b" size="16" alignment="8"/>\n  </sharedMemory>\n')}, {},
     "Flow sharedMemory block must have a unique ID and alignment of power of 2. (block 'b' in", "flow.xml",
     "flow file"),
    ("block alignment", {"flow.xml": flow(body='  <sharedMemory>\n    @@<block id="b" size="8" alignment="12"/>\n'
                                               '  </sharedMemory>\n')}, {},
     "Flow sharedMemory block must have a unique ID and alignment of power of 2. (block 'b' in", "flow.xml",
     "flow file"),
    ("block without id", {"flow.xml": flow(body='  <sharedMemory>\n    @@<block size="8" alignment="8"/>\n'
                                                '  </sharedMemory>\n')}, {},
     "ERROR: Flow sharedMemory block id must be provided (a block in", "flow.xml", "flow file"),
    ("public parameter without type, flow file",
     {"flow.xml": flow(body="  <publicParameters>\n%s  </publicParameters>\n" % NO_TYPE)}, {},
     "Public parameter type must be provided (public parameter 'gain' in", "flow.xml", "flow file"),
    ("public parameter without type, include fragment",
     {"flow.xml": flow(body="  <publicParameters>\n    <?include public.xml?>\n  </publicParameters>\n"),
      "public.xml": "<!-- the UI's -->\n" + NO_TYPE}, {},
     "Public parameter type must be provided (public parameter 'gain' in", "public.xml", "include fragment"),
    ("public parameter of an unknown type, flow file",
     {"flow.xml": flow(body="  <publicParameters>\n%s  </publicParameters>\n" % INT77)}, {},
     "Unknown public parameter type 'int77' (public parameter 'gain' in", "flow.xml", "flow file"),
    ("public parameter of an unknown type, augment flow",
     {"flow.xml": flow(graph=" " + AUG, body=joined()),
      "post.xml": post(body="  <publicParameters>\n%s  </publicParameters>\n" % INT77)}, {},
     "Unknown public parameter type 'int77' (public parameter 'gain' in", "post.xml", "flow file"),
    ("subgraph unbalanced, flow file", {"flow.xml": flow(nodes=UNBALANCED)}, {},
     "Subgraph begin/end unbalanced: 's' is named by more subgraphBegin than subgraphEnd attributes, first by element "
     "'passthrough.open' in", "flow.xml", "flow file"),
    ("subgraph unbalanced, include fragment",
     {"flow.xml": flow(nodes="    <?include nodes.xml?>\n"), "nodes.xml": "\n\n" + UNBALANCED}, {},
     "Subgraph begin/end unbalanced: 's' is named by more subgraphBegin than subgraphEnd attributes, first by element "
     "'passthrough.open' in", "nodes.xml", "include fragment"),
    ("subgraph unbalanced, augment flow",
     {"flow.xml": flow(graph=" " + AUG, body=joined()), "post.xml": post(nodes=UNBALANCED)}, {},
     "Subgraph begin/end unbalanced: 's' is named by more subgraphBegin than subgraphEnd attributes, first by element "
     "'passthrough.open' in", "post.xml", "flow file"),
    ("subgraph name unmatched",
     {"flow.xml": flow(nodes='    @@<passthrough.a subgraphBegin="s"/>\n    <passthrough.b subgraphEnd="t"/>\n',
                       connections='    <passthrough.p to="passthrough.a"/>\n    <passthrough.a to="passthrough.b"/>\n')},
     {}, "Subgraph begin/end name must match: subgraphBegin='s' of element 'passthrough.a' in", "flow.xml",
     "flow file"),
    ("section without a name, flow file", {"flow.xml": flow(nodes=SECTION)}, {},
     "ERROR: node parameter section name must be provided (a 'section' of node 'passthrough.sec' in", "flow.xml",
     "flow file"),
    ("section without a name, include fragment",
     {"flow.xml": flow(nodes="    <?include nodes.xml?>\n"), "nodes.xml": SECTION}, {},
     "ERROR: node parameter section name must be provided (a 'section' of node 'passthrough.sec' in", "nodes.xml",
     "include fragment"),
    ("node without a parent, flow file", {"flow.xml": flow(nodes=ORPHAN)}, {},
     "node 'fileSink.orphan' has no parent", "flow.xml", "flow file"),
    ("node without a parent, include fragment",
     {"flow.xml": flow(nodes="    <?include nodes.xml?>\n"), "nodes.xml": "<!-- a sink -->\n" + ORPHAN}, {},
     "node 'fileSink.orphan' has no parent", "nodes.xml", "include fragment"),
    ("node without a parent, augment flow",
     {"flow.xml": flow(graph=" " + AUG, body='  <aug:append nodeId="passthrough.p">pre.xml</aug:append>\n'),
      "pre.xml": '<graph type="Pre">\n  <processing defaultImpl="CPP">\n%s  </processing>\n</graph>\n' % ORPHAN}, {},
     "node 'fileSink.orphan' has no parent", "pre.xml", "flow file"),
    ("parameter file of bad syntax, flow's configuration",
     {"flow.xml": flow().replace("<configuration>", "@@<configuration>").replace("g.par", "bad.par"),
      "bad.par": "[generator.g]\nMaxFrameCount = ;\n"}, {},
     "FlowConfigurationError: bad.par", "flow.xml", "flow file"),
    ("parameter file of bad syntax, a fragment's node",
     {"flow.xml": flow(nodes="    <?include nodes.xml?>\n"),
      "nodes.xml": "<passthrough.q>\n  <parameters>@@<file>bad.par</file></parameters>\n</passthrough.q>\n",
      "bad.par": "[passthrough.q]\nKey = ;\n"}, {},
     "FlowConfigurationError: bad.par", "nodes.xml", "include fragment"),
    ("node name an augment flow takes",
     {"flow.xml": flow(graph=" " + AUG, body=joined()), "post.xml": post_to("generator.g", "    @@<generator.g/>\n")},
     {}, "Duplicate node name 'generator.g' in", "post.xml", "flow file"),
    ("node name an augment flow's fragment takes",
     {"flow.xml": flow(graph=" " + AUG, body=joined()),
      "post.xml": post_to("generator.g", "    <?include more.xml?>\n"),
      "more.xml": "<!-- one more -->\n@@<generator.g/>\n"}, {},
     "Duplicate node name 'generator.g' in", "more.xml", "include fragment"),
]

GENERATOR = "[generator.g]\nMaxFrameCount = 1;\n"


def marked_line(text):
    """The line of the mark, counted from 1, and the text without it."""
    at = text.index("@@")
    return text.count("\n", 0, at) + 1, text.replace("@@", "")


@pytest.mark.parametrize("case, files, keywords, refusal, marked, label", CASES, ids=[c[0] for c in CASES])
def test_a_refusal_names_the_file_and_line_the_part_is_written_at(tmp_path, monkeypatch, case, files, keywords,
                                                                 refusal, marked, label):
    monkeypatch.chdir(tmp_path)
    line = None
    for name, text in {"g.par": GENERATOR, **files}.items():
        if "@@" in text:
            assert name == marked, name
            line, text = marked_line(text)
        (tmp_path / name).write_text(text)
    assert line is not None
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(str(tmp_path / "flow.xml"), **keywords)
    error = str(raised.value)
    assert refusal in error, error
    place = "%s %s, line %d" % (label, tmp_path / marked, line)
    assert re.search(re.escape(place) + r"\b", error, re.IGNORECASE), (place, error)


def test_every_public_parameter_type_the_docs_name_loads(tmp_path):
    types = ["int32", "uint32", "int16", "uint16", "float", "double", "bool"]
    (tmp_path / "g.par").write_text(GENERATOR)
    (tmp_path / "flow.xml").write_text(flow(body="  <publicParameters>\n%s  </publicParameters>\n" % "".join(
        '    <p%d section="s" type="%s"/>\n' % (i, t) for i, t in enumerate(types))))
    PyCorvane.Flow().load(str(tmp_path / "flow.xml"))
