"""A Python-class node that doubles one array of its input frame through the writable view, then
reads every array of the frame, and passes the frame on."""
import numpy

from PyCorvane import ProcessResult

SIGNAL, ARRAY = 0x5AF51478, 0x781AC48B  # radar frame, BBIQ


class Doubler:
    def __init__(self, name):
        self.name = name

    def process(self, frames):
        frame = frames[0]
        values = numpy.asarray(frame.signals[SIGNAL].arrays[ARRAY].array)
        values *= 2
        arrays = frame.signals[SIGNAL].arrays
        for key in arrays:
            numpy.array(arrays[key].array)  # each array's table reads as it did
        return frame, ProcessResult.Continue
