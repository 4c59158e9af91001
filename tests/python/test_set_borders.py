"""Parameter sets, frames and compiled flows written by the Python flatbuffers package (an
independent writer) at the borders where they enter: sets out of id order are refused naming the
set, state changes that lie off an 8-byte boundary are read all the same, and a compiled flow
without nodes is refused naming its file."""
import struct

import flatbuffers
import numpy
import pytest

import PyCorvane
from flow_kit import GENERATOR_FLOW, GENERATOR_ID, generator_vars
from flatbuffers_frames import keyed_table, offsets_vector as offsets
from frame_kit import DOUBLE, INT32, fnv1a32
from test_recordings_replay import REPLAY_FLOW, SOURCE_ID

DATA_SLOT = {INT32: 4, DOUBLE: 6}  # VariantArray's data vector of a type: field (type + 2)


def vector(builder, prepend, size, values, alignment=None):
    builder.StartVector(size, len(values), alignment or size)
    for value in reversed(values):
        prepend(value)
    return builder.EndVector()


def variant(builder, type_, values):
    prepend = {INT32: builder.PrependInt32, DOUBLE: builder.PrependFloat64}[type_]
    data = vector(builder, prepend, 8 if type_ == DOUBLE else 4, values)
    shape = vector(builder, builder.PrependUint16, 2, [len(values)])
    builder.StartObject(12)
    builder.PrependUint16Slot(0, type_, 0)
    builder.PrependUOffsetTRelativeSlot(1, shape, 0)
    builder.PrependUOffsetTRelativeSlot(DATA_SLOT[type_], data, 0)
    return builder.EndObject()


def finished_set(builder, sections):
    """The ParameterSet of the section tables `sections`, finished size-prefixed."""
    section_vector = offsets(builder, sections)
    builder.StartObject(2)
    builder.PrependUOffsetTRelativeSlot(0, section_vector, 0)
    builder.FinishSizePrefixed(builder.EndObject())
    return bytes(builder.Output())


def parameter_set(sections):
    """A size-prefixed ParameterSet holding `sections` [(name, [(key, type, values)])] in the order
    given, for sections and keys alike (no sorting: that is what is under test)."""
    builder = flatbuffers.Builder(256)
    tables = []
    for name, keys in sections:
        parameters = [keyed_table(builder, fnv1a32(key), variant(builder, type_, values)) for key, type_, values in keys]
        tables.append(keyed_table(builder, fnv1a32(name), offsets(builder, parameters)))
    return finished_set(builder, tables)


def hex_id(name):
    return "0x%08X" % fnv1a32(name)


# Sections or keys in descending id order, and the same sets sorted.
FRAMES = ("generator.g", [("MaxFrameCount", INT32, [2])])
OTHER = ("other", [("Anything", INT32, [1])])
LOW, HIGH = sorted([FRAMES, OTHER], key=lambda section: fnv1a32(section[0]))
KEYS = sorted(["MaxFrameCount", "NumChannels"], key=fnv1a32)
TWO_KEYS = [(KEYS[0], INT32, [2] if KEYS[0] == "MaxFrameCount" else [1]),
            (KEYS[1], INT32, [2] if KEYS[1] == "MaxFrameCount" else [1])]
UNSORTED = {
    "sections": ([HIGH, LOW], "section %s follows section %s (sections must ascend by id)" % (hex_id(LOW[0]), hex_id(HIGH[0]))),
    "keys": ([("generator.g", TWO_KEYS[::-1])],
             "key %s follows key %s in section %s (keys must ascend by id)" % (hex_id(KEYS[0]), hex_id(KEYS[1]),
                                                                             hex_id("generator.g"))),
}
SORTED = {"sections": [LOW, HIGH], "keys": [("generator.g", TWO_KEYS)]}


def generator_flow(flow_file=GENERATOR_FLOW, **kwargs):
    flow = PyCorvane.Flow()
    flow.load(flow_file, vars=generator_vars(3, 0), **kwargs)  # frames=0: no end of its own
    taps = []
    flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or True)
    return flow, taps


@pytest.mark.parametrize("case", sorted(UNSORTED))
def test_binary_parameter_file_out_of_id_order_is_refused_naming_file_and_id(tmp_path, case):
    sections, fault = UNSORTED[case]
    path = tmp_path / "unsorted.parb"
    path.write_bytes(parameter_set(sections))
    flow, taps = generator_flow()
    with pytest.raises(RuntimeError) as raised:
        flow.set_parameters(str(path))
    assert str(raised.value) == "FB buffer verify failed: parameter set 1 of '%s': %s" % (path, fault)

    # The same set sorted is read in full: the generator stops after MaxFrameCount = 2.
    sorted_path = tmp_path / "sorted.parb"
    sorted_path.write_bytes(parameter_set(SORTED[case]))
    flow.set_parameters(str(sorted_path))
    flow.run()
    assert taps == [GENERATOR_ID] * 2


