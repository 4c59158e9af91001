"""The Trevi detector node from an XML flow through PyCorvane: a Python feed of Tarn frames, the
node, a Python stand-in for the state machine; every output frame against the reference model
with the node's host logic written out here (plane choice, state, remembered bins)."""
import os

import numpy as np

import PyCorvane
import trevi_reference as reference
from frame_kit import fnv1a32
from pynodes import trevi as feed

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "trevi", "flow.xml")
DET_ID = fnv1a32("TreviDetectionNode.det")
PUBLISHER_ID = fnv1a32("pynodes.trevi.StatePublisher")

RANGEDOPPLER, NODE_ID, RD_POWER_2D = 0xC48F65B2, 0x070C2575, 0x1AD20433
PRODUCTION, DETECTIONS, DEBUG = 0xC54405AE, 0x3704B629, 0xC5C57AD4
RANGE_SECTION = 0x5287C15A

# What detector.par configures, in the core's terms.
SETTINGS = dict(detectorType=[1, 1], pnFloat=[0, 1], clutterShift=[0, 1, 2, 3, 4], firstZoneBin=3, zoneBins=12,
                referenceBin=2, enableNoPresenceMinorDetections=1,
                thresholds=np.array([[[4000] * 12 + [0] * 6, [9000] * 12 + [0] * 6],
                                     [[3000] * 12 + [0] * 6, [20000] * 12 + [0] * 6],
                                     [[1500] * 12 + [0] * 6, [60000] * 12 + [0] * 6]]))


