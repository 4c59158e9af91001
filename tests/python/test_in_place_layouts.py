"""A node that writes array values into a frame in place, a Python node that writes through its
writable views and a tap that does, give the same results for the same logical frames in every
legal layout: laid out apart (as the `flatbuffers` package writes them), with the written array's
vtable inside its own values (a vtable may lie anywhere, the check accepts it), with a second array
on the written array's data vector, with the second array's SignalArray table leading to the
written array's table, and with the first frame's nested set (the range information and three
parameters more) holding two parameters on one data vector, or every Parameter table reading its
vtable from the values of the parameter VTABLE, which the Python writers write. Native readers
(range decimation, a file sink) and Python readers (a Python node, the tap) after the writer read
what it wrote, and only that. Each layout is replayed from a recording, so the frames reach the
node as the file source checked them.

A Python node that writes through its views and returns its input, nothing or a new dict of the
views, in place or not, gives every reader (its own child, its tap, a fileSink, a zmqSink, a sibling
after it) what the apart layout gives, in layouts whose arrays share values or tables; views too large to
lay out apart say why and whose they are; a frame a node returns with one view under many keys
stays writable for the writers after it."""
import struct
import sys

import numpy
import pytest
import zmq

import PyCorvane
from PyCorvane import ProcessResult
from flatbuffers_frames import parameter_set, read_frame, read_parameter_set, signal_frame
from frame_kit import fnv1a32, records_of
from pynodes import layout_writers
from pynodes.layout_writers import TARGET, VTABLE
from pynodes.layout_writers import TWIN as TWIN_PARAMETER
from test_in_place_nodes import BBIQ, CASES, RANGE_SECTION, RANGEDOPPLER, RD_POWER, RF, TARN, WREN, range_info, snapshot

# The in-place types that write array values, with the array each writes.
WRITERS = {
    "StaticRemovalInplace_IIR": (TARN, BBIQ),
    "StaticRemovalInplace_MTI": (TARN, BBIQ),
    "pnCorrInplace": (TARN, BBIQ),
    "SingleFrequencyEstimator": (TARN, BBIQ),
    "FrameImputation": (TARN, BBIQ),
    "staticRemovalInplace_IIR_Wren": (WREN, BBIQ),
    "staticRemovalInplace_IIR_Wren_ulpp": (WREN, BBIQ),
    "staticRemovalInplace_MTIsimple_Wren": (WREN, BBIQ),
    "phaseNoiseCorrectionInplaceWren": (WREN, BBIQ),
    "SingleFrequencyEstimatorDiffPhase": (WREN, BBIQ),
    "MframeMemoryRemovalNode": (WREN, RF),
    "mtiPostScaling": (RANGEDOPPLER, RD_POWER),
    "mtiPostScaling_32": (RANGEDOPPLER, RD_POWER),
}
# A second array, of the written array's values, on its data vector in the overlapping layout.
TWIN = 0x0BADF00D
TYPES = {numpy.dtype(numpy.float32): 3, numpy.dtype(numpy.uint32): 1, numpy.dtype(numpy.int32): 2}
LAYOUTS = ("apart", "vtable in the values", "two arrays on one vector", "two paths to one table",
           "two parameters on one vector", "parameter vtables in values")


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


class Table:
    """A table of a size-prefixed frame: where it and its vtable lie, and where its fields are."""

    def __init__(self, data, at):
        self.data, self.at = data, at
        self.vtable = at - struct.unpack_from("<i", data, at)[0]

    def field(self, slot):
        entry = 4 + 2 * slot
        offset = u16(self.data, self.vtable + entry) if entry < u16(self.data, self.vtable) else 0
        return self.at + offset if offset else 0

    def child(self, slot):
        at = self.field(slot)
        return at + u32(self.data, at)

    def elements(self, slot):
        vector = self.child(slot)
        return [vector + 4 + 4 * i + u32(self.data, vector + 4 + 4 * i) for i in range(u32(self.data, vector))]


def variant_arrays(data):
    """{(signal, array semantic): VariantArray Table} of a size-prefixed frame."""
    root = Table(data, 4 + u32(data, 4))
    found = {}
    for signal_at in root.elements(4):
        signal = Table(data, signal_at)
        for array_at in signal.elements(1):
            array = Table(data, array_at)
            found[(u32(data, signal.field(0)), u32(data, array.field(0)))] = Table(data, array.child(1))
    return found


