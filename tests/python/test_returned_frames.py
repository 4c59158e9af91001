"""Every frame the frame check accepts goes through a Python-class node that returns it, and comes
out equal: byte for byte when the node returns it untouched, as its Python form reads otherwise;
whatever a node returns that converts passes the frame check.

Frames are written with the `flatbuffers` package (an independent writer) and read back with it
(flatbuffers_frames.read_frame), never with the project's readers. "Equal after the round trip"
means equal as that reader reads them, after `normal()` below has applied to both frames the
readings that the Python form of a frame fixes:
  - an absent scalar reads 0 (the builders leave zeros out);
  - a keyed vector (signals, arrays, sections, parameters) reads as a mapping from id to element,
    a later element replacing an earlier one of the same id (Python holds them in an IDDict); the
    returned frame holds them ascending by id, each once;
  - empty state changes are no state changes, and the nested set's semantic is not carried;
  - a signal's reserved field is not carried;
  - an array's Bool type reads as Binary, an absent shape as [count] when count fits an extent,
    only the data vector of its own type counts, and of a numeric one only the values its shape
    covers (all of them where the shape claims more than the data holds); a type the schema does
    not know has no data vector of its own.
Everything else stays as it came: an absent table or vector stays absent (a signal without arrays,
an array without its table, a section without parameters, a parameter without values, a data
vector), ids of 0 stay, strings stay byte for byte.

Three kinds of frame the check accepts have no Python form, and a node never sees them: state
changes whose bytes the set check refuses, a String array of more than 10 dimensions, and strings
that would make more text than the frame's size allows (4 bytes per byte of the frame and 64 KiB
more, test_frame_text.py): 200 strings that overlap in an accepted frame of 1.7 KB, each running to
the end of one run of bytes, make 80 KB. All three stop the run with an error naming them.

What many references lead to in a frame (a String table, a vector of strings, a vector of arrays
that several signals hold, a string) is one Python object and is written back once: a frame comes
back in about its own size however many paths lead to its parts.
"""
import os
import random
import re
import struct

import flatbuffers
import numpy
import pytest

import PyCorvane
from PyCorvane import IDDict, Pointed, ProcessResult, VariantArray
import _corvane_pynode_testing as testing
from _corvane_testing import allocated_during
from flatbuffers_frames import offsets_vector, overlapping_strings_frame, read_frame, read_parameter_set, table

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "fuzz", "corpus")

BOOL, BINARY, STRING = 0, 6, 7
ITEM_SIZE = {0: 1, 1: 4, 2: 4, 3: 4, 4: 8, 5: 8, 6: 1, 8: 2, 9: 2}  # by VariantType
MAX_EXTENT = 65535


# ---- equality after the round trip -------------------------------------------------------------


