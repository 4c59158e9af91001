"""The differential-phase path run from XML through PyCorvane: a Python feeder, the in-place
single-frequency estimators and the differential-phase detector, checked against numpy references
written from the nodes' formulas (float64 over the float32 inputs)."""
import numpy
import pytest

import PyCorvane
from frame_kit import fnv1a32
from pynodes import baseband as bb

CLUSTER = 0xBFC1474D
DETECTION_2D = 0x8F62835F
PROFILE = 0xC5385153
POWER_PER_BIN = 0xD0B6792E
MODE_CHANGE = fnv1a32("ModeChange")

SPEED_OF_LIGHT = 3e8
CARRIER = float(numpy.float32(7.875e9))
SPACING = float(numpy.float32(0.0205))

CHAIN = """<?xml version="1.0" encoding="utf-8"?>
<graph>
  <processing defaultImpl="CPP">
    <pynodes.baseband.Feeder impl="PYTHON"/>
    <SingleFrequencyEstimatorDiffPhase.sfe processInplace="true"/>
    <Detector2DDiffPhase.det tapOutput="true"/>
  </processing>
  <connections>
    <pynodes.baseband.Feeder to="SingleFrequencyEstimatorDiffPhase.sfe"/>
    <SingleFrequencyEstimatorDiffPhase.sfe to="Detector2DDiffPhase.det"/>
  </connections>
</graph>
"""

SINGLE = """<?xml version="1.0" encoding="utf-8"?>
<graph>
  <processing defaultImpl="CPP">
    <pynodes.baseband.Feeder impl="PYTHON"/>
    <{node}.sfe processInplace="true" tapOutput="true"/>
  </processing>
  <connections>
    <pynodes.baseband.Feeder to="{node}.sfe"/>
  </connections>
</graph>
"""


def run(tmp_path, flow_text, frames, parameters, signal):
    """The tapped frames: (sequence number, tag, {array id: copy})."""
    path = tmp_path / "flow.xml"
    path.write_text(flow_text)
    bb.FRAMES[:] = frames
    flow = PyCorvane.Flow()
    flow.load(str(path))
    if parameters:
        flow.set_parameters(parameter_string=parameters)
    tapped = []

    def tap(node_id, frame):
        arrays = frame.signals[signal].arrays
        tapped.append((frame.sequence_number, frame.tag, {a: numpy.array(arrays[a].array) for a in arrays}))
        return True

    flow.set_output_tap(tap)
    try:
        flow.run()
    finally:
        bb.FRAMES.clear()
    return tapped


def as_float32(z):
    """Complex values as the frames carry them: float32 parts, back in float64."""
    return (numpy.asarray(z.real, numpy.float32).astype(numpy.float64)
            + 1j * numpy.asarray(z.imag, numpy.float32).astype(numpy.float64))


def iq(z):
    """[..., bins] complex -> [..., 2, bins] float32."""
    return numpy.stack([z.real, z.imag], axis=-2).astype(numpy.float32)


# ---- the multi-channel path ----------------------------------------------------------------------

def diff_phase_reference(frames):
    """The estimator's output per frame: channel 0 Rx1 conj(Rx2); channel 1 on Tx2 frames (after the
    first frame) the lag product of the latest Tx1 frame and this one, summed over both receivers."""
    store = numpy.zeros((2, 2, frames[0][0].shape[-1]), complex)
    out = []
    for k, (x, t) in enumerate(frames):
        store[t] = x
        y = x.copy()
        y[0] = x[0] * numpy.conj(x[1])
        if k > 0 and t == 1:
            y[1] = numpy.sum(store[0] * numpy.conj(store[1]), axis=0)
        out.append((y, t))
    return out


