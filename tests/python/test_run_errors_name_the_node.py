"""Every error a run raises names the node whose call failed: texts of the nodes that do not name the
node themselves are given its name and the call by the runner, whatever the node (a built-in, a
plug-in's), and Python's own errors keep their class.

The range-Doppler chain of docs/range-doppler.md is fed by a Python node (the recording's frames,
the range section on the first) with one hostile frame shape or parameter per case. Each message is
matched by a short fragment only: the nodes' own texts may say more."""
import json
import os
import re
import sys

import pytest

import PyCorvane
from frame_kit import fnv1a32
from plugin_kit import ROOT, plugin_folder, requires_plugins, run_with_plugins

FEEDER = '''
import numpy
from PyCorvane import ProcessResult

SHAPES = %(shapes)r
DTYPE = %(dtype)r
FRAMES = 40


class Feed:
    """A replayed recording: [2, bins] baseband frames, the range section on the first."""

    def __init__(self, name):
        self.sent = 0

    def process(self, frames):
        if self.sent >= FRAMES:
            return None, ProcessResult.EndOfData
        shape = SHAPES[min(self.sent, len(SHAPES) - 1)]
        values = numpy.asarray(numpy.random.default_rng(self.sent).standard_normal(shape), DTYPE)
        frame = {"sequence_number": self.sent, "timestamp": 16 * self.sent,
                 "signals": {0x5AF51478: {0x781AC48B: values}}}  # RADAR_TARN, BBIQ_FLOAT32
        if self.sent == 0:
            frame["state_changes"] = {"DetectionZone": {"NumberOfBins": numpy.uint32([20]),
                                                        "RangeOffset": numpy.float32([0.3]),
                                                        "BinLength": numpy.float32([0.075]),
                                                        "DecimationFactor": numpy.int32([1])}}
        self.sent += 1
        return frame, ProcessResult.Continue
'''

# The chain of docs/range-doppler.md, with a map every 4 frames over the last 8.
CHAIN = """[ChipTarn]
FPS = 64.0;
PulseWidth = 1.0;
[rd_fast]
__semantic_rd = 0x21F989B2;
__semantic_thresholding = 0x21F989B2;
__semantic_cluster = 0x21F989B2;
FPSDecim = 1;
NumFramesInPD = 8;
FramesBetweenUpdates = 4;
FramesBeforeStart = 0;
FFTSize = 64;
ThSNR_dB = {15.0, 15.0};
RangeVec = {0.0, 10.0};
MaxNumClusters = 8;
VarRange_Min = 0.001;
VarRange_Max = 1.0;
VarDoppler_Min = 0.01;
VarDoppler_Max = 10.0;
[spectra]
FFTwinType = 1;
Convert2Pwr = true;
[background]
ManualInitTime = 0.1;
UpdateFrequency = 1;
MaxAbsNoiseFloorVal_dB = -47.0;
MaxRelNoiseFloorVal_dB = 6.0;
MinRelNoiseFloorVal_dB = -20.0;
MaxRelNoiseMapVal_dB = 10.0;
MinRelNoiseMapVal_dB = -10.0;
NoiseFloorDopplerPerc = {10.0, 90.0};
NoiseFloorRange = {0.3, 1.5};
DopplerVec_Hz = {-32.0, -2.0, 2.0, 31.0};
DopplerVec_Freeze_Hz = {-32.0, -2.0, 2.0, 31.0};
NoiseMap_SatRatioLim_Up_dB = 3.0;
NoiseMap_SatRatioLim_Down_dB = -3.0;
NoiseFloor_SatRatioLim_Up_dB = 3.0;
NoiseFloor_SatRatioLim_Down_dB = -3.0;
IIR_NoiseMapSteadyStateCnt = 4;
IIR_NoiseMapWeight = 0.1;
IIR_NoiseMapWeight0 = 0.5;
IIR_NoiseFloorSteadyStateCnt = 4;
IIR_NoiseFloorWeight = 0.2;
IIR_NoiseFloorWeight0 = 0.6;
[detect]
EnableThresholding = true;
MemoryModel = 2;
DopplerMinMax = {-32.0, -2.0, 2.0, 31.0};
Stride_Doppler = 1;
Stride_Range = 1;
MaxNumDetsPerRangeBin = 8;
MaxNumDetections = 200;
NumPts = 2;
EnableClustering = true;
EPSRange = 0.15;
EPSDoppler = 2.0;
Pfa_max = 0.001;
PFA_method = 1;
"""

