"""The "depthFeed" plug-in (plugins/DepthFeed) on the simulated depth camera (CORVANE_SIM_K4A=board):
the flow tests/data/flows/integration/depth_feed/depth_feed.xml run in a child interpreter with a
parameter string, the tapped frames checked against the frame layout, the build-up refusals, the
video files and the live windows (under Xvfb).

The simulated camera sees a white board with DICT_4X4_50 markers 1 to 4 (depth_feed.par) at a known
pose (Platform/K4a/SimulatedCameras.hpp: DefaultSimulatedBoard), a depth plane at 2000 mm with a box
face at 1000 mm in the image's central quarter, and IMU samples of 31.25 degrees and (0.5, -9.75,
0.25) m/s^2 unless the set-up says otherwise."""
import json
import math
import os
import shutil
import struct

import numpy
import pytest

from frame_kit import fnv1a32
from plugin_kit import ROOT, displays_that_do_not_answer, plugin_folder, requires_plugins, run_with_plugins
from test_body_tracking import told

pytestmark = requires_plugins

FLOW_DIR = os.path.join(ROOT, "tests", "data", "flows", "integration", "depth_feed")
FLOW = os.path.join(FLOW_DIR, "depth_feed.xml")

CAPTURE, COLOR, MJPG, DEPTH, RAW_CALIBRATION, POINT_CLOUD = (
    0xF01924A9, 0x4A6B75EB, 0x2C02C8E0, 0x1216AD95, 0xB6D2AF1E, 0xC8349998)
IMU, IMU_VALUES = 0xE4BC21F3, 0x61D34E0C
FILTERED_DEPTH, FILTERED_DEPTH_ARRAY = 0x8D21A0F8, 0x60506F77
MARKERS, BOARD_MARKERS, MARKER_RECORDS = 0x96A8186F, 0xD40AD56D, 0x81634FC2
BOARD_POSE, BOARD_OFFSET, BOARD_ROTATION = 0x914A768E, 0x5EFA60A4, 0xD3F84533

# Runs the flow, taps up to `frames` frames; prints one JSON line: per frame its sequence number,
# time stamp and signals (semantic, [(array semantic, dtype, shape, sha1)]), and saves every array
# of every frame to an .npz (colour only from the first frame).
RUN = """
import hashlib, json, sys
import numpy, PyCorvane
flow_path, parameters, frames, saved = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
taps, arrays = [], {}
def tap(node_id, frame):
    entry = {"sequence": frame.sequence_number, "timestamp": frame.timestamp, "signals": []}
    for s in frame.signals:
        listed = []
        for a in frame.signals[s].arrays:
            values = numpy.array(frame[s][a])
            listed.append([a, values.dtype.str, list(values.shape), hashlib.sha1(values.tobytes()).hexdigest()])
            if a != %d or not taps:
                arrays["f%%d_%%d_%%d" %% (len(taps), s, a)] = values
        entry["signals"].append([s, listed])
    taps.append(entry)
    return len(taps) < frames
flow = PyCorvane.Flow()
flow.load(flow_path)
try:
    if parameters:
        flow.set_parameters(parameter_string=parameters)
except RuntimeError as error:
    print("set_parameters: " + str(error))
flow.set_output_tap(tap)
try:
    flow.run()
except PyCorvane.RunError as error:
    print("run failed: " + str(error))
numpy.savez(saved, **arrays)
print(json.dumps(taps))
""" % COLOR


class Run:
    def __init__(self, child, saved):
        self.stdout, self.stderr = child.stdout, child.stderr
        self.frames = json.loads(child.stdout.splitlines()[-1])
        # What the run raised (PyCorvane.RunError), or None.
        self.failure = next((line[len("run failed: "):] for line in child.stdout.splitlines()
                             if line.startswith("run failed: ")), None)
        self.arrays = numpy.load(saved)

    def array(self, frame, signal, array):
        return self.arrays["f%d_%d_%d" % (frame, signal, array)]

    def signals(self, frame):
        return [signal for signal, _ in self.frames[frame]["signals"]]