def tarn_frames(count, seed, word_states=None):
    """Two channels of 36 bins: static clutter, a target in the zone, common phase noise."""
    rng = np.random.default_rng(seed)
    clutter = rng.uniform(300, 2500, (2, 36)) * np.exp(2j * np.pi * rng.uniform(0, 1, (2, 36)))
    clutter[:, 4] = 8000
    frames, theta = [], 0.0
    for t in range(count):
        theta += rng.normal(0, 0.04)
        x = clutter.copy()
        x[:, 2 * (6 + (t // 10) % 6)] += 300 * np.exp(2j * np.pi * 0.13 * t)
        x *= np.exp(1j * theta)
        x += rng.normal(0, 5, x.shape) + 1j * rng.normal(0, 5, x.shape)
        frame = {"iq": np.stack([x.real, x.imag], axis=-1).astype(np.float32)}
        if word_states is not None:
            frame["words"] = np.array([[7, 8, word_states[t], 0, 0, 0, 0, 0, 0, 1]], np.uint32)
        frames.append(frame)
    return frames


def expected_frames(frames, states, from_source=False):
    """The node's host logic around the reference model; `states[t]` is the state for frame t."""
    model = reference.Detector(SETTINGS, kernels={})
    remembered, previous, out = [1, 1], 0, []
    for t, frame in enumerate(frames):
        state = states[t]
        mode = 0 if state == 2 else 1
        packed = np.trunc(frame["iq"]).astype(np.int64)
        x = packed[mode, 0::2, :]
        countdown = 2 if (from_source and state == 1 and previous == 0) else -1
        result = model.step(x, state if state <= 4 else 0, countdown)
        record = []
        for c in (1, 0):
            detected, bin_, value = (int(v) for v in result["detections"][c])
            if detected:
                remembered[c] = (bin_ + 1) & 0xFF
            record.append((detected, value if detected else 0, remembered[c]))
        out.append(dict(result, record=[100 + t + 1, record[0][0], record[1][0], record[0][1], record[1][1],
                                         record[0][2], record[1][2], state if state <= 4 else 0, 0]))
        previous = state
    return out


def run(frames, publish, from_source=0, sender_filter=0):
    feed.FRAMES[:] = frames
    feed.PUBLISH.clear()
    feed.PUBLISH.update(publish)
    taps = []

    def tap(node_id, frame):
        assert node_id == DET_ID
        signals = frame.signals
        taps.append({
            "sequence_number": frame.sequence_number,
            "timestamp": frame.timestamp,
            "state_changes": list(frame.state_changes.array) if hasattr(frame, "state_changes") else None,
            "record": np.array(signals[PRODUCTION].arrays[DETECTIONS].array),
            "map": np.array(signals[RANGEDOPPLER].arrays[RD_POWER_2D].array),
            "node": np.array(signals[RANGEDOPPLER].arrays[NODE_ID].array),
            "debug": {a: np.array(signals[DEBUG].arrays[a].array) for a in signals[DEBUG].arrays},
        })
        return True

    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="from_source=%d sender_filter=0x%X" % (from_source, sender_filter))
    flow.set_output_tap(tap)
    assert flow.run() is None
    return taps


def check(taps, expected):
    assert len(taps) == len(expected)
    for t, (got, want) in enumerate(zip(taps, expected)):
        assert got["sequence_number"] == t + 1
        assert got["timestamp"] == 5000 + t + 1
        np.testing.assert_array_equal(got["record"].reshape(-1), want["record"], err_msg="frame %d" % t)
        debug = got["debug"]
        pnc = debug[fnv1a32("debug_iqFramePNC")].reshape(4, 18)
        xdc = debug[fnv1a32("debug_iqFrame_XDC")].reshape(4, 18)
        # Only the plane of the frame's debug key (the state before the frame's update) is filled.
        filled = [r for r in range(0, 4, 2) if pnc[r:r + 2].any() or xdc[r:r + 2].any()]
        for r in filled:
            np.testing.assert_array_equal(pnc[r], want["pnCorrected"][:, 0], err_msg="PNC I frame %d" % t)
            np.testing.assert_array_equal(pnc[r + 1], want["pnCorrected"][:, 1])
            np.testing.assert_array_equal(xdc[r], (want["clutterFree"][:, 0].astype(np.int64) << 48 >> 48))
        power = debug[fnv1a32("debug_frameP_XDC")].reshape(4, 18)
        assert power.shape == (4, 18)
        np.testing.assert_array_equal(got["node"], [DET_ID])


def test_every_frame_equals_the_model_and_published_states_apply_from_the_next_frame():
    frames = tarn_frames(60, seed=3)
    # The stand-in publishes after frames 9, 24, 39: state 3 from frame 10, 2 from 25, 4 from 40.
    publish = {9: [(PUBLISHER_ID, 3)], 24: [(PUBLISHER_ID, 2)], 39: [(PUBLISHER_ID, 4)]}
    states = [0] * 10 + [3] * 15 + [2] * 15 + [4] * 20
    taps = run(frames, publish)
    check(taps, expected_frames(frames, states))
    # Only the first frame after the build-up carries the range geometry.
    assert taps[0]["state_changes"] == [RANGE_SECTION]
    assert all(tap["state_changes"] is None for tap in taps[1:])
    assert any(tap["record"].reshape(-1)[1] or tap["record"].reshape(-1)[2] for tap in taps)


def test_the_sender_filter_ignores_sets_of_other_nodes():
    frames = tarn_frames(30, seed=4)
    other = 0x12345678
    publish = {4: [(other, 3)], 9: [(PUBLISHER_ID, 4)], 14: [(other, 2)], 19: [(PUBLISHER_ID, 1)]}
    taps = run(frames, publish, sender_filter=PUBLISHER_ID)
    states = [0] * 10 + [4] * 10 + [1] * 10
    check(taps, expected_frames(frames, states))
    # Without the filter every sender counts.
    taps = run(frames, publish)
    states = [0] * 5 + [3] * 5 + [4] * 5 + [2] * 5 + [1] * 10
    check(taps, expected_frames(frames, states))


def test_with_the_state_from_the_source_the_state_follows_firmware_word_2():
    word_states = [0] * 4 + [1] * 8 + [3] * 10 + [2] * 8 + [4] * 10
    frames = tarn_frames(len(word_states), seed=5, word_states=word_states)
    taps = run(frames, {5: [(PUBLISHER_ID, 2)]}, from_source=1)
    check(taps, expected_frames(frames, word_states, from_source=True))
    fw = taps[0]["debug"][fnv1a32("debug_FW_data")]
    np.testing.assert_array_equal(fw.reshape(-1), [7, 8, 0, 0, 0, 0, 0, 0, 0, 1])
