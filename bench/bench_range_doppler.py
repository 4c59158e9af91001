#!/usr/bin/env python3
"""One range-Doppler map of 256 range bins x 64 chirps (Hann window, FFT, power, fft-shift): the
range-Doppler kernel (CMSIS FFT) and the node path ("frameStorageBuffer" -> "rangeDoppler_64", 256
passes per map) against FFTW (build/bench/bench_range_doppler) and numpy.fft.fft on the same [256, 64]
complex64 map with the same steps, timed here (median of batches).

    CORVANE_BUILD_DIR=build taskset -c 2 python3 bench/bench_range_doppler.py [rounds=3]
"""
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD_DIR = os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build"))
BINS, CHIRPS = 256, 64


def numpy_map(x, window):
    spectra = np.fft.fft(x * window, axis=1)
    return np.fft.fftshift(spectra.real * spectra.real + spectra.imag * spectra.imag, axes=1)


def numpy_ns(x, window, repeats=101):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        numpy_map(x, window)
        times.append((time.perf_counter() - start) * 1e9)
    return statistics.median(times)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rng = np.random.default_rng(21)
    x = (rng.standard_normal((BINS, CHIRPS)) + 1j * rng.standard_normal((BINS, CHIRPS))).astype(np.complex64)
    i = np.arange(1, CHIRPS + 1, dtype=np.float32)
    window = ((1 - np.cos(i * np.float32(6.2831855) / np.float32(CHIRPS + 1))) * 0.5).astype(np.float32)
    window /= window.sum(dtype=np.float32)
    assert numpy_map(x, window).dtype == np.float32
    # Native and numpy rounds alternate and each side keeps its best median: a load spike of a
    # shared machine then hits one round, not one side.
    native, numpy_time = None, None
    for _ in range(rounds):
        run = json.loads(subprocess.run([os.path.join(BUILD_DIR, "bench", "bench_range_doppler"), "--json"],
                                        check=True, capture_output=True, text=True).stdout)
        native = run if native is None else {k: min(native[k], run[k]) if k.endswith("_ns") else run[k]
                                             for k in run}
        t = numpy_ns(x, window)
        numpy_time = t if numpy_time is None else min(numpy_time, t)
    kernel, fftw, node = native["kernel_ns"], native["fftwf_ns"], native["node_ns"]
    print(f"numpy {np.__version__}; one map of {BINS} x {CHIRPS}, best of {rounds} alternating rounds of the"
          " median us per map")
    print(f"  kernel (CMSIS)      {kernel / 1e3:9.1f}   speed vs numpy {numpy_time / kernel:5.2f}x,"
          f" vs fftwf {fftw / kernel:5.2f}x")
    print(f"  fftwf (plan many)   {fftw / 1e3:9.1f}")
    print(f"  numpy (complex64)   {numpy_time / 1e3:9.1f}")
    print(f"  node path           {node / 1e3:9.1f}   speed vs numpy {numpy_time / node:5.2f}x,"
          f" vs fftwf {fftw / node:5.2f}x; {native['node_allocations_per_map']:.2f} heap allocations per map")
    print(f"  max |map - fftwf map| / peak: kernel {native['kernel_error']:.2e}, node {native['node_error']:.2e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
