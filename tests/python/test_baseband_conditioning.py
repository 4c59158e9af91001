"""Baseband conditioning nodes run in a flow from XML (a Python feeder, the node under test,
tapped), checked against numpy references written from the nodes' formulas: phase-noise correction,
range decimation, frame-rate decimation and the float/fixed-point conversions."""
import numpy
import pytest

import PyCorvane
from frame_kit import fnv1a32
from pynodes import baseband as bb

FLOW = """<?xml version="1.0" encoding="utf-8"?>
<graph>
  <processing defaultImpl="CPP">
    <pynodes.baseband.Feeder impl="PYTHON"/>
    <{node}.dut tapOutput="true"{inplace}/>
  </processing>
  <connections>
    <pynodes.baseband.Feeder to="{node}.dut"/>
  </connections>
</graph>
"""

F32 = numpy.float32


def run(tmp_path, node, frames, parameters, inplace=False, signal=bb.RADAR_TARN, array=bb.BBIQ_FLOAT32):
    """The tapped outputs of `node` fed with `frames`: (sequence number, array copy, has state changes)."""
    path = tmp_path / ("%s.xml" % node)
    path.write_text(FLOW.format(node=node, inplace=' processInplace="true"' if inplace else ""))
    bb.FRAMES[:] = frames
    flow = PyCorvane.Flow()
    flow.load(str(path))
    flow.set_parameters(parameter_string=parameters)
    outputs = []

    def tap(node_id, frame):
        assert node_id == fnv1a32("%s.dut" % node)
        changes = getattr(frame, "state_changes", None)
        values = numpy.array(frame.signals[signal].arrays[array].array)
        outputs.append((frame.sequence_number, values, changes is not None and bb.RANGE_SECTION in changes.array))
        return True

    flow.set_output_tap(tap)
    flow.run()
    bb.FRAMES.clear()
    return outputs


def round_away(q):
    """Half away from zero, in float64 (numpy's round takes halves to even)."""
    q = numpy.asarray(q, dtype=numpy.float64)
    return numpy.sign(q) * numpy.floor(numpy.abs(q) + 0.5)


def profiles(rng, frames, bins):
    """[frames, 2, bins] float32: a fixed range profile turned by a random common phase and gain per frame."""
    base = rng.uniform(0.5, 3.0, bins) * numpy.exp(1j * rng.uniform(-numpy.pi, numpy.pi, bins))
    jitter = rng.uniform(0.5, 2.0, frames) * numpy.exp(1j * rng.uniform(-numpy.pi, numpy.pi, frames))
    x = jitter[:, None] * base[None, :]
    return numpy.stack([x.real, x.imag], axis=1).astype(F32)


def as_complex(iq):
    iq = numpy.asarray(iq, dtype=numpy.float64)
    return iq[..., 0, :] + 1j * iq[..., 1, :]


# ---- phase-noise correction ----------------------------------------------------------------------

@pytest.mark.parametrize("node, inplace, parameters", [
    ("pnCorr", False, "[AmpPhaseCorrection] EnablePhaseCorr = true; EnableAmpCorr = true; "
                      "ReferenceRangePhaseCorrection = 1.125;"),
    ("pnCorrInplace", True, "[pnCorrInplace.dut] EnablePhaseCorr = true; EnableAmpCorr = true; "
                            "ReferenceRangePhaseCorrection = 1.125;"),
])
def test_phase_noise_correction_holds_the_reference_bin_still(tmp_path, node, inplace, parameters):
    bins = 12
    x = profiles(numpy.random.default_rng(5), 6, bins)
    frames = [bb.tarn_frame(q, x[q], info=bb.range_info(bins) if q == 0 else None) for q in range(len(x))]
    outputs = run(tmp_path, node, frames, parameters, inplace=inplace)
    assert [o[0] for o in outputs] == list(range(len(x)))
    if not inplace:
        assert [o[2] for o in outputs] == [True] + [False] * (len(x) - 1)
    # (1.125 - 0.5) / 0.25 = 2.5 rounds away from zero to bin 3.
    r = 3
    z = as_complex(x)
    y = as_complex(numpy.stack([o[1] for o in outputs]))
    first_amplitude = abs(z[0, r])
    for q in range(len(x)):
        assert abs(y[q, r].imag) <= 1e-5 * first_amplitude
        assert y[q, r].real == pytest.approx(first_amplitude, rel=1e-5)
        # Every bin is x * g * e^{j phi}: the same relative phase and amplitude to the reference bin.
        want = z[q] * (first_amplitude / abs(z[q, r])) * numpy.exp(-1j * numpy.angle(z[q, r]))
        numpy.testing.assert_allclose(y[q], want, rtol=1e-5, atol=1e-5)


