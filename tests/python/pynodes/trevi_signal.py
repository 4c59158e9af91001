"""Python nodes around the Trevi signal nodes in tests/data/flows/integration/trevi_signal: one feed
whose frames carry what the FFT-only node, the Tarn-to-Wren transformer and the classifier
pre-processing read, and which publishes a set without sections (semantic 0) before every frame.

The test fills FRAMES (one dict of numpy arrays per frame: "iq" Int32 [rows, 2, count] or
[2, count], "window" Int32 [count], "bbiq" Float [2, bins], "block" Float [N, M, B, 2]) and
PUBLISHED (each published set is appended)."""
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