# Runs each (flow, parameter string) of a JSON list in turn, each tapped for up to 4 frames; every run's
# output on both streams starts with a line "=== <n>".
RUN_EACH = """
import json, sys
import PyCorvane
for n, (flow_path, parameters) in enumerate(json.loads(sys.argv[1])):
    print("=== %d" % n, flush=True)
    sys.stderr.write("=== %d\\n" % n)
    sys.stderr.flush()
    taps = []
    flow = PyCorvane.Flow()
    flow.load(flow_path)
    try:
        flow.set_parameters(parameter_string="[depthFeed.camera]\\n" + parameters)
    except RuntimeError as error:
        print("set_parameters: " + str(error), flush=True)
    flow.set_output_tap(lambda node_id, frame: taps.append(frame.sequence_number) or len(taps) < 4)
    try:
        flow.run()
    except PyCorvane.RunError as error:
        print("run failed: " + str(error), flush=True)
    print("taps: %d" % len(taps), flush=True)
"""


def run_each(cases, sim):
    """Runs the (flow, parameters) cases in one child on CORVANE_SIM_K4A=`sim` (None: no camera);
    gives each case's (standard output, standard error)."""
    environment = dict(os.environ)
    environment.pop("CORVANE_SIM_K4A", None)
    if sim is not None:
        environment["CORVANE_SIM_K4A"] = sim
    child = run_with_plugins(RUN_EACH, [plugin_folder("DepthFeed")], env=environment, args=[json.dumps(cases)])

    def split(text):
        parts = text.split("=== ")[1:]
        return [part.split("\n", 1)[1] for part in parts]

    return list(zip(split(child.stdout), split(child.stderr)))


def run_feed(tmp_path, parameters, frames=4, sim="board", flow=FLOW, level=None, env=None, command_prefix=None):
    """Runs depth_feed.xml (or `flow`) with `parameters` (the node's section) on CORVANE_SIM_K4A=`sim`
    (None: no simulated camera)."""
    environment = dict(os.environ if env is None else env)
    environment.pop("CORVANE_SIM_K4A", None)
    if sim is not None:
        environment["CORVANE_SIM_K4A"] = sim
    saved = str(tmp_path / "arrays.npz")
    text = "[depthFeed.camera]\n" + parameters if parameters else ""
    child = run_with_plugins(RUN, [plugin_folder("DepthFeed")], env=environment, level=level,
                             args=[flow, text, str(frames), saved], command_prefix=command_prefix)
    return Run(child, saved)


def known_board_pose():
    """The simulated board's pose in the depth camera, as the board-pose signal gives it: the
    rotation R^T and the offset -t of X = R B + t."""
    def rotation_x(degrees):
        a = math.radians(degrees)
        return numpy.array([[1, 0, 0], [0, math.cos(a), -math.sin(a)], [0, math.sin(a), math.cos(a)]])

    def rotation_y(degrees):
        a = math.radians(degrees)
        return numpy.array([[math.cos(a), 0, math.sin(a)], [0, 1, 0], [-math.sin(a), 0, math.cos(a)]])

    rotation = rotation_x(10) @ rotation_y(-15) @ numpy.diag([1, -1, -1])
    return rotation.T, -numpy.array([40.0, -30.0, 1100.0])


MARKER_CENTRES = {1: (-80, 80), 2: (80, 80), 3: (-80, -80), 4: (80, -80)}

RAW_ALL = ('RGBOutput = "Raw"; DepthOutput = "Raw"; EnableIMU = true; BgMaxUpdateCounter = 2; '
           'BgUpdateOutputRate = 2; EnableFilteredDepthImageOutput = true;')


