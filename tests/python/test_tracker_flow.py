"""The tracker node run from an XML flow through PyCorvane: Python sources emit the cluster frames of a
scene (tracker_scene.py), the tracker runs with the example's parameter file, the tracker frames are
tapped and read back column by column."""
import importlib.util
import os

import numpy
import pytest

import PyCorvane
import tracker_scene as scene

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "tracker", "scene.xml")

TRACKER = 0x2E86554B
DEAD_IDS, TIME, MATRIX = 0x0854A974, 0x53971349, 0xB8CC6806
ESTABLISHED = 2
SS, SF, WF = 0, 1, 2


class Frames:
    """The tapped tracker frames as (sequence number, tracker time, dead ids, matrix) copies."""

    def __init__(self):
        self.frames = []

    def __call__(self, node_id, frame):
        arrays = frame.signals[TRACKER].arrays
        self.frames.append((frame.sequence_number, numpy.array(arrays[TIME].array).copy(),
                            numpy.array(arrays[DEAD_IDS].array).copy(), numpy.array(arrays[MATRIX].array).copy()))
        return True


def run(hack):
    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="hack=%d" % hack)
    frames = Frames()
    flow.set_output_tap(frames)
    assert flow.run() is None
    return frames.frames


@pytest.fixture(scope="module")
def plain():
    return run(0)


@pytest.fixture(scope="module")
def hacked():
    return run(1)


def established(frames):
    """{track id: [(tick, row), ...]} of the rows with status established."""
    tracks = {}
    for sequence, _, _, matrix in frames:
        for row in matrix:
            if row[4] == ESTABLISHED:
                tracks.setdefault(int(row[0]), []).append((sequence - 1, row))
    return tracks


def dead_at(frames):
    """{track id: tick of the frame whose dead-id array holds it}."""
    dead = {}
    for sequence, _, ids, _ in frames:
        for track_id in ids.ravel():
            dead.setdefault(int(track_id), sequence - 1)
    return dead


def test_frames_carry_the_tracker_time_and_the_row_layout(plain):
    assert len(plain) > 200
    for sequence, time, ids, matrix in plain:
        assert time.shape == (1,) and time.dtype == numpy.float64
        assert time[0] == pytest.approx(sequence / scene.FPS, abs=1e-12)
        assert ids.ndim == 2 and ids.shape[0] == 1 and ids.dtype == numpy.uint32
        assert matrix.ndim == 2 and matrix.shape[1] == 46 and matrix.dtype == numpy.float32
        assert (matrix[:, 11] == 2.0).all()
    # Every 8th tick brings a slow frame, which updates nothing.
    ticks = [sequence - 1 for sequence, _, _, _ in plain]
    assert not [t for t in ticks if t % scene.SLOW_EVERY == 0]


def test_one_established_track_follows_the_person_through_the_stop(plain):
    tracks = established(plain)
    assert len(tracks) == 1, sorted(tracks)
    (person_id, rows), = tracks.items()
    ticks = [tick for tick, _ in rows]
    # Held in every update from soon after the walk starts until the person has left again.
    last_seen = scene.WALK_IN + scene.STAND + scene.WALK_OUT - 1
    expected = [t for t in range(ticks[0], last_seen) if t % scene.SLOW_EVERY != 0]
    assert ticks[0] < 20
    assert [t for t in expected if t not in ticks] == []
    # Near the person while it is seen.
    for tick, row in rows:
        if tick <= last_seen:
            truth, _ = scene.person(tick)
            assert abs(row[15] - truth) < 0.3, (tick, row[15], truth)
    # Locked mode: walking, then still while standing, then walking again.
    modes = [int(row[18]) % 3 for _, row in rows]
    first_still = next(i for i, m in enumerate(modes) if m != WF)
    assert set(modes[:first_still]) == {WF}
    standing = [int(row[18]) % 3 for tick, row in rows if scene.WALK_IN + 10 <= tick < scene.WALK_IN + scene.STAND]
    assert standing and set(standing) <= {SS, SF}
    # Gone: the id is reported dead after the last detection, once.
    dead = dead_at(plain)
    assert dead.get(person_id, -1) > last_seen
    assert sum(person_id in ids.ravel() for _, _, ids, _ in plain) == 1


def test_clutter_and_the_ghost_are_tracked_but_never_established(plain):
    person_id, = established(plain)
    near_clutter = ghost = 0
    for sequence, _, _, matrix in plain:
        for row in matrix:
            if int(row[0]) == person_id:
                continue
            assert row[4] != ESTABLISHED
            assert row[9] == 0 and row[10] == 0
            if abs(row[15] - scene.CLUTTER_RANGE) < 0.2:
                near_clutter += 1
            person = scene.person(sequence - 1)
            if person is not None and abs(row[15] - person[0] - scene.GHOST_OFFSET) < 0.3:
                ghost += 1
    assert near_clutter > 50
    assert ghost > 0


def test_with_the_id_hack_a_stopping_track_gets_a_new_id_once(hacked):
    tracks = established(hacked)
    assert len(tracks) == 2, sorted(tracks)
    old, new = sorted(tracks)
    dead = dead_at(hacked)
    # The old id dies in the frame in which the new one first appears, while the person stands.
    first_new = tracks[new][0][0]
    assert dead[old] == first_new
    assert scene.WALK_IN - scene.FPS <= first_new < scene.WALK_IN + scene.STAND
    assert max(t for t, _ in tracks[old]) < first_new
    # The new id keeps the person to the end and dies after it has left.
    assert dead.get(new, -1) > scene.WALK_IN + scene.STAND + scene.WALK_OUT - 1


# ---- the example's keys in a chain of its own ----------------------------------------------------

EXAMPLES = os.path.normpath(os.path.join(HERE, "..", "..", "examples"))


