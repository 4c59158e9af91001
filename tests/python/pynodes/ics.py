"""Python-class nodes of the seat-occupancy flow: a scene root counting frames, and one node per
receive beam writing that beam's range-Doppler power map of the frame (SCENE.maps(k)[beam])."""
import numpy

from PyCorvane import ProcessResult

RANGEDOPPLER = 0xC48F65B2
POWER_MAP_2D = 0x1AD20433
RANGE_SECTION = 0x5287C15A


class Scene:
    """What the beam nodes write; the test sets it before the run."""

    frames = 0
    maps = None  # k -> seven float32 maps [rows, cols]
    range_info = None  # (bins, offset, bin length)


SCENE = Scene()


class Frames:
    """Root: frame numbers 1 .. SCENE.frames, then end of data."""

    def __init__(self, name):
        self.k = 0

    def process(self, frames):
        if self.k == SCENE.frames:
            return None, ProcessResult.EndOfData
        self.k += 1
        return {"sequence_number": self.k, "timestamp": 5000 + self.k, "signals": []}, ProcessResult.Continue


class BeamMap:
    """Instance name b<beam>: writes that beam's map of the parent's frame; beam 6 carries the range
    information on every frame."""

    def __init__(self, name):
        self.beam = int(name.rsplit(".", 1)[-1][1:])

    def process(self, frames):
        k = frames[0].sequence_number
        frame = {"sequence_number": k, "timestamp": 5000 + k,
                 "signals": [{"signal_semantic": RANGEDOPPLER, POWER_MAP_2D: SCENE.maps(k)[self.beam]}]}
        if self.beam == 6:
            bins, offset, bin_length = SCENE.range_info
            frame["state_changes"] = {RANGE_SECTION: {
                "NumberOfBins": numpy.array([bins], dtype=numpy.uint32),
                "RangeOffset": numpy.array([offset], dtype=numpy.float32),
                "BinLength": numpy.array([bin_length], dtype=numpy.float32)}}
        return frame, ProcessResult.Continue
