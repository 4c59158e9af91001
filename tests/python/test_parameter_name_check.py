"""The check of a flow's parameter texts against the keys its nodes read: every node whose reads are
known is checked, also beside plug-in or Python-class nodes; each warning is said once, however
many nodes list the file; each parameter file is read and parsed once per load; a parameter file
that cannot be read names the node that lists it and the flow file; a section a type reads by its
fixed name counts as read; a file section meant as a section a node element lists is named with it;
and the parameter files of augment flows are checked with the flow they join."""
import os

import pytest

import PyCorvane
from flow_kit import run_child
from doc_blocks import ROOT
from frame_kit import fnv1a32


def write(folder, name, text):
    path = os.path.join(str(folder), name)
    with open(path, "w") as out:
        out.write(text)
    return path


def flow_text(processing, connections="", configuration=""):
    return ("<graph>%s<processing defaultImpl=\"CPP\">%s</processing><connections>%s</connections></graph>"
            % (configuration, processing, connections))


def own_files(name, *files, attributes=""):
    listed = "".join("<file>%s</file>" % file for file in files)
    return "<%s%s><parameters>%s</parameters></%s>" % (name, attributes, listed, name)


def load_output(capfd, flow_file):
    flow = PyCorvane.Flow()
    capfd.readouterr()
    flow.load(flow_file)
    return flow, capfd.readouterr().out


# (case, processing with {par} for the file that holds `text`, text, expected key named, or None)
NEIGHBOURS = [
    ("beside a Python-class node", own_files("wait.w", "w.par") + "<pynodes.nodes.Publisher impl=\"PYTHON\"/>",
     "[wait.w]\nWaitMs = 2;\n", "WaitMs"),
    ("the Python-class node's own section", own_files("wait.w", "w.par") +
     "<pynodes.nodes.Publisher impl=\"PYTHON\"/>", "[pynodes.nodes.Publisher]\nAnything = 2;\n", None),
    ("a section the Python-class node reads too", own_files("wait.w", "w.par", attributes=" section=\"shared\"") +
     own_files("pynodes.nodes.Publisher", "w.par", attributes=" impl=\"PYTHON\" section=\"shared\""),
     "[shared]\nWaitMs = 2;\n", None),
]


@pytest.mark.parametrize("case, processing, text, named", NEIGHBOURS, ids=[c[0] for c in NEIGHBOURS])
def test_each_node_whose_reads_are_known_is_checked(tmp_path, capfd, case, processing, text, named):
    write(tmp_path, "w.par", text)
    flow_file = write(tmp_path, "flow.xml", flow_text(processing))
    _, out = load_output(capfd, flow_file)
    lines = [line for line in out.splitlines() if "read by no node" in line]
    if named is None:
        assert out == "", out
    else:
        assert len(lines) == 1, out
        assert "key '%s' is read by no node of the section (wait node" % named in lines[0]
        assert lines[0].endswith("closest: 'WaitMS'"), out


def test_a_file_listed_by_many_nodes_warns_once_of_each_mistake(tmp_path, capfd):
    names = ["wait.w%d" % i for i in range(5)]
    text = "".join("[%s]\nWaitMS = 1;\nWiatMS = 2;\nMdoe = Break;\n" % name for name in names)
    text += "[wait.x9]\nWaitMS = 1;\n"
    par = write(tmp_path, "all.par", text)
    flow_file = write(tmp_path, "flow.xml", flow_text("".join(own_files(name, "all.par") for name in names)))
    _, out = load_output(capfd, flow_file)
    lines = out.splitlines()
    for name in names:
        for key in ("WiatMS", "Mdoe"):
            section = "parameter file %s, section [%s]: key '%s' is read by no node" % (par, name, key)
            assert sum(section in line for line in lines) == 1, out
    unread = [line for line in lines if "section [wait.x9] is read by no node" in line]
    assert len(unread) == 1, out
    assert "(the own file of nodes 'wait.w0', 'wait.w1', 'wait.w2' and 2 more)" in unread[0], out
    assert len(lines) == 2 * len(names) + 1, out