def frame_bytes(frame, written):
    """The frame dict as a size-prefixed frame laid out apart by the `flatbuffers` package; the
    written array and its twin (the same values) last, so that their tables lie in front of the
    vectors of the arrays before them."""
    signals = []
    for signal, content in frame["signals"].items():
        arrays = [(key, (TYPES[values.dtype], values.shape, values.ravel())) for key, values in content["arrays"].items()
                  if (signal, key) != written and key != TWIN]
        if signal == written[0]:
            values = content["arrays"][written[1]]
            arrays += [(key, (TYPES[values.dtype], values.shape, values.ravel())) for key in (written[1], TWIN)]
        signals.append((signal, arrays))
    changes = frame.get("state_changes")
    nested = None
    if changes is not None:
        nested = parameter_set({section: {fnv1a32(key) if isinstance(key, str) else key:
                                          (TYPES[values.dtype], values.shape, values) for key, values in keys.items()}
                                for section, keys in changes.items()})
    return signal_frame(frame["sequence_number"], frame["timestamp"], 0, nested, signals, size_prefixed=True)


def with_vtable_in_values(frame, written):
    """The frame with the first values of the written array (and its twin) set to the bytes of that
    array's vtable, and two layouts of it: apart, and with the vtable read from those values."""
    data = frame_bytes(frame, written)
    table = variant_arrays(data)[written]
    vtable = data[table.vtable:table.vtable + u16(data, table.vtable)]
    values = frame["signals"][written[0]]["arrays"][written[1]]
    flat = values.ravel().view(numpy.uint8)
    flat[:len(vtable)] = numpy.frombuffer(vtable, dtype=numpy.uint8)
    frame["signals"][written[0]]["arrays"][TWIN] = values.copy()
    apart = frame_bytes(frame, written)
    overlaid = bytearray(apart)
    table = variant_arrays(apart)[written]
    first_value = table.child(TYPES[values.dtype] + 2) + 4
    struct.pack_into("<i", overlaid, table.at, table.at - first_value)
    return apart, bytes(overlaid)


def with_a_shared_vector(apart, written):
    """The apart layout with the twin array's data field leading to the written array's vector."""
    shared = bytearray(apart)
    arrays = variant_arrays(apart)
    type_at = arrays[written].field(0)
    slot = (u16(apart, type_at) if type_at else 0) + 2  # the data vector of the array's type
    vector = arrays[written].child(slot)
    field = arrays[(written[0], TWIN)].field(slot)
    assert vector > field, "the written array's vector must lie behind its twin's table"
    struct.pack_into("<I", shared, field, vector - field)
    return bytes(shared)


def with_two_paths_to_one_table(apart, written):
    """The apart layout with the twin's SignalArray table leading to the written array's table."""
    shared = bytearray(apart)
    root = Table(apart, 4 + u32(apart, 4))
    for signal_at in root.elements(4):
        signal = Table(apart, signal_at)
        if u32(apart, signal.field(0)) != written[0]:
            continue
        arrays = {u32(apart, Table(apart, at).field(0)): Table(apart, at) for at in signal.elements(1)}
        field, table = arrays[TWIN].field(1), arrays[written[1]].child(1)
        assert table > field, "the written array's table must lie behind its twin's SignalArray"
        struct.pack_into("<I", shared, field, table - field)
    return bytes(shared)


def nested_parameters(data):
    """{id: Parameter Table} of the nested set of a size-prefixed frame's state changes."""
    root = Table(data, 4 + u32(data, 4))
    nested = root.child(3) + 4  # the set's size prefix
    found = {}
    for section_at in Table(data, nested + 4 + u32(data, nested + 4)).elements(0):
        for parameter_at in Table(data, section_at).elements(1):
            parameter = Table(data, parameter_at)
            found[u32(data, parameter.field(0))] = parameter
    return found


def with_two_parameters_on_one_vector(apart):
    """The apart layout with TWIN's data field leading to TARGET's data vector."""
    shared = bytearray(apart)
    parameters = nested_parameters(apart)
    vector = Table(apart, parameters[TARGET].child(1)).child(3)  # UInt32: the vector in slot 3
    field = Table(apart, parameters[TWIN_PARAMETER].child(1)).field(3)
    assert vector > field, "TARGET's values must lie behind TWIN's table"
    struct.pack_into("<I", shared, field, vector - field)
    return bytes(shared)


