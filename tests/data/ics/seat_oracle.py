"""The ICS seat decision, written in numpy float32 from the decision's description (not from the C++
code): three seats from the range profiles of seven receive beams.

Empty seat values are NaN. Every comparison the decision makes is recorded with its distance in dB
from the limit (`Trace.margins`), and the branches it takes (`Trace.branches`), so that fixtures can
be chosen far from every limit and to cover every branch.
"""
import math

import numpy as np

f32 = np.float32
NAN = f32("nan")


def powf(x):
    return f32(np.power(f32(10.0), f32(x)))


C01, C03, C19, C09, CM09 = powf(0.1), powf(0.3), powf(1.9), powf(0.9), powf(-0.9)
SIXTH = np.frombuffer(np.uint32(0x3E2AAAAB).tobytes(), dtype=np.float32)[0]


class DecisionError(Exception):
    pass


def empty(x):
    if x is None:
        return True
    x = f32(x)
    if np.isnan(x):
        return True
    if x == f32(-1):
        raise DecisionError("isempty: val must be different from -1")
    return False


def number(x):
    return not empty(x)


class Trace:
    def __init__(self):
        self.branches = set()
        self.margins = []  # dB distances of compared linear ratios from their limits

    def hit(self, name):
        self.branches.add(name)

    def ratio(self, a, b):
        """Records how far a > b is from flipping, in dB (both positive linear values)."""
        a, b = float(a), float(b)
        if a > 0 and b > 0 and math.isfinite(a) and math.isfinite(b):
            self.margins.append(abs(10 * math.log10(a / b)))

    def db(self, a, b):
        a, b = float(a), float(b)
        if math.isfinite(a) and math.isfinite(b):
            self.margins.append(abs(a - b))


