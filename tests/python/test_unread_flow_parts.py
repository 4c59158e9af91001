"""What a flow load does not read is named, whatever its shape: each element, attribute, text and
processing instruction of a flow document that nothing read gets one line with its file, line and
parent element. A connection left out so is a Warning where the load goes on, and named in the
refusal where it leaves a node without the parent it needs."""
import os

import pytest

import PyCorvane

AUGMENT = "urn:quillon:corvane:graph:augment:1.0"

# The flow the shapes are written into: a generator feeds a sink (nested, so that no to= of the
# flow stands outside a shape), a second generator is left for the shape to connect.
FLOW = """<graph{graph_attributes}>
  <configuration{configuration_attributes}><parameters><file>flow.par</file>{parameters}</parameters>{configuration}</configuration>
  <options>{options}</options>
  <sharedMemory>{shared}</sharedMemory>
  <processing defaultImpl="CPP">
    <generator.g/>
    <generator.h/>
    <fileSink.rec>{in_sink}</fileSink.rec>
    <generator.i>{in_node}</generator.i>
{processing}
  </processing>
  <connections>
{fed}
{connections}
  </connections>
{graph}
</graph>
"""
FED = "    <generator.h><fileSink.rec/></generator.h>"
GENERATORS = "".join("[generator.%s]\nNumChannels = 2;\nDataLength = 4;\nMaxFrameCount = 2;\n" % n for n in "ghi")
FLOW_PAR = GENERATORS + '[fileSink.rec]\nPath = "out.bin";\n'
MISPLACED = '<generator.g to="fileSink.rec"/>'


def flow_text(fed=True, **slots):
    values = {name: "" for name in ("graph_attributes", "configuration_attributes", "parameters", "configuration",
                                    "options", "shared", "in_sink", "in_node", "processing", "connections", "graph")}
    values.update(slots)
    return FLOW.format(fed=FED if fed else "", **values)


# (case, slots, the text that stands on the line named, what the line says of it; connects: it is a
# misplaced connection generator.g -> fileSink.rec)
SHAPES = [
    ("prefixed to= with its prefix declared",
     dict(graph_attributes=' xmlns:x="urn:example:x"', connections='<generator.g x:to="fileSink.rec"/>'),
     'x:to=', "attribute x:to='fileSink.rec' of connection element 'generator.g' is not read", True),
    ("prefixed to= with its prefix declared nowhere", dict(connections='<generator.g x:to="fileSink.rec"/>'),
     'x:to=', "attribute x:to='fileSink.rec' of connection element 'generator.g' is not read", True),
    ("xml:to=", dict(connections='<generator.g xml:to="fileSink.rec"/>'),
     'xml:to=', "attribute xml:to='fileSink.rec' of connection element 'generator.g' is not read", True),
    ("connections inside a node element", dict(in_node="<connections>%s</connections>" % MISPLACED),
     "<connections>" + MISPLACED, "element 'connections' of node element 'generator.i' is not read", True),
    ("a node element nested in a node element", dict(in_sink="<generator.g/>"),
     "<generator.g/></fileSink.rec>", "element 'generator.g' of node element 'fileSink.rec' is not read", True),
    ("connections inside options", dict(options="<connections>%s</connections>" % MISPLACED),
     "<options><connections>", "element 'connections' of 'options' is not read", True),
    ("connections inside sharedMemory", dict(shared="<connections>%s</connections>" % MISPLACED),
     "<sharedMemory><connections>", "element 'connections' of 'sharedMemory' is not read", True),
    ("connections inside configuration's parameters", dict(parameters="<connections>%s</connections>" % MISPLACED),
     "</file><connections>", "element 'connections' of 'parameters' is not read", True),
    ("to= on the configuration", dict(configuration_attributes=' to="fileSink.rec"'),
     '<configuration to=', "attribute to='fileSink.rec' of 'configuration' is not read", False),
    ("to= on the configuration's parameters", dict(parameters="", configuration='<parameters to="fileSink.rec"/>'),
     '<parameters to=', "element 'parameters' of 'configuration' is not read", False),
    ("xi:include", dict(connections='<xi:include href="conn.xml" xmlns:xi="http://www.w3.org/2001/XInclude"/>'),
     "<xi:include", "element 'xi:include' of 'connections' is not read", True),
    ("an element of another declared namespace",
     dict(graph_attributes=' xmlns:o="urn:example:other"', graph="<o:connections>%s</o:connections>" % MISPLACED),
     "<o:connections>", "element 'o:connections' of 'graph' is not read", True),
    ("connections inside processing", dict(processing="<connections>%s</connections>" % MISPLACED),
     "<connections>" + MISPLACED, "element 'connections' of 'processing' is not read", True),
]
# A misspelled include and one in upper case.
SHAPES += [("instruction %s" % name, dict(connections="<?%s conn.xml?>" % name), "<?" + name,
            "processing instruction <?%s conn.xml?> in 'connections' is not read" % name, True)
           for name in ("inclde", "Include")]
