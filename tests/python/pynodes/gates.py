"""Python nodes for the tests of which frames a node is handed when nodes run in place
(tests/python/test_in_place_gates.py)."""
from PyCorvane import ProcessResult

SEEN = []  # per call of a Seer: the sequence numbers of its frames (None for a parent that wrote none)
PASSES = 4


class Counter:
    """Root: a frame in each of PASSES passes, numbered from its instance's first value (Counter.a:
    1, 2, ...; .x: 21, 22, ...), then the end of its data."""

    def __init__(self, name):
        self.first = {"a": 1, "x": 21}[name.rsplit(".", 1)[1]]
        self.k = 0

    def process(self, frames):
        if self.k == PASSES:
            return None, ProcessResult.EndOfData
        self.k += 1
        return {"sequence_number": self.first + self.k - 1, "timestamp": self.k}, ProcessResult.Continue


class Blinker:
    """Root: a frame (sequence number 100 + pass) in odd passes, Break in even ones, then the end of
    its data with the other roots."""

    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        if self.k == PASSES:
            return None, ProcessResult.EndOfData
        self.k += 1
        if self.k % 2 == 0:
            return None, ProcessResult.Break
        return {"sequence_number": 100 + self.k, "timestamp": self.k}, ProcessResult.Continue


class Pass:
    """Passes its first frame on as it came (in place: its parent's record)."""

    def __init__(self, name):
        pass

    def process(self, frames):
        return frames[0], ProcessResult.Continue


class Gate:
    """Passes its first frame on in odd-numbered passes (by its sequence number) and answers Break in
    even ones."""

    def __init__(self, name):
        pass

    def process(self, frames):
        if frames[0].sequence_number % 2 == 0:
            return None, ProcessResult.Break
        return frames[0], ProcessResult.Continue


class Seer:
    """Notes the sequence numbers of the frames it is handed."""

    def __init__(self, name):
        pass

    def process(self, frames):
        SEEN.append([None if frame is None else frame.sequence_number for frame in frames])
        return None, ProcessResult.Break
