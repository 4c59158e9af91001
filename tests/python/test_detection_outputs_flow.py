"""The one-dimensional detector, the CPD peak detector and the heat map run from XML through
PyCorvane: behind a replayed recording, behind a real range-Doppler map, and fed by Python nodes,
against the float32 models of detection_outputs_reference."""
import math
import os

import numpy
import pytest

import PyCorvane
import detection_outputs_reference as ref
from frame_kit import fnv1a32
from test_range_doppler_flow import BINS, TONE_BIN, scene, write_recording

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "data", "flows", "integration", "detection_outputs")
BIN_LENGTH = 0.0714  # the recording's header

CLUSTER = 0xBFC1474D
PD1 = 0x60E471C9
NODE_ID = 0x070C2575
DETECTION_2D = 0x8F62835F
RPM = 0x36861F89
SNR = 0x7E52E461
RANGEDOPPLER = 0xC48F65B2
POWER_MAP = 0x1AD20433
APP_OUTPUT = 0xFA107E6E
HEATMAP = 0x5F460FC2
RANGE_SECTION = 0x5287C15A

DET_ID = fnv1a32("Detector1D.det")
RD_ID = fnv1a32("rangeDoppler_64.rd")
CPD_ID = fnv1a32("PeakDetectorCPD.cpd")
HEAT_ID = fnv1a32("HeatMap.zones")

# The three zones of params/heatmap.par.
ZONES = [[-1.5, 0.3, -0.5, 0.3, -0.5, 1.5, -1.5, 1.5], [-0.5, 0.3, 0.5, 0.3, 0.5, 1.5, -0.5, 1.5],
         [0.5, 0.3, 1.5, 0.3, 1.5, 1.5, 0.5, 1.5]]


@pytest.fixture
def nodes(monkeypatch):
    monkeypatch.syspath_prepend(FIXTURES)
    import corvane_detection_nodes as module
    module.SCRIPT.clear()
    module.DETECTIONS.clear()
    yield module
    module.SCRIPT.clear()
    module.DETECTIONS.clear()


def run(flow_file, **variables):
    """Tapped frames by node id: (sequence number, has range information, {array id: copy})."""
    flow = PyCorvane.Flow()
    flow.load(os.path.join(FIXTURES, flow_file), vars=" ".join("%s=%s" % item for item in variables.items()))
    taps = {}

    def tap(node_id, frame):
        arrays = {}
        for signal_id in frame.signals:
            for array_id in frame.signals[signal_id].arrays:
                arrays[array_id] = numpy.array(frame.signals[signal_id].arrays[array_id].array)
        state_changes = getattr(frame, "state_changes", None)
        has_range = state_changes is not None and RANGE_SECTION in state_changes.array
        taps.setdefault(node_id, []).append((frame.sequence_number, has_range, arrays))
        return True

    flow.set_output_tap(tap)
    assert flow.run() is None
    return taps


def detector_scene(seed=5, frames=12):
    """[frames, 2, BINS]: powers drawn at least 1 dB away from the thresholds of params/detector.par."""
    rng = numpy.random.default_rng(seed)
    _, upper, thresholds, _ = ref.detector_thresholds([6.0, 0.0, -6.0], [0.0, 0.7, 1.4], 0.0, BIN_LENGTH, BINS)
    assert upper == BINS - 1
    t = numpy.array(thresholds, dtype=numpy.float64)
    db = rng.choice([-6.0, -1.0, 1.0, 3.0, 8.0], size=(frames, BINS))
    power = t[None, :] * 10.0 ** (db / 10.0)
    phase = rng.uniform(0, 2 * numpy.pi, size=(frames, BINS))
    amplitude = numpy.sqrt(power)
    return numpy.stack([amplitude * numpy.cos(phase), amplitude * numpy.sin(phase)], axis=1).astype(numpy.float32)


@pytest.mark.parametrize("mn", [False, True])
def test_detector_rows_behind_a_replayed_recording_equal_the_model(tmp_path, mn):
    iq = detector_scene()
    path = tmp_path / "det.bin"
    write_recording(path, iq)
    taps = run("detector1d.xml", recording=str(path), mn="true" if mn else "false")[DET_ID]
    assert len(taps) == len(iq)
    lower, upper, thresholds, ranges = ref.detector_thresholds([6.0, 0.0, -6.0], [0.0, 0.7, 1.4], 0.0, BIN_LENGTH, BINS)
    total = 0
    for k, (sequence, has_range, arrays) in enumerate(taps):
        assert sequence == 7 + k
        assert has_range == (k == 0)
        assert arrays[NODE_ID].tolist() == [DET_ID]
        rows = arrays[PD1]
        assert rows.dtype == numpy.float32 and rows.shape[1] == 10
        want = ref.detector_rows(iq[k], lower, upper, thresholds, ranges, cap=4, mn=mn, m=2, n=3)
        assert rows.shape[0] == len(want), k
        numpy.testing.assert_allclose(rows[:, 1], [r for r, _ in want], rtol=1e-6)
        numpy.testing.assert_allclose(rows[:, 7], [p for _, p in want], rtol=1e-6)
        assert not rows[:, [0, 2, 3, 4, 5, 6, 8, 9]].any()
        total += len(want)
    assert total > len(iq)  # the scene gives rows on most frames


