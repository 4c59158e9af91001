"""SignalFrame and ParameterSet buffers written with the `flatbuffers` package (pip), an encoder that
shares nothing with the C++ one, from the tables of Core/Serialization/corvane.fbs:

  SignalFrame   0 sequence_number:uint  1 timestamp:ulong  2 tag:uint  3 state_changes:[ubyte]
                4 signals:[Signal]
  Signal        0 signal_semantic:uint  1 arrays:[SignalArray]
  SignalArray   0 array_semantic:uint   1 array:VariantArray
  VariantArray  0 type:ushort  1 shape:[ushort]  type + 2: the data vector of the type
  ParameterSet  0 array:[ParameterSection]  1 semantic:uint
  ParameterSection 0 name:uint  1 parameters:[Parameter];  Parameter 0 name:uint  1 values:VariantArray

signal_frame() finishes with Finish(), as a target does: no size prefix, every field aligned from
the buffer's first byte. Arrays are given as (VariantType number, shape, numpy array).

read_frame() and read_parameter_set() read such buffers back with the package's Table, field by
field as stored (absent fields as None), for comparisons that do not trust the project's readers."""
import struct

import flatbuffers
import numpy
from flatbuffers import number_types
from flatbuffers.table import Table

DTYPES = {1: "<u4", 2: "<i4", 3: "<f4", 4: "<f8", 6: "u1", 8: "<u2", 9: "<i2"}


def _numbers(builder, values, dtype):
    return builder.CreateNumpyVector(numpy.ascontiguousarray(values, dtype=dtype))


def offsets_vector(builder, offsets):
    builder.StartVector(4, len(offsets), 4)
    for offset in reversed(offsets):
        builder.PrependUOffsetTRelative(offset)
    return builder.EndVector()


def table(builder, slots, fields):
    """A table of `slots` fields; `fields` [(slot, kind, value)] with kind "u16", "u32", "u64" or
    "offset", in the order given."""
    builder.StartObject(slots)
    for slot, kind, value in fields:
        if kind == "u16":
            builder.PrependUint16Slot(slot, value, 0)
        elif kind == "u32":
            builder.PrependUint32Slot(slot, value, 0)
        elif kind == "u64":
            builder.PrependUint64Slot(slot, value, 0)
        else:
            builder.PrependUOffsetTRelativeSlot(slot, value, 0)
    return builder.EndObject()


def _variant_array(builder, type_, shape, values):
    shape_at = _numbers(builder, shape, "<u2")
    data_at = _numbers(builder, values, DTYPES[type_])
    builder.StartObject(type_ + 3)
    builder.PrependUint16Slot(0, type_, 0)
    builder.PrependUOffsetTRelativeSlot(1, shape_at, 0)
    builder.PrependUOffsetTRelativeSlot(type_ + 2, data_at, 0)
    return builder.EndObject()


def keyed_table(builder, key, child):
    builder.StartObject(2)
    builder.PrependUint32Slot(0, key, 0)
    builder.PrependUOffsetTRelativeSlot(1, child, 0)
    return builder.EndObject()


def parameter_set(sections, semantic=0):
    """A size-prefixed ParameterSet: `sections` {name id: {parameter id: (type, shape, values)}},
    written sorted by id (the readers search them)."""
    builder = flatbuffers.Builder(256)
    section_offsets = []
    for name in sorted(sections):
        parameters = [keyed_table(builder, key, _variant_array(builder, *sections[name][key]))
                      for key in sorted(sections[name])]
        section_offsets.append(keyed_table(builder, name, offsets_vector(builder, parameters)))
    array = offsets_vector(builder, section_offsets)
    builder.StartObject(2)
    builder.PrependUOffsetTRelativeSlot(0, array, 0)
    builder.PrependUint32Slot(1, semantic, 0)
    builder.FinishSizePrefixed(builder.EndObject())
    return bytes(builder.Output())


