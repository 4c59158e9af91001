"""The closed mode loop of the multi-channel chain, one XML flow run through PyCorvane: generator
-> downconverter -> mode controller -> TxRx reconfigurator -> Wren one-dimensional detector. The
detector's output is checked against a numpy reading of the frames it was given, and the preset
switch against what each tapped node carried on every tick; and Tx/Rx selection on RF frames."""
import os

import numpy

import PyCorvane
from frame_kit import fnv1a32
from pynodes import wren_loop

FLOW = os.path.join(os.path.dirname(__file__), "..", "data", "flows", "integration", "wren_mode_loop", "loop.xml")

WREN = 0x5DF51931
BBIQ = 0x781AC48B
RF = 0x3E8DB7E1
TX_MASK = 0x430CD721
RX_MASK = 0x17F316EF
APP_OUTPUT = 0xFA107E6E
DETECTION_1D = 0x9D5BDDA4
APP_STATE = 0xB1533373
PROFILE = 0xC5385153
POWER_PER_BIN = 0xD0B6792E
MODE_CHANGE = fnv1a32("ModeChange")
MODE_PRESET_INDEX = fnv1a32("ModePresetIndex")
CONTROLLER, RECONFIGURATOR, DETECTOR = (fnv1a32(n) for n in (
    "ModeController_Host.mc", "TxRxReconfigurator.rc", "Detector1D_Wren.det"))
NAMES = {CONTROLLER: "mc", RECONFIGURATOR: "rc", DETECTOR: "det"}

# As in params/loop.par.
NOISE = numpy.float32(10.0 ** -6.0)
FACTOR = numpy.float32(10.0 ** 3.0)
BIN_LENGTH = 0.1
M, N = (3, 5), (4, 8)


def announced(frame):
    """The ModePresetIndex a frame's state changes carry; None without one."""
    changes = getattr(frame, "state_changes", None)
    if changes is None or MODE_CHANGE not in changes.array:
        return None
    return numpy.asarray(changes[MODE_CHANGE][MODE_PRESET_INDEX]).tolist()


def run_loop():
    """Every tapped output and logged toggle, in the order they happened."""
    wren_loop.reset()
    log = wren_loop.LOG

    def tap(node_id, frame):
        name = NAMES[node_id]
        signal = APP_OUTPUT if name == "det" else WREN
        arrays = frame.signals[signal].arrays
        log.append((name, {"sequence_number": frame.sequence_number, "mode": announced(frame),
                           "arrays": {a: numpy.array(arrays[a].array) for a in arrays}}))
        return True

    flow = PyCorvane.Flow()
    flow.load(FLOW)
    flow.set_output_tap(tap)
    assert flow.run() is None
    return list(log)


def reference_detections(inputs):
    """Per frame (detected, bin, power, noise floor, presence state, power per bin), from the frames
    the detector read."""
    history = [0] * 16
    state = 0
    last = (0, 0.0, 0.0)  # bin, power, noise floor of the latest detection
    out = []
    for bbiq in inputs:
        power = bbiq[0, 0].astype(numpy.float32) ** 2 + bbiq[0, 1].astype(numpy.float32) ** 2
        bins = power.size
        hit = None
        for i in range(1, bins - 1):
            if power[i] >= NOISE * FACTOR and power[i] >= power[i - 1] and power[i] >= power[i + 1]:
                hit = i
                break
        if hit is not None:
            last = (hit, power[hit], NOISE)
        decision = 1 if hit is not None else 0
        history.append(decision)
        n = N[state]
        count = sum(1 for h in history[-n:] if h == decision) if 0 < n <= 16 else 0
        if count >= M[state]:
            state = decision
        out.append((decision, *last, state, power))
    return out


