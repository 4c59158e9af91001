"""A synthetic "baseband_float" recording of one point target moving slowly towards the radar
through static clutter and receiver noise, for the tracker's recorded flow."""
import struct

import numpy

BINS, BIN_LENGTH, FPS, FRAMES = 48, 0.075, 64.0, 1024
CARRIER = 7.29e9
WAVELENGTH = 3e8 / CARRIER
START, SPEED = 2.6, -0.1  # m, m/s (approaching)


def truth(t):
    """Range of the target in metres at time t (s)."""
    return START + SPEED * t


def scene(seed=5):
    """[FRAMES, 2, BINS] float32: I row then Q row per frame."""
    rng = numpy.random.default_rng(seed)
    clutter = rng.uniform(5, 50, BINS) * numpy.exp(1j * rng.uniform(0, 2 * numpy.pi, BINS))
    t = numpy.arange(FRAMES) / FPS
    signal = numpy.repeat(clutter[None, :], FRAMES, axis=0)
    signal = signal + 0.01 * (rng.standard_normal((FRAMES, BINS)) + 1j * rng.standard_normal((FRAMES, BINS)))
    r = truth(t)
    bins = numpy.arange(BINS) * BIN_LENGTH
    # A triangular range response one bin wide each side; the phase turns with the range.
    response = numpy.clip(1.0 - numpy.abs(bins[None, :] - r[:, None]) / BIN_LENGTH, 0.0, None)
    signal += 2.0 * response * numpy.exp(-4j * numpy.pi * r[:, None] / WAVELENGTH)
    return numpy.stack([signal.real, signal.imag], axis=1).astype("<f4")


def write_recording(path, iq):
    """"baseband_float" records: a 44-byte header (frame counter, bins, bin length; range offset at
    byte 24), then the I values and the Q values of the bins."""
    with open(path, "wb") as out:
        for n, frame in enumerate(iq):
            header = bytearray(44)
            struct.pack_into("<IIf", header, 0, n, BINS, BIN_LENGTH)
            struct.pack_into("<f", header, 24, 0.0)
            out.write(bytes(header) + frame.tobytes())
