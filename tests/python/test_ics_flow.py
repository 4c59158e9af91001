"""Seat occupancy through PyCorvane: seven Python beam nodes write numpy-made range-Doppler maps into
data slots 3 to 9, the "ICSCombiner" node decides the seats, and every tapped frame equals what a
numpy model of the node (profiles, beam detection, the seat decision of seat_oracle.py, the hold at
the row boundary, the seat rows) gives for the same maps."""
import os
import sys

import numpy
import pytest

import PyCorvane
from frame_kit import fnv1a32
from pynodes import ics

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "data", "ics"))
from seat_oracle import NAN, SeatDecision, Trace, f32  # noqa: E402

FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "ics", "flow.xml")
NODE_ID = fnv1a32("ICSCombiner.seats")
CLUSTER = 0xBFC1474D
DETECTION_2D = 0x8F62835F
PROFILE = 0xC5385153
POWER_PER_BIN = 0xD0B6792E

ROWS, COLS = 48, 64
OFFSET, BIN_LENGTH = f32(0.0), f32(0.1)
D_LO, D_HI = 31, 33  # -2 .. 2 Hz at 100 frames/s over 64 columns
R_LO, R_HI, B = 2, 45, 25
T = f32(numpy.power(f32(10), f32(0.3)))
EVALUATION_ORDER = [0, 1, 2, 6, 3, 4, 5]
SEAT_POWER_BEAM = [1, 5, 2]
ANGLE = {name: numpy.frombuffer(numpy.uint32(bits).tobytes(), numpy.float32)[0] for name, bits in
         {"-35": 0xBF1C61AB, "-15": 0xBE860A92, "+35": 0x3F1C61AB, "+15": 0x3E860A92}.items()}
FRAMES = 12


def scene_profiles(rng):
    """Seven range profiles: a noisy floor and up to three people, each seen by the beams with its own
    gains (a person in front or behind, on the left or the right)."""
    profiles = rng.exponential(1.0, size=(7, ROWS)).astype(numpy.float32) + f32(0.05)
    for _ in range(int(rng.integers(1, 4))):
        r = int(rng.integers(R_LO + 2, R_HI - 2))
        gains = 10 ** (rng.uniform(-30, 0, size=7) / 10)
        shape = numpy.exp(-0.5 * ((numpy.arange(ROWS) - r) / rng.uniform(0.6, 2.0)) ** 2)
        profiles += (10 ** (rng.uniform(12, 35) / 10) * gains[:, None] * shape[None, :]).astype(numpy.float32)
    return profiles


def maps_of(profiles, rng):
    """Maps whose band columns both hold the profile (their mean is the profile exactly); the other
    columns are noise the node must not read."""
    maps = rng.exponential(50.0, size=(7, ROWS, COLS)).astype(numpy.float32)
    maps[:, :, D_LO:D_HI] = profiles[:, :, None]
    return maps


