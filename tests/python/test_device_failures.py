"""A device or peer that fails in the middle of a run ends the run as a failure: each source over the
simulation modes' failure options (a chip read that fails, a USB device that goes away, a peer that
closes, a camera read that fails) raises RunError naming the node, and the recording that a fileSink
behind it writes holds every frame the source read before the failure, read back with the
`flatbuffers` package. Each case runs in a child interpreter: the CORVANE_SIM_* variables are read
once per process."""
import json
import os
import re
import subprocess
import sys

import pytest

from flatbuffers_frames import read_frame
from flow_kit import child_env
from frame_kit import fnv1a32, records_of
from plugin_kit import plugin_folder, requires_plugins

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples", "service_source"))
import target_peer  # noqa: E402

RUN = """
import json, sys
import PyCorvane
result = {}
try:
    flow = PyCorvane.Flow()
    flow.load(sys.argv[1])
    flow.run()
    result["ran"] = True
except Exception as error:
    result["error_type"], result["error"] = type(error).__name__, str(error)
print("RESULT " + json.dumps(result), flush=True)
"""

FLOW = """<graph>
  <processing defaultImpl="CPP">
    <{source} {attributes}>
      <parameters><file>source.par</file></parameters>
      {sections}
    </{source}>
    <fileSink.out><parameters><file>sink.par</file></parameters></fileSink.out>
  </processing>
  <connections><{source} to="fileSink.out"/></connections>
</graph>
"""

TARN = """[Tarn]
Connection = "FT4222";
Interface = "{interface}";
Address = 44;
SCLKSpeedHz = 5000000;
SensorModule = "TarnAlto";
Asynchronous = {asynchronous};
[ChipTarn]
CenterFreq = 3;
TXPower = 1;
PRFDivisor = 16;
DACRange = {{100, 1900}};
FrameArea = {{0.5, 1.5}};
Iterations = 8;
PulsesPerStep = 10;
DownConversion = 0;
BytesPerCounter = 3;
FPS = {fps};
"""
TARN_NAME = r"TarnSource node \d+ \(tarnSource\.chip\): Tarn Driver error: reading a frame failed with " \
            r"KOS_ERROR_TARNDRIVER_\w+\(\d+\)"


def tarn(interface, asynchronous, bridge, fps):
    return {"source": "tarnSource.chip", "attributes": 'section="Tarn"', "sections": "",
            "par": TARN.format(interface=interface, asynchronous=asynchronous, fps=fps),
            "env": {"CORVANE_SIM_BRIDGE": bridge}}


def service(kind, par, env):
    return {"source": "%s.radar" % kind, "attributes": "", "par": par, "env": env,
            "sections": '<sections><section name="Conn" semantic="Connection"/></sections>'}


# name: (set-up, frames in the recording, the run's error as a pattern)
CASES = {
    "tarn-spi": (tarn("SPI", "false", "tarn-spi:pace=lockstep,failafter=5", 100.0), [1, 2, 3, 4, 5], TARN_NAME),
    "tarn-spi-async": (tarn("SPI", "true", "tarn-spi:pace=lockstep,failafter=5", 100.0), [1, 2, 3, 4, 5],
                       TARN_NAME),
    # I2C: the host asks for each frame, the first of a run read and dropped (taken with the old
    # settings): four of the five frames read go on.
    "tarn-i2c": (tarn("I2C", "false", "tarn-i2c:failafter=5", 500.0), [1, 2, 3, 4], TARN_NAME),
    "tarn-i2c-async": (tarn("I2C", "true", "tarn-i2c:failafter=5", 500.0), [1, 2, 3, 4], TARN_NAME),
    "usb-unplugged": (service("serviceSourceUSB", '[Conn]\nEmbeddedFlow = "simulated";\n',
                              {"CORVANE_SIM_USB": "qlrpc:frames=6,unplugafter=3"}), [1, 2, 3],
                      r"serviceSourceUSB node \d+ \(serviceSourceUSB\.radar\): ServiceSource run error: CANCELLED"),
    "tcp-peer-closed": (service("serviceSourceSim", '[Conn]\nSimPort = {port};\nEmbeddedFlow = "demo";\n', {}),
                        [41, 42],
                        r"serviceSourceSim node \d+ \(serviceSourceSim\.radar\): ServiceSource run error: CANCELLED"),
    "camera-imu-failed": ({"source": "depthFeed.camera", "attributes": "", "sections": "",
                           "par": "[depthFeed.camera]\nEnableIMU = true;\n",
                           "env": {"CORVANE_SIM_K4A": "board:imu_failures=4"}, "plugin": "DepthFeed"},
                          None, r"DepthFeed node \d+ \(depthFeed\.camera\): Failed to get IMU sample from device!"),
    # The tracker gives each capture two later: the fifth capture request fails with captures 2 and 3
    # still inside it, and they go with it. Frames 1 and 2 carry captures 0 and 1.
    "camera-tracker-failed": ({"source": "depthFeed.camera", "attributes": "", "sections": "",
                               "par": "[depthFeed.camera]\nEnableBodyTracking = true;\n"
                                      "EnableArUcoMarkerDetection = false;\n",
                               "env": {"CORVANE_SIM_K4A": "board:latency=2,failures=5"}, "plugin": "DepthFeed"},
                              [1, 2], r"DepthFeed node \d+ \(depthFeed\.camera\): Failed to get capture from device!"),
}