PARSED_ONCE = r"""
import PyCorvane
flow = PyCorvane.Flow()
flow.load(%r)
"""


def test_a_file_listed_by_many_nodes_is_read_and_parsed_once(tmp_path):
    names = ["wait.w%d" % i for i in range(40)]
    par = write(tmp_path, "all.par", "".join("[%s]\nWaitMS = 1;\n" % name for name in names))
    other = write(tmp_path, "other.par", "[wait.w0]\nMode = Continue;\n")
    processing = "".join(own_files(name, "all.par", "other.par" if i % 2 else "all.par") for i, name in
                         enumerate(names))
    flow_file = write(tmp_path, "flow.xml", flow_text(processing, configuration=(
        "<configuration><parameters><file>all.par</file></parameters></configuration>")))
    child = run_child(PARSED_ONCE % flow_file, CORVANE_REPORTING_LEVEL="Debug")
    assert child.returncode == 0, child.stdout + child.stderr
    reads = [line for line in child.stdout.splitlines() if line.startswith("Parameter file ")]
    assert [line.split(" read:")[0] for line in reads] == ["Parameter file " + par, "Parameter file " + other], \
        child.stdout


# (case, how the file is listed, text naming who lists it)
MISSING = [
    ("a node's own file", own_files("wait.w", "missing.par"), "listed by node 'wait.w'"),
    ("the flow's file", "<wait.w/>", "listed by the flow's configuration"),
    ("a binary file", own_files("wait.w", "missing.parb"), "listed by node 'wait.w'"),
]


@pytest.mark.parametrize("case, processing, lister", MISSING, ids=[c[0] for c in MISSING])
def test_a_missing_parameter_file_names_who_lists_it(tmp_path, case, processing, lister):
    configuration = ("<configuration><parameters><file>missing.par</file></parameters></configuration>"
                     if "flow's" in case else "")
    flow_file = write(tmp_path, "flow.xml", flow_text(processing, configuration=configuration))
    with pytest.raises(Exception) as raised:
        PyCorvane.Flow().load(flow_file)
    text = str(raised.value)
    assert "No such file or directory" in text and "missing.par" in text, text
    assert lister + " in flow file " + flow_file in text, text


# (section no node of a flow of "wait" nodes reads, whether it is named beside a section a node
# reads; in a node's own file that gives its node nothing every section is)
UNREAD = [
    ("wait.w2", True),       # a node of the flow's type that the flow does not have
    ("wiat.w", True),        # a type close to the flow's
    ("Wait_w", True),        # no dot, close to a section a node reads
    ("fileSink.rec", False),  # a node of another flow that shares the file
    ("ChipTarn", False),     # a section of a fixed name
    ("settings", False),     # no dot, close to nothing read
]
WHERE = ["own file", "own file that gives its node nothing", "flow's file"]


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("section, named", UNREAD, ids=[c[0] for c in UNREAD])
def test_a_section_no_node_reads_is_named_when_it_looks_like_a_mistake(tmp_path, capfd, section, named, where):
    read = "" if where == WHERE[1] else "[wait.w]\nWaitMS = 1;\n"
    par = write(tmp_path, "w.par", "%s[%s]\nWaitMS = 1;\n" % (read, section))
    if where != WHERE[2]:
        flow_file = write(tmp_path, "flow.xml", flow_text(own_files("wait.w", "w.par")))
    else:
        flow_file = write(tmp_path, "flow.xml", flow_text("<wait.w/>", configuration=(
            "<configuration><parameters><file>w.par</file></parameters></configuration>")))
    _, out = load_output(capfd, flow_file)
    lister = "" if where == WHERE[2] else " (the own file of node 'wait.w')"
    expected = ["Flow file %s: parameter file %s%s: section [%s] is read by no node of the flow, its keys are "
                "ignored" % (flow_file, par, lister, section)] if named or where == WHERE[1] else []
    assert [line.split("ignored")[0] + "ignored" for line in out.splitlines()] == expected, out


