"""The cluster node from XML through PyCorvane, fed frame by frame with thresholding rows by a Python
root, against a Python version of the clustering procedure written from the node's description:
seeds, the mass test, growth within the region, the cluster limit and the local-maximum test.
Compared are the clusters' sizes in the order they formed (the node's ids rise with it) and their
mean ranges."""
import math
import os

import numpy
import pytest

import PyCorvane
from frame_kit import fnv1a32
from pynodes import cluster

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "cluster", "flow.xml")
NODE_ID = fnv1a32("cluster2D.cl")
CLUSTER, CLUSTER_PD0, THRESHOLDING_PD0 = 0xBFC1474D, 0x5FE47036, 0x46E8A8FB
f32 = numpy.float32

BINS, FFT, BIN_LENGTH = 24, 32, 0.25
EPS_R, EPS_D, REGION_R, REGION_D = 2, 2, 5, 4  # bins, from cluster.par
PFA, PER_BIN, MAX_DETECTIONS = 1e-3, 32, 600


def mass_table():
    a, b = EPS_R, EPS_D
    g = (2 * a + 1) * (2 * b + 1)
    length = min(MAX_DETECTIONS, PER_BIN * (2 * a + 1), g)
    table, ln_b, ln_f = [], f32(0), f32(0)
    for i in range(1, length + 1):
        j = f32(i)
        ln_b = f32(ln_b + numpy.log(f32((f32(g) + f32(1) - j) / j)))
        ln_f = f32(ln_f + numpy.log(j))
        table.append(f32(f32(2) * f32(ln_b + ln_f - numpy.log(f32(PFA)))))
    return table


def wrapped(a, b):
    d = (a - b) % FFT
    return d - FFT if d >= FFT // 2 else d


def clustering(rows, max_clusters, local_max):
    """Member lists of the frame's clusters in the order they formed."""
    n = len(rows)
    r = [int(x[0]) for x in rows]
    d = [int(x[1]) for x in rows]
    snr = [f32(f32(x[2]) / f32(x[3])) for x in rows]
    p = [f32(x[2]) for x in rows]
    by_bin = [[e for e in range(n) if r[e] == b] for b in range(BINS)]
    table = mass_table()
    member, tried = [False] * n, [False] * n

    def window(c):
        return [e for b in range(max(0, r[c] - EPS_R), min(BINS - 1, r[c] + EPS_R) + 1) for e in by_bin[b]]

    def core(c, members_too):
        cands, total = [], f32(0)
        for e in window(c):
            if (member[e] and not members_too) or abs(wrapped(d[e], d[c])) > EPS_D:
                continue
            if len(cands) >= len(table):
                return False, cands
            cands.append(e)
            total = f32(total + snr[e])
            if total > table[len(cands) - 1]:
                return True, cands
        return False, cands

    def is_local_max(c):
        if r[c] == 0 or r[c] == BINS - 1:
            return False
        spots = [(r[c], d[c] - 1), (r[c], d[c] + 1), (r[c] - 1, d[c]), (r[c] + 1, d[c])]
        if local_max != 4:
            spots += [(r[c] - 1, d[c] - 1), (r[c] - 1, d[c] + 1), (r[c] + 1, d[c] - 1), (r[c] + 1, d[c] + 1)]
        for rr, dd in spots:
            if not 0 <= rr < BINS:
                return False
            hit = next((e for e in by_bin[rr] if d[e] == dd % FFT), None)
            if hit is None or not p[hit] < p[c]:
                return False
        return True

    clusters = []
    while True:
        seed = None
        for b in range(BINS):
            for e in by_bin[b]:
                if member[e] or tried[e]:
                    continue
                if seed is None or p[e] > p[seed]:
                    seed = e
                break
        if seed is None:
            break
        tried[seed] = True
        if local_max and not is_local_max(seed):
            continue
        ok, cands = core(seed, False)
        if not ok:
            continue
        members, growth = [seed], []
        member[seed] = True

        def add(e):
            member[e] = True
            members.append(e)
            growth.append(e)

        for e in cands:
            if not member[e]:
                add(e)
        for e in window(seed):
            if e > cands[-1] and not member[e] and abs(wrapped(d[e], d[seed])) <= EPS_D:
                add(e)

        def in_region(e):
            return abs(r[e] - r[seed]) <= REGION_R and abs(wrapped(d[e], d[seed])) <= REGION_D

        k = 0
        while k < len(growth):
            w = growth[k]
            k += 1
            ok, cands = core(w, True)
            if not ok:
                continue
            for e in cands:
                if not member[e] and in_region(e):
                    add(e)
            for e in window(w):
                if e > cands[-1] and not member[e] and abs(wrapped(d[e], d[w])) <= EPS_D and in_region(e):
                    add(e)
        clusters.append(members)
        if len(clusters) >= max(max_clusters, 1) or len(clusters) >= 10:
            break
    return clusters


