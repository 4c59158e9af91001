"""The Trevi signal nodes from one XML flow through PyCorvane: "fftOnlyNode" bit for bit against the
cmsisdsp wheel applied to the same windowed rows, "MultiChannelRadarDataTransformer" and
"trevimlpreProc" against numpy indexing; a set published without sections before every frame
changes none of them."""
import os
import subprocess
import sys

import numpy as np
import pytest

import PyCorvane
from frame_kit import fnv1a32
from pynodes import trevi_signal as feed

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "trevi_signal", "signal.xml")
RADAR_TARN, RADAR_WREN = 0x5AF51478, 0x5DF51931
BBIQ_INT32, POWER, BBIQ_INT16, BBIQ_FLOAT32 = 0x1AA79BAC, 0x91532C95, 0x96A24EB2, 0x781AC48B
RX_MASK, TX_MASK = 0x17F316EF, 0x430CD721
FFT_ID, WREN_ID, PRE_ID = fnv1a32("fftOnlyNode.fft"), fnv1a32("MultiChannelRadarDataTransformer.wren"), \
    fnv1a32("trevimlpreProc.pre")
KERNEL_SIZES = (16, 32, 64, 128)
INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1

# The wheel runs in a child interpreter (it keeps arrays it makes, which a sanitizer run would count
# against this process). Each request "q31:<n>:<name>" is a zero-padded windowed q31 row: the
# answer is its transform (n in KERNEL_SIZES), half swap and squared magnitudes; "q15:<n>:<name>"
# a windowed q15 row: its transform.
WHEEL = r"""
import sys
import cmsisdsp as dsp
import numpy as np
given = dict(np.load(sys.argv[1]))
out = {}
for name, x in given.items():
    kind, n, _ = name.split(":", 2)
    n = int(n)
    transformed = n in (16, 32, 64, 128)
    if kind == "q31":
        if transformed:
            inst = dsp.arm_cfft_instance_q31(); assert dsp.arm_cfft_init_q31(inst, n) == 0
            x = np.asarray(dsp.arm_cfft_q31(inst, x.copy(), 0, 1), dtype=np.int32)
        half = 2 * (n // 2)
        swapped = np.concatenate([x[half:], x[:half]]).astype(np.int32)
        out[name + ":spectrum"] = swapped
        out[name + ":power"] = np.asarray(dsp.arm_cmplx_mag_squared_q31(swapped.copy()), dtype=np.int32)
    else:
        if transformed:
            inst = dsp.arm_cfft_instance_q15(); assert dsp.arm_cfft_init_q15(inst, n) == 0
            x = np.asarray(dsp.arm_cfft_q15(inst, x.copy(), 0, 1), dtype=np.int16)
        out[name] = x.astype(np.int16)
np.savez(sys.argv[2], **out)
"""


