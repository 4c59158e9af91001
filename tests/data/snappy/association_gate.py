"""Makes association_gate.csv: cases of the crude tracker's association gate, decided in numpy
(float32) from its formulas, away from the gate edges so that rounding cannot tip a case.

speed difference: dv = |v - tv|; with unwrapping, span = 2 vmax, phi = (v - tv) 2 pi / span and
dv = min(|atan2(sin phi, cos phi) span / 2 pi|, dv); fail when dv > speed gate.
range: pass when ||r - v dt| - tr| <= range gate and ||dt tv + tr| - r| <= range gate.

Run: python3 association_gate.py > association_gate.csv
"""
import numpy as np

f32 = np.float32


def gate(tr, tv, r, v, dt, vmax, unwrap, range_gate, speed_gate):
    tr, tv, r, v, dt, vmax = map(f32, (tr, tv, r, v, dt, vmax))
    dv = np.abs(v - tv)
    margin = []
    if unwrap:
        span = f32(2) * vmax
        phi = (v - tv) * f32(2 * np.pi) / span
        dv = min(np.abs(np.arctan2(np.sin(phi), np.cos(phi)) * span / f32(2 * np.pi)), dv)
    margin.append(abs(dv - speed_gate))
    if dv > speed_gate:
        return False, min(margin)
    back = np.abs(np.abs(r - v * dt) - tr)
    forward = np.abs(np.abs(dt * tv + tr) - r)
    margin += [abs(back - range_gate), abs(forward - range_gate)]
    return bool(back <= range_gate and forward <= range_gate), min(margin)


def main():
    rng = np.random.default_rng(11)
    rows = []
    while len(rows) < 40:
        tr = rng.uniform(0.5, 8.0)
        tv = rng.uniform(-3.0, 3.0)
        unwrap = int(rng.random() < 0.6)
        vmax = rng.uniform(1.0, 3.0)
        # Around the track, and around its aliases when unwrapping.
        v = tv + rng.normal(0, 0.6) + (rng.integers(-1, 2) * 2 * vmax if unwrap else 0.0)
        dt = rng.choice([0.05, 0.1, 0.25])
        r = tr + tv * dt + rng.normal(0, 0.3)
        range_gate = rng.uniform(0.1, 0.6)
        speed_gate = rng.uniform(0.2, 1.0)
        ok, margin = gate(tr, tv, r, v, dt, vmax, unwrap, range_gate, speed_gate)
        if margin < 1e-3:
            continue
        rows.append((tr, tv, r, v, dt, vmax, unwrap, range_gate, speed_gate, int(ok)))
    print("track_range,track_speed,range,speed,dt,max_speed,unwrap,range_gate,speed_gate,pass")
    for row in rows:
        print(",".join("%.9g" % x if isinstance(x, float) else str(x) for x in row))


if __name__ == "__main__":
    main()