def signal_frame(sequence=0, timestamp=0, tag=0, state_changes=None, signals=(), size_prefixed=False):
    """One SignalFrame finished with Finish() (FinishSizePrefixed() with `size_prefixed`): `signals`
    [(semantic, [(array semantic, (type, shape, values))])]; `state_changes` the bytes of a
    size-prefixed ParameterSet, stored 8-aligned as the nested buffer needs. Fields at their default
    (0) are left out, as the package does by default."""
    builder = flatbuffers.Builder(1024)
    changes = None
    if state_changes is not None:
        builder.Prep(8, len(state_changes))  # the vector's data lands 8-aligned
        changes = builder.CreateNumpyVector(numpy.frombuffer(state_changes, dtype="u1"))
    signal_offsets = []
    for semantic, arrays in signals:
        array_offsets = [keyed_table(builder, key, _variant_array(builder, *array)) for key, array in arrays]
        signal_offsets.append(keyed_table(builder, semantic, offsets_vector(builder, array_offsets)))
    signals_at = offsets_vector(builder, signal_offsets)
    builder.StartObject(5)
    builder.PrependUint32Slot(0, sequence, 0)
    builder.PrependUint64Slot(1, timestamp, 0)
    builder.PrependUint32Slot(2, tag, 0)
    if changes is not None:
        builder.PrependUOffsetTRelativeSlot(3, changes, 0)
    builder.PrependUOffsetTRelativeSlot(4, signals_at, 0)
    if size_prefixed:
        builder.FinishSizePrefixed(builder.EndObject())
    else:
        builder.Finish(builder.EndObject())
    return bytes(builder.Output())


def _overlapping_strings(builder, count):
    """`count` strings that all lie in one region: string i starts 4 i bytes in and runs to the
    region's one final zero byte (each string's length field is the previous one's content). Gives
    their offsets and the strings as bytes."""
    words = [4 * (count - 1 - i) for i in range(count)]
    content = struct.pack("<%dI" % (count - 1), *words[1:])
    region = builder.CreateString(content)  # its length field is word 0
    return [region - 4 * i for i in range(count)], [content[4 * i:] for i in range(count)]


def _string_array(builder, string_offsets):
    """A String VariantArray table whose data vector holds `string_offsets` as given, without shape."""
    strings_at = offsets_vector(builder, string_offsets)
    builder.StartObject(12)
    builder.PrependUint16Slot(0, 7, 0)  # String
    builder.PrependUOffsetTRelativeSlot(9, strings_at, 0)
    return builder.EndObject()


def _one_string_array_frame(builder, string_offsets, sequence, timestamp, size_prefixed):
    array = _string_array(builder, string_offsets)
    signal = keyed_table(builder, 8, offsets_vector(builder, [keyed_table(builder, 9, array)]))
    signals_at = offsets_vector(builder, [signal])
    builder.StartObject(5)
    builder.PrependUint32Slot(0, sequence, 0)
    builder.PrependUint64Slot(1, timestamp, 0)
    builder.PrependUOffsetTRelativeSlot(4, signals_at, 0)
    if size_prefixed:
        builder.FinishSizePrefixed(builder.EndObject())
    else:
        builder.Finish(builder.EndObject())
    return bytes(builder.Output())


def overlapping_strings_frame(count, sequence=5, timestamp=0x1122334455667788, size_prefixed=False):
    """A SignalFrame finished with Finish() (FinishSizePrefixed() with `size_prefixed`) whose one
    String array (signal 8, array 9) holds `count` strings that all lie in one region: string i
    starts 4 i bytes in and runs to the region's one final zero byte (each string's length field is
    the previous one's content). Its timestamp is 8-aligned from the first byte. Also gives the
    strings as bytes."""
    builder = flatbuffers.Builder(1024)
    string_offsets, strings = _overlapping_strings(builder, count)
    return _one_string_array_frame(builder, string_offsets, sequence, timestamp, size_prefixed), strings


def repeated_string_frame(count, text, sequence=5, size_prefixed=True):
    """A SignalFrame whose one String array (signal 8, array 9) holds `count` offsets that all lead
    to one string `text` (bytes), as the package writes a reused offset."""
    builder = flatbuffers.Builder(1024)
    shared = builder.CreateString(text)
    return _one_string_array_frame(builder, [shared] * count, sequence, 0, size_prefixed)


def strings_frame(texts, sequence=5, size_prefixed=True):
    """A SignalFrame whose one String array (signal 8, array 9) holds `texts` (bytes), each written
    once, apart from the others."""
    builder = flatbuffers.Builder(1024)
    string_offsets = [builder.CreateString(text) for text in texts]
    return _one_string_array_frame(builder, string_offsets, sequence, 0, size_prefixed)


def overlapping_strings_set(count, section=11, parameter=21):
    """A size-prefixed ParameterSet whose one parameter holds the `count` strings of
    overlapping_strings_frame. Also gives the strings as bytes."""
    builder = flatbuffers.Builder(1024)
    string_offsets, strings = _overlapping_strings(builder, count)
    values = _string_array(builder, string_offsets)
    sections = offsets_vector(builder, [keyed_table(builder, section, offsets_vector(builder, [keyed_table(builder, parameter,
                                                                                                values)]))])
    builder.StartObject(2)
    builder.PrependUOffsetTRelativeSlot(0, sections, 0)
    builder.FinishSizePrefixed(builder.EndObject())
    return bytes(builder.Output()), strings


