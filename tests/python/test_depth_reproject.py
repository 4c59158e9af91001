"""The "DepthReproject" plug-in (plugins/DepthReproject) behind "depthFeed" on the simulated depth
camera (CORVANE_SIM_K4A=board): tests/data/flows/integration/depth_reproject/depth_reproject.xml run
in a child interpreter, both nodes tapped. The pixel-ray tables are checked by projecting them back
with a numpy model of the raw calibration's lenses, and the reprojected depth image against the
simulated scene (a plane at 2000 mm with a box face at 1000 mm in the depth image's central
quarter) seen from the colour camera."""
import json
import os

import numpy
import pytest

from plugin_kit import ROOT, plugin_folder, requires_plugins, run_with_plugins
from frame_kit import fnv1a32

pytestmark = requires_plugins

FLOW_DIR = os.path.join(ROOT, "tests", "data", "flows", "integration", "depth_reproject")
CAPTURE, MJPG, DEPTH, RAW_CALIBRATION = 0xF01924A9, 0x2C02C8E0, 0x1216AD95, 0xB6D2AF1E
X_TABLE, Y_TABLE = 0xC3965C2E, 0xDEF8B027
MODE_SECTION, MODE_KEY = 0x35009E87, 0x7E00DBC4
FEED, REPROJECT = fnv1a32("depthFeed.camera"), fnv1a32("DepthReproject.reproject")

# Runs a flow with a parameter string until DepthReproject gave `frames` frames; prints one JSON
# line (per tapped frame: node, sequence number, time stamp, capture arrays in their order, the
# announced mode) and saves the arrays of each node's first two frames.
RUN = """
import json, sys
import numpy, PyCorvane
flow_path, parameters, frames, saved = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
taps, arrays, counts = [], {}, {}
def tap(node_id, frame):
    n = counts.get(node_id, 0)
    counts[node_id] = n + 1
    signals = frame.signals
    capture_arrays = list(signals[%(capture)d].arrays) if %(capture)d in signals else []
    mode = None
    changes = getattr(frame, "state_changes", None)
    if changes is not None:
        mode = numpy.asarray(changes.array[%(section)d].parameters[%(key)d].values)
        mode = [str(mode.dtype), list(mode.shape), mode.tolist()]
    taps.append({"node": node_id, "sequence": frame.sequence_number, "timestamp": frame.timestamp,
                 "arrays": capture_arrays, "mode": mode})
    if n < 2:
        for a in capture_arrays:
            arrays["%%d_%%d_%%d" %% (node_id, n, a)] = numpy.array(frame[%(capture)d][a])
    return node_id != %(reproject)d or counts[node_id] < frames
flow = PyCorvane.Flow()
try:
    flow.load(flow_path)
except RuntimeError as error:
    print("load refused: " + str(error))
    sys.exit(0)
if parameters:
    flow.set_parameters(parameter_string=parameters)
flow.set_output_tap(tap)
try:
    flow.run()
except PyCorvane.RunError as error:
    print("run failed: " + str(error))
numpy.savez(saved, **arrays)
print(json.dumps(taps))
""" % {"capture": CAPTURE, "section": MODE_SECTION, "key": MODE_KEY, "reproject": REPROJECT}


class Run:
    def __init__(self, tmp_path, parameters="", frames=3, flow="depth_reproject.xml", sim="board"):
        env = dict(os.environ)
        env["CORVANE_SIM_K4A"] = sim
        saved = str(tmp_path / "arrays.npz")
        child = run_with_plugins(RUN, [plugin_folder("DepthFeed"), plugin_folder("DepthReproject")], env=env,
                                 args=[os.path.join(FLOW_DIR, flow), parameters, frames, saved])
        self.stdout, self.stderr = child.stdout, child.stderr
        lines = child.stdout.splitlines()
        self.taps = json.loads(lines[-1]) if lines and lines[-1].startswith("[") else []
        self.arrays = numpy.load(saved) if os.path.exists(saved) else {}

    def frames(self, node):
        return [tap for tap in self.taps if tap["node"] == node]

    def array(self, node, n, semantic):
        return self.arrays["%d_%d_%d" % (node, n, semantic)]


