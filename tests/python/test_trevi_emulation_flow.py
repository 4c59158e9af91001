"""The Trevi emulation decimator from an XML flow through PyCorvane: a Python feed of packed
counters, every output frame bit for bit against a numpy float32 model of the integration."""
import importlib.util
import os

import numpy as np
import pytest

import PyCorvane
from pynodes import trevi_emulation as feed

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "trevi_emulation", "decimator.xml")
RADAR_TARN, BBIQ_FLOAT32 = 0x5AF51478, 0x781AC48B
RANGE_SECTION, DECIMATION_SECTION = 0x5287C15A, 0xFFB04BC9
F = np.float32


def pack(counters, width):
    """[2, bins] int64 counters -> [bins, 2, width] little-endian two's complement bytes."""
    bins = counters.shape[1]
    out = np.zeros((bins, 2, width), np.uint8)
    for b in range(bins):
        for r in range(2):
            value = int(counters[r, b]) & ((1 << (8 * width)) - 1)
            out[b, r] = list(value.to_bytes(width, "little"))
    return out


def model(frames, df, nfd, rdf, fps, adf):
    """(timestamp, [2, bins] float32) per output; frames without the range section are skipped
    until the first one that has it, which already counts."""
    out, acc, window, started = [], None, 0, False
    for t, frame in enumerate(frames):
        started = started or "range" in frame
        if not started:
            continue
        counters = frame["counters"].reshape(-1)
        if acc is None:
            acc = np.zeros(counters.size, F)
        if window < nfd:
            acc = counters.astype(F) + acc
        window += 1
        if window < df:
            continue
        if rdf > 1:
            for start in range(0, acc.size, rdf):
                s = acc[start]
                for i in range(1, rdf):
                    s = F(s + acc[start + i])
                acc[start:start + rdf] = s
        divisor = F(F(F(fps) / F(df)) * F(rdf * nfd)) * F(adf)
        out.append((7000 + t + 1, (acc / divisor).reshape(2, -1)))
        acc, window = np.zeros(counters.size, F), 0
    return out


CASES = [  # df, nfd, rdf, width, fps, adf, bins
    (1, 1, 1, 3, 100.0, 1.0, 12),
    (4, 2, 2, 3, 64.0, 1.5, 12),
    (2, 3, 2, 2, 20.0, 1.0, 8),
    (3, 1, 4, 8, 10.0, 0.5, 16),
    (2, 2, 3, 4, 33.0, 1.25, 9),
]


@pytest.mark.parametrize("df, nfd, rdf, width, fps, adf, bins", CASES)
def test_every_output_equals_the_float32_model(df, nfd, rdf, width, fps, adf, bins):
    rng = np.random.default_rng(df * 100 + nfd * 10 + rdf)
    limit = min(2 ** (8 * width - 1), 2 ** 40)
    frames = []
    for t in range(14):
        counters = rng.integers(-limit, limit, (2, bins), dtype=np.int64)
        frame = {"counters": counters, "bytes": pack(counters, width)}
        if t == 2:
            frame["range"] = (bins, -0.25, 0.075)
        frames.append(frame)
    feed.FRAMES[:] = frames
    taps = []

    def tap(node_id, frame):
        taps.append({"sequence_number": frame.sequence_number, "timestamp": frame.timestamp,
                     "state_changes": list(frame.state_changes.array) if hasattr(frame, "state_changes") else None,
                     "iq": np.array(frame.signals[RADAR_TARN].arrays[BBIQ_FLOAT32].array)})
        return True

    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="df=%d nfd=%d rdf=%d adf=%r bpc=%d fps=%r" % (df, nfd, rdf, adf, width, fps))
    flow.set_output_tap(tap)
    assert flow.run() is None
    want = model(frames, df, nfd, rdf, fps, adf)
    assert len(taps) == len(want) > 0
    for k, (got, (timestamp, values)) in enumerate(zip(taps, want)):
        assert got["sequence_number"] == k + 1
        assert got["timestamp"] == timestamp
        assert got["iq"].shape == (2, bins)
        assert got["iq"].astype(F).tobytes() == values.tobytes(), "output %d" % k
    assert taps[0]["state_changes"] == [RANGE_SECTION, DECIMATION_SECTION]
    assert all(tap["state_changes"] is None for tap in taps[1:])


SHUFFLER_FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "trevi_emulation", "shuffler.xml")
BBIQ_ZORB = 0x38C49C98


def channel_frames(seed, bins, count):
    rng = np.random.default_rng(seed)
    frames = []
    for t in range(count):
        counters = rng.integers(-2 ** 20, 2 ** 20, (2, bins), dtype=np.int64)
        frame = {"counters": counters, "bytes": pack(counters, 3)}
        if t == 0:
            frame["range"] = (bins, -0.45, 0.1129)
        frames.append(frame)
    return frames


def roundf(x):
    return np.where(x >= 0, np.floor(np.abs(x.astype(np.float64)) + 0.5),
                    -np.floor(np.abs(x.astype(np.float64)) + 0.5)).astype(F)


