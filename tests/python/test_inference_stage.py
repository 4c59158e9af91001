"""The InferenceStage plug-in ("onnxRuntime") in XML flows through the module: generators feed it,
models are written by the tests (inference_models), numpy is the reference. Every flow runs in one
child interpreter that loaded the plug-in (inference_runs); the tests read its results."""
import importlib.util
import json
import os

import numpy
import pytest

from frame_kit import fnv1a32
from plugin_kit import plugin_folder, requires_plugins, run_with_plugins

pytestmark = [requires_plugins, pytest.mark.skipif(
    not all(importlib.util.find_spec(name) for name in ("onnx", "onnxruntime")),
    reason="the Python packages onnx and onnxruntime are not installed")]

LENGTH, FRAMES = 36, 3
RF = 'ArraySemantic = "rf_float32";\nNumChannels = 2;\nDataLength = %d;\nMaxFrameCount = %d;'
RF_INPUT = 'InputSignalSemantics = "generated";\nInputArraySemantics = "rf_float32";'
OUT = 'OutputSignalSemantic = "inferred";\n'
APPENDED = (" (the semantics lists are appended to by every parameter set the node is given, those of "
            "set_parameters after the flow's files too: give each list once)")


def output_arrays(*names):
    return "OutputArraySemantics = %s;\n" % ", ".join('"%s"' % n for n in names)


# name: (generators [(name, parameters)], onnxRuntime parameters, model file or None, processPolicy)
def cases(folder):
    # Imported only where the tests run: onnx is not imported into a sanitized run's interpreter.
    import inference_models as models
    shape = [2, LENGTH]
    m = {
        "affine": models.affine_model(folder / "affine.onnx", shape),
        "affine_surplus": models.affine_model(folder / "affine_surplus.onnx", shape, extra_outputs=1),
        "affine_10x2": models.affine_model(folder / "affine_10x2.onnx", [10, 2]),
        "affine_1x2x36": models.affine_model(folder / "affine_1x2x36.onnx", [1] + shape),
        "recurrent": models.recurrent_model(folder / "recurrent.onnx", shape),
        "three_two": models.three_in_two_out_model(folder / "three_two.onnx", shape),
        "int_in": models.cast_model(folder / "int_in.onnx", shape, models.TensorProto.INT32, models.TensorProto.FLOAT),
        "int_out": models.cast_model(folder / "int_out.onnx", shape, models.TensorProto.FLOAT, models.TensorProto.INT32),
        "dynamic_out": models.identity_model(folder / "dynamic_out.onnx", [2, "n"]),
        "wide_out": models.filled_model(folder / "wide_out.onnx", shape, [1, 70000]),
    }
    rf = [("g", RF % (LENGTH, FRAMES))]
    path = lambda model: 'Path = "%s";\n' % m[model]  # noqa: E731
    table = {
        # refused at set-up
        "only_signals": (rf, path("affine") + 'InputSignalSemantics = "generated";\n' + OUT + output_arrays("y")),
        "unequal_lists": (rf, path("affine") + 'InputSignalSemantics = "generated", "generated";\n'
                          'InputArraySemantics = "rf_float32";\n' + OUT + output_arrays("y")),
        "no_output_signal": (rf, path("affine") + output_arrays("y")),
        "eleven_outputs": (rf, path("affine") + OUT + output_arrays(*["o%d" % k for k in range(11)])),
        # refused at build-up
        "no_model": (rf, RF_INPUT + OUT + output_arrays("y")),
        "missing_model": (rf, 'Path = "%s";\n' % (folder / "missing.onnx") + RF_INPUT + OUT + output_arrays("y")),
        "more_inputs": (rf, path("affine") + 'InputSignalSemantics = "generated", "generated";\n'
                        'InputArraySemantics = "rf_float32", "rf_float32";\n' + OUT + output_arrays("y")),
        "more_outputs": (rf, path("affine") + RF_INPUT + OUT + output_arrays("y", "z", "w")),
        "int_input": (rf, path("int_in") + RF_INPUT + OUT + output_arrays("y")),
        "int_output": (rf, path("int_out") + RF_INPUT + OUT + output_arrays("y")),
        "states_unpaired": (rf, path("three_two") + RF_INPUT + OUT + output_arrays("y")),
        "dynamic_output": (rf, path("dynamic_out") + RF_INPUT + OUT + output_arrays("y")),
        "wide_output": (rf, path("wide_out") + RF_INPUT + OUT + output_arrays("y")),
        # refused per frame
        "shape_mismatch": (rf, path("affine_1x2x36") + RF_INPUT + OUT + output_arrays("y")),
        "no_signal": (rf, path("affine") + 'InputSignalSemantics = "elsewhere";\nInputArraySemantics = "rf_float32";\n'
                      + OUT + output_arrays("y")),
        "no_array": (rf, path("affine") + 'InputSignalSemantics = "generated";\nInputArraySemantics = "nothing";\n'
                     + OUT + output_arrays("y")),
        "adopted_mask": (rf, path("affine") + OUT + output_arrays("y")),
        "nothing_to_adopt_signal": ([("inference_runs.EmptyFrames.signal", None)], path("affine") + OUT +
                                    output_arrays("y")),
        "nothing_to_adopt_array": ([("inference_runs.EmptyFrames.array", None)], path("affine") + OUT +
                                   output_arrays("y")),
        # runs
        "affine_reordered": (rf, path("affine") + RF_INPUT + OUT + output_arrays("linear", "squared") +
                             "IntraOpNumThreads = 2;"),
        "surplus_output": (rf, path("affine_surplus") + RF_INPUT + OUT + output_arrays("y")),
        "adopted": ([("g", 'ArraySemantic = "float";\nMaxFrameCount = %d;' % FRAMES)],
                    path("affine_10x2") + OUT + output_arrays("y")),
        "recurrent": ([("g", RF % (LENGTH, 4))], path("recurrent") + RF_INPUT + OUT + output_arrays("y")),
        # b runs two ticks longer than a; a is processed last while it runs
        "end_of_data_parent": ([("b", RF % (LENGTH, FRAMES + 2)), ("a", RF % (LENGTH, FRAMES))],
                               path("affine") + RF_INPUT + OUT + output_arrays("y"), "AnyParent"),
    }
    listing = {}
    for name, entry in table.items():
        generators, parameters = entry[0], entry[1]
        listing[name] = {"folder": str(folder / name), "generators": generators, "parameters": parameters,
                         "policy": entry[2] if len(entry) > 2 else None}
    return listing


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("inference")
    listing = folder / "cases.json"
    listing.write_text(json.dumps(cases(folder)))
    runner = os.path.join(os.path.dirname(__file__), "inference_runs.py")
    child = run_with_plugins("import runpy, sys; sys.argv = ['', %r]; runpy.run_path(%r, run_name='__main__')"
                             % (str(listing), runner), [plugin_folder("InferenceStage")], level="Info",
                             timeout=300)
    return json.loads(child.stdout.splitlines()[-1])


