"""The "videoFeed" plug-in (plugins/VideoFeed) on the simulated camera (CORVANE_SIM_CAMERA): the flow
tests/data/flows/integration/video_feed/video_feed.xml (a generator pacing a videoFeed) run in a child
interpreter, several runs per child. The simulated camera reports 30 FPS and, since it does not wait
for images as a camera does, advances the node's clock by `tick` milliseconds per grab: with tick=40
the flow grabs every 40 ms. The .avi files are read back with a RIFF walk of their own."""
import json
import os
import re
import shutil
import struct

import pytest

from frame_kit import fnv1a32
from plugin_kit import ROOT, displays_that_do_not_answer, plugin_folder, requires_plugins, run_with_plugins

pytestmark = requires_plugins

FLOW = os.path.join(ROOT, "tests", "data", "flows", "integration", "video_feed", "video_feed.xml")
SYNC_LINE = re.compile(r'\{"TimeStamp": ([0-9]+), "RGBCameraRecorderData": \{"VideoFrameNumber": ([0-9]+)\}\}')

# Runs each (generator frames, videoFeed parameter text) of a JSON list in turn; every run's output
# on both streams starts with a line "=== <n>".
RUN_EACH = """
import json, sys
import PyCorvane
for n, (frames, parameters) in enumerate(json.loads(sys.argv[2])):
    print("=== %d" % n, flush=True)
    sys.stderr.write("=== %d\\n" % n)
    sys.stderr.flush()
    flow = PyCorvane.Flow()
    flow.load(sys.argv[1], vars="frames=%d" % frames)
    try:
        flow.set_parameters(parameter_string="[videoFeed.camera]\\n" + parameters)
    except RuntimeError as error:
        print("set_parameters: " + str(error), flush=True)
        continue
    try:
        flow.run()
    except PyCorvane.RunError as error:
        print("run failed: " + str(error), flush=True)
"""


def run_each(cases, camera, level="Debug", command_prefix=None, env=None):
    """Runs the (frames, parameters) cases in one child on CORVANE_SIM_CAMERA=`camera`; gives each
    run's (standard output, standard error)."""
    env = dict(os.environ if env is None else env)
    env["CORVANE_SIM_CAMERA"] = camera
    child = run_with_plugins(RUN_EACH, [plugin_folder("VideoFeed")], env=env, level=level,
                             args=[FLOW, json.dumps(cases)], command_prefix=command_prefix)

    def split(text):
        return [part.split("\n", 1)[1] for part in text.split("=== ")[1:]]

    return list(zip(split(child.stdout), split(child.stderr)))


def saving(tmp_path, name, extra=""):
    return 'VideoFileName = "%s"; SyncFileName = "%s"; %s' % (tmp_path / (name + ".avi"), tmp_path / (name + ".txt"),
                                                               extra)


def avi_frames(path):
    """Video frames of an AVI file: the '##dc' / '##db' chunks of its 'movi' list."""
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"AVI "

    def walk(begin, end):
        count, at = 0, begin
        while at + 8 <= end:
            tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
            if tag == b"LIST":
                count += walk(at + 12, at + 8 + size)
            elif tag[2:] in (b"dc", b"db"):
                count += 1
            at += 8 + size + (size & 1)
        return count

    return walk(12, len(data))


def sync_lines(path):
    text = open(path).read()
    assert text.endswith("\n")
    matches = [SYNC_LINE.fullmatch(line) for line in text.splitlines()]
    assert all(matches), text
    return [(int(m.group(1)), int(m.group(2))) for m in matches]