# (node, the own file's text, the unread section, the end of its line)
OWN_FILE_MISTAKES = [
    ("generator.g", "[settings]\nMaxFrameCount = 2;\n", "settings", "; node 'generator.g' reads [generator.g], "
     "[Generator]"),
    ("generator.g", "[generator.h]\nMaxFrameCount = 2;\n", "generator.h", "; closest: 'generator.g', 'Generator'"),
    ("tracker.t", "[Tracker]\nMaxTracksVec = {1, 1, 1};\n[Kalmanfilter]\nQ = 1.0;\n", "Kalmanfilter",
     "; closest: 'Kalman'"),
]


@pytest.mark.parametrize("node, text, section, tail", OWN_FILE_MISTAKES, ids=[c[2] for c in OWN_FILE_MISTAKES])
def test_a_section_of_a_nodes_own_file_meant_for_the_node_is_named(tmp_path, capfd, node, text, section, tail):
    # Meant for the node under another name: the node would run without those settings.
    par = write(tmp_path, "own.par", text)
    # A node that needs its parents' frames gets a generator as its parent.
    feeder, connections = ("", "") if node.startswith("generator") else ("<generator.g/>",
                                                                          '<generator.g to="%s"/>' % node)
    flow_file = write(tmp_path, "flow.xml", flow_text(feeder + own_files(node, "own.par"), connections))
    _, out = load_output(capfd, flow_file)
    assert [line for line in out.splitlines() if "[%s]" % section in line] == [
        "Flow file %s: parameter file %s (the own file of node '%s'): section [%s] is read by no node of the flow, its "
        "keys are ignored%s" % (flow_file, par, node, section, tail)], out


@pytest.mark.parametrize("own", [True, False], ids=["own file", "flow's file"])
def test_the_generators_fixed_section_is_read(tmp_path, capfd, own):
    # The generator reads [Generator] whatever the node is called (and says it is deprecated).
    par = write(tmp_path, "g.par", "[Generator]\nMaxFrameCount = 2;\nMaxFrameCont = 2;\n")
    processing = own_files("generator.g", "g.par") if own else "<generator.g/>"
    configuration = "" if own else "<configuration><parameters><file>g.par</file></parameters></configuration>"
    flow_file = write(tmp_path, "flow.xml", flow_text(processing, configuration=configuration))
    _, out = load_output(capfd, flow_file)
    assert "read by no node of the flow" not in out, out
    assert "key 'MaxFrameCont' is read by no node of the section (generator node %d (generator.g)), it is ignored; " \
           "closest: 'MaxFrameCount'" % fnv1a32("generator.g") in out, out


# (node element, parameter text): a section a node's type reads by its fixed name is read, whatever
# the node is called
FIXED_NAMES = [
    ("<tracker.t/>", "[Tracker]\nMaxTracksVec = {1, 1, 1};\n"),
    ("<tracker.main/>", "[Tracker]\nMaxTracksVec = {1, 1, 1};\n"),
    ("<appLogicCombinerNode.a/>", "[AppLogicCombiner]\nCombineMode = 1;\n"),
    ("<appLogicCombinerNode.combiner/>", "[AppLogicCombiner]\nCombineMode = 1;\n"),
]


@pytest.mark.parametrize("processing, text", FIXED_NAMES, ids=[c[0] for c in FIXED_NAMES])
def test_a_section_a_type_reads_by_its_fixed_name_is_read(tmp_path, capfd, processing, text):
    write(tmp_path, "global.par", text)
    node = processing.strip("</>")
    flow_file = write(tmp_path, "flow.xml", flow_text(
        "<generator.g/>" + processing, connections='<generator.g to="%s"/>' % node,
        configuration="<configuration><parameters><file>global.par</file></parameters></configuration>"))
    _, out = load_output(capfd, flow_file)
    assert [line for line in out.splitlines() if "read by no node" in line] == [], out


# (how the node lists its section, the file's section): a file section close to the name a node
# element lists is named with that name and the node
LISTED = [
    ('<wait.w section="radr">', "radar"),
    ('<wait.w><sections><section name="radr"/></sections>', "radar"),
    ('<wait.w section="wait.w radr">', "radar"),
]


