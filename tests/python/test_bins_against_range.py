"""Every node that reads an array by range bin against the range information (the state-change
section "DetectionZone" and its NumberOfBins) refuses a frame whose bins disagree with it, naming the
node, the array, what it holds and what was expected; none reads such a frame as if it agreed (the
extra bins dropped, the missing ones read past the array). A feeder hands each node the range
information of 20 bins with arrays of other sizes."""
import numpy
import pytest

import PyCorvane
from frame_kit import fnv1a32
from pynodes import feeders

TARN, WREN, FSB, RANGEDOPPLER, NOISEMAP = 0x5AF51478, 0x5DF51931, 0xD4D5AD74, 0xC48F65B2, 0x29D5606D
THRESHOLDED, CLUSTER = 0xD282FC66, 0xBFC1474D
BBIQ, TX_MASK, RX_MASK, RANGEBIN = 0x781AC48B, 0x430CD721, 0x17F316EF, 0x760084CC
RD_POWER, POWER_MAP, NOISE_ROW, NOISE_VALID, DOPPLER_INDEX = 0x28C9CB78, 0x1AD20433, 0x217E9DED, 0x6595D967, 0x91008961
THRESHOLDING_LIST, DETECTION_2D = 0xDBD62C5D, 0x8F62835F
RANGE_SECTION = 0x5287C15A
BINS = 20  # the range information's NumberOfBins
F32, I32, U32 = numpy.float32, numpy.int32, numpy.uint32

CHIP = "[ChipTarn] FPS = 64.0; PulseWidth = 1.0; "
RD = ("__semantic_rd = 0x21F989B2; FPSDecim = 1; NumFramesInPD = 8; FramesBetweenUpdates = 4; "
      "FramesBeforeStart = 0; FFTSize = 16; ")


def range_info(bins=BINS):
    return {RANGE_SECTION: {"NumberOfBins": numpy.array([bins], dtype=U32),
                            "RangeOffset": numpy.array([0.5], dtype=F32),
                            "BinLength": numpy.array([0.25], dtype=F32)}}


def frames(signal, arrays_of, count=3):
    """`count` frames of `signal`, arrays_of(k) each; the range information on the first."""
    out = []
    for k in range(count):
        frame = {"sequence_number": k + 1, "timestamp": 1000 + k, "signals": {signal: {"arrays": arrays_of(k)}}}
        if k == 0:
            frame["state_changes"] = range_info()
        out.append(frame)
    return out


def tarn(bins):
    return lambda: frames(TARN, lambda k: {BBIQ: numpy.full((2, bins), 1.0 + k, dtype=F32)})


def wren(bins):
    return lambda: frames(WREN, lambda k: {BBIQ: numpy.full((2, 2, bins), 1.0 + k, dtype=F32),
                                           TX_MASK: numpy.array([1 + k % 2], dtype=U32),
                                           RX_MASK: numpy.array([3], dtype=U32)})


def slow_time(bin_, count):
    """The frames of a frameStorageBuffer: range bin `bin_` of a sweep of `count` bins."""
    return lambda: frames(FSB, lambda k: {RANGEBIN: numpy.array([[bin_, count]], dtype=I32),
                                          BBIQ: numpy.ones((2, 8), dtype=F32)})


def rows(bin_):
    return lambda: frames(RANGEDOPPLER, lambda k: {RANGEBIN: numpy.array([bin_], dtype=I32),
                                                   RD_POWER: numpy.ones((1, 16), dtype=F32)})


def noise_rows(bin_):
    return lambda: frames(NOISEMAP, lambda k: {RANGEBIN: numpy.array([bin_], dtype=I32),
                                               NOISE_ROW: numpy.ones((1, 16), dtype=F32),
                                               NOISE_VALID: numpy.array([True]),
                                               DOPPLER_INDEX: numpy.array([[0, 7, 8, 15]], dtype=U32)})


def detections(bin_):
    return lambda: frames(THRESHOLDED, lambda k: {RANGEBIN: numpy.array([bin_], dtype=I32),
                                                  THRESHOLDING_LIST: numpy.zeros((0, 4), dtype=F32)})


def power_map(rows_):
    return lambda: frames(RANGEDOPPLER, lambda k: {POWER_MAP: numpy.ones((rows_, 16), dtype=F32)})


