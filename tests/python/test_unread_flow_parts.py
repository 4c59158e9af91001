"""What a flow load does not read is named, whatever its shape: each element, attribute, text and
processing instruction of a flow document that nothing read gets one line with its file, line and
parent element. A connection left out so is a Warning where the load goes on, and named in the
refusal where it leaves a node without the parent it needs."""
import os
import re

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


# (case, slots, the text that stands on the line named, what the line says of it; connects: it may be
# a connection of fileSink.rec written where none is read, it names the sink beside another node or
# in a value)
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
     '<configuration to=', "attribute to='fileSink.rec' of 'configuration' is not read", True),
    ("to= on the configuration's parameters", dict(parameters="", configuration='<parameters to="fileSink.rec"/>'),
     '<parameters to=', "element 'parameters' of 'configuration' is not read", True),
    # Whom the file connects is not known: no connection of the sink as far as the refusal can tell.
    ("xi:include", dict(connections='<xi:include href="conn.xml" xmlns:xi="http://www.w3.org/2001/XInclude"/>'),
     "<xi:include", "element 'xi:include' of 'connections' is not read", False),
    ("an element of another declared namespace",
     dict(graph_attributes=' xmlns:o="urn:example:other"', graph="<o:connections>%s</o:connections>" % MISPLACED),
     "<o:connections>", "element 'o:connections' of 'graph' is not read", True),
    ("connections inside processing", dict(processing="<connections>%s</connections>" % MISPLACED),
     "<connections>" + MISPLACED, "element 'connections' of 'processing' is not read", True),
]
# A long text is cut before a letter, never inside the bytes of one.
SHAPES += [("a long text of letters beyond ASCII", dict(in_sink="a" + "é" * 30), "a" + "é" * 30,
            "text '%s...' in node element 'fileSink.rec' is not read" % ("a" + "é" * 23), False)]
