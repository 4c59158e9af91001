"""A compiled flow (.cvl) damaged one byte at a time loads or is refused, and every refusal names the
file, as a flow file's refusals do, and the node or the part of the flow at fault where there is one:
the flow's parameters, a node's own, a node's name. A Python-class node whose name Python cannot read
is refused at load, not at its first import.

The flows are written by the module (outputCVL); the bytes of a field are found with the flatbuffers
package's own table reader, by the schema's field order (Core/Serialization/corvane.fbs), not by the
module under test. Every damaged file is loaded in a process of its own kind: a crash or a load that
does not end fails the case."""
import json

import flatbuffers
import pytest
from flatbuffers.table import Table

from flow_kit import run_child
from frame_kit import fnv1a32

PYTHON_NODE = "pynodes.nodes.Echo.e"

# generator.g -> passthrough.p, or -> the Python-class node with a file of its own; both read the
# flow's global file.
FLOWS = {
    "plain": ("generator.g", "passthrough.p", ""),
    "python": ("generator.g", PYTHON_NODE, '<parameters><file>own.par</file></parameters>'),
}
GLOBAL = "[generator.g]\nMaxFrameCount = 3;\nDataLength = 4;\n"
OWN = "[%s]\nNote = 1;\n" % PYTHON_NODE

# LinearFlow: nodes 0, record_count 2, global_parameters 5; NodeModel: name 1, type 2, parameters 7,
# data_slot 10. A field's vtable entry is 4 + 2 * index.
LINEAR_FLOW_NODES, LINEAR_FLOW_RECORD_COUNT, LINEAR_FLOW_GLOBAL = 4, 8, 14
NODE_NAME, NODE_TYPE, NODE_PARAMETERS, NODE_DATA_SLOT = 6, 8, 18, 24


def flow_xml(first, second, own):
    impl = ' impl="PYTHON"' if second == PYTHON_NODE else ""
    return ('<graph>\n  <configuration><parameters><file>global.par</file></parameters></configuration>\n'
            '  <processing defaultImpl="CPP">\n    <%s/>\n    <%s%s tapOutput="true">%s</%s>\n  </processing>\n'
            '  <connections><%s to="%s"/></connections>\n</graph>\n' % (first, second, impl, own, second, first, second))


@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    import PyCorvane
    written = {}
    for kind, (first, second, own) in FLOWS.items():
        folder = tmp_path_factory.mktemp(kind)
        (folder / "flow.xml").write_text(flow_xml(first, second, own))
        (folder / "global.par").write_text(GLOBAL)
        (folder / "own.par").write_text(OWN)
        PyCorvane.Flow().load(str(folder / "flow.xml"), outputCVL=str(folder / "flow.cvl"))
        written[kind] = (folder / "flow.cvl").read_bytes()
    return written


# Loads the damaged forms of a file in one interpreter; prints a line "CASE <json>" for each:
# {"at": byte, "type": the exception's class or null when it loaded, "text": str and notes}.
SWEEP = r"""
import json
import PyCorvane
source, path, edits = %r, %r, %r
data = open(source, "rb").read()
for at, value in edits:
    damaged = bytearray(data)
    damaged[at] = value
    with open(path, "wb") as out:
        out.write(damaged)
    try:
        PyCorvane.Flow().load(path)
        outcome = {"at": at, "type": None, "text": ""}
    except Exception as error:
        text = "\n".join([str(error)] + list(getattr(error, "__notes__", [])))
        outcome = {"at": at, "type": type(error).__name__, "text": text}
    print("CASE " + json.dumps(outcome), flush=True)
"""


def load_damaged(tmp_path, data, edits, timeout=600):
    """Outcome of loading `data` with each (byte, value) of `edits` made alone, by byte."""
    source = tmp_path / "source.cvl"
    source.write_bytes(data)
    path = str(tmp_path / "damaged.cvl")
    child = run_child(SWEEP % (str(source), path, edits), timeout=timeout)
    assert child.returncode == 0, child.stdout[-2000:] + child.stderr[-4000:]
    outcomes = [json.loads(line[5:]) for line in child.stdout.splitlines() if line.startswith("CASE ")]
    assert [o["at"] for o in outcomes] == [at for at, _ in edits], child.stderr[-4000:]
    return path, outcomes


@pytest.mark.parametrize("kind", sorted(FLOWS))
@pytest.mark.parametrize("value", [0xFF, 0x00])
def test_every_refusal_of_a_damaged_compiled_flow_names_the_file(tmp_path, compiled, kind, value):
    data = compiled[kind]
    edits = [(at, value) for at in range(len(data)) if data[at] != value]
    path, outcomes = load_damaged(tmp_path, data, edits)
    refused = [o for o in outcomes if o["type"] is not None]
    assert refused and len(refused) < len(outcomes)
    for outcome in refused:
        assert outcome["type"] == "RuntimeError" and path in outcome["text"], outcome


def root_table(data):
    return Table(data, flatbuffers.encode.Get(flatbuffers.packer.uoffset, data, 0))


def field_at(table, slot):
    field = table.Offset(slot)
    assert field != 0, "field %d is not written" % slot
    return table.Pos + field


def vector_data(table, slot):
    """Where the first element of the vector in field `slot` lies."""
    field = table.Offset(slot)
    assert field != 0, "field %d is not written" % slot
    return table.Vector(field)


def node(data, index):
    table = root_table(data)
    return Table(data, table.Indirect(vector_data(table, LINEAR_FLOW_NODES) + 4 * index))


