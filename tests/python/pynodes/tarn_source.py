"""Python nodes beside the Tarn source flows of tests/data/flows/integration/tarn_source: a
subscriber that keeps the sample ids the source publishes, and a root that ends a run after TICKS
ticks (a chip that stopped sending never ends the data by itself)."""
import numpy

from PyCorvane import ProcessResult

CHIP_SECTION = 0x1CA267B3  # ChipTarn, stored id
SAMPLE_ID = 0x8D78F84A  # Fnv1a32("SampleID")

SAMPLE_IDS = []  # (set given with sections?, sample id) per published set received
TICKS = 20


class Subscriber:
    def __init__(self, name):
        self.name = name

    def set_parameters(self, context, parameter_set, sections):
        try:
            values = parameter_set[CHIP_SECTION][SAMPLE_ID].values
        except KeyError:
            return
        SAMPLE_IDS.append((bool(sections), int(numpy.array(values)[0])))

    def process(self, frames):
        return None, ProcessResult.Continue


class Deadline:
    def __init__(self, name):
        self.name = name
        self.ticks = 0

    def process(self, frames):
        self.ticks += 1
        if self.ticks > TICKS:
            raise RuntimeError("deadline: %d ticks" % TICKS)
        return None, ProcessResult.Continue