def normal_variant(variant):
    if variant is None:
        return None
    type_ = variant["type"]
    own = variant["data"].get(type_ + 2) if type_ < 10 else None
    shape = variant["shape"]
    if type_ >= 10:
        return (type_, shape, None)
    count = 0 if own is None else (len(own) if type_ == STRING else len(own) // ITEM_SIZE[type_])
    if shape is None:
        shape = [count] if count <= MAX_EXTENT else None
    elif own is not None and type_ != STRING:
        product = 1
        for extent in shape:
            product *= extent
        if product < count:
            own = own[:product * ITEM_SIZE[type_]]
    return (BINARY if type_ == BOOL else type_, shape, own)


def normal_keyed(elements, content):
    if elements is None:
        return None
    return {element["id"]: content(element["content"]) for element in elements}  # the later one wins


def normal_set(changes):
    return normal_keyed(changes["sections"], lambda parameters: normal_keyed(parameters, normal_variant))


def normal(frame):
    changes = frame["state_changes"]
    return {"sequence_number": frame["sequence_number"], "timestamp": frame["timestamp"], "tag": frame["tag"],
            "state_changes": normal_set(read_parameter_set(changes)) if changes else None,
            "signals": normal_keyed(frame["signals"], lambda arrays: normal_keyed(arrays, normal_variant))}


def ascending_once(elements, inner=None):
    if elements is None:
        return True
    ids = [element["id"] for element in elements]
    return ids == sorted(set(ids)) and all(inner is None or inner(element["content"]) for element in elements)


def check_returned(mode, written, original):
    """`written`, what a node of NODE_MODES `mode` wrote of `original`: the bytes it came in when the
    node returned it untouched, else equal to it (check_written)."""
    if mode == "as given":
        assert written == original
    else:
        check_written(written, original)


def check_written(written, original):
    """`written`, the frame a node wrote, passes the frame check and equals `original`."""
    assert testing.frame_check_accepts(written)
    got = read_frame(written)
    assert ascending_once(got["signals"], ascending_once)
    if got["state_changes"]:
        assert testing.set_check_accepts(got["state_changes"])
        assert ascending_once(read_parameter_set(got["state_changes"])["sections"], ascending_once)
    assert normal(got) == normal(read_frame(original))


def strings_of(variants):
    return [text for variant in variants if variant is not None for text in variant["data"].get(9, [])]


def has_python_form(frame):
    """Whether the frame has a Python form (see the top of this file). Its text is counted by the
    strings' contents, each once: strings of one content that lie apart count once here, and the
    frames of this file hold them well within the bound."""
    changes = read_frame(frame)["state_changes"]
    if changes and not testing.set_check_accepts(changes):
        return False
    signals = read_frame(frame)["signals"] or []
    variants = [array["content"] for signal in signals for array in signal["content"] or []]
    if changes:
        variants += [parameter["content"] for section in read_parameter_set(changes)["sections"] or []
                     for parameter in section["content"] or []]
    if sum(len(text) for text in set(strings_of(variants))) > 4 * len(frame) + 65536:
        return False
    return not any(variant is not None and variant["type"] == STRING and len(variant["shape"] or []) > 10
                   for variant in variants)


# ---- Python-class nodes that return their input ------------------------------------------------

FIELDS = ("sequence_number", "timestamp", "tag", "state_changes", "signals", "signal_semantic", "arrays",
          "array_semantic", "array", "name", "parameters", "values")


def walk(part):
    """Reads every part of a received frame: each field, each element, each array's values."""
    if isinstance(part, Pointed):
        for name in FIELDS:
            if hasattr(part, name):
                walk(getattr(part, name))
    elif isinstance(part, IDDict):
        for key in part:
            walk(part[key])
    elif isinstance(part, VariantArray):
        try:
            numpy.array(part)
        except (RuntimeError, BufferError):
            pass  # no buffer: a type outside the schema, or a shape that claims more than the data
    elif isinstance(part, list):
        for item in part:
            walk(item)


def as_given(frames):
    return frames[0]


def touched(frames):
    frame = frames[0]
    frame.sequence_number
    return frame


def walked(frames):
    frame = frames[0]
    walk(frame)
    return frame


NODE_MODES = {"as given": as_given, "touched": touched, "walked": walked}


class Echo:
    """Returns its input frame, read as the last part of its name says (as_given, touched, walked)."""

    def __init__(self, name):
        self.read = NODE_MODES[name.rsplit(".", 1)[1].replace("_", " ")]

    def process(self, frames):
        return self.read(frames), ProcessResult.Continue


# ---- frames of the flatbuffers package ---------------------------------------------------------


def raw_vector(builder, payload, item_size, alignment=None):
    """A vector of len(payload) // item_size elements holding `payload` as it is."""
    count = len(payload) // item_size
    builder.StartVector(item_size, count, alignment or item_size)
    builder.head -= len(payload)
    builder.Bytes[builder.head:builder.head + len(payload)] = payload
    builder.vectorNumElems = count
    return builder.EndVector()


def strings_vector(builder, texts):
    return offsets_vector(builder, [builder.CreateString(text) for text in texts])


def keyed(builder, id_, content=None):
    fields = [] if content is None else [(1, "offset", content)]
    if id_ is not None:
        fields.append((0, "u32", id_))
    return table(builder, 3, fields)


def variant(builder, type_=None, shape=None, data=None, slot=None, extra=()):
    """A VariantArray: `data` raw bytes (or a list of bytes for strings) in the vector of `slot`
    (default the type's own), `extra` further (slot, "offset", vector) fields; None leaves a field
    out."""
    fields = list(extra)
    if shape is not None:
        fields.append((1, "offset", raw_vector(builder, struct.pack("<%dH" % len(shape), *shape), 2)))
    if data is not None:
        slot = (type_ or 0) + 2 if slot is None else slot
        if slot == 9:
            fields.append((9, "offset", strings_vector(builder, data)))
        else:
            item = ITEM_SIZE[slot - 2]
            fields.append((slot, "offset", raw_vector(builder, data, item, 4 if slot == 7 else item)))
    if type_ is not None:
        fields.append((0, "u16", type_))
    return table(builder, 12, fields)


def finished(builder, root):
    builder.FinishSizePrefixed(root)
    return bytes(builder.Output())


def frame_bytes(builder, signals=None, changes=None, sequence=1):
    fields = []
    if changes is not None:
        builder.Prep(8, len(changes))  # the nested set's data lands 8-aligned
        fields.append((3, "offset", raw_vector(builder, changes, 1)))
    if signals is not None:
        fields.append((4, "offset", offsets_vector(builder, signals)))
    fields.append((0, "u32", sequence))
    return finished(builder, table(builder, 5, fields))


def set_bytes(build_sections):
    """A size-prefixed ParameterSet whose sections vector `build_sections(builder)` makes (None:
    no sections vector)."""
    builder = flatbuffers.Builder(0)
    sections = build_sections(builder)
    return finished(builder, table(builder, 2, [] if sections is None else [(0, "offset", sections)]))


def one_array(make_variant, signal_id=7, array_id=4):
    builder = flatbuffers.Builder(0)
    array = keyed(builder, array_id, make_variant(builder))
    return frame_bytes(builder, [keyed(builder, signal_id, offsets_vector(builder, [array]))])


def with_changes(changes):
    return frame_bytes(flatbuffers.Builder(0), changes=changes)


FLOATS = struct.pack("<3f", 1.5, -2.0, 3.25)

SHAPES = {
    "signal without arrays": lambda: frame_bytes((b := flatbuffers.Builder(0)), [keyed(b, 7)]),
    "array without its table": lambda: one_array(lambda b: None),
    "section without parameters": lambda: with_changes(set_bytes(lambda b: offsets_vector(b, [keyed(b, 11)]))),
    "parameter without values": lambda: with_changes(set_bytes(
        lambda b: offsets_vector(b, [keyed(b, 11, offsets_vector(b, [keyed(b, 21)]))]))),
    "set without sections": lambda: with_changes(set_bytes(lambda b: None)),
    "ids of 0": lambda: frame_bytes((b := flatbuffers.Builder(0)), [
        keyed(b, None, offsets_vector(b, [keyed(b, None, variant(b, 3, [3], FLOATS))]))]),
    "type the schema does not know": lambda: one_array(lambda b: variant(b, 77, [2], FLOATS, slot=5)),
    "shape beyond its data": lambda: one_array(lambda b: variant(b, 3, [2, 3], FLOATS)),
    "no data vector": lambda: one_array(lambda b: variant(b, 3, [2])),
    "String array without strings": lambda: one_array(lambda b: variant(b, STRING)),
    "no string in an empty shape": lambda: one_array(lambda b: variant(b, STRING, [])),
    "first string no UTF-8": lambda: one_array(lambda b: variant(b, STRING, [2], [b"\xff\xfe", b"ok"])),
    "more strings than the shape holds": lambda: one_array(lambda b: variant(b, STRING, [2, 2], [b"a"] * 5)),
    "Bool without a type field": lambda: one_array(lambda b: variant(b, None, None, b"\x01\x00\x02")),
}

MODES = ("as_given", "touched", "walked")


def sink_flow(folder, recording):
    """fileSource -> an Echo node per mode -> a fileSink each."""
    params = folder / "flow.par"
    params.write_text('[fileSource.src]\nPath = "%s";\nFormat = "signalframe";\n' % recording +
                      "".join('[fileSink.%s]\nPath = "%s";\n' % (mode, folder / (mode + ".bin")) for mode in MODES))
    echo = "test_returned_frames.Echo."
    nodes = "".join('<%s%s impl="PYTHON"/><fileSink.%s/>' % (echo, mode, mode) for mode in MODES)
    edges = "".join('<fileSource.src to="%s%s"/><%s%s to="fileSink.%s"/>' % (echo, mode, echo, mode, mode)
                    for mode in MODES)
    flow = folder / "flow.xml"
    flow.write_text('<graph><configuration><parameters><file>%s</file></parameters></configuration>'
                    '<processing defaultImpl="CPP"><fileSource.src/>%s</processing><connections>%s</connections>'
                    '</graph>' % (params, nodes, edges))
    return str(flow)


# The first four ended the run before, with a node that returned its input as it came or read.
@pytest.mark.parametrize("shape", SHAPES, ids=SHAPES.keys())
def test_a_python_node_returning_its_input_writes_the_frame_it_was_given(tmp_path, shape):
    frame = SHAPES[shape]()
    assert testing.frame_check_accepts(frame)
    (tmp_path / "in.bin").write_bytes(frame)
    flow = PyCorvane.Flow()
    flow.load(sink_flow(tmp_path, tmp_path / "in.bin"))
    flow.run()
    for mode in MODES:
        written = (tmp_path / (mode + ".bin")).read_bytes()
        assert struct.unpack_from("<I", written)[0] == len(written) - 4, mode  # one record
        check_returned(mode.replace("_", " "), written, frame)


def test_frames_without_a_python_form_are_refused_by_name():
    refused = {"state changes the set check refuses": (with_changes(b"\x08\x00\x00\x00" + b"\xff" * 8),
                                                        "state_changes"),
               "String array of 11 dimensions": (one_array(lambda b: variant(b, STRING, [1] * 11, [b"z"])),
                                                 "11 dimensions"),
               "strings past the text bound": (overlapping_strings_frame(200, size_prefixed=True)[0],
                                               "refused: its strings would make 79600 bytes of text")}
    for name, (frame, text) in refused.items():
        assert testing.frame_check_accepts(frame) and not has_python_form(frame), name
        with pytest.raises(RuntimeError, match=text):
            testing.returned_by_node(frame, walked)


# ---- the frame corpus, mutated, and random frames with absent fields ---------------------------


def corpus_frames():
    """The size-prefixed frames that the check accepts anywhere inside the seed corpora (a frame
    seed after its mode byte, frames in recordings, datagrams and messages); frames the seeds hold
    without a prefix (a target's frame bodies) get one."""
    found = {}
    for folder in sorted(os.listdir(CORPUS)):
        path = os.path.join(CORPUS, folder)
        if not os.path.isdir(path) or folder == "fuzz_node_inputs":  # frames there are descriptions
            continue
        for name in sorted(os.listdir(path)):
            with open(os.path.join(path, name), "rb") as seed:
                data = seed.read()
            for at in range(len(data) - 8):
                size = struct.unpack_from("<I", data, at)[0]
                if 8 <= size + 4 <= len(data) - at:
                    candidate = data[at:at + 4 + size]
                    if testing.frame_check_accepts(candidate):
                        found.setdefault(candidate, "%s/%s@%d" % (folder, name, at))
            for at in (0, 1):  # a body without prefix, after the mode byte or not
                body = data[at:]
                candidate = struct.pack("<I", len(body)) + body
                if len(body) >= 8 and len(body) % 4 == 0 and testing.frame_check_accepts(candidate):
                    found.setdefault(candidate, "%s/%s+%d" % (folder, name, at))
    return found


def mutated(frame, rng, count):
    """`count` copies of `frame` with a few bytes of its body changed, those the check accepts."""
    kept = []
    for _ in range(count):
        copy = bytearray(frame)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(4, len(copy))
            copy[at] = rng.choice([0, 1, 2, 0xFF, copy[at] ^ (1 << rng.randrange(8)), rng.randrange(256)])
        if testing.frame_check_accepts(bytes(copy)):
            kept.append(bytes(copy))
    return kept


class RandomFrames:
    """Frames of the flatbuffers package's Builder in which every field is there or not at random:
    scalars (zeros left out or forced in), ids, state changes, signals, arrays, array tables, shapes,
    data vectors (their own, none, or another type's too), types outside the schema, strings that
    are no UTF-8, shapes that disagree with the data, equal and unsorted ids, and parts that several
    references lead to."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def chance(self, p):
        return self.rng.random() < p

    def id_(self):
        return self.rng.choice([None, 0, 1, 2, 3, 5, 0xFFFFFFFF, self.rng.randrange(1 << 32)])

    def text(self):
        return self.rng.choice([b"", b"x", "\u00e9t\u00e9".encode(), b"\xff\xfe", b"a\x00b", b"\xc3", b"long" * 9])

    def shape_for(self, count):
        roll = self.rng.random()
        if roll < 0.3:
            return None
        if roll < 0.75:  # one that agrees with the data
            if count == 1 and self.chance(0.5):
                return []
            split = [d for d in range(1, count + 1) if count % d == 0] or [1]
            first = self.rng.choice(split)
            return [first, count // first] if count and self.chance(0.5) else [count]
        return [self.rng.randrange(0, 5) for _ in range(self.rng.randrange(0, 4))]  # one that may not

    def variant(self, b, shared):
        if shared and self.chance(0.15):
            return self.rng.choice(shared)
        type_ = self.rng.choice([None, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 7, 3, self.rng.choice([10, 11, 200, 65535])])
        own = (type_ or 0) + 2
        count = self.rng.choice([0, 1, 2, 3, 4, 6])
        data, slot = None, None
        if type_ is not None and type_ >= 10:
            own = self.rng.choice([3, 5, 9])
        if self.chance(0.85):
            data = ([self.text() for _ in range(count)] if own == 9 else
                    bytes(self.rng.randrange(256) for _ in range(count * ITEM_SIZE[own - 2])))
            slot = own
        extra = ()
        if self.chance(0.1):  # another type's vector beside its own
            other = self.rng.choice([s for s in range(2, 12) if s not in (own, 9)])
            item = ITEM_SIZE[other - 2]
            extra = ((other, "offset", raw_vector(b, bytes(range(item * 2)), item, 4 if other == 7 else item)),)
        offset = variant(b, type_, self.shape_for(count), data, slot, extra)
        shared.append(offset)
        return offset

    def keyed_vector(self, b, make_content, count_range=(0, 4)):
        elements = []
        for _ in range(self.rng.randrange(*count_range)):
            content = make_content(b) if self.chance(0.8) else None
            elements.append(keyed(b, self.id_(), content))
        if elements and self.chance(0.2):
            elements.append(self.rng.choice(elements))  # one table twice
        return offsets_vector(b, elements)

    def parameter_set(self):
        b = flatbuffers.Builder(0)
        shared = []
        sections = []
        for _ in range(self.rng.randrange(0, 4)):
            parameters = None
            if self.chance(0.8):
                ids = sorted(self.rng.choice([0, 1, 7, 9, 0xFFFFFFFF]) for _ in range(self.rng.randrange(0, 4)))
                parameters = offsets_vector(b, [keyed(b, i if i or self.chance(0.5) else None,
                                                      self.variant(b, shared) if self.chance(0.8) else None)
                                                for i in ids])
            sections.append((self.rng.choice([0, 2, 11, 0xFFFFFFFF]), parameters))
        sections.sort(key=lambda section: section[0])
        if self.chance(0.1):
            sections.reverse()  # out of order: the set check refuses it
        vector = offsets_vector(b, [keyed(b, i if i or self.chance(0.5) else None, content)
                                    for i, content in sections]) if self.chance(0.9) else None
        fields = [] if vector is None else [(0, "offset", vector)]
        fields.append((1, "u32", self.rng.choice([0, 5])))
        return finished(b, table(b, 2, fields))

    def frame(self):
        b = flatbuffers.Builder(0)
        b.ForceDefaults(self.chance(0.2))
        fields = []
        if self.chance(0.3):
            changes = self.parameter_set() if self.chance(0.9) else b""
            b.Prep(8, len(changes))
            fields.append((3, "offset", raw_vector(b, changes, 1)))
        if self.chance(0.85):
            shared = []

            def arrays(builder):
                return self.keyed_vector(builder, lambda inner: self.variant(inner, shared))

            signals = []
            for _ in range(self.rng.randrange(0, 4)):
                content = arrays(b) if self.chance(0.8) else None
                reserved = raw_vector(b, b"\x01\x02", 1) if self.chance(0.1) else None
                signal_fields = [] if content is None else [(1, "offset", content)]
                if reserved is not None:
                    signal_fields.append((2, "offset", reserved))
                signal_id = self.id_()
                if signal_id is not None:
                    signal_fields.append((0, "u32", signal_id))
                signals.append(table(b, 3, signal_fields))
            fields.append((4, "offset", offsets_vector(b, signals)))
        for slot, kind in ((0, "u32"), (1, "u64"), (2, "u32")):
            if self.chance(0.6):
                fields.append((slot, kind, self.rng.choice([0, 1, 7, (1 << (64 if kind == "u64" else 32)) - 1])))
        return finished(b, table(b, 5, fields))


def round_trips(frames):
    """Checks each frame through every node mode: equal when it has a Python form, refused by name
    otherwise. Gives how many had one."""
    with_form = 0
    for frame in frames:
        if not has_python_form(frame):
            for node in NODE_MODES.values():
                with pytest.raises(RuntimeError, match="state_changes|dimensions|bytes of text"):
                    testing.returned_by_node(frame, node)
            continue
        with_form += 1
        for mode, node in NODE_MODES.items():
            try:
                check_returned(mode, testing.returned_by_node(frame, node), frame)
            except AssertionError as failure:
                raise AssertionError("%s, %s: %r" % (mode, frame.hex(), failure)) from None
    return with_form


def test_corpus_frames_and_their_mutations_come_back_equal():
    frames = corpus_frames()
    assert len(frames) >= 10, frames.values()
    rng = random.Random(81)
    everything = list(frames)
    for frame in frames:
        everything += mutated(frame, rng, 60)
    assert round_trips(everything) > len(frames)


def test_random_frames_with_absent_fields_come_back_equal():
    writer = RandomFrames(4)
    frames = [writer.frame() for _ in range(400)]
    assert all(testing.frame_check_accepts(frame) for frame in frames)
    assert round_trips(frames) > 300


# ---- parts that many references lead to --------------------------------------------------------


def shared_table_frame(count):
    """`count` arrays of one signal, all leading to one Float table of 4096 values."""
    b = flatbuffers.Builder(0)
    values = variant(b, 3, [4096], numpy.arange(4096, dtype="<f4").tobytes())
    return frame_bytes(b, [keyed(b, 9, offsets_vector(b, [keyed(b, i + 1, values) for i in range(count)]))])


def shared_vector_frame(count):
    """`count` arrays, each with a table of its own, whose tables all lead to one data vector and one
    shape vector."""
    b = flatbuffers.Builder(0)
    data = raw_vector(b, numpy.arange(4096, dtype="<f8").tobytes(), 8)
    shape = raw_vector(b, struct.pack("<2H", 64, 64), 2)
    arrays = [keyed(b, i + 1, table(b, 12, [(6, "offset", data), (1, "offset", shape), (0, "u16", 4)]))
              for i in range(count)]
    return frame_bytes(b, [keyed(b, 9, offsets_vector(b, arrays))])


def shared_string_frame(count):
    """`count` String arrays whose two strings are one string of 4000 bytes."""
    b = flatbuffers.Builder(0)
    text = b.CreateString(b"s" * 4000)
    arrays = [keyed(b, i + 1, table(b, 12, [(9, "offset", offsets_vector(b, [text, text])), (0, "u16", STRING)]))
              for i in range(count)]
    return frame_bytes(b, [keyed(b, 9, offsets_vector(b, arrays))])


@pytest.mark.parametrize("make", [shared_table_frame, shared_vector_frame, shared_string_frame],
                         ids=["one table", "one data vector", "one string"])
def test_a_part_many_references_lead_to_is_written_once(make):
    frame = make(500)
    assert testing.frame_check_accepts(frame)
    for mode, node in NODE_MODES.items():
        written = testing.returned_by_node(frame, node)
        check_returned(mode, written, frame)
        # Once per reference would be 500 copies: 8 MB of floats, 16 MB of doubles, 4 MB of text.
        assert len(written) < 2 * len(frame) + 65536, (mode, len(written), len(frame))


def one_string_array_table_frame(count, length):
    """`count` arrays whose tables are one String table holding one string of `length` bytes."""
    b = flatbuffers.Builder(0)
    strings = table(b, 12, [(9, "offset", strings_vector(b, [b"t" * length])), (0, "u16", STRING)])
    return frame_bytes(b, [keyed(b, 9, offsets_vector(b, [keyed(b, i + 1, strings) for i in range(count)]))])


def test_an_unchanged_string_array_many_elements_lead_to_is_read_once():
    frame = one_string_array_table_frame(500, 131072)
    assert testing.frame_check_accepts(frame)
    written, allocated = allocated_during(lambda: testing.returned_by_node(frame, touched))
    check_written(written, frame)
    # Each element compared with a text of its own: 500 times 128 KB made and let go again.
    assert allocated < 4 * len(frame) + 1024 * 1024, allocated


def one_string_frame(count, length):
    """One String array of `count` offsets that all lead to one string of `length` bytes."""
    b = flatbuffers.Builder(0)
    text = b.CreateString(b"u" * length)
    array = table(b, 12, [(9, "offset", offsets_vector(b, [text] * count)), (0, "u16", STRING)])
    return frame_bytes(b, [keyed(b, 9, offsets_vector(b, [keyed(b, 1, array)]))])


def appended(frames):
    """Appends a string to every String array of its input, whose lists then go back as lists."""
    frame = frames[0]
    for signal_id in frame.signals:
        for array_id in frame[signal_id].arrays:
            frame[signal_id][array_id].array.append("added")
    return frame


@pytest.mark.parametrize("make", [shared_string_frame, one_string_frame], ids=["arrays", "offsets of one array"])
def test_a_string_many_elements_of_changed_lists_hold_is_written_once(make):
    frame = make(500, 8000) if make is one_string_frame else make(500)
    written = testing.returned_by_node(frame, appended)
    assert testing.frame_check_accepts(written)
    got = [array["content"]["data"][9] for signal in read_frame(written)["signals"] for array in signal["content"]]
    assert got == [texts + [b"added"] for texts in
                   (array["content"]["data"][9] for signal in read_frame(frame)["signals"] for array in signal["content"])]
    # Once per element: 500 copies of the string, 4 MB.
    assert len(written) < 2 * len(frame) + 65536, len(written)


def one_string_table_frame(count, strings):
    """`count` arrays whose tables are one String table of `strings` offsets to one string."""
    b = flatbuffers.Builder(0)
    text = b.CreateString(b"abcdefgh")
    strings_table = table(b, 12, [(9, "offset", offsets_vector(b, [text] * strings)), (0, "u16", STRING)])
    return frame_bytes(b, [keyed(b, 9, offsets_vector(b, [keyed(b, i + 1, strings_table) for i in range(count)]))])


def three_level_frame(count):
    """`count` signals that hold one vector of `count` arrays, whose tables are one String table of
    `count` offsets to one string: count ** 3 strings by the paths that lead to them."""
    b = flatbuffers.Builder(0)
    text = b.CreateString(b"abcdefgh")
    strings_table = table(b, 12, [(9, "offset", offsets_vector(b, [text] * count)), (0, "u16", STRING)])
    arrays = offsets_vector(b, [keyed(b, i + 1, strings_table) for i in range(count)])
    return frame_bytes(b, [keyed(b, i + 1, arrays) for i in range(count)])


def shared_parameters_frame(count):
    """State changes of `count` sections that hold one vector of `count` parameters, whose values
    are one String table of `count` offsets to one string."""
    def sections(b):
        text = b.CreateString(b"abcdefgh")
        strings_table = table(b, 12, [(9, "offset", offsets_vector(b, [text] * count)), (0, "u16", STRING)])
        parameters = offsets_vector(b, [keyed(b, i + 1, strings_table) for i in range(count)])
        return offsets_vector(b, [keyed(b, i + 1, parameters) for i in range(count)])
    return with_changes(set_bytes(sections))


# Bytes a node returning its input writes per byte of it, and beyond: what many references share is
# written once, so the copy of a frame whose parts lie apart is about its own size.
WRITTEN_PER_READ, WRITTEN_FLOOR = 2, 4096

SHARED_SHAPES = {"one String table, 200 arrays": lambda: one_string_table_frame(200, 200),
                 "three levels": lambda: three_level_frame(40),
                 "sections sharing parameters": lambda: shared_parameters_frame(40)}


@pytest.mark.parametrize("shape", SHARED_SHAPES, ids=SHARED_SHAPES.keys())
def test_a_frame_whose_shared_parts_many_paths_lead_to_is_written_in_its_own_size(shape):
    frame = SHARED_SHAPES[shape]()
    assert testing.frame_check_accepts(frame)
    for mode, node in NODE_MODES.items():
        written, allocated = allocated_during(lambda: testing.returned_by_node(frame, node))
        check_returned(mode, written, frame)
        # Once per path: 160 KB from 4 KB; 256 KB from 1.6 KB (4 MB from 20 KB at 1,000 arrays, 64 MB from
        # 9 KB at 250 a level).
        assert len(written) <= WRITTEN_PER_READ * len(frame) + WRITTEN_FLOOR, (mode, len(written), len(frame))
        if mode == "as given":  # the conversions alone: the other modes make what they read
            assert allocated < 64 * len(frame) + 1024 * 1024, allocated


def test_a_part_many_tables_lead_to_is_one_python_object():
    def node(frames):
        frame = frames[0]
        signals = [frame[i] for i in range(1, 4)]
        assert signals[0].arrays is signals[1].arrays is signals[2].arrays
        arrays = [signals[0][i] for i in range(1, 4)]
        assert arrays[0].array is arrays[1].array is arrays[2].array
        assert arrays[0].array == ["abcdefgh"] * 3
        return frame

    written = testing.returned_by_node(three_level_frame(3), node)
    check_written(written, three_level_frame(3))


def test_a_change_to_a_shared_part_shows_in_every_table_that_leads_to_it_and_is_written_once():
    frame = three_level_frame(40)

    def node(frames):
        received = frames[0]
        received[1][1].array.append("added")  # the one list of the one String table
        received[2].arrays[41] = {"array_semantic": 41, "array": numpy.arange(3, dtype=numpy.float32)}
        return received

    written = testing.returned_by_node(frame, node)
    assert testing.frame_check_accepts(written)
    signals = read_frame(written)["signals"]
    assert len(signals) == 40 and all(len(signal["content"]) == 41 for signal in signals)
    assert {tuple(array["content"]["data"][9]) for signal in signals for array in signal["content"][:40]} == {
        (b"abcdefgh",) * 40 + (b"added",)}
    assert len(written) <= WRITTEN_PER_READ * len(frame) + WRITTEN_FLOOR, len(written)


def test_string_tables_sharing_one_vector_of_strings_share_their_list_by_shape():
    def frame_of(shapes, strings=64):
        b = flatbuffers.Builder(0)
        texts = offsets_vector(b, [b.CreateString(b"t%d" % i) for i in range(strings)])
        tables = [table(b, 12, [(9, "offset", texts)] +
                        ([] if shape is None else [(1, "offset", raw_vector(b, struct.pack("<%dH" % len(shape), *shape),
                                                                           2))]) + [(0, "u16", STRING)])
                  for shape in shapes]
        return frame_bytes(b, [keyed(b, 9, offsets_vector(b, [keyed(b, i + 1, t) for i, t in enumerate(tables)]))])

    def lists(frames):
        arrays = frames[0][9].arrays
        return frames[0], [arrays[key].array for key in arrays]

    # One shape in any of its spellings (a flat list of every string: none, or one extent of any
    # size; rows of 8 whatever the first extent): one list each.
    frame = frame_of([None, [64], [3], [8, 8], [1, 8], None])
    kept = []
    written = testing.returned_by_node(frame, lambda frames: kept.append(lists(frames)) or kept[0][0])
    check_written(written, frame)
    made = kept[0][1]
    assert made[0] is made[1] is made[2] and made[3] is made[4] and made[0] is made[5]
    assert len(made[3]) == 8 and made[3][0] == ["t%d" % i for i in range(8)]
    # Tables without strings share nothing.
    empty = frame_bytes((b := flatbuffers.Builder(0)), [keyed(b, 9, offsets_vector(b, [
        keyed(b, i + 1, variant(b, STRING, shape)) for i, shape in enumerate([None, None, [0], []])]))])
    kept = []
    check_written(testing.returned_by_node(empty, lambda frames: kept.append(lists(frames)) or kept[0][0]), empty)
    made = kept[0][1]
    assert made[:3] == [[], [], []] and made[3] is None and made[0] is not made[1] and made[1] is not made[2]
    # Each list past the first of one vector counts 8 bytes a string, as text: 2,000 shapes of a
    # vector of 1,000 strings would make 2 million of them from a frame of 40 KB.
    refused = frame_of([[2, 1 + i] for i in range(2000)], strings=1000)
    assert testing.frame_check_accepts(refused)
    with pytest.raises(RuntimeError, match="refused: its strings would make"):
        testing.returned_by_node(refused, as_given)


def shared_parts_frame(rng):
    """A frame whose parts are reached through many references: strings, vectors of strings behind
    String tables of one shape or of several, numeric tables, SignalArray tables, vectors of arrays
    that several signals hold; and state changes whose sections share vectors of parameters, whose
    parameters share tables."""
    b = flatbuffers.Builder(0)

    def pick(pool, make, reuse):
        if pool and rng.random() < reuse:
            return rng.choice(pool)
        pool.append(make())
        return pool[-1]

    texts = [b.CreateString(rng.choice([b"", b"x", b"\xff\xfe", "\u00e9t\u00e9".encode(), b"long" * 9]))
             for _ in range(rng.randrange(1, 5))]
    string_vectors, values, arrays, vectors = [], [], [], []

    def string_vector():
        return offsets_vector(b, [rng.choice(texts) for _ in range(rng.randrange(0, 48))])

    def value():
        if rng.random() < 0.5:
            shape = rng.choice([None, [], [rng.randrange(0, 9)], [rng.randrange(0, 5), rng.randrange(1, 5)]])
            return variant(b, STRING, shape, extra=((9, "offset", pick(string_vectors, string_vector, 0.7)),))
        count, type_ = rng.randrange(0, 9), rng.choice([1, 3, 4, 6])
        return variant(b, type_, rng.choice([None, [count]]), bytes(range(count * ITEM_SIZE[type_])))

    def array():
        return keyed(b, rng.randrange(1, 40), pick(values, value, 0.7))

    def arrays_vector():
        return offsets_vector(b, [pick(arrays, array, 0.5) for _ in range(rng.randrange(0, 24))])

    changes = None
    if rng.random() < 0.5:
        def sections(inner):
            text = inner.CreateString(b"p" * rng.randrange(0, 9))
            table_ = table(inner, 12, [(9, "offset", offsets_vector(inner, [text] * rng.randrange(0, 24))),
                                       (0, "u16", STRING)])
            parameters = offsets_vector(inner, [keyed(inner, i + 1, table_) for i in range(rng.randrange(0, 24))])
            return offsets_vector(inner, [keyed(inner, i + 1, parameters) for i in range(rng.randrange(0, 24))])
        changes = set_bytes(sections)
    signals = [keyed(b, i + 1, pick(vectors, arrays_vector, 0.8)) for i in range(rng.randrange(0, 24))]
    return frame_bytes(b, signals, changes)


def test_frames_of_shared_parts_come_back_equal_and_within_their_size():
    rng = random.Random(87)
    worst = 0.0
    for _ in range(60):
        frame = shared_parts_frame(rng)
        assert testing.frame_check_accepts(frame)
        for mode, node in (("as given", as_given), ("touched", touched)):
            written, allocated = allocated_during(lambda: testing.returned_by_node(frame, node))
            check_returned(mode, written, frame)
            assert len(written) <= WRITTEN_PER_READ * len(frame) + WRITTEN_FLOOR, (mode, len(written), frame.hex())
            # One Python object per part, not per path: about 30 bytes per byte of the frame (once per
            # path, up to 280 in these frames).
            assert allocated < 64 * len(frame) + 65536, (mode, allocated, len(frame))
            worst = max(worst, len(written) / len(frame))
    assert worst > 0.5, worst


def overlapping_vectors_frame(count):
    """`count` UInt32 arrays, each with a table of its own, whose data vectors all lie in one region:
    vector i starts 4 i bytes in and runs to the region's end (each one's length field is a value of
    the one before). Gives the frame and the bytes of the region's values."""
    b = flatbuffers.Builder(0)
    region = raw_vector(b, struct.pack("<%dI" % (count - 1), *range(count - 2, -1, -1)), 4)
    arrays = [keyed(b, i + 1, table(b, 12, [(3, "offset", region - 4 * i), (0, "u16", 1)])) for i in range(count)]
    return frame_bytes(b, [keyed(b, 9, offsets_vector(b, arrays))]), 4 * (count - 1)


