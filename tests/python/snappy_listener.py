"""A Python node subscribed to published sets that keeps the "RangeFreezeIntervals" of each noise-map
controller section it receives, in arrival order."""
import numpy

from PyCorvane import ProcessResult

SETS = []  # (section name, interval values)


def reset():
    SETS.clear()


class FreezeListener:
    def __init__(self, name):
        self.name = name

    def set_parameters(self, context, parameter_set, sections):
        for section in ("NoiseMapCtrl.fast", "NoiseMapCtrl.slow"):
            try:
                values = numpy.array(parameter_set[section]["RangeFreezeIntervals"].values).ravel().tolist()
            except KeyError:
                continue
            SETS.append((section, values))

    def process(self, frames):
        return None, ProcessResult.Break
