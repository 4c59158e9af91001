"""The noise map in numpy float32, step by step from the algorithm's description: Doppler bins of
frequencies, the first fill, the recursive update with its clamps, and the noise floor."""
import math

import numpy

F = numpy.float32


def db(value):
    return F(10.0) ** (F(value) / F(10.0))


def frequencies_to_bins(freqs, n, fs):
    fs, nf = F(fs), F(n)
    bins = []
    for i, f in enumerate(F(v) for v in freqs):
        if i < 2:
            f = min(max(f, -fs / F(2)), -fs / nf)
        else:
            f = min(max(f, F(0)), fs / F(2) - fs / nf)
        position = (f + fs if f < 0 else f) / fs * nf + F(0.5)
        bins.append(min(n - 1, int(numpy.trunc(position))))
    return bins


def cells(start, end):
    return list(range(start, end + 1)) if start <= end else []


class Schedule:
    def __init__(self, count, steady, start):
        self.count, self.steady, self.start = count, F(steady), F(start)
        with numpy.errstate(all="ignore"):
            self.base = (self.steady / self.start) ** (F(1) / F(count))
        self.counter, self.weight = 0, F(0)

    def step(self):
        self.counter += 1
        self.weight = self.start * self.base ** F(self.counter) if self.counter < self.count else self.steady


def clamp(value, reference, lower, upper):
    ratio = value / reference
    if ratio > upper:
        return upper * reference
    if ratio < lower:
        return lower * reference
    return value


class NoiseMap:
    """Keys as the node takes them; `bins`, `offset`, `bin_length` from the range information."""

    def __init__(self, p, bins, offset, bin_length, n, fs):
        self.p, self.bins = p, bins
        self.D = frequencies_to_bins(p["DopplerVec_Hz"], n, fs)
        p0, p1 = (F(v) for v in p["NoiseFloorDopplerPerc"])
        fs32 = F(fs)
        self.E = frequencies_to_bins([-fs32 * p1 / F(200), -fs32 * p0 / F(200), fs32 * p0 / F(200),
                                      fs32 * p1 / F(200)], n, fs)
        r0, r1 = (F(v) for v in p["NoiseFloorRange"])
        self.first = int(max(numpy.floor((r0 - F(offset)) / F(bin_length)), F(0)))
        self.last = int(min(numpy.ceil((r1 - F(offset)) / F(bin_length)), F(bins - 1)))
        self.bias, self.R = db(p["PreInitDyn_bias_dB"]), db(p["MaxAbsNoiseFloorVal_dB"])
        self.floor_rel = (db(p["MinRelNoiseFloorVal_dB"]), db(p["MaxRelNoiseFloorVal_dB"]))
        self.map_rel = (db(p["MinRelNoiseMapVal_dB"]), db(p["MaxRelNoiseMapVal_dB"]))
        self.map_ratio = (db(p["NoiseMap_SatRatioLim_Down_dB"]), db(p["NoiseMap_SatRatioLim_Up_dB"]))
        self.floor_ratio = (db(p["NoiseFloor_SatRatioLim_Down_dB"]), db(p["NoiseFloor_SatRatioLim_Up_dB"]))
        self.map_w = Schedule(p["IIR_NoiseMapSteadyStateCnt"], p["IIR_NoiseMapWeight"], p["IIR_NoiseMapWeight0"])
        self.floor_w = Schedule(p["IIR_NoiseFloorSteadyStateCnt"], p["IIR_NoiseFloorWeight"],
                                p["IIR_NoiseFloorWeight0"])
        # Row order: the positive interval, then the negative one.
        self.doppler = cells(self.D[2], self.D[3]) + cells(self.D[0], self.D[1])
        self.map = numpy.zeros((bins, len(self.doppler)), dtype=F)
        self.floor, self.acc, self.k = F(0), F(0), 0
        # Frozen range bins update only the freeze band's cells (all of them lie in the map band here).
        freeze = frequencies_to_bins(p.get("DopplerVec_Freeze_Hz", [0.0] * 4), n, fs)
        self.freeze_doppler = [b for b in cells(freeze[2], freeze[3]) + cells(freeze[0], freeze[1])
                               if b in self.doppler]
        self.freeze_whole = p.get("FreezeWholeDopplerRegion", False)
        self.frozen = numpy.zeros(bins, dtype=bool)
        self.cell_of = {b: c for c, b in enumerate(self.doppler)}
        self.offset, self.bin_length = F(offset), F(bin_length)

    def set_freeze(self, values):
        """A published RangeFreezeIntervals list: pairs (start, end) of ranges in metres."""
        if not values:
            return
        self.frozen[:] = False
        for start, end in zip(values[0::2], values[1::2]):
            s, e = (max(0, min(self.bins - 1, int(numpy.trunc((F(v) - self.offset) / self.bin_length + F(0.5)))))
                    for v in (start, end))
            self.frozen[s:e + 1] = True

    def init_row(self, r, x):
        for c, b in enumerate(self.doppler):
            self.map[r, c] = max(self.bias * x[b], self.bias * self.R)
        self.floor = self.R

    def update_row(self, r, x):
        if r == 0:
            self.map_w.step()
            self.floor_w.step()
        w = self.map_w.weight
        updated = self.doppler
        if self.frozen[r]:
            updated = [] if self.freeze_whole else self.freeze_doppler
        for b in updated:
            c = self.cell_of[b]
            old = self.map[r, c]
            e = w * x[b] + (F(1) - w) * old
            e = clamp(e, old, *self.map_ratio)
            self.map[r, c] = clamp(e, self.floor, *self.map_rel)
        if self.first <= r <= self.last:
            negative, positive = F(0), F(0)
            for b in cells(self.E[0], self.E[1]):
                negative += x[b]
            for b in cells(self.E[2], self.E[3]):
                positive += x[b]
            self.acc += negative + positive
            if r == self.last:
                count = F(len(cells(self.E[2], self.E[3])) + len(cells(self.E[0], self.E[1]))) * \
                    F(self.last - self.first + 1)
                mean = self.acc / count
                self.acc = F(0)
                wf = self.floor_w.weight
                e = wf * mean + (F(1) - wf) * self.floor
                e = clamp(e, self.floor, *self.floor_ratio)
                self.floor = clamp(e, self.R, *self.floor_rel)

    def feed(self, r, x):
        """One power row of range bin r (float32); returns (row, valid)."""
        x = numpy.asarray(x, dtype=F).ravel()
        if r == 0:
            self.k += 1
        u = self.p["UpdateFrequency"]
        if self.k == 1:
            self.init_row(r, x)
            self.update_row(r, x)
        elif (self.k - 1) % u == 0:
            self.update_row(r, x)
        return self.map[r].copy(), (self.k - 1) // u + 1 >= self.updates_before_valid

    def set_timing(self, manual_init_time, frames_between_updates, fs):
        u = self.p["UpdateFrequency"]
        quotient = F(manual_init_time) / (F((frames_between_updates * u) & 0xFFFFFFFF) / F(fs))
        self.updates_before_valid = int(math.floor(float(quotient) + 0.5)) + 1  # halves away from zero