def track_iir_reference(x, reference, ref_bin, iir_bin, start_bin, weight, fast_weight):
    """One receive channel of the multi-channel node: rotation to the reference bin, then the residual
    phase tracked against `reference` along range and smoothed, in float32 like the node."""
    i = x[0].astype(F32).copy()
    q = x[1].astype(F32).copy()
    phi = numpy.arctan2(-q[ref_bin], i[ref_bin]).astype(F32)
    c, s = F32(numpy.cos(phi)), F32(numpy.sin(phi))
    i, q = (i * c - q * s).astype(F32), (i * s + q * c).astype(F32)
    if reference is None:
        return numpy.stack([i, q])
    ri, rq = reference[0].astype(F32), reference[1].astype(F32)
    w = F32(weight)
    psi = F32(numpy.arctan2(q[iir_bin], i[iir_bin]))
    for k in range(max(iir_bin, start_bin), len(i)):
        re = ri[k] * i[k] + rq[k] * q[k]
        im = ri[k] * q[k] - rq[k] * i[k]
        delta = F32(numpy.arctan2(im, re))
        psi = F32(delta * (F32(1) - w) + psi * w)
        cs, sn = F32(numpy.cos(-psi)), F32(numpy.sin(-psi))
        i[k], q[k] = cs * i[k] - sn * q[k], sn * i[k] + cs * q[k]
    f = F32(fast_weight)
    for k in range(1, len(i)):
        i[k] = (F32(1) - f) * i[k] + f * i[k - 1]
        q[k] = (F32(1) - f) * q[k] + f * q[k - 1]
    return numpy.stack([i, q])


def test_multi_channel_correction_stores_references_and_tracks_against_them(tmp_path):
    bins, count, store = 10, 16, 10
    rng = numpy.random.default_rng(11)
    channels = [profiles(rng, count, bins) for _ in range(2)]
    x = numpy.stack(channels, axis=1)  # [frames, channels, 2, bins]
    x += (0.05 * rng.standard_normal(x.shape)).astype(F32)  # a residual that differs along range
    tx_masks = [1 if q % 2 == 0 else 2 for q in range(count)]
    frames = [bb.wren_frame(q, x[q], tx_masks[q], info=bb.range_info(bins) if q == 0 else None)
              for q in range(count)]
    parameters = ("[phaseNoiseCorrectionInplaceWren.dut] channel_count = 2; ReferenceRangeBinPhaseCorrection = 2; "
                  "FrameCtrStoreReferenceFrame = %d; EnablePhaseCorrIIR = true; ReferenceRangeBinIIRPhaseCorrection = 1; "
                  "StartBinIIRPhaseCorrection = 4; PhaseCorrIIRWeight = 0.6; PhaseCorrFastIIRWeight = 0.2;" % store)
    outputs = run(tmp_path, "phaseNoiseCorrectionInplaceWren", frames, parameters, inplace=True,
                  signal=bb.RADAR_WREN)
    assert [o[0] for o in outputs] == list(range(count))
    for q in range(store):
        numpy.testing.assert_array_equal(outputs[q][1], x[q])
    references = {}
    for q in range(store, count):
        tx = 0 if tx_masks[q] == 1 else 1
        if q == store + tx:
            references[tx] = x[q].copy()  # stored before this frame's correction
        for channel in range(2):
            want = track_iir_reference(x[q, channel], references[tx][channel], 2, 1, 4, 0.6, 0.2)
            numpy.testing.assert_allclose(outputs[q][1][channel], want, rtol=1e-4, atol=1e-5)


