#!/usr/bin/env python3
"""Writes the presence sensor's test data in this folder with struct only: configuration blobs laid
out by hand from the blob's field tables (tarnbench/tarn_configuration.h), recorded frames for the
simulator, and the FNV-1a hash of every blob, so that the C++ readers are checked against a writer
that shares no code with them. Run from anywhere; the files land beside this script:

    python3 tests/data/tarnbench/make_tarnbench_data.py

Blobs (config_*.bin): the container "u32 root offset | v004 | tables", tables written front to back
(parents first, offsets patched once the child is placed), every scalar at its natural alignment.
  config_v004.bin               the base: 3 parameter sets (default 2), register table mode 1 with
                                A = [10, 20, 30], B = [1, 2, 3], time-domain detector, no filter
  config_identifier_v003.bin    bytes 4-7 "v003"
  config_root_zero.bin          root offset 0
  config_default_set5.bin       default set 5 of 3
  config_threshold_sizes.bin    threshold vectors of 18, 18, 18, 18, 18 and 17 elements
  config_ten_thresholds.bin     threshold vectors of 10 elements
  config_long_thresholds.bin    threshold vectors of 20 elements
  config_register_mode0.bin     register table mode 0
  config_table_b_short.bin      mode 1 with B shorter than A
  config_one_sweep.bin          root field 3 with one sweep table
  config_four_tail.bin          root field 4 with four tables
  config_no_coefficients.bin    sensor field 39 absent
  config_no_min_doppler.bin     range-Doppler field 2 absent
  config_first_bin_18.bin       sensor field 21 = 18
  config_filter.bin             flags bit 0 (reporting filter), motion threshold 150 mm
  config_rf_mode.bin            flags bit 1 (RF measurement mode)
  config_quiet.bin              goes to "no presence" (state 2) at once and stays there
  config_wide_n.bin             N of 2->4 is 12 (the controller takes at most 8)
  config_lying_vector.bin       a threshold vector claiming 2^30 elements
  config_lying_offset.bin       the sensor-settings offset pointing past the end
  config_lying_vtable.bin       the root table's field-table offset pointing before the blob
  config_lying_field.bin        a sensor field offset past its table's size
hashes.txt: "<file> <FNV-1a-32 over the unsigned bytes, hex>" per blob.

frames.bin: 64 records of 320 bytes. Record f: block A (offset 28) and block B (offset 172), 18 bins
of 8 bytes (i16 I, i16 Q, then 4 filler bytes 0xA5); the rest of the record 0x5A. Block B: a static
reflection in bin 0 (I 6000, Q 2500), a target whose bin moves 4 -> 12 and back with phase steps,
small deterministic noise; block A the same target at half amplitude with another phase.
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def fnv1a32(data):
    h = 0x811C9DC5
    for byte in data:  # iterating bytes gives unsigned values
        h ^= byte
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def configuration_hash(blob):
    """The configuration hash: FNV-1a over the first (length mod 65536) bytes, 0 for no bytes."""
    return fnv1a32(blob[: len(blob) % 65536]) if blob else 0


class Blob:
    """A v004 blob written front to back. Fields: {number: (format, value)}, format a struct code,
    "table" (value: fields), "tables" (value: list of fields), or "vector:<code>" (value: list)."""

    def __init__(self, identifier=b"v004"):
        self.b = bytearray(struct.pack("<I", 0) + identifier)

    def align(self, n):
        self.b.extend(b"\0" * (-len(self.b) % n))

    def table(self, fields):
        """Places a table and its children; returns the table's position."""
        numbers = sorted(fields)
        vt_len = 4 + 2 * (numbers[-1] + 1 if numbers else 0)
        # Inline layout: soffset at 0, then each field at its natural alignment (offsets as 4).
        layout, at = {}, 4
        for n in numbers:
            fmt = fields[n][0]
            size = 4 if fmt in ("table", "tables") or fmt.startswith("vector") else struct.calcsize("<" + fmt)
            at = -(-at // size) * size
            layout[n] = (at, size)
            at += size
        table_len = -(-at // 4) * 4
        # The table starts 4-aligned right after its field-offset table.
        self.b.extend(b"\0" * (-(len(self.b) + vt_len) % 4))
        vtable_at = len(self.b)
        offsets = [layout[n][0] if n in layout else 0 for n in range(vt_len // 2 - 2)]
        self.b.extend(struct.pack("<%dH" % (2 + len(offsets)), vt_len, table_len, *offsets))
        start = len(self.b)
        self.b.extend(b"\0" * table_len)
        struct.pack_into("<i", self.b, start, start - vtable_at)
        pending = []
        for n in numbers:
            fmt, value = fields[n]
            slot = start + layout[n][0]
            if fmt in ("table", "tables") or fmt.startswith("vector"):
                pending.append((slot, fmt, value))
            else:
                struct.pack_into("<" + fmt, self.b, slot, value)
        for slot, fmt, value in pending:
            if fmt == "table":
                target = self.table(value)
            elif fmt == "tables":
                target = self.vector_of_tables(value)
            else:
                target = self.vector(fmt.split(":")[1], value)
            self.patch(slot, target)
        return start

    def vector(self, code, values):
        self.align(4)
        at = len(self.b)
        self.b.extend(struct.pack("<I%d%s" % (len(values), code), len(values), *values))
        return at

    def vector_of_tables(self, tables):
        self.align(4)
        at = len(self.b)
        self.b.extend(struct.pack("<I", len(tables)) + b"\0" * (4 * len(tables)))
        for i, fields in enumerate(tables):
            self.patch(at + 4 + 4 * i, self.table(fields))
        return at

    def patch(self, slot, target):
        struct.pack_into("<I", self.b, slot, target - slot)

    def finish(self, root_fields, root_zero=False):
        root = self.table(root_fields)
        struct.pack_into("<I", self.b, 0, 0 if root_zero else root)
        self.align(4)
        return bytes(self.b)


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def threshold_rows(lengths, base):
    """Set fields 1-6 (rows 5..0): row r = field 6 - r holds base[r] + 10 k."""
    fields = {}
    for field in range(1, 7):
        row = 6 - field
        fields[field] = ("vector:H", [base[row] + 10 * k for k in range(lengths[field - 1])])
    return fields


def parameter_set(zone, thresholds, lengths=(18,) * 6, mn=None):
    mn = mn or {}
    fields = {0: ("B", zone)}
    fields.update(threshold_rows(lengths, thresholds))
    # 3->2 (u16), 4->2, 3->3 M, 4->3 M, 3->3 N, 4->3 N, 4->4 N, 4->4 M
    values = {7: ("H", mn.get("m32", 6)), 8: ("H", mn.get("n32", 8)), 9: ("B", mn.get("m42", 6)),
              10: ("B", mn.get("n42", 8)), 11: ("B", 1), 12: ("B", 2), 13: ("B", 2), 14: ("B", 4), 15: ("B", 2),
              16: ("B", 1)}
    fields.update(values)
    return fields


# M and N of 1->2, 1->3, 1->4, 2->3, 2->4, 3->4 (sensor fields 24-29 and 31-36).
BASE_M = [8, 2, 3, 2, 3, 3]
BASE_N = [10, 3, 4, 3, 4, 4]
# Range windows (m): per state 1-4, into state 3 then into state 4.
WINDOWS = {s: ((-0.5, 3.0), (-0.5, 3.0)) for s in range(1, 5)}


def sensor_settings(first_bin=2, table_mode=1, a=(10, 20, 30), b=(1, 2, 3), coefficients=True, m=None, n=None,
                    windows=None):
    fields = {
        0: ("f", 11.29), 1: ("f", -45.0), 2: ("B", 7), 3: ("B", 9),
        4: ("B", 0x11), 5: ("B", 0x22), 6: ("B", 0x33), 7: ("B", 0x44), 8: ("B", 0x55),
        9: ("B", 3), 10: ("B", 5), 11: ("B", 0x77), 12: ("B", 6), 13: ("B", table_mode),
        14: ("vector:B", list(a)), 15: ("vector:B", list(b)), 16: ("H", 0x1234), 17: ("H", 0x00AB), 18: ("B", 2),
        20: ("B", 0xA0), 21: ("B", first_bin), 23: ("B", 1), 40: ("B", 13),
    }
    for t, value in enumerate(m or BASE_M):
        fields[24 + t] = ("B", value)
    for t, value in enumerate(n or BASE_N):
        fields[31 + t] = ("B", value)
    if coefficients:
        fields[39] = ("vector:I", [f32_bits(0.5), f32_bits(0.25)])
    for s in range(1, 5):
        (min3, max3), (min4, max4) = (windows or WINDOWS)[s]
        low = 41 + 2 * (s - 1)
        fields[low] = ("I", f32_bits(min3))
        fields[low + 8] = ("I", f32_bits(max3))
        fields[low + 1] = ("I", f32_bits(min4))
        fields[low + 9] = ("I", f32_bits(max4))
    return fields


def sweep(delay, b1, b2, b3, period):
    return {0: ("H", delay), 1: ("B", b1), 2: ("H", b2), 3: ("B", b3), 4: ("B", period)}


def config(identifier=b"v004", root_zero=False, default_set=2, sets=None, sensor=None, sweeps=None, tail=5,
           flags=0, motion=300, doppler=None):
    sets = sets if sets is not None else [
        parameter_set(6, [1000, 1500, 1200, 1700, 1400, 1900]),
        parameter_set(8, [2000, 2500, 2200, 2700, 2400, 2900]),
        parameter_set(10, [3000, 3500, 3200, 3700, 3400, 3900]),
    ]
    root = {
        0: ("tables", sets),
        1: ("B", default_set),
        2: ("table", sensor if sensor is not None else sensor_settings()),
        3: ("tables", sweeps if sweeps is not None else [sweep(120, 0x31, 0x3233, 0x34, 100),
                                                         sweep(140, 0x41, 0x4243, 0x44, 200)]),
        4: ("tables", [{0: ("B", 0xEE), 1: ("B", 0x61 + k)} for k in range(tail)]),
        5: ("I", flags),
        7: ("table", doppler if doppler is not None else {
            0: ("vector:B", [1, 1]), 1: ("I", 3), 2: ("vector:f", [0.5, -1.0]), 3: ("vector:f", [1.5, -0.25])}),
        8: ("i", motion),
    }
    return Blob(identifier).finish(root, root_zero)


def lying(blob, where, value, fmt="<I"):
    out = bytearray(blob)
    struct.pack_into(fmt, out, where, value)
    return bytes(out)


def find_vector(blob, values, code="H"):
    """The position of the count of a vector holding `values`."""
    needle = struct.pack("<I%d%s" % (len(values), code), len(values), *values)
    at = blob.find(needle)
    assert at >= 0
    return at


def blobs():
    out = {}
    base = config()
    out["config_v004.bin"] = base
    out["config_identifier_v003.bin"] = config(identifier=b"v003")
    out["config_root_zero.bin"] = config(root_zero=True)
    out["config_default_set5.bin"] = config(default_set=5)
    out["config_threshold_sizes.bin"] = config(sets=[parameter_set(8, [100] * 6, lengths=(18, 18, 18, 18, 18, 17))])
    out["config_ten_thresholds.bin"] = config(default_set=1, sets=[parameter_set(8, [100, 200, 300, 400, 500, 600],
                                                                                 lengths=(10,) * 6)])
    out["config_long_thresholds.bin"] = config(default_set=1, sets=[parameter_set(8, [100] * 6, lengths=(20,) * 6)])
    out["config_register_mode0.bin"] = config(sensor=sensor_settings(table_mode=0))
    out["config_table_b_short.bin"] = config(sensor=sensor_settings(b=(1, 2)))
    out["config_one_sweep.bin"] = config(sweeps=[sweep(120, 1, 2, 3, 100)])
    out["config_four_tail.bin"] = config(tail=4)
    out["config_no_coefficients.bin"] = config(sensor=sensor_settings(coefficients=False))
    out["config_no_min_doppler.bin"] = config(doppler={0: ("vector:B", [1, 1]), 3: ("vector:f", [1.5, -0.25])})
    out["config_first_bin_18.bin"] = config(sensor=sensor_settings(first_bin=18))
    out["config_filter.bin"] = config(flags=1, motion=150)
    out["config_rf_mode.bin"] = config(flags=2)
    # 1->2 after one absent frame of one, into presence never (M above N); windows out of reach, so
    # that every frame counts as absent.
    far = {s: ((10.0, 20.0), (10.0, 20.0)) for s in range(1, 5)}
    out["config_quiet.bin"] = config(sensor=sensor_settings(m=[1, 9, 9, 9, 9, 9], n=[1, 1, 1, 1, 1, 1], windows=far))
    out["config_wide_n.bin"] = config(sensor=sensor_settings(n=[10, 3, 4, 3, 12, 4]))
    # Lies: a threshold vector's count, the sensor offset, the root's field table, a field offset.
    first_row = [1000 + 10 * k for k in range(18)]  # set 1's field 6 (row 0)
    out["config_lying_vector.bin"] = lying(base, find_vector(base, first_row), 1 << 30)
    root = struct.unpack_from("<I", base, 0)[0]
    root_vtable = root - struct.unpack_from("<i", base, root)[0]
    sensor_slot = root + struct.unpack_from("<H", base, root_vtable + 4 + 2 * 2)[0]
    out["config_lying_offset.bin"] = lying(base, sensor_slot, len(base) + 100 - sensor_slot)
    out["config_lying_vtable.bin"] = lying(base, root, root + 64, "<i")
    sensor = sensor_slot + struct.unpack_from("<I", base, sensor_slot)[0]
    sensor_vtable = sensor - struct.unpack_from("<i", base, sensor)[0]
    table_size = struct.unpack_from("<H", base, sensor_vtable + 2)[0]
    out["config_lying_field.bin"] = lying(base, sensor_vtable + 4 + 2 * 21, table_size, "<H")
    return out


def frames(count=64):
    """Recorded frames for the simulator (see the module text)."""
    out = bytearray()
    for f in range(count):
        record = bytearray(b"\x5a" * 320)
        target = 4 + (f // 4) % 9 if (f // 36) % 2 == 0 else 12 - (f // 4) % 9
        for block, (offset, scale, phase0) in enumerate(((28, 0.5, 1.1), (172, 1.0, 0.0))):
            for k in range(18):
                noise_i = ((f * 131 + k * 71 + block * 17) % 61) - 30
                noise_q = ((f * 97 + k * 53 + block * 29) % 53) - 26
                i, q = noise_i, noise_q
                if k == 0:
                    i += 6000
                    q += 2500
                if k == target:
                    phase = phase0 + 0.9 * f
                    i += int(round(3000 * scale * math.cos(phase)))
                    q += int(round(3000 * scale * math.sin(phase)))
                struct.pack_into("<hh4s", record, offset + 8 * k, i, q, b"\xa5" * 4)
        out.extend(record)
    return bytes(out)


def main():
    written = blobs()
    for name, data in written.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
    with open(os.path.join(HERE, "hashes.txt"), "w") as f:
        for name in sorted(written):
            f.write("%s %08x\n" % (name, configuration_hash(written[name])))
    with open(os.path.join(HERE, "frames.bin"), "wb") as f:
        f.write(frames())


if __name__ == "__main__":
    main()