def detection_rows():
    return lambda: frames(CLUSTER, lambda k: {DETECTION_2D: numpy.ones((1, 6), dtype=F32)})


class Case:
    """first (second): the feeders' frames; parameters: the parameter text of the run, the node's
    section [dut]; in_place: the node runs in place (some types run only so)."""

    def __init__(self, first, parameters="", in_place=False, second=None):
        self.first, self.second, self.parameters, self.in_place = first, second, parameters, in_place


def shape_refused(shape, expected):
    values = int(numpy.prod(shape))
    return "%s with %d values refused, expected %s (NumberOfBins of the range information)" % (
        str(list(shape)), values, str(list(expected)))


def tarn_cases(type_, parameters="", in_place=False, two=False):
    """A single-channel baseband node given 10 and 30 bins."""
    out = {}
    for bins in (10, 30):
        out["%s-%d" % (type_, bins)] = (type_, Case(tarn(bins), parameters, in_place, tarn(bins) if two else None),
                                        "ARRAY_SEMANTIC_BBIQ_FLOAT32 " + shape_refused((2, bins), (2, BINS)))
    return out


def wren_cases(type_, parameters="", in_place=False):
    out = {}
    for bins in (10, 30):
        out["%s-%d" % (type_, bins)] = (type_, Case(wren(bins), parameters, in_place),
                                        "ARRAY_SEMANTIC_BBIQ_FLOAT32 " + shape_refused((2, 2, bins), (2, 2, BINS)))
    return out


BIN_27 = "range bin 27 of ARRAY_SEMANTIC_RANGEBIN_INT32%s refused, the range information has 20 bins"

CASES = {}
# The baseband families: static removal, slow-time buffer, detection, phase noise, decimation,
# single-frequency estimation, beamforming.
CASES.update(tarn_cases("frameStorageBuffer", CHIP + "[dut] " + RD))
CASES.update(tarn_cases("Detector1D", "[dut] TPower_dB = {10.0, 10.0}; TRange_m = {0.0, 100.0};"))
CASES.update(tarn_cases("StaticRemoval_IIR", "[dut] DCEstimationSmoothCoeff = 0.9;"))
CASES.update(tarn_cases("StaticRemovalInplace_IIR", "[dut] DCEstimationSmoothCoeff = 0.9;", True))
CASES.update(tarn_cases("StaticRemovalInplace_MTI", "[dut] MTIFilterCoeffsVec = {1.0, -1.0};"))
CASES.update(tarn_cases("pnCorr", "[AmpPhaseCorrection] ReferenceRangePhaseCorrection = 2.0;"))
CASES.update(tarn_cases("pnCorrInplace", "[dut] ReferenceRangePhaseCorrection = 2.0;"))
CASES.update(tarn_cases("rangeDecimation", "[dut] DecimFactor = 2; CoeffsVec = {0.25, 0.5, 0.25};"))
CASES.update(tarn_cases("rangeDecimationBasic", "[dut] DecimFactor = 4; NumRangeBinsToCombine = 2;"))
CASES.update(tarn_cases("FrameRateDecimator", "[dut] __semantic_fpsdecim = 0xE9F6F7E1; FPSDecimFactor = 3; "
                                              "NumFramesToDecimate = 2; WindowType = 0;"))
CASES.update(tarn_cases("SingleFrequencyEstimator", "[dut] SmoothCoeff = 0.5;", True))
CASES.update(tarn_cases("CombineBeamsIntoMultiple", two=True))
CASES.update(wren_cases("staticRemovalInplace_MTIsimple_Wren", in_place=True))
CASES.update(wren_cases("staticRemovalInplace_IIR_Wren", "[dut] DCEstimationSmoothCoeff = 0.9; channel_count = 2;",
                        True))
CASES.update(wren_cases("phaseNoiseCorrectionInplaceWren", "[dut] channel_count = 2; "
                                                            "ReferenceRangeBinPhaseCorrection = 3;"))
