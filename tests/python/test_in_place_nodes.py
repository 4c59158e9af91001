"""Every node type that declares that it runs in place runs through an XML flow in place and gives, bit
for bit, what it gives with a record of its own; a type that only runs in place gives what it gives
on a copy of its parent's frame (a passthrough in between). The load refuses processInplace on
every other type (tests/cpp/test_in_place_declarations.cpp)."""
import importlib.util
import os
import re

import numpy
import pytest

import PyCorvane
from frame_kit import fnv1a32
from pynodes import feeders

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

TARN = 0x5AF51478
WREN = 0x5DF51931
RANGEDOPPLER = 0xC48F65B2
BBIQ = 0x781AC48B
RF = 0x3E8DB7E1
TX_MASK = 0x430CD721
RX_MASK = 0x17F316EF
RD_POWER = 0x28C9CB78
POWER_MAP = 0x1AD20433
RANGE_SECTION = 0x5287C15A
STATE_SIGNAL, STATE_ARRAY = 0x6D7517FA, 0x1D612FB2
CLASS_SIGNAL, CLASS_ARRAY = 0x5C1EEE69, 0xEF39AA23

F32 = numpy.float32


def range_info(bins, offset=0.5, bin_length=0.25):
    return {RANGE_SECTION: {"NumberOfBins": numpy.array([bins], dtype=numpy.uint32),
                            "RangeOffset": numpy.array([offset], dtype=F32),
                            "BinLength": numpy.array([bin_length], dtype=F32)}}


def frame(k, signal, arrays, info=None):
    out = {"sequence_number": k, "timestamp": 1000 + 10 * k, "signals": {signal: {"arrays": arrays}}}
    if info is not None:
        out["state_changes"] = info
    return out


def rng(seed):
    return numpy.random.default_rng(seed)


def tarn(frames=8, bins=16, seed=1):
    """Single-channel baseband [2, bins], the range information on the first frame."""
    r = rng(seed)
    base = r.uniform(-3, 3, (2, bins))
    return [frame(k, TARN, {BBIQ: (base + r.normal(0, 0.5, (2, bins))).astype(F32)},
                  range_info(bins) if k == 0 else None) for k in range(frames)]


def wren_bb(frames=8, channels=2, bins=16, tx=(1, 2), seed=2):
    """Multi-channel baseband [channels, 2, bins] with masks, transmitters taking turns."""
    r = rng(seed)
    base = r.uniform(-3, 3, (channels, 2, bins))
    return [frame(k, WREN, {BBIQ: (base + r.normal(0, 0.5, base.shape)).astype(F32),
                            TX_MASK: numpy.array([tx[k % len(tx)]], dtype=numpy.uint32),
                            RX_MASK: numpy.array([(1 << channels) - 1], dtype=numpy.uint32)},
                  range_info(bins) if k == 0 else None) for k in range(frames)]


def wren_rf(frames=8, channels=2, samples=32, tx=(1, 2), seed=3, info=True):
    """Multi-channel IF samples [channels, samples] with masks, transmitters taking turns."""
    r = rng(seed)
    return [frame(k, WREN, {RF: r.uniform(-1, 1, (channels, samples)).astype(F32),
                            TX_MASK: numpy.array([tx[k % len(tx)]], dtype=numpy.uint32),
                            RX_MASK: numpy.array([(1 << channels) - 1], dtype=numpy.uint32)},
                  range_info(samples) if (info and k == 0) else None) for k in range(frames)]


def old_format_rf(frames=6, channels=2, samples=32, seed=4):
    """RF frames of the older layout: the masks as Bool [1, T] and [1, R]."""
    r = rng(seed)
    return [frame(k, WREN, {RF: r.uniform(-1, 1, (channels, samples)).astype(F32),
                            TX_MASK: numpy.array([[k % 2 == 0, k % 2 == 1]], dtype=numpy.bool_),
                            RX_MASK: numpy.array([[True] * channels], dtype=numpy.bool_)}) for k in range(frames)]


