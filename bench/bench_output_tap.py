#!/usr/bin/env python3
"""Frames per second through the output tap, against a bare Python loop.

The flow: one tapped "generator" root emitting RF samples Float [2, length] on every tick, without
end; the tap answers False after N frames, which ends the run. The reference: a plain Python loop
that calls the same callable N times with a prebuilt dict of the same shape. The ratio is the cost
of a tick (frame building, the frame's Python form, the view tokens) over a bare Python call.
Three cases: the empty frame (RF samples [2, 0] and the two masks), [2, 256] with a tap that only
counts, [2, 256] with a tap that reads one sample through numpy.

    CORVANE_BUILD_DIR=build taskset -c 2 python3 bench/bench_output_tap.py [frames] [repeats]

Use a RelWithDebInfo or Release build; the reporting level must stay below Everything (process
traces flush standard output twice per node per tick).
"""
import os
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")), "python"))

import numpy  # noqa: E402

import PyCorvane  # noqa: E402

FLOW = os.path.join(ROOT, "tests", "data", "flows", "python", "generator", "tapped-root.xml")
SIGNAL, SAMPLES = 0x7CDD4142, 0x3E8DB7E1  # Fnv1a32("generated"), Fnv1a32("rf_float32")


class CountingTap:
    """Counts calls and answers False at call `limit`; optionally reads the samples."""

    def __init__(self, limit, read_samples):
        self.limit = limit
        self.calls = 0
        self.read_samples = read_samples
        self.total = 0.0

    def __call__(self, node_id, frame):
        self.calls += 1
        if self.read_samples:
            self.total += float(numpy.asarray(frame[SIGNAL][SAMPLES])[1, 255])
        return self.calls < self.limit


def flow_rate(frames, read_samples, length=256):
    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="length=%d frames=0" % length)
    tap = CountingTap(frames, read_samples)
    flow.set_output_tap(tap)
    start = time.perf_counter()
    flow.run()
    elapsed = time.perf_counter() - start
    assert tap.calls == frames, tap.calls
    return frames / elapsed


class FakeFrame(dict):
    """A prebuilt frame of the same shape: fields as attributes, the signal under its id."""

    __getattr__ = dict.__getitem__


def loop_rate(frames, read_samples, length=256):
    samples = numpy.arange(2 * length, dtype=numpy.float32).reshape(2, length) * numpy.float32(0.01)
    frame = FakeFrame(sequence_number=0, timestamp=0)
    frame[SIGNAL] = {SAMPLES: samples}
    tap = CountingTap(frames, read_samples)
    start = time.perf_counter()
    for _ in range(frames):
        tap(0x1234, frame)
    elapsed = time.perf_counter() - start
    return frames / elapsed


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print("output tap, tapped generator root, %d frames, best of %d" % (frames, repeats))
    for length, read_samples, what in ((0, False, "empty frame [2, 0], tap counts"),
                                       (256, False, "Float [2, 256], tap counts"),
                                       (256, True, "Float [2, 256], tap reads one sample")):
        through_flow = max(flow_rate(frames, read_samples, length) for _ in range(repeats))
        bare_loop = max(loop_rate(frames, read_samples, length) for _ in range(repeats))
        print("  %-38s flow %6.2f us/frame   bare loop %6.2f us/call   ratio flow/loop %.1f" % (
            what, 1e6 / through_flow, 1e6 / bare_loop, bare_loop / through_flow))


if __name__ == "__main__":
    main()