@pytest.mark.parametrize("element, section", LISTED, ids=[c[0] for c in LISTED])
def test_a_file_section_meant_as_a_listed_section_is_named(tmp_path, capfd, element, section):
    par = write(tmp_path, "w.par", "[%s]\nWaitMS = 1;\n" % section)
    flow_file = write(tmp_path, "flow.xml", flow_text(element + "<parameters><file>w.par</file></parameters></wait.w>"))
    _, out = load_output(capfd, flow_file)
    assert out.splitlines() == [
        "Flow file %s: parameter file %s (the own file of node 'wait.w'): section [%s] is read by no node of the flow, "
        "its keys are ignored; closest: 'radr' (listed by node 'wait.w')" % (flow_file, par, section)], out


AUGMENTED = """<graph type="Post"><processing defaultImpl="CPP">
<wait.late><parameters><file>late.par</file></parameters></wait.late>
</processing></graph>"""


@pytest.mark.parametrize("how", ["includeFlows", "augment"])
def test_the_parameter_files_of_an_augment_flow_are_checked(tmp_path, capfd, how):
    late = write(tmp_path, "late.par", "[wait.late]\nWaitMs = 1;\n")
    write(tmp_path, "post.xml", AUGMENTED)
    write(tmp_path, "augment.xml", '<graph xmlns:aug="urn:quillon:corvane:graph:augment:1.0">'
                                   '<aug:append nodeId="wait.w">post.xml</aug:append></graph>')
    flow_file = write(tmp_path, "flow.xml", flow_text("<wait.w/>"))
    flow = PyCorvane.Flow()
    capfd.readouterr()
    if how == "includeFlows":
        flow.load(flow_file, includeFlows=str(tmp_path / "post.xml"))
    else:
        flow.load(flow_file, augment=str(tmp_path / "augment.xml"))
    out = capfd.readouterr().out
    # Named with the flow that lists it, where it is mended.
    assert out.splitlines() == [
        "Flow file %s (joined to flow file %s): parameter file %s, section [wait.late]: key 'WaitMs' is read by no "
        "node of the section (wait node %d (wait.late)), it is ignored; closest: 'WaitMS'"
        % (tmp_path / "post.xml", flow_file, late, fnv1a32("wait.late"))], out


AUGMENT_FIXTURES = os.path.join(ROOT, "tests", "data", "flows", "integration", "augment")


@pytest.mark.parametrize("flow, kwargs", [
    ("main.xml", {"augment": "augment-file.xml"}),
    ("main.xml", {"includeFlows": "pre.xml"}),
    ("main.xml", {"includeFlows": "pre.xml", "includeFlowIds": "generator.g"}),
    ("main.xml", {"includeFlows": "pre-global.xml"}),
    ("declared.xml", {"augment": "augment-file.xml"}),
], ids=["augment file", "Pre flow", "Pre flow at its id", "Pre flow with global parameters", "over declared ones"])
def test_the_own_file_of_a_node_an_augment_flow_replaced_is_not_named(capfd, flow, kwargs):
    # main.xml's generator.g reads [generator.g] of its own file; the Pre flow's root takes its place.
    capfd.readouterr()
    PyCorvane.Flow().load(os.path.join(AUGMENT_FIXTURES, flow),
                          **{key: " ".join(os.path.join(AUGMENT_FIXTURES, value) for value in values.split())
                             if key != "includeFlowIds" else values for key, values in kwargs.items()})
    assert capfd.readouterr().out == ""


PRE_ROOT = """<graph type="Pre"><processing defaultImpl="CPP">
<generator.{root}><parameters><file>pre.par</file></parameters></generator.{root}>
</processing></graph>"""

