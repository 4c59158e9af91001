"""What a new user meets when a flow is wrong: a connection to or from a misspelled node, a tap that
forgets its return, and errors that name the key, the section, the line, the variable or the node
that is wrong, each as the script that made the mistake sees it."""
import contextlib
import os
import re
import resource
import signal
import socket
import subprocess
import sys

import pytest

import PyCorvane
from flow_kit import child_env, interrupt_at, rest_of_output, start_child
from frame_kit import fnv1a32

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "data", "recordings"))
import make_recordings  # noqa: E402  (the recordings' own writer, a script beside the data)

GENERATOR_KEYS = "NumChannels = 2;\nDataLength = 4;\nMaxFrameCount = %d;\n"


def write(folder, name, text):
    path = os.path.join(str(folder), name)
    with open(path, "w") as out:
        out.write(text)
    return path


def write_flow(folder, processing, connections="", name="flow.xml", frames=2, extra=""):
    """A flow of `processing` with a parameter file giving the generator.g node `frames` frames."""
    write(folder, "gen.par", "[generator.g]\n" + GENERATOR_KEYS % frames)
    return write(folder, name, '<?xml version="1.0" encoding="utf-8"?>\n<graph>\n'
                 '  <configuration><parameters><file>gen.par</file></parameters></configuration>\n'
                 '  <processing defaultImpl="CPP">\n%s\n  </processing>\n'
                 '  <connections>\n%s\n  </connections>\n%s</graph>\n' % (processing, connections, extra))


# ---- a connection that names no node -----------------------------------------------------------

RECORDER = '<generator.g/>\n<fileSink.recorder/>\n<passthrough.p/>'
SINK_PAR = "[fileSink.recorder]\nPath = \"%s\";\n"

# (case, connections; the texts of the refusal, with {flow} for the flow file; None: the flow loads)
CONNECTIONS = [
    ("misspelled destination, the sink left without a parent", '<generator.g to="fileSink.recordr"/>',
     ["Connection destination not found: fileSink.recordr, source: generator.g (flow file {flow}, line 10: no "
      "node is named 'fileSink.recordr'; closest: 'fileSink.recorder'): flow file {flow}, line 6: node "
      "'fileSink.recorder' would be left without a parent and run as a root fed by the tick"]),
    ("misspelled source, the sink left without a parent", '<fileSink.recorder from="generatr.g"/>',
     ["Connection source not found: generatr.g, destination: fileSink.recorder (flow file {flow}, line 10: no node "
      "is named 'generatr.g'; closest: 'generator.g'): flow file {flow}, line 6: node 'fileSink.recorder' would be "
      "left without a parent"]),
    ("nested connection, misspelled", '<generator.g><passthrough.p><fileSink.recordr/></passthrough.p></generator.g>',
     ["Connection destination not found: fileSink.recordr, source: passthrough.p", "node 'fileSink.recorder'"]),
    ("the sink keeps another parent: logged, loaded",
     '<generator.g to="fileSink.recordr"/>\n<passthrough.p to="fileSink.recorder" from="generator.g"/>', None),
    # The passthrough passes the tick frame on: a root of its own right.
    ("nodes the flow never connects, one of which needs its parents' frames", '',
     ["Flow file {flow}, line 6: node 'fileSink.recorder' has no parent and would run as a root fed by the tick (a "
      "fileSink needs its parents' frames); the flow is not loaded"]),
]


def test_every_node_without_a_parent_that_needs_its_parents_frames_is_named_in_the_one_refusal(tmp_path):
    flow_file = write_flow(tmp_path, RECORDER + "\n<frameBuffer.fb/>", "")
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(flow_file)
    assert str(raised.value) == (
        "Flow file %s, line 6: node 'fileSink.recorder' has no parent and would run as a root fed by the tick (a "
        "fileSink needs its parents' frames), and so would node 'frameBuffer.fb' (a frameBuffer, flow file %s, line "
        "8); the flow is not loaded" % (flow_file, flow_file))


@pytest.mark.parametrize("case, connections, texts", CONNECTIONS, ids=[c[0] for c in CONNECTIONS])
def test_a_connection_that_leaves_a_node_without_parents_fails_the_load(tmp_path, capfd, case, connections, texts):
    flow_file = write_flow(tmp_path, RECORDER.replace("<fileSink.recorder/>",
                                                      "<fileSink.recorder><parameters><file>sink.par</file>"
                                                      "</parameters></fileSink.recorder>"), connections)
    write(tmp_path, "sink.par", SINK_PAR % (tmp_path / "out.bin"))
    flow = PyCorvane.Flow()
    if texts is None:
        flow.load(flow_file)
        return
    with pytest.raises(RuntimeError) as raised:
        flow.load(flow_file)
    for text in texts:
        assert text.format(flow=flow_file) in str(raised.value)
    assert not (tmp_path / "out.bin").exists()


def test_a_connection_in_an_include_fragment_gives_the_node_its_parent(tmp_path):
    write(tmp_path, "more.xml", '<generator.g to="fileSink.recorder"/>')
    flow_file = write_flow(tmp_path, '<generator.g/>\n<fileSink.recorder/>',
                           '<generator.g to="fileSink.recordr"/>\n<?include more.xml?>')
    PyCorvane.Flow().load(flow_file)  # the misspelled one is logged and skipped, as before