def with_parameter_vtables_in_values(apart):
    """The apart layout with every Parameter table reading its vtable from VTABLE's values."""
    shared = bytearray(apart)
    parameters = nested_parameters(apart)
    values = Table(apart, parameters[VTABLE].child(1)).child(3) + 4
    for parameter in parameters.values():
        assert apart[parameter.vtable:parameter.vtable + 8] == apart[values:values + 8]
        struct.pack_into("<i", shared, parameter.at, parameter.at - values)
    return bytes(shared)


def parameter_vtable():
    """The bytes of a Parameter table's vtable as the `flatbuffers` package writes it, two UInt32s."""
    data = parameter_set({1: {1: (1, (2,), numpy.zeros(2, dtype=numpy.uint32))}})
    root = Table(data, 4 + u32(data, 4))
    parameter = Table(data, Table(data, root.elements(0)[0]).elements(1)[0])
    return numpy.frombuffer(data[parameter.vtable:parameter.vtable + 8], dtype=numpy.uint32).copy()


def with_more_parameters(frame):
    """The frame's range section (the first frame's) holding TARGET and TWIN (7, 7) and VTABLE (the
    bytes of a Parameter table's vtable) too."""
    if "state_changes" in frame:
        frame["state_changes"][RANGE_SECTION].update({TARGET: numpy.array([7, 7], dtype=numpy.uint32),
                                                      TWIN_PARAMETER: numpy.array([7, 7], dtype=numpy.uint32),
                                                      VTABLE: parameter_vtable()})
    return frame


def recordings(tmp_path, type_, written):
    """Recordings of the same logical frames in every layout: {layout: path}."""
    frames = [with_more_parameters(frame) for frame in CASES[type_].frames()]
    layouts = {name: [] for name in LAYOUTS}
    for frame in frames:
        apart, overlaid = with_vtable_in_values(frame, written)
        layouts["apart"].append(apart)
        layouts["vtable in the values"].append(overlaid)
        layouts["two arrays on one vector"].append(with_a_shared_vector(apart, written))
        layouts["two paths to one table"].append(with_two_paths_to_one_table(apart, written))
        nested = "state_changes" in frame
        layouts["two parameters on one vector"].append(with_two_parameters_on_one_vector(apart) if nested else apart)
        layouts["parameter vtables in values"].append(with_parameter_vtables_in_values(apart) if nested else apart)
        # They read as one frame, field by field, with a reader that shares nothing with ours.
        for name in LAYOUTS[1:]:
            assert logical(layouts[name][-1]) == logical(apart), name
    paths = {}
    for name, bodies in layouts.items():
        path = tmp_path / ("%s-%s.bin" % (type_, name.replace(" ", "-")))
        path.write_bytes(b"".join(bodies))
        paths[name] = str(path)
    return paths


def logical(data):
    """A size-prefixed frame as read_frame reads it, its nested set read too."""
    frame = read_frame(data)
    if frame["state_changes"]:
        frame["state_changes"] = read_parameter_set(frame["state_changes"])
    return frame


def replay(tmp_path, recording, node, parameters, attributes=""):
    """fileSource.src -> `node` (in place, tapped): the tapped frames, everything as bytes."""
    flow_path = tmp_path / "layouts.xml"
    flow_path.write_text('<graph><processing defaultImpl="CPP"><fileSource.src section="src"/>'
                         '<%s%s section="dut" processInplace="true" tapOutput="true"/></processing>'
                         '<connections><fileSource.src to="%s"/></connections></graph>' % (node, attributes, node))
    flow = PyCorvane.Flow()
    flow.load(str(flow_path))
    flow.set_parameters(parameter_string='[dut] %s [src] Path = "%s"; Format = "signalframe";'
                        % (parameters, recording))
    tapped = []
    flow.set_output_tap(lambda node_id, frame: tapped.append(snapshot(frame, True)) or True)
    flow.run()
    return tapped


@pytest.mark.parametrize("type_", sorted(WRITERS))
def test_a_write_in_place_gives_the_same_frames_in_every_layout(tmp_path, type_):
    written = WRITERS[type_]
    paths = recordings(tmp_path, type_, written)
    results = {name: replay(tmp_path, path, "%s.dut" % type_, CASES[type_].parameters)
               for name, path in paths.items()}
    assert len(results["apart"]) >= 2, "the case must make the node write frames"
    for name in LAYOUTS[1:]:
        assert results[name] == results["apart"], name
    # The twin keeps the values the node did not write.
    assert any(frame["signals"][written[0]][TWIN] != frame["signals"][written[0]][written[1]]
               for frame in results["apart"])