def test_frames_carry_the_signals_in_their_order_with_the_cameras_data(tmp_path):
    run = run_feed(tmp_path, RAW_ALL, frames=5, sim="board:color=bgra32")
    assert [f["sequence"] for f in run.frames] == [1, 2, 3, 4, 5]
    timestamps = [f["timestamp"] for f in run.frames]
    assert timestamps == sorted(timestamps) and timestamps[0] > 1.5e12  # host milliseconds since 1970
    # Learning counter 0 and 2 are detection frames (rate 2 up to 2), then never again.
    detection = [CAPTURE, IMU, FILTERED_DEPTH, MARKERS, BOARD_MARKERS, BOARD_POSE]
    assert [run.signals(n) for n in range(5)] == [detection, [CAPTURE, IMU], detection, [CAPTURE, IMU],
                                                  [CAPTURE, IMU]]
    capture = {n: {a: (dtype, shape) for a, dtype, shape, _ in dict(run.frames[n]["signals"])[CAPTURE]}
               for n in range(5)}
    assert list(capture[0]) == [COLOR, DEPTH, RAW_CALIBRATION]  # the raw calibration in the first only
    assert capture[0][COLOR] == ("<u4", [720, 1280]) and capture[0][DEPTH] == ("<u2", [512, 512])
    assert all(list(capture[n]) == [COLOR, DEPTH] for n in range(1, 5))

    # Colour: the camera's BGRA words. The simulated scene is grey (B = G = R, alpha 255), its
    # background a left-to-right ramp 96 + 64 x / 1280, and the same in every capture.
    color = run.array(0, CAPTURE, COLOR).view(numpy.uint8).reshape(720, 1280, 4)
    assert (color[:, :, 3] == 255).all()
    assert (color[:, :, 0] == color[:, :, 1]).all() and (color[:, :, 1] == color[:, :, 2]).all()
    assert color[0, 0, 0] == 96 and color[719, 1279, 0] == 96 + 64 * 1279 // 1280
    assert (color[:, :, 0] < 40).sum() > 10000 and (color[:, :, 0] > 250).sum() > 10000  # markers on white
    hashes = [dict((a, h) for a, _, _, h in dict(f["signals"])[CAPTURE]) for f in run.frames]
    assert len({h[COLOR] for h in hashes}) == 1 and len({h[DEPTH] for h in hashes}) == 1

    depth = run.array(0, CAPTURE, DEPTH)
    assert depth[0, 0] == 2000 and depth[256, 256] == 1000 and depth[127, 127] == 2000 and depth[128, 128] == 1000
    # The depth background of identical captures is the capture itself.
    numpy.testing.assert_array_equal(run.array(0, FILTERED_DEPTH, FILTERED_DEPTH_ARRAY), depth)
    raw = bytes(run.array(0, CAPTURE, RAW_CALIBRATION))
    assert raw.endswith(b"\0")
    calibration = json.loads(raw[:-1])
    assert calibration["format"] == "corvane-depth-camera-calibration" and calibration["serial"] == "000000000001"

    imu = run.array(0, IMU, IMU_VALUES)
    ax, ay, az = numpy.float32(0.5), numpy.float32(-9.75), numpy.float32(0.25)
    expected = [31.25, ax, ay, az, numpy.degrees(numpy.arctan(ay / az)),
                numpy.degrees(numpy.arctan(-ax / numpy.sqrt(ay * ay + az * az)))]
    numpy.testing.assert_allclose(imu, expected, rtol=1e-5)
    line = "IMU Data:  T= %.2f, (ax,ay,az) = (%.2f, %.2f, %.2f), (roll, pitch): (%.2f, %.2f) \n" % tuple(imu)
    assert run.stdout.count("IMU Data:") == 1 and line in run.stdout

    # Markers: four corners of each of the four markers, 7 and 5 values per record; the board pose
    # is the simulated one.
    records = run.array(0, MARKERS, MARKER_RECORDS)
    in_board = run.array(0, BOARD_MARKERS, MARKER_RECORDS)
    assert records.shape == (16, 7) and in_board.shape == (16, 5)
    assert sorted(set(records[:, 0].astype(int))) == [1, 2, 3, 4]
    assert list(records[:4, 1]) == [0, 1, 2, 3]
    assert ((records[:, 5] > 0) & (records[:, 5] < 512) & (records[:, 6] > 0) & (records[:, 6] < 512)).all()
    rotation, offset = known_board_pose()
    numpy.testing.assert_allclose(run.array(0, BOARD_POSE, BOARD_OFFSET).ravel(), offset, atol=15)
    found = run.array(0, BOARD_POSE, BOARD_ROTATION).astype(float)
    angle = math.degrees(math.acos(min(1.0, (numpy.trace(found @ rotation.T) - 1) / 2)))
    assert angle < 2.0
    # Each record's depth-image corner is where the depth camera sees that board corner: the lens
    # model of the raw calibration (WFOV 2x2 binned: the sensor's values halved), by numpy.
    lens = calibration["depth"]
    k, (p1, p2) = lens["k"], lens["p"]
    for marker, corner, _, _, _, u, v in records:
        cx, cy = MARKER_CENTRES[int(marker)]
        dx, dy = [(-60, 60), (60, 60), (60, -60), (-60, -60)][int(corner)]
        x, y, z = rotation.T @ numpy.array([cx + dx, cy + dy, 0.0]) - offset
        x, y = x / z, y / z
        r2 = x * x + y * y
        radial = (1 + k[0] * r2 + k[1] * r2 ** 2 + k[2] * r2 ** 3) / (1 + k[3] * r2 + k[4] * r2 ** 2 + k[5] * r2 ** 3)
        xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
        yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
        assert abs(u - (lens["fx"] * xd + lens["cx"]) / 2) < 1 and abs(v - (lens["fy"] * yd + lens["cy"]) / 2) < 1
    # In the board frame the corners lie near the board geometry (their depth comes from each
    # marker's own pose, which is less certain across the line of sight).
    for marker, corner, x, y, z in in_board:
        cx, cy = MARKER_CENTRES[int(marker)]
        dx, dy = [(-60, 60), (60, 60), (60, -60), (-60, -60)][int(corner)]
        assert abs(x - cx - dx) < 10 and abs(y - cy - dy) < 10 and abs(z) < 30


