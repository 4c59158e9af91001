"""Frames per second through Python-class nodes: a Python source emitting dict frames with one
[2, 256] float32 array, the C++ "passthrough" node, and a Python sink that returns the frame it
received; plus the share of that time spent converting frames between Python and the flow, and
the conversions of the same frame with a String array of four texts.

Then a Python node behind a "generator" (RF samples Float [2, 256]) that returns the frame it was
given, against the same node returning None: the ratio is what forwarding an input frame costs
over a node that makes no frame at all (run it pinned to one core: taskset -c 2 ...).

The yardstick of every path: a plain Python loop calling the same kind of `process` method with a
list holding a prebuilt frame dict, timed right after each run of the path's flow (best of the
runs each). Each path is printed in microseconds per frame and as a ratio to one call of that loop,
which a slower or faster machine (or a busy sibling hyperthread) shifts alike.

Run against a built tree (RelWithDebInfo for meaningful figures):

    CORVANE_BUILD_DIR=build-rel python3 bench/bench_python_nodes.py [--frames N] [--repeats R]

The node classes live in this script; the flow names them as __main__.<class>.
"""
import argparse
import os
import sys
import tempfile
import time

BUILD_DIR = os.environ.get("CORVANE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(BUILD_DIR, "python"))

import numpy  # noqa: E402

import PyCorvane  # noqa: E402
from PyCorvane import ProcessResult  # noqa: E402

try:
    import _corvane_pynode_testing as testing  # times the conversions alone; built with the tests
except ImportError:
    testing = None

SHAPE = (2, 256)
FRAMES = 20000


class Source:
    """Root: FRAMES frames {signals: {1: {arrays: {1: [2, 256] float32}}}}, then end of data."""

    frames = FRAMES
    empty = False

    def __init__(self, name):
        self.left = Source.frames
        self.array = numpy.arange(SHAPE[0] * SHAPE[1], dtype=numpy.float32).reshape(SHAPE)

    def process(self, frames):
        if self.left == 0:
            return None, ProcessResult.EndOfData
        self.left -= 1
        if Source.empty:
            return {}, ProcessResult.Continue
        return {"signals": {1: {"arrays": {1: self.array}}}}, ProcessResult.Continue


class Forward:
    """Returns the frame it was given (Forward.none: returns None instead)."""

    none = False

    def __init__(self, name):
        pass

    def process(self, frames):
        if Forward.none:
            return None, ProcessResult.Continue
        return frames[0], ProcessResult.Continue


class Sink:
    """Returns the frame it received."""

    def __init__(self, name):
        pass

    def process(self, frames):
        return frames[0], ProcessResult.Continue


FLOW = """<?xml version="1.0" encoding="utf-8"?>
<graph>
  <processing defaultImpl="CPP">
    <__main__.Source impl="PYTHON"/>
    <passthrough/>
    <__main__.Sink impl="PYTHON"/>
  </processing>
  <connections>
    <__main__.Source to="passthrough"/>
    <passthrough to="__main__.Sink"/>
  </connections>
</graph>
"""


GENERATOR_PARAMETERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "flows",
                                    "python", "generator", "params", "generator.par")

FORWARD_FLOW = """<?xml version="1.0" encoding="utf-8"?>
<graph>
  <processing defaultImpl="CPP">
    <generator.g>
      <parameters>
        <file>%s</file>
      </parameters>
    </generator.g>
    <__main__.Forward impl="PYTHON"/>
  </processing>
  <connections>
    <generator.g to="__main__.Forward"/>
  </connections>
</graph>
""" % os.path.normpath(GENERATOR_PARAMETERS)


def flow_class():
    if hasattr(PyCorvane, "Flow"):
        return PyCorvane.Flow, "PyCorvane.Flow"
    if testing is not None:
        return testing.MiniFlow, "_corvane_pynode_testing.MiniFlow (PyCorvane.Flow not bound)"
    sys.exit("neither PyCorvane.Flow nor _corvane_pynode_testing is available")