def doppler_rows(frames=6, n=64, seed=5):
    """Range-Doppler frames: one power row [1, n] and a power map [4, n] each."""
    r = rng(seed)
    return [frame(k, RANGEDOPPLER, {RD_POWER: r.uniform(0.1, 5, (1, n)).astype(F32),
                                    POWER_MAP: r.uniform(0.1, 5, (4, n)).astype(F32)},
                  range_info(4) if k == 0 else None) for k in range(frames)]


def cubes(frames=6, shape=(2, 3, 4), seed=7):
    """Frames of one Float array of three dimensions."""
    r = rng(seed)
    return [frame(k, 0x11, {0x22: r.normal(0, 1, shape).astype(F32)}) for k in range(frames)]


def vectors(frames=6, n=6, seed=8):
    """Frames of one Float vector [n]."""
    r = rng(seed)
    return [frame(k, 0x11, {0x22: r.normal(0, 1, n).astype(F32)}) for k in range(frames)]


def states_and_classes(frames=6):
    """The two parents of a state override: state frames (UInt32 [2]) and class frames (Int32 [1])."""
    states = [frame(k, STATE_SIGNAL, {STATE_ARRAY: numpy.array([k, 3 + k % 2], dtype=numpy.uint32)})
              for k in range(frames)]
    classes = [frame(k, CLASS_SIGNAL, {CLASS_ARRAY: numpy.array([k % 3 - 1], dtype=numpy.int32)})
               for k in range(frames)]
    return states, classes


MTI = "MTIFilterCoeffsVec = {1.0, -1.0}; MtiFilterMaxIndexSaturation = 1; OutputRangeDoppler2D = true;"
LOWPASS = "LP_filter = {0.25, 0.5, 0.25};"
OVERRIDE = ('InputSMSigSemantic = "0x6D7517FA"; InputSMArrSemantic = "0x1D612FB2"; '
            'InputMLSigSemantic = "0x5C1EEE69"; InputMLArrSemantic = "0xEF39AA23"; '
            'OutputMLSigSemantic = "override"; OutputMLArrSemantic = "decision"; NoPresenceClassLabels = {0, 1};')


class Case:
    """frames: the feeder's frames (a second list for two parents); parameters: the body of the
    node's section; only_in_place: the type refuses to run without processInplace."""

    def __init__(self, frames, parameters="", only_in_place=False, second=None, extra="", tap=True):
        self.frames = frames
        self.second = second
        self.parameters = parameters
        self.only_in_place = only_in_place
        self.extra = extra  # further attributes of the node element
        self.tap = tap


def mti_post_scaling(n):
    return Case(lambda: doppler_rows(n=n), MTI)