def test_time_outs_end_the_call_without_a_frame_and_sequence_numbers_count_frames_with_signals(tmp_path):
    run = run_feed(tmp_path, 'RGBOutput = "Raw"; EnableArUcoMarkerDetection = false;', frames=4,
                   sim="board:color=bgra32,timeouts=2+3")
    assert [f["sequence"] for f in run.frames] == [1, 2, 3, 4]
    # Captures 1, 4, 5, 6 came: their depth time stamps are a 30-frames-per-second period apart,
    # and the frames' time stamps (fetch times) never go back.
    assert [f["timestamp"] for f in run.frames] == sorted(f["timestamp"] for f in run.frames)
    assert [run.signals(n) for n in range(4)] == [[CAPTURE]] * 4


def test_all_capture_modes_off_ends_the_data_without_asking_the_camera(tmp_path):
    # The camera would fail the first capture request: none is made.
    run = run_feed(tmp_path, "EnableArUcoMarkerDetection = false;", sim="board:failures=1")
    assert run.frames == []
    assert "Failed to get capture" not in run.stderr


CAMERA = "depthFeed node %d (depthFeed.camera)" % fnv1a32("depthFeed.camera")
BARE = os.path.join(FLOW_DIR, "depth_feed_bare.xml")  # no parameter file: no dictionary, no depth mode


# A refusal that does not name the node is named by the run, before the refusal's own text.
BUILD_UP = "Configuration error: %s in BuildUp: " % CAMERA

