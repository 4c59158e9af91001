#!/usr/bin/env python3
"""Frames per second of the Trevi detector against the Python reference model (tests/python/
trevi_reference.py, with the cmsisdsp wheel's kernels) for the time-domain, Doppler-float and
Doppler-fixed detectors. Runs the C++ benchmark too (path as the first argument, default
build/bench/bench_trevi_detector) and prints core and node frames/s, node/core, and core/model
and node/model speed ratios.

    python3 bench/bench_trevi_detector.py [build/bench/bench_trevi_detector] [model frames]
"""
import os
import subprocess
import sys
import time

import cmsisdsp as dsp
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
import trevi_reference as reference  # noqa: E402


def kernels():
    q31 = dsp.arm_cfft_instance_q31()
    dsp.arm_cfft_init_q31(q31, 64)
    f32 = dsp.arm_cfft_instance_f32()
    dsp.arm_cfft_init_f32(f32, 64)
    return {"cfft_q31": lambda n, x: np.asarray(dsp.arm_cfft_q31(q31, x.astype(np.int32), 0, 1)),
            "cfft_f32": lambda n, x: np.asarray(dsp.arm_cfft_f32(f32, x.astype(np.float32), 0, 1)),
            "shift_q31": lambda x, s: np.asarray(dsp.arm_shift_q31(x.astype(np.int32), s)),
            "mag_squared_q31": lambda x: np.asarray(dsp.arm_cmplx_mag_squared_q31(x.astype(np.int32)))}


def model_rate(detector_type, fixed, frames):
    rng = np.random.default_rng(5)
    clutter = rng.uniform(300, 2300, 18) * np.exp(2j * np.pi * rng.uniform(0, 1, 18))
    settings = dict(detectorType=[detector_type] * 2, useFixedPointFFT=int(fixed), useTDUntilFrameBufferFilled=0,
                    pnFloat=[1, 1], clutterShift=[0, 1, 2, 3, 4], firstZoneBin=3, zoneBins=12, referenceBin=1,
                    dopplerLow=[2, 8], dopplerHigh=[8, 30], thresholds=np.full((3, 2, 18), 3000))
    model = reference.Detector(settings, kernels())
    inputs = []
    for t in range(frames):
        x = clutter + rng.normal(0, 5, 18) + 300 * np.exp(2j * np.pi * 0.13 * t) * (np.arange(18) == 6 + t // 10 % 6)
        inputs.append(np.stack([x.real, x.imag], axis=1).round().astype(np.int64))
    start = time.perf_counter()
    for x in inputs:
        model.step(x, 3)
    return frames / (time.perf_counter() - start)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bench", "bench_trevi_detector")
    model_frames = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    lines = subprocess.run([binary], capture_output=True, text=True, check=True).stdout.split("\n")
    for line, (detector_type, fixed) in zip([l for l in lines if l], [(1, False), (2, False), (2, True)]):
        words = line.split()
        core, node = float(words[2]), float(words[4])
        model = model_rate(detector_type, fixed, model_frames)
        print("%-14s core %10.0f node %10.0f frames/s  node/core time %.2f  model %7.0f frames/s  "
              "core/model %.0fx  node/model %.0fx" % (words[0], core, node, core / node, model, core / model,
                                                       node / model))


if __name__ == "__main__":
    main()
