"""Python nodes around the Trevi detector in tests/data/flows/integration/trevi: a feed of Tarn
frames and a stand-in for the state machine that publishes presence-state sets.

The test fills FRAMES (one dict of numpy arrays per frame: "iq" Float [2, 36, 2], optional
"words" UInt32 [1, n]) and PUBLISH (frame index -> list of (sender id, state) sets published
after the detector has handled that frame), then runs the flow."""
import numpy

from PyCorvane import ProcessResult

FRAMES = []
PUBLISH = {}

RADAR_TARN = 0x5AF51478
BBIQ_ZORB = 0x38C49C98
FIRMWARE_WORDS = 0xB8919167
TREVI_PUBLISH = 0xC62E0F84
STATE_M = 0x74A4AE32
SENDER = 0x0148F554


class Node:
    def __init__(self, name):
        self.name = name


class TarnFeed(Node):
    def __init__(self, name):
        super().__init__(name)
        self.k = 0

    def process(self, frames):
        if self.k == len(FRAMES):
            return None, ProcessResult.EndOfData
        given = FRAMES[self.k]
        arrays = {BBIQ_ZORB: given["iq"]}
        if "words" in given:
            arrays[FIRMWARE_WORDS] = given["words"]
        self.k += 1
        return {"sequence_number": 100 + self.k, "timestamp": 5000 + self.k,
                "signals": {RADAR_TARN: {"arrays": arrays}}}, ProcessResult.Continue


class StatePublisher(Node):
    def __init__(self, name):
        super().__init__(name)
        self.k = 0

    def process(self, frames):
        for sender, state in PUBLISH.get(self.k, []):
            self.publish_parameters({TREVI_PUBLISH: {STATE_M: numpy.array([state], numpy.uint32),
                                                     SENDER: numpy.array([sender], numpy.uint32)}})
        self.k += 1
        return None, ProcessResult.Continue