def test_many_arrays_that_lie_apart_are_copied_whatever_their_size():
    b = flatbuffers.Builder(0)
    arrays = [keyed(b, i + 1, variant(b, 3, [1000], numpy.full(1000, i, dtype="<f4").tobytes())) for i in range(100)]
    frame = frame_bytes(b, [keyed(b, 9, offsets_vector(b, arrays))])
    check_written(testing.returned_by_node(frame, touched), frame)


def test_arrays_that_overlap_in_a_received_frame_come_back_as_they_came_or_within_twice_its_size():
    # 1,024 arrays: a frame of 32 KB, each array on the tail of one run of 4 KB of values; copied once
    # per array (as before), 8 MB.
    for count in (4, 64, 256, 1024, 4096):
        frame, region = overlapping_vectors_frame(count)
        assert testing.frame_check_accepts(frame)
        assert testing.returned_by_node(frame, as_given) == frame, count
        for mode, node in (("touched", touched), ("walked", walked)):
            written = testing.returned_by_node(frame, node)
            check_written(written, frame)
            assert len(written) <= WRITTEN_PER_READ * len(frame) + WRITTEN_FLOOR, (count, mode, len(written))


# 64 arrays fit laid out apart (a writable view would take that layout), 1,024 do not.
@pytest.mark.parametrize("count", [64, 1024])
def test_overlapping_arrays_go_on_as_they_came_and_a_node_reading_them_leaves_its_siblings_the_bytes(
        tmp_path, count):
    frame, _ = overlapping_vectors_frame(count)
    (tmp_path / "in.bin").write_bytes(frame)
    (tmp_path / "flow.par").write_text('[fileSource.src]\nPath = "%s";\nFormat = "signalframe";\n' % (tmp_path / "in.bin") +
                                       "".join('[fileSink.%s]\nPath = "%s";\n' % (name, tmp_path / (name + ".bin"))
                                               for name in ("sibling", "as_given", "walked")))
    echo = "test_returned_frames.Echo."
    # The sibling's connection first: children run in the reverse order of their connections.
    (tmp_path / "flow.xml").write_text(
        '<graph><configuration><parameters><file>%s</file></parameters></configuration>'
        '<processing defaultImpl="CPP"><fileSource.src/><fileSink.sibling/>'
        '<%sas_given impl="PYTHON"/><fileSink.as_given/><%swalked impl="PYTHON"/><fileSink.walked/></processing>'
        '<connections><fileSource.src to="fileSink.sibling"/><fileSource.src to="%sas_given"/>'
        '<%sas_given to="fileSink.as_given"/><fileSource.src to="%swalked"/><%swalked to="fileSink.walked"/>'
        '</connections></graph>' % ((tmp_path / "flow.par",) + (echo,) * 6))
    flow = PyCorvane.Flow()
    flow.load(str(tmp_path / "flow.xml"))
    flow.run()
    assert (tmp_path / "sibling.bin").read_bytes() == frame
    assert (tmp_path / "as_given.bin").read_bytes() == frame
    written = (tmp_path / "walked.bin").read_bytes()
    check_written(written, frame)
    assert len(written) <= WRITTEN_PER_READ * len(frame) + WRITTEN_FLOOR