CASES = {
    "StaticRemovalInplace_IIR": Case(tarn, "DCEstimationSmoothCoeff = 0.9; SmoothCoeff_SteadyStateCtr = 3;", True),
    "staticRemovalInplace_IIR_Wren": Case(wren_bb, "DCEstimationSmoothCoeff = 0.9; SmoothCoeff_SteadyStateCtr = 3; "
                                                   "channel_count = 2;", True),
    "staticRemovalInplace_IIR_Wren_ulpp": Case(lambda: wren_bb(tx=(1, 1)), "DCEstimationSmoothCoeff = 0.9; "
                                                                           "SmoothCoeff_SteadyStateCtr = 3;", True),
    "StaticRemovalInplace_MTI": Case(tarn, "MTIFilterCoeffsVec = {1.0, -2.0, 1.0};"),
    "staticRemovalInplace_MTIsimple_Wren": Case(wren_bb, "", True),
    "pnCorrInplace": Case(tarn, "ReferenceRangePhaseCorrection = 2.0;"),
    "phaseNoiseCorrectionInplaceWren": Case(wren_bb, "channel_count = 2; ReferenceRangeBinPhaseCorrection = 3;"),
    "mtiPostScaling": mti_post_scaling(32),
    "SingleFrequencyEstimator": Case(tarn, "SmoothCoeff = 0.5;", True),
    "SingleFrequencyEstimatorDiffPhase": Case(wren_bb, "EnableDiffDoppler = true; InputTxRxSet = 0;", True),
    "MframeMemoryRemovalNode": Case(wren_rf, "MFrameMemoryFactor = 0.25;", True),
    "zmqFlowControl": Case(tarn, 'FlowControl = "Run"; ControlEP = "ipc://{tmp}/control";'),
    "IF_DownConv_Node_ulpp": Case(lambda: wren_rf(tx=(1, 1)), LOWPASS),
    "IF_DownConverter_SingleTxRx": Case(lambda: wren_rf(tx=(1, 1)), LOWPASS + " range_offset = 0.5;"),
    "IF_DownConv_Node": Case(wren_rf, LOWPASS + " channel_count = 2; AmpPhase_Calib_Re = {1.0, 0.5, 0.25, 2.0}; "
                                                "AmpPhase_Calib_Im = {0.0, 0.5, -0.5, 1.0};"),
    "ModeController_Host": Case(wren_bb, "StartModePresetIdx = 1;", extra=' subscribe="true"'),
    "DigitalBeamformer": Case(wren_bb, "channel_count = 2; SteeringPhase = {0.0, 30.0, 60.0, 90.0};"),
    "OldFormatConverter": Case(old_format_rf, ""),
    "TxChannelDecimator": Case(wren_rf, "tx_channel_to_use = -1;"),
    "FrameImputation": Case(tarn, "Enable = true; StartAtUpdateNumber = 1; GarbageThreshold = 2.5; "
                                  "ZeroDataThreshold = 0.01;"),
    "rangeDecimation": Case(tarn, "DecimFactor = 2; CoeffsVec = {0.25, 0.5, 0.25};"),
    "rangeDecimationBasic": Case(tarn, "DecimFactor = 4; NumRangeBinsToCombine = 2;"),
    "passthrough": Case(tarn),
    "frameConfigurator": Case(lambda: tarn(bins=20), "UseManualConfig = true; RangeBins = 12; RangeOffset = 0.25; "
                                                      "BinLength = 0.5;"),
    "identity": Case(tarn, "RangeBins = 16; RangeOffset = 0.5; BinLength = 0.25;"),
    "statemachineOverride": Case(lambda: states_and_classes()[0], OVERRIDE,
                                 second=lambda: states_and_classes()[1]),
    # Forwarders: the parent's frame goes on as it is, or not at all.
    "wait": Case(tarn, 'WaitMS = 1; Mode = "Continue";'),
    "syncGate": Case(tarn, 'SyncBufferNode = "nobody.publishes";'),
    "syncBuffer": Case(tarn, "SyncOffset = 5;"),
    "frameDecimator": Case(tarn, "DecimationFactor = 2; DecimationIndex = 1;"),
    "checkSequenceNumber": Case(tarn),
    "ProfileFrameStats": Case(tarn),
    # Types that take their whole input before they write.
    "frameBuffer": Case(cubes, "FrameBufferLength = 3;"),
    "StandardScaler": Case(vectors, 'InputSignalSemantic = "0x11"; InputArraySemantic = "0x22"; '
                                    "Mean = {0.5, -0.5, 1.0, 0.0, 2.0, -1.0}; "
                                    "StandardDeviation = {1.0, 2.0, 0.5, 4.0, 1.5, 3.0};"),
    "CombineBeamsIntoMultiple": Case(tarn, second=lambda: tarn(seed=9)),
    "TxRxReconfigurator": Case(wren_bb, "OutputTxRxSet = 0;"),
    "TxRxReconfigurator_IF": Case(wren_rf, "OutputTxRxSet = 0;"),
    "FloatFixedPointConverter": Case(tarn, "ConversionType = 1; Iterations = 3; PulsesPerStep = 5; "
                                           "FilterGainFactor = 0.75; Output_saturation_bits = 20;"),
    "FrameRateDecimator": Case(tarn, "__semantic_fpsdecim = 0xE9F6F7E1; FPSDecimFactor = 3; "
                                     "NumFramesToDecimate = 2; WindowType = 2; HannboxPercent = 50.0;"),
    "frameRateDecimator_Wren": Case(wren_bb, "FPSDecimFactor = 2; NumFramesToDecimate = 2; WindowType = 2; "
                                             "HannboxPercent = 50.0;"),
}
for size in (16, 32, 64, 128, 256, 512, 1024, 2048, 4096):
    CASES["mtiPostScaling_%d" % size] = mti_post_scaling(size)