def test_a_write_through_a_python_view_gives_the_same_frames_in_every_layout(tmp_path):
    written = (TARN, BBIQ)
    paths = recordings(tmp_path, "StaticRemovalInplace_IIR", written)
    results = {name: replay(tmp_path, path, "pynodes.view_writer.Doubler", "", ' impl="PYTHON"')
               for name, path in paths.items()}
    assert len(results["apart"]) >= 2
    for name in LAYOUTS[1:]:
        assert results[name] == results["apart"], name
    frame = results["apart"][-1]["signals"][TARN]
    doubled = numpy.frombuffer(frame[BBIQ][2], dtype=numpy.float32)
    twin = numpy.frombuffer(frame[TWIN][2], dtype=numpy.float32)
    assert numpy.array_equal(doubled, 2 * twin)


# ---- writers followed by native and Python readers ----------------------------------------------

WRITER_KINDS = ("python view", "tap", "in place")


def read_after_writing(tmp_path, recording, writer):
    """fileSource.src with these children, run in this order (children run in the reverse order of
    their connections): rangeDecimation.b (a native reader before the writer), the writer (a Python
    node writing through its views, StaticRemovalInplace_IIR in place, or, for "tap", the tap of
    src), rangeDecimation.a (tapped), the Python Reader and a fileSink. Gives a's tapped frames,
    what Reader read and the frames the sink wrote."""
    children = ['<rangeDecimation.b section="dec"/>']
    if writer == "python view":
        children.append('<pynodes.layout_writers.Writer impl="PYTHON"/>')
    elif writer == "in place":
        children.append('<StaticRemovalInplace_IIR.w section="iir" processInplace="true"/>')
    children += ['<rangeDecimation.a section="dec" tapOutput="true"/>',
                 '<pynodes.layout_writers.Reader impl="PYTHON"/>', '<fileSink.rec section="rec"/>']
    names = [child[1:child.index(" ")] for child in children]
    flow_path = tmp_path / "readers.xml"
    flow_path.write_text('<graph><processing defaultImpl="CPP"><fileSource.src section="src"%s/>%s</processing>'
                         '<connections>%s</connections></graph>'
                         % (' tapOutput="true"' if writer == "tap" else "", "".join(children),
                            "".join('<fileSource.src to="%s"/>' % name for name in reversed(names))))
    recorded = tmp_path / "recorded.bin"
    if recorded.exists():
        recorded.unlink()
    flow = PyCorvane.Flow()
    flow.load(str(flow_path))
    flow.set_parameters(parameter_string='[src] Path = "%s"; Format = "signalframe"; '
                        '[dec] DecimFactor = 2; CoeffsVec = {0.25, 0.5, 0.25}; '
                        '[iir] %s [rec] Path = "%s";'
                        % (recording, CASES["StaticRemovalInplace_IIR"].parameters, recorded))
    decimated = []

    def tap(node_id, frame):
        if node_id == fnv1a32("fileSource.src"):
            layout_writers.write(frame)
        else:
            decimated.append(snapshot(frame, True))
        return True

    flow.set_output_tap(tap)
    del layout_writers.READ[:]
    flow.run()
    written, at = [], 0
    data = recorded.read_bytes()
    while at < len(data):
        size = u32(data, at) + 4
        written.append(logical(data[at:at + size]))
        at += size
    return decimated, list(layout_writers.READ), written


@pytest.mark.parametrize("writer", WRITER_KINDS)
def test_what_a_writer_writes_in_place_its_readers_read_alike_in_every_layout(tmp_path, writer):
    paths = recordings(tmp_path, "StaticRemovalInplace_IIR", (TARN, BBIQ))
    results = {name: read_after_writing(tmp_path, path, writer) for name, path in paths.items()}
    decimated, read, written = results["apart"]
    assert len(decimated) >= 4 and len(read) == len(written) >= 4
    for name in LAYOUTS[1:]:
        assert results[name] == results["apart"], name
    # Only the path written changed: the twin array and TWIN keep their values; readers before the
    # writer do not see its change, readers after it do.
    first = read[0]
    assert first["signals"][TARN][TWIN] != first["signals"][TARN][BBIQ]
    if writer != "in place":
        changes = first["state_changes"][RANGE_SECTION]
        assert numpy.frombuffer(changes[TARGET], dtype=numpy.uint32).tolist() == [1073741568] * 2
        assert numpy.frombuffer(changes[TWIN_PARAMETER], dtype=numpy.uint32).tolist() == [7, 7]
        assert numpy.frombuffer(changes[VTABLE], dtype=numpy.uint32).tolist() == [0, 0]


