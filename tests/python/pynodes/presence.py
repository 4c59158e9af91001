"""Python nodes of the presence flow: a source walking a person into a zone and out again, and a
subscriber counting the presence events it receives."""
import math

import numpy

from PyCorvane import ProcessResult

CLUSTER = 0xBFC1474D  # SIGNAL_SEMANTIC_CLUSTER
DETECTION_2D = 0x8F62835F
CLUSTER_PD1 = 0x60E471C9
FAST_TAG = 0x029402AF
SLOW_TAG = 0x6D9542B8
PRESENCE_STATE = 0xF06A2259  # "PresenceState"
PRESENCE_TOGGLE = 0x0CBE12F9  # "PresenceStateToggle"

# (x, y) in metres per frame: outside left of the zone, inside, then outside to the right.
WALK = [(-1.0, 1.0)] * 8 + [(1.0, 1.0)] * 16 + [(3.0, 1.0)] * 12

EVENTS = []  # (frame index seen by the subscriber, "PresenceState")


def reset():
    EVENTS.clear()


def cluster_present(k):
    """Frames whose cluster list holds one cluster: those in which the person stands in the zone."""
    x, _ = WALK[k]
    return 0.0 < x < 2.0


class Walker:
    """Root: frame k carries the detection of WALK[k] (range, 0, angle) with the fast tag on even
    frames and the slow tag on odd ones, and one PD1 cluster row while the person is in the zone."""

    def __init__(self, name):
        self.name = name
        self.k = 0

    def process(self, frames):
        if self.k == len(WALK):
            return None, ProcessResult.EndOfData
        x, y = WALK[self.k]
        detection = numpy.array([[math.hypot(x, y), 0.0, math.atan2(y, x)]], dtype=numpy.float32)
        clusters = numpy.zeros((1 if cluster_present(self.k) else 0, 10), dtype=numpy.float32)
        if clusters.shape[0]:
            clusters[0, 1] = math.hypot(x, y)
            clusters[0, 7] = 500.0 + self.k
        frame = {"sequence_number": self.k + 1, "timestamp": 10_000 + self.k,
                 "tag": FAST_TAG if self.k % 2 == 0 else SLOW_TAG,
                 "signals": {CLUSTER: {"arrays": {DETECTION_2D: detection, CLUSTER_PD1: clusters}}}}
        self.k += 1
        return frame, ProcessResult.Continue


class EventCounter:
    """Subscriber: keeps every presence event it receives; emits the count so far."""

    def __init__(self, name):
        self.name = name
        self.frames = 0

    def set_parameters(self, context, parameter_set, sections):
        try:
            toggle = numpy.asarray(parameter_set[PRESENCE_STATE][PRESENCE_TOGGLE]).tolist()
        except (KeyError, AttributeError, IndexError):
            return
        EVENTS.append((self.frames, "PresenceState", toggle))

    def process(self, frames):
        self.frames += 1
        return {"signals": {"events": {"arrays": {"count": numpy.array([len(EVENTS)], dtype=numpy.int32)}}}}, \
            ProcessResult.Continue