def string_at(data, index, slot, offset):
    """Where byte `offset` of the string in field `slot` of node `index` lies."""
    return vector_data(node(data, index), slot) + offset


ECHO = PYTHON_NODE.index("ho")  # the name's byte 16: "Ec[h]o"
GENERATOR_ID, PASSTHROUGH_ID, ECHO_ID = fnv1a32("generator.g"), fnv1a32("passthrough.p"), fnv1a32(PYTHON_NODE)
NAME_RULE = "Python node name must be on the form [moduleN.]module.class[.instance], in UTF-8 without NUL: node "

# (case, flow, the bytes set (where, values), what the refusal holds; {path}: the file)
CASES = [
    ("no compiled flow", "plain", lambda d: (3, [0xFF]),
     "Buffer integrity verification has failed. File {path} (%d bytes) is truncated or no compiled flow"),
    ("record count", "plain", lambda d: (field_at(root_table(d), LINEAR_FLOW_RECORD_COUNT), [0xFF]),
     "Flow file {path}: Linear flow record count 255 exceeds what its 2 nodes can use (at most 3)"),
    ("a node's data slot", "plain", lambda d: (field_at(node(d, 0), NODE_DATA_SLOT), [0xFF]),
     "Flow file {path}: Node 'generator.g' (id %d): data slot 255 is not below the record count 3" % GENERATOR_ID),
    ("a node's type", "plain", lambda d: (string_at(d, 0, NODE_TYPE, 0), [ord("X")]),
     "unsupported node type Xenerator (node 'generator.g' in flow file {path}; closest: 'generator'"),
    ("the flow's parameters, a set's root", "plain", lambda d: (vector_data(root_table(d), LINEAR_FLOW_GLOBAL) + 7, [0xFF]),
     "Flow file {path}: Error setting parameters: FB buffer verify failed (set 1 of the flow's parameters)"),
    ("the flow's parameters, a set's size", "plain", lambda d: (vector_data(root_table(d), LINEAR_FLOW_GLOBAL) + 3, [0xFF]),
     "Flow file {path}: Error setting parameters: FB buffer is incomplete (set 1 of the flow's parameters)"),
    ("a node's own parameters", "python", lambda d: (vector_data(node(d, 1), NODE_PARAMETERS) + 7, [0xFF]),
     "Flow file {path}: Error setting parameters: FB buffer verify failed (set 1 of the own parameters of Node "
     "'%s' (id %d))" % (PYTHON_NODE, ECHO_ID)),
    ("a Python node's name, no UTF-8", "python", lambda d: (string_at(d, 1, NODE_NAME, ECHO), [0xFF]),
     NAME_RULE + "'pynodes.nodes.Ec\\xFFo.e' in flow file {path} has the byte 0xFF at position 16"),
    ("a Python node's name, NUL", "python", lambda d: (string_at(d, 1, NODE_NAME, ECHO), [0x00]),
     NAME_RULE + "'pynodes.nodes.Ec\\x00o.e' in flow file {path} has the byte 0x00 at position 16"),
    ("a Python node's name, a surrogate", "python", lambda d: (string_at(d, 1, NODE_NAME, ECHO), [0xED, 0xA0, 0x80]),
     NAME_RULE + "'pynodes.nodes.Ec\\xED\\xA0\\x80e' in flow file {path} has the byte 0xA0 at position 17"),
    ("a Python node's name, a character cut off", "python",
     lambda d: (string_at(d, 1, NODE_NAME, len(PYTHON_NODE) - 1), [0xC3]),
     NAME_RULE + "'pynodes.nodes.Echo.\\xC3' in flow file {path} has a character cut off at its end"),
]


@pytest.mark.parametrize("case, kind, edit, words", CASES, ids=[c[0] for c in CASES])
def test_a_damaged_part_is_refused_naming_the_file_and_the_part(tmp_path, compiled, case, kind, edit, words):
    import PyCorvane
    data = bytearray(compiled[kind])
    at, values = edit(bytes(data))
    data[at:at + len(values)] = bytes(values)
    path = tmp_path / "damaged.cvl"
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(str(path))
    expected = words.format(path=path)
    if "%d bytes" in expected:
        expected = expected % len(data)
    assert expected in str(raised.value)


NOTED_MODULE = '''
class Refusing:
    def __init__(self, name):
        pass

    def set_parameters(self, context, parameter_set, sections):
        raise ValueError("no settings taken")

    def process(self, frames):
        return frames[0]
'''


def test_a_python_exception_of_the_load_keeps_its_type_and_names_the_file(tmp_path, monkeypatch):
    import PyCorvane
    (tmp_path / "noted_nodes.py").write_text(NOTED_MODULE)
    monkeypatch.syspath_prepend(str(tmp_path))
    (tmp_path / "global.par").write_text(GLOBAL)
    (tmp_path / "flow.xml").write_text(flow_xml("generator.g", "noted_nodes.Refusing.r", "").replace(
        "<noted_nodes.Refusing.r", '<noted_nodes.Refusing.r impl="PYTHON"'))
    compiled = tmp_path / "flow.cvl"
    with pytest.raises(ValueError):
        PyCorvane.Flow().load(str(tmp_path / "flow.xml"), outputCVL=str(compiled))
    with pytest.raises(ValueError) as raised:
        PyCorvane.Flow().load(str(compiled))
    assert str(raised.value) == "no settings taken"
    assert any(str(compiled) in note for note in raised.value.__notes__), raised.value.__notes__
