#!/usr/bin/env python3
"""Complex FFT, N = 16 .. 4096: the CMSIS-DSP dispatch of the range-Doppler nodes against FFTW
(fftwf, FFTW_MEASURE) and numpy.fft.fft on complex64 input. Runs build/bench/bench_cfft for the first
two, times numpy here (median of batches, Python call and output allocation included, as a node
author calling it would pay) and prints ns per transform, the ratios and the maximum error relative
to max|X| against float64.

    CORVANE_BUILD_DIR=build python3 bench/bench_cfft.py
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


def numpy_ns(x, repeats=201):
    batch = 1
    while True:
        start = time.perf_counter()
        for _ in range(batch):
            np.fft.fft(x)
        if time.perf_counter() - start > 2e-4 or batch >= 1 << 16:
            break
        batch *= 2
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(batch):
            np.fft.fft(x)
        times.append((time.perf_counter() - start) * 1e9 / batch)
    return statistics.median(times)


def numpy_error(n):
    # The same seeded input is not needed for an error estimate: any complex float32 data will do.
    rng = np.random.default_rng(n)
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    got = np.fft.fft(x)
    assert got.dtype == np.complex64, got.dtype
    reference = np.fft.fft(x.astype(np.complex128))
    return float(np.max(np.abs(got - reference)) / np.max(np.abs(reference))), x


def main():
    native = subprocess.run([os.path.join(BUILD_DIR, "bench", "bench_cfft"), "--json"], check=True,
                            capture_output=True, text=True).stdout
    print(f"numpy {np.__version__}; times in ns per transform (medians); errors max|X - X64| / max|X64|")
    print(f"{'N':>6} {'cmsis':>10} {'fftwf':>10} {'numpy':>10} {'cmsis/fftwf':>12} {'cmsis/numpy':>12}"
          f" {'cmsis err':>10} {'fftwf err':>10} {'numpy err':>10}")
    for line in native.splitlines():
        row = json.loads(line)
        n = row["n"]
        error, x = numpy_error(n)
        numpy_time = numpy_ns(x)
        print(f"{n:>6} {row['cmsis_ns']:>10.1f} {row['fftwf_ns']:>10.1f} {numpy_time:>10.1f}"
              f" {row['cmsis_ns'] / row['fftwf_ns']:>12.2f} {row['cmsis_ns'] / numpy_time:>12.2f}"
              f" {row['cmsis_error']:>10.2e} {row['fftwf_error']:>10.2e} {error:>10.2e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
