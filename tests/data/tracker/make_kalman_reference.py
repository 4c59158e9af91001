#!/usr/bin/env python3
"""Reference values for the tracker's Kalman filter and edge cost, computed in float32 with numpy
from the filter's equations (not from the C++ code). Writes kalman_reference.txt beside this file.

Each line: a case kind, its inputs, then '->' and the expected outputs (see the C++ test).
"""
import os

import numpy as np

f32 = np.float32
rng = np.random.default_rng(20261213)
lines = []


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def spd(n, scale):
    a = rng.uniform(-1, 1, (n, n)).astype(f32)
    m = (a @ a.T + f32(0.5) * np.eye(n, dtype=f32)) * f32(scale)
    return m.astype(f32)


def transition_and_noise(dt, kv, ka, q):
    dt = f32(dt)
    F = np.array([[1, kv * dt, f32(0.5) * ka * dt * dt], [0, kv, ka * dt], [0, 0, ka]], dtype=f32)
    dt2 = dt * dt
    dt3 = dt2 * dt
    dt4 = dt3 * dt
    Q = np.array([[dt4 / f32(4), dt3 / f32(2), dt2 / f32(2)], [dt3 / f32(2), dt2, dt], [dt2 / f32(2), dt, f32(1)]],
                 dtype=f32) * f32(q * q)
    return F, Q.astype(f32)


def predict(x, P, F, Q):
    xn = (F @ x).astype(f32)
    Pn = (F @ P @ F.T + Q).astype(f32)
    Pn[Pn < 0] = 0
    if xn[0] <= 0:
        xn[0] = -xn[0]
        xn[1] = -xn[1]
    return xn, Pn


def inverse_innovation(S):
    U, s, Vt = np.linalg.svd(S.astype(f32))
    inv = np.maximum(f32(1) / s.astype(f32), f32(1e-6)).astype(f32)
    return (Vt.T @ np.diag(inv) @ U.T).astype(f32)


# Prediction: decay factors for n frames without detection, transition, noise, predict.
for _ in range(40):
    vr = [f32(rng.integers(0, 2)), f32(rng.uniform(0.5, 1.0))]
    ar = [f32(rng.integers(0, 2)), f32(rng.uniform(0.5, 1.0))]
    q = f32(rng.uniform(0.1, 2.0))
    n = int(rng.integers(0, 6))
    dt = f32(rng.uniform(0.02, 0.5))
    kv = f32(vr[0] * f32(vr[1] ** f32(n)))
    ka = f32(ar[0] * f32(ar[1] ** f32(n)))
    x = np.array([rng.uniform(0.3, 8), rng.uniform(-2, 2), rng.uniform(-1, 1)], dtype=f32)
    P = spd(3, rng.uniform(0.01, 0.5))
    F, Q = transition_and_noise(dt, kv, ka, q)
    xn, Pn = predict(x, P, F, Q)
    lines.append(f"predict {fmt(vr)} {fmt(ar)} {fmt([q])} {n} {fmt([dt])} {fmt(x)} {fmt(P.ravel())} -> "
                 f"{fmt(xn)} {fmt(Pn.ravel())}")

# Inverse of a 2 x 2 innovation covariance.
for _ in range(30):
    S = spd(2, rng.uniform(0.01, 10))
    lines.append(f"inverse {fmt(S.ravel())} -> {fmt(inverse_innovation(S).ravel())}")

# Measurement update.
for _ in range(40):
    rk = [f32(rng.uniform(0.5, 2)), f32(rng.uniform(0.5, 2))]
    meas = [f32(rng.uniform(0.5, 8)), f32(rng.uniform(-2, 2)), f32(rng.uniform(0.01, 0.5)), f32(rng.uniform(0.01, 0.5))]
    x = np.array([meas[0] + rng.uniform(-0.3, 0.3), meas[1] + rng.uniform(-0.3, 0.3), rng.uniform(-1, 1)], dtype=f32)
    P = spd(3, rng.uniform(0.01, 0.5))
    H = np.array([[1, 0, 0], [0, 1, 0]], dtype=f32)
    R = np.diag([rk[0] * meas[2], rk[1] * meas[3]]).astype(f32)
    y = np.array([meas[0] - x[0], meas[1] - x[1]], dtype=f32)
    S = (H @ P @ H.T + R).astype(f32)
    Si = inverse_innovation(S)
    K = (P @ H.T @ Si).astype(f32)
    xo = (x + K @ y).astype(f32)
    Po = (P - K @ S @ K.T).astype(f32)
    Po[Po < 0] = 0
    lines.append(f"update {fmt(rk)} {fmt(meas)} {fmt(x)} {fmt(P.ravel())} -> {fmt(xo)} {fmt(Po.ravel())}")


def gate_variance(res, lo, hi, var):
    return min(f32(res * hi) ** 2, max(f32(res * lo) ** 2, f32(var)))


def near(a, b):
    return abs(float(a) - float(b)) <= 1e-4 * max(abs(float(b)), 1e-6)


