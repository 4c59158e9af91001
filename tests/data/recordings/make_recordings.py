#!/usr/bin/env python3
"""Writes the small recordings in this folder, one per format, with numpy and struct only.

The flatbuffers ("signalframe" and "radarframe" records) are laid out by hand from the documented
tables, front to back, so that the C++ reader is checked against a writer that shares no code
with it. Run from anywhere; the files land beside this script:

    python3 tests/data/recordings/make_recordings.py

Contents (what the tests expect):
  signalframe.bin     5 frames: sequence i, time stamp 1000 + 10 i, signal 0x5AF51478 with one
                      Float array 0x781AC48B of shape [2, 4], values 100 i + 0.5 k (k = 0..7)
  baseband_iq.bin     3 records, bins 3, 3, 5: counter 7 + r, bin length 0.0714, range offset
  baseband_float.bin  0.25 r, I[k] = r + k / 8, Q[k] = -(r + k / 8); 24- and 44-byte headers
  radarframe.bin      2 records: counter 500 + r, time stamp 1700000000000 + 100 r, two BBIQ
                      sub-frames m of 36 bins: first[k] = 1000 m + k + 0.5 + r, second[k] = -first[k]

signal_frame() and baseband() also take values of the caller's choice, and wren_frame() writes
multi-channel frames for the raw-buffer mode: the Python tests import this module to write
recordings of their own.
"""
import os
import struct

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


