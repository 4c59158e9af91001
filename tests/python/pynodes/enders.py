"""Python nodes for the tests of flows whose runs must end (tests/python/test_every_run_ends.py): each
answers one thing, for ever or after a few frames."""
from PyCorvane import ProcessResult


class EndsAfterThree:
    """A frame in each of three passes (sequence numbers 1 to 3), then the end of its data."""

    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        if self.k == 3:
            return None, ProcessResult.EndOfData
        self.k += 1
        return {"sequence_number": self.k, "timestamp": self.k}, ProcessResult.Continue


class Continues:
    """Passes its first frame on, Continue on every call."""

    def __init__(self, name):
        pass

    def process(self, frames):
        return frames[0], ProcessResult.Continue


class Breaks:
    """Break on every call."""

    def __init__(self, name):
        pass

    def process(self, frames):
        return None, ProcessResult.Break


class SubgraphBreaks:
    """SubgraphBreak on every call."""

    def __init__(self, name):
        pass

    def process(self, frames):
        return None, ProcessResult.SubgraphBreak


class EndsSweeps:
    """Passes its first frame on with EndOfSubgraphData on every call."""

    def __init__(self, name):
        pass

    def process(self, frames):
        return frames[0], ProcessResult.EndOfSubgraphData


class Sweeps:
    """Three frames for each input frame (its first frame, with Continue), then EndOfSubgraphData."""

    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        self.k += 1
        if self.k % 4 == 0:
            return None, ProcessResult.EndOfSubgraphData
        return frames[0], ProcessResult.Continue