# ---- a Python node writing through its views, whatever it returns --------------------------------

# The frames of the table below: signal 1 holds the written array A and its twin T (the same
# values); signal 2 holds B (the same values again). Layouts: apart, T's data field on A's vector,
# T's SignalArray leading to A's table, B (another signal's array) on A's vector, B's SignalArray
# leading to A's table.
SIG, SIG2, A, T, B = 1, 2, 10, 11, 12
VIEW_LAYOUTS = ("apart", "twin on the vector", "twin on the table", "other signal on the vector",
                "other signal on the table")
# What the writers return, and whether they run in place.
RETURNS = ("input", "none", "dict")
WRITES = [(returned, False) for returned in RETURNS] + [(returned, True) for returned in ("input", "dict", "none")]
SEEN = {}  # node name: what a reader or the tap saw, one entry per frame


def view_layout_frame(layout, k):
    """Frame k (values 8 k + i, float32 [2, 4]) in `layout`, size-prefixed, written with the
    `flatbuffers` package, which lets several fields share one offset."""
    import flatbuffers
    from flatbuffers_frames import offsets_vector, table as _table

    b = flatbuffers.Builder(0)
    values = numpy.arange(8, dtype="<f4") + 8 * k

    def variant(data):
        shape = b.CreateNumpyVector(numpy.array([2, 4], dtype="<u2"))
        return _table(b, 6, [(1, "offset", shape), (5, "offset", data), (0, "u16", 3)])

    a_data = b.CreateNumpyVector(values)
    a_table = variant(a_data)
    t_table = a_table if layout == "twin on the table" else variant(
        a_data if layout == "twin on the vector" else b.CreateNumpyVector(values))
    b_table = a_table if layout == "other signal on the table" else variant(
        a_data if layout == "other signal on the vector" else b.CreateNumpyVector(values))

    def keyed(id_, child):
        return _table(b, 2, [(1, "offset", child), (0, "u32", id_)])

    signal2 = keyed(SIG2, offsets_vector(b, [keyed(B, b_table)]))
    signal1 = keyed(SIG, offsets_vector(b, [keyed(A, a_table), keyed(T, t_table)]))
    b.FinishSizePrefixed(_table(b, 5, [(4, "offset", offsets_vector(b, [signal1, signal2])), (0, "u32", k + 1)]))
    return bytes(b.Output())


def seen_frame(frame):
    """What a reader takes of a frame handed to Python: {signal: {array: values}}; None for none."""
    if frame is None:
        return None
    signals = frame.signals if hasattr(frame, "signals") else {}
    return {s: {a: numpy.array(signals[s].arrays[a].array).tolist() for a in signals[s].arrays} for s in signals}


def recorded_frames(data):
    """The frames of a "signalframe" recording as seen_frame gives them, read with the package; the
    probes ahead of them left out."""
    frames = []
    for record in records_of(data):
        frame = read_frame(record)
        if frame["sequence_number"] >= FIRST_PROBE:
            continue
        frames.append({signal["id"]: {array["id"]: numpy.frombuffer(array["content"]["data"][5], "<f4").reshape(
            2, 4).tolist() for array in signal["content"]} for signal in frame["signals"] or []})
    return frames


class Writes:
    """Doubles A through its view, then returns its input (".input"), None (".none") or a new dict
    of the views of every array (".dict")."""

    def __init__(self, name):
        self.returned = name.rsplit(".", 1)[1].split("_")[-1]

    def process(self, frames):
        if frames[0].sequence_number >= FIRST_PROBE:
            # A probe: passed on untouched to the zmqSink until every peer has one, then no more.
            return (None, ProcessResult.Break) if PEERS["ready"] else (frames[0], ProcessResult.Continue)
        numpy.asarray(frames[0].signals[SIG].arrays[A].array)[...] *= 2
        if self.returned == "input":
            return frames[0], ProcessResult.Continue
        if self.returned == "none":
            return None, ProcessResult.Continue
        signals = frames[0].signals
        return {"sequence_number": frames[0].sequence_number,
                "signals": {s: {"arrays": {a: signals[s].arrays[a].array for a in signals[s].arrays}}
                            for s in signals}}, ProcessResult.Continue


