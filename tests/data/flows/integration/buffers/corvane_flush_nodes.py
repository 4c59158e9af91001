"""Python nodes of flush.xml. EVENTS keeps, in order, what they saw:
  ("enable", call, monotonic time)           the Enabler published EnableForFrames = 2
  ("frame", sequence number, monotonic time) the Collector was called with a frame
  ("set", {section id: {name: (dtype, shape, values)}}, monotonic time)
                                             the Collector received a parameter set
"""
import time

import numpy

from PyCorvane import ProcessResult

ENABLE_CALL = 5
EVENTS = []


class Enabler:
    def __init__(self, name):
        self.calls = 0

    def process(self, frames):
        if self.calls == ENABLE_CALL:
            EVENTS.append(("enable", self.calls, time.monotonic()))
            self.publish_parameters({"enable": {"EnableForFrames": [2]}})
        self.calls += 1
        return {}, ProcessResult.Continue


class Collector:
    def __init__(self, name):
        pass

    def set_parameters(self, context, parameter_set, sections):
        content = {}
        for section_id in parameter_set.array:
            parameters = parameter_set.array[section_id].parameters
            content[section_id] = {}
            for name in parameters:
                values = numpy.array(parameters[name].values)
                content[section_id][name] = (values.dtype, values.shape, values.tolist())
        EVENTS.append(("set", content, time.monotonic()))

    def process(self, frames):
        frame = frames[0]
        EVENTS.append(("frame", frame.sequence_number, time.monotonic()))
        return frame, ProcessResult.Continue