# (case, name of the Pre flow's root, own.par, whether wait.w lists own.par too, the lines with {own}
# for own.par): own.par reaches only the nodes left in the flow that list it
REPLACED_OWN_FILES = [
    ("listed by the replaced node alone", "pre", "[generator.g]\nMaxFrameCount = 1;\nMaxFrameCount = 2;\n", False, []),
    ("the replaced node's, taken by a node of its name", "g",
     "[generator.g]\nMaxFrameCount = 1;\nMaxFrameCount = 2;\nMaxFrameCont = 3;\n", False, []),
    ("listed by a node left as well", "pre", "[wait.w]\nWaitMS = 1;\nWaitMS = 2;\n", True,
     ["{own} (the own file of node 'wait.w'), section [wait.w]: key 'WaitMS' is given twice, 1 and then 2: the "
      "later value, 2, is read and the first ignored"]),
]


@pytest.mark.parametrize("case, root, own, shared, expected", REPLACED_OWN_FILES,
                         ids=[c[0] for c in REPLACED_OWN_FILES])
def test_an_own_file_is_checked_for_the_nodes_left_that_receive_it(tmp_path, capfd, case, root, own, shared,
                                                                    expected):
    own_file = write(tmp_path, "own.par", own)
    write(tmp_path, "pre.par", "[generator.%s]\nMaxFrameCount = 1;\n" % root)
    write(tmp_path, "pre.xml", PRE_ROOT.format(root=root))
    flow_file = write(tmp_path, "flow.xml", flow_text(
        own_files("generator.g", "own.par") + (own_files("wait.w", "own.par") if shared else "<wait.w/>"),
        '<generator.g to="wait.w"/>'))
    capfd.readouterr()
    PyCorvane.Flow().load(flow_file, includeFlows=str(tmp_path / "pre.xml"), includeFlowIds="generator.g")
    start = "Flow file %s: parameter file %s" % (flow_file, own_file)
    assert capfd.readouterr().out.splitlines() == [line.format(own=start) for line in expected]


POST_LISTING = """<graph type="Post"><processing defaultImpl="CPP">
<wait.late section="{section}"/>
</processing></graph>"""


@pytest.mark.parametrize("section, said", [
    ("tial", "which no parameter file of the flow holds"),
    ("held", "which none of the parameter files it receives holds (the flow's and its own): the own file of node "
             "'wait.w' holds it, and only that node receives it"),
], ids=["held by no file", "held by another node's own file"])
def test_a_listed_section_is_named_with_the_flow_file_its_node_is_written_in(tmp_path, capfd, section, said):
    write(tmp_path, "w.par", "[held]\nWaitMS = 1;\n")
    post = write(tmp_path, "post.xml", POST_LISTING.format(section=section))
    flow_file = write(tmp_path, "flow.xml", flow_text(
        own_files("wait.w", "w.par", attributes=' section="held"') + '<wait.v section="%s"/>' % section,
        '<wait.w to="wait.v"/>'))
    capfd.readouterr()
    PyCorvane.Flow().load(flow_file, includeFlows=post, includeFlowIds="wait.w")
    # A line per file, in the flow's order: the appended node runs before wait.v.
    assert capfd.readouterr().out.splitlines() == [
        "Flow file %s (joined to flow file %s): node 'wait.late' lists the section [%s], %s"
        % (post, flow_file, section, said),
        "Flow file %s: node 'wait.v' lists the section [%s], %s" % (flow_file, section, said)]


SERVICE_SOURCE = """<serviceSourceSim.src><parameters><file>s.par</file></parameters>
<sections><section name="Conn" semantic="Connection"/><section name="Radar" semantic="Target"/></sections>
</serviceSourceSim.src>"""

# (case, parameter text, key named or None): the connection keys of a service source are checked;
# the keys it sends to the target are the target's
SERVICE_CASES = [
    ("a misspelled connection key", "[Conn]\nSimPrt = 5;\n", "SimPrt"),
    ("a section for the target", "[Conn]\nSimPort = 5;\n[Radar]\nAnyKey = 1;\n", None),
    ("a section holding the chip's deviceID", "[Conn]\nSimPort = 5;\n[Other]\ndeviceID = 7;\nAnyKey = 1;\n", None),
]


