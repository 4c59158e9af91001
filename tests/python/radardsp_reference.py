"""A reference of the radar DSP library's clustering stage in Python, written from its description
(not from the C++): the support tables, the clustering of one frame and the cluster arithmetic, in
single precision where the library keeps float fields."""
import math

import numpy as np

f32 = np.float32


class Geometry:
    def __init__(self, d):
        self.range_offset = f32(d.get("range_offset", 0.0))
        self.bin_length = f32(d.get("bin_length", 1.0))
        self.carrier_frequency = f32(d.get("carrier_frequency", 7.29e9))
        self.integration_time = f32(d.get("integration_time", 1.0))
        self.fs = f32(d.get("doppler_sample_rate", 64.0))
        self.pulse_width = f32(d.get("pulse_width", f32(2.0) / f32(3e8)))
        self.n = int(d.get("doppler_fft_size", 64))
        self.log2 = int(d.get("doppler_fft_log2", 6))
        self.range_bins = int(d.get("range_bin_count", 188))
        self.decimation = int(d.get("decimation_factor", 1))
        self.range_var = (f32(d.get("range_variance_min", 0.2)), f32(d.get("range_variance_max", 0.6)))
        self.doppler_var = (f32(d.get("doppler_variance_min", 0.15)), f32(d.get("doppler_variance_max", 1.0)))

    def doppler_resolution(self):
        return self.fs / f32(self.n)

    def frequency_resolution(self):
        return f32(1.0) / self.integration_time

    def range_resolution(self):
        return f32(self.decimation) * f32(3e8) * self.pulse_width * f32(0.5)

    def bin_to_range(self, b):
        return f32(b) * self.bin_length + self.range_offset

    def doppler_bin_to_hz(self, b):
        return f32(b - self.n // 2) * self.doppler_resolution()

    def range_to_bin(self, metres):
        v = (f32(metres) - self.range_offset) / self.bin_length + f32(0.5)
        b = int(math.trunc(float(v)))
        return max(min(b, self.range_bins - 1), 0)


def required_snr(pfa, k, n):
    for i in range(50, 241):
        snr = 10.0 ** (i / 100.0)
        p = math.exp(-snr / 2.0)
        total = 0.0
        j = 0
        while j <= float(f32(k)) - 1.0 + 0.1:
            a = math.lgamma(n + 1.0)
            b = math.lgamma(n - j + 1.0) if n - j + 1.0 > 0 else math.inf
            c = math.lgamma(j + 1.0)
            binomial = math.exp(a - b - c)
            if not math.isnan(binomial):
                total += binomial * p**j * (1.0 - p) ** (n - j)
            j += 1
        if f32(pfa) > f32(1.0) - f32(total):
            return f32(snr)
    return f32(math.inf)


def round_half_away(x):
    x = float(x)
    return f32(math.copysign(math.floor(abs(x) + 0.5), x))


class Settings:
    def __init__(self, geometry, s):
        g = geometry
        eps_r, eps_d = 6, 3
        region_r, region_d = 1000, 4096
        # The EPS half-widths are set first; their sum with the region limits stays constant, then
        # the region limits are set outright.
        region_r += eps_r
        region_d += eps_d
        # A half-width beyond the map (its range bins, its Doppler bins) is the map's extent.
        eps_r = min(int(math.trunc(float(f32(s.get("eps_range_m", 6.0)) / g.bin_length))), g.range_bins)
        eps_d = min(int(math.trunc(float(f32(s.get("eps_doppler_hz", 3.0)) / g.doppler_resolution()))), g.n)
        region_r -= eps_r
        region_d -= eps_d
        region_r = int(math.trunc(float(f32(s.get("region_range_m", 1000.0)) / g.bin_length)))
        region_d = int(math.trunc(float(f32(s.get("region_doppler_hz", 4096.0)) / g.doppler_resolution())))
        self.eps_r, self.eps_d, self.region_r, self.region_d = eps_r, eps_d, region_r, region_d
        self.pfa = f32(s.get("pfa", 1e-10))
        self.power_threshold = f32(10.0) ** (f32(s.get("threshold_db", 10.0)) / f32(10.0))
        self.method = int(s.get("method", 1))
        self.max_clusters = int(s.get("max_clusters", 10))
        self.capacity = int(s.get("cluster_capacity", 100))
        self.by_power = bool(s.get("weighting_by_power", False))
        self.table_length = 8
        self.table = []
        self.build_table(g, int(s.get("range_stride", 1)), int(s.get("doppler_stride", 1)))

    def build_table(self, g, a, b):
        D = g.doppler_resolution() / g.frequency_resolution()
        R = g.bin_length / g.range_resolution()
        W = (2 * self.eps_d + 1) * (2 * self.eps_r + 1)
        self.table = []
        if W <= 8:
            self.table_length = 0
            return
        if self.method == 1:
            r = round_half_away(f32(self.eps_r) * R)
            d = round_half_away(f32(self.eps_d) * D)
            v = int(math.trunc(float((f32(2) * d + f32(1)) * (f32(2) * r + f32(1)))))
            length = min(W, 64)
            c = D * R * f32(a) * f32(b)
            for i in range(length):
                m = max(f32(1.0), round_half_away(f32(i + 1) * c))
                t = required_snr(self.pfa, min(f32(v), m), v)
                if t <= self.power_threshold:
                    break
                self.table.append(t)
            self.table_length = len(self.table) + 1
        elif self.method == 2:
            r = math.floor(self.eps_r / a)
            d = math.floor(self.eps_d / b)
            t = (2 * r + 1) * (2 * d + 1)
            length = min(t, 64)
            for i in range(length):
                P = math.exp(math.lgamma(t + 1.0) - math.lgamma(t - i))
                self.table.append(f32(-2.0 * math.log(float(self.pfa) / P)))
            self.table_length = length + 1


class Cluster:
    TWO_PI = f32(6.28318530718)

    def __init__(self, g, by_power):
        self.g, self.by_power = g, by_power
        self.members = 0
        self.range = self.doppler = self.power = self.noise = f32(0)
        self.mean_cos = self.mean_sin = f32(0)
        self.min_range = self.max_range = f32(0)
        self.range_variance = self.doppler_variance = self.weight_sum = f32(0)
        self.peak_power = self.peak_range = self.peak_doppler = self.peak_noise = f32(0)
        self.id = None

    def add(self, det):
        g = self.g
        r = g.bin_to_range(det.range_bin)
        d = g.doppler_bin_to_hz(det.doppler_bin)
        p, n = det.power, det.noise
        fs = g.fs
        self.members += 1
        w = p if self.by_power else p / n
        angle = d / fs * Cluster.TWO_PI
        c, s = f32(np.cos(angle)), f32(np.sin(angle))
        alias = d - fs if d >= 0 else d + fs
        if abs(alias - self.doppler) < abs(d - self.doppler):
            d = alias
        R, Dm = self.range, self.doppler
        self.weight_sum = self.weight_sum + w
        f = w / self.weight_sum
        self.range = R + (r - R) * f
        self.doppler = Dm + (d - Dm) * f
        self.mean_cos = self.mean_cos + (c - self.mean_cos) * f
        self.mean_sin = self.mean_sin + (s - self.mean_sin) * f
        if self.members == 1:
            self.min_range = self.max_range = r
        # Clustering adds with tolerance 0 and ratio 0: later members never extend the range.
        self.range_variance = self.range_variance + w * (r - R) * (r - self.range)
        self.doppler_variance = self.doppler_variance + w * (d - Dm) * (d - self.doppler)
        self.power = self.power + w * p
        self.noise = self.noise + w * n
        if p > self.peak_power:
            self.peak_power, self.peak_range, self.peak_doppler, self.peak_noise = p, r, d, n

    def finalise(self, next_id):
        g = self.g
        self.id = next_id
        self.doppler = f32(np.arctan2(self.mean_sin, self.mean_cos)) / Cluster.TWO_PI * g.fs
        k = f32(1.0) / self.weight_sum
        self.noise = self.noise * k
        self.power = self.power * k
        self.range_variance = max(min(self.range_variance * k, g.range_var[1]), g.range_var[0])
        self.doppler_variance = max(min(self.doppler_variance * k, g.doppler_var[1]), g.doppler_var[0])


class Det:
    def __init__(self, cell):
        self.range_bin, self.doppler_bin = int(cell[0]), int(cell[1])
        self.power, self.noise = f32(cell[2]), f32(cell[3])
        self.assigned = self.tried = False

    def snr(self):
        return self.power / self.noise


def doppler_distance(g, a, b):
    bits = g.log2
    diff = (a.doppler_bin - b.doppler_bin) & ((1 << bits) - 1)
    if diff >= 1 << (bits - 1):
        diff -= 1 << bits
    return abs(diff)


def run(geometry, settings, cells):
    """Clusters one frame; returns the clusters in output order (ids count from 0)."""
    g = Geometry(geometry)
    s = Settings(g, settings)
    dets = [Det(c) for c in cells]
    if not dets:
        return s, []
    B = max(d.range_bin for d in dets) + 1

    def window(centre):
        lo = max(0, centre.range_bin - s.eps_r)
        hi = min(B - 1, centre.range_bin + s.eps_r)
        return [i for i, d in enumerate(dets) if lo <= d.range_bin <= hi]

    def gather(entries, centre, expansion):
        """-> (supported, candidate list left, entries after the stopping point)."""
        within = lambda i: doppler_distance(g, dets[i], centre) <= s.eps_d
        if s.method == 1:
            cand, stop = [], len(entries)
            for pos, i in enumerate(entries):
                if within(i):
                    cand.append(i)
                if len(cand) >= s.table_length:
                    stop = pos + 1
                    break
            if len(cand) >= s.table_length:
                return True, cand, entries[stop:]
            c = len(cand)
            while True:
                if c == 0:
                    break
                threshold = s.table[c - 1]
                cand = [i for i in cand if not dets[i].snr() < threshold]
                if len(cand) == c or len(cand) == 0:
                    c = len(cand)
                    break
                c = len(cand)
            ok = c != 0 and not s.table[c - 1] > centre.snr()
            return ok, cand, []
        if s.method == 2:
            if s.table_length == 0:
                return True, [], entries
            cand, total = [], f32(0)
            for pos, i in enumerate(entries):
                if (not expansion and dets[i].assigned) or not within(i):
                    continue
                cand.append(i)
                total = total + dets[i].snr()
                if total > s.table[min(len(cand) - 1, len(s.table) - 1)]:
                    return True, cand, entries[pos + 1 :]
            return False, cand, []
        return True, [], entries

    out = []
    next_id = 0
    while True:
        seed = None
        for b in range(B):
            first = next((d for d in dets if d.range_bin == b and not d.assigned and not d.tried), None)
            if first is not None and (seed is None or first.power > seed.power):
                seed = first
        if seed is None:
            break
        seed.tried = True
        entries = window(seed)
        ok, cand, after = gather(entries, seed, False)
        if not ok:
            continue
        if len(out) >= s.capacity:
            break
        cluster = Cluster(g, s.by_power)
        cluster.add(seed)
        seed.assigned = True
        members = []

        def join(i, centre, limit):
            d = dets[i]
            if d.assigned:
                return
            if limit and (
                abs(d.range_bin - seed.range_bin) > s.region_r or doppler_distance(g, d, seed) > s.region_d
            ):
                return
            cluster.add(d)
            d.assigned = True
            members.append(d)

        for i in cand:
            join(i, seed, False)
        for i in after:
            if doppler_distance(g, dets[i], seed) <= s.eps_d:
                join(i, seed, False)
        k = 0
        while k < len(members):
            m = members[k]
            k += 1
            entries = window(m)
            ok, cand, after = gather(entries, m, True)
            if not ok:
                continue
            for i in cand:
                join(i, m, True)
            for i in after:
                if doppler_distance(g, dets[i], m) <= s.eps_d:
                    join(i, m, True)
        cluster.finalise(next_id)
        next_id += 1
        out.append(cluster)
        if len(out) >= s.max_clusters:
            break
    # Stable by range bin of the mean range.
    out.sort(key=lambda c: g.range_to_bin(c.range))
    return s, out
