"""Python nodes that keep what they are handed beyond their call (tests/python/test_kept_arrays.py)."""
import threading

import numpy

from PyCorvane import ProcessResult

KEPT = []  # (numpy.asarray of the input array, its memoryview, a copy), one per call
KEEP_AT_MOST = 1000  # calls whose arrays are kept
ENOUGH = 0  # ENTERED is set after this many calls (0: never)
ENTERED = threading.Event()


def _ids():
    from frame_kit import fnv1a32
    return fnv1a32("generated"), fnv1a32("rf_float32")


class Keeper:
    """Keeps, from every input frame, the array without a copy, a memoryview and a copy; passes the
    frame on as it came."""

    def __init__(self, name):
        self.signal, self.array = _ids()

    def process(self, frames):
        view = frames[0].signals[self.signal].arrays[self.array].array
        if len(KEPT) < KEEP_AT_MOST:
            KEPT.append((numpy.asarray(view), memoryview(view), numpy.array(view)))
        if ENOUGH and len(KEPT) >= ENOUGH:
            ENTERED.set()
        return frames[0], ProcessResult.Continue


class Copier:
    """Writes a frame of its own, converted from Python objects, holding its input's array."""

    def __init__(self, name):
        self.signal, self.array = _ids()

    def process(self, frames):
        values = numpy.array(frames[0].signals[self.signal].arrays[self.array].array)
        return ({"sequence_number": frames[0].sequence_number, "timestamp": frames[0].timestamp,
                 "signals": {self.signal: {"arrays": {self.array: values}}}}, ProcessResult.Continue)


RELAYED = 0  # calls of Relay nodes


class Relay:
    """Passes its input frame on as it came, keeping nothing; sets ENTERED after ENOUGH calls."""

    def __init__(self, name):
        pass

    def process(self, frames):
        global RELAYED
        RELAYED += 1
        if ENOUGH and RELAYED >= ENOUGH:
            ENTERED.set()
        return frames[0], ProcessResult.Continue
