#!/usr/bin/env python3
"""Writes frame_area_cases.csv: the Tarn chip's frame-area geometry, worked out step by step in
numpy integers from the chip's constants, for the driver test (tests/cpp/tarndriver).

Lengths are whole micrometres of the single-precision metres times 1e6 (truncated); K is the speed
of light in micrometres per second; divisions are integer divisions as marked. Run it from this
folder to regenerate the table: python3 frame_area_reference.py
"""
import csv
import os

import numpy as np

K = np.int64(299792458000000)
PLL = {3: (3, 2, 18), 4: (4, 2, 18), 6: (4, 5, 39), 7: (4, 5, 40), 8: (4, 5, 41)}

# (name, centre-frequency code, downconversion, PRF divisor, bytes per counter, offset, start, end)
CASES = [
    ("start-up area", 3, 0, 16, 3, 0.0, 0.0, 9.876543),
    ("start after end", 3, 0, 16, 3, 0.0, 2.0, 1.0),
    ("one metre to three", 3, 0, 16, 3, 0.0, 1.0, 3.0),
    ("alignment offset", 3, 0, 16, 3, 0.0, 0.7, 1.4),
    ("window cut at 96 x 4", 3, 0, 4, 3, 0.0, 0.5, 6.0),
    ("window cut at 1536", 4, 0, 200, 4, 0.0, 0.0, 12.0),
    ("clamped to 254 steps", 3, 0, 16, 3, 0.0, 200.0, 201.0),
    ("clamped to -6 steps", 3, 0, 16, 3, 10.0, 0.0, 11.0),
    ("offset moves the area", 8, 0, 16, 3, 1.5, 2.0, 4.0),
    ("downconversion code 3", 3, 1, 16, 6, 0.0, 0.5, 5.0),
    ("downconversion code 6", 6, 1, 10, 6, 0.0, 1.0, 8.0),
    ("downconversion clamped", 7, 1, 16, 6, -2.0, 0.0, 3.0),
    ("no window (PRF 0)", 3, 0, 0, 3, 0.0, 1.0, 3.0),
    ("a point gives two bins", 3, 0, 16, 3, 0.0, 1.0, 1.0),
    ("end before the clamped start", 3, 0, 16, 3, 10.0, 0.0, 1.0),
    ("no PLL set-up", 0, 0, 16, 3, 0.0, 1.0, 3.0),
]

FIELDS = ["name", "code", "downconversion", "prf", "bytes_per_counter", "offset", "start", "end", "status",
          "m", "q", "pif45", "pif14", "start_group", "end_group", "alignment", "end_fill", "frame_length",
          "area_start", "area_end"]


def micrometres(metres):
    return np.int64(np.trunc(np.float32(metres) * np.float32(1000000.0)))


def trunc_div(a, b):
    """Division truncated toward zero, as C does it."""
    q = abs(int(a)) // abs(int(b))
    return np.int64(q if (a >= 0) == (b > 0) else -q)


def geometry(code, dc, prf, bpc, offset, start, end):
    row = {"status": 0}
    S, E, O = micrometres(start), micrometres(end), micrometres(offset)
    if S > E:
        return {"status": 17}
    if code not in PLL:  # no frame clock to step by
        return {"status": 16}
    a, b, c = PLL[code]
    frame_clock = np.int64(c * 27000000 // b)
    sampling_rate = np.int64(96) * frame_clock
    D = np.int64(8 if dc else 1)
    bin_ = (K // sampling_rate) // 2 * D
    step = (K // frame_clock) // 2
    g = 4 * bin_ if dc else np.int64(0)
    s, e = S - O, E - O
    l = np.floor_divide(s - g, step)
    if l < -6 or l > 254:
        l = np.int64(-6 if l < -6 else 254)
        s = g + step * l
    m = l + 1 if l >= 1 else np.int64(1)
    q = np.int64(1) if l >= 1 else 1 - l
    s = s - step * (m - q)
    r = np.floor_divide(s, bin_)
    u = np.int64(0) if dc else r & 3
    P = step * (m - q) + bin_ * r
    w = min(np.int64(96) * prf, np.int64(1536))
    # Truncating division, plus 1 when a remainder is left, plus 1.
    v = trunc_div(e - P, bin_) + (1 if (e - P) % bin_ != 0 else 0) + 1
    B = min(v, trunc_div(w, D) - r)
    if B <= 0:
        return {"status": 10}
    A = np.int64(0) if dc else (-(r + B)) & 3
    start_group = r if dc else trunc_div(r, 4)
    end_group = r + B - 1 if dc else trunc_div(r + B + 3, 4) - 1
    n = D * (r + B)
    groups = end_group - start_group
    length = bpc * (groups + 1) * 2 if dc else bpc * (groups * 4 - A + 4)
    row.update(m=m, q=q, pif45=-(-n // 96), pif14=-(-n // 12), start_group=start_group, end_group=end_group,
               alignment=u, end_fill=A, frame_length=length,
               area_start=np.float32((O + P) / 1e6), area_end=np.float32((O + P + bin_ * (B - 1)) / 1e6))
    return row


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "frame_area_cases.csv"), "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=FIELDS, lineterminator="\n")
        writer.writeheader()
        for name, code, dc, prf, bpc, offset, start, end in CASES:
            row = {"name": name, "code": code, "downconversion": dc, "prf": prf, "bytes_per_counter": bpc,
                   "offset": repr(float(np.float32(offset))), "start": repr(float(np.float32(start))),
                   "end": repr(float(np.float32(end)))}
            result = geometry(code, dc, prf, bpc, offset, start, end)
            for field in FIELDS[8:]:
                value = result.get(field, "")
                row[field] = repr(float(value)) if isinstance(value, np.float32) else (
                    "" if value == "" else int(value))
            writer.writerow(row)


if __name__ == "__main__":
    main()
