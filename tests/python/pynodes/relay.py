"""Python node classes for the flows that share published sets between processes
(tests/data/flows/python/zmq/share-*.xml, pairing.xml, and the publishers of test_zmq_flows.py)."""
import sys

import numpy
from PyCorvane import ProcessResult


class Announcer:
    """Publishes {"from_<name>": {"Mark": [k]}} on its k-th call and passes its first input on."""

    def __init__(self, name):
        self.name = name
        self.k = 0

    def process(self, frames):
        self.publish_parameters({"from_" + self.name.rsplit(".", 1)[-1]: {"Mark": [float(self.k)]}})
        self.k += 1
        return frames[0], ProcessResult.Continue


class Witness:
    """Subscribes; prints "WITNESS <own name> <section>" the first time a set holding the section
    `from_<peer>` arrives, where the peer is named by the instance name "<own>_<peer>"."""

    def __init__(self, name):
        self.name = name
        self.peer = name.rsplit("_", 1)[-1]
        self.seen = False

    def set_parameters(self, context, parameter_set, sections):
        if self.seen:
            return
        try:
            parameter_set["from_" + self.peer]["Mark"]
        except KeyError:
            return
        self.seen = True
        print("WITNESS %s from_%s" % (self.name, self.peer), flush=True)

    def process(self, frames):
        return frames[0], ProcessResult.Continue


class Pairing:
    """Subscribes; keeps the value V of the last set holding section "mark" and prints
    "PAIR <sequence number> <V or None>" for each frame. At its first frame it prints "BUSY" and
    holds the flow until a line arrives on standard input."""

    def __init__(self, name):
        self.name = name
        self.value = None
        self.frames = 0

    def set_parameters(self, context, parameter_set, sections):
        try:
            values = parameter_set["mark"]["V"]
        except KeyError:
            return
        self.value = int(numpy.asarray(values).ravel()[0])

    def process(self, frames):
        if self.frames == 0:
            print("BUSY", flush=True)
            sys.stdin.readline()
        self.frames += 1
        print("PAIR %d %s" % (frames[0].sequence_number, self.value), flush=True)
        return frames[0], ProcessResult.Continue


class Milestones:
    """Publishes {"milestone": {"Frame": [k]}} at its calls k = 20, 30 and 40 and passes its first
    input on."""

    def __init__(self, name):
        self.name = name
        self.k = 0

    def process(self, frames):
        if self.k in (20, 30, 40):
            self.publish_parameters({"milestone": {"Frame": [float(self.k)]}})
        self.k += 1
        return frames[0], ProcessResult.Continue