# A misspelled include and one in upper case.
SHAPES += [("instruction %s" % name, dict(connections="<?%s conn.xml?>" % name), "<?" + name,
            "processing instruction <?%s conn.xml?> in 'connections' is not read" % name, False)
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
OTHERS = [shape for shape in SHAPES if not shape[4]]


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


@pytest.mark.parametrize("case, slots, token, said", [s[:4] for s in OTHERS], ids=[s[0] for s in OTHERS])
def test_a_part_not_read_that_was_no_connection_of_the_refused_node_keeps_its_own_line(tmp_path, capfd, case, slots,
                                                                                        token, said):
    text = flow_text(fed=False, **slots)
    flow_file = write_flow(tmp_path, text)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(flow_file)
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == 1 and lines[0].startswith("Flow file %s, line %d: %s, it is ignored" % (
        flow_file, line_of(text, token), said)), lines
    assert str(raised.value) == (
        "Flow file %s, line %d: node 'fileSink.rec' has no parent and would run as a root fed by the tick (a fileSink "
        "needs its parents' frames); the flow is not loaded" % (flow_file, line_of(text, "<fileSink.rec")))


def test_a_misspelled_attribute_of_another_node_is_not_named_as_the_cause_of_a_refusal(tmp_path, capfd):
    # Mending line 4 would not make the flow load: the sink has no connection at all.
    text = ('<graph>\n  <configuration><parameters><file>flow.par</file></parameters></configuration>\n'
            '  <processing defaultImpl="CPP">\n    <generator.g tapOuput="true"/>\n    <fileSink.rec/>\n'
            '  </processing>\n</graph>\n')
    flow_file = write_flow(tmp_path, text)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(flow_file)
    assert capfd.readouterr().out.splitlines() == [
        "Flow file %s, line 4: attribute tapOuput='true' of node element 'generator.g' is not read, it is ignored; "
        "closest: 'tapOutput'" % flow_file]
    assert str(raised.value) == (
        "Flow file %s, line %d: node 'fileSink.rec' has no parent and would run as a root fed by the tick (a fileSink "
        "needs its parents' frames); the flow is not loaded" % (flow_file, line_of(text, "<fileSink.rec")))
    # On the sink itself, it is no connection either.
    text = text.replace('generator.g tapOuput="true"', "generator.g").replace("<fileSink.rec/>",
                                                                              '<fileSink.rec tapOuput="true"/>')
    write_flow(tmp_path, text)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(flow_file)
    assert capfd.readouterr().out.splitlines() == [
        "Flow file %s, line 5: attribute tapOuput='true' of node element 'fileSink.rec' is not read, it is ignored; "
        "closest: 'tapOutput'" % flow_file]
    assert str(raised.value).startswith("Flow file %s, line 5: node 'fileSink.rec' has no parent" % flow_file)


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


# ---- what an include brings is read as if written in its place ------------------------------------

# A flow using every part of the format, each part a template of its own ({name} stands for the part
# of that name): a part can so be moved into a fragment, included where it stood.
PARTS = {
    "flow": '<graph xmlns:aug="%s">\n{configuration}\n{options}\n{sharedMemory}\n{processing}\n{connections}\n'
            '{publicParameters}\n{append}\n{replace}\n</graph>\n' % AUGMENT,
    "configuration": "<configuration>{configurationParameters}</configuration>",
    "configurationParameters": "<parameters>{configurationFile}</parameters>",
    "configurationFile": "<file>flow.par</file>",
    "options": "<options>{outputDotFile}</options>",
    "outputDotFile": "<outputDotFile>out.dot</outputDotFile>",
    "sharedMemory": "<sharedMemory>{block}</sharedMemory>",
    "block": '<block id="scratch" size="64" alignment="8"/>',
    "processing": '<processing defaultImpl="CPP">{node}<passthrough.p/><passthrough.q/></processing>',
    "node": '<generator.g tapOutput="true" section="common generator.g">{sections}{nodeParameters}</generator.g>',
    "sections": "<sections>{section}</sections>",
    "section": '<section name="extra"/>',
    "nodeParameters": "<parameters>{nodeFile}</parameters>",
    "nodeFile": "<file>own.par</file>",
    "connections": "<connections>{connection}<generator.g to=\"passthrough.q\"/></connections>",
    "connection": '<generator.g><passthrough.p/></generator.g>',
    "publicParameters": "<publicParameters>{publicParameter}</publicParameters>",
    "publicParameter": '<Gain section="common" type="int32" description="gain"><numerical min="0" max="9"/></Gain>',
    "append": '<aug:append nodeId="passthrough.p">post.xml</aug:append>',
    "replace": '<aug:replace nodeId="passthrough.q">tail.xml</aug:replace>',
}
INCLUDED_FILES = {
    "flow.par": "[common]\nArraySemantic = \"rf_float32\";\nNumChannels = 2;\nMaxFrameCount = 2;\n",
    "own.par": "[generator.g]\nDataLength = 4;\n[extra]\nNumChannels = 1;\n",
    "post.xml": '<graph type="Post"><processing defaultImpl="CPP"><passthrough.a tapOutput="true"/></processing>'
                '</graph>',
    "tail.xml": '<graph type="Post"><processing defaultImpl="CPP"><passthrough.t tapOutput="true"/></processing>'
                '</graph>',
}


PARENT = {child: parent for parent, text in PARTS.items() for child in re.findall(r"\{(\w+)\}", text)}
TOP = [part for part in PARTS if PARENT.get(part) == "flow"]


def render(name, replaced):
    """The text of part `name`, with the parts `replaced` names written as it gives."""
    text = PARTS[name]
    for part in re.findall(r"\{(\w+)\}", text):
        text = text.replace("{%s}" % part, replaced[part] if part in replaced else render(part, replaced))
    return text


def flow_with(moved, nested, files):
    """The flow with part `moved` in a fragment (into `files`) included in its place; with `nested`,
    that fragment is included by another one: the one that holds the part's parent, or for a part of
    `graph`, one that holds the next part of `graph` after its include."""
    if moved is None:
        return render("flow", {})
    files["inner.xml"] = render(moved, {})
    if not nested:
        return render("flow", {moved: "<?include inner.xml?>"})
    parent = PARENT[moved]
    if parent != "flow":
        files["outer.xml"] = render(parent, {moved: "<?include inner.xml?>"})
        return render("flow", {parent: "<?include outer.xml?>"})
    sibling = TOP[(TOP.index(moved) + 1) % len(TOP)]
    files["outer.xml"] = "<?include inner.xml?>\n" + render(sibling, {})
    return render("flow", {moved: "<?include outer.xml?>", sibling: ""})


def load_and_run(folder, monkeypatch, capfd, moved=None, nested=False, fragments=None):
    """Loads the flow with `moved` in a fragment, in `folder`, compiling it; its output lines, taps,
    compiled flow and drawing. `fragments`: the flow's parts written as it gives instead, and the
    fragments they include."""
    folder.mkdir()
    files = dict(INCLUDED_FILES)
    if fragments is None:
        files["flow.xml"] = flow_with(moved, nested, files)
    else:
        replaced, included = fragments
        files.update(included)
        files["flow.xml"] = render("flow", replaced)
    for name, text in files.items():
        write(folder, name, text)
    monkeypatch.chdir(folder)
    capfd.readouterr()
    flow = PyCorvane.Flow()
    flow.load("flow.xml", outputCVL="flow.cvl")
    lines = capfd.readouterr().out.splitlines()
    taps = []
    # Ended by the tap, should a lost parameter file leave the generator without end.
    flow.set_output_tap(lambda node_id, frame: taps.append((node_id, frame.sequence_number)) or len(taps) < 20)
    flow.run()
    return lines, sorted(taps), (folder / "flow.cvl").read_bytes(), (folder / "out.dot").read_text()


MOVABLE = [part for part in PARTS if part != "flow"]


@pytest.mark.parametrize("nested", [False, True], ids=["fragment", "fragment of a fragment"])
@pytest.mark.parametrize("moved", MOVABLE)
def test_a_part_an_include_brings_is_read_as_written_in_its_place(tmp_path, monkeypatch, capfd, moved, nested):
    inline = load_and_run(tmp_path / "inline", monkeypatch, capfd)
    assert inline[0] == []
    assert len(inline[1]) == 6  # two frames each of the generator and the two Post flows' nodes
    assert load_and_run(tmp_path / "included", monkeypatch, capfd, moved, nested) == inline


# A fragment need hold no element of its own: it may only include others, or bring nothing yet.
NO_ELEMENT = [
    ("includes only", '<?xml version="1.0"?>\n<!-- the connections -->\n<?include inner.xml?>\n'),
    ("a comment only", "<!-- nothing here yet -->\n"),
    ("empty", ""),
]


@pytest.mark.parametrize("case, fragment", NO_ELEMENT, ids=[c[0] for c in NO_ELEMENT])
def test_a_fragment_without_an_element_brings_what_it_includes(tmp_path, monkeypatch, capfd, case, fragment):
    inline = load_and_run(tmp_path / "inline", monkeypatch, capfd)
    included = {"outer.xml": fragment, "inner.xml": render("connections", {})}
    # Where it includes nothing, the connections stay written in the flow beside it.
    connections = "<?include outer.xml?>" + ("" if "inner.xml" in fragment else render("connections", {}))
    assert load_and_run(tmp_path / "included", monkeypatch, capfd,
                        fragments=({"connections": connections}, included)) == inline


# ---- lines in any encoding and with any line end -----------------------------------------------------

# A flow whose one mistake stands on line 6, after a comment of characters beyond ASCII.
ENCODED = """<?xml version="1.0" encoding="{declared}"?>
<!-- {comment} -->
<graph>
  <processing defaultImpl="CPP">
    {include}<generator.g
        tapOuput="true"/>
  </processing>
</graph>
"""
# Enough beyond ASCII that an offset taken for a byte count lands lines off.
UNICODE_COMMENT = "Flöw für die Prüfung, ☃ and 𝄞 (beyond the basic plane) " + "äöüßéèêàç" * 8
# (case, codec, byte order mark, name the declaration gives, line end)
ENCODINGS = [
    ("UTF-8", "utf-8", b"", "UTF-8", "\n"),
    ("UTF-8 with BOM", "utf-8", b"\xef\xbb\xbf", "UTF-8", "\n"),
    ("Latin-1", "latin-1", b"", "ISO-8859-1", "\n"),
    ("UTF-16 LE as a Windows shell writes it", "utf-16-le", b"\xff\xfe", "UTF-16", "\r\n"),
    ("UTF-16 LE without BOM", "utf-16-le", b"", "UTF-16", "\n"),
    ("UTF-16 BE", "utf-16-be", b"\xfe\xff", "UTF-16", "\n"),
    ("UTF-32 LE", "utf-32-le", b"\xff\xfe\x00\x00", "UTF-32", "\n"),
    ("CRLF", "utf-8", b"", "UTF-8", "\r\n"),
    ("CR only", "utf-8", b"", "UTF-8", "\r"),
]


def encoded(text, codec, bom, declared, line_end):
    comment = UNICODE_COMMENT.encode(codec, errors="replace").decode(codec)  # Latin-1 keeps what it can
    text = text.replace("{declared}", declared).replace("{comment}", comment).replace("\n", line_end)
    return bom + text.encode(codec)


@pytest.mark.parametrize("case, codec, bom, declared, line_end", ENCODINGS, ids=[e[0] for e in ENCODINGS])
def test_the_line_named_is_counted_in_what_the_parser_read(tmp_path, capfd, case, codec, bom, declared, line_end):
    said = ("line 6: attribute tapOuput='true' of node element 'generator.g' is not read, it is ignored; closest: "
            "'tapOutput'")
    flow_file = tmp_path / "flow.xml"
    flow_file.write_bytes(encoded(ENCODED.replace("{include}", ""), codec, bom, declared, line_end))
    assert load_lines(capfd, str(flow_file)) == ["Flow file %s, %s" % (flow_file, said)]
    # The same in a fragment of that encoding, on its line 6, included by a flow of that encoding.
    fragment = tmp_path / "fragment.xml"
    fragment.write_bytes(encoded('<?xml version="1.0" encoding="{declared}"?>\n<!-- {comment} -->\n\n\n'
                                 '<generator.g\n        tapOuput="true"/>\n', codec, bom, declared, line_end))
    flow_file.write_bytes(encoded(ENCODED.replace('{include}<generator.g\n        tapOuput="true"/>',
                                                  "<?include fragment.xml?>"), codec, bom, declared, line_end))
    assert load_lines(capfd, str(flow_file)) == ["Include fragment %s, %s" % (fragment, said)]


@pytest.mark.parametrize("case, codec, bom, declared, line_end", ENCODINGS, ids=[e[0] for e in ENCODINGS])
def test_a_syntax_error_is_placed_in_what_the_parser_read(tmp_path, case, codec, bom, declared, line_end):
    flow_file = tmp_path / "flow.xml"
    flow_file.write_bytes(encoded(ENCODED.replace("{include}", "").replace("</processing>", "</processin>"),
                                  codec, bom, declared, line_end))
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(str(flow_file))
    assert str(raised.value) == (
        "Error while opening flow file %s: Start-end tags mismatch at line 7, column 3: </processin> where "
        "</processing> was expected (<processing> opened at line 4, column 3)" % flow_file)



def test_a_file_ending_inside_a_start_tag_is_placed_at_its_end(tmp_path):
    # The parser tells this failure one past the end of the text.
    flow_file = tmp_path / "flow.xml"
    flow_file.write_bytes(b'<graph>\n  <processing>\n    <generator.g tapOutput')
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(str(flow_file))
    assert str(raised.value) == ("Error while opening flow file %s: Error parsing element attribute at line 3, "
                                 "column 27" % flow_file)

# ---- legal XML the format leaves to other readers is not named -------------------------------------

SCHEMA_INSTANCE = "http://www.w3.org/2001/XMLSchema-instance"
STYLE = '<?xml-stylesheet href="flow.xsl" type="text/xsl"?>\n'
EDITOR = '\n<?editor cursor="12"?>\n'


def test_instructions_outside_the_root_and_schema_instance_attributes_are_not_named(tmp_path, capfd):
    # A flow checked against a schema, with instructions for a style sheet and an editor around its
    # root; a prefix other than xsi bound to the schema instance namespace counts as well.
    text = STYLE + flow_text(
        graph_attributes=' xmlns:xsi="%s" xsi:noNamespaceSchemaLocation="flow.xsd"' % SCHEMA_INSTANCE,
        in_node='<parameters xmlns:s="%s" s:nil="false"/>' % SCHEMA_INSTANCE) + EDITOR
    assert load_lines(capfd, write_flow(tmp_path, text)) == []
    text = STYLE + AUGMENT_FLOW.format(
        graph_attributes=' xmlns:aug="%s" xmlns:xsi="%s" xsi:schemaLocation="urn:quillon:corvane:graph flow.xsd"'
                         % (AUGMENT, SCHEMA_INSTANCE),
        graph='<aug:append nodeId="passthrough.p">post.xml</aug:append>') + EDITOR
    assert load_lines(capfd, write_flow(tmp_path, text)) == []
    # An augment file checked against a schema.
    write(tmp_path, "augment.xml", STYLE + '<graph xmlns:aug="%s" xmlns:xsi="%s" xsi:schemaLocation="%s augment.xsd">'
          '<aug:append nodeId="passthrough.p">post.xml</aug:append></graph>' % (AUGMENT, SCHEMA_INSTANCE, AUGMENT)
          + EDITOR)
    flow_file = write_flow(tmp_path, AUGMENT_FLOW.format(graph_attributes="", graph=""))
    capfd.readouterr()
    PyCorvane.Flow().load(flow_file, augment=os.path.join(str(tmp_path), "augment.xml"))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("declaration", ['xmlns:xsi="urn:example:not-the-schema-instance" ', ""],
                         ids=["its prefix bound to another namespace", "its prefix bound to none"])
def test_an_xsi_attribute_outside_the_schema_instance_namespace_is_named(tmp_path, capfd, declaration):
    text = flow_text(graph_attributes=' %sxsi:noNamespaceSchemaLocation="flow.xsd"' % declaration)
    flow_file = write_flow(tmp_path, text)
    assert load_lines(capfd, flow_file) == [
        "Flow file %s, line 1: attribute xsi:noNamespaceSchemaLocation='flow.xsd' of 'graph' is not read, it is "
        "ignored: 'graph' reads only the attribute 'type'" % flow_file]


def test_an_include_in_an_augment_file_is_named_as_no_augment_file_expands_any(tmp_path, capfd):
    augment = write(tmp_path, "augment.xml", '<graph xmlns:aug="%s">\n  <?include more.xml?>\n'
                    '  <aug:append nodeId="passthrough.p">post.xml</aug:append>\n</graph>\n' % AUGMENT)
    flow_file = write_flow(tmp_path, AUGMENT_FLOW.format(graph_attributes="", graph=""))
    capfd.readouterr()
    PyCorvane.Flow().load(flow_file, augment=augment)
    assert capfd.readouterr().out.splitlines() == [
        "Augment file %s, line 2: processing instruction <?include more.xml?> in 'graph' is not read, it is ignored: "
        "an augment file expands no includes: only its augment elements are read" % augment]


# ---- connections that name no node, and invalid directions, at their lines --------------------------

CONNECTED = """<graph>
  <configuration><parameters><file>flow.par</file></parameters></configuration>
  <processing defaultImpl="CPP">
    <generator.g/>
    <passthrough.p tapOutput="true"/>
    <passthrough.q/>
    <fileSink.rec/>
  </processing>
  <connections>
    <generator.g>
      <passthrough.p/>
      <passthrough.q/>
    </generator.g>
{connections}
  </connections>
</graph>
"""
# (case, connections, the lines: each with {file} for the file it stands in and {line} for its line)
LEFT_OUT_CONNECTIONS = [
    ("a misspelled to=", '    <passthrough.p\n        to="fileSink.rec"/>\n    <passthrough.q to="passthru.x"/>',
     ["Connection destination not found: passthru.x, source: passthrough.q ({file}, line {line}: no node is named "
      "'passthru.x', the connection is skipped; closest: 'passthrough.p', 'passthrough.q')"]),
    ("a misspelled nested element", '    <passthrough.p><fileSink.rec/></passthrough.p>\n'
     '    <passthrough.q>\n      <fileSnk.x/>\n    </passthrough.q>',
     ["Connection destination not found: fileSnk.x, source: passthrough.q ({file}, line {line}: no node is named "
      "'fileSnk.x', the connection is skipped; closest: 'fileSink.rec')"]),
    ("an invalid direction", '    <passthrough.p to="fileSink.rec"/>\n    <passthrough.q connections="form">'
                             '<fileSink.rec/></passthrough.q>',
     ["ignoring connection passthrough.q which has invalid direction 'form' specified for connections ({file}, line "
      "{line}: expected 'to' or 'from', the element is skipped with its nested elements; closest: 'from')"]),
]


def write_connected(folder, text):
    flow_file = write_flow(folder, text)
    write(folder, "flow.par", GENERATORS.split("[generator.h]")[0] + '[fileSink.rec]\nPath = "out.bin";\n')
    return flow_file


def placed_connections(tmp_path, connections, token, in_fragment, lead):
    """The flow file holding `connections` in its connections element, or in a fragment included
    there (after `lead`); where they stand and the line of `token` there."""
    if in_fragment:
        fragment = write(tmp_path, "more.xml", lead + connections + "\n")
        flow_file = write_connected(tmp_path, CONNECTED.format(connections="    <?include more.xml?>"))
        return flow_file, "include fragment %s" % fragment, line_of(lead + connections + "\n", token)
    text = CONNECTED.format(connections=connections)
    flow_file = write_connected(tmp_path, text)
    return flow_file, "flow file %s" % flow_file, line_of(text, token)


@pytest.mark.parametrize("in_fragment", [False, True], ids=["in the flow file", "in an include fragment"])
@pytest.mark.parametrize("case, connections, said", LEFT_OUT_CONNECTIONS, ids=[c[0] for c in LEFT_OUT_CONNECTIONS])
def test_a_connection_left_out_is_named_at_its_line(tmp_path, capfd, case, connections, said, in_fragment):
    token = ("passthru.x" if "passthru.x" in connections else "fileSnk.x" if "fileSnk.x" in connections
             else 'connections="form"')
    flow_file, where, line = placed_connections(tmp_path, connections, token, in_fragment, "\n")
    assert load_lines(capfd, flow_file) == [s.format(file=where, line=line) for s in said]


# (case, connections, the refusal's start, with {file} and {line})
REFUSING = [
    ("a misspelled destination", '    <generator.g\n        to="fileSnk.rec"/>',
     "Connection destination not found: fileSnk.rec, source: generator.g ({file}, line {line}: no node is named "
     "'fileSnk.rec'; closest: 'fileSink.rec'): flow file {flow}, line 7: node 'fileSink.rec' would be left without a "
     "parent"),
    ("an invalid direction", '    <fileSink.rec connections="form"><generator.g/></fileSink.rec>',
     "{File}, line {line}: connection element 'fileSink.rec' has the invalid direction connections='form' (expected "
     "'to' or 'from'; closest: 'from'): neither it nor its nested elements are read: flow file {flow}, line 7: node "
     "'fileSink.rec' would be left without a parent"),
]


@pytest.mark.parametrize("in_fragment", [False, True], ids=["in the flow file", "in an include fragment"])
@pytest.mark.parametrize("case, connections, said", REFUSING, ids=[c[0] for c in REFUSING])
def test_a_refusal_names_the_line_of_the_connection_it_quotes(tmp_path, capfd, case, connections, said, in_fragment):
    token = "fileSnk.rec" if "fileSnk" in connections else 'connections="form"'
    flow_file, where, line = placed_connections(tmp_path, connections, token, in_fragment, "\n\n")
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(flow_file)
    assert capfd.readouterr().out == ""
    assert str(raised.value).startswith(said.format(file=where, File=where[0].upper() + where[1:], line=line,
                                                    flow=flow_file)), str(raised.value)


def test_a_connection_meant_for_another_node_keeps_its_own_line_beside_a_refusal(tmp_path, capfd):
    # passthru.x is close to the passthroughs, which have their parents: it was no connection of the
    # sink, whose refusal stands alone; a name close to no node at all may have been meant as the sink.
    text = CONNECTED.format(connections='    <passthrough.q to="passthru.x"/>')
    flow_file = write_connected(tmp_path, text)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(flow_file)
    assert capfd.readouterr().out.splitlines() == [
        "Connection destination not found: passthru.x, source: passthrough.q (flow file %s, line %d: no node is named "
        "'passthru.x', the connection is skipped; closest: 'passthrough.p', 'passthrough.q')"
        % (flow_file, line_of(text, "passthru.x"))]
    assert str(raised.value) == (
        "Flow file %s, line %d: node 'fileSink.rec' has no parent and would run as a root fed by the tick (a fileSink "
        "needs its parents' frames); the flow is not loaded" % (flow_file, line_of(text, "<fileSink.rec")))
    text = CONNECTED.format(connections='    <passthrough.q to="recorder"/>')
    write_connected(tmp_path, text)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(flow_file)
    assert capfd.readouterr().out == ""
    assert str(raised.value) == (
        "Connection destination not found: recorder, source: passthrough.q (flow file %s, line %d: no node is named "
        "'recorder'): flow file %s, line %d: node 'fileSink.rec' would be left without a parent and run as a root fed "
        "by the tick (a fileSink needs its parents' frames); the flow is not loaded"
        % (flow_file, line_of(text, "recorder"), flow_file, line_of(text, "<fileSink.rec")))
