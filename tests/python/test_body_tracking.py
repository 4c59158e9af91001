"""Body tracking in "depthFeed" over the scripted tracker of the simulated depth camera
(CORVANE_SIM_K4A=board:bodies=N or body_ids=a+b+..., Platform/K4a/SimulatedCameras.hpp) and
"MarkerAnchor" behind it (plugins/MarkerAnchor), through PyCorvane with the flows of
tests/data/flows/integration/body_tracking/.

The script: person i of the scene has its pelvis at (-600 + 400 (i mod 4), 300, depth + 500 (i div 4))
mm in capture 0 and moves by the step (default (20, 0, 0)) per capture; the other joints keep fixed
offsets from the pelvis; joint j of person i in capture c turns by a = 0.05 j + 0.1 i + 0.01 c about
the camera's y axis (quaternion cos(a/2), 0, sin(a/2), 0) and has the confidence level (i + j) mod 4."""
import json
import math
import os
import re

import numpy
import pytest

from frame_kit import fnv1a32
from plugin_kit import ROOT, plugin_folder, requires_plugins, run_with_plugins
from test_depth_reproject import lens_of, project

pytestmark = requires_plugins

FLOW_DIR = os.path.join(ROOT, "tests", "data", "flows", "integration", "body_tracking")
BODIES, BOARD_BODIES, BODY_IDS = 0xF5AB828B, 0xFA286B27, 0x1B09839F
CAPTURE, RAW_CALIBRATION, POINT_CLOUD = 0xF01924A9, 0xB6D2AF1E, 0xC8349998
MARKERS, BOARD_POSE, BOARD_OFFSET, BOARD_ROTATION = 0x96A8186F, 0x914A768E, 0x5EFA60A4, 0xD3F84533
WFOV_2X2, COLOR_720P = (0, 0, 0.5), (0, 384, 1280 / 4096)
NO_MARKERS = "EnableArUcoMarkerDetection = false;"

# Runs a flow with a parameter string and taps up to `frames` frames; prints one JSON line (per
# frame: sequence number, time stamp, signals with their array semantics in order) and saves every
# array of every frame.
RUN = """
import json, sys
import numpy, PyCorvane
flow_path, parameters, frames, saved = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
taps, arrays = [], {}
def tap(node_id, frame):
    signals = []
    for s in frame.signals:
        listed = list(frame.signals[s].arrays)
        for a in listed:
            arrays["f%d_%d_%d" % (len(taps), s, a)] = numpy.array(frame[s][a])
        signals.append([s, listed])
    taps.append({"sequence": frame.sequence_number, "timestamp": frame.timestamp, "signals": signals})
    return len(taps) < frames
flow = PyCorvane.Flow()
flow.load(flow_path)
try:
    flow.set_parameters(parameter_string=parameters)
    flow.set_output_tap(tap)
    flow.run()
except RuntimeError as error:
    print("error: " + str(error))
numpy.savez(saved, **arrays)
print(json.dumps(taps))
"""


class Run:
    def __init__(self, tmp_path, sim, camera="", anchor=None, flow="bodies.xml", frames=3, level=None, name="run"):
        env = dict(os.environ)
        env["CORVANE_SIM_K4A"] = sim
        saved = str(tmp_path / (name + ".npz"))
        text = "[depthFeed.camera]\n" + camera
        folders = [plugin_folder("DepthFeed")]
        if anchor is not None:
            text += "\n[MarkerAnchor.anchor]\n" + anchor
            folders.append(plugin_folder("MarkerAnchor"))
        child = run_with_plugins(RUN, folders, env=env, level=level,
                                 args=[os.path.join(FLOW_DIR, flow), text, frames, saved])
        self.stdout, self.stderr = child.stdout, child.stderr
        self.frames = json.loads(child.stdout.splitlines()[-1])
        self.arrays = numpy.load(saved)

    def signals(self, n):
        return [s for s, _ in self.frames[n]["signals"]]

    def semantics(self, n, signal):
        return dict((s, a) for s, a in self.frames[n]["signals"]).get(signal, [])

    def array(self, n, signal, semantic):
        return self.arrays["f%d_%d_%d" % (n, signal, semantic)]


