"""The thresholding node behind the range-Doppler and noise-map nodes, from XML through PyCorvane,
against a numpy reference written from the node's description and fed with the tapped rows; the
cluster node behind it passes each frame's rows on and clusters them."""
import heapq
import os

import numpy
import pytest

import PyCorvane
from frame_kit import fnv1a32
from test_noise_map_flow import BIN_LENGTH, recording  # noqa: F401  (the module fixture)
from test_range_doppler_flow import BINS

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "noise_map", "thresholding.xml")
RD_ID, NMAP_ID, THR_ID = fnv1a32("rangeDoppler_64.rd"), fnv1a32("noisemap.nmap"), fnv1a32("thresholding2D.thr")
CL_ID = fnv1a32("cluster2D.cl")
RANGEDOPPLER, NOISEMAP, THRESHOLDED, CLUSTER = 0xC48F65B2, 0x29D5606D, 0xD282FC66, 0xBFC1474D
THRESHOLDING_PD0, CLUSTER_PD0 = 0x46E8A8FB, 0x5FE47036
RANGEBIN, RD_POWER, ROW, DOPPLER_INDEX, LIST = 0x760084CC, 0x28C9CB78, 0x217E9DED, 0x91008961, 0xDBD62C5D
FFT = 64
f32 = numpy.float32


def thresholds(th_db, range_vec, offset, bin_length, bins):
    xs = [f32(v) - f32(offset) for v in range_vec]
    table = []
    for r in range(bins):
        x = f32(r) * f32(bin_length)
        if x < xs[0]:
            l = 0
        elif x > xs[-1]:
            l = len(xs) - 2
        else:
            l = next(i for i in range(len(xs) - 1) if xs[i] <= x <= xs[i + 1])
        t = f32(th_db[l]) + (f32(th_db[l + 1]) - f32(th_db[l])) / (xs[l + 1] - xs[l]) * (x - xs[l])
        table.append(f32(numpy.power(f32(10), t / f32(10))))
    return table


class Reference:
    def __init__(self, table, per_bin, per_frame):
        self.table, self.per_bin, self.per_frame = table, per_bin, per_frame
        self.kept = 0

    def bin(self, r, power, noise, d):
        if r == 0:
            self.kept = 0
        cells = [(k, noise[(d[3] - d[2] + 1) + (k - d[0])]) for k in range(d[0], d[1] + 1)]
        cells += [(k, noise[k - d[2]]) for k in range(d[2], d[3] + 1)]
        heap, order = [], 0
        for k, q in cells:
            if not power[k] / q < self.table[r]:
                heapq.heappush(heap, (power[k], order, k, q))
                order += 1
                if len(heap) > self.per_bin or self.kept >= self.per_frame:
                    heapq.heappop(heap)
                else:
                    self.kept += 1
        rows = sorted(heap, reverse=True)
        return [[r, k + FFT // 2 if k < FFT // 2 else k - FFT // 2, p, q] for p, _, k, q in rows]


@pytest.mark.parametrize("per_bin, per_frame", [(3, 1000), (60, 25)])
def test_thresholded_rows_equal_the_reference(recording, per_bin, per_frame):  # noqa: F811
    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="recording=%s init_time=0.5 update_frequency=1 map2d=false per_bin=%d per_frame=%d"
              % (recording, per_bin, per_frame))
    frames = []

    def tap(node_id, frame):
        semantic = {RD_ID: RANGEDOPPLER, NMAP_ID: NOISEMAP, THR_ID: THRESHOLDED, CL_ID: CLUSTER}[node_id]
        arrays = frame.signals[semantic].arrays
        frames.append((node_id, {a: numpy.array(arrays[a].array) for a in arrays}))
        return True

    flow.set_output_tap(tap)
    assert flow.run() is None

    model = Reference(thresholds([-1.0, -2.0, 0.5], [0.2, 0.8, 1.4], 0.0, BIN_LENGTH, BINS), per_bin, per_frame)
    checked = detections = 0
    rd = nmap = None
    sweep, cluster_frames, ids = [], 0, []
    for node_id, arrays in frames:
        if node_id == CL_ID:
            # The frame's thresholding rows in arrival order, and clusters in ascending range.
            numpy.testing.assert_array_equal(arrays[THRESHOLDING_PD0], numpy.concatenate(sweep).reshape(-1, 4))
            clusters = arrays[CLUSTER_PD0]
            assert clusters.shape[1] == 10 and clusters.shape[0] <= 10
            assert numpy.all(numpy.diff(clusters[:, 1]) >= -BIN_LENGTH / 2)
            assert numpy.all((clusters[:, 1] >= 0) & (clusters[:, 1] <= BINS * BIN_LENGTH))
            assert numpy.all(clusters[:, 9] >= 1) and clusters[:, 9].sum() <= len(numpy.concatenate(sweep))
            ids += clusters[:, 0].tolist()
            sweep, cluster_frames = [], cluster_frames + 1
        elif node_id == RD_ID:
            rd = arrays
        elif node_id == NMAP_ID:
            nmap = arrays
        else:
            r = int(arrays[RANGEBIN][0])
            assert int(rd[RANGEBIN][0]) == int(nmap[RANGEBIN][0]) == r
            want = model.bin(r, rd[RD_POWER][0], nmap[ROW][0], [int(v) for v in nmap[DOPPLER_INDEX].ravel()])
            got = arrays[LIST]
            assert got.shape == (len(want), 4), (checked, r)
            numpy.testing.assert_array_equal(got, numpy.array(want, dtype=numpy.float32).reshape(-1, 4))
            sweep.append(got.reshape(-1))
            checked += 1
            detections += len(want)
    assert checked == (25 - 4) * BINS  # one frame per bin once the noise map is valid
    assert detections > 0
    # One cluster frame a sweep. Cells near the noise level (thresholds around 0 dB) rarely gather
    # the mass a seed needs, so clusters may be few; the clustering itself is tested in C++.
    assert cluster_frames == 25 - 4
    assert len(set(ids)) == len(ids)  # ids come from one process-wide counter
