"""Flow.load's augment keyword arguments (augment, includeFlows, includeFlowIds) and its outputCVL and
outputDOT outputs, seen from Python: the merged flow's processing order shows in which nodes'
frames reach the tap, and in what order."""
import os
import shutil
import subprocess

import pytest

import PyCorvane
from frame_kit import fnv1a32

FIXTURES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "flows",
                                         "integration", "augment"))
MAIN = os.path.join(FIXTURES, "main.xml")
DECLARED = os.path.join(FIXTURES, "declared.xml")
PRE = os.path.join(FIXTURES, "pre.xml")
PRE_GLOBAL = os.path.join(FIXTURES, "pre-global.xml")
POST = os.path.join(FIXTURES, "post.xml")
AUGMENT_FILE = os.path.join(FIXTURES, "augment-file.xml")

NODES = ["generator.g", "passthrough.p", "passthrough.q", "generator.pre", "passthrough.pre", "passthrough.post",
         "passthrough.tail"]
NAME_OF = {fnv1a32(name): name for name in NODES}
SIGNAL_OF = {fnv1a32(name): name for name in ("main", "pre", "global")}
FRAMES_OF = {"main": 2, "pre": 2, "global": 3}  # frames the generator of each signal emits


class Taps:
    """(node name, sequence number, signal names) of every tapped frame."""

    def __init__(self):
        self.frames = []

    def __call__(self, node_id, frame):
        self.frames.append((NAME_OF.get(node_id, node_id), frame.sequence_number,
                            [SIGNAL_OF.get(signal_id, signal_id) for signal_id in frame.signals]))
        return True


def run(flow_file, **kwargs):
    flow = PyCorvane.Flow()
    flow.load(flow_file, **kwargs)
    taps = Taps()
    flow.set_output_tap(taps)
    assert flow.run() is None
    return taps.frames


def expected_taps(order, signal):
    """Every node of `order` taps each frame n of the generator in front of them, in that order."""
    return [(name, n, [signal]) for n in range(FRAMES_OF[signal]) for name in order]


G, P, Q = "generator.g", "passthrough.p", "passthrough.q"
GEN_PRE, PASS_PRE, POST_ROOT, TAIL = "generator.pre", "passthrough.pre", "passthrough.post", "passthrough.tail"

# what: (flow file, keyword arguments, processing order of the merged flow, signal the frames carry)
LOADS = {
    "no augment flow": (MAIN, {}, [G, P, Q], "main"),
    # An include flow is attached at the receiving flow's only root (Pre) or only leaf (Post) and,
    # that node having no parent (Pre) or child (Post), replaces it.
    "Pre include flow replaces the root": (MAIN, {"includeFlows": PRE}, [GEN_PRE, PASS_PRE, P, Q], "pre"),
    "a Pre flow's global parameters come along": (MAIN, {"includeFlows": PRE_GLOBAL}, [GEN_PRE, PASS_PRE, P, Q],
                                                  "global"),
    "Post include flow replaces the leaf": (MAIN, {"includeFlows": POST}, [G, P, POST_ROOT, TAIL], "main"),
    # Attached to a node with children, it is appended behind it and runs before the older child.
    "Post include flow at a named node is appended": (MAIN, {"includeFlows": POST, "includeFlowIds": P},
                                                      [G, P, POST_ROOT, TAIL, Q], "main"),
    "two include flows, split at the space": (MAIN, {"includeFlows": PRE + " " + POST},
                                              [GEN_PRE, PASS_PRE, P, POST_ROOT, TAIL], "pre"),
    "ids pair with the include flows in order": (MAIN, {"includeFlows": POST + " " + PRE,
                                                        "includeFlowIds": P + " " + G},
                                                 [GEN_PRE, PASS_PRE, P, POST_ROOT, TAIL, Q], "pre"),
    "the flow file's own augment flow": (DECLARED, {}, [G, P, POST_ROOT, TAIL, Q], "main"),
    "include flows replace the declared ones": (DECLARED, {"includeFlows": PRE}, [GEN_PRE, PASS_PRE, P, Q], "pre"),
    "an augment file": (MAIN, {"augment": AUGMENT_FILE}, [GEN_PRE, PASS_PRE, P, Q, POST_ROOT, TAIL], "pre"),
    "an augment file replaces the declared ones": (DECLARED, {"augment": AUGMENT_FILE},
                                                   [GEN_PRE, PASS_PRE, P, Q, POST_ROOT, TAIL], "pre"),
}


