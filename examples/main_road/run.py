"""The main road: a synthetic radar scene is written as a "baseband_float" recording, replayed by
fileSource, cleared of static clutter, buffered in slow time and turned into range-Doppler power
rows; a noise map learns the background of every range bin, the detection node clusters what stands
out into one cluster frame per map, the tracker turns the cluster frames into tracks, and presence3
decides from the tracks whether someone is present. The script prints each map's clusters, tracks
and presence decision beside the truth, then whether every mover got a track that follows it and
presence rose with the first established track.

    python3 examples/main_road/run.py [--frames N] [--out FILE] [--json FILE]

The scene: 80 range bins of 0.075 m, 64 frames per second, strong static clutter in every bin
(walls, furniture), receiver noise and two people walking through the bins, each echo with the
Doppler shift of its speed: A recedes from 2.60 m at 0.40 m/s, B approaches from 2.30 m at
0.32 m/s; over a map of 1 s each crosses several range bins. The walks last 6 s (384 frames, the
most --frames takes). The tracker uses the walking-person keys of examples/tracker/tracker.par, presence3 those of
examples/presence/presence3.par.

A map of 64 frames comes every 16 frames from frame 63 on; the noise map counts as valid after 1 s
of updates, from the map at frame 127, and each map from then on gives a cluster frame and a
tracker frame and a presence decision. A map describes the 1 s it spans, so the truth printed beside it is the movers'
range at the middle of that second; a track follows its mover when it stays within two range bins
of it from the frame it is established on. --json writes the frames' cluster, detection and track
rows, the presence decisions and the scene for other checks.
"""
import argparse
import json
import math
import os
import struct
import sys
import tempfile

import numpy

import PyCorvane

HERE = os.path.dirname(os.path.abspath(__file__))

BINS, BIN_LENGTH, FPS, FFT_SIZE, DWELL = 80, 0.075, 64.0, 64, 64
CARRIER = 7.29e9   # Hz, the chip's default carrier
SPEED_OF_LIGHT = 3e8
WAVELENGTH = SPEED_OF_LIGHT / CARRIER
MOVERS = [("A", 2.60, 0.40, 1.0), ("B", 2.30, -0.32, 0.5)]  # name, range at t = 0 (m), speed (m/s), amplitude
WALK_FRAMES = 384  # A reaches 5.0 m and B 0.38 m: both still inside the bins and the tracker's range
TOLERANCE = 2 * BIN_LENGTH  # how far a track may be from its mover and still follow it (m)

CLUSTER_SIGNAL = 0xBFC1474D
CLUSTER_ROWS = 0x60E471C9     # Float [clusters, 10] of the fast map
DETECTION_ROWS = 0x45E8A768   # Float [detections, 4] of the fast map (with EnableDebug)
TRACKER_SIGNAL = 0x2E86554B
TRACKER_TIME = 0x53971349     # Double [1], s
TRACK_ROWS = 0xB8CC6806       # Float [tracks, 46]
COLUMNS = ("id", "range_m", "doppler_hz", "speed_mps", "range_var", "doppler_var", "speed_var", "power",
           "noise", "members")
# The track columns kept for the JSON: id, updates, status, trellis state, best node's range and
# speed.
TRACK_COLUMNS = ("id", "updates", "status", "trellis_state", "range_m", "speed_mps")
PRESENCE_SIGNAL = 0x67A67D15
PRESENCE_TRACK = 0x0A5BA45B   # UInt32 [1] id of the track that made the decision, 0 none
PRESENCE_VALUES = 0x65C61065  # Float [1, 5]: frame counter, movement code, range m, present, level
MOVEMENT = {0: "still", 1: "approaching", 2: "receding"}
STATUS = {0: "unassociated", 1: "tentative", 2: "established", 3: "deleted", 4: "new"}
MODES = ("SS", "SF", "WF")  # motion mode of a trellis state (5 states each): still slow/fast, walking
ESTABLISHED = 2


def fnv1a32(text):
    h = 0x811C9DC5
    for byte in text.encode():
        h = ((h ^ byte) * 0x01000193) & 0xFFFFFFFF
    return h


def mover_range(mover, t):
    """Range (m) of a mover at time t (s)."""
    _, start, speed, _ = mover
    return start + speed * t


def doppler(speed):
    """The Doppler shift (Hz) of a radial speed (m/s): receding is negative."""
    return -2.0 * speed / WAVELENGTH