# ---- range decimation ------------------------------------------------------------------------------

@pytest.mark.parametrize("h", [[1.0], [0.25, 0.5, 0.25], [0.1, 0.2, 0.4, 0.2, 0.1], [0.5, 0.5]])
def test_range_decimation_is_numpys_convolution_taken_every_second_bin(tmp_path, h):
    bins = 10
    x = numpy.random.default_rng(3).standard_normal((3, 2, bins)).astype(F32)
    frames = [bb.tarn_frame(q, x[q], info=bb.range_info(bins, 0.5, 0.25) if q == 0 else None) for q in range(3)]
    parameters = "[rangeDecimation.dut] DecimFactor = 2; CoeffsVec = %s;" % ", ".join("%r" % v for v in h)
    outputs = run(tmp_path, "rangeDecimation", frames, parameters)
    assert [o[2] for o in outputs] == [True, False, False]
    for q, (_, y, _) in enumerate(outputs):
        assert y.shape == (2, bins // 2)
        for row in range(2):
            want = numpy.convolve(x[q, row].astype(numpy.float64), h)[len(h) // 2::2][:bins // 2]
            numpy.testing.assert_allclose(y[row], want, rtol=1e-5, atol=1e-6)


def test_basic_range_decimation_sums_groups_over_root_m(tmp_path):
    bins = 9
    x = numpy.random.default_rng(4).standard_normal((2, 2, bins)).astype(F32)
    frames = [bb.tarn_frame(q, x[q], info=bb.range_info(bins) if q == 0 else None) for q in range(2)]
    outputs = run(tmp_path, "rangeDecimationBasic", frames,
                  "[rangeDecimationBasic.dut] DecimFactor = 3; NumRangeBinsToCombine = 2;")
    for q, (_, y, _) in enumerate(outputs):
        want = (x[q][:, 0::3] + x[q][:, 1::3]) / numpy.sqrt(2)
        numpy.testing.assert_allclose(y, want, rtol=1e-6, atol=1e-6)


# ---- frame-rate decimation -------------------------------------------------------------------------

@pytest.mark.parametrize("n, percent", [(10, 0.0), (10, 100.0), (9, 50.0), (265, 30.0)])
def test_hann_box_decimation_weights_the_block_like_numpy(tmp_path, n, percent):
    bins, factor = 4, n + 2
    x = numpy.random.default_rng(n).standard_normal((2 * factor, 2, bins)).astype(F32)
    frames = [bb.tarn_frame(q, x[q], info=bb.range_info(bins) if q == 0 else None) for q in range(len(x))]
    parameters = ("[FrameRateDecimator.dut] __semantic_fpsdecim = 0xE9F6F7E1; FPSDecimFactor = %d; "
                  "NumFramesToDecimate = %d; WindowType = 2; HannboxPercent = %r;" % (factor, n, percent))
    outputs = run(tmp_path, "FrameRateDecimator", frames, parameters)
    half = n // 2
    flat = int(numpy.floor(half * percent / 100 + 0.5))
    taper = half - flat
    hann = numpy.hanning(2 * taper + 2)[1:-1]  # (1 - cos(2 pi i / (2 taper + 1))) / 2, i = 1 .. 2 taper
    w = numpy.ones(n)
    w[:taper] = hann[:taper]
    w[n - taper:] = hann[taper:]
    w /= w.sum()
    assert [o[0] for o in outputs] == [factor - 1, 2 * factor - 1]
    for block, (_, y, _) in enumerate(outputs):
        want = numpy.tensordot(w, x[block * factor:block * factor + n].astype(numpy.float64), axes=1)
        numpy.testing.assert_allclose(y, want, rtol=1e-5, atol=1e-6)


# ---- fixed point ---------------------------------------------------------------------------------

def fixed_point_reference(x, scale, low, high, shift=0, saturate=True, width=16):
    with numpy.errstate(over="ignore"):  # 3e38 / scale is inf in single precision, as in the node
        q = x.astype(F32) / F32(scale)  # the division in single precision, like the node
    v = numpy.clip(round_away(q), -2.0 ** 31, 2.0 ** 31 - 1).astype(numpy.int64) >> shift
    if saturate:
        return numpy.clip(v, low, high)
    wrapped = v & ((1 << width) - 1)
    return numpy.where(wrapped >= 1 << (width - 1), wrapped - (1 << width), wrapped)


CHIP = "Iterations = 3; PulsesPerStep = 5; FilterGainFactor = 0.75;"
SCALE = F32(F32(1) / F32(0.75)) * F32(F32(1) / (F32(3) * F32(1024) * F32(5)))


def fixed_point_input(rng, bins):
    x = rng.uniform(-3, 3, (2, bins)).astype(F32)
    # Exact halves of the integer step and values far outside every range.
    x[0, :6] = (numpy.array([0.5, -0.5, 1.5, -2.5, 2047.5, -2048.5]) * numpy.float64(SCALE)).astype(F32)
    x[1, :4] = numpy.array([1e12, -1e12, 3e38, -3e38], dtype=F32)
    return x


@pytest.mark.parametrize("width, saturate, shift", [(0, 1, 0), (12, 1, 0), (12, 0, 0), (16, 1, 2), (9, 0, 3)])
def test_float_to_int16_is_bit_exact(tmp_path, width, saturate, shift):
    bins = 64
    x = fixed_point_input(numpy.random.default_rng(width + shift), bins)
    parameters = ("[FloatFixedPointConverter.dut] ConversionType = 2; %s Output_saturation_bits = %d; "
                  "Saturate = %d; Lsbs2Discard = %d;" % (CHIP, width, saturate, shift))
    outputs = run(tmp_path, "FloatFixedPointConverter", [bb.tarn_frame(0, x)], parameters, array=bb.BBIQ_INT16)
    w = width or 16
    want = fixed_point_reference(x, SCALE, -(1 << (w - 1)), (1 << (w - 1)) - 1, shift, bool(saturate), w)
    assert outputs[0][1].dtype == numpy.int16
    numpy.testing.assert_array_equal(outputs[0][1], want)


@pytest.mark.parametrize("width", [0, 20])
def test_float_to_int32_is_bit_exact_and_back(tmp_path, width):
    bins = 64
    x = fixed_point_input(numpy.random.default_rng(width), bins)
    parameters = "[FloatFixedPointConverter.dut] ConversionType = 1; %s Output_saturation_bits = %d;" % (CHIP, width)
    outputs = run(tmp_path, "FloatFixedPointConverter", [bb.tarn_frame(0, x)], parameters, array=bb.BBIQ_INT32)
    w = width or 32
    with numpy.errstate(over="ignore"):
        q = x.astype(F32) / SCALE
    v = numpy.clip(round_away(q), -2.0 ** 63, 2.0 ** 63 - 1024)
    want = numpy.clip(v, -(2.0 ** (w - 1)), 2.0 ** (w - 1) - 1).astype(numpy.int64)
    numpy.testing.assert_array_equal(outputs[0][1].astype(numpy.int64), want)

    ints = outputs[0][1]
    back = run(tmp_path, "FloatFixedPointConverter", [bb.tarn_frame(0, ints, array=bb.BBIQ_INT32)],
               "[FloatFixedPointConverter.dut] ConversionType = 3; %s" % CHIP)
    numpy.testing.assert_array_equal(back[0][1], ints.astype(F32) * SCALE)


def test_int16_to_float_restores_the_discarded_bits(tmp_path):
    ints = numpy.array([[256, -256, 1, 0], [32767, -32768, 7, -7]], dtype=numpy.int16)
    outputs = run(tmp_path, "FloatFixedPointConverter", [bb.tarn_frame(0, ints, array=bb.BBIQ_INT16)],
                  "[FloatFixedPointConverter.dut] ConversionType = 4; %s Lsbs2Discard = 2;" % CHIP)
    numpy.testing.assert_array_equal(outputs[0][1], ints.astype(F32) * SCALE * F32(4))