def test_a_presence_run_switches_the_chain_to_the_other_preset():
    log = run_loop()
    ticks = []  # per controller output: what the reconfigurator and the detector made of it
    for name, entry in log:
        if name == "mc":
            ticks.append({"mc": entry, "rc": None, "det": None, "toggles": []})
        elif name == "toggle":
            ticks[-1]["toggles"].append(entry)
        else:
            ticks[-1][name] = entry
    assert len(ticks) == 14

    # The controller announces the start preset on the first frame and flips once, on the frame
    # after the detector's first present frame.
    modes = [t["mc"]["mode"] for t in ticks]
    present = [k for k, t in enumerate(ticks) if t["det"] is not None and t["det"]["arrays"][APP_STATE][0, 0] == 1]
    assert present, "the detection run must set presence"
    flip = present[0] + 1
    assert modes == [[1]] + [None] * (flip - 1) + [[0]] + [None] * (13 - flip)
    # The toggle goes out on every present frame, before that frame's output.
    assert [k for k, t in enumerate(ticks) if t["toggles"]] == present
    assert all(t["toggles"] == [[True]] for t in ticks if t["toggles"])
    for k in present:
        order = [name for name, _ in log]
        at = [i for i, (name, _) in enumerate(log) if name == "mc"][k]
        assert order[at:].index("toggle") < order[at:].index("det")

    # Preset 1 (set 1): only Tx1 frames, receiver 1; from the flip on, set 0 with both receivers,
    # switched on the very frame that carries the mode change, which is forwarded.
    for k, t in enumerate(ticks):
        tx = 1 if k % 2 == 0 else 2
        rc = t["rc"]
        if k < flip:
            if tx == 2:
                assert rc is None, k
                continue
            assert rc["arrays"][RX_MASK].tolist() == [1]
            assert rc["arrays"][BBIQ].shape == (1, 2, 32)
            numpy.testing.assert_array_equal(rc["arrays"][BBIQ][0], t["mc"]["arrays"][BBIQ][0])
        else:
            assert rc["arrays"][RX_MASK].tolist() == [3]
            numpy.testing.assert_array_equal(rc["arrays"][BBIQ], t["mc"]["arrays"][BBIQ])
        assert rc["arrays"][TX_MASK].tolist() == [tx]
        assert rc["mode"] == t["mc"]["mode"]
    emitted = [t["rc"]["sequence_number"] for t in ticks if t["rc"] is not None]
    assert emitted == list(range(len(emitted)))

    # The detector runs on the preset-1 frames and idles from the flip on; its output matches the
    # numpy reading of its inputs.
    processed = [k for k, t in enumerate(ticks) if t["det"] is not None]
    assert processed == list(range(0, flip, 2))
    expected = reference_detections([ticks[k]["rc"]["arrays"][BBIQ] for k in processed])
    for k, (decision, bin_, power, noise, state, powers) in zip(processed, expected):
        arrays = ticks[k]["det"]["arrays"]
        numpy.testing.assert_allclose(arrays[POWER_PER_BIN][0], powers, rtol=1e-6)
        det = arrays[DETECTION_1D][0]
        assert det[0] == decision and det[1] == bin_, k
        assert abs(det[2] - BIN_LENGTH * bin_) < 1e-6
        assert det[4] == numpy.float32(power)
        assert det[5] == numpy.float32(noise)
        snr = int(numpy.float32(power) / numpy.float32(noise)) if noise else 0  # 0 / 0 gives 0
        assert arrays[APP_STATE][0].tolist() == [state, bin_, 100, snr, 0]
        assert ticks[k]["det"]["mode"] == ticks[k]["rc"]["mode"]
    assert sum(d[0] for d in expected) >= 3


def test_tx_selection_keeps_the_second_transmitter_and_its_second_receiver():
    flow_file = os.path.join(os.path.dirname(FLOW), "txrx.xml")
    decimator, reconfigurator = fnv1a32("TxChannelDecimator.tx"), fnv1a32("TxRxReconfigurator_IF.rc")
    tapped = []

    def tap(node_id, frame):
        arrays = frame.signals[WREN].arrays
        tapped.append((node_id, frame.sequence_number, {a: numpy.array(arrays[a].array) for a in arrays}))
        return True

    flow = PyCorvane.Flow()
    flow.load(flow_file)
    flow.set_output_tap(tap)
    assert flow.run() is None
    # Generated frame n: Tx mask 1 for even n, 2 for odd n; RF element i = float32(n + i) * 0.01f.
    expected = []
    for n in (1, 3, 5):
        rf = (numpy.arange(n, n + 16, dtype=numpy.uint32).astype(numpy.float32)
              * numpy.float32(0.01)).reshape(2, 8)
        expected.append((decimator, (n << 16) | n, rf, [2], [3]))
        expected.append((reconfigurator, (n << 16) | n, rf[1:], [2], [2]))
    assert len(tapped) == len(expected)
    for (node_id, sequence, arrays), (want_id, want_sequence, rf, tx, rx) in zip(tapped, expected):
        assert (node_id, sequence) == (want_id, want_sequence)
        numpy.testing.assert_array_equal(arrays[RF], rf)
        assert arrays[TX_MASK].tolist() == tx and arrays[RX_MASK].tolist() == rx