# The node's own parameter files under a misspelled element.
SHAPES += [("%s under a node element" % name, dict(in_sink="<%s><file>sink.par</file></%s>" % (name, name)),
            "<%s>" % name, "element '%s' of node element 'fileSink.rec' is not read" % name, False)
           for name in ("parameter", "Parameters", "files")]
# The augment flow's slips: each would drop the whole Post flow (a recording sink) or attach it
# elsewhere. The main flow is a chain, whose one leaf takes a Post flow that names no node.
AUGMENT_FLOW = """<graph{graph_attributes}>
  <configuration><parameters><file>chain.par</file></parameters></configuration>
  <processing defaultImpl="CPP">
    <generator.g/>
    <passthrough.p/>
    <fileSink.rec/>
  </processing>
  <connections>
    <generator.g><passthrough.p><fileSink.rec/></passthrough.p></generator.g>
  </connections>
  {graph}
</graph>
"""
SLIPPED = AUGMENT.replace("1.0", "1.1"), AUGMENT + " ", AUGMENT.upper()
AUGMENT_SHAPES = [
    ("augment namespace %r" % namespace,
     dict(graph_attributes=' xmlns:aug="%s"' % namespace, graph='<aug:append nodeId="passthrough.p">post.xml'
                                                                 '</aug:append>'),
     "<aug:append", "element 'aug:append' of 'graph' is not read, it is ignored: its prefix 'aug' is bound to %r, "
     "not to the augment namespace %r" % (namespace, AUGMENT)) for namespace in SLIPPED
] + [
    ("nodeid for nodeId", dict(graph_attributes=' xmlns:aug="%s"' % AUGMENT,
                               graph='<aug:append nodeid="passthrough.p">post.xml</aug:append>'),
     "nodeid=", "attribute nodeid='passthrough.p' of 'aug:append' is not read, it is ignored; closest: 'nodeId'"),
]
CONNECTING = [shape for shape in SHAPES if shape[4]]


def write(folder, name, text):
    path = os.path.join(str(folder), name)
    with open(path, "w") as out:
        out.write(text)
    return path


def write_flow(folder, text):
    write(folder, "flow.par", FLOW_PAR)
    write(folder, "chain.par", FLOW_PAR.replace(GENERATORS, GENERATORS.split("[generator.h]")[0]))
    write(folder, "sink.par", "[fileSink.rec]\nEnabled = true;\n")
    write(folder, "conn.xml", MISPLACED)
    write(folder, "post.par", '[fileSink.post]\nPath = "post.bin";\n')
    write(folder, "post.xml", '<graph type="Post"><processing defaultImpl="CPP"><fileSink.post><parameters>'
                              '<file>post.par</file></parameters></fileSink.post></processing></graph>')
    return write(folder, "flow.xml", text)


def line_of(text, token):
    assert text.count(token) == 1, token
    return text[:text.index(token)].count("\n") + 1


def load_lines(capfd, flow_file):
    capfd.readouterr()
    PyCorvane.Flow().load(flow_file)
    return capfd.readouterr().out.splitlines()