# (flow, CORVANE_SIM_K4A, parameters, line on standard output, text on standard error)
REFUSALS = [
    (FLOW, None, "", None, BUILD_UP + "No k4a devices attached!"),
    (FLOW, "sofa", 'RGBOutput = "Raw";', None,
     BUILD_UP + "CORVANE_SIM_K4A: unknown simulated camera set-up 'sofa' (known: board)"),
    (FLOW, "board", "FrameRate = 25;", None, BUILD_UP + "Wrong frame rate for Kinect"),
    (FLOW, "board", 'RGBBgChannelToUse = "NONE";',
     "RGBBgChannelToUse is not set up correctly, allowed values are B, G, R or ALL!", "Buildup failed!"),
    (FLOW, "board", "RGBCompressedOutputResizeFactor = 1.5; EnableDepthPointCloud = true;",
     "DepthFeed depth point cloud alg requires body tracking enabled!", "Buildup failed!"),
    (FLOW, "board", "DepthCompressedOutputResizeFactor = 2.0;",
     "DepthCompressedOutputResizeFactor must be in [0, 1] interval", "Buildup failed!"),
    (FLOW, "board", "BgUpdateOutputRate = 0;", "DepthFeed invalid BgUpdateOutputRate 0, must be above 0",
     "Buildup failed!"),
    (FLOW, "board", "EnableBodyTracking = true; TrackerSmoothingFactor = 1.5;",
     "Invalid value for trackerSmoothingFactor_ from par file, must be in the interval [0, 1]", "Buildup failed!"),
    (FLOW, "board:fail=tracker", "EnableBodyTracking = true;", None,
     BUILD_UP + "Failed to create k4abt tracker!"),
    (BARE, "board", 'RGBOutput = "Raw";', None,
     BUILD_UP + "DepthFeed: EnableArUcoMarkerDetection needs ArUcoDictionary"),
    (BARE, "board", 'DepthOutput = "Compressed"; DepthFilePath = "/tmp/d.avi"; EnableArUcoMarkerDetection = false;',
     None, BUILD_UP + "DepthFeed: coloured depth images"),
    (FLOW, "board:fail=open", 'RGBOutput = "Raw";', None, BUILD_UP + "Failed to open device!"),
    (FLOW, "board:fail=serial", 'RGBOutput = "Raw";', None,
     BUILD_UP + "Failed to read device serial number!"),
    (FLOW, "board:fail=start", 'RGBOutput = "Raw";', None, BUILD_UP + "Failed to start cameras!"),
    (FLOW, "board:fail=imu", "EnableIMU = true;", None, BUILD_UP + "Failed to start IMU!"),
    (FLOW, "board:fail=calibration", 'RGBOutput = "Raw";', None,
     BUILD_UP + "Failed to read device calibration!"),
    (FLOW, "board:fail=raw", 'RGBOutput = "Raw";', None, "Failed to read raw device calibration!"),
    (FLOW, "board", 'RGBOutput = "Compressed"; RGBFilePath = "/nonexistent-folder/c.avi";', None,
     BUILD_UP + "RGB VideoWriter not opened!"),
    (FLOW, "board", 'VideoCodec = "ABCDE";',
     "set_parameters: %s in SetParameters: Invalid video codec: ABCDE" % CAMERA, None),
    # Compressed images go to a video file only: without one every capture would fail, for ever.
    (FLOW, "board", 'RGBOutput = "Compressed"; EnableIMU = true;', None,
     'Configuration error: %s: RGBOutput "Compressed" needs RGBFilePath (the video file): compressed images are '
     "written nowhere else" % CAMERA),
    (FLOW, "board", 'DepthOutput = "Compressed"; RGBOutput = "Raw";', None,
     'Configuration error: %s: DepthOutput "Compressed" needs DepthFilePath (the video file): compressed images '
     "are written nowhere else" % CAMERA),
]


def test_build_up_refusals():
    groups = {}
    for case in REFUSALS:
        groups.setdefault(case[1], []).append(case)
    for sim, cases in groups.items():
        outputs = run_each([[flow, parameters] for flow, _, parameters, _, _ in cases], sim)
        assert len(outputs) == len(cases)
        for (flow, _, parameters, log, error), (stdout, stderr) in zip(cases, outputs):
            assert "taps: 0" in stdout, (sim, parameters, stdout)
            if log:
                assert log in stdout, (sim, parameters, stdout)
            if error:
                assert error in stderr, (sim, parameters, stderr)
            if error and error.startswith("Configuration error: "):
                assert "run failed: " + error in stdout, (sim, parameters, stdout)


def test_the_marker_minimum_is_verified_once_after_learning(tmp_path):
    learning = 'RGBOutput = "Raw"; BgMaxUpdateCounter = 1; MinimumNumberOfDetectedMarkers = %d;'
    refused = run_feed(tmp_path, learning % 5, frames=5)
    assert len(refused.frames) == 2
    assert "Invalid Aruco Marker Detection. Atleast minimum 5 markers should be detected." in refused.stderr
    assert "Invalid Aruco Marker Detection" in refused.failure
    # Markers of another dictionary: none is found, and a minimum of 0 never fails.
    other = learning % 0 + ' ArUcoDictionary = "DICT_6X6_50";'
    run = run_feed(tmp_path, other, frames=5)
    assert len(run.frames) == 5 and all(run.signals(n) == [CAPTURE] for n in range(5))
    # Without body tracking the camera delivers MJPG: the compressed bytes, without a shape.
    assert [a for a, _, _, _ in dict(run.frames[0]["signals"])[CAPTURE]] == [MJPG, RAW_CALIBRATION]
    jpeg = bytes(run.array(0, CAPTURE, MJPG))
    sof = jpeg.index(b"\xff\xc0")
    assert jpeg[:2] == b"\xff\xd8" and struct.unpack(">HH", jpeg[sof + 5:sof + 9]) == (720, 1280)


