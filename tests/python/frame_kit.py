"""Descriptions of frames and parameter sets for _corvane_testing, and independent references."""
import struct

# VariantType numbers of the schema.
BOOL, UINT32, INT32, FLOAT, DOUBLE, COMPLEX_FLOAT, BINARY, STRING, UINT16, INT16 = range(10)

# struct format of one element of each numeric type.
PACK = {BOOL: "B", UINT32: "I", INT32: "i", FLOAT: "f", DOUBLE: "d", COMPLEX_FLOAT: "ff",
        BINARY: "B", UINT16: "H", INT16: "h"}

ID_ABC = 440920331  # Fnv1a32("abc") = 0x1A47E90B


def fnv1a32(text):
    """FNV-1a over the UTF-8 bytes, each taken as a signed byte, up to the first NUL."""
    h = 0x811C9DC5
    for byte in text.encode("utf-8"):
        if byte == 0:
            break
        h ^= (byte - 256 if byte >= 128 else byte) & 0xFFFFFFFF
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def numeric(type_, values, shape=None):
    """A VariantArray description holding `values` (flat; complex values as pairs flattened)."""
    desc = {"type": type_, "data": struct.pack("<%d%s" % (len(values), PACK[type_][0]), *values)}
    if shape is not None:
        desc["shape"] = list(shape)
    return desc


def strings(texts, shape=None):
    desc = {"type": STRING, "data": [t if isinstance(t, bytes) else t.encode() for t in texts]}
    if shape is not None:
        desc["shape"] = list(shape)
    return desc


def frame_of(array, signal=ID_ABC, array_id=5, **fields):
    """A frame with one signal holding one array."""
    frame = dict(fields)
    frame["signals"] = [{"semantic": signal, "arrays": [{"semantic": array_id, "array": array}]}]
    return frame


def records_of(data):
    """The size-prefixed records of a "signalframe" file, each with its prefix."""
    records, at = [], 0
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "little")
        records.append(data[at:at + 4 + length])
        at += 4 + length
    return records
