"""The classifier side of the Trevi pipeline from an XML flow through PyCorvane, beside the emulated
sensor's closed loop: features of each radar frame (a Python node) are standardised by
"StandardScaler", a Python model answers with scripted probabilities, "MLClassifier" classifies and
publishes its switches, and "statemachineOverride" vetoes the state machine's presence while the
class is a no-presence one, publishing one "MLPresence" set per override. Every tapped output is
checked against a reference written here; a Python node publishing semantic-0 sets every frame
changes nothing."""
import os

import numpy as np
import pytest

import PyCorvane
from pynodes import trevi_classifier as ml
from pynodes import trevi_emulation as feed
from test_trevi_emulation_flow import pack, person_frames

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "trevi_classifier", "classifier.xml")
F = np.float32

STATE_SIGNAL, SEQUENCE_AND_STATE = 0x6D7517FA, 0x1D612FB2
CLASS_SIGNAL, CLASS_ARRAY = 0x5C1EEE69, 0xEF39AA23
CLASS_SET_SECTION, CLASS_SET_KEY = 0x7CB8F834, 0xDED095CC
PRESENCE_SET_SECTION, PRESENCE_SET_KEY = 0xC46494B4, 0x25686AAA
fnv = ml.fnv1a32
DECISION_SIGNAL, DECISION_ARRAY = fnv("MLDecision"), fnv("StateClassDecided")
NODES = {fnv("TreviStateMachineNode.sm"): "sm", fnv("StandardScaler.scale"): "scale",
         fnv("MLClassifier.classify"): "classify", fnv("statemachineOverride.veto"): "veto"}

# From classifier.par.
MEAN = np.array([2.0e6, 2.5e7, 1.0e4, 1.5e5], F)
DEVIATION = np.array([1.0e6, 2.0e7, 5.0e3, 1.0e5], F)
WARMUP, THRESHOLDS, NO_PRESENCE = 5, [F(0.5), F(0.6), F(0.6)], (1, 2)
FRAMES = 100


def scripted(k):
    """Model frame k (from 1): a person, a tie, a fan, a curtain below and then above its
    threshold, a person again."""
    if k == 27:
        return [0.45, 0.45, 0.1]
    if k < 28:
        return [0.8, 0.1, 0.1]
    if k <= 40:
        return [0.1, 0.7, 0.2]
    if k <= 45:
        return [0.2, 0.25, 0.55]
    if k <= 52:
        return [0.05, 0.15, 0.8]
    return [0.9, 0.05, 0.05]


def classifier_model(probabilities):
    """(outputs after the warm-up, published switches), as the classifier decides them."""
    current, outputs, published = -1, [], []
    for k, p in enumerate(probabilities):
        if k < WARMUP:
            continue
        p = [F(v) for v in p]
        winner = 0
        for i in range(1, len(p)):
            if p[i] > p[winner]:
                winner = i
        if winner != current and p[winner] >= THRESHOLDS[winner]:
            published.append(winner)
            current = winner
        outputs.append(winner)
    return outputs, published


def run(gossip):
    frames = person_frames(FRAMES, seed=21)
    as_channel = lambda x: {"counters": x.transpose(1, 0).reshape(2, 36), "bytes": pack(x.transpose(1, 0), 3)}
    feed.LOW[:] = [dict(as_channel(f[0]), **({"range": (36, -0.45, 0.1129)} if t == 0 else {}))
                   for t, f in enumerate(frames)]
    feed.HIGH[:] = [dict(as_channel(f[1]), **({"range": (36, -0.45, 0.1129)} if t == 0 else {}))
                    for t, f in enumerate(frames)]
    ml.reset()
    ml.GOSSIP = gossip
    ml.PROBABILITIES.clear()
    ml.PROBABILITIES.update({k: scripted(k) for k in range(1, FRAMES + 1)})
    taps = {name: [] for name in NODES.values()}

    def tap(node_id, frame):
        name = NODES[node_id]
        signals = {}
        for signal in frame.signals:
            arrays = frame.signals[signal].arrays
            signals[int(signal)] = {int(a): np.array(arrays[a].array).copy() for a in arrays}
        taps[name].append({"sequence_number": frame.sequence_number, "timestamp": frame.timestamp,
                           "signals": signals})
        return True

    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="from_source=0 sender_filter=0")
    flow.set_output_tap(tap)
    assert flow.run() is None
    return taps, list(ml.FEATURES), {name: list(sets) for name, sets in ml.RECEIVED.items()}