def avi_frames(path):
    """The video frames of an AVI file (the '00dc' chunks of its 'movi' list), each JPEG's width
    and height from its start-of-frame segment."""
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"AVI "
    movi = data.index(b"movi") + 4
    sizes = []
    at = movi
    while at + 8 <= len(data):
        tag, length = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if tag == b"idx1":
            break
        if tag == b"00dc":
            jpeg = data[at + 8:at + 8 + length]
            assert jpeg[:2] == b"\xff\xd8"
            sof = jpeg.index(b"\xff\xc0")
            height, width = struct.unpack(">HH", jpeg[sof + 5:sof + 9])
            sizes.append((width, height))
        at += 8 + length + (length & 1)
    return sizes


def test_compressed_output_writes_videos_beside_the_flow(tmp_path):
    # Relative paths are taken against the flow's root folder, here given in the flow file.
    flows = tmp_path / "flows"
    shutil.copytree(FLOW_DIR, flows)
    (flows / "videos").mkdir()
    xml = (flows / "depth_feed.xml").read_text()
    (flows / "depth_feed.xml").write_text(
        xml.replace("<graph>", '<graph>\n  <configuration><parameters rootDir="%s"/></configuration>' % flows))
    parameters = ('RGBOutput = "Compressed"; RGBFilePath = "videos/colour.avi"; RGBCompressedOutputResizeFactor = 0.5;'
                  ' DepthOutput = "Compressed"; DepthFilePath = "videos/depth.avi"; EnableIMU = true;'
                  ' EnableArUcoMarkerDetection = false;')
    run = run_feed(tmp_path, parameters, frames=4, flow=str(flows / "depth_feed.xml"))
    assert len(run.frames) == 4, run.stderr
    assert [run.signals(n) for n in range(1, 4)] == [[IMU]] * 3
    assert avi_frames(flows / "videos" / "colour.avi") == [(640, 360)] * 4
    assert avi_frames(flows / "videos" / "depth.avi") == [(512, 512)] * 4


def test_imu_roll_of_a_level_axis_is_ninety_degrees(tmp_path):
    run = run_feed(tmp_path, "EnableIMU = true;", frames=2, sim="board:acc=0/1/0")
    numpy.testing.assert_allclose(run.array(1, IMU, IMU_VALUES), [31.25, 0, 1, 0, 90, 0], atol=1e-4)


def test_without_a_display_the_windows_are_left_out_with_one_warning(tmp_path):
    # Before, Qt found no display at the first window and aborted the whole interpreter.
    parameters = ('RGBOutput = "Raw"; DepthOutput = "Raw"; EnableLiveRGBVideo = true; EnableLiveDepthVideo = true;'
                  ' ShowDebugMarkerWindow = true; ShowDebugArUcoBoardAxis = true; BgMaxUpdateCounter = 0;')
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    run = run_feed(tmp_path, parameters, frames=3, env=env, level="Warning")
    assert len(run.frames) == 3
    assert run.signals(0) == [CAPTURE, MARKERS, BOARD_MARKERS, BOARD_POSE]
    warning = ("depthFeed node %d (depthFeed.camera): running without the windows of EnableLiveRGBVideo, EnableLiveDepthVideo, "
               "ShowDebugMarkerWindow, ShowDebugArUcoBoardAxis: there is no display" % fnv1a32("depthFeed.camera"))
    assert run.stdout.count(warning) == 1, run.stdout
    assert run.stderr == ""


