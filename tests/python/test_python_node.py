"""Python-class nodes in flows: binding a class by its dotted name, the life-cycle calls, the injected
publish_parameters and add_syncpoint, and frames crossing between Python and C++ nodes.

Every flow test runs with PyCorvane's Flow and with _corvane_pynode_testing's MiniFlow, a test-only
driver of the same load, tap and run road (Flow's keyword arguments aside)."""
import gc
import os
import sys

import numpy
import pytest

import PyCorvane
import _corvane_pynode_testing as testing
from conftest import SANITIZED_RUN
from flow_kit import run_child, run_interleaved
from pynodes import nodes

FLOWS = os.path.join(os.path.dirname(__file__), "..", "data", "flows", "pynodes")

NOT_LOADED = "could not assign python module and/or class from flow node name (not loaded)"
EMPTY = "could not assign python module and/or class from flow node name (empty)"
NO_PROCESS = "Python node class must have process method"
BAD_FIRST_LEAF = ("Could not make VariantArray from list elements of that type. Try making a numpy array? Python ints "
                  "can't be discriminated on signed or unsigned, for example, while numpy array with custom set dtypes "
                  "can.")


@pytest.fixture(params=[
    pytest.param("Flow", marks=pytest.mark.skipif(not hasattr(PyCorvane, "Flow"),
                                                  reason="PyCorvane.Flow is not bound yet")),
    "MiniFlow",
])
def make_flow(request):
    return getattr(PyCorvane, "Flow", None) if request.param == "Flow" else testing.MiniFlow


@pytest.fixture(autouse=True)
def fresh_events():
    nodes.reset()
    yield
    nodes.reset()


class Taps:
    """An output tap keeping (node id, plain frame) of every tapped frame."""

    def __init__(self):
        self.frames = []

    def __call__(self, node_id, frame):
        self.frames.append((node_id, nodes.frame_plain(frame)))
        return True

    def of(self, node_name):
        node_id = nodes.fnv1a32(node_name)
        return [frame for tapped_id, frame in self.frames if tapped_id == node_id]


def run_flow(make_flow, path):
    flow = make_flow()
    taps = Taps()
    flow.load(path)
    flow.set_output_tap(taps)
    flow.run()
    return flow, taps


def run_failing_flow(make_flow, path, error):
    """run_flow for a run that fails: the taps and what the run raised (an `error`)."""
    flow = make_flow()
    taps = Taps()
    flow.load(path)
    flow.set_output_tap(taps)
    with pytest.raises(error) as caught:
        flow.run()
    return taps, caught


def fixture_flow(name):
    return os.path.join(FLOWS, name + ".xml")


def write_flow(folder, processing, connections="", parameters=True):
    """A flow file in `folder` with the given node and connection elements; with `parameters`, a
    global parameter file that every node receives at load (so Python nodes are bound then)."""
    configuration = ""
    if parameters:
        (folder / "global.par").write_text("[global]\nLevel = 1;\n")
        configuration = "<configuration><parameters><file>global.par</file></parameters></configuration>"
    path = folder / "flow.xml"
    path.write_text('<?xml version="1.0" encoding="utf-8"?>\n<graph>%s<processing defaultImpl="CPP">%s</processing>'
                    "<connections>%s</connections></graph>\n" % (configuration, processing, connections))
    return str(path)


def python_node(name, attributes=""):
    return '<%s impl="PYTHON" %s/>' % (name, attributes)


# ---- frames between Python and C++ nodes -------------------------------------------------------


def test_python_root_frames_reach_a_tapped_sink_through_a_cpp_passthrough(make_flow):
    _, taps = run_flow(make_flow, fixture_flow("passthrough"))
    tapped = taps.of("pynodes.nodes.Echo.sink")
    # The run ends when the root returns end of data: one frame per call before it.
    assert len(tapped) == len(taps.frames) == nodes.FRAMES
    for k, frame in enumerate(tapped):
        assert nodes.differences(frame, nodes.source_plain(k)) == [], k
    assert nodes.events("teardown") == [("teardown",), ("teardown",)]


# ---- binding a class by its dotted name --------------------------------------------------------

