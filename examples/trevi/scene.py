"""The scene of the Trevi example and the Python nodes that feed it into the recorder flow: two
power channels of an emulated presence sensor, 36 bins of (I, Q) counters packed as 3-byte
little-endian words, with static clutter, common phase noise, receiver noise, and a person moving
in the detection zone from frame 20 to frame 59."""
import numpy

from PyCorvane import ProcessResult

RADAR_TARN = 0x5AF51478
BBIQ_BYTES = 0x0D2CB39B
RANGE_SECTION = 0x5287C15A
NUMBER_OF_BINS, BIN_LENGTH, RANGE_OFFSET = 0x41424F0B, 0x8A68A35A, 0xC861A815
BINS, WIDTH = 36, 3
RANGE = (BINS, -0.45, 0.1129)  # bins, offset (m), bin length (m): sent with the first frame
PERSON = (20, 60)  # frames in which the person is there


def person_frames(count, seed=21):
    """[channel, bin, I/Q] int64 counters per frame."""
    rng = numpy.random.default_rng(seed)
    clutter = rng.uniform(300, 2500, (2, BINS)) * numpy.exp(2j * numpy.pi * rng.uniform(0, 1, (2, BINS)))
    clutter[:, 4] = 8000
    frames, theta = [], 0.0
    for t in range(count):
        theta += rng.normal(0, 0.04)
        x = clutter.copy()
        if PERSON[0] <= t < PERSON[1]:
            x[:, 2 * (6 + (t // 10) % 4)] += 3000 * numpy.exp(2j * numpy.pi * 0.13 * t)
        x *= numpy.exp(1j * theta)
        x += rng.normal(0, 5, x.shape) + 1j * rng.normal(0, 5, x.shape)
        frames.append(numpy.round(numpy.stack([x.real, x.imag], axis=-1)).astype(numpy.int64))
    return frames


def pack(counters):
    """[bins, 2] counters of one channel -> [bins, 2, WIDTH] bytes, two's complement, little-endian."""
    words = counters.astype(numpy.int64) & ((1 << (8 * WIDTH)) - 1)
    return numpy.stack([(words >> (8 * k)) & 0xFF for k in range(WIDTH)], axis=-1).astype(numpy.uint8)


FRAMES = []  # set by run.py before the recorder flow runs


class Feed:
    channel = 0

    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        if self.k == len(FRAMES):
            return None, ProcessResult.EndOfData
        counters = FRAMES[self.k][self.channel]
        self.k += 1
        frame = {"sequence_number": self.k, "timestamp": 7000 + self.k,
                 "signals": {RADAR_TARN: {"arrays": {BBIQ_BYTES: pack(counters)}}}}
        if self.k == 1:
            bins, offset, length = RANGE
            frame["state_changes"] = {RANGE_SECTION: {
                NUMBER_OF_BINS: numpy.array([bins], numpy.uint32),
                BIN_LENGTH: numpy.array([length], numpy.float32),
                RANGE_OFFSET: numpy.array([offset], numpy.float32)}}
        return frame, ProcessResult.Continue


class LowFeed(Feed):
    channel = 0


class HighFeed(Feed):
    channel = 1
