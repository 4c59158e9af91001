"""How the host stores a frame a target finished without a size prefix (a service source's run
stream), checked on frames written by the `flatbuffers` package and read back with it: whatever
parts the frame's references share, the stored frame is the body behind a size and a root offset
of its own, never more than 16 bytes larger, with every value as written."""
import struct

import flatbuffers
import pytest
from flatbuffers.table import Table

import _corvane_testing as testing
from flatbuffers_frames import overlapping_strings_frame


def _field(table, slot):
    """Position of field `slot` of `table`, 0 when absent."""
    offset = table.Offset(4 + 2 * slot)
    return table.Pos + offset if offset else 0


def _child(table, slot):
    return Table(table.Bytes, table.Indirect(_field(table, slot)))


def _tables(table, slot):
    at = _field(table, slot)
    start, count = table.Vector(at - table.Pos), table.VectorLen(at - table.Pos)
    return [Table(table.Bytes, table.Indirect(start + 4 * i)) for i in range(count)]


def read_frame(stored):
    """(sequence, timestamp, tag, [strings of signal 8 / array 9]) of a size-prefixed frame."""
    assert struct.unpack_from("<I", stored)[0] == len(stored) - 4
    buf = bytearray(stored)
    frame = Table(buf, 4 + struct.unpack_from("<I", buf, 4)[0])
    values = [frame.Get(flatbuffers.number_types.Uint32Flags, _field(frame, 0)),
              frame.Get(flatbuffers.number_types.Uint64Flags, _field(frame, 1)),
              frame.Get(flatbuffers.number_types.Uint32Flags, _field(frame, 2)) if _field(frame, 2) else 0]
    [signal] = _tables(frame, 4)
    [signal_array] = _tables(signal, 1)
    assert signal.Get(flatbuffers.number_types.Uint32Flags, _field(signal, 0)) == 8
    assert signal_array.Get(flatbuffers.number_types.Uint32Flags, _field(signal_array, 0)) == 9
    array = _child(signal_array, 1)
    at = _field(array, 9) - array.Pos
    start, count = array.Vector(at), array.VectorLen(at)
    strings = [array.String(start + 4 * i) for i in range(count)]
    return values + [strings]


@pytest.mark.parametrize("count", [2, 64, 1024, 8192])
def test_strings_that_share_their_bytes_are_stored_within_16_bytes_of_the_body(count):
    body, strings = overlapping_strings_frame(count)
    stored = testing.stored_frame(body)
    assert stored is not None
    assert len(stored) <= len(body) + 16
    sequence, timestamp, tag, read = read_frame(stored)
    assert (sequence, timestamp, tag) == (5, 0x1122334455667788, 0)
    assert read == strings


def test_a_body_that_is_no_frame_is_refused():
    body, _ = overlapping_strings_frame(64)
    assert testing.stored_frame(body[:-8]) is None
