"""Mistakes in flows, parameter texts and settings are named: a Warning (the flow still loads) or an
error that says which file, node, section, key or value is wrong and the closest known names."""
import os

import pytest

import PyCorvane
from flow_kit import run_child
from frame_kit import fnv1a32

GENERATOR_ID = fnv1a32("generator.g")


def write_flow(folder, processing, global_par=None, own_par=None, connections=""):
    """A flow of `processing` (node elements; "{own}" stands for the generator's own file list)
    with an optional global and own parameter text; gives (flow file, global file, own file)."""
    folder = str(folder)
    global_file = os.path.join(folder, "global.par")
    own_file = os.path.join(folder, "own.par")
    configuration = ""
    if global_par is not None:
        with open(global_file, "w") as out:
            out.write(global_par)
        configuration = "<configuration><parameters><file>global.par</file></parameters></configuration>"
    own = ""
    if own_par is not None:
        with open(own_file, "w") as out:
            out.write(own_par)
        own = "<parameters><file>own.par</file></parameters>"
    flow_file = os.path.join(folder, "flow.xml")
    with open(flow_file, "w") as out:
        out.write("<graph>%s<processing defaultImpl=\"CPP\">%s</processing><connections>%s</connections></graph>"
                  % (configuration, processing.replace("{own}", own), connections))
    return flow_file, global_file, own_file


GENERATOR = "<generator.g tapOutput=\"true\">{own}</generator.g>"
GOOD_KEYS = "[generator.g]\nNumChannels = 2;\nDataLength = 4;\nMaxFrameCount = 2;\n"


def load_output(capfd, flow_file, **keywords):
    flow = PyCorvane.Flow()
    capfd.readouterr()
    flow.load(flow_file, **keywords)
    return flow, capfd.readouterr().out


def warning_lines(out):
    return [line for line in out.splitlines() if "ignored" in line or "not found" in line]


# (case, processing, global text, own text, connections, expected texts of one line (with {flow}, {global}, {own}))
LOAD_CASES = [
    ("misspelled key in the node's own file", GENERATOR, None, GOOD_KEYS + "MaxFrameCont = 5;\n", "",
     ["Flow file {flow}: parameter file {own}, section [generator.g]: key 'MaxFrameCont' is read by no node of the "
      "section (generator node %d (generator.g)), it is ignored; closest: 'MaxFrameCount'" % GENERATOR_ID]),
    ("misspelled key in the flow's file", GENERATOR, GOOD_KEYS + "DataLenght = 4;\n", None, "",
     ["Flow file {flow}: parameter file {global}, section [generator.g]: key 'DataLenght' is read by no node",
      "closest: 'DataLength'"]),
    ("misspelled section in the flow's file", GENERATOR, "[generatr.g]\nMaxFrameCount = 2;\n" + GOOD_KEYS, None, "",
     ["Flow file {flow}: parameter file {global}: section [generatr.g] is read by no node of the flow, its keys are "
      "ignored; closest: 'generator.g'"]),
    ("section of another node in a node's own file", GENERATOR, None, GOOD_KEYS + "[generator.h]\nFPS = 2.0;\n", "",
     ["Flow file {flow}: parameter file {own} (the own file of node 'generator.g'): section [generator.h] is read by "
      "no node of the flow, its keys are ignored; closest: 'generator.g'"]),
    ("misspelled node attribute", "<generator.g tapOuput=\"true\">{own}</generator.g>", None, GOOD_KEYS, "",
     ["Flow file {flow}, line 1: attribute tapOuput='true' of node element 'generator.g' is not read, it is "
      "ignored; closest: 'tapOutput'"]),
    ("connection to a node that does not exist", GENERATOR + "<wait.w/>", None, GOOD_KEYS,
     "<generator.g><wiat.w/><wait.w/></generator.g>",
     ["Connection destination not found: wiat.w, source: generator.g (flow file {flow}, line 1: no node is named "
      "'wiat.w', the connection is skipped; closest: 'wait.w')"]),
    ("connection direction in other letters", GENERATOR + "<wait.w/>", None, GOOD_KEYS,
     "<generator.g><wait.w/></generator.g><wait.w connections=\"From\"><generator.g/></wait.w>",
     ["ignoring connection wait.w which has invalid direction 'From' specified for connections (flow file {flow}, "
      "line 1: expected 'to' or 'from', the element is skipped with its nested elements; closest: 'from')"]),
    ("unknown implementation name", "<generator.g impl=\"cpp\">{own}</generator.g>", None, GOOD_KEYS, "",
     ["Flow file {flow}, line 1: element 'generator.g' has impl='cpp', which names no implementation (CPP, MATLAB, PYTHON, "
      "JULIA); closest: 'CPP'"]),
]