def run_wheel(tmp_path, requests):
    given, answers = tmp_path / "given.npz", tmp_path / "answers.npz"
    np.savez(given, **requests)
    child = subprocess.run([sys.executable, "-c", WHEEL, str(given), str(answers)], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr
    return dict(np.load(answers))


def windowed_rows(iq, window, nfft):
    """Per row: the zero-padded interleaved q31 row (sample x window, low 32 bits) and the q15 row
    (low 16 bits of sample and window, low 16 bits of their product)."""
    rows = iq.reshape(-1, 2, iq.shape[-1])
    count = rows.shape[-1]
    w = window[:count].astype(np.int64)
    out = []
    for row in rows.astype(np.int64):
        q31 = np.zeros(2 * nfft, np.int32)
        q15 = np.zeros(2 * nfft, np.int16)
        for c in range(2):
            q31[c:2 * count:2] = ((row[c] * w) & 0xFFFFFFFF).astype(np.uint32).view(np.int32)
            q15[c:2 * count:2] = (((row[c] & 0xFFFF) * (w & 0xFFFF)) & 0xFFFF).astype(np.uint16).view(np.int16)
        out.append((q31, q15))
    return out


def fft_reference(tmp_path, frames, nfft):
    requests = {}
    for f, frame in enumerate(frames):
        for r, (q31, q15) in enumerate(windowed_rows(frame["iq"], frame["window"], nfft)):
            requests["q31:%d:%d_%d" % (nfft, f, r)] = q31
            requests["q15:%d:%d_%d" % (nfft, f, r)] = q15
    answers = run_wheel(tmp_path, requests)
    out = []
    for f, frame in enumerate(frames):
        rows = frame["iq"].reshape(-1, 2, frame["iq"].shape[-1]).shape[0]
        key = lambda kind, r: "%s:%d:%d_%d" % (kind, nfft, f, r)  # noqa: E731
        out.append({"spectrum": np.stack([answers[key("q31", r) + ":spectrum"] for r in range(rows)]),
                    "power": np.stack([answers[key("q31", r) + ":power"] for r in range(rows)]),
                    "shorts": np.concatenate([answers[key("q15", r)] for r in range(rows)]).reshape(1, -1)})
    return out


def preproc_reference(block, normalise):
    """Bins 0, 2, 4, 6 kept, kept bins 1 and 2 selected: [1, (bin, component), block] per channel."""
    kept = block[:, :, ::2, :]
    out = {}
    for name, channel in (("high", 1), ("low", 0)):
        selected = kept[:, channel, 1:3, :]  # [N, count, K]
        matrix = selected.transpose(1, 2, 0).reshape(-1, block.shape[0]).astype(np.float32)
        if normalise:
            matrix = matrix - matrix.mean(axis=1, keepdims=True, dtype=np.float64).astype(np.float32)
            matrix = matrix / np.sqrt((matrix.astype(np.float64) ** 2).sum(axis=1, keepdims=True)).astype(np.float32)
        out[name] = matrix.reshape(1, *matrix.shape)
    return out


def make_frames(seed, shape, nfft_count, frames=3, bins=6, blocks=5):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(frames):
        iq = rng.integers(INT_MIN, INT_MAX, shape, endpoint=True, dtype=np.int64).astype(np.int32)
        iq.reshape(-1)[:4] = [INT_MIN, INT_MAX, 0, -1]
        window = rng.integers(INT_MIN, INT_MAX, nfft_count, endpoint=True, dtype=np.int64).astype(np.int32)
        small = rng.random() < 0.5  # also windows that keep the products in range
        if small:
            window = rng.integers(0, 1 << 12, nfft_count, dtype=np.int64).astype(np.int32)
            iq = rng.integers(-(1 << 18), 1 << 18, shape, dtype=np.int64).astype(np.int32)
        out.append({"iq": iq, "window": window,
                    "bbiq": rng.standard_normal((2, bins)).astype(np.float32),
                    "block": rng.standard_normal((blocks, 2, 8, 2)).astype(np.float32) * 3 + 1})
    return out


def run_flow(frames, nfft, mode="None", published=None, fails=None):
    """The taps of a run of `frames`; with `fails`, a text the run's RunError must hold."""
    feed.FRAMES[:] = frames
    feed.PUBLISHED.clear()
    taps = {FFT_ID: [], WREN_ID: [], PRE_ID: []}

    def tap(node_id, frame):
        arrays = {}
        for signal in (RADAR_TARN, RADAR_WREN, fnv1a32("features")):
            if signal in frame.signals:
                for array in (BBIQ_INT32, POWER, BBIQ_INT16, BBIQ_FLOAT32, RX_MASK, TX_MASK, fnv1a32("high"),
                              fnv1a32("low")):
                    if array in frame.signals[signal].arrays:
                        arrays[(signal, array)] = np.array(frame.signals[signal].arrays[array].array)
        taps[node_id].append((frame.sequence_number, frame.timestamp, arrays))
        return True

    flow = PyCorvane.Flow()
    flow.load(FLOW, vars="nfft=%d mode=%s" % (nfft, mode))
    flow.set_output_tap(tap)
    if fails is None:
        assert flow.run() is None
    else:
        with pytest.raises(PyCorvane.RunError) as caught:
            flow.run()
        assert fails in str(caught.value)
    assert len(feed.PUBLISHED) == (len(frames) if published is None else published)
    return taps


CASES = [  # nfft, I/Q shape, mode of the pre-processing
    (16, (3, 2, 16), "None"),
    (32, (2, 32), "zscore"),
    (64, (18, 2, 64), "None"),
    (128, (1, 2, 128), "Unit"),
    (64, (4, 2, 40), "None"),  # zero-padded
    (32, (2, 2, 1), "None"),  # one sample
    (18, (2, 2, 12), "None"),  # no transform: windowed, padded, swapped and squared
    (7, (1, 2, 7), "None"),
]


@pytest.mark.parametrize("nfft, shape, mode", CASES)
def test_the_three_nodes_match_their_references_frame_by_frame(tmp_path, nfft, shape, mode):
    frames = make_frames(nfft * 7 + shape[-1], shape, shape[-1])
    taps = run_flow(frames, nfft, mode)
    want = fft_reference(tmp_path, frames, nfft)
    rows = 1 if len(shape) == 2 else shape[0]
    assert len(taps[FFT_ID]) == len(taps[WREN_ID]) == len(taps[PRE_ID]) == len(frames)
    for k, frame in enumerate(frames):
        header = (41 + k, 9001 + k)
        sequence, timestamp, arrays = taps[FFT_ID][k]
        assert (sequence, timestamp) == header
        spectrum, power, shorts = (arrays[(RADAR_TARN, a)] for a in (BBIQ_INT32, POWER, BBIQ_INT16))
        assert spectrum.shape == (rows, 2 * nfft) and spectrum.dtype == np.int32
        assert power.shape == (rows, nfft) and power.dtype == np.int32
        assert shorts.shape == (1, 2 * rows * nfft) and shorts.dtype == np.int16
        assert spectrum.tobytes() == want[k]["spectrum"].tobytes(), "q31 spectrum, frame %d" % k
        assert power.tobytes() == want[k]["power"].tobytes(), "squared magnitudes, frame %d" % k
        assert shorts.tobytes() == want[k]["shorts"].tobytes(), "q15 spectrum, frame %d" % k

        sequence, timestamp, arrays = taps[WREN_ID][k]
        assert (sequence, timestamp) == header
        relabelled = arrays[(RADAR_WREN, BBIQ_FLOAT32)]
        assert relabelled.shape == (1, 2, frame["bbiq"].shape[1])
        assert relabelled.astype(np.float32).tobytes() == frame["bbiq"].tobytes()
        for mask in (RX_MASK, TX_MASK):
            assert arrays[(RADAR_WREN, mask)].shape == (1, 1) and int(arrays[(RADAR_WREN, mask)].reshape(-1)[0]) == 1

        sequence, timestamp, arrays = taps[PRE_ID][k]
        assert (sequence, timestamp) == header
        reference = preproc_reference(frame["block"], mode != "None")
        for name in ("high", "low"):
            got = arrays[(fnv1a32("features"), fnv1a32(name))]
            assert got.shape == (1, 4, frame["block"].shape[0])
            if mode == "None":
                assert got.astype(np.float32).tobytes() == reference[name].tobytes(), name
            else:
                np.testing.assert_allclose(got, reference[name], rtol=2e-5, atol=2e-6, err_msg=name)
                np.testing.assert_allclose(got.mean(axis=2), 0.0, atol=2e-6)
                np.testing.assert_allclose((got.astype(np.float64) ** 2).sum(axis=2), 1.0, rtol=2e-6)


def test_a_row_of_equal_values_normalises_to_nan():
    frames = make_frames(5, (2, 16), 16, frames=1)
    frames[0]["block"][:, 1, 2, 0] = 0.75  # high row 0: channel 1, input bin 2, component 0
    taps = run_flow(frames, 16, "zscore")
    high = taps[PRE_ID][0][2][(fnv1a32("features"), fnv1a32("high"))]
    assert np.isnan(high[0, 0]).all()
    assert np.isfinite(high[0, 1:]).all()


@pytest.mark.parametrize("change, text", [
    (lambda f: f.update(iq=np.zeros((2, 20), np.int32), window=np.zeros(20, np.int32)),
     "fftsize in incoming signalframe doesnt match registered parameter"),
    (lambda f: f.update(window=np.zeros(3, np.int32)), "the window array 0xB6DD9CA0 holds 3 values; need 16"),
    (lambda f: f.update(bbiq=np.zeros(4, np.float32)), "has 1 dimensions; need [2, bins]"),
    (lambda f: f.pop("bbiq"), "MultichannelRadarDataTransformer expected SIGNAL_SEMANTIC_RADAR_TARN"),
    (lambda f: f.update(block=np.zeros((3, 1, 8, 2), np.float32)), "input shape [3, 1, 8, 2] differs from the first frame's [5, 2, 8, 2]"),
])
def test_a_frame_a_node_cannot_take_stops_the_run_naming_the_fault(capfd, change, text):
    frames = make_frames(9, (2, 16), 16, frames=3)
    change(frames[1])
    capfd.readouterr()
    taps = run_flow(frames, 16, published=2, fails=text)
    # A failure inside the run is printed, then raised; nothing after the failing frame comes out.
    assert text in capfd.readouterr().err
    assert all(len(got) <= 2 for got in taps.values())
    assert min(len(got) for got in taps.values()) <= 1


# ---- the whole periphery in one flow beside the closed Trevi loop ----------------------------------

PERIPHERY_FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "trevi_classifier", "periphery.xml")
PERIPHERY_NODES = ("TreviEmulationDecimator.low", "TreviStateMachineNode.sm", "trevimlpreProc.pre",
                   "StandardScaler.scale", "MLClassifier.classify", "statemachineOverride.veto",
                   "MultiChannelRadarDataTransformer.wren", "fftOnlyNode.fft")