def frame_file(path, bodies):
    """Writes `bodies` as the simulated targets read them: each a u32 length and the bytes."""
    with open(path, "wb") as out:
        for body in bodies:
            out.write(struct.pack("<I", len(body)) + body)


# ---- reading, with the `flatbuffers` package's Table: every field as stored --------------------

# Element size of each data vector of a VariantArray by its slot (type + 2); slot 9 holds strings.
_ITEM_SIZE = {2: 1, 3: 4, 4: 4, 5: 4, 6: 8, 7: 8, 8: 1, 10: 2, 11: 2}


def _position(table, slot):
    """Absolute position of field `slot` of `table`, 0 when the field is absent."""
    offset = table.Offset(4 + 2 * slot)
    return table.Pos + offset if offset else 0


def _scalar(table, slot, flags):
    at = _position(table, slot)
    return table.Get(flags, at) if at else 0


def _vector_bytes(table, slot, item_size):
    """The raw bytes of vector field `slot`, None when absent."""
    at = _position(table, slot)
    if not at:
        return None
    start, count = table.Vector(at - table.Pos), table.VectorLen(at - table.Pos)
    return bytes(table.Bytes[start:start + count * item_size])


def _child(table, slot, read):
    at = _position(table, slot)
    return read(Table(table.Bytes, table.Indirect(at))) if at else None


def _tables(table, slot, read):
    """The tables of vector field `slot`, each read with `read`; None when absent."""
    at = _position(table, slot)
    if not at:
        return None
    start, count = table.Vector(at - table.Pos), table.VectorLen(at - table.Pos)
    return [read(Table(table.Bytes, table.Indirect(start + 4 * i))) for i in range(count)]


def _variant(table):
    data = {}
    for slot in range(2, 12):
        if slot == 9:
            at = _position(table, 9)
            if at:
                start, count = table.Vector(at - table.Pos), table.VectorLen(at - table.Pos)
                data[9] = [bytes(table.String(start + 4 * i)) for i in range(count)]
        else:
            values = _vector_bytes(table, slot, _ITEM_SIZE[slot])
            if values is not None:
                data[slot] = values
    shape = _vector_bytes(table, 1, 2)
    return {"type": _scalar(table, 0, number_types.Uint16Flags),
            "shape": None if shape is None else list(struct.unpack("<%dH" % (len(shape) // 2), shape)),
            "data": data}


def _keyed(read_content, content_slot):
    def read(table):
        return {"id": _scalar(table, 0, number_types.Uint32Flags), "content": read_content(table, content_slot)}
    return read


_parameter = _keyed(lambda table, slot: _child(table, slot, _variant), 1)
_section = _keyed(lambda table, slot: _tables(table, slot, _parameter), 1)
_signal_array = _keyed(lambda table, slot: _child(table, slot, _variant), 1)
_signal = _keyed(lambda table, slot: _tables(table, slot, _signal_array), 1)


def read_parameter_set(data):
    """A size-prefixed ParameterSet as stored: {"semantic", "sections"}; a section or parameter is
    {"id", "content"}, content None where the field is absent; values as read_frame's arrays."""
    buf = bytes(data)
    root = Table(buf, 4 + struct.unpack_from("<I", buf, 4)[0])
    return {"semantic": _scalar(root, 1, number_types.Uint32Flags), "sections": _tables(root, 0, _section)}


def read_frame(data):
    """A size-prefixed SignalFrame as stored, read without the project's code: {"sequence_number",
    "timestamp", "tag": int (0 when absent), "state_changes": bytes | None, "signals": [signal] |
    None}; a signal is {"id", "content": [array] | None}, an array {"id", "content": variant |
    None}, a variant {"type": int, "shape": [int] | None, "data": {slot: bytes, or [bytes] for the
    strings of slot 9}} holding the data vectors present."""
    buf = bytes(data)
    root = Table(buf, 4 + struct.unpack_from("<I", buf, 4)[0])
    return {"sequence_number": _scalar(root, 0, number_types.Uint32Flags),
            "timestamp": _scalar(root, 1, number_types.Uint64Flags),
            "tag": _scalar(root, 2, number_types.Uint32Flags),
            "state_changes": _vector_bytes(root, 3, 1),
            "signals": _tables(root, 4, _signal)}