MODULES = {
    "corvane_syntax_error": "def broken(:\n",
    "corvane_import_error": "from pynodes import nodes\nnodes.EVENTS.append(('module', 'imported'))\n"
                            "raise ImportError('not this way')\n",
    "corvane_imports_missing": "from pynodes import nodes\nnodes.EVENTS.append(('module', 'imported'))\n"
                               "import corvane_no_such_package\n",
    "corvane_raising_class": "class Cls:\n    def __init__(self, name):\n        raise ValueError('refused ' + name)\n",
    # classes as a node writer gets them wrong
    "corvane_taps": '''
from PyCorvane import ProcessResult


class Printer:
    def __init__(self, name):
        pass

    def process(self, frames):
        return None, ProcessResult.EndOfData


class Misspelt:
    def __init__(self, name):
        pass

    def proces(self, frames):
        return None, ProcessResult.EndOfData


class NearMisses(Printer):
    def setParameters(self, context, parameter_set, sections):
        raise AssertionError("not called")

    def build_up(self):
        raise AssertionError("not called")

    def tear_down(self):
        raise AssertionError("not called")


class Related(Printer):
    """Methods of names near the called ones that are no slips of them."""

    def reset_parameters(self):
        pass

    def build(self):
        pass

    def tear(self):
        pass
''',
    # mistakes of a node writer, each met at its first pass behind a generator
    "corvane_mistakes": '''
from PyCorvane import ProcessResult


class Node:
    def __init__(self, name):
        self.name = name


class FrameAlone(Node):
    def process(self, frames):
        return frames[0]


class FrameAndTrue(Node):
    def process(self, frames):
        return frames[0], True


def as_a_function(name):
    pass


class Indexed(Node):
    """Reads frames[INDEX[its instance name]]."""

    INDEX = {"by_signal": "generated", "negative": -1, "past": 1}

    def process(self, frames):
        return frames[self.INDEX[self.name.rsplit(".", 1)[1]]], ProcessResult.Continue


class Returns(Node):
    """Returns FRAMES[its instance name]."""

    FRAMES = {"int_signals": {"signals": [1, 2]}, "int_state": {"state_changes": 5},
              "none_values": {"signals": {"peaks": {"bin": None}}},
              "large_int": {"signals": {"peaks": {"bin": [1, 2 ** 40]}}},
              "empty_list": {"signals": {"peaks": {"bin": []}}}}

    def process(self, frames):
        return self.FRAMES[self.name.rsplit(".", 1)[1]], ProcessResult.Continue


class PublishesNone(Node):
    def process(self, frames):
        self.publish_parameters({"control": {"Gain": None}})
        return None, ProcessResult.Continue


class GivesInput(Node):
    """Gives a part of its input frame where an array's values belong: PART[its instance name]."""

    PART = {"signal": lambda frame: frame["generated"], "frame": lambda frame: frame, "published": lambda frame: frame}

    def process(self, frames):
        values = self.PART[self.name.rsplit(".", 1)[1]](frames[0])
        if self.name.endswith(".published"):
            self.publish_parameters({"control": {"Gain": values}})
            return None, ProcessResult.Continue
        return {"signals": {"out": {"values": values}}}, ProcessResult.Continue
''',
}

# (node name, error type, text it contains, times the module ran)
BINDING_FAILURES = {
    "class without process": ("pynodes.nodes.NoProcess", Exception, NO_PROCESS, None),
    "missing module": ("corvane_no_such_module.Cls", Exception, NOT_LOADED, None),
    # The retry imports the package and looks for a class named like the missing module.
    "missing module below a package": ("pynodes.no_such_module.Cls", Exception, "no_such_module", None),
    "empty class part": ("pynodes.", Exception, EMPTY, None),
    "missing class": ("pynodes.nodes.NoSuchClass", Exception, "NoSuchClass", None),
    "syntax error at once": ("corvane_syntax_error.Cls", SyntaxError, "", None),
    "import error at once": ("corvane_import_error.Cls", ImportError, "not this way", 1),
    "missing package inside the module": ("corvane_imports_missing.Cls", Exception, NOT_LOADED, 2),
    "constructor raises": ("corvane_raising_class.Cls", ValueError, "refused corvane_raising_class.Cls", None),
}


@pytest.fixture
def node_modules(tmp_path, monkeypatch):
    folder = tmp_path / "modules"
    folder.mkdir()
    for name, text in MODULES.items():
        (folder / (name + ".py")).write_text(text)
    monkeypatch.syspath_prepend(str(folder))
    yield
    for name in MODULES:
        sys.modules.pop(name, None)


@pytest.mark.parametrize("name, error, text, imports", BINDING_FAILURES.values(), ids=BINDING_FAILURES.keys())
def test_class_binding_failures_end_the_load(make_flow, tmp_path, node_modules, name, error, text, imports):
    path = write_flow(tmp_path, python_node(name))
    with pytest.raises(error) as raised:
        make_flow().load(path)
    assert text in str(raised.value)
    if error is Exception:  # the node's own texts, not a Python error of the script: a failure to set up
        assert isinstance(raised.value, RuntimeError) and not isinstance(raised.value, (ImportError, AttributeError))
    if imports is not None:
        assert nodes.events("imported") == [("imported",)] * imports