def test_a_display_that_does_not_answer_leaves_the_windows_out_with_one_warning(tmp_path):
    # Before, Qt could not open the display at the first window and aborted the interpreter (134).
    parameters = ('RGBOutput = "Raw"; DepthOutput = "Raw"; EnableLiveRGBVideo = true; ShowDebugMarkerWindow = true;'
                  ' BgMaxUpdateCounter = 0;')
    with displays_that_do_not_answer() as cases:
        for env, display in cases:
            run = run_feed(tmp_path, parameters, frames=2, env=env, level="Warning")
            assert len(run.frames) == 2
            warning = ('depthFeed node %d (depthFeed.camera): running without the windows of EnableLiveRGBVideo, '
                       'ShowDebugMarkerWindow: the display DISPLAY="%s" does not answer'
                       % (fnv1a32("depthFeed.camera"), display))
            assert run.stdout.count(warning) == 1, (display, run.stdout, run.stderr)
            assert run.stderr == ""
    # Without a window asked for, the display is not looked at: no word of it.
    with displays_that_do_not_answer() as cases:
        run = run_feed(tmp_path, 'RGBOutput = "Raw";', frames=1, env=cases[0][0], level="Warning")
        assert len(run.frames) == 1 and "display" not in run.stdout


@pytest.mark.skipif(shutil.which("xvfb-run") is None, reason="xvfb-run is not installed (Debian package xvfb)")
def test_live_windows_open_on_a_virtual_screen(tmp_path):
    parameters = ('RGBOutput = "Raw"; DepthOutput = "Raw"; EnableLiveRGBVideo = true; EnableLiveDepthVideo = true;'
                  ' ShowDebugMarkerWindow = true; ShowDebugArUcoBoardAxis = true; BgMaxUpdateCounter = 0;')
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["QT_QPA_PLATFORM"] = "xcb"
    run = run_feed(tmp_path, parameters, frames=3, env=env,
                   command_prefix=["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"])
    assert len(run.frames) == 3
    assert run.signals(0) == [CAPTURE, MARKERS, BOARD_MARKERS, BOARD_POSE]


# (CORVANE_SIM_K4A, the reason told, how many captures it loses): without body tracking a capture
# missing an image never becomes a frame either, and is told and counted the same way.
IMAGES_MISSING = [
    ("board:color=bgra32,nocolor=2+3", "it holds no colour image (Could not retrieve RGB image from original capture!)",
     2),
    ("board:color=bgra32,nodepth=2", "it holds no depth image (Could not retrieve depth image from original capture!)",
     1),
]


@pytest.mark.parametrize("sim, reason, lost", IMAGES_MISSING, ids=["nocolor", "nodepth"])
def test_a_capture_missing_an_image_is_told_lost_naming_the_node(tmp_path, sim, reason, lost):
    run = run_feed(tmp_path, 'RGBOutput = "Raw"; DepthOutput = "Raw"; EnableArUcoMarkerDetection = false;', frames=3,
                   sim=sim)
    lines = [line for line in run.stdout.splitlines() if line.startswith(CAMERA + ": lost")]
    assert told(lines, "lost", "capture", reason) == lost and len(lines) == min(lost, 2), run.stdout
    assert "Color image : None" not in run.stdout + run.stderr
    assert [f["sequence"] for f in run.frames] == [1, 2, 3]
    for n in range(3):
        arrays = [a for s, listed in run.frames[n]["signals"] if s == CAPTURE for a, *_ in listed]
        assert COLOR in arrays and DEPTH in arrays, arrays


# A parameter the build-up's checks refuse: the error run() raises says which, not only that the
# build-up failed.
CHECKS = [("BgUpdateOutputRate = 0;", "DepthFeed invalid BgUpdateOutputRate 0, must be above 0"),
          ("DepthCompressedOutputResizeFactor = 2.0;", "DepthCompressedOutputResizeFactor must be in [0, 1] interval")]


def test_a_refused_parameter_is_named_in_the_error_the_run_raises():
    outputs = run_each([[FLOW, parameters] for parameters, _ in CHECKS], "board")
    for (parameters, reason), (stdout, _) in zip(CHECKS, outputs):
        failed = next(line for line in stdout.splitlines() if line.startswith("run failed: "))
        assert "Buildup failed!" in failed and failed.endswith(reason), (parameters, stdout)