FLOW = """<graph>
  <configuration><parameters><file>chain.par</file></parameters></configuration>
  <processing defaultImpl="CPP">
    <{feed}.Feed impl="PYTHON"/>
    <frameStorageBuffer.slowtime subgraphBegin="doppler" section="rd_fast"/>
    <{spectra} section="rd_fast spectra"/>
    <noisemap.background section="rd_fast background"/>
    <thresholdAndCluster2D.detect subgraphEnd="doppler" section="rd_fast detect"/>
  </processing>
  <connections>
    <{feed}.Feed to="frameStorageBuffer.slowtime"/>
    <frameStorageBuffer.slowtime to="{spectra}"/>
    <{spectra} to="noisemap.background"/>
    <{spectra} to="thresholdAndCluster2D.detect"/>
    <noisemap.background to="thresholdAndCluster2D.detect"/>
  </connections>
</graph>
"""

BUFFER, SPECTRA, BACKGROUND, DETECT = ("frameStorageBuffer.slowtime", "rangeDoppler_64.spectra",
                                       "noisemap.background", "thresholdAndCluster2D.detect")


class Case:
    def __init__(self, node, fragment, shapes=((2, 20),), dtype="float32", keys=None, spectra=SPECTRA):
        self.node, self.fragment, self.spectra = node, fragment, spectra
        self.shapes, self.dtype, self.keys = [list(shape) for shape in shapes], dtype, keys or {}


# The node whose call fails, a fragment of its message, and what is hostile about the run.
CASES = {
    "transposed array": Case(BUFFER, "bad float data", shapes=[(20, 2)]),
    "3-D array": Case(BUFFER, "bad float data", shapes=[(2, 20, 1)]),
    "one-row array": Case(BUFFER, "bad float data", shapes=[(1, 20)]),
    "65,535 bins": Case(BUFFER, "too much float data", shapes=[(2, 65535)]),
    "bins change after the first frame": Case(BUFFER, "refused, expected [2, 20]", shapes=[(2, 20), (2, 21)]),
    "int32 samples": Case(BUFFER, "bad datatype", dtype="int32"),
    "FPSDecim = -1": Case(BUFFER, "FPSDecim", keys={"FPSDecim": "-1"}),
    "NumPts = 0": Case(DETECT, "vectors are empty", keys={"NumPts": "0"}),
    "NumPts = -1": Case(DETECT, "vectors are empty", keys={"NumPts": "-1"}),
    "FFTwinType = 9": Case(SPECTRA, "fftwinType", keys={"FFTwinType": "9"}),
    "IIR_NoiseMapSteadyStateCnt = -3": Case(BACKGROUND, "negative overflow",
                                            keys={"IIR_NoiseMapSteadyStateCnt": "-3"}),
    "FFTSize = 48": Case("rangeDoppler.spectra", "fftsize not supported", keys={"FFTSize": "48"},
                         spectra="rangeDoppler.spectra"),
}


def named(element):
    """How an error names the node of the flow element `element`."""
    return "%s node %d (%s)" % (element.split(".")[0], fnv1a32(element), element)


@pytest.fixture
def chain(tmp_path, monkeypatch):
    """Writes the chain of a case into a folder of its own; gives the flow file's path."""
    made = []

    def write(name, case):
        folder = tmp_path / re.sub(r"\W+", "_", name)
        folder.mkdir()
        feed = "feed_%d" % len(made)  # a module of its own: the interpreter keeps the ones imported
        (folder / (feed + ".py")).write_text(FEEDER % {"shapes": case.shapes, "dtype": case.dtype})
        par = CHAIN
        for key, value in case.keys.items():
            par, count = re.subn(r"^%s = .*;$" % key, "%s = %s;" % (key, value), par, flags=re.M)
            assert count == 1, key
        (folder / "chain.par").write_text(par)
        flow = folder / "flow.xml"
        flow.write_text(FLOW.format(feed=feed, spectra=case.spectra))
        monkeypatch.syspath_prepend(str(folder))
        made.append(feed)
        return str(flow)

    yield write
    for feed in made:
        sys.modules.pop(feed, None)


def test_the_chain_runs_with_sound_frames_and_parameters(chain):
    for spectra in (SPECTRA, "rangeDoppler.spectra"):
        assert PyCorvane.Flow().run(chain("sound " + spectra, Case(None, None, spectra=spectra))) is None


