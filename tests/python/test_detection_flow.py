"""Recording to cluster frames through PyCorvane with the transient block-out exchange: a Python node
publishes a block-out trigger, the detection node of the slow chain answers with a frame-transient
event, and a Python node subscribed to the event's semantic receives it."""
import importlib.util
import os

import numpy

import PyCorvane
import pynodes.nodes as nodes
from frame_kit import fnv1a32

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "detection", "flow.xml")
# The example's scene and recording writer.
_spec = importlib.util.spec_from_file_location("main_road_example",
                                               os.path.join(HERE, "..", "..", "examples", "main_road", "run.py"))
main_road = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(main_road)

CLUSTER_SIGNAL = 0xBFC1474D
CLUSTER_ROWS = 0x5FE47036
LISTENER = "pynodes.nodes.EventListener.l"
TRIGGER = "pynodes.nodes.BlockOutTrigger.t"


def test_a_python_node_subscribed_to_the_event_semantic_receives_the_frame_transient_event(tmp_path):
    assert fnv1a32("semantic") == 0x20F63721  # what subscribeIncludeSemantics="semantic" selects
    path = tmp_path / "scene.bin"
    main_road.write_recording(str(path), main_road.scene(160))
    clusters = []

    def tap(node_id, frame):
        clusters.append(numpy.array(frame.signals[CLUSTER_SIGNAL].arrays[CLUSTER_ROWS].array))
        return True

    nodes.reset()
    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="recording=%s fps=64.0" % path)
    flow.set_output_tap(tap)
    assert flow.run() is None

    # Maps at frames 63, 79, ..., 159; the noise map is valid from the fifth (frame 127).
    assert len(clusters) == 3 and all(len(rows) == 2 for rows in clusters)
    assert nodes.events("triggered") == [("triggered",)]
    received = [event[1:] for event in nodes.EVENTS if event[0] == LISTENER and event[1] == "set_parameters"]
    # Only the event: the trigger itself (no semantic) is not for this node. A published set comes
    # with no section references.
    assert received == [("set_parameters", [], [1])]
    order = [event[:2] for event in nodes.EVENTS if event[0] in (LISTENER, TRIGGER)]
    assert order.index((TRIGGER, "triggered")) == order.index((LISTENER, "set_parameters")) + 1
