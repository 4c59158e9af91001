"""Runs the tracker on a walking-person scene (tracker_scene.py: a person walks in, stands still for
3 s and walks out; a static reflector and a mirror ghost of the person are there too) and prints
the established tracks once a second and, at the end, each established track's life.

    PYTHONPATH=build/python python3 examples/tracker/run.py
"""
import os
import sys

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
# The flow's Python-class nodes live beside this script.
sys.path.insert(0, HERE)

import PyCorvane  # noqa: E402
import tracker_scene as scene  # noqa: E402

# The tracker's signal ("tracker") and its arrays: the tracker time (Double [1], s) and one row per
# track (Float [rows, 46]), as docs/nodes.md lists them.
TRACKER, TIME, MATRIX = "tracker", 0x53971349, 0xB8CC6806
ESTABLISHED = 2  # column 4 of a track row: its status
MODES = {0: "still (slow map)", 1: "still (fast map)", 2: "walking"}  # column 18 mod 3: its locked mode


def main():
    life = {}

    def tap(node_id, frame):
        signal = frame[TRACKER]
        time = float(numpy.asarray(signal[TIME])[0])
        rows = numpy.array(signal[MATRIX])
        established = [row for row in rows if row[4] == ESTABLISHED]
        for row in established:
            first, _, _ = life.get(int(row[0]), (time, None, None))
            life[int(row[0])] = (first, time, float(row[15]))
        if frame.sequence_number % int(scene.FPS) == 0:
            shown = ", ".join(f"id {int(row[0])} at {row[15]:.2f} m, {MODES[int(row[18]) % 3]}" for row in established)
            print(f"t = {time:5.2f} s: {len(rows)} tracks, established: {shown or 'none'}")
        return True

    flow = PyCorvane.Flow()
    flow.load(os.path.join(HERE, "scene.xml"))
    flow.set_output_tap(tap)
    flow.run()
    for track_id, (first, last, at) in sorted(life.items()):
        print(f"track {track_id}: established from {first:.2f} s to {last:.2f} s, last at {at:.2f} m")
    print(f"established tracks: {len(life)}")


if __name__ == "__main__":
    main()
