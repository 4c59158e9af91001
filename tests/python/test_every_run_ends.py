"""Flows whose runs once never ended (docs/flows.md, "How a run ends" and "Subgraphs"): a root in place
that ends its data before another root, a subgraph begun at a node that never ends a sweep; and runs
that once ended early or lost frames: a node ending in every pass of a subgraph, counted as often, and a
node answering a subgraph result outside a subgraph, which ended the pass before the nodes after it.
Each run goes in a child process with a timeout, so that one that does not end fails the test instead
of hanging it."""
import json

import pytest

from flow_kit import graph_text, run_child
from frame_kit import fnv1a32


PARAMETERS = """[generator.g]
MaxFrameCount = 5;
[generator.h]
MaxFrameCount = 5;
[wait.w]
Mode = "Continue";
WaitMS = 1;
[zmqFlowControl.fc]
FlowControl = "Stop";
ControlEP = "ipc://{folder}/control";
"""

# Runs the flow; prints the taps per node id and the error the run raised (None when it ended well).
# The tap answers False to the node whose id is given.
CHILD = """
import json, sys
import PyCorvane
flow = PyCorvane.Flow()
flow.load(sys.argv[1])
flow.set_parameters(parameter_file=sys.argv[2])
taps = {}
def tap(node_id, frame):
    taps[node_id] = taps.get(node_id, 0) + 1
    return node_id != int(sys.argv[3])
flow.set_output_tap(tap)
try:
    flow.run()
    error = None
except PyCorvane.RunError as e:
    error = str(e)
print(json.dumps({"taps": {str(k): v for k, v in taps.items()}, "error": error}))
"""

GENERATOR = '<generator.g tapOutput="true"/>'


def run(tmp_path, nodes, connections="", tap_false=""):
    flow = tmp_path / "flow.xml"
    flow.write_text(graph_text(nodes, connections))
    parameters = tmp_path / "flow.par"
    parameters.write_text(PARAMETERS.format(folder=tmp_path))
    arguments = [str(flow), str(parameters), str(fnv1a32(tap_false) if tap_false else 0)]
    script = "import sys\nsys.argv[1:] = %r\n%s" % (arguments, CHILD)
    child = run_child(script, timeout=60)
    assert child.returncode == 0, child.stdout + child.stderr
    result = json.loads(child.stdout.strip().splitlines()[-1])
    return {int(k): v for k, v in result["taps"].items()}, result["error"]


# A root in place answers on the tick frame's record; the roots after it run past its end of data.
# Both orders of the two roots in the file, so that each runs first once.
ROOTS_IN_PLACE = {
    "a Python root in place ends its data":
        ('<pynodes.enders.EndsAfterThree impl="PYTHON" processInplace="true"/>', ""),
    "a zmqFlowControl in place stops": ('<zmqFlowControl.fc processInplace="true"/>', ""),
    "a root in place whose tap answers False": ('<wait.w processInplace="true" tapOutput="true"/>', "wait.w"),
}


@pytest.mark.parametrize("generator_first", [False, True], ids=["other first", "generator first"])
@pytest.mark.parametrize("shape", sorted(ROOTS_IN_PLACE))
def test_the_other_root_runs_to_its_end(tmp_path, shape, generator_first):
    other, tap_false = ROOTS_IN_PLACE[shape]
    nodes = [GENERATOR, other] if generator_first else [other, GENERATOR]
    taps, error = run(tmp_path, nodes, "", tap_false)
    assert error is None
    assert taps.get(fnv1a32("generator.g")) == 5


# Outside a subgraph EndOfSubgraphData and SubgraphBreak end nothing: the pass goes on to the nodes
# after the node (here its parent's other child, which runs after it in one of the two connection
# orders: a parent's children run in the reverse order of their connections).
@pytest.mark.parametrize("node_connected_first", [False, True], ids=["passthrough first", "node first"])
@pytest.mark.parametrize("answering", ["SubgraphBreaks", "EndsSweeps"])
def test_a_subgraph_answer_outside_a_subgraph_ends_nothing(tmp_path, answering, node_connected_first):
    node = "pynodes.enders." + answering
    edges = ['<generator.g to="%s"/>' % node, '<generator.g to="passthrough.p"/>']
    connections = "".join(edges if node_connected_first else edges[::-1])
    nodes = ['<generator.g/>', '<%s impl="PYTHON"/>' % node, '<passthrough.p tapOutput="true"/>']
    taps, error = run(tmp_path, nodes, connections)
    assert error is None
    assert taps == {fnv1a32("passthrough.p"): 5}


# The node that begins a subgraph drives its repetition: one that answers Break starts no other pass;
# one that answers Continue for ever fails the run, named, instead of repeating the subgraph for ever.
@pytest.mark.parametrize("begin, named_as", [
    ("passthrough.p", "passthrough"),
    ('pynodes.enders.Continues impl="PYTHON"', "pynodes.enders.Continues"),
    ('pynodes.enders.Breaks impl="PYTHON"', None),
], ids=["passthrough", "Python node that continues", "Python node that breaks"])
def test_a_subgraph_ends_by_its_first_node(tmp_path, begin, named_as):
    name = begin.split()[0]
    nodes = [GENERATOR, '<%s subgraphBegin="s"/>' % begin, '<passthrough.q subgraphEnd="s"/>']
    connections = '<generator.g to="%s"/><%s to="passthrough.q"/>' % (name, name)
    taps, raised = run(tmp_path, nodes, connections)
    if named_as is None:
        assert raised is None
        assert taps == {fnv1a32("generator.g"): 5}
    else:
        assert raised.rstrip("\n") == (
            "Configuration error: The subgraph that %s node %d (%s) begins repeated 65537 passes within one tick, "
            "more than the 65536 frames a first sweep may hold, and no pass of it has ended with EndOfSubgraphData "
            "or SubgraphBreak in this run: the node never ends a "
            "sweep, so the subgraph would repeat for ever (subgraphBegin belongs on a node that emits several frames "
            "for one input frame, as frameStorageBuffer does)" % (named_as, fnv1a32(name), name))


# A node that ends its data in every pass of a subgraph (here: its tap answers False each time) counts
# once per tick: the other root still gives all of its frames.
def test_a_node_ending_in_every_pass_of_a_subgraph_counts_once_per_tick(tmp_path):
    nodes = ['<generator.g/>', '<generator.h tapOutput="true"/>',
             '<pynodes.enders.Sweeps impl="PYTHON" subgraphBegin="s"/>',
             '<passthrough.q subgraphEnd="s" tapOutput="true"/>']
    connections = '<generator.g to="pynodes.enders.Sweeps"/><pynodes.enders.Sweeps to="passthrough.q"/>'
    taps, error = run(tmp_path, nodes, connections, "passthrough.q")
    assert error is None
    assert taps == {fnv1a32("generator.h"): 5, fnv1a32("passthrough.q"): 15}
