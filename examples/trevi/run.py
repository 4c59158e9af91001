"""The emulated Trevi presence sensor in its closed loop: a synthetic scene (a person entering the
zone and leaving it) is written as two "fileSource" recordings of packed counters, one per power
channel; the loop replays them through a decimator per channel, the shuffler, the detector and the
state machine, which publishes every state change back to the detector before its next frame. The
script prints the state machine's output per frame and each change of state.

    python3 examples/trevi/run.py [--frames N] [--dir FOLDER] [--json FILE]

States: 0 start-up, 1 searching, 2 no presence, 3 minor presence, 4 major presence. The person is there from frame
20 to frame 59: the states should run 0, 1, 2, then presence, then 2 again.
"""
import argparse
import json
import os
import sys
import tempfile

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)  # the recorder flow names its Python feeds scene.LowFeed and scene.HighFeed

import PyCorvane  # noqa: E402
import scene  # noqa: E402

STATE_SIGNAL, SEQUENCE_AND_STATE, DISTANCE_AND_CONFIDENCE = 0x6D7517FA, 0x1D612FB2, 0xE27AEB4B
NAMES = {0: "start-up", 1: "searching", 2: "no presence", 3: "minor presence", 4: "major presence"}


def record(folder, frames):
    scene.FRAMES[:] = frames
    flow = PyCorvane.Flow()
    flow.load(os.path.join(HERE, "record.xml"), vars=f"dir={folder}")
    flow.run()


def loop(folder):
    out = []

    def tap(node_id, frame):
        arrays = frame.signals[STATE_SIGNAL].arrays
        sequence, state = (int(v) for v in numpy.array(arrays[SEQUENCE_AND_STATE].array).reshape(-1))
        distance, confidence = (float(v) for v in numpy.array(arrays[DISTANCE_AND_CONFIDENCE].array).reshape(-1))
        out.append({"sequence": sequence, "state": state, "distance_m": distance, "confidence": confidence})
        return True

    flow = PyCorvane.Flow()
    flow.load(os.path.join(HERE, "loop.xml"), vars=f"dir={folder}")
    flow.set_output_tap(tap)
    flow.run()
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--dir", help="folder for the two recordings (default: a temporary folder)")
    parser.add_argument("--json", help="also write the state machine's output to this file")
    args = parser.parse_args()
    if args.frames < scene.PERSON[1] + 10:
        parser.error(f"--frames must be at least {scene.PERSON[1] + 10}: the person leaves at frame {scene.PERSON[1]}")

    with tempfile.TemporaryDirectory() as scratch:
        folder = os.path.abspath(args.dir or scratch)
        record(folder, scene.person_frames(args.frames))
        out = loop(folder)

    print(f"recordings: 2 channels x {args.frames} frames of {scene.BINS} bins; person in frames "
          f"{scene.PERSON[0]} to {scene.PERSON[1] - 1}")
    print("frame  state             distance m  confidence")
    previous = None
    for row in out:
        if row["state"] != previous or row["sequence"] % 10 == 0:
            mark = "   <- " + NAMES.get(row["state"], "?") if row["state"] != previous else ""
            print(f"{row['sequence']:5d}  {row['state']} {NAMES.get(row['state'], '?'):15s} {row['distance_m']:9.3f}"
                  f"  {row['confidence']:9.3f}{mark}")
        previous = row["state"]
    states = [r["state"] for r in out]
    runs = [s for k, s in enumerate(states) if k == 0 or s != states[k - 1]]
    ok = len(out) == args.frames and runs[:3] == [0, 1, 2] and len(runs) > 3 and runs[3] in (3, 4) and runs[-1] == 2
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"frames": args.frames, "person": scene.PERSON, "output": out}, f)
    print()
    print("states: " + " -> ".join(str(s) for s in runs))
    print("the loop saw the person come and go" if ok else "MISMATCH: the states did not follow the person")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