class Flatbuffer:
    """A size-prefixed flatbuffer written front to back: parents first, children patched in.
    `prefixed=False`: the same without the size, aligned from the root offset on, as a flatbuffers
    builder's Finish() leaves it."""

    def __init__(self, prefixed=True):
        self.prefix = 4 if prefixed else 0
        self.b = bytearray(self.prefix + 4)  # size prefix, root offset

    def pad_to(self, position):
        self.b.extend(b"\0" * (position - len(self.b)))

    def align(self, n):
        self.pad_to(-(-len(self.b) // n) * n)

    def table(self, fields):
        """fields: [(slot, format, value)], format a struct code or 'off' (patched later).
        Returns (table position, {slot: position of the offset field})."""
        slots = max(slot for slot, _, _ in fields) + 1
        vt_len = 4 + 2 * slots
        # Inline layout relative to an 8-aligned table start, so relative alignment is absolute.
        layout, at = {}, 4
        for slot, fmt, _ in fields:
            size = 4 if fmt == "off" else struct.calcsize("<" + fmt)
            at = -(-at // size) * size
            layout[slot] = at
            at += size
        table_len = -(-at // 4) * 4
        start = -(-(len(self.b) + vt_len) // 8) * 8
        self.pad_to(start - vt_len)
        vtable = [vt_len, table_len] + [layout.get(s, 0) for s in range(slots)]
        self.b.extend(struct.pack("<%dH" % len(vtable), *vtable))
        assert len(self.b) == start
        self.b.extend(b"\0" * table_len)
        struct.pack_into("<i", self.b, start, vt_len)  # vtable sits right before the table
        offsets = {}
        for slot, fmt, value in fields:
            if fmt == "off":
                offsets[slot] = start + layout[slot]
            else:
                struct.pack_into("<" + fmt, self.b, start + layout[slot], value)
        return start, offsets

    def vector(self, fmt, values):
        size = struct.calcsize("<" + fmt)
        # Length 4-aligned, elements aligned to their size.
        self.align(4)
        while (len(self.b) + 4) % max(size, 4) != 0:
            self.b.extend(b"\0\0\0\0")
        at = len(self.b)
        self.b.extend(struct.pack("<I", len(values)))
        self.b.extend(np.asarray(values, dtype="<" + fmt).tobytes())
        return at

    def offset_vector(self, count):
        self.align(4)
        at = len(self.b)
        self.b.extend(struct.pack("<I", count) + b"\0" * (4 * count))
        return at, [at + 4 + 4 * i for i in range(count)]

    def point(self, field, target):
        assert target > field
        struct.pack_into("<I", self.b, field, target - field)

    def finish(self, root):
        self.align(8)  # the next record of the file starts aligned, as the frame builder leaves it
        if self.prefix:
            struct.pack_into("<I", self.b, 0, len(self.b) - 4)
        struct.pack_into("<I", self.b, self.prefix, root - self.prefix)
        return bytes(self.b)


def signal_frame(i, values=None, timestamp=None, prefixed=True, shape=(2, 4)):
    """Frame i; `values` (8 float32, or as many as `shape` holds) and `timestamp` replace the
    defaults; `prefixed=False` lays it out without the size prefix."""
    fb = Flatbuffer(prefixed)
    stamp = 1000 + 10 * i if timestamp is None else timestamp
    frame, f = fb.table([(0, "I", i), (1, "Q", stamp), (4, "off", None)])
    signals, slots = fb.offset_vector(1)
    fb.point(f[4], signals)
    signal, s = fb.table([(0, "I", 0x5AF51478), (1, "off", None)])
    fb.point(slots[0], signal)
    arrays, aslots = fb.offset_vector(1)
    fb.point(s[1], arrays)
    sarray, sa = fb.table([(0, "I", 0x781AC48B), (1, "off", None)])
    fb.point(aslots[0], sarray)
    # VariantArray: type (slot 0, ushort Float = 3), shape (1), data_float (5)
    varray, va = fb.table([(0, "H", 3), (1, "off", None), (5, "off", None)])
    fb.point(sa[1], varray)
    fb.point(va[1], fb.vector("H", list(shape)))
    fb.point(va[5], fb.vector("f", 100 * i + 0.5 * np.arange(8) if values is None else values))
    return fb.finish(frame)


def baseband(float_header, r, bins, samples=None):
    """Record r; `samples` (2 bins float32, I then Q) replace the default values."""
    header = struct.pack("<IIf", 7 + r, bins, 0.0714)
    header += b"\xee" * (12 if float_header else 8) + struct.pack("<f", 0.25 * r)
    if float_header:
        header += b"\xee" * 16
    if samples is not None:
        return header + np.asarray(samples, dtype="<f4").tobytes()
    i = (r + np.arange(bins) / 8).astype("<f4")
    return header + i.tobytes() + (-i).tobytes()


def wren_frame(i, rf_bits, tx_mask, rx_mask):
    """Frame i with the multi-channel signal 0x5DF51931: RF Float [1, m] given as uint32 bit
    patterns, Tx and Rx mask words (UInt32 [1]); arrays ascending by id."""
    fb = Flatbuffer()
    frame, f = fb.table([(0, "I", i), (1, "Q", 1000 + 10 * i), (4, "off", None)])
    signals, slots = fb.offset_vector(1)
    fb.point(f[4], signals)
    signal, s = fb.table([(0, "I", 0x5DF51931), (1, "off", None)])
    fb.point(slots[0], signal)
    arrays, aslots = fb.offset_vector(3)
    fb.point(s[1], arrays)
    rf_bits = np.asarray(rf_bits, dtype="<u4")
    contents = [(0x17F316EF, 1, 3, [rx_mask], [1]),  # UInt32 in data_uint32 (slot 3)
                (0x3E8DB7E1, 3, 5, rf_bits.view("<f4"), [1, len(rf_bits)]),  # Float in data_float (slot 5)
                (0x430CD721, 1, 3, [tx_mask], [1])]
    for slot, (array_id, type_, data_slot, values, shape) in zip(aslots, contents):
        sarray, sa = fb.table([(0, "I", array_id), (1, "off", None)])
        fb.point(slot, sarray)
        varray, va = fb.table([(0, "H", type_), (1, "off", None), (data_slot, "off", None)])
        fb.point(sa[1], varray)
        fb.point(va[1], fb.vector("H", shape))
        fb.point(va[data_slot], fb.vector("f" if type_ == 3 else "I", values))
    return fb.finish(frame)


def radar_frame(r):
    fb = Flatbuffer()
    frame, f = fb.table([(0, "I", 500 + r), (1, "Q", 1700000000000 + 100 * r), (5, "off", None)])
    subs, slots = fb.offset_vector(2)
    fb.point(f[5], subs)
    for m in range(2):
        bbiq, b = fb.table([(0, "I", 0), (1, "I", 0), (2, "off", None), (3, "off", None)])
        fb.point(slots[m], bbiq)
        first = 1000 * m + np.arange(36) + 0.5 + r
        fb.point(b[2], fb.vector("f", first))
        fb.point(b[3], fb.vector("f", -first))
    return fb.finish(frame)


def main():
    with open(os.path.join(HERE, "signalframe.bin"), "wb") as out:
        for i in range(5):
            out.write(signal_frame(i))
    for name, float_header in (("baseband_iq.bin", False), ("baseband_float.bin", True)):
        with open(os.path.join(HERE, name), "wb") as out:
            for r, bins in enumerate((3, 3, 5)):
                out.write(baseband(float_header, r, bins))
    with open(os.path.join(HERE, "radarframe.bin"), "wb") as out:
        for r in range(2):
            out.write(radar_frame(r))


if __name__ == "__main__":
    main()
