"""A reference model of the Trevi presence detector, for the tests: Python integers with explicit
masks for every fixed width, numpy float32 for the float steps, and the cmsisdsp wheel for the
transform kernels (passed in as `kernels`, so that the wheel can run in a child interpreter).

Frame by frame it gives what the detector leaves for its host: detections, metric1/2,
pnCorrected, clutterFree, spectrum and referenceAmplitude."""
import math

import numpy as np

BINS = 18
ROWS = 32
FFT = 64
F32 = np.float32


def s16(x):
    x &= 0xFFFF
    return x - 0x10000 if x & 0x8000 else x


def s32(x):
    x &= 0xFFFFFFFF
    return x - 0x100000000 if x & 0x80000000 else x


def u32(x):
    return x & 0xFFFFFFFF


def trunc_div(a, b):
    """C division: the quotient rounded toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def round_half_away(x):
    x = float(x)
    return math.copysign(math.floor(abs(x) + 0.5), x)


def to_int32_saturating(x):
    if math.isnan(x):
        return 0
    if x >= 2147483648.0:
        return 0x7FFFFFFF
    if x <= -2147483648.0:
        return -0x80000000
    return int(x)


def isqrt32(value):
    result = 0
    bit = 0x8000
    while bit:
        candidate = result | bit
        if candidate * candidate <= value:
            result = candidate
        bit >>= 1
    return result


class Detector:
    """One detector; `settings` as for _trevi_testing.Detector. `kernels` maps "cfft_f32",
    "cfft_q31", "shift_q31" and "mag_squared_q31" to functions on numpy arrays."""

    def __init__(self, settings, kernels):
        self.k = kernels
        g = settings.get
        self.fixed = g("useFixedPointFFT", 0)
        self.minor_in_np = g("enableNoPresenceMinorDetections", 1)
        self.td_until_full = g("useTDUntilFrameBufferFilled", 1)
        self.pn_float = list(g("pnFloat", [0, 0]))
        self.first = g("firstZoneBin", 0)
        self.ref_bin = g("referenceBin", 0)
        self.zone = g("zoneBins", 18)
        self.shift = list(g("clutterShift", [0] * 5))
        self.thr = np.asarray(g("thresholds", np.zeros((3, 2, 18))), dtype=np.int64).reshape(3, 2, 18) & 0xFFFF
        self.det_type = list(g("detectorType", [0, 0]))
        self.fill_scale = g("fillUpPowerScale", 1)
        self.low = list(g("dopplerLow", [0, 0]))
        self.high = list(g("dopplerHigh", [0, 0]))
        self.ref_amp = 0
        # init
        self.prev_mode = 1
        self.mode = 1
        self.clutter_countdown = 3
        self.ref_countdown = 3
        self.ref_mag = 0
        self.ref_amp_f = F32(0)
        self.ref_power = 0.0
        self.ref_i = self.ref_q = 0
        self.estimate = [[0, 0] for _ in range(BINS)]
        self.history = np.zeros((ROWS, BINS, 2), dtype=np.int64)
        self.write_index = 0
        self.filled = 0
        self.prev_det = [[0, 0, 0], [0, 0, 0]]  # detected, bin, value
        self.spectrum = np.zeros((BINS, FFT), dtype=np.float32)

    # -- steps ---------------------------------------------------------------------------------
    def update_iq(self, x):
        if self.ref_countdown > 0:
            self.ref_countdown -= 1
        if self.clutter_countdown > 0:
            self.clutter_countdown -= 1
        if self.mode != self.prev_mode:
            self.clutter_countdown = 1
            self.prev_mode = self.mode
        i, q = int(x[self.ref_bin][0]), int(x[self.ref_bin][1])
        self.ref_mag = isqrt32(u32(i * i + q * q))
        self.ref_i, self.ref_q = i, q
        self.ref_power = float(i) * i + float(q) * q
        if self.ref_countdown != 0:
            self.ref_amp_f = F32(round_half_away(F32(math.sqrt(self.ref_power))))
            self.ref_amp = int(self.ref_amp_f) & 0xFFFF

    def pn_correct(self, i, q):
        ir, qr = self.ref_i, self.ref_q
        if self.pn_float[self.mode]:
            if self.ref_power > 0:
                g = F32(float(self.ref_amp_f) / self.ref_power)
                ig = F32(i) * g
                qg = F32(q) * g
                fi = F32(F32(ir) * ig) + F32(F32(qr) * qg)
                fq = F32(F32(ir) * qg) - F32(F32(qr) * ig)
                fi = min(max(float(fi), -2147483648.0), 2147483648.0)
                fq = min(max(float(fq), -2147483648.0), 2147483648.0)
                i = to_int32_saturating(round_half_away(F32(fi)))
                q = to_int32_saturating(round_half_away(F32(fq)))
        else:
            m = self.ref_mag
            if m != 0:
                a = self.ref_amp
                t1 = trunc_div(s32(q * qr + i * ir), m)
                t2 = trunc_div(s32(q * ir - i * qr), m)
                i = s16(trunc_div(s32(a * t1), m))
                q = s16(trunc_div(s32(a * t2), m))
        return i, q

    def clutter(self, b, ci, cq, state):
        e = self.estimate[b]
        if self.clutter_countdown != 0:
            e[0], e[1] = s16(ci), s16(cq)
            return 0, 0
        out = (s32(ci - e[0]), s32(cq - e[1]))
        d = (1 << self.shift[state]) & 0xFF
        for c, x in enumerate((ci, cq)):
            a = (d - 1) * e[c] + x
            a = a + d // 2 if a >= 0 else a - d // 2
            qq = trunc_div(a, d)
            qq = min(max(qq, -2 ** 31), 2 ** 31 - 1)
            e[c] = s16(qq)
        return out

    def threshold_test(self, state, b, metric, det, status):
        c = 4 if state == 1 else state
        k0 = 1 if (state == 2 and self.minor_in_np == 0) else 0
        for k in range(k0, 2):
            t = int(self.thr[c - 2][k][b - self.first])
            if status[k] == 0 and metric > t:
                det[k][1], det[k][2], status[k] = b, metric, 1
            elif status[k] == 1 and metric < det[k][2]:
                status[k] = 2
            elif metric > t and status[k] == 1:
                det[k][1], det[k][2] = b, metric
            elif metric <= t and status[k] != 2:
                status[k] = 0

    def in_zone(self, b):
        return self.first <= b < self.first + self.zone

    def doppler_power(self, b, series):
        """series: [ROWS, 2] int history of bin b, oldest first."""
        n = FFT
        if self.fixed:
            buf = np.zeros(2 * n, dtype=np.int32)
            buf[: 2 * ROWS] = series.reshape(-1).astype(np.int32)
            buf[: 2 * ROWS] = self.k["shift_q31"](buf[: 2 * ROWS], 22 if b <= 12 else 24)
            out = self.k["cfft_q31"](n, buf)
            mag = self.k["mag_squared_q31"](out)
            div = 31 if b <= 12 else 501
            p = [trunc_div(int(v), div) for v in mag]
            self.spectrum[b, :] = np.array(p, dtype=np.float32)
            for i in range(1, n // 2):
                p[i] = s32(p[i] + p[n - i])
            p[0] = s32(2 * p[0])
            w = []
            for lo, hi in zip(self.low, self.high):
                best = -1
                for j in range(lo, hi + 1):
                    best = max(best, p[j])
                w.append(u32(best))
            return w
        buf = np.zeros(2 * n, dtype=np.float32)
        x = series.astype(np.float32) * F32(0.71)
        buf[: 2 * ROWS] = x.reshape(-1)
        out = self.k["cfft_f32"](n, buf).astype(np.float32)
        re, im = out[0::2], out[1::2]
        d = F32(ROWS if self.filled else self.write_index)
        p = ((re * re) + (im * im)) / d
        p = p.astype(np.float32)
        self.spectrum[b, :] = p
        p = p.copy()
        for i in range(1, n // 2):
            p[i] = p[i] + p[n - i]
        p[0] = F32(2) * p[0]
        w = []
        for lo, hi in zip(self.low, self.high):
            best = F32(-1.0)
            for j in range(lo, hi + 1):
                if p[j] > best:
                    best = p[j]
            w.append(u32(int(best)))
        return w

    # -- one frame -----------------------------------------------------------------------------
    def step(self, x, state, clutter_init_countdown=-1):
        x = [(int(a), int(b)) for a, b in np.asarray(x).reshape(BINS, 2)]
        self.mode = 0 if state == 2 else 1
        if clutter_init_countdown >= 0:
            self.clutter_countdown = clutter_init_countdown
        self.update_iq(x)
        det = [[0, self.prev_det[0][1], 0], [0, self.prev_det[1][1], 0]]
        status = [0, 0]
        metric1 = [0] * BINS
        metric2 = [0] * BINS
        pn = [(0, 0)] * BINS
        free = [(0, 0)] * BINS
        use_doppler = False

        def publish():
            for k in range(2):
                det[k][0] = 1 if status[k] != 0 else 0

        def correct(b):
            i, q = self.pn_correct(*x[b])
            pn[b] = (s16(i), s16(q))
            free[b] = self.clutter(b, i, q, state)

        if self.det_type[self.mode] == 1:
            for b in range(BINS):
                correct(b)
                m = u32(free[b][0] * free[b][0] + free[b][1] * free[b][1])
                metric1[b] = metric2[b] = m
                if state > 0 and self.in_zone(b):
                    self.threshold_test(state, b, m, det, status)
        else:
            if self.clutter_countdown != 0 and state in (3, 4):
                self.history[:] = 0
                self.write_index = 0
                self.filled = 0
            for b in range(BINS):
                correct(b)
            row = self.write_index
            self.history[row, :, 0] = [s16(f[0]) for f in free]
            self.history[row, :, 1] = [s16(f[1]) for f in free]
            if row + 1 == ROWS:
                self.filled = 1
            self.write_index = (row + 1) % ROWS
            use_doppler = self.mode == 1 and (self.filled or self.td_until_full == 0)
            ms1 = [0] * BINS
            ms2 = [0] * BINS
            for b in range(self.first, BINS):
                if use_doppler:
                    order = [(self.write_index + i) % ROWS for i in range(ROWS)]
                    ms1[b], ms2[b] = self.doppler_power(b, self.history[order, b, :])
                    metric1[b], metric2[b] = ms1[b], ms2[b]
                else:
                    m = u32(free[b][0] * free[b][0] + free[b][1] * free[b][1])
                    if state > 1:
                        m = u32(m * self.fill_scale)
                    ms1[b] = metric1[b] = metric2[b] = m
            for b in range(self.first, BINS):
                if state >= 1 and self.in_zone(b):
                    self.threshold_test(state, b, ms1[b], det, status)
            if use_doppler:
                publish()
                minor = list(det[0])
                det[0] = [0, 0, 0]
                det[1] = [0, 0, 0]
                status[:] = [0, 0]
                for b in range(self.first, BINS):
                    if state >= 1 and self.in_zone(b):
                        self.threshold_test(state, b, ms2[b], det, status)
                publish()
                det[0] = minor
            if self.mode == 1 and self.filled == 0 and state > 1 and det[0][0] == 0 and det[1][0] == 0:
                det[1][1], det[1][2] = self.prev_det[1][1], self.prev_det[1][2]
                status[1] = 2
                det[1][0] = 1
        if not use_doppler:
            publish()
        self.prev_det = [list(d) for d in det]
        return {
            "detections": np.array(det, dtype=np.int64),
            "metric1": np.array(metric1, dtype=np.uint32),
            "metric2": np.array(metric2, dtype=np.uint32),
            "pnCorrected": np.array(pn, dtype=np.int32),
            "clutterFree": np.array(free, dtype=np.int32),
            "spectrum": self.spectrum.copy(),
            "referenceAmplitude": self.ref_amp,
        }