@pytest.mark.parametrize("case, text, named", SERVICE_CASES, ids=[c[0] for c in SERVICE_CASES])
def test_a_service_source_checks_its_own_keys_and_leaves_the_targets_open(tmp_path, capfd, case, text, named):
    par = write(tmp_path, "s.par", text)
    flow_file = write(tmp_path, "flow.xml", flow_text(SERVICE_SOURCE))
    _, out = load_output(capfd, flow_file)
    lines = [line for line in out.splitlines() if "read by no node" in line]
    if named is None:
        assert lines == [], out
    else:
        assert lines == ["Flow file %s: parameter file %s, section [Conn]: key '%s' is read by no node of the section "
                         "(serviceSourceSim node %d (serviceSourceSim.src)), it is ignored; closest: 'SimPort'"
                         % (flow_file, par, named, fnv1a32("serviceSourceSim.src"))], out


def node_label(type_name, name):
    return "%s node %d (%s)" % (type_name, fnv1a32(name), name)


RD_FAST = "[rd_fast]\n__semantic_rd = 0x21F989B2;\nFFTSize = 64;\n"

# (case, node element listing own.par, own.par, global.par, the lines with {own} for own.par: a
# key the node's table accepts but the node never reads there is named)
UNREAD_KEYS = [
    ("a source's key in a zmqSink's section", own_files("zmqSink.z", "own.par"),
     '[zmqSink.z]\nStreamEP = "tcp://127.0.0.1:1";\nInjectLocalTime = true;\nInboundHighWaterMark = 4;\n', "",
     ["{own}, section [zmqSink.z]: key 'InjectLocalTime' is read by no node of the section (%s), it is ignored"
      % node_label("zmqSink", "zmqSink.z"),
      "{own}, section [zmqSink.z]: key 'InboundHighWaterMark' is read by no node of the section (%s), it is ignored"
      % node_label("zmqSink", "zmqSink.z")]),
    ("a source's key in a multicastSink's section", own_files("multicastSink.m", "own.par"),
     "[multicastSink.m]\nFlatbufferInput = false;\n", "",
     ["{own}, section [multicastSink.m]: key 'FlatbufferInput' is read by no node of the section (%s), it is "
      "ignored" % node_label("multicastSink", "multicastSink.m")]),
    ("range-Doppler keys in a section without the tag", own_files("rangeDoppler_64.rd", "own.par", attributes=(
        ' section="rd"')), "[rd]\nFFTSize = 64;\n", "",
     ["{own}, section [rd]: key 'FFTSize' is read by no node of the section (%s), it is ignored: %s reads it only "
      "in a section it lists that holds __semantic_rd" % ((node_label("rangeDoppler_64", "rangeDoppler_64.rd"),) * 2)]),
    ("FFTSize in a rangeDoppler's own untagged section", own_files("rangeDoppler.rd", "own.par", attributes=(
        ' section="rangeDoppler.rd rd_fast"')), "[rangeDoppler.rd]\nFFTSize = 32;\n", RD_FAST,
     ["{own}, section [rangeDoppler.rd]: key 'FFTSize' is read by no node of the section (%s), it is ignored: %s "
      "reads it only in a section it lists that holds __semantic_rd"
      % ((node_label("rangeDoppler", "rangeDoppler.rd"),) * 2)]),
    ("FFTSize in a rangeDoppler's own tagged section", own_files("rangeDoppler.rd", "own.par", attributes=(
        ' section="rangeDoppler.rd rd_fast"')), "[rd_fast]\n__semantic_rd = 0x21F989B2;\nFFTSize = 32;\n", RD_FAST,
     []),
    ("a key in the second section of a node that reads its first", own_files("fileSink.f", "own.par", attributes=(
        ' section="fileSink.f more"')), '[fileSink.f]\nEnabled = false;\n[more]\nPath = "x.bin";\n', "",
     ["{own}, section [more]: key 'Path' is read by no node of the section (%s), it is ignored: %s reads it only in "
      "the first section it lists" % ((node_label("fileSink", "fileSink.f"),) * 2)]),
    ("a key given twice", own_files("generator.g", "own.par"),
     "[generator.g]\nMaxFrameCount = 2;\nNumChannels = 1;\nMaxFrameCount = 5;\n", "",
     ["{own} (the own file of node 'generator.g'), section [generator.g]: key 'MaxFrameCount' is given twice, 2 "
      "and then 5: the later value, 5, is read and the first ignored"]),
    ("a key given three times", own_files("generator.g", "own.par"),
     "[generator.g]\nDataLength = 4;\nDataLength = 6;\nDataLength = 8;\n", "",
     ["{own} (the own file of node 'generator.g'), section [generator.g]: key 'DataLength' is given 3 times, 4, 6 "
      "and then 8: the last value, 8, is read and the others ignored"]),
]