def test_binary_parameter_file_of_a_flow_out_of_id_order_is_refused_naming_it(tmp_path):
    sections, fault = UNSORTED["sections"]
    (tmp_path / "unsorted.parb").write_bytes(parameter_set(sections))
    flow_file = tmp_path / "flow.xml"
    flow_file.write_text(open(GENERATOR_FLOW).read().replace(
        "<file>params/generator.par</file>", "<file>unsorted.parb</file>"))
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(str(flow_file), vars=generator_vars(3, 0))
    assert "unsorted.parb" in str(raised.value) and fault in str(raised.value)


# --- state changes nested in a frame -------------------------------------------------------------

STATE_CHANGES = [("s", [("d", DOUBLE, [1.5, -2.25, 1e300]), ("i", INT32, [7])])]


def frame_with_state_changes(sequence_number, nested, pad):
    """A size-prefixed SignalFrame whose state_changes hold `nested`; `pad` bytes written before the
    byte vector move it (the package aligns byte vectors only to 4). Gives (bytes, the offset of
    the nested set from the frame's start, size prefix included)."""
    builder = flatbuffers.Builder(256)
    builder.Prep(8, 0)  # the frame as a whole 8-aligned, as a frame holding doubles would be
    for _ in range(pad):
        builder.PrependUint8(0)
    changes = builder.CreateByteVector(nested)
    builder.StartObject(5)
    builder.PrependUint32Slot(0, sequence_number, 0)
    builder.PrependUOffsetTRelativeSlot(3, changes, 0)
    builder.FinishSizePrefixed(builder.EndObject())
    frame = bytes(builder.Output())
    return frame, frame.index(nested)


def replay_into_tap(tmp_path, frames, read):
    """A flow that replays the bytes `frames` into a tap appending read(frame) of each frame to the
    list it gives with the flow."""
    path = tmp_path / "frames.bin"
    path.write_bytes(frames)
    flow = PyCorvane.Flow()
    flow.load(REPLAY_FLOW, vars="recording=%s format=signalframe" % path)
    tapped = []
    flow.set_output_tap(lambda node_id, f: tapped.append(read(node_id, f)) or True)
    return flow, tapped


def replay(path):
    """(node id, sequence number, {section: {key: values}}) of each tapped frame."""
    flow = PyCorvane.Flow()
    flow.load(REPLAY_FLOW, vars="recording=%s format=signalframe" % path)
    tapped = []

    def tap(node_id, frame):
        sections = frame.state_changes.array
        tapped.append((node_id, frame.sequence_number,
                       {section: {key: numpy.array(sections[section].parameters[key].values)
                                  for key in sections[section].parameters} for section in sections}))
        return True

    flow.set_output_tap(tap)
    assert flow.run() is None
    return tapped


def test_state_changes_off_an_8_byte_boundary_are_read_like_aligned_ones(tmp_path):
    nested = parameter_set(STATE_CHANGES)
    frames = {}
    for pad in range(0, 8, 4):
        frame, offset = frame_with_state_changes(len(frames), nested, pad)
        frames.setdefault(offset % 8, frame)
    assert sorted(frames) == [0, 4]  # one frame of each placement
    assert all(len(frame) % 8 == 0 for frame in frames.values())  # each next frame starts 8-aligned too
    path = tmp_path / "frames.bin"
    path.write_bytes(frames[0] + frames[4])

    tapped = replay(str(path))

    assert [(node, sequence_number) for node, sequence_number, _ in tapped] == [(SOURCE_ID, 0), (SOURCE_ID, 1)]
    section = fnv1a32("s")
    for _, _, changes in tapped:
        assert changes[section][fnv1a32("d")].tolist() == [1.5, -2.25, 1e300]
        assert changes[section][fnv1a32("i")].tolist() == [7]


def refused_state_changes(tmp_path, capfd, nested):
    """Replays one frame whose state changes hold `nested` into a tap that reads them: the run ends
    with the tap's error before anything is tapped. Gives what the run printed."""
    frame, _ = frame_with_state_changes(0, nested, 0)
    flow, tapped = replay_into_tap(tmp_path, frame, lambda node_id, f: f.state_changes)
    capfd.readouterr()
    with pytest.raises(RuntimeError):  # raised in the tap, reaching the script as itself
        flow.run()
    assert tapped == []
    return capfd.readouterr().err


