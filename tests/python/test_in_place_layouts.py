"""A node that writes array values into a frame in place, and a Python node that writes through its
writable view, give the same results for the same logical frames in every legal layout: laid out
apart (as the `flatbuffers` package writes them), with the written array's vtable inside its own
values (a vtable may lie anywhere, the check accepts it), and with a second array on the written
array's data vector. Each layout is replayed from a recording, so the frames reach the node as the
file source checked them."""
import struct

import numpy
import pytest

import PyCorvane
from flatbuffers_frames import parameter_set, read_frame, signal_frame
from frame_kit import fnv1a32
from test_in_place_nodes import BBIQ, CASES, RANGEDOPPLER, RD_POWER, RF, TARN, WREN, snapshot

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
LAYOUTS = ("apart", "vtable in the values", "two arrays on one vector")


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
        nested = parameter_set({section: {fnv1a32(key): (TYPES[values.dtype], values.shape, values)
                                          for key, values in keys.items()} for section, keys in changes.items()})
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


def recordings(tmp_path, type_, written):
    """Three recordings of the same logical frames: {layout: path}."""
    frames = CASES[type_].frames()
    layouts = {name: [] for name in LAYOUTS}
    for frame in frames:
        apart, overlaid = with_vtable_in_values(frame, written)
        layouts["apart"].append(apart)
        layouts["vtable in the values"].append(overlaid)
        layouts["two arrays on one vector"].append(with_a_shared_vector(apart, written))
        # The three read as one frame, field by field, with a reader that shares nothing with ours.
        assert read_frame(overlaid) == read_frame(apart)
        assert read_frame(layouts["two arrays on one vector"][-1]) == read_frame(apart)
    paths = {}
    for name, bodies in layouts.items():
        path = tmp_path / ("%s-%s.bin" % (type_, name.replace(" ", "-")))
        path.write_bytes(b"".join(bodies))
        paths[name] = str(path)
    return paths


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
