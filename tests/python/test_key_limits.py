"""A key of the signal-processing, detection and clustering families whose value lies outside what
docs/nodes.md gives it (how many values, their interval, their order, one key not above another) is
refused as the parameters are read, naming the node, the key, the values and what was expected;
the values at the edges of each range load. One rule for all of them (Nodes/RadarSupport/KeyLimits)."""
import pytest

import PyCorvane
from frame_kit import fnv1a32

CHIP = "[ChipTarn] FPS = 64.0; PulseWidth = 1.0; "
RD = ("__semantic_rd = 0x21F989B2; FPSDecim = 1; NumFramesInPD = 8; FramesBetweenUpdates = 4; "
      "FramesBeforeStart = 0; FFTSize = 16; ")
CLUSTERING = "__semantic_cluster = 0x21F989B2; "

# (node type, the node's section, what is refused); None: the values load.
CASES = {
    # noisemap: its bands and counts.
    "noisemap floor band beyond fs/2": ("noisemap", RD + "NoiseFloorDopplerPerc = {0.0, 500.0};",
                                        "NoiseFloorDopplerPerc = {0, 500} refused, expected 2 values, each 0 .. 100, "
                                        "ascending"),
    "noisemap floor band reversed": ("noisemap", RD + "NoiseFloorDopplerPerc = {90.0, 10.0};",
                                     "NoiseFloorDopplerPerc = {90, 10} refused, expected 2 values, each 0 .. 100, "
                                     "ascending"),
    "noisemap floor band of one value": ("noisemap", RD + "NoiseFloorDopplerPerc = {10.0};",
                                         "NoiseFloorDopplerPerc = 10 refused, expected 2 values"),
    "noisemap floor range reversed": ("noisemap", RD + "NoiseFloorRange = {3.0, 0.3};",
                                      "NoiseFloorRange = {3, 0.3} refused, expected 2 values, ascending"),
    "noisemap map band of two values": ("noisemap", RD + "DopplerVec_Hz = {-32.0, -2.0};",
                                        "DopplerVec_Hz = {-32, -2} refused, expected 4 values, value 1 at most 0, "
                                        "value 2 at most 0, value 3 at least 0, value 4 at least 0"),
    "noisemap map band of five values": ("noisemap", RD + "DopplerVec_Hz = {-32.0, -2.0, 2.0, 31.0, 40.0};",
                                         "DopplerVec_Hz = {-32, -2, 2, 31, 40} refused, expected 4 values"),
    "noisemap map band on the wrong side": ("noisemap", RD + "DopplerVec_Hz = {-32.0, 2.0, 2.0, 31.0};",
                                            "DopplerVec_Hz = {-32, 2, 2, 31} refused, expected 4 values"),
    "noisemap freeze band of three values": ("noisemap", RD + "DopplerVec_Freeze_Hz = {-4.0, 4.0, 10.0};",
                                             "DopplerVec_Freeze_Hz = {-4, 4, 10} refused, expected 4 values"),
    "noisemap negative init time": ("noisemap", RD + "ManualInitTime = -1.0;",
                                    "ManualInitTime = -1 refused, expected at least 0"),
    "noisemap no updates": ("noisemap", RD + "UpdateFrequency = 0;", "UpdateFrequency = 0 refused, expected at least 1"),
    "noisemap at the edges": ("noisemap", RD + "NoiseFloorDopplerPerc = {0.0, 100.0}; NoiseFloorRange = {0.3, 0.3}; "
                              "DopplerVec_Hz = {-32.0, -1.0, 0.0, 31.0}; DopplerVec_Freeze_Hz = {0.0, 0.0, 0.0, 0.0}; "
                              "ManualInitTime = 0.0; UpdateFrequency = 1;", None),
    # thresholdAndCluster2D: its band, memory type, strides and caps.
    "detection band of one value": ("thresholdAndCluster2D", "DopplerMinMax = {-32.0};",
                                    "DopplerMinMax = -32 refused, expected 4 values, ascending"),
    "detection band out of order": ("thresholdAndCluster2D", "DopplerMinMax = {-32.0, 2.0, -2.0, 31.0};",
                                    "DopplerMinMax = {-32, 2, -2, 31} refused, expected 4 values, ascending"),
    "detection memory type": ("thresholdAndCluster2D", "MemoryModel = 4;",
                              "MemoryModel = 4 refused, expected 1 .. 3"),
    "detection stride": ("thresholdAndCluster2D", "Stride_Range = 0;", "Stride_Range = 0 refused, expected at least 1"),
    "detection cap": ("thresholdAndCluster2D", "MaxNumDetections = -1;",
                      "MaxNumDetections = -1 refused, expected at least 0"),
    "detection at the edges": ("thresholdAndCluster2D", "DopplerMinMax = {-32.0, 0.0, 0.0, 31.0}; MemoryModel = 3; "
                               "Stride_Range = 1; MaxNumDetections = 0;", None),
    # The clustering section's variance limits, as every node of the chain reads them.
    "negative range variance": ("thresholdAndCluster2D", CLUSTERING + "VarRange_Min = -5.0;",
                                "VarRange_Min = -5 refused, expected at least 0"),
    "range variance limit of -1": ("cluster2D", CLUSTERING + "VarRange_Max = -1.0;",
                                   "VarRange_Max = -1 refused, expected at least 0"),
    "negative Doppler variance": ("cluster2D", CLUSTERING + "VarDoppler_Max = -0.5;",
                                  "VarDoppler_Max = -0.5 refused, expected at least 0"),
    "range variance limits crossed": ("thresholdAndCluster2D", CLUSTERING + "VarRange_Min = 2.0; VarRange_Max = 1.0;",
                                      "VarRange_Min = 2 above VarRange_Max = 1 refused, expected VarRange_Min <= "
                                      "VarRange_Max"),
    "Doppler variance limits crossed": ("cluster2D", CLUSTERING + "VarDoppler_Min = 20.0; VarDoppler_Max = 10.0;",
                                        "VarDoppler_Min = 20 above VarDoppler_Max = 10 refused, expected "
                                        "VarDoppler_Min <= VarDoppler_Max"),
    "variance limits at the edges": ("cluster2D", CLUSTERING + "VarRange_Min = 0.0; VarRange_Max = 0.0; "
                                     "VarDoppler_Min = 1.0; VarDoppler_Max = 1.0;", None),
    # thresholding2D and cluster2D: curves, strides, seeds.
    "threshold curve of eleven points": ("thresholding2D", "ThSNR_dB = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, "
                                         "10.0, 11.0};", "ThSNR_dB = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11} refused, "
                                         "expected 2 to 10 values"),
    "threshold curve of one point": ("thresholding2D", "RangeVec = {1.0};", "RangeVec = 1 refused, expected 2 to 10 values"),
    "thresholding stride": ("thresholding2D", "Stride_Doppler = 0;", "Stride_Doppler = 0 refused, expected at least 1"),
    "cluster seed test": ("cluster2D", "EnableLocalMax = 5;", "EnableLocalMax = 5 refused, expected 0, 4 or 8"),
    "cluster detections": ("cluster2D", "MaxNumDetections = 0;", "MaxNumDetections = 0 refused, expected at least 1"),
    # Static removal: the smoothing coefficient, the transmitters.
    "static removal coefficient": ("StaticRemoval_IIR", "DCEstimationSmoothCoeff = 1.5;",
                                   "DCEstimationSmoothCoeff = 1.5 refused, expected 0 .. 1"),
    "in-place static removal coefficient": ("StaticRemovalInplace_IIR", "DCEstimationSmoothCoeff = -0.1;",
                                            "DCEstimationSmoothCoeff = -0.1 refused, expected 0 .. 1"),
    "older multi-channel static removal": ("staticRemovalInplace_IIR_Wren", "DCEstimationSmoothCoeff = 2.0;",
                                           "DCEstimationSmoothCoeff = 2 refused, expected 0 .. 1"),
    "multi-channel static removal": ("staticRemoval_IIR_Wren", "channel_count = 0;",
                                     "channel_count = 0 refused, expected at least 1"),
    "static removal at the edges": ("StaticRemoval_IIR", "DCEstimationSmoothCoeff = 1.0;", None),
    # Range-Doppler window, heat map.
    "Hann-box share": ("rangeDoppler", RD + "HannboxPercent = 150.0;",
                       "HannboxPercent = 150 refused, expected 0 .. 100"),
    "heat map position": ("HeatMap", "RadarPos = -1;", "RadarPos = -1 refused, expected at least 0"),
    "heat map ranges": ("HeatMap", "RangeMinMax = {5.0};", "RangeMinMax = 5 refused, expected 2 values, ascending"),
    "heat map ranges reversed": ("HeatMap", "RangeMinMax = {5.0, 1.0};",
                                 "RangeMinMax = {5, 1} refused, expected 2 values, ascending"),
    "heat map ranges of one point": ("HeatMap", "RangeMinMax = {1.0, 1.0};", None),
}


def flow_text(type_):
    return ('<graph><processing defaultImpl="CPP"><generator.g/><%s.dut section="dut"/></processing>'
            '<connections><generator.g to="%s.dut"/></connections></graph>' % (type_, type_))


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_value_outside_its_documented_range_is_refused_naming_the_node_and_the_key(tmp_path, name):
    type_, section, refused = CASES[name]
    path = tmp_path / "flow.xml"
    path.write_text(flow_text(type_))
    flow = PyCorvane.Flow()
    flow.load(str(path))
    parameters = CHIP + "[dut] " + section
    if refused is None:
        flow.set_parameters(parameter_string=parameters)
        return
    with pytest.raises(RuntimeError) as caught:
        flow.set_parameters(parameter_string=parameters)
    error = str(caught.value)
    assert "%s node %d (%s.dut): " % (type_, fnv1a32(type_ + ".dut"), type_) in error, error
    assert refused in error, error