# Gate of a predicted state (mode 0..2; WF = 2 uses only the prediction).
count = 0
while count < 40:
    mode = int(rng.integers(0, 3))
    K = [f32(rng.uniform(1, 4)), f32(rng.uniform(0.1, 1)), f32(rng.uniform(1, 3))]
    S = [f32(rng.uniform(1, 4)), f32(rng.uniform(0.1, 1)), f32(rng.uniform(1, 3))]
    meas = [f32(rng.uniform(0.5, 8)), f32(rng.uniform(-2, 2)), f32(rng.uniform(0.01, 1)), f32(rng.uniform(0.01, 1)),
            f32(rng.uniform(0.1, 0.5)), f32(rng.uniform(0.1, 0.5))]
    pred = [meas[0] + f32(rng.uniform(-0.8, 0.8)), meas[1] + f32(rng.uniform(-0.8, 0.8)), f32(0)]
    rb = meas[0] + f32(rng.uniform(-0.8, 0.8))
    vb = meas[1] + f32(rng.uniform(-0.8, 0.8))
    dt = f32(rng.uniform(0.05, 0.2))
    varR = gate_variance(meas[4], K[1], K[2], meas[2])
    e1r = f32(meas[0] - pred[0]) ** 2
    er = e1r if mode == 2 else max(e1r, f32(meas[0] - f32(rb + vb * dt)) ** 2)
    varV = gate_variance(meas[5], S[1], S[2], meas[3])
    e1v = f32(meas[1] - pred[1]) ** 2
    ev = e1v if mode == 2 else max(e1v, f32(meas[1] - vb) ** 2)
    if near(er / varR, K[0] * K[0]) or near(ev / varV, S[0] * S[0]):
        continue
    ok = er / varR <= K[0] * K[0] and ev / varV <= S[0] * S[0]
    out = [1, e1r / varR, e1v / varV, K[0] * K[0], S[0] * S[0]] if ok else [0, 0, 0, 0, 0]
    lines.append(f"gate {mode} {fmt(K)} {fmt(S)} {fmt(meas)} {fmt(pred)} {fmt([rb, vb, dt])} -> {fmt(out)}")
    count += 1

# Gate of a new cluster against the earlier cluster of an unassociated track.
count = 0
while count < 40:
    mode = int(rng.integers(0, 3))
    K = [f32(rng.uniform(1, 4)), f32(rng.uniform(0.1, 1)), f32(rng.uniform(1, 3))]
    S = [f32(rng.uniform(1, 4)), f32(rng.uniform(0.1, 1)), f32(rng.uniform(1, 3))]
    a = [f32(rng.uniform(0.5, 8)), f32(rng.uniform(-2, 2)), f32(rng.uniform(0.01, 1)), f32(rng.uniform(0.01, 1))]
    c = [a[0] + f32(rng.uniform(-0.8, 0.8)), a[1] + f32(rng.uniform(-0.8, 0.8)), f32(rng.uniform(0.01, 1)),
         f32(rng.uniform(0.01, 1)), f32(rng.uniform(0.1, 0.5)), f32(rng.uniform(0.1, 0.5))]
    dt = f32(rng.uniform(0.05, 0.2))
    varR = gate_variance(c[4], K[1], K[2], f32(a[2] + c[2]))
    e1 = f32(c[0] - abs(f32(a[1] * dt + a[0])))
    e2 = f32(a[0] - abs(f32(c[0] - c[1] * dt)))
    d2r = f32(e1 * e1 + e2 * e2) / f32(2 * varR)
    varV = gate_variance(c[5], S[1], S[2], f32(a[3] + c[3]))
    d2v = f32(c[1] - a[1]) ** 2 / varV
    if near(d2r, K[0] * K[0]) or near(d2v, S[0] * S[0]):
        continue
    ok = d2r <= K[0] * K[0] and d2v <= S[0] * S[0]
    out = [1, d2r, d2v] if ok else [0, 0, 0]
    lines.append(f"gatepair {mode} {fmt(K)} {fmt(S)} {fmt(a)} {fmt(c)} {fmt([dt])} -> {fmt(out)}")
    count += 1

# Edge cost: into a detection node (u given), and into a missed node (min(b, competing) + offset).
for _ in range(30):
    u = f32(rng.uniform(0, 10))
    p = f32(rng.uniform(1e-4, 1))
    llr = [f32(rng.uniform(-5, 0)), f32(rng.uniform(0, 5))]
    lines.append(f"edge {fmt([u, p])} {fmt(llr)} -> {fmt([u - np.log(p), max(llr[0], llr[1] - u)])}")
for _ in range(30):
    b = f32(rng.uniform(1, 10))
    n = int(rng.integers(0, 3))
    comp = [f32(rng.uniform(0, 12)) for _ in range(n)]
    offset = f32(rng.choice([1.0, 2.0]))
    p = f32(rng.uniform(1e-4, 1))
    llr = [f32(rng.uniform(-5, 0)), f32(rng.uniform(0, 5))]
    u = f32(min([b] + comp) + offset)
    lines.append(f"missed {fmt([b, offset, p])} {fmt(llr)} {n} {fmt(comp)} -> "
                 f"{fmt([u - np.log(p), max(llr[0], llr[1] - u)])}")

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "kalman_reference.txt"), "w") as out:
    out.write("\n".join(lines) + "\n")