@pytest.fixture(scope="module")
def quiet():
    return run(gossip=False)


@pytest.fixture(scope="module")
def gossiping():
    return run(gossip=True)


def test_the_scaler_standardises_each_frames_features(quiet):
    taps, features, _ = quiet
    assert len(taps["scale"]) == len(features) == FRAMES
    for got, (sequence, x) in zip(taps["scale"], features):
        assert got["sequence_number"] == sequence
        values = got["signals"][fnv("features")][fnv("values")]
        want = ((x.astype(F) - MEAN) * (F(1) / DEVIATION)).reshape(4, 1)
        assert values.shape == (4, 1)
        assert values.astype(F).tobytes() == want.tobytes()
    assert [s for s, _ in ml.MODEL_INPUTS] == [s for s, _ in features]


def test_the_classifier_warms_up_then_outputs_each_winner_and_publishes_each_switch(quiet):
    taps, features, received = quiet
    outputs, published = classifier_model([scripted(k) for k in range(1, FRAMES + 1)])
    assert len(taps["classify"]) == FRAMES - WARMUP
    for got, want, (sequence, _) in zip(taps["classify"], outputs, features[WARMUP:]):
        assert got["sequence_number"] == sequence
        values = got["signals"][CLASS_SIGNAL][CLASS_ARRAY]
        assert values.dtype == np.int32 and values.tolist() == [want]
    assert published == [0, 1, 2, 0]
    assert received["classes"] == [[(CLASS_SET_SECTION, CLASS_SET_KEY, [c])] for c in published]


def test_a_no_presence_class_overrides_presence_with_one_set_per_override(quiet):
    taps, _, received = quiet
    outputs, _ = classifier_model([scripted(k) for k in range(1, FRAMES + 1)])
    assert len(taps["veto"]) == len(taps["sm"]) == FRAMES
    overrides = 0
    for tick, (got, state_frame) in enumerate(zip(taps["veto"], taps["sm"])):
        assert (got["sequence_number"], got["timestamp"]) == (state_frame["sequence_number"],
                                                              state_frame["timestamp"])
        if tick < WARMUP:
            # The classifier has not written yet: the state machine's frame, as it is.
            assert got["signals"].keys() == state_frame["signals"].keys()
            for signal, arrays in state_frame["signals"].items():
                for array, values in arrays.items():
                    assert got["signals"][signal][array].tobytes() == values.tobytes()
            continue
        state = int(state_frame["signals"][STATE_SIGNAL][SEQUENCE_AND_STATE][1])
        label = outputs[tick - WARMUP]
        decided = 2 if state in (3, 4) and label in NO_PRESENCE else state
        overrides += decided != state
        assert list(got["signals"]) == [DECISION_SIGNAL]
        assert got["signals"][DECISION_SIGNAL][DECISION_ARRAY].tolist() == [state, label, decided], tick
    # The person is there while the fan and the curtain are classified: many overrides.
    assert overrides >= 15
    assert received["overrides"] == [[(PRESENCE_SET_SECTION, PRESENCE_SET_KEY, [2])]] * overrides


def test_semantic_zero_sets_published_every_frame_change_nothing(quiet, gossiping):
    taps, features, received = quiet
    taps_g, features_g, received_g = gossiping
    # The sets did reach every subscriber, each frame, beside the nodes' own.
    gossip = [sets for sets in received_g["everything"] if {section for section, _, _ in sets} & {fnv("Scaler")}]
    assert len(gossip) == FRAMES
    assert len(received_g["everything"]) == len(received["everything"]) + 2 * FRAMES
    for name in ("classes", "overrides"):
        assert received_g[name] == received[name]
    for name in NODES.values():
        assert len(taps_g[name]) == len(taps[name]), name
        for a, b in zip(taps[name], taps_g[name]):
            assert (a["sequence_number"], a["timestamp"]) == (b["sequence_number"], b["timestamp"])
            assert a["signals"].keys() == b["signals"].keys()
            for signal in a["signals"]:
                for array in a["signals"][signal]:
                    assert a["signals"][signal][array].tobytes() == b["signals"][signal][array].tobytes()
