"""Streams frames from a target into a flow: starts the stand-in target of target_peer.py on
127.0.0.1 (a process of its own: a flow runs holding the interpreter lock), runs flow.xml against it
and prints what reached the output tap.

    python3 examples/service_source/run.py [--frames N]
"""
import argparse
import json
import os
import subprocess
import sys

import numpy

import PyCorvane

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=5, help="frames the target sends")
    args = parser.parse_args()

    peer = subprocess.Popen([sys.executable, os.path.join(HERE, "target_peer.py"), json.dumps({"frames": args.frames})],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(peer.stdout.readline().split()[1])
    seen = []

    def tap(node_id, frame):
        for signal in frame.signals:
            for array in frame.signals[signal].arrays:
                values = numpy.array(frame.signals[signal].arrays[array].array)
                seen.append((frame.sequence_number, frame.timestamp, values.shape, float(values.sum())))
        return True

    try:
        flow = PyCorvane.Flow()
        flow.load(os.path.join(HERE, "flow.xml"), vars=f"port={port}")
        flow.set_output_tap(tap)
        flow.run()
    finally:
        out, _ = peer.communicate("", timeout=60)
    record = json.loads([line for line in out.splitlines() if line.startswith("RECORD ")][-1][7:])
    for sequence, timestamp, shape, total in seen:
        print(f"frame {sequence} at {timestamp} ms: array {shape}, sum {total:g}")
    print(f"frames received: {len(seen)} of {len(record['sent'])} sent")
    print(f"parameter sets the target received: {len(record['sets'])}")
    if record["problems"]:
        print("the target found problems: " + "; ".join(record["problems"]))
        return 1
    return 0 if len(seen) == len(record["sent"]) else 1


if __name__ == "__main__":
    sys.exit(main())