def test_images_are_processed_once_a_frame_period_passed_and_synced(tmp_path):
    runs = run_each([
        (30, saving(tmp_path, "every_third", "FrameRate = 10.0;")),   # grabs every 40 ms, 10 FPS wanted
        (6, saving(tmp_path, "faster", "FrameRate = 60.0;")),         # more than the camera's 30
        (2, saving(tmp_path, "wide", "VideoFrameWidth = 1920; VideoFrameHeight = 0;")),
        (35, saving(tmp_path, "failing")),                            # grab 31 fails
        (2, 'VideoFileName = "%s"; SyncFileName = "";' % (tmp_path / "nosync.avi")),
        (2, 'VideoCodec = "MJP";'),
        (3, 'SaveVideo = true; VideoFileName = ""; SyncFileName = "%s";' % (tmp_path / "unsaved.txt")),
    ], camera="pattern:tick=40,failures=31")
    out, err = runs[0]
    assert err == ""
    lines = sync_lines(tmp_path / "every_third.txt")
    assert [k for _, k in lines] == list(range(1, 11))
    stamps = [t for t, _ in lines]
    assert stamps == sorted(stamps) and stamps[0] > 1.5e12  # wall-clock milliseconds since 1970
    assert avi_frames(tmp_path / "every_third.avi") == 10
    assert "VideoCapture backend: SIMULATED" in out
    assert "Video Codec: MJPG, Container: .avi, Resolution: {640}x{480}, 10 FPS" in out
    assert re.search(r"VideoFeed: Actual FrameRate = \{[0-9]+\.[0-9]{6}\}", out)

    out, err = runs[1]
    assert "Configured FPS: 60 exceedes device FPS: 30. Device PFS used" in out
    assert len(sync_lines(tmp_path / "faster.txt")) == avi_frames(tmp_path / "faster.avi") == 6
    out, err = runs[2]
    assert "Resolution: {640}x{480}, 30 FPS" in out and "exceedes" not in out
    assert "Can't grab camera frame." in runs[3][1]
    assert len(sync_lines(tmp_path / "failing.txt")) == 30
    assert "Can't open sync file: " in runs[4][1]
    assert ("set_parameters: videoFeed node %d (videoFeed.camera) in SetParameters: Invalid codec: MJP"
            % fnv1a32("videoFeed.camera")) in runs[5][0]
    assert not (tmp_path / "unsaved.txt").exists() and runs[6][1] == ""


def test_without_a_camera_the_build_up_fails():
    (run,) = run_each([(2, "")], camera="none")
    assert "Failed to open VideoCapture" in run[1]
    assert "run failed: " in run[0] and "Failed to open VideoCapture" in run[0]


def without_display():
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    return env


def test_without_a_display_the_live_window_is_left_out_with_one_warning(tmp_path):
    # Before, Qt found no display at the first image and aborted the whole interpreter.
    runs = run_each([(4, saving(tmp_path, "headless", "ShowLiveVideo = true;")),
                     (3, saving(tmp_path, "default", ""))], camera="pattern", env=without_display(),
                    level="Warning")
    warning = ("videoFeed node %d (videoFeed.camera): running without the window of ShowLiveVideo: there is no display"
               % fnv1a32("videoFeed.camera"))
    out, err = runs[0]
    assert err == "" and out.count(warning) == 1, out
    assert len(sync_lines(tmp_path / "headless.txt")) == avi_frames(tmp_path / "headless.avi") == 4
    # the parameter file turns the window off: no word of it
    out, err = runs[1]
    assert (out, err) == ("", "")
    assert len(sync_lines(tmp_path / "default.txt")) == 3


def test_a_display_that_does_not_answer_leaves_the_live_window_out_with_one_warning(tmp_path):
    # Before, Qt could not open the display at the first image and aborted the interpreter (134).
    with displays_that_do_not_answer() as cases:
        for n, (env, display) in enumerate(cases):
            (run,) = run_each([(3, saving(tmp_path, "silent%d" % n, "ShowLiveVideo = true;"))], camera="pattern",
                              env=env, level="Warning")
            warning = ('videoFeed node %d (videoFeed.camera): running without the window of ShowLiveVideo: '
                       'the display DISPLAY="%s" does not answer' % (fnv1a32("videoFeed.camera"), display))
            out, err = run
            assert err == "" and out.count(warning) == 1, (display, out, err)
            assert len(sync_lines(tmp_path / ("silent%d.txt" % n))) == avi_frames(tmp_path / ("silent%d.avi" % n)) == 3


@pytest.mark.skipif(shutil.which("xvfb-run") is None, reason="xvfb-run is not installed (Debian package xvfb)")
def test_the_live_window_opens_on_a_virtual_screen(tmp_path):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["QT_QPA_PLATFORM"] = "xcb"
    (run,) = run_each([(4, saving(tmp_path, "live", "ShowLiveVideo = true;"))], camera="pattern", env=env,
                      command_prefix=["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"])
    assert "error" not in run[1].lower() and len(sync_lines(tmp_path / "live.txt")) == 4