def detector_reference(frames, w, w2, tx_gap, ranges, factors, noise, cap):
    """The detections and power rows of the Tx2 frames (output on the last Tx channel only)."""
    bins = len(ranges)
    a = numpy.zeros(bins, complex)
    b = numpy.zeros(bins, complex)
    power2 = numpy.zeros(bins)
    scale = SPEED_OF_LIGHT / (SPACING * 2 * numpy.pi * CARRIER)
    outputs = []
    for y, t in frames:
        a = (1 - w) * y[0] + w * a
        power = numpy.abs(a) ** 2
        if t == 1:
            b = (1 - w2) * y[1] + w2 * b
            power2 = numpy.abs(b * numpy.conj(a)) ** 2
        if t == 0:
            continue
        rows = []
        for i in range(1, bins - 1):
            if len(rows) == cap:
                break
            if power[i] >= noise * factors[i] and power[i] >= power[i - 1] and power[i] >= power[i + 1]:
                phi = numpy.angle(a[i])
                dphi = numpy.angle(b[i] * numpy.conj(a[i]))
                angle = -numpy.arcsin(numpy.clip(scale * phi, -1, 1))
                rows.append([ranges[i], -dphi / (tx_gap * 2 * numpy.pi), angle, power[i], noise, dphi])
        outputs.append((numpy.array(rows).reshape(-1, 6), numpy.stack([power, power2])))
    return outputs


def test_plane_waves_give_angles_and_dopplers_as_the_numpy_reference(tmp_path):
    rng = numpy.random.default_rng(30)
    bins, offset, bin_length, tx_gap = 24, 0.3, 0.15, 0.002
    targets = [(6, 3.0, 0.35, 40.0), (15, 2.0, -0.6, -25.0)]  # bin, amplitude, angle (rad), Doppler (Hz)
    frames, sent = [], []
    for k in range(10):
        t = k % 2  # Tx1, Tx2, Tx1, ...
        x = 0.02 * (rng.standard_normal((2, bins)) + 1j * rng.standard_normal((2, bins)))
        for at, amplitude, angle, doppler in targets:
            rx1 = amplitude * numpy.exp(1j * (2 * numpy.pi * doppler * k * tx_gap + 0.7))
            phi = -2 * numpy.pi * SPACING * CARRIER * numpy.sin(angle) / SPEED_OF_LIGHT
            x[0, at], x[1, at] = rx1, rx1 * numpy.exp(-1j * phi)
        x = as_float32(x)
        frames.append(bb.wren_frame(k, iq(x), 1 << t))
        sent.append((x, t))

    parameters = ("[SingleFrequencyEstimatorDiffPhase.sfe] EnableDiffDoppler = true; "
                  "[Detector2DDiffPhase.det] RangeOffset = 0.3; BinLength = 0.15; EnableDiffDoppler = true; "
                  "TxFrameDiff_s = 0.002; OutputMessageOnLastTxChannel = true; WeightDiffPhaseAccumulator = 0.5; "
                  "WeightDopplerDiffPhaseAccumulator = 0.25; MaxNumInternalDetections = 4; OutputTag = 0x2A; "
                  "ThrRangeVec = {0.0, 10.0}; ThrSNR_dB = {6.0, 3.0}; MaxAbsNoiseFloorVal_dB = 0.0;")
    tapped = run(tmp_path, CHAIN, frames, parameters, CLUSTER)
    assert [(s, tag) for s, tag, _ in tapped] == [(k, 0x2A) for k in range(1, 10, 2)]

    d = numpy.arange(bins) * numpy.float32(bin_length)
    ranges = d + offset
    factors = 10 ** (numpy.interp(d, [-offset, 10.0 - offset], [6.0, 3.0]) / 10)
    want = detector_reference(diff_phase_reference(sent), 0.5, 0.25, tx_gap, ranges, factors, 1.0, 4)
    for (_, _, arrays), (rows, power) in zip(tapped, want):
        got = arrays[DETECTION_2D]
        assert got.shape == (2, 6)
        numpy.testing.assert_allclose(got[:, [0, 2, 3, 4, 5]], rows[:, [0, 2, 3, 4, 5]], rtol=1e-4, atol=1e-5)
        numpy.testing.assert_allclose(got[:, 1], rows[:, 1], atol=2e-3)  # Hz
        numpy.testing.assert_allclose(got[:, 2], [0.35, -0.6], atol=1e-3)  # the true angles
        numpy.testing.assert_allclose(arrays[POWER_PER_BIN], power, rtol=1e-4, atol=1e-6)
        profile = arrays[PROFILE]
        numpy.testing.assert_allclose(profile[0], ranges, rtol=1e-6)
        numpy.testing.assert_allclose(profile[1], factors, rtol=1e-5)
        numpy.testing.assert_array_equal(profile[2:], numpy.ones((2, bins), numpy.float32))


