"""Root nodes that feed the frames a test put in FIRST and SECOND (frame dicts, in order), then end
the data; for flows whose node under test needs one parent or two."""
from PyCorvane import ProcessResult

FIRST = []
SECOND = []


class _Feeder:
    frames = None

    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        if self.k == len(self.frames):
            return None, ProcessResult.EndOfData
        frame = self.frames[self.k]
        self.k += 1
        return frame, ProcessResult.Continue


class First(_Feeder):
    frames = FIRST


class Second(_Feeder):
    frames = SECOND
