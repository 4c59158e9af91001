"""Python nodes around the classifier side of the Trevi loop in
tests/data/flows/integration/trevi_classifier: the features of each radar frame, a stand-in model
with scripted probabilities, a node that publishes semantic-0 sets every frame, and listeners of
the published classification and override sets.

The test fills PROBABILITIES (model frame k, counted from 1 -> list of class probabilities) and
sets GOSSIP; the nodes keep what they produced or received in FEATURES, MODEL_INPUTS and
RECEIVED (listener name -> list of (section id, key id, values))."""
import numpy

from PyCorvane import ProcessResult

RADAR_TARN = 0x5AF51478
BBIQ_ZORB = 0x38C49C98
FEATURES_SIGNAL, FEATURES_ARRAY = "features", "values"
MODEL_SIGNAL, MODEL_ARRAY = "model", "probabilities"

PROBABILITIES = {}
GOSSIP = True
FEATURES = []
MODEL_INPUTS = []
RECEIVED = {}


def fnv1a32(text):
    h = 0x811C9DC5
    for byte in text.encode("utf-8"):
        h ^= (byte - 256 if byte >= 128 else byte) & 0xFFFFFFFF
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def reset():
    FEATURES.clear()
    MODEL_INPUTS.clear()
    RECEIVED.clear()


class Node:
    def __init__(self, name):
        self.name = name


def features_of(zorb):
    """Per channel: mean power of the I/Q pairs over the bins, and the strongest bin's power."""
    iq = numpy.asarray(zorb, numpy.float32)  # [channel, bin, 2]
    power = iq[..., 0] * iq[..., 0] + iq[..., 1] * iq[..., 1]
    return numpy.array([power[0].mean(), power[0].max(), power[1].mean(), power[1].max()], numpy.float32)


class Features(Node):
    """After the shuffler: four features of its frame, under the frame's sequence number."""

    def process(self, frames):
        frame = frames[0]
        values = features_of(numpy.array(frame.signals[RADAR_TARN].arrays[BBIQ_ZORB].array))
        FEATURES.append((frame.sequence_number, values))
        return {"sequence_number": frame.sequence_number, "timestamp": frame.timestamp,
                "signals": {fnv1a32(FEATURES_SIGNAL): {"arrays": {fnv1a32(FEATURES_ARRAY): values}}}}, \
            ProcessResult.Continue


class Model(Node):
    """After the scaler: the scripted probabilities of its k-th frame (k from 1)."""

    def __init__(self, name):
        super().__init__(name)
        self.k = 0

    def process(self, frames):
        frame = frames[0]
        self.k += 1
        scaled = numpy.array(frame.signals[fnv1a32(FEATURES_SIGNAL)].arrays[fnv1a32(FEATURES_ARRAY)].array)
        MODEL_INPUTS.append((frame.sequence_number, scaled.copy()))
        p = numpy.array(PROBABILITIES[self.k], numpy.float32)
        return {"sequence_number": frame.sequence_number, "timestamp": frame.timestamp,
                "signals": {fnv1a32(MODEL_SIGNAL): {"arrays": {fnv1a32(MODEL_ARRAY): p}}}}, ProcessResult.Continue


class Gossip(Node):
    """Publishes, every frame while GOSSIP is set, semantic-0 sets holding the ML nodes' own
    section names with settings that would change every output, and a "TrackSort" set."""

    def __init__(self, name):
        super().__init__(name)
        self.k = 0

    def process(self, frames):
        self.k += 1
        if GOSSIP:
            self.publish_parameters({
                "Scaler": {"InputSignalSemantic": ["other"], "Mean": numpy.array([100.0, 1.0], numpy.float32),
                           "StandardDeviation": numpy.array([0.0, 1.0], numpy.float32)},
                "Classifier": {"ClassificationThresholds": numpy.array([0.0], numpy.float32),
                               "WarmupCount": numpy.array([-1], numpy.int32)},
                "Override": {"NoPresenceClassLabels": numpy.array([0, 0], numpy.int32),
                             "OutputMLSigSemantic": ["gossip"]}})
            self.publish_parameters({"TrackSort": {"IDVec": numpy.array([self.k], numpy.int32),
                                                   "PriorityVec": numpy.array([1.0], numpy.float32)}})
        return None, ProcessResult.Continue


class Listener(Node):
    """Keeps every set it receives as (section id, key id, values) triples, under its instance name."""

    def set_parameters(self, context, parameter_set, sections):
        entries = []
        sections = parameter_set.array
        for section_id in sections:
            parameters = sections[section_id].parameters
            for key_id in parameters:
                entries.append((int(section_id), int(key_id), numpy.array(parameters[key_id].values).tolist()))
        RECEIVED.setdefault(self.name.rsplit(".", 1)[-1], []).append(entries)

    def process(self, frames):
        return None, ProcessResult.Continue