# From periphery.par.
MEAN16 = np.arange(1, 17, dtype=np.float32)
DEVIATION16 = np.repeat(np.array([2, 4, 0.5, 8], np.float32), 4)


def run_periphery(gossip):
    import test_trevi_classifier_flow as classifier
    from pynodes import trevi_classifier as ml
    from pynodes import trevi_emulation as emulation
    from test_trevi_emulation_flow import pack, person_frames

    frames = person_frames(classifier.FRAMES, seed=21)
    as_channel = lambda x: {"counters": x.transpose(1, 0).reshape(2, 36), "bytes": pack(x.transpose(1, 0), 3)}  # noqa
    first = {"range": (36, -0.45, 0.1129)}
    emulation.LOW[:] = [dict(as_channel(f[0]), **(first if t == 0 else {})) for t, f in enumerate(frames)]
    emulation.HIGH[:] = [dict(as_channel(f[1]), **(first if t == 0 else {})) for t, f in enumerate(frames)]
    ml.reset()
    ml.GOSSIP = gossip
    ml.PROBABILITIES.clear()
    ml.PROBABILITIES.update({k: classifier.scripted(k) for k in range(1, classifier.FRAMES + 1)})
    feed.reset()
    names = {fnv1a32(name): name.split(".")[0] for name in PERIPHERY_NODES}
    taps = {name: [] for name in names.values()}

    def tap(node_id, frame):
        signals = {}
        for signal in frame.signals:
            arrays = frame.signals[signal].arrays
            signals[int(signal)] = {int(a): np.array(arrays[a].array).copy() for a in arrays}
        taps[names[node_id]].append((frame.sequence_number, frame.timestamp, signals))
        return True

    flow = PyCorvane.Flow()
    flow.load(PERIPHERY_FLOW, vars="from_source=0 sender_filter=0")
    flow.set_output_tap(tap)
    assert flow.run() is None
    emitted = {key: list(values) for key, values in feed.EMITTED.items()}
    return taps, emitted, {name: list(sets) for name, sets in ml.RECEIVED.items()}