def test_the_flows_the_shapes_are_written_into_load_without_a_line(tmp_path, capfd):
    assert load_lines(capfd, write_flow(tmp_path, flow_text())) == []
    text = AUGMENT_FLOW.format(graph_attributes=' xmlns:aug="%s"' % AUGMENT,
                               graph='<aug:append nodeId="passthrough.p">post.xml</aug:append>')
    assert load_lines(capfd, write_flow(tmp_path, text)) == []


@pytest.mark.parametrize("case, slots, token, said", [s[:4] for s in SHAPES] + AUGMENT_SHAPES,
                         ids=[s[0] for s in SHAPES + AUGMENT_SHAPES])
def test_a_part_of_the_flow_that_is_not_read_is_named_in_one_line(tmp_path, capfd, case, slots, token, said):
    text = AUGMENT_FLOW.format(**slots) if "graph" in slots and "aug:" in slots["graph"] else flow_text(**slots)
    flow_file = write_flow(tmp_path, text)
    lines = load_lines(capfd, flow_file)
    assert len(lines) == 1, lines
    assert lines[0].startswith("Flow file %s, line %d: %s" % (flow_file, line_of(text, token), said)), lines[0]


@pytest.mark.parametrize("case, slots, token, said", [s[:4] for s in CONNECTING], ids=[s[0] for s in CONNECTING])
def test_a_connection_not_read_is_named_in_the_refusal_it_causes(tmp_path, capfd, case, slots, token, said):
    text = flow_text(fed=False, **slots)
    flow_file = write_flow(tmp_path, text)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(flow_file)
    assert capfd.readouterr().out == ""  # said once, in the refusal
    error = str(raised.value)
    assert error.startswith("Flow file %s, line %d: %s (" % (flow_file, line_of(text, token), said)), error
    assert error.endswith(": node 'fileSink.rec' would be left without a parent and run as a root fed by the tick "
                          "(a fileSink needs its parents' frames); the flow is not loaded"), error
    assert not (tmp_path / "out.bin").exists()


def test_the_line_named_is_where_the_part_stands_in_its_own_file(tmp_path, capfd):
    # An attribute on a later line of its tag, the second of a name, and what an include fragment
    # (of a fragment) holds: each named at its own file and line.
    write(tmp_path, "inner.xml", '<generator.k>\n  <Parameters/>\n</generator.k>\n')
    write(tmp_path, "outer.xml", '<generator.h/>\n<?include inner.xml?>\n')
    text = flow_text(processing='    <generator.j\n        tapOuput="true"/>\n    <?include outer.xml?>',
                     connections='<generator.g to="fileSink.rec" to="generator.i"/>').replace(
        "    <generator.h/>\n", "")
    flow_file = write_flow(tmp_path, text)
    write(tmp_path, "flow.par", FLOW_PAR + "[generator.j]\nMaxFrameCount = 1;\n[generator.k]\nMaxFrameCount = 1;\n")
    lines = load_lines(capfd, flow_file)
    assert lines == [
        "Flow file %s, line %d: attribute tapOuput='true' of node element 'generator.j' is not read, it is ignored; "
        "closest: 'tapOutput'" % (flow_file, line_of(text, "tapOuput")),
        "Include fragment %s, line 2: element 'Parameters' of node element 'generator.k' is not read, it is ignored; "
        "closest: 'parameters'" % (tmp_path / "inner.xml"),
        "Flow file %s, line %d: attribute to='generator.i' of connection element 'generator.g' is not read, it is "
        "ignored: only the first 'to' of connection element 'generator.g' is read"
        % (flow_file, line_of(text, "to=\"generator.i\""))], lines


def test_an_include_outside_the_root_element_is_named(tmp_path, capfd):
    text = "<?include conn.xml?>\n" + flow_text()
    flow_file = write_flow(tmp_path, text)
    assert load_lines(capfd, flow_file) == [
        "Flow file %s, line 1: processing instruction <?include conn.xml?> in the document is not read, it is "
        "ignored: includes are expanded inside the document's root element only" % flow_file]
