"""How Flow methods fail: ValueError for bad arguments, RuntimeError for state and load errors."""
import pytest

import PyCorvane
from flow_kit import (BAD_MODE_FLOW, GENERATOR_FLOW, MAIN_FLOW, MAIN_SCOPE, MAIN_VARS, generator_vars)


def loaded(flow_file=GENERATOR_FLOW, **kwargs):
    flow = PyCorvane.Flow()
    flow.load(flow_file, **(kwargs or {"vars": generator_vars(3, 2)}))
    return flow


def taps_of_run(flow):
    taps = []
    flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or True)
    flow.run()
    return taps


def raises_exactly(error, text, call, *args, **kwargs):
    with pytest.raises(error) as raised:
        call(*args, **kwargs)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value) == text
    return raised.value


@pytest.mark.parametrize("call, error, text", [
    (lambda f: f.load(""), ValueError, "flow must be specified"),
    (lambda f: f.run(), ValueError, "flow must be loaded or specified to call run"),
    (lambda f: f.run(""), ValueError, "flow must be loaded or specified to call run"),
    (lambda f: f.set_parameters(parameter_string="[a] b = 1;"), RuntimeError, "flow must be loaded to set parameters"),
    (lambda f: f.set_parameters(), RuntimeError, "flow must be loaded to set parameters"),
    (lambda f: f.set_output_tap(lambda i, frame: True), RuntimeError, "flow must be loaded to set output tap"),
    (lambda f: f.set_output_tap(None), RuntimeError, "flow must be loaded to set output tap"),
])
def test_empty_flow_refuses(call, error, text):
    raises_exactly(error, text, call, PyCorvane.Flow())


def test_set_parameters_needs_a_file_or_a_string():
    raises_exactly(ValueError, "parFile or parString argument must be specified", loaded().set_parameters)
    raises_exactly(ValueError, "parFile or parString argument must be specified", loaded().set_parameters, "", "")


@pytest.mark.parametrize("call", [
    lambda f: f.load(),
    lambda f: f.load(5),
    lambda f: f.load(graph_file=None),
    lambda f: f.set_parameters(parameter_file=3),
    lambda f: f.set_output_tap(),
    lambda f: f.set_output_tap(5),
    lambda f: f.set_output_tap("not callable"),
    lambda f: f.run(7),
])
def test_arguments_that_do_not_fit_the_signature_are_type_errors(call):
    with pytest.raises(TypeError):
        call(PyCorvane.Flow())


@pytest.mark.parametrize("kwargs, error, text", [
    ({"includeFlows": "a.xml b.xml", "includeFlowIds": "n1 n2 n3"}, ValueError,
     "Invalid arguments. IDs do not match with the flows provided."),
    ({"includeFlows": "a.xml", "augment": "augment.xml"}, ValueError,
     "Invalid arguments. include-flows & include-flow-ids not supported, provided graph augment."),
    ({"vars": 5}, TypeError, "Flow.load(): vars must be str, not int"),
    ({"scope": ["s.xml"]}, TypeError, "Flow.load(): scope must be str, not list"),
])
def test_refused_command_line(kwargs, error, text):
    raises_exactly(error, text, PyCorvane.Flow().load, MAIN_FLOW, **kwargs)


@pytest.mark.parametrize("graph_file", ["--bogus", "-x"])
def test_unknown_option_is_a_runtime_error(graph_file):
    raises_exactly(RuntimeError, None, PyCorvane.Flow().load, graph_file)


@pytest.mark.parametrize("graph_file, printed", [("--help", "Corvane CLI"), ("-v", "Corvane 6.4.139\n")])
def test_help_and_version_requests_print_then_fail(capfd, graph_file, printed):
    raises_exactly(ValueError, "argument parser error", PyCorvane.Flow().load, graph_file)
    assert printed in capfd.readouterr().out
    raises_exactly(ValueError, "argument parser error", PyCorvane.Flow().run, graph_file)
    assert printed in capfd.readouterr().out


KNOWN_KEYWORDS = "Known keywords: scope, includeFlows, includeFlowIds, augment, outputCVL, outputDOT, vars"


@pytest.mark.parametrize("method, kwargs, text", [
    ("load", {"var": "a=1"}, "Flow.load() got an unexpected keyword argument 'var'; did you mean 'vars'? "),
    ("load", {"scpoe": "s.xml"}, "Flow.load() got an unexpected keyword argument 'scpoe'; did you mean 'scope'? "),
    ("load", {"outputcvl": "x"}, "Flow.load() got an unexpected keyword argument 'outputcvl'; did you mean "
                                 "'outputCVL'? "),
    ("load", {"vars": "a=1", "other": [1]}, "Flow.load() got an unexpected keyword argument 'other'. "),
    ("run", {"Scope": 4}, "Flow.run() got an unexpected keyword argument 'Scope'; did you mean 'scope'? "),
])
def test_unknown_keywords_are_type_errors_naming_the_known_ones(method, kwargs, text):
    flow = loaded()
    raises_exactly(TypeError, text + KNOWN_KEYWORDS, getattr(flow, method), GENERATOR_FLOW, **kwargs)
    # Refused before anything happened: the loaded flow is still there and runs.
    assert len(taps_of_run(flow)) == 2


def test_refused_command_line_keeps_the_loaded_flow():
    flow = loaded()
    raises_exactly(RuntimeError, None, flow.load, "--bogus")
    raises_exactly(ValueError, None, flow.load, MAIN_FLOW, includeFlows="a", augment="b")
    assert len(taps_of_run(flow)) == 2


