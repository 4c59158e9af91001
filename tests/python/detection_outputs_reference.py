"""Independent float32 models of the one-dimensional detector, the CPD peak search and the heat
map, for comparing what the nodes tap."""
import math

import numpy

f32 = numpy.float32


def roundf(x):
    """C's roundf: halves away from zero."""
    return int(math.copysign(math.floor(abs(float(x)) + 0.5), float(x)))


def bin_of(metres, offset, bin_length, bins):
    t = (f32(metres) - f32(offset)) / f32(bin_length) + f32(0.5)
    return int(min(max(math.trunc(float(t)), 0), bins - 1))


def interpolate(xs, ys, x):
    """Linear in the first bracketing segment, extended from the first or last segment outside."""
    n = len(xs)
    if x < xs[0]:
        s = 0
    elif x > xs[-1]:
        s = n - 2
    else:
        s = next((k - 1 for k in range(1, n) if xs[k - 1] <= x <= xs[k]), 0)
    return f32(ys[s] + (ys[s + 1] - ys[s]) / (xs[s + 1] - xs[s]) * (x - xs[s]))


def detector_thresholds(power_db, range_m, offset, bin_length, bins):
    """(lower, upper, per-bin linear thresholds, per-bin ranges) as the detector builds them."""
    lower = bin_of(0.0, offset, bin_length, bins)
    upper = bin_of(999.9, offset, bin_length, bins)
    xs = [f32(x) - f32(offset) for x in range_m]
    ys = [f32(y) for y in power_db]
    thresholds, ranges = [], []
    for i in range(upper + 1):
        d = f32(i) * f32(bin_length)
        thresholds.append(f32(numpy.nan) if i < lower else f32(10.0) ** (interpolate(xs, ys, d) / f32(10)))
        ranges.append(d + f32(offset))
    return lower, upper, thresholds, ranges


def detector_rows(iq, lower, upper, thresholds, ranges, cap=0, mn=False, m=1, n=1):
    """The (range, power) rows of one [2, bins] frame."""
    power = iq[0].astype(f32) * iq[0].astype(f32) + iq[1].astype(f32) * iq[1].astype(f32)
    above = [False] * (upper + 1)
    for i in range(lower, upper + 1):
        above[i] = bool(power[i] > thresholds[i])
    rows = []
    for i in range(lower, upper + 1):
        if not above[i]:
            continue
        if mn:
            window = [above[j] if j >= lower else False for j in range(i - n + 1, i + 1)]
            keep = sum(window) >= m
        else:
            keep = len(rows) < cap and (i == upper or not above[i + 1] or power[i] > power[i + 1])
        if keep:
            rows.append((ranges[i], power[i]))
    return rows


def peak(power_map, r0, r1, c0, c1, bin_length, offset, f0, df):
    """(power, range, frequency) of the strongest cell above 0 in rows [r0, r1) and columns
    [c0, c1); the first of equal values, row by row."""
    if r0 < 0 or r0 >= r1:
        return f32(0), f32(0), f32(0)
    best, result = f32(0), (f32(0), f32(0), f32(0))
    for i in range(r0, r1):
        c = c0 + int(numpy.argmax(power_map[i, c0:c1]))
        if power_map[i, c] > best:
            best = power_map[i, c]
            result = (best, f32(i) * f32(bin_length) + f32(offset), f32(c) * f32(df) + f32(f0))
    return result


def inside(polygon, x, y):
    """Even-odd rule; a vertex at the point's height counts as below it."""
    m = len(polygon) // 2
    result, j = False, m - 1
    for i in range(m):
        xi, yi, xj, yj = polygon[2 * i], polygon[2 * i + 1], polygon[2 * j], polygon[2 * j + 1]
        if (yi > y) != (yj > y) and (xj - xi) * (y - yi) / (yj - yi) + xi > x:
            result = not result
        j = i
    return result


class HeatMap:
    """Zones as lists of vertex coordinates; rates and flags in float32."""

    def __init__(self, zones, smooth, threshold, range_min, range_max, radar_pos):
        self.zones = zones
        self.smooth, self.threshold = f32(smooth), f32(threshold)
        self.range_min, self.range_max = f32(range_min), f32(range_max)
        self.radar_pos = radar_pos
        self.rates = [f32(0)] * len(zones)

    def feed(self, rows):
        hits = [f32(0)] * len(self.zones)
        for r, _, theta, power, *_ in list(rows)[:3]:
            if math.isnan(r) or math.isnan(theta) or math.isnan(power) or r < self.range_min or r > self.range_max:
                continue
            x, y = float(r) * math.sin(float(theta)), float(r) * math.cos(float(theta))
            for z, polygon in enumerate(self.zones):
                if inside(polygon, x, y):
                    hits[z] = f32(1)
        flags = []
        for z in range(len(self.zones)):
            self.rates[z] = f32(self.smooth * hits[z] + (f32(1) - self.smooth) * self.rates[z])
            flags.append(1 if self.rates[z] > self.threshold else 0)
        out = list(flags)
        exists = lambda z: z < len(flags)
        if self.radar_pos == 0:
            if exists(4) and flags[0] and flags[4]:
                out[4] = 0
            if exists(2) and flags[1] and flags[2]:
                out[2] = 0
        else:
            if exists(2) and flags[2] and flags[1]:
                out[1] = 0
            if exists(4) and flags[4] and flags[0]:
                out[0] = 0
        table = numpy.zeros((5, 3), dtype=numpy.int32)
        for z in range(len(self.zones)):
            table[z] = (out[z], int(f32(self.rates[z] * f32(100))), z)
        return table
