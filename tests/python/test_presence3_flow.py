""""presence3" run from XML flows through PyCorvane: behind the tracker on the walking-person scene
(tracker_scene.py) with the example's parameter file, the tracker subscribed to the priorities it
publishes; and in front of a subscribing noise map, to which it sends no more freeze intervals than
a noise map takes."""
import os

import numpy
import pytest

import PyCorvane
import presence_scene
import tracker_scene as scene
from frame_kit import fnv1a32
from test_range_doppler_flow import BINS, FRAMES, scene as rd_scene, write_recording

HERE = os.path.dirname(os.path.abspath(__file__))
FLOWS = os.path.join(HERE, "..", "data", "flows", "integration", "presence")

TRACKER, PRESENCE = 0x2E86554B, 0x67A67D15
MATRIX = 0xB8CC6806
TRACK_ID, VALUES, OUTPUT_IDS, TIME = 0x0A5BA45B, 0x65C61065, 0xABAAE52D, 0x53971349
TRACKER_ID, PRESENCE_ID = fnv1a32("tracker.trk"), fnv1a32("presence3.presence")
HOLD_WF = 10  # AppLogic.TrackModePresenceTimeout_NumUpdates of the walking mode in the example
ESTABLISHED = 2


class Taps:
    """Tracker rows and presence decisions by sequence number."""

    def __init__(self):
        self.rows, self.decisions = {}, []

    def __call__(self, node_id, frame):
        if node_id == TRACKER_ID:
            self.rows[frame.sequence_number] = numpy.array(frame.signals[TRACKER].arrays[MATRIX].array).copy()
        else:
            assert node_id == PRESENCE_ID
            arrays = frame.signals[PRESENCE].arrays
            values = numpy.array(arrays[VALUES].array)
            assert values.shape == (1, 5) and values.dtype == numpy.float32
            assert list(numpy.array(arrays[OUTPUT_IDS].array)) == [0]
            assert numpy.array(arrays[TIME].array).dtype == numpy.float64
            track = int(numpy.array(arrays[TRACK_ID].array)[0])
            assert values[0, 0] == frame.sequence_number
            self.decisions.append((frame.sequence_number, track, values[0].copy()))
        return True


def run(dead_zone=(0.0, 0.0)):
    flow = PyCorvane.Flow()
    flow.load(os.path.join(FLOWS, "scene.xml"), vars="dead_lo=%s dead_hi=%s" % dead_zone)
    taps = Taps()
    flow.set_output_tap(taps)
    assert flow.run() is None
    return taps


@pytest.fixture(scope="module")
def plain():
    return run()


def person_id(taps):
    ids = {int(r[0]) for rows in taps.rows.values() for r in rows if r[4] == ESTABLISHED}
    assert len(ids) == 1, ids
    return ids.pop()


def test_presence_rises_with_the_confirmation_and_holds_while_the_person_stands(plain):
    person = person_id(plain)
    confirmed = min(s for s, rows in plain.rows.items() if any(r[0] == person and r[4] == ESTABLISHED for r in rows))
    # One decision per tracker frame, in step with it.
    assert [s for s, _, _ in plain.decisions] == sorted(plain.rows)
    present = [s for s, _, v in plain.decisions if v[3] == 1]
    assert present[0] == confirmed
    for sequence, track, values in plain.decisions:
        tick = sequence - 1
        if confirmed <= sequence and tick < scene.WALK_IN + scene.STAND:
            assert values[3] == 1 and values[4] == 10, (tick, values)
            assert track == person
            truth, speed = scene.person(tick)
            assert abs(values[2] - truth) < 0.3, (tick, values[2], truth)
            if tick < scene.WALK_IN - scene.FPS:
                assert values[1] == 1, (tick, values)  # approaching
            if scene.WALK_IN + 10 <= tick:
                assert values[1] == 0, (tick, values)  # standing
        if values[3] == 0:
            assert list(values[1:]) == [0, 0, 0, 0] and track == 0


def test_presence_drops_a_hold_after_the_person_has_left(plain):
    person = person_id(plain)
    decisions = plain.decisions
    last = max(i for i, (_, track, _) in enumerate(decisions) if track == person)
    assert decisions[last][0] - 1 > scene.WALK_IN + scene.STAND
    held = decisions[last + 1:last + 1 + HOLD_WF]
    assert [(t, v[3]) for _, t, v in held] == [(0, 1)] * HOLD_WF
    # Range and movement code stay those of the last decision with a track.
    assert all(v[2] == decisions[last][2][2] for _, _, v in held)
    assert [v[3] for _, _, v in decisions[last + 1 + HOLD_WF:]] == [0] * len(decisions[last + 1 + HOLD_WF:])


