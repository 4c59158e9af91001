"""The noise map behind the range-Doppler node, run from XML through PyCorvane, against a numpy
float32 noise map fed with the same tapped power rows."""
import os

import numpy
import pytest

import PyCorvane
import noise_map_reference as ref
from frame_kit import fnv1a32
from test_range_doppler_flow import BINS, FPS, scene, write_recording

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "noise_map", "flow.xml")
RD_ID = fnv1a32("rangeDoppler_64.rd")
NMAP_ID = fnv1a32("noisemap.nmap")

RANGEDOPPLER = 0xC48F65B2
NOISEMAP = 0x29D5606D
RANGEBIN = 0x760084CC
RD_POWER = 0x28C9CB78
ROW = 0x217E9DED
VALID = 0x6595D967
DOPPLER_INDEX = 0x91008961
NODE_ID = 0x070C2575
NOISE_FLOOR = 0x35A82466
MAP_2D = 0xBF80423E

KEYS = {
    "PreInitDyn_bias_dB": 3.0, "MaxAbsNoiseFloorVal_dB": -30.0, "MaxRelNoiseFloorVal_dB": 40.0,
    "MinRelNoiseFloorVal_dB": -20.0, "MaxRelNoiseMapVal_dB": 30.0, "MinRelNoiseMapVal_dB": -10.0,
    "NoiseFloorDopplerPerc": [10.0, 80.0], "NoiseFloorRange": [0.3, 1.0], "DopplerVec_Hz": [-20.0, -2.0, 2.0, 20.0],
    "NoiseMap_SatRatioLim_Up_dB": 6.0, "NoiseMap_SatRatioLim_Down_dB": -6.0, "NoiseFloor_SatRatioLim_Up_dB": 3.0,
    "NoiseFloor_SatRatioLim_Down_dB": -3.0, "IIR_NoiseMapSteadyStateCnt": 5, "IIR_NoiseMapWeight": 0.05,
    "IIR_NoiseMapWeight0": 0.5, "IIR_NoiseFloorSteadyStateCnt": 4, "IIR_NoiseFloorWeight": 0.1,
    "IIR_NoiseFloorWeight0": 0.6,
}
BIN_LENGTH = 0.0714  # as the recording's header states; the first record's offset is 0


class Taps:
    def __init__(self):
        self.rows, self.maps = [], []

    def __call__(self, node_id, frame):
        if node_id == RD_ID:
            arrays = frame.signals[RANGEDOPPLER].arrays
            self.rows.append((int(numpy.array(arrays[RANGEBIN].array)[0]), numpy.array(arrays[RD_POWER].array)))
        else:
            assert node_id == NMAP_ID
            arrays = frame.signals[NOISEMAP].arrays
            self.maps.append({a: numpy.array(arrays[a].array) for a in arrays})
        return True


def run(recording, init_time=0.5, update_frequency=2, map2d="true"):
    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="recording=%s init_time=%s update_frequency=%d map2d=%s"
              % (recording, init_time, update_frequency, map2d))
    taps = Taps()
    flow.set_output_tap(taps)
    assert flow.run() is None
    return taps


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("nmap") / "scene.bin"
    write_recording(path, scene())
    return str(path)


def reference(update_frequency, init_time):
    keys = dict(KEYS, UpdateFrequency=update_frequency)
    model = ref.NoiseMap(keys, BINS, 0.0, BIN_LENGTH, 64, FPS)
    model.set_timing(init_time, 8, FPS)
    return model


@pytest.mark.parametrize("update_frequency", [1, 2])
def test_rows_maps_and_floor_equal_the_float32_reference(recording, update_frequency):
    taps = run(recording, update_frequency=update_frequency)
    assert len(taps.rows) == len(taps.maps) == 25 * BINS
    model = reference(update_frequency, 0.5)
    assert model.D == [44, 62, 2, 20]
    collected = []
    for (r, x), got in zip(taps.rows, taps.maps):
        row, valid = model.feed(r, x)
        collected.append(row)
        assert got[RANGEBIN].tolist() == [r]
        assert got[DOPPLER_INDEX].tolist() == [model.D]
        assert bool(got[VALID][0]) == valid
        assert got[ROW].dtype == numpy.float32 and got[ROW].shape == (1, 38)
        numpy.testing.assert_allclose(got[ROW][0], row, rtol=1e-6, err_msg="cycle %d bin %d" % (model.k, r))
        if r == BINS - 1:
            assert sorted(got) == sorted([RANGEBIN, ROW, VALID, DOPPLER_INDEX, NODE_ID, NOISE_FLOOR, MAP_2D])
            numpy.testing.assert_allclose(got[MAP_2D], numpy.array(collected), rtol=1e-6)
            numpy.testing.assert_allclose(got[NOISE_FLOOR], [model.floor], rtol=1e-6)
            assert got[NODE_ID].tolist() == [NMAP_ID]
            collected = []
        else:
            assert sorted(got) == sorted([RANGEBIN, ROW, VALID, DOPPLER_INDEX])
    assert model.k == 25
    # 0.5 s over 8 frames x U at 64 Hz: 4 / U updates, then valid
    assert model.updates_before_valid == {1: 5, 2: 3}[update_frequency]
    # the floor moved away from its start and the map away from its first fill
    assert model.floor != ref.db(-30.0)