def declared_in_place_types():
    """The types whose registration declares InPlace::Supported, read from the node sources."""
    declared = set()
    pattern = re.compile(r'CORVANE_REGISTER_NODE\(\s*"([^"]+)",\s*InPlace::Supported')
    for folder, _, files in os.walk(os.path.join(ROOT, "Nodes")):
        for name in files:
            if name.endswith(".cpp"):
                with open(os.path.join(folder, name), encoding="utf-8") as source:
                    declared.update(pattern.findall(source.read()))
    return declared


# Frames that "frameMuConverter" wraps are raw device buffers, which only a file source replays.
RAW_SOURCE = "frameMuConverter"


def flow_text(type_, case, variant, recording=None):
    """variant: "in_place" (the node shares its parent's record), "own" (a record of its own) or
    "copy" (in place on a passthrough's copy of the parent's frame)."""
    attributes = ' section="dut"' + (' tapOutput="true"' if case.tap else "") + case.extra
    if variant != "own":
        attributes += ' processInplace="true"'
    if recording is not None:
        nodes = ('<fileSource.src section="src"/>', )
        parent = "fileSource.src"
    else:
        nodes = ('<pynodes.feeders.First impl="PYTHON"/>', )
        parent = "pynodes.feeders.First"
        if case.second is not None:
            nodes += ('<pynodes.feeders.Second impl="PYTHON"/>', )
    connections = []
    if variant == "copy":
        nodes += ('<passthrough.copy/>', )
        connections.append('<%s to="passthrough.copy"/>' % parent)
        parent = "passthrough.copy"
    nodes += ('<%s.dut%s/>' % (type_, attributes), )
    connections.append('<%s to="%s.dut"/>' % (parent, type_))
    if case.second is not None:
        connections.append('<pynodes.feeders.Second to="%s.dut"/>' % type_)
    return ('<graph><processing defaultImpl="CPP">%s</processing><connections>%s</connections></graph>'
            % ("".join(nodes), "".join(connections)))


def plain_values(value):
    array = numpy.array(value)  # a copy
    return (array.dtype.str, array.shape, array.tobytes())


def plain_set(changes):
    if changes is None:
        return None
    out = {}
    for section_id in changes.array:
        parameters = changes.array[section_id].parameters
        out[section_id] = {key: plain_values(parameters[key].values) for key in parameters}
    return out


def snapshot(frame_, keep_time):
    """Everything of a tapped frame, arrays as bytes."""
    signals = {}
    for signal_id in frame_.signals:
        arrays = frame_.signals[signal_id].arrays
        signals[signal_id] = {array_id: plain_values(arrays[array_id].array) for array_id in arrays}
    return {"sequence_number": frame_.sequence_number, "tag": frame_.tag,
            "timestamp": frame_.timestamp if keep_time else None,
            "state_changes": plain_set(getattr(frame_, "state_changes", None)), "signals": signals}


def run(tmp_path, type_, case, variant, recording=None):
    path = tmp_path / ("%s-%s.xml" % (type_, variant))
    path.write_text(flow_text(type_, case, variant, recording))
    feeders.FIRST[:] = case.frames() if recording is None else []
    feeders.SECOND[:] = case.second() if case.second is not None else []
    flow = PyCorvane.Flow()
    flow.load(str(path))
    parameters = "[dut] " + case.parameters.replace("{tmp}", str(tmp_path))
    if recording is not None:
        parameters += ' [src] Path = "%s"; Format = "signalframe"; OutputRawBuffer = true;' % recording
    flow.set_parameters(parameter_string=parameters)
    tapped = []
    dut = fnv1a32("%s.dut" % type_)
    keep_time = type_ != RAW_SOURCE  # its time stamps are the wall clock's

    def tap(node_id, frame_):
        assert node_id == dut
        tapped.append(snapshot(frame_, keep_time))
        return True

    flow.set_output_tap(tap)
    flow.run()
    feeders.FIRST.clear()
    feeders.SECOND.clear()
    return tapped


