"""What a node is handed where another runs in place (processInplace="true") on a parent's record:
a node in place that does not run leaves that record to the parent's other children as the parent
wrote it, one that runs and answers Break leaves its Break there (the parent's later children do not
run on that frame), and a node's parents that share the record are one frame (docs/flows.md,
"Running in place")."""
import pytest

import PyCorvane
from flow_kit import graph_text
from pynodes import gates


def seen(tmp_path, nodes, connections):
    """Runs the flow; the sequence numbers of the frames handed to its Seer, per call."""
    path = tmp_path / "flow.xml"
    path.write_text(graph_text(nodes, connections, "PYTHON"))
    del gates.SEEN[:]
    flow = PyCorvane.Flow()
    flow.load(str(path))
    flow.run()
    return list(gates.SEEN)


PASSERS = {"Python node": '<pynodes.gates.Pass processInplace="{in_place}"/>',
           "passthrough": '<passthrough.p impl="CPP" processInplace="{in_place}"/>'}
PASSER_NAMES = {"Python node": "pynodes.gates.Pass", "passthrough": "passthrough.p"}


# The middle node has two parents, the counter and a root that writes a frame in odd passes only;
# it does not run in even passes. The Seer, the counter's other child, runs after it.
@pytest.mark.parametrize("in_place", ["false", "true"])
def test_a_node_that_does_not_run_leaves_its_parents_frame_to_the_other_children(tmp_path, in_place):
    middle = PASSER_NAMES["Python node"]
    got = seen(tmp_path,
               '<pynodes.gates.Counter.a/><pynodes.gates.Blinker/>%s<pynodes.gates.Seer/>'
               % PASSERS["Python node"].format(in_place=in_place),
               # A parent's children run in the reverse order of their connections: the middle node first.
               '<pynodes.gates.Counter.a to="pynodes.gates.Seer"/><pynodes.gates.Counter.a to="%s"/>'
               '<pynodes.gates.Blinker to="%s"/>' % (middle, middle))
    assert got == [[1], [2], [3], [4]]


# The Seer's connections come from the counter a, the middle node (on a's frame) and the counter x.
# A record it reads is one frame: in place, the middle node's record is a's.
@pytest.mark.parametrize("passer", sorted(PASSERS))
@pytest.mark.parametrize("in_place, frames", [("false", lambda k: [k, k, 20 + k]), ("true", lambda k: [k, 20 + k])])
def test_parents_that_share_a_record_are_one_frame(tmp_path, passer, in_place, frames):
    middle = PASSER_NAMES[passer]
    got = seen(tmp_path,
               '<pynodes.gates.Counter.a/><pynodes.gates.Counter.x/>%s<pynodes.gates.Seer/>'
               % PASSERS[passer].format(in_place=in_place),
               '<pynodes.gates.Counter.a to="%s"/><pynodes.gates.Counter.a to="pynodes.gates.Seer"/>'
               '<%s to="pynodes.gates.Seer"/><pynodes.gates.Counter.x to="pynodes.gates.Seer"/>' % (middle, middle))
    assert got == [frames(k) for k in range(1, gates.PASSES + 1)]


# The Seer is connected first, so it runs after the gate: in place, the gate's Break is the counter's
# record's, and the Seer is not handed the counter's even frames; with a record of its own, it is.
@pytest.mark.parametrize("in_place, frames", [("false", [[1], [2], [3], [4]]), ("true", [[1], [3]])])
def test_a_node_in_place_that_breaks_hides_its_parents_frame_from_the_later_children(tmp_path, in_place, frames):
    got = seen(tmp_path,
               '<pynodes.gates.Counter.a/><pynodes.gates.Gate processInplace="%s"/><pynodes.gates.Seer/>' % in_place,
               '<pynodes.gates.Counter.a to="pynodes.gates.Seer"/><pynodes.gates.Counter.a to="pynodes.gates.Gate"/>')
    assert got == frames
