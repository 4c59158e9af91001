#!/usr/bin/env python3
"""numpy baseline for bench_tracker_update: per frame, T tracks are gated against the 2C clusters of
the two lists (range and speed windows, the best two candidates by normalised distance), then every
track's three-state Kalman filter is predicted and updated with its best candidate, all vectorised.
Runs the C++ benchmark too (path as the first argument, default build/bench/bench_tracker_update) and
prints both with the ratio C++ / numpy of the median per-frame times.

    python3 bench/bench_tracker_update_numpy.py [build/bench/bench_tracker_update] [measured frames]
"""
import os
import subprocess
import sys
import time

import numpy as np

f32 = np.float32


def numpy_frame(rng, tracks_x, tracks_p, clusters, dt, F, Q, Rk):
    r_c, v_c, rv_c, sv_c = clusters
    if r_c.size:
        dv = np.abs(v_c[None, :] - tracks_x[:, 1:2])
        dr = np.abs(np.abs(r_c[None, :] - v_c[None, :] * dt) - tracks_x[:, 0:1])
        ok = (dv <= f32(0.5)) & (dr <= f32(2.5))
        score = np.maximum(dv * dv / sv_c[None, :], dr * dr / rv_c[None, :])
        score = np.where(ok, score, np.inf).astype(f32)
        k = min(2, score.shape[1])
        best = np.argpartition(score, k - 1, axis=1)[:, :k]
        first = best[np.arange(best.shape[0]), np.argmin(np.take_along_axis(score, best, axis=1), axis=1)]
        has = np.isfinite(score[np.arange(score.shape[0]), first])
    else:
        first = np.zeros(tracks_x.shape[0], dtype=np.int64)
        has = np.zeros(tracks_x.shape[0], dtype=bool)
    # Predict.
    x = (tracks_x @ F.T).astype(f32)
    P = (F[None] @ tracks_p @ F.T[None] + Q[None]).astype(f32)
    P = np.maximum(P, f32(0))
    flip = x[:, 0] <= 0
    x[flip, :2] = -x[flip, :2]
    if has.any():
        idx = first[has]
        xh = x[has]
        Ph = P[has]
        y = np.stack([r_c[idx] - xh[:, 0], v_c[idx] - xh[:, 1]], axis=1).astype(f32)
        S = Ph[:, :2, :2].copy()
        S[:, 0, 0] += Rk[0] * rv_c[idx]
        S[:, 1, 1] += Rk[1] * sv_c[idx]
        Si = np.linalg.inv(S).astype(f32)
        K = (Ph[:, :, :2] @ Si).astype(f32)
        x[has] = xh + np.einsum("tij,tj->ti", K, y)
        P[has] = np.maximum(Ph - K @ S @ np.transpose(K, (0, 2, 1)), f32(0))
    return x, P


def numpy_run(C, T, measured, warm_up=200):
    rng = np.random.default_rng(1234)
    tracks_x = np.stack([rng.uniform(1, 16, T), rng.uniform(-1.5, 1.5, T), np.zeros(T)], axis=1).astype(f32)
    tracks_p = np.tile(np.diag([0.05, 0.05, 0.01]).astype(f32), (T, 1, 1))
    dt = f32(0.1)
    F = np.array([[1, dt, 0], [0, 1, dt], [0, 0, 0]], dtype=f32)
    q = f32(1.0)
    Q = (q * q * np.array([[dt**4 / 4, dt**3 / 2, dt**2 / 2], [dt**3 / 2, dt**2, dt], [dt**2 / 2, dt, 1]])).astype(f32)
    Rk = np.array([1, 1], dtype=f32)
    times = []
    for frame in range(warm_up + measured):
        n = 2 * C
        clusters = (rng.uniform(0.5, 18.5, n).astype(f32), rng.uniform(-2, 2, n).astype(f32),
                    np.full(n, 0.02, dtype=f32), np.full(n, 0.02, dtype=f32))
        start = time.perf_counter()
        x, P = numpy_frame(rng, tracks_x, tracks_p, clusters, dt, F, Q, Rk)
        elapsed = time.perf_counter() - start
        if frame >= warm_up:
            times.append(elapsed * 1e6)
        tracks_x, tracks_p = x, P
    return float(np.median(times))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bench", "bench_tracker_update")
    measured = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    out = subprocess.run([binary, str(measured)], check=True, capture_output=True, text=True).stdout
    print("clusters/list  tracks  C++ median us  C++ p99 us  allocs/frame  active  numpy median us  ratio C++/numpy")
    for line in out.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        C, T, med, p99, allocs, active = line.split()
        C, T = int(C), int(T)
        ref = numpy_run(C, T, measured)
        print("%13d  %6d  %13.1f  %10.1f  %12s  %6s  %15.1f  %15.2f" % (C, T, float(med), float(p99), allocs, active,
                                                                      ref, float(med) / ref))


if __name__ == "__main__":
    main()
