"""The main road as far as it is built: a synthetic radar scene is written as a "baseband_float"
recording, replayed by fileSource, cleared of static clutter, buffered in slow time and turned into
range-Doppler power maps; the script prints what each map shows.

    python3 examples/main_road/run.py [--frames N] [--out FILE]

The scene: 48 range bins of 0.075 m, 64 frames per second, strong static clutter in every bin
(walls, furniture) and two movers: one at 1.50 m receding at +5 Hz, one at 2.70 m approaching at
-12 Hz, with receiver noise.
"""
import argparse
import os
import struct
import sys
import tempfile

import numpy

import PyCorvane

HERE = os.path.dirname(os.path.abspath(__file__))

BINS, BIN_LENGTH, FPS, FFT_SIZE = 48, 0.075, 64.0, 64
MOVERS = [(20, 5.0, 1.0), (36, -12.0, 0.5)]  # range bin, Doppler (Hz), amplitude

RANGEDOPPLER = 0xC48F65B2  # signal of range-Doppler rows and maps
POWER_MAP = 0x1AD20433     # Float [bins, FFTSize], zero Doppler at column FFTSize / 2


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
    maps = []

    def tap(node_id, frame):
        arrays = frame.signals[RANGEDOPPLER].arrays
        if POWER_MAP in arrays:
            maps.append((frame.sequence_number, numpy.array(arrays[POWER_MAP].array)))
        return True

    flow = PyCorvane.Flow()
    flow.load(os.path.join(HERE, "flow.xml"), vars=f"recording={path} fps={FPS}")
    flow.set_output_tap(tap)
    flow.run()
    return maps


def strongest_cells(power, count):
    """The `count` strongest cells as (bin, column, power), at most one per range bin."""
    best_column = power.argmax(axis=1)
    best = power[numpy.arange(power.shape[0]), best_column]
    bins = numpy.argsort(best)[::-1][:count]
    return [(int(b), int(best_column[b]), float(best[b])) for b in sorted(bins)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=256)
    parser.add_argument("--out", help="recording file (default: a temporary file)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.abspath(args.out or os.path.join(scratch, "scene.bin"))
        write_recording(path, scene(args.frames))
        maps = replay(path)

    print(f"recording: {args.frames} frames of {BINS} bins at {FPS:g} frames/s")
    print(f"range-Doppler maps: {len(maps)} (64 frames each, one every 16 frames)")
    if not maps:
        return 1
    print(f"map shape: {maps[0][1].shape} (range bins x Doppler bins)")
    print()
    print("map  frame   movers found (range m, Doppler Hz, dB over the map median)")
    found_all = True
    settled = 0
    for n, (sequence, power) in enumerate(maps):
        floor = float(numpy.median(power))
        cells = strongest_cells(power, len(MOVERS))
        text = "   ".join(f"{b * BIN_LENGTH:4.2f} m {(c - FFT_SIZE // 2) * FPS / FFT_SIZE:+6.1f} Hz "
                           f"{10 * numpy.log10(p / floor):5.1f} dB" for b, c, p in cells)
        # The running mean needs about a map's length of frames before the clutter is gone.
        settling = sequence + 1 < 2 * 64
        print(f"{n:3d}  {sequence:5d}   {text}" + ("   (clutter filter settling)" if settling else ""))
        if not settling:
            settled += 1
            expected = sorted((b, FFT_SIZE // 2 + round(d * FFT_SIZE / FPS)) for b, d, _ in MOVERS)
            found_all &= [(b, c) for b, c, _ in cells] == expected

    # Clutter suppression: what is left at zero Doppler in the bins without a mover, against the movers.
    last = maps[-1][1]
    clutter_bins = [b for b in range(BINS) if b not in {m[0] for m in MOVERS}]
    residual = float(numpy.median(last[clutter_bins, FFT_SIZE // 2]))
    mover = float(max(last[b].max() for b, _, _ in MOVERS))
    print()
    print(f"static clutter left at zero Doppler: {10 * numpy.log10(mover / residual):.1f} dB below the movers "
          f"(before removal up to {20 * numpy.log10(200 / 0.5):.0f} dB above them)")
    ok = found_all and settled > 0
    print(f"the {settled} maps after settling show both movers where they are" if ok else
          "MISMATCH: a mover was not found where it is")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