def test_python_node_host_without_a_name_binds_no_class(make_flow, tmp_path):
    path = write_flow(tmp_path, "<pythonNodeHost.host/>")
    with pytest.raises(Exception, match=r"\(empty\)"):
        make_flow().load(path)


def test_instance_part_of_the_name_falls_back_to_the_module_and_names_the_instance(make_flow, tmp_path):
    name = "pynodes.nodes.Recorder.left"
    flow = make_flow()
    flow.load(write_flow(tmp_path, python_node(name)))
    # Bound at load, by the global parameter set, with the node's own section.
    assert [event for event in nodes.EVENTS if event[0] == name] == [
        (name, "init"), (name, "set_parameters", "", [nodes.fnv1a32(name)])]
    flow.run()
    assert nodes.events("buildup") == [("buildup",)]
    assert nodes.events("process") == [("process",)]
    assert nodes.events("teardown") == [("teardown",)]


def test_node_without_parameters_is_bound_at_build_up(make_flow, tmp_path):
    flow = make_flow()
    flow.load(write_flow(tmp_path, python_node("pynodes.nodes.Recorder.late"), parameters=False))
    assert nodes.EVENTS == []
    flow.run()
    assert [event[1] for event in nodes.EVENTS] == ["init", "buildup", "process", "teardown"]


def test_class_with_only_process_runs(make_flow, tmp_path, capfd):
    flow = make_flow()
    flow.load(write_flow(tmp_path, python_node("pynodes.nodes.OnlyProcess")))
    flow.run()
    assert nodes.EVENTS == [("pynodes.nodes.OnlyProcess", "process")]
    assert "exception" not in capfd.readouterr().err


# ---- results of process ------------------------------------------------------------------------

RETURN_PAIR = "end process with return frame, ProcessResult.Continue (or return None, ProcessResult.Break for no frame)"
BAD_RESULTS = {
    "swapped": "(ProcessResult.Continue, a dict of 0 items); its second item must be a ProcessResult, not dict; the "
               "frame comes first: " + RETURN_PAIR,
    "int": "(a dict of 0 items, 0); its second item must be a ProcessResult, not int: " + RETURN_PAIR,
    "short": "a tuple of 1 item; expected a sequence (frame, ProcessResult): " + RETURN_PAIR,
    "none": "(a dict of 0 items, None); its second item must be a ProcessResult, not None: " + RETURN_PAIR,
    "no_member": "ProcessResult 99, which is no member of ProcessResult (its members: Continue = 0, Break = 1, "
                 "EndOfData = 2, EndOfSubgraphData = 3, SubgraphBreak = 4): " + RETURN_PAIR,
}


@pytest.mark.parametrize("kind, text", BAD_RESULTS.items(), ids=BAD_RESULTS.keys())
def test_malformed_process_result_ends_the_run_and_tears_down_once(make_flow, tmp_path, capfd, kind, text):
    name = "pynodes.nodes.BadResult." + kind
    flow_file = write_flow(tmp_path, python_node(name, 'tapOutput="true"'))
    taps, caught = run_failing_flow(make_flow, flow_file, RuntimeError)
    err = capfd.readouterr().err
    line = "Unknown std::exception Python node %s (flow file %s, node %d): process returned %s" % (
        name, flow_file, nodes.fnv1a32(name), text)
    assert line + "\n" in err and str(caught.value).rstrip("\n") == line
    assert taps.frames == []  # the node's record was not written
    assert nodes.events("process") == [("process",)]
    assert nodes.events("teardown") == [("teardown",)]


def test_a_process_result_is_made_of_a_member_value_only():
    assert [PyCorvane.ProcessResult(value) for value in range(5)] == [
        PyCorvane.ProcessResult.Continue, PyCorvane.ProcessResult.Break, PyCorvane.ProcessResult.EndOfData,
        PyCorvane.ProcessResult.EndOfSubgraphData, PyCorvane.ProcessResult.SubgraphBreak]
    with pytest.raises(ValueError) as raised:
        PyCorvane.ProcessResult(99)
    assert str(raised.value) == ("99 is not a valid ProcessResult (its members: Continue = 0, Break = 1, EndOfData = 2, "
                                 "EndOfSubgraphData = 3, SubgraphBreak = 4)")


def test_unconvertible_output_frame_ends_the_run(make_flow, tmp_path, capfd):
    flow_file = write_flow(tmp_path, python_node("pynodes.nodes.BadFrame", 'tapOutput="true"'))
    taps, _ = run_failing_flow(make_flow, flow_file, RuntimeError)
    assert "Unknown std::exception unknown object" in capfd.readouterr().err
    assert taps.frames == []


