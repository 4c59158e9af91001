#!/usr/bin/env python3
"""The detection step behind the range-Doppler maps, per map update: the nodes "noisemap" and
"thresholdAndCluster2D" called row by row as the flow calls them (build/bench/bench_noise_threshold)
against numpy doing the same steps on the whole map at once: the noise-map update with its clamps
and the noise floor (every U-th map), the test of every cell against the noise map, and clusters of
the detections (scipy.ndimage labels within the same range and Doppler reach, power-weighted
centres). B range bins, N Doppler bins (= frames per map), U maps per noise-map update.

    CORVANE_BUILD_DIR=build python3 bench/bench_noise_threshold.py
"""
import json
import os
import subprocess
import sys
import time

import numpy as np
from scipy import ndimage

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD_DIR = os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build"))
F = np.float32
FPS, SCENES, MAPS = 64.0, 4, 400


def db(value):
    return F(10.0) ** (F(value) / F(10.0))


def bins_of(freqs, n, fs=FPS):
    out = []
    for i, f in enumerate(freqs):
        f = min(max(f, -fs / 2), -fs / n) if i < 2 else min(max(f, 0.0), fs / 2 - fs / n)
        out.append(min(n - 1, int((f + fs if f < 0 else f) / fs * n + 0.5)))
    return out


def scene(bins, n, seed):
    rng = np.random.default_rng(seed)
    power = rng.exponential(1.0, (bins, n)).astype(F)
    for t in range(6):
        r = 2 + (t * 37 + seed * 11) % (bins - 4)
        d = 4 + (t * 13 + seed * 5) % (n // 2 - 8) + (n // 2 if t % 2 else 0)
        power[r - 1:r + 2, d - 1:d + 2] = 1e3
    return power


class Detector:
    """The same keys as the native benchmark sets."""

    def __init__(self, bins, n, u):
        self.bins, self.n, self.u = bins, n, u
        d = bins_of([-32.0, -2.0, 2.0, 31.0], n)
        self.cells = np.r_[np.arange(d[2], d[3] + 1), np.arange(d[0], d[1] + 1)]
        p0, p1 = 10.0, 90.0
        e = bins_of([-FPS * p1 / 200, -FPS * p0 / 200, FPS * p0 / 200, FPS * p1 / 200], n)
        self.floor_cells = np.r_[np.arange(e[2], e[3] + 1), np.arange(e[0], e[1] + 1)]
        self.R = db(0.0)
        self.floor_rel = (db(-3.0), db(3.0))
        self.map_rel = (db(-3.0), db(10.0))
        self.ratio = (db(-3.0), db(3.0))
        self.w, self.w_floor = F(0.1), F(0.2)
        self.threshold = db(13.0)
        band = np.zeros(n, dtype=bool)
        band[self.cells] = True
        self.band = band
        # Detections whose one-cell neighbourhoods touch join: a reach of about 2 range and Doppler bins.
        self.structure = np.ones((3, 3), dtype=bool)
        self.map = None
        self.floor = self.R
        self.k = 0

    def update(self, x):
        if self.map is None:
            self.map = np.maximum(x[:, self.cells], self.R)
        old = self.map
        e = self.w * x[:, self.cells] + (F(1) - self.w) * old
        e = np.clip(e, self.ratio[0] * old, self.ratio[1] * old)
        self.map = np.clip(e, self.map_rel[0] * self.floor, self.map_rel[1] * self.floor)
        mean = x[:, self.floor_cells].mean(dtype=F)
        f = self.w_floor * mean + (F(1) - self.w_floor) * self.floor
        f = min(max(f, self.ratio[0] * self.floor), self.ratio[1] * self.floor)
        self.floor = F(min(max(f, self.floor_rel[0] * self.R), self.floor_rel[1] * self.R))

    def __call__(self, x):
        if self.k % self.u == 0:
            self.update(x)
        self.k += 1
        noise = np.full(x.shape, np.nan, dtype=F)
        noise[:, self.cells] = self.map
        with np.errstate(invalid="ignore"):
            detections = (x / noise >= self.threshold) & self.band
        # Clusters over the centred map: labels, sizes, power-weighted range and Doppler centres.
        detections = np.fft.fftshift(detections, axes=1)
        power = np.fft.fftshift(x, axes=1)
        labels, count = ndimage.label(ndimage.binary_dilation(detections, self.structure), self.structure)
        labels[~detections] = 0
        if count == 0:
            return np.zeros((0, 4), dtype=F)
        index = np.arange(1, count + 1)
        weights = np.where(detections, power, 0)
        total = ndimage.sum_labels(weights, labels, index)
        rows, cols = np.indices(x.shape)
        centre_r = ndimage.sum_labels(weights * rows, labels, index) / total
        centre_d = ndimage.sum_labels(weights * cols, labels, index) / total
        members = ndimage.sum_labels(detections, labels, index)
        kept = members > 0
        return np.stack([centre_r, centre_d, total, members], axis=1)[kept].astype(F)


def numpy_run(bins, n, u):
    maps = [scene(bins, n, s + 1) for s in range(SCENES)]
    detector = Detector(bins, n, u)
    warm_up = 8 * u + 2
    times, clusters = [], 0
    for m in range(warm_up + MAPS):
        start = time.perf_counter()
        found = detector(maps[m % SCENES])
        elapsed = (time.perf_counter() - start) * 1e3
        if m >= warm_up:
            times.append(elapsed)
            clusters += len(found)
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, int(0.99 * len(times)))], clusters / MAPS


def main():
    native = json.loads(subprocess.run([os.path.join(BUILD_DIR, "bench", "bench_noise_threshold"), "--json"],
                                       check=True, capture_output=True, text=True).stdout)
    print(f"numpy {np.__version__}; ms per map update (p50 / p99); ratio = numpy p50 / nodes p50 (goal 20x)")
    print("   B    N  U |  nodes p50    p99  allocs clusters |  numpy p50    p99 clusters | ratio")
    for r in native:
        p50, p99, clusters = numpy_run(r["B"], r["N"], r["U"])
        print(f"{r['B']:4d} {r['N']:4d} {r['U']:2d} | {r['p50_ms']:9.4f} {r['p99_ms']:7.4f} "
              f"{r['allocations_per_update']:7.2f} {r['clusters_per_update']:8.1f} | {p50:9.4f} {p99:7.4f} "
              f"{clusters:8.1f} | {p50 / r['p50_ms']:5.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
