"""Python nodes of the detection-output flows.

DetectionSource  a root emitting the detection rows of SCRIPT (one list of rows per frame) as
                 SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_DETECTION_2D, the range information on
                 the first frame; end of data after the last.
MapGate          a child of the range-Doppler node: passes on detection rows (DETECTIONS, taken in
                 turn) only for the frame that carries the whole power map, and Break for the rows.
"""
import numpy

from PyCorvane import ProcessResult

CLUSTER = 0xBFC1474D
DETECTION_2D = 0x8F62835F
RANGEDOPPLER = 0xC48F65B2
POWER_MAP = 0x1AD20433
RANGE_SECTION = 0x5287C15A

SCRIPT = []
DETECTIONS = []
RANGE_INFO = {"NumberOfBins": 20, "RangeOffset": 0.0, "BinLength": 0.25}


def range_info(bins, offset, bin_length):
    return {RANGE_SECTION: {"NumberOfBins": numpy.array([bins], dtype=numpy.uint32),
                            "RangeOffset": numpy.array([offset], dtype=numpy.float32),
                            "BinLength": numpy.array([bin_length], dtype=numpy.float32)}}


def detection_frame(k, rows):
    rows = numpy.asarray(rows, dtype=numpy.float32).reshape(-1, 6)
    return {"sequence_number": k + 1, "timestamp": 100 + k,
            "signals": {CLUSTER: {"arrays": {DETECTION_2D: rows}}}}


class DetectionSource:
    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        if self.k >= len(SCRIPT):
            return None, ProcessResult.EndOfData
        frame = detection_frame(self.k, SCRIPT[self.k])
        if self.k == 0:
            frame["state_changes"] = range_info(RANGE_INFO["NumberOfBins"], RANGE_INFO["RangeOffset"],
                                                RANGE_INFO["BinLength"])
        self.k += 1
        return frame, ProcessResult.Continue


class MapGate:
    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        if POWER_MAP not in frames[0].signals[RANGEDOPPLER].arrays:
            return None, ProcessResult.Break
        rows = DETECTIONS[self.k % len(DETECTIONS)]
        self.k += 1
        return detection_frame(self.k, rows), ProcessResult.Continue