@pytest.fixture(scope="module")
def periphery():
    return run_periphery(gossip=False)


@pytest.fixture(scope="module")
def periphery_gossiping():
    return run_periphery(gossip=True)


def test_features_scaler_model_classifier_and_override_beside_the_loop(periphery):
    import test_trevi_classifier_flow as classifier
    taps, emitted, received = periphery
    frames = classifier.FRAMES
    assert len(emitted["blocks"]) == len(taps["trevimlpreProc"]) == len(taps["StandardScaler"]) == frames
    features, low_values = fnv1a32("features"), fnv1a32("lowvalues")
    for (sequence, block), pre, scaled in zip(emitted["blocks"], taps["trevimlpreProc"], taps["StandardScaler"]):
        assert pre[0] == scaled[0] == sequence
        kept = block[:, :, ::2, :]  # 18 kept bins of 36; kept bins 3 and 4
        for channel, array in ((1, fnv1a32("values")), (0, low_values)):
            want = kept[:, channel, 3:5, :].transpose(1, 2, 0).reshape(1, 4, 4)
            assert pre[2][features][array].astype(np.float32).tobytes() == want.tobytes()
        high = pre[2][features][fnv1a32("values")].reshape(-1).astype(np.float32)
        want = ((high - MEAN16) * (np.float32(1) / DEVIATION16)).reshape(16, 1)
        assert scaled[2][features][fnv1a32("values")].astype(np.float32).tobytes() == want.tobytes()

    outputs, published = classifier.classifier_model([classifier.scripted(k) for k in range(1, frames + 1)])
    assert [t[2][classifier.CLASS_SIGNAL][classifier.CLASS_ARRAY].tolist() for t in taps["MLClassifier"]] == \
        [[c] for c in outputs]
    assert received["classes"] == [[(classifier.CLASS_SET_SECTION, classifier.CLASS_SET_KEY, [c])] for c in published]
    overrides = 0
    decision = (classifier.DECISION_SIGNAL, classifier.DECISION_ARRAY)
    for tick, (got, state_frame) in enumerate(zip(taps["statemachineOverride"], taps["TreviStateMachineNode"])):
        assert got[:2] == state_frame[:2]
        if tick < classifier.WARMUP:
            continue
        state = int(state_frame[2][classifier.STATE_SIGNAL][classifier.SEQUENCE_AND_STATE][1])
        label = outputs[tick - classifier.WARMUP]
        decided = 2 if state in (3, 4) and label in classifier.NO_PRESENCE else state
        overrides += decided != state
        assert got[2][decision[0]][decision[1]].tolist() == [state, label, decided], tick
    assert overrides >= 15
    assert received["overrides"] == [[(classifier.PRESENCE_SET_SECTION, classifier.PRESENCE_SET_KEY, [2])]] * overrides