CASES.update(wren_cases("frameRateDecimator_Wren", "[dut] FPSDecimFactor = 2; NumFramesToDecimate = 2; WindowType = 0;"))
CASES.update(wren_cases("DigitalBeamformer", "[dut] channel_count = 2; SteeringPhase = {0.0, 30.0, 60.0, 90.0};"))
# The range-Doppler families: each row names its range bin (and the slow-time frames the sweep's bins).
for type_ in ("rangeDoppler", "rangeDoppler_16"):
    CASES[type_ + "-bin"] = (type_, Case(slow_time(27, 30), CHIP + "[dut] " + RD), BIN_27 % "")
    for count in (10, 30):
        CASES["%s-count-%d" % (type_, count)] = (
            type_, Case(slow_time(3, count), CHIP + "[dut] " + RD),
            "count of %d range bins of ARRAY_SEMANTIC_RANGEBIN_INT32 refused, the range information has 20 bins" % count)
CASES["noisemap"] = ("noisemap", Case(rows(27), CHIP + "[dut] " + RD + "DopplerVec_Hz = {-32.0, -4.0, 4.0, 28.0};"),
                     BIN_27 % "")
CASES["thresholding2D"] = ("thresholding2D", Case(rows(27), CHIP + "[dut] " + RD + "ThSNR_dB = {10.0, 10.0}; "
                                                  "RangeVec = {0.0, 10.0};", second=noise_rows(27)), BIN_27 % "")
CASES["cluster2D"] = ("cluster2D", Case(detections(27), CHIP + "[dut] " + RD + "MaxNumDetsPerRangeBin = 4; "
                                        "MaxNumDetections = 20; EnableClustering = true; EPSRange = 0.5; "
                                        "EPSDoppler = 8.0; Pfa_max = 0.01;"), BIN_27 % "")
CASES["thresholdAndCluster2D"] = (
    "thresholdAndCluster2D",
    Case(rows(27), CHIP + "[dut] " + RD + "__semantic_thresholding = 0x21F989B2; ThSNR_dB = {10.0, 10.0}; "
         "RangeVec = {0.0, 10.0}; EnableThresholding = true; NumPts = 2; MaxNumDetections = 10; "
         "MaxNumDetsPerRangeBin = 2; DopplerMinMax = {-32.0, -2.0, 2.0, 31.0};", second=noise_rows(27)),
    BIN_27 % " of the range-Doppler rows")
for rows_ in (10, 30):
    CASES["PeakDetectorCPD-%d" % rows_] = (
        "PeakDetectorCPD", Case(power_map(rows_), CHIP + "[dut] " + RD + "AutomaticRangeLimits = true; "
                                "FrequencyLimits = {-8.0, 8.0};", second=detection_rows()),
        "ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D " + shape_refused((rows_, 16), (BINS, 16)))


def flow_text(type_, case):
    attributes = ' section="dut"' + (' processInplace="true"' if case.in_place else "")
    nodes = '<pynodes.feeders.First impl="PYTHON"/>'
    connections = '<pynodes.feeders.First to="%s.dut"/>' % type_
    if case.second is not None:
        nodes += '<pynodes.feeders.Second impl="PYTHON"/>'
        connections += '<pynodes.feeders.Second to="%s.dut"/>' % type_
    nodes += "<%s.dut%s/>" % (type_, attributes)
    return ('<graph><processing defaultImpl="CPP">%s</processing><connections>%s</connections></graph>'
            % (nodes, connections))


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_frame_whose_bins_disagree_with_the_range_information_is_refused_naming_the_node(tmp_path, name):
    type_, case, text = CASES[name]
    path = tmp_path / "flow.xml"
    path.write_text(flow_text(type_, case))
    feeders.FIRST[:] = case.first()
    feeders.SECOND[:] = case.second() if case.second is not None else []
    try:
        flow = PyCorvane.Flow()
        flow.load(str(path))
        if case.parameters:
            flow.set_parameters(parameter_string=case.parameters)
        with pytest.raises(PyCorvane.RunError) as caught:
            flow.run()
    finally:
        feeders.FIRST.clear()
        feeders.SECOND.clear()
    # The node (its type and id, as the run names it with its element's name), then the array and
    # both shapes.
    error = str(caught.value)
    assert "%s node %d (%s.dut): " % (type_, fnv1a32(type_ + ".dut"), type_) in error, error
    assert text in error, error