@pytest.mark.parametrize("name", CASES)
def test_the_error_a_run_raises_names_the_node_whose_call_failed(chain, name):
    case = CASES[name]
    with pytest.raises(PyCorvane.RunError) as raised:
        PyCorvane.Flow().run(chain(name, case))
    text = str(raised.value)
    assert case.fragment in text, text
    assert named(case.node) in text, text


# A Python error keeps its class and text, also passing through the runner between two nodes: a
# subscriber refusing the set another Python node publishes.
PUBLISHING = '''
from PyCorvane import ProcessResult


class Publisher:
    def __init__(self, name):
        pass

    def process(self, frames):
        self.publish_parameters({"control": {"Gain": 2.0}})
        return None, ProcessResult.Continue


class Refuser:
    def __init__(self, name):
        pass

    def set_parameters(self, context, parameter_set, section_ids):
        if not section_ids:
            raise ValueError("no gain wanted")

    def process(self, frames):
        return None, ProcessResult.Continue


class Unnoted(LookupError):
    """An error that takes no note: its text alone says nothing of the node."""

    def add_note(self, note):
        pass


class Failing:
    def __init__(self, name):
        pass

    def process(self, frames):
        raise Unnoted("nothing found")
'''


def test_a_python_error_leaving_a_node_keeps_its_class_and_text(tmp_path, monkeypatch):
    (tmp_path / "corvane_refusing_subscriber.py").write_text(PUBLISHING)
    monkeypatch.syspath_prepend(str(tmp_path))
    (tmp_path / "g.par").write_text("[generator.g]\nMaxFrameCount = 2;\n")
    flow = tmp_path / "flow.xml"
    flow.write_text(
        '<graph><configuration><parameters><file>g.par</file></parameters></configuration>'
        '<processing defaultImpl="CPP"><generator.g/>'
        '<corvane_refusing_subscriber.Publisher impl="PYTHON"/>'
        '<corvane_refusing_subscriber.Refuser impl="PYTHON" subscribe="true"/></processing>'
        '<connections><generator.g to="corvane_refusing_subscriber.Publisher"/>'
        '<generator.g to="corvane_refusing_subscriber.Refuser"/></connections></graph>')
    try:
        with pytest.raises(ValueError) as raised:
            PyCorvane.Flow().run(str(flow))
        assert str(raised.value) == "no gain wanted"
        notes = getattr(raised.value, "__notes__", [])
        assert any("corvane_refusing_subscriber.Refuser" in note for note in notes), notes
    finally:
        sys.modules.pop("corvane_refusing_subscriber", None)


def test_a_python_error_whose_text_names_no_node_keeps_its_class(tmp_path, monkeypatch):
    (tmp_path / "corvane_unnoted_error.py").write_text(PUBLISHING)
    monkeypatch.syspath_prepend(str(tmp_path))
    flow = tmp_path / "flow.xml"
    flow.write_text('<graph><processing defaultImpl="CPP"><corvane_unnoted_error.Failing impl="PYTHON"/>'
                    '</processing></graph>')
    try:
        with pytest.raises(LookupError) as raised:
            PyCorvane.Flow().run(str(flow))
        assert type(raised.value).__name__ == "Unnoted" and str(raised.value) == "nothing found"
    finally:
        sys.modules.pop("corvane_unnoted_error", None)


# A plug-in node's failure crosses into the host as any other node's: the camera that cannot be
# opened, and the one whose raw calibration cannot be read.
CAMERA_RUN = """
import json, sys
import PyCorvane
flow = PyCorvane.Flow()
flow.load(sys.argv[1])
flow.set_parameters(parameter_string='[depthFeed.camera]\\nRGBOutput = "Raw";')
taps = []
flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or len(taps) < 4)
try:
    flow.run()
    print(json.dumps(None))
except PyCorvane.RunError as error:
    print(json.dumps(str(error)))
"""


@requires_plugins
@pytest.mark.parametrize("failure, fragment", [("open", "Failed to open device"),
                                               ("raw", "Failed to read raw device calibration")])
def test_the_error_of_a_plug_in_node_names_the_node(failure, fragment):
    flow = os.path.join(ROOT, "tests", "data", "flows", "integration", "depth_feed", "depth_feed.xml")
    environment = dict(os.environ, CORVANE_SIM_K4A="board:fail=" + failure)
    child = run_with_plugins(CAMERA_RUN, [plugin_folder("DepthFeed")], env=environment, args=[flow])
    text = json.loads(child.stdout.splitlines()[-1])
    assert text is not None and fragment in text, child.stdout + child.stderr
    assert named("depthFeed.camera") in text, text