def call_loop_seconds(calls):
    """Seconds per call of a plain Python loop calling a node's process with a list of one prebuilt
    frame dict."""
    node = Sink("loop")
    frames = [{"signals": {1: {"arrays": {1: numpy.zeros(SHAPE, dtype=numpy.float32)}}}}]
    start = time.perf_counter()
    for _ in range(calls):
        node.process(frames)
    return (time.perf_counter() - start) / calls


def frames_per_second(path, frames, repeats, **load):
    """(frames per second, seconds per call of the call loop): the best of `repeats` runs each, the
    loop timed after each run."""
    make_flow, _ = flow_class()
    best, loop = 0.0, float("inf")
    for _ in range(repeats):
        Source.frames = frames
        flow = make_flow()
        flow.load(path, **load)
        start = time.perf_counter()
        flow.run()
        best = max(best, frames / (time.perf_counter() - start))
        del flow
        loop = min(loop, call_loop_seconds(frames))
    return best, loop


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=FRAMES)
    parser.add_argument("--repeats", type=int, default=5)
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench_python_nodes.xml")
        with open(path, "w") as file:
            file.write(FLOW)
        Source.empty = False
        rate, rate_loop = frames_per_second(path, arguments.frames, arguments.repeats)
        Source.empty = True
        empty_rate, empty_loop = frames_per_second(path, arguments.frames, arguments.repeats)
        forward_path = os.path.join(folder, "bench_python_forward.xml")
        with open(forward_path, "w") as file:
            file.write(FORWARD_FLOW)
        generator = "length=256 frames=%d" % arguments.frames
        Forward.none = False
        forward_rate, forward_loop = frames_per_second(forward_path, arguments.frames, arguments.repeats,
                                                       vars=generator)
        Forward.none = True
        none_rate, none_loop = frames_per_second(forward_path, arguments.frames, arguments.repeats, vars=generator)

    def against_loop(rate, loop):
        return "%6.2f us per frame  %5.2f x the call loop (%.3f us)" % (1e6 / rate, 1.0 / (rate * loop), loop * 1e6)

    print("driver: %s" % flow_class()[1])
    print("Python source -> C++ passthrough -> Python sink, [2, 256] float32 frames (best of %d runs of %d frames)"
          % (arguments.repeats, arguments.frames))
    print("  frames/s:               %10.0f   (%s)" % (rate, against_loop(rate, rate_loop)))
    print("  frames/s, empty frames: %10.0f   (%s: calls and run loop alone)"
          % (empty_rate, against_loop(empty_rate, empty_loop)))
    print("generator [2, 256] -> Python node (best of %d runs of %d frames)" % (arguments.repeats, arguments.frames))
    print("  returns the frame it was given: %s" % against_loop(forward_rate, forward_loop))
    print("  returns None:                   %s" % against_loop(none_rate, none_loop))
    print("  ratio forwarding / None:        %6.2f" % (none_rate / forward_rate))
    if testing is None:
        print("  conversion share: _corvane_pynode_testing not built, not measured")
        return
    frame = {"signals": {1: {"arrays": {1: numpy.zeros(SHAPE, dtype=numpy.float32)}}}}
    seconds = testing.time_conversions(frame, 20000)
    per_frame = 1.0 / rate
    from_python = seconds["from_python"] + seconds["received_from_python"]
    print("  per frame, conversions from Python: %6.2f us (source dict %.2f us, sink's received frame %.2f us)"
          % (from_python * 1e6, seconds["from_python"] * 1e6, seconds["received_from_python"] * 1e6))
    print("  per frame, conversion to Python:    %6.2f us (the sink's input)" % (seconds["to_python"] * 1e6))
    print("  share of time in conversions from Python: %4.1f %%" % (100 * from_python / per_frame))
    print("  share of time in all conversions:         %4.1f %%"
          % (100 * (from_python + seconds["to_python"]) / per_frame))
    frame["signals"][1]["arrays"][2] = ["alpha", "beta", "gamma", "delta"]
    seconds = testing.time_conversions(frame, 20000)
    print("  the same frame with a String array of 4 texts: to Python %.2f us, received frame back %.2f us, "
          "from Python %.2f us" % (seconds["to_python"] * 1e6, seconds["received_from_python"] * 1e6,
                                   seconds["from_python"] * 1e6))


if __name__ == "__main__":
    main()
