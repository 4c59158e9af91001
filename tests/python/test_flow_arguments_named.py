"""Every argument of Flow's methods is judged by one rule: a value of the wrong type is a TypeError naming
the method, the argument, the type given and the type expected; a path holding a NUL byte is a ValueError
naming the argument, as Python's own open() refuses one. What an output tap answers is judged alike."""
import os

import numpy
import pytest

import PyCorvane
from flow_kit import GENERATOR_FLOW, GENERATOR_ID, generator_vars

VARS = generator_vars(3, 2)


def loaded():
    flow = PyCorvane.Flow()
    flow.load(GENERATOR_FLOW, vars=VARS)
    return flow


# (call on a Flow, whether it needs a loaded one, the TypeError's text)
WRONG_TYPES = {
    "load graph_file": (lambda f: f.load(5), False, "Flow.load(): graph_file must be str, not int"),
    "load graph_file None": (lambda f: f.load(None), False, "Flow.load(): graph_file must be str, not None"),
    "load scope": (lambda f: f.load(GENERATOR_FLOW, scope=5), False, "Flow.load(): scope must be str, not int"),
    "load vars None": (lambda f: f.load(GENERATOR_FLOW, vars=None), False, "Flow.load(): vars must be str, not None"),
    "load includeFlows": (lambda f: f.load(GENERATOR_FLOW, includeFlows=["a.xml"]), False,
                          "Flow.load(): includeFlows must be str, not list"),
    "load includeFlowIds": (lambda f: f.load(GENERATOR_FLOW, includeFlowIds=1.5), False,
                            "Flow.load(): includeFlowIds must be str, not float"),
    "load augment": (lambda f: f.load(GENERATOR_FLOW, augment=object()), False,
                     "Flow.load(): augment must be str, not object"),
    "load outputCVL": (lambda f: f.load(GENERATOR_FLOW, outputCVL=True), False,
                       "Flow.load(): outputCVL must be str, not bool"),
    "load outputDOT": (lambda f: f.load(GENERATOR_FLOW, outputDOT=None), False,
                       "Flow.load(): outputDOT must be str, not None"),
    "run graph_file": (lambda f: f.run(7), False, "Flow.run(): graph_file must be str, not int"),
    "run scope": (lambda f: f.run(GENERATOR_FLOW, scope=5), False, "Flow.run(): scope must be str, not int"),
    "run vars of a loaded flow": (lambda f: f.run(vars=3), True, "Flow.run(): vars must be str, not int"),
    "set_parameters parameter_file": (lambda f: f.set_parameters(parameter_file=3), True,
                                      "Flow.set_parameters(): parameter_file must be str, not int"),
    "set_parameters parameter_string": (lambda f: f.set_parameters(parameter_string={"a": 1}), True,
                                        "Flow.set_parameters(): parameter_string must be str, not dict"),
    "set_output_tap": (lambda f: f.set_output_tap(5), True,
                       "Flow.set_output_tap(): callback must be a callable (node_id, frame) -> bool, or None, not int"),
    "set_output_tap text": (lambda f: f.set_output_tap("tap"), True,
                            "Flow.set_output_tap(): callback must be a callable (node_id, frame) -> bool, or None, "
                            "not str"),
}


@pytest.mark.parametrize("call, needs_flow, text", WRONG_TYPES.values(), ids=WRONG_TYPES.keys())
def test_an_argument_of_the_wrong_type_is_a_type_error_naming_it(call, needs_flow, text):
    flow = loaded() if needs_flow else PyCorvane.Flow()
    with pytest.raises(TypeError) as raised:
        call(flow)
    assert str(raised.value) == text
    if needs_flow:  # refused before anything happened: the loaded flow still runs
        taps = []
        flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or True)
        flow.run()
        assert taps == [GENERATOR_ID] * 2


def test_text_given_as_bytes_is_taken_as_before():
    flow = PyCorvane.Flow()
    flow.load(GENERATOR_FLOW.encode(), vars=VARS.encode())
    flow.set_parameters(parameter_string=bytearray(b"[generator.g] MaxFrameCount = 1;"))
    taps = []
    flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or True)
    flow.run()
    assert taps == [GENERATOR_ID]


TAP = "the output tap returned %s for generator node %d (generator.g), where a bool is expected: True goes on, " \
      "False ends that node's data"