def test_two_decimated_power_channels_merge_into_the_detector_input():
    bins = 36
    low, high = channel_frames(11, bins, 12), channel_frames(12, bins, 12)
    feed.LOW[:], feed.HIGH[:] = low, high
    taps = []

    def tap(node_id, frame):
        taps.append((frame.sequence_number, frame.timestamp,
                     np.array(frame.signals[RADAR_TARN].arrays[BBIQ_ZORB].array)))
        return True

    flow = PyCorvane.Flow()
    flow.load(SHUFFLER_FLOW)
    flow.set_output_tap(tap)
    assert flow.run() is None
    want_low, want_high = model(low, 4, 2, 1, 64.0, 1.0), model(high, 4, 4, 1, 64.0, 1.0)
    assert len(taps) == len(want_low) == 3
    # The low channel integrated fewer frames: it is channel 0, scaled up; the high one is divided.
    integration_low, integration_high = F(2 * 3 * 2) * F(1024), F(4 * 3 * 2) * F(1024)
    for k, (sequence, timestamp, zorb) in enumerate(taps):
        assert (sequence, timestamp) == (k + 1, want_low[k][0])
        a = roundf(F(want_low[k][1] * integration_low) * F(1.16))
        c = roundf(F(want_high[k][1] * integration_high) / F(234.42))
        expected = np.stack([a.T, c.T])  # [channel, bin, row]
        assert zorb.shape == (2, bins, 2)
        assert zorb.astype(F).tobytes() == expected.astype(F).tobytes(), "output %d" % k


LOOP_FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "trevi_emulation", "loop.xml")
STATE_SIGNAL, SEQUENCE_AND_STATE, DISTANCE_AND_CONFIDENCE = 0x6D7517FA, 0x1D612FB2, 0xE27AEB4B


def load_example_scene():
    """The scene of examples/trevi (a person moving in the zone from frame 20 to frame 59)."""
    path = os.path.join(HERE, "..", "..", "examples", "trevi", "scene.py")
    location = importlib.util.spec_from_file_location("trevi_example_scene", path)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


person_frames = load_example_scene().person_frames


def loop_model(frames):
    """The detector and the state machine models in the same loop: each frame's detector runs with
    the state the machine reached after the previous frame."""
    import trevi_reference as detector_reference
    import trevi_sm_reference as sm_reference
    from test_trevi_detector_flow import SETTINGS
    detector = detector_reference.Detector(SETTINGS, kernels={})
    binlength = F(F(22.58) / F(100))
    offset = F(F(0) / F(100)) + F(binlength / F(4))
    values = {}
    for line in open(os.path.join(os.path.dirname(LOOP_FLOW), "state_machine.par")):
        if "=" in line:
            key, value = line.split("=", 1)
            values[key.strip()] = [float(v) for v in value.strip(" {};\n").split(",")]
    m_of_n = np.stack([np.array(values["M"], int), np.array(values["N"], int)], axis=1)
    windows = np.stack([np.array(values["dR_min"], F), np.array(values["dR_max"], F)], axis=1)
    machine = sm_reference.Model(5, m_of_n, windows, [int(v) for v in values["updateOrder"]], offset, binlength,
                                 [F(values["trackFilterCoeffs"][3]), F(values["trackFilterCoeffs"][4])])
    state, remembered, out = 0, [1, 1], []
    for t, x in enumerate(frames):
        mode = 0 if state == 2 else 1
        result = detector.step(x[mode, 0::2, :], state)
        valid = []
        for c in (1, 0):  # major, minor
            detected, bin_, _ = (int(v) for v in result["detections"][c])
            if detected:
                remembered[c] = (bin_ + 1) & 0xFF
            valid.append(detected)
        major_bin, minor_bin = (remembered[1] - 1) & 0xFF, (remembered[0] - 1) & 0xFF
        state, confidence = machine.step(valid[0], valid[1], minor_bin, major_bin)
        distance = machine.distance(state, major_bin, minor_bin, F(0))
        out.append((t + 1, state, distance, confidence))
    return out


def test_the_closed_loop_follows_a_person_in_and_out():
    frames = person_frames(100, seed=21)
    as_channel = lambda x: {"counters": x.transpose(1, 0).reshape(2, 36), "bytes": pack(x.transpose(1, 0), 3)}
    feed.LOW[:] = [dict(as_channel(f[0]), **({"range": (36, -0.45, 0.1129)} if t == 0 else {}))
                   for t, f in enumerate(frames)]
    feed.HIGH[:] = [dict(as_channel(f[1]), **({"range": (36, -0.45, 0.1129)} if t == 0 else {}))
                    for t, f in enumerate(frames)]
    taps = []

    def tap(node_id, frame):
        arrays = frame.signals[STATE_SIGNAL].arrays
        sequence, state = (int(v) for v in np.array(arrays[SEQUENCE_AND_STATE].array).reshape(-1))
        distance, confidence = np.array(arrays[DISTANCE_AND_CONFIDENCE].array, F).reshape(-1)
        taps.append((sequence, state, distance, confidence))
        return True

    flow = PyCorvane.Flow()
    flow.load(LOOP_FLOW, vars="from_source=0 sender_filter=0")
    flow.set_output_tap(tap)
    assert flow.run() is None
    want = loop_model(frames)
    assert len(taps) == len(want)
    # Start-up, searching, no presence, presence while the person is there, no presence again.
    states = [s for _, s, _, _ in taps]
    runs = [s for k, s in enumerate(states) if k == 0 or s != states[k - 1]]
    assert runs[:3] == [0, 1, 2] and runs[3] in (3, 4) and runs[-1] == 2, runs
    for got, expected in zip(taps, want):
        assert got[:2] == expected[:2], (got, expected)
        assert F(got[2]).tobytes() == expected[2].tobytes() and F(got[3]).tobytes() == expected[3].tobytes()
