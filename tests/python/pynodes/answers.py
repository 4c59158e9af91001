"""Python nodes for tests/python/test_subgraph_answers.py: roots that answer a subgraph result once,
and a node that keeps what it is handed."""
import numpy

from PyCorvane import ProcessResult

FSB_SIGNAL, RANGEBIN_ARRAY = 0xD4D5AD74, 0x760084CC  # a frameStorageBuffer's slow-time frame

# (node name, sequence number, range bin or None) of every frame a Keeps node is handed, in order.
HANDED = []
FRAMES = 5


def range_bin(frame):
    """The range bin of a slow-time frame; None for a frame of another kind."""
    try:
        array = frame.signals[FSB_SIGNAL].arrays[RANGEBIN_ARRAY].array
    except (AttributeError, KeyError):
        return None
    return int(numpy.asarray(array).ravel()[0])


class Keeps:
    """Passes its first frame on with Continue, keeping it in HANDED."""

    def __init__(self, name):
        self.name = name

    def process(self, frames):
        frame = frames[0]
        HANDED.append((self.name, frame.sequence_number, range_bin(frame)))
        return frame, ProcessResult.Continue


def _answers_once(answer, call, with_frame):
    class AnswersOnce:
        """Frames 101 .. 105 (sequence numbers) with Continue, but the one of its call `call`, answered
        `answer`, with that frame or with none; then the end of its data."""

        def __init__(self, name):
            self.calls = 0

        def process(self, frames):
            self.calls += 1
            if self.calls > FRAMES:
                return None, ProcessResult.EndOfData
            frame = {"sequence_number": 100 + self.calls, "timestamp": self.calls}
            if self.calls == call:
                return (frame if with_frame else None), getattr(ProcessResult, answer)
            return frame, ProcessResult.Continue

    return AnswersOnce


# EndOfSubgraphDataAt1WithFrame, SubgraphBreakAt3Bare, ...
ROOTS = {}
for _answer in ("EndOfSubgraphData", "SubgraphBreak"):
    for _call in (1, 3):
        for _with_frame in (True, False):
            _name = "%sAt%d%s" % (_answer, _call, "WithFrame" if _with_frame else "Bare")
            ROOTS[_name] = (_answer, _call, _with_frame)
            globals()[_name] = _answers_once(_answer, _call, _with_frame)


class EnablesAtSeventh:
    """Passes its first frame on; with the 7th, publishes an enable period of two frames."""

    def __init__(self, name):
        self.calls = 0

    def process(self, frames):
        self.calls += 1
        if self.calls == 7:
            self.publish_parameters({"enable": {"EnableForFrames": [2]}})
        return frames[0], ProcessResult.Continue


SWEEP = [0]  # the frames of Sweeps's one sweep


class Sweeps:
    """One sweep for its first input frame: SWEEP[0] frames (its input, with Continue), then
    EndOfSubgraphData; Break for every later input frame."""

    def __init__(self, name):
        self.calls = 0

    def process(self, frames):
        self.calls += 1
        if self.calls <= SWEEP[0]:
            return frames[0], ProcessResult.Continue
        if self.calls == SWEEP[0] + 1:
            return None, ProcessResult.EndOfSubgraphData
        return None, ProcessResult.Break