# A child loads the flow and, when it loads, runs it: a sink left as a root would record the tick
# frame for ever, so the child may write little and the time bound only guards against a hang.
LOAD_AND_RUN = """
import sys
import PyCorvane
flow = PyCorvane.Flow()
try:
    flow.load(sys.argv[1])
except RuntimeError as error:
    print("REFUSED " + str(error))
    sys.exit(0)
print("LOADED", flush=True)
flow.run()
print("RAN")
"""

SINKS = '<generator.g/>\n<fileSink.recorder><parameters><file>sink.par</file></parameters></fileSink.recorder>'
PASSTHROUGHS = '\n<passthrough.recorder1/>\n<passthrough.recorder2/>\n<passthrough.recorder3/>'

# (case, processing, connections, elements beside <connections>, texts with {flow}: of the refusal,
# the last one naming the node left without a parent; or, for a flow that loads and runs, the lines
# logged while it loads)
LEFT_OUT = [
    ("destination too far from the node meant", SINKS, '<generator.g to="recorder"/>', "",
     ["Connection destination not found: recorder, source: generator.g (flow file {flow}, line 9: no node is "
      "named 'recorder')", ": node 'fileSink.recorder' would be left without a parent"]),
    ("direction in the wrong case", SINKS, '<fileSink.recorder connections="From"><generator.g/></fileSink.recorder>',
     "", ["Flow file {flow}, line 9: connection element 'fileSink.recorder' has the invalid direction connections='From' "
          "(expected 'to' or 'from'; closest: 'from'): neither it nor its nested elements are read",
          ": node 'fileSink.recorder' would be left without a parent"]),
    ("nested direction misspelled", SINKS + '\n<passthrough.p/>',
     '<fileSink.recorder connections="from"><passthrough.p connections="form"><generator.g/></passthrough.p>'
     '</fileSink.recorder>', "",
     ["Flow file {flow}, line 10: connection element 'passthrough.p' has the invalid direction connections='form' "
      "(expected 'to' or 'from'; closest: 'from'): neither it nor its nested elements are read",
      # The passthrough left without a parent passes the tick frame on, to the sink behind it.
      ": node 'fileSink.recorder' would see the tick frame alone: every chain of its parents would start at root "
      "'passthrough.p' (a passthrough), which makes no frames of its own (a fileSink needs its parents' frames)"]),
    ("connections element misspelled", SINKS, "", '<conections><generator.g to="fileSink.recorder"/></conections>\n',
     ["Flow file {flow}, line 11: element 'conections' of 'graph' is not read (closest: 'connections')",
      ": node 'fileSink.recorder' would be left without a parent"]),
    ("the node left without a parent is a source", SINKS,
     '<generator.g to="fileSink.recorder" from="recorder"/>', "",
     ["Connection source not found: recorder, destination: generator.g (flow file {flow}, line 9: no node is "
      "named 'recorder', the connection is skipped)"]),
    ("elements not read, no node left without a parent", SINKS, '<generator.g to="fileSink.recorder" form="x"/>',
     '<conections/>\n<connections/>\n',
     ["Flow file {flow}, line 9: attribute form='x' of connection element 'generator.g' is not read, it is ignored; "
      "closest: 'from'",
      "Flow file {flow}, line 11: element 'conections' of 'graph' is not read, it is ignored; closest: 'connections'",
      "Flow file {flow}, line 12: element 'connections' of 'graph' is not read, it is ignored: only the first "
      "'connections' of 'graph' is read"]),
]


