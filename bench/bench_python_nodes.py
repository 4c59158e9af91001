"""Frames per second through Python-class nodes: a Python source emitting dict frames with one
[2, 256] float32 array, the C++ "passthrough" node, and a Python sink that returns the frame it
received; plus the share of that time spent converting frames between Python and the flow, and
the conversions of the same frame with a String array of four texts.

Then a Python node behind a "generator" (RF samples Float [2, 256]) that returns the frame it was
given, against the same node returning None: the ratio is what forwarding an input frame costs
over a node that makes no frame at all (run it pinned to one core: taskset -c 2 ...).

Last, what a node returning its input writes per byte it read, for frames whose parts many paths
lead to (one String table that 1,000 arrays hold; 250 signals holding one vector of 250 arrays whose
tables are one String table of 250 strings), and how long that takes.

Then a node that reads, and one that writes, a frame whose two arrays share one data vector (1 KiB
and 1 MiB of float32 values), replayed by a fileSource, against a node that takes its frame and
reads nothing (the difference is the node's read or write), and how much one call on such a frame
of 64 MiB raises the peak memory (--shared-only: these rows alone; --compare DIR...: these rows for
the build trees given, alternated round by round, in one run).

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
# The frame writers of the tests (the `flatbuffers` package's builder).
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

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


def shared_parts_frames():
    """(name, size-prefixed frame) of frames whose parts many paths lead to, written with the
    `flatbuffers` package."""
    import flatbuffers
    from flatbuffers_frames import offsets_vector as _offsets, table as _table

    def string_table(builder, count):
        text = builder.CreateString(b"abcdefgh")
        return _table(builder, 12, [(9, "offset", _offsets(builder, [text] * count)), (0, "u16", 7)])

    def keyed(builder, id_, content):
        return _table(builder, 3, [(1, "offset", content), (0, "u32", id_)])

    def finished(builder, signals):
        builder.FinishSizePrefixed(_table(builder, 5, [(4, "offset", _offsets(builder, signals)), (0, "u32", 1)]))
        return bytes(builder.Output())

    b = flatbuffers.Builder(0)
    strings = string_table(b, 1000)
    one_table = finished(b, [keyed(b, 9, _offsets(b, [keyed(b, i + 1, strings) for i in range(1000)]))])
    b = flatbuffers.Builder(0)
    strings = string_table(b, 250)
    arrays = _offsets(b, [keyed(b, i + 1, strings) for i in range(250)])
    three_levels = finished(b, [keyed(b, i + 1, arrays) for i in range(250)])
    return [("one String table, 1,000 arrays", one_table), ("three levels of 250", three_levels)]


SHARED_SIGNAL, SHARED_ARRAYS = 1, (10, 11)


def shared_vector_frame(values, sequence):
    """A size-prefixed frame whose arrays 10 and 11 of signal 1 share one data vector of `values`
    float32 values, written with the `flatbuffers` package."""
    import flatbuffers
    from flatbuffers_frames import offsets_vector as _offsets, table as _table

    b = flatbuffers.Builder(4 * values + 1024)
    data = b.CreateNumpyVector(numpy.arange(values, dtype="<f4"))
    arrays = [_table(b, 2, [(1, "offset", _table(b, 6, [(5, "offset", data), (0, "u16", 3)])), (0, "u32", key)])
              for key in SHARED_ARRAYS]
    signal = _table(b, 2, [(1, "offset", _offsets(b, arrays)), (0, "u32", SHARED_SIGNAL)])
    b.FinishSizePrefixed(_table(b, 5, [(4, "offset", _offsets(b, [signal])), (0, "u32", sequence)]))
    return bytes(b.Output())


class SharedReader:
    """Reads both arrays of the shared-vector frame (role "read"), doubles the first ("write"), or
    only takes the frame ("idle")."""

    role = "idle"

    def __init__(self, name):
        pass

    def process(self, frames):
        frame = frames[0]
        if SharedReader.role != "idle":
            arrays = frame.signals[SHARED_SIGNAL].arrays
            if SharedReader.role == "read":
                for key in SHARED_ARRAYS:
                    numpy.asarray(arrays[key].array).sum()
            else:
                numpy.asarray(arrays[SHARED_ARRAYS[0]].array)[...] *= 2
        return None, ProcessResult.Break


SHARED_FLOW = """<graph><processing defaultImpl="CPP"><fileSource.src section="src"/>
<__main__.SharedReader impl="PYTHON"/></processing>
<connections><fileSource.src to="__main__.SharedReader"/></connections></graph>"""


def shared_vector_rows(folder, repeats):
    """{(bytes of values, role): microseconds per frame}, best of `repeats` runs of each."""
    make_flow, _ = flow_class()
    flow_path = os.path.join(folder, "shared.xml")
    with open(flow_path, "w") as file:
        file.write(SHARED_FLOW)
    rows = {}
    for size, frames in ((1024, 4000), (1 << 20, 60)):
        recording = os.path.join(folder, "shared-%d.bin" % size)
        with open(recording, "wb") as file:
            file.write(b"".join(shared_vector_frame(size // 4, k + 1) for k in range(frames)))
        for role in ("idle", "read", "write"):
            SharedReader.role = role
            best = float("inf")
            for _ in range(repeats):
                flow = make_flow()
                flow.load(flow_path)
                flow.set_parameters(parameter_string='[src] Path = "%s"; Format = "signalframe";' % recording)
                start = time.perf_counter()
                flow.run()
                best = min(best, (time.perf_counter() - start) / frames)
                del flow
            rows[(size, role)] = best * 1e6
        os.unlink(recording)
    return rows


def write_peak_recording(folder, size=64 << 20):
    """A recording of one shared-vector frame of `size` bytes of values; its path."""
    recording = os.path.join(folder, "shared-peak.bin")
    with open(recording, "wb") as file:
        file.write(shared_vector_frame(size // 4, 1))
    return recording


def shared_peak_growth(recording, build_dir=None):
    """KiB the peak resident size of a fresh interpreter grows by over one call of a reader on the
    frame of `recording` (its high-water mark after the run less before it, the flow loaded), in a child
    process of its own, the module of `build_dir` (else this one's)."""
    import subprocess
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if build_dir is not None:
        env["CORVANE_BUILD_DIR"] = build_dir
    out = subprocess.run([sys.executable, __file__, "--peak-of", recording], env=env, check=True,
                         capture_output=True, text=True).stdout
    return int([line for line in out.splitlines() if line.startswith("PEAK ")][-1][5:])


def high_water_kib():
    """This process's own peak resident size (VmHWM: ru_maxrss mixes in the parent's at the fork)."""
    with open("/proc/self/status") as status:
        return [int(line.split()[1]) for line in status if line.startswith("VmHWM:")][0]


def peak_of(recording):
    make_flow, _ = flow_class()
    folder = os.path.dirname(recording)
    flow_path = os.path.join(folder, "shared-peak.xml")
    with open(flow_path, "w") as file:
        file.write(SHARED_FLOW)
    SharedReader.role = "read"
    flow = make_flow()
    flow.load(flow_path)
    flow.set_parameters(parameter_string='[src] Path = "%s"; Format = "signalframe";' % recording)
    before = high_water_kib()
    flow.run()
    print("PEAK %d" % (high_water_kib() - before), flush=True)


def shared_main(arguments):
    with tempfile.TemporaryDirectory() as folder:
        rows = shared_vector_rows(folder, arguments.repeats)
    print("SHARED " + repr({"rows": rows}), flush=True)


def compare(arguments):
    """These rows for each build tree, in child processes, round by round; best per tree."""
    import ast
    import subprocess
    best = {tree: {} for tree in arguments.compare}
    peaks = {}
    with tempfile.TemporaryDirectory() as folder:
        recording = write_peak_recording(folder)
        for tree in arguments.compare:
            peaks[tree] = shared_peak_growth(recording, tree)
    for round_ in range(arguments.rounds):
        for tree in arguments.compare:
            # NumPy's BLAS threads would spin beside a run pinned to one core.
            env = dict(os.environ, CORVANE_BUILD_DIR=tree, OPENBLAS_NUM_THREADS="1")
            command = [sys.executable, __file__, "--shared-only", "--repeats", "1"]
            out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
            found = ast.literal_eval([line for line in out.splitlines() if line.startswith("SHARED ")][-1][7:])
            for key, value in found["rows"].items():
                best[tree][key] = min(best[tree].get(key, float("inf")), value)
    print("shared-vector frames: us per frame (best of %d rounds); node's own cost = row less idle" % arguments.rounds)
    for tree in arguments.compare:
        rows = best[tree]
        print("  %s" % tree)
        for size in (1024, 1 << 20):
            idle = rows[(size, "idle")]
            print("    %7d B: idle %8.1f  read %8.1f (+%7.1f)  write %8.1f (+%7.1f)"
                  % (size, idle, rows[(size, "read")], rows[(size, "read")] - idle, rows[(size, "write")],
                     rows[(size, "write")] - idle))
        print("    peak memory of one read of a frame of 64 MiB of values: +%d MiB" % (peaks[tree] // 1024))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=FRAMES)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--shared-only", action="store_true", help="the shared-vector rows alone")
    parser.add_argument("--peak-of", metavar="RECORDING", help=argparse.SUPPRESS)
    parser.add_argument("--compare", nargs="+", metavar="DIR", help="the shared-vector rows of these build trees")
    parser.add_argument("--rounds", type=int, default=5, help="with --compare: alternated rounds")
    arguments = parser.parse_args()
    if arguments.peak_of:
        peak_of(arguments.peak_of)
        return
    if arguments.compare:
        compare(arguments)
        return
    if arguments.shared_only:
        shared_main(arguments)
        return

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
        return "%6.3f us per frame  %5.2f x the call loop (%.3f us)" % (1e6 / rate, 1.0 / (rate * loop), loop * 1e6)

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

    print("a node returning its input, frames whose parts many paths lead to")
    for name, received in shared_parts_frames():
        start = time.perf_counter()
        written = testing.returned_by_node(received, lambda frames: frames[0])
        took = time.perf_counter() - start
        print("  %-32s read %6d bytes, written %9d: %8.1f bytes per byte read (%.4f s)"
              % (name, len(received), len(written), len(written) / len(received), took))

    with tempfile.TemporaryDirectory() as folder:
        rows = shared_vector_rows(folder, arguments.repeats)
        growth = shared_peak_growth(write_peak_recording(folder))
    print("frames whose two arrays share one data vector, replayed (best of %d runs)" % arguments.repeats)
    for size in (1024, 1 << 20):
        idle = rows[(size, "idle")]
        print("  %7d bytes of values: a node taking the frame %8.1f us, reading both arrays +%.1f us, writing one "
              "+%.1f us" % (size, idle, rows[(size, "read")] - idle, rows[(size, "write")] - idle))
    print("  one read of a frame of 64 MiB of values raises the peak memory by %d MiB" % (growth // 1024))


if __name__ == "__main__":
    main()
