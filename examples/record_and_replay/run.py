"""Generates synthetic radar frames, records them with fileSink, replays the recording with
fileSource and checks every replayed frame in Python against what was generated.

    python3 examples/record_and_replay/run.py [--frames N] [--length L] [--out FILE]
"""
import argparse
import os
import sys
import tempfile

import numpy

import PyCorvane

HERE = os.path.dirname(os.path.abspath(__file__))


def record(path, frames, length):
    flow = PyCorvane.Flow()
    flow.load(os.path.join(HERE, "record.xml"), vars=f"frames={frames} length={length} out={path}")
    flow.run()


def replay(path):
    frames = []

    def tap(node_id, frame):
        samples = frame["generated"]["rf_float32"]
        # Views are valid only during this call: keep copies.
        frames.append((frame.sequence_number, frame.timestamp, numpy.array(samples)))
        return True

    flow = PyCorvane.Flow()
    flow.load(os.path.join(HERE, "replay.xml"), vars=f"in={path}")
    flow.set_output_tap(tap)
    flow.run()
    return frames


def expected_samples(n, length):
    # The generator's "rf_float32" samples: element i (row-major over [2, length]) of frame n is
    # float(n + i) * 0.01 in float32 arithmetic.
    index = numpy.arange(2 * length, dtype=numpy.int64).reshape(2, length)
    return (n + index).astype(numpy.float32) * numpy.float32(0.01)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--length", type=int, default=256)
    parser.add_argument("--out", help="recording file (default: a temporary file)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.abspath(args.out or os.path.join(scratch, "radar.bin"))
        record(path, args.frames, args.length)
        frames = replay(path)

        print(f"recording: {path} ({os.path.getsize(path)} bytes)")
        print(f"frames replayed: {len(frames)}")
        if not frames:
            return 1
        sequences = [s for s, _, _ in frames]
        print(f"sequence numbers: {sequences[0]:#x} .. {sequences[-1]:#x}")
        print(f"array shape: {frames[0][2].shape} {frames[0][2].dtype}")
        span = frames[-1][1] - frames[0][1]
        print(f"time span: {span} (generator time stamps, microseconds)")

        errors = [n for n, (_, _, samples) in enumerate(frames)
                  if not numpy.array_equal(samples, expected_samples(n, args.length))]
        if len(frames) != args.frames or errors:
            print(f"MISMATCH: {len(frames)} frames, bad frames {errors[:10]}", file=sys.stderr)
            return 1
        print("all frames match what was generated")
        return 0


if __name__ == "__main__":
    sys.exit(main())