def raw_recording(tmp_path):
    """A "signalframe" recording of Wren frames, replayed as raw buffers for "frameMuConverter"."""
    spec = importlib.util.spec_from_file_location(
        "make_recordings", os.path.join(ROOT, "tests", "data", "recordings", "make_recordings.py"))
    writer = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(writer)
    r = rng(6)
    bits = [r.integers(0, 2**32, 64, dtype=numpy.uint32) & numpy.uint32(0xBFFFFFFF) for _ in range(4)]
    path = tmp_path / "raw.bin"
    path.write_bytes(b"".join(writer.wren_frame(k, bits[k], 1 + k % 2, 3) for k in range(4)))
    return str(path)


CASES[RAW_SOURCE] = Case(None, 'SignalSemantic = "radar_wren";')


# The Warning of a load that gives a type which does not run in place a record of its own.
IGNORED = "ignored, node type"

# Sinks write no record: what they write in place is compared with what they write with a record of
# their own. The network sinks are compared where their peers are set up: zmqSink in
# tests/cpp/networkio/test_zmq_stream.cpp, multicastSink in tests/cpp/networkio/test_multicast.cpp.
SINKS = {"fileSink": 'Path = "{out}"; Format = "signalframe";'}
NETWORK_SINKS = {"zmqSink", "multicastSink"}


def test_every_type_that_declares_in_place_has_a_case():
    assert declared_in_place_types() == set(CASES) | set(SINKS) | NETWORK_SINKS


@pytest.mark.parametrize("type_", sorted(CASES))
def test_in_place_gives_what_a_record_of_its_own_gives(tmp_path, capfd, type_):
    case = CASES[type_]
    recording = raw_recording(tmp_path) if type_ == RAW_SOURCE else None
    in_place = run(tmp_path, type_, case, "in_place", recording)
    assert IGNORED not in "".join(capfd.readouterr()), "the node must run in place"
    reference = run(tmp_path, type_, case, "copy" if case.only_in_place else "own", recording)
    assert len(in_place) >= 2, "the case must make the node write frames"
    assert len(in_place) == len(reference)
    for k, (got, expected) in enumerate(zip(in_place, reference)):
        assert got == expected, "frame %d differs" % k


@pytest.mark.parametrize("type_", sorted(SINKS))
def test_a_sink_in_place_writes_what_it_writes_with_a_record_of_its_own(tmp_path, capfd, type_):
    written = {}
    for variant in ("in_place", "own"):
        out = tmp_path / ("%s.bin" % variant)
        run(tmp_path, type_, Case(tarn, SINKS[type_].replace("{out}", str(out)), tap=False), variant)
        assert IGNORED not in "".join(capfd.readouterr())
        written[variant] = out.read_bytes()
    assert len(written["own"]) > 0
    assert written["in_place"] == written["own"]


def test_a_type_that_does_not_run_in_place_loads_with_one_warning_and_a_record_of_its_own(tmp_path, capfd):
    # The copy member of static removal writes a new frame: in place it would clear its input first.
    case = Case(tarn, "DCEstimationSmoothCoeff = 0.9; SmoothCoeff_SteadyStateCtr = 3;")
    marked = run(tmp_path, "StaticRemoval_IIR", case, "in_place")
    captured = capfd.readouterr()
    warnings = [line for line in (captured.out + captured.err).splitlines() if IGNORED in line]
    assert len(warnings) == 1, warnings
    for named in ("'StaticRemoval_IIR.dut'", '"StaticRemoval_IIR"', 'processInplace="true"'):
        assert named in warnings[0]
    assert len(marked) >= 2
    assert marked == run(tmp_path, "StaticRemoval_IIR", case, "own")