@pytest.mark.parametrize("case, processing, global_par, own_par, connections, expected", LOAD_CASES,
                         ids=[c[0] for c in LOAD_CASES])
def test_load_names_each_mistake(tmp_path, capfd, case, processing, global_par, own_par, connections, expected):
    flow_file, global_file, own_file = write_flow(tmp_path, processing, global_par, own_par, connections)
    try:
        _, out = load_output(capfd, flow_file)
    except RuntimeError:
        out = capfd.readouterr().out  # a node that cannot be made: the Warning came first
    texts = [text.format(flow=flow_file, own=own_file, **{"global": global_file}) for text in expected]
    lines = [line for line in out.splitlines() if texts[0] in line]
    assert len(lines) == 1, out
    assert all(text in lines[0] for text in texts), out


def test_a_flow_without_mistakes_loads_without_a_word(tmp_path, capfd):
    # Every key the generator reads, in its own section of both files.
    keys = GOOD_KEYS + "FPS = 100.0;\nArraySemantic = \"rf_float32\";\nSignalSemantic = \"s\";\nDataType = \"float\";\n"
    flow_file, _, _ = write_flow(tmp_path, GENERATOR + "<wait.w/>", keys, keys, "<generator.g><wait.w/></generator.g>")
    _, out = load_output(capfd, flow_file)
    assert out == ""


def test_the_misspelled_key_no_longer_goes_unnoticed_and_the_flow_still_runs(tmp_path, capfd):
    # The generator stops after MaxFrameCount frames; the misspelled key is named, the run is as before.
    flow_file, _, own_file = write_flow(tmp_path, GENERATOR, None, GOOD_KEYS + "MaxFrameCont = 1;\n")
    flow, out = load_output(capfd, flow_file)
    assert "key 'MaxFrameCont'" in out
    taps = []
    flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or True)
    flow.run()
    assert taps == [GENERATOR_ID, GENERATOR_ID]


# (text given to set_parameters, expected texts of one line)
SET_CASES = [
    ("[generator.g]\nMaxFrameCont = 5;\n",
     ["Flow.set_parameters: parameter text, section [generator.g]: key 'MaxFrameCont' is read by no node of the "
      "section (generator node %d (generator.g)), it is ignored; closest: 'MaxFrameCount'" % GENERATOR_ID]),
    ("[generator.q]\nMaxFrameCount = 5;\n",
     ["Flow.set_parameters: parameter text: section [generator.q] is read by no node of the flow, its keys are "
      "ignored; closest: 'generator.g'"]),
    ("[generator.g]\nFPS = 5;\nMaxFrameCount = \"two\";\n",
     ["Parameter type mismatch: generator node %d (generator.g), key MaxFrameCount: String given, Int32 expected"
      % GENERATOR_ID]),
]


@pytest.mark.parametrize("text, expected", SET_CASES)
def test_set_parameters_names_unknown_sections_keys_and_the_node(tmp_path, capfd, text, expected):
    flow_file, _, _ = write_flow(tmp_path, GENERATOR, None, GOOD_KEYS)
    flow, _ = load_output(capfd, flow_file)
    flow.set_parameters(parameter_string=text)
    out = capfd.readouterr().out
    lines = [line for line in out.splitlines() if expected[0] in line]
    assert len(lines) == 1, out
    # Also from a file: named as the file.
    par = tmp_path / "set.par"
    par.write_text(text)
    flow.set_parameters(parameter_file=str(par))
    out = capfd.readouterr().out
    if expected[0].startswith("Flow.set_parameters: parameter text"):
        assert expected[0].replace("parameter text", "parameter file " + str(par)) in out, out
    else:
        assert expected[0] in out, out


