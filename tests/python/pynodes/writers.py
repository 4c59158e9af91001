"""Python nodes for tests/data/flows/python/zmq/writers.xml and count.xml: frames that hold a
sequence number alone, written from dicts or passed on as they came."""
from PyCorvane import ProcessResult

FRAMES = 40  # sequence numbers 1 .. FRAMES


class Counter:
    """Root: writes {"sequence_number": k} for k = 1 .. FRAMES, then ends the data."""

    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        if self.k == FRAMES:
            return None, ProcessResult.EndOfData
        self.k += 1
        return {"sequence_number": self.k}, ProcessResult.Continue


class Passer:
    """Passes its input frame on as it came."""

    def __init__(self, name):
        pass

    def process(self, frames):
        return frames[0], ProcessResult.Continue