def test_transformer_and_fft_only_in_the_same_flow(periphery, tmp_path):
    taps, emitted, _ = periphery
    assert len(taps["MultiChannelRadarDataTransformer"]) == len(taps["TreviEmulationDecimator"]) > 0
    for wren, tarn in zip(taps["MultiChannelRadarDataTransformer"], taps["TreviEmulationDecimator"]):
        assert wren[:2] == tarn[:2]
        values = tarn[2][RADAR_TARN][BBIQ_FLOAT32]
        assert wren[2][RADAR_WREN][BBIQ_FLOAT32].astype(np.float32).tobytes() == values.astype(np.float32).tobytes()
        assert wren[2][RADAR_WREN][BBIQ_FLOAT32].shape == (1,) + values.shape
        assert int(wren[2][RADAR_WREN][RX_MASK].reshape(-1)[0]) == int(wren[2][RADAR_WREN][TX_MASK].reshape(-1)[0]) == 1

    frames = [{"iq": iq, "window": feed.WINDOW_36} for _, iq in emitted["iq"]]
    want = fft_reference(tmp_path, frames, 64)
    assert len(taps["fftOnlyNode"]) == len(frames) > 0
    for got, (sequence, _), reference in zip(taps["fftOnlyNode"], emitted["iq"], want):
        assert got[0] == sequence
        arrays = got[2][RADAR_TARN]
        assert arrays[BBIQ_INT32].tobytes() == reference["spectrum"].tobytes()
        assert arrays[POWER].tobytes() == reference["power"].tobytes()
        assert arrays[BBIQ_INT16].tobytes() == reference["shorts"].tobytes()


def test_semantic_zero_sets_every_frame_change_nothing_in_the_periphery(periphery, periphery_gossiping):
    taps, _, received = periphery
    taps_g, _, received_g = periphery_gossiping
    assert len(received_g["everything"]) > len(received["everything"])
    for name in ("classes", "overrides"):
        assert received_g[name] == received[name]
    for name in taps:
        assert len(taps_g[name]) == len(taps[name]) > 0, name
        for a, b in zip(taps[name], taps_g[name]):
            assert a[:2] == b[:2]
            assert a[2].keys() == b[2].keys()
            for signal in a[2]:
                for array in a[2][signal]:
                    assert a[2][signal][array].tobytes() == b[2][signal][array].tobytes(), name