def run_case(folder, case, port=None):
    folder.mkdir()
    recording = folder / "recording.bin"
    (folder / "flow.xml").write_text(FLOW.format(**case))
    (folder / "source.par").write_text(case["par"].replace("{port}", str(port)))
    (folder / "sink.par").write_text('[fileSink.out]\nPath = "%s";\n' % recording)
    env = child_env(**case["env"])
    if "plugin" in case:
        env["CORVANE_NODE_PATH"] = plugin_folder(case["plugin"])
    child = subprocess.run([sys.executable, "-c", RUN, str(folder / "flow.xml")], capture_output=True, text=True,
                           timeout=120, env=env, cwd=str(folder))
    assert child.returncode == 0, child.stdout + child.stderr
    results = [json.loads(line[7:]) for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(results) == 1, child.stdout + child.stderr
    sequences = [read_frame(record)["sequence_number"] for record in records_of(recording.read_bytes())]
    return results[0], sequences, child.stderr


@requires_plugins
@pytest.mark.parametrize("name", sorted(CASES))
def test_a_failure_in_the_middle_of_a_run_raises_naming_the_node_and_keeps_the_frames_read(tmp_path, name):
    case, frames, error = CASES[name]
    peer = None
    if name == "tcp-peer-closed":
        peer = target_peer.TargetPeer(flows=["demo"], frames=5, close_after=2)
        peer.start()
    try:
        result, sequences, stderr = run_case(tmp_path / name, case, peer.port if peer else None)
    finally:
        if peer is not None:
            peer.stop()
    assert result.get("error_type") == "RunError", (result, stderr)
    assert re.search(error, result["error"]), (result, stderr)
    if frames is None:  # the camera's frames are counted from the device's start: three came
        assert len(sequences) == 3 and sequences == list(range(sequences[0], sequences[0] + 3)), sequences
    else:
        assert sequences == frames, (sequences, stderr)


# A device that fails at build-up or at its first capture, or a file a node's parameters or its
# simulation name that cannot serve: (name, node, parameter file, simulation variables, what the error
# says besides the node's name; "{folder}" is the case's folder). The error run() raises names the
# node (its type, id and name in the flow) and the file where one is at fault.
CAMERA_PAR = "[depthFeed.camera]\nEnableArUcoMarkerDetection = false;\nDepthInputMode = \"WFOV_2X2BINNED\";\n"
DEVICE_REFUSALS = [
    ("camera-open", "depthFeed.camera", CAMERA_PAR + 'RGBOutput = "Raw";\n', {"CORVANE_SIM_K4A": "board:fail=open"},
     "Failed to open device!"),
    ("camera-start", "depthFeed.camera", CAMERA_PAR + 'RGBOutput = "Raw";\n', {"CORVANE_SIM_K4A": "board:fail=start"},
     "Failed to start cameras!"),
    ("camera-raw-calibration", "depthFeed.camera", CAMERA_PAR + 'RGBOutput = "Raw";\n',
     {"CORVANE_SIM_K4A": "board:fail=raw"}, "Failed to read raw device calibration!"),
    ("camera-tracker", "depthFeed.camera", CAMERA_PAR + "EnableBodyTracking = true;\n",
     {"CORVANE_SIM_K4A": "board:fail=tracker"}, "Failed to create k4abt tracker!"),
    ("camera-colour-video", "depthFeed.camera",
     CAMERA_PAR + 'RGBOutput = "Compressed";\nRGBFilePath = "{folder}/no-such-folder/colour.avi";\n',
     {"CORVANE_SIM_K4A": "board"},
     'RGB VideoWriter not opened! RGBFilePath "{folder}/no-such-folder/colour.avi": its folder '
     "{folder}/no-such-folder does not exist"),
    ("camera-depth-video", "depthFeed.camera",
     CAMERA_PAR + 'DepthOutput = "Compressed";\nDepthFilePath = "{folder}/no-such-folder/depth.avi";\n',
     {"CORVANE_SIM_K4A": "board"},
     'Depth VideoWriter not opened! DepthFilePath "{folder}/no-such-folder/depth.avi": its folder '
     "{folder}/no-such-folder does not exist"),
    ("hub-folder", "hubFeed.hub", "", {"CORVANE_SIM_SENSETAP": "{folder}"},
     "CORVANE_SIM_SENSETAP={folder}: a folder, not a file of records"),
]


@requires_plugins
@pytest.mark.parametrize("name, node, par, variables, said", DEVICE_REFUSALS, ids=[c[0] for c in DEVICE_REFUSALS])
def test_a_device_failure_raises_naming_the_node_and_the_file_at_fault(tmp_path, name, node, par, variables, said):
    folder = str(tmp_path)
    (tmp_path / "flow.xml").write_text('<graph><processing defaultImpl="CPP"><%s tapOutput="true">'
                                       "<parameters><file>source.par</file></parameters></%s></processing></graph>"
                                       % (node, node))
    (tmp_path / "source.par").write_text(par.replace("{folder}", folder) or "[%s]\n" % node)
    env = child_env(**{key: value.replace("{folder}", folder) for key, value in variables.items()})
    env["CORVANE_NODE_PATH"] = plugin_folder("DepthFeed" if node.startswith("depthFeed") else "HubFeed")
    child = subprocess.run([sys.executable, "-c", RUN, str(tmp_path / "flow.xml")], capture_output=True, text=True,
                           timeout=120, env=env, cwd=folder)
    assert child.returncode == 0, child.stdout + child.stderr
    result = json.loads(next(line[7:] for line in child.stdout.splitlines() if line.startswith("RESULT ")))
    assert result.get("error_type") == "RunError", (result, child.stderr)
    assert said.replace("{folder}", folder) in result["error"], result["error"]
    # The node as the flow names it: "<type> node <id> (<name>)", whichever case the type is written in.
    assert re.search(r"node %d \(%s\)" % (fnv1a32(node), re.escape(node)), result["error"]), result["error"]