@pytest.mark.parametrize("answer, type_name", [
    ("yes", "str"),
    ([1], "list"),
    (numpy.array([1, 0]), "numpy.ndarray"),
    ({"go": True}, "dict"),
])
def test_a_tap_answer_that_is_no_bool_ends_the_run_naming_the_tap_and_its_type(capfd, answer, type_name):
    flow = loaded()
    flow.set_output_tap(lambda node_id, frame: answer)
    with pytest.raises(PyCorvane.RunError) as raised:
        flow.run()
    text = TAP % (type_name, GENERATOR_ID)
    assert str(raised.value) == "Unknown std::exception " + text
    assert text in capfd.readouterr().err


@pytest.mark.parametrize("answer, frames", [(1, 2), (numpy.bool_(True), 2), (numpy.array([1]), 2), (0, 1)])
def test_a_tap_answer_taken_as_a_bool_stays_taken(answer, frames):
    flow = loaded()
    taps = []
    flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or answer)
    flow.run()
    assert len(taps) == frames


# The path arguments: a NUL byte would end the path for the system, which would read or write
# another file than the one given.
NUL = "\0anything"
NUL_PATHS = {
    "load graph_file": (lambda f, d: f.load(GENERATOR_FLOW + NUL, vars=VARS), False, "Flow.load", "graph_file"),
    "load scope": (lambda f, d: f.load(GENERATOR_FLOW, vars=VARS, scope=os.path.join(d, "scope.xml") + NUL), False,
                   "Flow.load", "scope"),
    "load includeFlows": (lambda f, d: f.load(GENERATOR_FLOW, vars=VARS, includeFlows=GENERATOR_FLOW + NUL), False,
                          "Flow.load", "includeFlows"),
    "load augment": (lambda f, d: f.load(GENERATOR_FLOW, vars=VARS, augment=os.path.join(d, "aug.xml") + NUL), False,
                     "Flow.load", "augment"),
    "load outputCVL": (lambda f, d: f.load(GENERATOR_FLOW, vars=VARS, outputCVL=os.path.join(d, "out.cvl") + NUL),
                       False, "Flow.load", "outputCVL"),
    "load outputDOT": (lambda f, d: f.load(GENERATOR_FLOW, vars=VARS, outputDOT=os.path.join(d, "out.dot") + NUL),
                       False, "Flow.load", "outputDOT"),
    "load graph_file as bytes": (lambda f, d: f.load(GENERATOR_FLOW.encode() + b"\0", vars=VARS), False, "Flow.load",
                                 "graph_file"),
    "run graph_file": (lambda f, d: f.run(GENERATOR_FLOW + NUL, vars=VARS), False, "Flow.run", "graph_file"),
    "run outputCVL": (lambda f, d: f.run(GENERATOR_FLOW, vars=VARS, outputCVL=os.path.join(d, "out.cvl") + NUL),
                      False, "Flow.run", "outputCVL"),
    "set_parameters parameter_file": (lambda f, d: f.set_parameters(os.path.join(d, "set.par") + NUL), True,
                                      "Flow.set_parameters", "parameter_file"),
}


@pytest.mark.parametrize("call, needs_flow, method, name", NUL_PATHS.values(), ids=NUL_PATHS.keys())
def test_a_path_with_a_nul_byte_is_a_value_error_naming_it(tmp_path, call, needs_flow, method, name):
    folder = str(tmp_path)
    # Files of the names the paths hold before the NUL byte: what a cut path would read.
    (tmp_path / "scope.xml").write_text("<scope/>")
    (tmp_path / "aug.xml").write_text('<graph xmlns:aug="urn:quillon:corvane:graph:augment:1.0"/>')
    (tmp_path / "set.par").write_text("[generator.g] MaxFrameCount = 1;")
    flow = loaded() if needs_flow else PyCorvane.Flow()
    with pytest.raises(ValueError) as raised:
        call(flow, folder)
    assert str(raised.value) == "%s(): embedded null byte in %s" % (method, name)
    assert sorted(os.listdir(folder)) == ["aug.xml", "scope.xml", "set.par"]  # nothing written
    if needs_flow:  # the loaded flow is as it was: its two frames
        taps = []
        flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or True)
        flow.run()
        assert taps == [GENERATOR_ID] * 2
    else:  # nothing was loaded
        with pytest.raises(RuntimeError, match="^flow must be loaded to set output tap$"):
            flow.set_output_tap(None)


def test_the_documented_exceptions_are_in_the_docstrings():
    assert "TypeError" in PyCorvane.Flow.load.__doc__ and "NUL" in PyCorvane.Flow.load.__doc__
    assert "TypeError" in PyCorvane.Flow.set_output_tap.__doc__
