"""Two presence producers into one decision, from an XML flow through PyCorvane: on the
walking-person scene (tracker_scene.py) "tracker" feeds "presence3", "snappyTracker" (state mode 0)
reads the same cluster frames, and "appLogicCombinerNode" (mode 0) merges their decisions; its
output id 3 is present while either producer is. The snappy freeze sets reach a subscribing node."""
import os

import numpy
import pytest

import PyCorvane
import snappy_listener
import tracker_scene as scene

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "snappy", "combined.xml")

PRESENCE = 0x67A67D15
VALUES, PERCENT, IDS = 0x65C61065, 0xA4103235, 0xABAAE52D
PRESENT = 3


@pytest.fixture(scope="module")
def run():
    frames = {}

    def tap(node_id, frame):
        arrays = frame.signals[PRESENCE].arrays
        ids = tuple(numpy.array(arrays[IDS].array).ravel().tolist())
        copies = {key: numpy.array(arrays[key].array).copy() for key in (VALUES, PERCENT) if key in arrays}
        frames.setdefault(ids, {})[frame.sequence_number] = copies
        return True

    snappy_listener.reset()
    flow = PyCorvane.Flow()
    flow.load(FLOW)
    flow.set_output_tap(tap)
    assert flow.run() is None
    return frames[(0,)], frames[(1, 2)], frames[(3,)], list(snappy_listener.SETS)


def test_the_combined_decision_is_present_while_either_producer_is(run):
    presence3, snappy, combined, _ = run
    assert sorted(combined) == sorted(set(presence3) | set(snappy))
    both = 0
    for sequence, arrays in combined.items():
        out = arrays[VALUES][0]
        p3 = presence3[sequence][VALUES][0] if sequence in presence3 else None
        main, crude = snappy[sequence][VALUES] if sequence in snappy else (None, None)
        producers = [d for d in (p3, crude, main) if d is not None and d[PRESENT]]
        assert bool(out[PRESENT]) == bool(producers), sequence
        # Mode 0 takes presence3 first, then the crude track, then the map decision.
        if producers:
            assert out.tolist() == producers[0].tolist()
        if p3 is not None and p3[PRESENT] and (main[PRESENT] or crude[PRESENT]):
            both += 1
    assert both > 20
    ticks = sorted(s - 1 for s, arrays in combined.items() if arrays[VALUES][0][PRESENT])
    assert ticks and ticks[0] < scene.WALK_IN and ticks[-1] >= scene.WALK_IN + scene.STAND


def test_snappy_freeze_sets_reach_the_subscriber_beside_those_of_presence3(run):
    presence3, snappy, _, sets = run
    # Both publish a set per map with every update.
    assert len(sets) == 2 * (len(presence3) + len(snappy))
    fast = [values for section, values in sets if section == "NoiseMapCtrl.fast"]
    assert [0.0, 100.0] in fast
    assert any(values and values != [0.0, 100.0] for values in fast)  # presence3's intervals around tracks