def semantic_of(body_id):
    return (body_id - 1) % (1 << 32) % 100 + 1


def pelvis(i, capture, depth=2500.0, step=(20.0, 0.0, 0.0)):
    return numpy.array([-600 + 400 * (i % 4), 300, depth + 500 * (i // 4)]) + capture * numpy.array(step)


def test_joint_tables_follow_the_script_a_few_captures_late_with_numpy_projections(tmp_path):
    ids = [100, 101, 0]
    run = Run(tmp_path, "board:body_ids=100+101+0,latency=2", NO_MARKERS, frames=3, level="Debug3")
    # The first two calls give no result (Break), then frame k carries capture k - 1.
    assert run.stdout.count("Timeout to pop result from tracker!") == 2
    assert [f["sequence"] for f in run.frames] == [1, 2, 3]
    timestamps = [f["timestamp"] for f in run.frames]
    assert timestamps == sorted(timestamps) and timestamps[0] > 1.5e12
    assert run.signals(0) == [BODIES, CAPTURE] and run.signals(1) == [BODIES]  # no board pose: no 0xFA286B27
    assert run.semantics(0, BODIES) == [100, 1, 96, BODY_IDS]
    assert [semantic_of(i) for i in (1, 100, 101, 0)] == [1, 100, 1, 96]

    calibration = json.loads(bytes(run.array(0, CAPTURE, RAW_CALIBRATION)).rstrip(b"\0"))
    depth_lens = lens_of(calibration, "depth", WFOV_2X2)
    color_lens = lens_of(calibration, "color", COLOR_720P)
    rotation = numpy.array(calibration["color"]["rotation"]).reshape(3, 3)
    translation = numpy.array(calibration["color"]["translation"])
    offsets = None
    for n in range(3):
        numpy.testing.assert_array_equal(run.array(n, BODIES, BODY_IDS), ids)
        for i, body_id in enumerate(ids):
            table = run.array(n, BODIES, semantic_of(body_id)).astype(float)
            assert table.shape == (32, 13)
            numpy.testing.assert_array_equal(table[:, 0], numpy.arange(32))
            xyz = table[:, 1:4]
            numpy.testing.assert_allclose(xyz[0], pelvis(i, n), atol=1e-3)
            # Every person keeps the same skeleton: the joints' offsets from the pelvis.
            offsets = xyz - xyz[0] if offsets is None else offsets
            numpy.testing.assert_allclose(xyz - xyz[0], offsets, atol=1e-3)
            angle = 0.05 * numpy.arange(32) + 0.1 * i + 0.01 * n
            quaternion = numpy.stack([numpy.cos(angle / 2), 0 * angle, numpy.sin(angle / 2), 0 * angle], axis=1)
            numpy.testing.assert_allclose(table[:, 4:8], quaternion, atol=1e-6)
            numpy.testing.assert_array_equal(table[:, 12], (i + numpy.arange(32)) % 4)
            u, v = project(depth_lens, xyz[:, 0] / xyz[:, 2], xyz[:, 1] / xyz[:, 2])
            numpy.testing.assert_allclose(table[:, 10], u, atol=0.01)
            numpy.testing.assert_allclose(table[:, 11], v, atol=0.01)
            in_color = xyz @ rotation.T + translation
            u, v = project(color_lens, in_color[:, 0] / in_color[:, 2], in_color[:, 1] / in_color[:, 2])
            numpy.testing.assert_allclose(table[:, 8], u, atol=0.01)
            numpy.testing.assert_allclose(table[:, 9], v, atol=0.01)
    assert numpy.abs(offsets).max() > 100  # a skeleton, not a point


def test_tracker_failures_and_time_outs_are_logged_and_never_stop_the_run(tmp_path):
    # Call 1: the enqueue fails; call 2: it times out; call 3: the pop fails, and capture 2 goes with
    # it; call 4 gives the result of capture 3. Body 6's skeleton cannot be read: the frame goes
    # without it.
    sim = "board:body_ids=5+6,enqueue_failures=1,enqueue_timeouts=2,pop_failures=3,skeleton_failures=6"
    run = Run(tmp_path, sim, NO_MARKERS, frames=1, level="Everything")
    for line, count in [("Failed to enqueue capture to tracker!", 1), ("Timeout to enqueue capture to tracker!", 1),
                        ("Failed to pop result from tracker!", 1), ("Timeout to pop result from tracker!", 2),
                        ("Get body skeleton failed!", 1)]:
        assert run.stdout.count(line) == count, line
    assert run.frames[0]["sequence"] == 1
    assert run.semantics(0, BODIES) == [5, BODY_IDS]
    numpy.testing.assert_allclose(run.array(0, BODIES, 5)[0, 1:4], pelvis(0, 3), atol=1e-3)


def told(lines, verb, noun, reason):
    """How many drops a node's DropReport lines tell: 1 for "<verb> a <noun>: <reason>", n for
    "<verb> n more <noun>s in the last ... s: n because <reason>"."""
    count = 0
    for line in lines:
        if line.endswith(": %s a %s: %s" % (verb, noun, reason)):
            count += 1
        elif " %s " % verb in line and " more %s" % noun in line:
            count += sum(int(n) for n in re.findall(r"(\d+) because " + re.escape(reason), line))
    return count


# The body tracker loses something: (CORVANE_SIM_K4A, the DropReport's verb, noun and reason, how many it
# tells, the ids of each frame's bodies, the capture each frame carries). Markers are detected: from the
# second frame on the bodies are also written in the board's frame, the same bodies.
LOSSES = [
    # Body 107's skeleton cannot be read: no joint table of body 3's values under its id, in no signal.
    ("board:body_ids=3+107,skeleton_failures=107", "left out", "skeleton",
     "body 107's could not be read (Get body skeleton failed!): the frame goes without that body", 3, [3],
     [0, 1, 2]),
    # The tracker would not take capture 1: it never becomes a frame. The sequence numbers count frames.
    ("board:body_ids=3+107,enqueue_failures=2", "lost", "capture",
     "the body tracker would not take it (Failed to enqueue capture to tracker!)", 1, [3, 107], [0, 2, 3]),
]


@pytest.mark.parametrize("sim, verb, noun, reason, count, ids, captures", LOSSES)
def test_what_the_tracker_loses_is_told_naming_the_node_and_never_filled_in(tmp_path, sim, verb, noun, reason,
                                                                            count, ids, captures):
    run = Run(tmp_path, sim, "", frames=3)
    node = "depthFeed node %d (depthFeed.camera)" % fnv1a32("depthFeed.camera")
    lines = [line for line in run.stdout.splitlines() if line.startswith(node + ": " + verb)]
    assert told(lines, verb, noun, reason) == count, run.stdout
    assert [f["sequence"] for f in run.frames] == [1, 2, 3]
    for n, capture in enumerate(captures):
        assert (BOARD_BODIES in run.signals(n)) == (n > 0)
        for signal in [BODIES, BOARD_BODIES] if n > 0 else [BODIES]:
            assert run.semantics(n, signal) == [semantic_of(i) for i in ids] + [BODY_IDS], (n, signal)
            numpy.testing.assert_array_equal(run.array(n, signal, BODY_IDS), ids)
        for i in ids:
            person = [3, 107].index(i)
            numpy.testing.assert_allclose(run.array(n, BODIES, semantic_of(i))[0, 1:4], pelvis(person, capture),
                                          atol=1e-3)


FAILED_ON = "the body tracker failed on it (Failed to pop result from tracker!)"
NOT_TAKEN = "the body tracker would not take it (Failed to enqueue capture to tracker!)"
NO_ROOM = "the body tracker's queue had no room for it (Timeout to enqueue capture to tracker!)"
NO_COLOUR = "it holds no colour image (Could not retrieve RGB image from original capture!)"
NO_DEPTH = "it holds no depth image (Could not retrieve depth image from original capture!)"


def calls(first, last):
    return "+".join(str(n) for n in range(first, last + 1))


# Every failure the camera stand-in offers on the way from a capture to a frame: (CORVANE_SIM_K4A
# options, frames tapped, the capture each frame carries, the lost captures told by reason, the
# captures the tracker still holds when the run ends). Requests and tracker calls count from 1, one of
# each per call; captures from 0.
CAPTURE_LOSSES = [
    # Each failed pop takes its capture out of the tracker: the queue never fills, no later capture waits.
    ("pop_failures=" + calls(1, 18), 24, list(range(18, 42)), {FAILED_ON: 18}, 0),
    # Pops that time out leave their captures queued: the queue fills at 16, and three captures find no room.
    ("pop_timeouts=" + calls(1, 18), 24, list(range(16)) + list(range(19, 27)), {NO_ROOM: 3}, 15),
    ("enqueue_failures=2", 3, [0, 2, 3], {NOT_TAKEN: 1}, 0),
    ("enqueue_timeouts=2", 3, [0, 2, 3], {NO_ROOM: 1}, 0),
    ("enqueue_failures=1,enqueue_timeouts=2,pop_failures=3", 3, [3, 4, 5], {NOT_TAKEN: 1, NO_ROOM: 1, FAILED_ON: 1}, 0),
    # With results two captures late: the pop that fails takes capture 0, which it was working on.
    ("latency=2,pop_failures=2", 3, [1, 2, 3], {FAILED_ON: 1}, 2),
    ("latency=1", 3, [0, 1, 2], {}, 1),
    ("nocolor=4", 5, [0, 1, 2, 4, 5], {NO_COLOUR: 1}, 0),
    ("nodepth=4+5", 5, [0, 1, 2, 5, 6], {NO_DEPTH: 2}, 0),
    # A capture request that times out delivers no capture: nothing is lost.
    ("timeouts=2+3", 3, [0, 1, 2], {}, 0),
]


@pytest.mark.parametrize("options, frames, captures, lost, held", CAPTURE_LOSSES,
                         ids=[case[0].split("=")[0] for case in CAPTURE_LOSSES[:2]]
                         + [case[0] for case in CAPTURE_LOSSES[2:]])
def test_every_capture_becomes_a_frame_or_is_told_lost_naming_the_node(tmp_path, options, frames, captures, lost,
                                                                       held):
    run = Run(tmp_path, "board:body_ids=3+107," + options, NO_MARKERS, frames=frames, level="Info")
    node = "depthFeed node %d (depthFeed.camera)" % fnv1a32("depthFeed.camera")
    told_lines = [line for line in run.stdout.splitlines() if line.startswith(node + ": lost")]
    for reason in (FAILED_ON, NOT_TAKEN, NO_ROOM, NO_COLOUR, NO_DEPTH):
        assert told(told_lines, "lost", "capture", reason) == lost.get(reason, 0), (reason, run.stdout)
    # No capture lost for another reason: one line per capture told in full, n for "lost n more".
    counted = sum(int(re.search(r": lost (\d+|a) ", line).group(1).replace("a", "1")) for line in told_lines)
    assert counted == sum(lost.values()), run.stdout
    ended = re.findall(re.escape(node) + r": the run ended with (\d+) captures? in the body tracker", run.stdout)
    assert [int(n) for n in ended] == ([held] if held else []), run.stdout
    # No line about a capture that names no node.
    assert "Color image : None" not in run.stdout and "from original capture!\n" not in run.stdout
    assert [f["sequence"] for f in run.frames] == list(range(1, frames + 1))
    for n, capture in enumerate(captures):
        numpy.testing.assert_allclose(run.array(n, BODIES, 3)[0, 1:4], pelvis(0, capture), atol=1e-3)
    # Every capture the camera delivered is a frame, told lost, or still in the tracker (those after
    # the last frame's).
    delivered = captures[-1] + 1 + held
    assert frames + sum(lost.values()) + held == delivered


def test_body_counts_the_cap_and_no_board_pose(tmp_path):
    run = Run(tmp_path, "board:bodies=120", NO_MARKERS, frames=2, name="many")
    assert run.stdout.count("Maximum number of body's reached! Discarding all bodies after 99") == 2  # one per frame
    assert run.semantics(0, BODIES) == list(range(1, 100)) + [BODY_IDS]
    numpy.testing.assert_array_equal(run.array(0, BODIES, BODY_IDS), numpy.arange(1, 100))
    numpy.testing.assert_allclose(run.array(0, BODIES, 1)[0, 1:4], pelvis(0, 0), atol=1e-3)

    run = Run(tmp_path, "board:bodies=0", NO_MARKERS, frames=2, name="none")
    assert run.semantics(0, BODIES) == [BODY_IDS] and run.array(0, BODIES, BODY_IDS).size == 0


def test_two_bodies_of_one_array_id_are_named_once_per_pair(tmp_path):
    run = Run(tmp_path, "board:body_ids=5+105+7", NO_MARKERS, frames=3, name="shared")
    node = fnv1a32("depthFeed.camera")
    line = ("depthFeed node %d (depthFeed.camera): bodies 5 and 105 share the array id 5 ((id - 1) mod 100 + 1): "
            "in the body signals one's joint table hides the other's" % node)
    assert run.stdout.splitlines().count(line) == 1, run.stdout
    assert "share the array id" not in run.stdout.replace(line, ""), run.stdout
    numpy.testing.assert_array_equal(run.array(2, BODIES, BODY_IDS), [5, 105, 7])


def test_a_near_joint_pauses_the_point_cloud_and_restarts_its_count(tmp_path):
    cloud = "EnableDepthPointCloud = true; DepthPointCloudUpdateRate = 1; DepthPointCloudOutputRate = 2;"
    frames_with_cloud = {}
    for depth in (1999, 2001):
        # The pelvis, the nearest joint, is at `depth` in capture 0 and 1 mm farther in each later one.
        run = Run(tmp_path, "board:bodies=1,body_depth=%d,body_step=0/0/1" % depth, NO_MARKERS + cloud, frames=4,
                  name="cloud%d" % depth)
        frames_with_cloud[depth] = [n for n in range(4) if POINT_CLOUD in run.semantics(n, CAPTURE)]
    # Far from the start: counts 0 and 2 give a cloud. Joints at 1999 and 2000 mm pause the count,
    # which then starts over from 1.
    assert frames_with_cloud == {2001: [0, 2], 1999: [3]}



def jpeg_frames(path):
    """The JPEG images of an AVI file (its '00dc' chunks)."""
    data = open(path, "rb").read()
    at, frames = data.index(b"movi") + 4, []
    while at + 8 <= len(data) and data[at:at + 4] != b"idx1":
        length = int.from_bytes(data[at + 4:at + 8], "little")
        if data[at:at + 4] == b"00dc":
            frames.append(data[at + 8:at + 8 + length])
        at += 8 + length + (length & 1)
    return frames


def test_the_skeleton_overlay_changes_the_recorded_colour_images_only_where_there_are_bodies(tmp_path):
    videos = {}
    for bodies in (0, 2):
        for overlay in ("true", "false"):
            path = tmp_path / ("colour-%d-%s.avi" % (bodies, overlay))
            camera = NO_MARKERS + ' RGBOutput = "Compressed"; RGBFilePath = "%s"; EnableBodySkeletonOverlay = %s;' % (
                path, overlay)
            Run(tmp_path, "board:bodies=%d" % bodies, camera, frames=2, name="video")
            videos[bodies, overlay] = jpeg_frames(path)
            assert len(videos[bodies, overlay]) == 2
    assert videos[0, "true"] == videos[0, "false"]
    assert all(a != b for a, b in zip(videos[2, "true"], videos[2, "false"]))


BOARD = ("ArucoMarkerIds = {1, 2, 3, 4}; ArucoMarkerCorners = {%s};")
MARKER_CORNERS = [(-140, 140), (-20, 140), (-20, 20), (-140, 20), (20, 140), (140, 140), (140, 20), (20, 20),
                  (-140, -20), (-20, -20), (-20, -140), (-140, -140), (20, -20), (140, -20), (140, -140), (20, -140)]


def board(shift=(0, 0, 0)):
    return BOARD % ", ".join("%.1f, %.1f, %.1f" % (x + shift[0], y + shift[1], shift[2]) for x, y in MARKER_CORNERS)


def test_marker_anchor_rewrites_the_board_frame_joints_from_its_own_board_pose(tmp_path):
    # The anchor's board lies 100 mm right and 50 mm down of depthFeed's: its pose of the same corners
    # puts every joint at depthFeed's board coordinates plus that shift.
    shift = numpy.array([100.0, -50.0, 0.0])
    run = Run(tmp_path, "board:body_ids=3+7", "", anchor=board(shift), flow="marker_anchor.xml", frames=4)
    assert run.signals(0)[:1] == [BODIES] and MARKERS in run.signals(0) and BOARD_BODIES not in run.signals(0)
    # depthFeed's own pose (same corners, same solver) is the reference.
    rotation = run.array(0, BOARD_POSE, BOARD_ROTATION).astype(float)
    offset = run.array(0, BOARD_POSE, BOARD_OFFSET).astype(float).ravel()
    for n in (1, 2, 3):
        assert BOARD_BODIES in run.signals(n)
        for body_id in (3, 7):
            joints = run.array(n, BODIES, body_id).astype(float)
            in_board = run.array(n, BOARD_BODIES, body_id).astype(float)
            expected = (joints[:, 1:4] + offset) @ rotation.T + shift
            numpy.testing.assert_allclose(in_board[:, 1:4], expected, atol=1.0)
            numpy.testing.assert_array_equal(in_board[:, 0], numpy.arange(32))
            numpy.testing.assert_array_equal(in_board[:, 4], joints[:, 12])


def test_marker_anchor_reads_the_premade_calibration_rig_surveyor_stored(tmp_path):
    store = tmp_path / "store"
    (store / "actualCalibrations").mkdir(parents=True)
    (store / "calibrationLookup.json").write_text("{}")
    env = dict(os.environ)
    env["CORVANE_SIM_K4A"] = "board:bodies=2"
    survey = ('[RigSurveyor.survey]\nCalibrationDirectory = "%s"; TempTestFile = "%s"; DepthInputMode = '
              '"WFOV_2X2BINNED"; ColorResolution = "COLOR_MODE_720P";' % (store, tmp_path / "scratch.txt"))
    script = ("import sys, PyCorvane\nflow = PyCorvane.Flow()\nflow.load(sys.argv[1])\n"
              "flow.set_parameters(parameter_string=sys.argv[2])\nflow.run()\n")
    run_with_plugins(script, [plugin_folder("DepthFeed"), plugin_folder("RigSurveyor")], env=env,
                     args=[os.path.join(FLOW_DIR, "survey.xml"), survey])
    assert len(list((store / "actualCalibrations").iterdir())) == 1

    decoded = Run(tmp_path, "board:bodies=2", "", anchor=board(), flow="marker_anchor.xml", frames=3, name="raw")
    premade = Run(tmp_path, "board:bodies=2", "", flow="marker_anchor.xml", frames=3, name="premade",
                  anchor=board() + ' UsePremadeCalibration = true; PremadeCalibrationDir = "%s";' % store)
    for n in (1, 2):
        for body_id in (1, 2):
            numpy.testing.assert_allclose(premade.array(n, BOARD_BODIES, body_id),
                                          decoded.array(n, BOARD_BODIES, body_id), atol=1e-3)


# (flow, anchor section, text the run reports)
REFUSALS = [
    ("marker_anchor.xml", "", "MarkerAnchor: No aruco ids provided!"),
    ("marker_anchor.xml", "ArucoMarkerIds = {1, 2, 3};", "ArucoMarkerCorners not provided."),
    ("marker_anchor.xml", "ArucoMarkerIds = {1, 2, 3}; ArucoMarkerCorners = {1.0, 2.0};",
     "ArucoMarkerCorners matrix must be of size (n,3)"),
    ("marker_anchor.xml", board() + ' UsePremadeCalibration = true; PremadeCalibrationDir = "/nonexistent-store";',
     "Filepath does not exist: /nonexistent-store"),
    ("marker_anchor_bare.xml", board(), "no ArUcoDictionary given"),
    ("marker_anchor.xml",
     "ArucoMarkerIds = {7}; ArucoMarkerCorners = {0.0, 0.0, 0.0, 9.0, 0.0, 0.0, 9.0, 9.0, 0.0, 0.0, 9.0, 0.0};",
     "MarkerAnchor::MakeCurrentRotTranslate: No markers found!"),
]


@pytest.mark.parametrize("flow, anchor, error", REFUSALS)
def test_marker_anchor_refusals(tmp_path, flow, anchor, error):
    run = Run(tmp_path, "board:bodies=1", "", anchor=anchor, flow=flow, frames=2)
    assert error in run.stdout + run.stderr
    assert run.frames == []
