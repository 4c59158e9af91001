#!/usr/bin/env python3
"""Writes seat_cases.txt: seat-decision cases for the C++ test, decided by seat_oracle.py.

Scenes of up to three targets seen by the seven beams with random gains over a noisy floor, with and
without a held result, for both seat layouts. Kept are, for every branch of the decision, the first
scene that takes it, plus a sample of the rest; only scenes whose comparisons with values made by
log10, pow or the power constants lie at least 0.1 dB from their limits (so a rounding step between
implementations cannot change the outcome).

Line format (floats as the hex bits of their float32):
  case <name> <rows> <rLo> <rHi> <B> <RadarPos> <T> <held?> <p0> <p1> <p2> <D0..D6>
       thr <rows values> P0 <rows values> ... P6 <rows values> -> <s0> <s1> <s2>
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seat_oracle import NAN, SeatDecision, Trace, f32  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MIN_MARGIN_DB = 0.1


def bits(x):
    return "%08x" % np.float32(x).view(np.uint32)


def scene(rng):
    rows = int(rng.integers(40, 56))
    B = int(rng.integers(20, rows - 8))
    rLo = int(rng.integers(1, 12))
    rHi = int(rng.integers(B + 1, rows - 1))
    pos = int(rng.integers(0, 2))
    T = f32(10 ** (rng.uniform(2, 12) / 10))
    snr = rng.uniform(3, 12)
    thr = (10 ** ((snr + np.linspace(0, rng.uniform(-3, 3), rows)) / 10)).astype(np.float32)
    P = rng.exponential(1.0, size=(7, rows)).astype(np.float32) + f32(0.05)
    for _ in range(int(rng.integers(0, 4))):
        r = int(rng.integers(rLo, rHi + 1))
        strength = 10 ** (rng.uniform(10, 40) / 10)
        gains = 10 ** (rng.uniform(-30, 0, size=7) / 10)
        width = rng.uniform(0.6, 2.5)
        shape = np.exp(-0.5 * ((np.arange(rows) - r) / width) ** 2)
        P += (strength * gains[:, None] * shape[None, :]).astype(np.float32)
    D = [bool(x) for x in rng.random(7) < 0.7]
    held = None
    if rng.random() < 0.6:
        held = []
        for _ in range(3):
            u = rng.random()
            held.append(NAN if u < 0.4 else f32(int(rng.integers(rLo, rHi + 1))))
        if rng.random() < 0.5:  # a held value next to the row boundary
            held[int(rng.integers(0, 3))] = f32(B + int(rng.integers(-3, 4)))
    return dict(rows=rows, rLo=rLo, rHi=rHi, B=B, pos=pos, T=T, thr=thr, P=P, D=D, held=held)


def decide(s):
    tr = Trace()
    d = SeatDecision(s["thr"], s["rLo"], s["rHi"], s["B"], s["pos"], s["T"], tr)
    result = d.decide(list(s["P"]), s["D"], s["held"])
    margin = min(tr.margins) if tr.margins else 99.0
    return result, tr.branches, margin


def line(name, s, result):
    held = s["held"]
    fields = ["case", name, str(s["rows"]), str(s["rLo"]), str(s["rHi"]), str(s["B"]), str(s["pos"]), bits(s["T"]),
              "1" if held is not None else "0"]
    fields += [bits(v) for v in (held if held is not None else (NAN, NAN, NAN))]
    fields += ["1" if x else "0" for x in s["D"]]
    fields += ["thr"] + [bits(v) for v in s["thr"]]
    for k in range(7):
        fields += ["P%d" % k] + [bits(v) for v in s["P"][k]]
    fields += ["->"] + [bits(v) for v in result]
    return " ".join(fields)


def main():
    rng = np.random.default_rng(20261213)
    chosen = {}
    sample = []
    seen = set()
    for n in range(30000):
        s = scene(rng)
        result, branches, margin = decide(s)
        if margin < MIN_MARGIN_DB:
            continue
        new = sorted(b for b in branches if b not in chosen)
        for b in new:
            chosen[b] = (s, result)
        if not new and len(sample) < 200 and n % 7 == 0:
            sample.append((s, result))
        seen |= branches
    lines = []
    for i, (b, (s, result)) in enumerate(sorted(chosen.items())):
        lines.append(line(b.replace(" ", "_").replace("=", ""), s, result))
    for i, (s, result) in enumerate(sample):
        lines.append(line("sample%03d" % i, s, result))
    with open(os.path.join(HERE, "seat_cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("branches:", ", ".join(sorted(chosen)))
    print("cases:", len(lines))


if __name__ == "__main__":
    main()
