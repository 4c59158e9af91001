#!/usr/bin/env python3
"""Writes a configuration blob ("v004") of the presence sensor, the file "TreviUsbFeed" reads as its
`CalibrationFilePath`: `python3 make_sensor_config.py [out.bin]` (default sensor_config.bin).

The layout (tarnbench/tarn_configuration.h): bytes 0-3 the u32 offset of the root table, bytes 4-7
"v004", then tables and vectors in the flatbuffers binary layout (little-endian; a table starts
with the i32 distance back to its field-offset table, "u16 size of that table, u16 size of the
table, u16 offset per field"; a field holding a table or vector holds the u32 distance from itself
to it; a vector is a u32 count and the elements). Fields used here, numbered from 0:
  root      0 [parameter set]  1 u8 default set (1-based)  2 sensor settings  3 [sweep] (exactly 2)
            4 [table] (exactly 5, field 1 u8)  5 u32 flags  7 range-Doppler settings
            8 i32 default motion threshold (mm)
  sensor    0 f32 bin length (cm)  1 f32 range offset (cm)  2-12 u8 registers  13 u8 register-table
            mode  14, 15 [u8] register tables A, B  16, 17 u16 registers  18 u8 register
            20, 21, 23 u8 (21: first bin of the detection zone, below 18)  24-29 M and 31-36 N (u8)
            of the state transitions 1->2, 1->3, 1->4, 2->3, 2->4, 3->4  39 [u32] two track filter
            coefficients  40 u8  41-56 u32 range windows (metres); both as float32 bit patterns
  sweep     0 u16 delay  1 u8  2 u16  3 u8  4 u8 timer period (ms)
  set       0 u8 detection-zone bins  1-6 [u16] threshold rows 5..0 (equal lengths, at most 18)
            7-16 M and N of the transitions 3->2, 4->2, 3->3, 4->3, 4->4
  doppler   0 [u8] detector types  1 u32 fill-up power scale  2, 3 [f32] min and max Doppler (Hz)
The values below are an example's, not a real sensor's: a real sensor comes with its own blob.
"""
import struct
import sys