@pytest.mark.parametrize("flow_file, kwargs, order, signal", LOADS.values(), ids=LOADS.keys())
def test_merged_flow_taps_its_nodes_in_processing_order(flow_file, kwargs, order, signal):
    assert run(flow_file, **kwargs) == expected_taps(order, signal)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"includeFlows": PRE, "augment": AUGMENT_FILE}, ValueError,
     "Invalid arguments. include-flows & include-flow-ids not supported, provided graph augment."),
    ({"includeFlows": PRE, "includeFlowIds": G, "augment": AUGMENT_FILE}, ValueError,
     "Invalid arguments. include-flows & include-flow-ids not supported, provided graph augment."),
    ({"includeFlows": PRE, "includeFlowIds": G + " " + P}, ValueError,
     "Invalid arguments. IDs do not match with the flows provided."),
    ({"includeFlows": PRE, "includeFlowIds": "passthrough.none"}, Exception,
     "the include flow id names 'passthrough.none', which is no node of the flow it joins; closest: "
     "'passthrough.p', 'passthrough.q'"),
], ids=["include flows and augment", "include flows with ids and augment", "more ids than flows", "unknown id"])
def test_refused_augment_arguments_end_the_load(kwargs, error, text):
    flow = PyCorvane.Flow()
    with pytest.raises(error) as raised:
        flow.load(MAIN, **kwargs)
    assert text in str(raised.value)
    with pytest.raises(RuntimeError, match="^flow must be loaded to set output tap$"):
        flow.set_output_tap(Taps())


# An empty path (an includeFlows value with a trailing space splits into one) is a file that
# cannot be opened, and the error must say which.
@pytest.mark.parametrize("kwargs, text", [
    ({"includeFlows": PRE + " "}, "Error while opening flow file "),
    ({"augment": ""}, "Error while opening augment flow file "),
], ids=["include flow", "augment file"])
def test_empty_augment_path_is_refused_naming_the_file_kind(kwargs, text):
    with pytest.raises(Exception) as raised:
        PyCorvane.Flow().load(MAIN, **kwargs)
    assert text in str(raised.value)


def test_output_cvl_of_a_merged_flow_runs_the_merged_flow(tmp_path):
    cvl = str(tmp_path / "merged.cvl")
    flow_file, kwargs, order, signal = LOADS["an augment file replaces the declared ones"]
    assert run(flow_file, outputCVL=cvl, **kwargs) == expected_taps(order, signal)
    assert run(cvl) == expected_taps(order, signal)


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz dot is not installed")
def test_output_dot_of_a_merged_flow_is_accepted_by_graphviz(tmp_path):
    path = tmp_path / "merged.dot"
    flow = PyCorvane.Flow()
    flow.load(MAIN, augment=AUGMENT_FILE, outputDOT=str(path))
    text = path.read_text()
    for name in [GEN_PRE, PASS_PRE, P, Q, POST_ROOT, TAIL]:
        assert '"%s\\n' % name in text, name
    assert '"%s\\n' % G not in text  # replaced
    rendered = subprocess.run(["dot", "-Tsvg", str(path)], capture_output=True, text=True, timeout=60)
    assert rendered.returncode == 0, rendered.stderr
    assert "<svg" in rendered.stdout
    assert rendered.stdout.count('class="node"') == 6
