"""The main road: a synthetic radar scene is written as a "baseband_float" recording, replayed by
fileSource, cleared of static clutter, buffered in slow time and turned into range-Doppler power
rows; a noise map learns the background of every range bin and the detection node clusters what
stands out into one cluster frame per map. The script prints each frame's clusters beside the truth.

    python3 examples/main_road/run.py [--frames N] [--out FILE] [--json FILE]

The scene: 48 range bins of 0.075 m, 64 frames per second, strong static clutter in every bin
(walls, furniture) and two movers: one at 1.50 m receding at +5 Hz, one at 2.70 m approaching at
-12 Hz, with receiver noise. A map comes every 16 frames from frame 63 on; the noise map counts as
valid after 1 s of updates, from the map at frame 127, and each map from then on gives a cluster
frame. --json writes the frames' cluster and detection rows and the truth for other checks.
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

BINS, BIN_LENGTH, FPS, FFT_SIZE = 48, 0.075, 64.0, 64
MOVERS = [(20, 5.0, 1.0), (36, -12.0, 0.5)]  # range bin, Doppler (Hz), amplitude
CARRIER = 7.29e9   # Hz, the chip's default carrier
SPEED_OF_LIGHT = 3e8

CLUSTER_SIGNAL = 0xBFC1474D
CLUSTER_ROWS = 0x5FE47036     # Float [clusters, 10] of the slow chain
DETECTION_ROWS = 0x46E8A8FB   # Float [detections, 4] of the slow chain (with EnableDebug)
COLUMNS = ("id", "range_m", "doppler_hz", "speed_mps", "range_var", "doppler_var", "speed_var", "power",
           "noise", "members")


def scene(frames, seed=7):
    """[frames, 2, bins] float32: I row then Q row per frame."""
    rng = numpy.random.default_rng(seed)
    clutter = rng.uniform(20, 200, BINS) * numpy.exp(1j * rng.uniform(0, 2 * numpy.pi, BINS))
    t = numpy.arange(frames)[:, None] / FPS
    signal = numpy.repeat(clutter[None, :], frames, axis=0)
    signal = signal + 0.02 * (rng.standard_normal((frames, BINS)) + 1j * rng.standard_normal((frames, BINS)))
    for bin_, doppler, amplitude in MOVERS:
        signal[:, bin_] += amplitude * numpy.exp(2j * numpy.pi * doppler * t[:, 0])
    return numpy.stack([signal.real, signal.imag], axis=1).astype("<f4")


def truth():
    """The movers as the cluster rows state them: range (m), Doppler (Hz), speed (m/s)."""
    return [{"range_m": b * BIN_LENGTH, "doppler_hz": d, "speed_mps": d * -SPEED_OF_LIGHT / (2 * CARRIER)}
            for b, d, _ in MOVERS]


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
    """One (sequence number, cluster rows, detection rows) per map the detection node closed."""
    frames = []

    def tap(node_id, frame):
        arrays = frame.signals[CLUSTER_SIGNAL].arrays
        frames.append((frame.sequence_number, numpy.array(arrays[CLUSTER_ROWS].array),
                       numpy.array(arrays[DETECTION_ROWS].array)))
        return True

    flow = PyCorvane.Flow()
    flow.load(os.path.join(HERE, "flow.xml"), vars=f"recording={path} fps={FPS}")
    flow.set_output_tap(tap)
    flow.run()
    return frames


def matches(row, mover):
    """Within one range bin and one Doppler bin of the mover."""
    return (abs(row[1] - mover["range_m"]) <= BIN_LENGTH * 1.0001
            and abs(row[2] - mover["doppler_hz"]) <= FPS / FFT_SIZE * 1.0001)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=256)
    parser.add_argument("--out", help="recording file (default: a temporary file)")
    parser.add_argument("--json", help="also write the cluster frames and the truth to this file")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.abspath(args.out or os.path.join(scratch, "scene.bin"))
        write_recording(path, scene(args.frames))
        frames = replay(path)

    movers = truth()
    print(f"recording: {args.frames} frames of {BINS} bins at {FPS:g} frames/s")
    print(f"cluster frames: {len(frames)} (one per range-Doppler map once the noise map is valid)")
    print("truth: " + "   ".join(f"{m['range_m']:4.2f} m {m['doppler_hz']:+6.1f} Hz {m['speed_mps']:+7.4f} m/s"
                                 for m in movers))
    print()
    print("frame   clusters (range m, Doppler Hz, speed m/s, power dB, SNR dB)")
    all_found, finite = True, True
    for sequence, rows, detections in frames:
        finite &= bool(numpy.isfinite(rows).all() and numpy.isfinite(detections).all())
        text = "   ".join(f"{r[1]:4.2f} m {r[2]:+6.1f} Hz {r[3]:+7.4f} m/s {10 * math.log10(r[7]):5.1f} dB "
                          f"{10 * math.log10(r[7] / r[8]):5.1f} dB" for r in rows) or "none"
        found = [any(matches(r, m) for r in rows) for m in movers]
        all_found &= all(found)
        print(f"{sequence:5d}   {text}" + ("" if all(found) else "   (a mover is missing)"))

    if args.json:
        with open(args.json, "w") as out:
            json.dump({"truth": movers, "bin_length": BIN_LENGTH, "doppler_bin_hz": FPS / FFT_SIZE,
                       "carrier_hz": CARRIER, "columns": COLUMNS,
                       "frames": [{"sequence": s, "clusters": r.tolist(), "detections": d.tolist()}
                                  for s, r, d in frames]}, out)
    ok = bool(frames) and all_found and finite
    print()
    print(f"every one of the {len(frames)} cluster frames holds a cluster on each mover" if ok else
          "MISMATCH: a cluster frame lacks a mover, or a row is not finite")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
