"""A float32 model of the presence sensor's five-state machine, written from its description and
independent of the C core: every float operation is one numpy float32 operation."""
import math

import numpy as np

F = np.float32
RING = 512
TARGET_HISTORY = (0, 0, 0, 1, 2)


def roundf(x):
    """C roundf: halves away from zero."""
    x = F(x)
    if not math.isfinite(float(x)) or abs(float(x)) >= 2.0 ** 23:
        return x
    return F(math.copysign(math.floor(abs(float(x)) + 0.5), float(x)))


class History:
    def __init__(self):
        self.bits = [0] * RING
        self.index = 0

    def push(self, bit):
        self.bits[self.index] = 1 if bit else 0
        self.index = (self.index + 1) % RING

    def count(self, n):
        total, i = 0, self.index
        for _ in range(n):
            i = (i - 1) % RING
            total += self.bits[i]
        return total

    def clear(self):
        self.bits = [0] * RING
        self.index = 0


class Model:
    def __init__(self, countdown, m_of_n, windows, order, offset, bin_length, coefficients):
        self.state = 0
        self.countdown = int(countdown)
        self.m_of_n = [(int(m) & 0xFFFF, int(n) & 0xFFFF) for m, n in np.asarray(m_of_n).reshape(25, 2)]
        self.windows = np.asarray(windows, dtype=F).reshape(5, 5, 2)
        self.order = list(order)
        self.offset, self.bin_length = F(offset), F(bin_length)
        self.histories = [History(), History(), History()]
        self.presence = self.absence = 0
        self.confidence = self.entry_confidence = F(0)
        self.frames = 0
        self.changed = 0
        self.hits = [0, 0, 0]  # minor W3, major W3, major W4
        # The range scale: the held distance starts at bin 0's distance.
        self.held = self.distance_of(0)
        self.coefficients = (F(coefficients[0]), F(coefficients[1]))

    def distance_of(self, b):
        return F(F(b) * self.bin_length) + self.offset

    def classify(self, minor_valid, major_valid, minor_bin, major_bin):
        s, d = self.state, self.held
        major, minor = self.distance_of(major_bin), self.distance_of(minor_bin)
        w3, w4 = self.windows[s][3], self.windows[s][4]
        if d == 0:
            maj4 = bool(major_valid) and major >= w4[0]
            maj3 = bool(major_valid) and w3[0] <= major <= w3[1]
            min3 = bool(minor_valid) and w3[0] <= minor <= w3[1]
            in3, in4 = maj3 or min3, maj4
            absent = not (in3 or in4)
        else:
            lo3, hi3, lo4, hi4 = d + w3[0], d + w3[1], d + w4[0], d + w4[1]
            maj4 = bool(major_valid) and lo4 <= major <= hi4
            maj3 = bool(major_valid) and lo3 <= major <= hi3
            min3 = bool(minor_valid) and lo3 <= minor <= hi3
            in3, in4 = maj3 or min3, maj4
            if maj3 and min3:
                if abs(F(major - d)) > abs(F(minor - d)):
                    maj3 = False
                else:
                    min3 = False
            absent = (not in3) if s == 3 else (not in4) if s == 4 else not (in3 or in4)
        self.histories[0].push(absent)
        self.histories[1].push(in3)
        self.histories[2].push(in4)
        self.hits = [int(min3), int(maj3), int(maj4)]

    def allowed(self, target):
        m, n = self.m_of_n[self.state * 5 + target]
        if n == 0 or m > n:
            return False
        return self.histories[TARGET_HISTORY[target]].count(n) >= m

    def step(self, major_valid, minor_valid, minor_bin, major_bin):
        self.classify(minor_valid, major_valid, minor_bin, major_bin)
        self.changed = 0
        s = self.state
        four_first = self.order[s] == 1
        tries = {1: [4, 3, 2] if four_first else [3, 4, 2], 2: [4, 3] if four_first else [3, 4],
                 3: [4, 3, 2] if four_first else [3, 4, 2], 4: [4, 3, 2] if four_first else [3, 4, 2]}
        target = s
        if s == 0:
            target = 1 if self.countdown == 0 else 0
        else:
            for t in tries[s]:
                if self.allowed(t):
                    target = t
                    break
        if target != s:
            self.entry_confidence = self.confidence
            self.frames = 0
            self.changed = 1
            self.state = target
            for h in (self.histories if target == 2 else self.histories[:1]):
                h.clear()
        if self.countdown != 0:
            self.countdown -= 1
        n3 = self.m_of_n[self.state * 5 + 3][1]
        n2 = self.m_of_n[self.state * 5 + 2][1]
        signed = lambda n: n - 0x10000 if n >= 0x8000 else n
        self.presence = self.histories[1].count(n3) if signed(n3) > 0 else 0
        self.absence = self.histories[0].count(n2) if signed(n2) > 0 else 0
        self.frames = min(self.frames + 1, 20)
        ramp = F(F(self.frames) / F(20))
        if self.state == 2:
            c = F(100)
        elif self.state in (3, 4):
            m = self.m_of_n[self.state * 5 + 2][0] or 1
            share = F(F(1) - F(F(self.absence) / F(m)))
            c = F(F(share * ramp) * F(100)) + F(F(F(1) - ramp) * self.entry_confidence)
            c = min(F(100), c)
        else:
            c = F(0)
        if roundf(c) == 0:
            c = F(1)
        self.confidence = F(c)
        return self.state, self.confidence

    def distance(self, s, major_bin, minor_bin, default):
        held = self.held
        tracking = held != 0 and not self.changed
        if s <= 2:
            self.held = F(0)
        elif s == 3:
            c = self.coefficients[0]
            if tracking:
                if self.hits[1]:
                    self.held = F(F(F(1) - c) * held) + F(c * self.distance_of(major_bin))
                elif self.hits[0]:
                    self.held = F(F(F(1) - c) * held) + F(c * self.distance_of(minor_bin))
            elif minor_bin != 0:
                self.held = self.distance_of(minor_bin)
        elif s == 4:
            c = self.coefficients[1]
            if tracking:
                if self.hits[2]:
                    self.held = F(F(F(1) - c) * held) + F(c * self.distance_of(major_bin))
            elif major_bin != 0:
                self.held = self.distance_of(major_bin)
        value = self.held if self.held != 0 else F(default)
        return F(roundf(F(value * F(1000))) / F(1000))