@pytest.mark.parametrize("case, element, own, shared, expected", UNREAD_KEYS, ids=[c[0] for c in UNREAD_KEYS])
def test_a_key_the_table_accepts_but_the_node_does_not_read_there_is_named(tmp_path, capfd, case, element, own,
                                                                             shared, expected):
    own_file = write(tmp_path, "own.par", own)
    configuration = ""
    if shared:
        write(tmp_path, "global.par", shared)
        configuration = "<configuration><parameters><file>global.par</file></parameters></configuration>"
    node = element[1:element.index(" ") if " " in element.split(">")[0] else element.index(">")]
    processing = element if node.startswith("generator") else "<generator.g/>" + element
    connections = "" if node.startswith("generator") else '<generator.g to="%s"/>' % node
    flow_file = write(tmp_path, "flow.xml", flow_text(processing, connections, configuration=configuration))
    capfd.readouterr()
    try:
        PyCorvane.Flow().load(flow_file)
    except RuntimeError:
        pass  # a node refusing the sparse settings: the check came first
    out = capfd.readouterr().out
    start = "Flow file %s: parameter file %s" % (flow_file, own_file)
    said = [line.split("; closest")[0] for line in out.splitlines() if "read by no node" in line or " is given " in line]
    assert said == [line.format(own=start) for line in expected], out


@pytest.mark.parametrize("earlier", [[2], [2, 7]], ids=["twice", "three times"])
def test_a_key_given_twice_is_read_as_its_later_value(tmp_path, earlier):
    write(tmp_path, "own.par", "[generator.g]\nNumChannels = 2;\nDataLength = 4;\n" +
          "".join("MaxFrameCount = %d;\n" % count for count in earlier) +
          "".join("Unread%d = %d;\n" % (i, i) for i in range(40)) + "MaxFrameCount = 5;\n")
    flow = PyCorvane.Flow()
    flow.load(write(tmp_path, "flow.xml", flow_text(own_files("generator.g", "own.par", attributes=(
        ' tapOutput="true"')))))
    taps = []
    flow.set_output_tap(lambda node_id, frame: taps.append(frame.sequence_number) or True)
    flow.run()
    assert len(taps) == 5


@pytest.mark.parametrize("listing", ['section="rd_fst rd_slow"',
                                     '><sections><section name="rd_fst"/><section name="rd_slow"/></sections'])
def test_a_listed_section_that_no_parameter_file_holds_is_named(tmp_path, capfd, listing):
    # The example scene's chain, one tracker's fast map misspelled: its run would end at the first
    # frame with "invalid map<K, T> key", while the file's [rd_fast] is read by the other tracker.
    with open(os.path.join(ROOT, "examples", "tracker", "scene.par")) as scene:
        write(tmp_path, "scene.par", scene.read())
    element = "<tracker.t %s>" % listing if listing.startswith("section") else "<tracker.t%s>" % listing
    flow_file = write(tmp_path, "flow.xml", flow_text(
        "<generator.g/><tracker.a section=\"rd_fast rd_slow\"/>" + element + "</tracker.t>",
        '<generator.g to="tracker.a"/><generator.g to="tracker.t"/>', configuration="<configuration><parameters><file>scene.par</file></parameters></configuration>"))
    _, out = load_output(capfd, flow_file)
    assert out.splitlines() == [
        "Flow file %s: node 'tracker.t' lists the section [rd_fst], which no parameter file of the flow holds; "
        "closest: 'rd_fast'" % flow_file], out


