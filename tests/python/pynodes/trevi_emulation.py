"""Python nodes around the Trevi emulation front end in tests/data/flows/integration/trevi_emulation:
a feed of single-channel Tarn frames of packed counters.

The test fills FRAMES (one dict per frame: "bytes" uint8 [bins, 2, width], optional "range"
(bins, offset, bin length) carried as the range section's state changes)."""
import numpy

from PyCorvane import ProcessResult

FRAMES = []

RADAR_TARN = 0x5AF51478
BBIQ_BYTES = 0x0D2CB39B
RANGE_SECTION = 0x5287C15A
NUMBER_OF_BINS, BIN_LENGTH, RANGE_OFFSET = 0x41424F0B, 0x8A68A35A, 0xC861A815


class BytesFeed:
    def __init__(self, name):
        self.name = name
        self.k = 0

    def process(self, frames):
        if self.k == len(FRAMES):
            return None, ProcessResult.EndOfData
        given = FRAMES[self.k]
        self.k += 1
        frame = {"sequence_number": self.k, "timestamp": 7000 + self.k,
                 "signals": {RADAR_TARN: {"arrays": {BBIQ_BYTES: given["bytes"]}}}}
        if "range" in given:
            bins, offset, length = given["range"]
            frame["state_changes"] = {RANGE_SECTION: {
                NUMBER_OF_BINS: numpy.array([bins], numpy.uint32),
                BIN_LENGTH: numpy.array([length], numpy.float32),
                RANGE_OFFSET: numpy.array([offset], numpy.float32)}}
        return frame, ProcessResult.Continue


# The two power channels of one recording: LOW and HIGH hold their frames as FRAMES does.
LOW = []
HIGH = []


class LowFeed(BytesFeed):
    def process(self, frames):
        FRAMES[:] = LOW
        return super().process(frames)


class HighFeed(BytesFeed):
    def process(self, frames):
        FRAMES[:] = HIGH
        return super().process(frames)