class NodeModel:
    def __init__(self, thresholds, radar_pos):
        self.thr = thresholds
        self.radar_pos = radar_pos
        self.ranges = numpy.array([f32(f32(i) * BIN_LENGTH) + OFFSET for i in range(ROWS)], dtype=numpy.float32)
        self.held = None

    def frame(self, maps, trace):
        profiles = []
        for beam in range(7):
            band = maps[beam][:, D_LO:D_HI]
            total = numpy.zeros(ROWS, dtype=numpy.float32)
            for j in range(D_HI - D_LO):
                total = (total + band[:, j]).astype(numpy.float32)
            profiles.append((total / f32(D_HI - D_LO)).astype(numpy.float32))
        detected = []
        for p in profiles:
            detected.append(any(self.ranges[i] >= 0 and p[i] >= f32(1.0) * self.thr[i] and p[i] >= p[i - 1]
                                and p[i] >= p[i + 1] for i in range(R_LO, R_HI + 1)))
        decision = SeatDecision(self.thr, R_LO, R_HI, B, self.radar_pos, T, trace)
        seats = decision.decide(profiles, detected, self.held)
        for seat in (0, 2, 1):
            s = seats[seat]
            if (not numpy.isnan(s) and s in (B - 2, B - 1, B, B + 1, B + 2) and self.held is not None
                    and not numpy.isnan(self.held[seat])):
                seats[seat] = self.held[seat]
        self.held = list(seats)
        power = [NAN if numpy.isnan(s) else profiles[SEAT_POWER_BEAM[k]][int(s)] for k, s in enumerate(seats)]
        return seats, self.rows(seats, power), numpy.concatenate([profiles[b] for b in EVALUATION_ORDER])

    def rows(self, seats, power):
        rows = numpy.array([[NAN, 0, NAN, NAN, 23.0, 0]] * 3, dtype=numpy.float32)

        def put(row, bin_, angle, seat):
            rows[row][0], rows[row][2], rows[row][3] = self.ranges[bin_], ANGLE[angle] if angle else 0.0, power[seat]

        s0, s1, s2 = seats
        if self.radar_pos == 0:
            if not numpy.isnan(s0):
                put(0, 24, "-35", 0) if s0 < B else put(0, 35, "-15", 0)
            if not numpy.isnan(s1) and s1 >= B:
                put(1, 34, None, 1)
            if not numpy.isnan(s2):
                put(2, 24, "+35", 2) if s2 < B else put(2, 35, "+15", 2)
        else:
            if not numpy.isnan(s0):
                put(2, 35, "+15", 0) if s0 < B else put(2, 24, "+35", 0)
            if not numpy.isnan(s1) and s1 < B:
                put(1, 34, None, 1)
            if not numpy.isnan(s2):
                put(0, 35, "-15", 2) if s2 < B else put(0, 24, "-35", 2)
        return rows


def thresholds_numpy():
    x = numpy.arange(ROWS, dtype=numpy.float32) * BIN_LENGTH
    db = numpy.interp(x, [0.0, 2.0, 5.0], [8.0, 6.0, 5.0], right=numpy.nan)
    db = numpy.where(x > 5.0, 5.0 + (x - 5.0) * (5.0 - 6.0) / 3.0, db)  # the last segment extends
    return 10 ** (db / 10)


@pytest.mark.parametrize("radar_pos", [0, 1])
def test_seats_from_seven_beam_maps_equal_the_numpy_model(radar_pos):
    rng = numpy.random.default_rng(31)  # a scene whose frames all lie at least 0.1 dB from every limit
    all_maps = [maps_of(scene_profiles(rng), rng) for _ in range(FRAMES)]
    ics.SCENE.frames = FRAMES
    ics.SCENE.maps = lambda k: all_maps[k - 1]
    ics.SCENE.range_info = (ROWS, float(OFFSET), float(BIN_LENGTH))

    tapped = []

    def tap(node_id, frame):
        assert node_id == NODE_ID
        arrays = frame.signals[CLUSTER].arrays
        tapped.append((frame.sequence_number, {a: numpy.array(arrays[a].array) for a in arrays}))
        return True

    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="radar_pos=%d" % radar_pos)
    flow.set_output_tap(tap)
    assert flow.run() is None
    assert [k for k, _ in tapped] == list(range(1, FRAMES + 1))

    profile = tapped[0][1][PROFILE]
    assert profile.shape == (2, ROWS)
    numpy.testing.assert_allclose(profile[0], numpy.arange(ROWS) * 0.1, rtol=1e-6)
    numpy.testing.assert_allclose(profile[1], thresholds_numpy(), rtol=1e-5)

    model = NodeModel(profile[1], radar_pos)  # the node's own table: the comparisons use the same floats
    occupied = 0
    for (k, arrays), maps in zip(tapped, all_maps):
        trace = Trace()
        seats, rows, power = model.frame(maps, trace)
        assert min(trace.margins, default=99.0) >= 0.1, "frame %d lies too close to a limit" % k
        assert arrays[POWER_PER_BIN].shape == (7, ROWS)
        numpy.testing.assert_array_equal(arrays[POWER_PER_BIN].ravel(), power)
        assert arrays[DETECTION_2D].shape == (3, 6)
        numpy.testing.assert_array_equal(arrays[DETECTION_2D], rows, err_msg="frame %d, seats %s" % (k, seats))
        occupied += sum(not numpy.isnan(s) for s in seats)
    assert occupied >= FRAMES // 2  # the scene fills seats, not only empty rows
