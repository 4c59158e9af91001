#!/usr/bin/env python3
"""The "onnxRuntime" node (InferenceStage plug-in) per tick against the runtime's own session under
IOBinding in a Python loop. Model: y = s_in, s_out = s_in + x with x and one state pair of [2, 36]
floats (the generator's RF frame; [1, 2, 36] holds the same 72 values). The node's cost is a flow
generator -> onnxRuntime less the flow of the generator alone (median of runs, per tick); the
reference binds the input, the output and the flipping state buffers and runs, as the node does.
Prints both in microseconds per tick and their ratio.

    CORVANE_BUILD_DIR=build python3 bench/bench_inference_stage.py
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD_DIR = os.path.abspath(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")))
os.environ["CORVANE_NODE_PATH"] = os.path.join(BUILD_DIR, "plugins", "InferenceStage")
sys.path[:0] = [os.path.join(BUILD_DIR, "python"), os.path.join(ROOT, "tests", "python")]

import onnxruntime  # noqa: E402
import PyCorvane  # noqa: E402
import inference_models  # noqa: E402
import inference_runs  # noqa: E402

TICKS, RUNS, SHAPE = 2000, 7, [2, 36]
GENERATOR = 'ArraySemantic = "rf_float32";\nNumChannels = 2;\nDataLength = 36;\nMaxFrameCount = %d;' % TICKS
NODE = ('Path = "%s";\nInputSignalSemantics = "generated";\nInputArraySemantics = "rf_float32";\n'
        'OutputSignalSemantic = "inferred";\nOutputArraySemantics = "y";\n')


def flow_seconds(xml):
    flow = PyCorvane.Flow()
    flow.load(xml)
    start = time.perf_counter()
    flow.run()
    return time.perf_counter() - start


def node_us(folder, model):
    with_node = inference_runs.write_flow(os.path.join(folder, "node"), [("g", GENERATOR)], NODE % model)
    alone = os.path.join(folder, "alone.xml")
    with open(alone, "w") as xml:
        xml.write('<?xml version="1.0"?>\n<graph><processing defaultImpl="CPP"><generator.g><parameters>'
                  '<file>node/flow.par</file></parameters></generator.g></processing><connections/></graph>\n')
    node = statistics.median(flow_seconds(with_node) for _ in range(RUNS))
    base = statistics.median(flow_seconds(alone) for _ in range(RUNS))
    return (node - base) * 1e6 / TICKS


def loop_us(model):
    options = onnxruntime.SessionOptions()
    options.inter_op_num_threads = options.intra_op_num_threads = 1
    session = onnxruntime.InferenceSession(model, sess_options=options, providers=["CPUExecutionProvider"])
    binding = session.io_binding()
    x = np.arange(72, dtype=np.float32).reshape(SHAPE) * np.float32(0.01)
    y = np.empty(SHAPE, np.float32)
    states = [np.zeros(SHAPE, np.float32), np.zeros(SHAPE, np.float32)]
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        current = 0
        for _ in range(TICKS):
            binding.bind_input("x", "cpu", 0, np.float32, SHAPE, x.ctypes.data)
            binding.bind_input("s_in", "cpu", 0, np.float32, SHAPE, states[current ^ 1].ctypes.data)
            binding.bind_output("y", "cpu", 0, np.float32, SHAPE, y.ctypes.data)
            binding.bind_output("s_out", "cpu", 0, np.float32, SHAPE, states[current].ctypes.data)
            session.run_with_iobinding(binding)
            current ^= 1
        times.append((time.perf_counter() - start) * 1e6 / TICKS)
    return statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as folder:
        model = inference_models.recurrent_model(os.path.join(folder, "recurrent.onnx"), SHAPE)
        node, loop = node_us(folder, model), loop_us(model)
    print("onnxRuntime node per tick        %8.2f us" % node)
    print("IOBinding Python loop per tick   %8.2f us" % loop)
    print("ratio node / loop                %8.2f" % (node / loop))


if __name__ == "__main__":
    main()
