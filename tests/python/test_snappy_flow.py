"""The snappy tracker and the app-logic combiner run from an XML flow through PyCorvane on the
walking-person scene (tracker_scene.py): the snappy decisions come and go with the person, the
combiner's output id 3 follows them, and the freeze sets reach a subscribing Python node."""
import os

import numpy
import pytest

import PyCorvane
import snappy_listener
import tracker_scene as scene

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "snappy", "scene.xml")

PRESENCE = 0x67A67D15
TRACK_IDS, TIME, VALUES, PERCENT, IDS = 0x0A5BA45B, 0x53971349, 0x65C61065, 0xA4103235, 0xABAAE52D
FRAME, MOVEMENT, RANGE, PRESENT, LEVEL = range(5)


class Frames:
    """Tapped "presence3" frames by their output ids: {ids: [(sequence, {array: copy})]}."""

    def __init__(self):
        self.by_ids = {}

    def __call__(self, node_id, frame):
        arrays = frame.signals[PRESENCE].arrays
        copies = {key: numpy.array(arrays[key].array).copy() for key in (TIME, VALUES, PERCENT, IDS)
                  if key in arrays}
        if TRACK_IDS in arrays:
            copies[TRACK_IDS] = numpy.array(arrays[TRACK_IDS].array).copy()
        self.by_ids.setdefault(tuple(copies[IDS].ravel().tolist()), []).append((frame.sequence_number, copies))
        return True


@pytest.fixture(scope="module")
def run():
    snappy_listener.reset()
    flow = PyCorvane.Flow()
    flow.load(FLOW)
    frames = Frames()
    flow.set_output_tap(frames)
    assert flow.run() is None
    return frames.by_ids[(1, 2)], frames.by_ids[(3,)], list(snappy_listener.SETS)


def test_snappy_frames_follow_the_person(run):
    snappy, _, _ = run
    # One frame per fast tick that brought no slow map.
    ticks = [sequence - 1 for sequence, _ in snappy]
    assert ticks == [t for t in range(scene.TICKS) if t % scene.SLOW_EVERY != 0]
    for sequence, arrays in snappy:
        assert arrays[TIME][0] == pytest.approx(sequence / scene.FPS, abs=1e-9)
        assert arrays[VALUES].shape == (2, 5) and arrays[PERCENT].shape == (2,)
        main, crude = arrays[VALUES]
        assert main[FRAME] == sequence
        assert main[LEVEL] == (5 if main[PRESENT] else 0) and crude[LEVEL] == (7 if crude[PRESENT] else 0)
        assert arrays[TRACK_IDS][0] == 0
    present = {sequence - 1: arrays[VALUES][0][PRESENT] for sequence, arrays in snappy}
    crude = {sequence - 1: arrays[VALUES][1][PRESENT] for sequence, arrays in snappy}
    # Seen while walking in, held while standing, gone at the end.
    walk_in = [t for t in present if 30 <= t < scene.WALK_IN - scene.FPS]
    assert all(present[t] for t in walk_in)
    assert sum(crude[t] for t in walk_in) > len(walk_in) // 2
    standing = [t for t in present if scene.WALK_IN + 10 <= t < scene.WALK_IN + scene.STAND]
    assert all(present[t] for t in standing)
    assert not any(present[t] for t in present if t >= scene.TICKS - 20)
    assert not any(crude[t] for t in crude if t >= scene.TICKS - 20)
    # The main decision reports the person's range while walking in.
    for sequence, arrays in snappy:
        tick = sequence - 1
        if tick in walk_in:
            truth, _ = scene.person(tick)
            assert abs(arrays[VALUES][0][RANGE] - truth) < 0.3, (tick, arrays[VALUES][0][RANGE], truth)
            assert arrays[VALUES][0][MOVEMENT] == 1  # approaching


def test_combined_output_is_present_while_either_snappy_decision_is(run):
    snappy, combined, _ = run
    by_sequence = {sequence: arrays for sequence, arrays in snappy}
    assert [sequence for sequence, _ in combined] == [sequence for sequence, _ in snappy]
    for sequence, arrays in combined:
        assert arrays[VALUES].shape == (1, 5) and arrays[PERCENT].shape == (1, 1)
        main, crude = by_sequence[sequence][VALUES]
        out = arrays[VALUES][0]
        if crude[PRESENT]:
            assert out.tolist() == crude.tolist()
        elif main[PRESENT]:
            assert out.tolist() == main.tolist()
        else:
            assert out.tolist() == [sequence, 0, 0, 0, 0]
        expected = max(by_sequence[sequence][PERCENT]) if out[PRESENT] else 100.0
        assert arrays[PERCENT][0][0] == pytest.approx(expected)
        assert arrays[TIME][0] == by_sequence[sequence][TIME][0]
    assert any(arrays[VALUES][0][PRESENT] for _, arrays in combined)
    assert not any(arrays[VALUES][0][PRESENT] for sequence, arrays in combined if sequence > scene.TICKS - 20)


def test_freeze_sets_reach_the_subscriber(run):
    snappy, _, sets = run
    fast = [values for section, values in sets if section == "NoiseMapCtrl.fast"]
    slow = [values for section, values in sets if section == "NoiseMapCtrl.slow"]
    assert len(fast) == len(slow) == len(snappy)
    # Nothing frozen before the first detection, 0 to 100 m from then on for good.
    first = next(i for i, values in enumerate(fast) if values)
    assert first > 0 and all(values == [] for values in fast[:first])
    assert all(values == [0.0, 100.0] for values in fast[first:])
    first_slow = next(i for i, values in enumerate(slow) if values)
    assert first_slow > first
    assert all(values == [0.0, 100.0] for values in slow[first_slow:])


def test_a_combine_mode_outside_0_to_3_fails_the_load(tmp_path):
    (tmp_path / "combiner.par").write_text("[AppLogicCombiner]\nCombineMode = 7;\n")
    flow_file = tmp_path / "flow.xml"
    flow_file.write_text("""<?xml version="1.0" encoding="utf-8"?>
<graph>
  <processing defaultImpl="CPP">
    <tracker_scene.FastClusters.fast impl="PYTHON"/>
    <appLogicCombinerNode.combiner>
      <parameters><file>combiner.par</file></parameters>
    </appLogicCombinerNode.combiner>
  </processing>
  <connections>
    <tracker_scene.FastClusters.fast to="appLogicCombinerNode.combiner"/>
  </connections>
</graph>
""")
    flow = PyCorvane.Flow()
    with pytest.raises(RuntimeError, match="CombineMode = 7 refused, expected 0"):
        flow.load(str(flow_file))