def test_state_changes_out_of_id_order_end_the_run_naming_the_key(tmp_path, capfd):
    descending = sorted([("i", INT32, [7]), ("d", DOUBLE, [1.5])], key=lambda key: fnv1a32(key[0]), reverse=True)
    printed = refused_state_changes(tmp_path, capfd, parameter_set([("s", descending)]))
    low, high = sorted(["i", "d"], key=fnv1a32)
    assert "key %s follows key %s in section %s" % (hex_id(low), hex_id(high), hex_id("s")) in printed


def frame_with_doubles(pad):
    """A size-prefixed SignalFrame with one Double array whose values are aligned to 4 only; `pad`
    bytes written first move them. Gives (bytes, the offset of the values from the frame's start)."""
    builder = flatbuffers.Builder(256)
    builder.Prep(8, 0)
    for _ in range(pad):
        builder.PrependUint8(0)
    values = [0.25, -8.5]
    # Placed without the 8-byte preparation that PrependFloat64 does, as a careless writer would.
    place = lambda value: builder.Place(value, flatbuffers.number_types.Float64Flags)  # noqa: E731
    data = vector(builder, place, 8, values, alignment=4)
    builder.StartObject(12)
    builder.PrependUint16Slot(0, DOUBLE, 0)
    builder.PrependUOffsetTRelativeSlot(DATA_SLOT[DOUBLE], data, 0)
    array = builder.EndObject()
    builder.StartObject(2)
    builder.PrependUint32Slot(0, 5, 0)
    builder.PrependUOffsetTRelativeSlot(1, array, 0)
    arrays = offsets(builder, [builder.EndObject()])
    builder.StartObject(3)
    builder.PrependUint32Slot(0, 7, 0)
    builder.PrependUOffsetTRelativeSlot(1, arrays, 0)
    signals = offsets(builder, [builder.EndObject()])
    builder.StartObject(5)
    builder.PrependUOffsetTRelativeSlot(4, signals, 0)
    builder.FinishSizePrefixed(builder.EndObject())
    frame = bytes(builder.Output())
    return frame, frame.index(struct.pack("<2d", *values))


def test_frame_refused_for_the_alignment_of_its_doubles_says_so(tmp_path, capfd):
    frames = {offset % 8: frame for frame, offset in (frame_with_doubles(pad) for pad in range(0, 8, 4))}
    assert sorted(frames) == [0, 4]
    flow, tapped = replay_into_tap(tmp_path, frames[0] + frames[4], lambda node_id, f: f.sequence_number)
    with pytest.raises(PyCorvane.RunError, match="off an 8-byte boundary"):
        flow.run()
    assert tapped == [0]  # the aligned frame only
    assert "not a valid SignalFrame: its Double values lie off an 8-byte boundary" in capfd.readouterr().err


# --- sets whose tables lead to one vector over and over --------------------------------------------


def sections_sharing_parameters(sections, parameters):
    """A size-prefixed ParameterSet of `sections` sections that all point at one vector of
    `parameters` Int32 parameters (the offset reused, as the package allows): a few KB whose check
    once per offset would enter sections x parameters tables."""
    builder = flatbuffers.Builder(1024)
    shared = offsets(builder, [keyed_table(builder, key + 1, variant(builder, INT32, [key])) for key in range(parameters)])
    return finished_set(builder, [keyed_table(builder, section + 1, shared) for section in range(sections)])


def test_a_set_that_leads_to_one_vector_over_and_over_passes_each_border(tmp_path):
    # 25,000,000 strings reached from 150 KB, and 25,000,000 parameters from 320 KB: each shared
    # part is checked once.
    nested = parameters_sharing_strings(5000, 5000)
    assert len(nested) < 200_000

    # A binary parameter file.
    path = tmp_path / "shared.parb"
    path.write_bytes(nested)
    flow, _ = generator_flow()
    flow.set_parameters(str(path))

    # A frame's state changes, read by the tap's conversion (no strings: it reads them lazily).
    nested = sections_sharing_parameters(5000, 5000)
    assert len(nested) < 400_000
    frame, _ = frame_with_state_changes(0, nested, 0)
    flow, tapped = replay_into_tap(tmp_path, frame, lambda node_id, f: sum(1 for _ in f.state_changes.array))
    assert flow.run() is None
    assert tapped == [5000]


# Frames and sets of a few KB whose writer reuses one offset over and over: the package writes the
# same offset wherever it is given, and the generated verifier accepts them. Checked once per
# offset that leads to a shared part they would take more steps than they have bytes; the check
# visits each part once instead.