def with_mode(mode):
    return '[DepthReproject.reproject]\nTransformMode = "%s";' % mode


def lens_of(calibration, camera, window):
    """The mode's lens of one camera of the raw calibration: (x0, y0, scale) of its window."""
    lens = dict(calibration[camera])
    x0, y0, scale = window
    lens.update(fx=lens["fx"] * scale, fy=lens["fy"] * scale, cx=(lens["cx"] - x0) * scale,
                cy=(lens["cy"] - y0) * scale)
    return lens


def project(lens, x, y):
    """Brown-Conrady with rational radial terms: pixel of the ray (x, y, 1)."""
    k, (p1, p2) = lens["k"], lens["p"]
    r2 = x * x + y * y
    radial = (1 + k[0] * r2 + k[1] * r2 ** 2 + k[2] * r2 ** 3) / (1 + k[3] * r2 + k[4] * r2 ** 2 + k[5] * r2 ** 3)
    xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
    yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
    return lens["fx"] * xd + lens["cx"], lens["fy"] * yd + lens["cy"]


def check_tables(xs, ys, lens, width, height):
    """Each table entry is the ray of its pixel: projected back it lands on the pixel."""
    xs, ys = xs.reshape(height, width).astype(float), ys.reshape(height, width).astype(float)
    valid = (xs != 0) | (ys != 0)
    assert valid.mean() > 0.99
    u, v = project(lens, xs, ys)
    columns, rows = numpy.meshgrid(numpy.arange(width), numpy.arange(height))
    assert numpy.abs(u - columns)[valid].max() < 0.01 and numpy.abs(v - rows)[valid].max() < 0.01
    return xs, ys, valid


NFOV = (192, 224, 1.0)  # the depth sensor's window of NFOV unbinned
COLOR_720P = (0, 384, 1280 / 4096)