def failure(result):
    """The text a refused flow left: the load's error, else what the run printed."""
    assert not result["frames"], result
    return result["error"] or result["output"]


@pytest.mark.parametrize("case, expected", [
    ("only_signals", "Error setting parameters: Input Signal and Array semantic need to both be specified"),
    ("unequal_lists", "Error setting parameters: Number of input signal and array semantics not equal: 2 != 1"),
    ("no_output_signal", "Error setting parameters: OutputSignalSemantic is empty"),
    ("eleven_outputs", "Error setting parameters: OutputArraySemantics is larger than 10"),
])
def test_parameters_are_refused_at_set_up(runs, case, expected):
    assert runs[case]["error"] == expected


@pytest.mark.parametrize("case, expected", [
    ("no_model", "No ONNX model file specified"),
    ("more_inputs", "Incorrect number of inputs, number of graph inputs: 1. Number of configured inputs: 2" + APPENDED),
    ("more_outputs", "Incorrect number of outputs, number of graph outputs: 2. Number of configured outputs: 3" +
     APPENDED),
    ("int_input", "Only ONNX models with float input tensor are supported"),
    ("int_output", "Only ONNX models with float output tensor are supported"),
    ("states_unpaired", "Number of output states != number of input states: 1 != 2"),
    # an output buffer is allocated once, and frames hold 16-bit dimensions
    ("dynamic_output", "ONNXRuntime: output y has a dynamic dimension [2,-1,]; only fixed output shapes are supported"),
    ("wide_output", "ONNXRuntime: output y has a dimension above 65535 [1,70000,]"),
    ("shape_mismatch", "ONNXRuntime: Input signalframe shape and ONNX model input tensor shape mismatch. "
                       "Expected: [1,2,36,]. Got: 2,36,]"),
    ("no_signal", "ONNXRuntime: Signal: %d not found" % fnv1a32("elsewhere")),
    ("no_array", "ONNXRuntime: Array: %d not found" % fnv1a32("nothing")),
    # without input lists the first array is taken: the generator's UInt32 RX mask
    ("adopted_mask", "ONNXRuntime: Only float input is supported"),
    ("nothing_to_adopt_signal", "ONNXRuntime: the first frame has no signal with an array to take as the model input"),
    ("nothing_to_adopt_array", "ONNXRuntime: the first frame has no signal with an array to take as the model input"),
])
def test_models_and_frames_are_refused_ending_the_run(runs, case, expected):
    lines = failure(runs[case]).splitlines()
    assert any(line.endswith(expected) for line in lines), lines


def test_a_model_the_runtime_cannot_open_fails_with_the_runtimes_text(runs):
    text = failure(runs["missing_model"])
    assert "NO_SUCHFILE" in text and "missing.onnx" in text, text


def test_surplus_graph_inputs_are_taken_as_states_before_their_count_is_checked(runs):
    lines = runs["states_unpaired"]["output"].splitlines()
    assumed = [n for n, line in enumerate(lines) if "Found more graph inputs than configured inputs. "
               "Assuming 2 input and output states" in line]
    refused = [n for n, line in enumerate(lines) if "Number of output states != number of input states" in line]
    assert assumed and refused and assumed[0] < refused[0], lines