def overlapping_arrays_frame(rng):
    """Arrays of several signals whose data vectors lie in one run of values, on its tails (the run
    holds at each 4-byte place the count of 4-byte values behind it, so that a vector may start at
    any of them): several tables on one place, numeric types of 4 and 2 bytes, shapes absent, holding
    the count or one less (the rest of the vector is no value of the array), and arrays of values of
    their own between them."""
    b = flatbuffers.Builder(0)
    words = rng.randrange(2, 200)
    run = raw_vector(b, struct.pack("<%dI" % words, *range(words - 1, -1, -1)), 4)
    signals = []
    for signal in range(rng.randrange(1, 5)):
        arrays = []
        for array in range(rng.randrange(1, 40)):
            if rng.random() < 0.15:
                content = variant(b, 3, [3], numpy.arange(3, dtype="<f4").tobytes())
            else:
                place = rng.randrange(0, words)  # the vector at the run's `place`-th value
                type_ = rng.choice((1, 2, 3, 8, 9))
                fields = [(type_ + 2, "offset", run - 4 * place), (0, "u16", type_)]
                if rng.random() < 0.5:
                    count = words - place - rng.randrange(0, 2)  # its length field, in elements of its type
                    fields.insert(1, (1, "offset", raw_vector(b, struct.pack("<H", min(count, MAX_EXTENT)), 2)))
                content = table(b, 12, fields)
            arrays.append(keyed(b, array + 1, content))
        signals.append(keyed(b, signal + 1, offsets_vector(b, arrays)))
    return frame_bytes(b, signals)