def test_a_person_standing_in_a_dead_zone_makes_no_presence(plain):
    zoned = run((scene.STOP - 0.3, scene.STOP + 0.3))
    person = person_id(zoned)
    standing = [(s, t, v) for s, t, v in zoned.decisions if scene.WALK_IN + 30 <= s - 1 < scene.WALK_IN + scene.STAND]
    assert standing
    assert all(v[3] == 0 and t == 0 for _, t, v in standing)
    # Walking in, outside the zone, the person did make presence, as without the zone.
    walking = [(s, t, v) for s, t, v in zoned.decisions if 20 <= s - 1 < scene.WALK_IN - scene.FPS]
    assert walking and all(v[3] == 1 and t == person for _, t, v in walking)
    assert any(v[3] == 1 for s, _, v in plain.decisions if scene.WALK_IN + 30 <= s - 1 < scene.WALK_IN + scene.STAND)


def test_a_subscribing_noise_map_never_gets_more_than_ten_intervals(tmp_path, capfd):
    recording = tmp_path / "scene.bin"
    write_recording(recording, rd_scene())
    presence_scene.FreezeRecorder.RECEIVED = []
    # The tracker frames outlast the recording, so the noise map meets the sets in every map.
    presence_scene.StillTracks.FRAMES = FRAMES + 10
    maps = []
    flow = PyCorvane.Flow()
    flow.load(os.path.join(FLOWS, "freeze.xml"),
              vars="recording=%s init_time=0.5 update_frequency=1 map2d=true" % recording)
    flow.set_output_tap(lambda node_id, frame: maps.append(node_id) or True)
    assert flow.run() is None
    out, err = capfd.readouterr()
    received = presence_scene.FreezeRecorder.RECEIVED
    frames = presence_scene.StillTracks.FRAMES
    assert [s for s, _ in received] == list(presence_scene.FREEZE_SECTIONS) * frames
    # 15 disjoint intervals of 0.4 m qualify: the first 10 in row order are sent.
    expected = numpy.array([[0.5 + 0.5 * i - 0.2, 0.5 + 0.5 * i + 0.2] for i in range(10)], dtype=numpy.float32)
    for _, values in received:
        assert values.shape == (1, 20)
        numpy.testing.assert_allclose(values.reshape(10, 2), expected, rtol=0, atol=1e-6)
    # The noise map took every set and ran to the end of the recording.
    assert "RangeFreezeIntervals with" not in out
    assert out.count("range freeze intervals qualify") == 1
    assert maps.count(fnv1a32("noisemap.nmap")) == 25 * BINS
    assert maps.count(PRESENCE_ID) == frames
    assert "error" not in err.lower()


def test_without_the_map_output_the_noise_map_holds_back_only_its_initialising_sweeps(tmp_path):
    # Nothing is lost: without OutputNoiseMap2D the noise map answers Break to the rows of the
    # sweeps before it counts as initialised (ManualInitTime 0.5 s at 64 frames per second and 8
    # frames per update: 4 updates, so 4 of the 25 sweeps), and taps every row after them.
    recording = tmp_path / "scene.bin"
    write_recording(recording, rd_scene())
    presence_scene.FreezeRecorder.RECEIVED = []
    presence_scene.StillTracks.FRAMES = FRAMES + 10
    counts = {}
    for init_time in (0.0, 0.5):
        rows = []

        def tap(node_id, frame):
            if node_id == fnv1a32("noisemap.nmap"):
                rows.append(int(numpy.asarray(frame.signals[0x29D5606D].arrays[0x760084CC].array)[0]))
            return True

        flow = PyCorvane.Flow()
        flow.load(os.path.join(FLOWS, "freeze.xml"),
                  vars="recording=%s init_time=%s update_frequency=1 map2d=false" % (recording, init_time))
        flow.set_output_tap(tap)
        assert flow.run() is None
        counts[init_time] = len(rows)
        assert rows == list(range(BINS)) * (len(rows) // BINS)  # whole sweeps, in order
    assert counts == {0.0: 25 * BINS, 0.5: (25 - 4) * BINS}
