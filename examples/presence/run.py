"""The main road to a presence decision: the synthetic scene of examples/main_road (two people
walking through a cluttered room) is written as a "baseband_float" recording and replayed through
static clutter removal, range-Doppler, the noise map, thresholding and clustering and the tracker
into "presence3", which decides from the tracks whether someone is present. The script prints each
map's decision beside the truth and the tracks, then whether presence rose with the first
established track and held to the end.

    python3 examples/presence/run.py [--frames N] [--out FILE]

presence3 runs with presence3.par beside the tracker's keys (examples/tracker/tracker.par): an
established track within 0.3 to 7 m that was detected within the last 10 updates is active, closer
than 0.5 m it is silent; presence is held for 10 updates (walking) or 20 (standing) after the last
active track; the artifact rejection filter opens windows behind walking tracks. It publishes the
intervals of established standing tracks and fading windows to the noise map (subscribed) and the
track priorities to the tracker (subscribed).
"""
import argparse
import importlib.util
import os
import sys
import tempfile

import numpy

import PyCorvane

HERE = os.path.dirname(os.path.abspath(__file__))

# The scene and the recording writer of the main road.
_spec = importlib.util.spec_from_file_location("main_road_run", os.path.join(HERE, "..", "main_road", "run.py"))
road = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(road)

PRESENCE_SIGNAL = 0x67A67D15
PRESENCE_TRACK = 0x0A5BA45B   # UInt32 [1] id of the track that made the decision, 0 none
PRESENCE_VALUES = 0x65C61065  # Float [1, 5]: frame counter, movement code, range m, present, level
MOVEMENT = {0: "still", 1: "approaching", 2: "receding"}


def replay(path):
    """The tracker frames as {sequence number: track rows [tracks, 46]} and the decisions as
    (sequence number, track id, [frame counter, movement code, range, present, level])."""
    tracks, decisions = {}, []
    tracker_node, presence_node = road.fnv1a32("tracker.tracks"), road.fnv1a32("presence3.presence")

    def tap(node_id, frame):
        if node_id == tracker_node:
            arrays = frame.signals[road.TRACKER_SIGNAL].arrays
            tracks[frame.sequence_number] = numpy.array(arrays[road.TRACK_ROWS].array).reshape(-1, 46)
        elif node_id == presence_node:
            arrays = frame.signals[PRESENCE_SIGNAL].arrays
            decisions.append((frame.sequence_number, int(numpy.array(arrays[PRESENCE_TRACK].array)[0]),
                              numpy.array(arrays[PRESENCE_VALUES].array).reshape(5).copy()))
        return True

    flow = PyCorvane.Flow()
    flow.load(os.path.join(HERE, "flow.xml"), vars=f"recording={path} fps={road.FPS}")
    flow.set_output_tap(tap)
    flow.run()
    return tracks, decisions


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=road.WALK_FRAMES)
    parser.add_argument("--out", help="recording file (default: a temporary file)")
    args = parser.parse_args()
    if not 0 < args.frames <= road.WALK_FRAMES:
        parser.error(f"--frames: expected 1 to {road.WALK_FRAMES} (the walks last {road.WALK_FRAMES / road.FPS:g} s)")

    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.abspath(args.out or os.path.join(scratch, "scene.bin"))
        road.write_recording(path, road.scene(args.frames))
        tracks, decisions = replay(path)

    print(f"recording: {args.frames} frames of {road.BINS} bins of {road.BIN_LENGTH:g} m at {road.FPS:g} frames/s")
    for name, start, speed, _ in road.MOVERS:
        print(f"mover {name}: from {start:4.2f} m at {speed:+5.2f} m/s")
    print(f"tracker frames: {len(tracks)}, presence decisions: {len(decisions)}")
    print()
    print("frame  t (s)  truth A   truth B   decision (present, range m, movement, track)   tracks (id, status, range m)")
    first_established = None
    for sequence, track, values in decisions:
        t = road.map_time(sequence)
        truth = [road.mover_range(m, t) for m in road.MOVERS]
        matrix = tracks.get(sequence, numpy.zeros((0, 46)))
        if first_established is None and any(r[4] == road.ESTABLISHED for r in matrix):
            first_established = sequence
        present = values[3] == 1
        decision = (f"present {values[2]:4.2f} m {MOVEMENT.get(int(values[1]), '?'):11s} #{track}" if present
                    else "absent")
        text = "   ".join(f"#{int(r[0])} {road.STATUS.get(int(r[4]), '?')} {r[15]:4.2f} m" for r in matrix) or "none"
        print(f"{sequence:5d}  {t:5.2f}  {truth[0]:4.2f} m    {truth[1]:4.2f} m    {decision:44s}   {text}")

    print()
    rose = [s for s, _, v in decisions if v[3] == 1]
    ok = (bool(decisions) and len(decisions) == len(tracks) and first_established is not None
          and bool(rose) and rose[0] == first_established
          and all(v[3] == 1 for s, _, v in decisions if s >= first_established))
    if first_established is None:
        print("no established track: presence never rises")
    print(f"presence rose with the first established track (frame {first_established}) and held while the movers "
          "walked" if ok else "MISMATCH: presence did not rise with the first established track or did not hold")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