RUN = "Unknown std::exception "  # how the run prints what it raises as RunError
VALUE_FORMS = (" An array's values are a NumPy array (or another buffer), nested lists of bool, float, int or str, or "
               "one such scalar; an array without values is left out.")
# A Pointed of a frame's part, where an array's values belong: its entry and what it is.
NO_VALUES = ("Could not make VariantArray from a PyCorvane.Pointed whose entry %s is PyCorvane.IDDict, not a "
             "VariantArray. (got %s (PyCorvane.Pointed)")
# (node name, error type, its text; %(node)s stands for how the node is named)
MISTAKES = {
    "frame alone": ("corvane_mistakes.FrameAlone", RuntimeError,
                    RUN + "%(node)s: process returned a frame (PyCorvane.Pointed) alone; expected a sequence (frame, "
                    "ProcessResult): " + RETURN_PAIR),
    "True for a result": ("corvane_mistakes.FrameAndTrue", RuntimeError,
                          RUN + "%(node)s: process returned (a frame (PyCorvane.Pointed), True); its second item must "
                          "be a ProcessResult, not bool: " + RETURN_PAIR),
    "a function for a class": ("corvane_mistakes.as_a_function", AttributeError,
                               "'NoneType' object has no attribute 'publish_parameters' (%(node)s: "
                               "corvane_mistakes.as_a_function is a function, not a class, and returned None when "
                               "called with the node's name; the flow must name a class, one with __init__(self, name) "
                               "and process(self, frames))"),
    "a signal's name for a parent": ("corvane_mistakes.Indexed.by_signal", TypeError,
                                     "SignalFrameBuffers indices must be integers, not str (%(node)s is given 1 frame, "
                                     "one per parent: frames[0]; a signal is read from a frame: "
                                     "frames[0]['generated'])"),
    "a negative parent": ("corvane_mistakes.Indexed.negative", TypeError,
                          "SignalFrameBuffers index -1 is negative (%(node)s is given 1 frame, one per parent: "
                          "frames[0]; they do not count from the end: the last is frames[len(frames) - 1])"),
    "a parent past the last": ("corvane_mistakes.Indexed.past", IndexError,
                               "SignalFrameBuffers index 1 out of range (%(node)s is given 1 frame, one per parent: "
                               "frames[0])"),
    "ints for signals": ("corvane_mistakes.Returns.int_signals", RuntimeError,
                         RUN + "unknown object (got int as the arrays in signal at list index 0): a signal is a dict "
                         "of array key to values, as in {'signals': {'peaks': {'bin': values}}}, or "
                         "{'signal_semantic': id, 'arrays': that dict} (in the frame returned by %(node)s)"),
    "an int for state changes": ("corvane_mistakes.Returns.int_state", RuntimeError,
                                 RUN + "unknown object (got int as the sections in state_changes): a parameter set is "
                                 "a dict of section key to section, each a dict of key to values, as in {'control': "
                                 "{'Gain': 1.0}} (in the frame returned by %(node)s)"),
    "None for values": ("corvane_mistakes.Returns.none_values", RuntimeError,
                        RUN + BAD_FIRST_LEAF + " (got None in signal 'peaks', array 'bin')" + VALUE_FORMS +
                        " (in the frame returned by %(node)s)"),
    "an int beyond int32": ("corvane_mistakes.Returns.large_int", RuntimeError,
                            RUN + "Unable to cast Python instance of type <class 'int'> to C++ type 'int32_t' (element "
                            "1 of a List[int] VariantArray in signal 'peaks', array 'bin'): got 1099511627776; a list "
                            "that begins with an int is written as int32, ints from -2147483648 to 2147483647: begin "
                            "it with a float for float32, or give a NumPy array of uint32 or float64 for larger "
                            "values (in the frame returned by %(node)s)"),
    "an empty list": ("corvane_mistakes.Returns.empty_list", IndexError,  # the interpreter's, raised as itself
                      "list index out of range (got an empty list in signal 'peaks', array 'bin'): an empty list has "
                      "no element type; an empty array is a NumPy array, as numpy.zeros(0, numpy.float32) (in the "
                      "frame returned by %(node)s)"),
    "None for published values": ("corvane_mistakes.PublishesNone", RuntimeError,
                                  BAD_FIRST_LEAF + " (got None in section 'control', parameter 'Gain')" + VALUE_FORMS +
                                  " (in the parameter set published by %(node)s)"),
    "a signal for values": ("corvane_mistakes.GivesInput.signal", RuntimeError,
                            RUN + NO_VALUES % ("'arrays'", "a signal") + " in signal 'out', array 'values')" +
                            VALUE_FORMS + " (in the frame returned by %(node)s)"),
    "a frame for values": ("corvane_mistakes.GivesInput.frame", RuntimeError,
                           RUN + NO_VALUES % ("'signals'", "a frame") + " in signal 'out', array 'values')" +
                           VALUE_FORMS + " (in the frame returned by %(node)s)"),
    "a frame for published values": ("corvane_mistakes.GivesInput.published", RuntimeError,
                                     NO_VALUES % ("'signals'", "a frame") + " in section 'control', parameter 'Gain')" +
                                     VALUE_FORMS + " (in the parameter set published by %(node)s)"),
}