class Reads:
    def __init__(self, name):
        self.name = name.rsplit(".", 1)[1]

    def process(self, frames):
        if frames[0] is None or frames[0].sequence_number < FIRST_PROBE:
            SEEN.setdefault(self.name, []).append(seen_frame(frames[0]))
        return None, ProcessResult.Break


# A zmqSink drops what it sends before its side of a connection is up, which its peer cannot see
# come: the recording starts with probes, which the writers pass on untouched until a probe has
# reached every peer, and skip after.
FIRST_PROBE, PROBES = 1000, 50
PEERS = {"pulls": [], "ready": False}


class ZmqPeers:
    """Runs ahead of the writers in every pass: connects the zmqSinks' peers in the first pass, then
    waits for a probe sent in an earlier pass to reach each, until all have one."""

    def __init__(self, name):
        self.connected = False
        self.reached = set()

    def process(self, frames):
        pulls = PEERS["pulls"]
        if not self.connected:
            for pull, endpoint in pulls:
                monitor = pull.get_monitor_socket(getattr(zmq, "EVENT_HANDSHAKE_SUCCEEDED", zmq.EVENT_CONNECTED))
                pull.connect(endpoint)
                try:
                    assert monitor.poll(30000, zmq.POLLIN), "the peer of a zmqSink never connected"
                finally:
                    pull.disable_monitor()
                    monitor.close(linger=0)
            self.connected = True
        elif not PEERS["ready"]:
            self.reached.update(i for i, (pull, _) in enumerate(pulls)
                                if i not in self.reached and pull.poll(200, zmq.POLLIN))
            PEERS["ready"] = len(self.reached) == len(pulls)
        return None, ProcessResult.Break


def streamed_frames(pull):
    """What a zmqSink sent its peer, up to its end of data, as recorded_frames gives it."""
    messages = []
    while True:
        assert pull.poll(30000, zmq.POLLIN), "the zmqSink's end of data never came"
        message = pull.recv()
        if message == b"":
            return recorded_frames(b"".join(messages))
        messages.append(message)


def view_writes_flow(tmp_path, layout):
    """fileSource.src -> for each of WRITES in turn: the writer (tapped) with its own children (a
    Python reader, a fileSink and a zmqSink), then a Python reader of src after it. What every
    reader saw."""
    recording = tmp_path / ("%s.bin" % layout.replace(" ", "-"))
    probes = range(FIRST_PROBE - 1, FIRST_PROBE - 1 + PROBES)
    recording.write_bytes(b"".join(view_layout_frame(layout, k) for k in list(probes) + [0, 1, 2]))
    gate = "test_in_place_layouts.ZmqPeers"
    nodes, connections, sinks = ['<fileSource.src section="src"/>', '<%s impl="PYTHON"/>' % gate], [], []
    connections.append('<fileSource.src to="%s"/>' % gate)
    context = zmq.Context()
    PEERS.update(pulls=[], ready=False)
    streams = {}
    for returned, in_place in WRITES:
        name = ("in_place_" if in_place else "") + returned
        writer = "test_in_place_layouts.Writes.%s" % name
        nodes += ['<%s impl="PYTHON" tapOutput="true"%s/>' % (writer, ' processInplace="true"' if in_place else ""),
                  '<test_in_place_layouts.Reads.child_%s impl="PYTHON"/>' % name,
                  '<fileSink.%s section="sink_%s"/>' % (name, name),
                  '<zmqSink.%s section="zmq_%s"/>' % (name, name),
                  '<test_in_place_layouts.Reads.after_%s impl="PYTHON"/>' % name]
        connections += ['<fileSource.src to="%s"/>' % writer,
                        '<%s to="test_in_place_layouts.Reads.child_%s"/>' % (writer, name),
                        '<%s to="fileSink.%s"/>' % (writer, name),
                        '<%s to="zmqSink.%s"/>' % (writer, name),
                        '<fileSource.src to="test_in_place_layouts.Reads.after_%s"/>' % name]
        sinks.append((name, tmp_path / ("%s-%s.bin" % (layout.replace(" ", "-"), name))))
        streams[name] = "ipc://%s" % (tmp_path / ("z%d-%d" % (VIEW_LAYOUTS.index(layout), len(streams))))
        PEERS["pulls"].append((context.socket(zmq.PULL), streams[name]))
    # Children run in the reverse order of their connections.
    flow_path = tmp_path / "view_writes.xml"
    flow_path.write_text('<graph><processing defaultImpl="CPP">%s</processing><connections>%s</connections></graph>'
                         % ("".join(nodes), "".join(reversed(connections))))
    flow = PyCorvane.Flow()
    flow.load(str(flow_path))
    flow.set_parameters(parameter_string='[src] Path = "%s"; Format = "signalframe"; ' % recording +
                        "".join('[sink_%s] Path = "%s"; ' % (name, path) for name, path in sinks) +
                        "".join('[zmq_%s] StreamEP = "%s"; ' % (name, endpoint) for name, endpoint in streams.items()))
    tapped = {}
    names = {fnv1a32("test_in_place_layouts.Writes." + ("in_place_" if p else "") + r): ("in_place_" if p else "") + r
             for r, p in WRITES}

    def tap(node_id, frame):
        if frame is None or frame.sequence_number < FIRST_PROBE:
            tapped.setdefault(names[node_id], []).append(seen_frame(frame))
        return True

    flow.set_output_tap(tap)
    SEEN.clear()
    try:
        flow.run()
        assert PEERS["ready"], "no probe reached some zmqSink's peer"
        seen = {"tap " + name: frames for name, frames in tapped.items()}
        seen.update((name, list(frames)) for name, frames in SEEN.items())
        seen.update(("fileSink " + name, recorded_frames(path.read_bytes())) for name, path in sinks)
        seen.update(("zmqSink " + name, streamed_frames(pull)) for name, (pull, _) in zip(streams, PEERS["pulls"]))
    finally:
        context.destroy(linger=0)
    return seen


