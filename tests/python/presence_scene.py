"""Tracker frames written in Python for the "presence3" flows, in the tracker's row layout (46
columns: id, updates, last update and detection frame, status, trellis state, ..., best and locked
node with range, speed and metric, then cluster groups of list, slot, id, range, speed, SNR), and a
Python subscriber that records the freeze intervals it is sent."""
import numpy

from PyCorvane import ProcessResult

TRACKER = 0x2E86554B
DEAD_IDS, TIME, MATRIX = 0x0854A974, 0x53971349, 0xB8CC6806
FREEZE_SECTIONS = ("NoiseMapCtrl.fast", "NoiseMapCtrl.slow")
ESTABLISHED = 2
SS, SF, WF = 0, 1, 2


def track_row(track_id, rng, speed=0.0, mode=SS, status=ESTABLISHED, frame=10):
    """One row; the locked and best node is the first associated node of the mode (3 + mode), whose
    cluster is slot 0 of list 0 (SS) or list 1 (SF, WF)."""
    row = numpy.zeros(46, dtype=numpy.float32)
    row[0:6] = [track_id, frame, frame, frame, status, 5 * mode]
    row[7:9] = [frame // 20, 50 * (frame % 20)]
    row[11], row[12] = 2, 1
    row[14:22] = [3 + mode, rng, speed, 5.0, 3 + mode, rng, speed, 5.0]
    row[22:28] = [0 if mode == SS else 1, 0, 10 * track_id, rng, speed, 100.0]
    return row


class StillTracks:
    """Root: FRAMES tracker frames at 20 per second, each holding COUNT established still tracks
    0.5 m apart from 0.5 m on, so that every one of them asks for a freeze interval."""

    COUNT = 15
    FRAMES = 40

    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        if self.k == self.FRAMES:
            return None, ProcessResult.EndOfData
        k = self.k
        self.k += 1
        matrix = numpy.stack([track_row(i + 1, 0.5 + 0.5 * i, frame=k + 10) for i in range(self.COUNT)])
        return ({"sequence_number": k + 1, "timestamp": 1000 + 50 * k, "tag": 0,
                 "signals": {TRACKER: {"arrays": {TIME: numpy.array([k / 20.0], dtype=numpy.float64),
                                                  MATRIX: matrix,
                                                  DEAD_IDS: numpy.zeros((1, 0), dtype=numpy.uint32)}}}},
                ProcessResult.Continue)


class FreezeRecorder:
    """Subscriber: keeps (section name, values) of every "RangeFreezeIntervals" set it receives."""

    RECEIVED = []

    def __init__(self, name):
        pass

    def set_parameters(self, context, parameter_set, sections):
        for section in FREEZE_SECTIONS:
            try:
                values = numpy.array(parameter_set[section]["RangeFreezeIntervals"].values)
            except KeyError:
                continue
            FreezeRecorder.RECEIVED.append((section, values.copy()))

    def process(self, frames):
        return None, ProcessResult.Break