def mode(trellis_state):
    return MODES[int(trellis_state) // 5] if 0 <= trellis_state < 5 * len(MODES) else "-"


def map_time(sequence):
    """The middle (s) of the map that ends with frame `sequence`."""
    return (sequence - (DWELL - 1) / 2.0) / FPS


def scene(frames, seed=7):
    """[frames, 2, bins] float32: I row then Q row per frame."""
    rng = numpy.random.default_rng(seed)
    clutter = rng.uniform(20, 200, BINS) * numpy.exp(1j * rng.uniform(0, 2 * numpy.pi, BINS))
    t = numpy.arange(frames) / FPS
    signal = numpy.repeat(clutter[None, :], frames, axis=0)
    signal = signal + 0.02 * (rng.standard_normal((frames, BINS)) + 1j * rng.standard_normal((frames, BINS)))
    bins = numpy.arange(BINS) * BIN_LENGTH
    for mover in MOVERS:
        r = mover_range(mover, t)
        # A triangular range response one bin wide each side; the two-way path turns the phase, so
        # the echo carries the Doppler shift of the mover's speed.
        response = numpy.clip(1.0 - numpy.abs(bins[None, :] - r[:, None]) / BIN_LENGTH, 0.0, None)
        signal += mover[3] * response * numpy.exp(-4j * numpy.pi * r[:, None] / WAVELENGTH)
    return numpy.stack([signal.real, signal.imag], axis=1).astype("<f4")


def write_recording(path, iq):
    """"baseband_float" records: a 44-byte header (frame counter, bins, bin length, range offset at
    byte 24), then the bins I values and the bins Q values."""
    with open(path, "wb") as out:
        for r, frame in enumerate(iq):
            header = bytearray(44)
            struct.pack_into("<IIf", header, 0, r, BINS, BIN_LENGTH)
            struct.pack_into("<f", header, 24, 0.0)
            out.write(bytes(header) + frame.tobytes())


def replay(path):
    """The cluster frames as (sequence number, cluster rows, detection rows), the tracker frames as
    (sequence number, tracker time, track rows [tracks, 46]) and the presence decisions as
    {sequence number: (track id, [frame counter, movement code, range, present, level])}."""
    clusters, tracks, decisions = [], [], {}
    cluster_node, tracker_node = fnv1a32("thresholdAndCluster2D.detect"), fnv1a32("tracker.tracks")
    presence_node = fnv1a32("presence3.presence")

    def tap(node_id, frame):
        if node_id == cluster_node:
            arrays = frame.signals[CLUSTER_SIGNAL].arrays
            clusters.append((frame.sequence_number, numpy.array(arrays[CLUSTER_ROWS].array).reshape(-1, 10),
                             numpy.array(arrays[DETECTION_ROWS].array).reshape(-1, 4)))
        elif node_id == tracker_node:
            arrays = frame.signals[TRACKER_SIGNAL].arrays
            tracks.append((frame.sequence_number, float(numpy.array(arrays[TRACKER_TIME].array)[0]),
                           numpy.array(arrays[TRACK_ROWS].array).reshape(-1, 46)))
        elif node_id == presence_node:
            arrays = frame.signals[PRESENCE_SIGNAL].arrays
            decisions[frame.sequence_number] = (int(numpy.array(arrays[PRESENCE_TRACK].array)[0]),
                                                numpy.array(arrays[PRESENCE_VALUES].array).reshape(5).copy())
        return True

    flow = PyCorvane.Flow()
    flow.load(os.path.join(HERE, "flow.xml"), vars=f"recording={path} fps={FPS}")
    flow.set_output_tap(tap)
    flow.run()
    return clusters, tracks, decisions


def track_rows(matrix):
    """The kept columns of each track row (see TRACK_COLUMNS)."""
    return [[float(r[0]), float(r[1]), float(r[4]), float(r[5]), float(r[15]), float(r[16])] for r in matrix]


def cluster_matches(row, truth_range, truth_doppler, width):
    """Within the mover's range extent over the map (plus a bin) and one Doppler bin of it."""
    return (abs(row[1] - truth_range) <= width / 2 + BIN_LENGTH * 1.0001
            and abs(row[2] - truth_doppler) <= FPS / FFT_SIZE * 1.0001)


def follow(mover, tracks):
    """The established track that follows the mover: the id established nearest to it most often,
    and the frames from its first established frame on. Returns (id or None, first sequence, the
    number of those frames, the number within TOLERANCE)."""
    votes = {}
    for sequence, _, matrix in tracks:
        truth = mover_range(mover, map_time(sequence))
        near = [(abs(r[15] - truth), int(r[0])) for r in matrix if r[4] == ESTABLISHED]
        if near and min(near)[0] <= TOLERANCE:
            votes[min(near)[1]] = votes.get(min(near)[1], 0) + 1
    if not votes:
        return None, None, 0, 0
    track_id = max(votes, key=votes.get)
    first, frames, within = None, 0, 0
    for sequence, _, matrix in tracks:
        rows = [r for r in matrix if int(r[0]) == track_id and r[4] == ESTABLISHED]
        if first is None and not rows:
            continue
        first = sequence if first is None else first
        frames += 1
        within += bool(rows) and abs(rows[0][15] - mover_range(mover, map_time(sequence))) <= TOLERANCE
    return track_id, first, frames, within


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=WALK_FRAMES)
    parser.add_argument("--out", help="recording file (default: a temporary file)")
    parser.add_argument("--json", help="also write the cluster and tracker frames and the scene to this file")
    args = parser.parse_args()
    if not 0 < args.frames <= WALK_FRAMES:
        parser.error(f"--frames: expected 1 to {WALK_FRAMES} (the walks last {WALK_FRAMES / FPS:g} s)")

    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.abspath(args.out or os.path.join(scratch, "scene.bin"))
        write_recording(path, scene(args.frames))
        clusters, tracks, decisions = replay(path)

    print(f"recording: {args.frames} frames of {BINS} bins of {BIN_LENGTH:g} m at {FPS:g} frames/s")
    print(f"cluster frames: {len(clusters)}, tracker frames: {len(tracks)} (one per map once the noise map is valid)")
    for mover in MOVERS:
        name, start, speed, _ = mover
        print(f"mover {name}: from {start:4.2f} m at {speed:+5.2f} m/s ({doppler(speed):+6.2f} Hz)")
    print(f"truth: the movers' range at the middle of each map; a track follows a mover within {TOLERANCE:g} m")
    print()
    print("frame  t (s)  truth A   truth B   clusters (range m, Doppler Hz, speed m/s, power dB, SNR dB)")
    print("                                  tracks (id, status, motion mode, range m, speed m/s)")
    print("                                  presence (present or absent, range m, movement, deciding track)")
    finite, all_found = True, True
    track_by_sequence = {sequence: matrix for sequence, _, matrix in tracks}
    width = [abs(speed) * DWELL / FPS for _, _, speed, _ in MOVERS]
    for sequence, rows, detections in clusters:
        t = map_time(sequence)
        truth = [mover_range(m, t) for m in MOVERS]
        finite &= bool(numpy.isfinite(rows).all() and numpy.isfinite(detections).all())
        found = [any(cluster_matches(r, truth[k], doppler(m[2]), width[k]) for r in rows) for k, m in enumerate(MOVERS)]
        all_found &= all(found)
        text = "   ".join(f"{r[1]:4.2f} m {r[2]:+6.1f} Hz {r[3]:+6.3f} m/s {10 * math.log10(r[7]):5.1f} dB "
                          f"{10 * math.log10(r[7] / r[8]):5.1f} dB" for r in rows) or "none"
        print(f"{sequence:5d}  {t:5.2f}  {truth[0]:4.2f} m    {truth[1]:4.2f} m    {text}"
              + ("" if all(found) else "   (a mover has no cluster)"))
        matrix = track_by_sequence.get(sequence, numpy.zeros((0, 46)))
        finite &= bool(numpy.isfinite(matrix).all())
        text = "   ".join(f"#{int(r[0])} {STATUS.get(int(r[4]), '?')} {mode(r[5])} {r[15]:4.2f} m {r[16]:+6.3f} m/s"
                          for r in matrix) or "none"
        print(f"{'':34s}{text}")
        track, values = decisions.get(sequence, (0, numpy.zeros(5)))
        print(f"{'':34s}" + (f"present {values[2]:4.2f} m {MOVEMENT.get(int(values[1]), '?')} #{track}"
                             if values[3] == 1 else "absent"))

    if args.json:
        with open(args.json, "w") as out:
            json.dump({"movers": [{"name": n, "start_m": s, "speed_mps": v, "doppler_hz": doppler(v)}
                                  for n, s, v, _ in MOVERS],
                       "fps": FPS, "dwell": DWELL, "bin_length": BIN_LENGTH, "doppler_bin_hz": FPS / FFT_SIZE,
                       "carrier_hz": CARRIER, "columns": COLUMNS, "track_columns": TRACK_COLUMNS,
                       "frames": [{"sequence": s, "clusters": r.tolist(), "detections": d.tolist()}
                                  for s, r, d in clusters],
                       "tracks": [{"sequence": s, "time": t, "rows": track_rows(m)} for s, t, m in tracks],
                       "presence": [{"sequence": s, "track": track, "present": int(v[3]), "range_m": float(v[2]),
                                     "movement": int(v[1]), "level": int(v[4])}
                                    for s, (track, v) in sorted(decisions.items())]}, out)

    print()
    followed = True
    for mover in MOVERS:
        track_id, first, frames, within = follow(mover, tracks)
        ok = track_id is not None and within == frames
        followed &= ok
        if track_id is None:
            print(f"mover {mover[0]}: no established track within {TOLERANCE:g} m")
        else:
            print(f"mover {mover[0]}: track #{track_id} established from frame {first}, within {TOLERANCE:g} m "
                  f"of the truth in {within} of the {frames} tracker frames since" + ("" if ok else "   MISMATCH"))
    established = [s for s, _, m in tracks if any(r[4] == ESTABLISHED for r in m)]
    present = [s for s in sorted(decisions) if decisions[s][1][3] == 1]
    rose = bool(established) and present == [s for s, _, _ in tracks if s >= established[0]]
    print(f"presence rose with the first established track (frame {established[0]}) and held" if rose else
          "MISMATCH: presence did not rise with the first established track or did not hold")
    if not clusters:
        print("no cluster frames: the first comes with the map at frame 127, once the noise map is valid")
    ok = (bool(clusters) and len(clusters) == len(tracks) == len(decisions) and all_found and finite and followed
          and rose)
    print("every cluster frame holds a cluster on each mover, and each mover has an established track that "
          "follows it, and presence rose with the first established track" if ok else
          "MISMATCH: a mover lacks a cluster or a following track, a value is not finite, or presence did not "
          "follow the tracks")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
