"""The tracker nodes read alike whatever order the flow lists their connections in: the snappy
tracker's scene with the slow map's connection first gives the frames it gives with the fast map's
first, and a second parent of the same map (two fast-map sources beside the slow one) is refused
naming the node in every order, where the frames would otherwise follow whichever source is
listed last."""
import itertools
import os
import pickle
import shutil

import numpy
import pytest

import PyCorvane
from flow_kit import run_child

HERE = os.path.dirname(os.path.abspath(__file__))
SNAPPY = os.path.join(HERE, "..", "data", "flows", "integration", "snappy")
EXAMPLE_TRACKER = os.path.join(HERE, "..", "..", "examples", "tracker")
FAST = '<tracker_scene.FastClusters.fast to="{node}"/>'
SLOW = '<tracker_scene.SlowClusters.slow to="{node}"/>'
FAR = '<pynodes.second_fast_map.FarFastClusters.far to="{node}"/>'


class Tapped:
    """Every tapped frame as (node id, sequence number, timestamp, {signal: {array: bytes}})."""

    def __init__(self):
        self.frames = []

    def __call__(self, node_id, frame):
        signals = {}
        for signal in frame.signals:
            arrays = frame.signals[signal].arrays
            signals[signal] = {array: self.copy(arrays[array].array) for array in arrays}
        self.frames.append((node_id, frame.sequence_number, frame.timestamp, signals))
        return True

    @staticmethod
    def copy(values):
        values = numpy.array(values)
        return values.dtype.str, values.shape, values.tobytes()


def run(path):
    flow = PyCorvane.Flow()
    flow.load(str(path))
    tapped = Tapped()
    flow.set_output_tap(tapped)
    assert flow.run() is None
    return tapped.frames


def run_alone(path, out):
    """The tapped frames of the flow `path`, run in a fresh interpreter: crude track ids come from a
    counter of the process, so a second run in one process numbers its tracks on from the first."""
    script = ("import sys\nsys.path.insert(0, %r)\nimport pickle, test_tracker_connection_order as t\n"
              "pickle.dump(t.run(%r), open(%r, 'wb'))\n" % (EXAMPLE_TRACKER, str(path), str(out)))
    child = run_child(script, timeout=600)
    assert child.returncode == 0, child.stdout + child.stderr
    with open(out, "rb") as file:
        return pickle.load(file)


def copy_with_connections(source_folder, flow_name, target, listed, replaced):
    """The flow `flow_name` of `source_folder` copied with its files into `target`, the connection
    lines `replaced` (one text) written as `listed` instead."""
    shutil.copytree(source_folder, target)
    text = open(os.path.join(source_folder, flow_name)).read()
    assert replaced in text
    path = target / flow_name
    path.write_text(text.replace(replaced, "\n    ".join(listed)))
    return path


def test_the_snappy_tracker_gives_the_same_frames_with_its_slow_map_listed_first(tmp_path):
    node = "snappyTracker.snappy"
    shipped = run_alone(os.path.join(SNAPPY, "scene.xml"), tmp_path / "shipped.pickle")
    fast, slow = FAST.format(node=node), SLOW.format(node=node)
    swapped = run_alone(copy_with_connections(SNAPPY, "scene.xml", tmp_path / "snappy", [slow, fast],
                                              fast + "\n    " + slow), tmp_path / "swapped.pickle")
    assert len(shipped) == 472
    assert swapped == shipped


# A second fast-map parent: refused in each of the six orders of the three connections, by both
# tracker nodes (the tracker on the example's scene, the snappy tracker on the test scene).
TRACKERS = {"tracker": (EXAMPLE_TRACKER, "scene.xml", "tracker.trk"),
            "snappyTracker": (SNAPPY, "scene.xml", "snappyTracker.snappy")}
CASES = [(kind, order) for kind in sorted(TRACKERS) for order in itertools.permutations(range(3))]


@pytest.mark.parametrize("kind,order", CASES, ids=["%s-%s" % (k, "".join(map(str, o))) for k, o in CASES])
def test_a_second_parent_of_the_fast_map_is_refused_in_every_order(tmp_path, kind, order):
    folder, flow_name, node = TRACKERS[kind]
    lines = [FAST.format(node=node), SLOW.format(node=node), FAR.format(node=node)]
    path = copy_with_connections(folder, flow_name, tmp_path / "flow", [lines[i] for i in order],
                                 lines[0] + "\n    " + lines[1])
    text = path.read_text()
    path.write_text(text.replace("</processing>",
                                 '  <pynodes.second_fast_map.FarFastClusters.far impl="PYTHON"/>\n  </processing>'))
    flow = PyCorvane.Flow()
    flow.load(str(path))
    flow.set_output_tap(lambda node_id, frame: True)
    with pytest.raises(PyCorvane.RunError) as refused:
        flow.run()
    message = str(refused.value)
    assert node.split(".")[1] in message and "both send fast-map cluster frames" in message, message