@pytest.mark.parametrize("name, error, text", MISTAKES.values(), ids=MISTAKES.keys())
def test_a_node_writers_mistakes_name_the_node_and_what_to_do(make_flow, tmp_path, node_modules, name, error, text):
    path = write_flow(tmp_path, "<generator.g/>" + python_node(name), '<generator.g to="%s"/>' % name)
    flow = make_flow()
    with pytest.raises(error) as raised:
        flow.load(path)
        flow.run()
    assert str(raised.value).rstrip("\n") == text % {"node": described(name, path)}


def test_exception_raised_by_a_python_node_reaches_the_script_as_itself(make_flow, tmp_path, capfd):
    taps, caught = run_failing_flow(make_flow, write_flow(tmp_path, python_node("pynodes.nodes.Raising")), ValueError)
    assert type(caught.value) is ValueError and str(caught.value) == "the node gave up"
    assert caught.traceback[-1].name == "process"  # raised in the node's own code
    assert "Unknown std::exception ValueError: the node gave up" in capfd.readouterr().err
    assert nodes.events("teardown") == [("teardown",)]


def test_any_parent_node_gets_none_for_a_parent_whose_data_has_ended(make_flow, tmp_path):
    # The gate runs the node when any parent wrote a frame in the pass; a parent that ended wrote
    # none, and its last frame must not be handed again on every later pass.
    short, long, child = "pynodes.nodes.Counting.short", "pynodes.nodes.Counting.long", "pynodes.nodes.ParentsSeen"
    path = write_flow(tmp_path, python_node(short) + python_node(long) + python_node(child, 'processPolicy="AnyParent"'),
                      '<%s to="%s"/><%s to="%s"/>' % (short, child, long, child))
    run_flow(make_flow, path)
    seen = [event[1:] for event in nodes.events("seen")]
    assert seen == [((101, 201),) * 2, ((None, 202),) * 2, ((None, 203),) * 2]


# ---- publish_parameters and add_syncpoint ------------------------------------------------------


def test_published_sets_reach_a_subscribing_python_node_within_the_same_pass(make_flow):
    _, taps = run_flow(make_flow, fixture_flow("publish"))
    subscriber = "pynodes.nodes.Subscriber.a"
    seen = [frame["signals"][nodes.fnv1a32("seen")][nodes.fnv1a32("gain")].tolist() for frame in taps.of(subscriber)]
    assert seen == [[1.5 * k] for k in range(nodes.FRAMES)]
    received = [event[1:] for event in nodes.EVENTS if event[0] == subscriber and event[1] == "set_parameters"]
    # First the load's set with the node's sections, then every published set: empty root directory
    # and no sections.
    assert received[0] == ("set_parameters", "", [nodes.fnv1a32(subscriber)], 0.25)
    assert received[1:] == [("set_parameters", "", [], 1.5 * k) for k in range(nodes.FRAMES)]


def test_every_set_of_a_binary_parameter_file_reaches_the_node_in_file_order(tmp_path):
    import _corvane_testing
    name = "pynodes.nodes.Subscriber.s"
    flow = PyCorvane.Flow()
    flow.load(write_flow(tmp_path, python_node(name)))
    nodes.reset()
    # Sets of different sizes, so that the later ones need not start 8-byte aligned in the file.
    texts = ["[control] Gain = 1.0;", "[control] Gain = 2.0; Offset = 7;", '[other] Note = "x"; [control] Gain = 3.0;']
    path = tmp_path / "three.parb"
    path.write_bytes(b"".join(_corvane_testing.parameter_text_bytes(text) for text in texts))
    flow.set_parameters(parameter_file=str(path))
    assert nodes.EVENTS == [(name, "set_parameters", "", [nodes.fnv1a32(name)], gain) for gain in (1.0, 2.0, 3.0)]


def test_add_syncpoint_sets_the_timestamp_of_the_next_ticks(make_flow):
    _, taps = run_flow(make_flow, fixture_flow("syncpoint"))
    timestamps = [frame["timestamp"] for frame in taps.of("pynodes.nodes.SyncPoints")]
    assert len(timestamps) == 3
    assert timestamps[0] > 1_600_000_000_000  # the wall clock in ms
    assert timestamps[1:] == [5000, 2 ** 64 - 1]