def main_road():
    """examples/main_road/run.py as a module: its scene, its recording writer, its movers."""
    found = importlib.util.spec_from_file_location("main_road_run", os.path.join(EXAMPLES, "main_road", "run.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_the_examples_tracker_file_as_the_trackers_own_file_keeps_the_chains_rate(tmp_path):
    # As docs/nodes.md says to start: examples/tracker/tracker.par is the tracker's own file in a
    # range-Doppler chain whose global file sets the chain's frame rate and maps (64 frames per
    # second, a map of 64 frames every 16, not the example scene's). The tracker's own file must not
    # take the chain's sections over, or it runs at another rate and never establishes a track.
    road = main_road()
    recording = str(tmp_path / "scene.bin")
    road.write_recording(recording, road.scene(road.WALK_FRAMES))
    params = os.path.join(EXAMPLES, "main_road", "params")
    flow_file = tmp_path / "chain.xml"
    flow_file.write_text(f'''<graph>
  <configuration><parameters><file>{params}/rangedoppler.par</file></parameters></configuration>
  <processing defaultImpl="CPP">
    <fileSource.replay><parameters><file>{params}/replay.par</file></parameters></fileSource.replay>
    <StaticRemovalInplace_IIR.clutter processInplace="true">
      <parameters><file>{params}/clutter.par</file></parameters>
    </StaticRemovalInplace_IIR.clutter>
    <frameStorageBuffer.slowtime subgraphBegin="doppler" section="rd_fast"/>
    <rangeDoppler_64.maps section="rd_fast rd_node"/>
    <noisemap.noise section="rd_fast noise">
      <parameters><file>{params}/detection.par</file></parameters>
    </noisemap.noise>
    <thresholdAndCluster2D.detect subgraphEnd="doppler" section="rd_fast clusters">
      <parameters><file>{params}/detection.par</file></parameters>
    </thresholdAndCluster2D.detect>
    <tracker.tracks tapOutput="true" section="rd_fast">
      <parameters><file>{EXAMPLES}/tracker/tracker.par</file></parameters>
    </tracker.tracks>
  </processing>
  <connections>
    <fileSource.replay to="StaticRemovalInplace_IIR.clutter"/>
    <StaticRemovalInplace_IIR.clutter to="frameStorageBuffer.slowtime"/>
    <frameStorageBuffer.slowtime to="rangeDoppler_64.maps"/>
    <rangeDoppler_64.maps to="noisemap.noise"/>
    <rangeDoppler_64.maps to="thresholdAndCluster2D.detect"/>
    <noisemap.noise to="thresholdAndCluster2D.detect"/>
    <thresholdAndCluster2D.detect to="tracker.tracks"/>
  </connections>
</graph>
''')
    frames = Frames()
    flow = PyCorvane.Flow()
    flow.load(str(flow_file), vars=f"recording={recording} fps={road.FPS}")
    flow.set_output_tap(frames)
    assert flow.run() is None
    # One tracker frame per map once the noise map is valid, its time on the chain's clock.
    assert [sequence for sequence, _, _, _ in frames.frames] == list(range(127, road.WALK_FRAMES, 16))
    for sequence, time, _, _ in frames.frames:
        assert time[0] == pytest.approx(sequence / road.FPS, abs=1e-9)
    # Each mover is followed by an established track.
    last_sequence, _, _, last = frames.frames[-1]
    for mover in road.MOVERS:
        truth = road.mover_range(mover, road.map_time(last_sequence))
        assert any(row[4] == ESTABLISHED and abs(row[15] - truth) <= road.TOLERANCE for row in last), (mover, last)


# ---- the order of the tracker's connections ------------------------------------------------------

EXAMPLE_SCENE = os.path.join(EXAMPLES, "tracker", "scene.xml")
FAST_FIRST = ('<tracker_scene.FastClusters.fast to="tracker.trk"/>\n'
              '    <tracker_scene.SlowClusters.slow to="tracker.trk"/>')
ORDERS = {"fast map first": FAST_FIRST,
          "slow map first": '<tracker_scene.SlowClusters.slow to="tracker.trk"/>\n'
                            '    <tracker_scene.FastClusters.fast to="tracker.trk"/>'}


def run_scene(path):
    flow = PyCorvane.Flow()
    flow.load(path)
    frames = Frames()
    flow.set_output_tap(frames)
    flow.run()
    return frames.frames


@pytest.fixture(scope="module")
def example_frames():
    return run_scene(EXAMPLE_SCENE)


@pytest.mark.parametrize("order", sorted(ORDERS))
def test_the_order_of_the_trackers_connections_changes_none_of_its_frames(tmp_path, example_frames, order):
    # The example's scene with its two connections in the order given, beside the example's files.
    with open(EXAMPLE_SCENE) as file:
        text = file.read()
    assert FAST_FIRST in text
    folder = tmp_path / "tracker"
    folder.mkdir()
    for name in ("scene.par", "tracker.par"):
        (folder / name).write_bytes(open(os.path.join(EXAMPLES, "tracker", name), "rb").read())
    (folder / "scene.xml").write_text(text.replace(FAST_FIRST, ORDERS[order]))
    frames = run_scene(str(folder / "scene.xml"))
    # One update per fast-map frame of a pass without a slow-map frame (which only replaces the held
    # slow clusters), the same updates in either order.
    assert [sequence for sequence, _, _, _ in frames] == [
        tick + 1 for tick in range(scene.TICKS) if tick % scene.SLOW_EVERY != 0]
    assert len(frames) == len(example_frames)
    for got, expected in zip(frames, example_frames):
        assert got[0] == expected[0]
        for part in range(1, 4):
            assert got[part].tobytes() == expected[part].tobytes(), "frame %d" % got[0]
