"""The Python node of record.xml: publishes, in each of its calls, the parameter sets that SCHEDULE
holds for that call (calls counted from 0); a test fills SCHEDULE before the run."""
from PyCorvane import ProcessResult

SCHEDULE = {}  # call -> list of parameter sets, published in order
CALLS = []  # one entry per call: its number


class Commander:
    def __init__(self, name):
        self.calls = 0

    def process(self, frames):
        for parameter_set in SCHEDULE.get(self.calls, []):
            self.publish_parameters(parameter_set)
        CALLS.append(self.calls)
        self.calls += 1
        return {}, ProcessResult.Continue