def test_random_frames_of_overlapping_arrays_come_back_as_they_came_or_within_twice_their_size():
    rng = random.Random(95)
    for _ in range(60):
        frame = overlapping_arrays_frame(rng)
        assert testing.frame_check_accepts(frame), frame.hex()
        for mode, node in NODE_MODES.items():
            written = testing.returned_by_node(frame, node)
            check_returned(mode, written, frame)
            assert len(written) <= WRITTEN_PER_READ * len(frame) + WRITTEN_FLOOR, (mode, len(written), frame.hex())


# ---- what a node returns passes the frame check ------------------------------------------------

# What a conversion may raise for an object it cannot take: its own errors and the binding layer's
# cast errors (RuntimeError), and what the objects themselves raise when read.
REFUSALS = (RuntimeError, TypeError, ValueError, IndexError, KeyError, AttributeError, BufferError, OverflowError)


def check_converted(convert, value):
    """Converts `value`; what converts passes the frame (or set) check, with state changes the set
    check accepts. Gives whether it converted."""
    try:
        written = convert(value)
    except REFUSALS:
        return False
    if convert is testing.parameter_set_bytes:
        assert testing.set_check_accepts(written), repr(value)
        return True
    assert testing.frame_check_accepts(written), repr(value)
    changes = read_frame(written)["state_changes"]
    assert not changes or testing.set_check_accepts(changes), repr(value)
    return True