class Blob:
    """A blob written front to back. Fields: {number: (format, value)}; format a struct code,
    "table" (value: fields), "tables" (value: list of fields) or "vector:<code>" (value: list)."""

    def __init__(self):
        self.b = bytearray(struct.pack("<I", 0) + b"v004")

    def align(self, n):
        self.b.extend(b"\0" * (-len(self.b) % n))

    def table(self, fields):
        numbers = sorted(fields)
        offsets_size = 4 + 2 * (numbers[-1] + 1)
        layout, at = {}, 4
        for n in numbers:
            code = fields[n][0]
            size = 4 if code in ("table", "tables") or code.startswith("vector") else struct.calcsize("<" + code)
            at = -(-at // size) * size
            layout[n] = at
            at += size
        table_size = -(-at // 4) * 4
        self.b.extend(b"\0" * (-(len(self.b) + offsets_size) % 4))
        offsets_at = len(self.b)
        entries = [layout.get(n, 0) for n in range(offsets_size // 2 - 2)]
        self.b.extend(struct.pack("<%dH" % (2 + len(entries)), offsets_size, table_size, *entries))
        start = len(self.b)
        self.b.extend(b"\0" * table_size)
        struct.pack_into("<i", self.b, start, start - offsets_at)
        later = []
        for n in numbers:
            code, value = fields[n]
            if code in ("table", "tables") or code.startswith("vector"):
                later.append((start + layout[n], code, value))
            else:
                struct.pack_into("<" + code, self.b, start + layout[n], value)
        for slot, code, value in later:
            if code == "table":
                target = self.table(value)
            elif code == "tables":
                target = self.tables(value)
            else:
                target = self.vector(code.split(":")[1], value)
            struct.pack_into("<I", self.b, slot, target - slot)
        return start

    def vector(self, code, values):
        self.align(4)
        at = len(self.b)
        self.b.extend(struct.pack("<I%d%s" % (len(values), code), len(values), *values))
        return at

    def tables(self, tables):
        self.align(4)
        at = len(self.b)
        self.b.extend(struct.pack("<I", len(tables)) + b"\0" * (4 * len(tables)))
        for i, fields in enumerate(tables):
            slot = at + 4 + 4 * i
            struct.pack_into("<I", self.b, slot, self.table(fields) - slot)
        return at

    def finish(self, root):
        struct.pack_into("<I", self.b, 0, self.table(root))
        self.align(4)
        return bytes(self.b)


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def parameter_set(zone_bins, thresholds):
    """Threshold row r (0 to 5, field 6 - r) holds thresholds[r] + 10 k over the 18 bins."""
    fields = {0: ("B", zone_bins)}
    for field in range(1, 7):
        fields[field] = ("vector:H", [thresholds[6 - field] + 10 * k for k in range(18)])
    fields.update({7: ("H", 6), 8: ("H", 8), 9: ("B", 6), 10: ("B", 8), 11: ("B", 1), 12: ("B", 2), 13: ("B", 2),
                   14: ("B", 4), 15: ("B", 2), 16: ("B", 1)})
    return fields


def sensor_settings():
    fields = {0: ("f", 11.29), 1: ("f", -45.0), 2: ("B", 7), 3: ("B", 9), 4: ("B", 0x11), 5: ("B", 0x22),
              6: ("B", 0x33), 7: ("B", 0x44), 8: ("B", 0x55), 9: ("B", 3), 10: ("B", 5), 11: ("B", 0x77),
              12: ("B", 6), 13: ("B", 1), 14: ("vector:B", [10, 20, 30]), 15: ("vector:B", [1, 2, 3]),
              16: ("H", 0x1234), 17: ("H", 0x00AB), 18: ("B", 2), 20: ("B", 0xA0), 21: ("B", 2), 23: ("B", 1),
              39: ("vector:I", [f32_bits(0.5), f32_bits(0.25)]), 40: ("B", 13)}
    for t, (m, n) in enumerate(zip([8, 2, 3, 2, 3, 3], [10, 3, 4, 3, 4, 4])):
        fields[24 + t], fields[31 + t] = ("B", m), ("B", n)
    for s in range(4):  # per state 1-4: the windows into state 3 and into state 4, -0.5 m to 3 m
        fields[41 + 2 * s] = fields[42 + 2 * s] = ("I", f32_bits(-0.5))
        fields[49 + 2 * s] = fields[50 + 2 * s] = ("I", f32_bits(3.0))
    return fields


def configuration():
    def sweep(delay, b1, b2, b3, period):
        return {0: ("H", delay), 1: ("B", b1), 2: ("H", b2), 3: ("B", b3), 4: ("B", period)}

    root = {
        0: ("tables", [parameter_set(6, [1000, 1500, 1200, 1700, 1400, 1900]),
                       parameter_set(8, [2000, 2500, 2200, 2700, 2400, 2900]),
                       parameter_set(10, [3000, 3500, 3200, 3700, 3400, 3900])]),
        1: ("B", 2),
        2: ("table", sensor_settings()),
        3: ("tables", [sweep(120, 0x31, 0x3233, 0x34, 100), sweep(140, 0x41, 0x4243, 0x44, 200)]),
        4: ("tables", [{0: ("B", 0xEE), 1: ("B", 0x61 + k)} for k in range(5)]),
        5: ("I", 0),
        7: ("table", {0: ("vector:B", [1, 1]), 1: ("I", 3), 2: ("vector:f", [0.5, -1.0]),
                      3: ("vector:f", [1.5, -0.25])}),
        8: ("i", 300),
    }
    return Blob().finish(root)


if __name__ == "__main__":
    path = sys.argv[1] if len(sys.argv) > 1 else "sensor_config.bin"
    with open(path, "wb") as out:
        out.write(configuration())
