#!/usr/bin/env python3
"""A missing attribute on the parts of a flow's frame, against the same miss on a plain Python object.

A tapped "generator" root emits RF samples Float [2, 256]; inside each tap call, `hasattr(x, name)`
and `getattr(x, name, None)` for a name x does not have, on the frame, on its signal, on its array
(the Pointed) and on the array's VariantArray, each timed against the same pair of misses on a
plain Python object made in the same call. The first miss on a part comes first in its batch, so a
part that had to be built to answer counts. Ratio = part / plain object (goal: at most 2).

    CORVANE_BUILD_DIR=build taskset -c 2 python3 bench/bench_attribute_miss.py [frames]
"""
import os
import statistics
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")), "python"))

import PyCorvane  # noqa: E402

FLOW = os.path.join(ROOT, "tests", "data", "flows", "python", "generator", "tapped-root.xml")
SIGNAL, SAMPLES = 0x7CDD4142, 0x3E8DB7E1  # Fnv1a32("generated"), Fnv1a32("rf_float32")
MISSES = 20  # hasattr + getattr pairs per part and tap call
NAME = "no_such_name"


class Plain:
    def __init__(self):
        self.signals = {}


def pair_ns(obj):
    start = time.perf_counter_ns()
    for _ in range(MISSES):
        hasattr(obj, NAME)
        getattr(obj, NAME, None)
    return (time.perf_counter_ns() - start) / (2 * MISSES)


class Tap:
    def __init__(self, frames):
        self.left = frames
        self.times = {"frame": [], "signal": [], "array": [], "VariantArray": [], "plain": []}

    def __call__(self, node_id, frame):
        signal = frame[SIGNAL]
        array = signal[SAMPLES]
        parts = {"frame": frame, "signal": signal, "array": array, "VariantArray": array.array, "plain": Plain()}
        for what, part in parts.items():
            self.times[what].append(pair_ns(part))
        self.left -= 1
        return self.left > 0


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="length=256 frames=0")
    tap = Tap(frames)
    flow.set_output_tap(tap)
    flow.run()
    plain = statistics.median(tap.times["plain"])
    print("attribute miss (hasattr / getattr with default) in a tap, median ns per miss over %d frames" % frames)
    print("  plain Python object   %7.1f ns" % plain)
    for what in ("frame", "signal", "array", "VariantArray"):
        ns = statistics.median(tap.times[what])
        print("  %-20s  %7.1f ns   ratio to plain %5.2f (goal <= 2)" % (what, ns, ns / plain))


if __name__ == "__main__":
    main()