def test_a_sync_point_past_the_32_the_clock_holds_raises_and_leaves_those_pending(make_flow, tmp_path):
    name = "pynodes.nodes.SyncPointsPastTheLimit"
    path = write_flow(tmp_path, python_node(name, 'tapOutput="true"'))
    _, taps = run_flow(make_flow, path)
    assert nodes.events("RuntimeError") == [
        ("RuntimeError", "add_syncpoint(1000) of %s: at most 32 sync points may be pending, and that many are; each is "
         "taken by the tick it times" % described(name, path))]
    assert [frame["timestamp"] for frame in taps.of(name)][1:] == [1000 * (k + 1) for k in range(32)]


def test_invalid_arguments_of_the_injected_callables_raise_type_error(make_flow):
    run_flow(make_flow, fixture_flow("syncpoint"))
    refused = [event[1:] for event in nodes.EVENTS if event[1] in ("TypeError", "accepted")]
    assert refused == [("TypeError", bad)
                       for bad in ((-1,), (1.5,), (numpy.float32(5.5),), (2 ** 64,), ("5",), (), (1, 2), (), ({}, {}))]


def test_callables_kept_after_the_run_raise_instead_of_reaching_the_node(make_flow):
    flow, _ = run_flow(make_flow, fixture_flow("syncpoint"))
    publish, add_syncpoint = nodes.KEPT["publish_parameters"], nodes.KEPT["add_syncpoint"]
    with pytest.raises(RuntimeError, match="no longer available"):
        publish({"s": {"Gain": [1.0]}})
    with pytest.raises(RuntimeError, match="no longer available"):
        add_syncpoint(1)
    del flow
    gc.collect()
    with pytest.raises(RuntimeError, match="no longer available"):
        add_syncpoint(1)


def test_injected_publish_parameters_replaces_the_class_method(make_flow):
    run_flow(make_flow, fixture_flow("ownpublish"))
    assert nodes.events("injected") == [("injected", True)]
    assert [event[4] for event in nodes.EVENTS if event[1] == "set_parameters"] == [2.0]


# ---- re-entry and threads ----------------------------------------------------------------------


def test_publishing_while_frames_and_sets_are_converted_gives_correct_frames(make_flow):
    _, taps = run_flow(make_flow, fixture_flow("reentrant"))
    source = taps.of("pynodes.nodes.ReentrantSource")
    assert len(source) == nodes.FRAMES
    for k, frame in enumerate(source):
        assert nodes.differences(frame, nodes.source_plain(k)) == [], k
    gains = [event[4] for event in nodes.EVENTS if event[1] == "set_parameters"]
    arrays = len(nodes.source_arrays(0))
    # Per frame: the set published while the outer set is read, the outer set, then one set per
    # array item read while the frame is converted.
    assert gains == [g for k in range(nodes.FRAMES) for g in [100.0 + k, 200.0 + k] + [300.0 + k] * arrays]
    seen = [frame["signals"][nodes.fnv1a32("seen")][nodes.fnv1a32("gain")].tolist()
            for frame in taps.of("pynodes.nodes.Subscriber.r")]
    assert seen == [[300.0 + k] for k in range(nodes.FRAMES)]


def test_two_flows_on_two_threads_give_correct_frames(make_flow):
    results = {}
    errors = []

    def run(seed):
        try:
            nodes.SEED.value = seed
            _, taps = run_flow(make_flow, fixture_flow("threads"))
            results[seed] = taps.of("pynodes.nodes.Echo.sink")
        except Exception as error:  # reported below, with the thread's seed
            errors.append((seed, error))

    run_interleaved(run, (1, 2))
    assert errors == []
    for seed in (1, 2):
        assert len(results[seed]) == nodes.FRAMES
        for k, frame in enumerate(results[seed]):
            assert nodes.differences(frame, nodes.source_plain(k, seed)) == [], (seed, k)


