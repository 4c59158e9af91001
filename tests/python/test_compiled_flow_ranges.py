"""A compiled flow (.cvl) whose processing ranges or root marks would run no node, or a node fed by
nothing, is refused at load: one byte edited in a flow the loader wrote (the ranges vector's length,
a range's begin or end, a node's root mark) must not give a run that passes over nothing for ever.

The bytes are found with the flatbuffers package's own table reader, by the schema's field order
(Core/Serialization/corvane.fbs), not by the module: the edit does not depend on the reader under
test. Each load runs in a process of its own under a time limit, so a flow taken fails the case."""

import flatbuffers
import pytest
from flatbuffers.table import Table

from flow_kit import load_and_run_in_child
from frame_kit import fnv1a32

# generator.g -> passthrough.p -> passthrough.q: three nodes, one plain range [0, 3).
FLOW = """<graph>
  <configuration><parameters><file>flow.par</file></parameters></configuration>
  <processing defaultImpl="CPP">
    <generator.g/>
    <passthrough.p/>
    <passthrough.q tapOutput="true"/>
  </processing>
  <connections>
    <generator.g to="passthrough.p"/>
    <passthrough.p to="passthrough.q"/>
  </connections>
</graph>
"""
PARAMETERS = "[generator.g]\nMaxFrameCount = 3;\n"

# LinearFlow: nodes 0, ranges 1; NodeModel: flags 4, inputs 9. A field's vtable entry is 4 + 2 * index.
LINEAR_FLOW_NODES, LINEAR_FLOW_RANGES = 4, 6
NODE_MODEL_FLAGS = 12
PROCESSING_RANGE_SIZE = 12  # begin:uint32, end:uint32, subgraph:bool, padded
ROOT = 0x01


def root_table(data):
    return Table(data, flatbuffers.encode.Get(flatbuffers.packer.uoffset, data, 0))


def ranges_vector(data):
    """(where the ranges vector's length is, where its first struct starts)."""
    table = root_table(data)
    field = table.Offset(LINEAR_FLOW_RANGES)
    assert field != 0, "the flow has no ranges"
    length_at = table.Pos + field + flatbuffers.encode.Get(flatbuffers.packer.uoffset, data, table.Pos + field)
    return length_at, table.Vector(field)


def node_flags_at(data, index):
    """Where the flags byte of node `index` is (written only where a flag is set)."""
    table = root_table(data)
    nodes = table.Offset(LINEAR_FLOW_NODES)
    node = Table(data, table.Indirect(table.Vector(nodes) + 4 * index))
    field = node.Offset(NODE_MODEL_FLAGS)
    assert field != 0, "node %d has no flags" % index
    return node.Pos + field


def read_u32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def write_u32(data, at, value):
    data[at:at + 4] = value.to_bytes(4, "little")


def set_ranges_length(data, value):
    length_at, _ = ranges_vector(data)
    assert read_u32(data, length_at) == 1
    write_u32(data, length_at, value)


def set_range_field(data, offset, old, new):
    _, first = ranges_vector(data)
    assert read_u32(data, first + offset) == old
    write_u32(data, first + offset, new)


def set_root(data, node, root):
    at = node_flags_at(data, node)
    data[at] = data[at] | ROOT if root else data[at] & ~ROOT


# (case, the edit, what the refusal says)
EDITS = [
    ("no range", lambda d: set_ranges_length(d, 0), "Linear flow has 3 nodes but no processing range"),
    ("the range's end 3 -> 0", lambda d: set_range_field(d, 4, 3, 0),
     "The processing ranges end at node 0 of the 3 nodes: Node 'generator.g'"),
    ("the range's end 3 -> 2", lambda d: set_range_field(d, 4, 3, 2),
     "The processing ranges end at node 2 of the 3 nodes: Node 'passthrough.q'"),
    ("the range's begin 0 -> 1", lambda d: set_range_field(d, 0, 0, 1),
     "Processing range 0 [1, 3) starts behind node 0"),
    ("the generator not a root", lambda d: set_root(d, 0, False), "Processing range 0 [0, 3), the first that holds "
     "nodes, holds no root"),
    ("the tapped passthrough a root", lambda d: set_root(d, 2, True),
     "Node 'passthrough.q' (id %d) is marked a root but does not read the tick frame" % fnv1a32("passthrough.q")),
]

@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    import PyCorvane
    folder = tmp_path_factory.mktemp("compiled")
    (folder / "flow.xml").write_text(FLOW)
    (folder / "flow.par").write_text(PARAMETERS)
    PyCorvane.Flow().load(str(folder / "flow.xml"), outputCVL=str(folder / "flow.cvl"))
    return (folder / "flow.cvl").read_bytes()


def test_the_flow_as_written_runs_to_its_end(tmp_path, compiled):
    (tmp_path / "flow.cvl").write_bytes(compiled)
    assert load_and_run_in_child(tmp_path / "flow.cvl")[-2:] == ["LOADED", "RAN"]


@pytest.mark.parametrize("case, edit, refusal", EDITS, ids=[c[0] for c in EDITS])
def test_a_flow_whose_ranges_run_no_node_is_refused(tmp_path, compiled, case, edit, refusal):
    data = bytearray(compiled)
    edit(data)
    assert data != compiled
    (tmp_path / "flow.cvl").write_bytes(bytes(data))
    lines = load_and_run_in_child(tmp_path / "flow.cvl")
    assert len(lines) == 1 and lines[0].startswith("REFUSED "), lines
    assert refusal in lines[0], lines[0]
