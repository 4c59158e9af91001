"""The main road to tracks: a synthetic recording of a slowly approaching point target replayed
through static removal, the range-Doppler node, the noise map and the combined
thresholding-clustering node into the tracker, all from one XML flow."""
import os

import numpy
import pytest

import PyCorvane
import tracker_recording as rec
from frame_kit import fnv1a32

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "tracker", "recorded.xml")
CLUSTERING_ID, TRACKER_ID = fnv1a32("thresholdAndCluster2D.tc"), fnv1a32("tracker.trk")
CLUSTER, PD1 = 0xBFC1474D, 0x60E471C9
TRACKER, TIME, MATRIX = 0x2E86554B, 0x53971349, 0xB8CC6806
DWELL = 64


class Taps:
    def __init__(self):
        self.clusters, self.tracks = [], []

    def __call__(self, node_id, frame):
        if node_id == CLUSTERING_ID:
            arrays = frame.signals[CLUSTER].arrays
            self.clusters.append((frame.sequence_number, numpy.array(arrays[PD1].array).copy()))
        else:
            assert node_id == TRACKER_ID
            arrays = frame.signals[TRACKER].arrays
            self.tracks.append((frame.sequence_number, float(numpy.array(arrays[TIME].array)[0]),
                                numpy.array(arrays[MATRIX].array).copy()))
        return True


@pytest.fixture(scope="module")
def taps(tmp_path_factory):
    path = tmp_path_factory.mktemp("tracker") / "target.bin"
    rec.write_recording(str(path), rec.scene())
    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="recording=%s" % path)
    taps = Taps()
    flow.set_output_tap(taps)
    assert flow.run() is None
    return taps


def dwell_truth(sequence):
    """The target's range at the middle of the map that ends with frame `sequence`."""
    return rec.truth((sequence - (DWELL - 1) / 2.0) / rec.FPS)


def test_every_cluster_frame_updates_the_tracker_at_the_frame_rate(taps):
    assert len(taps.clusters) > 50
    assert [s for s, _ in taps.clusters] == [s for s, _, _ in taps.tracks]
    for (sequence, time, _), (previous, _, _) in zip(taps.tracks[1:], taps.tracks):
        assert sequence - previous == 16
        assert time == pytest.approx(sequence / rec.FPS, abs=1e-9)
    # A noise map that covers every Doppler bin gives finite rows.
    for _, rows in taps.clusters:
        assert rows.shape[1] == 10 and numpy.isfinite(rows).all()


def test_the_established_track_stays_within_two_bins_of_the_target(taps):
    tracks = {}
    for sequence, _, matrix in taps.tracks:
        for row in matrix:
            if row[4] == 2:
                tracks.setdefault(int(row[0]), []).append((sequence, row))
    assert len(tracks) == 1, sorted(tracks)
    (_, rows), = tracks.items()
    assert len(rows) >= len(taps.tracks) - 5
    for sequence, row in rows:
        assert abs(row[15] - dwell_truth(sequence)) <= 2 * rec.BIN_LENGTH, (sequence, row[15])
        # The track holds this map's cluster of the target (entry 0: fast list, slot 0).
        assert row[22] == 1.0 and abs(row[25] - dwell_truth(sequence)) <= 2 * rec.BIN_LENGTH


def test_the_tracks_clusters_are_the_clustering_nodes_rows(taps):
    """Each cluster a track holds was read from the row of the same id in that frame, field by field."""
    rows_by_frame = {sequence: {int(row[0]): row for row in rows} for sequence, rows in taps.clusters}
    checked = 0
    for sequence, _, matrix in taps.tracks:
        for track in matrix:
            for k in range(int(track[12])):
                entry = track[22 + 6 * k: 28 + 6 * k]
                if entry[0] != 1.0:
                    continue
                row = rows_by_frame[sequence].get(int(entry[2]))
                if row is None:  # a cluster the track kept from an earlier frame
                    continue
                assert entry[3] == row[1]
                assert entry[4] == pytest.approx(row[3], rel=1e-5)
                assert entry[5] == numpy.float32(row[7]) / numpy.float32(row[8])
                checked += 1
    assert checked > 40