def test_a_listed_section_that_only_another_nodes_own_file_holds_is_named(tmp_path, capfd):
    # generator.b never receives generator.a's own file: its [common] gives b nothing.
    write(tmp_path, "a.par", "[common]\nDataLength = 4;\n[generator.a]\nMaxFrameCount = 1;\n")
    write(tmp_path, "b.par", "[generator.b]\nMaxFrameCount = 1;\n")
    flow_file = write(tmp_path, "flow.xml", flow_text(
        own_files("generator.a", "a.par", attributes=' section="common generator.a"') +
        own_files("generator.b", "b.par", attributes=' section="common generator.b"')))
    _, out = load_output(capfd, flow_file)
    assert out.splitlines() == [
        "Flow file %s: node 'generator.b' lists the section [common], which none of the parameter files it receives "
        "holds (the flow's and its own): the own file of node 'generator.a' holds it, and only that node receives it"
        % flow_file], out


def tracker_flow(tmp_path, listing):
    """The example tracker flow with the tracker's section list replaced by `listing`."""
    folder = os.path.join(ROOT, "examples", "tracker")
    for name in os.listdir(folder):
        if name.endswith((".par", ".py")):
            with open(os.path.join(folder, name)) as source:
                write(tmp_path, name, source.read())
    with open(os.path.join(folder, "scene.xml")) as flow:
        text = flow.read()
    assert text.count('section="rd_fast rd_slow"') == 1
    return write(tmp_path, "scene.xml", text.replace('section="rd_fast rd_slow"', 'section="%s"' % listing))


def test_a_misspelled_listed_section_is_named_with_its_node_at_load_and_in_the_run_error(tmp_path, capfd):
    flow_file = tracker_flow(tmp_path, "rd_fst rd_slow")
    flow, out = load_output(capfd, flow_file)
    assert out.splitlines() == [
        "Flow file %s: parameter file %s: section [rd_fast] is read by no node of the flow, its keys are ignored; "
        "closest: 'rd_fst' (listed by node 'tracker.trk')" % (flow_file, tmp_path / "scene.par")], out
    flow.set_output_tap(lambda node_id, frame: True)
    with pytest.raises(PyCorvane.RunError) as raised:
        flow.run()
    assert str(raised.value) == (
        "Configuration error: tracker node %d (tracker.trk): cluster rows of the fast map came, but no section the "
        "node lists gives that map's clustering settings (a listed section holding __semantic_cluster = 0x21F989B2 "
        "with VarRange_Min, VarRange_Max, VarDoppler_Min and VarDoppler_Max)" % fnv1a32("tracker.trk"))


@pytest.mark.parametrize("extension", [".par", ".parb", ".parfb"])
def test_a_listed_section_no_parameter_set_holds_is_named_also_when_the_sets_are_binary(tmp_path, capfd, extension):
    import _corvane_testing as testing
    text = "[common]\nArraySemantic = \"rf_float32\";\nNumChannels = 2;\nMaxFrameCount = 1;\n"
    if extension == ".par":
        write(tmp_path, "common.par", text)
    else:
        (tmp_path / ("common" + extension)).write_bytes(testing.parameter_text_bytes(text))
    flow_file = write(tmp_path, "flow.xml", flow_text(
        '<generator.a section="common"/><generator.b section="commn"/>',
        configuration="<configuration><parameters><file>common%s</file></parameters></configuration>" % extension))
    _, out = load_output(capfd, flow_file)
    assert out.splitlines() == [
        "Flow file %s: node 'generator.b' lists the section [commn], which no parameter file of the flow holds; "
        "closest: 'common'" % flow_file], out


def test_a_listed_section_is_not_named_when_the_flow_gives_no_parameter_file(tmp_path, capfd):
    # Its settings come later, from set_parameters.
    flow_file = write(tmp_path, "flow.xml", flow_text('<generator.a section="src"/>'))
    flow, out = load_output(capfd, flow_file)
    assert out == ""
    flow.set_parameters(parameter_string='[src] ArraySemantic = "rf_float32"; NumChannels = 1; MaxFrameCount = 1;')
    flow.set_output_tap(lambda node_id, frame: True)
    flow.run()
