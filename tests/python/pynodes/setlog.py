"""A Python node for tests/data/flows/python/zmq/shared.xml."""
import numpy
from PyCorvane import ProcessResult


class SetLog:
    """Subscribes; prints "SET <V of section mark, or ->" for each set it receives and
    "FRAME <sequence number>" for each frame, which it passes on."""

    def __init__(self, name):
        self.name = name

    def set_parameters(self, context, parameter_set, sections):
        try:
            value = int(numpy.asarray(parameter_set["mark"]["V"]).ravel()[0])
        except KeyError:
            value = "-"
        print("SET %s" % value, flush=True)

    def process(self, frames):
        print("FRAME %d" % frames[0].sequence_number, flush=True)
        return frames[0], ProcessResult.Continue