def test_without_the_map_no_frame_comes_before_valid(recording):
    taps = run(recording, init_time=1.0, map2d="false")
    model = reference(2, 1.0)
    expected = []
    for r, x in taps.rows:
        row, valid = model.feed(r, x)
        if valid:
            expected.append(row)
    assert model.updates_before_valid == 5  # 1 s / (16 frames / 64 Hz) + 1
    assert len(taps.maps) == len(expected) == (25 - 8) * BINS
    for got, row in zip(taps.maps, expected):
        assert bool(got[VALID][0])
        numpy.testing.assert_allclose(got[ROW][0], row, rtol=1e-6)


def test_published_freeze_lists_stop_the_frozen_rows_outside_the_freeze_band(recording):
    """A Python node after the noise map publishes freeze lists between rows; the rows follow a numpy
    reference that freezes the same range bins from the next row on."""
    import pynodes.nodes as nodes
    slow, fast = "NoiseMapCtrl.slow", "NoiseMapCtrl.fast"
    plan = {
        5 * BINS + 3: (slow, [0.3, 0.6]),    # from cycle 6, bin 4: range bins 4..8
        8 * BINS: (fast, [0.0, 2.0]),        # the other chain's section: nothing changes
        15 * BINS + 10: (slow, [1.0, 0.5]),  # start > end: every flag cleared
    }
    nodes.reset()
    nodes.FreezePublisher.PLAN = {k: {section: {"RangeFreezeIntervals": numpy.array(v, dtype=numpy.float32)}}
                                  for k, (section, v) in plan.items()}
    try:
        flow = PyCorvane.Flow()
        flow.load(os.path.join(os.path.dirname(FLOW), "freeze.xml"),
                  vars="recording=%s init_time=0.5 update_frequency=1 map2d=true" % recording)
        taps = Taps()
        flow.set_output_tap(taps)
        assert flow.run() is None
    finally:
        nodes.FreezePublisher.PLAN = {}
    assert nodes.events("published") == [("published", k) for k in sorted(plan)]
    assert len(taps.rows) == len(taps.maps) == 25 * BINS

    keys = dict(KEYS, DopplerVec_Freeze_Hz=[-10.0, -4.0, 4.0, 10.0])
    model = ref.NoiseMap(dict(keys, UpdateFrequency=1), BINS, 0.0, BIN_LENGTH, 64, FPS)
    model.set_timing(0.5, 8, FPS)
    rows = numpy.zeros((25, BINS, len(model.doppler)), dtype=numpy.float32)
    for i, ((r, x), got) in enumerate(zip(taps.rows, taps.maps)):
        row, _ = model.feed(r, x)
        numpy.testing.assert_allclose(got[ROW][0], row, rtol=1e-6, err_msg="cycle %d bin %d" % (model.k, r))
        rows[model.k - 1, r] = got[ROW][0]
        if i in plan and plan[i][0] == slow:
            model.set_freeze(plan[i][1])

    # Range bins 4..8 froze in cycle 6 and thawed in cycle 16 (bins above 10) or 17 (the others).
    band = [c for c, b in enumerate(model.doppler) if b in model.freeze_doppler]
    still = [c for c in range(len(model.doppler)) if c not in band]
    assert len(band) == 14 and len(still) == 24
    frozen = rows[5:15, 4:9]
    assert (frozen[:, :, still] == frozen[0][None, :, still]).all()
    assert (numpy.diff(frozen[:, :, band], axis=0) != 0).any()
    for outside in (rows[5:15, 0:4], rows[5:15, 9:], rows[16:, 4:9], rows[1:5, 4:9]):
        assert (numpy.diff(outside[:, :, still], axis=0) != 0).any()
