"""A Python root feeding "cluster2D": per tick the thresholding frame of one range bin of the
current radar frame (FRAMES[f] lists (range bin, Doppler bin, power, noise) rows), range bin 0 to
BINS - 1, then the next radar frame; the first frame carries the range information."""
import numpy

from PyCorvane import ProcessResult

THRESHOLDED = 0xD282FC66
RANGEBIN = 0x760084CC
LIST = 0xDBD62C5D
RANGE_SECTION = 0x5287C15A


class Feed:
    frames = []  # per radar frame: float32 [n, 4]
    bins = 0
    bin_length = 0.25


FEED = Feed()


class Rows:
    def __init__(self, name):
        self.tick = 0

    def process(self, frames):
        f, r = divmod(self.tick, FEED.bins)
        if f == len(FEED.frames):
            return None, ProcessResult.EndOfData
        rows = FEED.frames[f]
        rows = rows[rows[:, 0] == r]
        frame = {"sequence_number": self.tick + 1, "timestamp": 100 + self.tick,
                 "signals": [{"signal_semantic": THRESHOLDED,
                              RANGEBIN: numpy.array([r], dtype=numpy.int32),
                              LIST: numpy.ascontiguousarray(rows, dtype=numpy.float32).reshape(-1, 4)}]}
        if self.tick == 0:
            frame["state_changes"] = {RANGE_SECTION: {
                "NumberOfBins": numpy.array([FEED.bins], dtype=numpy.uint32),
                "RangeOffset": numpy.array([0.0], dtype=numpy.float32),
                "BinLength": numpy.array([FEED.bin_length], dtype=numpy.float32)}}
        self.tick += 1
        return frame, ProcessResult.Continue
