#!/usr/bin/env python3
"""Writes the small Wren (BA22) firmware images in this folder with struct only, from the documented
layout, so that the C++ image reader and uploader are checked against a writer that shares no code
with them. Run from anywhere; the files land beside this script (or in the folder given):

    python3 tests/data/firmware/make_firmware.py [folder]

Current format, big-endian: DE AD CA FE, hash (4), partition count (1), version (1), 2 unused bytes,
then per partition address (4) and size (4), then the partitions' bytes in table order.
Legacy format: no magic; the start address is the little-endian u32 of bytes 2..5 with the bits of
each byte reversed.

Partition bytes are payload(seed, n)[k] = (seed + 7 k) mod 256.

Contents (what the tests expect):
  two_partitions.bin   hash 0x12345678; (0x08000000, 16 bytes, seed 1), (0x20001000, 8 bytes, seed 2):
                       data at offsets 28 and 44; 52 bytes
  one_partition.bin    hash 0; (0x08000100, 6000 bytes, seed 3): more than one bus chunk
  header_only.bin      count 1, version 1, no table: 12 bytes
  count_zero.bin       count 0, version 1, 4 payload bytes
  version_two.bin      count 1, version 2, (0x10000000, 4 bytes, seed 4)
  past_the_end.bin     count 2: (0x10000000, 16), (0x10000100, 100), but only 24 payload bytes
  legacy_high.bin      32 bytes, seed 5, bytes 2..5 = 00 00 00 08: start 0x10000000
  legacy_low.bin       32 bytes, seed 6, bytes 2..5 = 00 00 00 10: start 0x08000000
  legacy_bad.bin       32 bytes, seed 7, start 0x10010000 (bytes 2..5 = 00 00 80 08)
"""
import os
import struct
import sys

MAGIC = bytes([0xDE, 0xAD, 0xCA, 0xFE])


def payload(seed, n):
    return bytes((seed + 7 * k) % 256 for k in range(n))


def current(partitions, hash_value=0, version=1, count=None, data=None):
    """partitions: [(address, size, seed)]; data replaces the concatenated payloads when given."""
    count = len(partitions) if count is None else count
    out = MAGIC + struct.pack(">IBBH", hash_value, count, version, 0)
    for address, size, _ in partitions:
        out += struct.pack(">II", address, size)
    if data is None:
        data = b"".join(payload(seed, size) for _, size, seed in partitions)
    return out + data


def reverse_bits(byte):
    return int("{:08b}".format(byte)[::-1], 2)


def legacy(start, seed, n=32):
    body = bytearray(payload(seed, n))
    body[2:6] = bytes(reverse_bits(b) for b in struct.pack("<I", start))
    assert body[:4] != MAGIC
    return bytes(body)


def images():
    return {
        "two_partitions.bin": current([(0x08000000, 16, 1), (0x20001000, 8, 2)], hash_value=0x12345678),
        "one_partition.bin": current([(0x08000100, 6000, 3)]),
        "header_only.bin": MAGIC + struct.pack(">IBBH", 0, 1, 1, 0),
        "count_zero.bin": current([], count=0, data=payload(0, 4)),
        "version_two.bin": current([(0x10000000, 4, 4)], version=2),
        "past_the_end.bin": current([(0x10000000, 16, 0), (0x10000100, 100, 0)], data=payload(8, 24)),
        "legacy_high.bin": legacy(0x10000000, 5),
        "legacy_low.bin": legacy(0x08000000, 6),
        "legacy_bad.bin": legacy(0x10010000, 7),
    }


def main(folder):
    for name, data in images().items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))