def parent_inputs(result, node="generator.g"):
    return [p for p in result["parents"] if p["node"] == fnv1a32(node)]


def test_each_frame_is_the_models_outputs_in_the_configured_order_with_the_parents_stamps(runs):
    result = runs["affine_reordered"]
    parents = parent_inputs(result)
    assert len(result["frames"]) == len(parents) == FRAMES
    # graph outputs pair with the configured arrays by position: 2x + 1, then x * x
    assert fnv1a32("linear") > fnv1a32("squared")  # the configured order is not the ascending one
    for parent, frame in zip(parents, result["frames"]):
        x = numpy.float32(parent["samples"]).reshape(parent["shape"])
        assert parent["shape"] == [2, LENGTH]
        assert (frame["sequence"], frame["timestamp"]) == (parent["sequence"], parent["timestamp"])
        assert [(s, a, shape) for s, a, shape, _ in frame["arrays"]] == [
            (fnv1a32("inferred"), fnv1a32("linear"), [2, LENGTH]),
            (fnv1a32("inferred"), fnv1a32("squared"), [2, LENGTH])]
        numpy.testing.assert_allclose(frame["arrays"][0][3], (numpy.float32(2) * x + numpy.float32(1)).ravel(),
                                      rtol=1e-6)
        numpy.testing.assert_allclose(frame["arrays"][1][3], (x * x).ravel(), rtol=1e-6)


def test_surplus_outputs_without_states_never_reach_the_frame(runs):
    frames = runs["surplus_output"]["frames"]
    assert len(frames) == FRAMES
    assert all([a for _, a, _, _ in frame["arrays"]] == [fnv1a32("y")] for frame in frames)


def test_without_input_lists_the_first_array_is_adopted_and_kept(runs):
    result = runs["adopted"]
    parents = parent_inputs(result)
    assert len(result["frames"]) == len(parents) == FRAMES
    for parent, frame in zip(parents, result["frames"]):
        x = numpy.float32(parent["samples"])
        numpy.testing.assert_allclose(frame["arrays"][0][3], numpy.float32(2) * x + numpy.float32(1), rtol=1e-6)
        assert frame["arrays"][0][2] == [10, 2]


def test_state_outputs_of_one_tick_are_the_state_inputs_of_the_next(runs):
    # y = s_in and s_out = s_in + x: tick n sees the sum of the inputs before it, zeros on the first
    result = runs["recurrent"]
    parents = parent_inputs(result)
    assert len(result["frames"]) == len(parents) == 4
    total = numpy.zeros(2 * LENGTH, dtype=numpy.float32)
    for parent, frame in zip(parents, result["frames"]):
        numpy.testing.assert_allclose(frame["arrays"][0][3], total, rtol=1e-6, atol=1e-7)
        total = total + numpy.float32(parent["samples"])


def test_a_parent_that_ended_is_skipped(runs):
    # b runs two ticks longer than a; a, connected last, is processed last and its frame is the own
    # frame while it runs. After its EndOfData the own frame is b's, not a's last frame again.
    result = runs["end_of_data_parent"]
    a, b = parent_inputs(result, "generator.a"), parent_inputs(result, "generator.b")
    assert len(a) == FRAMES and len(b) == len(result["frames"]) == FRAMES + 2
    for n, frame in enumerate(result["frames"]):
        parent = a[n] if n < FRAMES else b[n]
        assert (frame["sequence"], frame["timestamp"]) == (parent["sequence"], parent["timestamp"])
        x = numpy.float32(parent["samples"])
        numpy.testing.assert_allclose(frame["arrays"][0][3], numpy.float32(2) * x + numpy.float32(1), rtol=1e-6)


NO_RUNTIME = """
import PyCorvane
flow = PyCorvane.Flow()
flow.load(%r)
try:
    flow.run()
except PyCorvane.RunError as error:
    print("run failed: " + str(error))
"""


def test_without_the_runtime_package_the_node_names_it(tmp_path):
    import inference_runs
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "onnxruntime.py").write_text("raise ModuleNotFoundError(\"No module named 'onnxruntime'\")\n")
    xml = inference_runs.write_flow(str(tmp_path / "flow"), [("g", RF % (LENGTH, 1))],
                                    'Path = "%s";\n' % (tmp_path / "any.onnx") + RF_INPUT + OUT + output_arrays("y"))
    child = run_with_plugins("import sys; sys.path.insert(0, %r)\n" % str(shadow) + NO_RUNTIME % xml,
                             [plugin_folder("InferenceStage")])
    assert child.stderr.splitlines()[-1].endswith("InferenceStage needs the Python package onnxruntime"), child.stderr
    # Printed by the run, then raised (after the log's Error line naming the node).
    last = child.stdout.splitlines()[-1]
    assert last.startswith("run failed: ") and "needs the Python package onnxruntime" in last, child.stdout
    assert "onnxRuntime node %d (onnxRuntime.o) failed" % fnv1a32("onnxRuntime.o") in child.stdout