def strings_variant(builder, count):
    texts = [builder.CreateString("t%d" % i) for i in range(count)]
    strings = offsets(builder, texts)
    builder.StartObject(12)
    builder.PrependUint16Slot(0, 7, 0)  # String
    builder.PrependUOffsetTRelativeSlot(9, strings, 0)
    return builder.EndObject()


def frame_of_signals(builder, signals):
    signal_vector = offsets(builder, signals)
    builder.StartObject(5)
    builder.PrependUint32Slot(0, 3, 0)
    builder.PrependUOffsetTRelativeSlot(4, signal_vector, 0)
    builder.FinishSizePrefixed(builder.EndObject())
    return bytes(builder.Output())


def arrays_sharing_strings(arrays):
    """One signal whose `arrays` SignalArrays all lead to one VariantArray of 64 strings."""
    builder = flatbuffers.Builder(1024)
    shared = strings_variant(builder, 64)
    array_vector = offsets(builder, [keyed_table(builder, key, shared) for key in range(arrays)])
    return frame_of_signals(builder, [keyed_table(builder, 1, array_vector)])


def signals_sharing_arrays(signals, arrays):
    """`signals` signals that all lead to one vector of `arrays` SignalArrays (one Int32 each)."""
    builder = flatbuffers.Builder(1024)
    shared = offsets(builder, [keyed_table(builder, key, variant(builder, INT32, [key])) for key in range(arrays)])
    return frame_of_signals(builder, [keyed_table(builder, key + 1, shared) for key in range(signals)])


def parameters_sharing_strings(parameters, strings=64):
    """One section whose `parameters` parameters all lead to one VariantArray of `strings` strings."""
    builder = flatbuffers.Builder(1024)
    shared = strings_variant(builder, strings)
    keys = offsets(builder, [keyed_table(builder, key + 1, shared) for key in range(parameters)])
    return finished_set(builder, [keyed_table(builder, 1, keys)])


# (bytes, the steps of their check: tables entered and offsets followed, as many times as offsets
# lead there)
SHARING_FRAMES = {"64 strings for every array": (arrays_sharing_strings(100), 3 + 100 * (3 + 64)),
                  "10 arrays for every signal": (signals_sharing_arrays(100, 10), 1 + 100 * (2 + 10 * 3))}
SHARING_SETS = {"64 strings for every parameter": (parameters_sharing_strings(100), 3 + 100 * (3 + 64)),
                "10 parameters for every section": (sections_sharing_parameters(100, 10), 1 + 100 * (2 + 10 * 3))}


@pytest.mark.parametrize("case", sorted(SHARING_FRAMES))
def test_a_frame_whose_writer_reuses_an_offset_is_replayed(tmp_path, case):
    frame, steps = SHARING_FRAMES[case]
    assert len(frame) < 3000 < steps
    flow, tapped = replay_into_tap(tmp_path, frame, lambda node_id, f: (node_id, f.sequence_number, sorted(f.signals)))
    assert flow.run() is None
    signals = [1] if case.startswith("64") else list(range(1, 101))
    assert tapped == [(SOURCE_ID, 3, signals)]


@pytest.mark.parametrize("case", sorted(SHARING_SETS))
def test_a_set_whose_writer_reuses_an_offset_passes_each_border(tmp_path, case):
    nested, steps = SHARING_SETS[case]
    assert len(nested) < 3000 < steps

    # A binary parameter file.
    path = tmp_path / "shared.parb"
    path.write_bytes(nested)
    flow, _ = generator_flow()
    flow.set_parameters(str(path))

    # A frame's state changes, read by the tap.
    frame, _ = frame_with_state_changes(0, nested, 0)
    flow, tapped = replay_into_tap(tmp_path, frame, lambda node_id, f: sorted(f.state_changes.array))
    assert flow.run() is None
    assert tapped == [[1] if case.startswith("64") else list(range(1, 101))]


# --- compiled flows without nodes -----------------------------------------------------------------

def empty_table(size_prefixed):
    builder = flatbuffers.Builder(64)
    builder.StartObject(0)
    root = builder.EndObject()
    if size_prefixed:
        builder.FinishSizePrefixed(root)
    else:
        builder.Finish(root)
    return bytes(builder.Output())


@pytest.mark.parametrize("size_prefixed", [False, True])
def test_compiled_flow_without_nodes_is_refused_naming_the_file(tmp_path, size_prefixed):
    path = tmp_path / "nothing.cvl"
    path.write_bytes(empty_table(size_prefixed))
    for call in (lambda: PyCorvane.Flow().load(str(path)), lambda: PyCorvane.Flow().run(str(path))):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert "'%s' holds no node" % path in str(raised.value)
