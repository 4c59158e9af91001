"""A root node that feeds the baseband frames a test put in FRAMES (frame dicts, in order), then
ends the data; and helpers that build such frames."""
import numpy

from PyCorvane import ProcessResult

FRAMES = []

RADAR_TARN = 0x5AF51478
RADAR_WREN = 0x5DF51931
BBIQ_FLOAT32 = 0x781AC48B
BBIQ_INT32 = 0x1AA79BAC
BBIQ_INT16 = 0x96A24EB2
TX_MASK = 0x430CD721
RX_MASK = 0x17F316EF
RANGE_SECTION = 0x5287C15A


def range_info(bins, offset=0.5, bin_length=0.25):
    return {RANGE_SECTION: {"NumberOfBins": numpy.array([bins], dtype=numpy.uint32),
                            "RangeOffset": numpy.array([offset], dtype=numpy.float32),
                            "BinLength": numpy.array([bin_length], dtype=numpy.float32)}}


def tarn_frame(sequence, values, array=BBIQ_FLOAT32, info=None):
    """A single-channel frame holding `values` ([2, bins], any numeric dtype kept)."""
    frame = {"sequence_number": sequence, "timestamp": 1000 + sequence,
             "signals": {RADAR_TARN: {"arrays": {array: numpy.ascontiguousarray(values)}}}}
    if info is not None:
        frame["state_changes"] = info
    return frame


def wren_frame(sequence, values, tx_mask, rx_mask=3, info=None):
    """A multi-channel frame: float32 [channels, 2, bins] with its masks."""
    frame = {"sequence_number": sequence, "timestamp": 1000 + sequence,
             "signals": {RADAR_WREN: {"arrays": {
                 BBIQ_FLOAT32: numpy.ascontiguousarray(values, dtype=numpy.float32),
                 TX_MASK: numpy.array([tx_mask], dtype=numpy.uint32),
                 RX_MASK: numpy.array([rx_mask], dtype=numpy.uint32)}}}}
    if info is not None:
        frame["state_changes"] = info
    return frame


class Feeder:
    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        if self.k == len(FRAMES):
            return None, ProcessResult.EndOfData
        frame = FRAMES[self.k]
        self.k += 1
        return frame, ProcessResult.Continue
