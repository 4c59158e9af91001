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


def run_flow(frames, nfft, mode="None", published=None):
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
    assert flow.run() is None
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
    taps = run_flow(frames, 16, published=2)
    # A failure inside the run is printed; nothing after the failing frame comes out.
    assert text in capfd.readouterr().err
    assert all(len(got) <= 2 for got in taps.values())
    assert min(len(got) for got in taps.values()) <= 1
