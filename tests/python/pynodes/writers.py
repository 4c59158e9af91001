"""Python nodes for tests/data/flows/python/zmq/writers.xml and count.xml: frames that hold a
sequence number alone, written from dicts or passed on as they came."""
import sys

from PyCorvane import ProcessResult

FRAMES = 40  # sequence numbers 1 .. FRAMES
WAIT_FOR_A_LINE = False  # set: each node waits for a line on standard input at its first call


def _wait(first):
    if first and WAIT_FOR_A_LINE:
        sys.stdin.readline()


class Counter:
    """Root: writes {"sequence_number": k} for k = 1 .. FRAMES, then ends the data."""

    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        _wait(self.k == 0)
        if self.k == FRAMES:
            return None, ProcessResult.EndOfData
        self.k += 1
        return {"sequence_number": self.k}, ProcessResult.Continue


class Passer:
    """Passes its input frame on as it came."""

    def __init__(self, name):
        self.first = True

    def process(self, frames):
        _wait(self.first)
        self.first = False
        return frames[0], ProcessResult.Continue