@pytest.mark.parametrize("case, processing, connections, extra, texts", LEFT_OUT, ids=[c[0] for c in LEFT_OUT])
def test_a_load_whose_connections_leave_a_node_without_a_parent_fails(tmp_path, case, processing, connections,
                                                                      extra, texts):
    flow_file = write_flow(tmp_path, processing, connections, extra=extra)
    write(tmp_path, "sink.par", SINK_PAR % (tmp_path / "out.bin"))
    limit = 1 << 20
    child = subprocess.run([sys.executable, "-c", LOAD_AND_RUN, flow_file], capture_output=True, text=True,
                           timeout=300, env=child_env(),
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    assert child.returncode == 0, (child.returncode, child.stdout[-2000:], child.stderr[-2000:])
    lines = child.stdout.splitlines()
    if lines[-1:] == ["RAN"]:
        assert lines == [text.format(flow=flow_file) for text in texts] + ["LOADED", "RAN"], child.stdout
        return
    # Said once: no line before the refusal calls the connection skipped and the load going on.
    assert len(lines) == 1 and lines[0].startswith("REFUSED "), child.stdout
    for text in texts:
        assert text.format(flow=flow_file) in lines[0]
    assert lines[0].endswith("; the flow is not loaded")
    assert not (tmp_path / "out.bin").exists()


AUGMENT_MAIN = '<generator.g tapOutput="true"/>\n<passthrough.p tapOutput="true"/>'
AUGMENT_POST = ('<?xml version="1.0" encoding="utf-8"?>\n<graph type="Post"><processing defaultImpl="CPP">'
                '<passthrough.post tapOutput="true"/><passthrough.tail tapOutput="true"/></processing>'
                '<connections>%s</connections></graph>\n')


def test_connections_of_an_augment_flow_are_judged_in_the_merged_flow(tmp_path):
    # The Post flow's root has only a connection from a node that does not exist, yet the merge puts
    # it behind the main flow's leaf: it has a parent, and the flow loads.
    flow_file = write_flow(tmp_path, AUGMENT_MAIN, '<generator.g to="passthrough.p"/>')
    post = write(tmp_path, "post.xml",
                 AUGMENT_POST % '<ghost to="passthrough.post"/><passthrough.post to="passthrough.tail"/>')
    PyCorvane.Flow().load(flow_file, includeFlows=post)


@pytest.mark.parametrize("attach, error", [(None, None), ("nosuch", "the include flow id names 'nosuch', which is no node")])
def test_what_an_augment_flow_leaves_out_is_logged_once_whether_or_not_it_is_merged(tmp_path, capfd, attach, error):
    flow_file = write_flow(tmp_path, AUGMENT_MAIN, '<generator.g to="passthrough.p"/>')
    post = write(tmp_path, "post.xml",
                 AUGMENT_POST % '<ghost to="passthrough.post"/><passthrough.post to="passthrough.tail"/>')
    keywords = {"includeFlows": post} if attach is None else {"includeFlows": post, "includeFlowIds": attach}
    capfd.readouterr()
    if error is None:
        PyCorvane.Flow().load(flow_file, **keywords)
    else:
        with pytest.raises(RuntimeError, match=error):
            PyCorvane.Flow().load(flow_file, **keywords)
    assert capfd.readouterr().out.splitlines() == [
        "Connection source not found: ghost, destination: passthrough.post (flow file %s, line 2: no node is named "
        "'ghost', the connection is skipped)" % post]


# ---- a tap that returns None -------------------------------------------------------------------

def test_a_tap_returning_none_is_warned_of_once_and_ends_the_run(tmp_path, capfd):
    flow_file = write_flow(tmp_path, '<generator.g tapOutput="true"/>\n<passthrough.p tapOutput="true"/>',
                           '<generator.g to="passthrough.p"/>', frames=5)
    calls = []
    flow = PyCorvane.Flow()
    flow.load(flow_file)
    flow.set_output_tap(lambda node_id, frame: calls.append(node_id))  # forgets to return
    capfd.readouterr()
    assert flow.run() is None
    out = capfd.readouterr().out
    lines = [line for line in out.splitlines() if "returned None" in line]
    assert lines == ["the output tap returned None for generator node %d (generator.g), taken as False, the run "
                     "ends (a tap returns True to go on)" % fnv1a32("generator.g")], out
    assert fnv1a32("generator.g") in calls and len(calls) < 10


def test_a_flow_names_its_own_node_when_another_flow_holds_one_of_the_same_id(tmp_path, capfd):
    # The ids (Fnv1a32 of the names) of these two nodes are one.
    assert fnv1a32("generator.g10009") == fnv1a32("generator.g1980046")

    def loaded(name, channels):
        folder = tmp_path / ("%s-%d" % (name, channels))
        folder.mkdir()
        flow_file = write(folder, "flow.xml", '<graph><processing defaultImpl="CPP"><%s tapOutput="true"><parameters>'
                          '<file>gen.par</file></parameters></%s></processing></graph>' % (name, name))
        write(folder, "gen.par", "[%s]\nNumChannels = %d;\nDataLength = 4;\nMaxFrameCount = 2;\n" % (name, channels))
        flow = PyCorvane.Flow()
        flow.load(flow_file)
        return flow

    first = loaded("generator.g10009", 2)
    failing = loaded("generator.g10009", 3)  # refused at build-up
    other = loaded("generator.g1980046", 2)  # loaded last, and alive while the others run
    first.set_output_tap(lambda node_id, frame: None)
    capfd.readouterr()
    first.run()
    assert "the output tap returned None for generator node %d (generator.g10009)" % fnv1a32("generator.g10009") \
        in capfd.readouterr().out
    with pytest.raises(PyCorvane.RunError) as raised:
        failing.run()
    assert "(generator.g10009)" in str(raised.value) and "generator.g1980046" not in str(raised.value)
    del other


def test_a_tap_returning_false_ends_the_run_without_a_warning(tmp_path, capfd):
    flow = PyCorvane.Flow()
    flow.load(write_flow(tmp_path, '<generator.g tapOutput="true"/>', frames=5))
    flow.set_output_tap(lambda node_id, frame: False)
    capfd.readouterr()
    flow.run()
    assert "returned None" not in capfd.readouterr().out


# ---- errors that name what is wrong ------------------------------------------------------------

def undefined_variable(folder):
    par = write(folder, "gen.par", "[generator.g]\nNumChannels = 2;\n\nMaxFrameCount = ${frames};\n")
    flow = write(folder, "flow.xml", '<graph><processing defaultImpl="CPP"><generator.g><parameters>'
                 '<file>gen.par</file></parameters></generator.g></processing></graph>')
    # The syntax error of the line first, then the reference that left it empty.
    return flow, {"vars": "frame=3"}, [
        "FlowConfigurationError: gen.par syntax error in line 4:",
        "\n%s, line 4: ${frames} was replaced by nothing, it is not defined among the variables of scope 'scope'; "
        "closest: 'frame'" % par]


def undefined_variable_without_vars(folder):
    flow, _, texts = undefined_variable(folder)
    return flow, {}, [texts[0], ", line 4: ${frames} was replaced by nothing, no variable of scope 'scope' is given "
                      "(vars=\"frames=...\" or the scope file)"]


UNDEFINED = [
    ("a name the scope lacks", "${missing}", ["Could not find variable substitution value for; missing (parameter file "
                                              "{par}, line 5)"]),
    ("an unset environment variable", "${env.CORVANE_TEST_NEVER_SET}", []),
    ("a scope nobody gives", "${nosuch.name}", []),
]


@pytest.mark.parametrize("case, reference, logged", UNDEFINED, ids=[c[0] for c in UNDEFINED])
def test_an_undefined_variable_is_replaced_by_nothing_and_the_load_goes_on(tmp_path, capfd, monkeypatch, case,
                                                                           reference, logged):
    monkeypatch.delenv("CORVANE_TEST_NEVER_SET", raising=False)
    write(tmp_path, "gen.par", "[generator.g]\n" + GENERATOR_KEYS % 1 + 'SignalSemantic = "gene%srated";\n' % reference)
    flow_file = write(tmp_path, "flow.xml", '<graph><processing defaultImpl="CPP"><generator.g tapOutput="true">'
                      '<parameters><file>gen.par</file></parameters></generator.g></processing></graph>')
    flow = PyCorvane.Flow()
    capfd.readouterr()
    flow.load(flow_file, vars="frame=3")
    assert capfd.readouterr().out.splitlines() == [line.format(par=tmp_path / "gen.par") for line in logged]
    # The text around the reference joined: the frames carry the signal "generated".
    signals = []
    flow.set_output_tap(lambda node_id, frame: signals.append(frame[fnv1a32("generated")]) or True)
    flow.run()
    assert len(signals) == 1


def tag_mismatch(folder):
    flow = write(folder, "flow.xml", '<?xml version="1.0" encoding="utf-8"?>\n<graph>\n  <processing>\n'
                 '    <generator.g/>\n  </processng>\n</graph>\n')
    return flow, {}, ["Error while opening flow file %s: Start-end tags mismatch at line 5, column 3: </processng> "
                      "where </processing> was expected (<processing> opened at line 3, column 3)" % flow]


def unclosed_element(folder):
    flow = write(folder, "flow.xml", '<graph>\n  <processing>\n    <generator.g/>\n')
    return flow, {}, ["Error while opening flow file %s: " % flow, ": the file ends where </processing> was expected "
                      "(<processing> opened at line 2, column 3)"]


def xml_syntax(folder):
    flow = write(folder, "flow.xml", '<graph>\n  <processing a="1>\n</graph>\n')
    return flow, {}, ["Error while opening flow file %s: " % flow, " at line "]


def unknown_impl(folder):
    flow = write_flow(folder, '<generator.g impl="cpp"/>')
    return flow, {}, ["unsupported node implementation type 'cpp' (node 'generator.g' in flow file %s, line 5: "
                      "'generator.g' has impl='cpp', expected CPP, MATLAB, PYTHON or JULIA; closest: 'CPP')" % flow]


def unknown_default_impl(folder):
    flow = write(folder, "flow.xml", '<graph><processing defaultImpl="C++"><generator.g/></processing></graph>')
    return flow, {}, ["unsupported node implementation type 'C++' (node 'generator.g' in flow file %s, line 1: "
                      "'processing' has defaultImpl='C++'" % flow]


def negative_gpio_pin(folder):
    write(folder, "conn.par", "[serviceSourceSim.s]\nHostGpioIrqPin = -5;\n")
    flow = write(folder, "flow.xml", '<graph><processing defaultImpl="CPP"><serviceSourceSim.s><parameters>'
                 '<file>conn.par</file></parameters></serviceSourceSim.s></processing></graph>')
    return flow, {}, ["bad numeric conversion: negative overflow (", "key HostGpioIrqPin, value -5)"]


def irq_pin_out_of_range(folder):
    write(folder, "conn.par", "[serviceSourceSim.s]\nIRQPin = 300;\n")
    flow = write(folder, "flow.xml", '<graph><processing defaultImpl="CPP"><serviceSourceSim.s><parameters>'
                 '<file>conn.par</file></parameters></serviceSourceSim.s></processing></graph>')
    return flow, {}, ["bad numeric conversion: positive overflow (", "key IRQPin, value 300)"]


def python_module_import_fails(folder):
    write(folder, "corvane_needs_missing.py", "import corvane_no_such_dependency\n\nclass Node:\n    pass\n")
    write(folder, "global.par", "[global]\nLevel = 1;\n")
    flow = write(folder, "flow.xml", '<graph><configuration><parameters><file>global.par</file></parameters>'
                 '</configuration><processing><corvane_needs_missing.Node impl="PYTHON"/></processing></graph>')
    return flow, {}, ["could not assign python module and/or class from flow node name (not loaded) (Python node "
                      "corvane_needs_missing.Node (flow file %s, node %d): import corvane_needs_missing: "
                      "ModuleNotFoundError: No module named 'corvane_no_such_dependency')"
                      % (flow, fnv1a32("corvane_needs_missing.Node"))]


RD_SLOW = ("[ChipTarn]\nFPS = 64.0;\nPulseWidth = 1.0;\n[rd_slow]\n__semantic_rd = 0xE9F6F7E1;\nFPSDecim = 1;\n"
           "NumFramesInPD = 2;\nFramesBetweenUpdates = 1;\nFramesBeforeStart = 0;\n")


def fixed_fft_size(folder):
    write(folder, "rd.par", RD_SLOW + "FFTSize = 128;\n")
    flow = write(folder, "flow.xml", '<graph><processing defaultImpl="CPP"><generator.g/><rangeDoppler_64.rd '
                 'section="rd_slow"><parameters><file>rd.par</file></parameters></rangeDoppler_64.rd></processing>'
                 '<connections><generator.g to="rangeDoppler_64.rd"/></connections></graph>')
    return flow, {}, ["fftsize in parameter file not matching specified rangedopplernode with fftsize=64 "
                      "(rangeDoppler_64 node %d (rangeDoppler_64.rd): FFTSize = 128 in the section tagged "
                      "__semantic_rd = rangedoppler.slow, expected 64; a rangeDoppler node takes any supported size)"
                      % fnv1a32("rangeDoppler_64.rd")]


def fixed_fft_size_saturation(folder):
    write(folder, "mti.par", "[mtiPostScaling_64.mti]\nMTIFilterCoeffsVec = {1.0, -1.0};\n"
          "MtiFilterMaxIndexSaturation = 32;\n")
    flow = write(folder, "flow.xml", '<graph><processing defaultImpl="CPP"><generator.g/><mtiPostScaling_64.mti>'
                 '<parameters><file>mti.par</file></parameters></mtiPostScaling_64.mti></processing>'
                 '<connections><generator.g to="mtiPostScaling_64.mti"/></connections></graph>')
    return flow, {}, ["MtiFilterMaxIndexSaturation in mtipostscaling node too big, must be <fftsize/2 "
                      "(mtiPostScaling_64 node %d (mtiPostScaling_64.mti): MtiFilterMaxIndexSaturation = 32, "
                      "expected below 32, half the FFT size 64)" % fnv1a32("mtiPostScaling_64.mti")]


def bytes_beyond_utf8_in_a_missing_file_name(folder):
    # Latin-1 bytes in a flow that declares no encoding: the XML library reads them as they stand, and
    # the refusal quotes them as escapes rather than failing to be decoded.
    flow = os.path.join(str(folder), "flow.xml")
    with open(flow, "wb") as out:
        out.write(b'<graph><processing defaultImpl="CPP"><generator.g><parameters><file>pr\xfcf.par</file>'
                  b'</parameters></generator.g></processing></graph>')
    return flow, {}, ["pr\\xfcf.par"]


LOAD_ERRORS = [undefined_variable, undefined_variable_without_vars, tag_mismatch, unclosed_element, xml_syntax,
               unknown_impl, unknown_default_impl, negative_gpio_pin, irq_pin_out_of_range,
               python_module_import_fails, fixed_fft_size, fixed_fft_size_saturation,
               bytes_beyond_utf8_in_a_missing_file_name]


@pytest.mark.parametrize("make", LOAD_ERRORS, ids=[make.__name__ for make in LOAD_ERRORS])
def test_a_refused_load_names_what_is_wrong(tmp_path, monkeypatch, make):
    monkeypatch.syspath_prepend(str(tmp_path))
    flow_file, keywords, texts = make(tmp_path)
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(flow_file, **keywords)
    for text in texts:
        assert text in str(raised.value)
    sys.modules.pop("corvane_needs_missing", None)


def range_doppler_section_incomplete(folder):
    bins = 4
    with open(os.path.join(str(folder), "scene.bin"), "wb") as out:
        for r in range(3):
            out.write(make_recordings.baseband(True, r, bins))
    write(folder, "source.par", '[fileSource.src]\nPath = "%s";\nFormat = "baseband_float";\n'
          % os.path.join(str(folder), "scene.bin"))
    write(folder, "rd.par", "[ChipTarn]\nFPS = 64.0;\nPulseWidth = 1.0;\n[rd_slow]\n__semantic_rd = 0xE9F6F7E1;\n"
          "FPSDecim = 1;\nNumFramesInPD = 2;\nFramesBetweenUpdates = 1;\nFramesBeforeStart = 0;\n")
    flow = write(folder, "flow.xml", '<graph><processing defaultImpl="CPP">'
                 '<fileSource.src><parameters><file>source.par</file></parameters></fileSource.src>'
                 '<frameStorageBuffer.fsb section="rd_slow"><parameters><file>rd.par</file></parameters>'
                 '</frameStorageBuffer.fsb></processing><connections><fileSource.src to="frameStorageBuffer.fsb"/>'
                 '</connections></graph>')
    return flow, ["not all rangedoppler parameters set (frameStorageBuffer node %d (frameStorageBuffer.fsb): "
                  "FFTSize missing or 0 in the section tagged __semantic_rd = rangedoppler.slow)"
                  % fnv1a32("frameStorageBuffer.fsb")]


def generator_channels(folder):
    write(folder, "gen.par", "[generator.g]\nNumChannels = 3;\nDataLength = 4;\nMaxFrameCount = 1;\n")
    flow = write(folder, "flow.xml", '<graph><configuration><parameters><file>gen.par</file></parameters>'
                 '</configuration><processing defaultImpl="CPP"><generator.g/></processing></graph>')
    return flow, ["Generator node: Unsupported NumChannels 3 (generator node %d (generator.g): NumChannels must be 1 "
                  "or 2)" % fnv1a32("generator.g")]


def file_source_without_path(folder):
    flow = write(folder, "flow.xml", '<graph><processing defaultImpl="CPP"><fileSource.src/></processing></graph>')
    return flow, ["CorvaneSource::No source files (fileSource node %d (fileSource.src): no Path in section "
                  "[fileSource.src], expected a recording or a folder of recordings)" % fnv1a32("fileSource.src")]


def file_source_path_of_a_variable_without_a_value(folder):
    # `${recordng}` is not defined: the line is there, its text came out empty.
    write(folder, "source.par", '[fileSource.src]\nPath = "${recordng}";\n')
    flow = write(folder, "flow.xml", '<graph><processing defaultImpl="CPP"><fileSource.src><parameters>'
                 '<file>source.par</file></parameters></fileSource.src></processing></graph>')
    return flow, ["CorvaneSource::No source files (fileSource node %d (fileSource.src): Path in section "
                  "[fileSource.src] is empty (as a ${variable} without a value leaves it: it is replaced by nothing), "
                  "expected a recording or a folder of recordings)" % fnv1a32("fileSource.src")]


def file_source_folder_without_a_match(folder):
    recordings = folder / "recordings"
    recordings.mkdir()
    write(recordings, "other.bin", "")
    write(folder, "source.par", '[fileSource.src]\nPath = "%s";\nPattern = "rec_.*";\n' % recordings)
    flow = write(folder, "flow.xml", '<graph><processing defaultImpl="CPP"><fileSource.src><parameters>'
                 '<file>source.par</file></parameters></fileSource.src></processing></graph>')
    return flow, ["CorvaneSource::No source files (fileSource node %d (fileSource.src): no file in the folder %s "
                  'matches Pattern "rec_.*" (Path in section [fileSource.src]))'
                  % (fnv1a32("fileSource.src"), recordings)]


def file_sink_without_path(folder):
    flow = write_flow(folder, "<generator.g/>\n<fileSink.recorder/>", '<generator.g to="fileSink.recorder"/>')
    return flow, ["No output file configured ([FileOutput]->Path) (fileSink node %d (fileSink.recorder): no Path in "
                  "section [fileSink.recorder], expected the file to record to)" % fnv1a32("fileSink.recorder")]


def file_sink_path_of_a_variable_without_a_value(folder):
    write(folder, "sink.par", '[fileSink.recorder]\nPath = "${recording}";\n')
    flow = write_flow(folder, "<generator.g/>\n<fileSink.recorder><parameters><file>sink.par</file></parameters>"
                      "</fileSink.recorder>", '<generator.g to="fileSink.recorder"/>')
    return flow, ["No output file configured ([FileOutput]->Path) (fileSink node %d (fileSink.recorder): Path in "
                  "section [fileSink.recorder] is empty (as a ${variable} without a value leaves it: it is replaced by "
                  "nothing), expected the file to record to)" % fnv1a32("fileSink.recorder")]


def fixed_fft_size_behind_another(folder):
    bins = 2
    with open(os.path.join(str(folder), "scene.bin"), "wb") as out:
        for r in range(3):
            out.write(make_recordings.baseband(True, r, bins))
    write(folder, "source.par", '[fileSource.src]\nPath = "%s";\nFormat = "baseband_float";\n'
          % os.path.join(str(folder), "scene.bin"))
    write(folder, "rd.par", RD_SLOW + "FFTSize = 128;\n[mtiPostScaling_64.mti]\nMTIFilterCoeffsVec = {1.0, -1.0};\n")
    flow = write(folder, "flow.xml", '<graph><configuration><parameters><file>source.par</file><file>rd.par</file>'
                 '</parameters></configuration><processing defaultImpl="CPP"><fileSource.src/>'
                 '<frameStorageBuffer.fsb section="rd_slow"/><rangeDoppler_128.rd section="rd_slow"/>'
                 '<mtiPostScaling_64.mti processInplace="true"/></processing><connections>'
                 '<fileSource.src to="frameStorageBuffer.fsb"/><frameStorageBuffer.fsb to="rangeDoppler_128.rd"/>'
                 '<rangeDoppler_128.rd to="mtiPostScaling_64.mti"/></connections></graph>')
    return flow, ["fftsize in parameter file not matching specified mtipostscaling node with fftsize=64 "
                  "(mtiPostScaling_64 node %d (mtiPostScaling_64.mti): power rows of 128 Doppler bins, expected 64, "
                  "the FFTSize of the range-Doppler node before it)" % fnv1a32("mtiPostScaling_64.mti")]


def file_source_path_beyond_utf8(folder):
    # The path's Latin-1 byte stands as it was written; the RunError shows it as an escape.
    with open(os.path.join(str(folder), "source.par"), "wb") as out:
        out.write(b'[fileSource.src]\nPath = "%s/rec\xfc.bin";\n' % str(folder).encode())
    flow = write(folder, "flow.xml", '<graph><processing defaultImpl="CPP"><fileSource.src><parameters>'
                 '<file>source.par</file></parameters></fileSource.src></processing></graph>')
    return flow, ["rec\\xfc.bin"]


RUN_ERRORS = [range_doppler_section_incomplete, generator_channels, file_source_without_path,
              file_source_path_of_a_variable_without_a_value, file_source_folder_without_a_match,
              file_sink_without_path, file_sink_path_of_a_variable_without_a_value, fixed_fft_size_behind_another,
              file_source_path_beyond_utf8]


@pytest.mark.parametrize("make", RUN_ERRORS, ids=[make.__name__ for make in RUN_ERRORS])
def test_a_failed_run_names_what_is_wrong(tmp_path, capfd, make):
    flow_file, texts = make(tmp_path)
    flow = PyCorvane.Flow()
    flow.load(flow_file)
    with pytest.raises(PyCorvane.RunError) as raised:
        flow.run()
    for text in texts:
        assert text in str(raised.value)


# (case, FFTSize in the flow's global file, in the node's own file, given by set_parameters; the
# value refused, None: the flow loads and its parameters are taken)
FFT_SIZES = [
    ("the node's own file corrects the shared section", 128, 64, None, None),
    ("the node's own file spoils the shared section", 64, 128, None, 128),
    ("set_parameters spoils it before the run", 64, None, 32, 32),
    ("not given at load, given later", None, None, 64, None),
]


@pytest.mark.parametrize("case, shared, own, later, refused", FFT_SIZES, ids=[c[0] for c in FFT_SIZES])
def test_a_fixed_fft_size_is_judged_once_every_set_has_arrived(tmp_path, case, shared, own, later, refused):
    def fft_size(value):
        return RD_SLOW + ("" if value is None else "FFTSize = %d;\n" % value)

    write(tmp_path, "shared.par", fft_size(shared))
    own_keys = "" if own is None else "FFTSize = %d;\n" % own
    write(tmp_path, "own.par", "[rd_slow]\n__semantic_rd = 0xE9F6F7E1;\n" + own_keys)
    flow_file = write(tmp_path, "flow.xml", '<graph><configuration><parameters><file>shared.par</file></parameters>'
                      '</configuration><processing defaultImpl="CPP"><generator.g/><rangeDoppler_64.rd '
                      'section="rd_slow"><parameters><file>own.par</file></parameters></rangeDoppler_64.rd>'
                      '</processing><connections><generator.g to="rangeDoppler_64.rd"/></connections></graph>')
    flow = PyCorvane.Flow()
    with pytest.raises(RuntimeError) if refused is not None else contextlib.nullcontext() as raised:
        flow.load(flow_file)
        if later is not None:
            flow.set_parameters(parameter_string="[rd_slow] __semantic_rd = 0xE9F6F7E1; FFTSize = %d;" % later)
    if refused is not None:
        assert ("(rangeDoppler_64 node %d (rangeDoppler_64.rd): FFTSize = %d in the section tagged __semantic_rd = "
                "rangedoppler.slow, expected 64" % (fnv1a32("rangeDoppler_64.rd"), refused)) in str(raised.value)


# (case, Path of fileSink.a, of fileSink.b, more keys of fileSink.b; whether the load is refused)
SHARED_FILES = [
    ("one Path", "out.bin", "out.bin", "", True),
    ("one file by another way", "out.bin", "./sub/../out.bin", "", True),
    ("one file through a link", "out.bin", "link/out.bin", "", True),
    ("one file, absolute and relative", "{folder}/out.bin", "out.bin", "", True),
    ("one file, the second sink split by size", "out.bin", "out.bin", "SplitMinSize = 1;\n", False),
    ("files of their own", "a.bin", "b.bin", "", False),
    ("one file, the second sink disabled", "out.bin", "out.bin", "Enabled = false;\n", False),
]


@pytest.mark.parametrize("case, a, b, more, refused", SHARED_FILES, ids=[c[0] for c in SHARED_FILES])
def test_two_file_sinks_of_one_flow_never_write_one_file(tmp_path, monkeypatch, case, a, b, more, refused):
    monkeypatch.chdir(tmp_path)  # where a flow without a root folder takes relative paths from
    (tmp_path / "sub").mkdir()
    os.symlink(str(tmp_path), str(tmp_path / "link"))
    write(tmp_path, "sinks.par", GENERATOR_KEYS.join(["[generator.g]\n", ""]) % 2 +
          '[fileSink.a]\nPath = "%s";\n[fileSink.b]\nPath = "%s";\n%s' % (a.format(folder=tmp_path), b, more))
    flow_file = write(tmp_path, "flow.xml", '<graph><configuration><parameters><file>sinks.par</file></parameters>'
                      '</configuration><processing defaultImpl="CPP"><generator.g/><fileSink.a/><fileSink.b/>'
                      '</processing><connections><generator.g><fileSink.a/><fileSink.b/></generator.g></connections>'
                      '</graph>')
    flow = PyCorvane.Flow()
    if not refused:
        flow.load(flow_file)
        return
    with pytest.raises(RuntimeError) as raised:
        flow.load(flow_file)
    assert str(raised.value) == (
        "fileSink node %d (fileSink.b) and fileSink node %d (fileSink.a) both write the file %s: the records of one "
        "would overwrite the other's (give each its own Path)"
        % (fnv1a32("fileSink.b"), fnv1a32("fileSink.a"), tmp_path / "out.bin"))
    assert os.listdir(str(tmp_path / "sub")) == [] and not (tmp_path / "out.bin").exists()


def test_set_parameters_that_gives_two_file_sinks_one_file_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, "sinks.par", GENERATOR_KEYS.join(["[generator.g]\n", ""]) % 2 +
          '[fileSink.a]\nPath = "a.bin";\n[fileSink.b]\nPath = "b.bin";\n')
    flow = PyCorvane.Flow()
    flow.load(write(tmp_path, "flow.xml", '<graph><configuration><parameters><file>sinks.par</file></parameters>'
                    '</configuration><processing defaultImpl="CPP"><generator.g/><fileSink.a/><fileSink.b/>'
                    '</processing><connections><generator.g><fileSink.a/><fileSink.b/></generator.g></connections>'
                    '</graph>'))
    with pytest.raises(RuntimeError, match="both write the file %s" % re.escape(str(tmp_path / "a.bin"))):
        flow.set_parameters(parameter_string='[fileSink.b] Path = "a.bin";')
    # The settings stay as given: the run refuses them before anything is built up.
    with pytest.raises(PyCorvane.RunError, match="both write the file %s" % re.escape(str(tmp_path / "a.bin"))):
        flow.run()
    assert not (tmp_path / "a.bin").exists() and not (tmp_path / "b.bin").exists()