# (case, processing, own text, connections, expected start, expected texts)
ERROR_CASES = [
    ("unknown node type", "<generatr.g/>", None, "",
     "unsupported node type generatr (node 'generatr.g' in flow file {flow}, line 1; closest: 'generator'; a plug-in type is "
     "found in the folders of CORVANE_NODE_PATH, ", []),
    ("unknown implementation", "<generator.g impl=\"cpp\">{own}</generator.g>", GOOD_KEYS, "",
     "unsupported node implementation type 'cpp' (node 'generator.g' in flow file {flow}, line 1: 'generator.g' has "
     "impl='cpp', expected CPP, MATLAB, PYTHON or JULIA; closest: 'CPP')", []),
    ("cycle", GENERATOR + "<wait.a/><wait.b/>", GOOD_KEYS,
     "<generator.g><wait.a/></generator.g><wait.a><wait.b/></wait.a><wait.b><wait.a/></wait.b>",
     "The graph must be a DAG. The connections form a cycle: wait.a -> wait.b -> wait.a (flow file {flow}, line 1: "
     "wait.a -> wait.b; line 1: wait.b -> wait.a)", []),
    ("unknown process policy", "<generator.g processPolicy=\"AnyParents\">{own}</generator.g>", GOOD_KEYS, "",
     "Unknown process policy 'AnyParents' (node 'generator.g' in flow file {flow}, line 1: expected AllParents or "
     "AnyParent; closest: 'AnyParent', 'AllParents')", []),
    ("a node's refusal", GENERATOR, "[generator.g]\nFPS = 0.0;\n", "",
     "Error setting parameters: Generator node %d (generator.g): FPS = 0 refused" % GENERATOR_ID, []),
    ("negative count", GENERATOR, "[generator.g]\nDataLength = -3;\n", "",
     "Error setting parameters: bad numeric conversion: negative overflow (Node 'generator.g' (id %d), key DataLength, "
     "value -3)" % GENERATOR_ID, []),
]