class RandomObjects:
    """Python objects in the forms a node may return or publish, well made or not."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def pick(self, *choices):
        return self.rng.choice(choices)()

    def id_(self):
        return self.rng.choice([0, 1, 5, 2 ** 32 - 1, 2 ** 32, -1, "abc", 1.5, None])

    def numbers(self):
        dtype = self.rng.choice(["?", "u1", "<u2", "<u4", "<i2", "<i4", "<f4", "<f8", "<c8", ">f4", ">i4", "i1",
                                 "<i8", "<f2", "<c16"])
        shape = tuple(self.rng.randrange(0, 4) for _ in range(self.rng.randrange(0, 4)))
        array = (numpy.arange(int(numpy.prod(shape)), dtype="<f8") - 3).reshape(shape).astype(dtype)
        if array.ndim == 2 and self.rng.random() < 0.3:
            array = array.T
        if array.ndim >= 1 and self.rng.random() < 0.2:
            array = array[::2]
        return array

    def nested(self, depth=0):
        leaf = self.rng.choice([True, 2.5, 3, "t", "\u00e9", 2 ** 31, None, (1,)])
        if depth > 2 or self.rng.random() < 0.3:
            return leaf
        return [self.nested(depth + 1) for _ in range(self.rng.randrange(0, 3))]

    def value(self):
        return self.pick(self.numbers, self.nested, lambda: b"ab", lambda: bytearray(b"\x00\x01"),
                         lambda: memoryview(b"abcd").cast("H"), lambda: 7, lambda: "x", lambda: None)

    def container(self, element):
        kind = self.rng.randrange(5)
        items = [(self.id_(), element()) for _ in range(self.rng.randrange(0, 3))]
        if kind == 0:
            return {key: item for key, item in items if isinstance(key, (int, str))}
        if kind == 1:
            return IDDict({key: item for key, item in items if isinstance(key, int)})
        if kind == 2:
            return [item for _, item in items]
        if kind == 3:
            return Pointed("x", {"x": [item for _, item in items]})
        return 5

    def element(self, id_key, content_key, content, pointed_key):
        fields = {}
        if self.rng.random() < 0.6:
            fields[id_key] = self.id_()
        if self.rng.random() < 0.7:
            fields[content_key] = content()
        form = self.rng.randrange(4)
        if form == 0:
            return Pointed(pointed_key, fields)
        if form == 1:
            return fields
        if form == 2:
            return content()
        return Pointed(content_key, fields)

    def array(self):
        return self.element("array_semantic", "array", self.value, "array")

    def signal(self):
        return self.element("signal_semantic", "arrays", lambda: self.container(self.array), "arrays")

    def parameter(self):
        return self.element("name", "values", self.value, "values")

    def section(self):
        return self.element("name", "parameters", lambda: self.container(self.parameter), "parameters")

    def parameter_set(self):
        return self.element("name", "array", lambda: self.container(self.section), "array")

    def frame(self):
        fields = {}
        for key in ("sequence_number", "timestamp", "tag"):
            if self.rng.random() < 0.5:
                fields[key] = self.rng.choice([0, 7, 2 ** 32 - 1, 2 ** 64 - 1, -1, 1.5])
        if self.rng.random() < 0.3:
            fields["state_changes"] = self.parameter_set()
        if self.rng.random() < 0.8:
            fields["signals"] = self.container(self.signal)
        return Pointed("signals", fields) if self.rng.random() < 0.2 else fields


def test_what_a_script_returns_or_publishes_and_converts_passes_the_check():
    objects = RandomObjects(81)
    frames = sum(check_converted(testing.signal_frame_bytes, objects.frame()) for _ in range(1500))
    sets = sum(check_converted(testing.parameter_set_bytes, objects.parameter_set()) for _ in range(500))
    assert frames > 200 and sets > 150, (frames, sets)


def parts_of(part, found):
    """Every Pointed, IDDict and array value of a received frame, depth first."""
    if isinstance(part, Pointed):
        found.append(part)
        for name in FIELDS:
            if hasattr(part, name):
                parts_of(getattr(part, name), found)
    elif isinstance(part, IDDict):
        found.append(part)
        for key in part:
            parts_of(part[key], found)
    elif part is not None and not isinstance(part, int):
        found.append(part)
    return found


def test_received_parts_put_together_anew_pass_the_check():
    writer = RandomFrames(5)
    rng = random.Random(6)
    converted = 0
    for _ in range(400):
        frame = writer.frame()
        if not has_python_form(frame):
            continue

        def node(frames):
            parts = parts_of(frames[0], [])

            def pick(*kinds):  # mostly a part of the kinds given, now and then any
                fitting = [part for part in parts if isinstance(part, kinds)] if rng.random() < 0.8 else parts
                return rng.choice(fitting) if fitting else None

            arrays = lambda: {rng.choice([1, 2]): pick(Pointed, VariantArray, list, str) for _ in range(2)}  # noqa
            signals = {rng.choice([1, 2, 3]): rng.choice([arrays(), pick(IDDict)]) for _ in range(2)}
            made = {"sequence_number": 3, "signals": rng.choice([signals, [pick(Pointed)], pick(IDDict)])}
            if rng.random() < 0.5:
                made["state_changes"] = rng.choice([pick(Pointed), {"s": {"p": pick(Pointed, VariantArray)}},
                                                    [pick(Pointed)]])
            return made

        converted += check_converted(lambda value: testing.returned_by_node(value, node), frame)
    assert converted > 50, converted


def test_a_view_reached_through_its_array_converts_from_its_table():
    frame = one_array(lambda b: variant(b, 77, [2], FLOATS, slot=5))  # no buffer: a type the schema does not know

    def node(frames):
        return {"state_changes": {"s": {"p": frames[0][7][4]}}, "signals": {1: {4: frames[0][7][4]}}}

    written = read_frame(testing.returned_by_node(frame, node))
    array = written["signals"][0]["content"][0]["content"]
    [section] = read_parameter_set(written["state_changes"])["sections"]
    assert array == section["content"][0]["content"] == {"type": 77, "shape": [2], "data": {}}


def test_what_a_node_changes_in_a_received_frame_comes_back_changed():
    frame = frame_bytes((b := flatbuffers.Builder(0)), [keyed(b, 7, offsets_vector(b, [
        keyed(b, 4, variant(b, 3, [3], FLOATS)), keyed(b, 5, variant(b, STRING, [2], [b"a", b"\xff"]))]))])

    def node(frames):
        frame = frames[0]
        numpy.asarray(frame[7][4])[1] = 9.0  # through the view, in the frame itself
        frame[7][5].array.append("c")  # the list the strings came as
        return frame

    [signal] = read_frame(testing.returned_by_node(frame, node))["signals"]
    floats, texts = (array["content"] for array in signal["content"])
    assert floats["data"] == {5: struct.pack("<3f", 1.5, 9.0, 3.25)}
    assert (texts["shape"], texts["data"]) == ([3], {9: [b"a", b"\xff", b"c"]})