@pytest.mark.parametrize("flow_file, kwargs, text", [
    ("no-such-flow.xml", {}, "Error while opening flow file"),
    ("no-such-flow.cvl", {}, "no-such-flow.cvl"),
    (MAIN_FLOW, {"scope": "no-such-scope.xml", "vars": MAIN_VARS}, "Error while opening scope file"),
    (MAIN_FLOW, {"scope": MAIN_SCOPE}, "wait.par syntax error in line 4:"),  # no vars: "WaitMS = ;"
    (BAD_MODE_FLOW, {}, "Unrecognized mode. Should be Continue or Break."),  # fails while delivering
])
def test_failed_load_leaves_the_flow_empty(flow_file, kwargs, text):
    flow = loaded()
    error = raises_exactly(RuntimeError, None, flow.load, flow_file, **kwargs)
    assert text in str(error)
    # Nothing of the earlier flow, nor of the half-built one, is left to run.
    raises_exactly(ValueError, "flow must be loaded or specified to call run", flow.run)
    raises_exactly(RuntimeError, "flow must be loaded to set parameters", flow.set_parameters, "x.par")


def test_failed_load_in_run_raises_before_anything_runs():
    flow = PyCorvane.Flow()
    error = raises_exactly(RuntimeError, None, flow.run, BAD_MODE_FLOW)
    assert "Unrecognized mode" in str(error)
    raises_exactly(ValueError, "flow must be loaded or specified to call run", flow.run)


def test_missing_parameter_file_names_it(tmp_path):
    missing = str(tmp_path / "missing.par")
    error = raises_exactly(RuntimeError, None, loaded().set_parameters, missing)
    assert missing in str(error)


@pytest.mark.parametrize("content", [
    b"",                          # nothing: no set is delivered
    b"\x01\x02\x03",              # shorter than a size prefix
    b"\x10\x00\x00\x00abc",       # a size prefix past the end
    b"\x08\x00\x00\x00" + b"\xff" * 8,  # a set that does not verify
    b"\xfc\xff\xff\xff" + b"\x00" * 12,  # a size that wraps 32-bit arithmetic
])
def test_corrupt_binary_parameter_file_is_refused(tmp_path, content):
    path = tmp_path / "corrupt.parb"
    path.write_bytes(content)
    flow = loaded()
    if content:
        error = raises_exactly(RuntimeError, None, flow.set_parameters, str(path))
        assert str(error) in ("FB buffer verify failed", "FB buffer is incomplete")
    else:
        flow.set_parameters(str(path))
    assert len(taps_of_run(flow)) == 2  # the flow is unharmed


def test_parameter_text_with_a_syntax_error_is_a_runtime_error():
    raises_exactly(RuntimeError, None, loaded().set_parameters, parameter_string="[generator.g] MaxFrameCount = ;")


def test_parameter_refused_by_a_node_is_a_runtime_error():
    flow = loaded(MAIN_FLOW, scope=MAIN_SCOPE, vars=MAIN_VARS)
    error = raises_exactly(RuntimeError, None, flow.set_parameters, parameter_string='[wait.w] Mode = "Sideways";')
    assert "Unrecognized mode" in str(error)


def test_exception_in_the_tap_is_printed_then_raised_as_itself(capfd):
    raised = []

    def tap(node_id, frame):
        raised.append(ValueError("tap gave up"))
        raise raised[-1]

    flow = loaded()
    flow.set_output_tap(tap)
    with pytest.raises(ValueError) as caught:
        flow.run()
    assert caught.value is raised[0] and len(raised) == 1
    assert caught.traceback[-1].name == "tap"  # the script's own frame is kept
    err = capfd.readouterr().err
    assert err.startswith("Unknown std::exception ") and "tap gave up" in err and err.endswith("\n")
    # The run failure stays reachable as the context, with the printed text.
    context = caught.value.__context__
    assert type(context) is PyCorvane.RunError and str(context) == err.rstrip("\n")
    raises_exactly(ValueError, "flow must be loaded or specified to call run", flow.run)


def test_tap_answer_that_is_no_bool_is_printed_then_raised(capfd):
    flow = loaded()
    flow.set_output_tap(lambda node_id, frame: "yes")
    error = raises_exactly(PyCorvane.RunError, None, flow.run)
    err = capfd.readouterr().err
    assert err.startswith("Unknown std::exception ") and str(error) == err.rstrip("\n")
    assert isinstance(error, RuntimeError)


def test_tap_answering_false_ends_the_run_without_raising():
    flow = loaded()
    flow.set_output_tap(lambda node_id, frame: False)
    assert flow.run() is None


def test_running_flow_cannot_be_replaced_from_its_tap():
    flow = loaded()
    refused = []

    def tap(node_id, frame):
        for call in (lambda: flow.load(MAIN_FLOW), lambda: flow.run(MAIN_FLOW), lambda: flow.set_output_tap(None)):
            with pytest.raises(RuntimeError, match="while the flow is running"):
                call()
            refused.append(True)
        return True

    flow.set_output_tap(tap)
    flow.run()
    assert len(refused) == 6


def test_parameters_set_from_the_tap_of_a_running_flow_are_refused():
    # Nodes derive tables from their settings at build-up; a set arriving half-way through a pass
    # would meet them stale. Set parameters before the run, or publish a set from a node.
    flow = loaded(vars=generator_vars(3, 5))
    texts = []

    def tap(node_id, frame):
        with pytest.raises(RuntimeError) as refused:
            flow.set_parameters(parameter_string="[generator.g] DataLength = 4;")
        texts.append(str(refused.value))
        return len(texts) < 3

    flow.set_output_tap(tap)
    assert flow.run() is None
    assert texts == ["cannot set parameters while the flow is running"] * 3