@pytest.mark.parametrize("case, processing, own_par, connections, expected", [c[:5] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_errors_name_the_file_node_key_and_value(tmp_path, case, processing, own_par, connections, expected):
    flow_file, _, _ = write_flow(tmp_path, processing, None, own_par, connections)
    with pytest.raises(Exception) as raised:
        PyCorvane.Flow().load(flow_file)
    assert str(raised.value).startswith(expected.format(flow=flow_file)), str(raised.value)
    # Every failed load raises the one type Flow.load says it raises.
    assert type(raised.value) is RuntimeError, repr(raised.value)


def test_a_truncated_compiled_flow_is_named(tmp_path):
    flow_file, _, _ = write_flow(tmp_path, GENERATOR, None, GOOD_KEYS)
    compiled = str(tmp_path / "flow.cvl")
    PyCorvane.Flow().load(flow_file, outputCVL=compiled)
    data = open(compiled, "rb").read()
    with open(compiled, "wb") as out:
        out.write(data[:len(data) // 2])
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(compiled)
    assert str(raised.value).startswith("Buffer integrity verification has failed. File %s (%d bytes) is truncated"
                                        % (compiled, len(data) // 2)), str(raised.value)


@pytest.mark.parametrize("keywords, ignored", [
    ({"vars": "frames=3", "scope": "missing-scope.xml"}, "scope, vars do not apply to it and are ignored; the scope "
                                                         "file {scope} does not exist"),
    ({"scope": "{flow}"}, "scope does not apply to it and is ignored"),
    ({"includeFlows": "pre.xml", "outputDOT": "g.dot"}, "includeFlows, outputDOT do not apply to it and are ignored"),
    ({}, None),
])
def test_keywords_a_compiled_flow_does_not_read_are_named(tmp_path, capfd, monkeypatch, keywords, ignored):
    monkeypatch.chdir(tmp_path)
    flow_file, _, _ = write_flow(tmp_path, GENERATOR, None, GOOD_KEYS)
    compiled = str(tmp_path / "flow.cvl")
    PyCorvane.Flow().load(flow_file, outputCVL=compiled)
    keywords = {key: value.format(flow=flow_file) for key, value in keywords.items()}
    _, out = load_output(capfd, compiled, **keywords)
    expected = [] if ignored is None else [
        "Flow file %s is a compiled flow, which holds its variables, parameters and graph: " % compiled +
        ignored.format(scope=tmp_path / "missing-scope.xml")]
    assert out.splitlines() == expected
    assert not (tmp_path / "g.dot").exists()


@pytest.mark.parametrize("value, expected", [
    ("Degub", "CORVANE_REPORTING_LEVEL='Degub' names no level (Error, Warning, Info, Debug, Debug1, Debug2, Debug3, "
              "Everything); closest: 'Debug': every message is reported"),
    ("Warning", None),
    ("Everything", None),
])
def test_an_unknown_reporting_level_is_named(tmp_path, value, expected):
    flow_file, _, _ = write_flow(tmp_path, GENERATOR, None, GOOD_KEYS)
    child = run_child("import PyCorvane\nPyCorvane.Flow().load(%r)\n" % flow_file, CORVANE_REPORTING_LEVEL=value)
    assert child.returncode == 0, child.stderr
    named = [line for line in child.stdout.splitlines() if line.startswith("CORVANE_REPORTING_LEVEL=")]
    assert named == ([expected] if expected else []), child.stdout


def test_a_run_failure_whose_text_names_no_node_is_given_the_node():
    # fileSource.src cannot open its recording, and the file error names the file, not the node: an
    # Error line names the node as the flow does.
    from flow_kit import MISSING_RECORDING_FLOW
    child = run_child("import PyCorvane\ntry:\n    PyCorvane.Flow().run(%r)\nexcept Exception:\n    pass\n"
                      % MISSING_RECORDING_FLOW)
    named = [line for line in child.stdout.splitlines()
             if line.startswith("BuildUp of fileSource node %d (fileSource.src) failed: " % fnv1a32("fileSource.src"))]
    assert len(named) == 1 and named[0].endswith("no-such-recording.bin"), child.stdout


def test_an_unbraced_list_read_as_a_row_names_the_node_section_and_file(tmp_path, capfd):
    # The detection node's Doppler band written without braces: a column [4, 1], of which the row
    # of four values takes the first alone.
    detection = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "flows", "integration",
                             "detection", "params")
    with open(os.path.join(detection, "rangedoppler.par")) as chain:
        (tmp_path / "rangedoppler.par").write_text(chain.read())
    par = tmp_path / "detect.par"
    par.write_text("[clusters]\nDopplerMinMax = -32.0, -2.0, 2.0, 31.0;\n")
    flow_file = tmp_path / "flow.xml"
    flow_file.write_text('<graph><processing defaultImpl="CPP"><generator.g/><thresholdAndCluster2D.detect '
                         'section="rd_slow clusters"><parameters><file>rangedoppler.par</file><file>detect.par</file>'
                         '</parameters></thresholdAndCluster2D.detect></processing><connections>'
                         '<generator.g to="thresholdAndCluster2D.detect"/></connections></graph>')
    _, out = load_output(capfd, str(flow_file), vars="fps=64.0")
    assert [line for line in out.splitlines() if "DopplerMinMax" in line] == [
        "Parameter %d.DopplerMinMax has shape [4, 1] (a column: an unbraced list a, b, c), so only its first value is "
        "read; write a row {a, b, c} for 4 values (Node 'thresholdAndCluster2D.detect' (id %d), section [clusters] of "
        "parameter file %s)" % (fnv1a32("clusters"), fnv1a32("thresholdAndCluster2D.detect"), par)], out