def heat_script(seed=3, frames=40):
    """Up to four detection rows a frame: inside a zone (away from its edges), between zones, out of
    range, or with a NaN power."""
    rng = numpy.random.default_rng(seed)
    centres = [(-1.0, 0.9), (0.0, 0.9), (1.0, 0.9)]
    script = []
    for _ in range(frames):
        rows = []
        for _ in range(int(rng.integers(0, 5))):
            kind = rng.integers(0, 6)
            if kind < 4:
                x, y = centres[int(rng.integers(0, 3))]
                x, y = x + rng.uniform(-0.3, 0.3), y + rng.uniform(-0.4, 0.4)
            else:
                x, y = rng.uniform(-0.3, 0.3), rng.uniform(0.05, 0.2)  # in front of every zone
            r, theta = math.hypot(x, y), math.atan2(x, y)
            power = float("nan") if kind == 5 else 1.0
            if kind == 4 and rng.integers(0, 2):
                r = 1.6  # beyond RangeMinMax
            rows.append([r, 0.0, theta, power, 0.0, 0.0])
        script.append(rows)
    return script


@pytest.mark.parametrize("radar_pos", [0, 1])
def test_heat_map_of_scripted_detections_equals_the_model(nodes, radar_pos):
    nodes.SCRIPT.extend(heat_script())
    taps = run("heatmap.xml", smooth=0.25, threshold=0.3, radar_pos=radar_pos)[HEAT_ID]
    model = ref.HeatMap(ZONES, 0.25, 0.3, 0.0, 1.45, radar_pos)
    assert len(taps) == len(nodes.SCRIPT)
    flagged = 0
    for k, (sequence, has_range, arrays) in enumerate(taps):
        assert sequence == k + 1
        assert has_range == (k == 0)  # the input's state changes, copied
        table = arrays[HEATMAP]
        assert table.dtype == numpy.int32 and table.shape == (5, 3)
        want = model.feed(nodes.SCRIPT[k])
        assert table.tolist() == want.tolist(), k
        flagged += int(table[:, 0].sum())
    assert flagged > 0


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    iq = scene()
    path = tmp_path_factory.mktemp("cpd") / "scene.bin"
    write_recording(path, iq)
    return str(path)


@pytest.mark.parametrize("automatic", [False, True])
def test_peak_detector_behind_a_range_doppler_map_equals_the_model(nodes, recording, automatic):
    # Detections at the tone's range (bin 7) and elsewhere; at 0 m the automatic window starts
    # below the map's first row.
    nodes.DETECTIONS.extend([[[0.5, 0.0, 0.3, 1.0, 0.0, 7.0], [1.0, 0.0, -0.2, 1.0, 0.0, 8.0]],
                             [[0.05, 0.0, 0.1, 1.0, 0.0, 9.0], [0.0, 0.0, 0.0, 1.0, 0.0, 9.5]], []])
    taps = run("cpd.xml", recording=recording, automatic="true" if automatic else "false", smooth=0.5,
               threshold=0.2, radar_pos=0)
    maps = [(s, arrays[POWER_MAP]) for s, _, arrays in taps[RD_ID] if POWER_MAP in arrays]
    cpd = taps[CPD_ID]
    assert len(maps) == len(cpd) == 13  # (256 - 64) / 16 + 1 sweeps
    f0, df = numpy.float32(-32.0), numpy.float32(1.0)  # FPS 64, no decimation, 64 columns
    c0, c1 = 33, 44  # 0.5 Hz and 12 Hz
    r0, r1 = 3, 17   # 0.2 m and 1.2 m over 0.0714 m bins
    floor = numpy.float32(10.0) ** numpy.float32(-2.0)
    for k, ((map_sequence, power_map), (sequence, has_range, arrays)) in enumerate(zip(maps, cpd)):
        assert sequence == map_sequence
        assert has_range == (k == 0)
        detections = nodes.DETECTIONS[k % 3]
        got = arrays[DETECTION_2D]
        assert got.shape == (len(detections), 6)
        last = (0.0, 0.0, 0.0)
        for row, detection in zip(got, detections):
            if automatic:
                m = numpy.float32(detection[0])
                bl = numpy.float32(BIN_LENGTH)
                window = (ref.roundf((m - bl) / bl), min(ref.roundf((m + bl) / bl), BINS))
            else:
                window = (r0, r1)
            last = ref.peak(power_map, window[0], window[1], c0, c1, BIN_LENGTH, 0.0, f0, df)
            power, metres, hz = last
            numpy.testing.assert_allclose(row, [metres, hz, detection[2], power, floor, detection[5]], rtol=1e-6)
        if detections and not automatic:
            assert math.isclose(got[0][0], TONE_BIN * BIN_LENGTH, rel_tol=1e-6)
            assert got[0][1] == 3.0  # the 3 Hz tone
            assert arrays[RPM].tolist() == [180.0]
        if detections:
            numpy.testing.assert_allclose(arrays[RPM], [last[2] * 60], rtol=1e-6)
            want_snr = 10 * numpy.log10(numpy.float64(last[0])) + 20 if last[0] > 0 else -numpy.inf
            numpy.testing.assert_allclose(arrays[SNR], [want_snr], rtol=1e-5)
        else:
            assert arrays[RPM].tolist() == [0.0] and arrays[SNR].tolist() == [0.0]
    # The heat map behind it takes the refined rows: the tone at bin 7 lies in the centre zone.
    heat = taps[HEAT_ID]
    assert len(heat) == 13
    assert heat[0][2][HEATMAP][1].tolist() == [1, 50, 1]