def test_a_misspelled_keyword_of_set_parameters_is_a_type_error_naming_the_closest(tmp_path):
    flow = PyCorvane.Flow()
    flow.load(write_flow(tmp_path, "<generator.g/>"))
    with pytest.raises(TypeError) as raised:
        flow.set_parameters(parameter_strng="[generator.g] MaxFrameCount = 1;")
    assert str(raised.value) == ("Flow.set_parameters() got an unexpected keyword argument 'parameter_strng'; did "
                                 "you mean 'parameter_string'? Known keywords: parameter_file, parameter_string")
    flow.set_parameters(parameter_string="[generator.g] MaxFrameCount = 1;")  # the right one still works
    flow.set_parameters("", "[generator.g] MaxFrameCount = 1;")


# ---- Ctrl-C ------------------------------------------------------------------------------------

def test_ctrl_c_while_the_tap_runs_raises_a_clean_keyboard_interrupt(tmp_path):
    flow_file = write_flow(tmp_path, '<generator.g tapOutput="true"/>', frames=1000)
    wait = fnv1a32("generator.g")
    script = ("import time, PyCorvane\n"
              "def tap(node_id, frame):\n"
              "    print('in tap', flush=True)\n"
              "    time.sleep(3600)\n"
              "    return True\n"
              "flow = PyCorvane.Flow()\n"
              "flow.load(%r)\n"
              "flow.set_output_tap(tap)\n"
              "try:\n"
              "    flow.run()\n"
              "except KeyboardInterrupt:\n"
              "    print('interrupted', flush=True)\n"
              "    raise\n" % flow_file)
    child = start_child(script, CORVANE_REPORTING_LEVEL="Debug3")
    out, err = interrupt_at(child, "in tap", "the tap never ran")
    assert child.returncode == -signal.SIGINT, err
    assert err.splitlines()[-1] == "KeyboardInterrupt", err
    assert "Unknown std::exception" not in err and "At:" not in err, err
    assert "TearDown End: %d" % wait in out
    assert out.count("in tap") == 1 and out.index("TearDown End") < out.index("interrupted")