class SeatDecision:
    def __init__(self, thr, rLo, rHi, B, radar_pos, T, trace=None):
        self.thr = np.asarray(thr, dtype=f32)
        self.rows = len(self.thr)
        self.rLo, self.rHi, self.B = int(rLo), int(rHi), int(B)
        self.pos = int(radar_pos)
        self.T = f32(T)
        self.T2 = powf((f32(10) * np.log10(self.T) - f32(2)) / f32(10))
        self.tr = trace or Trace()

    # -- the operations -------------------------------------------------------------------------
    # Comparisons with a value made by log10, pow or a power constant may differ by a rounding
    # step between implementations: `approx` records their distance from the limit.
    def gt(self, a, b, approx=False):
        if approx:
            self.tr.ratio(a, b)
        return bool(f32(a) > f32(b))

    def lt(self, a, b, approx=False):
        if approx:
            self.tr.ratio(a, b)
        return bool(f32(a) < f32(b))

    def peaks(self, P):
        out = []
        for i in range(self.rLo, self.rHi + 1):
            if P[i] > P[i - 1] and P[i] > P[i + 1] and self.gt(P[i], self.thr[i]):
                out.append(i)
        return out

    def strongest_of(self, P, lst):
        best = None
        for i in lst:
            if best is None or P[i] > P[best]:
                best = i
        return NAN if best is None else f32(best)

    def strongest(self, P):
        return self.strongest_of(P, self.peaks(P))

    def dom(self, A, Bv, x, approx=False):
        for i in range(self.rLo, self.rHi + 1):
            if self.gt(A[i] / Bv[i], x, approx):
                return self.strongest(A)
        return NAN

    def window(self, s):
        if number(s) and self.rLo <= s <= self.rHi:
            return f32(s)
        return NAN

    @staticmethod
    def max_in_range(P, a, b):
        if b < a:
            return a, P[a]
        best = a
        for i in range(a, b + 1):
            if P[i] > P[best]:
                best = i
        return best, P[best]

    @staticmethod
    def max_diff_ratio(A, Bv):
        if len(A) != len(Bv):
            raise DecisionError("getMaxDiffIndex: vectors must be of same size")
        best, value = 0, None
        for i in range(len(A)):
            r1, r2 = f32(A[i] / Bv[i]), f32(Bv[i] / A[i])
            r = r2 if r1 < r2 else r1
            if value is None or r > value:
                best, value = i, r
        return best, value

    def abs_db_below(self, a, b):
        v = abs(f32(10) * np.log10(f32(a)))
        self.tr.db(b, v)
        return bool(f32(b) > v)

    def check(self, a, b, A, Bv):
        d, c = self.max_diff_ratio(A, Bv)
        if self.rLo <= d <= self.rHi or not self.gt(c, self.T) or number(a) == number(b):
            return a, b
        e, amax = self.max_in_range(A, 0, self.rows - 1)
        f, bmax = self.max_in_range(Bv, 0, self.rows - 1)
        both = self.gt(A[e], self.thr[e]) and self.gt(Bv[f], self.thr[f])
        near = self.abs_db_below(bmax / amax, 10)
        front = e < self.B and f < self.B
        back = e > self.B and f > self.B
        if both and near and (front or back):
            self.tr.hit("check.cleared")
            return NAN, NAN
        return a, b

    def close(self, U, m, x):
        r1, r2 = f32(U / m), f32(m / U)
        r = r2 if r1 < r2 else r1
        return self.gt(x, r, True)

    def some(self, a, b, pred):
        return any(pred(i) for i in range(a, b + 1))

    def every(self, a, b, pred):
        return all(pred(i) for i in range(a, b + 1))

    def db10(self, x):
        return f32(10) * np.log10(f32(x))

    # -- the decision ---------------------------------------------------------------------------
    def decide(self, P, D, held):
        P = [np.asarray(p, dtype=f32) for p in P]
        P0, P1, P2, P3, P4, P5, P6 = P
        rLo, rHi, B, T, T2, pos, tr = self.rLo, self.rHi, self.B, self.T, self.T2, self.pos, self.tr
        has_held = held is not None
        p0, p1, p2 = (held if has_held else (NAN, NAN, NAN))
        s0 = s2 = NAN

        left = D[6] or D[0] or D[1]
        right = D[4] or D[3] or D[2]
        anyd = left or right

        a = self.dom(P1, P2, T) if left else NAN
        b = self.dom(P2, P1, T) if right else NAN
        s0, s2 = self.check(a, b, P1, P2)
        if number(s0) or number(s2):
            tr.hit("first pair")

        if empty(s0) and empty(s2) and anyd:
            s0, s2 = self.dom(P1, P3, T), self.dom(P2, P0, T)
            if empty(s0) and empty(s2) and pos == 0:
                a, b = self.dom(P0, P2, T), self.dom(P3, P1, T)
                if number(a) and empty(b):
                    s0, s2 = self.check(a, b, P0, P2)
                    tr.hit("second pair pos0 a")
                elif number(b) and empty(a):
                    s0, s2 = self.check(a, b, P3, P1)
                    tr.hit("second pair pos0 b")
                else:
                    s0, s2 = a, b
            if number(s0) and number(s2):
                s0 = s2 = NAN
                tr.hit("second pair both")
            elif number(s0) or number(s2):
                tr.hit("second pair")

        if empty(s0) and empty(s2) and anyd:
            s0, s2 = self.dom(P1, P4, T), self.dom(P4, P1, T)
            if empty(s0) and empty(s2):
                s0, s2 = self.dom(P6, P2, T), self.dom(P2, P6, T)
            if number(s0) and s0 < B:
                s0 = NAN
                tr.hit("third pair s0 front")
            elif number(s2) and s2 < B:
                s2 = NAN
                tr.hit("third pair s2 front")
            if number(s0) or number(s2):
                tr.hit("third pair")

        back = number(s0) and empty(s2) and s0 >= B

        w = self.strongest(P5)
        U = P5[int(w)] if number(w) else NAN
        midBack = number(w) and ((w <= B and pos != 0) or (w >= B and pos == 0))

        _, m2 = self.max_in_range(P2, rLo, rHi)
        _, m1 = self.max_in_range(P1, rLo, rHi)
        G = np.array([np.sqrt(f32(f32(f32(P5[i] / P6[i]) * P5[i]) / P4[i])) for i in range(self.rows)], dtype=f32)

        if not has_held or empty(w) or pos == 0:
            if number(w) and pos != 0:
                wL = self.gt(U, m2) or self.close(U, m2, C01)
                wR = self.gt(U, m1) or self.close(U, m1, C01)
                tr.hit("middle A near")
            elif not midBack or pos != 0:
                wL = wR = False
            else:
                anyG = self.some(0, self.rows - 1, lambda i: self.gt(G[i], T))
                wL = self.gt(U, m2) and anyG
                wR = self.gt(U, m1) and anyG
                if number(s0) or number(s2):
                    wL = wL and self.every(B, rHi, lambda i: self.lt(P2[i] / P0[i], T))
                    wR = wR and self.every(B, rHi, lambda i: self.lt(P3[i] / P1[i], T))
                tr.hit("middle A back")
        else:
            if number(p1) or w <= B:
                x = C03 if (number(p1) and w <= B) else C01
                wL = self.gt(U, m2) or self.close(U, m2, x)
                wR = self.gt(U, m1) or self.close(U, m1, x)
                tr.hit("middle B x=0.3" if x == C03 else "middle B x=0.1")
            else:
                wL, wR = self.gt(U, m2), self.gt(U, m1)
                tr.hit("middle B plain")

        H = np.empty(self.rows, dtype=f32)
        for i in range(self.rows):
            v = f32(P6[i] / P5[i])
            for q in (P0, P1, P2, P3, P4):
                v = f32(f32(v * q[i]) / P5[i])
            H[i] = np.power(v, SIXTH)

        flat = self.every(17, B, lambda i: self.lt(H[i], f32(10), True))

        Y = False
        if wL and wR and flat:
            e, s1 = True, f32(w)
            run_back = midBack or (has_held and pos != 0 and number(p1) and p1 < B)
            tr.hit("middle seat")
        else:
            e, s1, run_back = False, NAN, False
        if run_back:
            Rd = [f32(P2[i] / P6[i]) for i in range(self.rows)]
            Ru = [f32(P1[i] / P4[i]) for i in range(self.rows)]
            Rb = [f32(P1[i] / P2[i]) for i in range(self.rows)]
            if back:
                Y = (self.some(rLo, rHi, lambda i: self.gt(G[i], C19, True))
                     and self.some(B - 5, rHi, lambda i: self.gt(Ru[i], T))
                     and self.some(B - 5, rHi, lambda i: self.gt(Rd[i], T)))
            else:
                c1 = self.some(17, B, lambda i: self.gt(G[i], T))
                c2 = self.every(17, B - 3, lambda i: self.abs_db_below(Rb[i], 6))
                c3 = self.some(17, B - 3, lambda i: self.gt(Ru[i], T2, True))
                c4 = self.some(17, B - 3, lambda i: self.gt(Rd[i], T2, True))
                _, gMax = self.max_in_range(G, 17, B)
                _, dMax = self.max_in_range(Rd, 17, B - 3)
                _, uMax = self.max_in_range(Ru, 17, B - 3)
                Y = c1 and c2 and ((c3 and c4) or self.lt(gMax, dMax) or self.lt(gMax, uMax))
            if Y:
                s0 = s2 = NAN
                tr.hit("back check back" if back else "back check front")

        sideA = sideB = True
        for k in range(17, B + 1):
            if not (sideA or sideB):
                break
            da = self.db10(P3[k]) - self.db10(P1[k])
            db = self.db10(P0[k]) - self.db10(P2[k])
            tr.db(da, 10)
            tr.db(db, 10)
            if da > 10:
                sideA = False
            if db > 10:
                sideB = False

        sidePair = False
        if (anyd and self.every(17, rHi, lambda k: self.abs_db_below(H[k], 10))
                and self.every(17, rHi, lambda k: self.abs_db_below(G[k], 12))
                and (sideA or sideB) and e and empty(s0) and empty(s2) and not Y and pos != 0):
            s0, s2 = self.window(self.strongest(P0)), self.window(self.strongest(P3))
            sidePair = True
            tr.hit("side pair")

        gate = anyd and (self.some(17, B, lambda k: self.lt(H[k], CM09, True))
                         or self.some(17, B, lambda k: self.gt(G[k], C09, True)))
        if gate and e and not Y and not sidePair and (empty(s0) or empty(s2)) and midBack:
            def mean(P, a, b, n):
                acc = f32(0)
                for i in range(a, b + 1):
                    acc = f32(acc + P[i])
                return f32(acc / f32(n))
            a6 = self.db10(mean(P6, 0, B + 4, B + 5))
            a4 = self.db10(mean(P4, 0, B + 4, B + 5))
            q1, q2, q0, q3 = (mean(P, B - 4, B + 4, 9) for P in (P1, P2, P0, P3))
            tr.db(a6, a4)
            if a6 < a4:
                s2, s0 = self.window(self.strongest(P4)), NAN
                tr.hit("level choice P4")
            else:
                s0, s2 = self.window(self.strongest(P6)), NAN
                tr.hit("level choice P6")
            tr.db(abs(a6 - a4), 3)
            if has_held and abs(a6 - a4) < 3:
                if a6 < a4 and empty(p2) and number(p0):
                    if self.gt(q1, q2) or self.gt(q0, q3):
                        s0, s2 = self.window(self.strongest(P1)), NAN
                        tr.hit("level choice held P1")
                elif a6 > a4 and empty(p0) and number(p2):
                    if self.lt(q1, q2):
                        s2, s0 = self.window(self.strongest(P2)), NAN
                        tr.hit("level choice held P2")
                    elif self.lt(q0, q3):
                        s2, s0 = self.window(self.strongest(P3)), NAN
                        tr.hit("level choice held P3")

        if empty(s0) and empty(s2) and not (midBack and e):
            if has_held:
                if number(p0) and empty(p2):
                    if p0 > B:
                        s0 = self.dom(P1, P2, T2, True)
                    elif pos != 0:
                        s0 = self.dom(P0, P2, T2, True)
                    if number(s0):
                        tr.hit("carry p0")
                elif empty(p0) and number(p2):
                    if p2 > B:
                        s2 = self.dom(P2, P1, T2, True)
                    elif pos != 0:
                        s2 = self.dom(P3, P1, T2, True)
                    if number(s2):
                        tr.hit("carry p2")
            if empty(s0) and empty(s2):
                def pick(P, held_value):
                    a = self.strongest(P)
                    if has_held and number(a) and a > B and number(held_value) and held_value < B:
                        lst = self.peaks(P)
                        f = self.strongest_of(P, [i for i in lst if 0 <= i <= B - 1])
                        b = self.strongest_of(P, [i for i in lst if B <= i <= self.rows - 1])
                        diff = (self.db10(P[int(f)]) - self.db10(P[int(b)])) if number(f) and number(b) else NAN
                        tr.db(diff, 2)
                        a = f if diff < 2 else b
                        tr.hit("carry split")
                    return a
                a = pick(P0, p0)
                c = pick(P3, p2)
                lowH = self.some(0, B, lambda l: self.lt(H[l], CM09, True))
                if lowH and number(a) and a < B and number(c) and c < B and midBack and pos != 0:
                    tr.hit("carry kept empty")
                elif number(a) and number(c):
                    s0, s2 = self.window(a), self.window(c)
                    tr.hit("carry strongest")
        return [f32(s0), f32(s1), f32(s2)]