def test_a_python_node_writing_through_its_views_reaches_every_reader_in_every_layout(tmp_path):
    results = {layout: view_writes_flow(tmp_path, layout) for layout in VIEW_LAYOUTS}
    apart = results["apart"]
    # Apart, each writer doubles A of src's frame in turn; T and B keep their values.
    first = [[0.0, 1.0, 2.0, 3.0], [4.0, 5.0, 6.0, 7.0]]
    assert apart["child_input"][0] == {SIG: {A: (2 * numpy.array(first)).tolist(), T: first}, SIG2: {B: first}}
    assert apart["after_dict"][0][SIG][A] == (8 * numpy.array(first)).tolist()
    assert apart["after_in_place_dict"][0][SIG][A] == (32 * numpy.array(first)).tolist()
    assert apart["after_in_place_none"][0] == {}
    assert len(apart) == 5 * len(WRITES) and all(len(frames) == 3 for frames in apart.values())
    for layout in VIEW_LAYOUTS[1:]:
        for reader, frames in apart.items():
            assert results[layout][reader] == frames, (layout, reader)


class WritesOne:
    def __init__(self, name):
        pass

    def process(self, frames):
        numpy.asarray(frames[0].signals[SIG].arrays[1].array)[...] = 1
        return frames[0], ProcessResult.Continue


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes came with Python 3.11")
@pytest.mark.parametrize("writer", ("python node", "tap"))
def test_a_write_into_views_too_large_to_lay_out_apart_says_why_and_where(tmp_path, writer):
    import flatbuffers
    from flatbuffers_frames import offsets_vector, table as _table

    # 40 paths to one table of 64 KiB of values: 2.6 MB laid out apart, more than 16 times the
    # frame and 1 MiB.
    b = flatbuffers.Builder(0)
    variant = _table(b, 6, [(5, "offset", b.CreateNumpyVector(numpy.zeros(16384, "<f4"))), (0, "u16", 3)])
    arrays = [_table(b, 2, [(1, "offset", variant), (0, "u32", key + 1)]) for key in range(40)]
    signal = _table(b, 2, [(1, "offset", offsets_vector(b, arrays)), (0, "u32", SIG)])
    b.FinishSizePrefixed(_table(b, 5, [(4, "offset", offsets_vector(b, [signal]))]))
    frame = bytes(b.Output())
    (tmp_path / "in.bin").write_bytes(frame)
    node = "test_in_place_layouts.WritesOne"
    flow_path = tmp_path / "flow.xml"
    flow_path.write_text('<graph><processing defaultImpl="CPP"><fileSource.src section="src"%s/>%s</processing>'
                         '<connections>%s</connections></graph>'
                         % ((' tapOutput="true"', "", "") if writer == "tap" else
                            ("", '<%s impl="PYTHON"/>' % node, '<fileSource.src to="%s"/>' % node)))
    flow = PyCorvane.Flow()
    flow.load(str(flow_path))
    flow.set_parameters(parameter_string='[src] Path = "%s"; Format = "signalframe";' % (tmp_path / "in.bin"))

    def tap(node_id, frame):
        numpy.asarray(frame.signals[SIG].arrays[1].array)[...] = 1
        return True

    flow.set_output_tap(tap)
    with pytest.raises(ValueError, match="read-only") as raised:
        flow.run()
    reason = ("the arrays of its frame of %d bytes are read-only: the frame lets arrays share their values or lie "
              "over its other parts, and laid out apart (each array its own values, so that a write changes that "
              "array alone) it would take more than %d bytes" % (len(frame), 16 * len(frame) + (1 << 20)))
    if writer == "tap":
        assert raised.value.__notes__ == ["output tap of fileSource node %d (fileSource.src): %s"
                                          % (fnv1a32("fileSource.src"), reason)]
    else:
        described = "Python node %s (flow file %s, node %d)" % (node, flow_path, fnv1a32(node))
        assert raised.value.__notes__ == ["raised in process of " + described, described + ": " + reason]