def scene(rng):
    """Rows of one radar frame in arrival order (range bin, then strongest first): a few blobs of
    strong cells and scattered weak cells."""
    cells = {}
    for _ in range(int(rng.integers(2, 6))):
        r0, d0 = int(rng.integers(1, BINS - 1)), int(rng.integers(0, FFT))
        peak = 10 ** rng.uniform(2.5, 4)
        for dr in range(-2, 3):
            for dd in range(-2, 3):
                if rng.random() < 0.7 and 0 <= r0 + dr < BINS:
                    key = (r0 + dr, (d0 + dd) % FFT)
                    cells[key] = max(cells.get(key, 0), peak * 10 ** (-0.3 * (abs(dr) + abs(dd))) * rng.uniform(0.8, 1.2))
    for _ in range(int(rng.integers(0, 15))):
        cells.setdefault((int(rng.integers(0, BINS)), int(rng.integers(0, FFT))), 10 ** rng.uniform(0.3, 0.8))
    rows = [(r, dop, pw, 1.0) for (r, dop), pw in cells.items()]
    rows.sort(key=lambda x: (x[0], -x[2]))
    return numpy.array(rows, dtype=numpy.float32).reshape(-1, 4)


@pytest.mark.parametrize("max_clusters, local_max", [(10, 0), (2, 0), (10, 4), (10, 8)])
def test_clusters_equal_the_reference_procedure(max_clusters, local_max):
    rng = numpy.random.default_rng(11 + local_max + max_clusters)
    frames = [scene(rng) for _ in range(12)]
    cluster.FEED.frames, cluster.FEED.bins, cluster.FEED.bin_length = frames, BINS, BIN_LENGTH
    out = []

    def tap(node_id, frame):
        assert node_id == NODE_ID
        arrays = frame.signals[CLUSTER].arrays
        out.append((numpy.array(arrays[CLUSTER_PD0].array), numpy.array(arrays[THRESHOLDING_PD0].array)))
        return True

    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="max_clusters=%d local_max=%d" % (max_clusters, local_max))
    flow.set_output_tap(tap)
    assert flow.run() is None
    assert len(out) == len(frames)
    formed = 0
    for k, ((got, passed), rows) in enumerate(zip(out, frames)):
        numpy.testing.assert_array_equal(passed.reshape(-1, 4), rows)
        want = clustering(rows, max_clusters, local_max)
        assert got.shape == (len(want), 10), k
        by_id = got[numpy.argsort(got[:, 0])]  # the order the node formed them
        assert [int(c[9]) for c in by_id] == [len(m) for m in want], k
        for c, members in zip(by_id, want):
            weights = [[rows[e][2] / rows[e][3] for e in members], [rows[e][2] for e in members]]
            means = [sum(w * rows[e][0] for w, e in zip(ws, members)) / sum(ws) * BIN_LENGTH for ws in weights]
            assert min(abs(c[1] - m) for m in means) < 0.02, (k, c[1], means)
        assert numpy.all(numpy.diff(got[:, 1]) >= -BIN_LENGTH)  # rows in ascending range bins
        formed += len(want)
    assert formed >= 4  # the scenes form clusters (fewer with the local-maximum test: holes in the blobs)