def test_depth_to_color_gives_the_colour_geometry_with_rays_and_the_scene_seen_from_the_colour_camera(tmp_path):
    run = Run(tmp_path)
    feed, own = run.frames(FEED), run.frames(REPROJECT)
    assert [f["sequence"] for f in own] == [0, 1, 2]
    assert [f["timestamp"] for f in own] == [f["timestamp"] for f in feed]
    assert own[0]["arrays"] == [MJPG, DEPTH, X_TABLE, Y_TABLE, RAW_CALIBRATION] and own[0]["mode"] is None
    assert all(f["arrays"] == [MJPG, DEPTH] and f["mode"] == ["int32", [1], [0]] for f in own[1:])
    for n in range(2):
        assert bytes(run.array(REPROJECT, n, MJPG)) == bytes(run.array(FEED, n, MJPG))
    raw = bytes(run.array(REPROJECT, 0, RAW_CALIBRATION))
    assert raw == bytes(run.array(FEED, 0, RAW_CALIBRATION))
    calibration = json.loads(raw.rstrip(b"\0"))

    depth = run.array(REPROJECT, 0, DEPTH)
    assert depth.shape == (720, 1280) and depth.dtype == numpy.uint16
    color = lens_of(calibration, "color", COLOR_720P)
    xs, ys, valid = check_tables(run.array(REPROJECT, 0, X_TABLE), run.array(REPROJECT, 0, Y_TABLE), color, 1280, 720)

    # Each colour pixel's ray meets the scene: the point s (x, y, 1) in the colour camera lies, in
    # the depth camera (X_d = R^T (X_c - t)), on the box face Z_d = 1000 where the depth camera sees
    # the box (the central quarter of its image), else on the plane Z_d = 2000. Pixels near the
    # box's outline, in its shadow or at the edge of the depth image are left aside.
    rotation = numpy.array(calibration["color"]["rotation"]).reshape(3, 3)
    translation = numpy.array(calibration["color"]["translation"])
    rays = numpy.stack([xs, ys, numpy.ones_like(xs)], axis=-1)
    in_depth_direction = rays @ rotation  # R^T r for each ray
    back = rotation.T @ translation
    depth_lens = lens_of(calibration, "depth", NFOV)

    def meet(z):
        """Distance along each ray to the depth camera's plane Z_d = z, and where that point is in
        the depth image: inside the box's quarter, near its outline, inside the image."""
        s = (z + back[2]) / in_depth_direction[..., 2]
        point = s[..., None] * in_depth_direction - back
        u, v = project(depth_lens, point[..., 0] / point[..., 2], point[..., 1] / point[..., 2])
        inside = (u > 160) & (u < 480) & (v > 144) & (v < 432)
        near_outline = (u > 157) & (u < 483) & (v > 141) & (v < 435) & ~((u > 163) & (u < 477) & (v > 147) & (v < 429))
        return s, inside, near_outline, (u > 3) & (u < 636) & (v > 3) & (v < 572)

    box_distance, box_inside, box_outline, _ = meet(1000.0)
    plane_distance, plane_inside, plane_outline, plane_seen = meet(2000.0)
    on_box = box_inside & ~box_outline
    on_plane = ~box_inside & ~box_outline & ~plane_inside & ~plane_outline & plane_seen  # not in the shadow
    expected = numpy.where(on_box, box_distance, plane_distance)
    region_ok = on_box | on_plane
    checked = valid & region_ok
    assert checked.sum() > 300000
    error = numpy.abs(depth.astype(float) - expected)[checked]
    assert error.max() <= 1.0, (error.max(), numpy.percentile(error, 99))
    # What the depth camera does not see stays 0.
    assert depth[0, 0] == 0 and depth[360, 5] == 0


@pytest.mark.parametrize("mode, number", [("ColorToDepth", 1), ("Upside", 2)])
def test_other_modes_pass_the_depth_image_on_with_the_depth_cameras_rays(tmp_path, mode, number):
    run = Run(tmp_path, with_mode(mode), frames=2)
    own = run.frames(REPROJECT)
    assert [f["mode"] for f in own] == [None, ["int32", [1], [number]]]
    for n in range(2):
        numpy.testing.assert_array_equal(run.array(REPROJECT, n, DEPTH), run.array(FEED, n, DEPTH))
    calibration = json.loads(bytes(run.array(REPROJECT, 0, RAW_CALIBRATION)).rstrip(b"\0"))
    check_tables(run.array(REPROJECT, 0, X_TABLE), run.array(REPROJECT, 0, Y_TABLE),
                 lens_of(calibration, "depth", NFOV), 640, 576)


# (flow, depthFeed parameters, text on standard error)
REFUSALS = [
    # Without captures depthFeed sends no raw calibration.
    ("depth_reproject.xml", '[depthFeed.camera]\nDepthOutput = "Off"; RGBOutput = "Off"; EnableIMU = true;',
     "DepthReproject Node expected calibration data in the first frame!"),
]


@pytest.mark.parametrize("flow, parameters, error", REFUSALS)
def test_refusals_end_the_run_naming_what_was_missing(tmp_path, flow, parameters, error):
    run = Run(tmp_path, parameters, flow=flow)
    assert error in run.stderr
    assert "run failed: " in run.stdout and error in run.stdout


def test_a_node_without_a_parent_is_refused_at_load(tmp_path):
    run = Run(tmp_path, flow="orphan.xml")
    assert ("load refused: Flow file %s, line 5: node 'DepthReproject.reproject' has no parent and would run as a root fed by "
            "the tick (a DepthReproject needs its parents' frames); the flow is not loaded"
            % os.path.join(FLOW_DIR, "orphan.xml")) in run.stdout.splitlines()
    assert run.frames(REPROJECT) == []