class Spreads:
    """Returns its input's BBIQ array under 24 keys: 24 paths to one array."""

    def __init__(self, name):
        pass

    def process(self, frames):
        view = frames[0].signals[TARN].arrays[BBIQ].array
        return {"state_changes": frames[0].state_changes,
                "signals": {TARN: {"arrays": {key: view for key in SPREAD}}}}, ProcessResult.Continue


SPREAD = list(range(1, 24)) + [BBIQ]


class DoublesLast:
    def __init__(self, name):
        pass

    def process(self, frames):
        numpy.asarray(frames[0].signals[TARN].arrays[BBIQ].array)[...] *= 2
        return frames[0], ProcessResult.Continue


def test_a_view_returned_under_many_keys_leaves_the_frame_writable_for_the_writers_after(tmp_path):
    # 256 KiB of values under 24 keys: laid out apart 6 MiB, past 16 times the frame and 1 MiB where
    # the 24 paths lead to one table. A Python writer and an in-place writer (an MTI filter passing
    # its input on) after the node write it.
    values = numpy.arange(1 << 16, dtype="<f4")
    bins = 1 << 15
    nested = parameter_set({RANGE_SECTION: {fnv1a32(key): (TYPES[numbers.dtype], numbers.shape, numbers)
                                            for key, numbers in range_info(bins)[RANGE_SECTION].items()}})
    frame = signal_frame(1, 1000, 0, nested, [(TARN, [(BBIQ, (3, (2, bins), values))])], size_prefixed=True)
    (tmp_path / "in.bin").write_bytes(frame)
    # Each writer behind a node of its own: a write would lay the frame out apart for the other.
    spreads, doubles, mti = "test_in_place_layouts.Spreads", "test_in_place_layouts.DoublesLast", "StaticRemovalInplace_MTI"
    (tmp_path / "flow.xml").write_text(
        '<graph><processing defaultImpl="CPP"><fileSource.src section="src"/><{s}.a impl="PYTHON"/>'
        '<{s}.b impl="PYTHON"/><{d} impl="PYTHON"/><{m}.mti section="mti" processInplace="true"/>'
        '<fileSink.python section="python"/><fileSink.native section="native"/></processing><connections>'
        '<fileSource.src to="{s}.a"/><fileSource.src to="{s}.b"/><{s}.a to="{d}"/><{d} to="fileSink.python"/>'
        '<{s}.b to="{m}.mti"/><{m}.mti to="fileSink.native"/></connections></graph>'.format(s=spreads, d=doubles, m=mti))
    flow = PyCorvane.Flow()
    flow.load(str(tmp_path / "flow.xml"))
    flow.set_parameters(parameter_string='[src] Path = "%s"; Format = "signalframe"; [python] Path = "%s"; '
                        '[native] Path = "%s"; [mti] MTIFilterCoeffsVec = {1.0};'
                        % (tmp_path / "in.bin", tmp_path / "python.bin", tmp_path / "native.bin"))
    flow.run()
    for sink, doubled in (("python", 2 * values), ("native", values)):
        [written] = records_of((tmp_path / ("%s.bin" % sink)).read_bytes())
        arrays = {array["id"]: numpy.frombuffer(array["content"]["data"][5], "<f4")
                  for array in read_frame(written)["signals"][0]["content"]}
        assert sorted(arrays) == sorted(SPREAD)
        assert numpy.array_equal(arrays[BBIQ], doubled)
        assert all(numpy.array_equal(arrays[key], values) for key in SPREAD[:-1])