def test_estimator_waits_for_its_mode_preset(tmp_path):
    x = as_float32(numpy.array([[1 + 1j, 2 - 1j], [2 + 0j, 1j]]))
    frames = [bb.wren_frame(k, iq(x), 1 << (k % 2),
                            info={MODE_CHANGE: {"ModePresetIndex": numpy.array([1], numpy.int32)}} if k == 2 else None)
              for k in range(4)]
    tapped = run(tmp_path, SINGLE.format(node="SingleFrequencyEstimatorDiffPhase"), frames,
                 "[SingleFrequencyEstimatorDiffPhase.sfe] SupportedModePresetIndex = 1;", bb.RADAR_WREN)
    assert [s for s, _, _ in tapped] == [2, 3]
    got = tapped[-1][2][bb.BBIQ_FLOAT32]
    want = x[0] * numpy.conj(x[1])
    numpy.testing.assert_allclose(got[0], iq(want), rtol=1e-6)
    numpy.testing.assert_array_equal(got[1], iq(x[1]))


def test_a_single_receiver_is_refused_with_its_text(tmp_path, capfd):
    frames = [bb.wren_frame(0, numpy.ones((1, 2, 64), numpy.float32), 1)]
    with pytest.raises(PyCorvane.RunError, match="SingleFrequencyEstimatorDiffPhase expected 2 Rx Channels"):
        run(tmp_path, SINGLE.format(node="SingleFrequencyEstimatorDiffPhase"), frames, "", bb.RADAR_WREN)
    assert "SingleFrequencyEstimatorDiffPhase expected 2 Rx Channels in input data" in capfd.readouterr().err


@pytest.mark.parametrize("node", ["SingleFrequencyEstimator", "SingleFrequencyEstimatorDiffPhase"])
def test_both_estimators_need_process_inplace(tmp_path, capfd, node):
    frames = [bb.tarn_frame(0, numpy.ones((2, 4), numpy.float32), info=bb.range_info(4))]
    flow_text = SINGLE.format(node=node).replace(' processInplace="true"', "")
    with pytest.raises(PyCorvane.RunError, match="processInplace=true not set in flow"):
        run(tmp_path, flow_text, frames, "", bb.RADAR_TARN)
    assert ("Configuration error: %s node %d (%s.sfe) in BuildUp: %s processInplace=true not set in flow"
            % (node, fnv1a32(node + ".sfe"), node, node)) in capfd.readouterr().err


# ---- the single-channel estimator ----------------------------------------------------------------

@pytest.mark.parametrize("smooth", [0.0, 0.3])
def test_lag_products_smoothed_as_the_numpy_reference(tmp_path, smooth):
    rng = numpy.random.default_rng(7)
    bins, count = 6, 8
    base = rng.uniform(0.5, 2.0, bins) * numpy.exp(1j * rng.uniform(-numpy.pi, numpy.pi, bins))
    steps = rng.uniform(-0.5, 0.5, bins)
    steps[0] = 0.1
    x = as_float32(numpy.array([base * numpy.exp(1j * steps * t) for t in range(count)]))
    # Two frames before the range information pass untouched and untapped.
    frames = [bb.tarn_frame(t, iq(x[t]), info=bb.range_info(bins) if t == 2 else None) for t in range(count)]
    tapped = run(tmp_path, SINGLE.format(node="SingleFrequencyEstimator"), frames,
                 "[SingleFrequencyEstimator.sfe] SmoothCoeff = %r;" % smooth, bb.RADAR_TARN)
    assert [s for s, _, _ in tapped] == list(range(2, count))

    previous = numpy.zeros(bins, complex)
    smoothed = numpy.zeros(bins, complex)
    for t, (_, _, arrays) in zip(range(2, count), tapped):
        smoothed = (1 - smooth) * x[t] * numpy.conj(previous) + smooth * smoothed
        previous = x[t]
        got = arrays[bb.BBIQ_FLOAT32]
        numpy.testing.assert_allclose(got[0] + 1j * got[1], smoothed, rtol=1e-5, atol=1e-6)
        if smooth == 0.0 and t == 2:
            assert got[0, 0] == 0.0 and got[1, 0] == 0.0  # no previous frame yet
        elif smooth == 0.0:
            assert numpy.angle(got[0, 0] + 1j * got[1, 0]) == pytest.approx(0.1, abs=1e-5)