# The interpreter ends a daemon thread with a forced unwind from inside native code; gcc 12's
# AddressSanitizer runtime aborts on its own stack bookkeeping there, before any code of ours runs.
# The unsanitized pass runs it.
@pytest.mark.skipif(SANITIZED_RUN, reason="AddressSanitizer's runtime aborts when a daemon thread is ended in native code")
def test_a_python_node_ended_with_its_daemon_thread_at_exit_lets_go_without_touching_python(tmp_path):
    # The interpreter ends the daemon thread inside the node's process while it tears itself down:
    # the unwind passes the node's call with its frame views, arguments and lock held, and nothing
    # of Python may be touched on the way out.
    flow = tmp_path / "flow.xml"
    flow.write_text('<graph><processing defaultImpl="CPP"><generator.g section="gen"/>'
                    '<pynodes.keepers.Keeper impl="PYTHON"/></processing>'
                    '<connections><generator.g to="pynodes.keepers.Keeper"/></connections></graph>')
    script = ("import threading\n"
              "import PyCorvane\n"
              "from pynodes import keepers\n"
              "flow = PyCorvane.Flow()\n"
              "flow.load(%r)\n"
              "flow.set_parameters(parameter_string='[gen] ArraySemantic = \"rf_float32\"; DataLength = 64;')\n"
              "keepers.ENOUGH = 50\n"
              "threading.Thread(target=flow.run, daemon=True).start()\n"
              "keepers.ENTERED.wait()\n"
              "print('exiting', flush=True)\n" % str(flow))
    child = run_child(script)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout.endswith("exiting\n")


# ---- failures name the node and its flow file --------------------------------------------------


def described(name, flow_file):
    return "Python node %s (flow file %s, node %d)" % (name, flow_file, nodes.fnv1a32(name))


@pytest.mark.parametrize("parameters", [True, False], ids=["bound at load", "bound at build-up"])
def test_a_misspelled_class_names_the_node_its_flow_file_and_the_closest_class(make_flow, tmp_path, node_modules,
                                                                                parameters):
    path = write_flow(tmp_path, python_node("corvane_taps.Printr"), parameters=parameters)
    flow = make_flow()
    # A failure to set up the flow, with the interpreter's text first.
    with pytest.raises(RuntimeError) as raised:
        flow.load(path)
        flow.run()
    assert not isinstance(raised.value, AttributeError)
    # After the lead of every failure of the load ("Error setting parameters: ") or the run.
    assert str(raised.value).rstrip("\n").endswith(" module 'corvane_taps' has no attribute 'Printr' (%s; closest: 'Printer')"
                                      % described("corvane_taps.Printr", path))


def test_a_class_without_process_names_the_class_and_its_closest_method(make_flow, tmp_path, node_modules, capfd):
    path = write_flow(tmp_path, python_node("corvane_taps.Misspelt"))
    with pytest.raises(RuntimeError) as raised:
        make_flow().load(path)
    details = (": class corvane_taps.Misspelt of %s has no method 'process'; closest: 'proces'"
               % described("corvane_taps.Misspelt", path))
    assert NO_PROCESS + details in str(raised.value)
    assert "corvane_taps.Misspelt python node class has no process method" + details + "\n" in capfd.readouterr().out


def test_methods_named_near_the_called_ones_are_named_in_a_warning_per_node(make_flow, tmp_path, node_modules, capfd):
    path = write_flow(tmp_path, python_node("corvane_taps.NearMisses.a") + python_node("corvane_taps.Related"))
    flow = make_flow()
    capfd.readouterr()
    flow.load(path)
    flow.run()  # none of them is called
    lines = [line for line in capfd.readouterr().out.splitlines() if "never called" in line]
    node = described("corvane_taps.NearMisses.a", path)
    assert lines == ["%s: class corvane_taps.NearMisses has no method '%s' (called %s); closest: '%s', which is never "
                     "called" % (node, called, when, misspelt)
                     for called, when, misspelt in [("set_parameters", "for every parameter set", "setParameters"),
                                                    ("buildup", "at build-up", "build_up"),
                                                    ("teardown", "at tear-down", "tear_down")]]


RAISING = {
    "constructor": ("corvane_raising_class.Cls", "raised while binding the class of",
                    "refused corvane_raising_class.Cls"),
    **{call: ("pynodes.nodes.RaisingIn." + call, "raised in %s of" % call, "refused in " + call)
       for call in ("set_parameters", "buildup", "process", "teardown")},
    "a text that is not UTF-8": ("pynodes.nodes.RaisingIn.undecodable", "raised in process of",
                                 "cannot replay rec\udcff.bin"),
}


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes came with Python 3.11")
@pytest.mark.parametrize("name, where, text", RAISING.values(), ids=RAISING.keys())
def test_an_exception_raised_by_the_class_keeps_its_type_and_text_and_notes_the_node(make_flow, tmp_path, node_modules,
                                                                                    name, where, text):
    path = write_flow(tmp_path, python_node(name))
    flow = make_flow()
    with pytest.raises(ValueError) as raised:
        flow.load(path)
        flow.run()
    assert str(raised.value) == text
    assert raised.value.__notes__ == [where + " " + described(name, path)]


