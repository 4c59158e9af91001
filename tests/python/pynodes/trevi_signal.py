"""Python nodes around the Trevi signal nodes in tests/data/flows/integration/trevi_signal: one feed
whose frames carry what the FFT-only node, the Tarn-to-Wren transformer and the classifier
pre-processing read, and which publishes a set without sections (semantic 0) before every frame.

The test fills FRAMES (one dict of numpy arrays per frame: "iq" Int32 [rows, 2, count] or
[2, count], "window" Int32 [count], "bbiq" Float [2, bins], "block" Float [N, M, B, 2]) and
PUBLISHED (each published set is appended).

Beside the closed Trevi loop (trevi_classifier/periphery.xml): Blocks gathers the shuffler's last
frames into blocks for the pre-processing, IntegerIq hands them to the FFT-only node as integer
I/Q; both keep what they emitted in EMITTED."""
import numpy

from PyCorvane import ProcessResult

FRAMES = []
PUBLISHED = []

RADAR_TARN = 0x5AF51478
BBIQ_INT32, WINDOW, BBIQ_FLOAT32 = 0x1AA79BAC, 0xB6DD9CA0, 0x781AC48B
BLOCK_SIGNAL, BLOCK_ARRAY = 0xEB0CBD62, 0x5D40AFF7  # the flow names them "block" and "baseband"


class SignalFeed:
    def __init__(self, name):
        self.name = name
        self.k = 0

    def process(self, frames):
        if self.k == len(FRAMES):
            return None, ProcessResult.EndOfData
        given = FRAMES[self.k]
        self.k += 1
        # A set every node with an empty subscription list receives, without section references:
        # it names the pre-processor's own section and keys, which must not reach its settings.
        published = {"pre": {"RangeDecimFactor": [3], "RangeInterval": [0, 0]}, "fft": {"NFFT": [7]}}
        self.publish_parameters(published)
        PUBLISHED.append(published)
        tarn = {}
        for key, semantic in (("iq", BBIQ_INT32), ("window", WINDOW), ("bbiq", BBIQ_FLOAT32)):
            if key in given:
                tarn[semantic] = given[key]
        signals = {RADAR_TARN: {"arrays": tarn}}
        if "block" in given:
            signals[BLOCK_SIGNAL] = {"arrays": {BLOCK_ARRAY: given["block"]}}
        return {"sequence_number": 40 + self.k, "timestamp": 9000 + self.k, "signals": signals}, ProcessResult.Continue


# ---- beside the closed Trevi loop (tests/data/flows/integration/trevi_classifier/periphery.xml) ----

BBIQ_ZORB = 0x38C49C98
BLOCKS = 4
WINDOW_36 = (4096 * (0.5 - 0.5 * numpy.cos(2 * numpy.pi * (numpy.arange(36) + 0.5) / 36))).astype(numpy.int32)
EMITTED = {"blocks": [], "iq": []}


def reset():
    EMITTED["blocks"].clear()
    EMITTED["iq"].clear()


class Blocks:
    """After the shuffler: its last BLOCKS frames [2, bins, 2] as one [BLOCKS, 2, bins, 2] block
    (until there are that many, the first frame stands in for the missing ones)."""

    def __init__(self, name):
        self.name = name
        self.ring = []

    def process(self, frames):
        frame = frames[0]
        zorb = numpy.array(frame.signals[RADAR_TARN].arrays[BBIQ_ZORB].array, numpy.float32)
        self.ring = (self.ring or [zorb] * BLOCKS)[1:] + [zorb]
        block = numpy.stack(self.ring)
        EMITTED["blocks"].append((frame.sequence_number, block))
        return {"sequence_number": frame.sequence_number, "timestamp": frame.timestamp,
                "signals": {BLOCK_SIGNAL: {"arrays": {BLOCK_ARRAY: block}}}}, ProcessResult.Continue


class IntegerIq:
    """After the shuffler: each power channel as one row of integer I/Q [2, 2, bins], with a
    36-value integer window."""

    def __init__(self, name):
        self.name = name

    def process(self, frames):
        frame = frames[0]
        zorb = numpy.array(frame.signals[RADAR_TARN].arrays[BBIQ_ZORB].array, numpy.float64)
        iq = numpy.clip(numpy.round(zorb.transpose(0, 2, 1)), -2 ** 31, 2 ** 31 - 1).astype(numpy.int32)
        EMITTED["iq"].append((frame.sequence_number, iq))
        return {"sequence_number": frame.sequence_number, "timestamp": frame.timestamp,
                "signals": {RADAR_TARN: {"arrays": {BBIQ_INT32: iq, WINDOW: WINDOW_36}}}}, ProcessResult.Continue