def test_ctrl_c_during_the_service_source_load_wait_cancels_the_call(tmp_path):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(120)  # safety net only
    write(tmp_path, "conn.par", '[Conn]\nSimPort = %d;\nEmbeddedFlow = "demo";\n' % listener.getsockname()[1])
    flow_file = write(tmp_path, "flow.xml", '<graph><processing defaultImpl="CPP"><serviceSourceSim.src>'
                      '<parameters><file>conn.par</file></parameters><sections>'
                      '<section name="Conn" semantic="Connection"/></sections></serviceSourceSim.src></processing>'
                      '</graph>')
    script = ("import PyCorvane\n"
              "try:\n"
              "    PyCorvane.Flow().run(%r)\n"
              "except KeyboardInterrupt:\n"
              "    print('run interrupted', flush=True)\n" % flow_file)
    child = start_child(script)
    try:
        target, _ = listener.accept()
        with target:
            target.settimeout(120)  # safety net only
            assert target.recv(1, socket.MSG_PEEK)  # the load request arrives; it is never answered
            child.send_signal(signal.SIGINT)
            out, err = rest_of_output(child, timeout=60)
    finally:
        listener.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert "Couldn't load flow on target, status: CANCELLED" in err, (out, err)
    assert "status: ACTIVE" not in err
    assert "run interrupted" in out, (out, err)