def test_a_python_element_without_a_dot_names_the_node_and_its_flow_file(make_flow, tmp_path):
    path = write_flow(tmp_path, python_node("Printer"))
    with pytest.raises(RuntimeError) as raised:
        make_flow().load(path)
    assert ("Python node name must be on the form [moduleN.]module.class[.instance]: node 'Printer' in flow file %s, "
            "line 2 names no module" % path) in str(raised.value)


def returning_flow(folder, kind):
    """generator (two frames) -> pynodes.nodes.Returned.<kind>, tapped."""
    (folder / "generator.par").write_text('[generator.g]\nArraySemantic = "rf_float32";\nDataLength = 4;\n'
                                          "MaxFrameCount = 2;\n")
    name = "pynodes.nodes.Returned." + kind
    path = folder / "flow.xml"
    path.write_text('<graph><processing defaultImpl="CPP"><generator.g><parameters><file>generator.par</file>'
                    '</parameters></generator.g>%s</processing><connections><generator.g to="%s"/></connections>'
                    "</graph>" % (python_node(name, 'tapOutput="true"'), name))
    return str(path), name


def plain_signals(signals):
    return {signal: {array: value.tolist() for array, value in arrays.items()} for signal, arrays in signals.items()}


S, A = nodes.fnv1a32("s"), nodes.fnv1a32("a")
# (sequence numbers, signals of each frame tapped): None for the input's own
ACCEPTED_RETURNS = {
    "dict": ([1, 2], [{S: {A: [k, 2.0]}} for k in (1, 2)]),
    "flat": ([1, 2], [{S: {A: [k, 2.0]}} for k in (1, 2)]),
    "input": ([0, 65537], None),
    "changed": ([7, 7], [{}, {}]),  # the input frame changed through several reads of frames[0]
    "none": ([0, 0], [{}, {}]),  # a frame without signals
    "empty": ([0, 0], [{}, {}]),
    "extra": ([1, 2], [{}, {}]),  # the entry no frame has is dropped, with a Warning
}


@pytest.mark.parametrize("kind, expected", ACCEPTED_RETURNS.items(), ids=ACCEPTED_RETURNS.keys())
def test_returned_frame_forms_that_are_written(make_flow, tmp_path, capfd, kind, expected):
    path, name = returning_flow(tmp_path, kind)
    _, taps = run_flow(make_flow, path)
    frames = taps.of(name)
    assert [frame["sequence_number"] for frame in frames] == expected[0]
    if expected[1] is None:
        assert [set(frame["signals"]) for frame in frames] == [{nodes.GENERATED}] * 2
    else:
        assert [plain_signals(frame["signals"]) for frame in frames] == expected[1]
    warned = [line for line in capfd.readouterr().out.splitlines() if "which a frame does not have" in line]
    assert warned == ([] if kind != "extra" else [
        "%s: the frame process returned has the entry 'signal', which a frame does not have and which is dropped; "
        "closest: 'signals'" % described(name, path)])


FRAME_FORMS = ("as its frame; a frame is a dict with the entries sequence_number, timestamp, tag, state_changes and "
               "signals, a frame the node was given, or None (a frame without signals)")
# what the run's error says after the node's name
REFUSED_RETURNS = {
    "list": ": process returned list of 1 item " + FRAME_FORMS,
    "tuple": ": process returned tuple of 1 item " + FRAME_FORMS,
    "array": ": process returned numpy.ndarray of 1 item " + FRAME_FORMS,
    "signals": ": process returned a dict with no entry of a frame ('s') " + FRAME_FORMS + "; signals go under 'signals'",
    "signal_view": ": process returned a view of a signal " + FRAME_FORMS,
}


@pytest.mark.parametrize("kind, text", REFUSED_RETURNS.items(), ids=REFUSED_RETURNS.keys())
def test_returned_objects_that_are_no_frame_end_the_run_naming_the_node(make_flow, tmp_path, kind, text):
    path, name = returning_flow(tmp_path, kind)
    taps, caught = run_failing_flow(make_flow, path, RuntimeError)
    assert described(name, path) + text in str(caught.value)
    assert taps.frames == []  # nothing was written


def test_an_array_of_a_refused_dtype_names_the_dtype_signal_array_and_node(make_flow, tmp_path):
    path, name = returning_flow(tmp_path, "int64")
    taps, caught = run_failing_flow(make_flow, path, RuntimeError)
    assert ("Couldn't interpret numpy array as flatbuffer. Allowed dtype is one of bool, uint32, int32, float32, "
            "float64, complex64, uint8, uint16, and int16 (got int64 in signal 's', array 'a'). Strings must be "
            "lists/single literal. (in the frame returned by %s)" % described(name, path)) in str(caught.value)
    assert taps.frames == []
